#include "km/ntstrsafe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Size prefixes in Windows terms: a LONG is 32 bits there, so "%lu" reads an unsigned int here.
enum class Size
{
    Default,
    Char,
    Short,
    Long32,
    Long64,
    Pointer,
    LongDouble,
    Wide,
};

// Collects output up to capacity - 1 characters, leaving room for the NUL.
struct Sink
{
    char* dest;
    size_t capacity;
    size_t used = 0;
    bool truncated = false;

    void Put(const char* text, size_t count)
    {
        size_t room = capacity - 1 - used;
        if (count > room)
        {
            truncated = true;
            count = room;
        }
        std::memcpy(dest + used, text, count);
        used += count;
    }
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void PutRepeated(char c, size_t count)
    {
        size_t room = capacity - 1 - used;
        if (count > room)
        {
            truncated = true;
            count = room;
        }
        std::memset(dest + used, c, count);
        used += count;
    }
    // Lets the host's printf write straight into the remaining room, so a huge width costs no memory.
    template <typename T> void PutFormatted(const std::string& format, T value)
    {
        size_t room = capacity - 1 - used;
        int length = std::snprintf(dest + used, room + 1, format.c_str(), value);
        if (length < 0)
            return;
        if (size_t(length) > room)
        {
            truncated = true;
            length = int(room);
        }
        used += size_t(length);
    }
};

constexpr char kFlags[] = "-+ #0";
constexpr size_t kFlagCount = sizeof(kFlags) - 1;
constexpr size_t kLeftAlignFlag = 0;

struct Spec
{
    bool flags[kFlagCount] = {};
    long width = -1;     // at most NTSTRSAFE_MAX_CCH
    long precision = -1; // at most NTSTRSAFE_MAX_CCH
};

char ToAnsi(WCHAR c)
{
    return c <= 0xFF ? char(c) : '?';
}

// The conversion rebuilt for the host's printf, with the host's own size prefix for the value as fetched.
std::string HostSpec(const Spec& spec, const char* hostSize, char conversion)
{
    // Room for '%', every flag once, two ten-digit numbers, '.', a two-letter size prefix and the conversion.
    char format[1 + kFlagCount + 10 + 1 + 10 + 2 + 1 + 1];
    size_t used = 0;
    format[used++] = '%';
    for (size_t i = 0; i < kFlagCount; ++i)
        if (spec.flags[i])
            format[used++] = kFlags[i];
    if (spec.width >= 0)
        used += size_t(std::snprintf(format + used, sizeof(format) - used, "%ld", spec.width));
    if (spec.precision >= 0)
        used += size_t(std::snprintf(format + used, sizeof(format) - used, ".%ld", spec.precision));
    std::snprintf(format + used, sizeof(format) - used, "%s%c", hostSize, conversion);
    return format;
}

void PutPadded(Sink& sink, const std::string& text, const Spec& spec)
{
    size_t width = spec.width > 0 ? size_t(spec.width) : 0;
    size_t padding = width > text.size() ? width - text.size() : 0;
    if (spec.flags[kLeftAlignFlag])
    {
        sink.Put(text);
        sink.PutRepeated(' ', padding);
    }
    else
    {
        sink.PutRepeated(' ', padding);
        sink.Put(text);
    }
}

size_t Limit(const Spec& spec)
{
    return spec.precision >= 0 ? size_t(spec.precision) : SIZE_MAX;
}

std::string NarrowText(const char* text, size_t limit)
{
    std::string result;
    for (size_t i = 0; i < limit && text[i] != 0; ++i)
        result += text[i];
    return result;
}

std::string WideText(const WCHAR* text, size_t limit)
{
    std::string result;
    for (size_t i = 0; i < limit && text[i] != 0; ++i)
        result += ToAnsi(text[i]);
    return result;
}

bool ParseNumber(const char*& f, long& value)
{
    value = 0;
    while (*f >= '0' && *f <= '9')
    {
        value = value * 10 + (*f++ - '0');
        if (value > NTSTRSAFE_MAX_CCH)
            return false;
    }
    return true;
}

bool Format(Sink& sink, const char* f, va_list argList)
{
    va_list args;
    va_copy(args, argList);
    bool valid = true;
    while (*f != 0 && !sink.truncated && valid)
    {
        if (*f != '%')
        {
            const char* literal = f;
            while (*f != 0 && *f != '%')
                ++f;
            sink.Put(literal, size_t(f - literal));
            continue;
        }
        ++f;

        Spec spec;
        for (const char* flag; *f != 0 && (flag = std::strchr(kFlags, *f)) != nullptr; ++f)
            spec.flags[flag - kFlags] = true;
        if (*f == '*')
        {
            ++f;
            long width = va_arg(args, int);
            if (width < 0)
            {
                spec.flags[kLeftAlignFlag] = true;
                width = -width;
            }
            if (width > NTSTRSAFE_MAX_CCH)
                width = NTSTRSAFE_MAX_CCH;
            spec.width = width;
        }
        else if (*f >= '0' && *f <= '9' && !ParseNumber(f, spec.width))
        {
            valid = false;
            break;
        }
        if (*f == '.')
        {
            ++f;
            if (*f == '*')
            {
                ++f;
                int precision = va_arg(args, int);
                spec.precision = precision < 0 ? -1 : precision;
            }
            else if (!ParseNumber(f, spec.precision))
            {
                valid = false;
                break;
            }
        }

        Size size = Size::Default;
        bool lPrefix = false;
        switch (*f)
        {
            case 'h':
                size = f[1] == 'h' ? Size::Char : Size::Short;
                f += f[1] == 'h' ? 2 : 1;
                break;
            case 'l':
                if (f[1] == 'l')
                {
                    size = Size::Long64;
                    f += 2;
                }
                else
                {
                    size = Size::Long32;
                    lPrefix = true;
                    ++f;
                }
                break;
            case 'L':
                size = Size::LongDouble;
                ++f;
                break;
            case 'w':
                size = Size::Wide;
                ++f;
                break;
            case 'I':
                if (f[1] == '6' && f[2] == '4')
                {
                    size = Size::Long64;
                    f += 3;
                }
                else if (f[1] == '3' && f[2] == '2')
                {
                    size = Size::Long32;
                    f += 3;
                }
                else
                {
                    size = Size::Pointer;
                    ++f;
                }
                break;
            case 'z':
            case 't':
                size = Size::Pointer;
                ++f;
                break;
            case 'j':
                size = Size::Long64;
                ++f;
                break;
            default: break;
        }
        const bool wide = lPrefix || size == Size::Wide;
        const bool wide64 = size == Size::Long64 || size == Size::Pointer;

        char conversion = *f;
        if (conversion == 0)
        {
            valid = false;
            break;
        }
        ++f;
        switch (conversion)
        {
            case 'd':
            case 'i': {
                long long value;
                if (wide64)
                    value = va_arg(args, long long);
                else
                {
                    int narrow = va_arg(args, int);
                    value = size == Size::Short ? short(narrow) : size == Size::Char ? (signed char)narrow : narrow;
                }
                sink.PutFormatted(HostSpec(spec, "ll", 'd'), value);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                unsigned long long value;
                if (wide64)
                    value = va_arg(args, unsigned long long);
                else
                {
                    unsigned narrow = va_arg(args, unsigned);
                    value = size == Size::Short  ? (unsigned short)narrow
                            : size == Size::Char ? (unsigned char)narrow
                                                 : narrow;
                }
                sink.PutFormatted(HostSpec(spec, "ll", conversion), value);
                break;
            }
            case 'c':
            case 'C': {
                int value = va_arg(args, int);
                bool wideChar = wide || (conversion == 'C' && size != Size::Short);
                char c = wideChar ? ToAnsi(WCHAR(value)) : char(value);
                PutPadded(sink, std::string(1, c), spec);
                break;
            }
            case 's':
            case 'S': {
                bool wideText = wide || (conversion == 'S' && size != Size::Short);
                std::string text;
                if (wideText)
                {
                    const WCHAR* value = va_arg(args, const WCHAR*);
                    text = value != nullptr ? WideText(value, Limit(spec)) : NarrowText("(null)", Limit(spec));
                }
                else
                {
                    const char* value = va_arg(args, const char*);
                    text = NarrowText(value != nullptr ? value : "(null)", Limit(spec));
                }
                PutPadded(sink, text, spec);
                break;
            }
            case 'Z': {
                std::string text;
                if (wide)
                {
                    PCUNICODE_STRING value = va_arg(args, PCUNICODE_STRING);
                    if (value == nullptr || value->Buffer == nullptr)
                        text = NarrowText("(null)", Limit(spec));
                    else
                        for (size_t i = 0; i < value->Length / sizeof(WCHAR) && i < Limit(spec); ++i)
                            text += ToAnsi(value->Buffer[i]);
                }
                else
                {
                    PCANSI_STRING value = va_arg(args, PCANSI_STRING);
                    if (value == nullptr || value->Buffer == nullptr)
                        text = NarrowText("(null)", Limit(spec));
                    else
                        text.assign(value->Buffer, value->Length < Limit(spec) ? value->Length : Limit(spec));
                }
                PutPadded(sink, text, spec);
                break;
            }
            case 'p': {
                const void* value = va_arg(args, const void*);
                char text[17];
                std::snprintf(text, sizeof(text), "%016llX", (unsigned long long)(uintptr_t)value);
                PutPadded(sink, text, spec);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (size == Size::LongDouble)
                    sink.PutFormatted(HostSpec(spec, "L", conversion), va_arg(args, long double));
                else
                    sink.PutFormatted(HostSpec(spec, "", conversion), va_arg(args, double));
                break;
            case '%': sink.Put("%", 1); break;
            default: valid = false; break; // %n among them: a format must not write through an argument
        }
    }
    va_end(args);
    return valid;
}

bool IsValidCch(size_t cch)
{
    return cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

NTSTATUS PrintfA(NTSTRSAFE_PSTR dest, size_t cch, NTSTRSAFE_PCSTR format, va_list args)
{
    if (dest == nullptr || !IsValidCch(cch))
        return STATUS_INVALID_PARAMETER;
    if (format == nullptr)
    {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    Sink sink{dest, cch};
    if (!Format(sink, format, args))
    {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    dest[sink.used] = 0;
    return sink.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS LengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* length)
{
    if (psz != nullptr && cchMax <= NTSTRSAFE_MAX_CCH)
        for (size_t i = 0; i < cchMax; ++i)
            if (psz[i] == 0)
            {
                if (length != nullptr)
                    *length = i;
                return STATUS_SUCCESS;
            }
    if (length != nullptr)
        *length = 0;
    return STATUS_INVALID_PARAMETER;
}

} // namespace

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return PrintfA(pszDest, cbDest, pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return PrintfA(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    size_t cch = cbDest / sizeof(WCHAR);
    if (pszDest == nullptr || !IsValidCch(cch))
        return STATUS_INVALID_PARAMETER;
    if (pszSrc == nullptr)
    {
        pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t i = 0;
    for (; i + 1 < cch && pszSrc[i] != 0; ++i)
        pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    return pszSrc[i] != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength)
{
    size_t chars = 0;
    NTSTATUS status = LengthW(psz, cbMax / sizeof(WCHAR), &chars);
    if (pcbLength != nullptr)
        *pcbLength = chars * sizeof(WCHAR);
    return status;
}

NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return LengthW(psz, cchMax, pcchLength);
}

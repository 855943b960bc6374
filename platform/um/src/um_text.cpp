// Names compared the way Windows compares them, and 8-bit text in the system's code page.
#include "um_internal.h"

#include <cerrno>
#include <iconv.h>

namespace
{

// Under code page 932 the ANSI functions convert through iconv. Under any other active page they
// map each unit to one byte.
constexpr UINT kShiftJisCodePage = 932;

// iconv from one encoding to another; false when the descriptor cannot be made.
bool Convert(const char* to, const char* from, const char* input, size_t inputBytes, std::string* output)
{
    // Each call opens its own descriptor and closes it before returning, so no conversion state
    // carries over between calls.
    iconv_t descriptor = iconv_open(to, from);
    if (descriptor == reinterpret_cast<iconv_t>(-1))
        return false;
    // Room for four output bytes per input byte, plus 8. Three input bytes give 20, and the unused
    // tail is cut off at the end.
    output->assign(inputBytes * 4 + 8, '\0');
    char* in = const_cast<char*>(input);
    char* out = output->data();
    size_t inLeft = inputBytes, outLeft = output->size();
    while (inLeft > 0)
    {
        // iconv moves the pointers and counts as it goes, so after an error the loop resumes at
        // the offending input and keeps the output already written.
        if (iconv(descriptor, &in, &inLeft, &out, &outLeft) != size_t(-1))
            break;
        // Other errors end the loop with what has been converted so far, and the function still
        // returns true.
        if (errno != EILSEQ && errno != EINVAL)
            break;
        // A byte (or character) the other side cannot hold: '?' in its place, as Windows' default character.
        const bool toWide = std::string_view(to).starts_with("UTF-16");
        // The step is one byte towards UTF-16 but a whole two-byte unit from it, which keeps the
        // input aligned on units.
        const size_t skip = toWide ? 1 : 2;
        in += std::min(skip, inLeft);
        inLeft -= std::min(skip, inLeft);
        if (toWide && outLeft >= 2)
        {
            *out++ = '?';
            *out++ = 0;
            outLeft -= 2;
        }
        else if (!toWide && outLeft >= 1)
        {
            *out++ = '?';
            --outLeft;
        }
    }
    output->resize(output->size() - outLeft);
    iconv_close(descriptor);
    return true;
}

} // namespace

namespace um
{

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    // Without this check the loop would read past the end of a shorter text. An empty prefix
    // matches any text.
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (FoldName(text[i]) != FoldName(prefix[i]))
            return false;
    return true;
}

std::u16string AnsiToWide(std::string_view text)
{
    std::string converted;
    if (GetACP() == kShiftJisCodePage && Convert("UTF-16LE", "CP932", text.data(), text.size(), &converted))
        return std::u16string(reinterpret_cast<const char16_t*>(converted.data()), converted.size() / 2);
    // Each byte becomes the code unit of the same value, so 0xE9 becomes U+00E9.
    std::u16string wide(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        wide[i] = char16_t(static_cast<unsigned char>(text[i]));
    return wide;
}

std::string WideToAnsi(std::u16string_view text)
{
    std::string converted;
    if (GetACP() == kShiftJisCodePage &&
        Convert("CP932", "UTF-16LE", reinterpret_cast<const char*>(text.data()), text.size() * 2, &converted))
        return converted;
    std::string narrow(text.size(), '\0');
    // Units above 0xFF have no single-byte form here: U+00E9 becomes byte 0xE9, U+3042 becomes
    // '?'.
    for (size_t i = 0; i < text.size(); ++i)
        narrow[i] = text[i] <= 0xFF ? char(text[i]) : '?';
    return narrow;
}

std::string WideToUtf8(std::u16string_view text)
{
    std::string converted;
    // The ANSI form is the fallback only when iconv has no such converter. Bad input does not lead
    // here, because Convert replaces it.
    if (!Convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(text.data()), text.size() * 2, &converted))
        return WideToAnsi(text);
    return converted;
}

std::u16string Utf8ToWide(std::string_view text)
{
    std::string converted;
    if (!Convert("UTF-16LE", "UTF-8", text.data(), text.size(), &converted))
        return AnsiToWide(text);
    return std::u16string(reinterpret_cast<const char16_t*>(converted.data()), converted.size() / 2);
}

} // namespace um

#include "km/pool.h"
#include "km/rtl.h"

#include "machine/pool.h"

namespace
{

// Tag of the buffers the conversions allocate for their callers.
constexpr ULONG kStringPoolTag = machine::pool::TagFromString("Strg");

// The longest counted strings RtlInit* can describe, leaving room for the terminating NUL in MaximumLength.
constexpr size_t kMaxInitUnicodeBytes = MAXUSHORT - 3; // 0xFFFC, an even number of bytes
constexpr size_t kMaxInitAnsiBytes = MAXUSHORT - 1;

constexpr WCHAR kDefaultAnsiChar = u'?';

USHORT Chars(PCUNICODE_STRING s)
{
    return USHORT(s->Length / sizeof(WCHAR));
}

// Writes a NUL after Length when it fits within MaximumLength.
void TerminateIfRoom(PUNICODE_STRING s)
{
    if (size_t(s->Length) + sizeof(WCHAR) <= s->MaximumLength)
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

NTSTATUS Append(PUNICODE_STRING destination, const WCHAR* source, size_t bytes)
{
    if (bytes == 0)
        return STATUS_SUCCESS;
    if (size_t(destination->Length) + bytes > destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    // The source may overlap the destination (appending a string to itself).
    RtlMoveMemory(reinterpret_cast<PUCHAR>(destination->Buffer) + destination->Length, source, bytes);
    destination->Length = USHORT(destination->Length + bytes);
    TerminateIfRoom(destination);
    return STATUS_SUCCESS;
}

WCHAR Fold(WCHAR c, BOOLEAN caseInSensitive)
{
    return caseInSensitive ? RtlUpcaseUnicodeChar(c) : c;
}

// Digit value of c in any base up to 16, or 16 when c is no digit.
ULONG DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return ULONG(c - u'0');
    if (c >= u'a' && c <= u'f')
        return ULONG(c - u'a' + 10);
    if (c >= u'A' && c <= u'F')
        return ULONG(c - u'A' + 10);
    return 16;
}

bool IsValidBase(ULONG base)
{
    return base == 2 || base == 8 || base == 10 || base == 16;
}

} // namespace

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (SourceString == nullptr)
    {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = 0;
    while (SourceString[bytes / sizeof(WCHAR)] != 0 && bytes < kMaxInitUnicodeBytes)
        bytes += sizeof(WCHAR);
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    if (SourceString == nullptr)
    {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    size_t bytes = 0;
    while (SourceString[bytes] != 0 && bytes < kMaxInitAnsiBytes)
        ++bytes;
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + 1);
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == nullptr)
    {
        DestinationString->Length = 0;
        return;
    }
    size_t bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength)
        bytes = DestinationString->MaximumLength & ~size_t(1);
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = USHORT(bytes);
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr)
        return STATUS_SUCCESS;
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return Append(Destination, source.Buffer, source.Length);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    return Append(Destination, Source->Buffer, Source->Length);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    USHORT chars1 = Chars(String1);
    USHORT chars2 = Chars(String2);
    USHORT common = chars1 < chars2 ? chars1 : chars2;
    for (USHORT i = 0; i < common; ++i)
    {
        WCHAR c1 = Fold(String1->Buffer[i], CaseInSensitive);
        WCHAR c2 = Fold(String2->Buffer[i], CaseInSensitive);
        if (c1 != c2)
            return LONG(c1) - LONG(c2);
    }
    return LONG(String1->Length) - LONG(String2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length)
        return FALSE;
    return (BOOLEAN)(RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0);
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length > String2->Length)
        return FALSE;
    for (USHORT i = 0; i < Chars(String1); ++i)
        if (Fold(String1->Buffer[i], CaseInSensitive) != Fold(String2->Buffer[i], CaseInSensitive))
            return FALSE;
    return TRUE;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    WCHAR c = SourceCharacter;
    if (c >= u'a' && c <= u'z')
        return WCHAR(c - 0x20);
    if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) // Latin-1 lower case letters, not the division sign
        return WCHAR(c - 0x20);
    if (c == 0x00FF) // y with diaeresis: its capital lives in Latin Extended-A
        return 0x0178;
    return c;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (!IsValidBase(Base))
        return STATUS_INVALID_PARAMETER;

    WCHAR digits[32];
    size_t count = 0;
    do
    {
        ULONG digit = Value % Base;
        digits[count++] = WCHAR(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        Value /= Base;
    } while (Value != 0);

    if (count * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < count; ++i)
        String->Buffer[i] = digits[count - 1 - i];
    String->Length = USHORT(count * sizeof(WCHAR));
    TerminateIfRoom(String);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Base != 0 && !IsValidBase(Base))
        return STATUS_INVALID_PARAMETER;

    const WCHAR* p = String->Buffer;
    const WCHAR* end = p + Chars(String);
    while (p < end && *p <= u' ')
        ++p;
    bool negative = false;
    if (p < end && (*p == u'+' || *p == u'-'))
        negative = *p++ == u'-';
    if (Base == 0)
    {
        Base = 10;
        if (end - p >= 2 && p[0] == u'0')
        {
            switch (p[1])
            {
                case u'x': Base = 16; break;
                case u'o': Base = 8; break;
                case u'b': Base = 2; break;
                default: break;
            }
            if (Base != 10)
                p += 2;
        }
    }

    ULONG result = 0;
    for (; p < end; ++p)
    {
        ULONG digit = DigitValue(*p);
        if (digit >= Base)
            break;
        result = result * Base + digit;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    size_t bytes = size_t(SourceString->Length) * sizeof(WCHAR);
    if (bytes + sizeof(WCHAR) > MAXUSHORT)
        return STATUS_INVALID_PARAMETER;

    if (AllocateDestinationString)
    {
        size_t maximum = bytes + sizeof(WCHAR);
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, maximum, kStringPoolTag));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = USHORT(maximum);
    }
    else if (bytes > DestinationString->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;

    for (USHORT i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = WCHAR(UCHAR(SourceString->Buffer[i]));
    DestinationString->Length = USHORT(bytes);
    TerminateIfRoom(DestinationString);
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    size_t chars = Chars(SourceString);
    NTSTATUS status = STATUS_SUCCESS;

    if (AllocateDestinationString)
    {
        auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, chars + 1, kStringPoolTag));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = USHORT(chars + 1);
    }
    else if (chars + 1 > DestinationString->MaximumLength)
    {
        if (DestinationString->MaximumLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        chars = DestinationString->MaximumLength - 1u;
        status = STATUS_BUFFER_OVERFLOW;
    }

    for (size_t i = 0; i < chars; ++i)
    {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = CHAR(c <= 0xFF ? c : kDefaultAnsiChar);
    }
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = USHORT(chars);
    return status;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr)
        ExFreePoolWithTag(UnicodeString->Buffer, kStringPoolTag);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer != nullptr)
        ExFreePoolWithTag(AnsiString->Buffer, kStringPoolTag);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = 0;
    AnsiString->MaximumLength = 0;
}

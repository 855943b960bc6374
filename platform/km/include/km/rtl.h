// Run-time library: memory helpers and counted strings. UNICODE_STRING and ANSI_STRING lengths are in bytes, the
// buffer need not be NUL-terminated, and no operation writes past MaximumLength. Operations that add a terminating
// NUL do so only when it fits after Length.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#include <cstring>

// Memory. Zero lengths are allowed with any pointer.

inline VOID RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length)
{
    if (Length != 0)
        std::memcpy(Destination, Source, Length);
}

inline VOID RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length)
{
    if (Length != 0)
        std::memmove(Destination, Source, Length);
}

inline VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill)
{
    if (Length != 0)
        std::memset(Destination, Fill, Length);
}

inline VOID RtlZeroMemory(PVOID Destination, SIZE_T Length)
{
    RtlFillMemory(Destination, Length, 0);
}

// The number of leading bytes that are equal (Length when the blocks match).
inline SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length)
{
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same])
        ++same;
    return same;
}

inline BOOLEAN RtlEqualMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length)
{
    return (BOOLEAN)(Length == 0 || std::memcmp(Source1, Source2, Length) == 0);
}

// Counted strings over literals: RTL_CONSTANT_STRING(u"Name") is a UNICODE_STRING and RTL_CONSTANT_STRING("Name") an
// ANSI_STRING, both usable in constant expressions. Length leaves out the literal's NUL; MaximumLength counts it.
namespace km_detail
{

template <size_t N> constexpr UNICODE_STRING ConstantString(const WCHAR (&text)[N])
{
    static_assert(N * sizeof(WCHAR) <= MAXUSHORT, "string literal too long for a UNICODE_STRING");
    return UNICODE_STRING{USHORT((N - 1) * sizeof(WCHAR)), USHORT(N * sizeof(WCHAR)), const_cast<PWSTR>(text)};
}

template <size_t N> constexpr ANSI_STRING ConstantString(const CHAR (&text)[N])
{
    static_assert(N <= MAXUSHORT, "string literal too long for an ANSI_STRING");
    return ANSI_STRING{USHORT(N - 1), USHORT(N), const_cast<PCHAR>(text)};
}

} // namespace km_detail

#define RTL_CONSTANT_STRING(s) (km_detail::ConstantString(s))

// Points the string at a NUL-terminated source (or makes it empty for nullptr); nothing is copied. A source longer
// than a counted string can describe is cut to the longest length that can.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);

// Copies as much as fits in DestinationString->MaximumLength; a null source empties the destination.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, with the destination unchanged, when the result would exceed MaximumLength.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// Case-insensitive comparisons upcase both sides with RtlUpcaseUnicodeChar.
// Negative, zero or positive as String1 sorts before, equal to or after String2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// TRUE when String1 is a prefix of String2.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Upcases ASCII and Latin-1 letters (U+00E0..U+00FE except U+00F7, and U+00FF to U+0178), which covers every name
// the host compares; other characters come back unchanged where the full Windows table would map some of them.
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// Base 0 means 10; otherwise 2, 8, 10 or 16 (upper-case digits), else STATUS_INVALID_PARAMETER.
// STATUS_BUFFER_OVERFLOW when the digits do not fit in MaximumLength.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Skips leading white space, takes an optional sign, and with Base 0 a 0x, 0o or 0b prefix (decimal otherwise);
// conversion stops at the first character that is not a digit of the base. No digits gives 0. A minus sign negates
// the result modulo 2^32, and an overflowing value wraps, as on Windows.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// ANSI strings are in the host's ANSI code page, Latin-1: bytes map to U+0000..U+00FF, and characters beyond
// U+00FF become '?'. With AllocateDestinationString the buffer comes from paged pool (PASSIVE_LEVEL only), is
// NUL-terminated, and is released with RtlFreeUnicodeString / RtlFreeAnsiString; STATUS_NO_MEMORY when that
// allocation fails. Into a caller's buffer: STATUS_BUFFER_OVERFLOW when the result does not fit.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
// Into a caller's buffer too small for the whole string, as much as fits is converted and NUL-terminated and the
// result is STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

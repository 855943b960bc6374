// Bounded string functions. Every one takes the destination size and never writes past it: a result that does not
// fit is cut, still NUL-terminated, and reported as STATUS_BUFFER_OVERFLOW. A destination size of zero, or above
// NTSTRSAFE_MAX_CCH characters, is STATUS_INVALID_PARAMETER and nothing is written.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#include <cstdarg>
#include <cstddef>

typedef char* NTSTRSAFE_PSTR;
typedef const char* NTSTRSAFE_PCSTR;
typedef WCHAR* NTSTRSAFE_PWSTR;
typedef const WCHAR* NTSTRSAFE_PCWSTR;

#define NTSTRSAFE_MAX_CCH    2147483647
#define NTSTRSAFE_MAX_LENGTH (NTSTRSAFE_MAX_CCH - 1)

// Formats with the Windows conversions and their widths, whatever the host's own printf would make of them:
//   size prefixes  hh h l (32 bits: LONG, ULONG) ll I64 (64 bits) I z t (pointer-sized) I32 L (long double)
//   conversions    d i u o x X c s e E f F g G a A p (16 upper-case hex digits) %
//   wide           %lc %wc %C: a WCHAR; %ls %ws %S: a NUL-terminated WCHAR string (characters beyond U+00FF as '?')
//   counted        %Z: a PANSI_STRING; %wZ: a PUNICODE_STRING
// flags, width and precision (also as *) apply as in printf. %n and unknown conversions are
// STATUS_INVALID_PARAMETER with an empty destination.
NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList);
NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, va_list argList);

// cbDest is in bytes; an odd byte is never used.
NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc);

// Length without the NUL, in bytes or characters. STATUS_INVALID_PARAMETER (and a zero length) when there is no
// NUL within the first cbMax bytes / cchMax characters. The length pointer is optional.
NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength);
NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength);

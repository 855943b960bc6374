// Small services of the USB reader driver: bounded copies, time-outs on the system tick, delays, the
// operating-system version code and case-insensitive comparisons. None of them keeps state.
#pragma once

#include <ntddk.h>

// Operating-system version codes of UTIL_GetOsVersionCode.
#define UTIL_OS_WIN8_OR_LATER 4
#define UTIL_OS_WIN7          3
#define UTIL_OS_VISTA         2
#define UTIL_OS_XP            1
#define UTIL_OS_WIN2K         0
#define UTIL_OS_OLDER         (-1)

#define UTIL_INFINITE_TIMEOUT 0xFFFFFFFFu

// Copies min(destinationSize, length) bytes and returns the destination; truncation is not reported.
PVOID UTIL_CopyBounded(PVOID destination, SIZE_T destinationSize, const VOID* source, SIZE_T length);

// Copies min(destinationSize, length) bytes (overlapping ranges are allowed) and reports the count.
// STATUS_INVALID_PARAMETER for a null destination, or a null source with a non-zero length;
// STATUS_BUFFER_TOO_SMALL when the destination is smaller than the length (the truncated copy is still made).
NTSTATUS UTIL_CopyWithLimit(PVOID destination, SIZE_T destinationSize, const VOID* source, SIZE_T length,
                            PSIZE_T copied);

// Time since start in 100 ns units, at the resolution of the system tick.
VOID UTIL_GetTick100ns(PULONGLONG tick);
ULONGLONG UTIL_GetTickMs();
// Time since start in 100 ns units from the high-resolution counter, for waits shorter than a system tick.
ULONGLONG UTIL_GetPreciseTime100ns();

// Milliseconds left of a time-out that started at *start (100 ns ticks), rounded up; 0 once it has passed.
// Without a start the time-out is returned unchanged; UTIL_INFINITE_TIMEOUT stays infinite.
ULONG UTIL_GetRemainingTimeout(ULONG timeoutMs, const ULONGLONG* start);

VOID UTIL_Delay100ns(ULONGLONG count);
VOID UTIL_DelayMs(ULONG milliseconds);

LONG UTIL_GetOsVersionCode();

// Equal when both strings, each cut at its first NUL or at n characters, have the same length and the same
// characters once a-z are folded to A-Z (nothing else is folded).
BOOLEAN UTIL_CompareNoCaseA(const CHAR* a, const CHAR* b, SIZE_T n);
BOOLEAN UTIL_CompareNoCaseW(const WCHAR* a, const WCHAR* b, SIZE_T n);

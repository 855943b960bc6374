/*
 * Bounded memory copies, clock reads, time-out arithmetic, thread delays, an OS version check and
 * case-blind string compares. The time helpers count in units of 100 ns, so 10000 of them make a
 * millisecond. A wait takes its start from UTIL_GetTick100ns and passes it to
 * UTIL_GetRemainingTimeout, which reads the same clock again; a value from
 * UTIL_GetPreciseTime100ns must not be mixed in.
 */
#include "core/util.h"

namespace
{

template <typename Char> SIZE_T BoundedLength(const Char* text, SIZE_T n)
{
    SIZE_T length = 0;
    // The index is tested first, so text[n] is never read and the text needs no terminator within
    // n.
    while (length < n && text[length] != 0)
        ++length;
    return length;
}

// Folds to upper case: 'a' (0x61) becomes 'A' (0x41). Letters outside ASCII stay as they are and
// must match exactly.
template <typename Char> Char FoldAsciiLower(Char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - 0x20) : c;
}

template <typename Char> BOOLEAN CompareNoCase(const Char* a, const Char* b, SIZE_T n)
{
    const SIZE_T lengthA = BoundedLength(a, n);
    // Equal lengths let one index serve both texts below. Only the first n characters count: with
    // n = 3, "abcX" equals "ABCY".
    if (lengthA != BoundedLength(b, n))
        return FALSE;
    for (SIZE_T i = 0; i < lengthA; ++i)
        if (FoldAsciiLower(a[i]) != FoldAsciiLower(b[i]))
            return FALSE;
    return TRUE;
}

} // namespace

PVOID UTIL_CopyBounded(PVOID destination, SIZE_T destinationSize, const VOID* source, SIZE_T length)
{
    const SIZE_T count = destinationSize < length ? destinationSize : length;
    if (count != 0 && destination != source)
        RtlMoveMemory(destination, source, count);
    return destination;
}

// A short destination still receives what fits: 10 bytes into 8 copies 8, sets *copied to 8 and
// returns STATUS_BUFFER_TOO_SMALL. On STATUS_INVALID_PARAMETER *copied is left unwritten.
NTSTATUS UTIL_CopyWithLimit(PVOID destination, SIZE_T destinationSize, const VOID* source, SIZE_T length,
                            PSIZE_T copied)
{
    if (destination == nullptr || (length != 0 && source == nullptr))
        return STATUS_INVALID_PARAMETER;
    const SIZE_T count = destinationSize < length ? destinationSize : length;
    if (count != 0 && destination != source)
        RtlMoveMemory(destination, source, count);
    if (copied != nullptr)
        *copied = count;
    return destinationSize < length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

VOID UTIL_GetTick100ns(PULONGLONG tick)
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    *tick = static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement();
}

ULONGLONG UTIL_GetTickMs()
{
    ULONGLONG tick;
    UTIL_GetTick100ns(&tick);
    return tick / 10000;
}

ULONGLONG UTIL_GetPreciseTime100ns()
{
    constexpr ULONGLONG UNITS_PER_SECOND = 10000000;
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    const ULONGLONG count = static_cast<ULONGLONG>(counter.QuadPart);
    const ULONGLONG rate = static_cast<ULONGLONG>(frequency.QuadPart);
    // In two parts, so that a machine up for long does not overflow the product.
    return count / rate * UNITS_PER_SECOND + count % rate * UNITS_PER_SECOND / rate;
}

ULONG UTIL_GetRemainingTimeout(ULONG timeoutMs, const ULONGLONG* start)
{
    if (start == nullptr)
        return timeoutMs;
    if (timeoutMs == UTIL_INFINITE_TIMEOUT)
        return UTIL_INFINITE_TIMEOUT;
    ULONGLONG now;
    UTIL_GetTick100ns(&now);
    // A start in the future has used none of the time-out yet.
    const ULONGLONG elapsed = now > *start ? now - *start : 0;
    // Widened before multiplying, since a 32-bit product would overflow above 429496 ms.
    const ULONGLONG total = static_cast<ULONGLONG>(timeoutMs) * 10000;
    if (elapsed >= total)
        return 0;
    // Rounds up, so 0 means expired: 10 ms less 95000 units leaves 5000, returned as 1 ms.
    return static_cast<ULONG>((total - elapsed + 9999) / 10000);
}

VOID UTIL_Delay100ns(ULONGLONG count)
{
    LARGE_INTEGER interval;
    // A negative interval is relative to now; the cap keeps a huge count from turning positive, an
    // absolute time.
    interval.QuadPart = count > static_cast<ULONGLONG>(MAXLONGLONG) ? -MAXLONGLONG : -static_cast<LONGLONG>(count);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID UTIL_DelayMs(ULONG milliseconds)
{
    UTIL_Delay100ns(static_cast<ULONGLONG>(milliseconds) * 10000);
}

LONG UTIL_GetOsVersionCode()
{
    // Newest first, because each test also holds on later systems.
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN8))
        return UTIL_OS_WIN8_OR_LATER;
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN7))
        return UTIL_OS_WIN7;
    if (RtlIsNtDdiVersionAvailable(NTDDI_WS08) || RtlIsNtDdiVersionAvailable(NTDDI_VISTA))
        return UTIL_OS_VISTA;
    if (RtlIsNtDdiVersionAvailable(NTDDI_WS03) || RtlIsNtDdiVersionAvailable(NTDDI_WINXP))
        return UTIL_OS_XP;
    if (RtlIsNtDdiVersionAvailable(NTDDI_WIN2K))
        return UTIL_OS_WIN2K;
    return UTIL_OS_OLDER;
}

BOOLEAN UTIL_CompareNoCaseA(const CHAR* a, const CHAR* b, SIZE_T n)
{
    return CompareNoCase(reinterpret_cast<const UCHAR*>(a), reinterpret_cast<const UCHAR*>(b), n);
}

BOOLEAN UTIL_CompareNoCaseW(const WCHAR* a, const WCHAR* b, SIZE_T n)
{
    return CompareNoCase(a, b, n);
}

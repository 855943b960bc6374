// The multimedia timer on the machine's clock.
#include "mmsystem.h"

#include "um_internal.h"

#include <map>
#include <mutex>

namespace
{

constexpr UINT kMaxPeriodMs = 1000000;

// Open timer periods, counted per value and valid for one boot of the machine.
struct Periods
{
    uint64_t boot = 0;
    std::map<UINT, int> open;
};

machine::HostMutex g_lock;

Periods& PeriodsLocked()
{
    // Callers must hold g_lock. Counts from an earlier boot are dropped on the first use after it.
    static auto* periods = new Periods();
    if (periods->boot != machine::BootSerial())
    {
        periods->open.clear();
        periods->boot = machine::BootSerial();
    }
    return *periods;
}

} // namespace

DWORD timeGetTime()
{
    // Ten thousand clock units make a millisecond, so 50000 gives 5. The cast wraps at 2^32
    // milliseconds, about 49.7 days.
    return DWORD(uint64_t(machine::Now() / 10000));
}

MMRESULT timeBeginPeriod(UINT uPeriod)
{
    if (uPeriod == 0 || uPeriod > kMaxPeriodMs)
        return TIMERR_NOCANDO;
    std::lock_guard<machine::HostMutex> guard(g_lock);
    PeriodsLocked().open[uPeriod]++;
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Periods& periods = PeriodsLocked();
    auto it = periods.open.find(uPeriod);
    if (it == periods.open.end())
        return TIMERR_NOCANDO;
    // Two begins of 5 need two ends; a third end finds no entry and fails.
    if (--it->second == 0)
        periods.open.erase(it);
    return TIMERR_NOERROR;
}

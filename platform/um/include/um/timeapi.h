// The multimedia timer: its millisecond clock (the machine's, since boot, wrapping after about 49.7 days as the
// 32-bit count does) and the timer resolution programs ask for. The host's waits keep time to the 100 ns whatever
// the resolution; the requests are counted so that every timeBeginPeriod is matched.
#pragma once

#include "um/windef.h"

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

DWORD timeGetTime();
// 1 to 1,000,000 ms; TIMERR_NOCANDO otherwise.
MMRESULT timeBeginPeriod(UINT uPeriod);
// TIMERR_NOCANDO for a period that has no timeBeginPeriod open.
MMRESULT timeEndPeriod(UINT uPeriod);

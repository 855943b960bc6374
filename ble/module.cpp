// The driver module's own translation unit: the code lives in marlok_ble, linked in whole, and the module exports
// the framework's two names. While the module is loaded it holds a 1 ms timer resolution, for the reader's
// time-outs.
#include "ble/umdf_driver.h"

#include "mmsystem.h"

namespace
{

struct TimerResolution
{
    static constexpr UINT kPeriodMs = 1;
    TimerResolution() { timeBeginPeriod(kPeriodMs); }
    ~TimerResolution() { timeEndPeriod(kPeriodMs); }
};

const TimerResolution g_timerResolution;

} // namespace

extern "C" __attribute__((visibility("default"))) const uint32_t Microsoft_WDF_UMDF_Version[2] = {1, 11};

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                            void** object)
{
    return BleDriverGetClassObject(clsid, riid, object);
}

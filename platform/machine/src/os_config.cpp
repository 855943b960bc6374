#include "machine/os_config.h"

#include <atomic>
#include <mutex>

namespace machine
{

namespace
{

constexpr WindowsVersion kDefaultVersion{10, 0, 19045, 0};

std::mutex g_versionLock;
WindowsVersion g_version = kDefaultVersion;
std::atomic<int32_t> g_timeZoneBias{0};

} // namespace

void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build, uint16_t servicePackMajor)
{
    std::lock_guard<std::mutex> guard(g_versionLock);
    g_version = WindowsVersion{major, minor, build, servicePackMajor};
}

WindowsVersion GetWindowsVersion()
{
    std::lock_guard<std::mutex> guard(g_versionLock);
    return g_version;
}

void SetTimeZoneBias(int32_t minutes)
{
    g_timeZoneBias.store(minutes);
}

int32_t GetTimeZoneBias()
{
    return g_timeZoneBias.load();
}

void ResetOsConfig()
{
    SetWindowsVersion(kDefaultVersion.major, kDefaultVersion.minor, kDefaultVersion.build,
                      kDefaultVersion.servicePackMajor);
    SetTimeZoneBias(0);
}

} // namespace machine

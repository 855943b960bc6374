#include "machine/os_config.h"
#include "machine/scheduler.h"

#include <atomic>
#include <mutex>

namespace machine
{

namespace
{

constexpr WindowsVersion kDefaultVersion{10, 0, 19045, 0};

machine::HostMutex g_versionLock;
WindowsVersion g_version = kDefaultVersion;
std::atomic<int32_t> g_timeZoneBias{0};
constexpr SystemArchitecture kDefaultArchitecture{true, false};
SystemArchitecture g_architecture = kDefaultArchitecture;
constexpr uint16_t kDefaultLanguage = 0x0409;
std::atomic<uint16_t> g_language{kDefaultLanguage};
std::atomic<uint16_t> g_uiLanguage{kDefaultLanguage};

} // namespace

void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build, uint16_t servicePackMajor)
{
    std::lock_guard<machine::HostMutex> guard(g_versionLock);
    g_version = WindowsVersion{major, minor, build, servicePackMajor};
}

WindowsVersion GetWindowsVersion()
{
    std::lock_guard<machine::HostMutex> guard(g_versionLock);
    return g_version;
}

void SetSystemArchitecture(bool is64Bit, bool wow64Programs)
{
    std::lock_guard<machine::HostMutex> guard(g_versionLock);
    g_architecture = SystemArchitecture{is64Bit, is64Bit && wow64Programs};
}

SystemArchitecture GetSystemArchitecture()
{
    std::lock_guard<machine::HostMutex> guard(g_versionLock);
    return g_architecture;
}

void SetSystemDefaultLanguage(uint16_t languageId)
{
    g_language.store(languageId);
}

uint16_t GetSystemDefaultLanguage()
{
    return g_language.load();
}

void SetUserInterfaceLanguage(uint16_t languageId)
{
    g_uiLanguage.store(languageId);
}

uint16_t GetUserInterfaceLanguage()
{
    return g_uiLanguage.load();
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
    SetSystemArchitecture(kDefaultArchitecture.is64Bit, kDefaultArchitecture.wow64Programs);
    SetSystemDefaultLanguage(kDefaultLanguage);
    SetUserInterfaceLanguage(kDefaultLanguage);
}

} // namespace machine

// The Windows release and time zone the machine pretends to be, for code that adapts to either. Tests set them;
// every host thread sees the change at once.
#pragma once

#include <cstdint>

namespace machine
{

struct WindowsVersion
{
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint16_t servicePackMajor;
};

// Boot default: Windows 10 (10.0) build 19045, no service pack.
void SetWindowsVersion(uint32_t major, uint32_t minor, uint32_t build, uint16_t servicePackMajor);
WindowsVersion GetWindowsVersion();

// UTC minus local time in minutes, the Windows convention: UTC+1 is -60. Default 0.
void SetTimeZoneBias(int32_t minutes);
int32_t GetTimeZoneBias();

// Back to the defaults above (for test fixtures).
void ResetOsConfig();

} // namespace machine

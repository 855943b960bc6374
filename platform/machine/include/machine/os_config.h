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

// The system's word size, and whether the user-mode programs on it are 32-bit programs run by WOW64 (only on a
// 64-bit system). Boot default: a 64-bit system with 64-bit programs.
struct SystemArchitecture
{
    bool is64Bit;
    bool wow64Programs;
};
void SetSystemArchitecture(bool is64Bit, bool wow64Programs);
SystemArchitecture GetSystemArchitecture();

// The system default language identifier (GetSystemDefaultLangID). Boot default: 0x0409, English (United States).
void SetSystemDefaultLanguage(uint16_t languageId);
uint16_t GetSystemDefaultLanguage();
// The language of the user interface (GetUserDefaultUILanguage), which the resource loader follows; it may differ
// from the system default language. Boot default: 0x0409.
void SetUserInterfaceLanguage(uint16_t languageId);
uint16_t GetUserInterfaceLanguage();

// UTC minus local time in minutes, the Windows convention: UTC+1 is -60. Default 0.
void SetTimeZoneBias(int32_t minutes);
int32_t GetTimeZoneBias();

// Back to the defaults above (for test fixtures).
void ResetOsConfig();

} // namespace machine

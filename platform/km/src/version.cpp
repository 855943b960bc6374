/*
 * Answers version queries from the Windows version that the machine configuration reports.
 * RtlGetVersion fills in the caller's structure field by field, while RtlIsNtDdiVersionAvailable
 * compares against a single packed NTDDI number built by MachineNtddi. Each call reads the
 * configured version anew.
 */
#include "km/version.h"

#include "machine/os_config.h"

#include <cstring>
#include <string>

namespace
{

// Windows 10 releases share version 10.0 and differ in build number; the NTDDI sub-version tells them apart.
// Builds after the last one listed count as that release.
struct Win10Release
{
    ULONG firstBuild;
    ULONG subVersion;
};

// Must stay in ascending build order, because MachineNtddi keeps the last entry that matches.
constexpr Win10Release kWin10Releases[] = {
    {10586, SUBVER(NTDDI_WIN10_TH2)},  {14393, SUBVER(NTDDI_WIN10_RS1)}, {15063, SUBVER(NTDDI_WIN10_RS2)},
    {16299, SUBVER(NTDDI_WIN10_RS3)},  {17134, SUBVER(NTDDI_WIN10_RS4)}, {17763, SUBVER(NTDDI_WIN10_RS5)},
    {18362, SUBVER(NTDDI_WIN10_19H1)}, {19041, SUBVER(NTDDI_WIN10_VB)},
};

ULONG MachineNtddi()
{
    machine::WindowsVersion version = machine::GetWindowsVersion();
    ULONG subVersion = 0;
    if (version.major == 10 && version.minor == 0)
        for (const Win10Release& release : kWin10Releases)
            if (version.build >= release.firstBuild)
                subVersion = release.subVersion;
    return (version.major & 0xFF) << 24 | (version.minor & 0xFF) << 16 | (version.servicePackMajor & 0xFFu) << 8 |
           subVersion;
}

} // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation)
{
    if (lpVersionInformation == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The caller must set the size beforehand: it selects the plain or the extended structure, and
    // any other value is refused before a field is written.
    ULONG size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW))
        return STATUS_INVALID_PARAMETER;

    machine::WindowsVersion version = machine::GetWindowsVersion();
    lpVersionInformation->dwMajorVersion = version.major;
    lpVersionInformation->dwMinorVersion = version.minor;
    lpVersionInformation->dwBuildNumber = version.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // Clearing the whole array also supplies the terminator for the text copied below.
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
    if (version.servicePackMajor != 0)
    {
        std::string text = "Service Pack " + std::to_string(version.servicePackMajor);
        for (size_t i = 0; i < text.size(); ++i)
            lpVersionInformation->szCSDVersion[i] = WCHAR(text[i]);
    }

    if (size == sizeof(RTL_OSVERSIONINFOEXW))
    {
        auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation);
        extended->wServicePackMajor = version.servicePackMajor;
        extended->wServicePackMinor = 0;
        extended->wSuiteMask = 0;
        extended->wProductType = VER_NT_WORKSTATION;
        extended->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version)
{
    // A plain integer comparison works because the most significant version part sits in the
    // highest byte.
    return (BOOLEAN)(Version <= MachineNtddi());
}

// The running Windows release: RtlGetVersion and the NTDDI checks drivers use to pick features at run time.
// NTDDI values read 0xMMmmSSVV: major, minor, service pack, and a sub-version that numbers Windows 10 releases.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#define NTDDI_WIN2K      0x05000000
#define NTDDI_WINXP      0x05010000
#define NTDDI_WINXPSP1   0x05010100
#define NTDDI_WINXPSP2   0x05010200
#define NTDDI_WINXPSP3   0x05010300
#define NTDDI_WS03       0x05020000
#define NTDDI_WS03SP1    0x05020100
#define NTDDI_VISTA      0x06000000
#define NTDDI_VISTASP1   0x06000100
#define NTDDI_WS08       0x06000100
#define NTDDI_WIN7       0x06010000
#define NTDDI_WIN8       0x06020000
#define NTDDI_WINBLUE    0x06030000
#define NTDDI_WIN10      0x0A000000
#define NTDDI_WIN10_TH2  0x0A000001
#define NTDDI_WIN10_RS1  0x0A000002
#define NTDDI_WIN10_RS2  0x0A000003
#define NTDDI_WIN10_RS3  0x0A000004
#define NTDDI_WIN10_RS4  0x0A000005
#define NTDDI_WIN10_RS5  0x0A000006
#define NTDDI_WIN10_19H1 0x0A000007
#define NTDDI_WIN10_VB   0x0A000008

#define OSVER(Version)  ((Version)&0xFFFF0000u)
#define SPVER(Version)  (((Version)&0x0000FF00u) >> 8)
#define SUBVER(Version) ((Version)&0x000000FFu)

#define VER_PLATFORM_WIN32_NT    2
#define VER_NT_WORKSTATION       0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER            0x0000003

typedef struct _OSVERSIONINFOW
{
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW
{
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

// dwOSVersionInfoSize must be the size of one of the two structures; the extended fields are filled only for the
// larger one. STATUS_INVALID_PARAMETER otherwise.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation);

// TRUE when the machine runs the given NTDDI release or a later one.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

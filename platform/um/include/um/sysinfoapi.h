// The running system: its version and its folders, and the tick count.
#pragma once

#include "um/windef.h"

EXTERN_C_START

#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOA
{
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

typedef struct _OSVERSIONINFOEXA
{
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;

// The machine's Windows release (machine/os_config.h). The host's programs count as declaring that release in
// their manifest, so no older version is reported in its place. dwOSVersionInfoSize must be the size of
// OSVERSIONINFOA or OSVERSIONINFOEXA (FALSE with ERROR_INSUFFICIENT_BUFFER otherwise).
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

// "C:\Windows\System32" (the same text in a WOW64 program: redirection does the rest) and "C:\Windows". The
// length without the NUL, or the size needed with it when uSize is too small.
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);

// Milliseconds of the machine's clock since boot.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

EXTERN_C_END

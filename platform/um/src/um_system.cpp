// The running system as programs ask for it: version, folders, language, and WOW64 with its file-system
// redirection.
#include "um_internal.h"

#include "machine/file_system.h"
#include "machine/os_config.h"

#include <cstdio>
#include <cstring>

namespace
{

// What Disable hands out and Revert takes back: the redirection state the thread had before.
constexpr ULONG_PTR kWasOn = 1;
constexpr ULONG_PTR kWasOff = 2;

// Per host thread; a thread of an earlier machine (the test's own thread lives on) starts over.
struct Redirection
{
    uint64_t boot = 0;
    bool off = false;
};
thread_local Redirection t_redirection;

Redirection& ThreadRedirection()
{
    if (t_redirection.boot != machine::BootSerial())
        t_redirection = Redirection{machine::BootSerial(), false};
    return t_redirection;
}

UINT CopyFolder(std::u16string_view folder, LPSTR buffer, UINT size)
{
    const std::string text = um::WideToAnsi(folder);
    if (buffer == nullptr || size <= text.size())
        return UINT(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return UINT(text.size());
}

bool StartsWithFold(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (um::FoldName(text[i] == u'/' ? u'\\' : text[i]) != um::FoldName(prefix[i]))
            return false;
    return true;
}

// Folders under System32 that WOW64 leaves where they are.
constexpr std::u16string_view kNotRedirected[] = {u"catroot", u"catroot2", u"drivers\\etc", u"logfiles", u"spool"};

} // namespace

namespace um
{

std::u16string ProgramFilePath(std::u16string_view path)
{
    const std::u16string_view system = machine::files::kSystemFolder;
    if (!machine::GetSystemArchitecture().wow64Programs || ThreadRedirection().off || !StartsWithFold(path, system) ||
        (path.size() > system.size() && path[system.size()] != u'\\' && path[system.size()] != u'/'))
        return std::u16string(path);
    const std::u16string_view rest = path.size() > system.size() ? path.substr(system.size() + 1) : u"";
    for (std::u16string_view exempt : kNotRedirected)
        if (StartsWithFold(rest, exempt) && (rest.size() == exempt.size() || rest[exempt.size()] == u'\\'))
            return std::u16string(path);
    return std::u16string(machine::files::kWow64SystemFolder) + std::u16string(path.substr(system.size()));
}

} // namespace um

BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    if (lpVersionInformation == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA))
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    const machine::WindowsVersion version = machine::GetWindowsVersion();
    std::memset(lpVersionInformation, 0, size);
    lpVersionInformation->dwOSVersionInfoSize = size;
    lpVersionInformation->dwMajorVersion = version.major;
    lpVersionInformation->dwMinorVersion = version.minor;
    lpVersionInformation->dwBuildNumber = version.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    if (version.servicePackMajor != 0)
        std::snprintf(lpVersionInformation->szCSDVersion, sizeof lpVersionInformation->szCSDVersion,
                      "Service Pack %u", unsigned(version.servicePackMajor));
    if (size == sizeof(OSVERSIONINFOEXA))
        reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation)->wServicePackMajor = version.servicePackMajor;
    return TRUE;
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyFolder(machine::files::kSystemFolder, lpBuffer, uSize);
}

UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyFolder(machine::files::kWindowsFolder, lpBuffer, uSize);
}

LANGID GetSystemDefaultLangID()
{
    return machine::GetSystemDefaultLanguage();
}

LANGID GetUserDefaultUILanguage()
{
    return machine::GetUserInterfaceLanguage();
}

UINT GetACP()
{
    constexpr LANGID kJapanesePrimary = 0x11;
    constexpr UINT kShiftJis = 932, kWesternEuropean = 1252;
    return (machine::GetSystemDefaultLanguage() & 0x3FF) == kJapanesePrimary ? kShiftJis : kWesternEuropean;
}

UINT GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize)
{
    if (!machine::GetSystemArchitecture().is64Bit)
    {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    return CopyFolder(machine::files::kWow64SystemFolder, lpBuffer, uSize);
}

BOOL Wow64DisableWow64FsRedirection(PVOID* OldValue)
{
    if (!machine::GetSystemArchitecture().is64Bit)
        return um::Fail(ERROR_INVALID_FUNCTION);
    if (OldValue == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    Redirection& redirection = ThreadRedirection();
    *OldValue = reinterpret_cast<PVOID>(redirection.off ? kWasOff : kWasOn);
    redirection.off = true;
    return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(PVOID OlValue)
{
    if (!machine::GetSystemArchitecture().is64Bit)
        return um::Fail(ERROR_INVALID_FUNCTION);
    const auto value = reinterpret_cast<ULONG_PTR>(OlValue);
    if (value != kWasOn && value != kWasOff)
        return um::Fail(ERROR_INVALID_PARAMETER);
    ThreadRedirection().off = value == kWasOff;
    return TRUE;
}

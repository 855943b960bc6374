// The user-mode surface of the running system: registry reads (types, sizes, the ANSI form, failures), the
// version and folders, module exports by release, and WOW64 file-system redirection per thread.
#include "host_test.h"

#include "windows.h"
#include "winver.h"

#include "um/registry_host.h"

#include "machine/file_system.h"
#include "machine/os_config.h"
#include "machine/registry.h"

#include <cstring>
#include <string>

namespace
{

constexpr char16_t kKeyPath[] = u"\\Registry\\Machine\\SOFTWARE\\Example";

using UserRegistryTest = HostTest;

TEST_F(UserRegistryTest, ValuesReadWithTheirTypeSizeAndAnsiStrings)
{
    machine::Registry& registry = machine::TheRegistry();
    registry.CreateKey(kKeyPath);
    registry.SetDword(kKeyPath, u"Count", 0x1234);
    registry.SetString(kKeyPath, u"Name", u"caf\u00e9 \u65e5");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\EXAMPLE", 0, KEY_READ, &key), ERROR_SUCCESS);

    DWORD type = 0, value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "count", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 0x1234u);

    // The A form: Latin-1 in 8 bits, '?' beyond it, its size in those bytes with the NUL.
    char text[16] = {};
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(text[0], 0) << "a buffer too small gets nothing";
    size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "caf\xe9 ?");

    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Count", &reserved, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegHostOpenKeyCount(), 1u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegHostOpenKeyCount(), 0u);
}

TEST_F(UserRegistryTest, MissingDeletedAndFailingKeysSayWhy)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Example", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    machine::Registry& registry = machine::TheRegistry();
    registry.CreateKey(kKeyPath);
    registry.SetDword(kKeyPath, u"Count", 1);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Example", 0, KEY_READ, &key), ERROR_SUCCESS);
    registry.DeleteKeyTree(kKeyPath);
    registry.CreateKey(kKeyPath);
    registry.SetDword(kKeyPath, u"Count", 1);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED)
        << "a key made again is another key";
    RegCloseKey(key);

    registry.InjectFailure({machine::RegistryOp::Open, kKeyPath, std::nullopt, STATUS_ACCESS_DENIED, 1});
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Example", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Example", 0, KEY_READ, &key), ERROR_SUCCESS);
    registry.InjectFailure({machine::RegistryOp::QueryValue, kKeyPath, u"Count", STATUS_INSUFFICIENT_RESOURCES, 1});
    EXPECT_NE(RegQueryValueExA(key, "Count", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(key, "Count", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(key);
}

using UserSystemTest = HostTest;

TEST_F(UserSystemTest, VersionFoldersAndLanguageFollowTheMachine)
{
    machine::SetWindowsVersion(6, 3, 9600, 0);
    machine::SetSystemDefaultLanguage(0x0411);
    OSVERSIONINFOA version{};
    EXPECT_FALSE(GetVersionExA(&version)) << "the caller must give the structure's size";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    version.dwOSVersionInfoSize = sizeof version;
    ASSERT_TRUE(GetVersionExA(&version));
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwMinorVersion, 3u);
    EXPECT_EQ(version.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0411);

    char folder[MAX_PATH];
    EXPECT_EQ(GetSystemDirectoryA(folder, sizeof folder), 19u);
    EXPECT_STREQ(folder, "C:\\Windows\\System32");
    EXPECT_EQ(GetSystemDirectoryA(folder, 5), 20u) << "too small: the size needed with the NUL";
}

TEST_F(UserSystemTest, ExportsExistFromTheReleaseThatHasThem)
{
    HMODULE kernel32 = LoadLibraryA("KERNEL32.DLL");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_NE(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"), nullptr);
    machine::SetWindowsVersion(5, 0, 2195, 4);
    EXPECT_EQ(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"), nullptr) << "Windows 2000 has none";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(GetProcAddress(kernel32, "GetVersionExA"), nullptr);
    EXPECT_TRUE(FreeLibrary(kernel32));
    EXPECT_EQ(LoadLibraryA("nosuch.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

// Whether a file under System32 is seen, by the file-version call that reads files by path.
bool SeesSystemFile()
{
    DWORD handle = 0;
    GetFileVersionInfoSizeA("C:\\Windows\\System32\\drivers\\x.sys", &handle);
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

TEST_F(UserSystemTest, Wow64RedirectsSystem32ForItsThreadsUntilSwitchedOff)
{
    machine::files::Put(u"C:\\Windows\\System32\\drivers\\x.sys", {'n', 'o'});
    EXPECT_TRUE(SeesSystemFile()) << "a 64-bit program sees System32";
    machine::SetSystemArchitecture(true, true);
    EXPECT_FALSE(SeesSystemFile()) << "a 32-bit program is sent to SysWOW64";
    PVOID old = nullptr;
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
    EXPECT_TRUE(SeesSystemFile());
    bool otherThread = true;
    machine::ThreadObject* thread =
        machine::StartThread(machine::CurrentProcess(), "other", [&] { otherThread = SeesSystemFile(); });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    EXPECT_FALSE(otherThread) << "redirection is switched off per thread";
    ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
    EXPECT_FALSE(SeesSystemFile());

    machine::SetSystemArchitecture(false, false);
    char folder[MAX_PATH];
    EXPECT_EQ(GetSystemWow64DirectoryA(folder, sizeof folder), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
}

} // namespace

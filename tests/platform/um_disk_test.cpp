// Files on drive C: through the user-mode file calls: paths resolved as Windows resolves them, dispositions,
// sharing, the temporary folder and injected failures.
#include "host_test.h"

#include "windows.h"

#include "um/disk_host.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

using DiskTest = HostTest;

HANDLE Open(const char* path, DWORD disposition, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = 0)
{
    return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string HostText(const char* path)
{
    std::ifstream in(DiskHostPath(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(HANDLE file, const std::string& text)
{
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr));
    ASSERT_EQ(written, text.size());
}

TEST_F(DiskTest, FilesAreWrittenAndReadBackAndTheDispositionsHoldAsOnWindows)
{
    HANDLE file = Open("C:\\Windows\\Temp\\a.txt", CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    Write(file, "first");
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(HostText("C:\\Windows\\Temp\\a.txt"), "first");

    EXPECT_EQ(Open("C:\\Windows\\Temp\\a.txt", CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_EQ(Open("C:\\Windows\\Temp\\missing.txt", OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Open("C:\\No\\Such\\Folder\\a.txt", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(Open("C:\\Windows\\Temp", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Open("D:\\a.txt", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    // CREATE_ALWAYS empties an existing file and says that it existed.
    file = Open("C:\\Windows\\Temp\\a.txt", CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(HostText("C:\\Windows\\Temp\\a.txt"), "");
}

TEST_F(DiskTest, PathsResolveAsWindowsResolvesThem)
{
    HANDLE file = Open("C:\\Windows\\Temp\\\\Mixed Case.TXT", CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    Write(file, "text");
    ASSERT_TRUE(CloseHandle(file));
    for (const char* path : {"c:\\windows\\temp\\mixed case.txt", "C:/Windows/Temp/MIXED CASE.txt",
                             "C:\\Windows\\System32\\..\\Temp\\.\\Mixed Case.txt", "C:\\Windows\\Temp\\Mixed Case.txt. ",
                             "\\\\?\\C:\\Windows\\Temp\\Mixed Case.txt", "C:\\..\\..\\Windows\\Temp\\Mixed Case.txt"})
    {
        file = Open(path, OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
        char buffer[16] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(std::string(buffer, read), "text") << path;
        EXPECT_TRUE(CloseHandle(file));
    }
    // ".." never leaves the drive's folder.
    EXPECT_EQ(std::filesystem::path(DiskHostPath("C:\\..\\..\\x")).parent_path(),
              std::filesystem::path(DiskHostRoot()));
    for (const char* path : {"C:\\Windows\\Temp\\a<b", "C:\\Windows\\Temp\\a:stream", "C:\\Windows\\Temp\\a\tb",
                             "C:\\Windows\\Temp\\CON", "C:\\Windows\\Temp\\nul.txt", "C:\\Windows\\Temp\\COM1 .log"})
    {
        EXPECT_EQ(Open(path, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << path;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME)) << path;
    }
}

TEST_F(DiskTest, SharingAndAccessAreCheckedAsOnWindows)
{
    HANDLE writer = Open("C:\\Windows\\Temp\\s.txt", CREATE_ALWAYS, GENERIC_WRITE, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("C:\\Windows\\Temp\\s.txt", OPEN_EXISTING, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\Temp\\s.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    char byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(writer, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(DeleteFileA("C:\\Windows\\Temp\\s.txt"));
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\Temp\\s.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(DiskTest, TheTemporaryFolderExistsAndCanBeMovedForATest)
{
    char path[260] = {};
    const DWORD length = GetTempPathA(sizeof path, path);
    EXPECT_EQ(std::string(path, length), "C:\\Users\\user\\AppData\\Local\\Temp\\");
    EXPECT_EQ(GetTempPathA(4, path), length + 1);
    EXPECT_TRUE(std::filesystem::is_directory(DiskHostPath(path)));

    DiskHostSetTempPath("C:\\Users\\Some User\\AppData\\Local\\Temp\\");
    ASSERT_EQ(GetTempPathA(sizeof path, path), 38u);
    HANDLE file = Open((std::string(path) + "\\x.txt").c_str(), CREATE_ALWAYS);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(DiskTest, InjectedFailuresReachTheCaller)
{
    DiskHostInjectFailure(DiskOp::Create, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open("C:\\Windows\\Temp\\f.txt", CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HANDLE file = Open("C:\\Windows\\Temp\\f.txt", CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DiskHostInjectFailure(DiskOp::Write, ERROR_DISK_FULL);
    DWORD written = 1;
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(written, 0u);
    DiskHostInjectFailure(DiskOp::Close, ERROR_IO_DEVICE);
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_DEVICE));
    // The handle is gone all the same.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

} // namespace

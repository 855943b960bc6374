// Opening devices and reading and writing them.
#pragma once

#include "um/windef.h"

EXTERN_C_START

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL  0x00000080
#define FILE_FLAG_OVERLAPPED   0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000

#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001
#endif
#ifndef FILE_WRITE_DATA
#define FILE_WRITE_DATA 0x0002
#endif

// lpFileName is a device path (or a path on drive C:, below) ("\\?\..." from SetupDi, "\\.\Name" for a symbolic link) with an optional file name
// behind it ("\\?\usb#...#{guid}\+ioctl"); the driver sees that part as FILE_OBJECT.FileName. Without
// FILE_FLAG_OVERLAPPED every request on the handle waits for its completion.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile);
// The same with an 8-bit path (ANSI code page, see winreg.h).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Files on drive C: ("C:\Users\user\x.txt", "\\?\C:\..."), as Windows resolves their paths: either separator,
// repeated separators, "." and "..", trailing dots and blanks dropped, names matched without regard to case. A
// name holding <>:"|?* or a control character, or a device name (CON, NUL, COM1...), gives ERROR_INVALID_NAME;
// sharing is checked as on Windows (ERROR_SHARING_VIOLATION); CREATE_ALWAYS and OPEN_ALWAYS on an existing file
// succeed with ERROR_ALREADY_EXISTS as the last error. Disk files are read and written synchronously
// (FILE_FLAG_OVERLAPPED: ERROR_NOT_SUPPORTED).
BOOL DeleteFileA(LPCSTR lpFileName);
// A folder on C: whose parent exists: ERROR_ALREADY_EXISTS when the name is taken, ERROR_PATH_NOT_FOUND without
// the parent. The security attributes are not kept: the folder is the creating user's.
BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// The temporary folder, ending with a backslash; the length copied, or the size needed (with the terminating zero)
// when the buffer is too small.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);

EXTERN_C_END

// Files on drive C: (um_disk.cpp), as the file calls reach them.
#pragma once

#include "um_internal.h"

namespace um
{

// "C:\..." or "\\?\C:\..." (any drive letter: only C: exists).
bool IsDiskPath(std::u16string_view path);
HANDLE CreateDiskFile(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
bool IsDiskFile(HANDLE handle);
BOOL ReadDiskFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read);
BOOL WriteDiskFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written);
// An injected failure of CloseHandle on a disk file (the handle is closed all the same).
bool TakeDiskCloseFailure(HANDLE handle, DWORD* error);

} // namespace um

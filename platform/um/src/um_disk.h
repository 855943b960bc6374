// Files on drive C: (um_disk.cpp), as the file calls reach them.
#pragma once

#include "um_internal.h"

#include <optional>
#include <vector>

namespace um
{

// "C:\..." or "\\?\C:\..." (any drive letter: only C: exists).
bool IsDiskPath(std::u16string_view path);
HANDLE CreateDiskFile(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
bool IsDiskFile(HANDLE handle);
BOOL ReadDiskFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read);
BOOL WriteDiskFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written);
// The whole of a file on C: by its Windows path, read as one view with the machine's file store (version
// resources, program images); nullopt when there is no such file.
std::optional<std::vector<uint8_t>> ReadWholeDiskFile(std::u16string_view path);
// An injected failure of CloseHandle on a disk file (the handle is closed all the same).
bool TakeDiskCloseFailure(HANDLE handle, DWORD* error);

} // namespace um

// Host-side control of the machine's disk, for tests and the command-line host; applications never call it.
//
// Drive C: is a folder of the host's own file system. A machine that is not told otherwise gets a fresh, empty
// folder at its first disk access, with C:\Windows\Temp and the user's temporary folder in it, and removes it at
// shutdown; a program that names a folder keeps what is written there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Names the folder behind C:\ for this machine (before its first disk access); it is not removed at shutdown.
void DiskHostSetRoot(const std::string& folder);
// The folder behind C:\, made if needed.
std::string DiskHostRoot();
// The host path of a Windows path on C: ("C:\Users\user\x.txt"), names matched without regard to case as the
// disk would; empty for a path that is not on C:.
std::string DiskHostPath(std::string_view windowsPath);

// What GetTempPath gives, ending with a backslash; the folder is made when the disk is. Default
// "C:\Users\user\AppData\Local\Temp\".
void DiskHostSetTempPath(std::string_view windowsFolder);

enum class DiskOp
{
    Create, // CreateFile on C:
    Write,  // WriteFile to a disk file
    Close,  // CloseHandle of a disk file: the handle is closed all the same
};
// The next `count` calls of the kind fail with this Win32 error.
void DiskHostInjectFailure(DiskOp op, uint32_t error, int count = 1);

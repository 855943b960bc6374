// WOW64: the 32-bit programs of a 64-bit system, and their file-system redirection (paths under System32 lead to
// SysWOW64 unless the thread switched redirection off).
#pragma once

#include "um/windef.h"

EXTERN_C_START

// "C:\Windows\SysWOW64" on a 64-bit system; on a 32-bit system 0 with ERROR_CALL_NOT_IMPLEMENTED.
UINT GetSystemWow64DirectoryA(LPSTR lpBuffer, UINT uSize);
// For the calling thread. On a 32-bit system FALSE with ERROR_INVALID_FUNCTION; in a 64-bit program they succeed
// and change nothing. Revert takes the value Disable gave.
BOOL Wow64DisableWow64FsRedirection(PVOID* OldValue);
BOOL Wow64RevertWow64FsRedirection(PVOID OlValue);

EXTERN_C_END

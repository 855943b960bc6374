// Closing and duplicating handles of any host object (files, events, processes, threads).
#pragma once

#include "um/windef.h"

EXTERN_C_START

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS  0x00000002

// The last handle to a file object sends IRP_MJ_CLEANUP; IRP_MJ_CLOSE follows once no request holds it either.
BOOL CloseHandle(HANDLE hObject);
// Into the same or another process; a duplicated file handle refers to the same file object.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

EXTERN_C_END

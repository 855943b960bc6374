// The calling thread's last error, and the translation of NTSTATUS values into it.
#pragma once

#include "um/windef.h"

EXTERN_C_START

DWORD GetLastError();
VOID SetLastError(DWORD dwErrCode);

// The Win32 error for a status, as the I/O calls report a driver's status: the documented mapping for the statuses
// drivers complete requests with, ERROR_GEN_FAILURE for a status it does not know, and the code itself for a
// Win32 error carried in an NTSTATUS (facility 7).
ULONG RtlNtStatusToDosError(NTSTATUS Status);

EXTERN_C_END

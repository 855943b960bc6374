// The system's cryptographic random source, as user-mode programs draw from it.
#pragma once

#include "windows.h"

typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// The host has no algorithm providers: only the system-preferred generator (no handle, the flag set) is there.
// STATUS_INVALID_HANDLE without it, STATUS_INVALID_PARAMETER for other flags or a missing buffer.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);

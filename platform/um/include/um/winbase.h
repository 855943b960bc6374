// Memory wipes, local memory as the calls that hand out blocks to free with LocalFree use it, and the event log as
// applications write to it: an event source opened by name, events reported to it.
#pragma once

#include "um/windef.h"
#include "um/libloaderapi.h"
#include "um/winnls.h"

EXTERN_C_START

// A wipe the compiler keeps even when the memory is never read again: for buffers that held a key.
#define SecureZeroMemory RtlSecureZeroMemory

typedef HANDLE HLOCAL;
#define LMEM_FIXED    0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success; the block itself back, with ERROR_INVALID_HANDLE, for a block the host did not hand out.
HLOCAL LocalFree(HLOCAL hMem);

#define EVENTLOG_SUCCESS          0x0000
#define EVENTLOG_ERROR_TYPE       0x0001
#define EVENTLOG_WARNING_TYPE     0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS    0x0008
#define EVENTLOG_AUDIT_FAILURE    0x0010

typedef void* PSID;

// Opens a source on the local machine (lpUNCServerName null or empty; any other server: RPC_S_SERVER_UNAVAILABLE).
// As on Windows, a source with no registration under the event log's registry key still opens and its events go
// to the Application log.
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
// Reports one event with its insertion strings and raw data; ERROR_INVALID_PARAMETER for an unknown type or
// strings missing where a count is given.
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);
BOOL DeregisterEventSource(HANDLE hEventLog);

// Activation contexts: made from a manifest resource of a module, and pushed onto the calling thread's stack of
// active contexts. What the host reads of a manifest is its dependency on the common-controls assembly (version
// 6.0.0.0), which decides the version of the common controls created while the context is active (commctrl.h).
typedef struct tagACTCTXA
{
    ULONG cbSize;
    DWORD dwFlags;
    LPCSTR lpSource;
    USHORT wProcessorArchitecture;
    LANGID wLangId;
    LPCSTR lpAssemblyDirectory;
    LPCSTR lpResourceName;
    LPCSTR lpApplicationName;
    HMODULE hModule;
} ACTCTXA, *PACTCTXA;
typedef const ACTCTXA* PCACTCTXA;

#define ACTCTX_FLAG_RESOURCE_NAME_VALID 0x00000008
#define ACTCTX_FLAG_HMODULE_VALID       0x00000080
#define ISOLATIONAWARE_MANIFEST_RESOURCE_ID 2

// INVALID_HANDLE_VALUE on failure (ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND: no such
// manifest; ERROR_SXS_CANT_GEN_ACTCTX: a manifest that does not parse).
HANDLE CreateActCtxA(PCACTCTXA pActCtx);
BOOL ActivateActCtx(HANDLE hActCtx, ULONG_PTR* lpCookie);
// The cookie must be the one of the context on top of the thread's stack (a host stop otherwise, as Windows
// raises an exception).
BOOL DeactivateActCtx(DWORD dwFlags, ULONG_PTR ulCookie);
void ReleaseActCtx(HANDLE hActCtx);

EXTERN_C_END

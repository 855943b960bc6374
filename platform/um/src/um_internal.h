// Shared helpers of the user-mode surface.
#pragma once

#include "windows.h"

#include "machine/machine.h"
#include "machine/objects.h"

namespace um
{

#define UM_CURRENT_PROCESS ((HANDLE)(LONG_PTR)-1)
#define UM_CURRENT_THREAD  ((HANDLE)(LONG_PTR)-2)

// SetLastError and FALSE, the way most calls fail.
BOOL Fail(DWORD error);
BOOL FailWithStatus(NTSTATUS status);

// The process behind a process handle (or the current-process pseudo-handle), referenced; null otherwise.
machine::Process* ReferenceProcess(HANDLE process);

// The body behind a handle of the calling process, referenced, with its type; the pseudo-handles give the current
// process and thread. Null when the handle is not open.
void* ReferenceObjectByHandle(HANDLE handle, const machine::ObjectType** type, uint32_t* access);

} // namespace um

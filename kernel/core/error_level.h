// The device error level: every request path refuses work while it is raised. A narrow header of its own, so
// that the reader-chip layer can report a reader that is not ready without seeing the polling thread.
#pragma once

#include "core/device_context.h"

#define WRK_ERROR_HEALTHY    0u
#define WRK_ERROR_POLL_STATE 1u
#define WRK_ERROR_NOT_READY  2u
#define WRK_ERROR_REMOVED    5u

// Raises the error level to at least `level` (0 changes nothing) and wakes the polling thread when it changed.
// Returns STATUS_DELETE_PENDING once the device is removed, else STATUS_DEVICE_NOT_READY.
NTSTATUS WRK_RaiseErrorLevel(PDEVICE_CONTEXT device, ULONG level, BOOLEAN takeMutex);
// Success while healthy, STATUS_DEVICE_NOT_READY for levels 1 and 2, STATUS_DELETE_PENDING for 5.
NTSTATUS WRK_GetErrorStatus(PDEVICE_CONTEXT device);

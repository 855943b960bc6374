// The device mutex: guards the client table, the queue of waiting clients, admission, the current card's record
// and the card-activity stamp. Held only for bookkeeping, never across a chip transaction or a wait.
#pragma once

#include "core/device_context.h"

VOID DRV_AcquireDeviceMutex(PDEVICE_CONTEXT device);
VOID DRV_ReleaseDeviceMutex(PDEVICE_CONTEXT device);

// The host command set that the driver answers in the pass-through channel.
#pragma once

#include "core/device_context.h"

// The first n (at most 8) bytes of the current system time, little-endian.
VOID PASS_GetTimeBytes(PUCHAR buffer, ULONG n);
// The reader identity reported to hosts, made at device add from the system time.
VOID PASS_MakeDeviceId(PDEVICE_CONTEXT device);

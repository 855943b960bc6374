// Presence of an NFC-DEP target the reader drives as initiator: it answers attention.
#pragma once

#include "core/device_context.h"

// Attention, and up to eight more while the peer stays silent; the last result.
NTSTATUS NFCDEP_CheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record);

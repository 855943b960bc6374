// Mifare and Type 2 commands.
//
// Until the command set is built, the presence read cannot tell, so the presence check falls back to re-activation.
#pragma once

#include "core/device_context.h"

// READ of the authenticated block, else block 0.
NTSTATUS CARD_MifareCheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record);

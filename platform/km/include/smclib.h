// The smart-card driver library: reader drivers hand it their smart-card requests. This is the entry reader
// drivers call; the library's own state machine comes with the smart-card service.
#pragma once

#include "wdm.h"

typedef struct _SMARTCARD_EXTENSION
{
    ULONG Version;
    PVOID ReaderExtension;
} SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;

// Takes over the IRP: completes it, or leaves it pending and returns STATUS_PENDING.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp);

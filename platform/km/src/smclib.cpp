// The smart-card driver library.
#include "smclib.h"

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension)
{
    return STATUS_UNSUCCESSFUL;
}

VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension) {}

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp)
{
    (void)SmartcardExtension;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension)
{
    return STATUS_UNRECOGNIZED_MEDIA;
}

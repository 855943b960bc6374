// The smart-card library binding.
#include "pcsc/pcsc.h"

NTSTATUS PCSC_InitSmartcard(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID PCSC_SetInitialCardState(PDEVICE_CONTEXT device) {}

VOID PCSC_ExitSmartcard(PDEVICE_CONTEXT device) {}

NTSTATUS PCSC_EnableReaderInterface(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

NTSTATUS PCSC_DisableReaderInterface(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID PCSC_ResetTrackingState(PDEVICE_CONTEXT device) {}

PSMARTCARD_EXTENSION PCSC_GetSmartcardExtension(PDEVICE_CONTEXT device)
{
    return &device->smartcardExtension;
}

ULONG PCSC_GetSmartcardState(PDEVICE_CONTEXT device)
{
    return 0;
}

NTSTATUS PCSC_ReportCardState(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

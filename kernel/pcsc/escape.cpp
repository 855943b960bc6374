#include "pcsc/pcsc.h"

NTSTATUS ESC_Dispatch(PDEVICE_CONTEXT device, PESCAPE_REQUEST request, PTARGET_INFO card, PCLIENT_RECORD client)
{
    // The escape command set is not served yet.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ESC_CreateLlcpStack(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID ESC_FreeLlcpStack(PDEVICE_CONTEXT device) {}

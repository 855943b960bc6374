#include "core/private_ioctls.h"

BOOLEAN DRV_HasClientHandler(ULONG code)
{
    return FALSE;
}

NTSTATUS DRV_DispatchClientIoctl(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    return STATUS_INVALID_PARAMETER;
}

VOID DRV_PrepareClientReset(PDEVICE_CONTEXT device, PCLIENT_RECORD client) {}

NTSTATUS DRV_DispatchControlIoctl(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code)
{
    return STATUS_INVALID_PARAMETER;
}

#include "core/admission.h"

ULONG WRK_SetClientState(PCLIENT_RECORD client, ULONG state)
{
    if (client->state != state)
        client->state = state;
    return state;
}

NTSTATUS WRK_AdmitRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG code, WDFREQUEST request,
                          BOOLEAN checkDevice, PBOOLEAN queued)
{
    if (queued != nullptr)
        *queued = FALSE;
    return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS WRK_CheckAdmission(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    return STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS WRK_SignalClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN done, BOOLEAN wake)
{
    if (done && client != nullptr)
        KeSetEvent(&client->admission.doneEvent, IO_NO_INCREMENT, FALSE);
    if (wake)
        KeSetEvent(&device->workerWakeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS WRK_GrantTurn(PDEVICE_CONTEXT device, PVOID ownerKey, NTSTATUS status)
{
    return STATUS_INVALID_PARAMETER;
}

VOID WRK_CheckRequestTimeouts(PDEVICE_CONTEXT device) {}

VOID WRK_FailQueuedClients(PDEVICE_CONTEXT device, NTSTATUS status) {}

NTSTATUS WRK_ReleaseOwner(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    device->worker.ownerClient = nullptr;
    device->worker.voskLinkHold = 0;
    device->worker.voskReleasePending = 0;
    KeSetEvent(&device->workerWakeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

BOOLEAN WRK_IsReaderOwned(PDEVICE_CONTEXT device)
{
    return device->worker.ownerClient != nullptr && !device->worker.ownerClient->smartcardClient;
}

PCLIENT_RECORD WRK_FindClientByKey(PDEVICE_CONTEXT device, PVOID key)
{
    return nullptr;
}

VOID WRK_ClearListenRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN takeMutex) {}

NTSTATUS WRK_VoskConnect(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WRK_GetVoskState(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return STATUS_NOT_SUPPORTED;
}

ULONG WRK_GetVoskStateWord(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return 0;
}

VOID WRK_InitVoskDefaults(PDEVICE_CONTEXT device) {}

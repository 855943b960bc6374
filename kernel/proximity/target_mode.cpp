// Target mode as the driver core sees it. The command worker and the target sessions come with the target-mode
// side; until then the reader never listens, so no session is active and the target link is always down.
#include "proximity/proximity.h"

#include "core/worker.h"

NTSTATUS TGT_StartWorker(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID TGT_StopWorker(PDEVICE_CONTEXT device) {}

// No target-mode command can run without the worker.
NTSTATUS TGT_DispatchCommand(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG command, const UCHAR* data,
                             ULONG length, PUCHAR result, PUCHAR output, ULONG room, PULONG answerLength,
                             PCLIENT_RECORD client)
{
    if (result != nullptr)
        *result = 0xFF;
    if (answerLength != nullptr)
        *answerLength = 0;
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN TGT_IsSessionActive(PTARGET_MODE_STATE state)
{
    return FALSE;
}

NTSTATUS TGT_Transfer(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                      PUCHAR receive, ULONG capacity, PULONG received, PUCHAR chipStatus, ULONG timeoutMs,
                      PCLIENT_RECORD client)
{
    if (device == nullptr || state == nullptr || (sendLength != 0 && send == nullptr) ||
        (capacity != 0 && receive == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (received != nullptr)
        *received = 0;
    if (chipStatus != nullptr)
        *chipStatus = 0;
    return STATUS_END_OF_MEDIA;
}

BOOLEAN TGT_IsLinkDown(PTARGET_MODE_STATE state)
{
    return TRUE;
}

BOOLEAN TGT_ConsumeReceivedFlag(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    return FALSE;
}

VOID TGT_StartListening(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    // The polling thread leaves the field to target mode from its next cycle on.
    device->chip.targetStartPending = 1;
    device->chip.targetListenWithPolling = state->listenWithPolling;
    WRK_SetTimestamp(device, nullptr, TRUE);
    if (client != nullptr)
        client->admission.listenRequest = 1;
    state->pollStepSignalled = 0;
}

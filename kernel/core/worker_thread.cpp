#include "core/worker.h"

NTSTATUS WRK_StartThreads(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

NTSTATUS WRK_StopThreads(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID WRK_PollingThread(PVOID context) {}

VOID WRK_WakeThread(PDEVICE_CONTEXT device)
{
    KeSetEvent(&device->workerWakeEvent, IO_NO_INCREMENT, FALSE);
}

ULONG WRK_GetPollingInterval(PDEVICE_CONTEXT device)
{
    return device->worker.pollIntervalMs;
}

BOOLEAN WRK_IsCardCheckActive(PDEVICE_CONTEXT device)
{
    return FALSE;
}

BOOLEAN WRK_IsListenWanted(PDEVICE_CONTEXT device)
{
    return FALSE;
}

BOOLEAN WRK_IsCardCheckDue(PDEVICE_CONTEXT device)
{
    return FALSE;
}

ULONG WRK_ChoosePollState(PDEVICE_CONTEXT device)
{
    return WRK_POLL_PHASE;
}

NTSTATUS WRK_SetPollState(PDEVICE_CONTEXT device, ULONG state, BOOLEAN switchRfOff, BOOLEAN voskEnded)
{
    return STATUS_SUCCESS;
}

VOID WRK_GetEarliestDeadline(PDEVICE_CONTEXT device, PULONG64 remaining)
{
    *remaining = 99990000;
}

VOID WRK_GetNextWaitTime(PDEVICE_CONTEXT device, PULONG64 wait, PBOOLEAN holdDue)
{
    *wait = 30000000;
    *holdDue = FALSE;
}

VOID WRK_StampActivity(PDEVICE_CONTEXT device) {}

VOID WRK_SetTimestamp(PDEVICE_CONTEXT device, const ULONG64* tick, BOOLEAN listen) {}

VOID WRK_RequestFieldRelease(PDEVICE_CONTEXT device, BOOLEAN takeMutex) {}

VOID WRK_ClearFieldRelease(PDEVICE_CONTEXT device, BOOLEAN takeMutex) {}

BOOLEAN WRK_ProcessFieldRelease(PDEVICE_CONTEXT device)
{
    return TRUE;
}

ULONG WRK_GetPeerKind(PDEVICE_CONTEXT device)
{
    return WRK_PEER_NONE;
}

BOOLEAN WRK_GetLlcpLinkState(PDEVICE_CONTEXT device)
{
    return FALSE;
}

BOOLEAN WRK_IsPeerLinkUp(PDEVICE_CONTEXT device)
{
    return FALSE;
}

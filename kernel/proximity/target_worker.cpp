// The owner lock by which the interpreter and the worker take turns on the target-mode record, and the abort test
// that every wait of an activation consults. The command worker, its jobs and the named connect event of a start
// without waiting are not built yet: such a start is refused.
#include "proximity/target_mode.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/trace.h"

// The worker's block and its events stand from the start of the threads on: the polling thread signals the field
// event of a listen with wait for field.
NTSTATUS TGT_StartWorker(PDEVICE_CONTEXT device)
{
    PTARGET_WORKER worker = &device->power.targetWorker;
    RtlZeroMemory(worker, sizeof(*worker));
    KeInitializeEvent(&worker->wakeEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&worker->jobDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->fieldEvent, NotificationEvent, FALSE);
    worker->eventsReady = 1;
    return STATUS_SUCCESS;
}

VOID TGT_StopWorker(PDEVICE_CONTEXT device)
{
    static_cast<void>(device);
}

// The holder's key re-enters from the thread that holds it and is counted; any other caller, a second interpreter
// caller with the same key included, waits until the last release.
VOID TGT_AcquireOwner(PTARGET_MODE_STATE state, LONG key)
{
    if (state == nullptr || state->initialised == 0)
        return;
    const PVOID self = KeGetCurrentThread();
    for (;;)
    {
        ExAcquireFastMutex(&state->ownerLock);
        if (state->ownerKey == TGT_OWNER_FREE)
        {
            state->ownerKey = key;
            state->ownerDepth = 1;
            state->ownerThread = self;
            KeClearEvent(&state->ownerFree);
            ExReleaseFastMutex(&state->ownerLock);
            return;
        }
        if (state->ownerKey == key && state->ownerThread == self)
        {
            state->ownerDepth++;
            ExReleaseFastMutex(&state->ownerLock);
            return;
        }
        ExReleaseFastMutex(&state->ownerLock);
        KeWaitForSingleObject(&state->ownerFree, Executive, KernelMode, FALSE, nullptr);
    }
}

VOID TGT_ReleaseOwner(PTARGET_MODE_STATE state, LONG key)
{
    if (state == nullptr || state->initialised == 0)
        return;
    ExAcquireFastMutex(&state->ownerLock);
    if (state->ownerKey != TGT_OWNER_FREE && state->ownerKey == key && state->ownerThread == KeGetCurrentThread() &&
        --state->ownerDepth == 0)
    {
        state->ownerKey = TGT_OWNER_FREE;
        state->ownerThread = nullptr;
        KeSetEvent(&state->ownerFree, IO_NO_INCREMENT, FALSE);
    }
    ExReleaseFastMutex(&state->ownerLock);
}

BOOLEAN TGT_IsAborted(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    return ReadUCharNoFence(&state->abort) != 0 || ReadUCharNoFence(&device->power.targetWorker.stopping) != 0
               ? TRUE
               : FALSE;
}

NTSTATUS TGT_CheckAbort(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (TGT_IsAborted(device, state, client))
        return STATUS_REQUEST_ABORTED;
    return CHIP_CheckDeviceAlive(device);
}

VOID TGT_AbortRunningActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    static_cast<void>(device);
    static_cast<void>(state);
}

VOID TGT_CloseConnectEvent(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    static_cast<void>(device);
    static_cast<void>(state);
    static_cast<void>(client);
}

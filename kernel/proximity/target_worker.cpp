// The target-mode command worker, the owner lock by which it and the interpreter take turns on the record, the abort
// test that every wait of an activation consults, and the named connect event through which an application learns
// that an activation without waiting has ended.
//
// Job 0 runs without the owner lock. What the interpreter may do meanwhile is kept apart from it: command 17 reads
// only single fields, and a stop or a new start aborts the job and waits for its end before it touches the record.
// The connect event's fields are guarded by the record's fast mutex, as the job tests them at every wait.
#include "proximity/target_mode.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/error_level.h"
#include "core/trace.h"
#include "core/util.h"

namespace
{

constexpr ULONG IDLE_WAIT_MS = 200;
constexpr ULONG LINK_WAIT_MS = 30;
constexpr ULONG LINK_WAIT_ODD_MS = 46;
constexpr ULONG LINK_WAIT_TICK_BIT = 0x10;
constexpr ULONG ACL_ROOM = 136;
constexpr ACCESS_MASK ADMINS_EVENT_ACCESS = SYNCHRONIZE | EVENT_QUERY_STATE;
constexpr WCHAR EVENT_PREFIX[] = u"\\BaseNamedObjects\\Global\\TargetConnectWait_";
constexpr ULONG EVENT_PREFIX_CHARS = sizeof EVENT_PREFIX / sizeof(WCHAR) - 1;
constexpr ULONG EVENT_NAME_CHARS = EVENT_PREFIX_CHARS + 2 * TGT_SESSION_KEY_SIZE;
constexpr ULONG START_KEY_AT = 5;

PTARGET_WORKER WorkerOf(PDEVICE_CONTEXT device)
{
    return &device->power.targetWorker;
}

bool WaitsInCall(const TARGET_MODE_STATE* state)
{
    return state->start[0] != 0;
}

// The jobs serve the client that started the session; without one, the smart-card client.
PCLIENT_RECORD JobClient(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    if (state->sessionOwner != nullptr)
        return static_cast<PCLIENT_RECORD>(state->sessionOwner);
    return device->clientTable.clients[DRV_SMARTCARD_SLOT];
}

VOID BuildEventName(const UCHAR* key, PWCHAR name)
{
    static constexpr WCHAR HEX[] = u"0123456789ABCDEF";
    RtlCopyMemory(name, EVENT_PREFIX, EVENT_PREFIX_CHARS * sizeof(WCHAR));
    for (ULONG i = 0; i < TGT_SESSION_KEY_SIZE; ++i)
    {
        name[EVENT_PREFIX_CHARS + 2 * i] = HEX[key[i] >> 4];
        name[EVENT_PREFIX_CHARS + 2 * i + 1] = HEX[key[i] & 0x0F];
    }
}

// Everybody may wait on the event; administrators may also query it; only the system may set it.
NTSTATUS BuildEventSecurity(PACL acl, PSECURITY_DESCRIPTOR descriptor)
{
    NTSTATUS status = RtlCreateAcl(acl, ACL_ROOM, ACL_REVISION);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, SeExports->SeWorldSid);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, ADMINS_EVENT_ACCESS, SeExports->SeAliasAdminsSid);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, SeExports->SeLocalSystemSid);
    if (NT_SUCCESS(status))
        status = RtlCreateSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status))
        status = RtlSetDaclSecurityDescriptor(descriptor, TRUE, acl, FALSE);
    return status;
}

// A new event under the name: an object that already has the name is never adopted (STATUS_OBJECT_NAME_COLLISION).
NTSTATUS CreateConnectEvent(PUNICODE_STRING name, PHANDLE handle, PKEVENT* object)
{
    *handle = nullptr;
    *object = nullptr;
    alignas(ULONG) UCHAR aclRoom[ACL_ROOM];
    SECURITY_DESCRIPTOR descriptor;
    NTSTATUS status = BuildEventSecurity(reinterpret_cast<PACL>(aclRoom), &descriptor);
    if (!NT_SUCCESS(status))
        return status;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_KERNEL_HANDLE, nullptr, &descriptor);
    status = ZwCreateEvent(handle, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE);
    if (!NT_SUCCESS(status))
    {
        *handle = nullptr;
        return status;
    }
    PVOID referenced = nullptr;
    status = ObReferenceObjectByHandle(*handle, EVENT_ALL_ACCESS, *ExEventObjectType, KernelMode, &referenced, nullptr);
    if (!NT_SUCCESS(status))
    {
        ZwClose(*handle);
        *handle = nullptr;
        return status;
    }
    *object = static_cast<PKEVENT>(referenced);
    return STATUS_SUCCESS;
}

// The driver lets go of its connect event. clear: the event is reset first; an event set for a failed activation
// stays set, so that an application that waits on it only now still learns that the activation ended.
VOID ReleaseConnectEvent(PTARGET_MODE_STATE state, bool clear)
{
    if (ReadULongNoFence(&state->initialised) == 0)
        return;
    // Taken out under the mutex, closed outside it: handles close at passive level.
    ExAcquireFastMutex(&state->ownerLock);
    const HANDLE handle = state->connectEvent;
    const PKEVENT object = state->connectEventObject;
    const bool referenced = state->eventReferenced != 0;
    state->connectEvent = nullptr;
    state->connectEventObject = nullptr;
    state->eventReferenced = 0;
    ExReleaseFastMutex(&state->ownerLock);
    if (handle == nullptr)
        return;
    if (object != nullptr)
    {
        if (clear)
            KeClearEvent(object);
        if (referenced)
            ObDereferenceObject(object);
    }
    ZwClose(handle);
}

ULONG EventGeneration(PTARGET_MODE_STATE state)
{
    ExAcquireFastMutex(&state->ownerLock);
    const ULONG generation = state->eventGeneration;
    ExReleaseFastMutex(&state->ownerLock);
    return generation;
}

// Sets the connect event when it is still the one of the start whose activation ended.
VOID SignalIfCurrent(PTARGET_MODE_STATE state, ULONG generation)
{
    if (WaitsInCall(state))
        return;
    ExAcquireFastMutex(&state->ownerLock);
    if (state->eventGeneration == generation && state->connectEventObject != nullptr)
        KeSetEvent(state->connectEventObject, IO_NO_INCREMENT, FALSE);
    ExReleaseFastMutex(&state->ownerLock);
}

// The record is the interpreter's again: a stop or a new start that waits for the job goes on.
VOID EndActivationJob(PTARGET_WORKER worker)
{
    // A full barrier: whoever sees the job ended also sees its result and everything the job wrote.
    InterlockedExchange(&worker->jobPending, 0);
    KeSetEvent(&worker->jobDoneEvent, IO_NO_INCREMENT, FALSE);
}

LONGLONG Wait100ns(ULONG milliseconds)
{
    return static_cast<LONGLONG>(milliseconds) * 10000;
}

// An idle link is polled often, anything else seldom.
LONGLONG UsualWait(const TARGET_MODE_STATE* state)
{
    const TGT_LINK& link = state->link;
    if (TGT_LinkServiceable(state) && link.receiveTimeValid == 0 && link.responseTimerRunning == 0)
        return Wait100ns((static_cast<ULONG>(UTIL_GetTickMs()) & LINK_WAIT_TICK_BIT) != 0 ? LINK_WAIT_ODD_MS
                                                                                          : LINK_WAIT_MS);
    return Wait100ns(IDLE_WAIT_MS);
}

// One keep-alive step, and the wait after it: the usual one (a fresh link is polled soon), or until the RTOX of a
// request in hand falls due, which for a short RWT comes well before. An RTOX that went out but was not answered
// goes again after the usual wait, not at once.
LONGLONG KeepAliveStep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client, bool freshLink,
                       PNTSTATUS status)
{
    const bool wasDue = TGT_KeepAliveWait(device, state, 1) == 0;
    *status = TGT_KeepAlive(device, state, client);
    const LONGLONG next = TGT_KeepAliveWait(device, state, freshLink ? Wait100ns(LINK_WAIT_MS) : UsualWait(state));
    return wasDue && next == 0 ? UsualWait(state) : next;
}

// The worker's step between jobs: the link's keep-alive, and how long to wait for the next.
LONGLONG IdleStep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    if (ReadULongNoFence(&state->initialised) == 0)
        return Wait100ns(IDLE_WAIT_MS);
    TGT_AcquireOwner(state, TGT_OWNER_WORKER);
    NTSTATUS status = STATUS_SUCCESS;
    const LONGLONG next = KeepAliveStep(device, state, JobClient(device, state), false, &status);
    TGT_ReleaseOwner(state, TGT_OWNER_WORKER);
    return next;
}

NTSTATUS ClearWakeMark(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client, ULONG timeoutMs)
{
    static_cast<void>(device);
    static_cast<void>(state);
    static_cast<void>(client);
    static_cast<void>(timeoutMs);
    UTIL_DelayMs(1);
    return STATUS_SUCCESS;
}

NTSTATUS RunJob(PDEVICE_CONTEXT device, ULONG job, ULONG timeoutMs, PLONGLONG nextWait)
{
    PTARGET_MODE_STATE state = &device->worker.targetMode;
    PCLIENT_RECORD client = JobClient(device, state);
    switch (job)
    {
        case TGT_JOB_ACTIVATE:
        {
            NTSTATUS status = TGT_Activate(device, state, client, timeoutMs);
            if (NT_SUCCESS(status))
            {
                TGT_AcquireOwner(state, TGT_OWNER_WORKER);
                *nextWait = KeepAliveStep(device, state, client, true, &status);
                TGT_ReleaseOwner(state, TGT_OWNER_WORKER);
            }
            return status;
        }
        case TGT_JOB_CLEAR_POWER_UP: return ClearWakeMark(device, state, client, timeoutMs);
        case TGT_JOB_DEACTIVATE: return TGT_Deactivate(device, state, client);
        default: return STATUS_SUCCESS;
    }
}

VOID TGT_WorkerThread(PVOID context)
{
    const PDEVICE_CONTEXT device = static_cast<PDEVICE_CONTEXT>(context);
    const PTARGET_WORKER worker = WorkerOf(device);
    LONGLONG wait100ns = Wait100ns(IDLE_WAIT_MS);
    PVOID events[] = {&worker->wakeEvent, &worker->keepAliveEvent};
    for (;;)
    {
        LARGE_INTEGER wait;
        wait.QuadPart = -wait100ns;
        const NTSTATUS woke =
            KeWaitForMultipleObjects(ARRAYSIZE(events), events, WaitAny, Executive, KernelMode, FALSE, &wait, nullptr);
        if (ReadUCharNoFence(&worker->stopping) != 0)
            break;
        if (woke == STATUS_TIMEOUT || woke == STATUS_WAIT_1)
        {
            wait100ns = IdleStep(device, &device->worker.targetMode);
            continue;
        }
        const ULONG timeoutMs = worker->jobTimeoutMs != 0 ? worker->jobTimeoutMs : IDLE_WAIT_MS;
        wait100ns = Wait100ns(IDLE_WAIT_MS);
        const ULONG job = worker->nextJob;
        const NTSTATUS result = RunJob(device, job, timeoutMs, &wait100ns);
        // The activation job records its result itself before it ends, as the link it made lives on here.
        if (job != TGT_JOB_ACTIVATE)
            worker->jobResult = result;
        EndActivationJob(worker);
    }
    PTARGET_MODE_STATE state = &device->worker.targetMode;
    if (ReadULongNoFence(&state->initialised) != 0)
        (void)TGT_Deactivate(device, state, JobClient(device, state));
    EndActivationJob(worker);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

NTSTATUS TGT_StartWorker(PDEVICE_CONTEXT device)
{
    TGT_StopWorker(device);
    PTARGET_WORKER worker = WorkerOf(device);
    RtlZeroMemory(worker, sizeof(*worker));
    KeInitializeEvent(&worker->wakeEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&worker->jobDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->fieldEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->keepAliveEvent, SynchronizationEvent, FALSE);
    // The session state is set up here, before the polling thread that reads it starts: set up on the first command
    // instead, its zeroing would race with that thread's reads.
    PTARGET_MODE_STATE state = &device->worker.targetMode;
    if (ReadULongNoFence(&state->initialised) == 0)
        TGT_InitState(state);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TGT_WorkerThread, device);
    if (!NT_SUCCESS(status))
        return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status))
    {
        WriteUCharNoFence(&worker->stopping, 1);
        KeSetEvent(&worker->wakeEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    worker->thread = thread;
    return STATUS_SUCCESS;
}

VOID TGT_StopWorker(PDEVICE_CONTEXT device)
{
    PTARGET_WORKER worker = WorkerOf(device);
    if (worker->thread == nullptr)
        return;
    WriteUCharNoFence(&worker->stopping, 1);
    KeSetEvent(&worker->wakeEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(worker->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(worker->thread);
    worker->thread = nullptr;
}

NTSTATUS TGT_Activate(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client, ULONG timeoutMs)
{
    // The event of this start: a stop or a new start may replace it as soon as the job has ended.
    const ULONG generation = EventGeneration(state);
    // The waiting application learns of every failure, an early one included.
    NTSTATUS status = STATUS_SUCCESS;
    if (client == nullptr || ReadUCharNoFence(&client->admission.listenRequest) == 0)
        status = STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(status))
        status = WRK_GetErrorStatus(device);
    // A stop or a new start may have come before the job began: it does not listen then.
    if (NT_SUCCESS(status))
        status = TGT_CheckAbort(device, state, client);
    if (NT_SUCCESS(status) && ReadNoFence(&state->state) == TGT_STATE_LISTENING)
        status = TGT_WaitActivation(device, state, state->config.waitForField == 0 ? TRUE : FALSE, timeoutMs, client);
    if (!NT_SUCCESS(status))
    {
        DRV_TRACE(device, "target: activation in the worker failed (%08lx)", static_cast<ULONG>(status));
        if (ReadNoFence(&state->state) != TGT_STATE_IDLE)
            TGT_EndSession(device, state, TRUE, FALSE, client);
        SignalIfCurrent(state, generation);
        if (EventGeneration(state) == generation)
            ReleaseConnectEvent(state, false);
        WorkerOf(device)->jobResult = status;
        EndActivationJob(WorkerOf(device));
        return status;
    }
    PTARGET_WORKER worker = WorkerOf(device);
    worker->nextJob = TGT_JOB_CLEAR_POWER_UP;
    worker->jobTimeoutMs = 0;
    worker->jobResult = STATUS_SUCCESS;
    EndActivationJob(worker);
    SignalIfCurrent(state, generation);
    return STATUS_SUCCESS;
}

NTSTATUS TGT_Deactivate(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (device == nullptr || state == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (ReadNoFence(&state->state) != TGT_STATE_IDLE)
        TGT_Stop(device, state, client);
    if (client != nullptr && ReadUCharNoFence(&client->admission.listenRequest) != 0)
        client->targetModeMark = 0;
    return STATUS_SUCCESS;
}

VOID TGT_WakeForKeepAlive(PDEVICE_CONTEXT device)
{
    PTARGET_WORKER worker = WorkerOf(device);
    if (worker->thread != nullptr)
        KeSetEvent(&worker->keepAliveEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS TGT_HandActivationToWorker(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs)
{
    static_cast<void>(state);
    PTARGET_WORKER worker = WorkerOf(device);
    if (worker->thread == nullptr)
        return STATUS_DEVICE_NOT_READY;
    worker->nextJob = TGT_JOB_ACTIVATE;
    worker->jobTimeoutMs = timeoutMs;
    KeClearEvent(&worker->jobDoneEvent);
    WriteNoFence(&worker->jobPending, 1);
    KeSetEvent(&worker->wakeEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

BOOLEAN TGT_AbortRunningActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    PTARGET_WORKER worker = WorkerOf(device);
    if (InterlockedCompareExchange(&worker->jobPending, 0, 0) == 0)
        return FALSE;
    WriteUCharNoFence(&state->abort, 1);
    KeWaitForSingleObject(&worker->jobDoneEvent, Executive, KernelMode, FALSE, nullptr);
    return TRUE;
}

// ---- Owner lock ----

// The holder's key re-enters from the thread that holds it and is counted; any other caller, a second interpreter
// caller with the same key included, waits until the last release.
VOID TGT_AcquireOwner(PTARGET_MODE_STATE state, LONG key)
{
    if (state == nullptr || ReadULongNoFence(&state->initialised) == 0)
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
    if (state == nullptr || ReadULongNoFence(&state->initialised) == 0)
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

// ---- Abort test ----

BOOLEAN TGT_IsAborted(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (ReadUCharNoFence(&state->abort) != 0 || ReadUCharNoFence(&WorkerOf(device)->stopping) != 0)
        return TRUE;
    return !WaitsInCall(state) && !TGT_IsConnectEventAlive(device, state, client) ? TRUE : FALSE;
}

NTSTATUS TGT_CheckAbort(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (TGT_IsAborted(device, state, client))
        return STATUS_REQUEST_ABORTED;
    return CHIP_CheckDeviceAlive(device);
}

// ---- Connect event ----

NTSTATUS TGT_SetupConnectEvent(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    TGT_CloseConnectEvent(device, state, client);
    WCHAR text[EVENT_NAME_CHARS];
    BuildEventName(state->start + START_KEY_AT, text);
    UNICODE_STRING name;
    name.Buffer = text;
    name.Length = static_cast<USHORT>(sizeof text);
    name.MaximumLength = static_cast<USHORT>(sizeof text);
    HANDLE handle = nullptr;
    PKEVENT object = nullptr;
    const NTSTATUS status = CreateConnectEvent(&name, &handle, &object);
    if (status == STATUS_OBJECT_NAME_COLLISION)
    {
        DRV_TRACE(device, "target: the connect event's name is taken by another object");
        return status;
    }
    if (!NT_SUCCESS(status))
    {
        // The start goes on without an event; its activation then ends at its first abort test.
        DRV_TRACE(device, "target: no connect event (%08lx)", static_cast<ULONG>(status));
        return STATUS_SUCCESS;
    }
    ExAcquireFastMutex(&state->ownerLock);
    state->connectEvent = handle;
    state->connectEventObject = object;
    state->eventReferenced = 1;
    state->eventGeneration++;
    KeClearEvent(object);
    ExReleaseFastMutex(&state->ownerLock);
    return STATUS_SUCCESS;
}

VOID TGT_CloseConnectEvent(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    static_cast<void>(device);
    static_cast<void>(client);
    ReleaseConnectEvent(state, true);
}

BOOLEAN TGT_IsConnectEventAlive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    static_cast<void>(device);
    static_cast<void>(client);
    if (WaitsInCall(state))
        return FALSE;
    ExAcquireFastMutex(&state->ownerLock);
    const BOOLEAN alive = state->connectEvent != nullptr && state->connectEventObject != nullptr ? TRUE : FALSE;
    ExReleaseFastMutex(&state->ownerLock);
    return alive;
}

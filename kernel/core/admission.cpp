// Client admission and turn-taking. The device mutex guards the queue, the owner and the VOSK hand-over fields;
// it is never held across a wait, so a request thread decides under it, lets go and then waits for its turn.
#include "core/admission.h"

#include "chip/chip_lower.h"
#include "common/ioctl_codes.h"
#include "core/client_records.h"
#include "core/device_mutex.h"
#include "core/util.h"
#include "core/worker.h"
#include "core/worker_power.h"
#include "pcsc/pcsc.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"

namespace
{

// A private code that client handles are never served.
constexpr ULONG kUnservedCode = 0x222204;
// The client's pass-through session state once the host session is open.
constexpr UCHAR kHostSessionOpen = 2;
// Fields of the VOSK connect block that the driver checks itself; the rest is the link library's.
constexpr ULONG kConnectSlotOffset = 36;
constexpr UCHAR kConnectSlotMax = 32;
constexpr ULONG kConnectExtraOffset = 45;
constexpr ULONG kConnectMinInput = VOSK_CONNECT_BLOCK_SIZE;

constexpr ULONG64 kTicksPerMs = 10000;

// What admission decided for a request.
struct Decision
{
    NTSTATUS status; // the result when the request is not queued
    bool queue;
    bool exclusive;
    ULONG timeoutMs;
};

Decision RunNow(NTSTATUS status = STATUS_SUCCESS)
{
    return {status, false, false, 0};
}

Decision Queue(bool exclusive, ULONG timeoutMs)
{
    return {STATUS_PENDING, true, exclusive, timeoutMs};
}

bool IsAllowedInOpenedState(ULONG code)
{
    switch (code)
    {
        case WRK_CODE_CLOSE:
        case IOCTL_RW_GET_VERSION:
        case IOCTL_RW_GET_DEVICE_FLAGS:
        case IOCTL_RW_GET_OPEN_HANDLE_COUNT:
        case IOCTL_RW_GET_CLIENT_STATE:
        case IOCTL_RW_RESET_CLIENT:
        case IOCTL_RW_SET_SMARTCARD_ACCESS: return true;
        default: return WRK_IsReaderWorkCode(code) || NFP_IsProximityCode(code);
    }
}

// Codes whose work at the reader is pointless on a device whose error level is raised.
bool NeedsHealthyDevice(ULONG code)
{
    switch (code)
    {
        case WRK_CODE_WRITE:
        case IOCTL_RW_VOSK_CONNECT:
        case IOCTL_RW_QUERY_READER_INFO:
        case IOCTL_RW_MAINTENANCE_COMMAND: return true;
        default: return WRK_IsReaderWorkCode(code) || NFP_IsProximityCode(code);
    }
}

bool IsThreadServing(PDEVICE_CONTEXT device)
{
    return device->worker.pollingThread != nullptr && !ReadUCharNoFence(&device->worker.stopThread);
}

// Under the device mutex.
LONG FindQueuedKey(PDEVICE_CONTEXT device, PVOID key)
{
    for (ULONG i = 0; i < ReadULongNoFence(&device->worker.queuedCount); ++i)
    {
        if (device->worker.queuedClients[i]->owner == key)
            return static_cast<LONG>(i);
    }
    return -1;
}

VOID CancelVoskSession(PCLIENT_RECORD client)
{
    if (client->voskSession != nullptr)
        VOSK_Cancel(client->voskSession);
}

VOID WakePollingThread(PDEVICE_CONTEXT device)
{
    KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
}

// What the decision for one request of a client in states 0 to 3 looks at.
struct OrdinaryRequest
{
    PDEVICE_CONTEXT device;
    PCLIENT_RECORD client;
    ULONG code;
    ULONG state;
    ULONG timeoutMs;
    bool owner; // the client holds the reader exclusively
    bool hostSessionOpen;
    NTSTATUS level; // the device error level as a status
};

OrdinaryRequest DescribeOrdinary(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG code)
{
    OrdinaryRequest r;
    r.device = device;
    r.client = client;
    r.code = code;
    r.state = client->state;
    r.timeoutMs = client->clientTimeout < WRK_CLIENT_TIMEOUT_MAX ? client->clientTimeout : WRK_CLIENT_TIMEOUT_MAX;
    r.owner = device->worker.ownerClient == client;
    r.hostSessionOpen = client->pass.sessionState == kHostSessionOpen;
    r.level = WRK_GetErrorStatus(device);
    return r;
}

Decision QueueWhenHealthy(const OrdinaryRequest& r)
{
    return NT_SUCCESS(r.level) ? Queue(true, r.timeoutMs) : RunNow(r.level);
}

bool VoskLinkRunning(const OrdinaryRequest& r)
{
    return r.device->worker.voskConnectState == WRK_VOSK_LINK_RUNNING;
}

Decision DecideClose(const OrdinaryRequest& r)
{
    WriteUCharNoFence(&r.client->admission.listenRequest, 0);
    CancelVoskSession(r.client);
    WakePollingThread(r.device);
    return Queue(false, 0);
}

// The pass-through channel's own settings belong to host clients.
Decision DecideHostSetting(const OrdinaryRequest& r)
{
    return RunNow(r.state == CLIENT_STATE_HOST ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
}

Decision DecideReaderReset(const OrdinaryRequest& r)
{
    if (!NT_SUCCESS(r.level))
        return RunNow(r.level);
    if (VoskLinkRunning(r) || !r.owner)
        return RunNow(STATUS_DEVICE_BUSY);
    return Queue(true, r.timeoutMs);
}

Decision DecideLock(const OrdinaryRequest& r)
{
    PWORKER_STATE worker = &r.device->worker;
    if (r.owner)
    {
        // A lock during the owner's VOSK link takes back an unlock that waits for the link's end.
        if (worker->voskLinkHold)
            worker->voskReleasePending = 0;
        return RunNow();
    }
    return QueueWhenHealthy(r);
}

Decision DecideUnlock(const OrdinaryRequest& r)
{
    PWORKER_STATE worker = &r.device->worker;
    if (!r.owner)
        return RunNow();
    if (worker->voskLinkHold)
        worker->voskReleasePending = 1; // the polling thread releases the reader when the link ends
    else
        WRK_ReleaseOwner(r.device, r.client);
    return RunNow();
}

Decision DecideClientReset(const OrdinaryRequest& r)
{
    if (r.state == CLIENT_STATE_OPENED)
        return RunNow();
    if (r.state == CLIENT_STATE_HOST)
        return RunNow(STATUS_NOT_SUPPORTED);
    CancelVoskSession(r.client);
    return Queue(false, 0);
}

// A link is set up by the reader's owner from an open host session, one at a time.
Decision DecideVoskConnect(const OrdinaryRequest& r)
{
    if (r.device->proximity.voskOff)
        return RunNow(STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(r.level))
        return RunNow(r.level);
    if (r.state != CLIENT_STATE_HOST || !r.hostSessionOpen)
        return RunNow(STATUS_NOT_SUPPORTED);
    if (!r.owner || VoskLinkRunning(r))
        return RunNow(STATUS_DEVICE_BUSY);
    return Queue(true, r.timeoutMs);
}

// Requests on a client's own link, which run at once.
Decision DecideVoskLink(const OrdinaryRequest& r)
{
    if (r.device->proximity.voskOff)
        return RunNow(STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(r.level))
        return RunNow(r.level);
    if (r.state != CLIENT_STATE_VOSK_LINK && r.state != CLIENT_STATE_VOSK_ENDED)
        return RunNow(STATUS_NOT_SUPPORTED);
    return RunNow();
}

// Host commands of an open host session; the maintenance command needs the reader's owner under either of its
// codes (both run the same chip maintenance command).
Decision DecideHostCommand(const OrdinaryRequest& r)
{
    if (!NT_SUCCESS(r.level))
        return RunNow(r.level);
    if (r.state != CLIENT_STATE_HOST || !r.hostSessionOpen)
        return RunNow(STATUS_NOT_SUPPORTED);
    if (r.code != IOCTL_RW_QUERY_READER_INFO && !r.owner)
        return RunNow(STATUS_DEVICE_BUSY);
    return Queue(true, r.timeoutMs);
}

Decision DecideOtherCode(const OrdinaryRequest& r)
{
    // Queued while the radio is off too: the polling thread hands the reader to them one at a time then as well.
    if (WRK_IsReaderWorkCode(r.code))
        return QueueWhenHealthy(r);
    if (NFP_IsProximityCode(r.code))
        return Queue(false, 0);
    return RunNow(STATUS_INVALID_PARAMETER);
}

// States 0 to 3, under the device mutex.
Decision DecideOrdinary(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    const OrdinaryRequest r = DescribeOrdinary(device, client, code);
    switch (code)
    {
        case WRK_CODE_CLOSE: return DecideClose(r);
        case WRK_CODE_WRITE: return QueueWhenHealthy(r);

        case IOCTL_RW_SET_EXCHANGE_TIMEOUT:
        case IOCTL_RW_GET_EXCHANGE_TIMEOUT:
        case IOCTL_RW_SET_RF_TIMEOUT:
        case IOCTL_RW_GET_RF_TIMEOUT:
        case IOCTL_RW_SET_OPTION_FLAG: return DecideHostSetting(r);

        case IOCTL_RW_SET_READ_TIMEOUT:
        case IOCTL_RW_GET_READ_TIMEOUT:
        case IOCTL_RW_GET_LAST_ERROR:
        case IOCTL_RW_READ_CLEAR_COUNTER:
        case IOCTL_RW_GET_VERSION:
        case IOCTL_RW_GET_DEVICE_FLAGS:
        case IOCTL_RW_GET_OPEN_HANDLE_COUNT:
        case IOCTL_RW_GET_CLIENT_STATE:
        case IOCTL_RW_GET_DEVICE_STATUS:
        case IOCTL_RW_SET_SMARTCARD_ACCESS: return RunNow();

        case IOCTL_RW_RESET_READER:
        case IOCTL_RW_RESET_SESSION: return DecideReaderReset(r);
        case IOCTL_RW_LOCK_READER: return DecideLock(r);
        case IOCTL_RW_UNLOCK_READER: return DecideUnlock(r);
        case kUnservedCode: return RunNow(STATUS_NOT_SUPPORTED);
        case IOCTL_RW_RESET_CLIENT: return DecideClientReset(r);

        case IOCTL_RW_VOSK_CONNECT: return DecideVoskConnect(r);
        case IOCTL_RW_VOSK_SHUTDOWN:
        case IOCTL_RW_VOSK_WAIT_EVENT: return DecideVoskLink(r);
        case IOCTL_RW_VOSK_GET_LAST_ERROR:
        case IOCTL_RW_VOSK_START_LOG:
        case IOCTL_RW_VOSK_STOP_LOG:
        case IOCTL_RW_VOSK_READ_LOG:
            return RunNow(device->proximity.voskOff ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
        case IOCTL_RW_VOSK_GET_STATE: return RunNow(WRK_GetVoskState(device, request, client));

        case IOCTL_RW_QUERY_READER_INFO:
        case IOCTL_RW_MAINTENANCE_COMMAND:
        case IOCTL_RW_MAINTENANCE_COMMAND2: return DecideHostCommand(r);
        default: return DecideOtherCode(r);
    }
}

// States 4 to 6: card-watching clients only close, use the proximity codes and, for the smart-card client, the
// smart-card requests.
Decision DecideCardClient(PCLIENT_RECORD client, ULONG code)
{
    if (code == WRK_CODE_CLOSE || NFP_IsProximityCode(code))
        return Queue(false, 0);
    if (code == WRK_CODE_SMARTCARD || code == WRK_CODE_SMARTCARD_CARD)
        return client->smartcardClient ? Queue(false, 0) : RunNow(STATUS_NOT_SUPPORTED);
    return RunNow(STATUS_INVALID_PARAMETER);
}

// Takes the device mutex and keeps it. A close first waits, outside the mutex, while another handle of the same
// client has a request queued; its last look keeps the mutex so that nothing of that client slips in between.
VOID AcquireForDecision(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG code)
{
    DRV_AcquireDeviceMutex(device);
    if (code != WRK_CODE_CLOSE)
        return;
    while (FindQueuedKey(device, client->owner) >= 0)
    {
        DRV_ReleaseDeviceMutex(device);
        UTIL_DelayMs(WRK_CLOSE_RETRY_MS);
        DRV_AcquireDeviceMutex(device);
    }
}

// Under the device mutex.
VOID InitTurnIdleEvent(PDEVICE_CONTEXT device)
{
    if (device->power.turnIdleEventReady)
        return;
    KeInitializeEvent(&device->power.turnIdleEvent, NotificationEvent, TRUE);
    device->power.turnIdleEventReady = 1;
}

// Under the device mutex, which it leaves while it waits: until no turn runs, then the caller's work is the running
// turn.
VOID TakeRunningTurnLocked(PDEVICE_CONTEXT device)
{
    InitTurnIdleEvent(device);
    while (device->worker.turnRunning)
    {
        DRV_ReleaseDeviceMutex(device);
        KeWaitForSingleObject(&device->power.turnIdleEvent, Executive, KernelMode, FALSE, nullptr);
        DRV_AcquireDeviceMutex(device);
    }
    KeClearEvent(&device->power.turnIdleEvent);
    device->worker.turnRunning = 1;
}

// Under the device mutex. The client is the one whose request ran in the turn, or null for the polling thread's own.
VOID EndRunningTurnLocked(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    device->worker.turnRunning = 0;
    if (client != nullptr && device->worker.requestClient == client)
        device->worker.requestClient = nullptr;
    KeSetEvent(&device->power.turnIdleEvent, IO_NO_INCREMENT, FALSE);
}

VOID EndRunningTurn(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    EndRunningTurnLocked(device, client);
    DRV_ReleaseDeviceMutex(device);
}

// Under the device mutex. With the field released the client works with the current card on its own: a write whose
// wait for the turn ran out still goes ahead.
bool MayWriteWithoutTurn(PDEVICE_CONTEXT device, ULONG code, NTSTATUS status)
{
    return code == WRK_CODE_WRITE && status == STATUS_IO_TIMEOUT &&
           ReadNoFence(&device->worker.fieldReleaseState) > 0 && device->worker.currentCard.technology != 0;
}

// Under the device mutex, with the running turn taken: the client's request is that turn without a grant, until
// WRK_SignalClient ends it.
VOID MarkTurnWithoutGrantLocked(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    device->worker.requestClient = client;
    WriteUCharNoFence(&client->admission.turnWithoutGrant, 1);
}

// The polling thread's wait for the end of a granted request, serving the other clients' time-outs meanwhile.
VOID WaitForClientDone(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    for (;;)
    {
        if (ReadULongNoFence(&device->worker.queuedCount) != 0)
            WRK_CheckRequestTimeouts(device);
        ULONG64 remaining = 0;
        DRV_AcquireDeviceMutex(device);
        WRK_GetEarliestDeadline(device, &remaining);
        DRV_ReleaseDeviceMutex(device);
        ULONG64 slice = WRK_TURN_SLICE_MS * kTicksPerMs;
        if (remaining < slice)
            slice = remaining;
        // A deadline that is due but not served by the time-out check must not make this loop spin in place.
        if (slice == 0)
            slice = kTicksPerMs;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(slice);
        if (KeWaitForSingleObject(&client->admission.doneEvent, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_SUCCESS)
            return;
    }
}

} // namespace

BOOLEAN WRK_IsReaderWorkCode(ULONG code)
{
    return (code >= IOCTL_RW_SET_READER_TABLE && code <= IOCTL_RW_GET_TARGET_TABLE) || code == IOCTL_RW_ESCAPE;
}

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
    NTSTATUS status = WRK_CheckAdmission(device, request, client, code);
    BOOLEAN hadTurn = FALSE;
    if (status == STATUS_PENDING)
    {
        KeWaitForSingleObject(&client->admission.turnEvent, Executive, KernelMode, FALSE, nullptr);
        status = client->admission.turnStatus;
        hadTurn = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status))
    {
        if (checkDevice && !NT_SUCCESS(CHIP_CheckDeviceAlive(device)))
        {
            if (hadTurn)
                KeSetEvent(&client->admission.doneEvent, IO_NO_INCREMENT, FALSE); // the polling thread goes on
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (queued != nullptr)
            *queued = hadTurn;
        return STATUS_SUCCESS;
    }

    // A write let through without its turn never goes in the middle of another client's turn, and counts as a
    // running turn for as long as it lasts: no turn granted meanwhile, and no poll or presence check of the polling
    // thread, reaches the reader beside it. WRK_SignalClient ends it.
    DRV_AcquireDeviceMutex(device);
    if (!MayWriteWithoutTurn(device, code, status))
    {
        DRV_ReleaseDeviceMutex(device);
        return status;
    }
    TakeRunningTurnLocked(device);
    // The turns it waited out (another client's, the polling thread's next step) may have taken the field back or
    // lost the card.
    if (!MayWriteWithoutTurn(device, code, status))
    {
        EndRunningTurnLocked(device, nullptr);
        DRV_ReleaseDeviceMutex(device);
        return status;
    }
    MarkTurnWithoutGrantLocked(device, client);
    DRV_ReleaseDeviceMutex(device);
    return STATUS_SUCCESS;
}

NTSTATUS WRK_CheckAdmission(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    if (!IsThreadServing(device) || ReadULongNoFence(&device->worker.queuedCount) >= WRK_QUEUE_SIZE)
        return STATUS_INVALID_DEVICE_STATE;

    AcquireForDecision(device, client, code);
    Decision decision;
    if (code != WRK_CODE_CLOSE && FindQueuedKey(device, client->owner) >= 0)
        decision = RunNow(STATUS_INVALID_DEVICE_STATE); // one request per client at a time
    else if (client->state == CLIENT_STATE_OPENED && !IsAllowedInOpenedState(code))
        decision = RunNow(STATUS_NOT_SUPPORTED);
    else if (WRK_IsCardState(client->state))
        decision = DecideCardClient(client, code);
    else
        decision = DecideOrdinary(device, request, client, code);

    if (!decision.queue)
    {
        DRV_ReleaseDeviceMutex(device);
        return decision.status;
    }
    // The thread may have begun to stop since the first look: a request queued after it failed the queue would
    // never get a turn.
    if (!IsThreadServing(device) || ReadULongNoFence(&device->worker.queuedCount) >= WRK_QUEUE_SIZE)
    {
        DRV_ReleaseDeviceMutex(device);
        return STATUS_INVALID_DEVICE_STATE;
    }
    PCLIENT_ADMISSION admission = &client->admission;
    admission->queuedCode = code;
    admission->queuedTimeoutMs = decision.timeoutMs;
    admission->queuedExclusive = decision.exclusive ? 1 : 0;
    admission->queuedRequest = request;
    UTIL_GetTick100ns(&admission->queuedTime);
    admission->turnStatus = STATUS_INVALID_DEVICE_STATE;
    KeClearEvent(&admission->turnEvent);
    device->worker.queuedClients[ReadULongNoFence(&device->worker.queuedCount)] = client;
    WriteULongNoFence(&device->worker.queuedCount, ReadULongNoFence(&device->worker.queuedCount) + 1);
    DRV_ReleaseDeviceMutex(device);
    WakePollingThread(device);
    // A polling thread in its low-power sense wait listens to the sense event only.
    KeSetEvent(&device->power.senseEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

NTSTATUS WRK_SignalClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN done, BOOLEAN wake)
{
    if (client != nullptr && client->admission.turnWithoutGrant)
    {
        WriteUCharNoFence(&client->admission.turnWithoutGrant, 0);
        EndRunningTurn(device, client);
    }
    if (done && client != nullptr)
        KeSetEvent(&client->admission.doneEvent, IO_NO_INCREMENT, FALSE);
    if (wake)
        WakePollingThread(device);
    return STATUS_SUCCESS;
}

VOID WRK_TakeTurnBesideQueue(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    TakeRunningTurnLocked(device);
    MarkTurnWithoutGrantLocked(device, client);
    DRV_ReleaseDeviceMutex(device);
}

VOID WRK_TakeReaderForThread(PDEVICE_CONTEXT device)
{
    DRV_AcquireDeviceMutex(device);
    TakeRunningTurnLocked(device);
    DRV_ReleaseDeviceMutex(device);
}

VOID WRK_ReleaseReaderFromThread(PDEVICE_CONTEXT device)
{
    EndRunningTurn(device, nullptr);
}

NTSTATUS WRK_GrantTurn(PDEVICE_CONTEXT device, PVOID ownerKey, NTSTATUS status)
{
    PWORKER_STATE worker = &device->worker;
    DRV_AcquireDeviceMutex(device);
    const LONG index = ownerKey != nullptr ? FindQueuedKey(device, ownerKey) : -1;
    if (index < 0)
    {
        DRV_ReleaseDeviceMutex(device);
        return STATUS_INVALID_PARAMETER;
    }
    PCLIENT_RECORD client = worker->queuedClients[index];
    for (ULONG i = static_cast<ULONG>(index); i + 1 < ReadULongNoFence(&worker->queuedCount); ++i)
        worker->queuedClients[i] = worker->queuedClients[i + 1];
    WriteULongNoFence(&worker->queuedCount, ReadULongNoFence(&worker->queuedCount) - 1);
    worker->queuedClients[ReadULongNoFence(&worker->queuedCount)] = nullptr;

    // The device may have changed while the request waited.
    const ULONG code = client->admission.queuedCode;
    const NTSTATUS level = WRK_GetErrorStatus(device);
    if (code == WRK_CODE_CLOSE)
        status = STATUS_SUCCESS;
    else if (NeedsHealthyDevice(code))
    {
        if (!NT_SUCCESS(level))
            status = level;
    }
    else if (code == IOCTL_RW_LOCK_READER)
    {
        if (!NT_SUCCESS(level))
            status = level;
        else if (NT_SUCCESS(status))
            status = DRV_ClaimExclusiveSlot(device, client);
    }
    else if (code == IOCTL_RW_RESET_READER || code == IOCTL_RW_RESET_SESSION)
    {
        if (!NT_SUCCESS(level))
            status = level;
        else if (!WRK_IsCardState(client->state) && worker->ownerClient != client)
            status = STATUS_DEVICE_BUSY;
    }
    const bool holdsReader = NT_SUCCESS(status) && code != WRK_CODE_CLOSE;
    if (holdsReader)
    {
        TakeRunningTurnLocked(device); // past a write let through without its turn
        worker->requestClient = client;
    }
    DRV_ReleaseDeviceMutex(device);

    client->admission.turnStatus = status;
    if (!holdsReader)
    {
        KeSetEvent(&client->admission.turnEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_SUCCESS;
    }
    KeClearEvent(&client->admission.doneEvent);
    KeSetEvent(&client->admission.turnEvent, IO_NO_INCREMENT, FALSE);
    WaitForClientDone(device, client);
    EndRunningTurn(device, client);
    return STATUS_SUCCESS;
}

VOID WRK_CheckRequestTimeouts(PDEVICE_CONTEXT device)
{
    if (ReadULongNoFence(&device->worker.queuedCount) == 0)
        return;
    ULONG64 now = 0;
    UTIL_GetTick100ns(&now);
    for (;;)
    {
        PVOID expired = nullptr;
        DRV_AcquireDeviceMutex(device);
        for (ULONG i = 0; i < ReadULongNoFence(&device->worker.queuedCount) && expired == nullptr; ++i)
        {
            PCLIENT_RECORD client = device->worker.queuedClients[i];
            const PCLIENT_ADMISSION admission = &client->admission;
            if (WRK_IsCardState(client->state) || admission->queuedTimeoutMs == 0)
                continue;
            // A request queued after the tick was read has waited for nothing yet.
            const ULONG64 allowed =
                (static_cast<ULONG64>(admission->queuedTimeoutMs) + WRK_TIMEOUT_GRACE_MS) * kTicksPerMs;
            if (now >= admission->queuedTime && now - admission->queuedTime >= allowed)
                expired = client->owner;
        }
        DRV_ReleaseDeviceMutex(device);
        if (expired == nullptr)
            return;
        WRK_GrantTurn(device, expired, STATUS_IO_TIMEOUT);
    }
}

VOID WRK_FailQueuedClients(PDEVICE_CONTEXT device, NTSTATUS status)
{
    for (;;)
    {
        DRV_AcquireDeviceMutex(device);
        PVOID first =
            ReadULongNoFence(&device->worker.queuedCount) != 0 ? device->worker.queuedClients[0]->owner : nullptr;
        DRV_ReleaseDeviceMutex(device);
        if (first == nullptr)
            return;
        WRK_GrantTurn(device, first, status);
    }
}

NTSTATUS WRK_ReleaseOwner(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    device->worker.ownerClient = nullptr;
    device->worker.voskLinkHold = 0;
    device->worker.voskReleasePending = 0;
    WakePollingThread(device);
    return STATUS_SUCCESS;
}

BOOLEAN WRK_IsReaderOwned(PDEVICE_CONTEXT device)
{
    // The owner's record goes at its close, under the mutex.
    DRV_AcquireDeviceMutex(device);
    const BOOLEAN owned = device->worker.ownerClient != nullptr && !device->worker.ownerClient->smartcardClient;
    DRV_ReleaseDeviceMutex(device);
    return owned;
}

BOOLEAN WRK_IsReaderOwnedByOther(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    DRV_AcquireDeviceMutex(device);
    const PCLIENT_RECORD owner = device->worker.ownerClient;
    const BOOLEAN owned = owner != nullptr && !owner->smartcardClient && owner != client;
    DRV_ReleaseDeviceMutex(device);
    return owned;
}

PCLIENT_RECORD WRK_FindClientByKey(PDEVICE_CONTEXT device, PVOID key)
{
    if (key == nullptr)
        return nullptr;
    for (ULONG slot = 0; slot < DRV_SMARTCARD_SLOT; ++slot)
    {
        if (device->clientTable.clients[slot] != nullptr && device->clientTable.clients[slot]->owner == key)
            return device->clientTable.clients[slot];
    }
    return nullptr;
}

VOID WRK_ClearListenRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN takeMutex)
{
    if (client == nullptr)
        return;
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    const bool wasSet = ReadUCharNoFence(&client->admission.listenRequest) != 0;
    WriteUCharNoFence(&client->admission.listenRequest, 0);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    if (wasSet)
        WakePollingThread(device);
}

NTSTATUS WRK_VoskConnect(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    PVOID input = nullptr;
    PVOID output = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    // The block is answered in place: both views must be the one buffered copy.
    if (request == nullptr || !NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 0, &input, &inputLength)) ||
        !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &output, &outputLength)) || input != output)
        return STATUS_INVALID_PARAMETER;
    if (inputLength < kConnectMinInput || outputLength != VOSK_CONNECT_BLOCK_SIZE)
        return STATUS_INVALID_BUFFER_SIZE;
    const PUCHAR block = static_cast<PUCHAR>(input);
    const ULONG extraLength = static_cast<ULONG>(block[kConnectExtraOffset]) |
                              (static_cast<ULONG>(block[kConnectExtraOffset + 1]) << 8) |
                              (static_cast<ULONG>(block[kConnectExtraOffset + 2]) << 16) |
                              (static_cast<ULONG>(block[kConnectExtraOffset + 3]) << 24);
    if (extraLength != 0 && inputLength != static_cast<size_t>(extraLength) + VOSK_CONNECT_BLOCK_SIZE)
        return STATUS_INVALID_BUFFER_SIZE;
    if (block[kConnectSlotOffset] < 1 || block[kConnectSlotOffset] > kConnectSlotMax)
        return STATUS_INVALID_PARAMETER;

    DRV_AcquireDeviceMutex(device);
    const bool busy = device->worker.ownerClient != client || device->worker.voskConnectState == WRK_VOSK_LINK_RUNNING;
    DRV_ReleaseDeviceMutex(device);
    if (busy)
        return STATUS_DEVICE_BUSY;

    const ULONG speed = VOSK_ReadSpeedSetting(device);
    if (!device->vosk.voskDefaultsSet)
        WRK_InitVoskDefaults(device);
    NTSTATUS status = VOSK_DrvOpen(device, client, speed);
    if (NT_SUCCESS(status))
        status = VOSK_DrvConnect(device, block, client);
    if (!NT_SUCCESS(status))
        DRV_CloseClientSession(device, client);

    DRV_AcquireDeviceMutex(device);
    if (NT_SUCCESS(status))
    {
        device->worker.voskConnectState = WRK_VOSK_LINK_RUNNING;
        device->worker.voskConnectKey = client->owner;
        WRK_SetClientState(client, CLIENT_STATE_VOSK_LINK);
        // The owner's hold now lasts as long as the link: an unlock meanwhile waits for its end.
        device->worker.voskLinkHold = 1;
        device->worker.voskReleasePending = 0;
        WdfRequestSetInformation(request, VOSK_CONNECT_BLOCK_SIZE);
        PCSC_CardRemoved(device, FALSE);
    }
    DRV_ReleaseDeviceMutex(device);
    WakePollingThread(device);
    return status;
}

NTSTATUS WRK_GetVoskState(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    PVOID output = nullptr;
    size_t length = 0;
    if (request == nullptr || !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &output, &length)))
    {
        // The framework reports an empty buffer as too small; to the caller that is no buffer at all.
        return STATUS_INVALID_PARAMETER;
    }
    if (length < WRK_VOSK_STATE_SIZE)
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG word = WRK_GetVoskStateWord(device, client);
    PUCHAR bytes = static_cast<PUCHAR>(output);
    for (ULONG i = 0; i < 4; ++i)
        bytes[i] = static_cast<UCHAR>(word >> (8 * i));
    bytes[4] = 0;
    WdfRequestSetInformation(request, WRK_VOSK_STATE_SIZE);
    return STATUS_SUCCESS;
}

ULONG WRK_GetVoskStateWord(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const PWORKER_STATE worker = &device->worker;
    const bool linkRunning = worker->voskConnectState == WRK_VOSK_LINK_RUNNING;
    const ULONG activeState = linkRunning ? VOSK_GetActiveState(device) : 0;
    const bool linkEnded = activeState == 3 || activeState == 4 || activeState == 6;

    ULONG word = 0;
    if (ReadULongNoFence(&device->power.errorLevel) != WRK_ERROR_HEALTHY)
        word |= 0xFF;
    else if (linkRunning && !linkEnded)
        word |= 0x01;

    if (client->state == CLIENT_STATE_VOSK_ENDED)
        word |= 3u << 8;
    else if (linkRunning)
        word |= (activeState == 3 ? 1u : 2u) << 8;

    if ((client->state == CLIENT_STATE_VOSK_LINK || client->state == CLIENT_STATE_VOSK_ENDED) &&
        (VOSK_GetClientState(client) & 0xFF) != 0)
        word |= 1u << 22;
    if (client->voskError != 0)
        word |= 1u << 23;
    switch (ReadULongNoFence(&device->power.errorLevel))
    {
        case WRK_ERROR_POLL_STATE:
        case WRK_ERROR_NOT_READY:
        case WRK_ERROR_REMOVED: word |= ReadULongNoFence(&device->power.errorLevel) << 24; break;
        default: break;
    }
    if (worker->ownerClient == client)
        word |= 1u << 28;
    if (worker->ownerClient != nullptr)
        word |= 1u << 29;
    client->voskStateWord = word;
    return word;
}

VOID WRK_InitVoskDefaults(PDEVICE_CONTEXT device)
{
    device->vosk.voskDefaultValue = WRK_VOSK_DEFAULT_VALUE;
    device->vosk.voskDefaultsSet = 1;
}

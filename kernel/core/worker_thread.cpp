// The polling thread. Each cycle decides, under the device mutex, who gets the reader next (a waiting client, a
// card check, or target mode), then acts without the mutex, then sleeps until the nearest deadline or its wake
// event.
#include "core/worker.h"

#include "card/card.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/util.h"
#include "core/worker_power.h"
#include "pcsc/pcsc.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"

#include "common/ioctl_codes.h"

namespace
{

constexpr ULONG kStartIntervalMs = 1000;
constexpr ULONG kStartHoldTimeMs = 200;
constexpr ULONG kHoldTimeSpreadMs = 75;
constexpr ULONG64 kLongestWait = 30000000;   // 3 s
constexpr ULONG64 kNoDeadline = 99990000;    // 9.999 s
constexpr ULONG64 kListenPollWait = 300000;  // 30 ms
constexpr ULONG64 kNfcDepWait = 100000;      // 10 ms
constexpr ULONG64 kShortestIdleWait = 10000; // 1 ms
constexpr ULONG kP2pIntervalConstantMs = 30;
constexpr ULONG kApduPollIntervalMs = 30;
constexpr ULONG kLinkUpIntervalDefaultMs = 100;
constexpr ULONG kP2pNoTargetLink = 0x80000000u;
constexpr ULONG kP2pLinkDownIntervalSwitch = 0x20000000u;
constexpr ULONG kFieldReleaseDisabled = 0x400000u; // "107E": the field is never released for a client

ULONG64 Now()
{
    ULONGLONG tick = 0;
    UTIL_GetTick100ns(&tick);
    return tick;
}

ULONG64 MsTo100ns(ULONG64 ms)
{
    return ms * 10000;
}

bool ProximityActive(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->proximity.proximityMode) && !ReadUCharNoFence(&device->proximity.proximityOff);
}

// Target mode has the field: a listen that does not alternate with polls, or an initiator's link from the
// listen's return on. A poll would switch the reader's field on under the initiator's and drop the link.
bool TargetHoldsField(PDEVICE_CONTEXT device)
{
    return (CHIP_TargetStartPending(&device->chip) && !CHIP_TargetListensWithPolling(&device->chip)) ||
           TGT_IsLinkUp(&device->worker.targetMode);
}

bool IsOrdinaryState(ULONG state)
{
    return state <= CLIENT_STATE_VOSK_ENDED;
}

// A queued request the ordinary-client step would hand the reader to now.
bool MayGoNow(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    if (!IsOrdinaryState(client->state))
        return false;
    if (client->admission.queuedExclusive)
        return device->worker.ownerClient == nullptr || device->worker.ownerClient == client;
    return client->state != CLIENT_STATE_VOSK_LINK;
}

// While the radio is off the thread does no card work and serves no other ordinary request, but reader-work
// requests still take the reader one at a time.
bool MayGoWhileRadioOff(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return ReadULongNoFence(&device->proximity.radioOffSetting) == NFP_RADIO_OFF && MayGoNow(device, client) &&
           WRK_IsReaderWorkCode(client->admission.queuedCode);
}

// A proximity request does no reader work: it is served whenever a card-watching client's would be, also when it
// comes with the ordinary record of a process that holds an ordinary handle beside its proximity one. Left to the
// ordinary requests it would wait without end while a peer's link or a tag keeps them back, and nothing (no
// message, no cancel, not even the handle's close) could reach it while it waits for its turn. A client in a VOSK
// link still waits for the link's end, as its other requests do.
bool IsProximityRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return NFP_IsProximityCode(client->admission.queuedCode) && client->state != CLIENT_STATE_VOSK_LINK;
}

// A close, the reset of an ordinary client, or a proximity request; while the radio is off, reader work too.
bool IsControlRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const ULONG code = client->admission.queuedCode;
    return code == WRK_CODE_CLOSE || (IsOrdinaryState(client->state) && code == IOCTL_RW_RESET_CLIENT) ||
           IsProximityRequest(device, client) || MayGoWhileRadioOff(device, client);
}

bool IsCardClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return WRK_IsCardState(client->state);
}

// A smart-card request that needs the card.
bool IsCardRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return WRK_IsCardState(client->state) && client->admission.queuedCode == WRK_CODE_SMARTCARD_CARD;
}

// An ordinary request that need not wait for the smart-card side's card: a shared one, or any while no card is
// available to that side.
bool MayGoBeforeTheCard(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return MayGoNow(device, client) && (!client->admission.queuedExclusive || !PCSC_IsCardAvailable(device));
}

// The first queued client, in queue order, that the predicate wants; under the device mutex.
PCLIENT_RECORD FirstQueued(PDEVICE_CONTEXT device, bool (*wanted)(PDEVICE_CONTEXT, PCLIENT_RECORD))
{
    PWORKER_STATE worker = &device->worker;
    for (ULONG i = 0; i < ReadULongNoFence(&worker->queuedCount); ++i)
    {
        if (wanted(device, worker->queuedClients[i]))
            return worker->queuedClients[i];
    }
    return nullptr;
}

// Time left of an interval that started at `since`; 0 when it has passed. A start of 0 means "long ago".
ULONG64 RemainingOf(ULONG64 now, ULONG64 since, ULONG64 interval)
{
    if (since == 0 || now < since)
        return since == 0 ? 0 : interval;
    const ULONG64 elapsed = now - since;
    return elapsed >= interval ? 0 : interval - elapsed;
}

VOID SetUpDeviceClient(PDEVICE_CONTEXT device)
{
    PCLIENT_RECORD client = &device->worker.deviceClient;
    client->owner = IoGetCurrentProcess();
    client->device = device->device;
    client->clientTimeout = CLIENT_TIMEOUT_DEFAULT_MS;
    client->state = CLIENT_STATE_OPENED;
    client->voskError = 0;
    client->qantorRate = CLIENT_QANTOR_RATE_DEFAULT;
    client->optionFlag = 0;
    client->voskLogMark = 1; // the device's own link errors are never latched
    KeInitializeEvent(&client->admission.turnEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&client->admission.doneEvent, NotificationEvent, FALSE);
    InitializeListHead(&client->entries);
}

VOID CloseLowerHandle(PDEVICE_CONTEXT device)
{
    if (device->worker.lowerHandleOpen &&
        NT_SUCCESS(CHIP_SendLowerCreateClose(device, &device->worker.lowerHandle.fileObject, FALSE)))
        device->worker.lowerHandleOpen = 0;
}

NTSTATUS FailStatus(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->gone) ? STATUS_DELETE_PENDING : STATUS_INVALID_DEVICE_STATE;
}

// While the device fails, queued requests other than closes and client resets are refused at once; once it is
// gone, those too.
VOID FailQueuedWhileUnhealthy(PDEVICE_CONTEXT device)
{
    for (;;)
    {
        PVOID key = nullptr;
        DRV_AcquireDeviceMutex(device);
        for (ULONG i = 0; i < ReadULongNoFence(&device->worker.queuedCount) && key == nullptr; ++i)
        {
            PCLIENT_RECORD client = device->worker.queuedClients[i];
            const ULONG code = client->admission.queuedCode;
            if (ReadUCharNoFence(&device->gone) || (code != WRK_CODE_CLOSE && code != IOCTL_RW_RESET_CLIENT))
                key = client->owner;
        }
        DRV_ReleaseDeviceMutex(device);
        if (key == nullptr)
            return;
        WRK_GrantTurn(device, key, STATUS_INVALID_DEVICE_STATE);
    }
}

struct CycleChoice
{
    PVOID chosenKey = nullptr;
    NTSTATUS grantStatus = STATUS_SUCCESS;
    bool chosen = false;
    bool listenCycle = false;
    bool doPoll = false;
    bool doPresence = false;
    bool switchRfOff = false;
    bool voskEnded = false;
};

VOID Choose(CycleChoice& choice, PDEVICE_CONTEXT device, PCLIENT_RECORD client, NTSTATUS status = STATUS_SUCCESS)
{
    choice.chosen = true;
    choice.chosenKey = client->owner;
    choice.grantStatus = status;
}

// The end of a VOSK link set up by a client; the caller holds the device mutex.
VOID CheckVoskLinkEnd(PDEVICE_CONTEXT device, CycleChoice& choice)
{
    PWORKER_STATE worker = &device->worker;
    PCLIENT_RECORD client = WRK_FindClientByKey(device, worker->voskConnectKey);
    if (client != nullptr && client->voskSession != nullptr && VOSK_IsThreadRunning(client->voskSession))
        return;
    if (client != nullptr)
    {
        if (client->state == CLIENT_STATE_VOSK_LINK)
            WRK_SetClientState(client, CLIENT_STATE_VOSK_ENDED);
        if (worker->ownerClient == client && worker->voskLinkHold)
        {
            if (worker->voskReleasePending)
                WRK_ReleaseOwner(device, client);
            worker->voskLinkHold = 0;
        }
    }
    worker->voskConnectState = WRK_VOSK_LINK_IDLE;
    worker->voskConnectKey = nullptr;
    choice.voskEnded = true;
}

// Chooses the first queued client that the client is chosen from: ordinary clients whose request may go now, then
// card-watching clients, then closes and client resets; each step that runs also serves the later ones.
VOID ChooseQueued(PDEVICE_CONTEXT device, CycleChoice& choice, bool serveOrdinary, bool serveCard, bool serveControl)
{
    PCLIENT_RECORD client = nullptr;
    if (serveOrdinary)
    {
        client = FirstQueued(device, MayGoNow);
        serveControl = true;
    }
    if (serveCard && client == nullptr)
    {
        client = FirstQueued(device, IsCardClient);
        serveControl = true;
    }
    if (serveControl && client == nullptr)
        client = FirstQueued(device, IsControlRequest);
    if (client != nullptr)
    {
        Choose(choice, device, client);
        return;
    }
    // A card request with no card to go to ends here rather than waiting for one.
    if (serveControl && ReadNoFence(&device->worker.cardReported) == WRK_CARD_NOT_REPORTED)
    {
        client = FirstQueued(device, IsCardRequest);
        if (client != nullptr)
            Choose(choice, device, client, STATUS_NO_MEDIA);
    }
}

// Steps of a cycle that decide, under the device mutex.
VOID DecideCycle(PDEVICE_CONTEXT device, ULONG& pollState, CycleChoice& choice)
{
    PWORKER_STATE worker = &device->worker;
    bool serveOrdinary = false;
    bool serveCard = false;
    bool serveControl = false;

    if (worker->voskConnectState == WRK_VOSK_LINK_RUNNING)
    {
        CheckVoskLinkEnd(device, choice);
        serveOrdinary = true;
    }

    if (PCSC_IsCardAvailable(device))
        serveCard = true;
    else if (FirstQueued(device, IsCardClient) != nullptr && (ReadUCharNoFence(&device->pcsc.smartcardMode) ||
                                                              (ProximityActive(device) && pollState == WRK_POLL_PHASE)))
        serveCard = true;
    if (!serveCard)
    {
        pollState = WRK_ChoosePollState(device);
        if (pollState == WRK_LISTEN_PHASE)
            choice.listenCycle = true;
        else
            serveOrdinary = true;
    }

    if (pollState == WRK_POLL_PHASE && !choice.listenCycle)
    {
        if (WRK_IsCardCheckDue(device))
        {
            if (PCSC_IsCardActivated(device) || WRK_IsPeerLinkUp(device) || device->proximity.tagPresent)
                choice.doPresence = true;
            else
                choice.doPoll = true;
        }
        else if (!WRK_IsCardCheckActive(device) && ReadNoFence(&worker->cardReported) != WRK_CARD_NOT_REPORTED)
        {
            PCSC_CardRemoved(device, FALSE);
            if (device->chip.rfOn)
                choice.switchRfOff = true;
        }
    }
    if (choice.doPoll || choice.doPresence)
        serveOrdinary = serveCard = serveControl = false;

    if (device->proximity.tagPresent || ReadULongNoFence(&device->proximity.radioOffSetting) == NFP_RADIO_OFF ||
        device->proximity.tagWritePending)
    {
        serveOrdinary = false;
        serveCard = serveControl = true;
    }
    if (WRK_GetLlcpLinkState(device))
    {
        serveOrdinary = false;
        serveControl = true;
    }

    ChooseQueued(device, choice, serveOrdinary, serveCard, serveControl);
    if (choice.chosen)
        choice.doPoll = choice.doPresence = false;

    if (pollState == WRK_POLL_PHASE && device->clientTable.clientCount == 0 && device->chip.rfOn &&
        ReadULongNoFence(&device->power.errorLevel) == WRK_ERROR_HEALTHY &&
        ReadUCharNoFence(&device->power.startupDone))
        choice.switchRfOff = true;
}

VOID RunPoll(PDEVICE_CONTEXT device)
{
    // Decided before the running turn was ours: target mode may have taken the field meanwhile.
    if (TargetHoldsField(device))
        return;
    if (WRK_WaitForLowerSense(device, FALSE))
    {
        CARD_StampActivityTime(device);
        return;
    }
    CARD_PollStep(device);
    PWORKER_STATE worker = &device->worker;
    if (CHIP_TargetListensWithPolling(&device->chip) && device->chip.rfOnRefused)
        KeSetEvent(&device->power.targetWorker.fieldEvent, IO_NO_INCREMENT, FALSE);
    else if (worker->currentCard.technology == CARD_TECH_NONE && ReadUCharNoFence(&device->llcp.llcpLinkWanted) &&
             (device->proximity.p2pSettings & kP2pNoTargetLink) == 0 && ReadNoFence(&worker->fieldReleaseState) == 0)
    {
        if (LLCP_DepActivateTarget(device->llcp.llcpBinding) != 0)
            LLCP_DepStopTarget(device->llcp.llcpBinding);
        CARD_StampActivityTime(device);
    }
}

VOID RunPresence(PDEVICE_CONTEXT device)
{
    if (WRK_IsPeerLinkUp(device))
    {
        if (LLCP_Poll(device->llcp.llcpLlc, 0, 0) != 0)
            LLCP_DepStopTarget(device->llcp.llcpBinding);
        CARD_StampActivityTime(device);
        return;
    }
    PCSC_PollCardPresence(device);
}

VOID RunIdle(PDEVICE_CONTEXT device)
{
    const bool proximity = ProximityActive(device);
    if (CHIP_TargetStartPending(&device->chip) && !CHIP_TargetListensWithPolling(&device->chip))
        WRK_WaitForLowerSense(device, TRUE);
    else if ((!proximity && ReadUCharNoFence(&device->pcsc.smartcardMode) &&
              ReadULongNoFence(&device->pcsc.readerAccess) == PCSC_READER_ACCESS_SHUT) ||
             (!ReadUCharNoFence(&device->pcsc.smartcardMode) && proximity && !NFP_AnyEntryEnabled(device, TRUE)))
        WRK_WaitForLowerSense(device, FALSE);
}

// The wait of the next cycle and what it was before the poll phase's hold time took part.
VOID NextWait(PDEVICE_CONTEXT device, PULONG64 wait, PBOOLEAN holdDue, PULONG64 cardCheckWait)
{
    PWORKER_STATE worker = &device->worker;
    *holdDue = FALSE;
    if (ReadUCharNoFence(&worker->stopThread))
    {
        *wait = 0;
        *cardCheckWait = 0;
        return;
    }
    ULONG64 result = kLongestWait;
    DRV_AcquireDeviceMutex(device);
    const ULONG64 now = Now();
    ULONG64 deadline = 0;
    WRK_GetEarliestDeadline(device, &deadline);
    result = result < deadline ? result : deadline;

    if (result != 0 && ReadULongNoFence(&worker->queuedCount) != 0)
    {
        const bool ordinaryServed = !device->proximity.tagPresent && !WRK_GetLlcpLinkState(device) &&
                                    ReadULongNoFence(&device->proximity.radioOffSetting) != NFP_RADIO_OFF;
        if ((ordinaryServed && FirstQueued(device, MayGoBeforeTheCard) != nullptr) ||
            FirstQueued(device, IsControlRequest) != nullptr || FirstQueued(device, IsCardClient) != nullptr)
            result = 0;
    }

    if (result != 0 && WRK_IsCardCheckActive(device))
    {
        ULONG interval;
        if (ReadNoFence(&worker->fieldReleaseState) != 0)
            interval = ReadULongNoFence(PCSC_IsCardActivated(device) ? &worker->presenceIntervalMs : &worker->pollIntervalMs);
        else
            interval = WRK_GetPollingInterval(device);
        const ULONG64 left = RemainingOf(now, worker->cardActivityTime, MsTo100ns(interval));
        result = result < left ? result : left;
    }
    *cardCheckWait = result;
    if (result != 0 && ReadULongNoFence(&device->power.errorLevel) == WRK_ERROR_HEALTHY && WRK_IsListenWanted(device))
    {
        const ULONG64 left = RemainingOf(now, worker->pollStateTime, MsTo100ns(worker->holdTimeMs));
        result = result < left ? result : left;
        *holdDue = TRUE;
    }
    DRV_ReleaseDeviceMutex(device);
    *wait = result;
}

} // namespace

VOID WRK_WakeThread(PDEVICE_CONTEXT device)
{
    KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS WRK_StartThreads(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    if (worker->pollingThread != nullptr)
        WRK_StopThreads(device);
    RtlZeroMemory(worker, sizeof *worker);
    worker->pollState = WRK_POLL_PHASE;
    worker->pollStateTime = Now();
    worker->pollIntervalMs = kStartIntervalMs;
    worker->presenceIntervalMs = kStartIntervalMs;
    worker->holdTimeMs = kStartHoldTimeMs;
    WRK_StampActivity(device);
    SetUpDeviceClient(device);

    NTSTATUS status = CHIP_SendLowerCreateClose(device, &worker->lowerHandle.fileObject, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    worker->lowerHandleOpen = 1;

    status = TGT_StartWorker(device);
    if (!NT_SUCCESS(status))
    {
        CloseLowerHandle(device);
        return status;
    }

    HANDLE thread = nullptr;
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WRK_PollingThread, device);
    if (NT_SUCCESS(status))
    {
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
        if (NT_SUCCESS(status))
            worker->pollingThread = static_cast<PETHREAD>(object);
        else
            WriteUCharNoFence(&worker->stopThread, 1); // the thread leaves at once
        ZwClose(thread);
    }
    if (!NT_SUCCESS(status))
    {
        WriteUCharNoFence(&worker->stopThread, 1);
        TGT_StopWorker(device);
        CloseLowerHandle(device);
    }
    return status;
}

NTSTATUS WRK_StopThreads(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    if (worker->pollingThread != nullptr)
    {
        WriteUCharNoFence(&worker->stopThread, 1);
        WRK_WakeThread(device);
        // A sense wait in progress must not hold the stop up.
        KeSetEvent(&device->power.senseEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(worker->pollingThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(worker->pollingThread);
        worker->pollingThread = nullptr;
    }
    if (ReadULongNoFence(&worker->queuedCount) != 0)
        WRK_FailQueuedClients(device, FailStatus(device));
    TGT_StopWorker(device);
    CloseLowerHandle(device);
    return STATUS_SUCCESS;
}

VOID WRK_PollingThread(PVOID context)
{
    PDEVICE_CONTEXT device = static_cast<PDEVICE_CONTEXT>(context);
    PWORKER_STATE worker = &device->worker;
    ULONG64 wait = 0;
    ULONG pollState = WRK_POLL_PHASE;
    while (!ReadUCharNoFence(&worker->stopThread))
    {
        CycleChoice choice;
        if (wait != 0)
        {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -static_cast<LONGLONG>(wait);
            KeWaitForSingleObject(&device->power.workerWakeEvent, Executive, KernelMode, FALSE, &timeout);
        }
        if (ReadUCharNoFence(&worker->startupRequested))
        {
            WRK_RunStartupSequence(device);
            WriteUCharNoFence(&worker->startupRequested, 0);
        }
        if (ReadULongNoFence(&worker->queuedCount) != 0 && !NT_SUCCESS(WRK_GetErrorStatus(device)))
            FailQueuedWhileUnhealthy(device);
        if (ReadUCharNoFence(&worker->stopThread))
            break;
        WRK_CheckRequestTimeouts(device);

        DRV_AcquireDeviceMutex(device);
        DecideCycle(device, pollState, choice);
        DRV_ReleaseDeviceMutex(device);
        // The chip steps of the cycle hold the cycle lock; the hand-over of a turn and the sense wait do not, so
        // that a power-down waits for one chip step at most.
        WdfWaitLockAcquire(device->cycleWaitLock, nullptr);
        WRK_SetPollState(device, pollState, choice.switchRfOff, choice.voskEnded);
        WdfWaitLockRelease(device->cycleWaitLock);

        bool acted = true;
        if (choice.listenCycle)
            acted = false;
        else if (choice.chosen)
            WRK_GrantTurn(device, choice.chosenKey, choice.grantStatus);
        else
        {
            const bool idle = !choice.doPoll && !choice.doPresence;
            if (idle)
            {
                RunIdle(device);
                acted = false;
            }
            // The poll step and the presence check are the reader's running turn: a write let through without its
            // turn ends first.
            if (!idle)
                WRK_TakeReaderForThread(device);
            WdfWaitLockAcquire(device->cycleWaitLock, nullptr);
            if (choice.doPoll)
                RunPoll(device);
            else if (choice.doPresence)
                RunPresence(device);
            NFP_OnTagArrival(device, FALSE);
            if (WRK_ProcessFieldRelease(device))
                P2P_WorkerStep(device);
            WdfWaitLockRelease(device->cycleWaitLock);
            if (!idle)
                WRK_ReleaseReaderFromThread(device);
        }

        wait = WRK_GetCycleWait(device, acted ? TRUE : FALSE);
    }
    if (ReadULongNoFence(&worker->queuedCount) != 0)
        WRK_FailQueuedClients(device, FailStatus(device));
    PsTerminateSystemThread(STATUS_SUCCESS);
}

ULONG WRK_GetPollingInterval(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    const ULONG linkUpInterval = (device->proximity.p2pSettings & 0xFFF) != 0 ? (device->proximity.p2pSettings & 0xFFF)
                                                                              : kLinkUpIntervalDefaultMs;
    if (ProximityActive(device) && device->proximity.tagPresent && NFP_IsApduRequestPending(device, FALSE))
        return kApduPollIntervalMs;
    if (PCSC_IsCardActivated(device))
        return WRK_GetLlcpLinkState(device) ? linkUpInterval : ReadULongNoFence(&worker->presenceIntervalMs);
    if (ReadUCharNoFence(&device->llcp.llcpLinkWanted))
    {
        if (WRK_GetLlcpLinkState(device))
            return linkUpInterval;
        if ((device->proximity.p2pSettings & kP2pLinkDownIntervalSwitch) != 0 && !device->proximity.tagPresent)
            return (device->proximity.p2pSettings >> 12) & 0xFFFF;
        return kP2pIntervalConstantMs;
    }
    if (CHIP_TargetListensWithPolling(&device->chip))
        return 30 + static_cast<ULONG>(UTIL_GetTickMs() & 0x20);
    return ReadULongNoFence(&worker->pollIntervalMs);
}

BOOLEAN WRK_IsCardCheckActive(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    if (ReadULongNoFence(&device->proximity.radioOffSetting) == NFP_RADIO_OFF)
        return FALSE;
    // A target start that listens between polls finds the initiator's field by those polls, whoever else watches.
    if (!PCSC_IsReaderSideActive(device) && !NFP_AnyEntryEnabled(device, FALSE) && !WRK_GetLlcpLinkState(device) &&
        !CHIP_TargetListensWithPolling(&device->chip))
        return FALSE;
    if (worker->ownerClient != nullptr && !(PCSC_IsCardActivated(device) && PCSC_IsQantorCard(device)))
        return FALSE;
    if (worker->voskConnectState == WRK_VOSK_LINK_RUNNING ||
        ReadULongNoFence(&device->power.errorLevel) != WRK_ERROR_HEALTHY)
        return FALSE;
    // Only a check that leaves the field off (a peer link's step over the target link, a card's presence) goes on.
    if (TargetHoldsField(device) && !WRK_IsPeerLinkUp(device) && !PCSC_IsCardActivated(device))
        return FALSE;
    return !ReadUCharNoFence(&device->power.poweredDown) || ReadUCharNoFence(&device->power.wakePollingArmed);
}

BOOLEAN WRK_IsListenWanted(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    ULONG count = 0;
    PCLIENT_RECORD smartcard = device->clientTable.clients[DRV_SMARTCARD_SLOT];
    if (smartcard != nullptr && ReadUCharNoFence(&smartcard->admission.listenRequest))
        ++count;
    for (ULONG slot = 0; slot < DRV_SMARTCARD_SLOT; ++slot)
    {
        PCLIENT_RECORD client = device->clientTable.clients[slot];
        if (client != nullptr && ReadUCharNoFence(&client->admission.listenRequest) &&
            client->state == CLIENT_STATE_HOST)
            ++count;
    }
    if (count == 0)
        return FALSE;
    PCLIENT_RECORD owner = worker->ownerClient;
    if (owner != nullptr && (!ReadUCharNoFence(&owner->admission.listenRequest) ||
                             (owner != smartcard && owner->state != CLIENT_STATE_HOST)))
        return FALSE;
    if (ReadUCharNoFence(&device->pcsc.smartcardMode) && PCSC_IsCardActivated(device))
        return FALSE;
    if (ReadUCharNoFence(&device->power.poweredDown) && !ReadUCharNoFence(&device->power.wakePollingArmed))
        return FALSE;
    return TRUE;
}

BOOLEAN WRK_IsCardCheckDue(PDEVICE_CONTEXT device)
{
    if (!WRK_IsCardCheckActive(device))
        return FALSE;
    const ULONG interval = WRK_GetPollingInterval(device);
    if (interval == 0)
        return TRUE;
    return RemainingOf(Now(), device->worker.cardActivityTime, MsTo100ns(interval)) == 0;
}

ULONG WRK_ChoosePollState(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    if (ReadULongNoFence(&device->power.errorLevel) != WRK_ERROR_HEALTHY || device->clientTable.clientCount == 0 ||
        (ReadUCharNoFence(&device->pcsc.smartcardMode) && PCSC_IsCardActivated(device)) ||
        !WRK_IsListenWanted(device) || WRK_IsCardCheckDue(device))
        return WRK_POLL_PHASE;
    if (ReadULongNoFence(&worker->queuedCount) == 0)
        return WRK_LISTEN_PHASE;
    const bool held = worker->pollState == WRK_POLL_PHASE &&
                      RemainingOf(Now(), worker->pollStateTime, MsTo100ns(worker->holdTimeMs)) == 0;
    return held ? WRK_LISTEN_PHASE : WRK_POLL_PHASE;
}

NTSTATUS WRK_SetPollState(PDEVICE_CONTEXT device, ULONG state, BOOLEAN switchRfOff, BOOLEAN voskEnded)
{
    PWORKER_STATE worker = &device->worker;
    ULONGLONG tick = 0;
    UTIL_GetTick100ns(&tick);
    worker->holdTimeMs = (static_cast<ULONG>(tick) / 10000) % kHoldTimeSpreadMs + kStartHoldTimeMs;

    NTSTATUS status = STATUS_SUCCESS;
    if (voskEnded)
        status = CHIP_NotifyLowerSessionEnd(device);
    if (state == worker->pollState && !switchRfOff)
        return STATUS_SUCCESS;
    if (state == worker->pollState)
    {
        if (state == WRK_POLL_PHASE)
            status = CHIP_SetRfField(device, FALSE, static_cast<ULONG>(-1), &worker->deviceClient);
    }
    else
    {
        if (state == WRK_LISTEN_PHASE)
            device->power.targetWorker.nextJob = TGT_JOB_ACTIVATE;
        else
            status = CHIP_NotifyLowerSessionEnd(device);
        DRV_AcquireDeviceMutex(device);
        worker->pollStateTime = Now();
        worker->pollState = state;
        DRV_ReleaseDeviceMutex(device);
    }
    if (!NT_SUCCESS(status) && !ReadUCharNoFence(&device->power.targetWorker.stopping) &&
        !ReadUCharNoFence(&worker->stopThread))
        return WRK_RaiseErrorLevel(device, WRK_ERROR_POLL_STATE, TRUE);
    return status;
}

VOID WRK_GetEarliestDeadline(PDEVICE_CONTEXT device, PULONG64 remaining)
{
    PWORKER_STATE worker = &device->worker;
    const ULONG64 now = Now();
    ULONG64 result = kNoDeadline;
    for (ULONG i = 0; i < ReadULongNoFence(&worker->queuedCount); ++i)
    {
        PCLIENT_RECORD client = worker->queuedClients[i];
        if (!IsOrdinaryState(client->state) || client->admission.queuedTimeoutMs == 0)
            continue;
        const ULONG64 allowed =
            MsTo100ns(static_cast<ULONG64>(client->admission.queuedTimeoutMs) + WRK_TIMEOUT_GRACE_MS);
        const ULONG64 since = now > client->admission.queuedTime ? now - client->admission.queuedTime : 0;
        if (since >= allowed)
        {
            result = 0;
            break;
        }
        if (allowed - since < result)
            result = allowed - since;
    }
    *remaining = result;
}

VOID WRK_GetNextWaitTime(PDEVICE_CONTEXT device, PULONG64 wait, PBOOLEAN holdDue)
{
    ULONG64 cardCheckWait = 0;
    NextWait(device, wait, holdDue, &cardCheckWait);
}

ULONG64 WRK_GetCycleWait(PDEVICE_CONTEXT device, BOOLEAN acted)
{
    PWORKER_STATE worker = &device->worker;
    ULONG64 wait = 0;
    BOOLEAN holdDue = FALSE;
    ULONG64 cardCheckWait = 0;
    NextWait(device, &wait, &holdDue, &cardCheckWait);
    if (holdDue && wait < kShortestIdleWait)
    {
        if (CHIP_TargetListensWithPolling(&device->chip))
            wait = kListenPollWait;
        else if (!WRK_GetLlcpLinkState(device))
            // The field stays with target mode, but never past a due card check.
            wait = cardCheckWait < kLongestWait ? cardCheckWait : kLongestWait;
        else if (worker->nfcDepInitiatorActive)
            wait = kNfcDepWait;
    }
    // A cycle that handed nothing out and checked nothing never spins: the next one waits at least 1 ms.
    if (!acted && wait < kShortestIdleWait && !ReadUCharNoFence(&worker->stopThread))
        wait = kShortestIdleWait;
    return wait;
}

VOID WRK_StampActivity(PDEVICE_CONTEXT device)
{
    const ULONG64 now = Now();
    WriteULong64NoFence(&device->worker.readerActivityTime, now);
    WriteULong64NoFence(&device->worker.listenActivityTime, now);
}

VOID WRK_SetTimestamp(PDEVICE_CONTEXT device, const ULONG64* tick, BOOLEAN listen)
{
    const ULONG64 value = tick != nullptr ? *tick : Now();
    if (listen)
        WriteULong64NoFence(&device->worker.listenActivityTime, value);
    else
        WriteULong64NoFence(&device->worker.readerActivityTime, value);
}

VOID WRK_RequestFieldRelease(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    if ((device->config.cardOptionsB & kFieldReleaseDisabled) == 0 &&
        ReadNoFence(&device->worker.fieldReleaseState) == 0)
        WriteNoFence(&device->worker.fieldReleaseState, 1);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
}

VOID WRK_ClearFieldRelease(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    if (ReadNoFence(&device->worker.fieldReleaseState) > 0)
        WriteNoFence(&device->worker.fieldReleaseState, 0);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
}

BOOLEAN WRK_ProcessFieldRelease(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    if (ReadNoFence(&worker->fieldReleaseState) == 2)
        return FALSE;
    if (ReadNoFence(&worker->fieldReleaseState) == 0)
        return TRUE;
    const ULONG kind = WRK_GetPeerKind(device);
    const bool qantor = worker->currentCard.technology == CARD_TECH_QANTOR;
    const bool current = worker->currentCard.technology != CARD_TECH_NONE;
    const ULONG defaultOffDelay = static_cast<ULONG>(-1);
    if (PCSC_IsReaderSideActive(device))
    {
        if (kind == WRK_PEER_INITIATOR)
        {
            CHIP_SetRfField(device, FALSE, defaultOffDelay, &worker->deviceClient);
            PCSC_CardRemoved(device, TRUE);
        }
        else if (kind == WRK_PEER_TARGET)
            PCSC_CardRemoved(device, TRUE);
        else if ((!qantor && ReadNoFence(&worker->cardReported) < WRK_CARD_POWERED) ||
                 (qantor && worker->currentCard.tagType == 3))
        {
            if (current)
                PCSC_CardRemoved(device, TRUE);
        }
        else
            return FALSE;
    }
    else if (kind == WRK_PEER_NONE)
    {
        if (qantor && worker->currentCard.tagType != 3)
            return FALSE;
        if (current)
            CHIP_SetRfField(device, FALSE, defaultOffDelay, &worker->deviceClient);
    }
    else if (kind == WRK_PEER_INITIATOR)
        CHIP_SetRfField(device, FALSE, defaultOffDelay, &worker->deviceClient);
    P2P_StopSession(device);
    LLCP_Poll(device->llcp.llcpLlc, 0, 0);
    DRV_AcquireDeviceMutex(device);
    WriteNoFence(&worker->fieldReleaseState, 2);
    DRV_ReleaseDeviceMutex(device);
    return FALSE;
}

ULONG WRK_GetPeerKind(PDEVICE_CONTEXT device)
{
    const TARGET_INFO& card = device->worker.currentCard;
    if ((card.technology == CARD_TECH_TYPE_A && card.bNfcDepActive) ||
        (card.technology == CARD_TECH_QANTOR && card.bNfcDepByIdm))
        return WRK_PEER_INITIATOR;
    // An initiator activated the reader and its link stands (a session in its active range).
    if (TGT_IsLinkUp(&device->worker.targetMode))
        return WRK_PEER_TARGET;
    return WRK_PEER_NONE;
}

BOOLEAN WRK_GetLlcpLinkState(PDEVICE_CONTEXT device)
{
    UCHAR up = 0;
    if (device->llcp.llcpLlc == nullptr || LLCP_GetLinkState(device->llcp.llcpLlc, &up) != LLCP_OK)
        return FALSE;
    return up != 0;
}

BOOLEAN WRK_IsPeerLinkUp(PDEVICE_CONTEXT device)
{
    return WRK_GetPeerKind(device) != WRK_PEER_NONE && WRK_GetLlcpLinkState(device);
}

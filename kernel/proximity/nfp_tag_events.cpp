// Tag and peer presences: the arrival, which reads the tag's NDEF message and answers the arrival and writeable-tag
// subscriptions; the proximity step of every polling pass, which carries out the APDU reader's acquire and release,
// writes one publication to the tag (or pushes it to the peer, or runs it as an APDU exchange) and otherwise
// delivers the message read; and the departure. One presence is served at a time.
//
// The device mutex is held for entry work only: tag reads, writes, APDU exchanges and peer hand-offs run on copies
// of the entries they need, because applications may change their entries meanwhile.
#include "proximity/ndef_tags.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/device_mutex.h"
#include "core/file_names.h"
#include "core/trace.h"
#include "pcsc/pcsc_services.h"

namespace
{

constexpr ULONG kEventMessageSize = sizeof(ULONG);
constexpr ULONG kApduHeaderSize = sizeof(ULONG);
constexpr ULONG kApduHeaderMask = 0xFFFFu; // the first two bytes of the header word, which must be 00 00
constexpr ULONG kStatusWordSize = 2;
constexpr ULONG kEventArrivedPeer = 1;
constexpr ULONG kEventArrivedTag = 0;
constexpr ULONG kEventDeparted = 0;

// Status words of a failed APDU exchange.
constexpr USHORT kSwWrongData = 0x6A80;
constexpr USHORT kSwWrongLength = 0x6700;
constexpr USHORT kSwNotAllowed = 0x6985;
constexpr USHORT kSwFailed = 0x6300;

PNFP_STATE State(PDEVICE_CONTEXT device)
{
    return &device->proximity;
}

bool MatchingOff(PDEVICE_CONTEXT device)
{
    return (ReadULongNoFence(&device->proximity.radioOffSetting) & NFP_RADIO_OFF) != 0;
}

// In APDU mode only the entries of the APDU owner's process are answered.
bool Answerable(PDEVICE_CONTEXT device, const NFP_ENTRY* entry)
{
    return !State(device)->apduMode || entry->owner == State(device)->apduOwnerProcess;
}

bool HoldsSubscriptionRequest(const NFP_ENTRY* entry)
{
    return !entry->isPublication && entry->pendingRequest != nullptr && entry->state == NFP_REQUEST_HELD;
}

// Completes the entry's held request with the message behind the word 255. A buffer too small for it gets the
// size it needs when sizeWhenShort, else nothing. The entry counts as answered in this presence either way.
VOID AnswerHeld(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const UCHAR* message, ULONG length, bool sizeWhenShort)
{
    entry->transmitted = 1;
    WDFREQUEST request = NFP_TakeHeldRequest(entry);
    entry->state = NFP_REQUEST_IDLE;
    if (request == nullptr)
        return;
    PVOID output = nullptr;
    size_t outputLength = 0;
    ULONG_PTR information = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 0, &output, &outputLength);
    if (NT_SUCCESS(status))
    {
        const bool fits = outputLength >= ULONG64(length) + NFP_SUBSCRIBED_PREFIX_SIZE;
        if (!fits && (!sizeWhenShort || outputLength < NFP_SUBSCRIBED_PREFIX_SIZE))
            status = STATUS_BUFFER_OVERFLOW;
        else
            status = NFP_FrameSubscribedMessage(static_cast<PUCHAR>(output), outputLength, message, length,
                                                &information);
    }
    NFP_CompleteTakenRequest(device, request, status, information);
}

struct EventAnswer
{
    LONG messageType;
    ULONG value;
};

// Never true: the walk answers every enabled subscription of the type that holds a request.
BOOLEAN AnswerEvent(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const VOID* context)
{
    const auto* event = static_cast<const EventAnswer*>(context);
    if (entry->messageType == event->messageType && entry->enabled && HoldsSubscriptionRequest(entry) &&
        Answerable(device, entry))
        AnswerHeld(device, entry, reinterpret_cast<const UCHAR*>(&event->value), kEventMessageSize, false);
    return FALSE;
}

VOID AnswerEventSubscriptions(PDEVICE_CONTEXT device, LONG messageType, ULONG value)
{
    const EventAnswer event = {messageType, value};
    NFP_FirstEntry(device, AnswerEvent, &event);
}

// A new presence: publications may go out again (the APDU reader's control publications excepted), and
// subscriptions forget what an earlier presence left unfetched.
BOOLEAN StartPresenceEntry(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const VOID*)
{
    if (!entry->apduAcquire && !entry->apduRelease)
        entry->transmitted = 0;
    entry->writeFailureReported = 0;
    if (!entry->isPublication)
    {
        entry->payloadLength = 0;
        NFP_FreeEntryMessages(device, entry, FALSE);
    }
    return FALSE;
}

BOOLEAN EndPresenceEntry(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID*)
{
    if (!entry->isPublication)
        entry->payloadLength = 0;
    return FALSE;
}

// The APDU reader's acquire and release publications, when either is pending.
VOID RunApduControl(PDEVICE_CONTEXT device)
{
    PNFP_STATE state = State(device);
    DRV_AcquireDeviceMutex(device);
    // A client's request in the reader's turn works with the card: the reader is taken from it only between
    // requests.
    if (state->acquirePending && device->worker.requestClient == nullptr &&
        (!ReadUCharNoFence(&device->pcsc.smartcardMode) || !PCSC_IsCardInUse(device)))
    {
        state->apduReaderHeld = 1;
        state->acquirePending = 0;
        if (PCSC_IsCardActivated(device))
            PCSC_CardRemoved(device, FALSE);
        NFP_CompleteTransmitted(device, &state->acquireSnapshot, FALSE);
    }
    if (state->releasePending && !state->tagPresent)
    {
        state->apduReaderHeld = 0;
        state->releasePending = 0;
        NFP_CompleteTransmitted(device, &state->releaseSnapshot, FALSE);
    }
    DRV_ReleaseDeviceMutex(device);
}

// Keeps the lower driver in step with the proximity step: a reader sensing on its own without the sense event is
// woken and waited for, and while the APDU reader is held (and not about to be let go) its status word is read
// once a step.
VOID SyncLowerDriver(PDEVICE_CONTEXT device)
{
    if (device->power.senseSupported && !ReadUCharNoFence(&device->power.wakePollingArmed))
        CHIP_SyncLowerStatus(device, TRUE);
    // The marks change under the device mutex, when entries change and when the reader is taken or given back.
    PNFP_STATE state = State(device);
    DRV_AcquireDeviceMutex(device);
    const bool held = state->apduReaderHeld && !state->releasePending;
    DRV_ReleaseDeviceMutex(device);
    if (held)
        CHIP_QueryLowerStatusWord(device, nullptr);
}

// With no entry left to serve, the tag the proximity side held goes to the smart-card side.
VOID YieldTag(PDEVICE_CONTEXT device)
{
    PNFP_STATE state = State(device);
    if (!ReadUCharNoFence(&state->tagInUse) || ReadUCharNoFence(&state->privateReaderTaken))
        return;
    DRV_AcquireDeviceMutex(device);
    if (state->tagPresent && ReadUCharNoFence(&state->tagInUse) && !ReadUCharNoFence(&state->peerPresent))
    {
        WriteUCharNoFence(&state->tagInUse, 0);
        state->tagYielded = 1;
        PCSC_SetCardPresent(device);
    }
    DRV_ReleaseDeviceMutex(device);
}

// Under the mutex: the publication of this pass, built into the outgoing message and copied whole, or none.
bool ChooseAndBuild(PDEVICE_CONTEXT device)
{
    PNFP_STATE state = State(device);
    const BOOLEAN peer = ReadUCharNoFence(&state->peerPresent);
    PVOID process = state->apduMode ? state->apduOwnerProcess : (!peer ? state->writtenPublicationProcess : nullptr);
    const bool secondPeerOff =
        (state->proximityFeatures & NFP_FEATURE_SECOND_PEER_OFF) != 0 && state->peerArrivalCount == 2;
    PNFP_ENTRY chosen = secondPeerOff ? nullptr : NFP_ChoosePublication(device, FALSE, peer, process);
    if (chosen == nullptr)
        return false;
    ULONG built = 0;
    const NTSTATUS status = NDEF_BuildPublication(device, chosen, state->outgoing, NFP_BUFFER_SIZE, &built);
    if (!NT_SUCCESS(status))
    {
        // Not tried again in this presence.
        if (!state->apduMode)
            chosen->transmitted = 1;
        return false;
    }
    if (built == 0)
        return false;
    state->outgoingLength = built;
    NFP_CopyEntry(&state->chosenPublication, chosen);
    return true;
}

// A failed write goes back to the publisher once per presence: its held GET_NEXT_TRANSMITTED_MESSAGE request
// completes with the failure. The publication stays untransmitted and is tried again while the tag stays.
VOID ReportWriteFailure(PDEVICE_CONTEXT device, const NFP_ENTRY* publication, NTSTATUS status)
{
    DRV_TRACE(device, "tag write of publication %ld failed: %08lX", publication->id, static_cast<ULONG>(status));
    PNFP_ENTRY live = NFP_FindEntryById(device, publication->id);
    if (live == nullptr || live->writeFailureReported)
        return;
    live->writeFailureReported = 1;
    if (WDFREQUEST request = NFP_TakeHeldRequest(live))
        NFP_CompleteTakenRequest(device, request, status, 0);
}

NTSTATUS RunChosenApdu(PDEVICE_CONTEXT device, bool peer)
{
    PNFP_STATE state = State(device);
    if (peer)
        return STATUS_NOT_SUPPORTED;
    DRV_AcquireDeviceMutex(device);
    PNFP_ENTRY subscription = NFP_FindApduEntry(device, FALSE, FALSE, TRUE, FALSE);
    if (subscription != nullptr)
        NFP_CopyEntry(&state->apduSubscriptionCopy, subscription);
    DRV_ReleaseDeviceMutex(device);
    if (subscription == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    return NFP_RunApduPublication(device, &state->chosenPublication, &state->apduSubscriptionCopy,
                                  &device->worker.deviceClient);
}

NTSTATUS WriteChosen(PDEVICE_CONTEXT device)
{
    PNFP_STATE state = State(device);
    WriteUCharNoFence(&state->proximityBusy, 1);
    const NTSTATUS status = NDEF_WriteTag(device, &device->worker.deviceClient);
    WriteUCharNoFence(&state->proximityBusy, 0);
    return status;
}

// Carries out the chosen publication: an APDU exchange, a peer hand-off or a tag write.
VOID CarryOutChosen(PDEVICE_CONTEXT device, bool apdu, bool peer)
{
    PNFP_STATE state = State(device);
    const bool tag = NDEF_IsNdefTag(&device->worker.currentCard) != 0;
    NTSTATUS status;
    if (apdu)
        status = RunChosenApdu(device, peer);
    else if (!tag)
        status = P2P_QueuePublication(device, TRUE);
    else
        status = WriteChosen(device);

    DRV_AcquireDeviceMutex(device);
    state->writtenPublicationProcess = state->chosenPublication.owner;
    if (!apdu && tag)
    {
        if (NT_SUCCESS(status))
            NFP_CompleteTransmitted(device, &state->chosenPublication, FALSE);
        else
            ReportWriteFailure(device, &state->chosenPublication, status);
    }
    DRV_ReleaseDeviceMutex(device);
    // What was read from a tag that has just been written is no longer its message.
    RtlZeroMemory(&state->received, sizeof state->received);
}

VOID ServePresence(PDEVICE_CONTEXT device, BOOLEAN newMessage)
{
    PNFP_STATE state = State(device);
    DRV_AcquireDeviceMutex(device);
    const bool apdu = state->apduMode != 0;
    const bool peer = ReadUCharNoFence(&state->peerPresent) != 0;
    const bool chosen = ChooseAndBuild(device);
    if (chosen && !apdu && !peer)
        state->tagWritePending = 1;
    if (!chosen)
        P2P_WithdrawPublication(device, FALSE);
    DRV_ReleaseDeviceMutex(device);
    if (chosen)
        CarryOutChosen(device, apdu, peer);
    DRV_AcquireDeviceMutex(device);
    const bool dispatch = !apdu && !peer && state->dispatchWanted && newMessage;
    state->dispatchWanted = 0;
    DRV_ReleaseDeviceMutex(device);
    if (dispatch)
        NFP_DispatchReceived(device, TRUE);
}

} // namespace

USHORT NFP_ApduFailureWord(NTSTATUS status)
{
    switch (status)
    {
        case STATUS_INVALID_PARAMETER: return kSwWrongData;
        case STATUS_BUFFER_TOO_SMALL: return kSwWrongLength;
        case STATUS_NOT_SUPPORTED: return kSwNotAllowed;
        default: return kSwFailed;
    }
}

VOID NFP_ReadTagMessage(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN peer)
{
    P2P_DropHeldEscapeMessage(device);
    PNFP_STATE state = State(device);
    if (device->osVersionCode != NFP_WINDOWS8_CODE || !NFP_AnyEntryEnabled(device, TRUE) ||
        ReadUCharNoFence(&state->tagPresent))
        return;

    DRV_AcquireDeviceMutex(device);
    WriteUCharNoFence(&state->tagPresent, 1);
    state->writtenPublicationProcess = nullptr;
    WriteUCharNoFence(&state->peerPresent, peer ? 1 : 0);
    if (client == nullptr)
        client = NFP_GetRfOwner(device, FALSE);
    state->apduMode = state->apduOwnerProcess != nullptr;
    if (peer)
        ++state->peerArrivalCount;
    if (state->apduMode && peer)
    {
        // Refused: the presence stays marked until the peer leaves.
        DRV_ReleaseDeviceMutex(device);
        return;
    }
    WriteUCharNoFence(&state->tagInUse, peer ? 0 : 1);
    state->tagYielded = 0;
    RtlZeroMemory(&state->received, sizeof state->received);
    RtlZeroMemory(state->outgoing, sizeof state->outgoing);
    state->outgoingLength = 0;
    NFP_FirstEntry(device, StartPresenceEntry, nullptr);
    AnswerEventSubscriptions(device, NFP_TYPE_DEVICE_ARRIVED, peer ? kEventArrivedPeer : kEventArrivedTag);
    NFP_UpdateState(device, FALSE, nullptr);
    DRV_ReleaseDeviceMutex(device);

    PTARGET_INFO card = &device->worker.currentCard;
    if (!peer)
    {
        WriteUCharNoFence(&state->proximityBusy, 1);
        const NTSTATUS status = NDEF_ReadTag(device, client);
        WriteUCharNoFence(&state->proximityBusy, 0);
        if (status == STATUS_NOT_SUPPORTED)
            card->bReadOnly = 1;
        else if (!NT_SUCCESS(status))
            DRV_TRACE(device, "tag read failed: %08lX", static_cast<ULONG>(status));
    }

    DRV_AcquireDeviceMutex(device);
    if (!card->bReadOnly && NDEF_IsNdefTag(card))
        AnswerEventSubscriptions(device, NFP_TYPE_WRITEABLE_TAG, static_cast<ULONG>(card->lNdefCapacity));
    NFP_UpdateState(device, FALSE, nullptr);
    DRV_ReleaseDeviceMutex(device);

    DRV_AcquireDeviceMutex(device);
    state->dispatchWanted = 1;
    DRV_ReleaseDeviceMutex(device);
    NFP_OnTagArrival(device, TRUE);
}

NTSTATUS NFP_OnTagArrival(PDEVICE_CONTEXT device, BOOLEAN newMessage)
{
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
        return STATUS_SUCCESS;
    PNFP_STATE state = State(device);
    NFP_ReadDisableSetting(device);
    if (MatchingOff(device))
    {
        if (PCSC_IsCardActivated(device))
            PCSC_CardRemoved(device, TRUE);
        if (ReadUCharNoFence(&device->chip.rfOn))
        {
            const NTSTATUS status = CHIP_SetRfField(device, FALSE, 0, &device->worker.deviceClient);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }
    if (ReadUCharNoFence(&state->proximityOff) || !NFP_AnyEntryEnabled(device, TRUE))
    {
        YieldTag(device);
        return STATUS_SUCCESS;
    }
    SyncLowerDriver(device);
    RunApduControl(device);
    if (ReadUCharNoFence(&state->tagPresent) &&
        (ReadUCharNoFence(&state->tagInUse) || ReadUCharNoFence(&state->peerPresent)))
        ServePresence(device, newMessage);
    return STATUS_SUCCESS;
}

VOID NFP_OnDeparture(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    P2P_DropHeldEscapeMessage(device);
    PNFP_STATE state = State(device);
    if (!ReadUCharNoFence(&state->proximityMode) || ReadUCharNoFence(&state->proximityOff) ||
        !ReadUCharNoFence(&state->tagPresent))
        return;
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    WriteUCharNoFence(&state->tagPresent, 0);
    WriteUCharNoFence(&state->tagInUse, 0);
    state->tagYielded = 0;
    state->received.messageValid = 0;
    NFP_FirstEntry(device, EndPresenceEntry, nullptr);
    if (!(state->apduMode && ReadUCharNoFence(&state->peerPresent)))
        AnswerEventSubscriptions(device, NFP_TYPE_DEVICE_DEPARTED, kEventDeparted);
    WriteUCharNoFence(&state->peerPresent, 0);
    NFP_UpdateState(device, FALSE, nullptr);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
}

NTSTATUS NFP_RunApduPublication(PDEVICE_CONTEXT device, const NFP_ENTRY* publication, const NFP_ENTRY* subscription,
                                PCLIENT_RECORD client)
{
    PNFP_STATE state = State(device);
    if (subscription->state != NFP_REQUEST_HELD || publication->state != NFP_REQUEST_PAYLOAD_READY ||
        state->outgoingLength < kApduHeaderSize)
        return STATUS_INVALID_DEVICE_STATE;
    ULONG header = 0;
    RtlCopyMemory(&header, state->outgoing, kApduHeaderSize);
    // Left for the next pass: nothing is reported.
    if ((header & kApduHeaderMask) != 0)
        return STATUS_INVALID_DEVICE_STATE;

    // The reply goes behind the header word, in a message no larger than a subscription's buffer.
    RtlCopyMemory(state->apduReply, &header, kApduHeaderSize);
    ULONG replyLength = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (state->outgoingLength > kApduHeaderSize)
        status = PCSC_DispatchApdu(device, &device->worker.currentCard, state->outgoing + kApduHeaderSize,
                                   state->outgoingLength - kApduHeaderSize, state->apduReply + kApduHeaderSize,
                                   NFP_BUFFER_SIZE - kApduHeaderSize, &replyLength, client);
    if (!NT_SUCCESS(status) || replyLength > NFP_BUFFER_SIZE - kApduHeaderSize)
    {
        const USHORT word = NFP_ApduFailureWord(NT_SUCCESS(status) ? STATUS_BUFFER_TOO_SMALL : status);
        state->apduReply[kApduHeaderSize] = static_cast<UCHAR>(word >> 8);
        state->apduReply[kApduHeaderSize + 1] = static_cast<UCHAR>(word);
        replyLength = kStatusWordSize;
    }
    state->apduReplyLength = kApduHeaderSize + replyLength;
    state->apduHeader = header;

    DRV_AcquireDeviceMutex(device);
    if (PNFP_ENTRY live = NFP_FindEntryById(device, subscription->id))
    {
        RtlCopyMemory(live->payload, state->apduReply, state->apduReplyLength);
        live->payloadLength = state->apduReplyLength;
        if (live->pendingRequest != nullptr && live->state == NFP_REQUEST_HELD)
            AnswerHeld(device, live, live->payload, live->payloadLength, true);
    }
    NFP_UpdateState(device, FALSE, nullptr);
    NFP_CompleteTransmitted(device, publication, FALSE);
    DRV_ReleaseDeviceMutex(device);
    return status;
}

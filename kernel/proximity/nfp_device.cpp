// The proximity state and its entries: lookups, the message queues, transmissions, the held requests and the
// proximity clients. Everything here runs under the device mutex, taken inside when the lock argument asks.
#include "proximity/nfp.h"

#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/file_names.h"
#include "core/io_routing.h"
#include "core/util.h"
#include "core/worker.h"

namespace
{

// Takes the device mutex for the length of a scope when asked.
class MutexScope
{
  public:
    MutexScope(PDEVICE_CONTEXT device, BOOLEAN take) : device_(take ? device : nullptr)
    {
        if (device_ != nullptr)
            DRV_AcquireDeviceMutex(device_);
    }
    ~MutexScope()
    {
        if (device_ != nullptr)
            DRV_ReleaseDeviceMutex(device_);
    }
    MutexScope(const MutexScope&) = delete;
    MutexScope& operator=(const MutexScope&) = delete;

  private:
    PDEVICE_CONTEXT device_;
};

constexpr ULONG kProximitySlots = DRV_SHARED_FIRST_SLOT + DRV_SHARED_SLOTS; // slots 0 to 15

BOOLEAN MatchingOn(PDEVICE_CONTEXT device)
{
    return (ReadULongNoFence(&device->proximity.radioOffSetting) & NFP_RADIO_OFF) == 0;
}

BOOLEAN IsEnabled(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID*)
{
    return entry->enabled;
}

BOOLEAN IsEnabledPeerEntry(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID*)
{
    return entry->enabled && (entry->toPeer || entry->readsTag);
}

struct ApduQuery
{
    BOOLEAN publication;
    BOOLEAN enabledOnly;
    BOOLEAN untransmittedOnly;
};

BOOLEAN IsApduEntry(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID* context)
{
    const auto* query = static_cast<const ApduQuery*>(context);
    return entry->messageType == NFP_TYPE_APDU && (entry->isPublication != 0) == (query->publication != 0) &&
           (!query->enabledOnly || entry->enabled) && (!query->untransmittedOnly || !entry->transmitted);
}

BOOLEAN IsControlPublication(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID* context)
{
    const BOOLEAN acquire = *static_cast<const BOOLEAN*>(context);
    return entry->messageType == NFP_TYPE_APDU && entry->isPublication && entry->enabled && !entry->transmitted &&
           (acquire ? entry->apduAcquire : entry->apduRelease);
}

BOOLEAN HasId(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID* context)
{
    return entry->id == *static_cast<const LONG*>(context);
}

BOOLEAN HoldsRequest(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID*)
{
    return entry->pendingRequest != nullptr;
}

struct Choice
{
    BOOLEAN forPeer;
    PVOID process;
    PNFP_ENTRY best;
};

// Never true: the walk visits every candidate and keeps the oldest payload.
BOOLEAN ConsiderPublication(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID* context)
{
    auto* choice = const_cast<Choice*>(static_cast<const Choice*>(context));
    const bool candidate = entry->enabled && entry->isPublication && entry->state == NFP_REQUEST_PAYLOAD_READY &&
                           !entry->transmitted && !entry->apduAcquire && !entry->apduRelease &&
                           (choice->process == nullptr || entry->owner == choice->process) &&
                           (choice->forPeer ? entry->toPeer : entry->writeTag);
    if (candidate && (choice->best == nullptr || entry->timeStamp < choice->best->timeStamp))
        choice->best = entry;
    return FALSE;
}

ULONG QueueLength(PNFP_ENTRY entry)
{
    ULONG count = 0;
    for (PLIST_ENTRY link = entry->messages.Flink; link != &entry->messages; link = link->Flink)
        ++count;
    return count;
}

// A full queue makes room first: appending drops the oldest message, putting back the newest.
VOID InsertMessage(PNFP_ENTRY entry, PNFP_MESSAGE message, BOOLEAN append)
{
    if (QueueLength(entry) >= NFP_QUEUE_LIMIT)
        NFP_FreeMessage(CONTAINING_RECORD(append ? RemoveHeadList(&entry->messages) : RemoveTailList(&entry->messages),
                                          NFP_MESSAGE, links));
    if (append)
        InsertTailList(&entry->messages, &message->links);
    else
        InsertHeadList(&entry->messages, &message->links);
}

// The snapshot of an APDU control publication follows the publication while its pending flag is up.
VOID TrackControlPublication(PDEVICE_CONTEXT device, BOOLEAN acquire, PUCHAR pending, PNFP_ENTRY snapshot)
{
    PNFP_ENTRY found = NFP_FindApduControlPublication(device, FALSE, acquire);
    if (found == nullptr)
    {
        *pending = 0;
        return;
    }
    if (!*pending)
    {
        *pending = 1;
        NFP_CopyEntry(snapshot, found);
    }
}

VOID RebasePointer(const WCHAR** pointer, const NFP_ENTRY* from, PNFP_ENTRY to)
{
    if (*pointer != nullptr)
        *pointer = to->name + (*pointer - from->name);
}

} // namespace

PNFP_ENTRY NFP_FirstEntry(PDEVICE_CONTEXT device, NFP_ENTRY_TEST test, const VOID* context)
{
    for (ULONG slot = 0; slot < kProximitySlots; ++slot)
    {
        PCLIENT_RECORD client = device->clientTable.clients[slot];
        if (client == nullptr)
            continue;
        for (PLIST_ENTRY link = client->entries.Flink; link != &client->entries; link = link->Flink)
        {
            PNFP_ENTRY entry = CONTAINING_RECORD(link, NFP_ENTRY, links);
            if (test(device, entry, context))
                return entry;
        }
    }
    return nullptr;
}

BOOLEAN NFP_LookupsOpen(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->proximity.proximityMode) && !ReadUCharNoFence(&device->proximity.proximityOff) &&
           !ReadUCharNoFence(&device->proximity.privateReaderTaken);
}

VOID NFP_CopyEntry(PNFP_ENTRY copy, const NFP_ENTRY* entry)
{
    if (copy == entry)
        return;
    RtlCopyMemory(copy, entry, sizeof *copy);
    RebasePointer(&copy->typeText, entry, copy);
    RebasePointer(&copy->subtype, entry, copy);
    InitializeListHead(&copy->links);
    InitializeListHead(&copy->messages);
    copy->pendingRequest = nullptr;
}

BOOLEAN NFP_UpdateState(PDEVICE_CONTEXT device, BOOLEAN takeMutex, PVOID changedHint)
{
    PNFP_STATE state = &device->proximity;
    if (!ReadUCharNoFence(&state->proximityMode))
    {
        const BOOLEAN changed = state->anyEntryEnabled != 0;
        state->anyEntryEnabled = 0;
        return changed;
    }
    MutexScope scope(device, takeMutex);
    state->dispatchWanted = 1;
    state->tagWritePending = 0;
    const UCHAR wasEnabled = state->anyEntryEnabled;
    state->anyEntryEnabled = NFP_AnyEntryEnabled(device, FALSE);
    state->peerEntryEnabled = NFP_AnyPeerEntryEnabled(device, FALSE);

    PNFP_ENTRY owner = NFP_FindApduEntry(device, FALSE, TRUE, FALSE, FALSE);
    if (owner == nullptr)
        owner = NFP_FindApduEntry(device, FALSE, FALSE, FALSE, FALSE);
    state->apduOwnerProcess = owner != nullptr ? owner->owner : nullptr;
    if (owner != nullptr)
    {
        TrackControlPublication(device, TRUE, &state->acquirePending, &state->acquireSnapshot);
        TrackControlPublication(device, FALSE, &state->releasePending, &state->releaseSnapshot);
    }
    else
    {
        state->acquirePending = 0;
        state->releasePending = 0;
        state->apduReaderHeld = 0;
    }
    // The polling thread may sleep for seconds while nothing is enabled: the first enabled entry starts polling now.
    if (!wasEnabled && state->anyEntryEnabled && device->worker.pollingThread != nullptr)
        WRK_WakeThread(device);
    return wasEnabled != state->anyEntryEnabled;
}

BOOLEAN NFP_AnyEntryEnabled(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (!NFP_LookupsOpen(device) || !MatchingOn(device))
        return FALSE;
    MutexScope scope(device, takeMutex);
    return NFP_FirstEntry(device, IsEnabled, nullptr) != nullptr;
}

BOOLEAN NFP_AnyPeerEntryEnabled(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (!NFP_LookupsOpen(device) || !MatchingOn(device))
        return FALSE;
    MutexScope scope(device, takeMutex);
    return NFP_FirstEntry(device, IsEnabledPeerEntry, nullptr) != nullptr;
}

PNFP_ENTRY NFP_FindEntryByRequest(PCLIENT_RECORD client, PFILE_OBJECT fileObject, BOOLEAN takeMutex)
{
    if (client == nullptr)
        return nullptr;
    MutexScope scope(takeMutex ? DRV_GetDeviceContext(client->device) : nullptr, takeMutex);
    for (PLIST_ENTRY link = client->entries.Flink; link != &client->entries; link = link->Flink)
    {
        PNFP_ENTRY entry = CONTAINING_RECORD(link, NFP_ENTRY, links);
        if (entry->fileObject == fileObject)
            return entry;
    }
    return nullptr;
}

PNFP_ENTRY NFP_FindEntryById(PDEVICE_CONTEXT device, LONG id)
{
    return NFP_FirstEntry(device, HasId, &id);
}

PNFP_ENTRY NFP_FindApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex, BOOLEAN publication, BOOLEAN enabledOnly,
                             BOOLEAN untransmittedOnly)
{
    if (!NFP_LookupsOpen(device))
        return nullptr;
    MutexScope scope(device, takeMutex);
    const ApduQuery query = {publication, enabledOnly, untransmittedOnly};
    return NFP_FirstEntry(device, IsApduEntry, &query);
}

PNFP_ENTRY NFP_FindApduControlPublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex, BOOLEAN acquire)
{
    if (!NFP_LookupsOpen(device))
        return nullptr;
    MutexScope scope(device, takeMutex);
    return NFP_FirstEntry(device, IsControlPublication, &acquire);
}

BOOLEAN NFP_HasApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (!NFP_LookupsOpen(device))
        return FALSE;
    MutexScope scope(device, takeMutex);
    return NFP_FindApduEntry(device, FALSE, TRUE, FALSE, FALSE) != nullptr ||
           NFP_FindApduEntry(device, FALSE, FALSE, FALSE, FALSE) != nullptr;
}

BOOLEAN NFP_IsApduRequestPending(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (!NFP_LookupsOpen(device))
        return FALSE;
    MutexScope scope(device, takeMutex);
    PNFP_ENTRY publication = NFP_FindApduEntry(device, FALSE, TRUE, FALSE, FALSE);
    PNFP_ENTRY subscription = NFP_FindApduEntry(device, FALSE, FALSE, FALSE, FALSE);
    return publication != nullptr && publication->state == NFP_REQUEST_PAYLOAD_READY && !publication->transmitted &&
           subscription != nullptr && subscription->state == NFP_REQUEST_HELD;
}

PNFP_ENTRY NFP_ChoosePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex, BOOLEAN forPeer, PVOID process)
{
    if (!NFP_LookupsOpen(device))
        return nullptr;
    MutexScope scope(device, takeMutex);
    Choice choice = {forPeer, process, nullptr};
    NFP_FirstEntry(device, ConsiderPublication, &choice);
    return choice.best;
}

PCLIENT_RECORD NFP_GetRfOwner(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    MutexScope scope(device, takeMutex);
    PCLIENT_RECORD owner =
        ReadUCharNoFence(&device->pcsc.smartcardMode) ? device->clientTable.clients[DRV_SMARTCARD_SLOT] : nullptr;
    return owner != nullptr ? owner : &device->worker.deviceClient;
}

NTSTATUS NFP_CountClientOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    // A claimed no-name record counts like a proximity open: the limit is on proximity clients, however they came.
    if (ReadUCharNoFence(&client->unclaimedNoName) || client->openCount == 1)
    {
        if (device->proximity.proximityClientCount >= NFP_MAX_PROXIMITY_CLIENTS)
            return STATUS_SHARING_VIOLATION;
        ++device->proximity.proximityClientCount;
    }
    WriteUCharNoFence(&client->unclaimedNoName, 0);
    client->proximityClient = 1;
    WRK_SetClientState(client, CLIENT_STATE_NO_CARD);
    return STATUS_SUCCESS;
}

VOID NFP_FreeMessage(PNFP_MESSAGE message)
{
    ExFreePoolWithTag(message, DRV_POOL_TAG);
}

VOID NFP_FreeEntryMessages(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex)
{
    if (entry == nullptr)
        return;
    MutexScope scope(device, takeMutex);
    while (!IsListEmpty(&entry->messages))
        NFP_FreeMessage(CONTAINING_RECORD(RemoveHeadList(&entry->messages), NFP_MESSAGE, links));
}

NTSTATUS NFP_QueueMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex, BOOLEAN append,
                          const UCHAR* data, ULONG length, ULONG64 timeStamp)
{
    if (entry == nullptr || data == nullptr || length == 0)
        return STATUS_INVALID_PARAMETER;
    if (length > NFP_MAX_MESSAGE_BYTES)
        return STATUS_BUFFER_OVERFLOW;
    // Allocated before the queue is touched, so that a failure leaves it as it was.
    auto* message = static_cast<PNFP_MESSAGE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NFP_MESSAGE), DRV_POOL_TAG));
    if (message == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(message->data, data, length);
    message->length = length;
    message->timeStamp = timeStamp;
    MutexScope scope(device, takeMutex);
    InsertMessage(entry, message, append);
    NFP_UpdateState(device, FALSE, nullptr);
    return STATUS_SUCCESS;
}

VOID NFP_PutBackMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, PNFP_MESSAGE message)
{
    InsertMessage(entry, message, FALSE);
    NFP_UpdateState(device, FALSE, nullptr);
}

PNFP_MESSAGE NFP_PopEntryMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex)
{
    MutexScope scope(device, takeMutex);
    PNFP_MESSAGE message = nullptr;
    if (entry != nullptr && !IsListEmpty(&entry->messages))
        message = CONTAINING_RECORD(RemoveHeadList(&entry->messages), NFP_MESSAGE, links);
    NFP_UpdateState(device, FALSE, nullptr);
    return message;
}

NTSTATUS NFP_FrameSubscribedMessage(PUCHAR output, SIZE_T outputLength, const UCHAR* message, ULONG length,
                                    PULONG_PTR information)
{
    const ULONG64 framed = ULONG64(length) + NFP_SUBSCRIBED_PREFIX_SIZE;
    if (outputLength < framed)
    {
        const ULONG needed = static_cast<ULONG>(framed);
        RtlCopyMemory(output, &needed, sizeof needed);
        *information = NFP_SUBSCRIBED_PREFIX_SIZE;
        return STATUS_BUFFER_OVERFLOW;
    }
    const ULONG prefix = NFP_SUBSCRIBED_PREFIX;
    RtlCopyMemory(output, &prefix, sizeof prefix);
    RtlCopyMemory(output + NFP_SUBSCRIBED_PREFIX_SIZE, message, length);
    *information = static_cast<ULONG_PTR>(framed);
    return STATUS_SUCCESS;
}

NTSTATUS NFP_AnswerWithMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, WDFREQUEST request, PNFP_MESSAGE message,
                               PULONG_PTR information)
{
    *information = 0;
    PVOID output = nullptr;
    size_t outputLength = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, NFP_SUBSCRIBED_PREFIX_SIZE, &output, &outputLength);
    if (NT_SUCCESS(status))
        status = NFP_FrameSubscribedMessage(static_cast<PUCHAR>(output), outputLength, message->data, message->length,
                                            information);
    if (NT_SUCCESS(status))
        NFP_FreeMessage(message);
    else
        NFP_PutBackMessage(device, entry, message);
    return status;
}

WDFREQUEST NFP_TakeHeldRequest(PNFP_ENTRY entry)
{
    WDFREQUEST request = entry->pendingRequest;
    if (request == nullptr)
        return nullptr;
    entry->pendingRequest = nullptr;
    if (!entry->isPublication)
        entry->state = NFP_REQUEST_IDLE;
    // Cancelled already: the cancel routine completes it.
    return WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED ? nullptr : request;
}

VOID NFP_CompleteTakenRequest(PDEVICE_CONTEXT device, WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    WdfRequestCompleteWithInformation(request, status, information);
    DRV_ReleaseIoReference(device);
}

VOID NFP_CompleteWithQueuedMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry)
{
    if (entry->pendingRequest == nullptr || entry->state != NFP_REQUEST_HELD || IsListEmpty(&entry->messages))
        return;
    WDFREQUEST request = NFP_TakeHeldRequest(entry);
    if (request == nullptr)
        return; // the message stays queued for the next request
    PNFP_MESSAGE message = CONTAINING_RECORD(RemoveHeadList(&entry->messages), NFP_MESSAGE, links);
    ULONG_PTR information = 0;
    const NTSTATUS status = NFP_AnswerWithMessage(device, entry, request, message, &information);
    UTIL_GetTick100ns(&entry->timeStamp);
    NFP_CompleteTakenRequest(device, request, status, information);
}

NTSTATUS NFP_CompleteTransmitted(PDEVICE_CONTEXT device, const NFP_ENTRY* publication, BOOLEAN takeMutex)
{
    MutexScope scope(device, takeMutex);
    PNFP_ENTRY entry = NFP_FindEntryById(device, publication->id);
    if (entry != nullptr)
    {
        UTIL_GetTick100ns(&entry->timeStamp);
        entry->transmitted = 1;
        // A held request that its cancellation already owns reports nothing: the next request does.
        if (WDFREQUEST request = NFP_TakeHeldRequest(entry))
            NFP_CompleteTakenRequest(device, request, STATUS_SUCCESS, 0);
        else
            ++entry->unreportedTransmissions;
    }
    NFP_UpdateState(device, FALSE, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS NFP_CancelPending(PDEVICE_CONTEXT device, NTSTATUS completionStatus)
{
    MutexScope scope(device, TRUE);
    while (PNFP_ENTRY entry = NFP_FirstEntry(device, HoldsRequest, nullptr))
    {
        if (WDFREQUEST request = NFP_TakeHeldRequest(entry))
            NFP_CompleteTakenRequest(device, request, completionStatus, 0);
    }
    NFP_UpdateState(device, FALSE, nullptr);
    return STATUS_SUCCESS;
}

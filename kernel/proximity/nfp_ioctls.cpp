// The seven proximity I/O controls on publication and subscription handles, and the cancel routine of the
// requests they hold. Each handler runs on the caller's thread and does its work under the device mutex.
#include "proximity/ndef.h"
#include "proximity/nfp.h"

#include "core/device_mutex.h"
#include "core/file_names.h"
#include "core/io_routing.h"
#include "core/util.h"

namespace
{

// The first two payload bytes of an APDU-type publication, read as a little-endian word.
constexpr USHORT kApduExchange = 0x0000;
constexpr USHORT kApduAcquire = 0x0010;
constexpr USHORT kApduRelease = 0x0110;
constexpr ULONG kApduHeaderSize = 4;

// What a request's buffers must be; a breach is STATUS_INVALID_PARAMETER before anything else is looked at.
struct LengthRule
{
    size_t inputMin;
    size_t inputMax;
    size_t outputMin;
    size_t outputMax; // SIZE_MAX: not looked at
};

constexpr size_t kAny = ~size_t(0);
constexpr LengthRule kNoBuffers = {0, 0, 0, 0};
constexpr LengthRule kNoInput = {0, 0, 0, kAny};
constexpr LengthRule kWordOut = {0, 0, sizeof(ULONG), kAny};
constexpr LengthRule kMessageOut = {0, 0, NFP_SUBSCRIBED_PREFIX_SIZE, kAny};
constexpr LengthRule kPayloadIn = {1, kAny, 0, 0};

bool Breaks(WDFREQUEST request, const LengthRule& rule, size_t* inputLength = nullptr)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(request, &parameters);
    const size_t input = parameters.Parameters.DeviceIoControl.InputBufferLength;
    const size_t output = parameters.Parameters.DeviceIoControl.OutputBufferLength;
    if (inputLength != nullptr)
        *inputLength = input;
    return input < rule.inputMin || input > rule.inputMax || output < rule.outputMin ||
           (rule.outputMax != kAny && output > rule.outputMax);
}

struct FileQuery
{
    PFILE_OBJECT fileObject;
};

BOOLEAN IsEntryOfFile(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID* context)
{
    return entry->fileObject == static_cast<const FileQuery*>(context)->fileObject;
}

// The handle's entry. The router hands over the first record of the calling process, which for a process that
// also holds an ordinary handle is not the record the proximity handle was opened on: the file object decides.
PNFP_ENTRY EntryOfRequest(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    PFILE_OBJECT fileObject = DRV_GetRequestFileObject(request);
    if (fileObject == nullptr)
        return nullptr;
    if (PNFP_ENTRY entry = NFP_FindEntryByRequest(client, fileObject, FALSE))
        return entry;
    const FileQuery query = {fileObject};
    return NFP_FirstEntry(device, IsEntryOfFile, &query);
}

// Holds the request on the entry, marked cancelable. STATUS_CANCELLED when it was cancelled already: the caller
// completes it then.
NTSTATUS Hold(PNFP_ENTRY entry, WDFREQUEST request, LONG state)
{
    const NTSTATUS status = WdfRequestMarkCancelableEx(request, NFP_EvtRequestCancel);
    if (!NT_SUCCESS(status))
        return status;
    // The stamp follows changes of the request state only: a publication's stays the time its payload was set,
    // which decides the order publications go out in.
    if (entry->state != state)
        UTIL_GetTick100ns(&entry->timeStamp);
    entry->state = state;
    entry->pendingRequest = request;
    return STATUS_PENDING;
}

// A handler's work on its entry under the device mutex; the state is updated after it, whatever it did, and a new
// payload or a new waiter wakes the polling thread to be served at its next step.
template <typename Work> NTSTATUS UnderMutex(PDEVICE_CONTEXT device, bool wake, Work work)
{
    DRV_AcquireDeviceMutex(device);
    const NTSTATUS status = work();
    NFP_UpdateState(device, FALSE, nullptr);
    if (wake)
        KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
    DRV_ReleaseDeviceMutex(device);
    return status;
}

// The oldest queued message that has not expired; expired ones are freed on the way.
PNFP_MESSAGE PopFreshMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, ULONG64 now)
{
    while (PNFP_MESSAGE message = NFP_PopEntryMessage(device, entry, FALSE))
    {
        if (now - message->timeStamp <= NFP_MESSAGE_LIFETIME_100NS)
            return message;
        NFP_FreeMessage(message);
    }
    return nullptr;
}

NTSTATUS NextSubscribedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PNFP_ENTRY entry)
{
    if (entry == nullptr || entry->isPublication || entry->state == NFP_REQUEST_HELD)
        return STATUS_INVALID_DEVICE_STATE;
    if (!entry->enabled)
        return STATUS_CANCELLED;
    ULONG64 now = 0;
    UTIL_GetTick100ns(&now);
    PNFP_MESSAGE message = PopFreshMessage(device, entry, now);
    if (message == nullptr)
        return Hold(entry, request, NFP_REQUEST_HELD);

    // A buffer too small keeps the message first in line for the next request, as it arrived.
    ULONG_PTR information = 0;
    const NTSTATUS status = NFP_AnswerWithMessage(device, entry, request, message, &information);
    entry->timeStamp = now;
    entry->state = NFP_REQUEST_IDLE;
    WdfRequestSetInformation(request, information);
    return status;
}

// The rules of the APDU-type publications' first word; the payload has been checked to hold it.
NTSTATUS CheckApduPayload(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const UCHAR* payload, size_t length)
{
    const USHORT selector = static_cast<USHORT>(payload[0] | payload[1] << 8);
    if (selector == kApduExchange)
        return STATUS_SUCCESS;
    if ((selector != kApduAcquire && selector != kApduRelease) || length != kApduHeaderSize)
        return STATUS_INVALID_PARAMETER;
    const bool controlWaits = NFP_FindApduControlPublication(device, FALSE, TRUE) != nullptr ||
                              NFP_FindApduControlPublication(device, FALSE, FALSE) != nullptr;
    const bool held = device->proximity.apduReaderHeld != 0;
    if (controlWaits || (selector == kApduAcquire ? held : !held))
        return STATUS_INVALID_DEVICE_STATE;
    if (selector == kApduAcquire)
        entry->apduAcquire = 1;
    else
        entry->apduRelease = 1;
    return STATUS_SUCCESS;
}

// The payload must build into the publication's NDEF message; only then is it kept.
NTSTATUS BuildAndKeep(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const UCHAR* payload, size_t length)
{
    auto* work = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, NFP_BUFFER_SIZE, DRV_POOL_TAG));
    auto* copy = static_cast<PNFP_ENTRY>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NFP_ENTRY), DRV_POOL_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (work != nullptr && copy != nullptr)
    {
        NFP_CopyEntry(copy, entry);
        RtlCopyMemory(copy->payload, payload, length);
        copy->payloadLength = static_cast<ULONG>(length);
        ULONG built = 0;
        status = NDEF_BuildPublication(device, copy, work, NFP_BUFFER_SIZE, &built);
        if (NT_SUCCESS(status))
        {
            RtlCopyMemory(entry->payload, payload, length);
            entry->payloadLength = static_cast<ULONG>(length);
            UTIL_GetTick100ns(&entry->timeStamp);
        }
    }
    if (work != nullptr)
        ExFreePoolWithTag(work, DRV_POOL_TAG);
    if (copy != nullptr)
        ExFreePoolWithTag(copy, DRV_POOL_TAG);
    return status;
}

NTSTATUS SetPayload(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const UCHAR* payload, size_t length)
{
    if (entry == nullptr || !entry->isPublication || entry->payloadLength != 0 ||
        entry->state == NFP_REQUEST_PAYLOAD_READY)
        return STATUS_INVALID_DEVICE_STATE;
    entry->apduAcquire = 0;
    entry->apduRelease = 0;
    NTSTATUS status = BuildAndKeep(device, entry, payload, length);
    if (NT_SUCCESS(status) && entry->messageType == NFP_TYPE_APDU)
        status = CheckApduPayload(device, entry, payload, length);
    if (NT_SUCCESS(status))
        entry->state = NFP_REQUEST_PAYLOAD_READY;
    else
        entry->payloadLength = 0;
    return status;
}

NTSTATUS NextTransmittedMessage(WDFREQUEST request, PNFP_ENTRY entry)
{
    if (entry == nullptr || entry->state != NFP_REQUEST_PAYLOAD_READY || entry->pendingRequest != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    if (!entry->enabled)
        return STATUS_CANCELLED;
    if (entry->unreportedTransmissions != 0)
    {
        --entry->unreportedTransmissions;
        return STATUS_SUCCESS;
    }
    return Hold(entry, request, entry->state);
}

NTSTATUS Disable(PDEVICE_CONTEXT device, PNFP_ENTRY entry)
{
    if (entry == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    entry->enabled = 0;
    if (!entry->isPublication)
        NFP_FreeEntryMessages(device, entry, FALSE);
    if (WDFREQUEST held = NFP_TakeHeldRequest(entry))
        NFP_CompleteTakenRequest(device, held, STATUS_CANCELLED, 0);
    return STATUS_SUCCESS;
}

NTSTATUS Enable(PNFP_ENTRY entry)
{
    if (entry == nullptr || entry->enabled)
        return STATUS_INVALID_DEVICE_STATE;
    entry->enabled = 1;
    return STATUS_SUCCESS;
}

NTSTATUS AnswerWord(WDFREQUEST request, ULONG value)
{
    if (Breaks(request, kWordOut))
        return STATUS_INVALID_PARAMETER;
    PVOID output = nullptr;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof value, &output, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(output, &value, sizeof value);
    WdfRequestSetInformation(request, sizeof value);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS NFP_IoctlGetNextSubscribedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    if (Breaks(request, kMessageOut))
        return STATUS_INVALID_PARAMETER;
    return UnderMutex(device, true, [&] {
        return NextSubscribedMessage(device, request, EntryOfRequest(device, request, client));
    });
}

NTSTATUS NFP_IoctlSetPayload(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    size_t length = 0;
    if (Breaks(request, kPayloadIn, &length))
        return STATUS_INVALID_PARAMETER;
    if (length > NFP_MAX_MESSAGE_BYTES)
        return STATUS_INVALID_BUFFER_SIZE;
    PVOID input = nullptr;
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, length, &input, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    return UnderMutex(device, true, [&] {
        return SetPayload(device, EntryOfRequest(device, request, client), static_cast<const UCHAR*>(input), length);
    });
}

NTSTATUS NFP_IoctlGetNextTransmittedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    if (Breaks(request, kNoBuffers))
        return STATUS_INVALID_PARAMETER;
    return UnderMutex(device, false,
                      [&] { return NextTransmittedMessage(request, EntryOfRequest(device, request, client)); });
}

NTSTATUS NFP_IoctlDisable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    if (Breaks(request, kNoInput))
        return STATUS_INVALID_PARAMETER;
    return UnderMutex(device, false, [&] { return Disable(device, EntryOfRequest(device, request, client)); });
}

NTSTATUS NFP_IoctlEnable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    if (Breaks(request, kNoInput))
        return STATUS_INVALID_PARAMETER;
    return UnderMutex(device, false, [&] { return Enable(EntryOfRequest(device, request, client)); });
}

NTSTATUS NFP_IoctlGetMaxMessageBytes(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return AnswerWord(request, NFP_MAX_MESSAGE_BYTES);
}

NTSTATUS NFP_IoctlGetKilobytesPerSecond(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client)
{
    return AnswerWord(request, NFP_TRANSFER_KILOBYTES);
}

namespace
{

BOOLEAN HoldsThisRequest(PDEVICE_CONTEXT, PNFP_ENTRY entry, const VOID* context)
{
    return entry->pendingRequest == *static_cast<const WDFREQUEST*>(context);
}

} // namespace

VOID NFP_EvtRequestCancel(WDFREQUEST request)
{
    PDEVICE_CONTEXT device = DRV_GetDeviceContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
    DRV_AcquireDeviceMutex(device);
    // Only the entry that still holds this very request lets go of it: one that gave it up to a completion and
    // holds a newer request keeps that one.
    if (PNFP_ENTRY entry = NFP_FirstEntry(device, HoldsThisRequest, &request))
    {
        entry->pendingRequest = nullptr;
        if (!entry->isPublication)
            entry->state = NFP_REQUEST_IDLE;
    }
    NFP_CompleteTakenRequest(device, request, STATUS_CANCELLED, 0);
    NFP_UpdateState(device, FALSE, nullptr);
    DRV_ReleaseDeviceMutex(device);
}

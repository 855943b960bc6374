// Received NDEF messages: chunks reassembled, the first record classified into a kind and a type, and each
// enabled subscription that matches given its own message, to its held request or its queue.
//
// Decoding reads only the received store and fails before any subscription is touched; delivery runs under the
// device mutex.
#include "proximity/ndef.h"

#include "core/device_mutex.h"
#include "core/file_names.h"
#include "core/util.h"

namespace
{

constexpr char kBluetoothOob[] = "application/vnd.bluetooth.ep.oob";
constexpr ULONG kBluetoothOobLength = sizeof kBluetoothOob - 1; // 32


bool IsBluetoothOobType(const UCHAR* type, ULONG length)
{
    if (length != kBluetoothOobLength)
        return false;
    for (ULONG i = 0; i < length; ++i)
    {
        const UCHAR c = type[i] >= 'A' && type[i] <= 'Z' ? static_cast<UCHAR>(type[i] + ('a' - 'A')) : type[i];
        if (c != static_cast<UCHAR>(kBluetoothOob[i]))
            return false;
    }
    return true;
}

VOID WriteBigEndian32(PUCHAR at, ULONG64 value)
{
    for (ULONG i = 0; i < 4; ++i)
        at[i] = static_cast<UCHAR>(value >> (24 - 8 * i));
}

// A chunked first record: its chunks joined into one record of the message field, the work copy kept as received.
NTSTATUS Reassemble(PNDEF_RECEIVED_STORE store)
{
    const UCHAR* source = store->workCopy;
    const ULONG64 length = store->workCopyLength;
    ULONG64 offset = 0;
    ULONG64 out = 0;
    ULONG64 total = 0;
    NDEF_RECORD first{};
    bool ended = false;
    while (offset < length)
    {
        if (ended)
            return STATUS_DATA_ERROR; // a record behind the terminating chunk
        NDEF_RECORD record;
        const NTSTATUS status = NDEF_ParseRecord(source + offset, static_cast<SIZE_T>(length - offset), &record);
        if (!NT_SUCCESS(status))
            return status;
        const bool isFirst = offset == 0;
        if ((!record.chunk && record.tnf != NDEF_TNF_UNCHANGED) || (!isFirst && record.tnf != NDEF_TNF_UNCHANGED))
            return STATUS_DATA_ERROR;
        if (isFirst)
        {
            first = record;
            RtlCopyMemory(store->message, source, static_cast<SIZE_T>(record.length));
            store->message[0] = static_cast<UCHAR>((record.flags & ~NDEF_FLAG_CF) | NDEF_FLAG_MB | NDEF_FLAG_ME);
            out = record.length;
        }
        else
        {
            RtlCopyMemory(store->message + out, record.payload, record.payloadLength);
            out += record.payloadLength;
        }
        total += record.payloadLength;
        ended = !record.chunk;
        offset += record.length;
    }
    if (!ended || total == 0)
        return STATUS_DATA_ERROR; // the last chunk never came, or nothing came at all
    if (first.flags & NDEF_FLAG_SR)
    {
        if (total < NDEF_SHORT_PAYLOAD)
            store->message[2] = static_cast<UCHAR>(total);
        else
        {
            // The short form cannot say the joined length: the header grows by the three bytes it needs.
            if (out + 3 > sizeof store->message)
                return STATUS_DATA_ERROR;
            RtlMoveMemory(store->message + 6, store->message + 3, static_cast<SIZE_T>(out - 3));
            store->message[0] &= static_cast<UCHAR>(~NDEF_FLAG_SR);
            WriteBigEndian32(store->message + 2, total);
            out += 3;
        }
    }
    else
        WriteBigEndian32(store->message + 2, total);
    store->messageLength = static_cast<ULONG>(out);
    return STATUS_SUCCESS;
}

VOID KeepType(PNDEF_RECEIVED_STORE store, const NDEF_RECORD& record)
{
    RtlCopyMemory(store->type, record.type, record.typeLength);
    store->type[record.typeLength] = 0;
    for (ULONG i = 0; i <= record.typeLength; ++i)
        store->typeWide[i] = store->type[i];
    store->typeLength = record.typeLength;
}

VOID KeepPayload(PNDEF_RECEIVED_STORE store, const UCHAR* bytes, ULONG64 length)
{
    RtlCopyMemory(store->payload, bytes, static_cast<SIZE_T>(length));
    store->payloadLength = static_cast<ULONG>(length);
}

NTSTATUS KeepUri(PDEVICE_CONTEXT device, PNDEF_RECEIVED_STORE store, const NDEF_RECORD& record)
{
    ULONG bytes = 0;
    const NTSTATUS status = NDEF_DecodeUri(device, record.payload, record.payloadLength,
                                           reinterpret_cast<PWCHAR>(store->payload), sizeof store->payload, &bytes,
                                           nullptr, nullptr);
    store->payloadLength = NT_SUCCESS(status) ? bytes : 0;
    return status;
}

// The first "U" record of a Smart Poster gives its URI; every record in it needs a payload.
NTSTATUS KeepSmartPosterUri(PDEVICE_CONTEXT device, PNDEF_RECEIVED_STORE store, const NDEF_RECORD& poster)
{
    bool found = false;
    for (ULONG64 offset = 0; offset < poster.payloadLength;)
    {
        NDEF_RECORD nested;
        NTSTATUS status =
            NDEF_ParseRecord(poster.payload + offset, static_cast<SIZE_T>(poster.payloadLength - offset), &nested);
        if (!NT_SUCCESS(status))
            return status;
        if (nested.payloadLength == 0)
            return STATUS_NOT_SUPPORTED;
        if (!found && nested.tnf == NDEF_TNF_WELL_KNOWN && NDEF_IsRecordType(nested, "U"))
        {
            status = KeepUri(device, store, nested);
            if (!NT_SUCCESS(status))
                return status;
            found = true;
        }
        offset += nested.length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ClassifyWellKnown(PDEVICE_CONTEXT device, PNDEF_RECEIVED_STORE store, const NDEF_RECORD& record)
{
    KeepType(store, record);
    if (NDEF_IsRecordType(record, "Sp"))
        return KeepSmartPosterUri(device, store, record);
    if (NDEF_IsRecordType(record, "U") && record.payloadLength != 0)
        return KeepUri(device, store, record);
    return STATUS_SUCCESS; // "T", "Hs", "Hr", "Hc", "Gc", "Sig" and the rest: the type alone
}

// Kind, kept type and kept payload of the message by its first record.
NTSTATUS Classify(PDEVICE_CONTEXT device, PNDEF_RECEIVED_STORE store)
{
    NDEF_RECORD record;
    const NTSTATUS status = NDEF_ParseRecord(store->message, store->messageLength, &record);
    if (!NT_SUCCESS(status))
        return status;
    switch (record.tnf)
    {
        case NDEF_TNF_WELL_KNOWN: store->kind = NDEF_KIND_WELL_KNOWN; return ClassifyWellKnown(device, store, record);
        case NDEF_TNF_MEDIA:
            store->kind = NDEF_KIND_MIME;
            KeepType(store, record);
            KeepPayload(store, record.payload, record.payloadLength);
            return STATUS_SUCCESS;
        case NDEF_TNF_ABSOLUTE:
        case NDEF_TNF_EXTERNAL:
            if (record.typeLength == 0)
                return STATUS_NOT_SUPPORTED;
            store->kind = record.tnf == NDEF_TNF_ABSOLUTE ? NDEF_KIND_URI : NDEF_KIND_EXTERNAL;
            KeepType(store, record);
            if (record.tnf == NDEF_TNF_ABSOLUTE && NDEF_IsRecordType(record, "U"))
                return KeepUri(device, store, record);
            KeepPayload(store, record.payload, record.payloadLength);
            return STATUS_SUCCESS;
        default:
            store->kind = record.tnf == NDEF_TNF_UNKNOWN ? NDEF_KIND_UNKNOWN : NDEF_KIND_ANY;
            KeepPayload(store, store->message, store->messageLength);
            return STATUS_SUCCESS;
    }
}

NTSTATUS Decode(PDEVICE_CONTEXT device, PNDEF_RECEIVED_STORE store)
{
    if (store->messageLength > sizeof store->message)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(store->workCopy, store->message, store->messageLength);
    store->workCopyLength = store->messageLength;
    RtlZeroMemory(store->type, sizeof store->type);
    RtlZeroMemory(store->typeWide, sizeof store->typeWide);
    store->typeLength = 0;
    store->kind = NDEF_KIND_ANY;
    store->payloadLength = 0;
    if (store->message[0] & NDEF_FLAG_CF)
    {
        if ((device->proximity.proximityFeatures & NFP_FEATURE_CHUNKED_RECORDS) == 0)
            return STATUS_NOT_SUPPORTED;
        const NTSTATUS status = Reassemble(store);
        if (!NT_SUCCESS(status))
            return status;
    }
    return Classify(device, store);
}

// What one subscription gets of the decoded message: a view into the store, or into the entry's own buffer for
// a message that the subscription's type frames itself.
struct Delivery
{
    const UCHAR* bytes = nullptr;
    ULONG64 length = 0;
};

bool SubtypeEquals(const NFP_ENTRY* entry, const NDEF_RECEIVED_STORE* store, bool foldCase)
{
    if (entry->subtypeLength != store->typeLength)
        return false;
    if (entry->subtypeLength == 0)
        return true;
    if (foldCase)
        return UTIL_CompareNoCaseW(entry->subtype, store->typeWide, static_cast<SIZE_T>(entry->subtypeLength));
    for (ULONG64 i = 0; i < entry->subtypeLength; ++i)
        if (entry->subtype[i] != store->typeWide[i])
            return false;
    return true;
}

Delivery ForNdef(const NFP_ENTRY* entry, const NDEF_RECEIVED_STORE* store)
{
    const bool anyWellKnown = entry->ndefKind == NDEF_KIND_WELL_KNOWN && entry->subtypeLength == 0;
    const bool match =
        entry->ndefKind == NDEF_KIND_ANY ||
        (anyWellKnown ? store->kind == NDEF_KIND_WELL_KNOWN
                      : ULONG(entry->ndefKind) == store->kind &&
                            SubtypeEquals(entry, store, entry->ndefKind == NDEF_KIND_EXTERNAL));
    if (!match)
        return {};
    return {store->workCopy, store->workCopyLength}; // chunks as they came
}

Delivery ForUri(const NDEF_RECEIVED_STORE* store)
{
    const bool fromUriRecord = store->typeLength == 1 && store->type[0] == 'U';
    const bool fromPoster = store->typeLength == 2 && store->type[0] == 'S' && store->type[1] == 'p';
    if (store->kind != NDEF_KIND_WELL_KNOWN || store->payloadLength == 0 || !(fromUriRecord || fromPoster))
        return {};
    return {store->payload, store->payloadLength};
}

// Without a MIME type of its own the subscription gets the type ahead of the payload, framed in its own buffer.
Delivery ForMime(PNFP_ENTRY entry, const NDEF_RECEIVED_STORE* store)
{
    if (store->kind != NDEF_KIND_MIME || store->payloadLength == 0)
        return {};
    if (entry->subtypeLength != 0)
        return SubtypeEquals(entry, store, false) ? Delivery{store->payload, store->payloadLength} : Delivery{};
    if (ULONG64(NDEF_MIME_FIELD) + store->payloadLength > sizeof entry->payload)
        return {};
    RtlZeroMemory(entry->payload, NDEF_MIME_FIELD);
    RtlCopyMemory(entry->payload, store->type, static_cast<SIZE_T>(store->typeLength));
    RtlCopyMemory(entry->payload + NDEF_MIME_FIELD, store->payload, store->payloadLength);
    return {entry->payload, NDEF_MIME_FIELD + ULONG64(store->payloadLength)};
}

Delivery ForAbsoluteUri(const NFP_ENTRY* entry, const NDEF_RECEIVED_STORE* store)
{
    if (store->kind != NDEF_KIND_URI || store->payloadLength == 0 || entry->subtypeLength == 0 ||
        !SubtypeEquals(entry, store, false))
        return {};
    return {store->payload, store->payloadLength};
}

// The Bluetooth out-of-band record: the first record itself, or the first such record behind a Handover Select.
Delivery ForPairing(const NDEF_RECEIVED_STORE* store)
{
    NDEF_RECORD record;
    if (!NT_SUCCESS(NDEF_ParseRecord(store->message, store->messageLength, &record)))
        return {};
    if (record.tnf == NDEF_TNF_MEDIA && IsBluetoothOobType(record.type, record.typeLength))
        return {record.payload, record.payloadLength};
    if (record.tnf != NDEF_TNF_WELL_KNOWN || !NDEF_IsRecordType(record, "Hs"))
        return {};
    for (ULONG64 offset = record.length; offset < store->messageLength;)
    {
        NDEF_RECORD next;
        if (!NT_SUCCESS(NDEF_ParseRecord(store->message + offset,
                                         static_cast<SIZE_T>(store->messageLength - offset), &next)))
            return {};
        if (IsBluetoothOobType(next.type, next.typeLength) && next.payloadLength != 0)
            return {next.payload, next.payloadLength};
        offset += next.length;
    }
    return {};
}

Delivery MessageFor(PNFP_ENTRY entry, const NDEF_RECEIVED_STORE* store)
{
    switch (entry->messageType)
    {
        case NFP_TYPE_NDEF: return ForNdef(entry, store);
        case NFP_TYPE_WINDOWS_URI: return ForUri(store);
        case NFP_TYPE_WINDOWS_MIME: return ForMime(entry, store);
        case NFP_TYPE_WINDOWS: return ForAbsoluteUri(entry, store);
        case NFP_TYPE_PAIRING_BLUETOOTH: return ForPairing(store);
        default: return {}; // arrival, departure, writeable-tag and APDU subscriptions are served by the tag events
    }
}

VOID DeliverTo(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const Delivery& delivery, ULONG64 now)
{
    if (delivery.bytes == nullptr || delivery.length == 0 || delivery.length > NFP_BUFFER_SIZE)
        return;
    if (delivery.bytes != entry->payload)
        RtlCopyMemory(entry->payload, delivery.bytes, static_cast<SIZE_T>(delivery.length));
    entry->payloadLength = static_cast<ULONG>(delivery.length);
    // Above NFP_MAX_MESSAGE_BYTES the queue refuses it: a message no application buffer is promised to hold.
    if (!NT_SUCCESS(NFP_QueueMessage(device, entry, FALSE, TRUE, entry->payload, entry->payloadLength, now)))
        return;
    NFP_CompleteWithQueuedMessage(device, entry);
}

struct DeliveryPass
{
    PNDEF_RECEIVED_STORE store;
    ULONG64 now;
};

// Never true: the walk visits every subscription.
BOOLEAN OfferTo(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const VOID* context)
{
    const auto* pass = static_cast<const DeliveryPass*>(context);
    if (entry->isPublication)
        return FALSE;
    entry->payloadLength = 0;
    entry->transmitted = 0;
    if (!entry->enabled)
        return FALSE;
    if (device->proximity.apduMode && entry->owner != device->proximity.apduOwnerProcess)
        return FALSE;
    DeliverTo(device, entry, MessageFor(entry, pass->store), pass->now);
    return FALSE;
}

} // namespace

NTSTATUS NFP_DispatchReceived(PDEVICE_CONTEXT device, BOOLEAN newMessage)
{
    if (!newMessage)
        return STATUS_SUCCESS;
    PNDEF_RECEIVED_STORE store = &device->proximity.received;
    if (store->messageLength == 0)
        return STATUS_SUCCESS;
    NTSTATUS status = Decode(device, store);
    if (!NT_SUCCESS(status))
        return status;
    store->messageValid = 1;
    DeliveryPass pass = {store, 0};
    UTIL_GetTick100ns(&pass.now);
    DRV_AcquireDeviceMutex(device);
    NFP_FirstEntry(device, OfferTo, &pass);
    store->messageValid = 0;
    NFP_UpdateState(device, FALSE, nullptr);
    DRV_ReleaseDeviceMutex(device);
    return STATUS_SUCCESS;
}

NTSTATUS NFP_DeliverPeerMessage(PDEVICE_CONTEXT device, const UCHAR* message, ULONG length)
{
    // Refused on any system: the length comes from the peer, whatever the caller checked.
    if (length > NFP_BUFFER_SIZE || (message == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
        return STATUS_SUCCESS;
    PNDEF_RECEIVED_STORE store = &device->proximity.received;
    RtlZeroMemory(store, sizeof *store);
    if (length != 0)
        RtlCopyMemory(store->message, message, length);
    store->messageLength = length;
    NFP_DispatchReceived(device, TRUE);
    return STATUS_SUCCESS;
}

// The NDEF readers of Type 1 to 4 tags: the TLV walks of Type 1 and Type 2 memory, the attribute block of Type 3 and
// the NDEF file of Type 4.
#include "proximity/ndef_tags.h"

#include "card/card_mifare.h"
#include "card/card_qantor.h"
#include "card/card_qantor_commands.h"
#include "card/card_tag_probe.h"
#include "card/card_type1.h"
#include "card/isodep.h"

namespace
{

PTARGET_INFO CurrentCard(PDEVICE_CONTEXT device)
{
    return &device->worker.currentCard;
}

PCLIENT_RECORD ClientOrDevice(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return client != nullptr ? client : &device->worker.deviceClient;
}

ULONG BigEndian16(const UCHAR* bytes)
{
    return static_cast<ULONG>(bytes[0]) << 8 | bytes[1];
}

// Checks a control TLV's value (3 bytes or more) and marks the record as the area it names asks.
typedef NTSTATUS (*CONTROL_CHECK)(PTARGET_INFO record, UCHAR tag, const UCHAR* value, ULONG dataSize);

struct TlvWalk
{
    const UCHAR* area;
    ULONG start;
    ULONG end; // the data area's end: nothing at or past it is read
    CONTROL_CHECK control;
    // Results: the NDEF place (the message TLV, the terminator, or where the walk ended) and the message.
    ULONG place;
    ULONG messageAt;
    ULONG messageLength;
};

// The length field at `at`: one byte, or 0xFF and two bytes big-endian. FALSE when it runs past the area.
bool ReadTlvLength(const TlvWalk& walk, ULONG at, ULONG* length, ULONG* header)
{
    if (at + 1 >= walk.end)
        return false;
    if (walk.area[at + 1] != NDEF_TLV_LONG_LENGTH)
    {
        *length = walk.area[at + 1];
        *header = NDEF_TLV_SHORT_HEADER;
        return true;
    }
    if (at + 3 >= walk.end)
        return false;
    *length = BigEndian16(walk.area + at + 2);
    *header = NDEF_TLV_LONG_HEADER;
    return true;
}

// Walks the TLVs from walk->start to the NDEF TLV or the terminator. A control TLV ends where its value ends; a TLV
// whose value runs past the area, or a message longer than the message field, is malformed.
NTSTATUS WalkTlvs(PTARGET_INFO record, TlvWalk* walk)
{
    walk->messageAt = 0;
    walk->messageLength = 0;
    ULONG at = walk->start;
    while (at < walk->end)
    {
        const UCHAR tag = walk->area[at];
        if (tag == NDEF_TLV_NULL)
        {
            ++at;
            continue;
        }
        if (tag == NDEF_TLV_TERMINATOR)
            break;
        ULONG length = 0;
        ULONG header = 0;
        if (!ReadTlvLength(*walk, at, &length, &header) || ULONG64(at) + header + length > walk->end)
            return STATUS_NOT_SUPPORTED;
        const ULONG valueAt = at + header;
        if (tag == NDEF_TLV_MESSAGE)
        {
            if (length > NFP_BUFFER_SIZE)
                return STATUS_NOT_SUPPORTED;
            walk->messageAt = valueAt;
            walk->messageLength = length;
            break;
        }
        if (tag != NDEF_TLV_LOCK_CONTROL && tag != NDEF_TLV_MEMORY_CONTROL)
            return STATUS_NOT_SUPPORTED;
        if (length < NDEF_TLV_CONTROL_VALUE)
            return STATUS_NOT_SUPPORTED;
        const NTSTATUS status = walk->control(record, tag, walk->area + valueAt, walk->end);
        if (!NT_SUCCESS(status))
            return status;
        at = valueAt + length;
    }
    walk->place = at;
    return STATUS_SUCCESS;
}

// The walk's message into the received store, and the place and capacity it found into the record.
VOID KeepWalk(PDEVICE_CONTEXT device, PTARGET_INFO record, const TlvWalk& walk, BOOLEAN longForm)
{
    PNDEF_RECEIVED_STORE store = &device->proximity.received;
    if (walk.messageLength != 0)
    {
        RtlZeroMemory(store, sizeof *store);
        RtlCopyMemory(store->message, walk.area + walk.messageAt, walk.messageLength);
        store->messageLength = walk.messageLength;
    }
    record->lNdefPlace = static_cast<LONG>(walk.place);
    record->lNdefCapacity = NDEF_CapacityAt(walk.place, walk.end, longForm);
}

// ---- Type 1 ----

bool IsDynamicType1(const TARGET_INFO* record)
{
    return record->identity.ucSubtype == CARD_SUBTYPE_TOPAZ_512;
}

NTSTATUS CheckType1Control(PTARGET_INFO record, UCHAR tag, const UCHAR* value, ULONG)
{
    const bool lock = tag == NDEF_TLV_LOCK_CONTROL;
    if (lock ? (value[1] < 8 || value[2] != NDEF_T1_LOCK_PAGE_CONTROL)
             : (value[1] == 0 || (value[2] & 0x0F) != NDEF_T1_MEMORY_PAGE_SIZE))
        return STATUS_NOT_SUPPORTED;
    const ULONG first = (value[0] & 0x0F) + (value[0] >> 4) * CARD_TYPE1_BLOCK_SIZE;
    const ULONG size = lock ? value[1] / 8u : value[1];
    const ULONG areasEnd = IsDynamicType1(record) ? NDEF_T1_DYNAMIC_AREAS_END : NDEF_T1_STATIC_AREAS_END;
    if (first < NDEF_T1_RESERVED_FROM || first + size > areasEnd)
        return STATUS_NOT_SUPPORTED;
    if (lock)
    {
        const UCHAR* asRead = record->TagImageAsRead + CARD_T1_IMAGE_HEAD;
        for (ULONG i = first; i < first + size; ++i)
            if (asRead[i] != 0)
                record->bReadOnly = 1;
    }
    return STATUS_SUCCESS;
}

// ---- Type 2 ----

NTSTATUS CheckType2Control(PTARGET_INFO record, UCHAR tag, const UCHAR* value, ULONG dataSize)
{
    const ULONG address = (ULONG(value[0]) >> 4 << (value[2] & 0x0F)) + (value[0] & 0x0F);
    const ULONG size = tag == NDEF_TLV_LOCK_CONTROL ? value[1] / 8u : value[1];
    if (address < NDEF_T2_DATA_BYTE || size == 0 || address - NDEF_T2_DATA_BYTE < dataSize)
        return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

// ---- Type 4 ----

const UCHAR* Type4Cc(const TARGET_INFO* record)
{
    return record->TagCc + CARD_T2_CC_SIZE;
}

} // namespace

LONG NDEF_CapacityAt(ULONG place, ULONG end, BOOLEAN longForm)
{
    if (place >= end || end - place < NDEF_TLV_SHORT_HEADER)
        return 0;
    ULONG capacity = end - place - NDEF_TLV_SHORT_HEADER;
    if (longForm && capacity > NDEF_TLV_SHORT_MAX)
        capacity -= NDEF_TLV_LONG_HEADER - NDEF_TLV_SHORT_HEADER;
    return static_cast<LONG>(capacity);
}

// The area a TLV walk covers, shared with the writers: the data area's end within the bytes the reader holds.
ULONG NDEF_Type1AreaEnd(const TARGET_INFO* record)
{
    const LONG size = record->lTagDataSize;
    const ULONG image = CARD_TAG_IMAGE_SIZE - CARD_T1_IMAGE_HEAD;
    return size <= 0 ? 0 : (ULONG(size) < image ? ULONG(size) : image);
}

ULONG NDEF_Type2AreaEnd(const TARGET_INFO* record)
{
    const LONG size = record->lTagDataSize;
    // Pages past 255 cannot be addressed by a READ or WRITE of one page-number byte.
    const ULONG addressable = (NDEF_T2_LAST_PAGE + 1 - NDEF_T2_DATA_PAGE) * CARD_MIFARE_PAGE_SIZE;
    return size <= 0 ? 0 : (ULONG(size) < addressable ? ULONG(size) : addressable);
}

BOOLEAN NDEF_IsNdefTag(const TARGET_INFO* card)
{
    return card->tagType >= NFC_TAG_TYPE_1 && card->tagType <= NFC_TAG_TYPE_4B;
}

NTSTATUS NDEF_ReadType1(PDEVICE_CONTEXT device, PCLIENT_RECORD)
{
    PTARGET_INFO record = CurrentCard(device);
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (record->lNdefCapacity <= 0 || (subtype != CARD_SUBTYPE_TOPAZ_96 && subtype != CARD_SUBTYPE_TOPAZ_512))
        return STATUS_NOT_SUPPORTED;
    TlvWalk walk = {record->TagImage + CARD_T1_IMAGE_HEAD, NDEF_T1_DATA_START, NDEF_Type1AreaEnd(record),
                    CheckType1Control};
    const NTSTATUS status = WalkTlvs(record, &walk);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG lowest = IsDynamicType1(record) ? NDEF_T1_MIN_PLACE_DYNAMIC : NDEF_T1_DATA_START;
    if (walk.place < lowest)
        return STATUS_NOT_SUPPORTED;
    KeepWalk(device, record, walk, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS NDEF_ReadType2(PDEVICE_CONTEXT device, PCLIENT_RECORD)
{
    PTARGET_INFO record = CurrentCard(device);
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    const ULONG end = NDEF_Type2AreaEnd(record);
    if ((subtype != CARD_SUBTYPE_ULTRALIGHT && subtype != CARD_SUBTYPE_ULTRALIGHT_C) || record->lNdefCapacity <= 0 ||
        end == 0)
        return STATUS_NOT_SUPPORTED;
    // Whole 16-byte reads; the last may cover pages past the area, which the walk never looks at.
    const ULONG reads = (end + CARD_MIFARE_BLOCK_SIZE - 1) / CARD_MIFARE_BLOCK_SIZE;
    auto* area = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, reads * CARD_MIFARE_BLOCK_SIZE, DRV_POOL_TAG));
    if (area == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = NDEF_ReadType2Area(device, record, area, reads);
    if (NT_SUCCESS(status))
    {
        TlvWalk walk = {area, 0, end, CheckType2Control};
        status = WalkTlvs(record, &walk);
        if (NT_SUCCESS(status))
            KeepWalk(device, record, walk, FALSE);
    }
    ExFreePoolWithTag(area, DRV_POOL_TAG);
    return status;
}

NTSTATUS NDEF_ReadType2Area(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR area, ULONG reads)
{
    const ULONG pagesPerRead = CARD_MIFARE_BLOCK_SIZE / CARD_MIFARE_PAGE_SIZE;
    for (ULONG i = 0; i < reads; ++i)
    {
        const NTSTATUS status = CARD_MifareRead(device, record, static_cast<UCHAR>(NDEF_T2_DATA_PAGE + i * pagesPerRead),
                                                area + i * CARD_MIFARE_BLOCK_SIZE, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NDEF_QantorBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN write, ULONG firstBlock, ULONG count,
                           PUCHAR data, PUCHAR flags)
{
    if (count == 0 || count > NDEF_T3_READ_RUN)
        return STATUS_INVALID_PARAMETER;
    const USHORT code = write ? QANTOR_SERVICE_NDEF_WRITE : QANTOR_SERVICE_NDEF;
    const UCHAR service[2] = {static_cast<UCHAR>(code), static_cast<UCHAR>(code >> 8)};
    UCHAR list[NDEF_T3_READ_RUN * NDEF_T3_ELEMENT];
    for (ULONG i = 0; i < count; ++i)
    {
        const ULONG block = firstBlock + i;
        list[i * NDEF_T3_ELEMENT] = 0x00;
        list[i * NDEF_T3_ELEMENT + 1] = static_cast<UCHAR>(block);
        list[i * NDEF_T3_ELEMENT + 2] = static_cast<UCHAR>(block >> 8);
    }
    const ULONG listLength = count * NDEF_T3_ELEMENT;
    if (write)
        return CARD_QantorWriteBlocks(device, record, 1, service, count, list, listLength, data, flags);
    ULONG read = 0;
    const NTSTATUS status = CARD_QantorReadBlocks(device, record, 1, service, count, list, listLength, flags, &read,
                                                  data, count * QANTOR_BLOCK_SIZE);
    const bool refused = flags[0] != 0 || flags[1] != 0;
    if (NT_SUCCESS(status) && !refused && read != count)
        return STATUS_DATA_ERROR;
    return status;
}

NTSTATUS NDEF_ReadType3(PDEVICE_CONTEXT device, PCLIENT_RECORD)
{
    PTARGET_INFO record = CurrentCard(device);
    const UCHAR* aib = record->identity.qantor.AttributeInfo;
    if (aib[NDEF_T3_WRITE_FLAG] != 0)
        return STATUS_UNRECOGNIZED_MEDIA;
    if (aib[NDEF_T3_NBW] == 0)
        record->bReadOnly = 1;
    const ULONG length = ULONG(aib[NDEF_T3_LN]) << 16 | BigEndian16(aib + NDEF_T3_LN + 1);
    if (aib[NDEF_T3_NBR] == 0)
        return STATUS_NOT_SUPPORTED;
    if (length == 0)
        return STATUS_UNRECOGNIZED_MEDIA;
    if (length > NDEF_TAG_MESSAGE_MAX)
        return STATUS_NOT_SUPPORTED;
    const ULONG blocks = (length + QANTOR_BLOCK_SIZE - 1) / QANTOR_BLOCK_SIZE;
    if (blocks > NDEF_T3_MAX_BLOCKS || blocks > BigEndian16(aib + NDEF_T3_NMAXB))
        return STATUS_NOT_SUPPORTED;
    const ULONG run = aib[NDEF_T3_NBR] < NDEF_T3_READ_RUN ? aib[NDEF_T3_NBR] : NDEF_T3_READ_RUN;

    PNDEF_RECEIVED_STORE store = &device->proximity.received;
    RtlZeroMemory(store, sizeof *store);
    for (ULONG done = 0; done < blocks;)
    {
        const ULONG count = blocks - done < run ? blocks - done : run;
        UCHAR flags[2] = {};
        const NTSTATUS status =
            NDEF_QantorBlocks(device, record, FALSE, 1 + done, count, store->message + done * QANTOR_BLOCK_SIZE, flags);
        if (!NT_SUCCESS(status))
            return status;
        // The card refused the read: its data cannot be trusted to be an empty, writable tag.
        if (flags[0] != 0 || flags[1] != 0)
        {
            RtlZeroMemory(store, sizeof *store);
            record->bReadOnly = 1;
            return STATUS_DATA_ERROR;
        }
        done += count;
    }
    // The bytes of the last block beyond Ln are no part of the message.
    RtlZeroMemory(store->message + length, blocks * QANTOR_BLOCK_SIZE - length);
    store->messageLength = length;
    return STATUS_SUCCESS;
}

NTSTATUS NDEF_SelectNdefFile(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const UCHAR* cc = Type4Cc(CurrentCard(device));
    const UCHAR select[] = {0x00, 0xA4, 0x00, static_cast<UCHAR>(cc[NDEF_T4_CC_VERSION] == NDEF_T4_MAPPING_V2 ? 0x0C : 0x00),
                            0x02, cc[NDEF_T4_CC_FILE_ID], cc[NDEF_T4_CC_FILE_ID + 1]};
    UCHAR answer[NDEF_T4_ANSWER_SIZE];
    ULONG received = 0;
    const NTSTATUS status = NDEF_Type4Exchange(device, client, select, sizeof select, answer, &received);
    if (!NT_SUCCESS(status))
        return status;
    return NDEF_IsStatusOk(answer, received, 0) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS NDEF_Type4Exchange(PDEVICE_CONTEXT device, PCLIENT_RECORD client, const UCHAR* apdu, ULONG length,
                            PUCHAR answer, PULONG received)
{
    *received = 0;
    return ISODEP_TransceiveCurrent(device, apdu, length, answer, NDEF_T4_ANSWER_SIZE, received, 0, nullptr,
                                    ClientOrDevice(device, client));
}

BOOLEAN NDEF_IsStatusOk(const UCHAR* answer, ULONG received, ULONG dataLength)
{
    return received == dataLength + NDEF_T4_STATUS_WORD && answer[dataLength] == 0x90 && answer[dataLength + 1] == 0x00;
}

ULONG NDEF_Type4Limit(const TARGET_INFO* record, ULONG field, ULONG cap)
{
    const ULONG limit = BigEndian16(Type4Cc(record) + field);
    return limit < cap ? limit : cap;
}

NTSTATUS NDEF_ReadType4(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    PTARGET_INFO record = CurrentCard(device);
    NTSTATUS status = NDEF_SelectNdefFile(device, client);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR readNlen[] = {0x00, 0xB0, 0x00, 0x00, NDEF_T4_NLEN_SIZE};
    UCHAR answer[NDEF_T4_ANSWER_SIZE];
    ULONG received = 0;
    status = NDEF_Type4Exchange(device, client, readNlen, sizeof readNlen, answer, &received);
    if (!NT_SUCCESS(status))
        return status;
    if (!NDEF_IsStatusOk(answer, received, NDEF_T4_NLEN_SIZE))
        return STATUS_UNRECOGNIZED_MEDIA;
    const ULONG nlen = BigEndian16(answer);
    if (nlen == 0 || LONG(nlen) > record->lNdefCapacity)
        return STATUS_UNRECOGNIZED_MEDIA;
    if (nlen > NDEF_TAG_MESSAGE_MAX)
        return STATUS_NOT_SUPPORTED;

    // A short READ BINARY asks for at most 256 bytes; the first one also carries NLEN. The probe saw MLe of 15 or
    // more, so a piece is never empty.
    const ULONG piece = NDEF_Type4Limit(record, NDEF_T4_CC_MLE, NDEF_T4_MAX_LE) - NDEF_T4_NLEN_SIZE;
    if (piece == 0 || piece > NDEF_T4_MAX_LE)
        return STATUS_NOT_SUPPORTED;
    PNDEF_RECEIVED_STORE store = &device->proximity.received;
    RtlZeroMemory(store, sizeof *store);
    for (ULONG done = 0; done < nlen;)
    {
        const ULONG count = nlen - done < piece ? nlen - done : piece;
        const ULONG skip = done == 0 ? NDEF_T4_NLEN_SIZE : 0;
        const ULONG offset = done == 0 ? 0 : done + NDEF_T4_NLEN_SIZE;
        const ULONG asked = count + skip;
        const UCHAR read[] = {0x00, 0xB0, static_cast<UCHAR>(offset >> 8), static_cast<UCHAR>(offset),
                              static_cast<UCHAR>(asked)};
        status = NDEF_Type4Exchange(device, client, read, sizeof read, answer, &received);
        if (!NT_SUCCESS(status))
            return status;
        if (!NDEF_IsStatusOk(answer, received, asked))
        {
            RtlZeroMemory(store, sizeof *store);
            return STATUS_UNRECOGNIZED_MEDIA;
        }
        RtlCopyMemory(store->message + done, answer + skip, count);
        done += count;
    }
    store->messageLength = nlen;
    return STATUS_SUCCESS;
}

// The NDEF writers of Type 1 to 4 tags. Each builds the new content whole and checks it against the data area
// before the first command, writes only what changes, and keeps the tag's "no message" mark (magic number, NDEF
// length, write flag, NLEN) until the message is complete.
#include "proximity/ndef_tags.h"

#include "card/card_mifare.h"
#include "card/card_qantor.h"
#include "card/card_tag_probe.h"
#include "card/card_type1.h"
#include "card/isodep.h"

namespace
{

PTARGET_INFO CurrentCard(PDEVICE_CONTEXT device)
{
    return &device->worker.currentCard;
}

// The checks of every writer, before anything is sent.
NTSTATUS CheckWritable(const TARGET_INFO* record, ULONG length)
{
    if (record->bReadOnly)
        return STATUS_MEDIA_WRITE_PROTECTED;
    if (length == 0)
        return STATUS_INVALID_PARAMETER;
    if (record->lNdefCapacity < 0 || ULONG(record->lNdefCapacity) < length || length > NDEF_TAG_MESSAGE_MAX)
        return STATUS_BUFFER_OVERFLOW;
    return STATUS_SUCCESS;
}

// The NDEF TLV (with the final length, or 0 when the length is set last), the message and, unless the message
// fills the room exactly, the terminator, at `place`. The caller checked that it fits.
ULONG PutMessageTlv(PUCHAR at, const UCHAR* message, ULONG length, BOOLEAN withLength, BOOLEAN terminator)
{
    ULONG put = 0;
    at[put++] = NDEF_TLV_MESSAGE;
    if (length > NDEF_TLV_SHORT_MAX)
    {
        at[put++] = NDEF_TLV_LONG_LENGTH;
        at[put++] = static_cast<UCHAR>(length >> 8);
        at[put++] = static_cast<UCHAR>(length);
    }
    else
        at[put++] = withLength ? static_cast<UCHAR>(length) : 0;
    RtlCopyMemory(at + put, message, length);
    put += length;
    if (terminator)
        at[put++] = NDEF_TLV_TERMINATOR;
    return put;
}

ULONG TlvSize(ULONG length, BOOLEAN terminator)
{
    return (length > NDEF_TLV_SHORT_MAX ? NDEF_TLV_LONG_HEADER : NDEF_TLV_SHORT_HEADER) + length + (terminator ? 1 : 0);
}

// ---- Type 1 ----

constexpr ULONG kT1LockBlock = 14;     // LOCK-0, LOCK-1 and the OTP bytes
constexpr ULONG kT1ReservedBlock = 13; // and 15 on a dynamic tag
constexpr ULONG kT1DynamicReservedBlock = 15;
constexpr ULONG kT1Gap = NDEF_T1_DYNAMIC_AREAS_END - NDEF_T1_RESERVED_FROM;

bool SkippedType1Block(ULONG block, bool dynamic)
{
    return block == 0 || block == kT1ReservedBlock || block == kT1LockBlock ||
           (dynamic && block == kT1DynamicReservedBlock);
}

// One 8-byte block as the tag takes it: the 8-byte write of a dynamic tag, byte writes of the changed bytes on a
// static one. A block that does not read back as written (locked) is a failure.
NTSTATUS WriteType1Block(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG block, const UCHAR* data, bool dynamic)
{
    PUCHAR asRead = record->TagImageAsRead + CARD_T1_IMAGE_HEAD + block * CARD_TYPE1_BLOCK_SIZE;
    if (dynamic)
    {
        UCHAR answer[CARD_TYPE1_BLOCK_SIZE] = {};
        const NTSTATUS status = CARD_Type1WriteErase8(device, record, static_cast<UCHAR>(block), data, answer);
        if (!NT_SUCCESS(status))
            return status;
        if (RtlCompareMemory(answer, data, CARD_TYPE1_BLOCK_SIZE) != CARD_TYPE1_BLOCK_SIZE)
            return STATUS_IO_DEVICE_ERROR;
        RtlCopyMemory(asRead, data, CARD_TYPE1_BLOCK_SIZE);
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < CARD_TYPE1_BLOCK_SIZE; ++i)
    {
        if (data[i] == asRead[i])
            continue;
        UCHAR answer = 0;
        const NTSTATUS status = CARD_Type1WriteErase(
            device, record, static_cast<UCHAR>(block * CARD_TYPE1_BLOCK_SIZE + i), data[i], &answer);
        if (!NT_SUCCESS(status))
            return status;
        if (answer != data[i])
            return STATUS_IO_DEVICE_ERROR;
        asRead[i] = data[i];
    }
    return STATUS_SUCCESS;
}

// The working image follows what the tag now holds, so that a further write in the same presence compares with it.
VOID KeepType1Image(PTARGET_INFO record, const UCHAR* image, ULONG imageSize, bool dynamic)
{
    PUCHAR working = record->TagImage + CARD_T1_IMAGE_HEAD;
    if (!dynamic)
    {
        RtlCopyMemory(working, image, imageSize);
        return;
    }
    RtlCopyMemory(working, image, NDEF_T1_RESERVED_FROM);
    RtlCopyMemory(working + NDEF_T1_RESERVED_FROM, image + NDEF_T1_DYNAMIC_AREAS_END,
                  imageSize - NDEF_T1_DYNAMIC_AREAS_END);
}

NTSTATUS WriteType1Image(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR image, ULONG lastBlock, bool dynamic)
{
    for (ULONG block = 1; block <= lastBlock; ++block)
    {
        const UCHAR* data = image + block * CARD_TYPE1_BLOCK_SIZE;
        const UCHAR* asRead = record->TagImageAsRead + CARD_T1_IMAGE_HEAD + block * CARD_TYPE1_BLOCK_SIZE;
        if (SkippedType1Block(block, dynamic) ||
            RtlCompareMemory(data, asRead, CARD_TYPE1_BLOCK_SIZE) == CARD_TYPE1_BLOCK_SIZE)
            continue;
        const NTSTATUS status = WriteType1Block(device, record, block, data, dynamic);
        if (!NT_SUCCESS(status))
            return status;
    }
    image[NDEF_T1_MAGIC_AT] = CARD_NDEF_MAGIC;
    return WriteType1Block(device, record, NDEF_T1_MAGIC_AT / CARD_TYPE1_BLOCK_SIZE,
                           image + (NDEF_T1_MAGIC_AT / CARD_TYPE1_BLOCK_SIZE) * CARD_TYPE1_BLOCK_SIZE, dynamic);
}

// ---- Type 3 ----

constexpr ULONG kT3ChecksumBytes = NDEF_T3_CHECKSUM;

VOID SetAttributeBlock(PUCHAR aib, UCHAR writeFlag, ULONG length)
{
    aib[NDEF_T3_WRITE_FLAG] = writeFlag;
    aib[NDEF_T3_LN] = static_cast<UCHAR>(length >> 16);
    aib[NDEF_T3_LN + 1] = static_cast<UCHAR>(length >> 8);
    aib[NDEF_T3_LN + 2] = static_cast<UCHAR>(length);
    ULONG sum = 0;
    for (ULONG i = 0; i < kT3ChecksumBytes; ++i)
        sum += aib[i];
    aib[NDEF_T3_CHECKSUM] = static_cast<UCHAR>(sum >> 8);
    aib[NDEF_T3_CHECKSUM + 1] = static_cast<UCHAR>(sum);
}

NTSTATUS WriteQantorBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG firstBlock, ULONG count,
                           PUCHAR data)
{
    UCHAR flags[2] = {};
    const NTSTATUS status = NDEF_QantorBlocks(device, record, TRUE, firstBlock, count, data, flags);
    if (!NT_SUCCESS(status))
        return status;
    return flags[0] != 0 || flags[1] != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

// ---- Type 4 ----

NTSTATUS UpdateBinary(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG offset, const UCHAR* data, ULONG length)
{
    UCHAR apdu[5 + NDEF_T4_MAX_LC] = {0x00, 0xD6, static_cast<UCHAR>(offset >> 8), static_cast<UCHAR>(offset),
                                      static_cast<UCHAR>(length)};
    RtlCopyMemory(apdu + 5, data, length);
    UCHAR answer[NDEF_T4_ANSWER_SIZE];
    ULONG received = 0;
    const NTSTATUS status = NDEF_Type4Exchange(device, client, apdu, 5 + length, answer, &received);
    if (!NT_SUCCESS(status))
        return status;
    return NDEF_IsStatusOk(answer, received, 0) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

NTSTATUS WriteNlen(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG length)
{
    const UCHAR nlen[NDEF_T4_NLEN_SIZE] = {static_cast<UCHAR>(length >> 8), static_cast<UCHAR>(length)};
    return UpdateBinary(device, client, 0, nlen, sizeof nlen);
}

} // namespace

NTSTATUS NDEF_WriteType1(PDEVICE_CONTEXT device, PCLIENT_RECORD)
{
    PTARGET_INFO record = CurrentCard(device);
    const ULONG length = device->proximity.outgoingLength;
    NTSTATUS status = CheckWritable(record, length);
    if (!NT_SUCCESS(status))
        return status;
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    const bool dynamic = subtype == CARD_SUBTYPE_TOPAZ_512;
    const ULONG place = static_cast<ULONG>(record->lNdefPlace);
    if ((!dynamic && subtype != CARD_SUBTYPE_TOPAZ_96) || record->lNdefPlace < 0 ||
        place < (dynamic ? NDEF_T1_MIN_PLACE_DYNAMIC : NDEF_T1_DATA_START))
        return STATUS_NOT_SUPPORTED;
    const ULONG end = NDEF_Type1AreaEnd(record);
    const BOOLEAN terminator = length != ULONG(record->lNdefCapacity);
    if (ULONG64(place) + TlvSize(length, terminator) > end)
        return STATUS_BUFFER_OVERFLOW;
    // The image covers blocks 0 to the size byte's block number, which must hold the whole data area.
    const ULONG lastBlock = record->TagImageAsRead[CARD_T1_IMAGE_HEAD + NDEF_T1_SIZE_AT];
    const ULONG imageSize = (lastBlock + 1) * CARD_TYPE1_BLOCK_SIZE;
    if (imageSize > NDEF_T1_MAX_IMAGE || end + (dynamic ? kT1Gap : 0) > imageSize ||
        (dynamic && imageSize <= NDEF_T1_DYNAMIC_AREAS_END))
        return STATUS_NOT_SUPPORTED;

    auto* image = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, imageSize, DRV_POOL_TAG));
    if (image == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(image, imageSize);
    RtlCopyMemory(image, record->TagImage + CARD_T1_IMAGE_HEAD, place);
    PutMessageTlv(image + place, device->proximity.outgoing, length, TRUE, terminator);
    image[NDEF_T1_MAGIC_AT] = 0;
    if (dynamic)
    {
        RtlMoveMemory(image + NDEF_T1_DYNAMIC_AREAS_END, image + NDEF_T1_RESERVED_FROM,
                      imageSize - NDEF_T1_DYNAMIC_AREAS_END);
        RtlZeroMemory(image + NDEF_T1_RESERVED_FROM, kT1Gap);
    }
    status = WriteType1Image(device, record, image, lastBlock, dynamic);
    if (NT_SUCCESS(status))
        KeepType1Image(record, image, imageSize, dynamic);
    ExFreePoolWithTag(image, DRV_POOL_TAG);
    return status;
}

NTSTATUS NDEF_WriteType2(PDEVICE_CONTEXT device, PCLIENT_RECORD)
{
    PTARGET_INFO record = CurrentCard(device);
    const ULONG length = device->proximity.outgoingLength;
    NTSTATUS status = CheckWritable(record, length);
    if (!NT_SUCCESS(status))
        return status;
    if (length > NDEF_T2_MAX_LENGTH)
        return STATUS_NOT_SUPPORTED;
    const ULONG end = NDEF_Type2AreaEnd(record);
    const ULONG place = static_cast<ULONG>(record->lNdefPlace);
    const BOOLEAN terminator = length != ULONG(record->lNdefCapacity);
    if (record->lNdefPlace < 0 || ULONG64(place) + TlvSize(length, terminator) > end)
        return STATUS_BUFFER_OVERFLOW;

    const ULONG reads = (end + CARD_MIFARE_BLOCK_SIZE - 1) / CARD_MIFARE_BLOCK_SIZE;
    const ULONG size = reads * CARD_MIFARE_BLOCK_SIZE;
    auto* old = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, DRV_POOL_TAG));
    auto* fresh = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, DRV_POOL_TAG));
    status = old != nullptr && fresh != nullptr ? NDEF_ReadType2Area(device, record, old, reads)
                                                : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
    {
        RtlZeroMemory(fresh, size);
        RtlCopyMemory(fresh, old, place);
        PutMessageTlv(fresh + place, device->proximity.outgoing, length, FALSE, terminator);
        const ULONG pages = end / CARD_MIFARE_PAGE_SIZE;
        for (ULONG page = 0; page < pages && NT_SUCCESS(status); ++page)
        {
            const ULONG at = page * CARD_MIFARE_PAGE_SIZE;
            if (RtlCompareMemory(fresh + at, old + at, CARD_MIFARE_PAGE_SIZE) != CARD_MIFARE_PAGE_SIZE)
                status = CARD_MifareWrite4(device, record, static_cast<UCHAR>(NDEF_T2_DATA_PAGE + page), fresh + at,
                                           nullptr);
        }
        if (NT_SUCCESS(status))
        {
            const ULONG lengthAt = place + 1;
            fresh[lengthAt] = static_cast<UCHAR>(length);
            const ULONG page = lengthAt / CARD_MIFARE_PAGE_SIZE;
            status = CARD_MifareWrite4(device, record, static_cast<UCHAR>(NDEF_T2_DATA_PAGE + page),
                                       fresh + page * CARD_MIFARE_PAGE_SIZE, nullptr);
        }
    }
    if (old != nullptr)
        ExFreePoolWithTag(old, DRV_POOL_TAG);
    if (fresh != nullptr)
        ExFreePoolWithTag(fresh, DRV_POOL_TAG);
    return status;
}

NTSTATUS NDEF_WriteType3(PDEVICE_CONTEXT device, PCLIENT_RECORD)
{
    PTARGET_INFO record = CurrentCard(device);
    const ULONG length = device->proximity.outgoingLength;
    PUCHAR held = record->identity.qantor.AttributeInfo;
    if (held[NDEF_T3_NBW] == 0)
        return STATUS_MEDIA_WRITE_PROTECTED;
    // A tag that allows no block per read could never give the message back: nothing is written to it.
    if (held[NDEF_T3_NBR] == 0)
        return STATUS_NOT_SUPPORTED;
    NTSTATUS status = CheckWritable(record, length);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG blocks = (length + QANTOR_BLOCK_SIZE - 1) / QANTOR_BLOCK_SIZE;
    if (blocks > NDEF_T3_MAX_BLOCKS || blocks > (ULONG(held[NDEF_T3_NMAXB]) << 8 | held[NDEF_T3_NMAXB + 1]))
        return STATUS_BUFFER_OVERFLOW;

    UCHAR aib[QANTOR_BLOCK_SIZE];
    RtlCopyMemory(aib, held, sizeof aib);
    SetAttributeBlock(aib, NDEF_T3_WRITING, 0);
    status = WriteQantorBlocks(device, record, 0, 1, aib);
    const ULONG run = held[NDEF_T3_NBW] < NDEF_T3_WRITE_RUN ? held[NDEF_T3_NBW] : NDEF_T3_WRITE_RUN;
    for (ULONG done = 0; done < blocks && NT_SUCCESS(status);)
    {
        const ULONG count = blocks - done < run ? blocks - done : run;
        UCHAR data[NDEF_T3_WRITE_RUN * QANTOR_BLOCK_SIZE] = {};
        const ULONG from = done * QANTOR_BLOCK_SIZE;
        const ULONG bytes = length - from < count * QANTOR_BLOCK_SIZE ? length - from : count * QANTOR_BLOCK_SIZE;
        RtlCopyMemory(data, device->proximity.outgoing + from, bytes);
        status = WriteQantorBlocks(device, record, 1 + done, count, data);
        done += count;
    }
    if (!NT_SUCCESS(status))
        return status;
    SetAttributeBlock(aib, 0, length);
    status = WriteQantorBlocks(device, record, 0, 1, aib);
    if (NT_SUCCESS(status))
        RtlCopyMemory(held, aib, sizeof aib);
    return status;
}

NTSTATUS NDEF_WriteType4(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    PTARGET_INFO record = CurrentCard(device);
    const ULONG length = device->proximity.outgoingLength;
    NTSTATUS status = CheckWritable(record, length);
    if (!NT_SUCCESS(status))
        return status;
    if (record->lTagDataSize < 0 || ULONG64(length) + NDEF_T4_NLEN_SIZE > ULONG(record->lTagDataSize))
        return STATUS_BUFFER_OVERFLOW;
    const ULONG piece = NDEF_Type4Limit(record, NDEF_T4_CC_MLC, NDEF_T4_MAX_LC);
    if (piece == 0)
        return STATUS_NOT_SUPPORTED;
    ISODEP_SetContextClient(device, client);
    status = NDEF_SelectNdefFile(device, client);
    if (status == STATUS_NOT_SUPPORTED)
        return STATUS_UNRECOGNIZED_MEDIA;
    if (!NT_SUCCESS(status))
        return status;
    // NLEN 0 first and the final NLEN last: a tag that leaves in between holds an empty message.
    status = WriteNlen(device, client, 0);
    for (ULONG done = 0; done < length && NT_SUCCESS(status);)
    {
        const ULONG count = length - done < piece ? length - done : piece;
        status = UpdateBinary(device, client, NDEF_T4_NLEN_SIZE + done, device->proximity.outgoing + done, count);
        done += count;
    }
    if (!NT_SUCCESS(status))
        return status;
    return WriteNlen(device, client, length);
}

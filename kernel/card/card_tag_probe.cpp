#include "card/card_tag_probe.h"

#include "card/card_activation.h"
#include "card/card_mifare.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
#include "card/card_type1.h"
#include "card/isodep.h"

#include <stddef.h>

namespace
{

constexpr ULONG kApduAnswerSize = 260;
constexpr ULONG kStatusWordSize = 2;
constexpr UCHAR kSwOk[kStatusWordSize] = {0x90, 0x00};

// NDEF Tag Application, mapping versions 2 and 1, and the reads of its capability container.
constexpr UCHAR kSelectNdefV2[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01, 0x00};
constexpr UCHAR kSelectNdefV1[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x00};
constexpr UCHAR kSelectCcV2[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xE1, 0x03};
constexpr UCHAR kSelectCcV1[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xE1, 0x03};
constexpr UCHAR kReadCc[] = {0x00, 0xB0, 0x00, 0x00, CARD_T4_CC_FILE_SIZE};

constexpr UCHAR kMappingV2 = 0x20;
constexpr UCHAR kMappingV1 = 0x10;
constexpr USHORT kT4CcLength = CARD_T4_CC_FILE_SIZE;
constexpr USHORT kT4MinMle = CARD_T4_CC_FILE_SIZE;
constexpr UCHAR kNdefFileControlTag = 0x04;
constexpr UCHAR kNdefFileControlLength = 0x06;
constexpr USHORT kNlenSize = 2;
constexpr UCHAR kAccessGranted = 0x00;
// File identifiers the NDEF file may not have: version 1 names four, version 2 only the two ends of the range.
constexpr USHORT kReservedV1[] = {0xE102, 0xE103, 0x3F00, 0x3FFF};
constexpr USHORT kReservedV2[] = {0x0000, 0xFFFF};

// Type 1 and Type 2 CCs: the highest mapping version, the access byte above which reading is not granted, and the
// unit of the size byte.
constexpr UCHAR kNdefMaxVersion = 0x11;
constexpr UCHAR kNdefMaxAccess = 0x0F;
constexpr ULONG kNdefSizeUnit = 8;

bool IsTypeAIsoDep(const TARGET_INFO* record)
{
    return record->technology == TECHNOLOGY_TYPE_A && record->bIsoDepCapable && !record->bMifareEmulation;
}

bool IsTypeBIsoDep(const TARGET_INFO* record)
{
    return record->technology == TECHNOLOGY_TYPE_B && record->bIsoDepCapable;
}

USHORT BigEndian(const UCHAR* bytes)
{
    return static_cast<USHORT>(bytes[0] << 8 | bytes[1]);
}

// What an earlier probe left is not this card's.
VOID ClearTagData(PTARGET_INFO record)
{
    const size_t start = offsetof(TARGET_INFO, TagImage);
    RtlZeroMemory(reinterpret_cast<PUCHAR>(record) + start, sizeof *record - start);
}

NFC_TAG_TYPE ProbeBySubtype(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (CARD_IsType1Subtype(subtype))
        return CARD_ProbeType1Tag(device, record);
    if (CARD_IsTypeASubtype(subtype))
        return CARD_ProbeType2Tag(device, record, client);
    if (CARD_IsTypeBSubtype(subtype))
        return CARD_ProbeTypeBTag(device, record, client);
    if (CARD_IsPicopassSubtype(subtype))
        return CARD_ProbePicopassTag(device, record);
    if (CARD_IsQantorSubtype(subtype))
        return CARD_ProbeQantorTag(device, record);
    return NFC_TAG_NONE;
}

// The Type 4 commands of one probe. The current card goes through its own block-protocol context; a card still
// being activated is not the current card yet, and gets a context of its own for the probe.
struct Type4Channel
{
    PDEVICE_CONTEXT device;
    PCLIENT_RECORD client;
    PISODEP_CONTEXT own;
};

NTSTATUS OpenType4Channel(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, Type4Channel* channel)
{
    channel->device = device;
    channel->client = client != nullptr ? client : &device->worker.deviceClient;
    channel->own = nullptr;
    if (record == &device->worker.currentCard)
        return STATUS_SUCCESS;
    channel->own =
        static_cast<PISODEP_CONTEXT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ISODEP_CONTEXT), DRV_POOL_TAG));
    if (channel->own == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = ISODEP_InitContext(channel->own, record, device->device, channel->client);
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(channel->own, DRV_POOL_TAG);
        channel->own = nullptr;
    }
    return status;
}

// The card's block number goes on from where the probe left it, in whichever context serves it next.
VOID CloseType4Channel(Type4Channel* channel, PTARGET_INFO record)
{
    if (channel->own == nullptr)
        return;
    record->ucBlockNumber = static_cast<UCHAR>(channel->own->blockNumber & 1);
    ExFreePoolWithTag(channel->own, DRV_POOL_TAG);
    channel->own = nullptr;
}

NTSTATUS Type4Exchange(Type4Channel* channel, const UCHAR* apdu, ULONG length, PUCHAR answer, PULONG received)
{
    if (channel->own != nullptr)
        return ISODEP_Transceive(channel->own, apdu, length, answer, kApduAnswerSize, received);
    return ISODEP_TransceiveCurrent(channel->device, apdu, length, answer, kApduAnswerSize, received, 0, nullptr,
                                    channel->client);
}

bool EndsWithOk(const UCHAR* answer, ULONG length)
{
    return length >= kStatusWordSize && answer[length - 2] == kSwOk[0] && answer[length - 1] == kSwOk[1];
}

// A command whose whole answer must be 90 00.
bool Type4Command(Type4Channel* channel, const UCHAR* apdu, ULONG length, PUCHAR answer)
{
    ULONG received = 0;
    return NT_SUCCESS(Type4Exchange(channel, apdu, length, answer, &received)) && received == kStatusWordSize &&
           EndsWithOk(answer, received);
}

bool IsAllowedNdefFile(USHORT fid, bool version2)
{
    const USHORT* reserved = version2 ? kReservedV2 : kReservedV1;
    const ULONG count = version2 ? ARRAYSIZE(kReservedV2) : ARRAYSIZE(kReservedV1);
    for (ULONG i = 0; i < count; ++i)
        if (reserved[i] == fid)
            return false;
    return true;
}

// The checks of the capability container file; the capacity and write protection go to the record.
bool AcceptType4Cc(PTARGET_INFO record, const UCHAR* cc, bool version2)
{
    const USHORT maxNdefSize = BigEndian(cc + 11);
    if (BigEndian(cc) != kT4CcLength || cc[2] != (version2 ? kMappingV2 : kMappingV1) || BigEndian(cc + 5) == 0 ||
        BigEndian(cc + 3) < kT4MinMle || cc[7] != kNdefFileControlTag || cc[8] != kNdefFileControlLength ||
        !IsAllowedNdefFile(BigEndian(cc + 9), version2) || cc[13] != kAccessGranted)
        return false;
    // NLEN takes two bytes of the file: a file of fewer than three holds no message.
    if (maxNdefSize <= kNlenSize)
        return false;
    record->lTagDataSize = maxNdefSize;
    record->lNdefCapacity = maxNdefSize - kNlenSize;
    record->bReadOnly = cc[14] != kAccessGranted;
    return true;
}

// SELECT of the application (version 2, else version 1), SELECT and READ BINARY of the CC file.
bool ReadType4Cc(Type4Channel* channel, PTARGET_INFO record, bool* version2)
{
    UCHAR answer[kApduAnswerSize];
    *version2 = Type4Command(channel, kSelectNdefV2, sizeof kSelectNdefV2, answer);
    if (!*version2 && !Type4Command(channel, kSelectNdefV1, sizeof kSelectNdefV1, answer))
        return false;
    if (!Type4Command(channel, *version2 ? kSelectCcV2 : kSelectCcV1, sizeof kSelectCcV2, answer))
        return false;
    ULONG received = 0;
    if (!NT_SUCCESS(Type4Exchange(channel, kReadCc, sizeof kReadCc, answer, &received)) ||
        received != CARD_T4_CC_FILE_SIZE + kStatusWordSize || !EndsWithOk(answer, received))
        return false;
    RtlCopyMemory(record->TagCc + CARD_T2_CC_SIZE, answer, CARD_T4_CC_FILE_SIZE);
    return true;
}

constexpr ULONG kT1ImageHead = CARD_T1_IMAGE_HEAD;
constexpr ULONG kT1CcAt = 8;
constexpr ULONG kT1Lock0At = 0x70;
constexpr UCHAR kT1FirstDynamicBlock = 15;
constexpr UCHAR kT1LastBlock = 63;
constexpr UCHAR kT1Topaz96Hr0 = 0x11;
constexpr UCHAR kT1Topaz96Size = 0x0E;
constexpr UCHAR kT1Topaz512Size = 0x3F;
constexpr ULONG kT1MemorySize = CARD_TAG_IMAGE_SIZE - kT1ImageHead;
// The 512-byte tag's blocks 0D to 0F (memory bytes 104 to 127) are no data: what follows them moves down.
constexpr ULONG kT1GapFrom = 104;
constexpr ULONG kT1GapTo = 128;
constexpr ULONG kT1TlvOverhead = 12; // the capacity the NDEF layer's TLVs leave
// The size byte counts bytes that hold no data: the UID block, and on a 512-byte tag the lock and OTP blocks too.
constexpr LONG kT1Topaz96NoData = 8;
constexpr LONG kT1Topaz512NoData = 16;
constexpr LONG kT1MaxCapacity = 512;

PUCHAR T1Memory(PUCHAR image)
{
    return image + kT1ImageHead;
}

bool AcceptType1Cc(PTARGET_INFO record, UCHAR size)
{
    const UCHAR* cc = T1Memory(record->TagImage) + kT1CcAt;
    if (cc[0] != CARD_NDEF_MAGIC || cc[1] > kNdefMaxVersion || cc[3] > kNdefMaxAccess || cc[2] != size)
        return false;
    record->bReadOnly = (cc[3] & CARD_NDEF_NO_WRITE) != 0;
    return true;
}

NFC_TAG_TYPE FinishType1(PTARGET_INFO record)
{
    const UCHAR* asRead = T1Memory(record->TagImageAsRead);
    record->ucLock0 = asRead[kT1Lock0At];
    record->ucLock1 = asRead[kT1Lock0At + 1];
    if (record->ucLock0 > 1 || (record->ucLock1 & 0x1F) != 0)
        record->bReadOnly = 1;
    return NFC_TAG_TYPE_1;
}

NFC_TAG_TYPE ProbeTopaz96(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (!NT_SUCCESS(CARD_Type1ReadAllInto(device, record, record->TagImage, sizeof record->TagImage)))
        return NFC_TAG_NONE;
    RtlCopyMemory(record->TagImageAsRead, record->TagImage, sizeof record->TagImage);
    if (record->TagImage[0] != kT1Topaz96Hr0 || !AcceptType1Cc(record, kT1Topaz96Size))
        return NFC_TAG_NONE;
    record->lTagDataSize = kT1Topaz96Size * kNdefSizeUnit - kT1Topaz96NoData;
    record->lNdefCapacity = record->lTagDataSize - kT1TlvOverhead;
    return FinishType1(record);
}

NFC_TAG_TYPE ProbeTopaz512(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (!NT_SUCCESS(CARD_Type1ReadAllInto(device, record, record->TagImage, sizeof record->TagImage)))
        return NFC_TAG_NONE;
    PUCHAR memory = T1Memory(record->TagImage);
    for (UCHAR block = kT1FirstDynamicBlock; block <= kT1LastBlock; ++block)
        if (!NT_SUCCESS(CARD_Type1Read8(device, record, block, memory + block * CARD_TYPE1_BLOCK_SIZE)))
            return NFC_TAG_NONE;
    RtlCopyMemory(record->TagImageAsRead, record->TagImage, sizeof record->TagImage);
    const UCHAR hr0 = record->TagImage[0];
    if ((hr0 >> 4) != 1 || (hr0 & 0x0F) == 1 || memory[kT1CcAt + 2] != kT1Topaz512Size)
        return NFC_TAG_NONE;
    record->lTagDataSize = kT1Topaz512Size * kNdefSizeUnit - kT1Topaz512NoData;
    RtlMoveMemory(memory + kT1GapFrom, memory + kT1GapTo, kT1MemorySize - kT1GapTo);
    RtlZeroMemory(memory + record->lTagDataSize, kT1MemorySize - record->lTagDataSize);
    if (!AcceptType1Cc(record, kT1Topaz512Size))
        return NFC_TAG_NONE;
    record->lNdefCapacity = record->lTagDataSize - kT1TlvOverhead;
    if (record->lNdefCapacity < 1 || record->lNdefCapacity > kT1MaxCapacity)
        return NFC_TAG_NONE;
    return FinishType1(record);
}

} // namespace

NTSTATUS CARD_ProbeTagType(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, BOOLEAN force)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (record->tagType != NFC_TAG_NOT_PROBED && !force)
        return STATUS_SUCCESS;
    ClearTagData(record);
    record->tagType = ProbeBySubtype(device, record, client);
    return STATUS_SUCCESS;
}

NFC_TAG_TYPE CARD_ProbeType2Tag(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return NFC_TAG_NONE;
    if (IsTypeAIsoDep(record))
        return CARD_ProbeType4Tag(device, record, client);
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (subtype != CARD_SUBTYPE_ULTRALIGHT && subtype != CARD_SUBTYPE_ULTRALIGHT_C)
        return NFC_TAG_NONE;

    UCHAR pages[CARD_MIFARE_BLOCK_SIZE];
    if (!NT_SUCCESS(CARD_MifareRead(device, record, CARD_T2_LOCK_PAGE, pages, nullptr)))
        return NFC_TAG_NONE;
    record->ucT2Lock0 = pages[2];
    record->ucT2Lock1 = pages[3];
    const UCHAR* cc = pages + CARD_MIFARE_PAGE_SIZE;
    RtlCopyMemory(record->TagCc, cc, CARD_T2_CC_SIZE);
    const ULONG size = cc[2] * kNdefSizeUnit;
    if (cc[0] != CARD_NDEF_MAGIC || cc[3] > kNdefMaxAccess || size == 0 || cc[1] > kNdefMaxVersion)
        return NFC_TAG_NONE;
    record->lTagDataSize = static_cast<LONG>(size);
    record->lNdefCapacity = static_cast<LONG>(size);
    record->bReadOnly = record->ucT2Lock0 != 0 || record->ucT2Lock1 != 0 || (cc[3] & CARD_NDEF_NO_WRITE) != 0;
    return NFC_TAG_TYPE_2;
}

NFC_TAG_TYPE CARD_ProbeTypeBTag(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr || !IsTypeBIsoDep(record))
        return NFC_TAG_NONE;
    return CARD_ProbeType4Tag(device, record, client);
}

NFC_TAG_TYPE CARD_ProbePicopassTag(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return NFC_TAG_NONE;
}

NFC_TAG_TYPE CARD_ProbeType4Tag(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr || (!IsTypeAIsoDep(record) && !IsTypeBIsoDep(record)))
        return NFC_TAG_NONE;
    Type4Channel channel;
    if (!NT_SUCCESS(OpenType4Channel(device, record, client, &channel)))
        return NFC_TAG_NONE;
    bool version2 = false;
    const bool found = ReadType4Cc(&channel, record, &version2) &&
                       AcceptType4Cc(record, record->TagCc + CARD_T2_CC_SIZE, version2);
    CloseType4Channel(&channel, record);
    if (!found)
        return NFC_TAG_NONE;
    return record->technology == TECHNOLOGY_TYPE_A ? NFC_TAG_TYPE_4A : NFC_TAG_TYPE_4B;
}

NFC_TAG_TYPE CARD_ProbeType1Tag(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return NFC_TAG_NONE;
    if (record->identity.ucSubtype == CARD_SUBTYPE_TOPAZ_96)
        return ProbeTopaz96(device, record);
    if (record->identity.ucSubtype == CARD_SUBTYPE_TOPAZ_512)
        return ProbeTopaz512(device, record);
    return NFC_TAG_NONE;
}

NFC_TAG_TYPE CARD_ProbeQantorTag(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr || !CARD_QantorProbeNdef(device, record))
        return NFC_TAG_NONE;
    // The data area of a Type 3 tag is the NDEF capacity its attribute block announces.
    record->lTagDataSize = record->lNdefCapacity;
    return NFC_TAG_TYPE_3;
}

VOID CARD_ProbeTagTypeAtActivation(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    record->tagType = NFC_TAG_NOT_PROBED;
    if ((device->config.cardOptionsA & CARD_A_PROBE_TAG_TYPE) != 0)
        CARD_ProbeTagType(device, record, client, TRUE);
}

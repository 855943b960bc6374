#include "card/card_type1.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_records.h"
#include "card/card_tag_probe.h"
#include "chip/chip_settings.h"
#include "core/config.h"

namespace
{

constexpr UCHAR kRid = 0x78;
constexpr UCHAR kRall = 0x00;
constexpr UCHAR kRead = 0x01;
constexpr UCHAR kWriteErase = 0x53;
constexpr UCHAR kWriteNoErase = 0x1A;
constexpr UCHAR kReadSegment = 0x10;
constexpr UCHAR kRead8 = 0x02;
constexpr UCHAR kWriteErase8 = 0x54;
constexpr UCHAR kWriteNoErase8 = 0x1B;

constexpr ULONG kUidInCommand = 4;
constexpr ULONG kRidTimeoutMs = 6;
constexpr ULONG kRallTimeoutMs = 16;
constexpr ULONG kReadTimeoutMs = 6;
constexpr ULONG kWriteEraseTimeoutMs = 11;
constexpr ULONG kWriteNoEraseTimeoutMs = 8;
constexpr ULONG kSegmentTimeoutMs = 16;
constexpr ULONG kRawTimeoutMs = 1000;
constexpr UCHAR kAtqaType1[CARD_TYPE_A_ATQA_SIZE] = {0x00, 0x0C};
// UID bytes 4 to 6 are memory bytes 4 to 6.
constexpr UCHAR kFirstReadUidByte = 4;

// HR0 ranges and the values among them that name their own model.
constexpr UCHAR kHr0Jewel512 = 0x02;
constexpr UCHAR kHr0Topaz512 = 0x12;
constexpr UCHAR kHr0StaticEnd = 0x10;
constexpr UCHAR kHr0DynamicEnd = 0x20;

CARD_IDENTITY_TYPE_A& TypeA(PTARGET_INFO record)
{
    return record->identity.typeA;
}

// frame: the command, the UID behind it (UID0..UID3 of the record; four zeros for RID).
ULONG AppendUid(PTARGET_INFO record, PUCHAR frame, ULONG length, BOOLEAN zeros)
{
    for (ULONG i = 0; i < kUidInCommand; ++i)
        frame[length + i] = zeros ? 0 : TypeA(record).Uid[i];
    return length + kUidInCommand;
}

// One command with the UID appended; an answer of exactly 1 + dataSize bytes whose first byte echoes the address,
// its data into output (optional).
NTSTATUS AddressedCommand(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* head, ULONG headLength,
                          PUCHAR output, ULONG dataSize, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[2 + CARD_TYPE1_BLOCK_SIZE + kUidInCommand];
    RtlCopyMemory(frame, head, headLength);
    const ULONG length = AppendUid(record, frame, headLength, FALSE);
    UCHAR answer[1 + CARD_TYPE1_SEGMENT_SIZE + 1];
    ULONG received = 0;
    const NTSTATUS status =
        CARD_CommandExchange(device, record, frame, length, answer, sizeof answer, &received, nullptr, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (received != 1 + dataSize || answer[0] != head[1])
        return STATUS_DATA_ERROR;
    if (output != nullptr)
        RtlCopyMemory(output, answer + 1, dataSize);
    return status;
}

NTSTATUS RequestTag(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    const UCHAR request = (device->config.cardOptionsA & CARD_A_USE_WAKE_UP) != 0 ? CARD_TYPE_A_WUPA : CARD_TYPE_A_REQA;
    const NTSTATUS status = CARD_TypeAShortFrame(device, request, TypeA(record).Atqa, 0);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    return RtlCompareMemory(TypeA(record).Atqa, kAtqaType1, sizeof kAtqaType1) == sizeof kAtqaType1 ? STATUS_SUCCESS
                                                                                                    : STATUS_NO_MEDIA;
}

// RID into the identity area, then the three UID bytes it leaves out, read from memory unless probes are skipped.
NTSTATUS ReadUid(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    CARD_IDENTITY_TYPE_A& identity = TypeA(record);
    NTSTATUS status = CARD_Type1ReadId(device, identity.Ats);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    identity.ucUidLength = CARD_TYPE1_UID_LENGTH;
    RtlCopyMemory(identity.Uid, identity.Ats + 2, kUidInCommand);
    if (CFG_GetSkipProbes())
        return STATUS_SUCCESS;
    for (UCHAR address = kFirstReadUidByte; address < CARD_TYPE1_UID_LENGTH; ++address)
    {
        status = CARD_Type1Read(device, record, address, identity.Uid + address);
        if (!NT_SUCCESS(status))
            return CARD_NoCardAsNoMedia(status);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CARD_ActivateType1(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode)
{
    return CARD_ActivateType1Core(device, record, client, mode, FALSE);
}

NTSTATUS CARD_ActivateType1Core(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode,
                                BOOLEAN viaTypeA)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE1);
    if (mode != POLL_MODE_COMPLETE && !viaTypeA)
    {
        RtlZeroMemory(record, sizeof *record);
        record->lStage = CARD_STAGE_STARTED;
        const NTSTATUS status = RequestTag(device, record);
        if (!NT_SUCCESS(status))
            return status;
        record->lStage = CARD_STAGE_REQUESTED;
    }
    record->technology = viaTypeA ? TECHNOLOGY_TYPE_A : TECHNOLOGY_TYPE1;
    CARD_ReadChipRates(device, record);
    if (mode == POLL_MODE_DETECT)
    {
        record->identity.ucSubtype = CARD_DETECTED_TYPE_1;
        return STATUS_SUCCESS;
    }

    const NTSTATUS status = ReadUid(device, record);
    if (!NT_SUCCESS(status))
        return status;
    record->lStage = CARD_STAGE_SELECTED;
    record->ulDetectSerial = CARD_NextDetectSerial(device);
    CARD_ReadChipRates(device, record);
    record->identity.ucSubtype = CARD_IdentifyType1(record);
    CARD_ProbeTagTypeAtActivation(device, record, client);
    record->lStage = CARD_STAGE_READY;
    return STATUS_SUCCESS;
}

UCHAR CARD_IdentifyType1(const TARGET_INFO* record)
{
    if (record == nullptr)
        return CARD_SUBTYPE_UNKNOWN;
    const UCHAR hr0 = record->identity.typeA.Ats[0];
    if (hr0 < kHr0StaticEnd)
        return hr0 == kHr0Jewel512 ? CARD_SUBTYPE_JEWEL_512 : CARD_SUBTYPE_JEWEL_96;
    if (hr0 < kHr0DynamicEnd)
        return hr0 == kHr0Topaz512 ? CARD_SUBTYPE_TOPAZ_512 : CARD_SUBTYPE_TOPAZ_96;
    return CARD_SUBTYPE_TYPE1_TAG;
}

NTSTATUS CARD_Type1ReadId(PDEVICE_CONTEXT device, PUCHAR id)
{
    if (device == nullptr || id == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kRid, 0, 0, 0, 0, 0, 0};
    UCHAR answer[CARD_TYPE1_RID_SIZE + 1];
    ULONG received = 0;
    ULONG rfStatus = 0;
    const NTSTATUS status = CARD_CommandExchange(device, nullptr, frame, sizeof frame, answer, sizeof answer, &received,
                                                 &rfStatus, kRidTimeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (rfStatus == CARD_RF_STATUS_COLLISION)
        return STATUS_DATA_ERROR;
    if (rfStatus != 0)
        return STATUS_SMARTCARD_IO_ERROR;
    if (received != CARD_TYPE1_RID_SIZE)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(id, answer, CARD_TYPE1_RID_SIZE);
    return status;
}

NTSTATUS CARD_Type1ReadAll(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR all)
{
    UCHAR buffer[CARD_TYPE1_RALL_SIZE];
    const NTSTATUS status = CARD_Type1ReadAllInto(device, record, buffer, sizeof buffer);
    if (NT_SUCCESS(status) && all != nullptr)
        RtlCopyMemory(all, buffer, sizeof buffer);
    return status;
}

NTSTATUS CARD_Type1ReadAllInto(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR buffer, ULONG capacity)
{
    if (device == nullptr || record == nullptr || buffer == nullptr || capacity < CARD_TYPE1_RALL_SIZE)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[3 + kUidInCommand] = {kRall, 0, 0};
    const ULONG length = AppendUid(record, frame, 3, FALSE);
    UCHAR answer[CARD_TYPE1_RALL_SIZE + 1];
    ULONG received = 0;
    const NTSTATUS status =
        CARD_CommandExchange(device, record, frame, length, answer, sizeof answer, &received, nullptr, kRallTimeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (received != CARD_TYPE1_RALL_SIZE)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(buffer, answer, CARD_TYPE1_RALL_SIZE);
    return status;
}

NTSTATUS CARD_Type1Read(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, PUCHAR value)
{
    const UCHAR head[] = {kRead, address, 0};
    return AddressedCommand(device, record, head, sizeof head, value, 1, kReadTimeoutMs);
}

NTSTATUS CARD_Type1WriteErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer)
{
    return CARD_Type1SendWrite(device, record, address, value, answer, FALSE);
}

NTSTATUS CARD_Type1WriteNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer)
{
    return CARD_Type1SendWrite(device, record, address, value, answer, TRUE);
}

NTSTATUS CARD_Type1SendWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer,
                             BOOLEAN noErase)
{
    const UCHAR head[] = {noErase ? kWriteNoErase : kWriteErase, address, value};
    return AddressedCommand(device, record, head, sizeof head, answer, 1,
                            noErase ? kWriteNoEraseTimeoutMs : kWriteEraseTimeoutMs);
}

NTSTATUS CARD_Type1ReadSegment(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR segmentAddress, PUCHAR segment)
{
    const UCHAR head[2 + CARD_TYPE1_BLOCK_SIZE] = {kReadSegment, segmentAddress};
    return AddressedCommand(device, record, head, sizeof head, segment, CARD_TYPE1_SEGMENT_SIZE, kSegmentTimeoutMs);
}

NTSTATUS CARD_Type1Read8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data)
{
    const UCHAR head[2 + CARD_TYPE1_BLOCK_SIZE] = {kRead8, block};
    return AddressedCommand(device, record, head, sizeof head, data, CARD_TYPE1_BLOCK_SIZE, kReadTimeoutMs);
}

NTSTATUS CARD_Type1WriteErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                               PUCHAR answer)
{
    return CARD_Type1SendWrite8(device, record, block, data, answer, FALSE);
}

NTSTATUS CARD_Type1WriteNoErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                 PUCHAR answer)
{
    return CARD_Type1SendWrite8(device, record, block, data, answer, TRUE);
}

NTSTATUS CARD_Type1SendWrite8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                              PUCHAR answer, BOOLEAN noErase)
{
    if (data == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR head[2 + CARD_TYPE1_BLOCK_SIZE] = {noErase ? kWriteNoErase8 : kWriteErase8, block};
    RtlCopyMemory(head + 2, data, CARD_TYPE1_BLOCK_SIZE);
    return AddressedCommand(device, record, head, sizeof head, answer, CARD_TYPE1_BLOCK_SIZE,
                            noErase ? kWriteNoEraseTimeoutMs : kWriteEraseTimeoutMs);
}

NTSTATUS CARD_Type1Command(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                           PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    if (answerLength != nullptr)
        *answerLength = 0;
    if (device == nullptr || record == nullptr || command == nullptr || length == 0 ||
        length > CARD_TYPE1_MAX_COMMAND || answer == nullptr || capacity == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[CARD_TYPE1_MAX_COMMAND + kUidInCommand];
    RtlCopyMemory(frame, command, length);
    const ULONG frameLength = AppendUid(record, frame, length, command[0] == kRid);
    return CARD_CommandExchange(device, record, frame, frameLength, answer, capacity, answerLength, nullptr,
                                timeoutMs != 0 ? timeoutMs : kRawTimeoutMs);
}

// The systems of a Qantor card, the probes by which the Qantor models and Type 3 tags are told apart, and the
// presence checks: all built on the command set, none of them sends a frame of its own.
#include "card/card_qantor.h"

#include "card/card_records.h"
#include "chip/chip_commands.h"

namespace
{

constexpr ULONG kIdmLength = CARD_QANTOR_ID_LENGTH;
constexpr LONG kNoIndex = -1;
constexpr LONG kDefaultSlot = -1;
constexpr UCHAR kProbeSlotCode = 3;
constexpr ULONG kProbeAnswerCapacity = 256;
constexpr ULONG kApduProbeBlocks = 5;
constexpr ULONG kApduProbeShortestMs = 35;
constexpr ULONG kApduProbeWaitMs = 150;
constexpr UCHAR kStateKnown = 1;
constexpr UCHAR kStateNoAnswer = 2;
constexpr UCHAR kNdefVersionFirst = 0x10;
constexpr UCHAR kNdefVersionLast = 0x1F;
constexpr ULONG kNdefChecksumBytes = 14;
constexpr UCHAR kNdefWritableBit = 0x01;

// The Tarn IC types when the registry names none.
constexpr UCHAR kDefaultTarnIcTypes[] = {0x08, 0x09, 0x0A, 0x0C, 0x23};

// SELECT by name of the card's APDU application.
constexpr UCHAR kApduProbe[] = {0x00, 0xA4, 0x04, 0x00, 0x0A, 0xA0, 0x00, 0x00,
                                0x03, 0x17, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};

CARD_IDENTITY_QANTOR& Qantor(PTARGET_INFO record)
{
    return record->identity.qantor;
}

UCHAR SlotOf(const TARGET_INFO* record, LONG slotCode)
{
    const LONG slot = slotCode >= 0 ? slotCode : record->identity.qantor.ucTimeSlot;
    return static_cast<UCHAR>(slot <= static_cast<LONG>(QANTOR_MAX_SLOT_CODE) ? slot : QANTOR_MAX_SLOT_CODE);
}

USHORT RequestDataCode(const QANTOR_POLL_RECORD& answer)
{
    return static_cast<USHORT>(answer.RequestData[0] << 8 | answer.RequestData[1]);
}

// One block of service 000B (its code low byte first, in the record's node-code size) by the block-list element
// given; statusFlags, count and block receive what came.
NTSTATUS ReadNdefServiceBlock(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* element, ULONG elementLength,
                              PUCHAR statusFlags, PULONG count, PUCHAR block)
{
    const UCHAR service[4] = {static_cast<UCHAR>(QANTOR_SERVICE_NDEF), static_cast<UCHAR>(QANTOR_SERVICE_NDEF >> 8), 0,
                              0};
    return CARD_QantorReadBlocks(device, record, 1, service, 1, element, elementLength, statusFlags, count, block,
                                 QANTOR_BLOCK_SIZE);
}

} // namespace

// ---- Systems ----

BOOLEAN CARD_QantorSystemCodeMatches(USHORT requested, USHORT listed)
{
    const bool high = (requested >> 8) == 0xFF || (requested >> 8) == (listed >> 8);
    const bool low = (requested & 0xFF) == 0xFF || (requested & 0xFF) == (listed & 0xFF);
    return high && low;
}

LONG CARD_QantorFindSystemIndex(const TARGET_INFO* record, USHORT systemCode)
{
    if (record == nullptr)
        return kNoIndex;
    const CARD_IDENTITY_QANTOR& qantor = record->identity.qantor;
    const ULONG count =
        qantor.ucSystemCodeCount < CARD_QANTOR_SYSTEM_CODES ? qantor.ucSystemCodeCount : CARD_QANTOR_SYSTEM_CODES;
    for (ULONG i = 0; i < count; ++i)
    {
        if (CARD_QantorSystemCodeMatches(systemCode, qantor.SystemCodes[i]))
            return static_cast<LONG>(i);
    }
    return kNoIndex;
}

LONG CARD_QantorCurrentSubId(const TARGET_INFO* record)
{
    return record != nullptr ? record->identity.qantor.Idm[0] >> 4 : -1;
}

BOOLEAN CARD_QantorAdoptSubId(PTARGET_INFO record, const UCHAR* answerIdm)
{
    if (record == nullptr || answerIdm == nullptr)
        return FALSE;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    RtlCopyMemory(qantor.Idm, answerIdm, 4);
    qantor.ucCardMode = 0;
    record->lStage = CARD_STAGE_READY;
    const ULONG count =
        qantor.ucSystemCodeCount < CARD_QANTOR_SYSTEM_CODES ? qantor.ucSystemCodeCount : CARD_QANTOR_SYSTEM_CODES;
    if (count > 1)
    {
        const ULONG subId = answerIdm[0] >> 4;
        qantor.usSystemCode = qantor.SystemCodes[subId < count - 1 ? subId : count - 1];
    }
    return TRUE;
}

NTSTATUS CARD_QantorPollSystem(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT systemCode, LONG slotCode,
                               BOOLEAN requireIdm)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const USHORT code = systemCode == QANTOR_SYSTEM_CODE_ANY ? Qantor(record).usSystemCode : systemCode;
    BOOLEAN found = FALSE;
    const NTSTATUS status = CARD_QantorPollForIdm(device, code, QANTOR_REQUEST_NONE, SlotOf(record, slotCode),
                                                  Qantor(record).Idm, nullptr, nullptr, &found, nullptr, 0);
    if (NT_SUCCESS(status) && requireIdm && !found)
        return STATUS_DATA_ERROR;
    return status;
}

NTSTATUS CARD_QantorReadSystemCodes(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN force)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (subtype != CARD_SUBTYPE_QANTOR && subtype != CARD_SUBTYPE_QANTOR_TARN)
        return STATUS_SUCCESS;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    if (qantor.ucSystemCodeListState != 0 && !force)
        return STATUS_SUCCESS;
    ULONG count = 0;
    USHORT codes[CARD_QANTOR_SYSTEM_CODES] = {};
    const NTSTATUS status = CARD_QantorRequestSystemCode(device, record, &count, codes);
    if (!NT_SUCCESS(status))
    {
        qantor.ucSystemCodeListState = kStateNoAnswer;
        return status;
    }
    RtlCopyMemory(qantor.SystemCodes, codes, sizeof codes);
    qantor.ucSystemCodeCount = static_cast<UCHAR>(count);
    qantor.ucSystemCodeListState = kStateKnown;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorReadCurrentSystemCode(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN force)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (record->identity.ucSubtype == CARD_SUBTYPE_QANTOR_NFC_DEP)
        return STATUS_SUCCESS;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    if (!force && (qantor.usSystemCode != QANTOR_SYSTEM_CODE_ANY || qantor.ucSystemCodeState != 0))
        return STATUS_SUCCESS;
    QANTOR_POLL_RECORD answer{};
    BOOLEAN found = FALSE;
    const NTSTATUS status =
        CARD_QantorPollForIdm(device, QANTOR_SYSTEM_CODE_ANY, QANTOR_REQUEST_SYSTEM_CODE, SlotOf(record, kDefaultSlot),
                              qantor.Idm, nullptr, &answer, &found, nullptr, 0);
    if (NT_SUCCESS(status) && found && answer.ucRequestDataLength == 2)
    {
        qantor.usSystemCode = RequestDataCode(answer);
        qantor.ucSystemCodeState = kStateKnown;
    }
    else
        qantor.ucSystemCodeState = kStateNoAnswer;
    return status;
}

NTSTATUS CARD_QantorSelectSystem(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT systemCode, BOOLEAN force,
                                 LONG requestCode, LONG slotCode, BOOLEAN keepRecord)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    USHORT requested = systemCode;
    if (!force)
    {
        if (requested == QANTOR_SYSTEM_CODE_ANY)
            requested = qantor.usSystemCode;
        if (requested == qantor.usSystemCode)
            return STATUS_SUCCESS;
        CARD_QantorReadSystemCodes(device, record, FALSE);
        if (qantor.ucSystemCodeCount > 1)
        {
            const LONG index = CARD_QantorFindSystemIndex(record, requested);
            if (index >= 0)
            {
                const LONG subId = qantor.SystemCodes[index] == QANTOR_SYSTEM_COMMON ? QANTOR_SUB_ID_COMMON : index;
                if (NT_SUCCESS(CARD_QantorRequestResponseIndexed(device, record, subId)) &&
                    qantor.usSystemCode == qantor.SystemCodes[index])
                    return STATUS_SUCCESS;
            }
            else if (!record->bNfcDepByIdm)
                return STATUS_INVALID_PARAMETER;
        }
    }

    const UCHAR code = static_cast<UCHAR>(requestCode >= 0 ? requestCode : QANTOR_REQUEST_SYSTEM_CODE);
    QANTOR_POLL_RECORD answer{};
    BOOLEAN found = FALSE;
    const NTSTATUS status = CARD_QantorPollForIdm(device, requested, code, SlotOf(record, slotCode), qantor.Idm,
                                                  nullptr, &answer, &found, nullptr, 0);
    if (!NT_SUCCESS(status))
        return status;
    BOOLEAN changed = FALSE;
    if (!found)
    {
        if (!record->bNfcDepByIdm)
            return STATUS_DATA_ERROR;
        // A peer answers from wherever it is: its first answer is the system it went to.
        changed = TRUE;
    }
    else
        CARD_QantorCompareIdm(answer.Idm, qantor.Idm, &changed);
    if ((!changed && !force) || keepRecord)
        return STATUS_SUCCESS;

    RtlCopyMemory(qantor.Idm, answer.Idm, kIdmLength);
    RtlCopyMemory(qantor.Pmm, answer.Pmm, kIdmLength);
    qantor.ucRequestDataLength = answer.ucRequestDataLength;
    if (answer.ucRequestDataLength == 2)
    {
        qantor.RequestData[0] = answer.RequestData[0];
        qantor.RequestData[1] = answer.RequestData[1];
        if (code == QANTOR_REQUEST_SYSTEM_CODE)
            qantor.usSystemCode = RequestDataCode(answer);
    }
    else
        qantor.usSystemCode = requested;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_QantorEndAuthentication(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    if (qantor.ucCardMode == 0)
        return STATUS_SUCCESS;
    CARD_QantorReadSystemCodes(device, record, FALSE);
    if (qantor.ucSystemCodeCount < 2)
    {
        // A one-system card leaves its authentication only with its power.
        CHIP_SetRfField(device, FALSE, CHIP_RF_USUAL_OFF_DELAY, nullptr);
        qantor.ucCardMode = 0;
        record->lStage = CARD_STAGE_READY;
        if (record->bNfcDepByIdm)
            CARD_QantorPollSystem(device, record, QANTOR_SYSTEM_CODE_ANY, kDefaultSlot, TRUE);
        else
            CHIP_SetRfField(device, TRUE, 0, nullptr);
    }
    else
    {
        // Another system and back ends it without the field.
        const USHORT target =
            qantor.SystemCodes[1] == qantor.usSystemCode ? qantor.SystemCodes[0] : qantor.SystemCodes[1];
        CARD_QantorSelectSystem(device, record, target, FALSE, -1, kDefaultSlot, TRUE);
    }
    UCHAR mode = 0;
    const NTSTATUS status = CARD_QantorRequestResponseEx(device, record, &mode, CARD_QantorCurrentSubId(record),
                                                         nullptr, FALSE, nullptr, 0);
    if (NT_SUCCESS(status))
        qantor.ucCardMode = mode;
    return status;
}

// ---- Probes ----

BOOLEAN CARD_QantorIsListedIcType(PDEVICE_CONTEXT device, UCHAR icType)
{
    if (device == nullptr)
        return FALSE;
    const ULONG configured = device->pcsc.qantorIcCodeCount < sizeof device->pcsc.qantorIcCodes
                                 ? device->pcsc.qantorIcCodeCount
                                 : sizeof device->pcsc.qantorIcCodes;
    const UCHAR* list = configured != 0 ? device->pcsc.qantorIcCodes : kDefaultTarnIcTypes;
    const ULONG count = configured != 0 ? configured : sizeof kDefaultTarnIcTypes;
    for (ULONG i = 0; i < count; ++i)
    {
        if (list[i] == icType)
            return TRUE;
    }
    return FALSE;
}

BOOLEAN CARD_QantorProbeApdu(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return FALSE;
    ULONG timeoutMs = CARD_QantorResponseTimeout(Qantor(record).Pmm, QANTOR_TIMEOUT_READ, kApduProbeBlocks);
    if (timeoutMs < kApduProbeShortestMs)
        timeoutMs = kApduProbeWaitMs;
    UCHAR answer[kProbeAnswerCapacity];
    ULONG length = 0;
    return NT_SUCCESS(
        CARD_QantorSendApdu(device, record, kApduProbe, sizeof kApduProbe, answer, sizeof answer, &length, timeoutMs));
}

BOOLEAN CARD_QantorProbeSennSystem(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (!NT_SUCCESS(CARD_QantorPollSystem(device, record, QANTOR_SYSTEM_SENN, kProbeSlotCode, TRUE)))
        return FALSE;
    Qantor(record).usSystemCode = QANTOR_SYSTEM_SENN;
    return TRUE;
}

BOOLEAN CARD_QantorProbeNdef(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (!NT_SUCCESS(CARD_QantorPollSystem(device, record, QANTOR_SYSTEM_NDEF, kProbeSlotCode, TRUE)))
        return FALSE;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    qantor.usSystemCode = QANTOR_SYSTEM_NDEF;

    const UCHAR block0[3] = {0x00, 0x00, 0x00};
    UCHAR flags[2] = {};
    ULONG count = 0;
    UCHAR block[QANTOR_BLOCK_SIZE] = {};
    if (!NT_SUCCESS(ReadNdefServiceBlock(device, record, block0, sizeof block0, flags, &count, block)))
        return FALSE;
    if (flags[0] != 0 || flags[1] != 0 || count != 1)
        return FALSE;
    RtlCopyMemory(qantor.AttributeInfo, block, sizeof block);
    if (block[0] < kNdefVersionFirst || block[0] > kNdefVersionLast)
        return FALSE;
    ULONG sum = 0;
    for (ULONG i = 0; i < kNdefChecksumBytes; ++i)
        sum += block[i];
    if ((sum & 0xFFFF) != static_cast<ULONG>(block[14] << 8 | block[15]))
        return FALSE;
    if ((block[10] & kNdefWritableBit) == 0)
        record->bReadOnly = 1;
    // As the card says it; the NDEF layer bounds its reads by its own buffer.
    record->lNdefCapacity = static_cast<LONG>((block[3] * 256 + block[4]) * QANTOR_BLOCK_SIZE);
    return TRUE;
}

// ---- Presence ----

NTSTATUS CARD_QantorPresenceRead(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR element[2] = {0x80, 0x00};
    UCHAR flags[2] = {};
    ULONG count = 0;
    UCHAR block[QANTOR_BLOCK_SIZE];
    return ReadNdefServiceBlock(device, record, element, sizeof element, flags, &count, block);
}

NTSTATUS CARD_QantorPresencePoll(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return CARD_QantorPollSystem(device, record, QANTOR_SYSTEM_CODE_ANY, kDefaultSlot, TRUE);
}

NTSTATUS CARD_QantorPresencePollAny(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return CARD_QantorPollSystem(device, record, QANTOR_SYSTEM_CODE_ANY, kDefaultSlot, FALSE);
}

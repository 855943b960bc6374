// Qantor activation at 212 and 424 kbit/s: polling with retries while cards collide, the card's system code and
// communication performance, identification of the Qantor models, and Qantor NFC-DEP targets.
#include "card/card_qantor.h"

#include "card/card_activation.h"
#include "card/card_records.h"
#include "card/card_tag_probe.h"
#include "card/card_type_a.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/config.h"

namespace
{

constexpr ULONG kIdmLength = CARD_QANTOR_ID_LENGTH;
constexpr ULONG kPollRetries = 16;
constexpr UCHAR kDetectSlots = 3;
constexpr UCHAR kCompleteSlots = 0x0F;
constexpr ULONG kCollisionFlags = 0x0F;
constexpr ULONG kNoAnswerFlag = 0x80;
constexpr UCHAR kStateKnown = 1;
constexpr UCHAR kStateNoAnswer = 2;
constexpr USHORT kPerformanceAutomatic = 0x80;
constexpr USHORT kPerformance424 = 0x02;
constexpr UCHAR kIcTypeWithoutAuto424 = 0x0B;
constexpr UCHAR kIcTypeBexa = 0xE0;
constexpr UCHAR kIcTypeSennFirst = 0xF0;
constexpr UCHAR kIcTypeSennLast = 0xFE;
constexpr UCHAR kNodeCodeSizeDefault = 2;
constexpr UCHAR kSwitchedUidTag = 0x08;
constexpr UCHAR kSwitchedSak = 0x40;
constexpr ULONG kSwitchedUidLength = 4;

// An NFC-DEP target by its IDm: low nibble of byte 0 is 1, byte 1 is FE.
constexpr UCHAR kNfcDepIdm[kIdmLength] = {0x01, 0xFE};
constexpr UCHAR kNfcDepMask[kIdmLength] = {0x0F, 0xFF};

CARD_IDENTITY_QANTOR& Qantor(PTARGET_INFO record)
{
    return record->identity.qantor;
}

struct PollRequest
{
    USHORT systemCode = QANTOR_SYSTEM_CODE_ANY;
    UCHAR slotCode = kDetectSlots;
    UCHAR requestCode = QANTOR_REQUEST_NONE;
    ULONG retries = kPollRetries;
};

PollRequest ChooseRequest(PDEVICE_CONTEXT device, const UCHAR* request, const TARGET_INFO* record, POLL_MODE mode)
{
    PollRequest poll;
    if (request != nullptr)
    {
        poll.systemCode = static_cast<USHORT>(request[0] << 8 | request[1]);
        poll.slotCode = request[2];
        poll.requestCode = request[3];
        poll.retries = 0;
        return poll;
    }
    if (mode == POLL_MODE_COMPLETE)
    {
        poll.slotCode = kCompleteSlots;
        poll.requestCode =
            CARD_IsQantorNfcDepIdm(record->identity.qantor.Idm) ? QANTOR_REQUEST_NONE : QANTOR_REQUEST_SYSTEM_CODE;
    }
    else if (mode == POLL_MODE_ACTIVATE && (device->config.cardOptionsB & CARD_B_QANTOR_REQUEST_SYSTEM) != 0 &&
             !CFG_GetSkipProbes())
        poll.requestCode = QANTOR_REQUEST_SYSTEM_CODE;
    return poll;
}

bool RetryPoll(ULONG flags, ULONG attempt)
{
    return (flags & kCollisionFlags) != 0 || (flags == kNoAnswerFlag && attempt != 0);
}

// The polling of step 3: the recorded card when completing, an NFC-DEP peer when asked, else any one card. Every
// pass that finds a card into *answer.
NTSTATUS PollCard(PDEVICE_CONTEXT device, PTARGET_INFO record, POLL_MODE mode, PollRequest poll,
                  QANTOR_POLL_RECORD* answer)
{
    const bool lookForPeer =
        CFG_GetAlternativeOrder() || CARD_B_DUAL_CHOICE(device->config.cardOptionsB) == CARD_B_QANTOR_FIND_NFC_DEP;
    NTSTATUS status = STATUS_IO_TIMEOUT;
    ULONG flags = 0;
    for (ULONG attempt = 0; attempt <= poll.retries; ++attempt)
    {
        if (attempt != 0 && poll.slotCode == 0)
            poll.slotCode = kDetectSlots;
        BOOLEAN found = FALSE;
        if (mode == POLL_MODE_COMPLETE)
            status = CARD_QantorPollForIdm(device, poll.systemCode, poll.requestCode, poll.slotCode, Qantor(record).Idm,
                                           nullptr, answer, &found, &flags, 0);
        else if (lookForPeer)
            status = CARD_QantorPollForIdm(device, poll.systemCode, poll.requestCode, poll.slotCode, kNfcDepIdm,
                                           kNfcDepMask, answer, &found, &flags, 0);
        else
            status = CARD_QantorPoll(device, poll.systemCode, poll.requestCode, poll.slotCode, answer, &flags, 0);
        if (status != STATUS_IO_TIMEOUT && status != STATUS_DATA_ERROR)
            break;
        if (attempt == poll.retries || !RetryPoll(flags, attempt))
            break;
    }
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    return flags != 0 ? STATUS_NO_MEDIA : STATUS_SUCCESS;
}

// Step 4: what the polling answer tells of the card.
VOID KeepPollAnswer(PTARGET_INFO record, const QANTOR_POLL_RECORD& answer, const PollRequest& poll, POLL_MODE mode)
{
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    RtlCopyMemory(qantor.Idm, answer.Idm, kIdmLength);
    RtlCopyMemory(qantor.Pmm, answer.Pmm, kIdmLength);
    qantor.usSystemCode = poll.systemCode;
    qantor.ucRequestCode = poll.requestCode;
    if (mode != POLL_MODE_COMPLETE)
        qantor.ucTimeSlot = poll.slotCode;
    record->bNfcDepByIdm = CARD_IsQantorNfcDepIdm(qantor.Idm);
    qantor.ucRequestDataLength = answer.ucRequestDataLength;
    const bool data = answer.ucRequestDataLength == 2;
    if (data)
    {
        qantor.RequestData[0] = answer.RequestData[0];
        qantor.RequestData[1] = answer.RequestData[1];
    }
    if (poll.requestCode == QANTOR_REQUEST_SYSTEM_CODE)
    {
        if (data)
            qantor.usSystemCode = static_cast<USHORT>(answer.RequestData[0] << 8 | answer.RequestData[1]);
        qantor.ucSystemCodeState = data ? kStateKnown : kStateNoAnswer;
    }
    else if (poll.requestCode == QANTOR_REQUEST_PERFORMANCE)
    {
        if (data)
            qantor.usCommPerformance = CARD_QantorCommPerformance(&answer);
        qantor.ucCommPerformanceState = data ? kStateKnown : kStateNoAnswer;
    }
    qantor.ulNodeCodeSizeLearnt = 0;
    qantor.ucNodeCodeSize = kNodeCodeSizeDefault;
}

// Step 7: the system code and, for a client that allows it, the rates the card offers; a card that offers 424
// kbit/s by itself is spoken to at that rate from here on. Failures leave the values unknown.
VOID LearnCard(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, LONG rate)
{
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    if (qantor.usSystemCode == QANTOR_SYSTEM_CODE_ANY && qantor.ucSystemCodeState == 0)
        CARD_QantorReadCurrentSystemCode(device, record, FALSE);
    const bool optionFlag = client != nullptr && client->optionFlag != 0;
    if (!optionFlag || rate != CARD_RATE_212 || qantor.ucCommPerformanceState != 0)
        return;
    QANTOR_POLL_RECORD answer{};
    BOOLEAN found = FALSE;
    const NTSTATUS status = CARD_QantorPollForIdm(device, QANTOR_SYSTEM_CODE_ANY, QANTOR_REQUEST_PERFORMANCE,
                                                  qantor.ucTimeSlot, qantor.Idm, nullptr, &answer, &found, nullptr, 0);
    if (!NT_SUCCESS(status) || !found || answer.ucRequestDataLength != 2)
    {
        qantor.ucCommPerformanceState = kStateNoAnswer;
        return;
    }
    qantor.usCommPerformance = CARD_QantorCommPerformance(&answer);
    qantor.ucCommPerformanceState = kStateKnown;
    const USHORT automatic424 = kPerformanceAutomatic | kPerformance424;
    if ((qantor.usCommPerformance & automatic424) == automatic424 &&
        (device->config.cardOptionsA & CARD_A_QANTOR_424_TOO) != 0)
        CHIP_SetRfTechnology(device, CARD_RATE_424, CARD_RATE_424);
}

// Step 9: the protocol of a peer, or the system list and node-code size of a card.
NTSTATUS ActivateFurther(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (subtype == CARD_SUBTYPE_QANTOR_NFC_DEP)
    {
        record->bNfcDepCapable = 1;
        record->lStage = CARD_STAGE_PROTOCOL;
        const NTSTATUS status = CARD_NfcDepActivate(device, record, client);
        if (!NT_SUCCESS(status))
        {
            record->lStage = CARD_STAGE_SELECTED;
            return status;
        }
        record->lStage = CARD_STAGE_PROTOCOL_ACTIVE;
        return STATUS_SUCCESS;
    }
    if ((subtype != CARD_SUBTYPE_QANTOR && subtype != CARD_SUBTYPE_QANTOR_TARN) || CFG_GetSkipProbes())
        return STATUS_SUCCESS;
    CARD_QantorReadSystemCodes(device, record, TRUE);
    if ((device->config.cardOptionsB & CARD_B_QANTOR_LEARN_NODE_SIZE) != 0)
    {
        ULONG first = 0;
        ULONG second = 0;
        ULONG size = 0;
        if (NT_SUCCESS(CARD_QantorReadRootArea(device, record, &first, &second, &size)))
        {
            Qantor(record).ulNodeCodeSizeLearnt = 1;
            Qantor(record).ucNodeCodeSize = static_cast<UCHAR>(size);
        }
    }
    return STATUS_SUCCESS;
}

// A peer that PSL moved to 106 kbit/s is known by its Type A identity from here on.
VOID RewriteIdentityAsTypeA(PTARGET_INFO record)
{
    UCHAR idm[kIdmLength];
    RtlCopyMemory(idm, Qantor(record).Idm, sizeof idm);
    RtlZeroMemory(record->identity.bytes, sizeof record->identity.bytes);
    CARD_IDENTITY_TYPE_A& typeA = record->identity.typeA;
    typeA.ucUidLength = kSwitchedUidLength;
    typeA.Uid[0] = kSwitchedUidTag;
    typeA.Uid[1] = idm[5];
    typeA.Uid[2] = idm[6];
    typeA.Uid[3] = idm[7];
    typeA.Atqa[0] = idm[0];
    typeA.Atqa[1] = idm[1];
    typeA.ucSak = kSwitchedSak;
}

NTSTATUS ActivateAtRate(PDEVICE_CONTEXT device, LONG rate, const UCHAR* request, PTARGET_INFO record,
                        PCLIENT_RECORD client, POLL_MODE mode)
{
    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_QANTOR);
    CHIP_SetRfTechnology(device, rate, rate);
    if (mode != POLL_MODE_COMPLETE)
    {
        RtlZeroMemory(record, sizeof *record);
        record->lStage = CARD_STAGE_STARTED;
    }

    const bool skipDetection = mode == POLL_MODE_COMPLETE && CFG_GetAlternativeOrder() && CFG_GetSkipProbes();
    if (!skipDetection)
    {
        const PollRequest poll = ChooseRequest(device, request, record, mode);
        QANTOR_POLL_RECORD answer{};
        const NTSTATUS status = PollCard(device, record, mode, poll, &answer);
        if (!NT_SUCCESS(status))
            return status;
        if (mode == POLL_MODE_DETECT)
            record->lStage = CARD_STAGE_REQUESTED;
        KeepPollAnswer(record, answer, poll, mode);
    }

    // While a client has the field released, a peer is not taken.
    if (CARD_FieldReleaseActive(device) && record->bNfcDepByIdm)
    {
        CHIP_SetRfField(device, FALSE, 0, client);
        RtlZeroMemory(record, sizeof *record);
        return STATUS_NO_MEDIA;
    }

    if (mode == POLL_MODE_DETECT)
    {
        record->technology = TECHNOLOGY_QANTOR;
        CARD_ReadChipRates(device, record);
        record->identity.ucSubtype = CARD_DETECTED_QANTOR;
        return STATUS_SUCCESS;
    }

    record->lStage = CARD_STAGE_SELECTED;
    if (!record->bNfcDepByIdm && CARD_FullActivationFor(client) && !CFG_GetSkipProbes())
        LearnCard(device, record, client, rate);

    record->ulDetectSerial = CARD_NextDetectSerial(device);
    record->technology = TECHNOLOGY_QANTOR;
    CARD_ReadChipRates(device, record);
    record->identity.ucSubtype = CARD_IdentifyQantor(device, record, client);

    if (CARD_FullActivationFor(client) ||
        (record->identity.ucSubtype == CARD_SUBTYPE_QANTOR_NFC_DEP && CARD_ActivatesPeerForLink(device, client)))
    {
        const NTSTATUS status = ActivateFurther(device, record, client);
        if (!NT_SUCCESS(status))
            return status;
    }

    CARD_ProbeTagTypeAtActivation(device, record, client);

    if (record->bTechnologySwitched)
        RewriteIdentityAsTypeA(record);
    record->lStage = CARD_STAGE_READY;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CARD_ActivateQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client,
                             POLL_MODE mode)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const ULONG a = device->config.cardOptionsA;
    if ((a & CARD_A_QANTOR_424_ONLY) == CARD_A_QANTOR_424_ONLY)
        return CARD_ActivateQantorAtRate(device, CARD_RATE_424, request, record, client, mode);
    NTSTATUS status = CARD_ActivateQantorAtRate(device, CARD_RATE_212, request, record, client, mode);
    // A client in state 0 has not asked for more than the base rate.
    if (status == STATUS_NO_MEDIA && (a & CARD_A_QANTOR_424_TOO) != 0 && CARD_FullActivationFor(client))
        status = CARD_ActivateQantorAtRate(device, CARD_RATE_424, request, record, client, mode);
    return status;
}

NTSTATUS CARD_ActivateQantorAtRate(PDEVICE_CONTEXT device, LONG rate, const UCHAR* request, PTARGET_INFO record,
                                   PCLIENT_RECORD client, POLL_MODE mode)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (rate != CARD_RATE_212 && rate != CARD_RATE_424)
        return CARD_ActivateQantor(device, request, record, client, mode);
    if (mode == POLL_MODE_ACTIVATE && CFG_GetAlternativeOrder())
    {
        const NTSTATUS status = ActivateAtRate(device, rate, request, record, client, POLL_MODE_DETECT);
        if (!NT_SUCCESS(status))
            return status;
        return ActivateAtRate(device, rate, request, record, client, POLL_MODE_COMPLETE);
    }
    return ActivateAtRate(device, rate, request, record, client, mode);
}

USHORT CARD_QantorCommPerformance(const QANTOR_POLL_RECORD* answer)
{
    if (answer == nullptr || answer->ucRequestDataLength != 2)
        return 0;
    USHORT performance = static_cast<USHORT>(answer->RequestData[0] << 8 | answer->RequestData[1]);
    if (answer->Pmm[1] == kIcTypeWithoutAuto424)
        performance &= static_cast<USHORT>(~kPerformance424);
    return performance;
}

CARD_SUBTYPE CARD_IdentifyQantor(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (record == nullptr)
        return CARD_SUBTYPE_QANTOR;
    CARD_IDENTITY_QANTOR& qantor = Qantor(record);
    const UCHAR icType = qantor.Pmm[1];
    if (record->bNfcDepByIdm)
        return CARD_SUBTYPE_QANTOR_NFC_DEP;
    if (qantor.usSystemCode == QANTOR_SYSTEM_SENN)
        return CARD_SUBTYPE_QANTOR_SENN;
    if (qantor.usSystemCode == QANTOR_SYSTEM_BEXA || icType == kIcTypeBexa)
        return CARD_SUBTYPE_QANTOR_BEXA;
    if (icType >= kIcTypeSennFirst && icType <= kIcTypeSennLast)
        return CARD_SUBTYPE_QANTOR_SENN;
    if ((qantor.Idm[0] & 0x0F) == 3 && qantor.Idm[1] == 0xFE && qantor.ucCommPerformanceState == kStateNoAnswer)
        return CARD_SUBTYPE_QANTOR_BEXA;
    if (CARD_QantorIsListedIcType(device, icType))
        return CARD_SUBTYPE_QANTOR_TARN;
    if (!CARD_FullActivationFor(client) || CFG_GetSkipProbes())
        return CARD_SUBTYPE_QANTOR;
    if (qantor.usSystemCode == QANTOR_SYSTEM_CODE_ANY && CARD_QantorProbeSennSystem(device, record))
        return CARD_SUBTYPE_QANTOR_SENN;
    UCHAR mode = 0;
    if (!NT_SUCCESS(CARD_QantorRequestResponse(device, record, &mode, 0)))
        return CARD_SUBTYPE_QANTOR_SENN;
    if ((device->config.cardOptionsB & CARD_B_QANTOR_TARN_BY_APDU) != 0 && CARD_QantorProbeApdu(device, record))
        return CARD_SUBTYPE_QANTOR_TARN;
    return CARD_SUBTYPE_QANTOR;
}

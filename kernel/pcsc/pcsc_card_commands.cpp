// The card-command pseudo-APDUs: the two steps of an authentication whose cipher the host runs (INS F2 and F4, by
// card kind), the Qantor card commands (F8), and the card-level commands (FE): exchanges by card kind, raw and
// bit-level frames, block-protocol exchanges with chaining, the explicit tag-type probe, deactivation and release.
#include "pcsc/pcsc_storage.h"

#include "card/card.h"
#include "card/card_exchange.h"
#include "card/card_frames.h"
#include "card/card_mifare.h"
#include "card/card_qantor.h"
#include "card/card_tag_probe.h"
#include "card/isodep.h"
#include "chip/chip_commands.h"

namespace
{

// What one authentication step of a card kind sends and gives back.
struct AuthStep
{
    ULONG dataLength;
    ULONG replyLength;
};

constexpr ULONG kMifareAnswer = CARD_MIFARE_NONCE_SIZE;
constexpr ULONG kQantorChallenge = 8;
constexpr ULONG kQantorFirstAnswer = 16; // the card's two 8-byte values
constexpr ULONG kQantorSecondAnswer = 24;

// The step's lengths against the APDU and the room; PCSC_OK to run it.
PCSC_RESULT CheckStep(const PCSC_APDU_FIELDS& fields, const AuthStep& step)
{
    if (fields.lc != step.dataLength)
        return PCSC_ERR_WRONG_LENGTH;
    return PCSC_CheckReplyRoom(&fields, step.replyLength);
}

// The card answered the step: its answer is the reply.
PCSC_RESULT StepDone(PDEVICE_CONTEXT device, NTSTATUS status, ULONG length, PULONG replyLength)
{
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    *replyLength = length;
    return PCSC_CardDone(device, PCSC_OK);
}

bool IsMifarePlusLevel2(const TARGET_INFO* card)
{
    const CARD_SUBTYPE subtype = card->identity.ucSubtype;
    return subtype == CARD_SUBTYPE_MIFARE_PLUS_2K_SL2 || subtype == CARD_SUBTYPE_MIFARE_PLUS_4K_SL2;
}

// F4 takes no parameters: on a level-2 Plus card the step F2 left in the record says which second step follows.
bool AwaitsMifarePlusSecondStep(const TARGET_INFO* card)
{
    return IsMifarePlusLevel2(card) && card->lStage == CARD_MIFARE_STAGE_PLUS_FIRST;
}

PCSC_RESULT QantorAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields,
                                PUCHAR reply, PULONG replyLength)
{
    // A card that was given no area codes is asked with two zero codes.
    constexpr ULONG kDefaultAreaCount = 2;
    static const UCHAR kZeroAreas[kDefaultAreaCount * 4] = {};
    const CARD_IDENTITY_QANTOR& qantor = card->identity.qantor;
    const ULONG areas = PCSC_MinLength(qantor.ucAuthNodeCount, CARD_QANTOR_NODE_LIST_MAX);
    const ULONG services = PCSC_MinLength(qantor.ucServiceNodeCount, CARD_QANTOR_NODE_LIST_MAX);
    const bool noAreas = areas == 0;
    const NTSTATUS status =
        CARD_QantorAuthenticate1(device, card, noAreas ? kDefaultAreaCount : areas,
                                 noAreas ? kZeroAreas : qantor.AuthNodes, services, qantor.ServiceNodes, fields.data,
                                 reply, reply + kQantorFirstAnswer / 2);
    return StepDone(device, status, kQantorFirstAnswer, replyLength);
}

} // namespace

PCSC_RESULT PCSC_ApduInsF2(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    const PCSC_CARD_KIND kind = PCSC_GetCardKind(card);
    const bool noParameters = fields.p1 == 0 && fields.p2 == 0;
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    if (IsMifarePlusLevel2(card) && fields.p1 > 1)
    {
        const PCSC_RESULT checked = CheckStep(fields, {0, CARD_MIFARE_PLUS_ANSWER});
        if (checked != PCSC_OK)
            return checked;
        const USHORT keyNumber = USHORT(fields.p1 << 8 | fields.p2);
        return StepDone(device, CARD_MifarePlusAuthenticate1(device, card, keyNumber, reply, &ack),
                        CARD_MIFARE_PLUS_ANSWER, replyLength);
    }
    if (PCSC_IsMifareAuthenticatedKind(card))
    {
        const PCSC_RESULT checked = CheckStep(fields, {0, kMifareAnswer});
        if (checked != PCSC_OK)
            return checked;
        const UCHAR keyType = fields.p1 == 0 ? CARD_MIFARE_KEY_A : fields.p1 == 1 ? CARD_MIFARE_KEY_B : fields.p1;
        return StepDone(device, CARD_MifareClassicAuthenticate1(device, card, keyType, fields.p2, reply, &ack),
                        kMifareAnswer, replyLength);
    }
    if (card->identity.ucSubtype == CARD_SUBTYPE_ULTRALIGHT_C || kind == PCSC_KIND_QANTOR)
    {
        if (!noParameters)
            return PCSC_ERR_WRONG_P1P2;
        if (kind == PCSC_KIND_QANTOR)
        {
            const PCSC_RESULT checked = CheckStep(fields, {kQantorChallenge, kQantorFirstAnswer});
            return checked != PCSC_OK ? checked : QantorAuthenticate1(device, card, fields, reply, replyLength);
        }
        const PCSC_RESULT checked = CheckStep(fields, {0, CARD_ULTRALIGHT_C_CHALLENGE});
        if (checked != PCSC_OK)
            return checked;
        return StepDone(device, CARD_UltralightCAuthenticate1(device, card, 0, reply, &ack),
                        CARD_ULTRALIGHT_C_CHALLENGE, replyLength);
    }
    return PCSC_ERR_CONDITIONS;
}

PCSC_RESULT PCSC_ApduInsF4(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (fields.p1 != 0 || fields.p2 != 0)
        return PCSC_ERR_WRONG_P1P2;
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    AuthStep step;
    NTSTATUS status;
    if (AwaitsMifarePlusSecondStep(card))
    {
        step = {CARD_MIFARE_PLUS_RESPONSE, CARD_MIFARE_PLUS_ANSWER};
        const PCSC_RESULT checked = CheckStep(fields, step);
        if (checked != PCSC_OK)
            return checked;
        status = CARD_MifarePlusAuthenticate2(device, card, fields.data, reply, &ack);
    }
    else if (PCSC_IsMifareAuthenticatedKind(card))
    {
        step = {CARD_MIFARE_READER_TOKEN, kMifareAnswer};
        const PCSC_RESULT checked = CheckStep(fields, step);
        if (checked != PCSC_OK)
            return checked;
        status = CARD_MifareClassicAuthenticate2(device, card, fields.data, reply, &ack);
    }
    else if (card->identity.ucSubtype == CARD_SUBTYPE_ULTRALIGHT_C)
    {
        step = {CARD_ULTRALIGHT_C_RESPONSE, CARD_ULTRALIGHT_C_CHALLENGE};
        const PCSC_RESULT checked = CheckStep(fields, step);
        if (checked != PCSC_OK)
            return checked;
        status = CARD_UltralightCAuthenticate2(device, card, fields.data, reply, &ack);
    }
    else if (PCSC_GetCardKind(card) == PCSC_KIND_QANTOR)
    {
        step = {kQantorChallenge, kQantorSecondAnswer};
        const PCSC_RESULT checked = CheckStep(fields, step);
        if (checked != PCSC_OK)
            return checked;
        status = CARD_QantorAuthenticate2(device, card, fields.data, reply);
    }
    else
        return PCSC_ERR_CONDITIONS;
    return StepDone(device, status, step.replyLength, replyLength);
}

// ---- INS F8: Qantor commands ----

namespace
{

constexpr UCHAR kF8Polling = 0x00;
constexpr UCHAR kF8RequestService = 0x02;
constexpr UCHAR kF8RequestResponse = 0x04;
constexpr UCHAR kF8SearchServiceCode = 0x0A;
constexpr UCHAR kF8RequestSystemCode = 0x0C;
constexpr UCHAR kF8SetParameter = 0xFB;

constexpr UCHAR kPollBySubId = 0x01;
constexpr UCHAR kPollForced = 0x02;
constexpr ULONG kIdentityLength = 2 * CARD_QANTOR_ID_LENGTH; // IDm and PMm
constexpr ULONG kRequestDataLength = 2;
constexpr ULONG kSystemCodeBytes = 2;
constexpr ULONG kSystemCodeRoom = kSystemCodeBytes * QANTOR_MAX_SYSTEM_CODES;
constexpr LONG kRecordDefault = -1; // the record's request code or time slot

// The card's IDm and PMm as the record holds them after the command, with the request data when asked.
PCSC_RESULT ReplyIdentity(PTARGET_INFO card, BOOLEAN withRequestData, PUCHAR reply, PULONG replyLength)
{
    const CARD_IDENTITY_QANTOR& qantor = card->identity.qantor;
    RtlCopyMemory(reply, qantor.Idm, CARD_QANTOR_ID_LENGTH);
    RtlCopyMemory(reply + CARD_QANTOR_ID_LENGTH, qantor.Pmm, CARD_QANTOR_ID_LENGTH);
    *replyLength = kIdentityLength;
    if (withRequestData)
    {
        const ULONG length = PCSC_MinLength(qantor.ucRequestDataLength, kRequestDataLength);
        RtlCopyMemory(reply + kIdentityLength, qantor.RequestData, length);
        *replyLength += length;
    }
    return PCSC_OK;
}

PCSC_RESULT F8Polling(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                      PULONG replyLength)
{
    const ULONG lc = fields.lc;
    const bool forced = fields.p2 == kPollForced;
    if (fields.p2 == kPollBySubId ? lc != 1 : forced ? lc < kSystemCodeBytes || lc > 4 : lc != kSystemCodeBytes)
        return PCSC_ERR_WRONG_LENGTH;
    const bool withRequestData = forced && lc > kSystemCodeBytes;
    const PCSC_RESULT fits =
        PCSC_CheckReplyRoom(&fields, kIdentityLength + (withRequestData ? kRequestDataLength : 0));
    if (fits != PCSC_OK)
        return fits;
    if (fields.p2 == kPollBySubId)
    {
        const NTSTATUS status = CARD_QantorRequestResponseIndexed(device, card, fields.data[0]);
        if (!NT_SUCCESS(status))
            return PCSC_RESULT(status);
        return PCSC_CardDone(device, ReplyIdentity(card, FALSE, reply, replyLength));
    }
    const USHORT systemCode = USHORT(fields.data[0] << 8 | fields.data[1]);
    NTSTATUS status;
    if (forced)
    {
        const LONG requestCode = lc > 2 ? fields.data[2] : QANTOR_REQUEST_SYSTEM_CODE;
        const LONG slot = lc > 3 ? fields.data[3] : kRecordDefault;
        status = CARD_QantorSelectSystem(device, card, systemCode, TRUE, requestCode, slot, FALSE);
    }
    else if (systemCode == QANTOR_SYSTEM_CODE_ANY || systemCode == card->identity.qantor.usSystemCode)
        return ReplyIdentity(card, FALSE, reply, replyLength); // nothing would change: the card is not asked
    else
        status = CARD_QantorSelectSystem(device, card, systemCode, FALSE, kRecordDefault, kRecordDefault, FALSE);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    return PCSC_CardDone(device, ReplyIdentity(card, withRequestData, reply, replyLength));
}

PCSC_RESULT F8RequestService(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                             PULONG replyLength)
{
    constexpr ULONG kKeyVersionBytes = 2;
    if (fields.p2 != 0 && !PCSC_QantorTakeNodeLength(card, fields.p2, fields.lc))
        return PCSC_ERR_WRONG_LENGTH;
    const ULONG size = PCSC_QantorNodeSize(card);
    if (fields.lc == 0 || fields.lc % size != 0)
        return PCSC_ERR_WRONG_LENGTH;
    const ULONG nodes = fields.lc / size;
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, kKeyVersionBytes * nodes);
    if (fits != PCSC_OK)
        return fits;
    ULONG count = 0;
    const NTSTATUS status = CARD_QantorRequestService(device, card, nodes, fields.data, &count, reply);
    return StepDone(device, status, kKeyVersionBytes * PCSC_MinLength(count, nodes), replyLength);
}

PCSC_RESULT F8RequestResponse(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                              PULONG replyLength)
{
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, 1);
    if (fits != PCSC_OK)
        return fits;
    return StepDone(device, CARD_QantorRequestResponse(device, card, reply, 0), 1, replyLength);
}

PCSC_RESULT F8SearchServiceCode(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields,
                                PUCHAR reply, PULONG replyLength)
{
    // The longest answer: an area code with its end code, of 4-byte node codes.
    constexpr ULONG kLongestAnswer = 8;
    if (fields.lc != 2)
        return PCSC_ERR_WRONG_LENGTH;
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, 2 * PCSC_QantorNodeSize(card));
    if (fits != PCSC_OK)
        return fits;
    // The card takes the index low byte first: the application's bytes go in the order given.
    const USHORT index = USHORT(fields.data[0] | fields.data[1] << 8);
    UCHAR codes[kLongestAnswer] = {};
    ULONG length = 0;
    const NTSTATUS status = CARD_QantorSearchServiceCode(device, card, index, codes, &length);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    length = PCSC_MinLength(length, fields.room);
    RtlCopyMemory(reply, codes, length);
    return StepDone(device, status, length, replyLength);
}

VOID PutSystemCodes(const USHORT* codes, ULONG count, PUCHAR reply, PULONG replyLength)
{
    for (ULONG i = 0; i < count; ++i)
    {
        reply[kSystemCodeBytes * i] = UCHAR(codes[i] >> 8);
        reply[kSystemCodeBytes * i + 1] = UCHAR(codes[i]);
    }
    *replyLength = kSystemCodeBytes * count;
}

PCSC_RESULT F8RequestSystemCode(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields,
                                PUCHAR reply, PULONG replyLength)
{
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, kSystemCodeRoom);
    if (fits != PCSC_OK)
        return fits;
    if (fields.p2 != 0)
    {
        USHORT codes[QANTOR_MAX_SYSTEM_CODES] = {};
        ULONG count = 0;
        const NTSTATUS status = CARD_QantorRequestSystemCode(device, card, &count, codes);
        if (!NT_SUCCESS(status))
            return PCSC_RESULT(status);
        PutSystemCodes(codes, PCSC_MinLength(count, QANTOR_MAX_SYSTEM_CODES), reply, replyLength);
        return PCSC_CardDone(device, PCSC_OK);
    }
    // The list the record keeps, read from the card once; a card of one system answers with its current code.
    NTSTATUS status = CARD_QantorReadSystemCodes(device, card, FALSE);
    CARD_IDENTITY_QANTOR& qantor = card->identity.qantor;
    if (NT_SUCCESS(status) && qantor.ucSystemCodeCount >= 2)
    {
        PutSystemCodes(qantor.SystemCodes, PCSC_MinLength(qantor.ucSystemCodeCount, QANTOR_MAX_SYSTEM_CODES), reply,
                       replyLength);
        return PCSC_OK;
    }
    status = CARD_QantorReadCurrentSystemCode(device, card, FALSE);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    PutSystemCodes(&qantor.usSystemCode, 1, reply, replyLength);
    return PCSC_OK;
}

// The node-code size is fixed at P2 only when the card took it; the lists of another size go with the change.
PCSC_RESULT F8SetParameter(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                           PULONG replyLength)
{
    constexpr UCHAR kLongNodes = 4;
    constexpr ULONG kFlags = 2;
    const UCHAR size = fields.p2;
    if (size != 2 && size != kLongNodes)
        return PCSC_ERR_WRONG_P1P2;
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, kFlags);
    if (fits != PCSC_OK)
        return fits;
    CARD_IDENTITY_QANTOR& qantor = card->identity.qantor;
    const bool fixed = qantor.ulNodeCodeSizeLearnt != 0;
    if (fixed && PCSC_QantorNodeSize(card) == size && fields.lc == 0)
        return PCSC_OK;
    UCHAR flags[kFlags] = {};
    const NTSTATUS status = CARD_QantorSetParameter(device, card, size == kLongNodes ? 1 : 0,
                                                    fields.lc != 0 ? fields.data[0] : 0, flags);
    if (!NT_SUCCESS(status))
    {
        reply[0] = 0xFF;
        reply[1] = 0xFF;
        *replyLength = kFlags;
        return PCSC_RESULT(status);
    }
    if (flags[1] != 0)
    {
        RtlCopyMemory(reply, flags, kFlags);
        *replyLength = kFlags;
    }
    if (PCSC_QantorNodeSize(card) != size)
        PCSC_QantorClearNodeLists(card);
    qantor.ucNodeCodeSize = size;
    qantor.ulNodeCodeSizeLearnt = 1;
    return PCSC_CardDone(device, PCSC_OK);
}

} // namespace

PCSC_RESULT PCSC_ApduInsF8(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (PCSC_GetCardKind(card) != PCSC_KIND_QANTOR)
        return PCSC_ERR_CONDITIONS;
    switch (fields.p1)
    {
        case kF8Polling: return F8Polling(device, card, fields, reply, replyLength);
        case kF8RequestService: return F8RequestService(device, card, fields, reply, replyLength);
        case kF8RequestResponse: return F8RequestResponse(device, card, fields, reply, replyLength);
        case kF8SearchServiceCode: return F8SearchServiceCode(device, card, fields, reply, replyLength);
        case kF8RequestSystemCode: return F8RequestSystemCode(device, card, fields, reply, replyLength);
        case kF8SetParameter: return F8SetParameter(device, card, fields, reply, replyLength);
        default: return PCSC_ERR_WRONG_P1P2;
    }
}

// ---- INS FE: card commands ----

namespace
{

constexpr UCHAR kFeByCardType = 0x00;
constexpr UCHAR kFeRaw = 0x01;
constexpr UCHAR kFeBlockProtocol = 0x02;
constexpr UCHAR kFeFramesFirst = 0x10;
constexpr UCHAR kFeFramesLast = 0x1F;
constexpr UCHAR kFeTagProbe = 0xDE;
constexpr UCHAR kFeDeactivate = 0xFD;
constexpr UCHAR kFeRelease = 0xFE;

constexpr UCHAR kFrameValidBits = 0x07;
constexpr UCHAR kFrameCrcByKind = 0x08;
constexpr UCHAR kFullByte = 8;

constexpr UCHAR kTimeoutDefault = 0x00;
constexpr UCHAR kTimeoutNone = 0xFF;
constexpr ULONG kDefaultTimeoutMs = 1000;
constexpr ULONG kTimeoutStepMs = 10;
// "No time-out" is the longest the chip waits short of for ever: a card that never answers must not hold the
// request, and the reader with it, for good.
constexpr ULONG kLongestFiniteTimeoutMs = CHIP_UNITS_LONGEST / 10;

constexpr UCHAR kBlockRestOfAnswer = 0x80;
constexpr UCHAR kBlockOptions = 0x03;
constexpr UCHAR kBlockReserved = 0x7C;

constexpr UCHAR kProbeRun = 0x01;
constexpr UCHAR kProbeClear = 0x02;

ULONG TimeoutOfP2(UCHAR p2)
{
    switch (p2)
    {
        case kTimeoutDefault: return kDefaultTimeoutMs;
        case kTimeoutNone: return kLongestFiniteTimeoutMs;
        default: return p2 * kTimeoutStepMs;
    }
}

PCSC_RESULT Exchanged(PDEVICE_CONTEXT device, NTSTATUS status, PULONG replyLength)
{
    if (!NT_SUCCESS(status))
    {
        *replyLength = 0;
        return PCSC_RESULT(status);
    }
    return PCSC_CardDone(device, PCSC_OK);
}

PCSC_RESULT FeFrame(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                    PULONG replyLength)
{
    UCHAR answerBits = 0;
    const BOOLEAN raw = (fields.p1 & kFrameCrcByKind) == 0;
    const NTSTATUS status = CARD_ExchangeFrame(device, card, fields.data, fields.lc, reply, fields.room, replyLength,
                                               raw, fields.p1 & kFrameValidBits, &answerBits, TimeoutOfP2(fields.p2));
    const PCSC_RESULT result = Exchanged(device, status, replyLength);
    if (result != PCSC_OK)
        return result;
    const UCHAR lastBits = answerBits == kFullByte ? 0 : UCHAR(answerBits & kFrameValidBits);
    return PCSC_SW_SUCCESS(0x9000 | lastBits);
}

// One status byte (the exchange's status word), then the answer.
PCSC_RESULT FeBlockProtocol(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                            PULONG replyLength, PCLIENT_RECORD client)
{
    if (fields.room < 1)
        return PCSC_ERR_WRONG_LENGTH;
    const UCHAR option = fields.p2;
    if ((option & kBlockReserved) != 0)
        return PCSC_ERR_WRONG_P1P2;
    const bool rest = (option & kBlockRestOfAnswer) != 0;
    const UCHAR* data = fields.lc != 0 ? fields.data : ISODEP_EMPTY_INF;
    if (rest)
    {
        if (fields.lc != 0)
            return PCSC_ERR_WRONG_LENGTH;
        if ((option & kBlockOptions) != 0)
            return PCSC_ERR_WRONG_P1P2;
        data = nullptr;
    }
    ULONG received = 0;
    ULONG statusWord = 0;
    const NTSTATUS status = CARD_ExchangeBlockProtocol(device, card, data, fields.lc, reply + 1, fields.room - 1,
                                                       &received, option & kBlockOptions, &statusWord, client);
    if (!NT_SUCCESS(status) && received == 0)
        return PCSC_RESULT(status);
    reply[0] = UCHAR(statusWord);
    *replyLength = PCSC_MinLength(received, fields.room - 1) + 1;
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    return PCSC_CardDone(device, PCSC_OK);
}

PCSC_RESULT FeTagProbe(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                       PULONG replyLength, PCLIENT_RECORD client)
{
    if (fields.p2 == kProbeClear)
    {
        card->bTagTypeFound = 0;
        return PCSC_OK;
    }
    if (fields.p2 != kProbeRun)
        return PCSC_ERR_WRONG_P1P2;
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, 1);
    if (fits != PCSC_OK)
        return fits;
    if (card->bTagTypeFound == 0)
    {
        const NTSTATUS status = CARD_ProbeTagType(device, card, client, FALSE);
        if (!NT_SUCCESS(status))
            return PCSC_RESULT(status);
        if (card->tagType != NFC_TAG_NOT_PROBED && card->tagType != NFC_TAG_NONE)
            card->bTagTypeFound = 1;
    }
    reply[0] = card->bTagTypeFound;
    *replyLength = 1;
    return PCSC_CardDone(device, PCSC_OK);
}

} // namespace

PCSC_RESULT PCSC_ApduInsFE(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    const UCHAR p1 = fields.p1;
    if (p1 >= kFeFramesFirst && p1 <= kFeFramesLast)
        return FeFrame(device, card, fields, reply, replyLength);
    switch (p1)
    {
        case kFeByCardType: {
            // A Qantor card's own default is the time its PMm announces.
            const bool qantorDefault = PCSC_GetCardKind(card) == PCSC_KIND_QANTOR && fields.p2 == kTimeoutDefault;
            const NTSTATUS status =
                CARD_ExchangeByCardType(device, card, fields.data, fields.lc, reply, fields.room, replyLength,
                                        qantorDefault ? 0 : TimeoutOfP2(fields.p2), client);
            return Exchanged(device, status, replyLength);
        }
        case kFeRaw:
            return Exchanged(device,
                             CARD_ExchangeRaw(device, card, fields.data, fields.lc, reply, fields.room, replyLength,
                                              TimeoutOfP2(fields.p2)),
                             replyLength);
        case kFeBlockProtocol: return FeBlockProtocol(device, card, fields, reply, replyLength, client);
        case kFeTagProbe: return FeTagProbe(device, card, fields, reply, replyLength, client);
        case kFeDeactivate: return Exchanged(device, CARD_Deactivate(device, card), replyLength);
        case kFeRelease: return Exchanged(device, CARD_Release(device, card, client), replyLength);
        default: return PCSC_ERR_WRONG_P1P2;
    }
}

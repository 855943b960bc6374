// The storage-card pseudo-APDUs that hold keys and state rather than data: LOAD KEYS with the reader-wide key store,
// GENERAL AUTHENTICATE and its six-byte form, SELECT FILE (the Ultralight sector, the Qantor node lists), and the
// value-block INCREMENT and DECREMENT; and what every storage-card instruction shares (card kinds, the SAM's
// routes, the Qantor lists).
#include "pcsc/pcsc_storage.h"

#include "card/card.h"
#include "card/card_mifare.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
#include "card/sam_relay.h"
#include "pcsc/pcsc.h"

namespace
{

constexpr UCHAR kKeyStructurePlain = 0x00; // LOAD KEYS P1: the key goes to the reader's volatile store
constexpr ULONG kGeneralAuthenticateData = 5; // version, address MSB, LSB, key type, key number
constexpr ULONG kValueLength = CARD_MIFARE_VALUE_SIZE;

// Node-code sizes of Qantor cards.
constexpr ULONG kNodeSizeShort = 2;
constexpr ULONG kNodeSizeLong = 4;

const ULONG kSamCapabilityOfKind[] = {
    0,                // other
    SAM_CAP_MIFARE,   // Mifare Classic
    0,                // Ultralight
    SAM_CAP_MIFARE,   // Mifare Plus
    0,                // Type 1
    0,                // Type B
    SAM_CAP_PICOPASS, // Picopass
    0,                // Qantor
};

BOOLEAN SamHasCapability(PDEVICE_CONTEXT device, ULONG bits)
{
    return bits != 0 && SAM_IsReady(device) && (SAM_GetCapabilities(device) & bits) == bits;
}

// The first count codes of data into a node list.
VOID TakeNodes(PUCHAR list, PUCHAR listCount, const UCHAR* data, ULONG count, ULONG size)
{
    if (count != 0)
        RtlCopyMemory(list, data, count * size);
    *listCount = UCHAR(count);
}

} // namespace

// ---- What the instructions share ----

PCSC_CARD_KIND PCSC_GetCardKind(const TARGET_INFO* card)
{
    const CARD_SUBTYPE subtype = card->identity.ucSubtype;
    if (subtype >= CARD_SUBTYPE_MIFARE_1K && subtype <= CARD_SUBTYPE_MIFARE_MINI)
        return PCSC_KIND_MIFARE_CLASSIC;
    if (subtype == CARD_SUBTYPE_ULTRALIGHT || subtype == CARD_SUBTYPE_ULTRALIGHT_C)
        return PCSC_KIND_ULTRALIGHT;
    if (subtype >= CARD_SUBTYPE_MIFARE_PLUS_2K_SL1 && subtype <= CARD_SUBTYPE_MIFARE_PLUS_4K_SL2)
        return PCSC_KIND_MIFARE_PLUS;
    if (CARD_IsType1Subtype(subtype))
        return PCSC_KIND_TYPE1;
    if (CARD_IsTypeBSubtype(subtype))
        return PCSC_KIND_TYPE_B;
    if (CARD_IsPicopassSubtype(subtype))
        return PCSC_KIND_PICOPASS;
    if (CARD_IsQantorSubtype(subtype))
        return PCSC_KIND_QANTOR;
    return PCSC_KIND_OTHER;
}

BOOLEAN PCSC_IsMifareAuthenticatedKind(const TARGET_INFO* card)
{
    const PCSC_CARD_KIND kind = PCSC_GetCardKind(card);
    return kind == PCSC_KIND_MIFARE_CLASSIC || kind == PCSC_KIND_MIFARE_PLUS;
}

BOOLEAN PCSC_SamTakesCard(PDEVICE_CONTEXT device, const TARGET_INFO* card)
{
    return SamHasCapability(device, kSamCapabilityOfKind[PCSC_GetCardKind(card)]);
}

PCSC_RESULT PCSC_SendToSam(PDEVICE_CONTEXT device, const UCHAR* command, ULONG length, PUCHAR reply, ULONG replySize,
                           PULONG replyLength)
{
    *replyLength = 0;
    const NTSTATUS status = SAM_ExchangeData(device, command, length, reply, replySize, replyLength);
    if (!NT_SUCCESS(status))
        *replyLength = 0;
    else
        CARD_StampActivityTime(device);
    return PCSC_SamAnswer(status);
}

PCSC_RESULT PCSC_CardDone(PDEVICE_CONTEXT device, PCSC_RESULT result)
{
    CARD_StampActivityTime(device);
    return result;
}

PCSC_RESULT PCSC_MifareFailure(UCHAR acknowledgement)
{
    const PCSC_RESULT result = PCSC_StatusToSw(acknowledgement);
    return result == PCSC_OK ? PCSC_ERR_NO_PRECISE : result;
}

ULONG PCSC_QantorNodeSize(const TARGET_INFO* card)
{
    return card->identity.qantor.ucNodeCodeSize == kNodeSizeLong ? kNodeSizeLong : kNodeSizeShort;
}

BOOLEAN PCSC_QantorTakeNodeLength(PTARGET_INFO card, ULONG count, ULONG length)
{
    if (card->identity.qantor.ulNodeCodeSizeLearnt != 0)
        return length == count * PCSC_QantorNodeSize(card);
    if (length != count * kNodeSizeShort && length != count * kNodeSizeLong)
        return FALSE;
    if (count != 0)
        card->identity.qantor.ucNodeCodeSize = UCHAR(length / count);
    return TRUE;
}

VOID PCSC_QantorClearNodeLists(PTARGET_INFO card)
{
    card->identity.qantor.ucAuthNodeCount = 0;
    card->identity.qantor.ucServiceNodeCount = 0;
}

VOID PCSC_QantorServicesFor(const TARGET_INFO* card, BOOLEAN write, PCSC_QANTOR_SERVICES* services)
{
    constexpr USHORT kReadService = QANTOR_SERVICE_NDEF; // 000B
    constexpr USHORT kWriteService = 0x0009;
    const CARD_IDENTITY_QANTOR& qantor = card->identity.qantor;
    *services = PCSC_QANTOR_SERVICES{};
    if (qantor.ucServiceNodeCount != 0)
    {
        services->count = PCSC_MinLength(qantor.ucServiceNodeCount, CARD_QANTOR_NODE_LIST_MAX);
        services->codes = qantor.ServiceNodes;
        return;
    }
    const CARD_SUBTYPE subtype = card->identity.ucSubtype;
    if (card->tagType != NFC_TAG_TYPE_3 && subtype != CARD_SUBTYPE_QANTOR_SENN && subtype != CARD_SUBTYPE_QANTOR_BEXA)
        return;
    const USHORT code = write ? kWriteService : kReadService;
    services->defaultCode[0] = UCHAR(code);
    services->defaultCode[1] = UCHAR(code >> 8);
    services->count = 1;
    services->codes = services->defaultCode;
}

BOOLEAN PCSC_QantorBuildBlocks(UCHAR p1, UCHAR firstBlock, ULONG count, PCSC_QANTOR_BLOCKS* blocks)
{
    if (count == 0 || count > QANTOR_BLOCK_LIST_MAX)
        return FALSE;
    const UCHAR serviceIndex = p1 & 0x0F;
    const UCHAR accessMode = (p1 >> 4) & 0x07;
    blocks->count = count;
    blocks->listLength = CARD_QantorBuildBlockList(serviceIndex, accessMode, firstBlock, count, blocks->built);
    blocks->list = blocks->built;
    return TRUE;
}

VOID PCSC_WipeKeyStore(PDEVICE_CONTEXT device)
{
    RtlSecureZeroMemory(device->pcsc.keyStore, sizeof device->pcsc.keyStore);
}

// ---- LOAD KEYS ----

PCSC_RESULT PCSC_ApduLoadKeys(PDEVICE_CONTEXT device, PTARGET_INFO, const UCHAR* apdu, ULONG apduLength, PUCHAR reply,
                              ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (SamHasCapability(device, SAM_CAP_KEYS))
    {
        const PCSC_RESULT sam = PCSC_SendToSam(device, apdu, apduLength, reply, replySize, replyLength);
        SAM_WipeExchange(device);
        // The SAM keeps the keys of the cards it serves: nothing to keep here as well.
        if (SamHasCapability(device, SAM_CAP_MIFARE))
            return sam;
    }
    if (fields.p1 != kKeyStructurePlain)
        return PCSC_ERR_WRONG_P1P2;
    if (fields.lc > PCSC_KEY_SIZE)
        return PCSC_ERR_KEY_TOO_LONG;
    if (fields.lc != 0)
        RtlCopyMemory(device->pcsc.keyStore[fields.p2], fields.data, fields.lc);
    return PCSC_OK;
}

// ---- GENERAL AUTHENTICATE and AUTHENTICATE ----

PCSC_RESULT PCSC_ApduGeneralAuthenticate(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu,
                                         ULONG apduLength, PUCHAR reply, ULONG replySize, PULONG replyLength,
                                         PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (fields.p1 != 0 || fields.p2 != 0)
        return PCSC_ERR_WRONG_P1P2;
    if (fields.lc != kGeneralAuthenticateData)
        return PCSC_ERR_WRONG_LENGTH;
    const USHORT address = USHORT(fields.data[1] << 8 | fields.data[2]);
    const UCHAR keyType = fields.data[3];
    const UCHAR keyNumber = fields.data[4];

    if (PCSC_SamTakesCard(device, card))
    {
        const PCSC_RESULT sam = PCSC_SendToSam(device, apdu, apduLength, reply, replySize, replyLength);
        if ((sam & PCSC_SAM_ANSWER_MARK) != 0)
        {
            card->lStage = CARD_MIFARE_STAGE_AUTHENTICATED;
            card->lAuthKeyType = keyType;
            card->lAuthKeyNumber = keyNumber;
            card->lAuthBlock = address;
        }
        return sam;
    }
    if (!PCSC_IsMifareAuthenticatedKind(card))
        return PCSC_ERR_CONDITIONS;
    if (keyType != CARD_MIFARE_KEY_A && keyType != CARD_MIFARE_KEY_B)
        return PCSC_ERR_KEY_TYPE;
    const NTSTATUS status = CARD_MifareClassicAuthenticateKey(device, card, UCHAR(address), keyType, keyNumber,
                                                              device->pcsc.keyStore[keyNumber]);
    if (!NT_SUCCESS(status))
        return PCSC_ERR_AUTH_FAILED;
    return PCSC_CardDone(device, PCSC_OK);
}

PCSC_RESULT PCSC_ApduAuthenticate(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                  PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    constexpr ULONG kShortForm = 6; // FF 88 P1 P2 keytype keynumber
    *replyLength = 0;
    if (apduLength < kShortForm)
        return PCSC_ERR_WRONG_LENGTH;
    const UCHAR general[] = {0xFF, 0x86, 0x00, 0x00, UCHAR(kGeneralAuthenticateData), 0x01, apdu[2], apdu[3],
                             apdu[4], apdu[5]};
    return PCSC_ApduGeneralAuthenticate(device, card, general, sizeof general, reply, replySize, replyLength, client);
}

// ---- SELECT FILE ----

namespace
{

PCSC_RESULT SelectUltralightSector(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields)
{
    if (fields.p1 != 0 || fields.p2 != 0)
        return PCSC_ERR_SELECT_P1P2;
    if (fields.lc != 1 && fields.lc != CARD_MIFARE_SECTOR_SELECT)
        return PCSC_ERR_SELECT_LC;
    UCHAR sector[CARD_MIFARE_SECTOR_SELECT] = {};
    RtlCopyMemory(sector, fields.data, fields.lc);
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    const NTSTATUS status = CARD_MifareSectorSelect(device, card, sector, &ack);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    return PCSC_CardDone(device, PCSC_OK);
}

// P1 authentication codes, then P2 service codes; nothing is sent to the card.
PCSC_RESULT SelectQantorNodes(PTARGET_INFO card, const PCSC_APDU_FIELDS& fields)
{
    const ULONG authCount = fields.p1;
    const ULONG serviceCount = fields.p2;
    if (authCount > CARD_QANTOR_NODE_LIST_MAX || serviceCount > CARD_QANTOR_NODE_LIST_MAX)
        return PCSC_ERR_SELECT_P1P2;
    if (!PCSC_QantorTakeNodeLength(card, authCount + serviceCount, fields.lc))
        return PCSC_ERR_SELECT_LC;
    const ULONG size = PCSC_QantorNodeSize(card);
    CARD_IDENTITY_QANTOR& qantor = card->identity.qantor;
    TakeNodes(qantor.AuthNodes, &qantor.ucAuthNodeCount, fields.data, authCount, size);
    TakeNodes(qantor.ServiceNodes, &qantor.ucServiceNodeCount, fields.data + authCount * size, serviceCount, size);
    return PCSC_OK;
}

} // namespace

PCSC_RESULT PCSC_ApduSelectFile(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    switch (PCSC_GetCardKind(card))
    {
        case PCSC_KIND_ULTRALIGHT: return SelectUltralightSector(device, card, fields);
        case PCSC_KIND_QANTOR: return SelectQantorNodes(card, fields);
        default: return PCSC_ERR_CONDITIONS;
    }
}

// ---- INCREMENT and DECREMENT ----

namespace
{

typedef NTSTATUS (*VALUE_OPERATION)(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                                    PUCHAR ack);

PCSC_RESULT RunValueOperation(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                              ULONG replySize, PULONG replyLength, VALUE_OPERATION operation)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    // The SAM's cards keep their values behind the SAM's own keys: not offered here.
    if (PCSC_SamTakesCard(device, card))
        return PCSC_ERR_NOT_SUPPORTED;
    if (!PCSC_IsMifareAuthenticatedKind(card))
        return PCSC_ERR_CONDITIONS;
    if (fields.lc != kValueLength)
        return PCSC_ERR_WRONG_LENGTH;
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    const NTSTATUS status = operation(device, card, fields.p2, fields.data, &ack);
    if (!NT_SUCCESS(status))
        return PCSC_MifareFailure(ack);
    return PCSC_CardDone(device, PCSC_OK);
}

} // namespace

PCSC_RESULT PCSC_ApduInsD4(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength, PUCHAR,
                           ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    return RunValueOperation(device, card, apdu, apduLength, replySize, replyLength, CARD_MifareIncrementTransfer);
}

PCSC_RESULT PCSC_ApduInsD8(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength, PUCHAR,
                           ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    return RunValueOperation(device, card, apdu, apduLength, replySize, replyLength, CARD_MifareDecrementTransfer);
}

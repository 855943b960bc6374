// GET DATA: the current card's identifier and historical bytes as applications of contactless readers expect them,
// and the driver's own items (subtype, category and their names, bit rates, tag type, the ATS, ATTRIB and ATR_RES
// answers, the Picopass configuration, the Qantor node-code size and current system code). Read from the card
// record; only the current system code is asked of the card.
#include "pcsc/pcsc_storage.h"

#include "card/card_frames.h"
#include "card/card_picopass.h"
#include "card/card_qantor.h"
#include "card/card_records.h"

namespace
{

// The longest item: a whole ATS.
constexpr ULONG kItemRoom = CARD_MAX_ATS_LENGTH + 2;

constexpr UCHAR kItemIdentifier = 0x00;
constexpr UCHAR kItemHistorical = 0x01;
constexpr UCHAR kItemSubtype = 0xF0;
constexpr UCHAR kItemSubtypeName = 0xF1;
constexpr UCHAR kItemBitRates = 0xF2;
constexpr UCHAR kItemCategory = 0xF3;
constexpr UCHAR kItemCategoryName = 0xF4;
constexpr UCHAR kItemTagType = 0xF5;
constexpr UCHAR kItemNothing1 = 0xF6;
constexpr UCHAR kItemNothing2 = 0xF7;
constexpr UCHAR kItemTagFound = 0xF8;
constexpr UCHAR kItemNfcDepMark = 0xF9;
constexpr UCHAR kItemActivation = 0xFA;
constexpr UCHAR kItemNodeCodeSize = 0xFB;
constexpr UCHAR kItemSystemCode = 0xFC;

// ATS: TL, T0, then TA, TB and TC as T0 bits 4, 5 and 6 announce them.
constexpr ULONG kAtsHistoricalStart = 2;
constexpr UCHAR kT0InterfaceBits[] = {0x10, 0x20, 0x40};

// One item being put together: its bytes and full length.
struct Item
{
    UCHAR bytes[kItemRoom];
    ULONG length = 0;
    PCSC_RESULT refusal = PCSC_OK;

    void Put(const UCHAR* data, ULONG count)
    {
        count = PCSC_MinLength(count, kItemRoom - length);
        RtlCopyMemory(bytes + length, data, count);
        length += count;
    }
    void PutByte(UCHAR value) { Put(&value, 1); }
    void PutText(PCSTR text) { Put(reinterpret_cast<const UCHAR*>(text), ULONG(strlen(text)) + 1); }
    void Refuse() { refusal = PCSC_ERR_CONDITIONS; }
};

bool IsTypeAIsoDep(const TARGET_INFO* card)
{
    return CARD_IsTypeASubtype(card->identity.ucSubtype) && card->bIsoDepCapable != 0;
}

ULONG AtsLength(const TARGET_INFO* card)
{
    return PCSC_MinLength(card->identity.typeA.ucAtsLength, CARD_MAX_ATS_LENGTH);
}

ULONG AttribAnswerLength(const TARGET_INFO* card)
{
    return PCSC_MinLength(card->identity.typeB.ucAttribAnswerLength, CARD_MAX_ATTRIB_ANSWER);
}

// The historical bytes begin behind the interface bytes T0 announces; an ATS too short to hold those has none.
void PutHistoricalBytes(const TARGET_INFO* card, Item* item)
{
    const ULONG length = AtsLength(card);
    if (length < kAtsHistoricalStart)
        return;
    const UCHAR t0 = card->identity.typeA.Ats[1];
    ULONG start = kAtsHistoricalStart;
    for (UCHAR bit : kT0InterfaceBits)
    {
        if ((t0 & bit) != 0)
            ++start;
    }
    if (start < length)
        item->Put(card->identity.typeA.Ats + start, length - start);
}

// The ATR_RES as it came: NFCID3, DID, BS, BR, TO, PP, then its general bytes.
void PutAtrRes(const TARGET_INFO* card, Item* item)
{
    item->Put(card->AtrRes.Nfcid3t, CARD_NFCID3_LENGTH);
    const UCHAR fields[] = {card->AtrRes.ucDidt, card->AtrRes.ucBst, card->AtrRes.ucBrt, card->AtrRes.ucTo,
                            card->AtrRes.ucPpt};
    item->Put(fields, sizeof fields);
    item->Put(card->AtrRes.Gt, PCSC_MinLength(card->AtrRes.ulGtLength, CARD_ATR_RES_GT_SIZE));
}

void PutIdentifier(const TARGET_INFO* card, Item* item)
{
    const CARD_IDENTITY_AREA& identity = card->identity;
    switch (PCSC_GetCardKind(card))
    {
        case PCSC_KIND_TYPE_B: item->Put(identity.typeB.Atqb + 1, CARD_PUPI_LENGTH); return;
        case PCSC_KIND_PICOPASS: item->Put(identity.picopass.CsnSelect, CARD_PICOPASS_CSN_LENGTH); return;
        case PCSC_KIND_QANTOR: item->Put(identity.qantor.Idm, CARD_QANTOR_ID_LENGTH); return;
        default:
            if (!CARD_IsTypeASubtype(identity.ucSubtype))
                return item->Refuse();
            item->Put(identity.typeA.Uid, PCSC_MinLength(identity.typeA.ucUidLength, CARD_MAX_UID_LENGTH));
    }
}

void PutHistorical(const TARGET_INFO* card, Item* item)
{
    if (IsTypeAIsoDep(card))
        return PutHistoricalBytes(card, item);
    switch (PCSC_GetCardKind(card))
    {
        case PCSC_KIND_TYPE_B: {
            const ULONG length = AttribAnswerLength(card);
            if (length >= 2)
                item->Put(card->identity.typeB.AttribAnswer + 1, length - 1);
            return;
        }
        case PCSC_KIND_QANTOR: return item->Put(card->identity.qantor.Pmm, CARD_QANTOR_ID_LENGTH);
        default: return item->Refuse();
    }
}

// The answer that finished the card's activation.
void PutActivation(const TARGET_INFO* card, Item* item)
{
    const CARD_SUBTYPE subtype = card->identity.ucSubtype;
    if (subtype == CARD_SUBTYPE_TYPE_A_NFC_DEP || subtype == CARD_SUBTYPE_QANTOR_NFC_DEP)
    {
        if (card->bNfcDepActive)
            PutAtrRes(card, item);
        return;
    }
    if (IsTypeAIsoDep(card))
        return item->Put(card->identity.typeA.Ats, AtsLength(card));
    switch (PCSC_GetCardKind(card))
    {
        case PCSC_KIND_TYPE_B: return item->Put(card->identity.typeB.AttribAnswer, AttribAnswerLength(card));
        case PCSC_KIND_PICOPASS: {
            const CARD_IDENTITY_PICOPASS& picopass = card->identity.picopass;
            if (picopass.ucConfigurationState >= CARD_PICOPASS_CONFIG_BOOK0)
                item->Put(picopass.ConfigBlock0, CARD_PICOPASS_BLOCK_SIZE);
            if (picopass.ucConfigurationState >= CARD_PICOPASS_CONFIG_BOTH)
                item->Put(picopass.ConfigBlock1, CARD_PICOPASS_BLOCK_SIZE);
            return;
        }
        case PCSC_KIND_QANTOR: return item->Put(card->identity.qantor.Pmm, CARD_QANTOR_ID_LENGTH);
        default: return item->Refuse();
    }
}

// The current system code, as the card says it now.
NTSTATUS PutSystemCode(PDEVICE_CONTEXT device, PTARGET_INFO card, Item* item)
{
    if (PCSC_GetCardKind(card) != PCSC_KIND_QANTOR)
    {
        item->Refuse();
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = CARD_QantorReadCurrentSystemCode(device, card, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    const USHORT code = card->identity.qantor.usSystemCode;
    item->PutByte(UCHAR(code >> 8));
    item->PutByte(UCHAR(code));
    return STATUS_SUCCESS;
}

// Every item but the current system code, which is read from the card.
void PutRecordItem(const TARGET_INFO* card, UCHAR p1, Item* item)
{
    switch (p1)
    {
        case kItemIdentifier: return PutIdentifier(card, item);
        case kItemHistorical: return PutHistorical(card, item);
        case kItemSubtype: return item->PutByte(card->identity.ucSubtype);
        case kItemSubtypeName: return item->PutText(CARD_GetSubtypeName(card->identity.ucSubtype));
        case kItemBitRates:
            item->PutByte(UCHAR(card->lTxBitRate));
            return item->PutByte(UCHAR(card->lRxBitRate));
        case kItemCategory: return item->PutByte(UCHAR(CARD_GetCategory(card)));
        case kItemCategoryName: return item->PutText(CARD_GetCategoryName(CARD_GetCategory(card)));
        case kItemTagType: return item->PutByte(UCHAR(card->tagType));
        case kItemNothing1:
        case kItemNothing2: return;
        case kItemTagFound: return item->PutByte(card->bTagTypeFound != 0 ? 1 : 0);
        case kItemNfcDepMark:
            item->PutByte(card->bNfcDepActive != 0 ? 1 : 0);
            if (card->bNfcDepActive != 0)
                PutAtrRes(card, item);
            return;
        case kItemActivation: return PutActivation(card, item);
        case kItemNodeCodeSize:
            if (PCSC_GetCardKind(card) != PCSC_KIND_QANTOR)
                return item->Refuse();
            return item->PutByte(UCHAR(PCSC_QantorNodeSize(card)));
        default: item->refusal = PCSC_ERR_WRONG_P1P2; return;
    }
}

} // namespace

PCSC_RESULT PCSC_ApduGetData(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                             PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (fields.p2 != 0)
        return PCSC_ERR_WRONG_P1P2;
    Item item;
    if (fields.p1 == kItemSystemCode)
    {
        const NTSTATUS status = PutSystemCode(device, card, &item);
        if (!NT_SUCCESS(status))
            return PCSC_RESULT(status);
    }
    else
        PutRecordItem(card, fields.p1, &item);
    if (item.refusal != PCSC_OK)
        return item.refusal;
    const PCSC_RESULT fits = PCSC_CheckReplyRoom(&fields, item.length);
    if (fits != PCSC_OK)
        return fits;
    RtlCopyMemory(reply, item.bytes, item.length);
    *replyLength = item.length;
    return PCSC_ReplyDone(&fields, item.length);
}

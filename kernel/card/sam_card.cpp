// What the SAM does with the current card: the frames it asks the driver to send, the record that tells it of a
// new card, its presence check, and the ISO-DEP APDUs it exchanges with the card for the driver.
#include "card/sam_internal.h"

#include "card/card_frames.h"
#include "card/card_records.h"
#include "card/isodep.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"

namespace
{

// Items of a card-frame request.
constexpr UCHAR ITEM_FRAME = 0x80;
constexpr UCHAR ITEM_FRAME_KIND = 0x81;
constexpr UCHAR ITEM_TIMEOUT = 0x82;
constexpr UCHAR ITEM_TX_RATE = 0x83;
constexpr UCHAR ITEM_RX_RATE = 0x84;
constexpr UCHAR ITEM_FLAGS = 0x85;
constexpr ULONG MAX_TIMEOUT_BYTES = 5;
constexpr ULONG NO_FRAME_KIND = 0xFFFFFFFFu;
// An empty item of tag 82 asks for the RF field to be switched off; the answer carries the same
// empty item inside an envelope.
const UCHAR FIELD_OFF_REQUEST[] = {0x82, 0x00};
const UCHAR FIELD_OFF_ANSWER[] = {SAM_TAG_ENVELOPE, 0x02, 0x82, 0x00};
// Frames whose time-out the SAM counts as status 1: it expects no answer to them.
const UCHAR SILENT_FRAMES[] = {0x0A, 0x8E, 0x00};

// Flags of a card-frame request: which protocol switches the frame wants.
constexpr ULONG FLAG_TX_PARITY = 0x40;
constexpr ULONG FLAG_RX_PARITY = 0x80;
constexpr ULONG FLAG_TX_CRC = 0x200;
constexpr ULONG FLAG_RX_CRC = 0x400;
constexpr ULONG FLAG_CLEAR_ITEM_10 = 0x10;
constexpr ULONG FLAG_CLEAR_ITEM_12 = 0x20;
constexpr LONG ITEM_10 = 10;
constexpr LONG ITEM_12 = 12;

// Chip time-outs of a card frame, in 0.1 ms: 0.5 ms to 5 s.
constexpr ULONG CHIP_TIMEOUT_MIN = 5;
constexpr ULONG CHIP_TIMEOUT_MAX = 50000;
constexpr ULONG US_PER_CHIP_UNIT = 100;
constexpr ULONG FULL_BYTE = 8;
constexpr ULONG PUPI_LENGTH = 4;

// RF status word bits and the SAM status bits they set.
struct StatusBit
{
    ULONG rf;
    UCHAR sam;
};
// Several RF bits share one SAM bit, and the results are combined: 0x01 and 0x04 together give
// 0x02 | 0x04 = 0x06.
const StatusBit STATUS_MAP[] = {{0x01, 0x02}, {0x02, 0x08}, {0x04, 0x04}, {0x08, 0x10},  {0x10, 0x40},
                                {0x20, 0x40}, {0x40, 0x20}, {0x80, 0x20}, {0x100, 0x02}, {0x80000000u, 0x02}};

// What a card-frame request asks for.
struct CardRequest
{
    // Points into the request's items and is not copied, so the request must outlive this record.
    const UCHAR* frame;
    ULONG frameLength;
    ULONG kind;
    ULONG timeoutUs;
    ULONG flags;
    ULONG validBits; // 0: not given
};

// Exactly as many as SAM_CardExchange can switch in one call: the last-bits count, two CRC and two
// parity settings, items 10 and 12, and CARD_SETTING_6. Switch does not check the bound, so one
// more switched setting needs a larger array.
constexpr ULONG SWITCHED_ITEMS = 8;
struct SwitchedItems
{
    LONG id[SWITCHED_ITEMS];
    LONG previous[SWITCHED_ITEMS];
    ULONG count;
};

// Sets a chip setting and remembers the value it had, for Restore.
VOID Switch(PDEVICE_CONTEXT device, SwitchedItems* items, LONG id, LONG value)
{
    items->id[items->count] = id;
    items->previous[items->count++] = CHIP_SwapSetting(device, id, value);
}

// Goes backwards, so that a setting switched twice would end with the value it had before the
// first switch.
VOID Restore(PDEVICE_CONTEXT device, const SwitchedItems& items)
{
    for (ULONG i = items.count; i-- > 0;)
        CHIP_SetSetting(device, items.id[i], items.previous[i]);
}

// The bytes 01 F4 give 500. The value holds four bytes; of a longer input only the last four would
// remain.
ULONG ReadBigEndian(const UCHAR* bytes, ULONG length)
{
    ULONG value = 0;
    for (ULONG i = 0; i < length; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// The frame item first, then the others in any order; unknown items are skipped.
NTSTATUS ParseCardRequest(const UCHAR* items, ULONG length, CardRequest* request)
{
    *request = {nullptr, 0, NO_FRAME_KIND, 0, 0, 0};
    SAM_ITEM item;
    // The frame is the one item that must be present; what the other items would set keeps the
    // defaults above when they are missing.
    if (!SAM_ReadItem(items, length, &item) || item.tag != ITEM_FRAME)
        return STATUS_DATA_ERROR;
    request->frame = item.value;
    request->frameLength = item.length;
    for (ULONG at = item.total; at < length; at += item.total)
    {
        // Each item is read within what is left of the request, and one that does not parse fails
        // the request as a whole.
        if (!SAM_ReadItem(items + at, length - at, &item))
            return STATUS_DATA_ERROR;
        switch (item.tag)
        {
            case ITEM_FRAME_KIND:
                if (item.length != 2)
                    return STATUS_DATA_ERROR;
                request->kind = ReadBigEndian(item.value, 2);
                break;
            case ITEM_TIMEOUT:
                if (item.length < 1 || item.length > MAX_TIMEOUT_BYTES)
                    return STATUS_DATA_ERROR;
                // Of five bytes, the value is the last four.
                request->timeoutUs = item.length == MAX_TIMEOUT_BYTES ? ReadBigEndian(item.value + 1, 4)
                                                                      : ReadBigEndian(item.value, item.length);
                break;
            case ITEM_TX_RATE:
            // The rates are checked for their form only and do not reach the CardRequest; the
            // frame goes out at the chip's present rates.
            case ITEM_RX_RATE:
                if (item.length != 1)
                    return STATUS_DATA_ERROR;
                break;
            case ITEM_FLAGS:
                if (item.length != 3)
                    return STATUS_DATA_ERROR;
                // Two bytes of flags, then the valid bits of the last byte: 02 40 07 asks for
                // transmit CRC (0x200) and transmit parity (0x40) with 7 bits. A third byte of 0
                // is stored as 8, since a validBits of 0 stands for a request without this item.
                request->flags = ReadBigEndian(item.value, 2);
                request->validBits = item.value[2] != 0 ? item.value[2] : FULL_BYTE;
                break;
            default: break;
        }
    }
    return STATUS_SUCCESS;
}

// The frame's first byte alone is not enough: the kind must be plain and the frame one byte long,
// or a longer command starting with the same value would match.
bool IsSilentFrame(const CardRequest& request)
{
    if (request.kind != SAM_FRAME_KIND_PLAIN || request.frameLength != 1)
        return false;
    for (UCHAR frame : SILENT_FRAMES)
        if (request.frame[0] == frame)
            return true;
    return false;
}

// A Type A SEL code with a bit count from 20 to 6F, which is an anticollision frame with part of
// the identifier. A count of 70 is the full SELECT and does not match.
bool IsAnticollisionFrame(const UCHAR* frame, ULONG length, ULONG validBits)
{
    return length >= 2 && validBits == FULL_BYTE && (frame[0] == 0x93 || frame[0] == 0x95 || frame[0] == 0x97) &&
           frame[1] >= 0x20 && frame[1] <= 0x6F;
}

// A0 82 HH LL A0 82 HH LL, the card's answer, its status and the valid bits of its last byte.
ULONG BuildCardAnswer(PUCHAR out, const UCHAR* answer, ULONG answerLength, UCHAR status, UCHAR bits)
{
    constexpr ULONG WRAPPER = 4;
    // The contents are written behind room for both wrappers, whose lengths are known only at the
    // end.
    ULONG at = 2 * WRAPPER;
    // With any other status the card's answer is left out and the SAM sees the status alone.
    if (status == 0 || status == SAM_STATUS_TIMEOUT || status == SAM_STATUS_MARKED_TIMEOUT)
    {
        out[at++] = ITEM_FRAME;
        at += SAM_EncodeBerLength(static_cast<LONG>(answerLength), out + at);
        RtlMoveMemory(out + at, answer, answerLength);
        at += answerLength;
    }
    out[at++] = 0x81;
    out[at++] = 0x02;
    out[at++] = 0x00;
    out[at++] = status;
    // 0 stands for a complete last byte, which gets no item.
    if (bits != 0)
    {
        out[at++] = 0x82;
        out[at++] = 0x01;
        out[at++] = bits;
    }
    out[0] = SAM_TAG_ENVELOPE;
    // Each length counts what follows its own four-byte head. Two bytes from the card with status
    // 0 and whole bytes make 8 + 4 + 4 = 16 bytes, so the outer length is 12 and the inner one 8.
    SAM_EncodeBerLengthFixed(at - WRAPPER, 3, out + 1);
    out[WRAPPER] = SAM_TAG_ENVELOPE;
    SAM_EncodeBerLengthFixed(at - 2 * WRAPPER, 3, out + WRAPPER + 1);
    return at;
}

NTSTATUS RunCardFrame(PDEVICE_CONTEXT device, const UCHAR* items, ULONG length, PUCHAR answer, ULONG capacity,
                      PULONG answerLength, PUCHAR status)
{
    CardRequest request;
    NTSTATUS result = ParseCardRequest(items, length, &request);
    if (!NT_SUCCESS(result))
        return result;
    // Must hold SAM_CARD_ANSWER_SIZE bytes, because SAM_CardExchange takes no capacity and lets
    // the chip fill that many.
    UCHAR cardAnswer[SAM_CARD_ANSWER_SIZE];
    ULONG cardLength = 0;
    ULONG rfStatus = 0;
    UCHAR bits = 0;
    result = SAM_CardExchange(device, request.frame, request.frameLength, request.timeoutUs, request.flags,
                              request.validBits, cardAnswer, &cardLength, &rfStatus, &bits);
    if (!NT_SUCCESS(result))
        return result;
    *status = SAM_MapChipStatus(rfStatus);
    // For frames that the card need not answer, the silence is marked so that the SAM can tell it
    // from a lost answer.
    if (*status == SAM_STATUS_TIMEOUT && IsSilentFrame(request))
        *status = SAM_STATUS_MARKED_TIMEOUT;
    // The longest answer: both wrappers, the card's answer with its item head, status and bits.
    if (capacity < 8 + 4 + cardLength + 4 + 3)
        return STATUS_BUFFER_TOO_SMALL;
    *answerLength = BuildCardAnswer(answer, cardAnswer, cardLength, *status, bits);
    return STATUS_SUCCESS;
}

// Card-APDU answers (inside 8A).
constexpr UCHAR ANSWER_DATA = 0xA0;
constexpr UCHAR ANSWER_ERROR = 0xA1;
constexpr UCHAR ITEM_APDU = 0x80;
constexpr UCHAR ITEM_MORE = 0x81;
constexpr ULONG APDU_ANSWER_CAPACITY = 775;

// Takes apart the three forms of answer: chunk taken, error code, or data with an optional flag
// for more. Only the outputs of the form found are written, so the caller must have cleared them
// all; the data pointer leads into the reply.
NTSTATUS ParseApduAnswer(const UCHAR* reply, ULONG length, BOOLEAN* taken, const UCHAR** data, PULONG dataLength,
                         PUCHAR more, PULONG code)
{
    SAM_ITEM outer;
    SAM_ITEM inner;
    if (!SAM_ReadItem(reply, length, &outer) || outer.tag != SAM_TAG_ANSWER ||
        !SAM_ReadItem(outer.value, outer.length, &inner))
        return STATUS_DATA_ERROR;
    if (inner.tag == SAM_TAG_CHUNK_TAKEN && inner.length == 0)
    {
        *taken = TRUE;
        return STATUS_SUCCESS;
    }
    // An error reported by the SAM is still a successful parse: A1 02 64 01 sets the code to
    // 0x6401, and SAM_TransmitApdu turns a code other than 0 into a failure.
    if (inner.tag == ANSWER_ERROR && inner.length == 2)
    {
        *code = static_cast<ULONG>(inner.value[0] << 8 | inner.value[1]);
        return STATUS_SUCCESS;
    }
    SAM_ITEM apdu;
    if (inner.tag != ANSWER_DATA || !SAM_ReadItem(inner.value, inner.length, &apdu) || apdu.tag != ITEM_APDU)
        return STATUS_DATA_ERROR;
    *data = apdu.value;
    *dataLength = apdu.length;
    SAM_ITEM flag;
    // Without the flag, the caller's 0 stays and the answer counts as complete.
    if (apdu.total < inner.length)
    {
        if (!SAM_ReadItem(inner.value + apdu.total, inner.length - apdu.total, &flag) || flag.tag != ITEM_MORE ||
            flag.length != 1)
            return STATUS_DATA_ERROR;
        *more = flag.value[0];
    }
    return STATUS_SUCCESS;
}

// A card used through its MIFARE emulation does not count as ISO-DEP, even when it is capable of
// it.
bool TypeAProtocolKnown(const TARGET_INFO* record)
{
    return record->technology == TECHNOLOGY_TYPE_A && record->bIsoDepCapable && !record->bMifareEmulation;
}

bool TypeBProtocolKnown(const TARGET_INFO* record)
{
    return record->technology == TECHNOLOGY_TYPE_B && record->bIsoDepCapable;
}

// When the protocol is not known, the values stay at -1 and their items are left out of the
// record.
VOID AddProtocolValues(const TARGET_INFO* record, bool known, SAM_CARD_INFO* card)
{
    if (!known)
        return;
    card->fwi = record->ucFwi;
    // CID 1 is reported as 0x81. A CID of 0 stays 0, which still produces an item, unlike -1.
    card->cid = record->ucCid != 0 ? record->ucCid + 0x80 : 0;
    if (record->pIsoDepContext != nullptr)
        card->fsd = static_cast<LONG>(record->pIsoDepContext->fsd);
}

// Has to agree byte for byte with what PutRecordItems writes, because the command slot and both
// wrapper lengths are taken from it. A four-byte identifier with only a SAK gives 4 + 2 + 4 + 3 =
// 13.
ULONG RecordItemsLength(const SAM_CARD_INFO* card)
{
    ULONG length = 4 + 2 + card->identifierLength;
    if (card->protocolLength != 0)
        length += 2 + card->protocolLength;
    const LONG byteItems[] = {card->sak, card->cid, card->fwi};
    for (LONG value : byteItems)
        if (value >= 0)
            length += 3;
    // The three-byte item 87 and the four-byte item 88 go together.
    if (card->fsd >= 0)
        length += 3 + 4;
    return length;
}

// A negative value marks an item that is absent and writes nothing, the same test by which
// RecordItemsLength leaves it out.
VOID PutByteItem(PUCHAR out, ULONG* at, UCHAR tag, LONG value)
{
    if (value < 0)
        return;
    out[(*at)++] = tag;
    out[(*at)++] = 1;
    out[(*at)++] = static_cast<UCHAR>(value);
}

ULONG PutRecordItems(PUCHAR out, const SAM_CARD_INFO* card)
{
    ULONG at = 0;
    // The item lengths are single bytes; SAM_SendCardInfo bounds the identifier and the protocol
    // bytes before it comes here.
    const UCHAR kind[] = {0x80, 0x02, 0x00, card->kind, 0x81, static_cast<UCHAR>(card->identifierLength)};
    RtlCopyMemory(out, kind, sizeof kind);
    at += sizeof kind;
    RtlCopyMemory(out + at, card->identifier, card->identifierLength);
    at += card->identifierLength;
    if (card->protocolLength != 0)
    {
        out[at++] = 0x82;
        out[at++] = static_cast<UCHAR>(card->protocolLength);
        RtlCopyMemory(out + at, card->protocol, card->protocolLength);
        at += card->protocolLength;
    }
    PutByteItem(out, &at, 0x83, card->sak);
    PutByteItem(out, &at, 0x84, card->cid);
    PutByteItem(out, &at, 0x85, card->fwi);
    if (card->fsd >= 0)
    {
        // The size goes out high byte first: 256 becomes 88 02 01 00.
        const UCHAR fsd[] = {
            0x87, 0x01, 0x01, 0x88, 0x02, static_cast<UCHAR>(card->fsd >> 8), static_cast<UCHAR>(card->fsd)};
        RtlCopyMemory(out + at, fsd, sizeof fsd);
        at += sizeof fsd;
    }
    return at;
}

// The four values of -1 mean not given; 0 would be reported to the SAM as a real value.
SAM_CARD_INFO EmptyCard(UCHAR kind)
{
    return {kind, nullptr, 0, nullptr, 0, -1, -1, -1, -1};
}

// A missing session and a SAM marked unusable give different errors, and the missing session is
// reported first.
NTSTATUS CheckSession(PDEVICE_CONTEXT device)
{
    if (!SAM_IsReady(device))
        return STATUS_INVALID_CONNECTION;
    if (ReadUCharNoFence(&device->sam.unusable))
        return STATUS_DEVICE_NOT_READY;
    return STATUS_SUCCESS;
}

} // namespace

// ---- Card frames for the SAM ----

UCHAR SAM_MapChipStatus(ULONG rfStatus)
{
    UCHAR status = 0;
    // RF bits without an entry in the map are dropped.
    for (const StatusBit& bit : STATUS_MAP)
        if ((rfStatus & bit.rf) != 0)
            status |= bit.sam;
    return status;
}

// Converts to chip units of 100 us, rounding up so that the card never gets less time than asked
// for, then applies the limits: 1250 us become 13 units, 120 us become 2 and are raised to 5. 0
// stays 0 and skips the lower limit. The sum is made in 64 bits, as it could wrap around in 32.
ULONG SAM_ChipTimeout(ULONG timeoutUs)
{
    if (timeoutUs == 0)
        return 0;
    const ULONG units =
        static_cast<ULONG>((static_cast<ULONGLONG>(timeoutUs) + US_PER_CHIP_UNIT - 1) / US_PER_CHIP_UNIT);
    return units < CHIP_TIMEOUT_MIN ? CHIP_TIMEOUT_MIN : units > CHIP_TIMEOUT_MAX ? CHIP_TIMEOUT_MAX : units;
}

NTSTATUS SAM_RunCardCommand(PDEVICE_CONTEXT device, const UCHAR* value, ULONG length, PUCHAR answer, ULONG capacity,
                            PULONG answerLength, PUCHAR status)
{
    if (value == nullptr || length < 2 || answer == nullptr || answerLength == nullptr || status == nullptr)
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    *status = 0;
    // The field-off request is matched as a whole before the items are read, since its tag is not
    // that of a card request.
    if (length == sizeof FIELD_OFF_REQUEST &&
        RtlCompareMemory(value, FIELD_OFF_REQUEST, sizeof FIELD_OFF_REQUEST) == sizeof FIELD_OFF_REQUEST)
    {
        // The field goes off before the capacity is checked, so it is off even when
        // STATUS_BUFFER_TOO_SMALL comes back.
        CHIP_SetRfField(device, FALSE, CHIP_RF_USUAL_OFF_DELAY, nullptr);
        if (capacity < sizeof FIELD_OFF_ANSWER)
            return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(answer, FIELD_OFF_ANSWER, sizeof FIELD_OFF_ANSWER);
        *answerLength = sizeof FIELD_OFF_ANSWER;
        return STATUS_SUCCESS;
    }
    SAM_ITEM frame;
    if (!SAM_ReadItem(value, length, &frame) || frame.tag != SAM_TAG_CARD_REQUEST)
        return STATUS_DATA_ERROR;
    return RunCardFrame(device, frame.value, frame.length, answer, capacity, answerLength, status);
}

// Runs one frame with the chip settings that the flags ask for and puts the old ones back
// afterwards. A card that stays silent is a success with a bit set in rfStatus; other chip
// failures are returned.
NTSTATUS SAM_CardExchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG length, ULONG timeoutUs, ULONG flags,
                          ULONG validBits, PUCHAR answer, PULONG answerLength, PULONG rfStatus, PUCHAR answerBits)
{
    SwitchedItems items{};
    if (validBits != 0)
    {
        // Counts above 8 are reduced to the bits of the last byte: 15 becomes 7, and 16 becomes 0
        // and then 8.
        validBits = validBits > FULL_BYTE ? validBits % FULL_BYTE : validBits;
        if (validBits == 0)
            validBits = FULL_BYTE;
        Switch(device, &items, CARD_SETTING_TX_LAST_BITS, static_cast<LONG>(validBits));
    }
    // Seven bits in a single byte are a Type A short frame, which carries no parity bit, whatever
    // the flags say.
    if (validBits == 7 && length == 1)
        flags &= ~FLAG_TX_PARITY;
    // These four are set in both directions: a flag that is missing turns its setting off for this
    // frame, so flags of 0 mean no CRC and no parity handling.
    Switch(device, &items, CARD_SETTING_TX_CRC, (flags & FLAG_TX_CRC) != 0);
    Switch(device, &items, CARD_SETTING_RX_CRC, (flags & FLAG_RX_CRC) != 0);
    Switch(device, &items, CARD_SETTING_4, (flags & FLAG_TX_PARITY) != 0);
    Switch(device, &items, CARD_SETTING_5, (flags & FLAG_RX_PARITY) != 0);
    if (flags & FLAG_CLEAR_ITEM_10)
        Switch(device, &items, ITEM_10, 0);
    if (flags & FLAG_CLEAR_ITEM_12)
        Switch(device, &items, ITEM_12, 0);
    // A count that was not given means whole bytes, so it is passed on as 8.
    if (IsAnticollisionFrame(frame, length, validBits == 0 ? FULL_BYTE : validBits))
        Switch(device, &items, CARD_SETTING_6, 1);

    *rfStatus = 0;
    // Starts as a whole byte; a count of 8 is handed back as 0, for which BuildCardAnswer writes
    // no item.
    UCHAR bits = FULL_BYTE;
    const NTSTATUS result = CHIP_ExchangeWithCard(device, frame, length, answer, SAM_CARD_ANSWER_SIZE, answerLength,
                                                  rfStatus, &bits, SAM_ChipTimeout(timeoutUs));
    // Comes before the result is looked at, so the settings return on the failure paths too.
    Restore(device, items);
    // A card that did not answer is the SAM's to judge: it shows in the status.
    if (result == STATUS_IO_TIMEOUT)
        *rfStatus |= CARD_RF_STATUS_NO_ANSWER;
    else if (!NT_SUCCESS(result))
        return result;
    *answerBits = bits == FULL_BYTE ? 0 : bits;
    return STATUS_SUCCESS;
}

// ---- Reporting a card ----

NTSTATUS SAM_ReportCard(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    UNREFERENCED_PARAMETER(client);
    NTSTATUS result = CheckSession(device);
    // A session failure takes precedence over a missing record.
    if (!NT_SUCCESS(result) || record == nullptr)
        return NT_SUCCESS(result) ? STATUS_INVALID_PARAMETER : result;
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    SAM_CARD_INFO card;
    // A Type 1 tag is no Type A card: the record would give its RID answer as an ATS.
    if (CARD_IsTypeASubtype(subtype) && !CARD_IsType1Subtype(subtype))
    {
        const CARD_IDENTITY_TYPE_A& typeA = record->identity.typeA;
        // The card information only points into the record, which has to stay unchanged until
        // SAM_SendCardInfo has built its command.
        card = EmptyCard(SAM_CARD_KIND_TYPE_A);
        card.identifier = typeA.Uid;
        card.identifierLength = typeA.ucUidLength;
        card.protocol = typeA.Ats;
        card.protocolLength = typeA.ucAtsLength;
        // Under MIFARE emulation the upper three bits are cleared, among them 0x20 for ISO-DEP
        // support: 0x38 is reported as 0x18. This fits TypeAProtocolKnown, which withholds the
        // ISO-DEP values in the same case.
        card.sak = record->bMifareEmulation ? (typeA.ucSak & 0x1F) : typeA.ucSak;
        AddProtocolValues(record, TypeAProtocolKnown(record), &card);
    }
    else if (CARD_IsTypeBSubtype(subtype))
    {
        card = EmptyCard(SAM_CARD_KIND_TYPE_B);
        // The ATQB starts with its 0x50 byte, and the four-byte PUPI follows it.
        card.identifier = record->identity.typeB.Atqb + 1;
        card.identifierLength = PUPI_LENGTH;
        card.protocol = record->identity.typeB.Atqb;
        card.protocolLength = CARD_ATQB_EXTENDED_LENGTH;
        AddProtocolValues(record, TypeBProtocolKnown(record), &card);
    }
    else if (CARD_IsPicopassSubtype(subtype))
    {
        card = EmptyCard(SAM_CARD_KIND_PICOPASS);
        card.identifier = record->identity.picopass.CsnSelect;
        card.identifierLength = CARD_PICOPASS_CSN_LENGTH;
    }
    else
        return STATUS_SUCCESS;
    // Cards of other kinds have returned above with success, without a message to the SAM.
    return SAM_SendCardInfo(device, &card);
}

NTSTATUS SAM_SendCardInfo(PDEVICE_CONTEXT device, const SAM_CARD_INFO* card)
{
    // An identifier is required, protocol bytes are optional. The limits must hold before the
    // lengths are computed, as PutRecordItems stores both in single bytes.
    if (card == nullptr || card->identifier == nullptr || card->identifierLength == 0 ||
        card->identifierLength > SAM_MAX_IDENTIFIER || card->protocolLength > SAM_MAX_PROTOCOL_BYTES ||
        (card->protocolLength != 0 && card->protocol == nullptr))
        return STATUS_INVALID_PARAMETER;
    const ULONG items = RecordItemsLength(card);
    // Two tags with one length byte each. The long form spends three bytes on each length, which
    // adds the 4 below.
    const ULONG total = 4 + items;
    const bool longForm = total >= SAM_RECORD_SHORT_LIMIT;
    const ULONG recordLength = longForm ? total + 4 : total;
    PUCHAR record = SAM_CommandSlot(device, recordLength);
    const ULONG lengthSize = longForm ? 3 : 1;
    record[0] = SAM_TAG_CARD_RECORD;
    // The outer length covers the inner head and the items. With 13 bytes of items in the short
    // form, total is 17 and the lengths are 15 and 13; with 200 in the long form, the inner head
    // takes 4 bytes, so the outer length is 204, which equals total.
    SAM_EncodeBerLengthFixed(longForm ? total : total - 2, lengthSize, record + 1);
    record[1 + lengthSize] = SAM_TAG_ENVELOPE;
    SAM_EncodeBerLengthFixed(total - 4, lengthSize, record + 2 + lengthSize);
    PutRecordItems(record + 2 + 2 * lengthSize, card);
    UCHAR answer[2];
    ULONG answerLength = 0;
    const NTSTATUS result = SAM_Command(device, record, recordLength, answer, sizeof answer, &answerLength);
    // The right answer is exactly two bytes, an empty answer item, so one that does not fit is a
    // wrong answer and not a caller's mistake.
    if (!NT_SUCCESS(result))
        return result == STATUS_BUFFER_TOO_SMALL ? STATUS_DATA_ERROR : result;
    if (answerLength != 2 || answer[0] != SAM_TAG_ANSWER || answer[1] != 0)
        return STATUS_DATA_ERROR;
    return STATUS_SUCCESS;
}

// ---- Presence ----

NTSTATUS SAM_CheckCardPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    UNREFERENCED_PARAMETER(record);
    UNREFERENCED_PARAMETER(client);
    const NTSTATUS checked = CheckSession(device);
    if (!NT_SUCCESS(checked))
        return checked;
    // While the session is held, the card counts as present without a query to the SAM.
    if (SAM_IsSessionHeld(device))
        return STATUS_SUCCESS;
    UCHAR state = 0;
    const NTSTATUS result = SAM_QueryCardPresence(device, &state);
    // These three failures are taken as the card being gone; the others, which say nothing about
    // the card, are passed on.
    if (result == STATUS_DATA_ERROR || result == STATUS_IO_TIMEOUT || result == STATUS_SMARTCARD_IO_ERROR)
        return STATUS_NO_MEDIA;
    if (!NT_SUCCESS(result))
        return result;
    return state == SAM_PRESENCE_PRESENT ? STATUS_SUCCESS : STATUS_NO_MEDIA;
}

// ---- ISO-DEP APDUs through the SAM ----

NTSTATUS SAM_ExchangeCardApdu(PDEVICE_CONTEXT device, const UCHAR* chunk, ULONG length, BOOLEAN more, BOOLEAN* taken,
                              const UCHAR** data, PULONG dataLength, PUCHAR answerMore, PULONG code)
{
    *taken = FALSE;
    *data = nullptr;
    *dataLength = 0;
    *answerMore = 0;
    *code = 0;
    // The lengths are worked out from the inside to the outside, because each head's size depends
    // on what it encloses. A five-byte chunk gives 1 + 1 + 5 = 7, with the flag item 10, then 12
    // and 14 bytes for the whole command. An empty chunk gets no item at all.
    const ULONG chunkItem = length != 0 ? 1 + SAM_BerLengthSize(static_cast<LONG>(length)) + length : 0;
    const ULONG apdu = chunkItem + 3;
    const ULONG exchange = 1 + SAM_BerLengthSize(static_cast<LONG>(apdu)) + apdu;
    const ULONG command = 1 + SAM_BerLengthSize(static_cast<LONG>(exchange)) + exchange;
    PUCHAR slot = SAM_CommandSlot(device, command);
    ULONG at = 0;
    slot[at++] = SAM_TAG_EXCHANGE;
    at += SAM_EncodeBerLength(static_cast<LONG>(exchange), slot + at);
    slot[at++] = SAM_TAG_CARD_APDU;
    at += SAM_EncodeBerLength(static_cast<LONG>(apdu), slot + at);
    if (length != 0)
    {
        slot[at++] = ITEM_APDU;
        at += SAM_EncodeBerLength(static_cast<LONG>(length), slot + at);
        RtlMoveMemory(slot + at, chunk, length);
        at += length;
    }
    slot[at++] = ITEM_MORE;
    slot[at++] = 0x01;
    // A call without a chunk asks for more of the card's answer and sets the flag too.
    slot[at++] = more || length == 0 ? 1 : 0;
    // The data pointer handed back leads into this area, so the caller has to copy the data before
    // the next exchange uses it again.
    PUCHAR reply = SAM_AnswerArea(device);
    ULONG replyLength = 0;
    const NTSTATUS result = SAM_Command(device, slot, command, reply, APDU_ANSWER_CAPACITY, &replyLength);
    if (!NT_SUCCESS(result))
        return result;
    return ParseApduAnswer(reply, replyLength, taken, data, dataLength, answerMore, code);
}

// Sends the APDU in chunks and then collects the answer in pieces, both in one loop. The length of
// what was collected is reported on failure as well.
NTSTATUS SAM_TransmitApdu(PDEVICE_CONTEXT device, const UCHAR* apdu, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength)
{
    if (device == nullptr || apdu == nullptr || length == 0 || answer == nullptr || capacity == 0 ||
        answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    ULONG sent = 0;
    ULONG received = 0;
    ULONG code = 0;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;)
    {
        // Once everything is sent, the chunk is empty and more is FALSE, so further rounds only
        // fetch the rest of the answer. An APDU of one and a half chunks takes one round with more
        // set, one with the remaining half, and then empty rounds while the SAM announces more.
        const ULONG chunk = length - sent < SAM_APDU_CHUNK ? length - sent : SAM_APDU_CHUNK;
        const BOOLEAN more = sent + chunk < length;
        BOOLEAN taken = FALSE;
        const UCHAR* data = nullptr;
        ULONG dataLength = 0;
        UCHAR answerMore = 0;
        result = SAM_ExchangeCardApdu(device, apdu + sent, chunk, more, &taken, &data, &dataLength, &answerMore, &code);
        if (!NT_SUCCESS(result))
            break;
        sent += chunk;
        // Only a chunk that the SAM confirms leads to the next one; anything else in its place,
        // such as an error code, is handled as the answer.
        if (more && taken)
            continue;
        const ULONG room = capacity - received;
        ULONG arrived = 0;
        result = SAM_CopyAnswer(data, dataLength, answer + received, room, &arrived);
        // Adds no more than the room there was, so received never passes the capacity and the next
        // subtraction cannot wrap around.
        received += arrived < room ? arrived : room;
        // A piece without data ends the loop even if more is announced, which keeps empty answers
        // from repeating it for ever.
        if (!NT_SUCCESS(result) || answerMore == 0 || dataLength == 0)
            break;
    }
    *answerLength = received;
    // A failure of the exchange itself takes precedence; the SAM's code is not handed to the
    // caller.
    if (NT_SUCCESS(result) && code != 0)
        return STATUS_SMARTCARD_IO_ERROR;
    return result;
}

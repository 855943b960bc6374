// The reader-control pseudo-APDUs: an escape command carried in an APDU, the RF field and raw frames at a chosen
// speed and framing, the single activation steps of Type A, Type B and ISO-DEP cards, the reader's identity and
// the polling hold. They act below the card layer: they neither poll nor mark a card present or absent, and only
// the record fields each step names change.
#include "pcsc/pcsc_apdu.h"

#include "card/card_frames.h"
#include "card/card_type_a.h"
#include "card/card_type_b.h"
#include "card/isodep.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/trace.h"
#include "pcsc/pcsc_session.h"

namespace
{

constexpr ULONG kExchangeTimeoutMs = 1000;
constexpr ULONG kStepTimeoutMs = 50; // the single anticollision and SELECT steps

ULONG ExchangeTimeout()
{
    return CHIP_MsToChipUnits(kExchangeTimeoutMs);
}

bool Failed(PCSC_RESULT result)
{
    return result != PCSC_OK;
}

// Raw frame to the card with the chip's current settings; the answer, up to the room, is the reply.
PCSC_RESULT ExchangeRaw(PDEVICE_CONTEXT device, const PCSC_APDU_FIELDS& fields, PUCHAR reply, PULONG replyLength)
{
    const NTSTATUS status = CHIP_ExchangeWithCard(device, fields.data, fields.lc, reply, fields.room, replyLength,
                                                  nullptr, nullptr, ExchangeTimeout());
    if (!NT_SUCCESS(status))
        *replyLength = 0;
    return PCSC_RESULT(status);
}

// ---- INS 92 and 94: field and frames ----

constexpr UCHAR kRfActionOff = 0;
constexpr UCHAR kRfActionOn = 1;
constexpr UCHAR kRfActionExchange = 2;

// Technology bits of a pseudo-APDU as the chip's technology: 0 Type A, 1 Type B.
ULONG TechnologyOfBit(ULONG bit)
{
    return bit == 0 ? TECHNOLOGY_TYPE_A : TECHNOLOGY_TYPE_B;
}

// Protocol defaults of the technology, then both directions at their rates.
VOID PrepareFraming(PDEVICE_CONTEXT device, ULONG technology, LONG sendRate, LONG receiveRate)
{
    CHIP_LoadProtocolDefaults(device, technology);
    CHIP_SetRfTechnology(device, sendRate, receiveRate);
}

// Items of a frame sent as the application built it: no CRC either way, no parity or framing help.
constexpr LONG kRawFramingItems[] = {CARD_SETTING_TX_CRC, CARD_SETTING_RX_CRC, 9, 10, 11, 12};

} // namespace

PCSC_RESULT PCSC_ApduRfControl(PDEVICE_CONTEXT device, PTARGET_INFO, const UCHAR* apdu, ULONG apduLength,
                               PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (fields.p2 != 0)
        return PCSC_ERR_WRONG_P1P2;
    LONG rate = 0;
    const PCSC_RESULT speed = PCSC_ParseSpeedCode(device, fields.p1 & 0x0F, &rate);
    if (Failed(speed))
        return speed;
    const ULONG technologyBits = (fields.p1 >> 4) & 0x3;
    const UCHAR action = UCHAR(fields.p1 >> 6);
    if (technologyBits > 1)
        return PCSC_ERR_WRONG_P1P2;
    switch (action)
    {
        case kRfActionOff:
        case kRfActionOn: return PCSC_RESULT(CHIP_SetRfField(device, action == kRfActionOn, 0, client));
        case kRfActionExchange:
            PrepareFraming(device, TechnologyOfBit(technologyBits), rate, rate);
            return ExchangeRaw(device, fields, reply, replyLength);
        default: return PCSC_ERR_WRONG_P1P2;
    }
}

PCSC_RESULT PCSC_ApduSetBitRates(PDEVICE_CONTEXT device, PTARGET_INFO, const UCHAR* apdu, ULONG apduLength,
                                 PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (fields.p1 > 0x0F)
        return PCSC_ERR_RF_P1;
    if ((fields.p2 & 0xC0) != 0)
        return PCSC_ERR_WRONG_P1P2;
    LONG sendRate = 0;
    LONG receiveRate = 0;
    PCSC_RESULT result = PCSC_ParseSpeedCode(device, fields.p2 & 0x7, &sendRate);
    if (!Failed(result))
        result = PCSC_ParseSpeedCode(device, (fields.p2 >> 3) & 0x7, &receiveRate);
    if (Failed(result))
        return result;

    const ULONG lastBits = (fields.p1 >> 1) & 0x7;
    PrepareFraming(device, TechnologyOfBit(fields.p1 & 1), sendRate, receiveRate);
    CHIP_SetSetting(device, CARD_SETTING_TX_LAST_BITS, lastBits == 0 ? 8 : LONG(lastBits));
    for (LONG item : kRawFramingItems)
        CHIP_SetSetting(device, item, 0);
    return ExchangeRaw(device, fields, reply, replyLength);
}

// ---- INS 96: Type A and Type B activation steps ----

namespace
{

// One step of INS 96 with what it needs to run and where its answer goes.
struct StepCall
{
    PDEVICE_CONTEXT device;
    PTARGET_INFO card;
    const PCSC_APDU_FIELDS* fields;
    PUCHAR reply;
    ULONG replyLength; // the step's answer; written to reply only when it fits the room
};

struct ActivationStep
{
    ULONG technology;
    UCHAR step;
    ULONG replyBytes; // checked before the step runs; 0: none, or checked after (ATTRIB)
    PCSC_RESULT (*checkParameters)(const StepCall& call);
    NTSTATUS (*run)(StepCall& call);
};

PCSC_RESULT AnyP2(const StepCall&)
{
    return PCSC_OK;
}

VOID MarkTypeAIsoDep(PTARGET_INFO card, UCHAR sak)
{
    card->identity.typeA.ucSak = sak;
    card->bIsoDepCapable = (sak & CARD_SAK_ISO_DEP) != 0;
    card->identity.ucSubtype = card->bIsoDepCapable ? CARD_SUBTYPE_TYPE_A_ISO_DEP : CARD_SUBTYPE_TYPE_A_UNKNOWN;
}

NTSTATUS ShortFrame(StepCall& call, UCHAR command)
{
    UCHAR atqa[CARD_TYPE_A_ATQA_SIZE] = {};
    const NTSTATUS status = CARD_TypeAShortFrame(call.device, command, atqa, 0);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(call.card->identity.typeA.Atqa, atqa, sizeof atqa);
    RtlCopyMemory(call.reply, atqa, sizeof atqa);
    call.replyLength = sizeof atqa;
    return status;
}

NTSTATUS RunRequestA(StepCall& call)
{
    return ShortFrame(call, CARD_TYPE_A_REQA);
}

NTSTATUS RunWakeUpA(StepCall& call)
{
    return ShortFrame(call, CARD_TYPE_A_WUPA);
}

NTSTATUS RunHaltA(StepCall& call)
{
    return CARD_TypeAHalt(call.device, 0);
}

NTSTATUS RunAnticollisionSelect(StepCall& call)
{
    UCHAR uid[CARD_MAX_UID_LENGTH] = {};
    ULONG uidLength = 0;
    UCHAR sak = 0;
    const NTSTATUS status = CARD_TypeAAnticollisionSelect(call.device, uid, &uidLength, &sak, 0);
    if (!NT_SUCCESS(status))
        return status;
    call.card->identity.typeA.ucUidLength = UCHAR(uidLength);
    RtlCopyMemory(call.card->identity.typeA.Uid, uid, uidLength);
    MarkTypeAIsoDep(call.card, sak);
    RtlCopyMemory(call.reply, uid, uidLength);
    call.reply[uidLength] = sak;
    call.replyLength = uidLength + 1;
    return status;
}

NTSTATUS RunAnticollisionLevel(StepCall& call)
{
    constexpr UCHAR kFirstLevelStep = 9;
    const UCHAR level = UCHAR((call.fields->p1 & 0x0F) - kFirstLevelStep + 1);
    const NTSTATUS status = CARD_TypeAAnticollision(call.device, level, call.reply, kStepTimeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    call.card->ucCascadeLevel = level;
    call.replyLength = CARD_TYPE_A_SEL_SIZE;
    return status;
}

// SELECT of one cascade level: NVB 70 and the level's four UID bytes and BCC.
constexpr UCHAR kSelectNvb = 0x70;
constexpr ULONG kSelectDataLength = 1 + CARD_TYPE_A_SEL_SIZE;

PCSC_RESULT CheckSelectData(const StepCall& call)
{
    if (call.fields->lc < kSelectDataLength)
        return PCSC_ERR_WRONG_LENGTH;
    return call.fields->data[0] == kSelectNvb ? PCSC_OK : PCSC_ERR_WRONG_DATA;
}

NTSTATUS RunSelectLevel(StepCall& call)
{
    const UCHAR kept = call.card->ucCascadeLevel;
    const ULONG level = kept >= 1 && kept <= 3 ? kept : 1;
    UCHAR sak = 0;
    const NTSTATUS status = CARD_TypeASelect(call.device, level, call.fields->data + 1, &sak, kStepTimeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    MarkTypeAIsoDep(call.card, sak);
    call.reply[0] = sak;
    call.replyLength = 1;
    return status;
}

constexpr UCHAR kMaxRequestSlotCode = 4;
constexpr UCHAR kMaxSlotMarker = 15;

PCSC_RESULT CheckSlotCode(const StepCall& call)
{
    return call.fields->p2 <= kMaxRequestSlotCode ? PCSC_OK : PCSC_ERR_WRONG_P1P2;
}

PCSC_RESULT CheckSlotMarker(const StepCall& call)
{
    return call.fields->p2 >= 1 && call.fields->p2 <= kMaxSlotMarker ? PCSC_OK : PCSC_ERR_WRONG_P1P2;
}

// Keeps an ATQB in the record and answers with it: 12 bytes, 13 for an extended one when the room takes it.
NTSTATUS TakeAtqb(StepCall& call, NTSTATUS status, const UCHAR* atqb, ULONG atqbLength, BOOLEAN extended)
{
    if (!NT_SUCCESS(status))
        return status;
    CARD_IDENTITY_TYPE_B& typeB = call.card->identity.typeB;
    RtlCopyMemory(typeB.Atqb, atqb, atqbLength);
    typeB.bExtendedAtqb = extended;
    constexpr ULONG kSecondProtocolByte = 10;
    call.card->bIsoDepCapable = (typeB.Atqb[kSecondProtocolByte] & 0x01) != 0;
    call.card->identity.ucSubtype = CARD_IdentifyTypeB(call.card);
    const ULONG length = extended && call.fields->room > CARD_ATQB_LENGTH ? CARD_ATQB_EXTENDED_LENGTH : CARD_ATQB_LENGTH;
    RtlCopyMemory(call.reply, typeB.Atqb, length);
    call.replyLength = length;
    return status;
}

NTSTATUS RunRequestB(StepCall& call, BOOLEAN wakeUp)
{
    UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH] = {};
    ULONG atqbLength = 0;
    BOOLEAN extended = FALSE;
    const auto request = wakeUp ? CARD_TypeBWakeUp : CARD_TypeBRequest;
    const NTSTATUS status =
        request(call.device, 0, 0, call.fields->p2, atqb, &atqbLength, &extended, nullptr, 0);
    return TakeAtqb(call, status, atqb, atqbLength, extended);
}

NTSTATUS RunRequestB(StepCall& call)
{
    return RunRequestB(call, FALSE);
}

NTSTATUS RunWakeUpB(StepCall& call)
{
    return RunRequestB(call, TRUE);
}

NTSTATUS RunHaltB(StepCall& call)
{
    constexpr ULONG kPupiOffset = 1;
    const NTSTATUS status = CARD_TypeBHalt(call.device, call.card->identity.typeB.Atqb + kPupiOffset, 0);
    if (!NT_SUCCESS(status))
        return status;
    call.reply[0] = 0x00; // the card's answer to HLTB
    call.replyLength = 1;
    return status;
}

NTSTATUS RunSlotMarker(StepCall& call)
{
    UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH] = {};
    ULONG atqbLength = 0;
    BOOLEAN extended = FALSE;
    const NTSTATUS status =
        CARD_TypeBSlotMarker(call.device, call.fields->p2 + 1UL, atqb, &atqbLength, &extended, nullptr, 0);
    return TakeAtqb(call, status, atqb, atqbLength, extended);
}

PCSC_RESULT CheckAttribRates(const StepCall& call)
{
    LONG rate = 0;
    const PCSC_RESULT send = PCSC_ParseSpeedCode(call.device, call.fields->p2 & 0x7, &rate);
    return Failed(send) ? send : PCSC_ParseSpeedCode(call.device, (call.fields->p2 >> 3) & 0x7, &rate);
}

NTSTATUS RunAttrib(StepCall& call)
{
    LONG sendRate = 0;
    LONG receiveRate = 0;
    PCSC_ParseSpeedCode(call.device, call.fields->p2 & 0x7, &sendRate);
    PCSC_ParseSpeedCode(call.device, (call.fields->p2 >> 3) & 0x7, &receiveRate);
    call.card->ucCid = UCHAR(call.fields->p2 >> 6);
    const NTSTATUS status = CARD_TypeBAttrib(call.device, call.card, sendRate, receiveRate);
    if (!NT_SUCCESS(status))
        return status;
    // The answer goes out only when the room holds it all: that is judged after the step.
    const ULONG length = call.card->identity.typeB.ucAttribAnswerLength;
    if (call.fields->room >= length)
        RtlCopyMemory(call.reply, call.card->identity.typeB.AttribAnswer, length);
    call.replyLength = length;
    return status;
}

constexpr ActivationStep kActivationSteps[] = {
    {TECHNOLOGY_TYPE_A, 1, CARD_TYPE_A_ATQA_SIZE, AnyP2, RunRequestA},
    {TECHNOLOGY_TYPE_A, 2, CARD_TYPE_A_ATQA_SIZE, AnyP2, RunWakeUpA},
    {TECHNOLOGY_TYPE_A, 3, 0, AnyP2, RunHaltA},
    {TECHNOLOGY_TYPE_A, 4, CARD_MAX_UID_LENGTH + 1, AnyP2, RunAnticollisionSelect},
    {TECHNOLOGY_TYPE_A, 9, CARD_TYPE_A_SEL_SIZE, AnyP2, RunAnticollisionLevel},
    {TECHNOLOGY_TYPE_A, 10, CARD_TYPE_A_SEL_SIZE, AnyP2, RunAnticollisionLevel},
    {TECHNOLOGY_TYPE_A, 11, CARD_TYPE_A_SEL_SIZE, AnyP2, RunAnticollisionLevel},
    {TECHNOLOGY_TYPE_A, 12, 1, CheckSelectData, RunSelectLevel},
    {TECHNOLOGY_TYPE_B, 1, CARD_ATQB_LENGTH, CheckSlotCode, RunRequestB},
    {TECHNOLOGY_TYPE_B, 2, CARD_ATQB_LENGTH, CheckSlotCode, RunWakeUpB},
    {TECHNOLOGY_TYPE_B, 3, 1, AnyP2, RunHaltB},
    {TECHNOLOGY_TYPE_B, 4, CARD_ATQB_LENGTH, CheckSlotMarker, RunSlotMarker},
    {TECHNOLOGY_TYPE_B, 5, 0, CheckAttribRates, RunAttrib},
};

const ActivationStep* FindActivationStep(ULONG technology, UCHAR step)
{
    for (const ActivationStep& row : kActivationSteps)
    {
        if (row.technology == technology && row.step == step)
            return &row;
    }
    return nullptr;
}

constexpr UCHAR kIns96Raw = 0x80;
constexpr UCHAR kIns96TypeB = 0x10;

ULONG AttemptsOf(UCHAR p1)
{
    return ((p1 >> 5) & 0x3) + 1UL;
}

// The raw exchange of INS 96, with the attempts of P1.
PCSC_RESULT RawExchangeAttempts(PDEVICE_CONTEXT device, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                                PULONG replyLength)
{
    PCSC_RESULT result = PCSC_OK;
    for (ULONG attempt = 0; attempt < AttemptsOf(fields.p1); ++attempt)
    {
        result = ExchangeRaw(device, fields, reply, replyLength);
        if (NT_SUCCESS(NTSTATUS(result)))
            return PCSC_OK;
    }
    return result;
}

} // namespace

PCSC_RESULT PCSC_ApduIns96(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if ((fields.p1 & kIns96Raw) != 0)
        return RawExchangeAttempts(device, fields, reply, replyLength);

    const ULONG technology = (fields.p1 & kIns96TypeB) != 0 ? TECHNOLOGY_TYPE_B : TECHNOLOGY_TYPE_A;
    const ActivationStep* row = FindActivationStep(technology, fields.p1 & 0x0F);
    if (row == nullptr)
        return PCSC_ERR_WRONG_P1P2;
    StepCall call{device, card, &fields, reply, 0};
    PCSC_RESULT result = row->checkParameters(call);
    if (!Failed(result))
        result = PCSC_CheckReplyRoom(&fields, row->replyBytes);
    if (Failed(result))
        return result;

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG attempt = 0; attempt < AttemptsOf(fields.p1); ++attempt)
    {
        CHIP_LoadProtocolDefaults(device, technology);
        call.replyLength = 0;
        status = row->run(call);
        if (NT_SUCCESS(status))
            break;
    }
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    result = PCSC_CheckReplyRoom(&fields, call.replyLength);
    if (Failed(result))
        return result;
    *replyLength = call.replyLength;
    return PCSC_ReplyDone(&fields, call.replyLength);
}

// ---- INS 98: ISO-DEP steps ----

namespace
{

constexpr UCHAR kMaxRatsFsdi = 8;

PCSC_RESULT SendRats(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                     PULONG replyLength)
{
    const UCHAR cid = fields.p2 & 0x0F;
    const UCHAR fsdi = fields.p2 >> 4;
    if (fsdi > kMaxRatsFsdi)
        return PCSC_ERR_WRONG_P1P2;
    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE_A);
    UCHAR ats[CARD_MAX_ATS_LENGTH] = {};
    ULONG atsLength = 0;
    const NTSTATUS status = CARD_TypeARats(device, cid, fsdi, ats, &atsLength, 0);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    card->ucCid = cid;
    card->ucFsdi = fsdi;
    const PCSC_RESULT room = PCSC_CheckReplyRoom(&fields, atsLength);
    if (Failed(room))
        return room;
    RtlCopyMemory(reply, ats, atsLength);
    *replyLength = atsLength;
    return PCSC_ReplyDone(&fields, atsLength);
}

PCSC_RESULT SendPps(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                    PULONG replyLength)
{
    PCSC_RESULT result = PCSC_CheckReplyRoom(&fields, 1);
    if (Failed(result))
        return result;
    if ((fields.p2 & 0xC0) != 0)
        return PCSC_ERR_WRONG_P1P2;
    LONG sendRate = 0;
    LONG receiveRate = 0;
    result = PCSC_ParseSpeedCode(device, fields.p2 & 0x7, &sendRate);
    if (!Failed(result))
        result = PCSC_ParseSpeedCode(device, (fields.p2 >> 3) & 0x7, &receiveRate);
    if (Failed(result))
        return result;
    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE_A);
    const NTSTATUS status = CARD_TypeASetBitRate(device, card, sendRate, receiveRate);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    reply[0] = card->identity.typeA.ucPpsAnswer;
    *replyLength = 1;
    return PCSC_ReplyDone(&fields, 1);
}

// An APDU on a context of its own: the device's context, and the block number it keeps, stay as they are.
PCSC_RESULT ExchangeIsoDep(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, PUCHAR reply,
                           PULONG replyLength, PCLIENT_RECORD client)
{
    auto* context =
        static_cast<PISODEP_CONTEXT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ISODEP_CONTEXT), DRV_POOL_TAG));
    if (context == nullptr)
        return PCSC_RESULT(STATUS_INSUFFICIENT_RESOURCES);
    NTSTATUS status = ISODEP_InitContext(context, card, device->device, client);
    if (NT_SUCCESS(status))
        status = ISODEP_Transceive(context, fields.data, fields.lc, reply, fields.room, replyLength);
    ExFreePoolWithTag(context, DRV_POOL_TAG);
    if (!NT_SUCCESS(status))
        *replyLength = 0;
    return PCSC_RESULT(status);
}

} // namespace

PCSC_RESULT PCSC_ApduIns98(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    switch (fields.p1)
    {
        case 0x00: return SendRats(device, card, fields, reply, replyLength);
        case 0x01: return SendPps(device, card, fields, reply, replyLength);
        case 0x02: return ExchangeRaw(device, fields, reply, replyLength);
        case 0x03: return ExchangeIsoDep(device, card, fields, reply, replyLength, client);
        default: return PCSC_ERR_WRONG_P1P2;
    }
}

// ---- INS 9A: reader information and the polling hold ----

namespace
{

// The reader's name when the lower driver gave none.
constexpr char kDefaultProductName[] = PCSC_DEFAULT_PRODUCT_NAME;
constexpr USHORT kHighestRate848 = 848;
constexpr USHORT kHighestRate424 = 424;
constexpr UCHAR kSupportedItem8 = 0xFF;
constexpr UCHAR kChipStatusCommand[2] = {0x0D, 0x00};
constexpr ULONG kDescriptorVendorId = 8;
constexpr ULONG kDescriptorProductId = 10;

// Reply bytes of one item, built before the room is judged: the longest is the product name, or a vendor
// attribute with its terminator.
struct InfoReply
{
    UCHAR bytes[DRV_PRODUCT_NAME_SIZE + 1];
    ULONG length;
};
static_assert(DRV_PRODUCT_NAME_SIZE >= MAXIMUM_ATTR_STRING_LENGTH);

VOID PutBytes(InfoReply* out, const VOID* bytes, ULONG length, BOOLEAN terminate)
{
    const ULONG room = sizeof out->bytes - (terminate ? 1 : 0);
    out->length = length < room ? length : room;
    RtlCopyMemory(out->bytes, bytes, out->length);
    if (terminate)
        out->bytes[out->length++] = 0;
}

VOID PutWord(InfoReply* out, USHORT value)
{
    const UCHAR bytes[2] = {UCHAR(value >> 8), UCHAR(value)};
    PutBytes(out, bytes, sizeof bytes, FALSE);
}

USHORT DescriptorWord(PDEVICE_CONTEXT device, ULONG offset)
{
    const UCHAR* descriptor = device->identity.readerDescriptor;
    return USHORT(descriptor[offset] | descriptor[offset + 1] << 8);
}

PCSC_RESULT ReaderItem(PDEVICE_CONTEXT device, UCHAR item, InfoReply* out)
{
    const VENDOR_ATTR& vendor = device->pcsc.smartcardExtension.VendorAttr;
    switch (item)
    {
        case 0x01: PutBytes(out, vendor.VendorName.Buffer, vendor.VendorName.Length, TRUE); break;
        case 0x02: PutWord(out, DescriptorWord(device, kDescriptorVendorId)); break;
        case 0x03:
            if (device->identity.productNameLength != 0)
                PutBytes(out, device->identity.productName, device->identity.productNameLength, FALSE);
            else
                PutBytes(out, kDefaultProductName, sizeof kDefaultProductName, FALSE);
            break;
        case 0x04: PutWord(out, DescriptorWord(device, kDescriptorProductId)); break;
        case 0x05: PutBytes(out, vendor.IfdSerialNo.Buffer, vendor.IfdSerialNo.Length, TRUE); break;
        case 0x06: PutWord(out, device->firmware.firmwareVersion); break;
        case 0x07:
        {
            const UCHAR version[4] = {UCHAR(vendor.IfdVersion.VersionMajor), UCHAR(vendor.IfdVersion.VersionMinor),
                                      UCHAR(vendor.IfdVersion.BuildNumber >> 8), UCHAR(vendor.IfdVersion.BuildNumber)};
            PutBytes(out, version, sizeof version, FALSE);
            break;
        }
        case 0x08: PutBytes(out, &kSupportedItem8, 1, FALSE); break;
        case 0x09: PutWord(out, CHIP_Supports848Kbps(device) ? kHighestRate848 : kHighestRate424); break;
        default: return PCSC_ERR_WRONG_P1P2;
    }
    return PCSC_OK;
}

PCSC_RESULT ChipStatusByte(PDEVICE_CONTEXT device, ULONG technology, InfoReply* out)
{
    CHIP_LoadProtocolDefaults(device, technology);
    UCHAR answer = 0;
    const NTSTATUS status = CHIP_SendTwoByteCommand(device, kChipStatusCommand, &answer);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    PutBytes(out, &answer, 1, FALSE);
    return PCSC_OK;
}

constexpr UCHAR kHoldSet = 0x00;
constexpr UCHAR kHoldClear = 0x01;
constexpr UCHAR kHoldRead = 0xFF;

PCSC_RESULT PollingHold(PDEVICE_CONTEXT device, UCHAR p2, InfoReply* out)
{
    switch (p2)
    {
        case kHoldSet: PCSC_SetPollingHold(device, TRUE); return PCSC_OK;
        case kHoldClear: PCSC_SetPollingHold(device, FALSE); return PCSC_OK;
        case kHoldRead:
        {
            const UCHAR held = ReadUCharNoFence(&device->pcsc.session.bPollingSuspended);
            PutBytes(out, &held, 1, FALSE);
            return PCSC_OK;
        }
        default: return PCSC_ERR_WRONG_P1P2;
    }
}

} // namespace

PCSC_RESULT PCSC_ApduReaderInfo(PDEVICE_CONTEXT device, PTARGET_INFO, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    InfoReply out{};
    PCSC_RESULT result = PCSC_ERR_WRONG_P1P2;
    switch (fields.p1)
    {
        case 0x01: result = ReaderItem(device, fields.p2, &out); break;
        case 0x02:
        case 0x03:
            if (fields.p2 == 0)
                result = ChipStatusByte(device, fields.p1 == 0x02 ? TECHNOLOGY_TYPE_A : TECHNOLOGY_TYPE_B, &out);
            break;
        case 0x04: result = PollingHold(device, fields.p2, &out); break;
        default: break;
    }
    if (result != PCSC_OK)
        return result;
    result = PCSC_CheckReplyRoom(&fields, out.length);
    if (Failed(result))
        return result;
    RtlCopyMemory(reply, out.bytes, out.length);
    *replyLength = out.length;
    return PCSC_ReplyDone(&fields, out.length);
}

// ---- INS 70: an escape command in an APDU ----

PCSC_RESULT PCSC_ApduEscape(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                            PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if ((ULONG(fields.p1) << 8 | fields.p2) != PCSC_ESCAPE_GUARD)
        return PCSC_ERR_WRONG_P1P2;
    // An escape may carry a pseudo-APDU back into the dispatcher: one level only, so that no application can make
    // the driver recurse as deep as it likes.
    if (ReadUCharNoFence(&device->pcsc.apduEscapeDepth) != 0)
    {
        DRV_TRACE(device, "escape APDU refused: it came inside another escape APDU");
        return PCSC_ERR_NOT_ALLOWED;
    }
    ESCAPE_REQUEST request{replyLength, const_cast<PUCHAR>(fields.data), fields.lc, reply, fields.room};
    WriteUCharNoFence(&device->pcsc.apduEscapeDepth, 1);
    const NTSTATUS status = ESC_Dispatch(device, card, &request, client);
    WriteUCharNoFence(&device->pcsc.apduEscapeDepth, 0);
    if (!NT_SUCCESS(status))
    {
        *replyLength = 0;
        return PCSC_RESULT(status);
    }
    return PCSC_OK;
}

// READ BINARY and UPDATE BINARY on memory cards: the expected length by card kind and Le, then the card's own read
// or write (Mifare Classic, Plus and Ultralight, Type 1 tags, Picopass, Qantor), or the whole command to the SAM for
// the cards the SAM serves.
#include "pcsc/pcsc_storage.h"

#include "card/card.h"
#include "card/card_exchange.h"
#include "card/card_mifare.h"
#include "card/card_picopass.h"
#include "card/card_type1.h"

namespace
{

constexpr UCHAR kQantorOwnList = 0x80; // P1 bit 7: the application gives the block list
constexpr ULONG kQantorStatusFlags = 2;
constexpr ULONG kPicopassBlock = CARD_PICOPASS_BLOCK_SIZE;

// Type 1 addresses: the kind of access in bits 14..12 (bits 15..12 for a write, bit 15 asking for no erase), the
// byte address in bits 11..0.
constexpr USHORT kType1ReadAll = 0xFFFF;
constexpr USHORT kType1ReadId = 0xF000;
constexpr ULONG kType1Byte = 0;
constexpr ULONG kType1Block = 1;
constexpr ULONG kType1Segment = 2;
constexpr ULONG kType1NoErase = 8;
constexpr USHORT kType1ByteAddress = 0x0FFF;

// How the read goes when Le asks for something else than the card gives.
enum class LeRule
{
    Warn,        // read L bytes and end with 62 82
    WrongLength, // 6C L
};

// What a read of this card and address is: the length L and the rule for Le below and above it.
struct ReadPlan
{
    ULONG length = 0; // 0: the card kind has no such read
    LeRule below = LeRule::WrongLength;
    LeRule above = LeRule::WrongLength;
    PCSC_RESULT refusal = PCSC_OK; // the read is refused before anything else
    ULONG type1Access = 0;
};

// L is Le when Le is one of the lengths the card reads, the default otherwise.
ULONG ChosenLength(ULONG le, const ULONG* lengths, ULONG count, ULONG fallback)
{
    for (ULONG i = 0; i < count; ++i)
    {
        if (le == lengths[i])
            return le;
    }
    return fallback;
}

ReadPlan PlanType1Read(USHORT address)
{
    if (address == kType1ReadAll)
        return {.length = CARD_TYPE1_RALL_SIZE, .above = LeRule::Warn, .type1Access = kType1ReadAll};
    if (address == kType1ReadId)
        return {.length = CARD_TYPE1_RID_SIZE, .above = LeRule::Warn, .type1Access = kType1ReadId};
    switch ((address >> 12) & 0x7)
    {
        case kType1Byte: return {.length = 1, .below = LeRule::Warn, .above = LeRule::Warn, .type1Access = kType1Byte};
        case kType1Block:
            return {.length = CARD_TYPE1_BLOCK_SIZE, .above = LeRule::Warn, .type1Access = kType1Block};
        case kType1Segment:
            return {.length = CARD_TYPE1_SEGMENT_SIZE, .above = LeRule::Warn, .type1Access = kType1Segment};
        default: return {.refusal = PCSC_ERR_WRONG_P1P2};
    }
}

ReadPlan PlanRead(const TARGET_INFO* card, const PCSC_APDU_FIELDS& fields)
{
    static const ULONG kPlusLengths[] = {16, 32, 48};
    static const ULONG kPicopassLengths[] = {kPicopassBlock, CARD_PICOPASS_READ4_SIZE};
    const ULONG le = fields.le;
    switch (PCSC_GetCardKind(card))
    {
        case PCSC_KIND_MIFARE_CLASSIC:
        case PCSC_KIND_ULTRALIGHT: return {.length = CARD_MIFARE_BLOCK_SIZE, .above = LeRule::Warn};
        case PCSC_KIND_MIFARE_PLUS: return {.length = ChosenLength(le, kPlusLengths, 3, CARD_MIFARE_BLOCK_SIZE)};
        case PCSC_KIND_TYPE1: return PlanType1Read(USHORT(fields.p1 << 8 | fields.p2));
        case PCSC_KIND_PICOPASS: return {.length = ChosenLength(le, kPicopassLengths, 2, kPicopassBlock)};
        case PCSC_KIND_QANTOR:
            if ((fields.p1 & kQantorOwnList) != 0)
            {
                if (fields.p2 == 0)
                    return {.refusal = PCSC_ERR_WRONG_P1P2};
                if (fields.lc < 2 * ULONG(fields.p2))
                    return {.refusal = PCSC_ERR_WRONG_LENGTH};
                return {.length = QANTOR_BLOCK_SIZE * fields.p2, .above = LeRule::Warn};
            }
            return {.length = le != 0 && le % QANTOR_BLOCK_SIZE == 0 ? le : QANTOR_BLOCK_SIZE};
        default: return {.refusal = PCSC_ERR_CONDITIONS};
    }
}

// Le against L: PCSC_OK to read, the warning to read and end with 62 82, or the refusal.
PCSC_RESULT JudgeLe(const ReadPlan& plan, const PCSC_APDU_FIELDS& fields)
{
    const ULONG le = fields.le;
    if (le == 0)
        return fields.room < plan.length ? PCSC_ERR_WRONG_LENGTH : PCSC_OK;
    if (le == plan.length)
        return PCSC_OK;
    const LeRule rule = le < plan.length ? plan.below : plan.above;
    return rule == LeRule::Warn ? PCSC_WARN_END_OF_DATA : PCSC_ERR_WRONG_LE(plan.length);
}

PCSC_RESULT ReadMifare(PDEVICE_CONTEXT device, PTARGET_INFO card, UCHAR block, ULONG length, PUCHAR reply)
{
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    const NTSTATUS status = length == CARD_MIFARE_BLOCK_SIZE
                                ? CARD_MifareRead(device, card, block, reply, &ack)
                                : CARD_MifareReadBytes(device, card, block, length, reply, &ack);
    return NT_SUCCESS(status) ? PCSC_OK : PCSC_MifareFailure(ack);
}

PCSC_RESULT ReadType1(PDEVICE_CONTEXT device, PTARGET_INFO card, USHORT address, ULONG access, PUCHAR reply)
{
    NTSTATUS status;
    switch (access)
    {
        case kType1ReadAll: status = CARD_Type1ReadAll(device, card, reply); break;
        case kType1ReadId: status = CARD_Type1ReadId(device, reply); break;
        case kType1Byte: status = CARD_Type1ReadByte(device, card, address & kType1ByteAddress, reply); break;
        case kType1Block: status = CARD_Type1ReadBlock(device, card, UCHAR(address), reply); break;
        default: status = CARD_Type1ReadSegment(device, card, UCHAR((address & 0x0F) << 4), reply); break;
    }
    return PCSC_ResultOf(status);
}

PCSC_RESULT ReadPicopass(PDEVICE_CONTEXT device, UCHAR block, ULONG length, PUCHAR reply)
{
    return PCSC_ResultOf(length == kPicopassBlock ? CARD_PicopassRead(device, block, reply)
                                                  : CARD_PicopassRead4(device, block, reply));
}

// The blocks of a Qantor read or write, from the application's list or built from P1 and P2.
PCSC_RESULT QantorBlocks(const PCSC_APDU_FIELDS& fields, ULONG consecutive, PCSC_QANTOR_BLOCKS* blocks)
{
    *blocks = PCSC_QANTOR_BLOCKS{};
    if ((fields.p1 & kQantorOwnList) == 0)
        return PCSC_QantorBuildBlocks(fields.p1, fields.p2, consecutive, blocks) ? PCSC_OK
                                                                                 : PCSC_RESULT(STATUS_INVALID_PARAMETER);
    // The application's list lies within its data, or the command is malformed.
    blocks->count = fields.p2;
    blocks->list = fields.data;
    blocks->listLength = CARD_QantorBlockListLength(fields.p2, fields.data, fields.lc);
    return blocks->listLength == 0 ? PCSC_ERR_WRONG_LENGTH : PCSC_OK;
}

// The card's status flags: when either is set the reply begins with both and ends with 91 00.
bool QantorRefused(const UCHAR* flags)
{
    return flags[0] != 0 || flags[1] != 0;
}

PCSC_RESULT ReadQantor(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields, ULONG length,
                       PUCHAR reply, PULONG replyLength)
{
    PCSC_QANTOR_SERVICES services;
    PCSC_QantorServicesFor(card, FALSE, &services);
    if (services.count == 0 && (fields.p1 & kQantorOwnList) == 0)
        return PCSC_ERR_CONDITIONS;
    PCSC_QANTOR_BLOCKS blocks;
    const PCSC_RESULT listed = QantorBlocks(fields, length / QANTOR_BLOCK_SIZE, &blocks);
    if (listed != PCSC_OK)
        return listed;
    UCHAR flags[kQantorStatusFlags] = {};
    ULONG blocksRead = 0;
    const NTSTATUS status =
        CARD_QantorReadBlocks(device, card, services.count, services.codes, blocks.count, blocks.list,
                              blocks.listLength, flags, &blocksRead, reply, fields.room);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    *replyLength = blocksRead * QANTOR_BLOCK_SIZE;
    if (QantorRefused(flags))
    {
        const ULONG kept = PCSC_MinLength(*replyLength, fields.room - PCSC_MinLength(fields.room, kQantorStatusFlags));
        RtlMoveMemory(reply + kQantorStatusFlags, reply, kept);
        RtlCopyMemory(reply, flags, PCSC_MinLength(fields.room, kQantorStatusFlags));
        *replyLength = PCSC_MinLength(fields.room, kept + kQantorStatusFlags);
        return PCSC_CardDone(device, PCSC_WARN_QANTOR_FLAGS);
    }
    return PCSC_OK;
}

} // namespace

PCSC_RESULT PCSC_ApduReadBinary(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    const ReadPlan plan = PlanRead(card, fields);
    if (plan.refusal != PCSC_OK)
        return plan.refusal;
    const PCSC_RESULT judged = JudgeLe(plan, fields);
    if (judged != PCSC_OK && judged != PCSC_WARN_END_OF_DATA)
        return judged;

    if (PCSC_SamTakesCard(device, card))
    {
        const UCHAR command[] = {apdu[0], apdu[1], fields.p1, fields.p2, UCHAR(plan.length)};
        return PCSC_SendToSam(device, command, sizeof command, reply, replySize, replyLength);
    }
    const USHORT address = USHORT(fields.p1 << 8 | fields.p2);
    PCSC_RESULT result;
    switch (PCSC_GetCardKind(card))
    {
        case PCSC_KIND_TYPE1: result = ReadType1(device, card, address, plan.type1Access, reply); break;
        case PCSC_KIND_PICOPASS: result = ReadPicopass(device, fields.p2, plan.length, reply); break;
        case PCSC_KIND_QANTOR: {
            result = ReadQantor(device, card, fields, plan.length, reply, replyLength);
            if (result != PCSC_OK)
                return result;
            // A card that gives fewer blocks than asked for ends short, as a read past the end does.
            return PCSC_CardDone(device, *replyLength < plan.length || judged != PCSC_OK ? PCSC_WARN_END_OF_DATA
                                                                                          : PCSC_OK);
        }
        default: result = ReadMifare(device, card, fields.p2, plan.length, reply); break;
    }
    if (result != PCSC_OK)
        return result;
    *replyLength = plan.length;
    return PCSC_CardDone(device, judged);
}

// ---- UPDATE BINARY ----

namespace
{

// The Lc rules of the cards that write one block or byte at a time (a Type 1 address that is no write: 6B 00).
PCSC_RESULT CheckWriteLength(PCSC_CARD_KIND kind, const PCSC_APDU_FIELDS& fields)
{
    const ULONG lc = fields.lc;
    switch (kind)
    {
        case PCSC_KIND_MIFARE_CLASSIC: return lc == CARD_MIFARE_BLOCK_SIZE ? PCSC_OK : PCSC_ERR_WRONG_LENGTH;
        case PCSC_KIND_ULTRALIGHT: return lc == CARD_MIFARE_PAGE_SIZE ? PCSC_OK : PCSC_ERR_WRONG_LENGTH;
        case PCSC_KIND_MIFARE_PLUS:
            return lc == CARD_MIFARE_BLOCK_SIZE || lc == 32 || lc == CARD_MIFARE_READ_BYTES_MAX ? PCSC_OK
                                                                                                 : PCSC_ERR_WRONG_LENGTH;
        case PCSC_KIND_PICOPASS: return lc == kPicopassBlock ? PCSC_OK : PCSC_ERR_WRONG_LENGTH;
        case PCSC_KIND_TYPE1:
            switch ((fields.p1 >> 4) & ~kType1NoErase)
            {
                case kType1Byte: return lc == 1 ? PCSC_OK : PCSC_ERR_WRONG_LENGTH;
                case kType1Block: return lc == CARD_TYPE1_BLOCK_SIZE ? PCSC_OK : PCSC_ERR_WRONG_LENGTH;
                default: return PCSC_ERR_WRONG_P1P2;
            }
        default: return PCSC_ERR_CONDITIONS;
    }
}

PCSC_RESULT WriteMifare(PDEVICE_CONTEXT device, PTARGET_INFO card, PCSC_CARD_KIND kind, const PCSC_APDU_FIELDS& fields)
{
    const UCHAR block = fields.p2;
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    NTSTATUS status;
    if (kind == PCSC_KIND_ULTRALIGHT)
        status = CARD_MifareWrite4(device, card, block, fields.data, &ack);
    else if (fields.lc == CARD_MIFARE_BLOCK_SIZE)
        status = CARD_MifareWrite(device, card, block, fields.data, &ack);
    else
        status = CARD_MifareCompatibilityWrite(device, card, block, fields.lc, fields.data, &ack);
    return NT_SUCCESS(status) ? PCSC_OK : PCSC_MifareFailure(ack);
}

PCSC_RESULT WriteType1(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields)
{
    const USHORT address = USHORT(fields.p1 << 8 | fields.p2);
    const ULONG access = address >> 12;
    const bool noErase = (access & kType1NoErase) != 0;
    const USHORT byteAddress = address & kType1ByteAddress;
    NTSTATUS status;
    if ((access & ~kType1NoErase) == kType1Byte)
        status = noErase ? CARD_Type1WriteByteNoErase(device, card, byteAddress, fields.data[0], nullptr)
                         : CARD_Type1WriteByteErase(device, card, byteAddress, fields.data[0], nullptr);
    else
        status = noErase ? CARD_Type1WriteBlockNoErase(device, card, UCHAR(address), fields.data, nullptr)
                         : CARD_Type1WriteBlockErase(device, card, UCHAR(address), fields.data, nullptr);
    return PCSC_ResultOf(status);
}

// The Lc rules of a Qantor write: with its own list, 16 bytes per block behind the list; else whole blocks.
PCSC_RESULT CheckQantorWrite(const PCSC_APDU_FIELDS& fields, PCSC_QANTOR_BLOCKS* blocks, const UCHAR** blockData)
{
    if (fields.room < kQantorStatusFlags)
        return fields.le == 0 ? PCSC_ERR_WRONG_LENGTH : PCSC_ERR_WRONG_LE(kQantorStatusFlags);
    ULONG consecutive = 0;
    if ((fields.p1 & kQantorOwnList) != 0)
    {
        if (fields.p2 == 0)
            return PCSC_ERR_WRONG_P1P2;
        if (fields.lc < 2 * ULONG(fields.p2))
            return PCSC_ERR_WRONG_LENGTH;
    }
    else
    {
        if (fields.lc == 0 || fields.lc % QANTOR_BLOCK_SIZE != 0)
            return PCSC_ERR_WRONG_LENGTH;
        consecutive = fields.lc / QANTOR_BLOCK_SIZE;
    }
    const PCSC_RESULT listed = QantorBlocks(fields, consecutive, blocks);
    if (listed != PCSC_OK)
        return listed;
    if ((fields.p1 & kQantorOwnList) == 0)
    {
        *blockData = fields.data;
        return PCSC_OK;
    }
    if (fields.lc != blocks->listLength + QANTOR_BLOCK_SIZE * blocks->count)
        return PCSC_ERR_WRONG_LENGTH;
    *blockData = fields.data + blocks->listLength;
    return PCSC_OK;
}

PCSC_RESULT WriteQantor(PDEVICE_CONTEXT device, PTARGET_INFO card, const PCSC_APDU_FIELDS& fields,
                        const PCSC_QANTOR_BLOCKS& blocks, const UCHAR* blockData, PUCHAR reply, PULONG replyLength)
{
    PCSC_QANTOR_SERVICES services;
    PCSC_QantorServicesFor(card, TRUE, &services);
    if (services.count == 0 && (fields.p1 & kQantorOwnList) == 0)
        return PCSC_ERR_CONDITIONS;
    UCHAR flags[kQantorStatusFlags] = {};
    const NTSTATUS status = CARD_QantorWriteBlocks(device, card, services.count, services.codes, blocks.count,
                                                   blocks.list, blocks.listLength, blockData, flags);
    if (!NT_SUCCESS(status))
        return PCSC_RESULT(status);
    if (QantorRefused(flags))
    {
        *replyLength = PCSC_MinLength(fields.room, kQantorStatusFlags);
        RtlCopyMemory(reply, flags, *replyLength);
        return PCSC_WARN_QANTOR_FLAGS;
    }
    return PCSC_OK;
}

} // namespace

PCSC_RESULT PCSC_ApduUpdateBinary(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                  PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    const PCSC_CARD_KIND kind = PCSC_GetCardKind(card);
    PCSC_QANTOR_BLOCKS blocks;
    const UCHAR* blockData = nullptr;
    const PCSC_RESULT checked =
        kind == PCSC_KIND_QANTOR ? CheckQantorWrite(fields, &blocks, &blockData) : CheckWriteLength(kind, fields);
    if (checked != PCSC_OK)
        return checked;

    if (PCSC_SamTakesCard(device, card))
        return PCSC_SendToSam(device, apdu, apduLength, reply, replySize, replyLength);
    PCSC_RESULT result;
    switch (kind)
    {
        case PCSC_KIND_QANTOR: result = WriteQantor(device, card, fields, blocks, blockData, reply, replyLength); break;
        case PCSC_KIND_TYPE1: result = WriteType1(device, card, fields); break;
        case PCSC_KIND_PICOPASS:
            result = PCSC_ResultOf(CARD_PicopassUpdate(device, fields.p2, fields.data, nullptr));
            break;
        default: result = WriteMifare(device, card, kind, fields); break;
    }
    if (result != PCSC_OK && result != PCSC_WARN_QANTOR_FLAGS)
        return result;
    return PCSC_CardDone(device, result);
}

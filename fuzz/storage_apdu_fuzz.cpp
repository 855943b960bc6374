// The storage-card and card-command pseudo-APDUs on any kind of card: a run of class-FF APDUs of those instructions
// with any P1, P2, data, Le and reply size, on a current card of a kind and identity the input chooses, which
// answers each frame with anything or nothing, and a SAM the input may declare ready for any of its routes. A command
// may fail; it must not crash, write past the reply buffer, report more than it holds, answer without a status word
// (the SAM's own answers aside) or leave the Qantor node lists past their size.
//
// Input layout (missing bytes read as zero):
//   byte 0     card kind (an index into kKinds)
//   byte 1     bit 0: ISO-DEP capable; bit 1: NFC-DEP active; bit 2: the node-code size is fixed; bit 3: tag type 3;
//              bits 4-6: the SAM's capability bits 3, 4 and 5 (the SAM counts as ready when any is set)
//   bytes 2-65 the identity area behind its subtype byte (UID and ATS lengths, node lists and counts included)
//   byte 66    number of APDUs (at most 8)
//   then       each APDU: instruction (an index into kInstructions), P1, P2, reply size (2 bytes, modulo 300),
//              Lc (modulo 70), Lc data bytes, Le
//   then       the card's answers (fuzzstack::ReadAnswers)
#include "driver_stack.h"

#include "card/sam_state.h"
#include "card/target_info.h"
#include "pcsc/pcsc_apdu.h"

#include <km/interlocked.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kMostApdus = 8;
constexpr size_t kMostExchanges = 4096;
constexpr size_t kIdentityBytes = 64;
constexpr size_t kApdusAt = 2 + kIdentityBytes;

struct Kind
{
    CARD_TECHNOLOGY technology;
    CARD_SUBTYPE subtype;
};

// One of each kind the instructions tell apart, and neighbours of their edges.
constexpr Kind kKinds[] = {
    {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_1K},         {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_MINI},
    {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_ULTRALIGHT},        {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_ULTRALIGHT_C},
    {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_PLUS_2K_SL1}, {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_PLUS_4K_SL2},
    {TECHNOLOGY_TYPE1, CARD_SUBTYPE_TOPAZ_96},           {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_TOPAZ_512},
    {TECHNOLOGY_TYPE_B, CARD_SUBTYPE_TYPE_B},            {TECHNOLOGY_TYPE_B, CARD_SUBTYPE_TYPE_B_ISO_DEP},
    {TECHNOLOGY_PICOPASS, CARD_SUBTYPE_PICOPASS_2K},     {TECHNOLOGY_PICOPASS, CARD_SUBTYPE_PICOPASS_32KS_8X2_8X2},
    {TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR},            {TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR_SENN},
    {TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR_NFC_DEP},    {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_TYPE_A_ISO_DEP},
    {TECHNOLOGY_TYPE_A, CARD_SUBTYPE_TYPE_A_NFC_DEP},    {TECHNOLOGY_NONE, CARD_SUBTYPE_UNKNOWN},
};

constexpr uint8_t kInstructions[] = {0x82, 0x86, 0x88, 0xA4, 0xB0, 0xCA, 0xD4, 0xD6, 0xD8, 0xF2, 0xF4, 0xF8, 0xFE};

struct Command
{
    std::vector<uint8_t> apdu;
    size_t replySize;
};

Command ReadCommand(const Input& input, size_t* at)
{
    const uint8_t instruction = kInstructions[input.Byte(*at) % sizeof kInstructions];
    const size_t replySize = input.Word16(*at + 3) % 300;
    const size_t lc = input.Byte(*at + 5) % 70;
    Command command{{0xFF, instruction, input.Byte(*at + 1), input.Byte(*at + 2)}, replySize};
    if (instruction == 0x88)
    {
        // The six-byte form: key type and key number in place of the length fields.
        command.apdu.push_back(input.Byte(*at + 5));
        command.apdu.push_back(input.Byte(*at + 6));
        *at += 7;
        return command;
    }
    if (lc != 0)
    {
        command.apdu.push_back(uint8_t(lc));
        const std::vector<uint8_t> data = input.Bytes(*at + 6, lc);
        command.apdu.insert(command.apdu.end(), data.begin(), data.end());
    }
    command.apdu.push_back(input.Byte(*at + 6 + lc));
    *at += 7 + lc;
    return command;
}

void Run(PDEVICE_CONTEXT device, PTARGET_INFO record, const Command& command, bool samRoutes)
{
    GuardedBuffer reply(command.replySize);
    ULONG replyLength = 0;
    const NTSTATUS status =
        PCSC_DispatchApdu(device, record, command.apdu.data(), ULONG(command.apdu.size()),
                          command.replySize != 0 ? reply.Data() : nullptr, reply.Capacity(), &replyLength,
                          &device->worker.deviceClient);
    reply.Check(replyLength);
    if (!samRoutes && command.replySize >= 2 && NT_SUCCESS(status) && replyLength < 2)
        Fail("a pseudo-APDU answered without a status word");
    // A SELECT FILE that was taken has set both lists (the input may have left longer counts before it).
    const bool selected = command.apdu[1] == 0xA4 && replyLength >= 2 && reply.Data()[replyLength - 2] == 0x90 &&
                          reply.Data()[replyLength - 1] == 0x00;
    const CARD_IDENTITY_QANTOR& qantor = record->identity.qantor;
    if (selected && (qantor.ucAuthNodeCount > CARD_QANTOR_NODE_LIST_MAX ||
                     qantor.ucServiceNodeCount > CARD_QANTOR_NODE_LIST_MAX))
        Fail("a node list longer than the record holds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const Kind& kind = kKinds[input.Byte(0) % (sizeof kKinds / sizeof kKinds[0])];
    const uint8_t flags = input.Byte(1);

    std::vector<Command> commands;
    size_t at = kApdusAt + 1;
    for (size_t i = 0; i < std::min<size_t>(input.Byte(kApdusAt), kMostApdus) && at < size; ++i)
        commands.push_back(ReadCommand(input, &at));
    fuzzstack::PlaceHostileCard(alone.stack, fuzzstack::ReadAnswers(input, at), kMostExchanges, 0x01);

    const fuzzstack::ReportedCard card(device, kind.technology, kind.subtype, flags & 0x01);
    PTARGET_INFO record = card.record;
    const std::vector<uint8_t> identity = input.Bytes(2, kIdentityBytes);
    std::copy(identity.begin(), identity.end(), record->identity.bytes);
    record->identity.ucSubtype = kind.subtype;
    record->bNfcDepActive = (flags >> 1) & 0x01;
    record->identity.qantor.ulNodeCodeSizeLearnt = (flags >> 2) & 0x01;
    record->tagType = (flags & 0x08) != 0 ? NFC_TAG_TYPE_3 : NFC_TAG_NOT_PROBED;

    // The SAM's routes, with a chip that has no SAM behind them: every exchange with it fails.
    const ULONG samCapability = ULONG((flags >> 4) & 0x07) << 3;
    const LONG samState = ReadNoFence(&device->sam.state);
    const ULONG capability = ReadULongNoFence(&device->sam.capability);
    if (samCapability != 0)
    {
        WriteNoFence(&device->sam.state, SAM_STATE_READY);
        WriteULongNoFence(&device->sam.capability, samCapability);
    }

    for (const Command& command : commands)
        Run(device, record, command, samCapability != 0);

    WriteNoFence(&device->sam.state, samState);
    WriteULongNoFence(&device->sam.capability, capability);
    RtlSecureZeroMemory(device->pcsc.keyStore, sizeof device->pcsc.keyStore);
    return 0;
}

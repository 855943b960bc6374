// A hostile NFC Forum tag of each type: the input is its memory (Type 1 and Type 2 TLVs and lock bytes, a Type 3
// attribute block and blocks, a Type 4 capability container and NDEF file), found by the poll step and its tag-type
// probe, then read by the NDEF reader of its type and written with a message of any length. Nothing may be read or
// written past a buffer or the data area; what a reader keeps must lie within the area; a write that succeeds must
// read back as written; and the pool must balance.
//
// Input layout (missing bytes read as zero):
//   byte 0     tag type: 0 Type 1, 1 Type 2, 2 Type 3, 3 Type 4 (modulo 4)
//   byte 1     bit 0: the dynamic Type 1 tag, the larger Type 2 tag, Type 4 mapping version 1;
//              bit 1: the capability container (attribute block) as the input gives it, else a valid one
//   bytes 2-3  the length of the message written (modulo 10,242)
//   bytes 4-7  Type 3 blocks, Type 4 MLe and MLc; byte 8-9 the Type 4 NDEF file size
//   then       the tag's memory from its CC (Type 1, 2), attribute block (Type 3) or CC file (Type 4) on
#include "driver_stack.h"

#include "card/card.h"
#include "card/card_activation.h"
#include "core/config.h"
#include "proximity/ndef_tags.h"
#include "sim/rf/card_field.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/type4_tag.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Check;
using fuzzstack::Input;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMemoryAt = 10;
const Bytes kUid = {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6};

std::shared_ptr<sim::rf::Card> Type1(const Input& input, bool variant, bool ownCc)
{
    const bool dynamic = variant;
    auto tag = std::make_shared<sim::rf::Type1Tag>(dynamic ? sim::rf::Type1Kind::Topaz512 : sim::rf::Type1Kind::Topaz96,
                                                   kUid);
    // Bytes 8 on: the CC, the data area and (static tag) the lock and OTP bytes; a dynamic tag's reserved blocks too.
    Bytes memory = input.Bytes(kMemoryAt, tag->MemorySize() - 8);
    if (!ownCc)
    {
        const Bytes cc = {0xE1, 0x10, static_cast<uint8_t>(dynamic ? 0x3F : 0x0E), 0x00};
        std::copy(cc.begin(), cc.end(), memory.begin());
    }
    tag->SetMemory(8, memory);
    return tag;
}

std::shared_ptr<sim::rf::Card> Type2(const Input& input, bool variant, bool ownCc)
{
    auto tag = std::make_shared<sim::rf::Type2Tag>(kUid, sim::rf::Type2TagConfig{.pages = variant ? 80u : 0u});
    const size_t pages = 1 + tag->DataAreaSize() / 4;
    const Bytes memory = input.Bytes(kMemoryAt, pages * 4);
    for (size_t page = 0; page < pages; ++page)
    {
        if (page == 0 && !ownCc)
            continue;
        tag->SetPage(3 + page, {memory[page * 4], memory[page * 4 + 1], memory[page * 4 + 2], memory[page * 4 + 3]});
    }
    return tag;
}

std::shared_ptr<sim::rf::Card> Type3(const Input& input, bool ownCc)
{
    const auto blocks = static_cast<uint16_t>(1 + input.Byte(4) % 40);
    auto tag = sim::rf::MakeQantorNdefTag({}, true, blocks);
    const Bytes memory = input.Bytes(kMemoryAt, (size_t{blocks} + 1) * 16);
    for (uint16_t block = 0; block <= blocks; ++block)
    {
        sim::rf::QantorBlock data{};
        std::copy_n(memory.begin() + block * 16, 16, data.begin());
        if (block == 0 && !ownCc)
        {
            // The input's fields under a checksum that holds, so that the probe takes the tag.
            data[0] = 0x10;
            unsigned sum = 0;
            for (size_t i = 0; i < 14; ++i)
                sum += data[i];
            data[14] = static_cast<uint8_t>(sum >> 8);
            data[15] = static_cast<uint8_t>(sum);
        }
        tag->SetBlock(sim::rf::kQantorNdefReadService, block, data);
    }
    return tag;
}

std::shared_ptr<sim::rf::Card> Type4(const Input& input, bool variant, bool ownCc)
{
    sim::rf::Type4TagConfig config{
        .version = variant ? 1 : 2,
        .maxNdefSize = static_cast<uint16_t>(3 + input.Word16(8) % 0x3000),
        .mle = static_cast<uint16_t>(input.Word16(4)),
        .mlc = static_cast<uint16_t>(input.Word16(6)),
    };
    if (ownCc)
        config.cc = input.Bytes(kMemoryAt, 15);
    sim::rf::Type4Tag tag(kUid, config);
    const size_t room = config.maxNdefSize - 2u;
    const Bytes message = input.Bytes(kMemoryAt + 15, std::min<size_t>(room, input.Size() > kMemoryAt + 15
                                                                                  ? input.Size() - kMemoryAt - 15
                                                                                  : 0));
    tag.SetNdef(message);
    return tag.Card();
}

ULONG AreaEnd(const TARGET_INFO& card)
{
    switch (card.tagType)
    {
        case NFC_TAG_TYPE_1: return NDEF_Type1AreaEnd(&card);
        case NFC_TAG_TYPE_2: return NDEF_Type2AreaEnd(&card);
        default: return 0;
    }
}

// What a reader keeps: a message no longer than the store, and for the TLV tags a place and capacity inside the area.
void CheckRead(const PDEVICE_CONTEXT device, NTSTATUS status)
{
    const TARGET_INFO& card = device->worker.currentCard;
    Check(device->proximity.received.messageLength <= NFP_BUFFER_SIZE, "a message longer than the store");
    const ULONG end = AreaEnd(card);
    if (!NT_SUCCESS(status) || end == 0)
        return;
    Check(card.lNdefPlace >= 0 && ULONG(card.lNdefPlace) <= end, "an NDEF place outside the data area");
    // No room at all is capacity 0; any other capacity leaves room for the TLV header behind the place.
    Check(card.lNdefCapacity == 0 || (card.lNdefCapacity > 0 && ULONG64(card.lNdefPlace) + card.lNdefCapacity + 2 <= end),
          "a capacity that runs past the data area");
    Check(device->proximity.received.messageLength <= ULONG(card.lNdefCapacity) + 2,
          "a message longer than the area holds");
}

Bytes Message(size_t length)
{
    Bytes message(length);
    for (size_t i = 0; i < length; ++i)
        message[i] = static_cast<uint8_t>(0xD1 + i * 7);
    return message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t type = input.Byte(0) % 4;
    const bool variant = (input.Byte(1) & 1) != 0;
    const bool ownCc = (input.Byte(1) & 2) != 0;

    std::shared_ptr<sim::rf::Card> tag;
    switch (type)
    {
        case 0: tag = Type1(input, variant, ownCc); break;
        case 1: tag = Type2(input, variant, ownCc); break;
        case 2: tag = Type3(input, ownCc); break;
        default: tag = Type4(input, variant, ownCc); break;
    }
    auto field = std::make_shared<sim::rf::CardField>();
    field->Place(tag);
    stack.reader->Chip().SetRfField(field);
    CFG_SetOptionWord(device, CFG_OPTION_WORD_A, CARD_A_PROBE_TAG_TYPE);

    CARD_PollStep(device);
    PTARGET_INFO card = &device->worker.currentCard;
    if (NDEF_IsNdefTag(card))
    {
        RtlZeroMemory(&device->proximity.received, sizeof device->proximity.received);
        NTSTATUS status = NDEF_ReadTag(device, nullptr);
        CheckRead(device, status);
        if (status == STATUS_NOT_SUPPORTED)
            card->bReadOnly = 1;

        const Bytes message = Message(input.Word16(2) % (NFP_MAX_MESSAGE_BYTES + 2));
        std::copy(message.begin(), message.end(), device->proximity.outgoing);
        device->proximity.outgoingLength = static_cast<ULONG>(message.size());
        status = NDEF_WriteTag(device, &device->worker.deviceClient);
        if (NT_SUCCESS(status))
        {
            Check(!message.empty() && message.size() <= NFP_MAX_MESSAGE_BYTES, "a message written that could not be");
            RtlZeroMemory(&device->proximity.received, sizeof device->proximity.received);
            status = NDEF_ReadTag(device, nullptr);
            CheckRead(device, status);
            const NDEF_RECEIVED_STORE& store = device->proximity.received;
            Check(NT_SUCCESS(status) && Bytes(store.message, store.message + store.messageLength) == message,
                  "a written message that does not read back");
        }
    }

    CARD_Release(device, card, nullptr);
    RtlZeroMemory(card, sizeof *card);
    CFG_SetOptionWord(device, CFG_OPTION_WORD_A, 0);
    return 0;
}

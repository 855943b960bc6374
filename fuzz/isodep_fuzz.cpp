// A hostile ISO-DEP card: whatever the reader sends, the card answers with the next block of the input, of any
// length and content, early, late or not at all. The exchange may fail; it must not crash, hang, write past the
// caller's buffer or report more bytes than the buffer holds, and the engine must end in a final state.
//
// Input layout (missing bytes read as zero):
//   byte 0     bits 0-3: FSCI; bit 4: the card has CID 1; bit 5: keep card on failure; bits 6-7: retry limit - 2
//   byte 1     bits 0-3: FWI; bit 4: options bit 1 (more data); bit 5: the caller takes the status word
//   byte 2     send length (x 3, so that chaining is reached); byte 3: receive capacity (x 2)
//   then       card blocks, each: a timing byte, a length byte (modulo 257: 256 is a block as long as the chip
//              takes), that many bytes. Timing bits 0-5: the answer's delay in ms; bit 6: silent; bit 7: a
//              receive error instead of a clean frame.
#include "driver_stack.h"

#include "card/isodep.h"
#include "core/worker.h"
#include "sim/chip/rf_field.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

// Exchanges the engine may make for one call: recovery is bounded by the retry limit, a chained answer by the
// receive buffer and the empty-chain bound, waiting-time extensions by their total (1 ms each at the least).
constexpr size_t kMostRounds = 4;
constexpr size_t kMostBlocks = (ISODEP_MAX_WTX_TOTAL_MS + 4096) * 2 * kMostRounds;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t card = input.Byte(0);
    const uint8_t call = input.Byte(1);

    std::vector<fuzzstack::HostileCard::Answer> blocks;
    for (size_t at = 4; at < size && blocks.size() < 64;)
    {
        fuzzstack::HostileCard::Answer block;
        block.timing = input.Byte(at);
        const size_t length = input.Byte(at + 1) % 257;
        for (size_t i = 0; i < length; ++i)
            block.data.push_back(input.Byte(at + 2 + i));
        at += 2 + length;
        blocks.push_back(std::move(block));
    }
    // A hold on the chain to the card's blocks keeps the card from being freed during the exchanges.
    constexpr uint32_t kParityError = 0x01;
    auto hostile = std::make_shared<fuzzstack::HostileCard>(std::move(blocks), kMostBlocks, kParityError);
    stack.reader->Chip().SetRfField(hostile);

    TARGET_INFO record{};
    record.ulDetectSerial = 1;
    record.technology = TECHNOLOGY_TYPE_A;
    record.identity.ucSubtype = CARD_SUBTYPE_TYPE_A_ISO_DEP;
    record.bIsoDepCapable = 1;
    record.ucCid = (card & 0x10) != 0 ? 1 : 0;
    record.ucFsdi = 8;
    record.ulFwtMs = 6;
    const UCHAR ats[] = {4, UCHAR(0x60 | (card & 0x0F)), UCHAR((call & 0x0F) << 4), 0x02};
    record.identity.typeA.ucAtsLength = sizeof ats;
    std::copy(std::begin(ats), std::end(ats), record.identity.typeA.Ats);
    device->config.cardOptionsA =
        ((card & 0x20) != 0 ? ISODEP_A_KEEP_CARD_ON_FAILURE : 0u) | (ULONG((card >> 6) & 3) << ISODEP_A_RETRY_SHIFT);

    auto context = std::make_unique<ISODEP_CONTEXT>();
    fuzzstack::Check(
        NT_SUCCESS(ISODEP_InitContext(context.get(), &record, device->device, &device->worker.deviceClient)),
        "the context is built");

    const ULONG sendLength = ULONG(input.Byte(2)) * 3;
    const ULONG capacity = ULONG(input.Byte(3)) * 2;
    std::vector<UCHAR> send(sendLength, 0x5A);
    // Guard bytes behind the caller's buffer show a write past its end even where the sanitizer cannot.
    constexpr size_t kGuard = 16;
    std::vector<UCHAR> receive(capacity + kGuard, 0xA5);
    const ULONG options = (call & 0x10) != 0 ? ISODEP_OPTION_MORE_DATA : 0u;
    const bool takesStatus = (call & 0x20) != 0;

    for (size_t round = 0; round < kMostRounds; ++round)
    {
        ULONG received = 0xFFFFFFFF;
        ULONG statusWord = 0xFFFFFFFF;
        // Later rounds go on from the state the previous one left, as a caller chaining its own data does.
        const NTSTATUS status = ISODEP_Exchange(context.get(), sendLength != 0 ? send.data() : ISODEP_EMPTY_INF,
                                                sendLength, capacity != 0 ? receive.data() : nullptr, capacity,
                                                &received, round == 0 ? options : (options | ISODEP_OPTION_KEEP_STATE),
                                                takesStatus ? &statusWord : nullptr);
        if (received > capacity)
            Fail("more bytes reported than the buffer holds");
        for (size_t i = capacity; i < receive.size(); ++i)
        {
            if (receive[i] != 0xA5)
                Fail("a write past the caller's buffer");
        }
        if (context->state < ISODEP_STATE_DONE && !(NT_SUCCESS(status) && (options & ISODEP_OPTION_MORE_DATA) != 0))
            Fail("the engine stopped in a running state");
        if (context->receivedBlockLength > ISODEP_BLOCK_SIZE || context->pendingInf > ISODEP_BLOCK_SIZE ||
            context->sendBlockLength > ISODEP_BLOCK_SIZE || context->savedLength > ISODEP_BLOCK_SIZE)
            Fail("a block length beyond the block buffer");
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL)
            break;
        if (NT_SUCCESS(status) && takesStatus && (statusWord & ISODEP_STATUS_ANSWER_PENDING) != 0)
        {
            // The rest of the answer, as a caller would fetch it.
            ULONG rest = 0;
            ULONG restWord = 0;
            ISODEP_Exchange(context.get(), nullptr, 0, capacity != 0 ? receive.data() : nullptr, capacity, &rest, 0,
                            &restWord);
            if (rest > capacity)
                Fail("more bytes reported than the buffer holds");
        }
    }
    return 0;
}

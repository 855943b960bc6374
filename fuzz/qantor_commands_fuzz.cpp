// A hostile Qantor card: whatever the reader sends, the card answers with the next answer of the input, of any
// length and content, late or not at all, with any RF status. Every command of the Qantor command set, the
// activation, the system selection, the probes and the presence check meet it. They may fail; they must not crash,
// hang, write past the caller's buffers, report more than a buffer holds, or leave counts in the record past what
// the record can hold.
//
// Input layout (missing bytes read as zero):
//   byte 0     the operation (modulo the table below)
//   byte 1     subtype F0 + (bits 0-2 mod 5); bit 3: 4-byte node codes; bit 4: card mode 2; bit 5: an NFC-DEP IDm;
//              bits 6-7: system-code list state
//   byte 2     an operation's count (nodes, blocks, slot code, data length); byte 3: an output capacity
//   bytes 4-11 the PMm; byte 12: the number of listed system codes (mod 20)
//   then       card answers, each: a timing byte, two length bytes (modulo 300), that many bytes. Timing bits 0-5: the
//              answer's delay in ms; bit 6: silent; bit 7: RF status 0x08 (a collision) with the bytes.
#include "driver_stack.h"

#include "card/card.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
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
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

// Activation polls 17 times at each rate and asks a few more things; nothing else sends more than a handful.
constexpr size_t kMostExchanges = 2 * 17 + 64;

void CheckRecord(const TARGET_INFO& record)
{
    const CARD_IDENTITY_QANTOR& q = record.identity.qantor;
    if (q.ucSystemCodeCount > QANTOR_MAX_SYSTEM_CODES)
        Fail("more system codes than the record holds");
    if (q.ucRequestDataLength != 0 && q.ucRequestDataLength != 2)
        Fail("request data of a length no answer has");
    if (record.technology == TECHNOLOGY_QANTOR && record.lStage > CARD_STAGE_MODE_LAST &&
        record.lStage < CARD_STAGE_STARTED)
        Fail("a stage that is neither a mode nor an activation stage");
}

void Run(PDEVICE_CONTEXT device, PTARGET_INFO record, const Input& input)
{
    const ULONG count = input.Byte(2);
    const ULONG capacity = input.Byte(3);
    const std::vector<UCHAR> codes = input.Bytes(13, 256);
    UCHAR flags[2] = {};
    ULONG length = 0;
    switch (input.Byte(0) % 24)
    {
        case 0: {
            std::vector<QANTOR_POLL_RECORD> records(QANTOR_POLL_CAPACITY + 1);
            ULONG answers = 0;
            CARD_QantorPollResponses(device, 0xFFFF, count & 3, count >> 4, records.data(), capacity % 17, &answers,
                                     nullptr, 0);
            break;
        }
        case 1: {
            QANTOR_POLL_RECORD found{};
            BOOLEAN matched = FALSE;
            CARD_QantorPollForIdm(device, 0xFFFF, count & 3, count >> 4, record->identity.qantor.Idm, nullptr, &found,
                                  (count & 8) != 0 ? &matched : nullptr, nullptr, 0);
            break;
        }
        case 2: {
            UCHAR mode = 0;
            BOOLEAN changed = FALSE;
            CARD_QantorRequestResponseEx(device, record, &mode, LONG(count % 18) - 1, &changed, (count & 0x80) != 0,
                                         nullptr, 0);
            break;
        }
        case 3: {
            GuardedBuffer versions(2 * QANTOR_MAX_SERVICE_NODES);
            ULONG answered = 0;
            CARD_QantorRequestService(device, record, count % 40, codes.data(), &answered, versions.Data());
            versions.Check(2 * answered);
            break;
        }
        case 4: {
            USHORT systemCodes[QANTOR_MAX_SYSTEM_CODES + 1] = {};
            systemCodes[QANTOR_MAX_SYSTEM_CODES] = 0xA5A5;
            ULONG answered = 0;
            if (NT_SUCCESS(CARD_QantorRequestSystemCode(device, record, &answered, systemCodes)) &&
                answered > QANTOR_MAX_SYSTEM_CODES)
                Fail("more system codes than the buffer holds");
            if (systemCodes[QANTOR_MAX_SYSTEM_CODES] != 0xA5A5)
                Fail("a write past the system codes");
            break;
        }
        case 5: {
            GuardedBuffer out(8);
            CARD_QantorSearchServiceCode(device, record, USHORT(count), out.Data(), &length);
            out.Check(length);
            break;
        }
        case 6: {
            ULONG first = 0;
            ULONG second = 0;
            ULONG size = 0;
            if (NT_SUCCESS(CARD_QantorReadRootArea(device, record, &first, &second, &size)) && size != 2 && size != 4)
                Fail("a node-code size other than 2 or 4");
            break;
        }
        case 7: CARD_QantorSetParameter(device, record, count & 1, UCHAR(capacity), flags); break;
        case 8: {
            GuardedBuffer one(8);
            GuardedBuffer two(8);
            CARD_QantorAuthenticate1(device, record, count % 20, codes.data(), capacity % 20, codes.data() + 64,
                                     codes.data() + 128, one.Data(), two.Data());
            one.Check(0);
            two.Check(0);
            break;
        }
        case 9: {
            GuardedBuffer answer(24);
            CARD_QantorAuthenticate2(device, record, codes.data(), answer.Data());
            answer.Check(0);
            break;
        }
        case 10: {
            GuardedBuffer data(capacity);
            ULONG blocks = 0;
            UCHAR list[3 * 64];
            const ULONG listLength = CARD_QantorBuildBlockList(0, 0, codes[0] * 2, 1 + count % 64, list);
            if (NT_SUCCESS(CARD_QantorReadBlocks(device, record, 1 + codes[1] % 4, codes.data() + 16, 1 + count % 64,
                                                 list, listLength, flags, &blocks, data.Data(), data.Capacity())))
            {
                if (blocks > 1 + count % 64)
                    Fail("more blocks than were asked for");
                data.Check(blocks * QANTOR_BLOCK_SIZE);
            }
            data.Check(0);
            break;
        }
        case 11: {
            const std::vector<UCHAR> blocks(16 * 16, 0x5A);
            CARD_QantorWriteBlocks(device, record, 1, codes.data(), 1 + count % 16, codes.data() + 8, codes.size() - 8,
                                   blocks.data(), flags);
            break;
        }
        case 12: {
            GuardedBuffer out(capacity);
            CARD_QantorSendApdu(device, record, codes.data(), count, out.Data(), out.Capacity(), &length, 0);
            // The out length is the payload's, also when the buffer was too small; only the copy is bounded.
            out.Check(0);
            break;
        }
        case 13: {
            GuardedBuffer out(capacity);
            if (NT_SUCCESS(CARD_QantorTransparentCommand(device, record, codes.data(), count, out.Data(),
                                                         out.Capacity(), &length, 0)))
                out.Check(length);
            out.Check(0);
            break;
        }
        case 14: CARD_ActivateQantor(device, nullptr, record, nullptr, POLL_MODE(count % 3)); break;
        case 15:
            CARD_QantorSelectSystem(device, record, USHORT(codes[0] << 8 | codes[1]), (count & 1) != 0, -1, -1,
                                    (count & 2) != 0);
            break;
        case 16: CARD_QantorEndAuthentication(device, record); break;
        case 17: CARD_QantorProbeNdef(device, record); break;
        case 18: CARD_QantorProbeApdu(device, record); break;
        case 19: CARD_QantorProbeSennSystem(device, record); break;
        case 20: CARD_CheckPresence(device, record, nullptr); break;
        case 21: CARD_QantorReadSystemCodes(device, record, TRUE); break;
        case 22: CARD_QantorReadCurrentSystemCode(device, record, TRUE); break;
        case 23: {
            const UCHAR request[4] = {codes[0], codes[1], UCHAR(count % 16), UCHAR(capacity % 3)};
            CARD_PollQantor(device, request, record, nullptr);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;

    std::vector<fuzzstack::HostileCard::Answer> answers = fuzzstack::ReadHostileAnswers(input, 13 + 256);
    constexpr uint32_t kCollision = 0x08;
    fuzzstack::PlaceHostileCard(stack, std::move(answers), kMostExchanges, kCollision);

    const uint8_t shape = input.Byte(1);
    TARGET_INFO record{};
    record.ulDetectSerial = 1;
    record.technology = TECHNOLOGY_QANTOR;
    record.lTxBitRate = CARD_RATE_212;
    record.lRxBitRate = CARD_RATE_212;
    record.identity.ucSubtype = UCHAR(CARD_SUBTYPE_QANTOR + (shape & 7) % 5);
    CARD_IDENTITY_QANTOR& q = record.identity.qantor;
    const UCHAR idm[8] = {UCHAR((shape & 0x20) != 0 ? 0x01 : 0x02),
                          UCHAR((shape & 0x20) != 0 ? 0xFE : 0x14),
                          0x3C,
                          0x5A,
                          0x67,
                          0x70,
                          0x81,
                          0x9F};
    std::copy(std::begin(idm), std::end(idm), q.Idm);
    record.bNfcDepByIdm = CARD_IsQantorNfcDepIdm(q.Idm);
    const std::vector<UCHAR> pmm = input.Bytes(4, 8);
    std::copy(pmm.begin(), pmm.end(), q.Pmm);
    q.ucNodeCodeSize = (shape & 0x08) != 0 ? 4 : 2;
    q.ucCardMode = (shape & 0x10) != 0 ? 2 : 0;
    record.lStage = q.ucCardMode;
    q.ucSystemCodeListState = UCHAR(shape >> 6);
    q.ucSystemCodeCount = UCHAR(input.Byte(12) % 20 <= QANTOR_MAX_SYSTEM_CODES ? input.Byte(12) % 20 : 0);
    for (ULONG i = 0; i < CARD_QANTOR_SYSTEM_CODES; ++i)
        q.SystemCodes[i] = USHORT(0x1000 + i);
    q.usSystemCode = 0xFFFF;

    Run(device, &record, input);
    CheckRecord(record);
    return 0;
}

// A hostile NFC-DEP peer: whatever PDU the reader sends in a chained exchange, the peer answers with the next PDU of
// the input, of any length and content, early, late or not at all, wrapped as a DEP_RES (or, when the input says
// so, as raw bytes of any frame). The exchange may fail; it must not crash, hang, write past the caller's buffer or
// report more bytes than the buffer holds, it must end in a final state, and it must end within a bounded number of
// frames.
//
// Input layout (missing bytes read as zero):
//   byte 0     bits 0-1: the peer's LR; bit 2: DID 1; bits 3-4: NACK retry limit - 2; bits 5-6: retry limit - 2;
//              bit 7: raw answers (not wrapped as DEP_RES)
//   byte 1     bits 0-3: TO; bit 4: options bit 1 (more data); bit 5: the caller takes the status word; bit 6: the
//              timed form with an overall limit of 200 ms
//   byte 2     send length (x 5, so that chaining is reached); byte 3: receive capacity (x 4)
//   then       peer PDUs, each: a timing byte, a length byte (modulo 253), that many bytes. Timing bits 0-5: the
//              answer's delay in ms; bit 6: silent; bit 7: a receive error instead of a clean frame.
#include "driver_stack.h"

#include "card/nfcdep.h"
#include "core/worker.h"
#include "sim/chip/rf_field.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

// Exchanges the engine may make for one call: recovery is bounded by the retry limits and the per-call bound, a
// chained answer by the receive buffer and the empty-chain bound, timeout extensions by their total (1 ms each at
// the least) or the overall limit.
constexpr size_t kMostRounds = 3;
constexpr size_t kMostFrames = (NFCDEP_MAX_RTOX_TOTAL_MS + 4096) * 2 * kMostRounds;
constexpr UCHAR kResponse = 0xD5;
constexpr UCHAR kDepRes = 0x07;
constexpr ULONG kOverallLimitMs = 200;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer is the reader's only user.
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t peer = input.Byte(0);
    const uint8_t call = input.Byte(1);
    const bool raw = (peer & 0x80) != 0;

    std::vector<fuzzstack::HostileCard::Answer> answers;
    for (size_t at = 4; at < size && answers.size() < 64;)
    {
        fuzzstack::HostileCard::Answer answer;
        answer.timing = input.Byte(at);
        const size_t length = input.Byte(at + 1) % 253;
        // A Qantor-framed DEP_RES: LEN (counting itself), D5 07, the PDU.
        if (!raw)
            answer.data = {UCHAR(length + 3), kResponse, kDepRes};
        for (size_t i = 0; i < length; ++i)
            answer.data.push_back(input.Byte(at + 2 + i));
        at += 2 + length;
        answers.push_back(std::move(answer));
    }
    constexpr uint32_t kParityError = 0x01;
    auto hostile = std::make_shared<fuzzstack::HostileCard>(std::move(answers), kMostFrames, kParityError);
    stack.reader->Chip().SetRfField(hostile);

    // A Qantor-framed NFC-DEP target, as polling leaves it after ATR_REQ.
    TARGET_INFO& record = device->worker.currentCard;
    record = {};
    record.ulDetectSerial = 1;
    record.technology = TECHNOLOGY_QANTOR;
    record.identity.ucSubtype = CARD_SUBTYPE_QANTOR_NFC_DEP;
    record.bNfcDepCapable = 1;
    record.bNfcDepActive = 1;
    record.ucCid = (peer & 0x04) != 0 ? 1 : 0;
    record.ucFsdi = 3;
    record.ucFwi = call & 0x0F;
    record.ulFwtMs = NFCDEP_ComputeRwt(record.ucFwi, 0);
    CARD_NfcDepLrBytes(&record)[0] = peer & 0x03;
    device->config.cardOptionsA =
        (ULONG((peer >> 3) & 3) << NFCDEP_A_NACK_RETRY_SHIFT) | (ULONG((peer >> 5) & 3) << NFCDEP_A_RETRY_SHIFT);
    PCLIENT_RECORD client = &device->worker.deviceClient;

    const ULONG sendLength = ULONG(input.Byte(2)) * 5;
    const ULONG capacity = ULONG(input.Byte(3)) * 4;
    std::vector<UCHAR> send(sendLength, 0x5A);
    // Guard bytes behind the caller's buffer show a write past its end even where the sanitizer cannot.
    constexpr size_t kGuard = 16;
    std::vector<UCHAR> receive(capacity + kGuard, 0xA5);
    const ULONG options = (call & 0x10) != 0 ? NFCDEP_OPTION_MORE_DATA : 0u;
    const bool takesStatus = (call & 0x20) != 0;
    const ULONG overall = (call & 0x40) != 0 ? kOverallLimitMs : 0;
    PNFCDEP_CONTEXT context = &device->worker.nfcDepInitiator;

    for (size_t round = 0; round < kMostRounds; ++round)
    {
        ULONG received = 0xFFFFFFFF;
        ULONG statusWord = 0xFFFFFFFF;
        const ULONG roundOptions = round == 0 ? options : (options | NFCDEP_OPTION_KEEP_STATE);
        const UCHAR* sendData = sendLength != 0 ? send.data() : NFCDEP_EMPTY_PDU;
        PUCHAR buffer = capacity != 0 ? receive.data() : nullptr;
        PULONG word = takesStatus ? &statusWord : nullptr;
        const NTSTATUS status = NFCDEP_TransceiveCurrentTimed(device, sendData, sendLength, buffer, capacity, &received,
                                                              roundOptions, word, client, overall);
        if (received > capacity)
            Fail("more bytes reported than the buffer holds");
        for (size_t i = capacity; i < receive.size(); ++i)
        {
            if (receive[i] != 0xA5)
                Fail("a write past the caller's buffer");
        }
        if (context->state < NFCDEP_STATE_DONE && !(NT_SUCCESS(status) && (options & NFCDEP_OPTION_MORE_DATA) != 0))
            Fail("the engine stopped in a running state");
        if (context->receivedPduLength > NFCDEP_PDU_BUFFER_SIZE || context->pendingData > NFCDEP_PDU_BUFFER_SIZE ||
            context->sendPduLength > NFCDEP_PDU_BUFFER_SIZE || context->savedLength > NFCDEP_PDU_BUFFER_SIZE)
            Fail("a PDU length beyond the PDU buffer");
        if (record.lStage != CARD_STAGE{} || record.bNfcDepActive != 1)
            Fail("an NFC-DEP failure changed the peer's record");
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL)
            break;
        if (NT_SUCCESS(status) && takesStatus && (statusWord & NFCDEP_STATUS_ANSWER_PENDING) != 0)
        {
            // The rest of the answer, as a caller would fetch it.
            ULONG rest = 0;
            ULONG restWord = 0;
            NFCDEP_TransceiveCurrent(device, nullptr, 0, buffer, capacity, &rest, 0, &restWord, client);
            if (rest > capacity)
                Fail("more bytes reported than the buffer holds");
        }
    }
    device->worker.currentCard = {};
    return 0;
}

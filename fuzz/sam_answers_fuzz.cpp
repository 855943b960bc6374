// A hostile SAM: whatever the reader sends it, the SAM answers with the next answer of the input, of any length,
// status and content: final answers, requests of its own (card frames, field off, control requests), error answers,
// broken lengths. The card in front of the reader is silent. Every SAM path may fail; none may crash, hang, write
// past the caller's buffer, report success with more bytes than the buffer holds, or leave the SAM time-out in
// force changed or the session in a state it does not have.
//
// Input layout (missing bytes read as zero):
//   byte 0     the call: 0 data exchange, 1 card APDU, 2 presence check, 3 card report, 4 restart
//   byte 1     bits 0-3: answer capacity / 4 (x 64 from bit 4 on); byte 2: data or APDU length x 8
//   then       SAM answers, each: a chip status byte (anything but 0 fails the exchange in the chip), two length
//              bytes (low first, modulo 788), that many bytes. Slot operations get the same answers in turn.
#include "driver_stack.h"

#include "card/sam_internal.h"
#include "sim/chip/rf_field.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr size_t kMostAnswers = 256;

class HostileSam : public sim::SamPort
{
  public:
    explicit HostileSam(std::deque<sim::SamReply> answers) : answers_(std::move(answers)) {}
    sim::SamReply Exchange(std::span<const uint8_t>) override { return Next(); }
    sim::SamReply Operation(uint8_t, std::span<const uint8_t>) override { return Next(); }

  private:
    // Once the input is spent the SAM is silent: the reader must give up.
    sim::SamReply Next()
    {
        if (answers_.empty())
            return {0x02, {}};
        sim::SamReply reply = std::move(answers_.front());
        answers_.pop_front();
        return reply;
    }
    std::deque<sim::SamReply> answers_;
};

// A buffer too small is told the length that arrived: only a success must fit what it reports.
void CheckAnswer(NTSTATUS status, ULONG length, const fuzzstack::GuardedBuffer& buffer)
{
    buffer.Check(NT_SUCCESS(status) ? length : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;

    std::deque<sim::SamReply> answers;
    for (size_t at = 3; at < size && answers.size() < kMostAnswers;)
    {
        sim::SamReply reply;
        reply.status = input.Byte(at);
        const size_t length = input.Word16(at + 1) % 788;
        reply.data = input.Bytes(at + 3, length);
        at += 3 + length;
        answers.push_back(std::move(reply));
    }
    stack.reader->Chip().SetSam(std::make_shared<HostileSam>(std::move(answers)));
    RtlZeroMemory(&device->sam, sizeof device->sam);
    device->sam.state = SAM_STATE_READY;
    device->sam.capability = 0xFF;

    const uint8_t capacityByte = input.Byte(1);
    const ULONG capacity = (capacityByte & 0x0F) * 4 + (capacityByte >> 4) * 64;
    const ULONG length = ULONG(input.Byte(2)) * 8;
    fuzzstack::GuardedBuffer buffer(capacity);
    const std::vector<UCHAR> sent(length + 1, 0x5A);
    ULONG answerLength = 0;
    TARGET_INFO record{};
    switch (input.Byte(0) % 5)
    {
        case 0:
            CheckAnswer(SAM_ExchangeData(device, sent.data(), length, buffer.Data(), capacity, &answerLength),
                        answerLength, buffer);
            break;
        case 1:
            CheckAnswer(SAM_TransmitApdu(device, sent.data(), length, buffer.Data(), capacity, &answerLength),
                        answerLength, buffer);
            break;
        case 2: SAM_CheckCardPresence(device, &record, &device->worker.deviceClient); break;
        case 3:
            record.technology = TECHNOLOGY_TYPE_A;
            record.identity.ucSubtype = CARD_SUBTYPE_TYPE_A_ISO_DEP;
            record.bIsoDepCapable = 1;
            record.identity.typeA.ucUidLength = 7;
            record.identity.typeA.ucAtsLength = 5;
            SAM_ReportCard(device, &record, &device->worker.deviceClient);
            break;
        default: SAM_Restart(device); break;
    }
    if (device->config.samTimeoutMs != device->config.Timeout007)
        Fail("the long SAM time-out left in force");
    if (device->sam.state < SAM_STATE_UNAVAILABLE || device->sam.state > SAM_STATE_RELAYING)
        Fail("a session state that does not exist");
    if (device->sam.sessionHeld != 0 && device->sam.sessionHeld != SAM_SESSION_HELD)
        Fail("a session hold that does not exist");
    if (device->sam.answerToResetLength < 0 || device->sam.answerToResetLength > SAM_ATR_SIZE)
        Fail("an answer-to-reset longer than its buffer");
    stack.reader->Chip().SetSam(nullptr);
    RtlZeroMemory(&device->sam, sizeof device->sam);
    return 0;
}

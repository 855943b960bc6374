// A host client writes whatever it likes to the pass-through channel, in any session state, and a card in front
// of the reader answers whatever it likes. No write may crash the driver, hang, overrun a buffer, queue more than
// one answer's worth of bytes, or report more bytes read than the buffer holds.
//
// Input layout (missing bytes read as zero):
//   byte 0     bit 0: open the host session first; bit 1: the card is silent; bits 2-3: the card's RF status
//              (0, 0x80 no answer, 0x01 collision, 0x08)
//   byte 1     length n of the card's answer frame (modulo 64), then n bytes: what the card answers to every command
//   then       writes, each: a kind byte, a length byte, that many bytes
//              kind bit 0: the bytes are a host command wrapped in a normal frame (else written as they are)
//              kind bit 1: with the session open, bytes 1-8 of the command become the next transaction value
//              kind bits 4-7: the size of the read after the write (0 to 15 x 32 bytes)
#include "driver_stack.h"

#include "common/chip_frame.h"
#include "common/ioctl_codes.h"
#include "common/rw_command_set.h"
#include "sim/chip/rf_field.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

// Longer than the longest write the channel allows itself (a repeated card command is cut at 33 s), so that only
// a write that hangs is cancelled.
constexpr int64_t kPatience = 60LL * 10000000;
constexpr size_t kMostWrites = 16;
constexpr uint32_t kAnswerRoom = 832;

// Answers every card command with the same frame, whatever was asked.
class ScriptedCard : public sim::RfField
{
  public:
    ScriptedCard(std::vector<uint8_t> answer, bool silent, uint32_t rfStatus)
        : answer_(std::move(answer)), silent_(silent), rfStatus_(rfStatus)
    {
    }
    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        static_cast<void>(request);
        if (silent_)
            return std::nullopt;
        sim::RfReply reply;
        reply.data = answer_;
        reply.rfStatus = rfStatus_;
        reply.duration = 20000; // 2 ms
        return reply;
    }

  private:
    std::vector<uint8_t> answer_;
    bool silent_;
    uint32_t rfStatus_;
};

void CheckTransfer(const char* what, const fuzzstack::Outcome& outcome, size_t room)
{
    if (outcome.status == STATUS_PENDING)
        Fail(std::string(what) + " ended as pending");
    if (outcome.status == STATUS_CANCELLED)
        Fail(std::string(what) + " had to be cancelled");
    if (!NT_ERROR(outcome.status) && outcome.information > room)
        Fail(std::string(what) + " reported " + std::to_string(outcome.information) + " bytes for a buffer of " +
             std::to_string(room));
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> frame(data.size() + CHIP_FRAME_OVERHEAD);
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), static_cast<uint32_t>(data.size()), frame.data(),
                         static_cast<uint32_t>(frame.size()), &length))
        return data;
    frame.resize(length);
    return frame;
}

// One write and the read behind it; returns what was read.
std::vector<uint8_t> WriteAndRead(void* file, std::vector<uint8_t> bytes, uint32_t readSize)
{
    const size_t written = bytes.size();
    CheckTransfer("the write", fuzzstack::Send(file, IRP_MJ_WRITE, 0, &bytes, nullptr, kPatience), written);
    std::vector<uint8_t> buffer(readSize, 0xA5);
    const fuzzstack::Outcome read = fuzzstack::Send(file, IRP_MJ_READ, 0, nullptr, &buffer, kPatience);
    CheckTransfer("the read", read, buffer.size());
    buffer.resize(NT_ERROR(read.status) ? 0 : read.information);
    return buffer;
}

std::optional<std::vector<uint8_t>> AnswerData(const std::vector<uint8_t>& read)
{
    if (read.size() < CHIP_ACK_FRAME_SIZE + CHIP_FRAME_OVERHEAD)
        return std::nullopt;
    const uint32_t length = read[CHIP_ACK_FRAME_SIZE + 3];
    if (read.size() != CHIP_ACK_FRAME_SIZE + CHIP_FRAME_OVERHEAD + length)
        return std::nullopt;
    const auto start = read.begin() + CHIP_ACK_FRAME_SIZE + CHIP_FRAME_DATA_OFFSET;
    return std::vector<uint8_t>(start, start + length);
}

void CheckQueued(PDEVICE_CONTEXT context)
{
    fuzzstack::Locked locked(context);
    for (PCLIENT_RECORD client : context->clientTable.clients)
    {
        if (client != nullptr && client->pass.outputLength > kAnswerRoom)
            Fail("a client has " + std::to_string(client->pass.outputLength) + " bytes queued");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzstack::Stack& stack = fuzzstack::TheStack();
    const fuzzstack::InputScope scope(stack);
    const Input input(data, size);
    const uint8_t mode = input.Byte(0);
    static const uint32_t kRfStatus[] = {0x00, 0x80, 0x01, 0x08};
    const size_t cardLength = input.Byte(1) % 64;
    stack.reader->Chip().SetRfField(
        std::make_shared<ScriptedCard>(input.Bytes(2, cardLength), (mode & 2) != 0, kRfStatus[(mode >> 2) & 3]));
    size_t at = 2 + cardLength;

    const fuzzstack::Opened opened =
        fuzzstack::Open(u"\\" + std::u16string(1, static_cast<char16_t>(u'0' + fuzzstack::kUnitNumber)), true);
    if (opened.handle != nullptr)
    {
        std::vector<uint8_t> none;
        fuzzstack::Send(opened.file, IRP_MJ_DEVICE_CONTROL, IOCTL_RW_RESET_CLIENT, &none, &none, kPatience);

        std::vector<uint8_t> tv = {0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        bool session = false;
        if ((mode & 1) != 0)
        {
            const std::vector<uint8_t> id(stack.context->identity.deviceId,
                                          stack.context->identity.deviceId + RW_VALUE_SIZE);
            std::vector<uint8_t> challenge = {RWCMD_CHALLENGE, 0, 0};
            challenge.insert(challenge.end(), id.begin(), id.end());
            challenge.insert(challenge.end(), tv.begin(), tv.end());
            const auto answer = AnswerData(WriteAndRead(opened.file, Frame(challenge), 64));
            if (answer && answer->size() == RW_CHALLENGE_ANSWER)
            {
                std::vector<uint8_t> authenticate = {RWCMD_AUTHENTICATE, 0, 0};
                authenticate.insert(authenticate.end(), id.begin(), id.end());
                authenticate.insert(authenticate.end(), answer->begin() + 9, answer->end());
                session = AnswerData(WriteAndRead(opened.file, Frame(authenticate), 64)).has_value();
            }
        }

        uint16_t counter = 0;
        for (size_t writes = 0; writes < kMostWrites && at < input.Size(); ++writes)
        {
            const uint8_t kind = input.Byte(at);
            const size_t length = input.Byte(at + 1);
            std::vector<uint8_t> bytes = input.Bytes(at + 2, length);
            at += 2 + length;
            if ((kind & 2) != 0 && session && bytes.size() >= RW_TV_END)
            {
                ++counter;
                tv[0] = static_cast<uint8_t>(counter);
                tv[1] = static_cast<uint8_t>(counter >> 8);
                std::copy(tv.begin(), tv.end(), bytes.begin() + RW_TV_OFFSET);
                counter = static_cast<uint16_t>(counter + 1);
            }
            const std::vector<uint8_t> read =
                WriteAndRead(opened.file, (kind & 1) != 0 ? Frame(bytes) : bytes, 32u * (kind >> 4));
            const auto answer = AnswerData(read);
            if (answer && !answer->empty() && answer->size() >= RW_TV_END && (kind & 1) != 0 && !bytes.empty() &&
                (*answer)[0] != 0x7F && (*answer)[0] != static_cast<uint8_t>(bytes[0] + 1))
                Fail("an answer does not carry its command's answer code");
            CheckQueued(stack.context);
        }
        fuzzstack::CheckClientTable(stack.context);
        fuzzstack::Close(opened);
    }
    fuzzstack::CheckNoClients(stack.context);
    return 0;
}

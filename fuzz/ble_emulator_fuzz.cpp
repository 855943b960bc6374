// Host frames written to the reader/writer emulator of the Bluetooth LE reader, in any session state, while the
// reader itself is hostile: its chip answers any command with any bytes, misbehaves on the link, a card in front
// of it answers anything, and its link may drop. No input may crash, hang, overrun a buffer, read back more than
// it asked for, or leave the reader locked, a handle open or the next open failing.
//
// Input layout (missing bytes read as zero):
//   byte 0   bit 0: initialise the reader after the open; bit 1: open the host session; bit 2: the link drops
//            after the third operation and comes back after the fifth; bit 3: the card is silent
//   byte 1   count of chip commands whose answer is replaced, then per command: an index into the chip's commands,
//            a length byte (modulo 64) and the answer bytes behind the answer code; a length of 63 refuses the
//            command with the error frame
//   then     a chip-fault byte (modulo 8; 7 is none), and the card's answer: a length byte (modulo 64), its bytes
//   then     operations: a kind byte and a length byte, that many bytes
//            kind & 3 = 0  the bytes written (bit 2: as a normal frame's data; bit 3: with the next transaction
//                          value put in), the acknowledgement read, then reads of (kind >> 4) x 16 + 1 bytes
//                     1  a resynchronisation
//                     2  the information block: offset and length from the first two bytes
//                     3  the reader reserved (bit 2) or released
#include "ble_stack.h"

#include "ble/discovery.h"
#include "ble/raw_device.h"
#include "ble/rw_emulator.h"
#include "sim/chip/rf_field.h"

#include "common/chip_frame.h"
#include "common/rw_command_set.h"

#include "windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using blestack::Fail;
using fuzzstack::Input;

constexpr size_t kMostOperations = 10;
constexpr size_t kMostAnswers = 8;
constexpr uint8_t kRefuse = 63;
constexpr uint8_t kChipCommands[] = {0x00, 0x02, 0x04, 0x06, 0x10, 0x12, 0x1C, 0x20,
                                     0x22, 0x24, 0x28, 0x2A, 0x30, 0x32, 0x52, 0xF0};
constexpr sim::ChipFault kChipFaults[] = {
    sim::ChipFault::NackInsteadOfAck, sim::ChipFault::SecondAckInsteadOfAnswer, sim::ChipFault::Silent,
    sim::ChipFault::AckWithoutAnswer, sim::ChipFault::ErrorFrame,               sim::ChipFault::CorruptAnswerChecksum,
    sim::ChipFault::NormalFrameAnswer,
};
const std::vector<uint8_t> kHostValue = {0x10, 0x20, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};

// Answers every card exchange with the same bytes, whatever was asked.
class ScriptedCard : public sim::RfField
{
  public:
    ScriptedCard(std::vector<uint8_t> answer, bool silent) : answer_(std::move(answer)), silent_(silent) {}
    std::optional<sim::RfReply> Exchange(const sim::RfRequest&) override
    {
        if (silent_)
            return std::nullopt;
        sim::RfReply reply;
        reply.data = answer_;
        reply.duration = 20000;
        return reply;
    }

  private:
    std::vector<uint8_t> answer_;
    bool silent_;
};

class Delegate : public IDeviceDelegate
{
  public:
    void OnDeviceError() override {}
    uint32_t GetTimeoutScale() override { return 1; }
};

std::vector<uint8_t> Frame(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> frame(data.size() + CHIP_FRAME_OVERHEAD);
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), uint32_t(data.size()), frame.data(), uint32_t(frame.size()), &length))
        return data;
    frame.resize(length);
    return frame;
}

class Session
{
  public:
    explicit Session(TolvarRwEmulator& emulator) : emulator_(emulator) {}

    // Writes a frame and reads its acknowledgement; false when the write was refused.
    bool Write(const std::vector<uint8_t>& bytes)
    {
        RwErrorNumber error = 0;
        if (!emulator_.SendFrame(bytes.data(), uint32_t(bytes.size()), 1000, 2000, 800, error))
            return false;
        uint8_t ack[CHIP_ACK_FRAME_SIZE];
        uint32_t length = sizeof(ack);
        if (emulator_.ReceiveFrame(ack, length, 1000, 2000, error) &&
            (length != CHIP_ACK_FRAME_SIZE || !CHIP_IsAckFrame(ack, length)))
            Fail("the first read after a write is not the acknowledgement");
        return true;
    }
    std::optional<std::vector<uint8_t>> Read(uint32_t wanted)
    {
        std::vector<uint8_t> buffer(wanted + 16, 0xA5);
        uint32_t length = wanted;
        RwErrorNumber error = 0;
        if (!emulator_.ReceiveFrame(buffer.data(), length, 1000, 2000, error))
            return std::nullopt;
        if (length != wanted)
            Fail("a read gave " + std::to_string(length) + " bytes of " + std::to_string(wanted) + " asked");
        if (std::any_of(buffer.begin() + wanted, buffer.end(), [](uint8_t b) { return b != 0xA5; }))
            Fail("a read wrote past its buffer");
        buffer.resize(length);
        return buffer;
    }
    // A whole answer frame's data.
    std::optional<std::vector<uint8_t>> Answer()
    {
        const std::optional<std::vector<uint8_t>> head = Read(CHIP_FRAME_DATA_OFFSET);
        if (!head)
            return std::nullopt;
        const std::optional<std::vector<uint8_t>> rest = Read((*head)[3] + 2u);
        if (!rest)
            return std::nullopt;
        return std::vector<uint8_t>(rest->begin(), rest->end() - 2);
    }
    bool Authenticate()
    {
        std::vector<uint8_t> challenge = {RWCMD_CHALLENGE, 0, 0};
        challenge.insert(challenge.end(), kReaderIdentity.begin(), kReaderIdentity.end());
        challenge.insert(challenge.end(), kHostValue.begin(), kHostValue.end());
        if (!Write(Frame(challenge)))
            return false;
        const std::optional<std::vector<uint8_t>> answer = Answer();
        if (!answer || answer->size() != RW_CHALLENGE_ANSWER)
            return false;
        std::vector<uint8_t> authenticate = {RWCMD_AUTHENTICATE, 0, 0};
        authenticate.insert(authenticate.end(), kReaderIdentity.begin(), kReaderIdentity.end());
        authenticate.insert(authenticate.end(), answer->begin() + 9, answer->end());
        return Write(Frame(authenticate)) && Answer() == std::vector<uint8_t>{0x05, 0x00};
    }
    // Bytes 1 to 8 of a command become a transaction value that the emulator takes.
    void PutTransactionValue(std::vector<uint8_t>& data)
    {
        if (data.size() < RW_TV_END)
            return;
        counter_ = uint16_t(counter_ + 2);
        data[1] = uint8_t(counter_);
        data[2] = uint8_t(counter_ >> 8);
        std::copy(kHostValue.begin() + 2, kHostValue.end(), data.begin() + 3);
    }

  private:
    TolvarRwEmulator& emulator_;
    uint16_t counter_ = 0;
};

void Run(TolvarRwEmulator& emulator, Session& session, sim::BleReader& reader, const Input& input, size_t at,
         bool dropLink)
{
    for (size_t done = 0; done < kMostOperations && at < input.Size(); ++done)
    {
        if (dropLink && done == 3)
            reader.DropLink();
        if (dropLink && done == 5)
            reader.RestoreLink();
        const uint8_t kind = input.Byte(at);
        const size_t length = input.Byte(at + 1);
        std::vector<uint8_t> bytes = input.Bytes(at + 2, length);
        at += 2 + length;
        RwErrorNumber error = 0;
        switch (kind & 3)
        {
            case 0: {
                if ((kind & 8) != 0)
                    session.PutTransactionValue(bytes);
                const bool framed = (kind & 4) != 0 && !bytes.empty();
                if (!session.Write(framed ? Frame(bytes) : bytes))
                    break;
                if ((kind >> 4) == 0 && framed)
                {
                    const std::optional<std::vector<uint8_t>> answer = session.Answer();
                    if (answer && !answer->empty() && (*answer)[0] != RW_AnswerCode(bytes[0]))
                        Fail("an answer does not carry its command's answer code");
                }
                else
                    session.Read((kind >> 4) * 16u + 1);
                break;
            }
            case 1: emulator.Resynchronize(error); break;
            case 2: {
                uint8_t info[32] = {};
                bytes.resize(2);
                emulator.QueryReaderInfo(bytes[0], bytes[1], info, 1000, error);
                break;
            }
            default:
                if ((kind & 4) != 0)
                    emulator.LockReader(1000, error);
                else
                    emulator.UnlockReader(error);
                break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    blestack::Stack& stack = blestack::TheStack();
    const Input input(data, size);
    const uint8_t mode = input.Byte(0);
    // A reader of its own for every input: replaced chip commands stay replaced for the reader's life.
    sim::BleReaderConfig config;
    config.address = blestack::kReaderAddress + 1;
    auto reader = std::make_unique<sim::BleReader>(config);
    stack.reader->Disappear();
    InitializeReaderDirectory();

    size_t at = 1;
    const size_t answers = std::min<size_t>(input.Byte(at++), kMostAnswers);
    for (size_t i = 0; i < answers; ++i)
    {
        const uint8_t code = kChipCommands[input.Byte(at) % std::size(kChipCommands)];
        const uint8_t length = input.Byte(at + 1) % 64;
        std::vector<uint8_t> answer = input.Bytes(at + 2, length == kRefuse ? 0 : length);
        at += 2 + (length == kRefuse ? 0 : length);
        reader->Chip().RegisterCommand(code, [answer, length](std::span<const uint8_t>) -> sim::ChipAnswer {
            if (length == kRefuse)
                return std::nullopt;
            return answer;
        });
    }
    const uint8_t fault = input.Byte(at++) % 8;
    if (fault < std::size(kChipFaults))
        reader->Chip().InjectFault(kChipFaults[fault], 2);
    const size_t cardLength = input.Byte(at++) % 64;
    reader->Chip().SetRfField(std::make_shared<ScriptedCard>(input.Bytes(at, cardLength), (mode & 8) != 0));
    at += cardLength;

    const size_t handlesBefore = blestack::HandleCount();
    {
        Tolvar device;
        TolvarRwEmulator emulator(&device, &device);
        Delegate delegate;
        const uint16_t index = 0;
        RwErrorNumber error = 0;
        if (emulator.Open(&index, 2000, 0, 0, false, &delegate, error))
        {
            Session session(emulator);
            if ((mode & 1) != 0)
                emulator.InitializeReader(2000, 1000, 800, nullptr, error);
            if ((mode & 2) != 0)
                session.Authenticate();
            Run(emulator, session, *reader, input, at, (mode & 4) != 0);
            reader->RestoreLink();
            if (!emulator.Close(error) && error == RwErrDeadline)
                Fail("the close found the reader still locked");
        }
        // Whatever the input did, the reader opens again.
        reader->RestoreLink();
        TolvarRwEmulator again(&device, &device);
        if (!again.Open(&index, 2000, 0, 0, false, &delegate, error))
            Fail("the reader does not open again after the input: error " + std::to_string(error));
        again.Close(error);
    }
    blestack::CheckReaderUnlocked();
    if (blestack::HandleCount() != handlesBefore)
        Fail("handles of the process: " + std::to_string(handlesBefore) + " before the input, " +
             std::to_string(blestack::HandleCount()) + " after");
    reader.reset();
    stack.reader->Reappear(true);
    InitializeReaderDirectory();
    return 0;
}

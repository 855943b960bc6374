// A hostile initiator on the field while the reader listens as a target: every target command of the chip hears the
// next frame of the input, of any length and content, with any activation type, record answer, detail and status
// flags, early, late or not at all. The activation in the start command and the exchanges after it (raw frames, DEP
// PDUs, the NFC-DEP engine's receive and respond, the activation result, the general bytes) may fail; they must not
// crash, hang, write past the caller's buffer or report more bytes than it holds, and the session must end with its
// stop leaving nothing behind.
//
// Input layout (missing bytes read as zero):
//   byte 0     the identity: bit 0 SEL_RES 20 (ISO-DEP) instead of 40 (NFC-DEP), bit 1 both, bit 2 the NFC-F
//              identity set, bits 3-4 the NFC-DEP acceptance mode, bit 5 listen records, bit 6 RATS parameters
//   byte 1     commands after the start, two bits each: 19 raw, 19 as DEP, 20 receive, 21 respond
//   byte 2     the output room of every command (0 to 255)
//   then       initiator frames, each: a head byte (bits 0-2 activation type 10 + n, bit 3 record answer, bit 4 link
//              ended, bit 5 error flag, bit 6 silent, bit 7 late), a length byte, that many bytes.
#include "driver_stack.h"

#include "proximity/target_mode.h"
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

constexpr size_t kMostFrames = 256;
constexpr uint32_t kLinkEnded = 0x400;
constexpr uint32_t kErrorFlag = 0x002;

struct Frame
{
    sim::TargetReply reply;
    bool silent = false;
};

// The initiator: the next frame of the input for each target command; silence once they are used up.
class HostileInitiator : public sim::RfField
{
  public:
    explicit HostileInitiator(std::vector<Frame> frames) : frames_(std::move(frames)) {}

    std::optional<sim::RfReply> Exchange(const sim::RfRequest&) override { return std::nullopt; }
    std::optional<sim::TargetReply> ExchangeAsTarget(const sim::TargetRequest& request) override
    {
        if (request.timeout == 0 || next_ >= frames_.size() || heard_++ >= kMostFrames)
            return std::nullopt;
        const Frame& frame = frames_[next_++];
        if (frame.silent)
            return std::nullopt;
        return frame.reply;
    }

  private:
    std::vector<Frame> frames_;
    size_t next_ = 0;
    size_t heard_ = 0;
};

std::vector<Frame> ReadFrames(const Input& input, size_t size)
{
    std::vector<Frame> frames;
    for (size_t at = 3; at < size && frames.size() < 64;)
    {
        const uint8_t head = input.Byte(at);
        const size_t length = input.Byte(at + 1);
        Frame frame;
        frame.silent = (head & 0x40) != 0;
        frame.reply.head = {uint8_t(10 + (head & 0x07)), uint8_t((head & 0x08) != 0 ? input.Byte(at + 2) % 4 : 0),
                            0x03};
        frame.reply.rfStatus = ((head & 0x10) != 0 ? kLinkEnded : 0) | ((head & 0x20) != 0 ? kErrorFlag : 0);
        frame.reply.duration = (head & 0x80) != 0 ? 20'000'000 : 10'000;
        for (size_t i = 0; i < length; ++i)
            frame.reply.data.push_back(input.Byte(at + 2 + i));
        at += 2 + length;
        frames.push_back(std::move(frame));
    }
    return frames;
}

// One command with guard bytes behind its output room.
void Command(PDEVICE_CONTEXT device, ULONG code, const std::vector<UCHAR>& in, ULONG room)
{
    fuzzstack::GuardedBuffer out(room);
    UCHAR reply = 0;
    ULONG length = 0;
    const NTSTATUS status =
        TGT_DispatchCommand(device, &device->worker.targetMode, code, in.empty() ? nullptr : in.data(),
                            ULONG(in.size()), &reply, room != 0 ? out.Data() : nullptr, room, &length,
                            &device->worker.deviceClient);
    out.Check(length);
    if (!NT_SUCCESS(status) && (reply != TGT_REPLY_FAILED || length != 0))
        Fail("a failed command reported a reply");
}

void Configure(PDEVICE_CONTEXT device, uint8_t identity, ULONG room)
{
    const UCHAR selRes = (identity & 0x02) != 0 ? 0x60 : (identity & 0x01) != 0 ? 0x20 : 0x40;
    Command(device, 1, {0x04, 0x00, 0x11, 0x22, 0x33, selRes}, room);
    if ((identity & 0x04) != 0)
        Command(device, 2, {0x01, 0xFE, 1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x12, 0xFC}, room);
    Command(device, 14, {UCHAR(((identity >> 3) & 3) % 3)}, room);
    Command(device, 4, {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11}, room);
    if ((identity & 0x20) != 0)
        Command(device, 10, {2, 0, 3, 2, 0xB0, 0x00, 1, 0x90, 2, 0, 2, 0x50, 0x00, 0}, room);
    if ((identity & 0x40) != 0)
        Command(device, TGT_CMD_RATS, {2, 0x80, 0x81}, room);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    fuzzstack::Stack& stack = alone.stack;
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const uint8_t identity = input.Byte(0);
    const uint8_t commands = input.Byte(1);
    const ULONG room = input.Byte(2);
    stack.reader->Chip().SetRfField(std::make_shared<HostileInitiator>(ReadFrames(input, size)));
    // The stack's threads are stopped; a start that waits in its call needs none of them.
    device->power.targetWorker.stopping = 0;
    device->worker.deviceClient.admission.listenRequest = 0;

    Configure(device, identity, room);
    Command(device, TGT_CMD_START, {1, 0x2C, 0x01, 0, 0, 1, 2, 3, 4}, room); // wait 300 ms in the call
    Command(device, TGT_CMD_RESULT, {1, 2, 3, 4}, room);
    for (int i = 0; i < 4; ++i)
    {
        switch ((commands >> (2 * i)) & 3)
        {
            case 0: Command(device, TGT_CMD_RAW, {0x01, 50, 0, 0, 0, 0x02, 0x90, 0x00}, room); break;
            case 1: Command(device, TGT_CMD_RAW, {0x11, 50, 0, 0, 0, 0x00, 0x90, 0x00}, room); break;
            case 2: Command(device, TGT_CMD_RECEIVE, {50, 0, 0, 0}, room); break;
            default: Command(device, TGT_CMD_RESPOND, {0x00, 0x90, 0x00}, room); break;
        }
    }
    Command(device, TGT_CMD_GI, {}, room);
    Command(device, TGT_CMD_STOP, {1, 2, 3, 4}, room);
    Command(device, TGT_CMD_DEFAULTS, {}, room);
    stack.reader->Chip().SetRfField(nullptr);
    const LONG state = device->worker.targetMode.state;
    if (state != TGT_STATE_IDLE)
        Fail("the session outlived its stop");
    if (device->chip.targetStartPending != 0 || device->worker.targetMode.activating != 0)
        Fail("a listen flag outlived the start");
    return 0;
}

// What the simulated reader chip sees of the world in front of its antenna. The chip hands every card exchange and
// every target-mode receive to an RfField; cards, peers and their timing live behind it. Without a field the chip
// talks to empty air: nobody ever answers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim
{

// Chip time-outs count in 0.1 ms; the simulation clock in 100 ns.
inline constexpr int64_t kChipUnit = 1000;
// A chip time-out of this value never expires.
inline constexpr uint16_t kChipWaitForever = 0xFFFF;

// The four codes of the last initiator RF setting, as the host sent them.
struct ChipRfSettings
{
    uint8_t transmitProtocol = 0;
    uint8_t transmitBitRate = 0;
    uint8_t receiveProtocol = 0;
    uint8_t receiveBitRate = 0;
    bool operator==(const ChipRfSettings&) const = default;
};

// The target-mode RF setting: communication type and bit-rate code.
struct ChipTargetRf
{
    uint8_t communicationType = 0;
    uint8_t bitRate = 0;
    bool operator==(const ChipTargetRf&) const = default;
};

// Setting item id -> value, as the protocol commands left them. Items never sent are absent: their meaning is the
// chip's power-on default, which the card models decide for themselves.
using ChipSettingItems = std::map<uint8_t, uint8_t>;

struct RfRequest
{
    const ChipRfSettings& rf;
    const ChipSettingItems& protocolItems;
    std::span<const uint8_t> frame;
    // In chip units; 0 sends without listening for an answer; kChipWaitForever listens until cancelled.
    uint16_t timeout;
};

struct RfReply
{
    std::vector<uint8_t> data;
    // Valid bits of the last data byte; 8 for whole bytes.
    uint8_t validBits = 8;
    // What the chip reports besides the data: 0, or a receive error such as a collision.
    uint32_t rfStatus = 0;
    // From the chip taking the command to the end of the answer on the air, in 100 ns.
    int64_t duration = 0;
    // The part of `duration` the chip's own frame took on the air: the chip's time-out runs from its end, so an
    // answer heard more than the time-out after it is not heard.
    int64_t sendTime = 0;
};

struct TargetRequest
{
    const ChipTargetRf& rf;
    const ChipSettingItems& targetItems;
    // The two 16-bit values and the 29-byte block of the exchange, as sent; a resume repeats those of the last
    // exchange (zeros before the first).
    uint16_t firstValue;
    uint16_t secondValue;
    std::span<const uint8_t> block;
    // What the chip sends to the peer; empty for a resume, which only listens.
    std::span<const uint8_t> frame;
    bool resume;
    // In chip units, the block's last two bytes; kChipWaitForever listens until cancelled.
    uint16_t timeout;
};

struct TargetReply
{
    // The three bytes ahead of the status word; the third is dropped by firmware that does not send it.
    std::array<uint8_t, 3> head{};
    uint32_t rfStatus = 0;
    std::vector<uint8_t> data;
    int64_t duration = 0;
};

// Listen mode on the air: what the chip, as target, hears of an initiator (a phone, another reader). Times count in
// 100 ns from the moment the chip took the host's command.
struct InitiatorFrame
{
    // As the chip's receiver delivers it: CRC checked and stripped; the NFC-A short frames (REQA, WUPA) as their one
    // byte; NFC-DEP frames with their start byte (NFC-A at 106 kbit/s) and LEN.
    std::vector<uint8_t> bytes;
    // The card-technology numbering: 1 NFC-A, 4 NFC-F.
    uint8_t technology = 1;
    // 1 = 106, 2 = 212, 3 = 424, 4 = 848 kbit/s.
    uint8_t rate = 1;
};

struct InitiatorHeard
{
    // When the frame has ended on the air, or when the initiator's field went away.
    int64_t at = 0;
    // nullopt: the initiator left (its field is gone).
    std::optional<InitiatorFrame> frame;
};

// Called under the chip's lock, from whichever thread wrote to the chip: an implementation must not call back into
// the ReaderChip that uses it.
class RfField
{
  public:
    virtual ~RfField() = default;
    // nullopt: nobody answered.
    virtual std::optional<RfReply> Exchange(const RfRequest& request) = 0;
    // A field that plays the chip's target answers itself (a test's script, a fuzzer). nullopt: the chip listens on
    // the air itself (ListenForInitiator).
    virtual std::optional<TargetReply> ExchangeAsTarget(const TargetRequest& request)
    {
        static_cast<void>(request);
        return std::nullopt;
    }
    // Listen mode: the chip sends `frame` to the initiator, starting at `at`.
    virtual void AnswerInitiator(std::span<const uint8_t> frame, int64_t at)
    {
        static_cast<void>(frame);
        static_cast<void>(at);
    }
    // Listen mode: the chip listens from `from` to `until` (nullopt: for ever). The initiator's next frame or its
    // leaving, whichever comes first; nullopt when neither happens in time.
    virtual std::optional<InitiatorHeard> ListenForInitiator(int64_t from, std::optional<int64_t> until)
    {
        static_cast<void>(from);
        static_cast<void>(until);
        return std::nullopt;
    }
    // Another device's field is on the antenna now (an initiator that polls): the chip does not switch its own on.
    virtual bool ExternalFieldOn() const { return false; }
    // The chip's field went on or off; cards lose their state with their power.
    virtual void FieldSwitched(bool on) { static_cast<void>(on); }
};

// The secure-access module in the chip's SAM slot. Called under the chip's lock, like RfField.
struct SamReply
{
    uint8_t status = 0;
    std::vector<uint8_t> data;
};

class SamPort
{
  public:
    virtual ~SamPort() = default;
    virtual SamReply Exchange(std::span<const uint8_t> data) = 0;
    virtual SamReply Operation(uint8_t operation, std::span<const uint8_t> data) = 0;
};

} // namespace sim

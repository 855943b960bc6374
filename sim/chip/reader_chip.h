// The simulated reader chip behind the reader's USB function: it takes the host frames the driver writes and queues
// the frames a real chip would send back, the acknowledgement first and then the answer.
//
// Free of time and threads on purpose: the simulated USB link that carries these frames owns the timing (transfer
// time, read time-outs) and simply finds nothing to read when the chip has nothing to say. Every public call is
// serialised by one mutex, so the link, RF models and tests may call from any host thread.
//
// How the chip treats what it is given, one host write being one frame:
// - a chip command (normal or extended frame, data D6, code, parameters): any unread output is dropped, then the
//   acknowledgement and the answer (D7, code + 1, answer bytes) are queued; a command the chip has no handler for,
//   or whose parameters it cannot read, gets the acknowledgement and the error frame;
// - the acknowledgement: cancels the command in progress by dropping everything not yet read; with nothing in
//   progress (as after a reset) it is accepted silently;
// - a frame whose length or data checksum does not add up: unread output is dropped and a NACK queued;
// - a well-formed frame that is not a chip command (no D6 identifier, no command code): acknowledgement and error
//   frame, like an unknown command;
// - a NACK from the host, or bytes that are not a frame at all: ignored, as line noise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sim
{

struct ChipIdentity
{
    uint16_t chipId = 0x0006;
    uint16_t firmwareVersion = 0x0800;
    uint16_t secondVersion = 0x0100;
    std::array<uint8_t, 32> infoBlock{};
    // Bit t set: command type t is supported. On the wire the chip sends it most significant byte first, which puts
    // type t at bit (t mod 8) of byte (63 - t) / 8. Types 0 to 2 by default.
    uint64_t commandTypes = 0x07;
    // The chip's own status byte, as the status query reports it.
    uint8_t status = 0x00;
    // Values behind the version query's selectors other than the chip id's; an unlisted selector is refused with
    // the error frame.
    std::map<uint8_t, uint16_t> versionSelectors;
};

enum class AnswerFrameForm
{
    Extended,
    // Answers longer than a normal frame can carry still go out extended.
    Normal,
};

// Misbehaviour for the next commands, for tests of the driver's recovery paths. Faults that stand for the chip not
// taking the command (NACK, silence, error frame) leave the chip's state untouched; the others run the command and
// only spoil what the host gets back.
enum class ChipFault
{
    NackInsteadOfAck,
    SecondAckInsteadOfAnswer,
    Silent,
    AckWithoutAnswer,
    ErrorFrame,
    CorruptAnswerChecksum,
    NormalFrameAnswer,
};

enum class HostWriteKind
{
    Command,
    Ack,
    Nack,
    ChecksumFault,
    NotAFrame,
    NotACommand,
};

struct HostWrite
{
    HostWriteKind kind;
    std::vector<uint8_t> bytes; // the write exactly as received
    bool operator==(const HostWrite&) const = default;
};

struct ReceivedCommand
{
    uint8_t code;
    std::vector<uint8_t> parameters;
    bool operator==(const ReceivedCommand&) const = default;
};

// The answer bytes behind the answer code, or nullopt to refuse the command with the error frame.
using ChipAnswer = std::optional<std::vector<uint8_t>>;
// Runs under the chip's lock: a handler must not call back into the ReaderChip it is registered with.
using ChipCommandHandler = std::function<ChipAnswer(std::span<const uint8_t> parameters)>;

class ReaderChip
{
  public:
    explicit ReaderChip(ChipIdentity identity = {});
    ReaderChip(const ReaderChip&) = delete;
    ReaderChip& operator=(const ReaderChip&) = delete;

    // One USB write of the host: one frame.
    void Write(std::span<const uint8_t> bytes);
    void Write(const uint8_t* data, size_t length);
    // The next frame for the host, in the order the chip sends them; nullopt when it has nothing to say.
    std::optional<std::vector<uint8_t>> Read();
    bool HasOutput() const;

    void SetIdentity(ChipIdentity identity);
    ChipIdentity Identity() const;
    void SetAnswerFrameForm(AnswerFrameForm form);
    // Status answered to field switches; while non-zero the field stays as it is.
    void SetSwitchRfStatus(uint8_t status);
    // Adds a command or replaces one already known, built-in commands included.
    void RegisterCommand(uint8_t code, ChipCommandHandler handler);

    // Queued behind faults injected earlier: each command consumes one count of the oldest entry.
    void InjectFault(ChipFault fault, unsigned commands = 1);
    void ClearFaults();

    bool FieldOn() const;
    uint8_t SelectedCommandType() const;

    std::vector<ReceivedCommand> ReceivedCommands() const;
    std::vector<HostWrite> HostWrites() const;
    void ClearRecord();

  private:
    void RunCommand(uint8_t code, std::span<const uint8_t> parameters);
    std::optional<ChipFault> TakeFault();
    std::vector<uint8_t> AnswerFrame(uint8_t code, const std::vector<uint8_t>& answer, bool forceNormal) const;
    void Queue(std::span<const uint8_t> frame);

    ChipAnswer GetFirmwareVersion(std::span<const uint8_t> parameters);
    ChipAnswer GetSecondVersion(std::span<const uint8_t> parameters);
    ChipAnswer ReadInfoBlock(std::span<const uint8_t> parameters);
    ChipAnswer GetCommandTypes(std::span<const uint8_t> parameters);
    ChipAnswer SetCommandType(std::span<const uint8_t> parameters);
    ChipAnswer GetStatus(std::span<const uint8_t> parameters);
    ChipAnswer Reset(std::span<const uint8_t> parameters);
    ChipAnswer SwitchRf(std::span<const uint8_t> parameters);

    mutable std::mutex mutex_;
    ChipIdentity identity_;
    AnswerFrameForm answerForm_ = AnswerFrameForm::Extended;
    uint8_t switchRfStatus_ = 0;
    bool fieldOn_ = false;
    uint8_t commandType_ = 0;
    std::map<uint8_t, ChipCommandHandler> handlers_;
    std::deque<std::pair<ChipFault, unsigned>> faults_;
    std::deque<std::vector<uint8_t>> output_;
    std::vector<HostWrite> hostWrites_;
    std::vector<ReceivedCommand> commands_;
};

} // namespace sim

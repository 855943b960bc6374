// The simulated reader chip behind the reader's USB function: it takes the host frames the driver writes and queues
// the frames a real chip would send back, the acknowledgement first and then the answer.
//
// Free of clocks and threads on purpose: the simulated USB link that carries these frames owns the timing (transfer
// time, read time-outs) and simply finds nothing to read when the chip has nothing to say. What the chip itself
// spends on a command (listening for a card, waiting for a peer, a self-test) it reports with every write as the
// answer's delay, for the link to honour. Every public call is serialised by one mutex, so the link, RF models and
// tests may call from any host thread.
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
// - the single byte FF while the chip is set for target mode: the next target-mode answer, without acknowledgement
//   (sim/chip/chip_listener.h says how the chip listens for an initiator);
// - a NACK from the host, or bytes that are not a frame at all: ignored, as line noise.
//
// The commands and the state they keep (reader_chip_commands.cpp has the layouts):
// - settings: initiator RF codes, protocol items, target RF, target items, listen records, target settings and the
//   polling-parameter block are kept as last sent; a reset forgets them.
// - the field: switched by the host, by a card exchange (the chip turns its field on to talk to a card) and by the
//   field self-tests; register 0x14 reads 0x83 while it is on and 0x80 while it is off.
// - register records (initiator and target), register values and the 2,048-byte data area survive a reset.
// - commands whose answer starts with a status byte can be given a status (SetCommandStatus): a non-zero status
//   refuses the command, which then changes nothing and answers the status alone (maintenance: its echo and the
//   status). Parameters the chip cannot read still get the error frame first; values it can read but not accept
//   (too many items, a read past the data area, a wrong access value) get status kChipStatusRefused.
#pragma once

#include "sim/chip/chip_listener.h"
#include "sim/chip/rf_field.h"
#include "machine/scheduler.h"
#include "sim/host/record_log.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sim
{

inline constexpr uint8_t kChipStatusOk = 0x00;
// The chip cannot carry out a command whose parameters it read: a value out of range, an unsupported command type,
// a wrong access value, no SAM in the slot.
inline constexpr uint8_t kChipStatusRefused = 0x01;
// A field switch the chip cannot carry out: the host marks the field as refused.
inline constexpr uint8_t kChipStatusFieldRefused = 0x03;

inline constexpr uint32_t kRfStatusOk = 0x00000000;
inline constexpr uint32_t kRfStatusTimeout = 0x00000080;
inline constexpr uint32_t kRfStatusFieldRefused = 0x00000200;

inline constexpr size_t kChipAccessValueSize = 16;
inline constexpr size_t kChipDataAreaSize = 2048;
inline constexpr size_t kChipPollingParametersSize = 39;
inline constexpr size_t kChipTargetBlockSize = 29;
inline constexpr size_t kChipListenHeadSize = 36;
// The chip's own limits, beyond which it refuses or cuts.
inline constexpr size_t kChipMaxSettingPairs = 128;
inline constexpr size_t kChipMaxRegisterEntries = 16;
inline constexpr size_t kChipMaxRegisterNumbers = 64;
inline constexpr size_t kChipMaxDataAreaRead = 756;
inline constexpr size_t kChipMaxRfData = 290;
inline constexpr size_t kChipMaxSamAnswer = 787;
inline constexpr size_t kChipMaxDiagnoseAnswer = 758;
inline constexpr size_t kChipMaxListenRecords = 128;

// The field-state register and its two values.
inline constexpr uint8_t kChipFieldRegister = 0x14;
inline constexpr uint8_t kChipFieldRegisterOn = 0x83;
inline constexpr uint8_t kChipFieldRegisterOff = 0x80;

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
    // Protocol items the chip holds from power-on and again after a reset, before a host sets them: what the
    // firmware of the reader around it configures.
    ChipSettingItems protocolDefaults;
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
    TargetResume,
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

// What one host write did to the chip's output.
struct ChipWriteResult
{
    HostWriteKind kind;
    // How long after the write the answer (every frame queued behind the acknowledgement, or the target answer of a
    // resume) is ready, in 100 ns: the chip's own time for the command, not counting the link's. 0 when nothing but
    // the acknowledgement was queued.
    int64_t answerDelay = 0;
};

using ChipRegisterEntry = std::array<uint8_t, 3>;

// The register record of the initiator side: two lists of 3-byte entries, at most 16 each. The target side's record
// has the first list only.
struct ChipRegisterRecord
{
    std::vector<ChipRegisterEntry> first;
    std::vector<ChipRegisterEntry> second;
    bool operator==(const ChipRegisterRecord&) const = default;
};

struct ChipListenRecord
{
    // The last two bytes of the head are the lengths of the two parts.
    std::array<uint8_t, kChipListenHeadSize> head{};
    std::vector<uint8_t> part1;
    std::vector<uint8_t> part2;
    bool operator==(const ChipListenRecord&) const = default;
};

struct ChipTargetSettings
{
    uint8_t flag = 0;
    std::array<uint8_t, kChipTargetBlockSize> block{};
    bool operator==(const ChipTargetSettings&) const = default;
};

// The answer bytes behind the answer code, or nullopt to refuse the command with the error frame.
using ChipAnswer = std::optional<std::vector<uint8_t>>;
// Runs under the chip's lock: a handler must not call back into the ReaderChip it is registered with.
using ChipCommandHandler = std::function<ChipAnswer(std::span<const uint8_t> parameters)>;
// Sees each host write as the chip takes it (toChip) and each frame as the host reads it. Runs under the chip's lock:
// it must not call back into the chip.
using ChipFrameObserver = std::function<void(bool toChip, std::span<const uint8_t> frame)>;

class ReaderChip
{
  public:
    explicit ReaderChip(ChipIdentity identity = {});
    ReaderChip(const ReaderChip&) = delete;
    ReaderChip& operator=(const ReaderChip&) = delete;

    // One USB write of the host: one frame.
    ChipWriteResult Write(std::span<const uint8_t> bytes);
    ChipWriteResult Write(const uint8_t* data, size_t length);
    // The answer delay of the last write that reached the chip (ChipWriteResult::answerDelay).
    int64_t AnswerDelay() const;
    // The next frame for the host, in the order the chip sends them; nullopt when it has nothing to say.
    std::optional<std::vector<uint8_t>> Read();
    bool HasOutput() const;

    void SetIdentity(ChipIdentity identity);
    ChipIdentity Identity() const;
    void SetAnswerFrameForm(AnswerFrameForm form);
    // Adds a command or replaces one already known, built-in commands included.
    void RegisterCommand(uint8_t code, ChipCommandHandler handler);

    // Status byte answered to the built-in command `code` (0: carry it out). Throws std::invalid_argument for a
    // command whose answer has no status byte.
    void SetCommandStatus(uint8_t code, uint8_t status);
    // SetCommandStatus for the field switch.
    void SetSwitchRfStatus(uint8_t status);
    // Extra chip time of a command before its answer is ready, on top of what the command itself takes.
    void SetProcessingTime(uint8_t code, int64_t time100ns);

    // A chip that cannot drive its field: switching on answers kChipStatusFieldRefused, card exchanges answer
    // kRfStatusFieldRefused at once, and the field goes off. The chip does the same by itself while an initiator's
    // field is on its antenna (RfField::ExternalFieldOn).
    void SetFieldRefused(bool refused);
    // nullptr: an empty field.
    void SetRfField(std::shared_ptr<RfField> field);
    // nullptr: an empty slot, whose SAM commands answer `absentStatus`.
    void SetSam(std::shared_ptr<SamPort> sam);
    void SetSamAbsentStatus(uint8_t status);
    // The answer data of a self-test, behind the byte that repeats the sub-test. Unset sub-tests echo their data,
    // except those with results of their own: sub-test 6 answers one byte 0, sub-tests 1 and 2 one and six bytes 0
    // (passed), sub-test 0x0A (the link to the reader's host controller) 1.
    void SetDiagnoseAnswer(uint8_t subTest, std::vector<uint8_t> data);
    // When set, commands that carry an access value refuse any other with kChipStatusRefused. Any value is
    // accepted by default.
    void SetRegisterAccessValue(std::optional<std::array<uint8_t, kChipAccessValueSize>> value);
    void SetRegisterValue(uint8_t number, uint8_t value);
    void SetRegisterRecord(ChipRegisterRecord record);
    void SetTargetRegisterRecord(ChipRegisterRecord record);
    void SetDataArea(size_t offset, std::span<const uint8_t> bytes);

    // Queued behind faults injected earlier: each command consumes one count of the oldest entry.
    void InjectFault(ChipFault fault, unsigned commands = 1);
    void ClearFaults();

    bool FieldOn() const;
    uint8_t SelectedCommandType() const;
    ChipRfSettings RfSettings() const;
    ChipSettingItems ProtocolItems() const;
    // Set for target mode: the last RF setting was a target one.
    bool TargetMode() const;
    // An initiator has activated the chip in listen mode and the link is still up.
    bool TargetLinkUp() const;
    ChipTargetRf TargetRf() const;
    ChipSettingItems TargetItems() const;
    std::vector<ChipListenRecord> ListenRecords() const;
    ChipTargetSettings TargetSettings() const;
    std::optional<std::array<uint8_t, kChipPollingParametersSize>> PollingParameters() const;
    ChipRegisterRecord RegisterRecord() const;
    ChipRegisterRecord TargetRegisterRecord() const;
    std::array<uint8_t, kChipDataAreaSize> DataArea() const;

    std::vector<ReceivedCommand> ReceivedCommands() const;
    std::vector<HostWrite> HostWrites() const;
    void ClearRecord();
    // nullptr: nobody watches.
    void SetFrameObserver(ChipFrameObserver observer);

  private:
    // The chip's settings and field: what a reset returns to its power-on state.
    struct Settings
    {
        bool fieldOn = false;
        uint8_t commandType = 0;
        ChipRfSettings rf;
        ChipSettingItems protocolItems;
        bool targetMode = false;
        ChipTargetRf targetRf;
        ChipSettingItems targetItems;
        std::vector<ChipListenRecord> listenRecords;
        ChipTargetSettings targetSettings;
        std::optional<std::array<uint8_t, kChipPollingParametersSize>> pollingParameters;
        // The last target exchange, whose values a resume listens with.
        uint16_t targetFirstValue = 0;
        uint16_t targetSecondValue = 0;
        std::array<uint8_t, kChipTargetBlockSize> targetBlock{};
        uint16_t targetTimeout = kChipWaitForever;
        // Listen mode on the air, for a field that leaves the target answers to the chip.
        ChipListener listener;
    };

    void RunCommand(uint8_t code, std::span<const uint8_t> parameters);
    void ResumeTarget();
    std::optional<ChipFault> TakeFault();
    std::vector<uint8_t> AnswerFrame(uint8_t code, const std::vector<uint8_t>& answer, bool forceNormal) const;
    void Queue(std::span<const uint8_t> frame);
    void SwitchField(bool on);
    // An initiator's field is on the antenna: the chip leaves its own off (collision avoidance).
    bool ExternalFieldLocked() const { return field_ && field_->ExternalFieldOn(); }
    bool HasFeature(unsigned feature) const;
    bool AccessValueAccepted(std::span<const uint8_t> parameters) const;
    // Time the chip waits for an answer with `timeout`, or nullopt when it waits for ever.
    static std::optional<int64_t> ListenTime(uint16_t timeout);

    // Built-in commands (reader_chip_commands.cpp).
    void RegisterBuiltIns();
    ChipAnswer SetRf(std::span<const uint8_t> parameters);
    ChipAnswer SetProtocol(std::span<const uint8_t> parameters);
    ChipAnswer RfCommunicate(std::span<const uint8_t> parameters);
    ChipAnswer SwitchRf(std::span<const uint8_t> parameters);
    ChipAnswer Maintenance(std::span<const uint8_t> parameters);
    ChipAnswer Reset(std::span<const uint8_t> parameters);
    ChipAnswer GetFirmwareVersion(std::span<const uint8_t> parameters);
    ChipAnswer GetSecondVersion(std::span<const uint8_t> parameters);
    ChipAnswer ReadInfoBlock(std::span<const uint8_t> parameters);
    ChipAnswer GetCommandTypes(std::span<const uint8_t> parameters);
    ChipAnswer SetCommandType(std::span<const uint8_t> parameters);
    ChipAnswer GetStatus(std::span<const uint8_t> parameters);
    ChipAnswer WriteRegisters(std::span<const uint8_t> parameters);
    ChipAnswer ReadRegisters(std::span<const uint8_t> parameters);
    ChipAnswer ReadDataArea(std::span<const uint8_t> parameters);
    ChipAnswer ReadRegisterValues(std::span<const uint8_t> parameters);
    ChipAnswer SetPollingParameters(std::span<const uint8_t> parameters);
    ChipAnswer TargetSetRf(std::span<const uint8_t> parameters);
    ChipAnswer TargetSetProtocol(std::span<const uint8_t> parameters);
    ChipAnswer TargetSetListen(std::span<const uint8_t> parameters);
    ChipAnswer TargetSettingsCommand(std::span<const uint8_t> parameters);
    ChipAnswer TargetCommunicate(std::span<const uint8_t> parameters);
    ChipAnswer TargetWriteRegisters(std::span<const uint8_t> parameters);
    ChipAnswer TargetReadRegisters(std::span<const uint8_t> parameters);
    ChipAnswer SamExchange(std::span<const uint8_t> parameters);
    ChipAnswer SamOperation(std::span<const uint8_t> parameters);
    ChipAnswer Diagnose(std::span<const uint8_t> parameters);
    // The target answer of an exchange or a resume: a reply of the field, or the time-out when nobody answered.
    ChipAnswer TargetAnswer(const TargetRequest& request);

    mutable machine::HostMutex mutex_;
    ChipIdentity identity_;
    AnswerFrameForm answerForm_ = AnswerFrameForm::Extended;
    std::array<uint8_t, 256> commandStatus_{};
    std::map<uint8_t, int64_t> processingTime_;
    bool fieldRefused_ = false;
    std::shared_ptr<RfField> field_;
    std::shared_ptr<SamPort> sam_;
    uint8_t samAbsentStatus_ = kChipStatusRefused;
    std::map<uint8_t, std::vector<uint8_t>> diagnoseAnswers_;
    std::optional<std::array<uint8_t, kChipAccessValueSize>> accessValue_;
    std::map<uint8_t, uint8_t> registerValues_;
    ChipRegisterRecord registerRecord_;
    ChipRegisterRecord targetRegisterRecord_;
    std::array<uint8_t, kChipDataAreaSize> dataArea_{};
    Settings settings_;

    // Set by the command running now: its own time, and an answer that never comes by itself.
    int64_t commandTime_ = 0;
    bool answerWithheld_ = false;
    int64_t answerDelay_ = 0;

    std::map<uint8_t, ChipCommandHandler> handlers_;
    ChipFrameObserver frameObserver_;
    std::deque<std::pair<ChipFault, unsigned>> faults_;
    std::deque<std::vector<uint8_t>> output_;
    RecordLog<HostWrite> hostWrites_;
    RecordLog<ReceivedCommand> commands_;
};

} // namespace sim

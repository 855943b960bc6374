#include "sim/chip/reader_chip.h"

#include "common/chip_command_set.h"
#include "sim/chip/chip_features.h"
#include "sim/chip/host_frame.h"

#include <algorithm>
#include <stdexcept>

namespace sim
{
namespace
{

// Written on its own, outside any frame, to collect the next target-mode answer.
constexpr uint8_t kTargetResumeByte = 0xFF;

// The commands whose answer begins with a status byte.
constexpr uint8_t kCommandsWithStatus[] = {
    CHIPCMD_SET_RF,
    CHIPCMD_SET_PROTOCOL,
    CHIPCMD_SWITCH_RF,
    CHIPCMD_MAINTENANCE,
    CHIPCMD_SET_COMMAND_TYPE,
    CHIPCMD_WRITE_REGISTERS,
    CHIPCMD_READ_REGISTERS,
    CHIPCMD_READ_DATA_AREA,
    CHIPCMD_READ_REGISTER_VALUES,
    CHIPCMD_SET_POLLING_PARAMETERS,
    CHIPCMD_TARGET_SET_RF,
    CHIPCMD_TARGET_SET_PROTOCOL,
    CHIPCMD_TARGET_SET_LISTEN,
    CHIPCMD_TARGET_SETTINGS,
    CHIPCMD_TARGET_WRITE_REGISTERS,
    CHIPCMD_TARGET_READ_REGISTERS,
    CHIPCMD_SAM_EXCHANGE,
    CHIPCMD_SAM_OPERATION,
};

} // namespace

ReaderChip::ReaderChip(ChipIdentity identity) : identity_(std::move(identity))
{
    settings_.protocolItems = identity_.protocolDefaults;
    RegisterBuiltIns();
}

ChipWriteResult ReaderChip::Write(std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    if (frameObserver_)
        frameObserver_(true, bytes);
    answerDelay_ = 0;
    const std::vector<uint8_t> written(bytes.begin(), bytes.end());
    if (settings_.targetMode && bytes.size() == 1 && bytes[0] == kTargetResumeByte)
    {
        hostWrites_.Add({HostWriteKind::TargetResume, written});
        ResumeTarget();
        return {HostWriteKind::TargetResume, answerDelay_};
    }
    HostFrame frame = DecodeHostFrame(bytes);
    switch (frame.kind)
    {
        case HostFrameKind::Ack:
            hostWrites_.Add({HostWriteKind::Ack, written});
            output_.clear();
            return {HostWriteKind::Ack};
        case HostFrameKind::Nack: hostWrites_.Add({HostWriteKind::Nack, written}); return {HostWriteKind::Nack};
        case HostFrameKind::ChecksumFault:
            hostWrites_.Add({HostWriteKind::ChecksumFault, written});
            output_.clear();
            Queue(kChipNackFrame);
            return {HostWriteKind::ChecksumFault};
        case HostFrameKind::NotAFrame:
            hostWrites_.Add({HostWriteKind::NotAFrame, written});
            return {HostWriteKind::NotAFrame};
        case HostFrameKind::Data: break;
    }
    if (frame.data.size() < 2 || frame.data[0] != CHIP_FRAME_ID_TO_CHIP)
    {
        // The frame itself arrived intact, so the chip acknowledges it before saying it cannot act on it.
        hostWrites_.Add({HostWriteKind::NotACommand, written});
        output_.clear();
        Queue(kChipAckFrame);
        Queue(kChipErrorFrame);
        return {HostWriteKind::NotACommand};
    }
    hostWrites_.Add({HostWriteKind::Command, written});
    const uint8_t code = frame.data[1];
    const std::span<const uint8_t> parameters = std::span<const uint8_t>(frame.data).subspan(2);
    commands_.Add({code, std::vector<uint8_t>(parameters.begin(), parameters.end())});
    RunCommand(code, parameters);
    return {HostWriteKind::Command, answerDelay_};
}

ChipWriteResult ReaderChip::Write(const uint8_t* data, size_t length)
{
    return Write(std::span<const uint8_t>(data, data != nullptr ? length : 0));
}

int64_t ReaderChip::AnswerDelay() const
{
    std::lock_guard lock(mutex_);
    return answerDelay_;
}

std::optional<std::vector<uint8_t>> ReaderChip::Read()
{
    std::lock_guard lock(mutex_);
    if (output_.empty())
        return std::nullopt;
    std::vector<uint8_t> frame = std::move(output_.front());
    output_.pop_front();
    if (frameObserver_)
        frameObserver_(false, frame);
    return frame;
}

bool ReaderChip::HasOutput() const
{
    std::lock_guard lock(mutex_);
    return !output_.empty();
}

void ReaderChip::SetIdentity(ChipIdentity identity)
{
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

ChipIdentity ReaderChip::Identity() const
{
    std::lock_guard lock(mutex_);
    return identity_;
}

void ReaderChip::SetAnswerFrameForm(AnswerFrameForm form)
{
    std::lock_guard lock(mutex_);
    answerForm_ = form;
}

void ReaderChip::RegisterCommand(uint8_t code, ChipCommandHandler handler)
{
    std::lock_guard lock(mutex_);
    handlers_[code] = std::move(handler);
}

void ReaderChip::SetCommandStatus(uint8_t code, uint8_t status)
{
    if (std::ranges::find(kCommandsWithStatus, code) == std::end(kCommandsWithStatus))
        throw std::invalid_argument("the answer of this command has no status byte");
    std::lock_guard lock(mutex_);
    commandStatus_[code] = status;
}

void ReaderChip::SetSwitchRfStatus(uint8_t status)
{
    SetCommandStatus(CHIPCMD_SWITCH_RF, status);
}

void ReaderChip::SetProcessingTime(uint8_t code, int64_t time100ns)
{
    std::lock_guard lock(mutex_);
    processingTime_[code] = time100ns;
}

void ReaderChip::SetFieldRefused(bool refused)
{
    std::lock_guard lock(mutex_);
    fieldRefused_ = refused;
    if (refused)
        SwitchField(false);
}

void ReaderChip::SetRfField(std::shared_ptr<RfField> field)
{
    std::lock_guard lock(mutex_);
    field_ = std::move(field);
}

void ReaderChip::SetSam(std::shared_ptr<SamPort> sam)
{
    std::lock_guard lock(mutex_);
    sam_ = std::move(sam);
}

void ReaderChip::SetSamAbsentStatus(uint8_t status)
{
    std::lock_guard lock(mutex_);
    samAbsentStatus_ = status;
}

void ReaderChip::SetDiagnoseAnswer(uint8_t subTest, std::vector<uint8_t> data)
{
    std::lock_guard lock(mutex_);
    diagnoseAnswers_[subTest] = std::move(data);
}

void ReaderChip::SetRegisterAccessValue(std::optional<std::array<uint8_t, kChipAccessValueSize>> value)
{
    std::lock_guard lock(mutex_);
    accessValue_ = value;
}

void ReaderChip::SetRegisterValue(uint8_t number, uint8_t value)
{
    std::lock_guard lock(mutex_);
    registerValues_[number] = value;
}

void ReaderChip::SetRegisterRecord(ChipRegisterRecord record)
{
    std::lock_guard lock(mutex_);
    registerRecord_ = std::move(record);
}

void ReaderChip::SetTargetRegisterRecord(ChipRegisterRecord record)
{
    std::lock_guard lock(mutex_);
    targetRegisterRecord_ = std::move(record);
}

void ReaderChip::SetDataArea(size_t offset, std::span<const uint8_t> bytes)
{
    if (offset > kChipDataAreaSize || bytes.size() > kChipDataAreaSize - offset)
        throw std::out_of_range("past the end of the data area");
    std::lock_guard lock(mutex_);
    std::ranges::copy(bytes, dataArea_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ReaderChip::InjectFault(ChipFault fault, unsigned commands)
{
    std::lock_guard lock(mutex_);
    if (commands != 0)
        faults_.emplace_back(fault, commands);
}

void ReaderChip::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

bool ReaderChip::FieldOn() const
{
    std::lock_guard lock(mutex_);
    return settings_.fieldOn;
}

uint8_t ReaderChip::SelectedCommandType() const
{
    std::lock_guard lock(mutex_);
    return settings_.commandType;
}

ChipRfSettings ReaderChip::RfSettings() const
{
    std::lock_guard lock(mutex_);
    return settings_.rf;
}

ChipSettingItems ReaderChip::ProtocolItems() const
{
    std::lock_guard lock(mutex_);
    return settings_.protocolItems;
}

bool ReaderChip::TargetMode() const
{
    std::lock_guard lock(mutex_);
    return settings_.targetMode;
}

bool ReaderChip::TargetLinkUp() const
{
    std::lock_guard lock(mutex_);
    return settings_.listener.LinkUp();
}

ChipTargetRf ReaderChip::TargetRf() const
{
    std::lock_guard lock(mutex_);
    return settings_.targetRf;
}

ChipSettingItems ReaderChip::TargetItems() const
{
    std::lock_guard lock(mutex_);
    return settings_.targetItems;
}

std::vector<ChipListenRecord> ReaderChip::ListenRecords() const
{
    std::lock_guard lock(mutex_);
    return settings_.listenRecords;
}

ChipTargetSettings ReaderChip::TargetSettings() const
{
    std::lock_guard lock(mutex_);
    return settings_.targetSettings;
}

std::optional<std::array<uint8_t, kChipPollingParametersSize>> ReaderChip::PollingParameters() const
{
    std::lock_guard lock(mutex_);
    return settings_.pollingParameters;
}

ChipRegisterRecord ReaderChip::RegisterRecord() const
{
    std::lock_guard lock(mutex_);
    return registerRecord_;
}

ChipRegisterRecord ReaderChip::TargetRegisterRecord() const
{
    std::lock_guard lock(mutex_);
    return targetRegisterRecord_;
}

std::array<uint8_t, kChipDataAreaSize> ReaderChip::DataArea() const
{
    std::lock_guard lock(mutex_);
    return dataArea_;
}

std::vector<ReceivedCommand> ReaderChip::ReceivedCommands() const
{
    std::lock_guard lock(mutex_);
    return commands_.All();
}

std::vector<HostWrite> ReaderChip::HostWrites() const
{
    std::lock_guard lock(mutex_);
    return hostWrites_.All();
}

void ReaderChip::ClearRecord()
{
    std::lock_guard lock(mutex_);
    hostWrites_.Clear();
    commands_.Clear();
}

void ReaderChip::SetFrameObserver(ChipFrameObserver observer)
{
    std::lock_guard lock(mutex_);
    frameObserver_ = std::move(observer);
}

void ReaderChip::RunCommand(uint8_t code, std::span<const uint8_t> parameters)
{
    // A new command means the host has given up on whatever it did not read of the previous one.
    output_.clear();
    const std::optional<ChipFault> fault = TakeFault();
    if (fault == ChipFault::NackInsteadOfAck)
    {
        Queue(kChipNackFrame);
        return;
    }
    if (fault == ChipFault::Silent)
        return;
    Queue(kChipAckFrame);
    const auto processing = processingTime_.find(code);
    const int64_t processingTime = processing == processingTime_.end() ? 0 : processing->second;
    if (fault == ChipFault::ErrorFrame)
    {
        Queue(kChipErrorFrame);
        answerDelay_ = processingTime;
        return;
    }

    ChipAnswer answer;
    commandTime_ = 0;
    answerWithheld_ = false;
    if (const auto handler = handlers_.find(code); handler != handlers_.end())
        answer = handler->second(parameters);

    if (fault == ChipFault::AckWithoutAnswer || (answer && answerWithheld_))
        return;
    answerDelay_ = processingTime + commandTime_;
    if (fault == ChipFault::SecondAckInsteadOfAnswer)
    {
        Queue(kChipAckFrame);
        return;
    }
    std::vector<uint8_t> frame = answer ? AnswerFrame(code, *answer, fault == ChipFault::NormalFrameAnswer)
                                        : std::vector<uint8_t>(kChipErrorFrame.begin(), kChipErrorFrame.end());
    if (fault == ChipFault::CorruptAnswerChecksum)
    {
        uint8_t& dataChecksum = frame[frame.size() - 2];
        dataChecksum = static_cast<uint8_t>(dataChecksum + 1);
    }
    output_.push_back(std::move(frame));
}

void ReaderChip::ResumeTarget()
{
    output_.clear();
    commandTime_ = 0;
    answerWithheld_ = false;
    const TargetRequest request = {settings_.targetRf,
                                   settings_.targetItems,
                                   settings_.targetFirstValue,
                                   settings_.targetSecondValue,
                                   settings_.targetBlock,
                                   {},
                                   true,
                                   settings_.targetTimeout};
    const ChipAnswer answer = TargetAnswer(request);
    if (answer && !answerWithheld_)
    {
        output_.push_back(AnswerFrame(CHIPCMD_TARGET_COMMUNICATE, *answer, false));
        answerDelay_ = commandTime_;
    }
}

std::optional<ChipFault> ReaderChip::TakeFault()
{
    if (faults_.empty())
        return std::nullopt;
    auto& [fault, remaining] = faults_.front();
    const ChipFault taken = fault;
    if (--remaining == 0)
        faults_.pop_front();
    return taken;
}

std::vector<uint8_t> ReaderChip::AnswerFrame(uint8_t code, const std::vector<uint8_t>& answer, bool forceNormal) const
{
    std::vector<uint8_t> data = {CHIP_FRAME_ID_FROM_CHIP, CHIP_AnswerCode(code)};
    data.insert(data.end(), answer.begin(), answer.end());
    const bool normal = forceNormal || answerForm_ == AnswerFrameForm::Normal;
    return normal && data.size() <= kNormalFrameMaxData ? EncodeNormalFrame(data) : EncodeExtendedFrame(data);
}

void ReaderChip::Queue(std::span<const uint8_t> frame)
{
    output_.emplace_back(frame.begin(), frame.end());
}

void ReaderChip::SwitchField(bool on)
{
    if (settings_.fieldOn == on)
        return;
    settings_.fieldOn = on;
    if (field_)
        field_->FieldSwitched(on);
}

bool ReaderChip::HasFeature(unsigned feature) const
{
    return ChipHasFirmwareFeature(feature, identity_.chipId, identity_.firmwareVersion);
}

bool ReaderChip::AccessValueAccepted(std::span<const uint8_t> parameters) const
{
    return !accessValue_ || std::ranges::equal(parameters.first(kChipAccessValueSize), *accessValue_);
}

std::optional<int64_t> ReaderChip::ListenTime(uint16_t timeout)
{
    if (timeout == kChipWaitForever)
        return std::nullopt;
    return int64_t{timeout} * kChipUnit;
}

} // namespace sim

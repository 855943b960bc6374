#include "sim/chip/reader_chip.h"

#include "common/chip_command_set.h"
#include "sim/chip/host_frame.h"

namespace sim
{
namespace
{

constexpr uint8_t kVersionSelectorChipId = 0x60;
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusCommandTypeNotSupported = 0x01;
constexpr unsigned kCommandTypeCount = 64;
constexpr size_t kResetParameterSize = 2;

std::vector<uint8_t> LittleEndian16(uint16_t value)
{
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

} // namespace

ReaderChip::ReaderChip(ChipIdentity identity) : identity_(std::move(identity))
{
    using BuiltInHandler = ChipAnswer (ReaderChip::*)(std::span<const uint8_t>);
    static constexpr std::pair<uint8_t, BuiltInHandler> kBuiltIns[] = {
        {CHIPCMD_SWITCH_RF, &ReaderChip::SwitchRf},
        {CHIPCMD_RESET, &ReaderChip::Reset},
        {CHIPCMD_GET_FIRMWARE_VERSION, &ReaderChip::GetFirmwareVersion},
        {CHIPCMD_GET_SECOND_VERSION, &ReaderChip::GetSecondVersion},
        {CHIPCMD_READ_INFO_BLOCK, &ReaderChip::ReadInfoBlock},
        {CHIPCMD_GET_COMMAND_TYPES, &ReaderChip::GetCommandTypes},
        {CHIPCMD_SET_COMMAND_TYPE, &ReaderChip::SetCommandType},
        {CHIPCMD_GET_STATUS, &ReaderChip::GetStatus},
    };
    for (const auto& [code, handler] : kBuiltIns)
    {
        handlers_[code] = [this, member = handler](std::span<const uint8_t> parameters) {
            return (this->*member)(parameters);
        };
    }
}

void ReaderChip::Write(std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    HostFrame frame = DecodeHostFrame(bytes);
    const std::vector<uint8_t> written(bytes.begin(), bytes.end());
    switch (frame.kind)
    {
        case HostFrameKind::Ack:
            hostWrites_.push_back({HostWriteKind::Ack, written});
            output_.clear();
            return;
        case HostFrameKind::Nack: hostWrites_.push_back({HostWriteKind::Nack, written}); return;
        case HostFrameKind::ChecksumFault:
            hostWrites_.push_back({HostWriteKind::ChecksumFault, written});
            output_.clear();
            Queue(kChipNackFrame);
            return;
        case HostFrameKind::NotAFrame: hostWrites_.push_back({HostWriteKind::NotAFrame, written}); return;
        case HostFrameKind::Data: break;
    }
    if (frame.data.size() < 2 || frame.data[0] != CHIP_FRAME_ID_TO_CHIP)
    {
        // The frame itself arrived intact, so the chip acknowledges it before saying it cannot act on it.
        hostWrites_.push_back({HostWriteKind::NotACommand, written});
        output_.clear();
        Queue(kChipAckFrame);
        Queue(kChipErrorFrame);
        return;
    }
    hostWrites_.push_back({HostWriteKind::Command, written});
    const uint8_t code = frame.data[1];
    const std::span<const uint8_t> parameters = std::span<const uint8_t>(frame.data).subspan(2);
    commands_.push_back({code, std::vector<uint8_t>(parameters.begin(), parameters.end())});
    RunCommand(code, parameters);
}

void ReaderChip::Write(const uint8_t* data, size_t length)
{
    Write(std::span<const uint8_t>(data, data != nullptr ? length : 0));
}

std::optional<std::vector<uint8_t>> ReaderChip::Read()
{
    std::lock_guard lock(mutex_);
    if (output_.empty())
    {
        return std::nullopt;
    }
    std::vector<uint8_t> frame = std::move(output_.front());
    output_.pop_front();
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

void ReaderChip::SetSwitchRfStatus(uint8_t status)
{
    std::lock_guard lock(mutex_);
    switchRfStatus_ = status;
}

void ReaderChip::RegisterCommand(uint8_t code, ChipCommandHandler handler)
{
    std::lock_guard lock(mutex_);
    handlers_[code] = std::move(handler);
}

void ReaderChip::InjectFault(ChipFault fault, unsigned commands)
{
    std::lock_guard lock(mutex_);
    if (commands != 0)
    {
        faults_.emplace_back(fault, commands);
    }
}

void ReaderChip::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

bool ReaderChip::FieldOn() const
{
    std::lock_guard lock(mutex_);
    return fieldOn_;
}

uint8_t ReaderChip::SelectedCommandType() const
{
    std::lock_guard lock(mutex_);
    return commandType_;
}

std::vector<ReceivedCommand> ReaderChip::ReceivedCommands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<HostWrite> ReaderChip::HostWrites() const
{
    std::lock_guard lock(mutex_);
    return hostWrites_;
}

void ReaderChip::ClearRecord()
{
    std::lock_guard lock(mutex_);
    hostWrites_.clear();
    commands_.clear();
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
    {
        return;
    }
    Queue(kChipAckFrame);
    if (fault == ChipFault::ErrorFrame)
    {
        Queue(kChipErrorFrame);
        return;
    }

    ChipAnswer answer;
    if (const auto handler = handlers_.find(code); handler != handlers_.end())
    {
        answer = handler->second(parameters);
    }

    if (fault == ChipFault::AckWithoutAnswer)
    {
        return;
    }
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

std::optional<ChipFault> ReaderChip::TakeFault()
{
    if (faults_.empty())
    {
        return std::nullopt;
    }
    auto& [fault, remaining] = faults_.front();
    const ChipFault taken = fault;
    if (--remaining == 0)
    {
        faults_.pop_front();
    }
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

ChipAnswer ReaderChip::GetFirmwareVersion(std::span<const uint8_t> parameters)
{
    if (parameters.empty())
    {
        return LittleEndian16(identity_.firmwareVersion);
    }
    if (parameters.size() != 1)
    {
        return std::nullopt;
    }
    if (parameters[0] == kVersionSelectorChipId)
    {
        return LittleEndian16(identity_.chipId);
    }
    if (const auto value = identity_.versionSelectors.find(parameters[0]); value != identity_.versionSelectors.end())
    {
        return LittleEndian16(value->second);
    }
    return std::nullopt;
}

ChipAnswer ReaderChip::GetSecondVersion(std::span<const uint8_t> parameters)
{
    return parameters.empty() ? ChipAnswer(LittleEndian16(identity_.secondVersion)) : std::nullopt;
}

ChipAnswer ReaderChip::ReadInfoBlock(std::span<const uint8_t> parameters)
{
    if (!parameters.empty())
    {
        return std::nullopt;
    }
    return std::vector<uint8_t>(identity_.infoBlock.begin(), identity_.infoBlock.end());
}

ChipAnswer ReaderChip::GetCommandTypes(std::span<const uint8_t> parameters)
{
    if (!parameters.empty())
    {
        return std::nullopt;
    }
    std::vector<uint8_t> bitmap;
    for (int shift = 56; shift >= 0; shift -= 8)
    {
        bitmap.push_back(static_cast<uint8_t>(identity_.commandTypes >> shift));
    }
    return bitmap;
}

ChipAnswer ReaderChip::SetCommandType(std::span<const uint8_t> parameters)
{
    if (parameters.size() != 1)
    {
        return std::nullopt;
    }
    const uint8_t type = parameters[0];
    if (type >= kCommandTypeCount || (identity_.commandTypes >> type & 1) == 0)
    {
        return std::vector<uint8_t>{kStatusCommandTypeNotSupported};
    }
    commandType_ = type;
    return std::vector<uint8_t>{kStatusOk};
}

ChipAnswer ReaderChip::GetStatus(std::span<const uint8_t> parameters)
{
    return parameters.empty() ? ChipAnswer(std::vector<uint8_t>{identity_.status}) : std::nullopt;
}

ChipAnswer ReaderChip::Reset(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kResetParameterSize)
    {
        return std::nullopt;
    }
    // A reset brings the chip back to its power-on state: field off and the basic command type, so a host that
    // wants another type has to select it again.
    fieldOn_ = false;
    commandType_ = 0;
    return std::vector<uint8_t>{};
}

ChipAnswer ReaderChip::SwitchRf(std::span<const uint8_t> parameters)
{
    if (parameters.size() != 1 || parameters[0] > 1)
    {
        return std::nullopt;
    }
    if (switchRfStatus_ == kStatusOk)
    {
        fieldOn_ = parameters[0] == 1;
    }
    return std::vector<uint8_t>{switchRfStatus_};
}

} // namespace sim

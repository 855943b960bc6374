// The chip's command set: parameters as the host sends them, answers as the chip gives them (answer bytes behind the
// answer code; multi-byte values little-endian).
//
// | code | command                | parameters                                       | answer |
// |------|------------------------|--------------------------------------------------|---------------------------------|
// | 00   | set RF                 | tx protocol, tx bit rate, rx protocol, rx rate   | status | | 02   | set protocol
// | {item, value} pairs, at most 128                 | status                          | | 04   | RF communicate |
// time-out (16), frame (at most 290)               | RF status (32), valid bits, data| | 06   | switch RF | 1 on, 0 off
// | status                          | | 10   | maintenance            | two 16-bit values, 128 bytes | first value,
// status             | | 12   | reset                  | 16-bit value                                     | nothing |
// | 20   | firmware version       | optional selector                                | 16-bit value | | 22   | second
// version         | none                                             | 16-bit value                    | | 24   |
// information block      | none                                             | 32 bytes                        | | 28 |
// command types          | none                                             | 8-byte bit map                  | | 2A |
// set command type       | type                                             | status                          | | 2C |
// chip status            | none                                             | the status byte                 | | 30 |
// write registers        | access value (16), n, n entries, m, m entries    | status                          | | 32 |
// read registers         | access value                                     | status, n, entries, m, entries  | | 34 |
// read data area         | access value, offset, length (16 or 32 bits)     | status, data                    | | 36 |
// read register values   | access value, register numbers (at most 64)      | status, one value each          | | 38 |
// set polling parameters | 39-byte block                                    | status                          | | 40 |
// target set RF          | communication type, bit-rate code                | status                          | | 42 |
// target set protocol    | {item, value} pairs, at most 128                 | status                          | | 44 |
// target set listen      | listen records                                   | status                          | | 46 |
// target settings        | flag (0 or 1), 29-byte block                     | status                          | | 48 |
// target communicate     | two 16-bit values, 29-byte block, frame          | head, RF status (32), data      | | 60 |
// target write registers | access value, n, n entries                       | status                          | | 62 |
// target read registers  | access value                                     | status, n, entries              | | E0 |
// SAM exchange           | data (at most 787)                               | status, SAM answer              | | E2 |
// SAM operation          | operation, data (at most 254)                    | status, operation, SAM answer   | | F0 |
// self-test              | sub-test, data (at most 758)                     | 00, data                        |
//
// Entries are 3 bytes. The last two bytes of the target block are the receive time-out. The head of a target answer
// is three bytes, two on firmware with feature 5. A status other than 0 comes alone (maintenance: behind its echo).
#include "sim/chip/reader_chip.h"

#include "common/chip_command_set.h"

#include <algorithm>

namespace sim
{
namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kVersionSelectorChipId = 0x60;
constexpr unsigned kCommandTypeCount = 64;
constexpr size_t kResetParameterSize = 2;
// The chip of the Bluetooth LE reader takes one more byte behind the parameter: how its host controller restarts.
constexpr size_t kResetParameterSizeWithRestart = 3;
constexpr size_t kMaintenanceParameterSize = 2 + 2 + 128;
constexpr size_t kRfCommunicateHeadSize = 2;
constexpr size_t kTargetCommunicateHeadSize = 2 + 2 + kChipTargetBlockSize;
constexpr size_t kTargetSettingsSize = 1 + kChipTargetBlockSize;
constexpr size_t kMaxSamOperationData = 254;
// Listen parts above this length need a command type above 0.
constexpr size_t kMaxListenPartBasic = 48;
constexpr uint8_t kSubTestFieldOff1 = 1;
constexpr uint8_t kSubTestFieldOff2 = 2;
constexpr uint8_t kSubTestField = 3;
constexpr uint8_t kSubTestTwoByte = 6;
// The link between the reader's host controller and the chip; it answers one of 1, 2, 3 or 0xFF.
constexpr uint8_t kSubTestLink = 0x0A;
constexpr uint8_t kLinkTestPassed = 0x01;
// What the self-tests without data of their own answer when nothing else is set: their result bytes, all 0 (passed).
constexpr size_t kFieldOff1Results = 1;
constexpr size_t kFieldOff2Results = 6;
// Firmware limitations the chip's own layouts follow.
constexpr unsigned kFeatureNarrowDataArea = 1;
constexpr unsigned kFeatureShortTargetHead = 5;

uint16_t Le16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t Le32(std::span<const uint8_t> bytes, size_t at)
{
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

void PutLe16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutLe32(Bytes& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void Append(Bytes& out, std::span<const uint8_t> bytes, size_t limit)
{
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), limit)));
}

Bytes Status(uint8_t status)
{
    return {status};
}

// `lists` packed lists of entries, each a count and that many entries; nullopt unless they fill `bytes` exactly.
std::optional<std::vector<std::vector<ChipRegisterEntry>>> ParseEntryLists(std::span<const uint8_t> bytes,
                                                                           unsigned lists)
{
    std::vector<std::vector<ChipRegisterEntry>> parsed(lists);
    size_t at = 0;
    for (auto& list : parsed)
    {
        if (at >= bytes.size())
            return std::nullopt;
        const size_t count = bytes[at++];
        if (bytes.size() - at < count * 3)
            return std::nullopt;
        for (size_t i = 0; i < count; ++i, at += 3)
            list.push_back({bytes[at], bytes[at + 1], bytes[at + 2]});
    }
    if (at != bytes.size())
        return std::nullopt;
    return parsed;
}

void AppendEntries(Bytes& out, const std::vector<ChipRegisterEntry>& entries)
{
    out.push_back(static_cast<uint8_t>(entries.size()));
    for (const ChipRegisterEntry& entry : entries)
        out.insert(out.end(), entry.begin(), entry.end());
}

// The setting commands of both sides: pairs of item and value; a later pair for the same item wins.
ChipAnswer ApplyPairs(std::span<const uint8_t> parameters, uint8_t refusal, ChipSettingItems& items)
{
    if (parameters.size() % 2 != 0)
        return std::nullopt;
    if (refusal != kChipStatusOk)
        return Status(refusal);
    if (parameters.size() / 2 > kChipMaxSettingPairs)
        return Status(kChipStatusRefused);
    for (size_t i = 0; i < parameters.size(); i += 2)
        items[parameters[i]] = parameters[i + 1];
    return Status(kChipStatusOk);
}

Bytes RfAnswer(uint32_t rfStatus, uint8_t validBits, std::span<const uint8_t> data)
{
    Bytes answer;
    PutLe32(answer, rfStatus);
    answer.push_back(data.empty() ? uint8_t{0} : validBits);
    Append(answer, data, kChipMaxRfData);
    return answer;
}

} // namespace

void ReaderChip::RegisterBuiltIns()
{
    using BuiltInHandler = ChipAnswer (ReaderChip::*)(std::span<const uint8_t>);
    static constexpr std::pair<uint8_t, BuiltInHandler> kBuiltIns[] = {
        {CHIPCMD_SET_RF, &ReaderChip::SetRf},
        {CHIPCMD_SET_PROTOCOL, &ReaderChip::SetProtocol},
        {CHIPCMD_RF_COMMUNICATE, &ReaderChip::RfCommunicate},
        {CHIPCMD_SWITCH_RF, &ReaderChip::SwitchRf},
        {CHIPCMD_MAINTENANCE, &ReaderChip::Maintenance},
        {CHIPCMD_RESET, &ReaderChip::Reset},
        {CHIPCMD_GET_FIRMWARE_VERSION, &ReaderChip::GetFirmwareVersion},
        {CHIPCMD_GET_SECOND_VERSION, &ReaderChip::GetSecondVersion},
        {CHIPCMD_READ_INFO_BLOCK, &ReaderChip::ReadInfoBlock},
        {CHIPCMD_GET_COMMAND_TYPES, &ReaderChip::GetCommandTypes},
        {CHIPCMD_SET_COMMAND_TYPE, &ReaderChip::SetCommandType},
        {CHIPCMD_GET_STATUS, &ReaderChip::GetStatus},
        {CHIPCMD_WRITE_REGISTERS, &ReaderChip::WriteRegisters},
        {CHIPCMD_READ_REGISTERS, &ReaderChip::ReadRegisters},
        {CHIPCMD_READ_DATA_AREA, &ReaderChip::ReadDataArea},
        {CHIPCMD_READ_REGISTER_VALUES, &ReaderChip::ReadRegisterValues},
        {CHIPCMD_SET_POLLING_PARAMETERS, &ReaderChip::SetPollingParameters},
        {CHIPCMD_TARGET_SET_RF, &ReaderChip::TargetSetRf},
        {CHIPCMD_TARGET_SET_PROTOCOL, &ReaderChip::TargetSetProtocol},
        {CHIPCMD_TARGET_SET_LISTEN, &ReaderChip::TargetSetListen},
        {CHIPCMD_TARGET_SETTINGS, &ReaderChip::TargetSettingsCommand},
        {CHIPCMD_TARGET_COMMUNICATE, &ReaderChip::TargetCommunicate},
        {CHIPCMD_TARGET_WRITE_REGISTERS, &ReaderChip::TargetWriteRegisters},
        {CHIPCMD_TARGET_READ_REGISTERS, &ReaderChip::TargetReadRegisters},
        {CHIPCMD_SAM_EXCHANGE, &ReaderChip::SamExchange},
        {CHIPCMD_SAM_OPERATION, &ReaderChip::SamOperation},
        {CHIPCMD_DIAGNOSE, &ReaderChip::Diagnose},
    };
    for (const auto& [code, handler] : kBuiltIns)
    {
        handlers_[code] = [this, member = handler](std::span<const uint8_t> parameters) {
            return (this->*member)(parameters);
        };
    }
}

ChipAnswer ReaderChip::SetRf(std::span<const uint8_t> parameters)
{
    if (parameters.size() != 4)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_SET_RF]; refusal != kChipStatusOk)
        return Status(refusal);
    settings_.rf = {parameters[0], parameters[1], parameters[2], parameters[3]};
    settings_.targetMode = false;
    settings_.listener.Reset();
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::SetProtocol(std::span<const uint8_t> parameters)
{
    return ApplyPairs(parameters, commandStatus_[CHIPCMD_SET_PROTOCOL], settings_.protocolItems);
}

ChipAnswer ReaderChip::RfCommunicate(std::span<const uint8_t> parameters)
{
    if (parameters.size() < kRfCommunicateHeadSize || parameters.size() - kRfCommunicateHeadSize > kChipMaxRfData)
        return std::nullopt;
    if (fieldRefused_ || ExternalFieldLocked())
        return RfAnswer(kRfStatusFieldRefused, 0, {});
    const uint16_t timeout = Le16(parameters, 0);
    // The chip turns its field on by itself to reach a card.
    SwitchField(true);
    std::optional<RfReply> reply;
    if (field_)
        reply = field_->Exchange({settings_.rf, settings_.protocolItems, parameters.subspan(2), timeout});
    if (timeout == 0)
    {
        // Sent without listening: whatever a card says goes unheard.
        return RfAnswer(kRfStatusOk, 0, {});
    }
    const std::optional<int64_t> listen = ListenTime(timeout);
    if (reply && (!listen || reply->duration - reply->sendTime <= *listen))
    {
        commandTime_ = reply->duration;
        return RfAnswer(reply->rfStatus, reply->validBits, reply->data);
    }
    if (!listen)
    {
        answerWithheld_ = true;
        return Bytes{};
    }
    commandTime_ = *listen;
    return RfAnswer(kRfStatusTimeout, 0, {});
}

ChipAnswer ReaderChip::SwitchRf(std::span<const uint8_t> parameters)
{
    if (parameters.size() != 1 || parameters[0] > 1)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_SWITCH_RF]; refusal != kChipStatusOk)
        return Status(refusal);
    const bool on = parameters[0] == 1;
    if (on && (fieldRefused_ || ExternalFieldLocked()))
        return Status(kChipStatusFieldRefused);
    SwitchField(on);
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::Maintenance(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kMaintenanceParameterSize)
        return std::nullopt;
    return Bytes{parameters[0], parameters[1], commandStatus_[CHIPCMD_MAINTENANCE]};
}

ChipAnswer ReaderChip::Reset(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kResetParameterSize && parameters.size() != kResetParameterSizeWithRestart)
        return std::nullopt;
    // Back to the power-on state: field off, the basic command type and no settings, so a host has to select and
    // send them all again. Register records and the data area are kept.
    SwitchField(false);
    settings_ = Settings{};
    settings_.protocolItems = identity_.protocolDefaults;
    return Bytes{};
}

ChipAnswer ReaderChip::GetFirmwareVersion(std::span<const uint8_t> parameters)
{
    Bytes answer;
    if (parameters.empty())
    {
        PutLe16(answer, identity_.firmwareVersion);
        return answer;
    }
    if (parameters.size() != 1)
        return std::nullopt;
    if (parameters[0] == kVersionSelectorChipId)
    {
        PutLe16(answer, identity_.chipId);
        return answer;
    }
    if (const auto value = identity_.versionSelectors.find(parameters[0]); value != identity_.versionSelectors.end())
    {
        PutLe16(answer, value->second);
        return answer;
    }
    return std::nullopt;
}

ChipAnswer ReaderChip::GetSecondVersion(std::span<const uint8_t> parameters)
{
    if (!parameters.empty())
        return std::nullopt;
    Bytes answer;
    PutLe16(answer, identity_.secondVersion);
    return answer;
}

ChipAnswer ReaderChip::ReadInfoBlock(std::span<const uint8_t> parameters)
{
    if (!parameters.empty())
        return std::nullopt;
    return Bytes(identity_.infoBlock.begin(), identity_.infoBlock.end());
}

ChipAnswer ReaderChip::GetCommandTypes(std::span<const uint8_t> parameters)
{
    if (!parameters.empty())
        return std::nullopt;
    Bytes bitmap;
    for (int shift = 56; shift >= 0; shift -= 8)
        bitmap.push_back(static_cast<uint8_t>(identity_.commandTypes >> shift));
    return bitmap;
}

ChipAnswer ReaderChip::SetCommandType(std::span<const uint8_t> parameters)
{
    if (parameters.size() != 1)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_SET_COMMAND_TYPE]; refusal != kChipStatusOk)
        return Status(refusal);
    const uint8_t type = parameters[0];
    if (type >= kCommandTypeCount || (identity_.commandTypes >> type & 1) == 0)
        return Status(kChipStatusRefused);
    settings_.commandType = type;
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::GetStatus(std::span<const uint8_t> parameters)
{
    return parameters.empty() ? ChipAnswer(Status(identity_.status)) : std::nullopt;
}

ChipAnswer ReaderChip::WriteRegisters(std::span<const uint8_t> parameters)
{
    if (parameters.size() < kChipAccessValueSize)
        return std::nullopt;
    auto lists = ParseEntryLists(parameters.subspan(kChipAccessValueSize), 2);
    if (!lists)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_WRITE_REGISTERS]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!AccessValueAccepted(parameters) || (*lists)[0].size() > kChipMaxRegisterEntries ||
        (*lists)[1].size() > kChipMaxRegisterEntries)
        return Status(kChipStatusRefused);
    registerRecord_ = {std::move((*lists)[0]), std::move((*lists)[1])};
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::ReadRegisters(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kChipAccessValueSize)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_READ_REGISTERS]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!AccessValueAccepted(parameters))
        return Status(kChipStatusRefused);
    Bytes answer = Status(kChipStatusOk);
    AppendEntries(answer, registerRecord_.first);
    AppendEntries(answer, registerRecord_.second);
    return answer;
}

ChipAnswer ReaderChip::ReadDataArea(std::span<const uint8_t> parameters)
{
    // Older firmware counts the area in 16 bits.
    const bool narrow = HasFeature(kFeatureNarrowDataArea);
    if (parameters.size() != kChipAccessValueSize + (narrow ? 4 : 8))
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_READ_DATA_AREA]; refusal != kChipStatusOk)
        return Status(refusal);
    const size_t at = kChipAccessValueSize;
    const uint32_t offset = narrow ? Le16(parameters, at) : Le32(parameters, at);
    const uint32_t length = narrow ? Le16(parameters, at + 2) : Le32(parameters, at + 4);
    if (!AccessValueAccepted(parameters) || offset >= kChipDataAreaSize || length > kChipDataAreaSize - offset ||
        length > kChipMaxDataAreaRead)
        return Status(kChipStatusRefused);
    Bytes answer = Status(kChipStatusOk);
    Append(answer, std::span<const uint8_t>(dataArea_).subspan(offset, length), length);
    return answer;
}

ChipAnswer ReaderChip::ReadRegisterValues(std::span<const uint8_t> parameters)
{
    if (parameters.size() < kChipAccessValueSize)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_READ_REGISTER_VALUES]; refusal != kChipStatusOk)
        return Status(refusal);
    const std::span<const uint8_t> numbers = parameters.subspan(kChipAccessValueSize);
    if (!AccessValueAccepted(parameters) || numbers.size() > kChipMaxRegisterNumbers)
        return Status(kChipStatusRefused);
    Bytes answer = Status(kChipStatusOk);
    for (uint8_t number : numbers)
    {
        if (number == kChipFieldRegister)
        {
            answer.push_back(settings_.fieldOn ? kChipFieldRegisterOn : kChipFieldRegisterOff);
            continue;
        }
        const auto value = registerValues_.find(number);
        answer.push_back(value == registerValues_.end() ? uint8_t{0} : value->second);
    }
    return answer;
}

ChipAnswer ReaderChip::SetPollingParameters(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kChipPollingParametersSize)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_SET_POLLING_PARAMETERS]; refusal != kChipStatusOk)
        return Status(refusal);
    auto& block = settings_.pollingParameters.emplace();
    std::ranges::copy(parameters, block.begin());
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::TargetSetRf(std::span<const uint8_t> parameters)
{
    if (parameters.size() != 2)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_TARGET_SET_RF]; refusal != kChipStatusOk)
        return Status(refusal);
    settings_.targetRf = {parameters[0], parameters[1]};
    settings_.targetMode = true;
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::TargetSetProtocol(std::span<const uint8_t> parameters)
{
    return ApplyPairs(parameters, commandStatus_[CHIPCMD_TARGET_SET_PROTOCOL], settings_.targetItems);
}

ChipAnswer ReaderChip::TargetSetListen(std::span<const uint8_t> parameters)
{
    std::vector<ChipListenRecord> records;
    bool partsFit = true;
    for (size_t at = 0; at < parameters.size();)
    {
        if (parameters.size() - at < kChipListenHeadSize)
            return std::nullopt;
        ChipListenRecord& record = records.emplace_back();
        std::copy_n(parameters.begin() + static_cast<std::ptrdiff_t>(at), kChipListenHeadSize, record.head.begin());
        at += kChipListenHeadSize;
        const size_t length1 = record.head[kChipListenHeadSize - 2];
        const size_t length2 = record.head[kChipListenHeadSize - 1];
        if (parameters.size() - at < length1 + length2)
            return std::nullopt;
        record.part1.assign(parameters.begin() + static_cast<std::ptrdiff_t>(at),
                            parameters.begin() + static_cast<std::ptrdiff_t>(at + length1));
        at += length1;
        record.part2.assign(parameters.begin() + static_cast<std::ptrdiff_t>(at),
                            parameters.begin() + static_cast<std::ptrdiff_t>(at + length2));
        at += length2;
        partsFit = partsFit && (settings_.commandType > 0 || std::max(length1, length2) <= kMaxListenPartBasic);
    }
    if (const uint8_t refusal = commandStatus_[CHIPCMD_TARGET_SET_LISTEN]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!partsFit || records.size() > kChipMaxListenRecords)
        return Status(kChipStatusRefused);
    settings_.listenRecords = std::move(records);
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::TargetSettingsCommand(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kTargetSettingsSize)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_TARGET_SETTINGS]; refusal != kChipStatusOk)
        return Status(refusal);
    if (parameters[0] > 1)
        return Status(kChipStatusRefused);
    settings_.targetSettings.flag = parameters[0];
    std::ranges::copy(parameters.subspan(1), settings_.targetSettings.block.begin());
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::TargetCommunicate(std::span<const uint8_t> parameters)
{
    if (parameters.size() < kTargetCommunicateHeadSize ||
        parameters.size() - kTargetCommunicateHeadSize > kChipMaxRfData)
        return std::nullopt;
    // The second value comes first on the wire; the block's last two bytes are the receive time-out.
    settings_.targetSecondValue = Le16(parameters, 0);
    settings_.targetFirstValue = Le16(parameters, 2);
    std::copy_n(parameters.begin() + 4, kChipTargetBlockSize, settings_.targetBlock.begin());
    settings_.targetTimeout = Le16(parameters, kTargetCommunicateHeadSize - 2);
    const TargetRequest request = {settings_.targetRf,
                                   settings_.targetItems,
                                   settings_.targetFirstValue,
                                   settings_.targetSecondValue,
                                   settings_.targetBlock,
                                   parameters.subspan(kTargetCommunicateHeadSize),
                                   false,
                                   settings_.targetTimeout};
    return TargetAnswer(request);
}

ChipAnswer ReaderChip::TargetAnswer(const TargetRequest& request)
{
    std::optional<TargetReply> reply;
    if (field_)
    {
        reply = field_->ExchangeAsTarget(request);
        if (!reply)
            reply = settings_.listener.Exchange(*field_, request.block, settings_.listenRecords, request.frame,
                                                request.timeout);
    }
    const std::optional<int64_t> listen = ListenTime(request.timeout);
    TargetReply heard;
    if (reply && (!listen || reply->duration <= *listen))
        heard = std::move(*reply);
    else if (!listen)
    {
        answerWithheld_ = true;
        return Bytes{};
    }
    else
    {
        heard.rfStatus = kRfStatusTimeout;
        heard.duration = *listen;
    }
    commandTime_ = heard.duration;
    const size_t headSize = HasFeature(kFeatureShortTargetHead) ? 2 : 3;
    Bytes answer(heard.head.begin(), heard.head.begin() + static_cast<std::ptrdiff_t>(headSize));
    PutLe32(answer, heard.rfStatus);
    Append(answer, heard.data, kChipMaxRfData);
    return answer;
}

ChipAnswer ReaderChip::TargetWriteRegisters(std::span<const uint8_t> parameters)
{
    if (parameters.size() < kChipAccessValueSize)
        return std::nullopt;
    auto lists = ParseEntryLists(parameters.subspan(kChipAccessValueSize), 1);
    if (!lists)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_TARGET_WRITE_REGISTERS]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!AccessValueAccepted(parameters) || (*lists)[0].size() > kChipMaxRegisterEntries)
        return Status(kChipStatusRefused);
    targetRegisterRecord_ = {std::move((*lists)[0]), {}};
    return Status(kChipStatusOk);
}

ChipAnswer ReaderChip::TargetReadRegisters(std::span<const uint8_t> parameters)
{
    if (parameters.size() != kChipAccessValueSize)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_TARGET_READ_REGISTERS]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!AccessValueAccepted(parameters))
        return Status(kChipStatusRefused);
    Bytes answer = Status(kChipStatusOk);
    AppendEntries(answer, targetRegisterRecord_.first);
    return answer;
}

ChipAnswer ReaderChip::SamExchange(std::span<const uint8_t> parameters)
{
    if (parameters.size() > kChipMaxSamAnswer)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_SAM_EXCHANGE]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!sam_)
        return Status(samAbsentStatus_);
    const SamReply reply = sam_->Exchange(parameters);
    if (reply.status != kChipStatusOk)
        return Status(reply.status);
    Bytes answer = Status(kChipStatusOk);
    Append(answer, reply.data, kChipMaxSamAnswer);
    return answer;
}

ChipAnswer ReaderChip::SamOperation(std::span<const uint8_t> parameters)
{
    if (parameters.empty() || parameters.size() - 1 > kMaxSamOperationData)
        return std::nullopt;
    if (const uint8_t refusal = commandStatus_[CHIPCMD_SAM_OPERATION]; refusal != kChipStatusOk)
        return Status(refusal);
    if (!sam_)
        return Status(samAbsentStatus_);
    const SamReply reply = sam_->Operation(parameters[0], parameters.subspan(1));
    if (reply.status != kChipStatusOk)
        return Status(reply.status);
    Bytes answer = {kChipStatusOk, parameters[0]};
    Append(answer, reply.data, kMaxSamOperationData);
    return answer;
}

ChipAnswer ReaderChip::Diagnose(std::span<const uint8_t> parameters)
{
    if (parameters.empty() || parameters.size() - 1 > kChipMaxDiagnoseAnswer)
        return std::nullopt;
    const uint8_t subTest = parameters[0];
    const std::span<const uint8_t> data = parameters.subspan(1);
    if (subTest == kSubTestTwoByte && data.size() != 2)
        return std::nullopt;
    if (subTest == kSubTestFieldOff1 || subTest == kSubTestFieldOff2)
        SwitchField(false);
    if (subTest == kSubTestField && !fieldRefused_)
    {
        SwitchField(true);
        // Bytes 0 and 1 are a time in chip units, byte 3 the number of rounds.
        if (data.size() >= 4)
            commandTime_ = int64_t{Le16(data, 0)} * kChipUnit * data[3];
    }
    // The answer repeats the sub-test in front of its data.
    Bytes answer = {subTest};
    if (const auto configured = diagnoseAnswers_.find(subTest); configured != diagnoseAnswers_.end())
        Append(answer, configured->second, kChipMaxDiagnoseAnswer);
    else if (subTest == kSubTestTwoByte)
        answer.push_back(0x00);
    else if (subTest == kSubTestFieldOff1)
        answer.resize(1 + kFieldOff1Results, 0x00);
    else if (subTest == kSubTestFieldOff2)
        answer.resize(1 + kFieldOff2Results, 0x00);
    else if (subTest == kSubTestLink)
        answer.push_back(kLinkTestPassed);
    else
        Append(answer, data, kChipMaxDiagnoseAnswer);
    return answer;
}

} // namespace sim

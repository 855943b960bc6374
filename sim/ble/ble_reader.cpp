// The simulated Bluetooth LE reader's GATT server, framing firmware and link timing.
#include "sim/ble/ble_reader.h"

#include "machine/dispatcher.h"
#include "machine/machine.h"
#include "sim/chip/host_frame.h"
#include "sim/rf/card_field.h"

#include <algorithm>

namespace sim
{

namespace bt = machine::bluetooth;

namespace
{

constexpr int64_t kUnit1250us = 12500; // 1.25 ms in 100 ns
constexpr uint16_t kDataDeclarationHandle = 0x0011;
constexpr uint16_t kEventDeclarationHandle = 0x0014;
constexpr uint16_t kWriteDeclarationHandle = 0x0017;
constexpr uint16_t kConfigIndicate = 0x0002;
constexpr uint16_t kConfigNotify = 0x0001;
// The longest frame the firmware waits for; a longer length is line noise.
constexpr size_t kMaxFrameData = 1100;

std::vector<uint8_t> Le16(uint16_t value)
{
    return {uint8_t(value & 0xFF), uint8_t(value >> 8)};
}

uint16_t ReadLe16(std::span<const uint8_t> bytes, size_t at)
{
    return uint16_t(bytes[at] | (bytes[at + 1] << 8));
}

} // namespace

ChipIdentity BleReaderChipIdentity()
{
    ChipIdentity identity;
    identity.infoBlock[14] = kBleChipModel[0];
    identity.infoBlock[15] = kBleChipModel[1];
    identity.secondVersion = kBleChipSecondVersion;
    identity.commandTypes = kBleChipCommandTypes;
    identity.protocolDefaults[rf::kItemEveryAnswer] = 1;
    return identity;
}

BleReader::BleReader(BleReaderConfig config) : config_(std::move(config)), chip_(config_.chip), link_(config_.link)
{
    machine::InitEvent(&wake_, false, false);
    chip_.RegisterCommand(kChipCommandSetLinkParameters, [this](std::span<const uint8_t> parameters) -> ChipAnswer {
        if (parameters.size() != 8)
            return std::nullopt;
        std::lock_guard<machine::HostMutex> guard(mutex_);
        uint16_t* fields[] = {&link_.intervalMin, &link_.intervalMax, &link_.latency, &link_.timeoutMultiplier};
        for (size_t i = 0; i < std::size(fields); ++i)
            if (const uint16_t value = ReadLe16(parameters, 2 * i); value != kLinkParameterUnchanged)
                *fields[i] = value;
        return std::vector<uint8_t>{kChipStatusOk};
    });
    chip_.RegisterCommand(kChipCommandGetLinkParameters, [this](std::span<const uint8_t> parameters) -> ChipAnswer {
        if (!parameters.empty())
            return std::nullopt;
        std::lock_guard<machine::HostMutex> guard(mutex_);
        std::vector<uint8_t> answer = {kChipStatusOk};
        for (uint16_t value : {link_.intervalMax, link_.latency, link_.timeoutMultiplier})
            for (uint8_t byte : Le16(value))
                answer.push_back(byte);
        return answer;
    });
    if (config_.paired)
        Pair();
    firmware_ = machine::StartThread(machine::SystemProcess(), "BLE reader firmware", [this] { FirmwareLoop(); });
}

BleReader::~BleReader()
{
    if (Paired())
        Unpair();
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        stop_ = true;
    }
    Wake();
    machine::JoinThread(firmware_);
    machine::ReleaseThread(firmware_);
}

void BleReader::Pair()
{
    bt::DeviceConfig device{config_.address, config_.containerId, config_.name, config_.authenticated};
    bt::Device* made = bt::AddDevice(device, this);
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device_ = made;
    }
    if (config_.connected)
        bt::SetConnected(made, true);
}

void BleReader::Unpair()
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device = device_;
        device_ = nullptr;
        ForgetLinkLocked();
    }
    if (device != nullptr)
        bt::RemoveDevice(device);
}

bool BleReader::Paired() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return device_ != nullptr;
}

void BleReader::DropLink()
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device = device_;
        ForgetLinkLocked();
    }
    if (device != nullptr)
        bt::SetConnected(device, false);
}

void BleReader::RestoreLink()
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device = device_;
    }
    if (device != nullptr)
        bt::SetConnected(device, true);
}

void BleReader::Disappear()
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device = device_;
        ForgetLinkLocked();
    }
    if (device != nullptr)
        bt::SetPresent(device, false);
}

void BleReader::Reappear(bool connected)
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device = device_;
    }
    if (device == nullptr)
        return;
    bt::SetPresent(device, true);
    if (connected)
        bt::SetConnected(device, true);
}

bool BleReader::Connected() const
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        device = device_;
    }
    return device != nullptr && bt::IsConnected(device);
}

BleLinkParameters BleReader::LinkParameters() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return link_;
}

int64_t BleReader::ConnectionInterval() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return int64_t(std::max<uint16_t>(link_.intervalMax, 6)) * kUnit1250us;
}

bool BleReader::DataIndicationsOn() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return (dataConfig_ & kConfigIndicate) != 0;
}

bool BleReader::EventNotificationsOn() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return (eventConfig_ & kConfigNotify) != 0;
}

std::vector<std::vector<uint8_t>> BleReader::Writes() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return writes_;
}

std::vector<std::vector<uint8_t>> BleReader::Indications() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return indications_;
}

void BleReader::ClearRecord()
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    writes_.clear();
    indications_.clear();
}

void BleReader::InjectIndication(std::vector<uint8_t> value)
{
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        outgoing_.push_back(Outgoing{std::move(value), machine::Now()});
    }
    Wake();
}

void BleReader::SendEvent(std::span<const uint8_t> value)
{
    bt::Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        if ((eventConfig_ & kConfigNotify) == 0)
            return;
        device = device_;
    }
    if (device != nullptr)
        bt::SendValue(device, kBleEventValueHandle, value);
}

std::vector<bt::ServiceRecord> BleReader::Database()
{
    const bt::DescriptorRecord dataConfig{bt::ShortUuid(bt::kClientCharacteristicConfiguration), kBleDataConfigHandle};
    const bt::DescriptorRecord eventConfig{bt::ShortUuid(bt::kClientCharacteristicConfiguration),
                                           kBleEventConfigHandle};
    bt::ServiceRecord service{bt::LongUuid(kBleReaderServiceUuid), kBleServiceHandle, {}};
    service.characteristics.push_back(bt::CharacteristicRecord{bt::LongUuid(kBleReaderDataUuid), kDataDeclarationHandle,
                                                               kBleDataValueHandle, bt::kPropertyIndicate, {dataConfig}});
    service.characteristics.push_back(bt::CharacteristicRecord{bt::LongUuid(kBleReaderEventUuid),
                                                               kEventDeclarationHandle, kBleEventValueHandle,
                                                               bt::kPropertyNotify, {eventConfig}});
    service.characteristics.push_back(bt::CharacteristicRecord{
        bt::LongUuid(kBleReaderWriteUuid), kWriteDeclarationHandle, kBleWriteValueHandle, bt::kPropertyWrite, {}});
    return {service};
}

bt::AttStatus BleReader::Write(uint16_t handle, std::span<const uint8_t> value, bool withResponse)
{
    if (!withResponse)
        return bt::AttStatus::RequestNotSupported;
    if (value.size() > kBleMaxValue)
        return bt::AttStatus::InvalidAttributeValueLength;
    const int64_t interval = ConnectionInterval();
    // The request waits for the reader's next listening event; its response comes one event later.
    machine::Sleep100ns(int64_t(LinkParameters().latency + 1) * interval + interval);
    std::vector<std::vector<uint8_t>> frames;
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        if (handle == kBleDataConfigHandle || handle == kBleEventConfigHandle)
        {
            if (value.size() != 2)
                return bt::AttStatus::InvalidAttributeValueLength;
            (handle == kBleDataConfigHandle ? dataConfig_ : eventConfig_) = ReadLe16(value, 0);
            return bt::AttStatus::Success;
        }
        if (handle != kBleWriteValueHandle)
            return bt::AttStatus::WriteNotPermitted;
        writes_.emplace_back(value.begin(), value.end());
        stream_.insert(stream_.end(), value.begin(), value.end());
        frames = TakeFramesLocked();
    }
    for (const std::vector<uint8_t>& frame : frames)
    {
        const ChipWriteResult result = chip_.Write(frame);
        QueueChipOutput(machine::Now() + result.answerDelay);
    }
    return bt::AttStatus::Success;
}

bt::AttStatus BleReader::Read(uint16_t handle, std::vector<uint8_t>* value)
{
    const int64_t interval = ConnectionInterval();
    machine::Sleep100ns(int64_t(LinkParameters().latency + 1) * interval + interval);
    std::lock_guard<machine::HostMutex> guard(mutex_);
    if (handle == kBleDataConfigHandle)
        *value = Le16(dataConfig_);
    else if (handle == kBleEventConfigHandle)
        *value = Le16(eventConfig_);
    else
        return bt::AttStatus::ReadNotPermitted;
    return bt::AttStatus::Success;
}

std::vector<std::vector<uint8_t>> BleReader::TakeFramesLocked()
{
    std::vector<std::vector<uint8_t>> frames;
    for (;;)
    {
        // Bytes before a start code cannot begin a frame; keep the two last ones, which may start the next.
        size_t start = 0;
        while (start + 3 <= stream_.size() &&
               !(stream_[start] == 0x00 && stream_[start + 1] == 0x00 && stream_[start + 2] == 0xFF))
            ++start;
        if (start + 3 > stream_.size())
        {
            if (stream_.size() > 2)
                stream_.erase(stream_.begin(), stream_.end() - 2);
            return frames;
        }
        stream_.erase(stream_.begin(), stream_.begin() + std::ptrdiff_t(start));
        if (stream_.size() < 5)
            return frames;
        size_t total = 0;
        const uint8_t lengthByte = stream_[3];
        const uint8_t checkByte = stream_[4];
        if ((lengthByte == 0x00 && checkByte == 0xFF) || (lengthByte == 0xFF && checkByte == 0x00))
            total = 6; // acknowledgement or negative acknowledgement
        else if (lengthByte == 0xFF && checkByte == 0xFF)
        {
            if (stream_.size() < 8)
                return frames;
            const size_t length = size_t(stream_[5] | (stream_[6] << 8));
            if (length > kMaxFrameData)
            {
                stream_.erase(stream_.begin()); // not a frame after all: look for the next start code
                continue;
            }
            total = 8 + length + 2;
        }
        else
            total = 5 + lengthByte + 2;
        if (stream_.size() < total)
            return frames;
        frames.emplace_back(stream_.begin(), stream_.begin() + std::ptrdiff_t(total));
        stream_.erase(stream_.begin(), stream_.begin() + std::ptrdiff_t(total));
    }
}

void BleReader::QueueChipOutput(int64_t answerAt)
{
    std::vector<std::vector<uint8_t>> frames;
    while (std::optional<std::vector<uint8_t>> frame = chip_.Read())
        frames.push_back(std::move(*frame));
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        // The chip dropped what the host had not read when it took the new frame; so does the firmware.
        outgoing_.clear();
        const int64_t now = machine::Now();
        for (const std::vector<uint8_t>& frame : frames)
        {
            const bool ack = frame.size() == kChipAckFrame.size() && std::equal(frame.begin(), frame.end(),
                                                                                 kChipAckFrame.begin());
            for (size_t at = 0; at < frame.size(); at += kBleMaxValue)
            {
                const size_t piece = std::min(kBleMaxValue, frame.size() - at);
                outgoing_.push_back(Outgoing{std::vector<uint8_t>(frame.begin() + std::ptrdiff_t(at),
                                                                  frame.begin() + std::ptrdiff_t(at + piece)),
                                             ack ? now : answerAt});
            }
        }
    }
    Wake();
}

void BleReader::ForgetLinkLocked()
{
    stream_.clear();
    outgoing_.clear();
}

void BleReader::Wake()
{
    machine::SetEvent(&wake_);
}

void BleReader::FirmwareLoop()
{
    for (;;)
    {
        int64_t deadline = machine::kInfinite;
        int64_t interval = 0;
        {
            std::lock_guard<machine::HostMutex> guard(mutex_);
            if (stop_)
                return;
            if (!outgoing_.empty())
            {
                deadline = outgoing_.front().notBefore;
                interval = int64_t(std::max<uint16_t>(link_.intervalMax, 6)) * kUnit1250us;
            }
        }
        if (deadline > machine::Now())
        {
            machine::WaitObject* objects[1] = {&wake_};
            machine::WaitForObjects(objects, 1, false, deadline, "BLE reader firmware");
            continue;
        }
        // One indication per connection event, confirmed within it.
        machine::Sleep100ns(interval);
        std::vector<uint8_t> value;
        bt::Device* device = nullptr;
        {
            std::lock_guard<machine::HostMutex> guard(mutex_);
            if (outgoing_.empty() || outgoing_.front().notBefore > machine::Now())
                continue; // dropped or replaced meanwhile
            value = std::move(outgoing_.front().value);
            outgoing_.pop_front();
            if (device_ == nullptr || (dataConfig_ & kConfigIndicate) == 0)
                continue;
            device = device_;
            indications_.push_back(value);
        }
        bt::SendValue(device, kBleDataValueHandle, value);
    }
}

} // namespace sim

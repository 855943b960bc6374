#include "sim/app/ble_app.h"

#include "cfgmgr32.h"
#include "windows.h"

#include "common/chip_frame.h"
#include "common/ioctl_codes.h"
#include "common/rw_command_set.h"

#include <mutex>

namespace app::ble
{

namespace
{

constexpr uint8_t kAuthenticated[] = {0x05, 0x00};
constexpr size_t kIdentitySize = 8;

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

bool SameGuid(const GUID& guid, const InterfaceId& id)
{
    return guid.Data1 == id.data1 && guid.Data2 == id.data2 && guid.Data3 == id.data3 &&
           std::equal(guid.Data4, guid.Data4 + 8, id.data4);
}

} // namespace

InterfaceId ReaderInterface()
{
    return {0x69360801, 0x7450, 0x496B, {0x98, 0xBD, 0x37, 0x80, 0xC2, 0x0F, 0x28, 0x70}};
}

Bytes HostFrame(const Bytes& data)
{
    Bytes frame(data.size() + CHIP_FRAME_OVERHEAD);
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), uint32_t(data.size()), frame.data(), uint32_t(frame.size()), &length))
        return data;
    frame.resize(length);
    return frame;
}

DeviceEvents::~DeviceEvents()
{
    Unregister();
}

bool DeviceEvents::Register(void* handle)
{
    // A registration hears only its own events: a count to wait for starts from nothing.
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        events_.clear();
    }
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = handle;
    const auto callback = [](HCMNOTIFICATION notification, PVOID context, CM_NOTIFY_ACTION action,
                             PCM_NOTIFY_EVENT_DATA data, DWORD size) -> DWORD {
        return DWORD(Callback(notification, context, int(action), data, size));
    };
    return CM_Register_Notification(&filter, this, callback, &registration_) == CR_SUCCESS;
}

void DeviceEvents::Unregister()
{
    if (registration_ != nullptr)
        CM_Unregister_Notification(registration_);
    registration_ = nullptr;
}

std::vector<Bytes> DeviceEvents::Taken()
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    return events_;
}

bool DeviceEvents::WaitFor(size_t count, uint32_t timeoutMs)
{
    constexpr uint32_t kStepMs = 10;
    for (uint32_t waited = 0; waited < timeoutMs && Taken().size() < count; waited += kStepMs)
        Sleep(kStepMs);
    return Taken().size() >= count;
}

unsigned long DeviceEvents::Callback(HCMNOTIFICATION__*, void* context, int action, void* data, unsigned long)
{
    auto* self = static_cast<DeviceEvents*>(context);
    const auto* event = static_cast<const CM_NOTIFY_EVENT_DATA*>(data);
    if (action != CM_NOTIFY_ACTION_DEVICECUSTOMEVENT || !SameGuid(event->u.DeviceHandle.EventGuid, kReaderEvent))
        return ERROR_SUCCESS;
    std::lock_guard<machine::HostMutex> guard(self->lock_);
    self->events_.emplace_back(event->u.DeviceHandle.Data, event->u.DeviceHandle.Data + event->u.DeviceHandle.DataSize);
    return ERROR_SUCCESS;
}

IoctlResult ReaderFile::Control(uint32_t code, const Bytes& input, uint32_t outputSize)
{
    return app::Control(handle_, code, input, outputSize);
}

uint32_t ReaderFile::LastError()
{
    const IoctlResult result = Control(IOCTL_RW_GET_LAST_ERROR, {}, 4);
    if (!result.ok || result.output.size() != 4)
        return ~0u;
    return uint32_t(result.output[0] | result.output[1] << 8 | result.output[2] << 16 | result.output[3] << 24);
}

std::optional<Bytes> ReaderFile::Command(const Bytes& data)
{
    const auto failed = [this](uint32_t code) {
        error = code;
        return std::nullopt;
    };
    const TransferResult written = app::Write(handle_, HostFrame(data));
    if (!written.ok)
        return failed(written.error);
    const TransferResult ack = app::Read(handle_, CHIP_ACK_FRAME_SIZE);
    if (!ack.ok)
        return failed(ack.error);
    const TransferResult head = app::Read(handle_, CHIP_FRAME_DATA_OFFSET);
    if (!head.ok || head.data.size() != CHIP_FRAME_DATA_OFFSET)
        return failed(head.error);
    const TransferResult rest = app::Read(handle_, head.data[3] + 2u);
    if (!rest.ok || rest.data.size() < 2)
        return failed(rest.error);
    Bytes answer(rest.data.begin(), rest.data.end() - 2);
    if (answer.size() >= RW_TV_END && data[0] != RWCMD_IDENTIFY && data[0] != RWCMD_CHALLENGE &&
        data[0] != RWCMD_AUTHENTICATE)
        counter_ = uint16_t(answer[1] | answer[2] << 8);
    return answer;
}

bool ReaderFile::Authenticate(const Bytes& hostValue)
{
    const std::optional<Bytes> identified = Command({RWCMD_IDENTIFY, 0x00, 0x00});
    if (!identified || identified->size() < 1 + kIdentitySize)
        return false;
    identity_.assign(identified->begin() + 1, identified->begin() + 1 + kIdentitySize);
    hostValue_ = hostValue;
    const std::optional<Bytes> challenged = Command(Session(RWCMD_CHALLENGE, hostValue));
    if (!challenged || challenged->size() <= 9)
        return false;
    const std::optional<Bytes> done = Command(Session(RWCMD_AUTHENTICATE, Bytes(challenged->begin() + 9, challenged->end())));
    counter_ = 0;
    return done && *done == Bytes(kAuthenticated, kAuthenticated + sizeof kAuthenticated);
}

Bytes ReaderFile::WithTv(uint8_t code, const Bytes& rest)
{
    counter_ = uint16_t(counter_ + 1);
    const Bytes sessionBytes(hostValue_.begin() + 2, hostValue_.end());
    return Join({{code, uint8_t(counter_), uint8_t(counter_ >> 8)}, sessionBytes, rest});
}

Bytes ReaderFile::Session(uint8_t code, const Bytes& value) const
{
    return Join({{code, 0x00, 0x00}, identity_, value});
}

} // namespace app::ble

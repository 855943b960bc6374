// The Bluetooth-specific operations of the emulator: the reader's initialisation after an open, its link
// parameters, the maintenance command, and the driver's settings they take.
#include "ble/rw_emulator.h"

#include "windows.h"

#include <algorithm>

namespace
{

constexpr uint32_t kStartTimeoutMs = 2400;
constexpr uint32_t kLinkTimeoutMs = 1800;
constexpr uint32_t kInfoTimeoutMs = 3600;
constexpr uint32_t kMaintenanceTimeoutMs = 1600;
// The information bytes an initialisation gives back: the chip model, and the block's last two bytes.
constexpr size_t kInfoBytes[] = {14, 15, 30, 31};

// The DWORD bit of a value type: REG_DWORD and the types behind it.
constexpr DWORD kDwordTypeBit = 0x4;

// The value's data as a number when its type is one: the low 16 bits of a REG_DWORD (or a type sharing its bit)
// as stored, of a REG_DWORD_BIG_ENDIAN most significant byte first. Anything else keeps the default.
void ReadParameter(HKEY key, const char* name, uint16_t* field)
{
    BYTE data[4] = {};
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS)
        return;
    if (type == REG_DWORD_BIG_ENDIAN)
        *field = uint16_t(data[2] << 8 | data[3]);
    else if ((type & kDwordTypeBit) != 0)
        *field = uint16_t(data[0] | data[1] << 8);
}

// The driver's Parameters key, closed at the end of the scope; null when it cannot be opened.
class ParametersKey
{
  public:
    ParametersKey()
    {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverParametersKey, 0, KEY_READ, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~ParametersKey()
    {
        if (key_ != nullptr)
            RegCloseKey(key_);
    }
    ParametersKey(const ParametersKey&) = delete;
    ParametersKey& operator=(const ParametersKey&) = delete;
    HKEY Get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

} // namespace

void ReadLinkParameters(uint16_t* intervalMin, uint16_t* intervalMax, uint16_t* slaveLatency,
                        uint16_t* timeoutMultiplier)
{
    const ParametersKey key;
    if (key.Get() == nullptr)
        return;
    ReadParameter(key.Get(), "interval_min", intervalMin);
    ReadParameter(key.Get(), "interval_max", intervalMax);
    ReadParameter(key.Get(), "slave_latency", slaveLatency);
    ReadParameter(key.Get(), "timeout_multiplier", timeoutMultiplier);
}

ChipAccessKeyTable ReadAccessKeys()
{
    ChipAccessKeyTable keys = ChipAccessKeyRows();
    const ParametersKey key;
    if (key.Get() == nullptr)
        return keys;
    BYTE data[kChipAccessKeyRows * 16] = {};
    const AutoWipe wipeData(data);
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    // Only a value of exactly the three keys replaces them: a part of one is no key.
    if (RegQueryValueExA(key.Get(), kAccessKeysValue, nullptr, &type, data, &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != sizeof(data))
        return keys;
    for (size_t row = 0; row < kChipAccessKeyRows; ++row)
    {
        std::copy(data + 16 * row, data + 16 * (row + 1), keys[row].key.begin());
        keys[row].provisioned = true;
    }
    return keys;
}

bool TolvarRwEmulator::InitializeReader(uint32_t waitTimeout, uint32_t exchangeTimeout, uint32_t rfTimeout,
                                        uint8_t* info, RwErrorNumber& error)
{
    waitTimeout_ = WaitRule(waitTimeout);
    const Time deadline(waitTimeout_);
    const uint32_t startTimeout = std::max(exchangeTimeout, kStartTimeoutMs);
    const uint32_t linkTimeout = std::max(exchangeTimeout, kLinkTimeoutMs);
    if (!CheckReady(error))
        return false;
    if (!Lock(deadline, error))
        return false;
    AutoRelLockable locked(this);
    channel_.SetUp(raw_);
    cards_.SetUp(&channel_);
    std::array<uint8_t, 32> block{};
    const ChipStatus status = [&] {
        if (const ChipStatus started = channel_.StartLink(startTimeout); started != ChipOk)
            return started;
        if (const ChipStatus linked = channel_.SetLinkParameters(link_.Values(), linkTimeout); linked != ChipOk)
            return linked;
        if (const ChipStatus settled = channel_.ApplyStartupSettings(accessKeys_, startTimeout); settled != ChipOk)
            return settled;
        chipMode_ = 1;
        return info != nullptr ? channel_.ReadInfoBlock(&block, kInfoTimeoutMs) : ChipOk;
    }();
    if (status != ChipOk)
    {
        // Whatever the channel said, the initialisation failed as a whole.
        error = RwErrInitialize;
        LinkCheck();
        return false;
    }
    if (info != nullptr)
        for (size_t i = 0; i < std::size(kInfoBytes); ++i)
            info[i] = block[kInfoBytes[i]];
    locked.Dismiss();
    return Unlock(error);
}

bool TolvarRwEmulator::SetLinkParameters(const std::array<uint16_t, 4>& values, uint32_t exchangeTimeout,
                                         RwErrorNumber& error)
{
    const uint32_t timeout = OperationTimeout(exchangeTimeout);
    if (!ReadyInSession(error))
        return false;
    return WithReader(error, [&](RwErrorNumber& failure) {
        const ChipStatus status = channel_.SetLinkParameters(values, timeout);
        return status == ChipOk || ChipFailed(status, failure);
    });
}

bool TolvarRwEmulator::GetLinkParameters(std::array<uint16_t, 3>& values, uint32_t exchangeTimeout,
                                         RwErrorNumber& error)
{
    const uint32_t timeout = OperationTimeout(exchangeTimeout);
    if (!ReadyInSession(error))
        return false;
    std::array<uint16_t, 3> read{};
    if (!WithReader(error, [&](RwErrorNumber& failure) {
            const ChipStatus status = channel_.GetLinkParameters(&read[0], &read[1], &read[2], timeout);
            return status == ChipOk || ChipFailed(status, failure);
        }))
        return false;
    values = read;
    return true;
}

bool TolvarRwEmulator::RunMaintenanceCommand(const uint8_t* block128, uint16_t first, uint16_t second,
                                             uint32_t exchangeTimeout, RwErrorNumber& error)
{
    const uint32_t timeout = std::max(OperationTimeout(exchangeTimeout), kMaintenanceTimeoutMs);
    if (!ReadyInSession(error))
        return false;
    return WithReader(error, [&](RwErrorNumber& failure) {
        const ChipStatus status = channel_.Maintenance(block128, first, second, timeout);
        return status == ChipOk || ChipFailed(status, failure);
    });
}

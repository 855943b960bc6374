// The simulated Bluetooth LE reader: a GATT server in front of the same reader chip the USB reader carries, paired
// with the machine's Bluetooth LE stack.
//
// The reader service 233E8100-3A1B-1C59-9BEE-180373DD03A1 has three characteristics:
// - data (…8101): indications, each one piece of the chip's byte stream towards the host; the client configuration
//   descriptor must have indications on, or nothing is sent;
// - event (…8102): notifications; the reader sends one only when a test asks (SendEvent);
// - write (…8103): write with response; each value is one piece of at most 20 bytes (a longer one is refused with
//   InvalidAttributeValueLength, as the 23-byte ATT MTU refuses it) of the host's byte stream.
// The reader's firmware cuts the written stream into frames (bytes that cannot start a frame are dropped as line
// noise, a frame is handed to the chip once it is whole) and sends the chip's output back: the acknowledgement as
// a value of its own, then each answer frame in pieces of at most 20 bytes, one indication per connection event,
// once the chip's own time for the command has passed.
//
// Timing, on the machine's clock: the connection interval is interval_max x 1.25 ms of the link parameters (the
// host takes the slowest interval the reader allows), a write waits for the reader's next listening event (up to
// latency + 1 intervals) and for its response one interval later, an indication takes one interval. The firmware
// answers chip command 0x1C (set link parameters: four 16-bit values, 0xFFFF leaving one as it is) and 0x52 (get:
// status, interval, latency, supervision time-out) itself.
//
// Link behaviour: DropLink and RestoreLink take the link down and up (the reader stays paired and present: the
// stack may bring it back on demand only once it is restored); Disappear and Reappear take the reader's device nodes
// away and back, already connected or not. A dropped link loses the frame being written and every value not yet
// indicated.
#pragma once

#include "machine/bluetooth.h"
#include "machine/dispatcher.h"
#include "machine/scheduler.h"
#include "sim/chip/reader_chip.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace machine
{
struct ThreadObject;
}

namespace sim
{

inline constexpr GUID kBleReaderServiceUuid = {0x233E8100, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};
inline constexpr GUID kBleReaderDataUuid = {0x233E8101, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};
inline constexpr GUID kBleReaderEventUuid = {0x233E8102, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};
inline constexpr GUID kBleReaderWriteUuid = {0x233E8103, 0x3A1B, 0x1C59, {0x9B, 0xEE, 0x18, 0x03, 0x73, 0xDD, 0x03, 0xA1}};

// Attribute handles of the reader's database.
inline constexpr uint16_t kBleServiceHandle = 0x0010;
inline constexpr uint16_t kBleDataValueHandle = 0x0012;
inline constexpr uint16_t kBleDataConfigHandle = 0x0013;
inline constexpr uint16_t kBleEventValueHandle = 0x0015;
inline constexpr uint16_t kBleEventConfigHandle = 0x0016;
inline constexpr uint16_t kBleWriteValueHandle = 0x0018;

// The largest value of one write or indication.
inline constexpr size_t kBleMaxValue = 20;

inline constexpr uint8_t kChipCommandSetLinkParameters = 0x1C;
inline constexpr uint8_t kChipCommandGetLinkParameters = 0x52;
// A value of the set command that leaves its link parameter as it is.
inline constexpr uint16_t kLinkParameterUnchanged = 0xFFFF;

struct BleLinkParameters
{
    uint16_t intervalMin = 6; // 1.25 ms units
    uint16_t intervalMax = 12;
    uint16_t latency = 0;              // connection events the reader may skip
    uint16_t timeoutMultiplier = 960; // 10 ms units
    bool operator==(const BleLinkParameters&) const = default;
};

// The chip inside the Bluetooth LE reader: the model (information block bytes 14 and 15) and the second version its
// configuration key belongs to, command type 3, the one its host link runs on, beside the types 0 to 2, and the
// protocol item the reader's firmware sets at power-on so that a poll returns the answer of every time slot.
inline constexpr uint8_t kBleChipModel[] = {0x00, 0x13};
inline constexpr uint16_t kBleChipSecondVersion = 0x0200;
inline constexpr uint64_t kBleChipCommandTypes = 0x0F;
ChipIdentity BleReaderChipIdentity();
// The configuration access keys the readers' maker provisions, as an installation writes them to the driver's
// ConfigAccessKeys setting: 16 bytes for each chip model and version, 00 07 / 01 02, 00 13 / 02 00 (this reader's
// chip) and 00 14 / 03 00, in that order. Placeholders, not a real chip's; the simulated chip takes any key unless
// a test names the one it wants.
inline constexpr std::array<uint8_t, 48> kBleProvisionedAccessKeys = {
    0x4D, 0x4C, 0x4B, 0x2D, 0x30, 0x30, 0x30, 0x37, 0x2D, 0x30, 0x31, 0x30, 0x32, 0x2D, 0x50, 0x48,
    0x4D, 0x4C, 0x4B, 0x2D, 0x30, 0x30, 0x31, 0x33, 0x2D, 0x30, 0x32, 0x30, 0x30, 0x2D, 0x50, 0x48,
    0x4D, 0x4C, 0x4B, 0x2D, 0x30, 0x30, 0x31, 0x34, 0x2D, 0x30, 0x33, 0x30, 0x30, 0x2D, 0x50, 0x48};

struct BleReaderConfig
{
    uint64_t address = 0x0A1B2C3D4E5Full;
    GUID containerId = {0x5A3E0001, 0x0000, 0x4000, {0x80, 0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
    std::u16string name = u"Simulated BLE NFC Reader";
    // Paired at construction (and, when connected, with its link up).
    bool paired = true;
    bool connected = true;
    bool authenticated = true;
    ChipIdentity chip = BleReaderChipIdentity();
    BleLinkParameters link;
};

class BleReader : public machine::bluetooth::IPeripheral
{
  public:
    // Needs a booted machine; starts the firmware's host thread.
    explicit BleReader(BleReaderConfig config = {});
    ~BleReader() override;
    BleReader(const BleReader&) = delete;
    BleReader& operator=(const BleReader&) = delete;

    ReaderChip& Chip() { return chip_; }
    const BleReaderConfig& Config() const { return config_; }

    void Pair();
    void Unpair();
    bool Paired() const;
    void DropLink();
    void RestoreLink();
    void Disappear();
    void Reappear(bool connected);
    bool Connected() const;

    BleLinkParameters LinkParameters() const;
    // The connection interval now, in 100 ns units.
    int64_t ConnectionInterval() const;
    bool DataIndicationsOn() const;
    bool EventNotificationsOn() const;
    // Every value written to the write characteristic, in order.
    std::vector<std::vector<uint8_t>> Writes() const;
    // Every value indicated on the data characteristic, in order.
    std::vector<std::vector<uint8_t>> Indications() const;
    void ClearRecord();
    // A value on the data characteristic outside the chip's stream (the reader's own noise), after what is queued.
    void InjectIndication(std::vector<uint8_t> value);
    void SendEvent(std::span<const uint8_t> value);

    // IPeripheral
    std::vector<machine::bluetooth::ServiceRecord> Database() override;
    machine::bluetooth::AttStatus Write(uint16_t handle, std::span<const uint8_t> value, bool withResponse) override;
    machine::bluetooth::AttStatus Read(uint16_t handle, std::vector<uint8_t>* value) override;

  private:
    struct Outgoing
    {
        std::vector<uint8_t> value;
        int64_t notBefore; // interrupt time
    };

    void FirmwareLoop();
    // Cuts whole frames off the written stream; returns them in order.
    std::vector<std::vector<uint8_t>> TakeFramesLocked();
    void QueueChipOutput(int64_t answerAt);
    void ForgetLinkLocked();
    void Wake();

    BleReaderConfig config_;
    ReaderChip chip_;
    machine::bluetooth::Device* device_ = nullptr;
    machine::ThreadObject* firmware_ = nullptr;
    machine::WaitObject wake_{};

    mutable machine::HostMutex mutex_;
    BleLinkParameters link_;
    uint16_t dataConfig_ = 0;
    uint16_t eventConfig_ = 0;
    bool stop_ = false;
    std::vector<uint8_t> stream_;
    std::deque<Outgoing> outgoing_;
    std::vector<std::vector<uint8_t>> writes_;
    std::vector<std::vector<uint8_t>> indications_;
};

} // namespace sim

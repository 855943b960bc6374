// The simulated USB reader below the package's filter: the reader's own USB function driver, a plain WDM driver on
// the host, with the reader chip behind its bulk pipes.
//
// What the driver does with each request:
// - create: accepted in every state but removal and unplug; FsContext of the file object gets the process that
//   opened it. "\+filter" is the filter's private open; every name is accepted, since the filter above has already
//   judged it. Cleanup ends the waits of that file's reads and writes with STATUS_CANCELLED; close only records.
// - write: one chip frame. The bytes reach the chip once the bus has carried them (usb_timing.h).
// - read: the chip's next frame for the host, once it is readable; waits until then, bounded by the time-out set
//   with kLowerSetTimeout (kLowerInfiniteTimeout: no bound). Nothing in time: STATUS_IO_TIMEOUT, exactly at the
//   time-out. A buffer smaller than the frame gets what fits and STATUS_BUFFER_OVERFLOW; the rest of the frame is
//   lost, as it is when a bulk transfer overruns its buffer. A read or write without a buffer (length 0):
//   STATUS_INVALID_PARAMETER.
// - device control: the private codes of lower_interface.h. Input must have exactly the size the code takes
//   (STATUS_INVALID_PARAMETER otherwise, also for values out of range); output must have at least the size the code
//   returns (STATUS_BUFFER_TOO_SMALL otherwise) and receives exactly that many bytes. The descriptor and the product
//   name are caller-sized: any output of one byte or more gets what fits of them. Vendor codes are recorded and
//   answered by the vendor handler or the configured status. Any other code: STATUS_INVALID_DEVICE_REQUEST.
// - I/O before the device has started, or after it was stopped: STATUS_DEVICE_NOT_READY. After surprise removal or
//   removal: STATUS_DELETE_PENDING. While unplugged: the unplug status. Waiting reads and writes end with the same
//   status the moment the state changes. Cleanup and close always succeed.
// - PnP, power and WMI requests are recorded and passed to the physical device below. The driver registers its own
//   device interface (kUsbReaderInterfaceGuid), enabled while the device is started.
//
// Requests run on the caller's thread: a read blocks its caller in a host wait, and can be cancelled while it waits.
#pragma once

#include "wdm.h"

#include "machine/dispatcher.h"
#include "machine/pnp.h"
#include "machine/scheduler.h"
#include "sim/app/reader_app.h"
#include "sim/chip/reader_chip.h"
#include "sim/host/record_log.h"
#include "sim/usb/lower_interface.h"
#include "sim/usb/usb_timing.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim
{

// The standard 18-byte USB device descriptor the reader reports for descriptor selector 0.
std::vector<uint8_t> DefaultReaderDeviceDescriptor();

struct UsbReaderConfig
{
    UsbTiming timing;
    // Time-out of frame reads and writes until the filter sets one.
    uint32_t initialTimeoutMs = 5000;

    uint32_t lowerVersion = 0x00020001;
    uint32_t unitNumber = 0;
    uint32_t deviceFlags = 0;
    uint16_t statusWord = 0;
    uint32_t deviceStatus = 0;
    // The reader reports ready (kLowerFlagReaderReady) this long after the device started.
    int64_t readyDelay = 0;
    bool readerFailed = false;
    // Further bits of the flags word, reported as they are.
    uint32_t extraFlags = 0;
    uint32_t readerCode = 0x00000001;
    // Descriptor selector -> bytes; an unlisted selector is STATUS_INVALID_PARAMETER.
    std::map<uint8_t, std::vector<uint8_t>> descriptors = {{0, DefaultReaderDeviceDescriptor()}};
    // Up to 8 characters; longer serial numbers are cut.
    std::u16string serialNumber = u"00000001";
    // Up to 64 bytes, padded with zeros.
    std::string productName = "Simulated USB NFC Reader";
    uint8_t senseSupported = 0;
    uint32_t senseIdleMs = 60000;
    // The module in the chip's SAM slot; none: an empty slot.
    std::shared_ptr<SamPort> sam;
    uint32_t senseSleepState = 3;
    // Answer of vendor codes without a vendor handler.
    NTSTATUS vendorStatus = STATUS_SUCCESS;
};

struct VendorReply
{
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<uint8_t> output; // cut to the caller's output buffer
};
using VendorHandler = std::function<VendorReply(uint32_t code, std::span<const uint8_t> input, uint32_t outputLength)>;

// What a fault applies to: creates (which take Status faults only), frame writes, frame reads, or one control code.
enum class UsbCallKind
{
    Create,
    Write,
    Read,
    Control,
};

struct UsbCall
{
    UsbCallKind kind = UsbCallKind::Write;
    uint32_t controlCode = 0;

    static UsbCall Create() { return {UsbCallKind::Create, 0}; }
    static UsbCall Write() { return {UsbCallKind::Write, 0}; }
    static UsbCall Read() { return {UsbCallKind::Read, 0}; }
    static UsbCall Control(uint32_t code) { return {UsbCallKind::Control, code}; }
    bool operator==(const UsbCall&) const = default;
};

enum class UsbFaultKind
{
    // The call completes at once with the status and moves no bytes: a write does not reach the chip, a read leaves
    // the chip's frame for the next read, a control code changes nothing.
    Status,
    // The call runs but moves at most `bytes`: a write hands only that much of the frame to the chip, a read
    // delivers the start of the frame (the rest is lost), a control code reports fewer bytes returned.
    Short,
    // Nothing happens until the time-out, then STATUS_IO_TIMEOUT (a read leaves the chip's frame in place). With an
    // infinite time-out the call waits until it is cancelled or the device goes.
    Silence,
    // Reads only: the read delivers `data` at once, whatever the chip has to say (a frame of the chip's that is
    // ready is taken and lost), as a lower driver that hands up any bytes would.
    Replace,
};

struct UsbFault
{
    UsbFaultKind kind = UsbFaultKind::Status;
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t bytes = 0;

    static UsbFault Fail(NTSTATUS status) { return {UsbFaultKind::Status, status, 0}; }
    static UsbFault Short(uint32_t bytes) { return {UsbFaultKind::Short, STATUS_SUCCESS, bytes}; }
    static UsbFault Silence() { return {UsbFaultKind::Silence, STATUS_SUCCESS, 0}; }
    static UsbFault Replace(std::vector<uint8_t> data)
    {
        return {UsbFaultKind::Replace, STATUS_SUCCESS, 0, std::move(data)};
    }

    std::vector<uint8_t> data;
};

enum class UsbRequestKind
{
    Create,
    Cleanup,
    Close,
    Write,
    Read,
    Control,
    Power,
    Pnp,
    SystemControl,
};

// One request as the lower driver saw it, recorded when it completed.
struct UsbRequestRecord
{
    UsbRequestKind kind = UsbRequestKind::Create;
    int64_t arrived = 0;   // virtual time the request reached the driver
    int64_t completed = 0; // virtual time it was completed (or passed down)
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PEPROCESS process = nullptr; // the process the request was sent in
    PFILE_OBJECT fileObject = nullptr;
    // Control code; minor function of PnP, power and WMI requests.
    uint32_t code = 0;
    // Read and write length; output buffer length of a control code.
    uint32_t length = 0;
    std::vector<uint8_t> input;  // bytes written; control input
    // Where a write's bytes lay in the sender's memory (what its MDL described): a test can look at what the sender
    // left there once the request is done. Never read by the simulator.
    const void* senderBuffer = nullptr;
    std::vector<uint8_t> output; // bytes read; control output returned
    std::u16string fileName;     // create
    bool privateOpen = false;    // create of "\+filter"
    POWER_STATE_TYPE powerType = SystemPowerState;
    uint32_t powerState = 0;
    POWER_ACTION powerAction = PowerActionNone;
};

// The driver's own state, as the filter's requests have left it.
struct UsbReaderState
{
    bool started = false;
    bool surpriseRemoved = false;
    bool removed = false;
    bool unplugged = false;
    uint32_t timeoutMs = 0;
    unsigned resets = 0;
    unsigned interfaceRestarts = 0;
    unsigned sessionStarts = 0;
    unsigned sessionEnds = 0;
    uint64_t owner = 0;        // kLowerSetOwner
    uint64_t sessionOwner = 0; // kLowerSetSessionOwner
    uint32_t lastValue = 0;    // kLowerSetValue
    bool senseEnabled = false;
    uint32_t sensePeriod = 0;
    uint8_t senseModeFirst = 0;
    uint8_t senseModeSecond = 0;
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
    unsigned openFiles = 0;
    unsigned privateOpens = 0;
};

// The lower driver's service. One driver object serves every simulated reader: AddDevice finds the reader of a
// physical device by the reader's number, which PrepareDeviceNode leaves in the device's hardware key.
inline constexpr char16_t kUsbReaderServiceName[] = u"SimUsbReader";
inline constexpr char16_t kUsbReaderIdValueName[] = u"SimulatedReaderId";
// The device interface the driver registers on its physical device and enables while the device is started.
// It is the maker's USB reader class, which the maker's older USB reader drivers register too.
inline constexpr GUID kUsbReaderInterfaceGuid = {
    0x0c729742, 0x85a4, 0x4105, {0x8f, 0xcd, 0x57, 0x9e, 0x5f, 0x2d, 0x82, 0x1e}};

// The reader's device node as the PnP manager first sees it: its instance path and hardware identifier, with
// `upperFilter` (the package's driver) above the lower driver.
inline constexpr char16_t kUsbReaderInstancePath[] = u"USB\\VID_0A5C&PID_5800\\0001";
inline machine::pnp::DeviceConfig UsbReaderDeviceConfig(machine::pnp::DriverImage upperFilter)
{
    machine::pnp::DeviceConfig config;
    config.instancePath = kUsbReaderInstancePath;
    config.hardwareIds = {u"USB\\VID_0A5C&PID_5800"};
    config.upperFilters.push_back(std::move(upperFilter));
    return config;
}

// The chip's own register access values the readers' maker provisions, as an installation writes them under the
// USB driver's Parameters key: the field-state value ("RegisterAccessKey") and one value for each row of the
// driver's register patch table, in its order ("QantorRegisterKeys"). Placeholders, not a real chip's; the
// simulated chip takes any value unless a test names the one it wants.
inline constexpr size_t kUsbRegisterPatchRows = 11;
struct UsbRegisterKeys
{
    std::array<uint8_t, kChipAccessValueSize> fieldState;
    std::array<uint8_t, kUsbRegisterPatchRows * kChipAccessValueSize> registerPatch;
};
inline constexpr UsbRegisterKeys kUsbProvisionedRegisterKeys = [] {
    UsbRegisterKeys keys{};
    for (size_t i = 0; i < kChipAccessValueSize; ++i)
        keys.fieldState[i] = uint8_t(i);
    // Row r holds (r + 1) * 0x10 + 0x00 to 0x0F.
    for (size_t at = 0; at < keys.registerPatch.size(); ++at)
        keys.registerPatch[at] = uint8_t((at / kChipAccessValueSize + 1) * 0x10 + at % kChipAccessValueSize);
    return keys;
}();
// The USB driver's service as setup leaves it: its Parameters key, with the maker's provisioned register keys
// written into it. The key's other values are left as they are.
void InstallUsbDriverParameters(std::u16string_view serviceName);

// The same interface class as an application names it (app::FindInterfaces).
inline app::InterfaceId UsbReaderInterfaceId()
{
    app::InterfaceId id{};
    id.data1 = kUsbReaderInterfaceGuid.Data1;
    id.data2 = kUsbReaderInterfaceGuid.Data2;
    id.data3 = kUsbReaderInterfaceGuid.Data3;
    for (size_t i = 0; i < sizeof id.data4; ++i)
        id.data4[i] = kUsbReaderInterfaceGuid.Data4[i];
    return id;
}

// The driver's entry, as the PnP manager loads it: fills the dispatch table and AddDevice.
NTSTATUS UsbReaderDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS UsbReaderAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

class UsbReader
{
  public:
    explicit UsbReader(UsbReaderConfig config = {}, ChipIdentity identity = {});
    // The reader must outlive its device object: destroy it after the device was removed.
    ~UsbReader();
    UsbReader(const UsbReader&) = delete;
    UsbReader& operator=(const UsbReader&) = delete;

    // The image to give the PnP manager as the function driver of this reader's device node.
    static machine::pnp::DriverImage DriverImage();
    // Marks the device node at `instancePath` as this reader's, before the PnP manager creates it.
    void PrepareDeviceNode(std::u16string_view instancePath) const;
    // Plugs the reader in: the device node of `config` with this driver as its function driver (filters as the
    // config gives them), created by the PnP manager. Start, power and removal then go through the PnP manager.
    machine::pnp::Device* Plug(machine::pnp::DeviceConfig config, machine::pnp::Report* report = nullptr);
    // The function device, from AddDevice until removal; null otherwise.
    PDEVICE_OBJECT FunctionDevice() const;

    ReaderChip& Chip() { return chip_; }
    // Tells waiting reads that the chip has queued output outside a host write (answers that take their own time,
    // target-mode activations). Must not be called under the chip's lock.
    void NotifyChipOutput();

    UsbReaderConfig Config() const;
    void UpdateConfig(const std::function<void(UsbReaderConfig&)>& change);
    void SetVendorHandler(VendorHandler handler);

    // Queued behind faults injected earlier for the same call: each matching call consumes one count of the oldest.
    void InjectFault(UsbCall call, UsbFault fault, unsigned calls = 1);
    void ClearFaults();
    // The device physically gone: every call fails with `status` (STATUS_DEVICE_NOT_CONNECTED as the USB stack
    // reports it, or STATUS_DELETE_PENDING as a removed device would), waiting calls at once.
    void SetUnplugged(bool unplugged, NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED);

    UsbReaderState State() const;
    // The newest requests (RecordLog), oldest first.
    std::vector<UsbRequestRecord> Requests() const;
    std::vector<UsbRequestRecord> Requests(UsbRequestKind kind) const;
    void ClearRequests();

  private:
    friend struct UsbLowerDriver;

    // A read or write waiting in the driver. Registered while it waits, so that anything that may let it go on
    // (chip output, cancel, cleanup, removal) can wake it.
    struct Waiter
    {
        machine::WaitObject event{};
        PFILE_OBJECT file = nullptr;
        bool cancelled = false;
    };

    struct FaultEntry
    {
        UsbCall call;
        UsbFault fault;
        unsigned remaining;
    };

    // Frames (usb_reader_frames.cpp).
    NTSTATUS WriteFrame(PIRP irp, const uint8_t* bytes, uint32_t length, ULONG_PTR* written);
    NTSTATUS ReadFrame(PIRP irp, uint8_t* buffer, uint32_t size, ULONG_PTR* read);
    // Runs `body` under the lock with a waiter registered and the IRP cancellable.
    NTSTATUS RunWaiting(PIRP irp, std::unique_lock<machine::HostMutex>& lock,
                        const std::function<NTSTATUS(Waiter&)>& body);
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    int64_t DeadlineLocked() const;
    int64_t NextFrameReadyAtLocked() const;
    // Waits until `deadline` unless woken first; returns with the lock held again.
    void WaitLocked(std::unique_lock<machine::HostMutex>& lock, Waiter& waiter, int64_t deadline);
    // Waits out a silent call: STATUS_IO_TIMEOUT at the time-out, or why it ended sooner.
    NTSTATUS WaitSilenceLocked(std::unique_lock<machine::HostMutex>& lock, Waiter& waiter);
    void WakeAllLocked();
    void CancelFileWaiters(PFILE_OBJECT file);

    // Control codes (usb_reader_control.cpp).
    NTSTATUS Control(PIRP irp, uint32_t code, std::span<const uint8_t> input, uint8_t* output, uint32_t outputLength,
                     ULONG_PTR* returned);
    NTSTATUS PrivateControlLocked(uint32_t code, std::span<const uint8_t> input, uint8_t* output, uint32_t outputLength,
                                  ULONG_PTR* returned);
    uint32_t FlagsWordLocked() const;

    // Device state (usb_reader.cpp).
    static UsbReader* FindById(uint64_t id);
    NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);
    NTSTATUS RefusalLocked() const;
    std::optional<UsbFault> TakeFaultLocked(const UsbCall& call);
    void Record(UsbRequestRecord record);
    NTSTATUS Open(PFILE_OBJECT file, bool privateOpen);
    void Cleanup(PFILE_OBJECT file);
    void Close(PFILE_OBJECT file);
    void Start();
    void Stop();
    void SurpriseRemove();
    // Marks the device removed, wakes every waiting call and returns once no other request is in the driver.
    void RemoveAndDrain();
    void DeviceRemoved();
    void EnterRequest();
    void LeaveRequest();
    void SetPowerState(POWER_STATE_TYPE type, POWER_STATE state);

    const uint64_t id_;
    mutable machine::HostMutex mutex_;
    UsbReaderConfig config_;
    VendorHandler vendorHandler_;
    ReaderChip chip_;
    PDEVICE_OBJECT device_ = nullptr;

    UsbReaderState state_;
    int64_t startedAt_ = 0;
    NTSTATUS unplugStatus_ = STATUS_DEVICE_NOT_CONNECTED;

    // Readiness of the chip's output: the first frame after a write is its acknowledgement.
    int64_t ackReadyAt_ = 0;
    int64_t answerReadyAt_ = 0;
    unsigned framesSinceWrite_ = 0;

    std::vector<Waiter*> waiters_;
    std::deque<FaultEntry> faults_;
    std::map<PFILE_OBJECT, bool> openFiles_; // file object -> private open

    unsigned inFlight_ = 0;
    machine::WaitObject drained_{};

    RecordLog<UsbRequestRecord> requests_;
};

} // namespace sim

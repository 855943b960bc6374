// The simulated reader's device state: configuration, injected faults, the record of requests, opens, and the
// PnP states that decide which requests are still served.
#include "sim/usb/usb_reader.h"

#include "sim/host/device_node.h"

#include "machine/bugcheck.h"
#include "machine/machine.h"
#include "machine/registry.h"

#include <algorithm>

namespace sim
{

namespace
{

// Readers by number, for the AddDevice of the shared driver object.
machine::HostMutex g_readersMutex;
std::map<uint64_t, UsbReader*> g_readers;
uint64_t g_nextReaderId = 1;

uint64_t RegisterReader(UsbReader* reader)
{
    std::lock_guard lock(g_readersMutex);
    const uint64_t id = g_nextReaderId++;
    g_readers[id] = reader;
    return id;
}

} // namespace

UsbReader* UsbReader::FindById(uint64_t id)
{
    std::lock_guard lock(g_readersMutex);
    const auto it = g_readers.find(id);
    return it == g_readers.end() ? nullptr : it->second;
}

machine::pnp::DriverImage UsbReader::DriverImage()
{
    machine::pnp::DriverImage image;
    image.serviceName = kUsbReaderServiceName;
    image.entry = &UsbReaderDriverEntry;
    return image;
}

void UsbReader::PrepareDeviceNode(std::u16string_view instancePath) const
{
    MarkDeviceNode(instancePath, kUsbReaderIdValueName, id_);
}

machine::pnp::Device* UsbReader::Plug(machine::pnp::DeviceConfig config, machine::pnp::Report* report)
{
    config.function = DriverImage();
    PrepareDeviceNode(config.instancePath);
    return machine::pnp::CreateDevice(config, report);
}

std::vector<uint8_t> DefaultReaderDeviceDescriptor()
{
    return {
        0x12,       // bLength
        0x01,       // bDescriptorType: device
        0x00, 0x02, // bcdUSB 2.00
        0xFF,       // bDeviceClass: vendor specific
        0xFF,       // bDeviceSubClass
        0xFF,       // bDeviceProtocol
        0x40,       // bMaxPacketSize0
        0x09, 0x12, // idVendor
        0x57, 0x7E, // idProduct
        0x00, 0x01, // bcdDevice 1.00
        0x01,       // iManufacturer
        0x02,       // iProduct
        0x03,       // iSerialNumber
        0x01,       // bNumConfigurations
    };
}

UsbReader::UsbReader(UsbReaderConfig config, ChipIdentity identity)
    : id_(RegisterReader(this)), config_(std::move(config)), chip_(identity)
{
    state_.timeoutMs = config_.initialTimeoutMs;
    chip_.SetSam(config_.sam);
    machine::InitEvent(&drained_, true, true);
}

UsbReader::~UsbReader()
{
    {
        std::lock_guard lock(mutex_);
        if (device_ != nullptr)
            machine::BugCheck("HOST_INVALID_ARGUMENT", "simulated USB reader destroyed before its device was removed");
    }
    std::lock_guard lock(g_readersMutex);
    g_readers.erase(id_);
}

PDEVICE_OBJECT UsbReader::FunctionDevice() const
{
    std::lock_guard lock(mutex_);
    return device_;
}

UsbReaderConfig UsbReader::Config() const
{
    std::lock_guard lock(mutex_);
    return config_;
}

void UsbReader::UpdateConfig(const std::function<void(UsbReaderConfig&)>& change)
{
    std::lock_guard lock(mutex_);
    change(config_);
}

void UsbReader::SetVendorHandler(VendorHandler handler)
{
    std::lock_guard lock(mutex_);
    vendorHandler_ = std::move(handler);
}

void UsbReader::InjectFault(UsbCall call, UsbFault fault, unsigned calls)
{
    if (calls == 0)
        return;
    // The driver completes every request it fails: a pending status would leave the request hanging.
    if (fault.kind == UsbFaultKind::Status && fault.status == STATUS_PENDING)
        machine::BugCheck("HOST_INVALID_ARGUMENT", "simulated USB reader: STATUS_PENDING is not a failure to inject");
    if (fault.kind == UsbFaultKind::Replace && call.kind != UsbCallKind::Read)
        machine::BugCheck("HOST_INVALID_ARGUMENT",
                          "simulated USB reader: only a read delivers bytes in place of the chip's");
    std::lock_guard lock(mutex_);
    faults_.push_back({call, fault, calls});
}

void UsbReader::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<UsbFault> UsbReader::TakeFaultLocked(const UsbCall& call)
{
    const auto it = std::find_if(faults_.begin(), faults_.end(), [&](const FaultEntry& e) { return e.call == call; });
    if (it == faults_.end())
        return std::nullopt;
    const UsbFault fault = it->fault;
    if (--it->remaining == 0)
        faults_.erase(it);
    return fault;
}

void UsbReader::SetUnplugged(bool unplugged, NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    state_.unplugged = unplugged;
    unplugStatus_ = status;
    WakeAllLocked();
}

NTSTATUS UsbReader::RefusalLocked() const
{
    if (state_.unplugged)
        return unplugStatus_;
    if (state_.removed || state_.surpriseRemoved)
        return STATUS_DELETE_PENDING;
    if (!state_.started)
        return STATUS_DEVICE_NOT_READY;
    return STATUS_SUCCESS;
}

UsbReaderState UsbReader::State() const
{
    std::lock_guard lock(mutex_);
    UsbReaderState state = state_;
    state.openFiles = static_cast<unsigned>(openFiles_.size());
    state.privateOpens = static_cast<unsigned>(
        std::count_if(openFiles_.begin(), openFiles_.end(), [](const auto& open) { return open.second; }));
    return state;
}

void UsbReader::Record(UsbRequestRecord record)
{
    record.completed = machine::Now();
    std::lock_guard lock(mutex_);
    requests_.Add(std::move(record));
}

std::vector<UsbRequestRecord> UsbReader::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_.All();
}

std::vector<UsbRequestRecord> UsbReader::Requests(UsbRequestKind kind) const
{
    std::lock_guard lock(mutex_);
    return requests_.Where([kind](const UsbRequestRecord& r) { return r.kind == kind; });
}

void UsbReader::ClearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.Clear();
}

// Creates are served before start as well: the filter opens its handles while the stack starts.
NTSTATUS UsbReader::Open(PFILE_OBJECT file, bool privateOpen)
{
    std::lock_guard lock(mutex_);
    if (state_.unplugged)
        return unplugStatus_;
    if (state_.removed || state_.surpriseRemoved)
        return STATUS_DELETE_PENDING;
    if (const auto fault = TakeFaultLocked(UsbCall::Create()); fault && fault->kind == UsbFaultKind::Status)
        return fault->status;
    file->FsContext = IoGetCurrentProcess();
    openFiles_[file] = privateOpen;
    return STATUS_SUCCESS;
}

void UsbReader::Cleanup(PFILE_OBJECT file)
{
    CancelFileWaiters(file);
}

void UsbReader::Close(PFILE_OBJECT file)
{
    std::lock_guard lock(mutex_);
    openFiles_.erase(file);
}

void UsbReader::Start()
{
    std::lock_guard lock(mutex_);
    state_.started = true;
    startedAt_ = machine::Now();
}

void UsbReader::Stop()
{
    std::lock_guard lock(mutex_);
    state_.started = false;
    WakeAllLocked();
}

void UsbReader::SurpriseRemove()
{
    std::lock_guard lock(mutex_);
    state_.surpriseRemoved = true;
    WakeAllLocked();
}

void UsbReader::EnterRequest()
{
    std::lock_guard lock(mutex_);
    if (inFlight_++ == 0)
        machine::ResetEvent(&drained_);
}

void UsbReader::LeaveRequest()
{
    std::lock_guard lock(mutex_);
    if (--inFlight_ == 0)
        machine::SetEvent(&drained_);
}

void UsbReader::RemoveAndDrain()
{
    {
        std::lock_guard lock(mutex_);
        state_.removed = true;
        state_.started = false;
        WakeAllLocked();
    }
    machine::WaitObject* drained = &drained_;
    machine::WaitForObjects(&drained, 1, false, machine::kInfinite, "simulated USB reader: removal drain");
}

void UsbReader::DeviceRemoved()
{
    std::lock_guard lock(mutex_);
    device_ = nullptr;
}

void UsbReader::SetPowerState(POWER_STATE_TYPE type, POWER_STATE state)
{
    std::lock_guard lock(mutex_);
    if (type == DevicePowerState)
        state_.devicePower = state.DeviceState;
    else
        state_.systemPower = state.SystemState;
}

void InstallUsbDriverParameters(std::u16string_view serviceName)
{
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string parameters = machine::pnp::ServiceKeyPath(serviceName) + u"\\Parameters";
    registry.CreateKey(parameters);
    registry.SetBinary(parameters, u"RegisterAccessKey", kUsbProvisionedRegisterKeys.fieldState);
    registry.SetBinary(parameters, u"QantorRegisterKeys", kUsbProvisionedRegisterKeys.registerPatch);
}

} // namespace sim

// The WDM face of the other readers: one driver object serves them all; AddDevice finds the reader of a physical
// device by the number Plug left in its hardware key.
#include "sim/drivers/other_reader.h"

#include "wdm.h"

#include "sim/host/device_node.h"
#include "sim/usb/usb_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace sim
{

namespace
{

constexpr char16_t kServiceName[] = u"SimOtherReader";
// Plug writes the reader's number under this name and ReaderOfPhysicalDevice reads it back, so
// both must use the same constant.
constexpr char16_t kIdValueName[] = u"SimulatedOtherReaderId";

// The low two bits of each control code here are zero, which is METHOD_BUFFERED; that is why
// DispatchDeviceControl finds its data in the system buffer.
constexpr uint32_t kOlderUnitNumber = 0x22244C;
constexpr uint32_t kOlderStatusWord = 0x222450;
constexpr uint32_t kOlderDeviceFlags = 0x222444;
constexpr uint32_t kCurrentUnitNumber = 0x2221FC;
constexpr uint32_t kCurrentStatusWord = 0x22226C;
constexpr uint32_t kCurrentDeviceFlags = 0x2221E4;
constexpr uint32_t kProductName = 0x222804;
constexpr uint32_t kEscape = 0x222358;
constexpr uint8_t kEscapeFirstIdentifier[] = {0xC0, 0x02, 0x60};
constexpr uint8_t kEscapeSecondIdentifier[] = {0xC0, 0x02, 0xFE};

// Guards the map below. The map does not own the readers: each enters itself on construction and
// leaves on destruction.
machine::HostMutex g_readersLock;
std::map<uint64_t, OtherReader*> g_readers;
// Numbers start at 1 and are not handed out again, so a number left in a hardware key cannot lead
// to a later reader.
std::atomic<uint64_t> g_nextId{1};

struct Codes
{
    uint32_t unitNumber, statusWord, deviceFlags;
};

// The older USB kind and the PC Card kind share one set of codes, the remaining kinds use the
// other. A code from the wrong set ends as an invalid request in Answer.
Codes CodesOf(OtherReaderKind kind)
{
    if (kind == OtherReaderKind::OlderUsb || kind == OtherReaderKind::PcCard)
        return {kOlderUnitNumber, kOlderStatusWord, kOlderDeviceFlags};
    return {kCurrentUnitNumber, kCurrentStatusWord, kCurrentDeviceFlags};
}

// Writes the low `size` bytes of the value, lowest first: 0x1234 with size 2 gives 34 12. A buffer
// that is too small gets nothing at all, and `returned` is then left as it was.
NTSTATUS AnswerValue(uint32_t value, uint32_t size, uint8_t* output, uint32_t outputLength, uint32_t* returned)
{
    if (output == nullptr || outputLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    for (uint32_t i = 0; i < size; ++i)
        output[i] = uint8_t(value >> (8 * i));
    *returned = size;
    return STATUS_SUCCESS;
}

} // namespace

// The closing NUL is part of the bytes, so it also counts in the length Answer reports for the
// product name.
std::vector<uint8_t> ProductNameBytes(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// The driver's callbacks, all static since one driver object serves many devices. Entry fills the
// dispatch table, AddDevice ties a new device object to its reader through the extension, and the
// dispatch routines get back to the reader from there.
struct OtherReaderDriver
{
    // Lives in memory that IoCreateDevice allocates and IoDeleteDevice frees, so no constructor or
    // destructor runs. The reader is only pointed to and must outlive the device object. A null
    // name buffer means that no interface is registered.
    struct Extension
    {
        OtherReader* reader;
        PDEVICE_OBJECT lower;
        UNICODE_STRING interfaceName;
    };

    static Extension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
    {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Returns the local value, because the request may no longer exist once it has been
        // completed.
        return status;
    }

    static void SetInterface(Extension* extension, BOOLEAN enable)
    {
        if (extension->interfaceName.Buffer != nullptr)
            IoSetDeviceInterfaceState(&extension->interfaceName, enable);
    }

    // Hands this driver's own stack location to the driver below, so no completion routine can be
    // set on this path, and the request must not be touched after the call.
    static NTSTATUS PassDown(Extension* extension, PIRP irp)
    {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(extension->lower, irp);
    }

    // Stopping the completion here gives the request back to DispatchPnp, which is waiting for the
    // event and completes the request itself.
    static NTSTATUS OnStarted(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
    {
        PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
        std::u16string name;
        // The name is counted, not NUL-terminated, and its length is in bytes.
        if (file != nullptr && file->FileName.Buffer != nullptr)
            name.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
        OtherReader* reader = ExtensionOf(device)->reader;
        {
            // The name is recorded before it is judged, so Creates also lists opens that were
            // refused.
            std::lock_guard<machine::HostMutex> guard(reader->mutex_);
            reader->creates_.push_back(name);
        }
        return Complete(irp, reader->AcceptsName(name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND, 0);
    }

    static NTSTATUS DispatchSucceed(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 0); }

    static NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
    {
        const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
        auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        // A buffered request's input and output share one buffer: the input is taken first.
        std::vector<uint8_t> input;
        if (buffer != nullptr)
            input.assign(buffer, buffer + parameters.InputBufferLength);
        uint32_t returned = 0;
        // With an output length of 0 the reader gets a null pointer, even if a system buffer
        // exists for the input.
        const NTSTATUS status = ExtensionOf(device)->reader->Answer(
            parameters.IoControlCode, input, parameters.OutputBufferLength != 0 ? buffer : nullptr,
            parameters.OutputBufferLength, &returned);
        // The information field tells the system how many bytes to copy back to the caller, so a
        // failure reports 0.
        return Complete(irp, status, NT_SUCCESS(status) ? returned : 0);
    }

    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
    {
        Extension* extension = ExtensionOf(device);
        switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction)
        {
            // The drivers below must start first, so the request is sent down and awaited, and
            // only then is the interface enabled. The event lives on this stack frame, which is
            // why the routine may not return before the lower driver is done.
            case IRP_MN_START_DEVICE: {
                KEVENT done;
                KeInitializeEvent(&done, NotificationEvent, FALSE);
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, &OnStarted, &done, TRUE, TRUE, TRUE);
                if (IoCallDriver(extension->lower, irp) == STATUS_PENDING)
                    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
                // Read from the request, since IoCallDriver may have returned only STATUS_PENDING.
                const NTSTATUS status = irp->IoStatus.Status;
                if (NT_SUCCESS(status))
                    SetInterface(extension, TRUE);
                return Complete(irp, status, irp->IoStatus.Information);
            }
            case IRP_MN_SURPRISE_REMOVAL:
            // Disabling the interface keeps new clients from finding the device; the request then
            // still goes down the stack.
            case IRP_MN_STOP_DEVICE: SetInterface(extension, FALSE); irp->IoStatus.Status = STATUS_SUCCESS; break;
            case IRP_MN_QUERY_STOP_DEVICE:
            case IRP_MN_CANCEL_STOP_DEVICE:
            case IRP_MN_QUERY_REMOVE_DEVICE:
            case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; break;
            case IRP_MN_REMOVE_DEVICE: {
                SetInterface(extension, FALSE);
                if (extension->interfaceName.Buffer != nullptr)
                    RtlFreeUnicodeString(&extension->interfaceName);
                irp->IoStatus.Status = STATUS_SUCCESS;
                // The order matters: the name is freed while the extension still exists, the
                // request goes down while the device is still attached, and only then is the
                // device detached and deleted. Deleting it frees the extension, so the lower
                // device is kept in a local.
                PDEVICE_OBJECT lower = extension->lower;
                const NTSTATUS status = PassDown(extension, irp);
                IoDetachDevice(lower);
                IoDeleteDevice(device);
                return status;
            }
            // The status is left untouched for requests not handled here, so the drivers below see
            // it as it arrived.
            default: break;
        }
        return PassDown(extension, irp);
    }

    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
    {
        // Must come before the stack location is skipped, while the current location is still this
        // driver's.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ExtensionOf(device)->lower, irp);
    }

    static NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) { return PassDown(ExtensionOf(device), irp); }

    // Gives null both when the key holds no number and when the reader with that number is gone;
    // AddDevice then refuses the device.
    static OtherReader* ReaderOfPhysicalDevice(PDEVICE_OBJECT physicalDevice)
    {
        const std::optional<uint64_t> id = DeviceNodeModel(physicalDevice, kIdValueName);
        return id ? OtherReader::FindById(*id) : nullptr;
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
    {
        OtherReader* reader = ReaderOfPhysicalDevice(physicalDevice);
        if (reader == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        PDEVICE_OBJECT device = nullptr;
        // The device object has no name of its own; clients reach it through the interface
        // registered below. The secure-open flag makes the device's security apply to opens with a
        // trailing name too, and those names are what DispatchCreate checks.
        NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_DEVICE_SECURE_OPEN, FALSE, &device);
        if (!NT_SUCCESS(status))
            return status;
        Extension* extension = ExtensionOf(device);
        extension->reader = reader;
        extension->interfaceName = UNICODE_STRING{};
        extension->lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
        if (extension->lower == nullptr)
        {
            IoDeleteDevice(device);
            return STATUS_NO_SUCH_DEVICE;
        }
        const GUID* interfaceClass =
            reader->record_.kind == OtherReaderKind::PcCard ? &kPcCardReaderInterfaceGuid : &kUsbReaderInterfaceGuid;
        // A failed registration does not fail AddDevice: the name is reset to empty, and
        // SetInterface and the removal code then skip it.
        if (!NT_SUCCESS(IoRegisterDeviceInterface(physicalDevice, interfaceClass, nullptr, &extension->interfaceName)))
            extension->interfaceName = UNICODE_STRING{};
        device->Flags |= DO_BUFFERED_IO | (extension->lower->Flags & DO_POWER_PAGABLE);
        // Cleared last, because the system refuses opens while the flag is set and everything
        // above must be in place first.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return STATUS_SUCCESS;
    }

    static VOID Unload(PDRIVER_OBJECT) {}

    static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
    {
        // Every slot first gets the pass-down routine, then the handled ones are replaced; in the
        // other order the loop would wipe them out.
        for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
            dispatch = &DispatchOther;
        driver->MajorFunction[IRP_MJ_CREATE] = &DispatchCreate;
        driver->MajorFunction[IRP_MJ_CLEANUP] = &DispatchSucceed;
        driver->MajorFunction[IRP_MJ_CLOSE] = &DispatchSucceed;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
        driver->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
        driver->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
        driver->DriverExtension->AddDevice = &AddDevice;
        driver->DriverUnload = &Unload;
        return STATUS_SUCCESS;
    }
};

OtherReader::OtherReader(OtherReaderRecord record) : id_(g_nextId.fetch_add(1)), record_(std::move(record))
{
    std::lock_guard<machine::HostMutex> guard(g_readersLock);
    g_readers[id_] = this;
}

// From here on FindById no longer finds the reader, but a device object that already exists keeps
// its plain pointer, so devices must be removed before their reader is destroyed.
OtherReader::~OtherReader()
{
    std::lock_guard<machine::HostMutex> guard(g_readersLock);
    g_readers.erase(id_);
}

// The lock covers only the lookup; keeping the reader alive while the pointer is in use is up to
// the caller.
OtherReader* OtherReader::FindById(uint64_t id)
{
    std::lock_guard<machine::HostMutex> guard(g_readersLock);
    const auto found = g_readers.find(id);
    return found != g_readers.end() ? found->second : nullptr;
}

machine::pnp::Device* OtherReader::Plug(std::u16string instancePath, std::u16string driverVersion,
                                        machine::pnp::Report* report)
{
    machine::pnp::DeviceConfig config;
    config.instancePath = instancePath;
    // The hardware identifier is the instance path without its last part: "USB\\A\\5" gives
    // "USB\\A". A path without a backslash is used whole.
    config.hardwareIds = {instancePath.substr(0, instancePath.rfind(u'\\'))};
    config.driverVersion = std::move(driverVersion);
    config.function.serviceName = kServiceName;
    config.function.entry = reinterpret_cast<machine::pnp::DriverEntryRoutine>(&OtherReaderDriver::Entry);
    // The number must be in place before the device is created, since AddDevice looks it up to
    // find this reader.
    MarkDeviceNode(instancePath, kIdValueName, id_);
    return machine::pnp::CreateDevice(config, report);
}

// The comparison is exact, including upper and lower case, and covers whatever follows the device
// in the opened path.
bool OtherReader::AcceptsName(std::u16string_view name) const
{
    switch (record_.kind)
    {
        case OtherReaderKind::OlderUsb: return name == u"\\KZ\\+ioctl";
        case OtherReaderKind::CurrentUsb: return name == u"\\KW\\+ioctl";
        case OtherReaderKind::PcCard: return name == u"\\+ioctl";
        case OtherReaderKind::EscapeAnswering: {
            // The last two decimal digits of the unit number, with a leading zero: 7 gives
            // "\\KQ07", 123 gives "\\KQ23". The array has no NUL, hence the explicit length of 5
            // in the comparison.
            const char16_t unit[] = {u'\\', u'K', u'Q', char16_t(u'0' + record_.unitNumber / 10 % 10),
                                     char16_t(u'0' + record_.unitNumber % 10)};
            return name == u"\\KQ\\+ioctl" || name == std::u16string_view(unit, 5);
        }
    }
    return false;
}

// Answers one control request from the record. The code is noted first, so Controls also lists
// requests that fail. Then the codes set to fail are turned away, before any other check, and what
// no branch takes ends as an invalid request.
int32_t OtherReader::Answer(uint32_t code, const std::vector<uint8_t>& input, uint8_t* output, uint32_t outputLength,
                            uint32_t* returned)
{
    {
        std::lock_guard<machine::HostMutex> guard(mutex_);
        controls_.push_back(code);
    }
    const Codes codes = CodesOf(record_.kind);
    if (record_.failingCodes.count(code) != 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (code == codes.unitNumber)
        return AnswerValue(record_.unitNumber, 4, output, outputLength, returned);
    if (code == codes.statusWord)
        return AnswerValue(record_.statusWord, 2, output, outputLength, returned);
    // A record without device flags falls through to the invalid request at the end, as if the
    // reader did not know the code.
    if (code == codes.deviceFlags && record_.deviceFlags)
        return AnswerValue(*record_.deviceFlags, 4, output, outputLength, returned);
    if (code == kProductName && record_.kind != OtherReaderKind::PcCard)
    {
        // The input must be exactly four bytes with the first two zero; the last two are not
        // looked at.
        if (input.size() != 4 || (input[0] | input[1]) != 0)
            return STATUS_INVALID_PARAMETER;
        // A short buffer gets a cut-off name and success, unlike the fixed-size values, which are
        // refused. With no output buffer the length is 0 and nothing is copied.
        const uint32_t length = std::min<uint32_t>(outputLength, uint32_t(record_.productName.size()));
        if (length != 0)
            std::memcpy(output, record_.productName.data(), length);
        *returned = length;
        return STATUS_SUCCESS;
    }
    // The size check also keeps the comparisons below within the three-byte commands.
    if (code == kEscape && record_.kind == OtherReaderKind::EscapeAnswering && input.size() == 3)
    {
        if (std::equal(input.begin(), input.end(), kEscapeFirstIdentifier))
            return AnswerValue(uint32_t(record_.firstIdentifier >> 8 | (record_.firstIdentifier & 0xFF) << 8), 2,
                               output, outputLength, returned);
        if (std::equal(input.begin(), input.end(), kEscapeSecondIdentifier))
            return AnswerValue(uint32_t(record_.secondIdentifier >> 8 | (record_.secondIdentifier & 0xFF) << 8), 2,
                               output, outputLength, returned);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Returns a copy taken under the lock, so the caller can go through it while further opens are
// being recorded.
std::vector<std::u16string> OtherReader::Creates() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return creates_;
}

std::vector<uint32_t> OtherReader::Controls() const
{
    std::lock_guard<machine::HostMutex> guard(mutex_);
    return controls_;
}

} // namespace sim

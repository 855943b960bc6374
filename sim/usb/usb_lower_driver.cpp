// The WDM face of the simulated reader: driver entry, AddDevice and the dispatch routines. Each routine takes the
// request's buffers apart, lets the reader model serve it, records it and completes it; PnP, power and WMI
// requests go on to the physical device below.
#include "sim/usb/usb_reader.h"

#include "machine/machine.h"
#include "sim/host/device_node.h"

#include <algorithm>
#include <cstring>

namespace sim
{

struct UsbLowerDriver
{
    struct Extension
    {
        UsbReader* reader;
        PDEVICE_OBJECT lower;
        PDEVICE_OBJECT physical;
        UNICODE_STRING interfaceName; // the reader's own interface, enabled while started
    };

    static void SetInterfaceState(Extension* extension, BOOLEAN enable)
    {
        if (extension->interfaceName.Buffer != nullptr)
            IoSetDeviceInterfaceState(&extension->interfaceName, enable);
    }

    static Extension* ExtensionOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

    static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
    {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    // Counts the request as being in the driver, so that removal waits for it.
    class RequestScope
    {
      public:
        explicit RequestScope(UsbReader* reader) : reader_(reader) { reader_->EnterRequest(); }
        ~RequestScope() { reader_->LeaveRequest(); }
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

      private:
        UsbReader* reader_;
    };

    static UsbRequestRecord NewRecord(UsbRequestKind kind, PIRP irp)
    {
        UsbRequestRecord record;
        record.kind = kind;
        record.arrived = machine::Now();
        record.process = IoGetCurrentProcess();
        record.fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
        return record;
    }

    static std::vector<uint8_t> Bytes(const void* data, size_t length)
    {
        if (data == nullptr)
            return {};
        const auto* bytes = static_cast<const uint8_t*>(data);
        return std::vector<uint8_t>(bytes, bytes + length);
    }

    // The data buffer of a read or write, however the sender described it: an MDL (direct I/O, as this device asks
    // for), a system buffer (a sender that buffers), or the caller's own pointer.
    static uint8_t* TransferBuffer(PIRP irp, uint32_t* length)
    {
        if (irp->MdlAddress != nullptr)
        {
            *length = std::min<uint32_t>(*length, MmGetMdlByteCount(irp->MdlAddress));
            return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        }
        if (irp->AssociatedIrp.SystemBuffer != nullptr)
            return static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        return static_cast<uint8_t*>(irp->UserBuffer);
    }

    static NTSTATUS PassDown(Extension* extension, PIRP irp)
    {
        if (extension->lower == nullptr)
        {
            const NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(extension->lower, irp);
    }

    static NTSTATUS OnForwardCompleted(PDEVICE_OBJECT device, PIRP irp, PVOID context)
    {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // Sends the request down and takes it back once the device below has completed it.
    static NTSTATUS ForwardAndWait(Extension* extension, PIRP irp)
    {
        if (extension->lower == nullptr)
            return STATUS_SUCCESS;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &OnForwardCompleted, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(extension->lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return irp->IoStatus.Status;
    }

    static NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbReader* reader = ExtensionOf(device)->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Create, irp);
        PFILE_OBJECT file = record.fileObject;
        NTSTATUS status = STATUS_INVALID_PARAMETER;
        if (file != nullptr)
        {
            if (file->FileName.Buffer != nullptr)
                record.fileName.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
            record.privateOpen = record.fileName == kLowerPrivateOpenName;
            status = reader->Open(file, record.privateOpen);
        }
        record.status = status;
        reader->Record(std::move(record));
        return Complete(irp, status, 0);
    }

    static NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbReader* reader = ExtensionOf(device)->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Cleanup, irp);
        if (record.fileObject != nullptr)
            reader->Cleanup(record.fileObject);
        reader->Record(std::move(record));
        return Complete(irp, STATUS_SUCCESS, 0);
    }

    static NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbReader* reader = ExtensionOf(device)->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Close, irp);
        if (record.fileObject != nullptr)
            reader->Close(record.fileObject);
        reader->Record(std::move(record));
        return Complete(irp, STATUS_SUCCESS, 0);
    }

    static NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbReader* reader = ExtensionOf(device)->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Read, irp);
        uint32_t length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        record.length = length;
        uint8_t* buffer = TransferBuffer(irp, &length);
        ULONG_PTR read = 0;
        const NTSTATUS status = reader->ReadFrame(irp, buffer, length, &read);
        record.status = status;
        record.information = read;
        record.output = Bytes(buffer, read);
        reader->Record(std::move(record));
        return Complete(irp, status, read);
    }

    static NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbReader* reader = ExtensionOf(device)->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Write, irp);
        uint32_t length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        record.length = length;
        const uint8_t* buffer = TransferBuffer(irp, &length);
        record.input = Bytes(buffer, length);
        record.senderBuffer = buffer;
        ULONG_PTR written = 0;
        const NTSTATUS status = reader->WriteFrame(irp, buffer, length, &written);
        record.status = status;
        record.information = written;
        reader->Record(std::move(record));
        return Complete(irp, status, written);
    }

    static NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
    {
        UsbReader* reader = ExtensionOf(device)->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Control, irp);
        const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
        const uint32_t code = parameters.IoControlCode;
        uint32_t outputLength = parameters.OutputBufferLength;
        const uint32_t method = METHOD_FROM_CTL_CODE(code);
        const void* input = method == METHOD_NEITHER ? parameters.Type3InputBuffer : irp->AssociatedIrp.SystemBuffer;
        uint8_t* output = nullptr;
        if (outputLength != 0)
        {
            if (method == METHOD_BUFFERED)
                output = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            else if (method == METHOD_NEITHER)
                output = static_cast<uint8_t*>(irp->UserBuffer);
            else if (irp->MdlAddress != nullptr)
                output = TransferBuffer(irp, &outputLength);
        }
        // A buffered request's input and output share one buffer: the input is taken before anything is answered.
        record.input = Bytes(input, parameters.InputBufferLength);
        record.code = code;
        record.length = outputLength;
        ULONG_PTR returned = 0;
        const NTSTATUS status = reader->Control(irp, code, record.input, output, outputLength, &returned);
        record.status = status;
        record.information = returned;
        record.output = Bytes(output, returned);
        reader->Record(std::move(record));
        return Complete(irp, status, returned);
    }

    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
    {
        Extension* extension = ExtensionOf(device);
        UsbReader* reader = extension->reader;
        UsbRequestRecord record = NewRecord(UsbRequestKind::Pnp, irp);
        const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        record.code = minor;
        switch (minor)
        {
            case IRP_MN_START_DEVICE: {
                // The device below starts first; this one only once that succeeded.
                const NTSTATUS status = ForwardAndWait(extension, irp);
                if (NT_SUCCESS(status))
                {
                    reader->Start();
                    SetInterfaceState(extension, TRUE);
                }
                record.status = status;
                reader->Record(std::move(record));
                return Complete(irp, status, irp->IoStatus.Information);
            }
            case IRP_MN_STOP_DEVICE:
                reader->Stop();
                SetInterfaceState(extension, FALSE);
                irp->IoStatus.Status = STATUS_SUCCESS;
                break;
            case IRP_MN_QUERY_STOP_DEVICE:
            case IRP_MN_CANCEL_STOP_DEVICE:
            case IRP_MN_QUERY_REMOVE_DEVICE:
            case IRP_MN_CANCEL_REMOVE_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; break;
            case IRP_MN_SURPRISE_REMOVAL:
                reader->SurpriseRemove();
                SetInterfaceState(extension, FALSE);
                irp->IoStatus.Status = STATUS_SUCCESS;
                break;
            case IRP_MN_REMOVE_DEVICE: {
                reader->RemoveAndDrain();
                SetInterfaceState(extension, FALSE);
                if (extension->interfaceName.Buffer != nullptr)
                    RtlFreeUnicodeString(&extension->interfaceName);
                irp->IoStatus.Status = STATUS_SUCCESS;
                record.status = STATUS_SUCCESS;
                reader->Record(std::move(record));
                const NTSTATUS status = PassDown(extension, irp);
                if (extension->lower != nullptr)
                    IoDetachDevice(extension->lower);
                reader->DeviceRemoved();
                IoDeleteDevice(device);
                return status;
            }
            default: break;
        }
        record.status = irp->IoStatus.Status;
        reader->Record(std::move(record));
        return PassDown(extension, irp);
    }

    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
    {
        Extension* extension = ExtensionOf(device);
        UsbReader* reader = extension->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::Power, irp);
        const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        const auto& power = location->Parameters.Power;
        record.code = location->MinorFunction;
        record.powerType = power.Type;
        record.powerState =
            power.Type == DevicePowerState ? uint32_t(power.State.DeviceState) : uint32_t(power.State.SystemState);
        record.powerAction = power.ShutdownType;
        if (location->MinorFunction == IRP_MN_SET_POWER)
        {
            reader->SetPowerState(power.Type, power.State);
            if (power.Type == DevicePowerState)
                PoSetPowerState(device, DevicePowerState, power.State);
        }
        if (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER)
            irp->IoStatus.Status = STATUS_SUCCESS;
        record.status = irp->IoStatus.Status;
        reader->Record(std::move(record));
        PoStartNextPowerIrp(irp);
        if (extension->lower == nullptr)
            return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(extension->lower, irp);
    }

    static NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp)
    {
        Extension* extension = ExtensionOf(device);
        UsbReader* reader = extension->reader;
        RequestScope scope(reader);
        UsbRequestRecord record = NewRecord(UsbRequestKind::SystemControl, irp);
        record.code = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
        record.status = irp->IoStatus.Status;
        reader->Record(std::move(record));
        return PassDown(extension, irp);
    }

    static NTSTATUS DispatchUnsupported(PDEVICE_OBJECT device, PIRP irp)
    {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    static VOID Unload(PDRIVER_OBJECT driver) {}

    // The reader whose number PrepareDeviceNode left in the device's hardware key.
    static UsbReader* ReaderOfPhysicalDevice(PDEVICE_OBJECT physicalDevice)
    {
        const std::optional<uint64_t> id = DeviceNodeModel(physicalDevice, kUsbReaderIdValueName);
        return id ? UsbReader::FindById(*id) : nullptr;
    }

    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
    {
        UsbReader* reader = ReaderOfPhysicalDevice(physicalDevice);
        if (reader == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        return reader->AddDevice(driver, physicalDevice);
    }
};

NTSTATUS UsbReaderDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = &UsbLowerDriver::DispatchUnsupported;
    driver->MajorFunction[IRP_MJ_CREATE] = &UsbLowerDriver::DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &UsbLowerDriver::DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = &UsbLowerDriver::DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = &UsbLowerDriver::DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = &UsbLowerDriver::DispatchWrite;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &UsbLowerDriver::DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = &UsbLowerDriver::DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &UsbLowerDriver::DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &UsbLowerDriver::DispatchSystemControl;
    if (driver->DriverExtension != nullptr)
        driver->DriverExtension->AddDevice = &UsbReaderAddDevice;
    driver->DriverUnload = &UsbLowerDriver::Unload;
    return STATUS_SUCCESS;
}

NTSTATUS UsbReaderAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
{
    return UsbLowerDriver::AddDevice(driver, physicalDevice);
}

NTSTATUS UsbReader::AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice)
{
    if (FunctionDevice() != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(UsbLowerDriver::Extension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* extension = UsbLowerDriver::ExtensionOf(device);
    extension->reader = this;
    extension->physical = physicalDevice;
    extension->lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
    if (extension->lower == nullptr)
    {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The reader's own interface lets tests and tools open the stack without the package installed on it.
    if (!NT_SUCCESS(
            IoRegisterDeviceInterface(physicalDevice, &kUsbReaderInterfaceGuid, nullptr, &extension->interfaceName)))
        extension->interfaceName = UNICODE_STRING{};
    device->Flags |= DO_DIRECT_IO | (extension->lower->Flags & DO_POWER_PAGABLE);
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    std::lock_guard lock(mutex_);
    device_ = device;
    // A reader plugged in again starts as a new device: powered up afresh, its chip has nothing for the host.
    state_.started = false;
    state_.surpriseRemoved = false;
    state_.removed = false;
    state_.timeoutMs = config_.initialTimeoutMs;
    openFiles_.clear();
    while (chip_.Read())
    {
    }
    framesSinceWrite_ = 0;
    return STATUS_SUCCESS;
}

} // namespace sim

// The smart-card test reader: plain WDM, answering what a reader driver's smart-card library would.
#include "smartcard_test_reader.h"

#include "wdm.h"

#include <winsmcrd.h>

#include <cstdio>
#include <cstring>

namespace screader
{

namespace
{

struct Extension
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    BOOLEAN enabled;
    KSPIN_LOCK lock; // everything below
    bool present;
    bool powered;
    ULONG protocol;
    UCHAR atr[33];
    ULONG atrLength;
    NTSTATUS failTransmit;
    PIRP tracking; // the pending IS_PRESENT or IS_ABSENT
    ULONG trackingCode;
    ULONG lastProcess;
    int opens;
    std::vector<std::string>* log;
};

constexpr size_t kMaxDevices = 4;
Extension* g_devices[kMaxDevices];
size_t g_added;

NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

std::string Hex(const UCHAR* data, ULONG length)
{
    std::string text;
    char byte[4];
    for (ULONG i = 0; i < length; ++i)
    {
        std::snprintf(byte, sizeof byte, " %02X", data[i]);
        text += byte;
    }
    return text;
}

// Takes the pending tracking request back from its cancel routine; lock held. Null when none or being cancelled.
PIRP TakeTrackingLocked(Extension* ext)
{
    PIRP irp = ext->tracking;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr)
        return nullptr;
    ext->tracking = nullptr;
    return irp;
}

DRIVER_CANCEL CancelTracking;
VOID CancelTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto* ext = static_cast<Extension*>(DeviceObject->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    if (ext->tracking == Irp)
        ext->tracking = nullptr;
    KeReleaseSpinLock(&ext->lock, irql);
    Complete(Irp, STATUS_CANCELLED, 0);
}

NTSTATUS Track(Extension* ext, PIRP Irp, ULONG code)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    const bool answered = (code == IOCTL_SMARTCARD_IS_PRESENT) == ext->present;
    if (answered || ext->tracking != nullptr)
    {
        KeReleaseSpinLock(&ext->lock, irql);
        return Complete(Irp, answered ? STATUS_SUCCESS : STATUS_DEVICE_BUSY, 0);
    }
    IoMarkIrpPending(Irp);
    ext->tracking = Irp;
    ext->trackingCode = code;
    IoSetCancelRoutine(Irp, CancelTracking);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr)
    {
        ext->tracking = nullptr;
        KeReleaseSpinLock(&ext->lock, irql);
        Complete(Irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&ext->lock, irql);
    return STATUS_PENDING;
}

NTSTATUS Attribute(Extension* ext, PIRP Irp, ULONG in, ULONG out)
{
    auto* buffer = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    if (in < sizeof(ULONG))
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
    ULONG tag;
    std::memcpy(&tag, buffer, sizeof tag);
    const char* text = tag == SCARD_ATTR_VENDOR_NAME       ? kVendorName
                       : tag == SCARD_ATTR_VENDOR_IFD_TYPE ? kIfdType
                                                           : nullptr;
    if (text != nullptr)
    {
        const ULONG length = ULONG(std::strlen(text));
        if (out < length)
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        std::memcpy(buffer, text, length);
        return Complete(Irp, STATUS_SUCCESS, length);
    }
    if (tag == SCARD_ATTR_CHANNEL_ID)
    {
        if (out < sizeof(ULONG))
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        const ULONG channel = ULONG(SCARD_READER_TYPE_USB) << 16;
        std::memcpy(buffer, &channel, sizeof channel);
        return Complete(Irp, STATUS_SUCCESS, sizeof channel);
    }
    return Complete(Irp, STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS DeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<Extension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    ULONG value = 0;
    if (in >= sizeof value)
        std::memcpy(&value, buffer, sizeof value);
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    ext->lastProcess = ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    const bool present = ext->present;
    KeReleaseSpinLock(&ext->lock, irql);
    switch (code)
    {
        case IOCTL_SMARTCARD_IS_PRESENT:
        case IOCTL_SMARTCARD_IS_ABSENT: return Track(ext, Irp, code);
        case IOCTL_SMARTCARD_GET_ATTRIBUTE: return Attribute(ext, Irp, in, out);
        case IOCTL_SMARTCARD_GET_STATE: {
            if (out < sizeof(ULONG))
                return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
            KeAcquireSpinLock(&ext->lock, &irql);
            const ULONG state = !ext->present        ? SCARD_ABSENT
                                : !ext->powered      ? SCARD_SWALLOWED
                                : ext->protocol != 0 ? SCARD_SPECIFIC
                                                     : SCARD_NEGOTIABLE;
            KeReleaseSpinLock(&ext->lock, irql);
            std::memcpy(buffer, &state, sizeof state);
            return Complete(Irp, STATUS_SUCCESS, sizeof state);
        }
        default: break;
    }
    std::string entry;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    KeAcquireSpinLock(&ext->lock, &irql);
    switch (code)
    {
        case IOCTL_SMARTCARD_POWER:
            entry = "POWER " + std::to_string(value);
            if (in < sizeof value)
                status = STATUS_INVALID_PARAMETER;
            else if (!present)
                status = STATUS_NO_MEDIA;
            else if (value == SCARD_POWER_DOWN)
                ext->powered = false, ext->protocol = 0;
            else if (out < ext->atrLength)
                status = STATUS_BUFFER_TOO_SMALL;
            else
            {
                ext->powered = true;
                ext->protocol = 0;
                std::memcpy(buffer, ext->atr, ext->atrLength);
                information = ext->atrLength;
            }
            break;
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            entry = "SET_PROTOCOL " + std::to_string(value);
            if (!present)
                status = STATUS_NO_MEDIA;
            else if (out < sizeof(ULONG))
                status = STATUS_BUFFER_TOO_SMALL;
            else if ((value & (SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0)) == 0)
                status = STATUS_INVALID_DEVICE_REQUEST;
            else
            {
                ext->protocol = (value & SCARD_PROTOCOL_T1) != 0 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
                std::memcpy(buffer, &ext->protocol, sizeof(ULONG));
                information = sizeof(ULONG);
            }
            break;
        case IOCTL_SMARTCARD_TRANSMIT: {
            SCARD_IO_REQUEST header{};
            if (in >= sizeof header)
                std::memcpy(&header, buffer, sizeof header);
            const ULONG apdu = in >= sizeof header ? in - ULONG(sizeof header) : 0;
            entry = "TRANSMIT " + std::to_string(header.dwProtocol) + Hex(buffer + sizeof header, apdu);
            if (!present)
                status = STATUS_NO_MEDIA;
            else if (ext->failTransmit != 0)
                status = ext->failTransmit, ext->failTransmit = 0;
            else if (in < sizeof header || header.dwProtocol != ext->protocol)
                status = STATUS_INVALID_DEVICE_STATE;
            else if (out < sizeof header + apdu + 2)
                status = STATUS_BUFFER_TOO_SMALL;
            else
            {
                // The answer: the command back, and 90 00.
                buffer[sizeof header + apdu] = 0x90;
                buffer[sizeof header + apdu + 1] = 0x00;
                information = sizeof header + apdu + 2;
            }
            break;
        }
        case IOCTL_SMARTCARD_EJECT: entry = "EJECT"; break;
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            // The one attribute the reader takes is whether it is in use.
            entry = "SET_ATTRIBUTE " + std::to_string(value) + Hex(buffer + sizeof value, in >= sizeof value ? in - ULONG(sizeof value) : 0);
            if (in < sizeof value)
                status = STATUS_INVALID_PARAMETER;
            else if (value != SCARD_ATTR_DEVICE_IN_USE)
                status = STATUS_NOT_SUPPORTED;
            break;
        case IOCTL_CCID_ESCAPE:
            entry = "ESCAPE " + std::to_string(in);
            if (out < in)
                status = STATUS_BUFFER_TOO_SMALL;
            else
                information = in;
            break;
        default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    if (!entry.empty())
        ext->log->push_back(entry);
    KeReleaseSpinLock(&ext->lock, irql);
    return Complete(Irp, status, information);
}

NTSTATUS CreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<Extension*>(DeviceObject->DeviceExtension);
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    if (major == IRP_MJ_CREATE)
        ++ext->opens;
    else if (major == IRP_MJ_CLOSE)
        --ext->opens;
    KeReleaseSpinLock(&ext->lock, irql);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

IO_COMPLETION_ROUTINE SignalAndKeep;
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A reader that goes away ends its tracking request, as a reader driver does at removal.
void EndTracking(Extension* ext)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    PIRP irp = TakeTrackingLocked(ext);
    KeReleaseSpinLock(&ext->lock, irql);
    if (irp != nullptr)
        Complete(irp, STATUS_DELETE_PENDING, 0);
}

NTSTATUS Pnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<Extension*>(DeviceObject->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction)
    {
        case IRP_MN_START_DEVICE: {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
            if (IoCallDriver(ext->lower, Irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            NTSTATUS status = Irp->IoStatus.Status;
            if (NT_SUCCESS(status))
                ext->enabled = NT_SUCCESS(IoSetDeviceInterfaceState(&ext->link, TRUE));
            return Complete(Irp, status, 0);
        }
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE: {
            const bool remove = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
            if (ext->enabled)
                IoSetDeviceInterfaceState(&ext->link, FALSE);
            ext->enabled = FALSE;
            EndTracking(ext);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(Irp);
            const NTSTATUS status = IoCallDriver(ext->lower, Irp);
            if (remove)
            {
                IoDetachDevice(ext->lower);
                RtlFreeUnicodeString(&ext->link);
                delete ext->log;
                for (Extension*& device : g_devices)
                    if (device == ext)
                        device = nullptr;
                IoDeleteDevice(DeviceObject);
            }
            return status;
        }
        default: IoSkipCurrentIrpStackLocation(Irp); return IoCallDriver(ext->lower, Irp);
    }
}

NTSTATUS Power(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<Extension*>(DeviceObject->DeviceExtension);
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(ext->lower, Irp);
}

NTSTATUS Other(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<Extension*>(DeviceObject->DeviceExtension);
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(ext->lower, Irp);
}

DRIVER_ADD_DEVICE AddDevice;
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<Extension*>(device->DeviceExtension);
    ext->self = device;
    ext->pdo = PhysicalDeviceObject;
    KeInitializeSpinLock(&ext->lock);
    ext->log = new std::vector<std::string>();
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr, &ext->link);
    if (NT_SUCCESS(status))
    {
        ext->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
        if (ext->lower == nullptr)
        {
            RtlFreeUnicodeString(&ext->link);
            status = STATUS_NO_SUCH_DEVICE;
        }
    }
    if (!NT_SUCCESS(status))
    {
        delete ext->log;
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    if (g_added < kMaxDevices)
        g_devices[g_added++] = ext;
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD Unload;
VOID Unload(PDRIVER_OBJECT) {}

DRIVER_INITIALIZE Entry;
NTSTATUS Entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : DriverObject->MajorFunction)
        routine = Other;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = Pnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = Power;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

Extension* DeviceAt(size_t device)
{
    return device < kMaxDevices ? g_devices[device] : nullptr;
}

// Sets the card and completes the tracking request the change answers.
void SetCard(size_t device, bool present, const std::vector<uint8_t>& atr)
{
    Extension* ext = DeviceAt(device);
    if (ext == nullptr)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    ext->present = present;
    ext->powered = false;
    ext->protocol = 0;
    ext->atrLength = ULONG(atr.size() < sizeof ext->atr ? atr.size() : sizeof ext->atr);
    if (ext->atrLength != 0)
        std::memcpy(ext->atr, atr.data(), ext->atrLength);
    PIRP irp = nullptr;
    if (ext->tracking != nullptr && (ext->trackingCode == IOCTL_SMARTCARD_IS_PRESENT) == present)
        irp = TakeTrackingLocked(ext);
    KeReleaseSpinLock(&ext->lock, irql);
    if (irp != nullptr)
        Complete(irp, STATUS_SUCCESS, 0);
}

} // namespace

machine::pnp::DeviceConfig DeviceConfigFor(std::u16string instancePath)
{
    machine::pnp::DeviceConfig config;
    config.instancePath = std::move(instancePath);
    config.hardwareIds = {u"USB\\VID_0C0C&PID_3030"};
    config.function = machine::pnp::DriverImage{u"tscreader", Entry, {}, {kTag}};
    return config;
}

void Reset()
{
    for (Extension*& device : g_devices)
        device = nullptr;
    g_added = 0;
}

void InsertCard(size_t device, const std::vector<uint8_t>& atr)
{
    SetCard(device, true, atr);
}

void RemoveCard(size_t device)
{
    SetCard(device, false, {});
}

void FailNextTransmit(size_t device, int32_t status)
{
    if (Extension* ext = DeviceAt(device))
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext->lock, &irql);
        ext->failTransmit = status;
        KeReleaseSpinLock(&ext->lock, irql);
    }
}

std::vector<std::string> TakeLog(size_t device)
{
    std::vector<std::string> log;
    if (Extension* ext = DeviceAt(device))
    {
        KIRQL irql;
        KeAcquireSpinLock(&ext->lock, &irql);
        log.swap(*ext->log);
        KeReleaseSpinLock(&ext->lock, irql);
    }
    return log;
}

uint32_t LastRequestProcess(size_t device)
{
    Extension* ext = DeviceAt(device);
    if (ext == nullptr)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    const uint32_t process = ext->lastProcess;
    KeReleaseSpinLock(&ext->lock, irql);
    return process;
}

int OpenCount(size_t device)
{
    Extension* ext = DeviceAt(device);
    if (ext == nullptr)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&ext->lock, &irql);
    const int opens = ext->opens;
    KeReleaseSpinLock(&ext->lock, irql);
    return opens;
}

} // namespace screader

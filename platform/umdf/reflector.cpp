// The reflector: the function driver of a user-mode driver's device stack. It owns the device object that
// applications open and hands every create, read, write and I/O control to the driver host (framework.cpp),
// pending until the driver completes it; cleanups, closes, PnP and power are carried over and waited for.
#include "internal.h"

#include "wdm.h"

#include <cstring>

namespace umdf::detail
{

namespace
{

struct ReflectorExtension
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    HostDevice* host;
};

ReflectorExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<ReflectorExtension*>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

IO_COMPLETION_ROUTINE SignalAndKeep;
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS Forward(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// What an HRESULT of the driver is to the application: a Win32 error travels as itself.
NTSTATUS StatusOf(int32_t result)
{
    const uint32_t value = uint32_t(result);
    if (result >= 0)
        return STATUS_SUCCESS;
    if ((value & 0xFFFF0000u) == 0x80070000u)
        return NTSTATUS(0xC0070000u | (value & 0xFFFFu));
    if (value == 0x8007000Eu)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS Pass(PDEVICE_OBJECT device, PIRP irp, CallKind kind)
{
    ReflectorExtension* ext = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    IoCall call;
    call.kind = kind;
    call.file = stack->FileObject;
    call.irp = irp;
    call.processId = ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    switch (kind)
    {
        case CallKind::Create:
            call.fileName.assign(stack->FileObject->FileName.Buffer,
                                 stack->FileObject->FileName.Length / sizeof(WCHAR));
            call.shareAccess = stack->Parameters.Create.ShareAccess;
            break;
        case CallKind::Read: call.outputLength = stack->Parameters.Read.Length; break;
        case CallKind::Write:
            call.input = irp->AssociatedIrp.SystemBuffer;
            call.inputLength = stack->Parameters.Write.Length;
            break;
        case CallKind::DeviceControl:
            call.code = stack->Parameters.DeviceIoControl.IoControlCode;
            if (METHOD_FROM_CTL_CODE(call.code) != METHOD_BUFFERED)
                return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
            call.input = irp->AssociatedIrp.SystemBuffer;
            call.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
            call.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
            break;
    }
    IoMarkIrpPending(irp);
    Present(ext->host, call);
    return STATUS_PENDING;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    return Pass(device, irp, CallKind::Create);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    return Pass(device, irp, CallKind::Read);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
{
    return Pass(device, irp, CallKind::Write);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    return Pass(device, irp, CallKind::DeviceControl);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    CleanupFile(ExtensionOf(device)->host, IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    CloseFile(ExtensionOf(device)->host, IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    ReflectorExtension* ext = ExtensionOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction)
    {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status))
                status = StatusOf(D0Entry(ext->host));
            return Complete(irp, status);
        }
        case IRP_MN_QUERY_REMOVE_DEVICE: {
            const NTSTATUS status = StatusOf(QueryRemove(ext->host));
            if (!NT_SUCCESS(status))
                return Complete(irp, status);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return Forward(ext->lower, irp);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            SurpriseRemoval(ext->host);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return Forward(ext->lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            RemoveDevice(ext->host);
            irp->IoStatus.Status = STATUS_SUCCESS;
            const NTSTATUS status = Forward(ext->lower, irp);
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            return status;
        }
        default: return Forward(ext->lower, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    ReflectorExtension* ext = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
    {
        const int32_t state = int32_t(stack->Parameters.Power.State.DeviceState);
        if (state == PowerDeviceD0)
            D0Entry(ext->host);
        else
            D0Exit(ext->host, state);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->lower, irp);
}

DRIVER_ADD_DEVICE AddDevice;
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo)
{
    HostDevice* host = AddingDevice();
    if (host == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    PDEVICE_OBJECT device = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driverObject, sizeof(ReflectorExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    ReflectorExtension* ext = ExtensionOf(device);
    ext->self = device;
    ext->pdo = pdo;
    ext->host = host;
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == nullptr)
    {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    const NTSTATUS added = StatusOf(AttachReflector(host, device, pdo));
    if (!NT_SUCCESS(added))
    {
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return added;
    }
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ReflectorEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING)
{
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driverObject->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driverObject->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

void CompleteIrp(void* request, int32_t result, size_t information, const void* output)
{
    auto* irp = static_cast<PIRP>(request);
    const NTSTATUS status = StatusOf(result);
    ULONG_PTR transferred = 0;
    if (NT_SUCCESS(status) && information > 0 && output != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr)
    {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, output, information);
        transferred = information;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? ULONG_PTR(information) : transferred;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS RegisterInterface(void* reflectorDevice, const GUID& interfaceGuid, std::u16string* symbolicLink)
{
    ReflectorExtension* ext = ExtensionOf(static_cast<PDEVICE_OBJECT>(reflectorDevice));
    UNICODE_STRING name{};
    const NTSTATUS status = IoRegisterDeviceInterface(ext->pdo, &interfaceGuid, nullptr, &name);
    if (!NT_SUCCESS(status))
        return status;
    symbolicLink->assign(name.Buffer, name.Length / sizeof(WCHAR));
    RtlFreeUnicodeString(&name);
    return STATUS_SUCCESS;
}

NTSTATUS SetInterfaceState(const std::u16string& symbolicLink, bool enable)
{
    std::u16string text = symbolicLink;
    UNICODE_STRING name;
    name.Buffer = text.data();
    name.Length = USHORT(text.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    return IoSetDeviceInterfaceState(&name, enable ? TRUE : FALSE);
}

void* DeviceOfFile(void* file)
{
    return static_cast<PFILE_OBJECT>(file)->DeviceObject;
}

} // namespace umdf::detail

// The test drivers: plain WDM, written the way a Windows driver of each kind is.
#include "test_drivers.h"

#include "wdm.h"

#include "machine/scheduler.h"

#include <cstdio>
#include <mutex>

namespace testdrv
{

const GUID kInterfaceGuid = {0x6a1c3f52, 0x0d4e, 0x4b7a, {0x9e, 0x21, 0x5f, 0x33, 0xc8, 0x10, 0x7d, 0x44}};

namespace
{

machine::HostMutex g_logLock;
std::vector<std::string> g_log;
Knobs g_knobs;

std::string Narrow(PCUNICODE_STRING text)
{
    std::string out;
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i)
        out += char(text->Buffer[i]);
    return out;
}

std::string StatusName(NTSTATUS status)
{
    const char* name = HostNtStatusName(status);
    return name != nullptr ? name : std::to_string(status);
}

std::string PnpName(UCHAR minor)
{
    switch (minor)
    {
        case IRP_MN_START_DEVICE: return "START_DEVICE";
        case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
        case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
        case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
        default: return "minor " + std::to_string(minor);
    }
}

std::string PowerText(PIO_STACK_LOCATION stack)
{
    if (stack->MinorFunction != IRP_MN_SET_POWER)
        return "minor " + std::to_string(stack->MinorFunction);
    const bool system = stack->Parameters.Power.Type == SystemPowerState;
    const int state = system ? int(stack->Parameters.Power.State.SystemState) - 1
                             : int(stack->Parameters.Power.State.DeviceState) - 1;
    return std::string("SET_POWER ") + (system ? "S" : "D") + std::to_string(state) +
           " action=" + std::to_string(int(stack->Parameters.Power.ShutdownType));
}

NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information)
{
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

IO_COMPLETION_ROUTINE SignalAndKeep;
NTSTATUS SignalAndKeep(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the lower drivers to finish it, keeping it for the caller to complete.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP Irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, Irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return Irp->IoStatus.Status;
}

NTSTATUS Forward(PDEVICE_OBJECT lower, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(lower, Irp);
}

// ---- The function driver ----

struct LowerExtension
{
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    KSPIN_LOCK queueLock;
    LIST_ENTRY queue;
};

struct OpenContext
{
    ULONG processId;
};

PVOID g_lowerGlobal;           // allocated in DriverEntry, freed at unload
PVOID g_leaked;                // what leakAtRemove allocated
LowerExtension* g_lowerDevice; // the one lower device of a test

DRIVER_CANCEL LowerCancel;
VOID LowerCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto* ext = static_cast<LowerExtension*>(DeviceObject->DeviceExtension);
    KIRQL irql;
    KeAcquireSpinLock(&ext->queueLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext->queueLock, irql);
    Log("tlower CANCEL");
    Complete(Irp, STATUS_CANCELLED, 0);
}

// Takes a queued request out of reach of its cancel routine; null when the queue is empty.
PIRP Dequeue(LowerExtension* ext, PFILE_OBJECT onlyFor)
{
    KIRQL irql;
    KeAcquireSpinLock(&ext->queueLock, &irql);
    for (PLIST_ENTRY entry = ext->queue.Flink; entry != &ext->queue; entry = entry->Flink)
    {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (onlyFor != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != onlyFor)
            continue;
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            continue; // being cancelled: its routine completes it
        RemoveEntryList(entry);
        KeReleaseSpinLock(&ext->queueLock, irql);
        return irp;
    }
    KeReleaseSpinLock(&ext->queueLock, irql);
    return nullptr;
}

NTSTATUS LowerCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto* context = static_cast<OpenContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(OpenContext), kLowerTag));
    if (context == nullptr)
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    context->processId = ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
    stack->FileObject->FsContext = context;
    Log("tlower CREATE \"" + Narrow(&stack->FileObject->FileName) + "\"");
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS LowerCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<LowerExtension*>(DeviceObject->DeviceExtension);
    Log("tlower CLEANUP");
    if (g_knobs.completePendingAtCleanup)
        while (PIRP pending = Dequeue(ext, IoGetCurrentIrpStackLocation(Irp)->FileObject))
            Complete(pending, STATUS_CANCELLED, 0);
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS LowerClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    Log("tlower CLOSE");
    ExFreePoolWithTag(file->FsContext, kLowerTag);
    file->FsContext = nullptr;
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS LowerRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (Irp->MdlAddress == nullptr)
        return Complete(Irp, STATUS_INVALID_USER_BUFFER, 0);
    auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
    const ULONG length = MmGetMdlByteCount(Irp->MdlAddress);
    for (ULONG i = 0; i < length; ++i)
        data[i] = UCHAR(i ^ 0x5A);
    Log("tlower READ " + std::to_string(stack->Parameters.Read.Length) + " via MDL");
    return Complete(Irp, STATUS_SUCCESS, length);
}

NTSTATUS LowerWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Log("tlower WRITE " + std::to_string(stack->Parameters.Write.Length));
    return Complete(Irp, STATUS_SUCCESS, stack->Parameters.Write.Length);
}

NTSTATUS LowerDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<LowerExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
        case kIoctlEcho:
            Log("tlower IOCTL echo " + std::to_string(in) + " from process " +
                std::to_string(ULONG(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()))));
            if (out < in)
                return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
            for (ULONG i = 0; i < in; ++i)
                buffer[i] = UCHAR(buffer[i] + 1);
            return Complete(Irp, STATUS_SUCCESS, in);
        case kIoctlPend: {
            Log("tlower IOCTL pend");
            KIRQL irql;
            KeAcquireSpinLock(&ext->queueLock, &irql);
            IoMarkIrpPending(Irp);
            InsertTailList(&ext->queue, &Irp->Tail.Overlay.ListEntry);
            IoSetCancelRoutine(Irp, LowerCancel);
            if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr)
            {
                RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
                KeReleaseSpinLock(&ext->queueLock, irql);
                Complete(Irp, STATUS_CANCELLED, 0);
                return STATUS_PENDING;
            }
            KeReleaseSpinLock(&ext->queueLock, irql);
            return STATUS_PENDING;
        }
        case kIoctlFileContext: {
            if (out < sizeof(PVOID) + sizeof(ULONG))
                return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
            PFILE_OBJECT file = stack->FileObject;
            std::memcpy(buffer, &file->FsContext, sizeof(PVOID));
            std::memcpy(buffer + sizeof(PVOID), &static_cast<OpenContext*>(file->FsContext)->processId, sizeof(ULONG));
            return Complete(Irp, STATUS_SUCCESS, sizeof(PVOID) + sizeof(ULONG));
        }
        case kIoctlFillDirect: {
            if (Irp->MdlAddress == nullptr)
                return Complete(Irp, STATUS_INVALID_USER_BUFFER, 0);
            auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
            const ULONG length = MmGetMdlByteCount(Irp->MdlAddress);
            std::memset(data, 0xC3, length);
            return Complete(Irp, STATUS_SUCCESS, length);
        }
        case kIoctlFailWith: {
            if (in < 8)
                return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
            NTSTATUS status;
            ULONG fill;
            std::memcpy(&status, buffer, 4);
            std::memcpy(&fill, buffer + 4, 4);
            if (fill > out)
                fill = out;
            std::memset(buffer, 0xEE, fill);
            return Complete(Irp, status, fill);
        }
        default: return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS LowerPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<LowerExtension*>(DeviceObject->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    Log("tlower PNP " + PnpName(minor));
    switch (minor)
    {
        case IRP_MN_START_DEVICE: {
            const NTSTATUS status = ForwardAndWait(ext->lower, Irp);
            return Complete(Irp, status, 0);
        }
        case IRP_MN_REMOVE_DEVICE: {
            if (g_knobs.leakAtRemove)
                g_leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kLowerTag);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            const NTSTATUS status = Forward(ext->lower, Irp);
            IoDetachDevice(ext->lower);
            if (g_lowerDevice == ext)
                g_lowerDevice = nullptr;
            IoDeleteDevice(DeviceObject);
            return status;
        }
        case IRP_MN_SURPRISE_REMOVAL: Irp->IoStatus.Status = STATUS_SUCCESS; return Forward(ext->lower, Irp);
        default: return Forward(ext->lower, Irp);
    }
}

NTSTATUS LowerPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<LowerExtension*>(DeviceObject->DeviceExtension);
    Log("tlower POWER " + PowerText(IoGetCurrentIrpStackLocation(Irp)));
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(ext->lower, Irp);
}

NTSTATUS LowerSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<LowerExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Log("tlower WMI minor " + std::to_string(stack->MinorFunction));
    if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(DeviceObject))
        return Forward(ext->lower, Irp);
    if (stack->Parameters.WMI.BufferSize < sizeof(ULONG))
        return Complete(Irp, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG));
    const ULONG answer = 0x5157;
    std::memcpy(stack->Parameters.WMI.Buffer, &answer, sizeof answer);
    return Complete(Irp, STATUS_SUCCESS, sizeof answer);
}

DRIVER_ADD_DEVICE LowerAddDevice;
NTSTATUS LowerAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(LowerExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<LowerExtension*>(device->DeviceExtension);
    ext->self = device;
    KeInitializeSpinLock(&ext->queueLock);
    InitializeListHead(&ext->queue);
    ext->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (ext->lower == nullptr)
    {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER);
    g_lowerDevice = ext;
    Log("tlower AddDevice");
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD LowerUnload;
VOID LowerUnload(PDRIVER_OBJECT DriverObject)
{
    Log("tlower Unload");
    ExFreePoolWithTag(g_lowerGlobal, kLowerTag);
    g_lowerGlobal = nullptr;
}

DRIVER_INITIALIZE LowerEntry;
NTSTATUS LowerEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Log("tlower DriverEntry " + Narrow(RegistryPath));
    g_lowerGlobal = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kLowerTag);
    DriverObject->MajorFunction[IRP_MJ_CREATE] = LowerCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = LowerCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = LowerClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = LowerRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = LowerWrite;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = LowerDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = LowerPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = LowerPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = LowerSystemControl;
    DriverObject->DriverExtension->AddDevice = LowerAddDevice;
    DriverObject->DriverUnload = LowerUnload;
    return STATUS_SUCCESS;
}

// ---- The filter ----

struct FilterExtension
{
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    BOOLEAN enabled;
};

IO_COMPLETION_ROUTINE FilterIoctlDone;
NTSTATUS FilterIoctlDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    Log("tfilter IOCTL completion " + StatusName(Irp->IoStatus.Status) +
        " pending=" + std::to_string(Irp->PendingReturned ? 1 : 0) + (DeviceObject == Context ? "" : " wrong device"));
    if (Irp->PendingReturned && !g_knobs.filterSkipsPendingMark)
        IoMarkIrpPending(Irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS FilterPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<FilterExtension*>(DeviceObject->DeviceExtension);
    static const char* const kNames[] = {"CREATE", "?", "CLOSE", "READ", "WRITE"};
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    Log(std::string("tfilter ") + (major < 5 ? kNames[major] : major == IRP_MJ_CLEANUP ? "CLEANUP" : "other"));
    return Forward(ext->lower, Irp);
}

NTSTATUS FilterDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<FilterExtension*>(DeviceObject->DeviceExtension);
    Log("tfilter IOCTL");
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, FilterIoctlDone, DeviceObject, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->lower, Irp);
}

void LogRegistryValue(PDEVICE_OBJECT pdo)
{
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
    if (!NT_SUCCESS(status))
    {
        Log("tfilter registry " + StatusName(status));
        return;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"TestValue");
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length = 0;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
    {
        ULONG value;
        std::memcpy(&value, info->Data, sizeof value);
        Log("tfilter registry TestValue=" + std::to_string(value));
    }
    else
        Log("tfilter registry " + StatusName(status));
    ZwClose(key);
}

void DisableInterface(FilterExtension* ext)
{
    if (ext->enabled)
        IoSetDeviceInterfaceState(&ext->link, FALSE);
    ext->enabled = FALSE;
}

NTSTATUS FilterPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<FilterExtension*>(DeviceObject->DeviceExtension);
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    Log("tfilter PNP " + PnpName(minor));
    switch (minor)
    {
        case IRP_MN_START_DEVICE: {
            const NTSTATUS status = ForwardAndWait(ext->lower, Irp);
            if (NT_SUCCESS(status))
            {
                LogRegistryValue(ext->pdo);
                ext->enabled = NT_SUCCESS(IoSetDeviceInterfaceState(&ext->link, TRUE));
            }
            return Complete(Irp, status, 0);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            DisableInterface(ext);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return Forward(ext->lower, Irp);
        case IRP_MN_REMOVE_DEVICE: {
            DisableInterface(ext);
            Irp->IoStatus.Status = STATUS_SUCCESS;
            const NTSTATUS status = Forward(ext->lower, Irp);
            IoDetachDevice(ext->lower);
            RtlFreeUnicodeString(&ext->link);
            IoDeleteDevice(DeviceObject);
            return status;
        }
        default: return Forward(ext->lower, Irp);
    }
}

NTSTATUS FilterPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<FilterExtension*>(DeviceObject->DeviceExtension);
    Log("tfilter POWER " + PowerText(IoGetCurrentIrpStackLocation(Irp)));
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    return PoCallDriver(ext->lower, Irp);
}

NTSTATUS FilterSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<FilterExtension*>(DeviceObject->DeviceExtension);
    Log("tfilter WMI minor " + std::to_string(IoGetCurrentIrpStackLocation(Irp)->MinorFunction));
    return Forward(ext->lower, Irp);
}

DRIVER_ADD_DEVICE FilterAddDevice;
NTSTATUS FilterAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<FilterExtension*>(device->DeviceExtension);
    ext->pdo = PhysicalDeviceObject;
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &kInterfaceGuid, nullptr, &ext->link);
    if (!NT_SUCCESS(status))
    {
        IoDeleteDevice(device);
        return status;
    }
    ext->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (ext->lower == nullptr)
    {
        RtlFreeUnicodeString(&ext->link);
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags |= ext->lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO | DO_POWER_PAGABLE);
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    Log("tfilter AddDevice");
    return STATUS_SUCCESS;
}

DRIVER_UNLOAD FilterUnload;
VOID FilterUnload(PDRIVER_OBJECT DriverObject)
{
    Log("tfilter Unload");
}

DRIVER_INITIALIZE FilterEntry;
NTSTATUS FilterEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Log("tfilter DriverEntry " + Narrow(RegistryPath));
    for (PDRIVER_DISPATCH& routine : DriverObject->MajorFunction)
        routine = FilterPassThrough;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = FilterPower;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = FilterSystemControl;
    DriverObject->DriverExtension->AddDevice = FilterAddDevice;
    DriverObject->DriverUnload = FilterUnload;
    return STATUS_SUCCESS;
}

} // namespace

machine::pnp::DriverImage LowerImage()
{
    return machine::pnp::DriverImage{u"tlower", LowerEntry, {}, {kLowerTag}};
}

machine::pnp::DriverImage FilterImage()
{
    return machine::pnp::DriverImage{u"tfilter", FilterEntry, {}, {kFilterTag}};
}

machine::pnp::DeviceConfig DeviceConfigFor(std::u16string instancePath)
{
    machine::pnp::DeviceConfig config;
    config.instancePath = std::move(instancePath);
    config.hardwareIds = {u"USB\\VID_0B0B&PID_2020"};
    config.function = LowerImage();
    config.upperFilters = {FilterImage()};
    return config;
}

std::vector<std::string> TakeLog()
{
    std::lock_guard<machine::HostMutex> guard(g_logLock);
    std::vector<std::string> log;
    log.swap(g_log);
    return log;
}

void Log(const std::string& entry)
{
    std::lock_guard<machine::HostMutex> guard(g_logLock);
    g_log.push_back(entry);
}

size_t PendingCount()
{
    if (g_lowerDevice == nullptr)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_lowerDevice->queueLock, &irql);
    size_t count = 0;
    for (PLIST_ENTRY entry = g_lowerDevice->queue.Flink; entry != &g_lowerDevice->queue; entry = entry->Flink)
        ++count;
    KeReleaseSpinLock(&g_lowerDevice->queueLock, irql);
    return count;
}

bool CompletePending(int32_t status, uint32_t length, uint8_t fill)
{
    if (g_lowerDevice == nullptr)
        return false;
    PIRP irp = Dequeue(g_lowerDevice, nullptr);
    if (irp == nullptr)
        return false;
    const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (length > out)
        length = out;
    std::memset(irp->AssociatedIrp.SystemBuffer, fill, length);
    Complete(irp, status, length);
    return true;
}

Knobs& TheKnobs()
{
    return g_knobs;
}

void* TakeLeakedBlock()
{
    void* block = g_leaked;
    g_leaked = nullptr;
    return block;
}

void ResetKnobs()
{
    g_knobs = Knobs{};
    TakeLog();
}

} // namespace testdrv

extern "C" void TestDriverLog(const char* entry)
{
    testdrv::Log(entry);
}

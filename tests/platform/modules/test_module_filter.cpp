// An upper filter built as a driver module: the PnP manager loads it with dlopen and calls its exported DriverEntry.
// It passes everything down and logs through the test program.
#include "wdm.h"

#include <string>

extern "C" void TestDriverLog(const char* entry);

namespace
{

struct ModuleExtension
{
    PDEVICE_OBJECT lower;
};

void Log(const std::string& entry)
{
    TestDriverLog(entry.c_str());
}

NTSTATUS PassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* ext = static_cast<ModuleExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        Log("tmodule IOCTL");
    if (stack->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(Irp);
    if (stack->MajorFunction != IRP_MJ_PNP || stack->MinorFunction != IRP_MN_REMOVE_DEVICE)
    {
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(ext->lower, Irp);
    }
    Log("tmodule PNP REMOVE_DEVICE");
    PDEVICE_OBJECT lower = ext->lower;
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = IoCallDriver(lower, Irp);
    IoDetachDevice(lower);
    IoDeleteDevice(DeviceObject);
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(ModuleExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = static_cast<ModuleExtension*>(device->DeviceExtension);
    ext->lower = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    device->Flags |= ext->lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO | DO_POWER_PAGABLE);
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    Log("tmodule AddDevice");
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT DriverObject)
{
    Log("tmodule Unload");
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Log("tmodule DriverEntry");
    for (PDRIVER_DISPATCH& routine : DriverObject->MajorFunction)
        routine = PassThrough;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

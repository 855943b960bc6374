// The framework driver: it takes over the WDM driver object (dispatch table, AddDevice, unload) and turns AddDevice
// into EvtDriverDeviceAdd with a device initialisation record.
#include "internal.h"

#include <algorithm>

namespace wdf_host
{

namespace
{

// Creates and tears down the framework's driver records and hooks them to WDM driver objects.
// WdfDriverCreate builds a record, lists it and points the driver object's entry points at the
// three functions below; from then on IRPs, new devices and the unload arrive there, and each
// finds its record or device again from the WDM pointer. The list and its lock are shared by
// creation, lookup and destruction, and the lock is not held while a driver callback runs.
constexpr ULONG kDefaultPoolTag = 0x72447846; // "FxDr"

machine::HostMutex& DriversLock()
{
    static machine::HostMutex lock;
    return lock;
}

// Live framework drivers in creation order.
std::vector<FxDriver*>& Drivers()
{
    // Every use must hold DriversLock. The order matters, as WdfGetDriver takes the last entry for
    // the newest driver.
    static std::vector<FxDriver*> drivers;
    return drivers;
}

// A device object with no framework device behind it has its IRP failed here, so DispatchIrp gets
// a non-null device.
NTSTATUS FrameworkDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    FxDevice* device = DeviceFromWdm(deviceObject);
    if (device == nullptr)
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return DispatchIrp(device, irp);
}

NTSTATUS FrameworkAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    FxDriver* driver = DriverFromWdm(driverObject);
    if (driver == nullptr || driver->config.EvtDriverDeviceAdd == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* init = new WDFDEVICE_INIT();
    init->driver = driver;
    init->pdo = physicalDeviceObject;
    const NTSTATUS status = driver->config.EvtDriverDeviceAdd(HandleOf<WDFDRIVER>(driver), init);
    // The outcome is read from the record before it is freed; the driver's init pointer is dead
    // once the callback has returned.
    FxDevice* device = init->created;
    delete init;
    // With no device made there is nothing to undo or start, so the callback's status goes back
    // unchanged, even a success.
    if (device == nullptr)
        return status;
    if (!NT_SUCCESS(status))
    {
        // A device the driver made and then gave up on goes with its framework objects, as it would on Windows.
        IoDetachDevice(device->attached);
        DestroyDevice(device);
        return status;
    }
    // Requests may come from here on: the framework lets the I/O manager know only once device add is over.
    device->self->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return status;
}

// The driver's own unload callback runs first, while its handle is still live; deleting the tree
// then leads to OnDestroy, which takes the record off the list.
VOID FrameworkUnload(PDRIVER_OBJECT driverObject)
{
    FxDriver* driver = DriverFromWdm(driverObject);
    if (driver == nullptr)
        return;
    if (driver->config.EvtDriverUnload != nullptr)
        driver->config.EvtDriverUnload(HandleOf<WDFDRIVER>(driver));
    DeleteTree(driver);
}

} // namespace

void FxDriver::OnDestroy()
{
    std::lock_guard<machine::HostMutex> guard(DriversLock());
    auto& drivers = Drivers();
    // Finds nothing, harmlessly, for a record that was never listed, such as one whose InitObject
    // failed.
    drivers.erase(std::remove(drivers.begin(), drivers.end(), this), drivers.end());
}

FxDriver* DriverFromWdm(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<machine::HostMutex> guard(DriversLock());
    for (FxDriver* driver : Drivers())
        if (driver->wdm == driverObject)
            return driver;
    return nullptr;
}

// A tag of 0 in the driver's config means none was chosen: 0 yields 0x72447846, any other value is
// used as it is.
ULONG DriverPoolTag(FxDevice* device)
{
    return device->driver != nullptr && device->driver->poolTag != 0 ? device->driver->poolTag : kDefaultPoolTag;
}

} // namespace wdf_host

using namespace wdf_host;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    if (DriverObject == nullptr || DriverConfig == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        Violation("WdfDriverCreate with a WDF_DRIVER_CONFIG that was not initialised");
    if (FxDriver* existing = DriverFromWdm(DriverObject))
    {
        // The unload routine doubles as the mark of a finished create: if it is still ours, this
        // is a second create on the same driver object and is refused.
        if (DriverObject->DriverUnload == FrameworkUnload)
            return STATUS_INVALID_DEVICE_STATE;
        // A record left by a driver object of an earlier boot that now has the same address: forget it.
        std::lock_guard<machine::HostMutex> guard(DriversLock());
        auto& drivers = Drivers();
        drivers.erase(std::remove(drivers.begin(), drivers.end(), existing), drivers.end());
    }

    auto* driver = new FxDriver();
    driver->wdm = DriverObject;
    driver->config = *DriverConfig;
    driver->poolTag = DriverConfig->DriverPoolTag;
    // Length counts bytes, not characters: a Length of 84 copies 42 two-byte characters. The
    // string adds its own terminator, so the source needs none.
    if (RegistryPath != nullptr && RegistryPath->Buffer != nullptr)
        driver->registryPath.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    const NTSTATUS status = InitObject(driver, DriverAttributes, nullptr);
    if (!NT_SUCCESS(status))
    {
        DeleteTree(driver);
        return status;
    }
    {
        // Listed only after InitObject succeeded, and before the entry points are set, because
        // those look the driver up in this list.
        std::lock_guard<machine::HostMutex> guard(DriversLock());
        Drivers().push_back(driver);
    }

    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0)
        for (auto& entry : DriverObject->MajorFunction)
            entry = FrameworkDispatch;
    // A non-PnP driver keeps whatever AddDevice it had.
    if (DriverObject->DriverExtension != nullptr && (DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0)
        DriverObject->DriverExtension->AddDevice = FrameworkAddDevice;
    DriverObject->DriverUnload = FrameworkUnload;

    if (Driver != nullptr)
        *Driver = HandleOf<WDFDRIVER>(driver);
    return STATUS_SUCCESS;
}

PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver)
{
    return As<FxDriver>(Driver, "WdfDriverGetRegistryPath")->registryPath.data();
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    return As<FxDriver>(Driver, "WdfDriverWdmGetDriverObject")->wdm;
}

WDFDRIVER WdfWdmDriverGetWdfDriverHandle(PDRIVER_OBJECT DriverObject)
{
    // An unknown driver object gives a null handle rather than stopping the host.
    return HandleOf<WDFDRIVER>(DriverFromWdm(DriverObject));
}

WDFDRIVER WdfGetDriver()
{
    std::lock_guard<machine::HostMutex> guard(DriversLock());
    return Drivers().empty() ? nullptr : HandleOf<WDFDRIVER>(Drivers().back());
}

// The PnP manager: loads drivers (linked in, or modules through their exported DriverEntry), builds device stacks
// on PDOs of the host's own bus driver, and sends the PnP, power and WMI requests of a device's life on a thread of
// the System process, waiting for each.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/io_manager.h"
#include "machine/irql.h"
#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/pool.h"
#include "machine/registry.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace machine::pnp
{

// Owned by PnpState, while devices and callers hold plain pointers to it. The module handle stays
// null for a driver that is linked in.
struct Driver
{
    DriverImage image;
    iohost::DriverHost* host = nullptr;
    void* module = nullptr;
    std::map<uint32_t, size_t> baseline; // outstanding pool per tag when the driver was loaded
};

// Created by CreateDevice and deleted by TearDown. It holds a reference on each device in its
// stack, so those can still be looked at after their drivers have deleted them.
struct Device
{
    DeviceConfig config;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<Driver*> drivers;      // function driver first, then the filters
    std::vector<PDEVICE_OBJECT> stack; // the drivers' devices above the PDO, bottom first, referenced
    // Taken once the drivers are loaded, so what DriverEntry allocated does not count as a leak of
    // the device.
    std::map<uint32_t, size_t> baseline;
};

} // namespace machine::pnp

namespace
{

using machine::pnp::Device;
using machine::pnp::Driver;
using machine::pnp::DriverImage;
using machine::pnp::Report;
using namespace iohost;

constexpr std::u16string_view kControlSet = u"\\Registry\\Machine\\System\\CurrentControlSet\\";

// The lock guards the lists and counters. It is not held while driver code runs, since the
// drivers' entry points are called on another thread after or before the locked sections.
struct PnpState
{
    machine::HostMutex lock;
    uint64_t boot = 0;
    std::vector<std::unique_ptr<Driver>> drivers;
    DriverHost* bus = nullptr;
    uint32_t nextPdo = 1;
    uint32_t nextSoftwareIndex = 0;
    // What a previous machine left loaded: kept reachable, never touched again.
    std::vector<std::unique_ptr<Driver>> abandoned;
};

PnpState& State()
{
    static PnpState* state = new PnpState(); // never destroyed: abandoned drivers stay reachable at exit
    return *state;
}

// Called with the state's lock held.
void ForgetPreviousBoot(PnpState& state)
{
    if (!NewBoot(state.boot))
        return;
    // Moving the owning pointers leaves the Driver objects at their addresses, so old plain
    // pointers to them still point at something.
    for (auto& driver : state.drivers)
        state.abandoned.push_back(std::move(driver));
    state.drivers.clear(); // the bus driver keeps no state of a boot: it stays
    state.nextPdo = 1;
    state.nextSoftwareIndex = 0;
}

// Falls back to hex for a status without a known name. That takes 10 characters and the
// terminator, which fit the 16-byte buffer.
std::string StatusText(NTSTATUS status)
{
    if (const char* name = HostNtStatusName(status))
        return name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
    return text;
}

std::string NameOf(const DriverImage& image)
{
    return Narrow(image.serviceName);
}

// Runs body on a new host thread of the System process and waits for it.
void RunOnSystem(const std::function<void()>& body)
{
    // The thread is joined before this returns, so a body may capture the caller's locals by
    // reference and leave its results in them.
    machine::ThreadObject* thread = machine::StartThread(machine::SystemProcess(), "PnP", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

std::map<uint32_t, size_t> PoolBaseline(const std::vector<uint32_t>& tags)
{
    std::map<uint32_t, size_t> baseline;
    for (uint32_t tag : tags)
        baseline[tag] = machine::pool::OutstandingCount(tag);
    return baseline;
}

// Reports tags whose count has grown since the baseline. With 3 blocks before and 5 now, the leak
// is 2 blocks. The bytes are those of the whole tag, because the usage list does not split them by
// age.
void ReportLeaks(const std::map<uint32_t, size_t>& baseline, Report& report)
{
    const std::vector<machine::pool::TagUsage> usage = machine::pool::Outstanding();
    for (const auto& [tag, before] : baseline)
    {
        const size_t now = machine::pool::OutstandingCount(tag);
        if (now <= before)
            continue;
        size_t bytes = 0;
        for (const machine::pool::TagUsage& entry : usage)
            if (entry.tag == tag)
                bytes = entry.bytes;
        report.leaks.push_back(machine::pnp::PoolLeak{tag, now - before, bytes});
    }
}

// ---- The host's bus driver, owner of every PDO ----

NTSTATUS BusComplete(PIRP Irp, NTSTATUS status)
{
    // The status is stored first because completion hands the IRP back to its issuer. The return
    // value comes from the parameter, as the IRP may be gone by then.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// The PDO is the bottom of the stack, so each request ends here. A minor function not listed is
// completed with the status it carries, which is STATUS_NOT_SUPPORTED as sent by SendToStack
// unless a driver above changed it.
NTSTATUS BusPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction)
    {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: return BusComplete(Irp, STATUS_SUCCESS);
        default: return BusComplete(Irp, Irp->IoStatus.Status);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Called before the request is completed, while the IRP still belongs to this driver.
    PoStartNextPowerIrp(Irp);
    switch (stack->MinorFunction)
    {
        case IRP_MN_SET_POWER:
            // The new state is recorded before completion, so it is in place when the completion
            // routines of the drivers above run.
            PoSetPowerState(DeviceObject, stack->Parameters.Power.Type, stack->Parameters.Power.State);
            return BusComplete(Irp, STATUS_SUCCESS);
        case IRP_MN_QUERY_POWER: return BusComplete(Irp, STATUS_SUCCESS);
        default: return BusComplete(Irp, Irp->IoStatus.Status);
    }
}

NTSTATUS BusKeepStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return BusComplete(Irp, Irp->IoStatus.Status);
}

NTSTATUS BusSucceed(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    return BusComplete(Irp, STATUS_SUCCESS);
}

// Called with the state's lock held.
DriverHost* Bus(PnpState& state)
{
    // Created on first use and then kept for later boots too, as ForgetPreviousBoot leaves it
    // alone.
    if (state.bus == nullptr)
    {
        state.bus = CreateDriverObject(u"HostBus");
        DRIVER_OBJECT& object = state.bus->object;
        object.MajorFunction[IRP_MJ_PNP] = BusPnp;
        object.MajorFunction[IRP_MJ_POWER] = BusPower;
        object.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusKeepStatus;
        object.MajorFunction[IRP_MJ_CREATE] = BusSucceed;
        object.MajorFunction[IRP_MJ_CLEANUP] = BusSucceed;
        object.MajorFunction[IRP_MJ_CLOSE] = BusSucceed;
    }
    return state.bus;
}

// ---- Requests to a stack ----

struct PowerParameters
{
    POWER_STATE_TYPE type;
    POWER_STATE state;
    POWER_ACTION action;
};

// Sends one request and waits for it. The fill callback, which may be null, writes the parameters
// into a stack location from context. STATUS_NOT_SUPPORTED is the starting status, so a request
// that nobody handles comes back with it.
HostResult SendToStack(Device* device, UCHAR major, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, const void*),
                       const void* context)
{
    HostResult result{STATUS_UNSUCCESSFUL, 0};
    RunOnSystem([&] { result = SendHostIrp(device->pdo, major, minor, STATUS_NOT_SUPPORTED, fill, context); });
    return result;
}

Report ReportOf(const HostResult& result)
{
    Report report;
    report.status = result.status;
    report.information = result.information;
    return report;
}

Report SendPower(Device* device, POWER_STATE_TYPE type, POWER_STATE state, POWER_ACTION action)
{
    // May live on this stack because SendToStack waits. The values travel through the context
    // pointer, since a lambda that captures cannot become the plain function pointer fill expects.
    const PowerParameters parameters{type, state, action};
    return ReportOf(SendToStack(
        device, IRP_MJ_POWER, IRP_MN_SET_POWER,
        [](PIO_STACK_LOCATION next, const void* context) {
            auto* p = static_cast<const PowerParameters*>(context);
            next->Parameters.Power.SystemContext = 0;
            next->Parameters.Power.Type = p->type;
            next->Parameters.Power.State = p->state;
            next->Parameters.Power.ShutdownType = p->action;
        },
        &parameters));
}

// Sends the system request and then the device request, as separate IRPs. If the first fails the
// second is not sent and the first report is returned, otherwise the result is that of the device
// request.
Report SendSystemAndDevicePower(Device* device, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE devicePower,
                                POWER_ACTION action)
{
    POWER_STATE state;
    state.SystemState = system;
    Report report = SendPower(device, SystemPowerState, state, action);
    if (!NT_SUCCESS(report.status))
    {
        // The enumeration counts from 1 for the working state, so one is taken off:
        // PowerSystemWorking prints as S0 and PowerSystemSleeping3, which is 4, as S3.
        report.problems.push_back("the system power request (S" + std::to_string(int(system) - 1) + ") failed with " +
                                  StatusText(report.status));
        return report;
    }
    state.DeviceState = devicePower;
    report = SendPower(device, DevicePowerState, state, action);
    // Shifted in the same way, so PowerDeviceD0, which is 1, prints as D0.
    if (!NT_SUCCESS(report.status))
        report.problems.push_back("the device power request (D" + std::to_string(int(devicePower) - 1) +
                                  ") failed with " + StatusText(report.status));
    return report;
}

// Deletes what is left of a device node: its stack's references and the PDO.
void TearDown(Device* device, Report& report)
{
    for (PDEVICE_OBJECT stacked : device->stack)
    {
        // Asked before the reference is dropped, since that reference is what keeps a deleted
        // device readable.
        if (!DeviceOf(stacked, "RemoveDevice")->deleted)
            report.problems.push_back("a device of " + Narrow(FromCounted(&stacked->DriverObject->DriverName)) +
                                      " was not deleted at IRP_MN_REMOVE_DEVICE");
        ObDereferenceObject(stacked);
    }
    device->stack.clear();
    UnbindInterfaces(device->pdo);
    // The PDO is deleted when nothing is attached to it. Otherwise the problem is reported and the
    // PDO is left in place under the device that still points to it.
    if (device->pdo->AttachedDevice != nullptr)
        report.problems.push_back("a device is still attached to the PDO after IRP_MN_REMOVE_DEVICE (IoDetachDevice)");
    else
        IoDeleteDevice(device->pdo);
    // Counted last, after the stack and the PDO have let go, so that memory released with them is
    // not reported.
    ReportLeaks(device->baseline, report);
    delete device;
}

} // namespace

namespace machine::pnp
{

// Puts the status on the first line, then each problem and each leak on an indented line of its
// own.
std::string Report::Describe() const
{
    std::string text = "status " + StatusText(status);
    for (const std::string& problem : problems)
        text += "\n  " + problem;
    for (const PoolLeak& leak : leaks)
        text += "\n  pool leak: tag '" + pool::TagToString(leak.tag) + "' " + std::to_string(leak.blocks) +
                " block(s) outstanding (" + std::to_string(leak.bytes) + " bytes of the tag in all)";
    return text;
}

// For the instance path ROOT\X\0000 the result ends in Enum\ROOT\X\0000\Device Parameters.
std::u16string HardwareKeyPath(std::u16string_view instancePath)
{
    return std::u16string(kControlSet) + u"Enum\\" + std::u16string(instancePath) + u"\\Device Parameters";
}

std::u16string ServiceKeyPath(std::u16string_view serviceName)
{
    return std::u16string(kControlSet) + u"Services\\" + std::u16string(serviceName);
}

// Compares names without regard to case. Drivers of an earlier boot are set aside first, so they
// are not found. The pointer is good until UnloadDriver removes the driver.
Driver* FindDriver(std::u16string_view serviceName)
{
    PnpState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    ForgetPreviousBoot(state);
    for (auto& driver : state.drivers)
        if (EqualFold(driver->image.serviceName, serviceName))
            return driver.get();
    return nullptr;
}

void UnloadDriversAtShutdown();

// Returns the driver that is already loaded under this name, if there is one, without running
// DriverEntry again or touching the report. Two devices with the same function driver therefore
// share one Driver. Returns null on failure, with the reason in the report.
Driver* LoadDriver(const DriverImage& image, Report* report)
{
    Report local;
    Report& out = report != nullptr ? *report : local;
    if (Driver* loaded = FindDriver(image.serviceName))
        return loaded;
    auto driver = std::make_unique<Driver>();
    driver->image = image;
    DriverEntryRoutine entry = image.entry;
    // Without a linked-in entry point the driver comes from a module, which is closed again on the
    // failure paths below.
    if (entry == nullptr)
    {
        driver->module = dlopen(image.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (driver->module == nullptr)
        {
            const char* error = dlerror();
            out.status = STATUS_OBJECT_NAME_NOT_FOUND;
            out.problems.push_back("driver " + NameOf(image) + ": cannot load " + image.modulePath + ": " +
                                   (error ? error : "?"));
            return nullptr;
        }
        entry = reinterpret_cast<DriverEntryRoutine>(dlsym(driver->module, "DriverEntry"));
        if (entry == nullptr)
        {
            dlclose(driver->module);
            out.status = STATUS_NOT_FOUND;
            out.problems.push_back("driver " + NameOf(image) + ": " + image.modulePath + " exports no DriverEntry");
            return nullptr;
        }
    }
    // The key exists before DriverEntry runs, as the driver is handed this path and may open it.
    TheRegistry().CreateKey(ServiceKeyPath(image.serviceName));
    // Taken before DriverEntry, so that what it allocates and DriverUnload does not release shows
    // up as a leak at unload.
    driver->baseline = PoolBaseline(image.poolTags);
    driver->host = CreateDriverObject(image.serviceName);
    DRIVER_OBJECT* object = &driver->host->object;
    object->DriverInit = reinterpret_cast<PDRIVER_INITIALIZE>(entry);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunOnSystem([&] {
        UNICODE_STRING registryPath;
        // The counted string points into the host record's own path and does not copy it. The
        // UNICODE_STRING itself lasts just for this call, so a driver that wants the path later
        // has to copy it.
        RtlInitUnicodeString(&registryPath, driver->host->registryPath.c_str());
        status = entry(object, &registryPath);
    });
    out.status = status;
    if (!NT_SUCCESS(status))
    {
        out.problems.push_back("driver " + NameOf(image) + ": DriverEntry failed with " + StatusText(status));
        // The driver object is released if DriverEntry left no devices, because a device still
        // points to its driver object.
        if (object->DeviceObject != nullptr)
            out.problems.push_back("driver " + NameOf(image) + ": DriverEntry failed but left devices behind");
        else
            DereferenceObject(driver->host);
        if (driver->module != nullptr)
            dlclose(driver->module);
        return nullptr;
    }
    // As the I/O manager does for devices made in DriverEntry.
    for (PDEVICE_OBJECT device = object->DeviceObject; device != nullptr; device = device->NextDevice)
        device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    PnpState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    // The shutdown callback is registered with the first driver in the list. A new boot empties
    // the list through FindDriver above, so the next machine registers its own.
    if (state.drivers.empty())
        machine::AtShutdown(UnloadDriversAtShutdown);
    state.drivers.push_back(std::move(driver));
    return state.drivers.back().get();
}

// The machine is going down: drivers without devices are unloaded as Windows does at shutdown, so what they
// allocated is released. A driver that still has devices stays loaded: the test that left them has failed already.
void UnloadDriversAtShutdown()
{
    for (;;)
    {
        // Picks one driver per round and starts the search over, because UnloadDriver erases from
        // the list being walked. It also takes the same lock, so it is called after the guard has
        // gone. Each round removes a driver, so the loop ends.
        Driver* next = nullptr;
        {
            PnpState& state = State();
            std::lock_guard<machine::HostMutex> guard(state.lock);
            for (auto& driver : state.drivers)
                if (driver->host->object.DeviceObject == nullptr && driver->host->object.DriverUnload != nullptr)
                {
                    next = driver.get();
                    break;
                }
        }
        if (next == nullptr)
            return;
        UnloadDriver(next);
    }
}

struct _DRIVER_OBJECT* DriverObjectOf(Driver* driver)
{
    return &driver->host->object;
}

// A driver with devices or without an unload routine is refused and stays loaded, with its pointer
// still valid. In the other case the Driver is destroyed and the pointer must not be used
// afterwards.
Report UnloadDriver(Driver* driver)
{
    Report report;
    DRIVER_OBJECT* object = &driver->host->object;
    const std::string name = NameOf(driver->image);
    if (object->DeviceObject != nullptr)
    {
        report.status = STATUS_DEVICE_BUSY;
        report.problems.push_back("driver " + name + " still has devices: not unloaded");
        return report;
    }
    if (object->DriverUnload == nullptr)
    {
        report.status = STATUS_INVALID_DEVICE_REQUEST;
        report.problems.push_back("driver " + name + " has no unload routine: not unloaded");
        return report;
    }
    RunOnSystem([&] { object->DriverUnload(object); });
    if (object->DeviceObject != nullptr)
        report.problems.push_back("driver " + name + " has devices after DriverUnload");
    // Measured after DriverUnload has run, against the counts from before DriverEntry.
    ReportLeaks(driver->baseline, report);
    PnpState& state = State();
    // Takes over ownership from the list and lives to the end of the function, so driver->host and
    // driver->module can still be read after the erase.
    std::unique_ptr<Driver> owned;
    {
        std::lock_guard<machine::HostMutex> guard(state.lock);
        for (auto it = state.drivers.begin(); it != state.drivers.end(); ++it)
            if (it->get() == driver)
            {
                owned = std::move(*it);
                state.drivers.erase(it);
                break;
            }
    }
    void* module = driver->module;
    // The driver object holds pointers to routines in the module, so it is released before the
    // module is closed.
    if (object->DeviceObject == nullptr)
        DereferenceObject(driver->host);
    if (module != nullptr)
        dlclose(module);
    return report;
}

// Writes the registry keys, loads the drivers, creates the PDO and calls each AddDevice. The
// result is a built stack that has not been started, so StartDevice comes next and RemoveDevice
// ends it. Returns null on failure.
Device* CreateDevice(const DeviceConfig& config, Report* report)
{
    Report local;
    Report& out = report != nullptr ? *report : local;
    const std::u16string enumKey = std::u16string(kControlSet) + u"Enum\\" + config.instancePath;
    Registry& registry = TheRegistry();
    // The registry is filled in before any driver is loaded, so that DriverEntry and AddDevice can
    // already read the values.
    registry.CreateKey(enumKey);
    if (!config.hardwareIds.empty())
        registry.SetMultiString(enumKey, u"HardwareID", config.hardwareIds);
    registry.SetString(enumKey, u"Service", config.function.serviceName);
    std::vector<std::u16string> filterNames;
    for (const DriverImage& filter : config.upperFilters)
        filterNames.push_back(filter.serviceName);
    if (!filterNames.empty())
        registry.SetMultiString(enumKey, u"UpperFilters", filterNames);
    registry.SetString(enumKey, u"ClassGUID", GuidText(config.classGuid));
    registry.CreateKey(HardwareKeyPath(config.instancePath));

    auto device = std::make_unique<Device>();
    device->config = config;
    // The function driver comes first and the filters after it in their configured order.
    // AddDevice is called in this order, so a filter that attaches to the top ends up above the
    // function driver.
    std::vector<const DriverImage*> images{&config.function};
    for (const DriverImage& filter : config.upperFilters)
        images.push_back(&filter);
    // A set, because several drivers of the stack may list the same tag.
    std::set<uint32_t> tags;
    for (const DriverImage* image : images)
    {
        Driver* driver = LoadDriver(*image, &out);
        if (driver == nullptr)
            return nullptr;
        device->drivers.push_back(driver);
        tags.insert(image->poolTags.begin(), image->poolTags.end());
    }
    device->baseline = PoolBaseline(std::vector<uint32_t>(tags.begin(), tags.end()));

    PnpState& state = State();
    DriverHost* bus;
    uint32_t pdoNumber;
    uint32_t softwareIndex;
    {
        // Both numbers are drawn under the lock, so devices created at the same time get different
        // ones. A new boot is noticed first, which restarts the counters.
        std::lock_guard<machine::HostMutex> guard(state.lock);
        ForgetPreviousBoot(state);
        bus = Bus(state);
        pdoNumber = state.nextPdo++;
        softwareIndex = state.nextSoftwareIndex++;
    }
    char software[8];
    // The remainder keeps the text at four digits, which the copy two lines down relies on. Index
    // 7 gives 0007, and so does 10007.
    std::snprintf(software, sizeof software, "%04u", unsigned(softwareIndex % 10000));
    const std::u16string driverKey = GuidText(config.classGuid) + u"\\" + std::u16string(software, software + 4);
    registry.SetString(enumKey, u"Driver", driverKey);
    const std::u16string softwareKey = std::u16string(kControlSet) + u"Control\\Class\\" + driverKey;
    registry.CreateKey(softwareKey);
    if (!config.driverVersion.empty())
        registry.SetString(softwareKey, u"DriverVersion", config.driverVersion);

    // Set on the system thread and read after RunOnSystem has joined it, so it needs no lock.
    bool failed = false;
    RunOnSystem([&] {
        char name[32];
        std::snprintf(name, sizeof name, "\\Device\\HostPdo%04u", unsigned(pdoNumber));
        // Widens the name character by character, which works because it is plain ASCII.
        std::u16string pdoName(name, name + std::strlen(name));
        UNICODE_STRING counted;
        RtlInitUnicodeString(&counted, pdoName.c_str());
        PDEVICE_OBJECT pdo = nullptr;
        const NTSTATUS status =
            IoCreateDevice(&bus->object, 0, &counted, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
        if (!NT_SUCCESS(status))
        {
            out.status = status;
            out.problems.push_back("the PDO could not be created: " + StatusText(status));
            failed = true;
            return;
        }
        auto* info = new PdoInfo();
        info->instancePath = config.instancePath;
        info->classGuid = config.classGuid;
        info->softwareIndex = softwareIndex;
        InitEvent(&info->noOpenFiles, true, true);
        DeviceOf(pdo, "CreateDevice")->pdo = info;
        pdo->Flags = (pdo->Flags & ~ULONG(DO_DEVICE_INITIALIZING)) | DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
        // Stored before the first AddDevice, so that a failure there still leaves a PDO for
        // TearDown. A null PDO after the thread has ended means that its creation failed.
        device->pdo = pdo;
        for (Driver* driver : device->drivers)
        {
            DRIVER_OBJECT* object = &driver->host->object;
            const std::string name8 = NameOf(driver->image);
            if (object->DriverExtension->AddDevice == nullptr)
            {
                out.status = STATUS_INVALID_DEVICE_REQUEST;
                out.problems.push_back("driver " + name8 + " has no AddDevice routine");
                failed = true;
                return;
            }
            const NTSTATUS added = object->DriverExtension->AddDevice(object, pdo);
            if (!NT_SUCCESS(added))
            {
                out.status = added;
                out.problems.push_back("AddDevice of " + name8 + " failed with " + StatusText(added));
                failed = true;
                return;
            }
            // An AddDevice that raised the IRQL or kept a spin lock is named here, before the next
            // driver would run at the wrong level.
            if (CurrentIrql() != PASSIVE_LEVEL)
                BugCheck("IRQL_GT_ZERO_AT_SYSTEM_SERVICE", "AddDevice of " + name8 + " returned above PASSIVE_LEVEL");
        }
    });
    if (device->pdo == nullptr)
        return nullptr;
    {
        // Walks the attachments from the PDO upwards under the I/O lock. Each device is referenced
        // as it is recorded, and TearDown drops these references.
        std::lock_guard<machine::HostMutex> guard(IoLock());
        for (PDEVICE_OBJECT above = device->pdo->AttachedDevice; above != nullptr; above = above->AttachedDevice)
        {
            ReferenceObject(above);
            device->stack.push_back(above);
        }
    }
    for (PDEVICE_OBJECT stacked : device->stack)
        if ((stacked->Flags & DO_DEVICE_INITIALIZING) != 0)
            out.problems.push_back("a device of " + Narrow(FromCounted(&stacked->DriverObject->DriverName)) +
                                   " still has DO_DEVICE_INITIALIZING after AddDevice");
    if (failed)
    {
        // What was added gets its removal, as the PnP manager does for a device node that failed to start.
        Device* raw = device.release();
        // The request is sent if at least one device was attached. If the first driver failed
        // before attaching, nobody above the PDO needs to hear of it.
        if (!raw->stack.empty())
            SendToStack(raw, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        // Problems found during the clean-up go to a throwaway report, so the caller sees the
        // failure that caused it.
        Report ignored;
        TearDown(raw, ignored);
        return nullptr;
    }
    if (out.status == 0 || NT_SUCCESS(out.status))
        out.status = STATUS_SUCCESS;
    return device.release();
}

struct _DEVICE_OBJECT* PhysicalDeviceObject(Device* device)
{
    return device->pdo;
}

struct _DEVICE_OBJECT* TopOfStack(Device* device)
{
    return TopOf(device->pdo);
}

Report StartDevice(Device* device)
{
    Report report = ReportOf(SendToStack(device, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr, nullptr));
    if (NT_SUCCESS(report.status))
    {
        {
            std::lock_guard<machine::HostMutex> guard(IoLock());
            // Set after a successful start and before the notification below, whose receivers may
            // try to open the device. The lock is let go before they are told.
            DeviceOf(device->pdo, "StartDevice")->pdo->started = true;
        }
        // Interfaces enabled while the device started arrive now, when they can be opened.
        NotifyInterfacesChanged();
    }
    return report;
}

Report SetPower(Device* device, SystemPower system, PowerAction action, DevicePower devicePower)
{
    // The casts carry the numbers over unchanged, so the public enumerations must number their
    // states as the kernel ones do.
    return SendSystemAndDevicePower(device, SYSTEM_POWER_STATE(system), DEVICE_POWER_STATE(devicePower),
                                    POWER_ACTION(action));
}

// Sends S0 first and then D0, the working state of system and device. If the system request fails,
// the device request is not sent.
Report ResumePower(Device* device)
{
    return SendSystemAndDevicePower(device, PowerSystemWorking, PowerDeviceD0, PowerActionNone);
}

// The device counts as removed before its drivers are told. The stack and the Device stay, so
// RemoveDevice must still be called to free them.
Report SurpriseRemove(Device* device)
{
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        DeviceOf(device->pdo, "SurpriseRemove")->pdo->removed = true;
    }
    Report report = ReportOf(SendToStack(device, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr));
    DisableInterfaces(device->pdo);
    return report;
}

// Marks the device removed, tells the holders of its interfaces, waits for open files, sends the
// removal and then frees everything. The Device is deleted even when the report shows problems, so
// the pointer is dead on return.
Report RemoveDevice(Device* device)
{
    PdoInfo* info = DeviceOf(device->pdo, "RemoveDevice")->pdo;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        info->removed = true;
    }
    // Services that hold the device open let go of it first, as on a query-remove notification.
    NotifyRemovingInterfaces(device->pdo);
    WaitObject* noOpenFiles[1] = {&info->noOpenFiles};
    // Waits without a time limit, so a file that is never closed holds the removal here. The
    // string says what is being waited for.
    WaitForObjects(noOpenFiles, 1, false, kInfinite, "RemoveDevice (waits for the files open on the device to close)");
    // Closes that were put off must also be through before the stack gets its removal and its
    // devices go away.
    io::WaitForDeferredCloses();
    Report report = ReportOf(SendToStack(device, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, nullptr));
    DisableInterfaces(device->pdo);
    TearDown(device, report);
    return report;
}

// Sends the bare request and updates none of the host's own records. A removal sent this way frees
// neither the stack nor the Device, which is the work of RemoveDevice.
Report SendPnp(Device* device, uint8_t minorFunction)
{
    return ReportOf(SendToStack(device, IRP_MJ_PNP, minorFunction, nullptr, nullptr));
}

Report SystemControl(Device* device, const WmiRequest& request)
{
    // A copy, so that the provider chosen below does not change the caller's request.
    WmiRequest wmi = request;
    if (wmi.providerId == 0)
    {
        PDEVICE_OBJECT provider = TopOf(device->pdo);
        std::lock_guard<machine::HostMutex> guard(IoLock());
        // A provider of 0 asks for one to be chosen: the highest device in the stack that has
        // registered for WMI. With a filter that has not registered above a function device that
        // has, this is the function device. If none has, the top of the stack stays.
        for (auto it = device->stack.rbegin(); it != device->stack.rend(); ++it)
            if (DeviceOf(*it, "SystemControl")->wmiRegistered)
            {
                provider = *it;
                break;
            }
        wmi.providerId = reinterpret_cast<ULONG_PTR>(provider);
    }
    return ReportOf(SendToStack(
        device, IRP_MJ_SYSTEM_CONTROL, wmi.minorFunction,
        [](PIO_STACK_LOCATION next, const void* context) {
            auto* p = static_cast<const WmiRequest*>(context);
            next->Parameters.WMI.ProviderId = p->providerId;
            next->Parameters.WMI.DataPath = p->dataPath;
            next->Parameters.WMI.BufferSize = p->bufferSize;
            next->Parameters.WMI.Buffer = p->buffer;
        },
        &wmi));
}

bool IsWmiRegistered(struct _DEVICE_OBJECT* deviceObject)
{
    DeviceHost* device = DeviceOf(deviceObject, "IsWmiRegistered");
    // Read under the I/O lock, like the same flag in SystemControl.
    std::lock_guard<machine::HostMutex> guard(IoLock());
    return device->wmiRegistered;
}

} // namespace machine::pnp

// Driver and device objects: creation, deletion, device stacks, device names and symbolic links, and the power and
// WMI bookkeeping drivers do on their devices.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"
#include "machine/machine.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <new>

namespace iohost
{

namespace
{

constexpr uint32_t kDriverMagic = 0x44525648; // "HVRD"
constexpr uint32_t kDeviceMagic = 0x44564548; // "HEVD"
constexpr size_t kExtensionAlignment = 16;

struct Names
{
    std::map<std::u16string, PDEVICE_OBJECT> devices; // folded \Device\ name -> device
    std::map<std::u16string, std::u16string> links;   // folded \??\ link -> device name
    uint64_t boot = 0;
};

Names& TheNames()
{
    static Names* names = new Names(); // never destroyed: what it holds stays reachable at exit
    return *names;
}

// Names of a previous machine are dropped with it. Called with IoLock held.
Names& CurrentNames()
{
    Names& names = TheNames();
    if (NewBoot(names.boot))
    {
        names.devices.clear();
        names.links.clear();
    }
    return names;
}

void DestroyDriver(void* body)
{
    static_cast<DriverHost*>(body)->~DriverHost();
}

void DestroyDevice(void* body)
{
    auto* device = static_cast<DeviceHost*>(body);
    if (device->extension != nullptr)
        ::operator delete(device->extension, std::align_val_t(kExtensionAlignment));
    delete device->pdo;
    device->~DeviceHost();
}

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// "\DosDevices\X" and "\??\X" are the same link.
std::u16string CanonicalLink(std::u16string_view link)
{
    constexpr std::u16string_view kDosDevices = u"\\DosDevices\\";
    if (link.size() >= kDosDevices.size() && EqualFold(link.substr(0, kDosDevices.size()), kDosDevices))
        return u"\\?\?\\" + std::u16string(link.substr(kDosDevices.size()));
    return std::u16string(link);
}

} // namespace

const machine::ObjectType kDriverType{"Driver", DestroyDriver};
const machine::ObjectType kDeviceType{"Device", DestroyDevice};

machine::HostMutex& IoLock()
{
    static machine::HostMutex lock;
    return lock;
}

bool NewBoot(uint64_t& seenBoot)
{
    const uint64_t boot = machine::BootSerial();
    if (seenBoot == boot)
        return false;
    seenBoot = boot;
    return true;
}

std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

std::u16string Fold(std::u16string_view text)
{
    std::u16string folded(text);
    for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 0x20);
    return folded;
}

bool EqualFold(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && Fold(a) == Fold(b);
}

std::u16string FromCounted(PCUNICODE_STRING text)
{
    if (text == nullptr || text->Buffer == nullptr)
        return {};
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

std::u16string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + 38);
}

DriverHost* CreateDriverObject(std::u16string_view serviceName)
{
    auto* driver = machine::NewObject<DriverHost>(&kDriverType);
    if (static_cast<void*>(&driver->object) != static_cast<void*>(driver))
        machine::BugCheck("HOST_INTERNAL_ERROR", "driver object is not at the start of its record");
    driver->magic = kDriverMagic;
    driver->serviceName = serviceName;
    driver->driverName = u"\\Driver\\" + std::u16string(serviceName);
    driver->registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(serviceName);
    DRIVER_OBJECT& object = driver->object;
    object = DRIVER_OBJECT{};
    object.Type = 4; // IO_TYPE_DRIVER
    object.Size = CSHORT(sizeof(DRIVER_OBJECT));
    driver->extension = DRIVER_EXTENSION{&object, nullptr, {}};
    RtlInitUnicodeString(&driver->extension.ServiceKeyName, driver->serviceName.c_str());
    object.DriverExtension = &driver->extension;
    RtlInitUnicodeString(&object.DriverName, driver->driverName.c_str());
    for (PDRIVER_DISPATCH& routine : object.MajorFunction)
        routine = InvalidDeviceRequest;
    object.HostState = driver;
    return driver;
}

DriverHost* DriverOf(PDRIVER_OBJECT driver, const char* call)
{
    if (driver == nullptr)
        machine::BugCheck("INVALID_DRIVER_OBJECT", std::string(call) + " with a null driver object");
    auto* host = static_cast<DriverHost*>(driver->HostState);
    if (host == nullptr || host->magic != kDriverMagic || &host->object != driver)
        machine::BugCheck("INVALID_DRIVER_OBJECT", std::string(call) + " with something that is not a driver object");
    return host;
}

DeviceHost* DeviceOf(PDEVICE_OBJECT device, const char* call)
{
    if (device == nullptr)
        machine::BugCheck("INVALID_DEVICE_OBJECT", std::string(call) + " with a null device object");
    auto* host = static_cast<DeviceHost*>(device->HostState);
    if (host == nullptr || host->magic != kDeviceMagic || &host->object != device)
        machine::BugCheck("INVALID_DEVICE_OBJECT", std::string(call) + " with something that is not a device object");
    return host;
}

static PDEVICE_OBJECT TopOfLocked(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice != nullptr)
        device = device->AttachedDevice;
    return device;
}

PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device)
{
    std::lock_guard<machine::HostMutex> guard(IoLock());
    return TopOfLocked(device);
}

PDEVICE_OBJECT LookupDeviceByName(std::u16string_view name)
{
    std::lock_guard<machine::HostMutex> guard(IoLock());
    Names& names = CurrentNames();
    auto it = names.devices.find(Fold(name));
    if (it == names.devices.end())
        return nullptr;
    machine::ReferenceObject(it->second);
    return it->second;
}

PDEVICE_OBJECT LookupSymbolicLink(std::u16string_view link)
{
    std::lock_guard<machine::HostMutex> guard(IoLock());
    Names& names = CurrentNames();
    auto it = names.links.find(Fold(CanonicalLink(link)));
    if (it == names.links.end())
        return nullptr;
    auto device = names.devices.find(Fold(it->second));
    if (device == names.devices.end())
        return nullptr;
    machine::ReferenceObject(device->second);
    return device->second;
}

} // namespace iohost

using namespace iohost;

namespace
{

POBJECT_TYPE g_fileType =
    reinterpret_cast<POBJECT_TYPE>(const_cast<machine::ObjectType*>(&machine::io::kFileObjectType));
POBJECT_TYPE g_deviceType = reinterpret_cast<POBJECT_TYPE>(const_cast<machine::ObjectType*>(&kDeviceType));
POBJECT_TYPE g_driverType = reinterpret_cast<POBJECT_TYPE>(const_cast<machine::ObjectType*>(&kDriverType));

} // namespace

POBJECT_TYPE* IoFileObjectType = &g_fileType;
POBJECT_TYPE* IoDeviceObjectType = &g_deviceType;
POBJECT_TYPE* IoDriverObjectType = &g_driverType;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject)
{
    DriverOf(DriverObject, "IoCreateDevice");
    if (DeviceObject == nullptr)
        machine::BugCheck("HOST_INVALID_ARGUMENT", "IoCreateDevice without a place for the device object");
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoCreateDevice above PASSIVE_LEVEL");
    *DeviceObject = nullptr;
    const std::u16string name = FromCounted(DeviceName);

    void* extension = nullptr;
    if (DeviceExtensionSize != 0)
    {
        extension = ::operator new(DeviceExtensionSize, std::align_val_t(16), std::nothrow);
        if (extension == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(extension, 0, DeviceExtensionSize);
    }
    auto* device = machine::NewObject<DeviceHost>(&kDeviceType);
    if (static_cast<void*>(&device->object) != static_cast<void*>(device))
        machine::BugCheck("HOST_INTERNAL_ERROR", "device object is not at the start of its record");
    device->magic = kDeviceMagic;
    device->extension = extension;
    device->name = name;
    device->devicePower.DeviceState = PowerDeviceD0;
    device->systemPower.SystemState = PowerSystemWorking;
    DEVICE_OBJECT& object = device->object;
    object = DEVICE_OBJECT{};
    object.Type = 3; // IO_TYPE_DEVICE
    object.Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    object.DriverObject = DriverObject;
    object.Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    object.Characteristics = DeviceCharacteristics;
    object.DeviceExtension = extension;
    object.DeviceType = DeviceType;
    object.StackSize = 1;
    object.HostState = device;

    bool collision = false;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        if (!name.empty() && !CurrentNames().devices.emplace(Fold(name), &object).second)
            collision = true;
        else
        {
            object.NextDevice = DriverObject->DeviceObject;
            DriverObject->DeviceObject = &object;
        }
    }
    if (collision)
    {
        device->name.clear();
        machine::DereferenceObject(device);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    *DeviceObject = &object;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceHost* device = DeviceOf(DeviceObject, "IoDeleteDevice");
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        if (device->deleted)
            machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoDeleteDevice of a device deleted already");
        if (device->attachedTo != nullptr)
            machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                              "a device is deleting itself while there is another device beneath it in the stack "
                              "(IoDetachDevice first)");
        // A device may go while a filter is still attached above it: at removal the function driver deletes its
        // device before the filter, which passed the request down first, detaches from it. The filter's reference
        // keeps the object until then.
        device->deleted = true;
        if (!device->name.empty())
        {
            CurrentNames().devices.erase(Fold(device->name));
            device->name.clear();
        }
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject)
            link = &(*link)->NextDevice;
        if (*link == DeviceObject)
            *link = DeviceObject->NextDevice;
        DeviceObject->NextDevice = nullptr;
    }
    machine::DereferenceObject(device);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    DeviceHost* source = DeviceOf(SourceDevice, "IoAttachDeviceToDeviceStack");
    DeviceOf(TargetDevice, "IoAttachDeviceToDeviceStack");
    std::lock_guard<machine::HostMutex> guard(IoLock());
    if (source->attachedTo != nullptr)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          "IoAttachDeviceToDeviceStack of a device attached already");
    PDEVICE_OBJECT top = TopOfLocked(TargetDevice);
    DeviceHost* below = DeviceOf(top, "IoAttachDeviceToDeviceStack");
    if (below->deleted || (top->Flags & DO_DEVICE_INITIALIZING) != 0)
        return nullptr;
    top->AttachedDevice = SourceDevice;
    source->attachedTo = top;
    machine::ReferenceObject(below); // held by the device above until it detaches
    SourceDevice->StackSize = CHAR(top->StackSize + 1);
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    DeviceHost* target = DeviceOf(TargetDevice, "IoDetachDevice");
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
        if (above == nullptr)
            machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                              "IoDetachDevice of a device that has nothing attached (detached twice?)");
        DeviceOf(above, "IoDetachDevice")->attachedTo = nullptr;
        TargetDevice->AttachedDevice = nullptr;
    }
    machine::DereferenceObject(target); // the reference the device above held since it attached
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceOf(DeviceObject, "IoGetAttachedDevice");
    return TopOf(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    DeviceOf(DeviceObject, "IoGetAttachedDeviceReference");
    std::lock_guard<machine::HostMutex> guard(IoLock());
    PDEVICE_OBJECT top = TopOfLocked(DeviceObject);
    machine::ReferenceObject(top);
    return top;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoCreateSymbolicLink above PASSIVE_LEVEL");
    const std::u16string link = CanonicalLink(FromCounted(SymbolicLinkName));
    const std::u16string target = FromCounted(DeviceName);
    if (link.empty() || target.empty())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<machine::HostMutex> guard(IoLock());
    if (!CurrentNames().links.emplace(Fold(link), target).second)
        return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    const std::u16string link = CanonicalLink(FromCounted(SymbolicLinkName));
    std::lock_guard<machine::HostMutex> guard(IoLock());
    return CurrentNames().links.erase(Fold(link)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- Power and WMI bookkeeping ----

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IoCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp)
{
    HostOfIrp(Irp, "PoStartNextPowerIrp");
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    DeviceHost* device = DeviceOf(DeviceObject, "PoSetPowerState");
    std::lock_guard<machine::HostMutex> guard(IoLock());
    POWER_STATE& recorded = Type == SystemPowerState ? device->systemPower : device->devicePower;
    const POWER_STATE previous = recorded;
    recorded = State;
    return previous;
}

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    DeviceHost* device = DeviceOf(DeviceObject, "IoWMIRegistrationControl");
    std::lock_guard<machine::HostMutex> guard(IoLock());
    switch (Action)
    {
        case WMIREG_ACTION_REGISTER: device->wmiRegistered = true; return STATUS_SUCCESS;
        case WMIREG_ACTION_DEREGISTER: device->wmiRegistered = false; return STATUS_SUCCESS;
        case WMIREG_ACTION_REREGISTER:
        case WMIREG_ACTION_UPDATE_GUIDS: return device->wmiRegistered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        default: return STATUS_INVALID_PARAMETER;
    }
}

// The PnP manager's host API (defined in marlok_km), for tests and the command-line host: load drivers, build a
// device stack (a PDO of the host's bus, the function driver's device on it, filters above), and drive it through
// start, power transitions, surprise removal, removal and WMI requests. Every request is sent on a host thread of
// the System process and waited for, so drivers see what they see on Windows. The calling thread must be a host
// thread.
//
// Kernel-mode and user-mode translation units alike may include this header: it names the kernel's structures
// only as incomplete types.
#pragma once

#include "ntdef.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;

namespace machine::pnp
{

// DriverEntry as the driver exports it (PDRIVER_INITIALIZE).
typedef LONG (*DriverEntryRoutine)(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);

struct DriverImage
{
    // Service name: the driver object is \Driver\<name>, its registry path
    // \Registry\Machine\System\CurrentControlSet\Services\<name> (created when missing).
    std::u16string serviceName;
    // A driver linked into the host...
    DriverEntryRoutine entry = nullptr;
    // ...or a shared object exporting DriverEntry (extern "C"), loaded with dlopen when entry is null. The host
    // program must export the kernel-mode surface (see marlok_driver_host in platform/CMakeLists.txt).
    std::string modulePath;
    // The driver's pool tags: allocations of these still outstanding after a removal (beyond what was outstanding
    // before the device was added) or after unload are reported as leaks.
    std::vector<uint32_t> poolTags;
};

struct PoolLeak
{
    uint32_t tag;
    size_t blocks;
    size_t bytes;
};

// What a PnP operation did: the final status of its request(s) and every fault the PnP manager found (a leak, a
// device not deleted, a module that would not load). ok() is what tests assert.
struct Report
{
    LONG status = 0;
    ULONG_PTR information = 0;
    std::vector<PoolLeak> leaks;
    std::vector<std::string> problems;

    bool ok() const { return status >= 0 && problems.empty() && leaks.empty(); }
    // Status name, problems and leaks on one line each, for test failure messages.
    std::string Describe() const;
};

struct Driver;
struct Device;

// Loads a driver once per service name (a second call returns the loaded one): builds its driver object, clears
// DO_DEVICE_INITIALIZING on the devices DriverEntry created, as the I/O manager does. Null when DriverEntry fails or
// the module cannot be loaded; *report says why.
Driver* LoadDriver(const DriverImage& image, Report* report = nullptr);
Driver* FindDriver(std::u16string_view serviceName);
struct _DRIVER_OBJECT* DriverObjectOf(Driver* driver);
// Fails (and unloads nothing) while the driver still has devices. Otherwise calls DriverUnload, reports pool of
// the driver's tags still outstanding and unloads the module.
Report UnloadDriver(Driver* driver);

struct DeviceConfig
{
    // Instance path, e.g. "USB\VID_1234&PID_5678\0001": the Enum key, and the base of interface names.
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;
    // Setup class of the device; the software key is Control\Class\{class}\NNNN.
    GUID classGuid{};
    // The driver package's version as setup writes it into the software key ("DriverVersion", from the INF's
    // DriverVer); empty: no value.
    std::u16string driverVersion = u"1.0.0.0";
    DriverImage function;
    std::vector<DriverImage> upperFilters;
};

// The hardware key the drivers read through IoOpenDeviceRegistryKey(PLUGPLAY_REGKEY_DEVICE):
// \Registry\Machine\System\CurrentControlSet\Enum\<instance>\Device Parameters. Tests may fill it before
// CreateDevice.
std::u16string HardwareKeyPath(std::u16string_view instancePath);
std::u16string ServiceKeyPath(std::u16string_view serviceName);

// Writes the Enum key (HardwareID, Service, UpperFilters, Device Parameters), loads the drivers, creates the PDO
// and calls AddDevice: the function driver's first, then each filter's. Null when a driver fails to load or
// AddDevice fails (the report says which).
Device* CreateDevice(const DeviceConfig& config, Report* report = nullptr);
struct _DEVICE_OBJECT* PhysicalDeviceObject(Device* device);
// The device at the top of the stack now (not referenced).
struct _DEVICE_OBJECT* TopOfStack(Device* device);

// IRP_MN_START_DEVICE. Until it succeeds, creates on the stack fail.
Report StartDevice(Device* device);

// Power states and actions, with the Windows numbers (SYSTEM_POWER_STATE, DEVICE_POWER_STATE, POWER_ACTION).
enum class SystemPower : int32_t
{
    Working = 1,
    Sleeping1 = 2,
    Sleeping2 = 3,
    Sleeping3 = 4,
    Hibernate = 5,
    Shutdown = 6,
};

enum class DevicePower : int32_t
{
    D0 = 1,
    D1 = 2,
    D2 = 3,
    D3 = 4,
};

enum class PowerAction : int32_t
{
    None = 0,
    Sleep = 2,
    Hibernate = 3,
    Shutdown = 4,
    ShutdownReset = 5,
    ShutdownOff = 6,
    WarmEject = 7,
};

// IRP_MJ_POWER / IRP_MN_SET_POWER for the system state (ShutdownType = action), then for the device state (same
// action). The device request is not sent when the system request fails.
Report SetPower(Device* device, SystemPower system, PowerAction action, DevicePower devicePower = DevicePower::D3);
// Back to working: S0 then D0.
Report ResumePower(Device* device);

// IRP_MN_SURPRISE_REMOVAL; afterwards the PnP manager disables the device's interfaces still enabled.
Report SurpriseRemove(Device* device);
// Waits (a host wait) until no file object is open on the stack, sends IRP_MN_REMOVE_DEVICE, disables the
// interfaces, deletes the PDO and frees the device node. Reports drivers' devices not deleted and pool of their
// tags left over. The Device is gone afterwards whatever the report says.
Report RemoveDevice(Device* device);

// Any other IRP_MJ_PNP minor function without parameters (IRP_MN_QUERY_CAPABILITIES is not one: it needs a
// structure), e.g. IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_QUERY_PNP_DEVICE_STATE.
Report SendPnp(Device* device, uint8_t minorFunction);

// IRP_MJ_SYSTEM_CONTROL with the given minor function and WMI parameters; information is what the stack returned.
struct WmiRequest
{
    uint8_t minorFunction = 0;
    ULONG_PTR providerId = 0; // usually the device object the request is for; 0 picks the top of the stack
    void* dataPath = nullptr; // a GUID for the query and change requests
    ULONG bufferSize = 0;
    void* buffer = nullptr;
};
Report SystemControl(Device* device, const WmiRequest& request);

// Whether the driver of the device registered it with IoWMIRegistrationControl (and has not deregistered).
bool IsWmiRegistered(struct _DEVICE_OBJECT* deviceObject);

} // namespace machine::pnp

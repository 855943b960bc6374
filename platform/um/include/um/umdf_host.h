// The host's user-mode driver framework side (wudfddi.h): a driver host process per device that loads a
// user-mode driver, and the reflector, the kernel-mode function driver of the device's stack that carries the
// applications' creates, reads, writes, I/O controls, cleanups and closes to it. Tests and the command-line host
// add and remove devices here; applications reach them through the device interfaces the driver registers.
//
// What the framework enforces as Windows does: a request is completed exactly once (a second completion stops the
// host); every create, read, write and I/O control runs on a thread of the driver host process, in parallel on a
// parallel queue; IFileCallbackCleanup comes before IFileCallbackClose, which comes once the last reference to the
// file went; a power-managed queue presents nothing while the device is out of D0 and holds what arrives until
// D0 entry; requests carry their requestor's process id. The device's interfaces take the default security of a
// device object: ordinary users may open them.
#pragma once

#include "wudfddi.h"

#include "machine/machine.h"
#include "machine/pnp.h"

#include <string>

namespace umdf
{

struct DeviceConfig
{
    // The driver's service name (its Parameters key is the service key's), and the device's instance path.
    std::u16string serviceName;
    std::u16string instancePath;
    GUID classGuid{};
    // The driver: a module exporting DllGetClassObject and Microsoft_WDF_UMDF_Version, loaded in the driver
    // host process...
    std::string modulePath;
    // ...or a driver linked into the program (tests), asked for the same class.
    DllGetClassObjectRoutine getClassObject = nullptr;
    CLSID driverClass{};
};

struct Device;

// Starts the driver host process, loads the driver, adds and starts the device. Null with the report's problems
// when the module cannot be loaded, does not export both names or is not version 1.x, the class factory or the
// driver refuses, or the device add or start fails.
Device* AddDevice(const DeviceConfig& config, machine::pnp::Report* report);
machine::pnp::Device* PnpDevice(Device* device);
// The device is unplugged: the driver's surprise removal; its interfaces go.
machine::pnp::Report SurpriseRemoveDevice(Device* device);
// The removal, once the applications have closed their handles (it waits for them): D0 exit, the device's
// clean-up, the driver unloaded and its host process ended. The Device is gone afterwards.
machine::pnp::Report RemoveDevice(Device* device);
// The device leaves D0 for the state (and the queue holds requests), or comes back.
machine::pnp::Report SetDevicePower(Device* device, WDF_POWER_DEVICE_STATE state);
// The driver host process, for tests that check what runs where.
machine::Process* HostProcess(Device* device);
// Requests presented to the driver and not yet completed.
size_t RequestsInFlight(Device* device);
// Waits (a host wait) until every request presented so far has ended on its thread of the driver host process:
// what a completed request held is released by then.
void WaitUntilIdle(Device* device);
// Framework objects alive in the whole host (devices, queues, files, requests, memory, remote targets).
size_t LiveObjectCount();

} // namespace umdf

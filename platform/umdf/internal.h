// Between the reflector (kernel mode, reflector.cpp) and the framework (user mode, framework.cpp): plain types
// only, so that translation units of either mode include it.
#pragma once

#include "ntdef.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct _DRIVER_OBJECT;

namespace umdf::detail
{

struct HostDevice;

enum class CallKind
{
    Create,
    Read,
    Write,
    DeviceControl,
};

// One application request as the reflector hands it over; the framework copies what it keeps.
struct IoCall
{
    CallKind kind = CallKind::Create;
    void* file = nullptr; // the FILE_OBJECT
    void* irp = nullptr;  // completed through CompleteIrp
    std::u16string fileName;
    uint16_t shareAccess = 0;
    uint32_t processId = 0;
    uint32_t code = 0;
    const void* input = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
};

// ---- the framework, called by the reflector ----

// The device being added (set by AddDevice around the PnP manager's device add, one at a time).
HostDevice* AddingDevice();
// The reflector's device object and the PDO below it (what a file object on the device names); the driver's
// device add runs in the driver host process. Its HRESULT.
int32_t AttachReflector(HostDevice* device, void* reflectorDevice, void* pdo);
// Returns at once: the request runs on a thread of the driver host process and completes its IRP.
void Present(HostDevice* device, const IoCall& call);
// Waited for: the driver's file callbacks on a thread of the driver host process.
void CleanupFile(HostDevice* device, void* file);
void CloseFile(HostDevice* device, void* file);
// PnP and power, waited for; an HRESULT where the driver gives one.
int32_t D0Entry(HostDevice* device);
int32_t D0Exit(HostDevice* device, int32_t targetState);
void SurpriseRemoval(HostDevice* device);
int32_t QueryRemove(HostDevice* device);
// D0 exit when in D0, then the device's clean-up: after it the reflector's device goes.
void RemoveDevice(HostDevice* device);

// ---- the reflector, called by the framework ----

NTSTATUS ReflectorEntry(struct _DRIVER_OBJECT* driverObject, PUNICODE_STRING registryPath);
// The request's output (information bytes of it) into the IRP's buffer, its status from the HRESULT, and the IRP
// completed.
void CompleteIrp(void* irp, int32_t result, size_t information, const void* output);
// The device interface on the reflector's PDO; its symbolic link.
NTSTATUS RegisterInterface(void* reflectorDevice, const GUID& interfaceGuid, std::u16string* symbolicLink);
NTSTATUS SetInterfaceState(const std::u16string& symbolicLink, bool enable);
// The device object a file object is open on (the PDO of an interface's device).
void* DeviceOfFile(void* file);

// ---- notifications, called by the framework ----

// A custom event of the device (by its PDO) to every registration on a handle of it.
void PostDeviceEvent(void* pdo, const GUID& eventGuid, const uint8_t* data, uint32_t size);

} // namespace umdf::detail

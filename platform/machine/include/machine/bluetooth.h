// The machine's Bluetooth LE radio and host stack: the paired devices it knows, their links, the device nodes and
// interfaces Windows lists for them, and the GATT client operations the user-mode Bluetooth LE functions carry out.
// Remote devices are peripherals the simulator plugs in (IPeripheral); the stack never sees what is behind them.
//
// What Windows does and the stack does alike:
// - A paired device has a device node with the Bluetooth LE device interface and one node per primary service with
//   an interface of the service's UUID, present while the device is paired and present and the radio is on. The
//   GATT database is cached at pairing, so services, characteristics and descriptors are listed without a link.
// - Reads without BLUETOOTH_GATT_FLAG_FORCE_READ_FROM_DEVICE are answered from the values the stack last read or
//   wrote when it has them. Other reads and writes need the link. A device that is present but not connected is connected on demand: the
//   operation waits up to kConnectAttempt for the link to come back and fails with NotConnected after that; with
//   the radio off it fails at once.
// - A device node that goes away (unpaired, gone, radio off) takes its open services with it: operations on them
//   fail with Gone, even after the device is back (its nodes are new).
// - Values the peripheral notifies or indicates reach every registration of that characteristic value, each on a
//   host thread of its own in the registering process, in the order they were sent; unregistering waits until no
//   delivery of that registration runs (unless it is called from the delivery itself) and drops what is queued.
#pragma once

#include "ntdef.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace machine
{

struct Process;
struct WaitObject;

namespace bluetooth
{

struct Uuid
{
    bool isShort = false;
    uint16_t shortValue = 0;
    GUID longValue{};
};

// Short UUIDs compare with long ones through the Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB.
bool SameUuid(const Uuid& a, const Uuid& b);
GUID LongForm(const Uuid& uuid);
Uuid ShortUuid(uint16_t value);
Uuid LongUuid(const GUID& value);

// The properties byte of a characteristic declaration.
inline constexpr uint8_t kPropertyBroadcast = 0x01;
inline constexpr uint8_t kPropertyRead = 0x02;
inline constexpr uint8_t kPropertyWriteWithoutResponse = 0x04;
inline constexpr uint8_t kPropertyWrite = 0x08;
inline constexpr uint8_t kPropertyNotify = 0x10;
inline constexpr uint8_t kPropertyIndicate = 0x20;
inline constexpr uint8_t kPropertySignedWrite = 0x40;
inline constexpr uint8_t kPropertyExtended = 0x80;

inline constexpr uint16_t kClientCharacteristicConfiguration = 0x2902;

struct DescriptorRecord
{
    Uuid uuid;
    uint16_t handle = 0;
};

struct CharacteristicRecord
{
    Uuid uuid;
    uint16_t declarationHandle = 0;
    uint16_t valueHandle = 0;
    uint8_t properties = 0;
    std::vector<DescriptorRecord> descriptors;
};

struct ServiceRecord
{
    Uuid uuid;
    uint16_t handle = 0;
    std::vector<CharacteristicRecord> characteristics;
};

// ATT error codes a peripheral answers with, and the stack's own outcomes.
enum class AttStatus : uint16_t
{
    Success = 0x00,
    InvalidHandle = 0x01,
    ReadNotPermitted = 0x02,
    WriteNotPermitted = 0x03,
    InsufficientAuthentication = 0x05,
    RequestNotSupported = 0x06,
    InvalidAttributeValueLength = 0x0D,
    UnlikelyError = 0x0E,
    // Not ATT codes: the link could not be had, or the service's device node is gone.
    NotConnected = 0x100,
    RadioOff = 0x101,
    Gone = 0x102,
};

// A remote device as the stack reaches it over its link. Calls come on the caller's host thread; the peripheral
// spends the link's time in them (a write returns once its response has arrived).
class IPeripheral
{
  public:
    virtual ~IPeripheral() = default;
    virtual std::vector<ServiceRecord> Database() = 0;
    virtual AttStatus Write(uint16_t handle, std::span<const uint8_t> value, bool withResponse) = 0;
    virtual AttStatus Read(uint16_t handle, std::vector<uint8_t>* value) = 0;
};

struct DeviceConfig
{
    uint64_t address = 0; // 48 bits
    GUID containerId{};
    std::u16string name;
    // Paired with authentication (MITM protection): operations that ask for an authenticated link need it.
    bool authenticated = true;
};

// Time the stack tries to bring a dropped link back before an operation fails, in 100 ns units.
inline constexpr int64_t kConnectAttempt = 2000 * 10000;

struct Device;

// Pairs a device: its nodes appear (when the radio is on), not connected. The peripheral must outlive the device
// or RemoveDevice.
Device* AddDevice(const DeviceConfig& config, IPeripheral* peripheral);
// Unpairs it: its nodes go, and the stack no longer calls the peripheral once the calls in progress returned.
void RemoveDevice(Device* device);
// The device node disappears (the device is gone) or comes back (new nodes).
void SetPresent(Device* device, bool present);
void SetConnected(Device* device, bool connected);
bool IsConnected(const Device* device);
// The radio: off drops every link and takes every device node away until it is on again.
void SetRadio(bool on);
bool RadioOn();
// An event set after every change of pairing, presence, links or the radio (what the radio's custom events tell
// its watchers), until unwatched.
void WatchStack(WaitObject* changed);
void UnwatchStack(WaitObject* changed);
// The peripheral sends a notification or an indication of a characteristic value over its link.
void SendValue(Device* device, uint16_t valueHandle, std::span<const uint8_t> value);

// ---- the user-mode surface's side ----

// A device interface of a present Bluetooth LE device node.
struct InterfaceNode
{
    GUID classGuid;
    std::u16string devicePath; // \\?\...
    std::u16string instancePath;
};
std::vector<InterfaceNode> Interfaces(const GUID* classGuid);

// A device property of a node or an interface, in the Windows property store's form (DEVPROP_TYPE_* and bytes).
struct PropertyValue
{
    uint32_t type;
    std::vector<uint8_t> bytes;
};
// False when the node or the interface has no such property (or is not the stack's).
bool NodeProperty(const std::u16string& instancePath, const GUID& fmtid, uint32_t pid, PropertyValue* value);
bool InterfaceProperty(const std::u16string& devicePath, const GUID& fmtid, uint32_t pid, PropertyValue* value);

// An opened service interface (CreateFile on its path). Null when the path is no present service of the stack.
struct ServiceSession;
ServiceSession* OpenService(const std::u16string& devicePath);
void CloseService(ServiceSession* session);
// The service's cached record, or Gone.
AttStatus ServiceRecordOf(ServiceSession* session, ServiceRecord* record);
// Whether the link of the session's device is authenticated, for operations that ask for it.
bool IsAuthenticated(ServiceSession* session);
AttStatus WriteAttribute(ServiceSession* session, uint16_t handle, std::span<const uint8_t> value,
                         bool withResponse);
AttStatus ReadAttribute(ServiceSession* session, uint16_t handle, std::vector<uint8_t>* value);
// The value the stack last read or wrote, without the link; NotConnected when it has none.
AttStatus ReadCachedAttribute(ServiceSession* session, uint16_t handle, std::vector<uint8_t>* value);

struct Registration;
// Deliveries of one characteristic value; `deliver` runs on the registration's own host thread in `process`.
AttStatus RegisterValueChanged(ServiceSession* session, uint16_t valueHandle, Process* process,
                               std::function<void(uint16_t handle, const std::vector<uint8_t>& value)> deliver,
                               Registration** registration);
void UnregisterValueChanged(Registration* registration);
bool IsRegistration(const Registration* registration);

// Properties the stack publishes (besides the container identifier):
// {A35996AB-11CF-4935-8B61-A6761081ECDF},12 on the device node: its address as "xx:xx:xx:xx:xx:xx" (UTF-16).
// {83DA6326-97A6-4088-9453-A1923F573B29},15 on the device node: 0xFF while connected, 0 otherwise (one byte).
extern const GUID kAddressPropertySet;
inline constexpr uint32_t kAddressPropertyId = 12;
extern const GUID kConnectedPropertySet;
inline constexpr uint32_t kConnectedPropertyId = 15;
extern const GUID kContainerIdPropertySet;
inline constexpr uint32_t kContainerIdPropertyId = 2;
extern const GUID kBluetoothLeDeviceInterface;

} // namespace bluetooth
} // namespace machine

// The Bluetooth LE radio and host stack. One table of devices under one lock, never held across a call into a
// peripheral or a host wait; deliveries run on threads of their own.
#include "machine/bluetooth.h"

#include "internal.h"

#include "machine/bugcheck.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace machine::bluetooth
{

const GUID kAddressPropertySet = {0xA35996AB, 0x11CF, 0x4935, {0x8B, 0x61, 0xA6, 0x76, 0x10, 0x81, 0xEC, 0xDF}};
const GUID kConnectedPropertySet = {0x83DA6326, 0x97A6, 0x4088, {0x94, 0x53, 0xA1, 0x92, 0x3F, 0x57, 0x3B, 0x29}};
const GUID kContainerIdPropertySet = {0x8C7ED206, 0x3F8A, 0x4827, {0xB3, 0xAB, 0xAE, 0x9E, 0x1F, 0xAE, 0xFC, 0x6C}};
const GUID kBluetoothLeDeviceInterface = {0x781AEE18, 0x7733, 0x4CE4, {0xAD, 0xD0, 0x91, 0xF4, 0x1C, 0x67, 0xB5, 0x92}};

namespace
{

constexpr uint32_t kPropertyTypeGuid = 0x0D;
constexpr uint32_t kPropertyTypeBoolean = 0x11;
constexpr uint32_t kPropertyTypeString = 0x12;
constexpr GUID kBaseUuid = {0x00000000, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

} // namespace

struct Device
{
    DeviceConfig config;
    IPeripheral* peripheral = nullptr;
    std::vector<ServiceRecord> database;
    bool paired = true;
    bool present = true;
    bool connected = false;
    // Counts the device's sets of nodes: every time they go, open services and registrations of the old set stale.
    uint32_t generation = 0;
    int inflight = 0;
    // Attribute values the stack last read or wrote, which reads without a link are answered from.
    std::map<uint16_t, std::vector<uint8_t>> cache;
    WaitObject linkUp{}; // notification event, signalled while connected
};

struct ServiceSession
{
    Device* device;
    size_t service;
    uint32_t generation;
};

struct Registration
{
    Device* device;
    uint16_t handle;
    uint32_t generation;
    std::function<void(uint16_t, const std::vector<uint8_t>&)> deliver;
    std::deque<std::vector<uint8_t>> queue;
    WaitObject wake{};
    bool stop = false;
    bool selfUnregistered = false;
    ThreadObject* thread = nullptr;
};

namespace
{

struct Stack
{
    uint64_t boot = 0;
    bool radio = true;
    std::vector<std::unique_ptr<Device>> devices;
    std::set<ServiceSession*> sessions;
    std::set<Registration*> registrations;
};

machine::HostMutex g_lock;

// Called with g_lock held.
Stack& StackLocked()
{
    static auto* stack = new Stack();
    if (stack->boot != BootSerial())
    {
        // Whatever a previous machine left is dropped with it (its threads and objects are gone).
        stack->devices.clear();
        stack->sessions.clear();
        stack->registrations.clear();
        stack->radio = true;
        stack->boot = BootSerial();
    }
    return *stack;
}

bool NodesPresent(const Stack& stack, const Device& device)
{
    return device.paired && device.present && stack.radio;
}

std::u16string Ascii(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::string Hex12(uint64_t address)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%012llX", static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFull));
    return text;
}

std::string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::u16string DeviceInstance(const Device& device)
{
    return Ascii("BTHLE\\DEV_" + Hex12(device.config.address) + "\\8&" + Hex12(device.config.address));
}

std::u16string ServiceInstance(const Device& device, const ServiceRecord& service)
{
    char handle[8];
    std::snprintf(handle, sizeof(handle), "%04X", service.handle);
    return Ascii("BTHLEDEVICE\\" + GuidText(LongForm(service.uuid)) + "_DEV_" + Hex12(device.config.address) + "\\8&" +
                 Hex12(device.config.address) + "&" + handle);
}

std::u16string PathOf(const std::u16string& instance, const GUID& classGuid)
{
    std::u16string path = u"\\\\?\\";
    for (char16_t c : instance)
        path.push_back(c == u'\\' ? u'#' : (c >= u'A' && c <= u'Z' ? char16_t(c + 0x20) : c));
    std::string guid = GuidText(classGuid);
    for (char& c : guid)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 0x20);
    return path + u"#" + Ascii(guid);
}

bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool EqualFold(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = char16_t(x - 0x20);
        if (y >= u'a' && y <= u'z')
            y = char16_t(y - 0x20);
        if (x != y)
            return false;
    }
    return true;
}

PropertyValue GuidValue(const GUID& guid)
{
    PropertyValue value{kPropertyTypeGuid, std::vector<uint8_t>(sizeof(GUID))};
    std::memcpy(value.bytes.data(), &guid, sizeof(GUID));
    return value;
}

PropertyValue AddressValue(uint64_t address)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(address >> 40) & 0xFF,
                  unsigned(address >> 32) & 0xFF, unsigned(address >> 24) & 0xFF, unsigned(address >> 16) & 0xFF,
                  unsigned(address >> 8) & 0xFF, unsigned(address) & 0xFF);
    PropertyValue value{kPropertyTypeString, {}};
    for (const char* c = text;; ++c)
    {
        value.bytes.push_back(uint8_t(*c));
        value.bytes.push_back(0);
        if (*c == 0)
            break;
    }
    return value;
}

// Called with g_lock held: the device and service of a session still standing, or null.
Device* LiveDeviceLocked(Stack& stack, const ServiceSession* session)
{
    if (stack.sessions.count(const_cast<ServiceSession*>(session)) == 0)
        BugCheck("HOST_BLUETOOTH", "GATT call on a service session that is not open");
    Device* device = session->device;
    if (!NodesPresent(stack, *device) || device->generation != session->generation)
        return nullptr;
    return device;
}

// Runs one operation over the session's link: connects on demand, keeps the peripheral from going meanwhile.
AttStatus OverLink(ServiceSession* session, const std::function<AttStatus(IPeripheral*)>& operation)
{
    Device* device = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        device = LiveDeviceLocked(StackLocked(), session);
        if (device == nullptr)
            return AttStatus::Gone;
    }
    WaitObject* objects[1] = {&device->linkUp};
    WaitForObjects(objects, 1, false, Now() + kConnectAttempt, "Bluetooth LE connection");
    IPeripheral* peripheral = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        if (LiveDeviceLocked(StackLocked(), session) == nullptr)
            return AttStatus::Gone;
        if (!device->connected)
            return AttStatus::NotConnected;
        device->inflight++;
        peripheral = device->peripheral;
    }
    const AttStatus status = operation(peripheral);
    std::lock_guard<machine::HostMutex> guard(g_lock);
    device->inflight--;
    return status;
}

void UpdateLinkEvent(Device* device, bool connected)
{
    if (connected)
        machine::SetEvent(&device->linkUp);
    else
        machine::ResetEvent(&device->linkUp);
}

void DeliveryLoop(Registration* registration)
{
    for (;;)
    {
        WaitObject* objects[1] = {&registration->wake};
        WaitForObjects(objects, 1, false, kInfinite, "Bluetooth LE value delivery");
        for (;;)
        {
            std::vector<uint8_t> value;
            {
                std::lock_guard<machine::HostMutex> guard(g_lock);
                if (registration->stop)
                    goto stopped;
                if (registration->queue.empty())
                    break;
                value = std::move(registration->queue.front());
                registration->queue.pop_front();
            }
            registration->deliver(registration->handle, value);
        }
    }
stopped:
    bool selfUnregistered = false;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        selfUnregistered = registration->selfUnregistered;
    }
    if (selfUnregistered)
    {
        ReleaseThread(registration->thread);
        delete registration;
    }
}

} // namespace

bool SameUuid(const Uuid& a, const Uuid& b)
{
    if (a.isShort && b.isShort)
        return a.shortValue == b.shortValue;
    return SameGuid(LongForm(a), LongForm(b));
}

GUID LongForm(const Uuid& uuid)
{
    if (!uuid.isShort)
        return uuid.longValue;
    GUID guid = kBaseUuid;
    guid.Data1 += uuid.shortValue;
    return guid;
}

Uuid ShortUuid(uint16_t value)
{
    Uuid uuid;
    uuid.isShort = true;
    uuid.shortValue = value;
    return uuid;
}

Uuid LongUuid(const GUID& value)
{
    Uuid uuid;
    uuid.longValue = value;
    return uuid;
}

namespace
{

// Events of the radio's watchers (a user-mode driver's remote interface on the radio), set after each change of
// what the stack knows: pairing, presence, links, the radio.
std::vector<WaitObject*> g_watchers;

void NotifyWatchers()
{
    std::vector<WaitObject*> watchers;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        watchers = g_watchers;
    }
    for (WaitObject* watcher : watchers)
        SetEvent(watcher);
}

} // namespace

void WatchStack(WaitObject* changed)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    g_watchers.push_back(changed);
}

void UnwatchStack(WaitObject* changed)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    std::erase(g_watchers, changed);
}

Device* AddDevice(const DeviceConfig& config, IPeripheral* peripheral)
{
    auto device = std::make_unique<Device>();
    device->config = config;
    device->peripheral = peripheral;
    device->database = peripheral->Database();
    InitEvent(&device->linkUp, true, false);
    Device* added = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Stack& stack = StackLocked();
        for (const auto& other : stack.devices)
            if (other->paired && other->config.address == config.address)
                BugCheck("HOST_BLUETOOTH", "a device with this address is paired already");
        stack.devices.push_back(std::move(device));
        added = stack.devices.back().get();
    }
    NotifyWatchers();
    return added;
}

void RemoveDevice(Device* device)
{
    std::unique_lock<machine::HostMutex> lock(g_lock);
    device->paired = false;
    device->connected = false;
    device->generation++;
    while (device->inflight > 0)
    {
        lock.unlock();
        Sleep100ns(10000);
        lock.lock();
    }
    device->peripheral = nullptr;
    lock.unlock();
    UpdateLinkEvent(device, false);
    NotifyWatchers();
}

void SetPresent(Device* device, bool present)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        if (device->present == present)
            return;
        device->present = present;
        if (!present)
        {
            device->generation++;
            device->connected = false;
        }
    }
    if (!present)
        UpdateLinkEvent(device, false);
    NotifyWatchers();
}

void SetConnected(Device* device, bool connected)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Stack& stack = StackLocked();
        if (connected && !NodesPresent(stack, *device))
            return; // nothing to connect to
        device->connected = connected;
    }
    UpdateLinkEvent(device, connected);
    NotifyWatchers();
}

bool IsConnected(const Device* device)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return device->connected;
}

void SetRadio(bool on)
{
    std::vector<Device*> dropped;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Stack& stack = StackLocked();
        if (stack.radio == on)
            return;
        stack.radio = on;
        if (!on)
            for (auto& device : stack.devices)
            {
                device->generation++;
                device->connected = false;
                dropped.push_back(device.get());
            }
    }
    for (Device* device : dropped)
        UpdateLinkEvent(device, false);
    NotifyWatchers();
}

bool RadioOn()
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return StackLocked().radio;
}

void SendValue(Device* device, uint16_t valueHandle, std::span<const uint8_t> value)
{
    std::vector<WaitObject*> wake;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Stack& stack = StackLocked();
        if (!device->connected)
            return; // nothing goes over a link that is down
        for (Registration* registration : stack.registrations)
            if (registration->device == device && registration->handle == valueHandle &&
                registration->generation == device->generation && !registration->stop)
            {
                registration->queue.emplace_back(value.begin(), value.end());
                wake.push_back(&registration->wake);
            }
    }
    for (WaitObject* event : wake)
        machine::SetEvent(event);
}

std::vector<InterfaceNode> Interfaces(const GUID* classGuid)
{
    std::vector<InterfaceNode> nodes;
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Stack& stack = StackLocked();
    for (const auto& device : stack.devices)
    {
        if (!NodesPresent(stack, *device))
            continue;
        if (classGuid == nullptr || SameGuid(*classGuid, kBluetoothLeDeviceInterface))
        {
            const std::u16string instance = DeviceInstance(*device);
            nodes.push_back({kBluetoothLeDeviceInterface, PathOf(instance, kBluetoothLeDeviceInterface), instance});
        }
        for (const ServiceRecord& service : device->database)
        {
            const GUID serviceClass = LongForm(service.uuid);
            if (classGuid != nullptr && !SameGuid(*classGuid, serviceClass))
                continue;
            const std::u16string instance = ServiceInstance(*device, service);
            nodes.push_back({serviceClass, PathOf(instance, serviceClass), instance});
        }
    }
    return nodes;
}

bool NodeProperty(const std::u16string& instancePath, const GUID& fmtid, uint32_t pid, PropertyValue* value)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Stack& stack = StackLocked();
    for (const auto& device : stack.devices)
    {
        if (!NodesPresent(stack, *device))
            continue;
        const bool deviceNode = EqualFold(instancePath, DeviceInstance(*device));
        bool serviceNode = false;
        for (const ServiceRecord& service : device->database)
            serviceNode = serviceNode || EqualFold(instancePath, ServiceInstance(*device, service));
        if (!deviceNode && !serviceNode)
            continue;
        if (SameGuid(fmtid, kContainerIdPropertySet) && pid == kContainerIdPropertyId)
        {
            *value = GuidValue(device->config.containerId);
            return true;
        }
        if (deviceNode && SameGuid(fmtid, kAddressPropertySet) && pid == kAddressPropertyId)
        {
            *value = AddressValue(device->config.address);
            return true;
        }
        if (deviceNode && SameGuid(fmtid, kConnectedPropertySet) && pid == kConnectedPropertyId)
        {
            *value = PropertyValue{kPropertyTypeBoolean, {uint8_t(device->connected ? 0xFF : 0x00)}};
            return true;
        }
        return false;
    }
    return false;
}

bool InterfaceProperty(const std::u16string& devicePath, const GUID& fmtid, uint32_t pid, PropertyValue* value)
{
    for (const InterfaceNode& node : Interfaces(nullptr))
        if (EqualFold(node.devicePath, devicePath))
        {
            // Interfaces carry their device's container; the device's own properties stay on the node.
            if (!(SameGuid(fmtid, kContainerIdPropertySet) && pid == kContainerIdPropertyId))
                return false;
            return NodeProperty(node.instancePath, fmtid, pid, value);
        }
    return false;
}

ServiceSession* OpenService(const std::u16string& devicePath)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Stack& stack = StackLocked();
    for (const auto& device : stack.devices)
    {
        if (!NodesPresent(stack, *device))
            continue;
        for (size_t i = 0; i < device->database.size(); ++i)
        {
            const ServiceRecord& service = device->database[i];
            if (!EqualFold(devicePath, PathOf(ServiceInstance(*device, service), LongForm(service.uuid))))
                continue;
            auto* session = new ServiceSession{device.get(), i, device->generation};
            stack.sessions.insert(session);
            return session;
        }
    }
    return nullptr;
}

void CloseService(ServiceSession* session)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Stack& stack = StackLocked();
    if (stack.sessions.erase(session) == 0)
        BugCheck("HOST_BLUETOOTH", "service session closed twice");
    delete session;
}

AttStatus ServiceRecordOf(ServiceSession* session, ServiceRecord* record)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Device* device = LiveDeviceLocked(StackLocked(), session);
    if (device == nullptr)
        return AttStatus::Gone;
    *record = device->database[session->service];
    return AttStatus::Success;
}

bool IsAuthenticated(ServiceSession* session)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return session->device->config.authenticated;
}

AttStatus WriteAttribute(ServiceSession* session, uint16_t handle, std::span<const uint8_t> value, bool withResponse)
{
    const AttStatus status =
        OverLink(session, [&](IPeripheral* peripheral) { return peripheral->Write(handle, value, withResponse); });
    if (status == AttStatus::Success)
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        session->device->cache[handle].assign(value.begin(), value.end());
    }
    return status;
}

AttStatus ReadAttribute(ServiceSession* session, uint16_t handle, std::vector<uint8_t>* value)
{
    const AttStatus status =
        OverLink(session, [&](IPeripheral* peripheral) { return peripheral->Read(handle, value); });
    if (status == AttStatus::Success)
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        session->device->cache[handle] = *value;
    }
    return status;
}

AttStatus ReadCachedAttribute(ServiceSession* session, uint16_t handle, std::vector<uint8_t>* value)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    if (LiveDeviceLocked(StackLocked(), session) == nullptr)
        return AttStatus::Gone;
    auto it = session->device->cache.find(handle);
    if (it == session->device->cache.end())
        return AttStatus::NotConnected;
    *value = it->second;
    return AttStatus::Success;
}

AttStatus RegisterValueChanged(ServiceSession* session, uint16_t valueHandle, Process* process,
                               std::function<void(uint16_t handle, const std::vector<uint8_t>& value)> deliver,
                               Registration** registration)
{
    auto* made = new Registration();
    made->handle = valueHandle;
    made->deliver = std::move(deliver);
    InitEvent(&made->wake, false, false);
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Stack& stack = StackLocked();
        Device* device = LiveDeviceLocked(stack, session);
        if (device == nullptr)
        {
            delete made;
            return AttStatus::Gone;
        }
        made->device = device;
        made->generation = device->generation;
        stack.registrations.insert(made);
    }
    made->thread = StartThread(process, "Bluetooth LE events", [made] { DeliveryLoop(made); });
    *registration = made;
    return AttStatus::Success;
}

void UnregisterValueChanged(Registration* registration)
{
    bool self = false;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Stack& stack = StackLocked();
        if (stack.registrations.erase(registration) == 0)
            BugCheck("HOST_BLUETOOTH", "value-change registration ended twice");
        registration->stop = true;
        registration->queue.clear();
        self = CurrentThread() == registration->thread;
        registration->selfUnregistered = self;
    }
    machine::SetEvent(&registration->wake);
    if (self)
        return; // the delivery thread ends once its callback returns
    JoinThread(registration->thread);
    ReleaseThread(registration->thread);
    delete registration;
}

bool IsRegistration(const Registration* registration)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    return StackLocked().registrations.count(const_cast<Registration*>(registration)) != 0;
}

} // namespace machine::bluetooth

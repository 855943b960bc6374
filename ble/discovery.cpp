// Reader enumeration through SetupDi, the reader-index map and the watcher registry.
#include "ble/discovery.h"

#include "ble/state_manager.h"
#include "ble/time_guard.h"

#include "setupapi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>

namespace
{

// {781AEE18-7733-4CE4-ADD0-91F41C67B592}: the interface class of Bluetooth LE devices.
constexpr GUID kBluetoothLeDeviceInterface = {0x781AEE18, 0x7733, 0x4CE4, {0xAD, 0xD0, 0x91, 0xF4, 0x1C, 0x67, 0xB5, 0x92}};
// The device's address as text.
constexpr DEVPROPKEY kAddressKey = {{0xA35996AB, 0x11CF, 0x4935, {0x8B, 0x61, 0xA6, 0x76, 0x10, 0x81, 0xEC, 0xDF}}, 12};
// Non-zero while the device is connected.
constexpr DEVPROPKEY kConnectedKey = {{0x83DA6326, 0x97A6, 0x4088, {0x94, 0x53, 0xA1, 0x92, 0x3F, 0x57, 0x3B, 0x29}}, 15};
constexpr DWORD kAddressBufferBytes = 36;
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

struct Directory
{
    SRWLOCK readerListLock = SRWLOCK_INIT;
    std::map<uint16_t, uint64_t> indexes;
    SRWLOCK registryLock = SRWLOCK_INIT;
    std::set<BTDeviceWatcher*> watchers;
};

// Destroyed with the module that holds it (the driver's unload), so that nothing of it outlives the driver.
Directory& TheDirectory()
{
    static Directory directory;
    return directory;
}

bool SameContainer(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The address property of a device of the set, parsed; false with 170 when it cannot be read. A text that does not
// parse leaves *parsed false: such a device is nobody's.
bool ReadAddress(HDEVINFO set, SP_DEVINFO_DATA& device, uint64_t& address, bool& parsed, RwErrorNumber& error)
{
    BYTE buffer[kAddressBufferBytes + sizeof(WCHAR)] = {};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &kAddressKey, &type, buffer, kAddressBufferBytes, nullptr, 0))
    {
        error = RwErrDeviceQuery;
        return false;
    }
    std::u16string text;
    for (size_t i = 0; i + 1 < kAddressBufferBytes; i += 2)
    {
        const char16_t c = char16_t(buffer[i] | (buffer[i + 1] << 8));
        if (c == 0)
            break;
        text.push_back(c);
    }
    parsed = ParseBluetoothAddress(text, address);
    return true;
}

// The address of the Bluetooth LE device with the container identifier.
bool AddressByContainer(const GUID& container, uint64_t& address, RwErrorNumber& error)
{
    HDEVINFO devices = SetupDiGetClassDevsW(&kBluetoothLeDeviceInterface, nullptr, nullptr, kPresentInterfaces);
    if (devices == INVALID_HANDLE_VALUE)
    {
        error = RwErrDeviceQuery;
        return false;
    }
    AutoRelHDevInfo guard(&devices);
    for (DWORD i = 0;; ++i)
    {
        SP_DEVINFO_DATA device{sizeof(SP_DEVINFO_DATA)};
        if (!SetupDiEnumDeviceInfo(devices, i, &device))
            break;
        GUID found{};
        DEVPROPTYPE type = 0;
        if (!SetupDiGetDevicePropertyW(devices, &device, &DEVPKEY_Device_ContainerId, &type,
                                       reinterpret_cast<PBYTE>(&found), sizeof(found), nullptr, 0))
            break;
        if (!SameContainer(found, container))
            continue;
        bool parsed = false;
        if (!ReadAddress(devices, device, address, parsed, error))
            return false;
        if (parsed)
            return true;
        break; // an address that does not parse: the device is not found
    }
    error = RwErrDeviceQuery;
    return false;
}

std::string Narrow(const WCHAR* text)
{
    std::string narrow;
    for (; *text != 0; ++text)
        narrow.push_back(char(*text));
    return narrow;
}

bool ReadInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, ReaderEntry& entry, RwErrorNumber& error)
{
    GUID container{};
    DEVPROPTYPE type = 0;
    if (!SetupDiGetDeviceInterfacePropertyW(set, &data, &DEVPKEY_Device_ContainerId, &type,
                                            reinterpret_cast<PBYTE>(&container), sizeof(container), nullptr, 0))
    {
        error = RwErrInterfaceQuery;
        return false;
    }
    uint64_t address = 0;
    if (!AddressByContainer(container, address, error))
        return false;
    DWORD size = 0;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    {
        error = RwErrInterfaceQuery;
        return false;
    }
    void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size_t(size) + 1);
    if (block == nullptr)
    {
        error = RwErrException;
        return false;
    }
    AutoRelPtr blockGuard(&block);
    auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
    {
        error = RwErrInterfaceQuery;
        return false;
    }
    entry = ReaderEntry{Narrow(detail->DevicePath), address, kUnboundReaderIndex};
    return true;
}

// The present readers of the service, in enumeration order.
bool EnumerateReaders(const GUID& service, std::vector<ReaderEntry>& readers, RwErrorNumber& error)
{
    HDEVINFO set = SetupDiGetClassDevsW(&service, nullptr, nullptr, kPresentInterfaces);
    if (set == INVALID_HANDLE_VALUE)
    {
        error = RwErrDeviceQuery;
        return false;
    }
    AutoRelHDevInfo guard(&set);
    for (DWORD i = 0;; ++i)
    {
        SP_DEVICE_INTERFACE_DATA data{sizeof(SP_DEVICE_INTERFACE_DATA)};
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &service, i, &data))
        {
            if (GetLastError() == ERROR_NO_MORE_ITEMS)
                return true;
            error = RwErrInterfaceQuery;
            return false;
        }
        ReaderEntry entry;
        if (!ReadInterface(set, data, entry, error))
            return false;
        readers.push_back(std::move(entry));
    }
}

// Called under the reader-list lock: bound readers first, by index, then the new ones in enumeration order.
bool BuildReaderList(const GUID& service, std::vector<ReaderEntry>& list, RwErrorNumber& error)
{
    list.clear();
    std::vector<ReaderEntry> enumerated;
    if (!EnumerateReaders(service, enumerated, error))
        return false;
    auto& indexes = TheDirectory().indexes;
    for (auto it = indexes.begin(); it != indexes.end();)
    {
        bool found = false;
        for (const ReaderEntry& reader : enumerated)
            found = found || reader.address == it->second;
        it = found ? std::next(it) : indexes.erase(it);
    }
    for (const auto& [index, address] : indexes)
        list.push_back(ReaderEntry{"", address, index});
    std::vector<ReaderEntry> fresh;
    for (const ReaderEntry& reader : enumerated)
    {
        bool bound = false;
        for (ReaderEntry& entry : list)
            if (entry.index != kUnboundReaderIndex && entry.address == reader.address)
            {
                entry.path = reader.path;
                bound = true;
            }
        if (!bound)
            fresh.push_back(reader);
    }
    list.insert(list.end(), fresh.begin(), fresh.end());
    return true;
}

bool BindIndex(std::vector<ReaderEntry>& list, uint16_t index, ReaderEntry& entry, RwErrorNumber& error)
{
    for (const ReaderEntry& candidate : list)
        if (candidate.index == index)
        {
            entry = candidate;
            return true;
        }
    for (ReaderEntry& candidate : list)
    {
        if (candidate.index != kUnboundReaderIndex)
            continue;
        candidate.index = index;
        auto& indexes = TheDirectory().indexes;
        indexes.clear();
        for (const ReaderEntry& bound : list)
            if (bound.index != kUnboundReaderIndex && !indexes.emplace(bound.index, bound.address).second)
            {
                error = RwErrUnspecified;
                return false;
            }
        entry = candidate;
        return true;
    }
    error = RwErrNoFreeReader;
    return false;
}

} // namespace

void InitializeReaderDirectory()
{
    Directory& directory = TheDirectory();
    directory.indexes.clear();
    directory.watchers.clear();
}

bool ParseBluetoothAddress(const std::u16string& text, uint64_t& address)
{
    if (text.size() != 17)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char16_t c = text[i];
        if (i % 3 == 2)
        {
            if (c != u':')
                return false;
            continue;
        }
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0)
            return false;
        value = value << 4 | uint64_t(digit);
    }
    address = value;
    return true;
}

bool FindGattServicePath(const GUID& service, uint16_t index, ReaderEntry& entry, RwErrorNumber& error)
{
    Directory& directory = TheDirectory();
    AcquireSRWLockExclusive(&directory.readerListLock);
    AutoRelSRW held(&directory.readerListLock, 0);
    try
    {
        std::vector<ReaderEntry> list;
        if (!BuildReaderList(service, list, error))
            return false;
        if (index == kUnboundReaderIndex)
        {
            error = RwErrBadArgument;
            return false;
        }
        return BindIndex(list, index, entry, error);
    }
    catch (const std::bad_alloc&)
    {
        error = RwErrException;
        return false;
    }
}

bool QueryBTState(const GUID& service, uint64_t address, BTState& state, RwErrorNumber& error)
{
    try
    {
        std::vector<ReaderEntry> readers;
        if (!EnumerateReaders(service, readers, error))
            return false;
        bool listed = false;
        for (const ReaderEntry& reader : readers)
            listed = listed || reader.address == address;
        state = BTStateAbsent;
        if (!listed)
            return true;
        HDEVINFO devices = SetupDiGetClassDevsW(&kBluetoothLeDeviceInterface, nullptr, nullptr, kPresentInterfaces);
        if (devices == INVALID_HANDLE_VALUE)
        {
            error = RwErrDeviceQuery;
            return false;
        }
        AutoRelHDevInfo guard(&devices);
        for (DWORD i = 0;; ++i)
        {
            SP_DEVINFO_DATA device{sizeof(SP_DEVINFO_DATA)};
            if (!SetupDiEnumDeviceInfo(devices, i, &device))
            {
                if (GetLastError() == ERROR_NO_MORE_ITEMS)
                    return true;
                error = RwErrDeviceQuery;
                return false;
            }
            uint64_t found = 0;
            bool parsed = false;
            if (!ReadAddress(devices, device, found, parsed, error))
                return false;
            if (!parsed || found != address)
                continue;
            BYTE connected = 0;
            DEVPROPTYPE type = 0;
            if (!SetupDiGetDevicePropertyW(devices, &device, &kConnectedKey, &type, &connected, sizeof(connected),
                                           nullptr, 0))
            {
                error = RwErrDeviceQuery;
                return false;
            }
            state = connected != 0 ? BTStateConnected : BTStatePresent;
            return true;
        }
    }
    catch (const std::bad_alloc&)
    {
        error = RwErrException;
        return false;
    }
}

void RescanReaders()
{
    Directory& directory = TheDirectory();
    AcquireSRWLockShared(&directory.registryLock);
    AutoRelSRW held(&directory.registryLock, 1);
    for (BTDeviceWatcher* watcher : directory.watchers)
        watcher->Poll();
}

BTDeviceWatcher::BTDeviceWatcher(IBTStateManager* manager, const GUID& service) : manager_(manager), service_(service)
{
}

BTDeviceWatcher::~BTDeviceWatcher()
{
    RwErrorNumber scratch = 0;
    Close(scratch);
}

bool BTDeviceWatcher::Open(DeviceWatcherOpenArg address, RwErrorNumber& error)
{
    Directory& directory = TheDirectory();
    AcquireSRWLockExclusive(&directory.registryLock);
    AutoRelSRW held(&directory.registryLock, 0);
    if (!directory.watchers.insert(this).second)
    {
        error = RwErrUnspecified;
        return false;
    }
    address_ = address;
    return true;
}

bool BTDeviceWatcher::Acquire(RwErrorNumber& error)
{
    Directory& directory = TheDirectory();
    bool registered = false;
    {
        AcquireSRWLockShared(&directory.registryLock);
        AutoRelSRW held(&directory.registryLock, 1);
        registered = directory.watchers.count(this) != 0;
    }
    AcquireSRWLockExclusive(&lock_);
    AutoRelSRW held(&lock_, 0);
    if (!registered || acquired_)
    {
        error = RwErrUnspecified;
        return false;
    }
    BTState state = BTStateAbsent;
    if (!QueryBTState(service_, address_, state, error))
        return false;
    lastReported_ = state;
    if (!manager_->PostEvent(state, error))
        return false;
    acquired_ = true;
    return true;
}

bool BTDeviceWatcher::Release(RwErrorNumber& error)
{
    AcquireSRWLockExclusive(&lock_);
    acquired_ = false;
    ReleaseSRWLockExclusive(&lock_);
    return true;
}

bool BTDeviceWatcher::Close(RwErrorNumber& error)
{
    Directory& directory = TheDirectory();
    AcquireSRWLockExclusive(&directory.registryLock);
    AutoRelSRW held(&directory.registryLock, 0);
    if (directory.watchers.erase(this) != 0)
    {
        AcquireSRWLockExclusive(&lock_);
        acquired_ = false;
        ReleaseSRWLockExclusive(&lock_);
    }
    return true;
}

void BTDeviceWatcher::Poll()
{
    // Exclusive, not shared: two rescans at once would both write the last reported state.
    AcquireSRWLockExclusive(&lock_);
    AutoRelSRW held(&lock_, 0);
    if (!acquired_)
        return;
    BTState state = BTStateAbsent;
    RwErrorNumber error = 0;
    if (!QueryBTState(service_, address_, state, error))
        return;
    if (state == lastReported_)
        return;
    // A reader back after being absent is reported as such, whether it came back connected or not; what is kept is
    // what was seen, so that seeing it again posts nothing.
    const BTState posted = lastReported_ == BTStateAbsent && state != BTStateAbsent ? BTStateResumed : state;
    lastReported_ = state;
    manager_->PostEvent(posted, error);
}

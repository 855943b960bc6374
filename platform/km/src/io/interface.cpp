// Device interfaces (registered on PDOs, enabled and disabled by drivers, enumerated from user mode) and the device
// registry keys of PDOs.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/io_manager.h"
#include "machine/irql.h"
#include "machine/pool.h"
#include "machine/registry.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace iohost
{

namespace
{

constexpr ULONG kStringPoolTag = machine::pool::TagFromString("Strg"); // what RtlFreeUnicodeString frees
// Registered links start with this form and user mode paths with kUserPrefix. Code below turns one
// into the other by cutting kDosPrefix.size() characters (four) and putting kUserPrefix in front.
constexpr std::u16string_view kDosPrefix = u"\\?\?\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";

// A record is found by its link, compared without case, and registration keeps one per link. It
// outlives its device: UnbindInterfaces clears pdo and enabled together, and enabling needs a pdo,
// so an enabled record has one. No reference is taken for the stored pdo.
struct InterfaceRecord
{
    GUID classGuid;
    std::u16string link; // \??\<instance>#{guid}[\reference]
    size_t baseLength;   // of the link without its reference string
    std::u16string instancePath;
    PDEVICE_OBJECT pdo; // null once the device is gone
    bool enabled;
};

struct Interfaces
{
    std::vector<InterfaceRecord> records;
    uint64_t boot = 0;
};

// Called with IoLock held.
std::vector<InterfaceRecord>& Records()
{
    // Allocated once and never destroyed, so the list stays usable while other statics are torn
    // down at process exit.
    static Interfaces* interfaces = new Interfaces();
    // Records of an earlier boot hold device pointers of a machine that is gone. Reaching the list
    // only through this function drops them before anyone can follow one.
    if (NewBoot(interfaces->boot))
        interfaces->records.clear();
    return interfaces->records;
}

// Changes only A to Z; other characters, including accented letters, pass through as they are.
std::u16string LowerAscii(std::u16string_view text)
{
    std::u16string lower(text);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c + 0x20);
    return lower;
}

// The size test comes first, so a text shorter than the prefix simply fails to match.
bool StartsWithFold(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

// As setup keeps it: DeviceClasses\{class}\##?#<instance>#{class} names the device instance of the interface,
// and its subkey "#<reference>" the symbolic link that opens it. The keys stay when the device goes.
void RecordInterfaceClass(const GUID& classGuid, std::u16string_view baseLink, std::u16string_view reference,
                          std::u16string_view instancePath)
{
    const std::u16string classKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" +
                                    GuidText(classGuid);
    // The instance part already has '#' in place of its backslashes, so the rest of the link forms
    // a single key name; a backslash left in it would split it into nested keys.
    const std::u16string interfaceKey = classKey + u"\\##?#" + std::u16string(baseLink.substr(kDosPrefix.size()));
    machine::Registry& registry = machine::TheRegistry();
    registry.CreateKey(interfaceKey);
    registry.SetString(interfaceKey, u"DeviceInstance", instancePath);
    // An interface without a reference string gets a subkey named just "#".
    const std::u16string referenceKey = interfaceKey + u"\\#" + std::u16string(reference);
    registry.CreateKey(referenceKey);
    std::u16string userLink = std::u16string(kUserPrefix) + std::u16string(baseLink.substr(kDosPrefix.size()));
    if (!reference.empty())
        userLink += u"\\" + std::u16string(reference);
    registry.SetString(referenceKey, u"SymbolicLink", userLink);
}

std::u16string UserPath(const InterfaceRecord& record)
{
    return std::u16string(kUserPrefix) + LowerAscii(record.link.substr(kDosPrefix.size()));
}

machine::HostMutex& WatchLock()
{
    static machine::HostMutex lock;
    return lock;
}

// Numbers start at 1 and are not reused. The map is ordered by number, so watchers are called in
// the order they registered.
struct Watchers
{
    int next = 1;
    std::map<int, machine::io::InterfaceWatcher> byId;
};

Watchers& TheWatchers()
{
    static Watchers watchers;
    return watchers;
}

// The watchers as they are now, so that none is called under a lock.
std::vector<machine::io::InterfaceWatcher> CurrentWatchers()
{
    std::lock_guard<machine::HostMutex> guard(WatchLock());
    std::vector<machine::io::InterfaceWatcher> list;
    for (const auto& [id, watcher] : TheWatchers().byId)
        list.push_back(watcher);
    return list;
}

} // namespace

// Call this with neither IoLock nor WatchLock held: CurrentWatchers takes WatchLock, and a watcher
// may well list the interfaces again, which takes IoLock.
void NotifyInterfacesChanged()
{
    for (const machine::io::InterfaceWatcher& watcher : CurrentWatchers())
        if (watcher.changed)
            watcher.changed();
}

void NotifyRemovingInterfaces(PDEVICE_OBJECT pdo)
{
    // The paths are copied under the lock, so the records may change while watchers run. Disabled
    // interfaces of the device are included as well.
    std::vector<std::u16string> paths;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        for (const InterfaceRecord& record : Records())
            if (record.pdo == pdo)
                paths.push_back(UserPath(record));
    }
    if (paths.empty())
        return;
    for (const machine::io::InterfaceWatcher& watcher : CurrentWatchers())
        if (watcher.removing)
            watcher.removing(paths);
}

// On success the caller owns a reference to the returned device and must drop it. When nothing
// matches, baseLength is left untouched.
PDEVICE_OBJECT LookupInterface(std::u16string_view path, size_t* baseLength)
{
    std::lock_guard<machine::HostMutex> guard(IoLock());
    const InterfaceRecord* best = nullptr;
    for (const InterfaceRecord& record : Records())
    {
        if (!record.enabled || record.pdo == nullptr || !StartsWithFold(path, record.link))
            continue;
        // The match must end at a path boundary: a link ending in {guid} accepts {guid}\file but
        // not {guid}x.
        if (path.size() > record.link.size() && path[record.link.size()] != u'\\')
            continue;
        // Links can nest: with both {guid} and {guid}\com enabled, the path {guid}\com\x matches
        // each, and the longer one is the right interface.
        if (best == nullptr || record.link.size() > best->link.size())
            best = &record;
    }
    if (best == nullptr)
        return nullptr;
    *baseLength = best->baseLength;
    // Taken while IoLock is still held, since UnbindInterfaces needs that lock to clear the
    // pointer.
    machine::ReferenceObject(best->pdo);
    return best->pdo;
}

void UnbindInterfaces(PDEVICE_OBJECT pdo)
{
    // Remembers whether anything visible went away; unbinding interfaces that were already
    // disabled notifies nobody.
    bool disabled = false;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        for (InterfaceRecord& record : Records())
            if (record.pdo == pdo)
            {
                disabled = disabled || record.enabled;
                record.pdo = nullptr;
                record.enabled = false;
            }
    }
    if (disabled)
        NotifyInterfacesChanged();
}

// Unlike UnbindInterfaces this keeps the pdo, so IoSetDeviceInterfaceState can enable the
// interfaces again. A second call in a row finds none enabled, returns 0 and notifies nobody.
int DisableInterfaces(PDEVICE_OBJECT pdo)
{
    int disabled = 0;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        for (InterfaceRecord& record : Records())
            if (record.pdo == pdo && record.enabled)
            {
                record.enabled = false;
                ++disabled;
            }
    }
    if (disabled != 0)
        NotifyInterfacesChanged();
    return disabled;
}

} // namespace iohost

using namespace iohost;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    DeviceHost* device = DeviceOf(PhysicalDeviceObject, "IoRegisterDeviceInterface");
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoRegisterDeviceInterface above PASSIVE_LEVEL");
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (device->pdo == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Only this copy gets '#' for its backslashes; the record and the registry value keep the
    // instance path as it was.
    std::u16string instance = device->pdo->instancePath;
    for (char16_t& c : instance)
        if (c == u'\\')
            c = u'#';
    std::u16string link = std::u16string(kDosPrefix) + instance + u"#" + GuidText(*InterfaceClassGuid);
    // For instance USB\VID_1\5 this is 4 + 11 + 1 + 38 = 54; a reference "com" then makes the
    // whole link 58 characters.
    const size_t baseLength = link.size();
    const std::u16string reference = FromCounted(ReferenceString);
    if (!reference.empty())
        link += u"\\" + reference;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        std::vector<InterfaceRecord>& records = Records();
        // Points into the vector, which is safe to use because push_back runs only when nothing
        // was found. Registering a known link again leaves its enabled state alone; a new record
        // starts disabled.
        InterfaceRecord* found = nullptr;
        for (InterfaceRecord& record : records)
            if (EqualFold(record.link, link))
                found = &record;
        if (found == nullptr)
            records.push_back(InterfaceRecord{*InterfaceClassGuid, link, baseLength, device->pdo->instancePath,
                                              PhysicalDeviceObject, false});
        else
            found->pdo = PhysicalDeviceObject; // the same device back again
    }
    RecordInterfaceClass(*InterfaceClassGuid, link.substr(0, baseLength), reference, device->pdo->instancePath);
    // Room for the terminator, which Length leaves out: a 58 character link takes 118 bytes, with
    // Length 116 and MaximumLength 118. The caller frees the buffer with RtlFreeUnicodeString.
    const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kStringPoolTag));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), bytes);
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = USHORT(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = USHORT(bytes);
    return STATUS_SUCCESS;
}

namespace
{

// Kept apart from IoSetDeviceInterfaceState so that IoLock is released on return, before the
// watchers are told.
NTSTATUS SetInterfaceState(const std::u16string& link, BOOLEAN Enable)
{
    std::lock_guard<machine::HostMutex> guard(IoLock());
    for (InterfaceRecord& record : Records())
    {
        if (!EqualFold(record.link, link))
            continue;
        if (Enable)
        {
            // The device is gone; IoRegisterDeviceInterface must bind the record to a PDO again
            // before it can be enabled.
            if (record.pdo == nullptr)
                return STATUS_INVALID_DEVICE_REQUEST;
            if (record.enabled)
                return STATUS_OBJECT_NAME_EXISTS;
            record.enabled = true;
            return STATUS_SUCCESS;
        }
        if (!record.enabled)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        record.enabled = false;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoSetDeviceInterfaceState above PASSIVE_LEVEL");
    const NTSTATUS status = SetInterfaceState(FromCounted(SymbolicLinkName), Enable);
    // Compared exactly, not with NT_SUCCESS: STATUS_OBJECT_NAME_EXISTS also counts as success
    // there, but means that nothing changed.
    if (status == STATUS_SUCCESS)
        NotifyInterfacesChanged();
    return status;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    DeviceHost* device = DeviceOf(DeviceObject, "IoOpenDeviceRegistryKey");
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoOpenDeviceRegistryKey above PASSIVE_LEVEL");
    if (DeviceRegKey == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    if (device->pdo == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    const std::u16string root = u"\\Registry\\Machine\\System\\CurrentControlSet\\";
    std::u16string path;
    // The hardware profile flag is masked off, so a request with it opens the same key as one
    // without.
    switch (DevInstKeyType & ~ULONG(PLUGPLAY_REGKEY_CURRENT_HWPROFILE))
    {
        case PLUGPLAY_REGKEY_DEVICE:
            path = root + u"Enum\\" + device->pdo->instancePath + u"\\Device Parameters";
            break;
        case PLUGPLAY_REGKEY_DRIVER: {
            char index[8];
            // The remainder keeps the name at exactly four digits: 7 gives "0007" and 12345 gives
            // "2345".
            std::snprintf(index, sizeof index, "%04u", unsigned(device->pdo->softwareIndex % 10000));
            path = root + u"Control\\Class\\" + GuidText(device->pdo->classGuid) + u"\\" +
                   std::u16string(index, index + 4);
            break;
        }
        default: return STATUS_INVALID_PARAMETER;
    }
    // Creating the key first lets the open below succeed for a device that never had one.
    if (!machine::TheRegistry().CreateKey(path))
        return STATUS_OBJECT_NAME_INVALID;
    // Borrows the characters of path, which must stay unchanged until ZwOpenKey returns. Both
    // lengths are in bytes and count no terminator.
    UNICODE_STRING name{USHORT(path.size() * sizeof(WCHAR)), USHORT(path.size() * sizeof(WCHAR)), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ZwOpenKey(DeviceRegKey, DesiredAccess, &attributes);
}

namespace machine::io
{

int WatchInterfaces(InterfaceWatcher watcher)
{
    std::lock_guard<machine::HostMutex> guard(WatchLock());
    Watchers& watchers = TheWatchers();
    const int id = watchers.next++;
    watchers.byId.emplace(id, std::move(watcher));
    return id;
}

// A notification that copied the list earlier may still call this watcher after the return, so
// whatever it captures must live long enough for that. An unknown number is ignored.
void UnwatchInterfaces(int watch)
{
    std::lock_guard<machine::HostMutex> guard(WatchLock());
    TheWatchers().byId.erase(watch);
}

// A null classGuid selects every class. Without enabledOnly the list also holds interfaces whose
// device is gone. The entries are built under IoLock and returned by value.
std::vector<InterfaceInfo> Interfaces(const GUID* classGuid, bool enabledOnly)
{
    std::vector<InterfaceInfo> list;
    std::lock_guard<machine::HostMutex> guard(IoLock());
    for (const InterfaceRecord& record : Records())
    {
        if (classGuid != nullptr && !(record.classGuid == *classGuid))
            continue;
        if (enabledOnly && !record.enabled)
            continue;
        list.push_back(InterfaceInfo{record.classGuid, record.link, UserPath(record), record.instancePath, record.enabled});
    }
    return list;
}

} // namespace machine::io

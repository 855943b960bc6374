// The Reg* calls over the machine's registry. An open key is a record of its path and the identity the key had
// when it was opened, so that a key deleted (and perhaps made again) behind the handle is noticed.
#include "um_internal.h"

#include "um/registry_host.h"

#include "machine/registry.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace
{

// Translates Reg* calls into operations on the machine's registry, turning ANSI names and strings
// into UTF-16 on the way in and back on the way out. A key handle is the address of this record,
// kept in g_keys from Open to RegCloseKey; the predefined roots have no record. Calls that read or
// write a key first pass PathOf, which checks the handle and returns a path, and the registry is
// then addressed by that path. Results come back as error codes, not through SetLastError.
struct OpenKey
{
    std::u16string path;
    uint64_t serial;
};

machine::HostMutex g_keysLock;
std::set<OpenKey*> g_keys;

std::optional<std::u16string> RootPath(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return std::u16string(u"\\Registry\\Machine");
    if (key == HKEY_USERS)
        return std::u16string(u"\\Registry\\User");
    return std::nullopt;
}

// Wider than RootPath: HKEY_CLASSES_ROOT and HKEY_CURRENT_USER count as roots but have no path, so
// PathOf answers them with ERROR_FILE_NOT_FOUND instead of ERROR_INVALID_HANDLE.
bool IsRoot(HKEY key)
{
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
}

// The path of an open key or root, or nullopt for a handle that is neither; error tells which failure it is.
std::optional<std::u16string> PathOf(HKEY key, LSTATUS* error)
{
    if (IsRoot(key))
    {
        std::optional<std::u16string> root = RootPath(key);
        if (!root)
            *error = ERROR_FILE_NOT_FOUND; // a hive this host does not keep
        return root;
    }
    std::lock_guard<machine::HostMutex> guard(g_keysLock);
    auto* open = reinterpret_cast<OpenKey*>(key);
    // The pointer is looked up before it is followed, so a closed or invented handle is not read
    // as a record.
    if (g_keys.count(open) == 0)
    {
        *error = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    // A deleted key yields no serial and a key made again yields another one; both differ from the
    // serial kept at opening.
    if (machine::TheRegistry().KeySerial(open->path) != open->serial)
    {
        *error = ERROR_KEY_DELETED;
        return std::nullopt;
    }
    return open->path;
}

LSTATUS ErrorOfStatus(int32_t status)
{
    return LSTATUS(RtlNtStatusToDosError(status));
}

LSTATUS Open(HKEY parent, std::u16string_view subKey, DWORD options, PHKEY result)
{
    if (result == nullptr || options != 0)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    LSTATUS error = ERROR_SUCCESS;
    std::optional<std::u16string> path = PathOf(parent, &error);
    if (!path)
        return error;
    // An empty subkey opens the parent's own key under a second handle. Otherwise "Software" under
    // HKEY_LOCAL_MACHINE becomes \Registry\Machine\Software.
    if (!subKey.empty())
        *path += u"\\" + std::u16string(subKey);
    if (!machine::IsValidRegistryPath(*path))
        return ERROR_FILE_NOT_FOUND;
    machine::Registry& registry = machine::TheRegistry();
    // Asked before the key is looked up, so an injected failure decides the result even when the
    // key does not exist.
    if (const int32_t injected = registry.TakeInjectedFailure(machine::RegistryOp::Open, *path))
        return ErrorOfStatus(injected);
    const std::optional<uint64_t> serial = registry.KeySerial(*path);
    if (!serial)
        return ERROR_FILE_NOT_FOUND;
    auto* open = new OpenKey{*path, *serial};
    std::lock_guard<machine::HostMutex> guard(g_keysLock);
    g_keys.insert(open);
    *result = reinterpret_cast<HKEY>(open);
    return ERROR_SUCCESS;
}

// The bytes a value hands over: the stored ones, strings in the ANSI code page.
std::vector<uint8_t> Presented(const machine::RegistryValue& value)
{
    const bool text = value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ;
    if (!text)
        return value.data;
    // Two stored bytes, low byte first, make one unit: 0x41 0x00 becomes u'A'. An odd last byte is
    // dropped.
    std::u16string units(value.data.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(value.data[2 * i] | (value.data[2 * i + 1] << 8));
    const std::string narrow = um::WideToAnsi(units);
    return std::vector<uint8_t>(narrow.begin(), narrow.end());
}

LSTATUS Query(HKEY key, std::u16string_view name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (reserved != nullptr || (data != nullptr && size == nullptr))
        return ERROR_INVALID_PARAMETER;
    LSTATUS error = ERROR_SUCCESS;
    const std::optional<std::u16string> path = PathOf(key, &error);
    if (!path)
        return error;
    machine::Registry& registry = machine::TheRegistry();
    if (const int32_t injected = registry.TakeInjectedFailure(machine::RegistryOp::QueryValue, *path, name))
        return ErrorOfStatus(injected);
    const std::optional<machine::RegistryValue> value = registry.QueryValue(*path, name);
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    const std::vector<uint8_t> bytes = Presented(*value);
    if (type != nullptr)
        *type = value->type;
    if (size == nullptr)
        return ERROR_SUCCESS;
    // The caller's capacity is saved before *size is overwritten with the needed length. For a
    // 3-byte value and room for 2, *size becomes 3, the buffer stays untouched and the result is
    // ERROR_MORE_DATA; without a buffer the same length comes back with ERROR_SUCCESS.
    const DWORD room = *size;
    *size = DWORD(bytes.size());
    if (data == nullptr)
        return ERROR_SUCCESS;
    if (room < bytes.size())
        return ERROR_MORE_DATA;
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

// A null text becomes an empty name, which stands for a key's default value or, in RegOpenKeyExA,
// for the key itself.
std::u16string Text(LPCSTR text)
{
    return text != nullptr ? um::AnsiToWide(text) : std::u16string();
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    return Open(hKey, Text(lpSubKey), ulOptions, phkResult);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    return Query(hKey, Text(lpValueName), lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr || Reserved != 0 || dwOptions != REG_OPTION_NON_VOLATILE || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    LSTATUS error = ERROR_SUCCESS;
    std::optional<std::u16string> path = PathOf(hKey, &error);
    if (!path)
        return error;
    const std::u16string subKey = Text(lpSubKey);
    const std::u16string full = subKey.empty() ? *path : *path + u"\\" + subKey;
    if (!machine::IsValidRegistryPath(full))
        return ERROR_INVALID_PARAMETER;
    machine::Registry& registry = machine::TheRegistry();
    // Must be asked before CreateKey, since afterwards the key exists either way and the
    // disposition could not be told.
    const bool existed = registry.KeyExists(full);
    if (!existed && !registry.CreateKey(full))
        return ERROR_ACCESS_DENIED;
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    // The new handle goes through Open like any other, so it can still fail here after the key was
    // made and the disposition written.
    return Open(hKey, subKey, 0, phkResult);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (Reserved != 0 || (lpData == nullptr && cbData != 0))
        return ERROR_INVALID_PARAMETER;
    LSTATUS error = ERROR_SUCCESS;
    const std::optional<std::u16string> path = PathOf(hKey, &error);
    if (!path)
        return error;
    std::vector<uint8_t> stored(lpData, lpData + cbData);
    if (dwType == REG_SZ || dwType == REG_EXPAND_SZ)
    {
        // Kept as UTF-16, as the registry keeps strings.
        const std::u16string wide = um::AnsiToWide(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
        // The length counts what the caller passed, terminator included: "ab" with cbData 3 is
        // stored as 6 bytes.
        stored.assign(reinterpret_cast<const uint8_t*>(wide.data()),
                      reinterpret_cast<const uint8_t*>(wide.data()) + wide.size() * 2);
    }
    if (!machine::TheRegistry().SetValue(*path, Text(lpValueName), dwType, stored))
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Does not check the serial, so a handle whose key was deleted can still be closed.
LSTATUS RegCloseKey(HKEY hKey)
{
    if (IsRoot(hKey))
        return ERROR_SUCCESS;
    OpenKey* open = reinterpret_cast<OpenKey*>(hKey);
    {
        std::lock_guard<machine::HostMutex> guard(g_keysLock);
        // The erase decides who owns the record: of two closes of one handle, the second fails
        // here and does not reach the delete.
        if (g_keys.erase(open) == 0)
            return ERROR_INVALID_HANDLE;
    }
    delete open;
    return ERROR_SUCCESS;
}

// Counts handles not yet closed; the predefined roots are not among them.
size_t RegHostOpenKeyCount()
{
    std::lock_guard<machine::HostMutex> guard(g_keysLock);
    return g_keys.size();
}

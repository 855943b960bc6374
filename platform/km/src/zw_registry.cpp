// Kernel-mode registry calls over the machine's registry store, and the table of registry key handles.
#include "wdm.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"
#include "machine/registry.h"
#include "machine/registry_handles.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace
{

// A handle remembers which key it was opened on, not just the path: once that key is deleted the handle fails
// with STATUS_KEY_DELETED even if a key of the same name is created again.
struct OpenKey
{
    std::u16string path;
    uint64_t serial = 0;
    ACCESS_MASK access = 0;
};

constexpr uintptr_t kFirstRegistryHandle = 0x40000000;
constexpr uintptr_t kRegistryHandleStep = 4;
constexpr ULONG kGenericRights =
    ULONG(GENERIC_READ) | ULONG(GENERIC_WRITE) | ULONG(GENERIC_EXECUTE) | ULONG(GENERIC_ALL);

machine::HostMutex g_handleLock;
std::map<uintptr_t, OpenKey> g_handles;
uintptr_t g_nextHandle = kFirstRegistryHandle;

machine::Registry& Store()
{
    return machine::TheRegistry();
}

void RequirePassiveLevel(const char* call)
{
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", std::string(call) + " called above PASSIVE_LEVEL");
}

ACCESS_MASK GrantedAccess(ACCESS_MASK desired)
{
    ACCESS_MASK granted = desired & ~(kGenericRights | ULONG(MAXIMUM_ALLOWED));
    if (desired & ULONG(GENERIC_READ))
        granted |= KEY_READ;
    if (desired & ULONG(GENERIC_WRITE))
        granted |= KEY_WRITE;
    if (desired & ULONG(GENERIC_EXECUTE))
        granted |= KEY_EXECUTE;
    if (desired & (ULONG(GENERIC_ALL) | ULONG(MAXIMUM_ALLOWED)))
        granted |= KEY_ALL_ACCESS;
    return granted;
}

HANDLE InsertKeyHandle(const std::u16string& path, uint64_t serial, ACCESS_MASK access)
{
    std::lock_guard<machine::HostMutex> guard(g_handleLock);
    const uintptr_t value = g_nextHandle;
    g_nextHandle += kRegistryHandleStep;
    g_handles[value] = OpenKey{path, serial, access};
    return reinterpret_cast<HANDLE>(value);
}

NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, OpenKey& key)
{
    {
        std::lock_guard<machine::HostMutex> guard(g_handleLock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end())
            return STATUS_INVALID_HANDLE;
        if ((it->second.access & needed) != needed)
            return STATUS_ACCESS_DENIED;
        key = it->second;
    }
    if (Store().KeySerial(key.path) != key.serial)
        return STATUS_KEY_DELETED;
    return STATUS_SUCCESS;
}

// A counted string as the store's name; nullopt when the counts are inconsistent.
std::optional<std::u16string> NameOf(const UNICODE_STRING& name)
{
    if (name.Length % sizeof(WCHAR) != 0 || name.Length > name.MaximumLength ||
        (name.Length != 0 && name.Buffer == nullptr))
        return std::nullopt;
    return std::u16string(name.Buffer, name.Length / sizeof(WCHAR));
}

NTSTATUS FullPathOf(const OBJECT_ATTRIBUTES& attributes, std::u16string& path)
{
    if (attributes.Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    std::u16string name;
    if (attributes.ObjectName != nullptr)
    {
        std::optional<std::u16string> given = NameOf(*attributes.ObjectName);
        if (!given)
            return STATUS_INVALID_PARAMETER;
        name = std::move(*given);
    }
    if (attributes.RootDirectory != nullptr)
    {
        OpenKey root;
        NTSTATUS status = ReferenceKey(attributes.RootDirectory, 0, root);
        if (!NT_SUCCESS(status))
            return status;
        if (!name.empty() && name[0] == u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path = name.empty() ? root.path : root.path + u'\\' + name;
    }
    else
    {
        if (name.empty() || name[0] != u'\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path = std::move(name);
    }
    if (machine::IsValidRegistryPath(path))
        return STATUS_SUCCESS;
    if (path.find(u"\\\\") != std::u16string::npos || path.back() == u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    return STATUS_OBJECT_PATH_NOT_FOUND; // outside \Registry
}

template <typename T> void Put(std::vector<uint8_t>& image, size_t offset, const T& field)
{
    std::memcpy(image.data() + offset, &field, sizeof field);
}

void PutName(std::vector<uint8_t>& image, size_t offset, const std::u16string& name)
{
    std::memcpy(image.data() + offset, name.data(), name.size() * sizeof(WCHAR));
}

// The whole answer for one value in the caller's layout, and the size of its fixed part.
NTSTATUS ValueInformationOf(const machine::RegistryValue& value, KEY_VALUE_INFORMATION_CLASS infoClass,
                            std::vector<uint8_t>& image, size_t& fixedSize)
{
    const ULONG nameLength = ULONG(value.name.size() * sizeof(WCHAR));
    const ULONG dataLength = ULONG(value.data.size());
    const ULONG titleIndex = 0;
    switch (infoClass)
    {
        case KeyValueBasicInformation:
            fixedSize = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            image.assign(fixedSize + nameLength, 0);
            Put(image, offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), titleIndex);
            Put(image, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
            Put(image, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameLength);
            PutName(image, fixedSize, value.name);
            return STATUS_SUCCESS;
        case KeyValueFullInformation: {
            fixedSize = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts ULONG-aligned after the name, so callers can read a DWORD in place.
            const ULONG dataOffset = ULONG((fixedSize + nameLength + sizeof(ULONG) - 1) & ~(sizeof(ULONG) - 1));
            image.assign(dataOffset + dataLength, 0);
            Put(image, offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), titleIndex);
            Put(image, offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
            Put(image, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
            Put(image, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataLength);
            Put(image, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameLength);
            PutName(image, fixedSize, value.name);
            if (dataLength != 0)
                std::memcpy(image.data() + dataOffset, value.data.data(), dataLength);
            return STATUS_SUCCESS;
        }
        case KeyValuePartialInformation:
            fixedSize = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            image.assign(fixedSize + dataLength, 0);
            Put(image, offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), titleIndex);
            Put(image, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
            Put(image, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataLength);
            if (dataLength != 0)
                std::memcpy(image.data() + fixedSize, value.data.data(), dataLength);
            return STATUS_SUCCESS;
        default: return STATUS_NOT_IMPLEMENTED; // the aligned and layer classes: no product code asks for them
    }
}

NTSTATUS KeyInformationOf(const std::u16string& name, KEY_INFORMATION_CLASS infoClass, std::vector<uint8_t>& image,
                          size_t& fixedSize)
{
    if (infoClass != KeyBasicInformation)
        return STATUS_NOT_IMPLEMENTED; // no product code asks for the others
    const ULONG nameLength = ULONG(name.size() * sizeof(WCHAR));
    fixedSize = offsetof(KEY_BASIC_INFORMATION, Name);
    image.assign(fixedSize + nameLength, 0);
    // Write times are not kept: every key reads as never written.
    Put(image, offsetof(KEY_BASIC_INFORMATION, LastWriteTime), LONGLONG(0));
    Put(image, offsetof(KEY_BASIC_INFORMATION, TitleIndex), ULONG(0));
    Put(image, offsetof(KEY_BASIC_INFORMATION, NameLength), nameLength);
    PutName(image, fixedSize, name);
    return STATUS_SUCCESS;
}

// Hands an answer to the caller the way the registry calls do: nothing when even the fixed part does not fit,
// as much as fits otherwise, and always the size it takes.
NTSTATUS CopyOut(const std::vector<uint8_t>& image, size_t fixedSize, PVOID buffer, ULONG length, PULONG resultLength)
{
    *resultLength = ULONG(image.size());
    if (length < fixedSize)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, image.data(), std::min<size_t>(length, image.size()));
    return length < image.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// After a store lookup fails: the value or entry is missing, unless the key itself went away meanwhile.
NTSTATUS MissingUnlessDeleted(const OpenKey& key, NTSTATUS missing)
{
    return Store().KeySerial(key.path) == key.serial ? missing : STATUS_KEY_DELETED;
}

bool IsValueClass(KEY_VALUE_INFORMATION_CLASS infoClass)
{
    return LONG(infoClass) >= LONG(KeyValueBasicInformation) && LONG(infoClass) < LONG(MaxKeyValueInfoClass);
}

bool IsKeyClass(KEY_INFORMATION_CLASS infoClass)
{
    return LONG(infoClass) >= LONG(KeyBasicInformation) && LONG(infoClass) < LONG(MaxKeyInfoClass);
}

NTSTATUS Injected(machine::RegistryOp op, const std::u16string& path,
                  std::optional<std::u16string_view> valueName = std::nullopt)
{
    return NTSTATUS(Store().TakeInjectedFailure(op, path, valueName));
}

} // namespace

namespace machine
{

bool CloseRegistryHandle(void* handle)
{
    std::lock_guard<machine::HostMutex> guard(g_handleLock);
    return g_handles.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

size_t OpenRegistryHandleCount()
{
    std::lock_guard<machine::HostMutex> guard(g_handleLock);
    return g_handles.size();
}

} // namespace machine

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    RequirePassiveLevel("ZwOpenKey");
    if (KeyHandle == nullptr || ObjectAttributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string path;
    NTSTATUS status = FullPathOf(*ObjectAttributes, path);
    *KeyHandle = nullptr;
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::Open, path)) != STATUS_SUCCESS)
        return status;
    std::optional<uint64_t> serial = Store().KeySerial(path);
    if (!serial)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = InsertKeyHandle(path, *serial, GrantedAccess(DesiredAccess));
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    RequirePassiveLevel("ZwCreateKey");
    if (KeyHandle == nullptr || ObjectAttributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Volatile keys are kept like any other (the store is never written behind the test's back anyway).
    if ((CreateOptions & ~ULONG(REG_OPTION_VOLATILE)) != 0)
        return STATUS_INVALID_PARAMETER;
    std::u16string path;
    NTSTATUS status = FullPathOf(*ObjectAttributes, path);
    *KeyHandle = nullptr;
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::Create, path)) != STATUS_SUCCESS)
        return status;
    machine::CreateKeyResult result = Store().CreateSubkey(path);
    if (result == machine::CreateKeyResult::ParentMissing)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (result == machine::CreateKeyResult::InvalidPath)
        return STATUS_OBJECT_NAME_INVALID;
    std::optional<uint64_t> serial = Store().KeySerial(path);
    if (!serial)
        return STATUS_OBJECT_NAME_NOT_FOUND; // deleted by another thread in between
    *KeyHandle = InsertKeyHandle(path, *serial, GrantedAccess(DesiredAccess));
    if (Disposition != nullptr)
        *Disposition = result == machine::CreateKeyResult::Created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    RequirePassiveLevel("ZwDeleteKey");
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, key);
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::DeleteKey, key.path)) != STATUS_SUCCESS)
        return status;
    switch (Store().DeleteKey(key.path))
    {
        case machine::DeleteKeyResult::Deleted: return STATUS_SUCCESS;
        case machine::DeleteKeyResult::NotFound: return STATUS_KEY_DELETED;
        case machine::DeleteKeyResult::HasSubkeys:
        case machine::DeleteKeyResult::HiveRoot: return STATUS_CANNOT_DELETE;
    }
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    RequirePassiveLevel("ZwFlushKey");
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, 0, key);
    if (!NT_SUCCESS(status))
        return status;
    return Injected(machine::RegistryOp::Flush, key.path);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength)
{
    RequirePassiveLevel("ZwQueryValueKey");
    if (ValueName == nullptr || ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0) ||
        !IsValueClass(KeyValueInformationClass))
        return STATUS_INVALID_PARAMETER;
    std::optional<std::u16string> name = NameOf(*ValueName);
    if (!name)
        return STATUS_INVALID_PARAMETER;
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::QueryValue, key.path, *name)) != STATUS_SUCCESS)
        return status;
    std::optional<machine::RegistryValue> value = Store().QueryValue(key.path, *name);
    if (!value)
        return MissingUnlessDeleted(key, STATUS_OBJECT_NAME_NOT_FOUND);
    std::vector<uint8_t> image;
    size_t fixedSize = 0;
    if ((status = ValueInformationOf(*value, KeyValueInformationClass, image, fixedSize)) != STATUS_SUCCESS)
        return status;
    return CopyOut(image, fixedSize, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    RequirePassiveLevel("ZwEnumerateValueKey");
    if (ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0) ||
        !IsValueClass(KeyValueInformationClass))
        return STATUS_INVALID_PARAMETER;
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::Enumerate, key.path)) != STATUS_SUCCESS)
        return status;
    std::optional<machine::RegistryValue> value = Store().ValueAt(key.path, Index);
    if (!value)
        return MissingUnlessDeleted(key, STATUS_NO_MORE_ENTRIES);
    std::vector<uint8_t> image;
    size_t fixedSize = 0;
    if ((status = ValueInformationOf(*value, KeyValueInformationClass, image, fixedSize)) != STATUS_SUCCESS)
        return status;
    return CopyOut(image, fixedSize, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength)
{
    RequirePassiveLevel("ZwEnumerateKey");
    if (ResultLength == nullptr || (KeyInformation == nullptr && Length != 0) || !IsKeyClass(KeyInformationClass))
        return STATUS_INVALID_PARAMETER;
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, key);
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::Enumerate, key.path)) != STATUS_SUCCESS)
        return status;
    std::optional<std::u16string> name = Store().SubkeyName(key.path, Index);
    if (!name)
        return MissingUnlessDeleted(key, STATUS_NO_MORE_ENTRIES);
    std::vector<uint8_t> image;
    size_t fixedSize = 0;
    if ((status = KeyInformationOf(*name, KeyInformationClass, image, fixedSize)) != STATUS_SUCCESS)
        return status;
    return CopyOut(image, fixedSize, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    RequirePassiveLevel("ZwSetValueKey");
    if (ValueName == nullptr || (Data == nullptr && DataSize != 0))
        return STATUS_INVALID_PARAMETER;
    std::optional<std::u16string> name = NameOf(*ValueName);
    if (!name)
        return STATUS_INVALID_PARAMETER;
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::SetValue, key.path, *name)) != STATUS_SUCCESS)
        return status;
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(Data), DataSize);
    return Store().SetValue(key.path, *name, Type, bytes) ? STATUS_SUCCESS : STATUS_KEY_DELETED;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    RequirePassiveLevel("ZwDeleteValueKey");
    if (ValueName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::optional<std::u16string> name = NameOf(*ValueName);
    if (!name)
        return STATUS_INVALID_PARAMETER;
    OpenKey key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, key);
    if (!NT_SUCCESS(status))
        return status;
    if ((status = Injected(machine::RegistryOp::DeleteValue, key.path, *name)) != STATUS_SUCCESS)
        return status;
    if (Store().DeleteValue(key.path, *name))
        return STATUS_SUCCESS;
    return MissingUnlessDeleted(key, STATUS_OBJECT_NAME_NOT_FOUND);
}

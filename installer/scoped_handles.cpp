/*
 * Reads values under HKEY_LOCAL_MACHINE and switches off WOW64 file-system redirection, with each
 * release tied to the life of the owning object. A RegistryKey comes into being only after a
 * successful open, and a failed open or read comes back as nullopt. RedirectionOff does its
 * lookups and the switch in the constructor, and its destructor undoes just as much as succeeded
 * there.
 */
#include "installer/scoped_handles.h"

#include <cstring>
#include <vector>

namespace marlokinst
{

std::optional<RegistryKey> RegistryKey::OpenMachine(const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    return RegistryKey(key);
}

RegistryKey::~RegistryKey()
{
    // Null after a move: the moved-from object must not close the key its successor now owns.
    if (key_ != nullptr)
        RegCloseKey(key_);
}

std::optional<uint32_t> RegistryKey::ReadFourBytes(const std::string& name) const
{
    uint8_t bytes[4] = {};
    DWORD size = sizeof bytes;
    // The call sets size to the bytes stored, so a 2-byte value is refused by the size test, while
    // a longer one already fails the call with ERROR_MORE_DATA.
    if (RegQueryValueExA(key_, name.c_str(), nullptr, nullptr, bytes, &size) != ERROR_SUCCESS || size != sizeof bytes)
        return std::nullopt;
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::optional<std::string> RegistryKey::ReadString(const std::string& name, size_t maxBytes) const
{
    std::vector<char> text(maxBytes, '\0');
    DWORD size = DWORD(text.size());
    DWORD type = REG_NONE;
    // A value longer than maxBytes fails the call and gives nullopt, not a shortened text;
    // REG_EXPAND_SZ is refused as well.
    if (RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    // A stored string need not end in a zero: it ends at the size the call reported.
    return std::string(text.data(), strnlen(text.data(), size));
}

std::optional<uint32_t> ReadMachineFourBytes(const std::string& keyPath, const std::string& name)
{
    const std::optional<RegistryKey> key = RegistryKey::OpenMachine(keyPath);
    return key ? key->ReadFourBytes(name) : std::nullopt;
}

namespace
{

// An export of a system module as the function it is (through void (*)(), which converts to and from any).
template <typename Function> Function Export(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

} // namespace

RedirectionOff::RedirectionOff()
{
    using DirectoryCall = UINT (*)(LPSTR, UINT);
    using DisableCall = BOOL (*)(PVOID*);
    kernel32_ = LoadLibraryA("kernel32.dll");
    if (kernel32_ == nullptr)
        return;
    const auto directory = Export<DirectoryCall>(kernel32_, "GetSystemWow64DirectoryA");
    char folder[MAX_PATH] = {};
    if (directory == nullptr || directory(folder, sizeof folder) == 0)
        return;
    const auto disable = Export<DisableCall>(kernel32_, "Wow64DisableWow64FsRedirection");
    const auto revert = Export<RevertCall>(kernel32_, "Wow64RevertWow64FsRedirection");
    // revert_ is set only once the switch has succeeded, so it also tells the destructor whether
    // there is anything to undo.
    if (disable != nullptr && revert != nullptr && disable(&oldValue_))
        revert_ = revert;
}

RedirectionOff::~RedirectionOff()
{
    // Redirection is a per-thread setting, so the object must be destroyed on the thread that made
    // it.
    if (revert_ != nullptr)
        revert_(oldValue_);
    if (kernel32_ != nullptr)
        FreeLibrary(kernel32_);
}

} // namespace marlokinst

/*
 * Reads one machine-wide registry value as text in a single open, query and close, turning a
 * failure into an empty string.
 */
#include "installer/util_registry.h"

#include "windows.h"

#include <array>
#include <cstring>

namespace Util
{

namespace
{

constexpr DWORD kValueBufferSize = 1024;

} // namespace

std::string ReadRegString(const std::string& keyPath, const std::string& valueName)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    // Zeroed beforehand, so a shorter text stored without its zero still ends correctly. A value
    // over 1,024 bytes fails the query and gives an empty string.
    std::array<char, kValueBufferSize> buffer{};
    DWORD size = kValueBufferSize;
    const LSTATUS status =
        RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return {};
    // A value without a terminator ends at the buffer's end.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

} // namespace Util

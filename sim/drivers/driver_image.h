// Driver files as setup leaves them in the system's drivers folder: small PE images (64-bit, one resource section)
// whose RT_VERSION resource holds a VS_VERSIONINFO tree with the fixed file information, the translation list and
// a string table. Tests and the command-line host put them into the machine's files (machine/file_system.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim
{

// A language identifier and a code page, as a translation entry and a string table name ("040904b0") pair them.
using Translation = std::pair<uint16_t, uint16_t>;

struct DriverFileVersion
{
    // The string table's ProductVersion; nullopt: the table has no such string.
    std::optional<std::string> productVersion = "1.0.0.0";
    std::string fileVersion = "1.0.0.0";
    // "\VarFileInfo\Translation"; empty: no VarFileInfo at all.
    std::vector<Translation> translations = {{0x0409, 0x04B0}};
    // The string table's language and code page; nullopt: the first translation's (or 0409/04B0 without one).
    std::optional<Translation> stringTable;
    // false: a PE image without any resource.
    bool withVersionResource = true;
    // Zero bytes behind the tree inside the resource, as linkers leave when they align it.
    uint32_t resourcePadding = 0;
};

std::vector<uint8_t> BuildDriverImage(const DriverFileVersion& version = {});
// An image whose RT_VERSION resource is these bytes, whatever they are.
std::vector<uint8_t> BuildImageWithVersionResource(const std::vector<uint8_t>& resource);

// Where the system keeps the file of a driver: "C:\Windows\System32\drivers\<name>".
std::u16string DriverFilePath(std::string_view fileName);

// Puts a driver file with that version information into the machine's files.
void InstallDriverFile(std::string_view fileName, const DriverFileVersion& version = {});

} // namespace sim

// The installed drivers, by the version resources of their files in the system's drivers folder.
#include "installer/driver_kinds.h"
#include "installer/reader_enum.h"
#include "installer/scoped_handles.h"

#include <winver.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace marlokinst
{

namespace
{

constexpr uint32_t kMinimumRecordRoom = 3;
constexpr uint32_t kHandledMajorVersions[] = {5, 6, 10};
// The order in which the files are looked for.
constexpr uint32_t kFileOrder[] = {DRIVER_KIND_BRELVEX, DRIVER_KIND_BRELHON, DRIVER_KIND_MARLOKUSB,
                                   DRIVER_KIND_BRELWIX};
constexpr char kPortSoftwareKey[] = "SOFTWARE\\Wow6432Node\\Narv Corporation\\Qantor Port Software";
constexpr uint32_t kPortSoftwareKindBits = 0x1 | 0x4;

// GetVersionEx may report an older version to a process whose manifest does not name the running
// one, such as 6 on Windows 10. That still passes, since 6 is in the list.
bool IsHandledSystem()
{
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version) || version.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return false;
    for (uint32_t major : kHandledMajorVersions)
        if (version.dwMajorVersion == major)
            return true;
    return false;
}

std::string DriversFolder()
{
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, sizeof folder);
    // A result of the buffer's size or more is the size needed, not the length of a path that was
    // written.
    if (length == 0 || length >= sizeof folder)
        return std::string();
    return std::string(folder, length) + "\\drivers";
}

// The file's ProductVersion in the language and code page of its first translation.
std::optional<std::string> ProductVersionOf(const std::string& path)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0)
        return std::nullopt;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()))
        return std::nullopt;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) || length < 2 * sizeof(WORD))
        return std::nullopt;
    WORD translation[2];
    std::memcpy(translation, value, sizeof translation);
    char name[64];
    // The translation is a language and a code page: 0x0409 and 0x04b0 give the block name
    // 040904b0, both in four hexadecimal digits.
    std::snprintf(name, sizeof name, "\\StringFileInfo\\%04x%04x\\ProductVersion", unsigned(translation[0]),
                  unsigned(translation[1]));
    if (!VerQueryValueA(block.data(), name, &value, &length) || value == nullptr)
        return std::nullopt;
    const char* text = static_cast<const char*>(value);
    // The reported length counts the terminator; strnlen drops it and stays within the value even
    // when there is none.
    return std::string(text, strnlen(text, length));
}

uint32_t DriverFlags(uint32_t kind)
{
    if (kind == DRIVER_KIND_BRELWIX)
        return DRIVER_FLAG_FOUND;
    return DRIVER_FLAG_FOUND | DRIVER_FLAG_USB | (GetPortSoftwareKind() ? DRIVER_FLAG_PORT_SOFTWARE : 0);
}

// One number as scanf's %d reads it; the value wraps to 32 bits as the packing does.
bool ScanNumber(const char*& text, uint32_t* value)
{
    // On success `text` is left behind the last digit, where PackVersion expects the next dot.
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    uint32_t number = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)))
        number = number * 10 + uint32_t(*text++ - '0');
    *value = negative ? 0u - number : number;
    return true;
}

} // namespace

uint32_t PackVersion(const char* text)
{
    if (text == nullptr)
        return 0;
    uint32_t part[4] = {};
    for (int i = 0; i < 4; ++i)
    {
        // A text that ends early fails here on its terminator, before anything behind it is read.
        if (i > 0 && *text++ != '.')
            return 0;
        if (!ScanNumber(text, &part[i]))
            return 0;
    }
    return ((part[0] * 256 + (part[1] & 0xFF)) * 256 + (part[2] & 0xFF)) * 256 + (part[3] & 0xFF);
}

bool GetPortSoftwareKind()
{
    const std::optional<uint32_t> kind = ReadMachineFourBytes(kPortSoftwareKey, "Kind");
    // Either bit is enough: a Kind of 4 gives 4 & 5 = 4 and so true, a Kind of 2 gives 0 and so
    // false. A value that could not be read also gives false.
    return kind && (*kind & kPortSoftwareKindBits) != 0;
}

uint32_t DetectDriverFiles(uint32_t* count, DriverRecord* records)
{
    // `count` is the room on entry and the number of records written on return. This failure
    // leaves it untouched, while an unhandled system sets it to 0.
    if (count == nullptr || *count < kMinimumRecordRoom || records == nullptr)
        return QANTORDRVLIB_ERR_INVALID_ARGUMENT;
    const uint32_t room = *count;
    if (!IsHandledSystem())
    {
        *count = 0;
        return QANTORDRVLIB_ERR_SYSTEM;
    }
    // A 32-bit library on a 64-bit system would otherwise read SysWOW64, where no driver lives.
    const RedirectionOff redirection;
    const std::string folder = DriversFolder();
    uint32_t written = 0;
    for (uint32_t kind : kFileOrder)
    {
        if (written == room)
            break;
        // The table is indexed by the kind itself, so its rows must stand in the order of the
        // DRIVER_KIND values. With no folder, no driver is found and the call still succeeds with
        // a count of 0.
        const std::optional<std::string> version =
            folder.empty() ? std::nullopt : ProductVersionOf(folder + "\\" + kDriverKinds[kind].fileName);
        // The version resource alone decides that a driver is present: a version text that cannot
        // be parsed is recorded as 0.
        if (version)
            records[written++] = DriverRecord{kind, DriverFlags(kind), PackVersion(version->c_str())};
    }
    *count = written;
    return QANTORDRVLIB_ERR_SUCCESS;
}

std::optional<size_t> ArrayBytes(size_t count, size_t elementSize)
{
    // Dividing avoids the overflow being tested for: with a 32-bit size_t and elements of 12
    // bytes, 357913941 is the last count that passes.
    if (elementSize != 0 && count > SIZE_MAX / elementSize)
        return std::nullopt;
    return count * elementSize;
}

} // namespace marlokinst

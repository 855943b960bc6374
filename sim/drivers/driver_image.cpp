/*
 * Assembles a minimal 64-bit PE image in memory, field by field, and can put it into the machine's
 * files. The version details become a tree of nodes, the tree is flattened to bytes, a three-level
 * resource directory is put in front of it, and the result becomes the image's single section.
 * Buffers start out zeroed and fields are written at fixed offsets, so a field that is not written
 * is 0. Multi-byte values are stored low byte first.
 */
#include "sim/drivers/driver_image.h"

#include "machine/file_system.h"

#include <algorithm>
#include <cstdio>

namespace sim
{

namespace
{

using Bytes = std::vector<uint8_t>;

// Overwrites bytes that must already exist; the Append functions are the ones that grow the
// buffer.
void Put16(Bytes& bytes, size_t offset, uint32_t value)
{
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
}

void Put32(Bytes& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

void Append16(Bytes& bytes, uint32_t value)
{
    bytes.push_back(uint8_t(value));
    bytes.push_back(uint8_t(value >> 8));
}

// Aligns to the start of this buffer, which matches the alignment in the whole resource only
// because each node begins at a multiple of 4.
void Pad4(Bytes& bytes)
{
    while (bytes.size() % 4 != 0)
        bytes.push_back(0);
}

// One node of the version tree: wLength, wValueLength, wType, the key, the value, the children.
struct VersionNode
{
    std::string key;
    bool text = true;
    Bytes value;          // text: UTF-16 with its NUL
    uint32_t valueLength; // text: characters; binary: bytes
    std::vector<VersionNode> children;

    // The six header bytes are reserved first and filled last, because the total length is known
    // only after the children are in. Padding between children counts towards the parent's length
    // but not towards the child's. A "Translation" node with one entry has 6 + 24 bytes of header
    // and key, is padded to 32, and with its 4 value bytes has length 36.
    Bytes Serialise() const
    {
        Bytes bytes(6, 0);
        for (char c : key)
            Append16(bytes, uint8_t(c));
        Append16(bytes, 0);
        Pad4(bytes);
        bytes.insert(bytes.end(), value.begin(), value.end());
        for (const VersionNode& child : children)
        {
            Pad4(bytes);
            const Bytes part = child.Serialise();
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        Put16(bytes, 0, uint32_t(bytes.size()));
        Put16(bytes, 2, valueLength);
        Put16(bytes, 4, text ? 1 : 0);
        return bytes;
    }
};

VersionNode TextNode(const std::string& key, const std::string& text)
{
    Bytes value;
    for (char c : text)
        Append16(value, uint8_t(c));
    Append16(value, 0);
    return VersionNode{key, true, value, uint32_t(text.size() + 1), {}};
}

// "1.2.3.4" as the two words of VS_FIXEDFILEINFO; missing parts count as 0.
std::pair<uint32_t, uint32_t> VersionWords(const std::string& text)
{
    unsigned part[4] = {};
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
    return {(part[0] & 0xFFFF) << 16 | (part[1] & 0xFFFF), (part[2] & 0xFFFF) << 16 | (part[3] & 0xFFFF)};
}

// Fills the 52 bytes of VS_FIXEDFILEINFO. Without a product version the file version stands in
// here, while the string table simply lacks the string, so the two places can differ.
Bytes FixedFileInfo(const DriverFileVersion& version)
{
    Bytes info(52, 0);
    const auto file = VersionWords(version.fileVersion);
    const auto product = VersionWords(version.productVersion.value_or(version.fileVersion));
    Put32(info, 0, 0xFEEF04BD);
    Put32(info, 4, 0x00010000);
    Put32(info, 8, file.first);
    Put32(info, 12, file.second);
    Put32(info, 16, product.first);
    Put32(info, 20, product.second);
    Put32(info, 24, 0x3F);
    Put32(info, 32, 0x00040004); // VOS_NT_WINDOWS32
    Put32(info, 36, 3);          // VFT_DRV
    Put32(info, 40, 7);          // VFT2_DRV_SYSTEM
    return info;
}

Bytes VersionResource(const DriverFileVersion& version)
{
    const Translation table =
        version.stringTable.value_or(version.translations.empty() ? Translation{0x0409, 0x04B0} : version.translations[0]);
    char tableName[16];
    // Four hexadecimal digits each for language and code page: 0x0409 and 0x04B0 give "040904b0".
    std::snprintf(tableName, sizeof tableName, "%04x%04x", unsigned(table.first), unsigned(table.second));
    VersionNode strings{tableName, true, {}, 0, {TextNode("CompanyName", "Narv Corporation"),
                                                 TextNode("FileVersion", version.fileVersion)}};
    if (version.productVersion)
        strings.children.push_back(TextNode("ProductVersion", *version.productVersion));
    VersionNode root{"VS_VERSION_INFO", false, FixedFileInfo(version), 52, {}};
    root.children.push_back(VersionNode{"StringFileInfo", true, {}, 0, {strings}});
    if (!version.translations.empty())
    {
        Bytes list;
        for (const Translation& entry : version.translations)
        {
            // Language first, then code page, both low byte first: 0x0409 and 0x04B0 are stored as
            // 09 04 B0 04.
            Append16(list, entry.first);
            Append16(list, entry.second);
        }
        root.children.push_back(
            VersionNode{"VarFileInfo", true, {}, 0, {VersionNode{"Translation", false, list, uint32_t(list.size()), {}}}});
    }
    return root.Serialise();
}

// File layout: the headers fill the first 0x200 bytes and the section follows directly, though in
// memory it sits at 0x1000. The section table starts at 64 + 24 + 240 = 328 and its one 40-byte
// entry ends at 368, well inside the headers.
constexpr uint32_t kHeadersSize = 0x200;
constexpr uint32_t kSectionRva = 0x1000;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kFileAlignment = 0x200;
constexpr size_t kPeOffset = 0x40;
constexpr size_t kOptionalHeader = kPeOffset + 4 + 20;
constexpr uint32_t kOptionalHeaderSize = 240; // PE32+ with 16 data directories
constexpr size_t kSectionTable = kOptionalHeader + kOptionalHeaderSize;

// The resource section: type 16 (RT_VERSION), name 1, language 0409, then the data entry and the data.
Bytes ResourceSection(const Bytes& data)
{
    // A 16-byte directory header and its single 8-byte entry.
    constexpr uint32_t kDirectory = 16 + 8;
    // The high bit of an entry's offset marks another directory; without it the offset leads to a
    // data entry.
    constexpr uint32_t kSubdirectory = 0x80000000;
    Bytes section(3 * kDirectory + 16, 0);
    const uint32_t ids[3] = {16, 1, 0x0409};
    for (uint32_t level = 0; level < 3; ++level)
    {
        const size_t at = level * kDirectory;
        Put16(section, at + 14, 1);
        Put32(section, at + 16, ids[level]);
        // The directories sit at 0, 24 and 48, each pointing to the next; the last one points to
        // the data entry at 72. These offsets count from the start of the section.
        Put32(section, at + 20, level < 2 ? kSubdirectory | uint32_t(at + kDirectory) : uint32_t(at + kDirectory));
    }
    const size_t entry = 3 * kDirectory;
    // Unlike the directory offsets, this is an address relative to the image: 0x1000 + 88 =
    // 0x1058. The size must be read before the data is appended, while it still marks where the
    // data will begin.
    Put32(section, entry, kSectionRva + uint32_t(section.size()));
    Put32(section, entry + 4, uint32_t(data.size()));
    section.insert(section.end(), data.begin(), data.end());
    return section;
}

// An image with one resource section: the version resource when given, else an empty section and no resources.
Bytes BuildImage(const std::optional<Bytes>& resource)
{
    const Bytes section = resource ? ResourceSection(*resource) : Bytes(16, 0);
    // Rounds up to whole file-alignment units: 600 bytes become 1024, and the 16-byte empty
    // section becomes 512.
    const uint32_t rawSize = uint32_t((section.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment);
    Bytes image(kHeadersSize + rawSize, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, uint32_t(kPeOffset));
    image[kPeOffset] = 'P';
    image[kPeOffset + 1] = 'E';
    const size_t coff = kPeOffset + 4;
    Put16(image, coff, 0x8664);
    Put16(image, coff + 2, 1);
    Put16(image, coff + 16, kOptionalHeaderSize);
    Put16(image, coff + 18, 0x0022);
    Put16(image, kOptionalHeader, 0x20B);
    Put32(image, kOptionalHeader + 32, kSectionAlignment);
    Put32(image, kOptionalHeader + 36, kFileAlignment);
    Put32(image, kOptionalHeader + 56, kSectionRva + kSectionAlignment);
    Put32(image, kOptionalHeader + 60, kHeadersSize);
    Put16(image, kOptionalHeader + 68, 1); // native
    Put32(image, kOptionalHeader + 108, 16);
    if (resource)
    {
        // Data directories begin at offset 112 of a PE32+ optional header, 8 bytes each; number 2
        // is the resource directory. Without a resource it stays zero, which says there is none.
        Put32(image, kOptionalHeader + 112 + 2 * 8, kSectionRva);
        Put32(image, kOptionalHeader + 112 + 2 * 8 + 4, uint32_t(section.size()));
    }
    const char name[8] = {'.', 'r', 's', 'r', 'c'};
    for (size_t i = 0; i < sizeof name; ++i)
        image[kSectionTable + i] = uint8_t(name[i]);
    // The size in memory is the exact one, while the raw size below is rounded to the file
    // alignment.
    Put32(image, kSectionTable + 8, uint32_t(section.size()));
    Put32(image, kSectionTable + 12, kSectionRva);
    Put32(image, kSectionTable + 16, rawSize);
    Put32(image, kSectionTable + 20, kHeadersSize);
    Put32(image, kSectionTable + 36, 0x40000040); // initialised data, readable
    std::copy(section.begin(), section.end(), image.begin() + kHeadersSize);
    return image;
}

} // namespace

std::vector<uint8_t> BuildDriverImage(const DriverFileVersion& version)
{
    if (!version.withVersionResource)
        return BuildImage(std::nullopt);
    Bytes resource = VersionResource(version);
    // The padding comes after serialising, so the resource's size includes it but the tree's own
    // length field does not.
    resource.resize(resource.size() + version.resourcePadding, 0);
    return BuildImage(resource);
}

// An empty vector still produces a resource entry, with size 0; only BuildDriverImage can leave
// the resource out altogether.
std::vector<uint8_t> BuildImageWithVersionResource(const std::vector<uint8_t>& resource)
{
    return BuildImage(resource);
}

std::u16string DriverFilePath(std::string_view fileName)
{
    return std::u16string(machine::files::kSystemFolder) + u"\\drivers\\" +
           std::u16string(fileName.begin(), fileName.end());
}

void InstallDriverFile(std::string_view fileName, const DriverFileVersion& version)
{
    machine::files::Put(DriverFilePath(fileName), BuildDriverImage(version));
}

} // namespace sim

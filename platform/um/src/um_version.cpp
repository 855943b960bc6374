// File-version resources: the RT_VERSION resource of a PE image, found through the image's resource directory,
// and the walk of its VS_VERSIONINFO tree. The image is outside input: every offset is checked against the bytes
// that are there.
#include "um_disk.h"
#include "um_internal.h"

#include "winver.h"

#include "machine/file_system.h"

#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace
{

constexpr uint16_t kDosSignature = 0x5A4D; // "MZ"
constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// The directory's index among the 8-byte data directory entries.
constexpr uint32_t kResourceDirectoryIndex = 2;
constexpr uint32_t kRtVersion = 16;
// The same bit is tested in two different fields: here in an entry's target, where it means
// another directory follows, and below in its name, where it means a string instead of an id.
constexpr uint32_t kSubdirectoryBit = 0x80000000;
constexpr uint32_t kNamedEntryBit = 0x80000000;
// Marks the room behind the tree where VerQueryValueA writes ANSI strings.
constexpr uint8_t kAnsiRoomMark[4] = {'F', 'E', '2', 'X'};

using Bytes = std::span<const uint8_t>;

std::optional<uint32_t> Read16(Bytes bytes, size_t offset)
{
    if (offset > bytes.size() || bytes.size() - offset < 2)
        return std::nullopt;
    // Assembled byte by byte as little-endian, so neither alignment nor host byte order matters:
    // 4D 5A gives 0x5A4D.
    return uint32_t(bytes[offset] | bytes[offset + 1] << 8);
}

std::optional<uint32_t> Read32(Bytes bytes, size_t offset)
{
    if (offset > bytes.size() || bytes.size() - offset < 4)
        return std::nullopt;
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

size_t Align4(size_t offset)
{
    // Rounds up to a multiple of four: 38 becomes 40, and 40 stays 40.
    return (offset + 3) & ~size_t(3);
}

// Where a section lies in memory and in the file. The two sizes may differ in either direction.
struct Section
{
    uint32_t virtualAddress;
    uint32_t virtualSize;
    uint32_t rawSize;
    uint32_t rawOffset;
};

struct Image
{
    // A view only: the file's bytes must outlive the Image.
    Bytes bytes;
    std::vector<Section> sections;
    uint32_t resourceRva = 0;
    uint32_t resourceSize = 0;

    // The file offset of an RVA with `length` bytes behind it in the same section's raw data.
    std::optional<size_t> OffsetOf(uint32_t rva, uint32_t length) const
    {
        for (const Section& section : sections)
        {
            // The larger size decides which section an address belongs to, so one in the unbacked
            // tail of a section is recognized and then refused below.
            const uint64_t span = std::max(section.virtualSize, section.rawSize);
            if (rva < section.virtualAddress || rva - uint64_t(section.virtualAddress) >= span)
                continue;
            const uint64_t within = rva - uint64_t(section.virtualAddress);
            const uint64_t offset = section.rawOffset + within;
            // The sums are 64-bit, so large 32-bit fields cannot wrap past the check. For a
            // section at 0x2000 with 0x400 raw bytes at file offset 0x600, address 0x2010 with
            // length 0x20 gives 0x610, while length 0x400 would run past the raw data and fails.
            if (within + length > section.rawSize || offset + length > bytes.size())
                return std::nullopt;
            return size_t(offset);
        }
        return std::nullopt;
    }
};

std::optional<Image> ParseImage(Bytes bytes)
{
    if (Read16(bytes, 0) != kDosSignature)
        return std::nullopt;
    const std::optional<uint32_t> peOffset = Read32(bytes, 0x3C);
    if (!peOffset || Read32(bytes, *peOffset) != kPeSignature)
        return std::nullopt;
    const size_t coff = size_t(*peOffset) + 4;
    const std::optional<uint32_t> sectionCount = Read16(bytes, coff + 2);
    const std::optional<uint32_t> optionalSize = Read16(bytes, coff + 16);
    const size_t optional = coff + 20;
    const std::optional<uint32_t> magic = Read16(bytes, optional);
    if (!sectionCount || !optionalSize || !magic || (*magic != kPe32Magic && *magic != kPe32PlusMagic))
        return std::nullopt;
    // The directory count stands right before the directories, which start 4 bytes later, at 96 or
    // 112.
    const size_t directoryCountAt = optional + (*magic == kPe32Magic ? 92 : 108);
    const std::optional<uint32_t> directoryCount = Read32(bytes, directoryCountAt);
    if (!directoryCount)
        return std::nullopt;
    Image image{bytes};
    // An image with fewer directories is still valid. It keeps a resource size of zero, which
    // VersionResource reports as having no resource.
    if (*directoryCount > kResourceDirectoryIndex)
    {
        const size_t entry = directoryCountAt + 4 + kResourceDirectoryIndex * 8;
        // The entry must lie inside the optional header as declared; beyond it the section table
        // begins.
        if (entry + 8 > optional + *optionalSize)
            return std::nullopt;
        image.resourceRva = Read32(bytes, entry).value_or(0);
        image.resourceSize = Read32(bytes, entry + 4).value_or(0);
    }
    // The section table's place follows from the declared size of the optional header, not from
    // the size its magic suggests.
    const size_t table = optional + *optionalSize;
    for (uint32_t i = 0; i < *sectionCount; ++i)
    {
        const size_t header = table + size_t(i) * 40;
        const std::optional<uint32_t> virtualSize = Read32(bytes, header + 8);
        const std::optional<uint32_t> virtualAddress = Read32(bytes, header + 12);
        const std::optional<uint32_t> rawSize = Read32(bytes, header + 16);
        const std::optional<uint32_t> rawOffset = Read32(bytes, header + 20);
        // One header cut off by the end of the file rejects the whole image.
        if (!virtualSize || !virtualAddress || !rawSize || !rawOffset)
            return std::nullopt;
        image.sections.push_back(Section{*virtualAddress, *virtualSize, *rawSize, *rawOffset});
    }
    return image;
}

// The first entry of a resource directory (with `id` when given) at `directory` within the resource data.
std::optional<uint32_t> DirectoryEntry(Bytes resources, uint32_t directory, std::optional<uint32_t> id)
{
    // A directory is a 16-byte header ending in two counts, followed by 8-byte entries, the named
    // ones first. One loop over the sum of the counts covers both kinds.
    const std::optional<uint32_t> named = Read16(resources, size_t(directory) + 12);
    const std::optional<uint32_t> ids = Read16(resources, size_t(directory) + 14);
    if (!named || !ids)
        return std::nullopt;
    for (uint32_t i = 0; i < *named + *ids; ++i)
    {
        const size_t entry = size_t(directory) + 16 + size_t(i) * 8;
        const std::optional<uint32_t> name = Read32(resources, entry);
        const std::optional<uint32_t> target = Read32(resources, entry + 4);
        if (!name || !target)
            return std::nullopt;
        // Without an id the first entry wins, named or not. With one, named entries are passed
        // over because their field holds a string's offset.
        if (!id || ((*name & kNamedEntryBit) == 0 && *name == *id))
            return *target;
    }
    return std::nullopt;
}

// How far the lookup got, so the callers can tell a missing file from one without version data.
enum class VersionError
{
    None,
    NoFile,
    NotAnImage,
    NoResource,
};

// The RT_VERSION resource of the file a program names, as the image holds it.
std::vector<uint8_t> VersionResource(LPCSTR fileName, VersionError* error)
{
    *error = VersionError::NoFile;
    // The error is set before each stage to what a failure there would mean, so the early returns
    // need not set it.
    if (fileName == nullptr)
        return {};
    // The machine's file store (system files) and drive C: (what programs wrote there) are one view.
    const std::u16string path = um::ProgramFilePath(um::AnsiToWide(fileName));
    std::optional<std::vector<uint8_t>> file = machine::files::Read(path);
    if (!file)
        file = um::ReadWholeDiskFile(path);
    if (!file)
        return {};
    *error = VersionError::NotAnImage;
    const std::optional<Image> image = ParseImage(*file);
    if (!image)
        return {};
    *error = VersionError::NoResource;
    // A size of zero can still map to an offset, so it is tested separately.
    const std::optional<size_t> base = image->OffsetOf(image->resourceRva, image->resourceSize);
    if (image->resourceSize == 0 || !base)
        return {};
    // Offsets inside the resource directory count from its start, and this view makes them usable
    // as they are.
    const Bytes resources = Bytes(*file).subspan(*base, image->resourceSize);
    // Type, then name, then language: the first version resource of the first language.
    std::optional<uint32_t> level = DirectoryEntry(resources, 0, kRtVersion);
    // Each step clears the directory bit to get the offset, and two steps cover name and language.
    // The loop ends early if an entry already points at data.
    for (int depth = 0; depth < 2 && level && (*level & kSubdirectoryBit) != 0; ++depth)
        level = DirectoryEntry(resources, *level & ~kSubdirectoryBit, std::nullopt);
    if (!level || (*level & kSubdirectoryBit) != 0)
        return {};
    // The data entry gives an image address and not an offset within the resources, so it goes
    // through the sections again.
    const std::optional<uint32_t> dataRva = Read32(resources, *level);
    const std::optional<uint32_t> dataSize = Read32(resources, size_t(*level) + 4);
    if (!dataRva || !dataSize || *dataSize == 0)
        return {};
    const std::optional<size_t> data = image->OffsetOf(*dataRva, *dataSize);
    if (!data)
        return {};
    *error = VersionError::None;
    // A copy, because the file's bytes are released on return.
    return std::vector<uint8_t>(file->begin() + long(*data), file->begin() + long(*data + *dataSize));
}

DWORD ErrorOf(VersionError error)
{
    switch (error)
    {
        case VersionError::NoFile: return ERROR_FILE_NOT_FOUND;
        case VersionError::NotAnImage: return ERROR_BAD_EXE_FORMAT;
        default: return ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
}

// The block's size: the tree, the mark, and room for every string in 8 bits (at half its offset in the tree).
size_t BlockSize(size_t treeSize)
{
    // A tree of 101 bytes needs 104 + 4 + 50 + 1 = 159. VerQueryValueA computes the same positions
    // from the length stored in the block.
    return Align4(treeSize) + sizeof kAnsiRoomMark + treeSize / 2 + 1;
}

// One node of a VS_VERSIONINFO tree.
struct Node
{
    size_t offset;
    size_t length; // the node's whole length
    uint32_t valueLength;
    uint32_t type; // 1: text (valueLength counts characters)
    std::u16string key;
    size_t value; // offset of the value
    // Offset of the first child. It may lie at or past the node's end, which means there are none.
    size_t children;
};

std::optional<Node> ReadNode(Bytes tree, size_t offset, size_t end)
{
    Node node{offset};
    const std::optional<uint32_t> length = Read16(tree, offset);
    const std::optional<uint32_t> valueLength = Read16(tree, offset + 2);
    const std::optional<uint32_t> type = Read16(tree, offset + 4);
    // Six bytes is the fixed header, and the node must end within its parent. The minimum also
    // guarantees that FindChild moves forward with every child.
    if (!length || !valueLength || !type || *length < 6 || offset + *length > end)
        return std::nullopt;
    node.length = *length;
    node.valueLength = *valueLength;
    node.type = *type;
    size_t at = offset + 6;
    for (;; at += 2)
    {
        const std::optional<uint32_t> unit = Read16(tree, at);
        // A key without a terminator inside the node is refused, and the walk does not run on into
        // the next one.
        if (!unit || at + 2 > offset + node.length)
            return std::nullopt;
        if (*unit == 0)
            break;
        node.key += char16_t(*unit);
    }
    // Both the value and the children start on multiples of four from the tree's start. The root's
    // key VS_VERSION_INFO takes 32 bytes with its terminator, so its value starts at Align4(6 +
    // 32) = 40, and after a 52-byte value its children start at 92.
    node.value = Align4(at + 2);
    const size_t valueBytes = node.type == 1 ? size_t(node.valueLength) * 2 : node.valueLength;
    // The padding after a key may reach past the end of a node without a value. That is accepted
    // and the offset pulled back to the end, while a value that has bytes must fit.
    if (node.value + valueBytes > offset + node.length)
    {
        if (valueBytes != 0)
            return std::nullopt;
        node.value = offset + node.length;
    }
    node.children = Align4(node.value + valueBytes);
    return node;
}

bool SameKey(std::u16string_view key, std::string_view wanted)
{
    if (key.size() != wanted.size())
        return false;
    // Each wanted byte is widened on its own and both sides are folded, so the match ignores case.
    for (size_t i = 0; i < key.size(); ++i)
        if (um::FoldName(key[i]) != um::FoldName(char16_t(static_cast<unsigned char>(wanted[i]))))
            return false;
    return true;
}

std::optional<Node> FindChild(Bytes tree, const Node& parent, std::string_view key)
{
    const size_t end = parent.offset + parent.length;
    // Fewer than six bytes left cannot hold a node and are taken as padding.
    for (size_t at = parent.children; at + 6 <= end;)
    {
        const std::optional<Node> child = ReadNode(tree, at, end);
        // A damaged child ends the search, since without its length the next sibling cannot be
        // found.
        if (!child)
            return std::nullopt;
        if (SameKey(child->key, key))
            return child;
        at = Align4(at + child->length);
    }
    return std::nullopt;
}

} // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle)
{
    if (lpdwHandle != nullptr)
        *lpdwHandle = 0;
    VersionError error;
    const std::vector<uint8_t> tree = VersionResource(lptstrFilename, &error);
    if (error != VersionError::None)
    {
        SetLastError(ErrorOf(error));
        return 0;
    }
    return DWORD(BlockSize(tree.size()));
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData)
{
    if (lpData == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    VersionError error;
    // The file is read again here, independently of the earlier size query, so the size is
    // computed and checked afresh.
    const std::vector<uint8_t> tree = VersionResource(lptstrFilename, &error);
    if (error != VersionError::None)
        return um::Fail(ErrorOf(error));
    const size_t size = BlockSize(tree.size());
    if (dwLen < size)
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* block = static_cast<uint8_t*>(lpData);
    // Only the computed size is cleared, not all of dwLen. The padding and the string room start
    // out as zeros.
    std::memset(block, 0, size);
    std::memcpy(block, tree.data(), tree.size());
    // The root's length is what the walk trusts: it must not claim more than the resource holds. The resource
    // may hold more than the tree (images pad their resources); the room for ANSI strings follows the tree.
    size_t rootLength = size_t(block[0] | block[1] << 8);
    if (rootLength > tree.size())
    {
        rootLength = tree.size();
        block[0] = uint8_t(rootLength);
        block[1] = uint8_t(rootLength >> 8);
    }
    // Placed by the root's length and not by the resource's size, because that length is all
    // VerQueryValueA has to find it by.
    std::memcpy(block + Align4(rootLength), kAnsiRoomMark, sizeof kAnsiRoomMark);
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen)
{
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr)
        return FALSE;
    auto* block = static_cast<uint8_t*>(const_cast<void*>(pBlock));
    // The block arrives without its size, so the root's own length is taken as the bound for the
    // whole walk.
    const size_t treeSize = size_t(block[0] | block[1] << 8);
    const Bytes tree(block, treeSize);
    std::optional<Node> node = ReadNode(tree, 0, treeSize);
    std::string_view path(lpSubBlock);
    // Each round goes one level down. \StringFileInfo\040904B0\CompanyName takes three rounds,
    // while a lone backslash leaves the root itself as the answer.
    while (node && !path.empty())
    {
        // Runs of backslashes count as one, and a trailing one is ignored.
        while (!path.empty() && path.front() == '\\')
            path.remove_prefix(1);
        if (path.empty())
            break;
        const size_t slash = path.find('\\');
        node = FindChild(tree, *node, path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    if (!node || node->valueLength == 0)
        return FALSE;
    // A binary value is handed out in place, as a pointer into the caller's block with its length
    // in bytes.
    if (node->type != 1)
    {
        *lplpBuffer = block + node->value;
        if (puLen != nullptr)
            *puLen = node->valueLength;
        return TRUE;
    }
    // Text: its ANSI form in the room behind the tree, where the block has that room.
    const size_t room = Align4(treeSize);
    if (std::memcmp(block + room, kAnsiRoomMark, sizeof kAnsiRoomMark) != 0)
        return FALSE;
    std::u16string text;
    for (uint32_t i = 0; i < node->valueLength; ++i)
    {
        // ReadNode has checked that the value's bytes lie inside the node, so both reads stay in
        // the tree. The text ends at its first zero even when the node declares more.
        const char16_t unit = char16_t(block[node->value + 2 * i] | block[node->value + 2 * i + 1] << 8);
        if (unit == 0)
            break;
        text += unit;
    }
    const std::string narrow = um::WideToAnsi(text);
    // The place follows from the value's offset, so repeated queries for one value return the same
    // pointer. In a tree of 800 bytes, a value at 200 goes to 800 + 4 + 100 = 904.
    char* target = reinterpret_cast<char*>(block + room + sizeof kAnsiRoomMark + node->value / 2);
    std::memcpy(target, narrow.c_str(), narrow.size() + 1);
    *lplpBuffer = target;
    // For text the length counts the terminator.
    if (puLen != nullptr)
        *puLen = UINT(narrow.size() + 1);
    return TRUE;
}

// Security descriptors from SDDL text, and local memory blocks.
#include "sddl.h"

#include "um_internal.h"

#include "machine/security.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace
{

// Every block LocalAlloc hands out starts with this header; a security descriptor block holds its descriptor.
struct LocalBlock
{
    uint32_t magic;
    bool descriptor;
    // Owned by the block: set only by the SDDL conversion below and deleted in LocalFree. It stays
    // null for plain memory, where that delete does nothing.
    machine::security::SecurityDescriptor* security;
};

constexpr uint32_t kLocalMagic = 0x4B4C4F43; // "COLK"
// Rounds the header up to a multiple of 16, so the memory behind it keeps up to 16 bytes of the
// raw allocation's alignment. A 12-byte header gives (12 + 15) & ~15 = 16.
constexpr size_t kLocalHeader = (sizeof(LocalBlock) + 15) & ~size_t(15);

machine::HostMutex g_blocksLock;
// Holds the addresses callers see, not the raw ones kLocalHeader bytes below them. Guarded by
// g_blocksLock.
std::set<void*> g_blocks;

// Membership is tested before a header is computed, so null or a pointer that NewBlock did not
// hand out gives null without being dereferenced.
LocalBlock* BlockOf(HLOCAL memory)
{
    std::lock_guard<machine::HostMutex> guard(g_blocksLock);
    if (g_blocks.count(memory) == 0)
        return nullptr;
    return reinterpret_cast<LocalBlock*>(static_cast<char*>(memory) - kLocalHeader);
}

// Header and memory are one allocation, so a request for zero bytes still yields a non-null
// address. Without zero, the caller's bytes are left uninitialized.
HLOCAL NewBlock(SIZE_T bytes, bool zero)
{
    void* raw = zero ? std::calloc(1, kLocalHeader + bytes) : std::malloc(kLocalHeader + bytes);
    if (raw == nullptr)
        return nullptr;
    auto* block = static_cast<LocalBlock*>(raw);
    *block = LocalBlock{kLocalMagic, false, nullptr};
    void* memory = static_cast<char*>(raw) + kLocalHeader;
    std::lock_guard<machine::HostMutex> guard(g_blocksLock);
    g_blocks.insert(memory);
    return memory;
}

const std::map<std::string, std::string>& Aliases()
{
    static const std::map<std::string, std::string> aliases = {
        {"SY", machine::security::kSidSystem},
        {"LS", machine::security::kSidLocalService},
        {"NS", machine::security::kSidNetworkService},
        {"BA", machine::security::kSidAdministrators},
        {"BU", machine::security::kSidUsers},
        {"WD", machine::security::kSidEveryone},
        {"AU", machine::security::kSidAuthenticatedUsers},
        {"IU", machine::security::kSidInteractive},
    };
    return aliases;
}

// An alias is replaced by its full identifier, while numeric text such as "S-1-5-18" comes back
// unchanged. A bare "S-1-" is too short and fails.
std::optional<std::string> ParseSid(const std::string& text)
{
    auto alias = Aliases().find(text);
    if (alias != Aliases().end())
        return alias->second;
    if (text.size() > 4 && text.compare(0, 4, "S-1-") == 0 &&
        text.find_first_not_of("0123456789-", 4) == std::string::npos)
        return text;
    return std::nullopt;
}

// Accepts either one hexadecimal number or a run of two-letter generic rights. One unknown code
// fails the whole field.
std::optional<uint32_t> ParseRights(const std::string& text)
{
    if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0))
    {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        // A stop before the terminator means a character that is no hex digit. The range test
        // matters where unsigned long is wider than 32 bits.
        if (*end != 0 || value > 0xFFFFFFFFul)
            return std::nullopt;
        return uint32_t(value);
    }
    static const std::map<std::string, uint32_t> rights = {
        {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE}};
    uint32_t mask = 0;
    // "GRGW" is read as GR, then GW, and gives GENERIC_READ | GENERIC_WRITE. A letter left over at
    // the end forms a one-character key, which the map lacks, so the text is refused.
    for (size_t i = 0; i < text.size(); i += 2)
    {
        auto it = rights.find(text.substr(i, 2));
        if (it == rights.end())
            return std::nullopt;
        mask |= it->second;
    }
    // Empty text skips the loop, and is refused here instead of passing as a mask of 0.
    return text.empty() ? std::nullopt : std::optional<uint32_t>(mask);
}

// One "(type;flags;rights;object;inherited object;account)" entry.
std::optional<machine::security::Ace> ParseAce(const std::string& text)
{
    // Starting with one field makes five semicolons give six fields, and keeps the empty ones in
    // their places.
    std::vector<std::string> fields(1);
    for (char c : text)
        if (c == ';')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    // Only plain allow and deny entries pass. Flags and object identifiers have no place in the
    // Ace built below, so an entry using them is refused rather than silently reduced.
    if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") || !fields[1].empty() || !fields[3].empty() ||
        !fields[4].empty())
        return std::nullopt;
    const std::optional<uint32_t> rights = ParseRights(fields[2]);
    const std::optional<std::string> sid = ParseSid(fields[5]);
    if (!rights || !sid)
        return std::nullopt;
    return machine::security::Ace{fields[0] == "A", *sid, *rights};
}

// Each round of the loop reads one "X:" part, and a part leaves the position on the next part's
// letter. Empty text gives a descriptor without an access list.
std::optional<machine::security::SecurityDescriptor> Parse(const std::string& text)
{
    machine::security::SecurityDescriptor descriptor;
    size_t at = 0;
    while (at < text.size())
    {
        if (at + 2 > text.size() || text[at + 1] != ':')
            return std::nullopt;
        const char part = text[at];
        at += 2;
        if (part == 'O' || part == 'G')
        {
            // The identifier runs up to the letter in front of the next part's colon.
            const size_t colon = text.find(':', at);
            // For "O:BAG:SY" the position is 2 and the next colon is at 5, so the end is 4 and the
            // identifier is "BA". The next round then starts at the G.
            const size_t end = colon == std::string::npos ? text.size() : colon - 1;
            if (end < at)
                return std::nullopt;
            const std::optional<std::string> sid = ParseSid(text.substr(at, end - at));
            if (!sid)
                return std::nullopt;
            // A group must be a valid identifier but is not stored.
            if (part == 'O')
                descriptor.owner = *sid;
            at = end;
            continue;
        }
        if (part != 'D')
            return std::nullopt;
        // Set before any entry is read, so "D:" alone yields a list that is present and empty,
        // which differs from no list at all.
        descriptor.daclPresent = true;
        // The control flags P, AI and AR are accepted and skipped; nothing of them reaches the
        // descriptor.
        while (at < text.size() && text[at] != '(')
        {
            if (text.compare(at, 2, "AI") == 0 || text.compare(at, 2, "AR") == 0)
                at += 2;
            else if (text[at] == 'P')
                ++at;
            else
                return std::nullopt;
        }
        while (at < text.size() && text[at] == '(')
        {
            const size_t close = text.find(')', at);
            if (close == std::string::npos)
                return std::nullopt;
            const std::optional<machine::security::Ace> ace = ParseAce(text.substr(at + 1, close - at - 1));
            if (!ace)
                return std::nullopt;
            descriptor.dacl.push_back(*ace);
            at = close + 1;
        }
    }
    return descriptor;
}

} // namespace

namespace um
{

// The result still belongs to the block and is valid only until LocalFree. Plain LocalAlloc memory
// gives null, as does a foreign pointer.
const machine::security::SecurityDescriptor* DescriptorOf(PSECURITY_DESCRIPTOR descriptor)
{
    LocalBlock* block = BlockOf(descriptor);
    return block != nullptr && block->descriptor ? block->security : nullptr;
}

} // namespace um

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    HLOCAL memory = NewBlock(uBytes, (uFlags & LMEM_ZEROINIT) != 0);
    if (memory == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HLOCAL LocalFree(HLOCAL hMem)
{
    if (hMem == nullptr)
        return nullptr;
    LocalBlock* block = BlockOf(hMem);
    if (block == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    {
        // The address leaves the set before the memory is freed; otherwise a new allocation at the
        // same address could have its entry erased by this call.
        std::lock_guard<machine::HostMutex> guard(g_blocksLock);
        g_blocks.erase(hMem);
    }
    delete block->security;
    block->magic = 0;
    std::free(block);
    return nullptr;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize)
{
    if (StringSecurityDescriptor == nullptr || SecurityDescriptor == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    if (StringSDRevision != SDDL_REVISION_1)
        return um::Fail(ERROR_UNKNOWN_REVISION);
    // Spaces are dropped wherever they stand, so the parser never sees them. Characters above 0x7F
    // are refused because the narrowing below would change them.
    std::string text;
    for (const WCHAR* c = StringSecurityDescriptor; *c != 0; ++c)
    {
        if (*c > 0x7F)
            return um::Fail(ERROR_INVALID_PARAMETER);
        if (*c != u' ')
            text.push_back(char(*c));
    }
    std::optional<machine::security::SecurityDescriptor> parsed = Parse(text);
    if (!parsed)
        return um::Fail(ERROR_INVALID_PARAMETER);
    // The block's size stands for a self-relative descriptor: a header and one entry of 20 bytes per access.
    const ULONG size = ULONG(20 + 20 * parsed->dacl.size());
    HLOCAL memory = NewBlock(size, true);
    if (memory == nullptr)
        return um::Fail(ERROR_NOT_ENOUGH_MEMORY);
    LocalBlock* block = BlockOf(memory);
    block->descriptor = true;
    // The descriptor hangs off the header; the caller's bytes stay zero. Readers must therefore go
    // through um::DescriptorOf instead of interpreting the memory.
    block->security = new machine::security::SecurityDescriptor(std::move(*parsed));
    *SecurityDescriptor = memory;
    if (SecurityDescriptorSize != nullptr)
        *SecurityDescriptorSize = size;
    return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor, DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize)
{
    // Checked here because the text is widened before the wide version can test it; the remaining
    // checks are left to that version.
    if (StringSecurityDescriptor == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    const std::u16string wide = um::Widen(StringSecurityDescriptor);
    return ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), StringSDRevision, SecurityDescriptor,
                                                                SecurityDescriptorSize);
}

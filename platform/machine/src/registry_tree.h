// The registry's tree of keys and what its store (registry.cpp) and its text form (registry_text.cpp) both need:
// paths and their parts, key lookup and creation, and the UTF-16 bytes Windows stores. Nothing outside the
// registry's own sources includes it.
#pragma once

#include "machine/registry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace machine
{

struct Registry::Node
{
    std::u16string name;
    uint64_t serial = 0;
    std::vector<std::unique_ptr<Node>> subkeys;
    std::vector<RegistryValue> values;
};

namespace registry_tree
{

using Node = Registry::Node;
using Parts = std::vector<std::u16string_view>;

constexpr char16_t kSeparator = u'\\';

// Key and value names compare case-insensitively, by ASCII folding.
bool SameName(std::u16string_view a, std::u16string_view b);
// Splits "\Registry\a\b" into its names; nullopt unless the path is valid.
std::optional<Parts> SplitPath(std::u16string_view path);
// \Registry, \Registry\Machine or \Registry\User, given as the parts of a valid path.
bool IsHiveRoot(const Parts& parts);
// The key at the path, created with any missing parents.
Node* CreatePath(Node* root, const Parts& parts, uint64_t& nextSerial);
// A tree of the three hive roots alone.
std::unique_ptr<Node> FreshTree(uint64_t& nextSerial);
RegistryValue* FindValue(Node* node, std::u16string_view name);

// UTF-16LE bytes as units (an odd last byte is dropped).
std::u16string UnitsOf(std::span<const uint8_t> data);
// The strings of a multi-string as readers see them: up to the first empty string.
std::vector<std::u16string> SplitMultiString(std::span<const uint8_t> data);
uint64_t LittleEndian(std::span<const uint8_t> data);

} // namespace registry_tree

} // namespace machine

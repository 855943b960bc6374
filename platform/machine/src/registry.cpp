// The registry's store: keys and values under one lock, and the failures injected for the calls built on it.
#include "registry_tree.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace machine
{

namespace registry_tree
{

namespace
{

constexpr std::u16string_view kRootName = u"Registry";
constexpr std::u16string_view kHiveNames[] = {u"Machine", u"User"};

char16_t Fold(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

} // namespace

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

std::optional<Parts> SplitPath(std::u16string_view path)
{
    if (path.empty() || path[0] != kSeparator)
        return std::nullopt;
    Parts parts;
    size_t start = 1;
    while (true)
    {
        size_t end = path.find(kSeparator, start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty())
            return std::nullopt;
        parts.push_back(part);
        if (end == std::u16string_view::npos)
            break;
        start = end + 1;
    }
    if (!SameName(parts[0], kRootName))
        return std::nullopt;
    return parts;
}

bool IsHiveRoot(const Parts& parts)
{
    if (parts.size() == 1)
        return true;
    if (parts.size() != 2)
        return false;
    return std::any_of(std::begin(kHiveNames), std::end(kHiveNames),
                       [&](std::u16string_view hive) { return SameName(parts[1], hive); });
}

namespace
{

Node* FindChild(const Node* node, std::u16string_view name)
{
    for (const auto& child : node->subkeys)
        if (SameName(child->name, name))
            return child.get();
    return nullptr;
}

Node* FindNode(const Node* root, const Parts& parts, size_t count)
{
    const Node* node = root;
    for (size_t i = 0; i < count && node != nullptr; ++i)
        node = FindChild(node, parts[i]);
    return const_cast<Node*>(node);
}

Node* FindNode(const Node* root, std::u16string_view path)
{
    std::optional<Parts> parts = SplitPath(path);
    return parts ? FindNode(root, *parts, parts->size()) : nullptr;
}

Node* AddChild(Node* parent, std::u16string_view name, uint64_t& nextSerial)
{
    auto child = std::make_unique<Node>();
    child->name = std::u16string(name);
    child->serial = nextSerial++;
    parent->subkeys.push_back(std::move(child));
    return parent->subkeys.back().get();
}

} // namespace

Node* CreatePath(Node* root, const Parts& parts, uint64_t& nextSerial)
{
    Node* node = root;
    for (std::u16string_view part : parts)
    {
        Node* child = FindChild(node, part);
        node = child != nullptr ? child : AddChild(node, part, nextSerial);
    }
    return node;
}

std::unique_ptr<Node> FreshTree(uint64_t& nextSerial)
{
    auto root = std::make_unique<Node>();
    Node* registry = AddChild(root.get(), kRootName, nextSerial);
    for (std::u16string_view hive : kHiveNames)
        AddChild(registry, hive, nextSerial);
    return root;
}

RegistryValue* FindValue(Node* node, std::u16string_view name)
{
    for (RegistryValue& value : node->values)
        if (SameName(value.name, name))
            return &value;
    return nullptr;
}

std::u16string UnitsOf(std::span<const uint8_t> data)
{
    std::u16string units(data.size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
    return units;
}

std::vector<std::u16string> SplitMultiString(std::span<const uint8_t> data)
{
    std::u16string units = UnitsOf(data);
    std::vector<std::u16string> strings;
    size_t start = 0;
    while (start < units.size())
    {
        size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos)
            end = units.size();
        if (end == start)
            break;
        strings.push_back(units.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

uint64_t LittleEndian(std::span<const uint8_t> data)
{
    uint64_t value = 0;
    for (size_t i = data.size(); i-- > 0;)
        value = value << 8 | data[i];
    return value;
}

} // namespace registry_tree

using namespace registry_tree;

namespace
{

bool Matches(const RegistryFailure& rule, RegistryOp op, std::u16string_view keyPath,
             std::optional<std::u16string_view> valueName)
{
    if (rule.op != op)
        return false;
    const std::u16string& prefix = rule.keyPrefix;
    if (!prefix.empty())
    {
        if (keyPath.size() < prefix.size() || !SameName(keyPath.substr(0, prefix.size()), prefix))
            return false;
        if (keyPath.size() > prefix.size() && keyPath[prefix.size()] != kSeparator)
            return false;
    }
    if (rule.valueName && (!valueName || !SameName(*valueName, *rule.valueName)))
        return false;
    return true;
}

void AppendUnits(std::vector<uint8_t>& bytes, std::u16string_view text)
{
    for (char16_t c : text)
    {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
}

} // namespace

std::vector<uint8_t> RegistryStringBytes(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(2 * text.size() + 2);
    AppendUnits(bytes, text);
    AppendUnits(bytes, std::u16string_view(u"\0", 1));
    return bytes;
}

std::vector<uint8_t> RegistryMultiStringBytes(const std::vector<std::u16string>& strings)
{
    std::vector<uint8_t> bytes;
    for (const std::u16string& s : strings)
    {
        AppendUnits(bytes, s);
        AppendUnits(bytes, std::u16string_view(u"\0", 1));
    }
    AppendUnits(bytes, std::u16string_view(u"\0", 1));
    return bytes;
}

bool IsValidRegistryPath(std::u16string_view path)
{
    return SplitPath(path).has_value();
}

Registry::Registry() : root_(FreshTree(nextSerial_)) {}

Registry::~Registry() = default;

bool Registry::CreateKey(std::u16string_view path)
{
    std::optional<Parts> parts = SplitPath(path);
    if (!parts)
        return false;
    std::lock_guard<machine::HostMutex> guard(lock_);
    CreatePath(root_.get(), *parts, nextSerial_);
    return true;
}

CreateKeyResult Registry::CreateSubkey(std::u16string_view path)
{
    std::optional<Parts> parts = SplitPath(path);
    if (!parts)
        return CreateKeyResult::InvalidPath;
    std::lock_guard<machine::HostMutex> guard(lock_);
    Node* parent = FindNode(root_.get(), *parts, parts->size() - 1);
    if (parent == nullptr)
        return CreateKeyResult::ParentMissing;
    if (FindChild(parent, parts->back()) != nullptr)
        return CreateKeyResult::Opened;
    AddChild(parent, parts->back(), nextSerial_);
    return CreateKeyResult::Created;
}

bool Registry::KeyExists(std::u16string_view path) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    return FindNode(root_.get(), path) != nullptr;
}

std::optional<uint64_t> Registry::KeySerial(std::u16string_view path) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    const Node* node = FindNode(root_.get(), path);
    if (node == nullptr)
        return std::nullopt;
    return node->serial;
}

DeleteKeyResult Registry::DeleteKey(std::u16string_view path)
{
    std::optional<Parts> parts = SplitPath(path);
    if (!parts)
        return DeleteKeyResult::NotFound;
    std::lock_guard<machine::HostMutex> guard(lock_);
    Node* parent = FindNode(root_.get(), *parts, parts->size() - 1);
    Node* node = parent != nullptr ? FindChild(parent, parts->back()) : nullptr;
    if (node == nullptr)
        return DeleteKeyResult::NotFound;
    if (IsHiveRoot(*parts))
        return DeleteKeyResult::HiveRoot;
    if (!node->subkeys.empty())
        return DeleteKeyResult::HasSubkeys;
    std::erase_if(parent->subkeys, [node](const std::unique_ptr<Node>& child) { return child.get() == node; });
    return DeleteKeyResult::Deleted;
}

bool Registry::DeleteKeyTree(std::u16string_view path)
{
    std::optional<Parts> parts = SplitPath(path);
    if (!parts || IsHiveRoot(*parts))
        return false;
    std::lock_guard<machine::HostMutex> guard(lock_);
    Node* parent = FindNode(root_.get(), *parts, parts->size() - 1);
    Node* node = parent != nullptr ? FindChild(parent, parts->back()) : nullptr;
    if (node == nullptr)
        return false;
    std::erase_if(parent->subkeys, [node](const std::unique_ptr<Node>& child) { return child.get() == node; });
    return true;
}

std::optional<std::u16string> Registry::SubkeyName(std::u16string_view path, size_t index) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    const Node* node = FindNode(root_.get(), path);
    if (node == nullptr || index >= node->subkeys.size())
        return std::nullopt;
    return node->subkeys[index]->name;
}

std::vector<std::u16string> Registry::SubkeyNames(std::u16string_view path) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    std::vector<std::u16string> names;
    if (const Node* node = FindNode(root_.get(), path))
        for (const auto& child : node->subkeys)
            names.push_back(child->name);
    return names;
}

bool Registry::SetValue(std::u16string_view path, std::u16string_view name, uint32_t type,
                        std::span<const uint8_t> data)
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    Node* node = FindNode(root_.get(), path);
    if (node == nullptr)
        return false;
    if (RegistryValue* value = FindValue(node, name))
    {
        value->type = type;
        value->data.assign(data.begin(), data.end());
    }
    else
        node->values.push_back(RegistryValue{std::u16string(name), type, {data.begin(), data.end()}});
    return true;
}

std::optional<RegistryValue> Registry::QueryValue(std::u16string_view path, std::u16string_view name) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    Node* node = FindNode(root_.get(), path);
    if (node == nullptr)
        return std::nullopt;
    const RegistryValue* value = FindValue(node, name);
    if (value == nullptr)
        return std::nullopt;
    return *value;
}

bool Registry::DeleteValue(std::u16string_view path, std::u16string_view name)
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    Node* node = FindNode(root_.get(), path);
    if (node == nullptr)
        return false;
    return std::erase_if(node->values, [&](const RegistryValue& value) { return SameName(value.name, name); }) != 0;
}

std::optional<RegistryValue> Registry::ValueAt(std::u16string_view path, size_t index) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    const Node* node = FindNode(root_.get(), path);
    if (node == nullptr || index >= node->values.size())
        return std::nullopt;
    return node->values[index];
}

std::vector<RegistryValue> Registry::Values(std::u16string_view path) const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    const Node* node = FindNode(root_.get(), path);
    return node != nullptr ? node->values : std::vector<RegistryValue>{};
}

bool Registry::SetDword(std::u16string_view path, std::u16string_view name, uint32_t value)
{
    const uint8_t bytes[] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return SetValue(path, name, kRegDword, bytes);
}

bool Registry::SetQword(std::u16string_view path, std::u16string_view name, uint64_t value)
{
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
    return SetValue(path, name, kRegQword, bytes);
}

bool Registry::SetBinary(std::u16string_view path, std::u16string_view name, std::span<const uint8_t> data)
{
    return SetValue(path, name, kRegBinary, data);
}

bool Registry::SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value, uint32_t type)
{
    return SetValue(path, name, type, RegistryStringBytes(value));
}

bool Registry::SetMultiString(std::u16string_view path, std::u16string_view name,
                              const std::vector<std::u16string>& value)
{
    return SetValue(path, name, kRegMultiSz, RegistryMultiStringBytes(value));
}

std::optional<uint32_t> Registry::GetDword(std::u16string_view path, std::u16string_view name) const
{
    std::optional<RegistryValue> value = QueryValue(path, name);
    if (!value || value->type != kRegDword || value->data.size() != 4)
        return std::nullopt;
    return uint32_t(LittleEndian(value->data));
}

std::optional<uint64_t> Registry::GetQword(std::u16string_view path, std::u16string_view name) const
{
    std::optional<RegistryValue> value = QueryValue(path, name);
    if (!value || value->type != kRegQword || value->data.size() != 8)
        return std::nullopt;
    return LittleEndian(value->data);
}

std::optional<std::vector<uint8_t>> Registry::GetBinary(std::u16string_view path, std::u16string_view name) const
{
    std::optional<RegistryValue> value = QueryValue(path, name);
    if (!value || value->type != kRegBinary)
        return std::nullopt;
    return std::move(value->data);
}

std::optional<std::u16string> Registry::GetString(std::u16string_view path, std::u16string_view name) const
{
    std::optional<RegistryValue> value = QueryValue(path, name);
    if (!value || (value->type != kRegSz && value->type != kRegExpandSz))
        return std::nullopt;
    std::u16string units = UnitsOf(value->data);
    return units.substr(0, units.find(u'\0'));
}

std::optional<std::vector<std::u16string>> Registry::GetMultiString(std::u16string_view path,
                                                                    std::u16string_view name) const
{
    std::optional<RegistryValue> value = QueryValue(path, name);
    if (!value || value->type != kRegMultiSz)
        return std::nullopt;
    return SplitMultiString(value->data);
}

void Registry::Clear()
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    root_ = FreshTree(nextSerial_);
}

void Registry::InjectFailure(const RegistryFailure& failure)
{
    if (failure.status == 0 || failure.count == 0)
        return;
    RegistryFailure rule = failure;
    while (!rule.keyPrefix.empty() && rule.keyPrefix.back() == kSeparator)
        rule.keyPrefix.pop_back();
    std::lock_guard<machine::HostMutex> guard(lock_);
    failures_.push_back(std::move(rule));
}

void Registry::ClearInjectedFailures()
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    failures_.clear();
}

int32_t Registry::TakeInjectedFailure(RegistryOp op, std::u16string_view keyPath,
                                      std::optional<std::u16string_view> valueName)
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it)
    {
        if (!Matches(*it, op, keyPath, valueName))
            continue;
        int32_t status = it->status;
        if (it->count != kFailAlways && --it->count == 0)
            failures_.erase(it);
        return status;
    }
    return 0;
}

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace machine

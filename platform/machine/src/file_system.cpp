#include "machine/file_system.h"

#include "machine/machine.h"

#include <map>
#include <mutex>

namespace machine::files
{

namespace
{

struct Store
{
    machine::HostMutex lock;
    uint64_t boot = 0;
    std::map<std::u16string, std::vector<uint8_t>> files; // by folded path
};

// Called with the lock held: a new machine starts with no files.
std::map<std::u16string, std::vector<uint8_t>>& Files(Store& store)
{
    if (store.boot != BootSerial())
    {
        store.files.clear();
        store.boot = BootSerial();
    }
    return store.files;
}

Store& TheStore()
{
    static Store* store = new Store();
    return *store;
}

std::u16string Fold(std::u16string_view path)
{
    std::u16string folded(path);
    for (char16_t& c : folded)
    {
        if (c == u'/')
            c = u'\\';
        else if (c >= u'A' && c <= u'Z')
            c = char16_t(c + 0x20);
    }
    return folded;
}

bool IsAbsolute(std::u16string_view path)
{
    const bool drive = path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    return drive && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}

} // namespace

bool Put(std::u16string_view path, std::vector<uint8_t> bytes)
{
    if (!IsAbsolute(path))
        return false;
    Store& store = TheStore();
    std::lock_guard<machine::HostMutex> guard(store.lock);
    Files(store)[Fold(path)] = std::move(bytes);
    return true;
}

bool Remove(std::u16string_view path)
{
    Store& store = TheStore();
    std::lock_guard<machine::HostMutex> guard(store.lock);
    return Files(store).erase(Fold(path)) != 0;
}

std::optional<std::vector<uint8_t>> Read(std::u16string_view path)
{
    Store& store = TheStore();
    std::lock_guard<machine::HostMutex> guard(store.lock);
    auto& files = Files(store);
    const auto found = files.find(Fold(path));
    if (found == files.end())
        return std::nullopt;
    return found->second;
}

} // namespace machine::files

#include "machine/pool.h"

#include "machine/bugcheck.h"
#include "machine/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

namespace machine::pool
{

namespace
{

struct Block
{
    uint32_t tag;
    size_t size;
    size_t alignment;
    uint32_t poolType;
};

struct PoolState
{
    machine::HostMutex lock;
    std::unordered_map<const void*, Block> live;
    uint32_t failAny = 0;
    std::map<uint32_t, uint32_t> failByTag;
    std::unordered_map<uint32_t, uint64_t> made; // allocations ever made, per tag
    FreeObserver freeObserver;
};

// Constructed on first use so that static initialisers elsewhere may allocate.
PoolState& State()
{
    static PoolState state;
    return state;
}

std::atomic<bool> g_nxOptIn{false};

std::string Hex(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

} // namespace

std::string TagToString(uint32_t tag)
{
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i)
    {
        char c = char((tag >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F)
            text[i] = c;
    }
    return text;
}

std::vector<TagUsage> Outstanding()
{
    PoolState& state = State();
    std::map<std::string, TagUsage> byText;
    {
        std::lock_guard<machine::HostMutex> guard(state.lock);
        for (const auto& [address, block] : state.live)
        {
            TagUsage& usage = byText.try_emplace(TagToString(block.tag), TagUsage{block.tag, 0, 0}).first->second;
            ++usage.count;
            usage.bytes += block.size;
        }
    }
    std::vector<TagUsage> result;
    for (const auto& [text, usage] : byText)
        result.push_back(usage);
    return result;
}

size_t OutstandingCount(uint32_t tag)
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return size_t(std::count_if(state.live.begin(), state.live.end(),
                                [tag](const auto& entry) { return entry.second.tag == tag; }));
}

uint64_t AllocationsMade(uint32_t tag)
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    auto found = state.made.find(tag);
    return found != state.made.end() ? found->second : 0;
}

size_t OutstandingCount()
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return state.live.size();
}

std::string Describe()
{
    std::vector<TagUsage> usage = Outstanding();
    if (usage.empty())
        return "no pool outstanding";
    std::string text;
    for (const TagUsage& entry : usage)
    {
        char line[96];
        std::snprintf(line, sizeof(line), "%s  %zu block%s  %zu bytes\n", TagToString(entry.tag).c_str(), entry.count,
                      entry.count == 1 ? "" : "s", entry.bytes);
        text += line;
    }
    return text;
}

std::optional<BlockInfo> Lookup(const void* block)
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    auto found = state.live.find(block);
    if (found == state.live.end())
        return std::nullopt;
    return BlockInfo{found->second.tag, found->second.size, found->second.poolType};
}

void FailNextAllocations(uint32_t count)
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    state.failAny = count;
}

void FailNextAllocations(uint32_t tag, uint32_t count)
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    if (count == 0)
        state.failByTag.erase(tag);
    else
        state.failByTag[tag] = count;
}

void ClearInjectedFailures()
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    state.failAny = 0;
    state.failByTag.clear();
}

void SetNonPagedPoolNxOptIn(bool optIn)
{
    g_nxOptIn.store(optIn);
}

bool NonPagedPoolNxOptIn()
{
    return g_nxOptIn.load();
}

void* Allocate(uint32_t poolType, size_t size, size_t alignment, uint32_t tag)
{
    PoolState& state = State();
    {
        std::lock_guard<machine::HostMutex> guard(state.lock);
        if (state.failAny > 0)
        {
            --state.failAny;
            return nullptr;
        }
        auto failing = state.failByTag.find(tag);
        if (failing != state.failByTag.end())
        {
            if (--failing->second == 0)
                state.failByTag.erase(failing);
            return nullptr;
        }
    }

    void* block = ::operator new(size, std::align_val_t(alignment), std::nothrow);
    if (block == nullptr)
        return nullptr;
    std::memset(block, kFreshFill, size);

    std::lock_guard<machine::HostMutex> guard(state.lock);
    state.live.emplace(block, Block{tag, size, alignment, poolType});
    ++state.made[tag];
    return block;
}

void SetFreeObserver(FreeObserver observer)
{
    PoolState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    state.freeObserver = std::move(observer);
}

void Free(void* block, uint32_t tag, bool checkTag)
{
    PoolState& state = State();
    Block freed;
    FreeObserver observer;
    {
        std::lock_guard<machine::HostMutex> guard(state.lock);
        auto found = state.live.find(block);
        if (found == state.live.end())
            BugCheck("BAD_POOL_CALLER", "free of " + Hex(block) + ", which is not an allocated pool block (freed " +
                                            "twice, or never allocated)");
        if (checkTag && found->second.tag != tag)
            BugCheck("BAD_POOL_CALLER", "free of " + Hex(block) + " with tag '" + TagToString(tag) +
                                            "'; it was allocated with tag '" + TagToString(found->second.tag) + "'");
        freed = found->second;
        state.live.erase(found);
        observer = state.freeObserver;
    }
    if (observer)
        observer(freed.tag, std::span<const uint8_t>(static_cast<const uint8_t*>(block), freed.size));
    std::memset(block, kFreedFill, freed.size);
    ::operator delete(block, std::align_val_t(freed.alignment));
}

} // namespace machine::pool

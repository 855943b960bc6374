// The process heap: every block a separate allocation of exactly its size (so AddressSanitizer sees each one),
// in a table of live blocks that makes a bad free stop the machine, as heap corruption ends a process on Windows.
#include "um/heap_host.h"
#include "um_internal.h"

#include "machine/bugcheck.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

namespace
{

// Not a kernel handle: the heap is the process's own memory, as on Windows.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x00050000));
// What a fresh block holds unless asked for zeros, and what a freed one is overwritten with.
constexpr uint8_t kFreshFill = 0xBA;
constexpr uint8_t kFreedFill = 0xFE;

struct HeapState
{
    machine::HostMutex lock;
    std::map<const void*, size_t> live;
    HeapFreeObserver observer;
};

HeapState& State()
{
    static HeapState state;
    return state;
}

std::string Hex(const void* address)
{
    std::ostringstream text;
    text << address;
    return text.str();
}

void CheckHeap(HANDLE heap, const char* call)
{
    if (heap != kProcessHeap)
        machine::BugCheck("HEAP_CORRUPTION", std::string(call) + " on " + Hex(heap) + ", which is not a heap");
}

} // namespace

void HeapHostSetFreeObserver(HeapFreeObserver observer)
{
    HeapState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    state.observer = std::move(observer);
}

size_t HeapHostOutstandingCount()
{
    HeapState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return state.live.size();
}

HANDLE GetProcessHeap(void)
{
    return kProcessHeap;
}

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    CheckHeap(hHeap, "HeapAlloc");
    // One byte at least, so that every block has an address of its own.
    auto* block = static_cast<uint8_t*>(::operator new(dwBytes == 0 ? 1 : dwBytes, std::nothrow));
    if (block == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memset(block, (dwFlags & HEAP_ZERO_MEMORY) != 0 ? 0 : kFreshFill, dwBytes);
    HeapState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    state.live[block] = dwBytes;
    return block;
}

BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    CheckHeap(hHeap, "HeapFree");
    if (lpMem == nullptr)
        return TRUE;
    HeapState& state = State();
    size_t size = 0;
    HeapFreeObserver observer;
    {
        std::lock_guard<machine::HostMutex> guard(state.lock);
        const auto found = state.live.find(lpMem);
        if (found == state.live.end())
            machine::BugCheck("HEAP_CORRUPTION", "HeapFree of " + Hex(lpMem) +
                                                     ", which is not a heap block (freed twice, or never allocated)");
        size = found->second;
        state.live.erase(found);
        observer = state.observer;
    }
    if (observer)
        observer(std::span<const uint8_t>(static_cast<const uint8_t*>(lpMem), size));
    std::memset(lpMem, kFreedFill, size);
    ::operator delete(lpMem);
    return TRUE;
}

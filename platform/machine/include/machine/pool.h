// The machine's pool: every block drivers allocate, with its tag, size and effective pool type, in a table of live
// blocks. The table is what makes the host strict where Windows is (a free with the wrong tag, a second free, a
// free of something never allocated), what lets tests count outstanding allocations per tag, and what keeps the
// pool honest under AddressSanitizer: each block is a separate heap allocation of exactly the requested size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace machine::pool
{

// Byte a fresh block is filled with, so code that forgets to initialise what it allocates reads garbage here too.
constexpr uint8_t kFreshFill = 0xBA;
// Byte a block is overwritten with just before it is released.
constexpr uint8_t kFreedFill = 0xDF;

// A tag as drivers write it, from its four characters in memory order: TagFromString("JrWW") is the tag a driver
// writes as the multi-character constant 'WWrJ' (Windows stores tags little-endian).
constexpr uint32_t TagFromString(const char (&text)[5])
{
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// The four characters of a tag in memory order (the way pool tools show it); unprintable bytes as '.'.
std::string TagToString(uint32_t tag);

struct TagUsage
{
    uint32_t tag;
    size_t count;
    size_t bytes;
};

struct BlockInfo
{
    uint32_t tag;
    size_t size;
    // The pool type the block was served from (a POOL_TYPE value) after the driver's no-execute opt-in applied.
    uint32_t poolType;
};

// Outstanding blocks grouped by tag, ordered by tag text.
std::vector<TagUsage> Outstanding();
size_t OutstandingCount(uint32_t tag);
size_t OutstandingCount();
// Blocks ever allocated with the tag (freed or not), for counting what a piece of work allocates.
uint64_t AllocationsMade(uint32_t tag);
// One line per tag ("JrWW  2 blocks  96 bytes"), or "no pool outstanding".
std::string Describe();
std::optional<BlockInfo> Lookup(const void* block);

// Failure injection: the next `count` allocations (of any tag, or of the given tag) return nullptr.
void FailNextAllocations(uint32_t count);
void FailNextAllocations(uint32_t tag, uint32_t count);
void ClearInjectedFailures();

// What a block held when it was freed, shown to the observer just before the block is poisoned: freed pool keeps
// its bytes on Windows, so a test can see what a driver left in the blocks it gave back (a key it did not wipe).
// Called on the freeing thread, outside the table's lock; nullptr removes the observer.
using FreeObserver = std::function<void(uint32_t tag, std::span<const uint8_t> contents)>;
void SetFreeObserver(FreeObserver observer);

// Set by ExInitializeDriverRuntime(DrvRtPoolNxOptIn): executable non-paged requests are then served no-execute.
void SetNonPagedPoolNxOptIn(bool optIn);
bool NonPagedPoolNxOptIn();

// The storage behind ExAllocatePoolWithTag / ExFreePool*: no Windows checks here beyond the table's own.
// Returns nullptr for an injected failure or when the heap is exhausted.
void* Allocate(uint32_t poolType, size_t size, size_t alignment, uint32_t tag);
// Poisons and releases a block. Stops the machine (BAD_POOL_CALLER) for a block not in the table (never allocated,
// or freed already) and, when checkTag is set, for a tag other than the one it was allocated with.
void Free(void* block, uint32_t tag, bool checkTag);

} // namespace machine::pool

#include "km/pool.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"
#include "machine/pool.h"

#include <string>

namespace
{

constexpr size_t kPoolAlignment = 16;
constexpr size_t kCacheLineAlignment = 64;
constexpr ULONG kPagedBit = 1;
constexpr ULONG kCacheAlignedBit = 4;

bool IsKnownPoolType(ULONG type)
{
    switch (type)
    {
        case NonPagedPool:
        case PagedPool:
        case NonPagedPoolCacheAligned:
        case PagedPoolCacheAligned:
        case NonPagedPoolNx:
        case NonPagedPoolNxCacheAligned: return true;
        default: return false;
    }
}

bool IsPaged(ULONG type)
{
    return (type & kPagedBit) != 0;
}

void CheckIrqlFor(ULONG type, const char* operation)
{
    uint8_t irql = machine::CurrentIrql();
    uint8_t limit = IsPaged(type) ? machine::kApcLevel : machine::kDispatchLevel;
    if (irql > limit)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", std::string(operation) + " of " +
                                                        (IsPaged(type) ? "paged" : "non-paged") + " pool at IRQL " +
                                                        std::to_string(irql));
}

// Frees are checked against the type the block was served from; a block the table does not know is left to
// machine::pool::Free, which names the fault.
void CheckIrqlForFree(PVOID p)
{
    if (machine::CurrentIrql() < machine::kDispatchLevel)
        return;
    if (auto block = machine::pool::Lookup(p))
        CheckIrqlFor(block->poolType, "free");
}

} // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    ULONG type = ULONG(PoolType);
    if (!IsKnownPoolType(type))
        machine::BugCheck("BAD_POOL_CALLER", "allocation from unknown pool type " + std::to_string(type));
    if (Tag == 0)
        machine::BugCheck("BAD_POOL_CALLER", "allocation with a zero pool tag");
    CheckIrqlFor(type, "allocation");

    if (machine::pool::NonPagedPoolNxOptIn() && (type == NonPagedPool || type == NonPagedPoolCacheAligned))
        type |= NonPagedPoolNx;
    size_t alignment = (type & kCacheAlignedBit) != 0 ? kCacheLineAlignment : kPoolAlignment;
    return machine::pool::Allocate(type, NumberOfBytes, alignment, Tag);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    if (P == nullptr)
        machine::BugCheck("BAD_POOL_CALLER", "free of a null pointer");
    CheckIrqlForFree(P);
    machine::pool::Free(P, Tag, true);
}

VOID ExFreePool(PVOID P)
{
    if (P == nullptr)
        machine::BugCheck("BAD_POOL_CALLER", "free of a null pointer");
    CheckIrqlForFree(P);
    machine::pool::Free(P, 0, false);
}

VOID ExInitializeDriverRuntime(ULONG RuntimeFlags)
{
    if ((RuntimeFlags & DrvRtPoolNxOptIn) != 0)
        machine::pool::SetNonPagedPoolNxOptIn(true);
}

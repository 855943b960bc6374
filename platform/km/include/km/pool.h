// Executive pool. Blocks come back filled with a garbage pattern (not zero), 16-byte aligned (64 for the
// cache-aligned types). The host stops the machine where Windows does: paged pool at DISPATCH_LEVEL or above, a
// zero tag, a free with the wrong tag, a second free, a free of something that is not a pool block.
#pragma once

#include "ntdef.h"

typedef enum _POOL_TYPE
{
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = NonPagedPoolNx + 4,
} POOL_TYPE;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

// Driver runtime options. With DrvRtPoolNxOptIn, NonPagedPool (executable) requests made afterwards are served as
// NonPagedPoolNx, which is what a driver built for no-execute pool gets on Windows 8 and later.
#define DrvRtPoolNxOptIn 0x00000001

VOID ExInitializeDriverRuntime(ULONG RuntimeFlags);

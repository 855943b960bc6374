#include "vosk/vosk_system.h"

#include "chip/chip_lower.h"
#include "core/config.h"
#include "core/device_context.h"
#include "vosk/vosk_codes.h"

#include <string.h>

namespace
{

LONG g_randomSum = 0;

ULONG Smaller(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// The link's threads, timer and settings belong to the device of the session's owner.
PDEVICE_CONTEXT OwnerDevice(PCLIENT_RECORD owner)
{
    return owner == nullptr || owner->device == nullptr ? nullptr : DRV_GetDeviceContext(owner->device);
}

ULONG UsedLocked(const VOSK_RING_BUFFER* ring)
{
    if (ring->storage == nullptr)
        return 0;
    if (ring->writeIndex >= ring->readIndex)
        return ring->writeIndex - ring->readIndex;
    return ring->writeIndex + ring->size - ring->readIndex;
}

ULONG FreeLocked(const VOSK_RING_BUFFER* ring)
{
    return ring->storage == nullptr ? 0 : ring->size - 1 - UsedLocked(ring);
}

// Puts new storage (or none) in place under the lock and hands back the storage it replaced.
PUCHAR SwapStorage(PVOSK_RING_BUFFER ring, PUCHAR storage, ULONG size)
{
    KIRQL irql;
    KeAcquireSpinLock(&ring->lock, &irql);
    PUCHAR old = ring->storage;
    ring->storage = storage;
    ring->size = size;
    ring->readIndex = 0;
    ring->writeIndex = 0;
    KeReleaseSpinLock(&ring->lock, irql);
    return old;
}

ULONG Space(PVOSK_RING_BUFFER ring, BOOLEAN takeLock, ULONG (*measure)(const VOSK_RING_BUFFER*))
{
    if (!takeLock)
        return measure(ring);
    KIRQL irql;
    KeAcquireSpinLock(&ring->lock, &irql);
    const ULONG space = measure(ring);
    KeReleaseSpinLock(&ring->lock, irql);
    return space;
}

} // namespace

INT RING_Allocate(PVOSK_RING_BUFFER ring, ULONG capacity)
{
    if (capacity == MAXULONG)
        return VOSK_ERR_NO_MEMORY;
    const ULONG size = capacity + 1;
    PUCHAR storage = static_cast<PUCHAR>(OS_AllocPool(size));
    if (storage == nullptr)
        return VOSK_ERR_NO_MEMORY;
    OS_FreePool(SwapStorage(ring, storage, size));
    return VOSK_OK;
}

INT RING_Init(PCLIENT_RECORD owner, PVOSK_RING_BUFFER ring, ULONG capacity)
{
    RING_Free(ring);
    ring->owner = owner;
    return RING_Allocate(ring, capacity);
}

VOID RING_Free(PVOSK_RING_BUFFER ring)
{
    OS_FreePool(SwapStorage(ring, nullptr, 0));
}

ULONG RING_FreeSpace(PVOSK_RING_BUFFER ring, BOOLEAN takeLock)
{
    return Space(ring, takeLock, FreeLocked);
}

ULONG RING_UsedSpace(PVOSK_RING_BUFFER ring, BOOLEAN takeLock)
{
    return Space(ring, takeLock, UsedLocked);
}

INT RING_Read(PVOSK_RING_BUFFER ring, PUCHAR buffer, ULONG n, PULONG count)
{
    KIRQL irql;
    KeAcquireSpinLock(&ring->lock, &irql);
    n = Smaller(n, UsedLocked(ring));
    if (n > 0)
    {
        const ULONG first = Smaller(n, ring->size - ring->readIndex);
        memcpy(buffer, ring->storage + ring->readIndex, first);
        memcpy(buffer + first, ring->storage, n - first);
        ring->readIndex = (ring->readIndex + n) % ring->size;
    }
    KeReleaseSpinLock(&ring->lock, irql);
    if (count != nullptr)
        *count = n;
    return VOSK_OK;
}

INT RING_Write(PVOSK_RING_BUFFER ring, const UCHAR* data, ULONG n, PULONG count)
{
    KIRQL irql;
    KeAcquireSpinLock(&ring->lock, &irql);
    n = Smaller(n, FreeLocked(ring));
    if (n > 0)
    {
        const ULONG first = Smaller(n, ring->size - ring->writeIndex);
        memcpy(ring->storage + ring->writeIndex, data, first);
        memcpy(ring->storage, data + first, n - first);
        ring->writeIndex = (ring->writeIndex + n) % ring->size;
    }
    KeReleaseSpinLock(&ring->lock, irql);
    if (count != nullptr)
        *count = n;
    return VOSK_OK;
}

PVOID VOSK_StartThread(PKSTART_ROUTINE routine, PVOID context)
{
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context)))
        return nullptr;
    PVOID object = nullptr;
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(handle);
    return NT_SUCCESS(status) ? object : nullptr;
}

VOID VOSK_WaitThread(PVOID thread)
{
    if (thread == nullptr)
        return;
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
}

VOID OS_ExitThread()
{
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID OS_SetTimer(PCLIENT_RECORD owner, ULONG ms)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device == nullptr)
        return;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeSetTimer(&device->vosk.voskTimer, due, nullptr);
}

VOID OS_WaitTimer(PCLIENT_RECORD owner)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device == nullptr)
        return;
    LARGE_INTEGER limit;
    limit.QuadPart = -static_cast<LONGLONG>(VOSK_TIMER_WAIT_LIMIT_MS) * 10000;
    if (KeWaitForSingleObject(&device->vosk.voskTimer, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
        KeCancelTimer(&device->vosk.voskTimer);
}

PVOID OS_AllocPool(SIZE_T n)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, n, DRV_POOL_TAG);
    if (block != nullptr)
        memset(block, 0, n);
    return block;
}

VOID OS_FreePool(PVOID block)
{
    if (block != nullptr)
        ExFreePoolWithTag(block, DRV_POOL_TAG);
}

ULONG OS_GetTickMs()
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONG>(static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement() / 10000);
}

ULONG OS_Random()
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONG>(InterlockedAdd(&g_randomSum, static_cast<LONG>(ticks.QuadPart)));
}

BOOLEAN OS_MemDiffers(const VOID* a, const VOID* b, SIZE_T n)
{
    return memcmp(a, b, n) != 0;
}

VOID VOSK_NotifyLinkStart(PCLIENT_RECORD owner, UCHAR key[VOSK_LINK_KEY_SIZE])
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device == nullptr)
        return;
    static_assert(sizeof(owner->owner) == VOSK_LINK_KEY_SIZE, "the client key is the owning process's pointer");
    memcpy(key, &owner->owner, VOSK_LINK_KEY_SIZE);
    CHIP_SendLowerIoctl(device, LOWER_IOCTL_SET_OWNER, key, VOSK_LINK_KEY_SIZE, nullptr, 0, nullptr);
}

VOID VOSK_NotifyLinkEnd(PCLIENT_RECORD owner, const UCHAR key[VOSK_LINK_KEY_SIZE])
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device != nullptr)
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_SET_SESSION_OWNER, key, VOSK_LINK_KEY_SIZE, nullptr, 0, nullptr);
}

VOID VOSK_SignalLinkEnd(PCLIENT_RECORD owner)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    if (device != nullptr)
        KeSetEvent(&device->power.workerWakeEvent, IO_NO_INCREMENT, FALSE);
}

ULONG VOSK_GetReadTimeout(PCLIENT_RECORD owner)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    return device == nullptr ? CFG_DEFAULT_VALUE_041 : device->config.value041;
}

ULONG VOSK_GetDelayAddition(PCLIENT_RECORD owner)
{
    PDEVICE_CONTEXT device = OwnerDevice(owner);
    return device == nullptr ? 0 : device->vosk.voskDefaultValue;
}

// Framework wait locks and spin locks. A wait lock is a synchronization event that is signalled while the lock is
// free, with the holding thread recorded so that a release by another thread stops the host.
#include "internal.h"

namespace wdf_host
{

namespace
{

// Identifies the calling thread, host thread or not.
const void* ThreadMark()
{
    thread_local char mark;
    return &mark;
}

struct FxWaitLock : FxObject
{
    static constexpr FxType kType = FxType::WaitLock;
    FxWaitLock() : FxObject(kType) {}

    KEVENT free;
    std::atomic<const void*> owner{nullptr};
};

struct FxSpinLock : FxObject
{
    static constexpr FxType kType = FxType::SpinLock;
    FxSpinLock() : FxObject(kType) {}

    KSPIN_LOCK lock = 0;
    KIRQL oldIrql = PASSIVE_LEVEL;
};

FxObject* ParentFor(PWDF_OBJECT_ATTRIBUTES attributes, const char* api)
{
    if (attributes != nullptr && attributes->ParentObject != nullptr)
        return Resolve(attributes->ParentObject, api);
    return static_cast<FxObject*>(static_cast<void*>(WdfGetDriver()));
}

template <typename T> NTSTATUS CreateLock(PWDF_OBJECT_ATTRIBUTES attributes, T* lock, const char* api)
{
    const NTSTATUS status = InitObject(lock, attributes, ParentFor(attributes, api));
    if (!NT_SUCCESS(status))
        DeleteTree(lock);
    return status;
}

} // namespace

} // namespace wdf_host

using namespace wdf_host;

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock)
{
    if (Lock == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Lock = nullptr;
    auto* lock = new FxWaitLock();
    KeInitializeEvent(&lock->free, SynchronizationEvent, TRUE);
    const NTSTATUS status = CreateLock(LockAttributes, lock, "WdfWaitLockCreate");
    if (NT_SUCCESS(status))
        *Lock = HandleOf<WDFWAITLOCK>(lock);
    return status;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    FxWaitLock* lock = As<FxWaitLock>(Lock, "WdfWaitLockAcquire");
    if (lock->owner.load() == ThreadMark())
        Violation("WdfWaitLockAcquire by the thread that already holds the wait lock");
    LARGE_INTEGER timeout;
    if (Timeout != nullptr)
        timeout.QuadPart = *Timeout;
    const NTSTATUS status =
        KeWaitForSingleObject(&lock->free, Executive, KernelMode, FALSE, Timeout != nullptr ? &timeout : nullptr);
    if (status == STATUS_TIMEOUT)
        return STATUS_TIMEOUT;
    lock->owner.store(ThreadMark());
    return STATUS_SUCCESS;
}

VOID WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    FxWaitLock* lock = As<FxWaitLock>(Lock, "WdfWaitLockRelease");
    if (lock->owner.load() != ThreadMark())
        Violation("WdfWaitLockRelease of a wait lock the calling thread does not hold");
    lock->owner.store(nullptr);
    KeSetEvent(&lock->free, IO_NO_INCREMENT, FALSE);
}

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock)
{
    if (SpinLock == nullptr)
        return STATUS_INVALID_PARAMETER;
    *SpinLock = nullptr;
    auto* lock = new FxSpinLock();
    KeInitializeSpinLock(&lock->lock);
    const NTSTATUS status = CreateLock(SpinLockAttributes, lock, "WdfSpinLockCreate");
    if (NT_SUCCESS(status))
        *SpinLock = HandleOf<WDFSPINLOCK>(lock);
    return status;
}

VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    FxSpinLock* lock = As<FxSpinLock>(SpinLock, "WdfSpinLockAcquire");
    KIRQL old;
    KeAcquireSpinLock(&lock->lock, &old);
    lock->oldIrql = old;
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    FxSpinLock* lock = As<FxSpinLock>(SpinLock, "WdfSpinLockRelease");
    KeReleaseSpinLock(&lock->lock, lock->oldIrql);
}

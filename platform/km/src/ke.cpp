// Kernel dispatcher services over the host machine.
#include "wdm.h"

#include "machine/bugcheck.h"
#include "machine/dispatcher.h"
#include "machine/irql.h"
#include "machine/machine.h"

#include <string>

static_assert(sizeof(DISPATCHER_HEADER) >= sizeof(machine::WaitObject), "dispatcher storage too small");

namespace
{

machine::WaitObject* W(PVOID object)
{
    return reinterpret_cast<machine::WaitObject*>(object);
}

// Absolute interrupt time at which a wait with this time-out ends (kInfinite for none).
int64_t DeadlineOf(const PLARGE_INTEGER timeout)
{
    if (timeout == nullptr)
        return machine::kInfinite;
    const LONGLONG t = timeout->QuadPart;
    const int64_t now = machine::Now();
    if (t == 0)
        return now;
    if (t < 0)
    {
        const int64_t relative = -t;
        return relative >= machine::kInfinite - now ? machine::kInfinite : now + relative;
    }
    const int64_t interrupt = t - machine::BootSystemTime();
    return interrupt < now ? now : interrupt;
}

void CheckWaitIrql(const PLARGE_INTEGER timeout, const char* what)
{
    const bool pollOnly = timeout != nullptr && timeout->QuadPart == 0;
    if (machine::CurrentIrql() >= DISPATCH_LEVEL && !pollOnly)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                          std::string(what) + " with a time-out at IRQL " + std::to_string(machine::CurrentIrql()));
}

// Marks spin locks with the identity of the holding thread (any thread, host or not).
ULONG_PTR SpinOwnerMark()
{
    thread_local char mark;
    return reinterpret_cast<ULONG_PTR>(&mark);
}

PVOID FastMutexOwnerMark()
{
    return reinterpret_cast<PVOID>(SpinOwnerMark());
}

} // namespace

// ---- IRQL ----

KIRQL KeGetCurrentIrql()
{
    return machine::CurrentIrql();
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    const KIRQL current = machine::CurrentIrql();
    if (NewIrql < current)
        machine::BugCheck("IRQL_NOT_GREATER_OR_EQUAL", "KeRaiseIrql to a lower level");
    *OldIrql = current;
    machine::SetCurrentIrql(NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > machine::CurrentIrql())
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeLowerIrql to a higher level");
    machine::SetCurrentIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---- Events ----

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    machine::InitEvent(W(Event), Type == NotificationEvent, State != FALSE);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    if (machine::CurrentIrql() > DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeSetEvent above DISPATCH_LEVEL");
    return machine::SetEvent(W(Event));
}

LONG KeResetEvent(PRKEVENT Event)
{
    return machine::ResetEvent(W(Event));
}

VOID KeClearEvent(PRKEVENT Event)
{
    machine::ResetEvent(W(Event));
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    return machine::ReadState(W(Event));
}

// ---- Semaphores and mutexes ----

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    machine::InitSemaphore(W(Semaphore), Count, Limit);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    int32_t previous = 0;
    if (!machine::ReleaseSemaphore(W(Semaphore), Adjustment, &previous))
        machine::BugCheck("SEMAPHORE_LIMIT_EXCEEDED", "KeReleaseSemaphore past the semaphore's limit");
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    return machine::ReadState(W(Semaphore));
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    machine::InitMutant(W(Mutex));
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    int32_t previous = 0;
    if (!machine::ReleaseMutant(W(Mutex), &previous))
        machine::BugCheck("MUTEX_NOT_OWNED", "KeReleaseMutex by a thread that does not own the mutex");
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    return machine::ReadState(W(Mutex));
}

// ---- Timers ----

VOID KeInitializeTimer(PKTIMER Timer)
{
    machine::InitTimer(W(Timer), true);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    machine::InitTimer(W(Timer), Type == NotificationTimer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    if (Dpc != nullptr)
        machine::BugCheck("HOST_UNSUPPORTED", "timer DPCs are not part of this host: wait on the timer instead");
    if (Period < 0)
        machine::BugCheck("HOST_INVALID_ARGUMENT", "KeSetTimerEx with a negative period");
    if (!machine::IsInitialized(W(Timer)))
        machine::BugCheck("HOST_UNINITIALIZED_OBJECT", "KeSetTimer on a timer that was never initialised");
    int64_t due;
    if (DueTime.QuadPart < 0)
        due = machine::Now() - DueTime.QuadPart;
    else
        due = DueTime.QuadPart - machine::BootSystemTime();
    return machine::SetTimer(W(Timer), due, int64_t(Period) * 10000) ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    return machine::CancelTimer(W(Timer)) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    return machine::ReadState(W(Timer)) != 0 ? TRUE : FALSE;
}

// ---- Waits ----

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    CheckWaitIrql(Timeout, "KeWaitForSingleObject");
    machine::WaitObject* objects[1] = {W(Object)};
    const machine::WaitResult result =
        machine::WaitForObjects(objects, 1, false, DeadlineOf(Timeout), "KeWaitForSingleObject");
    return result.kind == machine::WaitResultKind::Timeout ? STATUS_TIMEOUT : STATUS_WAIT_0;
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    if (Count > MAXIMUM_WAIT_OBJECTS)
        machine::BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", "KeWaitForMultipleObjects on more than 64 objects");
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
        machine::BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED",
                          "KeWaitForMultipleObjects on more than 3 objects without a wait block array");
    CheckWaitIrql(Timeout, "KeWaitForMultipleObjects");
    machine::WaitObject* objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i)
        objects[i] = W(Object[i]);
    const machine::WaitResult result = machine::WaitForObjects(objects, static_cast<int>(Count), WaitType == WaitAll,
                                                               DeadlineOf(Timeout), "KeWaitForMultipleObjects");
    if (result.kind == machine::WaitResultKind::Timeout)
        return STATUS_TIMEOUT;
    return STATUS_WAIT_0 + result.index;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    if (Interval == nullptr)
        machine::BugCheck("HOST_INVALID_ARGUMENT", "KeDelayExecutionThread without an interval");
    if (machine::CurrentIrql() > APC_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeDelayExecutionThread above APC_LEVEL");
    machine::WaitForObjects(nullptr, 0, false, DeadlineOf(Interval), "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

// ---- Time ----

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount)
{
    CurrentCount->QuadPart = machine::Now() / machine::TimeIncrement();
}

ULONG KeQueryTimeIncrement()
{
    return machine::TimeIncrement();
}

ULONGLONG KeQueryInterruptTime()
{
    return static_cast<ULONGLONG>(machine::Now());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    // The ACPI power-management timer's rate, a common one on real machines.
    constexpr int64_t kFrequency = 3'579'545;
    constexpr int64_t kClockRate = 10'000'000;
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = kFrequency;
    const int64_t now = machine::Now();
    LARGE_INTEGER counter;
    counter.QuadPart = now / kClockRate * kFrequency + now % kClockRate * kFrequency / kClockRate;
    return counter;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = machine::SystemTime();
}

// ---- Spin locks ----

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (machine::CurrentIrql() < DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_GREATER_OR_EQUAL", "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    const ULONG_PTR mark = SpinOwnerMark();
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == mark)
        machine::BugCheck("SPIN_LOCK_ALREADY_OWNED", "spin lock acquired again by its holder");
    // Another processor may take the lock first.
    machine::SchedulingPoint();
    for (;;)
    {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &expected, mark, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        machine::YieldThread();
    }
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != SpinOwnerMark())
        machine::BugCheck("SPIN_LOCK_NOT_OWNED", "spin lock released by a thread that does not hold it");
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
    // A processor spinning on it may take it at once.
    machine::SchedulingPoint();
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    if (machine::CurrentIrql() > DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "KeAcquireSpinLock above DISPATCH_LEVEL");
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

// ---- Fast mutexes ----

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    machine::InitEvent(W(&FastMutex->Gate), false, true);
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELEASE);
    FastMutex->OldIrql = 0;
    FastMutex->Contention = 0;
}

static void AcquireFastMutexGate(PFAST_MUTEX FastMutex, const char* what)
{
    if (!machine::IsInitialized(W(&FastMutex->Gate)))
        machine::BugCheck("HOST_UNINITIALIZED_OBJECT", std::string(what) + " on a fast mutex never initialised");
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE) == FastMutexOwnerMark())
        machine::BugCheck("FAST_MUTEX_RECURSION", std::string(what) + " by the thread that already holds it");
    machine::WaitObject* gate[1] = {W(&FastMutex->Gate)};
    machine::WaitForObjects(gate, 1, false, machine::kInfinite, what);
    __atomic_store_n(&FastMutex->Owner, FastMutexOwnerMark(), __ATOMIC_RELEASE);
}

static void ReleaseFastMutexGate(PFAST_MUTEX FastMutex, const char* what)
{
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE) != FastMutexOwnerMark())
        machine::BugCheck("FAST_MUTEX_NOT_OWNED", std::string(what) + " by a thread that does not hold it");
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELEASE);
    machine::SetEvent(W(&FastMutex->Gate));
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    if (machine::CurrentIrql() > APC_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "ExAcquireFastMutex above APC_LEVEL");
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    AcquireFastMutexGate(FastMutex, "ExAcquireFastMutex");
    FastMutex->OldIrql = old;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    const KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    ReleaseFastMutexGate(FastMutex, "ExReleaseFastMutex");
    KeLowerIrql(old);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    if (machine::CurrentIrql() > APC_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "ExTryToAcquireFastMutex above APC_LEVEL");
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_ACQUIRE) == FastMutexOwnerMark())
        machine::BugCheck("FAST_MUTEX_RECURSION", "ExTryToAcquireFastMutex by the thread that already holds it");
    machine::WaitObject* gate[1] = {W(&FastMutex->Gate)};
    if (machine::WaitForObjects(gate, 1, false, machine::Now(), "ExTryToAcquireFastMutex").kind ==
        machine::WaitResultKind::Timeout)
        return FALSE;
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    __atomic_store_n(&FastMutex->Owner, FastMutexOwnerMark(), __ATOMIC_RELEASE);
    FastMutex->OldIrql = old;
    return TRUE;
}

VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    AcquireFastMutexGate(FastMutex, "ExAcquireFastMutexUnsafe");
}

VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    ReleaseFastMutexGate(FastMutex, "ExReleaseFastMutexUnsafe");
}

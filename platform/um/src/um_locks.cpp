// Slim reader/writer locks, critical sections and condition variables over the machine's waits.
//
// The state of every lock and condition variable in use is kept here by its address (the caller's structures are
// only names: an SRW lock or a condition variable needs no initialisation and no deletion, as on Windows). A thread
// that must wait queues a waiter and blocks in a host wait on its own event; whoever hands it the lock or wakes it
// marks the waiter under the table's lock and signals the event after letting go of that lock, so that no host call
// is made under it. A waiter that was handed the lock or woken always waits for that signal, so no signal outlives
// its waiter.
#include "um_internal.h"

#include "machine/bugcheck.h"
#include "machine/dispatcher.h"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace
{

using Owner = machine::ThreadObject*;

// Implements SRW locks, critical sections and condition variables on one table of lock states and
// one of sleeping waiters, both guarded by g_lock. An acquire either takes the lock at once or
// queues a Waiter that lives on its own stack; a release passes the lock directly to waiters in
// queue order, so a woken thread already owns it. Condition sleepers are different: a wake only
// marks and signals them, and they then compete for the lock through Acquire. Events are collected
// under g_lock and signalled after it is released.
struct Waiter
{
    Owner thread;
    bool shared;
    bool granted = false;
    machine::WaitObject* event;
};

// At any moment a lock has either one exclusive owner or a set of shared holders, never both.
// Waiters holds pointers into the stacks of blocked threads, so an entry must be popped before its
// thread can return.
struct LockState
{
    bool criticalSection = false;
    Owner exclusive = nullptr;
    // An exclusive SRW hold also sets this to 1, which lets both kinds of lock share one release
    // path.
    LONG recursion = 0;            // critical sections
    std::map<Owner, int> sharedBy; // SRW shared holds per thread
    std::deque<Waiter*> waiters;
};

struct Tables
{
    uint64_t boot = 0;
    std::unordered_map<const void*, LockState> locks;
    std::unordered_map<const void*, std::deque<Waiter*>> conditions;
};

machine::HostMutex g_lock;

// Called with g_lock held. A new machine starts with no lock held and nobody waiting.
Tables& TablesLocked()
{
    // Allocated once and never destroyed, so locks used during static destruction still find their
    // tables.
    static auto* tables = new Tables();
    // Entries of an earlier machine refer to its threads, so they are dropped on the first use
    // after a new boot.
    if (tables->boot != machine::BootSerial())
    {
        tables->locks.clear();
        tables->conditions.clear();
        tables->boot = machine::BootSerial();
    }
    return *tables;
}

// The calling thread's wake-up event, set up once per thread and machine.
machine::WaitObject* OwnEvent()
{
    struct Own
    {
        uint64_t boot = 0;
        machine::WaitObject event{};
    };
    // One event per thread is enough because a thread blocks in one wait at a time. It also means
    // each signal must be consumed by the wait it was meant for, or the thread's next wait would
    // end early.
    thread_local Own own;
    if (own.boot != machine::BootSerial())
    {
        machine::InitEvent(&own.event, false, false);
        own.boot = machine::BootSerial();
    }
    return &own.event;
}

Owner Self(const char* what)
{
    Owner self = machine::CurrentThread();
    if (self == nullptr)
        machine::BugCheck("NOT_A_HOST_THREAD", std::string(what) + " called on a thread the host does not know");
    return self;
}

void WaitForOwnSignal(machine::WaitObject* event, const char* what)
{
    machine::WaitObject* objects[1] = {event};
    machine::WaitForObjects(objects, 1, false, machine::kInfinite, what);
}

bool Free(const LockState& state)
{
    return state.exclusive == nullptr && state.sharedBy.empty();
}

bool CanTake(const LockState& state, bool shared)
{
    // Newcomers, shared ones included, may not pass a thread already queued. Without the
    // empty-queue test a steady flow of readers could keep a waiting writer out forever.
    if (shared)
        return state.exclusive == nullptr && state.waiters.empty();
    return Free(state) && state.waiters.empty();
}

// The caller must have checked that the lock can be taken. GrantLocked calls this for another
// thread, so self is the new holder and not necessarily the running thread.
void Take(LockState& state, Owner self, bool shared)
{
    if (shared)
        state.sharedBy[self]++;
    else
    {
        state.exclusive = self;
        state.recursion = 1;
    }
}

// Hands a free lock to the first waiter, or to the run of shared waiters at the front; returns whom to signal.
void GrantLocked(LockState& state, std::vector<machine::WaitObject*>& wake)
{
    // With shared, shared, exclusive, shared queued on a free lock, the first two are granted,
    // then the loop stops at the exclusive waiter because the lock is no longer free. The last
    // shared waiter stays behind it and keeps its turn.
    while (!state.waiters.empty())
    {
        Waiter* next = state.waiters.front();
        if (next->shared ? state.exclusive != nullptr : !Free(state))
            break;
        state.waiters.pop_front();
        Take(state, next->thread, next->shared);
        next->granted = true;
        wake.push_back(next->event);
        if (!next->shared)
            break;
    }
}

void Signal(const std::vector<machine::WaitObject*>& wake)
{
    for (machine::WaitObject* event : wake)
        machine::SetEvent(event);
}

// An idle SRW lock needs no entry, so dropping it keeps the table to locks in use. A critical
// section's entry stays, because its presence is what shows that it was initialised. The erase
// invalidates any reference to the state.
void ForgetIfIdleLocked(Tables& tables, const void* lock)
{
    auto it = tables.locks.find(lock);
    if (it != tables.locks.end() && !it->second.criticalSection && Free(it->second) && it->second.waiters.empty())
        tables.locks.erase(it);
}

void Acquire(const void* lock, bool shared, bool criticalSection, const char* what)
{
    Owner self = Self(what);
    Waiter waiter{self, shared, false, OwnEvent()};
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Tables& tables = TablesLocked();
        // This has to come before the indexing below, which would create the missing entry and
        // hide the error.
        if (criticalSection && tables.locks.find(lock) == tables.locks.end())
            machine::BugCheck("HOST_CRITICAL_SECTION", std::string(what) + " on a critical section never initialised");
        LockState& state = tables.locks[lock];
        if (criticalSection && state.exclusive == self)
        {
            state.recursion++;
            return;
        }
        // Critical sections owned by this thread have returned already, so this concerns SRW
        // locks. Waiting would never end, since the thread would be waiting for itself. Taking a
        // shared hold again is allowed and counted.
        if (state.exclusive == self || (!shared && state.sharedBy.count(self) != 0))
            machine::BugCheck("HOST_SRWLOCK_RECURSION", std::string(what) + " on an SRW lock the thread already holds");
        if (CanTake(state, shared))
        {
            Take(state, self, shared);
            return;
        }
        // The waiter is on this stack, which is sound because the function does not return until
        // GrantLocked has popped it and set granted.
        state.waiters.push_back(&waiter);
    }
    for (;;)
    {
        WaitForOwnSignal(waiter.event, what);
        std::lock_guard<machine::HostMutex> guard(g_lock);
        // The flag, not the signal, decides. GrantLocked has already recorded this thread as
        // holder, so there is nothing left to take.
        if (waiter.granted)
            return;
    }
}

bool TryAcquire(const void* lock, bool shared, bool criticalSection, const char* what)
{
    Owner self = Self(what);
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Tables& tables = TablesLocked();
    if (criticalSection && tables.locks.find(lock) == tables.locks.end())
        machine::BugCheck("HOST_CRITICAL_SECTION", std::string(what) + " on a critical section never initialised");
    LockState& state = tables.locks[lock];
    if (criticalSection && state.exclusive == self)
    {
        state.recursion++;
        return true;
    }
    // Trying an SRW lock the thread already holds exclusively just fails, where Acquire would stop
    // the machine.
    if (!CanTake(state, shared) || state.exclusive == self || (!shared && state.sharedBy.count(self) != 0))
    {
        ForgetIfIdleLocked(tables, lock);
        return false;
    }
    Take(state, self, shared);
    return true;
}

// Called with g_lock held: gives up one hold of the calling thread, collecting whom to signal.
void ReleaseLocked(Tables& tables, const void* lock, bool shared, const char* what, std::vector<machine::WaitObject*>& wake)
{
    Owner self = Self(what);
    auto it = tables.locks.find(lock);
    LockState* state = it != tables.locks.end() ? &it->second : nullptr;
    if (shared)
    {
        auto holder = state != nullptr ? state->sharedBy.find(self) : std::map<Owner, int>::iterator();
        if (state == nullptr || holder == state->sharedBy.end())
            machine::BugCheck("HOST_LOCK_NOT_OWNED", std::string(what) + " of a lock the thread does not hold shared");
        // Shared holds are counted per thread; the entry goes with the last one, because Free
        // looks only at whether the map is empty.
        if (--holder->second == 0)
            state->sharedBy.erase(holder);
    }
    else
    {
        if (state == nullptr || state->exclusive != self)
            machine::BugCheck("HOST_LOCK_NOT_OWNED", std::string(what) + " of a lock the thread does not hold");
        // A critical section entered three times goes 3, 2, 1 and is passed on only by the third
        // leave. An SRW lock starts at 1 and is released at once.
        if (--state->recursion > 0)
            return;
        state->exclusive = nullptr;
    }
    // Runs after a shared release as well; while other readers remain, an exclusive waiter at the
    // front is simply not granted yet. The idle check must follow, as it may erase the state used
    // here.
    GrantLocked(*state, wake);
    ForgetIfIdleLocked(tables, lock);
}

void Release(const void* lock, bool shared, const char* what)
{
    std::vector<machine::WaitObject*> wake;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        ReleaseLocked(TablesLocked(), lock, shared, what, wake);
    }
    // The woken threads need g_lock to read their granted flag, so they are signalled only after
    // it is free.
    Signal(wake);
}

int64_t DeadlineOf(DWORD milliseconds)
{
    if (milliseconds == INFINITE)
        return machine::kInfinite;
    // Turns a relative time into an absolute one in the clock's 100 nanosecond units: 250 ms
    // becomes now plus 2500000. The factor is widened first because long timeouts would overflow
    // 32 bits.
    return machine::Now() + int64_t(milliseconds) * 10000;
}

// The condition wait shared by both kinds of lock: queue on the variable and release the lock in one step, wait,
// then take the lock back.
BOOL SleepOn(PCONDITION_VARIABLE condition, const void* lock, bool shared, bool criticalSection, DWORD milliseconds,
             const char* what)
{
    Owner self = Self(what);
    Waiter waiter{self, shared, false, OwnEvent()};
    LONG recursion = 1;
    std::vector<machine::WaitObject*> wake;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Tables& tables = TablesLocked();
        auto it = tables.locks.find(lock);
        if (criticalSection && it != tables.locks.end() && it->second.exclusive == self)
        {
            // A critical section entered several times is released whole and taken back as often.
            recursion = it->second.recursion;
            // ReleaseLocked gives up a single hold, so the count is cut to 1 to make that one
            // release complete. A section entered 3 times saves 3 here, is retaken with a count of
            // 1, and is set back to 3 at the end.
            it->second.recursion = 1;
        }
        // Queuing and releasing under the same g_lock closes the gap in which another thread could
        // take the lock, change the condition and call wake before this thread was on the queue.
        tables.conditions[condition].push_back(&waiter);
        ReleaseLocked(tables, lock, shared, what, wake);
    }
    Signal(wake);
    const machine::WaitObject* const event = waiter.event;
    machine::WaitObject* objects[1] = {waiter.event};
    const machine::WaitResult result = machine::WaitForObjects(objects, 1, false, DeadlineOf(milliseconds), what);
    bool woken = true;
    if (result.kind == machine::WaitResultKind::Timeout)
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Tables& tables = TablesLocked();
        // A wake may have arrived between the timeout and taking g_lock. Wake sets granted under
        // the same lock, so the flag tells which came first, and a wake that won counts as
        // success.
        woken = waiter.granted;
        if (!woken)
        {
            auto& queue = tables.conditions[condition];
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (*it == &waiter)
                {
                    // The waiter is about to go out of scope, so its pointer must leave the queue
                    // before a later wake can reach it.
                    queue.erase(it);
                    break;
                }
            if (queue.empty())
                tables.conditions.erase(condition);
        }
    }
    // The waker has marked this thread but may not have signalled yet. The signal is consumed
    // here, since Acquire below may wait on the same event.
    if (woken && result.kind == machine::WaitResultKind::Timeout)
        WaitForOwnSignal(const_cast<machine::WaitObject*>(event), what); // the wake is on its way
    // The lock is retaken after a timeout too, so the caller holds it whatever the result. This
    // wait has no time limit, so the call can last longer than the timeout asked for.
    Acquire(lock, shared, criticalSection, what);
    if (criticalSection)
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        // Acquire left the count at 1, and only the owner changes it, so the saved depth can be
        // restored in a separate step.
        TablesLocked().locks[lock].recursion = recursion;
    }
    if (!woken)
        return um::Fail(ERROR_TIMEOUT);
    return TRUE;
}

void Wake(PCONDITION_VARIABLE condition, bool all)
{
    std::vector<machine::WaitObject*> wake;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Tables& tables = TablesLocked();
        auto it = tables.conditions.find(condition);
        // With nobody asleep the wake is not remembered; a thread that sleeps later waits for the
        // next one.
        if (it == tables.conditions.end())
            return;
        while (!it->second.empty())
        {
            Waiter* waiter = it->second.front();
            it->second.pop_front();
            // Marks the sleeper as woken, not as holding the lock. Setting it under g_lock is what
            // lets a sleeper that is timing out see the wake.
            waiter->granted = true;
            wake.push_back(waiter->event);
            if (!all)
                break;
        }
        if (it->second.empty())
            tables.conditions.erase(it);
    }
    Signal(wake);
}

} // namespace

VOID InitializeSRWLock(PSRWLOCK SRWLock)
{
    // Clears only the caller's word; the lock's state is found by address and is not touched here.
    SRWLock->Ptr = nullptr;
}

VOID AcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    Acquire(SRWLock, false, false, "AcquireSRWLockExclusive");
}

VOID AcquireSRWLockShared(PSRWLOCK SRWLock)
{
    Acquire(SRWLock, true, false, "AcquireSRWLockShared");
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    return TryAcquire(SRWLock, false, false, "TryAcquireSRWLockExclusive") ? TRUE : FALSE;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock)
{
    return TryAcquire(SRWLock, true, false, "TryAcquireSRWLockShared") ? TRUE : FALSE;
}

VOID ReleaseSRWLockExclusive(PSRWLOCK SRWLock)
{
    Release(SRWLock, false, "ReleaseSRWLockExclusive");
}

VOID ReleaseSRWLockShared(PSRWLOCK SRWLock)
{
    Release(SRWLock, true, "ReleaseSRWLockShared");
}

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    *lpCriticalSection = CRITICAL_SECTION{};
    std::lock_guard<machine::HostMutex> guard(g_lock);
    LockState& state = TablesLocked().locks[lpCriticalSection];
    // Memory may be reused for a new section, so whatever state was kept under this address is
    // replaced.
    state = LockState{};
    state.criticalSection = true;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    InitializeCriticalSection(lpCriticalSection);
    // Set after the initialisation, which resets the whole structure. The acquire path here does
    // not spin and blocks at once.
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    Acquire(lpCriticalSection, false, true, "EnterCriticalSection");
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    return TryAcquire(lpCriticalSection, false, true, "TryEnterCriticalSection") ? TRUE : FALSE;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    Release(lpCriticalSection, false, "LeaveCriticalSection");
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Tables& tables = TablesLocked();
    auto it = tables.locks.find(lpCriticalSection);
    if (it == tables.locks.end() || !it->second.criticalSection)
        machine::BugCheck("HOST_CRITICAL_SECTION", "DeleteCriticalSection of a critical section never initialised");
    // Erasing the entry while a thread holds or awaits the section would leave that thread without
    // its state, so this stops the machine instead.
    if (!Free(it->second) || !it->second.waiters.empty())
        machine::BugCheck("HOST_CRITICAL_SECTION", "DeleteCriticalSection of a critical section that is held");
    tables.locks.erase(it);
}

VOID InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    ConditionVariable->Ptr = nullptr;
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags)
{
    return SleepOn(ConditionVariable, SRWLock, (Flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0, false,
                   dwMilliseconds, "SleepConditionVariableSRW");
}

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                              DWORD dwMilliseconds)
{
    return SleepOn(ConditionVariable, CriticalSection, false, true, dwMilliseconds, "SleepConditionVariableCS");
}

VOID WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    Wake(ConditionVariable, false);
}

VOID WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    Wake(ConditionVariable, true);
}

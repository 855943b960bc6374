// Dispatcher objects: the waitable state behind events, semaphores, mutexes, timers, threads and processes. Kernel
// objects that drivers embed in their own memory (KEVENT, KTIMER, FAST_MUTEX) hold a WaitObject in their opaque
// storage; host objects with handles hold one too. A zero-filled WaitObject is "not initialised", and waiting on one
// is a host stop.
#pragma once

#include <cstdint>

namespace machine
{

struct WaitBlock;
struct HostThread;
struct ObjectHeader;

enum class WaitKind : uint8_t
{
    Uninitialized = 0,
    NotificationEvent,
    SynchronizationEvent,
    Semaphore,
    Mutant,
    NotificationTimer,
    SynchronizationTimer,
    Thread,
    Process,
};

struct WaitObject
{
    WaitKind kind;
    uint8_t timerArmed;
    uint16_t reserved;
    int32_t signalState;    // events, timers, threads: 0 or 1; semaphore: count; mutant: 1 free, <= 0 owned
    int32_t limit;          // semaphore limit; mutant recursion count
    uint32_t timerSequence; // timer: when it was set among the timers due at the same instant
    HostThread* owner;      // mutant owner
    WaitBlock* waiters;     // FIFO list of blocked waits
    WaitBlock* waitersTail;
    int64_t dueTime;      // timer: interrupt time it fires at
    int64_t period;       // timer: period in 100 ns units, 0 for one-shot
    ObjectHeader* header; // host object that embeds this one, or null for driver-owned storage
};

constexpr int kMaxWaitObjects = 64;

enum class WaitResultKind
{
    Object, // index of the object that satisfied the wait (0 for wait-all)
    Timeout,
};

struct WaitResult
{
    WaitResultKind kind;
    int index;
};

constexpr int64_t kInfinite = INT64_MAX;

// Initialisation clears the whole object, header link included: a host object sets `header` after it.
// Events: signalled 0 or 1. Semaphores: count and limit. Mutants start free.
void InitEvent(WaitObject* object, bool notification, bool signalled);
void InitSemaphore(WaitObject* object, int32_t count, int32_t limit);
void InitMutant(WaitObject* object);
void InitTimer(WaitObject* object, bool notification);
bool IsInitialized(const WaitObject* object);

// Waits until one (waitAll false) or all of the objects are signalled for the caller, or until the absolute
// interrupt time deadline (kInfinite: none; a deadline at or before Now(): a poll). `what` names the call in
// reports. The objects of a satisfied wait are acquired (synchronisation events reset, semaphores decremented,
// mutants owned).
WaitResult WaitForObjects(WaitObject* const* objects, int count, bool waitAll, int64_t deadline, const char* what);

// Events. Both return the previous state.
int32_t SetEvent(WaitObject* event);
int32_t ResetEvent(WaitObject* event);
int32_t ReadState(const WaitObject* object);

// Semaphores: false (and no change) when the release would pass the limit; previous count in *previous.
bool ReleaseSemaphore(WaitObject* semaphore, int32_t count, int32_t* previous);
// Mutants: false when the caller does not own it.
bool ReleaseMutant(WaitObject* mutant, int32_t* previous);
bool OwnsMutant(const WaitObject* mutant);

// Timers: the absolute interrupt time at which it fires, and its period (0 for one-shot). Returns whether the
// timer was armed before.
bool SetTimer(WaitObject* timer, int64_t dueTime, int64_t period);
bool CancelTimer(WaitObject* timer);

} // namespace machine

// The host machine's clock, scheduler and dispatcher objects, seen through the kernel-mode surface.
#include "host_test.h"

#include "wdm.h"

#include "machine/machine.h"
#include "machine/objects.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace
{

// These tests drive kernel waits, timers, locks and threads on a machine whose clock is virtual,
// then check the returned statuses and the exact time at which things happened. Fixture tests use
// the machine that HostTest supplies, the SerialisedSchedule tests build their own from a seed so
// that a thread order can be repeated, and the death tests expect a HOST STOP report. Spawn hands
// back a referenced thread and Join waits for it and drops that reference. Threads must have ended
// before their machine is destroyed, since shutting down with one still running is itself a fault.
LARGE_INTEGER Relative(int64_t units)
{
    LARGE_INTEGER t;
    // Kernel time-outs count in 100 ns units, and the sign picks the meaning: negative is an
    // interval from now, positive an absolute system time. Relative(Ms(100)) therefore holds
    // -1,000,000.
    t.QuadPart = -units;
    return t;
}

using SchedulerTest = HostTest;

// Runs body on a new host thread of the given process and returns its thread object (referenced).
machine::ThreadObject* Spawn(const std::string& name, std::function<void()> body)
{
    // The caller owes one release of the returned thread. Bodies here mostly capture locals by
    // reference, so the thread must be joined before those locals go out of scope.
    return machine::StartThread(machine::SystemProcess(), name, std::move(body));
}

// Waits first and releases second, because the reference must last through the wait. The pointer
// must not be used after this returns.
void Join(machine::ThreadObject* thread)
{
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

TEST_F(SchedulerTest, LongSleepCostsNoWallTime)
{
    // Started before the sleep so that it measures the real time the sleep takes.
    WallClock wall;
    LARGE_INTEGER interval = Relative(Ms(60000));
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    // Exact equality holds only because the fixture's clock reads 0 when the test body begins and
    // moves by just the interval asked for.
    EXPECT_EQ(machine::Now(), Ms(60000));
    EXPECT_LT(wall.ElapsedSeconds(), 1.0);
}

TEST_F(SchedulerTest, ThreadsWithDeadlinesWakeInDeadlineOrder)
{
    // Guards wakes, which three threads append to. The final comparison needs no lock because
    // every sleeper has been joined by then.
    machine::HostMutex lock;
    std::vector<std::pair<std::string, int64_t>> wakes;
    auto sleeper = [&](std::string name, int64_t ms) {
        // name and ms are copied because sleeper returns while the thread still needs them; lock
        // and wakes are used by reference and outlive the joins.
        return Spawn(name, [&, name, ms] {
            LARGE_INTEGER interval = Relative(Ms(ms));
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            std::lock_guard<machine::HostMutex> guard(lock);
            wakes.emplace_back(name, machine::Now());
        });
    };
    // Started in the order 300, 100, 200 and joined late first, so neither the start order nor the
    // join order can produce the expected result by accident.
    machine::ThreadObject* late = sleeper("late", 300);
    machine::ThreadObject* early = sleeper("early", 100);
    machine::ThreadObject* middle = sleeper("middle", 200);
    Join(late);
    Join(early);
    Join(middle);
    // The times are exact: starting three threads takes no virtual time, so each interval is
    // counted from 0.
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"early", Ms(100)}, {"middle", Ms(200)}, {"late", Ms(300)}};
    EXPECT_EQ(wakes, expected);
}

TEST_F(SchedulerTest, EventSetByOneThreadWakesAnotherWithoutTimePassing)
{
    KEVENT ready, done;
    KeInitializeEvent(&ready, SynchronizationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Starts at -1 so that a waiter that never woke cannot be mistaken for one that woke at time
    // 0.
    std::atomic<int64_t> wokeAt{-1};
    machine::ThreadObject* waiter = Spawn("waiter", [&] {
        // A bound, not an expected delay. If the set were lost, the wait would return
        // STATUS_TIMEOUT instead of hanging the test.
        LARGE_INTEGER timeout = Relative(Ms(5000));
        EXPECT_EQ(KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
        wokeAt = machine::Now();
        KeSetEvent(&done, 0, FALSE);
    });
    // It does not matter whether the waiter is already waiting: a synchronization event stays
    // signalled until one wait takes it.
    KeSetEvent(&ready, 0, FALSE);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Join(waiter);
    EXPECT_EQ(wokeAt.load(), 0);
    EXPECT_EQ(KeReadStateEvent(&ready), 0) << "a synchronization event resets when it satisfies a wait";
}

TEST_F(SchedulerTest, WaitAnyReportsTheSignalledObjectAndWaitAllNeedsEveryOne)
{
    KEVENT events[3];
    for (KEVENT& e : events)
        KeInitializeEvent(&e, NotificationEvent, FALSE);
    PVOID objects[3] = {&events[0], &events[1], &events[2]};

    // Only the third event is set, so wait-any must return its index, 2, added to STATUS_WAIT_0.
    // Being a notification event it stays signalled for the wait-all calls below.
    KeSetEvent(&events[2], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0 + 2);

    // Events 0 and 1 are still clear, so one signalled object out of three must not satisfy
    // wait-all, and the full 50 ms must pass.
    LARGE_INTEGER timeout = Relative(Ms(50));
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now(), Ms(50));

    machine::ThreadObject* setter = Spawn("setter", [&] {
        LARGE_INTEGER delay = Relative(Ms(10));
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&events[0], 0, FALSE);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&events[1], 0, FALSE);
    });
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    // 50 ms from the timed-out wait, plus the setter's two delays of 10 ms, makes 70. A wait-all
    // that returned after the first set would read 60.
    EXPECT_EQ(machine::Now(), Ms(70));
    Join(setter);
}

// Wait-all must take every object or none. Taking a while b is still clear would use up a signal
// that another waiter could have had.
TEST_F(SchedulerTest, WaitAllOnSynchronizationEventsTakesThemAllAtOnce)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    LARGE_INTEGER timeout = Relative(Ms(1));
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a failed wait-all takes nothing";
    KeSetEvent(&b, 0, FALSE);
    // The same time-out can be passed again because it is an interval, counted afresh from the
    // start of each wait.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(SchedulerTest, NotificationEventReleasesEveryWaiterSynchronizationEventOne)
{
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent})
    {
        // A new event for each type, so the signalled state left by the notification round cannot
        // leak into the synchronization round.
        KEVENT gate;
        KeInitializeEvent(&gate, type, FALSE);
        std::atomic<int> through{0};
        std::vector<machine::ThreadObject*> threads;
        for (int i = 0; i < 3; ++i)
            threads.push_back(Spawn("waiter", [&] {
                // The bound lets the losers finish: with a synchronization event two of the three
                // waiters are never released, and without a time-out their joins would not return.
                LARGE_INTEGER timeout = Relative(Ms(100));
                if (KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0)
                    through++;
            }));
        // 10 ms is well inside the waiters' 100 ms, so none of them has timed out when the gate is
        // set.
        LARGE_INTEGER settle = Relative(Ms(10));
        KeDelayExecutionThread(KernelMode, FALSE, &settle); // all three are waiting now
        KeSetEvent(&gate, 0, FALSE);
        for (machine::ThreadObject* t : threads)
            Join(t);
        // One set leaves a notification event signalled, so all three pass. A synchronization
        // event resets as it releases the first, leaving a count of 1.
        EXPECT_EQ(through.load(), type == NotificationEvent ? 3 : 1) << "event type " << type;
    }
}

TEST_F(SchedulerTest, TimeoutsRelativeAbsoluteAndZero)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // A zero time-out tests the object and returns at once, which is why the clock must still read
    // 0 afterwards.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now(), 0);

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER absolute;
    // A positive value is a point in system time, so it has to be built from KeQuerySystemTime and
    // not from machine::Now, which counts from 0.
    absolute.QuadPart = now.QuadPart + Ms(250);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now(), Ms(250));

    absolute.QuadPart = now.QuadPart; // already past: only a test of the object
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now(), Ms(250));
}

TEST_F(SchedulerTest, TickCountAndTimesFollowTheVirtualClock)
{
    LARGE_INTEGER interval = Relative(Ms(1000));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // 156,250 units of 100 ns is 15.625 ms for each clock tick.
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    // 1000 ms is 10,000,000 units, and 10,000,000 / 156,250 is exactly 64 ticks, so no rounding
    // blurs the check.
    EXPECT_EQ(ticks.QuadPart, Ms(1000) / 156250);
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(Ms(1000)));
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    // Interrupt time counts from boot while system time is a calendar time, so the latter is the
    // boot time plus the same 1000 ms.
    EXPECT_EQ(system.QuadPart, machine::BootSystemTime() + Ms(1000));
}

TEST_F(SchedulerTest, ThePerformanceCounterResolvesWhatTheTickCountCannot)
{
    LARGE_INTEGER frequency;
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    ASSERT_GT(frequency.QuadPart, 0);
    // At 10 MHz one count would equal one 100 ns unit, and a caller that forgot to convert would
    // still get the right answer.
    EXPECT_NE(frequency.QuadPart, 10'000'000) << "callers must convert by the frequency";
    LARGE_INTEGER startTicks;
    KeQueryTickCount(&startTicks);
    // 1 ms: less than one clock tick.
    LARGE_INTEGER interval = Relative(Ms(1));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    const LARGE_INTEGER end = KeQueryPerformanceCounter(nullptr);
    // Multiplies before dividing, since integer division of a 1 ms count by the frequency would
    // give 0. The tolerance of 3 units below allows for rounding.
    const int64_t elapsed100ns = (end.QuadPart - start.QuadPart) * 10'000'000 / frequency.QuadPart;
    EXPECT_NEAR(elapsed100ns, Ms(1), 3);
    // An hour on, the counter still counts at its frequency.
    interval = Relative(Ms(3'600'000));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    // Compares raw counts with 3600 seconds' worth of the frequency, so an error that grows with
    // time would show; one count of rounding is allowed.
    EXPECT_NEAR(KeQueryPerformanceCounter(nullptr).QuadPart - end.QuadPart, 3600 * frequency.QuadPart, 1);
}

TEST_F(SchedulerTest, TimersSignalAtTheirDueTimeAndCanBeCancelled)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // The due time is in 100 ns units but the period, 40, is in milliseconds. The call returns
    // FALSE because the timer was not armed before.
    EXPECT_FALSE(KeSetTimerEx(&timer, Relative(Ms(100)), 40, nullptr));
    // A synchronization timer resets when it satisfies a wait, so each pass needs a new expiry:
    // the first at 100 ms, then one every 40.
    for (int64_t expected : {100, 140, 180})
    {
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_EQ(machine::Now(), Ms(expected));
    }
    // TRUE because a periodic timer stays armed after each expiry; the next would have come at 220
    // ms.
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Long enough to cover a dozen periods of 40 ms, so a timer that had not really been cancelled
    // would end this wait early.
    LARGE_INTEGER timeout = Relative(Ms(500));
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);

    KTIMER once;
    KeInitializeTimer(&once);
    KeSetTimer(&once, Relative(Ms(10)), nullptr);
    // Setting an armed timer replaces its due time, so the wait below must last 30 ms and not the
    // 10 ms first asked for.
    EXPECT_TRUE(KeSetTimer(&once, Relative(Ms(30)), nullptr)) << "setting again reports it was armed";
    const int64_t start = machine::Now();
    KeWaitForSingleObject(&once, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(machine::Now() - start, Ms(30));
    EXPECT_TRUE(KeReadStateTimer(&once)) << "a notification timer stays signalled";
}

// The sleep to 50 ms passes over an expiry at 10 ms that wakes no thread. The clock must go on
// past it, and the timer must still become signalled.
TEST_F(SchedulerTest, TimerNobodyWaitsOnStillLetsTimeMove)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(Ms(10)), nullptr);
    LARGE_INTEGER interval = Relative(Ms(50));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    EXPECT_EQ(machine::Now(), Ms(50));
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(SchedulerTest, SystemThreadObjectIsSignalledWhenTheThreadEnds)
{
    // Lives on the test's stack while the thread writes to it, so the test reads it only after its
    // wait on the thread object is satisfied.
    struct Context
    {
        int64_t endedAt = -1;
        bool terminated = false;
    } context;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    // The null process handle puts the thread in the system process, which the routine itself
    // checks.
    ASSERT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                  [](PVOID p) {
                      auto* c = static_cast<Context*>(p);
                      LARGE_INTEGER interval = Relative(Ms(20));
                      KeDelayExecutionThread(KernelMode, FALSE, &interval);
                      EXPECT_EQ(IoGetCurrentProcess(), reinterpret_cast<PEPROCESS>(machine::SystemProcess()));
                      // Both fields are written before PsTerminateSystemThread, which does not
                      // return to the routine.
                      c->endedAt = machine::Now();
                      c->terminated = true;
                      PsTerminateSystemThread(STATUS_SUCCESS);
                  },
                  &context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // Turns the handle into a referenced pointer, which KeWaitForSingleObject needs. The reference
    // also keeps the object alive once the handle is closed.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    PVOID wrongType = nullptr;
    // The same handle asked for as an event must be refused. A refused request gives no reference,
    // so wrongType needs no dereference.
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, KernelMode, &wrongType, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_TRUE(context.terminated);
    EXPECT_EQ(context.endedAt, Ms(20));
    ObDereferenceObject(thread);
}

// What a thread's routine holds goes with the thread: on the thread, in the schedule, before its joiner wakes. Left
// to the native thread's end, a capture's destructor would run beside the next thread chosen, when the operating
// system got round to it.
TEST_F(SchedulerTest, WhatARoutineHoldsIsDestroyedOnItsThreadBeforeTheThreadEnds)
{
    // Each field starts at the opposite of what is expected, so a deleter that never ran fails
    // every check.
    struct Seen
    {
        bool destroyed = false;
        bool onHostThread = false;
        bool threadEnded = true;
        int64_t at = -1;
    } seen;
    machine::ThreadObject* thread = nullptr;
    // The custom deleter is the probe. It captures thread by reference because the variable is
    // still null here and is filled in only when Spawn returns.
    std::shared_ptr<int> held(new int(0), [&seen, &thread](int* value) {
        delete value;
        seen.destroyed = true;
        seen.onHostThread = machine::CurrentThread() == thread;
        seen.threadEnded = machine::ThreadHasEnded(thread);
        seen.at = machine::Now();
    });
    // Moving held leaves the routine's closure as the only owner, so the deleter runs when that
    // closure is destroyed. The 5 ms sleep gives the destruction a known time.
    thread = Spawn("holder", [held = std::move(held)] { machine::Sleep100ns(Ms(5)); });
    machine::JoinThread(thread);
    EXPECT_TRUE(seen.destroyed);
    EXPECT_TRUE(seen.onHostThread);
    EXPECT_FALSE(seen.threadEnded);
    EXPECT_EQ(seen.at, Ms(5));
    machine::ReleaseThread(thread);
}

TEST_F(SchedulerTest, MutexIsRecursiveForItsOwnerAndSemaphoreCounts)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // 0 is also STATUS_WAIT_0, so if the thread never stored its result the check for
    // STATUS_TIMEOUT would fail.
    std::atomic<NTSTATUS> other{0};
    machine::ThreadObject* t = Spawn("other", [&] {
        LARGE_INTEGER timeout = Relative(Ms(10));
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout);
    });
    Join(t);
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);
    // The owner acquired the mutex twice, so it takes two releases before the state reads 1, which
    // means free.
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);

    KSEMAPHORE semaphore;
    // Count 2, limit 3: two zero time-out waits succeed and the third finds the count at 0.
    KeInitializeSemaphore(&semaphore, 2, 3);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // The return value is the count before the release, 0. Adding 3 brings it exactly to the
    // limit.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
}

TEST_F(SchedulerTest, FastMutexAndSpinLockRaiseIrqlWhileHeld)
{
    FAST_MUTEX fast;
    ExInitializeFastMutex(&fast);
    ExAcquireFastMutex(&fast);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // Starts TRUE so that a thread which never tried the mutex fails the check.
    std::atomic<BOOLEAN> otherGotIt{TRUE};
    machine::ThreadObject* t = Spawn("other", [&] { otherGotIt = ExTryToAcquireFastMutex(&fast); });
    Join(t);
    EXPECT_FALSE(otherGotIt.load());
    ExReleaseFastMutex(&fast);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KSPIN_LOCK spin;
    KeInitializeSpinLock(&spin);
    KIRQL old;
    // old receives the level to go back to, and must be handed to KeReleaseSpinLock for the IRQL
    // to return to PASSIVE_LEVEL.
    KeAcquireSpinLock(&spin, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0)
        << "a zero time-out is allowed at DISPATCH_LEVEL";
    KeReleaseSpinLock(&spin, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SchedulerTest, SpinLockSerialisesThreads)
{
    KSPIN_LOCK spin;
    KeInitializeSpinLock(&spin);
    // Deliberately a plain integer: only the spin lock protects it. Four threads adding 2000 each
    // must give 8000, and a lost increment would leave less.
    int64_t counter = 0;
    std::vector<machine::ThreadObject*> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(Spawn("adder", [&] {
            for (int n = 0; n < 2000; ++n)
            {
                KIRQL old;
                KeAcquireSpinLock(&spin, &old);
                ++counter;
                KeReleaseSpinLock(&spin, old);
            }
        }));
    for (machine::ThreadObject* t : threads)
        Join(t);
    EXPECT_EQ(counter, 8000);
}

// ---- The serialised schedule: one thread at a time, the order from a seed. ----

// Boots a machine of its own with the serialised schedule and the given seed.
machine::MachineOptions Serialised(uint64_t seed)
{
    machine::MachineOptions options;
    options.schedule = machine::Schedule::Serialised;
    options.seed = seed;
    return options;
}

TEST(SerialisedSchedule, TimersDueAtOneInstantFireInTheOrderTheyWereSet)
{
    machine::Machine machine(Serialised(0));
    // Set in the reverse of their order in memory: the order they fire in must not follow addresses.
    KTIMER timers[2];
    // Needs no lock, because a serialised machine runs one thread at a time.
    std::vector<int> woken;
    std::vector<machine::ThreadObject*> threads;
    for (int i : {1, 0})
    {
        KeInitializeTimer(&timers[i]);
        KeSetTimer(&timers[i], Relative(Ms(10)), nullptr);
    }
    // The waiters start in the order 0, 1, the reverse of the order the timers were set, so the
    // result {1, 0} cannot come from thread start order either.
    for (int i : {0, 1})
        threads.push_back(Spawn("timer waiter", [&, i] {
            KeWaitForSingleObject(&timers[i], Executive, KernelMode, FALSE, nullptr);
            woken.push_back(i);
        }));
    for (machine::ThreadObject* t : threads)
        Join(t);
    EXPECT_EQ(woken, (std::vector<int>{1, 0}));
}

// Three threads that wake each other, sleep and take a mutex: what each did, when, in the order it happened, and
// how many threads ever ran at once.
struct Interleaving
{
    std::vector<std::string> steps;
    int mostAtOnce = 0;
};

Interleaving RunWorkload(uint64_t seed)
{
    machine::Machine machine(Serialised(seed));
    Interleaving result;
    std::atomic<int> running{0};
    KEVENT go;
    KMUTEX mutex;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KeInitializeMutex(&mutex, 0);
    auto step = [&](const std::string& name, int n) {
        // Raised on entry and lowered on exit, so two threads inside step together would read 2.
        // The unlocked writes to result rely on that not happening.
        const int now = ++running;
        result.mostAtOnce = std::max(result.mostAtOnce, now);
        result.steps.push_back(name + " " + std::to_string(n) + " at " + std::to_string(machine::Now()));
        --running;
    };
    std::vector<machine::ThreadObject*> threads;
    for (const std::string name : {"a", "b", "c"})
        threads.push_back(Spawn(name, [&, name] {
            // All three threads are held at a notification event, so a single set releases them
            // together and the seed decides who goes first.
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            for (int n = 0; n < 4; ++n)
            {
                // Recorded before and after taking the mutex, since either side of that wait may
                // change the order. Each thread adds 2 steps in each of 4 rounds, 24 in all.
                step(name, n);
                KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
                step(name, n);
                KeReleaseMutex(&mutex, FALSE);
                // Delays alternate 1, 2, 1, 2 ms, the same for each thread, so they become ready
                // at the same instants and the schedule has to choose between them.
                LARGE_INTEGER delay = Relative(Ms(1 + n % 2));
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
            }
        }));
    KeSetEvent(&go, 0, FALSE);
    for (machine::ThreadObject* t : threads)
        Join(t);
    return result;
}

TEST(SerialisedSchedule, OneSeedOneOutcomeAndAnotherSeedAnotherInterleaving)
{
    // A set keeps one copy of each distinct interleaving, so its size tells how many different
    // orders the 8 seeds gave.
    std::set<std::vector<std::string>> outcomes;
    for (uint64_t seed = 0; seed < 8; ++seed)
    {
        const Interleaving first = RunWorkload(seed);
        const Interleaving again = RunWorkload(seed);
        EXPECT_EQ(first.steps, again.steps) << "seed " << seed;
        EXPECT_EQ(first.mostAtOnce, 1) << "seed " << seed;
        outcomes.insert(first.steps);
    }
    EXPECT_GE(outcomes.size(), 4u) << "the seeds hardly change the interleaving";
    // Seed 0: each thread runs until it blocks, then the one that has waited longest.
    const std::vector<std::string> fixed = RunWorkload(0).steps;
    ASSERT_GE(fixed.size(), 3u);
    // Thread a records a step, takes the free mutex without blocking and records again. It first
    // blocks in its delay, and only then does b run.
    EXPECT_EQ(fixed[0], "a 0 at 0");
    EXPECT_EQ(fixed[1], "a 0 at 0");
    EXPECT_EQ(fixed[2], "b 0 at 0");
}

// A race planted on purpose: two threads add one to a counter, with a wake between the read and the write.
struct RaceOutcome
{
    int counter = 0;
    std::vector<std::string> trace;
};

RaceOutcome RunPlantedRace(uint64_t seed)
{
    machine::Machine machine(Serialised(seed));
    RaceOutcome outcome;
    KEVENT progress;
    KeInitializeEvent(&progress, NotificationEvent, FALSE);
    std::vector<machine::ThreadObject*> adders;
    for (const std::string name : {"a", "b"})
        adders.push_back(Spawn(name, [&, name] {
            // The lost update: a reads 0, the schedule switches to b, which reads 0 and writes 1,
            // then a writes 1 as well. The counter ends at 1 instead of 2.
            const int read = outcome.counter;
            outcome.trace.push_back(name + " read " + std::to_string(read));
            // No thread waits on this event. Setting it is a scheduling point, which is what opens
            // the gap between the read and the write.
            KeSetEvent(&progress, 0, FALSE);
            outcome.counter = read + 1;
            outcome.trace.push_back(name + " wrote " + std::to_string(read + 1));
        }));
    for (machine::ThreadObject* adder : adders)
        Join(adder);
    return outcome;
}

TEST(SerialisedSchedule, ExploringSchedulesFindsAPlantedRaceAndItsSeedReplaysIt)
{
    // Explored first, while this process has no other thread: the ThreadSanitizer build refuses threads in a child
    // forked from a process with several.
    const std::vector<machine::FailedSchedule> failed = machine::ExploreSchedules(1, 8, [](uint64_t seed) {
        const RaceOutcome outcome = RunPlantedRace(seed);
        // Returning 0 marks the schedule as passed and any other value as failed. The line printed
        // to stderr ends up in the failure's report, which is searched below.
        if (outcome.counter == 2)
            return 0;
        std::fprintf(stderr, "lost update: the counter is %d\n", outcome.counter);
        return 1;
    });
    // Must stop the test here, because the lines below call front() on the list.
    ASSERT_FALSE(failed.empty()) << "8 schedules did not find the lost update";
    EXPECT_NE(failed.front().report.find("lost update: the counter is 1"), std::string::npos) << failed.front().report;
    EXPECT_EQ(RunPlantedRace(0).counter, 2) << "the fixed order never shows the race";
    const RaceOutcome replayed = RunPlantedRace(failed.front().seed);
    EXPECT_EQ(replayed.counter, 1) << "seed " << failed.front().seed << " does not replay the race";
    // Comparing traces is stricter than comparing counters: the same seed must repeat every read
    // and write in order, not just lose an update again.
    EXPECT_EQ(RunPlantedRace(failed.front().seed).trace, replayed.trace);
}

TEST(SerialisedSchedule, HostMutexPutsSchedulingPointsOffUntilItIsReleased)
{
    for (uint64_t seed = 1; seed <= 16; ++seed)
    {
        machine::Machine machine(Serialised(seed));
        machine::HostMutex lock;
        bool inside = false;
        bool sawInside = false;
        KEVENT wake;
        KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
        machine::ThreadObject* other = Spawn("other", [&] {
            for (int n = 0; n < 8; ++n)
            {
                // Reads inside without taking the lock, so it can see true only if the schedule
                // switched threads in the middle of the locked section.
                sawInside = sawInside || inside;
                machine::SchedulingPoint();
            }
        });
        for (int n = 0; n < 8; ++n)
        {
            std::lock_guard guard(lock);
            inside = true;
            KeSetEvent(&wake, 0, FALSE); // a scheduling point, put off while the lock is held
            machine::SchedulingPoint();
            // Cleared before guard is destroyed, so a switch that was put off until the release
            // finds it false again.
            inside = false;
        }
        Join(other);
        EXPECT_FALSE(sawInside) << "seed " << seed << ": another thread ran while a host lock was held";
    }
}

TEST(SerialisedSchedule, YieldLetsASpinningThreadsPartnerRun)
{
    // Seed 0 is the strict case: a thread runs until it blocks, so a spinning thread that did not
    // yield would keep the setter from ever running.
    for (uint64_t seed : {0, 3})
    {
        machine::Machine machine(Serialised(seed));
        std::atomic<bool> flag{false};
        machine::ThreadObject* setter = Spawn("setter", [&] { flag = true; });
        while (!flag.load())
            machine::YieldThread();
        Join(setter);
    }
}

// Only one thread of a serialised machine runs at a time, so they all stay on one CPU (a hand-over then never wakes a
// thread on another); the booting thread's placement is its own again once the machine is down.
TEST(SerialisedSchedule, ItsThreadsShareOneCpuAndTheBootingThreadGetsItsPlacementBack)
{
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    // With one CPU, the pinned placement and the restored one would be the same, and the test
    // would prove nothing.
    if (CPU_COUNT(&before) < 2)
        GTEST_SKIP() << "this process runs on one CPU already";
    // Boots twice, so the second machine starts from the placement the first one gave back.
    for (int boot = 0; boot < 2; ++boot)
    {
        cpu_set_t booted, started;
        {
            machine::Machine machine(Serialised(0));
            ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof booted, &booted), 0);
            // Joined inside the scope, so started is filled in and the thread is gone before the
            // machine is destroyed.
            Join(Spawn("placed", [&] { pthread_getaffinity_np(pthread_self(), sizeof started, &started); }));
        }
        EXPECT_EQ(CPU_COUNT(&booted), 1);
        EXPECT_TRUE(CPU_EQUAL(&started, &booted));
        cpu_set_t after;
        ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &before)) << "boot " << boot;
    }
}

// ---- Host stops: where Windows would halt the machine, the host stops the test with a clear message. ----

using SchedulerDeathTest = HostTest;

void WaitForEachOther()
{
    // Static, so that the thread's lambda can name them without capturing.
    static KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    machine::ThreadObject* t = Spawn("partner", [] {
        KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&a, 0, FALSE);
    });
    // Main waits for a, which the partner sets only after b, which main sets only after this wait.
    // Neither wait has a time-out, so no passing of time can end it.
    KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&b, 0, FALSE);
    Join(t);
}

TEST_F(SchedulerDeathTest, DeadlockEndsWithAReportNamingEachWait)
{
    // The statement runs in a child process and its stderr is matched against the pattern. (.|\n)*
    // is used where the match must cross lines, so main's wait must be reported before partner's.
    EXPECT_DEATH(WaitForEachOther(),
                 "HOST STOP: HOST_DEADLOCK(.|\n)*thread 'main'.*KeWaitForSingleObject on any of notification event.*"
                 "no time-out(.|\n)*thread 'partner'");
}

TEST_F(SchedulerDeathTest, WindowsFaultsStopTheMachine)
{
    struct Case
    {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture and each builds the
        // objects it needs.
        void (*fault)();
        const char* stop;
    };
    const Case cases[] = {
        {"wait with a time-out at DISPATCH_LEVEL",
         [] {
             KSPIN_LOCK spin;
             KeInitializeSpinLock(&spin);
             KIRQL old;
             KeAcquireSpinLock(&spin, &old);
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             // Not zero on purpose: a zero time-out is accepted at DISPATCH_LEVEL, while one that
             // could block must stop the machine.
             LARGE_INTEGER timeout = Relative(Ms(1));
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"fast mutex acquired twice",
         [] {
             FAST_MUTEX m;
             ExInitializeFastMutex(&m);
             ExAcquireFastMutex(&m);
             ExAcquireFastMutex(&m);
         },
         "FAST_MUTEX_RECURSION"},
        {"fast mutex released without being held",
         [] {
             FAST_MUTEX m;
             ExInitializeFastMutex(&m);
             ExReleaseFastMutex(&m);
         },
         "FAST_MUTEX_NOT_OWNED"},
        {"spin lock released without being held",
         [] {
             KSPIN_LOCK spin;
             KeInitializeSpinLock(&spin);
             KeReleaseSpinLock(&spin, PASSIVE_LEVEL);
         },
         "SPIN_LOCK_NOT_OWNED"},
        {"wait on an event never initialised",
         [] {
             // Zeroed but never passed to KeInitializeEvent, so the wait must notice that this is
             // no event before it looks at any signal state.
             KEVENT e{};
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
         },
         "HOST_UNINITIALIZED_OBJECT"},
        {"mutex released by a thread that does not own it",
         [] {
             KMUTEX m;
             KeInitializeMutex(&m, 0);
             KeReleaseMutex(&m, FALSE);
         },
         "MUTEX_NOT_OWNED"},
        {"blocking wait while a host lock is held",
         [] {
             static machine::HostMutex lock;
             std::lock_guard guard(lock);
             // The sleep would block while guard still holds the lock, which could keep every
             // other user of the lock waiting.
             machine::Sleep100ns(Ms(1));
         },
         "HOST_WAIT_UNDER_LOCK"},
        {"wait outside the host while a host lock is held",
         [] {
             static machine::HostMutex lock;
             std::lock_guard guard(lock);
             machine::ExternalWait away("recv");
         },
         "HOST_WAIT_UNDER_LOCK"},
        {"host wait inside a wait outside the host",
         [] {
             // away stays in scope through the sleep, so the thread is still marked as waiting
             // outside the host when it asks for a host wait.
             machine::ExternalWait away("recv");
             machine::Sleep100ns(Ms(1));
         },
         "HOST_EXTERNAL_WAIT"},
        {"kernel handle closed twice",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, FALSE);
             // The value is built by hand, with the top bit set, and no call in this case handed
             // it out, so ZwClose must stop on it.
             ZwClose(reinterpret_cast<HANDLE>(uintptr_t(1) << 63 | 0x40));
         },
         "INVALID_KERNEL_HANDLE"},
    };
    for (const Case& c : cases)
    {
        // Adds the case's name to a failure message, since all the cases share the one
        // EXPECT_DEATH below.
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.fault(), std::string("HOST STOP: ") + c.stop);
    }
}

void LeaveAThreadRunning(machine::Machine& machine)
{
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // Gives up the reference without joining. The thread itself goes on, waiting for an event that
    // is never set.
    machine::ReleaseThread(
        Spawn("forgotten", [] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }));
    // Gives the new thread time to start and block, so it is in its wait when the machine goes
    // down.
    LARGE_INTEGER settle = Relative(Ms(1));
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    // Called directly so that the stop happens inside the death test's child process. The parent's
    // machine is untouched and is torn down by the fixture as usual.
    machine.~Machine();
}

TEST_F(SchedulerDeathTest, MachineShutDownWithThreadsStillRunningIsAFault)
{
    EXPECT_DEATH(LeaveAThreadRunning(machine_), "HOST_THREADS_LEFT(.|\n)*forgotten");
}

} // namespace

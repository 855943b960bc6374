// The host machine's scheduler: host threads, the points where it chooses which of them runs, and the rules every
// host primitive follows so that it is scheduled like the rest.
//
// Two schedules:
// - Serialised (the default, in virtual time): exactly one host thread runs at a time. At every scheduling point
//   the scheduler chooses the thread that runs next among those that can run, from a seed: seed 0 is a fixed order
//   (the running thread goes on until it blocks or yields, then the thread that has waited longest to run), any
//   other seed draws the choice at every point. The same seed gives the same run to the last frame and timestamp;
//   another seed explores another interleaving, so a race found once is replayed by its seed. The machine's threads
//   (and the threads they start) stay on the CPU the booting thread was on at boot until shutdown, since they never
//   run side by side.
// - Free: host threads really run in parallel (the ThreadSanitizer build, where the serialised schedule would hide
//   races from the sanitizer, and real time, where the command-line shell waits for its input outside the host).
//
// Scheduling points, where another thread may be chosen:
// - a wait that blocks (WaitForObjects, Sleep100ns, JoinThread): the next thread is chosen among those that can
//   run; when none can, virtual time jumps to the earliest deadline and those it wakes can run;
// - a wake: setting an event, releasing a semaphore or mutex, a timer set to a time already passed, a process
//   terminated: the caller and every thread that can run are candidates;
// - a wait that is satisfied at once (taking a free mutex, a signalled event) is a point before it acquires;
// - thread start (the new thread is a candidate at once) and thread exit;
// - SchedulingPoint() and YieldThread(), which the host calls where it hands work over without a dispatcher object:
//   spin-lock acquisition and release, request completion, a request presented to a queue's callback;
// - a wait outside the host (ExternalWait: a socket, a network library): the thread lets go of the run, which goes
//   to the next thread chosen, and on its return it is ready to run like a thread whose wait was satisfied. Where
//   no host thread can run meanwhile, the clock follows the steady clock. Such a run is the same for one seed in
//   everything the host decides; when the outside answers is the outside's.
//
// Rules for new host primitives (locks, condition variables, thread wrappers), which make them serialised for free:
// - A host thread blocks only in WaitForObjects (or what is built on it), never on std::mutex,
//   std::condition_variable, a sleep of the operating system or a spin on memory: in the serialised schedule the
//   thread that would release it could never run. What it waits for outside the host it waits for in an
//   ExternalWait, holding no HostMutex and calling nothing of the host meanwhile. Build blocking primitives on dispatcher objects (events,
//   semaphores, mutants; dispatcher.h); wake their waiters with SetEvent, ReleaseSemaphore or ReleaseMutant.
// - A loop that waits for another thread without blocking (a spin lock, a retry) calls YieldThread() each turn.
// - Threads that wait on host objects are host threads: the host starts its own with StartThread, and a native
//   thread (std::thread) that a host thread creates is announced and becomes one by itself (native_threads.cpp).
// - Host-internal data shared between threads is guarded by HostMutex, not std::mutex: scheduling points reached
//   while a thread holds one are put off until it holds none, so no thread is switched out with host state half
//   changed, and a blocking wait while holding one is a host stop.
// The test host.LocksThroughTheScheduler (cmake/CheckHostLocks.cmake) finds std::mutex, condition variables and the
// operating system's sleeps and yields in the code that runs on host threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace machine
{

enum class Schedule
{
    Serialised,
    Free,
};

// The schedule and seed a machine boots with unless its options say otherwise: MARLOK_SCHEDULE ("serialised" or
// "free") and MARLOK_SEED (a decimal number) in the environment, else the free schedule in a ThreadSanitizer build
// and the serialised one elsewhere, and seed 0.
Schedule DefaultSchedule();
uint64_t DefaultSeed();

// What the booted machine runs with (the free schedule in real time, whatever was asked).
Schedule CurrentSchedule();
uint64_t ScheduleSeed();
// "serialised schedule, seed 7" or "free schedule": the words every report of a failed run carries.
std::string DescribeSchedule();

struct Process;
struct ThreadObject;

// Host threads. The start routine runs on a new std::thread that counts as a host thread from this call on (and is
// a candidate to run at once). The routine, and all it captured, is destroyed on that thread, in the schedule, before
// the thread ends. The returned thread object is referenced for the caller: release it with ReleaseThread.
ThreadObject* StartThread(Process* process, const std::string& name, std::function<void()> body);
// Threads the host does not start itself (std::thread of product code, see native_threads.cpp): the creating host
// thread announces the thread before it exists, so that the scheduler counts it (and may choose it) from then on,
// and the new thread runs its routine as that host thread once it is chosen; an announced thread that could not be
// created is withdrawn on the creator's thread. The returned object is referenced for the caller, as with
// StartThread, and its routine goes as StartThread's does.
ThreadObject* AnnounceThread(Process* process, const std::string& name);
void RunAnnouncedThread(ThreadObject* thread, std::function<void()> body);
void WithdrawThread(ThreadObject* thread);
// Whether the calling thread is a host thread.
bool IsHostThread();
// Native threads created while one of these lives on the calling thread are the host's own (the machine's threads
// and their std::thread), not threads to announce.
struct NativeThreadScope
{
    NativeThreadScope();
    ~NativeThreadScope();
    NativeThreadScope(const NativeThreadScope&) = delete;
    NativeThreadScope& operator=(const NativeThreadScope&) = delete;
};
bool InNativeThreadScope();

// Waits (a host wait) until the thread has ended.
void JoinThread(ThreadObject* thread);
void ReleaseThread(ThreadObject* thread);
uint32_t ThreadId(const ThreadObject* thread);
ThreadObject* CurrentThread();
// Ends the calling host thread from anywhere in its call stack (PsTerminateSystemThread).
[[noreturn]] void ExitCurrentThread();

// The exit code of a host thread, as the surface that started it records it before the thread ends (the Win32
// start routine's result); 0 when nothing was recorded.
void SetThreadExitCode(ThreadObject* thread, uint32_t code);
uint32_t ThreadExitCode(const ThreadObject* thread);
bool ThreadHasEnded(const ThreadObject* thread);

// Waits for a virtual-time delay in 100 ns units (a host wait on nothing with a deadline).
void Sleep100ns(int64_t duration);

// A host thread that blocks outside the host (on a socket, inside a network library) says so for the length of
// that wait. It then counts as neither running nor blocked in a host wait: while it is away and every other host
// thread is blocked, the virtual clock follows the steady clock (host deadlines fall due at their real distance,
// neither jumped over nor frozen), and the machine is not deadlocked. Outside the host it must not touch host
// objects. `what` names the wait in reports.
class ExternalWait
{
  public:
    explicit ExternalWait(const char* what);
    ~ExternalWait();
    ExternalWait(const ExternalWait&) = delete;
    ExternalWait& operator=(const ExternalWait&) = delete;
};

// A point where the scheduler may run another thread before the caller goes on. No effect on a thread the host
// does not know, in the free schedule, or while the caller holds a HostMutex (the point is taken when it releases
// the last one).
void SchedulingPoint();
// Lets every other thread that can run go first: for loops that wait on another thread without blocking. In the
// free schedule, the operating system's yield.
void YieldThread();

// Schedule exploration: runs `run` once for every seed in [first, first + count), each in a child process of its
// own, so that a host stop or a crash under one seed does not end the others. `run` boots its own machine
// with the seed it is given and returns 0 when the run passed; what it writes to standard output is dropped. Gives
// the seeds whose run failed, each with what the run wrote to standard error.
struct FailedSchedule
{
    uint64_t seed;
    std::string report;
};
std::vector<FailedSchedule> ExploreSchedules(uint64_t first, uint64_t count,
                                             const std::function<int(uint64_t seed)>& run);

// A lock for host-internal data (std::mutex with the scheduler told): see the rules above. Usable with
// std::lock_guard, std::unique_lock and std::scoped_lock.
class HostMutex
{
  public:
    void lock()
    {
        mutex_.lock();
        EnterHostMutex();
    }
    bool try_lock()
    {
        if (!mutex_.try_lock())
            return false;
        EnterHostMutex();
        return true;
    }
    void unlock()
    {
        mutex_.unlock();
        LeaveHostMutex();
    }

  private:
    static void EnterHostMutex();
    static void LeaveHostMutex();

    std::mutex mutex_;
};

} // namespace machine

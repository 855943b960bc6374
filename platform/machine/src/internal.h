// Machine internals shared by the scheduler and the object manager.
#pragma once

#include "machine/dispatcher.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/security.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace machine
{

struct WaitBlock
{
    HostThread* thread;
    WaitObject* object;
    int index;
    WaitBlock* next;
    WaitBlock* prev;
};

// Where a thread of the serialised schedule waits to be chosen: the thread that hands it the run opens it once it
// has let go of the dispatcher lock, so that the chosen thread wakes straight into the run (one wake, one switch)
// instead of waking to wait for the lock, as a condition variable under that lock makes it do. Opened at most once
// before each pass.
class RunGate
{
  public:
    void Open();
    void Pass();

  private:
    std::atomic<uint32_t> open_{0};
};

struct HostThread
{
    std::string name;
    ThreadObject* object = nullptr;
    Process* process = nullptr;
    std::condition_variable wake; // the free schedule's wait
    RunGate run;                  // the serialised schedule's
    bool blocked = false;
    bool satisfied = false;
    WaitResult result{};
    WaitBlock blocks[kMaxWaitObjects]{};
    int blockCount = 0;
    bool waitAll = false;
    int64_t deadline = kInfinite;
    const char* what = nullptr;
    bool started = false;  // made by StartThread (not the booting thread)
    bool external = false; // in a wait outside the host (ExternalWait)
};

struct Process
{
    WaitObject wait; // signalled when the process has been terminated
    uint32_t id = 0;
    std::string name;
    std::map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 4;
    bool terminated = false;
    security::Token token = security::InteractiveUserToken(true);
};

struct ThreadObject
{
    WaitObject wait; // signalled when the thread has ended
    uint32_t id = 0;
    HostThread* host = nullptr; // null once ended
    Process* process = nullptr;
    std::string name;
    uint32_t exitCode = 0; // what the surface that started the thread recorded
};

struct MachineState
{
    std::mutex lock; // the dispatcher lock: guards every wait object, thread record and handle table
    bool booted = false;
    MachineOptions options;
    int running = 0; // host threads not blocked in a host wait
    std::vector<HostThread*> threads;
    // Serialised schedule: the one thread that runs, the threads that can run behind it (longest waiting first),
    // and the seed's generator.
    Schedule schedule = Schedule::Free;
    uint64_t seed = 0;
    uint64_t random = 0;
    HostThread* current = nullptr;
    std::deque<HostThread*> ready;
    std::atomic<int64_t> now{0};
    int64_t bootSystemTime = 0;
    std::chrono::steady_clock::time_point realStart;
    // Armed timers by due time, then by the order they were set in (never by address, which changes from run to run).
    std::set<std::tuple<int64_t, uint32_t, WaitObject*>> timers;
    uint32_t nextTimerSequence = 0;
    Process* system = nullptr;
    std::vector<Process*> processes;
    uint32_t nextProcessId = 8;
    uint32_t nextThreadId = 12;
    // Real mode: a service thread fires timers on the steady clock.
    std::thread timerService;
    std::condition_variable timerWake;
    bool stopTimerService = false;
    std::vector<std::function<void()>> shutdownHooks;
    // Host threads in a wait outside the host (a socket, a library's own wait). While every other host thread is
    // blocked and one of these waits, the virtual clock neither jumps nor stands still: the pacer moves it at the
    // steady clock's pace from the anchor it took when that started.
    int external = 0;
    std::thread pacer;
    std::condition_variable pacerWake;
    bool stopPacer = false;
    bool pacing = false;
    int64_t pacedFrom = 0;
    std::chrono::steady_clock::time_point pacedSince;
    // Serialised: every thread of the machine stays on the CPU the booting thread was on at boot (only one runs at
    // a time, and a hand-over to a thread on another CPU costs an inter-processor wake each time); the booting
    // thread's own placement before boot, given back at shutdown.
    bool oneCpu = false;
    cpu_set_t bootAffinity{};
    // Namespace: upper-cased name -> body.
    std::map<std::u16string, void*> names;
};

MachineState& State();
HostThread* Self();
// Native threads of StartThread that have not returned yet (they may outlive their machine by a little).
int RunningNativeThreads();

// Keeps native_threads.cpp, which nothing calls by name, in every program that links the machine.
void NativeThreadsLinked();

// Called with the lock held.
void SatisfyWaitersLocked(WaitObject* object);
// A handle to the object was taken out of its table; the reference it held is the caller's to drop.
void HandleClosedLocked(void* body);
void AdvanceIfIdleLocked();

} // namespace machine

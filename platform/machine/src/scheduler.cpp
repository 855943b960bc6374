// The clock, the scheduler and the dispatcher: host threads block in WaitForObjects, objects are handed to waiters
// in arrival order when they are signalled, and in virtual mode the clock moves to the earliest deadline once no
// host thread can run. In the serialised schedule one thread runs at a time: it hands the run to the next (chosen
// from the seed) at every scheduling point, and waits at its own gate until it is chosen again; the machine's threads
// stay on one CPU meanwhile.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/os_config.h"
#include "machine/pool.h"
#include "machine/registry.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace machine
{

// The gate's word: closed, open, or closed with its thread asleep on it (the one state whose opening needs a wake).
namespace
{
constexpr uint32_t kGateClosed = 0;
constexpr uint32_t kGateOpen = 1;
constexpr uint32_t kGateSleeping = 2;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}
} // namespace

void RunGate::Open()
{
    if (open_.exchange(kGateOpen, std::memory_order_release) == kGateSleeping)
        Futex(&open_, FUTEX_WAKE_PRIVATE, 1);
}

void RunGate::Pass()
{
    for (;;)
    {
        uint32_t seen = kGateOpen;
        if (open_.compare_exchange_strong(seen, kGateClosed, std::memory_order_acquire))
            return;
        if (seen == kGateClosed &&
            !open_.compare_exchange_strong(seen, kGateSleeping, std::memory_order_relaxed))
            continue; // opened meanwhile
        Futex(&open_, FUTEX_WAIT_PRIVATE, kGateSleeping);
    }
}

namespace
{

MachineState g_state;
thread_local HostThread* t_self = nullptr;
thread_local int t_nativeCreations = 0;
std::atomic<uint64_t> g_bootSerial{0};
std::atomic<int> g_osThreads{0}; // threads of StartThread whose native thread has not returned yet
// HostMutex locks the calling thread holds, and whether a scheduling point came while it held one.
thread_local int t_hostMutexes = 0;
thread_local bool t_pointPending = false;

// Thrown by ExitCurrentThread and caught at the bottom of the host thread.
struct ThreadExitSignal
{
};

const char* KindName(WaitKind kind)
{
    switch (kind)
    {
        case WaitKind::Uninitialized: return "uninitialised object";
        case WaitKind::NotificationEvent: return "notification event";
        case WaitKind::SynchronizationEvent: return "synchronization event";
        case WaitKind::Semaphore: return "semaphore";
        case WaitKind::Mutant: return "mutex";
        case WaitKind::NotificationTimer: return "notification timer";
        case WaitKind::SynchronizationTimer: return "synchronization timer";
        case WaitKind::Thread: return "thread";
        case WaitKind::Process: return "process";
    }
    return "?";
}

std::string DescribeObject(const WaitObject* object)
{
    std::ostringstream out;
    out << KindName(object->kind) << " @" << static_cast<const void*>(object);
    if (object->header != nullptr && !object->header->name.empty())
    {
        out << " \"";
        for (char16_t c : object->header->name)
            out << (c < 0x80 ? static_cast<char>(c) : '?');
        out << "\"";
    }
    if (object->kind == WaitKind::Thread)
    {
        auto* thread = reinterpret_cast<const ThreadObject*>(object);
        out << " '" << thread->name << "'";
    }
    return out.str();
}

std::string DescribeThreadsLocked()
{
    MachineState& s = g_state;
    std::ostringstream out;
    for (HostThread* t : s.threads)
    {
        out << "  thread '" << t->name << "' (" << (t->process ? t->process->name : "?") << "): ";
        if (t->external)
        {
            out << (t->what ? t->what : "wait") << " outside the host, in real time\n";
            continue;
        }
        if (!t->blocked)
        {
            out << (g_state.schedule == Schedule::Serialised && t != g_state.current ? "ready to run\n" : "running\n");
            continue;
        }
        out << (t->what ? t->what : "wait") << " ";
        if (t->blockCount == 0)
            out << "on nothing";
        else
            out << (t->waitAll ? "on all of " : "on any of ");
        for (int i = 0; i < t->blockCount; ++i)
            out << (i ? ", " : "") << DescribeObject(t->blocks[i].object);
        if (t->deadline == kInfinite)
            out << ", no time-out\n";
        else
            out << ", until " << t->deadline << "\n";
    }
    return out.str();
}

bool IsSignaledFor(const WaitObject* object, const HostThread* thread)
{
    if (object->kind == WaitKind::Mutant)
        return object->signalState > 0 || object->owner == thread;
    return object->signalState > 0;
}

void Acquire(WaitObject* object, HostThread* thread)
{
    switch (object->kind)
    {
        case WaitKind::SynchronizationEvent:
        case WaitKind::SynchronizationTimer: object->signalState = 0; break;
        case WaitKind::Semaphore: object->signalState--; break;
        case WaitKind::Mutant:
            object->signalState--;
            object->owner = thread;
            break;
        default: break;
    }
}

void Link(WaitBlock* block)
{
    WaitObject* object = block->object;
    block->next = nullptr;
    block->prev = object->waitersTail;
    if (object->waitersTail != nullptr)
        object->waitersTail->next = block;
    else
        object->waiters = block;
    object->waitersTail = block;
}

void Unlink(WaitBlock* block)
{
    WaitObject* object = block->object;
    if (block->prev != nullptr)
        block->prev->next = block->next;
    else
        object->waiters = block->next;
    if (block->next != nullptr)
        block->next->prev = block->prev;
    else
        object->waitersTail = block->prev;
    block->next = block->prev = nullptr;
}

void CompleteWaitLocked(HostThread* thread, WaitResultKind kind, int index)
{
    for (int i = 0; i < thread->blockCount; ++i)
        Unlink(&thread->blocks[i]);
    thread->blockCount = 0;
    thread->satisfied = true;
    thread->blocked = false;
    thread->result = WaitResult{kind, index};
    g_state.running++;
    // Serialised, the thread runs when it is chosen; free, at once.
    if (g_state.schedule == Schedule::Serialised)
        g_state.ready.push_back(thread);
    else
        thread->wake.notify_one();
}

bool AllSignaled(const HostThread* thread)
{
    for (int i = 0; i < thread->blockCount; ++i)
        if (!IsSignaledFor(thread->blocks[i].object, thread))
            return false;
    return true;
}

void ArmTimerLocked(WaitObject* timer)
{
    timer->timerSequence = g_state.nextTimerSequence++;
    g_state.timers.insert({timer->dueTime, timer->timerSequence, timer});
}

void DisarmTimerLocked(WaitObject* timer)
{
    g_state.timers.erase({timer->dueTime, timer->timerSequence, timer});
}

void FireTimerLocked(WaitObject* timer)
{
    DisarmTimerLocked(timer);
    timer->signalState = 1;
    if (timer->period > 0)
    {
        timer->dueTime += timer->period;
        ArmTimerLocked(timer);
    }
    else
        timer->timerArmed = 0;
    SatisfyWaitersLocked(timer);
}

void FireDueLocked()
{
    MachineState& s = g_state;
    const int64_t now = s.now.load();
    while (!s.timers.empty() && std::get<0>(*s.timers.begin()) <= now)
        FireTimerLocked(std::get<2>(*s.timers.begin()));
    for (HostThread* t : s.threads)
        if (t->blocked && !t->satisfied && t->deadline <= now)
            CompleteWaitLocked(t, WaitResultKind::Timeout, 0);
}

[[noreturn]] void DeadlockLocked()
{
    std::string report = "every host thread is blocked and nothing can wake them:\n" + DescribeThreadsLocked();
    BugCheck("HOST_DEADLOCK", report);
}

// The earliest deadline of a blocked thread or an armed timer.
int64_t NextDeadlineLocked()
{
    MachineState& s = g_state;
    int64_t next = kInfinite;
    for (HostThread* t : s.threads)
        if (t->blocked && t->deadline < next)
            next = t->deadline;
    if (!s.timers.empty() && std::get<0>(*s.timers.begin()) < next)
        next = std::get<0>(*s.timers.begin());
    return next;
}

// Moves virtual time to the next deadline and fires what is due there; a host stop when nothing has one.
void AdvanceClockLocked()
{
    MachineState& s = g_state;
    const int64_t next = NextDeadlineLocked();
    if (next == kInfinite)
        DeadlockLocked();
    if (next > s.now.load())
        s.now.store(next);
    FireDueLocked();
}

// ---- The serialised schedule ----

bool Serialised()
{
    return g_state.schedule == Schedule::Serialised;
}

// splitmix64: small, fast, and the same sequence on every machine for one seed.
uint64_t NextRandomLocked()
{
    uint64_t z = (g_state.random += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One of `count` candidates, drawn from the seed.
size_t DrawLocked(size_t count)
{
    return static_cast<size_t>(NextRandomLocked() % count);
}

HostThread* TakeReadyLocked(size_t index)
{
    std::deque<HostThread*>& ready = g_state.ready;
    HostThread* next = ready[index];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(index));
    return next;
}

// The thread that runs next when the caller cannot go on: the one waiting longest with seed 0, else drawn. When
// none can run, the clock moves to the next deadline; while a thread waits outside the host it may not jump, and
// there is none (the run is free until the pacer or the thread's return makes one ready).
HostThread* ChooseReadyLocked()
{
    MachineState& s = g_state;
    while (s.ready.empty())
    {
        if (s.external > 0)
            return nullptr;
        AdvanceClockLocked();
    }
    if (s.seed == 0 || s.ready.size() == 1)
        return TakeReadyLocked(0);
    return TakeReadyLocked(DrawLocked(s.ready.size()));
}

// Gives the run to `next`, whose gate the caller opens, or leaves it free (no host thread runs) and lets the pacer
// move the clock.
void GiveRunLocked(HostThread* next)
{
    MachineState& s = g_state;
    s.current = next;
    if (next == nullptr)
        s.pacerWake.notify_all();
}

void HandOverLocked(HostThread* next)
{
    GiveRunLocked(next);
    if (next != nullptr)
        next->run.Open();
}

// Waits, the lock let go, until the caller is given the run.
void AwaitRunLocked(std::unique_lock<std::mutex>& lock, HostThread* self)
{
    do
    {
        lock.unlock();
        self->run.Pass();
        lock.lock();
    } while (g_state.current != self);
}

// A free run goes to a thread that became ready without a host thread running: one woken by the pacer's clock or
// back from a wait outside the host.
void DispatchIfIdleLocked()
{
    MachineState& s = g_state;
    if (s.schedule == Schedule::Serialised && s.current == nullptr && !s.ready.empty())
        HandOverLocked(ChooseReadyLocked());
}

// Hands the run to `next` and waits until the caller is chosen again.
void RunNextLocked(std::unique_lock<std::mutex>& lock, HostThread* self, HostThread* next)
{
    MachineState& s = g_state;
    if (next == self)
        return;
    GiveRunLocked(next);
    // Opened once the lock is free: the chosen thread's first step is to take it.
    lock.unlock();
    if (next != nullptr)
        next->run.Open();
    self->run.Pass();
    lock.lock();
    while (s.current != self)
        AwaitRunLocked(lock, self);
}

void CheckRunningLocked(HostThread* self, const char* what)
{
    if (g_state.current != self)
        BugCheck("HOST_SCHEDULER",
                 std::string(what) + " on a thread that the serialised schedule has not chosen to run");
}

// A scheduling point where the caller could go on: it, or a thread ready to run, is chosen.
void PointLocked(std::unique_lock<std::mutex>& lock)
{
    MachineState& s = g_state;
    HostThread* self = t_self;
    if (!Serialised() || s.ready.empty())
        return;
    if (self == nullptr)
    {
        DispatchIfIdleLocked();
        return;
    }
    if (t_hostMutexes > 0)
    {
        t_pointPending = true;
        return;
    }
    CheckRunningLocked(self, "a scheduling point");
    if (s.seed == 0)
        return;
    const size_t pick = DrawLocked(s.ready.size() + 1);
    if (pick == s.ready.size())
        return;
    HostThread* next = TakeReadyLocked(pick);
    s.ready.push_back(self);
    RunNextLocked(lock, self, next);
}

// The caller is blocked: another thread runs until the caller's wait is satisfied and it is chosen again.
void BlockLocked(std::unique_lock<std::mutex>& lock, HostThread* self)
{
    CheckRunningLocked(self, "a blocking wait");
    RunNextLocked(lock, self, ChooseReadyLocked());
    if (!self->satisfied)
        BugCheck("HOST_SCHEDULER", "a blocked thread was chosen to run before its wait was satisfied");
}

int64_t ToInterruptTime(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - g_state.realStart).count() / 100;
}

std::chrono::steady_clock::time_point FromInterruptTime(int64_t t)
{
    return g_state.realStart + std::chrono::nanoseconds(t * 100);
}

void TimerServiceBody()
{
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    while (!s.stopTimerService)
    {
        s.now.store(ToInterruptTime(std::chrono::steady_clock::now()));
        FireDueLocked();
        if (s.timers.empty())
            s.timerWake.wait(lock);
        else
            s.timerWake.wait_until(lock, FromInterruptTime(std::get<0>(*s.timers.begin())));
    }
}

// Virtual mode: the clock's pace while a host thread waits outside the host and every other one is blocked.
void MoveClockAtRealPaceLocked()
{
    MachineState& s = g_state;
    if (!s.pacing)
        return;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                 s.pacedSince)
                                .count() /
                            100;
    if (s.pacedFrom + elapsed > s.now.load())
        s.now.store(s.pacedFrom + elapsed);
    FireDueLocked();
}

void PacerBody()
{
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    while (!s.stopPacer)
    {
        if (s.running > 0 || s.external == 0)
        {
            s.pacing = false;
            s.pacerWake.wait(lock);
            continue;
        }
        if (!s.pacing)
        {
            s.pacing = true;
            s.pacedFrom = s.now.load();
            s.pacedSince = std::chrono::steady_clock::now();
        }
        MoveClockAtRealPaceLocked();
        DispatchIfIdleLocked();
        if (s.running > 0)
            continue;
        const int64_t next = NextDeadlineLocked();
        if (next == kInfinite)
            s.pacerWake.wait(lock);
        else
            s.pacerWake.wait_until(lock, s.pacedSince + std::chrono::nanoseconds((next - s.pacedFrom) * 100));
    }
}

void CheckBooted(const char* what)
{
    if (!g_state.booted)
        BugCheck("HOST_NOT_BOOTED", std::string(what) + " called with no host machine booted");
}

HostThread* RegisterThreadLocked(Process* process, const std::string& name, ThreadObject* object)
{
    auto* host = new HostThread();
    host->name = name;
    host->process = process;
    host->object = object;
    object->host = host;
    g_state.threads.push_back(host);
    return host;
}

void UnregisterLocked(HostThread* host)
{
    MachineState& s = g_state;
    for (auto it = s.threads.begin(); it != s.threads.end(); ++it)
        if (*it == host)
        {
            s.threads.erase(it);
            break;
        }
    if (host->object != nullptr)
        host->object->host = nullptr;
}

ThreadObject* NewThreadObjectLocked(Process* process, const std::string& name)
{
    auto* thread = NewObject<ThreadObject>(&kThreadType);
    thread->wait.kind = WaitKind::Thread;
    thread->wait.header = HeaderOfBody(thread);
    thread->id = g_state.nextThreadId;
    g_state.nextThreadId += 4;
    thread->process = process;
    thread->name = name;
    return thread;
}

void DestroyProcess(void* body)
{
    static_cast<Process*>(body)->~Process();
}

void DestroyThread(void* body)
{
    static_cast<ThreadObject*>(body)->~ThreadObject();
}

Process* NewProcessLocked(const std::string& name, uint32_t id)
{
    auto* process = NewObject<Process>(&kProcessType);
    process->wait.kind = WaitKind::Process;
    process->wait.header = HeaderOfBody(process);
    process->id = id;
    process->name = name;
    g_state.processes.push_back(process);
    return process;
}

void CloseAllHandlesLocked(Process* process, std::vector<void*>& released)
{
    for (auto& [value, entry] : process->handles)
    {
        HandleClosedLocked(entry.body);
        released.push_back(entry.body);
    }
    process->handles.clear();
}

} // namespace

const ObjectType kProcessType{"Process", DestroyProcess};
const ObjectType kThreadType{"Thread", DestroyThread};

MachineState& State()
{
    return g_state;
}

HostThread* Self()
{
    return t_self;
}

int RunningNativeThreads()
{
    return g_osThreads.load();
}

const char* CurrentThreadNameForReport()
{
    return t_self != nullptr ? t_self->name.c_str() : "(not a host thread)";
}

void SatisfyWaitersLocked(WaitObject* object)
{
restart:
    for (WaitBlock* block = object->waiters; block != nullptr; block = block->next)
    {
        if (!IsSignaledFor(object, block->thread))
            continue;
        HostThread* thread = block->thread;
        if (!thread->waitAll)
        {
            Acquire(object, thread);
            CompleteWaitLocked(thread, WaitResultKind::Object, block->index);
            goto restart;
        }
        if (AllSignaled(thread))
        {
            for (int i = 0; i < thread->blockCount; ++i)
                Acquire(thread->blocks[i].object, thread);
            CompleteWaitLocked(thread, WaitResultKind::Object, 0);
            goto restart;
        }
    }
}

void AdvanceIfIdleLocked()
{
    MachineState& s = g_state;
    if (s.options.clock != ClockMode::Virtual)
        return;
    while (s.running == 0 && !s.threads.empty())
    {
        if (s.external > 0)
        {
            s.pacerWake.notify_all(); // the pacer moves the clock until the thread outside comes back
            return;
        }
        AdvanceClockLocked();
    }
}

// ---- Machine ----

namespace
{

// Filled by static initialisers, before any machine boots.
std::vector<std::function<void()>>& BootServices()
{
    static std::vector<std::function<void()>> services;
    return services;
}

// The threads a host thread starts inherit its CPU, so placing the booting thread places them all.
void KeepOnOneCpu(MachineState& s)
{
    const int cpu = sched_getcpu();
    if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof s.bootAffinity, &s.bootAffinity) != 0 ||
        !CPU_ISSET(cpu, &s.bootAffinity) || CPU_COUNT(&s.bootAffinity) == 1)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    s.oneCpu = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

} // namespace

Machine::Machine(const MachineOptions& options)
{
    NativeThreadsLinked();
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.booted)
        BugCheck("HOST_ALREADY_BOOTED", "a host machine is already running");
    if (t_self != nullptr)
        BugCheck("HOST_ALREADY_BOOTED", "the booting thread is already a host thread");
    s.options = options;
    s.schedule = options.clock == ClockMode::Real ? Schedule::Free : options.schedule;
    s.seed = options.seed;
    s.random = options.seed;
    s.ready.clear();
    s.nextTimerSequence = 0;
    s.booted = true;
    g_bootSerial.fetch_add(1);
    // Every boot starts from a fresh machine: Windows release, pool faults and registry as after installation.
    ResetOsConfig();
    pool::ClearInjectedFailures();
    TheRegistry().Clear();
    TheRegistry().ClearInjectedFailures();
    s.running = 0;
    s.now.store(0);
    s.realStart = std::chrono::steady_clock::now();
    s.nextProcessId = 8;
    s.nextThreadId = 12;
    constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL; // 1970-01-01 in 100 ns units since 1601
    if (options.bootSystemTime != 0)
        s.bootSystemTime = options.bootSystemTime;
    else if (options.clock == ClockMode::Virtual)
        s.bootSystemTime = kUnixEpochAsSystemTime + 1767225600LL * 10000000LL; // 2026-01-01 00:00:00 UTC
    else
        s.bootSystemTime = kUnixEpochAsSystemTime + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                            .count() /
                                                        100;
    s.system = NewProcessLocked("System", 4);
    Process* mainProcess = NewProcessLocked(options.mainProcessName, s.nextProcessId);
    s.nextProcessId += 4;
    ThreadObject* mainThread = NewThreadObjectLocked(mainProcess, options.mainThreadName);
    t_self = RegisterThreadLocked(mainProcess, options.mainThreadName, mainThread);
    s.current = t_self;
    s.running = 1;
    if (s.schedule == Schedule::Serialised)
        KeepOnOneCpu(s);
    if (options.clock == ClockMode::Real)
    {
        s.stopTimerService = false;
        NativeThreadScope native;
        s.timerService = std::thread(TimerServiceBody);
    }
    lock.unlock();
    if (options.startServices)
        for (const std::function<void()>& start : BootServices())
            start();
}

Machine::~Machine()
{
    MachineState& s = g_state;
    for (;;)
    {
        std::function<void()> hook;
        {
            std::unique_lock<std::mutex> lock(s.lock);
            if (s.shutdownHooks.empty())
                break;
            hook = std::move(s.shutdownHooks.back());
            s.shutdownHooks.pop_back();
        }
        hook();
    }
    std::vector<void*> released;
    {
        std::unique_lock<std::mutex> lock(s.lock);
        if (s.threads.size() != 1 || s.threads.front() != t_self)
        {
            std::string report = "the machine is shut down while host threads still run:\n" + DescribeThreadsLocked();
            BugCheck("HOST_THREADS_LEFT", report);
        }
        if (s.timerService.joinable())
        {
            s.stopTimerService = true;
            s.timerWake.notify_all();
            lock.unlock();
            s.timerService.join();
            lock.lock();
        }
        if (s.pacer.joinable())
        {
            s.stopPacer = true;
            s.pacerWake.notify_all();
            lock.unlock();
            s.pacer.join();
            lock.lock();
        }
        s.external = 0;
        s.pacing = false;
        HostThread* self = t_self;
        UnregisterLocked(self);
        released.push_back(self->object);
        delete self;
        t_self = nullptr;
        s.timers.clear();
        for (Process* p : s.processes)
        {
            CloseAllHandlesLocked(p, released);
            released.push_back(p);
        }
        s.processes.clear();
        s.system = nullptr;
        s.running = 0;
        s.current = nullptr;
        s.ready.clear();
    }
    for (void* body : released)
        DereferenceObject(body);
    std::unique_lock<std::mutex> lock(s.lock);
    if (!s.names.empty())
    {
        std::string list;
        for (auto& [name, body] : s.names)
            list += " " + std::string(name.begin(), name.end());
        s.names.clear();
        s.booted = false;
        BugCheck("HOST_OBJECTS_LEFT", "named objects outlive the machine:" + list);
    }
    if (s.oneCpu)
        pthread_setaffinity_np(pthread_self(), sizeof s.bootAffinity, &s.bootAffinity);
    s.oneCpu = false;
    s.booted = false;
}

bool RegisterBootService(std::function<void()> start)
{
    BootServices().push_back(std::move(start));
    return true;
}

void AtShutdown(std::function<void()> hook)
{
    CheckBooted("AtShutdown");
    std::unique_lock<std::mutex> lock(g_state.lock);
    g_state.shutdownHooks.push_back(std::move(hook));
}

bool IsBooted()
{
    return g_state.booted;
}

uint64_t BootSerial()
{
    return g_bootSerial.load();
}

ClockMode CurrentClockMode()
{
    return g_state.options.clock;
}

int64_t Now()
{
    MachineState& s = g_state;
    if (s.options.clock == ClockMode::Real && s.booted)
        return ToInterruptTime(std::chrono::steady_clock::now());
    return s.now.load();
}

int64_t SystemTime()
{
    return g_state.bootSystemTime + Now();
}

int64_t BootSystemTime()
{
    return g_state.bootSystemTime;
}

uint32_t TimeIncrement()
{
    return g_state.options.timeIncrement;
}

// ---- Processes ----

Process* SystemProcess()
{
    return g_state.system;
}

Process* CreateProcess(const std::string& name)
{
    CheckBooted("CreateProcess");
    std::unique_lock<std::mutex> lock(g_state.lock);
    Process* process = NewProcessLocked(name, g_state.nextProcessId);
    g_state.nextProcessId += 4;
    return process;
}

void TerminateProcess(Process* process)
{
    std::vector<void*> released;
    {
        std::unique_lock<std::mutex> lock(g_state.lock);
        CloseAllHandlesLocked(process, released);
        process->terminated = true;
        process->wait.signalState = 1;
        SatisfyWaitersLocked(&process->wait);
        PointLocked(lock);
    }
    for (void* body : released)
        DereferenceObject(body);
}

Process* CurrentProcess()
{
    if (t_self != nullptr)
        return t_self->process;
    return g_state.system;
}

Process* ReferenceProcessById(uint32_t id)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    for (Process* process : g_state.processes)
        if (process->id == id && !process->terminated)
        {
            HeaderOfBody(process)->references.fetch_add(1);
            return process;
        }
    return nullptr;
}

uint32_t ProcessId(const Process* process)
{
    return process->id;
}

const std::string& ProcessName(const Process* process)
{
    return process->name;
}

// ---- Threads ----

ThreadObject* AnnounceThread(Process* process, const std::string& name)
{
    CheckBooted("AnnounceThread");
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    ThreadObject* object = NewThreadObjectLocked(process, name);
    ReferenceObject(object); // the caller's reference; the thread holds the first one
    HostThread* host = RegisterThreadLocked(process, name, object);
    host->started = true;
    s.running++; // counts from now, so the clock cannot move before the thread first runs
    if (Serialised())
        s.ready.push_back(host); // a candidate at once: it waits for its turn in RunAnnouncedThread
    return object;
}

namespace
{

// The thread's end as its joiners see it: signalled, gone from the scheduler, its record freed. `ran`: on the thread
// itself, which hands the run on in the serialised schedule; else withdrawn on its creator's thread, which goes on.
void EndAnnouncedThread(ThreadObject* object, bool ran)
{
    HostThread* host = object->host;
    MachineState& st = g_state;
    // Read under the lock: once the joiner is woken, the machine may shut down and the next one boot meanwhile.
    bool serialised = false;
    {
        std::unique_lock<std::mutex> lock(st.lock);
        serialised = st.schedule == Schedule::Serialised;
        object->wait.signalState = 1;
        SatisfyWaitersLocked(&object->wait);
        UnregisterLocked(host);
        if (!ran)
            std::erase(st.ready, host);
        st.running--;
        if (!serialised)
            AdvanceIfIdleLocked();
    }
    // The last reference may go here: in the serialised schedule, while this thread still holds the run.
    DereferenceObject(object);
    if (ran && serialised)
    {
        std::unique_lock<std::mutex> lock(st.lock);
        HandOverLocked(ChooseReadyLocked());
    }
    delete host;
}

} // namespace

void RunAnnouncedThread(ThreadObject* object, std::function<void()> body)
{
    HostThread* host = object->host;
    t_self = host;
    MachineState& s = g_state;
    if (s.schedule == Schedule::Serialised)
    {
        std::unique_lock<std::mutex> lock(s.lock);
        AwaitRunLocked(lock, host);
    }
    try
    {
        body();
    }
    catch (const ThreadExitSignal&)
    {
    }
    // What the routine holds (a lambda's captures: shared objects, handles, guards) goes here, in the schedule and
    // before any joiner wakes; left to the native thread's end, it would go after the run was handed on, beside the
    // next thread, at a moment only the operating system decides.
    body = nullptr;
    t_self = nullptr;
    EndAnnouncedThread(object, true);
}

void WithdrawThread(ThreadObject* object)
{
    EndAnnouncedThread(object, false);
}

ThreadObject* StartThread(Process* process, const std::string& name, std::function<void()> body)
{
    ThreadObject* object = AnnounceThread(process, name);
    {
        NativeThreadScope native;
        g_osThreads.fetch_add(1);
        std::thread([object, body = std::move(body)]() mutable {
            RunAnnouncedThread(object, std::move(body));
            g_osThreads.fetch_sub(1);
        }).detach();
    }
    std::unique_lock<std::mutex> lock(g_state.lock);
    PointLocked(lock);
    return object;
}

void JoinThread(ThreadObject* thread)
{
    WaitObject* objects[1] = {&thread->wait};
    WaitForObjects(objects, 1, false, kInfinite, "JoinThread");
}

void ReleaseThread(ThreadObject* thread)
{
    DereferenceObject(thread);
}

uint32_t ThreadId(const ThreadObject* thread)
{
    return thread->id;
}

ThreadObject* CurrentThread()
{
    return t_self != nullptr ? t_self->object : nullptr;
}

void ExitCurrentThread()
{
    if (t_self == nullptr || !t_self->started)
        BugCheck("HOST_THREAD_EXIT", "only a thread the host started can end itself this way");
    throw ThreadExitSignal{};
}

void SetThreadExitCode(ThreadObject* thread, uint32_t code)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    thread->exitCode = code;
}

uint32_t ThreadExitCode(const ThreadObject* thread)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    return thread->exitCode;
}

bool ThreadHasEnded(const ThreadObject* thread)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    return thread->wait.signalState != 0;
}

ExternalWait::ExternalWait(const char* what)
{
    CheckBooted(what);
    HostThread* self = t_self;
    if (self == nullptr)
        BugCheck("NOT_A_HOST_THREAD", std::string(what) + " called on a thread the host does not know");
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    if (self->external)
        BugCheck("HOST_EXTERNAL_WAIT", std::string(what) + " inside another wait outside the host");
    // The thread that waits for this one to let go of a host lock would hold the run until it comes back.
    if (t_hostMutexes > 0)
        BugCheck("HOST_WAIT_UNDER_LOCK", std::string(what) + " waits outside the host while its thread holds a host lock");
    if (Serialised())
        CheckRunningLocked(self, what);
    self->external = true;
    self->what = what;
    s.external++;
    s.running--;
    if (s.options.clock == ClockMode::Virtual && !s.pacer.joinable())
    {
        s.stopPacer = false;
        NativeThreadScope native;
        s.pacer = std::thread(PacerBody);
    }
    // Serialised, the run goes on without this thread while it is away.
    if (Serialised())
        HandOverLocked(ChooseReadyLocked());
    else
        AdvanceIfIdleLocked();
}

ExternalWait::~ExternalWait()
{
    HostThread* self = t_self;
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    // Back in the host: the time this wait took in real time has passed on the clock too.
    MoveClockAtRealPaceLocked();
    s.pacing = false;
    self->external = false;
    self->what = nullptr;
    s.external--;
    s.running++;
    s.pacerWake.notify_all();
    // Serialised, the thread is ready to run like one whose wait was satisfied, and runs when it is chosen.
    if (Serialised())
    {
        s.ready.push_back(self);
        DispatchIfIdleLocked();
        AwaitRunLocked(lock, self);
    }
}

void Sleep100ns(int64_t duration)
{
    const int64_t now = Now();
    const int64_t deadline = duration >= kInfinite - now ? kInfinite : now + (duration < 0 ? 0 : duration);
    WaitForObjects(nullptr, 0, false, deadline, "Sleep");
}

std::string DescribeThreads()
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    return DescribeThreadsLocked();
}

NativeThreadScope::NativeThreadScope()
{
    ++t_nativeCreations;
}

NativeThreadScope::~NativeThreadScope()
{
    --t_nativeCreations;
}

bool InNativeThreadScope()
{
    return t_nativeCreations > 0;
}

bool IsHostThread()
{
    return t_self != nullptr;
}

// ---- Scheduling points ----

namespace
{

Schedule ScheduleFromEnvironment()
{
    if (const char* text = std::getenv("MARLOK_SCHEDULE"))
    {
        const std::string name = text;
        if (name == "free")
            return Schedule::Free;
        if (name == "serialised" || name == "serialized")
            return Schedule::Serialised;
        BugCheck("HOST_INVALID_ARGUMENT", "MARLOK_SCHEDULE=" + name + ": the schedule is serialised or free");
    }
#if defined(__SANITIZE_THREAD__)
    return Schedule::Free;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return Schedule::Free;
#endif
#endif
    return Schedule::Serialised;
}

} // namespace

Schedule DefaultSchedule()
{
    static const Schedule schedule = ScheduleFromEnvironment();
    return schedule;
}

uint64_t DefaultSeed()
{
    static const uint64_t seed = [] {
        const char* text = std::getenv("MARLOK_SEED");
        if (text == nullptr || *text == 0)
            return uint64_t{0};
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (*end != 0)
            BugCheck("HOST_INVALID_ARGUMENT", std::string("MARLOK_SEED=") + text + ": the seed is a decimal number");
        return uint64_t{value};
    }();
    return seed;
}

Schedule CurrentSchedule()
{
    return g_state.schedule;
}

uint64_t ScheduleSeed()
{
    return g_state.seed;
}

std::string DescribeSchedule()
{
    if (g_state.schedule == Schedule::Free)
        return "free schedule";
    return "serialised schedule, seed " + std::to_string(g_state.seed);
}

void SchedulingPoint()
{
    // Seed 0 goes on with the caller at every point where it could go on.
    if (t_self == nullptr || !Serialised() || g_state.seed == 0)
        return;
    std::unique_lock<std::mutex> lock(g_state.lock);
    PointLocked(lock);
}

void YieldThread()
{
    HostThread* self = t_self;
    if (self == nullptr || !Serialised())
    {
        std::this_thread::yield();
        return;
    }
    if (t_hostMutexes > 0)
        BugCheck("HOST_WAIT_UNDER_LOCK", "a thread yields to others while it holds a host lock they may need");
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    if (s.ready.empty())
        return;
    CheckRunningLocked(self, "YieldThread");
    HostThread* next = TakeReadyLocked(s.seed == 0 || s.ready.size() == 1 ? 0 : DrawLocked(s.ready.size()));
    s.ready.push_back(self);
    RunNextLocked(lock, self, next);
}

void HostMutex::EnterHostMutex()
{
    ++t_hostMutexes;
}

void HostMutex::LeaveHostMutex()
{
    if (--t_hostMutexes == 0 && t_pointPending)
    {
        t_pointPending = false;
        SchedulingPoint();
    }
}

// ---- Dispatcher ----

void InitEvent(WaitObject* object, bool notification, bool signalled)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    *object = WaitObject{};
    object->kind = notification ? WaitKind::NotificationEvent : WaitKind::SynchronizationEvent;
    object->signalState = signalled ? 1 : 0;
}

void InitSemaphore(WaitObject* object, int32_t count, int32_t limit)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    *object = WaitObject{};
    object->kind = WaitKind::Semaphore;
    object->signalState = count;
    object->limit = limit;
}

void InitMutant(WaitObject* object)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    *object = WaitObject{};
    object->kind = WaitKind::Mutant;
    object->signalState = 1;
}

void InitTimer(WaitObject* object, bool notification)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    if (object->timerArmed)
        DisarmTimerLocked(object);
    *object = WaitObject{};
    object->kind = notification ? WaitKind::NotificationTimer : WaitKind::SynchronizationTimer;
}

bool IsInitialized(const WaitObject* object)
{
    return object->kind != WaitKind::Uninitialized;
}

WaitResult WaitForObjects(WaitObject* const* objects, int count, bool waitAll, int64_t deadline, const char* what)
{
    CheckBooted(what);
    HostThread* self = t_self;
    if (self == nullptr)
        BugCheck("NOT_A_HOST_THREAD", std::string(what) + " called on a thread the host does not know");
    if (count < 0 || count > kMaxWaitObjects)
        BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", std::string(what) + ": too many objects");
    if (self->external)
        BugCheck("HOST_EXTERNAL_WAIT", std::string(what) + " waits in the host while its thread waits outside it");
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    for (int i = 0; i < count; ++i)
        if (objects[i] == nullptr || objects[i]->kind == WaitKind::Uninitialized)
            BugCheck("HOST_UNINITIALIZED_OBJECT", std::string(what) + " waits on an object that was never initialised");
    // Another thread may take what the caller is about to acquire.
    PointLocked(lock);

    // Satisfied at once?
    if (count > 0)
    {
        if (waitAll)
        {
            bool all = true;
            for (int i = 0; i < count && all; ++i)
                all = IsSignaledFor(objects[i], self);
            if (all)
            {
                for (int i = 0; i < count; ++i)
                    Acquire(objects[i], self);
                return WaitResult{WaitResultKind::Object, 0};
            }
        }
        else
        {
            for (int i = 0; i < count; ++i)
                if (IsSignaledFor(objects[i], self))
                {
                    Acquire(objects[i], self);
                    return WaitResult{WaitResultKind::Object, i};
                }
        }
    }
    const int64_t now =
        s.options.clock == ClockMode::Real ? ToInterruptTime(std::chrono::steady_clock::now()) : s.now.load();
    if (deadline <= now)
        return WaitResult{WaitResultKind::Timeout, 0};
    if (t_hostMutexes > 0)
        BugCheck("HOST_WAIT_UNDER_LOCK", std::string(what) + " blocks while its thread holds a host lock");

    self->blockCount = count;
    self->waitAll = waitAll;
    self->deadline = deadline;
    self->what = what;
    self->satisfied = false;
    for (int i = 0; i < count; ++i)
    {
        self->blocks[i] = WaitBlock{self, objects[i], i, nullptr, nullptr};
        Link(&self->blocks[i]);
    }
    self->blocked = true;
    s.running--;
    if (Serialised())
        BlockLocked(lock, self);
    else
        AdvanceIfIdleLocked();
    while (!self->satisfied)
    {
        if (s.options.clock == ClockMode::Real && deadline != kInfinite)
        {
            self->wake.wait_until(lock, FromInterruptTime(deadline));
            if (!self->satisfied && ToInterruptTime(std::chrono::steady_clock::now()) >= deadline)
                CompleteWaitLocked(self, WaitResultKind::Timeout, 0);
        }
        else
            self->wake.wait(lock);
    }
    self->what = nullptr;
    self->deadline = kInfinite;
    return self->result;
}

int32_t SetEvent(WaitObject* event)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    if (event->kind != WaitKind::NotificationEvent && event->kind != WaitKind::SynchronizationEvent)
        BugCheck("HOST_OBJECT_TYPE", "SetEvent on " + DescribeObject(event));
    const int32_t previous = event->signalState;
    event->signalState = 1;
    SatisfyWaitersLocked(event);
    PointLocked(lock);
    return previous;
}

int32_t ResetEvent(WaitObject* event)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    if (event->kind != WaitKind::NotificationEvent && event->kind != WaitKind::SynchronizationEvent)
        BugCheck("HOST_OBJECT_TYPE", "ResetEvent on " + DescribeObject(event));
    const int32_t previous = event->signalState;
    event->signalState = 0;
    return previous;
}

int32_t ReadState(const WaitObject* object)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    if (object->kind == WaitKind::Uninitialized)
        BugCheck("HOST_UNINITIALIZED_OBJECT", "state read of an object that was never initialised");
    return object->signalState;
}

bool ReleaseSemaphore(WaitObject* semaphore, int32_t count, int32_t* previous)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    if (semaphore->kind != WaitKind::Semaphore)
        BugCheck("HOST_OBJECT_TYPE", "ReleaseSemaphore on " + DescribeObject(semaphore));
    if (previous != nullptr)
        *previous = semaphore->signalState;
    if (count <= 0 || semaphore->signalState > semaphore->limit - count)
        return false;
    semaphore->signalState += count;
    SatisfyWaitersLocked(semaphore);
    PointLocked(lock);
    return true;
}

bool ReleaseMutant(WaitObject* mutant, int32_t* previous)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    if (mutant->kind != WaitKind::Mutant)
        BugCheck("HOST_OBJECT_TYPE", "ReleaseMutant on " + DescribeObject(mutant));
    if (previous != nullptr)
        *previous = mutant->signalState;
    if (mutant->owner != t_self || mutant->signalState > 0)
        return false;
    mutant->signalState++;
    if (mutant->signalState > 0)
    {
        mutant->owner = nullptr;
        SatisfyWaitersLocked(mutant);
    }
    PointLocked(lock);
    return true;
}

bool OwnsMutant(const WaitObject* mutant)
{
    std::unique_lock<std::mutex> lock(g_state.lock);
    return mutant->signalState <= 0 && mutant->owner == t_self;
}

bool SetTimer(WaitObject* timer, int64_t dueTime, int64_t period)
{
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    if (timer->kind != WaitKind::NotificationTimer && timer->kind != WaitKind::SynchronizationTimer)
        BugCheck("HOST_OBJECT_TYPE", "SetTimer on " + DescribeObject(timer));
    const bool wasArmed = timer->timerArmed != 0;
    if (wasArmed)
        DisarmTimerLocked(timer);
    timer->signalState = 0;
    timer->dueTime = dueTime;
    timer->period = period;
    timer->timerArmed = 1;
    ArmTimerLocked(timer);
    s.timerWake.notify_all();
    if (dueTime <= Now())
    {
        FireTimerLocked(timer);
        PointLocked(lock);
    }
    return wasArmed;
}

bool CancelTimer(WaitObject* timer)
{
    MachineState& s = g_state;
    std::unique_lock<std::mutex> lock(s.lock);
    const bool wasArmed = timer->timerArmed != 0;
    if (wasArmed)
        DisarmTimerLocked(timer);
    timer->timerArmed = 0;
    return wasArmed;
}

} // namespace machine

// The host machine: one clock, one scheduler, host threads in simulated processes, and the objects they wait on.
//
// Virtual time: the clock stands still while any host thread can run and jumps to the earliest deadline once every
// host thread is blocked in a host wait, so long time-outs cost no wall time and every run is the same. When every
// host thread is blocked and nothing has a deadline, the machine stops with a report of what each thread waits for.
// Real time: waits use the steady clock (interactive use).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace machine
{

enum class ClockMode
{
    Virtual,
    Real,
};

struct MachineOptions
{
    ClockMode clock = ClockMode::Virtual;
    // System time at boot, 100 ns units since 1601-01-01 UTC. 0 picks 2026-01-01 00:00 UTC in virtual mode and the
    // wall clock in real mode.
    int64_t bootSystemTime = 0;
    // Length of one system tick in 100 ns units (15.625 ms, the usual Windows tick).
    uint32_t timeIncrement = 156250;
    // Name of the process the booting thread belongs to.
    std::string mainProcessName = "test";
    std::string mainThreadName = "main";
};

struct Process;
struct ThreadObject;

// Boots the machine for the lifetime of the object and makes the calling thread a host thread. One machine at a
// time. Destroying it while other host threads still run, or with objects still named, is a host stop: tests must
// end what they start.
class Machine
{
  public:
    explicit Machine(const MachineOptions& options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
};

bool IsBooted();

// Runs `hook` when the machine shuts down, on the booting thread, before the check that every other host thread
// has ended (so a hook may still run host threads): last registered, first run. Hooks are dropped after they ran.
void AtShutdown(std::function<void()> hook);
ClockMode CurrentClockMode();
// Counts boots of the machine in this process (1 for the first), so that host state kept outside the machine can
// tell that a new machine has started.
uint64_t BootSerial();

// Time since boot in 100 ns units (the interrupt time).
int64_t Now();
// System time: 100 ns units since 1601-01-01 UTC.
int64_t SystemTime();
int64_t BootSystemTime();
uint32_t TimeIncrement();

// Processes. The System process exists while the machine is booted; others are made by tests and hosts.
Process* SystemProcess();
Process* CreateProcess(const std::string& name);
// Ends a process: closes every handle in its table (as Windows does when the last thread of a process exits).
void TerminateProcess(Process* process);
Process* CurrentProcess();
// The process with this id, referenced for the caller (DereferenceObject), or null.
Process* ReferenceProcessById(uint32_t id);
uint32_t ProcessId(const Process* process);
const std::string& ProcessName(const Process* process);

// Host threads. The start routine runs on a new std::thread that counts as a host thread from this call on.
// The returned thread object is referenced for the caller: release it with ReleaseThread.
ThreadObject* StartThread(Process* process, const std::string& name, std::function<void()> body);
// Threads the host does not start itself (std::thread of product code, see native_threads.cpp): the creating host
// thread announces the thread before it exists, so that the scheduler counts it from then on, and the new thread
// runs its routine as that host thread; an announced thread that could not be created is withdrawn on the creator's
// thread. The returned object is referenced for the caller, as with StartThread.
ThreadObject* AnnounceThread(Process* process, const std::string& name);
void RunAnnouncedThread(ThreadObject* thread, const std::function<void()>& body);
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

// What every host thread is doing now, one line each; the same text the deadlock report prints.
std::string DescribeThreads();

} // namespace machine

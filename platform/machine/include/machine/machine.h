// The host machine: one clock, one scheduler, host threads in simulated processes, and the objects they wait on.
//
// Virtual time: the clock stands still while any host thread can run and jumps to the earliest deadline once every
// host thread is blocked in a host wait, so long time-outs cost no wall time. With the serialised schedule
// (scheduler.h) one seed gives one outcome. When every host thread is blocked and nothing has a deadline, the
// machine stops with a report of what each thread waits for. Real time: waits use the steady clock (interactive
// use), with the free schedule.
#pragma once

#include "machine/scheduler.h"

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
    // Whether the services registered with RegisterBootService start with the machine, as the system's do.
    bool startServices = true;
    // Which thread runs when (scheduler.h); real time always runs the free schedule.
    Schedule schedule = DefaultSchedule();
    uint64_t seed = DefaultSeed();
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
// Registers a service that starts at the end of every boot (unless MachineOptions::startServices is off), on the
// booting thread, in the order registered; a part of the host registers its service once, from a static
// initialiser, and it stops the service with AtShutdown. Returns true, so that a static can hold the registration.
bool RegisterBootService(std::function<void()> start);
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

// What every host thread is doing now, one line each; the same text the deadlock report prints.
std::string DescribeThreads();

} // namespace machine

// The host's equivalent of a system stop: where Windows would halt the machine (a wait at raised IRQL, a lock
// released that is not held, pool freed twice), the host prints what happened and aborts the process, so the
// failing test shows the fault at the point it happened instead of somewhere later.
#pragma once

#include <string>

namespace machine
{

// Prints "*** HOST STOP: <code>: <message>", the calling thread's host name and the schedule (its seed replays
// the run) to stderr, then aborts.
[[noreturn]] void BugCheck(const char* code, const std::string& message);

} // namespace machine

#include "machine/bugcheck.h"

#include "machine/machine.h"

#include <cstdio>
#include <cstdlib>

namespace machine
{

// Defined by the scheduler: the host name of the calling thread, or "(not a host thread)".
const char* CurrentThreadNameForReport();

void BugCheck(const char* code, const std::string& message)
{
    // The schedule and seed replay the run that stopped.
    const std::string schedule = IsBooted() ? "; " + DescribeSchedule() : "";
    std::fprintf(stderr, "*** HOST STOP: %s: %s (thread %s%s)\n", code, message.c_str(), CurrentThreadNameForReport(),
                 schedule.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace machine

#include "machine/bugcheck.h"

#include <cstdio>
#include <cstdlib>

namespace machine
{

// Defined by the scheduler: the host name of the calling thread, or "(not a host thread)".
const char* CurrentThreadNameForReport();

void BugCheck(const char* code, const std::string& message)
{
    std::fprintf(stderr, "*** HOST STOP: %s: %s (thread %s)\n", code, message.c_str(), CurrentThreadNameForReport());
    std::fflush(stderr);
    std::abort();
}

} // namespace machine

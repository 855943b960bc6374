// Schedule exploration: one child process per seed, its standard error collected through a pipe.
#include "internal.h"

#include "machine/bugcheck.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace machine
{

namespace
{

// Threads of machines that have shut down may still be on their way out: a child forked from a process with
// several threads has only the forking one, and some runtimes (ThreadSanitizer) refuse to start threads in it.
void WaitForEndedThreads()
{
    for (int tries = 0; tries < 2000 && RunningNativeThreads() > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Past its last statement a thread still has to leave the C library.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs `run(seed)` in a child process; its exit status, and what it wrote to standard error in *report.
int RunApart(uint64_t seed, const std::function<int(uint64_t)>& run, std::string* report)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        BugCheck("HOST_EXPLORE", std::string("pipe: ") + std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0)
        BugCheck("HOST_EXPLORE", std::string("fork: ") + std::strerror(errno));
    if (child == 0)
    {
        close(pipeEnds[0]);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(pipeEnds[1], STDERR_FILENO);
        const int result = run(seed);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(result);
    }
    close(pipeEnds[1]);
    char buffer[4096];
    for (;;)
    {
        const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
        if (got > 0)
            report->append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    *report += "(the run ended by signal " + std::to_string(WTERMSIG(status)) + ")\n";
    return 128 + WTERMSIG(status);
}

} // namespace

std::vector<FailedSchedule> ExploreSchedules(uint64_t first, uint64_t count,
                                             const std::function<int(uint64_t seed)>& run)
{
    if (IsBooted())
        BugCheck("HOST_EXPLORE", "schedules are explored from outside a machine: each run boots its own");
    std::vector<FailedSchedule> failed;
    for (uint64_t seed = first; seed - first < count; ++seed)
    {
        WaitForEndedThreads();
        std::string report;
        if (RunApart(seed, run, &report) != 0)
            failed.push_back(FailedSchedule{seed, std::move(report)});
    }
    return failed;
}

} // namespace machine

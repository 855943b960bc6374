// Threads that product code starts with std::thread are host threads: the scheduler counts them from their
// creation, they wait in virtual time, and joining one is a host wait.
#include "host_test.h"

#include "machine/dispatcher.h"
#include "machine/machine.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using NativeThreadTest = HostTest;

TEST_F(NativeThreadTest, StdThreadSleepsInVirtualTimeAndIsJoinedInAHostWait)
{
    WallClock wall;
    int64_t woke = 0;
    std::string process;
    std::thread worker([&] {
        EXPECT_TRUE(machine::IsHostThread());
        process = machine::ProcessName(machine::CurrentProcess());
        machine::Sleep100ns(Ms(60000));
        woke = machine::Now();
    });
    worker.join();
    EXPECT_EQ(woke, Ms(60000));
    EXPECT_EQ(process, "test");
    EXPECT_LT(wall.ElapsedSeconds(), 5.0);
}

TEST_F(NativeThreadTest, TheClockWaitsForAThreadThatHasNotRunYet)
{
    // The creator sleeps at once; the new thread must still see the clock where it was when it was created.
    std::atomic<int64_t> seen{-1};
    std::thread worker([&] { seen = machine::Now(); });
    machine::Sleep100ns(Ms(500));
    worker.join();
    EXPECT_EQ(seen.load(), 0);
}

TEST_F(NativeThreadTest, AThreadOfAnotherProcessStartsItsStdThreadsThere)
{
    machine::Process* app = machine::CreateProcess("app");
    std::string inner;
    machine::ThreadObject* thread = machine::StartThread(app, "app main", [&] {
        std::thread child([&] { inner = machine::ProcessName(machine::CurrentProcess()); });
        child.join();
    });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    EXPECT_EQ(inner, "app");
}

// The serialised schedule, seed by seed: a std::thread's start is a point where it may run before its creator goes
// on, and its steps interleave with its creator's by the seed alone.
std::vector<std::string> CreatorAndStdThread(uint64_t seed, int* mostAtOnce)
{
    machine::MachineOptions options;
    options.schedule = machine::Schedule::Serialised;
    options.seed = seed;
    machine::Machine machine(options);
    std::vector<std::string> steps;
    int atOnce = 0;
    auto step = [&](const std::string& what) {
        *mostAtOnce = std::max(*mostAtOnce, ++atOnce);
        steps.push_back(what);
        --atOnce;
        machine::SchedulingPoint();
    };
    std::thread worker([&] {
        for (int n = 0; n < 3; ++n)
            step("worker " + std::to_string(n));
    });
    for (int n = 0; n < 3; ++n)
        step("creator " + std::to_string(n));
    worker.join();
    return steps;
}

TEST(NativeThreadSerialised, AStdThreadInterleavesWithItsCreatorByTheSeed)
{
    std::set<std::vector<std::string>> orders;
    bool workerFirstSeen = false;
    for (uint64_t seed = 0; seed < 12; ++seed)
    {
        int mostAtOnce = 0;
        const std::vector<std::string> steps = CreatorAndStdThread(seed, &mostAtOnce);
        EXPECT_EQ(mostAtOnce, 1) << "seed " << seed;
        EXPECT_EQ(CreatorAndStdThread(seed, &mostAtOnce), steps) << "seed " << seed << " gives another order";
        ASSERT_EQ(steps.size(), 6u);
        if (seed == 0)
        {
            EXPECT_EQ(steps.front(), "creator 0") << "the fixed order goes on with the creator";
        }
        workerFirstSeen = workerFirstSeen || steps.front() == "worker 0";
        orders.insert(steps);
    }
    EXPECT_TRUE(workerFirstSeen) << "no seed ran the new thread before its creator went on";
    EXPECT_GE(orders.size(), 3u) << "the seeds hardly change the interleaving";
}

} // namespace

// Waits outside the host (a socket, a network library) and the virtual clock: while a host thread is away and every
// other one is blocked, the clock follows real time; it neither jumps over the outside wait nor stands still, and
// the machine is not deadlocked.
#include "host_test.h"

#include "machine/dispatcher.h"
#include "machine/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{

using ExternalWaitTest = HostTest;

void RealSleepOutside(std::chrono::milliseconds duration)
{
    machine::ExternalWait away("recv");
    std::this_thread::sleep_for(duration);
}

TEST_F(ExternalWaitTest, HostDeadlinesFallDueInRealTimeWhileAThreadWaitsOutside)
{
    int64_t backAt = 0;
    machine::ThreadObject* outside = machine::StartThread(machine::CurrentProcess(), "outside", [&] {
        RealSleepOutside(std::chrono::milliseconds(300));
        backAt = machine::Now();
    });
    // Polling every 20 ms, as an owner polls a download: each poll wakes after its real 20 ms, not at once and not
    // only when the thread outside comes back.
    WallClock wall;
    int polls = 0;
    while (!machine::ThreadHasEnded(outside) && polls < 1000)
    {
        machine::Sleep100ns(Ms(20));
        ++polls;
    }
    machine::JoinThread(outside);
    machine::ReleaseThread(outside);
    EXPECT_GE(polls, 3);
    EXPECT_LE(polls, 20);
    // The clock moved with real time while the thread was away: about 300 ms, never ahead of the wall clock.
    EXPECT_GE(backAt, Ms(200));
    EXPECT_LE(backAt, int64_t(wall.ElapsedSeconds() * 1e7) + Ms(20));
}

TEST_F(ExternalWaitTest, AThreadOutsideKeepsTheMachineFromADeadlockAndCanWakeAWaiter)
{
    machine::WaitObject done;
    machine::InitEvent(&done, true, false);
    machine::ThreadObject* outside = machine::StartThread(machine::CurrentProcess(), "outside", [&] {
        RealSleepOutside(std::chrono::milliseconds(50));
        machine::SetEvent(&done);
    });
    machine::WaitObject* objects[1] = {&done};
    EXPECT_EQ(machine::WaitForObjects(objects, 1, false, machine::kInfinite, "test").kind,
              machine::WaitResultKind::Object);
    machine::JoinThread(outside);
    machine::ReleaseThread(outside);
}

TEST_F(ExternalWaitTest, WithoutAThreadOutsideTheClockJumpsAgain)
{
    RealSleepOutside(std::chrono::milliseconds(30));
    const int64_t before = machine::Now();
    WallClock wall;
    machine::Sleep100ns(Ms(60000));
    EXPECT_EQ(machine::Now(), before + Ms(60000));
    EXPECT_LT(wall.ElapsedSeconds(), 1.0);
}

// The serialised schedule, seed by seed: two host threads that hand work to each other while a third waits outside
// the host, the steps they took (in order) and how many ran at once.
struct AwayRun
{
    std::vector<std::string> steps;
    bool othersDoneWhileAway = false;
    int mostAtOnce = 0;
};

AwayRun RunWhileOneIsAway(uint64_t seed)
{
    machine::MachineOptions options;
    options.schedule = machine::Schedule::Serialised;
    options.seed = seed;
    machine::Machine machine(options);
    AwayRun run;
    std::atomic<int> othersDone{0};
    std::atomic<int> atOnce{0};
    machine::WaitObject back;
    machine::InitEvent(&back, true, false);
    auto step = [&](const std::string& what) {
        run.mostAtOnce = std::max(run.mostAtOnce, ++atOnce);
        run.steps.push_back(what);
        --atOnce;
        machine::SchedulingPoint();
    };
    std::vector<machine::ThreadObject*> threads;
    threads.push_back(machine::StartThread(machine::CurrentProcess(), "outside", [&] {
        {
            // Away until the others are done (or long past the time they need), as a transfer waits for its peer.
            machine::ExternalWait away("recv");
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (othersDone.load() < 2 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.othersDoneWhileAway = othersDone.load() == 2;
        machine::SetEvent(&back);
        for (int n = 0; n < 3; ++n)
            step("outside " + std::to_string(n));
    }));
    for (const std::string name : {"a", "b"})
        threads.push_back(machine::StartThread(machine::CurrentProcess(), name, [&, name] {
            for (int n = 0; n < 3; ++n)
                step(name + " " + std::to_string(n));
            ++othersDone;
            machine::WaitObject* objects[1] = {&back};
            machine::WaitForObjects(objects, 1, false, machine::kInfinite, "test");
            for (int n = 3; n < 6; ++n)
                step(name + " " + std::to_string(n));
        }));
    for (machine::ThreadObject* thread : threads)
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    return run;
}

TEST(ExternalWaitSerialised, TheOthersRunWhileAThreadIsAwayAndItTakesTheRunBackInTurn)
{
    for (uint64_t seed : {0, 3, 11})
    {
        const AwayRun first = RunWhileOneIsAway(seed);
        EXPECT_TRUE(first.othersDoneWhileAway) << "seed " << seed << ": the run stood still while a thread was away";
        EXPECT_EQ(first.mostAtOnce, 1) << "seed " << seed;
        ASSERT_EQ(first.steps.size(), 15u) << "seed " << seed;
        // What the host decided alone is the same for one seed; when the thread comes back is the outside's choice.
        const std::vector<std::string> again = RunWhileOneIsAway(seed).steps;
        ASSERT_EQ(again.size(), 15u) << "seed " << seed;
        EXPECT_TRUE(std::equal(first.steps.begin(), first.steps.begin() + 6, again.begin()))
            << "seed " << seed << " gives another order while the thread is away";
    }
}

TEST_F(ExternalWaitTest, ReportsNameTheWaitOutside)
{
    std::string report;
    machine::ThreadObject* outside = machine::StartThread(machine::CurrentProcess(), "outside", [&] {
        machine::ExternalWait away("HttpSendRequest");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    machine::Sleep100ns(Ms(5));
    report = machine::DescribeThreads();
    machine::JoinThread(outside);
    machine::ReleaseThread(outside);
    EXPECT_NE(report.find("thread 'outside' (test): HttpSendRequest outside the host, in real time"), std::string::npos)
        << report;
}

} // namespace

// Waits outside the host (a socket, a network library) and the virtual clock: while a host thread is away and every
// other one is blocked, the clock follows real time; it neither jumps over the outside wait nor stands still, and
// the machine is not deadlocked.
#include "host_test.h"

#include "machine/dispatcher.h"
#include "machine/machine.h"

#include <chrono>
#include <thread>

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

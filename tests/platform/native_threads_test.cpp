// Threads that product code starts with std::thread are host threads: the scheduler counts them from their
// creation, they wait in virtual time, and joining one is a host wait.
#include "host_test.h"

#include "machine/dispatcher.h"
#include "machine/machine.h"

#include <atomic>
#include <thread>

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

} // namespace

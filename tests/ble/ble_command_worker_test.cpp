// The emulator's command worker: its life, waits with deadlines, exceptions of a command, and every waiter woken.
#include "ble_fixture.h"

#include "ble/command_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace
{

// A command target whose commands take their time.
struct Target
{
    bool Slow(RwErrorNumber& error)
    {
        Sleep(sleepMs);
        ++runs;
        if (fail)
            error = RwErrTimeout;
        return !fail;
    }
    bool Throws(RwErrorNumber&) { throw std::runtime_error("out of order"); }

    DWORD sleepMs = 100;
    bool fail = false;
    std::atomic<int> runs{0};
};

using Worker = CommandHandler<Target>;

TEST_F(BleTest, WorkerRefusesEverythingUntilOpenedAndASecondOpen)
{
    Worker worker;
    Target target;
    RwErrorNumber error = 0;
    EXPECT_FALSE(worker.Post(&Target::Slow, &target, error));
    EXPECT_EQ(error, RwErrNotOpened);
    error = 0;
    EXPECT_FALSE(worker.WaitIdle(Time(10), error));
    EXPECT_EQ(error, RwErrNotOpened);
    error = 0;
    EXPECT_FALSE(worker.GetResult(error));
    EXPECT_EQ(error, RwErrNotOpened);
    ASSERT_TRUE(worker.Open(error));
    EXPECT_FALSE(worker.Open(error));
    EXPECT_EQ(error, RwErrAlreadyHeld);
    EXPECT_TRUE(worker.Close(error));
    EXPECT_TRUE(worker.Open(error));
}

TEST_F(BleTest, WorkerWaitsEndAtTheDeadlineWhileTheCommandGoesOnAndFinishes)
{
    Worker worker;
    Target target;
    RwErrorNumber error = 0;
    ASSERT_TRUE(worker.Open(error));
    const int64_t start = machine::Now();
    ASSERT_TRUE(worker.WaitIdle(Time(50), error));
    EXPECT_EQ(machine::Now(), start);

    ASSERT_TRUE(worker.Post(&Target::Slow, &target, error));
    bool busy = false;
    worker.IsBusy(busy);
    EXPECT_TRUE(busy);
    EXPECT_FALSE(worker.WaitIdle(Time(30), error));
    EXPECT_EQ(error, RwErrDeadline);
    ASSERT_TRUE(worker.WaitIdle(Time(Time::kUnlimited), error));
    EXPECT_EQ(target.runs, 1);
    EXPECT_GE(machine::Now() - start, Ms(100));
    EXPECT_TRUE(worker.GetResult(error));

    target.fail = true;
    ASSERT_TRUE(worker.Post(&Target::Slow, &target, error));
    ASSERT_TRUE(worker.WaitIdle(Time(1000), error));
    error = 0;
    EXPECT_FALSE(worker.GetResult(error));
    EXPECT_EQ(error, RwErrTimeout);
}

TEST_F(BleTest, AThrowingCommandFailsWithTheExceptionNumberAndTheNextOneRuns)
{
    Worker worker;
    Target target;
    RwErrorNumber error = 0;
    ASSERT_TRUE(worker.Open(error));
    ASSERT_TRUE(worker.Post(&Target::Throws, &target, error));
    ASSERT_TRUE(worker.WaitIdle(Time(1000), error));
    EXPECT_FALSE(worker.GetResult(error));
    EXPECT_EQ(error, RwErrException);
    ASSERT_TRUE(worker.Post(&Target::Slow, &target, error));
    ASSERT_TRUE(worker.WaitIdle(Time(1000), error));
    EXPECT_TRUE(worker.GetResult(error));
    EXPECT_EQ(target.runs, 1);
}

TEST_F(BleTest, EveryWaiterIsWokenAtCompletionAndCloseWaitsForTheRunningCommand)
{
    Worker worker;
    Target target;
    target.sleepMs = 200;
    RwErrorNumber error = 0;
    ASSERT_TRUE(worker.Open(error));
    ASSERT_TRUE(worker.Post(&Target::Slow, &target, error));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            RwErrorNumber e = 0;
            if (worker.WaitIdle(Time(5000), e))
                ++woken;
        });
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken, 3);

    ASSERT_TRUE(worker.Post(&Target::Slow, &target, error));
    Sleep(50);
    const int64_t closing = machine::Now();
    EXPECT_TRUE(worker.Close(error));
    EXPECT_EQ(target.runs, 2);
    EXPECT_GE(machine::Now() - closing, Ms(150));
}

} // namespace

// A booted host machine for the length of one test, in virtual time, with the test's thread as its main thread. Its
// schedule and seed come from the environment (MARLOK_SCHEDULE, MARLOK_SEED); a failed test names them, so that
// the run can be replayed.
#pragma once

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

class HostTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Death tests re-run the test binary: threads of the parent must not leak into the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    ~HostTest() override
    {
        if (!HasFailure())
            return;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (machine::CurrentSchedule() == machine::Schedule::Serialised)
            std::fprintf(stderr, "%s.%s failed under the %s: replay with MARLOK_SEED=%llu --gtest_filter=%s.%s\n",
                         test->test_suite_name(), test->name(), machine::DescribeSchedule().c_str(),
                         static_cast<unsigned long long>(machine::ScheduleSeed()), test->test_suite_name(),
                         test->name());
        else
            std::fprintf(stderr, "%s.%s failed under the free schedule\n", test->test_suite_name(), test->name());
    }

    machine::Machine machine_;
};

// Milliseconds as 100 ns units.
constexpr int64_t Ms(int64_t ms)
{
    return ms * 10000;
}

// Wall-clock stopwatch, for checks that virtual time costs no real time.
class WallClock
{
  public:
    double ElapsedSeconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A booted host machine for the length of one test, in virtual time, with the test's thread as its main thread.
#pragma once

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <chrono>

class HostTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Death tests re-run the test binary: threads of the parent must not leak into the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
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

// An application's call on a thread of its own in the test's process, for requests that wait while the test goes on;
// and a condition polled in virtual time.
#pragma once

#include "host_test.h"

#include "machine/objects.h"

#include <atomic>
#include <functional>

class BackgroundCall
{
  public:
    BackgroundCall() = default;
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;
    ~BackgroundCall() { Join(); }

    void Start(const char* name, std::function<void()> call)
    {
        call_ = std::move(call);
        thread_ = machine::StartThread(machine::CurrentProcess(), name, [this] {
            call_();
            done_ = true;
        });
    }
    bool Done() const { return done_; }
    void Join()
    {
        if (thread_ == nullptr)
            return;
        machine::JoinThread(thread_);
        machine::ReleaseThread(thread_);
        thread_ = nullptr;
    }

  private:
    std::function<void()> call_;
    machine::ThreadObject* thread_ = nullptr;
    std::atomic<bool> done_ = false;
};

// Whether the condition holds within ms of virtual time, looked at every 10 ms.
inline bool WaitInVirtualTime(const std::function<bool()>& condition, int64_t ms)
{
    for (int64_t waited = 0; waited <= ms; waited += 10)
    {
        if (condition())
            return true;
        machine::Sleep100ns(Ms(10));
    }
    return condition();
}

// The worker thread of one emulator: an application's write only checks and posts a host command, the command
// itself (which may wait seconds for the reader and the card) runs here, and the application's next read waits
// until the worker is idle. It holds at most one command; its owner refuses a new one while it is busy.
//
// Threads: Post, WaitIdle, GetResult and IsBusy from request threads; the command on the worker, with neither of
// the worker's locks held. Lock order: the queue lock before the busy lock. The posted command, its target and the
// last result are written and read under the busy lock, so a request thread that reads a result never sees one
// half written by a post on another thread.
#pragma once

#include "ble/interfaces.h"
#include "ble/time_guard.h"

#include "windows.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

template <typename Target> class ICommandHandler : public IClosable
{
  public:
    using Command = bool (Target::*)(RwErrorNumber& error);

    // 111 when the thread exists already.
    virtual bool Open(RwErrorNumber& error) = 0;
    // 110 without a thread.
    virtual bool Post(Command command, Target* target, RwErrorNumber& error) = 0;
    // Until the worker is idle: 110 without a thread, 187 when the deadline passes first, 101 when the wait fails
    // otherwise.
    virtual bool WaitIdle(const ITime& deadline, RwErrorNumber& error) = 0;
    // The last command's result, and its error number when it failed; 110 without a thread.
    virtual bool GetResult(RwErrorNumber& error) = 0;
    virtual bool IsBusy(bool& busy) = 0;
};

template <typename Target> class CommandHandler : public ICommandHandler<Target>
{
  public:
    using Command = typename ICommandHandler<Target>::Command;

    CommandHandler() = default;
    ~CommandHandler() override { Stop(); }
    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    bool Open(RwErrorNumber& error) override
    {
        if (thread_)
        {
            error = RwErrAlreadyHeld;
            return false;
        }
        try
        {
            thread_ = std::make_unique<std::thread>([this] { ThreadMain(); });
        }
        catch (const std::exception&)
        {
            error = RwErrException;
            return false;
        }
        running_ = true;
        return true;
    }

    // Stops the worker between two commands: a command that runs finishes first.
    bool Close(RwErrorNumber&) override
    {
        Stop();
        AcquireSRWLockExclusive(&busyLock_);
        command_ = nullptr;
        target_ = nullptr;
        error_ = 0;
        busy_ = false;
        result_ = true;
        ReleaseSRWLockExclusive(&busyLock_);
        // A command posted but never run is dropped: nobody waits for it any longer.
        WakeAllConditionVariable(&completion_);
        return true;
    }

    bool Post(Command command, Target* target, RwErrorNumber& error) override
    {
        if (!running_)
        {
            error = RwErrNotOpened;
            return false;
        }
        AcquireSRWLockExclusive(&queueLock_);
        AcquireSRWLockExclusive(&busyLock_);
        command_ = command;
        target_ = target;
        result_ = true;
        error_ = 0;
        busy_ = true;
        ReleaseSRWLockExclusive(&busyLock_);
        ReleaseSRWLockExclusive(&queueLock_);
        WakeAllConditionVariable(&wake_);
        return true;
    }

    bool WaitIdle(const ITime& deadline, RwErrorNumber& error) override
    {
        if (!running_)
        {
            error = RwErrNotOpened;
            return false;
        }
        AcquireSRWLockShared(&busyLock_);
        AutoRelSRW held(&busyLock_, 1);
        while (busy_)
        {
            const uint32_t remaining = deadline.Remaining();
            if (remaining == 0)
            {
                error = RwErrDeadline;
                return false;
            }
            if (!SleepConditionVariableSRW(&completion_, &busyLock_, remaining, CONDITION_VARIABLE_LOCKMODE_SHARED))
            {
                error = GetLastError() == ERROR_TIMEOUT ? RwErrDeadline : RwErrUnspecified;
                return false;
            }
        }
        return true;
    }

    bool GetResult(RwErrorNumber& error) override
    {
        if (!running_)
        {
            error = RwErrNotOpened;
            return false;
        }
        AcquireSRWLockShared(&busyLock_);
        AutoRelSRW held(&busyLock_, 1);
        if (!result_)
            error = error_;
        return result_;
    }

    bool IsBusy(bool& busy) override
    {
        AcquireSRWLockShared(&busyLock_);
        busy = busy_;
        ReleaseSRWLockShared(&busyLock_);
        return true;
    }

  private:
    void ThreadMain()
    {
        for (;;)
        {
            Command command = nullptr;
            Target* target = nullptr;
            {
                AcquireSRWLockExclusive(&queueLock_);
                AutoRelSRW held(&queueLock_, 0);
                while (!Busy() && !stop_)
                    SleepConditionVariableSRW(&wake_, &queueLock_, INFINITE, 0);
                if (stop_)
                    return;
                AcquireSRWLockShared(&busyLock_);
                command = command_;
                target = target_;
                ReleaseSRWLockShared(&busyLock_);
            }
            RwErrorNumber error = 0;
            bool result = false;
            try
            {
                result = (target->*command)(error);
            }
            catch (const std::exception&)
            {
                result = false;
                error = RwErrException;
            }
            AcquireSRWLockExclusive(&busyLock_);
            result_ = result;
            error_ = result ? 0 : error;
            busy_ = false;
            ReleaseSRWLockExclusive(&busyLock_);
            // Every waiter: a read and a status query may both be waiting for the same command.
            WakeAllConditionVariable(&completion_);
        }
    }

    bool Busy()
    {
        AcquireSRWLockShared(&busyLock_);
        const bool busy = busy_;
        ReleaseSRWLockShared(&busyLock_);
        return busy;
    }

    void Stop()
    {
        if (!thread_)
            return;
        running_ = false;
        AcquireSRWLockExclusive(&queueLock_);
        stop_ = true;
        ReleaseSRWLockExclusive(&queueLock_);
        WakeAllConditionVariable(&wake_);
        thread_->join();
        thread_.reset();
        AcquireSRWLockExclusive(&queueLock_);
        stop_ = false;
        ReleaseSRWLockExclusive(&queueLock_);
    }

    Command command_ = nullptr;
    Target* target_ = nullptr;
    bool result_ = true;
    RwErrorNumber error_ = 0;
    bool busy_ = false;
    SRWLOCK busyLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE completion_ = CONDITION_VARIABLE_INIT;
    bool stop_ = false;
    std::unique_ptr<std::thread> thread_;
    std::atomic<bool> running_{false};
    SRWLOCK queueLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
};

// The connection state machine: a worker, an event queue, and a table of handlers by state.
#include "ble/state_manager.h"

#include "ble/time_guard.h"

#include <exception>

const BTDeviceStateManager::Transition BTDeviceStateManager::kTransitions[] = {
    &BTDeviceStateManager::OnIgnored,      // BTMS_CLOSED
    &BTDeviceStateManager::OnOpened,       // BTMS_OPENED
    &BTDeviceStateManager::OnConnected,    // BTMS_CONNECTED
    &BTDeviceStateManager::OnReconnecting, // BTMS_RECONNECTING
    &BTDeviceStateManager::OnHalted,       // BTMS_HALTED
    &BTDeviceStateManager::OnResumed,      // BTMS_RESUMED
    &BTDeviceStateManager::OnIgnored,      // BTMS_FAILED
};

BTDeviceStateManager::BTDeviceStateManager(IBTStateDevice* owner) : owner_(owner)
{
}

BTDeviceStateManager::~BTDeviceStateManager()
{
    if (worker_.joinable())
        StopWorker();
}

bool BTDeviceStateManager::Open(const DeviceStateManagerOpenArg* arg, RwErrorNumber& error)
{
    if (worker_.joinable())
    {
        error = RwErrAlreadyHeld;
        return false;
    }
    state_ = BTMS_OPENED;
    try
    {
        worker_ = std::thread([this] { WorkerLoop(); });
    }
    catch (const std::exception&)
    {
        state_ = BTMS_CLOSED;
        error = RwErrException;
        return false;
    }
    running_ = true;
    return true;
}

void BTDeviceStateManager::StopWorker()
{
    AcquireSRWLockExclusive(&queueLock_);
    stop_ = true;
    ReleaseSRWLockExclusive(&queueLock_);
    WakeAllConditionVariable(&queueSignal_);
    worker_.join();
}

bool BTDeviceStateManager::Close(RwErrorNumber& error)
{
    if (!worker_.joinable())
    {
        error = RwErrNotOpened;
        return false;
    }
    running_ = false;
    StopWorker();
    state_ = BTMS_CLOSED;
    AcquireSRWLockExclusive(&queueLock_);
    queue_.clear();
    stop_ = false;
    ReleaseSRWLockExclusive(&queueLock_);
    AcquireSRWLockExclusive(&idleLock_);
    busy_ = false;
    ReleaseSRWLockExclusive(&idleLock_);
    return true;
}

bool BTDeviceStateManager::PostEvent(BTState event, RwErrorNumber& error)
{
    {
        AcquireSRWLockExclusive(&queueLock_);
        AutoRelSRW held(&queueLock_, 0);
        if (!running_)
        {
            error = RwErrNotOpened;
            return false;
        }
        if (event > BTStateResumed)
        {
            error = RwErrUnspecified;
            return false;
        }
        queue_.push_back(BTManagerEvent(event));
    }
    WakeConditionVariable(&queueSignal_);
    return true;
}

void BTDeviceStateManager::GetState(BTManagerState& state)
{
    state = BTManagerState(state_.load());
}

void BTDeviceStateManager::SetState(BTManagerState state)
{
    state_ = state;
}

bool BTDeviceStateManager::Lock(const ITime& deadline, RwErrorNumber& error)
{
    if (!running_)
    {
        error = RwErrNotOpened;
        return false;
    }
    // A holder is counted, not an SRW lock held: the reader's user may let go on another thread than it took it
    // (each request of a file runs on a thread of its own).
    AcquireSRWLockExclusive(&idleLock_);
    AutoRelSRW held(&idleLock_, 0);
    while (busy_)
    {
        const uint32_t remaining = deadline.Remaining();
        if (remaining == 0)
        {
            error = RwErrDeadline;
            return false;
        }
        if (!SleepConditionVariableSRW(&idleSignal_, &idleLock_, remaining, 0))
        {
            error = GetLastError() == ERROR_TIMEOUT ? RwErrDeadline : RwErrUnspecified;
            return false;
        }
    }
    ++holders_;
    return true;
}

bool BTDeviceStateManager::Unlock(RwErrorNumber& error)
{
    if (!running_)
    {
        error = RwErrNotOpened;
        return false;
    }
    AcquireSRWLockExclusive(&idleLock_);
    const bool held = holders_ > 0;
    if (held)
        --holders_;
    ReleaseSRWLockExclusive(&idleLock_);
    if (!held)
    {
        error = RwErrUnspecified;
        return false;
    }
    WakeAllConditionVariable(&idleSignal_);
    return true;
}

bool BTDeviceStateManager::TakeEvent(BTManagerEvent& event)
{
    AcquireSRWLockExclusive(&queueLock_);
    AutoRelSRW held(&queueLock_, 0);
    while (queue_.empty() && !stop_)
        SleepConditionVariableSRW(&queueSignal_, &queueLock_, INFINITE, 0);
    if (stop_)
        return false;
    event = queue_.front();
    queue_.pop_front();
    return true;
}

void BTDeviceStateManager::WorkerLoop()
{
    BTManagerEvent event = BTME_LINK_LOST;
    while (TakeEvent(event))
    {
        AcquireSRWLockExclusive(&idleLock_);
        while (holders_ > 0)
            SleepConditionVariableSRW(&idleSignal_, &idleLock_, INFINITE, 0);
        busy_ = true;
        ReleaseSRWLockExclusive(&idleLock_);
        try
        {
            RunTransition(event);
        }
        catch (const std::exception&)
        {
            state_ = BTMS_FAILED;
        }
        AcquireSRWLockExclusive(&idleLock_);
        busy_ = false;
        ReleaseSRWLockExclusive(&idleLock_);
        // Every waiter of Lock is let in, not only one: they all hold the reader together.
        WakeAllConditionVariable(&idleSignal_);
        Sleep(event == BTME_RETRY && state_ == BTMS_RECONNECTING ? kRetryIntervalMs : 0);
    }
}

void BTDeviceStateManager::RunTransition(BTManagerEvent event)
{
    const uint32_t state = state_;
    if (state > BTMS_FAILED)
    {
        state_ = BTMS_FAILED;
        return;
    }
    (this->*kTransitions[state])(event);
}

void BTDeviceStateManager::QueueRetry()
{
    AcquireSRWLockExclusive(&queueLock_);
    queue_.push_back(BTME_RETRY);
    ReleaseSRWLockExclusive(&queueLock_);
}

void BTDeviceStateManager::ClearQueue()
{
    AcquireSRWLockExclusive(&queueLock_);
    queue_.clear();
    ReleaseSRWLockExclusive(&queueLock_);
}

void BTDeviceStateManager::Notify(BTState state)
{
    RwErrorNumber ignored = 0;
    owner_->NotifyBTState(state, ignored);
}

bool BTDeviceStateManager::DisconnectInto(BTManagerState state)
{
    RwErrorNumber error = 0;
    state_ = state;
    if (owner_->Disconnect(error))
        return true;
    state_ = BTMS_FAILED;
    return false;
}

void BTDeviceStateManager::OnIgnored(BTManagerEvent)
{
}

void BTDeviceStateManager::OnOpened(BTManagerEvent event)
{
    switch (event)
    {
        case BTME_LINK_LOST:
            state_ = BTMS_RECONNECTING;
            QueueRetry();
            break;
        case BTME_LINK_UP: state_ = BTMS_CONNECTED; break;
        case BTME_HALT:
        case BTME_RESUME: DisconnectInto(BTMS_HALTED); break;
        case BTME_RETRY: state_ = BTMS_FAILED; break;
    }
}

void BTDeviceStateManager::OnConnected(BTManagerEvent event)
{
    if (event == BTME_LINK_LOST)
    {
        state_ = BTMS_RECONNECTING;
        Notify(BTStatePresent);
        QueueRetry();
    }
    else if (event == BTME_HALT && DisconnectInto(BTMS_HALTED))
    {
        Notify(BTStateAbsent);
    }
}

void BTDeviceStateManager::OnReconnecting(BTManagerEvent event)
{
    if (event == BTME_HALT)
    {
        if (DisconnectInto(BTMS_HALTED))
            Notify(BTStateAbsent);
        return;
    }
    if (event != BTME_RETRY)
        return;
    RwErrorNumber error = 0;
    if (owner_->Reconnect(error))
    {
        state_ = BTMS_CONNECTED;
        ClearQueue();
        Notify(BTStateConnected);
    }
    else if (error == RwErrWriteRefused)
    {
        QueueRetry();
    }
    else if (error == RwErrTransport)
    {
        DisconnectInto(BTMS_HALTED);
    }
    else
    {
        // A reconnection that failed for good leaves the reader unavailable.
        state_ = BTMS_FAILED;
        Notify(BTStatePresent);
    }
}

void BTDeviceStateManager::OnHalted(BTManagerEvent event)
{
    if (event == BTME_RESUME)
    {
        state_ = BTMS_RESUMED;
        Notify(BTStateResumed);
    }
}

void BTDeviceStateManager::OnResumed(BTManagerEvent event)
{
    if (event == BTME_HALT)
    {
        state_ = BTMS_HALTED;
        Notify(BTStateAbsent);
    }
}

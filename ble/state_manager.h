// The connection state machine of one reader while its raw device monitors the connection. A worker thread of its
// own takes events from a queue (the reader's BTState as the watcher reports it, and retries it queues itself) and
// calls its owner back to reconnect the link, to close it when the reader is gone and to tell the application
// whether the reader is available. Its lock keeps transitions out while a user holds the reader.
//
// Threads: PostEvent from the watcher's callers; Lock, Unlock, GetState and SetState from the raw device's callers;
// the owner's callbacks on the worker, with none of the manager's locks held.
#pragma once

#include "ble/interfaces.h"

#include "windows.h"

#include <atomic>
#include <deque>
#include <thread>

enum BTManagerState : uint32_t
{
    BTMS_CLOSED = 0,
    BTMS_OPENED = 1,
    BTMS_CONNECTED = 2,
    BTMS_RECONNECTING = 3,
    BTMS_HALTED = 4,  // the reader disappeared and the link was closed
    BTMS_RESUMED = 5, // the reader is present again, the link still closed
    BTMS_FAILED = 6,
};

// Events 0 to 3 are the BTState values of the same number.
enum BTManagerEvent : uint32_t
{
    BTME_LINK_LOST = 0,
    BTME_LINK_UP = 1,
    BTME_HALT = 2,
    BTME_RESUME = 3,
    BTME_RETRY = 4,
};

struct DeviceStateManagerOpenArg
{
};

template <typename OpenArg, typename Event, typename State> class IDeviceStateManager : public IClosable
{
  public:
    virtual bool Open(const OpenArg* arg, RwErrorNumber& error) = 0;
    virtual bool PostEvent(Event event, RwErrorNumber& error) = 0;
    virtual void GetState(State& state) = 0;
    virtual void SetState(State state) = 0;
};

class BTDeviceStateManager : public IDeviceStateManager<DeviceStateManagerOpenArg, BTState, BTManagerState>,
                             public ILockable
{
  public:
    // Attempts of a reconnection follow each other this far apart (plus each attempt's own time).
    static constexpr DWORD kRetryIntervalMs = 100;

    explicit BTDeviceStateManager(IBTStateDevice* owner);
    ~BTDeviceStateManager() override;
    BTDeviceStateManager(const BTDeviceStateManager&) = delete;
    BTDeviceStateManager& operator=(const BTDeviceStateManager&) = delete;

    // 111 while the worker runs; state BTMS_OPENED and the worker started.
    bool Open(const DeviceStateManagerOpenArg* arg, RwErrorNumber& error) override;
    // 110 without a worker; stops and joins it (queued events are not run), state BTMS_CLOSED.
    bool Close(RwErrorNumber& error) override;
    // 110 without a worker, 101 for a value above 3.
    bool PostEvent(BTState event, RwErrorNumber& error) override;
    void GetState(BTManagerState& state) override;
    void SetState(BTManagerState state) override;
    // Waits until no transition runs and keeps transitions out until Unlock: 110 without a worker, 187 when the
    // deadline passes first, 101 when the wait fails otherwise.
    bool Lock(const ITime& deadline, RwErrorNumber& error) override;
    bool Unlock(RwErrorNumber& error) override;

  private:
    using Transition = void (BTDeviceStateManager::*)(BTManagerEvent event);

    void WorkerLoop();
    bool TakeEvent(BTManagerEvent& event);
    void RunTransition(BTManagerEvent event);
    void QueueRetry();
    void ClearQueue();
    void Notify(BTState state);
    // Owner Disconnect: the given state on success, BTMS_FAILED on failure.
    bool DisconnectInto(BTManagerState state);
    void StopWorker();

    // One handler per state.
    void OnIgnored(BTManagerEvent event);
    void OnOpened(BTManagerEvent event);
    void OnConnected(BTManagerEvent event);
    void OnReconnecting(BTManagerEvent event);
    void OnHalted(BTManagerEvent event);
    void OnResumed(BTManagerEvent event);
    static const Transition kTransitions[];

    IBTStateDevice* owner_;
    std::atomic<uint32_t> state_{BTMS_CLOSED};
    std::deque<BTManagerEvent> queue_;
    bool busy_ = false;
    uint32_t holders_ = 0; // users between Lock and Unlock; no transition starts while there is one
    SRWLOCK idleLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE idleSignal_ = CONDITION_VARIABLE_INIT;
    bool stop_ = false;
    std::thread worker_;
    std::atomic<bool> running_{false};
    SRWLOCK queueLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE queueSignal_ = CONDITION_VARIABLE_INIT;
};

// The raw device of one Bluetooth LE reader as one open file sees it: the reader's GATT link, bytes to and from it,
// the reader arbitrated between processes (DeviceLock), and, while connection monitoring is on, the link kept alive
// by a state manager and its watcher. Apart from the bare acknowledgement it sends at open and at reconnection and
// the RF switch-off at the last close, it carries bytes and knows no frames.
//
// Calling order of its user: Open, optionally SetPnpDelegate and StartPnpNotify; per command Lock, Write / Read /
// ClearReceived, Unlock; StopPnpNotify and Close at the end. Reconnect, Disconnect and NotifyBTState come from the
// state manager's thread only.
#pragma once

#include "ble/device_lock.h"
#include "ble/discovery.h"
#include "ble/gatt_link.h"
#include "ble/interfaces.h"
#include "ble/state_manager.h"

#include "windows.h"

#include <atomic>

struct RawDeviceOpenArg
{
    uint16_t index;
    const ITime* deadline; // bounds the wait for the reader lock
};

enum RawDeviceMode : uint32_t
{
    RawDeviceModeNormal = 0,
    RawDeviceModeCancelled = 1, // writes fail with 153, reads with 155, a waiting read ends within 10 ms
};

// Who holds the reader exclusively; the DeviceLock hold and the value-change registrations exist exactly while one
// of them does.
enum DeviceLockMode : uint32_t
{
    DeviceLockModeUse = 1,        // Lock
    DeviceLockModeInitialise = 2, // inside Open, and the RF switch-off at the last close
    DeviceLockModeReconnect = 4,
};

template <typename OpenArg, typename Mode, typename State> class IRawDevice : public IClosable
{
  public:
    virtual bool Open(const OpenArg& arg, RwErrorNumber& error) = 0;
    virtual bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool ClearReceived(RwErrorNumber& error) = 0;
    virtual bool SetMode(Mode mode, RwErrorNumber& error) = 0;
    virtual void GetMode(Mode& mode) = 0;
    virtual bool GetBTState(State& state, RwErrorNumber& error) = 0;
    virtual void SetPending(bool pending) = 0;
    virtual bool IsLinkLost() = 0;
};

class Tolvar : public IRawDevice<RawDeviceOpenArg, RawDeviceMode, BTState>,
               public ILockable,
               public ILockableWithMode<DeviceLockMode>,
               public IPnpDevice<PnpDeviceSetArg>,
               public IBTStateDevice
{
  public:
    // Reconnection attempts and the RF switch-off wait this long for the reader.
    static constexpr uint32_t kReaderWaitMs = 10000;

    Tolvar();
    ~Tolvar() override;
    Tolvar(const Tolvar&) = delete;
    Tolvar& operator=(const Tolvar&) = delete;

    bool Open(const RawDeviceOpenArg& arg, RwErrorNumber& error) override;
    bool Close(RwErrorNumber& error) override;
    bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) override;
    bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) override;
    bool ClearReceived(RwErrorNumber& error) override;
    bool SetMode(RawDeviceMode mode, RwErrorNumber& error) override;
    void GetMode(RawDeviceMode& mode) override;
    bool GetBTState(BTState& state, RwErrorNumber& error) override;
    void SetPending(bool pending) override;
    bool IsLinkLost() override;

    bool Lock(const ITime& deadline, RwErrorNumber& error) override;
    bool Unlock(RwErrorNumber& error) override;
    bool LockWithMode(DeviceLockMode mode, const ITime& deadline, RwErrorNumber& error) override;
    bool UnlockWithMode(DeviceLockMode mode, RwErrorNumber& error) override;

    bool SetPnpDelegate(PnpDeviceSetArg delegate, RwErrorNumber& error) override;
    bool StartPnpNotify(RwErrorNumber& error) override;
    bool StopPnpNotify(RwErrorNumber& error) override;

    bool Reconnect(RwErrorNumber& error) override;
    bool Disconnect(RwErrorNumber& error) override;
    bool NotifyBTState(BTState state, RwErrorNumber& error) override;

  private:
    bool Monitored() const { return monitoring_ != 0; }
    BTManagerState ManagerState();
    bool OpenDirect(const RawDeviceOpenArg& arg, RwErrorNumber& error);
    bool CloseDirect(bool closeAll, RwErrorNumber& error);
    // Called with the held-modes lock: gives the reader back (registrations and exclusive semaphore).
    bool ReleaseReaderLocked(RwErrorNumber& error);
    bool LockWithModeLocked(DeviceLockMode mode, const ITime& deadline, RwErrorNumber& error);
    bool UnlockWithModeLocked(DeviceLockMode mode, RwErrorNumber& error);
    // Called with the held-modes lock.
    void SwitchRfOffLocked();
    bool WriteDirect(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error);
    bool ReadExactly(const uint8_t* expected, uint32_t length, const ITime& deadline, RwErrorNumber& error);

    BTDeviceWin8_1 link_;
    DeviceLock lock_;
    uint32_t heldModes_ = 0;
    SRWLOCK heldModesLock_ = SRWLOCK_INIT;
    std::atomic<uint32_t> mode_{RawDeviceModeNormal};
    SRWLOCK ioGate_ = SRWLOCK_INIT;
    BTDeviceStateManager manager_;
    BTDeviceWatcher watcher_;
    IPnpDeviceDelegate* delegate_ = nullptr;
    std::atomic<uint32_t> open_{0};
    std::atomic<uint32_t> monitoring_{0};
};

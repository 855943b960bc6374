// The interfaces the Bluetooth LE driver's objects offer each other. Every operation that can fail returns a
// success flag and, on failure, writes an RwErrorNumber into the error out-parameter it takes last.
#pragma once

#include "ble/rw_error.h"

#include <cstdint>

class ITime;

class IClosable
{
  public:
    virtual ~IClosable() = default;
    virtual bool Close(RwErrorNumber& error) = 0;
};

class ILockable
{
  public:
    virtual ~ILockable() = default;
    virtual bool Lock(const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool Unlock(RwErrorNumber& error) = 0;
};

template <typename Mode> class ILockableWithMode
{
  public:
    virtual ~ILockableWithMode() = default;
    virtual bool LockWithMode(Mode mode, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool UnlockWithMode(Mode mode, RwErrorNumber& error) = 0;
};

// A Bluetooth LE reader's connection state.
enum BTState : uint32_t
{
    BTStatePresent = 0,   // present, not connected
    BTStateConnected = 1,
    BTStateAbsent = 2,    // no present reader service, or no Bluetooth LE device with the reader's address
    BTStateResumed = 3,   // present again after having been absent (the watcher's report only)
};

class IReconnectable
{
  public:
    virtual ~IReconnectable() = default;
    virtual bool Reconnect(RwErrorNumber& error) = 0;
    virtual bool Disconnect(RwErrorNumber& error) = 0;
};

// The owner of a connection state manager: called back on the manager's thread.
class IBTStateDevice : public IReconnectable
{
  public:
    virtual bool NotifyBTState(BTState state, RwErrorNumber& error) = 0;
};

// Receives connection notifications of a raw device: available (true) or not.
class IPnpDeviceDelegate
{
  public:
    virtual ~IPnpDeviceDelegate() = default;
    virtual bool OnPnpEvent(bool available) = 0;
};

template <typename SetArg> class IPnpDevice
{
  public:
    virtual ~IPnpDevice() = default;
    virtual bool SetPnpDelegate(SetArg delegate, RwErrorNumber& error) = 0;
    virtual bool StartPnpNotify(RwErrorNumber& error) = 0;
    virtual bool StopPnpNotify(RwErrorNumber& error) = 0;
};
using PnpDeviceSetArg = IPnpDeviceDelegate*;

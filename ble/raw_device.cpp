// The raw reader device: open and close on the direct and the monitored path, the exclusive hold by modes, the I/O
// gate, and the state manager's callbacks.
#include "ble/raw_device.h"

#include "ble/time_guard.h"

#include <cstring>

namespace
{

constexpr uint8_t kAckFrame[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// Chip command 0x06 with 00: the reader's RF field off, and its answer.
constexpr uint8_t kRfOffFrame[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x06, 0x00, 0x24, 0x00};
constexpr uint8_t kRfOffAnswer[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x07, 0x00, 0x22, 0x00};

} // namespace

Tolvar::Tolvar() : manager_(this), watcher_(&manager_, kReaderServiceUuid)
{
}

Tolvar::~Tolvar()
{
    RwErrorNumber scratch = 0;
    watcher_.Close(scratch);
}

BTManagerState Tolvar::ManagerState()
{
    BTManagerState state = BTMS_CLOSED;
    manager_.GetState(state);
    return state;
}

bool Tolvar::Open(const RawDeviceOpenArg& arg, RwErrorNumber& error)
{
    if (open_ != 0)
    {
        error = RwErrAlreadyOpen;
        return false;
    }
    if (!Monitored())
        return OpenDirect(arg, error);
    switch (ManagerState())
    {
        case BTMS_FAILED: error = RwErrUnspecified; return false;
        case BTMS_CONNECTED: open_ = 1; return true; // the link stayed open for the monitoring
        case BTMS_RECONNECTING: error = RwErrReconnecting; return false;
        default: break;
    }
    if (!OpenDirect(arg, error))
        return false;
    // The link is open again; a failure to get the manager's lock leaves it so.
    if (!manager_.Lock(*arg.deadline, error))
        return false;
    manager_.SetState(BTMS_CONNECTED);
    return manager_.Unlock(error);
}

bool Tolvar::OpenDirect(const RawDeviceOpenArg& arg, RwErrorNumber& error)
{
    if (!lock_.AcquireShared(arg.index, error))
        return false;
    AutoRelClosable sharedHold(&lock_);
    if (!link_.Open(arg.index, error))
        return false;
    AutoRelClosable link(&link_);
    if (!LockWithMode(DeviceLockModeInitialise, *arg.deadline, error))
        return false;
    AutoRelLockableWithMode<DeviceLockMode> initialising(this, DeviceLockModeInitialise);
    if (!link_.EnableNotifications(error) || !WriteDirect(kAckFrame, sizeof(kAckFrame), *arg.deadline, error) ||
        !link_.ClearReceived(error))
        return false;
    initialising.Dismiss();
    if (!UnlockWithMode(DeviceLockModeInitialise, error))
        return false;
    link.Dismiss();
    sharedHold.Dismiss();
    open_ = 1;
    return true;
}

bool Tolvar::Close(RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (!Monitored())
        return CloseDirect(true, error);
    switch (ManagerState())
    {
        case BTMS_FAILED:
        {
            RwErrorNumber stopError = 0;
            const bool stopped = StopPnpNotify(stopError);
            const bool closed = CloseDirect(true, error);
            if (!stopped && closed)
                error = stopError;
            return stopped && closed;
        }
        case BTMS_HALTED: return CloseDirect(true, error);
        default: return CloseDirect(false, error); // the link and the shared hold stay for the monitoring
    }
}

bool Tolvar::CloseDirect(bool closeAll, RwErrorNumber& error)
{
    bool ok = true;
    uint32_t holders = 0;
    RwErrorNumber countError = 0;
    const bool last = lock_.CountHolders(holders, countError) && holders == 1;
    {
        AcquireSRWLockExclusive(&heldModesLock_);
        AutoRelSRW held(&heldModesLock_, 0);
        if (last)
            SwitchRfOffLocked();
        if (heldModes_ != 0 && (heldModes_ & DeviceLockModeReconnect) == 0)
        {
            heldModes_ = 0;
            ok = ReleaseReaderLocked(error) && ok;
        }
    }
    if (closeAll)
    {
        ok = link_.Close(error) && ok;
        ok = lock_.Close(error) && ok;
    }
    RwErrorNumber scratch = 0;
    link_.ClearReceived(scratch);
    mode_ = RawDeviceModeNormal;
    open_ = 0;
    return ok;
}

bool Tolvar::ReleaseReaderLocked(RwErrorNumber& error)
{
    const bool unregistered = link_.UnregisterEvents(error);
    const bool released = lock_.Unlock(error);
    return unregistered && released;
}

void Tolvar::SwitchRfOffLocked()
{
    RwErrorNumber error = 0;
    uint64_t address = 0;
    if (!link_.GetInfo(address, error))
        return; // no link: nothing to switch off
    BTState state = BTStateAbsent;
    if (!QueryBTState(kReaderServiceUuid, address, state, error) || state != BTStateConnected)
        return;
    const Time deadline(kReaderWaitMs);
    const bool take = heldModes_ == 0;
    if (take && !LockWithModeLocked(DeviceLockModeInitialise, deadline, error))
        return;
    {
        AcquireSRWLockShared(&ioGate_);
        AutoRelSRW gate(&ioGate_, 1);
        if (mode_ == RawDeviceModeNormal && link_.Write(kRfOffFrame, sizeof(kRfOffFrame), deadline, error))
        {
            // A wrong answer only means the field may still be on: the close goes on regardless.
            ReadExactly(kAckFrame, sizeof(kAckFrame), deadline, error) &&
                ReadExactly(kRfOffAnswer, sizeof(kRfOffAnswer), deadline, error);
        }
    }
    if (take)
        UnlockWithModeLocked(DeviceLockModeInitialise, error);
}

bool Tolvar::ReadExactly(const uint8_t* expected, uint32_t length, const ITime& deadline, RwErrorNumber& error)
{
    uint8_t received[sizeof(kRfOffAnswer)] = {};
    uint32_t have = 0;
    while (have < length)
    {
        uint32_t chunk = length - have;
        if (mode_ != RawDeviceModeNormal)
        {
            error = RwErrCancelled;
            return false;
        }
        if (!link_.Read(received + have, chunk, deadline, error))
            return false;
        have += chunk;
    }
    if (std::memcmp(received, expected, length) != 0)
    {
        error = RwErrBadFrame;
        return false;
    }
    return true;
}

bool Tolvar::LockWithMode(DeviceLockMode mode, const ITime& deadline, RwErrorNumber& error)
{
    AcquireSRWLockExclusive(&heldModesLock_);
    AutoRelSRW held(&heldModesLock_, 0);
    return LockWithModeLocked(mode, deadline, error);
}

bool Tolvar::LockWithModeLocked(DeviceLockMode mode, const ITime& deadline, RwErrorNumber& error)
{
    if (mode == 0)
    {
        error = RwErrUnspecified;
        return false;
    }
    if ((heldModes_ & mode) != 0)
    {
        error = RwErrDeadline;
        return false;
    }
    if (heldModes_ == 0)
    {
        if (!lock_.Lock(deadline, error))
            return false;
        if (!link_.RegisterEvents(error))
        {
            RwErrorNumber scratch = 0;
            lock_.Unlock(scratch);
            return false;
        }
    }
    heldModes_ |= mode;
    return true;
}

bool Tolvar::UnlockWithMode(DeviceLockMode mode, RwErrorNumber& error)
{
    AcquireSRWLockExclusive(&heldModesLock_);
    AutoRelSRW held(&heldModesLock_, 0);
    return UnlockWithModeLocked(mode, error);
}

bool Tolvar::UnlockWithModeLocked(DeviceLockMode mode, RwErrorNumber& error)
{
    if (mode == 0 || (heldModes_ & mode) == 0)
    {
        error = RwErrUnspecified;
        return false;
    }
    heldModes_ &= ~uint32_t(mode);
    if (heldModes_ != 0)
        return true;
    return ReleaseReaderLocked(error);
}

bool Tolvar::Lock(const ITime& deadline, RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (!Monitored())
        return LockWithMode(DeviceLockModeUse, deadline, error);
    const BTManagerState state = ManagerState();
    if (state != BTMS_CONNECTED)
    {
        error = state == BTMS_FAILED ? RwErrUnspecified : RwErrNotOpen;
        return false;
    }
    if (!manager_.Lock(deadline, error))
        return false;
    if (!LockWithMode(DeviceLockModeUse, deadline, error))
    {
        RwErrorNumber scratch = 0;
        manager_.Unlock(scratch);
        return false;
    }
    return true;
}

bool Tolvar::Unlock(RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (!Monitored())
        return UnlockWithMode(DeviceLockModeUse, error);
    const bool unlocked = UnlockWithMode(DeviceLockModeUse, error);
    const bool managerUnlocked = manager_.Unlock(error);
    if (ManagerState() == BTMS_FAILED)
    {
        error = RwErrUnspecified;
        return false;
    }
    return unlocked && managerUnlocked;
}

bool Tolvar::WriteDirect(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error)
{
    AcquireSRWLockShared(&ioGate_);
    AutoRelSRW gate(&ioGate_, 1);
    if (mode_ == RawDeviceModeCancelled)
    {
        error = RwErrWriteRefused;
        return false;
    }
    return link_.Write(bytes, length, deadline, error);
}

bool Tolvar::Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (Monitored() && ManagerState() != BTMS_CONNECTED)
    {
        error = ManagerState() == BTMS_FAILED ? RwErrUnspecified : RwErrNotOpen;
        return false;
    }
    return WriteDirect(bytes, length, deadline, error);
}

bool Tolvar::Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error)
{
    if (open_ == 0)
    {
        length = 0;
        error = RwErrNotOpen;
        return false;
    }
    if (Monitored() && ManagerState() != BTMS_CONNECTED)
    {
        length = 0;
        error = ManagerState() == BTMS_FAILED ? RwErrUnspecified : RwErrNotOpen;
        return false;
    }
    AcquireSRWLockShared(&ioGate_);
    AutoRelSRW gate(&ioGate_, 1);
    if (mode_ == RawDeviceModeCancelled)
    {
        length = 0;
        error = RwErrCancelled;
        return false;
    }
    return link_.Read(buffer, length, deadline, error);
}

bool Tolvar::ClearReceived(RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (Monitored() && ManagerState() == BTMS_FAILED)
    {
        error = RwErrUnspecified;
        return false;
    }
    return link_.ClearReceived(error);
}

bool Tolvar::SetMode(RawDeviceMode mode, RwErrorNumber& error)
{
    if (Monitored() && ManagerState() == BTMS_FAILED)
    {
        error = RwErrUnspecified;
        return false;
    }
    if (mode == RawDeviceModeCancelled)
    {
        // Without the gate: reads and writes in flight see the link's flag and end.
        mode_ = RawDeviceModeCancelled;
        link_.SetDisconnected(true);
        return true;
    }
    if (mode != RawDeviceModeNormal)
    {
        error = RwErrBadMode;
        return false;
    }
    AcquireSRWLockExclusive(&ioGate_);
    mode_ = RawDeviceModeNormal;
    link_.SetDisconnected(false);
    ReleaseSRWLockExclusive(&ioGate_);
    return true;
}

void Tolvar::GetMode(RawDeviceMode& mode)
{
    mode = RawDeviceMode(mode_.load());
}

bool Tolvar::GetBTState(BTState& state, RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    uint64_t address = 0;
    return link_.GetInfo(address, error) && QueryBTState(kReaderServiceUuid, address, state, error);
}

void Tolvar::SetPending(bool pending)
{
    link_.SetPending(pending);
}

bool Tolvar::IsLinkLost()
{
    return link_.IsLinkLost();
}

bool Tolvar::SetPnpDelegate(PnpDeviceSetArg delegate, RwErrorNumber& error)
{
    if (delegate == nullptr)
    {
        error = RwErrBadArgument;
        return false;
    }
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    delegate_ = delegate;
    return true;
}

bool Tolvar::StartPnpNotify(RwErrorNumber& error)
{
    if (open_ == 0)
    {
        error = RwErrNotOpen;
        return false;
    }
    if (delegate_ == nullptr)
    {
        error = RwErrNoDelegate;
        return false;
    }
    if (Monitored())
    {
        error = RwErrAlreadyStarted;
        return false;
    }
    if (!manager_.Open(nullptr, error))
        return false;
    AutoRelClosable manager(&manager_);
    uint64_t address = 0;
    if (!link_.GetInfo(address, error) || !watcher_.Open(address, error))
        return false;
    AutoRelClosable watcher(&watcher_);
    if (!watcher_.Acquire(error))
        return false;
    watcher.Dismiss();
    manager.Dismiss();
    monitoring_ = 1;
    return true;
}

bool Tolvar::StopPnpNotify(RwErrorNumber& error)
{
    if (!Monitored())
    {
        error = RwErrNotStarted;
        return false;
    }
    bool ok = watcher_.Release(error);
    ok = watcher_.Close(error) && ok;
    ok = manager_.Close(error) && ok;
    monitoring_ = 0;
    if (open_ == 0)
    {
        // Closed while monitored: the link and the shared hold were kept for the monitoring. The close itself (and
        // its RF switch-off) already ran, so only what it kept is closed here.
        ok = link_.Close(error) && ok;
        ok = lock_.Close(error) && ok;
    }
    return ok;
}

bool Tolvar::Reconnect(RwErrorNumber& error)
{
    const Time deadline(kReaderWaitMs);
    if (!LockWithMode(DeviceLockModeReconnect, deadline, error))
        return false;
    AutoRelLockableWithMode<DeviceLockMode> reconnecting(this, DeviceLockModeReconnect);
    if (!link_.EnableNotifications(error) || !WriteDirect(kAckFrame, sizeof(kAckFrame), deadline, error) ||
        !link_.ClearReceived(error))
        return false;
    reconnecting.Dismiss();
    return UnlockWithMode(DeviceLockModeReconnect, error);
}

bool Tolvar::Disconnect(RwErrorNumber& error)
{
    const bool linkClosed = link_.Close(error);
    const bool lockClosed = lock_.Close(error);
    return linkClosed && lockClosed;
}

bool Tolvar::NotifyBTState(BTState state, RwErrorNumber& error)
{
    if (delegate_ == nullptr || state > BTStateResumed)
    {
        error = RwErrUnspecified;
        return false;
    }
    const bool available = state == BTStateConnected || state == BTStateResumed;
    if (!delegate_->OnPnpEvent(available))
    {
        error = RwErrUnspecified;
        return false;
    }
    return true;
}

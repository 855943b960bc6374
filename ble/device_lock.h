// The cross-process lock of one reader index: up to 32 holders register in shared slots, and one of them at a time
// holds the reader exclusively. Both are named semaphores of the Global namespace whose existence is the lock: the
// creator of a name holds it, everyone else finds it there. They are never waited on or released.
//
// The names are "Global\marlokbtle_lock_<index>_<slot>" (slots 0 to 31) and "Global\marlokbtle_lock_<index>"; other
// processes of the package find a reader's holders by them. The semaphores are created with a security descriptor
// that lets only the package's driver host (Local Service) and administrators create or open them: an ordinary
// process can neither take a slot nor the reader (and cannot create global names to start with), and such a
// process that tries is refused, which the counting of holders reads as a holder.
//
// Calls on one DeviceLock come from its raw device under the raw device's locks; no lock is taken here.
#pragma once

#include "ble/interfaces.h"

#include "windows.h"

class IDeviceLock : public IClosable
{
  public:
    virtual bool AcquireShared(uint32_t index, RwErrorNumber& error) = 0;
    virtual bool CountHolders(uint32_t& count, RwErrorNumber& error) = 0;
};

class DeviceLock : public IDeviceLock, public ILockable
{
  public:
    static constexpr uint32_t kSlots = 32;

    DeviceLock() = default;
    ~DeviceLock() override;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // The first free shared slot of the reader; 111 when this lock holds one already, 178 when all are taken.
    bool AcquireShared(uint32_t index, RwErrorNumber& error) override;
    // Occupied shared slots of the reader, this holder's included.
    bool CountHolders(uint32_t& count, RwErrorNumber& error) override;
    // The exclusive hold, tried every 1 ms until the deadline: 110 without a slot, 111 when held, 187 at the
    // deadline, 188 when the semaphore cannot be created for another reason than access.
    bool Lock(const ITime& deadline, RwErrorNumber& error) override;
    // 110 without a slot, 101 without the hold or when closing fails (the hold is forgotten anyway).
    bool Unlock(RwErrorNumber& error) override;
    // Closes whatever is held; always succeeds.
    bool Close(RwErrorNumber& error) override;

  private:
    // Creates (or opens) one of the reader's semaphores; the last error tells which it was.
    static HANDLE CreateLockSemaphore(uint32_t index, int slot, LONG initial, RwErrorNumber& error);

    uint32_t index_ = 0;
    HANDLE shared_ = nullptr;
    HANDLE exclusive_ = nullptr;
};

// Framework locks: wait locks (passive-level, may be waited on with a time-out) and spin locks.
#pragma once

#include "km/wdf/object.h"

// The parent is LockAttributes->ParentObject, else the driver.
NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
// Timeout: null waits for ever; otherwise 100 ns units, negative relative, positive absolute, zero only tries.
// STATUS_SUCCESS or STATUS_TIMEOUT. Acquiring a lock the caller already holds stops the host (it would never
// return); so does releasing a lock the caller does not hold.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
VOID WdfWaitLockRelease(WDFWAITLOCK Lock);

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock);
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock);
VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock);

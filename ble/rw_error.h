// The reader error numbers of the Bluetooth LE driver: every operation of the reader stack returns a success flag
// and, on failure only, writes one of these into the error out-parameter it takes last.
#pragma once

#include <cstdint>

using RwErrorNumber = uint32_t;

enum : RwErrorNumber
{
    RwErrSuccess = 100,
    RwErrUnspecified = 101,       // also: a wait failed for another reason than its deadline
    RwErrBadArgument = 102,
    RwErrException = 103,         // a standard exception (memory among them)
    RwErrServiceOpen = 109,       // the reader's GATT service could not be opened
    RwErrNotOpened = 110,         // an object used before it was opened (state manager, lock)
    RwErrAlreadyHeld = 111,       // already open or already held
    RwErrNoFreeReader = 118,      // no present reader left for a new reader index
    RwErrReconnecting = 119,
    RwErrNotOpen = 120,
    RwErrAlreadyOpen = 121,
    RwErrGatt = 134,              // GATT service, characteristic, descriptor or registration failure
    RwErrTransport = 136,         // the Bluetooth stack no longer knows the device
    RwErrWriteRefused = 153,      // a write while cancelled, or a failed GATT write
    RwErrCancelled = 155,
    RwErrTimeout = 156,
    RwErrNoDelegate = 163,
    RwErrNotStarted = 166,
    RwErrAlreadyStarted = 167,
    RwErrDeviceQuery = 170,       // a device set or a device property could not be had
    RwErrInterfaceQuery = 171,    // device-interface enumeration, property or detail failed
    RwErrBadMode = 173,
    RwErrNoFreeSlot = 178,        // all shared slots of the reader lock are taken
    RwErrBadFrame = 185,
    RwErrDeadline = 187,          // a deadline passed while waiting for a lock
    RwErrLockCreate = 188,        // the exclusive reader lock could not be created
};

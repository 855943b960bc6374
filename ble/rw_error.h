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
    RwErrChipStatus3 = 105,       // chip-channel status 3, which nothing of this driver produces
    RwErrServiceOpen = 109,       // the reader's GATT service could not be opened
    RwErrNotOpened = 110,         // an object used before it was opened (state manager, lock)
    RwErrAlreadyHeld = 111,       // already open or already held
    RwErrNoFreeReader = 118,      // no present reader left for a new reader index
    RwErrReconnecting = 119,
    RwErrNotOpen = 120,
    RwErrAlreadyOpen = 121,
    RwErrUnknownCommand = 132,    // a host command code the reader does not carry out
    RwErrGatt = 134,              // GATT service, characteristic, descriptor or registration failure
    RwErrTransport = 136,         // the Bluetooth stack no longer knows the device; the chip link failed
    RwErrRfError = 147,           // the chip reported an RF error
    RwErrBadCommand = 149,        // host command of the wrong length or content, or in the wrong session state;
                                  // a card's status flag; bad configuration data
    RwErrBadAnswer = 150,         // a bad answer from the reader; a read asked for more than the answer queue holds
    RwErrWriteRefused = 153,      // a write while cancelled, a failed GATT write; a command before the resync
                                  // that a cancelled one calls for
    RwErrBusy = 154,              // a host command is still being carried out
    RwErrCancelled = 155,
    RwErrTimeout = 156,
    RwErrNoCard = 157,            // polling found no card
    RwErrCardSilent = 160,        // the card did not answer a card command
    RwErrNoDelegate = 163,
    RwErrNotStarted = 166,
    RwErrAlreadyStarted = 167,
    RwErrDeviceQuery = 170,       // a device set or a device property could not be had
    RwErrInterfaceQuery = 171,    // device-interface enumeration, property or detail failed
    RwErrBadMode = 173,
    RwErrNotUsable = 177,         // the emulator or the reader is not usable (not connected, never opened)
    RwErrNoFreeSlot = 178,        // all shared slots of the reader lock are taken
    RwErrTransactionValue = 180,  // a host command's transaction value is not the session's next
    RwErrNotAuthenticated = 181,  // the host session is not authenticated
    RwErrBadOption = 182,         // an option value the reader does not know
    RwErrBadFrame = 185,          // a malformed host frame; an invalid time-slot number
    RwErrMarker = 186,            // the reader identity in a session command does not match
    RwErrDeadline = 187,          // a deadline passed while waiting for a lock or the worker; the operation lock
                                  // is held by this file already
    RwErrLockCreate = 188,        // the exclusive reader lock could not be created
    RwErrInitialize = 192,        // the reader's initialisation failed, whatever the chip said
    RwErrChipFailure = 195,       // the chip reported a failure
    RwErrChipStatus34 = 196,      // chip-channel status 34, which nothing of this driver produces
};

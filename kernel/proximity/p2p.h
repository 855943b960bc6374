// The peer-to-peer binding's own steps, beside the entries the driver core (proximity/proximity.h), the tag events
// (proximity/nfp.h) and the escape commands call. The polling thread runs the worker step, the delivery and the
// completion; the device mutex guards the outgoing slot, the PUT-in-progress flag, the escape hand-over fields and
// the last message, and is never held across an LLCP or SNEP exchange.
#pragma once

#include "proximity/proximity.h"
#include "proximity/snep.h"

// "990": the SNEP server waits for and accepts each connection itself instead of the stack accepting it.
#define P2P_MANUAL_ACCEPT 0x10000000u

#define P2P_STEP_TIMEOUT_MS      1000u // connect, PUT and disconnect of one step
#define P2P_LISTEN_MS            50u   // how long a side with nothing to send serves the peer per step
#define P2P_BACKOFF_MIN_MS       100u  // after a failed PUT the side serves the peer 100 to 999 ms
#define P2P_BACKOFF_SPAN_MS      1000u
#define P2P_ESC_TIMEOUT_DEFAULT_MS 1000u

// Status bytes of the escape send and receive beyond P2P_ESC_OK, P2P_ESC_BAD_ARGUMENT and P2P_ESC_FAILED.
#define P2P_ESC_SNEP_ERROR 0x02u
#define P2P_ESC_TIMED_OUT  0x03u

// Operations and selectors of the escape time-outs.
#define P2P_TIMEOUTS_SET     0u
#define P2P_TIMEOUTS_GET     1u
#define P2P_TIMEOUTS_BOTH    0u
#define P2P_TIMEOUTS_SEND    1u
#define P2P_TIMEOUTS_RECEIVE 2u

#define P2P_TNF_ANY      0xFFu
#define P2P_TNF_LAST     7u
#define P2P_TNF_EXTERNAL 4u

// The binding's block and the SNEP context set up once, by whichever of the polling thread and an escape command
// comes first. Takes the device mutex.
VOID P2P_EnsureInitialised(PDEVICE_CONTEXT device);
// SNEP_Init with the settings, the block zeroed, both escape time-outs 1,000 ms, the events. Under the device mutex.
VOID P2P_InitSnep(PDEVICE_CONTEXT device);

// A message the SNEP server received (result 0) or refused (result 15): to the proximity subscriptions and to the
// escape receiver as the mode ("1170", read again) says.
VOID P2P_DeliverMessage(PDEVICE_CONTEXT device, const UCHAR* message, ULONG length, LONG result);
// The end of the PUT of the outgoing slot: the escape sender answered, or the publication reported transmitted.
VOID P2P_CompletePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex, LONG result, UCHAR responseCode);

// The first record's header. STATUS_DATA_ERROR for fewer than 3 bytes or a record that runs past size.
NTSTATUS P2P_ParseNdefRecord(const UCHAR* message, PUCHAR tnf, PULONG typeLength, const UCHAR** type,
                             PULONG payloadLength, const UCHAR** payload, PULONG recordSize, ULONG size);
// The escape receive's filter on a message's first record: TNF (0xFF any) and type (length 0 any; a-z folded for
// external types).
BOOLEAN P2P_FilterMatches(const P2P_STATE* p2p, const UCHAR* message, ULONG length);


// Result codes of the VOSK peer link library and the latch that keeps a client's last failure.
//
// Every operation of the library returns 0 or one of these codes. The packet lists and the ring buffers return
// theirs without latching and leave the decision to their callers; the link layer, the transporter and the port
// latch what they raise with VOSK_SetError at the place where it arises, except the time-out -200 and the
// retry signal -211.
#pragma once

#include "core/client_record.h"

#define VOSK_OK                  0
#define VOSK_ERR_WAIT_TIMEOUT    (-1) // VOSK_WaitEvent met none of its events in time
#define VOSK_ERR_SHUT_DOWN       (-2) // the link was shut down or has ended
#define VOSK_ERR_HANDSHAKE_ENDED (-3) // the link ended during the handshake
#define VOSK_ERR_NO_PROPOSE_RESPONSE (-4)
#define VOSK_ERR_ARGUMENT        (-101) // invalid argument or no session
#define VOSK_ERR_NO_MEMORY       (-102)
#define VOSK_ERR_DOES_NOT_FIT    (-103) // a packet, command or message does not fit, or a sequence is outside the window
#define VOSK_ERR_STATE           (-104) // wrong state, or an empty list asked for its messages
#define VOSK_ERR_TIMEOUT         (-200)
#define VOSK_ERR_BAD_FRAME       (-201) // a malformed frame from the chip, or a malformed packet from the peer
#define VOSK_ERR_SHORT_REPLY     (-202)
#define VOSK_ERR_PEER_REFUSED    (-203)
#define VOSK_ERR_RF              (-204) // kept once latched until it is read
#define VOSK_ERR_PROTOCOL        (-205)
#define VOSK_ERR_BAD_PROPOSE     (-206)
#define VOSK_ERR_DEVICE          (-207)
#define VOSK_ERR_PEER_POLLING    (-209)
#define VOSK_ERR_NOT_ACKNOWLEDGED (-211) // the chip did not take the command in time: send it again

// Latches code into the owner's VOSK error and returns it unchanged. Nothing is latched for 0, without an owner,
// for a client that keeps no link errors (the device's own client), or over a latched -204.
INT VOSK_SetError(PCLIENT_RECORD owner, INT code);

// The SAM session's region of the device context: a record alone, so that every layer can see the whole context.
#pragma once

#include <ntddk.h>

// Session states.
#define SAM_STATE_NEVER_STARTED 0
#define SAM_STATE_UNAVAILABLE   1 // starting, or the start failed
#define SAM_STATE_SETTING_UP    2
#define SAM_STATE_READY         3
#define SAM_STATE_RELAYING      4 // a transport exchange is under way; still counts as ready

#define SAM_SESSION_HELD 2 // the SAM holds the card session (its control request 88)

#define SAM_ATR_SIZE        64
#define SAM_IDENTIFIER_SIZE 6
// The transport APDU: a 13-byte head, up to 772 payload bytes and two closing bytes; the answer: a 6-byte reply
// header, then payload and status word.
#define SAM_TRANSPORT_HEAD_SIZE 13
#define SAM_TRANSPORT_TAIL_SIZE 2
#define SAM_MAX_PAYLOAD         772
#define SAM_TRANSPORT_SIZE      (SAM_TRANSPORT_HEAD_SIZE + SAM_MAX_PAYLOAD + SAM_TRANSPORT_TAIL_SIZE)
#define SAM_REPLY_HEADER_SIZE   6
#define SAM_REPLY_PAYLOAD_SIZE  (SAM_TRANSPORT_SIZE - SAM_REPLY_HEADER_SIZE)

typedef struct _SAM_STATE
{
    LONG state;
    ULONG capability;
    UCHAR unusable; // the SAM answered its reset with the answer of a SAM not to be used
    LONG sessionHeld;
    UCHAR answerToReset[SAM_ATR_SIZE];
    LONG answerToResetLength;
    USHORT version; // 0 after a failed start, 0xFFFF for an unusable SAM
    UCHAR identifier[SAM_IDENTIFIER_SIZE];
    UCHAR request[SAM_TRANSPORT_SIZE];
    UCHAR reply[SAM_TRANSPORT_SIZE];
} SAM_STATE, *PSAM_STATE;

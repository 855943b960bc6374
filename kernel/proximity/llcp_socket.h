// The LLCP records that other regions of the device context embed: a service name and a socket. Records only (see
// core/device_context.h); the operations on them are in llcp.h.
#pragma once

#include <ntddk.h>

// ---- Names ----
#define LLCP_NAME_SIZE    254
#define LLCP_NAME_INVALID 255

// A service name: up to 254 bytes and their count; a count of 255 marks an invalid name.
typedef struct _LLCP_NAME_RECORD
{
    UCHAR name[LLCP_NAME_SIZE];
    UCHAR length;
} LLCP_NAME_RECORD, *PLLCP_NAME_RECORD;

typedef struct _LLCP_SOCKET
{
    ULONG kind;
    ULONG state;
    LLCP_NAME_RECORD name;
    USHORT bufferCapacity;
    PUCHAR buffer;
    USHORT bufferedLength; // LLCP_BUFFER_EMPTY: nothing, which differs from a stored datagram of length 0
    ULONG autoAccept;
    UCHAR remoteSap; // LLCP_SAP_NONE: not connected
    UCHAR lastNsSent;
    UCHAR lastNrSent;
    UCHAR vs;
    UCHAR vsa;
    UCHAR vr;
    UCHAR vra;
    USHORT localMiu;
    UCHAR localRw;
    USHORT remoteMiu;
    UCHAR remoteRw;
    UCHAR pendingSap;
    USHORT pendingMiu;
    UCHAR pendingRw;
    ULONG lateAnswer;
    UCHAR lateSap;
    USHORT lateMiu;
    UCHAR lateRw;
    UCHAR dmReason;
    UCHAR unreadCount;
    ULONG localBusy;
    ULONG remoteBusy;
    // Events of LLCP_LATCH_* that happened on this socket: set by the handlers, whichever thread ran the cycle;
    // an operation clears those it waits for before it writes its PDU.
    ULONG eventLatched;
    // LLCP_CancelWait asked the waiting operation to end.
    ULONG waitCancelled;
} LLCP_SOCKET, *PLLCP_SOCKET;

// The peer-to-peer regions of the device context: the SNEP client and server (SNEP_CONTEXT) and the binding of
// peer-to-peer to the proximity device and the escape commands (P2P_STATE). Records only (see
// core/device_context.h); the operations are in proximity/snep.h and proximity/p2p.h.
#pragma once

#include <ntddk.h>

#include "proximity/llcp_socket.h"
#include "proximity/proximity_state.h"

// ---- SNEP ----

#define SNEP_MAX_MESSAGE       10240u // the largest NDEF message either side takes
#define SNEP_HEADER_SIZE       6u
#define SNEP_CLIENT_MIU        1984u
#define SNEP_CLIENT_RW         3u
#define SNEP_CLIENT_BUFFER     5952u  // the client socket's buffer: MIU x RW
#define SNEP_SERVER_BUFFER     10246u // the server socket's: a whole message and its header
#define SNEP_ASSEMBLY_SIZE     10499u
#define SNEP_TRANSMIT_SIZE     10496u
#define SNEP_FRAGMENT_SIZE     10496u

struct _LLCP_LLC;

typedef struct _SNEP_CONTEXT
{
    struct _LLCP_LLC* llc;
    ULONG linkWasUp; // the sockets were opened for the current link
    LLCP_NAME_RECORD serviceName;
    LLCP_SOCKET clientSocket;
    ULONG clientOpen;
    UCHAR clientSap;
    LLCP_SOCKET serverSocket;
    ULONG serverOpen;
    UCHAR serverSap;
    UCHAR clientBuffer[SNEP_CLIENT_BUFFER];
    UCHAR serverBuffer[SNEP_SERVER_BUFFER];
    USHORT serverMiu;
    UCHAR serverRw;
    ULONG clientConnected;
    // The peer's server as the client's connection found it: its MIU cuts every PUT into fragments.
    UCHAR peerSap;
    USHORT peerMiu;
    UCHAR peerRw;
    // The peer's client as the server's wait for a connection found it; kept apart, so that a connection the peer
    // makes never changes how this side's PUTs are cut.
    UCHAR serverPeerSap;
    USHORT serverPeerMiu;
    UCHAR serverPeerRw;
    UCHAR assembly[SNEP_ASSEMBLY_SIZE];
    ULONG assemblyLength;
    UCHAR transmit[SNEP_TRANSMIT_SIZE]; // the request being sent, or a response
    ULONG transmitLength;
    UCHAR fragment[SNEP_FRAGMENT_SIZE]; // the last fragment received
    USHORT fragmentLength;
    ULONG fragmentIndex;
    ULONG fragmentCount;
    ULONG fragmentSize;
    ULONG announcedLength;
    UCHAR dmReason;
    ULONG autoAccept;
} SNEP_CONTEXT, *PSNEP_CONTEXT;

// ---- Peer-to-peer ----

#define P2P_FILTER_TYPE_SIZE 255u

typedef struct _P2P_STATE
{
    UCHAR initialised;
    UCHAR linkOn;          // this side started the LLCP link
    UCHAR peerPresent;     // the link is up and the SNEP sockets are open
    UCHAR clientConnected; // the SNEP client is connected
    // The one outgoing message: a proximity publication chosen for the peer, or an escape send.
    UCHAR outgoing[NFP_BUFFER_SIZE];
    ULONG outgoingLength; // 0: empty
    UCHAR putInProgress;
    UCHAR publicationInSlot;
    NFP_ENTRY publication; // a copy of the publication in the slot
    UCHAR received[NFP_BUFFER_SIZE]; // what the SNEP server received last
    ULONG receivedLength;
    UCHAR escapeMode; // started by the escape start
    ULONG sendTimeoutMs;
    ULONG receiveTimeoutMs;
    UCHAR receiverWaiting;
    UCHAR sendPending;
    // Each escape send has its serial; the slot remembers whose data it holds, so that a PUT that outlived its
    // sender's wait never answers the next sender.
    ULONG sendSerial;
    ULONG slotSendSerial;
    // A send and a receive each have their own event and result, so that one never wakes or clears the other.
    KEVENT sendDone;
    KEVENT receiveDone;
    UCHAR escapeSend[NFP_BUFFER_SIZE];
    ULONG escapeSendLength;
    UCHAR escapeReceive[NFP_BUFFER_SIZE]; // the message handed to the waiting receiver
    ULONG escapeReceiveLength;
    UCHAR filterTnf; // 0xFF: any
    UCHAR filterType[P2P_FILTER_TYPE_SIZE];
    ULONG filterTypeLength; // 0: any
    UCHAR sendResult;       // LLCP_RESULT of the last escape send's PUT
    UCHAR sendResponse;     // and its SNEP response code
    UCHAR receiveResult;    // LLCP_RESULT of the message handed to the receiver
    // A copy of the last message from the peer, for a later escape receive. The proximity side drops it at each
    // arrival and departure, with or without the device mutex: its length is read and written whole.
    UCHAR lastMessage[NFP_BUFFER_SIZE];
    volatile ULONG lastMessageLength;
} P2P_STATE, *PP2P_STATE;

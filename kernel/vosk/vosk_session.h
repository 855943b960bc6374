// A VOSK session: one peer link of one client handle, its states, its status word and its link thread.
//
// VOSK_Connect sends the Propose and starts the link thread, which runs the state machine: it waits for the
// Propose response, exchanges the handshake, then moves data in turns (each side sends a batch that ends with a
// switch, which hands the turn to the other side) until a farewell or a time-out ends the link. Applications
// meanwhile fill the send ring and empty the receive ring through the API.
//
// The link thread alone changes the state, the lists and the link after the connect. Other threads touch only
// the rings (spin-locked), the all-sent flag and the status word, which every thread changes only with atomic OR
// and AND so that no stop or shutdown bit is lost. Requests of the session's client that are inside the session
// hold it by reference; the close ends them and waits for them to leave before anything is freed.
#pragma once

#include "core/client_record.h"
#include "vosk/vosk.h"
#include "vosk/vosk_packet_list.h"
#include "vosk/vosk_packets.h"
#include "vosk/vosk_parameters.h"
#include "vosk/vosk_system.h"

// VOSK_STATE
#define VOSK_STATE_INITIAL                   0
#define VOSK_STATE_WAIT_PROPOSE              1 // the listening side's, never entered
#define VOSK_STATE_PROPOSE_RESPONSE          2 // the listening side's, never entered
#define VOSK_STATE_WAIT_PROPOSE_RESPONSE     3
#define VOSK_STATE_HANDSHAKE                 4
#define VOSK_STATE_WAIT_HANDSHAKE            5 // the listening side's, never entered
#define VOSK_STATE_WAIT_HANDSHAKE_RESPONSE   6
#define VOSK_STATE_SENDING_DATA              7
#define VOSK_STATE_WAIT_SEND_SWITCH          8
#define VOSK_STATE_RECEIVING_DATA            9
#define VOSK_STATE_RECEIVING_RESENT_DATA     10
#define VOSK_STATE_END                       11
#define VOSK_STATE_COUNT                     12

// VOSK_STATUS_FLAGS
#define VOSK_STATUS_STOP             0x80000000u
#define VOSK_STATUS_CONNECTED        0x40u
#define VOSK_STATUS_END_PEER_DONE    0x20u // end when the peer has no more data
#define VOSK_STATUS_END_ALL_SENT     0x10u // end when all own data is sent; sends are refused
#define VOSK_STATUS_BARE_SWITCH_SENT 0x08u
#define VOSK_STATUS_PEER_SWITCH_B    0x04u
#define VOSK_STATUS_PEER_EMPTY       0x02u
#define VOSK_STATUS_SENT_SWITCH_B    0x01u

// Waits of the state machine, ms.
#define VOSK_WAIT_MIN_MS          100u
#define VOSK_WAIT_MAX_MS          3000u
#define VOSK_HANDSHAKE_DELAY_MS   256u
#define VOSK_HANDSHAKE_NO_LIMIT   0xFFFFu
#define VOSK_RECEIVE_WAIT_MS      3000u
#define VOSK_RECEIVE_ATTEMPTS     3u
#define VOSK_STRAY_PACKET_LIMIT   3u
// A batch may lose up to this share (percent) or fewer than VOSK_LOSS_COUNT_LIMIT messages and be asked for again.
#define VOSK_LOSS_PERCENT_LIMIT   4u
#define VOSK_LOSS_COUNT_LIMIT     4u
// What a handshake response must announce.
#define VOSK_PEER_MIN_PACKET_SIZE 128u
#define VOSK_PEER_MAX_TDG         1000000u
#define VOSK_FAREWELL_WAIT_BYTES  10u
#define VOSK_RESEND_REQUEST_BYTES 8u

#define VOSK_CONNECT_PT_O_MIN 255u
#define VOSK_CONNECT_PT_O_MAX 32768u

typedef struct _VOSK_SESSION
{
    PCLIENT_RECORD owner; // not owned
    LONG sessionId;       // what the log shows of the session
    volatile LONG state;
    VOSK_LINK link;
    VOSK_PARAMETERS local;
    VOSK_PARAMETERS peer;
    VOSK_RING_BUFFER sendRing;
    VOSK_RING_BUFFER receiveRing;
    VOSK_PACKET_LIST sentList;
    VOSK_PACKET_LIST receivedList;
    UCHAR applicationData[VOSK_MAX_APPLICATION_DATA];
    UCHAR applicationDataLength;
    PVOID linkThread;
    UCHAR clientKey[VOSK_LINK_KEY_SIZE];
    volatile LONG status; // VOSK_STATUS_FLAGS, changed only with InterlockedOr / InterlockedAnd
    UCHAR identifier[VOSK_IDENTIFIER_SIZE];
    USHORT linkValue;
    USHORT handshakeTimeout; // HST.O
    USHORT endCode;
    ULONG proposeTimeout; // PT.O
    ULONG connectTick;
    ULONG handshakeTick;
    volatile LONG previousState;
    volatile LONG allSent;
    volatile LONG threadRunning;
    UCHAR preloaded[VOSK_PACKET_ROOM];
    LONG preloadedLength;
    // Requests of the owner that are inside the session; the close waits until none is left.
    volatile LONG users;
    volatile LONG closing;
} VOSK_SESSION, *PVOSK_SESSION;

typedef VOID (*VOSK_STATE_HANDLER)(PVOSK_SESSION session);
extern const VOSK_STATE_HANDLER VOSK_StateHandlers[VOSK_STATE_COUNT];
extern const BOOLEAN VOSK_StateConnected[VOSK_STATE_COUNT];

VOID VOSK_LinkThread(PVOID context);
VOID VOSK_SetState(PVOSK_SESSION session, LONG state);
BOOLEAN VOSK_IsStopped(const VOSK_SESSION* session);
LONG VOSK_Status(const VOSK_SESSION* session);
VOID VOSK_SetStatus(PVOSK_SESSION session, ULONG bits);
VOID VOSK_ClearStatus(PVOSK_SESSION session, ULONG bits);
// In the end state: latches and returns -4 when the link ended waiting for the Propose response, -3 when it ended
// in the handshake; otherwise 0.
INT VOSK_CheckEndState(PVOSK_SESSION session);
LONG VOSK_GetState(PVOSK_SESSION session, PBOOLEAN connected);
INT VOSK_SendFarewell(PVOSK_SESSION session, USHORT endCode, BOOLEAN waitFirst);
// The farewell with the session's end code, then the end state.
VOID VOSK_Farewell(PVOSK_SESSION session, BOOLEAN waitFirst);
VOID VOSK_End(PVOSK_SESSION session);
// The ERROR line of a failure, and -200 latched; then the end state.
VOID VOSK_FailAndEnd(PVOSK_SESSION session, INT code, ULONG waitMs);

VOID VOSK_OnWaitProposeResponse(PVOSK_SESSION session);
VOID VOSK_OnHandshake(PVOSK_SESSION session);
VOID VOSK_OnWaitHandshakeResponse(PVOSK_SESSION session);

// The data phase.
VOID VOSK_OnSendingData(PVOSK_SESSION session);
VOID VOSK_OnWaitSendSwitch(PVOSK_SESSION session);
VOID VOSK_OnReceivingData(PVOSK_SESSION session);
VOID VOSK_OnReceivingResentData(PVOSK_SESSION session);
VOID VOSK_FillSendWindow(PVOSK_SESSION session);
INT VOSK_DeliverReceived(PVOSK_SESSION session);
INT VOSK_ResendPacket(PVOSK_SESSION session, USHORT sequence, BOOLEAN waitFirst);
INT VOSK_SendResendRequest(PVOSK_SESSION session, USHORT sequence, BOOLEAN waitFirst);
BOOLEAN VOSK_IsSendBufferEmpty(PVOSK_SESSION session);
BOOLEAN VOSK_IsRecvSpaceShort(PVOSK_SESSION session);

// The library API. Every call without a session returns -101 without logging or latching.
INT VOSK_Open(PCLIENT_RECORD owner, ULONG port, PULONG commandTimeout, PVOSK_SESSION* session, ULONG profile);
INT VOSK_Connect(PVOSK_SESSION session, USHORT proposeTimeout, USHORT handshakeTimeout, const UCHAR* applicationData,
                 UCHAR applicationDataLength, const UCHAR identifier[VOSK_IDENTIFIER_SIZE], const UCHAR* initialData,
                 PULONG initialLength, ULONG transmissionType);
INT VOSK_Recv(PVOSK_SESSION session, PUCHAR buffer, PULONG size);
INT VOSK_Send(PVOSK_SESSION session, const UCHAR* data, PULONG size);
INT VOSK_Shutdown(PVOSK_SESSION session, ULONG flag);
INT VOSK_WaitEvent(PVOSK_SESSION session, USHORT timeoutMs, PULONG events, ULONG mask);

// VOSK_WaitEvent's events and mask bits.
#define VOSK_EVENT_SEND_SPACE 0x01u
#define VOSK_EVENT_RECEIVED   0x02u
#define VOSK_EVENT_ENDED      0x04u
#define VOSK_EVENT_ALL_SENT   0x08u
#define VOSK_EVENT_MASK_LIMIT 0x10u
#define VOSK_EVENT_POLL_MS    50u
#define VOSK_EVENT_NO_LIMIT   0xFFFFu

#define VOSK_SHUTDOWN_ALL_SENT  0x01u
#define VOSK_SHUTDOWN_PEER_DONE 0x02u

// The NFC-DEP block protocol in both roles: towards a target that polling activated (every PDU a DEP_REQ, see
// nfcdep_frames.h), and as target when a remote initiator activated the reader (every PDU through the target-mode
// transfer). One caller request becomes information PDUs chained with MI, the peer's ACK, NACK, attention and
// timeout-extension PDUs are answered, lost or damaged PDUs are recovered with ATN and NACK, and the peer's
// information PDUs are reassembled into the caller's buffer.
//
// Built like the ISO-DEP engine (isodep.h), with its calling form: the state says what was sent last, every PDU
// exchange becomes an event, and the role's action table gives the next state and the side actions. It takes no
// lock: the initiator context is used by the thread that owns the reader, the target context under the target-mode
// state's owner lock.
#pragma once

#include "card/isodep.h"
#include "card/nfcdep_context.h"
#include "core/device_context.h"

// How the target role reaches the remote initiator: the target-mode transfer. Tests put a transfer of their own in
// its place.
typedef struct _NFCDEP_TARGET_TRANSPORT
{
    NTSTATUS (*Transfer)(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                         PUCHAR receive, ULONG capacity, PULONG received, PUCHAR chipStatus, ULONG timeoutMs,
                         PCLIENT_RECORD client);
    BOOLEAN (*IsLinkDown)(PTARGET_MODE_STATE state);
    BOOLEAN (*ConsumeReceivedFlag)(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);
} NFCDEP_TARGET_TRANSPORT;

#define NFCDEP_ROLE_INITIATOR 0u
#define NFCDEP_ROLE_TARGET    1u

// Protocol states: what was sent last.
#define NFCDEP_STATE_START    0 // the next information PDU is to be built
#define NFCDEP_STATE_I_SENT   1 // the last information PDU of the request was sent
#define NFCDEP_STATE_CHAINING 2 // an information PDU with MI was sent, or the next one is to be built
#define NFCDEP_STATE_ACK      3 // the peer chains its answer
#define NFCDEP_STATE_NACK     4
#define NFCDEP_STATE_ATN      5
#define NFCDEP_STATE_DONE     6
#define NFCDEP_STATE_FAILED   7

// Events: the classification of one PDU exchange.
#define NFCDEP_EVENT_I_SAME          1
#define NFCDEP_EVENT_I_OTHER         2
#define NFCDEP_EVENT_I_CHAINED_SAME  3
#define NFCDEP_EVENT_I_CHAINED_OTHER 4
#define NFCDEP_EVENT_ACK_SAME        5
#define NFCDEP_EVENT_ACK_OTHER       6
#define NFCDEP_EVENT_NACK_SAME       7 // target only: the initiator takes a NACK as invalid
#define NFCDEP_EVENT_NACK_OTHER      8
#define NFCDEP_EVENT_RTOX            9
#define NFCDEP_EVENT_ATN             10
#define NFCDEP_EVENT_INVALID         11
#define NFCDEP_EVENT_FRAME_FAILED    12
#define NFCDEP_EVENT_TIMEOUT         13
#define NFCDEP_EVENT_LINK_DOWN       14 // target only
#define NFCDEP_EVENT_REPEATED        15 // target only: the initiator repeated its request; the saved answer goes again

#define NFCDEP_STATE_COUNT      5  // rows of the action tables: states 1 to 5
#define NFCDEP_INITIATOR_EVENTS 13 // columns: events 1 to 13
#define NFCDEP_TARGET_EVENTS    15 // columns: events 1 to 15

// Action words: the low 16 bits are the next state, NFCDEP_ACTION_STAY to keep the state.
#define NFCDEP_ACTION_STATE_MASK  0x0000FFFFu
#define NFCDEP_ACTION_STAY        0x0000FFFFu
#define NFCDEP_ACTION_NACK_LIMIT  0x00010000u // the recovery counts against the NACK retry limit
#define NFCDEP_ACTION_BY_ACK      0x00020000u // informative only
#define NFCDEP_ACTION_BY_ATN      0x00040000u // informative only
#define NFCDEP_ACTION_RESEND      0x00080000u // send the saved PDU again, back in its state
#define NFCDEP_ACTION_RECOVERY    0x00100000u // counts against a retry limit (initiator only)
#define NFCDEP_ACTION_GIVE_UP     0x00200000u // fail unless the peer's last information PDU carried MI
#define NFCDEP_ACTION_RESET_RETRY 0x00400000u
#define NFCDEP_ACTION_DELIVER     0x01000000u // the received transport data goes to the caller's buffer
#define NFCDEP_ACTION_RTOX        0x02000000u // answer the peer's RTOX request next
#define NFCDEP_ACTION_ATN         0x04000000u // answer the initiator's attention next

// Options, status word and the empty-PDU marker are those of ISODEP_Exchange.
#define NFCDEP_OPTION_KEEP_STATE     ISODEP_OPTION_KEEP_STATE
#define NFCDEP_OPTION_MORE_DATA      ISODEP_OPTION_MORE_DATA
#define NFCDEP_STATUS_CONTINUED      ISODEP_STATUS_CONTINUED
#define NFCDEP_STATUS_ANSWER_PENDING ISODEP_STATUS_ANSWER_PENDING
#define NFCDEP_EMPTY_PDU             ISODEP_EMPTY_INF

// Supervisory PDUs of NFCDEP_BuildSupervisoryPdu.
#define NFCDEP_SUPERVISORY_RTOX 1u
#define NFCDEP_SUPERVISORY_ATN  2u

// Option word A ("107F"): bits 24-25 the retry limit minus 2, bits 26-27 the NACK retry limit minus 2.
#define NFCDEP_A_RETRY_SHIFT      24u
#define NFCDEP_A_NACK_RETRY_SHIFT 26u
#define NFCDEP_A_RETRY_MASK       0x3u
// Option word B ("107E"): the target takes the initiator's packet number when it is not the one expected.
#define NFCDEP_B_ADOPT_PNI 0x00000800u

// A peer may ask for timeout extensions without end; an exchange without an overall limit stops once its extended
// waiting times add up to more than this and fails with STATUS_IO_TIMEOUT. An overall limit bounds the rest.
#define NFCDEP_MAX_RTOX_TOTAL_MS ISODEP_MAX_WTX_TOTAL_MS
// A peer may chain information PDUs without data for ever; this many in a row end the exchange as a protocol error.
#define NFCDEP_MAX_EMPTY_CHAINED_PDUS ISODEP_MAX_EMPTY_CHAINED_BLOCKS
// Recovery steps that one initiator call may take in all (the retry count is reset whenever the peer answers in
// turn); past this the step counts as the one that exhausts the retries.
#define NFCDEP_MAX_RECOVERIES_PER_CALL ISODEP_MAX_RECOVERIES_PER_CALL

// Largest waiting time integer; a TO above it counts as it.
#define NFCDEP_WT_MAX 14u
// Answer time that the pass-through channel is told about per exchange: the peer's RWT four times over plus this.
#define NFCDEP_PREPARE_EXTRA_MS ISODEP_PREPARE_EXTRA_MS

// Frame sizes by LR (values above 3 count as 3).
extern const ULONG NFCDEP_LR_TABLE[4];
// Rows: states 1 to 5; columns: events 1 to 13 (initiator), 1 to 15 (target).
extern const ULONG NFCDEP_INITIATOR_TABLE[NFCDEP_STATE_COUNT][NFCDEP_INITIATOR_EVENTS];
extern const ULONG NFCDEP_TARGET_TABLE[NFCDEP_STATE_COUNT][NFCDEP_TARGET_EVENTS];
// The target-mode transfer, which NFCDEP_InitTargetContext installs.
extern const NFCDEP_TARGET_TRANSPORT NFCDEP_TARGET_MODE_TRANSPORT;

// The frame size for an LR.
ULONG NFCDEP_FrameSize(UCHAR lr);

// The initiator context of a peer after ATR_REQ (and PSL). STATUS_INVALID_PARAMETER without an argument or for a
// record whose bNfcDepCapable is clear.
NTSTATUS NFCDEP_InitInitiatorContext(PNFCDEP_CONTEXT context, PTARGET_INFO peer, WDFDEVICE device,
                                     PCLIENT_RECORD client);
// The target context after the reader, as target, answered ATR_REQ (and PSL_REQ).
NTSTATUS NFCDEP_InitTargetContext(PNFCDEP_CONTEXT context, PTARGET_MODE_STATE targetState, WDFDEVICE device,
                                  PCLIENT_RECORD client);

// One exchange. receivedLength and statusOut are optional; limits of 0 are none. Without send data a call continues
// a pending answer, or in the target role waits for the initiator's next request. Without statusOut an answer
// larger than the buffer is STATUS_BUFFER_TOO_SMALL; with it, success and NFCDEP_STATUS_ANSWER_PENDING.
NTSTATUS NFCDEP_Exchange(PNFCDEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                         ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                         ULONG firstResponseLimitMs, ULONG overallLimitMs);
// The exchange with the device's current NFC-DEP peer on the device's own context, rebuilt first when it belongs to
// another peer, device or client; without limits.
NTSTATUS NFCDEP_TransceiveCurrent(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                                  ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                                  PCLIENT_RECORD client);
// The same within an overall limit in ms.
NTSTATUS NFCDEP_TransceiveCurrentTimed(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength,
                                       PUCHAR receiveBuffer, ULONG receiveCapacity, PULONG receivedLength,
                                       ULONG options, PULONG statusOut, PCLIENT_RECORD client, ULONG overallLimitMs);

// A received request waits to be collected by a call without send data.
BOOLEAN NFCDEP_CanReceive(const NFCDEP_CONTEXT* context);
// NFCDEP_CanReceive, and the last call gave a receive buffer.
BOOLEAN NFCDEP_HasReceiveBuffer(const NFCDEP_CONTEXT* context);

// 1 or 3 information PDU, 5 ACK, 7 NACK (target role only), 9 RTOX, 10 ATN, 11 anything else.
LONG NFCDEP_ClassifyPdu(const NFCDEP_CONTEXT* context, const UCHAR* pdu, ULONG length);
// An RTOX (with its value) or ATN PDU into the context's send buffer; its length, 0 for another kind.
ULONG NFCDEP_BuildSupervisoryPdu(PNFCDEP_CONTEXT context, ULONG kind, UCHAR value);
ULONG NFCDEP_BuildRtoxPdu(PNFCDEP_CONTEXT context, UCHAR value);

// Response waiting time in ms for a WT, extended by an RTOX when it is not 0 (WT above 14 counts as 14).
ULONG NFCDEP_ComputeRwt(UCHAR wt, UCHAR rtox);
// The response waiting time an initiator holds a target to, 4096 / fc x 2^WT, in 100 ns: NFCDEP_ComputeRwt waits a
// little longer than this for a target, a target must answer (or ask for more time) within it.
ULONGLONG NFCDEP_InitiatorRwt100ns(UCHAR wt);

// Sends the PDU in the context (or the saved one) and returns the event 1 to 15.
LONG NFCDEP_ExchangePdu(PNFCDEP_CONTEXT context, BOOLEAN resend);
// One transfer with the waiting time and the call's limits applied.
NTSTATUS NFCDEP_SendPdu(PNFCDEP_CONTEXT context, const UCHAR* pdu, ULONG length, PUCHAR receiveBuffer,
                        ULONG receiveCapacity, PULONG receivedLength);
// The action word for a state and an event in the context's role; 0 outside the table.
ULONG NFCDEP_NextAction(const NFCDEP_CONTEXT* context, LONG state, LONG event);

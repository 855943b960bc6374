// The reader's side of the ISO-DEP half-duplex block protocol towards a Type A or Type B card: one caller request
// becomes chained I-blocks, the card's R-blocks and S-blocks are answered, lost or damaged blocks are recovered with
// a bounded number of retries, and the card's answer is reassembled into the caller's buffer.
//
// The engine is table-driven: the state says what the reader sent last, every block exchange is classified into an
// event, and ISODEP_ACTION_TABLE gives the next state and the side actions. It takes no lock: it runs only in the
// thread that owns the reader, and one context must not be used by two exchanges at once.
#pragma once

#include "card/isodep_context.h"
#include "core/device_context.h"

#define ISODEP_ROLE_INITIATOR 0u
#define ISODEP_ROLE_TARGET    1u

// Protocol states: what the reader sent last.
#define ISODEP_STATE_START    0 // the next I-block is to be built
#define ISODEP_STATE_I_SENT   1 // an unchained I-block was sent
#define ISODEP_STATE_CHAINING 2 // a chained I-block was sent, or the next one is to be built
#define ISODEP_STATE_ACK      3 // R(ACK): the card chains its answer
#define ISODEP_STATE_NAK      4 // R(NAK)
#define ISODEP_STATE_DESELECT 5 // S(DESELECT)
#define ISODEP_STATE_DONE     6
#define ISODEP_STATE_FAILED   7

// Events: the classification of one block exchange.
#define ISODEP_EVENT_I_SAME          1
#define ISODEP_EVENT_I_OTHER         2
#define ISODEP_EVENT_I_CHAINED_SAME  3
#define ISODEP_EVENT_I_CHAINED_OTHER 4
#define ISODEP_EVENT_ACK_SAME        5
#define ISODEP_EVENT_ACK_OTHER       6
#define ISODEP_EVENT_WTX             7
#define ISODEP_EVENT_DESELECT        8
#define ISODEP_EVENT_INVALID         9
#define ISODEP_EVENT_FRAME_FAILED    10
#define ISODEP_EVENT_TIMEOUT         11

#define ISODEP_STATE_COUNT 5  // rows of the action table: states 1 to 5
#define ISODEP_EVENT_COUNT 11 // columns: events 1 to 11

// Action words: the low 16 bits are the next state, ISODEP_ACTION_STAY to keep the state.
#define ISODEP_ACTION_STATE_MASK  0x0000FFFFu
#define ISODEP_ACTION_STAY        0x0000FFFFu
#define ISODEP_ACTION_BY_NAK      0x00010000u // a recovery by R(NAK); informative only
#define ISODEP_ACTION_BY_ACK      0x00020000u // a recovery by R(ACK); informative only
#define ISODEP_ACTION_RESEND      0x00040000u // send the saved I-block again, back in its state
#define ISODEP_ACTION_RECOVERY    0x00100000u // counts against the retry limit
#define ISODEP_ACTION_GIVE_UP     0x00200000u // deselect unless the card's last I-block was chained
#define ISODEP_ACTION_RESET_RETRY 0x00400000u
#define ISODEP_ACTION_DELIVER     0x01000000u // the received INF goes to the caller's buffer
#define ISODEP_ACTION_WTX         0x02000000u // answer the card's S(WTX) request next

// Options of ISODEP_Exchange.
#define ISODEP_OPTION_KEEP_STATE 0x1u // continue the protocol state of the previous call
#define ISODEP_OPTION_MORE_DATA  0x2u // the caller's data goes on in a later call: every I-block is chained

// Status word of ISODEP_Exchange.
#define ISODEP_STATUS_CONTINUED      0x1u // the call delivered the rest of a pending answer
#define ISODEP_STATUS_ANSWER_PENDING 0x2u // more answer data: call again without send data

// Send data that asks for one I-block with an empty INF (with a send length of 0).
#define ISODEP_EMPTY_INF ((const UCHAR*)~(ULONG_PTR)0)

// Option word A ("107F"): no S(DESELECT) and the card's stage untouched when an exchange fails.
#define ISODEP_A_KEEP_CARD_ON_FAILURE 0x00000200u
// Option word A bits 26-27: retry limit minus 2.
#define ISODEP_A_RETRY_SHIFT 26u
#define ISODEP_A_RETRY_MASK  0x3u

// A card may ask for waiting-time extensions without end; one exchange stops once its extended waiting times add
// up to more than this and fails with STATUS_IO_TIMEOUT.
#define ISODEP_MAX_WTX_TOTAL_MS 60000u

// A card may also chain I-blocks without INF for ever; this many in a row end the exchange as a protocol error.
#define ISODEP_MAX_EMPTY_CHAINED_BLOCKS 16u

// Recovery steps that one call may take in all: the retry count is reset whenever the card answers in turn, and a
// card that alternates such answers with faults would otherwise be recovered for ever. Past this the step counts
// as the one that exhausts the retries.
#define ISODEP_MAX_RECOVERIES_PER_CALL 64u

// Answer time that the pass-through channel is told about per exchange: the card's FWT four times over plus this.
#define ISODEP_PREPARE_EXTRA_MS 9896u

// Frame sizes by FSCI or FSDI (values above 8 count as 8).
extern const ULONG ISODEP_FSC_TABLE[9];
// Rows: states 1 to 5; columns: events 1 to 11.
extern const ULONG ISODEP_ACTION_TABLE[ISODEP_STATE_COUNT][ISODEP_EVENT_COUNT];

// The frame size for a frame size integer.
ULONG ISODEP_FrameSize(UCHAR fsi);

// An initiator context for an ISO-DEP card from its ATS (Type A) or ATQB and ATTRIB answer (Type B); the block
// number the record keeps (0 after activation). STATUS_INVALID_PARAMETER without an argument or for a card whose bIsoDepCapable is clear.
NTSTATUS ISODEP_InitContext(PISODEP_CONTEXT context, PTARGET_INFO card, WDFDEVICE device, PCLIENT_RECORD client);
// The context of the reader acting as an ISO-DEP card in target mode.
NTSTATUS ISODEP_InitTargetContext(PISODEP_CONTEXT context, PTARGET_MODE_STATE targetState, WDFDEVICE device,
                                  PCLIENT_RECORD client);

// One exchange with the card. receivedLength and statusOut are optional. sendData null (or length 0 without
// ISODEP_EMPTY_INF) continues a pending answer. Without statusOut an answer larger than the buffer is
// STATUS_BUFFER_TOO_SMALL; with it, success and ISODEP_STATUS_ANSWER_PENDING.
NTSTATUS ISODEP_Exchange(PISODEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                         ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut);
// ISODEP_Exchange with options 0 and no status word.
NTSTATUS ISODEP_Transceive(PISODEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                           ULONG receiveCapacity, PULONG receivedLength);
// The exchange with the device's current card on the device's own context, rebuilt first when it belongs to
// another card, device or client.
NTSTATUS ISODEP_TransceiveCurrent(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                                  ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                                  PCLIENT_RECORD client);
// Makes the client the owner of the device's context so that its next ISODEP_TransceiveCurrent keeps the block
// number.
VOID ISODEP_SetContextClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client);

// Frame waiting time in ms for an FWI, extended by a WTXM when it is not 0 (at most the time of FWI 14).
ULONG ISODEP_ComputeFwt(UCHAR fwi, UCHAR wtxm);

// Sends the block in the context (or the saved I-block) and returns the event 1 to 11.
LONG ISODEP_ExchangeBlock(PISODEP_CONTEXT context, BOOLEAN resend);
// 1 I-block, 3 chained I-block, 5 R(ACK), 7 S(WTX) request, 8 S(DESELECT) response, 9 anything else.
LONG ISODEP_ClassifyBlock(const ISODEP_CONTEXT* context, const UCHAR* block, ULONG length);
// The action word for a state and an event; 0 outside the table.
ULONG ISODEP_NextAction(const ISODEP_CONTEXT* context, LONG state, LONG event);
// The one call into the reader chip. timeoutMs 0 takes the card's FWT.
NTSTATUS ISODEP_CardExchange(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* sendData, ULONG sendLength,
                             PUCHAR receiveBuffer, ULONG receiveCapacity, PULONG receivedLength, ULONG timeoutMs,
                             PCLIENT_RECORD client);

// Inside the SAM session: the session start, the BER lengths of the SAM's envelopes, the relay of the SAM's
// requests and the card frames it asks for. Only the SAM's own files and their tests include this.
#pragma once

#include "card/sam_relay.h"

// Operations of the chip's SAM slot.
#define SAM_OP_POWER_ON        0 // power the slot and reset the SAM
#define SAM_OP_SET_PARAMETER   1 // two bytes, low first
#define SAM_OP_ANSWER_RESET    2 // the SAM's answer-to-reset
#define SAM_OP_PPS             3
#define SAM_OP_IFSD            4
#define SAM_CHIP_STATUS_NO_ATR 6 // the answer-to-reset did not come (yet)

#define SAM_RESTART_PARAMETER 100
#define SAM_NO_PARAMETER      (-1)
#define SAM_VERSION_UNUSABLE  0xFFFFu
#define SAM_VERSION_MIN_KNOWN 0x0100u // older SAMs handle nothing of ours

// Tags of the SAM's command language.
#define SAM_TAG_ENVELOPE     0xA0 // a command to the SAM; inside a card-frame answer, its two wrappers
#define SAM_TAG_SUCCESS      0xBD // the SAM's final answer, and the driver's answer to a request
#define SAM_TAG_ERROR        0xBE
#define SAM_TAG_ANSWER       0x8A // the answer of every command, inside BD
#define SAM_TAG_INFORMATION  0x82
#define SAM_TAG_PRESENCE     0x92
#define SAM_TAG_EXCHANGE     0xA5
#define SAM_TAG_DATA         0x83
#define SAM_TAG_CARD_APDU    0xA4
#define SAM_TAG_CARD_RECORD  0xAD
#define SAM_TAG_CARD_REQUEST 0xA1 // a card-frame request of the SAM, and an error code in a card-APDU answer
#define SAM_TAG_CHUNK_TAKEN  0x82
#define SAM_PRESENCE_PRESENT 2

// Relay header kinds, and the reply header's bytes.
#define SAM_KIND_COMMAND      0x01 // a new command; in a reply, a control request
#define SAM_KIND_CARD_REQUEST 0x14
#define SAM_RELAY_HEADER_SIZE 6
#define SAM_REPLY_KIND        1
#define SAM_REPLY_PENDING     2 // not 0 while the SAM has a request for the driver

// Control requests (kind 0x01, inside A5).
#define SAM_CONTROL_HOLD        0x88
#define SAM_CONTROL_RELEASE     0x89
#define SAM_CONTROL_RELEASE_2   0xA6
#define SAM_CONTROL_RESTART     0x82
#define SAM_CONTROL_RESTART_2   0x85
#define SAM_CONTROL_ANSWER_SIZE 8

// Card frames: chunks of a card APDU, the card's answer, the relay's limit of failed frames.
#define SAM_APDU_CHUNK            753
#define SAM_CARD_ANSWER_SIZE      290
#define SAM_FAILED_FRAME_LIMIT    100
#define SAM_STATUS_TIMEOUT        0x20
#define SAM_STATUS_MARKED_TIMEOUT 0x01 // the time-out of a frame the SAM expects no answer to
#define SAM_FRAME_KIND_PLAIN      5
#define SAM_MAX_IDENTIFIER        127
#define SAM_MAX_PROTOCOL_BYTES    127
#define SAM_RECORD_SHORT_LIMIT    130 // a card-information record this long or longer takes 82 HH LL lengths

// Record kinds of the card-information record.
#define SAM_CARD_KIND_TYPE_A   2
#define SAM_CARD_KIND_TYPE_B   3
#define SAM_CARD_KIND_PICOPASS 5

// One row of the capability table: a SAM identity's capability word.
typedef struct _SAM_CAPABILITY_ROW
{
    USHORT reserved; // not compared
    UCHAR identifier[SAM_IDENTIFIER_SIZE];
    ULONG mask;
} SAM_CAPABILITY_ROW;

#define SAM_CAPABILITY_ROWS 6
extern const SAM_CAPABILITY_ROW SAM_CAPABILITY_TABLE[SAM_CAPABILITY_ROWS];
#define SAM_UNUSABLE_ATR_SIZE 19
extern const UCHAR SAM_UNUSABLE_ATR[SAM_UNUSABLE_ATR_SIZE];

// ---- Session ----
NTSTATUS SAM_StartSession(PDEVICE_CONTEXT device, LONG parameter);
NTSTATUS SAM_Setup(PDEVICE_CONTEXT device, PUCHAR answerToReset, PLONG answerToResetLength, PUCHAR chipStatus,
                   LONG parameter);
VOID SAM_ReadCapability(PDEVICE_CONTEXT device);
NTSTATUS SAM_ReadInformation(PDEVICE_CONTEXT device, PUSHORT version, PUCHAR identifier);
ULONG SAM_LookupCapability(USHORT version, const UCHAR* identifier);

// ---- BER lengths ----
ULONG SAM_BerLengthSize(LONG value);
ULONG SAM_EncodeBerLength(LONG value, PUCHAR out);
// size 1 to 5; any other writes nothing. Returns the bytes written.
ULONG SAM_EncodeBerLengthFixed(ULONG value, ULONG size, PUCHAR out);
// The size of the length field at data (0: not a length), its value out.
ULONG SAM_DecodeBerLength(const UCHAR* data, ULONG available, PULONG value);
ULONG SAM_BerLengthTotal(const UCHAR* data, ULONG available);

// One tag-length-value item at data: FALSE when its length is no length or overruns the bytes available.
typedef struct _SAM_ITEM
{
    UCHAR tag;
    const UCHAR* value;
    ULONG length;
    ULONG total; // tag, length and value
} SAM_ITEM;
BOOLEAN SAM_ReadItem(const UCHAR* data, ULONG available, SAM_ITEM* item);

// ---- Commands and the relay ----
// Copies as much as fits; answerLength is the length that arrived, STATUS_BUFFER_TOO_SMALL when it did not fit.
NTSTATUS SAM_CopyAnswer(const UCHAR* data, ULONG length, PUCHAR answer, ULONG capacity, PULONG answerLength);
// Where a command of this length is built so that its envelope needs no copy.
PUCHAR SAM_CommandSlot(PDEVICE_CONTEXT device, ULONG length);
// The reply payload area, where answers are read in place.
PUCHAR SAM_AnswerArea(PDEVICE_CONTEXT device);
NTSTATUS SAM_SendEnvelope(PDEVICE_CONTEXT device, const UCHAR* command, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength);
NTSTATUS SAM_QueryCardPresence(PDEVICE_CONTEXT device, PUCHAR state);
NTSTATUS SAM_Relay(PDEVICE_CONTEXT device, const UCHAR* header, const UCHAR* payload, ULONG length, PUCHAR answer,
                   ULONG capacity, PULONG answerLength);
NTSTATUS SAM_RelayExchange(PDEVICE_CONTEXT device, const UCHAR* payload, ULONG length, PUCHAR answer, ULONG capacity,
                           PULONG answerLength, const UCHAR* relayHeader, PUCHAR replyHeader);
NTSTATUS SAM_Transmit(PDEVICE_CONTEXT device, const UCHAR* apdu, ULONG length, PUCHAR answer, ULONG capacity,
                      PULONG answerLength, BOOLEAN longTimeout);
NTSTATUS SAM_HandleControlRequest(PDEVICE_CONTEXT device, const UCHAR* value, ULONG length, PUCHAR answer,
                                  ULONG capacity, PULONG answerLength);

// ---- Card frames for the SAM ----
// status out: the SAM status of the frame (0 when no frame went out).
NTSTATUS SAM_RunCardCommand(PDEVICE_CONTEXT device, const UCHAR* value, ULONG length, PUCHAR answer, ULONG capacity,
                            PULONG answerLength, PUCHAR status);
// timeoutUs in microseconds (0: send without listening); validBits 0 when not given.
NTSTATUS SAM_CardExchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG length, ULONG timeoutUs, ULONG flags,
                          ULONG validBits, PUCHAR answer, PULONG answerLength, PULONG rfStatus, PUCHAR answerBits);
UCHAR SAM_MapChipStatus(ULONG rfStatus);
// The chip time-out of a card frame the SAM asks for, in 0.1 ms.
ULONG SAM_ChipTimeout(ULONG timeoutUs);

// A card for the SAM's card-information record; -1 for what is not given.
typedef struct _SAM_CARD_INFO
{
    UCHAR kind;
    const UCHAR* identifier;
    ULONG identifierLength;
    const UCHAR* protocol;
    ULONG protocolLength;
    LONG sak;
    LONG cid;
    LONG fwi;
    LONG fsd;
} SAM_CARD_INFO;
NTSTATUS SAM_SendCardInfo(PDEVICE_CONTEXT device, const SAM_CARD_INFO* card);
NTSTATUS SAM_ExchangeCardApdu(PDEVICE_CONTEXT device, const UCHAR* chunk, ULONG length, BOOLEAN more, BOOLEAN* taken,
                              const UCHAR** data, PULONG dataLength, PUCHAR answerMore, PULONG code);

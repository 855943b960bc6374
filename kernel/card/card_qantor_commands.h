// The Qantor command set: the frame every command after polling shares (LEN, code, IDm, parameters; the answer
// LEN, code + 1, IDm, data), one operation per command the driver sends, and the small helpers around them (IDm
// comparison, polling-answer matching, block lists, the response time a card's PMm announces).
//
// Every operation takes the device and the card's record, builds its frame in a local buffer and returns NTSTATUS: a
// missing argument, a list that does not lie within the data given or a frame that would not fit LEN is
// STATUS_INVALID_PARAMETER before anything is sent; an answer too short, with the wrong code, IDm or length is
// STATUS_DATA_ERROR; a failed exchange returns the exchange's own status. Only the thread that holds the reader calls
// these; the record is updated without a lock.
#pragma once

#include "core/device_context.h"

// Command codes; every answer code is the command code + 1.
#define QANTOR_CMD_POLLING             0x00
#define QANTOR_CMD_REQUEST_SERVICE     0x02
#define QANTOR_CMD_REQUEST_RESPONSE    0x04
#define QANTOR_CMD_READ                0x06
#define QANTOR_CMD_WRITE               0x08
#define QANTOR_CMD_SEARCH_SERVICE_CODE 0x0A
#define QANTOR_CMD_REQUEST_SYSTEM_CODE 0x0C
#define QANTOR_CMD_AUTHENTICATE1       0x10
#define QANTOR_CMD_AUTHENTICATE2       0x12
#define QANTOR_CMD_SET_PARAMETER       0x20
#define QANTOR_CMD_APDU                0xC2

// Polling request codes.
#define QANTOR_REQUEST_NONE        0
#define QANTOR_REQUEST_SYSTEM_CODE 1
#define QANTOR_REQUEST_PERFORMANCE 2

// Frame limits: LEN is one byte; LEN, code and IDm lead every frame after polling.
#define QANTOR_MAX_FRAME         255u
#define QANTOR_HEAD_LENGTH       10u
#define QANTOR_MAX_SLOT_CODE     15u
#define QANTOR_POLL_ANSWER_MAX   20u // LEN, 01, IDm, PMm, 2 bytes of request data
#define QANTOR_POLL_ANSWER_MIN   18u
#define QANTOR_POLL_CAPACITY     (QANTOR_MAX_SLOT_CODE + 1)
#define QANTOR_BLOCK_SIZE        16u
#define QANTOR_BLOCK_LIST_MAX    15u // the most blocks one read answer can carry within LEN
#define QANTOR_MAX_SERVICE_NODES 32u
#define QANTOR_MAX_SYSTEM_CODES  16u
#define QANTOR_APDU_MAX_DATA     244u // LEN counts the 11 bytes ahead of the data
#define QANTOR_TRANSPARENT_MAX   246u

#define QANTOR_SYSTEM_CODE_ANY    0xFFFFu
#define QANTOR_DEFAULT_TIMEOUT_MS 1000u

// Which PMm byte times a command (byte kind + 2).
typedef enum _QANTOR_TIMEOUT_KIND
{
    QANTOR_TIMEOUT_SERVICE = 0,      // Request Service (per node), Search Service Code
    QANTOR_TIMEOUT_SIMPLE = 1,       // Request Response, Request System Code, command 0x20
    QANTOR_TIMEOUT_AUTHENTICATE = 2, // both authentication steps
    QANTOR_TIMEOUT_READ = 3,         // block read (per block), the APDU probe
    QANTOR_TIMEOUT_WRITE = 4,        // block write (per block)
    QANTOR_TIMEOUT_UNUSED = 5,
} QANTOR_TIMEOUT_KIND;

#pragma pack(push, 1)
// One polling answer.
typedef struct _QANTOR_POLL_RECORD
{
    UCHAR Idm[8];
    UCHAR Pmm[8];
    UCHAR ucRequestDataLength; // 0 or 2
    UCHAR RequestData[2];
} QANTOR_POLL_RECORD, *PQANTOR_POLL_RECORD;
#pragma pack(pop)
static_assert(sizeof(QANTOR_POLL_RECORD) == 19);

// ---- Helpers ----

// changed null: TRUE when all 8 bytes are equal. With changed (the loose form): TRUE when the low nibble of byte 0
// and bytes 1..7 are equal, *changed set when the high nibbles (the system) differ. Both missing TRUE; one missing
// FALSE (changed cleared).
BOOLEAN CARD_QantorCompareIdm(const UCHAR* a, const UCHAR* b, PBOOLEAN changed);
// mask null: the loose comparison; else every byte compared under its mask byte.
BOOLEAN CARD_QantorMatchPollRecord(const QANTOR_POLL_RECORD* record, const UCHAR* idm, const UCHAR* mask);
// The time a card announces in its PMm for kind and n (nodes or blocks), in ms; 0 (which the exchanges read as
// QANTOR_DEFAULT_TIMEOUT_MS) without a PMm or for a kind outside 0..5.
ULONG CARD_QantorResponseTimeout(const UCHAR* pmm, ULONG kind, ULONG n);
// Bytes of count block-list elements (2 or 3 each, by bit 7 of the first byte); 0 without count or list. The walk
// stops at available bytes: a list that runs past them gives 0.
ULONG CARD_QantorBlockListLength(ULONG count, const UCHAR* list, ULONG available);
// count elements for the consecutive blocks from firstBlock into out (3 bytes each at most); the bytes written.
ULONG CARD_QantorBuildBlockList(UCHAR serviceIndex, UCHAR accessMode, ULONG firstBlock, ULONG count, PUCHAR out);
VOID CARD_SwapCodeBytes(ULONG count, PUCHAR codes);
// The IDm the smart-card side keeps for its card while another client holds the reader; null otherwise. The bytes
// are copied into idm (8 bytes), which is returned.
const UCHAR* CARD_GetSmartCardIdm(PDEVICE_CONTEXT device, PUCHAR idm);

// ---- The exchange ----

// CARD_Exchange with 0 meaning 1000 ms; with adopt, an answer of more than 9 bytes whose IDm differs replaces the
// record's IDm.
NTSTATUS CARD_QantorExchange(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length,
                             PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs, BOOLEAN adopt);

// ---- Polling ----

// Polling with slotCode + 1 time slots: every answer counted into *count, at most capacity stored. rfStatus (the
// chip's RF status word) is always written. timeoutMs 0: the slots' own time.
NTSTATUS CARD_QantorPollResponses(PDEVICE_CONTEXT device, USHORT systemCode, UCHAR requestCode, UCHAR slotCode,
                                  PQANTOR_POLL_RECORD records, ULONG capacity, PULONG count, PULONG rfStatus,
                                  ULONG timeoutMs);
// One answer into record (may be null).
NTSTATUS CARD_QantorPoll(PDEVICE_CONTEXT device, USHORT systemCode, UCHAR requestCode, UCHAR slotCode,
                         PQANTOR_POLL_RECORD record, PULONG rfStatus, ULONG timeoutMs);
// Looks for idm (under mask) among up to QANTOR_POLL_CAPACITY answers. out gets the match, or the first answer.
// Without found a miss is STATUS_DATA_ERROR; with it the call succeeds and *found says.
NTSTATUS CARD_QantorPollForIdm(PDEVICE_CONTEXT device, USHORT systemCode, UCHAR requestCode, UCHAR slotCode,
                               const UCHAR* idm, const UCHAR* mask, PQANTOR_POLL_RECORD out, PBOOLEAN found,
                               PULONG rfStatus, ULONG timeoutMs);

// ---- Commands ----

// subId -1: the IDm as given (or the record's); 0..16: its high nibble replaced and the answer compared loosely;
// a change of system is reported in *changed and, unless keepRecord, the record follows it. timeoutMs 0: computed.
NTSTATUS CARD_QantorRequestResponseEx(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, LONG subId,
                                      PBOOLEAN changed, BOOLEAN keepRecord, const UCHAR* idm, ULONG timeoutMs);
NTSTATUS CARD_QantorRequestResponse(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs);
// To the IDm the smart-card side keeps (CARD_GetSmartCardIdm), else the record's.
NTSTATUS CARD_QantorRequestResponseStored(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs);
NTSTATUS CARD_QantorRequestResponseIndexed(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG subId);
// nodeCodes: nodeCount codes of the record's node-code size; keyVersions: 2 bytes per node.
NTSTATUS CARD_QantorRequestService(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG nodeCount, const UCHAR* nodeCodes,
                                   PULONG count, PUCHAR keyVersions);
// codes: QANTOR_MAX_SYSTEM_CODES entries, host order.
NTSTATUS CARD_QantorRequestSystemCode(PDEVICE_CONTEXT device, PTARGET_INFO record, PULONG count, PUSHORT codes);
// codes: 8 bytes; *length 2, 4 or 8.
NTSTATUS CARD_QantorSearchServiceCode(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT index, PUCHAR codes,
                                      PULONG length);
// The root area's code and end code, and the card's node-code size (2 or 4) they tell.
NTSTATUS CARD_QantorReadRootArea(PDEVICE_CONTEXT device, PTARGET_INFO record, PULONG firstCode, PULONG secondCode,
                                 PULONG nodeSize);
// sizeChoice 1: 4-byte node codes, 0: 2-byte ones. statusFlags: 2 bytes.
NTSTATUS CARD_QantorSetParameter(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR sizeChoice, UCHAR extra,
                                 PUCHAR statusFlags);
// The card mode and stage become 1 as soon as the answer's code and IDm are right, before its length is judged.
NTSTATUS CARD_QantorAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG areaCount, const UCHAR* areaCodes,
                                  ULONG serviceCount, const UCHAR* serviceCodes, const UCHAR* challenge, PUCHAR first,
                                  PUCHAR second);
// answer: 24 bytes.
NTSTATUS CARD_QantorAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, PUCHAR answer);
// listLength: the bytes of blockList given; data gets *blocksRead x 16 bytes and must hold dataCapacity bytes.
NTSTATUS CARD_QantorReadBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG serviceCount,
                               const UCHAR* serviceCodes, ULONG blockCount, const UCHAR* blockList, ULONG listLength,
                               PUCHAR statusFlags, PULONG blocksRead, PUCHAR data, ULONG dataCapacity);
// data: blockCount x 16 bytes.
NTSTATUS CARD_QantorWriteBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG serviceCount,
                                const UCHAR* serviceCodes, ULONG blockCount, const UCHAR* blockList, ULONG listLength,
                                const UCHAR* data, PUCHAR statusFlags);
// An APDU in the wrapper command: at most QANTOR_APDU_MAX_DATA bytes. timeoutMs 0: 1000 ms.
NTSTATUS CARD_QantorSendApdu(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                             PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);
// An application's command from its code on, without LEN (1 to 246 bytes). timeoutMs 0: 1000 ms.
NTSTATUS CARD_QantorTransparentCommand(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                                       PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);

// The pseudo-APDU layer: what the dispatcher and the instruction handlers of class FF share.
#pragma once

#include "pcsc/pcsc.h"

// Result of a pseudo-APDU handler: a status result (class word in bits 31..16, SW1 SW2 below) or an NTSTATUS.
typedef ULONG PCSC_RESULT;

#define PCSC_RESULT_SUCCESS_CLASS 0x2001u
#define PCSC_RESULT_WARNING_CLASS 0xA001u
#define PCSC_RESULT_FAILURE_CLASS 0xE001u
#define PCSC_SW_SUCCESS(sw)       ((PCSC_RESULT)((PCSC_RESULT_SUCCESS_CLASS << 16) | (sw)))
#define PCSC_SW_WARNING(sw)       ((PCSC_RESULT)((PCSC_RESULT_WARNING_CLASS << 16) | (sw)))
#define PCSC_SW_FAILURE(sw)       ((PCSC_RESULT)((PCSC_RESULT_FAILURE_CLASS << 16) | (sw)))

#define PCSC_OK                 PCSC_SW_SUCCESS(0x9000)
#define PCSC_ERR_NO_PRECISE     PCSC_SW_FAILURE(0x6300)
#define PCSC_ERR_WRONG_LENGTH   PCSC_SW_FAILURE(0x6700)
#define PCSC_ERR_NOT_SUPPORTED  PCSC_SW_FAILURE(0x6A81)
#define PCSC_ERR_WRONG_P1P2     PCSC_SW_FAILURE(0x6B00)
#define PCSC_WARN_END_OF_DATA   PCSC_SW_WARNING(0x6282)
#define PCSC_ERR_CONDITIONS     PCSC_SW_FAILURE(0x6985)
#define PCSC_ERR_WRONG_DATA     PCSC_SW_FAILURE(0x6A80)
#define PCSC_ERR_NO_848         PCSC_SW_FAILURE(0x6A84)
#define PCSC_ERR_SELECT_P1P2    PCSC_SW_FAILURE(0x6A86)
#define PCSC_ERR_SELECT_LC      PCSC_SW_FAILURE(0x6A87)
#define PCSC_ERR_MIFARE_REFUSED PCSC_SW_FAILURE(0x6982)
#define PCSC_ERR_MIFARE_NAK     PCSC_SW_FAILURE(0x6581)
#define PCSC_ERR_AUTH_FAILED    PCSC_SW_FAILURE(0x6983)
// Command not allowed: a key type other than 60 or 61, or an escape APDU inside an escape APDU.
#define PCSC_ERR_NOT_ALLOWED    PCSC_SW_FAILURE(0x6986)
#define PCSC_ERR_KEY_TYPE       PCSC_ERR_NOT_ALLOWED
#define PCSC_ERR_KEY_TOO_LONG   PCSC_SW_FAILURE(0x6989)
#define PCSC_ERR_RF_P1          PCSC_SW_FAILURE(0x6A8A)
#define PCSC_WARN_QANTOR_FLAGS  PCSC_SW_WARNING(0x9100)
// 6C XX: the length the command could return (00 when 256 or more).
#define PCSC_ERR_WRONG_LE(length) PCSC_SW_FAILURE(0x6C00 | ((length) >= 256 ? 0 : (length)))

// TRUE when r is a status result, not an NTSTATUS.
BOOLEAN PCSC_IsStatusResult(PCSC_RESULT result);

// A command the SAM carried out: its answer is in the reply as the SAM gave it, and the dispatcher hands it on with
// the exchange's own status and no status word of its own. A failed exchange stays a plain NTSTATUS (and gets one).
// The mark is the NTSTATUS reserved bit, never set in a real status.
#define PCSC_SAM_ANSWER_MARK 0x10000000u
inline PCSC_RESULT PCSC_SamAnswer(NTSTATUS status)
{
    return NT_SUCCESS(status) ? ((PCSC_RESULT)status | PCSC_SAM_ANSWER_MARK) : (PCSC_RESULT)status;
}

// One instruction of class FF.
typedef PCSC_RESULT (*PCSC_APDU_HANDLER)(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                         PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);

// Parses the length fields of an APDU; TRUE when it is well formed and replySize (0: not checked) holds Le bytes
// and the status word. lc, data and le may be null.
BOOLEAN PCSC_CheckApdu(const UCHAR* apdu, ULONG apduLength, PULONG lc, const UCHAR** data, PULONG le, ULONG replySize);
// TRUE for the instructions of the class-FF table.
BOOLEAN PCSC_ApduNeedsCard(UCHAR instruction);
NTSTATUS PCSC_ForwardApduToCard(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
// A handler's result and the data it left at the start of reply (replyLength bytes) as the dispatcher returns them:
// a status word after the data (which is cut to leave room for it), or the SAM's answer untouched.
NTSTATUS PCSC_CompleteReply(PCSC_RESULT result, PUCHAR reply, ULONG replySize, PULONG replyLength);
// The 4-bit acknowledgement of a Mifare write, increment, decrement or read as a status result.
PCSC_RESULT PCSC_StatusToSw(UCHAR acknowledgement);
// A transparent-session speed code as the chip's bit-rate code.
ULONG PCSC_SpeedCodeToBitRate(ULONG speedCode);

// ---- What the handlers share ----

// The fields of a well-formed APDU, and the room for reply data: Le, or all the reply holds before its status
// word when Le is 0.
typedef struct _PCSC_APDU_FIELDS
{
    UCHAR p1;
    UCHAR p2;
    ULONG lc;
    const UCHAR* data; // null when Lc is 0
    ULONG le;
    ULONG room;
} PCSC_APDU_FIELDS;

// FALSE when the APDU's length fields are malformed (the handler answers 67 00).
BOOLEAN PCSC_ParseApdu(const UCHAR* apdu, ULONG apduLength, ULONG replySize, PCSC_APDU_FIELDS* fields);
// The reply length rule for a reply of n bytes: PCSC_OK when it fits the room, else 67 00 without Le and 6C n
// with one.
PCSC_RESULT PCSC_CheckReplyRoom(const PCSC_APDU_FIELDS* fields, ULONG n);
// Success with n reply bytes: the warning 62 82 when a Le asked for more.
PCSC_RESULT PCSC_ReplyDone(const PCSC_APDU_FIELDS* fields, ULONG n);
// A speed code (0 to 3) of a pseudo-APDU as a bit-rate code: 6B 00 above 3, 6A 84 for 848 kbit/s on a chip
// without it.
PCSC_RESULT PCSC_ParseSpeedCode(PDEVICE_CONTEXT device, ULONG speedCode, PLONG bitRate);

// ---- Storage cards ----

PCSC_RESULT PCSC_ApduLoadKeys(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                              PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduGeneralAuthenticate(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                         PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduAuthenticate(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                  PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduSelectFile(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduReadBinary(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduUpdateBinary(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                  PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduInsD4(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduInsD8(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduGetData(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                             PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);

// ---- Card commands ----

PCSC_RESULT PCSC_ApduInsF2(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduInsF4(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduInsF8(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduInsFE(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);

// ---- Reader control ----

PCSC_RESULT PCSC_ApduEscape(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                            PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduRfControl(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                               PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduSetBitRates(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                 PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduIns96(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduIns98(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
PCSC_RESULT PCSC_ApduReaderInfo(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);

// Runs the handler of a class-FF instruction without the dispatcher's checks and marks: for a command that is made
// of other pseudo-APDUs. 6A 81 for an instruction without a handler.
PCSC_RESULT PCSC_RunInstruction(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);

// The escape guard value: P1 P2 of an escape APDU, shared with the applications that send one.
#define PCSC_ESCAPE_GUARD 0x4D4Bu

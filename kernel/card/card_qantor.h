// Qantor cards at 212 and 424 kbit/s: activation and identification of the Qantor models and Qantor NFC-DEP
// targets, the card's systems (the system the card answers in, its list, selection, the end of an authentication),
// the probes identification and the tag probe use, and the presence checks.
//
// A card with several systems answers in one at a time; the high nibble of its IDm's first byte (the
// sub-identifier) tells which. The record follows the card: selection, adoption and the probes keep its IDm and
// current system code in step.
#pragma once

#include "card/card.h"
#include "card/card_qantor_commands.h"

// Option word A ("107F") and B ("107E") bits read here.
#define CARD_A_QANTOR_424_TOO         0x0010u // 424 kbit/s after 212, or the switch to it
#define CARD_A_QANTOR_424_ONLY        0x0030u // both bits: only 424 kbit/s
#define CARD_B_QANTOR_LEARN_NODE_SIZE 0x0200u
#define CARD_B_QANTOR_TARN_BY_APDU    0x0100u
#define CARD_B_QANTOR_REQUEST_SYSTEM  0x1000u
#define CARD_B_QANTOR_FIND_NFC_DEP    2u // CARD_B_DUAL_CHOICE value: look for an NFC-DEP target among the answers

// System codes with a meaning of their own.
#define QANTOR_SYSTEM_SENN   0x88B4u
#define QANTOR_SYSTEM_BEXA   0xFEE1u
#define QANTOR_SYSTEM_NDEF   0x12FCu
#define QANTOR_SYSTEM_COMMON 0xFE0Fu // always the card's system 15
#define QANTOR_SERVICE_NDEF  0x000Bu
#define QANTOR_SERVICE_NDEF_WRITE 0x0009u
#define QANTOR_SUB_ID_COMMON 15

// request: null or system code high, low, time-slot number, request code.
NTSTATUS CARD_ActivateQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client,
                             POLL_MODE mode);
// rate: CARD_RATE_212 or CARD_RATE_424.
NTSTATUS CARD_ActivateQantorAtRate(PDEVICE_CONTEXT device, LONG rate, const UCHAR* request, PTARGET_INFO record,
                                   PCLIENT_RECORD client, POLL_MODE mode);
// From a polling answer with request code 2: the card's rates, 0 without request data.
USHORT CARD_QantorCommPerformance(const QANTOR_POLL_RECORD* answer);
CARD_SUBTYPE CARD_IdentifyQantor(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

// ---- Systems ----

// The polling wildcards: 0xFFFF matches every code, a low byte 0xFF every code of that high byte, a high byte 0xFF
// every code of that low byte.
BOOLEAN CARD_QantorSystemCodeMatches(USHORT requested, USHORT listed);
// Index of the first listed code that matches, or -1.
LONG CARD_QantorFindSystemIndex(const TARGET_INFO* record, USHORT systemCode);
LONG CARD_QantorCurrentSubId(const TARGET_INFO* record);
// The record moves to the system the answer's IDm names; FALSE without record or IDm.
BOOLEAN CARD_QantorAdoptSubId(PTARGET_INFO record, const UCHAR* answerIdm);
// systemCode QANTOR_SYSTEM_CODE_ANY: the current one; slotCode -1: the record's. The record is not changed.
NTSTATUS CARD_QantorPollSystem(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT systemCode, LONG slotCode,
                               BOOLEAN requireIdm);
NTSTATUS CARD_QantorReadSystemCodes(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN force);
NTSTATUS CARD_QantorReadCurrentSystemCode(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN force);
// requestCode and slotCode -1: 1 and the record's.
NTSTATUS CARD_QantorSelectSystem(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT systemCode, BOOLEAN force,
                                 LONG requestCode, LONG slotCode, BOOLEAN keepRecord);
// Returns the card to mode 0 and the record's stage to 0.
NTSTATUS CARD_QantorEndAuthentication(PDEVICE_CONTEXT device, PTARGET_INFO record);

// ---- Probes ----

BOOLEAN CARD_QantorIsListedIcType(PDEVICE_CONTEXT device, UCHAR icType);
BOOLEAN CARD_QantorProbeApdu(PDEVICE_CONTEXT device, PTARGET_INFO record);
BOOLEAN CARD_QantorProbeSennSystem(PDEVICE_CONTEXT device, PTARGET_INFO record);
// A valid Type 3 attribute block: the record keeps it, its capacity (as the card says it) and its read-only mark.
BOOLEAN CARD_QantorProbeNdef(PDEVICE_CONTEXT device, PTARGET_INFO record);

// ---- Presence ----

// One block of service 000B: success whenever the card answers the read, whatever its status flags.
NTSTATUS CARD_QantorPresenceRead(PDEVICE_CONTEXT device, PTARGET_INFO record);
NTSTATUS CARD_QantorPresencePoll(PDEVICE_CONTEXT device, PTARGET_INFO record);
NTSTATUS CARD_QantorPresencePollAny(PDEVICE_CONTEXT device, PTARGET_INFO record);

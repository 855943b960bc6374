// ISO/IEC 14443 Type B cards: the request with AFI and time slots and its retries, ATTRIB with the reader's choice
// of rates or the caller's parameters, the start-up guard time, identification (ISO-DEP or not), re-activation of a
// card found before (in place, after the field went off, or in place with the PUPI required to stay), the halt of
// the current card, and the short form of the private Type B poll's answer.
//
// Every call runs in the thread that owns the reader (the polling thread, or a client admitted to the reader).
// Activation maps the no-card answers to STATUS_NO_MEDIA; re-activation reports them as they come (a changed card
// is STATUS_DATA_ERROR), and the presence check maps them.
#pragma once

#include "card/card.h"

// PARAM of a Type B request: bits 0-2 the slot-count code N (2^N slots), 0x08 WUPB, 0x10 the reader takes an
// extended ATQB, 0x20 the reader reads the protocol type's full nibble.
#define CARD_TYPE_B_PARAM_SLOT_CODE   0x07u
#define CARD_TYPE_B_PARAM_WAKE_UP     0x08u
#define CARD_TYPE_B_PARAM_EXTENDED    0x10u
#define CARD_TYPE_B_PARAM_FULL_TYPE   0x20u
#define CARD_TYPE_B_PARAM_HIGH_NIBBLE 0xF0u
// Option word A ("107F") bits that add PARAM bits 0x10 and 0x20 to the driver's own requests.
#define CARD_A_TYPE_B_EXTENDED  0x2000u
#define CARD_A_TYPE_B_FULL_TYPE 0x0400u

// The driver's own request is retried this often at most (so 17 requests in all); a caller's request never.
#define CARD_TYPE_B_REQUEST_RETRIES 16u
// The first byte of every ATQB.
#define CARD_TYPE_B_ATQB_START 0x50u

// Re-activation kinds.
#define CARD_TYPE_B_REACTIVATE_IN_PLACE  1u
#define CARD_TYPE_B_REACTIVATE_AFTER_RF  2u
#define CARD_TYPE_B_REACTIVATE_SAME_PUPI 3u // in place, and the PUPI must not change

// The caller's ATTRIB: Param 1 to 4 and an optional higher-layer INF (0 to 256 bytes; without one the configured
// TypeBAttribINF goes).
typedef struct _CARD_TYPE_B_ATTRIB_PARAMS
{
    UCHAR params[4];
    ULONG infLength;
    const UCHAR* inf;
} CARD_TYPE_B_ATTRIB_PARAMS;

// request: null, or AFI and PARAM (sent once, as given); attribParameters: null, or the caller's ATTRIB.
// mode: POLL_MODE. STATUS_NO_MEDIA when no card answers.
NTSTATUS CARD_ActivateTypeB(PDEVICE_CONTEXT device, const UCHAR* request,
                            const CARD_TYPE_B_ATTRIB_PARAMS* attribParameters, PTARGET_INFO record,
                            PCLIENT_RECORD client, POLL_MODE mode);

// 0xB4 for an ISO-DEP card, 0xB0 for any other.
UCHAR CARD_IdentifyTypeB(const TARGET_INFO* record);

// ATTRIB with the record's PUPI, CID and FSDI and the protocol-type nibble its request asked for, at the rate codes
// given; on success the record keeps the answer and both rates.
NTSTATUS CARD_TypeBAttrib(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG sendRate, LONG receiveRate);
// ATTRIB with the caller's parameters; on success the record keeps the answer and the rates Param 2 asked for.
NTSTATUS CARD_TypeBAttribWithData(PDEVICE_CONTEXT device, PTARGET_INFO record,
                                  const CARD_TYPE_B_ATTRIB_PARAMS* parameters);

// kind: CARD_TYPE_B_REACTIVATE_*. STATUS_DATA_ERROR when another card (or, for kind 3, another PUPI) answers.
NTSTATUS CARD_TypeBReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client);
// HLTB of the recorded PUPI first with haltFirst; WUPB with the recorded AFI and PARAM bits (one slot), once more
// when it fails; ATTRIB with the recorded parameters and the start-up guard time. atqb (CARD_ATQB_EXTENDED_LENGTH
// bytes), atqbLength, attribAnswer (CARD_MAX_ATTRIB_ANSWER bytes) and attribLength receive the new answers.
NTSTATUS CARD_TypeBWakeAttrib(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN haltFirst, PUCHAR atqb,
                              PULONG atqbLength, PUCHAR attribAnswer, PULONG attribLength, ULONG timeoutMs);
// HLTB of the recorded PUPI, with the frame's default time-out.
NTSTATUS CARD_TypeBHaltCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

// The private Type B poll's 268-byte answer: subtype, the 12-byte ATQB, the ATTRIB answer's length and the answer.
VOID CARD_CopyTypeBPollResult(const TARGET_INFO* record, PUCHAR output);

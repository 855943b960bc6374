// The card layer as the driver core and the smart-card side call it: the poll step of the polling thread, the
// technology walk under it, the one-shot polls of the private I/O controls, the presence check of the current card,
// its warm reset and release, and the card-activity stamp.
#pragma once

#include "core/device_context.h"

// How far one technology poll goes.
typedef enum _POLL_MODE
{
    POLL_MODE_ACTIVATE = 0, // detect and fully activate
    POLL_MODE_DETECT = 1,   // clear the record, send the request, stop at CARD_STAGE_REQUESTED
    POLL_MODE_COMPLETE = 2, // finish the activation of the card a detect-only poll left in the record
} POLL_MODE;

// Provisional subtypes that a detect-only poll records.
#define CARD_DETECTED_TYPE_A   0x5Fu
#define CARD_DETECTED_TYPE_B   0xB0u
#define CARD_DETECTED_PICOPASS 0xC0u
#define CARD_DETECTED_QANTOR   0xF0u
#define CARD_DETECTED_TYPE_1   0x40u

// A polling order never holds more codes than this.
#define CARD_POLL_ORDER_MAX 5u

// Option word A ("107F") bits of the walk.
#define CARD_A_ACTIVATE_EVERY 0x0001u // backwards walk: every technology is fully activated
#define CARD_A_WALK_FORWARDS  0x0800u // also picks the alternative order's built-in list
#define CARD_A_NO_DETECT_SCAN 0x1000u // no detect-only scan even in the alternative order
// Option word B ("107E") bits of the poll step and the presence check.
#define CARD_B_TIMING_ITEMS_BY_TECHNOLOGY 0x00000001u
#define CARD_B_KEEP_TIMING_ITEMS          0x08000000u
#define CARD_B_QANTOR_CHECK_LEVEL(b)      (((b) >> 16) & 0x3u) // while a client owns the reader
#define CARD_B_RESET_KIND(b)              (((b) >> 25) & 0x3u)
// "990": the poll step does not poll at all.
#define CARD_P2P_NO_POLLING 0x40000000u

// Wait after the poll step's own switches of the RF field.
#define CARD_RF_OFF_SETTLE_MS 6u

// ---- Poll step and technology walk ----

// One poll step of the polling thread: looks for a new card when none is current and hands it to the proximity or
// the smart-card side. Fails only when its own switch of the RF field fails.
NTSTATUS CARD_PollStep(PDEVICE_CONTEXT device);

// The order one poll step walks, into order (CARD_POLL_ORDER_MAX codes); returns the count. While a client has the
// field released Qantor goes first, and the last configured code gives way when that overfills the order.
ULONG CARD_BuildStepOrder(PDEVICE_CONTEXT device, PUCHAR order);

// Walks a polling order (count 0 or no order: the built-in one) into record. STATUS_NO_MEDIA when nothing
// answered, the order has no valid code or the chip refused the field; the record's technology is 0 on failure.
NTSTATUS CARD_PollTechnologies(PDEVICE_CONTEXT device, ULONG count, const UCHAR* order, PTARGET_INFO record,
                               PCLIENT_RECORD client);

// One technology in one mode. rate carries a detect-only poll's bit rate into its completion (Qantor only).
NTSTATUS CARD_PollTechnology(PDEVICE_CONTEXT device, ULONG technology, LONG rate, PTARGET_INFO record,
                             PCLIENT_RECORD client, POLL_MODE mode);

// One-shot polls with full activation into a caller's record: STATUS_NO_MEDIA when nothing answers.
NTSTATUS CARD_PollTypeA(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// request: null or AFI, PARAM.
NTSTATUS CARD_PollTypeB(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_PollPicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// request: null or system code high, low, time-slot number, request code.
NTSTATUS CARD_PollQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client);

// Card activity postpones the next poll or presence check by one interval; clearing it makes the next cycle check
// at once. Both take the device mutex.
VOID CARD_StampActivityTime(PDEVICE_CONTEXT device);
VOID CARD_ClearActivityTime(PDEVICE_CONTEXT device);

// ---- Presence, warm reset and release ----

// STATUS_SUCCESS when the card answered, STATUS_NO_MEDIA when it is gone, or another failure of the chip layer,
// which the caller treats as removal too. Never changes the current card itself.
NTSTATUS CARD_CheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_CheckPresenceByTechnology(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_CheckTypeAPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_CheckTypeBPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_CheckPicopassPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_CheckQantorPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_CheckType1Presence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

// R(NAK) presence check of an ISO-DEP card, five tries at most; the block number that worked is kept.
NTSTATUS CARD_IsoDepPresenceNak(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// S(DESELECT), once more after a silent card; resets the block numbers on success.
NTSTATUS CARD_IsoDepDeselect(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// The card starts its next activation at block 0: the record's block number and that of the block-protocol context
// serving the card, which the next APDU uses.
VOID CARD_ResetIsoDepBlockNumbers(PTARGET_INFO record);

// Warm reset by card kind and option word B; STATUS_INVALID_PARAMETER without device or record, else success.
NTSTATUS CARD_ResetTarget(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// Deactivation with release: the RF field goes off and the record's stage becomes CARD_STAGE_RELEASED.
NTSTATUS CARD_Release(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

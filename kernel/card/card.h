// The card layer as the driver core calls it: the poll step of the polling thread, the one-shot polls of the
// private I/O controls and the card-activity stamp.
//
// Until the card technologies are built, no poll finds a card.
#pragma once

#include "core/device_context.h"

// One poll step of the polling thread: looks for a new card when none is current. Fails only when the RF field
// cannot be switched.
NTSTATUS CARD_PollStep(PDEVICE_CONTEXT device);

// One-shot polls into a caller's record: STATUS_NO_MEDIA when nothing answers.
NTSTATUS CARD_PollTypeA(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_PollTypeB(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_PollPicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NTSTATUS CARD_PollQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client);

// Card activity postpones the next poll or presence check by one interval; clearing it makes the next cycle check
// at once. Both take the device mutex.
VOID CARD_StampActivityTime(PDEVICE_CONTEXT device);
VOID CARD_ClearActivityTime(PDEVICE_CONTEXT device);

// NFC Forum Type 1 tag activation.
//
// Until Type 1 tags are activated, no Type 1 tag is ever found.
#pragma once

#include "card/card.h"

NTSTATUS CARD_ActivateType1(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode);

// The activation's core; viaTypeA: the tag answered the Type A request with ATQA 00 0C, so the request is done.
NTSTATUS CARD_ActivateType1Core(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode,
                                BOOLEAN viaTypeA);

// READ of one memory byte.
NTSTATUS CARD_Type1ReadByte(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, PUCHAR value);

// Type B activation and re-activation.
//
// Until Type B cards are activated, no Type B card is ever found.
#pragma once

#include "card/card.h"

// request: null or AFI, PARAM; attribParameters: null or the caller's ATTRIB parameters.
NTSTATUS CARD_ActivateTypeB(PDEVICE_CONTEXT device, const UCHAR* request, const UCHAR* attribParameters,
                            PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode);

// Re-activation kinds.
#define CARD_TYPE_B_REACTIVATE_IN_PLACE  1u
#define CARD_TYPE_B_REACTIVATE_AFTER_RF  2u
#define CARD_TYPE_B_REACTIVATE_SAME_PUPI 3u // in place, and the PUPI must not change
NTSTATUS CARD_TypeBReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client);

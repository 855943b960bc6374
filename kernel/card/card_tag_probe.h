// The NFC Forum tag-type probe of a card.
//
// Until the probes are built, a card's tag type is left as it is.
#pragma once

#include "core/device_context.h"

// STATUS_INVALID_PARAMETER without device or record, else success. A record with a tag type already is probed again
// only with force.
NTSTATUS CARD_ProbeTagType(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, BOOLEAN force);

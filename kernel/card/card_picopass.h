// Picopass activation and commands.
//
// Until Picopass cards are activated, no Picopass card is ever found.
#pragma once

#include "card/card.h"

NTSTATUS CARD_ActivatePicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode);
// READ of one 8-byte block.
NTSTATUS CARD_PicopassRead(PDEVICE_CONTEXT device, UCHAR block, PUCHAR output);

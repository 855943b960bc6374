// The SAM in the reader chip's SAM slot, as the card layer asks it about cards.
//
// Until the SAM session is started, the SAM is never usable: nothing is reported to it and it checks no card.
#pragma once

#include "core/device_context.h"

#ifndef STATUS_INVALID_CONNECTION
#define STATUS_INVALID_CONNECTION ((NTSTATUS)0xC000023CL)
#endif

// Capability bits: presence checks go to the SAM for the kinds of card whose bit is set too.
#define SAM_CAP_PRESENCE       0x04u
#define SAM_CAP_PICOPASS       0x10u
#define SAM_CAP_MIFARE         0x20u
#define SAM_CAP_TYPE_A_ISO_DEP 0x40u
#define SAM_CAP_TYPE_B_ISO_DEP 0x80u

BOOLEAN SAM_IsUsable(PDEVICE_CONTEXT device);
ULONG SAM_GetCapabilities(PDEVICE_CONTEXT device);
// Tells the SAM of a newly activated (or warm-reset) card.
NTSTATUS SAM_ReportCard(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// Success when the SAM sees the card, STATUS_NO_MEDIA when not.
NTSTATUS SAM_CheckCardPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// The card's answer to an APDU the SAM exchanges with an ISO-DEP card on our behalf.
NTSTATUS SAM_TransmitApdu(PDEVICE_CONTEXT device, const UCHAR* apdu, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength);

// The SAM beside the reader chip, as the card layer and the smart-card side use it.
//
// The SAM can drive the current card itself: given a command (an APDU for an ISO-DEP card, a storage-card
// operation), it asks the driver step by step to send frames to the card with settings of its choosing and to
// return the answers, until it gives its final answer. The session starts when the reader comes up; a reader whose
// chip has no SAM leaves it unavailable, and every call below then answers so at no cost on the reader.
//
// No lock of its own: callers hold the reader (the polling thread's turn, or a client's admitted request), so one
// relay runs at a time over the request and reply buffers of the SAM_STATE.
#pragma once

#include "core/device_context.h"

// Capability bits: presence checks go to the SAM for the kinds of card whose bit is set too.
#define SAM_CAP_PRESENCE       0x04u
#define SAM_CAP_KEYS           0x08u // key loading of the storage-card pseudo-APDUs
#define SAM_CAP_PICOPASS       0x10u
#define SAM_CAP_MIFARE         0x20u
#define SAM_CAP_TYPE_A_ISO_DEP 0x40u
#define SAM_CAP_TYPE_B_ISO_DEP 0x80u

// The session is ready (a relay may run); the storage-card pseudo-APDUs ask this.
BOOLEAN SAM_IsReady(PDEVICE_CONTEXT device);
// Ready, and not the SAM that must not be used; the card layer asks this.
BOOLEAN SAM_IsUsable(PDEVICE_CONTEXT device);
ULONG SAM_GetCapabilities(PDEVICE_CONTEXT device);
// The SAM holds the card session: the smart-card side counts it as an open card session.
BOOLEAN SAM_IsSessionHeld(PDEVICE_CONTEXT device);

// Starts the session, or starts it again; the reader's start-up calls it once the chip is ready. A chip without a
// SAM leaves the session unavailable.
NTSTATUS SAM_Restart(PDEVICE_CONTEXT device);

// Tells the SAM of a newly activated (or warm-reset) card. STATUS_INVALID_CONNECTION while the session is not
// ready, STATUS_DEVICE_NOT_READY for an unusable SAM.
NTSTATUS SAM_ReportCard(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// Success when the SAM sees the card (or holds its session), STATUS_NO_MEDIA when not.
NTSTATUS SAM_CheckCardPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
// The card's answer to an APDU the SAM exchanges with an ISO-DEP card on our behalf; STATUS_SMARTCARD_IO_ERROR
// when the SAM reports that the card exchange failed.
NTSTATUS SAM_TransmitApdu(PDEVICE_CONTEXT device, const UCHAR* apdu, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength);
// A data exchange with the SAM itself.
NTSTATUS SAM_ExchangeData(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength);
// Wipes what the last exchange left in the session's buffers: for a command that carried key material.
VOID SAM_WipeExchange(PDEVICE_CONTEXT device);
// One command of the SAM's command language in its envelope; the answer is the value of the SAM's success answer.
// The SAM's error answers come back as NTSTATUS values; STATUS_PORT_DISCONNECTED while the session is not ready.
NTSTATUS SAM_Command(PDEVICE_CONTEXT device, const UCHAR* command, ULONG length, PUCHAR answer, ULONG capacity,
                     PULONG answerLength);

// The smart-card reader side as the driver core calls it: the card state reported to the smart-card service, the
// smart-card client, the library binding and the escape commands.
//
// Until the smart-card side is built there is never a card for it: the predicates are false and the library is
// not bound. The client claim and the removal entry keep the client records right already.
#pragma once

#include <smclib.h>

#include "core/device_context.h"

// Card state on the smart-card side.
BOOLEAN PCSC_IsCardAvailable(PDEVICE_CONTEXT device); // a card is reported and free for the smart-card client
BOOLEAN PCSC_IsCardActivated(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsCardReady(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsReaderSideActive(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsQantorCard(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsTargetSessionActive(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsCardInUse(PDEVICE_CONTEXT device);

// A transparent session is open, polling is suspended by a pseudo-APDU, or the SAM holds the card session: the
// polling thread neither polls nor checks the card.
BOOLEAN PCSC_IsCardSessionOpen(PDEVICE_CONTEXT device);

// The poll step reports a card to the smart-card client, under the device mutex.
NTSTATUS PCSC_SetCardPresent(PDEVICE_CONTEXT device);
// The card is gone for the smart-card side: the current card is forgotten.
NTSTATUS PCSC_SetCardAbsent(PDEVICE_CONTEXT device);

// The one entry through which the driver says the current card is gone; takeMutex FALSE when the caller holds
// the device mutex.
BOOLEAN PCSC_CardRemoved(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// PCSC_CardRemoved's work for callers that hold the device mutex.
VOID PCSC_ResetCardState(PDEVICE_CONTEXT device);
VOID PCSC_ResetOnClientClose(PDEVICE_CONTEXT device);
VOID PCSC_SetClientsCardLost(PDEVICE_CONTEXT device, UCHAR value);
// Every answer the pass-through channel returns: a Qantor card that answers with another IDm is another card.
VOID PCSC_CheckIdmChange(PDEVICE_CONTEXT device, const UCHAR* answer, ULONG length);
// An APDU for a Qantor Tarn card in the card's own wrapper; STATUS_NOT_SUPPORTED until Tarn cards are served.
NTSTATUS PCSC_ExchangeQantorCommand(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                    ULONG capacity, PULONG answerLength, PCLIENT_RECORD client);
// Makes an unclaimed no-name client the smart-card client (slot 16).
NTSTATUS PCSC_ClaimSmartcardClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// The polling thread's presence check of a reported card.
NTSTATUS PCSC_PollCardPresence(PDEVICE_CONTEXT device);

// The smart-card library binding.
NTSTATUS PCSC_InitSmartcard(PDEVICE_CONTEXT device);
VOID PCSC_SetInitialCardState(PDEVICE_CONTEXT device);
VOID PCSC_ExitSmartcard(PDEVICE_CONTEXT device);
NTSTATUS PCSC_EnableReaderInterface(PDEVICE_CONTEXT device);
VOID PCSC_DisableReaderInterface(PDEVICE_CONTEXT device);
// Completes a pending card-tracking request of the library.
VOID PCSC_ResetTrackingState(PDEVICE_CONTEXT device);
PSMARTCARD_EXTENSION PCSC_GetSmartcardExtension(PDEVICE_CONTEXT device);

// Escape commands of the private I/O control.
typedef struct _ESCAPE_REQUEST
{
    const UCHAR* input;
    ULONG inputLength;
    PUCHAR output;
    ULONG outputLength;
    PULONG bytesReturned;
} ESCAPE_REQUEST, *PESCAPE_REQUEST;

NTSTATUS ESC_Dispatch(PDEVICE_CONTEXT device, PESCAPE_REQUEST request, PTARGET_INFO card, PCLIENT_RECORD client);

// The LLCP objects the escape LLCP commands drive: made at start, freed at cleanup.
NTSTATUS ESC_CreateLlcpStack(PDEVICE_CONTEXT device);
VOID ESC_FreeLlcpStack(PDEVICE_CONTEXT device);

// What the card layer and the proximity side call of the smart-card side: the card state it reports, the card's
// removal, the Qantor Tarn card's wrapper command and the pseudo-APDU dispatcher. A narrow header of its own, so
// that a caller below the smart-card side sees these calls and nothing else of it.
#pragma once

#include "core/device_context.h"

// Card state on the smart-card side.
BOOLEAN PCSC_IsCardActivated(PDEVICE_CONTEXT device); // the poll step reported the current card
BOOLEAN PCSC_IsQantorCard(PDEVICE_CONTEXT device);
// The IDm of the present Qantor card as the smart-card side knows it (8 bytes; zeros when none).
VOID PCSC_ReadStoredIdm(PDEVICE_CONTEXT device, PUCHAR idm);
BOOLEAN PCSC_IsCardAvailable(PDEVICE_CONTEXT device); // a card is reported and free for the smart-card client
BOOLEAN PCSC_IsTargetSessionActive(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsCardInUse(PDEVICE_CONTEXT device);

// A transparent session is open, polling is suspended by a pseudo-APDU, or the SAM holds the card session: the
// polling thread neither polls nor checks the card.
BOOLEAN PCSC_IsCardSessionOpen(PDEVICE_CONTEXT device);

// The poll step reports a card to the smart-card client, under the device mutex.
NTSTATUS PCSC_SetCardPresent(PDEVICE_CONTEXT device);

// The one entry through which the driver says the current card is gone; takeMutex FALSE when the caller holds
// the device mutex.
BOOLEAN PCSC_CardRemoved(PDEVICE_CONTEXT device, BOOLEAN takeMutex);

// An APDU for a Qantor Tarn card in the card's own wrapper command.
NTSTATUS PCSC_ExchangeQantorCommand(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                    ULONG capacity, PULONG answerLength, PCLIENT_RECORD client);

// Carries out one command APDU: class FF by the driver itself (the reply ends with its status word), any other
// class by the current card.
NTSTATUS PCSC_DispatchApdu(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength, PUCHAR reply,
                           ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);

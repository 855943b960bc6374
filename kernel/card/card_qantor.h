// Qantor activation, presence and authentication.
//
// Until Qantor cards are activated, no Qantor card is ever found.
#pragma once

#include "card/card.h"

// request: null or system code high, low, time-slot number, request code.
NTSTATUS CARD_ActivateQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client,
                             POLL_MODE mode);
// rate: 2 (212 kbit/s) or 3 (424 kbit/s).
NTSTATUS CARD_ActivateQantorAtRate(PDEVICE_CONTEXT device, LONG rate, const UCHAR* request, PTARGET_INFO record,
                                   PCLIENT_RECORD client, POLL_MODE mode);
// Returns the card to mode 0 and the record's stage to 0.
NTSTATUS CARD_QantorEndAuthentication(PDEVICE_CONTEXT device, PTARGET_INFO record);

// Presence commands of the Qantor models: success while the card answers.
NTSTATUS CARD_QantorPresenceRead(PDEVICE_CONTEXT device, PTARGET_INFO record);
NTSTATUS CARD_QantorPresencePollAny(PDEVICE_CONTEXT device, PTARGET_INFO record);
NTSTATUS CARD_QantorPresencePoll(PDEVICE_CONTEXT device, PTARGET_INFO record);
// Request Response to the card's own IDm, or to the IDm the smart-card side keeps; mode: the card's mode byte.
// timeoutMs 0: the computed one.
NTSTATUS CARD_QantorRequestResponse(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs,
                                    PCLIENT_RECORD client);
NTSTATUS CARD_QantorRequestResponseStored(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs,
                                          PCLIENT_RECORD client);
// An application's command for the card, given from its code on without LEN (1 to 246 bytes); until the Qantor
// command set is built nothing is sent and the result is STATUS_NOT_SUPPORTED. timeoutMs 0: the command's own.
NTSTATUS CARD_QantorTransparentCommand(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                                       PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);

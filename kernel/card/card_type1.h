// NFC Forum Type 1 tag activation.
//
// Until Type 1 tags are activated, no Type 1 tag is ever found.
#pragma once

#include "card/card.h"
#include "card/card_exchange.h" // byte and block access built on these commands

NTSTATUS CARD_ActivateType1(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode);

// The activation's core; viaTypeA: the tag answered the Type A request with ATQA 00 0C, so the request is done.
NTSTATUS CARD_ActivateType1Core(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode,
                                BOOLEAN viaTypeA);

// Single commands to the tag (ADD a byte address, ADD8 a block number); until the Type 1 command set is built they
// send nothing and give STATUS_NOT_SUPPORTED. Outputs are optional.
NTSTATUS CARD_Type1Read(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, PUCHAR value);
NTSTATUS CARD_Type1WriteErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer);
NTSTATUS CARD_Type1WriteNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer);
// data and answer: 8 bytes.
NTSTATUS CARD_Type1Read8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data);
NTSTATUS CARD_Type1WriteErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                               PUCHAR answer);
NTSTATUS CARD_Type1WriteNoErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                 PUCHAR answer);
// An application's raw command (1 to 256 bytes) with the tag's UID appended; timeoutMs 0: 1000 ms.
NTSTATUS CARD_Type1Command(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                           PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);

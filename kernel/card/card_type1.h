// NFC Forum Type 1 tags: activation in a step of their own or behind the Type A request, identification by HR0, and
// the tag's command set, with the raw command an application sends through the exchange by card kind.
//
// Every call runs in the thread that owns the reader (the polling thread, or a client admitted to the reader). Every
// command but RID carries the tag's first four UID bytes (the record's) at its end; each sends its fixed frame once
// and accepts only an answer of the stated length with its address echoed (else STATUS_DATA_ERROR); a failed
// exchange is returned as it came. Outputs marked optional may be null.
#pragma once

#include "card/card.h"
#include "card/card_exchange.h" // byte and block access built on these commands

// Answer sizes.
#define CARD_TYPE1_RID_SIZE     6   // HR0, HR1, UID0..UID3
#define CARD_TYPE1_RALL_SIZE    122 // HR0, HR1 and memory bytes 00 to 77
#define CARD_TYPE1_SEGMENT_SIZE 128
#define CARD_TYPE1_BLOCK_SIZE   8
#define CARD_TYPE1_UID_LENGTH   7
// The raw command: 1 to 256 bytes, the UID going behind it.
#define CARD_TYPE1_MAX_COMMAND 256u

// mode: POLL_MODE. STATUS_NO_MEDIA when no tag answers.
NTSTATUS CARD_ActivateType1(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode);

// The activation's core; viaTypeA: the tag answered the Type A request with ATQA 00 0C, so the request is done and
// the tag keeps technology Type A.
NTSTATUS CARD_ActivateType1Core(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode,
                                BOOLEAN viaTypeA);

// The subtype by HR0 (identity bytes 16 on hold the RID answer).
UCHAR CARD_IdentifyType1(const TARGET_INFO* record);

// RID: HR0, HR1, UID0..UID3 into id (6 bytes, required); a collision is STATUS_DATA_ERROR, another reception error
// STATUS_SMARTCARD_IO_ERROR.
NTSTATUS CARD_Type1ReadId(PDEVICE_CONTEXT device, PUCHAR id);
// RALL: HR0, HR1 and the 120 bytes of static memory (CARD_TYPE1_RALL_SIZE bytes, optional).
NTSTATUS CARD_Type1ReadAll(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR all);
// RALL into a caller's buffer of capacity bytes (at least CARD_TYPE1_RALL_SIZE).
NTSTATUS CARD_Type1ReadAllInto(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR buffer, ULONG capacity);
// One byte (ADD a byte address of the static memory); value optional.
NTSTATUS CARD_Type1Read(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, PUCHAR value);
// answer (optional): the byte as the tag now holds it.
NTSTATUS CARD_Type1WriteErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer);
NTSTATUS CARD_Type1WriteNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer);
NTSTATUS CARD_Type1SendWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer,
                             BOOLEAN noErase);
// A 128-byte segment (ADDS); segment optional.
NTSTATUS CARD_Type1ReadSegment(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR segmentAddress, PUCHAR segment);
// An 8-byte block (ADD8); data optional.
NTSTATUS CARD_Type1Read8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data);
// data: 8 bytes, required; answer (optional, 8 bytes): the block as the tag now holds it.
NTSTATUS CARD_Type1WriteErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                               PUCHAR answer);
NTSTATUS CARD_Type1WriteNoErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                 PUCHAR answer);
NTSTATUS CARD_Type1SendWrite8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                              PUCHAR answer, BOOLEAN noErase);

// An application's raw command (1 to CARD_TYPE1_MAX_COMMAND bytes) with the tag's UID appended, or four zeros for
// RID; the exchange's status and answer length come back unjudged, the answer cut at capacity. timeoutMs 0: 1000 ms.
NTSTATUS CARD_Type1Command(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                           PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);

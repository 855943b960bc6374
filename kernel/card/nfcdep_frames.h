// NFC-DEP initiator frames towards a peer found by polling, either a Type A target at 106 kbit/s (frames start with
// 0xF0) or a Qantor-framed target at 212 or 424 kbit/s: the frame exchange, the requests the driver sends (ATR_REQ,
// PSL_REQ, DEP_REQ, DSL_REQ, RLS_REQ, attention) and the operations on the current peer built on them. The presence
// check by attention lives with the peer's presence (nfcdep_presence.h).
//
// Payloads start with D4 and the command code; answers with D5 and the code plus one. A wrong answer code, length or
// DID is STATUS_DATA_ERROR; the exchange's own failures pass through unchanged.
#pragma once

#include "core/device_context.h"

#define NFCDEP_PAYLOAD_MIN 2u
#define NFCDEP_PAYLOAD_MAX 254u
#define NFCDEP_PDU_MAX     252u

#define NFCDEP_DEFAULT_TIMEOUT_MS   1000u
#define NFCDEP_ATR_TIMEOUT_MS       1500u
#define NFCDEP_ATTENTION_TIMEOUT_MS 40u
#define NFCDEP_TARGET_TIMEOUT_MS    50u // DSL and RLS of the current peer without a known waiting time

// payload: 2 to 254 bytes; answer: the bytes from D5 on, up to capacity. *answerLength: bytes copied, or with
// capacity 0 the answer payload's length.
NTSTATUS NFCDEP_ExchangeFrame(PDEVICE_CONTEXT device, const TARGET_INFO* record, const UCHAR* payload, ULONG length,
                              PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);

// The start of NFCID3i goes out as the target's UID (Type A) or IDm; params stays as given. The ATR_RES is stored
// even when its DIDt differs, which is STATUS_DATA_ERROR.
NTSTATUS NFCDEP_AtrRequest(PDEVICE_CONTEXT device, const TARGET_INFO* record, const NFCDEP_ATR_REQ_PARAMS* params,
                           NFCDEP_ATR_RES* response, ULONG timeoutMs);
NTSTATUS NFCDEP_ParameterSelect(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR did, UCHAR brs, UCHAR fsl,
                                ULONG timeoutMs);
// pdu: 1 to 252 bytes; answer: the DEP_RES PDU, with the copy rule of NFCDEP_ExchangeFrame.
NTSTATUS NFCDEP_DepExchange(PDEVICE_CONTEXT device, const TARGET_INFO* record, const UCHAR* pdu, ULONG length,
                            PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs);
NTSTATUS NFCDEP_Deselect(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR did, ULONG timeoutMs);
NTSTATUS NFCDEP_Release(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR did, ULONG timeoutMs);
NTSTATUS NFCDEP_Attention(PDEVICE_CONTEXT device, const TARGET_INFO* record, ULONG timeoutMs);

// DSL_REQ (restarting the packet numbering on success) or RLS_REQ with the record's DID.
NTSTATUS NFCDEP_DeselectTarget(PDEVICE_CONTEXT device, PTARGET_INFO record);
NTSTATUS NFCDEP_ReleaseTarget(PDEVICE_CONTEXT device, PTARGET_INFO record);

// PSL to the rate codes (1 = 106 .. 3 = 424 kbit/s); moving between 106 kbit/s and the higher rates also switches
// the peer's framing (subtype 0x50 and 0xF4) and the chip's protocol defaults.
NTSTATUS NFCDEP_SetBitRate(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG sendRate, LONG receiveRate);

// The pass-through frame channel: a host client (client state 1) writes reader-chip host frames to its handle and
// reads the answers back. The driver answers the host command set itself and passes nothing but the
// acknowledgement down to the chip; every write runs to its end and leaves its answer (or the error answer) in the
// client's record for the reads that follow.
#pragma once

#include "core/device_context.h"

// Bounds of the client's time-outs as the channel uses them, in ms.
#define PASS_EXCHANGE_TIMEOUT_MIN 50u
#define PASS_EXCHANGE_TIMEOUT_MAX 33000u
#define PASS_RF_TIMEOUT_MIN       50u
#define PASS_RF_TIMEOUT_MAX       8500u
#define PASS_READ_TIMEOUT_MAX     30000u
// An RF command waits this much longer for the chip than the card time-out it gives the chip.
#define PASS_RF_EXTRA_WAIT_MS 1000u
// No write of a repeated card command runs longer than the longest exchange time-out.
#define PASS_REPEAT_TOTAL_MAX_MS PASS_EXCHANGE_TIMEOUT_MAX

// The write of a handle in client state 1, after admission gave the client the reader. Link and protocol faults
// of the lower driver forget the cached reader state and become STATUS_DEVICE_NOT_READY.
NTSTATUS PASS_WriteFrame(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PCLIENT_RECORD client);
// One written frame: host-level faults are answered with the error answer and succeed.
NTSTATUS PASS_DispatchWrite(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PCLIENT_RECORD client);
// The read of a handle in client state 1: takes what fits from the front of the queued answer, under the device
// mutex, so that reads at once on one handle deliver each byte once; never waits for the reader.
NTSTATUS PASS_ReadAnswer(PDEVICE_CONTEXT device, PUCHAR buffer, ULONG size, PULONG returned, PCLIENT_RECORD client);
// At record creation (declared with the client records as well).
VOID PASS_InitClient(PCLIENT_RECORD client);

ULONG PASS_GetExchangeTimeout(const CLIENT_RECORD* client);
ULONG PASS_GetRfTimeout(const CLIENT_RECORD* client);
ULONG PASS_GetReadTimeout(const CLIENT_RECORD* client);

// Run before every card exchange made for a client.
NTSTATUS PASS_PrepareExchange(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG timeoutMs);
// The Qantor polling exchange of the client's request; may switch the client to 424 kbit/s.
NTSTATUS PASS_ExchangeQantorFrame(PDEVICE_CONTEXT device, ULONG timeoutMs, PCLIENT_RECORD client);
// TRUE when the 4-byte RF status left no error number in the client's last error.
BOOLEAN PASS_CheckRfStatus(PCLIENT_RECORD client, const UCHAR* rfStatus);
// Replaces the queued answer with the acknowledgement and the error frame.
NTSTATUS PASS_QueueErrorAnswer(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// Replaces the queued answer with length bytes (at most CLIENT_FRAME_SIZE); 0 drops it. Reads take no turn, so the
// queue changes only under the device mutex, where reads drain it.
VOID PASS_SetQueuedAnswer(PCLIENT_RECORD client, const UCHAR* bytes, ULONG length);
// After a time-out, holds the write until the command's own time-out has passed since the write began.
VOID PASS_WaitOutTimeout(PCLIENT_RECORD client);

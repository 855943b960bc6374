// The host command set that the driver answers in the pass-through channel: validators that turn a written
// command into at most one reader-chip command and an exchange profile, answer builders that turn the chip's
// answer into the host answer, and the host session with its transaction value.
//
// The session is a sequencing check of the peer protocol and nothing more: the identity and the challenge are
// handed out by the driver and only echoed back, so no part of the driver may take a session state as proof of
// who the caller is.
#pragma once

#include "core/device_context.h"

// Error 5 for an unknown code, error 3 when the session state is not the one the code needs.
VOID PASS_CheckSessionState(UCHAR code, PCLIENT_RECORD client);
// Runs the code's validator over the written frame's data (code first): sets an error number, or leaves the chip
// request, the expected answer codes, the card's IDm and the exchange profile ready.
VOID PASS_ValidateHostCommand(const UCHAR* data, ULONG length, PCLIENT_RECORD client);
// Checks the chip's answer code and runs the code's answer builder, which queues the acknowledgement and the answer
// frame or sets an error number.
VOID PASS_BuildAnswer(const UCHAR* answer, ULONG answerLength, PCLIENT_RECORD client);
// The builders of the field-off session commands, as if the chip had switched the field off; used while the
// smart-card side has the card.
VOID PASS_BuildAnswerWithoutExchange(PCLIENT_RECORD client);

// Error 9 unless the 8 bytes are the reader identity.
BOOLEAN PASS_CheckDeviceId(const UCHAR* id, PCLIENT_RECORD client);
// Error 4 unless the 8 bytes are the client's challenge.
BOOLEAN PASS_CheckChallenge(const UCHAR* value, PCLIENT_RECORD client);
// Takes the host's transaction value when its fixed bytes match and its counter is larger; else error 2.
BOOLEAN PASS_CheckTransactionValue(const UCHAR* value, PCLIENT_RECORD client);
// The answer's transaction value: the counter + 1, wrapping after 0xFFFF.
VOID PASS_NextTransactionValue(PCLIENT_RECORD client);
VOID PASS_ResetTransactionCounter(USHORT value, PCLIENT_RECORD client);
VOID PASS_SetSessionState(UCHAR state, PCLIENT_RECORD client);

// The first n (at most 8) bytes of the current system time, little-endian.
VOID PASS_GetTimeBytes(PUCHAR buffer, ULONG n);
// The reader identity reported to hosts, made at device add from the system time.
VOID PASS_MakeDeviceId(PDEVICE_CONTEXT device);

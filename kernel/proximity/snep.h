// SNEP, the Simple NDEF Exchange Protocol, over the device's LLCP stack: one client, which sends one NDEF message to
// the peer's SNEP server with a PUT request cut into fragments of the connection's MIU, and one server at the
// well-known SAP 4, which receives the peer's PUTs and answers every other request with an error response.
//
// Everything returns an LLCP_RESULT (proximity/llcp.h). The peer-to-peer binding drives both sides from the polling
// thread; SNEP has no lock of its own and calls only the stack's public operations, which take the stack lock
// themselves, so it must never be called while that lock is held.
#pragma once

#include "proximity/llcp.h"

// Header byte 0: the major number in bits 7-4, the minor in bits 3-0.
#define SNEP_VERSION       0x10u
#define SNEP_VERSION_MAJOR 0x01u

// Requests (below SNEP_RESPONSE_FIRST) and responses.
#define SNEP_GET                 0x01u
#define SNEP_PUT                 0x02u
#define SNEP_RESPONSE_FIRST      0x80u
#define SNEP_CONTINUE            0x80u
#define SNEP_SUCCESS             0x81u
#define SNEP_EXCESS_DATA         0xC1u
#define SNEP_BAD_REQUEST         0xC2u
#define SNEP_NOT_IMPLEMENTED     0xE0u
#define SNEP_UNSUPPORTED_VERSION 0xE1u
#define SNEP_REJECT              0xFFu

#define SNEP_SERVICE_NAME "urn:nfc:sn:snep"
#define SNEP_DISCONNECT_TIMEOUT_MS 1000u

// Fills the context with zero and keeps the LLC and the server socket's settings.
LONG SNEP_Init(PSNEP_CONTEXT context, PLLCP_LLC llc, USHORT serverMiu, UCHAR serverRw, BOOLEAN autoAccept);
// 0 while the link is up and both sockets are open; opens them when a new link has come up and resets SNEP when
// the link has gone. 33: the link is down or a socket would not open. 6: no context.
LONG SNEP_CheckLink(PSNEP_CONTEXT context);
// Connects the client to SAP 4 of the peer. 0, 6 (time-out 0), or 13 for every failure.
LONG SNEP_Connect(PSNEP_CONTEXT context, ULONG timeoutMs);
// The client is unconnected afterwards in any case. 0, 6 or 13.
LONG SNEP_Disconnect(PSNEP_CONTEXT context, ULONG timeoutMs);
// After the link ended: the client disconnected, both sockets closed, the flags cleared.
LONG SNEP_Reset(PSNEP_CONTEXT context);
// Sends one message of 1..SNEP_MAX_MESSAGE bytes. 0 only when the peer's server answered Success after the last
// fragment; 15 for any other answer, with *responseCode the code it gave (0 when none came); 6, 13 or 33.
LONG SNEP_Put(PSNEP_CONTEXT context, const UCHAR* message, ULONG length, PUCHAR responseCode, ULONG timeoutMs);
// Waits for one PUT from the peer and copies its message out. 15 for a malformed, refused or empty message (answered
// as SNEP answers it), 17 when it does not fit bufferSize, 6, 13 or 33.
LONG SNEP_ServerReceive(PSNEP_CONTEXT context, ULONG bufferSize, PUCHAR buffer, PULONG length, ULONG timeoutMs);
// LLCP_Send, tried again while the peer's window is full, until the time-out has passed since the first try (13).
LONG SNEP_SendRetry(PSNEP_CONTEXT context, UCHAR remoteSap, UCHAR localSap, const UCHAR* data, ULONG length,
                    ULONG timeoutMs);

// ---- Messages ----

// 15 when fewer than SNEP_HEADER_SIZE bytes.
LONG SNEP_ParseHeader(const UCHAR* bytes, ULONG length, PUCHAR version, PUCHAR code, PULONG informationLength);
// Any minor number of major version 1.
BOOLEAN SNEP_CheckVersion(UCHAR version);
// Writes the header; returns its length.
ULONG SNEP_BuildHeader(UCHAR version, UCHAR code, ULONG informationLength, PUCHAR buffer);
// The request, or a response without information, in the transmit buffer.
LONG SNEP_BuildPutRequest(PSNEP_CONTEXT context, const UCHAR* message, ULONG length);
LONG SNEP_BuildResponse(PSNEP_CONTEXT context, UCHAR code);

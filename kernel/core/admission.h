// Client admission and turn-taking: before a client's request touches the reader it runs at once, is refused, or
// waits until the polling thread gives the client its turn. One client may hold the reader exclusively.
#pragma once

#include "core/device_context.h"

// Internal request codes beside the I/O-control codes.
#define WRK_CODE_CLOSE          2u // close of a handle
#define WRK_CODE_WRITE          3u // a frame written to the pass-through channel or the VOSK session
#define WRK_CODE_SMARTCARD      4u // smart-card request that needs no card
#define WRK_CODE_SMARTCARD_CARD 5u // smart-card request that needs a card

#define WRK_QUEUE_SIZE         17u
#define WRK_CLIENT_TIMEOUT_MAX 30000u
#define WRK_TIMEOUT_GRACE_MS   30u
#define WRK_CLOSE_RETRY_MS     100u // a close looks again this often while another handle's request waits
#define WRK_TURN_SLICE_MS      100u // longest wait for a client's end between two time-out checks

#define WRK_VOSK_DEFAULT_VALUE 5000u
#define WRK_VOSK_STATE_SIZE    5u

constexpr bool WRK_IsCardState(ULONG state)
{
    return state >= CLIENT_STATE_NO_CARD && state <= CLIENT_STATE_QANTOR;
}

// The card-layer and reader-chip codes of the private set, and the escape. Every one of them can send to the chip
// or the card (the table requests write or read the chip's register lists for technology 0; a record stored for
// another technology changes what the next poll sends), so each takes the reader's turn like a pass-through write.
BOOLEAN WRK_IsReaderWorkCode(ULONG code);

ULONG WRK_SetClientState(PCLIENT_RECORD client, ULONG state);

// The entry of request paths. On success the caller runs the request, then calls
// WRK_SignalClient(device, client, *queued, FALSE).
NTSTATUS WRK_AdmitRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG code, WDFREQUEST request,
                          BOOLEAN checkDevice, PBOOLEAN queued);
// Success (run now), STATUS_PENDING (queued) or the refusal.
NTSTATUS WRK_CheckAdmission(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code);
NTSTATUS WRK_SignalClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN done, BOOLEAN wake);

// A request that must not wait in the queue (a target command on the session that holds the reader) still runs as
// the reader's turn: it waits for the running turn to end and keeps every other turn, poll and presence check away
// until WRK_SignalClient(device, client, FALSE, FALSE) ends it.
VOID WRK_TakeTurnBesideQueue(PDEVICE_CONTEXT device, PCLIENT_RECORD client);

// The polling thread's own poll step or presence check as the running turn: it waits for a write let through
// without its turn to end first.
VOID WRK_TakeReaderForThread(PDEVICE_CONTEXT device);
VOID WRK_ReleaseReaderFromThread(PDEVICE_CONTEXT device);
// The polling thread's side: the turn of the queued client with this owner key.
NTSTATUS WRK_GrantTurn(PDEVICE_CONTEXT device, PVOID ownerKey, NTSTATUS status);
VOID WRK_CheckRequestTimeouts(PDEVICE_CONTEXT device);
VOID WRK_FailQueuedClients(PDEVICE_CONTEXT device, NTSTATUS status);

// The reader's owner.
NTSTATUS WRK_ReleaseOwner(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// A client other than the smart-card client owns the reader. Takes the device mutex: not for its holders.
BOOLEAN WRK_IsReaderOwned(PDEVICE_CONTEXT device);
// A client other than the smart-card client and other than this one owns the reader. Takes the device mutex.
BOOLEAN WRK_IsReaderOwnedByOther(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
PCLIENT_RECORD WRK_FindClientByKey(PDEVICE_CONTEXT device, PVOID key);
VOID WRK_ClearListenRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN takeMutex);

// The VOSK hand-over.
NTSTATUS WRK_VoskConnect(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS WRK_GetVoskState(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
ULONG WRK_GetVoskStateWord(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
VOID WRK_InitVoskDefaults(PDEVICE_CONTEXT device);

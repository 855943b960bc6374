// The proximity device, peer-to-peer, the LLCP engine and target mode, as the driver core calls them.
//
// The proximity device stands: publications, subscriptions, their requests and the settings (the NDEF layer is in
// ndef.h). Until the tag and peer events, peer-to-peer and target mode are built, those answer as
// a device with no tag, no peer and no target session. The LLCP stack is llcp.h.
#pragma once

#include "core/device_context.h"
#include "proximity/llcp.h"

#include <nfpdev.h>

#define NFP_WINDOWS8_CODE     4
#define NFP_PROXIMITY_OFF_BIT 0x20u // of "1150"/"1151": proximity suspended


// The seven I/O-control codes of the proximity interface.
constexpr bool NFP_IsProximityCode(ULONG code)
{
    switch (code)
    {
        case IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE:
        case IOCTL_NFP_SET_PAYLOAD:
        case IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE:
        case IOCTL_NFP_DISABLE:
        case IOCTL_NFP_ENABLE:
        case IOCTL_NFP_GET_MAX_MESSAGE_BYTES:
        case IOCTL_NFP_GET_KILO_BYTES_PER_SECOND: return true;
        default: return false;
    }
}

// ---- Proximity device ----
//
// Operations that take a lock argument take the device mutex themselves when it is TRUE; with FALSE the caller
// holds it. Lookups walk client slots 0 to 15 in order and each client's entries in list order, and find nothing
// while proximity is off, suspended or paused.

// Completes every held proximity request with the status (STATUS_DELETE_PENDING at release of the hardware,
// STATUS_CANCELLED at surprise removal).
NTSTATUS NFP_CancelPending(PDEVICE_CONTEXT device, NTSTATUS completionStatus);
// Start hook at prepare hardware, after NFP_RegisterInterface.
NTSTATUS NFP_Start(PDEVICE_CONTEXT device);
// Registers GUID_DEVINTERFACE_NFP on the physical device once and enables it; success when already registered. A
// link name of NFP_LINK_NAME_CHARS characters or more is refused (STATUS_BUFFER_OVERFLOW) and the interface stays off.
NTSTATUS NFP_RegisterInterface(PDEVICE_CONTEXT device);
// Disables the registered interface by its kept link name and forgets the registration.
NTSTATUS NFP_DisableInterface(PDEVICE_CONTEXT device);

// "1150"/"1151" (bit 0x20 kept, written back to "1160"/"1161" with writeBack) and the APDU type name "1144".
// Reads nothing on a system without the proximity device. The status of the string read, or success for the
// default.
NTSTATUS NFP_ReadSettings(PDEVICE_CONTEXT device, BOOLEAN writeBack);
// "990" into p2pSettings and "991" into proximityFeatures; a missing value reads as 0. The status of the "991" read.
NTSTATUS NFP_ReadFeatureFlags(PDEVICE_CONTEXT device);
// Matching off from "1134" in the device key, else from "1120"/"1121", which is then written to the device key.
NTSTATUS NFP_ReadDisableSetting(PDEVICE_CONTEXT device);

// Makes a record a proximity client. Every proximity client counts toward the limit, whether its record came with
// a proximity open or with a no-name open claimed by its first proximity request; STATUS_SHARING_VIOLATION past
// the seventh, nothing changed. A further handle of a counted client does not count again. Under the device mutex.
#define NFP_MAX_PROXIMITY_CLIENTS 7
NTSTATUS NFP_CountClientOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// The client that owns the RF field for card work: the smart-card client when there is one, else the device's own.
PCLIENT_RECORD NFP_GetRfOwner(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// Recomputes the proximity state from the entries. changedHint is not read. TRUE when the any-entry-enabled flag
// changed.
BOOLEAN NFP_UpdateState(PDEVICE_CONTEXT device, BOOLEAN takeMutex, PVOID changedHint);
// The client's entry of that file object, or null (also for a null client). The mutex is the client's device's.
PNFP_ENTRY NFP_FindEntryByRequest(PCLIENT_RECORD client, PFILE_OBJECT fileObject, BOOLEAN takeMutex);
// Takes the entry's held request away from it, under the device mutex (the cancel routine's lock). Null when it
// holds none, or when its cancellation already owns it (the entry lets go of it then, and the cancel routine
// completes it).
WDFREQUEST NFP_TakeHeldRequest(PNFP_ENTRY entry);
// Completes a request taken from an entry and ends its in-flight count.
VOID NFP_CompleteTakenRequest(PDEVICE_CONTEXT device, WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
// Frees every queued message of the entry; nothing for a null entry.
VOID NFP_FreeEntryMessages(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex);
// The first APDU-type entry with that publication flag, enabled and untransmitted if asked.
PNFP_ENTRY NFP_FindApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex, BOOLEAN publication, BOOLEAN enabledOnly,
                             BOOLEAN untransmittedOnly);

// The IOCTL_NFP_* handlers, on the caller's thread. STATUS_PENDING: the handler keeps the request, marked
// cancelable, with its in-flight reference; whoever completes it later releases that reference.
NTSTATUS NFP_IoctlGetNextSubscribedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlSetPayload(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlGetNextTransmittedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlDisable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlEnable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlGetMaxMessageBytes(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlGetKilobytesPerSecond(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);

// An APDU-type publication or subscription exists.
BOOLEAN NFP_HasApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// The first APDU publication has its payload and is not transmitted, and the first APDU subscription holds a
// request.
BOOLEAN NFP_IsApduRequestPending(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// Some publication or subscription is enabled; false while proximity is off, suspended or paused or matching is
// off.
BOOLEAN NFP_AnyEntryEnabled(PDEVICE_CONTEXT device, BOOLEAN takeMutex);

// Tag and peer presences.
VOID NFP_ReadTagMessage(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN peer);
NTSTATUS NFP_OnTagArrival(PDEVICE_CONTEXT device, BOOLEAN newMessage);
VOID NFP_OnDeparture(PDEVICE_CONTEXT device, BOOLEAN takeMutex);

// ---- Peer-to-peer ----

// Status bytes of the escape C6 answers.
#define P2P_ESC_OK           0x00u
#define P2P_ESC_BAD_ARGUMENT 0x01u
#define P2P_ESC_FAILED       0xFFu

// Where messages of a peer go ("1170"), and the SNEP server socket's MIU ("1175") and receive window ("1176").
#define P2P_MODE_BOTH           0u
#define P2P_MODE_PROXIMITY_ONLY 1u
#define P2P_MODE_ESCAPE_ONLY    2u
#define P2P_SNEP_MIU_DEFAULT    1984u
#define P2P_SNEP_MIU_MIN        128u
#define P2P_SNEP_MIU_MAX        2175u
#define P2P_SNEP_WINDOW_DEFAULT 3u
#define P2P_SNEP_WINDOW_MAX     15u

NTSTATUS P2P_WorkerStep(PDEVICE_CONTEXT device);
VOID P2P_StopSession(PDEVICE_CONTEXT device);
VOID P2P_ReadModeSetting(PDEVICE_CONTEXT device);
VOID P2P_ReadLinkSettings(PDEVICE_CONTEXT device);

// Escape C6 sub-commands 1 to 5: a status byte, added to *answerLength. room 0: STATUS_INVALID_PARAMETER.
NTSTATUS P2P_EscStart(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                      PULONG answerLength);
NTSTATUS P2P_EscStop(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                     PULONG answerLength);
NTSTATUS P2P_EscSend(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                     PULONG answerLength);
NTSTATUS P2P_EscReceive(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                        PULONG answerLength);
NTSTATUS P2P_EscTimeouts(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                         PULONG answerLength);
// The send and the receive for a door's cancelable request (wait, its record): cancelled before the peer's answer,
// they end with STATUS_CANCELLED and nothing answered.
NTSTATUS P2P_EscSendFor(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                        PULONG answerLength, const ESC_WAIT* wait);
NTSTATUS P2P_EscReceiveFor(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                           PULONG answerLength, const ESC_WAIT* wait);

// ---- LLCP ----
// The stack's objects and operations are in llcp.h.

// ---- Target mode ----

NTSTATUS TGT_StartWorker(PDEVICE_CONTEXT device);
VOID TGT_StopWorker(PDEVICE_CONTEXT device);
// Target command 16's start: the client asks for the field as a target (the end of its session clears its request
// again), a fresh start or one that resumes a deselected session; the activation runs in the call when the start
// block asks for it.
NTSTATUS TGT_StartListening(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN fresh, PCLIENT_RECORD client);
NTSTATUS TGT_DispatchCommand(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG command, const UCHAR* data,
                             ULONG length, PUCHAR result, PUCHAR output, ULONG room, PULONG answerLength,
                             PCLIENT_RECORD client);
BOOLEAN TGT_IsSessionActive(PTARGET_MODE_STATE state);
// An initiator's link is up (activated, activating or in session): the reader's own field must stay off.
BOOLEAN TGT_IsLinkUp(PTARGET_MODE_STATE state);
// A session was started and not stopped yet (running, or ended by the initiator and waiting for its command 18).
BOOLEAN TGT_HasSession(PTARGET_MODE_STATE state);
// The client goes (its last handle closed, or its process ended): the session it started goes with it, as a stop
// would end it, so that the worker serves nobody who is gone and the next client may start.
VOID TGT_EndSessionOfClient(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
NTSTATUS TGT_Transfer(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                      PUCHAR receive, ULONG capacity, PULONG received, PUCHAR chipStatus, ULONG timeoutMs,
                      PCLIENT_RECORD client);
BOOLEAN TGT_IsLinkDown(PTARGET_MODE_STATE state);
BOOLEAN TGT_ConsumeReceivedFlag(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);

// The smart-card reader side as the driver core calls it: the card state reported to the smart-card service, the
// smart-card client, the library binding and the escape commands, besides the services of pcsc_services.h.
#pragma once

#include <smclib.h>

#include "core/device_context.h"
#include "pcsc/pcsc_services.h"

// ---- Card presence on the smart-card side ----

BOOLEAN PCSC_IsCardReady(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsReaderSideActive(PDEVICE_CONTEXT device);
BOOLEAN PCSC_IsQantorTarnCard(PDEVICE_CONTEXT device);

// The card is gone for the smart-card side: the current card is forgotten.
NTSTATUS PCSC_SetCardAbsent(PDEVICE_CONTEXT device);

// PCSC_CardRemoved's work for callers that hold the device mutex.
VOID PCSC_ResetCardState(PDEVICE_CONTEXT device);
VOID PCSC_ResetOnClientClose(PDEVICE_CONTEXT device);
// cardState unknown and the library's state SCARD_UNKNOWN, without a report.
VOID PCSC_ClearCardState(PDEVICE_CONTEXT device);
// Marks how far the smart-card client has used the card: apduFlag TRUE before an APDU to the card, FALSE before
// a reader command on it. STATUS_INVALID_DEVICE_STATE while no card is reported.
NTSTATUS PCSC_SetActivationState(PDEVICE_CONTEXT device, PTARGET_INFO card, BOOLEAN apduFlag);
VOID PCSC_SetClientsCardLost(PDEVICE_CONTEXT device, UCHAR value);
// Makes an unclaimed no-name client the smart-card client (slot 16).
NTSTATUS PCSC_ClaimSmartcardClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// Opens the card to the smart-card side (readerAccess 1) or shuts it out (2: the card is gone for it, unless it was
// shut out already). Returns whether it was shut out before.
BOOLEAN PCSC_SetReaderAccess(PDEVICE_CONTEXT device, BOOLEAN shutOut);

// The polling thread's presence check of a reported card.
NTSTATUS PCSC_PollCardPresence(PDEVICE_CONTEXT device);
// A Qantor card's presence by Request Response; TRUE only when a late empty APDU answer was found.
BOOLEAN PCSC_CheckQantorPresence(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS PCSC_RetryQantorRequestResponse(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// Every answer the pass-through channel returns: a Qantor card that answers with another IDm is another card.
VOID PCSC_CheckIdmChange(PDEVICE_CONTEXT device, const UCHAR* answer, ULONG length);
VOID PCSC_UpdateStoredIdm(PDEVICE_CONTEXT device, const UCHAR* idm);

// ---- The smart-card library binding ----

NTSTATUS PCSC_InitSmartcard(PDEVICE_CONTEXT device);
VOID PCSC_SetInitialCardState(PDEVICE_CONTEXT device);
// Also wipes the key store: the device is going.
VOID PCSC_ExitSmartcard(PDEVICE_CONTEXT device);
VOID PCSC_WipeKeyStore(PDEVICE_CONTEXT device);
NTSTATUS PCSC_EnableReaderInterface(PDEVICE_CONTEXT device);
NTSTATUS PCSC_DisableReaderInterface(PDEVICE_CONTEXT device);
// The library's state back to unknown; a pending card-tracking request completes.
VOID PCSC_ResetTrackingState(PDEVICE_CONTEXT device);
PSMARTCARD_EXTENSION PCSC_GetSmartcardExtension(PDEVICE_CONTEXT device);

// The reader callbacks the library calls.
NTSTATUS PCSC_CardPower(PSMARTCARD_EXTENSION extension);
NTSTATUS PCSC_Transmit(PSMARTCARD_EXTENSION extension);
NTSTATUS PCSC_CardEject(PSMARTCARD_EXTENSION extension);
NTSTATUS PCSC_SetProtocol(PSMARTCARD_EXTENSION extension);
NTSTATUS PCSC_CardTracking(PSMARTCARD_EXTENSION extension);
NTSTATUS PCSC_VendorIoctl(PSMARTCARD_EXTENSION extension);
VOID PCSC_CancelCardTracking(PDEVICE_OBJECT deviceObject, PIRP irp);

// Card tracking.
NTSTATUS PCSC_ReportCardState(PDEVICE_CONTEXT device);
VOID PCSC_CompleteCardTracking(PSMARTCARD_EXTENSION extension);
// The last handle of a file is cleaned up: its pending card-tracking request completes as cancelled (it holds the
// file object, so its close would never come).
VOID PCSC_CancelFileTracking(PDEVICE_CONTEXT device, PFILE_OBJECT fileObject);
ULONG PCSC_GetSmartcardState(PDEVICE_CONTEXT device);

NTSTATUS PCSC_AdmitSmartcardRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN cardNeeded, PBOOLEAN queued);
NTSTATUS PCSC_BuildCardAtr(PDEVICE_CONTEXT device);

// ---- Escape commands ----

// What the reader tells of itself: the vendor and the product name when the lower driver has none, both
// terminated where they are answered.
#define PCSC_VENDOR_NAME          "Narv"
#define PCSC_DEFAULT_PRODUCT_NAME "CORVANE-10"

// The first input byte of an escape command: the class of the command.
#define ESC_CLASS_READER_INFO   0xC0u
#define ESC_CLASS_SETTINGS      0xC1u
#define ESC_CLASS_RESERVED      0xC2u
#define ESC_CLASS_CARD_COMMAND  0xC3u
#define ESC_CLASS_TARGET_MODE   0xC4u
#define ESC_CLASS_LLCP_SOCKETS  0xC5u
#define ESC_CLASS_PEER_TO_PEER  0xC6u
#define ESC_CLASS_PSEUDO_APDU   0xFFu

// The vendor I/O control that answers the driver identifier; IOCTL_CCID_ESCAPE carries the escape commands.
#define ESC_IOCTL_DRIVER_IDENTIFIER SCARD_CTL_CODE(2049) // 0x312004

// The request block of an escape command; the same layout as the library's IoRequest block.
typedef struct _ESCAPE_REQUEST
{
    PULONG bytesReturned;
    PUCHAR input;
    ULONG inputLength;
    PUCHAR output;
    ULONG outputLength;
} ESCAPE_REQUEST, *PESCAPE_REQUEST;

// One escape command, from any of its doors: the vendor I/O control, IOCTL_RW_ESCAPE and the escape APDU. Runs in the
// requester's thread with the reader's turn taken by the door (the LLCP socket commands, and peer-to-peer control
// through the smart-card library, excepted: they wait for the peer, not for the reader). Sets *bytesReturned on
// every path; never writes past outputLength. STATUS_INVALID_PARAMETER without input or for an unknown class.
// wait: the record of a door that made the carrying request cancelable (ESC_DispatchRequest), for the commands that
// wait for the peer.
NTSTATUS ESC_Dispatch(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                      PESC_WAIT wait = nullptr);
// ESC_Dispatch for a door that holds the framework request carrying the command. A command that waits for the peer
// (ESC_RunsWithoutTurn) runs with that request cancelable, and ends with STATUS_CANCELLED and nothing answered when the
// request is cancelled or its file cleaned up before the wait had its result; a wait that had it (data taken from
// the socket, a message from the peer) answers as it would have, so nothing received is lost.
NTSTATUS ESC_DispatchRequest(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                             WDFREQUEST carrier);
// The list the waiting commands enter; at device add.
VOID ESC_InitWaits(PDEVICE_CONTEXT device);
// The cleanup of a file: every waiting command its requests run ends.
VOID ESC_CancelFileWaits(PDEVICE_CONTEXT device, PFILE_OBJECT file);
// Whether the command's request was cancelled (FALSE without a record). Read without a lock: the mark only goes from
// 0 to 1.
inline BOOLEAN ESC_WaitCancelled(const ESC_WAIT* wait)
{
    return wait != nullptr && ReadNoFence(&wait->cancelled) != 0;
}
// The vendor I/O controls the library passes on: the standard codes echo, the driver identifier, the escape commands,
// and four zero bytes (or nothing, with less room) for any other code.
NTSTATUS ESC_HandleVendorIoctl(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG code, PESCAPE_REQUEST request,
                               PCLIENT_RECORD client);
// Low byte 1 for the vendor requests that may run while proximity entries are enabled.
ULONG64 ESC_ClassifyIoctl(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG code, PESCAPE_REQUEST request);

// The LLCP objects the escape LLCP commands drive: made at start, freed at cleanup.
NTSTATUS ESC_CreateLlcpStack(PDEVICE_CONTEXT device);
VOID ESC_FreeLlcpStack(PDEVICE_CONTEXT device);
// Start and stop of the LLCP link (escape LLCP sub-commands 1 and 2, and peer-to-peer's start and stop): with an
// output they answer one status byte (STATUS_INVALID_PARAMETER for no room); with none they only act.
NTSTATUS ESC_LlcpLinkStart(PDEVICE_CONTEXT device, PUCHAR output, ULONG room, PULONG answerLength);
NTSTATUS ESC_LlcpLinkStop(PDEVICE_CONTEXT device, PUCHAR output, ULONG room, PULONG answerLength);
// An escape command that waits for the peer, not for the reader (the LLCP socket commands, and peer-to-peer's start,
// stop, send, receive and time-outs): its doors run it without the reader's turn, so that a blocking receive neither
// holds the polling thread nor keeps a send of the same tool out. Peer-to-peer's exchanges are carried by the
// polling thread's own step: with the turn held they could only wait out their time-out, and while the link stands
// the thread gives ordinary clients no turn at all.
BOOLEAN ESC_RunsWithoutTurn(const UCHAR* input, ULONG length);

// The proximity device, peer-to-peer, the LLCP engine and target mode, as the driver core calls them.
//
// Until the proximity side is built, each operation answers as a device with no proximity client, no publication
// or subscription, no tag, no peer, no LLCP link and no target session. The LLCP parameter parsers and the version
// negotiation are pure functions on bytes and are complete.
#pragma once

#include "core/device_context.h"

#define NFP_ENTRY_NAME_CHARS  506
#define NFP_WINDOWS8_CODE     4
#define NFP_PROXIMITY_OFF_BIT 0x20u

// One proximity handle: a publication or subscription, in its client's entry list. The fields up to `messages` are
// set at open; the proximity side adds its own after them.
typedef struct _NFP_ENTRY
{
    LIST_ENTRY links;
    PFILE_OBJECT fileObject;
    PCLIENT_RECORD client;
    PVOID owner;
    UCHAR enabled;
    WDFREQUEST pendingRequest;        // a held IOCTL_NFP_GET_NEXT_* request
    WCHAR name[NFP_ENTRY_NAME_CHARS]; // the file name without its leading backslash
    ULONG64 nameLength;               // characters
    const WCHAR* typeText;            // after "Pubs\" or "Subs\"
    ULONG64 typeLength;
    const WCHAR* subtype; // after the matched type prefix
    ULONG64 subtypeLength;
    UCHAR isPublication;
    UCHAR writeTag;
    UCHAR toPeer;
    UCHAR readsTag;
    LONG messageType; // NFP_MESSAGE_TYPE
    LONG ndefKind;
    LONG state;
    LONG id;
    LIST_ENTRY messages;
} NFP_ENTRY, *PNFP_ENTRY;
struct _LLCP_DEP_BINDING;
typedef struct _LLCP_DEP_BINDING LLCP_DEP_BINDING, *PLLCP_DEP_BINDING;
struct _LLCP_LINK;
typedef struct _LLCP_LINK LLCP_LINK, *PLLCP_LINK;
struct _LLCP_LLC;
typedef struct _LLCP_LLC LLCP_LLC, *PLLCP_LLC;
struct _LLCP_SOCKET;
typedef struct _LLCP_SOCKET LLCP_SOCKET, *PLLCP_SOCKET;

// The proximity device interface class.
inline constexpr GUID GUID_DEVINTERFACE_NFP = {
    0xFB3842CD, 0x9E2A, 0x4F83, {0x8F, 0xCC, 0x4B, 0x07, 0x61, 0x13, 0x9A, 0xE9}};

#define IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE  0x510040u
#define IOCTL_NFP_SET_PAYLOAD                  0x510044u
#define IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE 0x510048u
#define IOCTL_NFP_DISABLE                      0x51004Cu
#define IOCTL_NFP_ENABLE                       0x510050u
#define IOCTL_NFP_GET_MAX_MESSAGE_BYTES        0x510080u
#define IOCTL_NFP_GET_KILOBYTES_PER_SECOND     0x510084u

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
        case IOCTL_NFP_GET_KILOBYTES_PER_SECOND: return true;
        default: return false;
    }
}

// ---- Proximity device ----

// Completes nothing and changes nothing: pending proximity requests are the proximity side's to complete.
NTSTATUS NFP_CancelPending(WDFDEVICE device, PDEVICE_CONTEXT context, NTSTATUS completionStatus);
VOID NFP_Start(PDEVICE_CONTEXT device);
// Registers and enables GUID_DEVINTERFACE_NFP on the physical device and keeps the link name.
NTSTATUS NFP_RegisterInterface(PDEVICE_CONTEXT device);
// Disables the interface when it is enabled and frees the link name; success when it is not.
NTSTATUS NFP_DisableInterface(PDEVICE_CONTEXT device);

VOID NFP_ReadSettings(PDEVICE_CONTEXT device, BOOLEAN flag);
// "990" into p2pSettings and "991" into p2pSettingsB; a missing value reads as 0.
VOID NFP_ReadFeatureFlags(PDEVICE_CONTEXT device);
VOID NFP_ReadDisableSetting(PDEVICE_CONTEXT device);

// Makes a record a proximity client; STATUS_SHARING_VIOLATION past the seventh proximity client.
#define NFP_MAX_PROXIMITY_CLIENTS 7
NTSTATUS NFP_CountClientOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// The client that owns the RF field for card work: the smart-card client when there is one, else the device's own.
PCLIENT_RECORD NFP_GetRfOwner(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// unused is not read.
VOID NFP_UpdateState(PDEVICE_CONTEXT device, BOOLEAN takeMutex, PVOID unused);
PNFP_ENTRY NFP_FindEntryByRequest(PCLIENT_RECORD client, PFILE_OBJECT fileObject, BOOLEAN takeMutex);
VOID NFP_FreeEntryMessages(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex);
// direction: 1 publication, 0 subscription.
PNFP_ENTRY NFP_FindApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex, UCHAR direction, BOOLEAN onlyEnabled,
                             BOOLEAN skipMarked);

// The IOCTL_NFP_* handlers. STATUS_PENDING: the handler keeps the request and its in-flight reference.
NTSTATUS NFP_IoctlGetNextSubscribedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlSetPayload(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlGetNextTransmittedMessage(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlDisable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlEnable(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlGetMaxMessageBytes(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);
NTSTATUS NFP_IoctlGetKilobytesPerSecond(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client);

BOOLEAN NFP_HasApduEntry(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
VOID NFP_ReadTagMessage(PDEVICE_CONTEXT device, PCLIENT_RECORD client, BOOLEAN peer);
NTSTATUS NFP_OnTagArrival(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
BOOLEAN NFP_IsApduRequestPending(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
BOOLEAN NFP_AnyEntryEnabled(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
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

// ---- LLCP ----

// Result codes of the LLCP engine.
#define LLCP_OK                          0
#define LLCP_ERR_ALREADY_CONNECTED       5
#define LLCP_ERR_ARGUMENT                6
#define LLCP_ERR_NO_FREE_SAP             10
#define LLCP_ERR_WINDOW_FULL             11
#define LLCP_ERR_TIMEOUT                 13
#define LLCP_ERR_NOT_CONNECTION_ORIENTED 22
#define LLCP_ERR_LINK_DOWN               24
#define LLCP_ERR_NO_SOCKET               26
#define LLCP_ERR_NAME_REGISTERED         27
#define LLCP_ERR_MALFORMED               32
#define LLCP_ERR_NOT_CONNECTED           33
#define LLCP_ERR_REFUSED                 36

// Link parameters that hold when the peer announces none.
#define LLCP_DEFAULT_VERSION 0x11u
#define LLCP_DEFAULT_MIU     128u
#define LLCP_DEFAULT_WKS     0x0013u
#define LLCP_DEFAULT_LTO_MS  100u
#define LLCP_DEFAULT_OPT     3u

#define LLCP_MAGIC_LENGTH 3
#define LLCP_NAME_SIZE    254
#define LLCP_NAME_INVALID 255

// A service name: length 255 is invalid.
typedef struct _LLCP_NAME_RECORD
{
    UCHAR name[LLCP_NAME_SIZE];
    UCHAR length;
} LLCP_NAME_RECORD, *PLLCP_NAME_RECORD;

// Socket types and kinds of LLCP_OpenSocket.
#define LLCP_SOCKET_WELL_KNOWN        0u
#define LLCP_SOCKET_NAMED             1u
#define LLCP_SOCKET_PLAIN             2u
#define LLCP_KIND_CONNECTIONLESS      1u
#define LLCP_KIND_CONNECTION_ORIENTED 2u

// Link roles.
#define LLCP_ROLE_NONE      0u
#define LLCP_ROLE_INITIATOR 1u
#define LLCP_ROLE_TARGET    2u

LONG LLCP_InitDepBinding(PLLCP_DEP_BINDING binding, PDEVICE_CONTEXT device);
LONG LLCP_InitMac(PLLCP_LINK link, PLLCP_DEP_BINDING binding, PVOID llcHooks1, PVOID llcHooks2);
LONG LLCP_InitLlc(PLLCP_LLC llc, PLLCP_LINK link);
LONG LLCP_TermLlc(PLLCP_LLC llc);
LONG LLCP_TermMac(PLLCP_LINK link);
LONG LLCP_TermDepBinding(PLLCP_DEP_BINDING binding);
VOID LLCP_DepSetGeneralBytes(PLLCP_DEP_BINDING binding, BOOLEAN on);
LONG LLCP_DepActivateTarget(PLLCP_DEP_BINDING binding);
VOID LLCP_DepStopTarget(PLLCP_DEP_BINDING binding);
LONG LLCP_Poll(PLLCP_LLC llc, ULONG awaitedEvent, ULONG timeoutMs);
LONG LLCP_GetLinkState(PLLCP_LLC llc, PUCHAR up);

// bytes begin with 46 66 6D and are longer than that. object is not read.
BOOLEAN LLCP_IsLlcpMagic(PVOID object, const UCHAR* bytes, ULONG length);
// bytes are general bytes that begin with the magic; the parameter TLVs after it override the defaults. A TLV
// that runs past the end, or a known parameter of the wrong length, gives LLCP_ERR_MALFORMED; unknown parameters
// are skipped. The outputs are written only on success. link is not read.
LONG LLCP_ParseLinkParameters(PLLCP_LINK link, const UCHAR* bytes, ULONG length, PUCHAR version, PUSHORT miu,
                              PUSHORT wks, PUSHORT ltoMs, PUCHAR opt);
LONG LLCP_SetLinkParameters(PLLCP_LINK link, UCHAR version, USHORT miu, USHORT wks, USHORT ltoMs, UCHAR opt,
                            BOOLEAN local);
// The version both sides speak: 0 when either major version is 0 or the majors differ, else the lower version.
UCHAR LLCP_AgreedVersion(UCHAR localVersion, UCHAR remoteVersion);
BOOLEAN LLCP_NegotiateVersion(PLLCP_LINK link, UCHAR localVersion, UCHAR remoteVersion);
LONG LLCP_SetLinkRole(PLLCP_LINK link, ULONG role);

LONG LLCP_OpenSocket(PLLCP_LLC llc, ULONG type, ULONG kind, const LLCP_NAME_RECORD* name, BOOLEAN outgoingOnly,
                     ULONG packetSize, ULONG window, PLLCP_SOCKET socket, PUCHAR sap);
LONG LLCP_CloseSocket(PLLCP_LLC llc, UCHAR sap);
LONG LLCP_ConnectBySap(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, ULONG timeoutMs, PUSHORT miu, PUCHAR rw,
                       PUCHAR reason);
LONG LLCP_ConnectByName(PLLCP_LLC llc, UCHAR localSap, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUSHORT miu,
                        PUCHAR rw, PUCHAR reason);
LONG LLCP_Disconnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR reason);
LONG LLCP_WaitConnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR remoteSap, PUSHORT miu, PUCHAR rw);
LONG LLCP_Accept(PLLCP_LLC llc, UCHAR sap, BOOLEAN accept, UCHAR reason);
LONG LLCP_Send(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, const UCHAR* data, ULONG length, ULONG timeoutMs);
LONG LLCP_Receive(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG timeoutMs, PUCHAR buffer, PULONG length);
LONG LLCP_LookupService(PLLCP_LLC llc, UCHAR transactionId, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUCHAR sap);

// ---- Target mode ----

NTSTATUS TGT_StartWorker(PDEVICE_CONTEXT device);
VOID TGT_StopWorker(PDEVICE_CONTEXT device);
// Target command 16: the client asks for the field as a target; the end of its session clears its request again.
VOID TGT_StartListening(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client);
NTSTATUS TGT_DispatchCommand(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG command, const UCHAR* data,
                             ULONG length, PUCHAR result, PUCHAR output, ULONG room, PULONG answerLength,
                             PCLIENT_RECORD client);
BOOLEAN TGT_IsSessionActive(PTARGET_MODE_STATE state);
NTSTATUS TGT_Transfer(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                      PUCHAR receive, ULONG capacity, PULONG received, PUCHAR chipStatus, ULONG timeoutMs,
                      PCLIENT_RECORD client);
BOOLEAN TGT_IsLinkDown(PTARGET_MODE_STATE state);
BOOLEAN TGT_ConsumeReceivedFlag(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state);

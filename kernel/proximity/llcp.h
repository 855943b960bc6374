// The LLCP stack of a device: the PDU format and the symmetric MAC link over NFC-DEP (LLCP_LINK), the binding that
// carries the PDUs through the NFC-DEP initiator exchange or the target-mode interpreter (LLCP_DEP_BINDING), and the
// logical link control with its SAP table, service discovery, connectionless and connection-oriented transport and
// the blocking socket operations (LLCP_LLC).
//
// Every operation returns an LLCP_RESULT code. The stack allocates nothing: its buffers are arrays inside the three
// objects, which the escape side makes once per device (ESC_CreateLlcpStack).
//
// Exclusion: the polling thread (link polls, target-side activation, the NFC-DEP activation's link set-up) and
// application requests (socket operations) both drive the stack. The operations other subsystems call (marked
// "takes the stack lock") take the device's stack lock, a wait lock the escape side creates with the objects, for
// their whole work, except that a blocking operation lets go of it for each 10 ms sleep between link cycles, so
// that other requests and the polling thread's link polls run in between. The building blocks (cycles, dispatch,
// builders, accessors, PDU coding) expect their caller to hold it. LLCP_GetLinkState reads the link's role without
// the lock, so that it may be asked under the device mutex.
#pragma once

#include "core/device_context.h"
#include "proximity/llcp_socket.h"

// ---- Results ----
#define LLCP_OK                         0
#define LLCP_ERR_TARGET_ACTIVATION      1  // target side: no magic, bad parameters or no agreed version
#define LLCP_ERR_ALREADY_CONNECTED      5
#define LLCP_ERR_ARGUMENT               6
#define LLCP_ERR_NO_FREE_SAP            10
#define LLCP_ERR_WINDOW_FULL            11 // the peer's window is full or it is busy
#define LLCP_ERR_TIMEOUT                13
#define LLCP_ERR_SNEP                   15
#define LLCP_ERR_NO_ROOM                17
#define LLCP_ERR_TARGET_START           20 // target side: a target-mode command failed, or no NFC-DEP session
#define LLCP_ERR_WRONG_STATE            22 // wrong kind of socket or wrong state for the operation
#define LLCP_ERR_LINK_DOWN              24
#define LLCP_ERR_NO_SOCKET              26
#define LLCP_ERR_NAME_REGISTERED        27
#define LLCP_ERR_MALFORMED              32
#define LLCP_ERR_NOT_CONNECTED          33
#define LLCP_ERR_REFUSED                36

// ---- PDU format ----
#define LLCP_PDU_MIN          2u
#define LLCP_PDU_MAX          2178u
#define LLCP_INFORMATION_MAX  2175u // an information field that fits a slot; an I PDU's largest
#define LLCP_LINK_BUFFER_SIZE 2180u

#define LLCP_PTYPE_SYMM    0u
#define LLCP_PTYPE_PAX     1u
#define LLCP_PTYPE_AGF     2u
#define LLCP_PTYPE_UI      3u
#define LLCP_PTYPE_CONNECT 4u
#define LLCP_PTYPE_DISC    5u
#define LLCP_PTYPE_CC      6u
#define LLCP_PTYPE_DM      7u
#define LLCP_PTYPE_FRMR    8u
#define LLCP_PTYPE_SNL     9u
#define LLCP_PTYPE_I       12u
#define LLCP_PTYPE_RR      13u
#define LLCP_PTYPE_RNR     14u

// Parameter types.
#define LLCP_TLV_VERSION 1u
#define LLCP_TLV_MIUX    2u
#define LLCP_TLV_WKS     3u
#define LLCP_TLV_LTO     4u
#define LLCP_TLV_RW      5u
#define LLCP_TLV_SN      6u
#define LLCP_TLV_OPT     7u
#define LLCP_TLV_SDREQ   8u
#define LLCP_TLV_SDRES   9u

#define LLCP_MIUX_MASK  0x07FFu
#define LLCP_LTO_UNIT_MS 10u
#define LLCP_WKS_LINK_MANAGEMENT 0x0001u
#define LLCP_OPT_MASK   0x03u
#define LLCP_RW_MASK    0x0Fu

#define LLCP_MAGIC_LENGTH 3
extern const UCHAR LLCP_MAGIC[LLCP_MAGIC_LENGTH];

#define LLCP_DEFAULT_VERSION 0x11u
#define LLCP_DEFAULT_MIU     128u
#define LLCP_DEFAULT_WKS     0x0013u
#define LLCP_DEFAULT_LTO_MS  100u
#define LLCP_DEFAULT_OPT     3u
#define LLCP_DEFAULT_RW      1u
// A version byte whose major number is 0 never agrees.
#define LLCP_VERSION_MAJOR_MIN 0x10u
// Connect by name and incoming service discovery need a version above this.
#define LLCP_VERSION_1_0 0x10u

// ---- SAPs ----
#define LLCP_SAP_COUNT       64u
#define LLCP_SAP_LINK        0u
#define LLCP_SAP_SDP         1u
#define LLCP_SAP_SNEP        4u
#define LLCP_SAP_FIRST       2u // what socket operations accept
#define LLCP_SAP_LAST        63u
#define LLCP_SAP_NAMED_FIRST 16u
#define LLCP_SAP_NAMED_LAST  31u
#define LLCP_SAP_PLAIN_FIRST 32u
#define LLCP_SAP_NONE        0xFFu

// Link roles.
#define LLCP_ROLE_NONE      0u
#define LLCP_ROLE_INITIATOR 1u // link up, this side sends first in each cycle
#define LLCP_ROLE_TARGET    2u // link up as NFC-DEP target, waiting for the peer's first PDU

// Parameter sets of LLCP_SetLinkParameters and the accessors.
#define LLCP_SIDE_REMOTE 0u
#define LLCP_SIDE_LOCAL  1u

#define LLCP_AGGREGATION_SLOTS 10u

// ---- Sockets ----
// Names and socket records: proximity/llcp_socket.h.
// Address types of LLCP_OpenSocket.
#define LLCP_SOCKET_WELL_KNOWN 0u
#define LLCP_SOCKET_NAMED      1u
#define LLCP_SOCKET_PLAIN      2u
// Kinds.
#define LLCP_KIND_NONE                0u
#define LLCP_KIND_CONNECTIONLESS      1u
#define LLCP_KIND_CONNECTION_ORIENTED 2u
#define LLCP_KIND_SERVICE_DISCOVERY   3u
// States.
#define LLCP_STATE_RESET        0u
#define LLCP_STATE_IDLE         1u
#define LLCP_STATE_RECEIVING    2u
#define LLCP_STATE_LISTENING    3u
#define LLCP_STATE_CONNECTING   4u
#define LLCP_STATE_DISCONNECTING 5u
#define LLCP_STATE_LOOKUP       6u // SAP 1 only
#define LLCP_STATE_SENDING      7u // waits for the acknowledgement of a sent I PDU
#define LLCP_STATE_ACCEPTING    8u // an incoming connection waits for LLCP_Accept
#define LLCP_STATE_LAST         8u

#define LLCP_BUFFER_EMPTY 0xFFFFu
#define LLCP_SEQUENCE_MODULUS 16u
#define LLCP_RW_MAX 15u
#define LLCP_MIU_LIMIT 2176u // a connection's MIU must stay below it
#define LLCP_UNREAD_MAX 15u

// DM reasons.
#define LLCP_DM_DISCONNECTED     0x00u
#define LLCP_DM_NOT_CONNECTED    0x01u
#define LLCP_DM_NO_SERVICE       0x02u
#define LLCP_DM_WRONG_KIND       0x03u
#define LLCP_DM_NO_NAME          0x10u
#define LLCP_DM_NOT_ACCEPTING    0x20u
#define LLCP_DM_NONE             0xFFu

// FRMR flags.
#define LLCP_FRMR_I 0x40u // information longer than the MIU
#define LLCP_FRMR_R 0x20u // N(R) not acceptable
#define LLCP_FRMR_S 0x10u // N(S) not acceptable
#define LLCP_FRMR_LENGTH 4u

// What a waiting operation waits for.
#define LLCP_LATCH_DATA       0x01u // data stored in the socket's buffer
#define LLCP_LATCH_ACK        0x02u // the last I PDU sent is acknowledged
#define LLCP_LATCH_CONNECTION 0x04u // the connection changed: made, refused, ended, reset, or a request came
#define LLCP_LATCH_LOOKUP     0x08u // the pending service lookup has its answer

// ---- Objects ----

// One PDU held unencoded. Empty when any of DSAP, PTYPE and SSAP is 0xFF.
typedef struct _LLCP_PDU_SLOT
{
    UCHAR dsap;
    UCHAR ptype;
    UCHAR ssap;
    UCHAR ns;
    UCHAR nr;
    UCHAR information[LLCP_INFORMATION_MAX];
    USHORT length;
} LLCP_PDU_SLOT, *PLLCP_PDU_SLOT;

typedef struct _LLCP_LINK_PARAMETERS
{
    UCHAR version;
    USHORT miu;
    USHORT wks;
    USHORT ltoMs;
    UCHAR opt;
} LLCP_LINK_PARAMETERS, *PLLCP_LINK_PARAMETERS;

struct _LLCP_DEP_BINDING;
typedef struct _LLCP_DEP_BINDING LLCP_DEP_BINDING, *PLLCP_DEP_BINDING;

typedef LONG (*LLCP_EXCHANGE_ROUTINE)(PLLCP_DEP_BINDING binding, const UCHAR* pdu, ULONG length, ULONG capacity,
                                      PUCHAR receive, PULONG received, ULONG ignored, ULONG timeLimitMs);
// The target-mode interpreter's calling form; the binding calls TGT_DispatchCommand through it.
typedef NTSTATUS (*LLCP_TARGET_COMMAND_ROUTINE)(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG command,
                                                const UCHAR* data, ULONG length, PUCHAR result, PUCHAR output,
                                                ULONG room, PULONG answerLength, PCLIENT_RECORD client);

#define LLCP_TARGET_OUTPUT_SIZE 256u

struct _LLCP_DEP_BINDING
{
    PDEVICE_CONTEXT device;
    LLCP_EXCHANGE_ROUTINE exchange;
    // TGT_DispatchCommand when null; tests put an interpreter of their own here.
    LLCP_TARGET_COMMAND_ROUTINE targetCommand;
    // A target-side send (the flags byte, then the PDU) and the answer of each target-mode command: in the object,
    // so that no send fails for want of memory.
    UCHAR sendBuffer[LLCP_PDU_MAX + 1];
    UCHAR output[LLCP_TARGET_OUTPUT_SIZE];
};

typedef struct _LLCP_LINK
{
    PLLCP_DEP_BINDING binding; // null while detached
    volatile ULONG role;       // read without the stack lock by LLCP_GetLinkState
    UCHAR agreedVersion;
    LLCP_LINK_PARAMETERS local;
    LLCP_LINK_PARAMETERS remote;
    UCHAR receiveBuffer[LLCP_LINK_BUFFER_SIZE];
    ULONG receiveLength;
    UCHAR transmitBuffer[LLCP_LINK_BUFFER_SIZE];
    ULONG transmitLength;
    LLCP_PDU_SLOT queue[LLCP_AGGREGATION_SLOTS];
    UCHAR queueHead;
    UCHAR queueCount;
    PLLCP_PDU_SLOT incoming;
    PLLCP_PDU_SLOT outgoing;
    WDFWAITLOCK stackLock; // the device's stack lock; none in a stack built without one
} LLCP_LINK, *PLLCP_LINK;

typedef struct _LLCP_LLC
{
    PLLCP_LINK link;
    LLCP_PDU_SLOT incoming;
    LLCP_PDU_SLOT outgoing;
    PLLCP_SOCKET sockets[LLCP_SAP_COUNT];
    LLCP_SOCKET sdp;
    UCHAR lookupId;
    UCHAR lookupResult;
} LLCP_LLC, *PLLCP_LLC;

// ---- Link (MAC) ----
LONG LLCP_InitMac(PLLCP_LINK link, PLLCP_DEP_BINDING binding, PLLCP_PDU_SLOT incoming, PLLCP_PDU_SLOT outgoing);
LONG LLCP_TermMac(PLLCP_LINK link);
// The lock every public operation on this stack takes; set once by the stack's maker, before any other thread.
LONG LLCP_SetStackLock(PLLCP_LINK link, WDFWAITLOCK lock);
LONG LLCP_SetLinkRole(PLLCP_LINK link, ULONG role);
LONG LLCP_GetLinkRole(PLLCP_LINK link, PULONG role);
LONG LLCP_SetLinkParameters(PLLCP_LINK link, UCHAR version, USHORT miu, USHORT wks, USHORT ltoMs, UCHAR opt,
                            ULONG side);
// Any output may be null.
LONG LLCP_GetLinkParameters(PLLCP_LINK link, ULONG side, PUCHAR version, PUSHORT miu, PUSHORT wks, PUSHORT ltoMs,
                            PUCHAR opt);
LONG LLCP_ResetLinkParameters(PLLCP_LINK link, ULONG side);
// A parameter list (the general bytes after the magic, or a PAX's information). Outputs keep their defaults for
// absent parameters; nothing is written on failure. 32: malformed or without VERSION.
LONG LLCP_ParseLinkParameters(PLLCP_LINK link, const UCHAR* list, ULONG length, PUCHAR version, PUSHORT miu,
                              PUSHORT wks, PUSHORT ltoMs, PUCHAR opt);
BOOLEAN LLCP_IsLlcpMagic(PVOID binding, const UCHAR* bytes, ULONG length);
// The agreed version of two version bytes, 0 when they do not agree.
UCHAR LLCP_AgreedVersion(UCHAR localVersion, UCHAR remoteVersion);
BOOLEAN LLCP_NegotiateVersion(PLLCP_LINK link, UCHAR localVersion, UCHAR remoteVersion);
LONG LLCP_GetAgreedVersion(PLLCP_LINK link, PUCHAR version);
LONG LLCP_SetAgreedVersion(PLLCP_LINK link, UCHAR version);
LONG LLCP_ParsePdu(PLLCP_LINK link, const UCHAR* pdu, ULONG length, PUCHAR dsap, PUCHAR ptype, PUCHAR ssap, PUCHAR ns,
                   PUCHAR nr, const UCHAR** information, PULONG informationLength);
LONG LLCP_BuildPdu(PLLCP_LINK link, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr, const UCHAR* information,
                   ULONG length, PUCHAR buffer, PULONG outLength);
LONG LLCP_RunMacCycle(PLLCP_LINK link, BOOLEAN outgoingPresent);
LONG LLCP_MacFirstReceive(PLLCP_LINK link);
LONG LLCP_MacReceive(PLLCP_LINK link);
LONG LLCP_UnpackAggregate(PLLCP_LINK link, const UCHAR* information, ULONG length);
LONG LLCP_GetQueueCount(PLLCP_LINK link, PUCHAR count);
LONG LLCP_EmptyQueue(PLLCP_LINK link);
LONG LLCP_GetPending(PLLCP_LINK link, PBOOLEAN received, PBOOLEAN built);
LONG LLCP_ClearPending(PLLCP_LINK link);
LONG LLCP_AttachSlots(PLLCP_LINK link, PLLCP_PDU_SLOT incoming, PLLCP_PDU_SLOT outgoing);
LONG LLCP_CopyToIncoming(PLLCP_LINK link, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr,
                         const UCHAR* information, ULONG length);
LONG LLCP_ReadOutgoing(PLLCP_LINK link, PLLCP_PDU_SLOT slot);

// ---- NFC-DEP binding ----

// The general-bytes block of the device while the link is wanted: DID 0, PP 0x32, 20 general bytes.
#define LLCP_GB_PP                 0x32u
#define LLCP_GB_LENGTH             20u
#define LLCP_GB_SIZE               LLCP_GENERAL_BYTES_SIZE
// The 32-bit session key of the binding's target-mode start and stop, sent least significant byte first.
#define LLCP_SESSION_KEY           0x4C4C4350u
#define LLCP_DEACTIVATE_WINDOW_MS  3500u
#define LLCP_DEACTIVATE_RECEIVE_MS 600u
#define LLCP_DEACTIVATE_SYMM_MS    100u
#define LLCP_DESELECT_TIMEOUT_MS   100u

LONG LLCP_InitDepBinding(PLLCP_DEP_BINDING binding, PDEVICE_CONTEXT device);
LONG LLCP_TermDepBinding(PLLCP_DEP_BINDING binding);
LONG LLCP_DepExchange(PLLCP_DEP_BINDING binding, const UCHAR* pdu, ULONG length, ULONG capacity, PUCHAR receive,
                      PULONG received, ULONG ignored, ULONG timeLimitMs);
// Takes the stack lock.
VOID LLCP_DepSetGeneralBytes(PLLCP_DEP_BINDING binding, BOOLEAN on);
// A copy of the block as it stands (all zero without a binding); takes the stack lock.
VOID LLCP_DepGetGeneralBytes(PLLCP_DEP_BINDING binding, PLLCP_GENERAL_BYTES_BLOCK block);
LONG LLCP_DepActivateTarget(PLLCP_DEP_BINDING binding);
LONG LLCP_DepStopTarget(PLLCP_DEP_BINDING binding);
LONG LLCP_DepDeactivate(PLLCP_DEP_BINDING binding, BOOLEAN receiveFirst);
// The listen time of a target start: the polling interval and a random part below a quarter of it (none for an
// interval below 4 ms).
ULONG LLCP_DepListenTime(ULONG pollIntervalMs, ULONG tick);

// ---- Logical link control ----

// Awaited-event flag of LLCP_Poll.
#define LLCP_POLL_NO_WAIT 0u
#define LLCP_POLL_WAIT    1u
#define LLCP_POLL_SLEEP_MS 10u

LONG LLCP_InitLlc(PLLCP_LLC llc, PLLCP_LINK link);
LONG LLCP_TermLlc(PLLCP_LLC llc);
LONG LLCP_GetLinkState(PLLCP_LLC llc, PUCHAR up);
LONG LLCP_Poll(PLLCP_LLC llc, ULONG waitForEvent, ULONG timeoutMs);
LONG LLCP_RunLlcCycle(PLLCP_LLC llc);
LONG LLCP_DispatchPdu(PLLCP_LLC llc, BOOLEAN waitForEvent, PBOOLEAN done);
LONG LLCP_FlushSlots(PLLCP_LLC llc);
// The first socket at SAPs 1 to 31 with exactly this name; 0 when none.
UCHAR LLCP_FindServiceSap(PLLCP_LLC llc, const UCHAR* name, ULONG length);

// Socket-table accessors: 6 for a missing LLC or a SAP of 64 or more, 26 for a free SAP. Like the other building
// blocks they expect the caller to hold the stack lock (LLCP_IsSapRegistered takes it itself).
LONG LLCP_RegisterSocket(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET socket);
// The record registered at the SAP.
LONG LLCP_GetSocket(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET* socket);
LONG LLCP_FreeSap(PLLCP_LLC llc, UCHAR sap);
LONG LLCP_IsSapRegistered(PLLCP_LLC llc, UCHAR sap, PBOOLEAN registered);
LONG LLCP_GetSocketKind(PLLCP_LLC llc, UCHAR sap, PULONG kind);
LONG LLCP_SetSocketKind(PLLCP_LLC llc, UCHAR sap, ULONG kind);
LONG LLCP_GetSocketState(PLLCP_LLC llc, UCHAR sap, PULONG state);
LONG LLCP_SetSocketState(PLLCP_LLC llc, UCHAR sap, ULONG state);
LONG LLCP_GetSocketName(PLLCP_LLC llc, UCHAR sap, PLLCP_NAME_RECORD name);
LONG LLCP_SetSocketName(PLLCP_LLC llc, UCHAR sap, const LLCP_NAME_RECORD* name);
LONG LLCP_ResetSocket(PLLCP_LLC llc, UCHAR sap);

// Builders of the outgoing slot.
LONG LLCP_BuildUi(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, const UCHAR* data, ULONG length);
LONG LLCP_BuildSdreq(PLLCP_LLC llc, UCHAR transactionId, const UCHAR* name, ULONG length);
LONG LLCP_BuildSdres(PLLCP_LLC llc, UCHAR transactionId, UCHAR sap);
LONG LLCP_BuildConnect(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, USHORT miu, UCHAR rw, const UCHAR* name, ULONG length);
LONG LLCP_BuildCc(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, USHORT miu, UCHAR rw);
LONG LLCP_BuildDisc(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap);
LONG LLCP_BuildDm(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR reason);
LONG LLCP_BuildFrmr(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, const UCHAR information[LLCP_FRMR_LENGTH]);
LONG LLCP_BuildI(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR ns, UCHAR nr, const UCHAR* data, ULONG length);
LONG LLCP_BuildRr(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR nr);
LONG LLCP_BuildRnr(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR nr);

// Connection state.
VOID LLCP_ResetConnection(PLLCP_SOCKET socket, BOOLEAN partial);
BOOLEAN LLCP_IsNsAcceptable(const LLCP_SOCKET* socket, UCHAR ns);
BOOLEAN LLCP_IsNrAcceptable(const LLCP_SOCKET* socket, UCHAR nr);
BOOLEAN LLCP_CanSend(const LLCP_SOCKET* socket);
BOOLEAN LLCP_IsLastIAcknowledged(const LLCP_SOCKET* socket, UCHAR nr);
BOOLEAN LLCP_CanReceive(const LLCP_SOCKET* socket);

// ---- Socket operations ----

// What a caller may add to a socket operation: the socket it means, so that the operation answers 26 when the SAP
// now holds another one (the link ended, came back and another owner opened the same SAP between the caller's look
// and the call); and a cancel mark, which ends the operation's wait once it is nonzero, as LLCP_CancelWait does (13).
// The mark is read without the stack lock: a cancel routine sets it at any IRQL, with an interlocked write.
typedef struct _LLCP_CALLER
{
    PLLCP_SOCKET socket;
    const volatile LONG* cancelled;
} LLCP_CALLER, *PLLCP_CALLER;

LONG LLCP_OpenSocket(PLLCP_LLC llc, ULONG type, ULONG kind, const LLCP_NAME_RECORD* name, BOOLEAN autoAccept,
                     ULONG miu, ULONG rw, PLLCP_SOCKET socket, PUCHAR sap);
LONG LLCP_CloseSocket(PLLCP_LLC llc, UCHAR sap);
LONG LLCP_ConnectBySap(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, ULONG timeoutMs, PUSHORT miu, PUCHAR rw,
                       PUCHAR reason, const LLCP_CALLER* caller = nullptr);
LONG LLCP_ConnectByName(PLLCP_LLC llc, UCHAR localSap, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUSHORT miu,
                        PUCHAR rw, PUCHAR reason, const LLCP_CALLER* caller = nullptr);
LONG LLCP_Disconnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR reason, const LLCP_CALLER* caller = nullptr);
LONG LLCP_WaitConnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR remoteSap, PUSHORT miu, PUCHAR rw,
                      const LLCP_CALLER* caller = nullptr);
LONG LLCP_Accept(PLLCP_LLC llc, UCHAR sap, BOOLEAN accept, UCHAR reason, const LLCP_CALLER* caller = nullptr);
LONG LLCP_Send(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, const UCHAR* data, ULONG length, ULONG timeoutMs,
               const LLCP_CALLER* caller = nullptr);
LONG LLCP_Receive(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG timeoutMs, PUCHAR buffer, PULONG length);
// As LLCP_Receive, for a caller with room for fewer bytes than the buffer size the socket's kind asks for: the data
// are taken only when all that the socket holds fits the room; otherwise they stay for the next call and the result
// is 17 with *length the number of bytes held.
LONG LLCP_ReceiveWhole(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG room, ULONG timeoutMs, PUCHAR buffer,
                       PULONG length, const LLCP_CALLER* caller = nullptr);
// The caller's socket, if it names one, is not looked at: a lookup waits on the service discovery socket.
LONG LLCP_LookupService(PLLCP_LLC llc, UCHAR transactionId, const LLCP_NAME_RECORD* name, ULONG timeoutMs,
                        PUCHAR sap, const LLCP_CALLER* caller = nullptr);
// Ends the operation that waits on the socket at the SAP (it returns 13), whichever request it runs for; nothing
// when none waits. It takes the stack lock, which a cancel routine (up to DISPATCH_LEVEL) may not: a cancel routine
// sets its own request's mark instead (LLCP_CALLER), which ends that request's wait only.
LONG LLCP_CancelWait(PLLCP_LLC llc, UCHAR sap);

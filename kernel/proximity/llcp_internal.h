// What the LLCP stack's files share among themselves: the stack lock and the steps that run under it.
#pragma once

#include "proximity/llcp.h"

// The stack lock of the link (none in a stack built without one).
VOID LlcpLock(PLLCP_LINK link);
VOID LlcpUnlock(PLLCP_LINK link);

// Held for one scope.
class LlcpStackScope
{
  public:
    explicit LlcpStackScope(PLLCP_LINK link) : link_(link) { LlcpLock(link_); }
    ~LlcpStackScope() { LlcpUnlock(link_); }
    LlcpStackScope(const LlcpStackScope&) = delete;
    LlcpStackScope& operator=(const LlcpStackScope&) = delete;

  private:
    PLLCP_LINK link_;
};

// The steps of the public forms, for callers that hold the lock.
VOID LlcpSetRole(PLLCP_LINK link, ULONG role);
ULONG LlcpRole(const LLCP_LINK* link);
BOOLEAN LlcpLinkUp(const LLCP_LINK* link);
VOID LlcpStoreParameters(PLLCP_LINK link, ULONG side, UCHAR version, USHORT miu, USHORT wks, USHORT ltoMs, UCHAR opt);
BOOLEAN LlcpNegotiate(PLLCP_LINK link, UCHAR localVersion, UCHAR remoteVersion);

// Slots.
VOID LlcpEmptySlot(PLLCP_PDU_SLOT slot);
BOOLEAN LlcpSlotEmpty(const LLCP_PDU_SLOT* slot);
VOID LlcpFillSlot(PLLCP_PDU_SLOT slot, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr,
                  const UCHAR* information, ULONG length);

// Where a parameter's value lies in a list: *at the next parameter, FALSE at the end. A parameter that does not lie
// whole inside the list ends the walk with *malformed set.
typedef struct _LLCP_TLV
{
    UCHAR type;
    UCHAR length;
    const UCHAR* value;
} LLCP_TLV;
BOOLEAN LlcpNextTlv(const UCHAR* list, ULONG length, PULONG at, LLCP_TLV* tlv, PBOOLEAN malformed);

// Sequence arithmetic modulo 16.
inline UCHAR LlcpSeq(ULONG value)
{
    return static_cast<UCHAR>(value % LLCP_SEQUENCE_MODULUS);
}

// The connection-oriented handlers (llcp_connection.cpp); each reports whether the awaited event happened.
BOOLEAN LlcpHandleConnect(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
BOOLEAN LlcpHandleCc(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
BOOLEAN LlcpHandleDisc(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
BOOLEAN LlcpHandleDm(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
BOOLEAN LlcpHandleFrmr(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
BOOLEAN LlcpHandleI(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
BOOLEAN LlcpHandleRrRnr(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu);
// A connection's sequence variables from 0; the late answer forgotten.
VOID LlcpStartSequences(PLLCP_SOCKET socket);
VOID LlcpClearLateAnswer(PLLCP_SOCKET socket);
// Connection parameters of CONNECT and CC; name null for CC. FALSE when malformed.
BOOLEAN LlcpParseConnectionParameters(const UCHAR* list, ULONG length, PUSHORT miu, PUCHAR rw, const UCHAR** name,
                                      PULONG nameLength);
// Accepts a connection on the socket at localSap: its fields, and the CC in the outgoing slot.
VOID LlcpAcceptConnection(PLLCP_LLC llc, UCHAR localSap, PLLCP_SOCKET socket, UCHAR peerSap, USHORT peerMiu,
                          UCHAR peerRw);
// RR with N(R) = V(R) from a socket that answered RNR, which is busy no more.
VOID LlcpSendReady(PLLCP_LLC llc, UCHAR localSap, PLLCP_SOCKET socket);

// The socket registered at a SAP, or null.
PLLCP_SOCKET LlcpSocketAt(PLLCP_LLC llc, UCHAR sap);
// Events that happened on this socket, latched for the waiting operation, whoever ran the cycle.
VOID LlcpLatch(PLLCP_SOCKET socket, ULONG events);
// Drives the link for an operation on the socket until one of the events is latched, the time-out passes, the link
// fails, the socket loses its registration at the SAP (26), its wait or the caller's request is cancelled (13) or the
// device goes (24). Lets go of the stack lock for each sleep between cycles. The events must be cleared before the
// PDU is written.
LONG LlcpAwait(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET socket, ULONG events, ULONG timeoutMs, const LLCP_CALLER* caller);
// LLCP_Poll's body, under the lock.
LONG LlcpPoll(PLLCP_LLC llc, BOOLEAN waitForEvent, ULONG timeoutMs);

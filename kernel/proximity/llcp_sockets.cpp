// The blocking socket operations: each checks its arguments, flushes the slots, writes one PDU, puts the socket in a
// waiting state, drives the link until the handler reports the event (or the time-out, the link's end, the socket's
// close or a cancel), and leaves the socket idle. Each runs under the stack lock, which it lets go of between cycles.
#include "proximity/llcp_internal.h"

namespace
{

struct WELL_KNOWN_SERVICE
{
    UCHAR sap;
    const char* urn;
};

const WELL_KNOWN_SERVICE kWellKnown[] = {
    {LLCP_SAP_SDP, "urn:nfc:sn:sdp"},
    {2, "urn:nfc:sn:ip"},
    {3, "urn:nfc:sn:obex"},
    {LLCP_SAP_SNEP, "urn:nfc:sn:snep"},
};

bool BadSap(UCHAR sap)
{
    return sap < LLCP_SAP_FIRST || sap > LLCP_SAP_LAST;
}

// A SAP a PDU may be sent to: not link management, and inside the table.
bool BadRemoteSap(UCHAR sap)
{
    return sap == LLCP_SAP_LINK || sap >= LLCP_SAP_COUNT;
}

bool BadName(const LLCP_NAME_RECORD* name)
{
    return name != nullptr && name->length == LLCP_NAME_INVALID;
}

ULONG UrnLength(const char* urn)
{
    ULONG length = 0;
    while (urn[length] != 0)
        ++length;
    return length;
}

// The well-known row with exactly this name, or null.
const WELL_KNOWN_SERVICE* FindWellKnown(const LLCP_NAME_RECORD* name)
{
    for (const WELL_KNOWN_SERVICE& row : kWellKnown)
        if (UrnLength(row.urn) == name->length &&
            RtlCompareMemory(row.urn, name->name, name->length) == name->length)
            return &row;
    return nullptr;
}

bool NameTaken(PLLCP_LLC llc, const LLCP_NAME_RECORD* name)
{
    for (ULONG sap = 0; sap < LLCP_SAP_COUNT; ++sap)
    {
        const PLLCP_SOCKET socket = llc->sockets[sap];
        if (socket != nullptr && socket->name.length == name->length &&
            RtlCompareMemory(socket->name.name, name->name, name->length) == name->length)
            return true;
    }
    return false;
}

UCHAR FreeSapIn(PLLCP_LLC llc, UCHAR first, UCHAR last)
{
    for (UCHAR sap = first; sap <= last; ++sap)
        if (llc->sockets[sap] == nullptr)
            return sap;
    return 0;
}

bool Connected(const LLCP_SOCKET* socket)
{
    return socket->remoteSap != LLCP_SAP_NONE;
}

bool NoStack(PLLCP_LLC llc)
{
    return llc == nullptr || llc->link == nullptr;
}

// The common checks after the arguments: link up, registered (the caller's own socket, when it names one), of the
// kind (any kind for LLCP_KIND_NONE).
LONG Registered(PLLCP_LLC llc, UCHAR sap, ULONG kind, const LLCP_CALLER* caller, PLLCP_SOCKET* socket)
{
    if (!LlcpLinkUp(llc->link))
        return LLCP_ERR_LINK_DOWN;
    *socket = LlcpSocketAt(llc, sap);
    if (*socket == nullptr || (caller != nullptr && caller->socket != nullptr && *socket != caller->socket))
        return LLCP_ERR_NO_SOCKET;
    return kind == LLCP_KIND_NONE || (*socket)->kind == kind ? LLCP_OK : LLCP_ERR_WRONG_STATE;
}

// The stack held for one operation on the socket at a SAP, and the common checks' result: the socket is valid only
// while result is LLCP_OK.
struct LockedSocket
{
    LockedSocket(PLLCP_LLC llc, UCHAR sap, ULONG kind, const LLCP_CALLER* caller)
        : scope(llc->link), result(Registered(llc, sap, kind, caller, &socket))
    {
    }
    LlcpStackScope scope;
    PLLCP_SOCKET socket = nullptr;
    LONG result;
};

// The slots flushed before an operation writes its PDU; the flush's cycles may have freed the socket's SAP.
LONG Flush(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET socket)
{
    const LONG result = LLCP_FlushSlots(llc);
    if (result != LLCP_OK)
        return result;
    return LlcpSocketAt(llc, sap) == socket ? LLCP_OK : LLCP_ERR_NO_SOCKET;
}

// The operation starts to wait for these events.
VOID Arm(PLLCP_SOCKET socket, ULONG state, ULONG events)
{
    socket->eventLatched &= ~events;
    socket->waitCancelled = 0;
    socket->state = state;
}

// After a wait: the socket is idle again, unless it is its owner's again.
LONG Settle(PLLCP_SOCKET socket, LONG result, ULONG state = LLCP_STATE_IDLE)
{
    if (result != LLCP_ERR_NO_SOCKET)
        socket->state = state;
    return result;
}

ULONG Buffered(const LLCP_SOCKET* socket)
{
    return socket->bufferedLength == LLCP_BUFFER_EMPTY ? 0 : socket->bufferedLength;
}

// Moves what the socket holds, up to the caller's size, to the caller; anything beyond stays for the next call.
ULONG TakeData(PLLCP_SOCKET socket, PUCHAR buffer, ULONG size)
{
    const ULONG held = Buffered(socket);
    const ULONG taken = held <= size ? held : size;
    if (taken != 0)
        RtlCopyMemory(buffer, socket->buffer, taken);
    if (taken < held)
    {
        RtlMoveMemory(socket->buffer, socket->buffer + taken, held - taken);
        socket->bufferedLength = USHORT(held - taken);
    }
    else
        socket->bufferedLength = LLCP_BUFFER_EMPTY;
    return taken;
}

LONG Connect(PLLCP_LLC llc, UCHAR dsap, UCHAR localSap, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUSHORT miu,
             PUCHAR rw, PUCHAR reason, const LLCP_CALLER* caller)
{
    if (NoStack(llc) || miu == nullptr || rw == nullptr || reason == nullptr || BadSap(localSap) ||
        BadRemoteSap(dsap) || BadName(name))
        return LLCP_ERR_ARGUMENT;
    LockedSocket locked(llc, localSap, LLCP_KIND_CONNECTION_ORIENTED, caller);
    if (locked.result != LLCP_OK)
        return locked.result;
    const PLLCP_SOCKET socket = locked.socket;
    if (Connected(socket))
        return LLCP_ERR_ALREADY_CONNECTED;
    if (socket->lateAnswer && socket->lateSap != LLCP_SAP_NONE && socket->lateSap == dsap)
    {
        socket->remoteSap = dsap;
        LlcpStartSequences(socket);
        socket->remoteMiu = socket->lateMiu;
        socket->remoteRw = socket->lateRw;
        LlcpClearLateAnswer(socket);
        *miu = socket->remoteMiu;
        *rw = socket->remoteRw;
        *reason = LLCP_DM_NONE;
        return LLCP_OK;
    }
    LONG result = Flush(llc, localSap, socket);
    if (result != LLCP_OK)
        return result;
    LLCP_BuildConnect(llc, dsap, localSap, socket->localMiu, socket->localRw, name != nullptr ? name->name : nullptr,
                      name != nullptr ? name->length : 0);
    socket->dmReason = LLCP_DM_NONE;
    Arm(socket, LLCP_STATE_CONNECTING, LLCP_LATCH_CONNECTION);
    result = LlcpAwait(llc, localSap, socket, LLCP_LATCH_CONNECTION, timeoutMs, caller);
    if (result == LLCP_ERR_NO_SOCKET)
        return result;
    if (result == LLCP_OK && Connected(socket))
    {
        *miu = socket->remoteMiu;
        *rw = socket->remoteRw;
        *reason = LLCP_DM_NONE;
    }
    else if (result == LLCP_OK)
    {
        *miu = 0xFFFF;
        *rw = 0xFF;
        *reason = socket->dmReason;
        result = LLCP_ERR_REFUSED;
    }
    else if (result == LLCP_ERR_TIMEOUT)
        socket->lateAnswer = 1; // a CC that comes later connects the next connect to that SAP at once
    return Settle(socket, result);
}

} // namespace

LONG LLCP_OpenSocket(PLLCP_LLC llc, ULONG type, ULONG kind, const LLCP_NAME_RECORD* name, BOOLEAN autoAccept,
                     ULONG miu, ULONG rw, PLLCP_SOCKET socket, PUCHAR sap)
{
    if (NoStack(llc) || socket == nullptr || sap == nullptr || type > LLCP_SOCKET_PLAIN ||
        kind > LLCP_KIND_SERVICE_DISCOVERY || BadName(name))
        return LLCP_ERR_ARGUMENT;
    const bool named = name != nullptr && name->length != 0;
    const WELL_KNOWN_SERVICE* wellKnown = named ? FindWellKnown(name) : nullptr;
    UCHAR chosen = 0;
    if (type == LLCP_SOCKET_WELL_KNOWN)
    {
        if (wellKnown == nullptr || (wellKnown->sap != LLCP_SAP_SDP && wellKnown->sap != LLCP_SAP_SNEP))
            return LLCP_ERR_ARGUMENT;
        chosen = wellKnown->sap;
    }
    else if ((type == LLCP_SOCKET_NAMED && !named) || wellKnown != nullptr)
        return LLCP_ERR_ARGUMENT;
    // A connection's MIU lies between the least every link has and what a slot holds.
    if (kind == LLCP_KIND_CONNECTION_ORIENTED &&
        (miu < LLCP_DEFAULT_MIU || miu >= LLCP_MIU_LIMIT || rw > LLCP_RW_MAX || socket->buffer == nullptr ||
         ULONG(socket->bufferCapacity) < miu * rw))
        return LLCP_ERR_ARGUMENT;

    LlcpStackScope scope(llc->link);
    if (!LlcpLinkUp(llc->link))
        return LLCP_ERR_LINK_DOWN;
    if (named && NameTaken(llc, name))
        return LLCP_ERR_NAME_REGISTERED;
    if (type == LLCP_SOCKET_NAMED)
        chosen = FreeSapIn(llc, LLCP_SAP_NAMED_FIRST, LLCP_SAP_NAMED_LAST);
    else if (type == LLCP_SOCKET_PLAIN)
        chosen = FreeSapIn(llc, LLCP_SAP_PLAIN_FIRST, LLCP_SAP_LAST);
    if (chosen == 0)
        return LLCP_ERR_NO_FREE_SAP;

    llc->sockets[chosen] = socket;
    LLCP_ResetSocket(llc, chosen);
    socket->kind = kind;
    if (named)
        socket->name = *name;
    if (kind == LLCP_KIND_CONNECTION_ORIENTED)
    {
        socket->autoAccept = autoAccept ? 1 : 0;
        socket->localMiu = USHORT(miu);
        socket->localRw = UCHAR(rw);
    }
    socket->state = LLCP_STATE_IDLE;
    *sap = chosen;
    return LLCP_OK;
}

LONG LLCP_CloseSocket(PLLCP_LLC llc, UCHAR sap)
{
    if (NoStack(llc) || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    LlcpStackScope scope(llc->link);
    if (!LlcpLinkUp(llc->link))
        return LLCP_ERR_LINK_DOWN;
    // An operation waiting on the socket finds it gone at its next look and ends with 26.
    llc->sockets[sap] = nullptr;
    return LLCP_OK;
}

LONG LLCP_ConnectBySap(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, ULONG timeoutMs, PUSHORT miu, PUCHAR rw,
                       PUCHAR reason, const LLCP_CALLER* caller)
{
    return Connect(llc, remoteSap, localSap, nullptr, timeoutMs, miu, rw, reason, caller);
}

LONG LLCP_ConnectByName(PLLCP_LLC llc, UCHAR localSap, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUSHORT miu,
                        PUCHAR rw, PUCHAR reason, const LLCP_CALLER* caller)
{
    if (name == nullptr)
        return LLCP_ERR_ARGUMENT;
    return Connect(llc, LLCP_SAP_SDP, localSap, name, timeoutMs, miu, rw, reason, caller);
}

LONG LLCP_Disconnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR reason, const LLCP_CALLER* caller)
{
    if (NoStack(llc) || reason == nullptr || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    LockedSocket locked(llc, sap, LLCP_KIND_CONNECTION_ORIENTED, caller);
    if (locked.result != LLCP_OK)
        return locked.result;
    const PLLCP_SOCKET socket = locked.socket;
    *reason = LLCP_DM_NONE;
    if (!Connected(socket))
        return LLCP_OK;
    LONG result = Flush(llc, sap, socket);
    if (result != LLCP_OK)
        return result;
    // The flush may have let the peer end the connection first.
    if (!Connected(socket))
        return LLCP_OK;
    LLCP_BuildDisc(llc, socket->remoteSap, sap);
    Arm(socket, LLCP_STATE_DISCONNECTING, LLCP_LATCH_CONNECTION);
    result = LlcpAwait(llc, sap, socket, LLCP_LATCH_CONNECTION, timeoutMs, caller);
    if (result == LLCP_OK)
        *reason = socket->dmReason;
    return Settle(socket, result);
}

LONG LLCP_WaitConnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR remoteSap, PUSHORT miu, PUCHAR rw,
                      const LLCP_CALLER* caller)
{
    if (NoStack(llc) || remoteSap == nullptr || miu == nullptr || rw == nullptr || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    LockedSocket locked(llc, sap, LLCP_KIND_CONNECTION_ORIENTED, caller);
    if (locked.result != LLCP_OK)
        return locked.result;
    const PLLCP_SOCKET socket = locked.socket;
    if (socket->autoAccept)
        return LLCP_ERR_WRONG_STATE;
    if (Connected(socket))
        return LLCP_ERR_ALREADY_CONNECTED;
    Arm(socket, LLCP_STATE_LISTENING, LLCP_LATCH_CONNECTION);
    const LONG result = LlcpAwait(llc, sap, socket, LLCP_LATCH_CONNECTION, timeoutMs, caller);
    if (result != LLCP_OK)
        return Settle(socket, result);
    *remoteSap = socket->pendingSap;
    *miu = socket->pendingMiu;
    *rw = socket->pendingRw;
    return Settle(socket, result, LLCP_STATE_ACCEPTING);
}

LONG LLCP_Accept(PLLCP_LLC llc, UCHAR sap, BOOLEAN accept, UCHAR reason, const LLCP_CALLER* caller)
{
    if (NoStack(llc) || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    LockedSocket locked(llc, sap, LLCP_KIND_CONNECTION_ORIENTED, caller);
    if (locked.result != LLCP_OK)
        return locked.result;
    const PLLCP_SOCKET socket = locked.socket;
    if (socket->state != LLCP_STATE_ACCEPTING || socket->pendingSap == LLCP_SAP_NONE)
        return LLCP_ERR_WRONG_STATE;
    const LONG result = Flush(llc, sap, socket);
    if (result != LLCP_OK)
        return result;
    if (accept)
        LlcpAcceptConnection(llc, sap, socket, socket->pendingSap, socket->pendingMiu, socket->pendingRw);
    else
        LLCP_BuildDm(llc, socket->pendingSap, sap, reason);
    socket->state = LLCP_STATE_IDLE;
    return LlcpPoll(llc, FALSE, 0);
}

LONG LLCP_Send(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, const UCHAR* data, ULONG length, ULONG timeoutMs,
               const LLCP_CALLER* caller)
{
    if (NoStack(llc) || data == nullptr || BadSap(localSap))
        return LLCP_ERR_ARGUMENT;
    LockedSocket locked(llc, localSap, LLCP_KIND_NONE, caller);
    if (locked.result != LLCP_OK)
        return locked.result;
    const PLLCP_SOCKET socket = locked.socket;
    if (socket->kind != LLCP_KIND_CONNECTIONLESS && socket->kind != LLCP_KIND_CONNECTION_ORIENTED)
        return LLCP_ERR_WRONG_STATE;
    LONG result = Flush(llc, localSap, socket);
    if (result != LLCP_OK)
        return result;

    if (socket->kind == LLCP_KIND_CONNECTIONLESS)
    {
        if (BadRemoteSap(remoteSap) || length > llc->link->remote.miu)
            return LLCP_ERR_ARGUMENT;
        LLCP_BuildUi(llc, remoteSap, localSap, data, length);
        return LlcpPoll(llc, FALSE, 0);
    }
    if (!Connected(socket))
        return LLCP_ERR_NOT_CONNECTED;
    if (length > socket->remoteMiu)
        return LLCP_ERR_ARGUMENT;
    if (!LLCP_CanSend(socket))
    {
        result = LlcpPoll(llc, FALSE, 0);
        if (result != LLCP_OK)
            return result;
        if (LlcpSocketAt(llc, localSap) != socket)
            return LLCP_ERR_NO_SOCKET;
        if (!Connected(socket))
            return LLCP_ERR_NOT_CONNECTED;
        if (!LLCP_CanSend(socket))
            return LLCP_ERR_WINDOW_FULL;
    }
    Arm(socket, LLCP_STATE_SENDING, LLCP_LATCH_ACK | LLCP_LATCH_CONNECTION);
    LLCP_BuildI(llc, socket->remoteSap, localSap, socket->vs, socket->vr, data, length);
    socket->lastNsSent = socket->vs;
    socket->lastNrSent = socket->vr;
    socket->vs = LlcpSeq(socket->vs + 1);
    result = LlcpAwait(llc, localSap, socket, LLCP_LATCH_ACK | LLCP_LATCH_CONNECTION, timeoutMs, caller);
    if (result == LLCP_OK && !Connected(socket))
        result = LLCP_ERR_NOT_CONNECTED;
    return Settle(socket, result);
}

namespace
{

// A receive's body. The caller takes at most room bytes; a whole one takes what the socket holds only when all of it
// fits, and otherwise leaves it there and learns its size.
LONG Receive(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG room, bool whole, ULONG timeoutMs, PUCHAR buffer,
             PULONG length, const LLCP_CALLER* caller)
{
    if (NoStack(llc) || buffer == nullptr || length == nullptr || BadSap(sap) || room > bufferSize)
        return LLCP_ERR_ARGUMENT;
    *length = 0;
    LockedSocket locked(llc, sap, LLCP_KIND_NONE, caller);
    if (locked.result != LLCP_OK)
        return locked.result;
    const PLLCP_SOCKET socket = locked.socket;
    const bool connectionless = socket->kind == LLCP_KIND_CONNECTIONLESS;
    if (connectionless)
    {
        if (bufferSize < llc->link->local.miu)
            return LLCP_ERR_ARGUMENT;
    }
    else if (socket->kind == LLCP_KIND_CONNECTION_ORIENTED)
    {
        if (bufferSize < ULONG(socket->localMiu) * socket->localRw)
            return LLCP_ERR_ARGUMENT;
    }
    else
        return LLCP_ERR_WRONG_STATE;
    auto tooMuch = [&]() {
        *length = Buffered(socket);
        return whole && *length > room;
    };

    LONG result = LLCP_OK;
    if (socket->bufferedLength != LLCP_BUFFER_EMPTY)
    {
        if (tooMuch())
            return LLCP_ERR_NO_ROOM;
        *length = TakeData(socket, buffer, room);
        if (connectionless)
            return LLCP_OK;
        socket->unreadCount = 0;
        if (socket->localBusy)
        {
            result = LLCP_FlushSlots(llc);
            if (result == LLCP_OK && LlcpSocketAt(llc, sap) == socket && Connected(socket))
                LlcpSendReady(llc, sap, socket);
        }
        return LLCP_OK;
    }
    if (!connectionless && !Connected(socket))
        return LLCP_ERR_NOT_CONNECTED;
    Arm(socket, LLCP_STATE_RECEIVING, LLCP_LATCH_DATA | LLCP_LATCH_CONNECTION);
    result = LlcpAwait(llc, sap, socket, LLCP_LATCH_DATA | LLCP_LATCH_CONNECTION, timeoutMs, caller);
    if (result != LLCP_OK)
        return Settle(socket, result);
    const bool arrived = socket->bufferedLength != LLCP_BUFFER_EMPTY;
    if (tooMuch())
        return Settle(socket, LLCP_ERR_NO_ROOM);
    *length = TakeData(socket, buffer, room);
    if (!connectionless)
    {
        socket->unreadCount = 0;
        if (!arrived)
            result = LLCP_ERR_NOT_CONNECTED; // the connection ended
        else if (Connected(socket) && socket->localBusy)
            LlcpSendReady(llc, sap, socket);
    }
    return Settle(socket, result);
}

} // namespace

LONG LLCP_Receive(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG timeoutMs, PUCHAR buffer, PULONG length)
{
    return Receive(llc, sap, bufferSize, bufferSize, false, timeoutMs, buffer, length, nullptr);
}

LONG LLCP_ReceiveWhole(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG room, ULONG timeoutMs, PUCHAR buffer,
                       PULONG length, const LLCP_CALLER* caller)
{
    return Receive(llc, sap, bufferSize, room, true, timeoutMs, buffer, length, caller);
}

LONG LLCP_LookupService(PLLCP_LLC llc, UCHAR transactionId, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUCHAR sap,
                        const LLCP_CALLER* caller)
{
    if (NoStack(llc) || name == nullptr || sap == nullptr || BadName(name))
        return LLCP_ERR_ARGUMENT;
    *sap = 0;
    LlcpStackScope scope(llc->link);
    if (!LlcpLinkUp(llc->link))
        return LLCP_ERR_LINK_DOWN;
    LONG result = LLCP_FlushSlots(llc);
    if (result != LLCP_OK)
        return result;
    PLLCP_SOCKET sdp = &llc->sdp;
    LLCP_BuildSdreq(llc, transactionId, name->name, name->length);
    llc->lookupId = transactionId;
    llc->lookupResult = 0;
    Arm(sdp, LLCP_STATE_LOOKUP, LLCP_LATCH_LOOKUP);
    // Only the caller's cancel mark counts: the socket it names, if any, is not the discovery socket.
    const LLCP_CALLER mark{nullptr, caller != nullptr ? caller->cancelled : nullptr};
    result = LlcpAwait(llc, LLCP_SAP_SDP, sdp, LLCP_LATCH_LOOKUP, timeoutMs, &mark);
    if (result == LLCP_OK)
        *sap = llc->lookupResult;
    sdp->state = LLCP_STATE_IDLE;
    return result;
}

LONG LLCP_CancelWait(PLLCP_LLC llc, UCHAR sap)
{
    if (NoStack(llc) || sap >= LLCP_SAP_COUNT)
        return LLCP_ERR_ARGUMENT;
    LlcpStackScope scope(llc->link);
    const PLLCP_SOCKET socket = LlcpSocketAt(llc, sap);
    if (socket == nullptr)
        return LLCP_ERR_NO_SOCKET;
    socket->waitCancelled = 1;
    return LLCP_OK;
}

// The connection-oriented transport: the handlers of CONNECT, CC, DISC, DM, FRMR, I, RR and RNR, their builders,
// the sequence predicates and the connection reset. Each handler reports whether the event that a waiting operation
// polls for happened ("done"), and latches the event on the socket for whichever operation waits on it.
#include "proximity/llcp_internal.h"

namespace
{

PLLCP_SOCKET ConnectionSocket(PLLCP_LLC llc, UCHAR sap)
{
    PLLCP_SOCKET socket = LlcpSocketAt(llc, sap);
    return socket != nullptr && socket->kind == LLCP_KIND_CONNECTION_ORIENTED ? socket : nullptr;
}

bool Connected(const LLCP_SOCKET* socket)
{
    return socket->remoteSap != LLCP_SAP_NONE;
}

bool InTransferState(const LLCP_SOCKET* socket)
{
    return socket->state == LLCP_STATE_IDLE || socket->state == LLCP_STATE_RECEIVING ||
           socket->state == LLCP_STATE_SENDING;
}

// The connection ends: what a waiting operation sees as done.
VOID EndConnection(PLLCP_SOCKET socket)
{
    LLCP_ResetConnection(socket, TRUE);
    LlcpLatch(socket, LLCP_LATCH_CONNECTION);
}

VOID AnswerFrmr(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu, PLLCP_SOCKET socket, UCHAR flags, UCHAR sequence)
{
    const UCHAR information[LLCP_FRMR_LENGTH] = {
        UCHAR(flags | (pdu->ptype & 0x0F)), sequence, UCHAR((socket->vs << 4) | (socket->vr & 0x0F)),
        UCHAR((socket->vsa << 4) | (socket->vra & 0x0F))};
    LLCP_BuildFrmr(llc, pdu->ssap, pdu->dsap, information);
}

LONG BuildConnectionPdu(PLLCP_LLC llc, UCHAR dsap, UCHAR ptype, UCHAR ssap, USHORT miu, UCHAR rw, const UCHAR* name,
                        ULONG nameLength)
{
    if (llc == nullptr || (nameLength != 0 && name == nullptr) || nameLength > LLCP_NAME_SIZE ||
        miu < LLCP_DEFAULT_MIU)
        return LLCP_ERR_ARGUMENT;
    UCHAR information[4 + 3 + 2 + LLCP_NAME_SIZE];
    ULONG at = 0;
    const USHORT miux = USHORT(miu - LLCP_DEFAULT_MIU);
    if (miux != 0)
    {
        information[at++] = LLCP_TLV_MIUX;
        information[at++] = 2;
        information[at++] = UCHAR(miux >> 8);
        information[at++] = UCHAR(miux);
    }
    if (rw != LLCP_DEFAULT_RW)
    {
        information[at++] = LLCP_TLV_RW;
        information[at++] = 1;
        information[at++] = UCHAR(rw & LLCP_RW_MASK);
    }
    if (name != nullptr && nameLength != 0)
    {
        information[at++] = LLCP_TLV_SN;
        information[at++] = UCHAR(nameLength);
        RtlCopyMemory(information + at, name, nameLength);
        at += nameLength;
    }
    LlcpFillSlot(&llc->outgoing, dsap, ptype, ssap, 0, 0, information, at);
    return LLCP_OK;
}

} // namespace

// ---- Connection state ----

VOID LlcpClearLateAnswer(PLLCP_SOCKET socket)
{
    socket->lateAnswer = 0;
    socket->lateSap = LLCP_SAP_NONE;
    socket->lateMiu = LLCP_DEFAULT_MIU;
    socket->lateRw = LLCP_DEFAULT_RW;
}

VOID LlcpStartSequences(PLLCP_SOCKET socket)
{
    socket->lastNsSent = socket->lastNrSent = 0;
    socket->vs = socket->vsa = socket->vr = socket->vra = 0;
}

VOID LLCP_ResetConnection(PLLCP_SOCKET socket, BOOLEAN partial)
{
    if (socket == nullptr)
        return;
    socket->remoteSap = LLCP_SAP_NONE;
    LlcpStartSequences(socket);
    socket->remoteMiu = LLCP_DEFAULT_MIU;
    socket->remoteRw = LLCP_DEFAULT_RW;
    socket->pendingSap = LLCP_SAP_NONE;
    socket->pendingMiu = LLCP_DEFAULT_MIU;
    socket->pendingRw = LLCP_DEFAULT_RW;
    LlcpClearLateAnswer(socket);
    socket->dmReason = LLCP_DM_NONE;
    socket->remoteBusy = 0;
    if (partial)
        return;
    socket->autoAccept = 0;
    socket->localMiu = LLCP_DEFAULT_MIU;
    socket->localRw = LLCP_DEFAULT_RW;
    socket->unreadCount = 0;
    socket->localBusy = 0;
}

BOOLEAN LLCP_IsNsAcceptable(const LLCP_SOCKET* socket, UCHAR ns)
{
    return ns == socket->vr && LlcpSeq(ns + LLCP_SEQUENCE_MODULUS - socket->vra) < socket->localRw;
}

BOOLEAN LLCP_IsNrAcceptable(const LLCP_SOCKET* socket, UCHAR nr)
{
    return LlcpSeq(nr + LLCP_SEQUENCE_MODULUS - socket->vsa) <=
           LlcpSeq(socket->vs + LLCP_SEQUENCE_MODULUS - socket->vsa);
}

BOOLEAN LLCP_CanSend(const LLCP_SOCKET* socket)
{
    return !socket->remoteBusy && LlcpSeq(socket->vs + LLCP_SEQUENCE_MODULUS - socket->vsa) < socket->remoteRw;
}

BOOLEAN LLCP_IsLastIAcknowledged(const LLCP_SOCKET* socket, UCHAR nr)
{
    return socket->lastNsSent == LlcpSeq(nr + LLCP_SEQUENCE_MODULUS - 1);
}

BOOLEAN LLCP_CanReceive(const LLCP_SOCKET* socket)
{
    return !socket->localBusy;
}

BOOLEAN LlcpParseConnectionParameters(const UCHAR* list, ULONG length, PUSHORT miu, PUCHAR rw, const UCHAR** name,
                                      PULONG nameLength)
{
    *miu = LLCP_DEFAULT_MIU;
    *rw = LLCP_DEFAULT_RW;
    if (name != nullptr)
    {
        *name = nullptr;
        *nameLength = 0;
    }
    ULONG at = 0;
    LLCP_TLV tlv;
    BOOLEAN malformed = FALSE;
    while (LlcpNextTlv(list, length, &at, &tlv, &malformed))
    {
        switch (tlv.type)
        {
            case LLCP_TLV_MIUX:
                if (tlv.length != 2)
                    return FALSE;
                *miu = USHORT(LLCP_DEFAULT_MIU + (((tlv.value[0] << 8) | tlv.value[1]) & LLCP_MIUX_MASK));
                break;
            case LLCP_TLV_RW:
                if (tlv.length != 1)
                    return FALSE;
                *rw = UCHAR(tlv.value[0] & LLCP_RW_MASK);
                break;
            case LLCP_TLV_SN:
                if (name != nullptr)
                {
                    *name = tlv.value;
                    *nameLength = tlv.length;
                }
                break;
            default: break;
        }
    }
    return malformed ? FALSE : TRUE;
}

VOID LlcpAcceptConnection(PLLCP_LLC llc, UCHAR localSap, PLLCP_SOCKET socket, UCHAR peerSap, USHORT peerMiu,
                          UCHAR peerRw)
{
    socket->remoteSap = peerSap;
    socket->remoteMiu = peerMiu;
    socket->remoteRw = peerRw;
    LlcpStartSequences(socket);
    socket->unreadCount = 0;
    socket->localBusy = 0;
    socket->remoteBusy = 0;
    socket->bufferedLength = LLCP_BUFFER_EMPTY;
    LLCP_BuildCc(llc, peerSap, localSap, socket->localMiu, socket->localRw);
}

VOID LlcpSendReady(PLLCP_LLC llc, UCHAR localSap, PLLCP_SOCKET socket)
{
    LLCP_BuildRr(llc, socket->remoteSap, localSap, socket->vr);
    socket->localBusy = 0;
    socket->lastNrSent = socket->vr;
    socket->vra = socket->vr;
}

// ---- Handlers ----

BOOLEAN LlcpHandleConnect(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    USHORT miu = 0;
    UCHAR rw = 0;
    const UCHAR* name = nullptr;
    ULONG nameLength = 0;
    if (!LlcpParseConnectionParameters(pdu->information, pdu->length, &miu, &rw, &name, &nameLength))
        return FALSE;
    UCHAR target = pdu->dsap;
    UCHAR refusal = LLCP_DM_NONE;
    if (pdu->dsap == LLCP_SAP_SDP)
    {
        if (name == nullptr)
            refusal = LLCP_DM_NO_NAME;
        else
        {
            target = LLCP_FindServiceSap(llc, name, nameLength);
            const PLLCP_SOCKET found = target != 0 ? LlcpSocketAt(llc, target) : nullptr;
            if (found == nullptr)
                refusal = LLCP_DM_NO_SERVICE;
            else if (found->kind != LLCP_KIND_CONNECTION_ORIENTED)
                refusal = LLCP_DM_WRONG_KIND;
            else if (llc->link->agreedVersion <= LLCP_VERSION_1_0)
                refusal = LLCP_DM_NO_SERVICE;
        }
    }
    else
    {
        const PLLCP_SOCKET found = LlcpSocketAt(llc, pdu->dsap);
        if (found == nullptr)
            refusal = LLCP_DM_NO_SERVICE;
        else if (found->kind != LLCP_KIND_CONNECTION_ORIENTED)
            refusal = LLCP_DM_WRONG_KIND;
    }
    if (refusal != LLCP_DM_NONE)
    {
        LLCP_BuildDm(llc, pdu->ssap, pdu->dsap, refusal);
        return FALSE;
    }
    const PLLCP_SOCKET socket = LlcpSocketAt(llc, target);
    if (socket->state == LLCP_STATE_LISTENING)
    {
        socket->pendingSap = pdu->ssap;
        socket->pendingMiu = miu;
        socket->pendingRw = rw;
        LlcpLatch(socket, LLCP_LATCH_CONNECTION);
        return TRUE;
    }
    if (socket->autoAccept && !Connected(socket))
    {
        LlcpAcceptConnection(llc, target, socket, pdu->ssap, miu, rw);
        return FALSE;
    }
    LLCP_BuildDm(llc, pdu->ssap, pdu->dsap, LLCP_DM_NOT_ACCEPTING);
    return FALSE;
}

BOOLEAN LlcpHandleCc(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    const PLLCP_SOCKET socket = ConnectionSocket(llc, pdu->dsap);
    USHORT miu = 0;
    UCHAR rw = 0;
    if (socket == nullptr || !LlcpParseConnectionParameters(pdu->information, pdu->length, &miu, &rw, nullptr, nullptr))
        return FALSE;
    if (socket->state == LLCP_STATE_CONNECTING)
    {
        socket->remoteSap = pdu->ssap;
        LlcpStartSequences(socket);
        socket->remoteMiu = miu;
        socket->remoteRw = rw;
        socket->remoteBusy = 0;
        LlcpLatch(socket, LLCP_LATCH_CONNECTION);
        return TRUE;
    }
    socket->lateSap = pdu->ssap;
    socket->lateMiu = miu;
    socket->lateRw = rw;
    return FALSE;
}

BOOLEAN LlcpHandleDisc(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    const PLLCP_SOCKET socket = ConnectionSocket(llc, pdu->dsap);
    // Only the peer of the connection may end it.
    if (socket == nullptr || !Connected(socket) || pdu->ssap != socket->remoteSap || !InTransferState(socket))
        return FALSE;
    const ULONG state = socket->state;
    const UCHAR peer = socket->remoteSap;
    EndConnection(socket);
    LLCP_BuildDm(llc, peer, pdu->dsap, LLCP_DM_DISCONNECTED);
    return state != LLCP_STATE_IDLE;
}

BOOLEAN LlcpHandleDm(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    const PLLCP_SOCKET socket = ConnectionSocket(llc, pdu->dsap);
    if (socket == nullptr || pdu->length != 1)
        return FALSE;
    const UCHAR reason = pdu->information[0];
    switch (socket->state)
    {
        case LLCP_STATE_CONNECTING:
            socket->dmReason = reason;
            LlcpLatch(socket, LLCP_LATCH_CONNECTION);
            return TRUE;
        case LLCP_STATE_DISCONNECTING:
            if (reason != LLCP_DM_DISCONNECTED)
                return FALSE;
            break;
        case LLCP_STATE_SENDING:
            if (reason != LLCP_DM_NOT_CONNECTED)
                return FALSE;
            break;
        default: return FALSE;
    }
    EndConnection(socket);
    socket->dmReason = reason;
    return TRUE;
}

BOOLEAN LlcpHandleFrmr(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    const PLLCP_SOCKET socket = ConnectionSocket(llc, pdu->dsap);
    if (socket == nullptr)
        return FALSE;
    if (Connected(socket))
        EndConnection(socket);
    return TRUE;
}

BOOLEAN LlcpHandleI(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    const PLLCP_SOCKET socket = ConnectionSocket(llc, pdu->dsap);
    if (socket == nullptr)
        return FALSE;
    if (!Connected(socket) || pdu->ssap != socket->remoteSap)
    {
        LLCP_BuildDm(llc, pdu->ssap, pdu->dsap, LLCP_DM_NOT_CONNECTED);
        LlcpClearLateAnswer(socket);
        return FALSE;
    }
    if (!InTransferState(socket))
        return FALSE;
    UCHAR flags = 0;
    if (pdu->length > socket->localMiu)
        flags |= LLCP_FRMR_I;
    if (!LLCP_IsNsAcceptable(socket, pdu->ns))
        flags |= LLCP_FRMR_S;
    if (!LLCP_IsNrAcceptable(socket, pdu->nr))
        flags |= LLCP_FRMR_R;
    if (flags != 0)
    {
        AnswerFrmr(llc, pdu, socket, flags, UCHAR((pdu->ns << 4) | (pdu->nr & 0x0F)));
        EndConnection(socket);
        return TRUE;
    }
    const ULONG buffered = socket->bufferedLength == LLCP_BUFFER_EMPTY ? 0 : socket->bufferedLength;
    // A full buffer cannot happen while the peer keeps to the window this socket gave; one that does not is told
    // it is busy, and its data wait for it to send again.
    if (!LLCP_CanReceive(socket) || socket->buffer == nullptr || buffered + pdu->length > socket->bufferCapacity)
    {
        LLCP_BuildRnr(llc, socket->remoteSap, pdu->dsap, socket->vr);
        return FALSE;
    }
    socket->vr = LlcpSeq(socket->vr + 1);
    socket->vsa = pdu->nr;
    if (pdu->length != 0)
        RtlCopyMemory(socket->buffer + buffered, pdu->information, pdu->length);
    socket->bufferedLength = USHORT(buffered + pdu->length);
    if (socket->unreadCount < LLCP_UNREAD_MAX)
        ++socket->unreadCount;
    if (socket->unreadCount < socket->localRw)
        LLCP_BuildRr(llc, socket->remoteSap, pdu->dsap, socket->vr);
    else
    {
        LLCP_BuildRnr(llc, socket->remoteSap, pdu->dsap, socket->vr);
        socket->localBusy = 1;
    }
    socket->lastNrSent = socket->vr;
    socket->vra = socket->vr;
    const bool acknowledged = LLCP_IsLastIAcknowledged(socket, pdu->nr);
    LlcpLatch(socket, LLCP_LATCH_DATA | (acknowledged ? LLCP_LATCH_ACK : 0u));
    switch (socket->state)
    {
        case LLCP_STATE_RECEIVING: return TRUE;
        case LLCP_STATE_SENDING: return LLCP_IsLastIAcknowledged(socket, pdu->nr);
        default: return FALSE;
    }
}

BOOLEAN LlcpHandleRrRnr(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    const PLLCP_SOCKET socket = ConnectionSocket(llc, pdu->dsap);
    // Only from the peer of the connection.
    if (socket == nullptr || !InTransferState(socket) || !Connected(socket) || pdu->ssap != socket->remoteSap)
        return FALSE;
    if (!LLCP_IsNrAcceptable(socket, pdu->nr))
    {
        AnswerFrmr(llc, pdu, socket, LLCP_FRMR_R, UCHAR(pdu->nr & 0x0F));
        EndConnection(socket);
        return TRUE;
    }
    socket->vsa = pdu->nr;
    socket->remoteBusy = pdu->ptype == LLCP_PTYPE_RNR ? 1 : 0;
    const bool acknowledged = LLCP_IsLastIAcknowledged(socket, pdu->nr);
    if (acknowledged)
        LlcpLatch(socket, LLCP_LATCH_ACK);
    switch (socket->state)
    {
        case LLCP_STATE_IDLE: return TRUE;
        case LLCP_STATE_SENDING: return acknowledged;
        default: return FALSE;
    }
}

// ---- Builders ----

LONG LLCP_BuildConnect(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, USHORT miu, UCHAR rw, const UCHAR* name, ULONG length)
{
    return BuildConnectionPdu(llc, dsap, LLCP_PTYPE_CONNECT, ssap, miu, rw, name, length);
}

LONG LLCP_BuildCc(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, USHORT miu, UCHAR rw)
{
    return BuildConnectionPdu(llc, dsap, LLCP_PTYPE_CC, ssap, miu, rw, nullptr, 0);
}

LONG LLCP_BuildDisc(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap)
{
    if (llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_DISC, ssap, 0, 0, nullptr, 0);
    return LLCP_OK;
}

LONG LLCP_BuildDm(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR reason)
{
    if (llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_DM, ssap, 0, 0, &reason, 1);
    return LLCP_OK;
}

LONG LLCP_BuildFrmr(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, const UCHAR information[LLCP_FRMR_LENGTH])
{
    if (llc == nullptr || information == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_FRMR, ssap, 0, 0, information, LLCP_FRMR_LENGTH);
    return LLCP_OK;
}

LONG LLCP_BuildI(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR ns, UCHAR nr, const UCHAR* data, ULONG length)
{
    if (llc == nullptr || (length != 0 && data == nullptr) || length > LLCP_INFORMATION_MAX)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_I, ssap, LlcpSeq(ns), LlcpSeq(nr), data, length);
    return LLCP_OK;
}

LONG LLCP_BuildRr(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR nr)
{
    if (llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_RR, ssap, 0, LlcpSeq(nr), nullptr, 0);
    return LLCP_OK;
}

LONG LLCP_BuildRnr(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, UCHAR nr)
{
    if (llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_RNR, ssap, 0, LlcpSeq(nr), nullptr, 0);
    return LLCP_OK;
}

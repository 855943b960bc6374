// The logical link control: the SAP table, one PDU out and at most one in per cycle, dispatch by PTYPE,
// connectionless delivery, service discovery, and the polling that drives the link until an awaited event.
#include "proximity/llcp_internal.h"

#include "core/util.h"

namespace
{

constexpr UCHAR kSdpName[] = "urn:nfc:sn:sdp";
constexpr ULONG kSdpNameLength = sizeof kSdpName - 1;
constexpr ULONG kSdreqMinimum = 2; // the list must be longer than this
constexpr ULONG kSdresMinimum = 3;
constexpr UCHAR kSdresLength = 2;

bool BadSap(UCHAR sap)
{
    return sap >= LLCP_SAP_COUNT;
}

PDEVICE_CONTEXT DeviceOf(PLLCP_LLC llc)
{
    PLLCP_LINK link = llc->link;
    return link != nullptr && link->binding != nullptr ? link->binding->device : nullptr;
}

bool DeviceGoing(PLLCP_LLC llc)
{
    PDEVICE_CONTEXT device = DeviceOf(llc);
    return device != nullptr && (ReadUCharNoFence(&device->stopping) || ReadUCharNoFence(&device->gone));
}

VOID FreeSockets(PLLCP_LLC llc)
{
    for (ULONG sap = LLCP_SAP_FIRST; sap < LLCP_SAP_COUNT; ++sap)
        llc->sockets[sap] = nullptr;
}

VOID ResetRecord(PLLCP_SOCKET socket)
{
    socket->kind = LLCP_KIND_NONE;
    socket->state = LLCP_STATE_RESET;
    socket->name.length = 0;
    socket->bufferedLength = LLCP_BUFFER_EMPTY;
    socket->eventLatched = 0;
    socket->waitCancelled = 0;
    LLCP_ResetConnection(socket, FALSE);
}

VOID RegisterSdp(PLLCP_LLC llc)
{
    PLLCP_SOCKET sdp = &llc->sdp;
    llc->sockets[LLCP_SAP_SDP] = sdp;
    ResetRecord(sdp);
    sdp->kind = LLCP_KIND_SERVICE_DISCOVERY;
    RtlCopyMemory(sdp->name.name, kSdpName, kSdpNameLength);
    sdp->name.length = UCHAR(kSdpNameLength);
    sdp->state = LLCP_STATE_IDLE;
    llc->lookupId = 0;
    llc->lookupResult = 0;
}

// Compares as unsigned bytes, stopping after a zero byte that both share.
bool SameName(const UCHAR* a, const UCHAR* b, ULONG length)
{
    for (ULONG i = 0; i < length; ++i)
    {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

BOOLEAN DeliverUi(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    PLLCP_SOCKET socket = LlcpSocketAt(llc, pdu->dsap);
    if (socket == nullptr || socket->kind != LLCP_KIND_CONNECTIONLESS ||
        (socket->state != LLCP_STATE_IDLE && socket->state != LLCP_STATE_RECEIVING))
        return FALSE;
    // A datagram that does not fit the socket's buffer is dropped; one without a buffer receives nothing.
    if (pdu->length > llc->link->local.miu || socket->buffer == nullptr || socket->bufferCapacity == 0 ||
        pdu->length > socket->bufferCapacity)
        return FALSE;
    if (pdu->length != 0)
        RtlCopyMemory(socket->buffer, pdu->information, pdu->length);
    socket->bufferedLength = pdu->length; // a later UI replaces an unread one
    LlcpLatch(socket, LLCP_LATCH_DATA);
    return TRUE;
}

BOOLEAN AnswerSdreq(PLLCP_LLC llc, const UCHAR* list, ULONG length)
{
    if (length <= kSdreqMinimum)
        return FALSE;
    const LLCP_TLV* last = nullptr;
    LLCP_TLV tlv;
    LLCP_TLV found = {};
    ULONG at = 0;
    BOOLEAN malformed = FALSE;
    while (LlcpNextTlv(list, length, &at, &tlv, &malformed))
    {
        if (tlv.type != LLCP_TLV_SDREQ)
            continue;
        if (tlv.length == 0)
            return FALSE;
        found = tlv;
        last = &found;
    }
    if (malformed || last == nullptr || llc->sockets[LLCP_SAP_SDP] == nullptr)
        return FALSE;
    const UCHAR sap = LLCP_FindServiceSap(llc, last->value + 1, last->length - 1U);
    LLCP_BuildSdres(llc, last->value[0], sap);
    return FALSE;
}

BOOLEAN TakeSdres(PLLCP_LLC llc, const UCHAR* list, ULONG length)
{
    if (length <= kSdresMinimum)
        return FALSE;
    LLCP_TLV tlv;
    LLCP_TLV found = {};
    bool any = false;
    ULONG at = 0;
    BOOLEAN malformed = FALSE;
    while (LlcpNextTlv(list, length, &at, &tlv, &malformed))
    {
        if (tlv.type != LLCP_TLV_SDRES)
            continue;
        if (tlv.length != kSdresLength || tlv.value[1] >= LLCP_SAP_COUNT)
            return FALSE;
        found = tlv;
        any = true;
    }
    PLLCP_SOCKET sdp = &llc->sdp;
    if (malformed || !any || sdp->state != LLCP_STATE_LOOKUP || found.value[0] != llc->lookupId)
        return FALSE;
    llc->lookupResult = UCHAR(found.value[1] & 0x3F);
    LlcpLatch(sdp, LLCP_LATCH_LOOKUP);
    return TRUE;
}

BOOLEAN HandleSnl(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    if (llc->link->agreedVersion <= LLCP_VERSION_1_0 || pdu->length == 0)
        return FALSE;
    switch (pdu->information[0])
    {
        case LLCP_TLV_SDREQ: return AnswerSdreq(llc, pdu->information, pdu->length);
        case LLCP_TLV_SDRES: return TakeSdres(llc, pdu->information, pdu->length);
        default: return FALSE;
    }
}

BOOLEAN Handle(PLLCP_LLC llc, const LLCP_PDU_SLOT* pdu)
{
    switch (pdu->ptype)
    {
        case LLCP_PTYPE_UI: return DeliverUi(llc, pdu);
        case LLCP_PTYPE_CONNECT: return LlcpHandleConnect(llc, pdu);
        case LLCP_PTYPE_DISC: return LlcpHandleDisc(llc, pdu);
        case LLCP_PTYPE_CC: return LlcpHandleCc(llc, pdu);
        case LLCP_PTYPE_DM: return LlcpHandleDm(llc, pdu);
        case LLCP_PTYPE_FRMR: return LlcpHandleFrmr(llc, pdu);
        case LLCP_PTYPE_I: return LlcpHandleI(llc, pdu);
        case LLCP_PTYPE_RR:
        case LLCP_PTYPE_RNR: return LlcpHandleRrRnr(llc, pdu);
        case LLCP_PTYPE_SNL: return HandleSnl(llc, pdu);
        default: return FALSE;
    }
}

// Lets go of the stack for one sleep between cycles.
VOID SleepUnlocked(PLLCP_LLC llc)
{
    LlcpUnlock(llc->link);
    UTIL_DelayMs(LLCP_POLL_SLEEP_MS);
    LlcpLock(llc->link);
}

bool TimedOut(ULONGLONG start, ULONG timeoutMs)
{
    return timeoutMs != 0 && UTIL_GetTickMs() - start >= timeoutMs;
}

} // namespace

PLLCP_SOCKET LlcpSocketAt(PLLCP_LLC llc, UCHAR sap)
{
    return sap < LLCP_SAP_COUNT ? llc->sockets[sap] : nullptr;
}

VOID LlcpLatch(PLLCP_SOCKET socket, ULONG events)
{
    socket->eventLatched |= events;
}

LONG LLCP_InitLlc(PLLCP_LLC llc, PLLCP_LINK link)
{
    if (llc == nullptr || link == nullptr)
        return LLCP_ERR_ARGUMENT;
    llc->link = link;
    LlcpEmptySlot(&llc->incoming);
    LlcpEmptySlot(&llc->outgoing);
    for (ULONG sap = 0; sap < LLCP_SAP_COUNT; ++sap)
        llc->sockets[sap] = nullptr;
    RegisterSdp(llc);
    return LLCP_OK;
}

LONG LLCP_TermLlc(PLLCP_LLC llc)
{
    if (llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    llc->link = nullptr;
    return LLCP_OK;
}

LONG LLCP_GetLinkState(PLLCP_LLC llc, PUCHAR up)
{
    if (llc == nullptr || up == nullptr)
        return LLCP_ERR_ARGUMENT;
    *up = llc->link != nullptr && LlcpLinkUp(llc->link) ? 1 : 0;
    return LLCP_OK;
}

LONG LLCP_RunLlcCycle(PLLCP_LLC llc)
{
    if (llc == nullptr || llc->link == nullptr)
        return LLCP_ERR_ARGUMENT;
    const LONG result = LLCP_RunMacCycle(llc->link, LlcpSlotEmpty(&llc->outgoing) ? FALSE : TRUE);
    if (result != LLCP_OK)
        FreeSockets(llc);
    LlcpEmptySlot(&llc->outgoing);
    return result;
}

LONG LLCP_DispatchPdu(PLLCP_LLC llc, BOOLEAN waitForEvent, PBOOLEAN done)
{
    if (llc == nullptr || llc->link == nullptr || done == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (LlcpSlotEmpty(&llc->incoming))
    {
        *done = waitForEvent ? FALSE : TRUE;
        return LLCP_OK;
    }
    *done = Handle(llc, &llc->incoming);
    LlcpEmptySlot(&llc->incoming);
    return LLCP_OK;
}

LONG LlcpPoll(PLLCP_LLC llc, BOOLEAN waitForEvent, ULONG timeoutMs)
{
    const ULONGLONG start = UTIL_GetTickMs();
    for (;;)
    {
        LONG result = LLCP_RunLlcCycle(llc);
        if (result != LLCP_OK)
            return result;
        BOOLEAN done = FALSE;
        result = LLCP_DispatchPdu(llc, waitForEvent, &done);
        if (result != LLCP_OK)
            return result;
        if (done)
            return LLCP_OK;
        if (TimedOut(start, timeoutMs))
            return LLCP_ERR_TIMEOUT;
        if (DeviceGoing(llc))
            return LLCP_ERR_LINK_DOWN;
        SleepUnlocked(llc);
        if (!LlcpLinkUp(llc->link))
            return LLCP_ERR_LINK_DOWN;
    }
}

LONG LLCP_Poll(PLLCP_LLC llc, ULONG waitForEvent, ULONG timeoutMs)
{
    if (llc == nullptr || llc->link == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpStackScope scope(llc->link);
    return LlcpPoll(llc, waitForEvent != 0 ? TRUE : FALSE, timeoutMs);
}

LONG LlcpAwait(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET socket, ULONG events, ULONG timeoutMs, const LLCP_CALLER* caller)
{
    const ULONGLONG start = UTIL_GetTickMs();
    // Whichever cycle delivers the event counts: this one's, or another thread's while this one slept.
    // A socket that lost its registration is its owner's again: it is not read.
    auto check = [&]() -> LONG {
        if (DeviceGoing(llc) || !LlcpLinkUp(llc->link))
            return LLCP_ERR_LINK_DOWN;
        if (LlcpSocketAt(llc, sap) != socket)
            return LLCP_ERR_NO_SOCKET;
        if ((socket->eventLatched & events) != 0)
            return LLCP_OK;
        if (socket->waitCancelled ||
            (caller != nullptr && caller->cancelled != nullptr && ReadNoFence(caller->cancelled) != 0))
            return LLCP_ERR_TIMEOUT;
        if (TimedOut(start, timeoutMs))
            return LLCP_ERR_TIMEOUT;
        return -1;
    };
    for (;;)
    {
        LONG result = LLCP_RunLlcCycle(llc);
        if (result != LLCP_OK)
            return result;
        BOOLEAN done = FALSE;
        result = LLCP_DispatchPdu(llc, TRUE, &done);
        if (result != LLCP_OK)
            return result;
        if ((result = check()) >= 0)
            return result;
        SleepUnlocked(llc);
        if ((result = check()) >= 0)
            return result;
    }
}

LONG LLCP_FlushSlots(PLLCP_LLC llc)
{
    if (llc == nullptr || llc->link == nullptr)
        return LLCP_ERR_ARGUMENT;
    LONG result = LLCP_MacFirstReceive(llc->link);
    if (result != LLCP_OK)
        return result;
    if (!LlcpSlotEmpty(&llc->incoming))
    {
        BOOLEAN done = FALSE;
        result = LLCP_DispatchPdu(llc, FALSE, &done);
        if (result == LLCP_OK && !done)
            result = LlcpPoll(llc, FALSE, 0);
        if (result != LLCP_OK)
            return result;
    }
    if (!LlcpSlotEmpty(&llc->outgoing))
        return LlcpPoll(llc, FALSE, 0);
    return LLCP_OK;
}

UCHAR LLCP_FindServiceSap(PLLCP_LLC llc, const UCHAR* name, ULONG length)
{
    if (llc == nullptr || (name == nullptr && length != 0))
        return 0;
    for (UCHAR sap = LLCP_SAP_SDP; sap <= LLCP_SAP_NAMED_LAST; ++sap)
    {
        const PLLCP_SOCKET socket = llc->sockets[sap];
        if (socket == nullptr || socket->name.length == 0 || socket->name.length == LLCP_NAME_INVALID)
            continue;
        if (socket->name.length == length && SameName(socket->name.name, name, length))
            return sap;
    }
    return 0;
}

// ---- Socket table ----

LONG LLCP_RegisterSocket(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET socket)
{
    if (llc == nullptr || socket == nullptr || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    llc->sockets[sap] = socket;
    return LLCP_OK;
}


LONG LLCP_IsSapRegistered(PLLCP_LLC llc, UCHAR sap, PBOOLEAN registered)
{
    if (llc == nullptr || registered == nullptr || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    // Asked from outside the stack, while the polling thread's cycle may free the link's sockets.
    LlcpStackScope scope(llc->link);
    *registered = llc->sockets[sap] != nullptr;
    return LLCP_OK;
}

namespace
{

// The socket registered at a SAP, for the accessors: 6 for a missing LLC or a SAP of 64 or more, 26 for a free SAP.
LONG SocketAt(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET* socket)
{
    if (llc == nullptr || BadSap(sap))
        return LLCP_ERR_ARGUMENT;
    *socket = llc->sockets[sap];
    return *socket != nullptr ? LLCP_OK : LLCP_ERR_NO_SOCKET;
}

template <typename T> LONG GetField(PLLCP_LLC llc, UCHAR sap, T LLCP_SOCKET::*field, T* value)
{
    PLLCP_SOCKET socket = nullptr;
    const LONG result = value != nullptr ? SocketAt(llc, sap, &socket) : LLCP_ERR_ARGUMENT;
    if (result == LLCP_OK)
        *value = socket->*field;
    return result;
}

template <typename T> LONG SetField(PLLCP_LLC llc, UCHAR sap, T LLCP_SOCKET::*field, const T& value)
{
    PLLCP_SOCKET socket = nullptr;
    const LONG result = SocketAt(llc, sap, &socket);
    if (result == LLCP_OK)
        socket->*field = value;
    return result;
}

} // namespace

LONG LLCP_GetSocket(PLLCP_LLC llc, UCHAR sap, PLLCP_SOCKET* socket)
{
    return socket != nullptr ? SocketAt(llc, sap, socket) : LLCP_ERR_ARGUMENT;
}

LONG LLCP_GetSocketKind(PLLCP_LLC llc, UCHAR sap, PULONG kind)
{
    return GetField(llc, sap, &LLCP_SOCKET::kind, kind);
}

LONG LLCP_SetSocketKind(PLLCP_LLC llc, UCHAR sap, ULONG kind)
{
    return SetField(llc, sap, &LLCP_SOCKET::kind, kind);
}

LONG LLCP_GetSocketState(PLLCP_LLC llc, UCHAR sap, PULONG state)
{
    return GetField(llc, sap, &LLCP_SOCKET::state, state);
}

LONG LLCP_SetSocketState(PLLCP_LLC llc, UCHAR sap, ULONG state)
{
    return state <= LLCP_STATE_LAST ? SetField(llc, sap, &LLCP_SOCKET::state, state) : LLCP_ERR_ARGUMENT;
}

LONG LLCP_GetSocketName(PLLCP_LLC llc, UCHAR sap, PLLCP_NAME_RECORD name)
{
    return GetField(llc, sap, &LLCP_SOCKET::name, name);
}

LONG LLCP_SetSocketName(PLLCP_LLC llc, UCHAR sap, const LLCP_NAME_RECORD* name)
{
    if (name == nullptr || name->length == LLCP_NAME_INVALID)
        return LLCP_ERR_ARGUMENT;
    return SetField(llc, sap, &LLCP_SOCKET::name, *name);
}

LONG LLCP_FreeSap(PLLCP_LLC llc, UCHAR sap)
{
    PLLCP_SOCKET socket = nullptr;
    const LONG result = SocketAt(llc, sap, &socket);
    if (result == LLCP_OK)
        llc->sockets[sap] = nullptr;
    return result;
}

LONG LLCP_ResetSocket(PLLCP_LLC llc, UCHAR sap)
{
    PLLCP_SOCKET socket = nullptr;
    const LONG result = SocketAt(llc, sap, &socket);
    if (result == LLCP_OK)
        ResetRecord(socket);
    return result;
}

// ---- Builders of the connectionless and discovery PDUs ----

LONG LLCP_BuildUi(PLLCP_LLC llc, UCHAR dsap, UCHAR ssap, const UCHAR* data, ULONG length)
{
    if (llc == nullptr || (length != 0 && data == nullptr) || length > LLCP_INFORMATION_MAX)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(&llc->outgoing, dsap, LLCP_PTYPE_UI, ssap, 0, 0, data, length);
    return LLCP_OK;
}

LONG LLCP_BuildSdreq(PLLCP_LLC llc, UCHAR transactionId, const UCHAR* name, ULONG length)
{
    if (llc == nullptr || (length != 0 && name == nullptr) || length > LLCP_NAME_SIZE)
        return LLCP_ERR_ARGUMENT;
    UCHAR information[3 + LLCP_NAME_SIZE];
    information[0] = LLCP_TLV_SDREQ;
    information[1] = UCHAR(length + 1);
    information[2] = transactionId;
    if (length != 0)
        RtlCopyMemory(information + 3, name, length);
    LlcpFillSlot(&llc->outgoing, LLCP_SAP_SDP, LLCP_PTYPE_SNL, LLCP_SAP_SDP, 0, 0, information, length + 3);
    return LLCP_OK;
}

LONG LLCP_BuildSdres(PLLCP_LLC llc, UCHAR transactionId, UCHAR sap)
{
    if (llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    const UCHAR information[] = {LLCP_TLV_SDRES, kSdresLength, transactionId, UCHAR(sap & 0x3F)};
    LlcpFillSlot(&llc->outgoing, LLCP_SAP_SDP, LLCP_PTYPE_SNL, LLCP_SAP_SDP, 0, 0, information, sizeof information);
    return LLCP_OK;
}

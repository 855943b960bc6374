// The LLCP link: one PDU each way per cycle over the NFC-DEP binding, the aggregation queue, and the link-management
// PDUs at SAP 0.
#include "proximity/llcp_internal.h"

namespace
{

const LLCP_LINK_PARAMETERS kDefaultParameters = {LLCP_DEFAULT_VERSION, LLCP_DEFAULT_MIU, LLCP_DEFAULT_WKS,
                                                 LLCP_DEFAULT_LTO_MS, LLCP_DEFAULT_OPT};
constexpr ULONG kAggregateLengthBytes = 2;
constexpr UCHAR kNoField = 0xFF;

PLLCP_LINK_PARAMETERS Side(PLLCP_LINK link, ULONG side)
{
    return side == LLCP_SIDE_LOCAL ? &link->local : &link->remote;
}

VOID EmptyQueue(PLLCP_LINK link)
{
    link->queueHead = 0;
    link->queueCount = 0;
}

LONG Enqueue(PLLCP_LINK link, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr, const UCHAR* information,
             ULONG length)
{
    if (link->queueCount >= LLCP_AGGREGATION_SLOTS)
        return LLCP_ERR_NO_ROOM;
    PLLCP_PDU_SLOT slot = &link->queue[(link->queueHead + link->queueCount) % LLCP_AGGREGATION_SLOTS];
    LlcpFillSlot(slot, dsap, ptype, ssap, ns, nr, information, length);
    ++link->queueCount;
    return LLCP_OK;
}

// The link failed: the queue goes, the binding ends the link, the role drops.
LONG EndLink(PLLCP_LINK link, LONG result)
{
    EmptyQueue(link);
    if (link->binding != nullptr)
        LLCP_DepDeactivate(link->binding, TRUE);
    LlcpSetRole(link, LLCP_ROLE_NONE);
    return result;
}

LONG Exchange(PLLCP_LINK link, const UCHAR* pdu, ULONG length)
{
    link->receiveLength = 0;
    if (link->binding == nullptr || link->binding->exchange == nullptr)
        return LLCP_ERR_LINK_DOWN;
    ULONG received = 0;
    const LONG result = link->binding->exchange(link->binding, pdu, length, LLCP_PDU_MAX, link->receiveBuffer,
                                                &received, 0, link->remote.ltoMs);
    link->receiveLength = result == LLCP_OK && received <= LLCP_PDU_MAX ? received : 0;
    return result;
}

VOID BuildTransmit(PLLCP_LINK link, BOOLEAN outgoingPresent)
{
    const PLLCP_PDU_SLOT out = link->outgoing;
    if (outgoingPresent && out != nullptr && !LlcpSlotEmpty(out) &&
        LLCP_BuildPdu(link, out->dsap, out->ptype, out->ssap, out->ns, out->nr, out->information, out->length,
                      link->transmitBuffer, &link->transmitLength) == LLCP_OK)
        return;
    link->transmitBuffer[0] = 0;
    link->transmitBuffer[1] = 0;
    link->transmitLength = 2;
}

// A PDU at SAP 0.
VOID ManageLink(PLLCP_LINK link, UCHAR ptype, const UCHAR* information, ULONG length)
{
    switch (ptype)
    {
        case LLCP_PTYPE_PAX:
        {
            LLCP_LINK_PARAMETERS p;
            if (LLCP_ParseLinkParameters(link, information, length, &p.version, &p.miu, &p.wks, &p.ltoMs, &p.opt) ==
                LLCP_OK)
                link->remote = p;
            break;
        }
        case LLCP_PTYPE_DISC:
            EmptyQueue(link);
            if (link->binding != nullptr)
                LLCP_DepDeactivate(link->binding, FALSE);
            break;
        default: break; // SYMM, FRMR and anything else: nothing
    }
}

} // namespace

VOID LlcpLock(PLLCP_LINK link)
{
    if (link != nullptr && link->stackLock != nullptr)
        WdfWaitLockAcquire(link->stackLock, nullptr);
}

VOID LlcpUnlock(PLLCP_LINK link)
{
    if (link != nullptr && link->stackLock != nullptr)
        WdfWaitLockRelease(link->stackLock);
}

VOID LlcpSetRole(PLLCP_LINK link, ULONG role)
{
    WriteULongNoFence(&link->role, role);
}

ULONG LlcpRole(const LLCP_LINK* link)
{
    return ReadULongNoFence(&link->role);
}

BOOLEAN LlcpLinkUp(const LLCP_LINK* link)
{
    const ULONG role = LlcpRole(link);
    return role == LLCP_ROLE_INITIATOR || role == LLCP_ROLE_TARGET;
}

VOID LlcpEmptySlot(PLLCP_PDU_SLOT slot)
{
    slot->dsap = slot->ptype = slot->ssap = kNoField;
    slot->length = 0;
}

BOOLEAN LlcpSlotEmpty(const LLCP_PDU_SLOT* slot)
{
    return slot->dsap == kNoField || slot->ptype == kNoField || slot->ssap == kNoField;
}

VOID LlcpFillSlot(PLLCP_PDU_SLOT slot, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr,
                  const UCHAR* information, ULONG length)
{
    const ULONG copied = information != nullptr && length <= LLCP_INFORMATION_MAX ? length : 0;
    slot->dsap = dsap;
    slot->ptype = ptype;
    slot->ssap = ssap;
    slot->ns = ns;
    slot->nr = nr;
    if (copied != 0)
        RtlCopyMemory(slot->information, information, copied);
    slot->length = USHORT(copied);
}

VOID LlcpStoreParameters(PLLCP_LINK link, ULONG side, UCHAR version, USHORT miu, USHORT wks, USHORT ltoMs, UCHAR opt)
{
    *Side(link, side) = {version, miu, wks, ltoMs, opt};
}

LONG LLCP_InitMac(PLLCP_LINK link, PLLCP_DEP_BINDING binding, PLLCP_PDU_SLOT incoming, PLLCP_PDU_SLOT outgoing)
{
    if (link == nullptr || binding == nullptr || incoming == nullptr || outgoing == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (link->binding != nullptr)
        return LLCP_OK;
    link->binding = binding;
    LlcpSetRole(link, LLCP_ROLE_NONE);
    link->agreedVersion = LLCP_DEFAULT_VERSION;
    link->local = kDefaultParameters;
    link->remote = kDefaultParameters;
    link->receiveLength = 0;
    link->transmitLength = 0;
    EmptyQueue(link);
    link->incoming = incoming;
    link->outgoing = outgoing;
    return LLCP_OK;
}

LONG LLCP_TermMac(PLLCP_LINK link)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    link->binding = nullptr;
    return LLCP_OK;
}

LONG LLCP_SetStackLock(PLLCP_LINK link, WDFWAITLOCK lock)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    link->stackLock = lock;
    return LLCP_OK;
}

LONG LLCP_SetLinkRole(PLLCP_LINK link, ULONG role)
{
    if (link == nullptr || role > LLCP_ROLE_TARGET)
        return LLCP_ERR_ARGUMENT;
    LlcpStackScope scope(link);
    LlcpSetRole(link, role);
    return LLCP_OK;
}

LONG LLCP_GetLinkRole(PLLCP_LINK link, PULONG role)
{
    if (link == nullptr || role == nullptr)
        return LLCP_ERR_ARGUMENT;
    *role = LlcpRole(link);
    return LLCP_OK;
}

LONG LLCP_SetLinkParameters(PLLCP_LINK link, UCHAR version, USHORT miu, USHORT wks, USHORT ltoMs, UCHAR opt,
                            ULONG side)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpStackScope scope(link);
    LlcpStoreParameters(link, side, version, miu, wks, ltoMs, opt);
    return LLCP_OK;
}

LONG LLCP_GetLinkParameters(PLLCP_LINK link, ULONG side, PUCHAR version, PUSHORT miu, PUSHORT wks, PUSHORT ltoMs,
                            PUCHAR opt)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    const LLCP_LINK_PARAMETERS& p = *Side(link, side);
    if (version != nullptr)
        *version = p.version;
    if (miu != nullptr)
        *miu = p.miu;
    if (wks != nullptr)
        *wks = p.wks;
    if (ltoMs != nullptr)
        *ltoMs = p.ltoMs;
    if (opt != nullptr)
        *opt = p.opt;
    return LLCP_OK;
}

LONG LLCP_ResetLinkParameters(PLLCP_LINK link, ULONG side)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    *Side(link, side) = kDefaultParameters;
    return LLCP_OK;
}

LONG LLCP_GetAgreedVersion(PLLCP_LINK link, PUCHAR version)
{
    if (link == nullptr || version == nullptr)
        return LLCP_ERR_ARGUMENT;
    *version = link->agreedVersion;
    return LLCP_OK;
}

LONG LLCP_SetAgreedVersion(PLLCP_LINK link, UCHAR version)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    link->agreedVersion = version;
    return LLCP_OK;
}

LONG LLCP_GetQueueCount(PLLCP_LINK link, PUCHAR count)
{
    if (link == nullptr || count == nullptr)
        return LLCP_ERR_ARGUMENT;
    *count = link->queueCount;
    return LLCP_OK;
}

LONG LLCP_EmptyQueue(PLLCP_LINK link)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    EmptyQueue(link);
    return LLCP_OK;
}

LONG LLCP_GetPending(PLLCP_LINK link, PBOOLEAN received, PBOOLEAN built)
{
    if (link == nullptr || received == nullptr || built == nullptr)
        return LLCP_ERR_ARGUMENT;
    *received = link->receiveLength != 0;
    *built = link->transmitLength != 0;
    return LLCP_OK;
}

LONG LLCP_ClearPending(PLLCP_LINK link)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    link->receiveLength = 0;
    link->transmitLength = 0;
    return LLCP_OK;
}

LONG LLCP_AttachSlots(PLLCP_LINK link, PLLCP_PDU_SLOT incoming, PLLCP_PDU_SLOT outgoing)
{
    if (link == nullptr || incoming == nullptr || outgoing == nullptr)
        return LLCP_ERR_ARGUMENT;
    link->incoming = incoming;
    link->outgoing = outgoing;
    return LLCP_OK;
}

LONG LLCP_CopyToIncoming(PLLCP_LINK link, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr,
                         const UCHAR* information, ULONG length)
{
    if (link == nullptr || link->incoming == nullptr || (length != 0 && information == nullptr) ||
        length > LLCP_INFORMATION_MAX)
        return LLCP_ERR_ARGUMENT;
    LlcpFillSlot(link->incoming, dsap, ptype, ssap, ns, nr, information, length);
    return LLCP_OK;
}

LONG LLCP_ReadOutgoing(PLLCP_LINK link, PLLCP_PDU_SLOT slot)
{
    if (link == nullptr || link->outgoing == nullptr || slot == nullptr)
        return LLCP_ERR_ARGUMENT;
    *slot = *link->outgoing;
    return LLCP_OK;
}

LONG LLCP_UnpackAggregate(PLLCP_LINK link, const UCHAR* information, ULONG length)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (information == nullptr || length <= kAggregateLengthBytes)
        return LLCP_ERR_MALFORMED;
    ULONG at = 0;
    ULONG unpacked = 0;
    while (at < length)
    {
        if (length - at < kAggregateLengthBytes)
            return LLCP_ERR_MALFORMED;
        const ULONG size = (ULONG(information[at]) << 8) | information[at + 1];
        at += kAggregateLengthBytes;
        if (size == 0 || size > length - at)
            return LLCP_ERR_MALFORMED;
        UCHAR dsap, ptype, ssap, ns, nr;
        const UCHAR* inner = nullptr;
        ULONG innerLength = 0;
        if (LLCP_ParsePdu(link, information + at, size, &dsap, &ptype, &ssap, &ns, &nr, &inner, &innerLength) !=
                LLCP_OK ||
            ptype == LLCP_PTYPE_SYMM || ptype == LLCP_PTYPE_AGF)
            return LLCP_ERR_MALFORMED;
        if (Enqueue(link, dsap, ptype, ssap, ns, nr, inner, innerLength) != LLCP_OK)
            return LLCP_ERR_MALFORMED;
        ++unpacked;
        at += size;
    }
    return unpacked < 2 ? LLCP_ERR_MALFORMED : LLCP_OK;
}

LONG LLCP_MacReceive(PLLCP_LINK link)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (link->receiveLength == 0)
        return LLCP_OK;
    const ULONG length = link->receiveLength;
    link->receiveLength = 0;
    UCHAR dsap, ptype, ssap, ns, nr;
    const UCHAR* information = nullptr;
    ULONG informationLength = 0;
    if (LLCP_ParsePdu(link, link->receiveBuffer, length, &dsap, &ptype, &ssap, &ns, &nr, &information,
                      &informationLength) != LLCP_OK)
        return LLCP_OK; // dropped without answer

    if (ptype == LLCP_PTYPE_AGF || (ptype != LLCP_PTYPE_SYMM && link->queueCount != 0))
    {
        const LONG queued = ptype == LLCP_PTYPE_AGF
                                ? LLCP_UnpackAggregate(link, information, informationLength)
                                : Enqueue(link, dsap, ptype, ssap, ns, nr, information, informationLength);
        if (queued != LLCP_OK)
        {
            EmptyQueue(link);
            return LLCP_OK;
        }
    }
    LLCP_PDU_SLOT* taken = nullptr;
    if (link->queueCount != 0)
    {
        // Exactly one PDU a cycle: the oldest waiting one.
        taken = &link->queue[link->queueHead];
        link->queueHead = UCHAR((link->queueHead + 1) % LLCP_AGGREGATION_SLOTS);
        --link->queueCount;
        dsap = taken->dsap;
        ptype = taken->ptype;
        ssap = taken->ssap;
        ns = taken->ns;
        nr = taken->nr;
        information = taken->information;
        informationLength = taken->length;
    }
    if (dsap != LLCP_SAP_LINK)
    {
        if (link->incoming != nullptr)
            LlcpFillSlot(link->incoming, dsap, ptype, ssap, ns, nr, information, informationLength);
    }
    else
        ManageLink(link, ptype, information, informationLength);
    return LLCP_OK;
}

LONG LLCP_RunMacCycle(PLLCP_LINK link, BOOLEAN outgoingPresent)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    const ULONG role = LlcpRole(link);
    LONG result = LLCP_OK;
    if (role == LLCP_ROLE_INITIATOR)
    {
        if (link->transmitLength == 0)
            BuildTransmit(link, outgoingPresent);
        result = Exchange(link, link->transmitBuffer, link->transmitLength);
        link->transmitLength = 0;
    }
    else if (role == LLCP_ROLE_TARGET)
        result = Exchange(link, nullptr, 0);
    else
    {
        LlcpSetRole(link, LLCP_ROLE_NONE);
        return LLCP_ERR_LINK_DOWN;
    }
    if (result != LLCP_OK)
        return EndLink(link, result);
    LLCP_MacReceive(link);
    // A target that has its peer's first PDU answers from now on, like an initiator. A DISC at SAP 0 has let the
    // binding end the link; the role stays until the next exchange fails.
    if (role == LLCP_ROLE_TARGET && LlcpRole(link) == LLCP_ROLE_TARGET)
        LlcpSetRole(link, LLCP_ROLE_INITIATOR);
    return LLCP_OK;
}

LONG LLCP_MacFirstReceive(PLLCP_LINK link)
{
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    return LlcpRole(link) == LLCP_ROLE_TARGET ? LLCP_RunMacCycle(link, FALSE) : LLCP_OK;
}

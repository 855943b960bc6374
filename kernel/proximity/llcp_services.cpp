// The LLCP engine as the driver core sees it. The parameter parser and the version negotiation work on bytes
// alone. The engine itself (MAC, LLC, sockets) comes with the peer-to-peer side; until then no link ever comes
// up, so every call that needs one reports LLCP_ERR_LINK_DOWN after its argument checks.
#include "proximity/proximity.h"

namespace
{

constexpr UCHAR kMagic[LLCP_MAGIC_LENGTH] = {0x46, 0x66, 0x6D};

// Parameter types of the general bytes, with the value length each must have.
constexpr UCHAR kTlvVersion = 0x01;
constexpr UCHAR kTlvMiux = 0x02;
constexpr UCHAR kTlvWks = 0x03;
constexpr UCHAR kTlvLto = 0x04;
constexpr UCHAR kTlvOpt = 0x07;

constexpr USHORT kMiuxMask = 0x07FF;
constexpr USHORT kLtoUnitMs = 10;

constexpr UCHAR kFirstSap = 2;
constexpr UCHAR kLastSap = 63;

bool BadSap(UCHAR sap)
{
    return sap < kFirstSap || sap > kLastSap;
}

bool BadName(const LLCP_NAME_RECORD* name)
{
    return name == nullptr || name->length == LLCP_NAME_INVALID;
}

UCHAR Major(UCHAR version)
{
    return UCHAR(version >> 4);
}

} // namespace

LONG LLCP_InitDepBinding(PLLCP_DEP_BINDING binding, PDEVICE_CONTEXT device)
{
    return binding == nullptr || device == nullptr ? LLCP_ERR_ARGUMENT : LLCP_OK;
}

LONG LLCP_InitMac(PLLCP_LINK link, PLLCP_DEP_BINDING binding, PVOID llcHooks1, PVOID llcHooks2)
{
    return link == nullptr || binding == nullptr || llcHooks1 == nullptr || llcHooks2 == nullptr ? LLCP_ERR_ARGUMENT
                                                                                                 : LLCP_OK;
}

LONG LLCP_InitLlc(PLLCP_LLC llc, PLLCP_LINK link)
{
    return llc == nullptr || link == nullptr ? LLCP_ERR_ARGUMENT : LLCP_OK;
}

LONG LLCP_TermLlc(PLLCP_LLC llc)
{
    return llc == nullptr ? LLCP_ERR_ARGUMENT : LLCP_OK;
}

LONG LLCP_TermMac(PLLCP_LINK link)
{
    return link == nullptr ? LLCP_ERR_ARGUMENT : LLCP_OK;
}

LONG LLCP_TermDepBinding(PLLCP_DEP_BINDING binding)
{
    return binding == nullptr ? LLCP_ERR_ARGUMENT : LLCP_OK;
}

// The general bytes go to the target-mode configuration, which comes with the target-mode worker.
VOID LLCP_DepSetGeneralBytes(PLLCP_DEP_BINDING binding, BOOLEAN on) {}

LONG LLCP_DepActivateTarget(PLLCP_DEP_BINDING binding)
{
    return binding == nullptr ? LLCP_ERR_ARGUMENT : LLCP_ERR_LINK_DOWN;
}

VOID LLCP_DepStopTarget(PLLCP_DEP_BINDING binding) {}

LONG LLCP_Poll(PLLCP_LLC llc, ULONG awaitedEvent, ULONG timeoutMs)
{
    return llc == nullptr ? LLCP_ERR_ARGUMENT : LLCP_ERR_LINK_DOWN;
}

LONG LLCP_GetLinkState(PLLCP_LLC llc, PUCHAR up)
{
    if (llc == nullptr || up == nullptr)
        return LLCP_ERR_ARGUMENT;
    *up = 0;
    return LLCP_OK;
}

BOOLEAN LLCP_IsLlcpMagic(PVOID object, const UCHAR* bytes, ULONG length)
{
    if (bytes == nullptr || length < LLCP_MAGIC_LENGTH)
        return FALSE;
    return RtlCompareMemory(bytes, kMagic, LLCP_MAGIC_LENGTH) == LLCP_MAGIC_LENGTH ? TRUE : FALSE;
}

LONG LLCP_ParseLinkParameters(PLLCP_LINK link, const UCHAR* bytes, ULONG length, PUCHAR version, PUSHORT miu,
                              PUSHORT wks, PUSHORT ltoMs, PUCHAR opt)
{
    if (link == nullptr || bytes == nullptr || version == nullptr || miu == nullptr || wks == nullptr ||
        ltoMs == nullptr || opt == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (!LLCP_IsLlcpMagic(link, bytes, length))
        return LLCP_ERR_MALFORMED;

    UCHAR v = LLCP_DEFAULT_VERSION;
    USHORT m = LLCP_DEFAULT_MIU;
    USHORT w = LLCP_DEFAULT_WKS;
    USHORT l = LLCP_DEFAULT_LTO_MS;
    UCHAR o = LLCP_DEFAULT_OPT;
    ULONG at = LLCP_MAGIC_LENGTH;
    while (at < length)
    {
        if (length - at < 2)
            return LLCP_ERR_MALFORMED;
        const UCHAR type = bytes[at];
        const UCHAR size = bytes[at + 1];
        const UCHAR* value = bytes + at + 2;
        if (size > length - at - 2)
            return LLCP_ERR_MALFORMED;
        switch (type)
        {
            case kTlvVersion:
                if (size != 1)
                    return LLCP_ERR_MALFORMED;
                v = value[0];
                break;
            case kTlvMiux:
                if (size != 2)
                    return LLCP_ERR_MALFORMED;
                m = USHORT(LLCP_DEFAULT_MIU + (((value[0] << 8) | value[1]) & kMiuxMask));
                break;
            case kTlvWks:
                if (size != 2)
                    return LLCP_ERR_MALFORMED;
                w = USHORT((value[0] << 8) | value[1]);
                break;
            case kTlvLto:
                if (size != 1)
                    return LLCP_ERR_MALFORMED;
                l = USHORT(value[0] * kLtoUnitMs);
                break;
            case kTlvOpt:
                if (size != 1)
                    return LLCP_ERR_MALFORMED;
                o = value[0];
                break;
            default: break; // parameters the link does not use (RW, SN, ...)
        }
        at += 2u + size;
    }
    *version = v;
    *miu = m;
    *wks = w;
    *ltoMs = l;
    *opt = o;
    return LLCP_OK;
}

// Kept in the link once the engine gives it a layout.
LONG LLCP_SetLinkParameters(PLLCP_LINK link, UCHAR version, USHORT miu, USHORT wks, USHORT ltoMs, UCHAR opt,
                            BOOLEAN local)
{
    return LLCP_OK;
}

UCHAR LLCP_AgreedVersion(UCHAR localVersion, UCHAR remoteVersion)
{
    if (Major(localVersion) == 0 || Major(remoteVersion) == 0 || Major(localVersion) != Major(remoteVersion))
        return 0;
    return localVersion < remoteVersion ? localVersion : remoteVersion;
}

// The agreed version is kept in the link once the engine gives it a layout.
BOOLEAN LLCP_NegotiateVersion(PLLCP_LINK link, UCHAR localVersion, UCHAR remoteVersion)
{
    if (link == nullptr)
        return FALSE;
    return LLCP_AgreedVersion(localVersion, remoteVersion) != 0 ? TRUE : FALSE;
}

LONG LLCP_SetLinkRole(PLLCP_LINK link, ULONG role)
{
    if (link == nullptr || role > LLCP_ROLE_TARGET)
        return LLCP_ERR_ARGUMENT;
    return LLCP_OK;
}

LONG LLCP_OpenSocket(PLLCP_LLC llc, ULONG type, ULONG kind, const LLCP_NAME_RECORD* name, BOOLEAN outgoingOnly,
                     ULONG packetSize, ULONG window, PLLCP_SOCKET socket, PUCHAR sap)
{
    if (llc == nullptr || sap == nullptr || type > LLCP_SOCKET_PLAIN)
        return LLCP_ERR_ARGUMENT;
    if (kind != LLCP_KIND_CONNECTIONLESS && kind != LLCP_KIND_CONNECTION_ORIENTED)
        return LLCP_ERR_ARGUMENT;
    if (type != LLCP_SOCKET_PLAIN && BadName(name))
        return LLCP_ERR_ARGUMENT;
    if (kind == LLCP_KIND_CONNECTION_ORIENTED && (packetSize >= 2176 || window >= 16 || socket == nullptr))
        return LLCP_ERR_ARGUMENT;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_CloseSocket(PLLCP_LLC llc, UCHAR sap)
{
    return llc == nullptr || BadSap(sap) ? LLCP_ERR_ARGUMENT : LLCP_ERR_LINK_DOWN;
}

LONG LLCP_ConnectBySap(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, ULONG timeoutMs, PUSHORT miu, PUCHAR rw,
                       PUCHAR reason)
{
    if (llc == nullptr || BadSap(localSap) || miu == nullptr || rw == nullptr || reason == nullptr)
        return LLCP_ERR_ARGUMENT;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_ConnectByName(PLLCP_LLC llc, UCHAR localSap, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUSHORT miu,
                        PUCHAR rw, PUCHAR reason)
{
    if (llc == nullptr || BadSap(localSap) || BadName(name) || miu == nullptr || rw == nullptr || reason == nullptr)
        return LLCP_ERR_ARGUMENT;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_Disconnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR reason)
{
    if (llc == nullptr || BadSap(sap) || reason == nullptr)
        return LLCP_ERR_ARGUMENT;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_WaitConnect(PLLCP_LLC llc, UCHAR sap, ULONG timeoutMs, PUCHAR remoteSap, PUSHORT miu, PUCHAR rw)
{
    if (llc == nullptr || BadSap(sap) || remoteSap == nullptr || miu == nullptr || rw == nullptr)
        return LLCP_ERR_ARGUMENT;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_Accept(PLLCP_LLC llc, UCHAR sap, BOOLEAN accept, UCHAR reason)
{
    return llc == nullptr || BadSap(sap) ? LLCP_ERR_ARGUMENT : LLCP_ERR_LINK_DOWN;
}

LONG LLCP_Send(PLLCP_LLC llc, UCHAR remoteSap, UCHAR localSap, const UCHAR* data, ULONG length, ULONG timeoutMs)
{
    if (llc == nullptr || BadSap(localSap) || (length != 0 && data == nullptr))
        return LLCP_ERR_ARGUMENT;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_Receive(PLLCP_LLC llc, UCHAR sap, ULONG bufferSize, ULONG timeoutMs, PUCHAR buffer, PULONG length)
{
    if (llc == nullptr || BadSap(sap) || (bufferSize != 0 && buffer == nullptr) || length == nullptr)
        return LLCP_ERR_ARGUMENT;
    *length = 0;
    return LLCP_ERR_LINK_DOWN;
}

LONG LLCP_LookupService(PLLCP_LLC llc, UCHAR transactionId, const LLCP_NAME_RECORD* name, ULONG timeoutMs, PUCHAR sap)
{
    if (llc == nullptr || BadName(name) || sap == nullptr)
        return LLCP_ERR_ARGUMENT;
    *sap = 0;
    return LLCP_ERR_LINK_DOWN;
}

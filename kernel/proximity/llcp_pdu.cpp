// The LLCP PDU format, the parameter lists and the version agreement: pure functions on bytes, apart from the agreed
// version that negotiation keeps in the link.
#include "proximity/llcp_internal.h"

const UCHAR LLCP_MAGIC[LLCP_MAGIC_LENGTH] = {0x46, 0x66, 0x6D};

namespace
{

constexpr ULONG kHeaderLength = 2;
constexpr ULONG kSequencedHeaderLength = 3;
constexpr ULONG kTlvHeaderLength = 2;

bool Defined(ULONG ptype)
{
    return ptype <= LLCP_PTYPE_SNL || (ptype >= LLCP_PTYPE_I && ptype <= LLCP_PTYPE_RNR);
}

// PTYPEs whose information field is the rest of the PDU after a 2-byte header.
bool CarriesInformation(ULONG ptype)
{
    return (ptype >= LLCP_PTYPE_PAX && ptype <= LLCP_PTYPE_CONNECT) || (ptype >= LLCP_PTYPE_CC && ptype <= LLCP_PTYPE_SNL);
}

bool Sequenced(ULONG ptype)
{
    return ptype >= LLCP_PTYPE_I && ptype <= LLCP_PTYPE_RNR;
}

UCHAR Major(UCHAR version)
{
    return UCHAR(version >> 4);
}

} // namespace

BOOLEAN LlcpNextTlv(const UCHAR* list, ULONG length, PULONG at, LLCP_TLV* tlv, PBOOLEAN malformed)
{
    *malformed = FALSE;
    if (*at >= length)
        return FALSE;
    // Type, length and value must all lie inside the list before any of them is read.
    if (length - *at < kTlvHeaderLength || list[*at + 1] > length - *at - kTlvHeaderLength)
    {
        *malformed = TRUE;
        return FALSE;
    }
    tlv->type = list[*at];
    tlv->length = list[*at + 1];
    tlv->value = list + *at + kTlvHeaderLength;
    *at += kTlvHeaderLength + tlv->length;
    return TRUE;
}

BOOLEAN LLCP_IsLlcpMagic(PVOID binding, const UCHAR* bytes, ULONG length)
{
    if (binding == nullptr || bytes == nullptr || length < LLCP_MAGIC_LENGTH)
        return FALSE;
    return RtlCompareMemory(bytes, LLCP_MAGIC, LLCP_MAGIC_LENGTH) == LLCP_MAGIC_LENGTH ? TRUE : FALSE;
}

LONG LLCP_ParseLinkParameters(PLLCP_LINK link, const UCHAR* list, ULONG length, PUCHAR version, PUSHORT miu,
                              PUSHORT wks, PUSHORT ltoMs, PUCHAR opt)
{
    if (link == nullptr || (list == nullptr && length != 0) || version == nullptr || miu == nullptr ||
        wks == nullptr || ltoMs == nullptr || opt == nullptr)
        return LLCP_ERR_ARGUMENT;
    LLCP_LINK_PARAMETERS p = {LLCP_DEFAULT_VERSION, LLCP_DEFAULT_MIU, LLCP_DEFAULT_WKS, LLCP_DEFAULT_LTO_MS,
                              LLCP_DEFAULT_OPT};
    bool versionSeen = false;
    ULONG at = 0;
    LLCP_TLV tlv;
    BOOLEAN malformed = FALSE;
    while (LlcpNextTlv(list, length, &at, &tlv, &malformed))
    {
        switch (tlv.type)
        {
            case LLCP_TLV_VERSION:
                if (tlv.length != 1)
                    return LLCP_ERR_MALFORMED;
                p.version = tlv.value[0];
                versionSeen = true;
                break;
            case LLCP_TLV_MIUX:
                if (tlv.length != 2)
                    return LLCP_ERR_MALFORMED;
                p.miu = USHORT(LLCP_DEFAULT_MIU + (((tlv.value[0] << 8) | tlv.value[1]) & LLCP_MIUX_MASK));
                break;
            case LLCP_TLV_WKS:
                if (tlv.length != 2 || (tlv.value[1] & LLCP_WKS_LINK_MANAGEMENT) == 0)
                    return LLCP_ERR_MALFORMED;
                p.wks = USHORT((tlv.value[0] << 8) | tlv.value[1]);
                break;
            case LLCP_TLV_LTO:
                if (tlv.length != 1)
                    return LLCP_ERR_MALFORMED;
                p.ltoMs = tlv.value[0] != 0 ? USHORT(tlv.value[0] * LLCP_LTO_UNIT_MS) : USHORT(LLCP_DEFAULT_LTO_MS);
                break;
            case LLCP_TLV_OPT:
                if (tlv.length != 1)
                    return LLCP_ERR_MALFORMED;
                p.opt = UCHAR(tlv.value[0] & LLCP_OPT_MASK);
                break;
            default: break; // parameters the link does not use
        }
    }
    if (malformed || !versionSeen)
        return LLCP_ERR_MALFORMED;
    *version = p.version;
    *miu = p.miu;
    *wks = p.wks;
    *ltoMs = p.ltoMs;
    *opt = p.opt;
    return LLCP_OK;
}

UCHAR LLCP_AgreedVersion(UCHAR localVersion, UCHAR remoteVersion)
{
    if (localVersion < LLCP_VERSION_MAJOR_MIN || remoteVersion < LLCP_VERSION_MAJOR_MIN)
        return 0;
    if (localVersion == remoteVersion)
        return localVersion;
    if (Major(localVersion) != Major(remoteVersion))
        return 0;
    return localVersion < remoteVersion ? localVersion : remoteVersion;
}

BOOLEAN LlcpNegotiate(PLLCP_LINK link, UCHAR localVersion, UCHAR remoteVersion)
{
    const UCHAR agreed = LLCP_AgreedVersion(localVersion, remoteVersion);
    if (agreed == 0)
        return FALSE;
    link->agreedVersion = agreed;
    return TRUE;
}

BOOLEAN LLCP_NegotiateVersion(PLLCP_LINK link, UCHAR localVersion, UCHAR remoteVersion)
{
    if (link == nullptr)
        return FALSE;
    LlcpStackScope scope(link);
    return LlcpNegotiate(link, localVersion, remoteVersion);
}

LONG LLCP_ParsePdu(PLLCP_LINK link, const UCHAR* pdu, ULONG length, PUCHAR dsap, PUCHAR ptype, PUCHAR ssap, PUCHAR ns,
                   PUCHAR nr, const UCHAR** information, PULONG informationLength)
{
    if (link == nullptr || dsap == nullptr || ptype == nullptr || ssap == nullptr || ns == nullptr || nr == nullptr ||
        information == nullptr || informationLength == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (pdu == nullptr || length < LLCP_PDU_MIN || length > LLCP_PDU_MAX)
        return LLCP_ERR_MALFORMED;
    const UCHAR type = UCHAR((pdu[0] & 0x03) * 4 + (pdu[1] >> 6));
    // I, RR and RNR without their sequence byte are cut short.
    if (!Defined(type) || (Sequenced(type) && length < kSequencedHeaderLength))
        return LLCP_ERR_MALFORMED;
    *dsap = UCHAR(pdu[0] >> 2);
    *ptype = type;
    *ssap = UCHAR(pdu[1] & 0x3F);
    *ns = 0;
    *nr = 0;
    *information = nullptr;
    *informationLength = 0;
    ULONG at = length;
    if (CarriesInformation(type))
        at = kHeaderLength;
    else if (type == LLCP_PTYPE_I)
    {
        *ns = UCHAR(pdu[2] >> 4);
        *nr = UCHAR(pdu[2] & 0x0F);
        at = kSequencedHeaderLength;
    }
    else if (Sequenced(type))
        *nr = UCHAR(pdu[2] & 0x0F);
    // A slot holds at most LLCP_INFORMATION_MAX bytes; only a PDU other than I can be longer, and it is refused.
    if (at < length && length - at > LLCP_INFORMATION_MAX)
        return LLCP_ERR_MALFORMED;
    if (at < length)
    {
        *information = pdu + at;
        *informationLength = length - at;
    }
    return LLCP_OK;
}

LONG LLCP_BuildPdu(PLLCP_LINK link, UCHAR dsap, UCHAR ptype, UCHAR ssap, UCHAR ns, UCHAR nr, const UCHAR* information,
                   ULONG length, PUCHAR buffer, PULONG outLength)
{
    if (link == nullptr || buffer == nullptr || outLength == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (!Defined(ptype))
        return LLCP_ERR_MALFORMED;
    const bool withInformation = (CarriesInformation(ptype) || ptype == LLCP_PTYPE_I) && information != nullptr &&
                                 length != 0;
    if (withInformation && length > LLCP_INFORMATION_MAX)
        return LLCP_ERR_ARGUMENT;
    buffer[0] = UCHAR(((dsap & 0x3F) << 2) | ((ptype >> 2) & 0x03));
    buffer[1] = UCHAR(((ptype & 0x03) << 6) | (ssap & 0x3F));
    ULONG at = kHeaderLength;
    if (ptype == LLCP_PTYPE_I)
        buffer[at++] = UCHAR(((ns & 0x0F) << 4) | (nr & 0x0F));
    else if (Sequenced(ptype))
        buffer[at++] = UCHAR(nr & 0x0F);
    if (withInformation)
    {
        RtlCopyMemory(buffer + at, information, length);
        at += length;
    }
    *outLength = at;
    return LLCP_OK;
}

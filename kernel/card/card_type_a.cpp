#include "card/card_type_a.h"

#include "card/card_frames.h"
#include "card/card_mifare.h"
#include "card/card_records.h"
#include "card/card_tag_probe.h"
#include "card/card_type1.h"
#include "card/nfcdep_frames.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/config.h"
#include "core/util.h"
#include "proximity/proximity.h"

namespace
{

constexpr ULONG kAnticollisionTimeoutMs = 50;
constexpr ULONG kRatsTimeoutMs = 1000;
constexpr ULONG kWakeTimeoutMs = 10;
constexpr ULONG kRfOffSettleMs = 6;
constexpr ULONG kNoSettle = 0;
constexpr ULONG kCascadeLevels = 3;
constexpr ULONG kLongFwtMs = 200;
constexpr UCHAR kMaxNfcDepTo = 14;
constexpr UCHAR kNfcDepLrMax = 3;
constexpr UCHAR kPpiGeneralBytes = 0x02;
constexpr LONG kItemHaltCheck = 8;

// Identity bytes behind the subtype that a peer moved to Qantor framing keeps; an IDm takes their place.
constexpr ULONG kSwitchedIdentityClear = 213;

// ATS defaults for interface bytes the card leaves out.
constexpr UCHAR kDefaultT0 = 0x02;
constexpr UCHAR kDefaultTb = 0x40;
constexpr UCHAR kDefaultTc = 0x02;
constexpr UCHAR kT0HasTa = 0x10;
constexpr UCHAR kT0HasTb = 0x20;
constexpr UCHAR kT0HasTc = 0x40;
constexpr UCHAR kTaRfu = 0x08;
constexpr UCHAR kTaSameBothWays = 0x80;
constexpr UCHAR kTcCid = 0x02;

constexpr UCHAR kAtsDesfire[] = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
constexpr UCHAR kAtsMifarePlus[] = {0x0C, 0x75, 0x77, 0x80, 0x02, 0xC1, 0x05, 0x2F, 0x2F, 0x01, 0xBC, 0xD6};

// Cards that may emulate Mifare behind an ISO-DEP front and get a RATS attempt in probe mode.
bool IsEmulationProbeSubtype(UCHAR subtype)
{
    return (subtype >= CARD_SUBTYPE_MIFARE_1K && subtype <= CARD_SUBTYPE_MIFARE_MINI) ||
           (subtype >= CARD_SUBTYPE_MIFARE_PLUS_2K_SL1 && subtype <= CARD_SUBTYPE_MIFARE_PLUS_4K_SL2);
}

CARD_IDENTITY_TYPE_A& TypeA(PTARGET_INFO record)
{
    return record->identity.typeA;
}

// The proximity side's LLCP general bytes for ATR_REQ: on while the LLCP link is wanted.
struct LlcpGeneralBytes
{
    bool enabled;
    UCHAR did;
    UCHAR pp;
    UCHAR bytes[LLCP_GENERAL_BYTES_SIZE];
    ULONG length;
};

// A copy: the link's start and stop change the block from requests while this activation runs.
LlcpGeneralBytes LlcpGeneralBytesSetting(PDEVICE_CONTEXT device)
{
    LLCP_GENERAL_BYTES_BLOCK block;
    LLCP_DepGetGeneralBytes(device->llcp.llcpBinding, &block);
    LlcpGeneralBytes setting = {};
    if (block.length == 0)
        return setting;
    setting.enabled = true;
    setting.did = block.did;
    setting.pp = block.pp;
    setting.length = block.length <= LLCP_GENERAL_BYTES_SIZE ? ULONG(block.length) : ULONG(LLCP_GENERAL_BYTES_SIZE);
    RtlCopyMemory(setting.bytes, block.bytes, setting.length);
    return setting;
}

// Both sides' parameter lists after the magic, the version agreed, the link up as initiator.
bool StartLlcpLink(PDEVICE_CONTEXT device, const UCHAR* local, ULONG localLength, const UCHAR* remote,
                   ULONG remoteLength)
{
    PLLCP_LINK link = device->llcp.llcpLink;
    if (link == nullptr || !LLCP_IsLlcpMagic(link, remote, remoteLength) || !LLCP_IsLlcpMagic(link, local, localLength))
        return false;
    LLCP_LINK_PARAMETERS mine = {};
    LLCP_LINK_PARAMETERS peer = {};
    if (LLCP_ParseLinkParameters(link, local + LLCP_MAGIC_LENGTH, localLength - LLCP_MAGIC_LENGTH, &mine.version,
                                 &mine.miu, &mine.wks, &mine.ltoMs, &mine.opt) != LLCP_OK ||
        LLCP_ParseLinkParameters(link, remote + LLCP_MAGIC_LENGTH, remoteLength - LLCP_MAGIC_LENGTH, &peer.version,
                                 &peer.miu, &peer.wks, &peer.ltoMs, &peer.opt) != LLCP_OK)
        return false;
    LLCP_SetLinkParameters(link, mine.version, mine.miu, mine.wks, mine.ltoMs, mine.opt, LLCP_SIDE_LOCAL);
    LLCP_SetLinkParameters(link, peer.version, peer.miu, peer.wks, peer.ltoMs, peer.opt, LLCP_SIDE_REMOTE);
    return LLCP_NegotiateVersion(link, mine.version, peer.version) &&
           LLCP_SetLinkRole(link, LLCP_ROLE_INITIATOR) == LLCP_OK;
}

VOID RefuseWithFieldOff(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    CHIP_SetRfField(device, FALSE, kNoSettle, client);
    RtlZeroMemory(record, sizeof *record);
}

// While a client has asked for the field to be released, peers are not taken: the field goes off for a peer, and in
// a detect-only poll any other card is halted and woken again so that the completion finds it ready. TRUE when the
// activation ends here with *status.
BOOLEAN RefusePeerDuringRelease(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode,
                                NTSTATUS* status)
{
    if (record->bIsoDepCapable && record->bNfcDepCapable)
        record->bNfcDepCapable = 0;
    if (record->bNfcDepCapable)
    {
        RefuseWithFieldOff(device, record, client);
        *status = STATUS_NO_MEDIA;
        return TRUE;
    }
    if (mode != POLL_MODE_DETECT)
        return FALSE;
    CARD_TypeAHalt(device, 0);
    const NTSTATUS woken = CARD_TypeAWakeUp(device, TypeA(record).Atqa, 0);
    if (CARD_IsNoCard(woken))
    {
        RtlZeroMemory(record, sizeof *record);
        *status = STATUS_NO_MEDIA;
        return TRUE;
    }
    *status = woken;
    return TRUE;
}

// A peer that PSL moved to 212 or 424 kbit/s is known by an IDm from then on.
VOID RewriteIdentityAsQantor(PTARGET_INFO record)
{
    const CARD_IDENTITY_TYPE_A before = TypeA(record);
    RtlZeroMemory(record->identity.bytes, kSwitchedIdentityClear);
    UCHAR* idm = record->identity.qantor.Idm;
    idm[0] = 0x01;
    idm[1] = 0xFE;
    idm[2] = before.Atqa[0];
    idm[3] = before.Atqa[1];
    idm[4] = static_cast<UCHAR>(before.Uid[0] | before.ucSak);
    idm[5] = before.Uid[1];
    idm[6] = before.Uid[2];
    idm[7] = before.Uid[3];
}

// The protocol a selected card gets by its flags and the emulation setting; a card left without one is probed for
// the larger Ultralight.
NTSTATUS ActivateProtocol(PDEVICE_CONTEXT device, BOOLEAN activateProtocol, PTARGET_INFO record, PCLIENT_RECORD client)
{
    const ULONG emulation = ReadULongNoFence(&device->config.mifareEmulation);
    bool probe = false;
    bool ratsDue = record->bIsoDepCapable != 0;
    if ((emulation & 0xFF) == CARD_EMULATION_PROBE)
    {
        probe = true;
        ratsDue = ratsDue || IsEmulationProbeSubtype(record->identity.ucSubtype);
    }
    else if ((emulation & CARD_EMULATION_TAKE) != 0 && record->bIsoDepCapable)
    {
        record->bMifareEmulation = 1;
        record->identity.ucSubtype = static_cast<CARD_SUBTYPE>(emulation & 0x7F);
        ratsDue = false;
    }

    if (activateProtocol && ratsDue)
    {
        const bool flaggedIsoDep = record->bIsoDepCapable != 0;
        record->lStage = CARD_STAGE_PROTOCOL;
        NTSTATUS status = CARD_TypeARatsPps(device, record, client, probe);
        if (NT_SUCCESS(status))
        {
            record->lStage = CARD_STAGE_PROTOCOL_ACTIVE;
            record->identity.ucSubtype = CARD_IdentifyTypeA(device, record, client);
            return STATUS_SUCCESS;
        }
        if (!probe || flaggedIsoDep)
            return status;
        // The card did not take RATS: it stays the Mifare card it answered as.
        record->bIsoDepCapable = 0;
        TypeA(record).ucAtsLength = 0;
        status = CARD_TypeAReactivate(device, record, CARD_REACTIVATE_IN_PLACE, client);
        record->lStage = CARD_STAGE_SELECTED;
        return status;
    }
    if (activateProtocol && record->bNfcDepCapable)
    {
        record->lStage = CARD_STAGE_PROTOCOL;
        const NTSTATUS status = CARD_NfcDepActivate(device, record, client);
        if (!NT_SUCCESS(status))
        {
            record->lStage = CARD_STAGE_SELECTED;
            return status;
        }
        record->lStage = CARD_STAGE_PROTOCOL_ACTIVE;
        return STATUS_SUCCESS;
    }
    if (!CFG_GetSkipProbes() && record->identity.ucSubtype == CARD_SUBTYPE_ULTRALIGHT && !record->bMifareEmulation &&
        CARD_IsUltralightC(device, record))
        record->identity.ucSubtype = CARD_SUBTYPE_ULTRALIGHT_C;
    return STATUS_SUCCESS;
}

UCHAR IdentifyBySak(UCHAR sak)
{
    if ((sak & 0x02) != 0)
        return CARD_SUBTYPE_TYPE_A_UNKNOWN;
    if ((sak & 0x08) != 0)
    {
        if ((sak & 0x10) != 0)
            return CARD_SUBTYPE_MIFARE_4K;
        if ((sak & 0x01) != 0)
            return CARD_SUBTYPE_MIFARE_MINI;
        return CARD_SUBTYPE_MIFARE_1K;
    }
    if ((sak & 0x10) != 0)
        return (sak & 0x01) != 0 ? CARD_SUBTYPE_MIFARE_PLUS_4K_SL2 : CARD_SUBTYPE_MIFARE_PLUS_2K_SL2;
    if ((sak & CARD_SAK_ISO_DEP) == 0)
        return (sak & CARD_SAK_NFC_DEP) != 0 ? CARD_SUBTYPE_TYPE_A_NFC_DEP : CARD_SUBTYPE_ULTRALIGHT;
    return CARD_SUBTYPE_TYPE_A_ISO_DEP;
}

bool AtsEquals(const CARD_IDENTITY_TYPE_A& identity, const UCHAR* ats, ULONG length)
{
    return identity.ucAtsLength == length && RtlCompareMemory(identity.Ats, ats, length) == length;
}

// The interface bytes of an ATS, each read only when the card sent it.
struct AtsParameters
{
    UCHAR t0;
    UCHAR ta;
    UCHAR tb;
    UCHAR tc;
};

AtsParameters ParseAts(const UCHAR* ats, ULONG length)
{
    AtsParameters p{kDefaultT0, 0, kDefaultTb, kDefaultTc};
    if (length > 1)
        p.t0 = ats[1];
    ULONG next = 2;
    auto take = [&](UCHAR presence, UCHAR* field) {
        if ((p.t0 & presence) == 0)
            return;
        if (next < length)
            *field = ats[next];
        ++next;
    };
    take(kT0HasTa, &p.ta);
    take(kT0HasTb, &p.tb);
    take(kT0HasTc, &p.tc);
    if ((p.ta & kTaRfu) != 0)
        p.ta = 0;
    return p;
}

ULONG HighestIndex(UCHAR bits, UCHAR bit4, UCHAR bit2, UCHAR bit1)
{
    if ((bits & bit4) != 0)
        return 3;
    if ((bits & bit2) != 0)
        return 2;
    if ((bits & bit1) != 0)
        return 1;
    return 0;
}

} // namespace

NTSTATUS CARD_ActivateTypeA(PDEVICE_CONTEXT device, BOOLEAN activateProtocol, PTARGET_INFO record,
                            PCLIENT_RECORD client, POLL_MODE mode)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;

    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE_A);
    if ((device->config.cardOptionsB & CARD_B_MAX_RATE_FIRST) != 0)
    {
        const LONG maxRate = static_cast<LONG>(CHIP_GetMaxBitRate(device, TECHNOLOGY_TYPE_A));
        if (maxRate != CARD_RATE_106)
            CHIP_SetRfTechnology(device, maxRate, maxRate);
    }

    CARD_IDENTITY_TYPE_A& identity = TypeA(record);
    if (mode != POLL_MODE_COMPLETE)
    {
        RtlZeroMemory(record, sizeof *record);
        record->lStage = CARD_STAGE_STARTED;
        const UCHAR request =
            (device->config.cardOptionsA & CARD_A_USE_WAKE_UP) != 0 ? CARD_TYPE_A_WUPA : CARD_TYPE_A_REQA;
        const NTSTATUS status = CARD_TypeAShortFrame(device, request, identity.Atqa, 0);
        if (!NT_SUCCESS(status))
            return CARD_NoCardAsNoMedia(status);
        record->lStage = CARD_STAGE_REQUESTED;
    }

    if (!CFG_GetTypeOneOwnStep() && identity.Atqa[0] == 0x00 && identity.Atqa[1] == 0x0C)
        return CARD_ActivateType1Core(device, record, client, mode, TRUE);

    if (mode == POLL_MODE_DETECT)
    {
        record->technology = TECHNOLOGY_TYPE_A;
        CARD_ReadChipRates(device, record);
        record->identity.ucSubtype = CARD_SUBTYPE_TYPE_A_UNKNOWN;
        if (!CARD_FieldReleaseActive(device))
            return STATUS_SUCCESS;
    }

    if ((identity.Atqa[0] >> 6) == 3)
        return STATUS_UNSUCCESSFUL;

    record->lStage = CARD_STAGE_ANTICOLLISION;
    ULONG uidLength = 0;
    UCHAR sak = 0;
    NTSTATUS status = CARD_TypeAAnticollisionSelect(device, identity.Uid, &uidLength, &sak, kAnticollisionTimeoutMs);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    identity.ucUidLength = static_cast<UCHAR>(uidLength);
    identity.ucSak = sak;
    record->lStage = CARD_STAGE_SELECTED;

    // A detect-only result carries no serial: the completion gives it one.
    if (mode != POLL_MODE_DETECT)
        record->ulDetectSerial = CARD_NextDetectSerial(device);
    record->technology = TECHNOLOGY_TYPE_A;
    CARD_ReadChipRates(device, record);
    record->bIsoDepCapable = (sak & CARD_SAK_ISO_DEP) != 0;
    record->bNfcDepCapable = (sak & CARD_SAK_NFC_DEP) != 0;

    if (CARD_FieldReleaseActive(device) && RefusePeerDuringRelease(device, record, client, mode, &status))
        return status;

    if (record->bIsoDepCapable && record->bNfcDepCapable)
    {
        const ULONG choice = CARD_B_DUAL_CHOICE(device->config.cardOptionsB);
        if (choice == 2 || (choice == 0 && identity.Uid[0] == CARD_RANDOM_UID_TAG))
            record->bIsoDepCapable = 0;
    }

    record->identity.ucSubtype = CARD_IdentifyTypeA(device, record, client);

    if (CARD_FullActivationFor(client) || (record->bNfcDepCapable && CARD_ActivatesPeerForLink(device, client)))
    {
        status = ActivateProtocol(device, activateProtocol, record, client);
        if (!NT_SUCCESS(status))
            return status;
    }

    // Every Type A card that gets here is probed as a Type 2 tag (or a Type 4 tag behind ISO-DEP).
    CARD_ProbeTagTypeAtActivation(device, record, client);

    if (record->bTechnologySwitched)
        RewriteIdentityAsQantor(record);

    record->lStage = CARD_STAGE_READY;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_TypeAAnticollisionSelect(PDEVICE_CONTEXT device, PUCHAR uid, PULONG uidLength, PUCHAR sak,
                                       ULONG timeoutMs)
{
    if (device == nullptr || uid == nullptr || uidLength == nullptr || sak == nullptr)
        return STATUS_INVALID_PARAMETER;
    *uidLength = 0;
    ULONG length = 0;
    for (ULONG level = 1; level <= kCascadeLevels; ++level)
    {
        UCHAR part[CARD_TYPE_A_SEL_SIZE] = {};
        NTSTATUS status = CARD_TypeAAnticollision(device, level, part, timeoutMs);
        if (!NT_SUCCESS(status))
            return status;
        status = CARD_TypeASelect(device, level, part, sak, timeoutMs);
        if (!NT_SUCCESS(status))
            return status;
        if ((*sak & CARD_TYPE_A_SAK_CASCADE) == 0)
        {
            RtlCopyMemory(uid + length, part, 4);
            *uidLength = length + 4;
            return STATUS_SUCCESS;
        }
        // The first byte of a cascading level is the cascade tag.
        RtlCopyMemory(uid + length, part + 1, 3);
        length += 3;
    }
    // No card has a UID longer than three cascade levels.
    return STATUS_DATA_ERROR;
}

UCHAR CARD_IdentifyTypeA(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    static_cast<void>(device);
    static_cast<void>(client);
    if (record == nullptr)
        return CARD_SUBTYPE_UNKNOWN;
    const CARD_IDENTITY_TYPE_A& identity = TypeA(record);
    if (record->bIsoDepCapable && !record->bMifareEmulation)
    {
        if (AtsEquals(identity, kAtsDesfire, sizeof kAtsDesfire))
            return CARD_SUBTYPE_DESFIRE;
        if (AtsEquals(identity, kAtsMifarePlus, sizeof kAtsMifarePlus))
            return CARD_SUBTYPE_MIFARE_PLUS;
        return CARD_SUBTYPE_TYPE_A_ISO_DEP;
    }
    if (record->bNfcDepCapable)
        return CARD_SUBTYPE_TYPE_A_NFC_DEP;
    return IdentifyBySak(identity.ucSak);
}

NTSTATUS CARD_TypeARatsPps(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, BOOLEAN probe)
{
    static_cast<void>(client);
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    CARD_IDENTITY_TYPE_A& identity = TypeA(record);
    const ULONG emulation = ReadULongNoFence(&device->config.mifareEmulation);
    const UCHAR sakFamily = identity.ucSak & 0x1F;
    if (!probe && emulation != 0 && (emulation & 0xFF) != CARD_EMULATION_PROBE &&
        (sakFamily == 0x08 || sakFamily == 0x18))
    {
        record->bMifareEmulation = 1;
        return STATUS_SUCCESS;
    }

    const CARD_SESSION_CHOICE session = CARD_GetSessionChoice(device);
    record->ucCid = CARD_ChooseCid(device, session.cidSet, session.cid);
    if (!session.keepFsdi)
        record->ucFsdi = CARD_DEFAULT_FSDI;

    ULONG atsLength = 0;
    NTSTATUS status = CARD_TypeARats(device, record->ucCid, record->ucFsdi, identity.Ats, &atsLength, kRatsTimeoutMs);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    identity.ucAtsLength = static_cast<UCHAR>(atsLength);
    record->bIsoDepCapable = 1;

    const AtsParameters ats = ParseAts(identity.Ats, atsLength);
    record->ucFsci = ats.t0 & 0x0F;
    record->ucFwi = ats.tb >= 0xF0 ? 4 : static_cast<UCHAR>(ats.tb >> 4);
    record->ulFwtMs = CARD_WaitTimeMs(CARD_FWT_BASE_US, record->ucFwi);
    UCHAR sfgi = ats.tb & 0x0F;
    if (sfgi == 0x0F)
        sfgi = 0;
    record->ulSfgtMs = CARD_WaitTimeMs(CARD_SFGT_BASE_US, sfgi);
    record->bCidSupported = (ats.tc & kTcCid) != 0;
    if (!record->bCidSupported)
        record->ucCid = 0;
    if (record->ulSfgtMs > CARD_SFGT_WAIT_ABOVE_MS)
        UTIL_DelayMs(record->ulSfgtMs);

    if (ats.ta == 0)
        return STATUS_SUCCESS;
    LONG send = 0;
    LONG receive = 0;
    CARD_PickBitRateCodes(device, TECHNOLOGY_TYPE_A, ats.ta, &send, &receive);
    if ((send == CARD_RATE_106 && receive == CARD_RATE_106) || CFG_GetNoPps())
        return STATUS_SUCCESS;

    record->bRatesChanged = 1;
    status = CARD_TypeASetBitRate(device, record, send, receive);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    if (record->ulFwtMs >= kLongFwtMs)
        UTIL_DelayMs(record->ulFwtMs / 20);
    return status;
}

NTSTATUS CARD_TypeASetBitRate(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG sendRate, LONG receiveRate)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR answer = 0;
    const NTSTATUS status = CARD_TypeAPps(device, record->ucCid, sendRate, receiveRate, &answer, 0);
    if (NT_SUCCESS(status))
    {
        record->lTxBitRate = sendRate;
        record->lRxBitRate = receiveRate;
        TypeA(record).ucPpsAnswer = answer;
    }
    return status;
}

NTSTATUS CARD_NfcDepActivate(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;

    const LlcpGeneralBytes llcp = LlcpGeneralBytesSetting(device);
    record->ucCid = CARD_ChooseCid(device, llcp.enabled ? TRUE : FALSE, llcp.did);
    const ULONG lrOption = CARD_A_NFCDEP_LR(device->config.cardOptionsA);
    const UCHAR lr = static_cast<UCHAR>(lrOption != 0 ? kNfcDepLrMax - lrOption : kNfcDepLrMax);
    record->ucFsdi = lr;

    NFCDEP_ATR_REQ_PARAMS& request = record->AtrReqParams;
    RtlZeroMemory(&request, sizeof request);
    request.ucDidi = record->ucCid;
    request.ucPpi = static_cast<UCHAR>(lr << 4);
    if (llcp.enabled)
    {
        request.ucPpi = llcp.pp;
        request.ulGiLength = llcp.length <= CARD_ATR_REQ_GI_SIZE ? llcp.length : CARD_ATR_REQ_GI_SIZE;
        RtlCopyMemory(request.Gi, llcp.bytes, request.ulGiLength);
    }
    else if (device->config.nfcDepAtrReqGbLength != 0)
    {
        request.ucPpi |= kPpiGeneralBytes;
        request.ulGiLength = device->config.nfcDepAtrReqGbLength <= CARD_ATR_REQ_GI_SIZE
                                 ? device->config.nfcDepAtrReqGbLength
                                 : CARD_ATR_REQ_GI_SIZE;
        RtlCopyMemory(request.Gi, device->config.nfcDepAtrReqGb, request.ulGiLength);
    }

    NTSTATUS status = NFCDEP_AtrRequest(device, record, &request, &record->AtrRes, 0);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);

    record->bNfcDepActive = 1;
    UCHAR to = record->AtrRes.ucTo & 0x0F;
    if (to > kMaxNfcDepTo)
        to = kMaxNfcDepTo;
    record->ucFwi = to;
    record->ulFwtMs = CARD_WaitTimeMs(CARD_FWT_BASE_US, to);
    CARD_NfcDepLrBytes(record)[0] = (record->AtrRes.ucPpt >> 4) & 0x3;

    if (!CFG_GetNoPps())
    {
        LONG wanted = static_cast<LONG>(CARD_B_PSL_RATE(device->config.cardOptionsB));
        const bool qantorPeer = record->identity.ucSubtype == CARD_SUBTYPE_QANTOR_NFC_DEP;
        if (wanted == 0 && qantorPeer && record->lTxBitRate == CARD_RATE_212 &&
            (device->config.cardOptionsA & CARD_A_QANTOR_DEP_TO424) != 0)
            wanted = CARD_RATE_424;
        if (wanted != 0 && wanted != record->lTxBitRate)
        {
            const bool switchMark =
                qantorPeer ? wanted == CARD_RATE_106 : (wanted == CARD_RATE_212 || wanted == CARD_RATE_424);
            record->bRatesChanged = 1;
            status = NFCDEP_SetBitRate(device, record, wanted, wanted);
            if (!NT_SUCCESS(status))
                return CARD_NoCardAsNoMedia(status);
            record->bTechnologySwitched = switchMark;
            if (record->ulFwtMs >= kLongFwtMs)
                UTIL_DelayMs(record->ulFwtMs / 20);
        }
    }

    if (!llcp.enabled || record->AtrRes.ulGtLength == 0 || request.ulGiLength == 0)
        return status;
    if (!StartLlcpLink(device, request.Gi, request.ulGiLength, record->AtrRes.Gt, record->AtrRes.ulGtLength))
        return STATUS_NOT_SUPPORTED;
    return status;
}

ULONG CARD_PickBitRates(PDEVICE_CONTEXT device, ULONG technology, UCHAR capability, PULONG sendIndex,
                        PULONG receiveIndex)
{
    ULONG send = 0;
    ULONG receive = 0;
    if ((capability & kTaSameBothWays) == 0)
    {
        send = HighestIndex(capability, 0x04, 0x02, 0x01);
        receive = HighestIndex(capability, 0x40, 0x20, 0x10);
    }
    else
    {
        if ((capability & 0x44) == 0x44)
            send = 3;
        else if ((capability & 0x22) == 0x22)
            send = 2;
        else if ((capability & 0x11) == 0x11)
            send = 1;
        receive = send;
    }
    const ULONG maxCode = device != nullptr ? CHIP_GetMaxBitRate(device, technology) : CARD_RATE_106;
    const ULONG maxIndex = maxCode > 0 ? maxCode - 1 : 0;
    if (send > maxIndex)
        send = maxIndex;
    if (receive > maxIndex)
        receive = maxIndex;
    if (sendIndex != nullptr)
        *sendIndex = send;
    if (receiveIndex != nullptr)
        *receiveIndex = receive;
    return (receive << 2) | send;
}

ULONG CARD_PickBitRateCodes(PDEVICE_CONTEXT device, ULONG technology, UCHAR capability, PLONG sendCode,
                            PLONG receiveCode)
{
    ULONG send = 0;
    ULONG receive = 0;
    const ULONG choice = CARD_PickBitRates(device, technology, capability, &send, &receive);
    if (sendCode != nullptr)
        *sendCode = static_cast<LONG>(send + 1);
    if (receiveCode != nullptr)
        *receiveCode = static_cast<LONG>(receive + 1);
    return choice;
}

NTSTATUS CARD_TypeAReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr ||
        (kind != CARD_REACTIVATE_IN_PLACE && kind != CARD_REACTIVATE_FIELD_OFF))
        return STATUS_INVALID_PARAMETER;
    CARD_IDENTITY_TYPE_A& identity = TypeA(record);
    const bool isType1 = CARD_IsType1Subtype(record->identity.ucSubtype);
    const bool isoDep = record->technology == TECHNOLOGY_TYPE_A && record->bIsoDepCapable && !record->bMifareEmulation;

    NTSTATUS status = STATUS_SUCCESS;
    bool fullAnticollision = false;
    if (kind == CARD_REACTIVATE_FIELD_OFF)
    {
        status = CHIP_SetRfField(device, FALSE, kRfOffSettleMs, client);
        if (!NT_SUCCESS(status))
            return status;
        // A random UID does not survive the loss of power.
        fullAnticollision = identity.Uid[0] == CARD_RANDOM_UID_TAG && !isType1;
    }

    bool deselected = false;
    if (isoDep)
    {
        if (kind == CARD_REACTIVATE_IN_PLACE)
            deselected = NT_SUCCESS(CARD_IsoDepDeselect(device, record, client));
        if (!deselected)
            CARD_ResetIsoDepBlockNumbers(record);
    }

    CHIP_SetRfTechnology(device, CARD_RATE_106, CARD_RATE_106);

    UCHAR sak = 0;
    if (fullAnticollision)
    {
        UCHAR atqa[CARD_TYPE_A_ATQA_SIZE] = {};
        status = CARD_TypeAWakeUp(device, atqa, kWakeTimeoutMs);
        if (NT_SUCCESS(status))
        {
            UCHAR uid[CARD_MAX_UID_LENGTH] = {};
            ULONG uidLength = 0;
            status = CARD_TypeAAnticollisionSelect(device, uid, &uidLength, &sak, kAnticollisionTimeoutMs);
            if (NT_SUCCESS(status))
            {
                if (uidLength != identity.ucUidLength || uid[0] != identity.Uid[0])
                    status = STATUS_DATA_ERROR;
                else
                    RtlCopyMemory(identity.Uid, uid, uidLength);
            }
        }
    }
    else
    {
        status = CARD_TypeAWakeSelect(device, identity.ucUidLength, identity.Uid,
                                      kind == CARD_REACTIVATE_IN_PLACE && !deselected, isType1, nullptr, &sak,
                                      kWakeTimeoutMs);
    }

    if (record->lStage >= CARD_STAGE_MODE_FIRST && record->lStage <= CARD_STAGE_MODE_LAST)
        record->lStage = CARD_STAGE_READY;

    if (!NT_SUCCESS(status) || isType1)
        return status;
    if (sak != identity.ucSak)
        return STATUS_DATA_ERROR;
    if (!isoDep)
        return STATUS_SUCCESS;

    UCHAR ats[CARD_MAX_ATS_LENGTH] = {};
    ULONG atsLength = 0;
    status = CARD_TypeARats(device, record->ucCid, record->ucFsdi, ats, &atsLength, kRatsTimeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (!AtsEquals(identity, ats, atsLength))
        return STATUS_DATA_ERROR;
    if ((record->lTxBitRate == CARD_RATE_106 && record->lRxBitRate == CARD_RATE_106) || CFG_GetNoPps())
        return STATUS_SUCCESS;
    UCHAR answer = 0;
    status = CARD_TypeAPps(device, record->ucCid, record->lTxBitRate, record->lRxBitRate, &answer, 0);
    if (!NT_SUCCESS(status))
        return status;
    return answer == identity.ucPpsAnswer ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

NTSTATUS CARD_TypeAWakeSelect(PDEVICE_CONTEXT device, ULONG uidLength, const UCHAR* uid, BOOLEAN haltFirst,
                              BOOLEAN isType1, PUCHAR atqa, PUCHAR sak, ULONG timeoutMs)
{
    if (device == nullptr || uid == nullptr || (uidLength != 4 && uidLength != 7 && uidLength != 10))
        return STATUS_INVALID_PARAMETER;
    if (haltFirst)
        CARD_TypeAHaltRetry(device, 0);
    UCHAR answer[CARD_TYPE_A_ATQA_SIZE] = {};
    NTSTATUS status = CARD_TypeAWakeUp(device, answer, timeoutMs);
    if (!NT_SUCCESS(status))
        status = CARD_TypeAWakeUp(device, answer, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (atqa != nullptr)
        RtlCopyMemory(atqa, answer, sizeof answer);
    if (isType1 && answer[0] == 0x00 && answer[1] == 0x0C)
        return STATUS_SUCCESS;
    UCHAR selected = 0;
    status = CARD_TypeASelectUid(device, uidLength, uid, &selected, timeoutMs);
    if (sak != nullptr)
        *sak = selected;
    return status;
}

NTSTATUS CARD_TypeAHaltRetry(PDEVICE_CONTEXT device, ULONG timeoutMs)
{
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = CARD_TypeAHalt(device, timeoutMs);
    if ((status == STATUS_DATA_ERROR || status == STATUS_SMARTCARD_IO_ERROR) &&
        CHIP_GetSetting(device, kItemHaltCheck) != 0)
    {
        CHIP_SetSetting(device, kItemHaltCheck, 0);
        return CARD_TypeAHalt(device, timeoutMs);
    }
    return status;
}

NTSTATUS CARD_TypeAHaltCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return CARD_TypeAHaltRetry(device, 0);
}

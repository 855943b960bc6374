// The protocol activation as a target once an initiator activated the reader: ISO-DEP (RATS, PPS) or NFC-DEP
// (ATR_REQ, PSL_REQ), answered from the configuration, and the block-protocol context set up for the target side.
#include "proximity/target_mode.h"

#include "card/isodep.h"
#include "card/nfcdep.h"
#include "core/util.h"

namespace
{

constexpr ULONG ACTIVATION_CAP_MS = 5000;
constexpr UCHAR RATS = 0xE0;
constexpr UCHAR CID_RESERVED = 15;
constexpr UCHAR PPSS = 0xD0;
constexpr UCHAR PPS0_PPS1_PRESENT = 0x10;
constexpr UCHAR DESELECT = 0xC2;
constexpr UCHAR DESELECT_WITH_CID = 0xCA;
constexpr UCHAR REQUEST_CLASS = 0xD4;
constexpr UCHAR RESPONSE_CLASS = 0xD5;
constexpr UCHAR ATR_RES = 0x01;
constexpr UCHAR PSL_REQ = 0x04;
constexpr UCHAR PSL_RES = 0x05;
constexpr UCHAR DSL_REQ = 0x08;
constexpr UCHAR RLS_REQ = 0x0A;
constexpr UCHAR DID_MAX = 14;
constexpr UCHAR PP_GENERAL_BYTES = 0x02;
constexpr UCHAR DEFAULT_TO = 14;
constexpr UCHAR TO_WT_MASK = 0x0F;
constexpr UCHAR DEFAULT_PPT = 0x30;
constexpr UCHAR VALUE_DEFAULT = 255;
constexpr ULONG ATR_REQ_MIN = 16;
constexpr ULONG ATR_REQ_MAX = 64;
constexpr ULONG SEL_RES_AT = 6;
constexpr ULONG NFCID2_AT = 7;
constexpr UCHAR SEL_RES_NFC_DEP = 0x40;
constexpr UCHAR SEL_RES_ISO_DEP = 0x20;

ULONG Capped(ULONG timeoutMs)
{
    return timeoutMs == TGT_NO_TIMEOUT || timeoutMs > ACTIVATION_CAP_MS ? ACTIVATION_CAP_MS : timeoutMs;
}

VOID SetShortFrame(TGT_SHORT_FRAME& frame, const UCHAR* bytes, ULONG length)
{
    frame.length = static_cast<UCHAR>(length);
    RtlCopyMemory(frame.bytes, bytes, length);
}

// The frame and its answer as the exchange layers want them: received into the record, the time noted.
NTSTATUS ExchangeRaw(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG length, PULONG flags,
                     ULONG waitMs, PCLIENT_RECORD client)
{
    TGT_LINK& link = state->link;
    ULONG received = 0;
    const NTSTATUS status = TGT_ChipExchange(device, state, send, length, link.received, TGT_FRAME_SIZE, &received,
                                             flags, nullptr, TGT_MODE_AUTO, waitMs, client);
    link.receivedLength = NT_SUCCESS(status) ? received : 0;
    TGT_NoteReceiveTime(device, state);
    return status;
}

NTSTATUS HandlePps(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG waitMs, PCLIENT_RECORD client)
{
    TGT_LINK& link = state->link;
    const ULONG length = link.receivedLength;
    if (length < 2 || link.received[0] != (PPSS | link.did))
        return STATUS_SUCCESS;
    const bool withPps1 = (link.received[1] & PPS0_PPS1_PRESENT) != 0;
    if (length != (withPps1 ? 3u : 2u))
        return STATUS_DATA_ERROR;
    link.parametersReceived = 1;
    RtlCopyMemory(link.pps, link.received, length);
    if (state->config.answerPps == 0)
        return STATUS_SUCCESS;
    const LONG rate = withPps1 ? (link.received[2] & 0x03) + 1 : state->rate;
    const UCHAR answer = state->config.ppsResponseGiven != 0 ? state->config.ppsResponse : link.received[0];
    if (rate == state->rate)
        return ExchangeRaw(device, state, &answer, 1, flags, waitMs, client);
    ULONG ignored = 0;
    NTSTATUS status = TGT_ChipExchange(device, state, &answer, 1, nullptr, 0, &ignored, flags, nullptr,
                                       TGT_MODE_EXCHANGE, 0, client);
    if (!NT_SUCCESS(status) || *flags != 0)
        return status;
    (void)TGT_ChangeBitRate(device, state, rate, FALSE);
    return ExchangeRaw(device, state, nullptr, 0, flags, waitMs, client);
}

bool AtrRequestAcceptable(const TARGET_MODE_STATE* state, const UCHAR* frame, ULONG length)
{
    if (length < ATR_REQ_MIN || length > ATR_REQ_MAX || frame[0] != REQUEST_CLASS || frame[1] != 0x00)
        return false;
    const UCHAR* body = frame + 2;
    const ULONG giLength = length - ATR_REQ_MIN;
    const UCHAR didi = body[TGT_NFCID3_SIZE];
    const UCHAR ppi = body[TGT_NFCID3_SIZE + 3];
    if (didi > DID_MAX || giLength > TGT_MAX_GI)
        return false;
    if (giLength != 0 && (ppi & PP_GENERAL_BYTES) == 0)
        return false;
    if (state->technology == TGT_TECH_NFC_F &&
        RtlCompareMemory(body, state->link.block + NFCID2_AT, 8) != 8)
        return false;
    return true;
}

VOID StoreAtrRequest(PTARGET_MODE_STATE state, const UCHAR* frame, ULONG length)
{
    TGT_LINK& link = state->link;
    RtlCopyMemory(link.atrReq, frame + 2, length - 2);
    link.giLength = length - ATR_REQ_MIN;
    link.requestReceived = 1;
    link.did = link.atrReq[TGT_NFCID3_SIZE];
    link.lri = (link.atrReq[TGT_NFCID3_SIZE + 3] >> 4) & 0x03;
    UCHAR buffer[TGT_SHORT_FRAME_SIZE];
    struct
    {
        TGT_SHORT_FRAME* frame;
        UCHAR commandClass;
        UCHAR command;
    } const frames[] = {{&link.dslReq, REQUEST_CLASS, DSL_REQ},
                        {&link.dslRes, RESPONSE_CLASS, DSL_REQ + 1},
                        {&link.rlsReq, REQUEST_CLASS, RLS_REQ},
                        {&link.rlsRes, RESPONSE_CLASS, RLS_REQ + 1}};
    for (const auto& f : frames)
        SetShortFrame(*f.frame, buffer, TGT_BuildDepCommand(state, buffer, f.commandClass, f.command));
}

ULONG BuildAtrResponse(PTARGET_MODE_STATE state)
{
    TGT_LINK& link = state->link;
    const TGT_CONFIG& config = state->config;
    PUCHAR body = link.atrRes;
    RtlZeroMemory(body, sizeof link.atrRes);
    if (config.nfcid3Set != 0)
        RtlCopyMemory(body, config.nfcid3, TGT_NFCID3_SIZE);
    else if (state->technology == TGT_TECH_NFC_A)
    {
        body[0] = 0x08;
        RtlCopyMemory(body + 1, link.block + 3, 3);
    }
    else
        RtlCopyMemory(body, link.block + NFCID2_AT, 8);
    const UCHAR to = config.to == VALUE_DEFAULT ? DEFAULT_TO : config.to;
    UCHAR ppt = DEFAULT_PPT;
    link.lrt = 3;
    if (config.pp != VALUE_DEFAULT)
    {
        ppt = static_cast<UCHAR>((config.pp & 3) << 4);
        link.lrt = config.pp & 3;
    }
    if (config.generalLength != 0)
        ppt |= PP_GENERAL_BYTES;
    body[TGT_NFCID3_SIZE] = link.did;
    body[TGT_NFCID3_SIZE + 1] = 0;
    body[TGT_NFCID3_SIZE + 2] = 0;
    body[TGT_NFCID3_SIZE + 3] = to;
    body[TGT_NFCID3_SIZE + 4] = ppt;
    RtlCopyMemory(body + TGT_NFCID3_SIZE + 5, config.general, config.generalLength);
    link.gtLength = config.generalLength;
    link.to = to;
    link.rwtMs = NFCDEP_ComputeRwt(to, 0);
    // The initiator reads WT from the low four bits and may give up once its own RWT has passed.
    link.keepAliveAfter = NFCDEP_InitiatorRwt100ns(to & TO_WT_MASK) * 3 / 4;
    return TGT_NFCID3_SIZE + 5 + config.generalLength;
}

NTSTATUS HandlePsl(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG waitMs, PCLIENT_RECORD client)
{
    TGT_LINK& link = state->link;
    // PSL_REQ is D4 04 DID BRS FSL: five bytes at least.
    if (link.receivedLength < 5 || link.received[0] != REQUEST_CLASS || link.received[1] != PSL_REQ)
        return STATUS_SUCCESS;
    if (link.received[2] != link.did)
        return STATUS_DATA_ERROR;
    link.parametersReceived = 1;
    link.psl[0] = link.received[3];
    link.psl[1] = link.received[4];
    link.fsl = link.received[4];
    if (state->config.answerPslReq == 0)
        return STATUS_SUCCESS;
    const LONG rate = (link.psl[0] & 7) + 1;
    const UCHAR did = link.did;
    if (rate == state->rate)
        return TGT_SendDepPdu(device, state, RESPONSE_CLASS, PSL_RES, &did, 1, flags, waitMs, client);
    NTSTATUS status = TGT_SendDepPdu(device, state, RESPONSE_CLASS, PSL_RES, &did, 1, flags, 0, client);
    if (!NT_SUCCESS(status) || *flags != 0)
        return status;
    if (TGT_ChangeBitRate(device, state, rate, TRUE) > 2)
        return STATUS_DATA_ERROR;
    UCHAR answer[TGT_FRAME_SIZE];
    ULONG received = 0;
    status = TGT_ReceiveOnly(device, state, answer, sizeof answer, &received, nullptr, waitMs, client);
    if (NT_SUCCESS(status) && received != 0)
    {
        link.received[0] = REQUEST_CLASS;
        link.received[1] = 0x06;
        RtlCopyMemory(link.received + 2, answer, received < TGT_FRAME_SIZE - 2 ? received : TGT_FRAME_SIZE - 2);
        link.receivedLength = received + 2 < TGT_FRAME_SIZE ? received + 2 : TGT_FRAME_SIZE;
    }
    return status;
}

// The initiator sent nothing more within the wait: the activation stands with what it answered.
NTSTATUS NoFurtherFrame(PULONG flags)
{
    *flags = 0;
    return STATUS_SUCCESS;
}

} // namespace

namespace
{

struct PROTOCOL
{
    NTSTATUS (*activate)(PDEVICE_CONTEXT, PTARGET_MODE_STATE, PULONG, ULONG, PCLIENT_RECORD);
    UCHAR TGT_LINK::*session;
    NTSTATUS (*initContext)(PDEVICE_CONTEXT, PTARGET_MODE_STATE, PCLIENT_RECORD);
};

NTSTATUS InitIsoDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    return ISODEP_InitTargetContext(state->isoDepTarget, state, device->device, client);
}

NTSTATUS InitNfcDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    return NFCDEP_InitTargetContext(state->nfcDepTarget, state, device->device, client);
}

const PROTOCOL ISO_DEP = {TGT_ActivateIsoDep, &TGT_LINK::isoDepSession, InitIsoDep};
const PROTOCOL NFC_DEP = {TGT_ActivateNfcDep, &TGT_LINK::nfcDepSession, InitNfcDep};

// The session starts once the ATS or ATR_RES went out; the block-protocol context then serves the client that
// started it (the device's own client for a start without one).
NTSTATUS RunActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                       PCLIENT_RECORD client, const PROTOCOL& protocol)
{
    TGT_SetState(state, TGT_STATE_ACTIVATING);
    NTSTATUS status = protocol.activate(device, state, flags, timeoutMs, client);
    if (status == STATUS_IO_TIMEOUT)
        status = NoFurtherFrame(flags);
    if (NT_SUCCESS(status) && state->link.requestAnswered != 0)
    {
        state->link.*protocol.session = 1;
        // A deselection or release that came during the activation stands.
        if (ReadNoFence(&state->state) == TGT_STATE_ACTIVATING)
            TGT_SetState(state, TGT_STATE_ACTIVE);
        (void)protocol.initContext(device, state, client != nullptr ? client : &device->worker.deviceClient);
    }
    return status;
}

} // namespace

NTSTATUS TGT_ActivateIsoDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                            PCLIENT_RECORD client)
{
    const ULONG waitMs = Capped(timeoutMs);
    const ULONGLONG start = TGT_Now();
    TGT_LINK& link = state->link;
    if (link.receivedLength != 2 || link.received[0] != RATS)
        return STATUS_SUCCESS;
    const UCHAR cid = link.received[1] & 0x0F;
    if (cid == CID_RESERVED)
        return STATUS_DATA_ERROR;
    link.requestReceived = 1;
    link.did = cid;
    const UCHAR deselect[2] = {cid != 0 ? DESELECT_WITH_CID : DESELECT, cid};
    SetShortFrame(link.deselect, deselect, cid != 0 ? 2 : 1);
    if (state->config.answerRats == 0)
        return STATUS_SUCCESS;
    link.requestAnswered = 1;
    NTSTATUS status;
    if (link.recordAnswer != 0)
    {
        status = ExchangeRaw(device, state, nullptr, 0, flags, waitMs, client);
        TGT_ApplyListenSettings(device, state);
    }
    else
    {
        TGT_ApplyListenSettings(device, state);
        status = ExchangeRaw(device, state, link.ats, link.atsLength, flags, waitMs, client);
    }
    if (!NT_SUCCESS(status) || *flags != 0)
        return status;
    return HandlePps(device, state, flags, TGT_TimeLeft(waitMs, start), client);
}

NTSTATUS TGT_ActivateNfcDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                            PCLIENT_RECORD client)
{
    const ULONGLONG start = TGT_Now();
    TGT_LINK& link = state->link;
    ULONG length = 0;
    const UCHAR* stripped =
        TGT_StripFraming(state, state->technology, link.received, link.receivedLength, &length);
    UCHAR frame[TGT_FRAME_SIZE];
    ULONG frameLength = 0;
    if (stripped != nullptr)
    {
        frameLength = length;
        RtlMoveMemory(frame, stripped, length);
    }
    while (!AtrRequestAcceptable(state, frame, frameLength))
    {
        if (state->config.answerAtrReq == 0)
            return STATUS_SUCCESS;
        const ULONG left = TGT_TimeLeft(timeoutMs, start);
        if (left == 0)
            return STATUS_DATA_ERROR;
        const NTSTATUS status =
            TGT_ExchangeFrame(device, state, nullptr, 0, frame, sizeof frame, &frameLength, flags, left, client);
        if (!NT_SUCCESS(status) || *flags != 0)
            return status;
    }
    StoreAtrRequest(state, frame, frameLength);
    if (state->config.answerAtrReq == 0)
        return STATUS_SUCCESS;
    const ULONG bodyLength = BuildAtrResponse(state);
    TGT_ApplyListenSettings(device, state);
    link.requestAnswered = 1;
    const ULONG waitMs = Capped(TGT_TimeLeft(timeoutMs, start));
    NTSTATUS status = TGT_SendDepPdu(device, state, RESPONSE_CLASS, ATR_RES, link.atrRes, bodyLength, flags, waitMs,
                                     client);
    if (!NT_SUCCESS(status) || *flags != 0)
        return status;
    return HandlePsl(device, state, flags, TGT_TimeLeft(waitMs, start), client);
}

NTSTATUS TGT_ActivateProtocol(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG flags, ULONG timeoutMs,
                              PCLIENT_RECORD client)
{
    *flags = 0;
    TGT_LINK& link = state->link;
    if (state->technology == TGT_TECH_NFC_A)
    {
        const UCHAR selRes = link.block[SEL_RES_AT];
        link.nfcDepCapable = (selRes & SEL_RES_NFC_DEP) != 0 ? 1 : 0;
        link.isoDepCapable = (selRes & SEL_RES_ISO_DEP) != 0 ? 1 : 0;
        if (link.nfcDepCapable != 0 && link.isoDepCapable != 0 &&
            (device->config.cardOptionsB & TGT_B_NFC_DEP_FIRST) != 0 && TGT_IsAtrRequest(state, state->technology))
            link.isoDepCapable = 0;
    }
    else
        link.nfcDepCapable = (link.block[NFCID2_AT] & 0x0F) == 0x01 && link.block[NFCID2_AT + 1] == 0xFE ? 1 : 0;
    state->config.recordsChanged = 1;
    const ULONG mask = state->config.disabledMask;
    if (link.isoDepCapable != 0)
        return (mask & TGT_MASK_NO_ISO_DEP) != 0 ? STATUS_SUCCESS
                                                 : RunActivation(device, state, flags, timeoutMs, client, ISO_DEP);
    if (link.nfcDepCapable != 0 && (mask & TGT_MASK_NO_NFC_DEP) == 0)
        return RunActivation(device, state, flags, timeoutMs, client, NFC_DEP);
    return STATUS_SUCCESS;
}

// LLCP over NFC-DEP: each PDU of the link goes through the NFC-DEP initiator exchange with the current peer, or, when
// a remote initiator activated the reader, through the target-mode interpreter. The binding also announces the LLCP
// general bytes, brings the link up on the target side and ends it from either side.
#include "proximity/llcp_internal.h"

#include "proximity/proximity.h"

#include "card/nfcdep.h"
#include "card/nfcdep_frames.h"
#include "core/util.h"
#include "pcsc/pcsc_services.h"

namespace
{

// Target-mode commands.
constexpr ULONG kTgtSetGeneralBytes = 4;
constexpr ULONG kTgtNfcDepOptions = 6;
constexpr ULONG kTgtStart = 16;
constexpr ULONG kTgtStop = 18;
constexpr ULONG kTgtReceive = 20;
constexpr ULONG kTgtRespond = 21;
constexpr ULONG kTgtPeerGeneralBytes = 22;

// Answer ATR_REQ, TO 10, PP 3.
constexpr UCHAR kNfcDepOptions[] = {0x01, 0x0A, 0x03};
constexpr UCHAR kStartActivateWithinCall = 0x01;
constexpr ULONG kStartBlockLength = 9;
constexpr UCHAR kActivationNfcDep = 0x10; // high nibble of the activation result
constexpr UCHAR kMoreToCome = 0x02;       // flags of a target-side piece
constexpr ULONG kSessionKeyLength = 4;

// The general bytes the link announces.
constexpr UCHAR kGeneralBytes[LLCP_GB_LENGTH] = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11, 0x02, 0x02, 0x00, 0x7A,
                                                 0x03, 0x02, 0x00, 0x13, 0x04, 0x01, 0x64, 0x07, 0x01, 0x03};

VOID PutLe32(PUCHAR out, ULONG value)
{
    for (ULONG i = 0; i < 4; ++i)
        out[i] = UCHAR(value >> (8 * i));
}

PLLCP_LINK LinkOf(PLLCP_DEP_BINDING binding)
{
    return binding->device != nullptr ? binding->device->llcp.llcpLink : nullptr;
}

bool IsTarget(PDEVICE_CONTEXT device)
{
    return device->worker.nfcDepInitiator.role == NFCDEP_ROLE_TARGET;
}

LONG MapStatus(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        return LLCP_OK;
    return status == STATUS_IO_TIMEOUT ? LLCP_ERR_TIMEOUT : LLCP_ERR_LINK_DOWN;
}

// One target-mode command with the binding's output buffer; a non-zero reply code is STATUS_DATA_ERROR.
NTSTATUS Command(PLLCP_DEP_BINDING binding, ULONG code, const UCHAR* data, ULONG length, PULONG answerLength)
{
    PDEVICE_CONTEXT device = binding->device;
    UCHAR reply = 0;
    ULONG answered = 0;
    const LLCP_TARGET_COMMAND_ROUTINE run = binding->targetCommand != nullptr ? binding->targetCommand
                                                                              : TGT_DispatchCommand;
    NTSTATUS status = run(device, &device->worker.targetMode, code, data, length, &reply, binding->output,
                          sizeof binding->output, &answered, &device->worker.deviceClient);
    if (NT_SUCCESS(status) && reply != 0)
        status = STATUS_DATA_ERROR;
    if (answerLength != nullptr)
        *answerLength = answered <= sizeof binding->output ? answered : 0;
    return status;
}

NTSTATUS ExchangeAsInitiator(PLLCP_DEP_BINDING binding, const UCHAR* pdu, ULONG length, ULONG capacity,
                             PUCHAR receive, PULONG received, ULONG timeLimitMs)
{
    PDEVICE_CONTEXT device = binding->device;
    static const UCHAR kNothing[NFCDEP_PDU_BUFFER_SIZE] = {};
    const UCHAR* send = pdu != nullptr ? pdu : kNothing;
    ULONG total = 0;
    for (;;)
    {
        ULONG chunk = 0;
        ULONG flags = 0;
        const NTSTATUS status =
            NFCDEP_TransceiveCurrentTimed(device, send, length, receive + total, capacity - total, &chunk, 0, &flags,
                                          &device->worker.deviceClient, timeLimitMs);
        if (!NT_SUCCESS(status))
            return status;
        total += chunk <= capacity - total ? chunk : capacity - total;
        if (received != nullptr)
            *received = total;
        if ((flags & NFCDEP_STATUS_ANSWER_PENDING) == 0)
            return STATUS_SUCCESS;
        if (total >= capacity)
            return STATUS_BUFFER_OVERFLOW;
        // The rest of the peer's answer: a call without send data continues it.
        send = nullptr;
        length = 0;
    }
}

NTSTATUS ExchangeAsTarget(PLLCP_DEP_BINDING binding, const UCHAR* pdu, ULONG length, ULONG capacity, PUCHAR receive,
                          PULONG received, ULONG timeLimitMs)
{
    if (pdu != nullptr)
    {
        if (length + 1 > sizeof binding->sendBuffer)
            return STATUS_INVALID_PARAMETER;
        binding->sendBuffer[0] = 0; // no chaining
        RtlCopyMemory(binding->sendBuffer + 1, pdu, length);
        const NTSTATUS status = Command(binding, kTgtRespond, binding->sendBuffer, length + 1, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (receive == nullptr)
        return STATUS_SUCCESS;
    *received = 0;
    UCHAR limit[4];
    PutLe32(limit, timeLimitMs);
    for (;;)
    {
        ULONG answered = 0;
        const NTSTATUS status = Command(binding, kTgtReceive, limit, sizeof limit, &answered);
        if (!NT_SUCCESS(status))
            return status;
        if (answered == 0)
            return STATUS_DATA_ERROR; // not even the flags byte
        const ULONG data = answered - 1;
        if (data > capacity - *received)
            return STATUS_BUFFER_OVERFLOW;
        RtlCopyMemory(receive + *received, binding->output + 1, data);
        *received += data;
        if ((binding->output[0] & kMoreToCome) == 0)
            return STATUS_SUCCESS;
        if (*received >= capacity)
            return STATUS_BUFFER_OVERFLOW;
    }
}

LONG Parse(PLLCP_LINK link, const UCHAR* bytes, ULONG length, LLCP_LINK_PARAMETERS* p)
{
    return LLCP_ParseLinkParameters(link, bytes + LLCP_MAGIC_LENGTH, length - LLCP_MAGIC_LENGTH, &p->version, &p->miu,
                                    &p->wks, &p->ltoMs, &p->opt);
}

LONG ActivateTarget(PLLCP_DEP_BINDING binding, PLLCP_LINK link)
{
    PDEVICE_CONTEXT device = binding->device;
    if (!NT_SUCCESS(Command(binding, kTgtNfcDepOptions, kNfcDepOptions, sizeof kNfcDepOptions, nullptr)))
        return LLCP_ERR_TARGET_START;

    UCHAR start[kStartBlockLength];
    start[0] = kStartActivateWithinCall;
    PutLe32(start + 1, LLCP_DepListenTime(ReadULongNoFence(&device->worker.pollIntervalMs), ULONG(UTIL_GetTickMs())));
    PutLe32(start + 5, LLCP_SESSION_KEY);
    ULONG answered = 0;
    if (!NT_SUCCESS(Command(binding, kTgtStart, start, sizeof start, &answered)) || answered == 0 ||
        (binding->output[0] & 0xF0) != kActivationNfcDep)
        return LLCP_ERR_TARGET_START;

    if (!NT_SUCCESS(Command(binding, kTgtPeerGeneralBytes, nullptr, 0, &answered)) ||
        !LLCP_IsLlcpMagic(binding, binding->output, answered))
        return LLCP_ERR_TARGET_ACTIVATION;
    // A side whose parameters are not parsed counts as version 0.
    LLCP_LINK_PARAMETERS local = {};
    LLCP_LINK_PARAMETERS remote = {};
    const LLCP_GENERAL_BYTES_BLOCK& block = device->llcp.generalBytes;
    if (block.length > LLCP_MAGIC_LENGTH)
    {
        const ULONG length = block.length <= LLCP_GB_SIZE ? block.length : LLCP_GB_SIZE;
        if (Parse(link, block.bytes, length, &local) != LLCP_OK)
            return LLCP_ERR_TARGET_ACTIVATION;
        LlcpStoreParameters(link, LLCP_SIDE_LOCAL, local.version, local.miu, local.wks, local.ltoMs, local.opt);
    }
    if (answered > LLCP_MAGIC_LENGTH)
    {
        if (Parse(link, binding->output, answered, &remote) != LLCP_OK)
            return LLCP_ERR_TARGET_ACTIVATION;
        LlcpStoreParameters(link, LLCP_SIDE_REMOTE, remote.version, remote.miu, remote.wks, remote.ltoMs, remote.opt);
    }
    if (!LlcpNegotiate(link, local.version, remote.version))
        return LLCP_ERR_TARGET_ACTIVATION;
    LlcpSetRole(link, LLCP_ROLE_TARGET);
    return LLCP_OK;
}

VOID DeactivateAsTarget(PLLCP_DEP_BINDING binding, BOOLEAN receiveFirst)
{
    static const UCHAR kSymm[2] = {0, 0};
    UCHAR pdu[LLCP_PDU_MAX];
    const ULONGLONG start = UTIL_GetTickMs();
    while (UTIL_GetTickMs() - start < LLCP_DEACTIVATE_WINDOW_MS)
    {
        ULONG received = 0;
        if (receiveFirst && ExchangeAsTarget(binding, nullptr, 0, sizeof pdu, pdu, &received,
                                             LLCP_DEACTIVATE_RECEIVE_MS) != STATUS_SUCCESS)
            break;
        if (ExchangeAsTarget(binding, kSymm, sizeof kSymm, sizeof pdu, pdu, &received, LLCP_DEACTIVATE_SYMM_MS) !=
            STATUS_SUCCESS)
            break;
    }
    LLCP_DepStopTarget(binding);
}

VOID DeactivateAsInitiator(PDEVICE_CONTEXT device)
{
    TARGET_INFO& peer = device->worker.currentCard;
    if (NT_SUCCESS(NFCDEP_Deselect(device, &peer, peer.ucCid, LLCP_DESELECT_TIMEOUT_MS)))
    {
        // DSL ends the peer's packet numbering.
        peer.ucBlockNumber = 0;
        if (peer.pNfcDepContext != nullptr)
            peer.pNfcDepContext->pni = 0;
    }
    PCSC_CardRemoved(device, TRUE);
}

} // namespace

ULONG LLCP_DepListenTime(ULONG pollIntervalMs, ULONG tick)
{
    const ULONG quarter = pollIntervalMs / 4;
    return pollIntervalMs + (quarter != 0 ? tick % quarter : 0);
}

LONG LLCP_InitDepBinding(PLLCP_DEP_BINDING binding, PDEVICE_CONTEXT device)
{
    if (binding == nullptr || device == nullptr)
        return LLCP_ERR_ARGUMENT;
    binding->device = device;
    binding->exchange = LLCP_DepExchange;
    return LLCP_OK;
}

LONG LLCP_TermDepBinding(PLLCP_DEP_BINDING binding)
{
    if (binding == nullptr)
        return LLCP_ERR_ARGUMENT;
    binding->device = nullptr;
    binding->exchange = nullptr;
    return LLCP_OK;
}

LONG LLCP_DepExchange(PLLCP_DEP_BINDING binding, const UCHAR* pdu, ULONG length, ULONG capacity, PUCHAR receive,
                      PULONG received, ULONG ignored, ULONG timeLimitMs)
{
    static_cast<void>(ignored);
    if (binding == nullptr || binding->device == nullptr || (length != 0 && pdu == nullptr) ||
        (received != nullptr && receive == nullptr) || (receive != nullptr && received == nullptr))
        return LLCP_ERR_ARGUMENT;
    if (received != nullptr)
        *received = 0;
    const NTSTATUS status = IsTarget(binding->device)
                                ? ExchangeAsTarget(binding, pdu, length, capacity, receive, received, timeLimitMs)
                                : ExchangeAsInitiator(binding, pdu, length, capacity, receive, received, timeLimitMs);
    return MapStatus(status);
}

VOID LLCP_DepSetGeneralBytes(PLLCP_DEP_BINDING binding, BOOLEAN on)
{
    if (binding == nullptr || binding->device == nullptr)
        return;
    // Requests (the link's start and stop) change the block while the polling thread's activations read it.
    LlcpStackScope scope(LinkOf(binding));
    LLCP_GENERAL_BYTES_BLOCK& block = binding->device->llcp.generalBytes;
    RtlZeroMemory(&block, sizeof block);
    if (on)
    {
        block.did = 0;
        block.pp = LLCP_GB_PP;
        RtlCopyMemory(block.bytes, kGeneralBytes, sizeof kGeneralBytes);
        block.length = LLCP_GB_LENGTH;
        Command(binding, kTgtSetGeneralBytes, kGeneralBytes, sizeof kGeneralBytes, nullptr);
    }
    else
        Command(binding, kTgtSetGeneralBytes, nullptr, 0, nullptr);
}

VOID LLCP_DepGetGeneralBytes(PLLCP_DEP_BINDING binding, PLLCP_GENERAL_BYTES_BLOCK block)
{
    RtlZeroMemory(block, sizeof *block);
    if (binding == nullptr || binding->device == nullptr)
        return;
    LlcpStackScope scope(LinkOf(binding));
    *block = binding->device->llcp.generalBytes;
}

LONG LLCP_DepActivateTarget(PLLCP_DEP_BINDING binding)
{
    if (binding == nullptr || binding->device == nullptr)
        return LLCP_ERR_ARGUMENT;
    PLLCP_LINK link = LinkOf(binding);
    if (link == nullptr)
        return LLCP_ERR_ARGUMENT;
    LlcpStackScope scope(link);
    return ActivateTarget(binding, link);
}

LONG LLCP_DepStopTarget(PLLCP_DEP_BINDING binding)
{
    if (binding == nullptr || binding->device == nullptr)
        return LLCP_OK;
    UCHAR key[kSessionKeyLength];
    PutLe32(key, LLCP_SESSION_KEY);
    Command(binding, kTgtStop, key, sizeof key, nullptr);
    return LLCP_OK;
}

LONG LLCP_DepDeactivate(PLLCP_DEP_BINDING binding, BOOLEAN receiveFirst)
{
    if (binding == nullptr || binding->device == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (IsTarget(binding->device))
        DeactivateAsTarget(binding, receiveFirst);
    else
        DeactivateAsInitiator(binding->device);
    return LLCP_OK;
}

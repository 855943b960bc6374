// The escape command set: the reader's vendor command channel. The vendor I/O controls of the smart-card library,
// the dispatch of an escape command by its class, and the classes that hand their command on to target mode,
// peer-to-peer and the pseudo-APDU dispatcher.
#include "pcsc/escape.h"

#include "core/trace.h"
#include "proximity/proximity.h"

namespace
{

constexpr UCHAR kDriverIdentifier[] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03, 0x04};
constexpr ULONG kCodeEchoSize = sizeof(ULONG);
constexpr ULONG kUnknownCodeAnswerSize = sizeof(ULONG);

// The smart-card library's own codes: a vendor callback that is given one answers with the code.
constexpr ULONG kStandardCodes[] = {
    IOCTL_SMARTCARD_POWER,         IOCTL_SMARTCARD_GET_ATTRIBUTE, IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,    IOCTL_SMARTCARD_TRANSMIT,      IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,       IOCTL_SMARTCARD_IS_PRESENT,    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL,  IOCTL_SMARTCARD_GET_STATE,     IOCTL_SMARTCARD_GET_LAST_ERROR,
    IOCTL_SMARTCARD_GET_PERF_CNTR,
};

bool IsStandardCode(ULONG code)
{
    for (ULONG standard : kStandardCodes)
    {
        if (standard == code)
            return true;
    }
    return false;
}

VOID SetReturned(PESCAPE_REQUEST request, ULONG count)
{
    if (request->bytesReturned != nullptr)
        *request->bytesReturned = count;
}

// A fixed answer that needs all its room.
NTSTATUS AnswerBytes(PESCAPE_REQUEST request, const VOID* bytes, ULONG length)
{
    SetReturned(request, 0);
    if (request->output == nullptr || request->outputLength < length)
        return STATUS_INVALID_BUFFER_SIZE;
    RtlCopyMemory(request->output, bytes, length);
    SetReturned(request, length);
    return STATUS_SUCCESS;
}

// Callers may rely on an unknown code succeeding: four zero bytes, or nothing when they gave less room.
NTSTATUS AnswerUnknownCode(PESCAPE_REQUEST request)
{
    SetReturned(request, 0);
    if (request->output == nullptr || request->outputLength < kUnknownCodeAnswerSize)
        return STATUS_SUCCESS;
    RtlZeroMemory(request->output, kUnknownCodeAnswerSize);
    SetReturned(request, kUnknownCodeAnswerSize);
    return STATUS_SUCCESS;
}

typedef NTSTATUS (*ESC_CLASS_HANDLER)(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request,
                                      PCLIENT_RECORD client);
// A class that waits for the peer, and ends its wait when the door's record says the request was cancelled.
typedef NTSTATUS (*ESC_WAITING_CLASS_HANDLER)(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request,
                                              PCLIENT_RECORD client, PESC_WAIT wait);

struct EscapeClass
{
    UCHAR classByte;
    ESC_CLASS_HANDLER handler;
    ESC_WAITING_CLASS_HANDLER waitingHandler;
};

const EscapeClass kClasses[] = {
    {ESC_CLASS_READER_INFO, ESC_ReaderInfo, nullptr},
    {ESC_CLASS_SETTINGS, ESC_Settings, nullptr},
    {ESC_CLASS_RESERVED, ESC_NotSupported, nullptr},
    {ESC_CLASS_CARD_COMMAND, ESC_CardCommand, nullptr},
    {ESC_CLASS_TARGET_MODE, ESC_TargetCommand, nullptr},
    {ESC_CLASS_LLCP_SOCKETS, nullptr, ESC_LlcpSocket},
    {ESC_CLASS_PEER_TO_PEER, nullptr, ESC_P2pControl},
};

const EscapeClass* FindClass(UCHAR classByte)
{
    for (const EscapeClass& entry : kClasses)
    {
        if (entry.classByte == classByte)
            return &entry;
    }
    return nullptr;
}

bool Overlaps(const UCHAR* a, ULONG aLength, const UCHAR* b, ULONG bLength)
{
    if (a == nullptr || b == nullptr || aLength == 0 || bLength == 0)
        return false;
    return a < b + bLength && b < a + aLength;
}

NTSTATUS RunClass(PDEVICE_CONTEXT device, PTARGET_INFO card, const ESCAPE_REQUEST& received, PCLIENT_RECORD client,
                  PESC_WAIT wait)
{
    const UCHAR classByte = received.input[0];
    if (classByte == ESC_CLASS_PSEUDO_APDU)
        return PCSC_DispatchApdu(device, card, received.input, received.inputLength, received.output,
                                 received.outputLength, received.bytesReturned, client);
    const EscapeClass* entry = FindClass(classByte);
    if (entry == nullptr)
    {
        DRV_TRACE(device, "escape refused: unknown class %02X", classByte);
        return STATUS_INVALID_PARAMETER;
    }
    ESCAPE_REQUEST copy = received;
    copy.input = received.input + 1;
    copy.inputLength = received.inputLength - 1;
    return entry->waitingHandler != nullptr ? entry->waitingHandler(device, card, &copy, client, wait)
                                            : entry->handler(device, card, &copy, client);
}

} // namespace

NTSTATUS ESC_Dispatch(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                      PESC_WAIT wait)
{
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    SetReturned(request, 0);
    if (request->input == nullptr || request->inputLength == 0)
        return STATUS_INVALID_PARAMETER;
    ESCAPE_REQUEST received = *request;
    ULONG unasked = 0;
    if (received.bytesReturned == nullptr)
        received.bytesReturned = &unasked;
    // The handlers read their data while they write their answer: a buffered request whose reply shares its
    // buffer has its input copied first.
    PUCHAR ownInput = nullptr;
    if (Overlaps(request->input, request->inputLength, request->output, request->outputLength))
    {
        ownInput = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, request->inputLength, DRV_POOL_TAG));
        if (ownInput == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(ownInput, request->input, request->inputLength);
        received.input = ownInput;
    }
    const NTSTATUS status = RunClass(device, card, received, client, wait);
    if (ownInput != nullptr)
    {
        RtlSecureZeroMemory(ownInput, request->inputLength); // a LOAD KEYS sent as an escape carries its key
        ExFreePoolWithTag(ownInput, DRV_POOL_TAG);
    }
    return status;
}

NTSTATUS ESC_HandleVendorIoctl(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG code, PESCAPE_REQUEST request,
                               PCLIENT_RECORD client)
{
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (code == IOCTL_CCID_ESCAPE)
        return ESC_Dispatch(device, card, request, client);
    if (code == ESC_IOCTL_DRIVER_IDENTIFIER)
        return AnswerBytes(request, kDriverIdentifier, sizeof kDriverIdentifier);
    if (IsStandardCode(code))
    {
        UCHAR echo[kCodeEchoSize];
        RtlCopyMemory(echo, &code, sizeof echo);
        return AnswerBytes(request, echo, sizeof echo);
    }
    return AnswerUnknownCode(request);
}

ULONG64 ESC_ClassifyIoctl(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG code, PESCAPE_REQUEST request)
{
    // The requests that may run while proximity entries are enabled: the driver identifier and reader
    // information escapes.
    if (code == ESC_IOCTL_DRIVER_IDENTIFIER)
        return (code & ~0xFFull) | 1;
    if (code == IOCTL_CCID_ESCAPE)
        return request != nullptr && request->inputLength != 0 && request->input != nullptr &&
                       request->input[0] == ESC_CLASS_READER_INFO
                   ? 1
                   : 0;
    return code & ~0xFFull;
}

// ---- Classes handed on ----

NTSTATUS ESC_NotSupported(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client)
{
    SetReturned(request, 0);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ESC_TargetCommand(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client)
{
    SetReturned(request, 0);
    if (request->inputLength == 0)
        return STATUS_INVALID_PARAMETER;
    if (request->output == nullptr || request->outputLength == 0)
        return STATUS_INVALID_BUFFER_SIZE;
    UCHAR result = ESC_TARGET_RESULT_NONE;
    ULONG answerLength = 0;
    const NTSTATUS status = TGT_DispatchCommand(device, &device->worker.targetMode, request->input[0],
                                                ESC_SubcommandData(request), ESC_SubcommandDataLength(request), &result,
                                                request->output + 1, request->outputLength - 1, &answerLength, client);
    // The command's answer stays within the room it was given; its length is not taken past it on trust.
    if (answerLength > request->outputLength - 1)
        answerLength = request->outputLength - 1;
    request->output[0] = result;
    SetReturned(request, answerLength + 1);
    return status;
}

NTSTATUS ESC_P2pControl(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                        PESC_WAIT wait)
{
    typedef NTSTATUS (*P2P_ESC_HANDLER)(PDEVICE_CONTEXT, const UCHAR*, ULONG, PUCHAR, ULONG, PULONG);
    typedef NTSTATUS (*P2P_ESC_WAITING_HANDLER)(PDEVICE_CONTEXT, const UCHAR*, ULONG, PUCHAR, ULONG, PULONG,
                                                const ESC_WAIT*);
    SetReturned(request, 0);
    if (request->inputLength == 0)
        return STATUS_INVALID_PARAMETER;
    P2P_ESC_HANDLER handler = nullptr;
    P2P_ESC_WAITING_HANDLER waiting = nullptr;
    switch (request->input[0])
    {
        case ESC_P2P_START: handler = P2P_EscStart; break;
        case ESC_P2P_STOP: handler = P2P_EscStop; break;
        case ESC_P2P_SEND: waiting = P2P_EscSendFor; break;
        case ESC_P2P_RECEIVE: waiting = P2P_EscReceiveFor; break;
        case ESC_P2P_TIMEOUTS: handler = P2P_EscTimeouts; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    ULONG answerLength = 0;
    const UCHAR* data = ESC_SubcommandData(request);
    const ULONG length = ESC_SubcommandDataLength(request);
    const NTSTATUS status =
        waiting != nullptr ? waiting(device, data, length, request->output, request->outputLength, &answerLength, wait)
                           : handler(device, data, length, request->output, request->outputLength, &answerLength);
    SetReturned(request, answerLength < request->outputLength ? answerLength : request->outputLength);
    return status;
}

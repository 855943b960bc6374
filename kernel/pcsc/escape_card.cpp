// Escape class C3: a reader tool's commands to the card in the field, as plain frames, by the card's kind, as frames
// of chosen bits, or over the card's block protocol.
#include "pcsc/escape.h"

#include "card/card_exchange.h"
#include "card/isodep.h"
#include "core/admission.h"
#include "core/trace.h"

namespace
{

// One card command: the input after the class byte, and the caller's output.
struct CardCall
{
    PDEVICE_CONTEXT device;
    PTARGET_INFO card;
    const UCHAR* input;
    ULONG inputLength;
    PUCHAR output;
    ULONG room;
    PULONG returned;
    PCLIENT_RECORD client;
};

ULONG TimeoutOf(const CardCall& call)
{
    return ULONG(call.input[1]) | ULONG(call.input[2]) << 8;
}

const UCHAR* DataAfter(const CardCall& call, ULONG headerSize)
{
    return call.inputLength > headerSize ? call.input + headerSize : nullptr;
}

ULONG DataLengthAfter(const CardCall& call, ULONG headerSize)
{
    return call.inputLength - headerSize;
}

ULONG Bounded(ULONG length, ULONG room)
{
    return length < room ? length : room;
}

NTSTATUS ExchangeRaw(const CardCall& call)
{
    ULONG length = 0;
    const NTSTATUS status =
        CARD_ExchangeRaw(call.device, call.card, DataAfter(call, ESC_CARD_HEADER_SIZE),
                         DataLengthAfter(call, ESC_CARD_HEADER_SIZE), call.output, call.room, &length, TimeoutOf(call));
    *call.returned = Bounded(length, call.room);
    return status;
}

NTSTATUS ExchangeByCardType(const CardCall& call)
{
    ULONG length = 0;
    const NTSTATUS status = CARD_ExchangeByCardType(call.device, call.card, DataAfter(call, ESC_CARD_HEADER_SIZE),
                                                    DataLengthAfter(call, ESC_CARD_HEADER_SIZE), call.output, call.room,
                                                    &length, TimeoutOf(call), call.client);
    *call.returned = Bounded(length, call.room);
    return status;
}

// Kinds 2 and 3 answer a byte of their own in front of the card's bytes. A failure keeps the answer it produced;
// one without answer bytes returns nothing.
NTSTATUS AnswerWithHeadByte(const CardCall& call, NTSTATUS status, UCHAR head, ULONG length)
{
    if (call.room == 0 || (!NT_SUCCESS(status) && length == 0))
        return status;
    call.output[0] = head;
    *call.returned = 1 + Bounded(length, call.room - 1);
    return status;
}

PUCHAR ReplyAfterHead(const CardCall& call)
{
    return call.room > 1 ? call.output + 1 : nullptr;
}

ULONG ReplyRoomAfterHead(const CardCall& call)
{
    return call.room > 1 ? call.room - 1 : 0;
}

NTSTATUS ExchangeFrame(const CardCall& call)
{
    const BOOLEAN raw = call.input[3] != 0;
    const UCHAR validBits = call.input[4];
    UCHAR answerBits = 0;
    ULONG length = 0;
    const NTSTATUS status =
        CARD_ExchangeFrame(call.device, call.card, DataAfter(call, ESC_CARD_FRAME_HEADER_SIZE),
                           DataLengthAfter(call, ESC_CARD_FRAME_HEADER_SIZE), ReplyAfterHead(call),
                           ReplyRoomAfterHead(call), &length, raw, validBits, &answerBits, TimeoutOf(call));
    return AnswerWithHeadByte(call, status, answerBits, length);
}

// The continue flag fetches the rest of a pending answer and takes nothing else; without data and without the
// flag, one block goes with an empty information field.
NTSTATUS ExchangeBlockProtocol(const CardCall& call)
{
    const ULONG options = call.input[1];
    const BOOLEAN resume = call.input[2] != 0;
    const UCHAR* data = DataAfter(call, ESC_CARD_HEADER_SIZE);
    ULONG length = DataLengthAfter(call, ESC_CARD_HEADER_SIZE);
    if (resume && (length != 0 || options != 0))
        return STATUS_INVALID_PARAMETER;
    if (!resume && length == 0)
        data = ISODEP_EMPTY_INF;
    ULONG optionOut = 0;
    ULONG received = 0;
    const NTSTATUS status =
        CARD_ExchangeBlockProtocol(call.device, call.card, data, length, ReplyAfterHead(call), ReplyRoomAfterHead(call),
                                   &received, options, &optionOut, call.client);
    return AnswerWithHeadByte(call, status, UCHAR(optionOut), received);
}

} // namespace

NTSTATUS ESC_CardCommand(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client)
{
    *request->bytesReturned = 0;
    if (request->inputLength < ESC_CARD_HEADER_SIZE)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS (*exchange)(const CardCall&) = nullptr;
    switch (request->input[0])
    {
        case ESC_CARD_RAW: exchange = ExchangeRaw; break;
        case ESC_CARD_BY_CARD_TYPE: exchange = ExchangeByCardType; break;
        case ESC_CARD_FRAME: exchange = ExchangeFrame; break;
        case ESC_CARD_BLOCK_PROTOCOL: exchange = ExchangeBlockProtocol; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    if (request->input[0] == ESC_CARD_FRAME && request->inputLength < ESC_CARD_FRAME_HEADER_SIZE)
        return STATUS_INVALID_PARAMETER;
    if (WRK_IsReaderOwnedByOther(device, client))
    {
        DRV_TRACE(device, "escape card command refused: another client holds the reader");
        return STATUS_INVALID_DEVICE_STATE;
    }
    static_cast<void>(PCSC_SetActivationState(device, card, FALSE));
    const ULONG room = request->output != nullptr ? request->outputLength : 0;
    const CardCall call{device,          card, request->input,         request->inputLength,
                        request->output, room, request->bytesReturned, client};
    return exchange(call);
}

// The SAM's command language and the relay: BER lengths, the command envelope, the transport APDU through the
// chip, and the loop that carries out the SAM's requests until it gives its final answer.
#include "card/sam_internal.h"

#include "chip/chip_commands.h"

namespace
{

// The transport APDU's head: its class, instruction and parameters, then a zero byte and the 16-bit length.
const UCHAR TRANSPORT_HEAD[] = {0xA0, 0xDA, 0x02, 0x63, 0x00};
constexpr ULONG TRANSPORT_LENGTH_AT = 5;
constexpr ULONG TRANSPORT_HEADER_AT = 7;
constexpr ULONG STATUS_WORD_SIZE = 2;
constexpr ULONG MIN_REPLY = SAM_REPLY_HEADER_SIZE + STATUS_WORD_SIZE;
constexpr ULONG ENVELOPE_ANSWER_CAPACITY = 779;
constexpr ULONG MAX_COMMAND = SAM_MAX_PAYLOAD - 1;
constexpr ULONG REQUEST_ANSWER_OFFSET = 2;
constexpr ULONG REQUEST_ANSWER_CAPACITY = SAM_MAX_PAYLOAD - REQUEST_ANSWER_OFFSET;
constexpr ULONG LONG_LENGTH_SIZE = 3; // 82 HH LL
constexpr ULONG DATA_ANSWER_CAPACITY = 775;
constexpr ULONG PRESENCE_ANSWER_SIZE = 3;
constexpr ULONG MIN_REQUEST = 4;
const UCHAR RELAY_COMMAND_HEADER[] = {SAM_KIND_COMMAND, 0x0A, 0x01};
const UCHAR PRESENCE_COMMAND[] = {SAM_TAG_PRESENCE, 0x00};
const UCHAR CONTROL_ANSWER[SAM_CONTROL_ANSWER_SIZE] = {0x82};

// Status words of the SAM's transport answer without payload.
constexpr USHORT SW_OK = 0x9000;
constexpr USHORT SW_SECURITY = 0x6986;
constexpr USHORT SW_WRONG_PARAMETER = 0x6A86;
constexpr NTSTATUS STATUS_SAM_SECURITY = static_cast<NTSTATUS>(0xC0210009L);

// The SAM's error codes (BE 80 01 code).
constexpr NTSTATUS STATUS_SAM_ERROR_0 = static_cast<NTSTATUS>(0xC0150026L);
constexpr NTSTATUS STATUS_SAM_ERROR_6 = static_cast<NTSTATUS>(0xC0000713L);

PUCHAR PayloadArea(PDEVICE_CONTEXT device)
{
    return device->sam.request + SAM_TRANSPORT_HEAD_SIZE;
}

NTSTATUS ErrorOfCode(UCHAR code)
{
    switch (code)
    {
        case 0: return STATUS_SAM_ERROR_0;
        case 3: return STATUS_NOT_SUPPORTED;
        case 4: return STATUS_NOT_FOUND;
        case 5: return STATUS_INVALID_DEVICE_REQUEST;
        case 6: return STATUS_SAM_ERROR_6;
        case 60: return STATUS_NONCONTINUABLE_EXCEPTION;
        default: return STATUS_DATA_ERROR;
    }
}

NTSTATUS StatusWordResult(USHORT statusWord)
{
    switch (statusWord)
    {
        case SW_OK: return STATUS_SUCCESS;
        case SW_SECURITY: return STATUS_SAM_SECURITY;
        case SW_WRONG_PARAMETER: return STATUS_INVALID_PARAMETER;
        default: return STATUS_UNSUCCESSFUL;
    }
}

// The SAM's final answer to a command: BD with the command's answer, or BE with an error code.
NTSTATUS ParseFinalAnswer(const UCHAR* reply, ULONG length, PUCHAR answer, ULONG capacity, PULONG answerLength)
{
    SAM_ITEM item;
    if (length < 2 || !SAM_ReadItem(reply, length, &item))
        return STATUS_DATA_ERROR;
    if (item.tag == SAM_TAG_SUCCESS)
        return SAM_CopyAnswer(item.value, item.length, answer, capacity, answerLength);
    if (item.tag == SAM_TAG_ERROR && item.length >= 3 && item.value[0] == 0x80 && item.value[1] == 0x01)
        return ErrorOfCode(item.value[2]);
    return STATUS_DATA_ERROR;
}

// Wraps the answer built at REQUEST_ANSWER_OFFSET of the payload area as BD, length, answer; returns its length.
ULONG WrapAnswer(PDEVICE_CONTEXT device, ULONG answerLength, bool control)
{
    PUCHAR payload = PayloadArea(device);
    if (control && answerLength < 0x80)
    {
        payload[0] = SAM_TAG_SUCCESS;
        payload[1] = static_cast<UCHAR>(answerLength);
        return answerLength + 2;
    }
    RtlMoveMemory(payload + 1 + LONG_LENGTH_SIZE, payload + REQUEST_ANSWER_OFFSET, answerLength);
    payload[0] = SAM_TAG_SUCCESS;
    SAM_EncodeBerLengthFixed(answerLength, LONG_LENGTH_SIZE, payload + 1);
    return answerLength + 1 + LONG_LENGTH_SIZE;
}

struct RelayProgress
{
    ULONG failedFrames;
    UCHAR kind;
};

// Carries out one request of the SAM; the driver's answer becomes the next payload. STATUS_PENDING: go on.
NTSTATUS ServeRequest(PDEVICE_CONTEXT device, const UCHAR* request, ULONG length, RelayProgress* progress,
                      PULONG nextLength)
{
    SAM_ITEM item;
    if (length < MIN_REQUEST || !SAM_ReadItem(request, length, &item))
        return STATUS_DATA_ERROR;
    PUCHAR answer = PayloadArea(device) + REQUEST_ANSWER_OFFSET;
    ULONG answerLength = 0;
    if (progress->kind == SAM_KIND_CARD_REQUEST && item.tag == SAM_TAG_CARD_REQUEST)
    {
        UCHAR status = 0;
        const NTSTATUS result = SAM_RunCardCommand(device, item.value, item.length, answer, REQUEST_ANSWER_CAPACITY,
                                                   &answerLength, &status);
        if (!NT_SUCCESS(result))
            return result;
        if (status != 0 && ++progress->failedFrames >= SAM_FAILED_FRAME_LIMIT)
            return status == SAM_STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_SMARTCARD_IO_ERROR;
    }
    else if (progress->kind == SAM_KIND_COMMAND && item.tag == SAM_TAG_EXCHANGE)
    {
        const NTSTATUS result =
            SAM_HandleControlRequest(device, item.value, item.length, answer, REQUEST_ANSWER_CAPACITY, &answerLength);
        if (!NT_SUCCESS(result))
            return result;
    }
    else
        return STATUS_DATA_ERROR;
    *nextLength = WrapAnswer(device, answerLength, progress->kind == SAM_KIND_COMMAND);
    return STATUS_PENDING;
}

} // namespace

NTSTATUS SAM_CopyAnswer(const UCHAR* data, ULONG length, PUCHAR answer, ULONG capacity, PULONG answerLength)
{
    *answerLength = length;
    const ULONG copied = length < capacity ? length : capacity;
    if (copied != 0 && answer != data)
        RtlMoveMemory(answer, data, copied);
    return capacity < length ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// ---- BER lengths ----

ULONG SAM_BerLengthSize(LONG value)
{
    const ULONG v = static_cast<ULONG>(value);
    if (value == -1 || v < 0x80)
        return 1;
    if (v < 0x100)
        return 2;
    if (v <= 0xFFFF)
        return 3;
    if (v <= 0xFFFFFF)
        return 4;
    return 5;
}

ULONG SAM_EncodeBerLength(LONG value, PUCHAR out)
{
    if (value == -1)
    {
        out[0] = 0x80;
        return 1;
    }
    return SAM_EncodeBerLengthFixed(static_cast<ULONG>(value), SAM_BerLengthSize(value), out);
}

ULONG SAM_EncodeBerLengthFixed(ULONG value, ULONG size, PUCHAR out)
{
    if (size < 1 || size > 5)
        return 0;
    if (size == 1)
    {
        out[0] = static_cast<UCHAR>(value);
        return 1;
    }
    out[0] = static_cast<UCHAR>(0x80 + size - 1);
    for (ULONG i = 1; i < size; ++i)
        out[i] = static_cast<UCHAR>(value >> (8 * (size - 1 - i)));
    return size;
}

ULONG SAM_DecodeBerLength(const UCHAR* data, ULONG available, PULONG value)
{
    *value = 0;
    if (available == 0)
        return 0;
    const UCHAR first = data[0];
    if (first < 0x80)
    {
        *value = first;
        return 1;
    }
    if (first == 0x80)
    {
        *value = available - 1;
        return 1;
    }
    if (first > 0x84)
        return 0;
    const ULONG bytes = first - 0x80u;
    if (bytes + 1 > available)
        return 1 + bytes;
    ULONG decoded = 0;
    for (ULONG i = 1; i <= bytes; ++i)
        decoded = decoded << 8 | data[i];
    *value = decoded;
    return 1 + bytes;
}

ULONG SAM_BerLengthTotal(const UCHAR* data, ULONG available)
{
    ULONG value = 0;
    const ULONG size = SAM_DecodeBerLength(data, available, &value);
    return value + size;
}

BOOLEAN SAM_ReadItem(const UCHAR* data, ULONG available, SAM_ITEM* item)
{
    if (available < 2)
        return FALSE;
    ULONG length = 0;
    const ULONG size = SAM_DecodeBerLength(data + 1, available - 1, &length);
    if (size == 0 || 1 + size > available || length > available - 1 - size)
        return FALSE;
    *item = {data[0], data + 1 + size, length, 1 + size + length};
    return TRUE;
}

// ---- Commands ----

PUCHAR SAM_CommandSlot(PDEVICE_CONTEXT device, ULONG length)
{
    return PayloadArea(device) + 1 + SAM_BerLengthSize(static_cast<LONG>(length));
}

PUCHAR SAM_AnswerArea(PDEVICE_CONTEXT device)
{
    return device->sam.reply + SAM_REPLY_HEADER_SIZE;
}

NTSTATUS SAM_Command(PDEVICE_CONTEXT device, const UCHAR* command, ULONG length, PUCHAR answer, ULONG capacity,
                     PULONG answerLength)
{
    return SAM_SendEnvelope(device, command, length, answer, capacity, answerLength);
}

NTSTATUS SAM_SendEnvelope(PDEVICE_CONTEXT device, const UCHAR* command, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength)
{
    if (command == nullptr || length == 0 || answer == nullptr || capacity == 0 || answerLength == nullptr ||
        length > MAX_COMMAND - SAM_BerLengthSize(static_cast<LONG>(length)))
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    PUCHAR envelope = PayloadArea(device);
    const ULONG lengthSize = SAM_BerLengthSize(static_cast<LONG>(length));
    if (command != envelope + 1 + lengthSize)
        RtlMoveMemory(envelope + 1 + lengthSize, command, length);
    envelope[0] = SAM_TAG_ENVELOPE;
    SAM_EncodeBerLengthFixed(length, lengthSize, envelope + 1);
    ULONG replyLength = 0;
    const NTSTATUS result = SAM_Relay(device, RELAY_COMMAND_HEADER, envelope, 1 + lengthSize + length,
                                      SAM_AnswerArea(device), ENVELOPE_ANSWER_CAPACITY, &replyLength);
    if (result == STATUS_BUFFER_TOO_SMALL)
        return STATUS_DATA_ERROR;
    if (!NT_SUCCESS(result))
        return result;
    return ParseFinalAnswer(SAM_AnswerArea(device), replyLength, answer, capacity, answerLength);
}

NTSTATUS SAM_ExchangeData(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength)
{
    if (device == nullptr || data == nullptr || length == 0 || answer == nullptr || capacity == 0 ||
        answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    const ULONG inner = 1 + SAM_BerLengthSize(static_cast<LONG>(length)) + length;
    const ULONG command = 1 + SAM_BerLengthSize(static_cast<LONG>(inner)) + inner;
    if (command > MAX_COMMAND - SAM_BerLengthSize(static_cast<LONG>(command)))
        return STATUS_INVALID_PARAMETER;
    PUCHAR slot = SAM_CommandSlot(device, command);
    ULONG at = 0;
    slot[at++] = SAM_TAG_EXCHANGE;
    at += SAM_EncodeBerLength(static_cast<LONG>(inner), slot + at);
    slot[at++] = SAM_TAG_DATA;
    at += SAM_EncodeBerLength(static_cast<LONG>(length), slot + at);
    RtlMoveMemory(slot + at, data, length);
    ULONG got = 0;
    PUCHAR reply = SAM_AnswerArea(device);
    const NTSTATUS result = SAM_Command(device, slot, command, reply, DATA_ANSWER_CAPACITY, &got);
    if (!NT_SUCCESS(result))
        return result;
    SAM_ITEM item;
    if (got < 2 || !SAM_ReadItem(reply, got, &item) || item.tag != SAM_TAG_ANSWER)
        return STATUS_DATA_ERROR;
    return SAM_CopyAnswer(item.value, item.length, answer, capacity, answerLength);
}

VOID SAM_WipeExchange(PDEVICE_CONTEXT device)
{
    RtlSecureZeroMemory(device->sam.request, sizeof device->sam.request);
    RtlSecureZeroMemory(device->sam.reply, sizeof device->sam.reply);
}

NTSTATUS SAM_QueryCardPresence(PDEVICE_CONTEXT device, PUCHAR state)
{
    UCHAR answer[PRESENCE_ANSWER_SIZE];
    ULONG length = 0;
    const NTSTATUS result =
        SAM_Command(device, PRESENCE_COMMAND, sizeof PRESENCE_COMMAND, answer, sizeof answer, &length);
    if (!NT_SUCCESS(result))
        return result;
    if (length != PRESENCE_ANSWER_SIZE || answer[0] != SAM_TAG_ANSWER || answer[1] != 1)
        return STATUS_DATA_ERROR;
    *state = answer[2];
    return STATUS_SUCCESS;
}

// ---- The relay ----

NTSTATUS SAM_Relay(PDEVICE_CONTEXT device, const UCHAR* header, const UCHAR* payload, ULONG length, PUCHAR answer,
                   ULONG capacity, PULONG answerLength)
{
    if (ReadNoFence(&device->sam.state) < SAM_STATE_READY)
        return STATUS_PORT_DISCONNECTED;
    if (header == nullptr || payload == nullptr || length == 0 || length > SAM_MAX_PAYLOAD || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    UCHAR relayHeader[SAM_RELAY_HEADER_SIZE] = {header[0], header[1], header[2]};
    if (payload != PayloadArea(device))
        RtlMoveMemory(PayloadArea(device), payload, length);
    RelayProgress progress{};
    for (;;)
    {
        UCHAR replyHeader[SAM_REPLY_HEADER_SIZE];
        ULONG got = 0;
        NTSTATUS result = SAM_RelayExchange(device, PayloadArea(device), length, SAM_AnswerArea(device),
                                            SAM_REPLY_PAYLOAD_SIZE, &got, relayHeader, replyHeader);
        if (!NT_SUCCESS(result))
            return result;
        if (replyHeader[SAM_REPLY_PENDING] == 0)
            return SAM_CopyAnswer(SAM_AnswerArea(device), got, answer, capacity, answerLength);
        progress.kind = replyHeader[SAM_REPLY_KIND];
        result = ServeRequest(device, SAM_AnswerArea(device), got, &progress, &length);
        if (result != STATUS_PENDING)
            return result;
        relayHeader[0] = progress.kind;
    }
}

NTSTATUS SAM_RelayExchange(PDEVICE_CONTEXT device, const UCHAR* payload, ULONG length, PUCHAR answer, ULONG capacity,
                           PULONG answerLength, const UCHAR* relayHeader, PUCHAR replyHeader)
{
    if (device == nullptr || payload == nullptr || answer == nullptr || answerLength == nullptr ||
        relayHeader == nullptr || replyHeader == nullptr || length > SAM_MAX_PAYLOAD)
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    PSAM_STATE sam = &device->sam;
    RtlCopyMemory(sam->request, TRANSPORT_HEAD, sizeof TRANSPORT_HEAD);
    sam->request[TRANSPORT_LENGTH_AT] = static_cast<UCHAR>((length + SAM_RELAY_HEADER_SIZE) >> 8);
    sam->request[TRANSPORT_LENGTH_AT + 1] = static_cast<UCHAR>(length + SAM_RELAY_HEADER_SIZE);
    RtlCopyMemory(sam->request + TRANSPORT_HEADER_AT, relayHeader, SAM_RELAY_HEADER_SIZE);
    if (payload != PayloadArea(device))
        RtlMoveMemory(PayloadArea(device), payload, length);
    RtlZeroMemory(PayloadArea(device) + length, SAM_TRANSPORT_TAIL_SIZE);
    ULONG got = 0;
    const NTSTATUS result =
        SAM_Transmit(device, sam->request, SAM_TRANSPORT_HEAD_SIZE + length + SAM_TRANSPORT_TAIL_SIZE, sam->reply,
                     sizeof sam->reply, &got, relayHeader[0] != SAM_KIND_COMMAND);
    if (!NT_SUCCESS(result))
    {
        // A new command that the SAM did not take: it may have lost its session.
        if (relayHeader[0] == SAM_KIND_COMMAND)
            SAM_Restart(device);
        return result;
    }
    if (got < MIN_REPLY)
        return STATUS_DATA_ERROR;
    if (sam->reply[SAM_REPLY_PENDING] == 0)
        WriteNoFence(&sam->state, SAM_STATE_READY);
    RtlCopyMemory(replyHeader, sam->reply, SAM_REPLY_HEADER_SIZE);
    const ULONG payloadLength = got - MIN_REPLY;
    if (payloadLength == 0)
        return StatusWordResult(static_cast<USHORT>(sam->reply[got - 2] << 8 | sam->reply[got - 1]));
    return SAM_CopyAnswer(sam->reply + SAM_REPLY_HEADER_SIZE, payloadLength, answer, capacity, answerLength);
}

NTSTATUS SAM_Transmit(PDEVICE_CONTEXT device, const UCHAR* apdu, ULONG length, PUCHAR answer, ULONG capacity,
                      PULONG answerLength, BOOLEAN longTimeout)
{
    PSAM_STATE sam = &device->sam;
    if (ReadNoFence(&sam->state) < SAM_STATE_READY)
        return STATUS_PORT_DISCONNECTED;
    WriteNoFence(&sam->state, SAM_STATE_RELAYING);
    // The SAM may drive a card for a long while before it answers a request of its own.
    if (longTimeout)
        device->config.samTimeoutMs = device->config.Timeout010;
    const NTSTATUS result = CHIP_ExchangeWithSam(device, apdu, length, answer, capacity, answerLength, nullptr);
    if (longTimeout)
        device->config.samTimeoutMs = device->config.Timeout007;
    return result;
}

NTSTATUS SAM_HandleControlRequest(PDEVICE_CONTEXT device, const UCHAR* value, ULONG length, PUCHAR answer,
                                  ULONG capacity, PULONG answerLength)
{
    if (value == nullptr || length < 2 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (value[1] != 0)
        return STATUS_DATA_ERROR;
    switch (value[0])
    {
        case SAM_CONTROL_HOLD: WriteNoFence(&device->sam.sessionHeld, SAM_SESSION_HELD); break;
        case SAM_CONTROL_RELEASE:
        case SAM_CONTROL_RELEASE_2: WriteNoFence(&device->sam.sessionHeld, 0); break;
        case SAM_CONTROL_RESTART:
        case SAM_CONTROL_RESTART_2: SAM_Restart(device); break;
        default: return STATUS_DATA_ERROR;
    }
    return SAM_CopyAnswer(CONTROL_ANSWER, sizeof CONTROL_ANSWER, answer, capacity, answerLength);
}

// The transparent session's objects that act on the field and the card: RF off and on, the protocol switch, the
// framing settings, transmit, receive and transceive with the reply objects of a received frame; and the
// value-block command with its increment and decrement objects.
#include "pcsc/pcsc_transparent.h"

#include "card/card.h"
#include "card/card_frames.h"
#include "card/card_mifare.h"
#include "card/card_type_a.h"
#include "card/card_type_b.h"
#include "card/isodep.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"

namespace
{

constexpr ULONG kTagRfOn = 0x84;
constexpr ULONG kTagSwitch = 0x8F;
constexpr ULONG kTagValidBits = 0x92;
constexpr ULONG kTagResponseStatus = 0x96;
constexpr ULONG kTagResponseData = 0x97;

// Card-layer failures as an object's result: nobody answered, or anything else.
PCSC_TS_RESULT ResultOf(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        return PCSC_TS_OK;
    return status == STATUS_NO_MEDIA ? PCSC_TS_NO_CARD : PCSC_TS_FAILED;
}

} // namespace

PCSC_TS_RESULT PCSC_TsRfSwitch(PCSC_TS_CALL* call)
{
    if (call->valueLength != 0)
        return PCSC_TS_WRONG_LENGTH;
    const BOOLEAN on = PCSC_TsTagOf(call->object) == kTagRfOn;
    return NT_SUCCESS(CHIP_SetRfField(call->device, on, 0, call->client)) ? PCSC_TS_OK : PCSC_TS_FAILED;
}

// ---- Protocol switch ----

namespace
{

// The field off and on again with the technology's defaults, so that the card starts from power-up.
PCSC_TS_RESULT RestartField(PCSC_TS_CALL* call, ULONG technology)
{
    if (!NT_SUCCESS(CHIP_SetRfField(call->device, FALSE, CHIP_RF_USUAL_OFF_DELAY, call->client)))
        return PCSC_TS_FAILED;
    if (!CHIP_LoadProtocolDefaults(call->device, technology))
        return PCSC_TS_FAILED;
    return NT_SUCCESS(CHIP_SetRfField(call->device, TRUE, 0, call->client)) ? PCSC_TS_OK : PCSC_TS_FAILED;
}

// Layer 2 only: the technology's defaults and the field on.
PCSC_TS_RESULT PrepareLayer(PCSC_TS_CALL* call, ULONG technology)
{
    if (!CHIP_LoadProtocolDefaults(call->device, technology))
        return PCSC_TS_FAILED;
    return NT_SUCCESS(CHIP_SetRfField(call->device, TRUE, 0, call->client)) ? PCSC_TS_OK : PCSC_TS_FAILED;
}

PCSC_TS_RESULT ActivateTypeA(PCSC_TS_CALL* call, BOOLEAN protocol, bool answer)
{
    const UCHAR kAnswerSize = 3;
    if (answer && call->room < kAnswerSize)
        return PCSC_TS_NO_ROOM;
    PCSC_TS_RESULT result = RestartField(call, TECHNOLOGY_TYPE_A);
    if (!PCSC_TsIsSuccess(result))
        return result;
    result = ResultOf(CARD_ActivateTypeA(call->device, protocol, call->card, call->client, POLL_MODE_ACTIVATE));
    if (!PCSC_TsIsSuccess(result) || !answer)
        return result;
    return PCSC_TsPutObject(call->output, call->room, kTagSwitch, &call->card->identity.typeA.ucSak, 1,
                            &call->outputLength);
}

PCSC_TS_RESULT ActivateTypeB(PCSC_TS_CALL* call, bool answer)
{
    constexpr ULONG kProtocolInfo = 9; // the ATQB's three protocol bytes
    constexpr ULONG kProtocolInfoSize = 3;
    if (answer && call->room < 2 + kProtocolInfoSize)
        return PCSC_TS_NO_ROOM;
    PCSC_TS_RESULT result = RestartField(call, TECHNOLOGY_TYPE_B);
    if (!PCSC_TsIsSuccess(result))
        return result;
    const PCSC_SESSION_STATE& session = *PCSC_TsSession(call->device);
    NTSTATUS status;
    if ((session.ulSessionFlags & PCSC_TS_FLAG_ATTRIB) != 0)
    {
        CARD_TYPE_B_ATTRIB_PARAMS attrib{};
        RtlCopyMemory(attrib.params, session.AttribParams, sizeof attrib.params);
        status = CARD_ActivateTypeB(call->device, nullptr, &attrib, call->card, call->client, POLL_MODE_ACTIVATE);
    }
    else
        status = CARD_PollTypeB(call->device, nullptr, call->card, call->client);
    result = ResultOf(status);
    if (!PCSC_TsIsSuccess(result) || !answer)
        return result;
    return PCSC_TsPutObject(call->output, call->room, kTagSwitch, call->card->identity.typeB.Atqb + kProtocolInfo,
                            kProtocolInfoSize, &call->outputLength);
}

PCSC_TS_RESULT ActivateQantor(PCSC_TS_CALL* call)
{
    const PCSC_TS_RESULT result = RestartField(call, TECHNOLOGY_QANTOR);
    if (!PCSC_TsIsSuccess(result))
        return result;
    return ResultOf(CARD_PollQantor(call->device, nullptr, call->card, call->client));
}

constexpr USHORT Switch(UCHAR protocol, UCHAR layer)
{
    return USHORT(protocol << 8 | layer);
}

} // namespace

PCSC_TS_RESULT PCSC_TsProtocolSwitch(PCSC_TS_CALL* call)
{
    if (call->valueLength != 2)
        return PCSC_TS_WRONG_LENGTH;
    const UCHAR* value = call->object->value;
    switch (Switch(value[0], value[1]))
    {
        case Switch(0x00, 0x02): return PrepareLayer(call, TECHNOLOGY_TYPE_A);
        case Switch(0x00, 0x03): return ActivateTypeA(call, FALSE, true);
        case Switch(0x00, 0x04): return ActivateTypeA(call, TRUE, false);
        case Switch(0x01, 0x02): return PrepareLayer(call, TECHNOLOGY_TYPE_B);
        case Switch(0x01, 0x03): return ActivateTypeB(call, true);
        case Switch(0x01, 0x04): return ActivateTypeB(call, false);
        case Switch(0x03, 0x00): return PrepareLayer(call, TECHNOLOGY_QANTOR);
        case Switch(0x03, 0x01): return ActivateQantor(call);
        default: return PCSC_TS_NOT_ALLOWED;
    }
}

// ---- Framing ----

PCSC_TS_RESULT PCSC_TsSetFlags(PCSC_TS_CALL* call)
{
    if (call->valueLength != 2)
        return PCSC_TS_WRONG_LENGTH;
    const UCHAR* value = call->object->value;
    constexpr UCHAR kFlagBits = 0x1F;
    if (value[0] != 0 || (value[1] & ~kFlagBits) != 0)
        return PCSC_TS_NOT_ALLOWED;
    // A flag set means the application does that part itself: the chip's help goes off.
    const UCHAR flags = value[1];
    PDEVICE_CONTEXT device = call->device;
    CHIP_SetSetting(device, CARD_SETTING_TX_CRC, (flags & 0x01) == 0 ? 1 : 0);
    CHIP_SetSetting(device, CARD_SETTING_RX_CRC, (flags & 0x02) == 0 ? 1 : 0);
    CHIP_SetSetting(device, CARD_SETTING_4, (flags & 0x04) == 0 ? 1 : 0);
    CHIP_SetSetting(device, CARD_SETTING_5, (flags & 0x08) == 0 ? 1 : 0);
    PCSC_TsSession(device)->bProtocolHandling = (flags & 0x10) == 0 ? 1 : 0;
    return PCSC_TS_OK;
}

PCSC_TS_RESULT PCSC_TsSetBitFraming(PCSC_TS_CALL* call)
{
    if (call->valueLength != 1)
        return PCSC_TS_WRONG_LENGTH;
    const UCHAR framing = call->object->value[0];
    constexpr UCHAR kReservedBits = 0xE8; // bit 4 is allowed, and changes nothing
    if ((framing & kReservedBits) != 0)
        return PCSC_TS_NOT_ALLOWED;
    const UCHAR bits = framing & 0x07;
    CHIP_SetSetting(call->device, CARD_SETTING_TX_LAST_BITS, bits == 0 ? 8 : bits);
    return PCSC_TS_OK;
}

PCSC_TS_RESULT PCSC_TsSetReceiveFraming(PCSC_TS_CALL* call)
{
    return call->valueLength == 1 ? PCSC_TS_OK : PCSC_TS_WRONG_LENGTH;
}

// ---- Frames ----

namespace
{

constexpr ULONG kFullByte = 8;
constexpr ULONG kRfStatusCrcError = 0x02;

// The three objects of a received frame: the last byte's valid bits, the response status, the data.
PCSC_TS_RESULT PutReceiveObjects(PCSC_TS_CALL* call, const UCHAR* frame, ULONG length, ULONG rfStatus, UCHAR validBits)
{
    const UCHAR bits = length == 0 || validBits >= kFullByte ? 0 : validBits;
    const UCHAR status[2] = {
        UCHAR(((rfStatus & CHIP_RF_STATUS_PARTIAL_BYTE) != 0 ? 0x01 : 0) |
              ((rfStatus & CARD_RF_STATUS_COLLISION) != 0 ? 0x02 : 0) | ((rfStatus & kRfStatusCrcError) != 0 ? 0x04 : 0)),
        UCHAR((rfStatus & CARD_RF_STATUS_COLLISION) != 0 ? bits + 1 : 0)};
    ULONG written = 0;
    ULONG size = 0;
    PCSC_TS_RESULT result = PCSC_TsPutObject(call->output, call->room, kTagValidBits, &bits, 1, &size);
    written += size;
    if (PCSC_TsIsSuccess(result))
        result = PCSC_TsPutObject(call->output + written, call->room - written, kTagResponseStatus, status,
                                  sizeof status, &size);
    written += size;
    if (PCSC_TsIsSuccess(result))
        result = PCSC_TsPutObject(call->output + written, call->room - written, kTagResponseData, frame, length, &size);
    written += size;
    if (PCSC_TsIsSuccess(result))
        call->outputLength = written;
    return result;
}

PCSC_TS_RESULT ExchangeRaw(PCSC_TS_CALL* call, const UCHAR* frame, ULONG length)
{
    UCHAR answer[PCSC_TS_FRAME_SIZE];
    ULONG received = 0;
    ULONG rfStatus = 0;
    UCHAR validBits = 0;
    const NTSTATUS status = CHIP_ExchangeWithCard(call->device, frame, length, answer, sizeof answer, &received,
                                                  &rfStatus, &validBits, PCSC_TsTakeExchangeTimeout(call->device));
    if (!NT_SUCCESS(status))
        return ResultOf(status);
    return PutReceiveObjects(call, answer, received, rfStatus, validBits);
}

// One ISO-DEP request on the card's own context; the block protocol keeps its own waiting times.
PCSC_TS_RESULT ExchangeIsoDep(PCSC_TS_CALL* call)
{
    constexpr ULONG kResponseHeaderRoom = 6;
    if (call->room < kResponseHeaderRoom)
        return PCSC_TS_NO_ROOM;
    PCSC_TsTakeExchangeTimeout(call->device);
    PISODEP_CONTEXT context = &call->device->worker.isoDepInitiator;
    NTSTATUS status = ISODEP_InitContext(context, call->card, call->device->device, call->client);
    ULONG received = 0;
    PUCHAR answer = call->output + kResponseHeaderRoom;
    if (NT_SUCCESS(status))
        status = ISODEP_Transceive(context, call->object->value, call->valueLength, answer,
                                   call->room - kResponseHeaderRoom, &received);
    if (!NT_SUCCESS(status))
        return ResultOf(status);
    return PCSC_TsPutObject(call->output, call->room, kTagResponseData, answer, received, &call->outputLength);
}

// The frame with the PCB, and the CID when the PCB says one follows, in front of the value.
constexpr UCHAR kPcbCidFollows = 0x08;
constexpr UCHAR kDefaultFrameCid = 0x02;

PCSC_TS_RESULT TransceiveWithPcb(PCSC_TS_CALL* call)
{
    const PCSC_SESSION_STATE& session = *PCSC_TsSession(call->device);
    UCHAR frame[PCSC_TS_FRAME_SIZE];
    ULONG length = 0;
    frame[length++] = session.ucPcb;
    if ((session.ucPcb & kPcbCidFollows) != 0)
        frame[length++] = (session.ulSessionFlags & PCSC_TS_FLAG_CID) != 0 ? session.ucSessionCid : kDefaultFrameCid;
    if (call->valueLength > sizeof frame - length)
        return PCSC_TS_WRONG_DATA;
    RtlCopyMemory(frame + length, call->object->value, call->valueLength);
    return ExchangeRaw(call, frame, length + call->valueLength);
}

} // namespace

PCSC_TS_RESULT PCSC_TsTransmit(PCSC_TS_CALL* call)
{
    if (call->valueLength == 0)
        return PCSC_TS_WRONG_LENGTH;
    ULONG received = 0;
    return ResultOf(CHIP_ExchangeWithCard(call->device, call->object->value, call->valueLength, nullptr, 0, &received,
                                          nullptr, nullptr, 0));
}

PCSC_TS_RESULT PCSC_TsReceive(PCSC_TS_CALL* call)
{
    if (call->valueLength != 0)
        return PCSC_TS_WRONG_LENGTH;
    return ExchangeRaw(call, nullptr, 0);
}

PCSC_TS_RESULT PCSC_TsTransceive(PCSC_TS_CALL* call)
{
    if (call->valueLength == 0)
        return PCSC_TS_WRONG_LENGTH;
    const PCSC_SESSION_STATE& session = *PCSC_TsSession(call->device);
    const bool pcbSet = (session.ulSessionFlags & PCSC_TS_FLAG_PCB) != 0;
    if (session.bProtocolHandling && !pcbSet)
        return ExchangeIsoDep(call);
    if (pcbSet)
        return TransceiveWithPcb(call);
    if (call->valueLength > PCSC_TS_FRAME_SIZE)
        return PCSC_TS_WRONG_DATA;
    return ExchangeRaw(call, call->object->value, call->valueLength);
}

// ---- The value-block command ----

namespace
{

constexpr ULONG kTagIncrement = 0xA0;
constexpr ULONG kTagDecrement = 0xA1;
constexpr ULONG kTagBlock = 0x80;
constexpr ULONG kTagValue = 0x81;
constexpr ULONG kMaxValueLength = 4;
constexpr ULONG kMaxCopyBlocks = 255;
constexpr UCHAR kInsIncrement = 0xD4;
constexpr UCHAR kInsDecrement = 0xD8;

struct ValueOperation
{
    bool hasBlock = false;
    UCHAR block = 0;
    UCHAR copies[kMaxCopyBlocks] = {};
    ULONG copyCount = 0;
    const UCHAR* value = nullptr;
    ULONG valueLength = 0;
};

// Mifare kinds whose blocks need an authentication: they must name the block.
bool IsAuthenticatedKind(UCHAR subtype)
{
    return (subtype >= CARD_SUBTYPE_MIFARE_1K && subtype <= CARD_SUBTYPE_MIFARE_MINI) ||
           (subtype >= CARD_SUBTYPE_MIFARE_PLUS_2K_SL1 && subtype <= CARD_SUBTYPE_MIFARE_PLUS_4K_SL2);
}

// The inner objects: the block, the blocks to copy the result to, the value.
NTSTATUS ReadValueOperation(const UCHAR* data, ULONG length, ValueOperation* operation)
{
    if (length == 0)
        return STATUS_INVALID_PARAMETER;
    const UCHAR* cursor = data;
    ULONG remaining = length;
    while (remaining != 0)
    {
        PCSC_TS_OBJECT inner;
        if (!PCSC_TsIsSuccess(PCSC_TsParseObject(&cursor, &inner, &remaining)))
            return STATUS_INVALID_PARAMETER;
        const ULONG tag = PCSC_TsTagOf(&inner);
        const ULONG size = PCSC_TsValueLength(&inner);
        if (tag == kTagBlock && size == 1)
        {
            if (!operation->hasBlock)
            {
                operation->hasBlock = true;
                operation->block = inner.value[0];
            }
            else if (operation->copyCount < kMaxCopyBlocks)
                operation->copies[operation->copyCount++] = inner.value[0];
            else
                return STATUS_INVALID_PARAMETER;
        }
        else if (tag == kTagValue && operation->value == nullptr && size >= 1 && size <= kMaxValueLength)
        {
            operation->value = inner.value;
            operation->valueLength = size;
        }
        else
            return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

bool Succeeded(PCSC_RESULT result)
{
    return PCSC_IsStatusResult(result) ? result == PCSC_OK : NT_SUCCESS(NTSTATUS(result));
}

PCSC_RESULT CopyResult(PDEVICE_CONTEXT device, PTARGET_INFO card, const ValueOperation& operation)
{
    const UCHAR unused[kMaxValueLength] = {};
    for (ULONG i = 0; i < operation.copyCount; ++i)
    {
        UCHAR ack = 0xFF;
        if (!NT_SUCCESS(CARD_MifareRestoreTransfer(device, card, operation.block, operation.copies[i], unused, &ack)))
            return PCSC_StatusToSw(ack);
    }
    return PCSC_OK;
}

PCSC_RESULT RunValueOperation(PDEVICE_CONTEXT device, PTARGET_INFO card, bool increment, const UCHAR* data,
                              ULONG length, PCLIENT_RECORD client)
{
    ValueOperation operation;
    if (!NT_SUCCESS(ReadValueOperation(data, length, &operation)))
        return PCSC_RESULT(STATUS_INVALID_PARAMETER);
    const UCHAR subtype = card->identity.ucSubtype;
    if (operation.value == nullptr || (!operation.hasBlock && IsAuthenticatedKind(subtype)))
        return PCSC_RESULT(STATUS_INVALID_PARAMETER);
    if (operation.copyCount != 0 && !IsAuthenticatedKind(subtype))
        return PCSC_ERR_CONDITIONS;

    UCHAR apdu[5 + kMaxValueLength] = {0xFF, increment ? kInsIncrement : kInsDecrement, 0x00, operation.block,
                                       UCHAR(operation.valueLength)};
    RtlCopyMemory(apdu + 5, operation.value, operation.valueLength);
    UCHAR reply[2] = {};
    ULONG replyLength = 0;
    const PCSC_RESULT result =
        PCSC_RunInstruction(device, card, apdu, 5 + operation.valueLength, reply, sizeof reply, &replyLength, client);
    if (!Succeeded(result))
        return result;
    return CopyResult(device, card, operation);
}

} // namespace

PCSC_RESULT PCSC_TsValueCommand(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* data, ULONG dataLength,
                                PCLIENT_RECORD client)
{
    if (data == nullptr || dataLength == 0)
        return PCSC_RESULT(STATUS_INVALID_PARAMETER);
    const UCHAR* cursor = data;
    ULONG remaining = dataLength;
    while (remaining != 0)
    {
        PCSC_TS_OBJECT object;
        if (!PCSC_TsIsSuccess(PCSC_TsParseObject(&cursor, &object, &remaining)))
            return PCSC_RESULT(STATUS_INVALID_PARAMETER);
        const ULONG tag = PCSC_TsTagOf(&object);
        if (tag != kTagIncrement && tag != kTagDecrement)
            return PCSC_RESULT(STATUS_INVALID_PARAMETER);
        const PCSC_RESULT result =
            RunValueOperation(device, card, tag == kTagIncrement, object.value, PCSC_TsValueLength(&object), client);
        if (!Succeeded(result))
            return result;
    }
    return PCSC_OK;
}

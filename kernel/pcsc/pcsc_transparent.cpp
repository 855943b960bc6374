// The transparent session: the C2 command, its run over the data objects, the session objects (version, start, end,
// timer) and the Get and Set Parameter objects.
#include "pcsc/pcsc_transparent.h"

#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/trace.h"
#include "core/worker.h"
#include "pcsc/pcsc_session.h"

namespace
{

// The C0 object that opens every reply: C0 03 E SW1 SW2.
constexpr UCHAR kErrorObjectTag = 0xC0;
constexpr ULONG kErrorObjectSize = 5;
constexpr ULONG kMostObjects = 255;
// Zero bytes behind the command's data in the working copy: a tag or length that runs past the data reads zeros.
constexpr ULONG kWorkingSlack = 128;
constexpr ULONG kDefaultExchangeMs = 1000;

constexpr ULONG TypeBit(ULONG type)
{
    return 1u << type;
}
constexpr ULONG kManage = TypeBit(PCSC_TS_MANAGE_SESSION);
constexpr ULONG kExchange = TypeBit(PCSC_TS_TRANSPARENT_EXCHANGE);
constexpr ULONG kSwitch = TypeBit(PCSC_TS_SWITCH_PROTOCOL);
constexpr ULONG kAnyType = kManage | kExchange | kSwitch;

constexpr ULONG kTagVersion = 0x80;
constexpr ULONG kTagReceive = 0x94;
constexpr ULONG kTagTransceive = 0x95;
constexpr ULONG kTagTimer = 0x5F46;
constexpr ULONG kTagGetParameter = 0xFF6D;

bool SessionOpen(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&PCSC_TsSession(device)->bSessionOpen) != 0;
}

// ---- Session objects ----

constexpr ULONG kVersionValueLength = 3;

PCSC_TS_RESULT Version(PCSC_TS_CALL* call)
{
    if (call->valueLength != kVersionValueLength)
        return PCSC_TS_WRONG_LENGTH;
    const VENDOR_ATTR& vendor = call->device->pcsc.smartcardExtension.VendorAttr;
    const UCHAR version[kVersionValueLength] = {UCHAR(vendor.IfdVersion.VersionMajor),
                                                UCHAR(vendor.IfdVersion.VersionMinor),
                                                UCHAR(vendor.IfdVersion.BuildNumber)};
    return PCSC_TsPutObject(call->output, call->room, kTagVersion, version, sizeof version, &call->outputLength);
}

PCSC_TS_RESULT StartSession(PCSC_TS_CALL* call)
{
    if (call->valueLength != 0)
        return PCSC_TS_WRONG_LENGTH;
    PDEVICE_CONTEXT device = call->device;
    if (SessionOpen(device))
        return PCSC_TS_OK;
    PPCSC_SESSION_STATE session = PCSC_TsSession(device);
    PCSC_TsResetSession(device);
    session->ucSavedFsdi = call->card->ucFsdi;
    session->lSavedTxBitRate = CHIP_GetSetting(device, CHIP_ITEM_TX_RATE);
    session->lSavedRxBitRate = CHIP_GetSetting(device, CHIP_ITEM_RX_RATE);
    WriteUCharNoFence(&session->bSessionOpen, 1);
    return PCSC_TS_OK;
}

PCSC_TS_RESULT EndSession(PCSC_TS_CALL* call)
{
    if (call->valueLength != 0)
        return PCSC_TS_WRONG_LENGTH;
    PCSC_TsEndSession(call->device);
    return PCSC_TS_OK;
}

constexpr ULONG kTimerValueLength = 4;

PCSC_TS_RESULT Timer(PCSC_TS_CALL* call)
{
    if (call->valueLength != kTimerValueLength)
        return PCSC_TS_WRONG_LENGTH;
    const UCHAR* value = call->object->value;
    const ULONG microseconds = ULONG(value[0]) | ULONG(value[1]) << 8 | ULONG(value[2]) << 16 | ULONG(value[3]) << 24;
    const ULONG milliseconds = microseconds / 1000;
    PPCSC_SESSION_STATE session = PCSC_TsSession(call->device);
    // The timer only delays the next RF object: a longer wait is cut, not refused.
    session->ulTimerMs = milliseconds < PCSC_TS_MAX_TIMER_MS ? milliseconds : PCSC_TS_MAX_TIMER_MS;
    session->bTimerPending = 1;
    return PCSC_TS_OK;
}

// Waits the pending timer before an object other than a receive or transceive (which take it as their time-out).
// The wait ends early when the device goes.
VOID RunPendingDelay(PDEVICE_CONTEXT device, ULONG tag)
{
    PPCSC_SESSION_STATE session = PCSC_TsSession(device);
    if (!session->bTimerPending || tag == kTagReceive || tag == kTagTransceive)
        return;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(session->ulTimerMs) * 10000;
    KeWaitForSingleObject(&device->removalEvent, Executive, KernelMode, FALSE, &timeout);
    session->bTimerPending = 0;
}

// ---- Get Parameter and Set Parameter ----

constexpr UCHAR kParamFsdi = 0x01;
constexpr UCHAR kParamFsci = 0x02;
constexpr UCHAR kParamFwti = 0x03;
constexpr UCHAR kParamHighestSpeed = 0x04;
constexpr UCHAR kParamSpeed = 0x05;
constexpr UCHAR kParamPcb = 0x07;
constexpr UCHAR kParamCid = 0x08;
constexpr UCHAR kParamAttrib = 0x0A;
constexpr UCHAR kSpeedsTo848 = 0x1B; // both directions up to 848 kbit/s, as the speed parameter codes them
constexpr UCHAR kSpeedsTo424 = 0x12;
constexpr UCHAR kNoCidSet = 0x02;
constexpr UCHAR kMaxSessionCid = 14;

// The value of one parameter the application may read; 6A 81 for one it may not.
PCSC_TS_RESULT ReadParameter(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG tag, PUCHAR value, PULONG length)
{
    const PCSC_SESSION_STATE& session = *PCSC_TsSession(device);
    *length = 1;
    switch (tag)
    {
        case kParamFsdi: value[0] = card->ucFsdi; return PCSC_TS_OK;
        case kParamFsci: value[0] = card->ucFsci; return PCSC_TS_OK;
        case kParamFwti: value[0] = card->ucFwi; return PCSC_TS_OK;
        case kParamHighestSpeed: value[0] = CHIP_Supports848Kbps(device) ? kSpeedsTo848 : kSpeedsTo424; return PCSC_TS_OK;
        case kParamSpeed:
        {
            const ULONG send = PCSC_BitRateToSpeedCode(ULONG(CHIP_GetSetting(device, CHIP_ITEM_TX_RATE)));
            const ULONG receive = PCSC_BitRateToSpeedCode(ULONG(CHIP_GetSetting(device, CHIP_ITEM_RX_RATE)));
            // 106 kbit/s has no code of its own in this parameter.
            if (send == 0 || receive == 0)
                return PCSC_TS_WRONG_DATA;
            value[0] = UCHAR(send + 8 * receive);
            return PCSC_TS_OK;
        }
        case kParamPcb: value[0] = (session.ulSessionFlags & PCSC_TS_FLAG_PCB) != 0 ? session.ucPcb : 0; return PCSC_TS_OK;
        case kParamCid:
            value[0] = (session.ulSessionFlags & PCSC_TS_FLAG_CID) != 0 ? session.ucSessionCid : kNoCidSet;
            return PCSC_TS_OK;
        case kParamAttrib:
            *length = PCSC_TS_ATTRIB_PARAMS;
            if ((session.ulSessionFlags & PCSC_TS_FLAG_ATTRIB) != 0)
                RtlCopyMemory(value, session.AttribParams, PCSC_TS_ATTRIB_PARAMS);
            else
                RtlZeroMemory(value, PCSC_TS_ATTRIB_PARAMS);
            return PCSC_TS_OK;
        default: return PCSC_TS_NOT_ALLOWED;
    }
}

PCSC_TS_RESULT GetParameter(PCSC_TS_CALL* call)
{
    if (call->valueLength == 0)
        return PCSC_TS_WRONG_LENGTH;
    const UCHAR* cursor = call->object->value;
    ULONG remaining = call->valueLength;
    ULONG written = 0;
    while (remaining != 0)
    {
        PCSC_TS_OBJECT request;
        PCSC_TS_RESULT result = PCSC_TsParseObject(&cursor, &request, &remaining);
        if (!PCSC_TsIsSuccess(result))
            return result;
        if (PCSC_TsValueLength(&request) != 0)
            return PCSC_TS_WRONG_DATA;
        UCHAR value[PCSC_TS_ATTRIB_PARAMS];
        ULONG length = 0;
        const ULONG tag = PCSC_TsTagOf(&request);
        result = ReadParameter(call->device, call->card, tag, value, &length);
        ULONG objectSize = 0;
        if (PCSC_TsIsSuccess(result))
            result = PCSC_TsPutObject(call->output + written, call->room - written, tag, value, length, &objectSize);
        if (!PCSC_TsIsSuccess(result))
            return result;
        written += objectSize;
    }
    // The header goes in front of the objects once their length is known.
    return PCSC_TsPutObject(call->output, call->room, kTagGetParameter, call->output, written, &call->outputLength);
}

PCSC_TS_RESULT SetSpeed(PDEVICE_CONTEXT device, UCHAR value)
{
    constexpr ULONG kSpeed848 = 3;
    const ULONG send = value & 0x3;
    const ULONG receive = (value >> 3) & 0x3;
    const bool no848 = !CHIP_Supports848Kbps(device);
    if (send == 0 || receive == 0 || (no848 && (send == kSpeed848 || receive == kSpeed848)))
        return PCSC_TS_WRONG_DATA;
    CHIP_SetRfTechnology(device, LONG(PCSC_SpeedCodeToBitRate(send)), LONG(PCSC_SpeedCodeToBitRate(receive)));
    return PCSC_TS_OK;
}

PCSC_TS_RESULT WriteParameter(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG tag, const UCHAR* value, ULONG length)
{
    PPCSC_SESSION_STATE session = PCSC_TsSession(device);
    const ULONG expected = tag == kParamAttrib ? PCSC_TS_ATTRIB_PARAMS : 1;
    const bool known = tag >= kParamFsdi && tag <= 0x0B;
    if (known && length != expected)
        return PCSC_TS_WRONG_DATA;
    switch (tag)
    {
        case kParamFsdi: card->ucFsdi = value[0]; return PCSC_TS_OK;
        case kParamSpeed: return SetSpeed(device, value[0]);
        case kParamPcb:
            session->ucPcb = value[0];
            session->ulSessionFlags |= PCSC_TS_FLAG_PCB;
            return PCSC_TS_OK;
        case kParamCid:
            if (value[0] > kMaxSessionCid)
                return PCSC_TS_WRONG_DATA;
            session->ucSessionCid = value[0];
            session->ulSessionFlags |= PCSC_TS_FLAG_CID;
            return PCSC_TS_OK;
        case kParamAttrib:
            RtlCopyMemory(session->AttribParams, value, PCSC_TS_ATTRIB_PARAMS);
            session->ulSessionFlags |= PCSC_TS_FLAG_ATTRIB;
            return PCSC_TS_OK;
        default: return PCSC_TS_NOT_ALLOWED; // read-only, or not offered
    }
}

PCSC_TS_RESULT SetParameter(PCSC_TS_CALL* call)
{
    if (call->valueLength == 0)
        return PCSC_TS_WRONG_LENGTH;
    const UCHAR* cursor = call->object->value;
    ULONG remaining = call->valueLength;
    while (remaining != 0)
    {
        PCSC_TS_OBJECT parameter;
        PCSC_TS_RESULT result = PCSC_TsParseObject(&cursor, &parameter, &remaining);
        if (PCSC_TsIsSuccess(result))
            result = WriteParameter(call->device, call->card, PCSC_TsTagOf(&parameter), parameter.value,
                                    PCSC_TsValueLength(&parameter));
        if (!PCSC_TsIsSuccess(result))
            return result;
    }
    return PCSC_TS_OK;
}

// ---- The objects ----

struct ObjectRow
{
    ULONG tag;
    ULONG types; // command types that take it
    bool needsSession;
    PCSC_TS_RESULT (*handle)(PCSC_TS_CALL* call);
};

constexpr ObjectRow kObjects[] = {
    {kTagVersion, kManage, false, Version},
    {0x81, kManage, false, StartSession},
    {0x82, kManage, false, EndSession},
    {0x83, kManage, true, PCSC_TsRfSwitch},
    {0x84, kManage, true, PCSC_TsRfSwitch},
    {kTagTimer, kManage | kExchange, true, Timer},
    {0x8F, kSwitch, true, PCSC_TsProtocolSwitch},
    {0x90, kExchange, true, PCSC_TsSetFlags},
    {0x91, kExchange, true, PCSC_TsSetBitFraming},
    {0x92, kExchange, true, PCSC_TsSetReceiveFraming},
    {0x93, kExchange, true, PCSC_TsTransmit},
    {kTagReceive, kExchange, true, PCSC_TsReceive},
    {kTagTransceive, kExchange, true, PCSC_TsTransceive},
    {kTagGetParameter, kAnyType, true, GetParameter},
    {0xFF6E, kAnyType, true, SetParameter},
};

const ObjectRow* FindObject(ULONG tag)
{
    for (const ObjectRow& row : kObjects)
    {
        if (row.tag == tag)
            return &row;
    }
    return nullptr;
}

VOID PutErrorObject(PUCHAR reply, UCHAR index, PCSC_TS_RESULT result)
{
    const bool ok = PCSC_TsIsSuccess(result);
    reply[0] = kErrorObjectTag;
    reply[1] = kErrorObjectSize - 2;
    reply[2] = ok ? 0 : index;
    reply[3] = result.sw1;
    reply[4] = result.sw2;
}

} // namespace

ULONG PCSC_BitRateToSpeedCode(ULONG bitRate)
{
    switch (bitRate)
    {
        case CARD_RATE_212: return 1;
        case CARD_RATE_424: return 2;
        case CARD_RATE_848: return 3;
        default: return 0;
    }
}

VOID PCSC_TsResetSession(PDEVICE_CONTEXT device)
{
    PPCSC_SESSION_STATE session = PCSC_TsSession(device);
    session->bProtocolHandling = 0;
    session->ulSessionFlags = 0;
    session->ucPcb = 0;
    session->ucSessionCid = 0;
    RtlZeroMemory(session->AttribParams, sizeof session->AttribParams);
    session->bTimerPending = 0;
    session->ulTimerMs = 0;
}

VOID PCSC_TsEndSession(PDEVICE_CONTEXT device)
{
    if (!SessionOpen(device))
        return;
    PPCSC_SESSION_STATE session = PCSC_TsSession(device);
    PCSC_TsResetSession(device);
    device->worker.currentCard.ucFsdi = session->ucSavedFsdi;
    CHIP_SetRfTechnology(device, session->lSavedTxBitRate, session->lSavedRxBitRate);
    WriteUCharNoFence(&session->bSessionOpen, 0);
    // The polling thread slept while the session held it: it looks at the field again now.
    WRK_WakeThread(device);
}

ULONG PCSC_TsTakeExchangeTimeout(PDEVICE_CONTEXT device)
{
    PPCSC_SESSION_STATE session = PCSC_TsSession(device);
    ULONG milliseconds = kDefaultExchangeMs;
    if (session->bTimerPending)
    {
        milliseconds = session->ulTimerMs;
        session->bTimerPending = 0;
    }
    return CHIP_MsToChipUnits(milliseconds);
}

PCSC_TS_RESULT PCSC_TsHandleObject(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG type,
                                   const PCSC_TS_OBJECT* object, PUCHAR output, ULONG room, PULONG outputLength,
                                   PCLIENT_RECORD client)
{
    *outputLength = 0;
    const ULONG tag = PCSC_TsTagOf(object);
    RunPendingDelay(device, tag);
    const ObjectRow* row = FindObject(tag);
    if (row == nullptr || (row->types & TypeBit(type)) == 0 || (row->needsSession && !SessionOpen(device)))
        return PCSC_TS_NOT_ALLOWED;
    PCSC_TS_CALL call{device, card, type, object, PCSC_TsValueLength(object), output, room, 0, client};
    const PCSC_TS_RESULT result = row->handle(&call);
    if (PCSC_TsIsSuccess(result))
        *outputLength = call.outputLength;
    return result;
}

NTSTATUS PCSC_TsManageSession(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG type, const UCHAR* data,
                              ULONG dataLength, PUCHAR reply, ULONG room, PULONG replyLength, PCLIENT_RECORD client)
{
    if (data == nullptr || reply == nullptr || replyLength == nullptr || client == nullptr || dataLength == 0)
        return STATUS_INVALID_PARAMETER;
    *replyLength = 0;
    if (room < kErrorObjectSize)
        return STATUS_BUFFER_TOO_SMALL;
    room -= kErrorObjectSize;
    ULONG length = kErrorObjectSize;

    const UCHAR* cursor = data;
    ULONG remaining = dataLength;
    UCHAR index = 0;
    PCSC_TS_RESULT result = PCSC_TS_OK;
    while (remaining != 0 && index < kMostObjects)
    {
        ++index;
        PCSC_TS_OBJECT object;
        result = PCSC_TsParseObject(&cursor, &object, &remaining);
        ULONG output = 0;
        if (PCSC_TsIsSuccess(result))
            result = PCSC_TsHandleObject(device, card, type, &object, reply + length, room, &output, client);
        if (!PCSC_TsIsSuccess(result))
            break;
        length += output;
        room -= output;
    }
    if (PCSC_TsIsSame(result, PCSC_TS_NO_ROOM))
        return STATUS_BUFFER_TOO_SMALL;
    PutErrorObject(reply, index, result);
    *replyLength = PCSC_TsIsSuccess(result) ? length : kErrorObjectSize;
    return STATUS_SUCCESS;
}

PCSC_RESULT PCSC_ApduTransparentSession(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu,
                                        ULONG apduLength, PUCHAR reply, ULONG replySize, PULONG replyLength,
                                        PCLIENT_RECORD client)
{
    *replyLength = 0;
    PCSC_APDU_FIELDS fields;
    if (!PCSC_ParseApdu(apdu, apduLength, replySize, &fields))
        return PCSC_ERR_WRONG_LENGTH;
    if (fields.p1 != 0 || fields.p2 > PCSC_TS_VALUE_COMMAND)
        return PCSC_ERR_WRONG_P1P2;

    auto* working = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, fields.lc + kWorkingSlack, DRV_POOL_TAG));
    if (working == nullptr)
        return PCSC_RESULT(STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(working, fields.lc + kWorkingSlack);
    if (fields.lc != 0)
        RtlCopyMemory(working, fields.data, fields.lc);
    const UCHAR* data = fields.lc != 0 ? working : nullptr;
    PCSC_RESULT result;
    if (fields.p2 == PCSC_TS_VALUE_COMMAND)
        result = PCSC_TsValueCommand(device, card, data, fields.lc, client);
    else
        result = PCSC_RESULT(
            PCSC_TsManageSession(device, card, fields.p2, data, fields.lc, reply, fields.room, replyLength, client));
    ExFreePoolWithTag(working, DRV_POOL_TAG);
    if (LONG(result) < 0)
    {
        *replyLength = 0;
        return result;
    }
    return PCSC_OK;
}

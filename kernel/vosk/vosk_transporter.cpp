#include "vosk/vosk_transporter.h"

#include "chip/chip_lower.h"
#include "core/device_context.h"
#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"
#include "vosk/vosk_system.h"

#include <string.h>

namespace
{

const UCHAR kAckFrame[TRANSPORTER_ACK_FRAME_SIZE] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
const UCHAR kErrorFrame[] = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};
const UCHAR kStartCode[] = {0x00, 0x00, 0xFF};
constexpr ULONG kExtendedMarker = 0xFF;
constexpr ULONG kExtendedHead = 8;  // start code, FF FF, two length bytes, LCS
constexpr ULONG kNormalHead = 5;    // start code, LEN, LCS
constexpr ULONG kChipSettleMs = 2;  // the chip's time to take a command before it is read
constexpr ULONG kAckSettleMs = 1;   // the chip's time to drop a cancelled command
// The lower driver's second time-out status, beside STATUS_IO_TIMEOUT.
constexpr NTSTATUS kLowerTransferTimeout = static_cast<NTSTATUS>(0xC000013FL);

PDEVICE_CONTEXT PortDevice(PCLIENT_RECORD port)
{
    return port == nullptr || port->device == nullptr ? nullptr : DRV_GetDeviceContext(port->device);
}

// The lower driver's failures as link codes; time-outs are left to the caller to latch.
INT PortCode(NTSTATUS status)
{
    switch (status)
    {
    case STATUS_IO_TIMEOUT:
    case kLowerTransferTimeout:
        return VOSK_ERR_TIMEOUT;
    case STATUS_INVALID_PARAMETER:
        return VOSK_ERR_BAD_FRAME;
    case STATUS_DATA_ERROR:
        return VOSK_ERR_SHORT_REPLY;
    case STATUS_DEVICE_PROTOCOL_ERROR:
        return VOSK_ERR_PROTOCOL;
    default:
        return VOSK_ERR_DEVICE;
    }
}

// Sets the lower driver's time-out for the next transfer; -207 (latched) when the device is gone or refuses it.
INT PreparePort(PCLIENT_RECORD port, PDEVICE_CONTEXT device, ULONG timeoutMs)
{
    if (device == nullptr || ReadUCharNoFence(&device->gone) != 0)
        return VOSK_SetError(port, VOSK_ERR_DEVICE);
    if (!NT_SUCCESS(CHIP_SetLowerTimeout(device, timeoutMs)))
        return VOSK_SetError(port, VOSK_ERR_DEVICE);
    return VOSK_OK;
}

// Checks the frame in the receive buffer; on success its data lie at dataOffset, dataLength long.
INT ParseResponseFrame(PVOSK_TRANSPORTER transporter)
{
    const PUCHAR frame = transporter->receiveBuffer;
    const ULONG received = transporter->receivedCount;
    ULONG head = kNormalHead;
    ULONG length = frame[3];
    bool lengthOk = static_cast<UCHAR>(frame[3] + frame[4]) == 0;
    if (frame[3] == kExtendedMarker && frame[4] == kExtendedMarker)
    {
        if (received < kExtendedHead)
            return VOSK_ERR_BAD_FRAME;
        head = kExtendedHead;
        length = frame[5] | ULONG{frame[6]} << 8;
        lengthOk = static_cast<UCHAR>(frame[5] + frame[6] + frame[7]) == 0;
    }
    // The data and their checksum must lie within what arrived.
    if (!lengthOk || head + length + 1 > received)
        return VOSK_ERR_BAD_FRAME;
    if (static_cast<UCHAR>(TRANSPORTER_Checksum(frame + head, length) - frame[head + length]) != 0)
        return VOSK_ERR_BAD_FRAME;
    transporter->dataOffset = static_cast<USHORT>(head);
    transporter->dataLength = static_cast<USHORT>(length);
    return VOSK_OK;
}

INT ClassifyFrame(PVOSK_TRANSPORTER transporter, PUCHAR kind)
{
    const PUCHAR frame = transporter->receiveBuffer;
    const ULONG received = transporter->receivedCount;
    if (received < TRANSPORTER_ACK_FRAME_SIZE || memcmp(frame, kStartCode, sizeof(kStartCode)) != 0)
        return VOSK_ERR_BAD_FRAME;
    if (memcmp(frame, kAckFrame, sizeof(kAckFrame)) == 0)
    {
        *kind = TRANSPORTER_FRAME_ACK;
        transporter->acknowledged = 1;
        return VOSK_OK;
    }
    if (received >= sizeof(kErrorFrame) && memcmp(frame, kErrorFrame, sizeof(kErrorFrame)) == 0)
        return VOSK_ERR_BAD_FRAME;
    const INT parsed = ParseResponseFrame(transporter);
    if (parsed != VOSK_OK)
        return parsed;
    *kind = TRANSPORTER_FRAME_RESPONSE;
    transporter->acknowledged = 0;
    return VOSK_OK;
}

ULONG DeadlineAfter(ULONG ms)
{
    return OS_GetTickMs() + ms;
}

// Reads frames until the chip's ACK; other frames are discarded.
INT AwaitAck(PVOSK_TRANSPORTER transporter, ULONG deadline, ULONG ackWaitMs)
{
    for (;;)
    {
        UCHAR kind = 0;
        const INT read =
            TRANSPORTER_ReadFrame(transporter, ackWaitMs != 0 ? DeadlineAfter(ackWaitMs) : deadline, &kind);
        if (read == VOSK_ERR_TIMEOUT)
            return VOSK_ERR_NOT_ACKNOWLEDGED;
        if (read != VOSK_OK)
            return read;
        if (kind == TRANSPORTER_FRAME_ACK)
            return VOSK_OK;
        VOSK_LogDiscardedFrame(transporter->owner);
    }
}

} // namespace

UCHAR TRANSPORTER_Checksum(const UCHAR* bytes, ULONG n)
{
    UCHAR sum = 0;
    for (ULONG i = 0; i < n; ++i)
        sum = static_cast<UCHAR>(sum + bytes[i]);
    return static_cast<UCHAR>(0x100 - sum);
}

INT TRANSPORTER_Init(PVOSK_TRANSPORTER transporter, PCLIENT_RECORD owner)
{
    memset(transporter, 0, sizeof(*transporter));
    transporter->owner = owner;
    transporter->port = owner;
    return VOSK_OK;
}

INT TRANSPORTER_SendCommand(PVOSK_TRANSPORTER transporter, const UCHAR* command, USHORT length)
{
    if (length > TRANSPORTER_MAX_COMMAND)
        return VOSK_SetError(transporter->owner, VOSK_ERR_DOES_NOT_FIT);
    UCHAR frame[TRANSPORTER_BUFFER_SIZE];
    const UCHAR low = static_cast<UCHAR>(length);
    const UCHAR high = static_cast<UCHAR>(length >> 8);
    const UCHAR head[kExtendedHead] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, low, high, static_cast<UCHAR>(0x100 - low - high)};
    memcpy(frame, head, sizeof(head));
    memcpy(frame + kExtendedHead, command, length);
    frame[kExtendedHead + length] = TRANSPORTER_Checksum(command, length);
    frame[kExtendedHead + length + 1] = 0x00;
    const ULONG frameLength = ULONG{length} + TRANSPORTER_FRAME_OVERHEAD;
    VOSK_LogFrame(transporter->owner, VOSK_LOG_FCMD, frame, frameLength);
    ULONG written = 0;
    const INT result = PORT_Write(transporter->port, frame, frameLength, &written);
    if (result != VOSK_OK)
        return result;
    UTIL_DelayMs(kChipSettleMs);
    return VOSK_OK;
}

INT TRANSPORTER_SendAck(PVOSK_TRANSPORTER transporter)
{
    VOSK_LogFrame(transporter->owner, VOSK_LOG_FCMD, kAckFrame, sizeof(kAckFrame));
    ULONG written = 0;
    return PORT_Write(transporter->port, kAckFrame, sizeof(kAckFrame), &written);
}

INT TRANSPORTER_ReadFrame(PVOSK_TRANSPORTER transporter, ULONG deadline, PUCHAR kind)
{
    transporter->expectedLength = transporter->acknowledged ? TRANSPORTER_RESPONSE_FRAME : TRANSPORTER_ACK_FRAME_SIZE;
    transporter->receivedCount = 0;
    // Every read asks for a whole response frame: a frame longer than the read would overrun the bulk transfer
    // and be lost, and the chip may answer before its ACK.
    ULONG received = 0;
    const INT read =
        PORT_Read(transporter->port, transporter->receiveBuffer, TRANSPORTER_RESPONSE_FRAME, &received, deadline);
    if (read != VOSK_OK)
        return read;
    transporter->receivedCount = static_cast<USHORT>(received);
    const INT result = ClassifyFrame(transporter, kind);
    VOSK_LogFrame(transporter->owner, VOSK_LOG_FRES, transporter->receiveBuffer, received);
    return VOSK_SetError(transporter->owner, result);
}

INT TRANSPORTER_RecvResponse(PVOSK_TRANSPORTER transporter, USHORT waitMs, PUCHAR buffer, PUSHORT length,
                             ULONG intervalMs, ULONG ackWaitMs)
{
    const ULONG deadline = DeadlineAfter(waitMs);
    for (;;)
    {
        const INT ack = AwaitAck(transporter, deadline, ackWaitMs);
        if (ack != VOSK_OK)
            return ack;
        if (intervalMs != 0)
            OS_SetTimer(transporter->owner, intervalMs);
        UCHAR kind = 0;
        const INT read = TRANSPORTER_ReadFrame(transporter, deadline, &kind);
        if (read == VOSK_ERR_TIMEOUT)
        {
            TRANSPORTER_SendAck(transporter);
            UTIL_DelayMs(kAckSettleMs);
            return VOSK_ERR_TIMEOUT;
        }
        if (read != VOSK_OK)
            return read;
        if (kind == TRANSPORTER_FRAME_RESPONSE)
            break;
        VOSK_LogDiscardedFrame(transporter->owner);
    }
    if (transporter->dataLength > *length)
        return VOSK_SetError(transporter->owner, VOSK_ERR_DOES_NOT_FIT);
    memcpy(buffer, transporter->receiveBuffer + transporter->dataOffset, transporter->dataLength);
    *length = transporter->dataLength;
    return VOSK_OK;
}

INT PORT_Read(PCLIENT_RECORD port, PUCHAR buffer, ULONG n, PULONG bytes, ULONG deadline)
{
    *bytes = 0;
    PDEVICE_CONTEXT device = PortDevice(port);
    const ULONG now = OS_GetTickMs();
    const INT prepared = PreparePort(port, device, deadline > now ? deadline - now : PORT_EXPIRED_READ_TIMEOUT_MS);
    if (prepared != VOSK_OK)
        return prepared;
    const NTSTATUS status = CHIP_ReadFrame(device, buffer, n, bytes);
    if (NT_SUCCESS(status))
        return VOSK_OK;
    *bytes = 0;
    const INT code = PortCode(status);
    return code == VOSK_ERR_TIMEOUT ? code : VOSK_SetError(port, code);
}

INT PORT_Write(PCLIENT_RECORD port, const UCHAR* buffer, ULONG n, PULONG bytes)
{
    *bytes = 0;
    PDEVICE_CONTEXT device = PortDevice(port);
    const INT prepared = PreparePort(port, device, PORT_WRITE_TIMEOUT_MS);
    if (prepared != VOSK_OK)
        return prepared;
    const NTSTATUS status = CHIP_WriteFrame(device, buffer, n, bytes);
    if (NT_SUCCESS(status))
        return VOSK_OK;
    *bytes = 0;
    return VOSK_SetError(port, PortCode(status));
}

INT PORT_Open(PCLIENT_RECORD port)
{
    static_cast<void>(port);
    return VOSK_OK;
}

INT PORT_Close(PCLIENT_RECORD port)
{
    static_cast<void>(port);
    return VOSK_OK;
}

INT PORT_Cancel(PCLIENT_RECORD port)
{
    static_cast<void>(port);
    return VOSK_OK;
}

INT PORT_Purge(PCLIENT_RECORD port)
{
    static_cast<void>(port);
    return VOSK_OK;
}

INT PORT_SetSpeed(PCLIENT_RECORD port, ULONG speed)
{
    static_cast<void>(port);
    static_cast<void>(speed);
    return VOSK_OK;
}

// Target mode of the chip command set: target RF and protocol settings, listen records, and the target exchange
// with its answer layout.
#include "chip/chip_commands_internal.h"

#include "common/chip_frame.h"

#include "chip/chip_lower.h"
#include "chip/chip_settings.h"

namespace
{

// Byte offsets in a target exchange command: the code at 0, two 16-bit values at 1 and 3, the
// 29-byte block at 5 to 33, then the data from 34. The block's last two bytes, at 32, hold the
// receive time-out.
constexpr ULONG TARGET_VALUES_END = 5;                                         // code and two 16-bit values
constexpr ULONG TARGET_BLOCK_END = TARGET_VALUES_END + CHIP_TARGET_BLOCK_SIZE; // 34
constexpr ULONG RECEIVE_TIMEOUT_AT = TARGET_BLOCK_END - 2;                     // the block's last two bytes
constexpr UCHAR TARGET_RESUME_BYTE = 0xFF;
constexpr UCHAR NO_THIRD_BYTE = 0xFF;

// Shared tail of the builders whose answer is just a code and one status byte. It asks for at
// least 2 answer bytes, so buffer[1] is there to read on success. The chip's status is handed over
// without being judged, and the caller's variable stays untouched when the command fails.
NTSTATUS StatusOnly(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG bufferSize, ULONG commandLength, ULONG answerSize,
                    PUCHAR status)
{
    ULONG answerLength = 0;
    const NTSTATUS result = CHIP_RunCommand(device, buffer, bufferSize, commandLength, answerSize,
                                            device->config.Timeout001, 2, &answerLength);
    if (NT_SUCCESS(result) && status != nullptr)
        *status = buffer[1];
    return result;
}

// The smallest answer is the code, the leading bytes and the 4-byte RF status, with no data: 1 + 2
// + 4 = 7 in the short form, 1 + 3 + 4 = 8 otherwise. ParseTargetAnswer reads that far without
// checking again, so the two must change together.
ULONG MinimumTargetAnswer(const DEVICE_CONTEXT* device)
{
    return CHIP_DeviceHasFeature(device, CHIP_FEATURE_SHORT_TARGET) ? 7 : 8;
}

// The answer to a target exchange or resume, already checked for its code and minimum length.
VOID ParseTargetAnswer(const DEVICE_CONTEXT* device, const UCHAR* buffer, ULONG answerLength, PUCHAR received,
                       ULONG receivedSize, PULONG receivedLength, PULONG rfStatus, PUCHAR byte1, PUCHAR byte2,
                       PUCHAR byte3)
{
    const BOOLEAN shortForm = CHIP_DeviceHasFeature(device, CHIP_FEATURE_SHORT_TARGET);
    // The short form lacks the third leading byte, so the status and the data each start one byte
    // earlier: at 3 and 7 instead of 4 and 8.
    const ULONG statusAt = shortForm ? 3 : 4;
    const ULONG dataAt = statusAt + 4;
    if (byte1 != nullptr)
        *byte1 = buffer[1];
    if (byte2 != nullptr)
        *byte2 = buffer[2];
    if (byte3 != nullptr)
        *byte3 = shortForm ? NO_THIRD_BYTE : buffer[3];
    if (rfStatus != nullptr)
        *rfStatus = CHIP_ReadLe32(buffer + statusAt);
    // Data beyond the caller's buffer is dropped, and the reported length is what was copied. In
    // the long form a 20-byte answer holds 12 data bytes; with room for 10, the caller gets 10 and
    // a length of 10.
    ULONG count = answerLength > dataAt ? answerLength - dataAt : 0;
    if (count > receivedSize)
        count = receivedSize;
    // A caller may pass no buffer with size 0; count is then 0 and the null pointer never reaches
    // the copy.
    if (count != 0)
        RtlCopyMemory(received, buffer + dataAt, count);
    *receivedLength = count;
}

// The resume byte is not a frame, so the chip does not acknowledge it: its next target answer comes back alone. An
// acknowledgement ahead of the answer is taken as well, so the exchange works either way. Otherwise this is one
// chip transaction like any other: after the low-power synchronisation, under the command wait lock, with the
// lower time-out set first.
NTSTATUS ResumeTransaction(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG size, PULONG answerLength, ULONG timeoutMs)
{
    static const UCHAR resume = TARGET_RESUME_BYTE;
    *answerLength = 0;
    if (ReadUCharNoFence(&device->power.poweredDown))
        CHIP_SyncLowerStatus(device, TRUE);
    // Held from the time-out through the last read, so no other holder of this lock can change the
    // time-out or take the answer in between. There is no return before the release; failures fall
    // through by way of status.
    WdfWaitLockAcquire(device->commandWaitLock, nullptr);
    ULONG transferred = 0;
    NTSTATUS status = CHIP_SetLowerTimeout(device, timeoutMs);
    if (NT_SUCCESS(status))
        status = CHIP_WriteFrame(device, &resume, sizeof resume, &transferred);
    // Starts as malformed, so only a frame that was really parsed can pass the check after the
    // lock is released.
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    CHIP_PARSE_RESULT result = CHIP_PARSE_MALFORMED;
    if (NT_SUCCESS(status))
        status = CHIP_ReadFrame(device, buffer, size, &transferred);
    if (NT_SUCCESS(status))
    {
        result = CHIP_ParseAnswer(buffer, transferred, &payload, &payloadLength, nullptr, true);
        // The second read reuses the buffer, so the payload pointer and length must come from
        // parsing again. Only one acknowledgement is skipped; a second one ends as
        // STATUS_DATA_ERROR.
        if (result == CHIP_PARSE_ACK)
        {
            status = CHIP_ReadFrame(device, buffer, size, &transferred);
            if (NT_SUCCESS(status))
                result = CHIP_ParseAnswer(buffer, transferred, &payload, &payloadLength, nullptr, true);
        }
    }
    WdfWaitLockRelease(device->commandWaitLock);
    if (!NT_SUCCESS(status))
        return status;
    if (result != CHIP_PARSE_FRAME && result != CHIP_PARSE_EXTENDED_FRAME)
        return STATUS_DATA_ERROR;
    // The payload lies inside the same buffer, behind the frame header, so source and destination
    // can overlap and a plain copy would not do. Afterwards the answer code is at buffer[0], where
    // CHIP_CheckAnswer and ParseTargetAnswer expect it.
    RtlMoveMemory(buffer, payload, payloadLength);
    *answerLength = payloadLength;
    return STATUS_SUCCESS;
}

// Requires a place for the length, and a receive buffer unless its size is 0. Once the arguments
// pass, the length is set to 0, so a later failure cannot leave an old count with the caller.
NTSTATUS CheckReceiveArguments(PUCHAR received, ULONG receivedSize, PULONG receivedLength)
{
    if (receivedLength == nullptr || (received == nullptr && receivedSize != 0))
        return STATUS_INVALID_PARAMETER;
    *receivedLength = 0;
    return STATUS_SUCCESS;
}

// The length limit is what keeps the data copy within the stack buffer of
// CHIP_CmdTargetCommunicate, which is sized for CHIP_MAX_CARD_DATA bytes. A null data pointer is
// accepted only with length 0.
NTSTATUS CheckExchangeArguments(const UCHAR* data, ULONG length, PUCHAR received, ULONG receivedSize,
                                PULONG receivedLength)
{
    if (length > CHIP_MAX_CARD_DATA || (data == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    return CheckReceiveArguments(received, receivedSize, receivedLength);
}

} // namespace

// ---- Builders ----

NTSTATUS CHIP_CmdTargetSetRf(PDEVICE_CONTEXT device, UCHAR communicationType, UCHAR rateCode, PUCHAR status)
{
    // One buffer serves both directions: the command is built at CHIP_COMMAND_AT, but the answer
    // is read from the start of the buffer, as in StatusOnly. The size macro therefore takes both
    // the command length and the answer size.
    UCHAR buffer[CHIP_BUFFER_SIZE(3, CHIP_ANSWER_SIZE_TARGET_SET_RF)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_SET_RF;
    command[1] = communicationType;
    command[2] = rateCode;
    return StatusOnly(device, buffer, sizeof buffer, 3, CHIP_ANSWER_SIZE_TARGET_SET_RF, status);
}

// Sends the pairs as given, two bytes each, behind the code: 3 pairs make a 7-byte command. A
// count of 0 sends the code alone.
NTSTATUS CHIP_CmdTargetSetProtocol(PDEVICE_CONTEXT device, const UCHAR* pairs, ULONG count, PUCHAR status)
{
    if (count > CHIP_MAX_SETTING_PAIRS || (pairs == nullptr && count != 0))
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + 2 * CHIP_MAX_SETTING_PAIRS, CHIP_ANSWER_SIZE_TARGET_SET_PROTOCOL)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_SET_PROTOCOL;
    if (count != 0)
        RtlCopyMemory(command + 1, pairs, 2 * count);
    return StatusOnly(device, buffer, sizeof buffer, 1 + 2 * count, CHIP_ANSWER_SIZE_TARGET_SET_PROTOCOL, status);
}

// Packs fixed-size records into a variable-length command. In the input each part has a full
// CHIP_LISTEN_PART_SIZE slot; in the command only the used bytes follow the head. All records are
// checked before anything is sent, so one bad record means the chip gets none of them.
NTSTATUS CHIP_CmdTargetSetListen(PDEVICE_CONTEXT device, ULONG count, const UCHAR* records, PUCHAR status)
{
    constexpr UCHAR FIRST_TYPE_WITH_LONG_PARTS = 1;
    if (count > CHIP_MAX_LISTEN_RECORDS || (records == nullptr && count != 0))
        return STATUS_INVALID_PARAMETER;
    // The part limit depends on the chip's command type, so firmware.commandType must already be
    // filled in when this runs.
    const ULONG partLimit =
        device->firmware.commandType >= FIRST_TYPE_WITH_LONG_PARTS ? CHIP_LISTEN_PART_SIZE : CHIP_LISTEN_PART_LIMIT_OLD;
    UCHAR buffer[CHIP_EXTENDED_FRAME_MAX_SIZE];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_SET_LISTEN;
    ULONG length = 1;
    for (ULONG i = 0; i < count; ++i)
    {
        const UCHAR* record = records + i * CHIP_LISTEN_RECORD_SIZE;
        // The last two bytes of the head are the lengths of the two parts. With lengths 5 and 3,
        // the record adds the head plus 8 bytes to the command.
        const ULONG first = record[CHIP_LISTEN_HEAD_SIZE - 2];
        const ULONG second = record[CHIP_LISTEN_HEAD_SIZE - 1];
        if (first > partLimit || second > partLimit)
            return STATUS_INVALID_PARAMETER;
        // Bounded by what one extended frame carries behind its frame identifier (789 bytes, so 800 in all), not
        // by the longest LEN: a command one byte longer would not fit in a frame.
        const ULONG grows = CHIP_LISTEN_HEAD_SIZE + first + second;
        // Written as a subtraction from the maximum: length starts at 1 and grows only after this
        // test, so it never passes the maximum and the unsigned difference cannot wrap.
        if (CHIP_EXTENDED_FRAME_MAX_COMMAND - length < grows)
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(command + length, record, CHIP_LISTEN_HEAD_SIZE);
        RtlCopyMemory(command + length + CHIP_LISTEN_HEAD_SIZE, record + CHIP_LISTEN_HEAD_SIZE, first);
        // The source offset skips the whole first slot, while the destination follows directly on
        // the bytes actually used by the first part.
        RtlCopyMemory(command + length + CHIP_LISTEN_HEAD_SIZE + first,
                      record + CHIP_LISTEN_HEAD_SIZE + CHIP_LISTEN_PART_SIZE, second);
        length += grows;
    }
    return StatusOnly(device, buffer, sizeof buffer, length, CHIP_ANSWER_SIZE_TARGET_SET_LISTEN, status);
}

// The block is required only when the flag is set. Without one, zeros are sent in its place, so
// the command has the same length either way; a block given with the flag clear is still sent.
NTSTATUS CHIP_CmdTargetSettings(PDEVICE_CONTEXT device, BOOLEAN flag, const UCHAR* block, PUCHAR status)
{
    if (flag && block == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(2 + CHIP_TARGET_BLOCK_SIZE, CHIP_ANSWER_SIZE_TARGET_SETTINGS)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_SETTINGS;
    command[1] = flag ? 1 : 0;
    if (block != nullptr)
        RtlCopyMemory(command + 2, block, CHIP_TARGET_BLOCK_SIZE);
    else
        RtlZeroMemory(command + 2, CHIP_TARGET_BLOCK_SIZE);
    return StatusOnly(device, buffer, sizeof buffer, 2 + CHIP_TARGET_BLOCK_SIZE, CHIP_ANSWER_SIZE_TARGET_SETTINGS,
                      status);
}

NTSTATUS CHIP_CmdTargetCommunicate(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR received,
                                   ULONG receivedSize, PULONG receivedLength, PULONG rfStatus, PUCHAR byte1,
                                   PUCHAR byte2, PUCHAR byte3, ULONG firstValue, ULONG secondValue,
                                   ULONG receiveTimeout, const UCHAR* block)
{
    NTSTATUS status = CheckExchangeArguments(data, length, received, receivedSize, receivedLength);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR buffer[CHIP_BUFFER_SIZE(TARGET_BLOCK_END + CHIP_MAX_CARD_DATA, CHIP_ANSWER_SIZE_TARGET_COMMUNICATE)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_TARGET_COMMUNICATE;
    // The order is swapped on the wire: secondValue goes first, at offset 1, and firstValue
    // follows at offset 3. Both are clamped to fit 16 bits.
    CHIP_WriteLe16(command + 1, CHIP_ClampChipUnits(secondValue));
    CHIP_WriteLe16(command + 3, CHIP_ClampChipUnits(firstValue));
    if (block != nullptr)
        RtlCopyMemory(command + TARGET_VALUES_END, block, CHIP_TARGET_BLOCK_SIZE);
    else
        RtlZeroMemory(command + TARGET_VALUES_END, CHIP_TARGET_BLOCK_SIZE);
    // A receive time-out of 0 normally leaves the one inside the block in force. Without a receive
    // buffer the argument is written even when it is 0, replacing the block's value.
    if (receiveTimeout != 0 || received == nullptr)
        CHIP_WriteLe16(command + RECEIVE_TIMEOUT_AT, CHIP_ClampChipUnits(receiveTimeout));
    if (length != 0)
        RtlCopyMemory(command + TARGET_BLOCK_END, data, length);
    // The host waits the chip's receive time-out on top of the exchange allowance (taken unit for unit, which
    // only ever waits longer than the chip).
    const ULONG timeoutMs = CHIP_HostTimeout(device->config.Timeout003, CHIP_ReadLe16(command + RECEIVE_TIMEOUT_AT), 1);
    ULONG answerLength = 0;
    status =
        CHIP_RunCommand(device, buffer, sizeof buffer, TARGET_BLOCK_END + length, CHIP_ANSWER_SIZE_TARGET_COMMUNICATE,
                        timeoutMs, MinimumTargetAnswer(device), &answerLength);
    if (!NT_SUCCESS(status))
        return status;
    ParseTargetAnswer(device, buffer, answerLength, received, receivedSize, receivedLength, rfStatus, byte1, byte2,
                      byte3);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_CmdTargetResume(PDEVICE_CONTEXT device, PUCHAR received, ULONG receivedSize, PULONG receivedLength,
                              PULONG rfStatus, PUCHAR byte1, PUCHAR byte2, PUCHAR byte3, ULONG timeout)
{
    NTSTATUS status = CheckReceiveArguments(received, receivedSize, receivedLength);
    if (!NT_SUCCESS(status))
        return status;
    // No command is built here, so the buffer only has to hold the answer.
    UCHAR buffer[CHIP_ANSWER_SIZE_TARGET_COMMUNICATE];
    const ULONG timeoutMs = CHIP_HostTimeout(device->config.Timeout003, CHIP_ClampChipUnits(timeout), 1);
    ULONG answerLength = 0;
    status = ResumeTransaction(device, buffer, sizeof buffer, &answerLength, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    // ResumeTransaction checks the framing only. The answer carries the code of the target
    // exchange, as the resume byte has none of its own, and its length must be proved before
    // ParseTargetAnswer reads it.
    status = CHIP_CheckAnswer(buffer, answerLength, CHIPCMD_TARGET_COMMUNICATE, MinimumTargetAnswer(device));
    if (!NT_SUCCESS(status))
        return status;
    ParseTargetAnswer(device, buffer, answerLength, received, receivedSize, receivedLength, rfStatus, byte1, byte2,
                      byte3);
    return STATUS_SUCCESS;
}

// ---- Wrappers ----

NTSTATUS CHIP_TargetExchange(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR received,
                             ULONG receivedSize, PULONG receivedLength, PULONG rfStatus, PUCHAR byte1, PUCHAR byte2,
                             PUCHAR byte3, ULONG firstValue, ULONG secondValue, ULONG receiveTimeout,
                             const UCHAR* block)
{
    // Checked here as well as in the builder, so that a bad call sends no settings to the chip,
    // and the received length is already 0 if applying them fails.
    NTSTATUS status = CheckExchangeArguments(data, length, received, receivedSize, receivedLength);
    if (!NT_SUCCESS(status))
        return status;
    if (device->chip.changedProtocolItems != 0)
    {
        status = CHIP_ApplySettings(device, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    // Comes after the protocol items, since that apply can send initiator RF settings, and the
    // target RF has to be the one in force for the exchange. It also runs with no changed items
    // when the chip's RF is not set for target mode.
    if (!device->chip.targetRfSet || device->chip.changedTargetItems != 0)
    {
        status = CHIP_ApplyTargetSettings(device);
        if (!NT_SUCCESS(status))
            return status;
    }
    // Kept locally because the result is mapped from it even when the caller does not ask for the
    // RF status.
    ULONG targetStatus = 0;
    status = CHIP_CmdTargetCommunicate(device, data, length, received, receivedSize, receivedLength, &targetStatus,
                                       byte1, byte2, byte3, firstValue, secondValue, receiveTimeout, block);
    if (!NT_SUCCESS(status))
        return status;
    if (rfStatus != nullptr)
        *rfStatus = targetStatus;
    // The second argument tells the mapping whether the caller sees the raw status. The data, its
    // length and the leading bytes are already stored by now, even if the mapped result is an
    // error.
    return CHIP_MapRfStatus(targetStatus, rfStatus != nullptr);
}

// Waits for the next target answer without sending data. Unlike CHIP_TargetExchange it applies no
// settings, so pending changes stay pending. On a transport failure rfStatus is left as it was.
NTSTATUS CHIP_TargetReceive(PDEVICE_CONTEXT device, PUCHAR received, ULONG receivedSize, PULONG receivedLength,
                            PULONG rfStatus, PUCHAR byte1, PUCHAR byte2, PUCHAR byte3, ULONG timeout)
{
    ULONG targetStatus = 0;
    const NTSTATUS status = CHIP_CmdTargetResume(device, received, receivedSize, receivedLength, &targetStatus, byte1,
                                                 byte2, byte3, timeout);
    if (!NT_SUCCESS(status))
        return status;
    if (rfStatus != nullptr)
        *rfStatus = targetStatus;
    return CHIP_MapRfStatus(targetStatus, rfStatus != nullptr);
}

NTSTATUS CHIP_SetListenParameters(PDEVICE_CONTEXT device, ULONG count, const UCHAR* records, PUCHAR status)
{
    UCHAR chipStatus = 0;
    const NTSTATUS result = CHIP_CmdTargetSetListen(device, count, records, &chipStatus);
    if (!NT_SUCCESS(result))
        return result;
    // A caller that passes status gets the chip's answer and must check it, since the function
    // then succeeds even for a nonzero one. Without it, a nonzero chip status becomes
    // STATUS_INVALID_PARAMETER.
    if (status != nullptr)
        *status = chipStatus;
    else if (chipStatus != 0)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Follows the same status rule as CHIP_SetListenParameters: success means the chip accepted the
// settings only when status is null; otherwise the caller has to look at the value returned there.
NTSTATUS CHIP_SetListenSettings(PDEVICE_CONTEXT device, BOOLEAN flag, const UCHAR* block, PUCHAR status)
{
    UCHAR chipStatus = 0;
    const NTSTATUS result = CHIP_CmdTargetSettings(device, flag, block, &chipStatus);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = chipStatus;
    else if (chipStatus != 0)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

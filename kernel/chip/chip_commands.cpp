// The reader-chip command set: the shared send-and-check path, time units, the firmware feature table, and the
// housekeeping, identity, SAM, self-test and data-area commands. The RF, target and register commands have files
// of their own.
#include "chip/chip_commands_internal.h"

#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "common/rw_command_set.h"
#include "core/config.h"

namespace
{

constexpr ULONG RESET_ACK_TIMEOUT_MS = 1000;
constexpr UCHAR DIAGNOSE_TIMED_TEST = 3;
constexpr ULONG DIAGNOSE_TIMED_TEST_DATA = 4; // the test's time-out is computed from data bytes 0, 1 and 3
constexpr UCHAR DIAGNOSE_FIELD_OFF_TEST_1 = 1;
constexpr UCHAR DIAGNOSE_FIELD_OFF_TEST_2 = 2;
constexpr UCHAR DIAGNOSE_TWO_BYTE_TEST = 6;

// Every row of the feature table covers chip ids 0 to 5 and firmware versions from 0x0001 to its last version.
constexpr USHORT FEATURE_CHIP_ID_LAST = 5;
constexpr ULONG FEATURE_VERSION_FIRST = 0x0001;
constexpr ULONG FEATURE_VERSION_LAST[CHIP_FEATURE_COUNT] = {0x0199, 0x0299, 0x0519, 0x0599, 0x0609, 0x0619, 0x0711};
// Early firmware of these chips numbered its versions one digit short: 0x0110 is 0x1100.
constexpr ULONG SHORT_VERSION_FIRST = 0x0101;
constexpr ULONG SHORT_VERSION_LAST = 0x0199;
constexpr ULONG SHORT_VERSION_SCALE = 16;

// Copies what fits of the answer bytes from offset on and reports the count.
ULONG CopyAnswerData(const UCHAR* buffer, ULONG answerLength, ULONG offset, PUCHAR output, ULONG size)
{
    if (answerLength <= offset || output == nullptr)
        return 0;
    ULONG count = answerLength - offset;
    if (count > size)
        count = size;
    RtlCopyMemory(output, buffer + offset, count);
    return count;
}

BOOLEAN TimeoutOption(const DEVICE_CONTEXT* device, ULONG bit)
{
    return (device->config.timeoutOptions & bit) != 0;
}

} // namespace

// ---- The shared path ----

NTSTATUS CHIP_CheckAnswer(const UCHAR* buffer, ULONG answerLength, UCHAR command, ULONG minimumAnswer)
{
    // Many answers are read at fixed offsets: an answer that does not belong to the command, or stops short of
    // those offsets, must not be read at all.
    if (answerLength < minimumAnswer || answerLength == 0 || buffer[0] != CHIP_AnswerCode(command))
        return STATUS_DATA_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_RunCommand(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG bufferSize, ULONG commandLength, ULONG answerSize,
                         ULONG timeoutMs, ULONG minimumAnswer, PULONG answerLength)
{
    *answerLength = 0;
    const UCHAR command = CHIP_COMMAND_AT(buffer)[0];
    uint32_t frameLength = 0;
    if (!CHIP_BuildExtendedFrame(CHIP_COMMAND_AT(buffer), commandLength, buffer, bufferSize, &frameLength))
        return STATUS_INVALID_PARAMETER;
    const ULONG readSize = answerSize < bufferSize ? answerSize : bufferSize;
    const NTSTATUS status = CHIP_SendCommand(device, buffer, frameLength, buffer, readSize, answerLength, timeoutMs);
    // Whatever of the command its answer did not overwrite is still there, and a command can carry a key (a Mifare
    // authentication by the chip, a LOAD KEYS on its way to the SAM): none of it outlives the transaction.
    if (*answerLength < frameLength)
        RtlSecureZeroMemory(buffer + *answerLength, frameLength - *answerLength);
    if (!NT_SUCCESS(status))
        return status;
    return CHIP_CheckAnswer(buffer, *answerLength, command, minimumAnswer);
}

ULONG CHIP_HostTimeout(ULONG baseMs, USHORT units, ULONG unitsPerMs)
{
    if (units == CHIP_UNITS_INFINITE)
        return CHIP_INFINITE_TIMEOUT;
    const ULONG total = baseMs + units / unitsPerMs;
    return total < baseMs ? CHIP_INFINITE_TIMEOUT : total;
}

NTSTATUS CHIP_MapRfStatus(ULONG rfStatus, BOOLEAN callerTakesStatus)
{
    switch (rfStatus)
    {
        case CHIP_RF_STATUS_OK: return STATUS_SUCCESS;
        case CHIP_RF_STATUS_MORE_ENTRIES: return callerTakesStatus ? STATUS_SUCCESS : STATUS_MORE_ENTRIES;
        case CHIP_RF_STATUS_NOT_READY: return STATUS_DEVICE_NOT_READY;
        case CHIP_RF_STATUS_NO_ANSWER: return STATUS_IO_TIMEOUT;
        default: return callerTakesStatus ? STATUS_SUCCESS : STATUS_SMARTCARD_IO_ERROR;
    }
}

// ---- Time units ----

USHORT CHIP_MsToChipUnits(ULONG ms)
{
    constexpr ULONG LONGEST_MS = CHIP_UNITS_LONGEST / 10; // 6,553 ms no longer fits in 0.1 ms units
    if (ms == CHIP_INFINITE_TIMEOUT)
        return CHIP_UNITS_INFINITE;
    if (ms >= LONGEST_MS)
        return CHIP_UNITS_LONGEST;
    return static_cast<USHORT>(ms * 10);
}

USHORT CHIP_ClampChipUnits(ULONG value)
{
    if (value == CHIP_INFINITE_TIMEOUT)
        return CHIP_UNITS_INFINITE;
    if (value <= 0xFFFFu)
        return static_cast<USHORT>(value);
    return CHIP_UNITS_LONGEST;
}

// ---- Firmware features ----

BOOLEAN CHIP_HasFirmwareFeature(ULONG feature, USHORT chipId, USHORT firmwareVersion)
{
    if (feature >= CHIP_FEATURE_COUNT || chipId > FEATURE_CHIP_ID_LAST)
        return FALSE;
    ULONG version = firmwareVersion;
    if (version >= SHORT_VERSION_FIRST && version <= SHORT_VERSION_LAST)
        version *= SHORT_VERSION_SCALE;
    return version >= FEATURE_VERSION_FIRST && version <= FEATURE_VERSION_LAST[feature];
}

BOOLEAN CHIP_DeviceHasFeature(const DEVICE_CONTEXT* device, ULONG feature)
{
    return CHIP_HasFirmwareFeature(feature, device->firmware.chipId, device->firmware.firmwareVersion);
}

BOOLEAN CHIP_Supports848Kbps(const DEVICE_CONTEXT* device)
{
    return !CHIP_DeviceHasFeature(device, CHIP_FEATURE_NO_848) &&
           (device->config.cardOptionsA & CHIP_CARD_A_NO_848) == 0;
}

ULONG CHIP_GetMaxBitRate(const DEVICE_CONTEXT* device, ULONG technology)
{
    ULONG rate = 0;
    switch (technology)
    {
        case TECHNOLOGY_TYPE_A:
            rate = (device->config.cardOptionsA >> CFG_A_MAX_RATE_A_SHIFT) & CFG_A_MAX_RATE_MASK;
            break;
        case TECHNOLOGY_TYPE_B:
            rate = (device->config.cardOptionsA >> CFG_A_MAX_RATE_B_SHIFT) & CFG_A_MAX_RATE_MASK;
            break;
        case TECHNOLOGY_PICOPASS: rate = CARD_RATE_106; break;
        case TECHNOLOGY_QANTOR:
            rate = (device->config.cardOptionsA & CHIP_CARD_A_QANTOR_424) != 0 ? CARD_RATE_424 : CARD_RATE_212;
            break;
        default: break;
    }
    if (rate == 0 || rate > CARD_RATE_848)
        rate = CARD_RATE_848;
    if (rate == CARD_RATE_848 && !CHIP_Supports848Kbps(device))
        rate = CARD_RATE_424;
    return rate;
}

// ---- Housekeeping and identity ----

NTSTATUS CHIP_CmdMaintenance(PDEVICE_CONTEXT device, USHORT parameter1, USHORT parameter2, const UCHAR* data,
                             PUSHORT echo, PUCHAR status)
{
    if (data == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(5 + CHIP_MAINTENANCE_DATA_SIZE, CHIP_ANSWER_SIZE_MAINTENANCE)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_MAINTENANCE;
    CHIP_WriteLe16(command + 1, parameter1);
    CHIP_WriteLe16(command + 3, parameter2);
    RtlCopyMemory(command + 5, data, CHIP_MAINTENANCE_DATA_SIZE);
    ULONG answerLength = 0;
    const NTSTATUS result = CHIP_RunCommand(device, buffer, sizeof buffer, 5 + CHIP_MAINTENANCE_DATA_SIZE,
                                            CHIP_ANSWER_SIZE_MAINTENANCE, device->config.Timeout005, 4, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (echo != nullptr)
        *echo = CHIP_ReadLe16(buffer + 1);
    if (status != nullptr)
        *status = buffer[3];
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_Maintenance(PDEVICE_CONTEXT device, USHORT parameter1, USHORT parameter2, const UCHAR* data, PUSHORT echo,
                          PUCHAR status)
{
    return CHIP_CmdMaintenance(device, parameter1, parameter2, data, echo, status);
}

NTSTATUS CHIP_CmdReset(PDEVICE_CONTEXT device, USHORT parameter)
{
    UCHAR buffer[CHIP_BUFFER_SIZE(3, CHIP_ANSWER_SIZE_RESET)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_RESET;
    CHIP_WriteLe16(command + 1, parameter);
    ULONG answerLength = 0;
    const NTSTATUS status = CHIP_RunCommand(device, buffer, sizeof buffer, 3, CHIP_ANSWER_SIZE_RESET,
                                            device->config.Timeout009, 1, &answerLength);
    // The acknowledgement ends whatever the chip still has to say about the reset; the reset's own result stands.
    ULONG ignored = 0;
    CHIP_SendCommand(device, CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE, nullptr, 0, &ignored, RESET_ACK_TIMEOUT_MS);
    return status;
}

NTSTATUS CHIP_ResetReader(PDEVICE_CONTEXT device, USHORT parameter, PCLIENT_RECORD client)
{
    return CHIP_CmdReset(device, parameter);
}

NTSTATUS CHIP_CmdGetFirmwareVersion(PDEVICE_CONTEXT device, LONG selector, PUSHORT value)
{
    if (value == nullptr || selector < CHIP_NO_SELECTOR || selector > 0xFF)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(2, CHIP_ANSWER_SIZE_GET_FIRMWARE_VERSION)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_GET_FIRMWARE_VERSION;
    ULONG length = 1;
    if (selector != CHIP_NO_SELECTOR)
        command[length++] = static_cast<UCHAR>(selector);
    ULONG answerLength = 0;
    const NTSTATUS status =
        CHIP_RunCommand(device, buffer, sizeof buffer, length, CHIP_ANSWER_SIZE_GET_FIRMWARE_VERSION,
                        device->config.Timeout001, 3, &answerLength);
    if (NT_SUCCESS(status))
        *value = CHIP_ReadLe16(buffer + 1);
    return status;
}

NTSTATUS CHIP_GetFirmwareVersion(PDEVICE_CONTEXT device, UCHAR selector, PUSHORT value)
{
    return CHIP_CmdGetFirmwareVersion(device, selector, value);
}

NTSTATUS CHIP_GetFirmwareVersionPlain(PDEVICE_CONTEXT device, PUSHORT value)
{
    return CHIP_CmdGetFirmwareVersion(device, CHIP_NO_SELECTOR, value);
}

NTSTATUS CHIP_CmdGetSecondVersion(PDEVICE_CONTEXT device, PUSHORT value)
{
    if (value == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1, CHIP_ANSWER_SIZE_GET_SECOND_VERSION)];
    CHIP_COMMAND_AT(buffer)[0] = CHIPCMD_GET_SECOND_VERSION;
    ULONG answerLength = 0;
    const NTSTATUS status = CHIP_RunCommand(device, buffer, sizeof buffer, 1, CHIP_ANSWER_SIZE_GET_SECOND_VERSION,
                                            device->config.Timeout004, 3, &answerLength);
    if (NT_SUCCESS(status))
        *value = CHIP_ReadLe16(buffer + 1);
    return status;
}

NTSTATUS CHIP_GetSecondVersion(PDEVICE_CONTEXT device, PUSHORT value)
{
    return CHIP_CmdGetSecondVersion(device, value);
}

NTSTATUS CHIP_CmdReadInfoBlock(PDEVICE_CONTEXT device, PUCHAR block)
{
    if (block == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1, CHIP_ANSWER_SIZE_READ_INFO_BLOCK)];
    CHIP_COMMAND_AT(buffer)[0] = CHIPCMD_READ_INFO_BLOCK;
    ULONG answerLength = 0;
    const NTSTATUS status = CHIP_RunCommand(device, buffer, sizeof buffer, 1, CHIP_ANSWER_SIZE_READ_INFO_BLOCK,
                                            device->config.Timeout004, 1 + CHIP_INFO_BLOCK_SIZE, &answerLength);
    if (NT_SUCCESS(status))
        RtlCopyMemory(block, buffer + 1, CHIP_INFO_BLOCK_SIZE);
    return status;
}

NTSTATUS CHIP_ReadInfoBlock(PDEVICE_CONTEXT device, PUCHAR block)
{
    return CHIP_CmdReadInfoBlock(device, block);
}

NTSTATUS CHIP_ReadInfoBytes(PDEVICE_CONTEXT device, const UCHAR* pairs, ULONG count, PUCHAR output, ULONG outputSize,
                            PULONG outputLength)
{
    if (outputLength == nullptr || (count != 0 && (pairs == nullptr || output == nullptr)))
        return STATUS_INVALID_PARAMETER;
    *outputLength = 0;
    for (ULONG i = 0; i < count; ++i)
    {
        if (pairs[2 * i] != 0 || pairs[2 * i + 1] >= CHIP_INFO_BLOCK_SIZE)
            return STATUS_INVALID_PARAMETER;
    }
    if (outputSize < count)
        return STATUS_BUFFER_TOO_SMALL;
    if (count == 0)
        return STATUS_SUCCESS;
    UCHAR block[CHIP_INFO_BLOCK_SIZE];
    const NTSTATUS status = CHIP_CmdReadInfoBlock(device, block);
    if (!NT_SUCCESS(status))
        return status;
    for (ULONG i = 0; i < count; ++i)
        output[i] = block[pairs[2 * i + 1]];
    *outputLength = count;
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_CmdGetCommandTypes(PDEVICE_CONTEXT device, PUCHAR bitMap)
{
    if (bitMap == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1, CHIP_ANSWER_SIZE_GET_COMMAND_TYPES)];
    CHIP_COMMAND_AT(buffer)[0] = CHIPCMD_GET_COMMAND_TYPES;
    ULONG answerLength = 0;
    const NTSTATUS status = CHIP_RunCommand(device, buffer, sizeof buffer, 1, CHIP_ANSWER_SIZE_GET_COMMAND_TYPES,
                                            device->config.Timeout001, 1 + CHIP_COMMAND_TYPE_MAP_SIZE, &answerLength);
    if (NT_SUCCESS(status))
        RtlCopyMemory(bitMap, buffer + 1, CHIP_COMMAND_TYPE_MAP_SIZE);
    return status;
}

NTSTATUS CHIP_CmdSetCommandType(PDEVICE_CONTEXT device, UCHAR type, PUCHAR status)
{
    if (type > CHIP_MAX_COMMAND_TYPE)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(2, CHIP_ANSWER_SIZE_SET_COMMAND_TYPE)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SET_COMMAND_TYPE;
    command[1] = type;
    ULONG answerLength = 0;
    const NTSTATUS result = CHIP_RunCommand(device, buffer, sizeof buffer, 2, CHIP_ANSWER_SIZE_SET_COMMAND_TYPE,
                                            device->config.Timeout001, 2, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[1];
    else if (buffer[1] != 0)
        return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_SelectCommandType(PDEVICE_CONTEXT device, UCHAR wanted, PUCHAR chosen)
{
    constexpr UCHAR HIGHEST_SUPPORTED = 0xFF;
    if (chosen == nullptr || (wanted > CHIP_MAX_COMMAND_TYPE && wanted != HIGHEST_SUPPORTED))
        return STATUS_INVALID_PARAMETER;
    *chosen = 0;
    UCHAR bitMap[CHIP_COMMAND_TYPE_MAP_SIZE];
    NTSTATUS status = CHIP_CmdGetCommandTypes(device, bitMap);
    if (!NT_SUCCESS(status))
        return status;
    // The map comes most significant byte first: type t is bit (t mod 8) of byte (63 - t) / 8.
    UCHAR type = wanted > CHIP_MAX_COMMAND_TYPE ? CHIP_MAX_COMMAND_TYPE : wanted;
    while (type > 0 && (bitMap[(CHIP_MAX_COMMAND_TYPE - type) / 8] & (1u << (type % 8))) == 0)
        --type;
    status = CHIP_CmdSetCommandType(device, type, nullptr);
    if (NT_SUCCESS(status))
        *chosen = type;
    return status;
}

NTSTATUS CHIP_GetChipStatus(PDEVICE_CONTEXT device, PUCHAR value)
{
    if (value == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1, CHIP_ANSWER_SIZE_GET_STATUS)];
    CHIP_COMMAND_AT(buffer)[0] = CHIPCMD_GET_STATUS;
    ULONG answerLength = 0;
    const NTSTATUS status = CHIP_RunCommand(device, buffer, sizeof buffer, 1, CHIP_ANSWER_SIZE_GET_STATUS,
                                            device->config.Timeout001, 2, &answerLength);
    if (NT_SUCCESS(status))
        *value = buffer[1];
    return status;
}

NTSTATUS CHIP_CmdSetPollingParameters(PDEVICE_CONTEXT device, const UCHAR* block, PUCHAR status)
{
    constexpr UCHAR STATUS_REFUSED_PARAMETERS = 1;
    if (block == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + CHIP_POLLING_PARAMETERS_SIZE, CHIP_ANSWER_SIZE_SET_POLLING_PARAMETERS)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SET_POLLING_PARAMETERS;
    RtlCopyMemory(command + 1, block, CHIP_POLLING_PARAMETERS_SIZE);
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, sizeof buffer, 1 + CHIP_POLLING_PARAMETERS_SIZE,
                        CHIP_ANSWER_SIZE_SET_POLLING_PARAMETERS, device->config.Timeout001, 2, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[1];
    else if (buffer[1] == STATUS_REFUSED_PARAMETERS)
        return STATUS_INVALID_PARAMETER;
    else if (buffer[1] != 0)
        return STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

// ---- Data area ----

NTSTATUS CHIP_CmdReadDataArea(PDEVICE_CONTEXT device, const UCHAR* accessValue, ULONG offset, ULONG length,
                              PUCHAR output, PUCHAR status)
{
    if (accessValue == nullptr || (output == nullptr && length != 0) || offset >= CHIP_DATA_AREA_SIZE ||
        length > CHIP_MAX_DATA_AREA_READ || offset + length > CHIP_DATA_AREA_SIZE)
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + CHIP_ACCESS_VALUE_SIZE + 8, CHIP_ANSWER_SIZE_READ_DATA_AREA)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_READ_DATA_AREA;
    RtlCopyMemory(command + 1, accessValue, CHIP_ACCESS_VALUE_SIZE);
    ULONG commandLength = 1 + CHIP_ACCESS_VALUE_SIZE;
    if (CHIP_DeviceHasFeature(device, CHIP_FEATURE_NO_848))
    {
        CHIP_WriteLe16(command + commandLength, offset);
        CHIP_WriteLe16(command + commandLength + 2, length);
        commandLength += 4;
    }
    else
    {
        CHIP_WriteLe32(command + commandLength, offset);
        CHIP_WriteLe32(command + commandLength + 4, length);
        commandLength += 8;
    }
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, sizeof buffer, commandLength, CHIP_ANSWER_SIZE_READ_DATA_AREA,
                        device->config.Timeout004, 2, &answerLength);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[1];
    if (buffer[1] != 0)
        return STATUS_SUCCESS;
    if (answerLength < 2 + length)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(output, buffer + 2, length);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_ReadDataArea(PDEVICE_CONTEXT device, const UCHAR* accessValue, ULONG offset, ULONG length, PUCHAR output)
{
    if (accessValue == nullptr || output == nullptr || length == 0 ||
        static_cast<ULONGLONG>(offset) + length > CHIP_DATA_AREA_SIZE)
        return STATUS_INVALID_PARAMETER;
    for (ULONG done = 0; done < length;)
    {
        const ULONG piece = length - done < CHIP_DATA_AREA_PIECE ? length - done : CHIP_DATA_AREA_PIECE;
        UCHAR status = 0;
        const NTSTATUS result = CHIP_CmdReadDataArea(device, accessValue, offset + done, piece, output + done, &status);
        if (!NT_SUCCESS(result))
            return result;
        if (status != 0)
            return STATUS_INVALID_PARAMETER;
        done += piece;
    }
    return STATUS_SUCCESS;
}

// ---- SAM ----

NTSTATUS CHIP_CmdSamExchange(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG size,
                             PULONG answerLength, PUCHAR status)
{
    if (answerLength == nullptr || length > CHIP_MAX_SAM_DATA || (data == nullptr && length != 0) ||
        (answer == nullptr && size != 0))
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + CHIP_MAX_SAM_DATA, CHIP_ANSWER_SIZE_SAM_EXCHANGE)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SAM_EXCHANGE;
    if (length != 0)
        RtlCopyMemory(command + 1, data, length);
    ULONG received = 0;
    const NTSTATUS result = CHIP_RunCommand(device, buffer, sizeof buffer, 1 + length, CHIP_ANSWER_SIZE_SAM_EXCHANGE,
                                            device->config.samTimeoutMs, 2, &received);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[1];
    *answerLength = CopyAnswerData(buffer, received, 2, answer, size);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_ExchangeWithSam(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG size,
                              PULONG answerLength, PUCHAR status)
{
    UCHAR chipStatus = 0;
    const NTSTATUS result = CHIP_CmdSamExchange(device, data, length, answer, size, answerLength, &chipStatus);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = chipStatus;
    else if (chipStatus != 0)
        return STATUS_INVALID_SERVER_STATE;
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_CmdSamOperation(PDEVICE_CONTEXT device, UCHAR operation, const UCHAR* data, ULONG length, PUCHAR answer,
                              ULONG size, PULONG answerLength, PUCHAR status)
{
    if (answerLength == nullptr || length > CHIP_MAX_SAM_OPERATION_DATA || (data == nullptr && length != 0) ||
        (answer == nullptr && size != 0))
        return STATUS_INVALID_PARAMETER;
    *answerLength = 0;
    UCHAR buffer[CHIP_BUFFER_SIZE(2 + CHIP_MAX_SAM_OPERATION_DATA, CHIP_ANSWER_SIZE_SAM_OPERATION)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SAM_OPERATION;
    command[1] = operation;
    if (length != 0)
        RtlCopyMemory(command + 2, data, length);
    ULONG received = 0;
    const NTSTATUS result = CHIP_RunCommand(device, buffer, sizeof buffer, 2 + length, CHIP_ANSWER_SIZE_SAM_OPERATION,
                                            device->config.Timeout008, 2, &received);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = buffer[1];
    *answerLength = CopyAnswerData(buffer, received, 3, answer, size); // behind the status and a byte of no use
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_SamOperation(PDEVICE_CONTEXT device, UCHAR operation, const UCHAR* data, ULONG length, PUCHAR answer,
                           ULONG size, PULONG answerLength, PUCHAR status)
{
    UCHAR chipStatus = 0;
    const NTSTATUS result =
        CHIP_CmdSamOperation(device, operation, data, length, answer, size, answerLength, &chipStatus);
    if (!NT_SUCCESS(result))
        return result;
    if (status != nullptr)
        *status = chipStatus;
    else if (chipStatus != 0)
        return STATUS_INVALID_SERVER_STATE;
    return STATUS_SUCCESS;
}

// ---- Self-test ----

namespace
{

NTSTATUS CheckDiagnoseArguments(UCHAR subTest, const UCHAR* data, ULONG length, PUCHAR answer, ULONG size,
                                PULONG answerLength)
{
    if (answerLength == nullptr || length > CHIP_MAX_DIAGNOSE_DATA || (data == nullptr && length != 0) ||
        (answer == nullptr && size != 0))
        return STATUS_INVALID_PARAMETER;
    // The timed test's host time-out is computed from its parameters: without them there is nothing to wait for.
    if (subTest == DIAGNOSE_TIMED_TEST && length < DIAGNOSE_TIMED_TEST_DATA)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

ULONG DiagnoseTimeout(const DEVICE_CONTEXT* device, UCHAR subTest, const UCHAR* data)
{
    if (subTest != DIAGNOSE_TIMED_TEST)
        return device->config.Timeout006;
    const ULONG perRound = (static_cast<ULONG>(data[1]) * 256 + data[0]) / 10 + 100;
    const ULONG total = device->config.Timeout006 + perRound * data[3] + 500;
    return total < device->config.Timeout006 ? CHIP_INFINITE_TIMEOUT : total;
}

} // namespace

NTSTATUS CHIP_CmdDiagnose(PDEVICE_CONTEXT device, UCHAR subTest, const UCHAR* data, ULONG length, PUCHAR answer,
                          ULONG size, PULONG answerLength)
{
    NTSTATUS status = CheckDiagnoseArguments(subTest, data, length, answer, size, answerLength);
    if (!NT_SUCCESS(status))
        return status;
    *answerLength = 0;
    UCHAR buffer[CHIP_BUFFER_SIZE(2 + CHIP_MAX_DIAGNOSE_DATA, CHIP_ANSWER_SIZE_DIAGNOSE)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_DIAGNOSE;
    command[1] = subTest;
    if (length != 0)
        RtlCopyMemory(command + 2, data, length);
    ULONG received = 0;
    status = CHIP_RunCommand(device, buffer, sizeof buffer, 2 + length, CHIP_ANSWER_SIZE_DIAGNOSE,
                             DiagnoseTimeout(device, subTest, data), 2, &received);
    if (!NT_SUCCESS(status))
        return status;
    *answerLength = CopyAnswerData(buffer, received, 2, answer, size);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_Diagnose(PDEVICE_CONTEXT device, UCHAR subTest, const UCHAR* data, ULONG length, PUCHAR answer,
                       ULONG size, PULONG answerLength)
{
    NTSTATUS status = CheckDiagnoseArguments(subTest, data, length, answer, size, answerLength);
    if (!NT_SUCCESS(status))
        return status;
    status = CHIP_ApplySettings(device, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    if (subTest == DIAGNOSE_TIMED_TEST)
    {
        if (TimeoutOption(device, CHIP_OPTION_VERIFY_RF))
            CHIP_SwitchRfVerified(device, TRUE);
        else
            device->chip.rfOn = 1; // the test switches the field on by itself
    }
    status = CHIP_CmdDiagnose(device, subTest, data, length, answer, size, answerLength);
    if (NT_SUCCESS(status) && (subTest == DIAGNOSE_FIELD_OFF_TEST_1 || subTest == DIAGNOSE_FIELD_OFF_TEST_2))
        device->chip.rfOn = 0;
    return status;
}

NTSTATUS CHIP_SendTwoByteCommand(PDEVICE_CONTEXT device, const UCHAR* bytes, PUCHAR answer)
{
    if (bytes == nullptr || answer == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR received[2];
    ULONG receivedLength = 0;
    const NTSTATUS status =
        CHIP_Diagnose(device, DIAGNOSE_TWO_BYTE_TEST, bytes, 2, received, sizeof received, &receivedLength);
    if (!NT_SUCCESS(status))
        return status;
    if (receivedLength != 1)
        return STATUS_DATA_ERROR;
    *answer = received[0];
    return STATUS_SUCCESS;
}

// ---- Pass-through status ----

NTSTATUS CHIP_MapRfStatusToError(PDEVICE_CONTEXT device, const UCHAR* status, PULONG errorNumber)
{
    if (status == nullptr)
        return STATUS_INVALID_PARAMETER;
    const ULONG rfStatus = CHIP_ReadLe32(status);
    if (rfStatus == CHIP_RF_STATUS_OK)
        return STATUS_SUCCESS;
    const BOOLEAN timeout = rfStatus == CHIP_RF_STATUS_NO_ANSWER;
    if (errorNumber != nullptr)
        *errorNumber = timeout ? RW_ERROR_TIMEOUT : RW_ERROR_RF;
    return timeout ? STATUS_IO_TIMEOUT : STATUS_IO_DEVICE_ERROR;
}

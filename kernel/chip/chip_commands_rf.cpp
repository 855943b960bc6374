// The RF side of the chip command set: RF and protocol settings, the card exchange with its status mapping, and
// switching the field, plainly or verified against the chip's field-state register.
#include "chip/chip_commands_internal.h"

#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "core/util.h"

namespace
{

constexpr ULONG UNITS_PER_MS = 10;
constexpr ULONG DEFAULT_OFF_DELAY_MS = 6;
constexpr UCHAR FULL_BYTE = 8;
constexpr LONG ITEM_RAW_TX = 1; // protocol items that the raw exchanges switch off
constexpr LONG ITEM_RX_CHECK = 2;
constexpr LONG ITEM_PARTIAL_TECHNOLOGY = CHIP_ITEM_RX_TECHNOLOGY;
constexpr LONG ITEM_PARTIAL_SWITCH = 5;
constexpr LONG ITEM_SILENCE_ALLOWED = 8;
constexpr LONG ITEM_CLEARED_BEFORE_OFF = 18;

BOOLEAN VerifySwitches(const DEVICE_CONTEXT* device)
{
    return (device->config.timeoutOptions & CHIP_OPTION_VERIFY_RF) != 0;
}

NTSTATUS StatusOnly(PDEVICE_CONTEXT device, UCHAR* buffer, ULONG bufferSize, ULONG commandLength, ULONG answerSize,
                    ULONG timeoutMs, PUCHAR status)
{
    ULONG answerLength = 0;
    const NTSTATUS result =
        CHIP_RunCommand(device, buffer, bufferSize, commandLength, answerSize, timeoutMs, 2, &answerLength);
    if (NT_SUCCESS(result) && status != nullptr)
        *status = buffer[1];
    return result;
}

NTSTATUS CheckExchangeArguments(const UCHAR* data, ULONG length, PUCHAR answer, ULONG answerSize, PULONG answerLength)
{
    if (answerLength == nullptr || length > CHIP_MAX_CARD_DATA || (data == nullptr && length != 0) ||
        (answer == nullptr && answerSize != 0))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

} // namespace

// ---- Builders ----

NTSTATUS CHIP_CmdSetRf(PDEVICE_CONTEXT device, UCHAR transmitProtocol, UCHAR transmitRate, UCHAR receiveProtocol,
                       UCHAR receiveRate, PUCHAR status)
{
    UCHAR buffer[CHIP_BUFFER_SIZE(5, CHIP_ANSWER_SIZE_SET_RF)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SET_RF;
    command[1] = transmitProtocol;
    command[2] = transmitRate;
    command[3] = receiveProtocol;
    command[4] = receiveRate;
    return StatusOnly(device, buffer, sizeof buffer, 5, CHIP_ANSWER_SIZE_SET_RF, device->config.Timeout001, status);
}

NTSTATUS CHIP_CmdSetProtocol(PDEVICE_CONTEXT device, const UCHAR* pairs, ULONG count, PUCHAR status)
{
    if (count > CHIP_MAX_SETTING_PAIRS || (pairs == nullptr && count != 0))
        return STATUS_INVALID_PARAMETER;
    UCHAR buffer[CHIP_BUFFER_SIZE(1 + 2 * CHIP_MAX_SETTING_PAIRS, CHIP_ANSWER_SIZE_SET_PROTOCOL)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SET_PROTOCOL;
    if (count != 0)
        RtlCopyMemory(command + 1, pairs, 2 * count);
    return StatusOnly(device, buffer, sizeof buffer, 1 + 2 * count, CHIP_ANSWER_SIZE_SET_PROTOCOL,
                      device->config.Timeout001, status);
}

NTSTATUS CHIP_CmdRfCommunicate(PDEVICE_CONTEXT device, USHORT timeoutUnits, const UCHAR* data, ULONG length,
                               PUCHAR received, ULONG receivedSize, PULONG receivedLength, PULONG rfStatus,
                               PUCHAR validBits)
{
    constexpr ULONG STATUS_END = 5; // answer code and RF status word
    constexpr ULONG DATA_OFFSET = 6;
    NTSTATUS status = CheckExchangeArguments(data, length, received, receivedSize, receivedLength);
    if (!NT_SUCCESS(status))
        return status;
    *receivedLength = 0;
    if (rfStatus != nullptr)
        *rfStatus = 0;
    if (validBits != nullptr)
        *validBits = 0;
    UCHAR buffer[CHIP_BUFFER_SIZE(3 + CHIP_MAX_CARD_DATA, CHIP_ANSWER_SIZE_RF_COMMUNICATE)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_RF_COMMUNICATE;
    CHIP_WriteLe16(command + 1, timeoutUnits);
    if (length != 0)
        RtlCopyMemory(command + 3, data, length);
    ULONG answerLength = 0;
    status = CHIP_RunCommand(device, buffer, sizeof buffer, 3 + length, CHIP_ANSWER_SIZE_RF_COMMUNICATE,
                             CHIP_HostTimeout(device->config.Timeout003, timeoutUnits, UNITS_PER_MS), STATUS_END,
                             &answerLength);
    if (!NT_SUCCESS(status))
        return status;
    if (rfStatus != nullptr)
        *rfStatus = CHIP_ReadLe32(buffer + 1);
    if (answerLength > DATA_OFFSET)
    {
        ULONG count = answerLength - DATA_OFFSET;
        if (count > receivedSize)
            count = receivedSize;
        if (count != 0)
            RtlCopyMemory(received, buffer + DATA_OFFSET, count);
        *receivedLength = count;
        if (validBits != nullptr)
            *validBits = buffer[DATA_OFFSET - 1];
    }
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_CmdSwitchRf(PDEVICE_CONTEXT device, BOOLEAN on, PUCHAR status)
{
    UCHAR buffer[CHIP_BUFFER_SIZE(2, CHIP_ANSWER_SIZE_SWITCH_RF)];
    UCHAR* command = CHIP_COMMAND_AT(buffer);
    command[0] = CHIPCMD_SWITCH_RF;
    command[1] = on ? 1 : 0;
    return StatusOnly(device, buffer, sizeof buffer, 2, CHIP_ANSWER_SIZE_SWITCH_RF, device->config.Timeout002, status);
}

// ---- Card exchange ----

NTSTATUS CHIP_ExchangeWithCard(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG answerSize,
                               PULONG answerLength, PULONG rfStatus, PUCHAR validBits, ULONG timeout)
{
    NTSTATUS status = CheckExchangeArguments(data, length, answer, answerSize, answerLength);
    if (!NT_SUCCESS(status))
        return status;
    *answerLength = 0;
    if (device->chip.targetRfSet || device->chip.changedProtocolItems != 0)
    {
        status = CHIP_ApplySettings(device, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (VerifySwitches(device))
        CHIP_SwitchRfVerified(device, TRUE); // a field that stays off shows in the exchange's own status

    ULONG cardStatus = 0;
    UCHAR bits = 0;
    ULONG received = 0;
    status = CHIP_CmdRfCommunicate(device, CHIP_ClampChipUnits(timeout), data, length, answer, answerSize, &received,
                                   &cardStatus, &bits);
    device->chip.chipUsed = 1;
    // A failed transaction says nothing about the field: what is known of it stays.
    if (!NT_SUCCESS(status))
        return status;
    if ((cardStatus & CHIP_RF_STATUS_FIELD_REFUSED) != 0)
    {
        device->chip.rfOnRefused = 1;
        device->chip.rfOn = 0;
    }
    else
    {
        device->chip.rfOnRefused = 0;
        device->chip.rfOn = 1;
    }
    *answerLength = received;

    // The chip reports neither a silent card nor a frame ending in a partial byte: the driver tells them apart.
    if (cardStatus == CHIP_RF_STATUS_OK && CHIP_GetSetting(device, ITEM_SILENCE_ALLOWED) == 0)
    {
        if (received != 0)
        {
            if (bits != FULL_BYTE && CHIP_GetSetting(device, ITEM_PARTIAL_TECHNOLOGY) == 1 &&
                CHIP_GetSetting(device, ITEM_RX_CHECK) == 1 && CHIP_GetSetting(device, ITEM_PARTIAL_SWITCH) == 1)
                cardStatus = CHIP_RF_STATUS_PARTIAL_BYTE;
        }
        else if (timeout != 0)
            cardStatus = CHIP_RF_STATUS_NO_ANSWER;
    }
    if (rfStatus != nullptr)
        *rfStatus = cardStatus;
    if (validBits != nullptr)
        *validBits = bits;
    return CHIP_MapRfStatus(cardStatus, rfStatus != nullptr);
}

NTSTATUS CHIP_ExchangeForClient(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, ULONG timeoutMs,
                                PCLIENT_RECORD client)
{
    ULONG rfStatus = 0;
    UCHAR validBits = 0;
    return CHIP_ExchangeWithCard(device, data, length, client->pass.answer, sizeof client->pass.answer,
                                 &client->pass.answerLength, &rfStatus, &validBits, CHIP_MsToChipUnits(timeoutMs));
}

NTSTATUS CHIP_ExchangeWithCardRaw(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                  ULONG answerSize, PULONG answerLength, PULONG rfStatus, PUCHAR validBits,
                                  ULONG timeout)
{
    const LONG transmit = CHIP_SwapSetting(device, ITEM_RAW_TX, 0);
    const LONG receive = CHIP_SwapSetting(device, ITEM_RX_CHECK, 0);
    const NTSTATUS status =
        CHIP_ExchangeWithCard(device, data, length, answer, answerSize, answerLength, rfStatus, validBits, timeout);
    CHIP_SetSetting(device, ITEM_RAW_TX, transmit);
    CHIP_SetSetting(device, ITEM_RX_CHECK, receive);
    return status;
}

NTSTATUS CHIP_ExchangeWithCardNoRxCheck(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                        ULONG answerSize, PULONG answerLength, PULONG rfStatus, PUCHAR validBits,
                                        ULONG timeout)
{
    const LONG receive = CHIP_SwapSetting(device, ITEM_RX_CHECK, 0);
    const NTSTATUS status =
        CHIP_ExchangeWithCard(device, data, length, answer, answerSize, answerLength, rfStatus, validBits, timeout);
    CHIP_SetSetting(device, ITEM_RX_CHECK, receive);
    return status;
}

// ---- The field ----

NTSTATUS CHIP_SwitchRf(PDEVICE_CONTEXT device, BOOLEAN on)
{
    UCHAR status = 0;
    NTSTATUS result = CHIP_CmdSwitchRf(device, on, &status);
    if (!NT_SUCCESS(result))
        return result;
    if (!on && CHIP_DeviceHasFeature(device, CHIP_FEATURE_CLEAR_18_BEFORE_OFF))
    {
        // This firmware keeps the field up while item 18 is set: clear it on the chip, switch off once more and
        // keep what the card layer wanted.
        const LONG kept = CHIP_GetSetting(device, ITEM_CLEARED_BEFORE_OFF);
        if (kept != CHIP_NO_SETTING && kept != 0)
        {
            CHIP_SetSetting(device, ITEM_CLEARED_BEFORE_OFF, 0);
            CHIP_ApplySettings(device, nullptr);
            result = CHIP_CmdSwitchRf(device, FALSE, &status);
            CHIP_SetSetting(device, ITEM_CLEARED_BEFORE_OFF, kept);
            if (!NT_SUCCESS(result))
                return result;
        }
    }
    switch (status)
    {
        case CHIP_SWITCH_STATUS_DONE:
            device->chip.rfOnRefused = 0;
            device->chip.rfOn = on ? 1 : 0;
            return STATUS_SUCCESS;
        case CHIP_SWITCH_STATUS_REFUSED:
            device->chip.rfOnRefused = 1;
            device->chip.rfOn = 0;
            return STATUS_RETRY;
        case CHIP_SWITCH_STATUS_NOT_READY: return STATUS_DEVICE_NOT_READY;
        default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CHIP_SwitchRfVerified(PDEVICE_CONTEXT device, BOOLEAN on)
{
    if (!VerifySwitches(device))
        return CHIP_SwitchRf(device, on);
    const UCHAR wanted = on ? 1 : 0;
    if (device->chip.rfOn == wanted)
        return STATUS_SUCCESS;
    const UCHAR confirmed = on ? CHIP_FIELD_STATE_ON : CHIP_FIELD_STATE_OFF;
    const ULONG attempts = CHIP_OPTION_RF_ATTEMPTS(device->config.timeoutOptions);
    BOOLEAN seenNotOff = FALSE;
    for (ULONG attempt = 1; attempt <= attempts; ++attempt)
    {
        const NTSTATUS status = CHIP_SwitchRf(device, on);
        if (!NT_SUCCESS(status))
            return status;
        UCHAR state = 0;
        const BOOLEAN read = NT_SUCCESS(CHIP_ReadRfState(device, &state));
        if (read && state == confirmed)
            return STATUS_SUCCESS;
        if (on)
            continue;
        seenNotOff = read;
        if (attempt < attempts && !NT_SUCCESS(CHIP_SwitchRf(device, TRUE)))
            break;
    }
    // A switch that cannot be confirmed still counts as done. But a field the chip did not report off stays on in
    // the cache, so that the next switch-off is tried again rather than skipped as already done.
    if (seenNotOff)
        device->chip.rfOn = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_SetRfField(PDEVICE_CONTEXT device, BOOLEAN on, ULONG offDelayMs, PCLIENT_RECORD client)
{
    CHIP_ApplySettings(device, client); // a pending change must not wait for the next exchange
    const NTSTATUS status = CHIP_SwitchRfVerified(device, on);
    if (NT_SUCCESS(status) && !on)
    {
        const ULONG delay = offDelayMs == CHIP_RF_USUAL_OFF_DELAY ? DEFAULT_OFF_DELAY_MS : offDelayMs;
        if (delay != 0)
            UTIL_DelayMs(delay);
    }
    return status;
}

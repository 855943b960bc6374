// The pass-through frame channel of host clients.
#include "core/pass_through.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "core/client_records.h"
#include "core/device_mutex.h"
#include "core/device_pnp.h"
#include "core/host_commands.h"
#include "core/util.h"
#include "pcsc/pcsc.h"

namespace
{

constexpr UCHAR kNoCode = 0xFF;
constexpr ULONG kQantor = 4;
constexpr LONG kProtocolItemQantorSetup = 3;
constexpr ULONGLONG kTicksPerMs = 10000;

VOID SetError(PCLIENT_RECORD client, ULONG error)
{
    WriteNoFence(&client->pass.lastError, static_cast<LONG>(error));
}

bool Failed(const CLIENT_RECORD* client)
{
    return client->pass.lastError != 0;
}

ULONG Clamp(ULONG value, ULONG low, ULONG high)
{
    return value < low ? low : value > high ? high : value;
}

bool VerifiesFieldSwitches(const DEVICE_CONTEXT* device)
{
    return (device->config.timeoutOptions & CHIP_OPTION_VERIFY_RF) != 0;
}

ULONGLONG Now()
{
    ULONGLONG tick = 0;
    UTIL_GetTick100ns(&tick);
    return tick;
}

ULONG ElapsedMs(const CLIENT_RECORD* client)
{
    const ULONGLONG elapsed = (Now() - client->pass.startTime) / kTicksPerMs;
    return elapsed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(elapsed);
}

// The time the command as a whole may take: what a time-out answer is held back to.
ULONG CommandTimeout(const CLIENT_RECORD* client)
{
    const ULONG flags = client->pass.cmdFlags;
    if ((flags & RW_PROFILE_REPEATED) != 0)
    {
        const ULONGLONG total = static_cast<ULONGLONG>(client->pass.repeatInterval) * client->pass.repeatCount;
        return total > PASS_REPEAT_TOTAL_MAX_MS ? PASS_REPEAT_TOTAL_MAX_MS : static_cast<ULONG>(total);
    }
    if ((flags & RW_PROFILE_RF_TIMEOUT) != 0)
        return PASS_GetRfTimeout(client);
    return PASS_GetExchangeTimeout(client);
}

NTSTATUS AnswerWithError(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    PASS_WaitOutTimeout(client);
    return PASS_QueueErrorAnswer(device, client);
}

// The chip talks to Qantor cards with its field on: set it up unless the last card exchange left it so.
NTSTATUS PrepareQantorField(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    if (CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY) != static_cast<LONG>(kQantor))
    {
        CHIP_LoadProtocolDefaults(device, kQantor);
        const NTSTATUS status = CHIP_ApplySettings(device, client);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (VerifiesFieldSwitches(device))
        CHIP_SwitchRfVerified(device, TRUE);
    else
        device->chip.rfOn = 1;
    return STATUS_SUCCESS;
}

// The session's chip command and its answer; the chip's error number becomes the client's last error.
NTSTATUS ExchangeRequest(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG timeoutMs)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    ULONG error = 0;
    const NTSTATUS status = CHIP_ExchangeCommand(device, pass->request, pass->requestLength, pass->answer,
                                                 sizeof pass->answer, &pass->answerLength, timeoutMs, &error, client);
    SetError(client, error);
    return status;
}

NTSTATUS ExchangeOnce(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG timeoutMs)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    NTSTATUS status;
    if ((pass->cmdFlags & RW_PROFILE_QANTOR_POLLING) != 0)
        return PASS_ExchangeQantorFrame(device, timeoutMs, client);
    if ((pass->cmdFlags & RW_PROFILE_RF) != 0)
    {
        status = PrepareQantorField(device, client);
        if (!NT_SUCCESS(status))
            return status;
    }
    else if ((pass->cmdFlags & RW_PROFILE_RF_OFF) != 0 && VerifiesFieldSwitches(device))
        CHIP_SwitchRfVerified(device, FALSE);

    status = ExchangeRequest(device, client, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if ((pass->cmdFlags & RW_PROFILE_RF) != 0 && pass->hostCode != RWCMD_DIAGNOSE &&
        pass->answerLength > RW_RF_STATUS_SIZE && !Failed(client))
        PASS_CheckRfStatus(client, pass->answer + RW_RF_STATUS_OFFSET);
    if (pass->hostCode == RWCMD_DIAGNOSE)
    {
        // The chip switches its field off for these self-tests.
        const UCHAR subTest = pass->request[CHIP_EXTENDED_FRAME_COMMAND_OFFSET + 1];
        if (subTest == RW_DIAGNOSE_FIELD_OFF_1 || subTest == RW_DIAGNOSE_FIELD_OFF_2)
            device->chip.rfOn = 0;
    }
    return STATUS_SUCCESS;
}

} // namespace

VOID PASS_InitClient(PCLIENT_RECORD client)
{
    PDEVICE_CONTEXT device = DRV_GetDeviceContext(client->device);
    // Hosts tell readers apart by the identity's last byte.
    // Written only when it changes: sessions of other clients read it without the device mutex.
    const UCHAR unit = static_cast<UCHAR>(device->unitNumber & 0xFF);
    if (device->identity.deviceId[sizeof device->identity.deviceId - 1] != unit)
        device->identity.deviceId[sizeof device->identity.deviceId - 1] = unit;
    RtlZeroMemory(&client->pass, sizeof client->pass);
    client->pass.exchangeTimeout = 1000;
    client->pass.rfTimeout = 1000;
    client->pass.lastError = 0;
    client->pass.sessionState = 0;
    client->pass.outputLength = 0;
    client->cardLostMark = 0;
}

ULONG PASS_GetExchangeTimeout(const CLIENT_RECORD* client)
{
    return Clamp(client->pass.exchangeTimeout, PASS_EXCHANGE_TIMEOUT_MIN, PASS_EXCHANGE_TIMEOUT_MAX);
}

ULONG PASS_GetRfTimeout(const CLIENT_RECORD* client)
{
    return Clamp(client->pass.rfTimeout, PASS_RF_TIMEOUT_MIN, PASS_RF_TIMEOUT_MAX);
}

ULONG PASS_GetReadTimeout(const CLIENT_RECORD* client)
{
    return client->clientTimeout > PASS_READ_TIMEOUT_MAX ? PASS_READ_TIMEOUT_MAX : client->clientTimeout;
}

NTSTATUS PASS_PrepareExchange(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG timeoutMs)
{
    return STATUS_SUCCESS;
}

BOOLEAN PASS_CheckRfStatus(PCLIENT_RECORD client, const UCHAR* rfStatus)
{
    ULONG error = 0;
    CHIP_MapRfStatusToError(DRV_GetDeviceContext(client->device), rfStatus, &error);
    if (error != 0)
        SetError(client, error);
    return error == 0;
}

NTSTATUS PASS_QueueErrorAnswer(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    UCHAR answer[CHIP_ACK_FRAME_SIZE + CHIP_ERROR_FRAME_SIZE];
    RtlCopyMemory(answer, CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE);
    RtlCopyMemory(answer + CHIP_ACK_FRAME_SIZE, CHIP_ERROR_FRAME, CHIP_ERROR_FRAME_SIZE);
    PASS_SetQueuedAnswer(client, answer, sizeof answer);
    return STATUS_SUCCESS;
}

VOID PASS_SetQueuedAnswer(PCLIENT_RECORD client, const UCHAR* bytes, ULONG length)
{
    PDEVICE_CONTEXT device = DRV_GetDeviceContext(client->device);
    PPASS_CLIENT_BLOCK pass = &client->pass;
    const ULONG count = length < sizeof pass->output ? length : static_cast<ULONG>(sizeof pass->output);
    DRV_AcquireDeviceMutex(device);
    if (count != 0)
        RtlCopyMemory(pass->output, bytes, count);
    pass->outputLength = count;
    DRV_ReleaseDeviceMutex(device);
}

VOID PASS_WaitOutTimeout(PCLIENT_RECORD client)
{
    if (client->pass.lastError != static_cast<LONG>(RW_ERROR_TIMEOUT))
        return;
    const ULONGLONG start = client->pass.startTime;
    const ULONG remaining = UTIL_GetRemainingTimeout(CommandTimeout(client), &start);
    if (remaining != 0)
        UTIL_DelayMs(remaining);
}

NTSTATUS PASS_ReadAnswer(PDEVICE_CONTEXT device, PUCHAR buffer, ULONG size, PULONG returned, PCLIENT_RECORD client)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    DRV_AcquireDeviceMutex(device);
    const ULONG count = size < pass->outputLength ? size : pass->outputLength;
    RtlCopyMemory(buffer, pass->output, count);
    RtlMoveMemory(pass->output, pass->output + count, pass->outputLength - count);
    pass->outputLength -= count;
    DRV_ReleaseDeviceMutex(device);
    *returned = count;
    return STATUS_SUCCESS;
}

NTSTATUS PASS_ExchangeQantorFrame(PDEVICE_CONTEXT device, ULONG timeoutMs, PCLIENT_RECORD client)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    CHIP_LoadProtocolDefaults(device, kQantor);
    NTSTATUS status = CHIP_ApplySettings(device, client);
    if (!NT_SUCCESS(status))
        return status;
    if (VerifiesFieldSwitches(device))
        CHIP_SwitchRfVerified(device, TRUE);
    // Every polling decides the rate anew.
    client->qantorRate = 2;
    device->chip.rfOn = 1;

    status = ExchangeRequest(device, client, timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (pass->answerLength > RW_RF_STATUS_SIZE && !Failed(client))
        PASS_CheckRfStatus(client, pass->answer + RW_RF_STATUS_OFFSET);
    if (Failed(client))
        return STATUS_SUCCESS;

    const UCHAR* answer = pass->answer;
    const ULONG length = pass->answerLength;
    UCHAR requestData = 0;
    if (length == RW_RF_POLLING_ANSWER_WITH_DATA)
    {
        client->passMark = 1;
        requestData = answer[RW_RF_POLLING_DATA_OFFSET + 1];
        if (answer[RW_RF_POLLING_PMM_OFFSET + 1] == RW_POLLING_PMM_NO_RATE)
            requestData &= static_cast<UCHAR>(~RW_POLLING_RATE_CLEAR_BIT);
    }
    else if (length == RW_RF_POLLING_ANSWER)
        client->passMark = 0;
    else
    {
        SetError(client, RW_ERROR_BAD_ANSWER);
        return STATUS_SUCCESS;
    }
    if (length != answer[RW_RF_CARD_LENGTH_OFFSET] + RW_RF_CARD_FRAME_BEHIND ||
        answer[RW_RF_CARD_CODE_OFFSET] != static_cast<UCHAR>(pass->cardCommand + 1))
    {
        SetError(client, RW_ERROR_BAD_ANSWER);
        return STATUS_SUCCESS;
    }

    // The request code sits behind the polling frame's length, code and system code.
    const UCHAR requestCode = pass->request[CHIP_EXTENDED_FRAME_COMMAND_OFFSET + 3 + 4];
    if (client->optionFlag != 0 && client->passMark != 0 && requestCode == RW_POLLING_REQUEST_CODE &&
        (requestData & RW_POLLING_RATE_BITS) == RW_POLLING_RATE_BITS)
        client->qantorRate = 3;
    CHIP_SetRfTechnology(device, static_cast<LONG>(client->qantorRate), static_cast<LONG>(client->qantorRate));
    return CHIP_ApplySettings(device, client);
}

namespace
{

// How long each try of a frame's exchange may take, and how many tries it gets.
struct ExchangeTiming
{
    ULONG perTry;
    ULONG tries;
};

// A written frame starts with a clean slate: no error, no answer, nothing sent yet.
VOID StartWrite(PCLIENT_RECORD client)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    SetError(client, 0);
    pass->cmdFlags = 0;
    PASS_SetQueuedAnswer(client, nullptr, 0); // an answer not read by now is dropped
    pass->requestLength = 0;
    pass->answerLength = 0;
    pass->hostCode = kNoCode;
    pass->chipCommand = kNoCode;
    pass->cardCommand = kNoCode;
    pass->startTime = Now();
}

// An ACK cancels the chip command in progress. It runs inside the client's own turn, so the command it cancels
// can only be one of this client's.
NTSTATUS CancelChipCommand(PDEVICE_CONTEXT device, const UCHAR* frame, PCLIENT_RECORD client)
{
    ULONG error = 0;
    const NTSTATUS status =
        CHIP_ExchangeCommand(device, frame, CHIP_ACK_FRAME_SIZE, nullptr, 0, &client->pass.answerLength,
                             PASS_GetExchangeTimeout(client), &error, client);
    SetError(client, error);
    if (!NT_SUCCESS(status))
        return status;
    return Failed(client) ? AnswerWithError(device, client) : STATUS_SUCCESS;
}

// A host command frame: the session must allow it, and its arguments must hold.
VOID TakeHostCommand(const uint8_t* data, uint32_t length, PCLIENT_RECORD client)
{
    client->pass.hostCode = data[0];
    PASS_CheckSessionState(client->pass.hostCode, client);
    if (!Failed(client))
        PASS_ValidateHostCommand(data, length, client);
}

ExchangeTiming ChooseTiming(const CLIENT_RECORD* client)
{
    const PASS_CLIENT_BLOCK* pass = &client->pass;
    if ((pass->cmdFlags & RW_PROFILE_REPEATED) != 0)
        return {pass->repeatInterval, pass->repeatCount};
    if ((pass->cmdFlags & RW_PROFILE_RF_TIMEOUT) != 0)
        return {PASS_GetRfTimeout(client), 1};
    if ((pass->cmdFlags & RW_PROFILE_OWN_TIMEOUT) != 0)
        return {pass->specialTimeout, 1};
    return {PASS_GetExchangeTimeout(client), 1};
}

// The prepared request, tried until it succeeds or its tries run out.
NTSTATUS ExchangeWithTries(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ExchangeTiming timing)
{
    const ULONG timeout = timing.perTry + ((client->pass.cmdFlags & RW_PROFILE_RF) != 0 ? PASS_RF_EXTRA_WAIT_MS : 0);
    for (ULONG attempt = 0; attempt < timing.tries; ++attempt)
    {
        // Tries that would run past the longest exchange time-out are not made: the application's numbers
        // must not keep the reader from the other clients for longer than that.
        if (attempt != 0 && static_cast<ULONGLONG>(ElapsedMs(client)) + timing.perTry > PASS_REPEAT_TOTAL_MAX_MS)
        {
            SetError(client, RW_ERROR_TIMEOUT);
            break;
        }
        SetError(client, 0);
        const NTSTATUS status = ExchangeOnce(device, client, timeout);
        if (!NT_SUCCESS(status))
            return status;
        if (!Failed(client))
            break;
    }
    return STATUS_SUCCESS;
}

// Authentication sends nothing itself: it sets the chip up for the Qantor card that the next frames talk to.
NTSTATUS SetUpAuthentication(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    CHIP_LoadProtocolDefaults(device, kQantor);
    CHIP_SetSetting(device, kProtocolItemQantorSetup, 0);
    return CHIP_ApplySettings(device, client);
}

// The work of a valid host command: the card prepared, the request exchanged or the chip set up.
NTSTATUS CarryOutHostCommand(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const ExchangeTiming timing = ChooseTiming(client);
    if ((client->pass.cmdFlags & RW_PROFILE_CARD) != 0)
    {
        const NTSTATUS status = PASS_PrepareExchange(device, client, timing.perTry);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (client->pass.requestLength != 0)
        return ExchangeWithTries(device, client, timing);
    if (client->pass.hostCode == RWCMD_AUTHENTICATE)
        return SetUpAuthentication(device, client);
    return STATUS_SUCCESS;
}

// The answer frame, or the error answer. A Qantor polling that found nothing leaves the field off.
NTSTATUS FinishHostCommand(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    PPASS_CLIENT_BLOCK pass = &client->pass;
    if ((pass->cmdFlags & RW_PROFILE_QANTOR_POLLING) != 0 && Failed(client))
    {
        const NTSTATUS status = CHIP_SetRfField(device, FALSE, UTIL_INFINITE_TIMEOUT, client);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (Failed(client))
        return AnswerWithError(device, client);
    PASS_BuildAnswer(pass->answer, pass->answerLength, client);
    if (Failed(client))
        return AnswerWithError(device, client);
    PCSC_CheckIdmChange(device, pass->answer, pass->answerLength);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS PASS_DispatchWrite(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PCLIENT_RECORD client)
{
    StartWrite(client);
    const uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    uint32_t parserError = 0;
    const CHIP_PARSE_RESULT kind = CHIP_ParseWrittenFrame(buffer, length, &data, &dataLength, &parserError, false);
    SetError(client, parserError);
    if (kind == CHIP_PARSE_ACK)
        return CancelChipCommand(device, buffer, client);
    if (kind == CHIP_PARSE_NACK)
        return STATUS_SUCCESS;
    if (kind == CHIP_PARSE_FRAME)
        TakeHostCommand(data, dataLength, client);
    else if (!Failed(client))
        SetError(client, RW_ERROR_MALFORMED_FRAME);
    if (Failed(client))
        return AnswerWithError(device, client);

    // The smart-card side has the card: the field stays as it is.
    if (ReadUCharNoFence(&device->pcsc.smartcardMode) && PCSC_IsCardInUse(device) &&
        (client->pass.cmdFlags & RW_PROFILE_RF_OFF) != 0)
    {
        PASS_BuildAnswerWithoutExchange(client);
        return STATUS_SUCCESS;
    }
    // A card command after the card was lost answers as a card that did not answer.
    if ((client->pass.cmdFlags & RW_PROFILE_CARD) != 0 && ReadUCharNoFence(&client->cardLostMark))
    {
        WriteUCharNoFence(&client->cardLostMark, 0);
        SetError(client, RW_ERROR_TIMEOUT);
        return AnswerWithError(device, client);
    }
    const NTSTATUS status = CarryOutHostCommand(device, client);
    if (!NT_SUCCESS(status))
        return status;
    return FinishHostCommand(device, client);
}

NTSTATUS PASS_WriteFrame(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PCLIENT_RECORD client)
{
    const NTSTATUS status = PASS_DispatchWrite(device, buffer, length, client);
    if (status == STATUS_LINK_TIMEOUT || status == STATUS_DEVICE_PROTOCOL_ERROR)
    {
        // What the chip was last told is no longer known.
        DRV_ResetReaderState(device);
        return STATUS_DEVICE_NOT_READY;
    }
    return status;
}

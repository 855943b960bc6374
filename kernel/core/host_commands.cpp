/*
 * Runs the host commands of a client's session in two halves around one chip exchange.
 * PASS_ValidateHostCommand finds the command's row in kCommands and lets its validator check the
 * request and, where the chip is needed, leave a framed chip command in client->pass.
 * PASS_BuildAnswer later hands the chip's answer to the same row's builder, which queues the
 * acknowledgement and the answer frame. The halves share only the client record, the device
 * context and pass.lastError, through which failures are reported. PASS_CheckSessionState is a
 * separate step: validation itself does not look at the session state.
 */
#include "core/host_commands.h"

#include "chip/chip_commands.h"
#include "common/chip_command_set.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "core/admission.h"
#include "core/pass_through.h"
#include "core/util.h"

namespace
{

// Marks a table row that is admitted in every session state, so no real session state may take
// this value.
constexpr UCHAR kAnyState = 0xFF;
// Stands for "no chip or card command chosen"; PASS_ValidateHostCommand puts it in both code
// fields before a validator runs.
constexpr UCHAR kNoCode = 0xFF;
// The field needs a moment after switching off before a card can be reached again.
constexpr ULONG kFieldOffSettleMs = 6;

using Validator = VOID (*)(const UCHAR* data, ULONG length, PCLIENT_RECORD client);
using Builder = VOID (*)(const UCHAR* answer, ULONG length, PCLIENT_RECORD client);

PDEVICE_CONTEXT DeviceOf(const CLIENT_RECORD* client)
{
    return DRV_GetDeviceContext(client->device);
}

// Records an error without returning it: callers must leave by themselves, and a later error
// replaces an earlier one.
VOID SetError(PCLIENT_RECORD client, ULONG error)
{
    WriteNoFence(&client->pass.lastError, static_cast<LONG>(error));
}

// Zero means no error. Builders ask this after QueueAnswer, which has no return value, before they
// change the session state.
bool Failed(const CLIENT_RECORD* client)
{
    return client->pass.lastError != 0;
}

// Refuses the command with error 4 unless the condition holds.
bool Require(bool condition, PCLIENT_RECORD client)
{
    if (!condition)
        SetError(client, RW_ERROR_BAD_COMMAND);
    return condition;
}

bool Equal8(const UCHAR* a, const UCHAR* b)
{
    // RtlCompareMemory returns the number of equal leading bytes, not zero for equality as memcmp
    // does.
    return RtlCompareMemory(a, b, RW_VALUE_SIZE) == RW_VALUE_SIZE;
}

// Only the time-out and try count of RWCMD_CARD_COMMAND are read high byte first; the transaction
// counter and the diagnose time-out are low byte first.
USHORT ReadBe16(const UCHAR* p)
{
    return static_cast<USHORT>(p[0] << 8 | p[1]);
}

USHORT ReadLe16(const UCHAR* p)
{
    return static_cast<USHORT>(p[0] | p[1] << 8);
}

// The chip command (code and parameters) goes out as an extended frame.
VOID SetChipRequest(PCLIENT_RECORD client, const UCHAR* command, ULONG count)
{
    uint32_t length = 0;
    if (!CHIP_BuildExtendedFrame(command, count, client->pass.request, sizeof client->pass.request, &length))
    {
        // requestLength and chipCommand are left as they were, so after PASS_ValidateHostCommand's
        // reset a failed build still reads as "no request".
        SetError(client, RW_ERROR_BAD_COMMAND);
        return;
    }
    client->pass.requestLength = length;
    // PASS_BuildAnswer accepts only an answer that starts with this code plus one.
    client->pass.chipCommand = command[0];
}

// Takes at most two parameter bytes, the room in the local buffer; parameters may be null when
// count is 0.
VOID SetSimpleRequest(PCLIENT_RECORD client, UCHAR code, const UCHAR* parameters, ULONG count)
{
    UCHAR command[1 + 2];
    command[0] = code;
    if (count != 0)
        RtlCopyMemory(command + 1, parameters, count);
    SetChipRequest(client, command, 1 + count);
}

// The session's chip command is switching the field off.
VOID RequestFieldOff(PCLIENT_RECORD client)
{
    const UCHAR off = 0;
    SetSimpleRequest(client, CHIPCMD_SWITCH_RF, &off, 1);
    client->pass.cmdFlags = RW_PROFILE_RF_OFF;
}

// A card exchange: the chip's card time-out, then the card frame (its length byte first).
VOID SetCardRequest(PCLIENT_RECORD client, ULONG timeoutMs, const UCHAR* cardFrame, ULONG frameLength)
{
    UCHAR command[3 + CHIP_FRAME_MAX_DATA];
    // The chip takes the time-out in its own units, low byte first, so milliseconds are converted
    // here and nowhere else.
    const USHORT units = CHIP_MsToChipUnits(timeoutMs);
    command[0] = CHIPCMD_RF_COMMUNICATE;
    command[1] = static_cast<UCHAR>(units);
    command[2] = static_cast<UCHAR>(units >> 8);
    RtlCopyMemory(command + 3, cardFrame, frameLength);
    SetChipRequest(client, command, 3 + frameLength);
}

// The card commands addressed by IDm: the card frame is (L - 7) | code | IDm | the rest of the request.
VOID SetAddressedCardRequest(const UCHAR* data, ULONG length, PCLIENT_RECORD client, UCHAR cardCode, ULONG timeoutMs)
{
    UCHAR frame[CHIP_FRAME_MAX_DATA];
    // The card frame replaces everything before the IDm with two bytes, its length and the code: a
    // 17 byte request ending in the IDm gives a 10 byte frame. Callers check their minimum length
    // first, because a length below the IDm offset would wrap this unsigned subtraction.
    const ULONG frameLength = length - (RW_CARD_IDM_OFFSET - 2);
    frame[0] = static_cast<UCHAR>(frameLength);
    frame[1] = cardCode;
    RtlCopyMemory(frame + 2, data + RW_CARD_IDM_OFFSET, length - RW_CARD_IDM_OFFSET);
    // Kept so that CheckCardAnswer can tell whether the answer comes from the card that was
    // addressed.
    RtlCopyMemory(client->pass.cardIdm, data + RW_CARD_IDM_OFFSET, RW_VALUE_SIZE);
    client->pass.cardCommand = cardCode;
    // Assigned, not merged: a caller that needs further flags has to add them after this call.
    client->pass.cmdFlags = RW_PROFILE_CARD | RW_PROFILE_RF;
    SetCardRequest(client, timeoutMs, frame, frameLength);
}

// The answer frame behind the acknowledgement; an answer that does not fit one frame is refused, never cut.
VOID QueueAnswer(PCLIENT_RECORD client, const UCHAR* data, ULONG count)
{
    UCHAR answer[sizeof client->pass.output];
    uint32_t frameLength = 0;
    RtlCopyMemory(answer, CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE);
    if (!CHIP_BuildFrame(data, count, answer + CHIP_ACK_FRAME_SIZE, sizeof answer - CHIP_ACK_FRAME_SIZE, &frameLength))
    {
        // Clears the queue, so that no earlier or partial answer is left for the host together
        // with the error.
        PASS_SetQueuedAnswer(client, nullptr, 0);
        SetError(client, RW_ERROR_BAD_ANSWER);
        return;
    }
    PASS_SetQueuedAnswer(client, answer, CHIP_ACK_FRAME_SIZE + frameLength);
}

// Answer code and the session's next transaction value; returns where the answer goes on.
ULONG StartAnswer(UCHAR* buffer, PCLIENT_RECORD client)
{
    // Advances the counter, so it must run once per answer. If the host sent counter 6, the answer
    // carries 7 and the next command needs at least 8.
    PASS_NextTransactionValue(client);
    // An answer code is the command code plus one, for the host as well as for the chip and the
    // card.
    buffer[0] = static_cast<UCHAR>(client->pass.hostCode + 1);
    RtlCopyMemory(buffer + RW_TV_OFFSET, client->pass.transactionValue, RW_VALUE_SIZE);
    // The answer wraps; the session does not: a counter that has run out admits no further command, so that
    // values already used cannot come round again.
    if (ReadLe16(client->pass.transactionValue) == 0)
        PASS_ResetTransactionCounter(0xFFFF, client);
    return RW_TV_END;
}

// Length, card answer code and IDm of a card's answer (its RF status was checked with the exchange).
bool CheckCardAnswer(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    // The length test comes first and short-circuits, so the fields behind it are read only when
    // the answer reaches them. The card's length byte counts the card frame alone;
    // RW_RF_CARD_FRAME_BEHIND adds the bytes the chip puts before it.
    if (length < RW_RF_CARD_REST_OFFSET || length != answer[RW_RF_CARD_LENGTH_OFFSET] + RW_RF_CARD_FRAME_BEHIND ||
        answer[RW_RF_CARD_CODE_OFFSET] != static_cast<UCHAR>(client->pass.cardCommand + 1) ||
        !Equal8(answer + RW_RF_CARD_IDM_OFFSET, client->pass.cardIdm))
    {
        SetError(client, RW_ERROR_BAD_ANSWER);
        return false;
    }
    return true;
}

// The counterpart of Require for answers: same test, but the failure counts as a bad answer and
// not as a bad command.
bool CheckAnswerLength(bool condition, PCLIENT_RECORD client)
{
    if (!condition)
        SetError(client, RW_ERROR_BAD_ANSWER);
    return condition;
}

// Every command of the open session carries the host's transaction value right behind its code.
bool CheckSessionValue(const UCHAR* data, PCLIENT_RECORD client)
{
    return PASS_CheckTransactionValue(data + RW_TV_OFFSET, client);
}

VOID ClearCardLost(PCLIENT_RECORD client)
{
    WriteUCharNoFence(&client->cardLostMark, 0);
}

// Brings the driver's state in line once the chip has confirmed the switch-off. The wait blocks
// the caller, so the answer is queued only after the field has settled.
VOID FieldWentOff(PCLIENT_RECORD client)
{
    DeviceOf(client)->chip.rfOn = 0;
    ClearCardLost(client);
    UTIL_DelayMs(kFieldOffSettleMs);
}

// ---- RWCMD_IDENTIFY ----

VOID ValidateIdentify(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (Require(length == RW_IDENTIFY_LENGTH, client))
        SetSimpleRequest(client, CHIPCMD_GET_FIRMWARE_VERSION, nullptr, 0);
}

VOID BuildIdentify(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    // Only the length of the chip's version answer matters here; the version itself does not go to
    // the host.
    if (!CheckAnswerLength(length == 3, client))
        return;
    UCHAR out[RW_IDENTIFY_ANSWER];
    out[0] = RW_AnswerCode(RWCMD_IDENTIFY);
    RtlCopyMemory(out + 1, DeviceOf(client)->identity.deviceId, RW_VALUE_SIZE);
    // The answer holds the device ID, eight time bytes and then the two lowest bytes of a second
    // time reading.
    PASS_GetTimeBytes(out + 1 + RW_VALUE_SIZE, RW_VALUE_SIZE);
    PASS_GetTimeBytes(out + 1 + 2 * RW_VALUE_SIZE, 2);
    QueueAnswer(client, out, sizeof out);
}

// ---- RWCMD_CHALLENGE ----

VOID ValidateChallenge(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length == RW_CHALLENGE_LENGTH, client) || !PASS_CheckDeviceId(data + RW_SESSION_ID_OFFSET, client))
        return;
    RtlCopyMemory(client->pass.hostValue, data + RW_SESSION_VALUE_OFFSET, RW_VALUE_SIZE);
    // The session's transaction value is the host's value with its counter set to 0. Later
    // commands must repeat the bytes behind the counter and start with a counter of at least 1.
    // hostValue stays unchanged, since BuildChallenge echoes it in full.
    RtlCopyMemory(client->pass.transactionValue, client->pass.hostValue, RW_VALUE_SIZE);
    PASS_ResetTransactionCounter(0, client);
    RequestFieldOff(client);
}

VOID BuildChallenge(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckAnswerLength(length == 2, client))
        return;
    FieldWentOff(client);
    PASS_GetTimeBytes(client->pass.challenge, RW_VALUE_SIZE);
    UCHAR out[RW_CHALLENGE_ANSWER];
    out[0] = RW_AnswerCode(RWCMD_CHALLENGE);
    RtlCopyMemory(out + 1, client->pass.hostValue, RW_VALUE_SIZE);
    RtlCopyMemory(out + 1 + RW_VALUE_SIZE, client->pass.challenge, RW_VALUE_SIZE);
    QueueAnswer(client, out, sizeof out);
    // The state moves on only when the answer could be queued; otherwise the host would not have
    // the challenge that RWCMD_AUTHENTICATE asks for.
    if (!Failed(client))
        PASS_SetSessionState(RW_SESSION_CHALLENGED, client);
}

// ---- RWCMD_AUTHENTICATE ----

VOID ValidateAuthenticate(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    // No chip command is set, so requestLength stays 0 and the answer needs nothing from the chip.
    // The device ID is compared before the challenge, which decides the error reported when both
    // are wrong.
    if (Require(length == RW_AUTHENTICATE_LENGTH, client) && PASS_CheckDeviceId(data + RW_SESSION_ID_OFFSET, client))
        PASS_CheckChallenge(data + RW_SESSION_VALUE_OFFSET, client);
}

VOID BuildAuthenticate(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    // A challenge is good for one authentication only.
    PASS_GetTimeBytes(client->pass.challenge, RW_VALUE_SIZE);
    const UCHAR out[RW_AUTHENTICATE_ANSWER] = {RW_AnswerCode(RWCMD_AUTHENTICATE), 0x00};
    // The challenge has already been replaced at this point, so it is spent even if the answer
    // cannot be queued.
    QueueAnswer(client, out, sizeof out);
    if (Failed(client))
        return;
    // From here on the rows of kCommands that ask for RW_SESSION_OPEN are admitted.
    PASS_SetSessionState(RW_SESSION_OPEN, client);
    ClearCardLost(client);
}

// ---- RWCMD_FINISH ----

VOID ValidateFinish(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length == RW_FINISH_LENGTH, client) || !CheckSessionValue(data, client))
        return;
    RequestFieldOff(client);
}

VOID BuildFinish(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckAnswerLength(length == 2, client))
        return;
    FieldWentOff(client);
    UCHAR out[RW_FINISH_ANSWER];
    // The answer is still part of the session and carries its transaction value, so it is built
    // before the session is closed.
    StartAnswer(out, client);
    QueueAnswer(client, out, sizeof out);
    if (Failed(client))
        return;
    PASS_SetSessionState(RW_SESSION_NONE, client);
    // The client's listen request ends with its session, but only once the closing answer has been
    // queued.
    WRK_ClearListenRequest(DeviceOf(client), client, TRUE);
}

// ---- RWCMD_SET_OPTION ----

VOID ValidateSetOption(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length > RW_SET_OPTION_ABOVE, client) || !CheckSessionValue(data, client))
        return;
    const UCHAR sub = data[RW_TV_END];
    const UCHAR parameter = data[RW_TV_END + 1];
    // The exact length is tested before the third parameter byte is read, and only 0 or 1 is taken
    // as the flag.
    if (sub == RW_OPTION_FLAG && length == RW_SET_OPTION_FLAG_LENGTH && parameter == RW_OPTION_FLAG_PARAMETER &&
        data[RW_TV_END + 2] <= 1)
    {
        // The flag takes effect during validation. As no chip request is set, requestLength stays
        // 0, which is how BuildSetOption recognises this variant.
        client->optionFlag = data[RW_TV_END + 2];
        return;
    }
    if (sub == RW_OPTION_CARD && length == RW_SET_OPTION_CARD_LENGTH && parameter == RW_OPTION_CARD_PARAMETER)
    {
        UCHAR frame[2 + RW_OPTION_CARD_DATA_SIZE];
        frame[0] = sizeof frame;
        frame[1] = RW_CARD_SET_OPTION;
        RtlCopyMemory(frame + 2, data + RW_OPTION_CARD_DATA_OFFSET, RW_OPTION_CARD_DATA_SIZE);
        // The option data begins with the card's IDm, so its first eight bytes are also what the
        // answer is compared with.
        RtlCopyMemory(client->pass.cardIdm, data + RW_OPTION_CARD_DATA_OFFSET, RW_VALUE_SIZE);
        client->pass.cardCommand = RW_CARD_SET_OPTION;
        client->pass.cmdFlags = RW_PROFILE_CARD | RW_PROFILE_RF;
        SetCardRequest(client, PASS_GetExchangeTimeout(client), frame, sizeof frame);
        return;
    }
    SetError(client, RW_ERROR_BAD_COMMAND);
}

VOID BuildSetOption(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    UCHAR out[RW_SET_OPTION_ANSWER];
    const ULONG at = StartAnswer(out, client);
    // Without a request the flag variant was handled, and two zero bytes stand where the card's
    // two result bytes would go.
    if (client->pass.requestLength == 0)
    {
        out[at] = 0x00;
        out[at + 1] = 0x00;
    }
    else
    {
        if (!CheckCardAnswer(answer, length, client) ||
            !CheckAnswerLength(length == RW_RF_CARD_REST_OFFSET + 2, client))
            return;
        out[at] = answer[RW_RF_CARD_REST_OFFSET];
        out[at + 1] = answer[RW_RF_CARD_REST_OFFSET + 1];
    }
    QueueAnswer(client, out, sizeof out);
}

// ---- RWCMD_GET_STATUS ----

VOID ValidateGetStatus(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    // The transaction value is checked before the parameters and stored on success. A command
    // refused for its parameters has therefore used up its counter, and the host must go on with a
    // higher one.
    if (Require(length == RW_GET_STATUS_LENGTH, client) && CheckSessionValue(data, client))
        Require(data[RW_TV_END] == RW_STATUS_PARAMETER_1 && data[RW_TV_END + 1] == RW_STATUS_PARAMETER_2, client);
}

VOID BuildGetStatus(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    UCHAR out[RW_GET_STATUS_ANSWER];
    const ULONG at = StartAnswer(out, client);
    out[at] = 0x00;
    out[at + 1] = 0x00;
    out[at + 2] = 0x01;
    // Only the value 3 is reported as the 424 rate; every other value is reported as 212.
    out[at + 3] = client->qantorRate == 3 ? RW_STATUS_RATE_424 : RW_STATUS_RATE_212;
    QueueAnswer(client, out, sizeof out);
}

// ---- RWCMD_DIAGNOSE ----

VOID ValidateDiagnose(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length > RW_DIAGNOSE_ABOVE, client) || !CheckSessionValue(data, client))
        return;
    const UCHAR subTest = data[RW_DIAGNOSE_SUBTEST_OFFSET];
    const UCHAR* testData = data + RW_DIAGNOSE_DATA_OFFSET;
    const ULONG count = length - RW_DIAGNOSE_DATA_OFFSET;
    if (subTest == RW_DIAGNOSE_CARD)
    {
        // Its time-out comes from its parameter bytes: without all of them there is none to wait for.
        if (!Require(count >= RW_DIAGNOSE_CARD_DATA, client))
            return;
        // The first two data bytes, low byte first, give the time-out and the fourth the number of
        // rounds. With 1000 and 3 this is (1000 / 10 + 100) * 3 + 500 = 1100. The largest input
        // stays far below the ULONG limit.
        client->pass.specialTimeout = (ReadLe16(testData) / 10u + 100u) * testData[3] + 500u;
        // specialTimeout goes with RW_PROFILE_OWN_TIMEOUT; the other subtests leave cmdFlags at 0.
        client->pass.cmdFlags = RW_PROFILE_CARD | RW_PROFILE_RF | RW_PROFILE_OWN_TIMEOUT;
    }
    UCHAR command[2 + CHIP_FRAME_MAX_DATA];
    command[0] = CHIPCMD_DIAGNOSE;
    command[1] = subTest;
    RtlCopyMemory(command + 2, testData, count);
    SetChipRequest(client, command, 2 + count);
}

VOID BuildDiagnose(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckAnswerLength(length >= 2, client))
        return;
    const ULONG count = length - 2;
    // Tested before StartAnswer, so an answer that is too long neither overruns the buffer nor
    // advances the transaction counter. The extra 1 is the count byte in front of the data.
    if (!CheckAnswerLength(RW_TV_END + 1 + count <= CHIP_FRAME_MAX_DATA, client))
        return;
    UCHAR out[CHIP_FRAME_MAX_DATA];
    const ULONG at = StartAnswer(out, client);
    out[at] = static_cast<UCHAR>(count);
    RtlCopyMemory(out + at + 1, answer + 2, count);
    QueueAnswer(client, out, at + 1 + count);
}

// ---- RWCMD_GET_VERSION ----

VOID ValidateGetVersion(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (Require(length == RW_GET_VERSION_LENGTH, client) && CheckSessionValue(data, client) &&
        Require(data[RW_TV_END] == RW_VERSION_SELECTOR, client))
        SetSimpleRequest(client, CHIPCMD_GET_FIRMWARE_VERSION, nullptr, 0);
}

VOID BuildGetVersion(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    // The answer code and two version bytes; only the latter two are passed on.
    if (!CheckAnswerLength(length == 3, client))
        return;
    UCHAR out[RW_GET_VERSION_ANSWER];
    const ULONG at = StartAnswer(out, client);
    out[at] = answer[1];
    out[at + 1] = answer[2];
    QueueAnswer(client, out, sizeof out);
}

// ---- RWCMD_POLLING ----

VOID ValidatePolling(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length == RW_POLLING_LENGTH, client) || !CheckSessionValue(data, client) ||
        !Require(RW_IsValidTimeSlots(data[RW_TV_END + 2]), client))
        return;
    client->pass.systemCode[0] = data[RW_TV_END];
    client->pass.systemCode[1] = data[RW_TV_END + 1];
    client->pass.timeSlots = data[RW_TV_END + 2];
    // The host cannot choose the request code in this command; in RWCMD_CARD_COMMAND it comes with
    // the host's own card frame.
    client->pass.requestCode = RW_POLLING_REQUEST_CODE;
    const UCHAR frame[6] = {6,
                            RW_CARD_POLLING,
                            client->pass.systemCode[0],
                            client->pass.systemCode[1],
                            RW_POLLING_REQUEST_CODE,
                            client->pass.timeSlots};
    client->pass.cardCommand = RW_CARD_POLLING;
    client->pass.cmdFlags = RW_PROFILE_CARD | RW_PROFILE_RF | RW_PROFILE_RF_TIMEOUT | RW_PROFILE_QANTOR_POLLING;
    SetCardRequest(client, PASS_GetRfTimeout(client), frame, sizeof frame);
}

VOID BuildPolling(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    // CheckCardAnswer does not fit here, since no IDm is known before polling. Longer answers are
    // accepted, and the bytes behind the copied part are dropped.
    if (!CheckAnswerLength(length >= RW_RF_POLLING_ANSWER, client))
        return;
    UCHAR out[RW_POLLING_ANSWER];
    const ULONG at = StartAnswer(out, client);
    out[at] = 0x01;
    // Copies the IDm and the eight bytes that follow it in the card's answer.
    RtlCopyMemory(out + at + 1, answer + RW_RF_CARD_IDM_OFFSET, 2 * RW_VALUE_SIZE);
    QueueAnswer(client, out, sizeof out);
}

// ---- RWCMD_REQUEST_SERVICE, RWCMD_REQUEST_RESPONSE, reads and writes ----

VOID ValidateRequestService(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (Require(length >= RW_REQUEST_SERVICE_MINIMUM, client) && CheckSessionValue(data, client))
        SetAddressedCardRequest(data, length, client, RW_CARD_REQUEST_SERVICE, PASS_GetExchangeTimeout(client));
}

VOID BuildRequestService(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckCardAnswer(answer, length, client))
        return;
    const ULONG count = length - RW_RF_CARD_REST_OFFSET;
    // The card decides how long this answer is, so the size is checked before anything is copied
    // into the fixed buffer.
    if (!CheckAnswerLength(RW_TV_END + count <= CHIP_FRAME_MAX_DATA, client))
        return;
    UCHAR out[CHIP_FRAME_MAX_DATA];
    const ULONG at = StartAnswer(out, client);
    RtlCopyMemory(out + at, answer + RW_RF_CARD_REST_OFFSET, count);
    QueueAnswer(client, out, at + count);
}

VOID ValidateRequestResponse(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length == RW_REQUEST_RESPONSE_LENGTH, client) || !CheckSessionValue(data, client))
        return;
    SetAddressedCardRequest(data, length, client, RW_CARD_REQUEST_RESPONSE, PASS_GetRfTimeout(client));
    // Added after SetAddressedCardRequest because that call overwrites cmdFlags.
    client->pass.cmdFlags |= RW_PROFILE_RF_TIMEOUT;
}

VOID BuildRequestResponse(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckCardAnswer(answer, length, client) || !CheckAnswerLength(length == RW_RF_CARD_REST_OFFSET + 1, client))
        return;
    UCHAR out[RW_REQUEST_RESPONSE_ANSWER];
    const ULONG at = StartAnswer(out, client);
    out[at] = answer[RW_RF_CARD_REST_OFFSET];
    QueueAnswer(client, out, sizeof out);
}

VOID ValidateRead(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (Require(length >= RW_READ_MINIMUM, client) && CheckSessionValue(data, client))
        SetAddressedCardRequest(data, length, client, RW_CARD_READ, PASS_GetExchangeTimeout(client));
}

VOID BuildRead(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    // Both status flags must be there before they are read; an answer with nothing behind them
    // passes.
    if (!CheckCardAnswer(answer, length, client) || !CheckAnswerLength(length > RW_RF_CARD_REST_OFFSET + 1, client))
        return;
    const UCHAR flag1 = answer[RW_RF_CARD_REST_OFFSET];
    const UCHAR flag2 = answer[RW_RF_CARD_REST_OFFSET + 1];
    // Block data only comes with clean status flags.
    const ULONG count = (flag1 | flag2) != 0 ? 0 : length - (RW_RF_CARD_REST_OFFSET + 2);
    // The extra 1 leaves room for the zero byte that is written when a status flag is set.
    if (!CheckAnswerLength(RW_TV_END + 2 + count + 1 <= CHIP_FRAME_MAX_DATA, client))
        return;
    UCHAR out[CHIP_FRAME_MAX_DATA];
    ULONG at = StartAnswer(out, client);
    out[at++] = flag1;
    out[at++] = flag2;
    // On an error a zero takes the place of the block count that otherwise comes with the copied
    // data. A clean answer with one 16 byte block has count 17, its block count and the block.
    if ((flag1 | flag2) != 0)
        out[at++] = 0x00;
    RtlCopyMemory(out + at, answer + RW_RF_CARD_REST_OFFSET + 2, count);
    QueueAnswer(client, out, at + count);
}

VOID ValidateWrite(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (Require(length >= RW_WRITE_MINIMUM, client) && CheckSessionValue(data, client))
        SetAddressedCardRequest(data, length, client, RW_CARD_WRITE, PASS_GetExchangeTimeout(client));
}

VOID BuildWrite(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckCardAnswer(answer, length, client) || !CheckAnswerLength(length == RW_RF_CARD_REST_OFFSET + 2, client))
        return;
    UCHAR out[RW_WRITE_ANSWER];
    const ULONG at = StartAnswer(out, client);
    out[at] = answer[RW_RF_CARD_REST_OFFSET];
    out[at + 1] = answer[RW_RF_CARD_REST_OFFSET + 1];
    QueueAnswer(client, out, sizeof out);
}

// ---- RWCMD_CARD_COMMAND ----

VOID ValidateCardCommand(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    if (!Require(length > RW_CARD_COMMAND_ABOVE, client) || !CheckSessionValue(data, client))
        return;
    const ULONG timeoutUnits = ReadBe16(data + RW_CARD_TIMEOUT_OFFSET);
    const ULONG tries = ReadBe16(data + RW_CARD_TRIES_OFFSET);
    const UCHAR* frame = data + RW_CARD_FRAME_OFFSET;
    // The first byte of the card frame is its length and counts itself. Bytes the host wrote
    // behind the frame are ignored.
    const ULONG frameLength = frame[0];
    // The card frame must lie within what was written.
    if (!Require(frameLength != 0 && frameLength <= length - RW_CARD_FRAME_OFFSET, client))
        return;
    const UCHAR cardCode = frame[1];
    ULONG flags = RW_PROFILE_CARD | RW_PROFILE_RF | RW_PROFILE_REPEATED;
    if (cardCode == RW_CARD_POLLING)
    {
        // Makes sure that the system code, request code and time slots read below lie within the
        // frame.
        if (!Require(frameLength >= RW_CARD_POLLING_FRAME_MINIMUM, client))
            return;
        if (!RW_IsValidTimeSlots(frame[5]))
        {
            // An invalid time slot value is reported as a chip error here, while RWCMD_POLLING
            // reports it as a bad command.
            SetError(client, RW_ERROR_CHIP_ERROR);
            return;
        }
        client->pass.systemCode[0] = frame[2];
        client->pass.systemCode[1] = frame[3];
        client->pass.requestCode = frame[4];
        client->pass.timeSlots = frame[5];
        flags |= RW_PROFILE_QANTOR_POLLING | RW_PROFILE_RF_TIMEOUT;
    }
    const ULONG fallback = cardCode == RW_CARD_POLLING ? PASS_GetRfTimeout(client) : PASS_GetExchangeTimeout(client);
    // The host gives the time-out in tenths of a millisecond: 250 becomes 25 ms, and 5 becomes 0,
    // which is raised to 1 below.
    ULONG interval = timeoutUnits / 10;
    // A per-try time-out under 1 ms is still a time-out the application asked for: the shortest the channel has.
    if (timeoutUnits != 0 && interval == 0)
        interval = 1;
    // A try count given by the host is used as it stands. If it is 0, a time-out of 0 as well
    // means one try of the default length; with a time-out, the tries fill the default time,
    // rounded up. For a default of 100 ms and an interval of 30 ms that is (100 + 29) / 30 = 4.
    // The interval is at least 1 there, so the division cannot fail.
    ULONG count = tries;
    if (timeoutUnits == 0)
    {
        interval = fallback;
        if (tries == 0)
            count = 1;
    }
    else if (tries == 0)
        count = (fallback + interval - 1) / interval;
    // The repeat values go with RW_PROFILE_REPEATED. PASS_ValidateHostCommand does not reset them,
    // so they mean nothing for commands without that flag.
    client->pass.repeatInterval = interval;
    client->pass.repeatCount = count;
    client->pass.cardCommand = cardCode;
    client->pass.cmdFlags = flags;
    SetCardRequest(client, interval, frame, frameLength);
}

VOID BuildCardCommand(const UCHAR* answer, ULONG length, PCLIENT_RECORD client)
{
    if (!CheckAnswerLength(length >= 1 + RW_RF_STATUS_SIZE, client))
        return;
    // An answer that ends with the RF status carries no card frame. It counts as length 0, and the
    // host then gets only the answer code and the transaction value.
    const ULONG cardLength = length > RW_RF_CARD_LENGTH_OFFSET ? answer[RW_RF_CARD_LENGTH_OFFSET] : 0;
    // The answer must be as long as its card frame says, and fit one answer frame.
    if (length > RW_RF_CARD_LENGTH_OFFSET && !CheckAnswerLength(length == cardLength + RW_RF_CARD_FRAME_BEHIND, client))
        return;
    if (!CheckAnswerLength(RW_TV_END + cardLength <= CHIP_FRAME_MAX_DATA, client))
        return;
    UCHAR out[CHIP_FRAME_MAX_DATA];
    ULONG at = StartAnswer(out, client);
    if (cardLength != 0)
    {
        out[at++] = static_cast<UCHAR>(cardLength);
        // The length byte counts itself and is already written, so one byte less is copied,
        // starting with the card's answer code. That code and the IDm are not compared here: the
        // host sees the card's frame as it came.
        RtlCopyMemory(out + at, answer + RW_RF_CARD_CODE_OFFSET, cardLength - 1);
        at += cardLength - 1;
    }
    QueueAnswer(client, out, at);
}

// One host command: validate checks the request and may set a chip request, build turns the chip's
// answer into the host's. state is the one session state that admits the command, or kAnyState.
struct HostCommand
{
    UCHAR code;
    UCHAR state;
    Validator validate;
    Builder build;
};

// Identify and challenge are open to any state, so a host can start again at any time;
// authenticate needs a challenge first, and the rest an open session. The first row with a
// matching code wins, so codes must be unique.
constexpr HostCommand kCommands[] = {
    {RWCMD_IDENTIFY, kAnyState, ValidateIdentify, BuildIdentify},
    {RWCMD_CHALLENGE, kAnyState, ValidateChallenge, BuildChallenge},
    {RWCMD_AUTHENTICATE, RW_SESSION_CHALLENGED, ValidateAuthenticate, BuildAuthenticate},
    {RWCMD_FINISH, RW_SESSION_OPEN, ValidateFinish, BuildFinish},
    {RWCMD_SET_OPTION, RW_SESSION_OPEN, ValidateSetOption, BuildSetOption},
    {RWCMD_GET_STATUS, RW_SESSION_OPEN, ValidateGetStatus, BuildGetStatus},
    {RWCMD_DIAGNOSE, RW_SESSION_OPEN, ValidateDiagnose, BuildDiagnose},
    {RWCMD_GET_VERSION, RW_SESSION_OPEN, ValidateGetVersion, BuildGetVersion},
    {RWCMD_POLLING, RW_SESSION_OPEN, ValidatePolling, BuildPolling},
    {RWCMD_REQUEST_SERVICE, RW_SESSION_OPEN, ValidateRequestService, BuildRequestService},
    {RWCMD_REQUEST_RESPONSE, RW_SESSION_OPEN, ValidateRequestResponse, BuildRequestResponse},
    {RWCMD_CARD_COMMAND, RW_SESSION_OPEN, ValidateCardCommand, BuildCardCommand},
    {RWCMD_READ_WITHOUT_ENCRYPTION, RW_SESSION_OPEN, ValidateRead, BuildRead},
    {RWCMD_WRITE_WITHOUT_ENCRYPTION, RW_SESSION_OPEN, ValidateWrite, BuildWrite},
};

const HostCommand* FindCommand(UCHAR code)
{
    for (const HostCommand& command : kCommands)
    {
        if (command.code == code)
            return &command;
    }
    return nullptr;
}

} // namespace

VOID PASS_CheckSessionState(UCHAR code, PCLIENT_RECORD client)
{
    const HostCommand* command = FindCommand(code);
    // An unknown code is reported as such before the session state is considered.
    if (command == nullptr)
        SetError(client, RW_ERROR_UNKNOWN_COMMAND);
    else if (command->state != kAnyState && command->state != ReadUCharNoFence(&client->pass.sessionState))
        SetError(client, RW_ERROR_SESSION_STATE);
}

VOID PASS_ValidateHostCommand(const UCHAR* data, ULONG length, PCLIENT_RECORD client)
{
    // An empty request has no code to look up and is treated like an unknown command.
    const HostCommand* command = length != 0 ? FindCommand(data[0]) : nullptr;
    if (command == nullptr)
    {
        SetError(client, RW_ERROR_UNKNOWN_COMMAND);
        return;
    }
    // Clears what the previous command left behind. Validators that need no chip rely on it, and
    // BuildSetOption reads requestLength to choose its variant. lastError is not cleared here.
    client->pass.requestLength = 0;
    client->pass.chipCommand = kNoCode;
    client->pass.cardCommand = kNoCode;
    client->pass.cmdFlags = 0;
    command->validate(data, length, client);
}

VOID PASS_BuildAnswer(const UCHAR* answer, ULONG answerLength, PCLIENT_RECORD client)
{
    // The command is looked up by pass.hostCode, which validation does not set, so the caller must
    // have stored the code before this call.
    const HostCommand* command = FindCommand(client->pass.hostCode);
    if (command == nullptr)
    {
        SetError(client, RW_ERROR_UNKNOWN_COMMAND);
        return;
    }
    // A length of 0 means that nothing was exchanged and skips the code check; builders that need
    // chip data then refuse it by its length.
    if (answerLength != 0 && answer[0] != static_cast<UCHAR>(client->pass.chipCommand + 1))
    {
        SetError(client, RW_ERROR_BAD_ANSWER);
        return;
    }
    command->build(answer, answerLength, client);
}

VOID PASS_BuildAnswerWithoutExchange(PCLIENT_RECORD client)
{
    // Stands in for the chip's reply to switching the field off, with the two bytes that
    // BuildChallenge and BuildFinish expect. It fits only while chipCommand is CHIPCMD_SWITCH_RF;
    // with another chip command set, PASS_BuildAnswer refuses it.
    const UCHAR fieldOff[2] = {static_cast<UCHAR>(CHIPCMD_SWITCH_RF + 1), 0x00};
    PASS_BuildAnswer(fieldOff, sizeof fieldOff, client);
}

BOOLEAN PASS_CheckDeviceId(const UCHAR* id, PCLIENT_RECORD client)
{
    if (Equal8(id, DeviceOf(client)->identity.deviceId))
        return TRUE;
    SetError(client, RW_ERROR_DEVICE_ID);
    return FALSE;
}

BOOLEAN PASS_CheckChallenge(const UCHAR* value, PCLIENT_RECORD client)
{
    if (Equal8(value, client->pass.challenge))
        return TRUE;
    SetError(client, RW_ERROR_BAD_COMMAND);
    return FALSE;
}

BOOLEAN PASS_CheckTransactionValue(const UCHAR* value, PCLIENT_RECORD client)
{
    UCHAR* stored = client->pass.transactionValue;
    const bool sameSession = RtlCompareMemory(value + RW_TV_COUNTER_SIZE, stored + RW_TV_COUNTER_SIZE,
                                              RW_VALUE_SIZE - RW_TV_COUNTER_SIZE) == RW_VALUE_SIZE - RW_TV_COUNTER_SIZE;
    // The counter must be higher than the stored one, but gaps are allowed: after 7 both 8 and 20
    // pass, while 7 is refused. With 0xFFFF stored no value can pass, which is what StartAnswer
    // uses to end a worn-out session.
    if (!sameSession || ReadLe16(value) <= ReadLe16(stored))
    {
        SetError(client, RW_ERROR_TRANSACTION_VALUE);
        return FALSE;
    }
    // Stored only on success, so a refused value leaves the session's counter where it was.
    RtlCopyMemory(stored, value, RW_VALUE_SIZE);
    return TRUE;
}

VOID PASS_NextTransactionValue(PCLIENT_RECORD client)
{
    // The cast lets the counter wrap from 0xFFFF to 0; StartAnswer deals with that case.
    PASS_ResetTransactionCounter(static_cast<USHORT>(ReadLe16(client->pass.transactionValue) + 1), client);
}

// Changes only the two counter bytes, low byte first; the rest of the value keeps identifying the
// session.
VOID PASS_ResetTransactionCounter(USHORT value, PCLIENT_RECORD client)
{
    client->pass.transactionValue[0] = static_cast<UCHAR>(value);
    client->pass.transactionValue[1] = static_cast<UCHAR>(value >> 8);
}

VOID PASS_SetSessionState(UCHAR state, PCLIENT_RECORD client)
{
    WriteUCharNoFence(&client->pass.sessionState, state);
}

VOID PASS_GetTimeBytes(PUCHAR buffer, ULONG n)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const ULONGLONG value = static_cast<ULONGLONG>(now.QuadPart);
    // The lowest byte of the system time comes first, so a short buffer gets the fastest changing
    // bytes. At most eight bytes are written; anything beyond them in the buffer is left alone.
    for (ULONG i = 0; i < n && i < 8; ++i)
        buffer[i] = static_cast<UCHAR>(value >> (8 * i));
}

// Replaces the device's ID with one taken from the current time. Hosts that still use the earlier
// ID are then refused by PASS_CheckDeviceId until they identify the device again.
VOID PASS_MakeDeviceId(PDEVICE_CONTEXT device)
{
    PASS_GetTimeBytes(device->identity.deviceId, sizeof device->identity.deviceId);
}

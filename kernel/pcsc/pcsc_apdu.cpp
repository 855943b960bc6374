// The pseudo-APDU dispatcher and its status words: every command APDU from outside comes through here. Class FF
// is carried out by the driver itself and answered with a status word; every other class goes to the card.
#include "pcsc/pcsc_apdu.h"
#include "pcsc/pcsc_transparent.h"

#include "card/card_exchange.h"
#include "chip/chip_commands.h"
#include "core/admission.h"

namespace
{

constexpr UCHAR kClassPseudo = 0xFF;
constexpr ULONG kHeaderLength = 4;
constexpr ULONG kStatusWordLength = 2;

// GET DATA of the Qantor current system code: the one item read from the card rather than from the record.
constexpr UCHAR kGetDataCurrentSystemCode = 0xFC;

// What an instruction asks of the reader before its handler runs.
enum class ApduGuard
{
    // Acts on the card: refused while another client owns the reader, and marks the card used by a reader command.
    CardCommand,
    // Never marks the card; refused while another client owns the reader.
    ReaderBusyOnly,
    // Answers from what the driver already holds; only the items read from the card meet the busy check.
    DriverData,
};

struct ApduInstruction
{
    UCHAR instruction;
    ApduGuard guard;
    // 0: Lc and Le as the APDU gives them; otherwise the only length the command has.
    ULONG fixedLength;
    PCSC_APDU_HANDLER handler;
};

// The instructions of class FF.
constexpr ApduInstruction kInstructions[] = {
    {0x70, ApduGuard::CardCommand, 0, PCSC_ApduEscape},    // escape command in an APDU
    {0x82, ApduGuard::ReaderBusyOnly, 0, PCSC_ApduLoadKeys}, // LOAD KEYS
    {0x86, ApduGuard::CardCommand, 0, PCSC_ApduGeneralAuthenticate}, // GENERAL AUTHENTICATE
    {0x88, ApduGuard::CardCommand, 6, PCSC_ApduAuthenticate}, // AUTHENTICATE, six bytes: neither Lc nor Le
    {0x92, ApduGuard::CardCommand, 0, PCSC_ApduRfControl},    // RF field control, exchange at a chosen speed
    {0x94, ApduGuard::CardCommand, 0, PCSC_ApduSetBitRates},    // exchange with bit rates and last-byte bits
    {0x96, ApduGuard::CardCommand, 0, PCSC_ApduIns96},    // Type A and Type B activation steps
    {0x98, ApduGuard::CardCommand, 0, PCSC_ApduIns98},    // ISO-DEP activation steps and exchanges
    {0x9A, ApduGuard::CardCommand, 0, PCSC_ApduReaderInfo},    // reader information, polling hold
    {0xA4, ApduGuard::CardCommand, 0, PCSC_ApduSelectFile}, // SELECT FILE
    {0xB0, ApduGuard::CardCommand, 0, PCSC_ApduReadBinary}, // READ BINARY
    {0xC2, ApduGuard::CardCommand, 0, PCSC_ApduTransparentSession}, // transparent session
    {0xCA, ApduGuard::DriverData, 0, PCSC_ApduGetData}, // GET DATA
    {0xD4, ApduGuard::CardCommand, 0, PCSC_ApduInsD4}, // INCREMENT
    {0xD6, ApduGuard::CardCommand, 0, PCSC_ApduUpdateBinary}, // UPDATE BINARY
    {0xD8, ApduGuard::CardCommand, 0, PCSC_ApduInsD8}, // DECREMENT
    {0xF2, ApduGuard::CardCommand, 0, PCSC_ApduInsF2}, // first authentication step
    {0xF4, ApduGuard::CardCommand, 0, PCSC_ApduInsF4}, // second authentication step
    {0xF8, ApduGuard::CardCommand, 0, PCSC_ApduInsF8}, // Qantor card commands
    {0xFE, ApduGuard::CardCommand, 0, PCSC_ApduInsFE}, // escape card-command set
};

const ApduInstruction* FindInstruction(UCHAR instruction)
{
    for (const ApduInstruction& row : kInstructions)
    {
        if (row.instruction == instruction)
            return &row;
    }
    return nullptr;
}

bool MeetsBusyCheck(const ApduInstruction& row, const UCHAR* apdu)
{
    switch (row.guard)
    {
        case ApduGuard::CardCommand:
        case ApduGuard::ReaderBusyOnly: return true;
        case ApduGuard::DriverData: return apdu[2] == kGetDataCurrentSystemCode;
    }
    return true;
}

NTSTATUS ReplyStatusWord(USHORT statusWord, PUCHAR reply, PULONG replyLength, NTSTATUS status)
{
    reply[0] = UCHAR(statusWord >> 8);
    reply[1] = UCHAR(statusWord);
    *replyLength = kStatusWordLength;
    return status;
}

USHORT StatusWordOfFailure(NTSTATUS status)
{
    switch (status)
    {
        case STATUS_INVALID_PARAMETER: return 0x6A80;
        case STATUS_BUFFER_TOO_SMALL: return 0x6700;
        case STATUS_NOT_SUPPORTED: return 0x6985;
        default: return 0x6300;
    }
}

} // namespace

BOOLEAN PCSC_IsStatusResult(PCSC_RESULT result)
{
    const ULONG resultClass = result >> 16;
    return resultClass == PCSC_RESULT_SUCCESS_CLASS || resultClass == PCSC_RESULT_WARNING_CLASS ||
           resultClass == PCSC_RESULT_FAILURE_CLASS;
}

BOOLEAN PCSC_CheckApdu(const UCHAR* apdu, ULONG apduLength, PULONG lc, const UCHAR** data, PULONG le, ULONG replySize)
{
    if (lc != nullptr)
        *lc = 0;
    if (data != nullptr)
        *data = nullptr;
    if (le != nullptr)
        *le = 0;
    // A reply size of 0 is not checked; one byte cannot even hold the status word.
    if (apdu == nullptr || apduLength < kHeaderLength || replySize == 1)
        return FALSE;

    const UCHAR* body = apdu + kHeaderLength;
    const ULONG n = apduLength - kHeaderLength;
    ULONG commandLength = 0;
    ULONG dataOffset = 0;
    ULONG expected = 0;
    if (n == 1)
        expected = body[0];
    else if (n >= 2 && body[0] != 0)
    {
        commandLength = body[0];
        dataOffset = 1;
        if (dataOffset + commandLength > n)
            return FALSE;
        if (dataOffset + commandLength < n)
            expected = body[dataOffset + commandLength];
    }
    else if (n == 2)
        expected = body[1];
    else if (n >= 3)
    {
        commandLength = ULONG(body[1]) << 8 | body[2];
        dataOffset = 3;
        if (dataOffset + commandLength > n)
            return FALSE;
        const ULONG rest = n - dataOffset - commandLength;
        const UCHAR* trailer = body + dataOffset + commandLength;
        if (rest >= 2)
            expected = ULONG(trailer[0]) << 8 | trailer[1];
        else if (rest == 1)
            expected = trailer[0];
    }

    // The reply must hold Le bytes and the status word.
    if (expected != 0 && replySize != 0 && replySize < expected + kStatusWordLength)
        return FALSE;
    if (lc != nullptr)
        *lc = commandLength;
    if (data != nullptr && commandLength != 0)
        *data = body + dataOffset;
    if (le != nullptr)
        *le = expected;
    return TRUE;
}

BOOLEAN PCSC_ApduNeedsCard(UCHAR instruction)
{
    return FindInstruction(instruction) != nullptr;
}

NTSTATUS PCSC_ForwardApduToCard(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    return CARD_TransmitApdu(device, card, apdu, apduLength, reply, replySize, replyLength, client);
}

PCSC_RESULT PCSC_StatusToSw(UCHAR acknowledgement)
{
    constexpr UCHAR kAck = 0x0A;
    constexpr UCHAR kNoAnswer = 0xFF;
    switch (acknowledgement)
    {
        case 0x00:
        case 0x04: return PCSC_ERR_MIFARE_REFUSED;
        case kAck: return PCSC_OK;
        case kNoAnswer: return PCSC_ERR_NO_PRECISE;
        default: return PCSC_ERR_MIFARE_NAK;
    }
}

BOOLEAN PCSC_ParseApdu(const UCHAR* apdu, ULONG apduLength, ULONG replySize, PCSC_APDU_FIELDS* fields)
{
    *fields = PCSC_APDU_FIELDS{};
    if (!PCSC_CheckApdu(apdu, apduLength, &fields->lc, &fields->data, &fields->le, replySize))
        return FALSE;
    fields->p1 = apdu[2];
    fields->p2 = apdu[3];
    fields->room = fields->le != 0 ? fields->le : replySize - kStatusWordLength;
    return TRUE;
}

PCSC_RESULT PCSC_CheckReplyRoom(const PCSC_APDU_FIELDS* fields, ULONG n)
{
    if (fields->room >= n)
        return PCSC_OK;
    return fields->le == 0 ? PCSC_ERR_WRONG_LENGTH : PCSC_ERR_WRONG_LE(n);
}

PCSC_RESULT PCSC_ReplyDone(const PCSC_APDU_FIELDS* fields, ULONG n)
{
    return fields->le > n ? PCSC_WARN_END_OF_DATA : PCSC_OK;
}

PCSC_RESULT PCSC_ParseSpeedCode(PDEVICE_CONTEXT device, ULONG speedCode, PLONG bitRate)
{
    constexpr ULONG kSpeed848 = 3;
    if (speedCode > kSpeed848)
        return PCSC_ERR_WRONG_P1P2;
    if (speedCode == kSpeed848 && !CHIP_Supports848Kbps(device))
        return PCSC_ERR_NO_848;
    *bitRate = LONG(speedCode) + CARD_RATE_106;
    return PCSC_OK;
}

ULONG PCSC_SpeedCodeToBitRate(ULONG speedCode)
{
    switch (speedCode)
    {
        case 1: return 2; // 212 kbit/s
        case 2: return 3; // 424 kbit/s
        case 3: return 4; // 848 kbit/s
        default: return 0;
    }
}

PCSC_RESULT PCSC_RunInstruction(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength,
                                PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    *replyLength = 0;
    const ApduInstruction* row = apduLength >= kHeaderLength ? FindInstruction(apdu[1]) : nullptr;
    if (row == nullptr)
        return PCSC_ERR_NOT_SUPPORTED;
    return row->handler(device, card, apdu, apduLength, reply, replySize, replyLength, client);
}

NTSTATUS PCSC_CompleteReply(PCSC_RESULT result, PUCHAR reply, ULONG replySize, PULONG replyLength)
{
    if (replyLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    const LONG signedResult = LONG(result);
    if (!PCSC_IsStatusResult(result) && signedResult >= 0 && (result & PCSC_SAM_ANSWER_MARK) != 0)
    {
        if (*replyLength > replySize)
            *replyLength = replySize;
        return NTSTATUS(result & ~PCSC_SAM_ANSWER_MARK);
    }
    if (reply == nullptr || replySize < kStatusWordLength)
    {
        *replyLength = 0;
        return STATUS_INVALID_PARAMETER;
    }

    USHORT statusWord;
    if (PCSC_IsStatusResult(result))
        statusWord = USHORT(result);
    else if (signedResult >= 0)
        statusWord = 0x9000; // an NTSTATUS of the success class is a success like any other
    else
        statusWord = StatusWordOfFailure(NTSTATUS(result));

    // Whatever data the handler wrote stays in front of the status word, as much of it as leaves room.
    const ULONG room = replySize - kStatusWordLength;
    if (*replyLength > room)
        *replyLength = room;
    reply[*replyLength] = UCHAR(statusWord >> 8);
    reply[*replyLength + 1] = UCHAR(statusWord);
    *replyLength += kStatusWordLength;
    return STATUS_SUCCESS;
}

NTSTATUS PCSC_DispatchApdu(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* apdu, ULONG apduLength, PUCHAR reply,
                           ULONG replySize, PULONG replyLength, PCLIENT_RECORD client)
{
    if (replyLength != nullptr)
        *replyLength = 0;
    if (device == nullptr || card == nullptr || apdu == nullptr || reply == nullptr || replyLength == nullptr ||
        apduLength == 0 || replySize == 0)
        return STATUS_INVALID_PARAMETER;

    if (apdu[0] != kClassPseudo)
    {
        // The card's own command: it answers with its own status word, whatever the lengths say.
        if (!CARD_IsApduCapable(device, card))
            return STATUS_NOT_SUPPORTED;
        static_cast<void>(PCSC_SetActivationState(device, card, TRUE));
        return PCSC_ForwardApduToCard(device, card, apdu, apduLength, reply, replySize, replyLength, client);
    }

    if (replySize < kStatusWordLength)
        return STATUS_INVALID_PARAMETER;
    if (apduLength < kHeaderLength)
        return ReplyStatusWord(0x6700, reply, replyLength, STATUS_SUCCESS);
    // Unknown instructions are length-checked too: a malformed APDU is a wrong length before anything else.
    const ApduInstruction* row = FindInstruction(apdu[1]);
    const bool wellFormed = row != nullptr && row->fixedLength != 0
                                ? apduLength == row->fixedLength
                                : PCSC_CheckApdu(apdu, apduLength, nullptr, nullptr, nullptr, replySize) != FALSE;
    if (!wellFormed)
        return ReplyStatusWord(0x6700, reply, replyLength, STATUS_SUCCESS);
    if (row == nullptr)
        return ReplyStatusWord(0x6A81, reply, replyLength, STATUS_SUCCESS);
    // The one answer that carries both a status word and a failure: the caller learns the reader is taken.
    if (MeetsBusyCheck(*row, apdu) && WRK_IsReaderOwned(device))
        return ReplyStatusWord(0x6985, reply, replyLength, STATUS_INVALID_DEVICE_STATE);
    if (row->guard == ApduGuard::CardCommand)
        static_cast<void>(PCSC_SetActivationState(device, card, FALSE));

    const PCSC_RESULT result = row->handler(device, card, apdu, apduLength, reply, replySize, replyLength, client);
    return PCSC_CompleteReply(result, reply, replySize, replyLength);
}

/*
 * Builds the command frames of Mifare cards, sends them, and turns each answer into an NTSTATUS
 * plus an optional ACK byte. The public commands check their arguments, then pass through a few
 * shared helpers that differ in the answer they expect: 4 bits, data with a CRC, four bare bytes,
 * or silence. Below these, Mifare Plus steps and the chip-side authentication have exchanges of
 * their own, and the other commands share one. Successful authentications leave their stage in the
 * target record, where the presence read and the next Classic key authentication look for it.
 * Host-run authentications come in pairs, and the caller must send the first step before the
 * second.
 */
#include "card/card_mifare.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_type_a.h"
#include "chip/chip_settings.h"

namespace
{

constexpr UCHAR kRead = 0x30;
constexpr UCHAR kReadBytes = 0x38;
constexpr UCHAR kWrite = 0xA0;
constexpr UCHAR kCompatibilityWrite = 0xA8;
constexpr UCHAR kWrite4 = 0xA2;
constexpr UCHAR kTransfer = 0xB0;
constexpr UCHAR kSectorSelect = 0xC2;
constexpr UCHAR kSectorSelectArgument = 0xFF;
constexpr UCHAR kUltralightCAuthenticate = 0x1A;
constexpr UCHAR kUltralightCMore = 0xAF;
constexpr UCHAR kUltralightCDone = 0x00;
constexpr UCHAR kPlusFirstAuthenticate = 0x76;
constexpr UCHAR kPlusAuthenticateContinue = 0x72;

constexpr ULONG kReadTimeoutMs = 5;
constexpr ULONG kWriteCommandTimeoutMs = 5;
constexpr ULONG kWriteDataTimeoutMs = 10;
// For value operations and SECTOR SELECT the timeout is also the time after which silence to the
// operand counts as acceptance, so a change here moves the point at which success is reported.
constexpr ULONG kValueTimeoutMs = 5;
constexpr ULONG kSectorSelectTimeoutMs = 1;
constexpr ULONG kChipAuthTimeoutMs = 10;
constexpr ULONG kClassicStepTimeoutMs = 1;
constexpr ULONG kUltralightCTimeoutMs = 2;
constexpr ULONG kPlusTimeoutMs = 10;

constexpr ULONG kCrcSize = 2;
constexpr ULONG kNibbleBits = 4;
constexpr ULONG kFullByte = 8;
constexpr ULONG kUidTail = 4; // the UID bytes the crypto unit is given
constexpr ULONG kChipAuthCapacity = 8;
// 48 data bytes, 2 CRC bytes and 14 spare make 64. With the spare room an overlong answer shows
// its real length and fails the exact length tests instead of looking like a full one.
constexpr ULONG kAnswerCapacity = CARD_MIFARE_READ_BYTES_MAX + kCrcSize + 14; // room to see a longer answer
constexpr ULONG kPlusAnswerSize = 1 + CARD_MIFARE_PLUS_ANSWER;
// 1 code byte, 8 challenge bytes and 2 CRC bytes: 11. The Plus size above leaves the CRC out,
// because there the chip deals with it.
constexpr ULONG kUltralightCAnswerSize = 1 + CARD_ULTRALIGHT_C_CHALLENGE + kCrcSize;

// RF status bits of a chip-side authentication that mean the key was refused.
constexpr ULONG kRfStatusParity = 0x001;
constexpr ULONG kRfStatusAuthentication = 0x100;
// One of these bits is enough for a wrong-key verdict; a status word with only other bits set is
// reported as an I/O error.
constexpr ULONG kWrongKeyBits = kRfStatusParity | CARD_RF_STATUS_NO_ANSWER | kRfStatusAuthentication;

// One answer of the card as the commands judge it.
struct Answer
{
    UCHAR bytes[kAnswerCapacity];
    // Counts received bytes with the CRC included, so a 16-byte block arrives as 18. A 4-bit
    // answer counts as 1.
    ULONG length;
    // Valid bits of the last byte: 4 for an ACK or NAK, 8 for a data answer that ends on a whole
    // byte.
    UCHAR validBits;
};

// Runs before the arguments are judged, so a caller that passed an ACK output finds a defined
// value there even when the call is rejected as invalid.
VOID StartAck(PUCHAR ack)
{
    if (ack != nullptr)
        *ack = CARD_MIFARE_NO_ANSWER;
}

VOID SetAck(PUCHAR ack, UCHAR value)
{
    if (ack != nullptr)
        *ack = value;
}

// Both tests are needed: a length of 1 alone would also match a whole byte, and 4 valid bits alone
// would match a longer answer that broke off in the middle of a byte.
bool IsNibble(const Answer& answer)
{
    return answer.length == 1 && answer.validBits == kNibbleBits;
}

UCHAR NibbleOf(const Answer& answer)
{
    return static_cast<UCHAR>(answer.bytes[0] & 0x0F);
}

bool IsUltralightSubtype(const TARGET_INFO* record)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    return subtype == CARD_SUBTYPE_ULTRALIGHT || subtype == CARD_SUBTYPE_ULTRALIGHT_C;
}

// Length and valid bits are cleared first, so the answer can be tested with IsNibble even after an
// exchange that delivered nothing. With crcResult left null, a data answer with a bad CRC fails
// the exchange; a caller that expects no CRC must pass a pointer.
NTSTATUS Send(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length, ULONG timeoutMs,
              Answer* answer, PLONG crcResult = nullptr)
{
    answer->length = 0;
    answer->validBits = 0;
    ULONG rfStatus = 0;
    return CARD_MifareExchange(device, record, frame, length, answer->bytes, sizeof answer->bytes, &answer->length,
                               &rfStatus, &answer->validBits, crcResult, timeoutMs);
}

// A command answered by 4 bits: the nibble goes to the ACK output, and anything but the ACK (or an accepted
// alternative) is a refusal.
NTSTATUS SendForNibble(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length, ULONG timeoutMs,
                       UCHAR alsoAccepted, PUCHAR ack)
{
    Answer answer;
    const NTSTATUS status = Send(device, record, frame, length, timeoutMs, &answer);
    if (!NT_SUCCESS(status))
        return status;
    if (!IsNibble(answer))
        return STATUS_DATA_ERROR;
    const UCHAR nibble = NibbleOf(answer);
    // Stored before the verdict, so the caller learns which NAK the card sent although the status
    // only says STATUS_DATA_ERROR.
    SetAck(ack, nibble);
    // Callers without an alternative pass CARD_MIFARE_ACK as alsoAccepted, which adds nothing to
    // the test. With 0x05 as the alternative, a nibble of 0x05 succeeds; without it the same
    // nibble is a refusal.
    return nibble == CARD_MIFARE_ACK || nibble == alsoAccepted ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

// A command answered by data and its CRC: exactly dataLength bytes before the CRC, or a NAK.
NTSTATUS SendForData(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length, ULONG timeoutMs,
                     ULONG dataLength, Answer* answer, PUCHAR ack)
{
    const NTSTATUS status = Send(device, record, frame, length, timeoutMs, answer);
    if (!NT_SUCCESS(status))
        return status;
    // Tested before the length: a NAK would fail the length test too, but its code would then be
    // lost to the caller.
    if (IsNibble(*answer))
    {
        SetAck(ack, NibbleOf(*answer));
        return STATUS_DATA_ERROR;
    }
    // For a block read this means 16 + 2 = 18 bytes with a whole last byte. The CRC stays in the
    // answer buffer, so callers copy only the data part.
    if (answer->length != dataLength + kCrcSize || answer->validBits != kFullByte)
        return STATUS_DATA_ERROR;
    SetAck(ack, CARD_MIFARE_ACK);
    return STATUS_SUCCESS;
}

// The ACK output is reset even when the arguments are refused. The default of alsoRequired is
// simply a pointer that is not null, so callers with a single buffer pass that test.
NTSTATUS CheckArguments(PDEVICE_CONTEXT device, PTARGET_INFO record, const VOID* required, PUCHAR ack,
                        const VOID* alsoRequired = "")
{
    StartAck(ack);
    return device == nullptr || record == nullptr || required == nullptr || alsoRequired == nullptr
               ? STATUS_INVALID_PARAMETER
               : STATUS_SUCCESS;
}

// A command code and its data in one frame.
template <ULONG Size> VOID CodeAndData(UCHAR (&frame)[Size], UCHAR code, const UCHAR* data)
{
    // Size is deduced from the frame array, and Size - 1 bytes are read from data: a 17-byte frame
    // needs 16 bytes behind the pointer, a 33-byte frame needs 32.
    frame[0] = code;
    RtlCopyMemory(frame + 1, data, Size - 1);
}

// The command, then the data (neither step when it is left out); the data step's NAK is a refusal like any other.
NTSTATUS TwoStepWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG commandLength,
                      const UCHAR* data, ULONG dataLength, PUCHAR ack)
{
    StartAck(ack);
    // Either step may be missing, but not both, since nothing would then be sent.
    if (device == nullptr || record == nullptr || (command == nullptr && data == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (command != nullptr)
    {
        // Only the command step has an alternative answer, and only for the two Ultralight
        // subtypes. For other cards the alternative equals the ACK, so 0x05 is refused there.
        const UCHAR alternative = IsUltralightSubtype(record) ? CARD_MIFARE_ULTRALIGHT_WRITE_ANSWER : CARD_MIFARE_ACK;
        const NTSTATUS status =
            SendForNibble(device, record, command, commandLength, kWriteCommandTimeoutMs, alternative, ack);
        // A refused command ends the write here, so the data is not sent to a card that is not
        // waiting for it.
        if (!NT_SUCCESS(status) || data == nullptr)
            return status;
    }
    return SendForNibble(device, record, data, dataLength, kWriteDataTimeoutMs, CARD_MIFARE_ACK, ack);
}

// A first step answered by 4 bits, then an operand the card takes in silence (or, as some cards do, with an ACK).
NTSTATUS CommandThenOperand(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, const UCHAR* operand,
                            ULONG operandLength, ULONG timeoutMs, PUCHAR ack)
{
    Answer answer;
    // The length is fixed at 2, so command must point at two bytes, a code and its argument.
    NTSTATUS status = Send(device, record, command, 2, timeoutMs, &answer);
    if (!NT_SUCCESS(status))
        return status;
    if (!IsNibble(answer))
        return STATUS_DATA_ERROR;
    SetAck(ack, NibbleOf(answer));
    // A refusal here is STATUS_UNSUCCESSFUL, while one of the operand below is STATUS_DATA_ERROR,
    // so the status tells which step the card turned down.
    if (NibbleOf(answer) != CARD_MIFARE_ACK)
        return STATUS_UNSUCCESSFUL;
    status = Send(device, record, operand, operandLength, timeoutMs, &answer);
    // Silence is the normal acceptance of the operand, so the timeout is turned into success and
    // an ACK is reported that the card did not send. A timeout of the first step is still a
    // failure, returned above.
    if (status == STATUS_IO_TIMEOUT)
    {
        SetAck(ack, CARD_MIFARE_ACK);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        return status;
    // A card that answers the operand with anything but an ACK refused it.
    SetAck(ack, IsNibble(answer) ? NibbleOf(answer) : CARD_MIFARE_NO_ANSWER);
    return IsNibble(answer) && NibbleOf(answer) == CARD_MIFARE_ACK ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

// On a Mifare Classic the operation changes only the card's internal register, and TRANSFER writes
// that to a block; after a failed operation no TRANSFER is sent. CARD_MifareTransfer resets the
// ACK output, so the operation's ACK does not survive into the pair's result.
NTSTATUS ValueThenTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR operation, UCHAR source, UCHAR target,
                           const UCHAR* value, PUCHAR ack)
{
    const NTSTATUS status = CARD_MifareValueOperation(device, record, operation, source, value, ack);
    if (!NT_SUCCESS(status))
        return status;
    return CARD_MifareTransfer(device, record, target, ack);
}

VOID RecordAuthentication(PTARGET_INFO record, LONG stage, UCHAR keyType, UCHAR block)
{
    record->lStage = stage;
    record->lAuthKeyType = keyType;
    record->lAuthBlock = block;
}

// The crypto unit refused or could not run the authentication.
NTSTATUS JudgeChipAuthentication(NTSTATUS status, ULONG rfStatus)
{
    // The order matters: a failed exchange keeps its own status, then the wrong-key bits are
    // looked at, and what is left is a general I/O error. A status word of 0x100 gives
    // STATUS_WRONG_PASSWORD, and 0 gives success.
    if (!NT_SUCCESS(status))
        return status;
    if ((rfStatus & kWrongKeyBits) != 0)
        return STATUS_WRONG_PASSWORD;
    return rfStatus != 0 ? STATUS_SMARTCARD_IO_ERROR : STATUS_SUCCESS;
}

NTSTATUS SendForFourBytes(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length,
                          PUCHAR output, PUCHAR ack)
{
    Answer answer;
    // Passing this variable keeps the absent CRC from failing the exchange. Its value is not read
    // afterwards; the length test below is what judges the answer.
    LONG crc = CARD_CRC_NOT_CHECKED; // these answers carry no CRC of their own
    const NTSTATUS status = Send(device, record, frame, length, kClassicStepTimeoutMs, &answer, &crc);
    if (!NT_SUCCESS(status))
        return status;
    if (IsNibble(answer))
    {
        SetAck(ack, NibbleOf(answer));
        return STATUS_DATA_ERROR;
    }
    if (answer.length != CARD_MIFARE_NONCE_SIZE)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(output, answer.bytes, CARD_MIFARE_NONCE_SIZE);
    SetAck(ack, CARD_MIFARE_ACK);
    return STATUS_SUCCESS;
}

// Both Ultralight C steps: 11 bytes, the expected code, 8 bytes and a good CRC.
NTSTATUS UltralightCStep(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length, UCHAR code,
                         PUCHAR output, PUCHAR ack)
{
    Answer answer;
    const NTSTATUS status =
        SendForData(device, record, frame, length, kUltralightCTimeoutMs, kUltralightCAnswerSize - kCrcSize, &answer,
                    nullptr);
    if (IsNibble(answer))
        SetAck(ack, NibbleOf(answer));
    if (!NT_SUCCESS(status))
        return status;
    if (answer.bytes[0] != code)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(output, answer.bytes + 1, CARD_ULTRALIGHT_C_CHALLENGE);
    SetAck(ack, CARD_MIFARE_ACK);
    return STATUS_SUCCESS;
}

// Both Mifare Plus steps: the chip checks the CRC; 17 bytes, the first the card's status.
NTSTATUS PlusStep(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG length, PUCHAR output, PUCHAR ack)
{
    Answer answer{};
    ULONG rfStatus = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, length, answer.bytes, sizeof answer.bytes, &answer.length,
                                          &rfStatus, kPlusTimeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    // Written before the length test, so the card's status byte reaches the caller even when the
    // answer is short. Its value is not judged here: success means that 17 bytes came, and the
    // caller reads the card's verdict from the ACK output.
    if (answer.length > 0)
        SetAck(ack, answer.bytes[0]);
    if (answer.length != kPlusAnswerSize)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(output, answer.bytes + 1, CARD_MIFARE_PLUS_ANSWER);
    return STATUS_SUCCESS;
}

bool IsAuthenticated(CARD_STAGE stage)
{
    return stage >= CARD_STAGE_MODE_FIRST && stage <= CARD_STAGE_MODE_LAST;
}

} // namespace

NTSTATUS CARD_MifareExchange(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length,
                             PUCHAR answer, ULONG capacity, PULONG answerLength, PULONG rfStatus, PUCHAR validBits,
                             PLONG crcResult, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr || frame == nullptr || answer == nullptr || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    ULONG status = 0;
    // The local word stands in when the caller does not want the RF status, so the exchange below
    // is given a valid place for it either way.
    return CARD_ExchangeCheckCrc(device, frame, length, answer, capacity, answerLength,
                                 rfStatus != nullptr ? rfStatus : &status, validBits, crcResult, timeoutMs);
}

// ---- Data ----

NTSTATUS CARD_MifareRead(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, data, ack);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR frame[] = {kRead, block};
    Answer answer;
    status = SendForData(device, record, frame, sizeof frame, kReadTimeoutMs, CARD_MIFARE_BLOCK_SIZE, &answer, ack);
    if (NT_SUCCESS(status))
        RtlCopyMemory(data, answer.bytes, CARD_MIFARE_BLOCK_SIZE);
    return status;
}

NTSTATUS CARD_MifareReadBytes(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, ULONG count, PUCHAR data,
                              PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, data, ack);
    if (!NT_SUCCESS(status))
        return status;
    // The bound protects the copy below and keeps the cast to one byte lossless. A count of 0
    // passes and copies nothing.
    if (count > CARD_MIFARE_READ_BYTES_MAX)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kReadBytes, block, static_cast<UCHAR>(count)};
    Answer answer;
    status =
        SendForData(device, record, frame, sizeof frame, kReadTimeoutMs, CARD_MIFARE_READ_BYTES_MAX, &answer, ack);
    if (NT_SUCCESS(status))
        RtlCopyMemory(data, answer.bytes, count);
    return status;
}

NTSTATUS CARD_MifareWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data, PUCHAR ack)
{
    const UCHAR command[] = {kWrite, block};
    // Block 0xFF becomes a null command, which makes TwoStepWrite skip the first step; that block
    // number can therefore not be addressed by this write.
    return TwoStepWrite(device, record, block == CARD_MIFARE_NO_FIRST_STEP ? nullptr : command, sizeof command, data,
                        CARD_MIFARE_BLOCK_SIZE, ack);
}

NTSTATUS CARD_MifareCompatibilityWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, ULONG count,
                                       const UCHAR* data, PUCHAR ack)
{
    // Needed here although TwoStepWrite does it again, because the count test can return before
    // that call. A count of 0 is let through only when there is no data to send.
    StartAck(ack);
    if (count > CARD_MIFARE_READ_BYTES_MAX || (data != nullptr && count == 0))
        return STATUS_INVALID_PARAMETER;
    const UCHAR command[] = {kCompatibilityWrite, block, static_cast<UCHAR>(count)};
    return TwoStepWrite(device, record, block == CARD_MIFARE_NO_FIRST_STEP ? nullptr : command, sizeof command, data,
                        count, ack);
}

NTSTATUS CARD_MifareWrite4(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data, PUCHAR ack)
{
    const NTSTATUS status = CheckArguments(device, record, data, ack);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR frame[2 + CARD_MIFARE_PAGE_SIZE] = {kWrite4, block};
    RtlCopyMemory(frame + 2, data, CARD_MIFARE_PAGE_SIZE);
    // Code, page number and 4 data bytes travel in one 6-byte frame, so there is a single answer
    // to judge. It gets the longer data timeout because the card answers only after writing.
    return SendForNibble(device, record, frame, sizeof frame, kWriteDataTimeoutMs, CARD_MIFARE_ACK, ack);
}

// ---- Values ----

NTSTATUS CARD_MifareTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR ack)
{
    // There is no buffer to check, so the record fills the place of the required pointer.
    const NTSTATUS status = CheckArguments(device, record, record, ack);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR frame[] = {kTransfer, block};
    return SendForNibble(device, record, frame, sizeof frame, kWriteDataTimeoutMs, CARD_MIFARE_ACK, ack);
}

NTSTATUS CARD_MifareValueOperation(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR operation, UCHAR block,
                                   const UCHAR* value, PUCHAR ack)
{
    const NTSTATUS status = CheckArguments(device, record, value, ack);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR command[] = {operation, block};
    return CommandThenOperand(device, record, command, value, CARD_MIFARE_VALUE_SIZE, kValueTimeoutMs, ack);
}

NTSTATUS CARD_MifareDecrement(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value, PUCHAR ack)
{
    return CARD_MifareValueOperation(device, record, CARD_MIFARE_DECREMENT, block, value, ack);
}

NTSTATUS CARD_MifareIncrement(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value, PUCHAR ack)
{
    return CARD_MifareValueOperation(device, record, CARD_MIFARE_INCREMENT, block, value, ack);
}

NTSTATUS CARD_MifareRestore(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value, PUCHAR ack)
{
    return CARD_MifareValueOperation(device, record, CARD_MIFARE_RESTORE, block, value, ack);
}

NTSTATUS CARD_MifareDecrementTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                                      PUCHAR ack)
{
    return ValueThenTransfer(device, record, CARD_MIFARE_DECREMENT, block, block, value, ack);
}

NTSTATUS CARD_MifareIncrementTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                                      PUCHAR ack)
{
    return ValueThenTransfer(device, record, CARD_MIFARE_INCREMENT, block, block, value, ack);
}

NTSTATUS CARD_MifareRestoreTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR source, UCHAR target,
                                    const UCHAR* value, PUCHAR ack)
{
    return ValueThenTransfer(device, record, CARD_MIFARE_RESTORE, source, target, value, ack);
}

NTSTATUS CARD_MifareSectorSelect(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* sector, PUCHAR ack)
{
    const NTSTATUS status = CheckArguments(device, record, sector, ack);
    if (!NT_SUCCESS(status))
        return status;
    // The code equals that of RESTORE, 0xC2; only the 0xFF in the place of the block number sets
    // the two frames apart.
    const UCHAR command[] = {kSectorSelect, kSectorSelectArgument};
    return CommandThenOperand(device, record, command, sector, CARD_MIFARE_SECTOR_SELECT, kSectorSelectTimeoutMs,
                              ack);
}

// ---- Authentication ----

// A silent card is STATUS_IO_TIMEOUT from the exchange itself, so the status word never reaches the wrong-key rule
// with its no-answer bit.
NTSTATUS CARD_MifareChipAuthenticate(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR keyType, UCHAR block,
                                     const UCHAR* key, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, key, ack);
    if (!NT_SUCCESS(status))
        return status;
    const CARD_IDENTITY_TYPE_A& identity = record->identity.typeA;
    // The lower bound also keeps the offset of the UID tail below from going negative.
    if (identity.ucUidLength < kUidTail || identity.ucUidLength > CARD_MAX_UID_LENGTH)
        return STATUS_INVALID_PARAMETER;

    // 12 bytes in all: key type, block, 6 key bytes and the last 4 UID bytes. Of a 7-byte UID the
    // tail starts at offset 3; a 4-byte UID is taken whole.
    UCHAR frame[2 + CARD_MIFARE_KEY_SIZE + kUidTail] = {keyType, block};
    RtlCopyMemory(frame + 2, key, CARD_MIFARE_KEY_SIZE);
    RtlCopyMemory(frame + 2 + CARD_MIFARE_KEY_SIZE, identity.Uid + identity.ucUidLength - kUidTail, kUidTail);

    // The previous setting is kept, not assumed to be off, because an earlier session may have
    // left the crypto unit on.
    const LONG previous = CHIP_SwapSetting(device, CARD_SETTING_MIFARE_CRYPTO, 1);
    UCHAR answer[kChipAuthCapacity];
    ULONG length = 0;
    ULONG rfStatus = 0;
    UCHAR validBits = 0;
    status = CARD_ExchangeWithBits(device, frame, sizeof frame, answer, sizeof answer, &length, &rfStatus, &validBits,
                                   kChipAuthTimeoutMs);
    // The frame holds the key, so it is wiped before any return that follows. RtlSecureZeroMemory
    // is used because the compiler may drop an ordinary clearing of a buffer that is not read
    // again.
    RtlSecureZeroMemory(frame, sizeof frame);
    status = JudgeChipAuthentication(status, rfStatus);
    if (!NT_SUCCESS(status))
    {
        CHIP_SetSetting(device, CARD_SETTING_MIFARE_CRYPTO, previous);
        return status;
    }
    RecordAuthentication(record, CARD_MIFARE_STAGE_AUTHENTICATED, keyType, block);
    SetAck(ack, CARD_MIFARE_ACK);
    return STATUS_SUCCESS;
}

// block comes before keyType here, the reverse of CARD_MifareChipAuthenticate. Both are UCHAR, so
// the compiler will not notice swapped arguments.
NTSTATUS CARD_MifareClassicAuthenticateKey(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, UCHAR keyType,
                                           LONG keyNumber, const UCHAR* key)
{
    if (device == nullptr || record == nullptr || key == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The card takes a new authentication only after it has been woken again.
    const bool reactivated = IsAuthenticated(record->lStage);
    if (reactivated)
    {
        const NTSTATUS status = CARD_TypeAReactivate(device, record, CARD_REACTIVATE_IN_PLACE, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    NTSTATUS status = CARD_MifareChipAuthenticate(device, record, keyType, block, key, nullptr);
    // The card is re-activated at most once per call: one that was woken above gets a single
    // attempt, any other gets two. The result of this re-activation is not looked at, since the
    // second attempt's status decides.
    if (!NT_SUCCESS(status) && !reactivated)
    {
        CARD_TypeAReactivate(device, record, CARD_REACTIVATE_IN_PLACE, nullptr);
        status = CARD_MifareChipAuthenticate(device, record, keyType, block, key, nullptr);
    }
    if (NT_SUCCESS(status))
        record->lAuthKeyNumber = keyNumber;
    return status;
}

NTSTATUS CARD_MifareClassicAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR keyType, UCHAR block,
                                         PUCHAR nonce, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, nonce, ack);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR frame[] = {keyType, block};
    status = SendForFourBytes(device, record, frame, sizeof frame, nonce, ack);
    // Key type and block are recorded now because the second step carries only the token and has
    // neither to record.
    if (NT_SUCCESS(status))
        RecordAuthentication(record, CARD_MIFARE_STAGE_FIRST_STEP, keyType, block);
    return status;
}

NTSTATUS CARD_MifareClassicAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* token,
                                         PUCHAR answer, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, answer, ack, token);
    if (!NT_SUCCESS(status))
        return status;
    // The second step moves only the stage, so the key type and block stored by the first step
    // stay valid for the finished session.
    status = SendForFourBytes(device, record, token, CARD_MIFARE_READER_TOKEN, answer, ack);
    if (NT_SUCCESS(status))
        record->lStage = CARD_MIFARE_STAGE_AUTHENTICATED;
    return status;
}

NTSTATUS CARD_UltralightCAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR keyNumber,
                                       PUCHAR challenge, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, challenge, ack);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR frame[] = {kUltralightCAuthenticate, keyNumber};
    // 0xAF from the card says that it expects another step, so the stage is only the first one;
    // the second step must end with 0x00.
    status = UltralightCStep(device, record, frame, sizeof frame, kUltralightCMore, challenge, ack);
    if (NT_SUCCESS(status))
        record->lStage = CARD_MIFARE_STAGE_FIRST_STEP;
    return status;
}

NTSTATUS CARD_UltralightCAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* response,
                                       PUCHAR answer, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, answer, ack, response);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR frame[1 + CARD_ULTRALIGHT_C_RESPONSE];
    CodeAndData(frame, kUltralightCMore, response);
    status = UltralightCStep(device, record, frame, sizeof frame, kUltralightCDone, answer, ack);
    if (NT_SUCCESS(status))
        record->lStage = CARD_MIFARE_STAGE_AUTHENTICATED;
    return status;
}

NTSTATUS CARD_MifarePlusAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT keyNumber, PUCHAR answer,
                                      PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, answer, ack);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR frame[] = {kPlusFirstAuthenticate, static_cast<UCHAR>(keyNumber >> 8),
                           static_cast<UCHAR>(keyNumber & 0xFF)};
    status = PlusStep(device, frame, sizeof frame, answer, ack);
    if (NT_SUCCESS(status))
        record->lStage = CARD_MIFARE_STAGE_PLUS_FIRST;
    return status;
}

NTSTATUS CARD_MifarePlusAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* response,
                                      PUCHAR answer, PUCHAR ack)
{
    NTSTATUS status = CheckArguments(device, record, answer, ack, response);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR frame[1 + CARD_MIFARE_PLUS_RESPONSE];
    CodeAndData(frame, kPlusAuthenticateContinue, response);
    status = PlusStep(device, frame, sizeof frame, answer, ack);
    if (NT_SUCCESS(status))
        record->lStage = CARD_MIFARE_STAGE_PLUS_SECOND;
    return status;
}

// ---- Probes ----

NTSTATUS CARD_MifareCheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The recorded block is used only at the finished stage, because in a Classic session another
    // sector may need a key that was not presented. At other stages block 0 is read.
    const UCHAR block =
        record->lStage == CARD_MIFARE_STAGE_AUTHENTICATED ? static_cast<UCHAR>(record->lAuthBlock) : UCHAR{0};
    // An unauthenticated card is read in the clear; an authenticated one through the session in force.
    const bool clear = !IsAuthenticated(record->lStage);
    // The crypto unit is switched off only around this read and put back right after it, before
    // the result is judged. When a session is in force the setting is left alone, and previous is
    // not used.
    const LONG previous = clear ? CHIP_SwapSetting(device, CARD_SETTING_MIFARE_CRYPTO, 0) : 0;
    UCHAR data[CARD_MIFARE_BLOCK_SIZE];
    UCHAR ack = CARD_MIFARE_NO_ANSWER;
    NTSTATUS status = CARD_MifareRead(device, record, block, data, &ack);
    if (clear)
        CHIP_SetSetting(device, CARD_SETTING_MIFARE_CRYPTO, previous);
    // The read gives STATUS_DATA_ERROR both for a NAK and for a garbled answer. Only the NAK
    // changes the ACK byte, so garbled data stays a failure and a timeout keeps its own status.
    if (status == STATUS_DATA_ERROR && ack != CARD_MIFARE_NO_ANSWER)
        status = STATUS_SUCCESS;
    return status;
}

BOOLEAN CARD_IsUltralightC(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr || !IsUltralightSubtype(record))
        return FALSE;
    UCHAR data[CARD_MIFARE_BLOCK_SIZE];
    // The data is thrown away; only whether the read succeeds counts. Any failure, a timeout
    // included, gives FALSE.
    if (NT_SUCCESS(CARD_MifareRead(device, record, CARD_ULTRALIGHT_C_LAST_PAGE, data, nullptr)))
        return TRUE;
    // A refused command drops an Ultralight out of its active state, so it is woken for the
    // commands that follow. The answer is FALSE whether or not that works.
    CARD_TypeAReactivate(device, record, CARD_REACTIVATE_IN_PLACE, nullptr);
    return FALSE;
}

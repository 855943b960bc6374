// The private I/O controls of the reader: per-handle settings, queries of the lower driver, card and chip work on
// behalf of a private client, the VOSK link's controls, escape commands and registry settings.
//
// Every control is buffered: input and output are one system buffer, so a handler takes what it needs of its input
// before it writes any output.
#include "core/private_ioctls.h"

#include "card/card.h"
#include "card/card_type_b.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "common/ioctl_codes.h"
#include "core/admission.h"
#include "core/client_records.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/device_pnp.h"
#include "core/util.h"
#include "core/worker.h"
#include "core/worker_power.h"
#include "pcsc/pcsc.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"

namespace
{

// What the polls return of a found card, from its subtype on.
constexpr ULONG kIdentitySize = 272;
// Equals the offset of typeB.ucAfi in the identity area, which PollTypeB asserts at compile time.
// An output of 268 or 269 bytes is too short for this form and gets the plain one.
constexpr ULONG kTypeBExtendedSize = 270;
constexpr ULONG kTypeBPlainSize = 268;
constexpr ULONG kPicopassSize = 36;
constexpr ULONG kQantorSize = 20;
constexpr ULONG kTypeBRequestSize = 2;
constexpr ULONG kQantorRequestSize = 4;

constexpr ULONG kExchangeHeadSize = 3;       // an ignored byte, then the 16-bit time-out in ms
constexpr ULONG kExchangeAnswerHeadSize = 5; // the 32-bit RF status, then the valid bits of the last byte
// The 4 stands for two little-endian 16-bit parameters in front of the data block.
constexpr ULONG kMaintenanceInputSize = 4 + CHIP_MAINTENANCE_DATA_SIZE;
constexpr ULONG kMaintenanceOutputSize = 4;
// The request holds the access value from byte 0, a 32-bit offset at byte 16 and a 32-bit length
// at byte 20, which ends at 24.
constexpr ULONG kDataAreaRequestSize = 24;
constexpr ULONG kDataAreaOffsetAt = 16;
constexpr ULONG kDataAreaLengthAt = 20;
constexpr ULONG kVoskEventSize = VOSK_EVENT_BLOCK_SIZE;
constexpr ULONG kSettingSize = 8;
// The longer form of the interval request: selector, kind and code, 4 bytes each. The 8-byte form
// leaves out the kind.
constexpr ULONG kPollingIntervalKindSize = 12;
constexpr ULONG kPollingOrderHeadSize = 8;

constexpr USHORT kChipResetTimeDefault = 3000;
constexpr USHORT kChipResetTimeShort = 1; // stands for 1,000
constexpr USHORT kChipResetTimeOfShort = 1000;
// Self-tests that drive the field, and so respect a switched-off radio.
constexpr UCHAR kFieldTestFirst = 3;
constexpr UCHAR kFieldTestLast = 4;

constexpr ULONG kVersionSelectorDriver = 0;
constexpr ULONG kVersionSelectorLower = 1;

constexpr ULONG kPollingIntervalKindPresence = 1;

// Builds the value from single bytes, so the pointer needs no alignment: CardExchange reads its
// time-out at offset 1. The bytes 34 12 give 0x1234.
USHORT ReadLe16(const UCHAR* bytes)
{
    return static_cast<USHORT>(bytes[0] | bytes[1] << 8);
}

// Each byte is widened to ULONG before its shift. A bare UCHAR would promote to a signed int, and
// a top byte of 0x80 or more shifted by 24 would run into the sign bit.
ULONG ReadLe32(const UCHAR* bytes)
{
    return ULONG{bytes[0]} | ULONG{bytes[1]} << 8 | ULONG{bytes[2]} << 16 | ULONG{bytes[3]} << 24;
}

VOID WriteLe16(PUCHAR bytes, USHORT value)
{
    bytes[0] = static_cast<UCHAR>(value);
    bytes[1] = static_cast<UCHAR>(value >> 8);
}

// Low half first, so 0x11223344 is stored as 44 33 22 11. Like the readers, it works at an
// unaligned address.
VOID WriteLe32(PUCHAR bytes, ULONG value)
{
    WriteLe16(bytes, static_cast<USHORT>(value));
    WriteLe16(bytes + 2, static_cast<USHORT>(value >> 16));
}

// One buffer of the request. The framework reports a buffer of length 0 as none.
struct Buffer
{
    // A request without this buffer leaves the pair at null and 0 together; Present relies on
    // that.
    PUCHAR data = nullptr;
    ULONG length = 0;

    bool Present() const { return data != nullptr; }
};

// Asks for a minimum of 0 bytes, so that the length rules stay with the handlers, and turns a
// failed retrieval into an empty Buffer instead of a status. The pointer belongs to the request
// and must not be kept past its completion.
Buffer InputOf(WDFREQUEST request)
{
    PVOID data = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 0, &data, &length)))
        return {};
    return {static_cast<PUCHAR>(data), static_cast<ULONG>(length)};
}

Buffer OutputOf(WDFREQUEST request)
{
    PVOID data = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &data, &length)))
        return {};
    return {static_cast<PUCHAR>(data), static_cast<ULONG>(length)};
}

// A missing buffer is STATUS_INVALID_PARAMETER; a length that breaks the rule is sizeFault.
NTSTATUS NeedExactly(const Buffer& buffer, ULONG size, NTSTATUS sizeFault = STATUS_INVALID_BUFFER_SIZE)
{
    if (!buffer.Present())
        return STATUS_INVALID_PARAMETER;
    return buffer.length == size ? STATUS_SUCCESS : sizeFault;
}

// Leaves a longer buffer allowed, for handlers that report how much of it they filled. Even a size
// of 0 needs a buffer to be there: ReadDataArea asked for 0 bytes without an output is still
// refused.
NTSTATUS NeedAtLeast(const Buffer& buffer, ULONG size, NTSTATUS sizeFault = STATUS_INVALID_BUFFER_SIZE)
{
    if (!buffer.Present())
        return STATUS_INVALID_PARAMETER;
    return buffer.length >= size ? STATUS_SUCCESS : sizeFault;
}

// One control as its handler sees it. client is null on a control handle.
struct Call
{
    PDEVICE_CONTEXT device;
    WDFREQUEST request;
    PCLIENT_RECORD client;
    Buffer in;
    Buffer out;

    // For a buffered control this count decides how many bytes of the system buffer travel back to
    // the caller, so it must cover just what the handler wrote.
    VOID Answered(ULONG length) const { WdfRequestSetInformation(request, length); }
};

// ---- Small shapes shared by many controls ----

NTSTATUS TakeDword(const Call& call, PULONG value)
{
    // On failure the value stays as it was, so callers test the status before they use it.
    const NTSTATUS status = NeedExactly(call.in, sizeof(ULONG));
    if (NT_SUCCESS(status))
        *value = ReadLe32(call.in.data);
    return status;
}

// Checks the output itself, which lets a simple getter in the tables be a single call. The value
// comes in by copy, so writing it over a shared input buffer does not disturb it.
NTSTATUS AnswerDword(const Call& call, ULONG value)
{
    const NTSTATUS status = NeedExactly(call.out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    WriteLe32(call.out.data, value);
    call.Answered(sizeof(ULONG));
    return STATUS_SUCCESS;
}

// A 32-bit answer of the lower driver; anything shorter is not an answer.
NTSTATUS AnswerLowerDword(const Call& call, ULONG code)
{
    // The size is checked before the lower driver is asked, so a request that could not be
    // answered costs no trip down.
    NTSTATUS status = NeedExactly(call.out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    ULONG value = 0;
    ULONG returned = 0;
    status = CHIP_SendLowerIoctl(call.device, code, nullptr, 0, &value, sizeof value, &returned);
    if (!NT_SUCCESS(status))
        return status;
    if (returned != sizeof value)
        return STATUS_INVALID_PARAMETER;
    return AnswerDword(call, value);
}

// ---- Keeping the other sides off the reader ----

NTSTATUS CheckProximityIdle(PDEVICE_CONTEXT device)
{
    // Refuses at once instead of waiting for the proximity side to finish; the caller has to try
    // again later.
    return ReadUCharNoFence(&device->proximity.proximityBusy) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
}

// Which checks of the card bracket a control makes.
struct BracketRules
{
    bool radio;              // refused while the radio is switched off
    bool proximityEvenIfOff; // proximity mode counts even when proximity is switched off
};

// For the polls and the field switch: they obey the radio switch and leave a switched-off
// proximity side alone.
constexpr BracketRules kCardBracket{true, false};
// A raw exchange takes the reader from the proximity side whenever proximity mode is on, switched off or not.
constexpr BracketRules kExchangeBracket{true, true};

// Whether the bracket shut the other sides out, and what the smart-card side had before.
struct CardBracket
{
    // Stays false when neither other side was active; LeaveCardBracket then has nothing to put
    // back.
    bool taken = false;
    // Means something only while taken is true. It need not be the open value: with just the
    // proximity side active, the smart-card side may already have been shut.
    ULONG readerAccess = 0;
};

// Makes its refusals before it changes anything, so a failed entry needs no LeaveCardBracket. The
// radio check comes first and wins over a busy proximity side: with both true the answer is
// STATUS_INVALID_DEVICE_STATE, not STATUS_DEVICE_BUSY.
NTSTATUS EnterCardBracket(PDEVICE_CONTEXT device, BracketRules rules, CardBracket* bracket)
{
    if (rules.radio && ReadULongNoFence(&device->proximity.radioOffSetting) == NFP_RADIO_OFF)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = CheckProximityIdle(device);
    if (!NT_SUCCESS(status))
        return status;
    // A smart-card side that is already shut does not count as active, so it alone does not make
    // the bracket report a card removal.
    const bool smartcardSide = ReadUCharNoFence(&device->pcsc.smartcardMode) &&
                               ReadULongNoFence(&device->pcsc.readerAccess) == PCSC_READER_ACCESS_OPEN;
    // With proximity mode on but proximity switched off, kCardBracket gives false here and
    // kExchangeBracket gives true. A poll then passes that side by, while a raw exchange takes the
    // reader from it.
    const bool proximitySide = ReadUCharNoFence(&device->proximity.proximityMode) &&
                               (rules.proximityEvenIfOff || !ReadUCharNoFence(&device->proximity.proximityOff));
    if (!smartcardSide && !proximitySide)
        return STATUS_SUCCESS;
    // Whatever card either side knew is gone for it: the private client's work may leave the card in any state.
    bracket->taken = true;
    // The old access must be saved before the next line overwrites it. The side is shut before
    // PCSC_CardRemoved runs, so the removal is handled with the access already closed.
    WriteULongNoFence(&bracket->readerAccess, ReadULongNoFence(&device->pcsc.readerAccess));
    WriteULongNoFence(&device->pcsc.readerAccess, PCSC_READER_ACCESS_SHUT);
    PCSC_CardRemoved(device, TRUE);
    // The mark changes before NFP_UpdateState is called, here and in LeaveCardBracket, so each
    // update runs with the new value in place.
    device->proximity.privateReaderTaken = 1;
    NFP_UpdateState(device, TRUE, nullptr);
    return STATUS_SUCCESS;
}

// The smart-card side gets back what it had: a shut-out set by someone else stays.
VOID LeaveCardBracket(PDEVICE_CONTEXT device, const CardBracket& bracket)
{
    // An untaken bracket holds just its initial 0, which must not be written over the current
    // access.
    if (!bracket.taken)
        return;
    WriteULongNoFence(&device->pcsc.readerAccess, ReadULongNoFence(&bracket.readerAccess));
    device->proximity.privateReaderTaken = 0;
    NFP_UpdateState(device, TRUE, nullptr);
}

// Runs the operation between entry and exit and hands back its status; the bracket is left whether
// the operation succeeded or failed. When entry is refused the operation never runs and the
// refusal is the result, so a caller who must tell the two apart needs a mark of its own, as in
// CardExchange.
template <typename Operation> NTSTATUS RunBracketed(const Call& call, BracketRules rules, Operation operation)
{
    CardBracket bracket;
    NTSTATUS status = EnterCardBracket(call.device, rules, &bracket);
    if (!NT_SUCCESS(status))
        return status;
    status = operation();
    LeaveCardBracket(call.device, bracket);
    return status;
}

// After a chip reset or maintenance the smart-card side cannot trust its card any more; it stays shut out until it
// is let in again.
VOID ShutOutSmartcardSide(PDEVICE_CONTEXT device)
{
    // With the smart-card side off or already shut there is nothing to do, and no second card
    // removal is reported for a side that lost its card before.
    if (!ReadUCharNoFence(&device->pcsc.smartcardMode) ||
        ReadULongNoFence(&device->pcsc.readerAccess) != PCSC_READER_ACCESS_OPEN)
        return;
    // Shut first, then the removal, the same order as in EnterCardBracket. Unlike there, the old
    // access is not saved, because nothing puts it back at the end of the control.
    WriteULongNoFence(&device->pcsc.readerAccess, PCSC_READER_ACCESS_SHUT);
    PCSC_CardRemoved(device, TRUE);
}

// ---- Cards found by the private polls ----

// The identity bytes of a found card as the polls return them: the first length bytes of its identity area.
VOID CopyCardIdentity(const TARGET_INFO& card, PUCHAR output, ULONG length)
{
    // kIdentitySize bounds the copy below. If the identity area changed its size, the build stops
    // here instead of the copy running past the area or the answers changing their length
    // unnoticed.
    static_assert(sizeof card.identity == kIdentitySize);
    RtlCopyMemory(output, &card.identity, length < kIdentitySize ? length : kIdentitySize);
}

// A poll finds a card on a fresh field, so that a card the reader already talked to answers its first request.
template <typename Poll> NTSTATUS PollOnFreshField(const Call& call, Poll poll)
{
    // Runs inside the bracket, so the other sides are off the reader before the field drops. If
    // the field cannot be switched off, the poll is skipped and that status is the result.
    const NTSTATUS status = CHIP_SetRfField(call.device, FALSE, UTIL_INFINITE_TIMEOUT, call.client);
    return NT_SUCCESS(status) ? poll() : status;
}

// The pattern of the four polls: check the buffers, poll into a local card inside the bracket, and
// write the output only after success. A refused or failed poll therefore leaves the output and
// its reported length untouched.
NTSTATUS PollTypeA(const Call& call)
{
    NTSTATUS status = NeedAtLeast(call.out, kIdentitySize);
    if (!NT_SUCCESS(status))
        return status;
    // Zeroed, because the whole identity area is copied out: bytes that the poll does not fill
    // reach the caller as zeros, not as old stack contents.
    TARGET_INFO card{};
    status = RunBracketed(call, kCardBracket, [&] {
        return PollOnFreshField(call, [&] { return CARD_PollTypeA(call.device, &card, call.client); });
    });
    if (!NT_SUCCESS(status))
        return status;
    CopyCardIdentity(card, call.out.data, kIdentitySize);
    call.Answered(kIdentitySize);
    return STATUS_SUCCESS;
}

NTSTATUS PollTypeB(const Call& call)
{
    UCHAR request[kTypeBRequestSize];
    // The input is optional. Without one this stays null and is passed to the poll that way; with
    // one it points at the local copy.
    const UCHAR* requestParameter = nullptr;
    NTSTATUS status;
    if (call.in.Present())
    {
        // An optional input of the wrong length is STATUS_INVALID_PARAMETER, while a short output
        // further down is STATUS_INVALID_BUFFER_SIZE. PollQantor draws the same line.
        status = NeedExactly(call.in, kTypeBRequestSize, STATUS_INVALID_PARAMETER);
        if (!NT_SUCCESS(status))
            return status;
        RtlCopyMemory(request, call.in.data, sizeof request);
        requestParameter = request;
    }
    status = NeedAtLeast(call.out, kTypeBPlainSize);
    if (!NT_SUCCESS(status))
        return status;
    TARGET_INFO card{};
    status = RunBracketed(call, kCardBracket, [&] {
        return PollOnFreshField(call,
                                [&] { return CARD_PollTypeB(call.device, requestParameter, &card, call.client); });
    });
    if (!NT_SUCCESS(status))
        return status;
    static_assert(kTypeBExtendedSize == offsetof(CARD_IDENTITY_AREA, typeB.ucAfi));
    // The extended form needs both room for 270 bytes and a card that gave an extended answer. An
    // output of 300 bytes gets 270 from such a card and 268 from another; an output of 269 bytes
    // gets 268 from either. The caller tells the forms apart by the reported length.
    if (call.out.length >= kTypeBExtendedSize && card.identity.typeB.bExtendedAtqb != 0)
    {
        CopyCardIdentity(card, call.out.data, kTypeBExtendedSize);
        call.Answered(kTypeBExtendedSize);
        return STATUS_SUCCESS;
    }
    CARD_CopyTypeBPollResult(&card, call.out.data);
    call.Answered(kTypeBPlainSize);
    return STATUS_SUCCESS;
}

NTSTATUS PollPicopass(const Call& call)
{
    NTSTATUS status = NeedAtLeast(call.out, kPicopassSize);
    if (!NT_SUCCESS(status))
        return status;
    TARGET_INFO card{};
    status = RunBracketed(call, kCardBracket, [&] {
        return PollOnFreshField(call, [&] { return CARD_PollPicopass(call.device, &card, call.client); });
    });
    if (!NT_SUCCESS(status))
        return status;
    // Copies the first 36 of the 272 identity bytes and reports 36, however long the output is.
    CopyCardIdentity(card, call.out.data, kPicopassSize);
    call.Answered(kPicopassSize);
    return STATUS_SUCCESS;
}

// Qantor polling keeps the field: a Qantor card answers every polling request, not only the first.
NTSTATUS PollQantor(const Call& call)
{
    UCHAR request[kQantorRequestSize];
    // Null unless the caller sent the 4 request bytes; it then points at the local copy, which
    // stays valid for the whole poll.
    const UCHAR* pollingRequest = nullptr;
    NTSTATUS status;
    if (call.in.Present())
    {
        status = NeedExactly(call.in, kQantorRequestSize, STATUS_INVALID_PARAMETER);
        if (!NT_SUCCESS(status))
            return status;
        RtlCopyMemory(request, call.in.data, sizeof request);
        pollingRequest = request;
    }
    status = NeedAtLeast(call.out, kQantorSize);
    if (!NT_SUCCESS(status))
        return status;
    TARGET_INFO card{};
    status = RunBracketed(call, kCardBracket,
                          [&] { return CARD_PollQantor(call.device, pollingRequest, &card, call.client); });
    if (!NT_SUCCESS(status))
        return status;
    CopyCardIdentity(card, call.out.data, kQantorSize);
    call.Answered(kQantorSize);
    return STATUS_SUCCESS;
}

// ---- Direct chip work ----

NTSTATUS SetRfField(const Call& call)
{
    const NTSTATUS status = NeedExactly(call.in, 1);
    if (!NT_SUCCESS(status))
        return status;
    // Any non-zero byte means on. The radio check of the bracket covers both directions, so with
    // the radio off a request to switch the field off is refused as well.
    const BOOLEAN on = call.in.data[0] != 0;
    return RunBracketed(call, kCardBracket,
                        [&] { return CHIP_SetRfField(call.device, on, UTIL_INFINITE_TIMEOUT, call.client); });
}

// The caller sees the chip's status and what came back even when the exchange failed: that is what it debugs with.
NTSTATUS CardExchange(const Call& call)
{
    // An input of 10 bytes holds one ignored byte, the time-out in bytes 1 and 2, and a 7-byte
    // frame. With F4 01 as the time-out bytes the exchange gets 500 ms, converted to chip units.
    // The answer starts at byte 5 of the output, behind the status and the valid bits.
    NTSTATUS status = NeedAtLeast(call.in, kExchangeHeadSize, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    status = NeedAtLeast(call.out, kExchangeAnswerHeadSize);
    if (!NT_SUCCESS(status))
        return status;
    // Cannot wrap, because the input was found to hold at least the 3 head bytes. A frame length
    // of 0 passes this handler's checks.
    const ULONG frameLength = call.in.length - kExchangeHeadSize;
    if (frameLength > CHIP_MAX_CARD_DATA)
        return STATUS_INVALID_PARAMETER;
    // The copy is needed because the exchange writes its answer straight into the output, which
    // shares memory with the frame in the input. The limit checked just above is what keeps the
    // copy inside this array.
    UCHAR frame[CHIP_MAX_CARD_DATA];
    RtlCopyMemory(frame, call.in.data + kExchangeHeadSize, frameLength);
    const USHORT timeout = CHIP_MsToChipUnits(ReadLe16(call.in.data + 1));

    // Set inside the operation, because RunBracketed returns one status for two cases: a refused
    // bracket, where there is nothing to report, and an exchange that ran and failed, where the
    // head is still filled in.
    bool exchanged = false;
    ULONG answerLength = 0;
    ULONG rfStatus = 0;
    UCHAR validBits = 0;
    status = RunBracketed(call, kExchangeBracket, [&] {
        exchanged = true;
        // The answer goes behind the 5 head bytes, which are written once the exchange is over. An
        // output of 261 bytes thus leaves 256 for the card's data.
        return CHIP_ExchangeWithCard(call.device, frame, frameLength, call.out.data + kExchangeAnswerHeadSize,
                                     call.out.length - kExchangeAnswerHeadSize, &answerLength, &rfStatus, &validBits,
                                     timeout);
    });
    if (!exchanged)
        return status;
    WriteLe32(call.out.data, rfStatus);
    call.out.data[4] = validBits;
    // Counts the head as well, so an exchange that brought no card data reports 5.
    call.Answered(answerLength + kExchangeAnswerHeadSize);
    return status;
}

// Byte 0 picks the self-test and the rest is its data. Tests 3 and 4 are refused while the radio
// is off; the others go ahead. The output is optional here: without one, null and a length of 0
// are passed on.
NTSTATUS ReaderCommand(const Call& call)
{
    const NTSTATUS check = NeedAtLeast(call.in, 1);
    if (!NT_SUCCESS(check))
        return check;
    const UCHAR test = call.in.data[0];
    const ULONG dataLength = call.in.length - 1;
    if (dataLength > CHIP_MAX_DIAGNOSE_DATA)
        return STATUS_INVALID_PARAMETER;
    // The test may write its answer over the input, since both are one buffer, so its data is
    // moved here first. The length check above bounds the copy.
    UCHAR data[CHIP_MAX_DIAGNOSE_DATA];
    RtlCopyMemory(data, call.in.data + 1, dataLength);
    // Only the tests that drive the field care whether the radio may be on.
    const BracketRules rules{test >= kFieldTestFirst && test <= kFieldTestLast, false};
    ULONG returned = 0;
    const NTSTATUS status = RunBracketed(call, rules, [&] {
        return CHIP_Diagnose(call.device, test, data, dataLength, call.out.data, call.out.length, &returned);
    });
    if (NT_SUCCESS(status))
        call.Answered(returned);
    return status;
}

NTSTATUS ResetReaderChip(const Call& call)
{
    // No input means 3000. An input of 1 becomes 1000, and other values, 0 included, go to
    // CHIP_ResetReader as they are.
    USHORT time = kChipResetTimeDefault;
    if (call.in.Present())
    {
        const NTSTATUS check = NeedExactly(call.in, sizeof(USHORT));
        if (!NT_SUCCESS(check))
            return check;
        time = ReadLe16(call.in.data);
        if (time == kChipResetTimeShort)
            time = kChipResetTimeOfShort;
    }
    const NTSTATUS status = CheckProximityIdle(call.device);
    if (!NT_SUCCESS(status))
        return status;
    // Comes after the input and busy checks, so a refused request does not cost the smart-card
    // side its card, and before the reset, so that side is already shut out when the chip goes
    // down.
    ShutOutSmartcardSide(call.device);
    return CHIP_ResetReader(call.device, time, call.client);
}

NTSTATUS MaintenanceCommand(const Call& call)
{
    NTSTATUS status = NeedExactly(call.in, kMaintenanceInputSize, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    status = NeedExactly(call.out, kMaintenanceOutputSize, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    const USHORT parameter1 = ReadLe16(call.in.data);
    const USHORT parameter2 = ReadLe16(call.in.data + 2);
    UCHAR block[CHIP_MAINTENANCE_DATA_SIZE];
    RtlCopyMemory(block, call.in.data + 4, sizeof block);
    // Placed behind the length checks, so a malformed request changes nothing. The side stays shut
    // out even when the maintenance command then fails.
    ShutOutSmartcardSide(call.device);
    USHORT echo = 0;
    UCHAR chipStatus = 0;
    status = CHIP_Maintenance(call.device, parameter1, parameter2, block, &echo, &chipStatus);
    if (!NT_SUCCESS(status))
        return status;
    // Only byte 0 of the 4-byte answer carries a value. Clearing the rest keeps the caller's
    // input, which lies in the same memory, from going back as if it were part of the answer.
    RtlZeroMemory(call.out.data, kMaintenanceOutputSize);
    call.out.data[0] = chipStatus;
    call.Answered(kMaintenanceOutputSize);
    return STATUS_SUCCESS;
}

// The input is a list of 2-byte entries, each of which asks for one output byte: 6 bytes of input
// need an output of at least 3. An odd length would end in half an entry and is refused.
NTSTATUS QueryReaderInfo(const Call& call)
{
    NTSTATUS status = NeedAtLeast(call.in, 2, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    if (call.in.length % 2 != 0)
        return STATUS_INVALID_PARAMETER;
    const ULONG count = call.in.length / 2;
    status = NeedAtLeast(call.out, count);
    if (!NT_SUCCESS(status))
        return status;
    // The list is as long as the caller chose to make it, so its copy goes into pool and not onto
    // the kernel stack. A copy is needed because the answer bytes would otherwise overwrite
    // entries not yet read.
    PUCHAR pairs = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, call.in.length, DRV_POOL_TAG));
    if (pairs == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(pairs, call.in.data, call.in.length);
    ULONG returned = 0;
    status = CHIP_ReadInfoBytes(call.device, pairs, count, call.out.data, call.out.length, &returned);
    // Freed before the status is looked at, so success and failure share one release.
    ExFreePoolWithTag(pairs, DRV_POOL_TAG);
    if (NT_SUCCESS(status))
        call.Answered(returned);
    return status;
}

// The reader and target tables are one shape: a request stored whole, and a query answered with one record.
template <typename Request, NTSTATUS (*Store)(PDEVICE_CONTEXT, const Request*, PCLIENT_RECORD)>
NTSTATUS SetTable(const Call& call)
{
    // The exact size lets the input be copied whole into the typed request, and Store works on
    // that copy. Store is a template argument, so each instance is a function of the Handler form
    // that the table can hold directly.
    NTSTATUS status = NeedExactly(call.in, sizeof(Request));
    if (!NT_SUCCESS(status))
        return status;
    status = CheckProximityIdle(call.device);
    if (!NT_SUCCESS(status))
        return status;
    Request table;
    RtlCopyMemory(&table, call.in.data, sizeof table);
    return Store(call.device, &table, call.client);
}

// Reads one record. The query is copied out first, the record is fetched into a local one, and the
// output is written only after success, so a failed fetch leaves the output as it was.
template <typename Record, NTSTATUS (*Fetch)(PDEVICE_CONTEXT, const UCHAR*, Record*, PCLIENT_RECORD)>
NTSTATUS GetTable(const Call& call)
{
    NTSTATUS status = NeedExactly(call.in, CHIP_REGISTER_QUERY_SIZE, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    status = NeedAtLeast(call.out, sizeof(Record));
    if (!NT_SUCCESS(status))
        return status;
    status = CheckProximityIdle(call.device);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR query[CHIP_REGISTER_QUERY_SIZE];
    RtlCopyMemory(query, call.in.data, sizeof query);
    // Zeroed because the record is copied out whole: what Fetch leaves unset goes to the caller as
    // zeros.
    Record record{};
    status = Fetch(call.device, query, &record, call.client);
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(call.out.data, &record, sizeof record);
    call.Answered(sizeof record);
    return STATUS_SUCCESS;
}

// The whole output is reported; what lies past the bytes read is zeros rather than the caller's input.
NTSTATUS ReadDataArea(const Call& call)
{
    NTSTATUS status = NeedExactly(call.in, kDataAreaRequestSize, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    // The access value, offset and length are taken out before the read, because the data lands in
    // the same memory as the request.
    UCHAR accessValue[CHIP_ACCESS_VALUE_SIZE];
    RtlCopyMemory(accessValue, call.in.data, sizeof accessValue);
    const ULONG offset = ReadLe32(call.in.data + kDataAreaOffsetAt);
    const ULONG length = ReadLe32(call.in.data + kDataAreaLengthAt);
    // The length comes from the caller. This check bounds the read and also keeps the subtraction
    // in the clearing step below from wrapping.
    status = NeedAtLeast(call.out, length);
    if (!NT_SUCCESS(status))
        return status;
    status = CheckProximityIdle(call.device);
    if (!NT_SUCCESS(status))
        return status;
    status = CHIP_ReadDataArea(call.device, accessValue, offset, length, call.out.data);
    if (!NT_SUCCESS(status))
        return status;
    // With a length of 16 and an output of 64 bytes, bytes 16 to 63 are cleared and 64 is
    // reported.
    RtlZeroMemory(call.out.data + length, call.out.length - length);
    call.Answered(call.out.length);
    return STATUS_SUCCESS;
}

// The escape set gives its commands an input of their own where the buffered request shares its buffer with the
// answer.
NTSTATUS Escape(const Call& call)
{
    NTSTATUS status = NeedAtLeast(call.in, 1, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    status = CheckProximityIdle(call.device);
    if (!NT_SUCCESS(status))
        return status;
    ULONG returned = 0;
    ESCAPE_REQUEST escape{&returned, call.in.data, call.in.length, call.out.data, call.out.length};
    status = ESC_DispatchRequest(call.device, &call.device->worker.currentCard, &escape, call.client, call.request);
    // Runs on failure too, so the count is set whatever the status. It is capped at the output's
    // length: a count of 300 with a 256-byte output reports 256, and without an output 0 is
    // reported.
    call.Answered(returned < call.out.length ? returned : call.out.length);
    return status;
}

// ---- The reader and its lower driver ----

NTSTATUS GetDeviceFlags(const Call& call)
{
    // Checked first, so a request that could not be answered neither reaches the lower driver nor
    // refreshes the stored flags.
    NTSTATUS status = NeedExactly(call.out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    ULONG flags = 0;
    status = CHIP_SendLowerIoctl(call.device, LOWER_IOCTL_GET_DEVICE_FLAGS, nullptr, 0, &flags, sizeof flags, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    WriteULongNoFence(&call.device->identity.deviceFlags, flags); // every poll step reads it
    return AnswerDword(call, flags);
}

NTSTATUS GetVersion(const Call& call)
{
    // Presence is checked for both buffers before any length, so a missing output gives
    // STATUS_INVALID_PARAMETER even when the input's length is wrong as well.
    if (!call.in.Present() || !call.out.Present())
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = NeedExactly(call.in, sizeof(ULONG));
    if (NT_SUCCESS(status))
        status = NeedExactly(call.out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    // Selector 0 is answered from a constant, without the lower driver; selector 1 asks the lower
    // driver and can fail with its status.
    switch (ReadLe32(call.in.data))
    {
        case kVersionSelectorDriver: return AnswerDword(call, DRV_DRIVER_VERSION);
        case kVersionSelectorLower: return AnswerLowerDword(call, LOWER_IOCTL_GET_VERSION);
        default: return STATUS_INVALID_PARAMETER;
    }
}

// The smart-card side using a card keeps it: resetting under it would pull the card away mid-transaction.
NTSTATUS ResetReader(const Call& call, bool resetLower)
{
    PDEVICE_CONTEXT device = call.device;
    // The caller gets success although nothing was reset, so the status alone does not tell it
    // whether the reset took place.
    if (ReadUCharNoFence(&device->pcsc.smartcardMode) && PCSC_IsCardInUse(device))
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (resetLower)
        status = CHIP_SendLowerIoctl(device, LOWER_IOCTL_RESET, nullptr, 0, nullptr, 0, nullptr);
    // Done even when the lower driver's reset failed: the stored reader state and the card are
    // dropped in either case, and the failure is reported afterwards. Without resetLower these two
    // steps are the whole reset, and the status is success.
    DRV_ResetReaderState(device);
    PCSC_CardRemoved(device, TRUE);
    return status;
}

NTSTATUS SetSmartcardAccess(const Call& call)
{
    const NTSTATUS status = NeedAtLeast(call.in, 1, STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_CONTEXT device = call.device;
    if (!ReadUCharNoFence(&device->pcsc.smartcardMode))
        return STATUS_INVALID_SYSTEM_SERVICE;
    // The argument is read before the answer byte is written, which matters because both sit at
    // the start of the same buffer. The answer is 1 if the smart-card side had been shut out until
    // now; a caller that does not care may leave the output out.
    const BOOLEAN wasShutOut = PCSC_SetReaderAccess(device, call.in.data[0] != 0);
    if (call.out.Present())
    {
        call.out.data[0] = wasShutOut ? 1 : 0;
        call.Answered(1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetStatusWord(const Call& call)
{
    NTSTATUS status = NeedExactly(call.out, sizeof(USHORT));
    if (!NT_SUCCESS(status))
        return status;
    USHORT word = 0;
    status = CHIP_QueryLowerStatusWord(call.device, &word);
    if (!NT_SUCCESS(status))
        return status;
    WriteLe16(call.out.data, word);
    call.Answered(sizeof word);
    return STATUS_SUCCESS;
}

// The lower driver's restart takes the device interfaces away; the ones this driver offers come back after it.
NTSTATUS RestartInterfaces(const Call& call)
{
    PDEVICE_CONTEXT device = call.device;
    const NTSTATUS status =
        CHIP_SendLowerIoctl(device, LOWER_IOCTL_RESTART_INTERFACES, nullptr, 0, nullptr, 0, nullptr);
    // The interfaces are offered again even after a failed restart, each under its own condition:
    // the smart-card one in smart-card mode, the proximity one when its mode is on and not
    // switched off. The status returned is that of the restart.
    if (ReadUCharNoFence(&device->pcsc.smartcardMode))
        PCSC_EnableReaderInterface(device);
    if (ReadUCharNoFence(&device->proximity.proximityMode) && !ReadUCharNoFence(&device->proximity.proximityOff))
        NFP_RegisterInterface(device);
    return status;
}

NTSTATUS SetLowerValue(const Call& call)
{
    const NTSTATUS status = NeedExactly(call.in, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    // The four bytes go down in the order the caller gave them, without a check of their contents.
    UCHAR value[sizeof(ULONG)];
    RtlCopyMemory(value, call.in.data, sizeof value);
    return CHIP_SendLowerIoctl(call.device, LOWER_IOCTL_SET_VALUE, value, sizeof value, nullptr, 0, nullptr);
}

// ---- Registry settings ----

// The selector's top nibble names one of a group's four values.
NTSTATUS SelectedValueName(CFG_VALUE_GROUP group, ULONG selector, PCWSTR* name)
{
    ULONG index;
    // Exactly one bit of the nibble may be set: 0x40000000 picks index 2, while 0x30000000 and 0
    // are refused. The lower 28 bits are ignored.
    switch (selector >> 28)
    {
        case 0x1: index = 0; break;
        case 0x2: index = 1; break;
        case 0x4: index = 2; break;
        case 0x8: index = 3; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    *name = CFG_GroupValueName(group, index);
    return STATUS_SUCCESS;
}

// The name is looked up first, so a bad selector writes nothing. The value is not checked here; a
// caller whose values have a valid range must test them before, as SetPollingInterval does.
NTSTATUS WriteSelectedDword(CFG_VALUE_GROUP group, ULONG selector, ULONG value)
{
    PCWSTR name = nullptr;
    const NTSTATUS status = SelectedValueName(group, selector, &name);
    if (!NT_SUCCESS(status))
        return status;
    return CFG_WriteDwordValue(DRV_GetServiceRegistryPath(), name, value);
}

// An 8-byte input: selector, value.
NTSTATUS WriteGroupSetting(const Call& call, CFG_VALUE_GROUP group)
{
    const NTSTATUS status = NeedExactly(call.in, kSettingSize);
    if (!NT_SUCCESS(status))
        return status;
    return WriteSelectedDword(group, ReadLe32(call.in.data), ReadLe32(call.in.data + 4));
}

// An interval the polling thread would not take as it stands is refused, never stored.
NTSTATUS SetPollingInterval(const Call& call)
{
    const NTSTATUS status = NeedAtLeast(call.in, kSettingSize);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG selector = ReadLe32(call.in.data);
    CFG_VALUE_GROUP group = CfgGroupPollInterval;
    ULONG code = ReadLe32(call.in.data + 4);
    // Eight bytes are selector and code; twelve are selector, kind and code. Kind 1 means the
    // presence interval, other kinds stay with the poll interval. Other lengths above 8 are read
    // like the short form, and the extra bytes are ignored.
    if (call.in.length == kPollingIntervalKindSize)
    {
        if (code == kPollingIntervalKindPresence)
            group = CfgGroupPresenceInterval;
        // In the long form the word read above was the kind, so the code has to be taken again
        // from the third word.
        code = ReadLe32(call.in.data + 8);
    }
    if (!CFG_IsValidIntervalCode(code))
        return STATUS_INVALID_PARAMETER;
    return WriteSelectedDword(group, selector, code);
}

NTSTATUS SetPollingOrder(const Call& call)
{
    NTSTATUS status = NeedAtLeast(call.in, kPollingOrderHeadSize);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG length = ReadLe32(call.in.data + 4);
    // The sum is 64 bits wide so that a huge length cannot wrap: 0xFFFFFFFF gives 0x100000007, not
    // 7, and is refused. Past this check the length matches the bytes really present, which the
    // validation and the write below rely on.
    if (call.in.length != ULONGLONG{kPollingOrderHeadSize} + length)
        return STATUS_INVALID_BUFFER_SIZE;
    PCWSTR name = nullptr;
    status = SelectedValueName(CfgGroupPollingOrder, ReadLe32(call.in.data), &name);
    if (!NT_SUCCESS(status))
        return status;
    if (!CFG_IsValidPollingOrder(call.in.data + kPollingOrderHeadSize, length))
        return STATUS_INVALID_PARAMETER;
    return CFG_WriteRawValue(DRV_GetServiceRegistryPath(), name, call.in.data + kPollingOrderHeadSize, length);
}

NTSTATUS SetMifareEmulation(const Call& call)
{
    const NTSTATUS status = NeedAtLeast(call.in, 1);
    if (!NT_SUCCESS(status))
        return status;
    // The first byte counts; further bytes are accepted and ignored.
    return CFG_SetMifareEmulation(call.device, call.in.data[0]);
}

// A control handle holds no turn: the polling thread's next poll step takes the written words up.
NTSTATUS WriteOptionWord(const Call& call, ULONG which)
{
    ULONG value = 0;
    const NTSTATUS status = TakeDword(call, &value);
    return NT_SUCCESS(status) ? CFG_WriteOptionWord(which, value) : status;
}

NTSTATUS WriteSettingById(const Call& call)
{
    const NTSTATUS status = NeedExactly(call.in, kSettingSize);
    if (!NT_SUCCESS(status))
        return status;
    // The first word is an id that is handed on as it is, not a selector whose top nibble picks a
    // name as in WriteGroupSetting.
    return CFG_WriteSettingById(ReadLe32(call.in.data), ReadLe32(call.in.data + 4));
}

NTSTATUS WriteSetting043(const Call& call)
{
    ULONG value = 0;
    const NTSTATUS status = TakeDword(call, &value);
    if (!NT_SUCCESS(status))
        return status;
    // The whole word is checked before it is stored, so a refused value leaves the registry entry
    // as it was. This handler itself does not touch the configuration the device already holds.
    if (!CFG_IsValidTimeoutOptions(value))
        return STATUS_INVALID_PARAMETER;
    return CFG_WriteDwordValue(DRV_GetServiceRegistryPath(), u"043", value);
}

NTSTATUS ReadSetting1134(const Call& call)
{
    NTSTATUS status = NeedExactly(call.out, sizeof(ULONG), STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    ULONG value = 0;
    // Read through the physical device's own key, not the service key that the group settings use.
    // A failed read hands its status on instead of answering 0.
    status = CFG_ReadDeviceKeyDword(call.device->physicalDevice, nullptr, u"1134", &value);
    return NT_SUCCESS(status) ? AnswerDword(call, value) : status;
}

// The polling thread reads "1134" as it goes: a new value takes effect at its next cycle.
NTSTATUS WriteSetting1134(const Call& call)
{
    NTSTATUS status = NeedExactly(call.in, sizeof(ULONG), STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status))
        return status;
    status = CFG_WriteDeviceKeyDword(call.device->physicalDevice, nullptr, u"1134", ReadLe32(call.in.data));
    // The thread is woken so that its next cycle, and with it the new value, comes soon. After a
    // failed write there is nothing new to pick up.
    if (NT_SUCCESS(status))
        WRK_WakeThread(call.device);
    return status;
}

// ---- Per-handle values ----

NTSTATUS SetExchangeTimeout(const Call& call)
{
    ULONG value = 0;
    const NTSTATUS status = TakeDword(call, &value);
    // A value of 0 is answered with success but leaves the old time-out in place. Others are
    // stored as given and bounded only on use: 10 reads back as 10, yet PASS_GetExchangeTimeout
    // turns it into 50.
    if (NT_SUCCESS(status) && value != 0)
        call.client->pass.exchangeTimeout = value;
    return status;
}

NTSTATUS SetRfTimeout(const Call& call)
{
    ULONG value = 0;
    const NTSTATUS status = TakeDword(call, &value);
    // Treats 0 as SetExchangeTimeout does. On use PASS_GetRfTimeout keeps the value between 50 and
    // 8500 ms, so a stored 20000 works as 8500.
    if (NT_SUCCESS(status) && value != 0)
        call.client->pass.rfTimeout = value;
    return status;
}

NTSTATUS SetReadTimeout(const Call& call)
{
    ULONG value = 0;
    const NTSTATUS status = TakeDword(call, &value);
    // Unlike the two time-outs above, 0 is stored here. PASS_GetReadTimeout sets just an upper
    // bound of 30000 ms, so 0 stays 0 on use.
    if (NT_SUCCESS(status))
        call.client->clientTimeout = value;
    return status;
}

NTSTATUS ReadClearCounter(const Call& call)
{
    // Checked before the counter is touched, so a request with a wrong output size does not lose
    // the count.
    const NTSTATUS status = NeedExactly(call.out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    const ULONG counter = call.client->counter;
    call.client->counter = 0;
    return AnswerDword(call, counter);
}

NTSTATUS SetOptionFlag(const Call& call)
{
    ULONG value = 0;
    const NTSTATUS status = TakeDword(call, &value);
    if (!NT_SUCCESS(status))
        return status;
    // With just 0 and 1 let through, the cast to one byte loses nothing; 256 would otherwise have
    // become 0. A set flag is one of the conditions under which PASS_ExchangeQantorFrame moves the
    // client to rate 3.
    if (value > 1)
        return STATUS_INVALID_PARAMETER;
    call.client->optionFlag = static_cast<UCHAR>(value);
    return STATUS_SUCCESS;
}

// A single byte 1 also lets the field go: the client wants the card or peer released before it goes on.
NTSTATUS ResetClient(const Call& call)
{
    // An absent input, another length or another byte value also succeeds, but requests no field
    // release. Closing the session is the work of DRV_PrepareClientReset.
    if (call.in.Present() && call.in.length == 1 && call.in.data[0] == 1)
    {
        // The mark and the request are made under one hold of the device mutex, so nobody who
        // takes the mutex can see one without the other.
        DRV_AcquireDeviceMutex(call.device);
        call.client->fieldReleaseMark = 1;
        WRK_RequestFieldRelease(call.device, FALSE);
        DRV_ReleaseDeviceMutex(call.device);
    }
    return STATUS_SUCCESS;
}

// ---- The VOSK link ----

// A device that has failed since the link call began answers for the link.
NTSTATUS WithErrorLevel(PDEVICE_CONTEXT device, NTSTATUS status)
{
    // The link call is an argument of this function and so has finished by now; the level read
    // here includes faults that arose during it. A failed level replaces even a successful link
    // status.
    const NTSTATUS level = WRK_GetErrorStatus(device);
    return NT_SUCCESS(level) ? status : level;
}

NTSTATUS VoskShutdown(const Call& call)
{
    ULONG flag = 0;
    const NTSTATUS status = TakeDword(call, &flag);
    if (!NT_SUCCESS(status))
        return status;
    return WithErrorLevel(call.device, VOSK_DrvShutdown(call.device, call.client, flag));
}

NTSTATUS VoskWaitEvent(const Call& call)
{
    if (!call.in.Present() || !call.out.Present())
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = NeedExactly(call.in, kVoskEventSize);
    if (NT_SUCCESS(status))
        status = NeedExactly(call.out, kVoskEventSize);
    if (!NT_SUCCESS(status))
        return status;
    // The link works on this copy, which serves as input and result in one. The output is written
    // only after success, so a failed wait hands back no half-changed block.
    UCHAR block[kVoskEventSize];
    RtlCopyMemory(block, call.in.data, sizeof block);
    status = WithErrorLevel(call.device, VOSK_DrvWaitEvent(call.device, block, call.client));
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(call.out.data, block, sizeof block);
    call.Answered(sizeof block);
    return STATUS_SUCCESS;
}

NTSTATUS VoskGetLastError(const Call& call)
{
    const NTSTATUS status = NeedExactly(call.out, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    // Reading and clearing in one atomic step keeps an error recorded by another thread at that
    // moment from being wiped unseen. The size check comes first, so a bad request does not use up
    // the error.
    return AnswerDword(call, static_cast<ULONG>(InterlockedExchange(&call.client->voskError, 0)));
}

NTSTATUS VoskStartLog(const Call& call)
{
    ULONG mask = 0;
    const NTSTATUS status = TakeDword(call, &mask);
    return NT_SUCCESS(status) ? VOSK_DrvSetupLog(call.device, call.client, mask) : status;
}

NTSTATUS VoskReadLog(const Call& call)
{
    NTSTATUS status = NeedAtLeast(call.out, 1);
    if (!NT_SUCCESS(status))
        return status;
    ULONG bytes = 0;
    status = VOSK_DrvReadLog(call.device, call.client, call.out.data, call.out.length, &bytes);
    // The log goes straight into the output; the reported count is capped at its length, as in
    // Escape.
    if (NT_SUCCESS(status))
        call.Answered(bytes < call.out.length ? bytes : call.out.length);
    return status;
}

// ---- The tables ----

using Handler = NTSTATUS (*)(const Call&);

struct Entry
{
    ULONG code;
    // A plain function pointer. The lambdas in the tables capture nothing and therefore convert to
    // it; one with a capture would not compile here.
    Handler handler;
};

// Lock, unlock and the VOSK state are admission's whole work: they have no entry here.
constexpr Entry kClientTable[] = {
    {IOCTL_RW_SET_EXCHANGE_TIMEOUT, SetExchangeTimeout},
    {IOCTL_RW_GET_EXCHANGE_TIMEOUT, [](const Call& c) { return AnswerDword(c, c.client->pass.exchangeTimeout); }},
    {IOCTL_RW_SET_RF_TIMEOUT, SetRfTimeout},
    {IOCTL_RW_GET_RF_TIMEOUT, [](const Call& c) { return AnswerDword(c, c.client->pass.rfTimeout); }},
    {IOCTL_RW_SET_READ_TIMEOUT, SetReadTimeout},
    {IOCTL_RW_GET_READ_TIMEOUT, [](const Call& c) { return AnswerDword(c, c.client->clientTimeout); }},
    {IOCTL_RW_GET_LAST_ERROR,
     [](const Call& c) { return AnswerDword(c, static_cast<ULONG>(c.client->pass.lastError)); }},
    {IOCTL_RW_READ_CLEAR_COUNTER, ReadClearCounter},
    {IOCTL_RW_GET_VERSION, GetVersion},
    {IOCTL_RW_GET_DEVICE_FLAGS, GetDeviceFlags},
    {IOCTL_RW_GET_OPEN_HANDLE_COUNT,
     [](const Call& c) { return AnswerDword(c, ReadULongNoFence(&c.device->clientTable.ordinaryClientCount)); }},
    {IOCTL_RW_RESET_READER, [](const Call& c) { return ResetReader(c, true); }},
    {IOCTL_RW_SET_OPTION_FLAG, SetOptionFlag},
    {IOCTL_RW_GET_CLIENT_STATE, [](const Call& c) { return AnswerDword(c, c.client->state); }},
    {IOCTL_RW_RESET_CLIENT, ResetClient},
    {IOCTL_RW_VOSK_CONNECT, [](const Call& c) { return WRK_VoskConnect(c.device, c.request, c.client); }},
    {IOCTL_RW_VOSK_SHUTDOWN, VoskShutdown},
    {IOCTL_RW_VOSK_WAIT_EVENT, VoskWaitEvent},
    {IOCTL_RW_VOSK_GET_LAST_ERROR, VoskGetLastError},
    {IOCTL_RW_VOSK_START_LOG, VoskStartLog},
    {IOCTL_RW_VOSK_STOP_LOG, [](const Call& c) { return VOSK_DrvFreeLog(c.device, c.client); }},
    {IOCTL_RW_VOSK_READ_LOG, VoskReadLog},
    {IOCTL_RW_SET_SMARTCARD_ACCESS, SetSmartcardAccess},
    {IOCTL_RW_QUERY_READER_INFO, QueryReaderInfo},
    {IOCTL_RW_GET_DEVICE_STATUS, [](const Call& c) { return AnswerLowerDword(c, LOWER_IOCTL_GET_DEVICE_STATUS); }},
    {IOCTL_RW_RESET_SESSION, [](const Call& c) { return ResetReader(c, false); }},
    {IOCTL_RW_MAINTENANCE_COMMAND, MaintenanceCommand},
    {IOCTL_RW_MAINTENANCE_COMMAND2, MaintenanceCommand},
    {IOCTL_RW_SET_READER_TABLE, SetTable<CHIP_REGISTER_REQUEST, CHIP_SetRegisterRecord>},
    {IOCTL_RW_GET_READER_TABLE, GetTable<CHIP_REGISTER_RECORD, CHIP_GetRegisterRecord>},
    {IOCTL_RW_POLL_TYPE_A, PollTypeA},
    {IOCTL_RW_POLL_TYPE_B, PollTypeB},
    {IOCTL_RW_POLL_PICOPASS, PollPicopass},
    {IOCTL_RW_POLL_QANTOR, PollQantor},
    {IOCTL_RW_SET_RF_FIELD, SetRfField},
    {IOCTL_RW_CARD_EXCHANGE, CardExchange},
    {IOCTL_RW_READER_COMMAND, ReaderCommand},
    {IOCTL_RW_RESET_READER_CHIP, ResetReaderChip},
    {IOCTL_RW_READ_DATA_AREA, ReadDataArea},
    {IOCTL_RW_SET_TARGET_TABLE, SetTable<CHIP_TARGET_REGISTER_REQUEST, CHIP_SetTargetRegisterRecord>},
    {IOCTL_RW_GET_TARGET_TABLE, GetTable<CHIP_TARGET_REGISTER_RECORD, CHIP_GetTargetRegisterRecord>},
    {IOCTL_RW_ESCAPE, Escape},
};

// These handlers run with a null client and must not use call.client. GetDeviceFlags and
// SetSmartcardAccess stand in both tables and can do so because they work on the device alone.
constexpr Entry kControlTable[] = {
    {IOCTL_RW_GET_DEVICE_FLAGS, GetDeviceFlags},
    {IOCTL_RW_GET_UNIT_NUMBER, [](const Call& c) { return AnswerDword(c, c.device->unitNumber); }},
    {IOCTL_RW_SET_VOSK_SPEED, [](const Call& c) { return WriteGroupSetting(c, CfgGroupVoskSpeed); }},
    {IOCTL_RW_WRITE_SETTING_1060, [](const Call& c) { return WriteGroupSetting(c, CfgGroupSmartcardSwitch); }},
    {IOCTL_RW_SET_POLLING_INTERVAL, SetPollingInterval},
    {IOCTL_RW_SET_SMARTCARD_ACCESS, SetSmartcardAccess},
    {IOCTL_RW_READ_SETTING_1134, ReadSetting1134},
    {IOCTL_RW_WRITE_SETTING_1134, WriteSetting1134},
    {IOCTL_RW_GET_STATUS_WORD, GetStatusWord},
    {IOCTL_RW_RESTART_INTERFACES, RestartInterfaces},
    {IOCTL_RW_SET_POLLING_ORDER, SetPollingOrder},
    {IOCTL_RW_SET_MIFARE_EMULATION, SetMifareEmulation},
    {IOCTL_RW_WRITE_SETTING_107F, [](const Call& c) { return WriteOptionWord(c, CFG_OPTION_WORD_A); }},
    {IOCTL_RW_WRITE_SETTING_107E, [](const Call& c) { return WriteOptionWord(c, CFG_OPTION_WORD_B); }},
    {IOCTL_RW_WRITE_SETTING_1150, [](const Call& c) { return WriteGroupSetting(c, CfgGroupProximity); }},
    {IOCTL_RW_WRITE_SETTING, WriteSettingById},
    {IOCTL_RW_SET_LOWER_VALUE, SetLowerValue},
    {IOCTL_RW_WRITE_SETTING_043, WriteSetting043},
};

// Settings that exist only from Windows 8 on.
bool NeedsWindows8(ULONG code)
{
    return code == IOCTL_RW_READ_SETTING_1134 || code == IOCTL_RW_WRITE_SETTING_1134 ||
           code == IOCTL_RW_WRITE_SETTING_1150;
}

// Takes the table by reference, so its size is deduced and entries can be added without a count to
// maintain. The first match wins, so a code listed twice in one table would never reach its second
// handler.
template <size_t N> Handler FindHandler(const Entry (&table)[N], ULONG code)
{
    for (const Entry& entry : table)
    {
        if (entry.code == code)
            return entry.handler;
    }
    return nullptr;
}

} // namespace

// Looks in the client table alone: a code found only in the control table, such as
// IOCTL_RW_GET_UNIT_NUMBER, gives FALSE. It uses the same lookup as DRV_DispatchClientIoctl, so
// the two agree on which codes are known.
BOOLEAN DRV_HasClientHandler(ULONG code)
{
    return FindHandler(kClientTable, code) != nullptr;
}

NTSTATUS DRV_DispatchClientIoctl(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    const Handler handler = FindHandler(kClientTable, code);
    // Refusing a null client here is what lets the handlers of the client table use call.client
    // without a check of their own.
    if (handler == nullptr || client == nullptr)
        return STATUS_INVALID_PARAMETER;
    return handler(Call{device, request, client, InputOf(request), OutputOf(request)});
}

VOID DRV_PrepareClientReset(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    // A client still in the opened state has no session to end. For any other state the session is
    // closed first and the lower driver told afterwards, both before the new state is set.
    if (client->state != CLIENT_STATE_OPENED)
    {
        DRV_CloseClientSession(device, client);
        CHIP_NotifyLowerSessionEnd(device);
    }
    // The state changes under the device mutex. Both paths end in CLIENT_STATE_HOST, whatever
    // state the client came from.
    DRV_AcquireDeviceMutex(device);
    WRK_SetClientState(client, CLIENT_STATE_HOST);
    DRV_ReleaseDeviceMutex(device);
}

NTSTATUS DRV_DispatchControlIoctl(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code)
{
    // On older systems these codes get the same status as an unknown one, and their handlers never
    // run.
    if (NeedsWindows8(code) && device->osVersionCode != UTIL_OS_WIN8_OR_LATER)
        return STATUS_INVALID_PARAMETER;
    const Handler handler = FindHandler(kControlTable, code);
    if (handler == nullptr)
        return STATUS_INVALID_PARAMETER;
    return handler(Call{device, request, nullptr, InputOf(request), OutputOf(request)});
}

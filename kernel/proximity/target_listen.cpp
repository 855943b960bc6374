// Listening as a target and the end of a session: command 16's start, the chip's listen command repeated until an
// initiator activates the reader, the listen records the chip answers by itself, the standing listen configuration,
// and the ways a session ends.
#include "proximity/target_mode.h"

#include "card/card.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "core/device_mutex.h"
#include "core/trace.h"
#include "core/util.h"
#include "core/worker.h"
#include "core/worker_power.h"
#include "pcsc/pcsc_services.h"

namespace
{

// Byte offset in the start command's data: byte 0 picks between waiting in the calling thread and
// handing over to the worker, and bytes 1 to 4 hold the timeout, low byte first.
constexpr ULONG START_TIMEOUT_AT = 1;
// The BLOCK_ values are offsets in the target block. A chip record carries a copy of that block
// from HEAD_BLOCK on, so block byte 25 is head byte 30 there.
constexpr ULONG BLOCK_LISTEN_PHASE = 0;
constexpr ULONG BLOCK_NFC_A = 1;
constexpr ULONG BLOCK_NFC_F = 7;
constexpr ULONG BLOCK_RESUMED = 25;
constexpr ULONG BLOCK_HAS_RECORDS = 26;
constexpr ULONG HEAD_BLOCK = 5;
constexpr ULONG RECORD_CLASS_APPLICATION = 1;
constexpr ULONG RECORD_CLASS_OTHER = 2;
constexpr LONG APPLICATION_KIND_SESSION = 2;
constexpr UCHAR DEFAULT_SENS_RES[2] = {0x01, 0x00};
constexpr UCHAR DEFAULT_SEL_RES = 0x40;
constexpr UCHAR DEFAULT_NFCID2_PREFIX[2] = {0x01, 0xFE};
constexpr UCHAR DEFAULT_PAD[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
constexpr UCHAR DEFAULT_SYSTEM_CODE[2] = {0xFF, 0xFF};
constexpr UCHAR RECORD_ANSWER_RECEIVE_NEXT = 2;

// The session serial counts fresh starts driver-wide.
volatile LONG gSessionCounter = 0;

// Too large a value is clamped rather than cut: 0x12345 is stored as FF FF, not as 45 23.
VOID PutLe16(PUCHAR at, ULONG value)
{
    const ULONG clamped = value > 0xFFFF ? 0xFFFF : value;
    at[0] = static_cast<UCHAR>(clamped);
    at[1] = static_cast<UCHAR>(clamped >> 8);
}

ULONG TickMs()
{
    return static_cast<ULONG>(UTIL_GetTickMs());
}

// Needs both the mode switched on and access open, so it turns false once SuspendSmartcardSide has
// shut the access, and a second suspension is not attempted.
bool SmartcardAvailable(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->pcsc.smartcardMode) != 0 &&
           ReadULongNoFence(&device->pcsc.readerAccess) == PCSC_READER_ACCESS_OPEN;
}

// The smart-card side gives up its card while target mode has the field.
VOID SuspendSmartcardSide(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    WriteULongNoFence(&device->pcsc.readerAccess, PCSC_READER_ACCESS_SHUT);
    // TGT_EndSession reopens the access only when this flag is set, so a session that never shut
    // it leaves it alone.
    state->smartcardSuspended = 1;
    (void)PCSC_CardRemoved(device, TRUE);
}

VOID ResumeSmartcardSide(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    state->smartcardSuspended = 0;
    WriteULongNoFence(&device->pcsc.readerAccess, PCSC_READER_ACCESS_OPEN);
}

VOID ClearListenFlags(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    WriteUCharNoFence(&device->chip.targetStartPending, 0);
    WriteUCharNoFence(&device->chip.targetListenWithPolling, 0);
    WriteUCharNoFence(&state->activating, 0);
}

// Technology and rate go back to placeholders along with the state; TGT_Listen fills in the real
// values after an activation.
VOID ResetToListening(PTARGET_MODE_STATE state)
{
    TGT_SetState(state, TGT_STATE_LISTENING);
    state->technology = TGT_TECH_UNKNOWN;
    state->rate = TGT_RATE_106;
}

// Decides how much of the setup a start may skip, from the state the previous session was left in.
// It must run before the caller clears the link and resets the state, because it reads both the
// old state and the old link.recordAnswer. rfStatus is written only on a fresh start; a resumed
// one leaves the caller's value.
VOID PrepareStart(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN fresh, NTSTATUS* rfStatus)
{
    if (fresh)
    {
        *rfStatus = CHIP_SetRfField(device, FALSE, 0, nullptr);
        state->activationSerial = static_cast<ULONG>(InterlockedIncrement(&gSessionCounter));
        if (state->isoDepTarget == nullptr)
            state->isoDepTarget = &device->worker.isoDepInitiator;
        if (state->nfcDepTarget == nullptr)
            state->nfcDepTarget = &device->worker.nfcDepInitiator;
        // A fresh start skips nothing: the settings are swapped, the records are sent and the
        // first attempt is a full listen.
        state->resumedAfterDeselect = state->setupSkipped = state->firstReceiveOnly = 0;
        return;
    }
    const LONG previous = state->state;
    state->resumedAfterDeselect = previous == TGT_STATE_DESELECTED ? 1 : 0;
    // After an ended session the chip may still be listening by the standing configuration that
    // TGT_ApplyListenSettings put in place, so nothing is set up again and the first attempt only
    // receives.
    if (previous == TGT_STATE_ENDED && state->config.listenMode == 1 && state->standing.applied != 0)
        state->setupSkipped = state->firstReceiveOnly = 1;
    else
    {
        // A deselected or released link also keeps its setup. For example, after a release with
        // recordAnswer 2 both flags become 1; with another recordAnswer setupSkipped is 1 and
        // firstReceiveOnly is 0, and from an idle state both are 0.
        state->setupSkipped = previous == TGT_STATE_DESELECTED || previous == TGT_STATE_RELEASED ? 1 : 0;
        state->firstReceiveOnly =
            state->setupSkipped != 0 && state->link.recordAnswer == RECORD_ANSWER_RECEIVE_NEXT ? 1 : 0;
    }
}

// Fills one chip record's head from the target block; the kind decides three of the block's bytes.
VOID BuildRecordHead(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* block, TGT_CHIP_RECORD& record,
                     LONG source, LONG applicationKind, ULONG requestLength, ULONG responseLength)
{
    PUCHAR head = record.head;
    const LONG technology = CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_TECHNOLOGY);
    // Head layout: rate code, communication type, record class, a two-byte time value, the block
    // copy from byte 5 on, and the request and response lengths in the last two bytes.
    head[0] = static_cast<UCHAR>(
        CHIP_LookupBitRateCode(device, technology, CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_RATE)));
    head[1] = static_cast<UCHAR>(CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_COMM_TYPE));
    const bool application = source == TGT_SOURCE_APPLICATION;
    head[2] = static_cast<UCHAR>(application && applicationKind == 0 ? RECORD_CLASS_APPLICATION : RECORD_CLASS_OTHER);
    PutLe16(head + 3, state->config.timeValueA);
    RtlCopyMemory(head + HEAD_BLOCK, block, TGT_BLOCK_SIZE);
    const bool endsLink = source == TGT_SOURCE_DESELECT || source == TGT_SOURCE_DSL || source == TGT_SOURCE_RLS;
    // These writes must follow the copy, because they replace the block's own values. The phase
    // byte is 1 for the three link-ending sources and for application kind 2, and 0 for RATS and
    // the other application kinds.
    head[HEAD_BLOCK + BLOCK_LISTEN_PHASE] =
        endsLink || (application && applicationKind == APPLICATION_KIND_SESSION) ? 1 : 0;
    // RLS is left out on purpose of the data: PrepareStart too sets the resumed mark only after a
    // deselect, not after a release.
    head[HEAD_BLOCK + BLOCK_RESUMED] = source == TGT_SOURCE_DESELECT || source == TGT_SOURCE_DSL ? 1 : 0;
    head[HEAD_BLOCK + BLOCK_HAS_RECORDS] = !application || applicationKind != 0 ? 1 : 0;
    // Each length has a single byte here; RECORD_BUILDER::Add has already limited both to
    // TGT_RECORD_PART_SIZE.
    head[TGT_LISTEN_HEAD_SIZE - 2] = static_cast<UCHAR>(requestLength);
    head[TGT_LISTEN_HEAD_SIZE - 1] = static_cast<UCHAR>(responseLength);
}

// Appends records to link.chipRecords. The count is both the number built and the index of the
// next free entry, so it has to start at 0.
struct RECORD_BUILDER
{
    PDEVICE_CONTEXT device;
    PTARGET_MODE_STATE state;
    const UCHAR* block;
    ULONG count;

    void Add(LONG source, LONG index, LONG applicationKind, const UCHAR* request, ULONG requestLength,
             const UCHAR* response, ULONG responseLength)
    {
        // A full table drops further records silently. BuildRecords adds the protocol records
        // first, so application records are the first to be lost.
        if (count >= TGT_MAX_LISTEN_RECORDS)
            return;
        TGT_CHIP_RECORD& record = state->link.chipRecords[count];
        // The limits are applied before the head is built, so the lengths in the head match the
        // bytes copied below.
        requestLength = TGT_Shorter(requestLength, TGT_RECORD_PART_SIZE);
        responseLength = TGT_Shorter(responseLength, TGT_RECORD_PART_SIZE);
        BuildRecordHead(device, state, block, record, source, applicationKind, requestLength, responseLength);
        RtlCopyMemory(record.request, request, requestLength);
        RtlCopyMemory(record.response, response, responseLength);
        // Remembers where each chip record came from, as its position differs from the
        // configuration index. With DESELECT at position 0 and application records 0 and 1 left
        // out, record 2 lands at position 1 and is mapped to {TGT_SOURCE_APPLICATION, 2}.
        state->config.builtMap[count] = {source, index};
        count++;
    }
};

// The order here is the order in the chip's table: link-ending requests, then RATS, then the
// application's own records. The protocol requests need both the capability and a stored frame.
VOID BuildRecords(RECORD_BUILDER& builder)
{
    PTARGET_MODE_STATE state = builder.state;
    TGT_LINK& link = state->link;
    const TGT_CONFIG& config = state->config;
    // A DESELECT is answered with the same bytes, so one buffer serves as request and response.
    if (link.isoDepCapable != 0 && link.deselect.length != 0)
        builder.Add(TGT_SOURCE_DESELECT, 0, 0, link.deselect.bytes, link.deselect.length, link.deselect.bytes,
                    link.deselect.length);
    if (link.nfcDepCapable != 0 && link.dslReq.length != 0)
        builder.Add(TGT_SOURCE_DSL, 0, 0, link.dslReq.bytes, link.dslReq.length, link.dslRes.bytes, link.dslRes.length);
    if (link.nfcDepCapable != 0 && link.rlsReq.length != 0)
        builder.Add(TGT_SOURCE_RLS, 0, 0, link.rlsReq.bytes, link.rlsReq.length, link.rlsRes.bytes, link.rlsRes.length);
    for (ULONG i = 0; i < config.ratsCount; ++i)
    {
        // One record per configured parameter byte, all with the same ATS. TGT_Listen must have
        // set link.ats before this runs.
        const UCHAR rats[2] = {0xE0, config.ratsParams[i]};
        builder.Add(TGT_SOURCE_RATS, static_cast<LONG>(i), 0, rats, sizeof rats, link.ats, link.atsLength);
    }
    // An application record's phases field is a bit mask: bit 1 is for a block whose phase byte is
    // 0, bit 2 for any other. A record with phases 3 is sent in both; one with phases 1 is left
    // out during TGT_Listen, whose block has phase 1.
    const LONG phaseBit = builder.block[BLOCK_LISTEN_PHASE] != 0 ? 2 : 1;
    for (ULONG i = 0; i < config.recordCount; ++i)
    {
        const TGT_APP_RECORD& record = config.records[i];
        if ((record.phases & phaseBit) != 0)
            builder.Add(TGT_SOURCE_APPLICATION, static_cast<LONG>(i), record.kind, record.request,
                        record.requestLength, record.response, record.responseLength);
    }
}

// The chip's answer counts as an activation when it is complete, or when the link may still carry a protocol.
bool AcceptActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, LONG technology, UCHAR detail,
                      bool acceptAny, bool nfcDepExpected)
{
    const ULONG generation = device->firmware.commandType;
    // From generation 1 on both low bits must be set, so detail 0x01 is incomplete and 0x03
    // complete; for generation 0 any nonzero detail is enough.
    const bool complete = generation >= 1 ? (detail & 0x03) == 0x03 : detail != 0;
    // An incomplete answer still passes when anything is accepted, when it is NFC-A, or when it is
    // NFC-F with an ATR request or with NFC-DEP expected.
    if (!complete && !acceptAny && technology != TGT_TECH_NFC_A &&
        !(technology == TGT_TECH_NFC_F && (TGT_IsAtrRequest(state, technology) || nfcDepExpected)))
        return false;
    // The disabled mask outranks the checks above: even a complete activation is refused for a
    // technology that is switched off.
    if (technology == TGT_TECH_NFC_A && (state->config.disabledMask & TGT_MASK_NO_NFC_A) != 0)
        return false;
    if (technology == TGT_TECH_NFC_F && (state->config.disabledMask & TGT_MASK_NO_NFC_F) != 0)
        return false;
    return technology == TGT_TECH_NFC_A || technology == TGT_TECH_NFC_F;
}

struct LISTEN_OPTIONS
{
    bool swapSetting1;
    bool acceptAny;
    bool nfcDepExpected;
    bool setting3;
    bool senseWait;
};

// Works out the choices for a whole listen once, so that every slice uses the same ones.
LISTEN_OPTIONS ListenOptions(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs)
{
    const TGT_CONFIG& config = state->config;
    LISTEN_OPTIONS options{};
    options.swapSetting1 = config.keepSetting1 == 0;
    options.acceptAny = config.nfcDepAcceptance == 0;
    // An NFC-F identifier counts as default when none was configured or when it starts with 01 FE,
    // the prefix that TGT_BuildTargetBlock also generates.
    const bool defaultF = config.nfcFSet == 0 || (config.nfcF[0] == 0x01 && config.nfcF[1] == 0xFE);
    // nfcDepAcceptance 0 takes any activation, 1 always expects NFC-DEP, and 2 expects it only
    // with a default NFC-F identifier.
    options.nfcDepExpected = config.nfcDepAcceptance == 1 || (config.nfcDepAcceptance == 2 && defaultF);
    options.setting3 = device->firmware.commandType >= 2 &&
                       (device->config.cardOptionsB & TGT_B_NO_SETTING_3) == 0 && !options.acceptAny;
    // Waiting on the lower driver's sensing needs its support, and then either an unlimited listen
    // or the option bit.
    options.senseWait = ReadUCharNoFence(&device->power.senseSupported) != 0 &&
                        (timeoutMs == TGT_NO_TIMEOUT || (device->config.cardOptionsB & TGT_B_SENSE_WAIT) != 0);
    return options;
}

struct SAVED_SETTINGS
{
    LONG setting1;
    LONG setting2;
    LONG setting3;
};

// Reads all three settings first, so RestoreListenSettings can write all three back without
// knowing which were swapped; an untouched one simply gets its own value again.
SAVED_SETTINGS SwapListenSettings(PDEVICE_CONTEXT device, const LISTEN_OPTIONS& options)
{
    SAVED_SETTINGS saved{CHIP_GetTargetSetting(device, TGT_SETTING_1), CHIP_GetTargetSetting(device, TGT_SETTING_2),
                         CHIP_GetTargetSetting(device, TGT_SETTING_3)};
    if (options.swapSetting1)
        saved.setting1 = CHIP_SwapTargetSetting(device, TGT_SETTING_1, 0);
    saved.setting2 = CHIP_SwapTargetSetting(device, TGT_SETTING_2, 0);
    if (options.setting3)
        saved.setting3 = CHIP_SwapTargetSetting(device, TGT_SETTING_3, 1);
    return saved;
}

VOID RestoreListenSettings(PDEVICE_CONTEXT device, const SAVED_SETTINGS& saved)
{
    CHIP_SetTargetSetting(device, TGT_SETTING_1, saved.setting1);
    CHIP_SetTargetSetting(device, TGT_SETTING_2, saved.setting2);
    CHIP_SetTargetSetting(device, TGT_SETTING_3, saved.setting3);
}

// One listen command: what the chip heard until the slice ran out, and whether it activated the reader.
NTSTATUS ListenAttempt(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const LISTEN_OPTIONS& options, ULONG sliceMs,
                       PCLIENT_RECORD client, PLONG technology, PLONG rate)
{
    SAVED_SETTINGS saved{};
    // The swap and the restore below hang on the same flag. Restoring without a swap would write
    // the zeros of the empty structure into the chip settings.
    if (state->setupSkipped == 0)
        saved = SwapListenSettings(device, options);
    ULONG received = 0;
    ULONG flags = 0;
    UCHAR recordAnswer = 0;
    UCHAR type = 0;
    UCHAR detail = 0;
    TGT_LINK& link = state->link;
    // Nothing is sent: the request is null and its length 0, and the call only gathers what the
    // initiator sends first, together with the chip's report on it.
    NTSTATUS status = TGT_ChipTransceive(device, state, nullptr, 0, link.received, TGT_FRAME_SIZE, &received, &flags,
                                         &recordAnswer, &type, &detail, state->firstReceiveOnly != 0, link.block,
                                         sliceMs, client);
    // A failed attempt leaves length 0, so TGT_KeepFirstFrame cannot take leftover bytes for a
    // received frame.
    link.receivedLength = NT_SUCCESS(status) ? received : 0;
    link.exchangeStatus = flags;
    link.recordAnswer = recordAnswer;
    TGT_NoteReceiveTime(device, state);
    // Done before the status is looked at, so a failed command also puts the settings back.
    if (state->setupSkipped == 0)
        RestoreListenSettings(device, saved);
    // Receiving only applies to the first attempt after a resumed start; the following slices
    // issue a full listen.
    state->firstReceiveOnly = 0;
    if (!NT_SUCCESS(status))
        return status;
    // An attempt that heard nothing usable is reported as STATUS_IO_TIMEOUT, the one status that
    // makes InSlices go on. A failed command was returned above and ends the listening.
    if (flags != 0 || type == 0 || received == 0)
        return STATUS_IO_TIMEOUT;
    *technology = CHIP_DecodeTargetActivation(type, rate);
    if (!AcceptActivation(device, state, *technology, detail, options.acceptAny, options.nfcDepExpected))
        return STATUS_IO_TIMEOUT;
    return STATUS_SUCCESS;
}

// From the second attempt on the lower driver's sensing may have fired: its result comes first.
bool SenseSkipsAttempt(PDEVICE_CONTEXT device, ULONG sliceMs)
{
    // Without a sensing request in place the attempt goes ahead at once.
    if (!WRK_WaitForLowerSense(device, TRUE))
        return false;
    LARGE_INTEGER wait;
    // A negative value is a relative wait in units of 100 ns: 50 ms becomes -500000.
    wait.QuadPart = -static_cast<LONGLONG>(sliceMs) * 10000;
    // True means that the slice passed with no sense event, so the chip's listen command is left
    // out for it. An event returns false and the attempt follows.
    return KeWaitForSingleObject(&device->power.senseEvent, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT;
}

// Repeats an attempt in slices of at most the listen slice until it ends otherwise than by STATUS_IO_TIMEOUT, the
// session is aborted or the time is up; the last slice is the time left.
template <typename ATTEMPT>
NTSTATUS InSlices(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs, PCLIENT_RECORD client,
                  ATTEMPT attempt)
{
    // The attempt runs before the time is checked, so a timeout of 0 still gets one try. With a
    // listen slice of 200 ms and a timeout of 500 ms, attempts that use up their time get 200, 200
    // and 100 ms.
    const ULONGLONG start = TGT_Now();
    ULONG slice = TGT_Shorter(state->config.listenSliceMs, timeoutMs);
    for (ULONG index = 0;; ++index)
    {
        const NTSTATUS status = attempt(slice, index);
        if (status != STATUS_IO_TIMEOUT)
            return status;
        // An abort is looked for only between attempts, so the slice length decides how quickly a
        // stop is noticed.
        const NTSTATUS aborted = TGT_CheckAbort(device, state, client);
        if (!NT_SUCCESS(aborted))
            return aborted;
        const ULONG left = TGT_TimeLeft(timeoutMs, start);
        if (left == 0)
            return STATUS_IO_TIMEOUT;
        slice = TGT_Shorter(state->config.listenSliceMs, left);
    }
}

NTSTATUS ListenUntilActivated(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs,
                              PCLIENT_RECORD client, PLONG technology, PLONG rate)
{
    const LISTEN_OPTIONS options = ListenOptions(device, state, timeoutMs);
    return InSlices(device, state, timeoutMs, client, [&](ULONG slice, ULONG index) {
        // The first attempt always listens directly. A skipped one returns the timeout status, so
        // InSlices still checks for an abort and for the time left.
        if (index > 0 && options.senseWait && SenseSkipsAttempt(device, slice))
            return STATUS_IO_TIMEOUT;
        return ListenAttempt(device, state, options, slice, client, technology, rate);
    });
}

} // namespace

// Fills link.block for the coming listen. Configured identifiers are copied as they are; missing
// ones are generated from the session serial and the tick count, so that fresh starts differ from
// each other.
VOID TGT_BuildTargetBlock(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs)
{
    static_cast<void>(device);
    PUCHAR block = state->link.block;
    const TGT_CONFIG& config = state->config;
    const ULONG serial = state->activationSerial;
    const ULONG tick = TickMs();
    RtlZeroMemory(block, TGT_BLOCK_SIZE);
    block[BLOCK_LISTEN_PHASE] = 1;
    if (config.nfcASet != 0)
        RtlCopyMemory(block + BLOCK_NFC_A, config.nfcA, TGT_NFC_A_ID_SIZE);
    else
    {
        RtlCopyMemory(block + BLOCK_NFC_A, DEFAULT_SENS_RES, sizeof DEFAULT_SENS_RES);
        // Serial 0x0102 and tick 0x00030405 give bytes 02 05 04 here: only the serial's low byte
        // and the tick's low two bytes fit into the three-byte identifier.
        block[3] = static_cast<UCHAR>(serial);
        block[4] = static_cast<UCHAR>(tick);
        block[5] = static_cast<UCHAR>(tick >> 8);
        block[6] = DEFAULT_SEL_RES;
    }
    if (config.nfcFSet != 0)
        RtlCopyMemory(block + BLOCK_NFC_F, config.nfcF, TGT_NFC_F_ID_SIZE);
    else
    {
        PUCHAR f = block + BLOCK_NFC_F;
        RtlCopyMemory(f, DEFAULT_NFCID2_PREFIX, sizeof DEFAULT_NFCID2_PREFIX);
        // With serial 0x0102 and tick 0x00030405 the eight-byte identifier becomes 01 FE 02 01 05
        // 04 03 00, followed by the pad bytes and the system code.
        f[2] = static_cast<UCHAR>(serial);
        f[3] = static_cast<UCHAR>(serial >> 8);
        for (ULONG i = 0; i < 4; ++i)
            f[4 + i] = static_cast<UCHAR>(tick >> (8 * i));
        RtlCopyMemory(f + 8, DEFAULT_PAD, sizeof DEFAULT_PAD);
        RtlCopyMemory(f + 16, DEFAULT_SYSTEM_CODE, sizeof DEFAULT_SYSTEM_CODE);
    }
    block[BLOCK_RESUMED] = state->resumedAfterDeselect;
    TGT_SetBlockWait(block, waitMs);
}

// Starts a session either in the calling thread, which then blocks until activation or timeout, or
// by handing the activation to the worker and returning at once. Every failed start goes through
// TGT_Stop, which undoes the client's listen mark and the smart-card suspension made here.
NTSTATUS TGT_StartListening(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN fresh, PCLIENT_RECORD client)
{
    if (ReadUCharNoFence(&device->power.poweredDown))
        (void)CHIP_SyncLowerStatus(device, TRUE);
    if (client != nullptr)
        WriteUCharNoFence(&client->admission.listenRequest, 1);
    if (SmartcardAvailable(device))
    {
        // When the start waits for a field, only the card is removed and the access stays open;
        // TGT_WaitActivation shuts it once a field has been seen.
        if (state->config.waitForField == 0)
            SuspendSmartcardSide(device, state);
        else
            (void)PCSC_CardRemoved(device, TRUE);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Has to come before the link is cleared and the state reset below, since a resumed start is
    // judged by their old values.
    PrepareStart(device, state, fresh, &status);
    TGT_ApplyRegistryTimeouts(device, state);
    RtlZeroMemory(&state->link, sizeof state->link);
    // TGT_EndSession leaves this at 1, so a new start must clear it.
    state->abort = 0;
    WRK_SetTimestamp(device, nullptr, TRUE);
    WriteUCharNoFence(&device->chip.targetListenWithPolling, state->config.waitForField);
    WriteUCharNoFence(&device->chip.targetStartPending, 1);
    // A field seen before this start must not satisfy TGT_WaitField.
    KeClearEvent(&device->power.targetWorker.fieldEvent);
    ResetToListening(state);

    const ULONG timeoutMs = TGT_ReadLe32(state->start + START_TIMEOUT_AT);
    if (state->start[0] != 0)
    {
        status = TGT_WaitActivation(device, state, TRUE, timeoutMs, client);
        if (!NT_SUCCESS(status))
            TGT_Stop(device, state, client);
        return status;
    }
    // The worker carries the activation on and the connect event tells the caller; a failed RF-off step or a
    // connect event name taken by another object ends the start here.
    if (NT_SUCCESS(status))
        status = TGT_SetupConnectEvent(device, state, client);
    if (NT_SUCCESS(status))
        status = TGT_HandActivationToWorker(device, state, timeoutMs);
    // On success the listen flags stay set, because the activation is still pending in the worker;
    // only a failed start clears them here.
    if (!NT_SUCCESS(status))
    {
        ClearListenFlags(device, state);
        TGT_Stop(device, state, client);
    }
    return status;
}

// Waits for the field event in slices, so that an abort is noticed in between. The event is left
// for the caller to clear.
NTSTATUS TGT_WaitField(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs, PCLIENT_RECORD client)
{
    return InSlices(device, state, timeoutMs, client, [device](ULONG slice, ULONG) {
        LARGE_INTEGER wait;
        wait.QuadPart = -static_cast<LONGLONG>(slice) * 10000;
        const NTSTATUS waited =
            KeWaitForSingleObject(&device->power.targetWorker.fieldEvent, Executive, KernelMode, FALSE, &wait);
        return waited == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
    });
}

// Runs one activation to its end: wait for a field if wanted, listen, and listen again if the
// session ended midway. Afterwards it completes an end that TGT_OnLinkLost put off, or prepares
// the activated link for the caller.
NTSTATUS TGT_WaitActivation(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN noFieldWait, ULONG timeoutMs,
                            PCLIENT_RECORD client)
{
    // While this is set, TGT_OnLinkLost only marks the session as ended, so the cleanup does not
    // run underneath this loop.
    WriteUCharNoFence(&state->activating, 1);
    if (client != nullptr)
        client->targetModeMark = 1;
    const ULONGLONG start = TGT_Now();
    NTSTATUS status = STATUS_IO_TIMEOUT;
    for (;;)
    {
        // Each pass gets only what remains of the total time. When nothing remains, status holds
        // STATUS_IO_TIMEOUT, either from the start or from the previous pass.
        const ULONG left = TGT_TimeLeft(timeoutMs, start);
        if (left == 0)
            break;
        bool suspendedHere = false;
        if (!noFieldWait)
        {
            status = TGT_WaitField(device, state, left, client);
            if (!NT_SUCCESS(status))
                break;
            // Cleared so that another pass waits for a new field instead of the one just used.
            KeClearEvent(&device->power.targetWorker.fieldEvent);
            if (SmartcardAvailable(device))
            {
                SuspendSmartcardSide(device, state);
                suspendedHere = true;
            }
        }
        status = TGT_Listen(device, state, TGT_TimeLeft(timeoutMs, start), client);
        // Only one case goes round again: a failure other than a timeout that left the session
        // ended, with relistening allowed.
        if (NT_SUCCESS(status) || status == STATUS_IO_TIMEOUT || state->state != TGT_STATE_ENDED ||
            state->config.noRelisten != 0)
            break;
        // The session ended during the activation: listen again unless it was stopped.
        const NTSTATUS aborted = TGT_CheckAbort(device, state, client);
        if (!NT_SUCCESS(aborted))
        {
            status = aborted;
            break;
        }
        // Replaces the failure of the lost activation, so that running out of time at the top of
        // the loop reports a timeout.
        status = STATUS_IO_TIMEOUT;
        ResetToListening(state);
        // The smart-card side gets its access back while the next field is awaited; the next pass
        // suspends it again.
        if (suspendedHere)
            ResumeSmartcardSide(device, state);
    }
    // Every exit clears the activating flag and the device's listen flags, a gone device's included.
    ClearListenFlags(device, state);
    // With the device gone, neither the session end nor the steps for an activated link are
    // carried out.
    if (status == STATUS_DELETE_PENDING || status == STATUS_DEVICE_NOT_CONNECTED)
        return status;
    // Completes the end that was only marked during the activation. The connect event is kept.
    if (state->state == TGT_STATE_ENDED)
        TGT_EndSession(device, state, TRUE, TRUE, client);
    if (NT_SUCCESS(status))
    {
        TGT_ApplyTargetOptions(device, state, client);
        // Copies the first frame out of link.received before the steps below go on with the link.
        TGT_KeepFirstFrame(device, state);
        if (state->link.nfcDepSession != 0)
        {
            TGT_KeepRequest(device, state, FALSE);
            (void)TGT_AnswerAttention(device, state, 0, client);
        }
    }
    return status;
}

// Prepares the chip, listens until an initiator activates it, and then brings up the protocol. The
// block and the ATS must be ready before the records are sent, because every record takes its head
// from the block and the RATS records take their answer from link.ats.
NTSTATUS TGT_Listen(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG timeoutMs, PCLIENT_RECORD client)
{
    if (state->setupSkipped == 0)
    {
        if (CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY) <= 0)
            (void)CHIP_LoadProtocolDefaults(device, TGT_TECH_NFC_A);
        (void)CHIP_LoadTargetDefaults(device, TGT_CHIP_MODE_LISTEN);
    }
    TGT_BuildTargetBlock(device, state, timeoutMs);
    TGT_LINK& link = state->link;
    // The link only points at the configured ATS and does not copy it, so config.ats must stay
    // unchanged while the link uses it.
    link.ats = state->config.atsLength != 0 ? state->config.ats : TGT_BUILTIN_ATS;
    link.atsLength = state->config.atsLength != 0 ? state->config.atsLength : TGT_BUILTIN_ATS_LENGTH;
    if (state->setupSkipped == 0)
    {
        // Forces the sending, since TGT_SendListenRecords returns early when nothing is marked as
        // changed.
        state->config.recordsChanged = 1;
        // A chip that refused the records would answer with the ones it held before: the start fails instead.
        const NTSTATUS sent = TGT_SendListenRecords(device, state, link.block, client);
        if (!NT_SUCCESS(sent))
            return sent;
    }
    // The polling thread starts no poll while a start is pending (unless the listen alternates with polls) or a
    // link is up; one it began before must end before the chip listens, or its field drops the initiator's link.
    // A start within the caller's own turn, or the polling thread's own link start, has the reader already.
    const PVOID self = KeGetCurrentThread();
    // The request's client and the polling thread are read under one hold of the mutex, so both
    // belong to the same moment.
    DRV_AcquireDeviceMutex(device);
    const bool ownTurn =
        device->worker.requestClient == client || static_cast<PVOID>(device->worker.pollingThread) == self;
    DRV_ReleaseDeviceMutex(device);
    if (!ownTurn)
    {
        // Taking the reader waits for a poll in progress to end. It is given back at once, so it
        // is not held for the length of the listen.
        WRK_TakeReaderForThread(device);
        WRK_ReleaseReaderFromThread(device);
    }
    LONG technology = 0;
    LONG rate = 0;
    // The clock starts after the setup and the wait for the reader, so their time does not count
    // against the timeout.
    const ULONGLONG start = TGT_Now();
    NTSTATUS status = ListenUntilActivated(device, state, timeoutMs, client, &technology, &rate);
    if (!NT_SUCCESS(status))
        return status;
    state->technology = technology;
    state->rate = rate;
    if ((device->config.cardOptionsB & TGT_B_APPLY_ACTIVATION) != 0)
    {
        CHIP_SetTargetTechnology(device, technology);
        CHIP_SetTargetBitRate(device, rate);
    }
    TGT_SetState(state, TGT_STATE_RF_ACTIVATED);
    // Marks the application's records for sending again, so the next TGT_SendListenRecords call
    // does not return early after the activation.
    if (state->config.recordCount != 0)
        state->config.recordsChanged = 1;
    ULONG flags = 0;
    const ULONG left = TGT_TimeLeft(timeoutMs, start);
    // The protocol activation gets at least one listen slice, even if the timeout is nearly used
    // up: with 30 ms left and a slice of 200 ms it gets 200, with 500 left it gets 500. An
    // unlimited wait stays unlimited.
    const ULONG activationWait = left == TGT_NO_TIMEOUT ? left : (left > state->config.listenSliceMs
                                                                       ? left
                                                                       : state->config.listenSliceMs);
    status = TGT_ActivateProtocol(device, state, &flags, activationWait, client);
    // A command that succeeded but reported exchange flags is not a usable activation and is
    // turned into an error.
    if (NT_SUCCESS(status) && flags != 0)
        return STATUS_DATA_ERROR;
    return status;
}

// Rebuilds the records from the configuration and gives them to the chip, but only when they are
// marked as changed. The mark is cleared only on success, so a failed sending is tried again by
// the next call.
NTSTATUS TGT_SendListenRecords(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR block, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    if (state->config.recordsChanged == 0 || block == nullptr)
        return STATUS_SUCCESS;
    block[BLOCK_HAS_RECORDS] = 0;
    RECORD_BUILDER builder{device, state, block, 0};
    BuildRecords(builder);
    state->config.builtCount = builder.count;
    if (builder.count != 0)
        block[BLOCK_HAS_RECORDS] = 1;
    // With nothing to send and nothing sent before, the command is spared. If records were sent
    // earlier, it is still issued with a count of 0, so that the empty set replaces them.
    if (builder.count == 0 && state->standing.recordsLastSent == 0)
    {
        state->config.recordsChanged = 0;
        return STATUS_SUCCESS;
    }
    // The records the chip held stay its records when the command fails, and they are still to be sent.
    const NTSTATUS status =
        CHIP_SetListenParameters(device, builder.count, reinterpret_cast<const UCHAR*>(state->link.chipRecords), nullptr);
    if (!NT_SUCCESS(status))
    {
        DRV_TRACE(device, "target: the chip refused %lu listen records (%08lx)", builder.count,
                  static_cast<ULONG>(status));
        return status;
    }
    state->standing.recordsLastSent = builder.count;
    state->config.recordsChanged = 0;
    return STATUS_SUCCESS;
}

VOID TGT_ApplyModeSetting(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    CHIP_SetTargetSetting(device, TGT_SETTING_1, state->config.listenMode == 2 ? 0 : 1);
}

// Switches the chip's standing listen configuration on for listenMode 1 and off for other modes,
// and sends a command only when something changes. The applied mark is what later lets
// PrepareStart skip the setup after an ended session.
VOID TGT_ApplyListenSettings(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    const bool enable = state->config.listenMode == 1;
    if (!enable && state->standing.applied == 0)
        return;
    // Works on a copy, so link.block keeps the values of the current link. The bytes that vary
    // between links are set to fixed values, as the comparison below would otherwise see a
    // difference each time.
    UCHAR block[TGT_BLOCK_SIZE];
    RtlCopyMemory(block, state->link.block, TGT_BLOCK_SIZE);
    block[BLOCK_LISTEN_PHASE] = 1;
    block[BLOCK_RESUMED] = 0;
    block[BLOCK_HAS_RECORDS] = 0;
    TGT_SetBlockWait(block, TGT_NO_TIMEOUT);
    if (enable && state->standing.applied != 0 &&
        RtlCompareMemory(block, state->standing.block, TGT_BLOCK_SIZE) == TGT_BLOCK_SIZE)
        return;
    // The stored state follows only a successful command, so after a failure the next call
    // compares against what was last applied and tries again.
    if (NT_SUCCESS(CHIP_SetListenSettings(device, enable ? TRUE : FALSE, block, nullptr)))
    {
        state->standing.applied = enable ? 1 : 0;
        RtlCopyMemory(state->standing.block, block, TGT_BLOCK_SIZE);
    }
}

VOID TGT_ApplyTargetOptions(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    static_cast<void>(client);
    TGT_ApplyModeSetting(device, state);
    TGT_ApplyListenSettings(device, state);
}

// Keeps the frame that came with the activation in a buffer of its own, so a later frame in
// link.received does not replace it.
VOID TGT_KeepFirstFrame(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    static_cast<void>(device);
    TGT_LINK& link = state->link;
    if (link.receivedLength == 0)
    {
        link.firstKind = TGT_FIRST_FRAME_NONE;
        return;
    }
    link.firstLength = TGT_Shorter(link.receivedLength, TGT_FRAME_SIZE);
    RtlCopyMemory(link.first, link.received, link.firstLength);
    // The frame counts as NFC-DEP only on a link that cannot do ISO-DEP, can do NFC-DEP and has
    // had its request answered; in every other case it is kept as plain.
    link.firstKind = link.isoDepCapable == 0 && link.nfcDepCapable != 0 && link.requestAnswered != 0
                         ? TGT_FIRST_FRAME_NFC_DEP
                         : TGT_FIRST_FRAME_PLAIN;
}

// The common end for every way out of a session. forGood leaves the state ENDED, from which a
// resumed start may skip its setup, and otherwise the state becomes IDLE. keepEvent leaves the
// connect event open.
VOID TGT_EndSession(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN keepEvent, BOOLEAN forGood,
                    PCLIENT_RECORD client)
{
    // The old state is saved because the checks below ask how far the session had come, and the
    // state itself is overwritten next.
    const LONG old = state->state;
    // An idle target stays idle and gets no abort mark, but the rest of the cleanup still runs, so
    // a repeated call does no more than that.
    if (old != TGT_STATE_IDLE)
    {
        WriteUCharNoFence(&state->abort, 1);
        TGT_SetState(state, forGood ? TGT_STATE_ENDED : TGT_STATE_IDLE);
    }
    if (!keepEvent)
        TGT_CloseConnectEvent(device, state, client);
    // Activity is stamped only if the session got beyond listening; a start that nobody answered
    // does not count.
    if (old > TGT_STATE_LISTENING)
        WRK_StampActivity(device);
    if (state->smartcardSuspended != 0)
    {
        if (old > TGT_STATE_LISTENING)
            CARD_StampActivityTime(device);
        ResumeSmartcardSide(device, state);
    }
    if (client != nullptr)
        WriteUCharNoFence(&client->admission.listenRequest, 0);
    // An ended session has no owner: its client may close and free its record, which the worker must not reach.
    InterlockedExchangePointer(&state->sessionOwner, nullptr);
    if (ReadUCharNoFence(&device->power.poweredDown))
        (void)CHIP_SyncLowerStatus(device, TRUE);
}

// Ends the session with the connect event closed and the state idle, so a later start sets
// everything up again.
VOID TGT_Stop(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    TGT_EndSession(device, state, FALSE, FALSE, client);
}

// Only a start that is still listening can be cancelled; an idle target or one already activated
// is refused and left as it is.
NTSTATUS TGT_CancelStart(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (state->state != TGT_STATE_LISTENING)
        return STATUS_INVALID_DEVICE_REQUEST;
    TGT_Stop(device, state, client);
    return STATUS_SUCCESS;
}

// With no activation running the session is ended here. During one, only the state is marked, and
// TGT_WaitActivation then decides whether to listen again or to finish the end.
VOID TGT_OnLinkLost(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (ReadUCharNoFence(&state->activating) == 0)
        TGT_EndSession(device, state, TRUE, TRUE, client);
    else
        TGT_SetState(state, TGT_STATE_ENDED);
}

// The target-mode record and its command interpreter: every command of the escape class and of the LLCP binding
// reaches the record through TGT_DispatchCommand, one table row per command code.
#include "proximity/target_mode.h"

#include "card/nfcdep.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/trace.h"
#include "core/util.h"

#include "common/chip_frame.h"

namespace
{

// The defaults serve twice: TGT_SetDefaults writes them into the configuration, and commands 11
// and 12 fall back to the two time values when they carry no bytes.
constexpr ULONG DEFAULT_TIME_VALUE_B = 0xFFFF;
constexpr ULONG DEFAULT_TIME_VALUE_A = 100;
constexpr ULONG DEFAULT_RESPONSE_WAIT_MS = 30;
constexpr ULONG DEFAULT_LISTEN_SLICE_MS = 1000;
constexpr ULONG DEFAULT_NFC_DEP_ACCEPTANCE = 2;
// Stored in to and pp when command 6 switches the ATR answer on without giving them.
constexpr UCHAR VALUE_DEFAULT = 255;
// Limits for the request and the response part of a listen record; SetListenRecords picks one by
// the firmware's command type. The part lengths are single bytes, so 255 lets every length
// through.
constexpr ULONG LONG_RECORD_PART = 255;
constexpr ULONG SHORT_RECORD_PART = 48;
// Offsets in the start block kept in state->start: byte 0 decides in StartResult whether the
// activation result is returned at once, and the session key compared by KeyMatches begins at byte
// 5.
constexpr ULONG START_WAIT_FLAG_AT = 0;
constexpr ULONG START_KEY_AT = 5;

// Each table is indexed by a two-bit field of cardOptionsB in TGT_ApplyRegistryTimeouts, so it
// must keep four entries.
constexpr ULONG RESPONSE_WAITS_MS[4] = {30, 180, 1000, 4000};
constexpr ULONG LISTEN_TIMES_SHORT_MS[4] = {1000, 2000, 4000, 6000};
constexpr ULONG LISTEN_TIMES_LONG_MS[4] = {1000, 5000, 6000, 30000};

// Activation types of the result byte 0, by bit-rate index 1 to 4.
constexpr UCHAR NFC_A_TYPES[4] = {1, 4, 5, 6};
constexpr UCHAR NFC_F_TYPE_424 = 3;
constexpr UCHAR NFC_F_TYPE_OTHER = 2;
// Added to the activation type in ActivationType. The types stay below 0x10, so the sum keeps type
// and protocol apart: type 4 with ISO-DEP gives 0x24.
constexpr UCHAR RESULT_ISO_DEP = 0x20;
constexpr UCHAR RESULT_NFC_DEP = 0x10;
constexpr UCHAR KIND_DEP_MORE = 3;
constexpr UCHAR KIND_DEP_LAST = 2;

// One command's input and answer, passed by reference through RunCommand to a handler. A handler's
// NTSTATUS says whether the command could be carried out as given, while the outcome for the
// client goes into reply. Reply and outLength reach the caller only with a success status, so a
// refusal the client must see is returned as STATUS_SUCCESS with a reply code.
struct TGT_CALL
{
    PDEVICE_CONTEXT device;
    PTARGET_MODE_STATE state;
    const UCHAR* in;
    ULONG n;
    LONG reply;
    PUCHAR out;
    ULONG capacity;
    ULONG outLength;
    PCLIENT_RECORD client;
};

using TGT_HANDLER = NTSTATUS (*)(TGT_CALL& call);

// The worker's activation writes the state while commands may read it.
LONG StateOf(const TARGET_MODE_STATE* state)
{
    // The read is atomic but unordered, and two calls in a row may see different states.
    return ReadNoFence(&state->state);
}

bool Active(const TARGET_MODE_STATE* state)
{
    return TGT_IsActiveState(StateOf(state));
}

bool ActivationRunning(PDEVICE_CONTEXT device, const TARGET_MODE_STATE* state)
{
    // A job still pending for the worker counts as a running activation even while the activating
    // flag is clear.
    return ReadUCharNoFence(&state->activating) != 0 || ReadNoFence(&device->power.targetWorker.jobPending) != 0;
}

// ---- Configuration commands ----

NTSTATUS SetMask(TGT_CALL& call)
{
    if (call.n > 1)
        return STATUS_INVALID_PARAMETER;
    // An empty command clears the mask, which enables both technologies again for the switch in
    // TGT_ChangeBitRate.
    call.state->config.disabledMask = call.n == 0 ? 0 : call.in[0];
    return STATUS_SUCCESS;
}

// Shared by the three identity commands. The length must be exactly size, or 0 to withdraw the
// identity: then only the set flag drops and the old bytes stay behind it, so readers must go by
// the flag.
NTSTATUS SetIdentity(TGT_CALL& call, ULONG size, PUCHAR set, PUCHAR identity)
{
    if (call.n != 0 && call.n != size)
        return STATUS_INVALID_PARAMETER;
    *set = call.n != 0 ? 1 : 0;
    if (call.n != 0)
        RtlCopyMemory(identity, call.in, size);
    return STATUS_SUCCESS;
}

NTSTATUS SetNfcA(TGT_CALL& call)
{
    return SetIdentity(call, TGT_NFC_A_ID_SIZE, &call.state->config.nfcASet, call.state->config.nfcA);
}

NTSTATUS SetNfcF(TGT_CALL& call)
{
    return SetIdentity(call, TGT_NFC_F_ID_SIZE, &call.state->config.nfcFSet, call.state->config.nfcF);
}

NTSTATUS SetNfcid3(TGT_CALL& call)
{
    return SetIdentity(call, TGT_NFCID3_SIZE, &call.state->config.nfcid3Set, call.state->config.nfcid3);
}

NTSTATUS SetGeneralBytes(TGT_CALL& call)
{
    if (call.n > TGT_MAX_GENERAL_BYTES)
        return STATUS_INVALID_PARAMETER;
    // An empty command sets length 0 and leaves the old bytes in the buffer; the length alone says
    // what is valid.
    call.state->config.generalLength = call.n;
    if (call.n != 0)
        RtlCopyMemory(call.state->config.general, call.in, call.n);
    return STATUS_SUCCESS;
}

// The byte 0 asks the worker to wait for the external field; any other value does not.
NTSTATUS SetFieldWait(TGT_CALL& call)
{
    if (call.n > 1)
        return STATUS_INVALID_PARAMETER;
    // Only a single byte 0 gives 1. An empty command gives 0, and so does the byte 1.
    call.state->config.waitForField = call.n == 1 && call.in[0] == 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// Up to three bytes: the answer switch, to and pp. Values left out become 255 when the switch is
// on and keep their former value when it is off. The bytes {1, 8} give to = 8 and pp = 255; the
// byte {0} changes only the switch.
NTSTATUS SetAtrAnswer(TGT_CALL& call)
{
    if (call.n > 3)
        return STATUS_INVALID_PARAMETER;
    TGT_CONFIG& config = call.state->config;
    config.answerAtrReq = call.n == 0 ? 1 : call.in[0];
    if (call.n > 1)
        config.to = call.in[1];
    else if (config.answerAtrReq != 0)
        config.to = VALUE_DEFAULT;
    if (call.n > 2)
        config.pp = call.in[2];
    else if (config.answerAtrReq != 0)
        config.pp = VALUE_DEFAULT;
    return STATUS_SUCCESS;
}

NTSTATUS SetPslAnswer(TGT_CALL& call)
{
    if (call.n > 1)
        return STATUS_INVALID_PARAMETER;
    // An empty command means on, as in the ATR, RATS and PPS commands.
    call.state->config.answerPslReq = call.n == 0 ? 1 : call.in[0];
    return STATUS_SUCCESS;
}

NTSTATUS SetRatsAnswer(TGT_CALL& call)
{
    if (call.n > 1 + TGT_MAX_ATS)
        return STATUS_INVALID_PARAMETER;
    TGT_CONFIG& config = call.state->config;
    config.answerRats = call.n == 0 ? 1 : call.in[0];
    // Only a command with bytes after the switch replaces the ATS; shorter ones keep the stored
    // one. Five bytes give an ATS of length 4.
    if (call.n >= 2)
    {
        config.atsLength = call.n - 1;
        RtlCopyMemory(config.ats, call.in + 1, config.atsLength);
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetPpsAnswer(TGT_CALL& call)
{
    if (call.n > 2)
        return STATUS_INVALID_PARAMETER;
    TGT_CONFIG& config = call.state->config;
    config.answerPps = call.n == 0 ? 1 : call.in[0];
    // A shorter command changes only the switch; a response byte given earlier stays in force.
    if (call.n == 2)
    {
        config.ppsResponse = call.in[1];
        config.ppsResponseGiven = 1;
    }
    return STATUS_SUCCESS;
}

// Records one after another: kind, phases, L1, request, L2, response. A failure leaves no records at all.
bool ParseListenRecords(const UCHAR* in, ULONG n, ULONG limit, TGT_CONFIG* config)
{
    // The caller must have checked that there is at least one byte; ClearedByCount does so by
    // answering empty input itself.
    const ULONG count = in[0];
    if (count > TGT_MAX_LISTEN_RECORDS)
        return false;
    ULONG at = 1;
    for (ULONG i = 0; i < count; ++i)
    {
        TGT_APP_RECORD& record = config->records[i];
        // The subtraction cannot wrap: each step forward is checked against the bytes left, so at
        // never passes n.
        if (n - at < 3)
            return false;
        record.kind = in[at];
        // A phases byte of 0 is stored as 1.
        record.phases = in[at + 1] != 0 ? in[at + 1] : 1;
        const ULONG requestLength = in[at + 2];
        at += 3;
        // A request may not be empty, and the extra byte demanded is the response length behind
        // it. In {1, 0, 0, 2, a, b, 1, c} the request starts at 4, the response length is at 6 and
        // the response at 7, which uses up all 8 bytes.
        if (requestLength == 0 || requestLength > limit || n - at < requestLength + 1)
            return false;
        RtlCopyMemory(record.request, in + at, requestLength);
        at += requestLength;
        const ULONG responseLength = in[at++];
        // Unlike the request, the response may be empty.
        if (responseLength > limit || n - at < responseLength)
            return false;
        RtlCopyMemory(record.response, in + at, responseLength);
        at += responseLength;
        record.requestLength = static_cast<UCHAR>(requestLength);
        record.responseLength = static_cast<UCHAR>(responseLength);
    }
    // The count is written once all records have parsed. Bytes behind the last record are ignored.
    config->recordCount = count;
    return true;
}

// The configuration is too large for the stack: a changed record set is built in a copy.
TGT_CONFIG* CopyConfig(const TGT_CONFIG& config)
{
    // The caller owns the copy and frees it with the same pool tag; null means that the pool had
    // no room.
    auto* copy = static_cast<TGT_CONFIG*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TGT_CONFIG), DRV_POOL_TAG));
    if (copy != nullptr)
        RtlCopyMemory(copy, &config, sizeof config);
    return copy;
}

// A new record set is taken only when the chip command it leads to fits; otherwise nothing changes.
NTSTATUS TakeConfig(TGT_CALL& call, const TGT_CONFIG& candidate)
{
    if (!TGT_ListenRecordsFit(call.state, &candidate))
    {
        DRV_TRACE(call.device, "target: listen records refused, they do not fit in one chip command");
        return STATUS_INVALID_PARAMETER;
    }
    // Only the records and the RATS parameters are copied back, since these are the parts a
    // candidate may change. The flag recordsChanged marks the new set as different from the
    // chip's.
    call.state->config.recordCount = candidate.recordCount;
    RtlCopyMemory(call.state->config.records, candidate.records, sizeof candidate.records);
    call.state->config.ratsCount = candidate.ratsCount;
    RtlCopyMemory(call.state->config.ratsParams, candidate.ratsParams, sizeof candidate.ratsParams);
    call.state->config.recordsChanged = 1;
    return STATUS_SUCCESS;
}

// A count of 0 clears the records or RATS parameters; the chip's records follow at the next command.
bool ClearedByCount(TGT_CALL& call, PULONG count)
{
    // An empty command counts as a count of 0. When this returns false the caller may therefore
    // read in[0] and rely on it being at least 1.
    if (call.n != 0 && call.in[0] != 0)
        return false;
    // Clearing what is already empty does not mark the records as changed.
    if (*count != 0)
    {
        *count = 0;
        call.state->config.recordsChanged = 1;
    }
    return true;
}

NTSTATUS SetListenRecords(TGT_CALL& call)
{
    TGT_CONFIG& config = call.state->config;
    if (ClearedByCount(call, &config.recordCount))
        return STATUS_SUCCESS;
    const ULONG limit = call.device->firmware.commandType != 0 ? LONG_RECORD_PART : SHORT_RECORD_PART;
    // Before parsing the records are cleared, so a command that fails leaves none.
    config.recordCount = 0;
    RtlZeroMemory(config.records, sizeof config.records);
    // Copied after the clearing, so the candidate starts without records but still holds the ATS
    // and RATS parameters, which take up room in the same chip command.
    TGT_CONFIG* candidate = CopyConfig(config);
    if (candidate == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (ParseListenRecords(call.in, call.n, limit, candidate))
        status = TakeConfig(call, *candidate);
    ExFreePoolWithTag(candidate, DRV_POOL_TAG);
    return status;
}

// Accepts no bytes for the fallback, or a little-endian value of two or four bytes: {0x64, 0x00}
// gives 100. Other lengths are refused and leave the value alone.
NTSTATUS SetTimeValue(TGT_CALL& call, PULONG value, ULONG fallback)
{
    if (call.n == 0)
        *value = fallback;
    else if (call.n == 2)
        *value = ULONG{call.in[0]} | ULONG{call.in[1]} << 8;
    else if (call.n == 4)
        *value = TGT_ReadLe32(call.in);
    else
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS SetTimeValueB(TGT_CALL& call)
{
    return SetTimeValue(call, &call.state->config.timeValueB, DEFAULT_TIME_VALUE_B);
}

NTSTATUS SetTimeValueA(TGT_CALL& call)
{
    return SetTimeValue(call, &call.state->config.timeValueA, DEFAULT_TIME_VALUE_A);
}

NTSTATUS SetListenMode(TGT_CALL& call)
{
    if (call.n < 1 || call.n > 3 || call.in[0] > 2)
        return STATUS_INVALID_PARAMETER;
    TGT_CONFIG& config = call.state->config;
    config.listenMode = call.in[0];
    if (call.n > 1)
    {
        // The second byte carries two settings: 0x21 gives noRelisten 1 and keepSetting1 2. A
        // third byte, when given, replaces the upper half.
        config.noRelisten = call.in[1] & 0x0F;
        config.keepSetting1 = call.in[1] >> 4;
    }
    if (call.n > 2)
        config.keepSetting1 = call.in[2];
    return STATUS_SUCCESS;
}

NTSTATUS SetAcceptance(TGT_CALL& call)
{
    if (call.n != 1 || call.in[0] >= 3)
        return STATUS_INVALID_PARAMETER;
    call.state->config.nfcDepAcceptance = call.in[0];
    return STATUS_SUCCESS;
}

NTSTATUS SetRatsParameters(TGT_CALL& call)
{
    TGT_CONFIG& config = call.state->config;
    if (ClearedByCount(call, &config.ratsCount))
        return STATUS_SUCCESS;
    const ULONG count = call.in[0];
    // At least one byte is present here, so n - 1 cannot wrap. Surplus bytes behind the count are
    // ignored.
    if (count > TGT_MAX_RATS_PARAMS || count > call.n - 1)
        return STATUS_INVALID_PARAMETER;
    // The current parameters are left alone until TakeConfig accepts the candidate, so a failure
    // here keeps the old set, whereas a failed command 10 leaves no records.
    TGT_CONFIG* candidate = CopyConfig(config);
    if (candidate == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    candidate->ratsCount = count;
    RtlCopyMemory(candidate->ratsParams, call.in + 1, count);
    const NTSTATUS status = TakeConfig(call, *candidate);
    ExFreePoolWithTag(candidate, DRV_POOL_TAG);
    return status;
}

NTSTATUS SetBackToDefaults(TGT_CALL& call)
{
    // Refused while a session runs, for its owner too, because the reset would change the
    // configuration under the session.
    if (TGT_IsSessionActive(call.state))
        return STATUS_INVALID_DEVICE_STATE;
    // FALSE wipes the whole configuration first, so identities, general bytes, ATS and records go
    // as well.
    TGT_SetDefaults(call.state, FALSE);
    return STATUS_SUCCESS;
}

// ---- Session commands ----

bool KeyMatches(const TARGET_MODE_STATE* state, const UCHAR* key)
{
    // RtlCompareMemory returns the number of matching leading bytes, so equality means the full
    // key size. The key compared is the one of the latest start block.
    return RtlCompareMemory(state->start + START_KEY_AT, key, TGT_SESSION_KEY_SIZE) == TGT_SESSION_KEY_SIZE;
}

// Turns the outcome of the start into a reply. Failures are returned as STATUS_SUCCESS, because
// the dispatcher passes the reply on only then.
NTSTATUS StartResult(TGT_CALL& call, NTSTATUS status)
{
    if (!NT_SUCCESS(status))
    {
        // A timeout shares the reply code of a wrong key, as it does in TGT_StatusToReply.
        call.reply = status == STATUS_IO_TIMEOUT  ? TGT_REPLY_WRONG_KEY
                     : status == STATUS_DATA_ERROR ? TGT_REPLY_DATA_ERROR
                                                   : TGT_REPLY_FAILED;
        return STATUS_SUCCESS;
    }
    // With byte 0 of the start block at 0 a successful start is answered as not active and without
    // a result; the client fetches the result later through ReadResult with its key.
    if (call.state->start[START_WAIT_FLAG_AT] == 0)
    {
        call.reply = TGT_REPLY_NOT_ACTIVE;
        return STATUS_SUCCESS;
    }
    // A result that does not fit is cut; the start itself succeeded.
    (void)TGT_GetActivationResult(call.device, call.state, call.out, call.capacity, &call.outLength);
    call.reply = TGT_REPLY_OK;
    return STATUS_SUCCESS;
}

NTSTATUS Start(TGT_CALL& call)
{
    if (call.n != TGT_START_BLOCK_SIZE)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    // A job 0 of an earlier start works on the region this start resets: it ends first.
    TGT_AbortRunningActivation(call.device, state);
    // The old session is stopped before its start block and owner are overwritten.
    if (Active(state))
        TGT_Stop(call.device, state, call.client);
    TGT_CloseConnectEvent(call.device, state, call.client);
    RtlCopyMemory(state->start, call.in, TGT_START_BLOCK_SIZE);
    // Exchanged atomically because TGT_EndSessionOfClient first reads the owner without holding
    // the lock.
    InterlockedExchangePointer(&state->sessionOwner, call.client);
    // A deselected or released link is taken up again, and so is an ended one under the conditions
    // in TGT_CanResume; from any other state the start is a fresh one.
    const BOOLEAN fresh = TGT_CanResume(state) ? FALSE : TRUE;
    return StartResult(call, TGT_StartListening(call.device, state, fresh, call.client));
}

// The table lets any client call this, so the key is what ties the caller to the session. The
// order of tests matters: a running activation is reported first, before the state it may still be
// changing is judged, and the key is compared only on an active link.
NTSTATUS ReadResult(TGT_CALL& call)
{
    if (call.n != TGT_SESSION_KEY_SIZE)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    if (ActivationRunning(call.device, state))
        call.reply = TGT_REPLY_ACTIVATING;
    else if (!Active(state))
        call.reply = TGT_StateReplyNotActive(StateOf(state));
    else if (!KeyMatches(state, call.in))
        call.reply = TGT_REPLY_WRONG_KEY;
    else if (call.capacity > 1)
    {
        // A result that had to be cut comes back as an error, so the client gets neither reply nor
        // length and has to ask again with a larger buffer. StartResult, in contrast, accepts the
        // cut result.
        const NTSTATUS status = TGT_GetActivationResult(call.device, state, call.out, call.capacity, &call.outLength);
        if (!NT_SUCCESS(status))
            return status;
        call.reply = TGT_REPLY_OK;
    }
    else
        return STATUS_INVALID_BUFFER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS StopSession(TGT_CALL& call)
{
    if (call.n != TGT_SESSION_KEY_SIZE)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    // The exchange of 0 for 0 changes nothing and serves as a fully ordered read of jobPending.
    if (KeyMatches(state, call.in) && InterlockedCompareExchange(&call.device->power.targetWorker.jobPending, 0, 0) != 0)
    {
        // The worker's activation ends at its next abort test; its connect event is closed first, never set.
        TGT_CloseConnectEvent(call.device, state, call.client);
        (void)TGT_AbortRunningActivation(call.device, state);
        // The aborted activation may already have left the state idle; then there is nothing to
        // stop.
        if (StateOf(state) != TGT_STATE_IDLE)
            TGT_Stop(call.device, state, call.client);
        call.reply = TGT_REPLY_OK;
        return STATUS_SUCCESS;
    }
    // The tests rely on the numeric order of the states: idle or below has nothing to stop, ended
    // or above needs only the state reset, and what lies between needs the matching key.
    if (StateOf(state) <= TGT_STATE_IDLE)
        call.reply = TGT_REPLY_NOT_ACTIVE;
    else if (StateOf(state) >= TGT_STATE_ENDED)
    {
        TGT_SetState(state, TGT_STATE_IDLE);
        call.reply = TGT_REPLY_OK;
    }
    else if (KeyMatches(state, call.in))
    {
        // A start that is still listening is cancelled; later states have or had a link and take
        // the full stop.
        if (StateOf(state) == TGT_STATE_LISTENING)
            (void)TGT_CancelStart(call.device, state, call.client);
        else
            TGT_Stop(call.device, state, call.client);
        call.reply = TGT_REPLY_OK;
    }
    else
        call.reply = TGT_REPLY_WRONG_KEY;
    // A wrong key changes nothing, the connect event included.
    if (call.reply != TGT_REPLY_WRONG_KEY)
        TGT_CloseConnectEvent(call.device, state, call.client);
    return STATUS_SUCCESS;
}

// Commands that need a running link answer by the state instead.
bool AnsweredNotActive(TGT_CALL& call)
{
    // A true return means that the reply is already set, and the handler returns STATUS_SUCCESS
    // without touching the chip.
    if (Active(call.state))
        return false;
    call.reply = TGT_StateReplyNotActive(StateOf(call.state));
    return true;
}

// The input is a flag byte, a four-byte little-endian wait and then the data, hence the minimum of
// 5. The data itself may be empty.
NTSTATUS RawSend(TGT_CALL& call)
{
    if (call.n < 5)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    if (AnsweredNotActive(call))
        return STATUS_SUCCESS;
    constexpr UCHAR FLAG_RECEIVE = 0x01;
    constexpr UCHAR FLAG_DEP = 0x10;
    const UCHAR flags = call.in[0];
    // Wait, buffer and capacity count only with the receive flag; without it the exchange gets 0,
    // null and 0.
    const ULONG wait = (flags & FLAG_RECEIVE) != 0 ? TGT_ReadLe32(call.in + 1) : 0;
    const UCHAR* data = call.in + 5;
    const ULONG length = call.n - 5;
    PUCHAR receive = (flags & FLAG_RECEIVE) != 0 ? call.out : nullptr;
    const ULONG capacity = (flags & FLAG_RECEIVE) != 0 ? call.capacity : 0;
    ULONG received = 0;
    ULONG exchangeFlags = 0;
    NTSTATUS status;
    // With the DEP flag the data goes through TGT_Transfer and the error flags are taken from the
    // link afterwards; otherwise the chip exchange takes the data directly and hands its flags
    // back.
    if ((flags & FLAG_DEP) != 0)
    {
        state->link.hostDepMode = 1;
        UCHAR chipStatus = 0;
        status = TGT_Transfer(call.device, state, data, length, receive, capacity, &received, &chipStatus, wait,
                              call.client);
        exchangeFlags = state->link.exchangeStatus;
    }
    else
    {
        UCHAR recordAnswer = 0;
        status = TGT_ChipExchange(call.device, state, data, length, receive, capacity, &received, &exchangeFlags,
                                  &recordAnswer, TGT_MODE_AUTO, wait, call.client);
    }
    // The state is read again after the exchange, since the exchange may have ended or deselected
    // the link, and that changes the reply.
    call.reply = TGT_StatusToReply(StateOf(state), status, exchangeFlags);
    // Keeps the reported length within the client's buffer.
    call.outLength = received <= call.capacity ? received : call.capacity;
    return STATUS_SUCCESS;
}

NTSTATUS Receive(TGT_CALL& call)
{
    if (call.n != 4)
        return STATUS_INVALID_PARAMETER;
    // One byte is reserved for the receive flags. With capacity 0 the capacity - 1 below would
    // wrap to a huge length.
    if (call.capacity == 0)
        return STATUS_INVALID_BUFFER_SIZE;
    PTARGET_MODE_STATE state = call.state;
    if (AnsweredNotActive(call))
        return STATUS_SUCCESS;
    ULONG length = 0;
    ULONG receiveFlags = 0;
    ULONG flags = 0;
    const NTSTATUS status = TGT_ReceiveDep(call.device, state, call.out + 1, call.capacity - 1, &length,
                                           &receiveFlags, &flags, TGT_ReadLe32(call.in), call.client);
    call.reply = TGT_StatusToReply(StateOf(state), status, flags);
    // For any other reply outLength stays 0, so whatever was written to the buffer is not
    // reported. On success 10 received bytes give a length of 11.
    if (call.reply == TGT_REPLY_OK)
    {
        call.out[0] = static_cast<UCHAR>(receiveFlags);
        call.outLength = 1 + length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Respond(TGT_CALL& call)
{
    if (call.n < 1)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    if (AnsweredNotActive(call))
        return STATUS_SUCCESS;
    ULONG flags = 0;
    // The first byte contributes only its two low bits as flags; the response is the rest and may
    // be empty.
    const NTSTATUS status =
        TGT_RespondDep(call.device, state, call.in + 1, call.n - 1, call.in[0] & 0x03u, &flags, call.client);
    call.reply = TGT_StatusToReply(StateOf(state), status, flags);
    return STATUS_SUCCESS;
}

NTSTATUS ReadGeneralBytes(TGT_CALL& call)
{
    if (call.n != 0)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    if (!Active(state))
    {
        call.reply = TGT_REPLY_NOT_ACTIVE;
        return STATUS_SUCCESS;
    }
    const ULONG giLength = state->link.giLength;
    call.reply = TGT_REPLY_OK;
    // A link without general bytes is a success with an empty answer, even when the client gave no
    // buffer.
    if (giLength == 0)
        return STATUS_SUCCESS;
    if (call.capacity == 0)
        return STATUS_INVALID_BUFFER_SIZE;
    const ULONG copied = giLength <= call.capacity ? giLength : call.capacity;
    // In an ATR_REQ the general bytes follow the NFCID3 and the four bytes DID, BS, BR and PP,
    // which explains the offset.
    RtlCopyMemory(call.out, state->link.atrReq + TGT_NFCID3_SIZE + 4, copied);
    call.outLength = copied;
    // STATUS_BUFFER_TOO_SMALL is an error status, so the dispatcher reports neither length nor
    // reply although the first bytes were copied.
    return copied < giLength ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// Rates are indexes from 1 to 4. If the technology may switch, 1 to 3 are allowed; if it must
// stay, NFC-F allows 2 and 3 and other technologies the whole range. Index 4 is therefore
// reachable only without a switch and outside NFC-F.
bool RateAllowed(LONG technology, LONG rate, bool maySwitch)
{
    if (rate < TGT_RATE_106 || rate > TGT_RATE_848)
        return false;
    if (maySwitch)
        return rate <= 3;
    return technology != TGT_TECH_NFC_F || (rate >= 2 && rate <= 3);
}

NTSTATUS ChangeRate(TGT_CALL& call)
{
    if (call.n < 1 || call.n > 2)
        return STATUS_INVALID_PARAMETER;
    PTARGET_MODE_STATE state = call.state;
    const LONG rate = call.in[0];
    // The condition groups as (n == 1 || in[1] == 0xFF), so the second byte is read only when
    // present. Left out or 0xFF, it lets an NFC-DEP session switch technology and no other;
    // otherwise the client decides.
    const bool maySwitch = call.n == 1 || call.in[1] == 0xFF ? state->link.nfcDepSession != 0 : call.in[1] != 0;
    if (!RateAllowed(state->technology, rate, maySwitch))
        return STATUS_INVALID_PARAMETER;
    if (!Active(state))
    {
        call.reply = TGT_REPLY_NOT_ACTIVE;
        return STATUS_SUCCESS;
    }
    const LONG result = TGT_ChangeBitRate(call.device, state, rate, maySwitch ? TRUE : FALSE);
    // The result is 0 for an unchanged rate, 1 for a new rate and 2 when the technology changed
    // too; a larger one is treated as a refusal.
    if (result > 2)
        return STATUS_INVALID_PARAMETER;
    call.reply = TGT_REPLY_OK;
    return STATUS_SUCCESS;
}

struct TGT_COMMAND
{
    ULONG code;
    TGT_HANDLER handler;
    bool actsOnSession; // refused for a client other than the session's
};

// Codes must be unique, because FindCommand takes the first match. The rows marked false do their
// own check: ReadResult and StopSession compare the key, and SetBackToDefaults refuses during any
// session.
constexpr TGT_COMMAND COMMANDS[] = {
    {0, SetMask, true},
    {1, SetNfcA, true},
    {2, SetNfcF, true},
    {3, SetNfcid3, true},
    {4, SetGeneralBytes, true},
    {5, SetFieldWait, true},
    {6, SetAtrAnswer, true},
    {7, SetPslAnswer, true},
    {8, SetRatsAnswer, true},
    {9, SetPpsAnswer, true},
    {10, SetListenRecords, true},
    {11, SetTimeValueB, true},
    {12, SetTimeValueA, true},
    {13, SetListenMode, true},
    {14, SetAcceptance, true},
    {TGT_CMD_START, Start, true},
    {TGT_CMD_RESULT, ReadResult, false},
    {TGT_CMD_STOP, StopSession, false},
    {TGT_CMD_RAW, RawSend, true},
    {TGT_CMD_RECEIVE, Receive, true},
    {TGT_CMD_RESPOND, Respond, true},
    {TGT_CMD_GI, ReadGeneralBytes, true},
    {TGT_CMD_RATE, ChangeRate, true},
    {TGT_CMD_RATS, SetRatsParameters, true},
    {TGT_CMD_DEFAULTS, SetBackToDefaults, false},
};

const TGT_COMMAND* FindCommand(ULONG code)
{
    for (const TGT_COMMAND& command : COMMANDS)
    {
        if (command.code == code)
            return &command;
    }
    return nullptr;
}

// A running session belongs to the client that started it: another client is answered as a wrong key would be.
bool RefusedForOwner(const TGT_CALL& call, const TGT_COMMAND& command)
{
    // Sessions count from listening through released, so a deselected link still belongs to its
    // client. Once the state is idle or ended, any client may configure and start.
    return command.actsOnSession && TGT_IsSessionActive(call.state) && call.state->sessionOwner != call.client;
}

NTSTATUS RunCommand(TGT_CALL& call, ULONG code)
{
    const TGT_COMMAND* command = FindCommand(code);
    if (command == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (RefusedForOwner(call, *command))
    {
        DRV_TRACE(call.device, "target: command %lu refused, the session belongs to another client", code);
        call.reply = TGT_REPLY_WRONG_KEY;
        return STATUS_SUCCESS;
    }
    // Preset so that handlers which only change the configuration need not set a reply.
    call.reply = TGT_REPLY_OK;
    return command->handler(call);
}

// Builds result byte 0 from technology, rate and session. NFC-A at rate index 2 gives 4, or 0x14
// within an NFC-DEP session. A combination without a type gives 0, with no session bits added, and
// ISO-DEP wins if both session flags are set.
LONG ActivationType(const TARGET_MODE_STATE* state)
{
    UCHAR type = 0;
    if (state->technology == TGT_TECH_NFC_A && state->rate >= TGT_RATE_106 && state->rate <= TGT_RATE_848)
        type = NFC_A_TYPES[state->rate - 1];
    else if (state->technology == TGT_TECH_NFC_F)
        type = state->rate == 3 ? NFC_F_TYPE_424 : NFC_F_TYPE_OTHER;
    if (type == 0)
        return 0;
    if (state->link.isoDepSession != 0)
        type += RESULT_ISO_DEP;
    else if (state->link.nfcDepSession != 0)
        type += RESULT_NFC_DEP;
    return type;
}

// Appends to a buffer owned by the caller. Written never exceeds capacity, so the room cannot
// wrap, and cut stays set once anything was dropped: with capacity 4 and 1 byte written, a Put of
// 5 copies 3 and sets cut.
struct RESULT_WRITER
{
    PUCHAR out;
    ULONG capacity;
    ULONG written;
    bool cut;

    void Put(const UCHAR* bytes, ULONG length)
    {
        const ULONG room = capacity - written;
        const ULONG count = length <= room ? length : room;
        if (count != 0)
            RtlCopyMemory(out + written, bytes, count);
        written += count;
        cut = cut || count < length;
    }
    void PutByte(UCHAR value) { Put(&value, 1); }
};

// The kept first frame as the application reads it, and the kind that goes with it; false when only the format with
// the kind byte gives it.
bool WriteFirstFrame(const TARGET_MODE_STATE* state, RESULT_WRITER& writer, bool withKind, PUCHAR kind)
{
    const TGT_LINK& link = state->link;
    *kind = static_cast<UCHAR>(link.firstKind);
    // Having no kept frame is not a failure; nothing is written.
    if (link.firstKind == TGT_FIRST_FRAME_NONE || link.firstLength == 0)
        return true;
    // Outside an NFC-DEP session, or for a frame of another kind, the bytes go out unchanged.
    if (link.nfcDepSession == 0 || link.firstKind != TGT_FIRST_FRAME_NFC_DEP)
    {
        writer.Put(link.first, link.firstLength);
        return true;
    }
    ULONG payloadLength = 0;
    UCHAR pfb = 0;
    // 0xD4 0x06 opens a DEP_REQ. The length must exceed 2 so that at least the PFB follows for the
    // header parser.
    const UCHAR* payload = link.firstLength > 2 && link.first[0] == 0xD4 && link.first[1] == 0x06
                               ? TGT_ParseDepHeader(link.first + 2, link.firstLength - 2, &payloadLength, &pfb)
                               : nullptr;
    // A PFB below 32 has its three type bits at 0, which marks an information PDU. Only its
    // payload is given out, and bit 0x10 says that more chained data follows.
    if (payload != nullptr && pfb < 32)
    {
        *kind = (pfb & 0x10) != 0 ? KIND_DEP_MORE : KIND_DEP_LAST;
        writer.Put(payload, payloadLength);
        return true;
    }
    // 0xD4 0x04 is a PSL_REQ, given out here only when the configuration leaves the answer to the
    // application. It regains its framing: a length byte that counts itself, and 0xF0 in front for
    // NFC-A. A 5-byte request becomes 0xF0, 6 and the 5 bytes.
    if (link.firstLength >= 2 && link.first[0] == 0xD4 && link.first[1] == 0x04 && state->config.answerPslReq == 0)
    {
        *kind = TGT_FIRST_FRAME_PLAIN;
        if (state->technology == TGT_TECH_NFC_A)
            writer.PutByte(0xF0);
        writer.PutByte(static_cast<UCHAR>(link.firstLength + 1));
        writer.Put(link.first, link.firstLength);
        return true;
    }
    // Other NFC-DEP frames go out unchanged only if the kind byte can label them; otherwise the
    // result holds the type byte alone.
    if (withKind)
        writer.Put(link.first, link.firstLength);
    return withKind;
}

} // namespace

// TGT_ListenRecordsFit counts this length for the RATS records as long as no ATS is configured.
const UCHAR TGT_BUILTIN_ATS[TGT_BUILTIN_ATS_LENGTH] = {0x04, 0x38, 0x80, 0xE0};

ULONGLONG TGT_Now()
{
    ULONGLONG tick = 0;
    UTIL_GetTick100ns(&tick);
    return tick;
}

// The start is a tick from TGT_Now in units of 100 ns, while the timeout and the result are in
// milliseconds. The endless timeout is passed through, as subtracting from it would make it
// finite.
ULONG TGT_TimeLeft(ULONG timeoutMs, ULONGLONG start)
{
    if (timeoutMs == TGT_NO_TIMEOUT)
        return TGT_NO_TIMEOUT;
    return UTIL_GetRemainingTimeout(timeoutMs, &start);
}

ULONG TGT_Shorter(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// Reads byte by byte, so the source needs no alignment; RawSend reads at offset 1. The caller
// guarantees four bytes.
ULONG TGT_ReadLe32(const UCHAR* bytes)
{
    return ULONG{bytes[0]} | ULONG{bytes[1]} << 8 | ULONG{bytes[2]} << 16 | ULONG{bytes[3]} << 24;
}

// Zeroes the whole record, so it must not run on a state in use. The initialised flag is set last
// because the session queries turn away while it is 0.
VOID TGT_InitState(PTARGET_MODE_STATE state)
{
    RtlZeroMemory(state, sizeof(*state));
    TGT_SetDefaults(state, TRUE);
    ExInitializeFastMutex(&state->ownerLock);
    KeInitializeEvent(&state->ownerFree, NotificationEvent, FALSE);
    state->initialised = 1;
}

// With keep the fields not named below survive, such as identities, ATS and records; without it
// they are zeroed first. The wait times return to the built-in values either way.
VOID TGT_SetDefaults(PTARGET_MODE_STATE state, BOOLEAN keep)
{
    TGT_CONFIG& config = state->config;
    if (!keep)
        RtlZeroMemory(&config, sizeof config);
    config.waitForField = 0;
    config.keepSetting1 = 0;
    config.noRelisten = 0;
    config.listenMode = 0;
    config.nfcDepAcceptance = DEFAULT_NFC_DEP_ACCEPTANCE;
    config.answerAtrReq = 1;
    config.answerPslReq = 1;
    config.answerRats = 1;
    config.answerPps = 1;
    config.to = VALUE_DEFAULT;
    config.pp = VALUE_DEFAULT;
    config.timeValueB = DEFAULT_TIME_VALUE_B;
    config.timeValueA = DEFAULT_TIME_VALUE_A;
    config.responseWaitMs = DEFAULT_RESPONSE_WAIT_MS;
    config.listenSliceMs = DEFAULT_LISTEN_SLICE_MS;
    config.receiveWaitMs = DEFAULT_LISTEN_SLICE_MS;
}

// Replaces the three built-in wait times by the configured ones. A listen field of 3 gives 6000 ms
// with the short table and 30000 ms with the long one, and the receive wait follows the listen
// slice.
VOID TGT_ApplyRegistryTimeouts(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    const ULONG optionsB = device->config.cardOptionsB;
    state->config.responseWaitMs = RESPONSE_WAITS_MS[(optionsB >> TGT_B_RESPONSE_SHIFT) & 3];
    const ULONG* listen =
        (device->config.cardOptionsA & TGT_A_SHORT_LISTEN) != 0 ? LISTEN_TIMES_SHORT_MS : LISTEN_TIMES_LONG_MS;
    state->config.listenSliceMs = listen[(optionsB >> TGT_B_LISTEN_SHIFT) & 3];
    state->config.receiveWaitMs = state->config.listenSliceMs;
}

VOID TGT_SetState(PTARGET_MODE_STATE state, LONG value)
{
    WriteNoFence(&state->state, value);
}

BOOLEAN TGT_IsActiveState(LONG value)
{
    return value >= TGT_STATE_ACTIVE_FIRST && value <= TGT_STATE_ACTIVE_LAST;
}

// The caller supplies the codes for an active link and for an idle or listening one, since these
// mean different things after different commands. The down states have fixed codes, and an unknown
// state is a failure.
LONG TGT_StateToResult(LONG state, LONG activeCode, LONG idleCode)
{
    switch (state)
    {
        case TGT_STATE_DESELECTED: return TGT_REPLY_DESELECTED;
        case TGT_STATE_RELEASED: return TGT_REPLY_RELEASED;
        case TGT_STATE_ENDED: return TGT_REPLY_ENDED;
        case TGT_STATE_IDLE:
        case TGT_STATE_LISTENING: return idleCode;
        default: return TGT_IsActiveState(state) ? activeCode : TGT_REPLY_FAILED;
    }
}

LONG TGT_StateReplyNotActive(LONG state)
{
    return TGT_StateToResult(state, TGT_REPLY_OK, TGT_REPLY_NOT_ACTIVE);
}

LONG TGT_StatusToReply(LONG state, NTSTATUS status, ULONG flags)
{
    if (NT_SUCCESS(status) && status != STATUS_END_OF_MEDIA)
    {
        // Even a transfer without errors reports a link that was deselected, released or ended
        // meanwhile.
        if (flags == 0)
            return TGT_StateToResult(state, TGT_REPLY_OK, TGT_REPLY_OK);
        // Several flags may be set at once, so the order ranks them: an ended link hides a stopped
        // receive, which hides the chip errors. Remaining flags count as a data error.
        if ((flags & TGT_FLAG_LINK_ENDED) != 0)
            return TGT_REPLY_ENDED;
        if ((flags & TGT_FLAG_STOP_RECEIV) != 0)
            return TGT_REPLY_STOP_RECEIVE;
        return (flags & TGT_FLAG_ERRORS) != 0 ? TGT_REPLY_CHIP_ERROR : TGT_REPLY_DATA_ERROR;
    }
    switch (status)
    {
        // The link went away during the exchange, and the state says how; an active state here
        // contradicts the status and is reported as failed.
        case STATUS_END_OF_MEDIA: return TGT_StateToResult(state, TGT_REPLY_FAILED, TGT_REPLY_LINK_IDLE);
        case STATUS_DATA_ERROR:
        case STATUS_DEVICE_PROTOCOL_ERROR: return TGT_REPLY_DATA_ERROR;
        case STATUS_DELETE_PENDING:
        case STATUS_DEVICE_NOT_CONNECTED:
        case STATUS_IO_DEVICE_ERROR: return TGT_REPLY_DEVICE_GONE;
        case STATUS_IO_TIMEOUT: return TGT_REPLY_WRONG_KEY;
        default: return TGT_REPLY_FAILED;
    }
}

LONG TGT_ChangeBitRate(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, LONG rate, BOOLEAN maySwitch)
{
    if (rate == state->rate)
        return 0;
    if (!RateAllowed(state->technology, rate, maySwitch != FALSE))
        return TGT_REPLY_BAD_RATE;
    LONG technology = state->technology;
    // The technology follows the rate: NFC-F moves to NFC-A for 106, and NFC-A moves to NFC-F
    // above 106. A disabled target technology is refused before anything has changed. NFC-A going
    // from index 1 to 2 ends as NFC-F and returns 2.
    if (maySwitch)
    {
        if (technology == TGT_TECH_NFC_F && rate == TGT_RATE_106)
        {
            if ((state->config.disabledMask & TGT_MASK_NO_NFC_A) != 0)
                return TGT_REPLY_REFUSED_TECH;
            technology = TGT_TECH_NFC_A;
        }
        else if (technology == TGT_TECH_NFC_A && rate > TGT_RATE_106)
        {
            if ((state->config.disabledMask & TGT_MASK_NO_NFC_F) != 0)
                return TGT_REPLY_REFUSED_TECH;
            technology = TGT_TECH_NFC_F;
        }
    }
    const bool switched = technology != state->technology;
    state->rate = rate;
    state->technology = technology;
    CHIP_SetTargetBitRate(device, rate);
    CHIP_SetTargetTechnology(device, technology);
    return switched ? 2 : 1;
}

BOOLEAN TGT_CanResume(const TARGET_MODE_STATE* state)
{
    if (state->initialised == 0)
        return FALSE;
    // An ended session can be resumed only in listen mode 1 and while its standing setup is
    // applied.
    if (StateOf(state) == TGT_STATE_DESELECTED || StateOf(state) == TGT_STATE_RELEASED)
        return TRUE;
    return StateOf(state) == TGT_STATE_ENDED && state->config.listenMode == 1 && state->standing.applied != 0;
}

BOOLEAN TGT_ListenRecordsFit(const TARGET_MODE_STATE* state, const TGT_CONFIG* config)
{
    static_cast<void>(state);
    // The three built-in records at their longest (DESELECT with a CID, DSL and RLS with a DID), then the RATS
    // records with the longest ATS in use, then the application records; at most 16 in all.
    const ULONG atsLength = config->atsLength != 0 ? config->atsLength : TGT_BUILTIN_ATS_LENGTH;
    // Room for the built-in records and both configured sets at their maximum; the commands that
    // fill the sets enforce these limits.
    ULONG sizes[3 + TGT_MAX_RATS_PARAMS + TGT_MAX_LISTEN_RECORDS];
    ULONG count = 0;
    sizes[count++] = TGT_LISTEN_HEAD_SIZE + 2 + 2;
    sizes[count++] = TGT_LISTEN_HEAD_SIZE + 4 + 4;
    sizes[count++] = TGT_LISTEN_HEAD_SIZE + 4 + 4;
    for (ULONG i = 0; i < config->ratsCount; ++i)
        sizes[count++] = TGT_LISTEN_HEAD_SIZE + 2 + (atsLength < 255 ? atsLength : 255);
    for (ULONG i = 0; i < config->recordCount; ++i)
        sizes[count++] = TGT_LISTEN_HEAD_SIZE + config->records[i].requestLength + config->records[i].responseLength;
    // The sum starts at 1 for the byte in front of the records. With one application record of
    // request 2 and response 3 and no RATS parameters, it is 1 + 4 + 8 + 8 + 5 = 26 plus four
    // record heads.
    ULONG total = 1;
    // Records beyond the limit are not counted; as the application records come last, they are the
    // ones left out.
    for (ULONG i = 0; i < count && i < TGT_MAX_LISTEN_RECORDS; ++i)
        total += sizes[i];
    return total <= CHIP_EXTENDED_FRAME_MAX_COMMAND ? TRUE : FALSE;
}

NTSTATUS TGT_GetActivationResult(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR out, ULONG capacity,
                                 PULONG written)
{
    *written = 0;
    RESULT_WRITER writer{out, capacity, 0, false};
    const bool withKind = (device->config.cardOptionsB & TGT_B_FIRST_FRAME_KIND) != 0;
    // The kind is written straight to out[1] at the end, past the writer's own bounds check, so
    // two bytes must exist.
    if (withKind && capacity < 2)
        return STATUS_BUFFER_TOO_SMALL;
    writer.PutByte(static_cast<UCHAR>(ActivationType(state)));
    // Holds the place of the kind, which is known only after the first frame has been examined.
    if (withKind)
        writer.PutByte(0);
    UCHAR kind = 0;
    (void)WriteFirstFrame(state, writer, withKind, &kind);
    if (withKind)
        out[1] = kind;
    *written = writer.written;
    return writer.cut ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS TGT_DispatchCommand(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG command, const UCHAR* data,
                             ULONG length, PUCHAR result, PUCHAR output, ULONG room, PULONG answerLength,
                             PCLIENT_RECORD client)
{
    if (device == nullptr || state == nullptr || (length != 0 && data == nullptr) || (room != 0 && output == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (result != nullptr)
        *result = TGT_REPLY_FAILED;
    if (answerLength != nullptr)
        *answerLength = 0;
    // The state is set up on first use, and before the lock is taken, because the lock is part of
    // the state.
    if (state->initialised == 0)
        TGT_InitState(state);
    TGT_CALL call{device, state, data, length, TGT_REPLY_FAILED, output, room, 0, client};
    // Commands run one at a time under this lock, a waiting command for its whole wait.
    TGT_AcquireOwner(state, TGT_OWNER_INTERPRETER);
    const NTSTATUS status = RunCommand(call, command);
    // The worker may be in a wait longer than the time left to the request's keep-alive.
    const bool keepAlive = TGT_KeepAliveRuns(device, state) != FALSE;
    TGT_ReleaseOwner(state, TGT_OWNER_INTERPRETER);
    // The need for a wake-up is determined under the lock, but the worker is woken only after its
    // release.
    if (keepAlive)
        TGT_WakeForKeepAlive(device);
    if (NT_SUCCESS(status))
    {
        if (result != nullptr)
            *result = static_cast<UCHAR>(call.reply);
        if (answerLength != nullptr)
            *answerLength = call.outLength;
    }
    return status;
}

VOID TGT_EndSessionOfClient(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    if (state == nullptr || client == nullptr || ReadULongNoFence(&state->initialised) == 0)
        return;
    // A client that owns no session goes without waiting for the lock, which another client's command may hold for
    // the length of its wait; a client that is going starts no session any more.
    if (InterlockedCompareExchangePointer(&state->sessionOwner, nullptr, nullptr) != client)
        return;
    // Under the interpreter's key, as command 18 ends a session: a command of another client that waits for the lock
    // runs after the end, and finds the reader free.
    TGT_AcquireOwner(state, TGT_OWNER_INTERPRETER);
    // Checked again under the lock, because another client may have started a session while this
    // call waited.
    if (state->sessionOwner == client)
    {
        DRV_TRACE(device, "target: the session's client has gone, the session ends");
        TGT_CloseConnectEvent(device, state, client);
        (void)TGT_AbortRunningActivation(device, state);
        if (StateOf(state) != TGT_STATE_IDLE)
            TGT_Stop(device, state, client);
        // Cleared while the lock is still held, so that no later command finds the departed client
        // as owner.
        InterlockedExchangePointer(&state->sessionOwner, nullptr);
    }
    TGT_ReleaseOwner(state, TGT_OWNER_INTERPRETER);
}

BOOLEAN TGT_IsSessionActive(PTARGET_MODE_STATE state)
{
    if (state == nullptr || ReadULongNoFence(&state->initialised) == 0)
        return FALSE;
    const LONG value = ReadNoFence(&state->state);
    // True from listening through released, thus also for a deselected link that may be resumed;
    // idle and ended are outside.
    return value >= TGT_STATE_LISTENING && value <= TGT_STATE_RELEASED ? TRUE : FALSE;
}

BOOLEAN TGT_IsLinkUp(PTARGET_MODE_STATE state)
{
    if (state == nullptr || ReadULongNoFence(&state->initialised) == 0)
        return FALSE;
    const LONG value = ReadNoFence(&state->state);
    return value >= TGT_STATE_ACTIVE_FIRST && value <= TGT_STATE_ACTIVE_LAST ? TRUE : FALSE;
}

BOOLEAN TGT_HasSession(PTARGET_MODE_STATE state)
{
    // Wider than TGT_IsSessionActive: an ended session counts until the state is reset to idle.
    return state != nullptr && ReadULongNoFence(&state->initialised) != 0 && ReadNoFence(&state->state) != TGT_STATE_IDLE
               ? TRUE
               : FALSE;
}

BOOLEAN TGT_IsLinkDown(PTARGET_MODE_STATE state)
{
    if (state == nullptr || ReadULongNoFence(&state->initialised) == 0)
        return FALSE;
    const LONG value = ReadNoFence(&state->state);
    // Not the opposite of TGT_IsLinkUp: while listening, and before the state is initialised, both
    // return FALSE.
    return value == TGT_STATE_IDLE || value >= TGT_STATE_DESELECTED ? TRUE : FALSE;
}

BOOLEAN TGT_ConsumeReceivedFlag(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    static_cast<void>(device);
    if (state == nullptr)
        return FALSE;
    // The timer flag is cleared even when no request is pending. The pending flag is read and then
    // cleared, so a second call returns FALSE until a new request sets it.
    state->link.responseTimerRunning = 0;
    const BOOLEAN pending = state->link.requestPending != 0 ? TRUE : FALSE;
    state->link.requestPending = 0;
    return pending;
}

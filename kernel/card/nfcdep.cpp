/*
 * Runs the NFC-DEP block protocol for both roles: it cuts the caller's data into chained
 * information PDUs, recovers from lost or damaged PDUs and reassembles the peer's answer in the
 * caller's buffer. NFCDEP_Exchange loops over four steps: build the PDU that the state calls for,
 * exchange it, turn the outcome into an event, and apply the action word found in the table of the
 * role. The steps share one NFCDEP_CONTEXT, which must be initialised for its role first and
 * carries the packet number, the saved PDU and an undelivered rest of an answer from call to call.
 * The TransceiveCurrent entry points keep the device's own initiator context matched to the
 * current card and client before they use it.
 */
#include "card/nfcdep.h"

#include <km/interlocked.h>

#include <cstddef>

#include "card/nfcdep_frames.h"
#include "core/pass_through.h"
#include "core/util.h"
#include "proximity/proximity.h"

// Indexed by an LR of 0 to 3. NFCDEP_FrameSize clamps larger values to the last entry, so an LR
// taken from the peer can't index past the end.
const ULONG NFCDEP_LR_TABLE[4] = {64, 128, 192, 254};

// The target role reaches the link only through these three pointers, from NFCDEP_SendPdu,
// NFCDEP_ExchangePdu and FinishFailed. NFCDEP_InitTargetContext stores the table in the context;
// an initiator context leaves the pointer null, so each use must come after a role check.
const NFCDEP_TARGET_TRANSPORT NFCDEP_TARGET_MODE_TRANSPORT = {TGT_Transfer, TGT_IsLinkDown, TGT_ConsumeReceivedFlag};

namespace
{

// The names the action tables are written with: a transition's next state and its side actions.
constexpr ULONG CHAINING = NFCDEP_STATE_CHAINING;
constexpr ULONG ACK = NFCDEP_STATE_ACK;
constexpr ULONG NACK = NFCDEP_STATE_NACK;
constexpr ULONG ATN = NFCDEP_STATE_ATN;
constexpr ULONG DONE = NFCDEP_STATE_DONE;
constexpr ULONG FAILED = NFCDEP_STATE_FAILED;
// Entries that combine STAY with RESEND don't leave the state as it is for long:
// NFCDEP_ExchangePdu puts back the state saved with the PDU when it sends that PDU again.
constexpr ULONG STAY = NFCDEP_ACTION_STAY;
constexpr ULONG NONE = 0;
// Makes ApplyRecovery compare the retry count with nackRetryLimit instead of retryLimit. Both
// limits share the one counter.
constexpr ULONG NACK_LIMIT = NFCDEP_ACTION_NACK_LIMIT;
constexpr ULONG BY_ACK = NFCDEP_ACTION_BY_ACK;
constexpr ULONG BY_ATN = NFCDEP_ACTION_BY_ATN;
constexpr ULONG RESEND = NFCDEP_ACTION_RESEND;
constexpr ULONG RECOVERY = NFCDEP_ACTION_RECOVERY;
constexpr ULONG GIVE_UP = NFCDEP_ACTION_GIVE_UP;
constexpr ULONG RESET_RETRY = NFCDEP_ACTION_RESET_RETRY;
constexpr ULONG DELIVER = NFCDEP_ACTION_DELIVER;
constexpr ULONG RTOX = NFCDEP_ACTION_RTOX;
constexpr ULONG ANSWER_ATN = NFCDEP_ACTION_ATN;

// Packs one table entry: the next state in the low bits, the side actions above it. ApplyRecovery
// and ApplyAnswer take the state out again with NFCDEP_ACTION_STATE_MASK, so an action bit must
// lie outside that mask.
constexpr ULONG A(ULONG next, ULONG actions)
{
    return actions | next;
}

} // namespace

// Rows by state (what was sent last), columns by event (what came back), in groups: an information PDU with the
// same PNI, with another, a chained one with the same, with another; ACK same, other; NACK same, other; RTOX, ATN;
// an invalid PDU, a failed transfer, no answer in time.
// clang-format off
const ULONG NFCDEP_INITIATOR_TABLE[NFCDEP_STATE_COUNT][NFCDEP_INITIATOR_EVENTS] = {
    // I_SENT
    {A(DONE, DELIVER), A(FAILED, NONE), A(ACK, DELIVER | RESET_RETRY), A(FAILED, NONE),
     A(FAILED, NONE), A(STAY, RECOVERY | RESEND), A(FAILED, NONE), A(FAILED, NONE),
     A(STAY, RTOX), A(ATN, RECOVERY | BY_ATN),
     A(FAILED, NONE), A(NACK, RECOVERY | NACK_LIMIT), A(ATN, RECOVERY | BY_ATN)},
    // CHAINING
    {A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE),
     A(CHAINING, RESET_RETRY), A(STAY, RECOVERY | RESEND), A(FAILED, NONE), A(FAILED, NONE),
     A(STAY, RTOX), A(ATN, RECOVERY | BY_ATN),
     A(FAILED, NONE), A(NACK, RECOVERY | NACK_LIMIT), A(ATN, RECOVERY | BY_ATN)},
    // ACK
    {A(DONE, DELIVER), A(FAILED, NONE), A(ACK, DELIVER | RESET_RETRY), A(FAILED, NONE),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE),
     A(STAY, RTOX), A(ATN, RECOVERY | BY_ATN),
     A(ACK, GIVE_UP | RECOVERY | BY_ACK), A(ACK, RECOVERY | BY_ACK), A(ATN, RECOVERY | BY_ATN)},
    // NACK
    {A(DONE, DELIVER), A(NACK, RECOVERY | NACK_LIMIT), A(ACK, DELIVER | RESET_RETRY), A(NACK, RECOVERY | NACK_LIMIT),
     A(CHAINING, RESET_RETRY), A(STAY, RESET_RETRY | RECOVERY | RESEND), A(FAILED, NONE), A(FAILED, NONE),
     A(FAILED, NONE), A(ATN, RECOVERY | BY_ATN),
     A(NACK, RECOVERY | NACK_LIMIT), A(NACK, RECOVERY | NACK_LIMIT), A(NACK, RECOVERY | NACK_LIMIT)},
    // ATN
    {A(DONE, DELIVER), A(ATN, RECOVERY | BY_ATN), A(ACK, DELIVER | RESET_RETRY), A(ATN, RECOVERY | BY_ATN),
     A(CHAINING, RESET_RETRY), A(STAY, RECOVERY | RESEND), A(FAILED, NONE), A(FAILED, NONE),
     A(FAILED, NONE), A(STAY, RESET_RETRY | RECOVERY | RESEND),
     A(ATN, RECOVERY | BY_ATN), A(ATN, RECOVERY | BY_ATN), A(ATN, RECOVERY | BY_ATN)},
};

// The target answers what the initiator sends; it recovers by sending its saved answer again and never gives up by
// count. A link that went down ends the call; a request repeated after an attention gets the saved answer again.
const ULONG NFCDEP_TARGET_TABLE[NFCDEP_STATE_COUNT][NFCDEP_TARGET_EVENTS] = {
    // I_SENT
    {A(DONE, DELIVER), A(FAILED, NONE), A(ACK, DELIVER | RESET_RETRY), A(FAILED, NONE),
     A(FAILED, NONE), A(STAY, RECOVERY | RESEND), A(STAY, RECOVERY | RESEND), A(STAY, RECOVERY | RESEND),
     A(STAY, RECOVERY | RESEND), A(STAY, ANSWER_ATN),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(DONE, NONE), A(STAY, RESEND)},
    // CHAINING
    {A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE),
     A(CHAINING, RESET_RETRY), A(STAY, RECOVERY | RESEND), A(STAY, RECOVERY | RESEND), A(STAY, RECOVERY | RESEND),
     A(STAY, RECOVERY | RESEND), A(STAY, ANSWER_ATN),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(DONE, NONE), A(STAY, RESEND)},
    // ACK
    {A(DONE, DELIVER), A(FAILED, NONE), A(ACK, DELIVER | RESET_RETRY), A(FAILED, NONE),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE),
     A(STAY, RECOVERY | RESEND), A(STAY, ANSWER_ATN),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(DONE, NONE), A(STAY, RESEND)},
    // NACK
    {A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE),
     A(FAILED, NONE), A(FAILED, NONE),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(DONE, NONE), A(STAY, RESEND)},
    // ATN
    {A(DONE, DELIVER), A(FAILED, NONE), A(ACK, DELIVER | RESET_RETRY), A(FAILED, NONE),
     A(CHAINING, RESET_RETRY), A(STAY, RECOVERY | RESEND), A(STAY, RECOVERY | RESEND), A(STAY, RECOVERY | RESEND),
     A(FAILED, NONE), A(STAY, ANSWER_ATN),
     A(FAILED, NONE), A(FAILED, NONE), A(FAILED, NONE), A(DONE, NONE), A(STAY, RESEND)},
};
// clang-format on

namespace
{

// Keeps the top three bits. A NACK (0x50) therefore masks to the ACK kind 0x40 and an RTOX (0x90)
// to the supervisory kind 0x80; PFB_MI has to be tested as well to tell each pair apart.
constexpr UCHAR PFB_KIND = 0xE0;
constexpr UCHAR PFB_INFORMATION = 0x00;
constexpr UCHAR PFB_ACK = 0x40;
constexpr UCHAR PFB_NACK = 0x50;
constexpr UCHAR PFB_SUPERVISORY = 0x80;
constexpr UCHAR PFB_ATN = 0x80;
constexpr UCHAR PFB_RTOX = 0x90;
constexpr UCHAR PFB_MI = 0x10; // also NACK among ACK/NACK and RTOX among supervisory PDUs
constexpr UCHAR PFB_NAD = 0x08;
constexpr UCHAR PFB_DID = 0x04;
// Packet numbers go on the air modulo 4, while the context counts in a full LONG. Comparisons have
// to go through Pni().
constexpr UCHAR PFB_PNI = 0x03;
constexpr UCHAR DID_MAX = 15;
constexpr UCHAR RTOX_MASK = 0x3F;
constexpr UCHAR RTOX_MAX = 59;
// A little above the 302 microseconds that 4096 carrier cycles last, so the millisecond waits are
// slightly longer than the exact time from NFCDEP_InitiatorRwt100ns.
constexpr ULONG RWT_UNIT_US = 330;
constexpr ULONG RWT_MAX_US = RWT_UNIT_US << NFCDEP_WT_MAX;
// The carrier's frequency and the 256 x 16 carrier cycles that RWT counts at WT 0.
constexpr ULONGLONG CARRIER_HZ = 13560000;
constexpr ULONGLONG RWT_CARRIER_CYCLES = 4096;
constexpr ULONGLONG UNITS_PER_SECOND = 10000000;
// DEP_REQ or DEP_RES in front of every PDU on the air.
constexpr ULONG COMMAND_BYTES = 2;
constexpr ULONG LR_MAX = 3;

PUCHAR SendHalf(PNFCDEP_CONTEXT context)
{
    return context->pduBuffer;
}

// The one buffer of the context holds the PDU to send in its first half and the received PDU in
// its second. Building an answer thus leaves the received PDU intact, which a continuation call
// needs in order to deliver the rest of it.
PUCHAR ReceiveHalf(PNFCDEP_CONTEXT context)
{
    return context->pduBuffer + NFCDEP_PDU_BUFFER_SIZE;
}

// Bytes in front of the payload: the PFB, plus one each for a DID and a NAD that the PFB
// announces. A PFB of 0x04 gives 2, one of 0x0C gives 3.
ULONG HeaderLength(UCHAR pfb)
{
    return 1u + ((pfb & PFB_DID) != 0 ? 1u : 0u) + ((pfb & PFB_NAD) != 0 ? 1u : 0u);
}

bool IsTarget(const NFCDEP_CONTEXT* context)
{
    return context->role == NFCDEP_ROLE_TARGET;
}

PDEVICE_CONTEXT DeviceOf(const NFCDEP_CONTEXT* context)
{
    return context->device != nullptr ? DRV_GetDeviceContext(context->device) : nullptr;
}

// The owner is an untyped pointer whose real type depends on the role. This function and
// TargetStateOf return null for the other role, so that the pointer is not cast to the wrong
// structure.
PTARGET_INFO PeerOf(const NFCDEP_CONTEXT* context)
{
    return context->role == NFCDEP_ROLE_INITIATOR ? static_cast<PTARGET_INFO>(context->owner) : nullptr;
}

PTARGET_MODE_STATE TargetStateOf(const NFCDEP_CONTEXT* context)
{
    return IsTarget(context) ? static_cast<PTARGET_MODE_STATE>(context->owner) : nullptr;
}

LONGLONG Now()
{
    ULONGLONG tick = 0;
    UTIL_GetTick100ns(&tick);
    return static_cast<LONGLONG>(tick);
}

// Records the state being left even when the new one is the same. StartCall uses it to resume a
// listening target, and FinishFailed uses it to see whether an exchange failed out of the
// attention state, so state changes after the start of a call should go through here.
void ChangeState(PNFCDEP_CONTEXT context, LONG state)
{
    context->previousState = static_cast<ULONG>(context->state);
    context->state = state;
}

// Masking also handles the step below zero: a count of 0 minus 1 gives 3.
UCHAR Pni(LONG pni)
{
    return static_cast<UCHAR>(pni & PFB_PNI);
}

// The PFB and DID byte that every PDU starts with; returns the header length.
ULONG PutHeader(PNFCDEP_CONTEXT context, UCHAR pfb)
{
    PUCHAR pdu = SendHalf(context);
    if (context->didInUse != 0)
    {
        pdu[0] = static_cast<UCHAR>(pfb | PFB_DID);
        pdu[1] = context->did;
        return 2;
    }
    pdu[0] = pfb;
    return 1;
}

// The number is the current count. On the initiator JudgePni has already moved it on, so after a
// chained answer numbered 0 the ACK carries 1. On the target the count moves only when the ACK
// goes out, so the ACK carries the number of the request it answers.
void BuildAckNack(PNFCDEP_CONTEXT context, UCHAR pfb)
{
    context->sendPduLength = PutHeader(context, static_cast<UCHAR>(pfb | Pni(context->pni)));
}

// A PDU is limited by what its receiver accepts: a target sends by the initiator's frame size and
// an initiator by the target's.
ULONG PeerFrameSize(const NFCDEP_CONTEXT* context)
{
    return static_cast<ULONG>(IsTarget(context) ? context->initiatorFrameSize : context->targetFrameSize);
}

// FALSE when all of the caller's data has gone into information PDUs.
bool BuildInformationPdu(PNFCDEP_CONTEXT context)
{
    // The marker pointer asks for exactly one PDU without payload, so the number of PDUs built
    // decides when it is done, not the offset. It is not dereferenced, because rest and count are
    // 0 for it.
    const bool empty = context->sendData == NFCDEP_EMPTY_PDU;
    if (empty ? context->pdusBuilt > 0 : context->sendOffset >= context->sendLength)
        return false;
    // Has to agree with the header length that PutHeader writes, since the payload is copied to
    // this offset.
    const ULONG header = context->didInUse != 0 ? 2u : 1u;
    // The smallest frame size (64) leaves room for data behind any header.
    const ULONG room = PeerFrameSize(context) - header - COMMAND_BYTES;
    const ULONG rest = empty ? 0u : context->sendLength - context->sendOffset;
    // With a frame size of 254 and no DID the room is 251 bytes. 300 bytes become a chained PDU of
    // 251 and a last one of 49; exactly 251 bytes fit in one unchained PDU. With
    // NFCDEP_OPTION_MORE_DATA the last one is chained too, because the next call goes on with the
    // same chain.
    const bool chained = rest > room || (context->options & NFCDEP_OPTION_MORE_DATA) != 0;
    const ULONG count = rest > room ? room : rest;

    UCHAR pfb = static_cast<UCHAR>(PFB_INFORMATION | Pni(context->pni));
    if (chained)
        pfb |= PFB_MI;
    PutHeader(context, pfb);
    if (count != 0)
        RtlCopyMemory(SendHalf(context) + header, context->sendData + context->sendOffset, count);
    context->sendPduLength = header + count;
    context->sendOffset += count;
    context->pdusBuilt++;
    context->chaining = chained ? 1 : 0;
    return true;
}

// FALSE when the caller's buffer is full with data still pending.
bool DeliverData(PNFCDEP_CONTEXT context)
{
    const PUCHAR pdu = ReceiveHalf(context);
    context->peerChaining = (pdu[0] & PFB_MI) != 0 ? 1u : 0u;
    // Without a receive buffer there is no room, so a PDU with payload stays pending while an
    // empty one still counts as delivered.
    const ULONG room = context->receiveBuffer != nullptr ? context->receiveCapacity - context->received : 0;
    const ULONG count = context->pendingData < room ? context->pendingData : room;
    if (count != 0)
    {
        // The undelivered bytes are the tail of the received PDU, so the source offset is its
        // length minus what is pending. With a PDU of 100 bytes, 99 pending and room for 40, bytes
        // 1 to 40 are copied; the next call finds 59 pending and goes on at byte 41.
        RtlCopyMemory(context->receiveBuffer + context->received,
                      pdu + context->receivedPduLength - context->pendingData, count);
    }
    context->received += count;
    context->pendingData -= count;
    if (context->pendingData != 0)
        return false;
    context->answerPending = 0;
    return true;
}

NTSTATUS StatusOfEvent(LONG event)
{
    // An event of this range means that a well-formed PDU arrived but did not fit the state, which
    // makes it a protocol error. The check depends on the events from NFCDEP_EVENT_I_SAME to
    // NFCDEP_EVENT_ATN being numbered without a gap.
    if (event >= NFCDEP_EVENT_I_SAME && event <= NFCDEP_EVENT_ATN)
        return STATUS_DEVICE_PROTOCOL_ERROR;
    switch (event)
    {
        case NFCDEP_EVENT_INVALID: return STATUS_DATA_ERROR;
        case NFCDEP_EVENT_FRAME_FAILED: return STATUS_IO_DEVICE_ERROR;
        case NFCDEP_EVENT_TIMEOUT: return STATUS_IO_TIMEOUT;
        default: return STATUS_UNSUCCESSFUL;
    }
}

// Reports the delivered length for failures as well, so the caller can tell how much of its buffer
// was filled before the exchange broke off.
NTSTATUS Finish(PNFCDEP_CONTEXT context, NTSTATUS status, PULONG receivedLength, PULONG statusOut)
{
    if (receivedLength != nullptr)
        *receivedLength = context->received;
    if (statusOut != nullptr)
        *statusOut = context->status;
    return status;
}

// The answer did not fit: the rest waits for a continuation call.
NTSTATUS FinishPending(PNFCDEP_CONTEXT context, PULONG receivedLength, PULONG statusOut)
{
    context->status |= NFCDEP_STATUS_ANSWER_PENDING;
    // Only a caller that passed statusOut can see the pending flag. One without it gets
    // STATUS_BUFFER_TOO_SMALL instead, although the first part of the answer is in its buffer and
    // the rest can still be fetched.
    return Finish(context, statusOut != nullptr ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL, receivedLength, statusOut);
}

// The PNI of a received information, ACK or NACK PDU against ours: the event, and the packet numbering moved on.
LONG JudgePni(PNFCDEP_CONTEXT context, LONG kind)
{
    const PUCHAR pdu = ReceiveHalf(context);
    const UCHAR received = Pni(pdu[0]);
    if (received == Pni(context->pni))
    {
        // The initiator moves on as soon as its number is answered. The target only notes that a
        // step is due: its answer must still carry the request's number, so NFCDEP_ExchangePdu
        // counts on when that answer is sent. A NACK asks for a repetition and causes no step.
        if (!IsTarget(context))
            context->pni++;
        else if (kind != NFCDEP_EVENT_NACK_SAME)
            context->stepPni = 1;
        return kind;
    }
    // Each "same" event is directly followed by its "other" event in the numbering, so adding 1
    // turns one into the other. Renumbering the events would break this without a compile error.
    if (!IsTarget(context))
        return kind + 1;

    // True when the PDU carries the number just before ours: with our count at 2 a received 1
    // qualifies, and with 0 a received 3 does.
    const bool aboutPrevious = Pni(received + 1) == Pni(context->pni);
    const bool savedIsPrevious = Pni(context->savedPdu[0]) == Pni(context->pni - 1) && context->savedLength != 0;
    if (kind == NFCDEP_EVENT_NACK_SAME)
    {
        if (!aboutPrevious)
            return kind;
        // The NACK is about our previous answer: it goes again with its own PNI.
        const bool repeat = context->state == NFCDEP_STATE_START && savedIsPrevious;
        // The step back is undone when the saved answer goes out. With the count at 2 and a NACK
        // for 1, it drops to 1 here and NFCDEP_ExchangePdu raises it to 2 again, so the next new
        // request is still expected with 2.
        context->pni--;
        context->stepPni = 1;
        return repeat ? NFCDEP_EVENT_REPEATED : kind;
    }
    if ((context->previousEvent == NFCDEP_EVENT_ATN || context->state == NFCDEP_STATE_ATN) && aboutPrevious)
    {
        // The initiator repeats its previous request after an attention: it is not delivered twice.
        context->pni--;
        context->stepPni = 1;
        // Dropping the length and the pending payload keeps the repeated request away from the
        // caller, who already received it the first time.
        context->receivedPduLength = 0;
        context->answerPending = 0;
        context->pendingData = 0;
        if ((kind == NFCDEP_EVENT_I_SAME || kind == NFCDEP_EVENT_ACK_SAME) && savedIsPrevious)
            return NFCDEP_EVENT_REPEATED;
        return kind;
    }
    if (context->adoptPni != 0)
    {
        // Takes over the peer's number by replacing only the two low bits: a count of 5 and a
        // received 3 give 7. The PDU then counts as being in sequence.
        context->pni = (context->pni & ~static_cast<LONG>(PFB_PNI)) | received;
        context->stepPni = 1;
        return kind;
    }
    context->stepPni = 0;
    return kind + 1;
}

void SetTiming(PNFCDEP_CONTEXT context, UCHAR to)
{
    // The clamped value is kept as well as the resulting time, because NFCDEP_ComputeRwt is called
    // again with it for each extension.
    context->wt = to > NFCDEP_WT_MAX ? static_cast<UCHAR>(NFCDEP_WT_MAX) : to;
    context->rwtMs = static_cast<LONG>(NFCDEP_ComputeRwt(context->wt, 0));
}

// Both sides' LR, each lowered to the one a PSL agreed when there was one.
void SetFrameSizes(PNFCDEP_CONTEXT context, UCHAR lri, UCHAR lrt, bool agreed, UCHAR agreedLr)
{
    // An agreed value can only lower a side's LR. With 3 and 2 on the two sides, an agreed 1 gives
    // 128 bytes for both, while an agreed 3 changes nothing.
    context->lri = agreed && agreedLr < lri ? agreedLr : lri;
    context->lrt = agreed && agreedLr < lrt ? agreedLr : lrt;
    context->initiatorFrameSize = static_cast<LONG>(NFCDEP_FrameSize(context->lri));
    context->targetFrameSize = static_cast<LONG>(NFCDEP_FrameSize(context->lrt));
}

} // namespace

ULONG NFCDEP_FrameSize(UCHAR lr)
{
    return NFCDEP_LR_TABLE[lr > LR_MAX ? LR_MAX : lr];
}

// The response waiting time in milliseconds, doubled for each step of wt and multiplied by rtox
// when that is not 0. Both arguments are clamped rather than refused, and an extended time is
// capped at the time of the largest WT.
ULONG NFCDEP_ComputeRwt(UCHAR wt, UCHAR rtox)
{
    if (wt > NFCDEP_WT_MAX)
        wt = NFCDEP_WT_MAX;
    if (rtox > RTOX_MAX)
        rtox = RTOX_MAX;
    ULONG us = RWT_UNIT_US << wt;
    if (rtox != 0)
    {
        us *= rtox;
        if (us > RWT_MAX_US)
            us = RWT_MAX_US;
    }
    // Rounds up so that a short time does not become a wait of 0: 330 microseconds give 1 ms, and
    // 2640 at WT 3 give 3 ms.
    return (us + 999) / 1000;
}

ULONGLONG NFCDEP_InitiatorRwt100ns(UCHAR wt)
{
    if (wt > NFCDEP_WT_MAX)
        wt = NFCDEP_WT_MAX;
    // Multiplying before dividing keeps the precision, and the 64-bit operands hold the product.
    // WT 0 gives 40960000000 / 13560000 = 3020 units, about 302 microseconds.
    return (RWT_CARRIER_CYCLES << wt) * UNITS_PER_SECOND / CARRIER_HZ;
}

NTSTATUS NFCDEP_InitInitiatorContext(PNFCDEP_CONTEXT context, PTARGET_INFO peer, WDFDEVICE device,
                                     PCLIENT_RECORD client)
{
    if (context == nullptr || peer == nullptr || device == nullptr || client == nullptr || peer->bNfcDepCapable == 0)
        return STATUS_INVALID_PARAMETER;
    // Clearing the whole record also starts the packet numbers at 0 and drops a saved PDU and a
    // pending answer, so this must not run in the middle of a session with the same peer.
    RtlZeroMemory(context, sizeof(*context));
    context->role = NFCDEP_ROLE_INITIATOR;
    context->device = device;
    context->client = client;
    context->owner = peer;
    context->serial = peer->ulDetectSerial;

    const ULONG optionsA = DRV_GetDeviceContext(device)->config.cardOptionsA;
    // A field of 0 in the option word still allows two recoveries, and each step of the field adds
    // one.
    context->nackRetryLimit = 2 + static_cast<LONG>((optionsA >> NFCDEP_A_NACK_RETRY_SHIFT) & NFCDEP_A_RETRY_MASK);
    context->retryLimit = 2 + static_cast<LONG>((optionsA >> NFCDEP_A_RETRY_SHIFT) & NFCDEP_A_RETRY_MASK);

    // The card record's general fields supply the NFC-DEP parameters here: ucCid the DID, ucFwi
    // the waiting time and ucFsdi the initiator's LR. A DID of 0 means that PDUs carry no DID byte
    // at all.
    context->did = peer->ucCid;
    context->didInUse = context->did != 0 ? 1u : 0u;
    context->nadInUse = 0;
    SetTiming(context, peer->ucFwi);
    const UCHAR* lr = CARD_NfcDepLrBytes(peer);
    // The second LR byte counts only after the rates were changed; until then each side keeps its
    // own LR.
    SetFrameSizes(context, peer->ucFsdi, lr[0], peer->bRatesChanged != 0, lr[1]);
    return STATUS_SUCCESS;
}

NTSTATUS NFCDEP_InitTargetContext(PNFCDEP_CONTEXT context, PTARGET_MODE_STATE targetState, WDFDEVICE device,
                                  PCLIENT_RECORD client)
{
    if (context == nullptr || targetState == nullptr || device == nullptr || client == nullptr)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(context, sizeof(*context));
    context->role = NFCDEP_ROLE_TARGET;
    context->device = device;
    context->client = client;
    context->owner = targetState;
    // Ties the context to this activation of the target. The initiator stores the detection serial
    // of its card in the same field.
    context->serial = ReadULongNoFence(&targetState->activationSerial);
    context->targetTransport = &NFCDEP_TARGET_MODE_TRANSPORT;
    context->adoptPni = (DRV_GetDeviceContext(device)->config.cardOptionsB & NFCDEP_B_ADOPT_PNI) != 0 ? 1u : 0u;
    context->did = targetState->link.did;
    context->didInUse = context->did != 0 ? 1u : 0u;
    SetTiming(context, targetState->link.to);
    // As for the initiator, the agreed value (here fsl) is applied only once parameters were
    // received.
    SetFrameSizes(context, targetState->link.lri, targetState->link.lrt, targetState->link.parametersReceived != 0,
                  targetState->link.fsl);
    return STATUS_SUCCESS;
}

ULONG NFCDEP_NextAction(const NFCDEP_CONTEXT* context, LONG state, LONG event)
{
    // Rows and columns start at 1 in the numbering, hence the minus 1 below. State 0 has no row.
    // The target table has two more columns than the initiator's, for a link that went down and
    // for a repeated request, so the upper bound of the event depends on the role.
    if (context == nullptr || state < 1 || state > NFCDEP_STATE_COUNT || event < 1)
        return 0;
    if (IsTarget(context))
        return event <= NFCDEP_TARGET_EVENTS ? NFCDEP_TARGET_TABLE[state - 1][event - 1] : 0;
    return event <= NFCDEP_INITIATOR_EVENTS ? NFCDEP_INITIATOR_TABLE[state - 1][event - 1] : 0;
}

// Judges the form of a PDU and leaves the packet number aside: information, ACK and NACK PDUs come
// back as their "same" event and JudgePni decides later. The pointer must be at the PFB, without
// the two command bytes.
LONG NFCDEP_ClassifyPdu(const NFCDEP_CONTEXT* context, const UCHAR* pdu, ULONG length)
{
    if (context == nullptr || pdu == nullptr || length == 0)
        return NFCDEP_EVENT_INVALID;
    const UCHAR pfb = pdu[0];
    // The DID must match in both directions: a PDU with one is refused when none is in use, and
    // one without it, or with a different one, is refused when a DID is in use. The length check
    // comes before the read of the second byte.
    if (context->didInUse == 0)
    {
        if ((pfb & PFB_DID) != 0)
            return NFCDEP_EVENT_INVALID;
    }
    else if ((pfb & PFB_DID) == 0 || length < 2 || pdu[1] > DID_MAX || pdu[1] != context->did)
        return NFCDEP_EVENT_INVALID;
    const ULONG header = HeaderLength(pfb);
    if (length < header)
        return NFCDEP_EVENT_INVALID;

    if ((pfb & PFB_KIND) == PFB_INFORMATION)
    {
        if ((pfb & PFB_NAD) != 0)
            return NFCDEP_EVENT_INVALID;
        return (pfb & PFB_MI) != 0 ? NFCDEP_EVENT_I_CHAINED_SAME : NFCDEP_EVENT_I_SAME;
    }
    // An ACK or NACK has no payload, so any byte after the header makes it invalid. Only a target
    // accepts a NACK, because only the initiator asks for repetitions with it.
    if ((pfb & PFB_KIND) == PFB_ACK && length == header)
    {
        if ((pfb & PFB_MI) == 0)
            return NFCDEP_EVENT_ACK_SAME;
        return IsTarget(context) ? NFCDEP_EVENT_NACK_SAME : NFCDEP_EVENT_INVALID;
    }
    if ((pfb & PFB_KIND) == PFB_SUPERVISORY)
    {
        // An RTOX has exactly one value byte after its header and an attention has none. Because
        // of this check ApplyAnswer can read the value byte without looking at the length again.
        if ((pfb & PFB_MI) != 0 && length == header + 1)
            return NFCDEP_EVENT_RTOX;
        if ((pfb & PFB_MI) == 0 && length == header)
            return NFCDEP_EVENT_ATN;
    }
    return NFCDEP_EVENT_INVALID;
}

// Overwrites the send half and returns the PDU length. For an unknown kind it returns 0 and leaves
// the buffer and the stored length as they were.
ULONG NFCDEP_BuildSupervisoryPdu(PNFCDEP_CONTEXT context, ULONG kind, UCHAR value)
{
    if (context == nullptr)
        return 0;
    if (kind == NFCDEP_SUPERVISORY_RTOX)
    {
        const ULONG header = PutHeader(context, PFB_RTOX);
        SendHalf(context)[header] = value;
        context->sendPduLength = header + 1;
    }
    else if (kind == NFCDEP_SUPERVISORY_ATN)
        context->sendPduLength = PutHeader(context, PFB_ATN);
    else
        return 0;
    return context->sendPduLength;
}

ULONG NFCDEP_BuildRtoxPdu(PNFCDEP_CONTEXT context, UCHAR value)
{
    return NFCDEP_BuildSupervisoryPdu(context, NFCDEP_SUPERVISORY_RTOX, value);
}

// True when the last call stopped with part of an answer undelivered. These are the conditions
// under which CheckCall takes a call without data as a continuation, apart from that call's own
// buffer and options.
BOOLEAN NFCDEP_CanReceive(const NFCDEP_CONTEXT* context)
{
    return context != nullptr && context->device != nullptr && context->state == NFCDEP_STATE_DONE &&
           (context->action & NFCDEP_ACTION_DELIVER) != 0 && context->answerPending != 0;
}

BOOLEAN NFCDEP_HasReceiveBuffer(const NFCDEP_CONTEXT* context)
{
    return NFCDEP_CanReceive(context) && context->receiveBuffer != nullptr && context->receiveCapacity != 0;
}

// Picks the time to wait, makes the transfer for the role and then updates the two limits. The
// receivedLength pointer must not be null here. A limit that ran out in an earlier exchange gives
// STATUS_IO_TIMEOUT without touching the link.
NTSTATUS NFCDEP_SendPdu(PNFCDEP_CONTEXT context, const UCHAR* pdu, ULONG length, PUCHAR receiveBuffer,
                        ULONG receiveCapacity, PULONG receivedLength)
{
    *receivedLength = 0;
    ULONG waitMs = 0;
    // While our own chain is going out the peer only acknowledges, so the normal waiting time
    // applies even when a first-response limit is set. That limit governs the wait for the real
    // answer.
    if (context->firstResponseActive == 0 || context->chaining != 0)
    {
        waitMs = static_cast<ULONG>(context->rwtMs);
        // A granted extension holds for one wait only. BuildNextPdu has already copied the value
        // into the RTOX answer at this point, so it can be cleared.
        if (context->pendingRtox != 0)
        {
            waitMs = NFCDEP_ComputeRwt(context->wt, context->pendingRtox);
            context->pendingRtox = 0;
        }
    }
    else
    {
        if (context->firstResponseExpired != 0)
            return STATUS_IO_TIMEOUT;
        waitMs = UTIL_GetRemainingTimeout(static_cast<ULONG>(context->firstResponseLeftMs),
                                          reinterpret_cast<const ULONGLONG*>(&context->firstResponseStart));
    }
    if (context->overallActive != 0)
    {
        // NFCDEP_ExchangePdu turns this status into a timeout event. The initiator then uses up
        // its remaining retries without further traffic, and the target fails at once.
        if (context->overallExpired != 0)
            return STATUS_IO_TIMEOUT;
        const ULONG left = UTIL_GetRemainingTimeout(context->overallLimitMs,
                                                    reinterpret_cast<const ULONGLONG*>(&context->overallStart));
        if (left < waitMs)
            waitMs = left;
    }

    NTSTATUS status;
    if (IsTarget(context))
        status =
            context->targetTransport->Transfer(DeviceOf(context), TargetStateOf(context), pdu, length, receiveBuffer,
                                               receiveCapacity, receivedLength, nullptr, waitMs, context->client);
    else
        status = NFCDEP_DepExchange(DeviceOf(context), PeerOf(context), pdu, length, receiveBuffer, receiveCapacity,
                                    receivedLength, waitMs);

    // The limits count from their start without restarting the clock, so that short exchanges add up.
    if (context->firstResponseActive != 0 && context->firstResponseExpired == 0)
    {
        if (context->chaining != 0)
            context->firstResponseStart = Now(); // the request's own chain does not count
        else if (NT_SUCCESS(status) && *receivedLength != 0 && (receiveBuffer[0] & PFB_KIND) == PFB_INFORMATION)
            context->firstResponseActive = 0;
        else if (UTIL_GetRemainingTimeout(static_cast<ULONG>(context->firstResponseLeftMs),
                                          reinterpret_cast<const ULONGLONG*>(&context->firstResponseStart)) == 0)
            context->firstResponseExpired = 1;
    }
    if (context->overallActive != 0 && context->overallExpired == 0 &&
        UTIL_GetRemainingTimeout(context->overallLimitMs, reinterpret_cast<const ULONGLONG*>(&context->overallStart)) ==
            0)
        context->overallExpired = 1;
    return status;
}

// Sends one PDU and returns the event that came of it. The order matters: the PDU is saved or
// restored first, then the target's number moves on, and the answer is judged after that against
// the new number.
LONG NFCDEP_ExchangePdu(PNFCDEP_CONTEXT context, BOOLEAN resend)
{
    PUCHAR send = SendHalf(context);
    if (resend)
    {
        if (context->savedLength != 0)
        {
            RtlCopyMemory(send, context->savedPdu, context->savedLength);
            context->sendPduLength = context->savedLength;
        }
        const bool informationState =
            context->savedState == NFCDEP_STATE_I_SENT || context->savedState == NFCDEP_STATE_CHAINING;
        // Both the chaining flag and the state are put back as they were when the PDU first went
        // out, since an attention or a NACK may have changed the state since. The restored state
        // then picks the table row for the answer.
        context->chaining = informationState && (context->savedPdu[0] & PFB_MI) != 0 ? 1 : 0;
        ChangeState(context, static_cast<LONG>(context->savedState));
    }
    else if (context->sendPduLength != 0 && context->state >= NFCDEP_STATE_I_SENT &&
             context->state <= NFCDEP_STATE_ACK &&
             ((send[0] & PFB_KIND) == PFB_INFORMATION || (send[0] & (PFB_KIND | PFB_MI)) == PFB_ACK))
    {
        RtlCopyMemory(context->savedPdu, send, context->sendPduLength);
        context->savedLength = context->sendPduLength;
        context->savedState = static_cast<ULONG>(context->state);
    }
    context->answerPending = 0;
    context->pendingData = 0;

    // The target's answer carries the PNI of the request it answers; the count moves on as it goes out.
    if (IsTarget(context) && context->stepPni != 0 && context->sendPduLength != 0 &&
        ((send[0] & PFB_KIND) == PFB_INFORMATION || (send[0] & PFB_KIND) == PFB_ACK))
    {
        // The header was already built with the old number, so this changes what is expected next:
        // after answering request 1 with number 1, the count is 2 when the next request is judged.
        context->stepPni = 0;
        context->pni++;
    }

    PUCHAR answer = ReceiveHalf(context);
    ULONG length = 0;
    const NTSTATUS status = NFCDEP_SendPdu(context, context->sendPduLength != 0 ? send : nullptr,
                                           context->sendPduLength, answer, NFCDEP_PDU_BUFFER_SIZE, &length);
    context->receivedPduLength = length > NFCDEP_PDU_BUFFER_SIZE ? NFCDEP_PDU_BUFFER_SIZE : length;
    // Tested before the transfer status, so a lost link is reported as such and not as a failed
    // frame. The target table ends the call with it instead of treating it as an error.
    if (IsTarget(context) && context->targetTransport->IsLinkDown(TargetStateOf(context)))
        return NFCDEP_EVENT_LINK_DOWN;
    if (!NT_SUCCESS(status))
        return status == STATUS_IO_TIMEOUT ? NFCDEP_EVENT_TIMEOUT : NFCDEP_EVENT_FRAME_FAILED;

    const LONG kind = NFCDEP_ClassifyPdu(context, answer, context->receivedPduLength);
    if (kind == NFCDEP_EVENT_INVALID)
        return kind;
    // Must be set before JudgePni runs, which clears it again for a request that was already
    // delivered. An RTOX counts its value byte here too; ApplyAnswer clears the pending flag for
    // it.
    context->pendingData = context->receivedPduLength - HeaderLength(answer[0]);
    // An information PDU without payload is pending as well until DeliverData has handled it,
    // because its chaining bit still has to be taken over.
    context->answerPending =
        context->pendingData != 0 || kind == NFCDEP_EVENT_I_SAME || kind == NFCDEP_EVENT_I_CHAINED_SAME ? 1u : 0u;
    if (kind == NFCDEP_EVENT_I_SAME || kind == NFCDEP_EVENT_I_CHAINED_SAME || kind == NFCDEP_EVENT_ACK_SAME ||
        kind == NFCDEP_EVENT_NACK_SAME)
        return JudgePni(context, kind);
    return kind;
}

namespace
{

// What building the next PDU came to.
enum class NextPdu
{
    Built,
    CallEnds, // the caller's data goes on in a later call: this one is done
    AllDone,  // everything is sent and the peer's answer is complete
    ReceiveOnly,
};

// The arguments of a call against the context.
NTSTATUS CheckCall(const NFCDEP_CONTEXT* context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                   ULONG receiveCapacity, ULONG options, bool* hasData, bool* continuation)
{
    if (context == nullptr || context->device == nullptr || context->client == nullptr ||
        (sendLength != 0 && sendData == nullptr) || (receiveCapacity != 0 && receiveBuffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    *hasData = sendData != nullptr && (sendLength != 0 || sendData == NFCDEP_EMPTY_PDU);
    *continuation = !*hasData && context->answerPending != 0;
    if (*continuation)
    {
        if (receiveBuffer == nullptr || receiveCapacity == 0 || options != 0 || context->state != NFCDEP_STATE_DONE ||
            (context->action & NFCDEP_ACTION_DELIVER) == 0)
            return STATUS_INVALID_PARAMETER;
    }
    else if (!*hasData && !IsTarget(context))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// The run-time part starts afresh unless the call keeps the protocol state or continues an answer. The packet
// numbers survive in both roles, and the target keeps its saved answer for a request repeated after an attention.
VOID StartCall(PNFCDEP_CONTEXT context, bool hasData, bool continuation, bool* receiveOnly)
{
    *receiveOnly = false;
    if ((context->options & NFCDEP_OPTION_KEEP_STATE) != 0 || continuation)
        return;
    if (!IsTarget(context))
    {
        // The position of a field in NFCDEP_CONTEXT decides its lifetime on the initiator:
        // everything from state to the end is cleared here. A field that has to outlive a call
        // must be declared before state.
        const size_t start = offsetof(NFCDEP_CONTEXT, state);
        RtlZeroMemory(reinterpret_cast<PUCHAR>(context) + start, sizeof(*context) - start);
        return;
    }
    if (hasData)
        context->state = NFCDEP_STATE_START;
    else
    {
        // A listening target takes up the state it was in before the last call ended, so that the
        // incoming request is looked up in the right table row. If that state was itself a final
        // one, the row for a sent information PDU is used.
        const LONG previous = static_cast<LONG>(context->previousState);
        context->state = previous >= NFCDEP_STATE_DONE ? NFCDEP_STATE_I_SENT : previous;
        *receiveOnly = true;
    }
    context->action = 0;
    context->retryCount = 0;
    context->sendPduLength = 0;
    context->chaining = 0;
}

// A limit of 0 means no limit. Both clocks start at the same moment, and this has to follow
// StartCall, which may clear the run-time part of the context.
VOID StartLimits(PNFCDEP_CONTEXT context, ULONG firstResponseLimitMs, ULONG overallLimitMs)
{
    const LONGLONG now = Now();
    context->firstResponseActive = firstResponseLimitMs != 0 ? 1 : 0;
    context->firstResponseLeftMs = static_cast<LONG>(firstResponseLimitMs);
    context->firstResponseStart = now;
    context->firstResponseExpired = 0;
    context->overallActive = overallLimitMs != 0 ? 1u : 0u;
    context->overallLimitMs = overallLimitMs;
    context->overallStart = now;
    context->overallExpired = 0;
}

// The next information PDU of the caller's data; once it is all sent, ACK while the peer still chains its answer.
NextPdu BuildDataPdu(PNFCDEP_CONTEXT context)
{
    if (BuildInformationPdu(context))
    {
        ChangeState(context, context->chaining != 0 ? NFCDEP_STATE_CHAINING : NFCDEP_STATE_I_SENT);
        return NextPdu::Built;
    }
    // The state stays at chaining here. A later call with NFCDEP_OPTION_KEEP_STATE therefore goes
    // on with the same chain instead of starting a new one.
    if ((context->options & NFCDEP_OPTION_MORE_DATA) != 0)
        return NextPdu::CallEnds;
    if (context->peerChaining != 0)
    {
        ChangeState(context, NFCDEP_STATE_ACK);
        BuildAckNack(context, PFB_ACK);
        return NextPdu::Built;
    }
    ChangeState(context, NFCDEP_STATE_DONE);
    return NextPdu::AllDone;
}

// The PDU that the state and the last action call for.
NextPdu BuildNextPdu(PNFCDEP_CONTEXT context, ULONG last, bool receiveOnly)
{
    // With a length of 0 NFCDEP_ExchangePdu passes a null PDU and only waits for the peer. State 0
    // has no row in the table, so it is left first.
    if (receiveOnly)
    {
        if (context->state == NFCDEP_STATE_START)
            ChangeState(context, NFCDEP_STATE_I_SENT);
        context->sendPduLength = 0;
        return NextPdu::ReceiveOnly;
    }
    // Nothing is built for a resend: NFCDEP_ExchangePdu copies the saved PDU over the send half.
    if ((last & NFCDEP_ACTION_RESEND) != 0)
        return NextPdu::Built;
    // These two actions are tested before the state because their table entries keep the state.
    // Judged by the state alone, the peer's request for time or its attention would go unanswered.
    if ((last & NFCDEP_ACTION_RTOX) != 0)
        NFCDEP_BuildSupervisoryPdu(context, NFCDEP_SUPERVISORY_RTOX, context->pendingRtox);
    else if ((last & NFCDEP_ACTION_ATN) != 0)
        NFCDEP_BuildSupervisoryPdu(context, NFCDEP_SUPERVISORY_ATN, 0);
    else if (context->state == NFCDEP_STATE_START || context->state == NFCDEP_STATE_CHAINING)
        return BuildDataPdu(context);
    else if (context->state == NFCDEP_STATE_ACK)
        BuildAckNack(context, PFB_ACK);
    else if (context->state == NFCDEP_STATE_NACK)
        BuildAckNack(context, PFB_NACK);
    else
        NFCDEP_BuildSupervisoryPdu(context, NFCDEP_SUPERVISORY_ATN, 0);
    return NextPdu::Built;
}

// A recovery step counts against the initiator's retries; past them, or when the peer gave up its chain, the
// exchange fails. The target never counts: its initiator leads the recovery.
ULONG ApplyRecovery(PNFCDEP_CONTEXT context, ULONG action)
{
    // The reset comes first, so an entry with both bits counts this recovery as the first of a new
    // series.
    if ((action & NFCDEP_ACTION_RESET_RETRY) != 0)
        context->retryCount = 0;
    if ((action & NFCDEP_ACTION_GIVE_UP) != 0 && context->peerChaining == 0)
        return NFCDEP_STATE_FAILED;
    if (IsTarget(context))
        return action & NFCDEP_ACTION_STATE_MASK;
    const LONG limit = (action & NFCDEP_ACTION_NACK_LIMIT) != 0 ? context->nackRetryLimit : context->retryLimit;
    // With a limit of 2, two recoveries in a row go ahead and the third fails the exchange. The
    // second counter is not touched by the reset above, which bounds a peer that keeps alternating
    // between resets and faults.
    if (static_cast<LONG>(++context->retryCount) > limit || ++context->recoveryTotal > NFCDEP_MAX_RECOVERIES_PER_CALL)
        return NFCDEP_STATE_FAILED;
    return action & NFCDEP_ACTION_STATE_MASK;
}

// The peer answered in turn: its data goes to the caller, or its timeout extension is granted. A peer that chains
// empty PDUs or extends past the bound stalls the exchange.
ULONG ApplyAnswer(PNFCDEP_CONTEXT context, ULONG action, bool* peerStalls)
{
    ULONG next = action & NFCDEP_ACTION_STATE_MASK;
    if ((action & NFCDEP_ACTION_DELIVER) != 0)
    {
        // Must be read before DeliverData, which lowers pendingData to 0 for every PDU that fits
        // and would make each chained one look empty.
        const bool emptyChained = context->pendingData == 0 && (ReceiveHalf(context)[0] & PFB_MI) != 0;
        if (!DeliverData(context))
            next = NFCDEP_STATE_DONE;
        context->emptyChainedCount = emptyChained ? context->emptyChainedCount + 1 : 0;
        // Anything but an empty chained PDU counts as progress, so a long answer over a poor link
        // can take more recoveries in total than the bound.
        if (!emptyChained)
            context->recoveryTotal = 0;
        if (context->emptyChainedCount >= NFCDEP_MAX_EMPTY_CHAINED_PDUS)
        {
            *peerStalls = true;
            next = NFCDEP_STATE_FAILED;
        }
    }
    else if ((action & NFCDEP_ACTION_RTOX) != 0)
    {
        const PUCHAR pdu = ReceiveHalf(context);
        context->pendingRtox = static_cast<UCHAR>(pdu[HeaderLength(pdu[0])] & RTOX_MASK);
        context->answerPending = 0;
        // The plain waiting time is added even for a value of 0, so repeated requests reach the
        // bound whatever value they carry.
        context->rtoxTotalMs += NFCDEP_ComputeRwt(context->wt, context->pendingRtox);
        // With an overall limit running, the clock in NFCDEP_SendPdu already ends the exchange, so
        // the sum is checked only without one.
        if (context->overallActive == 0 && context->rtoxTotalMs > NFCDEP_MAX_RTOX_TOTAL_MS)
        {
            *peerStalls = true;
            next = NFCDEP_STATE_FAILED;
        }
    }
    if ((action & NFCDEP_ACTION_RESET_RETRY) != 0)
        context->retryCount = 0;
    return next;
}

ULONG ApplyAction(PNFCDEP_CONTEXT context, ULONG action, bool* peerStalls)
{
    if ((action & NFCDEP_ACTION_RECOVERY) != 0)
        return ApplyRecovery(context, action);
    return ApplyAnswer(context, action, peerStalls);
}

// A failed exchange reports what made it fail: the stall, or the event that decided it (the one before the
// attention when the failure followed one). The peer's stage stays as it is.
NTSTATUS FinishFailed(PNFCDEP_CONTEXT context, bool peerStalls, PULONG receivedLength, PULONG statusOut)
{
    if (IsTarget(context))
        (void)context->targetTransport->ConsumeReceivedFlag(DeviceOf(context), TargetStateOf(context));
    if (peerStalls)
    {
        // Two things can stall an exchange, and the sum of the extensions tells them apart: above
        // its bound the peer asked for too much time, otherwise it chained too many empty PDUs.
        const bool waited = context->rtoxTotalMs > NFCDEP_MAX_RTOX_TOTAL_MS;
        return Finish(context, waited ? STATUS_IO_TIMEOUT : STATUS_DEVICE_PROTOCOL_ERROR, receivedLength, statusOut);
    }
    // The event before the last one is used when the exchange failed out of the attention state.
    const LONG deciding = context->previousState == NFCDEP_STATE_ATN ? context->previousEvent : context->event;
    return Finish(context, StatusOfEvent(deciding), receivedLength, statusOut);
}

NTSTATUS FinishExchange(PNFCDEP_CONTEXT context, bool peerStalls, PULONG receivedLength, PULONG statusOut)
{
    if (context->state != NFCDEP_STATE_DONE)
        return FinishFailed(context, peerStalls, receivedLength, statusOut);
    // The final state alone does not prove that the answer is complete, since ApplyAnswer also
    // uses it when the buffer is full. The pending flag makes the difference.
    if ((context->action & NFCDEP_ACTION_DELIVER) != 0 && context->answerPending != 0)
        return FinishPending(context, receivedLength, statusOut);
    return Finish(context, STATUS_SUCCESS, receivedLength, statusOut);
}

} // namespace

// Runs one call from its argument check to a final state. Without data it fetches the rest of a
// pending answer, or lets a target wait for a request. The context is used without a lock here, so
// two calls must not run on it at once.
NTSTATUS NFCDEP_Exchange(PNFCDEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                         ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                         ULONG firstResponseLimitMs, ULONG overallLimitMs)
{
    if (receivedLength != nullptr)
        *receivedLength = 0;
    if (statusOut != nullptr)
        *statusOut = 0;
    bool hasData = false;
    bool continuation = false;
    // Comes before any change to the context, so a refused call leaves a pending answer available
    // for a correct one.
    const NTSTATUS checked =
        CheckCall(context, sendData, sendLength, receiveBuffer, receiveCapacity, options, &hasData, &continuation);
    if (!NT_SUCCESS(checked))
        return checked;
    context->options = options;
    bool receiveOnly = false;
    StartCall(context, hasData, continuation, &receiveOnly);
    StartLimits(context, firstResponseLimitMs, overallLimitMs);
    // Stored before StartCall because that reads the options, and again here because it may clear
    // them together with the other run-time fields.
    context->options = options;
    context->sendData = hasData ? sendData : nullptr;
    context->sendLength = hasData ? sendLength : 0;
    context->sendOffset = 0;
    context->pdusBuilt = 0;
    context->receiveBuffer = receiveBuffer;
    context->receiveCapacity = receiveCapacity;
    context->received = 0;
    context->status = continuation ? NFCDEP_STATUS_CONTINUED : 0u;
    // The bounds on extensions, empty PDUs and recoveries apply to one call, so they start at 0
    // even when the protocol state is kept.
    context->rtoxTotalMs = 0;
    context->emptyChainedCount = 0;
    context->recoveryTotal = 0;
    if (continuation)
    {
        if (!DeliverData(context))
            return FinishPending(context, receivedLength, statusOut);
        // The action word is still the one of the PDU that did not fit. For a last PDU it names
        // the final state and the loop is skipped; for a chained one it names the ACK state and
        // the loop acknowledges it and fetches more.
        const ULONG next = context->action & NFCDEP_ACTION_STATE_MASK;
        if (next != NFCDEP_ACTION_STAY)
            ChangeState(context, static_cast<LONG>(next));
    }

    bool peerStalls = false;
    // Relies on the done and failed states being numbered above all the others.
    while (context->state < NFCDEP_STATE_DONE)
    {
        const ULONG last = context->action;
        const NextPdu built = BuildNextPdu(context, last, receiveOnly);
        receiveOnly = false;
        if (built == NextPdu::CallEnds)
            return Finish(context, STATUS_SUCCESS, receivedLength, statusOut);
        if (built == NextPdu::AllDone)
            break;
        // JudgePni looks at the previous event to recognise a request repeated after an attention,
        // so it has to be moved over before the exchange overwrites it.
        context->previousEvent = context->event;
        context->event = NFCDEP_ExchangePdu(context, (last & NFCDEP_ACTION_RESEND) != 0 && built == NextPdu::Built);
        // Looked up with the state as it is after the exchange, because a resend has put the saved
        // state back.
        context->action = NFCDEP_NextAction(context, context->state, context->event);
        if (context->action == 0)
            continue;
        const ULONG next = ApplyAction(context, context->action, &peerStalls);
        if (next != NFCDEP_ACTION_STAY)
            ChangeState(context, static_cast<LONG>(next));
    }
    return FinishExchange(context, peerStalls, receivedLength, statusOut);
}

namespace
{

// Shared body of the two public calls: checks that the current card is in NFC-DEP, prepares the
// pass-through channel for the expected answer time, refreshes the context if needed and runs the
// exchange without a first-response limit.
NTSTATUS TransceiveCurrent(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                           ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                           PCLIENT_RECORD client, ULONG overallLimitMs)
{
    if (receivedLength != nullptr)
        *receivedLength = 0;
    if (device == nullptr || client == nullptr || device->worker.currentCard.bNfcDepActive == 0)
        return STATUS_INVALID_PARAMETER;
    PTARGET_INFO peer = &device->worker.currentCard;
    NTSTATUS status = PASS_PrepareExchange(device, client, peer->ulFwtMs * 4 + NFCDEP_PREPARE_EXTRA_MS);
    if (!NT_SUCCESS(status))
        return status;
    if (ReadNoFence(&client->pass.lastError) != 0)
        return STATUS_IO_DEVICE_ERROR;
    PNFCDEP_CONTEXT context = &device->worker.nfcDepInitiator;
    // The context is reused only while role, device, client, card and detection serial all match,
    // which keeps the packet number going between calls. The serial is needed because the current
    // card is always the same record, so its address doesn't change when a new card is detected.
    if (context->role != NFCDEP_ROLE_INITIATOR || context->device != device->device || context->client != client ||
        context->owner != peer || context->serial != peer->ulDetectSerial)
    {
        (void)NFCDEP_InitInitiatorContext(context, peer, device->device, client);
        peer->pNfcDepContext = context;
    }
    return NFCDEP_Exchange(context, sendData, sendLength, receiveBuffer, receiveCapacity, receivedLength, options,
                           statusOut, 0, overallLimitMs);
}

} // namespace

NTSTATUS NFCDEP_TransceiveCurrent(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                                  ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                                  PCLIENT_RECORD client)
{
    // An overall limit of 0 leaves the exchange bounded by the retry limits and the cap on timeout
    // extensions alone.
    return TransceiveCurrent(device, sendData, sendLength, receiveBuffer, receiveCapacity, receivedLength, options,
                             statusOut, client, 0);
}

NTSTATUS NFCDEP_TransceiveCurrentTimed(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength,
                                       PUCHAR receiveBuffer, ULONG receiveCapacity, PULONG receivedLength,
                                       ULONG options, PULONG statusOut, PCLIENT_RECORD client, ULONG overallLimitMs)
{
    // The limit covers the whole call, chaining and recoveries included, and not each PDU.
    return TransceiveCurrent(device, sendData, sendLength, receiveBuffer, receiveCapacity, receivedLength, options,
                             statusOut, client, overallLimitMs);
}

/*
 * Runs the reader's side of the ISO/IEC 14443-4 block protocol: it cuts a caller's data into
 * I-blocks, collects the card's answer and recovers from lost or damaged blocks. A context is
 * first initialised from the card's activation answers, which give frame size, waiting time and
 * CID. ISODEP_Exchange then loops: it builds the block the current state calls for, sends it,
 * classifies the reply as an event, and looks both up in ISODEP_ACTION_TABLE for the next state
 * and side actions. The context carries the block number, the last I-block and undelivered answer
 * bytes from step to step.
 */
#include "card/isodep.h"

#include <km/interlocked.h>

#include <cstddef>

#include "card/card_records.h"
#include "chip/chip_commands.h"
#include "core/device_context.h"
#include "core/pass_through.h"

// Indexed by an FSCI or FSDI code; the sizes are whole frames in bytes, header and CRC included,
// so code 5 gives 64.
const ULONG ISODEP_FSC_TABLE[9] = {16, 24, 32, 40, 48, 64, 96, 128, 256};

namespace
{

// The names the action table is written with: a transition's next state and its side actions.
constexpr ULONG CHAINING = ISODEP_STATE_CHAINING;
constexpr ULONG ACK = ISODEP_STATE_ACK;
constexpr ULONG NAK = ISODEP_STATE_NAK;
constexpr ULONG DESELECT = ISODEP_STATE_DESELECT;
constexpr ULONG DONE = ISODEP_STATE_DONE;
constexpr ULONG FAILED = ISODEP_STATE_FAILED;
// STAY stands in the place of a next state: ISODEP_Exchange compares the result of ApplyAction
// with it and then leaves the state alone.
constexpr ULONG STAY = ISODEP_ACTION_STAY;
constexpr ULONG NONE = 0;
constexpr ULONG BY_NAK = ISODEP_ACTION_BY_NAK;
constexpr ULONG BY_ACK = ISODEP_ACTION_BY_ACK;
constexpr ULONG RESEND = ISODEP_ACTION_RESEND;
constexpr ULONG RECOVERY = ISODEP_ACTION_RECOVERY;
constexpr ULONG GIVE_UP = ISODEP_ACTION_GIVE_UP;
constexpr ULONG RESET_RETRY = ISODEP_ACTION_RESET_RETRY;
constexpr ULONG DELIVER = ISODEP_ACTION_DELIVER;
constexpr ULONG WTX = ISODEP_ACTION_WTX;

// One word holds both the next state and the side actions. ApplyRecovery and ApplyAnswer take the
// state back out with ISODEP_ACTION_STATE_MASK, so an action flag must not share a bit with a
// state number.
constexpr ULONG A(ULONG next, ULONG actions)
{
    return actions | next;
}

} // namespace

// Rows by state (what the reader sent last), columns by event (what came back), one line for each group of events:
// an I-block with the same block number, with the other, a chained I-block with the same, with the other;
// R(ACK) with the same, with the other, S(WTX), S(DESELECT); an invalid block, a failed frame, no answer in time.
// clang-format off
const ULONG ISODEP_ACTION_TABLE[ISODEP_STATE_COUNT][ISODEP_EVENT_COUNT] = {
    // I_SENT
    {A(DONE, DELIVER), A(DESELECT, NONE),         A(ACK, DELIVER | RESET_RETRY), A(DESELECT, NONE),
     A(DESELECT, NONE),        A(STAY, RECOVERY | RESEND),               A(STAY, WTX),    A(FAILED, NONE),
     A(DESELECT, NONE),                   A(NAK, RECOVERY | BY_NAK), A(NAK, RECOVERY | BY_NAK)},
    // CHAINING
    {A(FAILED, NONE),  A(FAILED, NONE),           A(FAILED, NONE),               A(FAILED, NONE),
     A(CHAINING, RESET_RETRY), A(STAY, RECOVERY | RESEND),               A(STAY, WTX),    A(FAILED, NONE),
     A(FAILED, NONE),                     A(NAK, RECOVERY | BY_NAK), A(NAK, RECOVERY | BY_NAK)},
    // ACK
    {A(DONE, DELIVER), A(ACK, RECOVERY | BY_ACK), A(ACK, DELIVER | RESET_RETRY), A(ACK, RECOVERY | BY_ACK),
     A(FAILED, NONE),          A(FAILED, NONE),                          A(STAY, WTX),    A(FAILED, NONE),
     A(ACK, GIVE_UP | RECOVERY | BY_ACK), A(ACK, RECOVERY | BY_ACK), A(ACK, RECOVERY | BY_ACK)},
    // NAK
    {A(DONE, DELIVER), A(FAILED, NONE),           A(ACK, DELIVER | RESET_RETRY), A(FAILED, NONE),
     A(CHAINING, RESET_RETRY), A(STAY, RESET_RETRY | RECOVERY | RESEND), A(STAY, WTX),    A(FAILED, NONE),
     A(FAILED, NONE),                     A(NAK, RECOVERY | BY_NAK), A(NAK, RECOVERY | BY_NAK)},
    // DESELECT
    {A(FAILED, NONE),  A(FAILED, NONE),           A(FAILED, NONE),               A(FAILED, NONE),
     A(FAILED, NONE),          A(STAY, RECOVERY | RESEND),               A(FAILED, NONE), A(FAILED, NONE),
     A(FAILED, NONE),                     A(FAILED, NONE),           A(FAILED, NONE)},
};
// clang-format on

namespace
{

// These are base values; the CID, chaining and block-number bits are ORed in when a block is
// built. A chained I-block with number 1 and a CID becomes 0x02 | 0x10 | 0x01 | 0x08 = 0x1B.
constexpr UCHAR PCB_I_BLOCK = 0x02;
constexpr UCHAR PCB_R_ACK = 0xA2;
constexpr UCHAR PCB_R_NAK = 0xB2;
constexpr UCHAR PCB_S_DESELECT = 0xC2;
constexpr UCHAR PCB_S_WTX = 0xF2;
constexpr UCHAR PCB_CID = 0x08;
constexpr UCHAR PCB_NAD = 0x04;
constexpr UCHAR PCB_CHAINING = 0x10;
constexpr UCHAR PCB_BLOCK_NUMBER = 0x01;
constexpr UCHAR WTXM_MASK = 0x3F;
constexpr UCHAR WTXM_MAX = 59;
constexpr UCHAR FWI_MAX = 14;
constexpr UCHAR FWI_DEFAULT = 4;
// Slightly above the nominal unit of 4096 carrier periods (about 302 us at 13.56 MHz), so the
// reader's time-out ends a little after the card's allowance.
constexpr ULONG FWT_UNIT_US = 330;
constexpr ULONG FWT_MAX_US = FWT_UNIT_US << FWI_MAX;
constexpr ULONG CRC_LENGTH = 2;

PUCHAR SendHalf(PISODEP_CONTEXT context)
{
    // The block buffer has two halves of ISODEP_BLOCK_SIZE each. Sending from the first leaves the
    // card's last block intact in the second, where a continuation call may still have to fetch
    // INF bytes.
    return context->blockBuffer;
}

PUCHAR ReceiveHalf(PISODEP_CONTEXT context)
{
    return context->blockBuffer + ISODEP_BLOCK_SIZE;
}

ULONG HeaderLength(UCHAR pcb)
{
    // Counts the PCB itself plus the optional CID and NAD bytes that its bits announce: 0x02 gives
    // 1, 0x0A gives 2.
    return 1u + ((pcb & PCB_CID) != 0 ? 1u : 0u) + ((pcb & PCB_NAD) != 0 ? 1u : 0u);
}

PDEVICE_CONTEXT DeviceOf(const ISODEP_CONTEXT* context)
{
    return context->device != nullptr ? DRV_GetDeviceContext(context->device) : nullptr;
}

PTARGET_INFO CardOf(const ISODEP_CONTEXT* context)
{
    // The owner pointer is a card record in the initiator role only; a target context keeps its
    // TARGET_MODE_STATE there, so casting without the role check would misread it.
    return context->role == ISODEP_ROLE_INITIATOR ? static_cast<PTARGET_INFO>(context->owner) : nullptr;
}

void ChangeState(PISODEP_CONTEXT context, LONG state)
{
    // The previous state is kept because FinishFailed uses it to tell whether a failure came by
    // way of S(DESELECT). A state assigned without this function would break that test.
    context->previousState = static_cast<ULONG>(context->state);
    context->state = state;
}

// The PCB and CID byte that every reader block starts with; returns the header length.
ULONG PutHeader(PISODEP_CONTEXT context, UCHAR pcb)
{
    PUCHAR block = SendHalf(context);
    // With CID 5 in use, R(ACK) number 1 goes out as 0xAB 0x05; without a CID it is the single
    // byte 0xA3. CID 0 counts as not in use.
    if (context->cidInUse != 0)
    {
        block[0] = static_cast<UCHAR>(pcb | PCB_CID);
        block[1] = static_cast<UCHAR>(context->cid & 0x0F);
        return 2;
    }
    block[0] = pcb;
    return 1;
}

void BuildRBlock(PISODEP_CONTEXT context, UCHAR pcb)
{
    context->sendBlockLength = PutHeader(context, static_cast<UCHAR>(pcb | (context->blockNumber & PCB_BLOCK_NUMBER)));
}

void BuildDeselect(PISODEP_CONTEXT context)
{
    context->sendBlockLength = PutHeader(context, PCB_S_DESELECT);
}

void BuildWtxResponse(PISODEP_CONTEXT context)
{
    const ULONG header = PutHeader(context, PCB_S_WTX);
    // pendingWtxm must still hold the card's request here; ISODEP_ExchangeBlock clears it after
    // deriving the longer time-out for this same block.
    SendHalf(context)[header] = static_cast<UCHAR>(context->pendingWtxm & WTXM_MASK);
    context->sendBlockLength = header + 1;
}

// FALSE when all of the caller's data has gone into I-blocks.
bool BuildIBlock(PISODEP_CONTEXT context)
{
    // ISODEP_EMPTY_INF is a marker pointer, compared but not read through. It asks for exactly one
    // I-block without INF, so blocksBuilt decides when it is done, as an offset of 0 against a
    // length of 0 could not.
    const bool emptyInf = context->sendData == ISODEP_EMPTY_INF;
    if (emptyInf ? context->blocksBuilt > 0 : context->sendOffset >= context->sendLength)
        return false;
    const ULONG header = context->cidInUse != 0 ? 2u : 1u;
    // FSC is at least 16, so there is always room for INF.
    const ULONG room = context->fsc - header - CRC_LENGTH;
    const ULONG rest = emptyInf ? 0u : context->sendLength - context->sendOffset;
    const bool moreData = (context->options & ISODEP_OPTION_MORE_DATA) != 0;
    // With an FSC of 64 and no CID, the room is 64 - 1 - 2 = 61 bytes, so 150 bytes go out as 61,
    // 61 and 28, the first two blocks chained.
    const ULONG infLength = rest > room ? room : rest;
    // With ISODEP_OPTION_MORE_DATA even the last block of this call is chained, so the card
    // acknowledges it and waits for the data of the next call instead of answering.
    const bool chained = rest > room || moreData;

    UCHAR pcb = static_cast<UCHAR>(PCB_I_BLOCK | (context->blockNumber & PCB_BLOCK_NUMBER));
    if (chained)
        pcb |= PCB_CHAINING;
    PutHeader(context, pcb);
    if (infLength != 0)
        RtlCopyMemory(SendHalf(context) + header, context->sendData + context->sendOffset, infLength);
    // The CRC is not counted in this length, although the room above leaves space for it within
    // the card's frame size.
    context->sendBlockLength = header + infLength;
    context->sendOffset += infLength;
    context->blocksBuilt++;
    context->chaining = chained ? 1 : 0;
    return true;
}

// FALSE when the caller's buffer is full with INF still pending.
bool DeliverInf(PISODEP_CONTEXT context)
{
    // A full buffer refuses the block even when it carries no INF. If a chained block fills the
    // buffer exactly, it is still acknowledged, and the block that follows it is then the one left
    // pending.
    if (context->receiveBuffer == nullptr || context->received >= context->receiveCapacity)
        return false;
    const PUCHAR block = ReceiveHalf(context);
    context->cardChaining = (block[0] & PCB_CHAINING) != 0 ? 1u : 0u;
    const ULONG room = context->receiveCapacity - context->received;
    const ULONG count = context->pendingInf < room ? context->pendingInf : room;
    // The source is counted back from the end of the block, so a later call resumes where this one
    // stopped: of 60 INF bytes and room for 40, the first 40 are copied, and the next call starts
    // 20 bytes before the end.
    if (count != 0)
    {
        RtlCopyMemory(context->receiveBuffer + context->received,
                      block + context->receivedBlockLength - context->pendingInf, count);
    }
    context->received += count;
    context->pendingInf -= count;
    // A chained block of nothing but its header brings the answer no further. Such blocks are
    // counted so that ApplyAnswer can end an endless chain; any other block counts as progress and
    // also renews the allowance of recoveries.
    if (context->cardChaining != 0 && context->receivedBlockLength == HeaderLength(block[0]))
        context->emptyChainedCount++;
    else
    {
        context->emptyChainedCount = 0;
        context->recoveryTotal = 0;
    }
    if (context->pendingInf == 0)
    {
        context->answerPending = 0;
        return true;
    }
    return false;
}

NTSTATUS StatusOfEvent(LONG event)
{
    // These events are well-formed blocks, so when one of them ends the exchange, it came at a
    // point where the protocol does not allow it. The range test relies on the event numbers from
    // I_SAME to DESELECT being consecutive.
    if (event >= ISODEP_EVENT_I_SAME && event <= ISODEP_EVENT_DESELECT)
        return STATUS_DEVICE_PROTOCOL_ERROR;
    switch (event)
    {
        case ISODEP_EVENT_INVALID: return STATUS_DATA_ERROR;
        case ISODEP_EVENT_FRAME_FAILED: return STATUS_IO_DEVICE_ERROR;
        case ISODEP_EVENT_TIMEOUT: return STATUS_IO_TIMEOUT;
        default: return STATUS_UNSUCCESSFUL;
    }
}

bool IsBlockNumberError(LONG event)
{
    // When the retries run out on one of these events, ApplyRecovery goes straight to the failed
    // state; for other events it tries S(DESELECT) first.
    return event == ISODEP_EVENT_I_OTHER || event == ISODEP_EVENT_I_CHAINED_OTHER || event == ISODEP_EVENT_ACK_OTHER;
}

NTSTATUS Finish(PISODEP_CONTEXT context, NTSTATUS status, PULONG receivedLength, PULONG statusOut)
{
    if (receivedLength != nullptr)
        *receivedLength = context->received;
    if (statusOut != nullptr)
        *statusOut = context->status;
    return status;
}

// The answer did not fit: the rest waits for a continuation call.
NTSTATUS FinishPending(PISODEP_CONTEXT context, PULONG receivedLength, PULONG statusOut)
{
    // A caller that passed statusOut sees the pending flag and gets success; one that did not has
    // only the return code to learn it from, hence STATUS_BUFFER_TOO_SMALL. The bytes delivered so
    // far are reported either way.
    context->status |= ISODEP_STATUS_ANSWER_PENDING;
    return Finish(context, statusOut != nullptr ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL, receivedLength, statusOut);
}

} // namespace

ULONG ISODEP_FrameSize(UCHAR fsi)
{
    // Codes above 8 are read as 8, which gives 256 bytes and keeps the index inside the table.
    return ISODEP_FSC_TABLE[fsi > 8 ? 8 : fsi];
}

ULONG ISODEP_ComputeFwt(UCHAR fwi, UCHAR wtxm)
{
    if (fwi > FWI_MAX)
        fwi = FWI_DEFAULT;
    if (wtxm > WTXM_MAX)
        wtxm = WTXM_MAX;
    // The result is in milliseconds, rounded up so that the wait is not cut short. FWI 8 gives 330
    // << 8 = 84480 us, so 85 ms; with WTXM 3 it is 253440 us, so 254 ms.
    ULONG us = FWT_UNIT_US << fwi;
    if (wtxm != 0)
    {
        // The largest product, 5406720 us times 59, is 318996480 and fits in 32 bits, so the cap
        // can be applied after the multiplication. It relies on both inputs having been limited
        // above.
        us *= wtxm;
        if (us > FWT_MAX_US)
            us = FWT_MAX_US;
    }
    return (us + 999) / 1000;
}

NTSTATUS ISODEP_InitContext(PISODEP_CONTEXT context, PTARGET_INFO card, WDFDEVICE device, PCLIENT_RECORD client)
{
    // The context is left untouched when an argument is refused, and a card without ISO-DEP is
    // refused as well.
    if (context == nullptr || card == nullptr || device == nullptr || client == nullptr || card->bIsoDepCapable == 0)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(context, sizeof(*context));
    context->role = ISODEP_ROLE_INITIATOR;
    context->device = device;
    context->client = client;
    context->owner = card;
    // The serial ties the context to one detection of the card; ISODEP_TransceiveCurrent compares
    // it to notice that the record now describes another one.
    context->serial = card->ulDetectSerial;
    // 0 after every activation; a context built for a card already in use goes on from the number it left.
    context->blockNumber = card->ucBlockNumber & PCB_BLOCK_NUMBER;

    const ULONG optionsA = DRV_GetDeviceContext(device)->config.cardOptionsA;
    // The option field adds to a base of 2. With the field at 0, two recovery blocks may follow
    // each other and the third failure in a row ends the attempt.
    context->retryLimit = 2 + ((optionsA >> ISODEP_A_RETRY_SHIFT) & ISODEP_A_RETRY_MASK);
    context->keepCardOnFailure = (optionsA & ISODEP_A_KEEP_CARD_ON_FAILURE) != 0 ? 1u : 0u;

    const UCHAR subtype = card->identity.ucSubtype;
    UCHAR fwi = 0;
    if (subtype < 0xB0 || subtype > 0xBF)
    {
        const CARD_IDENTITY_TYPE_A& typeA = card->identity.typeA;
        // A stored length beyond the array is not believed; no byte past it is read.
        const ULONG atsLength =
            typeA.ucAtsLength < CARD_MAX_ATS_LENGTH ? typeA.ucAtsLength : static_cast<ULONG>(CARD_MAX_ATS_LENGTH);
        // T0 announces which interface bytes follow, so TB and TC have no fixed index. For the ATS
        // 06 75 77 81 02 80, T0 is 0x75: FSCI 5 (64 bytes), TA at index 2, TB 0x81 at 3 (FWI 8)
        // and TC 0x02 at 4 (CID supported). Without a T0, 0x02 stands for FSCI 2, 32 bytes.
        const UCHAR t0 = atsLength >= 2 ? typeA.Ats[1] : 0x02;
        ULONG next = 2;
        if ((t0 & 0x10) != 0)
            next++;
        // The value that applies when the ATS has no TB, or is cut off before it: FWI 4.
        UCHAR tb = 0x40;
        if ((t0 & 0x20) != 0)
        {
            if (next < atsLength)
                tb = typeA.Ats[next];
            // The index moves on even when TB lies past the stored length, so TC is not read from
            // the place of TB.
            next++;
        }
        // Without a TC the card is taken to support a CID. If TC denies it, the context's CID
        // stays 0 and blocks go out without the CID byte.
        UCHAR tc = 0x02;
        if ((t0 & 0x40) != 0 && next < atsLength)
            tc = typeA.Ats[next];
        context->fsci = static_cast<UCHAR>(t0 & 0x0F);
        fwi = static_cast<UCHAR>(tb >> 4);
        if ((tc & 0x02) != 0)
            context->cid = card->ucCid;
    }
    else
    {
        const CARD_IDENTITY_TYPE_B& typeB = card->identity.typeB;
        // Protocol info follows the 0x50 byte, the PUPI and the application data.
        const UCHAR info2 = typeB.Atqb[10];
        const UCHAR info3 = typeB.Atqb[11];
        context->fsci = static_cast<UCHAR>(info2 >> 4);
        fwi = static_cast<UCHAR>(info3 >> 4);
        const ULONG attribLength = typeB.ucAttribAnswerLength < CARD_MAX_ATTRIB_ANSWER
                                       ? typeB.ucAttribAnswerLength
                                       : static_cast<ULONG>(CARD_MAX_ATTRIB_ANSWER);
        // The CID is the one the card returned in the low nibble of its ATTRIB answer, taken only
        // when the ATQB says that the card supports CIDs.
        if ((info3 & 0x01) != 0 && attribLength >= 1)
            context->cid = static_cast<UCHAR>(typeB.AttribAnswer[0] & 0x0F);
        // The frame size is needed already here, because the buffer limit below is a multiple of
        // it.
        context->fsc = ISODEP_FrameSize(context->fsci);
        const UCHAR mbli = attribLength >= 1 ? static_cast<UCHAR>(typeB.AttribAnswer[0] >> 4) : 0;
        // With a frame size of 256 and MBLI 3, the limit is 256 << 2 = 1024 bytes. MBLI 0 means
        // the card states no limit; mbl then stays 0 and CheckCall does not test the send length.
        if (mbli != 0)
            context->mbl = context->fsc << (mbli - 1);
    }
    context->fsc = ISODEP_FrameSize(context->fsci);
    context->fsdi = card->ucFsdi;
    context->fsd = ISODEP_FrameSize(context->fsdi);
    // A reserved FWI of 15 is replaced before it is stored, so later waiting-time extensions are
    // computed from the same value as the basic time-out.
    context->fwi = fwi > FWI_MAX ? FWI_DEFAULT : fwi;
    context->fwtMs = ISODEP_ComputeFwt(context->fwi, 0);
    context->cidInUse = context->cid != 0 ? 1u : 0u;
    context->nadInUse = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ISODEP_InitTargetContext(PISODEP_CONTEXT context, PTARGET_MODE_STATE targetState, WDFDEVICE device,
                                  PCLIENT_RECORD client)
{
    if (context == nullptr || targetState == nullptr || device == nullptr || client == nullptr)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(context, sizeof(*context));
    context->role = ISODEP_ROLE_TARGET;
    context->device = device;
    context->client = client;
    // In this role the owner is the target state, and CardOf returns null for the context, so no
    // card record is used for time-outs or marked deactivated.
    context->owner = targetState;
    context->serial = ReadULongNoFence(&targetState->activationSerial);
    return STATUS_SUCCESS;
}

ULONG ISODEP_NextAction(const ISODEP_CONTEXT* context, LONG state, LONG event)
{
    if (state < 1 || state > ISODEP_STATE_COUNT || event < 1 || event > ISODEP_EVENT_COUNT)
        return 0;
    // States and events are numbered from 1, the table from 0. When an I-block gets no answer,
    // I_SENT with TIMEOUT gives NAK with RECOVERY; if the card then replies R(ACK) with the other
    // number, it missed the block, and NAK with ACK_OTHER gives RESEND.
    return ISODEP_ACTION_TABLE[state - 1][event - 1];
}

// Checks form only: I-blocks and R(ACK) are reported as the "same number" events, and
// ISODEP_ExchangeBlock corrects them after comparing the number. An R(NAK) matches none of the
// patterns and is invalid, since a card does not send one.
LONG ISODEP_ClassifyBlock(const ISODEP_CONTEXT* context, const UCHAR* block, ULONG length)
{
    if (context == nullptr || block == nullptr || length == 0)
        return ISODEP_EVENT_INVALID;
    const UCHAR pcb = block[0];
    // The card must use a CID exactly when the reader does, and it must be the same one. The two
    // top bits of the CID byte are ignored, as they carry the card's power level rather than an
    // address.
    if (context->cidInUse == 0)
    {
        if ((pcb & PCB_CID) != 0)
            return ISODEP_EVENT_INVALID;
    }
    else if ((pcb & PCB_CID) == 0 || length < 2 || (block[1] & 0x30) != 0 || (block[1] & 0x0F) != context->cid)
        return ISODEP_EVENT_INVALID;
    const ULONG header = HeaderLength(pcb);

    // The mask leaves out the chaining, CID, NAD and block-number bits, so 0x02, 0x13 and 0x0A all
    // count as I-blocks. A NAD is refused unless the context uses one.
    if ((pcb & 0xE2) == 0x02)
    {
        if (((pcb & PCB_NAD) != 0 && context->nadInUse == 0) || length < header)
            return ISODEP_EVENT_INVALID;
        return (pcb & PCB_CHAINING) != 0 ? ISODEP_EVENT_I_CHAINED_SAME : ISODEP_EVENT_I_SAME;
    }
    if ((pcb & 0xE4) == 0xA0 && (pcb & PCB_CHAINING) == 0)
        return length == 1u + (context->cidInUse != 0 ? 1u : 0u) ? ISODEP_EVENT_ACK_SAME : ISODEP_EVENT_INVALID;
    if ((pcb & 0xC4) == 0xC0 && (pcb & 0x30) == 0x30)
    {
        if (length != header + 1)
            return ISODEP_EVENT_INVALID;
        // WTXM is the low six bits; 0 and values above 59 are not valid requests and make the
        // whole block invalid.
        const UCHAR wtxm = static_cast<UCHAR>(block[header] & WTXM_MASK);
        return wtxm >= 1 && wtxm <= WTXM_MAX ? ISODEP_EVENT_WTX : ISODEP_EVENT_INVALID;
    }
    if ((pcb & 0xC4) == 0xC0 && (pcb & 0x30) == 0)
        return length == header ? ISODEP_EVENT_DESELECT : ISODEP_EVENT_INVALID;
    return ISODEP_EVENT_INVALID;
}

NTSTATUS ISODEP_CardExchange(PDEVICE_CONTEXT device, PTARGET_INFO card, const UCHAR* sendData, ULONG sendLength,
                             PUCHAR receiveBuffer, ULONG receiveCapacity, PULONG receivedLength, ULONG timeoutMs,
                             PCLIENT_RECORD client)
{
    ULONG length = 0;
    if (receivedLength != nullptr)
        *receivedLength = 0;
    if (device == nullptr || client == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A time-out of 0 means the card's own frame waiting time, which is available only for an
    // ISO-DEP card.
    if (timeoutMs == 0 && card != nullptr && card->bIsoDepCapable != 0)
        timeoutMs = card->ulFwtMs;
    ULONG rfStatus = 0;
    UCHAR validBits = 0;
    const NTSTATUS status = CHIP_ExchangeWithCard(device, sendData, sendLength, receiveBuffer, receiveCapacity, &length,
                                                  &rfStatus, &validBits, CHIP_MsToChipUnits(timeoutMs));
    if (receivedLength != nullptr)
        *receivedLength = length;
    // The transfer itself can succeed while the chip reports an RF error. That must not pass as a
    // good block, so it becomes a failure, which ISODEP_ExchangeBlock turns into the FRAME_FAILED
    // event.
    if (NT_SUCCESS(status) && rfStatus != 0)
        return STATUS_UNSUCCESSFUL;
    return status;
}

LONG ISODEP_ExchangeBlock(PISODEP_CONTEXT context, BOOLEAN resend)
{
    PUCHAR send = SendHalf(context);
    // The saved I-block goes out unchanged, with its old block number, and the state returns to
    // the one it was first sent in. ISODEP_Exchange reads the state after this call, so the reply
    // is judged by the row of I_SENT or CHAINING and not by that of NAK.
    if (resend)
    {
        RtlCopyMemory(send, context->savedBlock, context->savedLength);
        context->sendBlockLength = context->savedLength;
        context->chaining = (context->savedBlock[0] & PCB_CHAINING) != 0 ? 1 : 0;
        ChangeState(context, static_cast<LONG>(context->savedState));
    }
    else if (context->sendBlockLength != 0 && (send[0] & 0xE2) == PCB_I_BLOCK)
    {
        // I-blocks alone are saved. An R- or S-block sent in between must not replace the copy,
        // since the card may still ask for the last I-block.
        RtlCopyMemory(context->savedBlock, send, context->sendBlockLength);
        context->savedLength = context->sendBlockLength;
        context->savedState = static_cast<ULONG>(context->state);
    }
    context->answerPending = 0;
    context->pendingInf = 0;

    ULONG timeoutMs = context->fwtMs;
    // The extension holds for one exchange: it is cleared here, and the next block waits the
    // normal time again unless the card asks once more.
    if (context->pendingWtxm != 0)
    {
        timeoutMs = ISODEP_ComputeFwt(context->fwi, context->pendingWtxm);
        context->pendingWtxm = 0;
    }
    PUCHAR answer = ReceiveHalf(context);
    ULONG length = 0;
    const NTSTATUS status = ISODEP_CardExchange(DeviceOf(context), CardOf(context), send, context->sendBlockLength,
                                                answer, ISODEP_BLOCK_SIZE, &length, timeoutMs, context->client);
    context->receivedBlockLength = length > ISODEP_BLOCK_SIZE ? ISODEP_BLOCK_SIZE : length;
    // Every failure other than a time-out becomes FRAME_FAILED, including parameters refused by
    // ISODEP_CardExchange.
    if (!NT_SUCCESS(status))
        return status == STATUS_IO_TIMEOUT ? ISODEP_EVENT_TIMEOUT : ISODEP_EVENT_FRAME_FAILED;

    const LONG kind = ISODEP_ClassifyBlock(context, answer, context->receivedBlockLength);
    if (kind == ISODEP_EVENT_INVALID)
        return kind;
    context->answerPending = 1;
    context->pendingInf = context->receivedBlockLength - HeaderLength(answer[0]);
    if (kind == ISODEP_EVENT_I_SAME || kind == ISODEP_EVENT_I_CHAINED_SAME || kind == ISODEP_EVENT_ACK_SAME)
    {
        // Each "other number" event must be numbered one above its "same number" event for this to
        // work. On a mismatch the reader's number stays as it is, so a repeated block still
        // carries the number the card expects.
        if ((answer[0] & PCB_BLOCK_NUMBER) != (context->blockNumber & PCB_BLOCK_NUMBER))
            return kind + 1;
        // Advances only when the card's number matched, which confirms the step. The counter runs
        // on freely, and its low bit alone is used.
        context->blockNumber++;
    }
    return kind;
}

namespace
{

// What building the next block came to.
enum class NextBlock
{
    Built,
    CallEnds, // the caller's data goes on in a later call: this one is done
    AllDone,  // everything is sent and acknowledged, and the card's answer is complete
};

// The arguments of a call against the context; a call without send data continues a pending answer.
NTSTATUS CheckCall(const ISODEP_CONTEXT* context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                   ULONG receiveCapacity, bool* continuation)
{
    if (context == nullptr || (sendLength != 0 && sendData == nullptr) ||
        (receiveCapacity != 0 && receiveBuffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    // A length of 0 with an ordinary pointer counts as no data and so asks for a continuation;
    // sending an empty I-block takes ISODEP_EMPTY_INF.
    const bool hasData = sendData != nullptr && (sendLength != 0 || sendData == ISODEP_EMPTY_INF);
    *continuation = !hasData;
    if (*continuation)
    {
        // Continuing needs a buffer and an undelivered answer: the last call must have stopped in
        // the done state on a DELIVER action.
        if (context->answerPending == 0 || receiveBuffer == nullptr || receiveCapacity == 0 ||
            context->state != ISODEP_STATE_DONE || (context->action & ISODEP_ACTION_DELIVER) == 0)
            return STATUS_INVALID_PARAMETER;
    }
    else if (context->mbl != 0 && sendLength > context->mbl)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// The run-time part starts afresh unless the call keeps the protocol state or continues an answer.
VOID StartCall(PISODEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
               ULONG receiveCapacity, ULONG options, bool continuation)
{
    if ((options & ISODEP_OPTION_KEEP_STATE) == 0 && !continuation)
    {
        // Everything from the state member to the end of the structure is cleared, so a member's
        // position in ISODEP_CONTEXT decides whether it survives into a new call.
        const size_t start = offsetof(ISODEP_CONTEXT, state);
        RtlZeroMemory(reinterpret_cast<PUCHAR>(context) + start, sizeof(*context) - start);
    }
    context->options = options;
    context->sendData = continuation ? nullptr : sendData;
    context->sendLength = continuation ? 0 : sendLength;
    context->sendOffset = 0;
    context->blocksBuilt = 0;
    context->receiveBuffer = receiveBuffer;
    context->receiveCapacity = receiveCapacity;
    context->received = 0;
    // The counters below bound a single call, so they restart even when the protocol state is
    // kept.
    context->status = continuation ? ISODEP_STATUS_CONTINUED : 0u;
    context->wtxTotalMs = 0;
    context->emptyChainedCount = 0;
    context->recoveryTotal = 0;
}

// The next I-block of the caller's data; once it is all sent, R(ACK) while the card still chains its answer.
NextBlock BuildDataBlock(PISODEP_CONTEXT context)
{
    if (BuildIBlock(context))
    {
        ChangeState(context, context->chaining != 0 ? ISODEP_STATE_CHAINING : ISODEP_STATE_I_SENT);
        return NextBlock::Built;
    }
    // The state stays at CHAINING, so a following call with ISODEP_OPTION_KEEP_STATE goes on with
    // the next I-block of the same chain.
    if ((context->options & ISODEP_OPTION_MORE_DATA) != 0)
        return NextBlock::CallEnds;
    if (context->cardChaining != 0)
    {
        ChangeState(context, ISODEP_STATE_ACK);
        BuildRBlock(context, PCB_R_ACK);
        return NextBlock::Built;
    }
    context->answerPending = 0;
    ChangeState(context, ISODEP_STATE_DONE);
    return NextBlock::AllDone;
}

// The block that the state and the last action call for: the saved I-block again, the answer to S(WTX), an
// I-block, R(ACK), R(NAK) or S(DESELECT).
NextBlock BuildNextBlock(PISODEP_CONTEXT context, ULONG last)
{
    // Nothing is built, as ISODEP_ExchangeBlock copies the saved block over the send half. This
    // test comes first because the state may be NAK, which would otherwise build another R(NAK).
    if ((last & ISODEP_ACTION_RESEND) != 0)
        return NextBlock::Built;
    // Tested before the state: S(WTX) leaves the state unchanged, and the state alone would call
    // for a different block.
    if ((last & ISODEP_ACTION_WTX) != 0)
        BuildWtxResponse(context);
    else if (context->state == ISODEP_STATE_START || context->state == ISODEP_STATE_CHAINING)
        return BuildDataBlock(context);
    else if (context->state == ISODEP_STATE_ACK)
        BuildRBlock(context, PCB_R_ACK);
    else if (context->state == ISODEP_STATE_NAK)
        BuildRBlock(context, PCB_R_NAK);
    else
        BuildDeselect(context);
    return NextBlock::Built;
}

// Sends the block and classifies what came back. A card kept on failure is not sent S(DESELECT): it counts as
// answered.
LONG SendAndClassify(PISODEP_CONTEXT context, ULONG last)
{
    // Saved before the deselect overwrites it, so that FinishFailed can report the event that
    // caused the failure and not the card's reply to S(DESELECT).
    context->previousEvent = context->event;
    const bool resend = (last & ISODEP_ACTION_RESEND) != 0;
    if (context->state == ISODEP_STATE_DESELECT && !resend && context->keepCardOnFailure != 0)
        return ISODEP_EVENT_DESELECT;
    return ISODEP_ExchangeBlock(context, resend);
}

// A recovery step counts against the retries; past them, or when the card gave up its chain, the step is abandoned.
ULONG ApplyRecovery(PISODEP_CONTEXT context, ULONG action)
{
    ULONG next = action & ISODEP_ACTION_STATE_MASK;
    // Done before counting, so a word with both flags starts again at 1. The total for the call is
    // not reset here and still limits a card that keeps asking for a resend.
    if ((action & ISODEP_ACTION_RESET_RETRY) != 0)
        context->retryCount = 0;
    bool abandoned = false;
    // An invalid block after R(ACK) is worth another R(ACK) only while the card's answer is
    // chained; otherwise the card is deselected at once.
    if ((action & ISODEP_ACTION_GIVE_UP) != 0 && context->cardChaining == 0)
    {
        next = ISODEP_STATE_DESELECT;
        abandoned = true;
    }
    else if (++context->retryCount > context->retryLimit || ++context->recoveryTotal > ISODEP_MAX_RECOVERIES_PER_CALL)
    {
        next = IsBlockNumberError(context->event) ? ISODEP_STATE_FAILED : ISODEP_STATE_DESELECT;
        abandoned = true;
    }
    // The next block is then the one of the new state, not a resend.
    if (abandoned)
        context->action &= ~(ISODEP_ACTION_RESEND | ISODEP_ACTION_WTX);
    return next;
}

// The card answered in turn: its INF goes to the caller, or its waiting-time extension is granted. A card that
// chains empty blocks or extends past the bound stalls the exchange.
ULONG ApplyAnswer(PISODEP_CONTEXT context, ULONG action, bool* cardStalls)
{
    ULONG next = action & ISODEP_ACTION_STATE_MASK;
    if ((action & ISODEP_ACTION_DELIVER) != 0)
    {
        // A full buffer ends the loop through the done state, but the action word keeps the state
        // that was due, ACK or DONE, and the continuation call takes it up from there.
        if (!DeliverInf(context))
            next = ISODEP_STATE_DONE;
        else if (context->emptyChainedCount >= ISODEP_MAX_EMPTY_CHAINED_BLOCKS)
        {
            *cardStalls = true;
            next = ISODEP_STATE_FAILED;
        }
    }
    else if ((action & ISODEP_ACTION_WTX) != 0)
    {
        const PUCHAR answer = ReceiveHalf(context);
        context->pendingWtxm = static_cast<UCHAR>(answer[HeaderLength(answer[0])] & WTXM_MASK);
        context->answerPending = 0;
        // Each granted extension adds to the total for the call, so a card that keeps asking for
        // more time cannot hold the reader indefinitely.
        context->wtxTotalMs += ISODEP_ComputeFwt(context->fwi, context->pendingWtxm);
        if (context->wtxTotalMs > ISODEP_MAX_WTX_TOTAL_MS)
        {
            // The request is dropped together with its flag: no S(WTX) answer is sent, and a later
            // exchange does not inherit the longer time-out.
            context->pendingWtxm = 0;
            context->action &= ~ISODEP_ACTION_WTX;
            *cardStalls = true;
            next = ISODEP_STATE_FAILED;
        }
    }
    if ((action & ISODEP_ACTION_RESET_RETRY) != 0)
        context->retryCount = 0;
    return next;
}

// The next state after the side actions of the action word, or ISODEP_ACTION_STAY.
ULONG ApplyAction(PISODEP_CONTEXT context, ULONG action, bool* cardStalls)
{
    if ((action & ISODEP_ACTION_RECOVERY) != 0)
        return ApplyRecovery(context, action);
    return ApplyAnswer(context, action, cardStalls);
}

// A failed exchange reports what made it fail: the stall, or the event that ended it (the one before the deselect
// when the engine deselected the card, which is then deactivated unless it is kept on failure).
NTSTATUS FinishFailed(PISODEP_CONTEXT context, bool cardStalls, PULONG receivedLength, PULONG statusOut)
{
    if (cardStalls)
    {
        // Two things set the stall flag, and the waiting total tells them apart: past its bound
        // the card asked for too much time; otherwise it chained too many empty blocks.
        const bool waited = context->wtxTotalMs > ISODEP_MAX_WTX_TOTAL_MS;
        return Finish(context, waited ? STATUS_IO_TIMEOUT : STATUS_DEVICE_PROTOCOL_ERROR, receivedLength, statusOut);
    }
    LONG deciding = context->event;
    // The state before FAILED was DESELECT, so the last event belongs to the deselect step. With a
    // first time-out that led there, the caller gets STATUS_IO_TIMEOUT whatever the card replied
    // to S(DESELECT).
    if (context->previousState == ISODEP_STATE_DESELECT)
    {
        deciding = context->previousEvent;
        PTARGET_INFO card = CardOf(context);
        if (context->keepCardOnFailure == 0 && card != nullptr)
            CARD_MarkDeactivated(card);
    }
    return Finish(context, StatusOfEvent(deciding), receivedLength, statusOut);
}

NTSTATUS FinishExchange(PISODEP_CONTEXT context, bool cardStalls, PULONG receivedLength, PULONG statusOut)
{
    if (context->state != ISODEP_STATE_DONE)
        return FinishFailed(context, cardStalls, receivedLength, statusOut);
    // DeliverInf clears answerPending once the block is fully copied, so both conditions hold only
    // when the buffer ran out first.
    if ((context->action & ISODEP_ACTION_DELIVER) != 0 && context->answerPending != 0)
        return FinishPending(context, receivedLength, statusOut);
    return Finish(context, STATUS_SUCCESS, receivedLength, statusOut);
}

} // namespace

NTSTATUS ISODEP_Exchange(PISODEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                         ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut)
{
    if (receivedLength != nullptr)
        *receivedLength = 0;
    if (statusOut != nullptr)
        *statusOut = 0;
    bool continuation = false;
    const NTSTATUS checked = CheckCall(context, sendData, sendLength, receiveBuffer, receiveCapacity, &continuation);
    if (!NT_SUCCESS(checked))
        return checked;
    StartCall(context, sendData, sendLength, receiveBuffer, receiveCapacity, options, continuation);
    if (continuation)
    {
        // The rest of the held block goes out before anything is sent. If it still does not fit,
        // the state stays done and another continuation can follow.
        if (!DeliverInf(context))
            return FinishPending(context, receivedLength, statusOut);
        // Takes up the state put off by the full buffer: ACK fetches the next chained block, while
        // DONE skips the loop and ends the call.
        ChangeState(context, static_cast<LONG>(context->action & ISODEP_ACTION_STATE_MASK));
    }

    bool cardStalls = false;
    // START and the five table states must be numbered below DONE and FAILED above it, as this
    // comparison is what ends the loop in both cases.
    while (context->state < ISODEP_STATE_DONE)
    {
        // Read before the exchange replaces it: the previous action decides what is built and
        // whether the saved block is resent.
        const ULONG last = context->action;
        const NextBlock built = BuildNextBlock(context, last);
        if (built == NextBlock::CallEnds)
            return Finish(context, STATUS_SUCCESS, receivedLength, statusOut);
        if (built == NextBlock::AllDone)
            break;
        context->event = SendAndClassify(context, last);
        context->action = ISODEP_NextAction(context, context->state, context->event);
        if (context->action == 0)
            continue;
        const ULONG next = ApplyAction(context, context->action, &cardStalls);
        if (next != ISODEP_ACTION_STAY)
            ChangeState(context, static_cast<LONG>(next));
    }
    return FinishExchange(context, cardStalls, receivedLength, statusOut);
}

NTSTATUS ISODEP_Transceive(PISODEP_CONTEXT context, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                           ULONG receiveCapacity, PULONG receivedLength)
{
    // Without options the protocol state starts afresh, and without a status pointer an answer too
    // long for the buffer returns STATUS_BUFFER_TOO_SMALL. The rest can still be fetched by a call
    // without send data.
    return ISODEP_Exchange(context, sendData, sendLength, receiveBuffer, receiveCapacity, receivedLength, 0, nullptr);
}

NTSTATUS ISODEP_TransceiveCurrent(PDEVICE_CONTEXT device, const UCHAR* sendData, ULONG sendLength, PUCHAR receiveBuffer,
                                  ULONG receiveCapacity, PULONG receivedLength, ULONG options, PULONG statusOut,
                                  PCLIENT_RECORD client)
{
    if (receivedLength != nullptr)
        *receivedLength = 0;
    if (device == nullptr || client == nullptr || device->worker.currentCard.bIsoDepCapable == 0)
        return STATUS_INVALID_PARAMETER;
    PTARGET_INFO card = &device->worker.currentCard;
    // The time passed covers four frame waiting times plus a fixed extra.
    NTSTATUS status = PASS_PrepareExchange(device, client, card->ulFwtMs * 4 + ISODEP_PREPARE_EXTRA_MS);
    if (!NT_SUCCESS(status))
        return status;
    if (ReadNoFence(&client->pass.lastError) != 0)
        return STATUS_IO_DEVICE_ERROR;
    PISODEP_CONTEXT context = &device->worker.isoDepInitiator;
    // The context is reused while it belongs to the same client and detection, which keeps the
    // block number in step with the card. The owner address alone cannot show a change of card,
    // because the current card's record always lies in the same place; the serial does.
    if (context->role != ISODEP_ROLE_INITIATOR || context->device != device->device || context->client != client ||
        context->owner != card || context->serial != card->ulDetectSerial)
    {
        (void)ISODEP_InitContext(context, card, device->device, client);
        card->pIsoDepContext = context;
    }
    return ISODEP_Exchange(context, sendData, sendLength, receiveBuffer, receiveCapacity, receivedLength, options,
                           statusOut);
}

VOID ISODEP_SetContextClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    if (device == nullptr || client == nullptr || device->worker.currentCard.bIsoDepCapable == 0)
        return;
    // Handing over the context in place keeps its block number. Otherwise the client comparison in
    // ISODEP_TransceiveCurrent would rebuild it and take the number from the card record.
    device->worker.isoDepInitiator.client = client;
}

// Data exchange as a target, in three layers over the chip's target commands: one chip command with the record's
// bookkeeping, the NFC-DEP framing with its receive retries and the DSL/RLS answers, and the DEP_REQ/DEP_RES
// transport of the NFC-DEP target engine and of applications with the kept request and its RTOX keep-alive.
#include "proximity/target_mode.h"

#include "card/nfcdep.h"
#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "core/util.h"

namespace
{

constexpr ULONG BLOCK_LISTEN_PHASE = 0;
constexpr UCHAR START_BYTE = 0xF0;
constexpr UCHAR REQUEST_CLASS = 0xD4;
constexpr UCHAR RESPONSE_CLASS = 0xD5;
constexpr UCHAR DEP_REQ = 0x06;
constexpr UCHAR DEP_RES = 0x07;
constexpr UCHAR DSL_REQ = 0x08;
constexpr UCHAR RLS_REQ = 0x0A;
constexpr UCHAR ATR_REQ = 0x00;
constexpr UCHAR PFB_DID = 0x04;
constexpr UCHAR PFB_MORE = 0x10;
// The split between information PDUs and the rest: 0x14 (MORE and DID set) is below 32 and counts
// as information, while 0x40 or 0x80 does not and has no MORE bit to read.
constexpr UCHAR PFB_SUPERVISORY_FIRST = 32;
// LEN is one byte and counts itself, so its largest value 255 leaves 254 bytes for class, command
// and payload.
constexpr ULONG MAX_FRAME = 254;
// Two bytes less than MAX_FRAME, taken by the class and the command that TGT_SendDepPdu puts in
// front.
constexpr ULONG MAX_PAYLOAD = 252;
// Holds the longest framed answer: F0, LEN and 254 bytes make 256.
constexpr ULONG ANSWER_ROOM = 256;
constexpr UCHAR HLTA[2] = {0x50, 0x00};
constexpr LONG CLASS_RTOX = 9;
constexpr LONG CLASS_ATTENTION = 10;
// The value of link.recordAnswer after which an automatic exchange with nothing to send becomes a
// plain receive; see TGT_ChipExchange.
constexpr UCHAR RECORD_ANSWER_RECEIVE_NEXT = 2;

bool IsNfcA(const TARGET_MODE_STATE* state)
{
    return state->technology == TGT_TECH_NFC_A;
}

// A DEP_REQ information PDU (PFB below 32) in the received frame.
bool ReceivedInformationRequest(const TARGET_MODE_STATE* state)
{
    BOOLEAN more = FALSE;
    return TGT_GetRequestMoreBit(state, &more) != FALSE;
}

bool SameShortFrame(const UCHAR* frame, ULONG length, const TGT_SHORT_FRAME& expected)
{
    // An expected length of 0 means that no such frame is set, so it matches nothing, not even an
    // empty frame. The length is compared before any byte of the frame is read.
    return expected.length != 0 && length == expected.length && frame[0] == expected.bytes[0] &&
           (length < 2 || frame[1] == expected.bytes[1]);
}

// HLTA and an ISO-DEP DESELECT deselect the link; the DESELECT is echoed unless the chip answered it itself.
VOID CheckDeselection(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PULONG received, BOOLEAN chipAnswered,
                      PCLIENT_RECORD client, const UCHAR* frame)
{
    TGT_LINK& link = state->link;
    if (IsNfcA(state) && *received == 2 && frame[0] == HLTA[0] && frame[1] == HLTA[1])
    {
        // The state changes before the length is cleared and control returns; TGT_ExchangeFrame
        // asks for the link state ahead of the frame, so an empty success is not mistaken for a
        // damaged frame.
        TGT_SetState(state, TGT_STATE_DESELECTED);
        *received = 0;
        return;
    }
    if (link.isoDepCapable == 0 || !SameShortFrame(frame, *received, link.deselect))
        return;
    TGT_SetState(state, TGT_STATE_DESELECTED);
    *received = 0;
    if (!chipAnswered)
    {
        // The echo goes through TGT_ChipTransceive and not TGT_ChipExchange, so the exchangeStatus
        // and recordAnswer just stored for the outer exchange stay as they are. Without a receive
        // buffer and with a wait of 0 it sends and does not listen.
        ULONG ignored = 0;
        (void)TGT_ChipTransceive(device, state, link.deselect.bytes, link.deselect.length, nullptr, 0, &ignored,
                                 nullptr, nullptr, nullptr, nullptr, FALSE, nullptr, 0, client);
    }
}

// A frame of the NFC-DEP framing: F0 on NFC-A, then LEN and LEN - 1 bytes of 2 to 254.
const UCHAR* FramedPayload(const TARGET_MODE_STATE* state, const UCHAR* frame, ULONG length, PULONG payloadLength)
{
    // Example on NFC-A: F0 05 D4 06 00 AA has length 6 and LEN 5; the 5 bytes from LEN on are
    // there, so the payload is the 4 bytes from D4. Bytes beyond LEN are ignored.
    ULONG at = 0;
    if (IsNfcA(state))
    {
        if (length < 1 || frame[0] != START_BYTE)
            return nullptr;
        at = 1;
    }
    // LEN 0 is refused here, before the subtractions below, which are unsigned and would wrap.
    if (length <= at || frame[at] == 0)
        return nullptr;
    const ULONG len = frame[at];
    if (length - at < len || len - 1 < 2 || len - 1 > MAX_FRAME)
        return nullptr;
    *payloadLength = len - 1;
    return frame + at + 1;
}

// The end of the link answered: DSL_REQ and RLS_REQ after an activation request.
VOID AnswerLinkEnd(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    TGT_LINK& link = state->link;
    if (link.requestReceived == 0 || link.receivedLength < 2 || link.received[0] != REQUEST_CLASS)
        return;
    // With a DID the request is three bytes, such as D4 08 01, and must carry the link's own DID;
    // without one it is exactly two bytes. Anything else is left in the received frame unanswered.
    const ULONG expected = link.did != 0 ? 3u : 2u;
    if (link.receivedLength != expected || (link.did != 0 && link.received[2] != link.did))
        return;
    const UCHAR command = link.received[1];
    if (command != DSL_REQ && command != RLS_REQ)
        return;
    // Sending the answer runs a whole chip exchange, which overwrites link.exchangeStatus. The
    // value kept here is put back at the end, so the caller sees the status of the exchange that
    // brought the request.
    const ULONG keptStatus = link.exchangeStatus;
    TGT_SetState(state, command == DSL_REQ ? TGT_STATE_DESELECTED : TGT_STATE_RELEASED);
    link.receiveTimeValid = 0;
    link.responseTimerRunning = 0;
    // The request is consumed: with the length at 0, a later TGT_IsDepRequest finds no frame to
    // deliver.
    link.receivedLength = 0;
    // A non-zero recordAnswer means that the chip has already replied from a listen record, so a
    // second answer must not go out.
    if (link.recordAnswer == 0)
    {
        // The response code is the request code plus one: 08 gives 09 and 0A gives 0B. The wait of
        // 0 makes TGT_SendDepPdu return before it calls this function again, so there is no
        // recursion.
        UCHAR did = link.did;
        ULONG flags = 0;
        (void)TGT_SendDepPdu(device, state, RESPONSE_CLASS, static_cast<UCHAR>(command + 1), &did, did != 0 ? 1 : 0,
                             &flags, 0, client);
    }
    link.exchangeStatus = keptStatus;
}

// The bytes of a DEP_REQ after D4 06 into the caller's buffer, as far as they fit. takesRequest: the caller takes
// the request waiting for the application; an answer to the caller's own PDU (an RTOX answer, say) leaves it.
NTSTATUS DeliverRequest(PTARGET_MODE_STATE state, const UCHAR* frame, ULONG length, PUCHAR receive, ULONG capacity,
                        PULONG received, bool takesRequest)
{
    // The length must be at least 2. The callers see to it: they test keptLength for 2 or more, or
    // TGT_IsDepRequest, which asks for 3.
    const ULONG body = length - 2;
    const ULONG copied = TGT_Shorter(body, capacity);
    RtlCopyMemory(receive, frame + 2, copied);
    *received = copied;
    if (takesRequest)
        state->link.requestPending = 0;
    state->link.receivedLength = 0;
    // A request longer than the buffer is delivered cut and still counts as taken: with a body of
    // 100 and a capacity of 64, 64 bytes are copied and the status tells of the rest.
    return copied < body ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

bool EngineIdle(const TARGET_MODE_STATE* state)
{
    const NFCDEP_CONTEXT* engine = state->nfcDepTarget;
    // The test relies on the order of the engine's states: everything from I_SENT to ATN is an
    // exchange under way, and the values on either side of that range are idle.
    return engine != nullptr && (engine->state < NFCDEP_STATE_I_SENT || engine->state > NFCDEP_STATE_ATN);
}

// The classification of the received DEP_REQ's PDU by the engine, or 0 without one.
LONG ClassifyReceived(const TARGET_MODE_STATE* state)
{
    if (!TGT_IsDepRequest(state) || state->nfcDepTarget == nullptr)
        return 0;
    return NFCDEP_ClassifyPdu(state->nfcDepTarget, state->link.received + 2, state->link.receivedLength - 2);
}

// A PDU that TGT_Transfer took out of the received frame goes back there, as the DEP_REQ it came in, for the engine.
VOID PutBackRequest(PTARGET_MODE_STATE state, const UCHAR* pdu, ULONG length)
{
    TGT_LINK& link = state->link;
    // The two bytes D4 06 were removed on delivery, so a PDU of 5 bytes makes a frame of 7. The
    // cap keeps the copy below within TGT_FRAME_SIZE.
    link.receivedLength = TGT_Shorter(length + 2, TGT_FRAME_SIZE);
    link.received[0] = REQUEST_CLASS;
    link.received[1] = DEP_REQ;
    RtlCopyMemory(link.received + 2, pdu, link.receivedLength - 2);
}

// When the request in hand is to be kept alive, on the high-resolution clock.
ULONGLONG KeepAliveDueAt(const TGT_LINK& link)
{
    // Both terms are in 100 ns units, as the sum is compared with UTIL_GetPreciseTime100ns.
    return link.keptTick + link.keepAliveAfter;
}

// An RTOX request keeps the initiator waiting for the application's answer; the initiator's RTOX answer restarts
// the response timer.
NTSTATUS SendKeepAlive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs, PCLIENT_RECORD client)
{
    TGT_LINK& link = state->link;
    // The engine must exist, which ServiceStep has checked through TGT_LinkServiceable. The PDU is
    // built in the engine's own buffer and copied out, so the transfer works on a separate copy.
    const ULONG length = NFCDEP_BuildRtoxPdu(state->nfcDepTarget, 1);
    UCHAR pdu[NFCDEP_PDU_BUFFER_SIZE];
    RtlCopyMemory(pdu, state->nfcDepTarget->pduBuffer, length);
    UCHAR answer[ANSWER_ROOM];
    ULONG received = 0;
    const NTSTATUS status =
        TGT_Transfer(device, state, pdu, length, answer, sizeof answer, &received, nullptr, waitMs, client);
    if (NT_SUCCESS(status) && NFCDEP_ClassifyPdu(state->nfcDepTarget, answer, received) == CLASS_RTOX)
    {
        link.receivedLength = 0;
        link.receiveTimeValid = 0;
        // TGT_NoteReceiveTime moves keptTick for information requests, and an RTOX answer is none.
        // Without this line the due time would stay in the past and the next step would send
        // another RTOX at once.
        link.keptTick = link.receiveTick;
    }
    return status;
}

// The initiator's next DEP_REQ, left in the received frame for the engine.
NTSTATUS PollLink(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs, PCLIENT_RECORD client)
{
    UCHAR answer[ANSWER_ROOM];
    ULONG received = 0;
    // If a request is already waiting, this returns it without a chip command and clears its
    // pending mark. PutBackRequest and the TGT_KeepRequest that follows in ServiceStep restore
    // both the frame and the mark.
    const NTSTATUS status = TGT_ReceiveOnly(device, state, answer, sizeof answer, &received, nullptr, waitMs, client);
    if (NT_SUCCESS(status) && received != 0)
        PutBackRequest(state, answer, received);
    return status;
}

// One step of the link's service: the RTOX keep-alive of a request that waits for the application, else a poll for
// the initiator's next frame, and the answer to an ATTENTION. talked: the chip was asked to send or receive.
NTSTATUS ServiceStep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN forced, ULONG waitMs,
                     PCLIENT_RECORD client, bool* talked)
{
    *talked = false;
    if (!TGT_LinkServiceable(state))
        return STATUS_SUCCESS;
    NTSTATUS status = CHIP_CheckDeviceAlive(device);
    if (!NT_SUCCESS(status))
        return status;
    // A wait of 0 would mean sending without listening further down, so it is replaced by the
    // configured response wait.
    if (waitMs == 0)
        waitMs = state->config.responseWaitMs;
    TGT_LINK& link = state->link;
    // With the response timer stopped, a forced step polls if the received frame is empty, and an
    // unforced one polls in any case. With the timer running and no LLCP link wanted there is no
    // poll, just the keep-alive once it is due. With an LLCP link wanted, an unforced step polls
    // and a forced one does not.
    bool poll = !forced;
    if (link.responseTimerRunning == 0)
        poll = poll || link.receivedLength == 0;
    else if (ReadUCharNoFence(&device->llcp.llcpLinkWanted) == 0)
    {
        poll = false;
        if (UTIL_GetPreciseTime100ns() >= KeepAliveDueAt(link))
        {
            *talked = true;
            status = SendKeepAlive(device, state, waitMs, client);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    if (poll)
    {
        *talked = true;
        status = PollLink(device, state, waitMs, client);
        if (!NT_SUCCESS(status))
            return status;
    }
    // Comes before the attention check, so that an information request just polled is marked as
    // pending and copied before a later exchange can overwrite the received frame. An ATTENTION is
    // no information request and passes through to the next call.
    TGT_KeepRequest(device, state, FALSE);
    return TGT_AnswerAttention(device, state, waitMs, client);
}

} // namespace

BOOLEAN TGT_KeepAliveRuns(PDEVICE_CONTEXT device, const TARGET_MODE_STATE* state)
{
    // The same conditions under which ServiceStep looks at the keep-alive's due time. The two must
    // stay in step, or TGT_KeepAliveWait would shorten waits for a keep-alive that is not sent.
    return TGT_LinkServiceable(state) && state->link.responseTimerRunning != 0 &&
                   ReadUCharNoFence(&device->llcp.llcpLinkWanted) == 0
               ? TRUE
               : FALSE;
}

// Cuts a usual wait short so that the keep-alive is not missed. All times are in 100 ns units:
// with 300000 left (30 ms) and a usual wait of 1000000 the result is 300000.
LONGLONG TGT_KeepAliveWait(PDEVICE_CONTEXT device, const TARGET_MODE_STATE* state, LONGLONG usual)
{
    if (!TGT_KeepAliveRuns(device, state))
        return usual;
    const ULONGLONG due = KeepAliveDueAt(state->link);
    const ULONGLONG now = UTIL_GetPreciseTime100ns();
    // An overdue keep-alive gives 0, which also keeps the unsigned subtraction below from
    // wrapping.
    if (due <= now)
        return 0;
    const ULONGLONG left = due - now;
    return left < static_cast<ULONGLONG>(usual) ? static_cast<LONGLONG>(left) : usual;
}

VOID TGT_SetBlockWait(PUCHAR block, ULONG waitMs)
{
    const USHORT units = CHIP_MsToChipUnits(waitMs);
    // The wait is stored low byte first: 0x1234 units become 34 12. TGT_ChipTransceive reads it
    // back in the same order.
    block[TGT_BLOCK_WAIT] = static_cast<UCHAR>(units);
    block[TGT_BLOCK_WAIT + 1] = static_cast<UCHAR>(units >> 8);
}

BOOLEAN TGT_LinkServiceable(const TARGET_MODE_STATE* state)
{
    // Both sides of the link must be free: no host-driven DEP mode, and an engine that is not in
    // the middle of its own exchange, whose frames a service step would otherwise take away.
    return state->link.nfcDepSession != 0 && state->nfcDepTarget != nullptr && state->link.hostDepMode == 0 &&
                   TGT_IsActiveState(state->state) && EngineIdle(state)
               ? TRUE
               : FALSE;
}

NTSTATUS TGT_ChipTransceive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                            PUCHAR receive, ULONG capacity, PULONG received, PULONG flags, PUCHAR recordAnswer,
                            PUCHAR activationType, PUCHAR activationDetail, BOOLEAN receiveOnly, PUCHAR block,
                            ULONG waitMs, PCLIENT_RECORD client)
{
    // The output pointers other than received are optional. The limit on sendLength also covers
    // the copy into link.lastSent further down.
    if (device == nullptr || state == nullptr || (sendLength != 0 && send == nullptr) || sendLength > TGT_FRAME_SIZE ||
        (capacity != 0 && receive == nullptr) || received == nullptr)
        return STATUS_INVALID_PARAMETER;
    *received = 0;
    // The chip counts every wait of a target command in its own units, the block's included.
    ULONG chipWait = CHIP_MsToChipUnits(waitMs);
    if (block != nullptr)
    {
        // A given wait is written into the block, so the block and the command agree. A wait of 0
        // with a receive buffer takes the wait already in the block; without a buffer it stays 0,
        // as nothing is awaited.
        if (waitMs != 0)
            TGT_SetBlockWait(block, waitMs);
        else if (receive != nullptr)
            chipWait = ULONG{block[TGT_BLOCK_WAIT]} | ULONG{block[TGT_BLOCK_WAIT + 1]} << 8;
    }
    ULONG chipFlags = 0;
    UCHAR type = 0;
    UCHAR answer = 0;
    UCHAR detail = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Changed listen records go to the chip ahead of the exchange that uses the block. A plain
    // receive passes no block to the chip and skips this.
    if (!receiveOnly && block != nullptr && state->config.recordsChanged != 0)
        status = TGT_SendListenRecords(device, state, block, client);
    // On this path the optional outputs are left unwritten, so callers must set their variables
    // beforehand, as TGT_ChipExchange does.
    if (!NT_SUCCESS(status))
        return status;
    if (receiveOnly)
        status =
            CHIP_TargetReceive(device, receive, capacity, received, &chipFlags, &type, &answer, &detail, chipWait);
    else
    {
        if (sendLength != 0)
        {
            // The frame is noted before the command runs, so it counts as last sent even if the
            // exchange fails. A command that sends nothing leaves the earlier frame in place,
            // which TGT_RespondDep relies on for its MORE bit test after a silent wait.
            state->link.lastSentLength = sendLength;
            RtlCopyMemory(state->link.lastSent, send, sendLength);
        }
        status = CHIP_TargetExchange(device, send, sendLength, receive, capacity, received, &chipFlags, &type, &answer,
                                     &detail, state->config.timeValueB, state->config.timeValueA, chipWait, block);
    }
    // A command that only sends listens for nothing: the chip's "no answer" is its success.
    if (receive == nullptr && status == STATUS_IO_TIMEOUT)
    {
        status = STATUS_SUCCESS;
        chipFlags &= ~TGT_FLAG_NO_ANSWER;
    }
    // The chip answered the initiator from a listen record: the record's request stands for the frame received.
    if (NT_SUCCESS(status) && answer != 0 && receive != nullptr && *received != 0)
    {
        ULONG requestLength = 0;
        // In this case the first received byte is the number of the listen record, not data from
        // the initiator. It must be used for both lookups before the request is copied over it.
        const UCHAR* request = TGT_GetRecordData(state, receive[0], TRUE, &requestLength);
        ULONG responseLength = 0;
        const UCHAR* response = TGT_GetRecordData(state, receive[0], FALSE, &responseLength);
        *received = 0;
        if (request != nullptr)
        {
            // A request that does not fit is not cut: the caller gets a length of 0 and the
            // status.
            if (requestLength > capacity)
                status = STATUS_BUFFER_TOO_SMALL;
            else
            {
                RtlCopyMemory(receive, request, requestLength);
                *received = requestLength;
            }
        }
        if (response != nullptr)
        {
            // What the chip sent from the record is the last frame sent, just as if it had come
            // from here.
            state->link.lastSentLength = responseLength;
            RtlCopyMemory(state->link.lastSent, response, responseLength);
        }
    }
    if (flags != nullptr)
        *flags = chipFlags;
    if (activationType != nullptr)
        *activationType = type;
    if (recordAnswer != nullptr)
        *recordAnswer = answer;
    if (activationDetail != nullptr)
        *activationDetail = detail;
    return status;
}

NTSTATUS TGT_ChipExchange(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                          PUCHAR receive, ULONG capacity, PULONG received, PULONG flags, PUCHAR recordAnswer, LONG mode,
                          ULONG waitMs, PCLIENT_RECORD client)
{
    if (device == nullptr || state == nullptr || (sendLength != 0 && send == nullptr) || sendLength > TGT_FRAME_SIZE ||
        (capacity != 0 && receive == nullptr) || received == nullptr)
        return STATUS_INVALID_PARAMETER;
    TGT_LINK& link = state->link;
    // This must be worked out before recordAnswer is cleared below, since it depends on what the
    // previous exchange left there. Example: recordAnswer 2, mode AUTO, nothing to send and a
    // receive buffer given make a plain receive; the same call with mode EXCHANGE does not.
    const bool receiveOnly = mode == TGT_MODE_RECEIVE_ONLY ||
                             (mode == TGT_MODE_AUTO && link.recordAnswer == RECORD_ANSWER_RECEIVE_NEXT &&
                              sendLength == 0 && receive != nullptr);
    link.exchangeStatus = 0;
    link.recordAnswer = 0;
    *received = 0;
    if (flags != nullptr)
        *flags = 0;
    if (recordAnswer != nullptr)
        *recordAnswer = 0;
    link.block[BLOCK_LISTEN_PHASE] = 0;
    ULONG chipFlags = 0;
    UCHAR answer = 0;
    const NTSTATUS status =
        TGT_ChipTransceive(device, state, send, sendLength, receive, capacity, received, &chipFlags, &answer, nullptr,
                           nullptr, receiveOnly ? TRUE : FALSE, link.block, waitMs, client);
    // Status and answer are stored before the link checks below, and also when the command failed,
    // because the layers above read them from the link afterwards.
    link.exchangeStatus = chipFlags;
    link.recordAnswer = answer;
    if (flags != nullptr)
        *flags = chipFlags;
    if (recordAnswer != nullptr)
        *recordAnswer = answer;
    // A lost link takes precedence over the frame: the flag is acted on whatever the status, and
    // the received bytes are then not searched for a deselection.
    if ((chipFlags & TGT_FLAG_LINK_ENDED) != 0)
        TGT_OnLinkLost(device, state, client);
    else if (NT_SUCCESS(status) && *received != 0)
        CheckDeselection(device, state, received, answer != 0 ? TRUE : FALSE, client, receive);
    return status;
}

NTSTATUS TGT_ExchangeFrame(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* frame, ULONG frameLength,
                           PUCHAR receive, ULONG capacity, PULONG received, PULONG flags, ULONG waitMs,
                           PCLIENT_RECORD client)
{
    // A frame length of 0 asks for a receive without a send. A length of 1 is refused, as a frame
    // needs both class and command.
    if (device == nullptr || state == nullptr || (frameLength != 0 && (frameLength < 2 || frameLength > MAX_FRAME)) ||
        (frameLength != 0 && frame == nullptr) || (capacity != 0 && receive == nullptr) || received == nullptr)
        return STATUS_INVALID_PARAMETER;
    *received = 0;
    UCHAR out[MAX_FRAME + 2];
    ULONG outLength = 0;
    if (frameLength != 0)
    {
        if (IsNfcA(state))
            out[outLength++] = START_BYTE;
        // LEN counts itself, so the four bytes D5 07 00 AA go out as F0 05 D5 07 00 AA on NFC-A
        // and without the F0 elsewhere.
        out[outLength++] = static_cast<UCHAR>(frameLength + 1);
        RtlCopyMemory(out + outLength, frame, frameLength);
        outLength += frameLength;
    }
    const ULONGLONG start = TGT_Now();
    // Bounds one round, not the whole call: the loop listens in slices of at most receiveWaitMs
    // until waitMs has run out.
    ULONG perReceive = waitMs == TGT_NO_TIMEOUT ? state->config.receiveWaitMs
                                                : TGT_Shorter(state->config.receiveWaitMs, waitMs);
    UCHAR answer[ANSWER_ROOM];
    ULONG chipFlags = 0;
    NTSTATUS status = STATUS_IO_TIMEOUT;
    // The first round sends the frame and the later ones just listen, so a damaged or missing
    // answer does not make the frame go out twice.
    for (bool first = true;; first = false)
    {
        ULONG length = 0;
        UCHAR recordAnswer = 0;
        // A send only listens for nothing, so the initiator's next frame stays for the next command.
        status = TGT_ChipExchange(device, state, first ? out : nullptr, first ? outLength : 0,
                                  waitMs != 0 ? answer : nullptr, waitMs != 0 ? sizeof answer : 0, &length, &chipFlags,
                                  &recordAnswer, first ? TGT_MODE_AUTO : TGT_MODE_EXCHANGE, waitMs != 0 ? perReceive : 0,
                                  client);
        if (flags != nullptr)
            *flags = chipFlags;
        if (waitMs == 0)
            return status;
        // Asked before the status and the length are judged: a deselection ends as a success with
        // no bytes, which would otherwise be taken for a bad frame and retried.
        if (TGT_IsLinkDown(state))
            return STATUS_END_OF_MEDIA;
        if (status == STATUS_DELETE_PENDING || status == STATUS_DEVICE_NOT_CONNECTED)
            return status;
        if ((chipFlags & TGT_FLAG_STOP_RECEIV) != 0 && length == 0)
            break;
        ULONG payloadLength = 0;
        const UCHAR* payload = nullptr;
        if (NT_SUCCESS(status))
        {
            payload = FramedPayload(state, answer, length, &payloadLength);
            // Bad framing becomes a data error, which the test further down treats like a timeout:
            // the loop listens again while time is left.
            if (payload == nullptr)
                status = STATUS_DATA_ERROR;
        }
        if (NT_SUCCESS(status))
        {
            const ULONG copied = TGT_Shorter(payloadLength, capacity);
            RtlCopyMemory(receive, payload, copied);
            *received = copied;
            return copied < payloadLength ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
        }
        if ((status != STATUS_IO_TIMEOUT && status != STATUS_DATA_ERROR) || (chipFlags & TGT_FLAG_STOP_RECEIV) != 0)
            break;
        const ULONG left = TGT_TimeLeft(waitMs, start);
        if (left == 0)
            break;
        // Example with waitMs 500 and receiveWaitMs 200: if nothing arrives, the rounds wait 200,
        // 200 and 100 ms, and then the last status is returned. Without a time limit the slice
        // stays at receiveWaitMs.
        perReceive = left == TGT_NO_TIMEOUT ? state->config.receiveWaitMs : TGT_Shorter(perReceive, left);
    }
    return status;
}

NTSTATUS TGT_SendDepPdu(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, UCHAR commandClass, UCHAR command,
                        const UCHAR* payload, ULONG payloadLength, PULONG flags, ULONG waitMs, PCLIENT_RECORD client)
{
    if (device == nullptr || state == nullptr || payloadLength > MAX_PAYLOAD || (payloadLength != 0 && payload == nullptr))
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[2 + MAX_PAYLOAD];
    ULONG frameLength = 0;
    // An empty D5 07, or the pair FF FF without payload, stands for listening without sending.
    // Other commands go out even when empty, which a DSL or RLS answer without a DID needs.
    const bool receiveOnly =
        payloadLength == 0 && ((commandClass == 0xFF && command == 0xFF) || (commandClass == RESPONSE_CLASS &&
                                                                             command == DEP_RES));
    if (!receiveOnly)
    {
        frame[0] = commandClass;
        frame[1] = command;
        if (payloadLength != 0)
            RtlCopyMemory(frame + 2, payload, payloadLength);
        frameLength = 2 + payloadLength;
        state->link.receiveTimeValid = 0;
    }
    TGT_LINK& link = state->link;
    // The old frame is dropped first, as link.received is the buffer for the new one. A payload
    // that lies in link.received has been copied into the local frame by now.
    link.receivedLength = 0;
    ULONG received = 0;
    const NTSTATUS status = TGT_ExchangeFrame(device, state, frameLength != 0 ? frame : nullptr, frameLength,
                                              waitMs != 0 ? link.received : nullptr, waitMs != 0 ? TGT_FRAME_SIZE : 0,
                                              &received, flags, waitMs, client);
    link.receivedLength = received;
    // Runs before AnswerLinkEnd, which withdraws the time again if the frame turns out to end the
    // link.
    TGT_NoteReceiveTime(device, state);
    if (!NT_SUCCESS(status) || waitMs == 0)
        return status;
    if (TGT_IsLinkDown(state))
        return STATUS_END_OF_MEDIA;
    // The status stays a success even if this ends the link, so callers ask TGT_IsLinkDown
    // afterwards, as TGT_Transfer does.
    AnswerLinkEnd(device, state, client);
    return status;
}

NTSTATUS TGT_Transfer(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* send, ULONG sendLength,
                      PUCHAR receive, ULONG capacity, PULONG received, PUCHAR chipStatus, ULONG timeoutMs,
                      PCLIENT_RECORD client)
{
    if (device == nullptr || state == nullptr || (sendLength != 0 && send == nullptr) ||
        (capacity != 0 && receive == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (received != nullptr)
        *received = 0;
    if (chipStatus != nullptr)
        *chipStatus = 0;
    // Without a link nothing goes to the chip.
    if (state->initialised == 0 || !TGT_IsActiveState(state->state))
        return STATUS_END_OF_MEDIA;
    ULONG ignored = 0;
    PULONG receivedOut = received != nullptr ? received : &ignored;
    TGT_LINK& link = state->link;
    // A receive without a send is first served from what is at hand: the kept request, then an
    // unread DEP_REQ in the received frame. The chip is asked if there is neither.
    if (sendLength == 0 && receive != nullptr)
    {
        if (link.requestPending != 0 && link.keptLength >= 2)
            return DeliverRequest(state, link.kept, link.keptLength, receive, capacity, receivedOut, true);
        if (TGT_IsDepRequest(state))
        {
            // Reports the status of the exchange that brought the frame, since no new one takes
            // place.
            if (chipStatus != nullptr)
                *chipStatus = static_cast<UCHAR>(link.exchangeStatus);
            return DeliverRequest(state, link.received, link.receivedLength, receive, capacity, receivedOut, true);
        }
    }
    ULONG flags = 0;
    // With nothing to send, the empty DEP_RES is turned into a plain receive by TGT_SendDepPdu.
    const NTSTATUS status = TGT_SendDepPdu(device, state, RESPONSE_CLASS, DEP_RES, send, sendLength, &flags,
                                           timeoutMs, client);
    if (chipStatus != nullptr)
        *chipStatus = static_cast<UCHAR>(flags);
    if (!NT_SUCCESS(status) || timeoutMs == 0 || receive == nullptr)
        return status;
    if (TGT_IsLinkDown(state))
        return STATUS_END_OF_MEDIA;
    // Any chip flag makes the answer a data error, even if a frame came with it; that frame then
    // stays in link.received.
    if (link.exchangeStatus != 0 || !TGT_IsDepRequest(state))
        return STATUS_DATA_ERROR;
    // The kept request stays pending: this frame answers the PDU just sent, and the application
    // has still not taken its own request.
    return DeliverRequest(state, link.received, link.receivedLength, receive, capacity, receivedOut, false);
}

NTSTATUS TGT_ReceiveOnly(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR receive, ULONG capacity,
                         PULONG received, PUCHAR chipStatus, ULONG waitMs, PCLIENT_RECORD client)
{
    // With no send data, TGT_Transfer may return a waiting request at once, without using waitMs.
    return TGT_Transfer(device, state, nullptr, 0, receive, capacity, received, chipStatus, waitMs, client);
}

VOID TGT_NoteReceiveTime(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state)
{
    static_cast<void>(device);
    TGT_LINK& link = state->link;
    if (link.receivedLength == 0)
        return;
    link.receiveTimeValid = 1;
    link.receiveTick = UTIL_GetPreciseTime100ns();
    // An information request in a session starts the response timer from its arrival. Supervisory
    // PDUs and RTOX answers get a receive time but leave the timer as it is.
    if (link.nfcDepSession != 0 && ReceivedInformationRequest(state))
    {
        link.keptTick = link.receiveTick;
        link.responseTimerRunning = 1;
    }
}

VOID TGT_KeepRequest(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN compare)
{
    static_cast<void>(device);
    TGT_LINK& link = state->link;
    if (!ReceivedInformationRequest(state))
        return;
    // Set before the comparison, so a request whose copy is already held is marked as pending too.
    link.requestPending = 1;
    if (compare && link.receivedLength == link.keptLength)
        return;
    // The copy is needed because later exchanges, the RTOX keep-alive among them, receive into
    // link.received and would overwrite the request.
    link.keptLength = TGT_Shorter(link.receivedLength, TGT_FRAME_SIZE);
    RtlCopyMemory(link.kept, link.received, link.keptLength);
    // The keep-alive counts from the request's arrival and not from this call, so time spent in
    // between is not added to the initiator's wait.
    link.keptTick = link.receiveTick;
    link.responseTimerRunning = 1;
    // The engine did not see this request come in: its answer must still carry the request's PNI and move the count
    // on, as for a request the engine received itself.
    if (state->nfcDepTarget != nullptr)
        state->nfcDepTarget->stepPni = 1;
}

NTSTATUS TGT_AnswerAttention(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs, PCLIENT_RECORD client)
{
    // A class of ATTENTION also proves that the engine exists and that a DEP_REQ is in the
    // received frame, so neither is tested again below.
    if (ClassifyReceived(state) != CLASS_ATTENTION)
        return STATUS_SUCCESS;
    (void)TGT_ConsumeReceivedFlag(device, state);
    state->nfcDepTarget->event = CLASS_ATTENTION;
    UCHAR pdu[TGT_FRAME_SIZE];
    const ULONG length = state->link.receivedLength - 2;
    // The ATTENTION is answered with its own PDU, sent back in a DEP_RES. It needs a copy, because
    // the transfer clears link.received and takes the next frame into it.
    RtlCopyMemory(pdu, state->link.received + 2, length);
    ULONG received = 0;
    UCHAR answer[ANSWER_ROOM];
    const NTSTATUS status =
        TGT_Transfer(device, state, pdu, length, waitMs != 0 ? answer : nullptr, waitMs != 0 ? sizeof answer : 0,
                     &received, nullptr, waitMs, client);
    if (NT_SUCCESS(status) && waitMs != 0)
    {
        // The request after the attention stays where the engine finds it.
        PutBackRequest(state, answer, received);
        TGT_KeepRequest(device, state, FALSE);
    }
    return status;
}

NTSTATUS TGT_ServiceLink(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, BOOLEAN forced, ULONG waitMs,
                         PCLIENT_RECORD client)
{
    bool talked = false;
    // Whether the chip was used matters just to the loop in TGT_WaitDepRequest, so it is dropped
    // here.
    return ServiceStep(device, state, forced, waitMs, client, &talked);
}

NTSTATUS TGT_WaitDepRequest(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, ULONG waitMs, PCLIENT_RECORD client)
{
    const ULONGLONG start = TGT_Now();
    for (;;)
    {
        // Asked again each round: the engine may have taken the link over meanwhile.
        if (!TGT_LinkServiceable(state) || state->link.requestPending != 0)
            return STATUS_SUCCESS;
        // One round lasts at most responseWaitMs, so a long wait still comes back regularly to the
        // abort check and to a due keep-alive.
        const ULONG slice = TGT_Shorter(state->config.responseWaitMs, TGT_TimeLeft(waitMs, start));
        bool talked = false;
        const NTSTATUS status = ServiceStep(device, state, FALSE, slice, client, &talked);
        // A timeout of one round is normal and does not end the wait; the time limit is checked at
        // the end of the round.
        if (!NT_SUCCESS(status) && status != STATUS_IO_TIMEOUT)
            return status;
        if (TGT_IsLinkDown(state))
            return STATUS_END_OF_MEDIA;
        // A request, or any other DEP_REQ PDU the initiator sent (an ACK, NACK or RTOX answer out of turn), is the
        // engine's to take: it stays in the received frame, so waiting on would only find it again.
        if (state->link.requestPending != 0 || TGT_IsDepRequest(state))
            return STATUS_SUCCESS;
        const NTSTATUS aborted = TGT_CheckAbort(device, state, client);
        if (!NT_SUCCESS(aborted))
            return aborted;
        if (TGT_TimeLeft(waitMs, start) == 0)
            return STATUS_IO_TIMEOUT;
        // The request in hand still waits for its answer and its keep-alive is not due: the initiator sends
        // nothing meanwhile, so the round waits out its slice instead of turning at once.
        if (!talked)
            UTIL_DelayMs(slice);
    }
}

NTSTATUS TGT_KeepAlive(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PCLIENT_RECORD client)
{
    // A quick exit that avoids taking ownership for nothing. ServiceStep tests the same again once
    // the owner is held, as the link may have changed while this call waited for it.
    if (!TGT_LinkServiceable(state))
        return STATUS_SUCCESS;
    TGT_AcquireOwner(state, TGT_OWNER_WORKER);
    // Forced, so the worker does not poll on top of a request in hand: it sends a due keep-alive,
    // or listens if the timer is stopped and the received frame is empty.
    const NTSTATUS status = TGT_ServiceLink(device, state, TRUE, state->config.responseWaitMs, client);
    TGT_ReleaseOwner(state, TGT_OWNER_WORKER);
    return status;
}

NTSTATUS TGT_ReceiveDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, PUCHAR buffer, ULONG capacity,
                        PULONG length, PULONG receiveFlags, PULONG flags, ULONG waitMs, PCLIENT_RECORD client)
{
    if (buffer == nullptr || capacity == 0)
        return STATUS_INVALID_PARAMETER;
    *length = 0;
    *receiveFlags = 0;
    *flags = 0;
    PNFCDEP_CONTEXT engine = state->nfcDepTarget;
    if (engine == nullptr || state->link.nfcDepSession == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The status reported is this receive's: a request kept earlier comes without a chip command, and what the
    // worker's keep-alive left (an RTOX nobody answered) is not this call's.
    state->link.exchangeStatus = 0;
    // Noted before the exchange, which may change the engine's buffer. The CONTINUED flag is
    // reported further down if the engine could receive and held a buffer on entry, and is removed
    // otherwise.
    bool heldBuffer = false;
    if (NFCDEP_CanReceive(engine))
        heldBuffer = NFCDEP_HasReceiveBuffer(engine) != FALSE;
    else if (state->link.requestPending == 0)
    {
        // Success does not promise a request: the wait also ends so when the link is no longer
        // serviceable or when another DEP_REQ PDU is there for the engine. The exchange below
        // sorts that out.
        const NTSTATUS status = TGT_WaitDepRequest(device, state, waitMs, client);
        if (!NT_SUCCESS(status))
            return status;
        if (TGT_IsLinkDown(state))
            return STATUS_END_OF_MEDIA;
    }
    ULONG status = 0;
    // The engine is given 0 where this interface uses TGT_NO_TIMEOUT.
    const NTSTATUS result = NFCDEP_Exchange(engine, nullptr, 0, buffer, capacity, length, 0, &status, 0,
                                            waitMs == TGT_NO_TIMEOUT ? 0 : waitMs);
    if (!heldBuffer)
        status &= ~NFCDEP_STATUS_CONTINUED;
    *receiveFlags = status;
    *flags = state->link.exchangeStatus;
    return result;
}

NTSTATUS TGT_RespondDep(PDEVICE_CONTEXT device, PTARGET_MODE_STATE state, const UCHAR* data, ULONG length, ULONG options,
                        PULONG flags, PCLIENT_RECORD client)
{
    static_cast<void>(device);
    static_cast<void>(client);
    *flags = 0;
    PNFCDEP_CONTEXT engine = state->nfcDepTarget;
    if (engine == nullptr || state->link.nfcDepSession == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The answer is for the request in hand: a kept copy must not be handed to the engine again afterwards.
    state->link.responseTimerRunning = 0;
    state->link.requestPending = 0;
    // An empty answer still needs a pointer, because a null one is what TGT_ReceiveDep passes to
    // ask the engine for a receive.
    const UCHAR* send = length != 0 ? data : NFCDEP_EMPTY_PDU;
    // The initiator's next request may follow the answer at once: the engine keeps it for command 20, which is a
    // success here, not a buffer too small.
    ULONG engineStatus = 0;
    const NTSTATUS status = NFCDEP_Exchange(engine, send, length, nullptr, 0, nullptr, options, &engineStatus, 0,
                                            state->config.responseWaitMs);
    *flags = state->link.exchangeStatus;
    // The answer went out and the initiator has sent nothing since. After a final PDU (PFB 00)
    // that is a success and the flags are cleared; after one with MORE (PFB 10) the initiator
    // still owes an ACK, so the timeout is returned.
    if (status == STATUS_IO_TIMEOUT && *flags == TGT_FLAG_NO_ANSWER)
    {
        BOOLEAN more = FALSE;
        if (!TGT_GetLastSentMoreBit(state, &more) || !more)
        {
            *flags = 0;
            return STATUS_SUCCESS;
        }
    }
    return status;
}

// ---- Frame routines ----

ULONG TGT_BuildDepCommand(const TARGET_MODE_STATE* state, PUCHAR buffer, UCHAR commandClass, UCHAR command)
{
    // Writes up to 5 bytes and returns their number. LEN covers this header alone: class D5,
    // command 07 and DID 1 on NFC-A give F0 04 D5 07 01, and without the DID F0 03 D5 07.
    ULONG at = 0;
    if (IsNfcA(state))
        buffer[at++] = START_BYTE;
    buffer[at++] = state->link.did != 0 ? 4 : 3;
    buffer[at++] = commandClass;
    buffer[at++] = command;
    if (state->link.did != 0)
        buffer[at++] = state->link.did;
    return at;
}

const UCHAR* TGT_StripFraming(const TARGET_MODE_STATE* state, LONG technology, const UCHAR* frame, ULONG length,
                              PULONG outLength)
{
    static_cast<void>(state);
    *outLength = 0;
    ULONG at = 0;
    if (technology == TGT_TECH_NFC_A)
    {
        if (length < 2 || frame[0] != START_BYTE)
            return nullptr;
        at = 1;
    }
    // LEN 0 is refused, so the subtraction below cannot wrap. LEN 1 passes and gives a length of 0
    // with a valid pointer, so callers must check the length before they read.
    if (length <= at || frame[at] == 0 || frame[at] > length - at)
        return nullptr;
    *outLength = frame[at] - 1u;
    return frame + at + 1;
}

BOOLEAN TGT_IsAtrRequest(const TARGET_MODE_STATE* state, LONG technology)
{
    ULONG length = 0;
    const UCHAR* frame =
        TGT_StripFraming(state, technology, state->link.received, state->link.receivedLength, &length);
    // An ATR_REQ has 16 to 64 bytes from D4 on. The received frame must still carry its framing
    // here, whereas TGT_IsDepRequest expects it without.
    return frame != nullptr && length >= 16 && length <= 64 && frame[0] == REQUEST_CLASS && frame[1] == ATR_REQ
               ? TRUE
               : FALSE;
}

BOOLEAN TGT_IsDepRequest(const TARGET_MODE_STATE* state)
{
    const TGT_LINK& link = state->link;
    // Three bytes are the least a DEP_REQ can have: class, command and PFB. Callers rely on this
    // when they read received[2] or subtract 2 from the length.
    return link.receivedLength >= 3 && link.received[0] == REQUEST_CLASS && link.received[1] == DEP_REQ ? TRUE : FALSE;
}

const UCHAR* TGT_ParseDepHeader(const UCHAR* pdu, ULONG length, PULONG payloadLength, PUCHAR pfb)
{
    *payloadLength = 0;
    if (length == 0)
        return nullptr;
    const UCHAR first = pdu[0];
    // The pfb pointer also selects what is accepted: with it any PDU type passes and the caller
    // judges the value; without it PDUs other than information are refused.
    if (pfb != nullptr)
        *pfb = first;
    else if (first >= PFB_SUPERVISORY_FIRST)
        return nullptr;
    // A DID byte follows the PFB if its bit is set: 04 01 AA BB has a header of 2 and a payload of
    // 2, while 00 AA BB has a header of 1. A PDU that ends before its DID is refused.
    const ULONG header = (first & PFB_DID) != 0 ? 2 : 1;
    if (length < header)
        return nullptr;
    *payloadLength = length - header;
    return pdu + header;
}

const UCHAR* TGT_GetDepPayload(const UCHAR* frame, ULONG length, PULONG payloadLength, PUCHAR pfb)
{
    *payloadLength = 0;
    // Takes requests and responses alike, with the framing already removed. At least the PFB must
    // follow the two command bytes.
    if (length <= 2 || !((frame[0] == REQUEST_CLASS && frame[1] == DEP_REQ) ||
                         (frame[0] == RESPONSE_CLASS && frame[1] == DEP_RES)))
        return nullptr;
    return TGT_ParseDepHeader(frame + 2, length - 2, payloadLength, pfb);
}

BOOLEAN TGT_GetRequestMoreBit(const TARGET_MODE_STATE* state, PBOOLEAN more)
{
    if (!TGT_IsDepRequest(state))
        return FALSE;
    const UCHAR pfb = state->link.received[2];
    // FALSE means that there is no information request, not that MORE is clear, and *more is then
    // left unwritten. ReceivedInformationRequest uses the return value alone.
    if (pfb >= PFB_SUPERVISORY_FIRST)
        return FALSE;
    *more = (pfb & PFB_MORE) != 0 ? TRUE : FALSE;
    return TRUE;
}

const UCHAR* TGT_GetLastSentFrame(const TARGET_MODE_STATE* state, PULONG length)
{
    ULONG stripped = 0;
    // link.lastSent holds the frame as it went to the chip, framing included, so it is stripped
    // here. The result points into the state and changes with the next send.
    const UCHAR* frame =
        TGT_StripFraming(state, state->technology, state->link.lastSent, state->link.lastSentLength, &stripped);
    *length = stripped;
    return frame;
}

BOOLEAN TGT_LastSentIsDepResponse(const TARGET_MODE_STATE* state)
{
    ULONG length = 0;
    const UCHAR* frame = TGT_GetLastSentFrame(state, &length);
    return frame != nullptr && length > 2 && frame[0] == RESPONSE_CLASS && frame[1] == DEP_RES ? TRUE : FALSE;
}

BOOLEAN TGT_GetLastSentMoreBit(const TARGET_MODE_STATE* state, PBOOLEAN more)
{
    // This check ensures that the frame pointer is not null and that the PFB at index 2 exists, so
    // the lines below read it without a test of their own.
    if (!TGT_LastSentIsDepResponse(state))
        return FALSE;
    ULONG length = 0;
    const UCHAR* frame = TGT_GetLastSentFrame(state, &length);
    if (frame[2] >= PFB_SUPERVISORY_FIRST)
        return FALSE;
    *more = (frame[2] & PFB_MORE) != 0 ? TRUE : FALSE;
    return TRUE;
}

const UCHAR* TGT_GetRecordData(const TARGET_MODE_STATE* state, ULONG number, BOOLEAN requestSide, PULONG length)
{
    *length = 0;
    // The number may come from the chip's answer, so it is checked against both the records built
    // and the size of the array.
    if (number >= state->config.builtCount || number >= TGT_MAX_LISTEN_RECORDS)
        return nullptr;
    const TGT_CHIP_RECORD& record = state->link.chipRecords[number];
    *length = record.head[TGT_LISTEN_HEAD_SIZE - (requestSide ? 2 : 1)];
    return requestSide ? record.request : record.response;
}

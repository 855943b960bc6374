// The data phase of a session: batches sent from the sent list, the peer's batches collected in the received list,
// lost messages asked for again, complete batches delivered into the receive ring.
#include "vosk/vosk_session.h"

#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"

namespace
{

// A message received in the data phase.
struct Received
{
    UCHAR bytes[VOSK_MAX_MESSAGE];
    UCHAR length = 0;
    UCHAR final = 0;
    UCHAR Kind() const { return bytes[0]; }
    USHORT Sequence() const { return PKTLIST_SequenceOf(bytes); }
    bool CarriesData() const { return length > VOSK_MESSAGE_HEAD; }
};

INT Receive(PVOSK_SESSION session, ULONG timeoutMs, Received& message)
{
    message.length = sizeof message.bytes;
    const USHORT timeout = static_cast<USHORT>(timeoutMs < 0xFFFFu ? timeoutMs : 0xFFFFu);
    const INT code = VOSK_RecvPacket(&session->link, timeout, message.bytes, &message.length, &message.final, TRUE,
                                     session->linkValue, 0, nullptr);
    if (code == VOSK_OK)
        VOSK_LogMessage(session->owner, FALSE, message.bytes, message.length);
    return code;
}

// TOb for the next receive, logged; in whole ms.
ULONG ReceiveTimeout(PVOSK_SESSION session, BOOLEAN withTdi)
{
    ULONG fixedPart = 0;
    ULONG randomPart = 0;
    VOSK_CalcRecvTimeout(&session->local, &session->peer, withTdi, &fixedPart, &randomPart);
    const ULONG fixedMs = VOSK_UsToMs(fixedPart);
    const ULONG randomMs = VOSK_UsToMs(randomPart);
    VOSK_LogReceiveTimeout(session->owner, withTdi, fixedMs, randomMs);
    return fixedMs + randomMs;
}

// A message that no state of the data phase can take: too short, or longer than our own packet size.
bool Malformed(PVOSK_SESSION session, const Received& message)
{
    return message.length < VOSK_MESSAGE_HEAD || message.length > session->local._usPacketSize;
}

// The end code of a kind the state does not expect.
USHORT UnexpectedKind(UCHAR kind)
{
    return kind >= VOSK_MSG_FAREWELL ? VOSK_END_MALFORMED : VOSK_END_UNEXPECTED;
}

VOID FarewellWith(PVOSK_SESSION session, USHORT endCode)
{
    session->endCode = endCode;
    VOSK_Farewell(session, TRUE);
}

// What a receive of the data phase gave; false when it ended the link (a failure, a final packet or a malformed
// message).
bool TakeReceived(PVOSK_SESSION session, INT code, ULONG timeoutMs, const Received& message)
{
    if (code != VOSK_OK)
        VOSK_FailAndEnd(session, code, timeoutMs);
    else if (message.final)
        VOSK_End(session);
    else if (Malformed(session, message))
        FarewellWith(session, VOSK_END_MALFORMED);
    else
        return true;
    return false;
}

// A receive that timed out, logged; true when the link ends with it (stopped, or the last attempt).
bool EndsAfterTimeout(PVOSK_SESSION session, ULONG timeoutMs, ULONG attempt)
{
    VOSK_LogError(session->owner, VOSK_ERR_TIMEOUT, timeoutMs);
    if (!VOSK_IsStopped(session) && attempt < VOSK_RECEIVE_ATTEMPTS)
        return false;
    VOSK_SetError(session->owner, VOSK_ERR_TIMEOUT);
    VOSK_End(session);
    return true;
}

// What one receive of a waiting data state gave.
enum WAIT_OUTCOME
{
    WAIT_MESSAGE, // a message to act on
    WAIT_RETRY,   // timed out with attempts left: the caller sends again
    WAIT_ENDED    // the link ended with it
};

// One receive of a waiting data state with its attempt count; a last time-out and a message that ends the link end
// it here.
WAIT_OUTCOME WaitForMessage(PVOSK_SESSION session, ULONG timeoutMs, ULONG attempt, Received& message)
{
    const INT code = Receive(session, timeoutMs, message);
    if (code == VOSK_ERR_TIMEOUT)
        return EndsAfterTimeout(session, timeoutMs, attempt) ? WAIT_ENDED : WAIT_RETRY;
    return TakeReceived(session, code, timeoutMs, message) ? WAIT_MESSAGE : WAIT_ENDED;
}

// A fault found while the peer may still be sending: the farewell goes out after its next packet.
VOID StopWith(PVOSK_SESSION session, USHORT endCode)
{
    session->endCode = endCode;
    VOSK_SetStatus(session, VOSK_STATUS_STOP);
}

// Sends one message of the data phase without reply room; a failure is logged and a time-out latched.
INT SendDataMessage(PVOSK_SESSION session, const UCHAR* message, UCHAR length, ULONG intervalMs)
{
    VOSK_LogMessage(session->owner, TRUE, message, length);
    UCHAR replyLength = 0;
    const INT code = VOSK_SendPacket(&session->link, session->linkValue, FALSE, message, length, &replyLength,
                                     nullptr, 0, intervalMs);
    if (code != VOSK_OK)
    {
        if (code == VOSK_ERR_TIMEOUT)
            VOSK_SetError(session->owner, code);
        VOSK_LogError(session->owner, code, 0);
    }
    return code;
}

VOID TurnWait(PVOSK_SESSION session, ULONG nextLength, BOOLEAN withTdi)
{
    const ULONG wait = VOSK_UsToMs(VOSK_CalcTurnWait(&session->local, &session->peer,
                                                     session->link.lastReceivedLength, nextLength, withTdi));
    VOSK_LogTurnWait(session->owner, withTdi, wait);
    UTIL_DelayMs(wait);
}

// A switch from the peer: its kind and whether it carried data are kept for the next turn.
VOID NoteSwitch(PVOSK_SESSION session, const Received& message)
{
    if (message.Kind() == VOSK_MSG_SWITCH_B)
        VOSK_SetStatus(session, VOSK_STATUS_PEER_SWITCH_B);
    else
        VOSK_ClearStatus(session, VOSK_STATUS_PEER_SWITCH_B);
    if (message.length == VOSK_MESSAGE_HEAD)
        VOSK_SetStatus(session, VOSK_STATUS_PEER_EMPTY);
    else
        VOSK_ClearStatus(session, VOSK_STATUS_PEER_EMPTY);
}

bool SentSwitchB(PVOSK_SESSION session)
{
    return (VOSK_Status(session) & VOSK_STATUS_SENT_SWITCH_B) != 0;
}

// Our turn again: the next batch from the send ring.
VOID DeliverAndTurn(PVOSK_SESSION session)
{
    if (VOSK_DeliverReceived(session) != VOSK_OK)
        return FarewellWith(session, VOSK_END_INTERNAL);
    VOSK_FillSendWindow(session);
    VOSK_SetState(session, VOSK_STATE_SENDING_DATA);
}

// After the peer's switch went into the received list: deliver a complete batch, ask for a few lost messages,
// give up on a batch that lost too many.
VOID EndOfBatch(PVOSK_SESSION session, INT inserted)
{
    USHORT held = 0;
    USHORT missing = 0;
    if (inserted != VOSK_OK || PKTLIST_CountMissing(&session->receivedList, &held, &missing) != VOSK_OK)
        return FarewellWith(session, VOSK_END_INTERNAL);
    if (missing == 0)
        return DeliverAndTurn(session);
    const ULONG loss = static_cast<ULONG>(missing) * 100 / (static_cast<ULONG>(held) + missing);
    if (loss < VOSK_LOSS_PERCENT_LIMIT || missing < VOSK_LOSS_COUNT_LIMIT)
        return VOSK_SetState(session, VOSK_STATE_RECEIVING_RESENT_DATA);
    FarewellWith(session, VOSK_END_TOO_MANY_LOST);
}

VOID TakeSwitch(PVOSK_SESSION session, const Received& message, BOOLEAN advanceSent)
{
    NoteSwitch(session, message);
    if (advanceSent)
        PKTLIST_Advance(&session->sentList, static_cast<USHORT>(PKTLIST_Count(&session->sentList)));
    EndOfBatch(session, PKTLIST_InsertOrdered(&session->receivedList, message.bytes, message.length));
}

// Whether state 10 got a packet it did not ask for too often; the third ends the link with endCode.
bool TooManyStrays(PVOSK_SESSION session, ULONG& strays, USHORT endCode)
{
    if (++strays < VOSK_STRAY_PACKET_LIMIT)
        return false;
    FarewellWith(session, endCode);
    return true;
}

} // namespace

BOOLEAN VOSK_IsSendBufferEmpty(PVOSK_SESSION session)
{
    return RING_UsedSpace(&session->sendRing, TRUE) == 0;
}

BOOLEAN VOSK_IsRecvSpaceShort(PVOSK_SESSION session)
{
    const ULONG window = static_cast<ULONG>(session->local._usPacketSize - VOSK_MESSAGE_HEAD) *
                         session->local._usPacketNum;
    return RING_FreeSpace(&session->receiveRing, TRUE) < window;
}

VOID VOSK_FillSendWindow(PVOSK_SESSION session)
{
    const USHORT base = PKTLIST_Base(&session->sentList);
    const BOOLEAN shortOfSpace = VOSK_IsRecvSpaceShort(session);
    const UCHAR lastKind = shortOfSpace ? VOSK_MSG_SWITCH_B : VOSK_MSG_SWITCH_A;
    if (shortOfSpace)
        VOSK_SetStatus(session, VOSK_STATUS_SENT_SWITCH_B);
    else
        VOSK_ClearStatus(session, VOSK_STATUS_SENT_SWITCH_B);
    UCHAR message[VOSK_MAX_MESSAGE];
    const ULONG used = RING_UsedSpace(&session->sendRing, TRUE);
    if (used == 0 || (VOSK_Status(session) & VOSK_STATUS_PEER_SWITCH_B) != 0)
    {
        VOSK_SetStatus(session, VOSK_STATUS_BARE_SWITCH_SENT);
        VOSK_PutMessageHead(message, lastKind, base);
        PKTLIST_InsertOrdered(&session->sentList, message, VOSK_MESSAGE_HEAD);
        return;
    }
    VOSK_ClearStatus(session, VOSK_STATUS_BARE_SWITCH_SENT);
    const ULONG room = session->peer._usPacketSize - VOSK_MESSAGE_HEAD;
    ULONG count = (used + room - 1) / room;
    if (count > session->peer._usPacketNum)
        count = session->peer._usPacketNum;
    for (ULONG i = 0; i < count; ++i)
    {
        ULONG taken = 0;
        RING_Read(&session->sendRing, message + VOSK_MESSAGE_HEAD, room, &taken);
        VOSK_PutMessageHead(message, i + 1 == count ? lastKind : VOSK_MSG_DATA, static_cast<USHORT>(base + i));
        PKTLIST_InsertOrdered(&session->sentList, message, static_cast<USHORT>(taken + VOSK_MESSAGE_HEAD));
    }
}

INT VOSK_DeliverReceived(PVOSK_SESSION session)
{
    // The whole batch fits or none of it goes: a batch delivered in part could not be delivered again.
    ULONG total = 0;
    for (const VOSK_LIST_NODE* node = PKTLIST_First(&session->receivedList); node != nullptr;
         node = PKTLIST_Next(node))
    {
        if (node->length > VOSK_MESSAGE_HEAD)
            total += node->length - VOSK_MESSAGE_HEAD;
    }
    if (total > RING_FreeSpace(&session->receiveRing, TRUE))
        return VOSK_SetError(session->owner, VOSK_ERR_STATE);
    for (const VOSK_LIST_NODE* node = PKTLIST_First(&session->receivedList); node != nullptr;
         node = PKTLIST_Next(node))
    {
        if (node->length > VOSK_MESSAGE_HEAD)
            RING_Write(&session->receiveRing, node->content + VOSK_MESSAGE_HEAD, node->length - VOSK_MESSAGE_HEAD,
                       nullptr);
    }
    PKTLIST_Advance(&session->receivedList, static_cast<USHORT>(PKTLIST_Count(&session->receivedList)));
    return VOSK_OK;
}

INT VOSK_ResendPacket(PVOSK_SESSION session, USHORT sequence, BOOLEAN waitFirst)
{
    const UCHAR* content = nullptr;
    USHORT length = 0;
    UCHAR found = 0;
    PKTLIST_FindBySequence(&session->sentList, sequence, &content, &length, &found);
    if (!found || length > VOSK_MAX_MESSAGE)
        return VOSK_SetError(session->owner, VOSK_ERR_DOES_NOT_FIT);
    UCHAR message[VOSK_MAX_MESSAGE];
    RtlCopyMemory(message, content, length);
    message[0] = VOSK_MSG_RESENT_DATA;
    if (waitFirst)
        TurnWait(session, length + VOSK_LINK_HEAD, FALSE);
    return SendDataMessage(session, message, static_cast<UCHAR>(length), 0);
}

INT VOSK_SendResendRequest(PVOSK_SESSION session, USHORT sequence, BOOLEAN waitFirst)
{
    UCHAR message[VOSK_MESSAGE_HEAD];
    VOSK_PutMessageHead(message, VOSK_MSG_RESEND_REQUEST, sequence);
    if (waitFirst)
        TurnWait(session, VOSK_RESEND_REQUEST_BYTES, FALSE);
    return SendDataMessage(session, message, sizeof message, 0);
}

VOID VOSK_OnSendingData(PVOSK_SESSION session)
{
    if (VOSK_IsStopped(session))
        return VOSK_Farewell(session, TRUE);
    const VOSK_LIST_NODE* first = PKTLIST_First(&session->sentList);
    if (first == nullptr)
        return FarewellWith(session, VOSK_END_INTERNAL);
    const bool bareSwitch = first->length <= VOSK_MESSAGE_HEAD;
    const bool nothingQueued = VOSK_IsSendBufferEmpty(session) != FALSE;
    const ULONG status = static_cast<ULONG>(VOSK_Status(session));
    if ((status & (VOSK_STATUS_END_ALL_SENT | VOSK_STATUS_END_PEER_DONE)) != 0)
    {
        const bool allSent = (status & VOSK_STATUS_END_ALL_SENT) == 0 || (bareSwitch && nothingQueued);
        const bool peerDone = (status & VOSK_STATUS_END_PEER_DONE) == 0 ||
                              (status & (VOSK_STATUS_PEER_EMPTY | VOSK_STATUS_SENT_SWITCH_B)) != 0;
        if (allSent && peerDone)
            return VOSK_Farewell(session, TRUE);
    }
    InterlockedExchange(&session->allSent, bareSwitch && nothingQueued ? 1 : 0);
    const BOOLEAN withTdi = bareSwitch && nothingQueued && (status & VOSK_STATUS_PEER_EMPTY) != 0;
    TurnWait(session, first->length + VOSK_LINK_HEAD, withTdi);

    ULONG previousInterval = 0;
    for (const VOSK_LIST_NODE* node = first; node != nullptr; node = PKTLIST_Next(node))
    {
        const VOSK_LIST_NODE* next = PKTLIST_Next(node);
        const ULONG interval = next == nullptr ? 0
                                               : VOSK_UsToMs(VOSK_CalcSendInterval(&session->local, &session->peer,
                                                                                   node->length + VOSK_LINK_HEAD,
                                                                                   next->length + VOSK_LINK_HEAD));
        if (node != first)
        {
            VOSK_LogSendInterval(session->owner, previousInterval);
            OS_WaitTimer(session->owner);
            if (session->local._ulSendDelayTime != 0)
                UTIL_DelayMs(session->local._ulSendDelayTime);
        }
        if (VOSK_IsStopped(session))
        {
            // Let the peer's receive of the packet under way run out before the farewell.
            const ULONG drain = 3 * VOSK_UsToMs(VOSK_CalcSendInterval(&session->local, &session->peer,
                                                                      session->link.lastSentLength,
                                                                      VOSK_FAREWELL_WAIT_BYTES));
            const ULONG wait = drain > previousInterval ? drain - previousInterval : 0;
            VOSK_LogSendInterval(session->owner, wait);
            UTIL_DelayMs(wait);
            return VOSK_Farewell(session, FALSE);
        }
        if (SendDataMessage(session, node->content, static_cast<UCHAR>(node->length), interval) != VOSK_OK)
            return VOSK_End(session);
        previousInterval = interval;
    }
    VOSK_SetState(session, VOSK_STATE_WAIT_SEND_SWITCH);
}

namespace
{

// The packet the peer asked for again, else the last one sent.
INT SendLastAgain(PVOSK_SESSION session, bool resendAsked, USHORT resendSequence)
{
    if (resendAsked)
        return VOSK_ResendPacket(session, resendSequence, FALSE);
    const UCHAR* content = nullptr;
    USHORT length = 0;
    const INT found = PKTLIST_GetAt(&session->sentList, PKTLIST_Count(&session->sentList) - 1, &content, &length);
    return found == VOSK_OK ? SendDataMessage(session, content, static_cast<UCHAR>(length), 0) : found;
}

} // namespace

VOID VOSK_OnWaitSendSwitch(PVOSK_SESSION session)
{
    bool resendAsked = false;
    USHORT resendSequence = 0;
    for (ULONG attempt = 1;;)
    {
        const ULONG timeout =
            ReceiveTimeout(session, (VOSK_Status(session) & VOSK_STATUS_BARE_SWITCH_SENT) != 0 ? TRUE : FALSE);
        Received message;
        const WAIT_OUTCOME outcome = WaitForMessage(session, timeout, attempt, message);
        if (outcome == WAIT_ENDED)
            return;
        if (outcome == WAIT_RETRY)
        {
            // Our last packet or the peer's answer was lost: send it again.
            if (SendLastAgain(session, resendAsked, resendSequence) != VOSK_OK)
                return VOSK_End(session);
            ++attempt;
            continue;
        }
        const UCHAR kind = message.Kind();
        const bool stopped = VOSK_IsStopped(session) != FALSE;
        if (stopped && kind >= VOSK_MSG_DATA && kind <= VOSK_MSG_RESENT_DATA)
            return VOSK_Farewell(session, TRUE);
        switch (kind)
        {
            case VOSK_MSG_DATA:
                if (!PKTLIST_InWindow(&session->receivedList, message.Sequence()))
                    StopWith(session, VOSK_END_SEQUENCE);
                else if (SentSwitchB(session))
                    StopWith(session, VOSK_END_UNEXPECTED);
                else
                {
                    // The peer's data show that it took our whole batch.
                    PKTLIST_Advance(&session->sentList, static_cast<USHORT>(PKTLIST_Count(&session->sentList)));
                    if (PKTLIST_InsertOrdered(&session->receivedList, message.bytes, message.length) == VOSK_OK)
                        return VOSK_SetState(session, VOSK_STATE_RECEIVING_DATA);
                    StopWith(session, VOSK_END_INTERNAL);
                }
                attempt = 1;
                continue;
            case VOSK_MSG_SWITCH_A:
            case VOSK_MSG_SWITCH_B:
                if (!PKTLIST_InWindow(&session->receivedList, message.Sequence()))
                    return VOSK_SetState(session, VOSK_STATE_SENDING_DATA); // the batch goes out again
                if (SentSwitchB(session) && message.CarriesData())
                    return FarewellWith(session, VOSK_END_UNEXPECTED);
                return TakeSwitch(session, message, TRUE);
            case VOSK_MSG_RESEND_REQUEST:
                resendSequence = message.Sequence();
                resendAsked = true;
                if (!PKTLIST_Contains(&session->sentList, resendSequence))
                    return FarewellWith(session, VOSK_END_SEQUENCE);
                if (VOSK_ResendPacket(session, resendSequence, TRUE) != VOSK_OK)
                    return VOSK_End(session);
                attempt = 1;
                continue;
            case VOSK_MSG_RESENT_DATA: return VOSK_SetState(session, VOSK_STATE_SENDING_DATA);
            default: return FarewellWith(session, UnexpectedKind(kind));
        }
    }
}

VOID VOSK_OnReceivingData(PVOSK_SESSION session)
{
    while (InterlockedCompareExchange(&session->state, 0, 0) == VOSK_STATE_RECEIVING_DATA)
    {
        VOSK_LogFixedWait(session->owner, VOSK_RECEIVE_WAIT_MS);
        Received message;
        if (!TakeReceived(session, Receive(session, VOSK_RECEIVE_WAIT_MS, message), VOSK_RECEIVE_WAIT_MS, message))
            return;
        const UCHAR kind = message.Kind();
        if (kind != VOSK_MSG_DATA && kind != VOSK_MSG_SWITCH_A && kind != VOSK_MSG_SWITCH_B)
            return FarewellWith(session, UnexpectedKind(kind));
        if (VOSK_IsStopped(session))
            return VOSK_Farewell(session, TRUE);
        const bool inWindow = PKTLIST_InWindow(&session->receivedList, message.Sequence()) != FALSE;
        if (kind == VOSK_MSG_DATA)
        {
            if (!inWindow)
                StopWith(session, VOSK_END_SEQUENCE);
            else if (SentSwitchB(session))
                StopWith(session, VOSK_END_UNEXPECTED);
            else if (PKTLIST_InsertOrdered(&session->receivedList, message.bytes, message.length) != VOSK_OK)
                StopWith(session, VOSK_END_INTERNAL);
            continue;
        }
        if (!inWindow)
            return FarewellWith(session, VOSK_END_SEQUENCE);
        if (SentSwitchB(session) && message.CarriesData())
            return FarewellWith(session, VOSK_END_UNEXPECTED);
        return TakeSwitch(session, message, FALSE);
    }
}

VOID VOSK_OnReceivingResentData(PVOSK_SESSION session)
{
    USHORT asked = 0;
    UCHAR found = 0;
    if (PKTLIST_FindFirstMissing(&session->receivedList, &asked, &found) != VOSK_OK)
        return FarewellWith(session, VOSK_END_INTERNAL);
    if (!found)
        return DeliverAndTurn(session);
    ULONG strays = 0;
    for (;;)
    {
        if (VOSK_SendResendRequest(session, asked, TRUE) != VOSK_OK)
            return VOSK_End(session);
        bool askAgain = false;
        for (ULONG attempt = 1; !askAgain;)
        {
            const ULONG timeout = ReceiveTimeout(session, FALSE);
            Received message;
            const WAIT_OUTCOME outcome = WaitForMessage(session, timeout, attempt, message);
            if (outcome == WAIT_ENDED)
                return;
            if (outcome == WAIT_RETRY)
            {
                if (VOSK_SendResendRequest(session, asked, FALSE) != VOSK_OK)
                    return VOSK_End(session);
                ++attempt;
                continue;
            }
            const UCHAR kind = message.Kind();
            switch (kind)
            {
                case VOSK_MSG_DATA: attempt = 1; continue; // the rest of the batch, late: the request stands
                case VOSK_MSG_SWITCH_A:
                case VOSK_MSG_SWITCH_B:
                case VOSK_MSG_RESEND_REQUEST:
                    if (VOSK_IsStopped(session))
                        return VOSK_Farewell(session, TRUE);
                    if (TooManyStrays(session, strays, VOSK_END_UNEXPECTED))
                        return;
                    askAgain = true;
                    continue;
                case VOSK_MSG_RESENT_DATA:
                    if (message.Sequence() != asked)
                    {
                        if (TooManyStrays(session, strays, VOSK_END_SEQUENCE))
                            return;
                        askAgain = true;
                        continue;
                    }
                    if (VOSK_IsStopped(session))
                        return VOSK_Farewell(session, TRUE);
                    if (PKTLIST_InsertOrdered(&session->receivedList, message.bytes, message.length) != VOSK_OK)
                        return FarewellWith(session, VOSK_END_INTERNAL);
                    if (PKTLIST_FindFirstMissing(&session->receivedList, &asked, &found) != VOSK_OK)
                        return FarewellWith(session, VOSK_END_INTERNAL);
                    if (found)
                        return; // the next missing one, in the next round
                    return DeliverAndTurn(session);
                default: return FarewellWith(session, UnexpectedKind(kind));
            }
        }
    }
}

#include "vosk/vosk_session.h"

#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"

namespace
{

ULONG Clamp(ULONG value, ULONG low, ULONG high)
{
    return value < low ? low : value > high ? high : value;
}

// The rest of a limit counted from a start tick; 0 once it has run out or the tick went backwards.
ULONG Remaining(ULONG startTick, ULONG limitMs)
{
    const ULONG now = OS_GetTickMs();
    if (now < startTick || now - startTick >= limitMs)
        return 0;
    return limitMs - (now - startTick);
}

// What a handshake response announces must be something the link can run with.
bool PeerParametersUsable(const VOSK_PARAMETERS& peer)
{
    return peer._usPacketNum != 0 && peer._usPacketNum <= VOSK_MAX_WINDOW &&
           peer._usPacketSize >= VOSK_PEER_MIN_PACKET_SIZE && peer._ulTDg <= VOSK_PEER_MAX_TDG && peer._ulWs != 0;
}

// The end code of a handshake response that is not one.
USHORT HandshakeResponseFault(const UCHAR* message, UCHAR length)
{
    if (length < VOSK_MESSAGE_HEAD)
        return VOSK_END_MALFORMED;
    if (message[0] != VOSK_MSG_HANDSHAKE_RESPONSE)
        return message[0] >= VOSK_MSG_FAREWELL ? VOSK_END_MALFORMED : VOSK_END_UNEXPECTED;
    return length < VOSK_HANDSHAKE_RESPONSE_MIN ? VOSK_END_PARAMETERS : VOSK_END_ORDERLY;
}

} // namespace

const VOSK_STATE_HANDLER VOSK_StateHandlers[VOSK_STATE_COUNT] = {
    nullptr,                      // initial: the thread ends
    nullptr,                      // the listening side's states are never entered
    nullptr,
    VOSK_OnWaitProposeResponse,
    VOSK_OnHandshake,
    nullptr,
    VOSK_OnWaitHandshakeResponse,
    VOSK_OnSendingData,
    VOSK_OnWaitSendSwitch,
    VOSK_OnReceivingData,
    VOSK_OnReceivingResentData,
    nullptr, // end: the thread ends
};

const BOOLEAN VOSK_StateConnected[VOSK_STATE_COUNT] = {FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                                       FALSE, TRUE,  TRUE,  TRUE,  TRUE,  FALSE};

LONG VOSK_Status(const VOSK_SESSION* session)
{
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&session->status), 0, 0);
}

BOOLEAN VOSK_IsStopped(const VOSK_SESSION* session)
{
    return (static_cast<ULONG>(VOSK_Status(session)) & VOSK_STATUS_STOP) != 0;
}

VOID VOSK_SetStatus(PVOSK_SESSION session, ULONG bits)
{
    InterlockedOr(&session->status, static_cast<LONG>(bits));
}

VOID VOSK_ClearStatus(PVOSK_SESSION session, ULONG bits)
{
    InterlockedAnd(&session->status, static_cast<LONG>(~bits));
}

VOID VOSK_LinkThread(PVOID context)
{
    PVOSK_SESSION session = static_cast<PVOSK_SESSION>(context);
    PCLIENT_RECORD owner = session->owner;
    VOSK_NotifyLinkStart(owner, session->clientKey);
    for (;;)
    {
        const LONG state = InterlockedCompareExchange(&session->state, 0, 0);
        const VOSK_STATE_HANDLER handler = state >= 0 && state < VOSK_STATE_COUNT ? VOSK_StateHandlers[state] : nullptr;
        if (handler == nullptr)
            break;
        handler(session);
    }
    VOSK_NotifyLinkEnd(owner, session->clientKey);
    InterlockedExchange(&session->threadRunning, 0);
    // The session may be closed from here on; the owner outlives the close, which waits for this thread.
    VOSK_SignalLinkEnd(owner);
}

VOID VOSK_SetState(PVOSK_SESSION session, LONG state)
{
    if (state >= 0 && state < VOSK_STATE_COUNT && VOSK_StateConnected[state])
        VOSK_SetStatus(session, VOSK_STATUS_CONNECTED);
    VOSK_LogState(session->owner, state);
    const LONG current = InterlockedCompareExchange(&session->state, 0, 0);
    if (current != VOSK_STATE_END)
        InterlockedExchange(&session->previousState, current);
    InterlockedExchange(&session->state, state);
}

BOOLEAN VOSK_IsThreadRunning(PVOSK_SESSION session)
{
    return session != nullptr && InterlockedCompareExchange(&session->threadRunning, 0, 0) != 0;
}

INT VOSK_CheckEndState(PVOSK_SESSION session)
{
    if (session == nullptr || InterlockedCompareExchange(&session->state, 0, 0) != VOSK_STATE_END)
        return VOSK_OK;
    switch (InterlockedCompareExchange(&session->previousState, 0, 0))
    {
        case VOSK_STATE_WAIT_PROPOSE_RESPONSE: return VOSK_SetError(session->owner, VOSK_ERR_NO_PROPOSE_RESPONSE);
        case VOSK_STATE_HANDSHAKE:
        case VOSK_STATE_WAIT_HANDSHAKE_RESPONSE: return VOSK_SetError(session->owner, VOSK_ERR_HANDSHAKE_ENDED);
        default: return VOSK_OK;
    }
}

LONG VOSK_GetState(PVOSK_SESSION session, PBOOLEAN connected)
{
    if (session == nullptr)
    {
        if (connected != nullptr)
            *connected = FALSE;
        return VOSK_STATE_INITIAL;
    }
    if (connected != nullptr)
        *connected = (VOSK_Status(session) & VOSK_STATUS_CONNECTED) != 0;
    return InterlockedCompareExchange(&session->state, 0, 0);
}

VOID VOSK_End(PVOSK_SESSION session)
{
    VOSK_SetState(session, VOSK_STATE_END);
}

VOID VOSK_FailAndEnd(PVOSK_SESSION session, INT code, ULONG waitMs)
{
    if (code == VOSK_ERR_TIMEOUT)
        VOSK_SetError(session->owner, code);
    VOSK_LogError(session->owner, code, waitMs);
    VOSK_End(session);
}

INT VOSK_SendFarewell(PVOSK_SESSION session, USHORT endCode, BOOLEAN waitFirst)
{
    UCHAR message[VOSK_FAREWELL_SIZE];
    VOSK_BuildFarewell(endCode, message);
    if (waitFirst)
    {
        const ULONG wait = VOSK_UsToMs(VOSK_CalcTurnWait(&session->local, &session->peer,
                                                         session->link.lastReceivedLength, VOSK_FAREWELL_WAIT_BYTES,
                                                         FALSE));
        VOSK_LogTurnWait(session->owner, FALSE, wait);
        UTIL_DelayMs(wait);
    }
    VOSK_LogMessage(session->owner, TRUE, message, sizeof message);
    const INT code = VOSK_SendFinalPacket(&session->link, session->linkValue, message, sizeof message);
    if (code != VOSK_OK)
    {
        if (code == VOSK_ERR_TIMEOUT)
            VOSK_SetError(session->owner, code);
        VOSK_LogError(session->owner, code, 0);
    }
    return code;
}

VOID VOSK_Farewell(PVOSK_SESSION session, BOOLEAN waitFirst)
{
    VOSK_SendFarewell(session, session->endCode, waitFirst);
    VOSK_End(session);
}

VOID VOSK_OnWaitProposeResponse(PVOSK_SESSION session)
{
    if (VOSK_IsStopped(session))
        return VOSK_End(session);
    ULONG wait = VOSK_WAIT_MIN_MS;
    if (session->preloadedLength == 0)
    {
        const ULONG remaining = Remaining(session->connectTick, session->proposeTimeout);
        if (remaining == 0)
            return VOSK_FailAndEnd(session, VOSK_ERR_TIMEOUT, session->proposeTimeout);
        wait = Clamp(remaining, VOSK_WAIT_MIN_MS, VOSK_WAIT_MAX_MS);
    }
    VOSK_LogFixedWait(session->owner, wait);
    const UCHAR preloadedLength = static_cast<UCHAR>(session->preloadedLength);
    session->preloadedLength = 0;
    USHORT linkValue = 0;
    const INT code = VOSK_RecvProposeResponse(&session->link, static_cast<USHORT>(wait), &linkValue, preloadedLength,
                                              session->preloaded);
    if (code == VOSK_ERR_TIMEOUT)
        return; // again, until the Propose time-out has run out
    if (code != VOSK_OK)
    {
        VOSK_LogError(session->owner, code, wait);
        return VOSK_End(session);
    }
    session->linkValue = linkValue;
    VOSK_SetState(session, VOSK_STATE_HANDSHAKE);
}

VOID VOSK_OnHandshake(PVOSK_SESSION session)
{
    UCHAR message[VOSK_HANDSHAKE_FIXED + VOSK_MAX_APPLICATION_DATA];
    UCHAR length = 0;
    INT code = VOSK_BuildHandshake(session->applicationData, session->applicationDataLength, &session->local, message,
                                   &length);
    if (code != VOSK_OK)
    {
        VOSK_LogError(session->owner, code, 0);
        return VOSK_End(session);
    }
    UTIL_DelayMs(VOSK_HANDSHAKE_DELAY_MS);
    VOSK_LogMessage(session->owner, TRUE, message, length);
    session->preloadedLength = 0;
    session->handshakeTick = OS_GetTickMs();
    const ULONG wait = session->handshakeTimeout < VOSK_WAIT_MAX_MS ? session->handshakeTimeout : VOSK_WAIT_MAX_MS;
    UCHAR replyLength = VOSK_PACKET_ROOM;
    code = VOSK_SendPacket(&session->link, session->linkValue, FALSE, message, length, &replyLength,
                           session->preloaded, static_cast<USHORT>(wait), 0);
    if (code == VOSK_ERR_TIMEOUT &&
        (session->handshakeTimeout == VOSK_HANDSHAKE_NO_LIMIT ||
         Remaining(session->handshakeTick, session->handshakeTimeout) != 0))
    {
        code = VOSK_OK; // the response may still come
        replyLength = 0;
    }
    if (code != VOSK_OK)
        return VOSK_FailAndEnd(session, code, wait);
    session->preloadedLength = replyLength;
    VOSK_SetState(session, VOSK_STATE_WAIT_HANDSHAKE_RESPONSE);
}

VOID VOSK_OnWaitHandshakeResponse(PVOSK_SESSION session)
{
    if (VOSK_IsStopped(session))
        return VOSK_End(session);
    ULONG wait = VOSK_WAIT_MAX_MS;
    if (session->handshakeTimeout != VOSK_HANDSHAKE_NO_LIMIT)
    {
        if (session->preloadedLength != 0)
            wait = VOSK_WAIT_MIN_MS;
        else
        {
            const ULONG remaining = Remaining(session->handshakeTick, session->handshakeTimeout);
            if (remaining == 0)
                return VOSK_FailAndEnd(session, VOSK_ERR_TIMEOUT, session->handshakeTimeout);
            wait = Clamp(remaining, VOSK_WAIT_MIN_MS, VOSK_WAIT_MAX_MS);
        }
    }
    VOSK_LogFixedWait(session->owner, wait);
    const UCHAR preloadedLength = static_cast<UCHAR>(session->preloadedLength);
    session->preloadedLength = 0;
    UCHAR message[VOSK_MAX_MESSAGE];
    UCHAR length = sizeof message;
    UCHAR final = 0;
    const INT code = VOSK_RecvPacket(&session->link, static_cast<USHORT>(wait), message, &length, &final, FALSE,
                                     session->linkValue, preloadedLength, session->preloaded);
    if (code == VOSK_ERR_TIMEOUT)
        return;
    if (code != VOSK_OK)
    {
        VOSK_LogError(session->owner, code, wait);
        return VOSK_End(session);
    }
    VOSK_LogMessage(session->owner, FALSE, message, length);
    if (final)
        return VOSK_End(session);

    session->endCode = HandshakeResponseFault(message, length);
    const bool copied = session->endCode == VOSK_END_ORDERLY;
    if (copied)
    {
        VOSK_ReadResponseRecord(message + VOSK_MESSAGE_HEAD, &session->peer);
        if (!VOSK_IsStopped(session))
        {
            if (!PeerParametersUsable(session->peer))
                session->endCode = VOSK_END_PARAMETERS;
            else
            {
                if (session->peer._usPacketSize > VOSK_MAX_MESSAGE)
                    session->peer._usPacketSize = VOSK_MAX_MESSAGE;
                // The peer's window sizes our sent list: it never takes more pool than our own window would.
                if (session->peer._usPacketNum > session->local._usPacketNum)
                    session->peer._usPacketNum = session->local._usPacketNum;
                if (PKTLIST_SetWindow(&session->sentList, session->peer._usPacketNum) == VOSK_OK)
                {
                    VOSK_FillSendWindow(session);
                    return VOSK_SetState(session, VOSK_STATE_SENDING_DATA);
                }
                session->endCode = VOSK_END_INTERNAL;
            }
        }
    }
    VOSK_Farewell(session, copied ? TRUE : FALSE);
}

// The library's API: a client's session opened, connected, fed, drained, shut down, waited on and closed. Every
// call logs its CALL and RETURN lines into the owner's session log.
#include "vosk/vosk_session.h"

#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"

#include <string.h>

namespace
{

// What the log shows of a session instead of its address.
volatile LONG g_sessionIds = 0;

// A close waits this long between looks at the requests still inside the session.
constexpr ULONG kCloseWaitStepMs = 10;

LONG StateOf(const VOSK_SESSION* session)
{
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&session->state), 0, 0);
}

VOID ReleaseSession(PVOSK_SESSION session)
{
    PKTLIST_Free(&session->receivedList);
    PKTLIST_Free(&session->sentList);
    RING_Free(&session->receiveRing);
    RING_Free(&session->sendRing);
    OS_FreePool(session);
}

INT InitSession(PVOSK_SESSION session, PCLIENT_RECORD owner, ULONG profile)
{
    session->owner = owner;
    session->sessionId = InterlockedIncrement(&g_sessionIds);
    INT code = VOSK_BuildSessionBlocks(owner, profile, &session->local, &session->peer);
    if (code == VOSK_OK)
        code = VOSK_LinkInit(&session->link, owner, static_cast<USHORT>(session->local._ulCommandTout));
    if (code == VOSK_OK)
        code = RING_Init(owner, &session->sendRing, session->local._ulSendBufferSize);
    if (code == VOSK_OK)
        code = RING_Init(owner, &session->receiveRing, session->local._ulRecvBufferSize);
    if (code == VOSK_OK)
        code = PKTLIST_Init(owner, &session->sentList, session->local._usPacketNum);
    if (code == VOSK_OK)
        code = PKTLIST_Init(owner, &session->receivedList, session->local._usPacketNum);
    session->allSent = 1;
    return code;
}

} // namespace

INT VOSK_Open(PCLIENT_RECORD owner, ULONG port, PULONG commandTimeout, PVOSK_SESSION* session, ULONG profile)
{
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_Open(port=%d)", static_cast<int>(port));
    if (session == nullptr)
        return VOSK_SetError(owner, VOSK_ERR_ARGUMENT);
    *session = nullptr;
    INT code = profile < VOSK_PROFILE_COUNT ? VOSK_OK : VOSK_ERR_ARGUMENT;
    PVOSK_SESSION created = nullptr;
    if (code == VOSK_OK)
    {
        created = static_cast<PVOSK_SESSION>(OS_AllocPool(sizeof(VOSK_SESSION)));
        code = created == nullptr ? VOSK_ERR_NO_MEMORY : InitSession(created, owner, profile);
    }
    if (code != VOSK_OK && created != nullptr)
    {
        ReleaseSession(created);
        created = nullptr;
    }
    if (code == VOSK_OK)
    {
        if (commandTimeout != nullptr)
            *commandTimeout = created->local._ulCommandTout;
        *session = created;
    }
    VOSK_SetError(owner, code);
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Open(rv=%d handle=0x%08x)", code,
                 created == nullptr ? 0 : static_cast<unsigned>(created->sessionId));
    return code;
}

INT VOSK_Close(PVOSK_SESSION session)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    PCLIENT_RECORD owner = session->owner;
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_Close()");
    InterlockedExchange(&session->closing, 1);
    if (StateOf(session) != VOSK_STATE_INITIAL)
        VOSK_SetStatus(session, VOSK_STATUS_STOP);
    // Requests inside the session see the close and leave; none is let in again (its pointer is gone).
    while (InterlockedCompareExchange(&session->users, 0, 0) != 0)
        UTIL_DelayMs(kCloseWaitStepMs);
    VOSK_WaitThread(session->linkThread);
    session->linkThread = nullptr;
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Close(rv=%d)", VOSK_OK);
    ReleaseSession(session);
    return VOSK_OK;
}

INT VOSK_Connect(PVOSK_SESSION session, USHORT proposeTimeout, USHORT handshakeTimeout, const UCHAR* applicationData,
                 UCHAR applicationDataLength, const UCHAR identifier[VOSK_IDENTIFIER_SIZE], const UCHAR* initialData,
                 PULONG initialLength, ULONG transmissionType)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    PCLIENT_RECORD owner = session->owner;
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_Connect(PT.O=%d HST.O=%d)", proposeTimeout, handshakeTimeout);
    INT code = VOSK_OK;
    if (applicationData == nullptr || applicationDataLength == 0 ||
        applicationDataLength > VOSK_MAX_APPLICATION_DATA || identifier == nullptr ||
        proposeTimeout < VOSK_CONNECT_PT_O_MIN || proposeTimeout > VOSK_CONNECT_PT_O_MAX || handshakeTimeout == 0)
        code = VOSK_SetError(owner, VOSK_ERR_ARGUMENT);
    else if (StateOf(session) != VOSK_STATE_INITIAL)
        code = VOSK_SetError(owner, VOSK_ERR_STATE);
    if (code != VOSK_OK)
    {
        VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Connect(rv=%d)", code);
        return code;
    }

    memcpy(session->applicationData, applicationData, applicationDataLength);
    session->applicationDataLength = applicationDataLength;
    memcpy(session->identifier, identifier, VOSK_IDENTIFIER_SIZE);
    session->link.mode = VOSK_LINK_MODE_INITIATOR;
    VOSK_SetLinkRates(&session->local, &session->peer, transmissionType);
    session->proposeTimeout = proposeTimeout;
    session->handshakeTimeout = handshakeTimeout;
    session->connectTick = OS_GetTickMs();
    session->preloadedLength = 0;
    UCHAR replyLength = VOSK_PACKET_ROOM;
    const USHORT wait = proposeTimeout < VOSK_WAIT_MAX_MS ? proposeTimeout : VOSK_WAIT_MAX_MS;
    code = VOSK_SendPropose(&session->link, static_cast<USHORT>(OS_Random() % PKTLIST_SEQUENCE_SPAN),
                            session->identifier, wait, nullptr, 0, &replyLength, session->preloaded);
    if (code == VOSK_ERR_TIMEOUT)
    {
        // No answer yet: the link thread listens on, unless the Propose time-out has run out already.
        replyLength = 0;
        const ULONG now = OS_GetTickMs();
        code = now < session->connectTick || now - session->connectTick >= proposeTimeout
                   ? VOSK_SetError(owner, VOSK_ERR_NO_PROPOSE_RESPONSE)
                   : VOSK_OK;
    }
    if (code == VOSK_OK)
    {
        session->preloadedLength = replyLength;
        if (initialLength != nullptr)
        {
            const ULONG given = *initialLength;
            ULONG queued = 0;
            if (initialData != nullptr && given != 0)
                RING_Write(&session->sendRing, initialData, given, &queued);
            *initialLength = queued;
            if (given != 0)
                InterlockedExchange(&session->allSent, 0);
        }
        VOSK_SetState(session, VOSK_STATE_WAIT_PROPOSE_RESPONSE);
        InterlockedExchange(&session->threadRunning, 1);
        session->linkThread = VOSK_StartThread(VOSK_LinkThread, session);
        if (session->linkThread == nullptr)
        {
            code = VOSK_SetError(owner, VOSK_ERR_NO_MEMORY);
            VOSK_SetState(session, VOSK_STATE_END);
            InterlockedExchange(&session->threadRunning, 0);
        }
    }
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Connect(rv=%d)", code);
    return code;
}

INT VOSK_Recv(PVOSK_SESSION session, PUCHAR buffer, PULONG size)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    PCLIENT_RECORD owner = session->owner;
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_Recv(size=%d)", size == nullptr ? 0 : static_cast<int>(*size));
    INT code = VOSK_OK;
    if (size == nullptr)
        code = VOSK_SetError(owner, VOSK_ERR_ARGUMENT);
    else if (buffer == nullptr || StateOf(session) == VOSK_STATE_INITIAL)
    {
        code = VOSK_SetError(owner, buffer == nullptr ? VOSK_ERR_ARGUMENT : VOSK_ERR_STATE);
        *size = 0;
    }
    else
        RING_Read(&session->receiveRing, buffer, *size, size);
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Recv(rv=%d size=%d)", code,
                 size == nullptr ? 0 : static_cast<int>(*size));
    return code;
}

INT VOSK_Send(PVOSK_SESSION session, const UCHAR* data, PULONG size)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    PCLIENT_RECORD owner = session->owner;
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_Send(size=%d)", size == nullptr ? 0 : static_cast<int>(*size));
    INT code = VOSK_OK;
    const LONG state = StateOf(session);
    if (data == nullptr || size == nullptr)
        code = VOSK_ERR_ARGUMENT;
    else if (state == VOSK_STATE_INITIAL || state == VOSK_STATE_END)
        code = VOSK_ERR_STATE;
    else if ((VOSK_Status(session) & VOSK_STATUS_END_ALL_SENT) != 0)
        code = VOSK_ERR_SHUT_DOWN;
    if (code != VOSK_OK)
    {
        VOSK_SetError(owner, code);
        if (size != nullptr)
            *size = 0;
    }
    else
    {
        const ULONG given = *size;
        RING_Write(&session->sendRing, data, given, size);
        if (given != 0)
            InterlockedExchange(&session->allSent, 0);
    }
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Send(rv=%d size=%d)", code,
                 size == nullptr ? 0 : static_cast<int>(*size));
    return code;
}

INT VOSK_Shutdown(PVOSK_SESSION session, ULONG flag)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    PCLIENT_RECORD owner = session->owner;
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_Shutdown(flag=0x%04x)", static_cast<unsigned>(flag));
    INT code = VOSK_OK;
    if (StateOf(session) == VOSK_STATE_INITIAL)
        code = VOSK_SetError(owner, VOSK_ERR_STATE);
    else
    {
        ULONG bits = 0;
        if ((flag & VOSK_SHUTDOWN_ALL_SENT) != 0)
            bits |= VOSK_STATUS_END_ALL_SENT;
        if ((flag & VOSK_SHUTDOWN_PEER_DONE) != 0)
            bits |= VOSK_STATUS_END_PEER_DONE;
        VOSK_SetStatus(session, bits);
    }
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_Shutdown(rv=%d)", code);
    return code;
}

INT VOSK_WaitEvent(PVOSK_SESSION session, USHORT timeoutMs, PULONG events, ULONG mask)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    PCLIENT_RECORD owner = session->owner;
    VOSK_LogLine(owner, VOSK_LOG_CALL, "CALL, VOSK_WaitEvent(T.O=%d mask=0x%08x)", timeoutMs,
                 static_cast<unsigned>(mask));
    INT code = VOSK_OK;
    ULONG found = 0;
    if (events == nullptr || mask == 0 || mask >= VOSK_EVENT_MASK_LIMIT)
        code = VOSK_SetError(owner, VOSK_ERR_ARGUMENT);
    else if (StateOf(session) == VOSK_STATE_INITIAL)
        code = VOSK_SetError(owner, VOSK_ERR_STATE);
    else
    {
        *events = 0;
        const ULONG start = OS_GetTickMs();
        for (;;)
        {
            const LONG state = StateOf(session);
            const bool connected = VOSK_StateConnected[state] != FALSE;
            const bool ended = state == VOSK_STATE_END;
            if ((mask & VOSK_EVENT_SEND_SPACE) != 0 && connected && RING_FreeSpace(&session->sendRing, TRUE) != 0)
                found |= VOSK_EVENT_SEND_SPACE;
            if ((mask & VOSK_EVENT_RECEIVED) != 0 && (connected || ended) &&
                RING_UsedSpace(&session->receiveRing, TRUE) != 0)
                found |= VOSK_EVENT_RECEIVED;
            if ((mask & VOSK_EVENT_ALL_SENT) != 0 && connected &&
                InterlockedCompareExchange(&session->allSent, 0, 0) != 0)
                found |= VOSK_EVENT_ALL_SENT;
            if ((mask & VOSK_EVENT_ENDED) != 0 && ended)
                found |= VOSK_EVENT_ENDED;
            if ((mask & VOSK_EVENT_ENDED) == 0 && ended)
            {
                code = VOSK_SetError(owner, VOSK_ERR_SHUT_DOWN);
                break;
            }
            if (found != 0)
                break;
            // A close of the session ends the wait at once.
            if (InterlockedCompareExchange(&session->closing, 0, 0) != 0)
            {
                code = VOSK_SetError(owner, VOSK_ERR_STATE);
                break;
            }
            const ULONG elapsed = OS_GetTickMs() - start;
            if (timeoutMs != VOSK_EVENT_NO_LIMIT && elapsed > timeoutMs)
            {
                code = VOSK_ERR_WAIT_TIMEOUT;
                break;
            }
            UTIL_DelayMs(VOSK_EVENT_POLL_MS);
        }
        *events = found;
    }
    VOSK_LogLine(owner, VOSK_LOG_RETURN, "RETURN, VOSK_WaitEvent(rv=%d ev=0x%08x)", code,
                 static_cast<unsigned>(found));
    return code;
}

INT VOSK_Cancel(PVOSK_SESSION session)
{
    if (session == nullptr)
        return VOSK_ERR_ARGUMENT;
    if (StateOf(session) != VOSK_STATE_INITIAL)
        VOSK_SetStatus(session, VOSK_STATUS_STOP);
    return VOSK_OK;
}

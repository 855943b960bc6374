// The SNEP client and server over the stack's public socket operations.
#include "proximity/snep.h"

#include "core/util.h"
#include "proximity/llcp_internal.h"

namespace
{

constexpr UCHAR kServiceNameLength = sizeof(SNEP_SERVICE_NAME) - 1;

// Results an operation reports as they are; the link's end becomes "not connected", anything else a time-out.
LONG MapResult(LONG result, bool mayBeNoRoom)
{
    switch (result)
    {
        case LLCP_OK:
        case LLCP_ERR_ARGUMENT:
        case LLCP_ERR_TIMEOUT:
        case LLCP_ERR_SNEP:
        case LLCP_ERR_NOT_CONNECTED: return result;
        case LLCP_ERR_NO_ROOM: return mayBeNoRoom ? result : LLCP_ERR_TIMEOUT;
        case LLCP_ERR_LINK_DOWN:
        case LLCP_ERR_NO_SOCKET: return LLCP_ERR_NOT_CONNECTED;
        default: return LLCP_ERR_TIMEOUT;
    }
}

bool LinkUp(PSNEP_CONTEXT context)
{
    UCHAR up = 0;
    return LLCP_GetLinkState(context->llc, &up) == LLCP_OK && up != 0;
}

// Closes our socket at the SAP only while the stack still has our record there: a link that went down freed every
// SAP, and another socket may hold this one now.
VOID CloseOwnSocket(PSNEP_CONTEXT context, PULONG open, UCHAR sap, PLLCP_SOCKET record)
{
    if (!*open)
        return;
    *open = 0;
    bool ours;
    {
        LlcpStackScope scope(context->llc->link);
        ours = LlcpSocketAt(context->llc, sap) == record;
    }
    if (ours)
        LLCP_CloseSocket(context->llc, sap);
}

VOID CloseSockets(PSNEP_CONTEXT context)
{
    CloseOwnSocket(context, &context->clientOpen, context->clientSap, &context->clientSocket);
    CloseOwnSocket(context, &context->serverOpen, context->serverSap, &context->serverSocket);
}

LONG OpenSockets(PSNEP_CONTEXT context)
{
    context->clientSocket = {};
    context->clientSocket.buffer = context->clientBuffer;
    context->clientSocket.bufferCapacity = SNEP_CLIENT_BUFFER;
    LONG result = LLCP_OpenSocket(context->llc, LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, FALSE,
                                  SNEP_CLIENT_MIU, SNEP_CLIENT_RW, &context->clientSocket, &context->clientSap);
    if (result != LLCP_OK)
        return result;
    context->clientOpen = 1;
    context->serverSocket = {};
    context->serverSocket.buffer = context->serverBuffer;
    context->serverSocket.bufferCapacity = SNEP_SERVER_BUFFER;
    result = LLCP_OpenSocket(context->llc, LLCP_SOCKET_WELL_KNOWN, LLCP_KIND_CONNECTION_ORIENTED,
                             &context->serviceName, context->autoAccept ? TRUE : FALSE, context->serverMiu,
                             context->serverRw, &context->serverSocket, &context->serverSap);
    if (result == LLCP_OK)
        context->serverOpen = 1;
    return result;
}

// ---- Client ----

// The response to a PUT's fragment, as far as it came: 0 with the code, or 15.
LONG ReceiveResponse(PSNEP_CONTEXT context, PUCHAR responseCode, ULONG timeoutMs)
{
    ULONG received = 0;
    const LONG result = LLCP_Receive(context->llc, context->clientSap, SNEP_CLIENT_BUFFER, timeoutMs,
                                     context->fragment, &received);
    if (result != LLCP_OK)
        return result;
    context->fragmentLength = USHORT(received);
    UCHAR version = 0;
    ULONG length = 0;
    if (SNEP_ParseHeader(context->fragment, received, &version, responseCode, &length) != LLCP_OK)
    {
        if (received >= 2)
            *responseCode = context->fragment[1];
        return LLCP_ERR_SNEP;
    }
    return LLCP_OK;
}

// What the response after fragment `index` of `count` means: go on (0 and *more), done (0), or 15. Only Success
// after the last fragment completes a PUT: a Continue there would report a message the server never said it took.
LONG JudgeResponse(UCHAR code, ULONG index, ULONG count, bool* more)
{
    const bool last = index + 1 == count;
    *more = false;
    if (code == SNEP_CONTINUE && !last)
    {
        *more = true;
        return LLCP_OK;
    }
    return code == SNEP_SUCCESS && last ? LLCP_OK : LLCP_ERR_SNEP;
}

LONG SendFragments(PSNEP_CONTEXT context, PUCHAR responseCode, ULONG timeoutMs)
{
    for (ULONG index = 0; index < context->fragmentCount; ++index)
    {
        context->fragmentIndex = index;
        const ULONG at = index * context->fragmentSize;
        const ULONG left = context->transmitLength - at;
        const ULONG size = left < context->fragmentSize ? left : context->fragmentSize;
        LONG result = SNEP_SendRetry(context, context->peerSap, context->clientSap, context->transmit + at, size,
                                     timeoutMs);
        if (result != LLCP_OK)
            return result;
        if (index != 0 && index + 1 != context->fragmentCount)
            continue;
        result = ReceiveResponse(context, responseCode, timeoutMs);
        if (result != LLCP_OK)
            return result;
        bool more = false;
        result = JudgeResponse(*responseCode, index, context->fragmentCount, &more);
        if (result != LLCP_OK || !more)
            return result;
    }
    return LLCP_ERR_SNEP;
}

// ---- Server ----

LONG AnswerAndSend(PSNEP_CONTEXT context, UCHAR code, ULONG timeoutMs)
{
    SNEP_BuildResponse(context, code);
    return SNEP_SendRetry(context, context->serverPeerSap, context->serverSap, context->transmit,
                          context->transmitLength, timeoutMs);
}

// An answer whose own failure does not change the outcome.
VOID Answer(PSNEP_CONTEXT context, UCHAR code, ULONG timeoutMs)
{
    AnswerAndSend(context, code, timeoutMs);
}

// The message is whole once its last byte came: a client that ends the connection as soon as it has read the
// Success (before the link acknowledged it) must not lose the message it sent.
LONG Complete(PSNEP_CONTEXT context, ULONG timeoutMs)
{
    Answer(context, SNEP_SUCCESS, timeoutMs);
    return LLCP_OK;
}

// A refused first fragment: its answer (none for 0), then the connection ends, so that the client starts over.
LONG Refuse(PSNEP_CONTEXT context, UCHAR code, ULONG timeoutMs)
{
    if (code != 0)
        Answer(context, code, timeoutMs);
    context->assemblyLength = 0;
    UCHAR reason = 0;
    LLCP_Disconnect(context->llc, context->serverSap, timeoutMs, &reason);
    return LLCP_ERR_SNEP;
}

LONG AcceptConnection(PSNEP_CONTEXT context, ULONG timeoutMs)
{
    if (context->autoAccept)
        return LLCP_OK;
    LONG result = LLCP_WaitConnect(context->llc, context->serverSap, timeoutMs, &context->serverPeerSap,
                                   &context->serverPeerMiu, &context->serverPeerRw);
    if (result == LLCP_ERR_ALREADY_CONNECTED)
        return LLCP_OK;
    if (result != LLCP_OK)
        return result;
    result = LLCP_Accept(context->llc, context->serverSap, TRUE, 0);
    return result == LLCP_ERR_ALREADY_CONNECTED ? LLCP_OK : result;
}

// The first fragment of a message: 0 and *more to receive the rest, or the operation's end.
LONG TakeFirstFragment(PSNEP_CONTEXT context, bool* more, ULONG timeoutMs)
{
    *more = false;
    UCHAR version = 0, code = 0;
    ULONG announced = 0;
    if (SNEP_ParseHeader(context->fragment, context->fragmentLength, &version, &code, &announced) != LLCP_OK)
        return Refuse(context, SNEP_BAD_REQUEST, timeoutMs);
    if (!SNEP_CheckVersion(version))
        return Refuse(context, SNEP_UNSUPPORTED_VERSION, timeoutMs);
    if (code == SNEP_PUT && announced > SNEP_MAX_MESSAGE)
        return Refuse(context, SNEP_EXCESS_DATA, timeoutMs);
    if (code >= SNEP_RESPONSE_FIRST)
        return Refuse(context, 0, timeoutMs);
    if (code != SNEP_PUT)
        return Refuse(context, SNEP_NOT_IMPLEMENTED, timeoutMs);
    context->announcedLength = announced;
    const ULONG information = context->fragmentLength - SNEP_HEADER_SIZE;
    // More than the header announced: the assembly goes and the client starts over on a new connection.
    if (information > announced)
        return Refuse(context, SNEP_REJECT, timeoutMs);
    RtlCopyMemory(context->assembly, context->fragment + SNEP_HEADER_SIZE, information);
    context->assemblyLength = information;
    if (information == announced)
        return Complete(context, timeoutMs);
    *more = true;
    return AnswerAndSend(context, SNEP_CONTINUE, timeoutMs);
}

// A later fragment: appended whole, or the operation ends with 15 when it runs past the announced length.
LONG TakeLaterFragment(PSNEP_CONTEXT context, bool* more, ULONG timeoutMs)
{
    *more = false;
    if (context->fragmentLength > context->announcedLength - context->assemblyLength)
        return LLCP_ERR_SNEP;
    RtlCopyMemory(context->assembly + context->assemblyLength, context->fragment, context->fragmentLength);
    context->assemblyLength += context->fragmentLength;
    if (context->assemblyLength == context->announcedLength)
        return Complete(context, timeoutMs);
    *more = true;
    return LLCP_OK;
}

LONG AssembleMessage(PSNEP_CONTEXT context, ULONG timeoutMs)
{
    context->assemblyLength = 0;
    context->fragmentIndex = 0;
    for (bool more = true; more; ++context->fragmentIndex)
    {
        ULONG received = 0;
        LONG result = LLCP_Receive(context->llc, context->serverSap, SNEP_SERVER_BUFFER, timeoutMs, context->fragment,
                                   &received);
        if (result != LLCP_OK)
            return result;
        context->fragmentLength = USHORT(received);
        result = context->fragmentIndex == 0 ? TakeFirstFragment(context, &more, timeoutMs)
                                             : TakeLaterFragment(context, &more, timeoutMs);
        if (result != LLCP_OK)
            return result;
    }
    return LLCP_OK;
}

LONG CopyOut(PSNEP_CONTEXT context, ULONG bufferSize, PUCHAR buffer, PULONG length)
{
    if (context->assemblyLength == 0)
        return LLCP_ERR_SNEP;
    if (context->assemblyLength > bufferSize)
        return LLCP_ERR_NO_ROOM;
    RtlCopyMemory(buffer, context->assembly, context->assemblyLength);
    *length = context->assemblyLength;
    return LLCP_OK;
}

} // namespace

LONG SNEP_Init(PSNEP_CONTEXT context, PLLCP_LLC llc, USHORT serverMiu, UCHAR serverRw, BOOLEAN autoAccept)
{
    if (context == nullptr)
        return LLCP_ERR_ARGUMENT;
    RtlZeroMemory(context, sizeof *context);
    context->llc = llc;
    context->serverMiu = serverMiu;
    context->serverRw = serverRw;
    context->autoAccept = autoAccept ? 1 : 0;
    RtlCopyMemory(context->serviceName.name, SNEP_SERVICE_NAME, kServiceNameLength);
    context->serviceName.length = kServiceNameLength;
    context->peerSap = LLCP_SAP_SNEP;
    return LLCP_OK;
}

LONG SNEP_CheckLink(PSNEP_CONTEXT context)
{
    if (context == nullptr || context->llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    UCHAR up = 0;
    LONG result = LLCP_GetLinkState(context->llc, &up);
    if (result != LLCP_OK)
        return result;
    if (!up)
    {
        if (context->linkWasUp)
        {
            context->linkWasUp = 0;
            SNEP_Reset(context);
        }
        return LLCP_ERR_NOT_CONNECTED;
    }
    if (context->linkWasUp)
        return LLCP_OK;
    context->linkWasUp = 1;
    CloseSockets(context);
    result = OpenSockets(context);
    if (result != LLCP_OK)
    {
        context->linkWasUp = 0;
        SNEP_Reset(context);
        return LLCP_ERR_NOT_CONNECTED;
    }
    return LLCP_OK;
}

LONG SNEP_Connect(PSNEP_CONTEXT context, ULONG timeoutMs)
{
    if (context == nullptr || context->llc == nullptr || timeoutMs == 0)
        return LLCP_ERR_ARGUMENT;
    if (!LinkUp(context) || !context->clientOpen)
        return LLCP_ERR_TIMEOUT;
    if (context->clientConnected)
        return LLCP_OK;
    const LONG result = LLCP_ConnectBySap(context->llc, LLCP_SAP_SNEP, context->clientSap, timeoutMs,
                                          &context->peerMiu, &context->peerRw, &context->dmReason);
    if (result != LLCP_OK && result != LLCP_ERR_ALREADY_CONNECTED)
        return LLCP_ERR_TIMEOUT;
    context->peerSap = LLCP_SAP_SNEP;
    context->clientConnected = 1;
    return LLCP_OK;
}

LONG SNEP_Disconnect(PSNEP_CONTEXT context, ULONG timeoutMs)
{
    if (context == nullptr || context->llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    LONG result = LLCP_OK;
    if (context->clientConnected && context->clientOpen)
    {
        result = LLCP_Disconnect(context->llc, context->clientSap, timeoutMs, &context->dmReason);
        if (result != LLCP_OK && result != LLCP_ERR_ARGUMENT)
            result = LLCP_ERR_TIMEOUT;
    }
    context->clientConnected = 0;
    return result;
}

LONG SNEP_Reset(PSNEP_CONTEXT context)
{
    if (context == nullptr || context->llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (context->clientConnected)
        SNEP_Disconnect(context, SNEP_DISCONNECT_TIMEOUT_MS);
    CloseSockets(context);
    context->clientConnected = 0;
    context->linkWasUp = 0;
    return LLCP_OK;
}

LONG SNEP_Put(PSNEP_CONTEXT context, const UCHAR* message, ULONG length, PUCHAR responseCode, ULONG timeoutMs)
{
    if (context == nullptr || context->llc == nullptr || message == nullptr || responseCode == nullptr ||
        length == 0 || length > SNEP_MAX_MESSAGE || timeoutMs == 0)
        return LLCP_ERR_ARGUMENT;
    if (!context->clientOpen)
        return LLCP_ERR_NOT_CONNECTED;
    *responseCode = 0;
    SNEP_BuildPutRequest(context, message, length);
    // Without a connection there is no MIU to cut by.
    if (context->peerMiu == 0)
        return LLCP_ERR_NOT_CONNECTED;
    context->fragmentSize = context->peerMiu;
    context->fragmentCount = (context->transmitLength + context->fragmentSize - 1) / context->fragmentSize;
    if (!LinkUp(context))
        return LLCP_ERR_NOT_CONNECTED;
    return MapResult(SendFragments(context, responseCode, timeoutMs), false);
}

LONG SNEP_ServerReceive(PSNEP_CONTEXT context, ULONG bufferSize, PUCHAR buffer, PULONG length, ULONG timeoutMs)
{
    if (context == nullptr || context->llc == nullptr || buffer == nullptr || length == nullptr || timeoutMs == 0 ||
        bufferSize < SNEP_MAX_MESSAGE)
        return LLCP_ERR_ARGUMENT;
    *length = 0;
    if (!LinkUp(context) || !context->serverOpen)
        return LLCP_ERR_NOT_CONNECTED;
    LONG result = AcceptConnection(context, timeoutMs);
    if (result == LLCP_OK)
        result = AssembleMessage(context, timeoutMs);
    if (result == LLCP_OK)
        result = CopyOut(context, bufferSize, buffer, length);
    return MapResult(result, true);
}

LONG SNEP_SendRetry(PSNEP_CONTEXT context, UCHAR remoteSap, UCHAR localSap, const UCHAR* data, ULONG length,
                    ULONG timeoutMs)
{
    if (context == nullptr || context->llc == nullptr)
        return LLCP_ERR_ARGUMENT;
    const ULONGLONG start = UTIL_GetTickMs();
    for (;;)
    {
        const LONG result = LLCP_Send(context->llc, remoteSap, localSap, data, length, timeoutMs);
        if (result != LLCP_ERR_WINDOW_FULL)
            return result;
        const ULONGLONG now = UTIL_GetTickMs();
        if (now < start || now - start >= timeoutMs)
            return LLCP_ERR_TIMEOUT;
        // The window opens only when a link cycle brings the peer's acknowledgement.
        UTIL_DelayMs(LLCP_POLL_SLEEP_MS);
    }
}

LONG SNEP_ParseHeader(const UCHAR* bytes, ULONG length, PUCHAR version, PUCHAR code, PULONG informationLength)
{
    if (bytes == nullptr || version == nullptr || code == nullptr || informationLength == nullptr)
        return LLCP_ERR_ARGUMENT;
    if (length < SNEP_HEADER_SIZE)
        return LLCP_ERR_SNEP;
    *version = bytes[0];
    *code = bytes[1];
    *informationLength = (ULONG(bytes[2]) << 24) | (ULONG(bytes[3]) << 16) | (ULONG(bytes[4]) << 8) | bytes[5];
    return LLCP_OK;
}

BOOLEAN SNEP_CheckVersion(UCHAR version)
{
    return (version >> 4) == SNEP_VERSION_MAJOR;
}

ULONG SNEP_BuildHeader(UCHAR version, UCHAR code, ULONG informationLength, PUCHAR buffer)
{
    buffer[0] = version;
    buffer[1] = code;
    buffer[2] = UCHAR(informationLength >> 24);
    buffer[3] = UCHAR(informationLength >> 16);
    buffer[4] = UCHAR(informationLength >> 8);
    buffer[5] = UCHAR(informationLength);
    return SNEP_HEADER_SIZE;
}

LONG SNEP_BuildPutRequest(PSNEP_CONTEXT context, const UCHAR* message, ULONG length)
{
    if (context == nullptr || message == nullptr || length > SNEP_MAX_MESSAGE)
        return LLCP_ERR_ARGUMENT;
    const ULONG header = SNEP_BuildHeader(SNEP_VERSION, SNEP_PUT, length, context->transmit);
    RtlCopyMemory(context->transmit + header, message, length);
    context->transmitLength = header + length;
    return LLCP_OK;
}

LONG SNEP_BuildResponse(PSNEP_CONTEXT context, UCHAR code)
{
    if (context == nullptr)
        return LLCP_ERR_ARGUMENT;
    context->transmitLength = SNEP_BuildHeader(SNEP_VERSION, code, 0, context->transmit);
    return LLCP_OK;
}

/*
 * Builds and reads the link's packets and messages and carries each packet through a chip RF
 * exchange. Senders and receivers go through Exchange to VOSK_ExchangePacket, which frames the
 * chip command, has RunChipCommand repeat it until the chip takes it, and turns the chip status
 * into a result. The link keeps the last status, the peer's refusal and the packet lengths between
 * calls. VOSK_LinkInit comes first; the Propose response then supplies the link value that later
 * packets carry.
 */
#include "vosk/vosk_packets.h"

#include "common/chip_command_set.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_system.h"

#include <string.h>

namespace
{

constexpr ULONG kRfUnitsPerMs = 10;

VOID PutLe16(PUCHAR at, USHORT value)
{
    at[0] = static_cast<UCHAR>(value);
    at[1] = static_cast<UCHAR>(value >> 8);
}

USHORT Le16(const UCHAR* at)
{
    return static_cast<USHORT>(at[0] | at[1] << 8);
}

ULONG Le32(const UCHAR* at)
{
    // Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the
    // sign bit of an int.
    return ULONG{at[0]} | ULONG{at[1]} << 8 | ULONG{at[2]} << 16 | ULONG{at[3]} << 24;
}

// Big-endian writers and readers of the link messages.
struct Writer
{
    // Moves on with each write and knows no end, so the caller must supply a buffer large enough
    // for the whole record.
    PUCHAR at;
    VOID U8(UCHAR value) { *at++ = value; }
    VOID U16(USHORT value)
    {
        U8(static_cast<UCHAR>(value >> 8));
        U8(static_cast<UCHAR>(value));
    }
    VOID U32(ULONG value)
    {
        U16(static_cast<USHORT>(value >> 16));
        U16(static_cast<USHORT>(value));
    }
};

struct Reader
{
    const UCHAR* at;
    UCHAR U8() { return *at++; }
    USHORT U16()
    {
        // The high byte is read in a statement of its own, since C++ does not fix which operand of
        // the | below would be evaluated first. U32 does the same with its high half.
        const USHORT high = U8();
        return static_cast<USHORT>(high << 8 | U8());
    }
    ULONG U32()
    {
        const ULONG high = U16();
        return high << 16 | U16();
    }
};

bool TickPassed(ULONG start, ULONG limitMs)
{
    const ULONG now = OS_GetTickMs();
    // A tick count below the start, as after a wrap of the counter, counts as passed, so a loop
    // ends early rather than running on.
    return now < start || now - start >= limitMs;
}

// Sends the command until the chip takes it, and brings back its reply.
INT RunChipCommand(PVOSK_LINK link, const UCHAR* command, USHORT commandLength, ULONG replyWait, ULONG interval,
                   PUCHAR reply, PUSHORT replyLength)
{
    const ULONG ackWait = VOSK_GetReadTimeout(link->owner);
    ULONG start = OS_GetTickMs();
    bool first = true;
    INT result = VOSK_ERR_NOT_ACKNOWLEDGED;
    // The window is tested between attempts, so one begun just before its end still runs to
    // completion. Any outcome but a missing acknowledgement ends the loop at once, whether success
    // or failure.
    while (!TickPassed(start, VOSK_RESEND_WINDOW_MS))
    {
        result = TRANSPORTER_SendCommand(&link->transporter, command, commandLength);
        if (result != VOSK_OK)
            return result;
        if (first)
        {
            // The window is counted from the end of the first send, so a slow first transfer does
            // not use up the time for repeats.
            start = OS_GetTickMs();
            first = false;
        }
        *replyLength = VOSK_CHIP_REPLY_SIZE;
        result = TRANSPORTER_RecvResponse(&link->transporter, static_cast<USHORT>(replyWait), reply, replyLength,
                                          interval, ackWait);
        if (result != VOSK_ERR_NOT_ACKNOWLEDGED)
            return result;
    }
    return result;
}

// The chip's status as the exchange's outcome; expected is the status the exchange expects and the one it met.
INT StatusOutcome(PVOSK_LINK link, ULONG status, PLONG expected, BOOLEAN rfTimeoutIsTimeout)
{
    // Recorded before any return, because VOSK_RecvPacket looks at it once its time is up.
    link->lastChipStatus = status;
    if (status == VOSK_STATUS_NO_ANSWER)
    {
        if (*expected == static_cast<LONG>(VOSK_STATUS_NO_ANSWER))
            return VOSK_OK;
        *expected = VOSK_STATUS_NO_ANSWER;
        // Silence is returned without latching an error on the owner, as callers may listen again.
        return VOSK_ERR_TIMEOUT;
    }
    // An answer succeeds even where silence was expected; VOSK_SendPacket relies on this to read a
    // refusal.
    if (status == VOSK_STATUS_ANSWERED)
        return VOSK_OK;
    *expected = static_cast<LONG>(status);
    if (rfTimeoutIsTimeout && status == VOSK_STATUS_RF_TIMEOUT)
        return VOSK_ERR_TIMEOUT;
    return VOSK_SetError(link->owner, VOSK_ERR_RF);
}

INT Exchange(PVOSK_LINK link, USHORT timeoutMs, const UCHAR* packet, UCHAR packetLength, PUCHAR reply,
             PUCHAR replyLength, LONG expectedStatus, BOOLEAN rfTimeoutIsTimeout, ULONG intervalMs)
{
    // The expectation lives in the link, so the status met stays readable there after a failed
    // exchange.
    link->expectedStatus = expectedStatus;
    return VOSK_ExchangePacket(link, timeoutMs, packet, packetLength, reply, replyLength, &link->expectedStatus,
                               rfTimeoutIsTimeout, intervalMs);
}

// For operations that have no handling of their own for a command the chip never took: their
// callers see it as a time-out.
INT RetryAsTimeout(INT code)
{
    return code == VOSK_ERR_NOT_ACKNOWLEDGED ? VOSK_ERR_TIMEOUT : code;
}

// A link or final packet of this link that carries all the message its length byte claims.
bool IsLinkPacket(const UCHAR* packet, UCHAR length, USHORT linkValue)
{
    // The length is tested first, so that no bytes beyond the received packet are read. The
    // message length at [4] is compared with the packet later, in DeliverPacket.
    return length >= VOSK_LINK_HEAD && (packet[0] == VOSK_PKT_LINK || packet[0] == VOSK_PKT_FINAL) &&
           Le16(packet + 1) == linkValue;
}

INT Acknowledge(PVOSK_LINK link)
{
    // The zero at [1] means no refusal: VOSK_SendPacket takes a nonzero byte there as the peer's
    // error.
    const UCHAR ack[VOSK_ACK_SIZE] = {VOSK_PKT_ACK, 0, 0, 0};
    return RetryAsTimeout(Exchange(link, 0, ack, sizeof(ack), nullptr, nullptr, VOSK_STATUS_NO_ANSWER, FALSE, 0));
}

// Takes the link packet's message: acknowledged when the peer asks for it, refused when its length byte claims
// more than the packet holds or the caller has room for.
INT DeliverPacket(PVOSK_LINK link, const UCHAR* packet, UCHAR packetLength, PUCHAR message, PUCHAR length,
                  PUCHAR final)
{
    const UCHAR messageLength = packet[4];
    // A packet of 12 bytes can hold a message of 7; a length byte of 8 needs 13 and is refused
    // before anything is acknowledged.
    if (ULONG{VOSK_LINK_HEAD} + messageLength > packetLength)
        return VOSK_SetError(link->owner, VOSK_ERR_BAD_FRAME);
    // The kind is tested as well as the flag, because a final packet also carries flag 0 and must
    // not be acknowledged.
    if (packet[0] == VOSK_PKT_LINK && packet[3] == 0)
    {
        const INT acknowledged = Acknowledge(link);
        if (acknowledged != VOSK_OK)
            return acknowledged;
    }
    link->lastReceivedLength = packetLength;
    if (messageLength > *length)
        return VOSK_SetError(link->owner, VOSK_ERR_DOES_NOT_FIT);
    memcpy(message, packet + VOSK_LINK_HEAD, messageLength);
    *length = messageLength;
    if (final != nullptr)
        *final = packet[0] == VOSK_PKT_FINAL ? 1 : 0;
    return VOSK_OK;
}

UCHAR BuildLinkPacket(PUCHAR packet, UCHAR kind, USHORT linkValue, UCHAR flag, const UCHAR* message,
                      UCHAR messageLength)
{
    packet[0] = kind;
    PutLe16(packet + 1, linkValue);
    packet[3] = flag;
    packet[4] = messageLength;
    if (messageLength != 0) // an empty message may come without bytes
        memcpy(packet + VOSK_LINK_HEAD, message, messageLength);
    // Callers refuse messages of 250 bytes or more, so the result is at most 5 + 249 = 254 and
    // fits the byte.
    return static_cast<UCHAR>(VOSK_LINK_HEAD + messageLength);
}

} // namespace

INT VOSK_LinkInit(PVOSK_LINK link, PCLIENT_RECORD owner, USHORT commandTimeout)
{
    memset(link, 0, sizeof(*link));
    // Comes after the zero-fill, which covers the transporter too and would undo its setup.
    TRANSPORTER_Init(&link->transporter, owner);
    link->owner = owner;
    link->commandTimeout = commandTimeout;
    return VOSK_OK;
}

INT VOSK_ExchangePacket(PVOSK_LINK link, USHORT timeoutMs, const UCHAR* packet, UCHAR packetLength, PUCHAR reply,
                        PUCHAR replyLength, PLONG expectedStatus, BOOLEAN rfTimeoutIsTimeout, ULONG intervalMs)
{
    // The cap keeps the chip's 16-bit field from overflowing: 6553 ms becomes 65530 units, while
    // 6554 ms would need 65540.
    const USHORT capped = timeoutMs < VOSK_MAX_RF_TIMEOUT_MS ? timeoutMs : VOSK_MAX_RF_TIMEOUT_MS;
    // An RF time-out of 0 still needs time for the chip's own reply, so the host then waits the
    // default.
    const ULONG replyWait = capped != 0 ? capped : VOSK_REPLY_WAIT_DEFAULT_MS;
    UCHAR command[VOSK_CHIP_HEAD + 1 + VOSK_PACKET_ROOM];
    command[0] = CHIP_FRAME_ID_TO_CHIP;
    command[1] = CHIPCMD_RF_COMMUNICATE;
    PutLe16(command + 2, static_cast<USHORT>(capped * kRfUnitsPerMs));
    USHORT commandLength = VOSK_CHIP_HEAD;
    if (packet != nullptr)
    {
        commandLength = static_cast<USHORT>(VOSK_CHIP_HEAD + 1 + packetLength);
        // A packet of 254 bytes makes a command of 259 and passes; 255 makes 260 and is refused.
        // The same limit keeps the length byte below, packet length + 1, from wrapping to 0.
        if (commandLength > VOSK_MAX_CHIP_COMMAND)
            return VOSK_SetError(link->owner, VOSK_ERR_DOES_NOT_FIT);
        command[VOSK_CHIP_HEAD] = static_cast<UCHAR>(packetLength + 1);
        memcpy(command + VOSK_CHIP_HEAD + 1, packet, packetLength);
    }

    UCHAR chipReply[VOSK_CHIP_REPLY_SIZE];
    USHORT chipReplyLength = 0;
    const INT ran = RunChipCommand(link, command, commandLength, replyWait, intervalMs, chipReply, &chipReplyLength);
    if (ran != VOSK_OK)
        return ran;

    // Six bytes are needed to reach the end of the status at [2..5]; an answered exchange must
    // bring at least one more.
    if (chipReplyLength < VOSK_REPLY_MIN)
        return VOSK_SetError(link->owner, VOSK_ERR_SHORT_REPLY);
    const ULONG status = Le32(chipReply + VOSK_REPLY_STATUS);
    if (status == VOSK_STATUS_ANSWERED && chipReplyLength < VOSK_REPLY_MIN_ANSWERED)
        return VOSK_SetError(link->owner, VOSK_ERR_SHORT_REPLY);
    // A reply of 20 bytes carries a packet of 12. One of 7 or 8 bytes carries none, and bytes
    // behind a status other than answered are not taken as a packet.
    const ULONG received =
        status != VOSK_STATUS_ANSWERED || chipReplyLength <= VOSK_REPLY_PACKET ? 0 : chipReplyLength - VOSK_REPLY_PACKET;
    // Without a replyLength the room is 0, so an answer that carries a packet is refused instead
    // of being dropped.
    const ULONG room = replyLength != nullptr ? *replyLength : 0;
    if (received > room)
        return VOSK_SetError(link->owner, VOSK_ERR_DOES_NOT_FIT);

    const INT outcome = StatusOutcome(link, status, expectedStatus, rfTimeoutIsTimeout);
    if (outcome != VOSK_OK)
        return outcome;
    if (received != 0)
        memcpy(reply, chipReply + VOSK_REPLY_PACKET, received);
    // Written on success alone. After a failure it still holds the room, which is why the senders
    // zero it themselves.
    if (replyLength != nullptr)
        *replyLength = static_cast<UCHAR>(received);
    return VOSK_OK;
}

INT VOSK_SendPropose(PVOSK_LINK link, USHORT random, const UCHAR identifier[VOSK_IDENTIFIER_SIZE], USHORT waitMs,
                     const UCHAR* extra, UCHAR extraCount, PUCHAR replyLength, PUCHAR reply)
{
    if (waitMs < VOSK_PROPOSE_MIN_WAIT_MS || waitMs > VOSK_PROPOSE_MAX_WAIT_MS || extraCount > VOSK_PROPOSE_MAX_EXTRA)
    {
        *replyLength = 0;
        return VOSK_SetError(link->owner, VOSK_ERR_ARGUMENT);
    }
    // A wait of 1000 gives 1100; one of 32700 would give 32800 and is held at 32767.
    const ULONG timeout = waitMs + VOSK_PROPOSE_WAIT_EXTRA;
    const USHORT field = static_cast<USHORT>(timeout < VOSK_PROPOSE_MAX_TIMEOUT ? timeout : VOSK_PROPOSE_MAX_TIMEOUT);
    UCHAR packet[VOSK_PROPOSE_HEAD + VOSK_PROPOSE_MAX_EXTRA];
    packet[0] = VOSK_PKT_PROPOSE;
    memcpy(packet + 1, identifier, VOSK_IDENTIFIER_SIZE);
    PutLe16(packet + 9, random);
    PutLe16(packet + 11, field);
    packet[13] = 0;
    packet[14] = extraCount;
    if (extraCount != 0)
        memcpy(packet + VOSK_PROPOSE_HEAD, extra, extraCount);
    // The answer is returned as raw bytes; VOSK_RecvProposeResponse checks it when it is passed in
    // as the preloaded packet.
    const INT result = RetryAsTimeout(Exchange(link, field, packet, static_cast<UCHAR>(VOSK_PROPOSE_HEAD + extraCount),
                                               reply, replyLength, VOSK_STATUS_ANSWERED, FALSE, 0));
    if (result != VOSK_OK)
        *replyLength = 0;
    return result;
}

INT VOSK_RecvProposeResponse(PVOSK_LINK link, USHORT waitMs, PUSHORT linkValue, UCHAR preloadedLength,
                             const UCHAR* preloaded)
{
    UCHAR packet[VOSK_PACKET_ROOM];
    UCHAR length = 0;
    // The length is a byte and the buffer holds 255, so any preloaded packet fits. Without one, a
    // null packet makes the chip just listen.
    if (preloadedLength != 0 && preloaded != nullptr)
    {
        memcpy(packet, preloaded, preloadedLength);
        length = preloadedLength;
    }
    else
    {
        length = VOSK_PACKET_ROOM;
        const INT result =
            RetryAsTimeout(Exchange(link, waitMs, nullptr, 0, packet, &length, VOSK_STATUS_ANSWERED, FALSE, 0));
        if (result != VOSK_OK)
            return result;
    }
    // The link value ends at [13], so 14 bytes cover every field read below.
    if (length < VOSK_PROPOSE_RESPONSE_MIN || packet[0] != VOSK_PKT_PROPOSE_RESPONSE)
        return VOSK_SetError(link->owner, VOSK_ERR_BAD_PROPOSE);
    if (packet[VOSK_RESPONSE_RESULT] != 0)
    {
        // On a refusal expectedStatus holds the peer's result code and no longer a chip status;
        // linkValue is left untouched.
        link->expectedStatus = packet[VOSK_RESPONSE_RESULT];
        link->peerErrorDetail = packet[VOSK_RESPONSE_DETAIL];
        return VOSK_SetError(link->owner, VOSK_ERR_PEER_REFUSED);
    }
    *linkValue = Le16(packet + VOSK_RESPONSE_LINK_VALUE);
    return VOSK_OK;
}

INT VOSK_SendPacket(PVOSK_LINK link, USHORT linkValue, BOOLEAN acknowledge, const UCHAR* message, UCHAR messageLength,
                    PUCHAR replyLength, PUCHAR reply, USHORT timeoutMs, ULONG intervalMs)
{
    if (messageLength >= VOSK_MESSAGE_LIMIT)
    {
        *replyLength = 0;
        return VOSK_SetError(link->owner, VOSK_ERR_DOES_NOT_FIT);
    }
    UCHAR packet[VOSK_LINK_HEAD + VOSK_MESSAGE_LIMIT];
    // The flag is inverted: 0 asks the peer to acknowledge and VOSK_LINK_NO_ACK tells it not to.
    const UCHAR packetLength = BuildLinkPacket(packet, VOSK_PKT_LINK, linkValue, acknowledge ? 0 : VOSK_LINK_NO_ACK,
                                               message, messageLength);
    // The room the caller passes in chooses the mode, so replyLength must point to a set value
    // even when no reply is wanted. With room, silence from the peer is a time-out; without it,
    // silence is the expected outcome.
    if (*replyLength != 0)
    {
        const INT result = RetryAsTimeout(Exchange(link, timeoutMs, packet, packetLength, reply, replyLength,
                                                   VOSK_STATUS_ANSWERED, FALSE, 0));
        if (result != VOSK_OK)
        {
            *replyLength = 0;
            return result;
        }
        link->lastSentLength = packetLength;
        return VOSK_OK;
    }
    UCHAR ack[VOSK_PACKET_ROOM] = {};
    UCHAR ackLength = VOSK_PACKET_ROOM;
    INT result = Exchange(link, 0, packet, packetLength, ack, &ackLength, VOSK_STATUS_NO_ANSWER, FALSE, intervalMs);
    if (result == VOSK_ERR_NOT_ACKNOWLEDGED)
    {
        // Taken as sent: the peer asks for a lost packet again.
        result = VOSK_OK;
        // The failed exchange left the full room in ackLength, which must not pass for the length
        // of an acknowledgement.
        ackLength = 0;
    }
    if (result != VOSK_OK)
        return result;
    // Three bytes are needed for the code at [1] and the detail at [2]. An answer with 5 and 1
    // there leaves expectedStatus 5 and peerErrorDetail 1; silence gives length 0 and skips the
    // test.
    if (acknowledge && ackLength >= 3 && ack[1] != 0)
    {
        link->expectedStatus = ack[1];
        link->peerErrorDetail = ack[2];
        return VOSK_SetError(link->owner, VOSK_ERR_PEER_REFUSED);
    }
    link->lastSentLength = packetLength;
    return VOSK_OK;
}

INT VOSK_SendFinalPacket(PVOSK_LINK link, USHORT linkValue, const UCHAR* message, UCHAR messageLength)
{
    if (messageLength >= VOSK_MESSAGE_LIMIT)
        return VOSK_SetError(link->owner, VOSK_ERR_ARGUMENT);
    UCHAR packet[VOSK_LINK_HEAD + VOSK_MESSAGE_LIMIT];
    const UCHAR packetLength = BuildLinkPacket(packet, VOSK_PKT_FINAL, linkValue, 0, message, messageLength);
    const INT result = Exchange(link, link->commandTimeout, packet, packetLength, nullptr, nullptr,
                                VOSK_STATUS_NO_ANSWER, FALSE, 0);
    // A farewell that the chip did not take, or that timed out, counts as sent. Other failures,
    // such as an RF error, are returned and leave lastSentLength as it was.
    if (result != VOSK_OK && result != VOSK_ERR_NOT_ACKNOWLEDGED && result != VOSK_ERR_TIMEOUT)
        return result;
    link->lastSentLength = packetLength;
    return VOSK_OK;
}

// Listens until a packet of this link arrives or timeoutMs has gone by. Stray packets keep it
// listening in either mode; silence does so only with retry, which also makes the RF time-out
// status count as silence. Other errors end it at once.
INT VOSK_RecvPacket(PVOSK_LINK link, USHORT timeoutMs, PUCHAR message, PUCHAR length, PUCHAR final,
                    BOOLEAN retry, USHORT linkValue, UCHAR preloadedLength, const UCHAR* preloaded)
{
    const ULONG start = OS_GetTickMs();
    USHORT wait = timeoutMs;
    INT result = VOSK_ERR_TIMEOUT;
    for (;;)
    {
        UCHAR packet[VOSK_PACKET_ROOM];
        UCHAR packetLength = 0;
        if (preloaded != nullptr && preloadedLength != 0)
        {
            memcpy(packet, preloaded, preloadedLength);
            packetLength = preloadedLength;
            // Used for the first round only; if it turns out to be a stray, the next round
            // listens.
            preloaded = nullptr;
            result = VOSK_OK;
        }
        else
        {
            packetLength = VOSK_PACKET_ROOM;
            result = RetryAsTimeout(
                Exchange(link, wait, nullptr, 0, packet, &packetLength, VOSK_STATUS_ANSWERED, retry, 0));
        }
        bool ignored = false;
        if (result == VOSK_OK)
        {
            if (IsLinkPacket(packet, packetLength, linkValue))
                return DeliverPacket(link, packet, packetLength, message, length, final);
            // Stray packets (another kind, another link's value) count as silence.
            ignored = true;
            result = VOSK_ERR_TIMEOUT;
        }
        if (!ignored && (!retry || result != VOSK_ERR_TIMEOUT))
            return result;
        const ULONG now = OS_GetTickMs();
        if (now < start || now - start >= timeoutMs)
            break;
        // Strays do not extend the total: with 500 ms asked for and 120 gone, the next round waits
        // 380. The check above keeps this at 1 or more. As one exchange is capped at 6553 ms, a
        // longer wait with retry takes several rounds.
        wait = static_cast<USHORT>(timeoutMs - (now - start));
    }
    // Reached when the time is up. If the last exchange ended in the RF time-out status, the
    // caller gets a latched RF error in place of a plain time-out.
    if (link->lastChipStatus == VOSK_STATUS_RF_TIMEOUT)
        return VOSK_SetError(link->owner, VOSK_ERR_RF);
    return result;
}

USHORT VOSK_MessageSequence(const UCHAR* message)
{
    return static_cast<USHORT>(message[1] << 8 | message[2]);
}

VOID VOSK_PutMessageHead(PUCHAR message, UCHAR kind, USHORT sequence)
{
    Writer writer{message};
    writer.U8(kind);
    writer.U16(sequence);
}

// The order and widths of these writes are the wire format, and they add up to exactly
// VOSK_HANDSHAKE_RECORD_SIZE: three fields of 1 byte, two of 2 and eight of 4 make 39.
VOID VOSK_PutHandshakeRecord(const VOSK_PARAMETERS* local, UCHAR record[VOSK_HANDSHAKE_RECORD_SIZE])
{
    Writer w{record};
    w.U16(local->_usPacketNum);
    w.U16(local->_usPacketSize);
    w.U32(local->_ulTDb);
    w.U8(local->_ucTDcc);
    w.U32(local->_ulRs);
    w.U8(local->_ucTDdc);
    w.U8(local->_ucTDdb);
    w.U32(local->_ulWs);
    w.U32(local->_ulTDe);
    w.U32(local->_ulTDf);
    w.U32(local->_ulTDg);
    w.U32(local->_ulTDh);
    w.U32(local->_ulTDi);
}

// Follows the handshake record's order but without _ucTDcc and _ulRs, whose 5 bytes account for 34
// instead of 39. Reading them here would shift every later field.
VOID VOSK_ReadResponseRecord(const UCHAR record[VOSK_RESPONSE_RECORD_SIZE], PVOSK_PARAMETERS peer)
{
    Reader r{record};
    peer->_usPacketNum = r.U16();
    peer->_usPacketSize = r.U16();
    peer->_ulTDb = r.U32();
    peer->_ucTDdc = r.U8();
    peer->_ucTDdb = r.U8();
    peer->_ulWs = r.U32();
    peer->_ulTDe = r.U32();
    peer->_ulTDf = r.U32();
    peer->_ulTDg = r.U32();
    peer->_ulTDh = r.U32();
    peer->_ulTDi = r.U32();
}

INT VOSK_BuildHandshake(const UCHAR* data, UCHAR dataLength, const VOSK_PARAMETERS* local, PUCHAR message,
                        PUCHAR messageLength)
{
    // Returned without latching, as there is no link here to reach an owner through; message and
    // messageLength stay unwritten.
    if (data == nullptr || dataLength == 0 || dataLength > VOSK_MAX_APPLICATION_DATA)
        return VOSK_ERR_ARGUMENT;
    VOSK_PutMessageHead(message, VOSK_MSG_HANDSHAKE, 0);
    message[VOSK_MESSAGE_HEAD] = dataLength;
    memcpy(message + VOSK_MESSAGE_HEAD + 1, data, dataLength);
    // The record has no fixed place: it starts right after the application data, so with 16 bytes
    // of data it lies 17 bytes past the message head.
    PUCHAR record = message + VOSK_MESSAGE_HEAD + 1 + dataLength;
    VOSK_PutHandshakeRecord(local, record);
    memset(record + VOSK_HANDSHAKE_RECORD_SIZE, 0, VOSK_HANDSHAKE_PADDING);
    *messageLength = static_cast<UCHAR>(VOSK_HANDSHAKE_FIXED + dataLength);
    return VOSK_OK;
}

VOID VOSK_BuildFarewell(USHORT endCode, UCHAR message[VOSK_FAREWELL_SIZE])
{
    VOSK_PutMessageHead(message, VOSK_MSG_FAREWELL, 0);
    Writer w{message + VOSK_MESSAGE_HEAD};
    // Big-endian like the sequence before it: 0x0104 goes out as 01 04.
    w.U16(endCode);
}

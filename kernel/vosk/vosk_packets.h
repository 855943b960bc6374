// The VOSK link's wire format and its link layer: the carrier packets that ride in the reader chip's RF command,
// the link messages inside them, and the operations of the initiating side that send and receive them through the
// transporter. Only the initiating side exists.
//
// The chip command: D6 04, the RF time-out (little-endian, 0.1 ms), then for a packet its length + 1 and the
// packet; without a packet the chip only listens. The chip's reply: a code pair, the chip status (little-endian
// 32 bits: 0 the peer answered, 0x80 nobody answered in time, anything else an RF error), two bytes not
// interpreted, then the peer's packet.
//
// Packets (multi-byte numbers little-endian): 0xAA Propose, 0xAB its response (the result at [9], a detail at
// [10], the link value at [12..13]), 0xBC link packet (link value, the no-acknowledgement flag, the message
// length, the message), 0xBD acknowledgement, 0xAE final packet (a farewell; never acknowledged). Link messages
// (multi-byte numbers big-endian): kind, sequence, content.
//
// Every operation returns 0 or a link code of vosk/vosk_codes.h; -211 never leaves this layer. A link is used by
// its session's link thread only (and by the caller of the connect before that thread starts): no lock.
#pragma once

#include "core/client_record.h"
#include "vosk/vosk_parameters.h"
#include "vosk/vosk_transporter.h"

// Carrier packet kinds.
#define VOSK_PKT_PROPOSE          0xAAu
#define VOSK_PKT_PROPOSE_RESPONSE 0xABu
#define VOSK_PKT_LINK             0xBCu
#define VOSK_PKT_ACK              0xBDu
#define VOSK_PKT_FINAL            0xAEu

// Layout of the carrier packets.
#define VOSK_PROPOSE_HEAD        15u  // kind, identifier, random, time-out, 0, extra count
#define VOSK_PROPOSE_MAX_EXTRA   224u
#define VOSK_IDENTIFIER_SIZE     8u
#define VOSK_PROPOSE_MIN_WAIT_MS 255u
#define VOSK_PROPOSE_MAX_WAIT_MS 0x8000u
#define VOSK_PROPOSE_WAIT_EXTRA  100u    // the peer is told a little more than the initiator waits
#define VOSK_PROPOSE_MAX_TIMEOUT 0x7FFFu
#define VOSK_PROPOSE_RESPONSE_MIN 14u
#define VOSK_RESPONSE_RESULT     9u
#define VOSK_RESPONSE_DETAIL     10u
#define VOSK_RESPONSE_LINK_VALUE 12u
#define VOSK_LINK_HEAD           5u   // kind, link value, flag, message length
#define VOSK_LINK_NO_ACK         1u
#define VOSK_MESSAGE_LIMIT       250u // a link message is shorter than this
#define VOSK_ACK_SIZE            4u

// The chip command and its reply.
#define VOSK_CHIP_HEAD          4u   // D6 04 and the RF time-out
#define VOSK_MAX_CHIP_COMMAND   259u
#define VOSK_CHIP_REPLY_SIZE    262u
#define VOSK_REPLY_STATUS       2u
#define VOSK_REPLY_MIN          6u
#define VOSK_REPLY_MIN_ANSWERED 7u
#define VOSK_REPLY_PACKET       8u
#define VOSK_STATUS_ANSWERED    0x00u
#define VOSK_STATUS_NO_ANSWER   0x80u
#define VOSK_STATUS_RF_TIMEOUT  0x04u // an RF error the receive loop may take as a time-out
#define VOSK_MAX_RF_TIMEOUT_MS  6553u
#define VOSK_REPLY_WAIT_DEFAULT_MS 1000u
#define VOSK_RESEND_WINDOW_MS   3000u
#define VOSK_PACKET_ROOM        255u

// Link messages.
#define VOSK_MSG_HANDSHAKE          0u
#define VOSK_MSG_HANDSHAKE_RESPONSE 1u
#define VOSK_MSG_DATA               2u
#define VOSK_MSG_SWITCH_A           3u
#define VOSK_MSG_SWITCH_B           4u
#define VOSK_MSG_RESEND_REQUEST     5u
#define VOSK_MSG_RESENT_DATA        6u
#define VOSK_MSG_FAREWELL           7u
#define VOSK_MAX_APPLICATION_DATA   32u
#define VOSK_HANDSHAKE_RECORD_SIZE  39u
#define VOSK_RESPONSE_RECORD_SIZE   34u
#define VOSK_HANDSHAKE_PADDING      5u
#define VOSK_HANDSHAKE_FIXED        (VOSK_MESSAGE_HEAD + 1 + VOSK_HANDSHAKE_RECORD_SIZE + VOSK_HANDSHAKE_PADDING)
#define VOSK_HANDSHAKE_RESPONSE_MIN (VOSK_MESSAGE_HEAD + VOSK_RESPONSE_RECORD_SIZE + 5)
#define VOSK_FAREWELL_SIZE          5u

// VOSK_END_CODE: the code a farewell carries.
#define VOSK_END_ORDERLY       0x0000u
#define VOSK_END_MALFORMED     0x0100u
#define VOSK_END_SEQUENCE      0x0101u
#define VOSK_END_PARAMETERS    0x0102u
#define VOSK_END_UNEXPECTED    0x0103u
#define VOSK_END_TOO_MANY_LOST 0x0104u
#define VOSK_END_INTERNAL      0x01FFu

#define VOSK_LINK_MODE_NONE      0
#define VOSK_LINK_MODE_INITIATOR 1

typedef struct _VOSK_LINK
{
    PCLIENT_RECORD owner; // failures are latched there
    VOSK_TRANSPORTER transporter;
    LONG mode;
    USHORT lastSentLength;
    USHORT lastReceivedLength;
    USHORT commandTimeout; // ms: the RF time-out of a final packet
    LONG expectedStatus;   // 0: the exchange expects the peer to answer; 0x80: it expects no answer
    UCHAR peerErrorDetail;
    ULONG lastChipStatus;
} VOSK_LINK, *PVOSK_LINK;

INT VOSK_LinkInit(PVOSK_LINK link, PCLIENT_RECORD owner, USHORT commandTimeout);
// One chip RF exchange, sent again while the chip does not take it (for up to VOSK_RESEND_WINDOW_MS). The peer's
// packet lands in reply (replyLength: room in, packet length out; none: no room). expectedStatus is the status
// the exchange expects (in) and the one it met (out).
INT VOSK_ExchangePacket(PVOSK_LINK link, USHORT timeoutMs, const UCHAR* packet, UCHAR packetLength, PUCHAR reply,
                        PUCHAR replyLength, PLONG expectedStatus, BOOLEAN rfTimeoutIsTimeout, ULONG intervalMs);
// The Propose; its response may come back in the same exchange (replyLength: room in, length out).
INT VOSK_SendPropose(PVOSK_LINK link, USHORT random, const UCHAR identifier[VOSK_IDENTIFIER_SIZE], USHORT waitMs,
                     const UCHAR* extra, UCHAR extraCount, PUCHAR replyLength, PUCHAR reply);
// The link value of the Propose response: the preloaded packet when one is given, else one listened for.
INT VOSK_RecvProposeResponse(PVOSK_LINK link, USHORT waitMs, PUSHORT linkValue, UCHAR preloadedLength,
                             const UCHAR* preloaded);
// One link packet. With reply room the peer's answer lands in reply; without it the chip only sends, and a
// chip that does not take the packet in time counts as sent (a lost packet is asked for again by the peer).
INT VOSK_SendPacket(PVOSK_LINK link, USHORT linkValue, BOOLEAN acknowledge, const UCHAR* message, UCHAR messageLength,
                    PUCHAR replyLength, PUCHAR reply, USHORT timeoutMs, ULONG intervalMs);
// One final packet (a farewell), never acknowledged.
INT VOSK_SendFinalPacket(PVOSK_LINK link, USHORT linkValue, const UCHAR* message, UCHAR messageLength);
// The next link or final packet of this link (length: room in, message length out). Packets of another kind or
// another link value are ignored; a packet whose length byte claims more than it holds is refused with -201.
INT VOSK_RecvPacket(PVOSK_LINK link, USHORT timeoutMs, PUCHAR message, PUCHAR length, PUCHAR final,
                    BOOLEAN retry, USHORT linkValue, UCHAR preloadedLength, const UCHAR* preloaded);

// Link messages.
USHORT VOSK_MessageSequence(const UCHAR* message);
VOID VOSK_PutMessageHead(PUCHAR message, UCHAR kind, USHORT sequence);
// Kind 0, sequence 0: the application data (1..VOSK_MAX_APPLICATION_DATA bytes), the local parameter record and
// the padding into message (at least VOSK_HANDSHAKE_FIXED + VOSK_MAX_APPLICATION_DATA bytes). -101 for
// application data of another length.
INT VOSK_BuildHandshake(const UCHAR* data, UCHAR dataLength, const VOSK_PARAMETERS* local, PUCHAR message,
                        PUCHAR messageLength);
VOID VOSK_PutHandshakeRecord(const VOSK_PARAMETERS* local, UCHAR record[VOSK_HANDSHAKE_RECORD_SIZE]);
// The peer's response record into its parameters (the fields it carries; the others stay).
VOID VOSK_ReadResponseRecord(const UCHAR record[VOSK_RESPONSE_RECORD_SIZE], PVOSK_PARAMETERS peer);
VOID VOSK_BuildFarewell(USHORT endCode, UCHAR message[VOSK_FAREWELL_SIZE]);

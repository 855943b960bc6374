// The host command set that applications send, as the data of normal frames, through the pass-through channel, and
// that every reader driver answers itself. Codes, exchange profiles and the channel's error numbers only.
#pragma once

#include <cstdint>

// Host command codes. The answer frame's data starts with the command code plus one (RW_AnswerCode).
constexpr uint8_t RWCMD_IDENTIFY = 0x00;
constexpr uint8_t RWCMD_CHALLENGE = 0x02;
constexpr uint8_t RWCMD_AUTHENTICATE = 0x04;
constexpr uint8_t RWCMD_FINISH = 0x06;
constexpr uint8_t RWCMD_SET_OPTION = 0x26;
constexpr uint8_t RWCMD_GET_STATUS = 0x2A;
constexpr uint8_t RWCMD_DIAGNOSE = 0x40;
constexpr uint8_t RWCMD_GET_VERSION = 0x44;
constexpr uint8_t RWCMD_POLLING = 0x80;
constexpr uint8_t RWCMD_REQUEST_SERVICE = 0x82;
constexpr uint8_t RWCMD_REQUEST_RESPONSE = 0x84;
constexpr uint8_t RWCMD_CARD_COMMAND = 0x8C;
constexpr uint8_t RWCMD_READ_WITHOUT_ENCRYPTION = 0x98;
constexpr uint8_t RWCMD_WRITE_WITHOUT_ENCRYPTION = 0x9A;

constexpr uint8_t RW_AnswerCode(uint8_t command)
{
    return static_cast<uint8_t>(command + 1);
}

// Exchange profile of a host command (the client's cmdFlags): how the channel runs the chip exchange.
constexpr uint32_t RW_PROFILE_CARD = 0x01;           // goes to a card: card-lost check, pre-exchange hook
constexpr uint32_t RW_PROFILE_RF_TIMEOUT = 0x04;     // the RF time-out instead of the exchange time-out
constexpr uint32_t RW_PROFILE_REPEATED = 0x08;       // several tries, each with the repeat interval
constexpr uint32_t RW_PROFILE_QANTOR_POLLING = 0x10; // the Qantor polling exchange
constexpr uint32_t RW_PROFILE_RF_OFF = 0x20;         // a session command that switches the field off
constexpr uint32_t RW_PROFILE_RF = 0x40;             // RF command: longer wait, field on, RF status checked
constexpr uint32_t RW_PROFILE_OWN_TIMEOUT = 0x80;    // the command brings its own time-out

// Pass-through error numbers, as a client reads them back as its last error. The frame parsers and the chip
// transaction report in the same numbering, so a fault anywhere on the path reaches the client unchanged.
constexpr uint32_t RW_ERROR_NONE = 0;
constexpr uint32_t RW_ERROR_CHECKSUM = 1;          // LCS or DCS does not add up, in either direction
constexpr uint32_t RW_ERROR_TRANSACTION_VALUE = 2; // counter not larger than the last one, or fixed bytes differ
constexpr uint32_t RW_ERROR_SESSION_STATE = 3;     // command not allowed in the current session state
constexpr uint32_t RW_ERROR_BAD_COMMAND = 4;       // wrong length, bad parameter, wrong challenge
constexpr uint32_t RW_ERROR_UNKNOWN_COMMAND = 5;   // unknown command code; an error frame written by a client
// 6 is not used.
constexpr uint32_t RW_ERROR_MALFORMED_FRAME = 7; // malformed frame, or an extended frame, written by a client
constexpr uint32_t RW_ERROR_BAD_ANSWER = 8;      // malformed or unexpected answer from the chip or the card
constexpr uint32_t RW_ERROR_DEVICE_ID = 9;       // the reader identity in the command does not match
constexpr uint32_t RW_ERROR_CHIP_ERROR = 10;     // error answer or protocol error from the chip; bad time slots
constexpr uint32_t RW_ERROR_TIMEOUT = 11;        // chip transaction time-out, card time-out, card lost
constexpr uint32_t RW_ERROR_RF = 12;             // any other RF error in the answer's status

// Host session states of a client.
constexpr uint8_t RW_SESSION_NONE = 0;
constexpr uint8_t RW_SESSION_CHALLENGED = 1;
constexpr uint8_t RW_SESSION_OPEN = 2;

// Sizes of the 8-byte values a host command carries: the reader identity, the host value, the challenge, a card's
// IDm, the transaction value (a 16-bit little-endian counter and six bytes fixed for the session).
constexpr uint32_t RW_VALUE_SIZE = 8;
constexpr uint32_t RW_TV_COUNTER_SIZE = 2;
// Offset of the transaction value in every request and answer that carries one.
constexpr uint32_t RW_TV_OFFSET = 1;
constexpr uint32_t RW_TV_END = RW_TV_OFFSET + RW_VALUE_SIZE;

// Request lengths (frame data, command code included). A "minimum" is the shortest request accepted; an "above"
// length must be exceeded.
constexpr uint32_t RW_IDENTIFY_LENGTH = 3;
constexpr uint32_t RW_CHALLENGE_LENGTH = 19;
constexpr uint32_t RW_AUTHENTICATE_LENGTH = 19;
constexpr uint32_t RW_FINISH_LENGTH = 9;
constexpr uint32_t RW_SET_OPTION_ABOVE = 10;
constexpr uint32_t RW_SET_OPTION_FLAG_LENGTH = 12;
constexpr uint32_t RW_SET_OPTION_CARD_LENGTH = 28;
constexpr uint32_t RW_GET_STATUS_LENGTH = 19;
constexpr uint32_t RW_DIAGNOSE_ABOVE = 10;
constexpr uint32_t RW_GET_VERSION_LENGTH = 10;
constexpr uint32_t RW_POLLING_LENGTH = 12;
constexpr uint32_t RW_REQUEST_SERVICE_MINIMUM = 20;
constexpr uint32_t RW_REQUEST_RESPONSE_LENGTH = 17;
constexpr uint32_t RW_CARD_COMMAND_ABOVE = 14;
constexpr uint32_t RW_READ_MINIMUM = 23;
constexpr uint32_t RW_WRITE_MINIMUM = 39;

// Where the identity and the 8-byte value behind it sit in RWCMD_CHALLENGE and RWCMD_AUTHENTICATE.
constexpr uint32_t RW_SESSION_ID_OFFSET = 3;
constexpr uint32_t RW_SESSION_VALUE_OFFSET = 11;
// The card's IDm behind the transaction value of the card commands.
constexpr uint32_t RW_CARD_IDM_OFFSET = RW_TV_END;
constexpr uint32_t RW_CARD_PARAMETERS_OFFSET = RW_CARD_IDM_OFFSET + RW_VALUE_SIZE;

// RWCMD_SET_OPTION: sub-command and parameter at offsets 9 and 10.
constexpr uint8_t RW_OPTION_FLAG = 2;
constexpr uint8_t RW_OPTION_FLAG_PARAMETER = 1;
constexpr uint8_t RW_OPTION_CARD = 3;
constexpr uint8_t RW_OPTION_CARD_PARAMETER = 0x11;
constexpr uint32_t RW_OPTION_CARD_DATA_OFFSET = 12;
constexpr uint32_t RW_OPTION_CARD_DATA_SIZE = 16;

// RWCMD_GET_STATUS: the fixed parameter bytes at offsets 9 and 10.
constexpr uint8_t RW_STATUS_PARAMETER_1 = 0x01;
constexpr uint8_t RW_STATUS_PARAMETER_2 = 0x08;

// RWCMD_DIAGNOSE: sub-test at offset 9, its data from offset 11. Sub-test 3 talks to a card over the field and
// takes its time-out from its first four data bytes; sub-tests 1 and 2 leave the field off.
constexpr uint32_t RW_DIAGNOSE_SUBTEST_OFFSET = 9;
constexpr uint32_t RW_DIAGNOSE_DATA_OFFSET = 11;
constexpr uint8_t RW_DIAGNOSE_FIELD_OFF_1 = 1;
constexpr uint8_t RW_DIAGNOSE_FIELD_OFF_2 = 2;
constexpr uint8_t RW_DIAGNOSE_CARD = 3;
constexpr uint32_t RW_DIAGNOSE_CARD_DATA = 4;

// RWCMD_GET_VERSION's only selector.
constexpr uint8_t RW_VERSION_SELECTOR = 0x7E;

// RWCMD_CARD_COMMAND: per-try time-out in 0.1 ms and tries, both big-endian, then the card frame (its own length
// byte first). A polling card frame is at least 6 bytes: length, code 00, system code, request code, time slots.
constexpr uint32_t RW_CARD_TIMEOUT_OFFSET = 9;
constexpr uint32_t RW_CARD_TRIES_OFFSET = 11;
constexpr uint32_t RW_CARD_FRAME_OFFSET = 13;
constexpr uint32_t RW_CARD_POLLING_FRAME_MINIMUM = 6;

// The Qantor card commands the host commands carry, and the request code the driver polls with.
constexpr uint8_t RW_CARD_POLLING = 0x00;
constexpr uint8_t RW_CARD_REQUEST_SERVICE = 0x02;
constexpr uint8_t RW_CARD_REQUEST_RESPONSE = 0x04;
constexpr uint8_t RW_CARD_READ = 0x06;
constexpr uint8_t RW_CARD_WRITE = 0x08;
constexpr uint8_t RW_CARD_SET_OPTION = 0x20;
constexpr uint8_t RW_POLLING_REQUEST_CODE = 0x02;

// Time-slot values a polling command may carry: 1, 2, 4, 8 or 16 slots.
constexpr bool RW_IsValidTimeSlots(uint8_t slots)
{
    return slots == 0 || slots == 1 || slots == 3 || slots == 7 || slots == 15;
}

// The chip's answer to a card exchange as the answer builders read it: answer code, RF status word (4 bytes,
// little-endian), valid bits, then the card frame: its length n (counting itself), the card's answer code, the IDm,
// the rest. The card frame ends the answer, so a whole answer is n + 6 bytes.
constexpr uint32_t RW_RF_STATUS_OFFSET = 1;
constexpr uint32_t RW_RF_STATUS_SIZE = 4;
constexpr uint32_t RW_RF_CARD_LENGTH_OFFSET = 6;
constexpr uint32_t RW_RF_CARD_CODE_OFFSET = 7;
constexpr uint32_t RW_RF_CARD_IDM_OFFSET = 8;
constexpr uint32_t RW_RF_CARD_REST_OFFSET = 16;
constexpr uint32_t RW_RF_CARD_FRAME_BEHIND = 6;
// A polling answer: PMm behind the IDm, and a 26-byte answer carries two bytes of request data behind the PMm.
constexpr uint32_t RW_RF_POLLING_PMM_OFFSET = 16;
constexpr uint32_t RW_RF_POLLING_ANSWER = 24;
constexpr uint32_t RW_RF_POLLING_ANSWER_WITH_DATA = 26;
constexpr uint32_t RW_RF_POLLING_DATA_OFFSET = 24;
// Bits of the request data's second byte that together announce 424 kbit/s, and the PMm value that takes one away.
constexpr uint8_t RW_POLLING_RATE_BITS = 0x82;
constexpr uint8_t RW_POLLING_RATE_CLEAR_BIT = 0x02;
constexpr uint8_t RW_POLLING_PMM_NO_RATE = 11;

// Answer lengths of the fixed-size answers.
constexpr uint32_t RW_IDENTIFY_ANSWER = 19;
constexpr uint32_t RW_CHALLENGE_ANSWER = 17;
constexpr uint32_t RW_AUTHENTICATE_ANSWER = 2;
constexpr uint32_t RW_FINISH_ANSWER = 9;
constexpr uint32_t RW_SET_OPTION_ANSWER = 11;
constexpr uint32_t RW_GET_STATUS_ANSWER = 13;
constexpr uint32_t RW_GET_VERSION_ANSWER = 11;
constexpr uint32_t RW_POLLING_ANSWER = 26;
constexpr uint32_t RW_REQUEST_RESPONSE_ANSWER = 10;
constexpr uint32_t RW_WRITE_ANSWER = 11;
// RWCMD_GET_STATUS reports the Qantor bit rate as 1 (212 kbit/s) or 2 (424 kbit/s).
constexpr uint8_t RW_STATUS_RATE_212 = 1;
constexpr uint8_t RW_STATUS_RATE_424 = 2;

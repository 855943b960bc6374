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

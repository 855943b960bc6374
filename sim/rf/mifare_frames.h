// What the Mifare families share on the air (the Classic and Ultralight models, and the tags built on them): the
// 4-bit ACK and NAK answers, READ, and the time a card takes to program its memory.
#pragma once

#include "sim/rf/card_field.h"

#include <cstdint>
#include <utility>

namespace sim::rf::mifare
{

inline constexpr uint8_t kAck = 0x0A;
inline constexpr uint8_t kRead = 0x30;
// Time a card takes to program its memory.
inline constexpr int64_t kWriteTime = 25'000;

// An ACK or NAK: four bits, no CRC.
inline CardAnswer Nibble(uint8_t value)
{
    CardAnswer answer;
    answer.bytes = {value};
    answer.lastByteBits = 4;
    answer.crc = false;
    return answer;
}

// Whole bytes with their CRC.
inline CardAnswer Data(Bytes bytes)
{
    CardAnswer answer;
    answer.bytes = std::move(bytes);
    return answer;
}

} // namespace sim::rf::mifare

// Reader-chip host frames: the normal frame, the extended frame and the fixed acknowledgement, negative
// acknowledgement and error frames. Every byte between a driver and the reader chip travels in one of them, and the
// pass-through channel speaks the same frames to applications, so both reader drivers build and classify them here.
//
// Kernel-friendly on purpose: no allocation, no exceptions, no containers. Builders write into the caller's buffer,
// parsers hand back pointers into the buffer they were given.
#pragma once

#include <cstddef>
#include <cstdint>

// Normal frame: 00 00 FF | LEN | LCS | LEN data bytes | DCS | 00.
constexpr uint32_t CHIP_FRAME_OVERHEAD = 7;
constexpr uint32_t CHIP_FRAME_DATA_OFFSET = 5;
constexpr uint32_t CHIP_FRAME_MAX_DATA = 255;
constexpr uint32_t CHIP_FRAME_MAX_SIZE = CHIP_FRAME_MAX_DATA + CHIP_FRAME_OVERHEAD;

// Extended frame: 00 00 FF FF FF | LEN low | LEN high | LCS | LEN data bytes | DCS | 00. For a chip command the data
// is the frame identifier followed by the command, so the command sits one byte behind the data.
constexpr uint32_t CHIP_EXTENDED_FRAME_OVERHEAD = 10;
constexpr uint32_t CHIP_EXTENDED_FRAME_DATA_OFFSET = 8;
constexpr uint32_t CHIP_EXTENDED_FRAME_COMMAND_OFFSET = 9;
// 790 is the longest answer any chip command can produce; anything longer is not a frame of this system.
constexpr uint32_t CHIP_EXTENDED_FRAME_MAX_LEN = 790;
constexpr uint32_t CHIP_EXTENDED_FRAME_MAX_SIZE = CHIP_EXTENDED_FRAME_MAX_LEN + CHIP_EXTENDED_FRAME_OVERHEAD;
// The builder adds the frame identifier, so the command (code and parameters) may be one byte shorter than LEN.
constexpr uint32_t CHIP_EXTENDED_FRAME_MAX_COMMAND = CHIP_EXTENDED_FRAME_MAX_LEN - 1;

constexpr uint32_t CHIP_ACK_FRAME_SIZE = 6;
constexpr uint32_t CHIP_NACK_FRAME_SIZE = 6;
constexpr uint32_t CHIP_ERROR_FRAME_SIZE = 8;

// The chip sends the acknowledgement ahead of every answer; written to the chip it cancels the command in progress.
inline constexpr uint8_t CHIP_ACK_FRAME[CHIP_ACK_FRAME_SIZE] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
inline constexpr uint8_t CHIP_NACK_FRAME[CHIP_NACK_FRAME_SIZE] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
// A valid normal frame whose only data byte is the error-answer byte.
inline constexpr uint8_t CHIP_ERROR_FRAME[CHIP_ERROR_FRAME_SIZE] = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};

// Data that consists of this single byte (behind the frame identifier, where there is one) is an error answer.
constexpr uint8_t CHIP_ERROR_ANSWER_BYTE = 0x7F;

enum CHIP_PARSE_RESULT : uint32_t
{
    CHIP_PARSE_ACK = 0,
    CHIP_PARSE_NACK = 1,
    CHIP_PARSE_FRAME = 2,
    CHIP_PARSE_EXTENDED_FRAME = 3,
    CHIP_PARSE_ERROR_ANSWER = 4,
    CHIP_PARSE_MALFORMED = 5,
};

// Writes a normal frame with LEN = count into output and sets *outputLength to count + 7. Fails, writing nothing,
// when count exceeds 255, output cannot hold count + 7 bytes, or a required pointer is missing (data may be null
// only when count is 0). data may already sit at output + CHIP_FRAME_DATA_OFFSET (then only the checksum is
// computed) or overlap output anywhere.
[[nodiscard]] bool CHIP_BuildFrame(const uint8_t* data, uint32_t count, uint8_t* output, uint32_t outputSize,
                                   uint32_t* outputLength);

// Writes an extended frame carrying frame identifier 0xD6 and the count command bytes (code and parameters), so
// LEN = count + 1, and sets *outputLength to count + 11. Fails, writing nothing, when LEN would exceed 790, output
// cannot hold count + 11 bytes, or a required pointer is missing. command may already sit at
// output + CHIP_EXTENDED_FRAME_COMMAND_OFFSET, where every chip command builder assembles it, or overlap output.
[[nodiscard]] bool CHIP_BuildExtendedFrame(const uint8_t* command, uint32_t count, uint8_t* output, uint32_t outputSize,
                                           uint32_t* outputLength);

// Classifies a buffer holding exactly one frame read from the chip (fromChip true) or written by a host (false).
// For CHIP_PARSE_FRAME, CHIP_PARSE_EXTENDED_FRAME and an error answer inside a data frame, *payload points just
// behind the frame identifier and *payloadLength counts the bytes behind it; for the acknowledgements *payload is
// the buffer and the length 6; otherwise *payload is null and the length 0. payload and payloadLength are
// required; errorNumber may be null and is set (to a pass-through error number) only for results 4 and 5.
CHIP_PARSE_RESULT CHIP_ParseAnswer(const uint8_t* buffer, uint32_t length, const uint8_t** payload,
                                   uint32_t* payloadLength, uint32_t* errorNumber, bool fromChip);

// Classifies one frame a client wrote to the pass-through channel. Like CHIP_ParseAnswer, except that a 6-byte
// buffer is only an acknowledgement or nothing, a normal frame with one data byte is long enough, and the data is
// returned whole from its first byte (LEN bytes) with no frame identifier expected; data that is the single
// error-answer byte gives CHIP_PARSE_ERROR_ANSWER, so the error frame does too.
CHIP_PARSE_RESULT CHIP_ParseWrittenFrame(const uint8_t* buffer, uint32_t length, const uint8_t** data,
                                         uint32_t* dataLength, uint32_t* errorNumber, bool fromChip);

// The checksum that makes a frame's bytes add up to 0 (mod 256): the two's complement of their sum. The length
// checksum is that of the length bytes, the data checksum that of the data.
uint8_t CHIP_Checksum(const uint8_t* bytes, uint32_t count);

bool CHIP_IsAckFrame(const uint8_t* buffer, uint32_t length);
bool CHIP_IsNackFrame(const uint8_t* buffer, uint32_t length);
bool CHIP_IsErrorFrame(const uint8_t* buffer, uint32_t length);

#include "common/chip_frame.h"

#include "common/chip_command_set.h"
#include "common/rw_command_set.h"

#include <cstring>

namespace
{

// Offsets of the header fields; the data follows the header, DCS and postamble follow the data.
constexpr uint32_t NORMAL_LEN = 3;
constexpr uint32_t NORMAL_LCS = 4;
constexpr uint32_t EXTENDED_LEN_LOW = 5;
constexpr uint32_t EXTENDED_LEN_HIGH = 6;
constexpr uint32_t EXTENDED_LCS = 7;

// Shortest buffer CHIP_ParseAnswer looks at as a data frame: a normal frame with the identifier and one byte.
constexpr uint32_t ANSWER_MIN_LENGTH = 9;
// A client's frame need carry no identifier, so one data byte is enough.
constexpr uint32_t WRITTEN_MIN_LENGTH = 8;

constexpr uint8_t START[] = {0x00, 0x00, 0xFF};
constexpr uint8_t EXTENDED_START[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF};

uint8_t Sum(const uint8_t* bytes, uint32_t count)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    return sum;
}

uint8_t Negate(uint8_t value)
{
    return static_cast<uint8_t>(0u - value);
}

// Puts the data at its place in the output. Builders assemble commands in place, so the common case copies nothing;
// otherwise the source may overlap the output on either side, which memmove handles in the right direction.
void PlaceData(uint8_t* destination, const uint8_t* source, uint32_t count)
{
    if (count != 0 && source != destination)
    {
        std::memmove(destination, source, count);
    }
}

bool Matches(const uint8_t* buffer, uint32_t length, const uint8_t* expected, uint32_t expectedLength)
{
    return buffer != nullptr && length == expectedLength && std::memcmp(buffer, expected, expectedLength) == 0;
}

uint32_t MalformedError(bool fromChip)
{
    return fromChip ? RW_ERROR_BAD_ANSWER : RW_ERROR_MALFORMED_FRAME;
}

uint32_t ErrorAnswerError(bool fromChip)
{
    // A client has no business sending an error frame; the channel reports it like a command it does not know.
    return fromChip ? RW_ERROR_CHIP_ERROR : RW_ERROR_UNKNOWN_COMMAND;
}

bool IsErrorAnswer(const uint8_t* data, uint32_t count)
{
    return count == 1 && data[0] == CHIP_ERROR_ANSWER_BYTE;
}

struct DATA_FRAME
{
    CHIP_PARSE_RESULT result; // CHIP_PARSE_FRAME, CHIP_PARSE_EXTENDED_FRAME or CHIP_PARSE_MALFORMED
    uint32_t errorNumber;     // for CHIP_PARSE_MALFORMED
    const uint8_t* data;
    uint32_t count;
};

DATA_FRAME Malformed(uint32_t errorNumber)
{
    return {CHIP_PARSE_MALFORMED, errorNumber, nullptr, 0};
}

// The checks both parsers share, in the order that decides which error number a frame with several faults gets.
// The caller guarantees at least WRITTEN_MIN_LENGTH bytes, so the whole extended header can be read.
DATA_FRAME CheckDataFrame(const uint8_t* buffer, uint32_t length, bool fromChip)
{
    if (std::memcmp(buffer, EXTENDED_START, sizeof(EXTENDED_START)) == 0)
    {
        const uint8_t lenLow = buffer[EXTENDED_LEN_LOW];
        const uint8_t lenHigh = buffer[EXTENDED_LEN_HIGH];
        if (static_cast<uint8_t>(lenLow + lenHigh + buffer[EXTENDED_LCS]) != 0)
        {
            return Malformed(RW_ERROR_CHECKSUM);
        }
        const uint32_t len = lenLow | (static_cast<uint32_t>(lenHigh) << 8);
        if (len > CHIP_EXTENDED_FRAME_MAX_LEN || length != len + CHIP_EXTENDED_FRAME_OVERHEAD)
        {
            return Malformed(MalformedError(fromChip));
        }
        const uint8_t* data = buffer + CHIP_EXTENDED_FRAME_DATA_OFFSET;
        if (data[len + 1] != 0x00)
        {
            return Malformed(MalformedError(fromChip));
        }
        if (static_cast<uint8_t>(Sum(data, len) + data[len]) != 0)
        {
            return Malformed(RW_ERROR_CHECKSUM);
        }
        return {CHIP_PARSE_EXTENDED_FRAME, RW_ERROR_NONE, data, len};
    }
    if (std::memcmp(buffer, START, sizeof(START)) == 0)
    {
        const uint8_t len = buffer[NORMAL_LEN];
        if (static_cast<uint8_t>(len + buffer[NORMAL_LCS]) != 0)
        {
            return Malformed(RW_ERROR_CHECKSUM);
        }
        if (length != len + CHIP_FRAME_OVERHEAD)
        {
            return Malformed(MalformedError(fromChip));
        }
        const uint8_t* data = buffer + CHIP_FRAME_DATA_OFFSET;
        if (data[len + 1] != 0x00)
        {
            return Malformed(MalformedError(fromChip));
        }
        if (static_cast<uint8_t>(Sum(data, len) + data[len]) != 0)
        {
            return Malformed(RW_ERROR_CHECKSUM);
        }
        return {CHIP_PARSE_FRAME, RW_ERROR_NONE, data, len};
    }
    return Malformed(MalformedError(fromChip));
}

CHIP_PARSE_RESULT Report(CHIP_PARSE_RESULT result, uint32_t errorNumber, uint32_t* errorOut)
{
    if (errorOut != nullptr)
    {
        *errorOut = errorNumber;
    }
    return result;
}

} // namespace

bool CHIP_BuildFrame(const uint8_t* data, uint32_t count, uint8_t* output, uint32_t outputSize, uint32_t* outputLength)
{
    if (output == nullptr || outputLength == nullptr || (data == nullptr && count != 0) ||
        count > CHIP_FRAME_MAX_DATA || outputSize < count + CHIP_FRAME_OVERHEAD)
    {
        return false;
    }

    // Copy before writing the header: a source overlapping the header bytes must be read first.
    uint8_t* frameData = output + CHIP_FRAME_DATA_OFFSET;
    PlaceData(frameData, data, count);

    const uint8_t len = static_cast<uint8_t>(count);
    output[0] = START[0];
    output[1] = START[1];
    output[2] = START[2];
    output[NORMAL_LEN] = len;
    output[NORMAL_LCS] = Negate(len);
    frameData[count] = CHIP_Checksum(frameData, count);
    frameData[count + 1] = 0x00;
    *outputLength = count + CHIP_FRAME_OVERHEAD;
    return true;
}

bool CHIP_BuildExtendedFrame(const uint8_t* command, uint32_t count, uint8_t* output, uint32_t outputSize,
                             uint32_t* outputLength)
{
    if (output == nullptr || outputLength == nullptr || (command == nullptr && count != 0) ||
        count > CHIP_EXTENDED_FRAME_MAX_COMMAND || outputSize < count + CHIP_EXTENDED_FRAME_OVERHEAD + 1)
    {
        return false;
    }

    uint8_t* frameCommand = output + CHIP_EXTENDED_FRAME_COMMAND_OFFSET;
    PlaceData(frameCommand, command, count);

    const uint32_t len = count + 1;
    const uint8_t lenLow = static_cast<uint8_t>(len & 0xFF);
    const uint8_t lenHigh = static_cast<uint8_t>(len >> 8);
    std::memcpy(output, EXTENDED_START, sizeof(EXTENDED_START));
    output[EXTENDED_LEN_LOW] = lenLow;
    output[EXTENDED_LEN_HIGH] = lenHigh;
    output[EXTENDED_LCS] = Negate(static_cast<uint8_t>(lenLow + lenHigh));
    output[CHIP_EXTENDED_FRAME_DATA_OFFSET] = CHIP_FRAME_ID_TO_CHIP;
    // The data checksum covers the frame identifier too.
    frameCommand[count] = Negate(static_cast<uint8_t>(CHIP_FRAME_ID_TO_CHIP + Sum(frameCommand, count)));
    frameCommand[count + 1] = 0x00;
    *outputLength = count + CHIP_EXTENDED_FRAME_OVERHEAD + 1;
    return true;
}

CHIP_PARSE_RESULT CHIP_ParseAnswer(const uint8_t* buffer, uint32_t length, const uint8_t** payload,
                                   uint32_t* payloadLength, uint32_t* errorNumber, bool fromChip)
{
    *payload = nullptr;
    *payloadLength = 0;
    if (errorNumber != nullptr)
    {
        *errorNumber = RW_ERROR_NONE;
    }

    if (buffer == nullptr || length == 0)
    {
        return Report(CHIP_PARSE_MALFORMED, MalformedError(fromChip), errorNumber);
    }
    if (CHIP_IsAckFrame(buffer, length))
    {
        *payload = buffer;
        *payloadLength = CHIP_ACK_FRAME_SIZE;
        return CHIP_PARSE_ACK;
    }
    if (CHIP_IsNackFrame(buffer, length))
    {
        *payload = buffer;
        *payloadLength = CHIP_NACK_FRAME_SIZE;
        return CHIP_PARSE_NACK;
    }
    if (CHIP_IsErrorFrame(buffer, length))
    {
        // The fixed error frame carries no identifier, so there is no payload to point at.
        return Report(CHIP_PARSE_ERROR_ANSWER, ErrorAnswerError(fromChip), errorNumber);
    }
    if (length < ANSWER_MIN_LENGTH)
    {
        return Report(CHIP_PARSE_MALFORMED, MalformedError(fromChip), errorNumber);
    }

    const DATA_FRAME frame = CheckDataFrame(buffer, length, fromChip);
    if (frame.result == CHIP_PARSE_MALFORMED)
    {
        return Report(CHIP_PARSE_MALFORMED, frame.errorNumber, errorNumber);
    }
    // Only the chip answers with D7; a host frame must be a chip command. This also refuses data without identifier.
    const uint8_t expectedId = fromChip ? CHIP_FRAME_ID_FROM_CHIP : CHIP_FRAME_ID_TO_CHIP;
    if (frame.count == 0 || frame.data[0] != expectedId)
    {
        return Report(CHIP_PARSE_MALFORMED, MalformedError(fromChip), errorNumber);
    }

    *payload = frame.data + 1;
    *payloadLength = frame.count - 1;
    if (IsErrorAnswer(*payload, *payloadLength))
    {
        return Report(CHIP_PARSE_ERROR_ANSWER, ErrorAnswerError(fromChip), errorNumber);
    }
    return frame.result;
}

CHIP_PARSE_RESULT CHIP_ParseWrittenFrame(const uint8_t* buffer, uint32_t length, const uint8_t** data,
                                         uint32_t* dataLength, uint32_t* errorNumber, bool fromChip)
{
    *data = nullptr;
    *dataLength = 0;
    if (errorNumber != nullptr)
    {
        *errorNumber = RW_ERROR_NONE;
    }

    if (buffer == nullptr || length == 0)
    {
        return Report(CHIP_PARSE_MALFORMED, MalformedError(fromChip), errorNumber);
    }
    if (CHIP_IsAckFrame(buffer, length))
    {
        *data = buffer;
        *dataLength = CHIP_ACK_FRAME_SIZE;
        return CHIP_PARSE_ACK;
    }
    if (CHIP_IsNackFrame(buffer, length))
    {
        *data = buffer;
        *dataLength = CHIP_NACK_FRAME_SIZE;
        return CHIP_PARSE_NACK;
    }
    // No early test for the error frame here: it is a valid normal frame and is caught by its data below.
    if (length < WRITTEN_MIN_LENGTH)
    {
        return Report(CHIP_PARSE_MALFORMED, MalformedError(fromChip), errorNumber);
    }

    const DATA_FRAME frame = CheckDataFrame(buffer, length, fromChip);
    if (frame.result == CHIP_PARSE_MALFORMED)
    {
        return Report(CHIP_PARSE_MALFORMED, frame.errorNumber, errorNumber);
    }
    *data = frame.data;
    *dataLength = frame.count;
    if (IsErrorAnswer(frame.data, frame.count))
    {
        return Report(CHIP_PARSE_ERROR_ANSWER, ErrorAnswerError(fromChip), errorNumber);
    }
    return frame.result;
}

uint8_t CHIP_Checksum(const uint8_t* bytes, uint32_t count)
{
    return Negate(Sum(bytes, count));
}

bool CHIP_IsAckFrame(const uint8_t* buffer, uint32_t length)
{
    return Matches(buffer, length, CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE);
}

bool CHIP_IsNackFrame(const uint8_t* buffer, uint32_t length)
{
    return Matches(buffer, length, CHIP_NACK_FRAME, CHIP_NACK_FRAME_SIZE);
}

bool CHIP_IsErrorFrame(const uint8_t* buffer, uint32_t length)
{
    return Matches(buffer, length, CHIP_ERROR_FRAME, CHIP_ERROR_FRAME_SIZE);
}

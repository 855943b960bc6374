// Both frame parsers see bytes from the chip and from any application, so no input may make them point outside the
// buffer, and whatever they accept must be exactly what the builders produce.
#include "common/chip_command_set.h"
#include "common/chip_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

using PARSER = CHIP_PARSE_RESULT (*)(const uint8_t*, uint32_t, const uint8_t**, uint32_t*, uint32_t*, bool);

bool Inside(const uint8_t* pointer, uint32_t count, const uint8_t* buffer, uint32_t length)
{
    return pointer != nullptr && pointer >= buffer && pointer <= buffer + length &&
           count <= static_cast<uint32_t>(buffer + length - pointer);
}

// Rebuilds the frame from what a parser returned and requires the original bytes.
void CheckRebuild(bool extended, const uint8_t* data, uint32_t count, const uint8_t* buffer, uint32_t length)
{
    uint8_t frame[CHIP_EXTENDED_FRAME_MAX_SIZE];
    uint32_t frameLength = 0;
    const bool built = extended ? CHIP_BuildExtendedFrame(data, count, frame, sizeof(frame), &frameLength)
                                : CHIP_BuildFrame(data, count, frame, sizeof(frame), &frameLength);
    Check(built);
    Check(frameLength == length);
    Check(std::memcmp(frame, buffer, length) == 0);
}

void CheckParser(PARSER parser, bool written, const uint8_t* buffer, uint32_t length, bool fromChip)
{
    static const uint8_t garbage = 0;
    const uint8_t* payload = &garbage;
    uint32_t payloadLength = 0xFFFFFFFF;
    uint32_t error = 0xFFFFFFFF;
    const CHIP_PARSE_RESULT result = parser(buffer, length, &payload, &payloadLength, &error, fromChip);

    Check(result <= CHIP_PARSE_MALFORMED);
    const bool failed = result == CHIP_PARSE_ERROR_ANSWER || result == CHIP_PARSE_MALFORMED;
    Check(failed == (error != 0));
    Check(error <= 12);
    if (payload == nullptr)
    {
        Check(payloadLength == 0);
        // Only the fixed error frame is an error answer without a payload, and only to the answer parser.
        Check(result == CHIP_PARSE_MALFORMED ||
              (!written && result == CHIP_PARSE_ERROR_ANSWER && CHIP_IsErrorFrame(buffer, length)));
        return;
    }
    Check(result != CHIP_PARSE_MALFORMED);
    Check(Inside(payload, payloadLength, buffer, length));

    switch (result)
    {
        case CHIP_PARSE_ACK:
        case CHIP_PARSE_NACK: Check(payload == buffer && payloadLength == 6); break;
        case CHIP_PARSE_ERROR_ANSWER: Check(payloadLength == 1 && payload[0] == CHIP_ERROR_ANSWER_BYTE); break;
        case CHIP_PARSE_FRAME:
        case CHIP_PARSE_EXTENDED_FRAME: {
            const bool extended = result == CHIP_PARSE_EXTENDED_FRAME;
            // The answer parser returns what follows the identifier; the written-frame parser the whole data.
            const uint8_t* data = written ? payload : payload - 1;
            const uint32_t count = written ? payloadLength : payloadLength + 1;
            Check(data == buffer + (extended ? CHIP_EXTENDED_FRAME_DATA_OFFSET : CHIP_FRAME_DATA_OFFSET));
            if (!extended)
            {
                CheckRebuild(false, data, count, buffer, length);
            }
            else if (count != 0 && data[0] == CHIP_FRAME_ID_TO_CHIP)
            {
                CheckRebuild(true, data + 1, count - 1, buffer, length);
            }
            break;
        }
        default: Check(false);
    }
}

// Whatever the builders make, the parsers must give back unchanged.
void CheckBuiltFrames(const uint8_t* input, uint32_t size)
{
    uint8_t frame[CHIP_EXTENDED_FRAME_MAX_SIZE];
    uint32_t frameLength = 0;
    const uint8_t* data = nullptr;
    uint32_t count = 0;

    const bool normal = CHIP_BuildFrame(input, size, frame, sizeof(frame), &frameLength);
    Check(normal == (size <= CHIP_FRAME_MAX_DATA));
    if (normal && size >= 1)
    {
        const CHIP_PARSE_RESULT result = CHIP_ParseWrittenFrame(frame, frameLength, &data, &count, nullptr, false);
        const bool errorAnswer = size == 1 && input[0] == CHIP_ERROR_ANSWER_BYTE;
        Check(result == (errorAnswer ? CHIP_PARSE_ERROR_ANSWER : CHIP_PARSE_FRAME));
        Check(count == size && std::memcmp(data, input, size) == 0);
    }

    const bool extended = CHIP_BuildExtendedFrame(input, size, frame, sizeof(frame), &frameLength);
    Check(extended == (size <= CHIP_EXTENDED_FRAME_MAX_COMMAND));
    if (extended)
    {
        const CHIP_PARSE_RESULT result = CHIP_ParseAnswer(frame, frameLength, &data, &count, nullptr, false);
        const bool errorAnswer = size == 1 && input[0] == CHIP_ERROR_ANSWER_BYTE;
        Check(result == (errorAnswer ? CHIP_PARSE_ERROR_ANSWER : CHIP_PARSE_EXTENDED_FRAME));
        Check(count == size && (size == 0 || std::memcmp(data, input, size) == 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size > 4 * CHIP_EXTENDED_FRAME_MAX_SIZE)
    {
        return -1;
    }
    const auto length = static_cast<uint32_t>(size);
    for (bool fromChip : {true, false})
    {
        CheckParser(CHIP_ParseAnswer, false, input, length, fromChip);
        CheckParser(CHIP_ParseWrittenFrame, true, input, length, fromChip);
    }
    CheckBuiltFrames(input, length);
    return 0;
}

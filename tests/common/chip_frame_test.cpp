// Reader-chip host frames: builders, both parsers and the fixed frames.
#include "common/chip_command_set.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// These tests check the frame builders and the two parsers of the chip's host protocol, byte by
// byte. Normal and Extended encode frames independently of the code under test, with checksums
// that bring the length bytes and the data bytes each to a sum of zero modulo 256. Parse runs
// either parser on a buffer and gathers the outputs, and the tests compare result, payload
// position, length and error number. The fromChip flag matters throughout, since it selects the
// expected identifier and the error numbers. The cases go from the fixed frames through the
// builders to damaged and borderline input.
uint8_t Sum(const uint8_t* bytes, size_t count)
{
    // Wraps at 256 on purpose: a block followed by its checksum must add up to 0 in one byte.
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// Encoders of our own, so the parsers can be fed frames the builders never make: chip answers (D7), frames without
// identifier, extended frames longer than the limit.
Bytes Normal(const Bytes& data)
{
    // The length is a single byte, so this form can carry 255 data bytes at most.
    const uint8_t len = static_cast<uint8_t>(data.size());
    // The second checksum-like byte is the negated length: three data bytes give 03 FD.
    Bytes frame = {0x00, 0x00, 0xFF, len, static_cast<uint8_t>(0u - len)};
    frame.insert(frame.end(), data.begin(), data.end());
    // Covers the data alone, not the length bytes, which have their own check.
    frame.push_back(static_cast<uint8_t>(0u - Sum(data.data(), data.size())));
    frame.push_back(0x00);
    return frame;
}

Bytes Extended(const Bytes& data)
{
    // The length goes low byte first. For 790 bytes (0x0316) the header carries 16 03 and the
    // checksum E7, and the whole frame takes 800 bytes.
    const uint8_t low = static_cast<uint8_t>(data.size() & 0xFF);
    const uint8_t high = static_cast<uint8_t>(data.size() >> 8);
    Bytes frame = {0x00, 0x00, 0xFF, 0xFF, 0xFF, low, high, static_cast<uint8_t>(0u - low - high)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(static_cast<uint8_t>(0u - Sum(data.data(), data.size())));
    frame.push_back(0x00);
    return frame;
}

// An identifier followed by count bytes of a pattern that never yields a lone error-answer byte.
Bytes Data(uint8_t id, size_t count)
{
    // The result is count + 1 bytes long. Callers that want the pattern alone drop the first byte.
    Bytes data = {id};
    // Gives 11, 36, 5B and so on. Neighbouring bytes differ, so a payload shifted by one does not
    // compare equal.
    for (size_t i = 0; i < count; ++i)
        data.push_back(static_cast<uint8_t>(i * 37 + 0x11));
    return data;
}

// All that one parser call returns, so that a test can check the outputs together.
struct PARSED
{
    CHIP_PARSE_RESULT result;
    // Points into the buffer that was parsed and owns nothing, so that buffer must outlive the
    // checks made on it.
    const uint8_t* payload;
    uint32_t length;
    uint32_t error;
};

using PARSER = CHIP_PARSE_RESULT (*)(const uint8_t*, uint32_t, const uint8_t**, uint32_t*, uint32_t*, bool);

// Outputs start as garbage so that a parser that forgets to clear one is caught.
PARSED Parse(PARSER parser, const uint8_t* buffer, size_t length, bool fromChip)
{
    // Static, so the starting pointer is a real, non-null address that is still valid after Parse
    // returns.
    static const uint8_t garbage = 0;
    PARSED parsed = {CHIP_PARSE_MALFORMED, &garbage, 0xDEAD, 0xBEEF};
    parsed.result =
        parser(buffer, static_cast<uint32_t>(length), &parsed.payload, &parsed.length, &parsed.error, fromChip);
    return parsed;
}

// Shorthand for CHIP_ParseAnswer. A frame whose payload position is to be checked must be a named
// object; a temporary will do where the payload is expected to be null.
PARSED Answer(const Bytes& frame, bool fromChip)
{
    return Parse(CHIP_ParseAnswer, frame.data(), frame.size(), fromChip);
}

// Shorthand for CHIP_ParseWrittenFrame, which takes the data as it stands and does not split off
// an identifier.
PARSED Written(const Bytes& frame, bool fromChip)
{
    return Parse(CHIP_ParseWrittenFrame, frame.data(), frame.size(), fromChip);
}

// The error number for a structural fault, by direction. Checksum faults are numbered 1 in both
// directions and do not go through here.
uint32_t MalformedError(bool fromChip)
{
    return fromChip ? 8u : 7u;
}

// A malformed result must also clear the payload and the length; the garbage that Parse puts there
// would otherwise remain and fail these checks.
void ExpectMalformed(const PARSED& parsed, uint32_t error)
{
    EXPECT_EQ(parsed.result, CHIP_PARSE_MALFORMED);
    EXPECT_EQ(parsed.error, error);
    EXPECT_EQ(parsed.payload, nullptr);
    EXPECT_EQ(parsed.length, 0u);
}

// Copies a constant frame into a vector, so it can be compared, lengthened and damaged without
// touching the original.
Bytes Fixed(const uint8_t* frame, uint32_t size)
{
    return Bytes(frame, frame + size);
}

// ---------------------------------------------------------------------------------------------------------------
// Fixed frames

TEST(ChipFixedFrames, RecognisedOnlyByTheirExactBytesAndLength)
{
    const Bytes ack = Fixed(CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE);
    const Bytes nack = Fixed(CHIP_NACK_FRAME, CHIP_NACK_FRAME_SIZE);
    const Bytes error = Fixed(CHIP_ERROR_FRAME, CHIP_ERROR_FRAME_SIZE);
    EXPECT_EQ(ack, (Bytes{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(nack, (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(error, (Bytes{0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00}));

    for (const Bytes& frame : {ack, nack, error})
    {
        const auto size = static_cast<uint32_t>(frame.size());
        // Comparing with `frame == ack` makes one line test both sides: each recogniser accepts
        // its own frame and rejects the other two.
        EXPECT_EQ(CHIP_IsAckFrame(frame.data(), size), frame == ack);
        EXPECT_EQ(CHIP_IsNackFrame(frame.data(), size), frame == nack);
        EXPECT_EQ(CHIP_IsErrorFrame(frame.data(), size), frame == error);

        Bytes longer = frame;
        longer.push_back(0x00);
        EXPECT_FALSE(CHIP_IsAckFrame(longer.data(), size + 1));
        EXPECT_FALSE(CHIP_IsNackFrame(longer.data(), size + 1));
        EXPECT_FALSE(CHIP_IsErrorFrame(longer.data(), size + 1));
        // The buffer is unchanged and just the stated length is one short, so the recognisers must
        // go by the length they are given.
        EXPECT_FALSE(CHIP_IsAckFrame(frame.data(), size - 1));
        EXPECT_FALSE(CHIP_IsNackFrame(frame.data(), size - 1));
        EXPECT_FALSE(CHIP_IsErrorFrame(frame.data(), size - 1));
    }
    // A null buffer of length 0 is a valid question with the answer no.
    EXPECT_FALSE(CHIP_IsAckFrame(nullptr, 0));
}

TEST(ChipFixedFrames, AcknowledgementsAreTheirOwnPayloadInBothParsersAndDirections)
{
    const struct
    {
        Bytes frame;
        CHIP_PARSE_RESULT result;
    } cases[] = {
        {Fixed(CHIP_ACK_FRAME, CHIP_ACK_FRAME_SIZE), CHIP_PARSE_ACK},
        {Fixed(CHIP_NACK_FRAME, CHIP_NACK_FRAME_SIZE), CHIP_PARSE_NACK},
    };
    for (const auto& c : cases)
    {
        for (PARSER parser : {CHIP_ParseAnswer, CHIP_ParseWrittenFrame})
        {
            for (bool fromChip : {true, false})
            {
                const PARSED parsed = Parse(parser, c.frame.data(), c.frame.size(), fromChip);
                EXPECT_EQ(parsed.result, c.result);
                // The payload is the whole six-byte frame from its first byte, unlike data frames,
                // where it starts behind the header.
                EXPECT_EQ(parsed.payload, c.frame.data());
                EXPECT_EQ(parsed.length, 6u);
                EXPECT_EQ(parsed.error, 0u);
            }
        }
    }
}

TEST(ChipFixedFrames, ErrorFrameIsAnErrorAnswerNumberedByDirection)
{
    const Bytes frame = Fixed(CHIP_ERROR_FRAME, CHIP_ERROR_FRAME_SIZE);
    for (bool fromChip : {true, false})
    {
        // The number depends on the flag alone; the bytes of the frame are the same in both
        // passes.
        const uint32_t error = fromChip ? 10u : 5u;

        // The chip's error frame has no identifier, so the answer parser points at nothing.
        const PARSED answer = Answer(frame, fromChip);
        EXPECT_EQ(answer.result, CHIP_PARSE_ERROR_ANSWER);
        EXPECT_EQ(answer.error, error);
        EXPECT_EQ(answer.payload, nullptr);
        EXPECT_EQ(answer.length, 0u);

        // A client's error frame is an ordinary normal frame whose data is the error byte.
        const PARSED written = Written(frame, fromChip);
        EXPECT_EQ(written.result, CHIP_PARSE_ERROR_ANSWER);
        EXPECT_EQ(written.error, error);
        EXPECT_EQ(written.payload, frame.data() + 5);
        EXPECT_EQ(written.length, 1u);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Builders

TEST(ChipBuild, NormalFramesRoundTripThroughBothParsers)
{
    // The answer parser needs an identifier plus at least one byte (9 bytes); a client frame needs one data byte.
    const struct
    {
        // Data bytes in the frame, the identifier included.
        uint32_t count;
        CHIP_PARSE_RESULT written;
        CHIP_PARSE_RESULT answer;
    } cases[] = {
        {0, CHIP_PARSE_MALFORMED, CHIP_PARSE_MALFORMED}, {1, CHIP_PARSE_FRAME, CHIP_PARSE_MALFORMED},
        {2, CHIP_PARSE_FRAME, CHIP_PARSE_FRAME},         {3, CHIP_PARSE_FRAME, CHIP_PARSE_FRAME},
        {128, CHIP_PARSE_FRAME, CHIP_PARSE_FRAME},       {255, CHIP_PARSE_FRAME, CHIP_PARSE_FRAME},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.count);
        // Cut down from a full-size pattern, so a count of 0 leaves nothing, 1 leaves the
        // identifier alone, and 255 fills the one-byte length.
        Bytes data = Data(CHIP_FRAME_ID_FROM_CHIP, 255);
        data.resize(c.count);

        // Exactly the size needed: 5 bytes before the data and 2 after it. A builder that asked
        // for more room would fail here.
        Bytes frame(c.count + 7);
        uint32_t length = 0;
        ASSERT_TRUE(CHIP_BuildFrame(data.data(), c.count, frame.data(), static_cast<uint32_t>(frame.size()), &length));
        ASSERT_EQ(length, c.count + 7);
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 3), (Bytes{0x00, 0x00, 0xFF}));
        EXPECT_EQ(frame[3], c.count);
        // Length and its checksum together must give zero.
        EXPECT_EQ(Sum(&frame[3], 2), 0);
        EXPECT_EQ(Bytes(frame.begin() + 5, frame.end() - 2), data);
        // One byte more than the data, so that the data checksum is part of the sum.
        EXPECT_EQ(Sum(&frame[5], c.count + 1), 0);
        EXPECT_EQ(frame.back(), 0x00);

        const PARSED written = Written(frame, false);
        EXPECT_EQ(written.result, c.written);
        if (written.result == CHIP_PARSE_FRAME)
        {
            EXPECT_EQ(written.payload, frame.data() + 5);
            EXPECT_EQ(written.length, c.count);
            EXPECT_EQ(written.error, 0u);
        }

        const PARSED answer = Answer(frame, true);
        EXPECT_EQ(answer.result, c.answer);
        if (answer.result == CHIP_PARSE_FRAME)
        {
            // The answer parser skips the identifier, so its payload starts one byte later than
            // the written parser's and is one byte shorter.
            EXPECT_EQ(answer.payload, frame.data() + 6);
            EXPECT_EQ(answer.length, c.count - 1);
            EXPECT_EQ(answer.error, 0u);
        }
        else
        {
            EXPECT_EQ(answer.error, 8u);
        }
    }
}

TEST(ChipBuild, ExtendedFramesRoundTripThroughBothParsers)
{
    // 255 and 256 straddle the high length byte; 789 gives the longest frame, LEN 790.
    for (uint32_t count : {0u, 1u, 2u, 254u, 255u, 256u, 511u, 789u})
    {
        SCOPED_TRACE(count);
        const Bytes full = Data(0, count);
        // Leaves `count` pattern bytes without an identifier, because the extended builder puts in
        // its own. For a count of 0 the command is empty, which the builder accepts.
        const Bytes command(full.begin() + 1, full.end());

        // Eleven bytes of overhead: 5 of start, 3 of length and checksum, the identifier, the data
        // checksum and the closing zero.
        Bytes frame(count + 11);
        uint32_t length = 0;
        ASSERT_TRUE(
            CHIP_BuildExtendedFrame(command.data(), count, frame.data(), static_cast<uint32_t>(frame.size()), &length));
        ASSERT_EQ(length, count + 11);
        // The length field counts the identifier too, so 255 command bytes give 256, sent as 00
        // 01.
        const uint32_t len = count + 1;
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(static_cast<uint32_t>(frame[5] | (frame[6] << 8)), len);
        EXPECT_EQ(Sum(&frame[5], 3), 0);
        EXPECT_EQ(frame[8], 0xD6);
        EXPECT_EQ(Bytes(frame.begin() + 9, frame.end() - 2), command);
        // Runs from the identifier through the data checksum: len bytes and one more.
        EXPECT_EQ(Sum(&frame[8], len + 1), 0);
        EXPECT_EQ(frame.back(), 0x00);

        // The frame carries the identifier for the direction to the chip, so the answer parser
        // accepts it with fromChip false.
        const PARSED answer = Answer(frame, false);
        EXPECT_EQ(answer.result, CHIP_PARSE_EXTENDED_FRAME);
        EXPECT_EQ(answer.payload, frame.data() + 9);
        EXPECT_EQ(answer.length, count);
        EXPECT_EQ(answer.error, 0u);

        const PARSED written = Written(frame, false);
        EXPECT_EQ(written.result, CHIP_PARSE_EXTENDED_FRAME);
        // Starts at the identifier, one byte before the answer parser's payload, and so has length
        // len and not count.
        EXPECT_EQ(written.payload, frame.data() + 8);
        EXPECT_EQ(written.length, len);
    }
}

TEST(ChipBuild, KnownFrames)
{
    uint8_t frame[16] = {};
    uint32_t length = 0;

    const uint8_t getStatus = CHIPCMD_GET_STATUS;
    ASSERT_TRUE(CHIP_BuildExtendedFrame(&getStatus, 1, frame, sizeof(frame), &length));
    // Worked by hand: the length 2 needs the checksum FE, and D6 + 2C = 0x102 leaves 02, which FE
    // brings to zero.
    EXPECT_EQ(Bytes(frame, frame + length),
              (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFE, 0x00}));

    const uint8_t errorByte = CHIP_ERROR_ANSWER_BYTE;
    ASSERT_TRUE(CHIP_BuildFrame(&errorByte, 1, frame, sizeof(frame), &length));
    // The fixed error frame is what the normal builder makes of the single error byte, so the
    // constant and the builder confirm each other.
    EXPECT_EQ(Bytes(frame, frame + length), Fixed(CHIP_ERROR_FRAME, CHIP_ERROR_FRAME_SIZE));

    // A null source is allowed when the count is 0; length and both checksums then come out as
    // zero.
    ASSERT_TRUE(CHIP_BuildFrame(nullptr, 0, frame, sizeof(frame), &length));
    EXPECT_EQ(Bytes(frame, frame + length), (Bytes{0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ChipBuild, RefusesDataOrOutputThatDoesNotFitAndWritesNothing)
{
    const Bytes source(1000, 0x5A);
    const struct
    {
        bool extended;
        // The largest value guards against wrapping: in 32 bits, 0xFFFFFFFF plus the overhead of 7
        // or 11 becomes 6 or 10, which would seem to fit. The count therefore has to be limited by
        // itself, before the source is read.
        uint32_t count;
        // The size the builder is told. The real buffer has 1000 bytes in each case, so a write
        // past the stated size lands in the filler and can be seen.
        uint32_t outputSize;
        bool fits;
    } cases[] = {
        {false, 10, 17, true},
        {false, 10, 16, false},
        {false, 255, 262, true},
        {false, 256, 1000, false},
        {true, 10, 21, true},
        {true, 10, 20, false},
        {true, 789, 800, true},
        {true, 789, 799, false},
        {true, 790, 1000, false},
        {true, 65535, 1000, false},
        {false, 0xFFFFFFFF, 1000, false},
        {true, 0xFFFFFFFF, 1000, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << (c.extended ? "extended " : "normal ") << c.count << " into " << c.outputSize);
        // The filler differs from the source byte 0x5A, so copied data cannot pass for untouched
        // output.
        Bytes output(1000, 0xA5);
        uint32_t length = 0x12345678;
        const bool built = c.extended
                               ? CHIP_BuildExtendedFrame(source.data(), c.count, output.data(), c.outputSize, &length)
                               : CHIP_BuildFrame(source.data(), c.count, output.data(), c.outputSize, &length);
        EXPECT_EQ(built, c.fits);
        if (c.fits)
        {
            EXPECT_EQ(length, c.count + (c.extended ? 11u : 7u));
            // Not one byte past the frame.
            EXPECT_EQ(output[length], 0xA5);
        }
        else
        {
            // On refusal the length output keeps its old value; it is not set to zero, as the
            // parsers do with theirs.
            EXPECT_EQ(length, 0x12345678u);
            EXPECT_EQ(output, Bytes(1000, 0xA5));
        }
    }

    uint8_t output[32];
    uint32_t length = 0;
    // Null is refused for a source with a count above 0, for the output and for the length
    // pointer, though the stated sizes would fit.
    EXPECT_FALSE(CHIP_BuildFrame(nullptr, 1, output, sizeof(output), &length));
    EXPECT_FALSE(CHIP_BuildExtendedFrame(nullptr, 1, output, sizeof(output), &length));
    EXPECT_FALSE(CHIP_BuildFrame(source.data(), 1, nullptr, sizeof(output), &length));
    EXPECT_FALSE(CHIP_BuildExtendedFrame(source.data(), 1, output, sizeof(output), nullptr));
}

// Builds the frame from a pristine copy of the data, then again from data that already lies in the output buffer
// at the given offset from the output's start: in place, or overlapping on either side.
void ExpectSameFrameFromOverlappingSource(bool extended, uint32_t count, const std::vector<int>& offsets)
{
    // A separate pristine copy, because building in place overwrites the source.
    const Bytes data = [&] {
        Bytes d = Data(0x33, count);
        return Bytes(d.begin() + 1, d.end());
    }();
    // Sized for the extended form; the normal one needs 4 bytes less, and the vector is cut to the
    // built length afterwards.
    Bytes expected(count + 11);
    uint32_t expectedLength = 0;
    const auto capacity = static_cast<uint32_t>(expected.size());
    ASSERT_TRUE(extended ? CHIP_BuildExtendedFrame(data.data(), count, expected.data(), capacity, &expectedLength)
                         : CHIP_BuildFrame(data.data(), count, expected.data(), capacity, &expectedLength));
    expected.resize(expectedLength);

    for (int offset : offsets)
    {
        SCOPED_TRACE(offset);
        Bytes workspace(200, 0xEE);
        // Leaves 32 bytes in front. With 40 data bytes, the offsets from -20 to 30 stay between 12
        // and 102 of the 200, and the stated capacity of 150 ends at 182.
        uint8_t* output = workspace.data() + 32;
        std::copy(data.begin(), data.end(), output + offset);
        uint32_t length = 0;
        // The header must not be written before the data has been moved. At offset 0 it lands on
        // the first data bytes, and at a small negative offset the copy itself overlaps forwards.
        ASSERT_TRUE(extended ? CHIP_BuildExtendedFrame(output + offset, count, output, 150, &length)
                             : CHIP_BuildFrame(output + offset, count, output, 150, &length));
        EXPECT_EQ(Bytes(output, output + length), expected);
    }
}

TEST(ChipBuild, DataInPlaceOrOverlappingTheOutput)
{
    // 5 and 9 are the data positions of the two forms; the rest overlap from before and after them.
    ExpectSameFrameFromOverlappingSource(false, 40, {5, -20, -3, 0, 2, 4, 6, 9, 30});
    // With offset 9 the data already lies where the extended frame wants it.
    ExpectSameFrameFromOverlappingSource(true, 40, {9, -20, -3, 0, 4, 8, 10, 13, 30});
}

// ---------------------------------------------------------------------------------------------------------------
// Parsers

TEST(ChipParse, ChecksumFaultsGiveErrorOneWhateverTheDirection)
{
    // The identifier for the direction from the chip is used for both directions below. That does
    // no harm, since the expected checksum error comes before the identifier counts.
    const Bytes payload = Data(CHIP_FRAME_ID_FROM_CHIP, 4);
    const struct
    {
        const char* name;
        Bytes frame;
        size_t corrupt; // index of the byte to damage
    } cases[] = {
        {"normal LCS", Normal(payload), 4},     {"normal DCS", Normal(payload), Normal(payload).size() - 2},
        {"extended LCS", Extended(payload), 7}, {"extended DCS", Extended(payload), Extended(payload).size() - 2},
        {"extended LEN", Extended(payload), 5},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes frame = c.frame;
        // Adding one always changes the sum modulo 256, so the damage cannot cancel out. For the
        // length byte, it is the length checksum that has to catch it, before the wrong length is
        // compared with the buffer and gives another error number.
        frame[c.corrupt] = static_cast<uint8_t>(frame[c.corrupt] + 1);
        for (PARSER parser : {CHIP_ParseAnswer, CHIP_ParseWrittenFrame})
            for (bool fromChip : {true, false})
                ExpectMalformed(Parse(parser, frame.data(), frame.size(), fromChip), 1u);
    }
}

TEST(ChipParse, ExtendedLengthLimitHoldsEvenWithGoodChecksums)
{
    // The identifier and 789 bytes make a length of 790, the longest accepted, and a frame of 800
    // bytes.
    const Bytes longest = Extended(Data(CHIP_FRAME_ID_FROM_CHIP, 789));
    ASSERT_EQ(longest.size(), 800u);
    const PARSED answer = Answer(longest, true);
    EXPECT_EQ(answer.result, CHIP_PARSE_EXTENDED_FRAME);
    EXPECT_EQ(answer.payload, longest.data() + 9);
    EXPECT_EQ(answer.length, 789u);
    EXPECT_EQ(Written(longest, false).result, CHIP_PARSE_EXTENDED_FRAME);

    // One byte more, with correct checksums, so the refusal carries the structural error number
    // and not 1.
    const Bytes tooLong = Extended(Data(CHIP_FRAME_ID_FROM_CHIP, 790));
    ExpectMalformed(Answer(tooLong, true), 8u);
    ExpectMalformed(Written(tooLong, false), 7u);
}

TEST(ChipParse, BufferMustHoldExactlyOneFrame)
{
    const Bytes payload = Data(CHIP_FRAME_ID_FROM_CHIP, 3);
    for (const Bytes& valid : {Normal(payload), Extended(payload)})
    {
        Bytes longer = valid;
        longer.push_back(0x00);
        const Bytes shorter(valid.begin(), valid.end() - 1);
        Bytes badPostamble = valid;
        badPostamble.back() = 0x01;
        // All three leave the length bytes and both checksums intact. The fault is thus one of
        // structure, numbered by direction: one byte too many, one too few, or a wrong last byte.
        for (const Bytes& frame : {longer, shorter, badPostamble})
        {
            for (bool fromChip : {true, false})
            {
                ExpectMalformed(Answer(frame, fromChip), MalformedError(fromChip));
                ExpectMalformed(Written(frame, fromChip), MalformedError(fromChip));
            }
        }
    }
}

TEST(ChipParse, FrameIdentifierMustMatchTheDirection)
{
    for (bool extended : {false, true})
    {
        // The third identifier fits neither direction. It is spelled as uint8_t because the
        // elements of a braced list must share one type.
        for (uint8_t id : {CHIP_FRAME_ID_TO_CHIP, CHIP_FRAME_ID_FROM_CHIP, uint8_t{0x00}})
        {
            const Bytes frame = extended ? Extended(Data(id, 2)) : Normal(Data(id, 2));
            for (bool fromChip : {true, false})
            {
                // The identifier is widened to int so that the trace prints a number and not a
                // character.
                SCOPED_TRACE(::testing::Message() << extended << " " << int{id} << " " << fromChip);
                const PARSED parsed = Answer(frame, fromChip);
                // Just one of the three identifiers is right for a given direction; the other two
                // must be refused although the frame is otherwise sound.
                if (id == (fromChip ? CHIP_FRAME_ID_FROM_CHIP : CHIP_FRAME_ID_TO_CHIP))
                {
                    EXPECT_EQ(parsed.result, extended ? CHIP_PARSE_EXTENDED_FRAME : CHIP_PARSE_FRAME);
                    // Header plus identifier: 8 + 1 in the extended form, 5 + 1 in the normal one.
                    EXPECT_EQ(parsed.payload, frame.data() + (extended ? 9 : 6));
                    EXPECT_EQ(parsed.length, 2u);
                    EXPECT_EQ(parsed.error, 0u);
                }
                else
                    ExpectMalformed(parsed, MalformedError(fromChip));
                // The written-frame parser does not look at the identifier.
                EXPECT_EQ(Written(frame, fromChip).result, extended ? CHIP_PARSE_EXTENDED_FRAME : CHIP_PARSE_FRAME);
            }
        }
    }
}

TEST(ChipParse, ErrorAnswerInsideDataFrames)
{
    // Two bytes on the wire, but the identifier is split off, which leaves the lone error byte.
    const Bytes fromChip = {CHIP_FRAME_ID_FROM_CHIP, CHIP_ERROR_ANSWER_BYTE};
    const Bytes fromHost = {CHIP_FRAME_ID_TO_CHIP, CHIP_ERROR_ANSWER_BYTE};
    const struct
    {
        Bytes frame;
        bool chip;
        uint32_t payloadOffset;
        uint32_t error;
    } cases[] = {
        {Extended(fromChip), true, 9, 10},
        {Normal(fromChip), true, 6, 10},
        {Extended(fromHost), false, 9, 5},
        {Normal(fromHost), false, 6, 5},
    };
    for (const auto& c : cases)
    {
        const PARSED parsed = Answer(c.frame, c.chip);
        EXPECT_EQ(parsed.result, CHIP_PARSE_ERROR_ANSWER);
        EXPECT_EQ(parsed.error, c.error);
        // Here the payload does point at the error byte, while for the fixed error frame, which
        // has no identifier, the answer parser gives null.
        EXPECT_EQ(parsed.payload, c.frame.data() + c.payloadOffset);
        EXPECT_EQ(parsed.length, 1u);
    }

    // Only the lone byte is an error answer.
    const Bytes longer = Extended({CHIP_FRAME_ID_FROM_CHIP, CHIP_ERROR_ANSWER_BYTE, 0x00});
    // With a further byte behind it, the same value is ordinary data and the error number stays 0.
    EXPECT_EQ(Answer(longer, true).result, CHIP_PARSE_EXTENDED_FRAME);
    EXPECT_EQ(Answer(longer, true).error, 0u);
}

TEST(ChipParse, ShortChipAnswersThatAreNoFixedFrameAreMalformed)
{
    // The longest of these has 8 bytes, one below the shortest normal answer, so even good
    // checksums do not save them.
    const Bytes cases[] = {
        Normal({}),                                 // 7 bytes, checksums good
        Normal({CHIP_FRAME_ID_FROM_CHIP}),          // 8 bytes, checksums good
        Normal({0x00}),                             // 8 bytes
        {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x01},       // almost an acknowledgement
        {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81}, // error frame without postamble
        {0x00},
    };
    for (const Bytes& frame : cases)
        ExpectMalformed(Answer(frame, true), 8u);
    // No buffer at all counts as malformed in both parsers, with the error number of its
    // direction.
    ExpectMalformed(Parse(CHIP_ParseAnswer, nullptr, 0, true), 8u);
    ExpectMalformed(Parse(CHIP_ParseWrittenFrame, nullptr, 0, false), 7u);
}

TEST(ChipParse, ClientFramesCarryNoIdentifier)
{
    // One data byte is a whole client frame; the data comes back from its first byte.
    const Bytes oneByte = Normal({RWCMD_IDENTIFY});
    ASSERT_EQ(oneByte.size(), 8u);
    PARSED parsed = Written(oneByte, false);
    EXPECT_EQ(parsed.result, CHIP_PARSE_FRAME);
    EXPECT_EQ(parsed.payload, oneByte.data() + 5);
    EXPECT_EQ(parsed.length, 1u);
    EXPECT_EQ(parsed.error, 0u);

    const Bytes identify = Normal({RWCMD_IDENTIFY, 0x00, 0x00});
    parsed = Written(identify, false);
    EXPECT_EQ(parsed.result, CHIP_PARSE_FRAME);
    EXPECT_EQ(parsed.payload, identify.data() + 5);
    EXPECT_EQ(parsed.length, 3u);

    // An empty extended frame is structurally sound; what to do with it is the channel's business.
    const Bytes emptyExtended = Extended({});
    parsed = Written(emptyExtended, false);
    EXPECT_EQ(parsed.result, CHIP_PARSE_EXTENDED_FRAME);
    EXPECT_EQ(parsed.length, 0u);
    // The answer parser needs an identifier, and an empty frame has none to offer.
    ExpectMalformed(Answer(emptyExtended, false), 7u);

    // A 6-byte buffer is an acknowledgement or nothing; no data frame is that short.
    ExpectMalformed(Written({0x00, 0x00, 0xFF, 0x00, 0xFF, 0x01}, false), 7u);
    // Seven bytes with good checksums and no data: the normal form must carry at least one byte,
    // unlike the extended form above.
    ExpectMalformed(Written(Normal({}), false), 7u);
}

TEST(ChipParse, ErrorNumberOutputIsOptional)
{
    Bytes bad = Normal(Data(CHIP_FRAME_ID_FROM_CHIP, 2));
    // The length here is 3, so its checksum should be FD; zero breaks it and sends the parser down
    // its error path.
    bad[4] = 0x00;
    const uint8_t* payload = nullptr;
    // Starts at 1 so that the zero expected below has to come from the parser.
    uint32_t length = 1;
    EXPECT_EQ(CHIP_ParseAnswer(bad.data(), static_cast<uint32_t>(bad.size()), &payload, &length, nullptr, true),
              CHIP_PARSE_MALFORMED);
    EXPECT_EQ(length, 0u);
    const Bytes error = Fixed(CHIP_ERROR_FRAME, CHIP_ERROR_FRAME_SIZE);
    // The error answer is the other result that carries a number, so the null pointer is tried
    // here too; payload and length must still be filled in.
    EXPECT_EQ(CHIP_ParseWrittenFrame(error.data(), CHIP_ERROR_FRAME_SIZE, &payload, &length, nullptr, false),
              CHIP_PARSE_ERROR_ANSWER);
    EXPECT_EQ(length, 1u);
}

} // namespace

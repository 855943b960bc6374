// The simulated reader chip's command set: the answer of every command byte for byte, the state the commands keep
// and the reset that forgets it, the settable status, the firmware-dependent layouts, the RF field and SAM slot
// behind the chip, and how long the chip says each answer takes.
#include "sim/chip/chip_features.h"
#include "sim/chip/reader_chip.h"

#include "common/chip_command_set.h"

#include "host_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{

using sim::ReaderChip;
using simtest::Extended;
using Bytes = std::vector<uint8_t>;

// The frame that acknowledges a command. It is used in both directions here: the chip sends it
// before an answer, and the host writes the same six bytes after a reset or to cancel a wait.
const Bytes kAck = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// A normal short frame with the single data byte 0x7F. The length and its checksum add up to zero
// in one byte (0x01 + 0xFF), and so do the data and its checksum (0x7F + 0x81). AnswerOf turns it
// into {0x7F}.
const Bytes kErrorFrame = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};
// Sixteen bytes that lead the parameters of the register and data-area commands. A fresh chip
// takes any value in this place; it is only compared once SetRegisterAccessValue has been called.
const Bytes kAccess = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Joins the parts in the order given. Inner braces become Bytes, so single bytes and helper
// results can be mixed in one call, and an empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Builds a whole host frame: direction byte 0xD6, the command code and the parameters, wrapped by
// Extended. The chip's answers carry 0xD7 in the same place.
Bytes Command(uint8_t code, const Bytes& parameters)
{
    return Extended(Cat({{0xD6, code}, parameters}));
}

// Reads until the chip has nothing more to give, so the queue is empty afterwards and a second
// call returns no frames. The order is kept, which puts the acknowledgement at index 0 and the
// answer at index 1.
std::vector<Bytes> Drain(ReaderChip& chip)
{
    std::vector<Bytes> frames;
    while (auto frame = chip.Read())
        frames.push_back(*frame);
    return frames;
}

// Sends one command and returns its answer bytes behind the answer code, after checking that the acknowledgement
// came first and the answer is an extended frame with the right code. An error frame gives {0x7F}, no answer {}.
Bytes AnswerOf(ReaderChip& chip, uint8_t code, const Bytes& parameters)
{
    chip.Write(Command(code, parameters));
    // Draining everything here keeps a frame of this command from being taken for the reply to the
    // next one.
    const std::vector<Bytes> frames = Drain(chip);
    if (frames.empty() || frames[0] != kAck)
    {
        ADD_FAILURE() << "no acknowledgement";
        return {};
    }
    // An acknowledgement alone is a valid outcome, as after a reset. It returns the same {} as the
    // failures in this helper but records none, so callers that rely on an answer must check for
    // emptiness.
    if (frames.size() == 1)
        return {};
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns Bytes.
    EXPECT_EQ(frames.size(), 2u);
    if (frames[1] == kErrorFrame)
        return {0x7F};
    const Bytes& frame = frames[1];
    // Eight header bytes, the two code bytes, a checksum and a closing byte make 12, the size of a
    // frame with an empty answer. The size is tested first so that indexes 8 and 9 are in range.
    if (frame.size() < 12 || frame[8] != 0xD7 || frame[9] != CHIP_AnswerCode(code))
    {
        ADD_FAILURE() << "not an answer to command " << int(code);
        return {};
    }
    // Cuts off the ten bytes up to and including the answer code and the two bytes at the end. A
    // 13-byte frame leaves one answer byte, usually a status.
    const Bytes answer(frame.begin() + 10, frame.end() - 2);
    // Rebuilding the frame from the extracted bytes and comparing all of it also checks the length
    // field and the checksums, which the tests above do not look at.
    EXPECT_EQ(frame, Extended(Cat({{0xD7, CHIP_AnswerCode(code)}, answer})));
    return answer;
}

// Takes its argument by value, so the shared constants stay whole. The input must not be empty,
// since pop_back on an empty vector is undefined.
Bytes WithoutLast(Bytes bytes)
{
    bytes.pop_back();
    return bytes;
}

// Low byte first, as the chip's parameters expect: 0x0102 becomes {0x02, 0x01}. The casts are
// needed because braces do not allow narrowing.
Bytes Le16(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

// Low byte first over four bytes: 0x102 becomes {0x02, 0x01, 0x00, 0x00}.
Bytes Le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// Consecutive values make a shifted or dropped byte visible. They wrap after 0xFF, so with first 0
// the byte at index 256 is 0 again, and a shift by exactly 256 would not show.
Bytes Pattern(size_t size, uint8_t first)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// A target exchange: the two values, a block whose last two bytes are the receive time-out, the data.
Bytes TargetCommunicate(uint16_t second, uint16_t first, uint16_t timeout, const Bytes& data)
{
    // The 27 bytes here and the two time-out bytes form the 29-byte block that the field later
    // receives in one piece. With the two values in front, the shortest valid parameter list is 2
    // + 2 + 29 = 33 bytes.
    Bytes block = Pattern(27, 0x30);
    // The second value goes onto the wire before the first. Both have the same type, so a swap
    // would compile and only show in the checks on the recorded exchange.
    return Cat({Le16(second), Le16(first), block, Le16(timeout), data});
}

// One record is 34 head bytes, two length bytes and two parts of those lengths, so ListenRecord(3,
// 2) has 41 bytes. The lengths are the only thing that marks where a following record begins.
Bytes ListenRecord(uint8_t length1, uint8_t length2)
{
    Bytes head = Pattern(34, 0x01);
    // The round brackets matter: Bytes(length1, 0x11) is length1 copies of 0x11, while braces
    // would make a vector of two bytes. The different fill values show which part a stored byte
    // came from.
    return Cat({head, {length1, length2}, Bytes(length1, 0x11), Bytes(length2, 0x22)});
}

// Four bytes and a 128-byte block, 132 in all. The answer repeats the first two bytes, 0x34 and
// 0x12, before its status.
const Bytes kMaintenance = Cat({{0x34, 0x12, 0x78, 0x56}, Pattern(128, 0)});
const Bytes kPolling = Pattern(39, 0x40);
// Behind the access value come two lists, each a count followed by entries of three bytes: 2
// entries, then 1. That is 16 + 1 + 6 + 1 + 3 = 27 bytes, and the chip accepts neither fewer nor
// more for these counts.
const Bytes kRegisterWrite = Cat({kAccess, {2, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 1, 0x07, 0x08, 0x09}});
// The target side has a single list, so no second count follows the entries.
const Bytes kTargetRegisterWrite = Cat({kAccess, {1, 0x0A, 0x0B, 0x0C}});
// A flag byte and a block of 29 bytes. The flag must be one the chip accepts: 1 is stored, 2 is
// refused with status 0x01.
const Bytes kTargetSettings = Cat({{0x01}, Pattern(29, 0x60)});

// Stands in for whatever is in the chip's RF field. It notes each request it gets and answers with
// the reply the test has set, so a test can check both what the chip sent out and what it made of
// the reply.
class RecordingField : public sim::RfField
{
  public:
    // Filled by position in Exchange, so the order of these members must match the order of the
    // values there.
    struct Seen
    {
        sim::ChipRfSettings rf;
        sim::ChipSettingItems items;
        Bytes frame;
        uint16_t timeout;
    };
    // Also filled by position. The first value comes before the second here, the reverse of their
    // order in the command's parameters, and a mix-up of the two would compile.
    struct SeenTarget
    {
        uint16_t firstValue;
        uint16_t secondValue;
        Bytes block;
        Bytes frame;
        bool resume;
        uint16_t timeout;
        sim::ChipTargetRf rf;
    };

    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        // The frame is copied into a vector of its own, so the record stays valid whatever happens
        // to the request after this call returns.
        seen.push_back(
            {request.rf, request.protocolItems, Bytes(request.frame.begin(), request.frame.end()), request.timeout});
        return reply;
    }
    std::optional<sim::TargetReply> ExchangeAsTarget(const sim::TargetRequest& request) override
    {
        seenTarget.push_back(
            {request.firstValue, request.secondValue, Bytes(request.block.begin(), request.block.end()),
             Bytes(request.frame.begin(), request.frame.end()), request.resume, request.timeout, request.rf});
        return targetReply;
    }
    // Keeps the order and number of switches, so a repeated notification for an unchanged field
    // would show up as an extra entry.
    void FieldSwitched(bool on) override { switches.push_back(on); }

    // The same reply is given to every exchange until a test changes it. Without a value the field
    // stays silent, which the chip reports as a time-out unless it was told not to listen or to
    // listen for ever.
    std::optional<sim::RfReply> reply;
    std::optional<sim::TargetReply> targetReply;
    std::vector<Seen> seen;
    std::vector<SeenTarget> seenTarget;
    std::vector<bool> switches;
};

// A SAM that gives one prepared reply to both kinds of call and keeps what it was sent.
class ScriptedSam : public sim::SamPort
{
  public:
    sim::SamReply Exchange(std::span<const uint8_t> data) override
    {
        // Only the latest exchange is kept, whereas operations pile up in a list below.
        exchanged.assign(data.begin(), data.end());
        return reply;
    }
    sim::SamReply Operation(uint8_t operation, std::span<const uint8_t> data) override
    {
        // The operation code arrives apart from its data and is put back in front, so an entry
        // reads like the command's parameters: {0x05, 0x01, 0x02}.
        operations.push_back(Cat({{operation}, Bytes(data.begin(), data.end())}));
        return reply;
    }

    sim::SamReply reply;
    Bytes exchanged;
    std::vector<Bytes> operations;
};

// One row of a table test. The answer is what AnswerOf returns, without frame header and answer
// code; the error-frame table leaves it empty because all its rows expect the same result.
struct CommandCase
{
    const char* name;
    uint8_t code;
    Bytes parameters;
    Bytes answer;
};

TEST(ReaderChipCommandsTest, EveryCommandAnswersWithItsLayout)
{
    // An expected {} means an acknowledgement with nothing behind it, as for the reset. Card
    // exchanges answer with four status bytes, low byte first, and one bit count; register values
    // answer with a status and one byte per requested number, in the order asked and with repeats
    // kept.
    const CommandCase cases[] = {
        {"set RF", CHIPCMD_SET_RF, {0x02, 0x03, 0x0F, 0x03}, {0x00}},
        {"set protocol", CHIPCMD_SET_PROTOCOL, {0x00, 0x06, 0x01, 0x01}, {0x00}},
        {"card exchange, empty field", CHIPCMD_RF_COMMUNICATE, {0x64, 0x00, 0x26}, {0x80, 0x00, 0x00, 0x00, 0x00}},
        {"card exchange without listening",
         CHIPCMD_RF_COMMUNICATE,
         {0x00, 0x00, 0x50, 0x00},
         {0x00, 0x00, 0x00, 0x00, 0x00}},
        {"field on", CHIPCMD_SWITCH_RF, {0x01}, {0x00}},
        {"maintenance echoes its first value", CHIPCMD_MAINTENANCE, kMaintenance, {0x34, 0x12, 0x00}},
        {"reset", CHIPCMD_RESET, {0x00, 0x00}, {}},
        {"firmware version", CHIPCMD_GET_FIRMWARE_VERSION, {}, {0x12, 0x08}},
        {"command types", CHIPCMD_GET_COMMAND_TYPES, {}, {0, 0, 0, 0, 0, 0, 0, 0x07}},
        {"set command type", CHIPCMD_SET_COMMAND_TYPE, {0x02}, {0x00}},
        {"chip status", CHIPCMD_GET_STATUS, {}, {0x5A}},
        {"write registers", CHIPCMD_WRITE_REGISTERS, kRegisterWrite, {0x00}},
        {"read registers of a fresh chip", CHIPCMD_READ_REGISTERS, kAccess, {0x00, 0x00, 0x00}},
        {"read data area, 32-bit offset and length",
         CHIPCMD_READ_DATA_AREA,
         Cat({kAccess, Le32(0x102), Le32(3)}),
         {0x00, 0x02, 0x03, 0x04}},
        {"register values: field register off, unset register",
         CHIPCMD_READ_REGISTER_VALUES,
         Cat({kAccess, {0x14, 0x07, 0x14}}),
         {0x00, 0x80, 0x00, 0x80}},
        {"polling parameters", CHIPCMD_SET_POLLING_PARAMETERS, kPolling, {0x00}},
        {"target RF", CHIPCMD_TARGET_SET_RF, {0x09, 0x0B}, {0x00}},
        {"target protocol", CHIPCMD_TARGET_SET_PROTOCOL, {0x00, 0x64}, {0x00}},
        {"listen records", CHIPCMD_TARGET_SET_LISTEN, Cat({ListenRecord(3, 2), ListenRecord(0, 48)}), {0x00}},
        {"target settings", CHIPCMD_TARGET_SETTINGS, kTargetSettings, {0x00}},
        {"target exchange without a peer",
         CHIPCMD_TARGET_COMMUNICATE,
         TargetCommunicate(0x0102, 0x0304, 50, {0xD4}),
         {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
        {"target write registers", CHIPCMD_TARGET_WRITE_REGISTERS, kTargetRegisterWrite, {0x00}},
        {"target read registers of a fresh chip", CHIPCMD_TARGET_READ_REGISTERS, kAccess, {0x00, 0x00}},
        {"SAM exchange, empty slot", CHIPCMD_SAM_EXCHANGE, {0x00, 0xA4}, {0x01}},
        {"SAM operation, empty slot", CHIPCMD_SAM_OPERATION, {0x05, 0x01}, {0x01}},
        {"two-byte self-test", CHIPCMD_DIAGNOSE, {0x06, 0x12, 0x34}, {0x06, 0x00}},
        {"echo self-test", CHIPCMD_DIAGNOSE, {0x05, 0x01, 0x02, 0x03}, {0x05, 0x01, 0x02, 0x03}},
    };
    for (const CommandCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The values differ from zero so that they can be recognised in the answers: version
        // 0x0812 comes back low byte first as {0x12, 0x08}, and the status as 0x5A.
        sim::ChipIdentity identity;
        identity.firmwareVersion = 0x0812;
        identity.status = 0x5A;
        // A new chip for each row, so no setting made by one command can influence the answer to
        // the next.
        ReaderChip chip(identity);
        // Puts the bytes 0 to 7 at 0x100, so the three-byte read at 0x102 must give 2, 3 and 4. A
        // read that ignored the offset's second byte would start at 2 instead.
        chip.SetDataArea(0x100, Pattern(8, 0x00));
        EXPECT_EQ(AnswerOf(chip, c.code, c.parameters), c.answer);
    }
}

// Each answer at its longest must still fit the buffer the driver reads it into, and those buffers are sized to the
// longest answer: a chip that answered one byte more, or the driver one byte less, shows here.
TEST(ReaderChipCommandsTest, LongestAnswersFillTheDriversAnswerBuffersExactly)
{
    auto field = std::make_shared<RecordingField>();
    // 300 bytes are more than the 290 that fit one answer, so the chip has to cut them. The other
    // members are the valid bits of the last byte, the receive status and the delay.
    field->reply = sim::RfReply{Bytes(300, 0x5C), 8, 0, 0};
    field->targetReply = sim::TargetReply{{1, 2, 3}, 0, Bytes(300, 0x5D), 0};
    auto sam = std::make_shared<ScriptedSam>();
    // Longer than either SAM answer may be, so the one reply forces both the exchange and the
    // operation to cut at their own limits.
    sam->reply = {0x00, Bytes(900, 0x5E)};
    ReaderChip chip;
    chip.SetRfField(field);
    chip.SetSam(sam);
    sim::ChipRegisterRecord full;
    // Sixteen entries fill a list; a write with 17 is refused. Both lists full give 1 + 1 + 48 + 1
    // + 48 = 99 answer bytes, or 111 with the 12 bytes of framing.
    full.first.assign(16, {1, 2, 3});
    full.second.assign(16, {4, 5, 6});
    chip.SetRegisterRecord(full);
    // Only the first list is filled, because the target record's layout has no second one.
    chip.SetTargetRegisterRecord({full.first, {}});
    chip.SetDiagnoseAnswer(0x09, Bytes(900, 0x5F));

    // The sizes come from the command-set header and count the whole frame, not just the answer.
    // For a card exchange that is 12 bytes of framing, four of status, one bit count and 290 of
    // data, 307 in all.
    const struct
    {
        const char* name;
        uint8_t code;
        Bytes parameters;
        uint32_t bufferSize;
    } cases[] = {
        {"card data cut to 290 bytes", CHIPCMD_RF_COMMUNICATE, {0x10, 0x00}, CHIP_ANSWER_SIZE_RF_COMMUNICATE},
        {"target data cut to 290 bytes", CHIPCMD_TARGET_COMMUNICATE, TargetCommunicate(0, 0, 10, {}),
         CHIP_ANSWER_SIZE_TARGET_COMMUNICATE},
        {"both register lists full", CHIPCMD_READ_REGISTERS, kAccess, CHIP_ANSWER_SIZE_READ_REGISTERS},
        {"target register list full", CHIPCMD_TARGET_READ_REGISTERS, kAccess, CHIP_ANSWER_SIZE_TARGET_READ_REGISTERS},
        {"756 bytes of data area", CHIPCMD_READ_DATA_AREA, Cat({kAccess, Le32(0), Le32(756)}),
         CHIP_ANSWER_SIZE_READ_DATA_AREA},
        {"SAM answer cut to 787 bytes", CHIPCMD_SAM_EXCHANGE, {0x00}, CHIP_ANSWER_SIZE_SAM_EXCHANGE},
        {"SAM operation answer cut to 254 bytes", CHIPCMD_SAM_OPERATION, {0x07}, CHIP_ANSWER_SIZE_SAM_OPERATION},
        {"self-test answer cut to 758 bytes", CHIPCMD_DIAGNOSE, {0x09}, CHIP_ANSWER_SIZE_DIAGNOSE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Sent by hand instead of through AnswerOf, which strips the framing that has to be
        // counted here.
        chip.Write(Command(c.code, c.parameters));
        const std::vector<Bytes> frames = Drain(chip);
        // Must stop the test on failure, because the next line reads frames[1].
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].size(), c.bufferSize);
    }
}

TEST(ReaderChipCommandsTest, ParametersTheChipCannotReadGetTheErrorFrame)
{
    // Most rows miss a valid length by a byte or two, in either direction, because the chip judges
    // readability by the length of the parameters. The card frame of 291 bytes is one over the
    // limit of 290.
    const CommandCase cases[] = {
        {"set RF with three codes", CHIPCMD_SET_RF, {0x02, 0x03, 0x0F}, {}},
        {"half a protocol pair", CHIPCMD_SET_PROTOCOL, {0x00, 0x06, 0x01}, {}},
        {"card exchange without its time-out", CHIPCMD_RF_COMMUNICATE, {0x10}, {}},
        {"card frame of 291 bytes", CHIPCMD_RF_COMMUNICATE, Cat({{0x10, 0x00}, Bytes(291, 0x00)}), {}},
        {"maintenance one byte short", CHIPCMD_MAINTENANCE, WithoutLast(kMaintenance), {}},
        {"register record shorter than its counts", CHIPCMD_WRITE_REGISTERS, WithoutLast(kRegisterWrite), {}},
        {"register record with a byte behind it", CHIPCMD_WRITE_REGISTERS, Cat({kRegisterWrite, {0x00}}), {}},
        {"register read with a byte behind the access value", CHIPCMD_READ_REGISTERS, Cat({kAccess, {0x00}}), {}},
        {"16-bit data-area read on a chip that takes 32 bits",
         CHIPCMD_READ_DATA_AREA,
         Cat({kAccess, Le16(0), Le16(4)}),
         {}},
        {"register values without an access value", CHIPCMD_READ_REGISTER_VALUES, {0x14}, {}},
        {"polling block of 38 bytes", CHIPCMD_SET_POLLING_PARAMETERS, Bytes(38, 0), {}},
        {"listen record cut inside its parts", CHIPCMD_TARGET_SET_LISTEN, WithoutLast(ListenRecord(3, 2)), {}},
        {"target settings without the block", CHIPCMD_TARGET_SETTINGS, {0x01}, {}},
        {"target exchange cut inside the block", CHIPCMD_TARGET_COMMUNICATE, Bytes(32, 0), {}},
        {"target register record longer than its count",
         CHIPCMD_TARGET_WRITE_REGISTERS,
         Cat({kTargetRegisterWrite, {0x00}}),
         {}},
        {"SAM operation without its code", CHIPCMD_SAM_OPERATION, {}, {}},
        {"two-byte self-test with three", CHIPCMD_DIAGNOSE, {0x06, 0x01, 0x02, 0x03}, {}},
        {"self-test without a sub-test", CHIPCMD_DIAGNOSE, {}, {}},
    };
    for (const CommandCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReaderChip chip;
        EXPECT_EQ(AnswerOf(chip, c.code, c.parameters), Bytes{0x7F});
        // Refused parameters must not be stored in part. In the row with half a protocol pair, the
        // complete pair {0x00, 0x06} at the front is dropped too.
        EXPECT_EQ(chip.RegisterRecord(), sim::ChipRegisterRecord{});
        EXPECT_TRUE(chip.ProtocolItems().empty());
        EXPECT_FALSE(chip.PollingParameters());
    }
}

TEST(ReaderChipCommandsTest, SettableStatusRefusesTheCommandAndLeavesItsStateAlone)
{
    // The refusal is normally the status alone. The maintenance command still puts its two echoed
    // bytes in front, so its status is the third byte.
    const struct
    {
        const char* name;
        uint8_t code;
        Bytes parameters;
        Bytes refusal;
    } cases[] = {
        {"set RF", CHIPCMD_SET_RF, {0x02, 0x03, 0x0F, 0x03}, {0x05}},
        {"set protocol", CHIPCMD_SET_PROTOCOL, {0x00, 0x06}, {0x05}},
        {"switch RF", CHIPCMD_SWITCH_RF, {0x01}, {0x05}},
        {"maintenance", CHIPCMD_MAINTENANCE, kMaintenance, {0x34, 0x12, 0x05}},
        {"set command type", CHIPCMD_SET_COMMAND_TYPE, {0x02}, {0x05}},
        {"write registers", CHIPCMD_WRITE_REGISTERS, kRegisterWrite, {0x05}},
        {"read registers", CHIPCMD_READ_REGISTERS, kAccess, {0x05}},
        {"read data area", CHIPCMD_READ_DATA_AREA, Cat({kAccess, Le32(0), Le32(4)}), {0x05}},
        {"register values", CHIPCMD_READ_REGISTER_VALUES, Cat({kAccess, {0x14}}), {0x05}},
        {"polling parameters", CHIPCMD_SET_POLLING_PARAMETERS, kPolling, {0x05}},
        {"target RF", CHIPCMD_TARGET_SET_RF, {0x09, 0x0B}, {0x05}},
        {"target protocol", CHIPCMD_TARGET_SET_PROTOCOL, {0x00, 0x64}, {0x05}},
        {"listen records", CHIPCMD_TARGET_SET_LISTEN, ListenRecord(1, 1), {0x05}},
        {"target settings", CHIPCMD_TARGET_SETTINGS, kTargetSettings, {0x05}},
        {"target write registers", CHIPCMD_TARGET_WRITE_REGISTERS, kTargetRegisterWrite, {0x05}},
        {"target read registers", CHIPCMD_TARGET_READ_REGISTERS, kAccess, {0x05}},
        {"SAM exchange", CHIPCMD_SAM_EXCHANGE, {0x00}, {0x05}},
        {"SAM operation", CHIPCMD_SAM_OPERATION, {0x01}, {0x05}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The slot is filled so that the check further down can tell a refused command from one
        // passed on to the SAM.
        auto sam = std::make_shared<ScriptedSam>();
        ReaderChip chip;
        chip.SetSam(sam);
        // Must come before the command. From here on the chip answers this code with status 0x05
        // instead of carrying it out, until the status is set back to 0.
        chip.SetCommandStatus(c.code, 0x05);
        EXPECT_EQ(AnswerOf(chip, c.code, c.parameters), c.refusal);

        // All state is compared after every row, not just the part the command would have changed,
        // so a side effect on another setting is caught as well.
        EXPECT_FALSE(chip.FieldOn());
        EXPECT_EQ(chip.SelectedCommandType(), 0);
        EXPECT_EQ(chip.RfSettings(), sim::ChipRfSettings{});
        EXPECT_TRUE(chip.ProtocolItems().empty());
        EXPECT_FALSE(chip.TargetMode());
        EXPECT_TRUE(chip.TargetItems().empty());
        EXPECT_TRUE(chip.ListenRecords().empty());
        EXPECT_EQ(chip.TargetSettings(), sim::ChipTargetSettings{});
        EXPECT_FALSE(chip.PollingParameters());
        EXPECT_EQ(chip.RegisterRecord(), sim::ChipRegisterRecord{});
        EXPECT_EQ(chip.TargetRegisterRecord(), sim::ChipRegisterRecord{});
        EXPECT_TRUE(sam->exchanged.empty() && sam->operations.empty()) << "the SAM was reached";

        chip.SetCommandStatus(c.code, 0x00);
        const Bytes carriedOut = AnswerOf(chip, c.code, c.parameters);
        // An empty result would also differ from the refusal and let the next check pass without
        // the command having been answered.
        ASSERT_FALSE(carriedOut.empty());
        EXPECT_NE(carriedOut, c.refusal) << "status 0 again carries the command out";
    }

    ReaderChip chip;
    // These commands do not answer with a one-byte status that could be replaced: a reset has no
    // answer, card and target exchanges report four status bytes, and the others return values of
    // their own. Setting a status for them throws.
    for (uint8_t code : {CHIPCMD_GET_STATUS, CHIPCMD_RF_COMMUNICATE, CHIPCMD_TARGET_COMMUNICATE, CHIPCMD_DIAGNOSE,
                         CHIPCMD_RESET, CHIPCMD_GET_FIRMWARE_VERSION})
        EXPECT_THROW(chip.SetCommandStatus(code, 0x01), std::invalid_argument) << int(code);
}

TEST(ReaderChipCommandsTest, RefusesValuesItReadsButCannotAccept)
{
    // 129 pairs with different item numbers make 258 bytes. The even length keeps the command
    // readable, so the chip answers with status 0x01 rather than the error frame.
    Bytes pairs129;
    for (unsigned i = 0; i < 129; ++i)
    {
        pairs129.push_back(static_cast<uint8_t>(i));
        pairs129.push_back(0x01);
    }
    // The count, 17 entries of three bytes and a zero second count agree with each other, 69 bytes
    // in all. Only the number of entries is wrong, which again separates status 0x01 from the
    // error frame.
    Bytes registers17 = Cat({kAccess, {17}});
    registers17.resize(registers17.size() + 17 * 3, 0x01);
    registers17.push_back(0);
    // The listen part of 49 bytes is one over what command type 0 takes; the layout test sends 48
    // and gets success.
    const CommandCase cases[] = {
        {"129 protocol pairs", CHIPCMD_SET_PROTOCOL, pairs129, {0x01}},
        {"129 target pairs", CHIPCMD_TARGET_SET_PROTOCOL, pairs129, {0x01}},
        {"17 register entries", CHIPCMD_WRITE_REGISTERS, registers17, {0x01}},
        {"65 register numbers", CHIPCMD_READ_REGISTER_VALUES, Cat({kAccess, Bytes(65, 0x14)}), {0x01}},
        {"listen part of 49 bytes with command type 0", CHIPCMD_TARGET_SET_LISTEN, ListenRecord(49, 0), {0x01}},
        {"target settings flag 2", CHIPCMD_TARGET_SETTINGS, Cat({{0x02}, Bytes(29, 0)}), {0x01}},
        {"unsupported command type", CHIPCMD_SET_COMMAND_TYPE, {0x05}, {0x01}},
    };
    for (const CommandCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReaderChip chip;
        EXPECT_EQ(AnswerOf(chip, c.code, c.parameters), c.answer);
        // A refused list is dropped as a whole: none of the first 128 pairs or 16 entries may
        // remain.
        EXPECT_TRUE(chip.ProtocolItems().empty() && chip.TargetItems().empty() && chip.ListenRecords().empty());
        EXPECT_EQ(chip.RegisterRecord(), sim::ChipRegisterRecord{});
    }

    // Longer listen parts come with the richer command types.
    ReaderChip chip;
    // The command type has to be selected before the records are sent, since the chip checks part
    // lengths against the type in force at that moment.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SET_COMMAND_TYPE, {0x01}), Bytes{0x00});
    // 255 is the largest length its one-byte field can hold, and 49 is the very length that type 0
    // refused above.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_TARGET_SET_LISTEN, ListenRecord(255, 49)), Bytes{0x00});
    ASSERT_EQ(chip.ListenRecords().size(), 1u);
    EXPECT_EQ(chip.ListenRecords()[0].part1, Bytes(255, 0x11));
    EXPECT_EQ(chip.ListenRecords()[0].part2, Bytes(49, 0x22));
}

TEST(ReaderChipCommandsTest, SettingsAreKeptAcrossCommandsAndForgottenAtReset)
{
    ReaderChip chip;
    // For commands that answer with a success status and nothing else. An error frame, another
    // status or extra bytes fail the comparison, and the command code in the message tells which
    // call it was.
    const auto ok = [&chip](uint8_t code, const Bytes& parameters) {
        EXPECT_EQ(AnswerOf(chip, code, parameters), Bytes{0x00}) << int(code);
    };

    ok(CHIPCMD_SET_RF, {0x02, 0x03, 0x0F, 0x03});
    ok(CHIPCMD_SET_PROTOCOL, {0x00, 0x06, 0x01, 0x01, 0x02, 0x01});
    // Items not named keep their values; a later pair for the same item wins.
    ok(CHIPCMD_SET_PROTOCOL, {0x01, 0x00, 0x07, 0x08, 0x01, 0x04});
    ok(CHIPCMD_SET_POLLING_PARAMETERS, kPolling);
    EXPECT_EQ(chip.RfSettings(), (sim::ChipRfSettings{0x02, 0x03, 0x0F, 0x03}));
    // The first command leaves {0:6, 1:1, 2:1}. The second sets item 1 to 0, adds item 7 and then
    // sets item 1 to 4, so items 0 and 2 are unchanged and the last value for item 1 stands.
    EXPECT_EQ(chip.ProtocolItems(), (sim::ChipSettingItems{{0, 6}, {1, 4}, {2, 1}, {7, 8}}));
    EXPECT_FALSE(chip.TargetMode());

    ok(CHIPCMD_TARGET_SET_RF, {0x09, 0x0B});
    ok(CHIPCMD_TARGET_SET_PROTOCOL, {0x00, 0x64, 0x02, 0x07});
    ok(CHIPCMD_TARGET_SET_LISTEN, Cat({ListenRecord(3, 2), ListenRecord(0, 1)}));
    ok(CHIPCMD_TARGET_SETTINGS, kTargetSettings);
    ok(CHIPCMD_WRITE_REGISTERS, kRegisterWrite);
    ok(CHIPCMD_TARGET_WRITE_REGISTERS, kTargetRegisterWrite);
    EXPECT_TRUE(chip.TargetMode());
    EXPECT_EQ(chip.TargetRf(), (sim::ChipTargetRf{0x09, 0x0B}));
    EXPECT_EQ(chip.TargetItems(), (sim::ChipSettingItems{{0, 100}, {2, 7}}));
    // Items 0 and 2 are set on both sides with different values, so a shared store would have
    // changed the initiator's values or their number.
    EXPECT_EQ(chip.ProtocolItems().size(), 4u) << "the target side has items of its own";
    ASSERT_EQ(chip.ListenRecords().size(), 2u);
    // The head counts up from 0x01, so its last byte is 0x01 + 33 = 0x22. This shows that all 34
    // bytes were stored in place.
    EXPECT_EQ(chip.ListenRecords()[0].head[33], 0x22);
    EXPECT_EQ(chip.ListenRecords()[0].part1, Bytes(3, 0x11));
    // The second record starts at byte 41, behind 36 fixed bytes and parts of 3 and 2. It can only
    // be read correctly if the lengths of the first were used, including a first part of length 0
    // in this one.
    EXPECT_EQ(chip.ListenRecords()[1].part2, Bytes(1, 0x22));
    const sim::ChipTargetSettings targetSettings = chip.TargetSettings();
    EXPECT_EQ(targetSettings.flag, 1);
    EXPECT_EQ(Bytes(targetSettings.block.begin(), targetSettings.block.end()), Pattern(29, 0x60));
    const auto polling = chip.PollingParameters();
    // The optional is dereferenced on the next line, so the test has to stop here if it is empty.
    ASSERT_TRUE(polling);
    EXPECT_EQ(Bytes(polling->begin(), polling->end()), kPolling);

    // Back to the initiator side: the RF setting decides the mode.
    ok(CHIPCMD_SET_RF, {0x03, 0x07, 0x03, 0x07});
    EXPECT_FALSE(chip.TargetMode());

    // Register records read back exactly as written.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_READ_REGISTERS, kAccess),
              (Bytes{0x00, 2, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 1, 0x07, 0x08, 0x09}));
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_TARGET_READ_REGISTERS, kAccess), (Bytes{0x00, 1, 0x0A, 0x0B, 0x0C}));

    // Command type, field and data area are given values other than their defaults, so that the
    // checks after the reset can tell what was cleared and what was kept.
    ok(CHIPCMD_SET_COMMAND_TYPE, {0x02});
    ok(CHIPCMD_SWITCH_RF, {0x01});
    chip.SetDataArea(0, Bytes{0xEE});
    // The reset itself is acknowledged but has no answer frame, hence the empty result.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_RESET, {0x01, 0x00}), Bytes{});
    chip.Write(kAck);
    EXPECT_TRUE(Drain(chip).empty()) << "the host's acknowledgement after a reset gets no answer";

    // From here to the polling parameters everything is back at its default. The checks after that
    // cover what a reset leaves alone: both register records and the data area.
    EXPECT_FALSE(chip.FieldOn());
    EXPECT_EQ(chip.SelectedCommandType(), 0);
    EXPECT_EQ(chip.RfSettings(), sim::ChipRfSettings{});
    EXPECT_TRUE(chip.ProtocolItems().empty());
    EXPECT_TRUE(chip.TargetItems().empty());
    EXPECT_TRUE(chip.ListenRecords().empty());
    EXPECT_EQ(chip.TargetSettings(), sim::ChipTargetSettings{});
    EXPECT_FALSE(chip.PollingParameters());
    EXPECT_EQ(chip.RegisterRecord().first.size(), 2u) << "register records survive a reset";
    EXPECT_EQ(chip.TargetRegisterRecord().first.size(), 1u);
    EXPECT_EQ(chip.DataArea()[0], 0xEE);
}

TEST(ReaderChipCommandsTest, AccessValueIsCheckedOnlyWhenTheChipHasOne)
{
    const Bytes wrong = Pattern(16, 0x00);
    // The tail is what follows the access value, complete and valid for each command, so the
    // access value is the only possible reason for a refusal. The target write has one count fewer
    // than the other write.
    const struct
    {
        uint8_t code;
        Bytes tail;
    } cases[] = {
        {CHIPCMD_WRITE_REGISTERS, {1, 1, 2, 3, 0}},        {CHIPCMD_READ_REGISTERS, {}},
        {CHIPCMD_READ_DATA_AREA, Cat({Le32(0), Le32(1)})}, {CHIPCMD_READ_REGISTER_VALUES, {0x14}},
        {CHIPCMD_TARGET_WRITE_REGISTERS, {1, 1, 2, 3}},    {CHIPCMD_TARGET_READ_REGISTERS, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.code));
        ReaderChip chip;
        // With no value set, even the wrong bytes are accepted. Only the first byte is compared
        // because the reads add data behind the status; at() throws on an empty answer instead of
        // reading out of range.
        EXPECT_EQ(AnswerOf(chip, c.code, Cat({wrong, c.tail})).at(0), 0x00);
        std::array<uint8_t, 16> access;
        std::copy(kAccess.begin(), kAccess.end(), access.begin());
        chip.SetRegisterAccessValue(access);
        // The same command that just succeeded is now refused with the status alone, so no
        // register or data bytes come along with it.
        EXPECT_EQ(AnswerOf(chip, c.code, Cat({wrong, c.tail})), Bytes{0x01});
        EXPECT_EQ(AnswerOf(chip, c.code, Cat({kAccess, c.tail})).at(0), 0x00);
    }
}

TEST(ReaderChipCommandsTest, FieldRegisterFollowsEveryWayTheFieldChanges)
{
    auto field = std::make_shared<RecordingField>();
    ReaderChip chip;
    chip.SetRfField(field);
    const Bytes readField = Cat({kAccess, {0x14}});
    // Asks the chip through its own register command instead of FieldOn, so the test sees what a
    // host would see. Reading must not change the field, or the list of switches below would grow.
    const auto fieldRegister = [&] { return AnswerOf(chip, CHIPCMD_READ_REGISTER_VALUES, readField); };
    // Behind the status, the register reads 0x83 with the field on and 0x80 with it off.
    const Bytes on = {0x00, 0x83};
    const Bytes off = {0x00, 0x80};

    EXPECT_EQ(fieldRegister(), off);
    AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x01});
    EXPECT_EQ(fieldRegister(), on);
    // The field is on already, so this command succeeds without the field being told again.
    AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x01});
    AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x00});
    EXPECT_EQ(fieldRegister(), off);
    // The chip turns the field on to reach a card.
    AnswerOf(chip, CHIPCMD_RF_COMMUNICATE, {0x0A, 0x00, 0x26});
    EXPECT_EQ(fieldRegister(), on);
    AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x01});
    EXPECT_EQ(fieldRegister(), off);
    // Self-test 3 leaves the field on even when its time and rounds are zero, while self-tests 1
    // and 2 leave it off.
    AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x03, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(fieldRegister(), on);
    AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x02});
    EXPECT_EQ(fieldRegister(), off);
    AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x01});
    AnswerOf(chip, CHIPCMD_RESET, {0x00, 0x00});
    EXPECT_EQ(fieldRegister(), off);
    // In order: switched on, switched off, on for the card exchange, off by self-test 1, on by
    // self-test 3, off by self-test 2, switched on, off by the reset. The second of two equal
    // switch commands adds no entry.
    EXPECT_EQ(field->switches, (std::vector<bool>{true, false, true, false, true, false, true, false}))
        << "the field hears every change and nothing else";

    // A chip that cannot drive its field refuses to switch it on and reports so from card exchanges at once.
    AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x01});
    // Takes effect at once: the field, switched on just before, is off at the next register read
    // without any command from the host.
    chip.SetFieldRefused(true);
    EXPECT_EQ(fieldRegister(), off);
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x01}), Bytes{0x03});
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x00}), Bytes{0x00});
    // The time-out is 0x2710, or 10,000 units, and on a silent field would give a delay of
    // 10,000,000. The delay of 0 checked below shows that the refusal does not wait for it.
    const sim::ChipWriteResult refused = chip.Write(Command(CHIPCMD_RF_COMMUNICATE, {0x10, 0x27, 0x26}));
    EXPECT_EQ(Drain(chip).at(1), Extended({0xD7, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(refused.answerDelay, 0);
    EXPECT_EQ(fieldRegister(), off);
    // The one entry is the card exchange made earlier in this test.
    EXPECT_EQ(field->seen.size(), 1u) << "a refused exchange never reaches the field";
    chip.SetFieldRefused(false);
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SWITCH_RF, {0x01}), Bytes{0x00});
    EXPECT_EQ(fieldRegister(), on);
}

TEST(ReaderChipCommandsTest, DataAreaOffsetAndLengthWidthFollowFirmwareFeature1)
{
    // Chips with feature 1 read offset and length as 16 bits each, those without it as 32 bits.
    // The widths cannot be mixed, because the length of the parameters decides whether the command
    // is readable.
    const sim::ChipIdentity narrowChip = sim::IdentityWithFeature(1, true);
    const sim::ChipIdentity wideChip = sim::IdentityWithFeature(1, false);
    // A wrong width gets the error frame, a range outside the area status 0x01. The offset must
    // lie below 2048 even for an empty read, and offset plus length may not pass the end: 2040 + 9
    // is 2049. Offset 0x10100 would look like a valid 0x100 if its high bytes were dropped, and
    // 0x02F5 asks for 757 bytes, one too many.
    const struct
    {
        const char* name;
        sim::ChipIdentity identity;
        Bytes position;
        Bytes answer;
    } cases[] = {
        {"16 bits on old firmware", narrowChip, {0x00, 0x01, 0x04, 0x00}, {0x00, 0x10, 0x11, 0x12, 0x13}},
        {"32 bits on old firmware", narrowChip, Cat({Le32(0x100), Le32(4)}), {0x7F}},
        {"32 bits on current firmware", wideChip, Cat({Le32(0x100), Le32(4)}), {0x00, 0x10, 0x11, 0x12, 0x13}},
        {"16 bits on current firmware", wideChip, {0x00, 0x01, 0x04, 0x00}, {0x7F}},
        {"the offset's high bytes count", wideChip, Cat({Le32(0x10100), Le32(4)}), {0x01}},
        {"last byte", wideChip, Cat({Le32(2047), Le32(1)}), {0x00, 0xEF}},
        {"nothing at the last byte", wideChip, Cat({Le32(2047), Le32(0)}), {0x00}},
        {"offset at the end", wideChip, Cat({Le32(2048), Le32(0)}), {0x01}},
        {"one byte past the end", wideChip, Cat({Le32(2040), Le32(9)}), {0x01}},
        {"longer than one answer", narrowChip, {0x00, 0x00, 0xF5, 0x02}, {0x01}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReaderChip chip(c.identity);
        chip.SetDataArea(0x100, Pattern(4, 0x10));
        chip.SetDataArea(2047, Bytes{0xEF});
        EXPECT_EQ(AnswerOf(chip, CHIPCMD_READ_DATA_AREA, Cat({kAccess, c.position})), c.answer);
    }

    ReaderChip chip(narrowChip);
    chip.SetDataArea(0, Pattern(sim::kChipDataAreaSize, 0x00));
    // The length 0x02F4 is 756, the longest read that fits one answer.
    const Bytes whole = AnswerOf(chip, CHIPCMD_READ_DATA_AREA, Cat({kAccess, {0x00, 0x00, 0xF4, 0x02}}));
    // One status byte and 756 data bytes. The test must stop on a mismatch, since the next line
    // steps past the first byte.
    ASSERT_EQ(whole.size(), 757u);
    EXPECT_EQ(Bytes(whole.begin() + 1, whole.end()), Pattern(756, 0x00));
}

TEST(ReaderChipCommandsTest, CardExchangeOnAnEmptyFieldIsSilentOnceItsTimeOutHasPassed)
{
    // Each chip unit of time-out adds 1,000 to the delay, so 100 units give 100,000 and 0xFFFE
    // gives 65,534,000. The two ends have meanings of their own: 0 does not listen and succeeds at
    // once, 0xFFFF never gives up and so produces only the acknowledgement.
    const struct
    {
        const char* name;
        uint16_t timeout;
        std::vector<Bytes> frames;
        int64_t delay;
    } cases[] = {
        {"one chip unit", 1, {kAck, Extended({0xD7, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00})}, 1'000},
        {"10 ms", 100, {kAck, Extended({0xD7, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00})}, 100'000},
        {"longest finite", 0xFFFE, {kAck, Extended({0xD7, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00})}, 65'534'000},
        {"no listening: success at once", 0, {kAck, Extended({0xD7, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00})}, 0},
        {"listening for ever: no answer", 0xFFFF, {kAck}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReaderChip chip;
        const sim::ChipWriteResult result = chip.Write(Command(CHIPCMD_RF_COMMUNICATE, Cat({Le16(c.timeout), {0x26}})));
        EXPECT_EQ(result.kind, sim::HostWriteKind::Command);
        // The delay is reported to the caller as a number. The frames can be read straight
        // afterwards, so the test needs no real waiting even for the longest time-out.
        EXPECT_EQ(result.answerDelay, c.delay);
        EXPECT_EQ(chip.AnswerDelay(), c.delay);
        EXPECT_EQ(Drain(chip), c.frames);
    }

    // The configured processing time comes on top; the host's acknowledgement cancels an endless wait.
    ReaderChip chip;
    chip.SetProcessingTime(CHIPCMD_RF_COMMUNICATE, 250);
    chip.SetProcessingTime(CHIPCMD_GET_STATUS, 40);
    // Two units of silence give 2,000, and the configured 250 is added. The times belong to single
    // commands, so the status read takes 40 and the switch command, which has none set, takes 0.
    EXPECT_EQ(chip.Write(Command(CHIPCMD_RF_COMMUNICATE, {0x02, 0x00})).answerDelay, 2'250);
    EXPECT_EQ(chip.Write(Command(CHIPCMD_GET_STATUS, {})).answerDelay, 40);
    EXPECT_EQ(chip.Write(Command(CHIPCMD_SWITCH_RF, {0x01})).answerDelay, 0);
    chip.Write(Command(CHIPCMD_RF_COMMUNICATE, {0xFF, 0xFF}));
    EXPECT_EQ(chip.Read(), kAck);
    EXPECT_EQ(chip.Write(kAck).kind, sim::HostWriteKind::Ack);
    EXPECT_EQ(chip.AnswerDelay(), 0);
    // Nothing is left after the cancel, neither from the endless exchange nor from the three
    // commands before it, whose frames were never read.
    EXPECT_FALSE(chip.HasOutput());
}

TEST(ReaderChipCommandsTest, CardExchangeGoesToTheFieldWithTheChipsSettings)
{
    auto field = std::make_shared<RecordingField>();
    ReaderChip chip;
    chip.SetRfField(field);
    AnswerOf(chip, CHIPCMD_SET_RF, {0x02, 0x03, 0x0F, 0x03});
    AnswerOf(chip, CHIPCMD_SET_PROTOCOL, {0x01, 0x01, 0x08, 0x00});

    // Behind the four status bytes comes the number of valid bits in the last data byte: 8 for
    // whole bytes, 4 for the partial one, 0 when nothing was received. The late answer comes at
    // 10,001, just past the 10,000 that ten units allow, so its data is dropped and the delay is
    // that of the time-out.
    const struct
    {
        const char* name;
        std::optional<sim::RfReply> reply;
        uint16_t timeout;
        std::vector<Bytes> frames;
        int64_t delay;
    } cases[] = {
        {"whole bytes",
         sim::RfReply{{0x44, 0x00}, 8, 0, 900},
         10,
         {kAck, Extended({0xD7, 0x05, 0x00, 0x00, 0x00, 0x00, 0x08, 0x44, 0x00})},
         900},
        {"partial last byte and a receive error",
         sim::RfReply{{0x04}, 4, 0x00000010, 1'000},
         10,
         {kAck, Extended({0xD7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x04, 0x04})},
         1'000},
        {"answer after the time-out is not heard",
         sim::RfReply{{0x44, 0x00}, 8, 0, 10'001},
         10,
         {kAck, Extended({0xD7, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00})},
         10'000},
        {"listening for ever hears a late answer",
         sim::RfReply{{0x44}, 8, 0, 99'000'000},
         0xFFFF,
         {kAck, Extended({0xD7, 0x05, 0x00, 0x00, 0x00, 0x00, 0x08, 0x44})},
         99'000'000},
        {"silence", std::nullopt, 10, {kAck, Extended({0xD7, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00})}, 10'000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        field->reply = c.reply;
        // One chip and one field serve all rows, so the record is cleared to let the check below
        // count only this row's exchange.
        field->seen.clear();
        const sim::ChipWriteResult result =
            chip.Write(Command(CHIPCMD_RF_COMMUNICATE, Cat({Le16(c.timeout), {0x93, 0x20}})));
        EXPECT_EQ(Drain(chip), c.frames);
        EXPECT_EQ(result.answerDelay, c.delay);
        // The field is asked once even when its answer turns out to be too late.
        ASSERT_EQ(field->seen.size(), 1u);
        // The settings were made once before the loop, so their presence in every row shows that
        // exchanges do not use them up.
        EXPECT_EQ(field->seen[0].rf, (sim::ChipRfSettings{0x02, 0x03, 0x0F, 0x03}));
        EXPECT_EQ(field->seen[0].items, (sim::ChipSettingItems{{1, 1}, {8, 0}}));
        EXPECT_EQ(field->seen[0].frame, (Bytes{0x93, 0x20}));
        // The field gets the time-out as the host sent it, in chip units, including the special
        // value 0xFFFF.
        EXPECT_EQ(field->seen[0].timeout, c.timeout);
    }
}

TEST(ReaderChipCommandsTest, TargetExchangeAnswersInTheLayoutOfItsFirmware)
{
    // Feature 5 shortens the head of the answer from three bytes to two. The peer's head {0x0B,
    // 0x01, 0x02} then loses its last byte, and the status and data move forward by one. Without a
    // peer the head is zero and the delay is 50 units, or 50,000.
    const struct
    {
        const char* name;
        sim::ChipIdentity identity;
        std::optional<sim::TargetReply> reply;
        Bytes answer;
        int64_t delay;
    } cases[] = {
        {"no peer, three head bytes",
         sim::IdentityWithFeature(5, false),
         std::nullopt,
         {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00},
         50'000},
        {"no peer, two head bytes",
         sim::IdentityWithFeature(5, true),
         std::nullopt,
         {0x00, 0x00, 0x80, 0x00, 0x00, 0x00},
         50'000},
        {"peer, three head bytes",
         sim::IdentityWithFeature(5, false),
         sim::TargetReply{{0x0B, 0x01, 0x02}, 0, {0xD4, 0x00}, 3'000},
         {0x0B, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0xD4, 0x00},
         3'000},
        {"peer, two head bytes",
         sim::IdentityWithFeature(5, true),
         sim::TargetReply{{0x0B, 0x01, 0x02}, 0, {0xD4, 0x00}, 3'000},
         {0x0B, 0x01, 0x00, 0x00, 0x00, 0x00, 0xD4, 0x00},
         3'000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto field = std::make_shared<RecordingField>();
        field->targetReply = c.reply;
        ReaderChip chip(c.identity);
        chip.SetRfField(field);
        // Setting the target RF puts the chip into target mode; without it the resume byte further
        // down would be taken for noise.
        AnswerOf(chip, CHIPCMD_TARGET_SET_RF, {0x09, 0x0B});
        AnswerOf(chip, CHIPCMD_TARGET_SET_PROTOCOL, {0x00, 0x64});

        EXPECT_EQ(
            chip.Write(Command(CHIPCMD_TARGET_COMMUNICATE, TargetCommunicate(0x0102, 0x0304, 50, {0xD5}))).answerDelay,
            c.delay);
        EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, Extended(Cat({{0xD7, 0x49}, c.answer}))}));

        // The resume byte collects the next target answer, with the last exchange's time-out and no acknowledgement.
        const sim::ChipWriteResult resumed = chip.Write(Bytes{0xFF});
        EXPECT_EQ(resumed.kind, sim::HostWriteKind::TargetResume);
        EXPECT_EQ(resumed.answerDelay, c.delay);
        EXPECT_EQ(Drain(chip), (std::vector<Bytes>{Extended(Cat({{0xD7, 0x49}, c.answer}))}));

        // The exchange and the resume both reach the field, as separate requests.
        ASSERT_EQ(field->seenTarget.size(), 2u);
        const RecordingField::SeenTarget& exchange = field->seenTarget[0];
        EXPECT_EQ(exchange.secondValue, 0x0102);
        EXPECT_EQ(exchange.firstValue, 0x0304);
        // The block is passed on whole, so the time-out appears both in its last two bytes and as
        // a value of its own.
        EXPECT_EQ(exchange.block, Cat({Pattern(27, 0x30), Le16(50)}));
        EXPECT_EQ(exchange.frame, Bytes{0xD5});
        EXPECT_FALSE(exchange.resume);
        EXPECT_EQ(exchange.timeout, 50);
        EXPECT_EQ(exchange.rf, (sim::ChipTargetRf{0x09, 0x0B}));
        const RecordingField::SeenTarget& resume = field->seenTarget[1];
        EXPECT_TRUE(resume.resume);
        // A resume carries no data from the host, but the block and time-out are those of the
        // exchange before it.
        EXPECT_TRUE(resume.frame.empty());
        EXPECT_EQ(resume.timeout, 50);
        EXPECT_EQ(resume.block, exchange.block);
    }
}

TEST(ReaderChipCommandsTest, ResumeByteIsOnlyHeardInTargetMode)
{
    ReaderChip chip;
    chip.Write(Command(CHIPCMD_GET_STATUS, {}));
    // Only the acknowledgement is taken, so the status answer is still waiting when the stray byte
    // arrives.
    ASSERT_EQ(chip.Read(), kAck);
    EXPECT_EQ(chip.Write(Bytes{0xFF}).kind, sim::HostWriteKind::NotAFrame);
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{Extended({0xD7, 0x2D, 0x00})})) << "line noise left the answer alone";

    // In target mode with an endless receive time-out and no peer, nothing comes until a peer or a cancel.
    AnswerOf(chip, CHIPCMD_TARGET_SET_RF, {0x09, 0x0B});
    chip.Write(Command(CHIPCMD_TARGET_COMMUNICATE, TargetCommunicate(0, 0, 0xFFFF, {})));
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck}));
    // The byte is recognised although it leads to nothing: the repeated exchange has the same
    // endless time-out and still no peer.
    EXPECT_EQ(chip.Write(Bytes{0xFF}).kind, sim::HostWriteKind::TargetResume);
    EXPECT_FALSE(chip.HasOutput());

    // Back in initiator mode the byte is noise again.
    AnswerOf(chip, CHIPCMD_SET_RF, {0x02, 0x03, 0x0F, 0x03});
    EXPECT_EQ(chip.Write(Bytes{0xFF}).kind, sim::HostWriteKind::NotAFrame);
    // Noise is kept in the record of host writes too, with its bytes, so a test can find writes
    // that the chip did not act on.
    EXPECT_EQ(chip.HostWrites().back(), (sim::HostWrite{sim::HostWriteKind::NotAFrame, {0xFF}}));
}

TEST(ReaderChipCommandsTest, SamCommandsReachTheSlotOrReportItEmpty)
{
    ReaderChip chip;
    // Changes what an empty slot reports for both SAM commands; unless it is set, the status is
    // 0x01, as the layout test shows.
    chip.SetSamAbsentStatus(0x09);
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_EXCHANGE, {0x00, 0xA4}), Bytes{0x09});
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_OPERATION, {0x05}), Bytes{0x09});

    auto sam = std::make_shared<ScriptedSam>();
    sam->reply = {0x00, {0x90, 0x00}};
    chip.SetSam(sam);
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_EXCHANGE, {0x00, 0xA4}), (Bytes{0x00, 0x90, 0x00}));
    EXPECT_EQ(sam->exchanged, (Bytes{0x00, 0xA4}));
    // The byte behind the status is the operation, which the host skips.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_OPERATION, {0x05, 0x01, 0x02}), (Bytes{0x00, 0x05, 0x90, 0x00}));
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_OPERATION, {0x06}), (Bytes{0x00, 0x06, 0x90, 0x00}));
    // The operation code is passed separately, so the data of the second call is empty and its
    // entry is the code alone.
    EXPECT_EQ(sam->operations, (std::vector<Bytes>{{0x05, 0x01, 0x02}, {0x06}}));

    // The two data bytes are there to show that they are dropped when the status is not 0. The
    // operation command then leaves out its repeated operation byte as well.
    sam->reply = {0x02, {0x6A, 0x82}};
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_EXCHANGE, {0x00}), Bytes{0x02}) << "a failing SAM's status comes alone";
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_SAM_OPERATION, {0x05}), Bytes{0x02});
}

TEST(ReaderChipCommandsTest, SelfTestsAnswerAndTakeTheirTime)
{
    ReaderChip chip;
    // The prepared bytes replace the usual result, which is 0x00 for self-test 6. The sub-test
    // number is still put in front by the chip.
    chip.SetDiagnoseAnswer(0x06, {0x5A});
    chip.SetDiagnoseAnswer(0x07, {0x01, 0x02, 0x03});
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x06, 0x00, 0x01}), (Bytes{0x06, 0x5A}));
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x07}), (Bytes{0x07, 0x01, 0x02, 0x03}));
    // A sub-test with no prepared answer and no result of its own is not an error; the chip
    // returns just its number.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x08}), (Bytes{0x08}));
    // The self-tests with results of their own: passed, and the link to the host controller up.
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x01}), (Bytes{0x01, 0x00}));
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x02}), (Bytes{0x02, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(AnswerOf(chip, CHIPCMD_DIAGNOSE, {0x0A}), (Bytes{0x0A, 0x01}));

    // The field test runs its time (bytes 0 and 1, chip units) once per round (byte 3).
    const sim::ChipWriteResult fieldTest = chip.Write(Command(CHIPCMD_DIAGNOSE, {0x03, 0xE8, 0x03, 0x00, 0x02}));
    // The time is 0x03E8, or 1,000 units, at 1,000 per unit, and the last byte asks for two
    // rounds: 1,000 x 1,000 x 2 = 2,000,000.
    EXPECT_EQ(fieldTest.answerDelay, 2'000'000);
    EXPECT_EQ(Drain(chip).at(1), Extended({0xD7, 0xF1, 0x03, 0xE8, 0x03, 0x00, 0x02}));
    EXPECT_TRUE(chip.FieldOn());
}

TEST(ReaderChipCommandsTest, FirmwareFeaturesFollowChipIdAndNormalisedVersion)
{
    // Several rows sit on either side of a limit: feature 5 holds at 0x0619 and is gone at 0x0620,
    // and feature 1 on chip 5 ends between 0x0299 and 0x029A. The chip id counts as well, as chip
    // 6 lacks feature 1 even at 0x0100. Feature number 7 does not exist and is simply reported as
    // absent.
    const struct
    {
        unsigned feature;
        uint16_t chipId;
        uint16_t version;
        bool expected;
    } cases[] = {
        {1, 0, 0x0001, true},  {1, 5, 0x0299, true}, {1, 5, 0x029A, false}, {1, 6, 0x0100, false},
        {1, 0, 0x0000, false}, {0, 0, 0x0100, true}, {0, 0, 0x0199, false}, {1, 0, 0x0110, false},
        {2, 3, 0x0519, true},  {3, 3, 0x0599, true}, {4, 3, 0x0609, true},  {5, 3, 0x0619, true},
        {5, 3, 0x0620, false}, {6, 3, 0x0711, true}, {6, 3, 0x0712, false}, {7, 0, 0x0001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sim::ChipHasFirmwareFeature(c.feature, c.chipId, c.version), c.expected)
            << c.feature << " " << c.chipId << " " << c.version;

    for (unsigned feature = 0; feature < sim::kChipFirmwareFeatureCount; ++feature)
    {
        SCOPED_TRACE(feature);
        for (bool on : {true, false})
        {
            // The layout tests in this suite get their chips from this helper, so a wrong identity
            // here would make them check the wrong layout.
            const sim::ChipIdentity identity = sim::IdentityWithFeature(feature, on);
            for (unsigned other = 0; other < sim::kChipFirmwareFeatureCount; ++other)
            {
                // The features are nested: a chip that has one also has all with higher numbers.
                // For feature 3 the identity must have 4 and up and lack 0 to 2 whether 3 is on or
                // off, so the two identities differ in feature 3 alone.
                const bool expected = other == feature ? on : other > feature;
                EXPECT_EQ(sim::ChipHasFirmwareFeature(other, identity.chipId, identity.firmwareVersion), expected)
                    << "feature " << other << (on ? " with " : " without ") << feature;
            }
        }
    }
    // Unlike the query, which answers false for an unknown number, this helper throws, since no
    // identity could fulfil the request.
    EXPECT_THROW(sim::IdentityWithFeature(7, true), std::out_of_range);
}

} // namespace

// The simulated reader chip: byte-exact answers to the identity and housekeeping commands, its handling of frames it
// cannot use, the injected faults and the host's cancel. Expected frames are spelled out byte by byte.
#include "sim/chip/reader_chip.h"

#include "host_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

using sim::ChipFault;
using sim::HostWriteKind;
using sim::ReaderChip;
using simtest::Extended;
using Bytes = std::vector<uint8_t>;

// The acknowledgement carries no data. Its length and checksum pair is 00 FF, so it cannot be
// mistaken for the empty normal frame 00 00, whose two bytes add up to zero.
const Bytes kAck = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
const Bytes kNack = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
// A normal frame holding the single byte 7F: LEN 01 and its checksum FF add up to zero modulo 256,
// and so do 7F and 81.
const Bytes kErrorFrame = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};

// Extended form: 00 00 FF, the marker FF FF, LEN low byte first, its checksum, the data, the data
// checksum and a closing 00. Here LEN is 2 and 02 + 00 + FE is zero modulo 256; likewise D6 + 2C +
// FE. Commands begin with D6, answers with D7 and the command code plus one, so 2C is answered by
// 2D.
const Bytes kGetStatus = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFE, 0x00};
const Bytes kGetStatusAnswer = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x2D, 0x5A, 0xA2, 0x00};
// The same three data bytes behind a one-byte LEN and its checksum, 03 FD. The data checksum stays
// A2 because it covers the data alone, not the header.
const Bytes kGetStatusNormalAnswer = {0x00, 0x00, 0xFF, 0x03, 0xFD, 0xD7, 0x2D, 0x5A, 0xA2, 0x00};
const Bytes kGetFirmwareVersion = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x20, 0x0A, 0x00};
const Bytes kFirmwareVersionAnswer = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00,
                                      0xFC, 0xD7, 0x21, 0x12, 0x08, 0xEE, 0x00};
const Bytes kSwitchRfOn = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x06, 0x01, 0x23, 0x00};
const Bytes kSwitchRfOff = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x06, 0x00, 0x24, 0x00};
const Bytes kSwitchRfOk = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x07, 0x00, 0x22, 0x00};
// Types 2 and 3 sit on either side of the edge of the supported low types in TestIdentity, so the
// first is accepted and the second refused.
const Bytes kSetCommandType2 = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x2A, 0x02, 0xFE, 0x00};
const Bytes kSetCommandType3 = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x2A, 0x03, 0xFD, 0x00};
const Bytes kReset = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xFC, 0xD6, 0x12, 0x00, 0x00, 0x18, 0x00};
const Bytes kResetAnswer = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD7, 0x13, 0x16, 0x00};

// Values chosen so that a swapped byte order or a misplaced bit shows in the answer bytes.
sim::ChipIdentity TestIdentity()
{
    sim::ChipIdentity identity;
    identity.chipId = 0x0706;
    identity.firmwareVersion = 0x0812;
    identity.secondVersion = 0x0305;
    // The answer test expects 32 of these bytes, A0 to BF, which with D7 25 gives LEN 0x22. As the
    // values rise by one, a lost or shifted byte shows.
    for (size_t i = 0; i < identity.infoBlock.size(); ++i)
        identity.infoBlock[i] = static_cast<uint8_t>(0xA0 + i);
    // Bit n stands for command type n: 63, 8 and 0 to 2 are supported. The answer sends the
    // highest byte first, 80 00 00 00 00 00 01 07, unlike the 16-bit versions, which go out low
    // byte first.
    identity.commandTypes = (uint64_t{1} << 63) | (uint64_t{1} << 8) | 0x07;
    identity.status = 0x5A;
    // An extra version selector, answered low byte first as EF BE. Selector 0x62 is left out on
    // purpose: the refusal test relies on it being unknown.
    identity.versionSelectors = {{0x61, 0xBEEF}};
    return identity;
}

// Reads until the chip has nothing more to give and returns the frames in the order they came, so
// a comparison with the result also catches a surplus or missing frame. The output is consumed: a
// second call without a new write returns an empty list.
std::vector<Bytes> Drain(ReaderChip& chip)
{
    std::vector<Bytes> frames;
    while (auto frame = chip.Read())
        frames.push_back(*frame);
    EXPECT_FALSE(chip.HasOutput());
    return frames;
}

// One command and the answer expected after the acknowledgement. The acknowledgement is the same
// for every case, so the table leaves it out.
struct ExchangeCase
{
    const char* name;
    Bytes command;
    Bytes answer;
};

TEST(ReaderChipTest, AnswersIdentityAndHousekeepingCommandsWithAckThenExactAnswer)
{
    // The command type cases walk the edges of the 64-bit map: 0x3F is bit 63 and accepted, 0x40
    // lies just past it and must be refused with status 01 like a type whose bit is clear. The
    // status query in a normal frame still gets an extended answer, so the form of the question
    // does not decide the form of the answer.
    const ExchangeCase cases[] = {
        {"firmware version", kGetFirmwareVersion, kFirmwareVersionAnswer},
        {"chip id selector",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x20, 0x60, 0xAA, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xFC, 0xD7, 0x21, 0x06, 0x07, 0xFB, 0x00}},
        {"configured selector",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x20, 0x61, 0xA9, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xFC, 0xD7, 0x21, 0xEF, 0xBE, 0x5B, 0x00}},
        {"second version",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x22, 0x08, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xFC, 0xD7, 0x23, 0x05, 0x03, 0xFE, 0x00}},
        {"information block",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x24, 0x06, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x22, 0x00, 0xDE, 0xD7, 0x25, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4,
          0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
          0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0x14, 0x00}},
        {"command types: 63 in byte 0, 8 in byte 6, 0 to 2 in byte 7",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x28, 0x02, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x0A, 0x00, 0xF6, 0xD7, 0x29,
          0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x07, 0x78, 0x00}},
        {"supported command type",
         kSetCommandType2,
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x2B, 0x00, 0xFE, 0x00}},
        {"highest command type",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x2A, 0x3F, 0xC1, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x2B, 0x00, 0xFE, 0x00}},
        {"unsupported command type",
         kSetCommandType3,
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x2B, 0x01, 0xFD, 0x00}},
        {"command type beyond the map",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x2A, 0x40, 0xC0, 0x00},
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x2B, 0x01, 0xFD, 0x00}},
        {"status", kGetStatus, kGetStatusAnswer},
        {"status asked in a normal frame", {0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD6, 0x2C, 0xFE, 0x00}, kGetStatusAnswer},
        {"reset", kReset, kResetAnswer},
        {"field on", kSwitchRfOn, kSwitchRfOk},
        {"field off", kSwitchRfOff, kSwitchRfOk},
    };
    for (const ExchangeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new chip for each case keeps a selected type, a switched field or a reset from
        // reaching the next one.
        ReaderChip chip(TestIdentity());
        chip.Write(c.command.data(), c.command.size());
        EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, c.answer}));
    }
}

TEST(ReaderChipTest, HousekeepingCommandsChangeTheChipState)
{
    ReaderChip chip(TestIdentity());
    // Draining after each write matters, since a new command would drop unread output of the one
    // before and hide a wrong answer.
    const auto exchange = [&chip](const Bytes& command) {
        chip.Write(command);
        return Drain(chip);
    };

    // Type 2 has its bit set in the identity, type 3 has not. Zero would be a poor first choice,
    // as it is also the value found after a reset.
    exchange(kSetCommandType2);
    exchange(kSetCommandType3);
    EXPECT_EQ(chip.SelectedCommandType(), 2) << "a refused type keeps the one selected before";

    exchange(kSwitchRfOn);
    EXPECT_TRUE(chip.FieldOn());
    exchange(kSwitchRfOff);
    EXPECT_FALSE(chip.FieldOn());

    // From here the chip reports status 03 for a field switch. The field was switched off just
    // before, so finding it off afterwards proves that the command had no effect.
    chip.SetSwitchRfStatus(0x03);
    EXPECT_EQ(
        exchange(kSwitchRfOn),
        (std::vector<Bytes>{kAck, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x07, 0x03, 0x1F, 0x00}}));
    EXPECT_FALSE(chip.FieldOn()) << "a refused switch leaves the field off";
    // The status stays as set until changed, so it is put back to zero and the field switched on.
    // Without that the reset below would have no field to turn off and its check would prove
    // nothing.
    chip.SetSwitchRfStatus(0x00);
    exchange(kSwitchRfOn);

    // The reset is followed by the host's acknowledgement, which the chip takes without a word.
    EXPECT_EQ(exchange(kReset), (std::vector<Bytes>{kAck, kResetAnswer}));
    EXPECT_TRUE(exchange(kAck).empty());
    EXPECT_FALSE(chip.FieldOn());
    EXPECT_EQ(chip.SelectedCommandType(), 0);
    EXPECT_EQ(chip.HostWrites().back().kind, HostWriteKind::Ack);
    // The reset clears the field and the selected type but not the configured identity: the status
    // byte is still 5A.
    EXPECT_EQ(exchange(kGetStatus), (std::vector<Bytes>{kAck, kGetStatusAnswer}));
}

TEST(ReaderChipTest, AcknowledgesButRefusesWhatItCannotCarryOut)
{
    // All these frames have correct checksums, so the chip acknowledges them before it refuses.
    // The kind separates frames that begin with D6 and carry a command code, even an unusable one,
    // from those that do not.
    const struct
    {
        const char* name;
        Bytes frame;
        HostWriteKind kind;
    } cases[] = {
        {"unknown command",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x50, 0xDA, 0x00},
         HostWriteKind::Command},
        {"parameter on a command that takes none",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x2C, 0x00, 0xFE, 0x00},
         HostWriteKind::Command},
        {"unknown version selector",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x20, 0x62, 0xA8, 0x00},
         HostWriteKind::Command},
        {"field switch neither on nor off",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD6, 0x06, 0x02, 0x22, 0x00},
         HostWriteKind::Command},
        {"reset without its parameter",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x12, 0x18, 0x00},
         HostWriteKind::Command},
        {"answer identifier from the host",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD7, 0x2C, 0xFD, 0x00},
         HostWriteKind::NotACommand},
        {"identifier without a command code",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xD6, 0x2A, 0x00},
         HostWriteKind::NotACommand},
        {"empty normal frame", {0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}, HostWriteKind::NotACommand},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReaderChip chip(TestIdentity());
        chip.Write(c.frame);
        EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, kErrorFrame}));
        // Stops this case before the index below would reach into an empty record.
        ASSERT_EQ(chip.HostWrites().size(), 1u);
        // The record keeps the raw bytes as written along with the kind, also for frames that were
        // refused.
        EXPECT_EQ(chip.HostWrites()[0], (sim::HostWrite{c.kind, c.frame}));
        EXPECT_FALSE(chip.FieldOn());
    }
}

// Each frame arrives while the answer to a status query is still unread: a frame the chip recognises but cannot
// trust replaces that answer with a NACK, line noise leaves it alone.
TEST(ReaderChipTest, NacksChecksumFaultsAndIgnoresWhatIsNotAFrame)
{
    // Identifier, command code and 789 parameter bytes, 791 in all: one more than the longest data
    // the chip takes.
    Bytes longest = {0xD6, 0x50};
    longest.resize(791, 0x33);
    // The length checksum is judged before the size of the write. A frame one byte short with a
    // wrong length checksum is therefore a checksum fault, while the same shortage with a correct
    // one is not a frame at all.
    const struct
    {
        const char* name;
        Bytes frame;
        HostWriteKind kind;
    } cases[] = {
        {"extended, length checksum",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFD, 0xD6, 0x2C, 0xFE, 0x00},
         HostWriteKind::ChecksumFault},
        {"extended, data checksum",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFF, 0x00},
         HostWriteKind::ChecksumFault},
        {"extended, length checksum and one byte short",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFD, 0xD6, 0x2C, 0x00},
         HostWriteKind::ChecksumFault},
        {"normal, length checksum",
         {0x00, 0x00, 0xFF, 0x02, 0xFD, 0xD6, 0x2C, 0xFE, 0x00},
         HostWriteKind::ChecksumFault},
        {"normal, data checksum", {0x00, 0x00, 0xFF, 0x02, 0xFE, 0xD6, 0x2C, 0xFD, 0x00}, HostWriteKind::ChecksumFault},
        {"one byte too many",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFE, 0x00, 0x00},
         HostWriteKind::NotAFrame},
        {"one byte short",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFE},
         HostWriteKind::NotAFrame},
        {"no postamble",
         {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFE, 0x01},
         HostWriteKind::NotAFrame},
        {"no start code",
         {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x2C, 0xFE, 0x00},
         HostWriteKind::NotAFrame},
        {"extended marker alone", {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, HostWriteKind::NotAFrame},
        {"LEN 791 with checksums that add up", Extended(longest), HostWriteKind::NotAFrame},
        {"target resume byte", {0xFF}, HostWriteKind::NotAFrame},
        {"empty write", {}, HostWriteKind::NotAFrame},
        {"NACK from the host", kNack, HostWriteKind::Nack},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReaderChip chip(TestIdentity());
        chip.Write(kGetStatus);
        // Takes only the acknowledgement and leaves the status answer waiting, which is the state
        // each case needs. Without a pending answer, an ignored frame could not be told from one
        // that dropped it.
        ASSERT_EQ(chip.Read(), kAck);
        chip.Write(c.frame);
        const bool nack = c.kind == HostWriteKind::ChecksumFault;
        EXPECT_EQ(Drain(chip), (std::vector<Bytes>{nack ? kNack : kGetStatusAnswer}));
        EXPECT_EQ(chip.HostWrites().back(), (sim::HostWrite{c.kind, c.frame}));
        // The one command is the status query. The faulty frame appears among the host writes but
        // must not count as a command.
        EXPECT_EQ(chip.ReceivedCommands().size(), 1u);
    }

    // One byte shorter and the same frame is a command like any other.
    ReaderChip chip;
    // LEN is now 790, the longest accepted. Code 0x50 has no handler here, so the frame is
    // acknowledged and then refused with the error frame.
    chip.Write(Extended(Bytes(longest.begin(), longest.end() - 1)));
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, kErrorFrame}));
    // 790 data bytes less the identifier and the command code leave 788 parameters.
    EXPECT_EQ(chip.ReceivedCommands().at(0).parameters.size(), 788u);
}

TEST(ReaderChipTest, InjectedFaultSpoilsOneCommandAndOnlyTheChipsRefusalsLeaveItUndone)
{
    // Switching the field on is the probe because its effect can be seen without an answer. It
    // tells a command that was carried out but badly answered, such as AckWithoutAnswer, from one
    // that was never carried out, such as Silent. The corrupt answer ends its data with checksum
    // 23 where 22 would be right.
    const struct
    {
        ChipFault fault;
        std::vector<Bytes> frames;
        bool fieldOn;
    } cases[] = {
        {ChipFault::NackInsteadOfAck, {kNack}, false},
        {ChipFault::SecondAckInsteadOfAnswer, {kAck, kAck}, true},
        {ChipFault::Silent, {}, false},
        {ChipFault::AckWithoutAnswer, {kAck}, true},
        {ChipFault::ErrorFrame, {kAck, kErrorFrame}, false},
        {ChipFault::CorruptAnswerChecksum,
         {kAck, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0xFD, 0xD7, 0x07, 0x00, 0x23, 0x00}},
         true},
        {ChipFault::NormalFrameAnswer, {kAck, {0x00, 0x00, 0xFF, 0x03, 0xFD, 0xD7, 0x07, 0x00, 0x22, 0x00}}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.fault));
        ReaderChip chip(TestIdentity());
        chip.InjectFault(c.fault);
        chip.Write(kSwitchRfOn);
        EXPECT_EQ(Drain(chip), c.frames);
        EXPECT_EQ(chip.FieldOn(), c.fieldOn);
        // The command is recorded once under every fault, even where the field stays off, so the
        // record shows what arrived and not what was done.
        EXPECT_EQ(chip.ReceivedCommands(), (std::vector<sim::ReceivedCommand>{{0x06, {0x01}}}));

        chip.Write(kGetStatus);
        EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, kGetStatusAnswer})) << "the fault outlived its command";
    }
}

TEST(ReaderChipTest, FaultsLastTheirCountAndFollowEachOtherInOrder)
{
    ReaderChip chip(TestIdentity());
    // Two silent commands, then one normal-form answer, as the count defaults to one. The last
    // call has count zero and must add nothing; if it were taken as one, the fourth query would
    // get no frames instead of the ordinary answer.
    chip.InjectFault(ChipFault::Silent, 2);
    chip.InjectFault(ChipFault::NormalFrameAnswer);
    chip.InjectFault(ChipFault::Silent, 0);
    const std::vector<Bytes> expected[] = {{}, {}, {kAck, kGetStatusNormalAnswer}, {kAck, kGetStatusAnswer}};
    for (const auto& frames : expected)
    {
        chip.Write(kGetStatus);
        EXPECT_EQ(Drain(chip), frames);
    }

    // Five are queued so that clearing has to remove them all, not just use up the next.
    chip.InjectFault(ChipFault::NackInsteadOfAck, 5);
    chip.ClearFaults();
    chip.Write(kGetStatus);
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, kGetStatusAnswer}));
}

TEST(ReaderChipTest, AnswersInTheConfiguredFormUnlessTheAnswerOutgrowsANormalFrame)
{
    ReaderChip chip(TestIdentity());
    Bytes seen;
    // The handler keeps a copy of the parameters because a span does not own its bytes. It returns
    // only the payload; the chip puts D7 and the code 0x51 in front.
    chip.RegisterCommand(0x50, [&seen](std::span<const uint8_t> parameters) {
        seen.assign(parameters.begin(), parameters.end());
        return sim::ChipAnswer(Bytes(300, 0x44));
    });
    chip.SetAnswerFrameForm(sim::AnswerFrameForm::Normal);

    chip.Write(kGetStatus);
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, kGetStatusNormalAnswer}));

    // The parameters are 01 02, so the handler must see just these two bytes, without identifier,
    // code or checksum.
    chip.Write(Bytes{0x00, 0x00, 0xFF, 0x04, 0xFC, 0xD6, 0x50, 0x01, 0x02, 0xD7, 0x00});
    Bytes answer = {0xD7, 0x51};
    // 300 payload bytes plus D7 51 make 302, more than the single length byte of a normal frame
    // can hold, so the chip has to use the extended form despite the setting.
    answer.resize(302, 0x44);
    const std::vector<Bytes> frames = Drain(chip);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], Extended(answer));
    // Spells out the header so that the check does not rest on the Extended helper alone: 302 is
    // 0x012E, sent as 2E 01, and 2E + 01 + D1 is zero modulo 256.
    EXPECT_EQ(Bytes(frames[1].begin(), frames[1].begin() + 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x2E, 0x01, 0xD1}));
    EXPECT_EQ(seen, (Bytes{0x01, 0x02}));
}

TEST(ReaderChipTest, HostAckCancelsTheCommandInProgress)
{
    ReaderChip chip(TestIdentity());

    // Cancelled after the acknowledgement was read: the answer never comes.
    chip.Write(kGetStatus);
    ASSERT_EQ(chip.Read(), kAck);
    chip.Write(kAck);
    EXPECT_FALSE(chip.HasOutput());
    EXPECT_EQ(chip.Read(), std::nullopt);

    // Cancelled before anything was read.
    chip.Write(kGetFirmwareVersion);
    // Nothing has been read yet, so the cancel must drop the chip's own acknowledgement as well as
    // the answer.
    chip.Write(kAck);
    EXPECT_TRUE(Drain(chip).empty());

    // A chip that hung after its acknowledgement is brought back the same way.
    chip.InjectFault(ChipFault::AckWithoutAnswer);
    chip.Write(kGetStatus);
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck}));
    chip.Write(kAck);

    // A new command also drops what the host left unread of the last one.
    chip.Write(kGetStatus);
    // Written with both frames of the status query unread; only the frames of the second command
    // may come out.
    chip.Write(kGetFirmwareVersion);
    EXPECT_EQ(Drain(chip), (std::vector<Bytes>{kAck, kFirmwareVersionAnswer}));

    // Cancelled, hung and superseded commands all stay in the record, in the order they were
    // written.
    const std::vector<sim::ReceivedCommand> commands = {{0x2C, {}}, {0x20, {}}, {0x2C, {}}, {0x2C, {}}, {0x20, {}}};
    EXPECT_EQ(chip.ReceivedCommands(), commands);
    // Counts the three cancels. The host's acknowledgements are kept among the writes but are
    // absent from the commands above.
    size_t acks = 0;
    for (const sim::HostWrite& write : chip.HostWrites())
        acks += write.kind == HostWriteKind::Ack;
    EXPECT_EQ(acks, 3u);

    // Clearing empties both records together.
    chip.ClearRecord();
    EXPECT_TRUE(chip.ReceivedCommands().empty());
    EXPECT_TRUE(chip.HostWrites().empty());
}

} // namespace

// The link's transporter and port on a simulated reader: the frames it writes, the chip's ACK and reply phases
// with their time-outs, malformed frames, and the lower driver's statuses as link codes.
#include "chip_command_fixture.h"

#include "common/chip_command_set.h"
#include "core/util.h"
#include "vosk/vosk_system.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_transporter.h"

namespace
{

// The six bytes the host writes to cancel a command the chip is still working on.
// TheWaitForTheAnswer compares them with the last write, and the status test uses them as a
// harmless payload for PORT_Write.
const Bytes kAckFrame = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};

class TransporterTest : public ChipCommandTest
{
  protected:
    // The base SetUp must run first, because context_ and its device come from that fixture.
    // TRANSPORTER_Init then ties the transporter to owner_, whose voskError is where the tests
    // look for latched errors.
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        owner_.device = context_->device;
        TRANSPORTER_Init(&transporter_, &owner_);
    }

    // A chip command of the link's kind: D6, the code, its parameters.
    static Bytes Command(uint8_t code, Bytes parameters)
    {
        return Cat({{CHIP_FRAME_ID_TO_CHIP, code}, parameters});
    }

    // The cast keeps only the low 16 bits of the size, so a test command has to stay below 65536
    // bytes for the length check to see its real size.
    INT Send(const Bytes& command)
    {
        return TRANSPORTER_SendCommand(&transporter_, command.data(), USHORT(command.size()));
    }

    // The length goes in as the room available and comes back as the size of the reply. After a
    // failure data is left empty, so a test that wants to see whether the buffer was touched has
    // to call TRANSPORTER_RecvResponse itself.
    INT Receive(Bytes& data, USHORT room = 262, USHORT waitMs = 1000, ULONG ackWaitMs = 20)
    {
        data.assign(room, 0xEE);
        USHORT length = room;
        const INT result = TRANSPORTER_RecvResponse(&transporter_, waitMs, data.data(), &length, 0, ackWaitMs);
        data.resize(result == VOSK_OK ? length : 0);
        return result;
    }

    std::vector<sim::HostWrite> Writes() const { return reader_->Chip().HostWrites(); }

    CLIENT_RECORD owner_{};
    VOSK_TRANSPORTER transporter_{};
};

TEST_F(TransporterTest, CommandsGoOutAsExtendedFrames)
{
    Answer(0x60, {0x11, 0x22});
    ASSERT_EQ(Send(Command(0x60, {0x01, 0x02})), VOSK_OK);
    const std::vector<sim::HostWrite> writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].kind, sim::HostWriteKind::Command);
    // The length 4 is sent low byte first as 04 00, and FC brings those two to 0x100. Then follow
    // the four command bytes, the data checksum C7 and a closing 00. That is ten bytes around the
    // command, so 259 command bytes make the 269 expected below.
    EXPECT_EQ(writes[0].bytes, (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00, 0xFC, 0xD6, 0x60, 0x01, 0x02, 0xC7, 0x00}));
    Bytes data;
    ASSERT_EQ(Receive(data), VOSK_OK);
    // The reply begins with D7 and the command code plus one, here 0x60 + 1 = 0x61, ahead of the
    // two bytes given to Answer.
    EXPECT_EQ(data, (Bytes{0xD7, 0x61, 0x11, 0x22}));
    // The acknowledged mark is down again once the reply has been taken, so the next command
    // starts by waiting for its own ACK.
    EXPECT_EQ(transporter_.acknowledged, 0);

    // The longest command the link sends: 259 bytes in a 269-byte frame.
    Answer(0x62, {});
    ASSERT_EQ(Send(Command(0x62, Seq(257))), VOSK_OK);
    EXPECT_EQ(Writes().back().bytes.size(), 269u);
    EXPECT_EQ(Writes().back().kind, sim::HostWriteKind::Command);
    ASSERT_EQ(Receive(data), VOSK_OK);

    // One byte over the limit is refused by the send itself, and the code is both returned and
    // latched in the owner.
    const Bytes tooLong(TRANSPORTER_MAX_COMMAND + 1, 0);
    EXPECT_EQ(Send(tooLong), VOSK_ERR_DOES_NOT_FIT);
    EXPECT_EQ(owner_.voskError, VOSK_ERR_DOES_NOT_FIT);
}

// The checksum is what brings the low byte of the sum to zero. D6 + 60 + 01 + 02 = 0x139, and
// 0x100 - 0x39 = 0xC7. When the sum is already a multiple of 0x100, as with FF + 01 or no bytes at
// all, the result is 0.
TEST(TransporterChecksumTest, SumsToZero)
{
    const UCHAR bytes[] = {0xD6, 0x60, 0x01, 0x02};
    EXPECT_EQ(TRANSPORTER_Checksum(bytes, 4), 0xC7);
    EXPECT_EQ(TRANSPORTER_Checksum(bytes, 0), 0x00);
    const UCHAR wraps[] = {0xFF, 0x01};
    EXPECT_EQ(TRANSPORTER_Checksum(wraps, 2), 0x00);
}

TEST_F(TransporterTest, TheChipsMisbehaviourAsLinkCodes)
{
    struct Case
    {
        const char* name;
        // Left empty, no fault is injected and the chip answers normally.
        std::optional<sim::ChipFault> fault;
        INT result;
        bool ackWrittenBack = false;
    };
    const Case cases[] = {
        {.name = "extended answer", .result = VOSK_OK},
        {.name = "normal-frame answer", .fault = sim::ChipFault::NormalFrameAnswer, .result = VOSK_OK},
        {.name = "bad data checksum", .fault = sim::ChipFault::CorruptAnswerChecksum, .result = VOSK_ERR_BAD_FRAME},
        {.name = "error frame", .fault = sim::ChipFault::ErrorFrame, .result = VOSK_ERR_BAD_FRAME},
        {.name = "a NACK for the ACK", .fault = sim::ChipFault::NackInsteadOfAck, .result = VOSK_ERR_BAD_FRAME},
        {.name = "no ACK: send again", .fault = sim::ChipFault::Silent, .result = VOSK_ERR_NOT_ACKNOWLEDGED},
        {.name = "no answer: cancelled", .fault = sim::ChipFault::AckWithoutAnswer, .result = VOSK_ERR_TIMEOUT,
         .ackWrittenBack = true},
        // The second ACK is discarded and the transporter waits for an ACK again, which does not come.
        {.name = "a second ACK", .fault = sim::ChipFault::SecondAckInsteadOfAnswer,
         .result = VOSK_ERR_NOT_ACKNOWLEDGED},
    };
    Answer(0x60, {0x33});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        owner_.voskError = 0;
        Chip().ClearFaults();
        // Without clearing the record, the check of the last write could see one from an earlier
        // case.
        Chip().ClearRecord();
        if (c.fault)
            Chip().InjectFault(*c.fault);
        ASSERT_EQ(Send(Command(0x60, {})), VOSK_OK);
        Bytes data;
        EXPECT_EQ(Receive(data), c.result);
        if (c.result == VOSK_OK)
        {
            EXPECT_EQ(data, (Bytes{0xD7, 0x61, 0x33}));
        }
        // A time-out or a missing ACK is only returned, and the owner's voskError stays 0. The
        // other failures here are latched there as well.
        const bool latched = c.result != VOSK_OK && c.result != VOSK_ERR_TIMEOUT && c.result != VOSK_ERR_NOT_ACKNOWLEDGED;
        EXPECT_EQ(owner_.voskError, latched ? c.result : 0);
        // Only a command that was acknowledged but never answered is cancelled, so only then is an
        // ACK the last thing written. In the other cases the last write is still the command.
        EXPECT_EQ(Writes().back().kind == sim::HostWriteKind::Ack, c.ackWrittenBack);
        // Whatever the chip left behind, the next command goes through.
        Chip().ClearFaults();
        // The ACK drops whatever the chip may still be working on, and the pause gives it time to
        // do so. The mark is cleared by hand because a case that failed after the ACK could
        // otherwise pass its state to the next one.
        TRANSPORTER_SendAck(&transporter_);
        UTIL_DelayMs(5);
        transporter_.acknowledged = 0;
    }
}

TEST_F(TransporterTest, TheWaitForTheAnswer)
{
    // The chip takes 300 ms for the command: a wait of 200 ms gives up and cancels it with an ACK.
    Answer(0x60, {0x44});
    // The processing time stays set for both sends in this test, so only the wait passed to
    // Receive differs between the failure and the success.
    Chip().SetProcessingTime(0x60, Ms(300));
    ASSERT_EQ(Send(Command(0x60, {})), VOSK_OK);
    Bytes data;
    const int64_t start = machine::Now();
    EXPECT_EQ(Receive(data, 262, 200), VOSK_ERR_TIMEOUT);
    const int64_t waited = machine::Now() - start;
    EXPECT_GE(waited, Ms(200));
    // The 50 ms above the wait leave room for the ACK phase, while the bound stays below the 300
    // ms at which the answer would have come.
    EXPECT_LT(waited, Ms(250));
    EXPECT_EQ(Writes().back().bytes, kAckFrame);
    EXPECT_EQ(owner_.voskError, 0);
    // With a wait that covers it, the same command answers.
    ASSERT_EQ(Send(Command(0x60, {})), VOSK_OK);
    EXPECT_EQ(Receive(data, 262, 400), VOSK_OK);
    EXPECT_EQ(data, (Bytes{0xD7, 0x61, 0x44}));
}

TEST_F(TransporterTest, AnAnswerLargerThanTheRoomIsNotCopied)
{
    Answer(0x60, Seq(20));
    ASSERT_EQ(Send(Command(0x60, {})), VOSK_OK);
    // The reply is 2 + 20 = 22 bytes against room for 8. The 0xEE fill shows that not even the
    // first 8 bytes are copied.
    Bytes data(8, 0xEE);
    USHORT length = 8;
    EXPECT_EQ(TRANSPORTER_RecvResponse(&transporter_, 1000, data.data(), &length, 0, 20), VOSK_ERR_DOES_NOT_FIT);
    EXPECT_EQ(data, Bytes(8, 0xEE));
    EXPECT_EQ(owner_.voskError, VOSK_ERR_DOES_NOT_FIT);
}

TEST_F(TransporterTest, AFrameCutShortIsMalformed)
{
    Answer(0x60, Seq(20));
    ASSERT_EQ(Send(Command(0x60, {})), VOSK_OK);
    UCHAR kind = 9;
    // ReadFrame takes an absolute deadline in ticks, not a duration. The ACK is a frame of its own
    // and has to be read before the reply.
    ASSERT_EQ(TRANSPORTER_ReadFrame(&transporter_, OS_GetTickMs() + 100, &kind), VOSK_OK);
    EXPECT_EQ(kind, TRANSPORTER_FRAME_ACK);
    // The extended frame states 22 bytes of data; only the start of it arrives.
    reader_->InjectFault(sim::UsbCall::Read(), sim::UsbFault::Short(16));
    EXPECT_EQ(TRANSPORTER_ReadFrame(&transporter_, OS_GetTickMs() + 100, &kind), VOSK_ERR_BAD_FRAME);
    EXPECT_EQ(transporter_.receivedCount, 16);
}

TEST_F(TransporterTest, TheLowerDriversStatusesAsLinkCodes)
{
    struct Case
    {
        NTSTATUS status;
        INT read;
        // Tells whether a failed read also sets voskError, which time-outs do not. Writes need no
        // such flag, since each failed write in the table latches its code, time-outs included.
        bool readLatched;
        INT write;
    };
    const Case cases[] = {
        {STATUS_IO_TIMEOUT, VOSK_ERR_TIMEOUT, false, VOSK_ERR_TIMEOUT},
        {NTSTATUS(0xC000013FL), VOSK_ERR_TIMEOUT, false, VOSK_ERR_TIMEOUT},
        {STATUS_INVALID_PARAMETER, VOSK_ERR_BAD_FRAME, true, VOSK_ERR_BAD_FRAME},
        {STATUS_DATA_ERROR, VOSK_ERR_SHORT_REPLY, true, VOSK_ERR_SHORT_REPLY},
        {STATUS_DEVICE_PROTOCOL_ERROR, VOSK_ERR_PROTOCOL, true, VOSK_ERR_PROTOCOL},
        {STATUS_DEVICE_NOT_READY, VOSK_ERR_DEVICE, true, VOSK_ERR_DEVICE},
        {STATUS_UNSUCCESSFUL, VOSK_ERR_DEVICE, true, VOSK_ERR_DEVICE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.status);
        UCHAR buffer[16];
        // Starts at 7 so that the 0 expected after the failed read must have been written by
        // PORT_Read.
        ULONG bytes = 7;
        owner_.voskError = 0;
        reader_->InjectFault(sim::UsbCall::Read(), sim::UsbFault::Fail(c.status));
        EXPECT_EQ(PORT_Read(&owner_, buffer, sizeof(buffer), &bytes, OS_GetTickMs() + 10), c.read);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(owner_.voskError, c.readLatched ? c.read : 0);
        owner_.voskError = 0;
        reader_->InjectFault(sim::UsbCall::Write(), sim::UsbFault::Fail(c.status));
        EXPECT_EQ(PORT_Write(&owner_, kAckFrame.data(), 6, &bytes), c.write);
        EXPECT_EQ(owner_.voskError, c.write);
    }
    // A device marked gone is not reached at all.
    owner_.voskError = 0;
    context_->gone = 1;
    UCHAR buffer[8];
    ULONG bytes = 0;
    // An unchanged request count proves that both calls were turned away before anything reached
    // the reader.
    const size_t requests = reader_->Requests().size();
    EXPECT_EQ(PORT_Read(&owner_, buffer, sizeof(buffer), &bytes, 0), VOSK_ERR_DEVICE);
    EXPECT_EQ(PORT_Write(&owner_, buffer, sizeof(buffer), &bytes), VOSK_ERR_DEVICE);
    EXPECT_EQ(reader_->Requests().size(), requests);
    EXPECT_EQ(owner_.voskError, VOSK_ERR_DEVICE);
    context_->gone = 0;
    // One comparison covers all five results. C++ does not fix the order in which the operands of
    // | are evaluated, so these calls must not depend on one another.
    EXPECT_EQ(PORT_Open(&owner_) | PORT_Close(&owner_) | PORT_Cancel(&owner_) | PORT_Purge(&owner_) |
                  PORT_SetSpeed(&owner_, 424),
              VOSK_OK);
}

} // namespace

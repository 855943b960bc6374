// The chip channel: its framing, the answers it takes and refuses, the transport's pieces and errors,
// resynchronisation, recovery and the link's start, against a scripted raw device and against the simulated
// Bluetooth LE reader.
#include "ble_fixture.h"
#include "fake_raw_device.h"

#include "ble/chip_channel.h"
#include "ble/raw_device.h"

#include <gtest/gtest.h>

namespace
{

class ChipChannelTest : public BleTest
{
  protected:
    ChipChannelTest() { channel_.SetUp(&device_); }

    // One exchange of `payload` (D6 first); the answer's offset and length.
    ChipStatus Run(const Bytes& payload, uint32_t* offset = nullptr, uint32_t* length = nullptr,
                   uint32_t timeout = 1000)
    {
        std::copy(payload.begin(), payload.end(), frame_.begin() + 8);
        uint32_t at = 0, got = 0;
        const ChipStatus status = channel_.Exchange(frame_, uint32_t(payload.size()), at, got, timeout);
        if (offset != nullptr)
            *offset = at;
        if (length != nullptr)
            *length = got;
        return status;
    }

    FakeRawDevice device_;
    ChipChannel channel_;
    ChipFrameBuffer frame_{};
};

TEST_F(ChipChannelTest, EveryPayloadGoesOutExtendedAndLengthsOutsideTheRangeAreRefusedUnsent)
{
    device_.Respond([](const Bytes&) { return AckAndAnswer({0xD7, 0x21, 0x00, 0x01}); });
    ASSERT_EQ(Run({0xD6}), ChipOk);
    const Bytes one = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xD6, 0x2A, 0x00};
    EXPECT_EQ(device_.Writes().front(), one);

    Bytes longest(kChipPayloadMax, 0x11);
    longest[0] = 0xD6;
    ASSERT_EQ(Run(longest), ChipOk);
    const std::vector<Bytes> writes = device_.Writes();
    // 1,013 bytes in 20-byte pieces.
    ASSERT_EQ(writes.size(), 1u + 51u);
    EXPECT_EQ(Bytes(writes[1].begin(), writes[1].begin() + 8), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xEB, 0x03, 0x12}));
    EXPECT_EQ(writes.back().size(), 13u);
    EXPECT_EQ(writes.back().back(), 0x00);

    for (const uint32_t length : {0u, kChipPayloadMax + 1})
    {
        uint32_t at = 0, got = 0;
        EXPECT_EQ(channel_.Exchange(frame_, length, at, got, 1000), ChipBadArgument) << length;
    }
    EXPECT_EQ(device_.Writes().size(), 52u);
    ChipChannel unset;
    uint32_t at = 0, got = 0;
    EXPECT_EQ(unset.Exchange(frame_, 2, at, got, 1000), ChipBadArgument);
    EXPECT_EQ(unset.SendAck(), ChipBadArgument);
    EXPECT_EQ(unset.Resync(), ChipBadArgument);
}

TEST_F(ChipChannelTest, AnswersAreTakenWithOrWithoutAcknowledgementAndCheckedByTheirTrailer)
{
    const Bytes payload = {0xD7, 0x07, 0x00};
    struct Case
    {
        const char* name;
        std::vector<Bytes> reader;
        ChipStatus status = ChipOk;
        uint32_t offset = 8;
        uint32_t length = 3;
    };
    Bytes wrongLengthCheck = ChipAnswerFrame(payload);
    wrongLengthCheck[7] ^= 0x55;
    Bytes wrongChecksum = ChipAnswerFrame(payload);
    wrongChecksum[11] ^= 0x01;
    Bytes wrongPostamble = ChipAnswerFrame(payload);
    wrongPostamble.back() = 0x01;
    Bytes tooLong = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xEC, 0x03, 0x11};
    const Case cases[] = {
        {.name = "acknowledged", .reader = AckAndAnswer(payload)},
        {.name = "no acknowledgement", .reader = {ChipAnswerFrame(payload)}},
        {.name = "normal frame", .reader = {kAckFrameBytes, {0x00, 0x00, 0xFF, 0x03, 0xFD, 0xD7, 0x07, 0x00, 0x22, 0x00}},
         .offset = 5},
        {.name = "extended, wrong length checksum", .reader = {kAckFrameBytes, wrongLengthCheck}},
        {.name = "wrong data checksum", .reader = {kAckFrameBytes, wrongChecksum}, .status = ChipBadAnswer},
        {.name = "wrong postamble", .reader = {kAckFrameBytes, wrongPostamble}, .status = ChipBadAnswer},
        {.name = "normal, wrong length checksum", .reader = {{0x00, 0x00, 0xFF, 0x03, 0xFC, 0xD7, 0x07, 0x00, 0x22, 0x00}},
         .status = ChipBadAnswer},
        {.name = "no start code", .reader = {kAckFrameBytes, {0x00, 0xFF, 0x00, 0x03, 0xFD, 0xD7}}, .status = ChipBadAnswer},
        {.name = "longer than any payload", .reader = {kAckFrameBytes, tooLong}, .status = ChipBadAnswer},
        {.name = "silence", .reader = {}, .status = ChipTimeout},
    };
    for (const Case& c : cases)
    {
        device_.Respond([&](const Bytes&) { return c.reader; });
        uint32_t offset = 0, length = 0;
        EXPECT_EQ(Run({0xD6, 0x06, 0x00}, &offset, &length, 200), c.status) << c.name;
        if (c.status == ChipOk)
        {
            EXPECT_EQ(offset, c.offset) << c.name;
            EXPECT_EQ(length, c.length) << c.name;
            EXPECT_EQ(Bytes(frame_.begin() + offset, frame_.begin() + offset + length), payload) << c.name;
        }
    }
}

TEST_F(ChipChannelTest, AnAnswerInPiecesIsReadUntilItIsWholeOrTheTimeOutPasses)
{
    Bytes answer = ChipAnswerFrame(Bytes(60, 0x5A));
    std::vector<Bytes> pieces = {kAckFrameBytes};
    for (size_t at = 0; at < answer.size(); at += 20)
        pieces.emplace_back(answer.begin() + long(at), answer.begin() + long(std::min(answer.size(), at + 20)));
    device_.Respond([&](const Bytes&) { return std::vector<Bytes>{}; });
    // One piece every 15 ms: the whole frame is there after 60 ms.
    const int64_t start = machine::Now();
    std::copy_n(Bytes{0xD6, 0x20}.begin(), 2, frame_.begin() + 8);
    device_.Arrive(pieces, 0, Ms(15));
    uint32_t offset = 0, length = 0;
    ASSERT_EQ(channel_.Exchange(frame_, 2, offset, length, 1000), ChipOk);
    EXPECT_EQ(length, 60u);
    EXPECT_GE(machine::Now() - start, Ms(60));
    // The frame's last piece never comes.
    pieces.pop_back();
    device_.Arrive(pieces, 0, Ms(15));
    EXPECT_EQ(channel_.Exchange(frame_, 2, offset, length, 300), ChipTimeout);
}

TEST_F(ChipChannelTest, TransportRefusalsAreTimeOutsOnlyWhenTheDeviceSaysSo)
{
    struct Case
    {
        RwErrorNumber writeError = 0;
        RwErrorNumber readError = 0;
        ChipStatus status;
    };
    const Case cases[] = {
        {.writeError = RwErrWriteRefused, .status = ChipTransportFailure},
        {.writeError = RwErrBusy, .status = ChipTimeout},
        {.readError = RwErrTimeout, .status = ChipTimeout},
        {.readError = RwErrCancelled, .status = ChipTransportFailure},
    };
    for (const Case& c : cases)
    {
        device_.writeError = c.writeError;
        device_.readError = c.readError;
        EXPECT_EQ(Run({0xD6, 0x20}), c.status) << c.writeError << "/" << c.readError;
    }
}

TEST_F(ChipChannelTest, CommandCopiesTheAnswerAndCutsOneLongerThanItsCapacity)
{
    device_.Respond([](const Bytes&) { return AckAndAnswer({0xD7, 0x25, 1, 2, 3, 4}); });
    const Bytes payload = {0xD6, 0x24};
    uint8_t answer[4] = {};
    uint32_t length = 0;
    EXPECT_EQ(channel_.Command(payload.data(), 2, 4, answer, &length, 1000), ChipAnswerTooLong);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(answer, answer + 4), (Bytes{0xD7, 0x25, 1, 2}));
    uint8_t room[8] = {};
    EXPECT_EQ(channel_.Command(payload.data(), 2, 8, room, &length, 1000), ChipOk);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(channel_.Command(payload.data(), 0, 8, room, &length, 1000), ChipBadArgument);
    EXPECT_EQ(channel_.Command(nullptr, 2, 8, room, &length, 1000), ChipBadArgument);
}

TEST_F(ChipChannelTest, ResyncEndsOnlyAfterTheReaderStaysSilentForItsReadTime)
{
    // Noise every 500 ms for 2 s after the acknowledgement: the resync ends 2.8 s after the last of it.
    const int64_t start = machine::Now();
    device_.Arrive({{0x01}, {0x02}, {0x03}, {0x04}, {0x05}}, Ms(100), Ms(500));
    ASSERT_EQ(channel_.Resync(), ChipOk);
    EXPECT_GE(machine::Now() - start, Ms(2100 + 2800));
    const std::vector<Bytes> writes = device_.Writes();
    ASSERT_EQ(writes.size(), 51u + 1u);
    EXPECT_EQ(writes.back(), kAckFrameBytes);
}

TEST_F(ChipChannelTest, RecoveryResyncsOnlyAReaderThatDidNotAnswerTheStatusRead)
{
    const Bytes status = {0xD7, 0x29, 0, 0, 0, 0, 0, 0, 0, 0x0F};
    struct Case
    {
        const char* name;
        std::vector<Bytes> answer;
        bool resynced;
    };
    Bytes broken = ChipAnswerFrame(status);
    broken[broken.size() - 2] ^= 0xFF;
    const Case cases[] = {
        {"answered", AckAndAnswer(status), false},
        {"answered with a broken frame", {kAckFrameBytes, broken}, false},
        {"silent", {}, true},
    };
    for (const Case& c : cases)
    {
        FakeRawDevice device;
        ChipChannel channel;
        channel.SetUp(&device);
        device.Respond([&](const Bytes& payload) {
            return payload == Bytes{0xD6, 0x28} ? c.answer : std::vector<Bytes>{};
        });
        EXPECT_EQ(channel.Recover(), ChipOk) << c.name;
        EXPECT_EQ(device.Writes().size() > 2, c.resynced) << c.name;
        EXPECT_GE(device.Clears(), 1u) << c.name;
    }
}

TEST_F(ChipChannelTest, StartLinkAsksForTheLinkCommandTypeOnlyWhenTheChipOffersIt)
{
    for (const uint8_t types : {0x07, 0x0F})
    {
        FakeRawDevice device;
        ChipChannel channel;
        channel.SetUp(&device);
        device.Respond([&](const Bytes& payload) {
            if (payload == Bytes{0xD6, 0x28})
                return AckAndAnswer({0xD7, 0x29, 0, 0, 0, 0, 0, 0, 0, types});
            return AckAndAnswer({0xD7, 0x2B, 0x00});
        });
        EXPECT_EQ(channel.StartLink(1000), types == 0x0F ? ChipOk : ChipNoMatch);
        const std::vector<Bytes> payloads = device.Payloads();
        EXPECT_EQ(payloads.back(), types == 0x0F ? (Bytes{0xD6, 0x2A, 0x03}) : (Bytes{0xD6, 0x28}));
    }
}

// The channel over the raw device and the simulated reader: the link's own framing and timing.
TEST_F(BleTest, ChannelRunsChipCommandsOverTheRawDeviceAndTheSimulatedReader)
{
    sim::BleReader& reader = AddReader(0x0A1B2C3D4E5F);
    Tolvar device;
    RwErrorNumber error = 0;
    const Time deadline(1000);
    ASSERT_TRUE(device.Open({0, &deadline}, error));
    ASSERT_TRUE(device.Lock(deadline, error));
    ChipChannel channel;
    channel.SetUp(&device);
    EXPECT_EQ(channel.StartLink(2400), ChipOk);
    uint16_t version = 0;
    EXPECT_EQ(channel.GetFirmwareVersion(&version, 1000), ChipOk);
    EXPECT_EQ(version, reader.Chip().Identity().firmwareVersion);
    EXPECT_NE(channel.lastGoodExchange, 0u);
    EXPECT_EQ(reader.Chip().SelectedCommandType(), 3);
    // A resync's zeros and acknowledgement leave the chip ready for the next command.
    EXPECT_EQ(channel.Resync(), ChipOk);
    EXPECT_EQ(channel.GetFirmwareVersion(&version, 1000), ChipOk);
    ASSERT_TRUE(device.Unlock(error));
    ASSERT_TRUE(device.Close(error));
}

} // namespace

// The card exchange and the Qantor commands: against Qantor cards on the simulated field behind the Bluetooth LE
// reader (the same card models as the USB reader's), and the chip's answers a card cannot produce from a scripted
// reader.
#include "ble_fixture.h"
#include "fake_raw_device.h"

#include "ble/card_transport.h"
#include "ble/raw_device.h"
#include "sim/rf/card_field.h"
#include "sim/rf/qantor_card.h"

#include <gtest/gtest.h>

namespace
{

constexpr uint32_t kCardMs = 100;
const QantorPollingRecord kAnySystem = {0xFF, 0xFF, 0x00, 0x0F};
const uint8_t kService[] = {0x09, 0x10};         // 1009: read/write, 16 blocks
const uint8_t kReadOnlyService[] = {0x0B, 0x10}; // 100B

// A reader with a field in front of it, its link open and held, the channel and the card transport set up.
class CardTest : public BleTest
{
  protected:
    void SetUp() override
    {
        reader_ = &AddReader(0x0A1B2C3D4E5F);
        reader_->Chip().SetRfField(field_);
        RwErrorNumber error = 0;
        const Time deadline(1000);
        ASSERT_TRUE(device_.Open({0, &deadline}, error));
        ASSERT_TRUE(device_.Lock(deadline, error));
        channel_.SetUp(&device_);
        transport_.SetUp(&channel_);
        ASSERT_EQ(channel_.ApplyStartupSettings(ProvisionedAccessKeys(), 2400), ChipOk);
    }
    void TearDown() override
    {
        RwErrorNumber error = 0;
        device_.Unlock(error);
        device_.Close(error);
    }
    std::shared_ptr<sim::rf::QantorCard> Place(const QantorId& idm, uint8_t slot)
    {
        sim::rf::QantorConfig config;
        config.idm = idm;
        auto card = std::make_shared<sim::rf::QantorCard>(config);
        card->SetPollSlot(slot);
        field_->Place(card);
        return card;
    }

    sim::BleReader* reader_ = nullptr;
    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    Tolvar device_;
    ChipChannel channel_;
    CardTransport transport_;
};

const QantorId kFirst = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const QantorId kSecond = {0x01, 0x2E, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

TEST_F(CardTest, APollFindsEveryCardInItsTimeSlotUpToTheMaximum)
{
    Place(kFirst, 1);
    Place(kSecond, 4);
    QantorCardFound cards[4];
    uint32_t found = 0;
    ASSERT_EQ(CardTransport::Poll(&channel_, kAnySystem, 4, &found, cards, 2000), ChipOk);
    ASSERT_EQ(found, 2u);
    EXPECT_EQ(cards[0].idm, kFirst);
    EXPECT_EQ(cards[1].idm, kSecond);
    EXPECT_FALSE(cards[0].hasRequestData);
    EXPECT_EQ(cards[0].pmm, sim::rf::QantorConfig{}.pmm);
    // Room for one: the first, and 17 with the count.
    found = 0;
    EXPECT_EQ(CardTransport::Poll(&channel_, kAnySystem, 1, &found, cards, 2000), ChipAnswerTooLong);
    EXPECT_EQ(found, 1u);
    // Request code 1 asks for the system code: the 20-byte answer carries it as request data.
    const QantorPollingRecord systemCode = {0x8A, 0x5C, 0x01, 0x0F};
    ASSERT_EQ(CardTransport::Poll(&channel_, systemCode, 4, &found, cards, 2000), ChipOk);
    ASSERT_EQ(found, 2u);
    EXPECT_TRUE(cards[1].hasRequestData);
    EXPECT_EQ(cards[1].requestData, (std::array<uint8_t, 2>{0x8A, 0x5C}));
    // Both in the one slot of a poll that offers no other: they collide and nothing arrives whole.
    EXPECT_EQ(CardTransport::Poll(&channel_, {0xFF, 0xFF, 0x00, 0x00}, 4, &found, cards, 2000), ChipFailure);
    // Nobody of that system: the chip's time-out.
    const QantorPollingRecord otherSystem = {0x12, 0x34, 0x00, 0x00};
    EXPECT_EQ(CardTransport::Poll(&channel_, otherSystem, 4, &found, cards, 2000), ChipTimeout);
}

TEST_F(CardTest, RequestServiceRequestResponseAndBlocksWrittenAndReadBack)
{
    auto card = Place(kFirst, 0);
    const uint8_t nodes[] = {0x09, 0x10, 0x08, 0x12};
    uint16_t versions[2] = {};
    ASSERT_EQ(QantorRequestService(transport_, kFirst, 2, nodes, versions, kCardMs), ChipOk);
    EXPECT_EQ(versions[0], 0x0001);
    EXPECT_EQ(versions[1], 0x0002);
    uint8_t mode = 0xFF;
    ASSERT_EQ(QantorRequestResponse(transport_, kFirst, &mode, kCardMs), ChipOk);
    EXPECT_EQ(mode, 0);

    // Blocks 1 and 3: a 2-byte and a 3-byte element.
    const uint8_t list[] = {0x80, 0x01, 0x00, 0x03, 0x00};
    uint8_t data[32];
    for (int i = 0; i < 32; ++i)
        data[i] = uint8_t(i);
    uint8_t flag1 = 0xEE, flag2 = 0xEE;
    ASSERT_EQ(QantorWriteWithoutEncryption(transport_, kFirst, 1, kService, 2, list, data, &flag1, &flag2, kCardMs),
              ChipOk);
    EXPECT_EQ(flag1, 0);
    EXPECT_EQ(card->Block(0x1009, 3)[15], 31);
    uint8_t back[32] = {};
    ASSERT_EQ(QantorReadWithoutEncryption(transport_, kFirst, 1, kService, 2, list, back, &flag1, &flag2, kCardMs),
              ChipOk);
    EXPECT_EQ(Bytes(back, back + 32), Bytes(data, data + 32));

    // A read-only service refuses the write with its status flags, which are reported.
    EXPECT_EQ(QantorWriteWithoutEncryption(transport_, kFirst, 1, kReadOnlyService, 1, std::span(list, 2), data,
                                           &flag1, &flag2, kCardMs),
              ChipCardStatus);
    EXPECT_NE(flag1, 0);
    EXPECT_EQ(flag2, sim::rf::kQantorReadOnly);
    // Another card's IDm: nobody answers.
    EXPECT_EQ(QantorRequestResponse(transport_, kSecond, &mode, kCardMs), ChipTimeout);
}

TEST_F(CardTest, CardAnswersThatDoNotMatchTheirRequestAreRefused)
{
    auto card = Place(kFirst, 0);
    uint8_t mode = 0;
    card->InjectQantorFault(sim::rf::QantorFault::WrongIdm);
    EXPECT_EQ(QantorRequestResponse(transport_, kFirst, &mode, kCardMs), ChipBadAnswer);
    card->InjectQantorFault(sim::rf::QantorFault::WrongCode);
    EXPECT_EQ(QantorRequestResponse(transport_, kFirst, &mode, kCardMs), ChipBadAnswer);
    ASSERT_EQ(QantorRequestResponse(transport_, kFirst, &mode, kCardMs), ChipOk);

    // Lists that run past what they were given, and arguments out of range, are refused before the card.
    const uint8_t shortList[] = {0x00, 0x03};
    uint8_t data[16] = {};
    uint8_t flag1 = 0, flag2 = 0;
    const uint64_t exchanges = field_->ExchangeCount();
    EXPECT_EQ(QantorReadWithoutEncryption(transport_, kFirst, 1, kService, 1, shortList, data, &flag1, &flag2, kCardMs),
              ChipBadArgument);
    EXPECT_EQ(QantorReadWithoutEncryption(transport_, kFirst, 1, kService, 15, shortList, data, &flag1, &flag2, kCardMs),
              ChipBadArgument);
    uint16_t versions[33] = {};
    EXPECT_EQ(QantorRequestService(transport_, kFirst, 33, data, versions, kCardMs), ChipBadArgument);
    EXPECT_EQ(field_->ExchangeCount(), exchanges);
    CardTransport unset;
    EXPECT_EQ(QantorRequestResponse(unset, kFirst, &mode, kCardMs), ChipBadArgument);
}

TEST(CardTransport, TheChannelTimeOutCoversTheFrameOnTheLinkAndTheBlockListsAreWalkedElementByElement)
{
    EXPECT_EQ(CardChannelTimeout(0, 17, 800), 14424u);
    EXPECT_EQ(CardChannelTimeout(12, 17, 800), 1146u);
    EXPECT_EQ(CardChannelTimeout(0, 1, 0), 12928u);
    EXPECT_EQ(CardChannelTimeout(0, 254, 0), 23928u);
    EXPECT_EQ(CardChannelTimeout(0, 1, 0xFFFFF000), kChipNoLimit);

    const uint8_t mixed[] = {0x80, 0x01, 0x00, 0x02, 0x00, 0x81, 0x07};
    EXPECT_EQ(QantorBlockListLength(mixed, 3), 7u);
    EXPECT_EQ(QantorBlockListLength(mixed, 4), std::nullopt);
    EXPECT_EQ(QantorBlockListLength(std::span(mixed, 4), 2), std::nullopt);
    EXPECT_EQ(QantorBlockListLength({}, 0), 0u);
}

// The chip's card-exchange answers, from a scripted reader.
class RfCommunicateTest : public BleTest
{
  protected:
    RfCommunicateTest()
    {
        channel_.SetUp(&device_);
        transport_.SetUp(&channel_);
    }
    // The chip's answer: RF status, whole bytes, the card's frame.
    void Answer(uint32_t status, const Bytes& card, uint8_t validBits = 0x08)
    {
        Bytes answer = {0xD7, 0x05, uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16),
                        uint8_t(status >> 24), validBits};
        answer.insert(answer.end(), card.begin(), card.end());
        device_.Respond([answer](const Bytes& payload) {
            return payload[1] == 0x04 ? AckAndAnswer(answer) : AckAndAnswer({0xD7, 0x29, 0, 0, 0, 0, 0, 0, 0, 0});
        });
    }
    FakeRawDevice device_;
    ChipChannel channel_;
    CardTransport transport_;
};

TEST_F(RfCommunicateTest, TheRfStatusDecidesTheResultAfterTheCardsAnswerIsCopied)
{
    struct Case
    {
        uint32_t status;
        ChipStatus result;
    };
    const Case cases[] = {
        {0x0000, ChipOk},           {0x0080, ChipTimeout},    {0x0200, ChipTimeout},   {0x0800, ChipTimeout},
        {0x0400, ChipRfAuthentication}, {0x1400, ChipRfAuthentication}, {0x0002, ChipRfError},
        {0x0004, ChipRfError},      {0x1000, ChipStatusNine}, {0x0008, ChipFailure},
    };
    const Bytes card = {0x04, 0xAA, 0xBB, 0xCC};
    for (const Case& c : cases)
    {
        Answer(c.status, card);
        uint8_t answer[8] = {};
        uint32_t length = 0;
        EXPECT_EQ(channel_.RfCommunicate(card.data() + 1, 3, sizeof(answer), answer, &length, true, 50, 1000), c.result)
            << std::hex << c.status;
        EXPECT_EQ(length, 3u) << std::hex << c.status;
        EXPECT_EQ(answer[2], 0xCC) << std::hex << c.status;
    }
}

TEST_F(RfCommunicateTest, TheChipTimeOutFieldTheLengthByteAndAnswersOfTheWrongShape)
{
    Answer(0, {0x03, 0x11, 0x22});
    uint8_t answer[8] = {};
    uint32_t length = 0;
    const uint8_t data[] = {0x11, 0x22};
    ASSERT_EQ(channel_.RfCommunicate(data, 2, sizeof(answer), answer, &length, true, 7000, 1000), ChipOk);
    EXPECT_EQ(device_.Payloads().back(), (Bytes{0xD6, 0x04, 0xFF, 0xFF, 0x03, 0x11, 0x22}));
    ASSERT_EQ(channel_.RfCommunicate(data, 2, sizeof(answer), answer, &length, false, 100, 1000), ChipOk);
    EXPECT_EQ(device_.Payloads().back(), (Bytes{0xD6, 0x04, 0xE8, 0x03, 0x11, 0x22}));
    EXPECT_EQ(length, 3u);
    // No answer buffer: the chip is told not to listen, and nothing is taken.
    ASSERT_EQ(channel_.RfCommunicate(data, 2, 0, nullptr, &length, false, 100, 1000), ChipOk);
    EXPECT_EQ(device_.Payloads().back(), (Bytes{0xD6, 0x04, 0x00, 0x00, 0x11, 0x22}));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(channel_.RfCommunicate(data, 2, sizeof(answer), answer, &length, true, 0, 1000), ChipTimeout);
    EXPECT_EQ(channel_.RfCommunicate(data, 290, sizeof(answer), answer, &length, true, 10, 1000), ChipBadArgument);

    // A length byte that lies, bits that are not whole bytes, an answer longer than the room.
    Answer(0, {0x05, 0x11, 0x22});
    EXPECT_EQ(channel_.RfCommunicate(data, 2, sizeof(answer), answer, &length, true, 100, 1000), ChipBadAnswer);
    Answer(0, {0x03, 0x11, 0x22}, 0x04);
    EXPECT_EQ(channel_.RfCommunicate(data, 2, sizeof(answer), answer, &length, true, 100, 1000), ChipBadAnswer);
    Answer(0, Bytes(12, 0x0C));
    EXPECT_EQ(channel_.RfCommunicate(data, 2, 8, answer, &length, false, 100, 1000), ChipAnswerTooLong);
    EXPECT_EQ(length, 12u);
}

TEST_F(RfCommunicateTest, PollRecordsCountOnlyWhenTheyLieWhollyInsideTheAnswer)
{
    Bytes record = {18, 0x01};
    record.insert(record.end(), kFirst.begin(), kFirst.end());
    record.insert(record.end(), 8, 0x10);
    struct Case
    {
        const char* name;
        Bytes answer;
        ChipStatus status;
        uint32_t found;
    };
    Bytes withData = record;
    withData[0] = 20;
    withData.insert(withData.end(), {0x00, 0x83});
    Bytes nineteen = record;
    nineteen[0] = 19;
    nineteen.push_back(0x00);
    Bytes second = record;
    std::copy(kSecond.begin(), kSecond.end(), second.begin() + 2);
    Bytes cutShort = record;
    cutShort.insert(cutShort.end(), {20, 0x01, 0x02});
    Bytes overrun = withData;
    overrun.pop_back();
    const Case cases[] = {
        {"one", record, ChipOk, 1},
        {"two", Join({record, second}), ChipOk, 2},
        {"with request data", withData, ChipOk, 1},
        {"length byte 19", nineteen, ChipBadAnswer, 0},
        {"a second record cut short", cutShort, ChipOk, 1},
        {"a record running past the answer", overrun, ChipBadAnswer, 0},
        {"shorter than one record", Bytes(record.begin(), record.begin() + 17), ChipBadAnswer, 0},
    };
    for (const Case& c : cases)
    {
        Answer(0, c.answer);
        QantorCardFound cards[2];
        uint32_t found = 0;
        EXPECT_EQ(CardTransport::Poll(&channel_, kAnySystem, 2, &found, cards, 1000), c.status) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
        if (c.name == std::string("with request data"))
        {
            EXPECT_EQ(cards[0].requestData, (std::array<uint8_t, 2>{0x00, 0x83}));
        }
        if (c.found == 2)
        {
            EXPECT_EQ(cards[1].idm, kSecond) << c.name;
        }
    }
    // Room for one card of two: the first, and 17 with the count.
    Answer(0, Join({record, second}));
    QantorCardFound one[1];
    uint32_t found = 0;
    EXPECT_EQ(CardTransport::Poll(&channel_, kAnySystem, 1, &found, one, 1000), ChipAnswerTooLong);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(one[0].idm, kFirst);
}

TEST_F(RfCommunicateTest, AReadBuildsItsFrameFromTheWalkedListAndWantsExactlyTheBlocksAskedFor)
{
    uint8_t services[32];
    for (int i = 0; i < 32; ++i)
        services[i] = uint8_t(i);
    uint8_t list[42];
    for (int i = 0; i < 14; ++i)
    {
        list[3 * i] = 0x00;
        list[3 * i + 1] = uint8_t(i);
        list[3 * i + 2] = 0x00;
    }
    Bytes answer = {0x07};
    answer.insert(answer.end(), kFirst.begin(), kFirst.end());
    answer.insert(answer.end(), {0x00, 0x00, 13});
    answer.insert(answer.end(), 16 * 14, 0x5A);
    Answer(0, [&] {
        Bytes card = {uint8_t(answer.size() + 1)};
        card.insert(card.end(), answer.begin(), answer.end());
        return card;
    }());
    uint8_t blocks[16 * 14];
    uint8_t flag1 = 0, flag2 = 0;
    // The card says 13 blocks for 14 asked: refused.
    EXPECT_EQ(QantorReadWithoutEncryption(transport_, kFirst, 16, services, 14, list, blocks, &flag1, &flag2, kCardMs),
              ChipBadAnswer);
    const Bytes frame = device_.Payloads().back();
    // D6 04, the time-out, the card frame's length byte and its 85 bytes.
    ASSERT_EQ(frame.size(), 4u + 1 + 85);
    EXPECT_EQ(frame[4], 86);
    EXPECT_EQ(frame[5], 0x06);
}

} // namespace

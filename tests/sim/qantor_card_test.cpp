// The simulated Qantor card: byte-exact answers to each command, the frames it ignores, block memory with status
// flags, polling in time slots with several cards, the rate and protocol it listens on, and its injected faults.
// Protocol cases talk to the card directly (frame in, frame out); the air cases go through the chip and the field.
#include "sim/rf/qantor_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/qantor_nfc_dep_target.h"

#include "rf_test_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::Idm;
using sim::rf::QantorAccess;
using sim::rf::QantorBlock;
using sim::rf::QantorCard;
using sim::rf::QantorConfig;
using sim::rf::QantorFault;

const Idm kIdm = {0x03, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED};
const Bytes kPmm = {0x00, 0x31, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};

// Two systems, so that the sub-identifier in the IDm's high nibble matters; services with distinct key versions.
QantorConfig TestConfig()
{
    QantorConfig config;
    config.idm = kIdm;
    config.systems = {{0x8A5C,
                       {{0x1009, 16, QantorAccess::ReadWrite, 0x0102},
                        {0x100B, 4, QantorAccess::ReadOnly, 0x0304},
                        {0x1208, 4, QantorAccess::KeyRequired, 0x0506}}},
                      {0x12FC, {{0x2009, 2, QantorAccess::ReadWrite, 0x0708}}}};
    return config;
}

Bytes IdmBytes(uint8_t system = 0)
{
    Bytes idm(kIdm.begin(), kIdm.end());
    idm[0] = static_cast<uint8_t>(system << 4 | (idm[0] & 0x0F));
    return idm;
}

// LEN, code, IDm, parameters.
Bytes CardFrame(uint8_t code, const Bytes& parameters, const Bytes& idm = IdmBytes())
{
    Bytes frame = {0x00, code};
    frame.insert(frame.end(), idm.begin(), idm.end());
    frame.insert(frame.end(), parameters.begin(), parameters.end());
    frame[0] = static_cast<uint8_t>(frame.size());
    return frame;
}

Bytes CardReply(uint8_t code, const Bytes& data, const Bytes& idm = IdmBytes())
{
    return CardFrame(static_cast<uint8_t>(code + 1), data, idm);
}

Bytes Polling(uint16_t systemCode, uint8_t requestCode, uint8_t slots)
{
    return {0x06, 0x00, static_cast<uint8_t>(systemCode >> 8), static_cast<uint8_t>(systemCode), requestCode, slots};
}

Bytes PollingAnswer(const Bytes& requestData, const Bytes& idm = IdmBytes())
{
    Bytes data = kPmm;
    data.insert(data.end(), requestData.begin(), requestData.end());
    return CardReply(0x00, data, idm);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

QantorBlock Pattern(uint8_t seed)
{
    QantorBlock block{};
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(seed + i * 7);
    return block;
}

Bytes B(const QantorBlock& block)
{
    return Bytes(block.begin(), block.end());
}

// Read or write of blocks 0x1009/n with two-byte elements.
Bytes ReadFrame(const Bytes& serviceList, const Bytes& blockList, uint8_t blocks)
{
    return CardFrame(sim::rf::kQantorRead, Concat({serviceList, {blocks}, blockList}));
}

struct ExchangeCase
{
    std::string name;
    Bytes frame;
    Bytes answer;
};

TEST(QantorCardProtocol, AnswersEachCommandByteForByte)
{
    const std::vector<ExchangeCase> cases = {
        {"polling, no request data", Polling(0xFFFF, 0, 0), PollingAnswer({})},
        {"polling with its own system code", Polling(0x8A5C, 0, 0), PollingAnswer({})},
        {"polling, byte-wise wildcard", Polling(0xFF5C, 0, 0), PollingAnswer({})},
        {"polling for the second system answers with its sub-identifier", Polling(0x12FC, 1, 0),
         PollingAnswer({0x12, 0xFC}, IdmBytes(1))},
        {"request code 1: system code, high byte first", Polling(0xFFFF, 1, 0), PollingAnswer({0x8A, 0x5C})},
        {"request code 2: 212 kbit/s only", Polling(0xFFFF, 2, 0), PollingAnswer({0x00, 0x01})},
        {"unknown request code: no request data", Polling(0xFFFF, 7, 0), PollingAnswer({})},
        {"request response", CardFrame(0x04, {}), CardReply(0x04, {0x00})},
        {"request response to the second system", CardFrame(0x04, {}, IdmBytes(1)),
         CardReply(0x04, {0x00}, IdmBytes(1))},
        {"request service: key versions little-endian, root area 0, unknown FFFF",
         CardFrame(0x02, {0x04, 0x09, 0x10, 0x00, 0x00, 0x34, 0x12, 0x0B, 0x10}),
         CardReply(0x02, {0x04, 0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x04, 0x03})},
        {"request service sees only the addressed system's services",
         CardFrame(0x02, {0x02, 0x09, 0x20, 0x09, 0x10}, IdmBytes(1)),
         CardReply(0x02, {0x02, 0x08, 0x07, 0xFF, 0xFF}, IdmBytes(1))},
        {"request system code", CardFrame(0x0C, {}), CardReply(0x0C, {0x02, 0x8A, 0x5C, 0x12, 0xFC})},
        {"search service code 0: root area and its end", CardFrame(0x0A, {0x00, 0x00}),
         CardReply(0x0A, {0x00, 0x00, 0xFE, 0xFF})},
        {"search service code 2: the second service", CardFrame(0x0A, {0x02, 0x00}), CardReply(0x0A, {0x0B, 0x10})},
        {"search service code past the end", CardFrame(0x0A, {0x00, 0x01}), CardReply(0x0A, {0xFF, 0xFF})},
        {"set option", CardFrame(0x20, {0x00, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x00, 0x00}),
         CardReply(0x20, {0x00, 0x00})},
        {"set option with a reserved byte set", CardFrame(0x20, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         CardReply(0x20, {0xFF, sim::rf::kQantorBadParameter})},
        {"set option with size choice 2", CardFrame(0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}),
         CardReply(0x20, {0xFF, sim::rf::kQantorBadParameter})},
    };
    for (const ExchangeCase& c : cases)
    {
        QantorCard card(TestConfig());
        const auto reply = card.Respond(c.frame);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(reply->frame, c.answer) << c.name;
    }
}

TEST(QantorCardProtocol, ModeAndNodeCodeSizeFollowTheCommands)
{
    QantorCard card(TestConfig());
    card.SetMode(2);
    EXPECT_EQ(card.Respond(CardFrame(0x04, {}))->frame, CardReply(0x04, {0x02}));
    // Polling ends the authentication.
    ASSERT_TRUE(card.Respond(Polling(0xFFFF, 0, 0)));
    EXPECT_EQ(card.Respond(CardFrame(0x04, {}))->frame, CardReply(0x04, {0x00}));

    EXPECT_EQ(card.Respond(CardFrame(0x20, {0x00, 0x00, 0x00, 0x00, 0x33, 0x01, 0x00, 0x00}))->frame,
              CardReply(0x20, {0x00, 0x00}));
    EXPECT_EQ(card.NodeCodeSize(), 4);
    EXPECT_EQ(card.LastOptionExtra(), 0x33);
    // Four-byte node codes from now on: in Request Service, the root area and the read's service list.
    EXPECT_EQ(card.Respond(CardFrame(0x02, {0x02, 0x09, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}))->frame,
              CardReply(0x02, {0x02, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(card.Respond(CardFrame(0x0A, {0x00, 0x00}))->frame,
              CardReply(0x0A, {0x00, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}));
    card.SetBlock(0x1009, 1, Pattern(9));
    EXPECT_EQ(card.Respond(CardFrame(0x06, {0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x80, 0x01}))->frame,
              CardReply(0x06, Concat({{0x00, 0x00, 0x01}, B(Pattern(9))})));
    // A 2-byte service list is now malformed.
    EXPECT_FALSE(card.Respond(CardFrame(0x06, {0x01, 0x09, 0x10, 0x01, 0x80, 0x01})));
    // Size choice 0 goes back to 2 bytes.
    ASSERT_TRUE(card.Respond(CardFrame(0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));
    EXPECT_EQ(card.NodeCodeSize(), 2);
}

TEST(QantorCardProtocol, IgnoresFramesThatAreNotForIt)
{
    Bytes otherIdm = IdmBytes();
    otherIdm[7] ^= 0x01;
    Bytes lowNibble = IdmBytes();
    lowNibble[0] ^= 0x01;
    Bytes lenTooLong = CardFrame(0x04, {});
    lenTooLong[0] = 11;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"LEN not the frame length", lenTooLong},
        {"empty", {}},
        {"another card's IDm", CardFrame(0x04, {}, otherIdm)},
        {"low nibble of IDm byte 0 differs", CardFrame(0x04, {}, lowNibble)},
        {"a system the card does not have", CardFrame(0x04, {}, IdmBytes(2))},
        {"unknown command code", CardFrame(0x16, {})},
        {"polling for another system code", Polling(0x8A5D, 0, 0)},
        {"polling one byte short", {0x05, 0x00, 0xFF, 0xFF, 0x00}},
        {"request response with a parameter", CardFrame(0x04, {0x00})},
        {"request service with no nodes", CardFrame(0x02, {0x00})},
        {"request service with more nodes than sent", CardFrame(0x02, {0x02, 0x09, 0x10})},
        {"read without its block count", CardFrame(0x06, {0x01, 0x09, 0x10})},
        {"read whose block list runs short", CardFrame(0x06, {0x01, 0x09, 0x10, 0x02, 0x80, 0x00, 0x80})},
        {"read with bytes behind its block list", CardFrame(0x06, {0x01, 0x09, 0x10, 0x01, 0x80, 0x00, 0x00})},
        {"read whose three-byte element is cut", CardFrame(0x06, {0x01, 0x09, 0x10, 0x01, 0x00, 0x00})},
        {"write one data byte short", CardFrame(0x08, Concat({{0x01, 0x09, 0x10, 0x01, 0x80, 0x00}, Bytes(15, 0x11)}))},
        {"set option one byte short", CardFrame(0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const auto& [name, frame] : cases)
    {
        QantorCard card(TestConfig());
        EXPECT_FALSE(card.Respond(frame).has_value()) << name;
    }
}

TEST(QantorCardMemory, ReadsAndWritesBlocksWithStatusFlags)
{
    QantorCard card(TestConfig());
    card.SetBlock(0x100B, 3, Pattern(0x40));
    // Two services, a two-byte and a three-byte element.
    const Bytes write =
        CardFrame(0x08, Concat({{0x01, 0x09, 0x10, 0x02, 0x80, 0x02, 0x00, 0x0F, 0x00}, B(Pattern(1)), B(Pattern(2))}));
    EXPECT_EQ(card.Respond(write)->frame, CardReply(0x08, {0x00, 0x00}));
    EXPECT_EQ(card.Block(0x1009, 2), Pattern(1));
    EXPECT_EQ(card.Block(0x1009, 15), Pattern(2));

    const Bytes read = ReadFrame({0x02, 0x0B, 0x10, 0x09, 0x10}, {0x80, 0x03, 0x01, 0x0F, 0x00, 0x81, 0x02}, 3);
    EXPECT_EQ(card.Respond(read)->frame,
              CardReply(0x06, Concat({{0x00, 0x00, 0x03}, B(Pattern(0x40)), B(Pattern(2)), B(Pattern(1))})));

    // The largest read still fits one frame.
    Bytes fifteen;
    for (uint8_t block = 0; block < 15; ++block)
        fifteen.insert(fifteen.end(), {0x80, block});
    const auto big = card.Respond(ReadFrame({0x01, 0x09, 0x10}, fifteen, 15));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->frame.size(), 13u + 15 * 16);
    EXPECT_EQ(big->frame[0], big->frame.size());
}

// A Type 3 tag's blocks are read through service 000B and, on a writable tag only, written through 0009.
TEST(QantorCardMemory, Type3TagIsWrittenThroughServiceNineWhenWritable)
{
    QantorConfig config;
    config.idm = kIdm;
    const Bytes write = CardFrame(0x08, Concat({{0x01, 0x09, 0x00, 0x01, 0x80, 0x01}, B(Pattern(5))}));
    auto writable = sim::rf::MakeQantorNdefTag({}, true, 4, config);
    EXPECT_EQ(writable->Respond(write)->frame, CardReply(0x08, {0x00, 0x00}));
    EXPECT_EQ(writable->Block(sim::rf::kQantorNdefReadService, 1), Pattern(5));
    EXPECT_EQ(writable->Writes(), (std::vector<std::vector<uint16_t>>{{1}}));

    auto readOnly = sim::rf::MakeQantorNdefTag({}, false, 4, config);
    EXPECT_EQ(readOnly->Respond(write)->frame, CardReply(0x08, {0x01, sim::rf::kQantorUnknownService}));
    const Bytes direct = CardFrame(0x08, Concat({{0x01, 0x0B, 0x00, 0x01, 0x80, 0x01}, B(Pattern(5))}));
    EXPECT_EQ(readOnly->Respond(direct)->frame, CardReply(0x08, {0x01, sim::rf::kQantorReadOnly}));
    EXPECT_TRUE(readOnly->Writes().empty());
}

TEST(QantorCardMemory, RefusesWithStatusFlagsAndLeavesMemoryAlone)
{
    using namespace sim::rf;
    struct Case
    {
        std::string name;
        Bytes frame;
        uint8_t flag1;
        uint8_t flag2;
    };
    const Bytes data(16, 0xEE);
    const auto writeOf = [&](const Bytes& head, size_t blocks) {
        Bytes parameters = head;
        for (size_t i = 0; i < blocks; ++i)
            parameters.insert(parameters.end(), data.begin(), data.end());
        return CardFrame(kQantorWrite, parameters);
    };
    Bytes sixteen;
    for (uint8_t block = 0; block < 16; ++block)
        sixteen.insert(sixteen.end(), {0x80, block});
    const std::vector<Case> cases = {
        {"no service", CardFrame(kQantorRead, {0x00}), 0xFF, kQantorServiceCount},
        {"seventeen services", CardFrame(kQantorRead, {0x11}), 0xFF, kQantorServiceCount},
        {"no block", ReadFrame({0x01, 0x09, 0x10}, {}, 0), 0xFF, kQantorBlockCount},
        {"sixteen blocks in a read", ReadFrame({0x01, 0x09, 0x10}, sixteen, 16), 0xFF, kQantorBlockCount},
        {"service index past the list (second element)", ReadFrame({0x01, 0x09, 0x10}, {0x80, 0x00, 0x81, 0x00}, 2),
         0x02, kQantorServiceIndex},
        {"access mode 1", ReadFrame({0x01, 0x09, 0x10}, {0x90, 0x00}, 1), 0x01, kQantorAccessMode},
        {"service not on the card", ReadFrame({0x01, 0x09, 0x30}, {0x80, 0x00}, 1), 0x01, kQantorUnknownService},
        {"service of the other system", ReadFrame({0x01, 0x09, 0x20}, {0x80, 0x00}, 1), 0x01, kQantorUnknownService},
        {"service needing a key", ReadFrame({0x01, 0x08, 0x12}, {0x80, 0x00}, 1), 0x01, kQantorNeedsKey},
        {"block past the service (two-byte element)", ReadFrame({0x01, 0x0B, 0x10}, {0x80, 0x04}, 1), 0x01,
         kQantorBlockNumber},
        {"block past the service (three-byte element, high byte)",
         ReadFrame({0x01, 0x09, 0x10}, {0x80, 0x00, 0x00, 0x00, 0x01}, 2), 0x02, kQantorBlockNumber},
        {"write to a read-only service, after a good element",
         writeOf({0x02, 0x09, 0x10, 0x0B, 0x10, 0x02, 0x80, 0x00, 0x81, 0x00}, 2), 0x02, kQantorReadOnly},
        {"fourteen blocks in a write, refused before its list is read", writeOf({0x01, 0x09, 0x10, 0x0E}, 0), 0xFF,
         kQantorBlockCount},
    };
    for (const Case& c : cases)
    {
        QantorCard card(TestConfig());
        const auto reply = card.Respond(c.frame);
        ASSERT_TRUE(reply.has_value()) << c.name;
        EXPECT_EQ(reply->frame, CardReply(c.frame[1], {c.flag1, c.flag2})) << c.name;
        EXPECT_EQ(card.Block(0x1009, 0), QantorBlock{}) << c.name;
        EXPECT_EQ(card.Block(0x100B, 0), QantorBlock{}) << c.name;
    }
}

TEST(QantorCardProtocol, TakesTheTimeItsPmmAnnouncesPerCommandKind)
{
    // One PMm byte per kind, each different, so that a byte of the wrong kind shows. T counts 0.302 ms units; the
    // card answers in half of T, and the driver waits (T x 31 + 99) / 100 + 5 ms.
    QantorConfig config = TestConfig();
    config.pmm = {0x00, 0x31, 0x01, 0x0A, 0x13, 0x4B, 0x00, 0x07};
    struct Case
    {
        std::string name;
        Bytes frame;
        int64_t units;
    };
    const std::vector<Case> cases = {
        {"request service, 2 nodes: A 1, B 0", CardFrame(0x02, {0x02, 0x09, 0x10, 0x0B, 0x10}), 4},
        {"request response: A 2, B 1", CardFrame(0x04, {}), 3},
        {"set option: kind of request response", CardFrame(0x20, Bytes(8, 0x00)), 3},
        {"read, 2 blocks: A 3, B 1, E 1", ReadFrame({0x01, 0x09, 0x10}, {0x80, 0x00, 0x80, 0x01}, 2), 32},
        {"write, 1 block: byte 0 read as FF",
         CardFrame(0x08, Concat({{0x01, 0x09, 0x10, 0x01, 0x80, 0x00}, Bytes(16)})), 1024},
    };
    for (const Case& c : cases)
    {
        QantorCard card(config);
        const auto reply = card.Respond(c.frame);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->delay, c.units * 3'020 / 2) << c.name;
        EXPECT_LT(reply->delay, ((c.units * 31 + 99) / 100 + 5) * 10'000) << c.name;
    }
}

// The reader side of the air cases: the chip set to the Qantor protocol at a rate, with its framing items.
class QantorAirTest : public ::testing::Test, protected rftest::RfHarness
{
  protected:
    void SetQantor(uint8_t transmitRate, uint8_t receiveRate)
    {
        // Qantor protocol code 1; rate codes 1 = 212, 2 = 424 kbit/s.
        Command(CHIPCMD_SET_RF,
                {0x01, static_cast<uint8_t>(transmitRate - 1), 0x01, static_cast<uint8_t>(receiveRate - 1)});
    }
    rftest::Reply Send(const Bytes& frame, uint16_t timeout = rftest::kTimeout)
    {
        return Exchange(frame, {{4, 0}, {5, 0}}, timeout);
    }
    // The driver's default polling time-out for a slot code, in chip units.
    static uint16_t PollingTimeout(uint8_t slots)
    {
        return static_cast<uint16_t>(((slots + 1) * 13 + 25 + 9) / 10 * 10);
    }
};

TEST_F(QantorAirTest, AnswersOnlyItsProtocolAndRate)
{
    QantorConfig fast = TestConfig();
    fast.idm[7] = 0x01;
    fast.rate = 3;
    auto slow = std::make_shared<QantorCard>(TestConfig());
    auto quick = std::make_shared<QantorCard>(fast);
    field->Place(slow);
    field->Place(quick);

    SetQantor(2, 2);
    EXPECT_EQ(Send(CardFrame(0x04, {})).data, CardReply(0x04, {0x00}));
    SetQantor(3, 3);
    Bytes fastIdm(fast.idm.begin(), fast.idm.end());
    EXPECT_TRUE(Send(CardFrame(0x04, {})).Silent());
    EXPECT_EQ(Send(CardFrame(0x04, {}, fastIdm)).data, CardReply(0x04, {0x00}, fastIdm));
    // Heard at 212 but listened for at 424: nothing arrives.
    SetQantor(2, 3);
    EXPECT_TRUE(Send(CardFrame(0x04, {})).Silent());
    // Type A at 212 kbit/s carries the same bytes, but is not this technology.
    SetRates(2, 2);
    EXPECT_TRUE(Send(CardFrame(0x04, {})).Silent());

    // Power lost and back: the card keeps its rate and forgets its mode.
    slow->SetMode(1);
    SwitchField(false);
    SwitchField(true);
    SetQantor(2, 2);
    EXPECT_EQ(Send(CardFrame(0x04, {})).data, CardReply(0x04, {0x00}));
}

TEST_F(QantorAirTest, PollingSlotsStayApartAndWithinTheDriversTimeout)
{
    SetQantor(2, 2);
    auto card = std::make_shared<QantorCard>(TestConfig());
    field->Place(card);
    const int64_t answerAir =
        static_cast<int64_t>((PollingAnswer({0x00, 0x01}).size() + 2) * 9 + 2) * sim::rf::BitTime(2);
    for (uint8_t slots : {0, 1, 3, 7, 15})
    {
        card->SetPollSlot(slots);
        const rftest::Reply last = Send(Polling(0xFFFF, 2, slots), PollingTimeout(slots));
        EXPECT_EQ(last.data, PollingAnswer({0x00, 0x01})) << int(slots);
        EXPECT_EQ(card->LastPollSlot(), slots);
        card->SetPollSlot(0);
        const rftest::Reply first = Send(Polling(0xFFFF, 2, slots), PollingTimeout(slots));
        EXPECT_EQ(first.data, PollingAnswer({0x00, 0x01})) << int(slots);
        if (slots != 0)
        {
            EXPECT_EQ(last.time - first.time, slots * sim::rf::kQantorSlotTime) << int(slots);
        }
    }
    // A slot's answer ends before the next slot opens.
    EXPECT_LT(answerAir, sim::rf::kQantorSlotTime);
    // A fixed slot past the polling's last is capped to it.
    card->SetPollSlot(9);
    ASSERT_TRUE(card->Respond(Polling(0xFFFF, 0, 3)));
    EXPECT_EQ(card->LastPollSlot(), 3);
}

TEST_F(QantorAirTest, SeveralCardsShareTheSlots)
{
    // Drawn slots: within range, spread over the slots, and the same for the same IDm on every run.
    std::set<uint8_t> seen;
    QantorCard a(TestConfig());
    QantorCard twin(TestConfig());
    for (int i = 0; i < 64; ++i)
    {
        const auto reply = a.Respond(Polling(0xFFFF, 0, 7));
        ASSERT_TRUE(reply);
        EXPECT_LE(reply->slot, 7);
        EXPECT_EQ(reply->delay, sim::rf::kQantorFirstSlot + reply->slot * sim::rf::kQantorSlotTime);
        EXPECT_EQ(twin.Respond(Polling(0xFFFF, 0, 7))->slot, reply->slot);
        seen.insert(reply->slot);
    }
    EXPECT_GE(seen.size(), 6u);

    // On the field: cards in one slot collide, and a polling for one system code separates them.
    SetQantor(2, 2);
    std::vector<std::shared_ptr<QantorCard>> cards;
    for (uint8_t i = 0; i < 2; ++i)
    {
        QantorConfig config = TestConfig();
        config.idm[7] = static_cast<uint8_t>(0x10 + i);
        cards.push_back(std::make_shared<QantorCard>(config));
        cards.back()->SetPollSlot(1);
        field->Place(cards.back());
    }
    EXPECT_EQ(Send(Polling(0xFFFF, 0, 3), PollingTimeout(3)).status, sim::rf::kRfStatusCollision);
    // Only one answers a polling for the system the other does not have.
    QantorConfig other = TestConfig();
    other.idm[7] = 0x20;
    other.systems = {{0x0FE0, {}}};
    auto third = std::make_shared<QantorCard>(other);
    third->SetPollSlot(3);
    field->Place(third);
    const Bytes thirdIdm(other.idm.begin(), other.idm.end());
    const rftest::Reply alone = Send(Polling(0x0FE0, 1, 3), PollingTimeout(3));
    EXPECT_EQ(alone.data, PollingAnswer({0x0F, 0xE0}, thirdIdm));
    EXPECT_EQ(third->LastPollSlot(), 3);
}

TEST_F(QantorAirTest, InjectedFaultsSpoilTheAnswer)
{
    SetQantor(2, 2);
    auto card = std::make_shared<QantorCard>(TestConfig());
    field->Place(card);
    const Bytes good = CardReply(0x04, {0x00});
    Bytes wrongIdm = good;
    wrongIdm[9] ^= 0xFF;
    Bytes wrongCode = good;
    wrongCode[1] = 0x07;
    Bytes wrongLength = good;
    wrongLength.push_back(0x00);
    wrongLength[0] = 12;
    Bytes lenMismatch = good;
    lenMismatch[0] = 12;
    const std::vector<std::pair<QantorFault, Bytes>> cases = {{QantorFault::WrongIdm, wrongIdm},
                                                              {QantorFault::WrongCode, wrongCode},
                                                              {QantorFault::WrongLength, wrongLength},
                                                              {QantorFault::LenMismatch, lenMismatch}};
    for (const auto& [fault, spoilt] : cases)
    {
        card->InjectQantorFault(fault, 2);
        for (int i = 0; i < 2; ++i)
        {
            const rftest::Reply reply = Send(CardFrame(0x04, {}));
            EXPECT_EQ(reply.status, 0u);
            EXPECT_EQ(reply.data, spoilt) << static_cast<int>(fault);
        }
        EXPECT_EQ(Send(CardFrame(0x04, {})).data, good) << static_cast<int>(fault);
    }

    // Silence: nothing heard, and nothing done (a write that goes unheard changes no block).
    card->InjectFault(sim::rf::CardFault::Silent);
    EXPECT_TRUE(Send(CardFrame(0x08, Concat({{0x01, 0x09, 0x10, 0x01, 0x80, 0x00}, B(Pattern(5))}))).Silent());
    EXPECT_EQ(card->Block(0x1009, 0), QantorBlock{});
    // A fault for ever lasts until cleared; a slow card is not heard within a short time-out.
    card->InjectQantorFault(QantorFault::WrongCode, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Send(CardFrame(0x04, {})).data, wrongCode);
    card->ClearQantorFaults();
    card->SetAnswerDelay(50'000);
    EXPECT_TRUE(Send(CardFrame(0x04, {}), 40).Silent());
    EXPECT_EQ(Send(CardFrame(0x04, {}), 100).data, good);
}

TEST(QantorCardProtocol, AuthenticationFramingMovesTheMode)
{
    QantorCard card(TestConfig());
    const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    // Area count and code, service count and code, the challenge.
    const Bytes first =
        CardFrame(sim::rf::kQantorAuthenticate1, Concat({{0x01, 0x00, 0x00, 0x01, 0x08, 0x12}, challenge}));
    const auto one = card.Respond(first);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->frame.size(), 26u);
    EXPECT_EQ(Bytes(one->frame.begin(), one->frame.begin() + 10), Concat({{26, 0x11}, IdmBytes()}));
    EXPECT_EQ(card.Mode(), sim::rf::kQantorModeAuthenticated1);
    const auto two = card.Respond(CardFrame(sim::rf::kQantorAuthenticate2, challenge));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->frame.size(), 26u);
    EXPECT_EQ(two->frame[1], 0x13);
    EXPECT_EQ(card.Mode(), sim::rf::kQantorModeAuthenticated2);
    EXPECT_EQ(card.Respond(CardFrame(0x04, {}))->frame, CardReply(0x04, {0x02}));
    // Another system of the card: the authentication is over there.
    EXPECT_EQ(card.Respond(CardFrame(0x04, {}, IdmBytes(1)))->frame, CardReply(0x04, {0x00}, IdmBytes(1)));
    // The second step without the first, an empty list, and a challenge of the wrong length are noise.
    EXPECT_FALSE(card.Respond(CardFrame(sim::rf::kQantorAuthenticate2, challenge)));
    EXPECT_FALSE(card.Respond(CardFrame(sim::rf::kQantorAuthenticate1, Concat({{0x00, 0x01, 0x08, 0x12}, challenge}))));
    EXPECT_FALSE(card.Respond(CardFrame(sim::rf::kQantorAuthenticate1, {0x01, 0x00, 0x00, 0x01, 0x08, 0x12, 1})));
}

TEST(QantorCardProtocol, ApduWrapperGoesToTheApplication)
{
    auto tarn = sim::rf::MakeQantorTarnCard(sim::rf::kQantorTarnIcType, TestConfig());
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, sim::rf::QantorTarnApplicationName());
    const Bytes frame = Concat({{static_cast<uint8_t>(11 + select.size()), 0xC2, 0x00}, IdmBytes(), select});
    const auto reply = tarn->Respond(frame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->frame, Concat({{13, 0xC3, 0x00}, IdmBytes(), {0x90, 0x00}}));
    // The empty wrapper: an empty answer. Another card's IDm, or a card without an application: nothing.
    EXPECT_EQ(tarn->Respond(Concat({{11, 0xC2, 0x00}, IdmBytes()}))->frame, Concat({{11, 0xC3, 0x00}, IdmBytes()}));
    Bytes otherIdm = IdmBytes();
    otherIdm[7] ^= 1;
    EXPECT_FALSE(tarn->Respond(Concat({{11, 0xC2, 0x00}, otherIdm})));
    QantorCard plain(TestConfig());
    EXPECT_FALSE(plain.Respond(frame));
}

TEST(QantorCardProtocol, ExtraBlockAndLateFaults)
{
    QantorCard card(TestConfig());
    card.SetBlock(0x1009, 0, Pattern(1));
    const Bytes read = ReadFrame({0x01, 0x09, 0x10}, {0x80, 0x00}, 1);
    card.InjectQantorFault(QantorFault::ExtraBlock);
    const auto extra = card.Respond(read);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->frame, CardReply(0x06, Concat({{0x00, 0x00, 0x02}, B(Pattern(1)), B(Pattern(1))})));
    const int64_t inTime = card.Respond(read)->delay;
    card.InjectQantorFault(QantorFault::Late);
    const int64_t late = card.Respond(read)->delay;
    // The PMm's read byte 0A for one block: T = (1 + 1) x 1 + 2 + 1 = 5 units; the driver waits
    // (5 x 31 + 99) / 100 + 5 = 7 ms.
    EXPECT_EQ(inTime, 5 * 3'020 / 2);
    EXPECT_GT(late, 7 * 10'000);
}

TEST(QantorCardProtocol, NfcDepTargetAnswersAtrRequestInQantorFraming)
{
    const Idm peerIdm = {0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    sim::rf::NfcDepConfig dep;
    dep.generalBytes = {0x46, 0x66, 0x6D};
    sim::rf::QantorNfcDepTarget peer(peerIdm, dep);
    const Bytes peerBytes(peerIdm.begin(), peerIdm.end());
    // DEP before ATR: nothing.
    EXPECT_FALSE(peer.Respond(Bytes{0x04, 0xD4, 0x06, 0x80}));
    const Bytes atrReq = Concat({{0x00, 0xD4, 0x00}, peerBytes, {0x00, 0x00, 0x00, 0x00, 0x00, 0x32}});
    Bytes framed = atrReq;
    framed[0] = static_cast<uint8_t>(framed.size());
    const auto atr = peer.Respond(framed);
    ASSERT_TRUE(atr);
    EXPECT_EQ(atr->frame,
              Concat({{21, 0xD5, 0x01}, peerBytes, {0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x32}, dep.generalBytes}));
    EXPECT_TRUE(peer.Activated());
    // An attention is echoed; RLS ends the protocol.
    EXPECT_EQ(peer.Respond(Bytes{0x04, 0xD4, 0x06, 0x80})->frame, (Bytes{0x04, 0xD5, 0x07, 0x80}));
    EXPECT_EQ(peer.Respond(Bytes{0x03, 0xD4, 0x0A})->frame, (Bytes{0x03, 0xD5, 0x0B}));
    EXPECT_FALSE(peer.Activated());
    // Polling finds it as a Qantor card.
    EXPECT_EQ(peer.Respond(Polling(0xFFFF, 0, 0))->frame[2], 0x01);
    EXPECT_THROW(sim::rf::QantorNfcDepTarget{kIdm}, std::invalid_argument);
}

TEST_F(QantorAirTest, EverySlotsAnswerWithTheSeveralAnswersSetting)
{
    SetQantor(2, 2);
    std::vector<Bytes> idms;
    std::vector<std::shared_ptr<QantorCard>> cards;
    for (uint8_t i = 0; i < 3; ++i)
    {
        QantorConfig config = TestConfig();
        config.idm[7] = static_cast<uint8_t>(0x10 + i);
        idms.emplace_back(config.idm.begin(), config.idm.end());
        cards.push_back(std::make_shared<QantorCard>(config));
        cards.back()->SetPollSlot(static_cast<uint8_t>(2 - i));
        field->Place(cards.back());
    }
    const rftest::Items several = {{3, 1}, {4, 0}, {5, 0}};
    rftest::Reply reply = Exchange(Polling(0xFFFF, 0, 3), several, PollingTimeout(3));
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.data, Concat({PollingAnswer({}, idms[2]), PollingAnswer({}, idms[1]), PollingAnswer({}, idms[0])}));
    // Two in one slot are lost, the third arrives; all in one slot: the collision, and nothing.
    cards[0]->SetPollSlot(1);
    reply = Exchange(Polling(0xFFFF, 0, 3), several, PollingTimeout(3));
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.data, PollingAnswer({}, idms[2]));
    cards[2]->SetPollSlot(1);
    reply = Exchange(Polling(0xFFFF, 0, 3), several, PollingTimeout(3));
    EXPECT_EQ(reply.status, sim::rf::kRfStatusCollision);
    EXPECT_TRUE(reply.data.empty());
}

TEST_F(QantorAirTest, CardOffering424HearsBothRates)
{
    QantorConfig config = TestConfig();
    config.offers424 = true;
    field->Place(std::make_shared<QantorCard>(config));
    for (uint8_t rate : {2, 3})
    {
        SetQantor(rate, rate);
        EXPECT_EQ(Send(CardFrame(0x04, {})).data, CardReply(0x04, {0x00})) << int(rate);
    }
}

} // namespace

// The RF field behind the reader chip: CRC handling by the protocol items, collisions of several cards resolved bit
// by bit, the time-out, placement and removal in virtual time, the field switch, bit rates and the per-card faults.
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/ultralight_card.h"

#include "rf_test_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace sim::rf;
using rftest::kReqa;
using rftest::kWupa;
using rftest::Reply;
using rftest::RfHarness;

std::shared_ptr<MifareClassicCard> Classic(Bytes uid, ClassicKind kind = ClassicKind::Classic1K)
{
    return std::make_shared<MifareClassicCard>(kind, std::move(uid));
}

TEST(RfCrcA, KnownVectors)
{
    // CRC_A examples of ISO/IEC 14443-3: two zero bytes, and HLTA.
    EXPECT_EQ(WithCrcA(Bytes{0x00, 0x00}), (Bytes{0x00, 0x00, 0xA0, 0x1E}));
    EXPECT_EQ(WithCrcA(Bytes{0x50, 0x00}), (Bytes{0x50, 0x00, 0x57, 0xCD}));
    EXPECT_TRUE(HasValidCrcA(Bytes{0x50, 0x00, 0x57, 0xCD}));
    EXPECT_FALSE(HasValidCrcA(Bytes{0x50, 0x01, 0x57, 0xCD}));
    EXPECT_FALSE(HasValidCrcA(Bytes{0x57, 0xCD}));
}

TEST(RfCrcB, KnownVectorsAndTheTechnologiesThatUseIt)
{
    // The check value of the CRC that ISO/IEC 14443 Type B and ISO/IEC 15693 share, and the REQB everyone knows.
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CrcB(digits), 0x906E);
    EXPECT_EQ(WithCrc(Bytes{0x05, 0x00, 0x00}, Crc::B), (Bytes{0x05, 0x00, 0x00, 0x71, 0xFF}));
    EXPECT_TRUE(HasValidCrc(Bytes{0x05, 0x00, 0x00, 0x71, 0xFF}, Crc::B));
    EXPECT_FALSE(HasValidCrc(Bytes{0x05, 0x00, 0x00, 0x71, 0xFF}, Crc::A));

    // Type B and Picopass carry CRC-B; so does the Type 1 framing (CRC items at 2) on Type A modulation.
    EXPECT_EQ(DecodeAirSettings({3, 7, 15, 7}, {}).transmitCrcKind, Crc::B);
    EXPECT_EQ(DecodeAirSettings({7, 7, 15, 7}, {}).receiveCrcKind, Crc::B);
    const AirSettings type1 = DecodeAirSettings({2, 3, 15, 3}, {{1, 2}, {2, 2}});
    EXPECT_EQ(type1.transmitTechnology, Technology::TypeA);
    EXPECT_EQ(type1.transmitCrcKind, Crc::B);
    EXPECT_EQ(type1.receiveCrcKind, Crc::B);
    EXPECT_EQ(DecodeAirSettings({2, 3, 15, 3}, {{1, 1}, {2, 1}}).transmitCrcKind, Crc::A);
}

TEST(RfAirSettings, DecodesRfCodesAndItems)
{
    const AirSettings unset = DecodeAirSettings({}, {});
    EXPECT_EQ(unset.transmitTechnology, Technology::TypeA);
    EXPECT_EQ(unset.transmitRate, 1);
    EXPECT_TRUE(unset.transmitCrc && unset.receiveCrc);
    EXPECT_FALSE(unset.anticollision || unset.crypto);
    EXPECT_EQ(unset.lastByteBits, 8);

    const AirSettings fast = DecodeAirSettings({5, 5, 15, 5}, {{1, 0}, {2, 0}, {6, 1}, {7, 3}, {8, 1}});
    EXPECT_EQ(fast.receiveTechnology, Technology::TypeA);
    EXPECT_EQ(fast.transmitRate, 3);
    EXPECT_EQ(fast.receiveRate, 3);
    EXPECT_FALSE(fast.transmitCrc || fast.receiveCrc);
    EXPECT_TRUE(fast.anticollision && fast.crypto);
    EXPECT_EQ(fast.lastByteBits, 3);

    EXPECT_EQ(DecodeAirSettings({3, 7, 15, 7}, {}).transmitTechnology, Technology::TypeB);
    EXPECT_EQ(DecodeAirSettings({1, 1, 15, 1}, {}).transmitTechnology, Technology::Qantor);
    EXPECT_EQ(DecodeAirSettings({1, 1, 15, 1}, {}).transmitRate, 2);
    EXPECT_EQ(DecodeAirSettings({2, 3, 15, 3}, {{7, 0}}).lastByteBits, 8);
}

// Several cards on the field, resolved one after another: request, anticollision and select, HLTA, until nobody
// answers the request any more.
struct CollisionCase
{
    std::string name;
    std::vector<Bytes> uids;
};

class RfCollision : public testing::TestWithParam<CollisionCase>
{
};

TEST_P(RfCollision, AnticollisionResolvesEveryCardBitByBit)
{
    RfHarness reader;
    std::set<Bytes> placed;
    for (const Bytes& uid : GetParam().uids)
    {
        reader.field->Place(Classic(uid));
        placed.insert(uid);
    }
    std::set<Bytes> found;
    unsigned collisions = 0;
    for (size_t round = 0; round <= placed.size(); ++round)
    {
        const Reply atqa = reader.Request(kReqa);
        if (atqa.Silent())
            break;
        ASSERT_EQ(atqa.data.size(), 2u) << "round " << round;
        auto card = reader.AnticollisionSelect();
        ASSERT_TRUE(card) << "round " << round;
        EXPECT_EQ(card->sak, 0x08);
        EXPECT_TRUE(placed.contains(card->uid));
        EXPECT_TRUE(found.insert(card->uid).second) << "selected twice";
        collisions += card->collisions;
        EXPECT_TRUE(reader.Halt().Silent());
    }
    EXPECT_EQ(found, placed);
    // n cards need at least n - 1 collisions to tell them apart.
    EXPECT_GE(collisions, placed.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, RfCollision,
    testing::Values(
        CollisionCase{"TwoSingle", {{0x08, 0x11, 0x22, 0x33}, {0x08, 0x11, 0x22, 0x34}}},
        CollisionCase{"ThreeSingle", {{0x01, 0x02, 0x03, 0x04}, {0x81, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x83, 0x04}}},
        CollisionCase{"TwoDoubleSameFirstLevel",
                      {{0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, {0x04, 0x10, 0x20, 0x31, 0x40, 0x50, 0x60}}},
        CollisionCase{"ThreeDouble",
                      {{0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60},
                       {0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61},
                       {0x05, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}}},
        CollisionCase{"TwoTripleDifferOnlyInLastLevel",
                      {{0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x04, 1, 2, 3, 4, 5, 6, 7, 8, 0x89}}},
        CollisionCase{
            "MixedLengths",
            {{0x08, 0xA1, 0xA2, 0xA3}, {0x04, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}, {0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
        CollisionCase{"ThreeRandom", {RandomUid(7, 1), RandomUid(7, 2), RandomUid(4, 3)}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(RfCollisionReport, CutAfterTheFirstCollidingBitOnlyInAnticollisionMode)
{
    RfHarness reader;
    // The UIDs differ first in bit 2 of their second byte.
    reader.field->Place(Classic({0x08, 0x11, 0x22, 0x33}));
    reader.field->Place(Classic({0x08, 0x15, 0x22, 0x33}));
    ASSERT_EQ(reader.Request(kReqa).data, (Bytes{0x04, 0x00}));

    const Reply cut = reader.Exchange({0x93, 0x20}, {{1, 0}, {2, 0}, {6, 1}});
    EXPECT_EQ(cut.status, kRfStatusCollision);
    // Bits 0 and 1 of the second byte agree (1, 0), bit 2 collides and reads 1.
    EXPECT_EQ(cut.data, (Bytes{0x08, 0x05}));
    EXPECT_EQ(cut.validBits, 3);

    const Reply whole = reader.Exchange({0x93, 0x20}, {{1, 0}, {2, 0}});
    EXPECT_EQ(whole.status, kRfStatusCollision);
    ASSERT_EQ(whole.data.size(), 5u);
    EXPECT_EQ(whole.validBits, 8);
    EXPECT_EQ(whole.data[1], 0x15) << "colliding bits read 1";
}

TEST(RfCollisionReport, OnlyAnswersThatOverlapOnTheAirCollide)
{
    RfHarness reader;
    auto early = Classic({0x08, 0x01, 0x02, 0x03}, ClassicKind::Classic1K);
    auto late = Classic({0x08, 0x04, 0x05, 0x06}, ClassicKind::Classic4K);
    reader.field->Place(early);
    reader.field->Place(late);
    const Reply together = reader.Request(kReqa);
    EXPECT_EQ(together.status, kRfStatusCollision);
    EXPECT_EQ(together.data, (Bytes{0x06, 0x00}));

    reader.SwitchField(false);
    late->SetAnswerDelay(10'000);
    const Reply first = reader.Request(kReqa);
    EXPECT_EQ(first.status, 0u) << "the chip has its frame before the late card starts";
    EXPECT_EQ(first.data, (Bytes{0x04, 0x00}));
    EXPECT_EQ(late->State(), TypeAState::Ready) << "the late card answered all the same";
}

TEST(RfCrcItems, AppendedCheckedAndStrippedOrLeftInTheAnswer)
{
    RfHarness reader;
    auto card = Classic({0x08, 0x01, 0x02, 0x03});
    reader.field->Place(card);
    ASSERT_EQ(reader.Request(kReqa).data.size(), 2u);
    ASSERT_TRUE(reader.AnticollisionSelect());
    // Unauthenticated READ: a 4-bit NAK, never CRC-checked.
    const Reply nak = reader.Exchange({0x30, 0x00});
    EXPECT_EQ(nak.status, 0u);
    EXPECT_EQ(nak.data, (Bytes{0x04}));
    EXPECT_EQ(nak.validBits, 4);

    reader.field->RemoveAll();
    auto ul = std::make_shared<UltralightCard>(UltralightKind::Ultralight, Bytes{0x04, 1, 2, 3, 4, 5, 6});
    reader.field->Place(ul);
    ASSERT_TRUE(reader.WakeSelect(ul->Uid()));
    const Reply stripped = reader.Exchange({0x30, 0x00});
    EXPECT_EQ(stripped.status, 0u);
    EXPECT_EQ(stripped.data.size(), 16u);
    const Reply left = reader.Exchange({0x30, 0x00}, {{2, 0}});
    EXPECT_EQ(left.data.size(), 18u);
    EXPECT_TRUE(HasValidCrcA(left.data));
    EXPECT_TRUE(std::equal(stripped.data.begin(), stripped.data.end(), left.data.begin()));
    // The reader puts the CRC on itself with item 1 off.
    EXPECT_EQ(reader.Exchange(WithCrcA(Bytes{0x30, 0x04}), {{1, 0}}).data.size(), 16u);
    EXPECT_EQ(reader.field->LastFrame(), WithCrcA(Bytes{0x30, 0x04}));
    // Without any CRC the card does not understand the frame.
    EXPECT_TRUE(reader.Exchange({0x30, 0x04}, {{1, 0}}).Silent());
    EXPECT_EQ(ul->State(), TypeAState::Idle);
}

TEST(RfTiming, AnAnswerAfterTheTimeOutIsNotHeard)
{
    RfHarness reader;
    auto card = Classic({0x08, 0x01, 0x02, 0x03});
    reader.field->Place(card);
    const Reply quick = reader.Request(kReqa);
    ASSERT_EQ(quick.status, 0u);
    // REQA, frame delay and ATQA at 106 kbit/s: a few hundred microseconds.
    EXPECT_GT(quick.time, 2'000);
    EXPECT_LT(quick.time, 5'000);

    reader.Halt();
    card->SetAnswerDelay(30'000);
    const Reply late = reader.Exchange({kWupa}, {{1, 0}, {2, 0}, {4, 0}, {7, 7}}, 20);
    EXPECT_TRUE(late.Silent());
    EXPECT_EQ(late.time, 20 * sim::kChipUnit) << "the chip waits out its time-out";
    // The card heard the WUPA all the same.
    EXPECT_EQ(card->State(), TypeAState::Ready);
    reader.Halt();
    const Reply heard = reader.Exchange({kWupa}, {{1, 0}, {2, 0}, {4, 0}, {7, 7}}, 40);
    EXPECT_EQ(heard.status, 0u);
    EXPECT_EQ(heard.data, (Bytes{0x04, 0x00}));
    EXPECT_GT(heard.time, 30'000);
    EXPECT_LT(heard.time, 40 * sim::kChipUnit);
}

TEST(RfPlacement, CardsComeAndGoAtTheirVirtualTimes)
{
    RfHarness reader;
    auto card = Classic({0x08, 0x01, 0x02, 0x03});
    reader.field->Place(card, 1'000'000);
    reader.field->Remove(card, 2'000'000);
    EXPECT_TRUE(reader.Request(kReqa).Silent()) << "not there yet";
    EXPECT_TRUE(reader.field->Present().empty());

    reader.now = 1'000'000;
    EXPECT_EQ(reader.field->Present().size(), 1u);
    ASSERT_EQ(reader.Request(kReqa).data.size(), 2u);
    ASSERT_TRUE(reader.AnticollisionSelect());
    EXPECT_EQ(card->State(), TypeAState::Active);

    reader.now = 2'000'000;
    EXPECT_TRUE(reader.Request(kWupa).Silent()) << "gone";
    EXPECT_EQ(card->State(), TypeAState::Idle) << "lost its power when it left";

    // Placed again, it comes back powered up afresh.
    reader.field->Place(card);
    EXPECT_EQ(reader.Request(kReqa).data.size(), 2u);
}

TEST(RfPlacement, ACardLeavingWhileItAnswersIsCutOff)
{
    RfHarness reader;
    auto ul = std::make_shared<UltralightCard>(UltralightKind::Ultralight, Bytes{0x04, 1, 2, 3, 4, 5, 6});
    reader.field->Place(ul);
    ASSERT_TRUE(reader.WakeSelect(ul->Uid()));
    // The READ answer (18 bytes at 106 kbit/s, about 1.5 ms) starts about 0.3 ms after the command goes out.
    reader.field->Remove(ul, reader.now + 10'000);
    const Reply cut = reader.Exchange({0x30, 0x00});
    EXPECT_EQ(cut.status, kRfStatusCrcError);
    EXPECT_GT(cut.data.size(), 0u);
    EXPECT_LT(cut.data.size(), 18u);
    EXPECT_TRUE(reader.Request(kWupa).Silent());
}

TEST(RfFieldSwitch, FieldOffResetsEveryCard)
{
    RfHarness reader;
    auto halted = Classic({0x08, 0x01, 0x02, 0x03});
    auto active = std::make_shared<UltralightCard>(UltralightKind::Ultralight, Bytes{0x04, 1, 2, 3, 4, 5, 6});
    reader.field->Place(halted);
    reader.field->Place(active);
    ASSERT_TRUE(reader.WakeSelect(halted->Uid()));
    reader.Halt();
    ASSERT_TRUE(reader.WakeSelect(active->Uid()));
    EXPECT_EQ(halted->State(), TypeAState::Halt);
    EXPECT_EQ(active->State(), TypeAState::Active);
    EXPECT_TRUE(reader.field->FieldOn());

    reader.SwitchField(false);
    EXPECT_FALSE(reader.field->FieldOn());
    EXPECT_EQ(halted->State(), TypeAState::Idle);
    EXPECT_EQ(active->State(), TypeAState::Idle);
    // Both answer REQA again (with different ATQAs: a collision).
    const Reply both = reader.Request(kReqa);
    EXPECT_EQ(both.status, kRfStatusCollision);
    EXPECT_EQ(both.data, (Bytes{0x44, 0x00}));
}

TEST(RfFieldSwitch, HaltedCardsWakeOnlyWithWupa)
{
    RfHarness reader;
    auto card = Classic({0x08, 0x01, 0x02, 0x03});
    reader.field->Place(card);
    ASSERT_TRUE(reader.WakeSelect(card->Uid()));
    EXPECT_TRUE(reader.Halt().Silent()) << "HLTA is never answered";
    EXPECT_EQ(card->State(), TypeAState::Halt);
    EXPECT_TRUE(reader.Request(kReqa).Silent());
    const Reply woken = reader.Request(kWupa);
    EXPECT_EQ(woken.data, (Bytes{0x04, 0x00}));
    EXPECT_EQ(card->State(), TypeAState::Ready);
    // A card woken from HALT that gets a command it does not expect falls back to HALT, not IDLE.
    reader.Exchange({0x30, 0x00});
    EXPECT_EQ(card->State(), TypeAState::Halt);
}

TEST(RfBitRate, CardsHearOnlyTheRateTheyListenOn)
{
    RfHarness reader;
    reader.field->Place(Classic({0x08, 0x01, 0x02, 0x03}));
    reader.SetRates(2, 2);
    EXPECT_TRUE(reader.Request(kReqa).Silent());
    // Heard at 106, but the chip listening at 212 hears no answer.
    reader.SetRates(1, 2);
    EXPECT_TRUE(reader.Request(kReqa).Silent());
    reader.SetRates(1, 1);
    reader.Halt();
    EXPECT_EQ(reader.Request(kWupa).data.size(), 2u);
}

// Faults per card.
struct FaultCase
{
    std::string name;
    CardFault fault;
};

class RfFault : public testing::TestWithParam<FaultCase>
{
};

TEST_P(RfFault, SpoilsTheNextAnswerOnly)
{
    RfHarness reader;
    auto ul = std::make_shared<UltralightCard>(UltralightKind::Ultralight, Bytes{0x04, 1, 2, 3, 4, 5, 6});
    reader.field->Place(ul);
    ASSERT_TRUE(reader.WakeSelect(ul->Uid()));
    const Bytes good = reader.Exchange({0x30, 0x04}).data;
    ASSERT_EQ(good.size(), 16u);

    ul->InjectFault(GetParam().fault);
    const Reply spoiled = reader.Exchange({0x30, 0x04});
    switch (GetParam().fault)
    {
        case CardFault::Silent:
            EXPECT_TRUE(spoiled.Silent());
            EXPECT_EQ(ul->State(), TypeAState::Active) << "heard nothing";
            break;
        case CardFault::WrongAnswer:
            EXPECT_EQ(spoiled.status, 0u);
            EXPECT_EQ(spoiled.data.size(), 16u);
            EXPECT_NE(spoiled.data, good);
            break;
        case CardFault::BrokenCrc:
            EXPECT_EQ(spoiled.status, kRfStatusCrcError);
            EXPECT_EQ(spoiled.data.size(), 18u);
            EXPECT_TRUE(std::equal(good.begin(), good.end(), spoiled.data.begin()));
            break;
        case CardFault::LeaveMidExchange:
            EXPECT_NE(spoiled.status, 0u);
            EXPECT_LT(spoiled.data.size(), 18u);
            EXPECT_TRUE(reader.field->Present().empty());
            EXPECT_TRUE(reader.Exchange({0x30, 0x04}).Silent());
            return;
        case CardFault::KeepColliding:
            EXPECT_EQ(spoiled.status, kRfStatusCollision);
            EXPECT_EQ(spoiled.data, Bytes(18, 0xFF)) << "every bit collides and reads 1";
            break;
    }
    EXPECT_EQ(reader.Exchange({0x30, 0x04}).data, good) << "the fault was for one answer";
}

INSTANTIATE_TEST_SUITE_P(Faults, RfFault,
                         testing::Values(FaultCase{"Silent", CardFault::Silent},
                                         FaultCase{"WrongAnswer", CardFault::WrongAnswer},
                                         FaultCase{"BrokenCrc", CardFault::BrokenCrc},
                                         FaultCase{"LeaveMidExchange", CardFault::LeaveMidExchange},
                                         FaultCase{"KeepColliding", CardFault::KeepColliding}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST(RfFaultCounts, FaultsLastTheirFrameCountOrForEver)
{
    RfHarness reader;
    auto card = Classic({0x08, 0x01, 0x02, 0x03});
    reader.field->Place(card);
    card->InjectFault(CardFault::Silent, 2);
    EXPECT_TRUE(reader.Request(kReqa).Silent());
    EXPECT_TRUE(reader.Request(kReqa).Silent());
    EXPECT_EQ(reader.Request(kReqa).data.size(), 2u);
    reader.Halt();
    card->InjectFault(CardFault::Silent, 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(reader.Request(kWupa).Silent());
    card->ClearFaults();
    EXPECT_EQ(reader.Request(kWupa).data.size(), 2u);
}

TEST(RfFaultCounts, AKeepCollidingCardNeverLetsAnticollisionFinish)
{
    RfHarness reader;
    auto jammer = Classic({0x08, 0x01, 0x02, 0x03});
    auto other = Classic({0x08, 0x71, 0x72, 0x73});
    reader.field->Place(jammer);
    reader.field->Place(other);
    jammer->InjectFault(CardFault::KeepColliding, 0);
    ASSERT_EQ(reader.Request(kReqa).status, kRfStatusCollision);
    unsigned collisions = 0;
    EXPECT_FALSE(reader.Level(0, collisions, 16)) << "a bounded loop gives up";
    EXPECT_EQ(collisions, 16u) << "every step collided";

    jammer->ClearFaults();
    reader.SwitchField(false);
    ASSERT_EQ(reader.Request(kReqa).status, 0u);
    EXPECT_TRUE(reader.AnticollisionSelect());
}

} // namespace

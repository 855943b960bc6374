// The Type A card models through the reader chip: identities over every cascade level, Mifare Classic with the
// chip's crypto unit, Ultralight memory, ISO-DEP activation (RATS, PPS, DESELECT), NFC-DEP ATR_REQ, emulating and
// dual cards, random UIDs.
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/ultralight_card.h"

#include "rf_test_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace sim::rf;
using rftest::kReqa;
using rftest::kWupa;
using rftest::Reply;
using rftest::RfHarness;

const Bytes kUid4 = {0x2A, 0x11, 0x22, 0x33};
const Bytes kUid7 = {0x04, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
const Bytes kUid10 = {0x04, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49};

struct IdentityCase
{
    std::string name;
    std::function<std::shared_ptr<TypeACard>()> make;
    Bytes uid;
    Bytes atqa;
    uint8_t sak;
};

class RfTypeAIdentity : public testing::TestWithParam<IdentityCase>
{
};

TEST_P(RfTypeAIdentity, AnswersRequestAnticollisionAndSelect)
{
    const IdentityCase& c = GetParam();
    RfHarness reader;
    auto card = c.make();
    reader.field->Place(card);
    EXPECT_EQ(card->State(), TypeAState::Idle);
    EXPECT_EQ(reader.Request(kReqa).data, c.atqa);
    EXPECT_EQ(card->State(), TypeAState::Ready);
    const auto selected = reader.AnticollisionSelect();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->uid, c.uid);
    EXPECT_EQ(selected->sak, c.sak);
    EXPECT_EQ(selected->collisions, 0u);
    EXPECT_EQ(card->State(), TypeAState::Active);
    // Selected again by its known UID after HLTA.
    reader.Halt();
    EXPECT_EQ(reader.WakeSelect(c.uid), c.sak);
}

template <typename Model, typename... Args> std::function<std::shared_ptr<TypeACard>()> Make(Args... args)
{
    return [=] { return std::make_shared<Model>(args...); };
}

INSTANTIATE_TEST_SUITE_P(
    Models, RfTypeAIdentity,
    testing::Values(
        IdentityCase{"Mini", Make<MifareClassicCard>(ClassicKind::Mini, kUid4), kUid4, {0x04, 0x00}, 0x09},
        IdentityCase{"Classic1K", Make<MifareClassicCard>(ClassicKind::Classic1K, kUid4), kUid4, {0x04, 0x00}, 0x08},
        IdentityCase{"Classic1K7", Make<MifareClassicCard>(ClassicKind::Classic1K, kUid7), kUid7, {0x44, 0x00}, 0x08},
        IdentityCase{"Classic4K", Make<MifareClassicCard>(ClassicKind::Classic4K, kUid4), kUid4, {0x02, 0x00}, 0x18},
        IdentityCase{"Classic4K7", Make<MifareClassicCard>(ClassicKind::Classic4K, kUid7), kUid7, {0x42, 0x00}, 0x18},
        IdentityCase{
            "Plus2KLevel1", Make<MifareClassicCard>(ClassicKind::Plus2KLevel1, kUid7), kUid7, {0x44, 0x00}, 0x08},
        IdentityCase{
            "Plus4KLevel1", Make<MifareClassicCard>(ClassicKind::Plus4KLevel1, kUid4), kUid4, {0x02, 0x00}, 0x18},
        IdentityCase{
            "Plus2KLevel2", Make<MifareClassicCard>(ClassicKind::Plus2KLevel2, kUid7), kUid7, {0x44, 0x00}, 0x10},
        IdentityCase{
            "Plus4KLevel2", Make<MifareClassicCard>(ClassicKind::Plus4KLevel2, kUid10), kUid10, {0x84, 0x00}, 0x11},
        IdentityCase{"Emulated1K", Make<MifareClassicCard>(ClassicKind::Emulated1K, kUid4), kUid4, {0x04, 0x00}, 0x28},
        IdentityCase{"Emulated4K", Make<MifareClassicCard>(ClassicKind::Emulated4K, kUid7), kUid7, {0x44, 0x00}, 0x38},
        IdentityCase{"Ultralight", Make<UltralightCard>(UltralightKind::Ultralight, kUid7), kUid7, {0x44, 0x00}, 0x00},
        IdentityCase{
            "UltralightC", Make<UltralightCard>(UltralightKind::UltralightC, kUid7), kUid7, {0x44, 0x00}, 0x00},
        IdentityCase{"IsoDep10", Make<IsoDepCard>(kUid10, IsoDepConfig{}, std::nullopt), kUid10, {0x84, 0x00}, 0x20},
        IdentityCase{"NfcDep", Make<NfcDepTarget>(kUid4, NfcDepConfig{}), kUid4, {0x04, 0x00}, 0x40},
        IdentityCase{"Dual", Make<IsoDepCard>(kUid7, IsoDepConfig{}, NfcDepConfig{}), kUid7, {0x44, 0x00}, 0x60}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(RfTypeAIdentity, RandomUidChangesWithEveryPowerUp)
{
    RfHarness reader;
    auto card = std::make_shared<IsoDepCard>(kUid4);
    card->SetRandomUid(99);
    reader.field->Place(card);
    std::vector<Bytes> seen;
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        ASSERT_EQ(reader.Request(kReqa).data.size(), 2u);
        const auto selected = reader.AnticollisionSelect();
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->uid.size(), 4u);
        EXPECT_EQ(selected->uid[0], 0x08);
        EXPECT_EQ(selected->uid, card->Uid());
        for (const Bytes& earlier : seen)
            EXPECT_NE(selected->uid, earlier);
        seen.push_back(selected->uid);
        reader.SwitchField(false);
    }
    // Seeded: another card with the same seed draws the same UIDs.
    RfHarness again;
    auto twin = std::make_shared<IsoDepCard>(kUid4);
    twin->SetRandomUid(99);
    again.field->Place(twin);
    again.Request(kReqa);
    EXPECT_EQ(twin->Uid(), seen[0]);
}

// Mifare Classic through the chip's crypto unit.
Bytes AuthFrame(uint8_t keyType, uint8_t block, const MifareKey& key, const Bytes& uid)
{
    Bytes frame = {keyType, block};
    frame.insert(frame.end(), key.begin(), key.end());
    frame.insert(frame.end(), uid.end() - 4, uid.end());
    return frame;
}

constexpr MifareKey kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
constexpr MifareKey kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

struct AuthCase
{
    std::string name;
    uint8_t keyType;
    MifareKey key;
    Bytes uid;
    bool accepted;
};

class RfClassicAuth : public testing::TestWithParam<AuthCase>
{
};

TEST_P(RfClassicAuth, CryptoUnitAuthenticatesAgainstTheSectorKeys)
{
    const AuthCase& c = GetParam();
    RfHarness reader;
    auto card = std::make_shared<MifareClassicCard>(ClassicKind::Classic4K, kUid7);
    card->SetKeys(1, kKeyA, kKeyB);
    // Key B is a key only where the access bits keep it from being read (trailer 011); the transport bits let key A
    // read it, and leave it no key.
    const bool keyB = c.keyType == 0x61;
    if (keyB)
        card->SetAccess(1, {0, 0, 0, 3});
    std::array<uint8_t, 16> data{};
    data.fill(0x5C);
    card->SetBlock(5, data);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x18);

    reader.crypto = true;
    const Reply auth = reader.Exchange(AuthFrame(c.keyType, 6, c.key, c.uid));
    if (!c.accepted)
    {
        EXPECT_EQ(auth.status, kRfStatusAuthError);
        EXPECT_TRUE(auth.data.empty());
        EXPECT_FALSE(card->AuthenticatedSector());
        EXPECT_EQ(card->State(), TypeAState::Idle) << "a failed authentication drops the card";
        EXPECT_TRUE(reader.Exchange({0x30, 0x05}).Silent());
        return;
    }
    EXPECT_EQ(auth.status, 0u);
    EXPECT_TRUE(auth.data.empty());
    EXPECT_EQ(card->AuthenticatedSector(), 1u);

    const Reply read = reader.Exchange({0x30, 0x05});
    EXPECT_EQ(read.status, 0u);
    EXPECT_EQ(read.data, Bytes(16, 0x5C));
    const Reply trailer = reader.Exchange({0x30, 0x07});
    EXPECT_EQ(Bytes(trailer.data.begin(), trailer.data.begin() + 6), Bytes(6, 0x00)) << "key A reads as zeros";
    EXPECT_EQ(Bytes(trailer.data.begin() + 10, trailer.data.end()),
              keyB ? Bytes(6, 0x00) : Bytes(kKeyB.begin(), kKeyB.end()));
    const Reply otherSector = reader.Exchange({0x30, 0x08});
    EXPECT_EQ(otherSector.data, (Bytes{0x04}));
    EXPECT_EQ(otherSector.validBits, 4);

    // A nested authentication of another sector with its transport key, inside the session.
    EXPECT_EQ(reader.Exchange(AuthFrame(0x60, 8, kTransportKey, kUid7)).status, 0u);
    EXPECT_EQ(card->AuthenticatedSector(), 2u);

    // Plain frames are noise to a card in an enciphered session.
    reader.crypto = false;
    EXPECT_TRUE(reader.Exchange({0x30, 0x08}).Silent());
    EXPECT_EQ(card->State(), TypeAState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Keys, RfClassicAuth,
                         testing::Values(AuthCase{"KeyA", 0x60, kKeyA, kUid7, true},
                                         AuthCase{"KeyB", 0x61, kKeyB, kUid7, true},
                                         AuthCase{"WrongKeyA", 0x60, kKeyB, kUid7, false},
                                         AuthCase{"KeyAAsKeyB", 0x61, kKeyA, kUid7, false},
                                         AuthCase{"TransportKeyOfAnotherSector", 0x60, kTransportKey, kUid7, false},
                                         AuthCase{"WrongUid", 0x60, kKeyA, kUid4, false}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST(RfClassicMemory, WriteAndValueOperationsInTheAuthenticatedSector)
{
    RfHarness reader;
    auto card = std::make_shared<MifareClassicCard>(ClassicKind::Classic1K, kUid4);
    card->SetValueBlock(6, 100, 6);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid4), 0x08);
    reader.crypto = true;
    ASSERT_EQ(reader.Exchange(AuthFrame(0x60, 4, kTransportKey, kUid4)).status, 0u);

    const Reply step1 = reader.Exchange({0xA0, 0x04});
    EXPECT_EQ(step1.data, (Bytes{0x0A}));
    EXPECT_EQ(step1.validBits, 4);
    const Bytes data(16, 0x77);
    EXPECT_EQ(reader.Exchange(data).data, (Bytes{0x0A}));
    EXPECT_EQ(reader.Exchange({0x30, 0x04}).data, data);

    EXPECT_EQ(reader.Exchange({0xC0, 0x06}).data, (Bytes{0x0A}));
    EXPECT_TRUE(reader.Exchange({0x1E, 0x00, 0x00, 0x00}).Silent()) << "the operand is taken in silence";
    EXPECT_EQ(reader.Exchange({0xB0, 0x06}).data, (Bytes{0x0A}));
    EXPECT_EQ(card->Value(6), 70);
    // Value operations need a value block; block 0 is never written.
    EXPECT_EQ(reader.Exchange({0xC1, 0x04}).data, (Bytes{0x04}));
    reader.Exchange(AuthFrame(0x60, 0, kTransportKey, kUid4));
    EXPECT_EQ(reader.Exchange({0xA0, 0x00}).data, (Bytes{0x04}));
    EXPECT_EQ(card->Block(0)[0], kUid4[0]);
    EXPECT_TRUE(reader.Exchange({0xA8, 0x04, 16}).Silent()) << "a Classic card has no compatibility write";
}

TEST(RfClassicMemory, PlusLevelTwoAnswersItsFirstAuthentication)
{
    RfHarness reader;
    auto card = std::make_shared<MifareClassicCard>(ClassicKind::Plus2KLevel2, kUid7);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x10);
    const Reply first = reader.Exchange({0x76, 0x90, 0x00});
    ASSERT_EQ(first.data.size(), 17u);
    EXPECT_EQ(first.data[0], 0x90);
    Bytes second = {0x72};
    second.resize(33, 0x11);
    EXPECT_EQ(reader.Exchange(second).data.size(), 17u);
}

TEST(RfClassicMemory, PlusWritesOneToThreeBlocksInOneCompatibilityWrite)
{
    RfHarness reader;
    auto card = std::make_shared<MifareClassicCard>(ClassicKind::Plus2KLevel2, kUid7);
    card->SetKeys(2, kKeyA, kKeyB);
    card->SetAccess(2, {4, 4, 4, 1}); // sector 2's data blocks written by key B only
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x10);
    reader.crypto = true;
    ASSERT_EQ(reader.Exchange(AuthFrame(0x60, 4, kTransportKey, kUid7)).status, 0u);

    Bytes data(32, 0x21);
    std::fill(data.begin() + 16, data.end(), 0x22);
    const Reply first = reader.Exchange({0xA8, 0x04, 32});
    EXPECT_EQ(first.data, (Bytes{0x0A}));
    EXPECT_EQ(first.validBits, 4);
    EXPECT_EQ(reader.Exchange(data).data, (Bytes{0x0A}));
    EXPECT_EQ(card->Block(4), (std::array<uint8_t, 16>{0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21,
                                                       0x21, 0x21, 0x21, 0x21, 0x21, 0x21}));
    EXPECT_EQ(card->Block(5)[15], 0x22);
    EXPECT_EQ(card->Block(6), (std::array<uint8_t, 16>{}));

    EXPECT_EQ(reader.Exchange({0xA8, 0x04, 48}).data, (Bytes{0x0A}));
    EXPECT_EQ(reader.Exchange(Bytes(48, 0x33)).data, (Bytes{0x0A}));
    EXPECT_EQ(card->Block(6)[15], 0x33);

    const struct
    {
        const char* name;
        Bytes first;
        uint8_t answer;
    } refusals[] = {
        {.name = "a length that is no whole block", .first = {0xA8, 0x04, 20}, .answer = 0x00},
        {.name = "four blocks", .first = {0xA8, 0x04, 64}, .answer = 0x00},
        {.name = "a block outside the sector in force", .first = {0xA8, 0x07, 32}, .answer = 0x04},
        {.name = "beyond the card", .first = {0xA8, 0x7F, 32}, .answer = 0x00},
    };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(reader.Exchange(r.first).data, (Bytes{r.answer}));
    }
    // A data step of another length than announced is refused and writes nothing.
    EXPECT_EQ(reader.Exchange({0xA8, 0x04, 16}).data, (Bytes{0x0A}));
    EXPECT_EQ(reader.Exchange(Bytes(32, 0x44)).data, (Bytes{0x00}));
    EXPECT_EQ(card->Block(4)[0], 0x33);
    // Key A of sector 2 may not write its data blocks.
    ASSERT_EQ(reader.Exchange(AuthFrame(0x60, 8, kKeyA, kUid7)).status, 0u);
    EXPECT_EQ(reader.Exchange({0xA8, 0x08, 16}).data, (Bytes{0x04}));
}

// Ultralight memory.
TEST(RfUltralight, ReadsFourPagesAndWrapsAtTheEnd)
{
    RfHarness reader;
    auto ul = std::make_shared<UltralightCard>(UltralightKind::Ultralight, kUid7);
    ul->SetPage(15, {0xF1, 0xF2, 0xF3, 0xF4});
    reader.field->Place(ul);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x00);

    const Reply head = reader.Exchange({0x30, 0x00});
    const uint8_t bcc0 = 0x88 ^ kUid7[0] ^ kUid7[1] ^ kUid7[2];
    const uint8_t bcc1 = kUid7[3] ^ kUid7[4] ^ kUid7[5] ^ kUid7[6];
    ASSERT_EQ(head.data.size(), 16u);
    EXPECT_EQ(Bytes(head.data.begin(), head.data.begin() + 9),
              (Bytes{kUid7[0], kUid7[1], kUid7[2], bcc0, kUid7[3], kUid7[4], kUid7[5], kUid7[6], bcc1}));
    const Reply wrapped = reader.Exchange({0x30, 0x0F});
    EXPECT_EQ(Bytes(wrapped.data.begin(), wrapped.data.begin() + 4), (Bytes{0xF1, 0xF2, 0xF3, 0xF4}));
    EXPECT_EQ(Bytes(wrapped.data.begin() + 4, wrapped.data.begin() + 8),
              Bytes(head.data.begin(), head.data.begin() + 4));

    // WRITE of a data page; the UID pages are read-only; page 0x27 is past an Ultralight's end.
    EXPECT_EQ(reader.Exchange({0xA2, 0x05, 1, 2, 3, 4}).data, (Bytes{0x0A}));
    EXPECT_EQ(ul->Page(5), (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(reader.Exchange({0xA0, 0x06}).data, (Bytes{0x0A}));
    Bytes sixteen(16, 0x66);
    EXPECT_EQ(reader.Exchange(sixteen).data, (Bytes{0x0A}));
    EXPECT_EQ(ul->Page(6), (std::array<uint8_t, 4>{0x66, 0x66, 0x66, 0x66}));
    const Reply readOnly = reader.Exchange({0xA2, 0x01, 1, 2, 3, 4});
    EXPECT_EQ(readOnly.validBits, 4);
    EXPECT_NE(readOnly.data, (Bytes{0x0A}));
    const Reply past = reader.Exchange({0x30, 0x27});
    EXPECT_EQ(past.validBits, 4) << "NAK";
}

TEST(RfUltralight, UltralightCHasPage27AndAnswersItsAuthentication)
{
    RfHarness reader;
    auto ulc = std::make_shared<UltralightCard>(UltralightKind::UltralightC, kUid7);
    reader.field->Place(ulc);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x00);
    EXPECT_EQ(reader.Exchange({0x30, 0x27}).data.size(), 16u);
    // A host that does not know the key is refused.
    ASSERT_EQ(reader.Exchange({0x1A, 0x00}).data.size(), 9u);
    Bytes guess = {0xAF};
    guess.resize(17, 0x01);
    const Reply refused = reader.Exchange(guess);
    EXPECT_EQ(refused.data, Bytes{0x00});
    EXPECT_EQ(refused.validBits, 4);
    EXPECT_FALSE(ulc->Authenticated());

    // One that does answers ek(RndA + RndB rotated) and gets ek(RndA rotated) back.
    const Reply first = reader.Exchange({0x1A, 0x00});
    ASSERT_EQ(first.data.size(), 9u);
    EXPECT_EQ(first.data[0], 0xAF);
    const std::span<const uint8_t> challenge = std::span(first.data).subspan(1);
    const std::array<uint8_t, 8> zero{};
    const Bytes rndB = UltralightCCipher(false, kUltralightCFactoryKey, zero, challenge);
    Bytes plain = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    for (size_t i = 0; i < 8; ++i)
        plain.push_back(rndB[(i + 1) % 8]);
    Bytes answer = {0xAF};
    const Bytes response = UltralightCCipher(true, kUltralightCFactoryKey, challenge, plain);
    answer.insert(answer.end(), response.begin(), response.end());
    const Reply second = reader.Exchange(answer);
    ASSERT_EQ(second.data.size(), 9u);
    EXPECT_EQ(second.data[0], 0x00);
    EXPECT_EQ(UltralightCCipher(false, kUltralightCFactoryKey, std::span(response).last(8),
                                std::span(second.data).subspan(1)),
              (Bytes{0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x10}));
    EXPECT_TRUE(ulc->Authenticated());
}

// ISO-DEP: RATS, PPS and DESELECT.
struct PpsCase
{
    std::string name;
    Bytes ats;
    uint8_t pps1;
    bool answered = false;
    // The rates the card listens and answers on afterwards: 106 kbit/s unless a row says otherwise.
    uint8_t listen = 1;
    uint8_t answer = 1;
};

class RfIsoDepPps : public testing::TestWithParam<PpsCase>
{
};

TEST_P(RfIsoDepPps, AnswersOnlyRatesItsAtsOffers)
{
    const PpsCase& c = GetParam();
    RfHarness reader;
    IsoDepConfig config;
    config.ats = c.ats;
    std::vector<Bytes> blocks;
    config.blockHandler = [&blocks](std::span<const uint8_t> block) -> std::optional<Bytes> {
        blocks.emplace_back(block.begin(), block.end());
        return Bytes{0x02, 0x90, 0x00};
    };
    auto card = std::make_shared<IsoDepCard>(kUid4, config);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid4), 0x20);
    EXPECT_EQ(reader.Exchange({0xE0, 0x80}).data, c.ats);
    EXPECT_EQ(card->State(), TypeAState::Protocol);

    const Reply pps = reader.Exchange({0xD0, 0x11, c.pps1});
    EXPECT_EQ(card->Protocol().pps, (Bytes{0xD0, 0x11, c.pps1}));
    if (!c.answered)
    {
        EXPECT_TRUE(pps.Silent());
        EXPECT_EQ(card->ListenRate(), 1);
        return;
    }
    EXPECT_EQ(pps.data, (Bytes{0xD0}));
    EXPECT_EQ(card->ListenRate(), c.listen);
    EXPECT_EQ(card->AnswerRate(), c.answer);
    if (c.listen != 1)
    {
        EXPECT_TRUE(reader.Exchange({0x02, 0x00, 0xA4}).Silent()) << "still sent at 106 kbit/s";
    }
    reader.SetRates(c.listen, c.answer);
    EXPECT_EQ(reader.Exchange({0x02, 0x00, 0xA4}).data, (Bytes{0x02, 0x90, 0x00}));
    EXPECT_EQ(blocks.back(), (Bytes{0x02, 0x00, 0xA4}));

    // DESELECT: the card halts and listens at 106 kbit/s again.
    EXPECT_EQ(reader.Exchange({0xC2}).data, (Bytes{0xC2}));
    EXPECT_EQ(card->State(), TypeAState::Halt);
    reader.SetRates(1, 1);
    EXPECT_EQ(reader.WakeSelect(kUid4), 0x20);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, RfIsoDepPps,
    testing::Values(PpsCase{.name = "Stay106", .ats = {0x05, 0x78, 0x80, 0x70, 0x02}, .pps1 = 0x00, .answered = true},
                    PpsCase{.name = "Both424",
                            .ats = {0x05, 0x78, 0xB3, 0x70, 0x02},
                            .pps1 = 0x0A,
                            .answered = true,
                            .listen = 3,
                            .answer = 3},
                    PpsCase{.name = "Split212To424",
                            .ats = {0x05, 0x78, 0x33, 0x70, 0x02},
                            .pps1 = 0x09,
                            .answered = true,
                            .listen = 2,
                            .answer = 3},
                    PpsCase{.name = "SplitRefusedBySameRateBit", .ats = {0x05, 0x78, 0xB3, 0x70, 0x02}, .pps1 = 0x09},
                    PpsCase{.name = "Rate848NotOffered", .ats = {0x05, 0x78, 0xB3, 0x70, 0x02}, .pps1 = 0x0F},
                    PpsCase{.name = "NoTaOnly106", .ats = {0x02, 0x08}, .pps1 = 0x05}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(RfIsoDep, ACardWithoutCidKeepsNoneWhateverTheRatsGave)
{
    RfHarness reader;
    IsoDepConfig config;
    config.ats = {0x05, 0x78, 0x80, 0x70, 0x00};
    config.blockHandler = [](std::span<const uint8_t> block) -> std::optional<Bytes> {
        return Bytes(block.begin(), block.end());
    };
    auto card = std::make_shared<IsoDepCard>(kUid7, config);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x20);
    EXPECT_EQ(reader.Exchange({0xE0, 0x82}).data.size(), 5u);
    EXPECT_EQ(card->Protocol().cid, 0);
    EXPECT_EQ(reader.Exchange({0x02, 0x01}).data, (Bytes{0x02, 0x01}));
    EXPECT_TRUE(reader.Exchange({0x0A, 0x02, 0x01}).Silent()) << "a block with a CID is for a card that has one";
}

TEST(RfIsoDep, RatsRecordsCidAndTheCardThenAnswersOnlyItsCid)
{
    RfHarness reader;
    IsoDepConfig config;
    config.blockHandler = [](std::span<const uint8_t> block) -> std::optional<Bytes> {
        return Bytes(block.begin(), block.end());
    };
    auto card = std::make_shared<IsoDepCard>(kUid7, config);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x20);
    EXPECT_TRUE(reader.Exchange({0xE0, 0x8F}).Silent()) << "CID 15 is reserved";
    EXPECT_EQ(card->State(), TypeAState::Idle);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x20);
    EXPECT_EQ(reader.Exchange({0xE0, 0x83}).data.size(), 5u);
    EXPECT_EQ(card->Protocol().cid, 3);
    EXPECT_EQ(card->Protocol().rats, (Bytes{0xE0, 0x83}));
    EXPECT_TRUE(reader.Exchange({0x02, 0x01}).Silent()) << "no CID";
    EXPECT_TRUE(reader.Exchange({0x0A, 0x02, 0x01}).Silent()) << "another CID";
    EXPECT_EQ(reader.Exchange({0x0A, 0x03, 0x01}).data, (Bytes{0x0A, 0x03, 0x01}));
    EXPECT_TRUE(reader.Exchange({0x50, 0x00}).Silent()) << "HLTA is no ISO-DEP block";
    EXPECT_EQ(card->State(), TypeAState::Protocol);
    EXPECT_EQ(reader.Exchange({0xCA, 0x03}).data, (Bytes{0xCA, 0x03}));
    EXPECT_EQ(card->State(), TypeAState::Halt);
}

TEST(RfIsoDep, BlocksAreAnsweredAfterTheCardsProcessingTime)
{
    RfHarness reader;
    IsoDepConfig config;
    config.blockHandler = [](std::span<const uint8_t>) -> std::optional<Bytes> { return Bytes{0x02, 0x90, 0x00}; };
    config.blockProcessingTime = 50'000;
    auto card = std::make_shared<IsoDepCard>(kUid4, config);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid4), 0x20);
    ASSERT_EQ(reader.Exchange({0xE0, 0x80}).data.size(), 5u);
    EXPECT_TRUE(reader.Exchange({0x02, 0x00}, {}, 40).Silent());
    const Reply heard = reader.Exchange({0x03, 0x00}, {}, 60);
    EXPECT_EQ(heard.data, (Bytes{0x02, 0x90, 0x00}));
    EXPECT_GT(heard.time, 50'000);
}

TEST(RfIsoDep, EmulatingCardsSpeakMifareOrIsoDep)
{
    RfHarness reader;
    auto card = std::make_shared<MifareClassicCard>(ClassicKind::Emulated1K, kUid4);
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid4), 0x28);
    reader.crypto = true;
    EXPECT_EQ(reader.Exchange(AuthFrame(0x60, 1, kTransportKey, kUid4)).status, 0u);
    EXPECT_EQ(reader.Exchange({0x30, 0x01}).data.size(), 16u);
    reader.crypto = false;
    reader.SwitchField(false);

    ASSERT_EQ(reader.WakeSelect(kUid4), 0x28);
    EXPECT_EQ(reader.Exchange({0xE0, 0x80}).data, (Bytes{0x05, 0x78, 0x80, 0x70, 0x02}));
    EXPECT_EQ(card->State(), TypeAState::Protocol);
    EXPECT_TRUE(reader.Exchange({0x30, 0x01}).Silent()) << "no Mifare commands under ISO-DEP";
}

// NFC-DEP: ATR_REQ and its answer.
Bytes AtrRequest(uint8_t did, const Bytes& general)
{
    Bytes payload = {0xD4, 0x00};
    for (uint8_t i = 0; i < 10; ++i)
        payload.push_back(static_cast<uint8_t>(0xC0 + i));
    payload.insert(payload.end(), {did, 0x00, 0x00, static_cast<uint8_t>(general.empty() ? 0x30 : 0x32)});
    payload.insert(payload.end(), general.begin(), general.end());
    Bytes frame = {0xF0, static_cast<uint8_t>(payload.size() + 1)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

TEST(RfNfcDep, AtrReqIsAnsweredWithTheConfiguredGeneralBytes)
{
    const Bytes general = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11};
    for (const Bytes& gt : {Bytes{}, general})
    {
        RfHarness reader;
        NfcDepConfig config;
        config.generalBytes = gt;
        config.to = 0x08;
        auto target = std::make_shared<NfcDepTarget>(kUid4, config);
        reader.field->Place(target);
        ASSERT_EQ(reader.WakeSelect(kUid4), 0x40);
        const Bytes request = AtrRequest(0x00, general);
        const Reply atr = reader.Exchange(request);
        ASSERT_EQ(atr.status, 0u);
        ASSERT_EQ(atr.data.size(), 19 + gt.size());
        EXPECT_EQ(atr.data[0], 0xF0);
        EXPECT_EQ(atr.data[1], atr.data.size() - 1);
        EXPECT_EQ(atr.data[2], 0xD5);
        EXPECT_EQ(atr.data[3], 0x01);
        EXPECT_EQ(Bytes(atr.data.begin() + 4, atr.data.begin() + 8), kUid4) << "NFCID3t starts with the UID";
        EXPECT_EQ(atr.data[14], 0x00) << "DIDt";
        EXPECT_EQ(atr.data[17], 0x08) << "TO";
        EXPECT_EQ(atr.data[18], gt.empty() ? 0x30 : 0x32) << "PPt";
        EXPECT_EQ(Bytes(atr.data.begin() + 19, atr.data.end()), gt);
        EXPECT_EQ(target->Protocol().atrRequest, Bytes(request.begin() + 2, request.end()));
        EXPECT_EQ(target->State(), TypeAState::Protocol);
        // DSL_REQ deselects it.
        EXPECT_EQ(reader.Exchange({0xF0, 0x03, 0xD4, 0x08}).data, (Bytes{0xF0, 0x03, 0xD5, 0x09}));
        EXPECT_EQ(target->State(), TypeAState::Halt);
    }
}

TEST(RfNfcDep, DualCardAnswersRatsOrAtrReq)
{
    RfHarness reader;
    auto card = std::make_shared<IsoDepCard>(kUid7, IsoDepConfig{}, NfcDepConfig{});
    reader.field->Place(card);
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x60);
    EXPECT_EQ(reader.Exchange({0xE0, 0x80}).data.size(), 5u);
    reader.Exchange({0xC2});
    ASSERT_EQ(reader.WakeSelect(kUid7), 0x60);
    const Reply atr = reader.Exchange(AtrRequest(0x00, {}));
    EXPECT_EQ(atr.data.size(), 19u);
    EXPECT_EQ(card->State(), TypeAState::Protocol);
    // Only NFC-DEP from now on: RATS is no frame of it.
    EXPECT_TRUE(reader.Exchange({0xE0, 0x80}).Silent());
}

} // namespace

// Qantor cards: the helpers of the command set as tables; activation, identification, systems, probes, presence and
// every command against simulated Qantor cards on the field; and answers no card on the field would give, scripted
// at the chip.
#include "card/card_qantor.h"

#include "card/card_exchange.h"
#include "card/card_frames.h"
#include "card/card_records.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "core/config.h"
#include "sim/rf/card_field.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/qantor_nfc_dep_target.h"

#include "chip_command_fixture.h"
#include "common/chip_command_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{

using sim::rf::Idm;
using sim::rf::QantorCard;
using sim::rf::QantorConfig;
using sim::rf::QantorFault;

const Idm kIdmA = {0x02, 0x14, 0x3C, 0x5A, 0x67, 0x70, 0x81, 0x9F};
const Idm kIdmB = {0x03, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Idm kIdmC = {0x05, 0x7E, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Idm kPeerIdm = {0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

std::shared_ptr<QantorCard> Card(const Idm& idm = kIdmA, uint8_t rate = 2, std::optional<uint8_t> slot = 0)
{
    QantorConfig config;
    config.idm = idm;
    config.rate = rate;
    auto card = std::make_shared<QantorCard>(config);
    card->SetPollSlot(slot);
    return card;
}

Bytes IdmOf(const TARGET_INFO& record)
{
    return Bytes(record.identity.qantor.Idm, record.identity.qantor.Idm + 8);
}

Bytes AsBytes(const Idm& idm)
{
    return Bytes(idm.begin(), idm.end());
}

// ---- Helpers as tables ----

TEST(QantorHelpers, ResponseTimeoutFromPmmBytes)
{
    struct Case
    {
        const char* what;
        UCHAR byte;
        ULONG kind;
        ULONG n;
        ULONG expected;
    };
    const Case cases[] = {
        {"0x00 reads as 0xFF: A 7, B 7, E 3", 0x00, 0, 1, 323},
        {"A 2, B 1, E 0, two nodes", 0x0A, 0, 2, 8},
        {"A 1, nothing counted", 0x01, 1, 0, 6},
        {"E 1 multiplies by 4", 0x40, 3, 0, 7},
        {"B 3 for each of 15 blocks", 0x18, 4, 15, 24},
        {"kind 5 is read too", 0x07, 5, 0, 8},
        {"kind 6 does not exist", 0x07, 6, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        UCHAR pmm[8] = {};
        if (c.kind <= 5)
            pmm[c.kind + 2] = c.byte;
        EXPECT_EQ(CARD_QantorResponseTimeout(pmm, c.kind, c.n), c.expected);
    }
    EXPECT_EQ(CARD_QantorResponseTimeout(nullptr, 0, 1), 0u);
}

TEST(QantorHelpers, SystemCodeWildcards)
{
    struct Case
    {
        USHORT requested;
        USHORT listed;
        bool matches;
    };
    const Case cases[] = {
        {0x12FF, 0x12FC, true}, {0xFFFC, 0x12FC, true},  {0x13FF, 0x12FC, false}, {0xFFFF, 0x88B4, true},
        {0x12FC, 0x12FC, true}, {0x12FC, 0x12FD, false}, {0xFFFD, 0x12FC, false}, {0xFF12, 0x0012, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.requested << " " << c.listed);
        EXPECT_EQ(CARD_QantorSystemCodeMatches(c.requested, c.listed) != FALSE, c.matches);
    }
}

TEST(QantorHelpers, IdmComparisonAndPollRecordMatching)
{
    const UCHAR idm[8] = {0x02, 1, 2, 3, 4, 5, 6, 7};
    const UCHAR otherSystem[8] = {0x12, 1, 2, 3, 4, 5, 6, 7};
    const UCHAR otherCard[8] = {0x02, 1, 2, 3, 4, 5, 6, 8};
    BOOLEAN changed = TRUE;
    EXPECT_TRUE(CARD_QantorCompareIdm(idm, idm, nullptr));
    EXPECT_FALSE(CARD_QantorCompareIdm(idm, otherSystem, nullptr));
    EXPECT_TRUE(CARD_QantorCompareIdm(idm, otherSystem, &changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(CARD_QantorCompareIdm(idm, otherCard, &changed));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(CARD_QantorCompareIdm(nullptr, nullptr, &changed));
    changed = TRUE;
    EXPECT_FALSE(CARD_QantorCompareIdm(idm, nullptr, &changed));
    EXPECT_FALSE(changed);

    QANTOR_POLL_RECORD record{};
    RtlCopyMemory(record.Idm, otherSystem, 8);
    EXPECT_TRUE(CARD_QantorMatchPollRecord(&record, idm, nullptr));
    const UCHAR peer[8] = {0x01, 0xFE};
    const UCHAR peerMask[8] = {0x0F, 0xFF};
    EXPECT_FALSE(CARD_QantorMatchPollRecord(&record, peer, peerMask));
    record.Idm[0] = 0x31;
    record.Idm[1] = 0xFE;
    EXPECT_TRUE(CARD_QantorMatchPollRecord(&record, peer, peerMask));
    EXPECT_TRUE(CARD_QantorMatchPollRecord(nullptr, nullptr, nullptr));
    EXPECT_FALSE(CARD_QantorMatchPollRecord(&record, nullptr, nullptr));
}

TEST(QantorHelpers, BlockLists)
{
    UCHAR list[8] = {};
    ASSERT_EQ(CARD_QantorBuildBlockList(1, 0, 255, 2, list), 5u);
    EXPECT_EQ(Bytes(list, list + 5), (Bytes{0x81, 0xFF, 0x01, 0x00, 0x01}));
    ASSERT_EQ(CARD_QantorBuildBlockList(0x12, 0x0B, 7, 1, list), 2u);
    EXPECT_EQ(Bytes(list, list + 2), (Bytes{0xB2, 0x07})) << "access mode and service index masked";

    const UCHAR given[] = {0x80, 0x00, 0x00, 0x05, 0x00};
    EXPECT_EQ(CARD_QantorBlockListLength(2, given, sizeof given), 5u);
    EXPECT_EQ(CARD_QantorBlockListLength(2, given, 4), 0u) << "the second element runs past the data given";
    EXPECT_EQ(CARD_QantorBlockListLength(3, given, sizeof given), 0u);
    EXPECT_EQ(CARD_QantorBlockListLength(0, given, sizeof given), 0u);

    UCHAR codes[] = {0x12, 0xFC, 0x88, 0xB4};
    CARD_SwapCodeBytes(2, codes);
    EXPECT_EQ(Bytes(codes, codes + 4), (Bytes{0xFC, 0x12, 0xB4, 0x88}));
}

// ---- Against cards on the field ----

class QantorFieldTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
        client_->state = CLIENT_STATE_NO_CARD;
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0);
    }

    void TearDown() override
    {
        if (context_ != nullptr)
        {
            CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0);
            CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B);
            context_->worker.ownerClient = nullptr;
        }
        UsbStackTest::TearDown();
    }

    NTSTATUS Poll(TARGET_INFO* record, const UCHAR* request = nullptr)
    {
        return CARD_PollQantor(context_, request, record, client_);
    }

    // A fully activated card, as the one-shot poll leaves it.
    TARGET_INFO Activated()
    {
        TARGET_INFO record{};
        EXPECT_EQ(Poll(&record), STATUS_SUCCESS);
        return record;
    }

    uint64_t Exchanges() const { return field_->ExchangeCount(); }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

TEST_F(QantorFieldTest, ActivationKeepsWhatThePollingAnswerTells)
{
    auto card = Card();
    field_->Place(card);
    const TARGET_INFO record = Activated();
    EXPECT_EQ(record.technology, TECHNOLOGY_QANTOR);
    EXPECT_EQ(record.lTxBitRate, CARD_RATE_212);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_NE(record.ulDetectSerial, 0u);
    EXPECT_EQ(IdmOf(record), AsBytes(kIdmA));
    EXPECT_EQ(Bytes(record.identity.qantor.Pmm, record.identity.qantor.Pmm + 8),
              Bytes(card->PmmValue().begin(), card->PmmValue().end()));
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR);
    // The system code was asked after polling, and the list read once.
    EXPECT_EQ(record.identity.qantor.ucSystemCodeState, 1);
    EXPECT_EQ(record.identity.qantor.usSystemCode, 0x8A5C);
    EXPECT_EQ(record.identity.qantor.ucSystemCodeListState, 1);
    EXPECT_EQ(record.identity.qantor.ucSystemCodeCount, 1);
    EXPECT_EQ(record.identity.qantor.SystemCodes[0], 0x8A5C);
    EXPECT_EQ(record.identity.qantor.ucNodeCodeSize, 2);

    // The private poll returns the first 20 bytes: the subtype, IDm, PMm and the request data.
    field_->RemoveAll();
    TARGET_INFO none{};
    EXPECT_EQ(Poll(&none), STATUS_NO_MEDIA);
    EXPECT_EQ(none.technology, TECHNOLOGY_NONE);
}

TEST_F(QantorFieldTest, PollingWithRequestCodes)
{
    struct Case
    {
        const char* what;
        UCHAR request[4];
        bool offers424 = false;
        Bytes requestData;
        UCHAR systemCodeState = 1;
        USHORT systemCode = 0x8A5C;
        UCHAR performanceState = 0;
        USHORT performance = 0;
    };
    const Case cases[] = {
        {.what = "request code 0: no data, the system code asked after", .request = {0xFF, 0xFF, 0x00, 0x00}},
        {.what = "request code 1: the system code", .request = {0xFF, 0xFF, 0x00, 0x01}, .requestData = {0x8A, 0x5C}},
        {.what = "request code 2: the rates",
         .request = {0xFF, 0xFF, 0x00, 0x02},
         .offers424 = true,
         .requestData = {0x00, 0x83},
         .performanceState = 1,
         .performance = 0x83},
        {.what = "request code 2 with a wildcard: the code used is kept",
         .request = {0x8A, 0xFF, 0x03, 0x02},
         .requestData = {0x00, 0x01},
         .systemCodeState = 0,
         .systemCode = 0x8AFF,
         .performanceState = 1,
         .performance = 0x01},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        field_->RemoveAll();
        QantorConfig config;
        config.offers424 = c.offers424;
        auto card = std::make_shared<QantorCard>(config);
        card->SetPollSlot(0);
        field_->Place(card);
        TARGET_INFO record{};
        ASSERT_EQ(Poll(&record, c.request), STATUS_SUCCESS);
        const CARD_IDENTITY_QANTOR& q = record.identity.qantor;
        EXPECT_EQ(q.ucRequestCode, c.request[3]);
        EXPECT_EQ(q.ucTimeSlot, c.request[2]);
        EXPECT_EQ(q.ucRequestDataLength, c.requestData.size());
        EXPECT_EQ(Bytes(q.RequestData, q.RequestData + q.ucRequestDataLength), c.requestData);
        EXPECT_EQ(q.ucSystemCodeState, c.systemCodeState);
        EXPECT_EQ(q.usSystemCode, c.systemCode);
        EXPECT_EQ(q.ucCommPerformanceState, c.performanceState);
        EXPECT_EQ(q.usCommPerformance, c.performance);
    }
    // A system code no system of the card matches: no answer.
    const UCHAR other[4] = {0x12, 0xFC, 0x00, 0x00};
    TARGET_INFO record{};
    EXPECT_EQ(Poll(&record, other), STATUS_NO_MEDIA);
}

TEST_F(QantorFieldTest, ThreeCardsInThreeTimeSlots)
{
    const Idm idms[] = {kIdmA, kIdmB, kIdmC};
    for (UCHAR slot = 0; slot < 3; ++slot)
        field_->Place(Card(idms[slot], 2, static_cast<uint8_t>(2 - slot)));
    CHIP_LoadProtocolDefaults(context_, TECHNOLOGY_QANTOR);
    CHIP_SetRfTechnology(context_, CARD_RATE_212, CARD_RATE_212);

    QANTOR_POLL_RECORD records[QANTOR_POLL_CAPACITY] = {};
    ULONG count = 0;
    ULONG rfStatus = 0xFF;
    ASSERT_EQ(CARD_QantorPollResponses(context_, 0xFFFF, 0, 3, records, QANTOR_POLL_CAPACITY, &count, &rfStatus, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(rfStatus, 0u);
    // In slot order: the card in slot 0 first.
    EXPECT_EQ(Bytes(records[0].Idm, records[0].Idm + 8), AsBytes(kIdmC));
    EXPECT_EQ(Bytes(records[2].Idm, records[2].Idm + 8), AsBytes(kIdmA));
    EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_3), 0) << "the several-answers setting is back";

    for (const Idm& idm : idms)
    {
        QANTOR_POLL_RECORD found{};
        BOOLEAN matched = FALSE;
        EXPECT_EQ(CARD_QantorPollForIdm(context_, 0xFFFF, 0, 3, idm.data(), nullptr, &found, &matched, nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_TRUE(matched);
        EXPECT_EQ(Bytes(found.Idm, found.Idm + 8), AsBytes(idm));
    }
    // The one-shot poll takes the first answer of all.
    TARGET_INFO record{};
    ASSERT_EQ(Poll(&record), STATUS_SUCCESS);
    EXPECT_EQ(IdmOf(record), AsBytes(kIdmC));
}

TEST_F(QantorFieldTest, TwoCardsInOneSlotCollideAndArePolledAgain)
{
    auto first = Card(kIdmA, 2, 1);
    auto second = Card(kIdmB, 2, 1);
    field_->Place(first);
    field_->Place(second);
    TARGET_INFO record{};
    // Both answer slot 1 of four whatever is asked: every polling collides, 17 in all, and nothing is taken.
    const uint64_t before = Exchanges();
    EXPECT_EQ(Poll(&record), STATUS_NO_MEDIA);
    EXPECT_GE(Exchanges() - before, 17u);
    EXPECT_EQ(record.technology, TECHNOLOGY_NONE);

    // Once one of them draws its own slot, the next polling finds it.
    second->SetPollSlot(2);
    EXPECT_EQ(Poll(&record), STATUS_SUCCESS);
}

TEST_F(QantorFieldTest, FourTwentyFourAfterNothingAtTwoTwelve)
{
    struct Case
    {
        const char* what;
        ULONG optionsA;
        ULONG clientState = CLIENT_STATE_NO_CARD;
        NTSTATUS expected = STATUS_SUCCESS;
    };
    const Case cases[] = {
        {.what = "212 only", .optionsA = 0, .expected = STATUS_NO_MEDIA},
        {.what = "bit 0x10: 424 after 212", .optionsA = CARD_A_QANTOR_424_TOO},
        {.what = "bit 0x10, but a client in state 0",
         .optionsA = CARD_A_QANTOR_424_TOO,
         .clientState = CLIENT_STATE_OPENED,
         .expected = STATUS_NO_MEDIA},
        {.what = "both bits: 424 only", .optionsA = CARD_A_QANTOR_424_ONLY, .clientState = CLIENT_STATE_OPENED},
    };
    field_->Place(Card(kIdmA, 3));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, c.optionsA);
        client_->state = c.clientState;
        TARGET_INFO record{};
        EXPECT_EQ(Poll(&record), c.expected);
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(record.lTxBitRate, CARD_RATE_424);
            EXPECT_EQ(record.lRxBitRate, CARD_RATE_424);
        }
    }
}

TEST_F(QantorFieldTest, ClientWithTheOptionFlagSwitchesA424CardTo424)
{
    QantorConfig config;
    config.offers424 = true;
    auto card = std::make_shared<QantorCard>(config);
    card->SetPollSlot(0);
    field_->Place(card);
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0x10);
    client_->optionFlag = 1;
    const TARGET_INFO record = Activated();
    EXPECT_EQ(record.identity.qantor.ucCommPerformanceState, 1);
    EXPECT_EQ(record.identity.qantor.usCommPerformance, 0x83);
    // Spoken to at 424 kbit/s from here on.
    EXPECT_EQ(record.lTxBitRate, CARD_RATE_424);
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR);
    client_->optionFlag = 0;
}

TEST_F(QantorFieldTest, WalksFindTheQantorCardAtItsRate)
{
    // Walking backwards, Qantor (the first entry) is activated last and wins over a Type A card.
    auto classic = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                                sim::rf::Bytes{0x11, 0x22, 0x33, 0x44});
    field_->Place(classic);
    field_->Place(Card(kIdmA, 3));
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0x10);
    const UCHAR order[] = {TECHNOLOGY_QANTOR, TECHNOLOGY_PICOPASS, TECHNOLOGY_TYPE_B, TECHNOLOGY_TYPE_A};
    TARGET_INFO record{};
    ASSERT_EQ(CARD_PollTechnologies(context_, 4, order, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.technology, TECHNOLOGY_QANTOR);
    EXPECT_EQ(record.lTxBitRate, CARD_RATE_424);

    // In the alternative order the detect-only scan finds the card at 424 kbit/s, and the completion polls that
    // rate again for the recorded IDm.
    field_->Remove(classic);
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_A, 0x8010);
    ASSERT_EQ(CARD_PollTechnologies(context_, 4, order, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.technology, TECHNOLOGY_QANTOR);
    EXPECT_EQ(record.lTxBitRate, CARD_RATE_424);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(IdmOf(record), AsBytes(kIdmA));
    EXPECT_NE(record.ulDetectSerial, 0u);
}

TEST_F(QantorFieldTest, IdentificationByIdmPmmSystemCodeAndIcType)
{
    struct Case
    {
        const char* what;
        Bytes idm = {0x02, 0x14, 1, 2, 3, 4, 5, 6};
        UCHAR icType = 0x08;
        USHORT systemCode = 0xFFFF;
        UCHAR performanceState = 0;
        ULONG clientState = CLIENT_STATE_NO_CARD;
        CARD_SUBTYPE expected;
    };
    // None of these rows sends anything: the first rows decide by the record, the last by the client.
    const Case cases[] = {
        {.what = "NFC-DEP target by IDm", .idm = {0x01, 0xFE, 1, 2, 3, 4, 5, 6}, .expected = 0xF4},
        {.what = "Senn system code", .systemCode = 0x88B4, .expected = 0xF2},
        {.what = "Bexa system code", .systemCode = 0xFEE1, .expected = 0xF3},
        {.what = "Bexa IC type", .icType = 0xE0, .expected = 0xF3},
        {.what = "Senn IC types F0", .icType = 0xF0, .expected = 0xF2},
        {.what = "Senn IC types F1", .icType = 0xF1, .expected = 0xF2},
        {.what = "Senn IC types FE", .icType = 0xFE, .expected = 0xF2},
        {.what = "x3 FE without rates",
         .idm = {0x33, 0xFE, 1, 2, 3, 4, 5, 6},
         .icType = 0x31,
         .performanceState = 2,
         .expected = 0xF3},
        {.what = "Tarn IC type 08", .expected = 0xF1},
        {.what = "Tarn IC type 23", .icType = 0x23, .expected = 0xF1},
        {.what = "a client in state 0 stops the probes",
         .icType = 0x31,
         .clientState = CLIENT_STATE_OPENED,
         .expected = 0xF0},
        {.what = "x3 FE with rates known",
         .idm = {0x33, 0xFE, 1, 2, 3, 4, 5, 6},
         .icType = 0x31,
         .performanceState = 1,
         .clientState = CLIENT_STATE_OPENED,
         .expected = 0xF0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TARGET_INFO record{};
        RtlCopyMemory(record.identity.qantor.Idm, c.idm.data(), 8);
        record.bNfcDepByIdm = CARD_IsQantorNfcDepIdm(record.identity.qantor.Idm);
        record.identity.qantor.Pmm[1] = c.icType;
        record.identity.qantor.usSystemCode = c.systemCode;
        record.identity.qantor.ucCommPerformanceState = c.performanceState;
        client_->state = c.clientState;
        const uint64_t before = Exchanges();
        EXPECT_EQ(CARD_IdentifyQantor(context_, &record, client_), c.expected);
        EXPECT_EQ(Exchanges(), before);
    }
}

TEST_F(QantorFieldTest, IdentificationByProbes)
{
    // A Senn card whose system code was not asked answers polling for 88B4.
    field_->Place(sim::rf::MakeQantorSennCard());
    TARGET_INFO record = Activated();
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR_SENN);
    EXPECT_EQ(record.identity.qantor.usSystemCode, 0x88B4);

    // A card that answers polling but not Request Response.
    field_->RemoveAll();
    auto silentCard = Card();
    field_->Place(silentCard);
    record = Activated();
    ASSERT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR);
    record.identity.qantor.usSystemCode = 0x8A5C;
    silentCard->InjectFault(sim::rf::CardFault::Silent);
    EXPECT_EQ(CARD_IdentifyQantor(context_, &record, client_), CARD_SUBTYPE_QANTOR_SENN);

    // A Tarn card of an IC type the list does not name: found by its APDU application with option B 0x0100.
    field_->RemoveAll();
    auto tarn = sim::rf::MakeQantorTarnCard(0x31);
    tarn->SetPollSlot(0);
    field_->Place(tarn);
    EXPECT_EQ(Activated().identity.ucSubtype, CARD_SUBTYPE_QANTOR) << "without the probe";
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B | 0x0100);
    EXPECT_EQ(Activated().identity.ucSubtype, CARD_SUBTYPE_QANTOR_TARN);
    // An IC type of the list, from the registry list when it names one.
    context_->pcsc.qantorIcCodes[0] = 0x31;
    context_->pcsc.qantorIcCodeCount = 1;
    CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B);
    EXPECT_EQ(Activated().identity.ucSubtype, CARD_SUBTYPE_QANTOR_TARN);
    context_->pcsc.qantorIcCodeCount = 0;
}

TEST_F(QantorFieldTest, NfcDepTargetIsActivatedUnlessTheFieldIsReleased)
{
    auto peer = std::make_shared<sim::rf::QantorNfcDepTarget>(kPeerIdm);
    peer->SetPollSlot(0);
    field_->Place(peer);
    TARGET_INFO record = Activated();
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR_NFC_DEP);
    EXPECT_TRUE(record.bNfcDepByIdm);
    EXPECT_TRUE(record.bNfcDepCapable);
    EXPECT_TRUE(record.bNfcDepActive);
    EXPECT_TRUE(peer->Activated());
    // ATR_REQ carries the target's IDm as the start of NFCID3i.
    const Bytes atr = peer->Protocol().atrRequest;
    ASSERT_GE(atr.size(), 10u);
    EXPECT_EQ(Bytes(atr.begin() + 2, atr.begin() + 10), AsBytes(kPeerIdm));

    context_->worker.fieldReleaseState = 1;
    EXPECT_EQ(Poll(&record), STATUS_NO_MEDIA);
    EXPECT_EQ(record.technology, TECHNOLOGY_NONE);
    EXPECT_FALSE(context_->chip.rfOn);
    context_->worker.fieldReleaseState = 0;
}

TEST_F(QantorFieldTest, CommandsAgainstTheCard)
{
    auto card = Card();
    field_->Place(card);
    TARGET_INFO record = Activated();
    sim::rf::QantorBlock stored{};
    for (size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<uint8_t>(0x40 + i);
    card->SetBlock(0x1009, 3, stored);

    // Read: one service, two blocks.
    const UCHAR service[2] = {0x09, 0x10};
    UCHAR list[6] = {};
    const ULONG listLength = CARD_QantorBuildBlockList(0, 0, 3, 2, list);
    UCHAR flags[2] = {0xEE, 0xEE};
    ULONG blocks = 0;
    UCHAR data[32] = {};
    ASSERT_EQ(
        CARD_QantorReadBlocks(context_, &record, 1, service, 2, list, listLength, flags, &blocks, data, sizeof data),
        STATUS_SUCCESS);
    EXPECT_EQ(Bytes(flags, flags + 2), (Bytes{0, 0}));
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(Bytes(data, data + 16), Bytes(stored.begin(), stored.end()));

    // The m rule: more blocks than asked, or more than the output holds, and nothing is copied.
    card->InjectQantorFault(QantorFault::ExtraBlock);
    UCHAR untouched[48];
    memset(untouched, 0xEE, sizeof untouched);
    blocks = 7;
    EXPECT_EQ(CARD_QantorReadBlocks(context_, &record, 1, service, 2, list, listLength, flags, &blocks, untouched,
                                    sizeof untouched),
              STATUS_DATA_ERROR);
    EXPECT_EQ(blocks, 7u);
    EXPECT_EQ(untouched[0], 0xEE);
    EXPECT_EQ(CARD_QantorReadBlocks(context_, &record, 1, service, 2, list, listLength, flags, &blocks, untouched, 16),
              STATUS_DATA_ERROR);
    EXPECT_EQ(untouched[0], 0xEE);
    // A list that does not lie within the data given, and one too long for LEN, are refused before anything goes.
    const uint64_t before = Exchanges();
    EXPECT_EQ(CARD_QantorReadBlocks(context_, &record, 1, service, 2, list, listLength - 1, flags, &blocks, data,
                                    sizeof data),
              STATUS_INVALID_PARAMETER);
    UCHAR longList[3 * 100];
    const ULONG longLength = CARD_QantorBuildBlockList(0, 0, 300, 100, longList);
    EXPECT_EQ(CARD_QantorReadBlocks(context_, &record, 1, service, 100, longList, longLength, flags, &blocks, data,
                                    sizeof data),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Exchanges(), before);

    // A refused read: only the status flags, no blocks.
    const UCHAR keyed[2] = {0x08, 0x12};
    blocks = 7;
    ASSERT_EQ(CARD_QantorReadBlocks(context_, &record, 1, keyed, 1, list, 2, flags, &blocks, data, sizeof data),
              STATUS_SUCCESS);
    EXPECT_EQ(flags[0], 0x01);
    EXPECT_EQ(flags[1], sim::rf::kQantorNeedsKey);
    EXPECT_EQ(blocks, 0u);

    // Write, then read back.
    UCHAR written[16];
    memset(written, 0x5A, sizeof written);
    ASSERT_EQ(CARD_QantorWriteBlocks(context_, &record, 1, service, 1, list, 2, written, flags), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(flags, flags + 2), (Bytes{0, 0}));
    EXPECT_EQ(card->Block(0x1009, 3)[0], 0x5A);

    // Request Service, Request System Code, Search Service Code and the root area, set-parameter.
    const UCHAR nodes[4] = {0x09, 0x10, 0x34, 0x12};
    ULONG count = 0;
    UCHAR versions[4] = {};
    ASSERT_EQ(CARD_QantorRequestService(context_, &record, 2, nodes, &count, versions), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Bytes(versions, versions + 4), (Bytes{0x01, 0x00, 0xFF, 0xFF}));
    USHORT codes[16] = {};
    ASSERT_EQ(CARD_QantorRequestSystemCode(context_, &record, &count, codes), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(codes[0], 0x8A5C);
    ULONG first = 0;
    ULONG second = 0;
    ULONG size = 0;
    ASSERT_EQ(CARD_QantorReadRootArea(context_, &record, &first, &second, &size), STATUS_SUCCESS);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0xFFFEu);
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(CARD_QantorSetParameter(context_, &record, 1, 0x07, flags), STATUS_SUCCESS);
    EXPECT_EQ(card->NodeCodeSize(), 4);
    EXPECT_EQ(card->LastOptionExtra(), 0x07);
    record.identity.qantor.ucNodeCodeSize = 4;
    ASSERT_EQ(CARD_QantorReadRootArea(context_, &record, &first, &second, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(second, 0xFFFFFFFEu);
}

TEST_F(QantorFieldTest, AuthenticationStepsSetTheModeAndRequestResponseFollowsIt)
{
    auto card = Card();
    field_->Place(card);
    TARGET_INFO record = Activated();
    const UCHAR area[2] = {0x00, 0x00};
    const UCHAR service[2] = {0x08, 0x12};
    const UCHAR challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR one[8];
    UCHAR two[8];
    ASSERT_EQ(CARD_QantorAuthenticate1(context_, &record, 1, area, 1, service, challenge, one, two), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 1);
    EXPECT_EQ(record.lStage, 1);
    EXPECT_EQ(one[0], 0xFE);
    EXPECT_EQ(card->Mode(), 1);
    UCHAR answer[24];
    ASSERT_EQ(CARD_QantorAuthenticate2(context_, &record, challenge, answer), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 2);
    EXPECT_EQ(record.lStage, 2);
    EXPECT_EQ(Bytes(answer, answer + 8), AsBytes(kIdmA));
    EXPECT_EQ(CARD_QantorAuthenticate1(context_, &record, 0, area, 1, service, challenge, one, two),
              STATUS_INVALID_PARAMETER);

    // The presence check takes the mode the card reports; ending the authentication of this one-system card
    // switches the field off and on and asks the mode again.
    EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 2);
    const uint64_t before = Exchanges();
    EXPECT_EQ(CARD_QantorEndAuthentication(context_, &record), STATUS_SUCCESS);
    EXPECT_EQ(Exchanges() - before, 1u) << "the system list was read once already: Request Response only";
    EXPECT_EQ(record.identity.qantor.ucCardMode, 0) << "as the card answered after losing its power";
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(card->Mode(), 0);

    // A mode the stage could not hold is a wrong answer: the card is gone for the presence check.
    record = Activated();
    card->SetMode(1);
    EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 1);
    EXPECT_EQ(record.lStage, 1);
    card->SetMode(0x80);
    EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_NO_MEDIA);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 1);
}

// An application's command reaches a Qantor card as its transparent command; the warm reset ends an authentication
// and clears the pseudo-APDU layer's working bytes; the release switches the field off for good.
TEST_F(QantorFieldTest, ExchangeByKindWarmResetAndRelease)
{
    auto card = Card();
    field_->Place(card);
    TARGET_INFO record = Activated();
    sim::rf::QantorBlock stored{};
    stored[0] = 0x77;
    card->SetBlock(0x1009, 0, stored);
    const UCHAR read[] = {0x06, 0x01, 0x09, 0x10, 0x01, 0x80, 0x00};
    UCHAR reply[64] = {};
    ULONG length = 0;
    ASSERT_EQ(CARD_ExchangeByCardType(context_, &record, read, sizeof read, reply, sizeof reply, &length, 0, client_),
              STATUS_SUCCESS);
    ASSERT_EQ(length, 1u + 2 + 1 + 16);
    EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0x07, 0x00, 0x00, 0x01}));
    EXPECT_EQ(reply[4], 0x77);

    const UCHAR codes[2] = {0x08, 0x12};
    const UCHAR challenge[8] = {};
    UCHAR one[8];
    UCHAR two[8];
    ASSERT_EQ(CARD_QantorAuthenticate1(context_, &record, 1, codes, 1, codes, challenge, one, two), STATUS_SUCCESS);
    record.identity.qantor.ucAuthNodeCount = 0x12;
    record.identity.qantor.ucServiceNodeCount = 0x34;
    EXPECT_EQ(CARD_ResetTarget(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 0);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(card->Mode(), 0);
    EXPECT_EQ(record.identity.qantor.ucAuthNodeCount, 0);
    EXPECT_EQ(record.identity.qantor.ucServiceNodeCount, 0);

    EXPECT_EQ(CARD_Release(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    EXPECT_FALSE(reader_->Chip().FieldOn());
    const uint64_t before = Exchanges();
    EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_NO_MEDIA);
    EXPECT_EQ(Exchanges(), before);
}

TEST_F(QantorFieldTest, PresenceByLevel)
{
    struct Case
    {
        const char* what;
        CARD_SUBTYPE subtype = CARD_SUBTYPE_QANTOR;
        bool owned = false;
        ULONG level = 0;
        bool cardThere = true;
        bool traffic = true;
        NTSTATUS expected = STATUS_SUCCESS;
    };
    const Case cases[] = {
        {.what = "plain card: Request Response"},
        {.what = "plain card gone", .cardThere = false, .expected = STATUS_NO_MEDIA},
        {.what = "owned, level 0: nothing sent", .owned = true, .cardThere = false, .traffic = false},
        {.what = "owned, level 1, plain card: nothing sent",
         .owned = true,
         .level = 1,
         .cardThere = false,
         .traffic = false},
        {.what = "owned, level 1, Tarn: stored IDm", .subtype = CARD_SUBTYPE_QANTOR_TARN, .owned = true, .level = 1},
        {.what = "owned, level 2, plain card gone",
         .owned = true,
         .level = 2,
         .cardThere = false,
         .expected = STATUS_NO_MEDIA},
        {.what = "Senn: a read", .subtype = CARD_SUBTYPE_QANTOR_SENN},
        {.what = "Senn gone", .subtype = CARD_SUBTYPE_QANTOR_SENN, .cardThere = false, .expected = STATUS_NO_MEDIA},
        {.what = "Senn owned below level 3",
         .subtype = CARD_SUBTYPE_QANTOR_SENN,
         .owned = true,
         .level = 2,
         .cardThere = false,
         .traffic = false},
        {.what = "Bexa: polling", .subtype = CARD_SUBTYPE_QANTOR_BEXA},
        {.what = "Bexa gone", .subtype = CARD_SUBTYPE_QANTOR_BEXA, .cardThere = false, .expected = STATUS_NO_MEDIA},
        {.what = "peer without NFC-DEP: polling for its IDm", .subtype = CARD_SUBTYPE_QANTOR_NFC_DEP},
        {.what = "peer owned below level 3",
         .subtype = CARD_SUBTYPE_QANTOR_NFC_DEP,
         .owned = true,
         .level = 2,
         .cardThere = false,
         .traffic = false},
    };
    auto card = sim::rf::MakeQantorSennCard();
    card->SetPollSlot(0);
    CLIENT_RECORD owner{};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        field_->RemoveAll();
        field_->Place(card);
        TARGET_INFO record = Activated();
        record.identity.ucSubtype = c.subtype;
        record.identity.qantor.usSystemCode = 0xFFFF;
        // The smart-card side keeps the card's IDm for an owned reader.
        context_->worker.currentCard = record;
        context_->worker.cardReported = WRK_CARD_REPORTED;
        RtlCopyMemory(context_->pcsc.storedIdm, record.identity.qantor.Idm, 8);
        if (!c.cardThere)
            field_->RemoveAll();
        CFG_SetOptionWord(context_, CFG_OPTION_WORD_B, CFG_DEFAULT_CARD_OPTIONS_B | (c.level << 16));
        context_->worker.ownerClient = c.owned ? &owner : nullptr;
        const uint64_t before = Exchanges();
        EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), c.expected);
        EXPECT_EQ(Exchanges() != before, c.traffic);
        context_->worker.ownerClient = nullptr;
    }
    context_->worker.cardReported = 0;
    RtlZeroMemory(&context_->worker.currentCard, sizeof context_->worker.currentCard);
}

TEST_F(QantorFieldTest, RequestResponseToTheStoredIdm)
{
    auto card = Card();
    field_->Place(card);
    TARGET_INFO record = Activated();
    CLIENT_RECORD owner{};
    // Without an owning client the record's IDm goes out, with one the IDm the smart-card side keeps.
    context_->worker.currentCard = record;
    context_->worker.cardReported = 1;
    const UCHAR other[8] = {0x02, 0x14, 0x3C, 0x5A, 0x67, 0x70, 0x81, 0x00};
    RtlCopyMemory(context_->pcsc.storedIdm, other, 8);
    UCHAR mode = 0xEE;
    EXPECT_EQ(CARD_QantorRequestResponseStored(context_, &record, &mode, 0), STATUS_SUCCESS);
    EXPECT_EQ(mode, 0);
    context_->worker.ownerClient = &owner;
    EXPECT_EQ(CARD_QantorRequestResponseStored(context_, &record, &mode, 0), STATUS_IO_TIMEOUT)
        << "no card has the stored IDm";
    RtlCopyMemory(context_->pcsc.storedIdm, kIdmA.data(), 8);
    EXPECT_EQ(CARD_QantorRequestResponseStored(context_, &record, &mode, 0), STATUS_SUCCESS);
    context_->worker.ownerClient = nullptr;
    context_->worker.cardReported = 0;
    RtlZeroMemory(&context_->worker.currentCard, sizeof context_->worker.currentCard);
}

TEST_F(QantorFieldTest, FaultsOfTheCardAreWrongAnswers)
{
    auto card = Card();
    field_->Place(card);
    TARGET_INFO record = Activated();
    const struct
    {
        const char* what;
        std::optional<QantorFault> fault;
        bool silent;
        NTSTATUS expected;
    } cases[] = {
        {"silence", std::nullopt, true, STATUS_IO_TIMEOUT},
        {"wrong IDm echo", QantorFault::WrongIdm, false, STATUS_DATA_ERROR},
        {"wrong answer code", QantorFault::WrongCode, false, STATUS_DATA_ERROR},
        {"a byte too many", QantorFault::WrongLength, false, STATUS_DATA_ERROR},
        {"LEN one more than arrived", QantorFault::LenMismatch, false, STATUS_DATA_ERROR},
        {"late beyond the PMm's time", QantorFault::Late, false, STATUS_IO_TIMEOUT},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.silent)
            card->InjectFault(sim::rf::CardFault::Silent);
        else
            card->InjectQantorFault(*c.fault);
        UCHAR mode = 0;
        EXPECT_EQ(CARD_QantorRequestResponse(context_, &record, &mode, 0), c.expected);
        EXPECT_EQ(CARD_QantorRequestResponse(context_, &record, &mode, 0), STATUS_SUCCESS) << "one answer only";
    }
}

TEST_F(QantorFieldTest, SystemsOfACardWithSeveral)
{
    auto card = sim::rf::MakeQantorMultiSystemCard({0x8A5C, 0x12FC, 0xFE0F});
    card->SetPollSlot(0);
    field_->Place(card);
    TARGET_INFO record = Activated();
    ASSERT_EQ(record.identity.qantor.ucSystemCodeCount, 3);
    EXPECT_EQ(record.identity.qantor.SystemCodes[1], 0x12FC);
    EXPECT_EQ(CARD_QantorFindSystemIndex(&record, 0x12FF), 1);
    EXPECT_EQ(CARD_QantorFindSystemIndex(&record, 0x4000), -1);

    // The current system: nothing is sent.
    uint64_t before = Exchanges();
    EXPECT_EQ(CARD_QantorSelectSystem(context_, &record, 0x8A5C, FALSE, -1, -1, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Exchanges(), before);
    // System 1 by its index: Request Response with sub-identifier 1, and the record follows the card.
    EXPECT_EQ(CARD_QantorSelectSystem(context_, &record, 0x12FC, FALSE, -1, -1, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.Idm[0], 0x12);
    EXPECT_EQ(record.identity.qantor.usSystemCode, 0x12FC);
    EXPECT_EQ(CARD_QantorCurrentSubId(&record), 1);
    // FE0F is always sub-identifier 15: this card has no system 15, so polling finds the card's system 2 for it.
    EXPECT_EQ(CARD_QantorSelectSystem(context_, &record, 0xFE0F, FALSE, -1, -1, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.Idm[0], 0x22);
    EXPECT_EQ(record.identity.qantor.usSystemCode, 0xFE0F);
    // A code the card does not list.
    before = Exchanges();
    EXPECT_EQ(CARD_QantorSelectSystem(context_, &record, 0x4000, FALSE, -1, -1, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Exchanges(), before);
    // With force the current system is polled again.
    EXPECT_EQ(CARD_QantorSelectSystem(context_, &record, 0xFE0F, TRUE, -1, -1, FALSE), STATUS_SUCCESS);
    EXPECT_GT(Exchanges(), before);

    // Request Response with another sub-identifier reports the change and, indexed, follows it.
    BOOLEAN changed = FALSE;
    UCHAR mode = 0;
    ASSERT_EQ(CARD_QantorRequestResponseEx(context_, &record, &mode, 0, &changed, TRUE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(record.identity.qantor.Idm[0], 0x22) << "kept";
    EXPECT_EQ(CARD_QantorRequestResponseEx(context_, &record, &mode, 17, &changed, TRUE, nullptr, 0),
              STATUS_INVALID_PARAMETER);

    // Ending an authentication on a card with several systems goes to another system and back, field kept.
    record.identity.qantor.ucCardMode = 2;
    record.lStage = 2;
    card->SetMode(2);
    EXPECT_EQ(CARD_QantorEndAuthentication(context_, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.qantor.ucCardMode, 0);
    EXPECT_EQ(card->Mode(), 0) << "another system and back, the field kept";
}

TEST_F(QantorFieldTest, NdefProbeReadsTheAttributeBlock)
{
    const Bytes message = {0xD1, 0x01, 0x05, 0x54, 0x02, 0x65, 0x6E, 0x68, 0x69};
    auto tag = sim::rf::MakeQantorNdefTag(message, false, 13);
    tag->SetPollSlot(0);
    field_->Place(tag);
    TARGET_INFO record = Activated();
    ASSERT_TRUE(CARD_QantorProbeNdef(context_, &record));
    EXPECT_EQ(record.lNdefCapacity, 208);
    EXPECT_TRUE(record.bReadOnly);
    EXPECT_EQ(record.identity.qantor.usSystemCode, 0x12FC);
    EXPECT_EQ(record.identity.qantor.AttributeInfo[0], 0x10);

    struct Case
    {
        const char* what;
        int byte;
        UCHAR value;
    };
    const Case bad[] = {{"version 2.0", 0, 0x20}, {"checksum", 15, 0x00}};
    for (const Case& c : bad)
    {
        SCOPED_TRACE(c.what);
        sim::rf::QantorBlock block = sim::rf::QantorAttributeBlock(13, true, 9);
        if (c.byte == 0)
        {
            block = sim::rf::QantorAttributeBlock(13, true, 9);
            block[0] = c.value;
            // Keep the checksum right: only the version is wrong.
            unsigned sum = 0;
            for (int i = 0; i < 14; ++i)
                sum += block[i];
            block[14] = static_cast<uint8_t>(sum >> 8);
            block[15] = static_cast<uint8_t>(sum);
        }
        else
            block[c.byte] ^= 0x01;
        tag->SetBlock(sim::rf::kQantorNdefReadService, 0, block);
        TARGET_INFO probed = Activated();
        EXPECT_FALSE(CARD_QantorProbeNdef(context_, &probed));
        EXPECT_EQ(probed.lNdefCapacity, 0);
    }
    // A card without the NDEF system.
    field_->RemoveAll();
    field_->Place(Card());
    record = Activated();
    EXPECT_FALSE(CARD_QantorProbeNdef(context_, &record));
}

// ---- Answers scripted at the chip ----

class QantorChipTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        ASSERT_NE(context_, nullptr);
        RtlCopyMemory(record_.identity.qantor.Idm, kIdmA.data(), 8);
        record_.identity.qantor.Pmm[1] = 0x31;
        record_.identity.qantor.ucNodeCodeSize = 2;
        record_.technology = TECHNOLOGY_QANTOR;
        record_.identity.ucSubtype = CARD_SUBTYPE_QANTOR;
    }

    // The card's answers, one per exchange; silence after the last.
    void Replies(std::vector<Bytes> answers)
    {
        auto next = std::make_shared<size_t>(0);
        Chip().RegisterCommand(CHIPCMD_RF_COMMUNICATE, [answers, next](std::span<const uint8_t>) -> sim::ChipAnswer {
            if (*next >= answers.size())
                return Cat({Le32(0x80), {0}});
            const Bytes& data = answers[(*next)++];
            return Cat({Le32(0), {8}, data});
        });
    }

    // LEN, code, IDm, data.
    static Bytes Answer(UCHAR code, const Bytes& data, const Idm& idm = kIdmA)
    {
        Bytes out = Cat({{0, code}, AsBytes(idm), data});
        out[0] = static_cast<UCHAR>(out.size());
        return out;
    }

    static Bytes PollAnswer(const Idm& idm, bool requestData = false)
    {
        Bytes out = Cat({{0, 0x01}, AsBytes(idm), Seq(8, 0x10)});
        if (requestData)
            out.insert(out.end(), {0x12, 0xFC});
        out[0] = static_cast<UCHAR>(out.size());
        return out;
    }

    TARGET_INFO record_{};
};

TEST_F(QantorChipTest, AnswersPastTheCapacityAreCountedNotStored)
{
    // 16 answers of 18 bytes, all 16 slots taken; a caller with room for 15.
    auto answers = [](UCHAR count) {
        Bytes all;
        for (UCHAR i = 0; i < count; ++i)
        {
            Idm idm = kIdmB;
            idm[7] = i;
            all = Cat({all, PollAnswer(idm)});
        }
        return all;
    };
    Replies({answers(16), answers(16), answers(17)});
    QANTOR_POLL_RECORD records[QANTOR_POLL_CAPACITY];
    memset(records, 0xEE, sizeof records);
    ULONG count = 0;
    ASSERT_EQ(CARD_QantorPollResponses(context_, 0xFFFF, 0, 15, records, 15, &count, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(records[14].Idm[7], 14);
    EXPECT_EQ(records[15].Idm[0], 0xEE) << "nothing past the capacity";

    // Polling for a card looks at every answer it kept: the last one too.
    Idm last = kIdmB;
    last[7] = 15;
    QANTOR_POLL_RECORD found{};
    BOOLEAN matched = FALSE;
    ASSERT_EQ(CARD_QantorPollForIdm(context_, 0xFFFF, 0, 15, last.data(), nullptr, &found, &matched, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_TRUE(matched);
    EXPECT_EQ(found.Idm[7], 15);

    // A 17th answer is more than the chip hands over in one answer: the exchange fails and nothing is kept.
    memset(&found, 0xEE, sizeof found);
    last[7] = 16;
    EXPECT_FALSE(
        NT_SUCCESS(CARD_QantorPollForIdm(context_, 0xFFFF, 0, 15, last.data(), nullptr, &found, &matched, nullptr, 0)));
    EXPECT_FALSE(matched);
    EXPECT_EQ(found.Idm[0], 0xEE);
}

TEST_F(QantorChipTest, PollingAnswersMustEachBeWhole)
{
    const Bytes good = PollAnswer(kIdmA);
    const Bytes withData = PollAnswer(kIdmB, true);
    Bytes lengthNineteen = good;
    lengthNineteen[0] = 19;
    lengthNineteen.push_back(0);
    Bytes wrongCode = good;
    wrongCode[1] = 0x03;
    const struct
    {
        const char* what;
        Bytes reply;
        NTSTATUS expected;
        ULONG count;
    } cases[] = {
        {"three answers and a fourth of LEN 19", Cat({good, withData, good, lengthNineteen}), STATUS_DATA_ERROR, 3},
        {"a second answer cut short", Cat({good, Bytes(withData.begin(), withData.end() - 1)}), STATUS_DATA_ERROR, 1},
        {"a wrong answer code", Cat({good, wrongCode}), STATUS_DATA_ERROR, 1},
        {"fewer than 18 bytes", Bytes(good.begin(), good.end() - 1), STATUS_DATA_ERROR, 0},
        {"two answers, one with request data", Cat({good, withData}), STATUS_SUCCESS, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Replies({c.reply});
        QANTOR_POLL_RECORD records[4] = {};
        ULONG count = 99;
        EXPECT_EQ(CARD_QantorPollResponses(context_, 0xFFFF, 1, 3, records, 4, &count, nullptr, 0), c.expected);
        EXPECT_EQ(count, c.count);
        if (c.expected == STATUS_SUCCESS)
        {
            EXPECT_EQ(records[1].ucRequestDataLength, 2);
            EXPECT_EQ(records[1].RequestData[0], 0x12);
        }
    }
    QANTOR_POLL_RECORD record{};
    ULONG count = 0;
    EXPECT_EQ(CARD_QantorPollResponses(context_, 0xFFFF, 0, 16, &record, 1, &count, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_QantorPollResponses(context_, 0xFFFF, 0, 3, nullptr, 1, &count, nullptr, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(QantorChipTest, AuthenticateOneSetsTheModeBeforeItsLengthCheck)
{
    const UCHAR codes[2] = {0x08, 0x12};
    const UCHAR challenge[8] = {};
    UCHAR one[8];
    UCHAR two[8];
    Replies({Answer(0x11, Seq(8))}); // 18 bytes: the right code and IDm, one value short
    EXPECT_EQ(CARD_QantorAuthenticate1(context_, &record_, 1, codes, 1, codes, challenge, one, two), STATUS_DATA_ERROR);
    EXPECT_EQ(record_.identity.qantor.ucCardMode, 1);
    EXPECT_EQ(record_.lStage, 1);
    EXPECT_EQ(one[0], 0) << "outputs stay cleared";

    record_.identity.qantor.ucCardMode = 0;
    record_.lStage = 0;
    Replies({Answer(0x11, Seq(16), kIdmB)});
    EXPECT_EQ(CARD_QantorAuthenticate1(context_, &record_, 1, codes, 1, codes, challenge, one, two), STATUS_DATA_ERROR);
    EXPECT_EQ(record_.identity.qantor.ucCardMode, 0) << "another card's answer changes nothing";

    UCHAR answer[24];
    Replies({Cat({{26, 0x13}, Seq(24)})});
    EXPECT_EQ(CARD_QantorAuthenticate2(context_, &record_, challenge, answer), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(answer, answer + 24), Seq(24));
    EXPECT_EQ(record_.lStage, 2);
}

TEST_F(QantorChipTest, ApduWrapperBoundsAndArrivedBytes)
{
    auto apduAnswer = [](Bytes payload, int lenDelta = 0) {
        Bytes out = Cat({{0, 0xC3, 0x00}, AsBytes(kIdmA), payload});
        out[0] = static_cast<UCHAR>(out.size() + lenDelta);
        return out;
    };
    UCHAR data[245] = {};
    UCHAR out[8];
    ULONG length = 99;
    const struct
    {
        const char* what;
        Bytes reply;
        ULONG dataLength = 5;
        NTSTATUS expected = STATUS_SUCCESS;
        ULONG outLength = 0;
    } cases[] = {
        {.what = "90 00", .reply = apduAnswer({0x90, 0x00}), .outLength = 2},
        {.what = "LEN 11: success, nothing", .reply = apduAnswer({})},
        {.what = "LEN claims more than arrived", .reply = apduAnswer({0x90, 0x00}, 4), .expected = STATUS_DATA_ERROR},
        {.what = "LEN claims less than arrived", .reply = apduAnswer({0x90, 0x00}, -2), .expected = STATUS_DATA_ERROR},
        {.what = "more than the buffer: filled, too small",
         .reply = apduAnswer(Seq(10)),
         .expected = STATUS_BUFFER_TOO_SMALL,
         .outLength = 10},
        {.what = "244 bytes go", .reply = apduAnswer({0x90, 0x00}), .dataLength = 244, .outLength = 2},
        {.what = "245 bytes do not",
         .reply = apduAnswer({0x90, 0x00}),
         .dataLength = 245,
         .expected = STATUS_INVALID_PARAMETER},
        {.what = "another IDm", .reply = Answer(0xC3, {0, 0x90}), .expected = STATUS_DATA_ERROR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Replies({c.reply});
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(CARD_QantorSendApdu(context_, &record_, data, c.dataLength, out, sizeof out, &length, 0), c.expected);
        EXPECT_EQ(length, c.outLength);
        if (c.expected == STATUS_BUFFER_TOO_SMALL)
        {
            EXPECT_EQ(Bytes(out, out + 8), Seq(8));
        }
    }
}

TEST_F(QantorChipTest, TransparentCommandsByTheirFraming)
{
    UCHAR out[64];
    ULONG length = 0;
    // A read (06): the answer code first, then the status flags and data, without the IDm.
    Replies({Answer(0x07, {0x00, 0x00, 0x01, 0xAB})});
    const UCHAR read[] = {0x06, 0x01, 0x09, 0x10, 0x01, 0x80, 0x00};
    ASSERT_EQ(CARD_QantorTransparentCommand(context_, &record_, read, sizeof read, out, sizeof out, &length, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + length), (Bytes{0x07, 0x00, 0x00, 0x01, 0xAB}));
    const Bytes sent = Sent().back().parameters;
    EXPECT_EQ(Bytes(sent.begin() + 2, sent.end()),
              Cat({{16, 0x06}, AsBytes(kIdmA), {0x01, 0x09, 0x10, 0x01, 0x80, 0x00}}));

    // Polling (00) is passed as given and adopts the IDm of the card that answered.
    Replies({PollAnswer(kIdmB)});
    const UCHAR poll[] = {0x00, 0xFF, 0xFF, 0x00, 0x00};
    ASSERT_EQ(CARD_QantorTransparentCommand(context_, &record_, poll, sizeof poll, out, sizeof out, &length, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(IdmOf(record_), AsBytes(kIdmB));

    // C0..DF: the command's second byte ahead of the IDm.
    const UCHAR wrapped[] = {0xC2, 0x00, 0x00, 0xA4};
    Bytes wrappedAnswer = Cat({{0, 0xC3, 0x00}, AsBytes(kIdmB), {0x90, 0x00}});
    wrappedAnswer[0] = static_cast<UCHAR>(wrappedAnswer.size());
    Replies({wrappedAnswer});
    ASSERT_EQ(CARD_QantorTransparentCommand(context_, &record_, wrapped, sizeof wrapped, out, sizeof out, &length, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + length), (Bytes{0xC3, 0x00, 0x90, 0x00}));

    // The answer's LEN must be what arrived; the output must hold it; lengths 1..246.
    Bytes badLen = Answer(0x07, {0x00, 0x00});
    badLen[0] += 1;
    Replies({badLen});
    EXPECT_EQ(CARD_QantorTransparentCommand(context_, &record_, read, sizeof read, out, sizeof out, &length, 0),
              STATUS_DATA_ERROR);
    Replies({Answer(0x07, {0x00, 0x00}, kIdmB)});
    EXPECT_EQ(CARD_QantorTransparentCommand(context_, &record_, read, sizeof read, out, 2, &length, 0),
              STATUS_INVALID_PARAMETER);
    UCHAR tooLong[247] = {0x06};
    EXPECT_EQ(CARD_QantorTransparentCommand(context_, &record_, tooLong, sizeof tooLong, out, sizeof out, &length, 0),
              STATUS_INVALID_PARAMETER);
    const UCHAR shortC[] = {0xC2};
    EXPECT_EQ(CARD_QantorTransparentCommand(context_, &record_, shortC, 1, out, sizeof out, &length, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(QantorChipTest, ListsAndCountsTheCardReturns)
{
    ULONG count = 7;
    USHORT codes[16] = {};
    const struct
    {
        const char* what;
        Bytes reply;
        NTSTATUS expected;
    } cases[] = {
        {"two codes", Answer(0x0D, {2, 0x12, 0xFC, 0x88, 0xB4}), STATUS_SUCCESS},
        {"17 codes", Answer(0x0D, Cat({{17}, Bytes(34, 0x11)})), STATUS_DATA_ERROR},
        {"count and length disagree", Answer(0x0D, {2, 0x12, 0xFC}), STATUS_DATA_ERROR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Replies({c.reply});
        EXPECT_EQ(CARD_QantorRequestSystemCode(context_, &record_, &count, codes), c.expected);
    }
    EXPECT_EQ(count, 2u) << "written only on success";
    EXPECT_EQ(codes[1], 0x88B4);

    const UCHAR nodes[4] = {0x09, 0x10, 0x0B, 0x10};
    UCHAR versions[4] = {};
    Replies({Answer(0x03, {3, 0, 0, 0, 0, 0, 0})});
    EXPECT_EQ(CARD_QantorRequestService(context_, &record_, 2, nodes, &count, versions), STATUS_DATA_ERROR)
        << "more versions than nodes asked";
    EXPECT_EQ(CARD_QantorRequestService(context_, &record_, 33, nodes, &count, versions), STATUS_INVALID_PARAMETER);
    UCHAR codeBytes[8];
    ULONG length = 0;
    Replies({Answer(0x0B, {1, 2, 3})});
    EXPECT_EQ(CARD_QantorSearchServiceCode(context_, &record_, 1, codeBytes, &length), STATUS_DATA_ERROR);
    ULONG first = 0;
    ULONG second = 0;
    Replies({Answer(0x0B, {0x00, 0x00})});
    EXPECT_EQ(CARD_QantorReadRootArea(context_, &record_, &first, &second, &length), STATUS_DATA_ERROR)
        << "the root area has an end code";
}

} // namespace

// Type B activation against simulated cards on the RF field: the record, subtype and stage by the ATQB's protocol
// info and the options, the request's retries and time slots, AFI, ATTRIB with and without higher-layer data,
// re-activation of every kind, the halt, presence, warm reset and release of a Type B card.
#include "card_field_fixture.h"

#include "card/card.h"
#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_type_b.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"

#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/rf/type_b_card.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::TypeBCard;
using sim::rf::TypeBConfig;

constexpr NTSTATUS kSuccess = STATUS_SUCCESS;

// The field, counting the Type B requests the chip sent.
class CountingField : public sim::rf::CardField
{
  public:
    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        {
            // The lock covers only the count and is released before the base exchange runs, so the
            // simulated cards never answer while it is held.
            std::lock_guard lock(mutex_);
            // REQB and WUPB are both 05, AFI and PARAM, here without CRC, so either one counts. A
            // slot marker carries its slot number in the high nibble of the first byte (15, 25 and
            // so on) and is left out, as is ATTRIB, which starts with 1D.
            if (request.frame.size() == 3 && request.frame[0] == 0x05)
                ++requests_;
        }
        return CardField::Exchange(request);
    }

    size_t Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Sets the count back to zero, so that a test can place or activate cards first and then
    // measure only what follows.
    void Forget()
    {
        std::lock_guard lock(mutex_);
        requests_ = 0;
    }

  private:
    mutable std::mutex mutex_;
    size_t requests_ = 0;
};

// A Type B card with the Type A family's ISO-DEP card behind ATTRIB.
std::shared_ptr<TypeBCard> IsoDepCard(TypeBConfig config = {})
{
    // The config came by value, so the caller's copy stays untouched, and two cards built from one
    // config get separate block protocol states.
    config.picc = std::make_shared<sim::rf::IsoDepPicc>();
    return std::make_shared<TypeBCard>(config);
}

// Fixture whose field is the counting one, with helpers that place a card and activate it through
// the public entry point. The card's own state and the caller's record can then be compared after
// each step.
class TypeBTest : public CardFieldTest
{
  protected:
    void SetUp() override
    {
        // The swap has to come before the base setup, so that the base already works with the
        // counting field. Done later, requests could bypass the counter.
        field_ = counting_;
        CardFieldTest::SetUp();
    }

    // With the defaults this is a full activation in which the driver builds both the request and
    // ATTRIB itself. A non-null request or attrib replaces the corresponding frame's parameters
    // with the caller's.
    NTSTATUS Activate(TARGET_INFO& record, POLL_MODE mode = POLL_MODE_ACTIVATE, const UCHAR* request = nullptr,
                      const CARD_TYPE_B_ATTRIB_PARAMS* attrib = nullptr)
    {
        return CARD_ActivateTypeB(context_, request, attrib, &record, nullptr, mode);
    }

    // The card alone on the field, activated into record.
    std::shared_ptr<TypeBCard> PlaceActivated(std::shared_ptr<TypeBCard> card, TARGET_INFO& record)
    {
        PlaceOnly(card);
        EXPECT_EQ(Activate(record), STATUS_SUCCESS);
        return card;
    }

    // A card of the ISO-DEP protocol or its own, drawing a new PUPI at every WUPB or not, activated alone.
    std::shared_ptr<TypeBCard> PlaceActivated(bool isoDep, bool newPupi, TARGET_INFO& record)
    {
        TypeBConfig config;
        // The ATQB's protocol type decides the path later on: 1 announces ISO-DEP, halted by
        // DESELECT, and 0 a protocol of the card's own, halted by HLTB.
        config.protocolType = isoDep ? 1 : 0;
        config.newPupiOnWakeUp = newPupi;
        auto card = PlaceActivated(IsoDepCard(config), record);
        EXPECT_EQ(record.lStage, CARD_STAGE_READY);
        return card;
    }

    std::shared_ptr<CountingField> counting_ = std::make_shared<CountingField>();
};

Bytes PupiOf(const TARGET_INFO& record)
{
    // Byte 0 of an ATQB is the fixed 50, and the PUPI fills bytes 1 to 4.
    return Bytes(record.identity.typeB.Atqb + 1, record.identity.typeB.Atqb + 5);
}

Bytes PupiOf(const TypeBCard& card)
{
    // Asks the card for the PUPI it uses now. With a new draw at every wake-up this can differ
    // from the one in its config.
    const sim::rf::Pupi pupi = card.CurrentPupi();
    return Bytes(pupi.begin(), pupi.end());
}

Bytes AttribAnswerOf(const TARGET_INFO& record)
{
    // The first byte of the answer holds MBLI in the high nibble and CID in the low one. Any
    // higher-layer answer follows it.
    const auto& b = record.identity.typeB;
    return Bytes(b.AttribAnswer, b.AttribAnswer + b.ucAttribAnswerLength);
}

// ---- Activation ----

TEST_F(TypeBTest, RecordsTheCardByItsProtocolInfoAndTheOptions)
{
    // The defaults describe a plain ISO-DEP card with default options, so each row names only what
    // it changes and what follows from that.
    struct Case
    {
        const char* name;
        TypeBConfig card;
        ULONG optionsA = 0;
        UCHAR subtype = CARD_SUBTYPE_TYPE_B_ISO_DEP;
        UCHAR fwi = 7;
        ULONG fwtMs = 43;
        ULONG sfgtMs = 0;
        UCHAR cid = 0;
        UCHAR extended = 0;
        UCHAR param = 0x00;
    };
    // Applies one change to a default config inside an initializer, so each row can build its card
    // in place.
    auto config = [](auto change) {
        TypeBConfig c;
        change(c);
        return c;
    };
    // The expected frame waits fit 0.33 ms times 2^FWI, rounded up: FWI 4 gives 5.28, so 6, and
    // FWI 7 gives 42.24, so 43. The guard times fit 0.302 ms times 2^SFGI: SFGI 4 gives 4.83, so
    // 5. A CID is assigned only to a card that supports it: 2 by default, else the top nibble of
    // option word A, unless its bit 0x80 is set.
    const Case cases[] = {
        {.name = "ISO-DEP card, FWI 7", .card = {}},
        {.name = "FWI 4", .card = config([](TypeBConfig& c) { c.fwi = 4; }), .fwi = 4, .fwtMs = 6},
        {.name = "no ISO-DEP", .card = config([](TypeBConfig& c) { c.protocolType = 0; }), .subtype = 0xB0},
        {.name = "FWI 0", .card = config([](TypeBConfig& c) { c.fwi = 0; }), .fwi = 0, .fwtMs = 1},
        {.name = "FWI 8", .card = config([](TypeBConfig& c) { c.fwi = 8; }), .fwi = 8, .fwtMs = 85},
        {.name = "FWI 14", .card = config([](TypeBConfig& c) { c.fwi = 14; }), .fwi = 14, .fwtMs = 5407},
        {.name = "FWI 15 is taken as 4, CID used",
         .card = config([](TypeBConfig& c) {
             c.fwi = 15;
             c.cid = true;
         }),
         .fwi = 4,
         .fwtMs = 6,
         .cid = 2},
        {.name = "CID by option word A",
         .card = config([](TypeBConfig& c) { c.cid = true; }),
         .optionsA = 0x50000000,
         .cid = 5},
        {.name = "no CID by option word A",
         .card = config([](TypeBConfig& c) { c.cid = true; }),
         .optionsA = 0x50000080,
         .cid = 0},
        {.name = "extended ATQB, SFGI 0",
         .card = config([](TypeBConfig& c) { c.sfgi = 0; }),
         .optionsA = 0x2000,
         .sfgtMs = 1,
         .extended = 1,
         .param = 0x10},
        {.name = "extended ATQB, SFGI 4 waited out",
         .card = config([](TypeBConfig& c) { c.sfgi = 4; }),
         .optionsA = 0x2000,
         .sfgtMs = 5,
         .extended = 1,
         .param = 0x10},
        {.name = "extended ATQB, SFGI 15 taken as 0",
         .card = config([](TypeBConfig& c) { c.sfgi = 15; }),
         .optionsA = 0x2000,
         .sfgtMs = 1,
         .extended = 1,
         .param = 0x10},
        {.name = "an SFGI the reader did not ask for is not sent", .card = config([](TypeBConfig& c) { c.sfgi = 4; })},
        {.name = "WUPB and the protocol type's full nibble", .card = {}, .optionsA = 0x0100 | 0x0400, .param = 0x28},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetOptions({.a = c.optionsA});
        auto card = IsoDepCard(c.card);
        PlaceOnly(card);
        TARGET_INFO record{};
        // Taken before the activation starts, so the span measured below includes any guard time
        // waited inside it.
        const ULONGLONG before = machine::Now();
        ASSERT_EQ(Activate(record), kSuccess);
        EXPECT_EQ(record.identity.ucSubtype, c.subtype);
        EXPECT_EQ(record.technology, TECHNOLOGY_TYPE_B);
        EXPECT_EQ(record.lStage, CARD_STAGE_READY);
        EXPECT_NE(record.ulDetectSerial, 0u);
        EXPECT_EQ(record.ucFwi, c.fwi);
        EXPECT_EQ(record.ulFwtMs, c.fwtMs);
        EXPECT_EQ(record.ulSfgtMs, c.sfgtMs);
        EXPECT_EQ(record.ucCid, c.cid);
        EXPECT_EQ(record.ucFsdi, 8);
        EXPECT_EQ(record.ucFsci, 8);
        EXPECT_EQ(record.identity.typeB.bExtendedAtqb, c.extended);
        EXPECT_EQ(record.identity.typeB.ucParam, c.param);
        EXPECT_EQ(record.identity.typeB.ucAfi, 0);
        // A plain ATQB is 12 bytes and an extended one 13, the last carrying the SFGI. The
        // comparison is with the card's own bytes, so reserved values such as FWI 15 stay in the
        // record as sent and only the derived fields are corrected.
        EXPECT_EQ(Bytes(record.identity.typeB.Atqb, record.identity.typeB.Atqb + 12 + c.extended),
                  card->Atqb(c.extended != 0));
        EXPECT_EQ(AttribAnswerOf(record), Bytes{c.cid});
        EXPECT_EQ(card->State(), sim::rf::TypeBState::Active);
        // Only guard times above the threshold are checked against the clock. The factor 10000
        // turns milliseconds into the clock's 100 ns units.
        if (c.sfgtMs > CARD_SFGT_WAIT_ABOVE_MS)
        {
            EXPECT_GE(machine::Now() - before, ULONGLONG(c.sfgtMs) * 10000) << "the guard time is waited out";
        }
        // What ATTRIB told the card.
        const Bytes attrib = card->Record().attrib;
        // The frame is 1D, four PUPI bytes and four parameters, so index 6 is Param 2. Its low
        // nibble 8 offers frames of 256 bytes, and its zero high nibble keeps both directions at
        // 106 kbit/s. Indexes 7 and 8 are the protocol type and the CID.
        ASSERT_GE(attrib.size(), 9u);
        EXPECT_EQ(attrib[6], 0x08);
        EXPECT_EQ(attrib[7], c.subtype == CARD_SUBTYPE_TYPE_B_ISO_DEP ? 0x01 : 0x00) << "the protocol type";
        EXPECT_EQ(attrib[8], c.cid);
    }
}

TEST_F(TypeBTest, DetectOnlyStopsAtTheRequestAndTheCompletionSendsAttrib)
{
    auto card = IsoDepCard();
    PlaceOnly(card);
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record, POLL_MODE_DETECT), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_REQUESTED);
    EXPECT_EQ(record.identity.ucSubtype, CARD_DETECTED_TYPE_B);
    EXPECT_EQ(record.technology, TECHNOLOGY_TYPE_B);
    EXPECT_EQ(record.ulDetectSerial, 0u);
    EXPECT_EQ(card->State(), sim::rf::TypeBState::ReadyDeclared);
    // Cleared between the two halves, so the zero below proves that completion works from the ATQB
    // already in the record and does not poll the card again.
    counting_->Forget();
    // Must get the same record that detection filled, since its PUPI is what ATTRIB addresses. The
    // card is still waiting in its declared state.
    ASSERT_EQ(Activate(record, POLL_MODE_COMPLETE), kSuccess);
    EXPECT_EQ(counting_->Requests(), 0u);
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_TYPE_B_ISO_DEP);
    EXPECT_EQ(card->State(), sim::rf::TypeBState::Active);
}

TEST_F(TypeBTest, TwoCardsAreFoundInTheirOwnTimeSlots)
{
    TypeBConfig a;
    a.pupi = {0xA0, 0xA1, 0xA2, 0xA3};
    TypeBConfig b;
    b.pupi = {0xB0, 0xB1, 0xB2, 0xB3};
    auto first = IsoDepCard(a);
    auto second = IsoDepCard(b);
    // The fixed slots matter only when the request offers several. With a single slot both cards
    // answer at once whatever is set here.
    first->SetSlot(1);
    second->SetSlot(3);
    field_->Place(first);
    field_->Place(second);

    // One slot: both answer and collide; four: the card of slot 1 answers alone, the other waits for its marker.
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record), kSuccess);
    EXPECT_EQ(counting_->Requests(), 2u);
    EXPECT_EQ(PupiOf(record), PupiOf(*first));
    // The slot code is an exponent: 2 means 2^2 = 4 slots, enough to separate slots 1 and 3.
    EXPECT_EQ(record.identity.typeB.ucParam & CARD_TYPE_B_PARAM_SLOT_CODE, 2);
    EXPECT_EQ(second->State(), sim::rf::TypeBState::ReadyRequested);
    // The first card is active now, and the second answers the next request alone.
    TARGET_INFO next{};
    // The field stays on, so the first card remains active and ignores the request. That leaves a
    // single answer and no collision.
    ASSERT_EQ(Activate(next), kSuccess);
    EXPECT_EQ(PupiOf(next), PupiOf(*second));

    // Drawn slots: in a few rounds each card is found, in a slot of its own.
    std::set<Bytes> winners;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        // Losing the field puts both cards back to idle. Without this the winner of one round
        // would stay active and leave the next round to the other card.
        ASSERT_EQ(CHIP_SetRfField(context_, FALSE, 6, nullptr), kSuccess);
        first->SetSlot(std::nullopt);
        second->SetSlot(std::nullopt);
        const size_t before = counting_->Requests();
        TARGET_INFO found{};
        ASSERT_EQ(Activate(found), kSuccess);
        EXPECT_TRUE(PupiOf(found) == PupiOf(*first) || PupiOf(found) == PupiOf(*second));
        winners.insert(PupiOf(found));
        // The cards may draw the same slot several times in a row. Each such draw costs one more
        // request, up to the first one plus the allowed retries.
        EXPECT_LE(counting_->Requests() - before, CARD_TYPE_B_REQUEST_RETRIES + 1);
    }
    // The set drops repeated PUPIs, so two entries mean that each card won at least one of the
    // four rounds.
    EXPECT_EQ(winners.size(), 2u);
}

TEST_F(TypeBTest, CollisionFlagsOnEveryTryGiveExactlySeventeenRequests)
{
    // The default of 17 is the first request plus every retry.
    struct Case
    {
        const char* name;
        bool twoCards = false;
        const UCHAR* request = nullptr;
        size_t requests = 17;
    };
    // The two bytes after 05: AFI 0, which addresses all families, and PARAM 0, a REQB with one
    // slot.
    static const UCHAR kCallersRequest[] = {0x00, 0x00};
    const Case cases[] = {
        // Both cards always in slot 1: the last ATQB starts with 50, but its PUPI is garbled and ATTRIB finds no card.
        {.name = "two cards in one slot for ever", .twoCards = true},
        // Every bit collides: no ATQB at all.
        {.name = "a card that collides on every bit"},
        {.name = "a caller's request is sent once", .twoCards = true, .request = kCallersRequest, .requests = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        field_->RemoveAll();
        auto card = IsoDepCard();
        card->SetSlot(1);
        field_->Place(card);
        if (c.twoCards)
        {
            TypeBConfig other;
            // A PUPI different from the first card's makes the two overlapping answers differ, so
            // that their bits collide.
            other.pupi = {0x01, 0x02, 0x03, 0x04};
            auto second = IsoDepCard(other);
            second->SetSlot(1);
            field_->Place(second);
        }
        else
            card->InjectFault(sim::rf::CardFault::KeepColliding, 0);
        counting_->Forget();
        TARGET_INFO record{};
        EXPECT_EQ(Activate(record, POLL_MODE_ACTIVATE, c.request), STATUS_NO_MEDIA);
        EXPECT_EQ(counting_->Requests(), c.requests);
        // Both failures return the same status, so the stage tells them apart: with two cards an
        // ATQB was accepted and ATTRIB failed, while with one no ATQB was ever accepted.
        EXPECT_EQ(record.lStage, c.twoCards ? CARD_STAGE_PROTOCOL : CARD_STAGE_STARTED);
    }
}

TEST_F(TypeBTest, AnAtqbOfTheWrongLengthOrStartIsNoCard)
{
    struct Case
    {
        const char* name;
        sim::rf::CardFault fault;
        unsigned frames;
        NTSTATUS expected;
    };
    // Both a wrong first byte and a broken CRC spoil just one answer here, but only the broken CRC
    // is retried. A well-received answer that is not an ATQB ends the attempt, though the card
    // would answer correctly the next time.
    const Case cases[] = {
        {"half an ATQB, then the card is gone", sim::rf::CardFault::LeaveMidExchange, 1, STATUS_NO_MEDIA},
        {"an ATQB that does not start with 50", sim::rf::CardFault::WrongAnswer, 1, STATUS_NO_MEDIA},
        {"a broken CRC once: the retry finds the card", sim::rf::CardFault::BrokenCrc, 1, kSuccess},
        {"a broken CRC on every answer", sim::rf::CardFault::BrokenCrc, 0, STATUS_NO_MEDIA},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto card = IsoDepCard();
        PlaceOnly(card);
        card->InjectFault(c.fault, c.frames);
        TARGET_INFO record{};
        EXPECT_EQ(Activate(record), c.expected);
        if (c.expected == kSuccess)
        {
            EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_TYPE_B_ISO_DEP);
        }
        card->ClearFaults();
    }
}

TEST_F(TypeBTest, TheConfiguredAfiChoosesTheCardsThatAnswer)
{
    struct Case
    {
        std::optional<ULONG> afi;
        UCHAR sent;
        bool found;
    };
    // The card's AFI is 12. An unset value or one that does not fit in a byte is sent as 00, not
    // truncated: 1FF does not become FF. A zero low nibble asks for the whole family, so 10
    // reaches the card, while 13 names another sub-family and does not.
    const Case cases[] = {
        {std::nullopt, 0x00, true}, {0xFFFFFFFF, 0x00, true}, {0x1FF, 0x00, true},
        {0x12, 0x12, true},         {0x10, 0x10, true},       {0x13, 0x13, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.afi ? int(*c.afi) : -1);
        SetOptions({.typeBAfi = c.afi});
        TypeBConfig config;
        config.afi = 0x12;
        PlaceOnly(IsoDepCard(config));
        TARGET_INFO record{};
        EXPECT_EQ(Activate(record), c.found ? kSuccess : STATUS_NO_MEDIA);
        if (c.found)
        {
            EXPECT_EQ(record.identity.typeB.ucAfi, c.sent);
        }
    }
}

TEST_F(TypeBTest, AttribCarriesHigherLayerDataAndTheCardsAnswerIsKept)
{
    TypeBConfig config;
    config.mbli = 3;
    // Echoes the INF behind a 61, so the answer proves both that the card received the data and
    // that its reply was stored in order.
    config.higherLayer = [](std::span<const uint8_t> inf) {
        Bytes answer(inf.begin(), inf.end());
        answer.insert(answer.begin(), 0x61);
        return answer;
    };
    auto card = IsoDepCard(config);
    SetOptions({.typeBAttribInf = {0xC0, 0xFF, 0xEE}});
    PlaceOnly(card);
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record), kSuccess);
    // 30 is MBLI 3 in the high nibble and CID 0 in the low one, followed by the echoed data.
    EXPECT_EQ(AttribAnswerOf(record), (Bytes{0x30, 0x61, 0xC0, 0xFF, 0xEE}));
    EXPECT_FALSE(record.bAttribAnswerCut);

    // The caller's ATTRIB: its own parameters and INF, its rates in the record.
    SetOptions({});
    PlaceOnly(card);
    const UCHAR inf[] = {0x42};
    // The four bytes are Param 1 to 4: default timing, 106 kbit/s both ways with frames of 256
    // bytes, ISO-DEP, and CID 0. Rate 1 in the record stands for that 106 kbit/s.
    const CARD_TYPE_B_ATTRIB_PARAMS attrib = {{0x00, 0x08, 0x01, 0x00}, sizeof inf, inf};
    ASSERT_EQ(Activate(record, POLL_MODE_ACTIVATE, nullptr, &attrib), kSuccess);
    EXPECT_EQ(AttribAnswerOf(record), (Bytes{0x30, 0x61, 0x42}));
    EXPECT_EQ(record.lTxBitRate, 1);
    EXPECT_EQ(record.lRxBitRate, 1);

    // An answer longer than the record's field is cut there, and the record says so.
    config.higherLayer = [](std::span<const uint8_t>) { return Bytes(300, 0x77); };
    // The earlier card keeps its own copy of the config, so the new callback needs a new card.
    // Cutting the answer is not an error: activation still succeeds, and only the flag shows the
    // loss.
    PlaceOnly(IsoDepCard(config));
    ASSERT_EQ(Activate(record), kSuccess);
    EXPECT_EQ(record.identity.typeB.ucAttribAnswerLength, CARD_MAX_ATTRIB_ANSWER);
    EXPECT_TRUE(record.bAttribAnswerCut);
}

TEST_F(TypeBTest, AttribPicksTheHighestRatesTheCardAndTheReaderOffer)
{
    TypeBConfig config;
    // The low nibble holds the rates from reader to card and the high one those from card to
    // reader. In each, bit 0 is 212 and bit 1 is 424, so the highest common choice is 424, code 3.
    config.bitRates = 0x33; // 212 and 424 both ways
    TARGET_INFO record{};
    auto card = PlaceActivated(IsoDepCard(config), record);
    ASSERT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(record.lTxBitRate, 3);
    EXPECT_EQ(record.lRxBitRate, 3);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), 3);
    // The chip and the card must switch together, so both sides are checked. If only one had
    // changed, the next block would be lost.
    EXPECT_EQ(card->ListenRate(), 3);
    // And the card answers at them: the block protocol reaches it.
    EXPECT_EQ(CARD_IsoDepSendNak(context_, &record, 0, 0), kSuccess);
}

// ---- Re-activation, halt, presence ----

TEST_F(TypeBTest, ReactivationKeepsTheCardAndTakesANewPupiOnlyWhereAllowed)
{
    struct Case
    {
        const char* name;
        ULONG kind;
        bool isoDep = true;
        bool newPupi = false;
        NTSTATUS expected = kSuccess;
    };
    const Case cases[] = {
        {.name = "in place, ISO-DEP: DESELECT, WUPB", .kind = CARD_TYPE_B_REACTIVATE_IN_PLACE},
        {.name = "in place, no ISO-DEP: HLTB, WUPB", .kind = CARD_TYPE_B_REACTIVATE_IN_PLACE, .isoDep = false},
        {.name = "after the field was off", .kind = CARD_TYPE_B_REACTIVATE_AFTER_RF},
        {.name = "same PUPI required and kept", .kind = CARD_TYPE_B_REACTIVATE_SAME_PUPI},
        {.name = "a new PUPI in place is taken", .kind = CARD_TYPE_B_REACTIVATE_IN_PLACE, .newPupi = true},
        {.name = "a new PUPI after the field is taken",
         .kind = CARD_TYPE_B_REACTIVATE_AFTER_RF,
         .isoDep = false,
         .newPupi = true},
        {.name = "a new PUPI where the same is required",
         .kind = CARD_TYPE_B_REACTIVATE_SAME_PUPI,
         .newPupi = true,
         .expected = STATUS_DATA_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TARGET_INFO record{};
        auto card = PlaceActivated(c.isoDep, c.newPupi, record);
        // Saved because a refused re-activation must leave the old PUPI in the record, even though
        // the card has already drawn another.
        const Bytes before = PupiOf(record);
        const unsigned halts = card->Record().halts;
        record.lStage = 5; // an authentication stage goes back to ready
        EXPECT_EQ(CARD_TypeBReactivate(context_, &record, c.kind, nullptr), c.expected);
        // Holds for the refused case too: the mismatch is reported as an error, but the card ends
        // up active and the record ready.
        EXPECT_EQ(card->State(), sim::rf::TypeBState::Active);
        EXPECT_EQ(record.lStage, CARD_STAGE_READY);
        // Kinds that keep the field on must halt the card once, or it would ignore the WUPB. After
        // a field loss the card is idle anyway, so no halt is sent.
        EXPECT_EQ(card->Record().halts, halts + (c.kind == CARD_TYPE_B_REACTIVATE_AFTER_RF ? 0u : 1u));
        EXPECT_EQ(PupiOf(record), c.expected == kSuccess ? PupiOf(*card) : before);
    }
}

TEST_F(TypeBTest, ReactivationRefusesAnotherCard)
{
    TARGET_INFO record{};
    auto card = PlaceActivated(IsoDepCard(), record);
    ASSERT_EQ(record.lStage, CARD_STAGE_READY);
    TypeBConfig other;
    // Only the application data differs from the first card's config. This kind accepts a new
    // PUPI, so the refusal must rest on the other ATQB bytes.
    other.applicationData = {1, 2, 3, 4};
    PlaceOnly(IsoDepCard(other));
    EXPECT_EQ(CARD_TypeBReactivate(context_, &record, CARD_TYPE_B_REACTIVATE_AFTER_RF, nullptr), STATUS_DATA_ERROR);
    field_->RemoveAll();
    // With no card on the field the result is a timeout, distinct from the data error for a card
    // that answers but does not match.
    EXPECT_EQ(CARD_TypeBReactivate(context_, &record, CARD_TYPE_B_REACTIVATE_IN_PLACE, nullptr), STATUS_IO_TIMEOUT);
    // 4 is not a valid kind. It is refused as a parameter even though the field is empty, where a
    // valid kind would time out.
    EXPECT_EQ(CARD_TypeBReactivate(context_, &record, 4, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(TypeBTest, PresenceByRNakOrReactivationWithTheSamePupi)
{
    struct Case
    {
        const char* name;
        bool isoDep = true;
        bool newPupi = false;
        bool leaves = false;
        NTSTATUS expected = kSuccess;
    };
    // A card without ISO-DEP has no R(NAK) to answer, so its presence is shown by re-activation. A
    // changed PUPI there gives the same status as an empty field.
    const Case cases[] = {
        {.name = "ISO-DEP card answers R(NAK)"},
        {.name = "card of its own protocol answers the re-activation", .isoDep = false},
        {.name = "a new PUPI after failed R(NAK)s is another card", .newPupi = true, .expected = STATUS_NO_MEDIA},
        {.name = "gone", .leaves = true, .expected = STATUS_NO_MEDIA},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TARGET_INFO record{};
        auto card = PlaceActivated(c.isoDep, c.newPupi, record);
        if (c.leaves)
            field_->RemoveAll();
        // Five lost blocks use up the R(NAK) attempts and push the check on to re-activation,
        // where the wake-up draws a new PUPI. Without the losses the card would answer the R(NAK)
        // and count as present.
        if (c.newPupi)
            card->Picc()->InjectFault(sim::rf::PiccFault::LoseBlock, 5);
        EXPECT_EQ(CARD_CheckPresence(context_, &record, nullptr), c.expected);
    }
}

TEST_F(TypeBTest, WarmResetByKindAndReleaseOfAnIsoDepCard)
{
    struct Case
    {
        ULONG kind; // option word B bits 25-26
        bool fieldOff;
        unsigned halts; // DESELECTs the card saw
    };
    // Kinds 0 and 1 restart the card without a DESELECT, kind 2 sends one and activates again, and
    // kind 3 leaves the running activation alone.
    const Case cases[] = {{0, true, 0}, {1, true, 0}, {2, false, 1}, {3, false, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kind);
        // Clears bits 25 and 26 and keeps the other defaults. The shift binds tighter than the OR,
        // so kind 2 adds 0x04000000.
        SetOptions({.b = (CFG_DEFAULT_CARD_OPTIONS_B & ~(0x3u << 25)) | c.kind << 25});
        TARGET_INFO record{};
        auto card = PlaceActivated(IsoDepCard(), record);
        ASSERT_EQ(record.lStage, CARD_STAGE_READY);
        const unsigned activations = card->Picc()->Record().activations;
        EXPECT_EQ(CARD_ResetTarget(context_, &record, nullptr), kSuccess);
        EXPECT_EQ(card->Record().halts, c.halts);
        // Counted in the ISO-DEP layer from a baseline taken after the first activation, so one
        // more means that the block protocol was really started anew.
        EXPECT_EQ(card->Picc()->Record().activations, activations + (c.kind == 3 ? 0u : 1u));
        EXPECT_EQ(card->State(), sim::rf::TypeBState::Active);
    }
    TARGET_INFO record{};
    auto card = PlaceActivated(IsoDepCard(), record);
    ASSERT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(CARD_Release(context_, &record, nullptr), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    // The card is deselected once before the field goes off, so it is halted properly and not
    // merely cut from power.
    EXPECT_EQ(card->Record().halts, 1u) << "DESELECT";
    EXPECT_FALSE(reader_->Chip().FieldOn());
}

TEST_F(TypeBTest, TheHaltOfACardOfItsOwnProtocolIsHltb)
{
    TypeBConfig config;
    config.protocolType = 0;
    TARGET_INFO record{};
    auto card = PlaceActivated(IsoDepCard(config), record);
    ASSERT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(CARD_Deactivate(context_, &record), kSuccess);
    // The halt state is checked on the card itself, so a success status alone, without HLTB
    // reaching the card, would not pass.
    EXPECT_EQ(card->State(), sim::rf::TypeBState::Halt);
    EXPECT_EQ(record.lStage, CARD_STAGE_DEACTIVATED);
}

TEST_F(TypeBTest, ThePollsShortAnswerLeavesTheExtendedByteOut)
{
    TypeBConfig config;
    config.sfgi = 2;
    config.higherLayer = [](std::span<const uint8_t>) { return Bytes{0xAB, 0xCD}; };
    PlaceOnly(IsoDepCard(config));
    // This option makes the record's ATQB 13 bytes long, which gives the short form an extra byte
    // to leave out.
    SetOptions({.a = 0x2000});
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record), kSuccess);
    UCHAR form[CARD_IDENTITY_SIZE_TYPE_B_PLAIN];
    CARD_CopyTypeBPollResult(&record, form);
    EXPECT_EQ(form[0], 0xB4);
    EXPECT_EQ(Bytes(form + 1, form + 13), Bytes(record.identity.typeB.Atqb, record.identity.typeB.Atqb + 12));
    // The length follows directly after the 12 plain ATQB bytes. Had the extended byte been
    // copied, it would stand here and shift the rest by one. The 3 counts the MBLI and CID byte
    // plus AB and CD.
    EXPECT_EQ(form[13], 3);
    EXPECT_EQ(Bytes(form + 14, form + 17), (Bytes{0x00, 0xAB, 0xCD}));
}

} // namespace

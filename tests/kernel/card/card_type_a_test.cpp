// Type A activation against simulated cards on the RF field: identification by SAK and ATS, the Mifare emulation
// rules, RATS and PPS by ATS and settings, NFC-DEP activation, anticollision of colliding cards and re-activation;
// then the NFC-DEP frames and the HLTA retry byte for byte against scripted card answers.
#include "card_field_fixture.h"
#include "chip_command_fixture.h"

#include "card/card_frames.h"
#include "card/card_type_a.h"
#include "card/nfcdep_frames.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "common/chip_command_set.h"
#include "core/config.h"

#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/ultralight_card.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr NTSTATUS kSuccess = STATUS_SUCCESS;

// Copies exactly ucUidLength bytes, so a record without a UID gives an empty result and a
// comparison checks the length as well as the content.
Bytes UidOf(const TARGET_INFO& record)
{
    const auto& a = record.identity.typeA;
    return Bytes(a.Uid, a.Uid + a.ucUidLength);
}

// Takes the kept ATS with its length byte TL in front, so it compares directly with the arrays
// given to the simulated cards.
Bytes AtsOf(const TARGET_INFO& record)
{
    const auto& a = record.identity.typeA;
    return Bytes(a.Ats, a.Ats + a.ucAtsLength);
}

// Runs the whole activation against simulated cards; the tests then compare the filled record with
// what the card itself saw, such as its state, RATS and PPS.
class TypeATest : public CardFieldTest
{
  protected:
    // The defaults ask for a full activation including the protocol step. The anticollision tests
    // pass FALSE for the protocol, because they need just the UID and a card that can be halted
    // afterwards.
    NTSTATUS Activate(TARGET_INFO& record, POLL_MODE mode = POLL_MODE_ACTIVATE, BOOLEAN protocol = TRUE)
    {
        return CARD_ActivateTypeA(context_, protocol, &record, nullptr, mode);
    }
};

// The first byte matters: 0x5A is neither the cascade tag 0x88 nor 0x08, which marks a random UID,
// so this counts as a fixed single-size UID.
const Bytes kUid4 = {0x5A, 0x11, 0x22, 0x33};
const Bytes kUid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Begins with the seven bytes of kUid7, so the two sizes share their first cascade level: 88 04 11
// 22.
const Bytes kUid10 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
// A 4-byte UID starting with 0x08 is random by ISO 14443-3. The dual-protocol cases depend on that
// byte, so keep it when changing the others.
const Bytes kRandomUid = {0x08, 0x44, 0x55, 0x66};
// TL 06 counts itself and all that follows. T0 75 announces TA, TB and TC (77, 81, 02), which
// leaves 80 as the single historical byte.
const Bytes kAtsDesfire = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
// TL 0C is 12, the size of the array. After T0, TA, TB and TC come seven historical bytes, and
// these set it apart from the DESFire ATS, whose T0 and TA are the same.
const Bytes kAtsMifarePlus = {0x0C, 0x75, 0x77, 0x80, 0x02, 0xC1, 0x05, 0x2F, 0x2F, 0x01, 0xBC, 0xD6};

using CardMaker = std::function<std::shared_ptr<sim::rf::TypeACard>()>;

// The factories capture by value, because the returned maker outlives the arguments. Each call of
// a maker builds a new card, so a table row holds a recipe and no state passes from one case to
// the next.
CardMaker Classic(sim::rf::ClassicKind kind, Bytes uid = kUid4)
{
    return [=] { return std::make_shared<sim::rf::MifareClassicCard>(kind, uid); };
}

CardMaker Ultralight(sim::rf::UltralightKind kind)
{
    return [=] { return std::make_shared<sim::rf::UltralightCard>(kind, kUid7); };
}

// The default ATS reads: five bytes, T0 78 with TA, TB and TC present, TA 80 for the same rate
// both ways with nothing above 106 kbit/s, TB 70 for FWI 7 and SFGI 0, TC 02 for CID support.
CardMaker IsoDep(Bytes ats = {0x05, 0x78, 0x80, 0x70, 0x02}, Bytes uid = kUid4)
{
    return [=] {
        sim::rf::IsoDepConfig config;
        config.ats = ats;
        return std::make_shared<sim::rf::IsoDepCard>(uid, config);
    };
}

// The UID is a parameter because it decides the outcome when the option word leaves the choice at
// 0: a fixed one goes to ISO-DEP, a random one to NFC-DEP.
CardMaker DualIsoNfcDep(Bytes uid)
{
    return [=] { return std::make_shared<sim::rf::IsoDepCard>(uid, sim::rf::IsoDepConfig{}, sim::rf::NfcDepConfig{}); };
}

// Returns the concrete type, not a CardMaker, so that a test can read the ATR and PSL requests the
// target recorded.
std::shared_ptr<sim::rf::NfcDepTarget> NfcDepCard(sim::rf::NfcDepConfig config = {})
{
    return std::make_shared<sim::rf::NfcDepTarget>(kUid4, config);
}

CardMaker NfcDep()
{
    return [] { return NfcDepCard(); };
}

// ISO-DEP is added to a finished Mifare Classic card, which makes one card that can be taken for
// either. Which of the two the record reports is up to the emulation setting.
CardMaker Emulated(sim::rf::ClassicKind kind)
{
    return [=] {
        auto card = std::make_shared<sim::rf::MifareClassicCard>(kind, kUid4);
        card->SetIsoDep({});
        return card;
    };
}

// ---- Identification ----

TEST_F(TypeATest, IdentifiesEachCardFamilyBySakAndAts)
{
    using sim::rf::ClassicKind;
    using sim::rf::UltralightKind;
    // Clears bits 13 and 14, so the dual-protocol choice starts at 0 whatever the default word
    // holds. Rows then OR in their own value; choice 2, for example, sets 0x4000.
    constexpr ULONG kB = CFG_DEFAULT_CARD_OPTIONS_B & ~(0x3u << 13);
    struct Case
    {
        // The defaults describe a plain card under emulation 1, so a row names just what differs.
        // The subtype has no default and would silently be 0 if a row left it out.
        const char* name;
        CardMaker card;
        ULONG emulation = 1;
        ULONG optionsB = kB;
        UCHAR subtype;
        UCHAR mifareEmulation = 0;
        UCHAR isoDep = 0; // the card ended in ISO-DEP (an ATS was kept)
        UCHAR nfcDep = 0;
    };
    // SAK bit 0x20 stands for ISO-DEP and 0x08 for Mifare, so SAK 28 claims both. Emulation 1 then
    // reports the Mifare subtype, 0 reports ISO-DEP, 0x86 reports subtype 06 even for SAK 20, and
    // 0xFF lets the answer to RATS decide. With 0xFF a plain 1K card refuses RATS and still has to
    // come out as 01.
    const Case cases[] = {
        {.name = "Mifare Mini", .card = Classic(ClassicKind::Mini), .subtype = 0x03},
        {.name = "Mifare 1K", .card = Classic(ClassicKind::Classic1K), .subtype = 0x01},
        {.name = "Mifare 4K", .card = Classic(ClassicKind::Classic4K), .subtype = 0x02},
        {.name = "Mifare 1K, 7-byte UID", .card = Classic(ClassicKind::Classic1K, kUid7), .subtype = 0x01},
        {.name = "Mifare 4K, 10-byte UID", .card = Classic(ClassicKind::Classic4K, kUid10), .subtype = 0x02},
        {.name = "Plus 2K level 1", .card = Classic(ClassicKind::Plus2KLevel1), .subtype = 0x01},
        {.name = "Plus 4K level 1", .card = Classic(ClassicKind::Plus4KLevel1), .subtype = 0x02},
        {.name = "Plus 2K level 2", .card = Classic(ClassicKind::Plus2KLevel2), .subtype = 0x08},
        {.name = "Plus 4K level 2", .card = Classic(ClassicKind::Plus4KLevel2), .subtype = 0x09},
        {.name = "Ultralight", .card = Ultralight(UltralightKind::Ultralight), .subtype = 0x04},
        {.name = "Ultralight C", .card = Ultralight(UltralightKind::UltralightC), .subtype = 0x05},
        {.name = "ISO-DEP card", .card = IsoDep(), .subtype = 0xA0, .isoDep = 1},
        {.name = "DESFire ATS", .card = IsoDep(kAtsDesfire), .subtype = 0xA1, .isoDep = 1},
        {.name = "Mifare Plus ATS", .card = IsoDep(kAtsMifarePlus), .subtype = 0xA2, .isoDep = 1},
        {.name = "NFC-DEP target", .card = NfcDep(), .subtype = 0x50, .nfcDep = 1},
        // Emulating cards under each kind of EnableMifareEmulation value.
        {.name = "SAK 28, emulation 1",
         .card = Emulated(ClassicKind::Emulated1K),
         .subtype = 0x01,
         .mifareEmulation = 1},
        {.name = "SAK 38, emulation 1",
         .card = Emulated(ClassicKind::Emulated4K),
         .subtype = 0x02,
         .mifareEmulation = 1},
        {.name = "SAK 28, emulation 0",
         .card = Emulated(ClassicKind::Emulated1K),
         .emulation = 0,
         .subtype = 0xA0,
         .isoDep = 1},
        {.name = "SAK 28, emulation 0x86",
         .card = Emulated(ClassicKind::Emulated1K),
         .emulation = 0x86,
         .subtype = 0x06,
         .mifareEmulation = 1},
        {.name = "SAK 20, emulation 0x86", .card = IsoDep(), .emulation = 0x86, .subtype = 0x06, .mifareEmulation = 1},
        {.name = "SAK 28, probe mode",
         .card = Emulated(ClassicKind::Emulated1K),
         .emulation = 0xFF,
         .subtype = 0xA0,
         .isoDep = 1},
        {.name = "SAK 08, probe mode: RATS refused",
         .card = Classic(ClassicKind::Classic1K),
         .emulation = 0xFF,
         .subtype = 0x01},
        // Cards with both ISO-DEP and NFC-DEP, by option word B bits 13-14 and the UID.
        {.name = "dual, choice 0, fixed UID", .card = DualIsoNfcDep(kUid4), .subtype = 0xA0, .isoDep = 1},
        {.name = "dual, choice 0, random UID", .card = DualIsoNfcDep(kRandomUid), .subtype = 0x50, .nfcDep = 1},
        {.name = "dual, choice 1",
         .card = DualIsoNfcDep(kRandomUid),
         .optionsB = kB | (1u << 13),
         .subtype = 0xA0,
         .isoDep = 1},
        {.name = "dual, choice 2",
         .card = DualIsoNfcDep(kUid4),
         .optionsB = kB | (2u << 13),
         .subtype = 0x50,
         .nfcDep = 1},
        {.name = "dual, choice 3",
         .card = DualIsoNfcDep(kRandomUid),
         .optionsB = kB | (3u << 13),
         .subtype = 0xA0,
         .isoDep = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CardOptions options;
        options.emulation = c.emulation;
        options.b = c.optionsB;
        SetOptions(options);
        auto card = c.card();
        PlaceOnly(card);
        TARGET_INFO record{};
        ASSERT_EQ(Activate(record), kSuccess);
        EXPECT_EQ(record.identity.ucSubtype, c.subtype);
        EXPECT_EQ(record.technology, TECHNOLOGY_TYPE_A);
        EXPECT_EQ(record.lStage, CARD_STAGE_READY);
        EXPECT_EQ(record.bMifareEmulation, c.mifareEmulation);
        // The ATS length tells whether the card ended in ISO-DEP, so the rows reported as emulated
        // Mifare must leave it at zero although their cards support ISO-DEP. Both sides are
        // reduced to a truth value, since the length itself varies.
        EXPECT_EQ(record.identity.typeA.ucAtsLength != 0, c.isoDep != 0);
        EXPECT_EQ(record.bNfcDepActive, c.nfcDep);
        EXPECT_EQ(UidOf(record), card->Uid());
        EXPECT_EQ(record.identity.typeA.ucSak, card->Sak());
        EXPECT_NE(record.ulDetectSerial, 0u);
        // Whatever the probes tried, the card is left selected and usable.
        EXPECT_TRUE(card->State() == sim::rf::TypeAState::Active || card->State() == sim::rf::TypeAState::Protocol);
    }
}

// Splits an activation over two calls. The record carries the state between them: the first leaves
// it at CARD_STAGE_REQUESTED, and the second has to receive the same record to go on from there.
TEST_F(TypeATest, DetectOnlyStopsAtTheRequestAndTheCompletionFinishesIt)
{
    // The first pair of parentheses builds the maker, the second runs it and yields the card.
    auto card = IsoDep()();
    PlaceOnly(card);
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record, POLL_MODE_DETECT, FALSE), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_REQUESTED);
    // The ATQA alone does not identify the card. SAK, UID and detect serial come with the
    // completion, so at this point the subtype is the generic one, the UID length 0 and the serial
    // 0.
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_TYPE_A_UNKNOWN);
    EXPECT_EQ(record.ulDetectSerial, 0u);
    EXPECT_EQ(record.identity.typeA.ucUidLength, 0);

    ASSERT_EQ(Activate(record, POLL_MODE_COMPLETE), kSuccess);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_EQ(record.identity.ucSubtype, 0xA0);
    EXPECT_EQ(UidOf(record), kUid4);
    EXPECT_NE(record.ulDetectSerial, 0u);
}

// The cards here are ordinary 1K cards with a doctored ATQA, so a failure comes from the request
// answer and not from the UID or the SAK. In each case the record must end without a UID.
TEST_F(TypeATest, RequestAnswersThatAreNoTypeACardEndEarly)
{
    struct Case
    {
        const char* name;
        sim::rf::Atqa atqa;
        NTSTATUS expected;
    };
    // The top two bits of the first ATQA byte give the UID size: 0, 1 and 2 mean 4, 7 and 10
    // bytes. C4 shifted right by 6 is 3, which stands for no size.
    const Case cases[] = {
        {"UID size code 3", {0xC4, 0x00}, STATUS_UNSUCCESSFUL},
        // Through Type A an ATQA of 00 0C goes to the Type 1 activation, which finds no tag behind it.
        {"Type 1 ATQA", {0x00, 0x0C}, STATUS_NO_MEDIA},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto card = Classic(sim::rf::ClassicKind::Classic1K)();
        card->SetIdentity(c.atqa, 0x08);
        PlaceOnly(card);
        TARGET_INFO record{};
        EXPECT_EQ(Activate(record), c.expected);
        EXPECT_EQ(record.identity.typeA.ucUidLength, 0);
    }
    field_->RemoveAll();
    TARGET_INFO record{};
    EXPECT_EQ(Activate(record), STATUS_NO_MEDIA);
}

// With the release state set, a pure NFC-DEP target must be refused in both poll modes, a dual
// card must fall back to ISO-DEP, and a Mifare card must go through as usual.
TEST_F(TypeATest, WhileTheFieldIsReleasedPeersAreRefused)
{
    struct Case
    {
        const char* name;
        CardMaker card;
        POLL_MODE mode;
        NTSTATUS expected;
        UCHAR subtype; // of a success
    };
    const Case cases[] = {
        {"NFC-DEP target", NfcDep(), POLL_MODE_ACTIVATE, STATUS_NO_MEDIA, 0},
        {"NFC-DEP target, detect only", NfcDep(), POLL_MODE_DETECT, STATUS_NO_MEDIA, 0},
        {"dual card loses its NFC-DEP side", DualIsoNfcDep(kRandomUid), POLL_MODE_ACTIVATE, kSuccess, 0xA0},
        {"Mifare card, detect only", Classic(sim::rf::ClassicKind::Classic1K), POLL_MODE_DETECT, kSuccess, 0x5F},
    };
    CardOptions options;
    options.b = CFG_DEFAULT_CARD_OPTIONS_B & ~(0x3u << 13); // dual cards with a random UID would go NFC-DEP
    SetOptions(options);
    // Stays set for the whole table and is cleared after the loop. The activation reads it from
    // the context, so it has to be set before the first Activate.
    WriteNoFence(&context_->worker.fieldReleaseState, 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto card = c.card();
        PlaceOnly(card);
        // Needed in each round, because a refused peer leaves the field off, as checked below, and
        // the next case expects it on.
        ASSERT_EQ(CHIP_SetRfField(context_, TRUE, 0, nullptr), kSuccess);
        TARGET_INFO record{};
        EXPECT_EQ(Activate(record, c.mode), c.expected);
        if (c.expected != kSuccess)
        {
            // A refusal must also clean the record: a technology left in it would look like a
            // found card. There is no subtype to compare, so the round ends here.
            EXPECT_EQ(record.technology, TECHNOLOGY_NONE);
            EXPECT_FALSE(reader_->Chip().FieldOn());
            continue;
        }
        EXPECT_EQ(record.identity.ucSubtype, c.subtype);
        // Matters for the dual card: its random UID would select NFC-DEP under choice 0, yet it
        // must come out as 0xA0 with NFC-DEP inactive.
        EXPECT_EQ(record.bNfcDepActive, 0);
        if (c.mode == POLL_MODE_DETECT)
        {
            // Halted and woken again: the completion selects it without a new request.
            EXPECT_EQ(card->State(), sim::rf::TypeAState::Ready);
            ASSERT_EQ(Activate(record, POLL_MODE_COMPLETE), kSuccess);
            EXPECT_EQ(record.identity.ucSubtype, 0x01);
            EXPECT_EQ(UidOf(record), card->Uid());
        }
    }
    WriteNoFence(&context_->worker.fieldReleaseState, 0);
}

// ---- RATS and PPS ----

TEST_F(TypeATest, RatsAndPpsFollowTheAtsAndTheSettings)
{
    struct Case
    {
        const char* name;
        Bytes ats;
        CardOptions options;
        // The expected waiting times agree with 0.33 ms x 2^FWI rounded up: FWI 4 gives 5.28, so
        // 6; FWI 7 gives 42.24, so 43; FWI 10 gives 337.92, so 338. The default 6 therefore covers
        // rows whose FWI is 4, missing or the reserved 15.
        ULONG fwtMs = 6;
        ULONG sfgtMs;
        UCHAR cidSupported = 1;
        // Can differ from the CID in ratsParam. RATS goes out before the ATS is known, so a card
        // without CID support has already been sent CID 2 (0x82) when the record falls back to 0.
        UCHAR cid = 2;          // kept in the record
        UCHAR ratsParam = 0x82; // FSDI x 16 + CID as sent
        // Rate codes, not exponents: 1 is 106 kbit/s, 2 is 212 and 3 is 424.
        LONG txRate = 1;
        LONG rxRate = 1;
        bool ppsSent = false;
    };
    // noPps is optional because unset and 0 mean different things: unset leaves the decision to
    // the option bit in word A, while 0 overrides that bit and allows PPS again.
    auto options = [](ULONG a, std::optional<ULONG> noPps, ULONG maxRate) {
        CardOptions o;
        o.a = a;
        o.noPps = noPps;
        o.maxRateA = maxRate;
        return o;
    };
    // TA 77 offers 212, 424 and 848 kbit/s in each direction without demanding equal rates. TB F5
    // has the reserved FWI 15, which is taken as 4 (6 ms), and SFGI 5 (10 ms).
    const Bytes kAtsTa77 = {0x05, 0x78, 0x77, 0xF5, 0x02};
    // In TA the low half holds the rates from reader to card and the high half those from card to
    // reader. TA 31 thus offers 212 for sending and up to 424 for receiving, which gives txRate 2
    // and rxRate 3. When both directions stay at 106, no PPS is expected.
    const Case cases[] = {
        {.name = "TA 80: same rate both ways, nothing above 106",
         .ats = {0x05, 0x78, 0x80, 0x70, 0x02},
         .options = options(0, {}, 0),
         .fwtMs = 43,
         .sfgtMs = 1},
        {.name = "TA 77, reader up to 424",
         .ats = kAtsTa77,
         .options = options(0, {}, 3),
         .sfgtMs = 10,
         .txRate = 3,
         .rxRate = 3,
         .ppsSent = true},
        {.name = "TA 77, reader up to 212",
         .ats = kAtsTa77,
         .options = options(0, {}, 2),
         .sfgtMs = 10,
         .txRate = 2,
         .rxRate = 2,
         .ppsSent = true},
        {.name = "TA 77, reader at 106", .ats = kAtsTa77, .options = options(0, {}, 1), .sfgtMs = 10},
        {.name = "TA 77, NoPPSTypeA", .ats = kAtsTa77, .options = options(0, 1, 3), .sfgtMs = 10},
        {.name = "TA 77, no-PPS option bit", .ats = kAtsTa77, .options = options(CFG_A_NO_PPS, {}, 3), .sfgtMs = 10},
        {.name = "TA 77, NoPPSTypeA 0 over the option bit",
         .ats = kAtsTa77,
         .options = options(CFG_A_NO_PPS, 0, 3),
         .sfgtMs = 10,
         .txRate = 3,
         .rxRate = 3,
         .ppsSent = true},
        {.name = "TA with distinct directions",
         .ats = {0x05, 0x78, 0x31, 0x70, 0x02},
         .options = options(0, {}, 3),
         .fwtMs = 43,
         .sfgtMs = 1,
         .txRate = 2,
         .rxRate = 3,
         .ppsSent = true},
        {.name = "TB F5: FWI taken as 4, SFGI 5",
         .ats = {0x04, 0x68, 0xF5, 0x02},
         .options = options(0, {}, 3),
         .sfgtMs = 10},
        {.name = "no CID from the card",
         .ats = {0x05, 0x78, 0x80, 0x70, 0x00},
         .options = options(0, {}, 0),
         .fwtMs = 43,
         .sfgtMs = 1,
         .cidSupported = 0,
         .cid = 0},
        {.name = "no CID by option",
         .ats = {0x05, 0x78, 0x80, 0x70, 0x02},
         .options = options(CARD_A_NO_CID, {}, 0),
         .fwtMs = 43,
         .sfgtMs = 1,
         .cid = 0,
         .ratsParam = 0x80},
        {.name = "CID from option word A",
         .ats = {0x05, 0x78, 0x80, 0x70, 0x02},
         .options = options(5u << 28, {}, 0),
         .fwtMs = 43,
         .sfgtMs = 1,
         .cid = 5,
         .ratsParam = 0x85},
        {.name = "ATS of TL only: every default", .ats = {0x01}, .options = options(0, {}, 3), .sfgtMs = 1},
        // T0 announces TA, TB and TC but the ATS ends after TA: the missing bytes keep their defaults.
        {.name = "ATS cut short", .ats = {0x03, 0x78, 0x80}, .options = options(0, {}, 3), .sfgtMs = 1},
        {.name = "long FWT",
         .ats = {0x05, 0x78, 0x80, 0xA0, 0x02},
         .options = options(0, {}, 0),
         .fwtMs = 338,
         .sfgtMs = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetOptions(c.options);
        sim::rf::IsoDepConfig config;
        config.ats = c.ats;
        auto card = std::make_shared<sim::rf::IsoDepCard>(kUid4, config);
        PlaceOnly(card);
        TARGET_INFO record{};
        ASSERT_EQ(Activate(record), kSuccess);
        EXPECT_EQ(AtsOf(record), c.ats);
        EXPECT_EQ(record.ulFwtMs, c.fwtMs);
        EXPECT_EQ(record.ulSfgtMs, c.sfgtMs);
        // Tells what the card can do, not what is used: with the no-CID option the card still
        // counts as supporting it, although RATS carried 0x80 and the kept CID is 0.
        EXPECT_EQ(record.bCidSupported, c.cidSupported);
        EXPECT_EQ(record.ucCid, c.cid);
        EXPECT_EQ(record.ucFsdi, 8);
        EXPECT_EQ(card->Protocol().rats, (Bytes{0xE0, c.ratsParam}));
        EXPECT_EQ(record.lTxBitRate, c.txRate);
        EXPECT_EQ(record.lRxBitRate, c.rxRate);
        EXPECT_EQ(record.bRatesChanged, c.ppsSent);
        if (c.ppsSent)
        {
            // PPSS is D0 plus the CID, PPS0 11 announces PPS1, and PPS1 holds the exponents, one
            // below the rate codes: sending in bits 0-1, receiving in bits 2-3. For txRate 2 and
            // rxRate 3 that is 1 | 2 << 2 = 0x09.
            const Bytes pps = {UCHAR(0xD0 | c.cid), 0x11, UCHAR((c.txRate - 1) | ((c.rxRate - 1) << 2))};
            EXPECT_EQ(card->Protocol().pps, pps);
            // A card accepts a PPS by returning its PPSS byte, which the record keeps.
            EXPECT_EQ(record.identity.typeA.ucPpsAnswer, UCHAR(0xD0 | c.cid));
            // The chip must change over together with the card; if it stayed at the old rate, the
            // next exchange would fail.
            EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), c.txRate);
            EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), c.rxRate);
        }
        else
        {
            EXPECT_TRUE(card->Protocol().pps.empty());
        }
    }
}

// Checks the rate choice alone, without a card. The send and receive columns are exponents (0 for
// 106 up to 3 for 848 kbit/s), whereas maxRate is a code from 1 to 4, so a limit of 3 allows
// exponent 2 at most.
TEST_F(TypeATest, PicksBitRatesFromTheCapabilityByte)
{
    struct Case
    {
        UCHAR capability;
        ULONG maxRate;
        ULONG send;
        ULONG receive;
    };
    // Capability 14 has 4 in the low half and 1 in the high half: send 3, receive 1. Bit 0x80
    // demands one rate for both directions, so 84 offers none in common and stays at 0, while 91
    // shares 212. F7 limited to code 2 ends at 1 both ways.
    const Case cases[] = {
        {0x00, 4, 0, 0}, {0x80, 4, 0, 0}, {0x77, 4, 3, 3}, {0x77, 3, 2, 2}, {0x77, 1, 0, 0}, {0x14, 4, 3, 1},
        {0x41, 4, 1, 3}, {0xA2, 4, 2, 2}, {0x84, 4, 0, 0}, {0x91, 4, 1, 1}, {0xF7, 4, 3, 3}, {0xF7, 2, 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "capability " << std::hex << int(c.capability) << " max " << c.maxRate);
        // Replaces the whole option word, so no other option bit is set while the limit varies.
        context_->config.cardOptionsA = c.maxRate << CFG_A_MAX_RATE_A_SHIFT;
        // Readers without 848 kbit/s stop at 424 whatever is configured.
        const ULONG cap = CHIP_GetMaxBitRate(context_, TECHNOLOGY_TYPE_A) - 1;
        const ULONG send = std::min(c.send, cap);
        const ULONG receive = std::min(c.receive, cap);
        // Starting from 99 shows that both outputs are written, even where the chosen exponent is
        // 0.
        ULONG s = 99;
        ULONG r = 99;
        // The return value has the layout of PPS1, so it can go into the frame unchanged: send 3
        // and receive 1 give 1 << 2 | 3 = 0x07.
        EXPECT_EQ(CARD_PickBitRates(context_, TECHNOLOGY_TYPE_A, c.capability, &s, &r), (receive << 2) | send);
        EXPECT_EQ(s, send);
        EXPECT_EQ(r, receive);
        LONG sendCode = 0;
        LONG receiveCode = 0;
        CARD_PickBitRateCodes(context_, TECHNOLOGY_TYPE_A, c.capability, &sendCode, &receiveCode);
        EXPECT_EQ(sendCode, LONG(send + 1));
        EXPECT_EQ(receiveCode, LONG(receive + 1));
    }
}

// ---- NFC-DEP ----

TEST_F(TypeATest, NfcDepActivationTakesTheTargetsTimingAndOurGeneralBytes)
{
    CardOptions options;
    options.atrReqGb = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11};
    options.a = 2u << 22; // LR 1
    SetOptions(options);
    sim::rf::NfcDepConfig config;
    // Above the largest waiting time accepted: 15 is held to 14, and 0.33 ms x 2^14 is 5406.72,
    // hence the 5407 ms expected below.
    config.to = 0x0F;
    // Differs from our own LR of 1 on purpose, so that the first LR byte in the record shows it
    // came from the target.
    config.lr = 2;
    config.generalBytes = {0xAA, 0xBB};
    auto card = std::make_shared<sim::rf::NfcDepTarget>(kUid4, config);
    PlaceOnly(card);
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record), kSuccess);
    EXPECT_EQ(record.identity.ucSubtype, 0x50);
    EXPECT_EQ(record.bNfcDepActive, 1);
    EXPECT_EQ(record.ucFwi, 14);
    EXPECT_EQ(record.ulFwtMs, 5407u);
    EXPECT_EQ(CARD_NfcDepLrBytes(&record)[0], 2);
    EXPECT_EQ(record.ucCid, 2);
    EXPECT_EQ(record.AtrRes.ulGtLength, 2u);
    EXPECT_EQ(record.AtrRes.Gt[0], 0xAA);

    // F0 LEN D4 00, NFCID3i starting with the UID, DID 2, BS 0, BR 0, PP = LR 1 << 4 | general bytes, Gi.
    const Bytes atr = card->Protocol().atrRequest;
    const Bytes expected = Cat({{0xD4, 0x00}, kUid4, Bytes(6, 0), {0x02, 0x00, 0x00, 0x12}, options.atrReqGb});
    // Searches for the body instead of comparing the whole request, so the framing around it is
    // left unchecked here; the scripted-answer tests further down compare that byte for byte.
    EXPECT_NE(std::search(atr.begin(), atr.end(), expected.begin(), expected.end()), atr.end())
        << "ATR_REQ as the target heard it";
    // No higher NFC-DEP rate was asked for, so the activation must stop after the ATR exchange.
    EXPECT_TRUE(card->Protocol().pslRequest.empty());
}

TEST_F(TypeATest, PslMovesTheTargetToQantorFramingAndRewritesItsIdentity)
{
    CardOptions options;
    options.b = (CFG_DEFAULT_CARD_OPTIONS_B & ~(0x3u << 23)) | (2u << 23); // 212 kbit/s
    SetOptions(options);
    auto card = NfcDepCard();
    PlaceOnly(card);
    TARGET_INFO record{};
    ASSERT_EQ(Activate(record), kSuccess);
    EXPECT_EQ(card->Protocol().pslRequest.empty(), false);
    // BRS holds two exponents of three bits each: 1 << 3 | 1 = 0x09 means 212 kbit/s in both
    // directions.
    EXPECT_EQ(record.ucPslBrs, 0x09);
    EXPECT_EQ(record.lTxBitRate, 2);
    EXPECT_EQ(record.lRxBitRate, 2);
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR_NFC_DEP);
    EXPECT_EQ(record.bTechnologySwitched, 1);
    // After the switch the target is addressed like a Qantor card, so an Idm is made up for it: 01
    // FE, the two ATQA bytes, the first UID byte ORed with the SAK, then the other three UID
    // bytes. The expected value is built from the card, not from the record.
    const UCHAR* idm = record.identity.qantor.Idm;
    const auto atqa = card->AtqaValue();
    EXPECT_EQ(Bytes(idm, idm + 8),
              (Bytes{0x01, 0xFE, atqa[0], atqa[1], UCHAR(kUid4[0] | card->Sak()), kUid4[1], kUid4[2], kUid4[3]}));
    EXPECT_EQ(record.identity.qantor.Pmm[0], 0);

    // The 212 kbit/s request stays in option word B, so a missing PSL can be put down to this
    // setting alone. The record is reused with its Qantor identity still inside, and the
    // activation has to replace it.
    options.noPps = 1;
    SetOptions(options);
    card = NfcDepCard();
    PlaceOnly(card);
    // The RF field off resets the chip's framing for the next target.
    ASSERT_EQ(CHIP_SetRfField(context_, FALSE, 0, nullptr), kSuccess);
    ASSERT_EQ(Activate(record), kSuccess);
    EXPECT_TRUE(card->Protocol().pslRequest.empty());
    EXPECT_EQ(record.identity.ucSubtype, 0x50);
}

// ---- Anticollision ----

TEST_F(TypeATest, AnticollisionSeparatesCollidingCards)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> uids;
    };
    // The UIDs are chosen by the level at which they part. A 7- or 10-byte UID sends 88 and three
    // bytes per level until the last, so 44 against 45 in the fifth byte splits at level two, and
    // 77 against F7 in the eighth at level three. UID bits travel lowest first: 12 and 92 collide
    // at the eighth bit.
    const Case cases[] = {
        {"two 4-byte UIDs", {{0x5A, 0x11, 0x22, 0x33}, {0x5A, 0x11, 0x22, 0x34}}},
        {"three 4-byte UIDs", {{0x12, 0x34, 0x56, 0x78}, {0x92, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x57, 0x78}}},
        {"two 7-byte UIDs", {kUid7, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67}}},
        {"three 7-byte UIDs, apart at the first level",
         {kUid7, {0x04, 0x91, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x04, 0x11, 0x23, 0x33, 0x44, 0x55, 0x66}}},
        {"two 10-byte UIDs", {kUid10, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x98}}},
        {"three 10-byte UIDs",
         {kUid10,
          {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xF7, 0x88, 0x99},
          {0x04, 0x11, 0x22, 0x33, 0x45, 0x55, 0x66, 0x77, 0x88, 0x99}}},
        // Against a cascade tag a single-size UID's first byte collides at the first level.
        {"4- and 7-byte UIDs", {kUid4, kUid7}},
        {"two 4-byte and a 10-byte UID", {kUid4, {0x12, 0x34, 0x56, 0x78}, kUid10}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        field_->RemoveAll();
        ASSERT_EQ(CHIP_SetRfField(context_, FALSE, 0, nullptr), kSuccess);
        // Sets, because the order in which the cards are resolved is not part of the contract. A
        // card found twice would leave the set one short and fail the comparison.
        std::set<Bytes> expected;
        for (const Bytes& uid : c.uids)
        {
            field_->Place(std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K, uid));
            expected.insert(uid);
        }
        std::set<Bytes> found;
        for (size_t i = 0; i < c.uids.size(); ++i)
        {
            TARGET_INFO record{};
            ASSERT_EQ(Activate(record, POLL_MODE_ACTIVATE, FALSE), kSuccess) << "card " << i;
            EXPECT_EQ(record.identity.ucSubtype, 0x01);
            found.insert(UidOf(record));
            // A halted card keeps out of the next request.
            ASSERT_EQ(CARD_TypeAHaltCurrent(context_, &record, nullptr), kSuccess);
        }
        EXPECT_EQ(found, expected);
        // With all cards halted, a plain request must find nothing. An answer here would mean that
        // a halted card was woken or a card was missed.
        TARGET_INFO record{};
        EXPECT_EQ(Activate(record, POLL_MODE_ACTIVATE, FALSE), STATUS_NO_MEDIA);
    }
}

// One card that never stops colliding must not keep the reader busy. The first half goes through
// the full activation, the second calls the anticollision directly, since the activation gives up
// before reaching it.
TEST_F(TypeATest, AnticollisionEndsWhenItCannotResolve)
{
    auto good = Classic(sim::rf::ClassicKind::Classic1K)();
    auto jammer = Classic(sim::rf::ClassicKind::Classic1K, {0x5A, 0x11, 0x22, 0x34})();
    jammer->InjectFault(sim::rf::CardFault::KeepColliding, 0);
    field_->Place(good);
    field_->Place(jammer);
    // Its ATQA reads all ones, a UID size no card has: the activation gives up at once.
    TARGET_INFO record{};
    EXPECT_EQ(Activate(record, POLL_MODE_ACTIVATE, FALSE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(record.identity.typeA.ucUidLength, 0);

    // Anticollision itself ends too, after a bounded number of frames.
    ASSERT_EQ(CHIP_SetRfField(context_, FALSE, 0, nullptr), kSuccess);
    // The steps are called one by one from here on, so the Type A settings that the activation
    // would otherwise load have to be loaded first.
    CHIP_LoadProtocolDefaults(context_, TECHNOLOGY_TYPE_A);
    UCHAR atqa[2] = {};
    CARD_TypeARequest(context_, atqa, 0); // the ATQA collides as well; the cards are ready all the same
    const uint64_t before = field_->ExchangeCount();
    UCHAR uid[CARD_MAX_UID_LENGTH] = {};
    // Preset to a value no UID has, so the later check for 0 proves that the failing call reset
    // the length and did not just leave it alone.
    ULONG length = 99;
    UCHAR sak = 0;
    EXPECT_FALSE(NT_SUCCESS(CARD_TypeAAnticollisionSelect(context_, uid, &length, &sak, 0)));
    EXPECT_EQ(length, 0u);
    EXPECT_LT(field_->ExchangeCount() - before, 64u);
}

// Three cascade levels carry 3 + 3 + 4 = 10 UID bytes, the largest size there is. A SAK with the
// cascade bit 0x04 still set after the third must end in an error, not in a fourth round.
TEST_F(TypeATest, CascadeBeyondTheThirdLevelIsAnError)
{
    auto card = Classic(sim::rf::ClassicKind::Classic1K, kUid10)();
    card->SetIdentity(sim::rf::AtqaFor(10), 0x0C); // the last level still claims a cascade
    PlaceOnly(card);
    CHIP_LoadProtocolDefaults(context_, TECHNOLOGY_TYPE_A);
    UCHAR atqa[2] = {};
    ASSERT_EQ(CARD_TypeARequest(context_, atqa, 0), kSuccess);
    UCHAR uid[CARD_MAX_UID_LENGTH] = {};
    ULONG length = 99;
    UCHAR sak = 0;
    EXPECT_EQ(CARD_TypeAAnticollisionSelect(context_, uid, &length, &sak, 0), STATUS_DATA_ERROR);
    EXPECT_EQ(length, 0u);
}

// ---- Re-activation ----

TEST_F(TypeATest, ReactivationWakesTheSameCardAndRefusesAnother)
{
    struct Case
    {
        const char* name;
        CardMaker card;
        ULONG kind;
        bool swap; // another card of the same UID but another identity takes its place
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"Mifare in place", Classic(sim::rf::ClassicKind::Classic1K), CARD_REACTIVATE_IN_PLACE, false, kSuccess},
        {"Mifare after the field", Classic(sim::rf::ClassicKind::Classic1K), CARD_REACTIVATE_FIELD_OFF, false,
         kSuccess},
        {"ISO-DEP in place", IsoDep(), CARD_REACTIVATE_IN_PLACE, false, kSuccess},
        {"ISO-DEP after the field", IsoDep(), CARD_REACTIVATE_FIELD_OFF, false, kSuccess},
        {"ISO-DEP card with PPS", IsoDep({0x05, 0x78, 0x77, 0x70, 0x02}), CARD_REACTIVATE_IN_PLACE, false, kSuccess},
        {"random UID after the field", IsoDep({0x05, 0x78, 0x80, 0x70, 0x02}, kRandomUid), CARD_REACTIVATE_FIELD_OFF,
         false, kSuccess},
        {"another SAK", Classic(sim::rf::ClassicKind::Classic1K), CARD_REACTIVATE_FIELD_OFF, true, STATUS_DATA_ERROR},
        {"another ATS", IsoDep(), CARD_REACTIVATE_FIELD_OFF, true, STATUS_DATA_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Makes a difference for the row with TA 77: up to 424 kbit/s is allowed, so that card has
        // been through a PPS and must be brought back from the higher rate.
        SetOptions({.maxRateA = 3});
        auto card = c.card();
        PlaceOnly(card);
        TARGET_INFO record{};
        ASSERT_EQ(Activate(record), kSuccess);
        if (c.swap)
        {
            std::shared_ptr<sim::rf::TypeACard> other;
            if (record.bIsoDepCapable)
            {
                sim::rf::IsoDepConfig config;
                // Differs from the default ATS in one byte, TB 71 instead of 70, so a check of the
                // length or of the first bytes alone would not notice the swap.
                config.ats = {0x05, 0x78, 0x80, 0x71, 0x02};
                other = std::make_shared<sim::rf::IsoDepCard>(card->Uid(), config);
            }
            else
            {
                // A 4K card in place of the 1K card keeps the UID but changes the SAK.
                other = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic4K, card->Uid());
            }
            PlaceOnly(other);
        }
        EXPECT_EQ(CARD_TypeAReactivate(context_, &record, c.kind, nullptr), c.expected);
        if (c.expected == kSuccess)
        {
            EXPECT_EQ(UidOf(record), card->Uid());
            EXPECT_TRUE(card->State() == sim::rf::TypeAState::Active || card->State() == sim::rf::TypeAState::Protocol);
        }
    }
}

TEST_F(TypeATest, WakeSelectRefusesUidLengthsNoCardHas)
{
    // The lengths lie around the valid ones, 4, 7 and 10, and include zero.
    for (ULONG length : {0u, 3u, 5u, 8u, 11u})
    {
        // One byte longer than a UID can be, so that the length 11 still describes memory the
        // array really has.
        UCHAR uid[CARD_MAX_UID_LENGTH + 1] = {};
        EXPECT_EQ(CARD_TypeAWakeSelect(context_, length, uid, FALSE, FALSE, nullptr, nullptr, 0),
                  STATUS_INVALID_PARAMETER)
            << length;
    }
    // A valid length, so the refusal can be put down to the missing UID.
    EXPECT_EQ(CARD_TypeAWakeSelect(context_, 4, nullptr, FALSE, FALSE, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

// ---- Byte-exact frames against the chip's scripted card answers ----

class TypeAFrameTest : public ChipCommandTest
{
  protected:
    // The card answers the next exchanges with these bytes, whole and in turn; an empty answer is silence.
    void CardAnswers(std::vector<Bytes> answers)
    {
        // Puts each answer into the chip's reply form: a 32-bit status, one more byte, then the
        // card's data. Silence is status 0x80 without data, which the code under test reports as
        // STATUS_IO_TIMEOUT.
        std::vector<Bytes> chipAnswers;
        for (const Bytes& answer : answers)
            chipAnswers.push_back(answer.empty() ? Cat({Le32(0x80), {0}}) : Cat({Le32(0), {8}, answer}));
        AnswerInTurn(CHIPCMD_RF_COMMUNICATE, chipAnswers);
    }

    // The card frames sent, without the exchange's time-out.
    std::vector<Bytes> Frames() const
    {
        // Picks the RF exchanges out of all the commands sent, so setting changes between frames
        // do not disturb a comparison.
        std::vector<Bytes> frames;
        for (const sim::ReceivedCommand& command : Sent())
            if (command.code == CHIPCMD_RF_COMMUNICATE)
                frames.emplace_back(command.parameters.begin() + 2, command.parameters.end());
        return frames;
    }

    // Builds by hand the part of a record the NFC-DEP calls need, without an activation. The UID
    // is filled in because the ATR request copies it into NFCID3i.
    TARGET_INFO Peer(UCHAR subtype)
    {
        TARGET_INFO record{};
        record.identity.ucSubtype = subtype;
        record.identity.typeA.ucUidLength = 4;
        std::copy(kUid4.begin(), kUid4.end(), record.identity.typeA.Uid);
        return record;
    }
};

TEST_F(TypeAFrameTest, NfcDepFramesAreWrappedAndTheirAnswersJudged)
{
    struct Case
    {
        const char* name;
        UCHAR subtype = 0x50;
        UCHAR did = 0;
        Bytes answer;
        Bytes sent;
        NTSTATUS expected;
    };
    // LEN counts itself but not the start byte F0: F0 03 D4 08 is LEN plus two bytes, and a DID
    // makes it 04. Qantor framing has no F0. A DID of 0 means none was sent, so an answer carrying
    // one is wrong even if its value is 0.
    const Case cases[] = {
        {.name = "Type A target",
         .answer = {0xF0, 0x03, 0xD5, 0x09},
         .sent = {0xF0, 0x03, 0xD4, 0x08},
         .expected = STATUS_SUCCESS},
        {.name = "Qantor-framed target",
         .subtype = 0xF4,
         .answer = {0x03, 0xD5, 0x09},
         .sent = {0x03, 0xD4, 0x08},
         .expected = STATUS_SUCCESS},
        {.name = "with a DID",
         .did = 3,
         .answer = {0xF0, 0x04, 0xD5, 0x09, 0x03},
         .sent = {0xF0, 0x04, 0xD4, 0x08, 0x03},
         .expected = STATUS_SUCCESS},
        {.name = "another DID back",
         .did = 3,
         .answer = {0xF0, 0x04, 0xD5, 0x09, 0x04},
         .sent = {0xF0, 0x04, 0xD4, 0x08, 0x03},
         .expected = STATUS_DATA_ERROR},
        {.name = "a DID where none was sent",
         .answer = {0xF0, 0x04, 0xD5, 0x09, 0x00},
         .sent = {0xF0, 0x03, 0xD4, 0x08},
         .expected = STATUS_DATA_ERROR},
        {.name = "LEN shorter than the frame",
         .answer = {0xF0, 0x03, 0xD5, 0x09, 0x00, 0x00},
         .sent = {0xF0, 0x03, 0xD4, 0x08},
         .expected = STATUS_DATA_ERROR},
        {.name = "no start byte back",
         .answer = {0x03, 0xD5, 0x09},
         .sent = {0xF0, 0x03, 0xD4, 0x08},
         .expected = STATUS_DATA_ERROR},
        {.name = "LEN of zero",
         .answer = {0xF0, 0x00},
         .sent = {0xF0, 0x03, 0xD4, 0x08},
         .expected = STATUS_DATA_ERROR},
        {.name = "silent peer", .sent = {0xF0, 0x03, 0xD4, 0x08}, .expected = STATUS_IO_TIMEOUT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Drops the frames of the previous case, so that Frames() returns just what this one sent.
        Chip().ClearRecord();
        CardAnswers({c.answer});
        const TARGET_INFO record = Peer(c.subtype);
        EXPECT_EQ(NFCDEP_Deselect(context_, &record, c.did, 0), c.expected);
        // Checked for the failing rows too: the request must be right whatever comes back, and a
        // bad or missing answer must not cause a second frame.
        EXPECT_EQ(Frames(), std::vector<Bytes>{c.sent});
    }
}

TEST_F(TypeAFrameTest, DepAnswersAreCutToTheCapacity)
{
    // LEN 23 is itself, the two bytes D5 07 and 20 bytes of data running from 40 to 53. The
    // caller's buffer below takes 10 of them.
    CardAnswers({Cat({{0xF0, 23, 0xD5, 0x07}, Seq(20, 0x40)})});
    const TARGET_INFO record = Peer(0x50);
    const UCHAR pdu[] = {0x00, 0x11};
    UCHAR answer[10] = {};
    ULONG length = 0;
    ASSERT_EQ(NFCDEP_DepExchange(context_, &record, pdu, sizeof pdu, answer, sizeof answer, &length, 0),
              STATUS_SUCCESS);
    // The surplus is dropped and the call still succeeds, so the length reports the bytes stored,
    // not those received. The command bytes D5 07 are not part of the data.
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Bytes(answer, answer + 10), Seq(10, 0x40));
    EXPECT_EQ(Frames(), (std::vector<Bytes>{{0xF0, 0x05, 0xD4, 0x06, 0x00, 0x11}}));
}

TEST_F(TypeAFrameTest, AtrRequestCarriesTheUidAndChecksTheAnswer)
{
    NFCDEP_ATR_REQ_PARAMS params{};
    params.ucDidi = 1;
    // LR 3 in the upper half, and the flag 0x02 saying that general bytes follow.
    params.ucPpi = 0x32;
    params.ulGiLength = 3;
    params.Gi[0] = 0x46;
    params.Gi[1] = 0x66;
    params.Gi[2] = 0x6D;
    // Two command bytes, ten of NFCID3t, then DID, BS, BR, TO and PP, then three general bytes: 20
    // in all. The frame's LEN is one more, as it counts itself.
    const Bytes atrRes = Cat({{0xD5, 0x01}, Seq(10, 0xA0), {0x01, 0x00, 0x00, 0x0E, 0x32}, {0x46, 0x66, 0x6D}});
    CardAnswers({Cat({{0xF0, UCHAR(atrRes.size() + 1)}, atrRes})});
    const TARGET_INFO record = Peer(0x50);
    NFCDEP_ATR_RES response{};
    ASSERT_EQ(NFCDEP_AtrRequest(context_, &record, &params, &response, 0), STATUS_SUCCESS);
    // The 4-byte UID is padded with six zeros to the ten bytes of NFCID3i. LEN 20 is 1 + 2 + 10 +
    // 4 + 3.
    EXPECT_EQ(Frames(),
              (std::vector<Bytes>{
                  Cat({{0xF0, 20, 0xD4, 0x00}, kUid4, Bytes(6, 0), {0x01, 0x00, 0x00, 0x32, 0x46, 0x66, 0x6D}})}));
    EXPECT_EQ(response.ucTo, 0x0E);
    EXPECT_EQ(response.ulGtLength, 3u);
    EXPECT_EQ(Bytes(response.Nfcid3t, response.Nfcid3t + 10), Seq(10, 0xA0));

    // Too many general bytes are refused before anything goes out; a short ATR_RES is no answer.
    Chip().ClearRecord();
    // One more than the 48 general bytes an ATR request can hold.
    params.ulGiLength = 49;
    EXPECT_EQ(NFCDEP_AtrRequest(context_, &record, &params, &response, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Frames().empty());
    params.ulGiLength = 0;
    // Sixteen bytes, one short of the 17 that an ATR_RES without general bytes has, so its last
    // fixed field is missing although LEN itself is right.
    const Bytes shortRes = Cat({{0xD5, 0x01}, Seq(14, 0xA0)});
    CardAnswers({Cat({{0xF0, UCHAR(shortRes.size() + 1)}, shortRes})});
    EXPECT_EQ(NFCDEP_AtrRequest(context_, &record, &params, &response, 0), STATUS_DATA_ERROR);
}

// Goes to 424 kbit/s and back to 106. Each PSL request travels in the framing in force before the
// change, and the new framing applies from the next frame on.
TEST_F(TypeAFrameTest, PslSwitchesTheFramingWithTheRate)
{
    TARGET_INFO record = Peer(0x50);
    record.ucFsdi = 3;
    // The target's LR of 2 stands against our own 3 from ucFsdi; the PSL must carry the smaller,
    // so FSL 2 is expected below.
    CARD_NfcDepLrBytes(&record)[0] = 2;
    // The first answer begins with F0 as at 106 kbit/s. The second has no start byte, because by
    // then the record is in Qantor framing.
    CardAnswers({{0xF0, 0x04, 0xD5, 0x05, 0x00}, {0x04, 0xD5, 0x05, 0x00}});
    ASSERT_EQ(NFCDEP_SetBitRate(context_, &record, CARD_RATE_424, CARD_RATE_424), STATUS_SUCCESS);
    // 2 << 3 | 2: exponent 2, which is 424 kbit/s, in both directions.
    EXPECT_EQ(record.ucPslBrs, 0x12);
    EXPECT_EQ(record.ucPslFsl, 2);
    EXPECT_EQ(CARD_NfcDepLrBytes(&record)[1], 2);
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_QANTOR_NFC_DEP);
    EXPECT_EQ(record.lTxBitRate, CARD_RATE_424);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), CARD_RATE_424);
    ASSERT_EQ(NFCDEP_SetBitRate(context_, &record, CARD_RATE_106, CARD_RATE_106), STATUS_SUCCESS);
    EXPECT_EQ(record.identity.ucSubtype, CARD_SUBTYPE_TYPE_A_NFC_DEP);
    // The return to 106 sends BRS 00 but repeats FSL 2. Its frame lacks F0, as the rate was still
    // 424 when it left.
    EXPECT_EQ(Frames(),
              (std::vector<Bytes>{{0xF0, 0x06, 0xD4, 0x04, 0x00, 0x12, 0x02}, {0x06, 0xD4, 0x04, 0x00, 0x00, 0x02}}));
}

// A card confirms HLTA by staying silent, so here a time-out is the success and any answer is an
// error. One garbled answer earns a second try, provided the check was on for the first.
TEST_F(TypeAFrameTest, HaltIsRetriedWithoutTheCheckOnlyWhenItWasOn)
{
    struct Case
    {
        const char* name;
        LONG item8;
        std::vector<Bytes> answers;
        NTSTATUS expected;
        size_t frames;
    };
    // An inner pair of empty braces is one silent exchange. In the last row a silent second answer
    // stands ready, but the single expected frame shows that it is not asked for.
    const Case cases[] = {
        {"silent at once", 1, {{}}, STATUS_SUCCESS, 1},
        {"garbled, then silent", 1, {{0x04}, {}}, STATUS_SUCCESS, 2},
        {"garbled twice", 1, {{0x04}, {0x04}}, STATUS_DATA_ERROR, 2},
        {"garbled with the check off", 0, {{0x04}, {}}, STATUS_DATA_ERROR, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Chip().ClearRecord();
        CardAnswers(c.answers);
        // Set again in each round, so no case depends on the state in which the previous halt left
        // the setting.
        CHIP_SetSetting(context_, CARD_SETTING_MIFARE_CRYPTO, c.item8);
        EXPECT_EQ(CARD_TypeAHaltRetry(context_, 0), c.expected);
        // The frame is 50 00 each time, the retry included; the frame count alone tells the cases
        // apart.
        EXPECT_EQ(Frames(), std::vector<Bytes>(c.frames, Bytes{0x50, 0x00}));
    }
}

} // namespace

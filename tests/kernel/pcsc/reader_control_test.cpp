// The reader-control pseudo-APDUs through the dispatcher on a started reader: P1 P2 refusals and the reply length
// rule of each instruction, the reader's identity items, the RF field and raw frames, the single activation steps
// against simulated Type A, Type B and ISO-DEP cards, the polling hold and what ends it, and the escape APDU.
#include "pcsc/pcsc_apdu.h"

#include "card/card.h"
#include "card/card_frames.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/device_mutex.h"
#include "pcsc/pcsc.h"
#include "pcsc/pcsc_session.h"

#include "common/chip_command_set.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/type_b_card.h"
#include "pseudo_apdu_fixture.h"

#include <km/interlocked.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const Bytes kOk = {0x90, 0x00};
const Bytes kWrongP1P2 = {0x6B, 0x00};
const Bytes kWrongLength = {0x67, 0x00};
const Bytes kEndOfData = {0x62, 0x82};
const Bytes kNo848 = {0x6A, 0x84};
const Bytes kNoPrecise = {0x63, 0x00};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Head(const Bytes& bytes, size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + std::min(count, bytes.size()));
}

class ReaderControlTest : public PseudoApduTest
{
  protected:
    void FieldOn() { ASSERT_EQ(Dispatch({0xFF, 0x92, 0x40, 0x00}), kOk); }

    size_t RfExchanges() const
    {
        const auto commands = reader_->Chip().ReceivedCommands();
        return size_t(std::count_if(commands.begin(), commands.end(),
                                    [](const auto& c) { return c.code == CHIPCMD_RF_COMMUNICATE; }));
    }

    void Without848(bool without)
    {
        if (without)
            context_->config.cardOptionsA |= CHIP_CARD_A_NO_848;
        else
            context_->config.cardOptionsA &= ~CHIP_CARD_A_NO_848;
    }
};

// ---- P1 P2 and lengths ----

TEST_F(ReaderControlTest, ParametersTheInstructionsRefuse)
{
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
        bool without848 = false;
        ULONG replySize = 300;
    } cases[] = {
        {.name = "92: action 3", .apdu = {0xFF, 0x92, 0xC0, 0x00}, .reply = kWrongP1P2},
        {.name = "92: P2 not 00", .apdu = {0xFF, 0x92, 0x40, 0x01}, .reply = kWrongP1P2},
        {.name = "92: speed code 4", .apdu = {0xFF, 0x92, 0x84, 0x00}, .reply = kWrongP1P2},
        {.name = "92: speed code 15", .apdu = {0xFF, 0x92, 0x8F, 0x00}, .reply = kWrongP1P2},
        {.name = "92: technology 2", .apdu = {0xFF, 0x92, 0xA0, 0x00}, .reply = kWrongP1P2},
        {.name = "92: 848 kbit/s without it",
         .apdu = {0xFF, 0x92, 0x83, 0x00, 0x01, 0x26},
         .reply = kNo848,
         .without848 = true},
        {.name = "94: P1 above 0F", .apdu = {0xFF, 0x94, 0x10, 0x00, 0x01, 0x26}, .reply = {0x6A, 0x8A}},
        {.name = "94: P2 bits 7..6", .apdu = {0xFF, 0x94, 0x00, 0x40, 0x01, 0x26}, .reply = kWrongP1P2},
        {.name = "94: send speed 4", .apdu = {0xFF, 0x94, 0x00, 0x04, 0x01, 0x26}, .reply = kWrongP1P2},
        {.name = "94: receive 848 without it",
         .apdu = {0xFF, 0x94, 0x00, 0x18, 0x01, 0x26},
         .reply = kNo848,
         .without848 = true},
        {.name = "96: Type A step 5", .apdu = {0xFF, 0x96, 0x05, 0x00}, .reply = kWrongP1P2},
        {.name = "96: Type B step 6", .apdu = {0xFF, 0x96, 0x16, 0x00}, .reply = kWrongP1P2},
        {.name = "96: ATQA with Le 1", .apdu = {0xFF, 0x96, 0x01, 0x00, 0x01}, .reply = {0x6C, 0x02}},
        {.name = "96: ATQA in a reply without room", .apdu = {0xFF, 0x96, 0x01, 0x00}, .reply = kWrongLength,
         .replySize = 3},
        {.name = "96: anticollision and select with room 10",
         .apdu = {0xFF, 0x96, 0x04, 0x00},
         .reply = kWrongLength,
         .replySize = 12},
        {.name = "96: SELECT with NVB 71",
         .apdu = {0xFF, 0x96, 0x0C, 0x00, 0x06, 0x71, 0x01, 0x02, 0x03, 0x04, 0x04},
         .reply = {0x6A, 0x80}},
        {.name = "96: SELECT with five data bytes",
         .apdu = {0xFF, 0x96, 0x0C, 0x00, 0x05, 0x70, 0x01, 0x02, 0x03, 0x04},
         .reply = kWrongLength},
        {.name = "96: SELECT without data", .apdu = {0xFF, 0x96, 0x0C, 0x00}, .reply = kWrongLength},
        {.name = "96: REQB with 32 slots", .apdu = {0xFF, 0x96, 0x11, 0x05}, .reply = kWrongP1P2},
        {.name = "96: slot marker 0", .apdu = {0xFF, 0x96, 0x14, 0x00}, .reply = kWrongP1P2},
        {.name = "96: slot marker 16", .apdu = {0xFF, 0x96, 0x14, 0x10}, .reply = kWrongP1P2},
        {.name = "96: ATTRIB send speed 5", .apdu = {0xFF, 0x96, 0x15, 0x05}, .reply = kWrongP1P2},
        {.name = "96: HLTB with Le 0 and no room", .apdu = {0xFF, 0x96, 0x13, 0x00}, .reply = kWrongLength,
         .replySize = 2},
        {.name = "98: FSDI 9", .apdu = {0xFF, 0x98, 0x00, 0x95}, .reply = kWrongP1P2},
        {.name = "98: P1 04", .apdu = {0xFF, 0x98, 0x04, 0x00}, .reply = kWrongP1P2},
        {.name = "98: PPS without room", .apdu = {0xFF, 0x98, 0x01, 0x00}, .reply = kWrongLength, .replySize = 2},
        {.name = "98: PPS P2 bits 7..6", .apdu = {0xFF, 0x98, 0x01, 0x40}, .reply = kWrongP1P2},
        {.name = "98: PPS at 848 without it", .apdu = {0xFF, 0x98, 0x01, 0x03}, .reply = kNo848, .without848 = true},
        {.name = "9A: item 0A", .apdu = {0xFF, 0x9A, 0x01, 0x0A, 0x00}, .reply = kWrongP1P2},
        {.name = "9A: chip status with P2 01", .apdu = {0xFF, 0x9A, 0x02, 0x01, 0x00}, .reply = kWrongP1P2},
        {.name = "9A: polling hold P2 02", .apdu = {0xFF, 0x9A, 0x04, 0x02, 0x00}, .reply = kWrongP1P2},
        {.name = "9A: P1 05", .apdu = {0xFF, 0x9A, 0x05, 0x00, 0x00}, .reply = kWrongP1P2},
        {.name = "9A: driver version with Le 2", .apdu = {0xFF, 0x9A, 0x01, 0x07, 0x02}, .reply = {0x6C, 0x04}},
        {.name = "70: P1 P2 other than the guard", .apdu = {0xFF, 0x70, 0x7E, 0x2A, 0x01, 0x00}, .reply = kWrongP1P2},
        {.name = "70: an escape of no known class",
         .apdu = {0xFF, 0x70, PCSC_ESCAPE_GUARD >> 8, PCSC_ESCAPE_GUARD & 0xFF, 0x01, 0x00},
         .reply = {0x6A, 0x80}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Without848(c.without848);
        const size_t exchanges = RfExchanges();
        EXPECT_EQ(Dispatch(c.apdu, c.replySize), c.reply);
        EXPECT_EQ(RfExchanges(), exchanges) << "nothing goes to the card";
    }
    Without848(false);
}

TEST_F(ReaderControlTest, EscapeInsideAnEscapeIsRefused)
{
    // The escape set's class FF brings the dispatcher back: a pseudo-APDU inside an escape APDU runs, an escape APDU
    // inside one meets the outer one's mark. Either answer is the escape's, followed by the outer 90 00.
    const Bytes version = {0xFF, 0x9A, 0x01, 0x07, 0x00};
    const Bytes inner = Concat({0xFF, 0x70, PCSC_ESCAPE_GUARD >> 8, PCSC_ESCAPE_GUARD & 0xFF, 0x05}, version);
    EXPECT_EQ(Dispatch(inner), Concat({0x01, 0x01, 0x0D, 0x01}, Concat(kOk, kOk)));
    const Bytes nested =
        Concat({0xFF, 0x70, PCSC_ESCAPE_GUARD >> 8, PCSC_ESCAPE_GUARD & 0xFF, UCHAR(inner.size())}, inner);
    EXPECT_EQ(Dispatch(nested), Concat({0x69, 0x86}, kOk));
    EXPECT_EQ(context_->pcsc.apduEscapeDepth, 0) << "the mark ends with the escape";
}

// ---- Reader information ----

TEST_F(ReaderControlTest, ReaderInformationItems)
{
    const Bytes vendor = {'N', 'a', 'r', 'v', 0x00};
    // The lower driver's 64 bytes, as it gave them: the name padded with zeros.
    const std::string name = reader_->Config().productName;
    const Bytes product = Concat(Bytes(name.begin(), name.end()), Bytes(64 - name.size(), 0x00));
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
        bool without848 = false;
    } cases[] = {
        {.name = "vendor name", .apdu = {0xFF, 0x9A, 0x01, 0x01, 0x00}, .reply = Concat(vendor, kOk)},
        {.name = "vendor name, Le larger", .apdu = {0xFF, 0x9A, 0x01, 0x01, 0x08}, .reply = Concat(vendor, kEndOfData)},
        {.name = "vendor name, Le smaller", .apdu = {0xFF, 0x9A, 0x01, 0x01, 0x04}, .reply = {0x6C, 0x05}},
        {.name = "vendor id", .apdu = {0xFF, 0x9A, 0x01, 0x02, 0x00}, .reply = {0x12, 0x09, 0x90, 0x00}},
        {.name = "product name from the lower driver",
         .apdu = {0xFF, 0x9A, 0x01, 0x03, 0x00},
         .reply = Concat(product, kOk)},
        {.name = "product id", .apdu = {0xFF, 0x9A, 0x01, 0x04, 0x00}, .reply = {0x7E, 0x57, 0x90, 0x00}},
        {.name = "serial number",
         .apdu = {0xFF, 0x9A, 0x01, 0x05, 0x00},
         .reply = {'0', '0', '0', '0', '0', '0', '0', '1', 0x00, 0x90, 0x00}},
        {.name = "firmware version", .apdu = {0xFF, 0x9A, 0x01, 0x06, 0x00}, .reply = {0x08, 0x00, 0x90, 0x00}},
        {.name = "driver version", .apdu = {0xFF, 0x9A, 0x01, 0x07, 0x00}, .reply = {0x01, 0x01, 0x0D, 0x01, 0x90, 0x00}},
        {.name = "item 8", .apdu = {0xFF, 0x9A, 0x01, 0x08, 0x00}, .reply = {0xFF, 0x90, 0x00}},
        {.name = "highest rate 848", .apdu = {0xFF, 0x9A, 0x01, 0x09, 0x00}, .reply = {0x03, 0x50, 0x90, 0x00}},
        {.name = "highest rate 424",
         .apdu = {0xFF, 0x9A, 0x01, 0x09, 0x00},
         .reply = {0x01, 0xA8, 0x90, 0x00},
         .without848 = true},
        {.name = "chip status, Type A", .apdu = {0xFF, 0x9A, 0x02, 0x00, 0x00}, .reply = {0x00, 0x90, 0x00}},
        {.name = "chip status, Type B", .apdu = {0xFF, 0x9A, 0x03, 0x00, 0x00}, .reply = {0x00, 0x90, 0x00}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Without848(c.without848);
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
    }
    Without848(false);

    context_->identity.productNameLength = 0;
    const Bytes fallback = {'C', 'O', 'R', 'V', 'A', 'N', 'E', '-', '1', '0', 0x00};
    EXPECT_EQ(Dispatch({0xFF, 0x9A, 0x01, 0x03, 0x00}), Concat(fallback, kOk));
}

// ---- Field and frames ----

TEST_F(ReaderControlTest, FieldSwitchesAndRawFrames)
{
    auto card = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                             Bytes{0x01, 0x02, 0x03, 0x04});
    field_->Place(card);
    const auto atqaValue = card->AtqaValue();
    const Bytes atqa(atqaValue.begin(), atqaValue.end());

    EXPECT_EQ(Dispatch({0xFF, 0x92, 0x00, 0x00}), kOk);
    EXPECT_EQ(context_->chip.rfOn, 0);
    FieldOn();
    EXPECT_EQ(context_->chip.rfOn, 1);

    // REQA as seven bits of a raw frame: no CRC either way, as the application built it.
    EXPECT_EQ(Dispatch({0xFF, 0x94, 0x0E, 0x00, 0x01, 0x26}), Concat(atqa, kOk));
    EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_TX_LAST_BITS), 7);
    for (LONG item : {1, 2, 9, 10, 11, 12})
        EXPECT_EQ(CHIP_GetSetting(context_, item), 0) << item;

    // 212 kbit/s both ways: a card of 106 kbit/s only does not hear it.
    EXPECT_EQ(Dispatch({0xFF, 0x94, 0x0E, 0x09, 0x01, 0x26}), kNoPrecise);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), CARD_RATE_212);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), CARD_RATE_212);

    // INS 92's exchange loads the Type A defaults first, which put the framing back: the same byte goes out whole
    // with its CRC, which is no REQA.
    EXPECT_EQ(Dispatch({0xFF, 0x92, 0x80, 0x00, 0x01, 0x26}), kNoPrecise);
    EXPECT_NE(CHIP_GetSetting(context_, CARD_SETTING_TX_LAST_BITS), 7);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), CARD_RATE_106);
}

// ---- Activation steps ----

TEST_F(ReaderControlTest, TypeAStepsAndTheirReplies)
{
    auto card = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                             Bytes{0x01, 0x02, 0x03, 0x04});
    field_->Place(card);
    const auto atqaValue = card->AtqaValue();
    const Bytes atqa(atqaValue.begin(), atqaValue.end());
    const Bytes uid = card->Uid();
    const uint8_t bcc = uid[0] ^ uid[1] ^ uid[2] ^ uid[3];
    FieldOn();

    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x01, 0x00, 0x02}), Concat(atqa, kOk));
    EXPECT_EQ(Bytes(Current()->identity.typeA.Atqa, Current()->identity.typeA.Atqa + 2), atqa);
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x09, 0x00}), Concat(uid, Concat({bcc}, kOk))) << "anticollision, level 1";
    EXPECT_EQ(Current()->ucCascadeLevel, 1);
    EXPECT_EQ(Dispatch(Concat({0xFF, 0x96, 0x0C, 0x00, 0x06, 0x70}, Concat(uid, {bcc}))), Concat({card->Sak()}, kOk));
    EXPECT_EQ(Current()->identity.typeA.ucSak, card->Sak());
    EXPECT_EQ(Current()->identity.ucSubtype, CARD_SUBTYPE_TYPE_A_UNKNOWN);
    EXPECT_EQ(Current()->bIsoDepCapable, 0);

    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x03, 0x00}), kOk) << "HLTA";
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x01, 0x00, 0x04}), kNoPrecise) << "a halted card does not answer REQA";
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x02, 0x00, 0x04}), Concat(atqa, kEndOfData)) << "WUPA with Le 4";
    Current()->identity.typeA.ucUidLength = 0;
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x04, 0x00}), Concat(uid, Concat({card->Sak()}, kOk)))
        << "anticollision and select over the levels";
    EXPECT_EQ(Current()->identity.typeA.ucUidLength, uid.size());
    EXPECT_EQ(Bytes(Current()->identity.typeA.Uid, Current()->identity.typeA.Uid + uid.size()), uid);
}

TEST_F(ReaderControlTest, AttemptsRepeatAFailedStepOnly)
{
    FieldOn();
    size_t before = RfExchanges();
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x61, 0x00}), kNoPrecise) << "the last of four failures";
    EXPECT_EQ(RfExchanges() - before, 4u);
    before = RfExchanges();
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0xA0, 0x00, 0x01, 0x26}), kNoPrecise) << "raw exchange, two attempts";
    EXPECT_EQ(RfExchanges() - before, 2u);

    auto card = std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                             Bytes{0x01, 0x02, 0x03, 0x04});
    field_->Place(card);
    before = RfExchanges();
    const auto atqa = card->AtqaValue();
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x62, 0x00}), Concat(Bytes(atqa.begin(), atqa.end()), kOk));
    EXPECT_EQ(RfExchanges() - before, 1u) << "the first success ends the attempts";
}

TEST_F(ReaderControlTest, TypeBStepsAndTheirReplies)
{
    sim::rf::TypeBConfig config;
    config.picc = std::make_shared<sim::rf::IsoDepPicc>(std::make_shared<sim::rf::CardApplication>());
    auto card = std::make_shared<sim::rf::TypeBCard>(config);
    card->SetSlot(2);
    field_->Place(card);
    const Bytes atqb = card->Atqb(false);
    ASSERT_EQ(Dispatch({0xFF, 0x92, 0x50, 0x00}), kOk) << "field on, Type B";

    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x11, 0x00, 0x0C}), Concat(atqb, kOk)) << "REQB of one slot";
    EXPECT_EQ(Current()->identity.ucSubtype, CARD_SUBTYPE_TYPE_B_ISO_DEP);
    EXPECT_EQ(Current()->bIsoDepCapable, 1);
    EXPECT_EQ(Bytes(Current()->identity.typeB.Atqb, Current()->identity.typeB.Atqb + 12), atqb);

    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x13, 0x00}), Concat({0x00}, kOk)) << "HLTB";
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x11, 0x02}), kNoPrecise) << "a halted card does not answer REQB";
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x12, 0x02, 0x00}), kNoPrecise) << "WUPB of 4 slots: the card waits for slot 2";
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x14, 0x01, 0x10}), Concat(atqb, kEndOfData)) << "slot marker of slot 2";

    // The answer's room is judged after ATTRIB ran: the card is active at once, the reply has no room for it.
    EXPECT_EQ(Dispatch({0xFF, 0x96, 0x15, 0x40}, 2), kWrongLength) << "ATTRIB with CID 1 at 106 kbit/s";
    EXPECT_GE(Current()->identity.typeB.ucAttribAnswerLength, 1);
    EXPECT_EQ(Current()->ucCid, 1);
    ASSERT_GE(card->Record().attrib.size(), 9u);
    EXPECT_EQ(card->Record().attrib[8] & 0x0F, 1) << "Param 4 carries the CID";
}

TEST_F(ReaderControlTest, IsoDepStepsOnAFreshContext)
{
    const Bytes aid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(aid, 0x1000);
    auto card = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application);
    field_->Place(card);
    FieldOn();
    ASSERT_EQ(Head(Dispatch({0xFF, 0x96, 0x02, 0x00, 0x02}), 2).size(), 2u);
    const Bytes selected = Dispatch({0xFF, 0x96, 0x04, 0x00});
    ASSERT_EQ(selected.size(), 4u + 1 + 2);
    EXPECT_EQ(Current()->identity.ucSubtype, CARD_SUBTYPE_TYPE_A_ISO_DEP);

    EXPECT_EQ(Dispatch({0xFF, 0x98, 0x00, 0x80, 0x10}), Concat({0x05, 0x78, 0x80, 0x70, 0x02}, kEndOfData))
        << "RATS with FSDI 8 and CID 0";
    EXPECT_EQ(Current()->ucFsdi, 8);
    EXPECT_EQ(Current()->ucCid, 0);

    const Bytes pps = Dispatch({0xFF, 0x98, 0x01, 0x00, 0x02});
    ASSERT_EQ(pps.size(), 3u);
    EXPECT_EQ(Bytes(pps.begin() + 1, pps.end()), kEndOfData);

    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, aid);
    const ISODEP_CONTEXT before = context_->worker.isoDepInitiator;
    EXPECT_EQ(Dispatch(Concat({0xFF, 0x98, 0x03, 0x00, UCHAR(select.size())}, select)), Concat(kOk, kOk));
    EXPECT_EQ(application->Commands().back(), select);
    EXPECT_EQ(memcmp(&before, &context_->worker.isoDepInitiator, sizeof before), 0) << "the device's own context is not used";
}

// ---- The polling hold ----

TEST_F(ReaderControlTest, PollingHoldStopsPollingUntilClearedOrEnded)
{
    EXPECT_EQ(Dispatch({0xFF, 0x9A, 0x04, 0xFF, 0x00}), Concat({0x00}, kOk));
    EXPECT_EQ(Dispatch({0xFF, 0x9A, 0x04, 0x00, 0x00}), kOk);
    EXPECT_EQ(Dispatch({0xFF, 0x9A, 0x04, 0xFF, 0x00}), Concat({0x01}, kOk));
    EXPECT_TRUE(PCSC_IsCardSessionOpen(context_));

    field_->Place(std::make_shared<sim::rf::MifareClassicCard>(sim::rf::ClassicKind::Classic1K,
                                                               Bytes{0x01, 0x02, 0x03, 0x04}));
    const size_t before = RfExchanges();
    EXPECT_EQ(CARD_PollStep(context_), STATUS_SUCCESS);
    EXPECT_EQ(RfExchanges(), before) << "the poll step leaves the field alone while polling is held";

    EXPECT_EQ(Dispatch({0xFF, 0x9A, 0x04, 0x01, 0x00}), kOk);
    EXPECT_FALSE(PCSC_IsCardSessionOpen(context_));

    // What ends the hold besides the application: the smart-card client's close, and the device's stop.
    ASSERT_EQ(Dispatch({0xFF, 0x9A, 0x04, 0x00, 0x00}), kOk);
    DRV_AcquireDeviceMutex(context_);
    PCSC_ResetOnClientClose(context_);
    DRV_ReleaseDeviceMutex(context_);
    EXPECT_FALSE(PCSC_IsCardSessionOpen(context_));
}

} // namespace

// The card-command pseudo-APDUs through the dispatcher against simulated cards: the two authentication steps by card
// kind, the Qantor commands by sub-command, and the card commands by P1 form with the time-out the chip frame
// carries, the block protocol's chaining through its status byte, the tag-found mark, deactivation and release.
#include "pcsc/pcsc_apdu.h"

#include "card/card.h"
#include "card/card_frames.h"
#include "chip/chip_commands.h"
#include "core/client_record.h"

#include "common/chip_command_set.h"
#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/mifare_classic_card.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/qantor_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/ultralight_card.h"
#include "card_apdu_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const Bytes kOk = {0x90, 0x00};
const Bytes kWrongLength = {0x67, 0x00};
const Bytes kWrongP1P2 = {0x6B, 0x00};
const Bytes kConditions = {0x69, 0x85};
const Bytes kNoPrecise = {0x63, 0x00};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes StatusWord(const Bytes& reply)
{
    return reply.size() < 2 ? reply : Bytes(reply.end() - 2, reply.end());
}

size_t DataLength(const Bytes& reply)
{
    return reply.size() < 2 ? 0 : reply.size() - 2;
}

class CardCommandApduTest : public CardApduTest
{
  protected:
    // The card frames the chip was asked to send since the last activation, each with its time-out (chip units).
    struct SentFrame
    {
        uint16_t timeout;
        Bytes frame;
    };
    std::vector<SentFrame> Sent() const
    {
        std::vector<SentFrame> sent;
        for (const sim::ReceivedCommand& command : reader_->Chip().ReceivedCommands())
        {
            if (command.code != CHIPCMD_RF_COMMUNICATE || command.parameters.size() < 2)
                continue;
            sent.push_back({uint16_t(command.parameters[0] | command.parameters[1] << 8),
                            Bytes(command.parameters.begin() + 2, command.parameters.end())});
        }
        return sent;
    }

    std::shared_ptr<sim::rf::MifareClassicCard> Classic(sim::rf::ClassicKind kind = sim::rf::ClassicKind::Classic1K)
    {
        return std::make_shared<sim::rf::MifareClassicCard>(kind, Bytes{0x01, 0x02, 0x03, 0x04});
    }
};

// ---- F2 and F4 ----

TEST_F(CardCommandApduTest, AuthenticationStepsByCardKind)
{
    const Bytes token(8, 0x77);
    const Bytes plusFirst = {0xFF, 0xF2, 0x12, 0x34, 0x00};
    const Bytes plusResponse(32, 0x5A);
    const Bytes selectService = {0xFF, 0xA4, 0x00, 0x01, 0x02, 0x09, 0x10};
    const struct
    {
        const char* name;
        std::shared_ptr<sim::rf::Card> card;
        std::vector<Bytes> before; // each must answer 90 00
        Bytes apdu;
        Bytes sw;
        size_t dataLength;
        Bytes firstFrame; // the card frame's first bytes; empty: nothing is sent
    } cases[] = {
        {.name = "Classic, key A of block 4", .card = Classic(), .apdu = {0xFF, 0xF2, 0x00, 0x04, 0x00}, .sw = kOk,
         .dataLength = 4, .firstFrame = {0x60, 0x04}},
        {.name = "Classic, key B of block 8", .card = Classic(), .apdu = {0xFF, 0xF2, 0x01, 0x08, 0x00}, .sw = kOk,
         .dataLength = 4, .firstFrame = {0x61, 0x08}},
        {.name = "Classic, key command 12 for block 34", .card = Classic(), .apdu = {0xFF, 0xF2, 0x12, 0x34, 0x00},
         .sw = kNoPrecise, .firstFrame = {0x12, 0x34}},
        {.name = "Classic, one data byte", .card = Classic(), .apdu = {0xFF, 0xF2, 0x00, 0x04, 0x01, 0x00},
         .sw = kWrongLength},
        {.name = "Classic, the second step", .card = Classic(), .before = {{0xFF, 0xF2, 0x00, 0x04, 0x00}},
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x08}, token), .sw = kOk, .dataLength = 4, .firstFrame = token},
        {.name = "Plus level 2, key number 1234", .card = Classic(sim::rf::ClassicKind::Plus2KLevel2),
         .apdu = {0xFF, 0xF2, 0x12, 0x34, 0x00}, .sw = kOk, .dataLength = 16, .firstFrame = {0x76, 0x12, 0x34}},
        {.name = "Plus level 2, P1 00 is the Classic step", .card = Classic(sim::rf::ClassicKind::Plus2KLevel2),
         .apdu = {0xFF, 0xF2, 0x00, 0x04, 0x00}, .sw = kOk, .dataLength = 4, .firstFrame = {0x60, 0x04}},
        {.name = "Plus level 2, the second Plus step after the first",
         .card = Classic(sim::rf::ClassicKind::Plus2KLevel2), .before = {plusFirst},
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x20}, plusResponse), .sw = kOk, .dataLength = 16,
         .firstFrame = Concat({0x72}, plusResponse)},
        {.name = "Plus level 2, a Classic token after the first Plus step",
         .card = Classic(sim::rf::ClassicKind::Plus2KLevel2), .before = {plusFirst},
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x08}, token), .sw = kWrongLength},
        {.name = "Plus level 2, the Classic second step after the Classic first",
         .card = Classic(sim::rf::ClassicKind::Plus2KLevel2), .before = {{0xFF, 0xF2, 0x00, 0x04, 0x00}},
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x08}, token), .sw = kOk, .dataLength = 4, .firstFrame = token},
        {.name = "Plus level 2, a Plus response without the first Plus step",
         .card = Classic(sim::rf::ClassicKind::Plus2KLevel2),
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x20}, plusResponse), .sw = kWrongLength},
        {.name = "Ultralight C, first step",
         .card = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::UltralightC,
                                                           sim::rf::RandomUid(7, 11)),
         .apdu = {0xFF, 0xF2, 0x00, 0x00, 0x00}, .sw = kOk, .dataLength = 8, .firstFrame = {0x1A, 0x00}},
        {.name = "Ultralight C, P1 01",
         .card = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::UltralightC,
                                                           sim::rf::RandomUid(7, 11)),
         .apdu = {0xFF, 0xF2, 0x01, 0x00, 0x00}, .sw = kWrongP1P2},
        {.name = "Ultralight C, second step of 8 bytes",
         .card = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::UltralightC,
                                                           sim::rf::RandomUid(7, 11)),
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x08}, token), .sw = kWrongLength},
        {.name = "Qantor, first step", .card = std::make_shared<sim::rf::QantorCard>(), .before = {selectService},
         .apdu = Concat({0xFF, 0xF2, 0x00, 0x00, 0x08}, Bytes(8, 0x5C)), .sw = kOk, .dataLength = 16},
        {.name = "Qantor, second step", .card = std::make_shared<sim::rf::QantorCard>(),
         .before = {selectService, Concat({0xFF, 0xF2, 0x00, 0x00, 0x08}, Bytes(8, 0x5C))},
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x08}, token), .sw = kOk, .dataLength = 24},
        {.name = "Qantor, first step without a service list", .card = std::make_shared<sim::rf::QantorCard>(),
         .apdu = Concat({0xFF, 0xF2, 0x00, 0x00, 0x08}, Bytes(8, 0x5C)), .sw = {0x6A, 0x80}},
        {.name = "Qantor, first step without its challenge", .card = std::make_shared<sim::rf::QantorCard>(),
         .apdu = {0xFF, 0xF2, 0x00, 0x00, 0x00}, .sw = kWrongLength},
        {.name = "F4 with P2 01", .card = Classic(), .apdu = Concat({0xFF, 0xF4, 0x00, 0x01, 0x08}, token),
         .sw = kWrongP1P2},
        {.name = "Ultralight", .card = std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight,
                                                                                 sim::rf::RandomUid(7, 12)),
         .apdu = {0xFF, 0xF2, 0x00, 0x00, 0x00}, .sw = kConditions},
        {.name = "Picopass", .card = std::make_shared<sim::rf::PicopassCard>(),
         .apdu = Concat({0xFF, 0xF4, 0x00, 0x00, 0x08}, token), .sw = kConditions},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Activate(c.card);
        for (const Bytes& apdu : c.before)
            ASSERT_EQ(StatusWord(Dispatch(apdu)), kOk);
        reader_->Chip().ClearRecord();
        const Bytes reply = Dispatch(c.apdu);
        EXPECT_EQ(StatusWord(reply), c.sw);
        EXPECT_EQ(DataLength(reply), c.dataLength);
        const auto sent = Sent();
        if (c.firstFrame.empty())
            continue;
        ASSERT_FALSE(sent.empty());
        ASSERT_GE(sent[0].frame.size(), c.firstFrame.size());
        EXPECT_EQ(Bytes(sent[0].frame.begin(), sent[0].frame.begin() + c.firstFrame.size()), c.firstFrame);
    }
}

// ---- F8 ----

TEST_F(CardCommandApduTest, QantorCommandsBySubCommand)
{
    auto card = sim::rf::MakeQantorMultiSystemCard({0x8A5C, 0x12FC});
    Activate(card);
    const Bytes idm0(Current()->identity.qantor.Idm, Current()->identity.qantor.Idm + 8);
    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes sw;
        size_t dataLength;
        bool sent;
    } cases[] = {
        {.name = "00: the current system or FFFF", .apdu = {0xFF, 0xF8, 0x00, 0x03, 0x02, 0xFF, 0xFF}, .sw = kOk,
         .dataLength = 16, .sent = false},
        {.name = "00: another system", .apdu = {0xFF, 0xF8, 0x00, 0x00, 0x02, 0x12, 0xFC}, .sw = kOk,
         .dataLength = 16, .sent = true},
        {.name = "00 02: forced with the request data", .apdu = {0xFF, 0xF8, 0x00, 0x02, 0x03, 0x12, 0xFC, 0x01},
         .sw = kOk, .dataLength = 18, .sent = true},
        {.name = "00 02: Le 16 is too little for the request data",
         .apdu = {0xFF, 0xF8, 0x00, 0x02, 0x03, 0x12, 0xFC, 0x01, 0x10}, .sw = {0x6C, 0x12}},
        {.name = "00 01: by sub-identifier", .apdu = {0xFF, 0xF8, 0x00, 0x01, 0x01, 0x00}, .sw = kOk,
         .dataLength = 16, .sent = true},
        {.name = "00: five data bytes", .apdu = {0xFF, 0xF8, 0x00, 0x02, 0x05, 1, 2, 3, 4, 5}, .sw = kWrongLength},
        {.name = "02: two node codes", .apdu = {0xFF, 0xF8, 0x02, 0x02, 0x04, 0x09, 0x10, 0x0B, 0x10}, .sw = kOk,
         .dataLength = 4, .sent = true},
        {.name = "02: three bytes for one code", .apdu = {0xFF, 0xF8, 0x02, 0x01, 0x03, 0x09, 0x10, 0x00},
         .sw = kWrongLength},
        {.name = "04: the mode byte", .apdu = {0xFF, 0xF8, 0x04, 0x00, 0x00}, .sw = kOk, .dataLength = 1, .sent = true},
        {.name = "0A: index 0", .apdu = {0xFF, 0xF8, 0x0A, 0x00, 0x02, 0x00, 0x00}, .sw = kOk, .dataLength = 4,
         .sent = true},
        {.name = "0C 01: asked of the card", .apdu = {0xFF, 0xF8, 0x0C, 0x01, 0x00}, .sw = kOk, .dataLength = 4,
         .sent = true},
        {.name = "0C 00, Le 10", .apdu = {0xFF, 0xF8, 0x0C, 0x00, 0x10}, .sw = {0x6C, 0x20}},
        {.name = "FB 03", .apdu = {0xFF, 0xF8, 0xFB, 0x03, 0x00}, .sw = kWrongP1P2},
        {.name = "FB 04: 4-byte node codes", .apdu = {0xFF, 0xF8, 0xFB, 0x04, 0x00}, .sw = kOk, .sent = true},
        {.name = "FB 04 again: nothing to do", .apdu = {0xFF, 0xF8, 0xFB, 0x04, 0x00}, .sw = kOk, .sent = false},
        {.name = "33: unknown", .apdu = {0xFF, 0xF8, 0x33, 0x00, 0x00}, .sw = kWrongP1P2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reader_->Chip().ClearRecord();
        const Bytes reply = Dispatch(c.apdu);
        EXPECT_EQ(StatusWord(reply), c.sw);
        EXPECT_EQ(DataLength(reply), c.dataLength);
        EXPECT_EQ(!Sent().empty(), c.sent);
    }
    EXPECT_EQ(card->NodeCodeSize(), 4);
    EXPECT_EQ(Current()->identity.qantor.ucNodeCodeSize, 4);

    // A Set Parameter the card does not answer: FF FF with the failure's status word, the size and lists as they were.
    ASSERT_EQ(Dispatch({0xFF, 0xA4, 0x00, 0x01, 0x04, 0x09, 0x10, 0x00, 0x00}), kOk);
    card->InjectFault(sim::rf::CardFault::Silent);
    EXPECT_EQ(Dispatch({0xFF, 0xF8, 0xFB, 0x02, 0x00}), (Bytes{0xFF, 0xFF, 0x63, 0x00}));
    EXPECT_EQ(Current()->identity.qantor.ucNodeCodeSize, 4);
    EXPECT_EQ(Current()->identity.qantor.ucServiceNodeCount, 1);
    // Taken: the size changes and the lists of the old size go.
    EXPECT_EQ(Dispatch({0xFF, 0xF8, 0xFB, 0x02, 0x00}), kOk);
    EXPECT_EQ(Current()->identity.qantor.ucNodeCodeSize, 2);
    EXPECT_EQ(Current()->identity.qantor.ucServiceNodeCount, 0);

    Activate(Classic());
    EXPECT_EQ(Dispatch({0xFF, 0xF8, 0x04, 0x00, 0x00}), kConditions);
}

TEST_F(CardCommandApduTest, RequestSystemCodeFromTheRecordOfAOneSystemCard)
{
    Activate(sim::rf::MakeQantorSennCard());
    EXPECT_EQ(Dispatch({0xFF, 0xF8, 0x0C, 0x00, 0x20}), (Bytes{0x88, 0xB4, 0x90, 0x00}));
}

// ---- FE ----

TEST_F(CardCommandApduTest, CardCommandsByFormWithTheirTimeOut)
{
    auto ultralight =
        std::make_shared<sim::rf::UltralightCard>(sim::rf::UltralightKind::Ultralight, sim::rf::RandomUid(7, 21));
    const struct
    {
        const char* name;
        std::vector<Bytes> before;
        Bytes apdu;
        Bytes reply; // the status word, or the whole reply when data is given
        bool whole = false;
        uint16_t timeout = 0; // of the first frame the chip sends; 0 not checked
    } cases[] = {
        {.name = "00, P2 00: 1,000 ms", .apdu = {0xFF, 0xFE, 0x00, 0x00, 0x02, 0x30, 0x04}, .reply = kOk,
         .timeout = 10000},
        {.name = "00, P2 05: 50 ms", .apdu = {0xFF, 0xFE, 0x00, 0x05, 0x02, 0x30, 0x04}, .reply = kOk,
         .timeout = 500},
        {.name = "00, P2 FF: the longest finite time-out", .apdu = {0xFF, 0xFE, 0x00, 0xFF, 0x02, 0x30, 0x04},
         .reply = kOk, .timeout = 0xFFFE},
        {.name = "01: raw frame", .apdu = {0xFF, 0xFE, 0x01, 0x0A, 0x02, 0x30, 0x04}, .reply = kOk, .timeout = 1000},
        {.name = "17: WUPA of 7 bits to the halted card", .before = {{0xFF, 0xFE, 0xFD, 0x00}},
         .apdu = {0xFF, 0xFE, 0x17, 0x00, 0x01, 0x52}, .reply = {0x44, 0x00, 0x90, 0x00}, .whole = true},
        {.name = "18: COMPATIBILITY WRITE, answered with 4 bits", .apdu = {0xFF, 0xFE, 0x18, 0x00, 0x02, 0xA0, 0x05},
         .reply = {0x0A, 0x90, 0x04}, .whole = true},
        {.name = "DE 03", .apdu = {0xFF, 0xFE, 0xDE, 0x03, 0x00}, .reply = kWrongP1P2},
        {.name = "33: unknown", .apdu = {0xFF, 0xFE, 0x33, 0x00, 0x00}, .reply = kWrongP1P2},
        {.name = "02 on a card without a block protocol", .apdu = {0xFF, 0xFE, 0x02, 0x00, 0x01, 0x00},
         .reply = {0x69, 0x85}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Activate(ultralight);
        for (const Bytes& apdu : c.before)
            ASSERT_EQ(Dispatch(apdu), kOk);
        reader_->Chip().ClearRecord();
        const Bytes reply = Dispatch(c.apdu);
        if (c.whole)
            EXPECT_EQ(reply, c.reply);
        else
            EXPECT_EQ(StatusWord(reply), c.reply);
        if (c.timeout != 0)
        {
            const auto sent = Sent();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0].timeout, c.timeout);
        }
    }
}

TEST_F(CardCommandApduTest, TheBlockProtocolChainsThroughTheStatusByte)
{
    auto application = std::make_shared<sim::rf::CardApplication>();
    Activate(sim::rf::MakeIsoDepCard({0x08, 0x11, 0x22, 0x33}, application));
    // An answer of 300 bytes of the pattern and 90 00, fetched in pieces of at most Le - 1 bytes.
    const Bytes longAnswer = sim::rf::Apdu(0x80, sim::rf::kInsAnswerOfLength, 0x01, 0x2C);
    Bytes reply = Dispatch(Concat(Concat({0xFF, 0xFE, 0x02, 0x00, uint8_t(longAnswer.size())}, longAnswer), {0x81}));
    ASSERT_EQ(StatusWord(reply), kOk);
    EXPECT_EQ(reply[0] & 0x02, 0x02) << "more answer pending";
    Bytes answer(reply.begin() + 1, reply.end() - 2);
    while ((reply[0] & 0x02) != 0)
    {
        reply = Dispatch({0xFF, 0xFE, 0x02, 0x80, 0x81});
        ASSERT_EQ(StatusWord(reply), kOk);
        EXPECT_EQ(reply[0] & 0x01, 0x01) << "the rest of a pending answer";
        answer.insert(answer.end(), reply.begin() + 1, reply.end() - 2);
    }
    EXPECT_EQ(answer, Concat(sim::rf::Pattern(300), {0x90, 0x00}));

    const struct
    {
        const char* name;
        Bytes apdu;
        Bytes reply;
    } refusals[] = {
        {.name = "the rest, with options", .apdu = {0xFF, 0xFE, 0x02, 0x81, 0x00}, .reply = kWrongP1P2},
        {.name = "reserved option bits", .apdu = {0xFF, 0xFE, 0x02, 0x04, 0x01, 0x00}, .reply = kWrongP1P2},
        {.name = "the rest, with data", .apdu = {0xFF, 0xFE, 0x02, 0x80, 0x01, 0x00}, .reply = kWrongLength},
    };
    for (const auto& c : refusals)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Dispatch(c.apdu), c.reply);
    }
}

TEST_F(CardCommandApduTest, TheTagProbeMarkDeactivationAndRelease)
{
    auto tag = std::make_shared<sim::rf::Type2Tag>(sim::rf::RandomUid(7, 3), sim::rf::Type2TagConfig{});
    Activate(tag);
    EXPECT_EQ(Dispatch({0xFF, 0xFE, 0xDE, 0x01, 0x00}), (Bytes{0x01, 0x90, 0x00}));
    EXPECT_EQ(Current()->bTagTypeFound, 1);
    EXPECT_EQ(Dispatch({0xFF, 0xCA, 0xF8, 0x00, 0x00}), (Bytes{0x01, 0x90, 0x00}));
    reader_->Chip().ClearRecord();
    EXPECT_EQ(Dispatch({0xFF, 0xFE, 0xDE, 0x01, 0x00}), (Bytes{0x01, 0x90, 0x00}));
    EXPECT_TRUE(Sent().empty()) << "the mark stands: no second probe";
    EXPECT_EQ(Dispatch({0xFF, 0xFE, 0xDE, 0x02, 0x00}), kOk);
    EXPECT_EQ(Current()->bTagTypeFound, 0);

    // A card that carries no tag leaves the mark clear.
    Activate(std::make_shared<sim::rf::PicopassCard>());
    EXPECT_EQ(Dispatch({0xFF, 0xFE, 0xDE, 0x01, 0x00}), (Bytes{0x00, 0x90, 0x00}));

    Activate(tag);
    EXPECT_EQ(Dispatch({0xFF, 0xFE, 0xFD, 0x00}), kOk);
    EXPECT_EQ(Current()->lStage, CARD_STAGE_DEACTIVATED);
    Activate(tag);
    EXPECT_EQ(Dispatch({0xFF, 0xFE, 0xFE, 0x00}), kOk);
    EXPECT_EQ(Current()->lStage, CARD_STAGE_RELEASED);
    EXPECT_FALSE(reader_->Chip().FieldOn());
}

} // namespace

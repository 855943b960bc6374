// Card frames over the simulated reader chip: the chip's card exchange answers with what each test scripts, and
// the test reads back every frame the driver sent with the chip settings in force for it.
#include "card/card_frames.h"

#include "card/card_records.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"

#include "chip_command_fixture.h"
#include "common/chip_command_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace
{

struct CardReply
{
    uint32_t rfStatus = 0;
    Bytes data;
    uint8_t validBits = 8;
};

const CardReply kSilence{CARD_RF_STATUS_NO_ANSWER, {}, 0};

struct SentFrame
{
    Bytes frame;
    uint16_t timeoutUnits;
    std::map<uint8_t, uint8_t> items; // the chip's protocol items when the frame went out
};

// The protocol items the card frames switch.
constexpr LONG kSwitchedItems[] = {1, 2, 3, 4, 5, 6, 7, 8, 17};

class CardFrameTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        ASSERT_NE(context_, nullptr);
        // A known start on both sides: nothing a frame switches is at the value the frame wants.
        for (LONG id : kSwitchedItems)
            CHIP_SetSetting(context_, id, id == CARD_SETTING_TX_LAST_BITS ? 8 : 1);
        CHIP_SetSetting(context_, CARD_SETTING_5, 0);
        CHIP_SetSetting(context_, CARD_SETTING_6, 0);
        CHIP_ForgetAppliedSettings(context_);
        ASSERT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        Chip().ClearRecord();
        startItems_ = Chip().ProtocolItems();
        before_ = Settings();
    }

    // The card answers each frame with the next reply; after the last one it stays silent.
    void Replies(std::vector<CardReply> replies)
    {
        auto next = std::make_shared<size_t>(0);
        Chip().RegisterCommand(CHIPCMD_RF_COMMUNICATE, [replies, next](std::span<const uint8_t>) -> sim::ChipAnswer {
            const CardReply reply = *next < replies.size() ? replies[(*next)++] : kSilence;
            Bytes answer = Le32(reply.rfStatus);
            answer.push_back(reply.data.empty() ? 0 : reply.validBits);
            answer.insert(answer.end(), reply.data.begin(), reply.data.end());
            return answer;
        });
    }

    std::vector<SentFrame> Frames() const
    {
        std::map<uint8_t, uint8_t> items = startItems_;
        std::vector<SentFrame> frames;
        const std::vector<sim::ReceivedCommand> sent = Sent();
        for (size_t n = 0; n < sent.size(); ++n)
        {
            const sim::ReceivedCommand& command = sent[n];
            if (command.code == CHIPCMD_SET_PROTOCOL)
            {
                for (size_t i = 0; i + 1 < command.parameters.size(); i += 2)
                    items[command.parameters[i]] = command.parameters[i + 1];
            }
            else if (command.code == CHIPCMD_RF_COMMUNICATE && n >= mark_)
            {
                const auto& p = command.parameters;
                frames.push_back({Bytes(p.begin() + 2, p.end()), uint16_t(p[0] | p[1] << 8), items});
            }
        }
        return frames;
    }

    std::vector<Bytes> FrameBytes() const
    {
        std::vector<Bytes> bytes;
        for (const SentFrame& frame : Frames())
            bytes.push_back(frame.frame);
        return bytes;
    }

    std::map<LONG, LONG> Settings() const
    {
        std::map<LONG, LONG> settings;
        for (LONG id : kSwitchedItems)
            settings[id] = CHIP_GetSetting(context_, id);
        return settings;
    }

    // Every setting a frame switched is back, whatever the frame's result.
    void ExpectSettingsBack() const { EXPECT_EQ(Settings(), before_); }

    static void ExpectItems(const SentFrame& frame, std::map<uint8_t, uint8_t> wanted)
    {
        for (const auto& [id, value] : wanted)
        {
            const auto found = frame.items.find(id);
            ASSERT_NE(found, frame.items.end()) << "item " << int(id) << " never sent";
            EXPECT_EQ(found->second, value) << "item " << int(id);
        }
    }

    // Frames() and SentSinceMark() report what the driver sent from here on; the chip's items are followed from
    // the start.
    void Mark() { mark_ = Sent().size(); }

    std::vector<sim::ReceivedCommand> SentSinceMark() const
    {
        const std::vector<sim::ReceivedCommand> sent = Sent();
        return {sent.begin() + std::ptrdiff_t(std::min(mark_, sent.size())), sent.end()};
    }

    bool FieldSwitchedOff() const
    {
        for (const sim::ReceivedCommand& command : SentSinceMark())
            if (command.code == CHIPCMD_SWITCH_RF && command.parameters == Bytes{0})
                return true;
        return false;
    }

    std::map<uint8_t, uint8_t> startItems_;
    std::map<LONG, LONG> before_;
    size_t mark_ = 0;
};

// ---- Exchange primitives ----

TEST_F(CardFrameTest, ExchangeTimeOutsGoToTheChipInTenthsOfMilliseconds)
{
    const struct
    {
        ULONG timeoutMs;
        uint16_t units;
    } cases[] = {{0, 10000}, {1, 10}, {25, 250}};
    for (const auto& c : cases)
    {
        Mark();
        Replies({{0, {0x90, 0x00}}});
        UCHAR answer[4];
        ULONG length = 0;
        const UCHAR frame[] = {0x30, 0x04};
        EXPECT_EQ(CARD_Exchange(context_, frame, sizeof frame, answer, sizeof answer, &length, nullptr, c.timeoutMs),
                  STATUS_SUCCESS);
        EXPECT_EQ(length, 2u);
        ASSERT_EQ(Frames().size(), 1u);
        EXPECT_EQ(Frames()[0].timeoutUnits, c.units) << c.timeoutMs << " ms";
    }
}

TEST_F(CardFrameTest, ExchangeWithBitsReportsTheLastBytesValidBits)
{
    Replies({{0, {0x0A}, 4}});
    UCHAR answer[4];
    ULONG length = 0;
    UCHAR bits = 0;
    const UCHAR frame[] = {0xA0, 0x04};
    EXPECT_EQ(CARD_ExchangeWithBits(context_, frame, sizeof frame, answer, sizeof answer, &length, nullptr, &bits, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(bits, 4);
    EXPECT_EQ(CARD_ExchangeWithBits(context_, frame, sizeof frame, answer, sizeof answer, &length, nullptr, nullptr, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(CardFrameTest, CheckCrcJudgesOnlyWholeAnswersLongerThanTheCrc)
{
    const struct
    {
        const char* name;
        CardReply reply;
        bool askResult;
        NTSTATUS status;
        LONG crc;
    } cases[] = {
        {"good CRC over 00 00", {0, {0x00, 0x00, 0xA0, 0x1E}}, true, STATUS_SUCCESS, CARD_CRC_GOOD},
        {"good CRC over 12 34", {0, {0x12, 0x34, 0x26, 0xCF}}, false, STATUS_SUCCESS, CARD_CRC_GOOD},
        {"bad CRC, result asked", {0, {0x12, 0x34, 0x26, 0xCE}}, true, STATUS_SUCCESS, CARD_CRC_BAD},
        {"bad CRC, result not asked", {0, {0x12, 0x34, 0x26, 0xCE}}, false, STATUS_DATA_ERROR, CARD_CRC_NOT_CHECKED},
        {"two bytes", {0, {0x12, 0x34}}, true, STATUS_SUCCESS, CARD_CRC_NOT_CHECKED},
        {"4-bit ACK", {0, {0x0A}, 4}, true, STATUS_SUCCESS, CARD_CRC_NOT_CHECKED},
        {"partial last byte", {0, {0x12, 0x34, 0x26, 0x0E}, 4}, false, STATUS_SUCCESS, CARD_CRC_NOT_CHECKED},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies({c.reply});
        UCHAR answer[8];
        ULONG length = 0;
        LONG crc = -1;
        const UCHAR frame[] = {0x30, 0x04};
        EXPECT_EQ(CARD_ExchangeCheckCrc(context_, frame, sizeof frame, answer, sizeof answer, &length, nullptr, nullptr,
                                        c.askResult ? &crc : nullptr, 0),
                  c.status);
        if (c.askResult)
        {
            EXPECT_EQ(crc, c.crc);
        }
        EXPECT_EQ(length, c.reply.data.size()) << "the CRC bytes stay in the answer";
        ASSERT_EQ(Frames().size(), 1u);
        ExpectItems(Frames()[0], {{CARD_SETTING_RX_CRC, 0}});
        ExpectSettingsBack();
    }
}

// ---- Type A ----

TEST_F(CardFrameTest, ShortFramesGoOutAsSevenBitsWithoutCrc)
{
    const struct
    {
        const char* name;
        NTSTATUS (*send)(PDEVICE_CONTEXT, PUCHAR, ULONG);
        UCHAR command;
    } cases[] = {{"REQA", CARD_TypeARequest, 0x26}, {"WUPA", CARD_TypeAWakeUp, 0x52}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies({{0, {0x44, 0x00}}});
        UCHAR atqa[2] = {};
        EXPECT_EQ(c.send(context_, atqa, 0), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(atqa, atqa + 2), (Bytes{0x44, 0x00}));
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].frame, Bytes{c.command});
        EXPECT_EQ(frames[0].timeoutUnits, 30);
        ExpectItems(frames[0], {{1, 0}, {2, 0}, {4, 0}, {5, 1}, {7, 7}, {17, 0}});
        ExpectSettingsBack();
    }
}

TEST_F(CardFrameTest, ShortFrameAnswersOtherThanTwoBytesAndSilenceFail)
{
    const struct
    {
        CardReply reply;
        NTSTATUS status;
    } cases[] = {
        {{0, {0x44}}, STATUS_DATA_ERROR}, {kSilence, STATUS_IO_TIMEOUT}, {{0x01, {}}, STATUS_SMARTCARD_IO_ERROR}};
    for (const auto& c : cases)
    {
        Replies({c.reply});
        UCHAR atqa[2] = {0xEE, 0xEE};
        EXPECT_EQ(CARD_TypeARequest(context_, atqa, 0), c.status);
        EXPECT_EQ(atqa[0], 0xEE);
        ExpectSettingsBack();
    }
}

TEST_F(CardFrameTest, SlowRequestOptionLengthensTheShortFrameTimeOut)
{
    context_->config.cardOptionsA |= 0x1;
    Replies({{0, {0x04, 0x00}}});
    UCHAR atqa[2];
    EXPECT_EQ(CARD_TypeAWakeUp(context_, atqa, 0), STATUS_SUCCESS);
    EXPECT_EQ(CARD_TypeAWakeUp(context_, atqa, 7), STATUS_IO_TIMEOUT);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timeoutUnits, 230);
    EXPECT_EQ(frames[1].timeoutUnits, 70) << "a caller's time-out wins";
}

TEST_F(CardFrameTest, AnticollisionWithoutCollisionTakesTheLevelsFiveBytes)
{
    const UCHAR selectCodes[] = {0x93, 0x95, 0x97};
    for (ULONG level = 1; level <= 3; ++level)
    {
        Mark();
        Replies({{0, {0x88, 0x04, 0x11, 0x22, 0xBF}}});
        UCHAR uid[5] = {};
        EXPECT_EQ(CARD_TypeAAnticollision(context_, level, uid, 0), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(uid, uid + 5), (Bytes{0x88, 0x04, 0x11, 0x22, 0xBF}));
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].frame, (Bytes{selectCodes[level - 1], 0x20}));
        EXPECT_EQ(frames[0].timeoutUnits, 500);
        ExpectItems(frames[0], {{1, 0}, {2, 0}, {6, 1}, {7, 8}});
        ExpectSettingsBack();
    }
    UCHAR uid[5];
    EXPECT_EQ(CARD_TypeAAnticollision(context_, 4, uid, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeAAnticollision(context_, 0, uid, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(CardFrameTest, AnticollisionResolvesACollisionInsideAByteTowardsOne)
{
    // Two cards differ in bit 2 of the second UID byte: the chip hands over 1 whole byte and 3 bits.
    Replies({{CARD_RF_STATUS_COLLISION, {0x11, 0x02}, 3}, {0, {0x20, 0x33, 0x44, 0x7E}}});
    UCHAR uid[5] = {};
    EXPECT_EQ(CARD_TypeAAnticollision(context_, 1, uid, 0), STATUS_SUCCESS);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frame, (Bytes{0x93, 0x33, 0x11, 0x06}));
    ExpectItems(frames[1], {{7, 3}, {6, 1}, {1, 0}, {2, 0}});
    EXPECT_EQ(Bytes(uid, uid + 5), (Bytes{0x11, 0x26, 0x33, 0x44, 0x7E}));
    ExpectSettingsBack();
}

TEST_F(CardFrameTest, AnticollisionResolvesACollisionInTheTopBitOfAByte)
{
    Replies({{CARD_RF_STATUS_COLLISION, {0x11, 0x22}, 8}, {0, {0x33, 0x44, 0x11}}});
    UCHAR uid[5] = {};
    EXPECT_EQ(CARD_TypeAAnticollision(context_, 2, uid, 0), STATUS_SUCCESS);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frame, (Bytes{0x95, 0x40, 0x11, 0xA2}));
    ExpectItems(frames[1], {{7, 8}});
    EXPECT_EQ(Bytes(uid, uid + 5), (Bytes{0x11, 0xA2, 0x33, 0x44, 0x11}));
}

TEST_F(CardFrameTest, AnticollisionRefusesAnswersThatCannotBeAUid)
{
    const struct
    {
        const char* name;
        std::vector<CardReply> replies;
        size_t framesSent;
    } cases[] = {
        {"four bytes without collision", {{0, {1, 2, 3, 4}}}, 1},
        {"collision without bytes", {{CARD_RF_STATUS_COLLISION, {}, 0}}, 1},
        {"collision with no valid bits", {{CARD_RF_STATUS_COLLISION, {0x11}, 0}}, 1},
        {"collision with six bytes", {{CARD_RF_STATUS_COLLISION, {1, 2, 3, 4, 5, 6}, 3}}, 1},
        {"rest longer than the level", {{CARD_RF_STATUS_COLLISION, {0x11}, 8}, {0, {1, 2, 3, 4, 5}}}, 2},
        {"empty rest", {{CARD_RF_STATUS_COLLISION, {0x11}, 8}, {CARD_RF_STATUS_COLLISION, {}, 0}}, 2},
        // A card that keeps colliding at the same bit makes no progress: it must not hold the reader for ever.
        {"endless collision", std::vector<CardReply>(50, CardReply{CARD_RF_STATUS_COLLISION, {0x01}, 1}), 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies(c.replies);
        UCHAR uid[5];
        EXPECT_EQ(CARD_TypeAAnticollision(context_, 1, uid, 0), STATUS_DATA_ERROR);
        EXPECT_EQ(Frames().size(), c.framesSent);
        ExpectSettingsBack();
    }
}

TEST_F(CardFrameTest, AnticollisionOfACardThatLeavesEndsWithTheTimeOut)
{
    Replies({{CARD_RF_STATUS_COLLISION, {0x11}, 5}, kSilence});
    UCHAR uid[5];
    EXPECT_EQ(CARD_TypeAAnticollision(context_, 1, uid, 0), STATUS_IO_TIMEOUT);
    ExpectSettingsBack();
}

TEST_F(CardFrameTest, SelectUidSendsEveryCascadeLevelWithItsBcc)
{
    const struct
    {
        Bytes uid;
        std::vector<Bytes> frames;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04}, {{0x93, 0x70, 0x01, 0x02, 0x03, 0x04, 0x04}}},
        {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
         {{0x93, 0x70, 0x88, 0x04, 0x11, 0x22, 0x88 ^ 0x04 ^ 0x11 ^ 0x22},
          {0x95, 0x70, 0x33, 0x44, 0x55, 0x66, 0x33 ^ 0x44 ^ 0x55 ^ 0x66}}},
        {Seq(10, 1),
         {{0x93, 0x70, 0x88, 1, 2, 3, 0x88 ^ 1 ^ 2 ^ 3},
          {0x95, 0x70, 0x88, 4, 5, 6, 0x88 ^ 4 ^ 5 ^ 6},
          {0x97, 0x70, 7, 8, 9, 10, 7 ^ 8 ^ 9 ^ 10}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.uid.size() << "-byte UID");
        Mark();
        std::vector<CardReply> saks(c.frames.size() - 1, CardReply{0, {0x04}});
        saks.push_back({0, {0x20}});
        Replies(saks);
        UCHAR sak = 0;
        EXPECT_EQ(CARD_TypeASelectUid(context_, ULONG(c.uid.size()), c.uid.data(), &sak, 0), STATUS_SUCCESS);
        EXPECT_EQ(sak, 0x20);
        EXPECT_EQ(FrameBytes(), c.frames);
    }
}

TEST_F(CardFrameTest, SelectUidStopsAtAFailureAndRefusesACascadeBitAtTheLastLevel)
{
    const Bytes uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const struct
    {
        const char* name;
        std::vector<CardReply> replies;
        NTSTATUS status;
        UCHAR sak;
        size_t frames;
    } cases[] = {
        {"cascade bit at level 2", {{0, {0x04}}, {0, {0x04}}}, STATUS_DATA_ERROR, 0x04, 2},
        {"silent at level 1", {kSilence}, STATUS_IO_TIMEOUT, 0x00, 1},
        {"silent at level 2", {{0, {0x24}}, kSilence}, STATUS_IO_TIMEOUT, 0x24, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies(c.replies);
        UCHAR sak = 0xEE;
        EXPECT_EQ(CARD_TypeASelectUid(context_, ULONG(uid.size()), uid.data(), &sak, 0), c.status);
        EXPECT_EQ(sak, c.sak);
        EXPECT_EQ(Frames().size(), c.frames);
    }
    UCHAR sak = 0;
    for (ULONG length : {0u, 5u, 8u, 11u})
        EXPECT_EQ(CARD_TypeASelectUid(context_, length, uid.data(), &sak, 0), STATUS_INVALID_PARAMETER) << length;
    EXPECT_EQ(CARD_TypeASelectUid(context_, 4, nullptr, &sak, 0), STATUS_INVALID_PARAMETER);
    Mark();
    EXPECT_TRUE(Frames().empty());
}

TEST_F(CardFrameTest, HaltSucceedsOnlyOnSilenceAndThenTurnsTheCryptoUnitOff)
{
    const struct
    {
        const char* name;
        CardReply reply;
        NTSTATUS status;
        LONG crypto;
    } cases[] = {
        {"silence", kSilence, STATUS_SUCCESS, 0},
        {"one byte", {0, {0x04}}, STATUS_DATA_ERROR, 1},
        {"reception error", {0x01, {}}, STATUS_SMARTCARD_IO_ERROR, 1},
        {"chip not ready", {CARD_RF_STATUS_NOT_READY, {}}, STATUS_DEVICE_NOT_READY, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        CHIP_SetSetting(context_, CARD_SETTING_MIFARE_CRYPTO, 1);
        Replies({c.reply});
        EXPECT_EQ(CARD_TypeAHalt(context_, 0), c.status);
        EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_MIFARE_CRYPTO), c.crypto);
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].frame, (Bytes{0x50, 0x00}));
        EXPECT_EQ(frames[0].timeoutUnits, 10);
    }
}

TEST_F(CardFrameTest, RatsAndPpsFrames)
{
    Replies({{0, {0x05, 0x78, 0x80, 0x70, 0x02}}, {0, {0xD3}}});
    UCHAR ats[CARD_MAX_ATS_LENGTH];
    ULONG atsLength = 0;
    EXPECT_EQ(CARD_TypeARats(context_, 3, 8, ats, &atsLength, 0), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(ats, ats + atsLength), (Bytes{0x05, 0x78, 0x80, 0x70, 0x02}));
    UCHAR ppss = 0;
    EXPECT_EQ(CARD_TypeAPps(context_, 3, 3, 2, &ppss, 0), STATUS_SUCCESS);
    EXPECT_EQ(ppss, 0xD3);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame, (Bytes{0xE0, 0x83}));
    EXPECT_EQ(frames[0].timeoutUnits, 10000);
    EXPECT_EQ(frames[1].frame, (Bytes{0xD3, 0x11, 0x06}));
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), 3);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), 2);
}

TEST_F(CardFrameTest, FailedPpsKeepsTheBitRatesAndBadArgumentsSendNothing)
{
    const LONG tx = CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE);
    const LONG rx = CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE);
    Replies({{0x01, {}}, kSilence});
    UCHAR ppss = 0;
    EXPECT_EQ(CARD_TypeAPps(context_, 0, 4, 4, &ppss, 0), STATUS_SMARTCARD_IO_ERROR);
    EXPECT_EQ(CARD_TypeAPps(context_, 0, 4, 4, &ppss, 0), STATUS_IO_TIMEOUT);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), tx);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), rx);
    Mark();
    UCHAR ats[CARD_MAX_ATS_LENGTH];
    ULONG atsLength = 0;
    EXPECT_EQ(CARD_TypeAPps(context_, 0, 5, 1, &ppss, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeAPps(context_, 0, 1, 0, &ppss, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeAPps(context_, 15, 1, 1, &ppss, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeARats(context_, 15, 8, ats, &atsLength, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeARats(context_, 0, 8, nullptr, &atsLength, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Frames().empty());
}

// ---- ISO-DEP supervisory frames ----

TEST_F(CardFrameTest, SupervisoryFramesCarryTheCidWhenTheCardHasOne)
{
    const struct
    {
        UCHAR cid;
        UCHAR block;
        Bytes nak;
        Bytes deselect;
    } cases[] = {
        {0, 0, {0xB2}, {0xC2}},
        {0, 1, {0xB3}, {0xC2}},
        {3, 1, {0xBB, 0x03}, {0xCA, 0x03}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "CID " << int(c.cid) << " block " << int(c.block));
        Mark();
        TARGET_INFO record{};
        record.ucCid = c.cid;
        Replies({{0, {0xA2}}, {0, c.deselect}});
        EXPECT_EQ(CARD_IsoDepSendNak(context_, &record, c.block, 0), STATUS_SUCCESS);
        EXPECT_EQ(CARD_IsoDepSendDeselect(context_, &record, 0), STATUS_SUCCESS);
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].frame, c.nak);
        EXPECT_EQ(frames[0].timeoutUnits, 500);
        EXPECT_EQ(frames[1].frame, c.deselect);
    }
}

TEST_F(CardFrameTest, DeselectAcceptsOnlyItsEcho)
{
    TARGET_INFO record{};
    record.ucCid = 3;
    Replies({{0, {0xC2}}, {0, {0xCA, 0x03, 0x00}}, {0, {0xCA, 0x04}}});
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(CARD_IsoDepSendDeselect(context_, &record, 0), STATUS_DATA_ERROR) << i;
    Mark();
    EXPECT_EQ(CARD_IsoDepSendNak(context_, &record, 2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_IsoDepSendNak(context_, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_IsoDepSendDeselect(context_, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Frames().empty());
}

// ---- Type B ----

const Bytes kAtqb = {0x50, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x71};

TEST_F(CardFrameTest, TypeBRequestFrames)
{
    const Bytes extended = Cat({kAtqb, {0x30}});
    Replies({{0, kAtqb}, {0, extended}, {0, kAtqb}, {0, kAtqb}, {0, kAtqb}});
    UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH] = {};
    BOOLEAN isExtended = TRUE;
    EXPECT_EQ(CARD_TypeBRequest(context_, 0x00, 0x00, 0, atqb, nullptr, &isExtended, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(isExtended);
    EXPECT_EQ(Bytes(atqb, atqb + 12), kAtqb);
    EXPECT_EQ(CARD_TypeBWakeUp(context_, 0x10, 0x10, 2, atqb, nullptr, &isExtended, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(isExtended);
    EXPECT_EQ(Bytes(atqb, atqb + 13), extended);
    EXPECT_EQ(CARD_TypeBRequestFrame(context_, 0x21, 0x0B, atqb, nullptr, &isExtended, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(CARD_TypeBSlotMarker(context_, 2, atqb, nullptr, &isExtended, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(CARD_TypeBSlotMarker(context_, 16, atqb, nullptr, &isExtended, nullptr, 0), STATUS_SUCCESS);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x05, 0x00, 0x00}));
    EXPECT_EQ(frames[1].frame, (Bytes{0x05, 0x10, 0x1A}));
    EXPECT_EQ(frames[2].frame, (Bytes{0x05, 0x21, 0x0B}));
    EXPECT_EQ(frames[3].frame, Bytes{0x15});
    EXPECT_EQ(frames[4].frame, Bytes{0xF5});
    EXPECT_EQ(frames[3].timeoutUnits, 500);
}

// The default waits for 2^N slots of a request, N being its slot-count code.
TEST_F(CardFrameTest, TypeBRequestTimeOutFollowsTheSlotCount)
{
    const struct
    {
        UCHAR slotCode;
        bool slowOption;
        uint16_t units;
    } cases[] = {{0, false, 30}, {2, false, 100}, {4, false, 380}, {0, true, 230}};
    for (const auto& c : cases)
    {
        Mark();
        context_->config.cardOptionsA = c.slowOption ? 0x1 : 0;
        Replies({{0, kAtqb}});
        UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH];
        EXPECT_EQ(CARD_TypeBRequest(context_, 0x00, 0x00, c.slotCode, atqb, nullptr, nullptr, nullptr, 0),
                  STATUS_SUCCESS);
        ASSERT_EQ(Frames().size(), 1u);
        EXPECT_EQ(Frames()[0].timeoutUnits, c.units) << "N " << int(c.slotCode) << " slow " << c.slowOption;
    }
}

TEST_F(CardFrameTest, TypeBAtqbLengthIsJudgedOnlyOnACleanAnswer)
{
    const struct
    {
        const char* name;
        CardReply reply;
        UCHAR param;
        bool takeStatus;
        NTSTATUS status;
        ULONG length; // what came, told in every case
    } cases[] = {
        {"eleven bytes", {0, Seq(11, 0x50)}, 0x10, false, STATUS_DATA_ERROR, 11},
        {"thirteen bytes unasked are cut to twelve", {0, Cat({kAtqb, {0x30}})}, 0x00, false, STATUS_SUCCESS, 12},
        {"status word taken and not 0", {0x01, Seq(3)}, 0x00, true, STATUS_SUCCESS, 3},
        {"status word taken and 0", {0, Seq(3)}, 0x00, true, STATUS_DATA_ERROR, 3},
        {"reception error", {0x01, Seq(3)}, 0x00, false, STATUS_SMARTCARD_IO_ERROR, 3},
        {"silence", kSilence, 0x00, false, STATUS_IO_TIMEOUT, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Replies({c.reply});
        UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH];
        BOOLEAN extended = TRUE;
        ULONG rfStatus = 0;
        ULONG length = 99;
        EXPECT_EQ(CARD_TypeBRequestFrame(context_, 0, c.param, atqb, &length, &extended,
                                         c.takeStatus ? &rfStatus : nullptr, 0),
                  c.status);
        EXPECT_FALSE(extended);
        EXPECT_EQ(length, c.length);
    }
}

TEST_F(CardFrameTest, TypeBArgumentsOutOfRangeSendNothing)
{
    UCHAR atqb[CARD_ATQB_EXTENDED_LENGTH];
    EXPECT_EQ(CARD_TypeBSlotMarker(context_, 1, atqb, nullptr, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeBSlotMarker(context_, 17, atqb, nullptr, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeBRequest(context_, 0, 0, 8, atqb, nullptr, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeBRequest(context_, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
    const UCHAR pupi[4] = {1, 2, 3, 4};
    const UCHAR params[4] = {};
    UCHAR inf[257] = {};
    UCHAR answer[CARD_MAX_ATTRIB_ANSWER];
    ULONG length = 0;
    EXPECT_EQ(CARD_TypeBSendAttrib(context_, pupi, params, 257, inf, answer, &length, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeBSendAttrib(context_, pupi, params, 1, nullptr, answer, &length, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeBSendAttribRates(context_, pupi, 0, 8, 0, 5, 1, answer, &length, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_TypeBHalt(context_, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Frames().empty());
}

TEST_F(CardFrameTest, AttribCarriesTheInfOrTheConfiguredOne)
{
    const UCHAR pupi[4] = {0x12, 0x34, 0x56, 0x78};
    const UCHAR params[4] = {0x00, 0x08, 0x01, 0x00};
    const UCHAR inf[] = {0x90, 0x00};
    const Bytes configured = {0xC0, 0xFF, 0xEE};
    RtlCopyMemory(context_->config.typeBAttribInf, configured.data(), configured.size());
    context_->config.typeBAttribInfLength = ULONG(configured.size());
    Replies({{0, {0x10}}, {0, {0x11, 0xAA}}});
    UCHAR answer[CARD_MAX_ATTRIB_ANSWER];
    ULONG length = 0;
    EXPECT_EQ(CARD_TypeBSendAttrib(context_, pupi, params, sizeof inf, inf, answer, &length, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(CARD_TypeBSendAttrib(context_, pupi, params, 0, nullptr, answer, &length, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(answer, answer + length), (Bytes{0x11, 0xAA}));
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x1D, 0x12, 0x34, 0x56, 0x78, 0x00, 0x08, 0x01, 0x00, 0x90, 0x00}));
    EXPECT_EQ(frames[0].timeoutUnits, 10000);
    EXPECT_EQ(frames[1].frame, Cat({{0x1D, 0x12, 0x34, 0x56, 0x78, 0x00, 0x08, 0x01, 0x00}, configured}));
}

TEST_F(CardFrameTest, AttribAnswerIsCutAtTheRecordsFieldAndSaysSo)
{
    const UCHAR pupi[4] = {0x12, 0x34, 0x56, 0x78};
    const UCHAR params[4] = {0x00, 0x08, 0x01, 0x00};
    const struct
    {
        size_t received;
        ULONG length;
        BOOLEAN cut;
    } cases[] = {{0, 0, FALSE}, {254, 254, FALSE}, {255, 254, TRUE}, {280, 254, TRUE}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.received);
        Replies({c.received == 0 ? kSilence : CardReply{0, Seq(c.received, 0x10)}});
        Bytes answer(CARD_MAX_ATTRIB_ANSWER + 8, 0xEE);
        ULONG length = 0;
        BOOLEAN cut = !c.cut;
        EXPECT_EQ(CARD_TypeBSendAttrib(context_, pupi, params, 0, nullptr, answer.data(), &length, &cut, 0),
                  c.received == 0 ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(cut, c.cut);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + length), Seq(length, 0x10));
        EXPECT_EQ(answer[CARD_MAX_ATTRIB_ANSWER], 0xEE) << "nothing past the record's field";
    }
}

TEST_F(CardFrameTest, AttribWithRatesSetsTheChipRatesOnSuccessOnly)
{
    const UCHAR pupi[4] = {0x12, 0x34, 0x56, 0x78};
    const LONG tx = CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE);
    Replies({kSilence, {0, {0x01}}});
    UCHAR answer[CARD_MAX_ATTRIB_ANSWER];
    ULONG length = 0;
    EXPECT_EQ(CARD_TypeBSendAttribRates(context_, pupi, 2, 8, 0x01, 2, 4, answer, &length, nullptr, 0),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), tx);
    EXPECT_EQ(CARD_TypeBSendAttribRates(context_, pupi, 2, 8, 0x01, 2, 4, answer, &length, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_TX_RATE), 2);
    EXPECT_EQ(CHIP_GetSetting(context_, CHIP_ITEM_RX_RATE), 4);
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].frame, (Bytes{0x1D, 0x12, 0x34, 0x56, 0x78, 0x00, 0x08 | 0x10 | 0xC0, 0x01, 0x02}));
}

TEST_F(CardFrameTest, TypeBHaltWantsTheSingleByteZero)
{
    const UCHAR pupi[4] = {0x12, 0x34, 0x56, 0x78};
    Replies({{0, {0x00}}, {0, {0x01}}, {0, {0x00, 0x00}}});
    EXPECT_EQ(CARD_TypeBHalt(context_, pupi, 0), STATUS_SUCCESS);
    EXPECT_EQ(CARD_TypeBHalt(context_, pupi, 0), STATUS_DATA_ERROR);
    EXPECT_EQ(CARD_TypeBHalt(context_, pupi, 0), STATUS_SUCCESS) << "the answer is cut to its one byte";
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].frame, (Bytes{0x50, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(frames[0].timeoutUnits, 500);
}

// ---- Deactivation ----

TARGET_INFO Card(CARD_TECHNOLOGY technology, CARD_SUBTYPE subtype)
{
    TARGET_INFO record{};
    record.technology = technology;
    record.identity.ucSubtype = subtype;
    record.lStage = CARD_STAGE_READY;
    return record;
}

TEST_F(CardFrameTest, DeactivationTakesEachKindOfCardOutItsOwnWay)
{
    TARGET_INFO isoDepA = Card(TECHNOLOGY_TYPE_A, CARD_SUBTYPE_TYPE_A_ISO_DEP);
    isoDepA.bIsoDepCapable = 1;
    TARGET_INFO emulating = Card(TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_1K);
    emulating.bIsoDepCapable = 1;
    emulating.bMifareEmulation = 1;
    TARGET_INFO isoDepB = Card(TECHNOLOGY_TYPE_B, CARD_SUBTYPE_TYPE_B_ISO_DEP);
    isoDepB.bIsoDepCapable = 1;
    isoDepB.ucCid = 1;
    TARGET_INFO typeB = Card(TECHNOLOGY_TYPE_B, CARD_SUBTYPE_TYPE_B);
    RtlCopyMemory(typeB.identity.typeB.Atqb, kAtqb.data(), kAtqb.size());
    TARGET_INFO qantor = Card(TECHNOLOGY_QANTOR, CARD_SUBTYPE_QANTOR);
    qantor.identity.qantor.ucAuthNodeCount = 0x12;
    qantor.identity.qantor.ucServiceNodeCount = 0x34;
    const struct
    {
        const char* name;
        TARGET_INFO record;
        CardReply reply;
        Bytes frame; // empty: nothing is sent
    } cases[] = {
        {"Mifare card", Card(TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_1K), kSilence, {0x50, 0x00}},
        {"Type A ISO-DEP card", isoDepA, {0, {0xC2}}, {0xC2}},
        {"emulated Mifare card", emulating, kSilence, {0x50, 0x00}},
        {"Type B ISO-DEP card", isoDepB, {0, {0xCA, 0x01}}, {0xCA, 0x01}},
        {"Type B card", typeB, {0, {0x00}}, {0x50, 0x12, 0x34, 0x56, 0x78}},
        {"Qantor card", qantor, {}, {}},
        {"Type 1 tag", Card(TECHNOLOGY_TYPE_A, CARD_SUBTYPE_TOPAZ_96), {}, {}},
        {"Picopass card", Card(TECHNOLOGY_PICOPASS, CARD_SUBTYPE_PICOPASS_2K), {}, {}},
        {"unknown card", Card(TECHNOLOGY_NONE, CARD_SUBTYPE_UNKNOWN), {}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies({c.reply});
        TARGET_INFO record = c.record;
        EXPECT_EQ(CARD_Deactivate(context_, &record), STATUS_SUCCESS);
        EXPECT_EQ(record.lStage, CARD_STAGE_DEACTIVATED);
        const auto frames = FrameBytes();
        EXPECT_EQ(frames, c.frame.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.frame});
        EXPECT_FALSE(FieldSwitchedOff());
        if (record.technology == TECHNOLOGY_QANTOR)
        {
            EXPECT_EQ(record.identity.qantor.ucAuthNodeCount, 0);
            EXPECT_EQ(record.identity.qantor.ucServiceNodeCount, 0);
        }
    }
}

TEST_F(CardFrameTest, DeactivationHappensOnceAndReleaseSwitchesTheFieldOff)
{
    TARGET_INFO record = Card(TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_1K);
    Replies({kSilence});
    EXPECT_EQ(CARD_Deactivate(context_, &record), STATUS_SUCCESS);
    EXPECT_EQ(Frames().size(), 1u);

    Mark();
    EXPECT_EQ(CARD_Deactivate(context_, &record), STATUS_SUCCESS);
    EXPECT_TRUE(SentSinceMark().empty()) << "a deactivated card is left alone";

    EXPECT_EQ(CARD_DeactivateTarget(context_, &record, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    EXPECT_TRUE(FieldSwitchedOff());
    EXPECT_FALSE(Chip().FieldOn());

    Mark();
    EXPECT_EQ(CARD_DeactivateTarget(context_, &record, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(CARD_Deactivate(context_, &record), STATUS_SUCCESS);
    EXPECT_TRUE(SentSinceMark().empty()) << "a released card is never touched again";
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
}

TEST_F(CardFrameTest, AFailedHaltKeepsTheStageUnlessTheCardIsReleased)
{
    // The card keeps answering its halt.
    Replies(std::vector<CardReply>(4, CardReply{0, {0x04}}));
    TARGET_INFO record = Card(TECHNOLOGY_TYPE_A, CARD_SUBTYPE_MIFARE_1K);
    EXPECT_EQ(CARD_Deactivate(context_, &record), STATUS_DATA_ERROR);
    EXPECT_EQ(record.lStage, CARD_STAGE_READY);
    EXPECT_FALSE(FieldSwitchedOff());

    EXPECT_EQ(CARD_DeactivateTarget(context_, &record, TRUE), STATUS_SUCCESS) << "the field switch decides";
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    EXPECT_TRUE(FieldSwitchedOff());
}

TEST_F(CardFrameTest, ReleaseReportsTheFieldSwitchsFailure)
{
    Chip().SetSwitchRfStatus(CHIP_SWITCH_STATUS_NOT_READY);
    TARGET_INFO record = Card(TECHNOLOGY_PICOPASS, CARD_SUBTYPE_PICOPASS);
    EXPECT_EQ(CARD_DeactivateTarget(context_, &record, TRUE), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(record.lStage, CARD_STAGE_RELEASED);
    EXPECT_EQ(CARD_DeactivateTarget(context_, nullptr, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CARD_DeactivateTarget(nullptr, &record, FALSE), STATUS_INVALID_PARAMETER);
}

} // namespace

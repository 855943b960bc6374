// The ATR the smart-card side presents for each kind of contactless card, built from the card's record.
#include "card/card_atr.h"

#include "card/card_records.h"

#include "usb_stack_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

class CardAtrTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
    }

    PDEVICE_CONTEXT context_ = nullptr;
};

void SetAts(TARGET_INFO& card, const Bytes& ats)
{
    card.identity.typeA.ucAtsLength = UCHAR(ats.size());
    std::copy(ats.begin(), ats.end(), card.identity.typeA.Ats);
}

void SetAtqb(TARGET_INFO& card, const Bytes& applicationData, const Bytes& protocolInfo, const Bytes& attribAnswer)
{
    UCHAR* atqb = card.identity.typeB.Atqb;
    atqb[0] = 0x50;
    std::memcpy(atqb + 1, "\x01\x02\x03\x04", 4);
    std::memcpy(atqb + 5, applicationData.data(), 4);
    std::memcpy(atqb + 9, protocolInfo.data(), 3);
    card.identity.typeB.ucAttribAnswerLength = UCHAR(attribAnswer.size());
    std::copy(attribAnswer.begin(), attribAnswer.end(), card.identity.typeB.AttribAnswer);
}

const Bytes kTarnDefault = {0x3B, 0xE7, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x33,
                            0x56, 0x65, 0x6F, 0x5A, 0x31, 0x90, 0x00, 0x3D};

Bytes StorageAtr(uint8_t ss, uint8_t nameHigh, uint8_t nameLow, uint8_t tck)
{
    return {0x3B, 0x8F, 0x80, 0x01,     0x80,    0x4F, 0x0C, 0xA0, 0x00, 0x00,
            0x03, 0x06, ss,   nameHigh, nameLow, 0x00, 0x00, 0x00, 0x00, tck};
}

TEST_F(CardAtrTest, EachKindOfCardGetsItsForm)
{
    const struct
    {
        const char* name;
        CARD_SUBTYPE subtype;
        std::function<void(TARGET_INFO&)> setUp;
        Bytes atr;
    } cases[] = {
        {"Mifare 1K", 0x01, nullptr, StorageAtr(0x03, 0x00, 0x01, 0x6A)},
        {"Qantor", 0xF0, nullptr, StorageAtr(0x11, 0x00, 0x3B, 0x42)},
        {"Topaz 96", 0x42, nullptr, StorageAtr(0x02, 0x00, 0x30, 0x5A)},
        {"Type A NFC-DEP target", 0x50, nullptr, StorageAtr(0x03, 0xFF, 0xDE, 0x4A)},
        {"DESFire",
         0xA1,
         [](TARGET_INFO& c) {
             SetAts(c, {0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
         },
         {0x3B, 0x81, 0x80, 0x01, 0x80, 0x80}},
        {"ISO-DEP card with 16 historical bytes keeps 15",
         0xA0,
         [](TARGET_INFO& c) {
             Bytes ats = {0x12, 0x00};
             for (uint8_t i = 1; i <= 16; ++i)
                 ats.push_back(i);
             SetAts(c, ats);
         },
         {0x3B, 0x8F, 0x80, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x0E}},
        {"ATS announcing interface bytes past its end",
         0xA0,
         [](TARGET_INFO& c) {
             SetAts(c, {0x03, 0x75, 0x77});
         },
         {0x3B, 0x80, 0x80, 0x01, 0x01}},
        {"ATS ending with its interface bytes",
         0xA0,
         [](TARGET_INFO& c) {
             SetAts(c, {0x05, 0x75, 0x77, 0x81, 0x02});
         },
         {0x3B, 0x80, 0x80, 0x01, 0x01}},
        {"ISO-DEP card without ATS", 0xA0, nullptr, {0x3B, 0x80, 0x80, 0x01, 0x01}},
        {"Type B without ATTRIB answer",
         0xB0,
         [](TARGET_INFO& c) {
             SetAtqb(c, {0, 0, 0, 0}, {0x00, 0x71, 0x71}, {});
         },
         {0x3B, 0x88, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x71, 0x00, 0x09}},
        {"Type B ISO-DEP with MBLI in its ATTRIB answer",
         0xB4,
         [](TARGET_INFO& c) {
             SetAtqb(c, {0x11, 0x22, 0x33, 0x44}, {0x81, 0x71, 0x71}, {0x71});
         },
         {0x3B, 0x88, 0x80, 0x01, 0x11, 0x22, 0x33, 0x44, 0x81, 0x71, 0x71, 0x70, 0xBC}},
        {"Qantor Tarn, built-in ATR", 0xF1, nullptr, kTarnDefault},
        {"unknown card", 0x00, nullptr, {}},
        {"subtype 0xE5", 0xE5, nullptr, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TARGET_INFO card{};
        card.identity.ucSubtype = c.subtype;
        if (c.setUp)
            c.setUp(card);
        UCHAR buffer[CARD_ATR_BUFFER_SIZE];
        std::memset(buffer, 0xEE, sizeof buffer);
        const ULONG length = CARD_BuildAtr(context_, &card, buffer);
        ASSERT_LE(length, sizeof buffer);
        EXPECT_EQ(Bytes(buffer, buffer + length), c.atr);
        EXPECT_EQ(Bytes(buffer + length, buffer + sizeof buffer), Bytes(sizeof buffer - length, 0))
            << "the rest of the buffer is cleared";
    }
}

TEST_F(CardAtrTest, TarnCardTakesTheConfiguredAtrAsStored)
{
    TARGET_INFO card{};
    card.identity.ucSubtype = CARD_SUBTYPE_QANTOR_TARN;
    const Bytes configured = {0x3B, 0x02, 0x14, 0x50};
    std::copy(configured.begin(), configured.end(), context_->pcsc.tarnAtr);
    context_->pcsc.tarnAtrLength = ULONG(configured.size());
    UCHAR buffer[CARD_ATR_BUFFER_SIZE];
    EXPECT_EQ(Bytes(buffer, buffer + CARD_BuildAtr(context_, &card, buffer)), configured) << "no check byte added";

    context_->pcsc.tarnAtrLength = 0;
    EXPECT_EQ(Bytes(buffer, buffer + CARD_BuildAtr(context_, &card, buffer)), kTarnDefault);
}

TEST_F(CardAtrTest, MissingArgumentsGiveNoAtr)
{
    TARGET_INFO card{};
    card.identity.ucSubtype = CARD_SUBTYPE_MIFARE_1K;
    UCHAR buffer[CARD_ATR_BUFFER_SIZE];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(CARD_BuildAtr(context_, nullptr, buffer), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer), Bytes(sizeof buffer, 0));
    EXPECT_EQ(CARD_BuildAtr(nullptr, &card, buffer), 0u);
    EXPECT_EQ(CARD_BuildAtr(context_, &card, nullptr), 0u);
}

TEST(CardAtrChecksum, XorOfTheBytes)
{
    const UCHAR bytes[] = {0x88, 0x04, 0xA1, 0xB2};
    EXPECT_EQ(CARD_AtrChecksum(bytes, sizeof bytes), 0x9F);
    EXPECT_EQ(CARD_AtrChecksum(bytes, 1), 0x88);
    EXPECT_EQ(CARD_AtrChecksum(bytes, 0), 0x00);
}

} // namespace

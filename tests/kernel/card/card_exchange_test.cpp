// Data to the current card by its kind: which transport each kind of card gets, the plain frame exchange with its
// CRC handling and valid-bit count, and the ISO/IEC 14443 CRC.
#include "card/card_exchange.h"

#include "card/card.h"
#include "card/card_frames.h"
#include "card/card_records.h"
#include "chip/chip_settings.h"
#include "core/admission.h"

#include "chip_command_fixture.h"
#include "common/chip_command_set.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"

#include <km/interlocked.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace
{

// ---- CRC ----

TEST(CardCrc, KnownVectorsOfBothPresets)
{
    const struct
    {
        const char* name;
        Bytes data;
        USHORT preset;
        BOOLEAN invert;
        Bytes crc; // low byte first, as sent
    } cases[] = {
        {"CRC-A over 00 00", {0x00, 0x00}, CARD_CRC_A_PRESET, FALSE, {0xA0, 0x1E}},
        {"CRC-A over 12 34", {0x12, 0x34}, CARD_CRC_A_PRESET, FALSE, {0x26, 0xCF}},
        {"CRC-B over 00 00 00", {0x00, 0x00, 0x00}, CARD_CRC_B_PRESET, TRUE, {0xCC, 0xC6}},
        {"CRC-B over 0F AA FF", {0x0F, 0xAA, 0xFF}, CARD_CRC_B_PRESET, TRUE, {0xFC, 0xD1}},
        {"nothing covered", {}, CARD_CRC_A_PRESET, FALSE, {0x63, 0x63}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UCHAR out[2] = {};
        const ULONG length = ULONG(c.data.size());
        EXPECT_EQ(CARD_ComputeCrc16(c.data.data(), length, c.preset, c.invert, out), USHORT(c.crc[0] | c.crc[1] << 8));
        EXPECT_EQ(Bytes(out, out + 2), c.crc);
        EXPECT_TRUE(CARD_CheckCrcA(c.data.data(), length, c.preset, c.invert, c.crc.data()));
        for (size_t wrong = 0; wrong < 2; ++wrong)
        {
            Bytes damaged = c.crc;
            damaged[wrong] ^= 0x01;
            EXPECT_FALSE(CARD_CheckCrcA(c.data.data(), length, c.preset, c.invert, damaged.data())) << wrong;
        }
        EXPECT_EQ(CARD_CheckCrcAPreset(c.data.data(), length, c.crc.data()),
                  c.preset == CARD_CRC_A_PRESET && !c.invert);
    }
}

// ---- Exchanges against a scripted chip ----

struct CardReply
{
    uint32_t rfStatus = 0;
    Bytes data;
    uint8_t validBits = 8;
};

const CardReply kSilence{0x80, {}, 0};

struct SentFrame
{
    Bytes frame;
    uint16_t timeoutUnits;
    std::map<uint8_t, uint8_t> items; // the chip's protocol items when the frame went out
};

class CardExchangeTest : public ChipCommandTest
{
  protected:
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        ASSERT_NE(context_, nullptr);
        CHIP_SetSetting(context_, CARD_SETTING_TX_CRC, 1);
        CHIP_SetSetting(context_, CARD_SETTING_RX_CRC, 1);
        CHIP_SetSetting(context_, CARD_SETTING_TX_LAST_BITS, 8);
        CHIP_ForgetAppliedSettings(context_);
        ASSERT_EQ(CHIP_ApplySettings(context_, nullptr), STATUS_SUCCESS);
        Chip().ClearRecord();
        startItems_ = Chip().ProtocolItems();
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

    // Every card frame sent since the last Mark().
    std::vector<SentFrame> Frames() const
    {
        std::map<uint8_t, uint8_t> items = startItems_;
        std::vector<SentFrame> frames;
        const std::vector<sim::ReceivedCommand> sent = Sent();
        for (size_t n = 0; n < sent.size(); ++n)
        {
            const auto& p = sent[n].parameters;
            if (sent[n].code == CHIPCMD_SET_PROTOCOL)
            {
                for (size_t i = 0; i + 1 < p.size(); i += 2)
                    items[p[i]] = p[i + 1];
            }
            else if (sent[n].code == CHIPCMD_RF_COMMUNICATE && n >= mark_)
            {
                frames.push_back({Bytes(p.begin() + 2, p.end()), uint16_t(p[0] | p[1] << 8), items});
            }
        }
        return frames;
    }

    void Mark() { mark_ = Sent().size(); }

    std::map<uint8_t, uint8_t> startItems_;
    size_t mark_ = 0;
};

TARGET_INFO Card(CARD_SUBTYPE subtype, std::function<void(TARGET_INFO&)> more = nullptr)
{
    TARGET_INFO card{};
    card.technology = CARD_IsTypeBSubtype(subtype)      ? CARD_TECH_TYPE_B
                      : CARD_IsPicopassSubtype(subtype) ? CARD_TECH_PICOPASS
                      : CARD_IsQantorSubtype(subtype)   ? CARD_TECH_QANTOR
                                                        : CARD_TECH_TYPE_A;
    card.identity.ucSubtype = subtype;
    card.bIsoDepCapable = CARD_IsTypeAIsoDepSubtype(subtype) || CARD_IsTypeBIsoDepSubtype(subtype);
    if (more)
        more(card);
    return card;
}

TEST_F(CardExchangeTest, FrameCrcIsHandledByCardKind)
{
    const Bytes goodCrc = {0x12, 0x34, 0x26, 0xCF};
    const Bytes badCrc = {0x12, 0x34, 0x26, 0xCE};
    const struct
    {
        const char* name;
        CARD_SUBTYPE subtype;
        BOOLEAN raw;
        CardReply reply;
        NTSTATUS status;
        Bytes answer;
        uint8_t bits;
    } cases[] = {
        {"Type A, right CRC removed", 0x01, FALSE, {0, goodCrc}, STATUS_SUCCESS, {0x12, 0x34}, 8},
        {"Type A, wrong CRC", 0x04, FALSE, {0, badCrc}, STATUS_DATA_ERROR, {}, 8},
        {"Type A, 4-bit ACK carries no CRC", 0x01, FALSE, {0, {0x0A}, 4}, STATUS_SUCCESS, {0x0A}, 4},
        {"Type A, two bytes carry no CRC", 0x5F, FALSE, {0, {0x12, 0x34}}, STATUS_SUCCESS, {0x12, 0x34}, 8},
        {"Type 1 tag, not checked", 0x41, FALSE, {0, badCrc}, STATUS_SUCCESS, badCrc, 8},
        {"unknown card, not checked", 0x00, FALSE, {0, badCrc}, STATUS_SUCCESS, badCrc, 8},
        {"Type B, not checked", 0xB4, FALSE, {0, badCrc}, STATUS_SUCCESS, badCrc, 8},
        {"Picopass, not checked", 0xC1, FALSE, {0, badCrc}, STATUS_SUCCESS, badCrc, 8},
        {"raw on a Type A card, not checked", 0x01, TRUE, {0, badCrc}, STATUS_SUCCESS, badCrc, 8},
        {"silence", 0x01, FALSE, kSilence, STATUS_IO_TIMEOUT, {}, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies({c.reply});
        TARGET_INFO card = Card(c.subtype);
        const UCHAR frame[] = {0x30, 0x04};
        UCHAR answer[16];
        ULONG length = 99;
        UCHAR bits = 99;
        EXPECT_EQ(CARD_ExchangeFrame(context_, &card, frame, sizeof frame, answer, sizeof answer, &length, c.raw, 0,
                                     &bits, 0),
                  c.status);
        if (c.status != STATUS_IO_TIMEOUT)
        {
            EXPECT_EQ(Bytes(answer, answer + length), c.answer);
            EXPECT_EQ(bits, c.bits);
        }
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].frame, Bytes(frame, frame + sizeof frame));
        EXPECT_EQ(frames[0].timeoutUnits, 10000) << "1000 ms by default";
        if (c.raw)
        {
            EXPECT_EQ(frames[0].items.at(CARD_SETTING_TX_CRC), 0);
            EXPECT_EQ(frames[0].items.at(CARD_SETTING_RX_CRC), 0);
        }
    }
}

TEST_F(CardExchangeTest, ShortFrameBitCountIsSetForTheFrameAndRestoredAfterwards)
{
    const struct
    {
        const char* name;
        BOOLEAN raw;
        CardReply reply;
        NTSTATUS status;
    } cases[] = {
        {"answered", FALSE, {0, {0x04, 0x00}}, STATUS_SUCCESS},
        {"silent", FALSE, kSilence, STATUS_IO_TIMEOUT},
        {"raw, answered", TRUE, {0, {0x04, 0x00}}, STATUS_SUCCESS},
        {"raw, reception error", TRUE, {0x01, {}}, STATUS_SMARTCARD_IO_ERROR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Mark();
        Replies({c.reply});
        TARGET_INFO card = Card(CARD_SUBTYPE_TYPE_A_UNKNOWN);
        const UCHAR frame[] = {0x26};
        UCHAR answer[4];
        ULONG length = 0;
        EXPECT_EQ(CARD_ExchangeFrame(context_, &card, frame, 1, answer, sizeof answer, &length, c.raw, 7, nullptr, 25),
                  c.status);
        const auto frames = Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].items.at(CARD_SETTING_TX_LAST_BITS), 7);
        EXPECT_EQ(frames[0].timeoutUnits, 250);
        EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_TX_LAST_BITS), 8);
    }

    Mark();
    TARGET_INFO card = Card(CARD_SUBTYPE_TYPE_A_UNKNOWN);
    UCHAR answer[4];
    ULONG length = 0;
    const UCHAR frame[] = {0x26};
    EXPECT_EQ(CARD_ExchangeFrame(context_, &card, frame, 1, answer, sizeof answer, &length, FALSE, 9, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(CHIP_GetSetting(context_, CARD_SETTING_TX_LAST_BITS), 8);
}

TEST_F(CardExchangeTest, ApduCapableCardsAreExactlyTheOnesTransmitServes)
{
    const struct
    {
        const char* name;
        TARGET_INFO card;
        ULONG optionsB;
        bool capable;
    } cases[] = {
        {"Type A ISO-DEP", Card(0xA1), 0, true},
        {"Type B ISO-DEP", Card(0xB4), 0, true},
        {"Qantor Tarn", Card(0xF1), 0, true},
        {"ISO-DEP card handled as its Mifare emulation", Card(0xA2, [](TARGET_INFO& c) { c.bMifareEmulation = 1; }), 0,
         false},
        {"Mifare 1K", Card(0x01), 0, false},
        {"Type B without ISO-DEP", Card(0xB0), 0, false},
        {"other Qantor card", Card(0xF0), 0, false},
        {"Type 1 tag", Card(0x42), 0, false},
        {"NFC-DEP target, APDUs not allowed", Card(0x50, [](TARGET_INFO& c) { c.bNfcDepActive = 1; }), 0, false},
        {"NFC-DEP target, APDUs allowed", Card(0x50, [](TARGET_INFO& c) { c.bNfcDepActive = 1; }),
         CARD_B_APDU_TO_NFC_DEP, true},
        {"NFC-DEP capable, not active", Card(0x50), CARD_B_APDU_TO_NFC_DEP, false},
    };
    const ULONG optionsB = ReadULongNoFence(&context_->config.cardOptionsB) & ~CARD_B_APDU_TO_NFC_DEP;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteULongNoFence(&context_->config.cardOptionsB, optionsB | c.optionsB);
        TARGET_INFO card = c.card;
        EXPECT_EQ(bool(CARD_IsApduCapable(context_, &card)), c.capable);
        if (c.capable)
            continue;
        Mark();
        const UCHAR apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        UCHAR reply[16];
        ULONG length = 0;
        EXPECT_EQ(CARD_TransmitApdu(context_, &card, apdu, sizeof apdu, reply, sizeof reply, &length, nullptr),
                  STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(Frames().empty()) << "nothing reaches the card";
    }
    WriteULongNoFence(&context_->config.cardOptionsB, optionsB);
}

TEST_F(CardExchangeTest, BlockProtocolIsRefusedToCardsWithoutOne)
{
    for (CARD_SUBTYPE subtype : {CARD_SUBTYPE_MIFARE_1K, CARD_SUBTYPE_ULTRALIGHT, CARD_SUBTYPE_TYPE_B,
                                 CARD_SUBTYPE_PICOPASS, CARD_SUBTYPE_QANTOR_TARN, CARD_SUBTYPE_TOPAZ_96})
    {
        SCOPED_TRACE(int(subtype));
        Mark();
        TARGET_INFO card = Card(subtype);
        const UCHAR data[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
        UCHAR reply[16];
        ULONG length = 0;
        ULONG optionOut = 0;
        EXPECT_EQ(CARD_ExchangeBlockProtocol(context_, &card, data, sizeof data, reply, sizeof reply, &length, 0,
                                             &optionOut, nullptr),
                  STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(Frames().empty());
    }
}

TEST_F(CardExchangeTest, CardsWithoutACommandSetOfTheirOwnGetThePlainFrame)
{
    const Bytes data = {0x30, 0x04};
    const Bytes answer = {0x01, 0x02, 0x03};
    for (CARD_SUBTYPE subtype : {CARD_SUBTYPE_MIFARE_1K, CARD_SUBTYPE_UNKNOWN, CARD_SUBTYPE_TYPE_B,
                                 CARD_SUBTYPE_PICOPASS_2K, CARD_SUBTYPE_TYPE_A_ISO_DEP})
    {
        SCOPED_TRACE(int(subtype));
        // An ISO-DEP card that is handled as its Mifare emulation has no block protocol running.
        TARGET_INFO card = Card(subtype, [](TARGET_INFO& c) { c.bMifareEmulation = 1; });
        for (auto exchange : {CARD_ExchangeByCardType, +[](PDEVICE_CONTEXT d, PTARGET_INFO r, const UCHAR*s, ULONG n,
                                                           PUCHAR a, ULONG size, PULONG l, ULONG t, PCLIENT_RECORD) {
                                  return CARD_ExchangeRaw(d, r, s, n, a, size, l, t);
                              }})
        {
            Mark();
            Replies({{0, answer}});
            UCHAR reply[8];
            ULONG length = 0;
            EXPECT_EQ(
                exchange(context_, &card, data.data(), ULONG(data.size()), reply, sizeof reply, &length, 30, nullptr),
                STATUS_SUCCESS);
            EXPECT_EQ(Bytes(reply, reply + length), answer);
            const auto frames = Frames();
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].frame, data);
            EXPECT_EQ(frames[0].timeoutUnits, 300);
        }
    }
    // Tags and Qantor cards go to their own command sets, which frame the command themselves.
    for (CARD_SUBTYPE subtype : {CARD_SUBTYPE_JEWEL_512, CARD_SUBTYPE_QANTOR, CARD_SUBTYPE_QANTOR_TARN})
    {
        SCOPED_TRACE(int(subtype));
        Mark();
        Replies({{0, answer}});
        TARGET_INFO card = Card(subtype);
        UCHAR reply[8];
        ULONG length = 0;
        CARD_ExchangeByCardType(context_, &card, data.data(), ULONG(data.size()), reply, sizeof reply, &length, 30,
                                nullptr);
        for (const SentFrame& frame : Frames())
            EXPECT_NE(frame.frame, data);
    }
}

TEST_F(CardExchangeTest, EveryEntryWantsDeviceAndRecord)
{
    TARGET_INFO card = Card(CARD_SUBTYPE_MIFARE_1K);
    const UCHAR data[] = {0x30, 0x04};
    UCHAR reply[8];
    ULONG length = 0;
    UCHAR value = 0;
    UCHAR block[8] = {};
    const std::function<NTSTATUS(PDEVICE_CONTEXT, PTARGET_INFO)> entries[] = {
        [&](auto d, auto r) { return CARD_TransmitApdu(d, r, data, 2, reply, 8, &length, nullptr); },
        [&](auto d, auto r) {
            return CARD_ExchangeBlockProtocol(d, r, data, 2, reply, 8, &length, 0, nullptr, nullptr);
        },
        [&](auto d, auto r) { return CARD_ExchangeByCardType(d, r, data, 2, reply, 8, &length, 0, nullptr); },
        [&](auto d, auto r) { return CARD_ExchangeRaw(d, r, data, 2, reply, 8, &length, 0); },
        [&](auto d, auto r) { return CARD_ExchangeFrame(d, r, data, 2, reply, 8, &length, FALSE, 0, nullptr, 0); },
        [&](auto d, auto r) {
            return CARD_IsoDepExchangeCurrent(d, r, data, 2, reply, 8, &length, 0, nullptr, nullptr);
        },
        [&](auto d, auto r) {
            return CARD_NfcDepExchangeCurrent(d, r, data, 2, reply, 8, &length, 0, nullptr, nullptr);
        },
        [&](auto d, auto r) { return CARD_Type1ReadByte(d, r, 0, &value); },
        [&](auto d, auto r) { return CARD_Type1ReadBlock(d, r, 0, block); },
        [&](auto d, auto r) { return CARD_Type1WriteByteErase(d, r, 0, 0, nullptr); },
        [&](auto d, auto r) { return CARD_Type1WriteByteNoErase(d, r, 0, 0, nullptr); },
        [&](auto d, auto r) { return CARD_Type1WriteBlockErase(d, r, 0, block, nullptr); },
        [&](auto d, auto r) { return CARD_Type1WriteBlockNoErase(d, r, 0, block, nullptr); },
    };
    Mark();
    for (size_t i = 0; i < std::size(entries); ++i)
    {
        EXPECT_EQ(entries[i](nullptr, &card), STATUS_INVALID_PARAMETER) << "entry " << i;
        EXPECT_EQ(entries[i](context_, nullptr), STATUS_INVALID_PARAMETER) << "entry " << i;
    }
    EXPECT_FALSE(CARD_IsApduCapable(nullptr, &card));
    EXPECT_FALSE(CARD_IsApduCapable(context_, nullptr));
    EXPECT_TRUE(Frames().empty());
}

TEST_F(CardExchangeTest, Type1AddressesBeyondTheTagsReachAreRefused)
{
    const struct
    {
        const char* name;
        CARD_SUBTYPE subtype;
        std::function<NTSTATUS(PDEVICE_CONTEXT, PTARGET_INFO)> access;
    } cases[] = {
        {"byte past the last block", CARD_SUBTYPE_TOPAZ_512,
         [](auto d, auto r) {
             UCHAR v;
             return CARD_Type1ReadByte(d, r, 0x800, &v);
         }},
        {"write past the last block", CARD_SUBTYPE_JEWEL_512,
         [](auto d, auto r) { return CARD_Type1WriteByteErase(d, r, 0x800, 0x55, nullptr); }},
        {"96-byte tag block past byte 255", CARD_SUBTYPE_TOPAZ_96,
         [](auto d, auto r) {
             UCHAR b[8];
             return CARD_Type1ReadBlock(d, r, 32, b);
         }},
        {"96-byte tag block write past byte 255", CARD_SUBTYPE_JEWEL_96,
         [](auto d, auto r) {
             const UCHAR b[8] = {};
             return CARD_Type1WriteBlockNoErase(d, r, 32, b, nullptr);
         }},
    };
    Mark();
    for (const auto& c : cases)
    {
        TARGET_INFO card = Card(c.subtype);
        EXPECT_EQ(c.access(context_, &card), STATUS_INVALID_PARAMETER) << c.name;
    }
    EXPECT_TRUE(Frames().empty());
}

// ---- APDUs with a simulated ISO-DEP card on the field ----

class IsoDepCardExchangeTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
        client_->state = CLIENT_STATE_NO_CARD; // a card-watching client: its cards get their protocol activated
        application_->AddDirectory(kAid, 0x1000);
        application_->AddFile(kFile, Bytes(kFileSize, 0x00), 0x1000);
        field_->Place(card_);
        TARGET_INFO record{};
        ASSERT_EQ(CARD_PollTypeA(context_, &record, client_), STATUS_SUCCESS);
        ASSERT_TRUE(CARD_IsTypeAIsoDepSubtype(record.identity.ucSubtype)) << int(record.identity.ucSubtype);
        context_->worker.currentCard = record;
    }

    PTARGET_INFO Current() { return &context_->worker.currentCard; }

    // The card's answer with its status word; empty when the exchange failed.
    Bytes Transmit(const Bytes& apdu, NTSTATUS expected = STATUS_SUCCESS)
    {
        Bytes reply(kFileSize + 64);
        ULONG length = 0;
        EXPECT_EQ(CARD_TransmitApdu(context_, Current(), apdu.data(), ULONG(apdu.size()), reply.data(),
                                    ULONG(reply.size()), &length, client_),
                  expected);
        reply.resize(NT_SUCCESS(expected) ? length : 0);
        return reply;
    }

    void SelectAndFill(const Bytes& content)
    {
        EXPECT_EQ(sim::rf::StatusWord(Transmit(sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid))), sim::rf::kSwOk);
        EXPECT_EQ(sim::rf::StatusWord(Transmit(sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01}))),
                  sim::rf::kSwOk);
        EXPECT_EQ(sim::rf::StatusWord(Transmit(sim::rf::Apdu(0x00, 0xD6, 0x00, 0x00, content))), sim::rf::kSwOk);
    }

    static constexpr uint16_t kFile = 0x1001;
    static constexpr size_t kFileSize = 1024;
    const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::IsoDepCard> card_ = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application_);
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

TEST_F(IsoDepCardExchangeTest, KilobyteGoesToTheCardAndBackInChains)
{
    const Bytes content = sim::rf::Pattern(kFileSize);
    SelectAndFill(content);
    EXPECT_EQ(application_->File(kFile, 0x1000), content);

    const Bytes answer = Transmit(sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kFileSize));
    EXPECT_EQ(sim::rf::StatusWord(answer), sim::rf::kSwOk);
    ASSERT_EQ(answer.size(), kFileSize + 2);
    EXPECT_EQ(Bytes(answer.begin(), answer.end() - 2), content);

    // Both directions needed more than one block.
    size_t chainedFromReader = 0;
    size_t chainedFromCard = 0;
    const sim::rf::PiccRecord record = card_->Picc()->Record();
    for (const Bytes& block : record.heard)
        chainedFromReader += !block.empty() && (block[0] & 0xE0) == 0x00 && (block[0] & 0x10) != 0;
    for (const Bytes& block : record.sent)
        chainedFromCard += !block.empty() && (block[0] & 0xE0) == 0x00 && (block[0] & 0x10) != 0;
    EXPECT_GT(chainedFromReader, 0u);
    EXPECT_GT(chainedFromCard, 0u);
    EXPECT_EQ(Current()->lStage, CARD_STAGE_READY);
}

TEST_F(IsoDepCardExchangeTest, BlockProtocolCallerTakesALongAnswerInPieces)
{
    const Bytes content = sim::rf::Pattern(kFileSize);
    SelectAndFill(content);
    const Bytes read = sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kFileSize);
    constexpr ULONG kFirstPiece = 600;
    Bytes answer(kFirstPiece);
    ULONG length = 0;
    ULONG optionOut = 0;
    ASSERT_EQ(CARD_ExchangeBlockProtocol(context_, Current(), read.data(), ULONG(read.size()), answer.data(),
                                         kFirstPiece, &length, 0, &optionOut, client_),
              STATUS_SUCCESS);
    EXPECT_EQ(length, kFirstPiece);
    EXPECT_EQ(optionOut, 0x2u) << "more answer pending";

    Bytes rest(kFileSize);
    ULONG restLength = 0;
    ASSERT_EQ(CARD_ExchangeBlockProtocol(context_, Current(), nullptr, 0, rest.data(), ULONG(rest.size()), &restLength,
                                         0, &optionOut, client_),
              STATUS_SUCCESS);
    EXPECT_EQ(optionOut, 0x1u) << "a continuation, nothing more pending";
    answer.insert(answer.end(), rest.begin(), rest.begin() + restLength);
    EXPECT_EQ(answer, Cat({content, {0x90, 0x00}}));

    // The command of an application goes the same way.
    UCHAR reply[8];
    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01});
    ASSERT_EQ(CARD_ExchangeByCardType(context_, Current(), select.data(), ULONG(select.size()), reply, sizeof reply,
                                      &length, 0, client_),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x90, 0x00}));
}

TEST_F(IsoDepCardExchangeTest, LostBlocksAreRecovered)
{
    const Bytes content = sim::rf::Pattern(kFileSize);
    SelectAndFill(content);
    for (sim::rf::PiccFault fault : {sim::rf::PiccFault::LoseBlock, sim::rf::PiccFault::LoseAnswer})
    {
        SCOPED_TRACE(int(fault));
        card_->Picc()->InjectFault(fault);
        const Bytes answer = Transmit(sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kFileSize));
        ASSERT_EQ(answer.size(), kFileSize + 2);
        EXPECT_EQ(Bytes(answer.begin(), answer.end() - 2), content);
    }
    EXPECT_EQ(Current()->lStage, CARD_STAGE_READY);
}

TEST_F(IsoDepCardExchangeTest, CardLeavingMidChainEndsTheExchangeAndIsDeactivated)
{
    SelectAndFill(sim::rf::Pattern(kFileSize));
    card_->Picc()->InjectFault(sim::rf::PiccFault::LeaveMidChain);
    Transmit(sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kFileSize), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Current()->lStage, CARD_STAGE_DEACTIVATED);
}

} // namespace

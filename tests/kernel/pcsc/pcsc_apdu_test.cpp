// The pseudo-APDU dispatcher on a started reader: the length rules of class FF against the caller's reply size, the
// busy rule and the activation mark, the way a handler's result becomes the reply, and APDUs of other classes going
// to a simulated ISO-DEP card unchanged.
#include "pcsc/pcsc_apdu.h"

#include "card/card.h"
#include "card/card_records.h"
#include "core/admission.h"

#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"
#include "pseudo_apdu_call.h"
#include "usb_stack_fixture.h"

#include <km/interlocked.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr NTSTATUS kSuccess = STATUS_SUCCESS;
const Bytes kNotSupported = {0x6A, 0x81};
const Bytes kWrongLength = {0x67, 0x00};
const Bytes kConditions = {0x69, 0x85};
const Bytes kOk = {0x90, 0x00};

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Filler(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(0xA0 + i);
    return bytes;
}

struct Outcome
{
    NTSTATUS status;
    Bytes reply;
};

class PcscApduTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        reader_->Chip().SetRfField(field_);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
    }

    void TearDown() override
    {
        if (context_ != nullptr)
            context_->worker.ownerClient = nullptr;
        reader_->Chip().SetRfField(nullptr);
        UsbStackTest::TearDown();
    }

    PTARGET_INFO Current() { return &context_->worker.currentCard; }
    LONG Reported() { return ReadNoFence(&context_->worker.cardReported); }
    void SetReported(LONG value) { WriteNoFence(&context_->worker.cardReported, value); }

    Outcome Dispatch(const Bytes& apdu, ULONG replySize)
    {
        const ApduOutcome outcome = DispatchGuarded(context_, Current(), apdu, replySize, client_);
        return {outcome.status, outcome.reply};
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

// ---- Length rules of class FF ----

// No card is present, so every storage-card instruction that gets past the lengths answers 69 85 for the card kind:
// 69 85 means "the lengths passed".
TEST_F(PcscApduTest, LengthRulesAgainstTheReplySize)
{
    const struct
    {
        const char* name;
        Bytes apdu;
        ULONG replySize;
        NTSTATUS status;
        Bytes reply;
    } cases[] = {
        {"three bytes", {0xFF, 0xB0, 0x00}, 16, kSuccess, kWrongLength},
        {"header alone", {0xFF, 0xB0, 0x00, 0x04}, 16, kSuccess, kConditions},
        {"short Le that fits with the status word", {0xFF, 0xB0, 0x00, 0x04, 0x10}, 18, kSuccess, kConditions},
        {"short Le one byte too many", {0xFF, 0xB0, 0x00, 0x04, 0x10}, 17, kSuccess, kWrongLength},
        {"Le 00 is as much as there is", {0xFF, 0xCA, 0x00, 0x00, 0x00}, 10, kSuccess, kConditions},
        {"short Lc with its data", {0xFF, 0xD6, 0x00, 0x04, 0x02, 0x11, 0x22}, 2, kSuccess, kConditions},
        {"short Lc past the end", {0xFF, 0xD6, 0x00, 0x04, 0x03, 0x11, 0x22}, 16, kSuccess, kWrongLength},
        {"short Lc and a Le too large", {0xFF, 0xD6, 0x00, 0x04, 0x01, 0x11, 0x10}, 17, kSuccess, kWrongLength},
        {"short Lc, Le, bytes after Le ignored",
         {0xFF, 0xD6, 0x00, 0x04, 0x01, 0x11, 0x10, 0x99, 0x99},
         18,
         kSuccess,
         kConditions},
        {"00 then one byte is a Le", {0xFF, 0xB0, 0x00, 0x00, 0x00, 0x20}, 33, kSuccess, kWrongLength},
        {"00 then one byte that fits", {0xFF, 0xB0, 0x00, 0x00, 0x00, 0x20}, 34, kSuccess, kConditions},
        {"extended Lc of 16", Concat({0xFF, 0xD6, 0x00, 0x04, 0x00, 0x00, 0x10}, Filler(16)), 2, kSuccess,
         kConditions},
        {"extended Lc past the end", Concat({0xFF, 0xD6, 0x00, 0x04, 0x00, 0x00, 0x10}, Filler(15)), 16, kSuccess,
         kWrongLength},
        {"extended Lc, two-byte Le too large",
         {0xFF, 0xD6, 0x00, 0x04, 0x00, 0x00, 0x01, 0x11, 0x01, 0x00},
         257,
         kSuccess,
         kWrongLength},
        {"extended Lc, two-byte Le that fits",
         {0xFF, 0xD6, 0x00, 0x04, 0x00, 0x00, 0x01, 0x11, 0x01, 0x00},
         258,
         kSuccess,
         kConditions},
        {"extended Lc, one-byte Le too large",
         {0xFF, 0xD6, 0x00, 0x04, 0x00, 0x00, 0x01, 0x11, 0x20},
         33,
         kSuccess,
         kWrongLength},
        {"extended Lc, one-byte Le that fits",
         {0xFF, 0xD6, 0x00, 0x04, 0x00, 0x00, 0x01, 0x11, 0x20},
         34,
         kSuccess,
         kConditions},
        {"extended Lc of 0", {0xFF, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00}, 16, kSuccess, kConditions},
        {"extended Lc of 256 without its data",
         {0xFF, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00},
         300,
         kSuccess,
         kWrongLength},
        {"AUTHENTICATE of six bytes", {0xFF, 0x88, 0x00, 0x04, 0x60, 0x00}, 16, kSuccess, kConditions},
        {"AUTHENTICATE of seven bytes", {0xFF, 0x88, 0x00, 0x04, 0x60, 0x00, 0x00}, 16, kSuccess, kWrongLength},
        {"AUTHENTICATE of five bytes", {0xFF, 0x88, 0x00, 0x04, 0x60}, 16, kSuccess, kWrongLength},
        {"reply of exactly the status word", {0xFF, 0xB0, 0x00, 0x04}, 2, kSuccess, kConditions},
        {"reply of one byte", {0xFF, 0xB0, 0x00, 0x04}, 1, STATUS_INVALID_PARAMETER, {}},
        {"reply of one byte, short APDU", {0xFF, 0xB0}, 1, STATUS_INVALID_PARAMETER, {}},
        {"unknown instruction", {0xFF, 0x00, 0x00, 0x00}, 16, kSuccess, kNotSupported},
        {"unknown instruction, bad lengths", {0xFF, 0x00, 0x00, 0x00, 0x05, 0x11}, 16, kSuccess, kWrongLength},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Dispatch(c.apdu, c.replySize);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.reply, c.reply);
    }
}

TEST(PcscCheckApdu, LengthFieldsAreParsed)
{
    const struct
    {
        const char* name;
        Bytes apdu;
        ULONG replySize;
        bool ok;
        ULONG lc;
        int dataAt; // offset of the data in the APDU, -1 for none
        ULONG le;
    } cases[] = {
        {"header alone", {0xFF, 0xB0, 0x00, 0x00}, 0, true, 0, -1, 0},
        {"short Le", {0xFF, 0xB0, 0x00, 0x00, 0x10}, 0, true, 0, -1, 0x10},
        {"short Lc, data, Le", {0xFF, 0xD6, 0x00, 0x00, 0x02, 0x11, 0x22, 0x05, 0x77}, 0, true, 2, 5, 5},
        {"00 then a Le", {0xFF, 0xB0, 0x00, 0x00, 0x00, 0x20}, 0, true, 0, -1, 0x20},
        {"extended Lc, data, two-byte Le",
         {0xFF, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x12, 0x34},
         0,
         true,
         2,
         7,
         0x1234},
        {"extended Lc, data, one-byte Le", {0xFF, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x40}, 0, true, 1, 7, 0x40},
        {"reply size 0 is not checked", {0xFF, 0xB0, 0x00, 0x00, 0xFF}, 0, true, 0, -1, 0xFF},
        {"reply size of Le and the status word", {0xFF, 0xB0, 0x00, 0x00, 0xFF}, 0x101, true, 0, -1, 0xFF},
        {"reply size one short", {0xFF, 0xB0, 0x00, 0x00, 0xFF}, 0x100, false, 0, -1, 0},
        {"reply size 1", {0xFF, 0xB0, 0x00, 0x00}, 1, false, 0, -1, 0},
        {"three bytes", {0xFF, 0xB0, 0x00}, 0, false, 0, -1, 0},
        {"short Lc one byte short", {0xFF, 0xD6, 0x00, 0x00, 0x02, 0x11}, 0, false, 0, -1, 0},
        {"extended Lc one byte short", {0xFF, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11}, 0, false, 0, -1, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ULONG lc = 99;
        const UCHAR* data = reinterpret_cast<const UCHAR*>(1);
        ULONG le = 99;
        EXPECT_EQ(PCSC_CheckApdu(c.apdu.data(), ULONG(c.apdu.size()), &lc, &data, &le, c.replySize) != FALSE, c.ok);
        EXPECT_EQ(lc, c.lc);
        EXPECT_EQ(le, c.le);
        EXPECT_EQ(data, c.dataAt < 0 ? nullptr : c.apdu.data() + c.dataAt);
        // The outputs are optional.
        EXPECT_EQ(PCSC_CheckApdu(c.apdu.data(), ULONG(c.apdu.size()), nullptr, nullptr, nullptr, c.replySize) != FALSE,
                  c.ok);
    }
    EXPECT_FALSE(PCSC_CheckApdu(nullptr, 4, nullptr, nullptr, nullptr, 0));
}

TEST_F(PcscApduTest, MissingArgumentsLeaveTheReplyEmpty)
{
    const Bytes apdu = {0xFF, 0xB0, 0x00, 0x00};
    UCHAR reply[8] = {};
    const struct
    {
        const char* name;
        bool device, card, apdu, reply;
        ULONG apduLength, replySize;
    } cases[] = {
        {"no device", false, true, true, true, 4, 8},    {"no card", true, false, true, true, 4, 8},
        {"no APDU", true, true, false, true, 4, 8},      {"no reply", true, true, true, false, 4, 8},
        {"APDU length 0", true, true, true, true, 0, 8}, {"reply size 0", true, true, true, true, 4, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ULONG length = 99;
        EXPECT_EQ(PCSC_DispatchApdu(c.device ? context_ : nullptr, c.card ? Current() : nullptr,
                                    c.apdu ? apdu.data() : nullptr, c.apduLength, c.reply ? reply : nullptr,
                                    c.replySize, &length, client_),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(PCSC_DispatchApdu(context_, Current(), apdu.data(), 4, reply, sizeof reply, nullptr, client_),
              STATUS_INVALID_PARAMETER);
}

// ---- Busy rule and activation mark ----

TEST_F(PcscApduTest, ReaderOwnedByAnotherClientRefusesCardCommandsOnly)
{
    CLIENT_RECORD other{};
    CLIENT_RECORD smartcard{};
    smartcard.smartcardClient = 1;
    enum Owner
    {
        kNobody,
        kOther,
        kSmartcard
    };
    const Bytes readBinary = {0xFF, 0xB0, 0x00, 0x00, 0x10};
    const Bytes getUid = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    const Bytes getSystemCode = {0xFF, 0xCA, 0xFC, 0x00, 0x00};
    const Bytes loadKeys = {0xFF, 0x82, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes unknown = {0xFF, 0x00, 0x00, 0x00};
    const struct
    {
        const char* name;
        Bytes apdu;
        Owner owner;
        NTSTATUS status;
        Bytes reply;
        LONG reportedAfter; // from 1: a card reported and not yet used
    } cases[] = {
        {"card command, free reader", readBinary, kNobody, kSuccess, kConditions, 4},
        {"card command, smart-card client owns", readBinary, kSmartcard, kSuccess, kConditions, 4},
        {"card command, another client owns", readBinary, kOther, STATUS_INVALID_DEVICE_STATE, kConditions, 1},
        {"GET DATA of held data, another client owns", getUid, kOther, kSuccess, kConditions, 1},
        {"GET DATA from the card, free reader", getSystemCode, kNobody, kSuccess, kConditions, 1},
        {"GET DATA from the card, another client owns", getSystemCode, kOther, STATUS_INVALID_DEVICE_STATE, kConditions,
         1},
        {"LOAD KEYS, free reader", loadKeys, kNobody, kSuccess, kOk, 1},
        {"LOAD KEYS, another client owns", loadKeys, kOther, STATUS_INVALID_DEVICE_STATE, kConditions, 1},
        {"unknown instruction, another client owns", unknown, kOther, kSuccess, kNotSupported, 1},
        {"wrong length, another client owns", {0xFF, 0xB0, 0x00}, kOther, kSuccess, kWrongLength, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        context_->worker.ownerClient = c.owner == kOther ? &other : c.owner == kSmartcard ? &smartcard : nullptr;
        SetReported(1);
        const Outcome outcome = Dispatch(c.apdu, 64);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(Reported(), c.reportedAfter);
    }
    context_->worker.ownerClient = nullptr;
}

// ---- Result of a handler ----

TEST(PcscCompleteReply, StatusWordFollowsTheHandlersData)
{
    const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
    const struct
    {
        const char* name;
        PCSC_RESULT result;
        ULONG written;
        ULONG replySize;
        NTSTATUS status;
        Bytes reply;
    } cases[] = {
        {"success", PCSC_OK, 3, 16, kSuccess, {0x01, 0x02, 0x03, 0x90, 0x00}},
        {"warning", PCSC_WARN_END_OF_DATA, 3, 16, kSuccess, {0x01, 0x02, 0x03, 0x62, 0x82}},
        {"failure without data", PCSC_ERR_WRONG_P1P2, 0, 16, kSuccess, {0x6B, 0x00}},
        {"data cut to leave room", PCSC_OK, 5, 4, kSuccess, {0x01, 0x02, 0x90, 0x00}},
        {"reply of the status word alone", PCSC_WARN_QANTOR_FLAGS, 5, 2, kSuccess, {0x91, 0x00}},
        {"6C with the available length", PCSC_ERR_WRONG_LE(7), 0, 16, kSuccess, {0x6C, 0x07}},
        {"6C of 256 or more", PCSC_ERR_WRONG_LE(300), 0, 16, kSuccess, {0x6C, 0x00}},
        {"NTSTATUS success", STATUS_SUCCESS, 2, 16, kSuccess, {0x01, 0x02, 0x90, 0x00}},
        {"NTSTATUS more entries", STATUS_MORE_ENTRIES, 2, 16, kSuccess, {0x01, 0x02, 0x90, 0x00}},
        {"invalid parameter", PCSC_RESULT(STATUS_INVALID_PARAMETER), 2, 16, kSuccess, {0x01, 0x02, 0x6A, 0x80}},
        {"buffer too small", PCSC_RESULT(STATUS_BUFFER_TOO_SMALL), 2, 16, kSuccess, {0x01, 0x02, 0x67, 0x00}},
        {"not supported", PCSC_RESULT(STATUS_NOT_SUPPORTED), 0, 16, kSuccess, {0x69, 0x85}},
        {"time-out", PCSC_RESULT(STATUS_IO_TIMEOUT), 1, 16, kSuccess, {0x01, 0x63, 0x00}},
        {"failure cut to leave room", PCSC_RESULT(STATUS_DATA_ERROR), 5, 3, kSuccess, {0x01, 0x63, 0x00}},
        {"SAM answer", PCSC_SamAnswer(STATUS_SUCCESS), 3, 16, kSuccess, {0x01, 0x02, 0x03}},
        {"SAM answer with its own status", PCSC_SamAnswer(STATUS_MORE_ENTRIES), 5, 16, STATUS_MORE_ENTRIES, data},
        {"SAM answer filling the reply", PCSC_SamAnswer(STATUS_SUCCESS), 5, 5, kSuccess, data},
        {"SAM failure", PCSC_SamAnswer(STATUS_IO_TIMEOUT), 2, 16, kSuccess, {0x01, 0x02, 0x63, 0x00}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes reply(c.replySize + 4, 0xEE);
        std::copy(data.begin(), data.begin() + std::min(c.written, c.replySize), reply.begin());
        ULONG length = c.written;
        EXPECT_EQ(PCSC_CompleteReply(c.result, reply.data(), c.replySize, &length), c.status);
        ASSERT_LE(length, c.replySize);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length), c.reply);
        EXPECT_EQ(Bytes(reply.begin() + c.replySize, reply.end()), Bytes(4, 0xEE)) << "written past the reply";
    }
}

TEST(PcscApduTables, StatusResultsAreKnownByTheirClassWord)
{
    const struct
    {
        PCSC_RESULT result;
        bool status;
    } cases[] = {
        {0x20019000, true},
        {0xA0016282, true},
        {0xE0016700, true},
        {0x2001FFFF, true},
        {STATUS_SUCCESS, false},
        {ULONG(STATUS_MORE_ENTRIES), false},
        {ULONG(STATUS_IO_TIMEOUT), false},
        {0x20029000, false},
        {0xE0026700, false},
        {0x60019000, false},
        {PCSC_SamAnswer(STATUS_SUCCESS), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PCSC_IsStatusResult(c.result) != FALSE, c.status) << std::hex << c.result;
}

TEST(PcscApduTables, MifareAcknowledgementsAndSpeedCodes)
{
    const struct
    {
        UCHAR acknowledgement;
        PCSC_RESULT result;
    } acks[] = {
        {0x00, 0xE0016982}, {0x04, 0xE0016982}, {0x0A, 0x20019000}, {0xFF, 0xE0016300},
        {0x01, 0xE0016581}, {0x05, 0xE0016581}, {0x0B, 0xE0016581}, {0x0F, 0xE0016581},
    };
    for (const auto& c : acks)
        EXPECT_EQ(PCSC_StatusToSw(c.acknowledgement), c.result) << int(c.acknowledgement);

    const struct
    {
        ULONG speed;
        ULONG bitRate;
    } speeds[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : speeds)
        EXPECT_EQ(PCSC_SpeedCodeToBitRate(c.speed), c.bitRate) << c.speed;
}

TEST(PcscApduTables, InstructionsOfClassFF)
{
    const std::vector<UCHAR> listed = {0x70, 0x82, 0x86, 0x88, 0x92, 0x94, 0x96, 0x98, 0x9A, 0xA4,
                                       0xB0, 0xC2, 0xCA, 0xD4, 0xD6, 0xD8, 0xF2, 0xF4, 0xF8, 0xFE};
    for (int ins = 0; ins < 256; ++ins)
    {
        const bool expected = std::find(listed.begin(), listed.end(), UCHAR(ins)) != listed.end();
        EXPECT_EQ(PCSC_ApduNeedsCard(UCHAR(ins)) != FALSE, expected) << std::hex << ins;
    }
}

// ---- Other classes: the current card's own commands ----

TEST_F(PcscApduTest, CardWithoutApdusRefusesOtherClasses)
{
    const struct
    {
        const char* name;
        CARD_TECHNOLOGY technology;
        CARD_SUBTYPE subtype;
    } cases[] = {
        {"no card", TECHNOLOGY_NONE, CARD_SUBTYPE_UNKNOWN},
        {"Mifare 1K", CARD_TECH_TYPE_A, CARD_SUBTYPE_MIFARE_1K},
        {"Type 1 tag", CARD_TECH_TYPE_A, CARD_SUBTYPE_TOPAZ_96},
        {"Qantor card", CARD_TECH_QANTOR, CARD_SUBTYPE_QANTOR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        *Current() = TARGET_INFO{};
        Current()->technology = c.technology;
        Current()->identity.ucSubtype = c.subtype;
        SetReported(1);
        const Outcome outcome = Dispatch({0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01, 0x00}, 64);
        EXPECT_EQ(outcome.status, STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(outcome.reply.empty());
        EXPECT_EQ(Reported(), 1) << "a refused APDU does not mark the card";
    }
    *Current() = TARGET_INFO{};
}

TEST_F(PcscApduTest, IsoDepCardAnswersItsOwnApdus)
{
    const Bytes aid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(aid, 0x1000);
    field_->Place(sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application));
    client_->state = CLIENT_STATE_NO_CARD; // a card-watching client: its cards get their protocol activated
    TARGET_INFO record{};
    ASSERT_EQ(CARD_PollTypeA(context_, &record, client_), kSuccess);
    ASSERT_TRUE(CARD_IsTypeAIsoDepSubtype(record.identity.ucSubtype)) << int(record.identity.ucSubtype);
    *Current() = record;
    SetReported(1);

    const Bytes select = sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, aid);
    Outcome outcome = Dispatch(select, 64);
    EXPECT_EQ(outcome.status, kSuccess);
    EXPECT_EQ(outcome.reply, (Bytes{0x90, 0x00}));
    ASSERT_FALSE(application->Commands().empty());
    EXPECT_EQ(application->Commands().back(), select) << "the APDU reaches the card unchanged";
    EXPECT_EQ(Reported(), 3);

    // Neither the length rules nor the busy rule of class FF apply: the card judges its own commands.
    CLIENT_RECORD other{};
    context_->worker.ownerClient = &other;
    const Bytes truncated = {0x00, 0xA4, 0x04};
    outcome = Dispatch(truncated, 64);
    EXPECT_EQ(outcome.status, kSuccess);
    EXPECT_EQ(sim::rf::StatusWord(outcome.reply), sim::rf::kSwWrongLength);
    EXPECT_EQ(application->Commands().back(), truncated);
    context_->worker.ownerClient = nullptr;

    // A reader command after the card's own: the mark moves on.
    outcome = Dispatch({0xFF, 0xB0, 0x00, 0x00, 0x10}, 64);
    EXPECT_EQ(outcome.reply, kConditions);
    EXPECT_EQ(Reported(), 4);
    *Current() = TARGET_INFO{};
}

} // namespace

// The SAM beside the reader chip: the session's start and capability word, the command envelope and the relay of
// the SAM's own requests, the card frames it has the driver send, and the card paths that go through it, against
// the simulated SAM in the chip's slot.
#include "usb_stack_fixture.h"

#include "card/card.h"
#include "common/chip_command_set.h"
#include "card/card_exchange.h"
#include "card/sam_internal.h"
#include "chip/chip_commands.h"
#include "pcsc/pcsc_services.h"
#include "sim/chip/secure_module.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/picopass_card.h"
#include "sim/rf/type_b_card.h"
#include "sim/usb/lower_interface.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const sim::SamIdentifier kFullSam = {0x4B, 0x53, 0x00, 0x00, 0x01, 0x00}; // a row of the table: everything but ISO-DEP

Bytes Seq(size_t length, uint8_t first = 0)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(first + i);
    return bytes;
}

TEST(SamCapabilityTest, EachRowAndVersionRuleGivesItsMask)
{
    const ULONG printed[] = {0x0C, 0x08, 0x02, 0x3F, 0x3F, 0xFF};
    for (ULONG i = 0; i < SAM_CAPABILITY_ROWS; ++i)
    {
        EXPECT_EQ(SAM_CAPABILITY_TABLE[i].mask, printed[i]) << i;
        EXPECT_EQ(SAM_LookupCapability(0x0100, SAM_CAPABILITY_TABLE[i].identifier), printed[i] | 0x01) << i;
    }
    EXPECT_EQ(Bytes(SAM_CAPABILITY_TABLE[0].identifier, SAM_CAPABILITY_TABLE[0].identifier + 6), Bytes(6, 0x00));
    EXPECT_EQ(Bytes(SAM_CAPABILITY_TABLE[5].identifier, SAM_CAPABILITY_TABLE[5].identifier + 6), Bytes(6, 0xFF));

    const UCHAR unknown[6] = {1, 2, 3, 4, 5, 6};
    struct Rule
    {
        const char* name;
        USHORT version;
        ULONG mask;
    };
    const Rule rules[] = {
        {.name = "unknown identifier", .version = 0x0100, .mask = 0x3F},
        {.name = "newer version", .version = 0x0205, .mask = 0x3F},
        {.name = "version below 0x100", .version = 0x00FF, .mask = 0},
        {.name = "no version", .version = 0, .mask = 0},
    };
    for (const Rule& rule : rules)
        EXPECT_EQ(SAM_LookupCapability(rule.version, unknown), rule.mask) << rule.name;
}

TEST(SamCapabilityTest, BerLengthsInEveryForm)
{
    struct LengthCase
    {
        LONG value;
        Bytes shortest;
    };
    const LengthCase cases[] = {
        {0, {0x00}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x80}},
        {0xFF, {0x81, 0xFF}},
        {0x100, {0x82, 0x01, 0x00}},
        {0xFFFF, {0x82, 0xFF, 0xFF}},
        {0x10000, {0x83, 0x01, 0x00, 0x00}},
        {0x1000000, {0x84, 0x01, 0x00, 0x00, 0x00}},
        {-1, {0x80}},
    };
    for (const LengthCase& c : cases)
    {
        UCHAR out[5] = {};
        const ULONG size = SAM_EncodeBerLength(c.value, out);
        EXPECT_EQ(Bytes(out, out + size), c.shortest) << c.value;
        EXPECT_EQ(SAM_BerLengthSize(c.value), c.shortest.size()) << c.value;
        if (c.value < 0)
            continue;
        ULONG value = 1;
        EXPECT_EQ(SAM_DecodeBerLength(c.shortest.data(), ULONG(c.shortest.size()), &value), c.shortest.size());
        EXPECT_EQ(value, ULONG(c.value));
    }
    UCHAR fixed[5] = {};
    EXPECT_EQ(SAM_EncodeBerLengthFixed(5, 3, fixed), 3u);
    EXPECT_EQ(Bytes(fixed, fixed + 3), (Bytes{0x82, 0x00, 0x05}));
    EXPECT_EQ(SAM_EncodeBerLengthFixed(5, 6, fixed), 0u);

    ULONG value = 7;
    const UCHAR rest[] = {0x80, 1, 2, 3};
    EXPECT_EQ(SAM_DecodeBerLength(rest, sizeof rest, &value), 1u);
    EXPECT_EQ(value, 3u); // the rest of the buffer
    const UCHAR cut[] = {0x82, 0x01};
    EXPECT_EQ(SAM_DecodeBerLength(cut, sizeof cut, &value), 3u);
    EXPECT_EQ(value, 0u);
    const UCHAR bad[] = {0x85, 0, 0, 0, 0, 1};
    EXPECT_EQ(SAM_DecodeBerLength(bad, sizeof bad, &value), 0u);
    const UCHAR item[] = {0x81, 0x03, 0xAA};
    EXPECT_EQ(SAM_BerLengthTotal(item + 1, 2), 4u);
}

TEST(SamCapabilityTest, CardFrameTimeOutsInChipUnits)
{
    struct TimeoutCase
    {
        ULONG microseconds;
        ULONG units;
    };
    const TimeoutCase cases[] = {{0, 0},     {1, 5},           {500, 5},          {501, 6},
                                 {1000, 10}, {4999901, 50000}, {10000000, 50000}, {0xFFFFFFFF, 50000}};
    for (const TimeoutCase& c : cases)
        EXPECT_EQ(SAM_ChipTimeout(c.microseconds), c.units) << c.microseconds;
}

TEST(SamCapabilityTest, ChipStatusBitsBecomeSamStatusBits)
{
    EXPECT_EQ(SAM_MapChipStatus(0), 0);
    EXPECT_EQ(SAM_MapChipStatus(0x80), 0x20);
    EXPECT_EQ(SAM_MapChipStatus(0x40), 0x20);
    EXPECT_EQ(SAM_MapChipStatus(0x01 | 0x100 | 0x80000000u), 0x02);
    EXPECT_EQ(SAM_MapChipStatus(0x02 | 0x04 | 0x08 | 0x10), 0x08 | 0x04 | 0x10 | 0x40);
    EXPECT_EQ(SAM_MapChipStatus(0x200), 0);
}

class SamTest : public UsbStackTest
{
  protected:
    void Start(sim::SamConfig config = {}, std::optional<uint32_t> capabilities = std::nullopt, bool withSam = true)
    {
        sam_ = std::make_shared<sim::SecureModule>(std::move(config));
        reader_->Chip().SetRfField(field_);
        if (withSam)
            reader_->Chip().SetSam(sam_);
        InstallParameters();
        if (capabilities)
        {
            ASSERT_TRUE(machine::TheRegistry().SetDword(machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters",
                                                        u"SamCapablities", *capabilities));
        }
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        client_ = &context_->worker.deviceClient;
        client_->state = CLIENT_STATE_NO_CARD;
    }

    NTSTATUS ExchangeData(const Bytes& data, Bytes* answer = nullptr)
    {
        UCHAR out[800];
        ULONG length = 0;
        const NTSTATUS result = SAM_ExchangeData(context_, data.data(), ULONG(data.size()), out, sizeof out, &length);
        if (answer != nullptr)
            answer->assign(out, out + std::min<ULONG>(length, sizeof out));
        return result;
    }

    NTSTATUS Transmit(const Bytes& apdu, Bytes* answer)
    {
        UCHAR out[1024];
        ULONG length = 0;
        const NTSTATUS result = SAM_TransmitApdu(context_, apdu.data(), ULONG(apdu.size()), out, sizeof out, &length);
        answer->assign(out, out + std::min<ULONG>(length, sizeof out));
        return result;
    }

    size_t Count(uint8_t code) const
    {
        const auto commands = reader_->Chip().ReceivedCommands();
        return size_t(std::count_if(commands.begin(), commands.end(),
                                    [code](const sim::ReceivedCommand& c) { return c.code == code; }));
    }

    // The ISO-DEP card on the field, activated and reported to the SAM as the poll step does.
    TARGET_INFO ActivateIsoDepCard(NTSTATUS reported = STATUS_SUCCESS)
    {
        application_->AddDirectory(kAid, 0x1000);
        application_->AddFile(0x1001, sim::rf::Pattern(1024), 0x1000);
        card_ = sim::rf::MakeIsoDepCard({0x08, 0x11, 0x22, 0x33}, application_);
        field_->Place(card_);
        TARGET_INFO record{};
        EXPECT_EQ(CARD_PollTypeA(context_, &record, client_), STATUS_SUCCESS);
        EXPECT_EQ(SAM_ReportCard(context_, &record, client_), reported);
        return record;
    }

    const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::IsoDepCard> card_;
    std::shared_ptr<sim::SecureModule> sam_;
    PDEVICE_CONTEXT context_ = nullptr;
    PCLIENT_RECORD client_ = nullptr;
};

// ---- Start ----

TEST_F(SamTest, AnsweringSamIsReadyWithItsIdentityAndCapability)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    EXPECT_EQ(context_->sam.state, SAM_STATE_READY);
    EXPECT_TRUE(SAM_IsUsable(context_));
    EXPECT_EQ(context_->sam.version, 0x0102);
    EXPECT_EQ(Bytes(context_->sam.identifier, context_->sam.identifier + 6), Bytes(kFullSam.begin(), kFullSam.end()));
    EXPECT_EQ(SAM_GetCapabilities(context_), 0x3Fu);
    const std::vector<Bytes> operations = {{0x00}, {0x02}, {0x03, 0xFF, 0x11, 0x96, 0x78}, {0x04, 0xFE}};
    EXPECT_EQ(sam_->Operations(), operations);
    EXPECT_EQ(context_->sam.answerToResetLength, LONG(sim::DefaultSamAnswerToReset().size()));
    EXPECT_EQ(sam_->Commands(), (std::vector<Bytes>{{0x82, 0x00}}));
}

TEST_F(SamTest, RegistryCapabilityOverridesTheIdentitysOwn)
{
    Start({.version = 0x0102, .identifier = kFullSam}, 0x140);
    EXPECT_EQ(SAM_GetCapabilities(context_), 0x40u);
}

TEST_F(SamTest, VersionAloneGivesNoIdentifier)
{
    Start({.version = 0x0100, .versionOnly = true});
    EXPECT_EQ(context_->sam.version, 0x0100);
    EXPECT_EQ(SAM_GetCapabilities(context_), 0x0Du); // the first row: no identifier
}

TEST_F(SamTest, BlankSamIsReadyButUnusable)
{
    Start({.version = 0x0102, .identifier = kFullSam, .answerToReset = sim::BlankSamAnswerToReset()});
    EXPECT_TRUE(SAM_IsReady(context_));
    EXPECT_FALSE(SAM_IsUsable(context_));
    EXPECT_EQ(context_->sam.version, SAM_VERSION_UNUSABLE);
    EXPECT_EQ(Bytes(context_->sam.identifier, context_->sam.identifier + 6), Bytes(6, 0));
    EXPECT_EQ(SAM_GetCapabilities(context_), 0u);
    EXPECT_TRUE(sam_->Commands().empty());
    TARGET_INFO record{};
    EXPECT_EQ(SAM_ReportCard(context_, &record, client_), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(SAM_CheckCardPresence(context_, &record, client_), STATUS_DEVICE_NOT_READY);
}

TEST_F(SamTest, ReaderWithoutSamLeavesEverySamPathUnavailableAtNoCost)
{
    Start({}, std::nullopt, false);
    EXPECT_EQ(context_->sam.state, SAM_STATE_UNAVAILABLE);
    EXPECT_FALSE(SAM_IsReady(context_));
    EXPECT_FALSE(SAM_IsUsable(context_));
    EXPECT_EQ(SAM_GetCapabilities(context_), 0u);
    EXPECT_EQ(Count(CHIPCMD_SAM_OPERATION), 2u); // the power-on and its one retry

    TARGET_INFO record = ActivateIsoDepCard(STATUS_INVALID_CONNECTION);
    EXPECT_EQ(SAM_CheckCardPresence(context_, &record, client_), STATUS_INVALID_CONNECTION);
    Bytes answer;
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, &answer),
              STATUS_PORT_DISCONNECTED);
    EXPECT_EQ(ExchangeData({0x01}), STATUS_PORT_DISCONNECTED);
    EXPECT_EQ(Count(CHIPCMD_SAM_OPERATION), 2u);
    EXPECT_EQ(Count(CHIPCMD_SAM_EXCHANGE), 0u);

    // The card layer goes its own way.
    EXPECT_EQ(CARD_CheckPresence(context_, &record, client_), STATUS_SUCCESS);
    const Bytes select = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    UCHAR reply[32];
    ULONG length = 0;
    ULONG option = 0;
    context_->worker.currentCard = record;
    EXPECT_EQ(CARD_IsoDepExchangeCurrent(context_, &context_->worker.currentCard, select.data(), ULONG(select.size()),
                                         reply, sizeof reply, &length, 0, &option, client_),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x90, 0x00}));
}

TEST_F(SamTest, RestartSendsItsParameterFirstAndAFailedCommandRestarts)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    const size_t before = sam_->Operations().size();
    EXPECT_EQ(SAM_Restart(context_), STATUS_SUCCESS);
    std::vector<Bytes> operations = sam_->Operations();
    ASSERT_GT(operations.size(), before);
    EXPECT_EQ(operations[before], (Bytes{0x01, 0x64, 0x00}));
    EXPECT_EQ(context_->sam.state, SAM_STATE_READY);

    // A transport failure on a command's first exchange: the session starts again, the command fails.
    sam_->SetFault(sim::SamFault::TransportOnce);
    const size_t beforeFailure = sam_->Operations().size();
    EXPECT_EQ(ExchangeData({0x01}), STATUS_INVALID_SERVER_STATE);
    operations = sam_->Operations();
    ASSERT_GT(operations.size(), beforeFailure);
    EXPECT_EQ(operations[beforeFailure], (Bytes{0x01, 0x64, 0x00}));
    EXPECT_EQ(context_->sam.state, SAM_STATE_READY);
    Bytes answer;
    EXPECT_EQ(ExchangeData({0x01}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, (Bytes{0x90, 0x00}));
}

TEST_F(SamTest, SilentSamFailsEachCommandAfterOneRestart)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    sam_->SetFault(sim::SamFault::Silent);
    const size_t before = sam_->Operations().size();
    EXPECT_EQ(ExchangeData({0x01}), STATUS_INVALID_SERVER_STATE);
    EXPECT_EQ(sam_->Operations().size(), before + 5); // parameter, power-on, reset, PPS, IFSD
    EXPECT_EQ(ExchangeData({0x01}), STATUS_INVALID_SERVER_STATE);
    EXPECT_EQ(sam_->Operations().size(), before + 10);
}

// ---- Envelope and answers ----

TEST_F(SamTest, ErrorAnswersAndBadRepliesMapToStatuses)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    struct ErrorCase
    {
        uint8_t code;
        NTSTATUS status;
    };
    const ErrorCase cases[] = {{0, NTSTATUS(0xC0150026L)}, {3, STATUS_NOT_SUPPORTED},
                               {4, STATUS_NOT_FOUND},      {5, STATUS_INVALID_DEVICE_REQUEST},
                               {6, NTSTATUS(0xC0000713L)}, {60, STATUS_NONCONTINUABLE_EXCEPTION},
                               {7, STATUS_DATA_ERROR}};
    for (const ErrorCase& c : cases)
    {
        sam_->SetFault(sim::SamFault::ErrorAnswer, c.code);
        EXPECT_EQ(ExchangeData({0x01}), c.status) << int(c.code);
    }
    sam_->SetFault(sim::SamFault::ShortReply);
    EXPECT_EQ(ExchangeData({0x01}), STATUS_DATA_ERROR);
    sam_->SetFault(sim::SamFault::None);
    EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
}

TEST_F(SamTest, AnswersAreCopiedAsFarAsTheyFit)
{
    Start({.version = 0x0102, .identifier = kFullSam, .dataAnswer = [](std::span<const uint8_t>) { return Seq(40); }});
    UCHAR out[16];
    ULONG length = 0;
    const UCHAR data[] = {0x01};
    EXPECT_EQ(SAM_ExchangeData(context_, data, sizeof data, out, sizeof out, &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(Bytes(out, out + sizeof out), Seq(16));
}

// ---- Lengths ----

TEST_F(SamTest, RelayPayloadOf772GoesOutWhole)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    // A5 82 02 FC 83 82 02 F8 data: a 768-byte command, a 772-byte envelope.
    EXPECT_EQ(ExchangeData(Seq(760)), STATUS_SUCCESS);
    EXPECT_EQ(sam_->Transports().back().size(), 787u);
    const size_t sent = sam_->Transports().size();
    EXPECT_EQ(ExchangeData(Seq(761)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sam_->Transports().size(), sent);

    const Bytes payload(773, 0xA0);
    const UCHAR header[] = {SAM_KIND_COMMAND, 0x0A, 0x01};
    UCHAR answer[8];
    ULONG length = 0;
    EXPECT_EQ(SAM_Relay(context_, header, payload.data(), 773, answer, sizeof answer, &length),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sam_->Transports().size(), sent);
}

TEST_F(SamTest, CardInformationRecordTakesLongLengthsFrom130Bytes)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    struct RecordCase
    {
        ULONG protocolLength;
        size_t sent;
        Bytes head;
    };
    const RecordCase cases[] = {
        {.protocolLength = 17, .sent = 129, .head = {0xAD, 0x7F, 0xA0, 0x7D}},
        {.protocolLength = 18, .sent = 134, .head = {0xAD, 0x82, 0x00, 0x82, 0xA0, 0x82, 0x00, 0x7E}},
    };
    const Bytes identifier = Seq(100);
    const Bytes protocol = Seq(18, 0x80);
    for (const RecordCase& c : cases)
    {
        const SAM_CARD_INFO card = {
            SAM_CARD_KIND_TYPE_A, identifier.data(), 100, protocol.data(), c.protocolLength, -1, -1, -1, -1};
        EXPECT_EQ(SAM_SendCardInfo(context_, &card), STATUS_SUCCESS);
        const Bytes command = sam_->Commands().back();
        EXPECT_EQ(command.size(), c.sent);
        EXPECT_EQ(Bytes(command.begin(), command.begin() + long(c.head.size())), c.head);
        ASSERT_TRUE(sam_->Card().has_value());
        EXPECT_EQ(sam_->Card()->identifier, identifier);
        EXPECT_EQ(sam_->Card()->protocol, Bytes(protocol.begin(), protocol.begin() + c.protocolLength));
    }
    const SAM_CARD_INFO tooLong = {SAM_CARD_KIND_TYPE_A, identifier.data(), 128, nullptr, 0, -1, -1, -1, -1};
    EXPECT_EQ(SAM_SendCardInfo(context_, &tooLong), STATUS_INVALID_PARAMETER);
}

TEST_F(SamTest, ApdusGoToTheSamInChunksOf753)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    ActivateIsoDepCard();
    struct ChunkCase
    {
        size_t length;
        std::vector<size_t> chunks;
    };
    const ChunkCase cases[] = {{753, {753}}, {754, {753, 1}}, {1600, {753, 753, 94}}};
    for (const ChunkCase& c : cases)
    {
        const size_t before = sam_->ApduChunks().size();
        Bytes apdu = Seq(c.length);
        apdu[0] = 0x80;
        apdu[1] = 0xEE;
        Bytes answer;
        EXPECT_EQ(Transmit(apdu, &answer), STATUS_SUCCESS) << c.length;
        const std::vector<size_t> chunks = sam_->ApduChunks();
        EXPECT_EQ(std::vector<size_t>(chunks.begin() + long(before), chunks.end()), c.chunks) << c.length;
        ASSERT_FALSE(card_->Picc()->Record().apdus.empty());
        EXPECT_EQ(card_->Picc()->Record().apdus.back(), apdu);
        EXPECT_EQ(answer.size(), 2u);
    }
}

// ---- The relay ----

TEST_F(SamTest, LongTimeOutCoversAnswersToTheSamsRequests)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    sam_->Ask(sim::SamRequest::FieldOff());
    reader_->ClearRequests();
    EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
    std::vector<uint32_t> timeouts;
    for (const sim::UsbRequestRecord& request : reader_->Requests(sim::UsbRequestKind::Control))
        if (request.code == sim::kLowerSetTimeout && request.input.size() >= 4)
            timeouts.push_back(
                uint32_t(request.input[0] | request.input[1] << 8 | request.input[2] << 16 | request.input[3] << 24));
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.front(), context_->config.Timeout007);
    EXPECT_EQ(timeouts.back(), context_->config.Timeout010);
    EXPECT_EQ(context_->config.samTimeoutMs, context_->config.Timeout007);
}

TEST_F(SamTest, FieldOffAndControlRequestsAreAnswered)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    const Bytes controlAnswer = {0x82, 0, 0, 0, 0, 0, 0, 0};
    sam_->Ask(sim::SamRequest::FieldOff());
    sam_->Ask(sim::SamRequest::Control(0x88));
    EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
    EXPECT_EQ(sam_->Answers(), (std::vector<Bytes>{{0xA0, 0x02, 0x82, 0x00}, controlAnswer}));
    EXPECT_FALSE(reader_->Chip().FieldOn());
    EXPECT_TRUE(SAM_IsSessionHeld(context_));
    EXPECT_TRUE(PCSC_IsCardSessionOpen(context_));

    // While the SAM holds the card session, presence needs no question.
    TARGET_INFO record{};
    EXPECT_EQ(SAM_CheckCardPresence(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(SAM_CheckCardPresence(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(sam_->PresenceQueries(), 0u);
    for (uint8_t release : {uint8_t(0x89), uint8_t(0xA6)})
    {
        sam_->Ask(sim::SamRequest::Control(release));
        EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
        EXPECT_FALSE(SAM_IsSessionHeld(context_)) << int(release);
        const size_t asked = sam_->PresenceQueries();
        EXPECT_EQ(SAM_CheckCardPresence(context_, &record, client_), STATUS_SUCCESS);
        EXPECT_EQ(sam_->PresenceQueries(), asked + 1);
        sam_->Ask(sim::SamRequest::Control(0x88));
        EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
    }
    // A restart request starts the session again, which clears the hold.
    sam_->Ask(sim::SamRequest::Control(0x82));
    EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
    EXPECT_FALSE(SAM_IsSessionHeld(context_));
    EXPECT_EQ(sam_->Operations().back(), (Bytes{0x04, 0xFE}));

    sam_->Ask({0x01, {0xA5, 0x02, 0x77, 0x00}});
    EXPECT_EQ(ExchangeData({0x01}), STATUS_DATA_ERROR);
    sam_->Ask({0x01, {0xA5, 0x02, 0x88, 0x01}});
    EXPECT_EQ(ExchangeData({0x01}), STATUS_DATA_ERROR);
}

TEST_F(SamTest, CardFramesGoOutWithTheSamsTimeOutAndComeBackWithTheirStatus)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    struct FrameCase
    {
        const char* name;
        Bytes frame;
        Bytes items;
        uint16_t chipTimeout;
        Bytes answer;
    };
    const FrameCase cases[] = {
        {.name = "1 us",
         .frame = {0x30, 0x00},
         .items = {0x82, 0x01, 0x01},
         .chipTimeout = 5,
         .answer = {0xA0, 0x82, 0x00, 0x0A, 0xA0, 0x82, 0x00, 0x06, 0x80, 0x00, 0x81, 0x02, 0x00, 0x20}},
        {.name = "10 s in five bytes",
         .frame = {0x30, 0x00},
         .items = {0x82, 0x05, 0x00, 0x00, 0x98, 0x96, 0x80},
         .chipTimeout = 50000,
         .answer = {0xA0, 0x82, 0x00, 0x0A, 0xA0, 0x82, 0x00, 0x06, 0x80, 0x00, 0x81, 0x02, 0x00, 0x20}},
        {.name = "kind 5, a frame the SAM expects no answer to",
         .frame = {0x0A},
         .items = {0x81, 0x02, 0x00, 0x05, 0x82, 0x02, 0x03, 0xE8},
         .chipTimeout = 10,
         .answer = {0xA0, 0x82, 0x00, 0x0A, 0xA0, 0x82, 0x00, 0x06, 0x80, 0x00, 0x81, 0x02, 0x00, 0x01}},
        {.name = "kind 1, the same frame",
         .frame = {0x0A},
         .items = {0x81, 0x02, 0x00, 0x01, 0x82, 0x02, 0x03, 0xE8, 0x83, 0x01, 0x01, 0x77, 0x00},
         .chipTimeout = 10,
         .answer = {0xA0, 0x82, 0x00, 0x0A, 0xA0, 0x82, 0x00, 0x06, 0x80, 0x00, 0x81, 0x02, 0x00, 0x20}},
    };
    for (const FrameCase& c : cases)
    {
        reader_->Chip().ClearRecord();
        sam_->Ask(sim::SamRequest::CardFrame(c.frame, c.items));
        EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS) << c.name;
        ASSERT_FALSE(sam_->Answers().empty());
        EXPECT_EQ(sam_->Answers().back(), c.answer) << c.name;
        std::optional<sim::ReceivedCommand> exchange;
        for (const sim::ReceivedCommand& command : reader_->Chip().ReceivedCommands())
            if (command.code == CHIPCMD_RF_COMMUNICATE)
                exchange = command;
        ASSERT_TRUE(exchange.has_value()) << c.name;
        EXPECT_EQ(uint16_t(exchange->parameters[0] | exchange->parameters[1] << 8), c.chipTimeout) << c.name;
        EXPECT_EQ(Bytes(exchange->parameters.begin() + 2, exchange->parameters.end()), c.frame) << c.name;
    }
    sam_->Ask(sim::SamRequest::CardFrame(Bytes{0x30}, Bytes{0x82, 0x06, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(ExchangeData({0x01}), STATUS_DATA_ERROR);
    sam_->Ask({0x14, {0xA1, 0x04, 0xA1, 0x02, 0x81, 0x00}});
    EXPECT_EQ(ExchangeData({0x01}), STATUS_DATA_ERROR); // no frame first
}

TEST_F(SamTest, HundredthFailedCardFrameEndsTheRelay)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    const Bytes silentAir = {0x82, 0x01, 0x64};
    for (int i = 0; i < 99; ++i)
        sam_->Ask(sim::SamRequest::CardFrame(Bytes{0x30, 0x00}, silentAir));
    EXPECT_EQ(ExchangeData({0x01}), STATUS_SUCCESS);
    EXPECT_EQ(sam_->Answers().size(), 99u);
    for (int i = 0; i < 100; ++i)
        sam_->Ask(sim::SamRequest::CardFrame(Bytes{0x30, 0x00}, silentAir));
    EXPECT_EQ(ExchangeData({0x01}), STATUS_IO_TIMEOUT);
    EXPECT_EQ(sam_->Answers().size(), 99u + 99u);
}

TEST_F(SamTest, HundredthFailedFrameTheSamExpectedNoAnswerToIsACardError)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    const Bytes markedFrame = {0x81, 0x02, 0x00, 0x05, 0x82, 0x01, 0x64};
    for (int i = 0; i < 100; ++i)
        sam_->Ask(sim::SamRequest::CardFrame(Bytes{0x0A}, markedFrame));
    EXPECT_EQ(ExchangeData({0x01}), STATUS_SMARTCARD_IO_ERROR);
    EXPECT_EQ(sam_->Answers().size(), 99u);
}

// ---- The card through the SAM ----

TEST_F(SamTest, TypeBAndPicopassCardsAreReportedByTheirOwnIdentity)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    auto typeB = std::make_shared<sim::rf::TypeBCard>();
    field_->Place(typeB);
    TARGET_INFO record{};
    ASSERT_EQ(CARD_PollTypeB(context_, nullptr, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(SAM_ReportCard(context_, &record, client_), STATUS_SUCCESS);
    ASSERT_TRUE(sam_->Card().has_value());
    EXPECT_EQ(sam_->Card()->kind, SAM_CARD_KIND_TYPE_B);
    EXPECT_EQ(sam_->Card()->identifier, (Bytes{0x5A, 0x11, 0x22, 0x33}));
    EXPECT_EQ(sam_->Card()->protocol, Bytes(record.identity.typeB.Atqb, record.identity.typeB.Atqb + 13));
    EXPECT_FALSE(sam_->Card()->sak.has_value());
    EXPECT_EQ(sam_->Card()->fwi, record.ucFwi);

    field_->RemoveAll();
    CHIP_SetRfField(context_, FALSE, 0, client_);
    auto picopass = std::make_shared<sim::rf::PicopassCard>();
    field_->Place(picopass);
    record = {};
    ASSERT_EQ(CARD_PollPicopass(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(SAM_ReportCard(context_, &record, client_), STATUS_SUCCESS);
    ASSERT_TRUE(sam_->Card().has_value());
    EXPECT_EQ(sam_->Card()->kind, SAM_CARD_KIND_PICOPASS);
    EXPECT_EQ(sam_->Card()->identifier,
              Bytes(record.identity.picopass.CsnSelect, record.identity.picopass.CsnSelect + 8));
    EXPECT_TRUE(sam_->Card()->protocol.empty());
    EXPECT_FALSE(sam_->Card()->sak.has_value());
    EXPECT_FALSE(sam_->Card()->fwi.has_value());
    EXPECT_FALSE(sam_->Card()->fsd.has_value());

    // A kind the SAM has no record for is not reported.
    const size_t commands = sam_->Commands().size();
    record = {};
    record.identity.ucSubtype = 0xF2;
    EXPECT_EQ(SAM_ReportCard(context_, &record, client_), STATUS_SUCCESS);
    EXPECT_EQ(sam_->Commands().size(), commands);
}

TEST_F(SamTest, ReportedTypeACardCarriesItsProtocolValues)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    const TARGET_INFO record = ActivateIsoDepCard();
    ASSERT_TRUE(sam_->Card().has_value());
    const sim::SecureModule::CardRecord card = *sam_->Card();
    EXPECT_EQ(card.kind, SAM_CARD_KIND_TYPE_A);
    EXPECT_EQ(card.identifier, (Bytes{0x08, 0x11, 0x22, 0x33}));
    EXPECT_EQ(card.protocol, (Bytes{0x05, 0x78, 0x80, 0x70, 0x02}));
    EXPECT_EQ(card.sak, record.identity.typeA.ucSak);
    EXPECT_EQ(card.fwi, record.ucFwi);
    EXPECT_EQ(card.cid, uint8_t(record.ucCid != 0 ? record.ucCid + 0x80 : 0));
}

TEST_F(SamTest, ApduAndPresenceGoThroughTheSamWhenItsCapabilityCoversTheCard)
{
    Start({.version = 0x0102, .identifier = kFullSam}, 0x44);
    context_->worker.currentCard = ActivateIsoDepCard();
    PTARGET_INFO current = &context_->worker.currentCard;
    const Bytes select = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
    UCHAR reply[300];
    ULONG length = 0;
    ULONG option = 7;
    const size_t transports = sam_->Transports().size();
    EXPECT_EQ(CARD_IsoDepExchangeCurrent(context_, current, select.data(), ULONG(select.size()), reply, sizeof reply,
                                         &length, 0, &option, client_),
              STATUS_SUCCESS);
    EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x90, 0x00}));
    EXPECT_EQ(option, 0u);
    EXPECT_GT(sam_->Transports().size(), transports + 1); // the SAM sent the card its frame
    EXPECT_EQ(card_->Picc()->Record().apdus.back(), select);
    EXPECT_EQ(CARD_IsoDepExchangeCurrent(context_, current, select.data(), ULONG(select.size()), reply, sizeof reply,
                                         &length, 1, &option, client_),
              STATUS_INVALID_PARAMETER);

    // An answer the card chains over several blocks.
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00};
    const Bytes selectFile = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x10, 0x01};
    EXPECT_EQ(CARD_IsoDepExchangeCurrent(context_, current, selectFile.data(), ULONG(selectFile.size()), reply,
                                         sizeof reply, &length, 0, &option, client_),
              STATUS_SUCCESS);
    EXPECT_EQ(CARD_IsoDepExchangeCurrent(context_, current, read.data(), ULONG(read.size()), reply, sizeof reply,
                                         &length, 0, &option, client_),
              STATUS_SUCCESS);
    ASSERT_EQ(length, 258u);
    EXPECT_EQ(Bytes(reply, reply + 256), sim::rf::Pattern(256));

    EXPECT_EQ(CARD_CheckPresence(context_, current, client_), STATUS_SUCCESS);
    EXPECT_EQ(sam_->PresenceQueries(), 1u);
    field_->Remove(card_);
    EXPECT_EQ(CARD_CheckPresence(context_, current, client_), STATUS_NO_MEDIA);
    EXPECT_EQ(sam_->PresenceQueries(), 2u);
}

TEST_F(SamTest, CapabilityOfTypeAIsoDepLeavesPresenceToTheDriver)
{
    Start({.version = 0x0102, .identifier = kFullSam}, 0x40);
    context_->worker.currentCard = ActivateIsoDepCard();
    EXPECT_EQ(CARD_CheckPresence(context_, &context_->worker.currentCard, client_), STATUS_SUCCESS);
    EXPECT_EQ(sam_->PresenceQueries(), 0u);
}

TEST_F(SamTest, CardApduFailureOfTheSamIsACardError)
{
    Start({.version = 0x0102, .identifier = kFullSam});
    Bytes answer;
    // No card told: the SAM answers that the card exchange failed.
    EXPECT_EQ(Transmit({0x00, 0xA4, 0x04, 0x00}, &answer), STATUS_SMARTCARD_IO_ERROR);
    EXPECT_TRUE(answer.empty());
}

} // namespace

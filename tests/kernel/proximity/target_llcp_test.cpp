// Peer to peer with the reader as the NFC-DEP target, end to end in virtual time: while proximity clients watch for
// peers, the polling thread listens between its polls; a simulated phone activates the reader with the LLCP magic in
// its ATR_REQ and runs the link's symmetry as initiator, with an SNEP client and server of its own above it. The
// phone's PUTs reach the subscribers whole, whether in one fragment or cut to the reader's MIU; a publication goes to
// the phone's server and is reported transmitted only after its Success; when the phone leaves the departure is
// heard, the session is over, and nothing is left in the pool at the removal.
#include "background_call.h"
#include "proximity_stack_fixture.h"

#include "proximity/target_mode.h"
#include "proximity/target_mode_state.h"

#include "sim/ndef/ndef_records.h"
#include "sim/rf/llcp_peer.h"
#include "sim/rf/phone.h"
#include "sim/rf/snep_peer.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace
{

namespace snep = sim::rf::snep;
using sim::rf::Phone;
using sim::rf::PhoneConfig;
using sim::rf::PhoneProtocol;
using sim::rf::SnepPeerConfig;

constexpr uint32_t kEventSize = 8;
constexpr int64_t kLinkUpMs = 5000;
constexpr int64_t kExchangeMs = 4000;

class TargetLlcpTest : public ProximityStackTest
{
  protected:
    void SetUp() override
    {
        InstallParameters();
        for (const auto& [name, value] : settings_)
            ASSERT_TRUE(machine::TheRegistry().SetDword(kParametersKey, name, value));
        ProximityStackTest::SetUp();
    }

    void TearDown() override
    {
        if (phone_ != nullptr)
            field_->RemoveInitiator(phone_);
        ProximityStackTest::TearDown();
    }

    // A phone with an SNEP client and server on its LLCP stack comes to the field; true once its link is up and
    // the reader has answered a few of its PDUs.
    bool PlacePhone(SnepPeerConfig config = {}, std::vector<std::optional<uint8_t>> script = {},
                    PhoneConfig phone = {})
    {
        llcp_ = std::make_shared<sim::rf::LlcpPeer>(sim::rf::LlcpPeerConfig{.symmDelay = Ms(20)});
        snep_ = std::make_shared<sim::rf::SnepPeer>(llcp_, config);
        snep_->ScriptAnswers(std::move(script));
        phone.protocol = PhoneProtocol::NfcDep;
        phone.llcp = llcp_;
        phone_ = std::make_shared<Phone>(phone);
        field_->PlaceInitiator(phone_, machine::Now() + Ms(50));
        return WaitFor([this] { return llcp_->LinkActive() && phone_->Record().llcpExchanges > 2; }, kLinkUpMs);
    }

    static bool WaitFor(const std::function<bool()>& condition, int64_t ms) { return WaitInVirtualTime(condition, ms); }

    const std::u16string kParametersKey = machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters";
    std::vector<std::pair<std::u16string, uint32_t>> settings_;
    std::shared_ptr<sim::rf::LlcpPeer> llcp_;
    std::shared_ptr<sim::rf::SnepPeer> snep_;
    std::shared_ptr<Phone> phone_;
};

TEST_F(TargetLlcpTest, ThePhoneLinksAsInitiatorAndItsDepartureEndsTheSession)
{
    void* arrived = Open(u"Subs\\DeviceArrived");
    void* departed = Open(u"Subs\\DeviceDeparted");
    app::nfp::PendingCall arrival(arrived, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    app::nfp::PendingCall departure(departed, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    ASSERT_TRUE(PlacePhone());
    const sim::rf::PhoneRecord activated = phone_->Record();
    ASSERT_GE(activated.atrRes.size(), 20u);
    EXPECT_EQ(Bytes(activated.atrRes.begin() + 17, activated.atrRes.begin() + 20), (Bytes{0x46, 0x66, 0x6D}))
        << "the reader's ATR_RES announces LLCP";
    EXPECT_EQ(llcp_->RemoteParameters(), (std::vector<uint8_t>{0x11, 100, 0x00, 250}))
        << "version 1.1, LTO 1 s and MIU 250 from the reader's general bytes";
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_ACTIVE);
    EXPECT_EQ(context_->worker.targetMode.sessionOwner, &context_->worker.deviceClient)
        << "the device's own binding owns the session it started";
    ASSERT_TRUE(arrival.Wait(kExchangeMs));
    EXPECT_EQ(arrival.Result().output, (Bytes{0xFF, 0, 0, 0, 1, 0, 0, 0})) << "a peer arrived";
    EXPECT_FALSE(departure.Completed());
    EXPECT_FALSE(llcp_->LinkTimedOut()) << "the reader answered every PDU within the phone's LTO";

    phone_->Leave();
    ASSERT_TRUE(departure.Wait(kExchangeMs));
    EXPECT_EQ(departure.Result().output, (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(WaitFor([this] { return context_->worker.targetMode.state == TGT_STATE_IDLE; }, kExchangeMs))
        << "the session ended: state " << context_->worker.targetMode.state;
    EXPECT_EQ(context_->worker.targetMode.sessionOwner, nullptr);
    EXPECT_FALSE(phone_->Record().failed);
    EXPECT_EQ(phone_->Record().lateAnswers, 0u) << "every answer within the response waiting time";

    // The reader listens again: the next phone links in a session of its own.
    app::nfp::PendingCall again(arrived, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    ASSERT_TRUE(PlacePhone());
    ASSERT_TRUE(again.Wait(kExchangeMs)) << "the second phone's arrival";
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_ACTIVE);
    for (void* handle : {arrived, departed})
        Close(handle);
}

// A reader tool's session with one phone, then the device's own: its binding starts the next session for the
// proximity side, on the defaults the tool restored.
TEST_F(TargetLlcpTest, AfterAToolsIsoDepSessionTheNextPhoneLinksForTheSubscriber)
{
    CLIENT_RECORD tool{};
    const Bytes key = {0x0A, 0x0B, 0x0C, 0x0D};
    // The tool's command: its reply code.
    const auto reply = [&](ULONG command, const Bytes& in) {
        UCHAR code = 0xEE;
        UCHAR out[512];
        ULONG length = 0;
        TGT_DispatchCommand(context_, &context_->worker.targetMode, command, in.empty() ? nullptr : in.data(),
                            ULONG(in.size()), &code, out, sizeof out, &length, &tool);
        return int(code);
    };
    ASSERT_EQ(reply(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x20}), TGT_REPLY_OK) << "NFC-A offering ISO-DEP";
    auto card = std::make_shared<Phone>();
    card->Send({0x00, 0xCA, 0x00, 0x00, 0x00});
    card->Deselect();
    field_->PlaceInitiator(card, machine::Now() + Ms(50));
    ASSERT_EQ(reply(16, Concat({{0x01, 0xD0, 0x07, 0x00, 0x00}, key})), TGT_REPLY_OK) << "activated within 2 s";
    EXPECT_EQ(reply(19, {0x01, 0xD0, 0x07, 0x00, 0x00, 0x02, 0x90, 0x00}), TGT_REPLY_DESELECTED);
    EXPECT_EQ(card->Record().answers, (std::vector<Bytes>{{0x90, 0x00}}));
    EXPECT_EQ(reply(18, key), TGT_REPLY_OK);
    EXPECT_EQ(reply(254, {}), TGT_REPLY_OK) << "the tool leaves the defaults behind";
    field_->RemoveInitiator(card);

    void* ndef = Open(u"Subs\\NDEF");
    ASSERT_TRUE(PlacePhone());
    EXPECT_EQ(context_->worker.targetMode.sessionOwner, &context_->worker.deviceClient);
    const Bytes message = MimeOfSize(200);
    snep_->Push(message);
    const app::nfp::Message got = app::nfp::NextMessage(ndef, 4 + 200, kExchangeMs);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.message, message);
    Close(ndef);
}

TEST_F(TargetLlcpTest, APublicationGoesToThePhonesServerAndIsTransmittedOnlyAfterSuccess)
{
    void* publication = Open(u"Pubs\\WindowsUri");
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, app::nfp::Utf16Bytes(u"http://reader.example/t"))), kOk);
    app::nfp::PendingCall transmitted(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    // The phone's server answers the first PUT Continue though it is whole: no Success, so not transmitted yet.
    ASSERT_TRUE(PlacePhone({}, {snep::kContinue}));
    ASSERT_TRUE(WaitFor([&] { return !snep_->ServerAnswers().empty(); }, kExchangeMs));
    EXPECT_FALSE(transmitted.Completed());
    ASSERT_TRUE(transmitted.Wait(kExchangeMs)) << "put again after the back-off";
    EXPECT_TRUE(transmitted.Result().ok) << transmitted.Result().error;
    const std::vector<uint8_t> answers = snep_->ServerAnswers();
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.front(), snep::kContinue);
    EXPECT_EQ(answers.back(), snep::kSuccess);
    ASSERT_FALSE(snep_->Messages().empty());
    EXPECT_EQ(snep_->Messages().back(), sim::ndef::Message({sim::ndef::UriRecord("http://reader.example/t")}));
    EXPECT_FALSE(phone_->Record().failed);
    Close(publication);
}

TEST_F(TargetLlcpTest, APhoneThatLeavesInTheMiddleOfItsPutDeliversNothingAndDeparts)
{
    void* departed = Open(u"Subs\\DeviceDeparted");
    void* ndef = Open(u"Subs\\NDEF");
    app::nfp::PendingCall departure(departed, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    app::nfp::PendingCall next(ndef, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 4 + 10240);
    ASSERT_TRUE(PlacePhone());
    // The phone's stack gives the link up a few PDUs into the ten kilobytes, and the phone goes.
    llcp_->InjectFault({.kind = sim::rf::LlcpPeerFault::Kind::LeaveAfter, .after = 6});
    snep_->Push(MimeOfSize(10240));
    ASSERT_TRUE(departure.Wait(kExchangeMs));
    EXPECT_TRUE(WaitFor([this] { return context_->worker.targetMode.state == TGT_STATE_IDLE; }, kExchangeMs))
        << "the session ended: state " << context_->worker.targetMode.state;
    EXPECT_EQ(snep_->Responses(), std::vector<uint8_t>{snep::kContinue}) << "it left after the first fragment";
    EXPECT_FALSE(next.Completed()) << "no part of the message was delivered";
    Close(ndef);
    EXPECT_TRUE(next.Wait(kExchangeMs)) << "the held request ends with its handle";
    Close(departed);
}

TEST_F(TargetLlcpTest, TheLastSubscriberGoingStopsTheLinkAndTheSession)
{
    void* ndef = Open(u"Subs\\NDEF");
    ASSERT_TRUE(PlacePhone());
    const unsigned exchanged = phone_->Record().llcpExchanges;
    Close(ndef);
    EXPECT_TRUE(WaitFor([this] { return context_->worker.targetMode.state == TGT_STATE_IDLE; }, kExchangeMs))
        << "the session ended: state " << context_->worker.targetMode.state;
    EXPECT_EQ(ReadUCharNoFence(&context_->llcp.llcpLinkWanted), 0);
    machine::Sleep100ns(Ms(1000));
    const unsigned after = phone_->Record().llcpExchanges;
    machine::Sleep100ns(Ms(1000));
    EXPECT_GT(after, exchanged);
    EXPECT_EQ(phone_->Record().llcpExchanges, after) << "nobody answers the phone any more";
}

struct PutCase
{
    const char* name;
    std::optional<uint32_t> readerMiu; // "1175", the MIU of the reader's SNEP server
    size_t length;
    std::vector<uint8_t> responses;
    const char16_t* subscription = u"Subs\\NDEF";
    bool payloadOnly = false; // a subscription of the record's type gets its payload
    PhoneConfig phone; // how it polls and activates
};

class TargetLlcpPutTest : public TargetLlcpTest, public testing::WithParamInterface<PutCase>
{
  protected:
    void SetUp() override
    {
        if (GetParam().readerMiu)
            settings_ = {{u"1175", *GetParam().readerMiu}};
        TargetLlcpTest::SetUp();
    }
};

TEST_P(TargetLlcpPutTest, ThePhonesPutReachesTheSubscriberWhole)
{
    const PutCase& c = GetParam();
    void* subscription = Open(c.subscription);
    ASSERT_TRUE(PlacePhone({.clientMiu = 248, .clientRw = 2}, {}, c.phone));
    const Bytes message = MimeOfSize(c.length);
    snep_->Push(message);
    const app::nfp::Message got = app::nfp::NextMessage(subscription, uint32_t(4 + c.length), kExchangeMs);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.message, c.payloadOnly ? Bytes(message.begin() + 9, message.end()) : message);
    ASSERT_TRUE(WaitFor([&] { return snep_->ClientDone(); }, kExchangeMs));
    EXPECT_EQ(snep_->Responses(), c.responses);
    EXPECT_FALSE(phone_->Record().failed);
    Close(subscription);
}

INSTANTIATE_TEST_SUITE_P(
    Fragments, TargetLlcpPutTest,
    testing::Values(PutCase{.name = "OneFragment", .length = 600, .responses = {snep::kSuccess}},
                    PutCase{.name = "ToASubscriberOfItsType",
                            .length = 300,
                            .responses = {snep::kSuccess},
                            .subscription = u"Subs\\WindowsMime.a/b",
                            .payloadOnly = true},
                    PutCase{.name = "CutToAnMiuOf128",
                            .readerMiu = 128,
                            .length = 600,
                            .responses = {snep::kContinue, snep::kSuccess}},
                    PutCase{.name = "TenKilobytes", .length = 10240, .responses = {snep::kContinue, snep::kSuccess}},
                    PutCase{.name = "OverNfcFAt212",
                            .length = 600,
                            .responses = {snep::kSuccess},
                            .phone = {.technology = sim::rf::Technology::Qantor, .rate = 2}},
                    PutCase{.name = "OverNfcFAt424",
                            .readerMiu = 128,
                            .length = 600,
                            .responses = {snep::kContinue, snep::kSuccess},
                            .phone = {.technology = sim::rf::Technology::Qantor, .rate = 3}},
                    PutCase{.name = "AfterAPslTo424",
                            .length = 2000,
                            .responses = {snep::kContinue, snep::kSuccess},
                            .phone = {.pslRate = 3}}),
    [](const testing::TestParamInfo<PutCase>& row) { return row.param.name; });

} // namespace

// Peer to peer end to end, in virtual time with the polling thread running: a simulated peer device with an SNEP
// client and server of its own on its LLCP stack meets the reader. Publications of the proximity device are PUT to
// the peer and reported transmitted only after its Success; the peer's PUTs reach the subscriptions whole; its
// departure is heard; a reader tool's escape send, receive and time-outs work beside the proximity side, each kept
// to its own side by the mode; SNEP's fragments follow the peer's MIU and its answers, and the reader's server
// answers every malformed request as SNEP says.
#include "proximity_stack_fixture.h"
#include "reader_state_wait.h"

#include "common/ioctl_codes.h"
#include "core/worker.h"
#include "pcsc/escape.h"
#include "proximity/p2p.h"

#include "sim/app/smartcard_app.h"
#include "sim/ndef/ndef_records.h"
#include "sim/rf/llcp_peer.h"
#include "sim/rf/nfc_dep_peer.h"
#include "sim/rf/nfc_dep_target.h"
#include "sim/rf/qantor_nfc_dep_target.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/snep_peer.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/type4_tag.h"

#include <optional>

namespace
{

namespace scard = app::scard;
namespace snep = sim::rf::snep;
using sim::rf::SnepPeerConfig;

constexpr uint32_t kEventSize = 8;
constexpr uint32_t kLinkUpMs = 5000;
constexpr uint32_t kExchangeMs = 4000;
constexpr ULONG kEscapeRoom = 11264;
constexpr size_t kTenKilobytes = 10240;

Bytes UriMessage(const std::string& uri)
{
    return sim::ndef::Message({sim::ndef::UriRecord(uri)});
}

// What an escape sub-command answered.
struct EscapeAnswer
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Bytes output;
};

using EscapeHandler = NTSTATUS (*)(PDEVICE_CONTEXT, const UCHAR*, ULONG, PUCHAR, ULONG, PULONG);

class P2pRoadTest : public ProximityStackTest
{
  protected:
    void SetUp() override
    {
        for (const auto& [name, value] : settings_)
            machine::TheRegistry().SetDword(kParametersKey, name, value);
        InstallParameters();
        for (const auto& [name, value] : settings_)
            ASSERT_TRUE(machine::TheRegistry().SetDword(kParametersKey, name, value));
        ProximityStackTest::SetUp();
    }

    void TearDown() override
    {
        if (scard_ != 0)
            scard::StopService();
        ProximityStackTest::TearDown();
    }

    // A reader tool through the smart-card service, which keeps the polling thread looking for cards and peers.
    void StartReaderTool()
    {
        ASSERT_EQ(scard::EstablishContext(&scard_), scard::kSuccess);
        int32_t listed = 0;
        const std::vector<std::u16string> readers = scard::ListReaders(scard_, &listed);
        ASSERT_EQ(readers.size(), 1u);
        WaitForReaderChange(scard_, readers[0], scard::kStateUnaware, 0);
    }

    // A peer with an SNEP client and server on the field; true once the reader's SNEP sockets are open for it.
    bool PlacePeer(SnepPeerConfig config = {}, std::vector<std::optional<uint8_t>> script = {})
    {
        llcp_ = std::make_shared<sim::rf::LlcpPeer>();
        peer_ = std::make_shared<sim::rf::SnepPeer>(llcp_, config);
        peer_->ScriptAnswers(std::move(script));
        llcp_->Attach(dep_);
        sim::rf::NfcDepConfig nfcDep;
        nfcDep.to = 12;
        nfcDep.peer = dep_;
        nfcDep.generalBytes = llcp_->GeneralBytes();
        if (qantorPeer_)
        {
            auto qantor = std::make_shared<sim::rf::QantorNfcDepTarget>(
                sim::rf::Idm{0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, nfcDep);
            qantor->SetPollSlot(0);
            target_ = qantor;
        }
        else
            target_ = std::make_shared<sim::rf::NfcDepTarget>(Bytes{0x08, 0x41, 0x42, 0x43}, nfcDep);
        field_->Place(target_);
        return WaitFor([this] { return SnepServerRegistered(); }, kLinkUpMs);
    }

    // The peer finds the reader's SNEP server by name.
    bool SnepServerRegistered()
    {
        if (!llcp_->LinkActive())
            return false;
        const uint8_t id = ++lookupId_;
        llcp_->Lookup(id, "urn:nfc:sn:snep");
        if (!WaitFor([&] { return llcp_->LookupResult(id).has_value(); }, 500))
            return false;
        return *llcp_->LookupResult(id) == snep::kServerSap;
    }

    static bool WaitFor(const std::function<bool()>& condition, int64_t ms)
    {
        for (int64_t waited = 0; waited <= ms; waited += 10)
        {
            if (condition())
                return true;
            machine::Sleep100ns(Ms(10));
        }
        return condition();
    }

    EscapeAnswer Escape(EscapeHandler handler, const Bytes& data, ULONG room = kEscapeRoom)
    {
        EscapeAnswer answer;
        std::vector<UCHAR> output(room);
        ULONG length = 0;
        answer.status = handler(context_, data.empty() ? nullptr : data.data(), ULONG(data.size()),
                                room == 0 ? nullptr : output.data(), room, &length);
        answer.output.assign(output.begin(), output.begin() + std::min<ULONG>(length, room));
        return answer;
    }

    // An escape command on a thread of the reader tool's own.
    struct Pending
    {
        machine::ThreadObject* thread = nullptr;
        EscapeAnswer answer;
    };
    void Start(Pending& pending, EscapeHandler handler, Bytes data, ULONG room = kEscapeRoom)
    {
        pending.thread = machine::StartThread(machine::CurrentProcess(), "reader tool",
                                              [this, &pending, handler, data, room] {
                                                  pending.answer = Escape(handler, data, room);
                                              });
    }
    static void Join(Pending& pending)
    {
        machine::JoinThread(pending.thread);
        machine::ReleaseThread(pending.thread);
        pending.thread = nullptr;
    }

    void StartEscape()
    {
        ASSERT_EQ(Escape(P2P_EscStart, {}).output, Bytes{P2P_ESC_OK});
    }

    void SetSendTimeout(ULONG ms)
    {
        Bytes data = {P2P_TIMEOUTS_SET, P2P_TIMEOUTS_SEND};
        for (int i = 0; i < 4; ++i)
            data.push_back(uint8_t(ms >> (8 * i)));
        ASSERT_EQ(Escape(P2P_EscTimeouts, data).output, Bytes{P2P_ESC_OK});
    }

    void SetMode(ULONG mode)
    {
        ASSERT_TRUE(machine::TheRegistry().SetDword(kParametersKey, u"1170", mode));
    }

    const std::u16string kParametersKey = machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters";
    std::vector<std::pair<std::u16string, uint32_t>> settings_;
    std::shared_ptr<sim::rf::NfcDepPeer> dep_ = std::make_shared<sim::rf::NfcDepPeer>();
    std::shared_ptr<sim::rf::LlcpPeer> llcp_;
    std::shared_ptr<sim::rf::SnepPeer> peer_;
    std::shared_ptr<sim::rf::Card> target_;
    scard::Context scard_ = 0;
    uint8_t lookupId_ = 0;
    bool qantorPeer_ = false; // the next peer answers as a Qantor card at 212 kbit/s, not as a Type A one
};

TEST_F(P2pRoadTest, APublishedUriIsPushedAndReportedTransmittedOnlyAfterSuccess)
{
    void* publication = Open(u"Pubs\\WindowsUri");
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, app::nfp::Utf16Bytes(u"http://peer.example/a"))), kOk);
    app::nfp::PendingCall transmitted(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    // The first PUT is answered Continue though it is one fragment: not taken, so not transmitted.
    ASSERT_TRUE(PlacePeer({}, {snep::kContinue}));
    ASSERT_TRUE(WaitFor([&] { return !peer_->ServerAnswers().empty(); }, kExchangeMs));
    EXPECT_FALSE(transmitted.Completed());
    ASSERT_TRUE(transmitted.Wait(kExchangeMs)) << "tried again after its back-off";
    EXPECT_TRUE(transmitted.Result().ok) << transmitted.Result().error;
    const std::vector<uint8_t> seen = peer_->ServerAnswers();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], snep::kContinue);
    EXPECT_EQ(seen.back(), snep::kSuccess);
    ASSERT_EQ(peer_->Messages().size(), 1u);
    EXPECT_EQ(peer_->Messages()[0], UriMessage("http://peer.example/a"));
    Close(publication);
}

TEST_F(P2pRoadTest, ThePeersTenKilobytesReachASubscriberWholeAndItsDepartureFollows)
{
    void* arrived = Open(u"Subs\\DeviceArrived");
    void* departed = Open(u"Subs\\DeviceDeparted");
    void* ndef = Open(u"Subs\\NDEF");
    app::nfp::PendingCall arrival(arrived, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    app::nfp::PendingCall departure(departed, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    ASSERT_TRUE(PlacePeer({.clientMiu = 248, .clientRw = 2}));
    ASSERT_TRUE(arrival.Wait(kExchangeMs));
    EXPECT_EQ(arrival.Result().output, (Bytes{0xFF, 0, 0, 0, 1, 0, 0, 0})) << "a peer arrived";

    const Bytes message = MimeOfSize(kTenKilobytes);
    peer_->Push(message);
    const app::nfp::Message got = app::nfp::NextMessage(ndef, uint32_t(4 + kTenKilobytes), kExchangeMs);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.message, message);
    EXPECT_EQ(peer_->Responses(), (std::vector<uint8_t>{snep::kContinue, snep::kSuccess}));
    EXPECT_FALSE(departure.Completed());

    field_->Remove(target_);
    ASSERT_TRUE(departure.Wait(kExchangeMs));
    EXPECT_EQ(departure.Result().output, (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0}));
    for (void* handle : {arrived, departed, ndef})
        Close(handle);
}

// Phone to phone with only a proximity application: with no smart-card client the device's own record owns the
// field, and the first peer found is activated for its link all the same (a peer reported once, even unlinked,
// would leave the record in a card state: each kind of peer is the device's first).
class P2pAloneTest : public P2pRoadTest, public testing::WithParamInterface<bool>
{
};

TEST_P(P2pAloneTest, TheFirstPeerLinksWhileOnlyProximityClientsWatch)
{
    scard::StopService();
    void* ndef = Open(u"Subs\\NDEF");
    qantorPeer_ = GetParam();
    ASSERT_TRUE(PlacePeer());
    const Bytes message = UriMessage("http://alone.example/");
    peer_->Push(message);
    const app::nfp::Message got = app::nfp::NextMessage(ndef, 1024, kExchangeMs);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.message, message);
    Close(ndef);
}

INSTANTIATE_TEST_SUITE_P(Peers, P2pAloneTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) { return row.param ? "Qantor" : "TypeA"; });

// A process with a reader tool's private handle beside its subscription: its proximity requests come with the
// ordinary record, and the tool's peer-to-peer escapes wait for the peer while the link stands.
TEST_F(P2pRoadTest, AReaderToolsPrivateHandleKeepsNeitherSideFromThePeer)
{
    const app::OpenResult tool = app::Open(InterfacePath() + u"\\0");
    ASSERT_NE(tool.handle, nullptr) << tool.error;
    const auto toolEscape = [&](const Bytes& command, uint32_t room = 2) {
        const app::IoctlResult result =
            app::Control(tool.handle, IOCTL_RW_ESCAPE, Concat({Bytes{ESC_CLASS_PEER_TO_PEER}, command}), room);
        EXPECT_TRUE(result.ok) << result.error;
        return result.output;
    };
    void* ndef = Open(u"Subs\\NDEF");
    ASSERT_TRUE(PlacePeer());

    app::nfp::PendingCall next(ndef, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 1024);
    const Bytes pushed = UriMessage("http://tool.example/in");
    peer_->Push(pushed);
    ASSERT_TRUE(next.Wait(kExchangeMs)) << "a request held while the link stands gets the peer's message";
    ASSERT_TRUE(next.Result().ok) << next.Result().error;
    EXPECT_EQ(next.Result().output, Concat({Bytes{0xFF, 0, 0, 0}, pushed}));
    EXPECT_TRUE(app::nfp::NextMessage(ndef, 1024, 500).timedOut) << "one that nothing comes to ends with its cancel";

    // The tool's send and receive wait for the peer without the reader's turn: the polling thread carries them.
    ASSERT_EQ(toolEscape({ESC_P2P_START}), Bytes{P2P_ESC_OK});
    const Bytes sent = UriMessage("http://tool.example/out");
    EXPECT_EQ(toolEscape(Concat({Bytes{ESC_P2P_SEND}, sent})), Bytes{P2P_ESC_OK});
    EXPECT_EQ(peer_->Messages(), std::vector<Bytes>{sent});
    ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs));
    peer_->Push(pushed);
    EXPECT_EQ(toolEscape({ESC_P2P_RECEIVE, P2P_TNF_ANY}, 1024), Concat({Bytes{P2P_ESC_OK}, pushed}));
    app::Close(tool.handle);
    Close(ndef);
}

struct FragmentCase
{
    const char* name;
    size_t length;
    uint16_t peerMiu = 128;
    std::vector<std::optional<uint8_t>> script;
    std::vector<size_t> fragments;
    Bytes reply;
};

TEST_F(P2pRoadTest, AnEscapeSendIsCutToThePeersMiuAndAnsweredByItsResponses)
{
    StartReaderTool();
    StartEscape();
    SetSendTimeout(5000);
    const FragmentCase cases[] = {
        {.name = "100 bytes, MIU 128: one fragment", .length = 100, .fragments = {106}, .reply = {P2P_ESC_OK}},
        {.name = "300 bytes: 128, 128 and 50", .length = 300, .fragments = {128, 128, 50}, .reply = {P2P_ESC_OK}},
        {.name = "250 bytes: two full fragments", .length = 250, .fragments = {128, 128}, .reply = {P2P_ESC_OK}},
        {.name = "Success after the first of three",
         .length = 300,
         .script = {snep::kSuccess},
         .fragments = {128},
         .reply = {P2P_ESC_SNEP_ERROR, snep::kSuccess}},
        {.name = "Continue to a single fragment",
         .length = 100,
         .script = {snep::kContinue},
         .fragments = {106},
         .reply = {P2P_ESC_SNEP_ERROR, snep::kContinue}},
        {.name = "Excess Data", .length = 100, .script = {snep::kExcessData}, .fragments = {106},
         .reply = {P2P_ESC_SNEP_ERROR, snep::kExcessData}},
        {.name = "Reject after the first fragment", .length = 300, .script = {snep::kReject}, .fragments = {128},
         .reply = {P2P_ESC_SNEP_ERROR, snep::kReject}},
        {.name = "no answer", .length = 100, .script = {std::nullopt}, .fragments = {106},
         .reply = {P2P_ESC_TIMED_OUT}},
        {.name = "a large MIU: one fragment", .length = 2000, .peerMiu = 2175, .fragments = {2006},
         .reply = {P2P_ESC_OK}},
    };
    for (const FragmentCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        field_->RemoveAll();
        machine::Sleep100ns(Ms(1500));
        ASSERT_TRUE(PlacePeer({.serverMiu = c.peerMiu}));
        peer_->ScriptAnswers(c.script);
        const Bytes message = MimeOfSize(c.length);
        const EscapeAnswer answer = Escape(P2P_EscSend, message);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.output, c.reply);
        EXPECT_EQ(peer_->FragmentSizes(), c.fragments);
        if (c.reply == Bytes{P2P_ESC_OK})
        {
            EXPECT_EQ(peer_->Messages(), std::vector<Bytes>{message});
        }
    }
}

struct ServerCase
{
    const char* name;
    Bytes request;
    std::vector<uint8_t> responses;
    bool delivered = false;
};

TEST_F(P2pRoadTest, TheReadersServerAnswersEveryRequestAsSnepSays)
{
    StartReaderTool();
    StartEscape();
    const Bytes ndef = UriMessage("http://server.example/");
    const ServerCase cases[] = {
        {.name = "a whole PUT", .request = snep::Message(snep::kPut, ndef), .responses = {snep::kSuccess},
         .delivered = true},
        {.name = "shorter than a header", .request = {0x10, 0x02, 0x00, 0x00}, .responses = {snep::kBadRequest}},
        {.name = "version 2.0", .request = snep::Message(snep::kPut, ndef, 0x20),
         .responses = {snep::kUnsupportedVersion}},
        {.name = "version 1.5 is served", .request = snep::Message(snep::kPut, ndef, 0x15),
         .responses = {snep::kSuccess}, .delivered = true},
        {.name = "10,241 bytes announced", .request = snep::Message(snep::kPut, 10241, {}),
         .responses = {snep::kExcessData}},
        {.name = "a GET", .request = snep::Message(snep::kGet, ndef), .responses = {snep::kNotImplemented}},
        {.name = "a response as a request", .request = snep::Message(snep::kSuccess, Bytes{}), .responses = {}},
        {.name = "more than announced", .request = snep::Message(snep::kPut, 2, ndef), .responses = {snep::kReject}},
        {.name = "an empty PUT", .request = snep::Message(snep::kPut, Bytes{}), .responses = {snep::kSuccess}},
    };
    ASSERT_TRUE(PlacePeer());
    for (const ServerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Pending receive;
        Start(receive, P2P_EscReceive, {P2P_TNF_ANY});
        peer_->PushRaw(c.request);
        ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs)) << "the connection ends";
        Join(receive);
        EXPECT_EQ(peer_->Responses(), c.responses);
        EXPECT_EQ(receive.answer.status, STATUS_SUCCESS);
        if (c.delivered)
            EXPECT_EQ(receive.answer.output, Concat({Bytes{P2P_ESC_OK}, ndef}));
        else
            EXPECT_NE(receive.answer.output.at(0), P2P_ESC_OK) << "nothing reaches the receiver";
    }
}

struct SocketCase
{
    const char* name;
    uint32_t miu;
    uint32_t rw;
    bool opens;
};

class P2pServerSocketTest : public P2pRoadTest, public testing::WithParamInterface<SocketCase>
{
  protected:
    void SetUp() override
    {
        settings_ = {{u"1175", GetParam().miu}, {u"1176", GetParam().rw}};
        P2pRoadTest::SetUp();
    }
};

TEST_P(P2pServerSocketTest, TheServerSocketOpensOnlyWhenItsWindowFitsItsBuffer)
{
    StartReaderTool();
    StartEscape();
    EXPECT_EQ(PlacePeer(), GetParam().opens);
    EXPECT_TRUE(llcp_->LinkActive()) << "the link itself stands";
}

INSTANTIATE_TEST_SUITE_P(Settings, P2pServerSocketTest,
                         testing::Values(SocketCase{"defaults", 1984, 3, true},
                                         SocketCase{"2175 x 15 is past the buffer", 2175, 15, false},
                                         SocketCase{"2175 x 4 fits", 2175, 4, true}),
                         [](const testing::TestParamInfo<SocketCase>& row) {
                             return row.param.rw == 3 ? "Defaults" : row.param.rw == 15 ? "PastTheBuffer" : "Fits";
                         });

TEST_F(P2pRoadTest, TheModeKeepsEachReceiverToItsOwnSide)
{
    StartReaderTool();
    StartEscape();
    void* ndef = Open(u"Subs\\NDEF");
    ASSERT_TRUE(PlacePeer());
    const Bytes first = UriMessage("http://mode.example/1");
    const Bytes second = UriMessage("http://mode.example/2");

    // Mode 1: proximity only; a waiting escape receiver never gets it.
    SetMode(P2P_MODE_PROXIMITY_ONLY);
    Pending receive;
    Start(receive, P2P_EscReceive, {P2P_TNF_ANY});
    peer_->Push(first);
    const app::nfp::Message got = app::nfp::NextMessage(ndef, 1024, kExchangeMs);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.message, first);
    Join(receive);
    EXPECT_EQ(receive.answer.output, Bytes{P2P_ESC_TIMED_OUT});

    // Mode 2: escape only; the subscription never sees it.
    SetMode(P2P_MODE_ESCAPE_ONLY);
    ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs));
    Start(receive, P2P_EscReceive, {P2P_TNF_ANY});
    peer_->Push(second);
    Join(receive);
    EXPECT_EQ(receive.answer.output, Concat({Bytes{P2P_ESC_OK}, second}));
    EXPECT_TRUE(app::nfp::NextMessage(ndef, 1024, 500).timedOut);

    // Mode 0: both, and a copy waits for a later escape receive.
    SetMode(P2P_MODE_BOTH);
    ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs));
    peer_->Push(first);
    const app::nfp::Message both = app::nfp::NextMessage(ndef, 1024, kExchangeMs);
    ASSERT_TRUE(both.ok) << both.error;
    EXPECT_EQ(Escape(P2P_EscReceive, {P2P_TNF_ANY}).output, Concat({Bytes{P2P_ESC_OK}, first}));
    Close(ndef);
}

TEST_F(P2pRoadTest, AnEscapeReceiveFiltersKeepsWhatDoesNotFitAndTakesAHeldMessage)
{
    StartReaderTool();
    StartEscape();
    ASSERT_TRUE(PlacePeer());
    const Bytes uri = UriMessage("http://filter.example/");
    const Bytes mime = MimeOfSize(40);

    // TNF 2 with a type ignores the URI (TNF 1); the MIME record that follows is taken.
    Pending receive;
    Start(receive, P2P_EscReceive, Concat({Bytes{2}, Ascii("a/b")}));
    peer_->Push(uri);
    ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs));
    peer_->Push(mime);
    Join(receive);
    EXPECT_EQ(receive.answer.output, Concat({Bytes{P2P_ESC_OK}, mime}));

    // A message that came while nobody waited is held: a later receive gets it at once. With too little room it is
    // kept and the room needed comes back.
    ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs));
    peer_->Push(uri);
    ASSERT_TRUE(WaitFor([&] { return peer_->ClientDone(); }, kExchangeMs));
    machine::Sleep100ns(Ms(100));
    EXPECT_EQ(Escape(P2P_EscReceive, {2}).output, Bytes{P2P_ESC_TIMED_OUT}) << "not of TNF 2";
    const EscapeAnswer small = Escape(P2P_EscReceive, {1}, 8);
    EXPECT_EQ(small.status, STATUS_INVALID_PARAMETER);
    const ULONG needed = ULONG(uri.size() + 1);
    EXPECT_EQ(small.output, (Bytes{uint8_t(needed), uint8_t(needed >> 8), 0, 0}));
    EXPECT_EQ(Escape(P2P_EscReceive, {1}).output, Concat({Bytes{P2P_ESC_OK}, uri}));
}

TEST_F(P2pRoadTest, ASendAndAReceiveAtOnceCompleteEachWithItsOwnResult)
{
    StartReaderTool();
    StartEscape();
    ASSERT_TRUE(PlacePeer());
    const Bytes out = MimeOfSize(600);
    const Bytes in = UriMessage("http://both.example/");
    Pending receive, send;
    Start(receive, P2P_EscReceive, {P2P_TNF_ANY});
    Start(send, P2P_EscSend, out);
    peer_->Push(in);
    Join(send);
    Join(receive);
    EXPECT_EQ(send.answer.output, Bytes{P2P_ESC_OK});
    EXPECT_EQ(receive.answer.output, Concat({Bytes{P2P_ESC_OK}, in}));
    EXPECT_EQ(peer_->Messages(), std::vector<Bytes>{out});
}

TEST_F(P2pRoadTest, EscapeTimeOutsAnswerAsSetAndSendsCheckTheirLength)
{
    StartReaderTool();
    StartEscape();
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_GET, P2P_TIMEOUTS_RECEIVE}).output,
              (Bytes{P2P_ESC_OK, 0xE8, 0x03, 0, 0}));
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_SET, P2P_TIMEOUTS_RECEIVE, 0x10, 0x27, 0, 0}).output,
              Bytes{P2P_ESC_OK});
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_GET, P2P_TIMEOUTS_RECEIVE}).output,
              (Bytes{P2P_ESC_OK, 0x10, 0x27, 0, 0}));
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_GET, P2P_TIMEOUTS_SEND}, 4).output, Bytes{P2P_ESC_BAD_ARGUMENT});
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_SET, P2P_TIMEOUTS_SEND, 0, 0, 0, 0}).output,
              Bytes{P2P_ESC_BAD_ARGUMENT}) << "zero";
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_SET, P2P_TIMEOUTS_SEND, 1}).output, Bytes{P2P_ESC_BAD_ARGUMENT});
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_SET, P2P_TIMEOUTS_BOTH}).output, Bytes{P2P_ESC_OK});
    EXPECT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_GET, P2P_TIMEOUTS_RECEIVE}).output,
              (Bytes{P2P_ESC_OK, 0xE8, 0x03, 0, 0}));
    EXPECT_EQ(Escape(P2P_EscTimeouts, {2, P2P_TIMEOUTS_SEND}).output, Bytes{P2P_ESC_BAD_ARGUMENT});

    EXPECT_EQ(Escape(P2P_EscSend, MimeOfSize(10241)).output, Bytes{P2P_ESC_BAD_ARGUMENT});
    EXPECT_EQ(Escape(P2P_EscStop, {}).output, Bytes{P2P_ESC_OK});
    EXPECT_EQ(Escape(P2P_EscSend, MimeOfSize(20)).output, Bytes{P2P_ESC_FAILED}) << "escape mode off";
    EXPECT_EQ(Escape(P2P_EscReceive, {P2P_TNF_ANY}).output, Bytes{P2P_ESC_FAILED});
}

TEST_F(P2pRoadTest, AWaitingReceiveEndsWhenTheReaderIsRemovedAndNothingStaysInThePool)
{
    StartReaderTool();
    StartEscape();
    ASSERT_EQ(Escape(P2P_EscTimeouts, {P2P_TIMEOUTS_SET, P2P_TIMEOUTS_RECEIVE, 0x60, 0xEA, 0, 0}).output,
              Bytes{P2P_ESC_OK});
    ASSERT_TRUE(PlacePeer());
    Pending receive;
    Start(receive, P2P_EscReceive, {P2P_TNF_ANY});
    machine::Sleep100ns(Ms(200));
    scard::StopService();
    scard_ = 0;
    ASSERT_TRUE(machine::pnp::SurpriseRemove(device_).ok());
    Join(receive);
    EXPECT_EQ(receive.answer.output, Bytes{P2P_ESC_FAILED});
}

// Cards one after another on one device: each is activated as its kind needs and reported as what it is, whoever
// owns the field, so nothing of the card before is left to the next one's activation. A smart-card client that owns
// the field goes back to waiting for a card (4) when each card leaves.
enum class Visitor
{
    Type2Tag,
    Type3Tag,
    Type4Tag,
    Peer,
};

struct CardSequence
{
    const char* name;
    bool smartcardClient; // the smart-card service watches the reader, and its client owns the field
    bool qantorPeer;      // the peers answer as Qantor targets at 212 kbit/s
    std::vector<Visitor> cards;
};

void PrintTo(const CardSequence& row, std::ostream* out)
{
    *out << row.name;
}

class P2pCardSequenceTest : public P2pRoadTest, public testing::WithParamInterface<CardSequence>
{
  protected:
    static constexpr uint32_t kArrivedTag = 0;
    static constexpr uint32_t kArrivedPeer = 1;
    static constexpr uint32_t kGoneMs = 10000;

    // The field's owner: the smart-card client, or the device's own record while proximity clients alone watch.
    ULONG OwnerState()
    {
        DRV_AcquireDeviceMutex(context_);
        const ULONG state = NFP_GetRfOwner(context_, FALSE)->state;
        DRV_ReleaseDeviceMutex(context_);
        return state;
    }

    static std::shared_ptr<sim::rf::Card> Tag(Visitor kind, const Bytes& message)
    {
        const Bytes uid = {0x04, 0x51, 0x62, 0x73, 0x04, 0x15, 0x26};
        if (kind == Visitor::Type2Tag)
        {
            auto tag = std::make_shared<sim::rf::Type2Tag>(uid);
            tag->SetNdef(message);
            return tag;
        }
        if (kind == Visitor::Type3Tag)
            return sim::rf::MakeQantorNdefTag(message);
        sim::rf::Type4Tag tag(uid, {.maxNdefSize = 0x0100});
        tag.SetNdef(message);
        return tag.Card();
    }
};

TEST_P(P2pCardSequenceTest, ATagAPeerAndATagAgainAreEachActivatedAndReported)
{
    if (!GetParam().smartcardClient)
        scard::StopService();
    qantorPeer_ = GetParam().qantorPeer;
    void* arrived = Open(u"Subs\\DeviceArrived");
    void* departed = Open(u"Subs\\DeviceDeparted");
    void* ndef = Open(u"Subs\\NDEF");
    int step = 0;
    for (const Visitor kind : GetParam().cards)
    {
        SCOPED_TRACE("card " + std::to_string(++step));
        const Bytes message = UriMessage("http://card" + std::to_string(step) + ".example/");
        app::nfp::PendingCall arrival(arrived, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
        app::nfp::PendingCall departure(departed, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
        app::nfp::PendingCall received(ndef, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 1024);
        std::shared_ptr<sim::rf::Card> card;
        if (kind == Visitor::Peer)
        {
            ASSERT_TRUE(PlacePeer()) << "the peer links";
            card = target_;
            peer_->Push(message);
        }
        else
        {
            card = Tag(kind, message);
            field_->Place(card);
        }
        ASSERT_TRUE(arrival.Wait(kExchangeMs));
        ASSERT_TRUE(arrival.Result().ok) << arrival.Result().error;
        const uint8_t what = kind == Visitor::Peer ? kArrivedPeer : kArrivedTag;
        EXPECT_EQ(arrival.Result().output, (Bytes{0xFF, 0, 0, 0, what, 0, 0, 0}));
        ASSERT_TRUE(received.Wait(kExchangeMs)) << "the tag is read, or the peer's PUT taken";
        ASSERT_TRUE(received.Result().ok) << received.Result().error;
        EXPECT_EQ(received.Result().output, Concat({Bytes{0xFF, 0, 0, 0}, message}));
        EXPECT_FALSE(departure.Completed());

        field_->Remove(card);
        ASSERT_TRUE(departure.Wait(kGoneMs));
        EXPECT_EQ(departure.Result().output, (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0}));
        if (GetParam().smartcardClient)
        {
            EXPECT_EQ(OwnerState(), ULONG(CLIENT_STATE_NO_CARD)) << "the smart-card client waits for a card again";
        }
    }
    for (void* handle : {arrived, departed, ndef})
        Close(handle);
}

const CardSequence kCardSequences[] = {
    {.name = "ProximityClientsOnly",
     .smartcardClient = false,
     .qantorPeer = false,
     .cards = {Visitor::Type4Tag, Visitor::Peer, Visitor::Type2Tag, Visitor::Peer, Visitor::Type4Tag}},
    {.name = "SmartcardClient",
     .smartcardClient = true,
     .qantorPeer = false,
     .cards = {Visitor::Type4Tag, Visitor::Peer, Visitor::Type2Tag, Visitor::Peer, Visitor::Type4Tag}},
    {.name = "QantorProximityClientsOnly",
     .smartcardClient = false,
     .qantorPeer = true,
     .cards = {Visitor::Type3Tag, Visitor::Peer, Visitor::Type3Tag}},
    {.name = "QantorSmartcardClient",
     .smartcardClient = true,
     .qantorPeer = true,
     .cards = {Visitor::Type3Tag, Visitor::Peer, Visitor::Type3Tag}},
    {.name = "PeerAfterPeer",
     .smartcardClient = false,
     .qantorPeer = false,
     .cards = {Visitor::Peer, Visitor::Peer, Visitor::Type2Tag, Visitor::Peer, Visitor::Peer}},
};

INSTANTIATE_TEST_SUITE_P(Owners, P2pCardSequenceTest, testing::ValuesIn(kCardSequences),
                         [](const testing::TestParamInfo<CardSequence>& row) { return std::string(row.param.name); });

} // namespace

namespace
{

struct RecordCase
{
    const char* name;
    Bytes message;
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR tnf = 0;
    ULONG typeLength = 0;
    ULONG payloadLength = 0;
    ULONG recordSize = 0;
};

TEST(P2pRecordTest, TheFirstRecordsHeaderIsReadWithinTheMessage)
{
    const RecordCase cases[] = {
        {.name = "short record", .message = {0xD1, 0x01, 0x02, 'U', 0x01, 'a'}, .tnf = 1, .typeLength = 1,
         .payloadLength = 2, .recordSize = 6},
        {.name = "long record", .message = {0xC2, 0x01, 0, 0, 0, 1, 'x', 'y'}, .tnf = 2, .typeLength = 1,
         .payloadLength = 1, .recordSize = 8},
        {.name = "with an ID", .message = {0xD9, 0x01, 0x01, 0x02, 'T', 'i', 'd', 'p'}, .tnf = 1, .typeLength = 1,
         .payloadLength = 1, .recordSize = 8},
        {.name = "two bytes", .message = {0xD1, 0x01}, .status = STATUS_DATA_ERROR},
        {.name = "a payload past the end", .message = {0xD1, 0x01, 0x09, 'U', 0x01}, .status = STATUS_DATA_ERROR},
        {.name = "a long length cut short", .message = {0xC1, 0x01, 0x00}, .status = STATUS_DATA_ERROR},
        {.name = "a length of 4 GB", .message = {0xC1, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 'U'},
         .status = STATUS_DATA_ERROR},
    };
    for (const RecordCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        UCHAR tnf = 0xAA;
        ULONG typeLength = 0, payloadLength = 0, recordSize = 0;
        const UCHAR *type = nullptr, *payload = nullptr;
        ASSERT_EQ(P2P_ParseNdefRecord(c.message.data(), &tnf, &typeLength, &type, &payloadLength, &payload,
                                      &recordSize, ULONG(c.message.size())),
                  c.status);
        if (c.status != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(tnf, c.tnf);
        EXPECT_EQ(typeLength, c.typeLength);
        EXPECT_EQ(payloadLength, c.payloadLength);
        EXPECT_EQ(recordSize, c.recordSize);
        EXPECT_EQ(payload + payloadLength, c.message.data() + recordSize);
    }
}

struct FilterCase
{
    const char* name;
    UCHAR tnf;
    std::string type;
    Bytes message;
    bool matches;
};

TEST(P2pRecordTest, TheReceiveFilterTakesTnfAndTypeWithExternalTypesFolded)
{
    const Bytes uri = {0xD1, 0x01, 0x02, 'U', 0x01, 'a'};
    const Bytes mime = {0xD2, 0x03, 0x01, 'a', '/', 'b', 'x'};
    const Bytes external = {0xD4, 0x05, 0x01, 'a', '.', 'B', ':', 'c', 'x'};
    const FilterCase cases[] = {
        {"any TNF, no type: the first message", 0xFF, "", uri, true},
        {"TNF 2 with a type ignores TNF 1", 2, "a/b", uri, false},
        {"TNF 2 with its type", 2, "a/b", mime, true},
        {"TNF 2, the type in other case: bytes compared", 2, "A/B", mime, false},
        {"an external type in other case", 4, "A.b:C", external, true},
        {"a type of another length", 2, "a/bc", mime, false},
        {"TNF alone", 1, "", uri, true},
        {"a message that does not parse", 0xFF, "", Bytes{0xD1}, false},
    };
    for (const FilterCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto p2p = std::make_unique<P2P_STATE>();
        p2p->filterTnf = c.tnf;
        p2p->filterTypeLength = ULONG(c.type.size());
        std::copy(c.type.begin(), c.type.end(), p2p->filterType);
        EXPECT_EQ(P2P_FilterMatches(p2p.get(), c.message.data(), ULONG(c.message.size())) != FALSE, c.matches);
    }
}

} // namespace

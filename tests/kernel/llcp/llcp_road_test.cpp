// The LLCP link end to end, in virtual time: the reader polls a simulated peer device whose own LLCP stack announces
// its parameters in ATR_RES, the link comes up as initiator, the polling thread keeps it alive with SYMM within both
// sides' link time-outs, and applications' requests (threads of their own) discover services, exchange datagrams,
// connect by name and by SAP, move 10 KB each way under flow control, meet a busy peer, disconnect, and see the link
// go down with their sockets when the peer falls silent.
#include "background_call.h"
#include "llcp_peer_fixture.h"
#include "llcp_test_stack.h"

#include "core/worker.h"
#include "proximity/llcp.h"

#include "machine/objects.h"
#include "sim/rf/card_field.h"
#include "sim/rf/llcp_peer.h"
#include "sim/rf/nfc_dep_peer.h"
#include "sim/rf/nfc_dep_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::LlcpPeerFault;
using sim::rf::LlcpService;

constexpr uint8_t kEchoSap = 16;
constexpr uint8_t kSinkSap = 17;
constexpr uint8_t kDatagramEchoSap = 18;
constexpr uint8_t kBusySap = 19;
constexpr uint8_t kRefuseSap = 20;
constexpr uint8_t kPeerClientSap = 40;
constexpr size_t kTenKilobytes = 10 * 1024;
// The driver's own link time-out and MIU, from its general bytes.
constexpr int64_t kDriverLtoMs = 1000;
constexpr USHORT kDriverLinkMiu = 250;

Bytes Pattern(size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 31 + seed + (i >> 8));
    return bytes;
}

// An application's socket: its record and buffer, as the escape side keeps them.
struct AppSocket
{
    LLCP_SOCKET record = {};
    std::vector<UCHAR> buffer;
    UCHAR sap = 0;
};

class LlcpRoadTest : public LlcpPeerTest
{
  protected:
    void TearDown() override
    {
        for (AppSocket* socket : open_)
            LLCP_CloseSocket(Llc(), socket->sap);
        LlcpPeerTest::TearDown();
    }

    PLLCP_LLC Llc() const { return context_->llcp.llcpLlc; }
    PLLCP_LINK Link() const { return context_->llcp.llcpLink; }

    // The link wanted, as the escape side's start has it, and a peer with the services on the field; true once the
    // link is up.
    bool PlacePeer(sim::rf::LlcpPeerConfig config = {})
    {
        peer_ = std::make_shared<sim::rf::LlcpPeer>(config);
        peer_->AddService({.sap = kEchoSap, .name = "urn:nfc:sn:echo", .kind = LlcpService::Kind::Echo, .miu = 248,
                           .rw = 4});
        peer_->AddService({.sap = kSinkSap, .name = "urn:nfc:sn:sink", .kind = LlcpService::Kind::Sink,
                           .miu = sinkMiu_, .rw = sinkRw_});
        peer_->AddService({.sap = kDatagramEchoSap, .name = "urn:nfc:sn:dgram", .kind = LlcpService::Kind::Echo,
                           .connectionless = true});
        peer_->AddService({.sap = kBusySap, .name = "urn:nfc:sn:busy", .kind = LlcpService::Kind::Busy,
                           .busyExchanges = 5});
        peer_->AddService({.sap = kRefuseSap, .name = "urn:nfc:sn:refuse", .kind = LlcpService::Kind::Refuse,
                           .dmReason = 0x21});
        LLCP_DepSetGeneralBytes(context_->llcp.llcpBinding, TRUE);
        WriteUCharNoFence(&context_->llcp.llcpLinkWanted, 1);
        placedAt_ = machine::Now();
        PlacePeerOnField();
        return WaitFor([this] { return WRK_GetLlcpLinkState(context_) != FALSE; }, 5000);
    }

    static bool WaitFor(const std::function<bool()>& condition, int64_t ms) { return WaitInVirtualTime(condition, ms); }

    AppSocket& Open(ULONG type, ULONG kind, const char* name = nullptr, USHORT miu = 128, UCHAR rw = 1,
                    BOOLEAN autoAccept = FALSE)
    {
        sockets_.push_back(std::make_unique<AppSocket>());
        AppSocket& s = *sockets_.back();
        s.buffer.resize(size_t(miu) * (rw != 0 ? rw : 1) + kDriverLinkMiu);
        s.record.buffer = s.buffer.data();
        s.record.bufferCapacity = USHORT(s.buffer.size());
        const LLCP_NAME_RECORD record = name != nullptr ? Name(name) : LLCP_NAME_RECORD{};
        EXPECT_EQ(LLCP_OpenSocket(Llc(), type, kind, name != nullptr ? &record : nullptr, autoAccept, miu, rw,
                                  &s.record, &s.sap),
                  LLCP_OK);
        open_.push_back(&s);
        return s;
    }

    Bytes Receive(AppSocket& s, size_t total, ULONG timeoutMs = 2000)
    {
        Bytes got;
        std::vector<UCHAR> buffer(s.buffer.size());
        while (got.size() < total)
        {
            ULONG length = 0;
            const LONG result = LLCP_Receive(Llc(), s.sap, ULONG(buffer.size()), timeoutMs, buffer.data(), &length);
            EXPECT_EQ(result, LLCP_OK) << "after " << got.size() << " bytes";
            if (result != LLCP_OK)
                break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + length);
        }
        return got;
    }

    LONG SendAll(AppSocket& s, const Bytes& data, size_t piece)
    {
        for (size_t at = 0; at < data.size(); at += piece)
        {
            const size_t n = std::min(piece, data.size() - at);
            LONG result = LLCP_ERR_WINDOW_FULL;
            for (int attempt = 0; attempt < 200 && result == LLCP_ERR_WINDOW_FULL; ++attempt)
            {
                result = LLCP_Send(Llc(), 0, s.sap, data.data() + at, ULONG(n), 2000);
                if (result == LLCP_ERR_WINDOW_FULL)
                    machine::Sleep100ns(Ms(10));
            }
            if (result != LLCP_OK)
                return result;
        }
        return LLCP_OK;
    }

    // A receive of an application on a thread of its own.
    struct Request
    {
        BackgroundCall call;
        LONG result = -1;
        Bytes data;
    };
    void StartReceive(Request& request, AppSocket& s, ULONG timeoutMs)
    {
        PLLCP_LLC llc = Llc();
        request.call.Start("llcp receive", [&request, &s, llc, timeoutMs] {
            std::vector<UCHAR> buffer(s.buffer.size());
            ULONG length = 0;
            request.result = LLCP_Receive(llc, s.sap, ULONG(buffer.size()), timeoutMs, buffer.data(), &length);
            request.data.assign(buffer.begin(), buffer.begin() + length);
        });
    }
    static void Join(Request& request) { request.call.Join(); }

    std::vector<std::unique_ptr<AppSocket>> sockets_;
    std::vector<AppSocket*> open_;
    int64_t placedAt_ = 0;
    USHORT sinkMiu_ = 128;
    UCHAR sinkRw_ = 1;
};

TEST_F(LlcpRoadTest, LinkComesUpAndSymmKeepsItAliveWithinBothLinkTimeOuts)
{
    sim::rf::LlcpPeerConfig config;
    config.lto = 50;                // the peer answers within 500 ms
    config.symmDelay = Ms(200);     // and holds a SYMM answer 200 ms
    ASSERT_TRUE(PlacePeer(config));
    EXPECT_LE(machine::Now() - placedAt_, Ms(ReadULongNoFence(&context_->worker.pollIntervalMs) + 300));

    // Each side has the other's parameters.
    const std::vector<uint8_t> seen = peer_->RemoteParameters();
    EXPECT_EQ(seen[0], 0x11);
    EXPECT_EQ(seen[1], 0x64) << "the driver's LTO: 1,000 ms";
    EXPECT_EQ((seen[2] << 8) | seen[3], kDriverLinkMiu);
    USHORT miu = 0, lto = 0;
    LLCP_GetLinkParameters(Link(), LLCP_SIDE_REMOTE, nullptr, &miu, nullptr, &lto, nullptr);
    EXPECT_EQ(miu, 2175);
    EXPECT_EQ(lto, 500);

    const size_t before = peer_->PdusOfType(LLCP_PTYPE_SYMM);
    machine::Sleep100ns(Ms(10'000));
    EXPECT_TRUE(WRK_GetLlcpLinkState(context_));
    EXPECT_TRUE(peer_->LinkActive());
    EXPECT_FALSE(peer_->LinkTimedOut());
    EXPECT_LE(peer_->LongestGapMs(), kDriverLtoMs) << "the polling thread keeps within the driver's own LTO";
    const size_t symms = peer_->PdusOfType(LLCP_PTYPE_SYMM) - before;
    // Each exchange takes the peer's 200 ms at least; the polling thread asks again at its link-up interval.
    EXPECT_GE(symms, 10'000u / (200 + 1000));
    EXPECT_LE(symms, 10'000u / 200 + 1);
}

TEST_F(LlcpRoadTest, PeerWhoseParametersDoNotAgreeGetsNoLink)
{
    struct Case
    {
        const char* name;
        Bytes generalBytes;
    };
    const Case cases[] = {
        {"the magic alone: no VERSION", {0x46, 0x66, 0x6D}},
        {"WKS without link management", {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11, 0x03, 0x02, 0x00, 0x12}},
        {"parameters cut short", {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11, 0x04}},
        {"another major version", {0x46, 0x66, 0x6D, 0x01, 0x01, 0x20}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        field_->RemoveAll();
        sim::rf::LlcpPeerConfig config;
        config.rawGeneralBytes = c.generalBytes;
        EXPECT_FALSE(PlacePeer(config));
        EXPECT_EQ(dep_->InformationPdus(), 0u) << "no LLCP PDU went to the peer";
    }
}

TEST_F(LlcpRoadTest, ServicesAreFoundByNameAndDatagramsGoBothWays)
{
    ASSERT_TRUE(PlacePeer());
    const LLCP_NAME_RECORD echo = Name("urn:nfc:sn:echo");
    const LLCP_NAME_RECORD unknown = Name("urn:nfc:sn:nothing");
    UCHAR sap = 0;
    ASSERT_EQ(LLCP_LookupService(Llc(), 0x21, &echo, 1000, &sap), LLCP_OK);
    EXPECT_EQ(sap, kEchoSap);
    ASSERT_EQ(LLCP_LookupService(Llc(), 0x22, &unknown, 1000, &sap), LLCP_OK);
    EXPECT_EQ(sap, 0);

    // The peer finds the application's named socket.
    AppSocket& named = Open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, "urn:nfc:xsn:marlok:test");
    peer_->Lookup(0x31, "urn:nfc:xsn:marlok:test");
    ASSERT_TRUE(WaitFor([this] { return peer_->LookupResult(0x31).has_value(); }, 1000));
    EXPECT_EQ(*peer_->LookupResult(0x31), named.sap);

    // A datagram out comes back from the peer's datagram echo.
    AppSocket& datagrams = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS);
    const Bytes out = Pattern(200, 1);
    ASSERT_EQ(LLCP_Send(Llc(), kDatagramEchoSap, datagrams.sap, out.data(), ULONG(out.size()), 1000), LLCP_OK);
    EXPECT_EQ(Receive(datagrams, out.size()), out);
    // One from the peer to the named socket, and one larger than the driver's link MIU, which is dropped.
    peer_->SendUi(kPeerClientSap, named.sap, Pattern(kDriverLinkMiu + 1, 2));
    peer_->SendUi(kPeerClientSap, named.sap, Pattern(kDriverLinkMiu, 3));
    EXPECT_EQ(Receive(named, kDriverLinkMiu), Pattern(kDriverLinkMiu, 3));
    ASSERT_FALSE(peer_->Datagrams().empty());
    EXPECT_EQ(peer_->Datagrams().front().data, out);
}

struct WindowCase
{
    const char* name;
    UCHAR rw;
};

class LlcpWindowTest : public LlcpRoadTest, public testing::WithParamInterface<WindowCase>
{
};

TEST_P(LlcpWindowTest, TenKilobytesGoEachWayOverConnectionsByNameAndBySap)
{
    const UCHAR rw = GetParam().rw;
    sinkRw_ = rw;
    ASSERT_TRUE(PlacePeer());

    // Out, by name, to the peer's sink.
    AppSocket& out = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 248, rw);
    const LLCP_NAME_RECORD sink = Name("urn:nfc:sn:sink");
    USHORT miu = 0;
    UCHAR peerRw = 0, reason = 0;
    ASSERT_EQ(LLCP_ConnectByName(Llc(), out.sap, &sink, 1000, &miu, &peerRw, &reason), LLCP_OK);
    EXPECT_EQ(miu, 128);
    EXPECT_EQ(peerRw, rw);
    const Bytes sent = Pattern(kTenKilobytes, 7);
    ASSERT_EQ(SendAll(out, sent, miu), LLCP_OK);
    ASSERT_TRUE(WaitFor([&] { return peer_->Received(kSinkSap).size() >= sent.size(); }, 2000));
    EXPECT_EQ(peer_->Received(kSinkSap), sent);

    // In, by SAP: the peer connects to the application's listening socket and sends.
    AppSocket& in = Open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:xsn:marlok:in", 248, rw);
    peer_->Connect(kPeerClientSap, in.sap, 200, 2);
    UCHAR remote = 0;
    ASSERT_EQ(LLCP_WaitConnect(Llc(), in.sap, 2000, &remote, &miu, &peerRw), LLCP_OK);
    EXPECT_EQ(remote, kPeerClientSap);
    EXPECT_EQ(miu, 200);
    EXPECT_EQ(peerRw, 2);
    ASSERT_EQ(LLCP_Accept(Llc(), in.sap, TRUE, 0), LLCP_OK);
    ASSERT_TRUE(WaitFor([&] { return peer_->Connected(kPeerClientSap); }, 1000));
    const Bytes incoming = Pattern(kTenKilobytes, 9);
    peer_->Send(kPeerClientSap, incoming);
    EXPECT_EQ(Receive(in, incoming.size()), incoming);

    // Both at once by SAP through the echo service, the window sequence wrapping many times over.
    AppSocket& echo = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 248, rw);
    ASSERT_EQ(LLCP_ConnectBySap(Llc(), kEchoSap, echo.sap, 1000, &miu, &peerRw, &reason), LLCP_OK);
    const Bytes round = Pattern(4096, 11);
    Bytes back;
    for (size_t at = 0; at < round.size(); at += miu)
    {
        const Bytes piece(round.begin() + at, round.begin() + std::min(round.size(), at + miu));
        ASSERT_EQ(SendAll(echo, piece, miu), LLCP_OK);
        const Bytes got = Receive(echo, piece.size());
        back.insert(back.end(), got.begin(), got.end());
    }
    EXPECT_EQ(back, round);
}

INSTANTIATE_TEST_SUITE_P(Windows, LlcpWindowTest, testing::Values(WindowCase{"RW1", 1}, WindowCase{"RW4", 4}),
                         [](const testing::TestParamInfo<WindowCase>& param) { return std::string(param.param.name); });

TEST_F(LlcpRoadTest, BusyPeerRefusingServiceAndDisconnectionFromEitherSide)
{
    ASSERT_TRUE(PlacePeer());
    // The busy service takes an I PDU and answers RNR: the next send finds the window shut, and once the peer says
    // RR the send goes through.
    AppSocket& busy = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED);
    USHORT miu = 0;
    UCHAR rw = 0, reason = 0;
    ASSERT_EQ(LLCP_ConnectBySap(Llc(), kBusySap, busy.sap, 1000, &miu, &rw, &reason), LLCP_OK);
    const Bytes first = Pattern(100, 1);
    ASSERT_EQ(LLCP_Send(Llc(), 0, busy.sap, first.data(), ULONG(first.size()), 1000), LLCP_OK);
    EXPECT_EQ(LLCP_Send(Llc(), 0, busy.sap, first.data(), ULONG(first.size()), 1000), LLCP_ERR_WINDOW_FULL);
    const int64_t shut = machine::Now();
    ASSERT_EQ(SendAll(busy, first, first.size()), LLCP_OK) << "RR came";
    EXPECT_GT(machine::Now() - shut, 0) << "not before the peer was ready";
    Bytes both = first;
    both.insert(both.end(), first.begin(), first.end());
    EXPECT_EQ(peer_->Received(kBusySap), both);

    // The application disconnects: DM 0x00.
    ASSERT_EQ(LLCP_Disconnect(Llc(), busy.sap, 1000, &reason), LLCP_OK);
    EXPECT_EQ(reason, 0x00);
    EXPECT_FALSE(peer_->Connected(kBusySap));

    // The peer disconnects: a waiting receive sees the connection end.
    AppSocket& echo = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED);
    ASSERT_EQ(LLCP_ConnectBySap(Llc(), kEchoSap, echo.sap, 1000, &miu, &rw, &reason), LLCP_OK);
    peer_->Disconnect(kEchoSap);
    std::vector<UCHAR> buffer(echo.buffer.size());
    ULONG length = 0;
    EXPECT_EQ(LLCP_Receive(Llc(), echo.sap, ULONG(buffer.size()), 2000, buffer.data(), &length),
              LLCP_ERR_NOT_CONNECTED);
    EXPECT_EQ(LLCP_Send(Llc(), 0, echo.sap, first.data(), 1, 1000), LLCP_ERR_NOT_CONNECTED);

    // A refusing service: 36 with its reason.
    AppSocket& refused = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED);
    const LLCP_NAME_RECORD name = Name("urn:nfc:sn:refuse");
    EXPECT_EQ(LLCP_ConnectByName(Llc(), refused.sap, &name, 1000, &miu, &rw, &reason), LLCP_ERR_REFUSED);
    EXPECT_EQ(reason, 0x21);
    EXPECT_EQ(LLCP_ConnectBySap(Llc(), 50, refused.sap, 1000, &miu, &rw, &reason), LLCP_ERR_REFUSED);
    EXPECT_EQ(reason, 0x02) << "no service there";
}

TEST_F(LlcpRoadTest, SilentPeerTakesTheLinkDownWithItsSockets)
{
    ASSERT_TRUE(PlacePeer());
    AppSocket& echo = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED);
    USHORT miu = 0;
    UCHAR rw = 0, reason = 0;
    ASSERT_EQ(LLCP_ConnectBySap(Llc(), kEchoSap, echo.sap, 1000, &miu, &rw, &reason), LLCP_OK);
    AppSocket& datagrams = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS);
    peer_->InjectFault({LlcpPeerFault::Kind::Silent});
    // A receive without a time-out ends with the link.
    std::vector<UCHAR> buffer(echo.buffer.size());
    ULONG length = 0;
    const int64_t start = machine::Now();
    const LONG result = LLCP_Receive(Llc(), echo.sap, ULONG(buffer.size()), 0, buffer.data(), &length);
    EXPECT_TRUE(result == LLCP_ERR_TIMEOUT || result == LLCP_ERR_LINK_DOWN) << result;
    EXPECT_LE(machine::Now() - start, Ms(2000));
    EXPECT_FALSE(WRK_GetLlcpLinkState(context_));
    BOOLEAN registered = TRUE;
    for (UCHAR sap : {echo.sap, datagrams.sap})
    {
        LLCP_IsSapRegistered(Llc(), sap, &registered);
        EXPECT_FALSE(registered) << "SAP " << int(sap);
    }
    EXPECT_EQ(LLCP_Receive(Llc(), echo.sap, ULONG(buffer.size()), 0, buffer.data(), &length), LLCP_ERR_LINK_DOWN);
    open_.clear();
}

TEST_F(LlcpRoadTest, BlockingReceiveWhileThePollingThreadRunsTheLinkAndACloseFromAnotherRequest)
{
    ASSERT_TRUE(PlacePeer());
    AppSocket& in = Open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:xsn:marlok:wait", 248, 2, TRUE);
    peer_->Connect(kPeerClientSap, in.sap);
    ASSERT_TRUE(WaitFor([&] { return peer_->Connected(kPeerClientSap); }, 2000));

    // A receive without a time-out waits while the link runs on; the peer's data end it.
    Request waiting;
    StartReceive(waiting, in, 0);
    machine::Sleep100ns(Ms(3000));
    EXPECT_FALSE(waiting.call.Done());
    EXPECT_TRUE(peer_->LinkActive());
    const Bytes data = Pattern(300, 5);
    peer_->Send(kPeerClientSap, data);
    Join(waiting);
    EXPECT_EQ(waiting.result, LLCP_OK);
    Bytes got = waiting.data;
    if (got.size() < data.size())
    {
        const Bytes rest = Receive(in, data.size() - got.size());
        got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(got, data);

    // A cancelled request's wait ends (the receive reports a time-out), the socket stays open.
    Request cancelled;
    StartReceive(cancelled, in, 0);
    machine::Sleep100ns(Ms(500));
    ASSERT_EQ(LLCP_CancelWait(Llc(), in.sap), LLCP_OK);
    Join(cancelled);
    EXPECT_EQ(cancelled.result, LLCP_ERR_TIMEOUT);

    // Another request closes the socket a receive waits on: the receive ends at once with 26.
    Request closed;
    StartReceive(closed, in, 0);
    machine::Sleep100ns(Ms(500));
    ASSERT_EQ(LLCP_CloseSocket(Llc(), in.sap), LLCP_OK);
    Join(closed);
    EXPECT_EQ(closed.result, LLCP_ERR_NO_SOCKET);
    open_.clear();
}

TEST_F(LlcpRoadTest, HostilePduFaultsAreRefusedAndTheLinkStaysUp)
{
    sim::rf::LlcpPeerConfig config;
    config.aggregate = true;
    ASSERT_TRUE(PlacePeer(config));
    AppSocket& in = Open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:xsn:marlok:in", 128, 1, TRUE);

    // Undefined PTYPEs and a UI larger than any slot are dropped.
    peer_->InjectFault({LlcpPeerFault::Kind::BadPtype});
    peer_->InjectFault({LlcpPeerFault::Kind::OversizedUi});
    machine::Sleep100ns(Ms(1000));
    EXPECT_TRUE(WRK_GetLlcpLinkState(context_));

    // A CONNECT with its parameters cut short gets no answer.
    peer_->InjectFault({LlcpPeerFault::Kind::ShortConnect});
    peer_->Connect(kPeerClientSap, in.sap);
    machine::Sleep100ns(Ms(1000));
    EXPECT_FALSE(peer_->Connected(kPeerClientSap));
    EXPECT_FALSE(peer_->DmReason(kPeerClientSap).has_value());

    // A wrong N(S), and an I longer than the MIU, each get FRMR and reset the connection.
    struct Case
    {
        const char* name;
        LlcpPeerFault::Kind fault;
        uint8_t flag;
    };
    const Case cases[] = {{"wrong N(S)", LlcpPeerFault::Kind::WrongNs, 0x10},
                          {"I longer than the MIU", LlcpPeerFault::Kind::OversizedI, 0x40}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const size_t frmrs = peer_->Frmrs().size();
        peer_->Connect(kPeerClientSap, in.sap, 200, 1);
        ASSERT_TRUE(WaitFor([&] { return peer_->Connected(kPeerClientSap); }, 2000));
        // The driver said MIU 128: the peer sends 128-byte PDUs, one byte more with the fault.
        peer_->InjectFault({c.fault});
        peer_->Send(kPeerClientSap, Pattern(400, 1));
        ASSERT_TRUE(WaitFor([&] { return peer_->Frmrs().size() > frmrs; }, 2000));
        EXPECT_EQ(peer_->Frmrs().back()[0] & 0xF0, c.flag);
        EXPECT_EQ(peer_->Frmrs().back()[0] & 0x0F, LLCP_PTYPE_I);
        EXPECT_FALSE(peer_->Connected(kPeerClientSap));
        // What was taken before the fault is still there to read.
        std::vector<UCHAR> buffer(in.buffer.size());
        ULONG length = 0;
        while (LLCP_Receive(Llc(), in.sap, ULONG(buffer.size()), 10, buffer.data(), &length) == LLCP_OK &&
               length != 0)
        {
        }
    }
    EXPECT_TRUE(WRK_GetLlcpLinkState(context_));

    // A peer that leaves in the middle of a transfer takes the link down.
    AppSocket& out = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED);
    USHORT miu = 0;
    UCHAR rw = 0, reason = 0;
    ASSERT_EQ(LLCP_ConnectBySap(Llc(), kSinkSap, out.sap, 1000, &miu, &rw, &reason), LLCP_OK);
    peer_->InjectFault({LlcpPeerFault::Kind::LeaveAfter, 3});
    EXPECT_NE(SendAll(out, Pattern(kTenKilobytes, 3), miu), LLCP_OK);
    EXPECT_TRUE(WaitFor([&] { return !WRK_GetLlcpLinkState(context_); }, 2000));
    open_.clear();
}

} // namespace

// The escape set's LLCP socket commands (class C5): each sub-command's refusals of its arguments and of too little
// room; the settings of the sockets opened next; and, in virtual time against the simulated peer device, a reader
// tool on a private handle that starts the link, opens a socket, connects by name to the peer's echo service, sends
// 4 KB and receives it back, looks up services and closes; named sockets, datagrams and incoming connections; a
// receive into too little room that loses nothing; a send and a receive at once on one socket; a close while a
// receive waits on the socket; a socket the link's end left behind; a request that looked at its record while the
// link ended, came back and another owner opened the record's SAP; and each waiting command ended by its caller's
// cancel, the close of its handle or its process's end, and a cancel racing the data it waits for.
#include "background_call.h"
#include "llcp_peer_fixture.h"

#include "common/ioctl_codes.h"
#include "core/worker.h"
#include "pcsc/escape_llcp.h"
#include "proximity/p2p.h"

#include "machine/objects.h"
#include "machine/pool.h"
#include "sim/rf/card_application.h"
#include "sim/app/reader_app.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using sim::rf::Bytes;
using sim::rf::LlcpService;

constexpr uint8_t kEchoSap = 16;
constexpr uint8_t kSinkSap = 17;
constexpr uint8_t kDatagramEchoSap = 18;
constexpr uint8_t kFirstPlainSap = 32;
constexpr ULONG kRoom = 64;
constexpr uint8_t kOk = ESC_LLCP_OK;
constexpr UCHAR kGuard = 0xA5;
constexpr NTSTATUS kErrorInvalidParameter = 87; // what a tool's DeviceIoControl gives for STATUS_INVALID_PARAMETER

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The simulator's pattern bytes, from an offset into them so that two payloads differ.
Bytes Pattern(size_t size, size_t from)
{
    const Bytes bytes = sim::rf::Pattern(from + size);
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.end());
}

struct Outcome
{
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* os)
{
    *os << "status " << std::hex << outcome.status << ", output";
    for (uint8_t b : outcome.output)
        *os << ' ' << int(b);
}

class EscapeLlcpTest : public LlcpPeerTest
{
  protected:
    void TearDown() override
    {
        if (tool_ != nullptr)
        {
            EXPECT_TRUE(app::Close(tool_));
        }
        LlcpPeerTest::TearDown();
    }

    // The command through the escape set as a door hands it on, with guard bytes behind the room.
    Outcome Direct(const Bytes& command, ULONG room)
    {
        Bytes input = Concat({ESC_CLASS_LLCP_SOCKETS}, command);
        Bytes output(room + 8, kGuard);
        ULONG returned = 0;
        ESCAPE_REQUEST request{&returned, input.data(), ULONG(input.size()), room != 0 ? output.data() : nullptr,
                               room};
        Outcome outcome;
        outcome.status = ESC_Dispatch(context_, &context_->worker.currentCard, &request, nullptr);
        EXPECT_LE(returned, room);
        for (size_t i = room; i < output.size(); ++i)
            EXPECT_EQ(output[i], kGuard) << "written past the room at " << i;
        outcome.output.assign(output.begin(), output.begin() + returned);
        return outcome;
    }

    // The command from a reader tool: IOCTL_RW_ESCAPE on its private handle; a refusal's status is the Win32 error.
    Outcome Tool(const Bytes& command, ULONG room = kRoom) { return ToolOn(ToolHandle(), command, room); }
    void* ToolHandle()
    {
        if (tool_ == nullptr)
        {
            const app::OpenResult opened = app::Open(InterfacePath() + u"\\0");
            EXPECT_NE(opened.handle, nullptr) << opened.error;
            tool_ = opened.handle;
        }
        return tool_;
    }
    static Outcome ToolOn(void* handle, const Bytes& command, ULONG room)
    {
        const app::IoctlResult result =
            app::Control(handle, IOCTL_RW_ESCAPE, Concat({ESC_CLASS_LLCP_SOCKETS}, command), room);
        return result.ok ? Outcome{STATUS_SUCCESS, result.output} : Outcome{NTSTATUS(result.error), {}};
    }

    bool LinkUp() { return Tool({ESC_LLCP_LINK_STATE}).output == Bytes{kOk, ESC_LLCP_STATE_UP}; }

    // A peer device with an echo and a sink service on the field, the link started by the tool; true once it is up.
    bool LinkWithPeer()
    {
        peer_ = std::make_shared<sim::rf::LlcpPeer>();
        peer_->AddService(
            {.sap = kEchoSap, .name = "urn:nfc:sn:echo", .kind = LlcpService::Kind::Echo, .miu = 248, .rw = 4});
        peer_->AddService({.sap = kSinkSap, .name = "urn:nfc:sn:sink", .kind = LlcpService::Kind::Sink});
        peer_->AddService({.sap = kDatagramEchoSap, .name = "urn:nfc:sn:dgram", .kind = LlcpService::Kind::Echo,
                           .connectionless = true});
        EXPECT_EQ(Tool({ESC_LLCP_LINK_START}), (Outcome{STATUS_SUCCESS, {kOk}}));
        PlacePeerOnField();
        return WaitInVirtualTime([this] { return LinkUp(); }, 5000);
    }

    // A connection-oriented socket of packet size 248 and window 4, connected to the echo service by name; its SAP.
    uint8_t EchoSocket()
    {
        EXPECT_EQ(Tool({ESC_LLCP_PACKET_SIZE, ESC_LLCP_SETTING_SET, ESC_LLCP_SELECT_PACKET_SIZE, 248, 0}).output,
                  Bytes{kOk});
        EXPECT_EQ(Tool({ESC_LLCP_PACKET_SIZE, ESC_LLCP_SETTING_SET, ESC_LLCP_SELECT_WINDOW, 4}).output, Bytes{kOk});
        const Outcome opened = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTION});
        EXPECT_EQ(opened.output, (Bytes{kOk, kFirstPlainSap}));
        const uint8_t sap = opened.output.size() == 2 ? opened.output[1] : kFirstPlainSap;
        const Outcome connected = Tool(Concat(Concat({ESC_LLCP_CONNECT, 0x01}, Text("urn:nfc:sn:echo")), {sap}));
        EXPECT_EQ(connected.output, (Bytes{kOk, 248, 0, 4})) << "the echo service's MIU and RW";
        return sap;
    }

    Bytes SendCommand(uint8_t sap, const Bytes& payload) const
    {
        return Concat({ESC_LLCP_SEND, kEchoSap, sap}, payload);
    }

    // A command of the tool on a thread of its own.
    static void Start(BackgroundCall& call, Outcome* outcome, void* handle, const Bytes& command, ULONG room)
    {
        call.Start("llcp escape", [=] { *outcome = ToolOn(handle, command, room); });
    }

    void* tool_ = nullptr;
};

struct Case
{
    const char* name;
    Bytes command; // behind the class byte
    ULONG room = kRoom;
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;
};

TEST_F(EscapeLlcpTest, ArgumentsAndRoomOfEachSubcommandWithoutALink)
{
    const Bytes bad = {ESC_LLCP_BAD_ARGUMENT};
    const Bytes down = {ESC_LLCP_LINK_DOWN};
    const Bytes name = Text("urn:nfc:xsn:marlok:tool");
    const Case cases[] = {
        {.name = "no sub-command", .command = {}, .status = STATUS_INVALID_PARAMETER},
        {.name = "sub-command 0", .command = {0}, .status = STATUS_INVALID_PARAMETER},
        {.name = "sub-command 15", .command = {15}, .status = STATUS_INVALID_PARAMETER},
        {.name = "link state: no peer", .command = {3}, .output = {kOk, ESC_LLCP_STATE_DOWN}},
        {.name = "link state in 1 byte", .command = {3}, .room = 1, .status = STATUS_INVALID_PARAMETER},
        {.name = "open named without a name", .command = {4, 0, 0}, .output = bad},
        {.name = "open without a kind", .command = {4, 1}, .output = bad},
        {.name = "open mode 2", .command = {4, 2, 0}, .output = bad},
        {.name = "open kind 3", .command = Concat({4, 0, 3}, name), .output = bad},
        {.name = "open a name of 255 bytes", .command = Concat({4, 0, 1}, Bytes(255, 'a')), .output = bad},
        {.name = "open plain connection-less: link down", .command = {4, 1, 0}, .output = down},
        {.name = "open named: link down", .command = Concat({4, 0, 1}, name), .output = down},
        {.name = "open in 1 byte", .command = {4, 1, 0}, .room = 1, .status = STATUS_INVALID_PARAMETER},
        {.name = "close without a SAP", .command = {5}, .output = bad},
        {.name = "close SAP 15", .command = {5, 15}, .output = bad},
        {.name = "close SAP 64", .command = {5, 64}, .output = bad},
        {.name = "close: link down", .command = {5, 32}, .output = down},
        {.name = "close in no room", .command = {5, 32}, .room = 0, .status = STATUS_INVALID_PARAMETER},
        {.name = "connect by SAP to SAP 1", .command = {6, 0, 1, 32}, .output = bad},
        {.name = "connect by SAP from SAP 15", .command = {6, 0, 16, 15}, .output = bad},
        {.name = "connect by SAP without a local SAP", .command = {6, 0, 16}, .output = bad},
        {.name = "connect by an empty name", .command = {6, 1, 32}, .output = bad},
        {.name = "connect way 2", .command = {6, 2, 16, 32}, .output = bad},
        {.name = "connect by SAP: link down", .command = {6, 0, 16, 32}, .output = down},
        {.name = "connect by name: link down", .command = Concat(Concat({6, 1}, name), {32}), .output = down},
        {.name = "connect in 3 bytes", .command = {6, 0, 16, 32}, .room = 3, .status = STATUS_INVALID_PARAMETER},
        {.name = "disconnect without a SAP", .command = {7}, .output = bad},
        {.name = "disconnect: link down", .command = {7, 32}, .output = down},
        {.name = "disconnect in 1 byte", .command = {7, 32}, .room = 1, .status = STATUS_INVALID_PARAMETER},
        {.name = "wait without a SAP", .command = {8}, .output = bad},
        {.name = "wait: link down", .command = {8, 16}, .output = down},
        {.name = "wait in 4 bytes", .command = {8, 16}, .room = 4, .status = STATUS_INVALID_PARAMETER},
        {.name = "accept without a decision", .command = {9, 16}, .output = bad},
        {.name = "accept decision 2", .command = {9, 16, 2}, .output = bad},
        {.name = "refuse: link down", .command = {9, 16, 1, 0x20}, .output = down},
        {.name = "send without a local SAP", .command = {10, 16}, .output = bad},
        {.name = "send to SAP 1", .command = {10, 1, 32, 0xAA}, .output = bad},
        {.name = "send from SAP 2", .command = {10, 16, 2, 0xAA}, .output = bad},
        {.name = "send nothing: link down", .command = {10, 16, 32}, .output = down},
        {.name = "send in no room", .command = {10, 16, 32}, .room = 0, .status = STATUS_INVALID_PARAMETER},
        {.name = "receive without a SAP", .command = {11}, .output = bad},
        {.name = "receive: link down", .command = {11, 32}, .output = down},
        {.name = "receive in no room", .command = {11, 32}, .room = 0, .status = STATUS_INVALID_PARAMETER},
        {.name = "look up without a name", .command = {12, 1}, .output = bad},
        {.name = "look up: link down", .command = Concat({12, 1}, name), .output = down},
        {.name = "look up in 1 byte", .command = Concat({12, 1}, name), .room = 1, .status = STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Direct(c.command, c.room), (Outcome{c.status, c.output}));
    }
}

TEST_F(EscapeLlcpTest, PacketSizeWindowAndTimeOutsAreSetReadBackAndRefused)
{
    const Bytes bad = {ESC_LLCP_BAD_ARGUMENT};
    // In order: each row sees what the rows before it set.
    const Case cases[] = {
        {.name = "packet size by default", .command = {13, 1, 1}, .room = 3, .output = {kOk, 0x80, 0x00}},
        {.name = "window by default", .command = {13, 1, 2}, .room = 2, .output = {kOk, 1}},
        {.name = "packet size get in 2 bytes", .command = {13, 1, 1}, .room = 2, .status = STATUS_INVALID_PARAMETER},
        {.name = "window get in 1 byte", .command = {13, 1, 2}, .room = 1, .status = STATUS_INVALID_PARAMETER},
        {.name = "get both", .command = {13, 1, 0}, .output = bad},
        {.name = "selector 3", .command = {13, 0, 3, 1}, .output = bad},
        {.name = "mode 2", .command = {13, 2, 1}, .output = bad},
        {.name = "no selector", .command = {13, 0}, .output = bad},
        {.name = "packet size 2176", .command = {13, 0, 1, 0x80, 0x08}, .room = 1, .output = bad},
        {.name = "packet size 127", .command = {13, 0, 1, 0x7F, 0x00}, .output = bad},
        {.name = "packet size of one byte", .command = {13, 0, 1, 0xFF}, .output = bad},
        {.name = "packet size 2175", .command = {13, 0, 1, 0x7F, 0x08}, .room = 1, .output = {kOk}},
        {.name = "window 16", .command = {13, 0, 2, 16}, .output = bad},
        {.name = "window without a value", .command = {13, 0, 2}, .output = bad},
        {.name = "window 15", .command = {13, 0, 2, 15}, .output = {kOk}},
        {.name = "packet size read back", .command = {13, 1, 1}, .output = {kOk, 0x7F, 0x08}},
        {.name = "window read back", .command = {13, 1, 2}, .output = {kOk, 15}},
        {.name = "both back to their defaults", .command = {13, 0, 0}, .output = {kOk}},
        {.name = "packet size default again", .command = {13, 1, 1}, .output = {kOk, 0x80, 0x00}},
        {.name = "window default again", .command = {13, 1, 2}, .output = {kOk, 1}},
        {.name = "receive time-out by default", .command = {14, 1, 5}, .room = 5, .output = Concat({kOk}, Le32(1000))},
        {.name = "time-out get in 4 bytes", .command = {14, 1, 3}, .room = 4, .status = STATUS_INVALID_PARAMETER},
        {.name = "get all", .command = {14, 1, 0}, .output = bad},
        {.name = "index 7", .command = {14, 1, 7}, .output = bad},
        {.name = "set without a whole value", .command = {14, 0, 3, 0x10, 0x27, 0x00}, .output = bad},
        {.name = "wait time-out 10 s", .command = Concat({14, 0, 3}, Le32(10000)), .output = {kOk}},
        {.name = "lookup time-out 0: no limit", .command = Concat({14, 0, 6}, Le32(0)), .output = {kOk}},
        {.name = "wait read back", .command = {14, 1, 3}, .output = Concat({kOk}, Le32(10000))},
        {.name = "lookup read back", .command = {14, 1, 6}, .output = Concat({kOk}, Le32(0))},
        {.name = "connect untouched", .command = {14, 1, 1}, .output = Concat({kOk}, Le32(1000))},
        {.name = "all back to 1,000 ms", .command = {14, 0, 0}, .output = {kOk}},
        {.name = "wait default again", .command = {14, 1, 3}, .output = Concat({kOk}, Le32(1000))},
        {.name = "lookup default again", .command = {14, 1, 6}, .output = Concat({kOk}, Le32(1000))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Direct(c.command, c.room), (Outcome{c.status, c.output}));
    }
}

TEST_F(EscapeLlcpTest, ReaderToolEchoesFourKilobytesByNameLooksUpServicesAndCloses)
{
    ASSERT_TRUE(LinkWithPeer());
    const uint8_t sap = EchoSocket();

    const Bytes sent = Pattern(4096, 3);
    Bytes back;
    for (size_t at = 0; at < sent.size(); at += 248)
    {
        const Bytes piece(sent.begin() + at, sent.begin() + std::min(sent.size(), at + 248));
        ASSERT_EQ(Tool(SendCommand(sap, piece)).output, Bytes{kOk}) << "at " << at;
        while (back.size() < at + piece.size())
        {
            const Outcome got = Tool({ESC_LLCP_RECEIVE, sap}, 2000);
            ASSERT_FALSE(got.output.empty());
            ASSERT_EQ(got.output[0], kOk) << "at " << at;
            back.insert(back.end(), got.output.begin() + 1, got.output.end());
        }
    }
    EXPECT_EQ(back, sent);

    // Services by name: one the peer has, one it does not.
    EXPECT_EQ(Tool(Concat({ESC_LLCP_LOOKUP, 0x41}, Text("urn:nfc:sn:sink"))).output, (Bytes{kOk, kSinkSap}));
    EXPECT_EQ(Tool(Concat({ESC_LLCP_LOOKUP, 0x42}, Text("urn:nfc:sn:nothing"))).output, (Bytes{kOk, 0}));

    // A second connect is refused, a connect by SAP to no service is the peer's refusal with its reason.
    EXPECT_EQ(Tool({ESC_LLCP_CONNECT, 0, kEchoSap, sap}).output, Bytes{ESC_LLCP_ALREADY_CONNECTED});
    const Outcome other = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTION});
    ASSERT_EQ(other.output.size(), 2u);
    EXPECT_EQ(Tool({ESC_LLCP_CONNECT, 0, 50, other.output[1]}).output, (Bytes{ESC_LLCP_REFUSED, 0x02}));
    EXPECT_EQ(Tool({ESC_LLCP_WAIT_CONNECT, sap}).output, Bytes{ESC_LLCP_ALREADY_CONNECTED});

    EXPECT_EQ(Tool({ESC_LLCP_DISCONNECT, sap}).output, (Bytes{kOk, 0x00}));
    EXPECT_EQ(Tool({ESC_LLCP_DISCONNECT, sap}).output, (Bytes{kOk, 0xFF})) << "not connected";
    EXPECT_EQ(Tool({ESC_LLCP_RECEIVE, sap}).output, Bytes{ESC_LLCP_NOT_CONNECTED});
    EXPECT_EQ(Tool({ESC_LLCP_CLOSE, sap}).output, Bytes{kOk});
    EXPECT_EQ(Tool({ESC_LLCP_RECEIVE, sap}).output, Bytes{ESC_LLCP_NO_SOCKET});
    EXPECT_EQ(Tool({ESC_LLCP_CLOSE, other.output[1]}).output, Bytes{kOk});
    EXPECT_EQ(Tool({ESC_LLCP_LINK_STOP}).output, Bytes{kOk});
    EXPECT_FALSE(ReadUCharNoFence(&context_->llcp.llcpLinkWanted));
}

TEST_F(EscapeLlcpTest, ReceiveIntoTooLittleRoomLeavesTheBytesForTheNextCall)
{
    ASSERT_TRUE(LinkWithPeer());
    const uint8_t sap = EchoSocket();
    const Bytes sent = Pattern(200, 9);
    ASSERT_EQ(Tool(SendCommand(sap, sent)).output, Bytes{kOk});
    machine::Sleep100ns(Ms(500)); // the echo is back in the socket

    // 200 bytes need 201: the size needed in the first four bytes when they fit, nothing otherwise.
    EXPECT_EQ(Direct({ESC_LLCP_RECEIVE, sap}, 200), (Outcome{STATUS_INVALID_PARAMETER, Le32(201)}));
    EXPECT_EQ(Direct({ESC_LLCP_RECEIVE, sap}, 3), (Outcome{STATUS_INVALID_PARAMETER, {}}));
    EXPECT_EQ(Tool({ESC_LLCP_RECEIVE, sap}, 100).status, kErrorInvalidParameter);
    EXPECT_EQ(Direct({ESC_LLCP_RECEIVE, sap}, 201), (Outcome{STATUS_SUCCESS, Concat({kOk}, sent)}));
    EXPECT_EQ(Tool({ESC_LLCP_CLOSE, sap}).output, Bytes{kOk});
}

TEST_F(EscapeLlcpTest, SendAndReceiveAtOnceOnOneSocketEachCompleteWithTheirOwnResult)
{
    ASSERT_TRUE(LinkWithPeer());
    const uint8_t sap = EchoSocket();
    ASSERT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(5000))).output, Bytes{kOk});

    // The receive waits first; the send of the same tool goes out meanwhile and the echo ends the receive.
    BackgroundCall receive;
    Outcome received;
    Start(receive, &received, tool_, {ESC_LLCP_RECEIVE, sap}, 512);
    machine::Sleep100ns(Ms(300));
    EXPECT_FALSE(receive.Done());
    const Bytes sent = Pattern(180, 4);
    BackgroundCall send;
    Outcome sendOutcome;
    Start(send, &sendOutcome, tool_, SendCommand(sap, sent), 4);
    send.Join();
    receive.Join();
    EXPECT_EQ(sendOutcome, (Outcome{STATUS_SUCCESS, {kOk}}));
    EXPECT_EQ(received, (Outcome{STATUS_SUCCESS, Concat({kOk}, sent)}));
    EXPECT_EQ(Tool({ESC_LLCP_CLOSE, sap}).output, Bytes{kOk});
}

TEST_F(EscapeLlcpTest, ClosingASocketEndsTheReceiveThatWaitsOnItBeforeItsRecordGoes)
{
    ASSERT_TRUE(LinkWithPeer());
    const uint8_t sap = EchoSocket();
    ASSERT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(0))).output, Bytes{kOk}) << "no time limit";
    BackgroundCall receive;
    Outcome received;
    Start(receive, &received, tool_, {ESC_LLCP_RECEIVE, sap}, 512);
    machine::Sleep100ns(Ms(500));
    ASSERT_FALSE(receive.Done());
    EXPECT_EQ(Tool({ESC_LLCP_CLOSE, sap}).output, Bytes{kOk});
    receive.Join();
    EXPECT_EQ(received, (Outcome{STATUS_SUCCESS, {ESC_LLCP_NO_SOCKET}}));
    EXPECT_EQ(context_->llcp.llcpSockets[sap], nullptr);

    // The SAP opens again with a record of its own; the one left open at removal is freed with the stack.
    EXPECT_EQ(Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTION}).output, (Bytes{kOk, sap}));
}

TEST_F(EscapeLlcpTest, NamedSocketsDatagramsAndIncomingConnections)
{
    ASSERT_TRUE(LinkWithPeer());
    // A named service on a SAP from 16 to 31; its name once only.
    const Bytes named = Concat({ESC_LLCP_OPEN, ESC_LLCP_MODE_NAMED, ESC_LLCP_KIND_CONNECTION}, Text("urn:nfc:xsn:marlok:in"));
    const Outcome service = Tool(named);
    ASSERT_EQ(service.output.size(), 2u);
    EXPECT_EQ(service.output[0], kOk);
    EXPECT_GE(service.output[1], 16);
    EXPECT_LE(service.output[1], 31);
    EXPECT_EQ(Tool(named).output, Bytes{ESC_LLCP_NAME_IN_USE});
    const uint8_t in = service.output[1];

    // The peer connects to it: the tool waits, accepts one and refuses the next (reason 3 when it names none).
    peer_->Connect(40, in, 200, 2);
    EXPECT_EQ(Tool({ESC_LLCP_WAIT_CONNECT, in}).output, (Bytes{kOk, 40, 200, 0, 2}));
    EXPECT_EQ(Tool({ESC_LLCP_ACCEPT, in, ESC_LLCP_ACCEPT_YES}).output, Bytes{kOk});
    ASSERT_TRUE(WaitInVirtualTime([this] { return peer_->Connected(40); }, 1000));
    EXPECT_EQ(Tool({ESC_LLCP_ACCEPT, in, ESC_LLCP_ACCEPT_YES}).output, Bytes{ESC_LLCP_WRONG_STATE}) << "none waits";
    EXPECT_EQ(Tool(SendCommand(in, Bytes(201, 0x11))).output, Bytes{ESC_LLCP_BAD_ARGUMENT}) << "over the peer's MIU";
    const Outcome second = Tool(Concat({ESC_LLCP_OPEN, ESC_LLCP_MODE_NAMED, ESC_LLCP_KIND_CONNECTION},
                                       Text("urn:nfc:xsn:marlok:other")));
    ASSERT_EQ(second.output.size(), 2u);
    peer_->Connect(41, second.output[1]);
    EXPECT_EQ(Tool({ESC_LLCP_WAIT_CONNECT, second.output[1]}).output.size(), 5u);
    EXPECT_EQ(Tool({ESC_LLCP_ACCEPT, second.output[1], ESC_LLCP_ACCEPT_NO}).output, Bytes{kOk});
    ASSERT_TRUE(WaitInVirtualTime([this] { return peer_->DmReason(41).has_value(); }, 1000));
    EXPECT_EQ(*peer_->DmReason(41), ESC_LLCP_DEFAULT_REFUSAL);

    // An outgoing-only socket waits for nobody; a connection-oriented one not connected sends nothing.
    const Outcome outgoing = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_OUTGOING_ONLY});
    ASSERT_EQ(outgoing.output.size(), 2u);
    EXPECT_EQ(Tool({ESC_LLCP_WAIT_CONNECT, outgoing.output[1]}).output, Bytes{ESC_LLCP_WRONG_STATE});
    EXPECT_EQ(Tool(SendCommand(outgoing.output[1], {0x01})).output, Bytes{ESC_LLCP_NOT_CONNECTED});

    // A datagram to the peer's datagram echo comes back to a connection-less socket from 32 to 63.
    const Outcome datagrams = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTIONLESS});
    ASSERT_EQ(datagrams.output.size(), 2u);
    EXPECT_GE(datagrams.output[1], kFirstPlainSap);
    const Bytes datagram = Pattern(100, 7);
    EXPECT_EQ(Tool(Concat({ESC_LLCP_SEND, kDatagramEchoSap, datagrams.output[1]}, datagram)).output, Bytes{kOk});
    EXPECT_EQ(Tool({ESC_LLCP_RECEIVE, datagrams.output[1]}, 200).output, Concat({kOk}, datagram));
}

TEST_F(EscapeLlcpTest, ASocketTheLinksEndLeftBehindIsReplacedWhenItsSapOpensAgain)
{
    ASSERT_TRUE(LinkWithPeer());
    ASSERT_EQ(Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTION}).output, (Bytes{kOk, kFirstPlainSap}));
    const ESC_LLCP_SOCKET* left = context_->llcp.llcpSockets[kFirstPlainSap];
    field_->RemoveAll();
    ASSERT_TRUE(WaitInVirtualTime([this] { return !LinkUp(); }, 5000));
    // A close needs the link: the record stays.
    EXPECT_EQ(Tool({ESC_LLCP_CLOSE, kFirstPlainSap}).output, Bytes{ESC_LLCP_LINK_DOWN});
    EXPECT_EQ(context_->llcp.llcpSockets[kFirstPlainSap], left);

    ASSERT_TRUE(LinkWithPeer());
    EXPECT_EQ(Tool({ESC_LLCP_RECEIVE, kFirstPlainSap}).output, Bytes{ESC_LLCP_NO_SOCKET}) << "the link forgot it";
    EXPECT_EQ(Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTION}).output, (Bytes{kOk, kFirstPlainSap}));
    EXPECT_NE(context_->llcp.llcpSockets[kFirstPlainSap], left);
    EXPECT_EQ(Tool({ESC_LLCP_CONNECT, 0, kEchoSap, kFirstPlainSap}).output, (Bytes{kOk, 248, 0, 4}));
    // Removal frees the open socket's record with the stack: the pool balance at removal shows it.
}

TEST_F(EscapeLlcpTest, StartAndStopWhileThePollingThreadActivatesThePeerAgain)
{
    // Each stop reports the peer gone, and the polling thread activates it again with what the next start set.
    ASSERT_TRUE(LinkWithPeer());
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(Tool({ESC_LLCP_LINK_STOP}).output, Bytes{kOk});
        machine::Sleep100ns(Ms(5 * (i % 7)));
        EXPECT_EQ(Tool({ESC_LLCP_LINK_START}).output, Bytes{kOk});
        machine::Sleep100ns(Ms(5 * (i % 5)));
    }
    EXPECT_TRUE(WaitInVirtualTime([this] { return LinkUp(); }, 5000)) << "the link comes up again while it is wanted";
}

// ---- A record looked at, then used ----

// The window between a request's look at its socket record and its engine call, held open: meanwhile the link ends,
// comes back and another owner opens the same SAP. The request must not act on that owner's socket (take its data).
TEST_F(EscapeLlcpTest, ARequestDoesNotActOnTheSocketAnotherOwnerOpenedAtItsSap)
{
    ASSERT_TRUE(LinkWithPeer());
    ASSERT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(1000))).output, Bytes{kOk});
    const Outcome datagrams = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTIONLESS});
    ASSERT_EQ(datagrams.output, (Bytes{kOk, kFirstPlainSap}));

    static KEVENT paused, resume;
    KeInitializeEvent(&paused, NotificationEvent, FALSE);
    KeInitializeEvent(&resume, NotificationEvent, FALSE);
    ESC_AfterPinHook = [](PDEVICE_CONTEXT, UCHAR) {
        KeSetEvent(&paused, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&resume, Executive, KernelMode, FALSE, nullptr);
    };
    BackgroundCall receive;
    Outcome received;
    Start(receive, &received, tool_, {ESC_LLCP_RECEIVE, kFirstPlainSap}, 200);
    KeWaitForSingleObject(&paused, Executive, KernelMode, FALSE, nullptr);
    ESC_AfterPinHook = nullptr;

    // The link ends and comes back; an owner of the engine's own opens the first plain SAP and gets a datagram.
    field_->RemoveAll();
    ASSERT_TRUE(WaitInVirtualTime([this] { return !LinkUp(); }, 5000));
    ASSERT_TRUE(LinkWithPeer());
    static UCHAR buffer[LLCP_INFORMATION_MAX];
    LLCP_SOCKET other{};
    other.buffer = buffer;
    other.bufferCapacity = sizeof buffer;
    UCHAR otherSap = 0;
    PLLCP_LLC llc = context_->llcp.llcpLlc;
    ASSERT_EQ(LLCP_OpenSocket(llc, LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, nullptr, FALSE, 128, 1, &other,
                              &otherSap),
              LLCP_OK);
    ASSERT_EQ(otherSap, kFirstPlainSap);
    const Bytes datagram = Pattern(30, 3);
    ASSERT_EQ(LLCP_Send(llc, kDatagramEchoSap, otherSap, datagram.data(), ULONG(datagram.size()), 1000), LLCP_OK);
    machine::Sleep100ns(Ms(300)); // the echo is in the other owner's socket

    KeSetEvent(&resume, IO_NO_INCREMENT, FALSE);
    receive.Join();
    EXPECT_EQ(received, (Outcome{STATUS_SUCCESS, {ESC_LLCP_NO_SOCKET}}));
    std::vector<UCHAR> taken(LLCP_INFORMATION_MAX);
    ULONG length = 0;
    EXPECT_EQ(LLCP_Receive(llc, otherSap, ULONG(taken.size()), 100, taken.data(), &length), LLCP_OK);
    taken.resize(length);
    EXPECT_EQ(Bytes(taken.begin(), taken.end()), datagram) << "the other owner's datagram is still its own";
    EXPECT_EQ(LLCP_CloseSocket(llc, otherSap), LLCP_OK);
}

// ---- A waiting command ended by its caller ----

constexpr uint32_t kAborted = 995; // what a tool's DeviceIoControl gives for STATUS_CANCELLED

enum class Ending
{
    CancelIo,
    FileClose,
    ProcessEnd,
};

class EscapeCancelTest : public EscapeLlcpTest
{
  protected:
    // The command of a tool on a thread of its own (in a process of its own when the process is to end), on the
    // device's one private handle, which it opens for itself; until the ending ends it; its outcome.
    Outcome EndWaiting(const Bytes& escape, ULONG room, Ending ending)
    {
        EXPECT_TRUE(app::Close(tool_));
        tool_ = nullptr;
        machine::Process* process =
            ending == Ending::ProcessEnd ? machine::CreateProcess("reader tool") : machine::CurrentProcess();
        void* handle = nullptr;
        std::atomic<bool> opened = false;
        Outcome outcome;
        machine::ThreadObject* thread = machine::StartThread(process, "waiting escape", [&] {
            const app::OpenResult open = app::Open(InterfacePath() + u"\\0");
            EXPECT_NE(open.handle, nullptr) << open.error;
            handle = open.handle;
            opened = true;
            const app::IoctlResult result = app::Control(handle, IOCTL_RW_ESCAPE, escape, room);
            outcome = result.ok ? Outcome{STATUS_SUCCESS, result.output} : Outcome{NTSTATUS(result.error), {}};
        });
        EXPECT_TRUE(WaitInVirtualTime([&] { return opened.load(); }, 1000));
        machine::Sleep100ns(Ms(300)); // the command waits in the driver by now
        switch (ending)
        {
            case Ending::CancelIo: EXPECT_TRUE(app::CancelAll(handle)); break;
            case Ending::FileClose: EXPECT_TRUE(app::Close(handle)); break;
            case Ending::ProcessEnd: machine::TerminateProcess(process); break;
        }
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
        if (ending == Ending::CancelIo) {
            EXPECT_TRUE(app::Close(handle));
        }
        return outcome;
    }

    // The record at the SAP is idle and held by no request.
    void ExpectSocketLetGo(uint8_t sap)
    {
        WdfWaitLockAcquire(context_->llcp.stackLock, nullptr);
        const ESC_LLCP_SOCKET* record = context_->llcp.llcpSockets[sap];
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->users, 0u);
        EXPECT_EQ(record->socket.state, LLCP_STATE_IDLE);
        WdfWaitLockRelease(context_->llcp.stackLock);
    }

    // A receive that waits at most ms, the receive's time-out set back to none after it.
    Outcome ReceiveWithin(uint8_t sap, uint32_t ms)
    {
        EXPECT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(ms))).output, Bytes{kOk});
        const Outcome outcome = Tool({ESC_LLCP_RECEIVE, sap}, 200);
        EXPECT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(0))).output, Bytes{kOk});
        return outcome;
    }

    Outcome P2p(const Bytes& command)
    {
        const app::IoctlResult result =
            app::Control(ToolHandle(), IOCTL_RW_ESCAPE, Concat({ESC_CLASS_PEER_TO_PEER}, command), kRoom);
        return result.ok ? Outcome{STATUS_SUCCESS, result.output} : Outcome{NTSTATUS(result.error), {}};
    }
};

// Each waiting command, ended by CancelIoEx, the close of its handle or the end of its process: the request ends
// with STATUS_CANCELLED, its buffers go back to the pool, its socket is idle and let go, and what arrives afterwards
// reaches the next command.
TEST_F(EscapeCancelTest, AWaitingCommandEndsWithItsCallersCancelCloseOrEnd)
{
    enum class Command
    {
        Receive,
        WaitConnect,
        PeerToPeerReceive,
        PeerToPeerSend,
    };
    struct Row
    {
        const char* name;
        Command command;
        Ending ending;
    };
    const Row rows[] = {
        {"receive, CancelIoEx", Command::Receive, Ending::CancelIo},
        {"receive, handle closed", Command::Receive, Ending::FileClose},
        {"receive, process ended", Command::Receive, Ending::ProcessEnd},
        {"wait for a connection, CancelIoEx", Command::WaitConnect, Ending::CancelIo},
        {"wait for a connection, handle closed", Command::WaitConnect, Ending::FileClose},
        {"wait for a connection, process ended", Command::WaitConnect, Ending::ProcessEnd},
        {"peer-to-peer receive, CancelIoEx", Command::PeerToPeerReceive, Ending::CancelIo},
        {"peer-to-peer receive, handle closed", Command::PeerToPeerReceive, Ending::FileClose},
        {"peer-to-peer receive, process ended", Command::PeerToPeerReceive, Ending::ProcessEnd},
        {"peer-to-peer send, CancelIoEx", Command::PeerToPeerSend, Ending::CancelIo},
        {"peer-to-peer send, handle closed", Command::PeerToPeerSend, Ending::FileClose},
        {"peer-to-peer send, process ended", Command::PeerToPeerSend, Ending::ProcessEnd},
    };
    ASSERT_TRUE(LinkWithPeer());
    ASSERT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 3}, Le32(0))).output, Bytes{kOk}) << "wait without a time limit";
    ASSERT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(0))).output, Bytes{kOk}) << "receive without one";
    const Outcome datagrams = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTIONLESS});
    ASSERT_EQ(datagrams.output.size(), 2u);
    const uint8_t datagramSap = datagrams.output[1];
    uint8_t remote = 40;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const size_t pool = machine::pool::OutstandingCount(DRV_POOL_TAG);
        switch (row.command)
        {
            case Command::Receive: {
                EXPECT_EQ(EndWaiting(Concat({ESC_CLASS_LLCP_SOCKETS}, {ESC_LLCP_RECEIVE, datagramSap}), 512, row.ending),
                          (Outcome{kAborted, {}}));
                ExpectSocketLetGo(datagramSap);
                const Bytes datagram = Pattern(60, remote);
                EXPECT_EQ(Tool(Concat({ESC_LLCP_SEND, kDatagramEchoSap, datagramSap}, datagram)).output, Bytes{kOk});
                EXPECT_EQ(ReceiveWithin(datagramSap, 2000).output, Concat({kOk}, datagram));
                break;
            }
            case Command::WaitConnect: {
                const Outcome service = Tool(Concat({ESC_LLCP_OPEN, ESC_LLCP_MODE_NAMED, ESC_LLCP_KIND_CONNECTION},
                                                    Text("urn:nfc:xsn:marlok:cancel")));
                ASSERT_EQ(service.output.size(), 2u);
                const uint8_t in = service.output[1];
                EXPECT_EQ(EndWaiting(Concat({ESC_CLASS_LLCP_SOCKETS}, {ESC_LLCP_WAIT_CONNECT, in}), kRoom, row.ending),
                          (Outcome{kAborted, {}}));
                ExpectSocketLetGo(in);
                peer_->Connect(remote, in, 200, 2);
                EXPECT_EQ(Tool({ESC_LLCP_WAIT_CONNECT, in}).output, (Bytes{kOk, remote, 200, 0, 2}));
                EXPECT_EQ(Tool({ESC_LLCP_CLOSE, in}).output, Bytes{kOk});
                break;
            }
            case Command::PeerToPeerReceive: {
                ASSERT_EQ(P2p({ESC_P2P_START}).output, Bytes{P2P_ESC_OK});
                ASSERT_EQ(P2p(Concat({ESC_P2P_TIMEOUTS, P2P_TIMEOUTS_SET, P2P_TIMEOUTS_RECEIVE}, Le32(600000))).output,
                          Bytes{P2P_ESC_OK});
                EXPECT_EQ(EndWaiting(Bytes{ESC_CLASS_PEER_TO_PEER, ESC_P2P_RECEIVE, P2P_TNF_ANY}, kRoom, row.ending),
                          (Outcome{kAborted, {}}));
                // The receiver's place is free again: the next receive waits its own time rather than being refused.
                ASSERT_EQ(P2p(Concat({ESC_P2P_TIMEOUTS, P2P_TIMEOUTS_SET, P2P_TIMEOUTS_RECEIVE}, Le32(100))).output,
                          Bytes{P2P_ESC_OK});
                EXPECT_EQ(P2p({ESC_P2P_RECEIVE, P2P_TNF_ANY}).output, Bytes{P2P_ESC_TIMED_OUT});
                break;
            }
            case Command::PeerToPeerSend: {
                // The peer on the field has no SNEP server: nothing answers the message.
                ASSERT_EQ(P2p({ESC_P2P_START}).output, Bytes{P2P_ESC_OK});
                ASSERT_EQ(P2p(Concat({ESC_P2P_TIMEOUTS, P2P_TIMEOUTS_SET, P2P_TIMEOUTS_SEND}, Le32(600000))).output,
                          Bytes{P2P_ESC_OK});
                const Bytes message = {0xD1, 0x01, 0x01, 'T', 'x'};
                EXPECT_EQ(EndWaiting(Concat({ESC_CLASS_PEER_TO_PEER, ESC_P2P_SEND}, message), kRoom, row.ending),
                          (Outcome{kAborted, {}}));
                // The sender's place is free again: the next send waits its own time rather than being refused.
                ASSERT_EQ(P2p(Concat({ESC_P2P_TIMEOUTS, P2P_TIMEOUTS_SET, P2P_TIMEOUTS_SEND}, Le32(100))).output,
                          Bytes{P2P_ESC_OK});
                EXPECT_EQ(P2p(Concat({ESC_P2P_SEND}, message)).output, Bytes{P2P_ESC_TIMED_OUT});
                break;
            }
        }
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), pool) << "the command's buffers went back";
        ++remote;
    }
}

// A datagram that arrives while the receive's cancel comes: the receive either answers with it or ends cancelled,
// and then the next receive gets it; it is never lost. Each round runs the two in the other order.
TEST_F(EscapeCancelTest, ACancelRacingTheDataLosesNothing)
{
    ASSERT_TRUE(LinkWithPeer());
    ASSERT_EQ(Tool(Concat({ESC_LLCP_TIMEOUTS, 0, 5}, Le32(0))).output, Bytes{kOk});
    const Outcome datagrams = Tool({ESC_LLCP_OPEN, ESC_LLCP_MODE_PLAIN, ESC_LLCP_KIND_CONNECTIONLESS});
    ASSERT_EQ(datagrams.output.size(), 2u);
    const uint8_t sap = datagrams.output[1];
    int cancelled = 0;
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const Bytes datagram = Pattern(40, size_t(round));
        BackgroundCall receive;
        Outcome received;
        Start(receive, &received, tool_, {ESC_LLCP_RECEIVE, sap}, 200);
        machine::Sleep100ns(Ms(100));
        // The send through the escape set as an in-kernel door hands it on: the tool's handle is the device's one.
        // Even rounds cancel at once and send meanwhile or a little later; odd ones cancel once the echo is back.
        const bool cancelFirst = round % 2 == 0;
        auto send = [&] {
            machine::Sleep100ns(Ms(cancelFirst ? 5 * (round % 4) : 0));
            Direct(Concat({ESC_LLCP_SEND, kDatagramEchoSap, sap}, datagram), kRoom);
        };
        auto cancel = [&] {
            machine::Sleep100ns(Ms(cancelFirst ? 0 : 20));
            app::CancelAll(tool_);
        };
        BackgroundCall first, second;
        first.Start("first", round % 4 < 2 ? std::function<void()>(send) : std::function<void()>(cancel));
        second.Start("second", round % 4 < 2 ? std::function<void()>(cancel) : std::function<void()>(send));
        first.Join();
        second.Join();
        receive.Join();
        if (received.status == STATUS_SUCCESS)
        {
            EXPECT_EQ(received.output, Concat({kOk}, datagram));
        }
        else
        {
            EXPECT_EQ(received, (Outcome{kAborted, {}}));
            ++cancelled;
            EXPECT_EQ(ReceiveWithin(sap, 2000).output, Concat({kOk}, datagram)) << "it waits for the next receive";
        }
    }
    EXPECT_GT(cancelled, 0) << "some rounds ended by the cancel";
    EXPECT_LT(cancelled, 8) << "some by the datagram";
}

} // namespace

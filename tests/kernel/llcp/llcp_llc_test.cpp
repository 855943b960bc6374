// Logical link control, the connection handlers and the socket operations against a scripted peer: what each PDU
// received makes the stack answer, and what each operation sends and returns.
#include "llcp_test_stack.h"

#include "host_test.h"

#include "machine/machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <vector>

namespace
{

constexpr UCHAR kPeerSap = 32;

class LlcpLlcTest : public HostTest
{
  protected:
    void SetUp() override { stack_.Up(); }

    // A socket with a buffer of its own.
    struct Socket
    {
        LLCP_SOCKET record = {};
        std::vector<UCHAR> buffer;
        UCHAR sap = 0;
    };

    Socket& Open(ULONG type, ULONG kind, const char* name = nullptr, USHORT miu = 128, UCHAR rw = 1,
                 BOOLEAN autoAccept = FALSE, size_t capacity = 0)
    {
        sockets_.push_back(std::make_unique<Socket>());
        Socket& s = *sockets_.back();
        s.buffer.resize(capacity != 0 ? capacity : size_t(miu) * (rw != 0 ? rw : 1) + 256);
        s.record.buffer = s.buffer.data();
        s.record.bufferCapacity = USHORT(s.buffer.size());
        LLCP_NAME_RECORD record = name != nullptr ? Name(name) : LLCP_NAME_RECORD{};
        EXPECT_EQ(LLCP_OpenSocket(&stack_.llc, type, kind, name != nullptr ? &record : nullptr, autoAccept, miu, rw,
                                  &s.record, &s.sap),
                  LLCP_OK);
        return s;
    }

    // A connection from the socket to the peer's SAP, made by a CONNECT the peer answers with CC.
    Socket& Connected(UCHAR rw = 1, UCHAR remoteRw = 1, USHORT miu = 128)
    {
        Socket& s = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, miu, rw);
        const Pdu cc = remoteRw == 1 ? Make(s.sap, LLCP_PTYPE_CC, kPeerSap)
                                     : Make(s.sap, LLCP_PTYPE_CC, kPeerSap, {0x05, 0x01, remoteRw});
        stack_.Answer(cc);
        USHORT peerMiu = 0;
        UCHAR peerRw = 0, reason = 0;
        EXPECT_EQ(LLCP_ConnectBySap(&stack_.llc, kPeerSap, s.sap, 1000, &peerMiu, &peerRw, &reason), LLCP_OK);
        stack_.sent.clear();
        return s;
    }

    // One cycle with this PDU from the peer, dispatched; what the stack sends next.
    Pdu Deliver(const Pdu& pdu, BOOLEAN* done = nullptr)
    {
        stack_.Answer(pdu);
        EXPECT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_OK);
        BOOLEAN d = FALSE;
        EXPECT_EQ(LLCP_DispatchPdu(&stack_.llc, TRUE, &d), LLCP_OK);
        if (done != nullptr)
            *done = d;
        EXPECT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_OK);
        return stack_.LastSent();
    }

    ScriptedStack stack_;
    std::vector<std::unique_ptr<Socket>> sockets_;
};

TEST_F(LlcpLlcTest, ConnectionlessDeliveryKeepsOneDatagramThatFits)
{
    LLCP_SetLinkParameters(&stack_.link, 0x11, 128, 0x13, 1000, 3, LLCP_SIDE_LOCAL);
    Socket& s = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, nullptr, 128, 1, FALSE, 200);
    UCHAR out[256];
    ULONG length = 0;
    struct Case
    {
        const char* name;
        size_t size;
        bool kept;
    };
    const Case cases[] = {{"128 bytes", 128, true}, {"129 bytes: more than the local MIU", 129, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Deliver(Make(s.sap, LLCP_PTYPE_UI, kPeerSap, Pdu(c.size, 0x33)));
        EXPECT_EQ(s.record.bufferedLength, c.kept ? c.size : LLCP_BUFFER_EMPTY);
        s.record.bufferedLength = LLCP_BUFFER_EMPTY;
    }
    // Two before a receive: only the second is there.
    Deliver(Make(s.sap, LLCP_PTYPE_UI, kPeerSap, {1, 1}));
    Deliver(Make(s.sap, LLCP_PTYPE_UI, kPeerSap, {2, 2, 2}));
    ASSERT_EQ(LLCP_Receive(&stack_.llc, s.sap, sizeof out, 100, out, &length), LLCP_OK);
    EXPECT_EQ(Pdu(out, out + length), (Pdu{2, 2, 2}));
    EXPECT_EQ(LLCP_Receive(&stack_.llc, s.sap, 127, 100, out, &length), LLCP_ERR_ARGUMENT) << "below the link MIU";

    // A datagram larger than the socket's buffer is dropped; a socket without room receives nothing.
    Socket& small = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, nullptr, 128, 1, FALSE, 16);
    Deliver(Make(small.sap, LLCP_PTYPE_UI, kPeerSap, Pdu(17, 0x44)));
    EXPECT_EQ(small.record.bufferedLength, LLCP_BUFFER_EMPTY);
    small.record.bufferCapacity = 0;
    Deliver(Make(small.sap, LLCP_PTYPE_UI, kPeerSap, Pdu(1, 0x44)));
    EXPECT_EQ(small.record.bufferedLength, LLCP_BUFFER_EMPTY);
    // An empty datagram is one datagram of length 0.
    small.record.bufferCapacity = 16;
    Deliver(Make(small.sap, LLCP_PTYPE_UI, kPeerSap));
    EXPECT_EQ(small.record.bufferedLength, 0u);
}

TEST_F(LlcpLlcTest, ServiceDiscoveryAnswersAndLooksUp)
{
    Open(LLCP_SOCKET_WELL_KNOWN, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:sn:snep", 128, 1, TRUE);
    const Pdu sdreqSnep = Make(1, LLCP_PTYPE_SNL, 1, {0x08, 0x10, 0x07, 'u', 'r', 'n', ':', 'n', 'f', 'c', ':', 's',
                                                      'n', ':', 's', 'n', 'e', 'p'});
    EXPECT_EQ(Deliver(sdreqSnep), Make(1, LLCP_PTYPE_SNL, 1, {0x09, 0x02, 0x07, 0x04}));
    EXPECT_EQ(Deliver(Make(1, LLCP_PTYPE_SNL, 1, {0x08, 0x04, 0x09, 'a', 'b', 'c'})),
              Make(1, LLCP_PTYPE_SNL, 1, {0x09, 0x02, 0x09, 0x00}))
        << "an unknown name: SAP 0";
    EXPECT_EQ(Deliver(Make(1, LLCP_PTYPE_SNL, 1, {0x08, 0x00})), (Pdu{0, 0})) << "an SDREQ of length 0";
    EXPECT_EQ(Deliver(Make(1, LLCP_PTYPE_SNL, 1, {0x08, 0x09, 0x07})), (Pdu{0, 0})) << "cut short";
    LLCP_SetAgreedVersion(&stack_.link, 0x10);
    EXPECT_EQ(Deliver(sdreqSnep), (Pdu{0, 0})) << "version 1.0 answers no discovery";
    LLCP_SetAgreedVersion(&stack_.link, 0x11);

    // A lookup: an SDRES with another id is ignored and the lookup goes on waiting.
    stack_.Answer({0, 0});
    stack_.Answer(Make(1, LLCP_PTYPE_SNL, 1, {0x09, 0x02, 0x05, 0x10}));
    stack_.Answer(Make(1, LLCP_PTYPE_SNL, 1, {0x09, 0x02, 0x06, 0x3F, 0x09, 0x02, 0x06, 0x11}));
    const LLCP_NAME_RECORD name = Name("urn:nfc:sn:echo");
    UCHAR sap = 0xEE;
    stack_.sent.clear();
    ASSERT_EQ(LLCP_LookupService(&stack_.llc, 0x06, &name, 1000, &sap), LLCP_OK);
    EXPECT_EQ(sap, 0x11) << "the last SDRES of the list counts";
    EXPECT_EQ(stack_.sent.front()[2], 0x08);
    EXPECT_EQ(stack_.sent.front()[4], 0x06);
    stack_.Answer(Make(1, LLCP_PTYPE_SNL, 1, {0x09, 0x02, 0x07, 0x00}));
    ASSERT_EQ(LLCP_LookupService(&stack_.llc, 0x07, &name, 1000, &sap), LLCP_OK);
    EXPECT_EQ(sap, 0) << "the peer knows no such name";
    EXPECT_EQ(LLCP_LookupService(&stack_.llc, 0x08, &name, 50, &sap), LLCP_ERR_TIMEOUT);
}

TEST_F(LlcpLlcTest, PollEndsAfterACycleWithNothingOrAtItsTimeOut)
{
    EXPECT_EQ(LLCP_Poll(&stack_.llc, LLCP_POLL_NO_WAIT, 0), LLCP_OK);
    EXPECT_EQ(stack_.sent.size(), 1u);
    const int64_t start = machine::Now();
    EXPECT_EQ(LLCP_Poll(&stack_.llc, LLCP_POLL_WAIT, 50), LLCP_ERR_TIMEOUT);
    EXPECT_GE(machine::Now() - start, Ms(50));
    EXPECT_LE(machine::Now() - start, Ms(50 + 2 * LLCP_POLL_SLEEP_MS)) << "within a sleep of the time-out";

    // A failed cycle frees SAPs 2 to 63 and keeps 1.
    Socket& s = Open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, "urn:nfc:xsn:test");
    stack_.Silence();
    EXPECT_EQ(LLCP_Poll(&stack_.llc, LLCP_POLL_NO_WAIT, 0), LLCP_ERR_TIMEOUT);
    BOOLEAN registered = TRUE;
    LLCP_IsSapRegistered(&stack_.llc, s.sap, &registered);
    EXPECT_FALSE(registered);
    LLCP_IsSapRegistered(&stack_.llc, 1, &registered);
    EXPECT_TRUE(registered);
}

TEST_F(LlcpLlcTest, OpeningChecksNamesSapsAndSizes)
{
    LLCP_SOCKET record = {};
    std::vector<UCHAR> buffer(40000);
    record.buffer = buffer.data();
    record.bufferCapacity = 32624;
    UCHAR sap = 0;
    std::deque<LLCP_SOCKET> kept; // registered records stay where they are
    auto open = [&](ULONG type, ULONG kind, const char* name, ULONG miu = 128, ULONG rw = 1) {
        kept.push_back(record);
        LLCP_NAME_RECORD n = name != nullptr ? Name(name) : LLCP_NAME_RECORD{};
        return LLCP_OpenSocket(&stack_.llc, type, kind, name != nullptr ? &n : nullptr, FALSE, miu, rw, &kept.back(),
                               &sap);
    };
    EXPECT_EQ(open(LLCP_SOCKET_WELL_KNOWN, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:sn:snep"), LLCP_OK);
    EXPECT_EQ(sap, 4);
    EXPECT_EQ(open(LLCP_SOCKET_WELL_KNOWN, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:sn:snep"), LLCP_ERR_NAME_REGISTERED);
    EXPECT_EQ(open(LLCP_SOCKET_WELL_KNOWN, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:sn:ip"), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, "urn:nfc:sn:obex"), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, nullptr), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, "mine"), LLCP_OK);
    EXPECT_EQ(sap, 16);
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, "mine"), LLCP_ERR_NAME_REGISTERED);
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, nullptr), LLCP_OK);
    EXPECT_EQ(sap, 32);
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 2175, 15), LLCP_ERR_ARGUMENT)
        << "32,624 bytes of buffer for 32,625";
    record.bufferCapacity = 32625;
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 2175, 15), LLCP_OK);
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 2176, 1), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 128, 16), LLCP_ERR_ARGUMENT);
    char names[15][8];
    for (int i = 0; i < 15; ++i)
    {
        std::snprintf(names[i], sizeof names[i], "n%d", i);
        EXPECT_EQ(open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, names[i]), LLCP_OK);
    }
    EXPECT_EQ(open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTIONLESS, "one more"), LLCP_ERR_NO_FREE_SAP);
    LLCP_NAME_RECORD invalid = {};
    invalid.length = LLCP_NAME_INVALID;
    EXPECT_EQ(LLCP_OpenSocket(&stack_.llc, LLCP_SOCKET_PLAIN, 1, &invalid, FALSE, 128, 1, &record, &sap),
              LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_CloseSocket(&stack_.llc, 1), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_CloseSocket(&stack_.llc, 64), LLCP_ERR_ARGUMENT);
    LLCP_SetLinkRole(&stack_.link, LLCP_ROLE_NONE);
    EXPECT_EQ(open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, nullptr), LLCP_ERR_LINK_DOWN);
    EXPECT_EQ(LLCP_CloseSocket(&stack_.llc, 32), LLCP_ERR_LINK_DOWN);
}

TEST_F(LlcpLlcTest, IncomingConnectionsAreAcceptedRefusedOrHeld)
{
    Socket& snep = Open(LLCP_SOCKET_WELL_KNOWN, LLCP_KIND_CONNECTION_ORIENTED, "urn:nfc:sn:snep", 248, 2, TRUE);
    Socket& listener = Open(LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTION_ORIENTED, "listener");
    Socket& datagrams = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS);
    const Pdu byName = {0x06, 0x0F, 'u', 'r', 'n', ':', 'n', 'f', 'c', ':', 's', 'n', ':', 's', 'n', 'e', 'p'};
    struct Case
    {
        const char* name;
        Pdu connect;
        Pdu answer;
    };
    const Case cases[] = {
        {"by name to an auto-accepting socket: CC from SAP 4 with its MIU and RW",
         Make(1, LLCP_PTYPE_CONNECT, 40, byName), Make(40, LLCP_PTYPE_CC, 4, {0x02, 0x02, 0x00, 0x78, 0x05, 0x01, 2})},
        {"by name, unknown", Make(1, LLCP_PTYPE_CONNECT, 41, {0x06, 0x01, 'x'}), Make(41, LLCP_PTYPE_DM, 1, {0x02})},
        {"by name without SN", Make(1, LLCP_PTYPE_CONNECT, 41), Make(41, LLCP_PTYPE_DM, 1, {0x10})},
        {"to a free SAP", Make(50, LLCP_PTYPE_CONNECT, 41), Make(41, LLCP_PTYPE_DM, 50, {0x02})},
        {"to a connectionless socket", Make(datagrams.sap, LLCP_PTYPE_CONNECT, 41),
         Make(41, LLCP_PTYPE_DM, datagrams.sap, {0x03})},
        {"to a socket that neither listens nor accepts", Make(listener.sap, LLCP_PTYPE_CONNECT, 41),
         Make(41, LLCP_PTYPE_DM, listener.sap, {0x20})},
        {"to the connected SNEP socket", Make(4, LLCP_PTYPE_CONNECT, 42), Make(42, LLCP_PTYPE_DM, 4, {0x20})},
        {"malformed parameters: dropped", Make(listener.sap, LLCP_PTYPE_CONNECT, 41, {0x05, 0x02, 1, 1}), Pdu{0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Deliver(c.connect), c.answer) << c.name;
    EXPECT_EQ(snep.record.remoteSap, 40);
    EXPECT_EQ(snep.record.remoteRw, 1);

    // Waiting for a connection: a CONNECT without parameters gives MIU 128 and RW 1; accepted with CC.
    stack_.Answer(Make(listener.sap, LLCP_PTYPE_CONNECT, 44));
    UCHAR peer = 0, rw = 0;
    USHORT miu = 0;
    ASSERT_EQ(LLCP_WaitConnect(&stack_.llc, listener.sap, 1000, &peer, &miu, &rw), LLCP_OK);
    EXPECT_EQ(peer, 44);
    EXPECT_EQ(miu, 128);
    EXPECT_EQ(rw, 1);
    EXPECT_EQ(listener.record.state, LLCP_STATE_ACCEPTING);
    ASSERT_EQ(LLCP_Accept(&stack_.llc, listener.sap, TRUE, 0), LLCP_OK);
    EXPECT_EQ(stack_.LastSent(), Make(44, LLCP_PTYPE_CC, listener.sap));
    EXPECT_EQ(listener.record.remoteSap, 44);
    EXPECT_EQ(LLCP_Accept(&stack_.llc, listener.sap, TRUE, 0), LLCP_ERR_WRONG_STATE);
    EXPECT_EQ(LLCP_WaitConnect(&stack_.llc, snep.sap, 10, &peer, &miu, &rw), LLCP_ERR_WRONG_STATE)
        << "an auto-accepting socket does not wait";
}

TEST_F(LlcpLlcTest, ConnectingGetsCcOrDmAndALateCcConnectsTheNextConnect)
{
    Socket& s = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, 500, 4);
    USHORT miu = 0;
    UCHAR rw = 0, reason = 0;
    stack_.Answer(Make(s.sap, LLCP_PTYPE_DM, kPeerSap, {0x02}));
    EXPECT_EQ(LLCP_ConnectBySap(&stack_.llc, kPeerSap, s.sap, 1000, &miu, &rw, &reason), LLCP_ERR_REFUSED);
    EXPECT_EQ(miu, 0xFFFF);
    EXPECT_EQ(rw, 0xFF);
    EXPECT_EQ(reason, 0x02);
    EXPECT_EQ(stack_.sent.front(), Make(kPeerSap, LLCP_PTYPE_CONNECT, s.sap, {0x02, 0x02, 0x01, 0x74, 0x05, 0x01, 4}));

    // A DISC while connecting is ignored; the connect times out; the CC that comes later connects the next connect
    // to that SAP without a PDU.
    stack_.sent.clear();
    stack_.Answer(Make(s.sap, LLCP_PTYPE_DISC, kPeerSap));
    EXPECT_EQ(LLCP_ConnectBySap(&stack_.llc, kPeerSap, s.sap, 100, &miu, &rw, &reason), LLCP_ERR_TIMEOUT);
    for (size_t i = 1; i < stack_.sent.size(); ++i)
        EXPECT_EQ(stack_.sent[i], (Pdu{0, 0})) << "no DM to the DISC";
    Deliver(Make(s.sap, LLCP_PTYPE_CC, 35, {0x02, 0x02, 0x00, 0x10, 0x05, 0x01, 3}));
    stack_.sent.clear();
    ASSERT_EQ(LLCP_ConnectBySap(&stack_.llc, 35, s.sap, 100, &miu, &rw, &reason), LLCP_OK);
    EXPECT_TRUE(stack_.sent.empty());
    EXPECT_EQ(miu, 144);
    EXPECT_EQ(rw, 3);
    EXPECT_EQ(reason, 0xFF);
    EXPECT_EQ(LLCP_ConnectBySap(&stack_.llc, 35, s.sap, 100, &miu, &rw, &reason), LLCP_ERR_ALREADY_CONNECTED);
    EXPECT_EQ(LLCP_ConnectBySap(&stack_.llc, 0, s.sap, 100, &miu, &rw, &reason), LLCP_ERR_ARGUMENT)
        << "SAP 0 is link management: nobody would answer";

    // Disconnect of a socket that is not connected: nothing is sent.
    Socket& idle = Open(LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED);
    stack_.sent.clear();
    ASSERT_EQ(LLCP_Disconnect(&stack_.llc, idle.sap, 100, &reason), LLCP_OK);
    EXPECT_EQ(reason, 0xFF);
    EXPECT_TRUE(stack_.sent.empty());
}

TEST_F(LlcpLlcTest, ReceivedIPdusAreAcknowledgedWithinTheWindow)
{
    struct Case
    {
        const char* name;
        UCHAR rw;
        std::vector<Pdu> answers; // to I PDUs with N(S) 0, 1, 2
    };
    const Case cases[] = {
        {"RW 1: the first is answered RNR", 1, {MakeRr(kPeerSap, 0, 1, true), MakeRr(kPeerSap, 0, 1, true)}},
        {"RW 3: RR 1, RR 2, RNR 3", 3, {MakeRr(kPeerSap, 0, 1), MakeRr(kPeerSap, 0, 2), MakeRr(kPeerSap, 0, 3, true)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Socket& s = Connected(c.rw);
        for (size_t i = 0; i < c.answers.size(); ++i)
        {
            Pdu expected = c.answers[i];
            expected[1] = UCHAR((expected[1] & 0xC0) | s.sap);
            EXPECT_EQ(Deliver(MakeI(s.sap, kPeerSap, UCHAR(i), 0, {UCHAR(i)})), expected) << "I PDU " << i;
        }
        // The owner's receive takes both (or all three) and, as the socket had answered RNR, sends RR.
        UCHAR out[512];
        ULONG length = 0;
        ASSERT_EQ(LLCP_Receive(&stack_.llc, s.sap, sizeof out, 100, out, &length), LLCP_OK);
        EXPECT_EQ(length, c.rw == 1 ? 1u : 3u) << "with RW 1 the second was dropped";
        EXPECT_EQ(s.record.localBusy, 0u);
        EXPECT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_OK);
        EXPECT_EQ(stack_.LastSent(), MakeRr(kPeerSap, s.sap, s.record.vr));
    }
}

TEST_F(LlcpLlcTest, ProtocolErrorsAnswerFrmrAndResetTheConnection)
{
    struct Case
    {
        const char* name;
        UCHAR vs, vsa, vr; // set before the PDU
        Pdu (*pdu)(UCHAR sap);
        Pdu frmr; // its information
    };
    const Case cases[] = {
        {"N(S) 5 while V(R) is 4", 0, 0, 4, [](UCHAR sap) { return MakeI(sap, kPeerSap, 5, 0, {1}); },
         {0x1C, 0x50, 0x04, 0x04}},
        {"an I of MIU + 1 bytes", 0, 0, 0, [](UCHAR sap) { return MakeI(sap, kPeerSap, 0, 0, Pdu(129, 1)); },
         {0x4C, 0x00, 0x00, 0x00}},
        {"RR 3 while V(SA) 1 and V(S) 2", 2, 1, 0, [](UCHAR sap) { return MakeRr(sap, kPeerSap, 3); },
         {0x2D, 0x03, 0x20, 0x10}},
        {"RR 0 while V(S) 15 and V(SA) 14", 15, 14, 0, [](UCHAR sap) { return MakeRr(sap, kPeerSap, 0); },
         {0x2D, 0x00, 0xF0, 0xE0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Socket& s = Connected();
        s.record.vs = c.vs;
        s.record.vsa = c.vsa;
        s.record.vr = s.record.vra = c.vr;
        BOOLEAN done = FALSE;
        EXPECT_EQ(Deliver(c.pdu(s.sap), &done), Make(kPeerSap, LLCP_PTYPE_FRMR, s.sap, c.frmr));
        EXPECT_TRUE(done);
        EXPECT_EQ(s.record.remoteSap, LLCP_SAP_NONE);
    }

    // V(S) 15, V(SA) 14, remote RW 1: it cannot send; RR 15 is acceptable and sending resumes.
    Socket& s = Connected();
    s.record.vs = 15;
    s.record.vsa = 14;
    s.record.lastNsSent = 14;
    EXPECT_FALSE(LLCP_CanSend(&s.record));
    EXPECT_EQ(Deliver(MakeRr(s.sap, kPeerSap, 15)), (Pdu{0, 0}));
    EXPECT_TRUE(LLCP_CanSend(&s.record));
}

TEST_F(LlcpLlcTest, DiscRrAndRnrCountOnlyFromTheConnectedPeer)
{
    Socket& s = Connected(1, 2);
    // From another SAP: a DISC is ignored, an RR changes nothing, an I is answered DM 0x01.
    EXPECT_EQ(Deliver(Make(s.sap, LLCP_PTYPE_DISC, 33)), (Pdu{0, 0}));
    EXPECT_EQ(s.record.remoteSap, kPeerSap);
    s.record.remoteBusy = 0;
    EXPECT_EQ(Deliver(MakeRr(s.sap, 33, 0, true)), (Pdu{0, 0}));
    EXPECT_EQ(s.record.remoteBusy, 0u);
    EXPECT_EQ(Deliver(MakeI(s.sap, 33, 0, 0, {1})), Make(33, LLCP_PTYPE_DM, s.sap, {0x01}));
    // From the peer: RNR makes it busy, DISC ends the connection with DM 0x00.
    EXPECT_EQ(Deliver(MakeRr(s.sap, kPeerSap, 0, true)), (Pdu{0, 0}));
    EXPECT_EQ(s.record.remoteBusy, 1u);
    EXPECT_EQ(Deliver(Make(s.sap, LLCP_PTYPE_DISC, kPeerSap)), Make(kPeerSap, LLCP_PTYPE_DM, s.sap, {0x00}));
    EXPECT_EQ(s.record.remoteSap, LLCP_SAP_NONE);
}

TEST_F(LlcpLlcTest, SendWaitsForItsAcknowledgementAndAFullWindowGivesElevenAfterOnePoll)
{
    Socket& s = Connected(1, 1);
    const UCHAR data[] = {1, 2, 3};
    stack_.Answer(MakeRr(s.sap, kPeerSap, 1));
    ASSERT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 3, 1000), LLCP_OK);
    EXPECT_EQ(stack_.sent.front(), MakeI(kPeerSap, s.sap, 0, 0, {1, 2, 3}));
    // RNR acknowledges too, and makes the peer busy: the next send polls once, then gives up with 11.
    stack_.Answer(MakeRr(s.sap, kPeerSap, 2, true));
    ASSERT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 3, 1000), LLCP_OK);
    stack_.sent.clear();
    EXPECT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 3, 1000), LLCP_ERR_WINDOW_FULL);
    EXPECT_EQ(stack_.sent.size(), 1u);
    stack_.Answer(MakeRr(s.sap, kPeerSap, 2));
    stack_.Answer(MakeRr(s.sap, kPeerSap, 3));
    EXPECT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 3, 1000), LLCP_OK) << "ready again after one poll";
    EXPECT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 129, 1000), LLCP_ERR_ARGUMENT) << "above the peer's MIU";
    // A DM 0x01 while sending ends the connection: 33.
    stack_.Answer(Make(s.sap, LLCP_PTYPE_DM, kPeerSap, {0x01}));
    EXPECT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 3, 1000), LLCP_ERR_NOT_CONNECTED);
    EXPECT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 3, 1000), LLCP_ERR_NOT_CONNECTED);
}

TEST_F(LlcpLlcTest, SequenceNumbersWrapPastFifteen)
{
    Socket& s = Connected(1, 1);
    UCHAR out[256];
    ULONG length = 0;
    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE(i);
        const UCHAR data[] = {UCHAR(i)};
        stack_.Answer(MakeRr(s.sap, kPeerSap, UCHAR((i + 1) % 16)));
        ASSERT_EQ(LLCP_Send(&stack_.llc, 0, s.sap, data, 1, 1000), LLCP_OK);
        EXPECT_EQ(stack_.sent.front()[2] >> 4, i % 16) << "N(S)";
        stack_.sent.clear();
        stack_.Answer(MakeI(s.sap, kPeerSap, UCHAR(i % 16), UCHAR((i + 1) % 16), {UCHAR(0x80 + i)}));
        ASSERT_EQ(LLCP_Receive(&stack_.llc, s.sap, sizeof out, 1000, out, &length), LLCP_OK);
        ASSERT_EQ(length, 1u);
        EXPECT_EQ(out[0], 0x80 + i);
        // RW 1: the I was answered RNR; the receive's RR goes out with the next cycle.
        ASSERT_EQ(LLCP_RunLlcCycle(&stack_.llc), LLCP_OK);
        EXPECT_EQ(stack_.LastSent(), MakeRr(kPeerSap, s.sap, UCHAR((i + 1) % 16)));
        stack_.sent.clear();
    }
    EXPECT_EQ(s.record.vs, 20 % 16);
    EXPECT_EQ(s.record.vr, 20 % 16);
}

} // namespace

// The session layer against the simulated VOSK peer in virtual time: the state machine from the Propose to the
// end, the data phase with its batches, resends and farewells, and the API's rules.
#include "usb_stack_fixture.h"
#include "vosk_peer_fixture.h"

#include "card/card.h"
#include "chip/chip_settings.h"
#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"
#include "vosk/vosk_session.h"

#include "sim/rf/card_field.h"
#include "sim/rf/vosk_peer.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

using sim::rf::VoskPeer;
using sim::rf::VoskPeerConfig;
using sim::rf::VoskPeerFault;
using Bytes = std::vector<uint8_t>;
using vosktest::Pattern;

const std::array<UCHAR, 8> kIdentifier = {1, 2, 3, 4, 5, 6, 7, 8};
const UCHAR kApplicationData[] = {'a', 'p', 'p'};

class SessionTest : public vosktest::PeerStackTest
{
  protected:
    void Start(VoskPeerConfig config = {})
    {
        owner_.owner = &ownerKey_;
        PlugWithPeer(config);
        if (HasFatalFailure())
            return;
        ULONG commandTimeout = 0;
        ASSERT_EQ(VOSK_Open(&owner_, 0, &commandTimeout, &session_, 1), VOSK_OK);
        EXPECT_EQ(commandTimeout, 1000u);
    }

    void TearDown() override
    {
        if (session_ != nullptr)
        {
            EXPECT_EQ(VOSK_Close(session_), VOSK_OK);
        }
        RING_Free(&owner_.log);
        UsbStackTest::TearDown();
    }

    INT Connect(USHORT proposeTimeout = 3000, USHORT handshakeTimeout = 3000, const Bytes& initial = {})
    {
        ULONG length = ULONG(initial.size());
        return VOSK_Connect(session_, proposeTimeout, handshakeTimeout, kApplicationData, sizeof kApplicationData,
                            kIdentifier.data(), initial.empty() ? nullptr : initial.data(), &length, 2);
    }

    LONG State() const { return VOSK_GetState(session_, nullptr); }
    bool Connected() const
    {
        BOOLEAN connected = FALSE;
        VOSK_GetState(session_, &connected);
        return connected != FALSE;
    }

    // Waits (in virtual time) until the link thread has ended; false when it still runs after the limit.
    bool WaitForEnd(int64_t limitMs = 60000)
    {
        for (int64_t waited = 0; VOSK_IsThreadRunning(session_); waited += 50)
        {
            if (waited > limitMs)
                return false;
            UTIL_DelayMs(50);
        }
        return true;
    }

    bool WaitForConnected(int64_t limitMs = 20000)
    {
        for (int64_t waited = 0; !Connected(); waited += 10)
        {
            if (waited > limitMs)
                return false;
            UTIL_DelayMs(10);
        }
        return true;
    }

    bool WaitForState(LONG state, int64_t limitMs = 20000)
    {
        for (int64_t waited = 0; State() != state; waited += 10)
        {
            if (waited > limitMs)
                return false;
            UTIL_DelayMs(10);
        }
        return true;
    }

    Bytes ReceiveAll(size_t expected, int64_t limitMs = 120000)
    {
        Bytes all;
        for (int64_t waited = 0; all.size() < expected && waited <= limitMs; waited += 50)
        {
            UCHAR buffer[4096];
            ULONG size = sizeof buffer;
            if (VOSK_Recv(session_, buffer, &size) != VOSK_OK)
                break;
            all.insert(all.end(), buffer, buffer + size);
            if (size == 0)
                UTIL_DelayMs(50);
        }
        return all;
    }

    void SendAll(const Bytes& data)
    {
        size_t sent = 0;
        for (int tries = 0; sent < data.size() && tries < 10000; ++tries)
        {
            ULONG size = ULONG(data.size() - sent);
            ASSERT_EQ(VOSK_Send(session_, data.data() + sent, &size), VOSK_OK);
            sent += size;
            if (sent < data.size())
                UTIL_DelayMs(50);
        }
        ASSERT_EQ(sent, data.size());
    }

    std::string Log()
    {
        std::string text;
        UCHAR buffer[4096];
        for (ULONG count = 1; count != 0;)
        {
            VOSK_ReadLog(&owner_, buffer, sizeof buffer, &count);
            text.append(reinterpret_cast<const char*>(buffer), count);
        }
        return text;
    }

    int ownerKey_ = 0;
    PVOSK_SESSION session_ = nullptr;
};

// ---- The state machine's outcomes, one peer behaviour each ----

struct OutcomeCase
{
    const char* name;
    VoskPeerConfig peer;
    std::optional<VoskPeerFault> fault;
    unsigned faultCount = 1;
    bool silent = false;
    // The fault comes once the link is in this state (0: before the connect).
    LONG faultInState = 0;
    size_t peerData = 0;
    USHORT proposeTimeout = 3000;
    USHORT handshakeTimeout = 3000;
    // What the link ends with.
    LONG previousState;
    INT latched;              // after the end state was checked
    std::optional<uint16_t> farewell; // the farewell the peer heard
    bool connected = false;
};

class SessionOutcomeTest : public SessionTest, public testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(SessionOutcomeTest, EndsAsThePeerMakesIt)
{
    const OutcomeCase& c = GetParam();
    Start(c.peer);
    peer_->QueueData(Pattern(c.peerData, 7));
    if (c.fault && c.faultInState == 0)
        peer_->InjectVoskFault(*c.fault, c.faultCount);
    if (c.silent)
        peer_->InjectFault(sim::rf::CardFault::Silent, 0);
    const INT connected = Connect(c.proposeTimeout, c.handshakeTimeout);
    ASSERT_TRUE(connected == VOSK_OK) << connected;
    if (c.fault && c.faultInState != 0)
    {
        ASSERT_TRUE(WaitForState(c.faultInState));
        peer_->InjectVoskFault(*c.fault, c.faultCount);
    }
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(State(), VOSK_STATE_END);
    EXPECT_EQ(InterlockedCompareExchange(&session_->previousState, 0, 0), c.previousState);
    VOSK_CheckEndState(session_);
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), c.latched);
    EXPECT_EQ(peer_->Record().farewellCode, c.farewell);
    EXPECT_EQ(Connected(), c.connected);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SessionOutcomeTest,
    testing::Values(
        OutcomeCase{.name = "SilentPeer", .silent = true, .proposeTimeout = 5000,
                    .previousState = VOSK_STATE_WAIT_PROPOSE_RESPONSE, .latched = VOSK_ERR_NO_PROPOSE_RESPONSE},
        OutcomeCase{.name = "ProposeRefused", .peer = {.proposeResult = 1},
                    .previousState = VOSK_STATE_WAIT_PROPOSE_RESPONSE, .latched = VOSK_ERR_NO_PROPOSE_RESPONSE},
        OutcomeCase{.name = "HandshakeLost", .fault = VoskPeerFault::LoseNext,
                    .faultInState = VOSK_STATE_HANDSHAKE, .handshakeTimeout = 5000,
                    .previousState = VOSK_STATE_WAIT_HANDSHAKE_RESPONSE, .latched = VOSK_ERR_HANDSHAKE_ENDED},
        OutcomeCase{.name = "ResponseOfAnotherLink", .peer = {.answerHandshakeAtOnce = false},
                    .fault = VoskPeerFault::WrongLinkValue, .faultInState = VOSK_STATE_HANDSHAKE,
                    .handshakeTimeout = 5000,
                    .previousState = VOSK_STATE_WAIT_HANDSHAKE_RESPONSE, .latched = VOSK_ERR_HANDSHAKE_ENDED},
        OutcomeCase{.name = "PacketSizeBelow128", .peer = {.parameters = {.packetSize = 127}},
                    .previousState = VOSK_STATE_WAIT_HANDSHAKE_RESPONSE, .latched = VOSK_ERR_HANDSHAKE_ENDED,
                    .farewell = VOSK_END_PARAMETERS},
        OutcomeCase{.name = "WindowZero", .peer = {.parameters = {.packetNum = 0}},
                    .previousState = VOSK_STATE_WAIT_HANDSHAKE_RESPONSE, .latched = VOSK_ERR_HANDSHAKE_ENDED,
                    .farewell = VOSK_END_PARAMETERS},
        OutcomeCase{.name = "TdgBeyondASecond", .peer = {.parameters = {.tdg = 1000001}},
                    .previousState = VOSK_STATE_WAIT_HANDSHAKE_RESPONSE, .latched = VOSK_ERR_HANDSHAKE_ENDED,
                    .farewell = VOSK_END_PARAMETERS},
        OutcomeCase{.name = "HostRateZero", .peer = {.parameters = {.ws = 0}},
                    .previousState = VOSK_STATE_WAIT_HANDSHAKE_RESPONSE, .latched = VOSK_ERR_HANDSHAKE_ENDED,
                    .farewell = VOSK_END_PARAMETERS},
        OutcomeCase{.name = "PeerLeavesMidBatch", .fault = VoskPeerFault::LeaveMidBatch, .peerData = 2000,
                    .previousState = VOSK_STATE_RECEIVING_DATA, .latched = VOSK_ERR_TIMEOUT, .connected = true}),
    [](const testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.name); });

TEST_F(SessionTest, ExtremeHandshakeParametersAreCapped)
{
    Start({.parameters = {.packetNum = 32768, .packetSize = 300}});
    ASSERT_EQ(Connect(), VOSK_OK);
    ASSERT_TRUE(WaitForConnected());
    // The peer cannot make us hold more messages than our own window. (The blocks are packed: fields by value.)
    const USHORT peerWindow = session_->peer._usPacketNum;
    const USHORT localWindow = session_->local._usPacketNum;
    const USHORT peerPacketSize = session_->peer._usPacketSize;
    EXPECT_EQ(peerWindow, localWindow);
    EXPECT_EQ(peerPacketSize, VOSK_MAX_MESSAGE);
    EXPECT_EQ(session_->sentList.pool.capacity, ULONG(localWindow));
    EXPECT_TRUE(Connected());
    VOSK_Cancel(session_);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(peer_->Record().farewellCode, VOSK_END_ORDERLY);
}

// ---- The data phase ----

TEST_F(SessionTest, TenKilobytesEachWayThenShutdownWithFarewell)
{
    Start();
    const Bytes outgoing = Pattern(10 * 1024, 1);
    const Bytes incoming = Pattern(10 * 1024, 99);
    peer_->QueueData(incoming);
    ASSERT_EQ(Connect(), VOSK_OK);
    SendAll(outgoing);
    EXPECT_EQ(ReceiveAll(incoming.size()), incoming);
    for (int i = 0; i < 2000 && peer_->ReceivedData().size() < outgoing.size(); ++i)
        UTIL_DelayMs(50);
    EXPECT_EQ(peer_->ReceivedData(), outgoing);
    ASSERT_EQ(VOSK_Shutdown(session_, VOSK_SHUTDOWN_ALL_SENT), VOSK_OK);
    ULONG size = 1;
    const UCHAR more = 0;
    EXPECT_EQ(VOSK_Send(session_, &more, &size), VOSK_ERR_SHUT_DOWN);
    EXPECT_EQ(size, 0u);
    InterlockedExchange(&owner_.voskError, 0);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(peer_->Record().farewellCode, VOSK_END_ORDERLY);
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), 0);
    EXPECT_TRUE(Connected()) << "the connected flag stays after the end";
    // Batches of the peer's window (our 256) at 246 bytes a message: 10 KB goes in one batch each way.
    EXPECT_GE(peer_->Record().batchesDelivered, 1u);
}

TEST_F(SessionTest, LostPacketsEachWayAreAskedForAgain)
{
    Start();
    const Bytes outgoing = Pattern(3000, 5);
    const Bytes incoming = Pattern(3000, 50);
    peer_->QueueData(incoming);
    ASSERT_EQ(Connect(3000, 3000, outgoing), VOSK_OK);
    // The peer's first data packet does not reach us.
    peer_->InjectVoskFault(VoskPeerFault::DropNext);
    EXPECT_EQ(ReceiveAll(incoming.size()), incoming);
    for (int i = 0; i < 400 && peer_->ReceivedData().size() < outgoing.size(); ++i)
        UTIL_DelayMs(50);
    EXPECT_EQ(peer_->ReceivedData(), outgoing);
    EXPECT_EQ(peer_->Record().dropped, 1u);
    VOSK_Shutdown(session_, VOSK_SHUTDOWN_ALL_SENT | VOSK_SHUTDOWN_PEER_DONE);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(peer_->Record().farewellCode, VOSK_END_ORDERLY);
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), 0);
}

TEST_F(SessionTest, APacketOfOursLostIsResentWhenThePeerAsks)
{
    Start();
    const Bytes outgoing = Pattern(2000, 9);
    // The Propose, the handshake, our first data message, then the second: lost.
    peer_->LoseInitiatorPacket(4);
    ASSERT_EQ(Connect(3000, 3000, outgoing), VOSK_OK);
    for (int i = 0; i < 400 && peer_->ReceivedData().size() < outgoing.size(); ++i)
        UTIL_DelayMs(50);
    EXPECT_EQ(peer_->ReceivedData(), outgoing);
    // The peer asked for the lost message, which went again as resent data.
    bool resent = false;
    for (const auto& message : peer_->Record().messages)
        resent = resent || (message.kind == sim::rf::kVoskResentData && message.sequence == 1);
    EXPECT_TRUE(resent);
    VOSK_Cancel(session_);
    ASSERT_TRUE(WaitForEnd());
}

TEST_F(SessionTest, APeerFarewellEndsTheLinkWithoutOneOfOurs)
{
    Start();
    ASSERT_EQ(Connect(), VOSK_OK);
    ASSERT_TRUE(WaitForConnected());
    peer_->SayFarewell(0x0000);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), 0);
    EXPECT_EQ(peer_->Record().farewellCode, std::nullopt);
    EXPECT_TRUE(Connected());
    // What was received stays readable after the end; sending is refused.
    UCHAR buffer[8];
    ULONG size = sizeof buffer;
    EXPECT_EQ(VOSK_Recv(session_, buffer, &size), VOSK_OK);
    size = 1;
    EXPECT_EQ(VOSK_Send(session_, buffer, &size), VOSK_ERR_STATE);
}

// ---- The API's rules ----

TEST_F(SessionTest, ConnectRefusesBadArgumentsAndASecondConnect)
{
    Start();
    struct Case
    {
        const char* name;
        USHORT proposeTimeout;
        USHORT handshakeTimeout;
        UCHAR dataLength;
        INT result;
    } const cases[] = {
        {"PT.O 254", 254, 3000, 3, VOSK_ERR_ARGUMENT},
        {"PT.O 32769", 32769, 3000, 3, VOSK_ERR_ARGUMENT},
        {"HST.O 0", 3000, 0, 3, VOSK_ERR_ARGUMENT},
        {"no application data", 3000, 3000, 0, VOSK_ERR_ARGUMENT},
        {"33 bytes of application data", 3000, 3000, 33, VOSK_ERR_ARGUMENT},
    };
    UCHAR data[40] = {};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InterlockedExchange(&owner_.voskError, 0);
        EXPECT_EQ(VOSK_Connect(session_, c.proposeTimeout, c.handshakeTimeout, data, c.dataLength,
                               kIdentifier.data(), nullptr, nullptr, 2),
                  c.result);
        EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), c.result);
        EXPECT_EQ(peer_->Record().proposes, 0u) << "nothing was sent";
    }
    InterlockedExchange(&owner_.voskError, 0);
    ASSERT_EQ(Connect(), VOSK_OK);
    EXPECT_EQ(Connect(), VOSK_ERR_STATE);
    VOSK_Cancel(session_);
    ASSERT_TRUE(WaitForEnd());
}

TEST_F(SessionTest, CallsBeforeTheConnectAndWithoutASession)
{
    Start();
    UCHAR buffer[4];
    ULONG size = sizeof buffer;
    ULONG events = 0;
    EXPECT_EQ(VOSK_Recv(session_, buffer, &size), VOSK_ERR_STATE);
    EXPECT_EQ(size, 0u);
    size = 1;
    EXPECT_EQ(VOSK_Send(session_, buffer, &size), VOSK_ERR_STATE);
    EXPECT_EQ(VOSK_Shutdown(session_, 1), VOSK_ERR_STATE);
    EXPECT_EQ(VOSK_WaitEvent(session_, 100, &events, 1), VOSK_ERR_STATE);
    EXPECT_EQ(VOSK_WaitEvent(session_, 100, &events, 0x10), VOSK_ERR_ARGUMENT);
    EXPECT_EQ(VOSK_WaitEvent(session_, 100, &events, 0), VOSK_ERR_ARGUMENT);
    EXPECT_EQ(VOSK_Recv(session_, buffer, nullptr), VOSK_ERR_ARGUMENT);
    InterlockedExchange(&owner_.voskError, 0);
    // Without a session: -101, nothing latched.
    EXPECT_EQ(VOSK_Recv(nullptr, buffer, &size), VOSK_ERR_ARGUMENT);
    EXPECT_EQ(VOSK_Close(nullptr), VOSK_ERR_ARGUMENT);
    EXPECT_EQ(VOSK_CheckEndState(nullptr), VOSK_OK);
    EXPECT_FALSE(VOSK_IsThreadRunning(nullptr));
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), 0);
    // A profile beyond the table.
    PVOSK_SESSION other = nullptr;
    EXPECT_EQ(VOSK_Open(&owner_, 0, nullptr, &other, 3), VOSK_ERR_ARGUMENT);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(VOSK_Open(&owner_, 0, nullptr, nullptr, 1), VOSK_ERR_ARGUMENT);
}

TEST_F(SessionTest, WaitEventReportsWhatHappened)
{
    Start();
    const Bytes incoming = Pattern(500, 3);
    peer_->QueueData(incoming);
    ASSERT_EQ(Connect(), VOSK_OK);
    ULONG events = 0;
    // Received data.
    ASSERT_EQ(VOSK_WaitEvent(session_, 20000, &events, VOSK_EVENT_RECEIVED), VOSK_OK);
    EXPECT_EQ(events, VOSK_EVENT_RECEIVED);
    // Space to send, and everything sent (nothing was queued).
    ASSERT_EQ(VOSK_WaitEvent(session_, 20000, &events, VOSK_EVENT_SEND_SPACE | VOSK_EVENT_ALL_SENT), VOSK_OK);
    EXPECT_NE(events & VOSK_EVENT_SEND_SPACE, 0u);
    // An ended link without the end bit in the mask: -2 with the bits found so far.
    VOSK_Cancel(session_);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(VOSK_WaitEvent(session_, VOSK_EVENT_NO_LIMIT, &events, VOSK_EVENT_RECEIVED), VOSK_ERR_SHUT_DOWN);
    EXPECT_EQ(events, VOSK_EVENT_RECEIVED);
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), VOSK_ERR_SHUT_DOWN);
    EXPECT_EQ(VOSK_WaitEvent(session_, 100, &events, VOSK_EVENT_ENDED | VOSK_EVENT_SEND_SPACE), VOSK_OK);
    EXPECT_EQ(events, VOSK_EVENT_ENDED);
}

TEST_F(SessionTest, AWaitTimesOut)
{
    Start();
    ASSERT_EQ(Connect(), VOSK_OK);
    ULONG events = 0xFF;
    const int64_t start = machine::Now();
    EXPECT_EQ(VOSK_WaitEvent(session_, 400, &events, VOSK_EVENT_RECEIVED), VOSK_ERR_WAIT_TIMEOUT);
    EXPECT_EQ(events, 0u);
    EXPECT_GE(machine::Now() - start, Ms(400));
    EXPECT_LT(machine::Now() - start, Ms(600));
    EXPECT_EQ(InterlockedCompareExchange(&owner_.voskError, 0, 0), 0) << "-1 is not latched";
    VOSK_Cancel(session_);
    ASSERT_TRUE(WaitForEnd());
}

// ---- The session log ----

TEST_F(SessionTest, TheLogHoldsTheLinksLinesByCategory)
{
    Start();
    VOSK_SetupLog(&owner_, VOSK_LOG_CALL | VOSK_LOG_RETURN | VOSK_LOG_STATE | VOSK_LOG_SEND | VOSK_LOG_ERROR);
    ASSERT_EQ(Connect(), VOSK_OK);
    ASSERT_TRUE(WaitForConnected());
    VOSK_Cancel(session_);
    ASSERT_TRUE(WaitForEnd());
    const std::string log = Log();
    const auto has = [&log](const std::string& text) { return log.find(text) != std::string::npos; };
    EXPECT_TRUE(has(", CALL, VOSK_Connect(PT.O=3000 HST.O=3000)\n")) << log;
    EXPECT_TRUE(has(", RETURN, VOSK_Connect(rv=0)\n")) << log;
    // STATE lines in code page 932: the Propose response wait, the handshake, sending data, the end.
    EXPECT_TRUE(has("STATE, Propose\x89\x9e\x93\x9a\x91\xd2\x82\xbf\x8f\xf3\x91\xd4\n")) << log;
    EXPECT_TRUE(has("STATE, \x8fI\x97\xb9\x8f\xf3\x91\xd4\n")) << log;
    // The handshake sent (kind 0, sequence 0, 3 + 1 + 3 + 39 + 5 bytes) and the farewell.
    EXPECT_TRUE(has("SEND, \x83n\x83\x93\x83h\x83V\x83" "F\x83" "C\x83N, 00000, 51\n")) << log;
    EXPECT_TRUE(has("[0x0000], 00000, 5\n")) << log;
    EXPECT_FALSE(has("RECV, ")) << "RECV is not in the mask";
    EXPECT_FALSE(has("RWAIT, ")) << "RWAIT is not in the mask";
    // Every line starts with its time prefix.
    size_t lines = 0;
    for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1, ++lines)
    {
        const std::string prefix = log.substr(at, 14);
        EXPECT_EQ(prefix.size(), 14u);
        EXPECT_EQ(prefix[2], ':');
        EXPECT_EQ(prefix[8], '.');
        EXPECT_EQ(prefix.substr(12), ", ");
    }
    EXPECT_GT(lines, 6u);
}

TEST_F(SessionTest, LogMasksOwnClientAndAFullLog)
{
    Start();
    // Only STATE lines.
    VOSK_SetupLog(&owner_, VOSK_LOG_STATE);
    VOSK_LogLine(&owner_, VOSK_LOG_CALL, "CALL, x");
    VOSK_LogState(&owner_, VOSK_STATE_INITIAL);
    std::string log = Log();
    EXPECT_EQ(log.size(), 14u + std::string("STATE, \x8f\x89\x8a\xfa\x8f\xf3\x91\xd4\n").size()) << log;
    // A piece is cut at 511 bytes.
    VOSK_SetupLog(&owner_, VOSK_LOG_CALL);
    const std::string longText(2000, 'x');
    VOSK_LogLine(&owner_, VOSK_LOG_CALL, "%s", longText.c_str());
    log = Log();
    EXPECT_EQ(log.size(), 14u + 511u + 1u);
    // A full log keeps its first text.
    for (int i = 0; i < 2000; ++i)
        VOSK_LogLine(&owner_, VOSK_LOG_CALL, "CALL, line %04d with some more text to fill the log", i);
    log = Log();
    EXPECT_EQ(log.size(), VOSK_LOG_SIZE);
    EXPECT_NE(log.find("line 0000"), std::string::npos);
    EXPECT_EQ(log.find("line 1999"), std::string::npos);
    // A chip frame, byte by byte.
    VOSK_SetupLog(&owner_, VOSK_LOG_FCMD | VOSK_LOG_FRES);
    const UCHAR frame[] = {0xD6, 0x04, 0x10};
    VOSK_LogFrame(&owner_, VOSK_LOG_FCMD, frame, sizeof frame);
    VOSK_LogFrame(&owner_, VOSK_LOG_FRES, frame, 1);
    log = Log();
    EXPECT_EQ(log.substr(14, 16), "FCMD, d6 04 10 \n");
    EXPECT_EQ(log.substr(14 + 16 + 14), "FRES, d6 \n");
    // The device's own client keeps no log lines.
    owner_.voskLogMark = 1;
    VOSK_LogLine(&owner_, VOSK_LOG_CALL, "CALL, own");
    EXPECT_EQ(Log(), "");
    owner_.voskLogMark = 0;
    VOSK_FreeLog(&owner_);
    VOSK_LogLine(&owner_, VOSK_LOG_CALL, "CALL, none");
    EXPECT_EQ(Log(), "");
}

} // namespace

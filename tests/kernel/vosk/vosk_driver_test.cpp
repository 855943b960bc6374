// The VOSK link as applications reach it: a host client that holds the reader connects through the private I/O
// controls, moves data with writes and reads, waits for events, reads its session log, shuts the link down and
// closes; the rest of the driver gets the reader back when the link ends. Against the simulated VOSK peer, in
// virtual time.
#include "host_client_fixture.h"
#include "vosk_peer_fixture.h"

#include "core/util.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_log.h"
#include "vosk/vosk_session.h"

#include "sim/rf/card_field.h"
#include "sim/rf/vosk_peer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace
{

using namespace host_client;
using sim::rf::VoskPeer;
using sim::rf::VoskPeerConfig;
using sim::rf::VoskPeerFault;
using vosktest::Pattern;

constexpr uint32_t kPipeDisconnected = 233; // STATUS_PIPE_DISCONNECTED as a Win32 error
constexpr uint32_t kLogEverything = 0x1FFF;
// Everything but the chip frames, which would fill the log long before a 10 KB link ends.
constexpr uint32_t kLogAllButFrames = kLogEverything & ~(VOSK_LOG_FCMD | VOSK_LOG_FRES);

Bytes Le16(uint16_t value)
{
    return {uint8_t(value), uint8_t(value >> 8)};
}

Bytes Le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

uint32_t ReadLe32(const Bytes& bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

class VoskDriverTest : public HostClientTest
{
  protected:
    void Start(VoskPeerConfig config = {})
    {
        peer_ = vosktest::PlacePeer(*reader_, field_, config);
        OpenSession();
        ASSERT_EQ(app::Control(handle_, IOCTL_RW_LOCK_READER, {}, 0).error, kOk);
    }

    // The connect block: PT.O, HST.O, the application data, the identifier, the initial data.
    static Bytes ConnectBlock(uint16_t proposeTimeout, uint16_t handshakeTimeout, const Bytes& initial = {})
    {
        Bytes block = Cat({Le16(proposeTimeout), Le16(handshakeTimeout), Bytes(32, 0)});
        block[4] = 'h';
        block[5] = 'i';
        block.push_back(2);
        block = Cat({block, {1, 2, 3, 4, 5, 6, 7, 8}, Le32(uint32_t(initial.size())), initial});
        return block;
    }

    app::IoctlResult Connect(uint16_t proposeTimeout = 3000, uint16_t handshakeTimeout = 3000,
                             const Bytes& initial = {}, void* handle = nullptr)
    {
        return app::Control(handle != nullptr ? handle : handle_, IOCTL_RW_VOSK_CONNECT,
                            ConnectBlock(proposeTimeout, handshakeTimeout, initial), VOSK_CONNECT_BLOCK_SIZE);
    }

    static int32_t VoskError(void* handle)
    {
        const app::IoctlResult result = app::Control(handle, IOCTL_RW_VOSK_GET_LAST_ERROR, {}, 4);
        return result.ok ? int32_t(ReadLe32(result.output, 0)) : 1;
    }

    // The wait-event block answered: the result and the event word.
    static std::pair<uint32_t, uint32_t> WaitEvent(void* handle, uint16_t timeoutMs, uint32_t mask)
    {
        const app::IoctlResult result = app::Control(
            handle, IOCTL_RW_VOSK_WAIT_EVENT, Cat({Le16(timeoutMs), Le32(0), Le32(mask)}), VOSK_EVENT_BLOCK_SIZE);
        return {result.ok ? kOk : result.error, result.ok ? ReadLe32(result.output, 2) : 0};
    }

    static std::string ReadLog(void* handle)
    {
        std::string text;
        for (;;)
        {
            const app::IoctlResult result = app::Control(handle, IOCTL_RW_VOSK_READ_LOG, {}, 8192);
            if (!result.ok || result.output.empty())
                return text;
            text.append(result.output.begin(), result.output.end());
        }
    }

    Bytes ReadAll(size_t expected)
    {
        Bytes all;
        for (int i = 0; i < 4000 && all.size() < expected; ++i)
        {
            const app::TransferResult read = app::Read(handle_, 4096);
            if (!read.ok)
                break;
            all.insert(all.end(), read.data.begin(), read.data.end());
            if (read.data.empty())
                WaitEvent(handle_, 500, VOSK_EVENT_RECEIVED | VOSK_EVENT_ENDED);
        }
        return all;
    }

    bool WaitForPeer(size_t bytes)
    {
        for (int i = 0; i < 4000 && peer_->ReceivedData().size() < bytes; ++i)
            UTIL_DelayMs(50);
        return peer_->ReceivedData().size() >= bytes;
    }

    std::shared_ptr<sim::rf::CardField> field_ = std::make_shared<sim::rf::CardField>();
    std::shared_ptr<VoskPeer> peer_;
};

TEST_F(VoskDriverTest, ALinkEndToEnd)
{
    Start();
    const Bytes outgoing = Pattern(10 * 1024, 3);
    const Bytes incoming = Pattern(10 * 1024, 77);
    peer_->QueueData(incoming);
    // Lost packets each way: our second data message (behind the Propose, the handshake and our first), which the
    // peer asks for again, and the peer's second data message (behind its resend request and its first).
    peer_->LoseInitiatorPacket(4);
    peer_->DropPeerPacket(3);
    ASSERT_EQ(app::Control(handle_, IOCTL_RW_VOSK_START_LOG, Le32(kLogAllButFrames), 0).error, kOk);

    const Bytes initial = Slice(outgoing, 0, 1000);
    const app::IoctlResult connected = Connect(3000, 3000, initial);
    ASSERT_TRUE(connected.ok) << connected.error << " VOSK error " << VoskError(handle_);
    ASSERT_EQ(connected.output.size(), VOSK_CONNECT_BLOCK_SIZE);
    EXPECT_EQ(ReadLe32(connected.output, 45), 1000u) << "the initial data were queued";

    const app::TransferResult written = app::Write(handle_, Slice(outgoing, 1000, outgoing.size()));
    ASSERT_TRUE(written.ok) << written.error << " VOSK error " << VoskError(handle_);
    EXPECT_EQ(written.transferred, outgoing.size() - 1000);
    EXPECT_EQ(ReadAll(incoming.size()), incoming);
    ASSERT_TRUE(WaitForPeer(outgoing.size()));
    EXPECT_EQ(peer_->ReceivedData(), outgoing);
    EXPECT_EQ(peer_->Record().dropped, 1u);

    // Everything sent: shut down, the farewell goes out.
    const auto [waited, events] = WaitEvent(handle_, 20000, VOSK_EVENT_ALL_SENT);
    EXPECT_EQ(waited, kOk);
    EXPECT_EQ(events, VOSK_EVENT_ALL_SENT);
    EXPECT_EQ(app::Control(handle_, IOCTL_RW_VOSK_SHUTDOWN, Le32(1), 0).error, kOk);
    const auto [ended, endEvents] = WaitEvent(handle_, 20000, VOSK_EVENT_ENDED);
    EXPECT_EQ(ended, kOk);
    EXPECT_EQ(endEvents, VOSK_EVENT_ENDED);
    EXPECT_EQ(peer_->Record().farewellCode, VOSK_END_ORDERLY);
    EXPECT_EQ(VoskError(handle_), 0);

    const std::string log = ReadLog(handle_);
    for (const char* line : {"CALL, VOSK_Open(port=5)\n", "RETURN, VOSK_Open(rv=0 handle=0x", "CALL, VOSK_Connect(PT.O=3000 HST.O=3000)\n",
                             "RETURN, VOSK_Connect(rv=0)\n", "CALL, VOSK_Send(size=9240)\n",
                             "CALL, VOSK_Shutdown(flag=0x0001)\n", "RETURN, VOSK_WaitEvent(rv=0 ev=0x00000004)\n",
                             "RWAIT, TO(\x8c\xc5\x92\xe8), ", "SWAIT, IVa\x91\xd2\x82\xbf, ",
                             // resend requests each way, and the resent data
                             "SEND, \x83" "f\x81[\x83^\x8d\xc4\x91\x97\x97v\x8b\x81, ",
                             "RECV, \x83" "f\x81[\x83^\x8d\xc4\x91\x97, ",
                             "RECV, \x83" "f\x81[\x83^\x8d\xc4\x91\x97\x97v\x8b\x81, ",
                             "SEND, \x83" "f\x81[\x83^\x8d\xc4\x91\x97, ",
                             "STATE, \x8d\xc4\x91\x97\x83" "f\x81[\x83^\x8e\xf3\x90M\x92\x86\x8f\xf3\x91\xd4\n",
                             "[0x0000], 00000, 5\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // No kernel address in the log: the open's handle is a session number.
    const size_t handleAt = log.find("handle=0x");
    ASSERT_NE(handleAt, std::string::npos);
    EXPECT_LT(std::stoul(log.substr(handleAt + 9, 8), nullptr, 16), 0x10000u);

    // Data left are still readable; the close frees everything (the removal checks the pool).
    EXPECT_TRUE(app::Close(handle_));
    handle_ = nullptr;
}

TEST_F(VoskDriverTest, ASilentPeerLeavesMinusFourForTheNextRead)
{
    Start();
    peer_->InjectFault(sim::rf::CardFault::Silent, 0);
    // The peer polling finds nobody: -209.
    app::IoctlResult connected = Connect(1000, 3000);
    EXPECT_FALSE(connected.ok);
    EXPECT_EQ(connected.error, kPipeDisconnected);
    EXPECT_EQ(VoskError(handle_), VOSK_ERR_PEER_POLLING);
    EXPECT_EQ(VoskError(handle_), 0) << "the error is cleared once read";

    // A peer that answers the polling but never the Propose: the connect's own wait (3 s) runs out within the
    // Propose time-out, the link thread's wait after it.
    peer_->ClearFaults();
    peer_->InjectVoskFault(VoskPeerFault::LoseNext, 0);
    connected = Connect(5000, 3000);
    ASSERT_TRUE(connected.ok) << connected.error << " VOSK error " << VoskError(handle_);
    UTIL_DelayMs(6000);
    const app::TransferResult read = app::Read(handle_, 16);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, kPipeDisconnected);
    EXPECT_EQ(VoskError(handle_), VOSK_ERR_NO_PROPOSE_RESPONSE);
}

TEST_F(VoskDriverTest, APeerThatLeavesGivesTheReaderBack)
{
    Start();
    peer_->QueueData(Pattern(5000, 1));
    peer_->InjectVoskFault(VoskPeerFault::LeaveMidBatch);
    ASSERT_TRUE(Connect().ok);
    // A client of another process waits for the reader.
    machine::Process* process = machine::CreateProcess("other");
    void* other = nullptr;
    machine::ThreadObject* thread = machine::StartThread(process, "open", [&] { other = OpenHostClient(); });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    ASSERT_NE(other, nullptr);
    std::atomic<int64_t> lockedAt = -1;
    std::atomic<uint32_t> locked = ~0u;
    thread = machine::StartThread(process, "lock", [&] {
        locked = app::Control(other, IOCTL_RW_LOCK_READER, {}, 0).error;
        lockedAt = machine::Now();
    });
    // The link ends (the peer's batch stops halfway: a receive time-out); the wait sees the end, and fails as every
    // request does while the time-out is latched.
    const uint32_t ended = WaitEvent(handle_, 30000, VOSK_EVENT_ENDED).first;
    EXPECT_EQ(ended, kPipeDisconnected);
    EXPECT_EQ(VoskError(handle_), VOSK_ERR_TIMEOUT);
    EXPECT_EQ(lockedAt.load(), -1) << "the reader stays with the link's owner while the link runs";
    // The owner lets go; the waiting client gets the reader within one polling interval.
    const int64_t releasedAt = machine::Now();
    EXPECT_EQ(app::Control(handle_, IOCTL_RW_UNLOCK_READER, {}, 0).error, kOk);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    EXPECT_EQ(locked.load(), kOk);
    EXPECT_LT(lockedAt.load() - releasedAt, Ms(1500));
    thread = machine::StartThread(process, "close", [&] { app::Close(other); });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    machine::TerminateProcess(process);
}

TEST_F(VoskDriverTest, AnotherProcessIsRefusedWhileTheLinkRuns)
{
    Start();
    ASSERT_TRUE(Connect().ok);
    machine::Process* process = machine::CreateProcess("other");
    void* other = nullptr;
    app::IoctlResult refused;
    machine::ThreadObject* thread = machine::StartThread(process, "other", [&] {
        other = OpenHostClient();
        refused = Connect(3000, 3000, {}, other);
    });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error, kOk);
    EXPECT_EQ(peer_->Record().proposes, 1u) << "only the owner's link was proposed";
    thread = machine::StartThread(process, "close", [&] { app::Close(other); });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    machine::TerminateProcess(process);
}

// ---- Concurrency ----

TEST_F(VoskDriverTest, AWaitEndsWhenAnotherThreadResetsTheClient)
{
    Start();
    ASSERT_TRUE(Connect().ok);
    std::atomic<uint32_t> waited = ~0u;
    machine::ThreadObject* waiter = machine::StartThread(machine::CurrentProcess(), "waiter", [&] {
        waited = WaitEvent(handle_, VOSK_EVENT_NO_LIMIT, VOSK_EVENT_RECEIVED).first;
    });
    UTIL_DelayMs(500);
    // The reset cancels the link and closes the session under the waiting request, which it ends first.
    EXPECT_EQ(app::Control(handle_, IOCTL_RW_RESET_CLIENT, {}, 0).error, kOk);
    machine::JoinThread(waiter);
    machine::ReleaseThread(waiter);
    EXPECT_NE(waited.load(), ~0u);
    EXPECT_EQ(peer_->Record().farewellCode, VOSK_END_ORDERLY);
}

TEST_F(VoskDriverTest, ReadingTheLogWhileAnotherThreadStopsIt)
{
    Start();
    ASSERT_EQ(app::Control(handle_, IOCTL_RW_VOSK_START_LOG, Le32(kLogEverything), 0).error, kOk);
    ASSERT_TRUE(Connect().ok);
    std::atomic<bool> done = false;
    machine::ThreadObject* reader = machine::StartThread(machine::CurrentProcess(), "log reader", [&] {
        while (!done)
        {
            ReadLog(handle_);
            UTIL_DelayMs(1);
        }
    });
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_EQ(app::Control(handle_, IOCTL_RW_VOSK_STOP_LOG, {}, 0).error, kOk);
        UTIL_DelayMs(7);
        EXPECT_EQ(app::Control(handle_, IOCTL_RW_VOSK_START_LOG, Le32(kLogEverything), 0).error, kOk);
        UTIL_DelayMs(11);
    }
    done = true;
    machine::JoinThread(reader);
    machine::ReleaseThread(reader);
}

TEST_F(VoskDriverTest, LogSetupWithALatchedErrorAndRequestsWithoutASession)
{
    Start();
    // Writes and reads of a client in a link state without a session fail with -104 latched.
    PCLIENT_RECORD client = nullptr;
    for (ULONG slot = 0; slot < DRV_ORDINARY_SLOTS; ++slot)
        if (context_->clientTable.clients[slot] != nullptr)
            client = context_->clientTable.clients[slot];
    ASSERT_NE(client, nullptr);
    ULONG bytes = 7;
    UCHAR buffer[4] = {};
    EXPECT_EQ(VOSK_DrvRecv(context_, buffer, sizeof buffer, &bytes, client), STATUS_PIPE_DISCONNECTED);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(VoskError(handle_), VOSK_ERR_STATE);
    EXPECT_EQ(VOSK_DrvSend(context_, buffer, sizeof buffer, &bytes, client), STATUS_PIPE_DISCONNECTED);
    // A setup with the error still latched sets the log up and fails.
    EXPECT_EQ(app::Control(handle_, IOCTL_RW_VOSK_START_LOG, Le32(kLogEverything), 0).error, kPipeDisconnected);
    EXPECT_NE(client->log.storage, nullptr);
    EXPECT_EQ(VoskError(handle_), VOSK_ERR_STATE);
    EXPECT_EQ(app::Control(handle_, IOCTL_RW_VOSK_STOP_LOG, {}, 0).error, kOk);
    EXPECT_EQ(client->log.storage, nullptr);
}

} // namespace

// The NFC-DEP binding's target role, against a target-mode interpreter the test plays: the general bytes it
// announces, the target-side activation, the exchange's pieces, and the deactivation that answers SYMM until the
// peer lets go. (The initiator role runs end to end in llcp_road_test.cpp.)
#include "llcp_test_stack.h"

#include "host_test.h"

#include "card/nfcdep.h"
#include "machine/machine.h"
#include "sim/rf/llcp_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace
{

struct Command
{
    ULONG code;
    Pdu input;
};

struct Reply
{
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR code = 0;
    Pdu output;
};

class LlcpBindingTest : public HostTest
{
  protected:
    void SetUp() override
    {
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(device_.get(), 0, sizeof *device_);
        device_->llcp.llcpBinding = &stack_.binding;
        device_->llcp.llcpLink = &stack_.link;
        device_->llcp.llcpLlc = &stack_.llc;
        device_->worker.nfcDepInitiator.role = NFCDEP_ROLE_TARGET;
        device_->worker.pollIntervalMs = 1000;
        ASSERT_EQ(LLCP_InitDepBinding(&stack_.binding, device_.get()), LLCP_OK);
        stack_.binding.targetCommand = &Interpret;
        current_ = this;
    }
    void TearDown() override { current_ = nullptr; }

    static NTSTATUS Interpret(PDEVICE_CONTEXT, PTARGET_MODE_STATE, ULONG code, const UCHAR* data, ULONG length,
                              PUCHAR result, PUCHAR output, ULONG room, PULONG answerLength, PCLIENT_RECORD)
    {
        LlcpBindingTest& t = *current_;
        t.commands_.push_back({code, Pdu(data, data + length)});
        Reply reply;
        if (t.script_)
            reply = t.script_(code, Pdu(data, data + length));
        *result = reply.code;
        const ULONG n = std::min<ULONG>(ULONG(reply.output.size()), room);
        std::copy(reply.output.begin(), reply.output.begin() + n, output);
        *answerLength = n;
        return reply.status;
    }

    std::vector<Command> Of(ULONG code) const
    {
        std::vector<Command> out;
        for (const Command& c : commands_)
            if (c.code == code)
                out.push_back(c);
        return out;
    }

    static inline LlcpBindingTest* current_ = nullptr;
    ScriptedStack stack_;
    std::unique_ptr<DEVICE_CONTEXT> device_;
    std::vector<Command> commands_;
    std::function<Reply(ULONG, const Pdu&)> script_;
};

const Pdu kGeneralBytes = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11, 0x02, 0x02, 0x00, 0x7A,
                           0x03, 0x02, 0x00, 0x13, 0x04, 0x01, 0x64, 0x07, 0x01, 0x03};

TEST_F(LlcpBindingTest, GeneralBytesAreAnnouncedWhileTheLinkIsWanted)
{
    LLCP_DepSetGeneralBytes(&stack_.binding, TRUE);
    const LLCP_GENERAL_BYTES_BLOCK& block = device_->llcp.generalBytes;
    EXPECT_EQ(block.did, 0);
    EXPECT_EQ(block.pp, 0x32);
    EXPECT_EQ(block.length, 20);
    EXPECT_EQ(Pdu(block.bytes, block.bytes + 20), kGeneralBytes);
    EXPECT_EQ(Pdu(block.bytes + 20, block.bytes + LLCP_GENERAL_BYTES_SIZE), Pdu(28, 0));
    ASSERT_EQ(Of(4).size(), 1u);
    EXPECT_EQ(Of(4)[0].input, kGeneralBytes);

    LLCP_DepSetGeneralBytes(&stack_.binding, FALSE);
    const LLCP_GENERAL_BYTES_BLOCK zero = {};
    EXPECT_EQ(std::memcmp(&block, &zero, sizeof zero), 0);
    ASSERT_EQ(Of(4).size(), 2u);
    EXPECT_TRUE(Of(4)[1].input.empty());
}

TEST_F(LlcpBindingTest, TargetActivationNeedsAnNfcDepSessionTheMagicAndAnAgreedVersion)
{
    struct Case
    {
        const char* name;
        NTSTATUS optionsStatus = STATUS_SUCCESS;
        Pdu activation = {0x11};
        Pdu peer;
        LONG result;
        UCHAR agreed = 0;
    };
    const Pdu peer10 = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x10, 0x04, 0x01, 0x32};
    const Case cases[] = {
        {.name = "peer 1.0 against 1.1: agreed on 1.0", .peer = peer10, .result = LLCP_OK, .agreed = 0x10},
        {.name = "an ISO-DEP session (0x21)", .activation = {0x21}, .peer = peer10, .result = LLCP_ERR_TARGET_START},
        {.name = "no activation result", .activation = {}, .peer = peer10, .result = LLCP_ERR_TARGET_START},
        {.name = "options refused", .optionsStatus = STATUS_UNSUCCESSFUL, .peer = peer10,
         .result = LLCP_ERR_TARGET_START},
        {.name = "peer without the magic", .peer = {0x46, 0x66, 0x6E, 0x01, 0x01, 0x11},
         .result = LLCP_ERR_TARGET_ACTIVATION},
        {.name = "peer's magic without parameters: version 0", .peer = {0x46, 0x66, 0x6D},
         .result = LLCP_ERR_TARGET_ACTIVATION},
        {.name = "peer's parameters cut short", .peer = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11, 0x04},
         .result = LLCP_ERR_TARGET_ACTIVATION},
        {.name = "peer 2.0", .peer = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x20}, .result = LLCP_ERR_TARGET_ACTIVATION},
    };
    LLCP_DepSetGeneralBytes(&stack_.binding, TRUE);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        commands_.clear();
        LLCP_SetLinkRole(&stack_.link, LLCP_ROLE_NONE);
        script_ = [&c](ULONG code, const Pdu&) -> Reply {
            switch (code)
            {
                case 6: return {c.optionsStatus};
                case 16: return {STATUS_SUCCESS, 0, c.activation};
                case 22: return {STATUS_SUCCESS, 0, c.peer};
                default: return {};
            }
        };
        EXPECT_EQ(LLCP_DepActivateTarget(&stack_.binding), c.result);
        ULONG role = 9;
        LLCP_GetLinkRole(&stack_.link, &role);
        EXPECT_EQ(role, c.result == LLCP_OK ? LLCP_ROLE_TARGET : LLCP_ROLE_NONE);
        if (c.result == LLCP_OK)
        {
            UCHAR agreed = 0;
            LLCP_GetAgreedVersion(&stack_.link, &agreed);
            EXPECT_EQ(agreed, c.agreed);
            USHORT lto = 0;
            LLCP_GetLinkParameters(&stack_.link, LLCP_SIDE_REMOTE, nullptr, nullptr, nullptr, &lto, nullptr);
            EXPECT_EQ(lto, 500);
        }
    }
    // The options and the start block: activate within the call, the listen time, the session key.
    ASSERT_FALSE(Of(6).empty());
    EXPECT_EQ(Of(6)[0].input, (Pdu{0x01, 0x0A, 0x03}));
    const Pdu start = Of(16).at(0).input;
    ASSERT_EQ(start.size(), 9u);
    EXPECT_EQ(start[0], 0x01);
    const ULONG listen = start[1] | (start[2] << 8) | (start[3] << 16) | (ULONG(start[4]) << 24);
    EXPECT_GE(listen, 1000u);
    EXPECT_LT(listen, 1250u);
    EXPECT_EQ(Pdu(start.begin() + 5, start.end()), (Pdu{0x50, 0x43, 0x4C, 0x4C}));

    // The listen time's random part: a quarter of the interval, none below 4 ms.
    EXPECT_EQ(LLCP_DepListenTime(1000, 1249), 1000u + 249u);
    EXPECT_EQ(LLCP_DepListenTime(1000, 250), 1000u);
    for (ULONG interval : {0u, 1u, 3u})
        EXPECT_EQ(LLCP_DepListenTime(interval, 12345), interval);
}

TEST_F(LlcpBindingTest, TargetExchangeSendsOnePduAndGathersThePeersPieces)
{
    const Pdu pdu = {0x11, 0x22, 0x33};
    std::deque<Reply> pieces;
    Pdu expected;
    auto piece = [&](size_t size, bool more, UCHAR seed) {
        Reply r;
        r.output.push_back(more ? 0x02 : 0x00);
        for (size_t i = 0; i < size; ++i)
            r.output.push_back(UCHAR(seed + i));
        expected.insert(expected.end(), r.output.begin() + 1, r.output.end());
        pieces.push_back(r);
    };
    piece(255, true, 1);
    piece(40, false, 2);
    script_ = [&](ULONG code, const Pdu&) -> Reply {
        if (code != 20 || pieces.empty())
            return {};
        Reply r = pieces.front();
        pieces.pop_front();
        return r;
    };
    Pdu receive(LLCP_PDU_MAX);
    ULONG received = 0;
    ASSERT_EQ(LLCP_DepExchange(&stack_.binding, pdu.data(), 3, LLCP_PDU_MAX, receive.data(), &received, 0, 730),
              LLCP_OK);
    EXPECT_EQ(received, 295u);
    EXPECT_EQ(Pdu(receive.begin(), receive.begin() + received), expected);
    ASSERT_EQ(Of(21).size(), 1u);
    EXPECT_EQ(Of(21)[0].input, (Pdu{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(Of(20)[0].input, (Pdu{0xDA, 0x02, 0x00, 0x00})) << "the time limit, least significant first";

    struct Case
    {
        const char* name;
        std::function<Reply(ULONG, const Pdu&)> script;
        ULONG capacity;
        LONG result;
    };
    const Case cases[] = {
        {"more data than the capacity",
         [](ULONG code, const Pdu&) { return Reply{STATUS_SUCCESS, 0, Pdu(101, 0x02)}; }, 200, LLCP_ERR_LINK_DOWN},
        {"the respond command's reply code",
         [](ULONG code, const Pdu&) { return Reply{STATUS_SUCCESS, UCHAR(code == 21 ? 1 : 0), {0x00, 1}}; },
         LLCP_PDU_MAX, LLCP_ERR_LINK_DOWN},
        {"a receive time-out", [](ULONG, const Pdu&) { return Reply{STATUS_IO_TIMEOUT}; }, LLCP_PDU_MAX,
         LLCP_ERR_TIMEOUT},
        {"an answer without its flags byte", [](ULONG, const Pdu&) { return Reply{}; }, LLCP_PDU_MAX,
         LLCP_ERR_LINK_DOWN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        script_ = c.script;
        EXPECT_EQ(LLCP_DepExchange(&stack_.binding, pdu.data(), 3, c.capacity, receive.data(), &received, 0, 100),
                  c.result);
        EXPECT_LE(received, c.capacity);
    }
    EXPECT_EQ(LLCP_DepExchange(&stack_.binding, nullptr, 3, 10, receive.data(), &received, 0, 100), LLCP_ERR_ARGUMENT);
    EXPECT_EQ(LLCP_DepExchange(&stack_.binding, pdu.data(), 3, 10, nullptr, &received, 0, 100), LLCP_ERR_ARGUMENT);
}

TEST_F(LlcpBindingTest, DeactivationAsTargetAnswersSymmUntilThePeerLetsGoOrTheWindowEnds)
{
    // A peer that keeps answering, 100 ms each time.
    script_ = [](ULONG code, const Pdu&) -> Reply {
        if (code == 20)
        {
            machine::Sleep100ns(Ms(100));
            return {STATUS_SUCCESS, 0, {0x00, 0x00, 0x00}};
        }
        return {};
    };
    const int64_t start = machine::Now();
    EXPECT_EQ(LLCP_DepDeactivate(&stack_.binding, TRUE), LLCP_OK);
    const int64_t took = machine::Now() - start;
    EXPECT_GE(took, Ms(LLCP_DEACTIVATE_WINDOW_MS));
    EXPECT_LT(took, Ms(LLCP_DEACTIVATE_WINDOW_MS + 300));
    for (const Command& c : Of(21))
        EXPECT_EQ(c.input, (Pdu{0x00, 0x00, 0x00})) << "SYMM";
    EXPECT_EQ(Of(20).front().input, (Pdu{0x58, 0x02, 0x00, 0x00})) << "receive first: 600 ms";
    ASSERT_EQ(Of(18).size(), 1u);
    EXPECT_EQ(Of(18)[0].input, (Pdu{0x50, 0x43, 0x4C, 0x4C}));
    EXPECT_EQ(commands_.back().code, 18u);

    // A peer that has gone: the first failed exchange ends it at once, and the target stops.
    commands_.clear();
    script_ = [](ULONG code, const Pdu&) -> Reply { return {code == 20 ? STATUS_IO_TIMEOUT : STATUS_SUCCESS}; };
    const int64_t second = machine::Now();
    EXPECT_EQ(LLCP_DepDeactivate(&stack_.binding, FALSE), LLCP_OK);
    EXPECT_LT(machine::Now() - second, Ms(10));
    EXPECT_EQ(Of(21).size(), 1u);
    EXPECT_EQ(Of(18).size(), 1u);
}

} // namespace

namespace
{

// The simulated peer as NFC-DEP initiator on the reader's target side: the played interpreter hands each PDU the
// binding responds with to the peer's LLCP and gives the binding the peer's next PDU, in pieces of 255 bytes.
class LlcpTargetRoleTest : public LlcpBindingTest
{
  protected:
    void SetUp() override
    {
        LlcpBindingTest::SetUp();
        peer_->AddService(
            {.sap = 16, .name = "urn:nfc:sn:echo", .kind = sim::rf::LlcpService::Kind::Echo, .miu = 600});
        script_ = [this](ULONG code, const Pdu& input) -> Reply {
            switch (code)
            {
                case 16: return {STATUS_SUCCESS, 0, {0x11}};
                case 22: return {STATUS_SUCCESS, 0, peer_->GeneralBytes()};
                case 21: toPeer_ = Pdu(input.begin() + 1, input.end()); return {};
                case 20: return NextPiece();
                default: return {};
            }
        };
        LLCP_DepSetGeneralBytes(&stack_.binding, TRUE);
        peer_->SetRemoteGeneralBytes(kGeneralBytes);
        // A real link under the played transport.
        stack_.binding.exchange = LLCP_DepExchange;
    }

    Reply NextPiece()
    {
        if (pieces_.empty())
        {
            const sim::rf::NfcDepPeer::Reply reply = peer_->Answer(toPeer_);
            toPeer_.clear();
            if (reply.leave)
                return {STATUS_IO_TIMEOUT};
            for (size_t at = 0; at == 0 || at < reply.data.size(); at += 255)
            {
                const size_t n = std::min<size_t>(255, reply.data.size() - at);
                Pdu piece = {UCHAR(at + n < reply.data.size() ? 0x02 : 0x00)};
                piece.insert(piece.end(), reply.data.begin() + at, reply.data.begin() + at + n);
                pieces_.push_back(piece);
            }
        }
        Reply r{STATUS_SUCCESS, 0, pieces_.front()};
        pieces_.pop_front();
        return r;
    }

    std::shared_ptr<sim::rf::LlcpPeer> peer_ = std::make_shared<sim::rf::LlcpPeer>();
    Pdu toPeer_;
    std::deque<Pdu> pieces_;
};

TEST_F(LlcpTargetRoleTest, PeerAsInitiatorConnectsByNameAndItsDataComeBackThroughTheTargetSide)
{
    ASSERT_EQ(LLCP_DepActivateTarget(&stack_.binding), LLCP_OK);
    ULONG role = 0;
    LLCP_GetLinkRole(&stack_.link, &role);
    EXPECT_EQ(role, LLCP_ROLE_TARGET);
    ASSERT_EQ(LLCP_Poll(&stack_.llc, LLCP_POLL_NO_WAIT, 0), LLCP_OK) << "the peer's first PDU";
    LLCP_GetLinkRole(&stack_.link, &role);
    EXPECT_EQ(role, LLCP_ROLE_INITIATOR) << "answering from now on";

    // The reader looks up and connects to the peer's echo service, sends and gets its data back, longer than one
    // piece of the interpreter.
    const LLCP_NAME_RECORD echo = Name("urn:nfc:sn:echo");
    UCHAR sap = 0;
    ASSERT_EQ(LLCP_LookupService(&stack_.llc, 3, &echo, 1000, &sap), LLCP_OK);
    EXPECT_EQ(sap, 16);
    LLCP_SOCKET record = {};
    std::vector<UCHAR> buffer(1024);
    record.buffer = buffer.data();
    record.bufferCapacity = USHORT(buffer.size());
    UCHAR local = 0;
    ASSERT_EQ(LLCP_OpenSocket(&stack_.llc, LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, nullptr, FALSE, 600, 1,
                              &record, &local),
              LLCP_OK);
    USHORT miu = 0;
    UCHAR rw = 0, reason = 0;
    ASSERT_EQ(LLCP_ConnectByName(&stack_.llc, local, &echo, 1000, &miu, &rw, &reason), LLCP_OK);
    const Pdu data(miu, 0x6B);
    ASSERT_EQ(LLCP_Send(&stack_.llc, 0, local, data.data(), ULONG(data.size()), 1000), LLCP_OK);
    std::vector<UCHAR> out(1024);
    ULONG length = 0;
    ASSERT_EQ(LLCP_Receive(&stack_.llc, local, ULONG(out.size()), 1000, out.data(), &length), LLCP_OK);
    EXPECT_EQ(Pdu(out.begin(), out.begin() + length), data);
    EXPECT_TRUE(peer_->LinkActive());
    LLCP_CloseSocket(&stack_.llc, local);
}

} // namespace

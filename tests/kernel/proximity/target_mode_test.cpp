// Target mode through its command interpreter: every configuring command with good and bad inputs, the session
// commands' state, key and ownership rules, the owner lock, and the protocol activations as the reader chip reports
// an initiator's frames (the chip's target answers scripted per test).
#include "chip_command_fixture.h"

#include "proximity/target_mode.h"

#include "chip/chip_commands.h"
#include "common/chip_command_set.h"

#include "machine/objects.h"
#include "machine/scheduler.h"
#include "machine/security.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

namespace
{

constexpr uint8_t kActivationNfcA106 = 11;
constexpr uint8_t kActivationNfcF212 = 12;
constexpr uint8_t kComplete = 0x03;

using Reply = std::optional<sim::TargetReply>;

// A target answer of the chip: activation type, record answer, detail, status flags and the initiator's frame.
Reply TargetAnswer(Bytes frame, uint8_t type = 0, uint32_t flags = 0, uint8_t record = 0, uint8_t detail = kComplete)
{
    sim::TargetReply reply;
    reply.head = {type, record, detail};
    reply.rfStatus = flags;
    reply.data = std::move(frame);
    reply.duration = 10'000; // 1 ms on the air
    return reply;
}

// A pause of the initiator in a script: nobody answers for this long (virtual time) from the first command that
// hears it.
Reply Quiet(int64_t ms)
{
    sim::TargetReply pause;
    pause.duration = -ms * 10'000;
    return pause;
}

// The air in front of the chip as a script: each target command gets the next reply, nobody answers after the last.
class ScriptedAir : public sim::RfField
{
  public:
    void Script(std::vector<Reply> replies)
    {
        replies_ = std::move(replies);
        next_ = 0;
        frames_.clear();
        timeouts_.clear();
        blocks_.clear();
        resumes_.clear();
        quietSince_.reset();
    }
    std::function<void()> onExchange;
    // What the chip sent with each target command.
    const std::vector<Bytes>& Frames() const { return frames_; }
    // The receive time-out of each target command, in the chip's units.
    const std::vector<uint16_t>& Timeouts() const { return timeouts_; }
    // The target block of each command, and whether it was a resume that only listens.
    const std::vector<Bytes>& Blocks() const { return blocks_; }
    const std::vector<bool>& Resumes() const { return resumes_; }

    std::optional<sim::RfReply> Exchange(const sim::RfRequest&) override { return std::nullopt; }
    std::optional<sim::TargetReply> ExchangeAsTarget(const sim::TargetRequest& request) override
    {
        frames_.emplace_back(request.frame.begin(), request.frame.end());
        timeouts_.push_back(request.timeout);
        blocks_.emplace_back(request.block.begin(), request.block.end());
        resumes_.push_back(request.resume);
        if (onExchange)
            onExchange();
        if (request.timeout == 0)
            return std::nullopt; // the chip only sends
        if (next_ < replies_.size() && replies_[next_] && replies_[next_]->duration < 0)
        {
            if (!quietSince_)
                quietSince_ = machine::Now();
            if (machine::Now() - *quietSince_ < -replies_[next_]->duration)
                return std::nullopt;
            quietSince_.reset();
            next_++;
        }
        return next_ < replies_.size() ? replies_[next_++] : std::nullopt;
    }

  private:
    std::vector<Reply> replies_;
    size_t next_ = 0;
    std::optional<int64_t> quietSince_;
    std::vector<Bytes> frames_;
    std::vector<uint16_t> timeouts_;
    std::vector<Bytes> blocks_;
    std::vector<bool> resumes_;
};

Bytes StartBlock(bool wait, uint32_t timeoutMs, Bytes key = {1, 2, 3, 4})
{
    return Cat({{uint8_t(wait ? 1 : 0)}, Le32(timeoutMs), key});
}

class TargetModeTest : public ChipCommandTest
{
  protected:
    // The fixture stops the device's threads; the target-mode worker runs again, as an activation finds it.
    void SetUp() override
    {
        ChipCommandTest::SetUp();
        Chip().SetRfField(air_);
        ASSERT_EQ(TGT_StartWorker(context_), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (context_ != nullptr)
            TGT_StopWorker(context_);
        Chip().SetRfField(nullptr);
        ChipCommandTest::TearDown();
    }

    struct Answer
    {
        NTSTATUS status;
        int code;
        Bytes out;
    };

    Answer Run(ULONG command, const Bytes& in, ULONG room = 64, PCLIENT_RECORD client = nullptr)
    {
        Answer reply{};
        UCHAR code = 0;
        Bytes out(room);
        ULONG length = 0;
        reply.status = TGT_DispatchCommand(context_, State(), command, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                           &code, room != 0 ? out.data() : nullptr, room, &length,
                                           client != nullptr ? client : &owner_);
        reply.code = code;
        out.resize(length);
        reply.out = out;
        return reply;
    }

    PTARGET_MODE_STATE State() { return &context_->worker.targetMode; }
    // Runs check as one more interpreter caller: the worker's link service, which talks to the air, stands still.
    void WhileHeld(const std::function<void()>& check)
    {
        TGT_AcquireOwner(State(), TGT_OWNER_INTERPRETER);
        check();
        TGT_ReleaseOwner(State(), TGT_OWNER_INTERPRETER);
    }
    bool Heard(const Bytes& frame)
    {
        bool heard = false;
        WhileHeld([&] { heard = std::ranges::find(air_->Frames(), frame) != air_->Frames().end(); });
        return heard;
    }
    TGT_CONFIG& Config() { return State()->config; }

    // An active session as an activation leaves it, started by owner_.
    void Activated(LONG state = TGT_STATE_ACTIVE)
    {
        if (State()->initialised == 0)
            TGT_InitState(State());
        const Bytes block = StartBlock(true, 1000);
        std::copy(block.begin(), block.end(), State()->start);
        State()->sessionOwner = &owner_;
        State()->state = state;
        State()->technology = TGT_TECH_NFC_A;
        State()->rate = TGT_RATE_106;
    }

    std::shared_ptr<ScriptedAir> air_ = std::make_shared<ScriptedAir>();
    CLIENT_RECORD owner_{};
    CLIENT_RECORD other_{};
};

// ---- Configuration commands ----

struct ConfigCase
{
    const char* name;
    ULONG command;
    Bytes in;
    NTSTATUS status = STATUS_SUCCESS;
    std::function<void(const TGT_CONFIG&)> check = {};
};

TEST_F(TargetModeTest, ConfiguringCommandsTakeGoodInputsAndRefuseBadOnes)
{
    const Bytes nfcA = {0x04, 0x00, 0x11, 0x22, 0x33, 0x60};
    const ConfigCase cases[] = {
        {.name = "mask", .command = 0, .in = {0x21}, .check = [](auto& c) { EXPECT_EQ(c.disabledMask, 0x21u); }},
        {.name = "mask cleared", .command = 0, .in = {}, .check = [](auto& c) { EXPECT_EQ(c.disabledMask, 0u); }},
        {.name = "mask of 2 bytes", .command = 0, .in = {1, 2}, .status = STATUS_INVALID_PARAMETER},
        {.name = "NFC-A identity", .command = 1, .in = nfcA,
         .check = [&](auto& c) { EXPECT_EQ(c.nfcASet, 1); EXPECT_EQ(Bytes(c.nfcA, c.nfcA + 6), nfcA); }},
        {.name = "NFC-A identity of 5", .command = 1, .in = Seq(5), .status = STATUS_INVALID_PARAMETER},
        {.name = "NFC-F identity", .command = 2, .in = Seq(18), .check = [](auto& c) { EXPECT_EQ(c.nfcFSet, 1); }},
        {.name = "NFC-F identity of 17", .command = 2, .in = Seq(17), .status = STATUS_INVALID_PARAMETER},
        {.name = "NFCID3", .command = 3, .in = Seq(10), .check = [](auto& c) { EXPECT_EQ(c.nfcid3Set, 1); }},
        {.name = "NFCID3 cleared", .command = 3, .in = {}, .check = [](auto& c) { EXPECT_EQ(c.nfcid3Set, 0); }},
        {.name = "47 general bytes", .command = 4, .in = Seq(47),
         .check = [](auto& c) { EXPECT_EQ(c.generalLength, 47u); }},
        {.name = "48 general bytes", .command = 4, .in = Seq(48), .status = STATUS_INVALID_PARAMETER,
         .check = [](auto& c) { EXPECT_EQ(c.generalLength, 47u) << "the old ones stay"; }},
        {.name = "field wait with 0", .command = 5, .in = {0}, .check = [](auto& c) { EXPECT_EQ(c.waitForField, 1); }},
        {.name = "field wait with 1", .command = 5, .in = {1}, .check = [](auto& c) { EXPECT_EQ(c.waitForField, 0); }},
        {.name = "field wait without data", .command = 5, .in = {},
         .check = [](auto& c) { EXPECT_EQ(c.waitForField, 0); }},
        {.name = "ATR answer with TO and PP", .command = 6, .in = {1, 9, 2},
         .check = [](auto& c) { EXPECT_EQ(c.to, 9); EXPECT_EQ(c.pp, 2); }},
        {.name = "ATR answer off", .command = 6, .in = {0},
         .check = [](auto& c) { EXPECT_EQ(c.answerAtrReq, 0); EXPECT_EQ(c.to, 9) << "kept while not answering"; }},
        {.name = "ATR answer of 4 bytes", .command = 6, .in = Seq(4), .status = STATUS_INVALID_PARAMETER},
        {.name = "PSL answer", .command = 7, .in = {0}, .check = [](auto& c) { EXPECT_EQ(c.answerPslReq, 0); }},
        {.name = "ATS", .command = 8, .in = {1, 0x05, 0x78, 0x80, 0x70, 0x02},
         .check = [](auto& c) { EXPECT_EQ(c.atsLength, 5u); EXPECT_EQ(c.ats[0], 0x05); }},
        {.name = "ATS of 255", .command = 8, .in = Seq(256), .status = STATUS_INVALID_PARAMETER},
        {.name = "PPS answer", .command = 9, .in = {1, 0xD1},
         .check = [](auto& c) { EXPECT_EQ(c.ppsResponse, 0xD1); EXPECT_EQ(c.ppsResponseGiven, 1u); }},
        {.name = "PPS of 3", .command = 9, .in = {1, 2, 3}, .status = STATUS_INVALID_PARAMETER},
        {.name = "listen record", .command = 10, .in = {1, 0, 0, 2, 0xAA, 0xBB, 1, 0x90},
         .check = [](auto& c) {
             EXPECT_EQ(c.recordCount, 1u);
             EXPECT_EQ(c.records[0].phases, 1) << "phases 0 become 1";
             EXPECT_EQ(c.recordsChanged, 1);
         }},
        {.name = "listen record without request", .command = 10, .in = {1, 0, 1, 0, 1, 0x90},
         .status = STATUS_INVALID_PARAMETER, .check = [](auto& c) { EXPECT_EQ(c.recordCount, 0u); }},
        {.name = "17 listen records", .command = 10, .in = Cat({{17}, Seq(17 * 5)}), .status = STATUS_INVALID_PARAMETER},
        {.name = "listen record past the input", .command = 10, .in = {1, 0, 1, 4, 0xAA},
         .status = STATUS_INVALID_PARAMETER},
        {.name = "time value B 16-bit", .command = 11, .in = {0x34, 0x12},
         .check = [](auto& c) { EXPECT_EQ(c.timeValueB, 0x1234u); }},
        {.name = "time value B back", .command = 11, .in = {}, .check = [](auto& c) { EXPECT_EQ(c.timeValueB, 0xFFFFu); }},
        {.name = "time value A of 3", .command = 12, .in = {1, 2, 3}, .status = STATUS_INVALID_PARAMETER},
        {.name = "time value A 32-bit", .command = 12, .in = Le32(70000),
         .check = [](auto& c) { EXPECT_EQ(c.timeValueA, 70000u); }},
        {.name = "listen mode with nibbles", .command = 13, .in = {1, 0x21},
         .check = [](auto& c) { EXPECT_EQ(c.listenMode, 1u); EXPECT_EQ(c.noRelisten, 1); EXPECT_EQ(c.keepSetting1, 2); }},
        {.name = "listen mode 3", .command = 13, .in = {3}, .status = STATUS_INVALID_PARAMETER},
        {.name = "acceptance 0", .command = 14, .in = {0}, .check = [](auto& c) { EXPECT_EQ(c.nfcDepAcceptance, 0u); }},
        {.name = "acceptance 3", .command = 14, .in = {3}, .status = STATUS_INVALID_PARAMETER},
        {.name = "15 RATS parameters", .command = 48, .in = Cat({{15}, Seq(15, 0x80)}),
         .check = [](auto& c) { EXPECT_EQ(c.ratsCount, 15u); }},
        {.name = "16 RATS parameters", .command = 48, .in = Cat({{16}, Seq(16, 0x80)}),
         .status = STATUS_INVALID_PARAMETER, .check = [](auto& c) { EXPECT_EQ(c.ratsCount, 15u); }},
        {.name = "RATS count past the bytes", .command = 48, .in = {3, 0x80}, .status = STATUS_INVALID_PARAMETER},
        {.name = "code 15", .command = 15, .in = {}, .status = STATUS_INVALID_PARAMETER},
        {.name = "code 255", .command = 255, .in = {}, .status = STATUS_INVALID_PARAMETER},
    };
    for (const ConfigCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Answer reply = Run(c.command, c.in);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.code, NT_SUCCESS(c.status) ? TGT_REPLY_OK : TGT_REPLY_FAILED);
        EXPECT_TRUE(reply.out.empty());
        if (c.check)
            c.check(Config());
    }
}

TEST_F(TargetModeTest, ListenRecordsThatDoNotFitOneChipCommandChangeNothing)
{
    context_->firmware.commandType = 1; // record parts up to 255 bytes
    ASSERT_EQ(Run(10, {1, 0, 0, 1, 0xAA, 1, 0x90}).status, STATUS_SUCCESS);
    // Three records of 36 + 2 x 120 bytes and the built-in ones pass the 789 bytes of one chip command.
    Bytes in = {3};
    for (int i = 0; i < 3; ++i)
        in = Cat({in, {0, 0, 120}, Seq(120), {120}, Seq(120)});
    EXPECT_EQ(Run(10, in).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Config().recordCount, 0u) << "a failed command leaves no records";
    Bytes two = {2};
    for (int i = 0; i < 2; ++i)
        two = Cat({two, {0, 0, 120}, Seq(120), {120}, Seq(120)});
    EXPECT_EQ(Run(10, two).status, STATUS_SUCCESS);
    EXPECT_EQ(Config().recordCount, 2u);
}

TEST_F(TargetModeTest, ARefusedListenRecordCommandFailsTheStartAndLeavesTheChipsRecords)
{
    const Bytes one = {1, 0, 2, 1, 0xAA, 1, 0x90}; // offered while listening
    ASSERT_EQ(Run(10, one).status, STATUS_SUCCESS);
    air_->Script({});
    ASSERT_EQ(Run(16, StartBlock(true, 100)).code, TGT_REPLY_WRONG_KEY);
    const std::vector<sim::ChipListenRecord> held = Chip().ListenRecords();
    ASSERT_EQ(held.size(), 1u);

    ASSERT_EQ(Run(10, {2, 0, 2, 1, 0xAA, 1, 0x90, 0, 2, 1, 0xBB, 1, 0x91}).status, STATUS_SUCCESS);
    Chip().SetCommandStatus(CHIPCMD_TARGET_SET_LISTEN, sim::kChipStatusRefused);
    air_->Script({});
    const Answer reply = Run(16, StartBlock(true, 100));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.code, TGT_REPLY_FAILED);
    EXPECT_TRUE(air_->Frames().empty()) << "nothing listens with the records the chip still holds";
    EXPECT_EQ(Chip().ListenRecords(), held);
    EXPECT_EQ(State()->standing.recordsLastSent, 1u);
    EXPECT_EQ(State()->state, TGT_STATE_IDLE);
    EXPECT_EQ(context_->chip.targetStartPending, 0);

    Chip().SetCommandStatus(CHIPCMD_TARGET_SET_LISTEN, sim::kChipStatusOk);
    ASSERT_EQ(Run(16, StartBlock(true, 100)).code, TGT_REPLY_WRONG_KEY);
    EXPECT_EQ(Chip().ListenRecords().size(), 2u);
    EXPECT_EQ(State()->standing.recordsLastSent, 2u);
}

TEST_F(TargetModeTest, BackToDefaultsClearsTheConfigurationOnlyOutsideASession)
{
    ASSERT_EQ(Run(1, Seq(6)).status, STATUS_SUCCESS);
    ASSERT_EQ(Run(4, Seq(10)).status, STATUS_SUCCESS);
    ASSERT_EQ(Run(8, {1, 5, 1, 2, 3, 4}).status, STATUS_SUCCESS);
    Activated();
    EXPECT_EQ(Run(254, {}).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Config().nfcASet, 1);
    State()->state = TGT_STATE_ENDED;
    EXPECT_EQ(Run(254, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(Config().nfcASet, 0);
    EXPECT_EQ(Config().generalLength, 0u);
    EXPECT_EQ(Config().atsLength, 0u);
    EXPECT_EQ(Config().responseWaitMs, 30u);
    EXPECT_EQ(Config().to, 255);
    EXPECT_EQ(Config().nfcDepAcceptance, 2u);
}

TEST_F(TargetModeTest, MissingArgumentsFailBeforeAnything)
{
    UCHAR code = 7;
    ULONG length = 9;
    const std::vector<UCHAR> before(reinterpret_cast<const UCHAR*>(State()),
                                    reinterpret_cast<const UCHAR*>(State()) + sizeof(TARGET_MODE_STATE));
    EXPECT_EQ(TGT_DispatchCommand(context_, nullptr, 0, nullptr, 0, &code, nullptr, 0, &length, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TGT_DispatchCommand(context_, State(), 0, nullptr, 1, &code, nullptr, 0, &length, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TGT_DispatchCommand(context_, State(), 0, nullptr, 0, &code, nullptr, 4, &length, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(code, 7) << "nothing else happened";
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(std::memcmp(before.data(), State(), before.size()), 0) << "the session state is as it was";
}

// ---- Session commands ----

struct SessionCase
{
    const char* name;
    LONG state;
    ULONG command;
    Bytes in;
    bool otherClient = false;
    bool activating = false;
    ULONG room = 64;
    NTSTATUS status = STATUS_SUCCESS;
    int reply = TGT_REPLY_OK;
    LONG stateAfter = -1; // -1: unchanged
};

TEST_F(TargetModeTest, SessionCommandsAnswerByStateKeyAndOwner)
{
    const Bytes key = {1, 2, 3, 4};
    const Bytes wrong = {9, 9, 9, 9};
    const SessionCase cases[] = {
        {.name = "result before any start", .state = TGT_STATE_IDLE, .command = 17, .in = key, .reply = 1},
        {.name = "result while activating", .state = TGT_STATE_LISTENING, .command = 17, .in = key,
         .activating = true, .reply = 3},
        {.name = "result with another key", .state = TGT_STATE_ACTIVE, .command = 17, .in = wrong, .reply = 2},
        {.name = "result deselected", .state = TGT_STATE_DESELECTED, .command = 17, .in = key, .reply = 18},
        {.name = "result released", .state = TGT_STATE_RELEASED, .command = 17, .in = key, .reply = 19},
        {.name = "result ended", .state = TGT_STATE_ENDED, .command = 17, .in = key, .reply = 17},
        {.name = "result without room", .state = TGT_STATE_ACTIVE, .command = 17, .in = key, .room = 1,
         .status = STATUS_INVALID_BUFFER_SIZE, .reply = TGT_REPLY_FAILED},
        {.name = "result of 3 bytes", .state = TGT_STATE_ACTIVE, .command = 17, .in = {1, 2, 3},
         .status = STATUS_INVALID_PARAMETER, .reply = TGT_REPLY_FAILED},
        {.name = "stop idle", .state = TGT_STATE_IDLE, .command = 18, .in = key, .reply = 1},
        {.name = "stop ended", .state = TGT_STATE_ENDED, .command = 18, .in = key, .stateAfter = TGT_STATE_IDLE},
        {.name = "stop with the key", .state = TGT_STATE_ACTIVE, .command = 18, .in = key,
         .stateAfter = TGT_STATE_IDLE},
        {.name = "stop of a pending start", .state = TGT_STATE_LISTENING, .command = 18, .in = key,
         .stateAfter = TGT_STATE_IDLE},
        {.name = "stop with a wrong key changes nothing", .state = TGT_STATE_ACTIVE, .command = 18, .in = wrong,
         .reply = 2},
        {.name = "stop by another client with the key", .state = TGT_STATE_ACTIVE, .command = 18, .in = key,
         .otherClient = true, .stateAfter = TGT_STATE_IDLE},
        {.name = "raw send idle", .state = TGT_STATE_IDLE, .command = 19, .in = {0, 0, 0, 0, 0, 1}, .reply = 1},
        {.name = "raw send of 4 bytes", .state = TGT_STATE_ACTIVE, .command = 19, .in = {0, 0, 0, 0},
         .status = STATUS_INVALID_PARAMETER, .reply = TGT_REPLY_FAILED},
        {.name = "raw send by another client", .state = TGT_STATE_ACTIVE, .command = 19, .in = {0, 0, 0, 0, 0, 1},
         .otherClient = true, .reply = 2},
        {.name = "receive without room", .state = TGT_STATE_ACTIVE, .command = 20, .in = Le32(10), .room = 0,
         .status = STATUS_INVALID_BUFFER_SIZE, .reply = TGT_REPLY_FAILED},
        {.name = "receive deselected", .state = TGT_STATE_DESELECTED, .command = 20, .in = Le32(10), .reply = 18},
        {.name = "receive by another client", .state = TGT_STATE_ACTIVE, .command = 20, .in = Le32(10),
         .otherClient = true, .reply = 2},
        {.name = "respond idle", .state = TGT_STATE_IDLE, .command = 21, .in = {0}, .reply = 1},
        {.name = "respond by another client", .state = TGT_STATE_ACTIVE, .command = 21, .in = {0},
         .otherClient = true, .reply = 2},
        {.name = "general bytes idle", .state = TGT_STATE_IDLE, .command = 22, .in = {}, .reply = 1},
        {.name = "general bytes none", .state = TGT_STATE_ACTIVE, .command = 22, .in = {}},
        {.name = "general bytes by another client", .state = TGT_STATE_ACTIVE, .command = 22, .in = {},
         .otherClient = true, .reply = 2},
        {.name = "reconfiguration by another client", .state = TGT_STATE_ACTIVE, .command = 4, .in = {1},
         .otherClient = true, .reply = 2},
        {.name = "start by another client", .state = TGT_STATE_ACTIVE, .command = 16, .in = StartBlock(true, 10),
         .otherClient = true, .reply = 2, .stateAfter = TGT_STATE_ACTIVE},
        {.name = "rate idle", .state = TGT_STATE_IDLE, .command = 32, .in = {2}, .reply = 1},
        {.name = "rate 5", .state = TGT_STATE_ACTIVE, .command = 32, .in = {5}, .status = STATUS_INVALID_PARAMETER,
         .reply = TGT_REPLY_FAILED},
        {.name = "rate of 3 bytes", .state = TGT_STATE_ACTIVE, .command = 32, .in = {1, 0, 0},
         .status = STATUS_INVALID_PARAMETER, .reply = TGT_REPLY_FAILED},
    };
    for (const SessionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Activated(c.state);
        State()->activating = c.activating ? 1 : 0;
        const Answer reply = Run(c.command, c.in, c.room, c.otherClient ? &other_ : &owner_);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.code, c.reply);
        EXPECT_EQ(State()->state, c.stateAfter >= 0 ? c.stateAfter : c.state);
    }
}

TEST_F(TargetModeTest, ResultGivesTheActivationTypeAndTheFirstFrame)
{
    Activated();
    State()->link.isoDepSession = 1;
    const Bytes first = {0x02, 0x00, 0xA4, 0x04, 0x00};
    std::copy(first.begin(), first.end(), State()->link.first);
    State()->link.firstLength = ULONG(first.size());
    State()->link.firstKind = TGT_FIRST_FRAME_PLAIN;
    Answer reply = Run(17, {1, 2, 3, 4});
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, Cat({{0x21}, first})) << "NFC-A at 106 kbit/s with ISO-DEP";
    reply = Run(17, {1, 2, 3, 4}, 3);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL) << "a result that does not fit fails command 17";
}

TEST_F(TargetModeTest, RateChangesFollowTheTechnology)
{
    Activated();
    State()->technology = TGT_TECH_NFC_F;
    State()->rate = 2;
    EXPECT_EQ(Run(32, {1, 0}).status, STATUS_INVALID_PARAMETER) << "NFC-F cannot take 106 without switching";
    EXPECT_EQ(Run(32, {3, 0}).code, 0);
    EXPECT_EQ(State()->rate, 3);
    EXPECT_EQ(Run(32, {1, 1}).code, 0);
    EXPECT_EQ(State()->technology, TGT_TECH_NFC_A) << "switched to NFC-A";
    Config().disabledMask = TGT_MASK_NO_NFC_F;
    EXPECT_EQ(Run(32, {2, 1}).status, STATUS_INVALID_PARAMETER) << "mask refuses NFC-F";
    EXPECT_EQ(State()->technology, TGT_TECH_NFC_A);
}

// ---- Owner lock ----

TEST_F(TargetModeTest, OwnerLockCountsReentriesAndFreesAtTheLastRelease)
{
    TGT_InitState(State());
    TGT_AcquireOwner(State(), TGT_OWNER_INTERPRETER);
    TGT_AcquireOwner(State(), TGT_OWNER_INTERPRETER);
    TGT_ReleaseOwner(State(), TGT_OWNER_WORKER);
    EXPECT_EQ(State()->ownerKey, TGT_OWNER_INTERPRETER) << "another key releases nothing";
    TGT_ReleaseOwner(State(), TGT_OWNER_INTERPRETER);
    EXPECT_EQ(State()->ownerKey, TGT_OWNER_INTERPRETER) << "one re-entry still holds it";
    TGT_ReleaseOwner(State(), TGT_OWNER_INTERPRETER);
    EXPECT_EQ(State()->ownerKey, TGT_OWNER_FREE);
    EXPECT_EQ(KeReadStateEvent(&State()->ownerFree), 1);
}

// ---- Activation as the chip reports it ----

struct ActivationCase
{
    const char* name;
    uint8_t type = kActivationNfcA106;
    Bytes first;               // the initiator's frame with the activation
    std::vector<Reply> next;   // the chip's later target answers
    int reply = 0;
    uint8_t resultType = 0;
    LONG state = TGT_STATE_ACTIVE;
    LONG rate = TGT_RATE_106;
    Bytes sentAnswer;          // the frame of the second target command, when checked
};

Bytes AtrReq(size_t giLength, uint8_t did = 0, uint8_t ppi = 0x32)
{
    Bytes req = Cat({{0xD4, 0x00}, Seq(10, 0x50), {did, 0, 0, uint8_t(giLength != 0 ? ppi : ppi & ~0x02)},
                     Seq(giLength, 0x46)});
    return req;
}

Bytes FramedA(const Bytes& frame)
{
    return Cat({{0xF0, uint8_t(frame.size() + 1)}, frame});
}

TEST_F(TargetModeTest, ActivationsAnswerRatsPpsAtrReqAndPslReq)
{
    const Bytes iblock = {0x02, 0x00, 0xA4, 0x04, 0x00};
    const ActivationCase cases[] = {
        {.name = "RATS FSDI 5", .first = {0xE0, 0x50}, .next = {TargetAnswer(iblock)}, .resultType = 0x21,
         .sentAnswer = {0x04, 0x38, 0x80, 0xE0}},
        {.name = "RATS FSDI 8 CID 1", .first = {0xE0, 0x81}, .next = {TargetAnswer(iblock)}, .resultType = 0x21},
        {.name = "RATS CID 15", .first = {0xE0, 0x8F}, .reply = TGT_REPLY_DATA_ERROR, .state = TGT_STATE_IDLE},
        {.name = "PPS to 424", .first = {0xE0, 0x81},
         .next = {TargetAnswer({0xD1, 0x11, 0x02}), TargetAnswer(iblock)}, .resultType = 0x25,
         .rate = 3},
        {.name = "PPS without PPS1", .first = {0xE0, 0x80}, .next = {TargetAnswer({0xD0, 0x01}), TargetAnswer(iblock)},
         .resultType = 0x21},
        {.name = "PPS of bad length", .first = {0xE0, 0x80}, .next = {TargetAnswer({0xD0, 0x11})},
         .reply = TGT_REPLY_DATA_ERROR, .state = TGT_STATE_IDLE},
    };
    for (const ActivationCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Reply> answers = {TargetAnswer(c.first, c.type)};
        answers.insert(answers.end(), c.next.begin(), c.next.end());
        air_->Script(answers);
        ASSERT_EQ(Run(1, {0x04, 0x00, 0x01, 0x02, 0x03, 0x20}).status, STATUS_SUCCESS); // SEL_RES: ISO-DEP
        const Answer reply = Run(16, StartBlock(true, 500));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.code, c.reply);
        EXPECT_EQ(State()->state, c.state);
        if (c.reply == 0)
        {
            ASSERT_FALSE(reply.out.empty());
            EXPECT_EQ(reply.out[0], c.resultType);
            EXPECT_EQ(State()->rate, c.rate);
        }
        if (!c.sentAnswer.empty())
        {
            ASSERT_GE(air_->Frames().size(), 2u);
            EXPECT_EQ(air_->Frames()[1], c.sentAnswer);
        }
        Run(18, {1, 2, 3, 4});
    }
}

TEST_F(TargetModeTest, NfcDepActivationTakesAtrReqOfEveryAllowedShape)
{
    struct Row
    {
        const char* name;
        Bytes atr;
        bool accepted;
    };
    const Row rows[] = {
        {"16 bytes", AtrReq(0), true},
        {"48 bytes of Gi with PPi bit", AtrReq(48), true},
        {"49 bytes of Gi", AtrReq(49), false},
        {"Gi without the PPi bit", Cat({AtrReq(0), {0x46}}), false},
        {"DIDi 14", AtrReq(0, 14), true},
        {"DIDi 15", AtrReq(0, 15), false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS); // the default SEL_RES 40: NFC-DEP
        air_->Script({TargetAnswer(FramedA(row.atr), kActivationNfcA106)});
        const Answer reply = Run(16, StartBlock(true, 300));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        if (row.accepted)
        {
            EXPECT_EQ(reply.code, 0);
            EXPECT_EQ(State()->state, TGT_STATE_ACTIVE);
            EXPECT_EQ(State()->link.nfcDepSession, 1);
            ASSERT_FALSE(reply.out.empty());
            EXPECT_EQ(reply.out[0], 0x11);
            EXPECT_EQ(State()->link.giLength, row.atr.size() - 16);
        }
        else
        {
            // The activation waits for another ATR_REQ until its time is up: the link stays without a session.
            EXPECT_EQ(reply.code, 0);
            EXPECT_EQ(State()->state, TGT_STATE_ACTIVATING);
            EXPECT_EQ(State()->link.nfcDepSession, 0);
            ASSERT_FALSE(reply.out.empty());
            EXPECT_EQ(reply.out[0], 0x01);
        }
        Run(18, {1, 2, 3, 4});
    }
}

TEST_F(TargetModeTest, PslReqNeedsFiveBytesAndChangesTheRate)
{
    struct Row
    {
        const char* name;
        Bytes psl;
        LONG rate;
    };
    const Row rows[] = {
        {"PSL_REQ of 4 bytes is a frame", {0xD4, 0x04, 0x00, 0x12}, TGT_RATE_106},
        {"PSL_REQ of 5 bytes to 212 on NFC-F", {0xD4, 0x04, 0x00, 0x01, 0x03}, 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        air_->Script({TargetAnswer(FramedA(AtrReq(3)), kActivationNfcA106), TargetAnswer(FramedA(row.psl))});
        const Answer reply = Run(16, StartBlock(true, 300));
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(State()->rate, row.rate);
        EXPECT_EQ(State()->link.parametersReceived, row.psl.size() >= 5 ? 1 : 0);
        Run(18, {1, 2, 3, 4});
    }
}

TEST_F(TargetModeTest, NfcFActivationNeedsTheNfcid2InTheAtrReq)
{
    Bytes atr = AtrReq(0);
    const Bytes id = {0x01, 0xFE, 1, 2, 3, 4, 5, 6};
    std::copy(id.begin(), id.end(), atr.begin() + 2);
    Bytes nfcF = Cat({id, Seq(8), {0xFF, 0xFF}});
    ASSERT_EQ(Run(2, nfcF).status, STATUS_SUCCESS);
    air_->Script({TargetAnswer(Cat({{uint8_t(atr.size() + 1)}, atr}), kActivationNfcF212)});
    Answer reply = Run(16, StartBlock(true, 300));
    EXPECT_EQ(reply.code, 0);
    ASSERT_FALSE(reply.out.empty());
    EXPECT_EQ(reply.out[0], 0x12) << "NFC-F at 212 with NFC-DEP";
    Run(18, {1, 2, 3, 4});

    atr[3] ^= 0xFF;
    air_->Script({TargetAnswer(Cat({{uint8_t(atr.size() + 1)}, atr}), kActivationNfcF212)});
    reply = Run(16, StartBlock(true, 300));
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(State()->link.nfcDepSession, 0) << "another NFCID3i is refused";
}

TEST_F(TargetModeTest, NoInitiatorInTimeAnswersTwoAndClearsEveryListenFlag)
{
    air_->Script({});
    const Answer reply = Run(16, StartBlock(true, 2500));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.code, TGT_REPLY_WRONG_KEY);
    EXPECT_EQ(State()->state, TGT_STATE_IDLE);
    EXPECT_EQ(State()->activating, 0);
    EXPECT_EQ(context_->chip.targetStartPending, 0);
    EXPECT_EQ(context_->chip.targetListenWithPolling, 0);
    EXPECT_EQ(owner_.admission.listenRequest, 0) << "the session's end clears the client's request";
}

// The chip counts a target command's waits in 0.1 ms: a listen of 300 ms is one command that waits 3,000 units,
// and the ATS goes out with the exchange wait in the same units.
TEST_F(TargetModeTest, ListenAndExchangeWaitsReachTheChipInItsUnits)
{
    air_->Script({});
    const int64_t before = machine::Now();
    EXPECT_EQ(Run(16, StartBlock(true, 300)).code, TGT_REPLY_WRONG_KEY);
    const std::vector<uint16_t> slices = air_->Timeouts();
    ASSERT_FALSE(slices.empty());
    EXPECT_EQ(slices[0], 3000) << "one slice of 300 ms";
    // The time left is measured in system ticks: at most a tick's rounding may follow as one more short slice.
    const int64_t tickUnits = (machine::TimeIncrement() + 999) / 1000;
    EXPECT_LE(slices.size(), 2u);
    if (slices.size() == 2)
    {
        EXPECT_LE(slices[1], tickUnits) << "what the tick's rounding left of the wait";
    }
    EXPECT_GE(machine::Now() - before, 3'000'000);

    ASSERT_EQ(Run(1, {0x04, 0x00, 0x01, 0x02, 0x03, 0x20}).status, STATUS_SUCCESS);
    air_->Script({TargetAnswer({0xE0, 0x80}, kActivationNfcA106), TargetAnswer({0x02, 0x00, 0xA4})});
    EXPECT_EQ(Run(16, StartBlock(true, 1500)).code, 0);
    ASSERT_GE(air_->Timeouts().size(), 2u);
    EXPECT_EQ(air_->Timeouts()[0], 10000) << "the listen slice of 1,000 ms";
    EXPECT_GT(air_->Timeouts()[1], 14000) << "the ATS waits for the next frame what is left of 1,500 ms";
    EXPECT_LE(air_->Timeouts()[1], 15000);
    Run(18, {1, 2, 3, 4});
}

} // namespace

namespace
{

TEST_F(TargetModeTest, ListenStartMarksTheDeviceWhileItListens)
{
    struct Seen
    {
        UCHAR pending = 0;
        UCHAR fieldWait = 0;
        UCHAR request = 0;
        ULONG64 listenStamp = 0;
    };
    auto seen = std::make_shared<Seen>();
    PDEVICE_CONTEXT device = context_;
    CLIENT_RECORD* owner = &owner_;
    air_->Script({});
    air_->onExchange = [seen, device, owner] {
        seen->pending = device->chip.targetStartPending;
        seen->fieldWait = device->chip.targetListenWithPolling;
        seen->request = owner->admission.listenRequest;
        seen->listenStamp = device->worker.listenActivityTime;
    };
    ASSERT_EQ(Run(5, {0}).status, STATUS_SUCCESS); // wait for the field: a start in the call never does
    const ULONG64 before = context_->worker.listenActivityTime;
    machine::Sleep100ns(1'000'000);
    Run(16, StartBlock(true, 100));
    EXPECT_EQ(seen->pending, 1);
    EXPECT_EQ(seen->fieldWait, 1);
    EXPECT_EQ(seen->request, 1);
    EXPECT_GT(seen->listenStamp, before) << "the listen activity is stamped";
}

} // namespace

// ---- The worker and the connect event ----

namespace
{

constexpr char16_t kEventName[] = u"\\BaseNamedObjects\\TargetConnectWait_01020304";

// A start without waiting, carried on by the command worker.
class TargetWorkerTest : public TargetModeTest
{
  protected:
    // The connect event as an application finds it by name (referenced), or null.
    PKEVENT FindEvent()
    {
        return static_cast<PKEVENT>(machine::LookupNamedObject(kEventName));
    }
    bool EventExists()
    {
        PKEVENT event = FindEvent();
        if (event != nullptr)
            ObDereferenceObject(event);
        return event != nullptr;
    }
    static bool Signalled(PKEVENT event)
    {
        LARGE_INTEGER now{};
        return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
    }
    static bool WaitFor(PKEVENT event, LONGLONG ms)
    {
        LARGE_INTEGER wait;
        wait.QuadPart = -ms * 10000;
        return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) == STATUS_SUCCESS;
    }
    void WaitJobDone()
    {
        KeWaitForSingleObject(&context_->power.targetWorker.jobDoneEvent, Executive, KernelMode, FALSE, nullptr);
    }
};

TEST_F(TargetWorkerTest, StartWithoutWaitingSetsTheConnectEventAfterTheActivation)
{
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x01, 0x02, 0x03, 0x20}).status, STATUS_SUCCESS);
    air_->Script({TargetAnswer({0xE0, 0x80}, kActivationNfcA106), TargetAnswer({0x02, 0x00, 0xA4})});
    Answer reply = Run(16, StartBlock(false, 2000));
    EXPECT_EQ(reply.code, TGT_REPLY_NOT_ACTIVE) << "the activation goes on in the worker";
    PKEVENT event = FindEvent();
    ASSERT_NE(event, nullptr) << "the event is named after the session key";
    auto security = machine::security::ObjectSecurity(event);
    ASSERT_NE(security, nullptr);
    ASSERT_EQ(security->dacl.size(), 3u);
    EXPECT_EQ(security->dacl[0].sid, machine::security::kSidEveryone);
    EXPECT_EQ(security->dacl[0].mask, ULONG(SYNCHRONIZE));
    EXPECT_EQ(security->dacl[1].sid, machine::security::kSidAdministrators);
    EXPECT_EQ(security->dacl[1].mask, 0x00100001u);
    EXPECT_EQ(security->dacl[2].sid, machine::security::kSidSystem);
    EXPECT_EQ(security->dacl[2].mask, 0x001F0003u);

    EXPECT_TRUE(WaitFor(event, 3000));
    reply = Run(17, {1, 2, 3, 4});
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, (Bytes{0x21, 0x02, 0x00, 0xA4}));
    EXPECT_EQ(Run(17, {9, 9, 9, 9}).code, TGT_REPLY_WRONG_KEY);
    EXPECT_EQ(Run(18, {1, 2, 3, 4}).code, 0);
    ObDereferenceObject(event);
    EXPECT_FALSE(EventExists()) << "the stop closed the event";
}

TEST_F(TargetWorkerTest, AFailedActivationStillSetsTheEventAndEndsTheSession)
{
    air_->Script({});
    Run(16, StartBlock(false, 300));
    PKEVENT event = FindEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(WaitFor(event, 5000)) << "the application learns the start failed";
    WaitJobDone();
    EXPECT_EQ(State()->state, TGT_STATE_IDLE);
    EXPECT_EQ(Run(17, {1, 2, 3, 4}).code, TGT_REPLY_NOT_ACTIVE);
    EXPECT_EQ(context_->chip.targetStartPending, 0);
    ObDereferenceObject(event);
}

TEST_F(TargetWorkerTest, AnEventNameTakenByAnotherObjectFailsTheStart)
{
    PKEVENT foreign = nullptr;
    HANDLE handle = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\BaseNamedObjects\\Global\\TargetConnectWait_01020304");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE), STATUS_SUCCESS);
    foreign = FindEvent();
    const Answer reply = Run(16, StartBlock(false, 300));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.code, TGT_REPLY_FAILED);
    EXPECT_EQ(State()->state, TGT_STATE_IDLE);
    EXPECT_EQ(context_->power.targetWorker.jobPending, 0) << "no job was handed over";
    EXPECT_FALSE(Signalled(foreign)) << "the foreign event is left alone";
    EXPECT_EQ(context_->chip.targetStartPending, 0);
    ObDereferenceObject(foreign);
    ZwClose(handle);
}

TEST_F(TargetWorkerTest, StopDuringTheWorkersActivationClosesTheEventWithoutSettingIt)
{
    air_->Script({});
    Run(16, StartBlock(false, 60000));
    PKEVENT event = FindEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Run(17, {1, 2, 3, 4}).code, TGT_REPLY_ACTIVATING);
    EXPECT_EQ(Run(18, {9, 9, 9, 9}).code, TGT_REPLY_WRONG_KEY);
    const int64_t before = machine::Now();
    EXPECT_EQ(Run(18, {1, 2, 3, 4}).code, 0);
    EXPECT_LT(machine::Now() - before, 20'000'000) << "the activation ended at its next abort test";
    EXPECT_EQ(State()->state, TGT_STATE_IDLE);
    EXPECT_FALSE(Signalled(event)) << "closed without being set";
    EXPECT_EQ(context_->power.targetWorker.jobResult, STATUS_REQUEST_ABORTED);
    ObDereferenceObject(event);
}

TEST_F(TargetWorkerTest, ANewStartDuringTheWorkersActivationEndsItFirst)
{
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x01, 0x02, 0x03, 0x20}).status, STATUS_SUCCESS);
    air_->Script({});
    Run(16, StartBlock(false, 60000));
    machine::Sleep100ns(100'000); // the worker listens
    ASSERT_FALSE(air_->Frames().empty());
    air_->Script({TargetAnswer({0xE0, 0x80}, kActivationNfcA106), TargetAnswer({0x02, 0x00, 0xA4})});
    const Answer reply = Run(16, StartBlock(true, 2000, {5, 6, 7, 8}));
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, (Bytes{0x21, 0x02, 0x00, 0xA4}));
    EXPECT_EQ(context_->power.targetWorker.jobResult, STATUS_REQUEST_ABORTED);
    EXPECT_FALSE(EventExists()) << "the first start's event is gone";
    EXPECT_EQ(State()->state, TGT_STATE_ACTIVE);
    Run(18, {5, 6, 7, 8});
}

// Two applications at the interpreter while the worker runs its idle steps: one caller at a time holds the
// record, and every command finds it whole (the thread sanitizer watches the fields).
TEST_F(TargetWorkerTest, TwoApplicationsAndTheWorkerTakeTurnsOnTheRecord)
{
    Activated();
    State()->link.nfcDepSession = 1;
    State()->nfcDepTarget = &context_->worker.nfcDepInitiator;
    air_->Script({});
    std::atomic<int> wrong{0};
    auto client = [&](PCLIENT_RECORD who, uint8_t mask) {
        for (int i = 0; i < 20; ++i)
        {
            if (Run(0, {mask}, 64, who).status != STATUS_SUCCESS)
                wrong++;
            if (Run(17, {1, 2, 3, 4}, 64, who).code != 0)
                wrong++;
            machine::Sleep100ns(50'000);
        }
    };
    machine::ThreadObject* a =
        machine::StartThread(machine::CurrentProcess(), "application a", [&] { client(&owner_, 0x01); });
    machine::ThreadObject* b =
        machine::StartThread(machine::CurrentProcess(), "application b", [&] { client(&owner_, 0x02); });
    machine::JoinThread(a);
    machine::JoinThread(b);
    machine::ReleaseThread(a);
    machine::ReleaseThread(b);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(State()->ownerKey, TGT_OWNER_FREE);
}

// A start in the worker that waits for the field listens only once the polling thread has seen an external field.
TEST_F(TargetWorkerTest, WithFieldWaitTheWorkerListensOnlyOnceTheFieldIsSeen)
{
    ASSERT_EQ(Run(5, {0}).status, STATUS_SUCCESS);
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x01, 0x02, 0x03, 0x20}).status, STATUS_SUCCESS);
    air_->Script({TargetAnswer({0xE0, 0x80}, kActivationNfcA106), TargetAnswer({0x02, 0x00, 0xA4})});
    EXPECT_EQ(Run(16, StartBlock(false, 20000)).code, TGT_REPLY_NOT_ACTIVE);
    PKEVENT event = FindEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CHIP_TargetListensWithPolling(&context_->chip)) << "the polling thread looks for the field";
    EXPECT_FALSE(WaitFor(event, 3000));
    EXPECT_EQ(Run(17, {1, 2, 3, 4}).code, TGT_REPLY_ACTIVATING);
    EXPECT_TRUE(air_->Frames().empty()) << "no listen before the field";

    // What the polling thread does when the chip reports a field during such a listen.
    KeSetEvent(&context_->power.targetWorker.fieldEvent, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(WaitFor(event, 3000));
    WaitJobDone();
    const Answer reply = Run(17, {1, 2, 3, 4});
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, (Bytes{0x21, 0x02, 0x00, 0xA4}));
    EXPECT_FALSE(CHIP_TargetStartPending(&context_->chip));
    Run(18, {1, 2, 3, 4});
    ObDereferenceObject(event);
}

// Job 0 of a start that was withdrawn before it ran (no client, or its target mark cleared) fails at once, and the
// application waiting on the connect event still learns of it.
TEST_F(TargetWorkerTest, AJobWhoseStartWasWithdrawnFailsAndStillTellsTheApplication)
{
    for (const bool withClient : {true, false})
    {
        SCOPED_TRACE(withClient ? "target mark cleared" : "no client");
        TGT_InitState(State());
        const Bytes block = StartBlock(false, 1000);
        std::copy(block.begin(), block.end(), State()->start);
        PKEVENT event = nullptr;
        WhileHeld([&] {
            TGT_SetState(State(), TGT_STATE_LISTENING);
            ASSERT_EQ(TGT_SetupConnectEvent(context_, State(), &owner_), STATUS_SUCCESS);
            event = FindEvent();
            owner_.admission.listenRequest = 0;
            EXPECT_EQ(TGT_Activate(context_, State(), withClient ? &owner_ : nullptr, 1000),
                      STATUS_INVALID_DEVICE_STATE);
        });
        ASSERT_NE(event, nullptr);
        EXPECT_TRUE(Signalled(event));
        EXPECT_FALSE(EventExists()) << "closed after it was set";
        EXPECT_EQ(State()->state, TGT_STATE_IDLE);
        EXPECT_TRUE(air_->Frames().empty()) << "nothing listened";
        ObDereferenceObject(event);
    }
}

// A start without waiting whose RF-off step fails reports it and hands no job to the worker.
TEST_F(TargetWorkerTest, AStartWithoutWaitingWhoseFieldDoesNotGoOffFailsAndHandsNothingOver)
{
    Chip().SetSwitchRfStatus(CHIP_SWITCH_STATUS_NOT_READY);
    air_->Script({});
    const Answer reply = Run(16, StartBlock(false, 1000));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.code, TGT_REPLY_FAILED);
    EXPECT_EQ(ReadNoFence(&context_->power.targetWorker.jobPending), 0);
    EXPECT_FALSE(EventExists());
    EXPECT_EQ(State()->state, TGT_STATE_IDLE);
    EXPECT_FALSE(CHIP_TargetStartPending(&context_->chip));
    EXPECT_EQ(owner_.admission.listenRequest, 0);
    machine::Sleep100ns(5'000'000);
    EXPECT_TRUE(air_->Frames().empty()) << "nobody listens";
}

} // namespace

// ---- The NFC-DEP target engine on the target transfer ----

namespace
{

Bytes DepReq(Bytes pdu)
{
    return FramedA(Cat({{0xD4, 0x06}, pdu}));
}

TEST_F(TargetModeTest, NfcDepEngineReceivesAndRespondsThroughTheTargetTransfer)
{
    ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS); // SEL_RES 40: NFC-DEP
    air_->Script({TargetAnswer(FramedA(AtrReq(0)), kActivationNfcA106), TargetAnswer(DepReq({0x00, 'A', 'B'})),
                  Quiet(100), TargetAnswer(FramedA({0xD4, 0x08}))});
    Answer reply = Run(16, StartBlock(true, 1000));
    ASSERT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, (Bytes{0x11, 'A', 'B'})) << "the DEP_REQ that came with the activation is its first frame";
    ASSERT_GE(air_->Frames().size(), 2u);
    EXPECT_EQ(Bytes(air_->Frames()[1].begin(), air_->Frames()[1].begin() + 4), (Bytes{0xF0, 0x12, 0xD5, 0x01}))
        << "ATR_RES";

    reply = Run(20, Le32(200));
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, (Bytes{0x00, 'A', 'B'})) << "the kept request through the engine";

    reply = Run(21, {0x00, 'C', 'D'});
    EXPECT_EQ(reply.code, 0) << "the last block without a next request within the response wait succeeds";
    bool answered = false;
    for (const Bytes& frame : air_->Frames())
        answered = answered || frame == Bytes{0xF0, 0x06, 0xD5, 0x07, 0x00, 'C', 'D'};
    EXPECT_TRUE(answered) << "DEP_RES with the request's PNI";

    reply = Run(20, Le32(500));
    EXPECT_EQ(reply.code, TGT_REPLY_DESELECTED);
    EXPECT_EQ(State()->state, TGT_STATE_DESELECTED);
    EXPECT_EQ(air_->Frames().back(), (Bytes{0xF0, 0x03, 0xD5, 0x09})) << "DSL_RES";
    EXPECT_EQ(Run(18, {1, 2, 3, 4}).code, 0);
}

TEST_F(TargetModeTest, DeselectionAndReleaseEndTheLinkAsTheirFramesSay)
{
    struct Row
    {
        const char* name;
        Bytes atr;
        Bytes request;
        LONG state;
    };
    const Row rows[] = {
        {"DSL_REQ with DID 1", AtrReq(0, 1), FramedA({0xD4, 0x08, 0x01}), TGT_STATE_DESELECTED},
        {"RLS_REQ", AtrReq(0), FramedA({0xD4, 0x0A}), TGT_STATE_RELEASED},
        {"DSL_REQ of 2 bytes with DID 1 is data", AtrReq(0, 1), FramedA({0xD4, 0x08}), TGT_STATE_ACTIVE},
        {"HLTA", AtrReq(0), {0x50, 0x00}, TGT_STATE_DESELECTED},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS);
        air_->Script({TargetAnswer(FramedA(row.atr), kActivationNfcA106), Quiet(1200), TargetAnswer(row.request)});
        ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
        Run(19, Cat({{0x11}, Le32(3000)}), 64); // a receive of the next DEP request
        EXPECT_EQ(State()->state, row.state);
        Run(18, {1, 2, 3, 4});
    }
}

} // namespace

// ---- The link after activation ----

namespace
{

std::vector<Reply> NfcDepScript(std::vector<Reply> after)
{
    std::vector<Reply> all = {TargetAnswer(FramedA(AtrReq(0)), kActivationNfcA106)};
    all.insert(all.end(), after.begin(), after.end());
    return all;
}

// A request the application has not answered yet is kept alive by the worker: an RTOX request once three quarters
// of RWT have passed, whose answer restarts the timer; while the LLCP link is wanted none goes out.
TEST_F(TargetModeTest, AnUnansweredRequestIsKeptAliveWithRtoxUnlessTheLlcpLinkIsWanted)
{
    struct Row
    {
        const char* name;
        UCHAR llcpWanted;
        bool rtox;
    };
    const Row rows[] = {{"RTOX at three quarters of RWT", 0, true}, {"none with the LLCP link wanted", 1, false}};
    const Bytes rtoxRequest = FramedA({0xD5, 0x07, 0x90, 0x01});
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS);
        ASSERT_EQ(Run(6, {1, 5}).status, STATUS_SUCCESS); // TO 5: an RWT of 10 ms
        WriteUCharNoFence(&context_->llcp.llcpLinkWanted, row.llcpWanted);
        air_->Script(NfcDepScript({TargetAnswer(DepReq({0x00, 'A', 'B'})), TargetAnswer(DepReq({0x90, 0x01})),
                                   Quiet(60'000)}));
        ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
        machine::Sleep100ns(5'000'000); // the worker's idle steps
        EXPECT_EQ(Heard(rtoxRequest), row.rtox);
        WhileHeld([&] {
            EXPECT_EQ(State()->link.requestPending, 1);
            EXPECT_EQ(State()->link.responseTimerRunning, 1);
        });
        const Answer reply = Run(20, Le32(200));
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(reply.out, (Bytes{0x00, 'A', 'B'})) << "the request still waits for the application";
        WriteUCharNoFence(&context_->llcp.llcpLinkWanted, 0);
        Run(18, {1, 2, 3, 4});
    }
}

// The initiator's ATTENTION is echoed, and the request after it waits for the application, whether it came with
// the activation or while the link was idle.
TEST_F(TargetModeTest, AttentionIsEchoedAndTheRequestAfterItIsKept)
{
    struct Row
    {
        const char* name;
        std::vector<Reply> after;
        bool answerFirst;
        Bytes request;
    };
    const Row rows[] = {
        {"with the activation", {TargetAnswer(DepReq({0x80})), TargetAnswer(DepReq({0x00, 'A'}))}, false,
         {0x00, 'A'}},
        {"while the link is idle",
         {TargetAnswer(DepReq({0x00, 'A'})), Quiet(100), TargetAnswer(DepReq({0x80})), TargetAnswer(DepReq({0x01, 'C'}))},
         true, {0x00, 'C'}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS);
        air_->Script(NfcDepScript(row.after));
        ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
        if (row.answerFirst)
        {
            EXPECT_EQ(Run(20, Le32(200)).out, (Bytes{0x00, 'A'}));
            EXPECT_EQ(Run(21, {0x00, 'B'}).code, 0);
        }
        const Answer reply = Run(20, Le32(1000));
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(reply.out, row.request);
        EXPECT_TRUE(Heard(FramedA({0xD5, 0x07, 0x80}))) << "the same PDU back";
        Run(18, {1, 2, 3, 4});
    }
}

// A chained request is acknowledged block by block; an answer larger than the room is handed out in turns.
TEST_F(TargetModeTest, AChainedRequestArrivesWholeAndInTurnsWhenTheRoomIsSmall)
{
    ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS);
    air_->Script(NfcDepScript(
        {TargetAnswer(DepReq(Cat({{0x10}, Seq(10, 0x10)}))), TargetAnswer(DepReq(Cat({{0x01}, Seq(10, 0x20)})))}));
    ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
    const Bytes whole = Cat({Seq(10, 0x10), Seq(10, 0x20)});

    Answer reply = Run(20, Le32(500), 8);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, Cat({{0x02}, Bytes(whole.begin(), whole.begin() + 7)})) << "more remains";
    reply = Run(20, Le32(500));
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, Cat({{0x01}, Bytes(whole.begin() + 7, whole.end())})) << "the rest, continued";
    EXPECT_TRUE(Heard(FramedA({0xD5, 0x07, 0x40}))) << "the first block acknowledged";
    Run(18, {1, 2, 3, 4});
}

// The chip answers a frame from one of its listen records by itself: the record's request stands for the frame
// received, its response for the frame sent.
TEST_F(TargetModeTest, FramesTheChipAnsweredFromAListenRecordReadAsTheRecordsRequest)
{
    const Bytes iblock = {0x02, 0x00, 0xA4};
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x01, 0x02, 0x03, 0x20}).status, STATUS_SUCCESS);

    // The RATS of a RATS parameter: the chip sent the ATS, the driver only receives the next frame.
    ASSERT_EQ(Run(TGT_CMD_RATS, {1, 0x80}).status, STATUS_SUCCESS);
    air_->Script({TargetAnswer({0}, kActivationNfcA106, 0, 1), TargetAnswer(iblock)});
    Answer reply = Run(16, StartBlock(true, 1000));
    EXPECT_EQ(reply.code, 0);
    ASSERT_FALSE(reply.out.empty());
    EXPECT_EQ(reply.out[0], 0x21) << "ISO-DEP";
    ASSERT_GE(air_->Frames().size(), 2u);
    EXPECT_TRUE(air_->Frames()[1].empty()) << "the driver sent no ATS";
    EXPECT_EQ(Bytes(State()->link.lastSent, State()->link.lastSent + State()->link.lastSentLength),
              Bytes(TGT_BUILTIN_ATS, TGT_BUILTIN_ATS + TGT_BUILTIN_ATS_LENGTH));
    Run(18, {1, 2, 3, 4});
    ASSERT_EQ(Run(TGT_CMD_RATS, {}).status, STATUS_SUCCESS);

    // An application record offered in the session: after the DESELECT echo it is the chip's record 1.
    ASSERT_EQ(Run(10, {1, 0, 1, 1, 0xAA, 2, 0x90, 0x00}).status, STATUS_SUCCESS);
    air_->Script({TargetAnswer({0xE0, 0x80}, kActivationNfcA106), TargetAnswer(iblock), TargetAnswer({1}, 0, 0, 1)});
    ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
    reply = Run(19, Cat({{0x01}, Le32(500)}));
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.out, (Bytes{0xAA}));
    EXPECT_EQ(Bytes(State()->link.lastSent, State()->link.lastSent + State()->link.lastSentLength),
              (Bytes{0x90, 0x00}));
    Run(18, {1, 2, 3, 4});
}

// After DSL_REQ (state 7) or RLS_REQ (8) a start resumes: no chip set-up and no listen records first, the block
// tells the chip of a deselection, and after a DSL_REQ the chip answered itself the first command only listens.
TEST_F(TargetModeTest, AStartAfterDeselectionOrReleaseResumesWithoutTheChipSetUp)
{
    struct Row
    {
        const char* name;
        Reply end;
        LONG state;
        uint8_t resumedByte;
        bool firstOnlyListens;
    };
    const Row rows[] = {
        {"DSL_REQ", TargetAnswer(FramedA({0xD4, 0x08})), TGT_STATE_DESELECTED, 1, false},
        {"RLS_REQ", TargetAnswer(FramedA({0xD4, 0x0A})), TGT_STATE_RELEASED, 0, false},
        {"DSL_REQ the chip answered from its record", TargetAnswer({0}, 0, 0, 2), TGT_STATE_DESELECTED, 1, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS);
        air_->Script(NfcDepScript({Quiet(1200), row.end}));
        ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
        Run(19, Cat({{0x11}, Le32(3000)}));
        ASSERT_EQ(State()->state, row.state);

        Chip().ClearRecord();
        air_->Script(NfcDepScript({TargetAnswer(DepReq({0x00, 'A'}))}));
        const Answer reply = Run(16, StartBlock(true, 1000));
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(State()->state, TGT_STATE_ACTIVE);
        ASSERT_FALSE(air_->Resumes().empty());
        EXPECT_EQ(air_->Resumes()[0], row.firstOnlyListens);
        for (const sim::ReceivedCommand& command : Sent())
        {
            EXPECT_NE(command.code, CHIPCMD_SWITCH_RF);
            EXPECT_NE(command.code, CHIPCMD_TARGET_SET_RF);
            EXPECT_NE(command.code, CHIPCMD_TARGET_SET_PROTOCOL);
        }
        if (!row.firstOnlyListens)
        {
            // A resume byte carries no block: the block tells the chip only with a listen command.
            ASSERT_FALSE(Sent().empty());
            EXPECT_EQ(Sent().front().code, CHIPCMD_TARGET_COMMUNICATE) << "no listen records first";
            EXPECT_EQ(air_->Blocks()[0][25], row.resumedByte);
        }
        Run(18, {1, 2, 3, 4});
    }
}

// A receive ends within its wait whatever the initiator leaves: a request in hand that still waits for its answer
// (nothing new can come), or a PDU out of turn, which goes to the engine.
TEST_F(TargetModeTest, AReceiveEndsInItsTimeWhateverTheInitiatorLeaves)
{
    struct Row
    {
        const char* name;
        std::vector<Reply> after;
        bool answerFirst;
    };
    const Row rows[] = {
        {"the request in hand unanswered", {TargetAnswer(DepReq({0x00, 'A'}))}, false},
        {"an ACK out of turn", {TargetAnswer(DepReq({0x00, 'A'})), Quiet(50), TargetAnswer(DepReq({0x40}))}, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Run(1, {}).status, STATUS_SUCCESS);
        air_->Script(NfcDepScript(row.after));
        ASSERT_EQ(Run(16, StartBlock(true, 1000)).code, 0);
        EXPECT_EQ(Run(20, Le32(200)).out, (Bytes{0x00, 'A'}));
        if (row.answerFirst)
        {
            EXPECT_EQ(Run(21, {0x00, 'B'}).code, 0);
        }
        const int64_t before = machine::Now();
        EXPECT_EQ(Run(20, Le32(300)).code, TGT_REPLY_WRONG_KEY) << "no request in time";
        EXPECT_LE(machine::Now() - before, 3'500'000) << "within the wait";
        Run(18, {1, 2, 3, 4});
    }
}

} // namespace

// Target mode end to end, in virtual time: the whole driver on the simulated USB reader with its threads running,
// the chip listening on the field, and a simulated phone that polls the reader and activates it. An application
// starts a session without waiting, waits on the connect event, and answers the phone: over ISO-DEP as the card
// (raw blocks through command 19), over NFC-DEP through the driver's NFC-DEP engine in the target role (commands 20
// and 21), while the command worker keeps an idle link alive with RTOX; the phone deselects or leaves, and the
// device is removed with nothing left in the pool.
#include "target_test_support.h"

#include "proximity/target_mode.h"

#include "common/ioctl_codes.h"
#include "pcsc/pcsc.h"

#include "machine/objects.h"
#include "machine/scheduler.h"
#include "sim/rf/card_field.h"
#include "sim/app/reader_app.h"
#include "sim/rf/phone.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using sim::rf::Phone;
using sim::rf::PhoneConfig;
using sim::rf::PhoneProtocol;

constexpr char16_t kEventName[] = u"\\BaseNamedObjects\\TargetConnectWait_0A0B0C0D";
const Bytes kKey = {0x0A, 0x0B, 0x0C, 0x0D};
constexpr int64_t kMs = 10'000;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Le32(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Bytes Pattern(size_t length, uint8_t first)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(first + i);
    return bytes;
}

class TargetEndToEndTest : public TargetStackTest
{
  protected:
    void TearDown() override
    {
        if (tool_ != nullptr)
        {
            EXPECT_TRUE(app::Close(tool_));
        }
        TargetStackTest::TearDown();
    }

    struct Reply
    {
        NTSTATUS status;
        int code;
        Bytes out;
    };
    Reply Run(ULONG command, const Bytes& in, ULONG room = 512)
    {
        Reply reply{};
        UCHAR code = 0;
        Bytes out(room);
        ULONG length = 0;
        reply.status = TGT_DispatchCommand(context_, &context_->worker.targetMode, command,
                                           in.empty() ? nullptr : in.data(), ULONG(in.size()), &code,
                                           room != 0 ? out.data() : nullptr, room, &length, &application_);
        reply.code = code;
        out.resize(length);
        reply.out = std::move(out);
        return reply;
    }

    // Starts a session without waiting and waits, as the application does, for the connect event; the activation
    // result then.
    Reply StartAndWaitForThePhone()
    {
        const Reply started = Run(16, Cat({{0}, Le32(5000), kKey}));
        EXPECT_EQ(started.code, TGT_REPLY_NOT_ACTIVE) << "the activation goes on in the worker";
        EXPECT_EQ(WaitForConnectEvent(6000), STATUS_SUCCESS);
        return Run(17, kKey);
    }

    // An ISO-DEP block the application sends as the card, and the phone's next frame.
    Reply CardBlock(const Bytes& block) { return Run(19, Cat({{0x01}, Le32(2000), block})); }

    // The phone's next DEP information unit, however many PDUs it was chained in.
    Bytes ReceiveDep()
    {
        Bytes unit;
        for (int pdus = 0; pdus < 16; ++pdus)
        {
            const Reply part = Run(20, Le32(3000));
            EXPECT_EQ(part.code, TGT_REPLY_OK);
            if (part.code != TGT_REPLY_OK || part.out.empty())
                break;
            unit.insert(unit.end(), part.out.begin() + 1, part.out.end());
            if ((part.out[0] & 0x02) == 0)
                break;
        }
        return unit;
    }

    // The same command from a reader tool: IOCTL_RW_ESCAPE class C4 on its private handle; the answer's first byte
    // is the reply code. A refusal gives the Win32 error as the status.
    Reply Tool(UCHAR command, const Bytes& in, ULONG room = 512)
    {
        if (tool_ == nullptr)
        {
            const app::OpenResult opened = app::Open(InterfacePath() + u"\\0");
            EXPECT_NE(opened.handle, nullptr) << opened.error;
            tool_ = opened.handle;
        }
        const app::IoctlResult result =
            app::Control(tool_, IOCTL_RW_ESCAPE, Cat({{UCHAR(ESC_CLASS_TARGET_MODE), command}, in}), room + 1);
        if (!result.ok || result.output.empty())
            return {NTSTATUS(result.error), -1, {}};
        return {STATUS_SUCCESS, result.output[0], Bytes(result.output.begin() + 1, result.output.end())};
    }

    void* tool_ = nullptr;
    CLIENT_RECORD application_{};
};

TEST_F(TargetEndToEndTest, APhoneReadsTheReaderAsAnIsoDepCardAndDeselectsIt)
{
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x20}).status, STATUS_SUCCESS) << "NFC-A offering ISO-DEP";
    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x00};
    auto phone = std::make_shared<Phone>(PhoneConfig{.ppsRate = 2});
    phone->Send(select);
    phone->Send(read);
    phone->Deselect();
    field_->PlaceInitiator(phone, machine::Now() + 200 * kMs);

    const Reply result = StartAndWaitForThePhone();
    ASSERT_EQ(result.code, TGT_REPLY_OK);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out[0], 0x24) << "NFC-A at 212 kbit/s after the PPS, ISO-DEP";
    EXPECT_EQ(Bytes(result.out.begin() + 1, result.out.end()), Cat({{0x02}, select})) << "the phone's first block";
    EXPECT_EQ(phone->Record().ats, (Bytes{0x04, 0x38, 0x80, 0xE0})) << "the built-in ATS";
    EXPECT_EQ(phone->Record().parameterAnswer, (Bytes{0xD0}));

    // The application is the card: a waiting-time extension first, then the answers.
    Reply next = CardBlock({0xF2, 0x02});
    EXPECT_EQ(next.out, (Bytes{0xF2, 0x02}));
    next = CardBlock({0x02, 0x90, 0x00});
    EXPECT_EQ(next.out, Cat({{0x03}, read}));
    const Bytes content = Pattern(40, 0x30);
    next = CardBlock(Cat({{0x03}, content, {0x90, 0x00}}));
    EXPECT_EQ(next.code, TGT_REPLY_DESELECTED) << "the phone's S(DESELECT) ended the session";
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_DESELECTED);

    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, (std::vector<Bytes>{{0x90, 0x00}, Cat({content, {0x90, 0x00}})}));
    EXPECT_EQ(record.wtxAnswered, 1u);
    EXPECT_EQ(record.deselections, 1u) << "the driver echoed the DESELECT";
    EXPECT_FALSE(record.failed);
    EXPECT_TRUE(phone->Done());
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
    EXPECT_EQ(context_->worker.targetMode.sessionOwner, nullptr) << "the application may close now";
}

TEST_F(TargetEndToEndTest, APhoneExchangesDepUnitsWithTheEngineWhileRtoxKeepsTheIdleLinkAlive)
{
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x40}).status, STATUS_SUCCESS) << "NFC-A offering NFC-DEP";
    const Bytes request = Pattern(300, 0x01);
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
    phone->Send(request);
    phone->Pause(100 * kMs);
    phone->Deselect();
    field_->PlaceInitiator(phone, machine::Now() + 100 * kMs);

    const Reply result = StartAndWaitForThePhone();
    ASSERT_EQ(result.code, TGT_REPLY_OK);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out[0], 0x11) << "NFC-A at 106 kbit/s, NFC-DEP";
    const Bytes atrRes = phone->Record().atrRes;
    ASSERT_GE(atrRes.size(), 17u);
    EXPECT_EQ(atrRes[15], 14) << "TO 14: a response waiting time of 4.9 s";

    EXPECT_EQ(ReceiveDep(), request) << "the chained request, reassembled by the engine";
    // The application takes its time; the worker asks the phone for more time until the answer goes out.
    machine::Sleep100ns(10'000 * kMs);
    const Bytes response = Pattern(200, 0x80);
    EXPECT_EQ(Run(21, Cat({{0x00}, response})).code, TGT_REPLY_OK);
    machine::Sleep100ns(300 * kMs);

    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, (std::vector<Bytes>{response}));
    EXPECT_GE(record.rtoxAnswered, 2u) << "10 s of a 4.9 s response waiting time";
    EXPECT_EQ(record.lateAnswers, 0u) << "every wait of the phone was covered";
    EXPECT_EQ(record.deselections, 1u) << "DSL_REQ answered";
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_DESELECTED);
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
}

TEST_F(TargetEndToEndTest, AChainedDepAnswerReachesThePhoneWithinALongerResponseWait)
{
    // Response wait 180 ms ("107E" bits 4-5 = 1): one 254-byte frame alone takes 22 ms on the air at 106 kbit/s.
    WriteULongNoFence(&context_->config.cardOptionsB, ReadULongNoFence(&context_->config.cardOptionsB) | 0x10);
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x40}).status, STATUS_SUCCESS);
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep, .did = 3});
    phone->Send({0x01, 0x02});
    phone->Release();
    field_->PlaceInitiator(phone, machine::Now() + 100 * kMs);
    ASSERT_EQ(StartAndWaitForThePhone().code, TGT_REPLY_OK);
    EXPECT_EQ(ReceiveDep(), (Bytes{0x01, 0x02}));
    const Bytes response = Pattern(600, 0x10);
    EXPECT_EQ(Run(21, Cat({{0x00}, response})).code, TGT_REPLY_RELEASED) << "the phone's RLS_REQ came right after";
    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, (std::vector<Bytes>{response}));
    EXPECT_EQ(record.releases, 1u);
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_RELEASED);
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
}

TEST_F(TargetEndToEndTest, APhoneThatLeavesInTheMiddleEndsTheSession)
{
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x20}).status, STATUS_SUCCESS);
    auto phone = std::make_shared<Phone>();
    phone->Send({0x00, 0xCA, 0x00, 0x00, 0x00});
    field_->PlaceInitiator(phone, machine::Now() + 50 * kMs);
    const Reply result = StartAndWaitForThePhone();
    ASSERT_EQ(result.code, TGT_REPLY_OK);
    field_->RemoveInitiator(phone, machine::Now() + 20 * kMs);
    const Reply gone = CardBlock({0x02, 0x6A, 0x82});
    EXPECT_EQ(gone.code, TGT_REPLY_ENDED) << "the chip reported the link's end";
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_ENDED);
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_IDLE);
}

TEST_F(TargetEndToEndTest, AReaderToolAnswersThePhoneOverTheEscapeChannelWhileTheSessionRuns)
{
    ASSERT_EQ(Tool(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x40}).code, TGT_REPLY_OK) << "NFC-A offering NFC-DEP";
    const Bytes request = Pattern(20, 0x01);
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
    phone->Send(request);
    phone->Pause(100 * kMs);
    phone->Deselect();
    field_->PlaceInitiator(phone, machine::Now() + 100 * kMs);

    const Reply started = Tool(16, Cat({{0x01}, Le32(2000), kKey}));
    ASSERT_EQ(started.code, TGT_REPLY_OK) << std::hex << started.status;
    ASSERT_FALSE(started.out.empty());
    EXPECT_EQ(started.out[0], 0x11) << "NFC-A at 106 kbit/s, NFC-DEP";
    EXPECT_EQ(Bytes(started.out.begin() + 1, started.out.end()), request) << "the phone's first unit, kept";

    const int64_t before = machine::Now();
    const Reply answered = Tool(21, Cat({{0x00}, {0x90, 0x00}}));
    EXPECT_EQ(answered.code, TGT_REPLY_OK) << std::hex << answered.status;
    EXPECT_LT(machine::Now() - before, 500 * kMs) << "the answer waits for nobody's turn";
    machine::Sleep100ns(300 * kMs);

    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, (std::vector<Bytes>{{0x90, 0x00}}));
    EXPECT_EQ(record.deselections, 1u);
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_DESELECTED);
    const int64_t ended = machine::Now();
    EXPECT_EQ(Tool(17, kKey).code, TGT_REPLY_DESELECTED) << "the session's end, read at once";
    EXPECT_EQ(Tool(18, kKey).code, TGT_REPLY_OK);
    EXPECT_LT(machine::Now() - ended, 500 * kMs) << "commands on an ended session are admitted at once";
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_IDLE);
}

TEST_F(TargetEndToEndTest, TheReadersOwnPollsStayOffTheFieldWhileThePhoneActivatesIt)
{
    // Polls due all the time: one runs when the session starts, and more fall due while the phone activates.
    WriteULongNoFence(&context_->worker.pollIntervalMs, 1);
    machine::Sleep100ns(5 * kMs);
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x20}).status, STATUS_SUCCESS);
    auto phone = std::make_shared<Phone>(PhoneConfig{.ppsRate = 2});
    phone->Send({0x00, 0xCA, 0x00, 0x00, 0x00});
    phone->Deselect();
    field_->PlaceInitiator(phone, machine::Now() + 50 * kMs);
    const Reply result = StartAndWaitForThePhone();
    ASSERT_EQ(result.code, TGT_REPLY_OK);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out[0], 0x24) << "the PPS reached the reader: no poll of its own cut the link";
    EXPECT_EQ(phone->Record().parameterAnswer, (Bytes{0xD0}));
    EXPECT_EQ(CardBlock({0x02, 0x90, 0x00}).code, TGT_REPLY_DESELECTED) << "the link stayed up to its end";
    EXPECT_EQ(phone->Record().answers, (std::vector<Bytes>{{0x90, 0x00}}));
    EXPECT_FALSE(phone->Record().failed);
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
}

TEST_F(TargetEndToEndTest, AStartThatWaitsForTheFieldActivatesWhenThePhoneComes)
{
    ASSERT_EQ(Run(5, {0x00}).status, STATUS_SUCCESS) << "the worker waits for the external field";
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x20}).status, STATUS_SUCCESS);
    auto phone = std::make_shared<Phone>();
    phone->Send({0x00, 0xCA, 0x00, 0x00, 0x00});
    phone->Deselect();
    field_->PlaceInitiator(phone, machine::Now() + 300 * kMs);
    const Reply result = StartAndWaitForThePhone();
    ASSERT_EQ(result.code, TGT_REPLY_OK);
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(Bytes(result.out.begin() + 1, result.out.end()), (Bytes{0x02, 0x00, 0xCA, 0x00, 0x00, 0x00}));
    EXPECT_EQ(CardBlock({0x02, 0x90, 0x00}).code, TGT_REPLY_DESELECTED);
    EXPECT_EQ(phone->Record().answers, (std::vector<Bytes>{{0x90, 0x00}}));
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
}

} // namespace

// The phone's units follow one another at once, and the application answers each through command 21: the answer
// carries the PNI of the request it answers, and the phone's next request the next one, whether the application took
// the first unit from the activation's result or through command 20, and whether the units come chained.
namespace
{

struct BackToBackCase
{
    const char* name;
    size_t unitLength = 20;
    uint8_t did = 0;
    // The first unit as the activation's result gave it, without command 20 (it fits one PDU).
    bool firstFromResult = false;
    // Between the units, so that each comes after the answer's own wait.
    int64_t pause = 0;
};

class TargetBackToBackTest : public TargetEndToEndTest, public ::testing::WithParamInterface<BackToBackCase>
{
};

TEST_P(TargetBackToBackTest, EveryUnitIsAnsweredThroughCommand21)
{
    const BackToBackCase& row = GetParam();
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x40}).status, STATUS_SUCCESS) << "NFC-A offering NFC-DEP";
    const std::vector<Bytes> units = {Pattern(row.unitLength, 0x01), Pattern(row.unitLength, 0x41),
                                      Pattern(row.unitLength, 0x81)};
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep, .did = row.did});
    for (const Bytes& unit : units)
    {
        phone->Send(unit);
        phone->Pause(row.pause);
    }
    phone->Pause(100 * kMs);
    phone->Deselect();
    field_->PlaceInitiator(phone, machine::Now() + 100 * kMs);

    const Reply started = Run(16, Cat({{0x01}, Le32(2000), kKey}));
    ASSERT_EQ(started.code, TGT_REPLY_OK);
    ASSERT_FALSE(started.out.empty());
    std::vector<Bytes> answers;
    for (size_t i = 0; i < units.size(); ++i)
    {
        const Bytes unit =
            i == 0 && row.firstFromResult ? Bytes(started.out.begin() + 1, started.out.end()) : ReceiveDep();
        EXPECT_EQ(unit, units[i]) << "unit " << i;
        answers.push_back(Cat({{uint8_t(0xA0 + i)}, Pattern(i + 1, 0x10)}));
        const Reply answered = Run(21, Cat({{0x00}, answers.back()}));
        EXPECT_EQ(answered.code, TGT_REPLY_OK) << "answer " << i << " status " << std::hex << answered.status;
    }
    machine::Sleep100ns(300 * kMs);

    const sim::rf::PhoneRecord record = phone->Record();
    EXPECT_EQ(record.answers, answers);
    EXPECT_EQ(record.deselections, 1u);
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_DESELECTED);
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Units, TargetBackToBackTest,
    ::testing::Values(BackToBackCase{.name = "FirstFromTheResult", .firstFromResult = true},
                      BackToBackCase{.name = "FirstFromTheResultWithADid", .did = 2, .firstFromResult = true},
                      BackToBackCase{
                          .name = "FirstFromTheResultAndAPauseAfterEach", .firstFromResult = true, .pause = 100 * kMs},
                      BackToBackCase{.name = "FirstThroughCommand20"},
                      BackToBackCase{.name = "Chained", .unitLength = 300},
                      BackToBackCase{.name = "ChainedWithADid", .unitLength = 600, .did = 5}),
    [](const ::testing::TestParamInfo<BackToBackCase>& test) { return std::string(test.param.name); });

} // namespace

// An application that takes several response waiting times over its answer: the worker's RTOX requests keep every
// wait of the phone covered, for a short TO as for the longest, whatever the phase of the system's clock tick.
namespace
{

struct SlowAnswerCase
{
    const char* name;
    uint8_t to;
    // The phone comes this long after a whole clock tick.
    int64_t phase;
    // A unit answered at once comes first: the slow answer is for the one that followed it within command 21.
    bool unitBefore = false;
};

class TargetSlowAnswerTest : public TargetEndToEndTest, public ::testing::WithParamInterface<SlowAnswerCase>
{
};

// RWT = 4096 / fc x 2^TO, in 100 ns.
int64_t ResponseWaitingTime(uint8_t to)
{
    return (int64_t{4096} << to) * 10'000'000 / 13'560'000;
}

TEST_P(TargetSlowAnswerTest, RtoxKeepsThePhoneWaitingUntilTheAnswerComes)
{
    const SlowAnswerCase& row = GetParam();
    ASSERT_EQ(Run(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x40}).status, STATUS_SUCCESS) << "NFC-A offering NFC-DEP";
    ASSERT_EQ(Run(6, {0x01, row.to}).status, STATUS_SUCCESS) << "ATR_REQ answered with this TO";
    const Bytes before = Pattern(10, 0x61);
    const Bytes request = Pattern(20, 0x01);
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
    if (row.unitBefore)
        phone->Send(before);
    phone->Send(request);
    phone->Pause(100 * kMs);
    phone->Deselect();
    const int64_t tick = KeQueryTimeIncrement();
    field_->PlaceInitiator(phone, (machine::Now() / tick + 5) * tick + row.phase);

    const Reply started = Run(16, Cat({{0x01}, Le32(2000), kKey}));
    ASSERT_EQ(started.code, TGT_REPLY_OK);
    ASSERT_FALSE(phone->Record().atrRes.empty());
    EXPECT_EQ(phone->Record().atrRes[15], row.to);
    const Bytes quick = {0x6A, 0x82};
    if (row.unitBefore)
    {
        EXPECT_EQ(Bytes(started.out.begin() + 1, started.out.end()), before);
        EXPECT_EQ(Run(21, Cat({{0x00}, quick})).code, TGT_REPLY_OK);
        EXPECT_EQ(ReceiveDep(), request);
    }
    else
        EXPECT_EQ(Bytes(started.out.begin() + 1, started.out.end()), request);
    // Four response waiting times, and at least a second.
    machine::Sleep100ns(std::max<int64_t>(4 * ResponseWaitingTime(row.to), 1000 * kMs));
    const Bytes response = {0x90, 0x00};
    EXPECT_EQ(Run(21, Cat({{0x00}, response})).code, TGT_REPLY_OK);
    machine::Sleep100ns(300 * kMs);

    const sim::rf::PhoneRecord record = phone->Record();
    const std::vector<Bytes> expected =
        row.unitBefore ? std::vector<Bytes>{quick, response} : std::vector<Bytes>{response};
    EXPECT_EQ(record.answers, expected);
    EXPECT_GE(record.rtoxAnswered, 4u);
    EXPECT_EQ(record.lateAnswers, 0u) << "every wait of the phone was covered";
    EXPECT_LT(record.longestWaitShare, 0.95) << "with room to spare";
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(record.deselections, 1u);
    EXPECT_EQ(Run(18, kKey).code, TGT_REPLY_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, TargetSlowAnswerTest,
    ::testing::Values(SlowAnswerCase{.name = "To5", .to = 5, .phase = 0},
                      SlowAnswerCase{.name = "To5LateInTheTick", .to = 5, .phase = 120'000},
                      SlowAnswerCase{.name = "To5AfterAUnitAnsweredAtOnce", .to = 5, .phase = 0, .unitBefore = true},
                      SlowAnswerCase{.name = "To8", .to = 8, .phase = 0},
                      SlowAnswerCase{.name = "To8MidTick", .to = 8, .phase = 70'000},
                      SlowAnswerCase{.name = "To11", .to = 11, .phase = 30'000},
                      SlowAnswerCase{.name = "To14", .to = 14, .phase = 150'000}),
    [](const ::testing::TestParamInfo<SlowAnswerCase>& test) { return std::string(test.param.name); });

} // namespace

// How target sessions end when their parties go, end to end in virtual time with the whole driver running: reader
// tools are processes of their own with a private handle each, sending the target commands as IOCTL_RW_ESCAPE; the
// simulated phones poll the listening chip.
// - A tool that closes its handle, or whose process ends, while its session runs takes the session with it: the
//   worker lets go of the link, the phone's frames go unanswered, the connect event and the owner lock are free, and
//   the next tool starts a session of its own.
// - A second phone that comes while the first holds the reader waits for the first to leave; the reader's next
//   session is the second phone's alone.
#include "bytes.h"
#include "target_test_support.h"

#include "common/ioctl_codes.h"
#include "core/client_records.h"
#include "pcsc/escape.h"
#include "proximity/target_mode.h"

#include "machine/machine.h"
#include "machine/pool.h"
#include "machine/scheduler.h"
#include "sim/app/reader_app.h"
#include "sim/rf/card_field.h"
#include "sim/rf/phone.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

using sim::rf::Phone;
using sim::rf::PhoneConfig;
using sim::rf::PhoneProtocol;

constexpr int64_t kMs = 10'000;
constexpr ULONG kRoom = 512;
const Bytes kNfcAOfferingIsoDep = {0x04, 0x00, 0x11, 0x22, 0x33, 0x20};
const Bytes kNfcAOfferingNfcDep = {0x04, 0x00, 0x11, 0x22, 0x33, 0x40};
const Bytes kGetData = {0x00, 0xCA, 0x00, 0x00, 0x00};

struct Reply
{
    uint32_t error = 0;
    int code = -1;
    Bytes out;
};

// A reader tool: a process with a private handle of its own on the reader.
class Tool
{
  public:
    Tool(const std::string& name, const std::u16string& path) : process_(machine::CreateProcess(name))
    {
        OnThread([&] { handle_ = app::Open(path).handle; });
    }
    ~Tool()
    {
        JoinBackground();
        Close();
    }

    bool Opened() const { return handle_ != nullptr; }

    // One target command; the answer's first byte is the reply code.
    Reply Command(UCHAR command, const Bytes& in)
    {
        Reply reply;
        OnThread([&] { reply = Call(command, in); });
        return reply;
    }
    // The same on a thread of the tool's that the test does not wait for, until JoinBackground.
    void CommandInBackground(UCHAR command, const Bytes& in, Reply* reply)
    {
        background_ =
            machine::StartThread(process_, "tool", [this, command, in, reply] { *reply = Call(command, in); });
    }
    void JoinBackground()
    {
        if (background_ == nullptr)
            return;
        machine::JoinThread(background_);
        machine::ReleaseThread(background_);
        background_ = nullptr;
    }
    Reply StartInCall(uint32_t timeoutMs) { return Command(16, Cat({{0x01}, Le32(timeoutMs), kTargetSessionKey})); }
    Reply StartInWorker(uint32_t timeoutMs) { return Command(16, Cat({{0x00}, Le32(timeoutMs), kTargetSessionKey})); }
    Reply CardBlock(const Bytes& block) { return Command(19, Cat({{0x01}, Le32(2000), block})); }

    // The tool goes: it closes its handle, or its process ends with the handle still open.
    void Go(bool processEnds)
    {
        if (processEnds)
            machine::TerminateProcess(process_);
        else
            Close();
        handle_ = nullptr;
    }

    // The handle closes on a thread of the tool's that the test does not wait for, until JoinBackground.
    void GoInBackground()
    {
        void* handle = handle_;
        handle_ = nullptr;
        background_ = machine::StartThread(process_, "tool", [handle] { app::Close(handle); });
    }
    // The tool's record, pinned as a request of the tool's pins it while it runs.
    PCLIENT_RECORD PinRecord(PDEVICE_CONTEXT device)
    {
        PCLIENT_RECORD record = nullptr;
        OnThread([&] { record = DRV_FindClientByProcess(device, IoGetCurrentProcess()); });
        return record;
    }

  private:
    void OnThread(const std::function<void()>& body)
    {
        machine::ThreadObject* thread = machine::StartThread(process_, "tool", body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    Reply Call(UCHAR command, const Bytes& in) const
    {
        const app::IoctlResult result =
            app::Control(handle_, IOCTL_RW_ESCAPE, Cat({{UCHAR(ESC_CLASS_TARGET_MODE), command}, in}), kRoom + 1);
        if (!result.ok || result.output.empty())
            return {result.error, -1, {}};
        return {0, result.output[0], Bytes(result.output.begin() + 1, result.output.end())};
    }
    void Close()
    {
        if (handle_ != nullptr)
            OnThread([this] { app::Close(handle_); });
        handle_ = nullptr;
    }

    machine::Process* process_;
    void* handle_ = nullptr;
    machine::ThreadObject* background_ = nullptr;
};

class TargetSessionEndTest : public TargetStackTest
{
  protected:
    std::unique_ptr<Tool> NewTool()
    {
        auto tool = std::make_unique<Tool>("tool" + std::to_string(++tools_), InterfacePath() + u"\\0");
        EXPECT_TRUE(tool->Opened());
        return tool;
    }

    // Nothing of an ended session is left: no owner, no job, no connect event, nobody holding the owner lock.
    void ExpectNothingLeftOfTheSession()
    {
        PTARGET_MODE_STATE state = &context_->worker.targetMode;
        EXPECT_EQ(state->state, TGT_STATE_IDLE);
        EXPECT_EQ(state->sessionOwner, nullptr) << "the worker serves nobody";
        // The worker takes the owner lock for a moment at each of its steps; nobody keeps it.
        const int64_t before = machine::Now();
        TGT_AcquireOwner(state, TGT_OWNER_INTERPRETER);
        TGT_ReleaseOwner(state, TGT_OWNER_INTERPRETER);
        EXPECT_LT(machine::Now() - before, 100 * kMs) << "the owner lock is free";
        EXPECT_EQ(InterlockedCompareExchange(&context_->power.targetWorker.jobPending, 0, 0), 0)
            << "no activation runs";
        EXPECT_EQ(machine::LookupNamedObject(kTargetConnectEventName), nullptr) << "the connect event is gone";
    }

    // A new tool runs a session of its own with a new phone, from activation to the phone's deselection.
    void ExpectTheNextToolRunsASession()
    {
        auto phone = std::make_shared<Phone>();
        phone->Send(kGetData);
        phone->Deselect();
        field_->PlaceInitiator(phone, machine::Now() + 50 * kMs);
        auto next = NewTool();
        ASSERT_EQ(next->Command(1, kNfcAOfferingIsoDep).code, TGT_REPLY_OK);
        const Reply started = next->StartInCall(2000);
        ASSERT_EQ(started.code, TGT_REPLY_OK) << "error " << started.error;
        EXPECT_EQ(Bytes(started.out.begin() + 1, started.out.end()), Cat({{0x02}, kGetData}));
        EXPECT_EQ(next->CardBlock({0x02, 0x90, 0x00}).code, TGT_REPLY_DESELECTED);
        EXPECT_EQ(phone->Record().answers, (std::vector<Bytes>{{0x90, 0x00}}));
        EXPECT_EQ(next->Command(18, kTargetSessionKey).code, TGT_REPLY_OK);
        field_->RemoveInitiator(phone);
        next->Go(false);
    }

    // The tool's session with a phone that sends one unit and then stays silent for a while.
    void StartWithPausingPhone(Tool& tool, const std::shared_ptr<Phone>& phone)
    {
        ASSERT_EQ(tool.Command(1, kNfcAOfferingNfcDep).code, TGT_REPLY_OK);
        phone->Send({0x01, 0x02, 0x03});
        phone->Pause(3000 * kMs);
        field_->PlaceInitiator(phone, machine::Now() + 50 * kMs);
        ASSERT_EQ(tool.StartInCall(2000).code, TGT_REPLY_OK);
    }

    int tools_ = 0;
};

TEST_F(TargetSessionEndTest, AToolThatGoesTakesItsSessionWithIt)
{
    enum class Moment
    {
        IdleLink,    // the phone's unit answered, the link idle: the worker polls it
        KeptRequest, // the phone's unit waits for the tool's answer: the worker keeps the phone waiting with RTOX
        Activation,  // job 0 listens in the worker, no phone yet
        OtherWaits,  // the tool's own receive holds the owner lock, and another tool's start waits for it
    };
    struct Case
    {
        const char* name;
        Moment moment;
    };
    const Case cases[] = {
        {.name = "idle link", .moment = Moment::IdleLink},
        {.name = "request kept for the tool", .moment = Moment::KeptRequest},
        {.name = "activation in the worker", .moment = Moment::Activation},
        {.name = "another tool waits for the owner lock", .moment = Moment::OtherWaits},
    };
    for (const Case& c : cases)
    {
        for (const bool processEnds : {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.name << (processEnds ? ", the process ends" : ", the handle closes"));
            auto tool = NewTool();
            ASSERT_EQ(tool->Command(1, kNfcAOfferingNfcDep).code, TGT_REPLY_OK);
            auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
            phone->Send({0x01, 0x02, 0x03});
            // After its first unit, the phone waits a while and then sends its second: after the tool has gone.
            phone->Pause(2000 * kMs);
            phone->Send({0x04, 0x05});
            std::unique_ptr<Tool> other;
            Reply received;
            Reply otherStarted;
            if (c.moment == Moment::Activation)
            {
                // The phone comes only after the tool has gone and job 0 has seen that at the end of its listen slice:
                // nobody listens for it then.
                field_->PlaceInitiator(phone, machine::Now() + 2500 * kMs);
                ASSERT_EQ(tool->StartInWorker(5000).code, TGT_REPLY_NOT_ACTIVE);
                machine::Sleep100ns(200 * kMs);
                ASSERT_EQ(InterlockedCompareExchange(&context_->power.targetWorker.jobPending, 0, 0), 1)
                    << "job 0 listens";
            }
            else
            {
                field_->PlaceInitiator(phone, machine::Now() + 50 * kMs);
                const Reply started = tool->StartInCall(2000);
                ASSERT_EQ(started.code, TGT_REPLY_OK) << "error " << started.error;
                if (c.moment != Moment::KeptRequest)
                {
                    EXPECT_EQ(tool->Command(21, Cat({{0x00}, {0x90, 0x00}})).code, TGT_REPLY_OK);
                }
                if (c.moment == Moment::OtherWaits)
                {
                    tool->CommandInBackground(20, Le32(1000), &received);
                    machine::Sleep100ns(10 * kMs);
                    other = NewTool();
                    other->CommandInBackground(16, Cat({{0x01}, Le32(100), kTargetSessionKey}), &otherStarted);
                    machine::Sleep100ns(10 * kMs);
                    EXPECT_EQ(otherStarted.code, -1) << "the other tool's start waits";
                }
                machine::Sleep100ns(300 * kMs);
            }
            const sim::rf::PhoneRecord before = phone->Record();

            tool->Go(processEnds);
            if (c.moment == Moment::OtherWaits)
            {
                tool->JoinBackground();
                other->JoinBackground();
                EXPECT_EQ(received.code, TGT_REPLY_WRONG_KEY) << "the receive ran out of time";
                // Refused while the session was the tool's, or let in after it ended and no phone activated it
                // in time: either way the start failed and left nothing behind.
                EXPECT_EQ(otherStarted.code, TGT_REPLY_WRONG_KEY);
                other->Go(false);
            }
            machine::Sleep100ns(3000 * kMs);
            ExpectNothingLeftOfTheSession();
            const sim::rf::PhoneRecord after = phone->Record();
            EXPECT_EQ(after.answers, before.answers) << "nobody answers the phone any more";
            EXPECT_EQ(after.rtoxAnswered, before.rtoxAnswered) << "nor keeps it waiting";
            EXPECT_FALSE(after.failed);
            if (c.moment == Moment::Activation)
            {
                EXPECT_EQ(after.activations, 0u);
            }
            field_->RemoveInitiator(phone);
            ExpectTheNextToolRunsASession();
        }
    }
}

TEST_F(TargetSessionEndTest, AToolWithoutASessionGoesAtOnceWhileAnotherToolsCommandHoldsTheSession)
{
    auto tool = NewTool();
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
    ASSERT_NO_FATAL_FAILURE(StartWithPausingPhone(*tool, phone));
    ASSERT_EQ(tool->Command(21, Cat({{0x00}, {0x90, 0x00}})).code, TGT_REPLY_OK);
    Reply received;
    tool->CommandInBackground(20, Le32(1000), &received);
    machine::Sleep100ns(10 * kMs);

    for (const bool processEnds : {false, true})
    {
        SCOPED_TRACE(processEnds ? "the process ends" : "the handle closes");
        auto bystander = NewTool();
        const int64_t before = machine::Now();
        bystander->Go(processEnds);
        EXPECT_LT(machine::Now() - before, 50 * kMs) << "its close does not wait for the other's receive";
    }
    tool->JoinBackground();
    EXPECT_EQ(received.code, TGT_REPLY_WRONG_KEY) << "the receive ran out of time";
    EXPECT_EQ(tool->Command(18, kTargetSessionKey).code, TGT_REPLY_OK) << "the session stayed the tool's";
    field_->RemoveInitiator(phone);
}

TEST_F(TargetSessionEndTest, TheRecordOfAToolThatGoesOutlivesTheEndOfItsSession)
{
    auto tool = NewTool();
    auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
    ASSERT_NO_FATAL_FAILURE(StartWithPausingPhone(*tool, phone));
    // A request of the tool's that has been completed but has not yet given its record back, and a command of
    // another client's that holds the owner lock: the close ends the session only once the lock is free, while the
    // request gives the record back meanwhile.
    PCLIENT_RECORD record = tool->PinRecord(context_);
    ASSERT_NE(record, nullptr);
    PTARGET_MODE_STATE state = &context_->worker.targetMode;
    TGT_AcquireOwner(state, TGT_OWNER_INTERPRETER);
    tool->GoInBackground();
    machine::Sleep100ns(20 * kMs);
    DRV_UnpinClient(context_, record);
    EXPECT_TRUE(machine::pool::Lookup(record).has_value()) << "the closing thread still ends the record's session";
    TGT_ReleaseOwner(state, TGT_OWNER_INTERPRETER);
    tool->JoinBackground();
    EXPECT_FALSE(machine::pool::Lookup(record).has_value()) << "the record is freed once its session has ended";
    ExpectNothingLeftOfTheSession();
    field_->RemoveInitiator(phone);
}

TEST_F(TargetSessionEndTest, ASecondPhoneWaitsForTheFirstAndActivatesTheReaderInANewSession)
{
    struct Case
    {
        const char* name;
        // When the second phone comes, after the first; 0: both switch their fields on at the same instant.
        int64_t secondAfter;
    };
    const Case cases[] = {
        {.name = "the second comes while the first reads the reader", .secondAfter = 50 * kMs},
        {.name = "both switch on at once", .secondAfter = 0},
    };
    const Bytes selectFirst = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01};
    const Bytes selectSecond = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x02};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto tool = NewTool();
        ASSERT_EQ(tool->Command(1, kNfcAOfferingIsoDep).code, TGT_REPLY_OK);
        auto first = std::make_shared<Phone>();
        first->Send(selectFirst);
        first->Leave();
        auto second = std::make_shared<Phone>();
        second->Send(selectSecond);
        second->Deselect();
        const int64_t comes = machine::Now() + 50 * kMs;
        field_->PlaceInitiator(first, comes);
        field_->PlaceInitiator(second, comes + c.secondAfter);

        if (c.secondAfter == 0)
        {
            EXPECT_EQ(tool->StartInCall(1000).code, TGT_REPLY_WRONG_KEY)
                << "two fields garble the polls: no activation";
            EXPECT_EQ(first->Record().activations + second->Record().activations, 0u);
            // The first leaves before it ever read the reader; the second is heard from then on.
            field_->RemoveInitiator(first);
        }
        else
        {
            const Reply started = tool->StartInCall(2000);
            ASSERT_EQ(started.code, TGT_REPLY_OK) << "error " << started.error;
            EXPECT_EQ(Bytes(started.out.begin() + 1, started.out.end()), Cat({{0x02}, selectFirst}));
            EXPECT_TRUE(second->Record().sent.empty()) << "the second phone waits for the first's field to go";
            EXPECT_EQ(tool->CardBlock({0x02, 0x90, 0x00}).code, TGT_REPLY_ENDED) << "the first phone left";
            EXPECT_EQ(first->Record().answers, (std::vector<Bytes>{{0x90, 0x00}}));
            EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_ENDED);
            EXPECT_EQ(tool->Command(18, kTargetSessionKey).code, TGT_REPLY_OK);
        }

        // The reader's next session is the second phone's alone.
        const Reply next = tool->StartInCall(2000);
        ASSERT_EQ(next.code, TGT_REPLY_OK) << "error " << next.error;
        EXPECT_EQ(Bytes(next.out.begin() + 1, next.out.end()), Cat({{0x02}, selectSecond}));
        EXPECT_EQ(tool->CardBlock({0x02, 0x6A, 0x82}).code, TGT_REPLY_DESELECTED);
        EXPECT_EQ(second->Record().answers, (std::vector<Bytes>{{0x6A, 0x82}}));
        EXPECT_EQ(second->Record().activations, 1u);
        EXPECT_FALSE(second->Record().failed);
        EXPECT_EQ(tool->Command(18, kTargetSessionKey).code, TGT_REPLY_OK);
        field_->RemoveInitiator(second);
        tool->Go(false);
        ExpectNothingLeftOfTheSession();
    }
}

} // namespace

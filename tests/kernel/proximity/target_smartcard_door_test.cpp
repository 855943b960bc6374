// Target mode through the smart-card service's door, end to end in virtual time: a reader tool on a direct
// connection sends the target commands as SCardControl escapes (IOCTL_CCID_ESCAPE, class C4) while the simulated
// phone holds a session with the reader. Each command must be carried at once beside the queue: while a session
// holds the reader, the polling thread hands out no turn, and the phone waits for its answers.
#include "bytes.h"
#include "target_test_support.h"

#include "pcsc/escape.h"
#include "proximity/target_mode.h"

#include "machine/scheduler.h"
#include "sim/app/smartcard_app.h"
#include "sim/rf/card_field.h"
#include "sim/rf/phone.h"

#include <winsmcrd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Phone;
using sim::rf::PhoneConfig;
using sim::rf::PhoneProtocol;

const Bytes& kKey = kTargetSessionKey;
constexpr int64_t kMs = 10'000;
constexpr uint32_t kRoom = 512;
// Longer than any command of a session may take when it runs at once; the queue's admission time-out is 5 s.
constexpr int64_t kAtOnce = 500 * kMs;

class TargetSmartcardDoorTest : public TargetStackTest
{
  protected:
    void SetUp() override
    {
        TargetStackTest::SetUp();
        ASSERT_EQ(scard::EstablishContext(&scardContext_), scard::kSuccess);
        const std::vector<std::u16string> readers = scard::ListReaders(scardContext_);
        ASSERT_FALSE(readers.empty());
        readerName_ = readers.front();
        ASSERT_NO_FATAL_FAILURE(ConnectDirect());
    }
    void ConnectDirect()
    {
        uint32_t protocol = 0;
        ASSERT_EQ(scard::Connect(scardContext_, readerName_, scard::kShareDirect, 0, &card_, &protocol),
                  scard::kSuccess);
    }
    void TearDown() override
    {
        EXPECT_EQ(scard::Disconnect(card_, scard::kLeaveCard), scard::kSuccess);
        EXPECT_EQ(scard::ReleaseContext(scardContext_), scard::kSuccess);
        // The service holds the reader open: it lets go before the reader is unplugged.
        scard::StopService();
        TargetStackTest::TearDown();
    }

    struct Reply
    {
        int32_t result = 0;
        int code = -1;
        Bytes out;
    };
    // A target command as the tool sends it: the answer's first byte is the reply code.
    Reply Tool(UCHAR command, const Bytes& in)
    {
        Bytes output;
        Reply reply;
        reply.result = scard::Control(card_, IOCTL_CCID_ESCAPE, Cat({{UCHAR(ESC_CLASS_TARGET_MODE), command}, in}),
                                      kRoom + 1, &output);
        if (reply.result == scard::kSuccess && !output.empty())
        {
            reply.code = output[0];
            reply.out.assign(output.begin() + 1, output.end());
        }
        return reply;
    }
    // The same, and how long it took in virtual time.
    Reply TimedTool(UCHAR command, const Bytes& in, int64_t* took)
    {
        const int64_t before = machine::Now();
        Reply reply = Tool(command, in);
        *took = machine::Now() - before;
        return reply;
    }

    // The activation result of a start: in the call, or after the connect event when the worker activates.
    Reply Start(bool waitInCall)
    {
        if (waitInCall)
            return Tool(16, Cat({{0x01}, Le32(3000), kKey}));
        const Reply started = Tool(16, Cat({{0x00}, Le32(5000), kKey}));
        EXPECT_EQ(started.code, TGT_REPLY_NOT_ACTIVE) << "the activation goes on in the worker";
        EXPECT_EQ(WaitForConnectEvent(6000), STATUS_SUCCESS);
        return Tool(17, kKey);
    }

    scard::Context scardContext_ = 0;
    std::u16string readerName_;
    scard::Card card_ = 0;
};

TEST_F(TargetSmartcardDoorTest, AToolAnswersThePhoneThroughSCardControlWhileTheSessionRuns)
{
    struct Case
    {
        const char* name;
        bool waitInCall;
        // The tool's connection is made anew while the session holds the reader.
        bool reconnects = false;
    };
    const Case cases[] = {
        {.name = "a start that waits in the call", .waitInCall = true},
        {.name = "a start that the worker activates", .waitInCall = false},
        {.name = "a connection made during the session", .waitInCall = true, .reconnects = true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Tool(1, {0x04, 0x00, 0x11, 0x22, 0x33, 0x40}).code, TGT_REPLY_OK) << "NFC-A offering NFC-DEP";
        const Bytes request = {0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01};
        auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep});
        phone->Send(request);
        phone->Pause(100 * kMs);
        phone->Deselect();
        field_->PlaceInitiator(phone, machine::Now() + 100 * kMs);

        const Reply started = Start(c.waitInCall);
        ASSERT_EQ(started.code, TGT_REPLY_OK) << std::hex << started.result;
        ASSERT_FALSE(started.out.empty());
        EXPECT_EQ(started.out[0], 0x11) << "NFC-A at 106 kbit/s, NFC-DEP";
        int64_t took = 0;
        if (c.reconnects)
        {
            ASSERT_EQ(scard::Disconnect(card_, scard::kLeaveCard), scard::kSuccess);
            ASSERT_NO_FATAL_FAILURE(ConnectDirect());
        }
        if (c.waitInCall)
        {
            EXPECT_EQ(Bytes(started.out.begin() + 1, started.out.end()), request) << "the phone's unit, kept";
        }
        else
        {
            const Reply received = TimedTool(20, Le32(2000), &took);
            EXPECT_EQ(received.code, TGT_REPLY_OK);
            EXPECT_EQ(received.out, Cat({{0x00}, request})) << "the phone's unit, in one piece";
            EXPECT_LT(took, kAtOnce);
        }
        // The tool is the phone's peer; the phone deselects the reader after the answer.
        const Bytes response = {0x01, 0x02, 0x90, 0x00};
        EXPECT_EQ(TimedTool(21, Cat({{0x00}, response}), &took).code, TGT_REPLY_OK);
        EXPECT_LT(took, kAtOnce) << "the answer waits for nobody's turn";
        machine::Sleep100ns(300 * kMs);

        const sim::rf::PhoneRecord record = phone->Record();
        EXPECT_EQ(record.answers, (std::vector<Bytes>{response}));
        EXPECT_EQ(record.deselections, 1u);
        EXPECT_EQ(record.lateAnswers, 0u);
        EXPECT_FALSE(record.failed);
        EXPECT_EQ(TimedTool(17, kKey, &took).code, TGT_REPLY_DESELECTED) << "the session's end, read at once";
        EXPECT_LT(took, kAtOnce);
        EXPECT_EQ(Tool(18, kKey).code, TGT_REPLY_OK);
        EXPECT_EQ(context_->worker.targetMode.state, TGT_STATE_IDLE);
        field_->RemoveInitiator(phone);
    }
}

} // namespace

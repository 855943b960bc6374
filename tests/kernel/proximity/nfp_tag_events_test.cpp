// Tags on the proximity device end to end, in virtual time with the polling thread running: the arrival, the
// tag's message and its capacity within one polling interval, the departure, a publication written to the tag and
// read back at the next arrival, a read-only tag that refuses it, APDU publications on an ISO-DEP card, and the
// card shared with the smart-card side.
#include "proximity_stack_fixture.h"

#include "sim/ndef/ndef_records.h"
#include "sim/usb/lower_interface.h"
#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/qantor_models.h"
#include "sim/rf/type1_tag.h"
#include "sim/rf/type2_tag.h"
#include "sim/rf/type4_tag.h"

namespace
{

constexpr uint32_t kWriteProtect = 19; // STATUS_MEDIA_WRITE_PROTECTED
constexpr uint32_t kEventSize = 8;
constexpr uint32_t kMessageSize = 1024;
constexpr uint32_t kPollStepMs = 300;
constexpr uint32_t kReadMs = 200;
constexpr uint32_t kGoneWithinMs = 10000;

using TagMaker = std::function<std::shared_ptr<sim::rf::Card>(const Bytes& message, bool readOnly)>;

struct TagKind
{
    const char* what;
    TagMaker make;
    ULONG capacity;
};

const Bytes kUid7 = {0x04, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76};

std::shared_ptr<sim::rf::Card> Type1(const Bytes& message, bool readOnly)
{
    auto tag = std::make_shared<sim::rf::Type1Tag>(sim::rf::Type1Kind::Topaz96, kUid7);
    tag->SetMemory(0x08, Bytes{0xE1, 0x10, 0x0E, static_cast<uint8_t>(readOnly ? 0x0F : 0x00)});
    Bytes area = {0x03, static_cast<uint8_t>(message.size())};
    area.insert(area.end(), message.begin(), message.end());
    area.push_back(0xFE);
    tag->SetMemory(12, area);
    return tag;
}

std::shared_ptr<sim::rf::Card> Type2(const Bytes& message, bool readOnly)
{
    auto tag = std::make_shared<sim::rf::Type2Tag>(kUid7, sim::rf::Type2TagConfig{.readOnly = readOnly});
    tag->SetNdef(message);
    return tag;
}

std::shared_ptr<sim::rf::Card> Type3(const Bytes& message, bool readOnly)
{
    return sim::rf::MakeQantorNdefTag(message, !readOnly, 8);
}

std::shared_ptr<sim::rf::Card> Type4(const Bytes& message, bool readOnly)
{
    sim::rf::Type4Tag tag(kUid7, {.maxNdefSize = 0x0100, .readOnly = readOnly});
    tag.SetNdef(message);
    return tag.Card();
}

const TagKind kTagKinds[] = {
    {"Type 1", Type1, 90},
    {"Type 2", Type2, 46},
    {"Type 3", Type3, 128},
    {"Type 4", Type4, 0xFE},
};

Bytes Word(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Bytes UriMessage(const std::string& uri)
{
    return sim::ndef::Message({sim::ndef::UriRecord(uri)});
}

class TagEventsTest : public ProximityStackTest
{
  protected:
    // A polling interval and the poll step that finds the tag (every technology is asked in turn).
    uint32_t OneInterval() const
    {
        return ReadULongNoFence(&context_->worker.pollIntervalMs) + kPollStepMs;
    }

    // A card check notices a card gone within its interval.
    uint32_t OneCheck() const
    {
        return ReadULongNoFence(&context_->worker.presenceIntervalMs) + 1000;
    }

    static Bytes Framed(const Bytes& message)
    {
        Bytes framed = Word(255);
        framed.insert(framed.end(), message.begin(), message.end());
        return framed;
    }

    static Bytes Output(const app::nfp::PendingCall& call)
    {
        const app::IoctlResult result = call.Result();
        EXPECT_TRUE(result.ok) << "error " << result.error;
        return result.output;
    }
};

TEST_F(TagEventsTest, ArrivalMessageCapacityAndDepartureForEveryTagType)
{
    const Bytes message = UriMessage("http://a.example/t");
    for (const TagKind& kind : kTagKinds)
    {
        SCOPED_TRACE(kind.what);
        void* arrived = Open(u"Subs\\DeviceArrived");
        void* writeable = Open(u"Subs\\WriteableTag");
        void* departed = Open(u"Subs\\DeviceDeparted");
        void* ndef = Open(u"Subs\\NDEF");
        app::nfp::PendingCall arrival(arrived, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
        app::nfp::PendingCall capacity(writeable, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
        app::nfp::PendingCall departure(departed, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
        app::nfp::PendingCall received(ndef, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kMessageSize);

        std::shared_ptr<sim::rf::Card> tag = kind.make(message, false);
        field_->Place(tag);
        ASSERT_TRUE(arrival.Wait(OneInterval()));
        EXPECT_EQ(Output(arrival), Framed(Word(0)));
        // The tag is read after the arrival is answered.
        ASSERT_TRUE(capacity.Wait(kReadMs));
        EXPECT_EQ(Output(capacity), Framed(Word(kind.capacity)));
        ASSERT_TRUE(received.Wait(kReadMs));
        EXPECT_EQ(Output(received), Framed(message));
        EXPECT_FALSE(departure.Wait(0));

        field_->Remove(tag);
        ASSERT_TRUE(departure.Wait(OneCheck()));
        EXPECT_EQ(Output(departure), Framed(Word(0)));
        EXPECT_EQ(ReadUCharNoFence(&context_->proximity.tagPresent), 0);
        for (void* handle : {arrived, writeable, departed, ndef})
            Close(handle);
    }
}

TEST_F(TagEventsTest, APublishedMessageIsWrittenAndReadBackForEveryTagType)
{
    const Bytes old = UriMessage("http://old.example/");
    const Bytes fresh = UriMessage("http://new.example/written");
    for (const TagKind& kind : kTagKinds)
    {
        SCOPED_TRACE(kind.what);
        void* ndef = Open(u"Subs\\NDEF");
        void* publication = Open(u"Pubs\\NDEF:WriteTag");
        ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, fresh)), kOk);
        app::nfp::PendingCall transmitted(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
        std::shared_ptr<sim::rf::Card> tag = kind.make(old, false);
        field_->Place(tag);
        ASSERT_TRUE(transmitted.Wait(OneInterval()));
        EXPECT_TRUE(transmitted.Result().ok) << transmitted.Result().error;
        // What the tag held before it was written is not delivered.
        EXPECT_TRUE(app::nfp::NextMessage(ndef, kMessageSize, 0).timedOut);
        field_->Remove(tag);
        Close(publication);

        machine::Sleep100ns(Ms(OneCheck()));
        field_->Place(tag);
        const app::nfp::Message again = app::nfp::NextMessage(ndef, kMessageSize, OneInterval());
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.message, fresh);
        field_->Remove(tag);
        machine::Sleep100ns(Ms(OneCheck()));
        Close(ndef);
    }
}

TEST_F(TagEventsTest, AReadOnlyTagRefusesTheWriteAndIsNotWriteable)
{
    for (const TagKind& kind : kTagKinds)
    {
        SCOPED_TRACE(kind.what);
        void* writeable = Open(u"Subs\\WriteableTag");
        void* publication = Open(u"Pubs\\WindowsUri:WriteTag");
        ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, app::nfp::Utf16Bytes(u"http://x.example/"))), kOk);
        app::nfp::PendingCall capacity(writeable, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
        app::nfp::PendingCall transmitted(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
        std::shared_ptr<sim::rf::Card> tag = kind.make(UriMessage("http://kept.example/"), true);
        field_->Place(tag);
        ASSERT_TRUE(transmitted.Wait(OneInterval()));
        EXPECT_EQ(transmitted.Result().error, kWriteProtect);
        EXPECT_FALSE(capacity.Wait(0));
        // Reported once in the presence: the next request waits.
        app::nfp::PendingCall next(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
        EXPECT_FALSE(next.Wait(OneInterval()));
        field_->Remove(tag);
        machine::Sleep100ns(Ms(OneCheck()));
        Close(publication);
        Close(writeable);
    }
}

TEST_F(TagEventsTest, AnInterruptedType4WriteLeavesAnEmptyMessage)
{
    sim::rf::Type4Tag tag(kUid7, {.mlc = 0x0010, .leaveAtUpdate = 3});
    tag.SetNdef(UriMessage("http://old.example/"));
    void* publication = Open(u"Pubs\\NDEF:WriteTag");
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, UriMessage("http://new.example/a-longer-address"))), kOk);
    void* departed = Open(u"Subs\\DeviceDeparted");
    app::nfp::PendingCall departure(departed, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kEventSize);
    field_->Place(tag.Card());
    // The write is tried again on the card that has gone until the card check finds it gone.
    ASSERT_TRUE(departure.Wait(kGoneWithinMs));
    EXPECT_EQ(tag.Nlen(), 0);
    EXPECT_EQ(tag.Updates().size(), 3u);
    Close(departed);
    Close(publication);
}

// An ISO-DEP card with one application holding a file.
std::shared_ptr<sim::rf::Card> IsoDepCard()
{
    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(Bytes{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0x1000);
    application->AddFile(0x1001, Bytes{0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x11}, 0x1000, 0x01);
    return sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application);
}

TEST_F(TagEventsTest, ApduPublicationsRunOnTheCardAndAnswerFramed)
{
    struct Step
    {
        const char* what;
        Bytes apdu;
        Bytes reply; // empty: the reader's own answer (below)
    };
    const Step steps[] = {
        {"SELECT by name", Hex("00 A4 04 0C 06 F0 01 02 03 04 05"), Hex("90 00")},
        {"SELECT of the file", Hex("00 A4 00 0C 02 10 01"), Hex("90 00")},
        {"READ BINARY", Hex("00 B0 00 00 04"), Hex("CA FE BA BE 90 00")},
        {"GET DATA of the UID", Hex("FF CA 00 00 00"), {}},
        {"a card error", Hex("00 B0 00 40 04"), Hex("6B 00")},
        {"a header without a command", {}, Hex("6A 80")},
    };
    void* subscription = Open(u"Subs\\Microsoft/NFC");
    field_->Place(IsoDepCard());
    machine::Sleep100ns(Ms(OneInterval()));
    const Bytes header = Hex("00 00 12 34");
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        // One APDU publication at a time: the next is opened when the last has been answered.
        void* publication = Open(u"Pubs\\Microsoft/NFC");
        app::nfp::PendingCall answer(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, kMessageSize);
        Bytes payload = header;
        payload.insert(payload.end(), step.apdu.begin(), step.apdu.end());
        ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, payload)), kOk);
        ASSERT_TRUE(answer.Wait(OneInterval()));
        const Bytes output = Output(answer);
        ASSERT_GE(output.size(), 10u);
        EXPECT_EQ(Bytes(output.begin(), output.begin() + 8), Framed(header));
        const Bytes reply(output.begin() + 8, output.end());
        if (!step.reply.empty())
        {
            EXPECT_EQ(reply, step.reply);
        }
        else if (reply.size() > 2)
        {
            // The reader answers class FF itself: with the UID, or with its status word alone.
            EXPECT_EQ(reply, Hex("08 11 22 33 90 00"));
        }
        EXPECT_EQ(ErrorOf(app::nfp::NextTransmission(publication, 0)), kOk);
        Close(publication);
    }
    Close(subscription);
}

// While the APDU reader is held, and no release is asked for, every proximity step reads the lower driver's status
// word once; none does once it is let go.
TEST_F(TagEventsTest, TheHeldApduReaderHasItsLowerStatusReadEveryStep)
{
    const auto statusWordReads = [this] {
        size_t reads = 0;
        for (const sim::UsbRequestRecord& request : reader_->Requests())
            if (request.kind == sim::UsbRequestKind::Control && request.code == sim::kLowerGetStatusWord)
                ++reads;
        return reads;
    };
    const ULONG interval = ReadULongNoFence(&context_->worker.pollIntervalMs);
    const auto carryOut = [this](const Bytes& payload) {
        void* publication = Open(u"Pubs\\Microsoft/NFC");
        EXPECT_EQ(ErrorOf(app::nfp::SetPayload(publication, payload)), kOk);
        EXPECT_EQ(ErrorOf(app::nfp::NextTransmission(publication, OneInterval())), kOk);
        Close(publication);
    };
    // The APDU subscription keeps the process the APDU owner between its two control publications.
    void* owner = Open(u"Subs\\Microsoft/NFC");
    carryOut(Hex("10 00 00 00"));
    EXPECT_EQ(context_->proximity.apduReaderHeld, 1);
    reader_->ClearRequests();
    machine::Sleep100ns(Ms(4 * interval));
    const size_t whileHeld = statusWordReads();
    EXPECT_GE(whileHeld, 3u);
    EXPECT_LE(whileHeld, 5u);

    carryOut(Hex("10 01 00 00"));
    EXPECT_EQ(context_->proximity.apduReaderHeld, 0);
    reader_->ClearRequests();
    machine::Sleep100ns(Ms(4 * interval));
    EXPECT_EQ(statusWordReads(), 0u);
    Close(owner);
}

} // namespace

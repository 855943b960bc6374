// The proximity device as proximity clients use it: publications and subscriptions opened by message type on the
// interface that SetupDi finds, the proximity I/O controls synchronous and overlapped, several processes, and the
// held requests completed exactly once whoever gets there first. Messages arrive the way the polling thread will
// hand them over, through NFP_DeliverPeerMessage on a System thread.
#include "proximity_stack_fixture.h"

namespace
{

// ---- Subscriptions ----

TEST_F(ProximityStackTest, SubscriptionFraming)
{
    void* subscription = Open(u"Subs\\WindowsMime.a/b");
    const Bytes payload = Ascii("0123456789");
    Deliver(MimeMessage(payload));
    struct Step
    {
        uint32_t outputSize;
        uint32_t error;
        uint32_t word;
        uint32_t returned;
    };
    // A buffer too small gets the size needed (the message and its word) and keeps the message first in line.
    const Step steps[] = {
        {4, kMoreData, 14, 4},
        {13, kMoreData, 14, 4},
        {14, kOk, 255, 14},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.outputSize);
        const app::nfp::Message message = app::nfp::NextMessage(subscription, step.outputSize, 0);
        EXPECT_EQ(message.ok ? kOk : message.error, step.error);
        EXPECT_EQ(message.word, step.word);
        EXPECT_EQ(message.returned, step.returned);
        EXPECT_EQ(message.message, step.error == kOk ? payload : Bytes{});
    }
    const app::nfp::Message none = app::nfp::NextMessage(subscription, 64, 50);
    EXPECT_TRUE(none.timedOut) << "nothing more: the request was held until its time-out";
    EXPECT_EQ(none.error, kAborted);
    EXPECT_EQ(ErrorOf(app::nfp::Call(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, {}, 3)), kInvalidParameter);
    EXPECT_EQ(ErrorOf(app::nfp::Call(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, {1}, 64)),
              kInvalidParameter);
    Close(subscription);
}

TEST_F(ProximityStackTest, MessagesExpireAfterTwentySeconds)
{
    void* subscription = Open(u"Subs\\WindowsMime.a/b");
    Deliver(MimeMessage(Ascii("old")));
    machine::Sleep100ns(Ms(2000));
    Deliver(MimeMessage(Ascii("new")));
    machine::Sleep100ns(Ms(19000));
    // Now the first is 21 s old and goes; the second is 19 s old and comes.
    const app::nfp::Message message = app::nfp::NextMessage(subscription, 64, 0);
    ASSERT_TRUE(message.ok) << message.error;
    EXPECT_EQ(message.message, Ascii("new"));
    EXPECT_TRUE(app::nfp::NextMessage(subscription, 64, 10).timedOut);
    Close(subscription);
}

TEST_F(ProximityStackTest, TheFifty_FirstMessageDropsTheOldest)
{
    void* subscription = Open(u"Subs\\WindowsMime.a/b");
    for (uint8_t i = 1; i <= 51; ++i)
        Deliver(MimeMessage({i}));
    for (uint8_t i = 2; i <= 51; ++i)
    {
        const app::nfp::Message message = app::nfp::NextMessage(subscription, 64, 0);
        ASSERT_TRUE(message.ok) << int(i);
        EXPECT_EQ(message.message, Bytes{i});
    }
    EXPECT_TRUE(app::nfp::NextMessage(subscription, 64, 10).timedOut);
    Close(subscription);
}

TEST_F(ProximityStackTest, AHeldRequestTakesTheNextMessage)
{
    void* subscription = Open(u"Subs\\NDEF");
    app::nfp::PendingCall held(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 64);
    EXPECT_FALSE(held.Completed());
    EXPECT_EQ(ErrorOf(app::nfp::Call(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, {}, 64)), kBadCommand)
        << "one held request per handle";
    const Bytes message = MimeMessage(Ascii("x"));
    Deliver(message);
    ASSERT_TRUE(held.Wait(0));
    const app::IoctlResult result = held.Result();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.output, Concat({Hex("FF 00 00 00"), message}));
    Close(subscription);
}

TEST_F(ProximityStackTest, EnableAndDisable)
{
    void* subscription = Open(u"Subs\\WindowsMime.a/b");
    EXPECT_EQ(ErrorOf(app::nfp::Enable(subscription)), kBadCommand) << "entries start enabled";
    Deliver(MimeMessage(Ascii("queued")));
    app::nfp::PendingCall held(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 64);
    ASSERT_TRUE(held.Wait(0)) << "a queued message completes at once";
    {
        app::nfp::PendingCall waiting(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 64);
        Deliver(MimeMessage(Ascii("x"))); // completes the waiting one
        ASSERT_TRUE(waiting.Wait(0));
    }
    Deliver(MimeMessage(Ascii("dropped")));
    // DISABLE drops the queue; a request held then is cancelled; DISABLE itself succeeds.
    app::nfp::PendingCall cancelled(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 64);
    EXPECT_TRUE(cancelled.Wait(0)) << "the queued message";
    app::nfp::PendingCall second(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 64);
    EXPECT_EQ(ErrorOf(app::nfp::Disable(subscription)), kOk);
    ASSERT_TRUE(second.Wait(0));
    EXPECT_EQ(second.Result().error, kAborted);
    Deliver(MimeMessage(Ascii("while disabled")));
    EXPECT_EQ(app::nfp::NextMessage(subscription, 64, 0).error, kAborted) << "a disabled entry cancels at once";
    EXPECT_EQ(ErrorOf(app::nfp::Enable(subscription)), kOk);
    EXPECT_TRUE(app::nfp::NextMessage(subscription, 64, 10).timedOut) << "nothing was kept while disabled";

    void* publication = Open(u"Pubs\\WindowsMime:WriteTag.a/b");
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, Ascii("p"))), kOk);
    app::nfp::PendingCall transmitted(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    EXPECT_EQ(ErrorOf(app::nfp::Disable(publication)), kOk);
    ASSERT_TRUE(transmitted.Wait(0));
    EXPECT_EQ(transmitted.Result().error, kAborted);
    EXPECT_EQ(NFP_ChoosePublication(context_, TRUE, FALSE, nullptr), nullptr) << "disabled: not written";
    EXPECT_EQ(ErrorOf(app::nfp::Enable(publication)), kOk);
    EXPECT_EQ(NFP_ChoosePublication(context_, TRUE, FALSE, nullptr), LastEntry()) << "written to the next tag again";
    Close(publication);
    Close(subscription);
}

TEST_F(ProximityStackTest, TransmissionsAreReportedOnceEach)
{
    void* publication = Open(u"Pubs\\Windows.chat");
    const LONG id = LastEntry()->id;
    EXPECT_EQ(ErrorOf(app::nfp::Call(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE)), kBadCommand)
        << "no payload yet";
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, Ascii("hi"))), kOk);
    ReportTransmitted(id);
    ReportTransmitted(id);
    bool timedOut = false;
    EXPECT_EQ(ErrorOf(app::nfp::NextTransmission(publication, 0, &timedOut)), kOk);
    EXPECT_EQ(ErrorOf(app::nfp::NextTransmission(publication, 0, &timedOut)), kOk);
    EXPECT_EQ(ErrorOf(app::nfp::NextTransmission(publication, 20, &timedOut)), kAborted);
    EXPECT_TRUE(timedOut) << "the third waits for a transmission that does not come";
    app::nfp::PendingCall held(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    ReportTransmitted(id);
    ASSERT_TRUE(held.Wait(0));
    EXPECT_TRUE(held.Result().ok);
    EXPECT_EQ(ErrorOf(app::nfp::Call(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, {}, 4)), kInvalidParameter);
    Close(publication);
}

TEST_F(ProximityStackTest, AWaitingPublicationKeepsItsPlace)
{
    void* older = Open(u"Pubs\\Windows:WriteTag.a");
    PNFP_ENTRY first = LastEntry();
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(older, Ascii("1"))), kOk);
    machine::Sleep100ns(Ms(50));
    void* newer = Open(u"Pubs\\Windows:WriteTag.b");
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(newer, Ascii("2"))), kOk);
    machine::Sleep100ns(Ms(50));
    // Waiting for its transmission does not make the older payload younger: it still goes out first.
    auto waiting = std::make_unique<app::nfp::PendingCall>(older, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    EXPECT_EQ(NFP_ChoosePublication(context_, TRUE, FALSE, nullptr), first);
    waiting.reset();
    Close(newer);
    Close(older);
}

TEST_F(ProximityStackTest, CapacityQuestionsOnAnyHandle)
{
    void* device = Keep(app::nfp::OpenDevice(path_).handle);
    ASSERT_NE(device, nullptr);
    void* subscription = Open(u"Subs\\DeviceArrived");
    for (void* handle : {device, subscription})
    {
        EXPECT_EQ(app::nfp::Call(handle, IOCTL_NFP_GET_MAX_MESSAGE_BYTES, {}, 4).output, Hex("00 28 00 00"));
        EXPECT_EQ(app::nfp::Call(handle, IOCTL_NFP_GET_KILO_BYTES_PER_SECOND, {}, 8).output, Hex("32 00 00 00"));
        EXPECT_EQ(ErrorOf(app::nfp::Call(handle, IOCTL_NFP_GET_MAX_MESSAGE_BYTES, {}, 3)), kInvalidParameter);
        EXPECT_EQ(ErrorOf(app::nfp::Call(handle, IOCTL_NFP_GET_KILO_BYTES_PER_SECOND, {1}, 4)), kInvalidParameter);
    }
    // A handle without an entry has nothing else to ask.
    EXPECT_EQ(ErrorOf(app::nfp::Call(device, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, {}, 64)), kBadCommand);
    EXPECT_EQ(ErrorOf(app::nfp::Disable(device)), kBadCommand);
    Close(subscription);
    Close(device);
}

// ---- Publications ----

TEST_F(ProximityStackTest, SetPayloadRules)
{
    struct Case
    {
        const char* name;
        const char16_t* handle;
        Bytes payload;
        uint32_t error = kOk;
        uint32_t outputSize = 0;
        bool readerHeld = false;
        bool acquire = false; // the publication becomes an APDU acquire publication
    };
    const Case cases[] = {
        {.name = "a publication's payload", .handle = u"Pubs\\Windows.chat", .payload = Ascii("hi")},
        {.name = "a subscription has none", .handle = u"Subs\\Windows.chat", .payload = Ascii("hi"),
         .error = kBadCommand},
        {.name = "empty input", .handle = u"Pubs\\Windows.chat", .payload = {}, .error = kInvalidParameter},
        {.name = "an output buffer", .handle = u"Pubs\\Windows.chat", .payload = Ascii("hi"),
         .error = kInvalidParameter, .outputSize = 4},
        {.name = "10,240 bytes", .handle = u"Pubs\\Windows.chat", .payload = Bytes(10240, 'x')},
        {.name = "10,241 bytes", .handle = u"Pubs\\Windows.chat", .payload = Bytes(10241, 'x'),
         .error = kInvalidUserBuffer},
        {.name = "a message that does not validate", .handle = u"Pubs\\NDEF", .payload = Hex("D0 00 00"),
         .error = kInvalidParameter},
        {.name = "a MIME publication without type", .handle = u"Pubs\\WindowsMime", .payload = Ascii("x"),
         .error = 50 /* ERROR_NOT_SUPPORTED */},
        {.name = "an APDU exchange", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("00 00 12 34 00 A4 04 00")},
        {.name = "an APDU header alone", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("00 00 12"),
         .error = kInvalidParameter},
        {.name = "an acquire", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("10 00 AB CD"), .acquire = true},
        {.name = "an acquire of 5 bytes", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("10 00 AB CD EF"),
         .error = kInvalidParameter},
        {.name = "an acquire while the reader is held", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("10 00 00 00"),
         .error = kBadCommand, .readerHeld = true},
        {.name = "a release while the reader is not held", .handle = u"Pubs\\Microsoft/NFC",
         .payload = Hex("10 01 00 00"), .error = kBadCommand},
        {.name = "a release while it is held", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("10 01 00 00"),
         .readerHeld = true},
        {.name = "another selector", .handle = u"Pubs\\Microsoft/NFC", .payload = Hex("12 34 00 00"),
         .error = kInvalidParameter},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An APDU subscription of the same process makes it the APDU owner, as an exchange needs.
        void* owner = Open(u"Subs\\Microsoft/NFC");
        void* handle = Open(c.handle);
        PNFP_ENTRY entry = LastEntry();
        DRV_AcquireDeviceMutex(context_);
        WriteUCharNoFence(&context_->proximity.apduReaderHeld, c.readerHeld);
        DRV_ReleaseDeviceMutex(context_);
        EXPECT_EQ(ErrorOf(app::nfp::Call(handle, IOCTL_NFP_SET_PAYLOAD, c.payload, c.outputSize)), c.error);
        if (c.error == kOk)
        {
            EXPECT_EQ(entry->state, NFP_REQUEST_PAYLOAD_READY);
            EXPECT_EQ(entry->payloadLength, c.payload.size());
            // The polling thread's proximity step may carry an acquire out at once: pending, or the reader held.
            DRV_AcquireDeviceMutex(context_);
            const bool pending = context_->proximity.acquirePending != 0;
            const bool held = context_->proximity.apduReaderHeld != 0;
            DRV_ReleaseDeviceMutex(context_);
            if (c.acquire)
            {
                EXPECT_TRUE(pending || held);
            }
            else
            {
                EXPECT_FALSE(pending);
            }
            EXPECT_EQ(ErrorOf(app::nfp::SetPayload(handle, Ascii("xxxx"))), kBadCommand) << "a payload is set once";
            if (c.handle == std::u16string(u"Pubs\\Windows.chat"))
            {
                ReportTransmitted(entry->id);
                EXPECT_EQ(ErrorOf(app::nfp::SetPayload(handle, Ascii("xxxx"))), kBadCommand)
                    << "also after it went out";
            }
        }
        else if (!entry->isPublication)
            EXPECT_EQ(entry->payloadLength, 0u);
        else
        {
            EXPECT_EQ(entry->payloadLength, 0u) << "a refused payload is not kept";
            EXPECT_EQ(entry->state, NFP_REQUEST_IDLE);
        }
        Close(handle);
        Close(owner);
        EXPECT_EQ(context_->proximity.acquirePending, 0) << "gone with the last APDU entry";
        EXPECT_EQ(context_->proximity.apduReaderHeld, 0);
    }
    // A refused payload leaves room for a good one.
    void* publication = Open(u"Pubs\\NDEF");
    EXPECT_EQ(ErrorOf(app::nfp::SetPayload(publication, Hex("D0 00 00"))), kInvalidParameter);
    EXPECT_EQ(ErrorOf(app::nfp::SetPayload(publication, Hex("D1 01 01 55 00"))), kOk);
    Close(publication);
}

// ---- Clients ----

TEST_F(ProximityStackTest, SevenProximityClientsAtMost)
{
    std::vector<std::unique_ptr<AppProcess>> processes;
    std::vector<void*> handles;
    for (int i = 0; i < 7; ++i)
    {
        processes.push_back(std::make_unique<AppProcess>("client" + std::to_string(i)));
        processes.back()->Run([&] { handles.push_back(Open(u"Subs\\NDEF")); });
    }
    EXPECT_EQ(context_->proximity.proximityClientCount, 7);
    AppProcess eighth("eighth");
    eighth.Run([&] {
        EXPECT_EQ(app::nfp::OpenSubscription(path_, u"NDEF").error, kSharingViolation);
        // A handle without a name counts when its first proximity request claims it.
        void* device = Keep(app::nfp::OpenDevice(path_).handle);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(ErrorOf(app::nfp::Call(device, IOCTL_NFP_GET_MAX_MESSAGE_BYTES, {}, 4)), kSharingViolation);
        Close(device);
    });
    processes[0]->Run([&] {
        void* second = Open(u"Pubs\\NDEF");
        EXPECT_NE(second, nullptr) << "a further handle of a counted process is not counted again";
        Close(second);
    });
    EXPECT_EQ(context_->proximity.proximityClientCount, 7);

    processes[6]->Run([&] { Close(handles[6]); });
    EXPECT_EQ(context_->proximity.proximityClientCount, 6);
    eighth.Run([&] {
        void* device = Keep(app::nfp::OpenDevice(path_).handle);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(ErrorOf(app::nfp::Call(device, IOCTL_NFP_GET_MAX_MESSAGE_BYTES, {}, 4)), kOk);
        EXPECT_EQ(context_->proximity.proximityClientCount, 7) << "the claimed no-name handle counts";
        AppProcess ninth("ninth");
        ninth.Run([&] { EXPECT_EQ(app::nfp::OpenSubscription(path_, u"NDEF").error, kSharingViolation); });
        Close(device);
    });
    for (int i = 0; i < 6; ++i)
        processes[i]->Run([&] { Close(handles[i]); });
    EXPECT_EQ(context_->proximity.proximityClientCount, 0);
}

TEST_F(ProximityStackTest, AProcessWithAnOrdinaryHandleUsesItsProximityHandles)
{
    void* ordinary = Keep(app::Open(path_ + u"\\0").handle);
    ASSERT_NE(ordinary, nullptr);
    void* subscription = Open(u"Subs\\WindowsMime.a/b");
    Deliver(MimeMessage(Ascii("x")));
    const app::nfp::Message message = app::nfp::NextMessage(subscription, 64, 0);
    EXPECT_TRUE(message.ok) << message.error;
    EXPECT_EQ(message.message, Ascii("x"));
    Close(subscription);
    Close(ordinary);
}

// ---- Held requests ----

TEST_F(ProximityStackTest, SurpriseRemovalCancelsHeldRequests)
{
    void* subscription = Open(u"Subs\\NDEF");
    void* publication = Open(u"Pubs\\NDEF");
    ASSERT_EQ(ErrorOf(app::nfp::SetPayload(publication, Hex("D1 01 01 55 00"))), kOk);
    auto message = std::make_unique<app::nfp::PendingCall>(subscription, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE, 64);
    auto transmission = std::make_unique<app::nfp::PendingCall>(publication, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    ASSERT_TRUE(machine::pnp::SurpriseRemove(device_).ok());
    for (app::nfp::PendingCall* call : {message.get(), transmission.get()})
    {
        ASSERT_TRUE(call->Wait(0)) << "completed without the handle being closed";
        EXPECT_EQ(call->Result().error, kAborted);
    }
    EXPECT_TRUE(app::nfp::FindDevices().empty()) << "the interface is off";
    message.reset();
    transmission.reset();
    Close(subscription);
    Close(publication);
}

// A handle closed while it holds a request: the file's cleanup completes the request before the entry goes, so the
// caller hears of it and nothing of the entry is left behind to complete it later.
TEST_F(ProximityStackTest, ClosingAHandleEndsItsHeldRequest)
{
    struct Case
    {
        const char* what;
        const char16_t* name;
        uint32_t code;
        uint32_t outputSize;
    };
    const Case cases[] = {
        {.what = "subscription",
         .name = u"Subs\\NDEF",
         .code = IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE,
         .outputSize = 64},
        {.what = "publication", .name = u"Pubs\\NDEF", .code = IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, .outputSize = 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        void* handle = Open(c.name);
        if (c.code == IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE)
        {
            ASSERT_EQ(ErrorOf(app::nfp::SetPayload(handle, Hex("D1 01 01 55 00"))), kOk);
        }
        const LONG id = ReadNoFence(&context_->proximity.nfpEntryCounter);
        app::nfp::PendingCall held(handle, c.code, c.outputSize);
        ASSERT_FALSE(held.Completed());
        Close(handle);
        ASSERT_TRUE(held.Wait(0)) << "the close left the request held";
        EXPECT_EQ(held.Result().error, kAborted);
        DRV_AcquireDeviceMutex(context_);
        EXPECT_EQ(NFP_FindEntryById(context_, id), nullptr) << "the entry outlived its handle";
        DRV_ReleaseDeviceMutex(context_);
        if (c.code == IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE)
            ReportTransmitted(id); // a transmission reported after the close finds nobody to complete
    }
}

// One competitor against CancelIoEx for a held request, run many times in both orders: the request completes
// exactly once (the host stops the machine at a second completion), with one of the statuses the rows allow, and
// its in-flight reference ends with it.
TEST_F(ProximityStackTest, CompletionRacesCompleteOnce)
{
    enum class Competitor
    {
        Disable,
        Close,
        CancelPending,
        Message,
        Transmission,
    };
    struct Case
    {
        const char* name;
        Competitor competitor;
        bool publication;
        std::vector<uint32_t> allowed; // errors the held request may complete with
    };
    const Case cases[] = {
        {"DISABLE", Competitor::Disable, false, {kAborted}},
        {"handle close", Competitor::Close, false, {kAborted}},
        {"NFP_CancelPending at release", Competitor::CancelPending, false, {kAccessDenied, kAborted}},
        {"a message arrives", Competitor::Message, false, {kOk, kAborted}},
        {"a transmission is reported", Competitor::Transmission, true, {kOk, kAborted}},
    };
    const Bytes arriving = MimeMessage(Ascii("raced"));
    for (const Case& c : cases)
        for (int round = 0; round < 16; ++round)
        {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            void* handle = Open(c.publication ? u"Pubs\\WindowsMime.a/b" : u"Subs\\WindowsMime.a/b");
            const LONG id = LastEntry()->id;
            if (c.publication) {
                ASSERT_EQ(ErrorOf(app::nfp::SetPayload(handle, Ascii("p"))), kOk);
            }
            const LONG inFlight = ReadNoFence(&context_->inFlightCount);
            auto call = std::make_unique<app::nfp::PendingCall>(
                handle, c.publication ? IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE : IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE,
                c.publication ? 0 : 64);
            ASSERT_FALSE(call->Completed());
            bool closed = false;
            auto compete = [&] {
                switch (c.competitor)
                {
                    case Competitor::Disable: app::nfp::Disable(handle); break;
                    case Competitor::Close:
                        Close(handle);
                        closed = true;
                        break;
                    case Competitor::CancelPending: NFP_CancelPending(context_, STATUS_DELETE_PENDING); break;
                    case Competitor::Message:
                        NFP_DeliverPeerMessage(context_, arriving.data(), ULONG(arriving.size()));
                        break;
                    case Competitor::Transmission: {
                        NFP_ENTRY publication{};
                        publication.id = id;
                        NFP_CompleteTransmitted(context_, &publication, TRUE);
                        break;
                    }
                }
            };
            const bool fromSystem = c.competitor == Competitor::CancelPending ||
                                    c.competitor == Competitor::Message || c.competitor == Competitor::Transmission;
            machine::Process* competitorProcess = fromSystem ? machine::SystemProcess() : machine::CurrentProcess();
            machine::ThreadObject* first = nullptr;
            machine::ThreadObject* second = nullptr;
            auto cancel = [&] { call->Cancel(); };
            if (round % 2 == 0)
            {
                first = machine::StartThread(machine::CurrentProcess(), "cancel", cancel);
                second = machine::StartThread(competitorProcess, "compete", compete);
            }
            else
            {
                first = machine::StartThread(competitorProcess, "compete", compete);
                second = machine::StartThread(machine::CurrentProcess(), "cancel", cancel);
            }
            for (machine::ThreadObject* thread : {first, second})
            {
                machine::JoinThread(thread);
                machine::ReleaseThread(thread);
            }
            ASSERT_TRUE(call->Wait(1000));
            const app::IoctlResult result = call->Result();
            const uint32_t error = ErrorOf(result);
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), error), c.allowed.end()) << "error " << error;
            EXPECT_EQ(ReadNoFence(&context_->inFlightCount), inFlight) << "the held request's reference ended";
            if (c.competitor == Competitor::Message)
            {
                // Nothing is lost: the message came with the request or waits for the next one.
                const Bytes framed = Concat({Hex("FF 00 00 00"), Ascii("raced")});
                if (error == kOk) {
                    EXPECT_EQ(result.output, framed);
                }
                else {
                    EXPECT_EQ(app::nfp::NextMessage(handle, 64, 0).message, Ascii("raced"));
                }
            }
            if (c.competitor == Competitor::Transmission && error != kOk) {
                EXPECT_EQ(ErrorOf(app::nfp::NextTransmission(handle, 0)), kOk) << "the transmission was kept";
            }
            if (c.competitor == Competitor::CancelPending || c.competitor == Competitor::Disable) {
                EXPECT_EQ(LastEntry()->pendingRequest, nullptr);
            }
            call.reset();
            if (!closed)
                Close(handle);
        }
}

// ---- The queue itself ----

TEST(ProximityQueueTest, PuttingBackIntoAFullQueueDropsTheNewest)
{
    machine::Machine machine;
    ProximityDevice device;
    PNFP_ENTRY entry = device.Entry(u"Subs\\NDEF");
    for (uint8_t i = 1; i <= NFP_QUEUE_LIMIT; ++i)
        ASSERT_EQ(NFP_QueueMessage(device.get(), entry, TRUE, TRUE, &i, 1, i), STATUS_SUCCESS);
    const uint8_t back = 0xBB;
    ASSERT_EQ(NFP_QueueMessage(device.get(), entry, TRUE, FALSE, &back, 1, 0), STATUS_SUCCESS);
    std::vector<Bytes> queue = ProximityDevice::Queue(entry);
    ASSERT_EQ(queue.size(), NFP_QUEUE_LIMIT);
    EXPECT_EQ(queue.front(), Bytes{0xBB});
    EXPECT_EQ(queue.back(), Bytes{49}) << "50, the newest, went";
    const uint8_t appended = 0xAA;
    ASSERT_EQ(NFP_QueueMessage(device.get(), entry, TRUE, TRUE, &appended, 1, 0), STATUS_SUCCESS);
    queue = ProximityDevice::Queue(entry);
    ASSERT_EQ(queue.size(), NFP_QUEUE_LIMIT);
    EXPECT_EQ(queue.front(), Bytes{1}) << "appending drops the oldest";
    EXPECT_EQ(queue.back(), Bytes{0xAA});

    const Bytes big(NFP_MAX_MESSAGE_BYTES + 1, 0);
    EXPECT_EQ(NFP_QueueMessage(device.get(), entry, TRUE, TRUE, big.data(), ULONG(big.size()), 0),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(NFP_QueueMessage(device.get(), entry, TRUE, TRUE, big.data(), 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NFP_QueueMessage(device.get(), nullptr, TRUE, TRUE, big.data(), 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ProximityDevice::Queue(entry).size(), NFP_QUEUE_LIMIT);
}

TEST(ProximityQueueTest, ChoosingAPublication)
{
    machine::Machine machine;
    ProximityDevice device;
    auto publish = [&](const char16_t* name, uintptr_t process, ULONG64 stamp) {
        PNFP_ENTRY entry = device.Entry(name, process);
        entry->state = NFP_REQUEST_PAYLOAD_READY;
        entry->timeStamp = stamp;
        return entry;
    };
    PNFP_ENTRY newer = publish(u"Pubs\\WindowsMime:WriteTag.a/b", 1, 20);
    PNFP_ENTRY older = publish(u"Pubs\\Windows:WriteTag.x", 2, 10);
    PNFP_ENTRY peer = publish(u"Pubs\\Windows.x", 3, 5);
    PNFP_ENTRY tie = publish(u"Pubs\\NDEF:WriteTag", 4, 10);
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, FALSE, nullptr), older) << "the oldest payload; first on a tie";
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, TRUE, nullptr), peer);
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, FALSE, newer->owner), newer) << "of the process given";
    older->transmitted = 1;
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, FALSE, nullptr), tie);
    tie->apduAcquire = 1;
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, FALSE, nullptr), newer);
    newer->enabled = 0;
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, FALSE, nullptr), nullptr);
    // Paused matching finds nothing.
    device->proximity.privateReaderTaken = 1;
    EXPECT_EQ(NFP_ChoosePublication(device.get(), TRUE, TRUE, nullptr), nullptr);
    device->proximity.privateReaderTaken = 0;
    EXPECT_TRUE(NFP_AnyPeerEntryEnabled(device.get(), TRUE));
    device->proximity.radioOffSetting = NFP_RADIO_OFF;
    EXPECT_FALSE(NFP_AnyPeerEntryEnabled(device.get(), TRUE)) << "matching off";
    EXPECT_FALSE(NFP_AnyEntryEnabled(device.get(), TRUE));
}

TEST(ProximityQueueTest, ApduControlPublicationsAreTracked)
{
    machine::Machine machine;
    ProximityDevice device;
    PNFP_ENTRY subscription = device.Entry(u"Subs\\Microsoft/NFC", 7);
    PNFP_ENTRY acquire = device.Entry(u"Pubs\\Microsoft/NFC", 7);
    acquire->apduAcquire = 1;
    std::memcpy(acquire->payload, "\x10\x00\x01\x02", 4);
    acquire->payloadLength = 4;
    NFP_UpdateState(device.get(), TRUE, nullptr);
    EXPECT_EQ(device->proximity.apduOwnerProcess, acquire->owner) << "the publication first";
    EXPECT_TRUE(device->proximity.acquirePending);
    EXPECT_EQ(device->proximity.acquireSnapshot.id, acquire->id);
    EXPECT_EQ(device->proximity.acquireSnapshot.typeText, device->proximity.acquireSnapshot.name + 5)
        << "the snapshot names itself, not the entry it was taken from";
    acquire->payload[3] = 9;
    NFP_UpdateState(device.get(), TRUE, nullptr);
    EXPECT_EQ(device->proximity.acquireSnapshot.payload[3], 2) << "taken when the flag rose, not again";
    acquire->transmitted = 1;
    NFP_UpdateState(device.get(), TRUE, nullptr);
    EXPECT_FALSE(device->proximity.acquirePending);
    EXPECT_TRUE(NFP_HasApduEntry(device.get(), TRUE));
    subscription->state = NFP_REQUEST_HELD;
    acquire->state = NFP_REQUEST_PAYLOAD_READY;
    acquire->transmitted = 0;
    EXPECT_TRUE(NFP_IsApduRequestPending(device.get(), TRUE));
}

// The APDU reader is taken from the card only between client requests: not while one runs in the reader's turn.
TEST(ProximityQueueTest, ApduAcquireWaitsForTheClientRequestInTheTurn)
{
    machine::Machine machine;
    ProximityDevice device;
    PNFP_ENTRY acquire = device.Entry(u"Pubs\\Microsoft/NFC", 7);
    acquire->apduAcquire = 1;
    std::memcpy(acquire->payload, "\x10\x00\x01\x02", 4);
    acquire->payloadLength = 4;
    NFP_UpdateState(device.get(), TRUE, nullptr);
    ASSERT_TRUE(device->proximity.acquirePending);
    CLIENT_RECORD running{};
    device->worker.requestClient = &running;
    EXPECT_EQ(NFP_OnTagArrival(device.get(), FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(device->proximity.acquirePending);
    EXPECT_FALSE(device->proximity.apduReaderHeld);
    device->worker.requestClient = nullptr;
    EXPECT_EQ(NFP_OnTagArrival(device.get(), FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(device->proximity.acquirePending);
    EXPECT_TRUE(device->proximity.apduReaderHeld);
    EXPECT_TRUE(acquire->transmitted);
}

} // namespace

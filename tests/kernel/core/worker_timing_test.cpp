// The polling thread's timing decisions: which interval applies, and how long the thread sleeps before its next
// cycle, on a device context set up by hand.
#include "host_test.h"

#include "core/admission.h"
#include "core/client_records.h"
#include "core/util.h"
#include "core/worker.h"
#include "proximity/target_mode_state.h"

#include "common/ioctl_codes.h"

#include <cstring>
#include <functional>
#include <memory>

namespace
{

// The members are public because the case tables hold functions that reach them through a
// reference to this class. The test bodies belong to classes derived from it, and C++ does not
// allow protected access through a reference to the base.
class WorkerTimingTest : public HostTest
{
  public:
    // Most tests call this again for every case. Each call also moves the clock on by 10 s, so
    // time stamps must be taken after it and not before the loop.
    void SetUp() override
    {
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(static_cast<void*>(device_.get()), 0, sizeof(DEVICE_CONTEXT));
        ExInitializeFastMutex(&device_->deviceMutex);
        KeInitializeEvent(&device_->power.workerWakeEvent, SynchronizationEvent, FALSE);
        device_->worker.pollIntervalMs = 1000;
        device_->worker.presenceIntervalMs = 1000;
        device_->worker.holdTimeMs = 200;
        // The context starts in the poll phase with a phase start time of 0, so the hold time of
        // 200 ms has long run out unless a case sets that time itself.
        device_->worker.pollState = WRK_POLL_PHASE;
        for (auto& record : records_)
        {
            std::memset(static_cast<void*>(&record), 0, sizeof record);
            KeInitializeEvent(&record.admission.turnEvent, NotificationEvent, FALSE);
            KeInitializeEvent(&record.admission.doneEvent, NotificationEvent, FALSE);
        }
        machine::Sleep100ns(Ms(10000)); // a clock far from 0, so that stamps are not mistaken for "none"
    }

    // The tick counts units of 100 ns, the unit that Ms() also produces, so stamps in the past can
    // be written as a plain subtraction.
    ULONG64 Now()
    {
        ULONGLONG tick = 0;
        UTIL_GetTick100ns(&tick);
        return tick;
    }

    // The smart-card side watches for cards: polling and presence checks run.
    void WatchCards()
    {
        WriteUCharNoFence(&device_->pcsc.smartcardMode, 1);
        WriteUCharNoFence(&device_->pcsc.smartcardClientPresent, 1);
        WriteULongNoFence(&device_->pcsc.readerAccess, 1);
    }

    // Puts a request at the end of the queue as if it had arrived some time ago. The index selects
    // one of the four records and must be below 4, and each record should be queued once per
    // set-up, as a second call overwrites the first request.
    PCLIENT_RECORD Queue(int index, ULONG state, ULONG code, bool exclusive, ULONG timeoutMs, int64_t queuedAgoMs)
    {
        PCLIENT_RECORD record = &records_[index];
        // A made-up owner that is not null and differs for each index, so that the records count
        // as belonging to different clients.
        record->owner = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x1000 + index));
        record->state = state;
        record->admission.queuedCode = code;
        record->admission.queuedExclusive = exclusive ? 1 : 0;
        record->admission.queuedTimeoutMs = timeoutMs;
        record->admission.queuedTime = Now() - Ms(queuedAgoMs);
        device_->worker.queuedClients[device_->worker.queuedCount++] = record;
        return record;
    }

    std::unique_ptr<DEVICE_CONTEXT> device_;
    // By convention of the cases below, the low indices are queued requests, record 2 is also the
    // client that wants to listen, and record 3 stands for a foreign owner of the reader.
    CLIENT_RECORD records_[4];
};

TEST_F(WorkerTimingTest, PollingIntervalFollowsWhatIsOnTheField)
{
    struct Case
    {
        const char* what;
        void (*set)(PDEVICE_CONTEXT);
        ULONG expected;
    };
    // In the peer-to-peer settings word, bit 0x20000000 switches the link's own interval on and
    // the milliseconds start at bit 12, so 250 << 12 yields 250. Without that bit, or with a tag
    // present, the constant 30 applies.
    const Case cases[] = {
        {"nothing special: the polling interval", [](PDEVICE_CONTEXT) {}, 700},
        {"an activated card: the presence interval",
         [](PDEVICE_CONTEXT d) { WriteNoFence(&d->worker.cardReported, 1); }, 400},
        {"link wanted but down: the peer-to-peer constant", [](PDEVICE_CONTEXT d) { d->llcp.llcpLinkWanted = 1; }, 30},
        {"link wanted, down, with its own interval switched on",
         [](PDEVICE_CONTEXT d) {
             d->llcp.llcpLinkWanted = 1;
             d->proximity.p2pSettings = 0x20000000u | (250u << 12);
         },
         250},
        {"the link's own interval does not apply while a tag is present",
         [](PDEVICE_CONTEXT d) {
             d->llcp.llcpLinkWanted = 1;
             d->proximity.p2pSettings = 0x20000000u | (250u << 12);
             d->proximity.tagPresent = 1;
         },
         30},
    };
    for (const Case& c : cases)
    {
        SetUp();
        // The two intervals differ from each other and from 30 and 250, so the result shows which
        // source was used.
        device_->worker.pollIntervalMs = 700;
        device_->worker.presenceIntervalMs = 400;
        c.set(device_.get());
        EXPECT_EQ(WRK_GetPollingInterval(device_.get()), c.expected) << c.what;
    }
}

TEST_F(WorkerTimingTest, ListenStartWithPollingPollsEvery30Or62Ms)
{
    device_->chip.targetStartPending = 1;
    device_->chip.targetListenWithPolling = 1;
    bool seen30 = false;
    bool seen62 = false;
    // Which of the two intervals comes back depends on the time of the call. Eight samples 16 ms
    // apart cover 112 ms, and both values must turn up among them.
    for (int i = 0; i < 8; ++i)
    {
        const ULONG interval = WRK_GetPollingInterval(device_.get());
        EXPECT_TRUE(interval == 30 || interval == 62) << interval;
        seen30 |= interval == 30;
        seen62 |= interval == 62;
        machine::Sleep100ns(Ms(16));
    }
    EXPECT_TRUE(seen30 && seen62);
}

TEST_F(WorkerTimingTest, NextWaitIsTheNearestThingToDo)
{
    struct Case
    {
        const char* what;
        std::function<void(WorkerTimingTest&)> set;
        int64_t expectedMs;
        bool holdDue;
    };
    // The sleep is the smallest of the times that apply, with 3000 ms when none does. A check 300
    // ms after the last activity is due in 1000 - 300 = 700. A blocked request with a time-out of
    // 1000 ms, queued 500 ms ago, has 1000 + 30 - 500 = 530 left. A hold of 200 ms that began 50
    // ms ago has 150 left, and only this case reports that the hold ends the sleep.
    const Case cases[] = {
        {"idle reader: the longest sleep", [](WorkerTimingTest&) {}, 3000, false},
        {"stopping: no sleep", [](WorkerTimingTest& t) { t.device_->worker.stopThread = 1; }, 0, false},
        {"card check due: no sleep", [](WorkerTimingTest& t) { t.WatchCards(); }, 0, false},
        {"card check in 700 ms",
         [](WorkerTimingTest& t) {
             t.WatchCards();
             t.device_->worker.cardActivityTime = t.Now() - Ms(300);
         },
         700, false},
        {"the reader's owner stops card checks",
         [](WorkerTimingTest& t) {
             t.WatchCards();
             t.device_->worker.ownerClient = &t.records_[3];
         },
         3000, false},
        {"a request that may go now",
         [](WorkerTimingTest& t) { t.Queue(0, CLIENT_STATE_OPENED, IOCTL_RW_RESET_READER, true, 1000, 0); }, 0, false},
        {"an exclusive request behind another owner waits for its deadline",
         [](WorkerTimingTest& t) {
             t.device_->worker.ownerClient = &t.records_[3];
             t.Queue(0, CLIENT_STATE_HOST, IOCTL_RW_RESET_READER, true, 1000, 500);
         },
         530, false},
        {"a request of a client in a VOSK link waits too",
         [](WorkerTimingTest& t) { t.Queue(0, CLIENT_STATE_VOSK_LINK, 0x510050u, false, 0, 0); }, 3000, false},
        {"a close goes at once",
         [](WorkerTimingTest& t) { t.Queue(0, CLIENT_STATE_VOSK_LINK, WRK_CODE_CLOSE, false, 0, 0); }, 0, false},
        {"a card client goes at once",
         [](WorkerTimingTest& t) { t.Queue(0, CLIENT_STATE_NO_CARD, WRK_CODE_SMARTCARD, false, 0, 0); }, 0, false},
        {"a client wants to listen: the hold time of the poll phase",
         [](WorkerTimingTest& t) {
             t.device_->clientTable.clients[0] = &t.records_[2];
             t.records_[2].state = CLIENT_STATE_HOST;
             t.records_[2].admission.listenRequest = 1;
             t.device_->worker.pollStateTime = t.Now() - Ms(50);
         },
         150, true},
    };
    for (const Case& c : cases)
    {
        SetUp();
        c.set(*this);
        // The wait starts at 1, so an expected 0 has to be written by the function and cannot be
        // left over from here.
        ULONG64 wait = 1;
        BOOLEAN holdDue = FALSE;
        WRK_GetNextWaitTime(device_.get(), &wait, &holdDue);
        EXPECT_EQ(static_cast<int64_t>(wait), Ms(c.expectedMs)) << c.what;
        EXPECT_EQ(holdDue != FALSE, c.holdDue) << c.what;
    }
}

// Once the poll phase's hold has run out, the field is left to listening for the longest sleep, for a listen with
// polling's short poll wait, but never past a card check that falls due sooner.
TEST_F(WorkerTimingTest, CycleWaitAfterTheHoldNeverPassesADueCardCheck)
{
    struct Case
    {
        const char* what;
        std::function<void(WorkerTimingTest&)> set;
        bool acted = true;
        int64_t expectedMs;
    };
    // The phase began 500 ms ago against a hold of 200 ms, so the hold is over. Cases that need a
    // running hold call this first and then move the start time closer.
    const auto wantListen = [](WorkerTimingTest& t) {
        t.device_->clientTable.clients[0] = &t.records_[2];
        t.records_[2].state = CLIENT_STATE_HOST;
        t.records_[2].admission.listenRequest = 1;
        t.device_->worker.pollStateTime = t.Now() - Ms(500);
    };
    const Case cases[] = {
        {.what = "listening, nothing else due: the longest sleep", .set = wantListen, .expectedMs = 3000},
        {.what = "listening with a card check due in 200 ms",
         .set =
             [&](WorkerTimingTest& t) {
                 // Listening alone would allow 3000 ms, but the presence check is due in 1000 -
                 // 800 = 200 ms, and the nearer of the two wins.
                 wantListen(t);
                 t.WatchCards();
                 t.device_->worker.cardActivityTime = t.Now() - Ms(800);
             },
         .expectedMs = 200},
        {.what = "a listen with polling",
         .set =
             [&](WorkerTimingTest& t) {
                 wantListen(t);
                 t.device_->chip.targetStartPending = 1;
                 t.device_->chip.targetListenWithPolling = 1;
                 // Its polls look for the initiator's field; the last one has just run.
                 t.device_->worker.cardActivityTime = t.Now();
             },
         .expectedMs = 30},
        {.what = "the hold still running", .set = [&](WorkerTimingTest& t) {
             wantListen(t);
             t.device_->worker.pollStateTime = t.Now() - Ms(50);
         },
         .expectedMs = 150},
        {.what = "a cycle that did something goes on at once",
         .set = [](WorkerTimingTest& t) { t.WatchCards(); },
         .expectedMs = 0},
        {.what = "a cycle that did nothing never spins",
         .set = [](WorkerTimingTest& t) { t.WatchCards(); },
         .acted = false,
         .expectedMs = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        c.set(*this);
        EXPECT_EQ(static_cast<int64_t>(WRK_GetCycleWait(device_.get(), c.acted ? TRUE : FALSE)), Ms(c.expectedMs));
    }
}

TEST_F(WorkerTimingTest, EarliestDeadlineCountsTheGraceOfEveryTimedRequest)
{
    ULONG64 remaining = 0;
    WRK_GetEarliestDeadline(device_.get(), &remaining);
    // With an empty queue the function still writes a value, 9999 ms in units of 100 ns, rather
    // than leaving the caller's variable alone.
    EXPECT_EQ(remaining, 99990000u) << "nobody queued";

    Queue(0, CLIENT_STATE_HOST, WRK_CODE_WRITE, true, 1000, 100);
    Queue(1, CLIENT_STATE_HOST, WRK_CODE_WRITE, true, 500, 0);
    // If this request counted, its deadline of 10 + 30 = 40 ms would be the nearest. The expected
    // result is 500 + 30 = 530 ms from the second request, ahead of the first one's 1000 + 30 -
    // 100 = 930.
    Queue(2, CLIENT_STATE_NO_CARD, WRK_CODE_SMARTCARD, false, 10, 0); // card clients have no time-out
    WRK_GetEarliestDeadline(device_.get(), &remaining);
    EXPECT_EQ(static_cast<int64_t>(remaining), Ms(530));

    // The first request now has exactly 0 ms left and the second is 400 ms overdue. The result is
    // unsigned, so an overdue request must give 0 and not wrap to a huge wait.
    machine::Sleep100ns(Ms(930));
    WRK_GetEarliestDeadline(device_.get(), &remaining);
    EXPECT_EQ(remaining, 0u) << "the first request's 1,030 ms are up";
}

// The peer the polling thread serves a link for: an NFC-DEP card it activated, or an initiator that activated the
// reader and whose session is in its active range (not while the reader only listens, nor once the link ended).
TEST_F(WorkerTimingTest, ThePeerKindFollowsTheCardAndTheTargetSession)
{
    struct Case
    {
        const char* what;
        LONG targetState;
        bool nfcDepCard;
        ULONG expected;
    };
    // Only the three states from field activation to the active session count as a target peer. In
    // the last case the target side is idle, so the card alone decides the result.
    const Case cases[] = {
        {.what = "nothing", .targetState = TGT_STATE_IDLE, .expected = WRK_PEER_NONE},
        {.what = "listening, no initiator yet", .targetState = TGT_STATE_LISTENING, .expected = WRK_PEER_NONE},
        {.what = "an initiator's field activated the chip", .targetState = TGT_STATE_RF_ACTIVATED,
         .expected = WRK_PEER_TARGET},
        {.what = "the protocol activation runs", .targetState = TGT_STATE_ACTIVATING, .expected = WRK_PEER_TARGET},
        {.what = "the session is active", .targetState = TGT_STATE_ACTIVE, .expected = WRK_PEER_TARGET},
        {.what = "deselected", .targetState = TGT_STATE_DESELECTED, .expected = WRK_PEER_NONE},
        {.what = "released", .targetState = TGT_STATE_RELEASED, .expected = WRK_PEER_NONE},
        {.what = "ended", .targetState = TGT_STATE_ENDED, .expected = WRK_PEER_NONE},
        {.what = "an NFC-DEP card", .targetState = TGT_STATE_IDLE, .nfcDepCard = true, .expected = WRK_PEER_INITIATOR},
    };
    for (const Case& c : cases)
    {
        SetUp();
        // The state is meant to be read from a target session that has been set up, so the mark is
        // set in every case and only the state varies.
        device_->worker.targetMode.initialised = 1;
        device_->worker.targetMode.state = c.targetState;
        if (c.nfcDepCard)
        {
            device_->worker.currentCard.technology = CARD_TECH_TYPE_A;
            device_->worker.currentCard.bNfcDepActive = 1;
        }
        EXPECT_EQ(WRK_GetPeerKind(device_.get()), c.expected) << c.what;
    }
}

} // namespace

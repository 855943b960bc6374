// The state manager's transitions, discovery and the watcher, the GATT link and the raw device against the
// simulated Bluetooth LE reader.
#include "ble_fixture.h"

#include "ble/gatt_link.h"
#include "ble/raw_device.h"
#include "ble/state_manager.h"

#include "machine/bluetooth.h"

#include <atomic>
#include <thread>

namespace
{

using BleLinkTest = BleTest;

// These tests drive the Bluetooth LE code against a simulated reader and a simulated clock.
// State-manager cases post events to a manager whose owner is scripted, sleep while the transition
// runs, then compare the state and the notifications. Watcher cases change the reader and call
// RescanReaders, so that a recording manager shows which events come out. Link and raw-device
// cases write command frames and read back the acknowledgement and the answer, with locks,
// cancellation, link loss and reopening on top. Time matters throughout: a check made before the
// matching sleep would see a transition still under way.
constexpr uint8_t kAck[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// Chip command 0x28 (the status block) as the driver frames it, and the reader's 20-byte answer's head.
constexpr uint8_t kStatusCommand[] = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x28, 0x02, 0x00};

// Scripted owner for the state manager. A test sets the answers before it posts the event that
// needs them, and reads the counts and the log after the manager has had time to act.
class FakeOwner : public IBTStateDevice
{
  public:
    bool Reconnect(RwErrorNumber& error) override
    {
        // Counted before the sleep, so an attempt that is still running already shows in the
        // count.
        ++reconnects;
        // Holds the transition open for reconnectMs, which is how the lock test gets a manager
        // that is busy for a known time.
        Sleep(reconnectMs);
        if (reconnectError == 0)
            return true;
        // Zero stands for success and leaves `error` alone; another value is handed back as the
        // reason, and the manager chooses between retrying, halting and failing by it.
        error = reconnectError;
        return false;
    }
    // The comma operator counts the call first and then returns the scripted answer. A refusal
    // sets no error number.
    bool Disconnect(RwErrorNumber& error) override { return ++disconnects, disconnectOk; }
    bool NotifyBTState(BTState state, RwErrorNumber&) override { return notified.push_back(state), true; }
    // Atomic because the retry test reads it while the manager may still be counting attempts.
    std::atomic<int> reconnects{0};
    int disconnects = 0;
    bool disconnectOk = true;
    RwErrorNumber reconnectError = 0;
    DWORD reconnectMs = 0;
    // In order of arrival, repeats included, so a doubled notification makes the comparison fail.
    std::vector<BTState> notified;
};

// One row of the transition table. The rows use designated initializers, which must follow the
// order of declaration, so moving a field here means reordering the rows too.
struct TransitionCase
{
    const char* name;
    BTManagerState from;
    BTState event;
    RwErrorNumber reconnectError = 0; // the first attempt's answer when the event brings a retry
    bool disconnectOk = true;
    BTManagerState to;
    // Left out of a row, it is empty and demands that the owner hears nothing.
    std::vector<BTState> notified;
};

// Drives a manager into `from` through the events that lead there, then posts the case's event.
void Reach(BTDeviceStateManager& manager, FakeOwner& owner, BTManagerState from)
{
    RwErrorNumber error = 0;
    // The lambda is called on the spot so that `path` can be const; its spelled-out return type is
    // what lets the cases return bare braces.
    const std::vector<BTState> path = [&]() -> std::vector<BTState> {
        switch (from)
        {
            case BTMS_CONNECTED: return {BTStateConnected};
            case BTMS_HALTED: return {BTStateAbsent};
            // A resume counts only from the halted state, so the path goes through BTStateAbsent
            // first. From connected it would be ignored, as the table shows.
            case BTMS_RESUMED: return {BTStateAbsent, BTStateResumed};
            default: return {};
        }
    }();
    for (BTState event : path)
        manager.PostEvent(event, error);
    // PostEvent returns before the transition is done. With no scripted reconnect delay, one
    // millisecond is enough for the manager to work through the path.
    Sleep(1);
    // Drops what the path itself caused, so a case sees only the notifications of its own event.
    owner.notified.clear();
    // No case starts from BTMS_CLOSED, so an output that GetState left untouched would show as a
    // mismatch.
    BTManagerState state = BTMS_CLOSED;
    manager.GetState(state);
    ASSERT_EQ(state, from);
}

TEST_F(BleLinkTest, StateManagerFollowsItsTransitionTable)
{
    // The three lost-link rows differ only in the reconnect answer. Success gives present then
    // connected; RwErrTransport halts after the first present; RwErrDeadline adds a second present
    // and fails. Rows starting from opened expect no notification at all.
    const TransitionCase cases[] = {
        {.name = "opened, link up", .from = BTMS_OPENED, .event = BTStateConnected, .to = BTMS_CONNECTED},
        {.name = "opened, absent", .from = BTMS_OPENED, .event = BTStateAbsent, .to = BTMS_HALTED},
        {.name = "opened, absent, disconnect fails", .from = BTMS_OPENED, .event = BTStateAbsent,
         .disconnectOk = false, .to = BTMS_FAILED},
        {.name = "connected, lost, reconnected", .from = BTMS_CONNECTED, .event = BTStatePresent, .to = BTMS_CONNECTED,
         .notified = {BTStatePresent, BTStateConnected}},
        {.name = "connected, lost, device unknown", .from = BTMS_CONNECTED, .event = BTStatePresent,
         .reconnectError = RwErrTransport, .to = BTMS_HALTED, .notified = {BTStatePresent}},
        {.name = "connected, lost, failed for good", .from = BTMS_CONNECTED, .event = BTStatePresent,
         .reconnectError = RwErrDeadline, .to = BTMS_FAILED, .notified = {BTStatePresent, BTStatePresent}},
        {.name = "connected, absent", .from = BTMS_CONNECTED, .event = BTStateAbsent, .to = BTMS_HALTED,
         .notified = {BTStateAbsent}},
        {.name = "connected, resumed ignored", .from = BTMS_CONNECTED, .event = BTStateResumed, .to = BTMS_CONNECTED},
        {.name = "halted, resumed", .from = BTMS_HALTED, .event = BTStateResumed, .to = BTMS_RESUMED,
         .notified = {BTStateResumed}},
        {.name = "halted, link up ignored", .from = BTMS_HALTED, .event = BTStateConnected, .to = BTMS_HALTED},
        {.name = "resumed, absent", .from = BTMS_RESUMED, .event = BTStateAbsent, .to = BTMS_HALTED,
         .notified = {BTStateAbsent}},
        {.name = "resumed, link up ignored", .from = BTMS_RESUMED, .event = BTStateConnected, .to = BTMS_RESUMED},
    };
    for (const TransitionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh owner and manager per row keep one case's state out of the next. The owner is
        // declared first, so it is destroyed after the manager that points to it.
        FakeOwner owner;
        owner.reconnectError = c.reconnectError;
        // Already in force while Reach runs. A row with disconnectOk false therefore has to start
        // from a state whose path posts no BTStateAbsent, as opened does.
        owner.disconnectOk = c.disconnectOk;
        BTDeviceStateManager manager(&owner);
        RwErrorNumber error = 0;
        ASSERT_TRUE(manager.Open(nullptr, error));
        Reach(manager, owner, c.from);
        ASSERT_TRUE(manager.PostEvent(c.event, error));
        // Five retry periods of 100 ms: the transition settles, and a late extra notification
        // would still land in the log before the comparison.
        Sleep(500);
        BTManagerState state = BTMS_CLOSED;
        manager.GetState(state);
        EXPECT_EQ(state, c.to);
        EXPECT_EQ(owner.notified, c.notified);
        ASSERT_TRUE(manager.Close(error));
    }
}

TEST_F(BleLinkTest, StateManagerRetriesEveryHundredMillisecondsUntilHalted)
{
    FakeOwner owner;
    // Unlike the two errors in the table above, this one keeps the manager retrying.
    owner.reconnectError = RwErrWriteRefused;
    BTDeviceStateManager manager(&owner);
    RwErrorNumber error = 0;
    // Events are refused until Open has succeeded.
    EXPECT_FALSE(manager.PostEvent(BTStateConnected, error));
    EXPECT_EQ(error, RwErrNotOpened);
    ASSERT_TRUE(manager.Open(nullptr, error));
    EXPECT_FALSE(manager.Open(nullptr, error));
    EXPECT_EQ(error, RwErrAlreadyHeld);
    EXPECT_FALSE(manager.PostEvent(BTState(4), error));
    EXPECT_EQ(error, RwErrUnspecified);
    manager.PostEvent(BTStatePresent, error); // opened, lost: reconnecting
    Sleep(1000);
    // One attempt per 100 ms makes about ten in 1000 ms. The margin of one either way covers the
    // attempts at the very start and the very end.
    EXPECT_GE(owner.reconnects.load(), 9);
    EXPECT_LE(owner.reconnects.load(), 11);
    manager.PostEvent(BTStateAbsent, error);
    // Longer than a retry period, so an attempt already due can finish and the absence can be
    // taken up before the state is read.
    Sleep(300);
    BTManagerState state = BTMS_CLOSED;
    manager.GetState(state);
    EXPECT_EQ(state, BTMS_HALTED);
    // A plain copy to compare with: 500 ms more would hold five further attempts if the halt had
    // not stopped them.
    const int attempts = owner.reconnects;
    Sleep(500);
    EXPECT_EQ(owner.reconnects.load(), attempts);
    ASSERT_TRUE(manager.Close(error));
    manager.GetState(state);
    EXPECT_EQ(state, BTMS_CLOSED);
}

TEST_F(BleLinkTest, StateManagerLockWaitsForTheTransitionAndLetsEveryWaiterIn)
{
    FakeOwner owner;
    owner.reconnectMs = 200;
    BTDeviceStateManager manager(&owner);
    RwErrorNumber error = 0;
    ASSERT_TRUE(manager.Open(nullptr, error));
    manager.PostEvent(BTStatePresent, error); // a reconnection of 200 ms
    // Lets the manager pick up the event and enter Reconnect; a lock tried sooner could get in
    // ahead of the transition.
    Sleep(10);
    // Runs from about 10 to 60 ms, well inside the 200 ms reconnection, so it has to time out.
    EXPECT_FALSE(manager.Lock(Time(50), error));
    EXPECT_EQ(error, RwErrDeadline);
    std::atomic<int> in{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Each waiter needs its own error number, because the threads would otherwise write to
            // one shared variable.
            RwErrorNumber e = 0;
            if (manager.Lock(Time(1000), e))
            {
                in++;
                // Even if the holds follow one another, three of 10 ms after the release near 200
                // ms end near 230 ms, below the 300 ms bound checked at the end.
                Sleep(10);
                manager.Unlock(e);
            }
        });
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(in.load(), 3);
    // Compares the clock itself and not a difference, so it counts on the simulated time starting
    // near zero for this test.
    EXPECT_LT(machine::Now(), Ms(300));
    ASSERT_TRUE(manager.Close(error));
}

TEST_F(BleLinkTest, IndexesBindToReadersInEnumerationOrderAndAreForgotten)
{
    // Added first and so enumerated first, which the expected addresses below depend on.
    sim::BleReader& first = AddReader(0x0A1B2C3D4E5F);
    AddReader(0x112233445566);
    ReaderEntry entry;
    RwErrorNumber error = 0;
    // The index is a key and not a position: 3 gets the first unbound reader although just two
    // exist.
    ASSERT_TRUE(FindGattServicePath(kReaderServiceUuid, 3, entry, error));
    EXPECT_EQ(entry.address, 0x0A1B2C3D4E5Full);
    EXPECT_EQ(entry.index, 3);
    ASSERT_TRUE(FindGattServicePath(kReaderServiceUuid, 0, entry, error));
    EXPECT_EQ(entry.address, 0x112233445566ull);
    // Both readers are bound by now, to 3 and 0, so a third index finds none left.
    EXPECT_FALSE(FindGattServicePath(kReaderServiceUuid, 1, entry, error));
    EXPECT_EQ(error, RwErrNoFreeReader);
    EXPECT_FALSE(FindGattServicePath(kReaderServiceUuid, kUnboundReaderIndex, entry, error));
    EXPECT_EQ(error, RwErrBadArgument);
    // Asking again for a bound index returns the same reader; the failed lookups in between have
    // not disturbed it.
    ASSERT_TRUE(FindGattServicePath(kReaderServiceUuid, 3, entry, error));
    EXPECT_EQ(entry.address, 0x0A1B2C3D4E5Full);
    EXPECT_NE(entry.path.find("233e8100"), std::string::npos);
    // Gone: its binding goes at the next lookup, and the next index that asks gets it back.
    first.Disappear();
    // The reader that remains belongs to index 0, so index 1 still gets nothing.
    EXPECT_FALSE(FindGattServicePath(kReaderServiceUuid, 1, entry, error));
    first.Reappear(true);
    ASSERT_TRUE(FindGattServicePath(kReaderServiceUuid, 1, entry, error));
    EXPECT_EQ(entry.address, 0x0A1B2C3D4E5Full);

    BTState state = BTStateAbsent;
    ASSERT_TRUE(QueryBTState(kReaderServiceUuid, 0x0A1B2C3D4E5F, state, error));
    EXPECT_EQ(state, BTStateConnected);
    first.DropLink();
    ASSERT_TRUE(QueryBTState(kReaderServiceUuid, 0x0A1B2C3D4E5F, state, error));
    EXPECT_EQ(state, BTStatePresent);
    // An address that was never added is a successful query with the answer absent, not an error.
    ASSERT_TRUE(QueryBTState(kReaderServiceUuid, 0x010203040506, state, error));
    EXPECT_EQ(state, BTStateAbsent);
}

TEST_F(BleLinkTest, AddressesParseAsSixHexNumbersOrNotAtAll)
{
    uint64_t address = 0;
    ASSERT_TRUE(ParseBluetoothAddress(u"0a:1b:2c:3d:4e:5f", address));
    // The first number of the text becomes the most significant byte.
    EXPECT_EQ(address, 0x0A1B2C3D4E5Full);
    // The rejects are, in turn: five groups, the wrong separator, a digit outside hex, empty text,
    // and a surplus digit at the end.
    for (const char16_t* bad : {u"0a:1b:2c:3d:4e", u"0a-1b-2c-3d-4e-5f", u"0a:1b:2c:3d:4e:5g", u"", u"0a:1b:2c:3d:4e:5f0"})
        EXPECT_FALSE(ParseBluetoothAddress(bad, address)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
}

// Takes the manager's place so the watcher can be tested alone: posted events are logged and cause
// no transition.
class RecordingManager : public IBTStateManager
{
  public:
    bool Open(const DeviceStateManagerOpenArg*, RwErrorNumber&) override { return true; }
    bool Close(RwErrorNumber&) override { return true; }
    bool PostEvent(BTState event, RwErrorNumber&) override { return posted.push_back(event), true; }
    void GetState(BTManagerState& state) override { state = BTMS_OPENED; }
    void SetState(BTManagerState) override {}
    std::vector<BTState> posted;
};

TEST_F(BleLinkTest, WatcherReportsAReaderBackAfterAbsenceAsResumed)
{
    sim::BleReader& reader = AddReader(0x0A1B2C3D4E5F);
    // Gone before the watcher opens, which is why the expected log begins with BTStateAbsent.
    reader.Disappear();
    RecordingManager manager;
    BTDeviceWatcher watcher(&manager, kReaderServiceUuid);
    RwErrorNumber error = 0;
    // The order is Open, then Acquire, and each is refused when repeated.
    EXPECT_FALSE(watcher.Acquire(error));
    ASSERT_TRUE(watcher.Open(0x0A1B2C3D4E5F, error));
    EXPECT_FALSE(watcher.Open(0x0A1B2C3D4E5F, error));
    ASSERT_TRUE(watcher.Acquire(error));
    EXPECT_FALSE(watcher.Acquire(error));
    reader.Reappear(false);
    RescanReaders(); // 0 after 2: back
    RescanReaders(); // 0 again: nothing
    reader.RestoreLink();
    RescanReaders(); // 1
    reader.Disappear();
    RescanReaders(); // 2
    reader.Reappear(true);
    RescanReaders(); // 1 after 2: back as well
    // A reader that returns after absence is posted as resumed whether its link is down (0) or up
    // (1). The repeated 0 adds nothing, so five changes give five events.
    EXPECT_EQ(manager.posted, (std::vector<BTState>{BTStateAbsent, BTStateResumed, BTStateConnected, BTStateAbsent,
                                                    BTStateResumed}));
    watcher.Release(error);
    reader.Disappear();
    RescanReaders();
    // Still five: the disappearance after Release must not be posted.
    EXPECT_EQ(manager.posted.size(), 5u);
}

// A GATT link opened on reader index 0, receiving.
class GattLinkTest : public BleTest
{
  protected:
    // Open has to come first, since the other two calls work on the open link. A fatal failure
    // here keeps the test body from running.
    void SetUp() override
    {
        reader_ = &AddReader(0x0A1B2C3D4E5F);
        RwErrorNumber error = 0;
        ASSERT_TRUE(link_.Open(0, error));
        ASSERT_TRUE(link_.EnableNotifications(error));
        ASSERT_TRUE(link_.RegisterEvents(error));
    }
    void TearDown() override
    {
        RwErrorNumber error = 0;
        // The result is ignored because some tests end with the link dropped or the reader gone.
        link_.Close(error);
    }
    void Send(const uint8_t* bytes, size_t length)
    {
        RwErrorNumber error = 0;
        // Splits the bytes into writes of at most 20; a 45-byte input would go out as 20, 20 and
        // 5.
        for (size_t at = 0; at < length; at += 20)
            ASSERT_TRUE(link_.Write(bytes + at, uint32_t(std::min<size_t>(20, length - at)), Time(1000), error));
    }
    std::vector<uint8_t> ReadAll(uint32_t ms)
    {
        std::vector<uint8_t> all;
        // One deadline shared by all the reads, so the whole call is bounded by `ms` however many
        // values arrive. The loop ends when a read fails, normally at that deadline.
        const Time deadline(ms);
        uint8_t buffer[64];
        for (;;)
        {
            // Read takes the capacity in `length` and returns the count in it, so it is set again
            // on every pass.
            uint32_t length = sizeof(buffer);
            RwErrorNumber error = 0;
            if (!link_.Read(buffer, length, deadline, error))
                return all;
            all.insert(all.end(), buffer, buffer + length);
        }
    }
    sim::BleReader* reader_ = nullptr;
    BTDeviceWin8_1 link_;
};

TEST_F(GattLinkTest, OpensEnablesIndicationsAndCarriesAnExchange)
{
    EXPECT_TRUE(reader_->DataIndicationsOn());
    EXPECT_TRUE(reader_->EventNotificationsOn());
    uint64_t address = 0;
    RwErrorNumber error = 0;
    ASSERT_TRUE(link_.GetInfo(address, error));
    EXPECT_EQ(address, 0x0A1B2C3D4E5Full);
    Send(kStatusCommand, sizeof(kStatusCommand));
    EXPECT_TRUE(link_.IsLinkLost()); // an answer is outstanding
    const std::vector<uint8_t> got = ReadAll(500);
    ASSERT_GE(got.size(), 26u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 6), std::vector<uint8_t>(kAck, kAck + 6));
    // Six bytes of acknowledgement followed by the 20-byte status answer.
    EXPECT_EQ(got.size(), 6u + 20u);
    // The answer starts at 6 and its header takes 8 bytes, so 14 holds the identifier D7 and 15
    // the answer code, one above the command: 0x28 gives 0x29.
    EXPECT_EQ(got[14], 0xD7);
    EXPECT_EQ(got[15], 0x29);
    EXPECT_FALSE(link_.IsLinkLost());
    // The bare acknowledgement never leaves an answer outstanding.
    Send(kAck, sizeof(kAck));
    EXPECT_FALSE(link_.IsLinkLost());
    EXPECT_FALSE(link_.Open(0, error));
    EXPECT_EQ(error, RwErrAlreadyOpen);
}

TEST_F(GattLinkTest, StaleValuesBeforeTheAcknowledgementAndOutsideThePendingAnswerAreDropped)
{
    reader_->InjectIndication({0xDE, 0xAD});
    // Gives the stray value time to arrive before the command goes out, so it counts as stale and
    // not as part of the exchange.
    Sleep(100);
    Send(kStatusCommand, sizeof(kStatusCommand));
    link_.SetPending(true);
    reader_->InjectIndication(std::vector<uint8_t>(19, 0x00)); // not the status answer: dropped
    const std::vector<uint8_t> got = ReadAll(500);
    // Had both strays been let through, there would be 26 + 2 + 19 = 47 bytes.
    ASSERT_EQ(got.size(), 26u);
    EXPECT_EQ(got[0], 0x00);
    EXPECT_EQ(got[15], 0x29);
}

TEST_F(GattLinkTest, ReadsEndAtTheDeadlineOrWhenCancelledAndWritesFailOnALostLink)
{
    uint8_t buffer[8];
    uint32_t length = sizeof(buffer);
    RwErrorNumber error = 0;
    const int64_t before = machine::Now();
    EXPECT_FALSE(link_.Read(buffer, length, Time(0), error));
    EXPECT_EQ(error, RwErrTimeout);
    EXPECT_EQ(machine::Now(), before); // one check, no sleep
    // Cancels at about 25 ms a read that could wait 1000 ms; the bound of 40 ms below shows that
    // the read noticed soon after.
    std::thread canceller([&] {
        Sleep(25);
        link_.SetDisconnected(true);
    });
    length = sizeof(buffer);
    EXPECT_FALSE(link_.Read(buffer, length, Time(1000), error));
    EXPECT_EQ(error, RwErrCancelled);
    EXPECT_LE(machine::Now(), before + Ms(40));
    canceller.join();
    EXPECT_FALSE(link_.Write(kAck, 6, Time(10), error));
    EXPECT_EQ(error, RwErrWriteRefused);
    // Clears the cancelled state, so the next refusal can come only from the dropped link.
    link_.SetDisconnected(false);
    reader_->DropLink();
    EXPECT_FALSE(link_.Write(kAck, 6, Time(10), error));
    EXPECT_EQ(error, RwErrWriteRefused);
    reader_->Disappear();
    // Unregistered first, so that RegisterEvents has to go to the reader again and finds it gone.
    link_.UnregisterEvents(error);
    EXPECT_FALSE(link_.RegisterEvents(error));
    EXPECT_EQ(error, RwErrTransport);
}

// Logs the availability reports in order, so that doubled or missing ones show up.
class Delegate : public IPnpDeviceDelegate
{
  public:
    bool OnPnpEvent(bool available) override { return events.push_back(available), true; }
    std::vector<bool> events;
};

TEST_F(BleLinkTest, RawDeviceOpensClosesWithTheRfOffExchangeAndHoldsTheReader)
{
    sim::BleReader& reader = AddReader(0x0A1B2C3D4E5F);
    Tolvar device;
    RwErrorNumber error = 0;
    EXPECT_FALSE(device.Close(error));
    EXPECT_EQ(error, RwErrNotOpen);
    const Time deadline(1000);
    // The argument holds a pointer to the deadline, so the Time object must stay alive during the
    // call.
    ASSERT_TRUE(device.Open({0, &deadline}, error));
    EXPECT_FALSE(device.Open({0, &deadline}, error));
    EXPECT_EQ(error, RwErrAlreadyOpen);
    // Opening sends a bare acknowledgement before anything else.
    EXPECT_EQ(reader.Writes().front(), std::vector<uint8_t>(kAck, kAck + 6));
    BTState state = BTStateAbsent;
    ASSERT_TRUE(device.GetBTState(state, error));
    EXPECT_EQ(state, BTStateConnected);

    ASSERT_TRUE(device.LockWithMode(DeviceLockModeUse, deadline, error));
    // The second lock in the same mode waits until the shared deadline has run out.
    EXPECT_FALSE(device.LockWithMode(DeviceLockModeUse, deadline, error));
    EXPECT_EQ(error, RwErrDeadline);
    // Succeeds although the deadline is spent: the two modes are separate locks, and this one is
    // free.
    ASSERT_TRUE(device.LockWithMode(DeviceLockModeInitialise, deadline, error));
    HANDLE exclusive = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0");
    EXPECT_NE(exclusive, nullptr);
    // A named object exists as long as a handle to it is open, so the test gives its own back at
    // once.
    CloseHandle(exclusive);
    ASSERT_TRUE(device.UnlockWithMode(DeviceLockModeUse, error));
    EXPECT_FALSE(device.UnlockWithMode(DeviceLockModeUse, error));
    ASSERT_TRUE(device.UnlockWithMode(DeviceLockModeInitialise, error));

    // Empties the record so that the commands counted below come from Close alone.
    reader.Chip().ClearRecord();
    ASSERT_TRUE(device.Close(error));
    const auto commands = reader.Chip().ReceivedCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, 0x06);
    EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0_0"), nullptr);
}

TEST_F(BleLinkTest, RawDeviceSendsNoRfOffWhileAnotherHolderRemains)
{
    sim::BleReader& reader = AddReader(0x0A1B2C3D4E5F);
    Tolvar first, second;
    RwErrorNumber error = 0;
    const Time deadline(1000);
    ASSERT_TRUE(first.Open({0, &deadline}, error));
    ASSERT_TRUE(second.Open({0, &deadline}, error));
    // Cleared after both opens; from here on a recorded command can come only from the two closes.
    reader.Chip().ClearRecord();
    ASSERT_TRUE(first.Close(error));
    EXPECT_TRUE(reader.Chip().ReceivedCommands().empty());
    ASSERT_TRUE(second.Close(error));
    EXPECT_EQ(reader.Chip().ReceivedCommands().size(), 1u);
}

TEST_F(BleLinkTest, MonitoredRawDeviceReconnectsAfterALinkLossAndHaltsWhenTheReaderGoes)
{
    sim::BleReader& reader = AddReader(0x0A1B2C3D4E5F);
    Tolvar device;
    Delegate delegate;
    RwErrorNumber error = 0;
    const Time deadline(1000);
    ASSERT_TRUE(device.Open({0, &deadline}, error));
    // Notification needs a delegate first and is refused without one.
    EXPECT_FALSE(device.StartPnpNotify(error));
    EXPECT_EQ(error, RwErrNoDelegate);
    ASSERT_TRUE(device.SetPnpDelegate(&delegate, error));
    ASSERT_TRUE(device.StartPnpNotify(error));
    EXPECT_FALSE(device.StartPnpNotify(error));
    EXPECT_EQ(error, RwErrAlreadyStarted);
    Sleep(10);

    reader.DropLink();
    RescanReaders(); // present, not connected: the manager reconnects
    // The link stays down for many retry periods, yet the delegate is expected to hear of the loss
    // just once.
    Sleep(3000);
    reader.RestoreLink();
    Sleep(3000);
    EXPECT_EQ(delegate.events, (std::vector<bool>{false, true}));
    // The first deadline ran out during the six seconds of sleeping, so the exchange needs a new
    // one.
    const Time again(1000);
    ASSERT_TRUE(device.Lock(again, error));
    uint8_t status[12];
    std::copy(std::begin(kStatusCommand), std::end(kStatusCommand), status);
    ASSERT_TRUE(device.Write(status, 12, again, error));
    uint8_t answer[64];
    uint32_t length = sizeof(answer);
    ASSERT_TRUE(device.Read(answer, length, again, error));
    EXPECT_EQ(answer[0], 0x00);
    ASSERT_TRUE(device.Unlock(error));

    reader.Disappear();
    RescanReaders();
    Sleep(100);
    EXPECT_EQ(delegate.events, (std::vector<bool>{false, true, false}));
    // With the reader gone the link has been closed, so the write reports RwErrNotOpen and not a
    // refused write.
    EXPECT_FALSE(device.Write(status, 12, again, error));
    EXPECT_EQ(error, RwErrNotOpen);
    // Back, already connected: available again, and the next open reopens the link.
    reader.Reappear(true);
    RescanReaders();
    Sleep(100);
    EXPECT_EQ(delegate.events, (std::vector<bool>{false, true, false, true}));
    ASSERT_TRUE(device.Close(error));
    const Time reopen(1000);
    ASSERT_TRUE(device.Open({0, &reopen}, error));
    ASSERT_TRUE(device.Lock(reopen, error));
    ASSERT_TRUE(device.Unlock(error));
    // Notification was started before the close and reopen and is still running. It must end here,
    // because the delegate is declared after the device and destroyed before it.
    ASSERT_TRUE(device.StopPnpNotify(error));
    ASSERT_TRUE(device.Close(error));
}

TEST_F(BleLinkTest, CancelledModeEndsAWaitingReadAndNormalModeWaitsForItsEnd)
{
    AddReader(0x0A1B2C3D4E5F);
    Tolvar device;
    RwErrorNumber error = 0;
    const Time deadline(1000);
    ASSERT_TRUE(device.Open({0, &deadline}, error));
    ASSERT_TRUE(device.Lock(deadline, error));
    std::thread reader([&] {
        uint8_t buffer[8];
        uint32_t length = sizeof(buffer);
        RwErrorNumber e = 0;
        EXPECT_FALSE(device.Read(buffer, length, Time(5000), e));
        EXPECT_EQ(e, RwErrCancelled);
    });
    // Makes sure the thread is already waiting inside Read when the mode changes.
    Sleep(50);
    ASSERT_TRUE(device.SetMode(RawDeviceModeCancelled, error));
    const int64_t cancelledAt = machine::Now();
    // If normal mode came back before the read had left, the read could miss the cancellation and
    // wait on for its 5000 ms.
    ASSERT_TRUE(device.SetMode(RawDeviceModeNormal, error)); // waits for the read to leave
    EXPECT_LE(machine::Now() - cancelledAt, Ms(10));
    reader.join();
    EXPECT_FALSE(device.SetMode(RawDeviceMode(2), error));
    EXPECT_EQ(error, RwErrBadMode);
    ASSERT_TRUE(device.Unlock(error));
    ASSERT_TRUE(device.Close(error));
}

} // namespace

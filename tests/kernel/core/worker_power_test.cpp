// The polling-parameter block, the device error level, the reader's power transitions, its start-up sequence and
// the polling thread's low-power sense wait.
#include "usb_stack_fixture.h"

#include "common/chip_command_set.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/device_pnp.h"
#include "core/worker.h"
#include "core/worker_power.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{

using Block = std::array<uint8_t, WRK_POLLING_PARAMETERS_SIZE>;

// These are the last five of the block's 39 bytes: three header bytes, five entries of six bytes
// and the interval byte come first, so the trailer starts at offset 3 + 30 + 1 = 34.
constexpr uint8_t kTrailer[] = {0xFF, 0xFF, 0x00, 0x03, 0x00};

// A device context set up by hand: the smart-card side alone, free to use the card, polling Qantor, Picopass,
// Type B and Type A with plain option words.
class PollingBlockTest : public HostTest
{
  protected:
    // Besides the framework, the listen and poll test calls this once for each case, so it has to
    // build a complete new context and leave nothing behind from the case before.
    void SetUp() override
    {
        device_ = std::make_unique<DEVICE_CONTEXT>();
        // A zeroed context means that whatever a test does not set reads as off, absent or none.
        // The tests name only the fields that matter to them and rely on this for the rest.
        std::memset(static_cast<void*>(device_.get()), 0, sizeof(DEVICE_CONTEXT));
        WriteUCharNoFence(&device_->pcsc.smartcardMode, 1);
        WriteULongNoFence(&device_->pcsc.readerAccess, 1);
        SetOrder({CARD_TECH_QANTOR, CARD_TECH_PICOPASS, CARD_TECH_TYPE_B, CARD_TECH_TYPE_A});
        // 1000 ms gives the interval byte 100 (0x64), the value that the byte-for-byte test and
        // the listen and poll test both expect at offset 33.
        device_->worker.pollIntervalMs = 1000;
    }

    // The count doubles as the write index and restarts at 0, so a shorter order replaces a longer
    // one. Slots past the new count keep their old values, and the builder must not look at them.
    void SetOrder(std::initializer_list<UCHAR> order)
    {
        device_->config.pollingOrder.count = 0;
        for (UCHAR technology : order)
            device_->config.pollingOrder.technologies[device_->config.pollingOrder.count++] = technology;
    }

    // Filling the block with 0xAA first makes a byte that the builder leaves unwritten stand out.
    // In a zero-filled block, a forgotten zero byte of an unused entry would look correct.
    Block Build(BOOLEAN wake = FALSE)
    {
        Block block;
        block.fill(0xAA);
        EXPECT_EQ(WRK_BuildPollingParameters(device_.get(), block.data(), wake), STATUS_SUCCESS);
        return block;
    }

    // The five entries as {kind, repeat count, parameter, time value}; an unused entry is all zero.
    static std::vector<std::array<unsigned, 4>> Entries(const Block& block)
    {
        std::vector<std::array<unsigned, 4>> entries;
        for (size_t i = 0; i < 5; ++i)
        {
            // Entry i starts at 3 + 6 * i, behind the three header bytes. Within it the time value
            // is little-endian: the bytes 0x4D, 0x00 come back as 77.
            const uint8_t* at = block.data() + 3 + 6 * i;
            // A zero kind ends the list, so an entry behind a gap would not be returned and the
            // comparison with the expected list would fail on the size.
            if (at[0] == 0)
                break;
            // The fourth byte is the same in every used entry, so it is checked here and left out
            // of the returned values, which keeps the expected tables to the four numbers that
            // vary.
            EXPECT_EQ(at[3], 0x0F) << "entry " << i;
            entries.push_back({at[0], at[1], at[2], unsigned(at[4] | at[5] << 8)});
        }
        return entries;
    }

    std::unique_ptr<DEVICE_CONTEXT> device_;
};

TEST_F(PollingBlockTest, SmartcardSideAloneGivesTheExampleBlockByteForByte)
{
    // With no listening wanted, the three header bytes stay zero. The entries follow the
    // configured order and not the order of their kind numbers: 4, 5, 2, 1. The fifth slot is
    // unused and must be written as zeros.
    const Block expected = {0x00, 0x00, 0x00,                   //
                            0x04, 0x18, 0x01, 0x0F, 0x4D, 0x00, //
                            0x05, 0x05, 0x07, 0x0F, 0x11, 0x00, //
                            0x02, 0x14, 0x03, 0x0F, 0x1B, 0x00, //
                            0x01, 0x0A, 0x02, 0x0F, 0x1E, 0x00, //
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, //
                            0x64, 0xFF, 0xFF, 0x00, 0x03, 0x00};
    EXPECT_EQ(Build(), expected);
    // A missing output buffer is refused with a status of its own, and the context is otherwise
    // one for which the block can be built.
    EXPECT_EQ(WRK_BuildPollingParameters(device_.get(), nullptr, FALSE), STATUS_INVALID_PARAMETER);
}

// Bit 0x200000 of the second option word lowers each repeat count by S / 10, where S is the time
// spent on the entries before it, but not below 1. In the order 3, 1, 2 the usual counts 5, 10 and
// 20 become 5 - 0 = 5, 10 - 6 = 4 and 20 - 13 = 7. In the order 4, 3, 2, 1 the first entry alone
// uses up so much that the other three drop to 1.
TEST_F(PollingBlockTest, OptionWordsShapeThePollEntries)
{
    struct Case
    {
        const char* what;
        std::vector<UCHAR> order;
        ULONG optionsA = 0, optionsB = 0;
        std::vector<std::array<unsigned, 4>> entries;
    };
    // Bit 0x100000 halves the Type A and Type B counts, 10 to 5 and 20 to 10, and technology 5
    // yields the same entry as technology 1. For Qantor, bit 0x10 adds an entry of kind 3 behind
    // kind 4, and 0x20 together with it drops kind 4. Bit 0x20 alone changes nothing. Three Qantor
    // technologies with the extra kind would need six entries, so the sixth is cut off.
    const Case cases[] = {
        // S / 10 before the four entries: 0, 31, 34, 38.
        {.what = "scaled counts",
         .order = {4, 3, 2, 1},
         .optionsB = 0x200000,
         .entries = {{4, 24, 1, 77}, {5, 1, 7, 17}, {2, 1, 3, 27}, {1, 1, 2, 30}}},
        // S / 10 before the three entries: 0, 6, 13.
        {.what = "scaled counts that stay above the time spent",
         .order = {3, 1, 2},
         .optionsB = 0x200000,
         .entries = {{5, 5, 7, 17}, {1, 4, 2, 30}, {2, 7, 3, 27}}},
        {.what = "short Type A and Type B counts",
         .order = {1, 2, 5},
         .optionsB = 0x100000,
         .entries = {{1, 5, 2, 30}, {2, 10, 3, 27}, {1, 5, 2, 30}}},
        {.what = "Qantor with the extra kind behind it",
         .order = {4, 1},
         .optionsA = 0x10,
         .entries = {{4, 24, 1, 77}, {3, 24, 1, 77}, {1, 10, 2, 30}}},
        {.what = "Qantor with the extra kind alone", .order = {4}, .optionsA = 0x30, .entries = {{3, 24, 1, 77}}},
        {.what = "Qantor with only the second bit", .order = {4}, .optionsA = 0x20, .entries = {{4, 24, 1, 77}}},
        {.what = "unknown technologies give no entry", .order = {0, 7, 2}, .entries = {{2, 20, 3, 27}}},
        {.what = "no more than five entries",
         .order = {4, 4, 4},
         .optionsA = 0x10,
         .entries = {{4, 24, 1, 77}, {3, 24, 1, 77}, {4, 24, 1, 77}, {3, 24, 1, 77}, {4, 24, 1, 77}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        device_->config.pollingOrder.count = 0;
        for (UCHAR technology : c.order)
            device_->config.pollingOrder.technologies[device_->config.pollingOrder.count++] = technology;
        // Both option words are written for every case, zero included, because the context is
        // shared by the whole loop and a bit left from one case would change the counts of the
        // next.
        device_->config.cardOptionsA = c.optionsA;
        device_->config.cardOptionsB = c.optionsB;
        const Block block = Build();
        EXPECT_EQ(Entries(block), c.entries);
        // With five entries used, the offset 3 + 6 * 5 = 33 is already the interval byte, which is
        // not zero, so the end mark is looked for only in shorter lists.
        if (c.entries.size() < 5)
        {
            EXPECT_EQ(block[3 + 6 * c.entries.size()], 0) << "entries follow each other without gaps";
        }
    }
}

TEST_F(PollingBlockTest, IntervalByteCountsTensOfMillisecondsRoundedUpAndStopsAtItsLimit)
{
    // 995 ms is 99.5 steps and becomes 100, while 1001 ms is 100.1 steps and becomes 101. 2541 ms
    // is the rounding case that just reaches 255. From 2551 ms on, the rounded value 256 no longer
    // fits a byte and must stay at 255 instead of wrapping to 0.
    const std::pair<ULONG, uint8_t> cases[] = {
        {995, 100}, {1001, 101}, {1000, 100}, {2541, 255}, {2551, 255}, {3000, 255}, {86400000, 255},
    };
    for (auto [intervalMs, expected] : cases)
    {
        SCOPED_TRACE(intervalMs);
        device_->worker.pollIntervalMs = intervalMs;
        EXPECT_EQ(Build()[33], expected);
    }
}

TEST_F(PollingBlockTest, ListenAndPollPartsFollowWhoWantsTheField)
{
    // The two results are independent: each case says whether the block makes the chip listen and
    // whether it makes it poll, and all four combinations occur in the table.
    struct Case
    {
        const char* what;
        std::function<void(PDEVICE_CONTEXT)> set;
        BOOLEAN wake;
        bool listen, poll;
    };
    // An ordinary client or the radio setting normally empties the block. A wake request brings
    // one part back if both sense status fields are set: polling for the ordinary client,
    // listening for the radio setting. With one status field missing, or without the wake flag,
    // the block stays empty. A pending listen start suppresses the polling the smart-card side
    // would otherwise get, unless the listen is one with polling.
    const Case cases[] = {
        {"an ordinary client is open", [](PDEVICE_CONTEXT d) { d->clientTable.ordinaryClientCount = 1; }, FALSE, false,
         false},
        {"the radio is off", [](PDEVICE_CONTEXT d) { WriteULongNoFence(&d->proximity.radioOffSetting, 32); }, FALSE,
         false, false},
        {"an ordinary client, waking, the lower driver sensing",
         [](PDEVICE_CONTEXT d) {
             d->clientTable.ordinaryClientCount = 1;
             d->power.senseStatus0 = 1;
             d->power.senseStatus2 = 1;
         },
         TRUE, false, true},
        {"the radio off, waking, the lower driver sensing",
         [](PDEVICE_CONTEXT d) {
             WriteULongNoFence(&d->proximity.radioOffSetting, 32);
             d->power.senseStatus0 = 1;
             d->power.senseStatus2 = 1;
         },
         TRUE, true, false},
        {"an ordinary client, waking, the lower driver not sensing both ways",
         [](PDEVICE_CONTEXT d) {
             d->clientTable.ordinaryClientCount = 1;
             d->power.senseStatus0 = 1;
         },
         TRUE, false, false},
        {"an ordinary client, the sensing lower driver, but no wake",
         [](PDEVICE_CONTEXT d) {
             d->clientTable.ordinaryClientCount = 1;
             d->power.senseStatus0 = 1;
             d->power.senseStatus2 = 1;
         },
         FALSE, false, false},
        {"an enabled proximity entry",
         [](PDEVICE_CONTEXT d) {
             WriteUCharNoFence(&d->proximity.proximityMode, 1);
             d->proximity.anyEntryEnabled = 1;
         },
         FALSE, true, true},
        {"an enabled proximity entry with proximity switched off",
         [](PDEVICE_CONTEXT d) {
             WriteUCharNoFence(&d->proximity.proximityMode, 1);
             WriteUCharNoFence(&d->proximity.proximityOff, 1);
             d->proximity.anyEntryEnabled = 1;
         },
         FALSE, false, true},
        {"the smart-card side off", [](PDEVICE_CONTEXT d) { WriteUCharNoFence(&d->pcsc.smartcardMode, 0); }, FALSE,
         false, false},
        {"a listen start without polling", [](PDEVICE_CONTEXT d) { d->chip.targetStartPending = 1; }, FALSE, true,
         false},
        {"a listen start with polling",
         [](PDEVICE_CONTEXT d) {
             d->chip.targetStartPending = 1;
             d->chip.targetListenWithPolling = 1;
         },
         FALSE, true, true},
        {"the smart-card side shut out", [](PDEVICE_CONTEXT d) { WriteULongNoFence(&d->pcsc.readerAccess, 2); }, FALSE,
         false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new context for each case keeps the settings of one lambda from leaking into the next,
        // since the lambdas only switch things on and undo nothing.
        SetUp();
        c.set(device_.get());
        const Block block = Build(c.wake);
        EXPECT_EQ(block[0], c.listen ? 1 : 0);
        EXPECT_EQ(block[1], c.listen ? 0x0B : 0);
        // The third header byte needs both parts at once. A block that only polls leaves it zero,
        // as does one that only listens.
        EXPECT_EQ(block[2], c.listen && c.poll ? 1 : 0);
        EXPECT_EQ(Entries(block).size(), c.poll ? 4u : 0u);
        // The interval byte and the trailer do not depend on the two parts. They are written even
        // when the block neither listens nor polls.
        EXPECT_EQ(block[33], 100);
        EXPECT_TRUE(std::equal(std::begin(kTrailer), std::end(kTrailer), block.begin() + 34));
        if (!c.poll)
        {
            // Without polling, all 30 entry bytes must be zero, not just the kind of the first
            // entry, because the buffer was handed over filled with 0xAA.
            EXPECT_TRUE(std::all_of(block.begin() + 3, block.begin() + 33, [](uint8_t b) { return b == 0; }));
        }
    }
}

// ---- The error level ----

class ErrorLevelTest : public HostTest
{
  protected:
    // Raising the level takes the device mutex and signals the wake event, so both must be
    // initialised on this hand-made context before the first call.
    void SetUp() override
    {
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(static_cast<void*>(device_.get()), 0, sizeof(DEVICE_CONTEXT));
        ExInitializeFastMutex(&device_->deviceMutex);
        KeInitializeEvent(&device_->power.workerWakeEvent, SynchronizationEvent, FALSE);
    }

    std::unique_ptr<DEVICE_CONTEXT> device_;
};

// Three effects have three different conditions. The thread is woken when the level really rises.
// The cached reader state is forgotten on a raise to 1 or 2, even one that changes nothing such as
// 1 on top of 2, but not once the level is 5. The reported card is dropped only when the level
// leaves 0.
TEST_F(ErrorLevelTest, LevelsOnlyRiseAndEachHasItsStatus)
{
    struct Case
    {
        ULONG before, raise;
        NTSTATUS returned;
        ULONG after;
        bool wakes, readerForgotten, cardForgotten;
    };
    const Case cases[] = {
        {0, 0, STATUS_SUCCESS, 0, false, false, false},         {0, 1, STATUS_DEVICE_NOT_READY, 1, true, true, true},
        {0, 2, STATUS_DEVICE_NOT_READY, 2, true, true, true},   {0, 5, STATUS_DELETE_PENDING, 5, true, false, true},
        {2, 1, STATUS_DEVICE_NOT_READY, 2, false, true, false}, {1, 2, STATUS_DEVICE_NOT_READY, 2, true, true, false},
        {2, 5, STATUS_DELETE_PENDING, 5, true, false, false},   {5, 2, STATUS_DELETE_PENDING, 5, false, false, false},
        {5, 5, STATUS_DELETE_PENDING, 5, false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << c.before << " raised to " << c.raise);
        device_->power.errorLevel = c.before;
        // The caches and the card flag start out non-zero, so that forgetting them is visible
        // afterwards as a change to zero.
        device_->power.lastPollingParameters[0] = 1;
        device_->power.lastPollingFlags = 3;
        WriteNoFence(&device_->worker.cardReported, 1);
        KeClearEvent(&device_->power.workerWakeEvent);

        // Both ways of calling are run before the effects are checked. The event stays signalled
        // once set, as nobody waits on it, so an expected "no wake" proves that neither of the two
        // calls signalled it.
        for (BOOLEAN takeMutex : {TRUE, FALSE})
        {
            // The first pass may have raised the level. Without this reset, the second pass would
            // start from the raised level and, for 0 raised to 5, test 5 raised to 5 instead.
            device_->power.errorLevel = c.before;
            // With FALSE the function leaves the locking to its caller, so the mutex must be held
            // around the call. With TRUE the caller must not hold it, as a fast mutex cannot be
            // acquired twice by one thread.
            if (!takeMutex)
                DRV_AcquireDeviceMutex(device_.get());
            EXPECT_EQ(WRK_RaiseErrorLevel(device_.get(), c.raise, takeMutex), c.returned);
            if (!takeMutex)
                DRV_ReleaseDeviceMutex(device_.get());
        }
        EXPECT_EQ(device_->power.errorLevel, c.after);
        EXPECT_EQ(KeReadStateEvent(&device_->power.workerWakeEvent) != 0, c.wakes);
        EXPECT_EQ(device_->power.lastPollingParameters[0] == 0 && device_->power.lastPollingFlags == 0,
                  c.readerForgotten);
        EXPECT_EQ(ReadNoFence(&device_->worker.cardReported) == 0, c.cardForgotten);
    }
}

// Levels 1 and 2 share one status, so a caller that sees only the status cannot tell them apart.
// Level 5 has its own, which reports the device as going away.
TEST_F(ErrorLevelTest, StatusOfEachLevel)
{
    const std::pair<ULONG, NTSTATUS> cases[] = {
        {0, STATUS_SUCCESS},
        {1, STATUS_DEVICE_NOT_READY},
        {2, STATUS_DEVICE_NOT_READY},
        {5, STATUS_DELETE_PENDING},
    };
    for (auto [level, status] : cases)
    {
        device_->power.errorLevel = level;
        EXPECT_EQ(WRK_GetErrorStatus(device_.get()), status) << "level " << level;
    }
}

// ---- Through the whole stack ----

class ReaderPowerTest : public UsbStackTest
{
  protected:
    // Starts the stack; the polling thread has run its start-up sequence when this returns.
    PDEVICE_CONTEXT Start()
    {
        // A failed start is recorded without ending the test, because a function that returns a
        // value cannot use the fatal assertions. Callers therefore have to check the returned
        // pointer themselves before using it.
        PDEVICE_CONTEXT context = PlugAndStart();
        EXPECT_NE(context, nullptr) << report_.Describe();
        if (context != nullptr)
        {
            EXPECT_EQ(context->power.startupDone, 1) << "start-up did not finish";
        }
        return context;
    }

    // The fatal assertion in here leaves only this helper. A test carries on after a failed
    // power-down, so the messages that follow may be consequences of the first one.
    void PowerDown(machine::pnp::DevicePower state)
    {
        const machine::pnp::Report report = machine::pnp::SetPower(device_, machine::pnp::SystemPower::Sleeping3,
                                                                   machine::pnp::PowerAction::Sleep, state);
        ASSERT_TRUE(report.ok()) << report.Describe();
    }

    void PowerUp()
    {
        const machine::pnp::Report report = machine::pnp::ResumePower(device_);
        ASSERT_TRUE(report.ok()) << report.Describe();
    }

    // The count covers the commands since the last clearing of the record, so a test clears first
    // and then reads the number as the effect of its own steps.
    size_t ChipCommands(uint8_t code) const
    {
        const auto sent = reader_->Chip().ReceivedCommands();
        return std::count_if(sent.begin(), sent.end(),
                             [code](const sim::ReceivedCommand& c) { return c.code == code; });
    }

    std::vector<sim::UsbRequestRecord> Controls(uint32_t code) const
    {
        std::vector<sim::UsbRequestRecord> matching;
        for (const sim::UsbRequestRecord& r : reader_->Requests(sim::UsbRequestKind::Control))
            if (r.code == code)
                matching.push_back(r);
        return matching;
    }

    // Chip commands and USB requests are recorded separately. A test that clears only one of them
    // would still count start-up traffic in the other.
    void ClearRecords()
    {
        reader_->Chip().ClearRecord();
        reader_->ClearRequests();
    }
};

TEST_F(ReaderPowerTest, SenseStateKeepsTheReaderAndResumesItWithoutStartUp)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // Device power states are numbered from D0 = 1, which makes D2 the value 3.
    ASSERT_EQ(context->power.sensePowerState, 3u) << "the sense state is D2";
    ClearRecords();

    PowerDown(machine::pnp::DevicePower::D2);
    EXPECT_EQ(ChipCommands(CHIPCMD_SET_POLLING_PARAMETERS), 1u);
    ASSERT_TRUE(reader_->Chip().PollingParameters().has_value());
    // The cached copy must equal what the chip received in all 39 bytes, since later power-downs
    // compare against the cache to decide whether the block has to be sent again.
    EXPECT_TRUE(std::equal(context->power.lastPollingParameters, context->power.lastPollingParameters + 39,
                           reader_->Chip().PollingParameters()->begin()));
    EXPECT_EQ(context->power.wakePollingArmed, 1);
    EXPECT_EQ(context->power.poweredDown, 1);
    EXPECT_EQ(context->power.startupDone, 1) << "the reader keeps its state in the sense state";

    PowerUp();
    EXPECT_EQ(ChipCommands(CHIPCMD_GET_STATUS), 1u) << "the resume path checks the chip";
    EXPECT_EQ(context->power.wakePollingArmed, 0);
    EXPECT_EQ(context->power.poweredDown, 0);
    // A start-up sequence would run on the polling thread after the power-up has returned. Two
    // seconds give it ample time to show up, so that the missing flags query below means
    // something.
    machine::Sleep100ns(Ms(2000));
    EXPECT_TRUE(Controls(sim::kLowerGetFlags).empty()) << "no start-up sequence after the sense state";
    EXPECT_EQ(context->power.startupDone, 1);
    EXPECT_EQ(context->power.errorLevel, 0u);
}

// The counterpart of the sense state: in D3 the reader loses its power, so no wake block is sent
// and the start-up mark is cleared. That cleared mark is what makes the polling thread run the
// whole sequence again after power-up.
TEST_F(ReaderPowerTest, D3LosesTheReaderAndStartUpRunsAgain)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    ClearRecords();

    PowerDown(machine::pnp::DevicePower::D3);
    EXPECT_EQ(ChipCommands(CHIPCMD_SET_POLLING_PARAMETERS), 0u) << "the block is for the sense state only";
    EXPECT_EQ(context->power.wakePollingArmed, 0);
    EXPECT_EQ(context->power.startupDone, 0);

    PowerUp();
    Settle(context);
    EXPECT_EQ(context->power.startupDone, 1);
    EXPECT_FALSE(Controls(sim::kLowerGetFlags).empty());
    EXPECT_EQ(ChipCommands(CHIPCMD_SET_COMMAND_TYPE), 1u) << "start-up selects the command type again";
    EXPECT_EQ(ChipCommands(CHIPCMD_GET_STATUS), 0u) << "no resume path after D3";
}

// The second power-down builds the same 39 bytes as the first, finds them in the cache and skips
// the command. It still has to arm the wake polling, because the power-up in between disarmed it.
TEST_F(ReaderPowerTest, IdenticalPowerDownsSendTheBlockOnce)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    ClearRecords();
    for (int round = 0; round < 2; ++round)
    {
        PowerDown(machine::pnp::DevicePower::D2);
        EXPECT_EQ(context->power.wakePollingArmed, 1) << "round " << round;
        PowerUp();
    }
    EXPECT_EQ(ChipCommands(CHIPCMD_SET_POLLING_PARAMETERS), 1u);
}

TEST_F(ReaderPowerTest, ChipThatLostItsStateIsResetOnResume)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // The value is noted before the power cycle, so the reset can be checked for restoring the
    // command type that was in use.
    const UCHAR commandType = context->firmware.commandType;
    ASSERT_EQ(commandType, 2);
    PowerDown(machine::pnp::DevicePower::D2);
    // The power-down comes before the clearing and before the fault is injected. Its own traffic
    // thus stays out of the record and cannot use up the read fault meant for the status query.
    ClearRecords();

    // The status query's answer never arrives as a frame.
    reader_->InjectFault(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_DEVICE_PROTOCOL_ERROR));
    PowerUp();
    const auto sent = reader_->Chip().ReceivedCommands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, CHIPCMD_GET_STATUS);
    EXPECT_EQ(sent[1], (sim::ReceivedCommand{CHIPCMD_SET_COMMAND_TYPE, {commandType}}));
    // Zeroing the cache is what forces the next block out: an identical block would otherwise
    // count as already known to a chip that has just lost it.
    EXPECT_TRUE(std::all_of(context->power.lastPollingParameters, context->power.lastPollingParameters + 39,
                            [](UCHAR b) { return b == 0; }))
        << "the reader's cached state is forgotten";
    EXPECT_EQ(context->power.errorLevel, 0u) << "a reset reader is not an error";
    EXPECT_EQ(context->power.wakePollingArmed, 0);

    PowerDown(machine::pnp::DevicePower::D2);
    EXPECT_EQ(ChipCommands(CHIPCMD_SET_POLLING_PARAMETERS), 1u) << "the next power-down sends the block again";
    PowerUp();
}

TEST_F(ReaderPowerTest, BlockCountsAsChangedOnceTheSettingsMoveAway)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // The comparison needs a block that was really sent. Without one the answer is "not changed",
    // whatever the settings are.
    EXPECT_FALSE(WRK_PollingParametersChanged(context)) << "nothing was sent yet";

    WriteULongNoFence(&context->pcsc.readerAccess, 1); // the smart-card side watches for cards: the block polls
    PowerDown(machine::pnp::DevicePower::D2);
    // Offset 3 holds the kind of the first entry. If it were zero, the sent block would not poll
    // and the change of the interval below would be tried on the wrong kind of block.
    ASSERT_NE(context->power.lastPollingParameters[3], 0);
    EXPECT_FALSE(WRK_PollingParametersChanged(context));

    const std::u16string parameters = machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters";
    // The new interval goes into the registry alone, not into the context. 500 ms turns the
    // interval byte into 50, so a block built from the current settings differs from the one sent.
    ASSERT_TRUE(
        machine::TheRegistry().SetDword(parameters, CFG_ReaderKindValueName(context, CfgGroupPollInterval), 500));
    EXPECT_TRUE(WRK_PollingParametersChanged(context));
    PowerUp();
}

// The flags query is repeated every 100 ms until the reader is ready, so a delay of 2000 ms takes
// about 20 steps and the bounds allow one query more or less. A failed reader ends the sequence at
// once with level 2 and start-up not done.
TEST_F(ReaderPowerTest, StartUpWaitsForTheReaderInStepsOrGivesUpOnAFailedOne)
{
    struct Case
    {
        const char* what;
        int64_t readyDelayMs = 0;
        bool failed = false;
        size_t minQueries, maxQueries;
        int64_t minSpanMs = 0, maxSpanMs = 0; // from the first flags query to the last
        ULONG level = 0;
        UCHAR done;
    };
    const Case cases[] = {
        {.what = "ready at once", .minQueries = 1, .maxQueries = 1, .done = 1},
        {.what = "not ready for 2 s",
         .readyDelayMs = 2000,
         .minQueries = 20,
         .maxQueries = 22,
         .minSpanMs = 1900,
         .maxSpanMs = 2100,
         .done = 1},
        // Prepare hardware and D0 entry may each ask for the sequence; neither run waits.
        {.what = "failed", .failed = true, .minQueries = 1, .maxQueries = 2, .level = 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim::UsbReaderConfig config;
        config.readyDelay = Ms(c.readyDelayMs);
        config.readerFailed = c.failed;
        // The delay and the failure are properties of the reader from the moment it is plugged in,
        // so each case replaces the fixture's reader before the stack starts. The helper that
        // expects a finished start-up cannot be used here.
        reader_ = std::make_unique<sim::UsbReader>(config);
        PDEVICE_CONTEXT context = PlugAndStart();
        ASSERT_NE(context, nullptr) << report_.Describe();
        // The wait runs one second past the moment the reader gets ready. Queries that went on
        // after success would raise the count above its upper bound.
        machine::Sleep100ns(Ms(c.readyDelayMs + 1000));

        const auto queries = Controls(sim::kLowerGetFlags);
        ASSERT_FALSE(queries.empty());
        EXPECT_GE(queries.size(), c.minQueries);
        EXPECT_LE(queries.size(), c.maxQueries);
        const int64_t span = queries.back().arrived - queries.front().arrived;
        EXPECT_GE(span, Ms(c.minSpanMs));
        EXPECT_LE(span, Ms(c.maxSpanMs));
        EXPECT_EQ(context->power.errorLevel, c.level);
        EXPECT_EQ(context->power.startupDone, c.done);
        // The stack is taken down inside the loop so that the next case can plug in its own
        // reader. The framework calls this once more after the last case, so it has to bear a
        // repeated call.
        TearDown();
    }
}

// A reader that never gets ready is asked every 100 ms for as long as it is there, and its removal does not wait for
// it.
TEST_F(ReaderPowerTest, NeverReadyReaderIsAskedEveryStepUntilItGoes)
{
    sim::UsbReaderConfig config;
    config.readyDelay = Ms(24 * 3600 * 1000LL);
    reader_ = std::make_unique<sim::UsbReader>(config);
    PDEVICE_CONTEXT context = PlugAndStart();
    ASSERT_NE(context, nullptr) << report_.Describe();
    machine::Sleep100ns(Ms(1000));
    const auto queries = Controls(sim::kLowerGetFlags);
    ASSERT_GE(queries.size(), 10u);
    for (size_t i = 1; i < queries.size(); ++i)
    {
        // The distance between two arrivals is the pause of 100 ms plus the time of the query
        // itself, which must stay below 1 ms. A thread that skipped a pause or doubled one would
        // fall outside these bounds.
        const int64_t step = queries[i].arrived - queries[i - 1].arrived;
        EXPECT_GE(step, Ms(100)) << "query " << i;
        EXPECT_LT(step, Ms(101)) << "query " << i;
    }
    EXPECT_EQ(context->power.startupDone, 0);
    const int64_t removedAt = machine::Now();
    TearDown();
    EXPECT_LE(machine::Now() - removedAt, Ms(100)) << "the removal waits one step at most";
}

TEST_F(ReaderPowerTest, StartUpClearsTheReaderFaultsButNeverRemoval)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // Level 5 has to come last: it is not cleared by the sequence and levels do not fall by
    // themselves, so any case after it would start at 5.
    const std::pair<ULONG, ULONG> cases[] = {{1, 0}, {2, 0}, {5, 5}};
    for (auto [level, after] : cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << level);
        WRK_RaiseErrorLevel(context, level, TRUE);
        // Clearing the mark by hand makes the direct call below responsible for setting it again.
        // It was already 1 from the regular start.
        context->power.startupDone = 0;
        EXPECT_EQ(WRK_RunStartupSequence(context), STATUS_SUCCESS);
        EXPECT_EQ(context->power.startupDone, 1);
        EXPECT_EQ(context->power.errorLevel, after);
        EXPECT_EQ(WRK_GetErrorStatus(context), after == 0 ? STATUS_SUCCESS : STATUS_DELETE_PENDING);
    }
}

TEST_F(ReaderPowerTest, SenseWaitPutsTheIdleReaderToSleepUnlessTheThreadIsWantedElsewhere)
{
    // Sense support and the idle time are set before the stack starts, and the assertion after the
    // start confirms that the driver took the support over into its context.
    reader_->UpdateConfig([](sim::UsbReaderConfig& config) {
        config.senseSupported = 1;
        config.senseIdleMs = 1000;
    });
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(context->power.senseSupported, 1);
    const auto senseCalls = [this] {
        return Controls(sim::kLowerSetSenseMode).size() + Controls(sim::kLowerSetSensePeriod).size();
    };

    // Recently active: no sleep.
    ClearRecords();
    WRK_StampActivity(context);
    // FALSE tells the caller to go on and poll, whether the wait was skipped or ran its full time.
    // TRUE means that no poll of its own should follow, as with an armed chip or a stopping thread
    // below.
    EXPECT_FALSE(WRK_WaitForLowerSense(context, FALSE));
    EXPECT_EQ(senseCalls(), 0u);

    // Idle long enough: the lower driver senses, the thread waits the interval and 1.5 s, then polls.
    machine::Sleep100ns(Ms(1100));
    ClearRecords();
    const int64_t before = machine::Now();
    EXPECT_FALSE(WRK_WaitForLowerSense(context, FALSE));
    const ULONG interval = ReadULongNoFence(&context->worker.pollIntervalMs);
    EXPECT_GE(machine::Now() - before, Ms(interval + 1500));
    EXPECT_LT(machine::Now() - before, Ms(interval + 1600));
    const auto period = Controls(sim::kLowerSetSensePeriod);
    ASSERT_EQ(period.size(), 1u);
    EXPECT_EQ(period[0].input, (std::vector<uint8_t>{1, 100, 0, 0, 0}));
    const auto mode = Controls(sim::kLowerSetSenseMode);
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(mode[0].input, (std::vector<uint8_t>{0, 0}));

    // Armed at power-down with what is still wanted: the chip polls by itself.
    PowerDown(machine::pnp::DevicePower::D2);
    ClearRecords();
    // The thread may be running while the device is powered down and armed. It must then leave the
    // lower driver alone, since the chip already carries the block that does the polling.
    EXPECT_TRUE(WRK_WaitForLowerSense(context, FALSE));
    EXPECT_EQ(senseCalls(), 0u);
    PowerUp();

    // A stopping thread does not put the reader to sleep.
    machine::Sleep100ns(Ms(1100));
    ClearRecords();
    context->worker.stopThread = 1;
    const int64_t stopAt = machine::Now();
    EXPECT_TRUE(WRK_WaitForLowerSense(context, FALSE));
    EXPECT_LT(machine::Now() - stopAt, Ms(100));
    EXPECT_EQ(Controls(sim::kLowerSetSenseMode).size(), 0u);
}

// The polling thread still runs while the device leaves D0: a power-down that comes while it waits for the chip's
// answer to a setting must not have its reset of the settings caches overwritten by that answer, or the reader comes
// back believing the chip holds settings it may have lost.
TEST_F(ReaderPowerTest, PowerDownDuringAChipStepStillSendsEverySettingAgain)
{
    PDEVICE_CONTEXT context = Start();
    ASSERT_NE(context, nullptr);
    // One technology, so that every cycle keeps the RF and sends only the protocol items that changed.
    const std::u16string parameters = machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters";
    ASSERT_TRUE(machine::TheRegistry().SetValue(parameters, CFG_ReaderKindValueName(context, CfgGroupPollingOrder),
                                                machine::kRegBinary, std::vector<uint8_t>{CARD_TECH_TYPE_A}));
    // A processing time of 200 ms for this command opens a window in which the polling thread is
    // waiting for the answer. The loop below looks every millisecond and so can place the
    // power-down inside that window.
    reader_->UpdateConfig(
        [](sim::UsbReaderConfig& config) { config.timing.commandProcessingTime[CHIPCMD_SET_PROTOCOL] = Ms(200); });
    ClearRecords();
    const app::OpenResult opened = app::Open(InterfacePath());
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    ASSERT_TRUE(app::Control(opened.handle, IOCTL_SMARTCARD_GET_STATE, {}, 4).ok);

    const auto protocolCommands = [this] {
        std::vector<sim::ReceivedCommand> found;
        for (const sim::ReceivedCommand& c : reader_->Chip().ReceivedCommands())
            if (c.code == CHIPCMD_SET_PROTOCOL)
                found.push_back(c);
        return found;
    };
    // Past the first cycle, whose items all go out after its RF, to a later one's few changed items.
    size_t everyItem = 0;
    // True while the newest command is a protocol setting shorter than the first one, which
    // carried every item. The size of that first one is kept for the final comparison. At least
    // three settings are asked for, so the first cycle is over by then.
    const auto lastIsPartialSetting = [&] {
        const auto settings = protocolCommands();
        const auto sent = reader_->Chip().ReceivedCommands();
        if (settings.size() < 3)
            return false;
        everyItem = settings.front().parameters.size();
        return sent.back().code == CHIPCMD_SET_PROTOCOL && sent.back().parameters.size() < everyItem;
    };
    const int64_t giveUp = machine::Now() + Ms(5000);
    while (!lastIsPartialSetting() && machine::Now() < giveUp)
        machine::Sleep100ns(Ms(1));
    // Asking again here confirms that the setting is still the newest command right before the
    // power-down, and tells a real hit from the 5 s limit running out.
    ASSERT_TRUE(lastIsPartialSetting()) << "the polling thread never sent a setting on its own";

    PowerDown(machine::pnp::DevicePower::D2);
    // Clearing between power-down and power-up leaves only what is sent after the resume, so the
    // first protocol setting found is the first one of the new cycle.
    ClearRecords();
    PowerUp();
    machine::Sleep100ns(Ms(1500));
    const auto sent = reader_->Chip().ReceivedCommands();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const sim::ReceivedCommand& c) {
        return c.code == CHIPCMD_SET_RF;
    })) << "the RF is sent again";
    const auto again = protocolCommands();
    ASSERT_FALSE(again.empty());
    // Had the late answer overwritten the reset cache, the first setting after the resume would
    // again be a short one with only the changed items.
    EXPECT_EQ(again.front().parameters.size(), everyItem) << "every protocol item is sent again";
    app::Close(opened.handle);
}

} // namespace

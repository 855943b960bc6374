// The reader-chip transaction and the lower-driver queries, through the simulated reader below the filter.
#include "usb_stack_fixture.h"

#include "chip/chip_lower.h"
#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "core/worker_power.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A chip command as the command builders send it: D6, the code and its parameters in an extended frame.
Bytes CommandFrame(std::initializer_list<uint8_t> command)
{
    Bytes data(command);
    Bytes frame(data.size() + 11);
    uint32_t length = 0;
    EXPECT_TRUE(CHIP_BuildExtendedFrame(data.data(), static_cast<uint32_t>(data.size()), frame.data(),
                                        static_cast<uint32_t>(frame.size()), &length));
    frame.resize(length);
    return frame;
}

class ChipTransactionTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        sim::ChipIdentity identity;
        identity.status = 0x5A;
        reader_ = std::make_unique<sim::UsbReader>(sim::UsbReaderConfig{}, identity);
        context_ = PlugAndStartAlone();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        reader_->ClearRequests();
    }

    struct Result
    {
        NTSTATUS status;
        ULONG errorNumber;
        Bytes answer;
    };

    // GET_STATUS (2C): the chip answers 2D and its status byte.
    Result GetStatus(bool withErrorNumber, ULONG answerSize = 64, ULONG timeoutMs = 1000)
    {
        const Bytes frame = CommandFrame({0x2C});
        UCHAR answer[64];
        ULONG answerLength = 0;
        ULONG errorNumber = 0xEEEE;
        const NTSTATUS status =
            CHIP_ExchangeCommand(context_, frame.data(), static_cast<ULONG>(frame.size()), answer, answerSize,
                                 &answerLength, timeoutMs, withErrorNumber ? &errorNumber : nullptr, nullptr);
        return {status, withErrorNumber ? errorNumber : 0, Bytes(answer, answer + answerLength)};
    }

    PDEVICE_CONTEXT context_ = nullptr;
};

const Bytes kStatusAnswer = {0x2D, 0x5A};

TEST_F(ChipTransactionTest, OutcomesOfOneTransaction)
{
    struct Case
    {
        const char* name;
        std::optional<sim::ChipFault> chipFault;
        std::optional<std::pair<sim::UsbCall, sim::UsbFault>> usbFault;
        NTSTATUS internal;    // without an error-number output
        NTSTATUS passThrough; // with one
        ULONG errorNumber;    // reported to the pass-through caller
        bool answered;
    };
    const Case cases[] = {
        {"extended answer", std::nullopt, std::nullopt, STATUS_SUCCESS, STATUS_SUCCESS, 0, true},
        {"normal answer", sim::ChipFault::NormalFrameAnswer, std::nullopt, STATUS_SUCCESS, STATUS_SUCCESS, 0, true},
        {"negative acknowledgement", sim::ChipFault::NackInsteadOfAck, std::nullopt, STATUS_DATA_ERROR, STATUS_SUCCESS,
         RW_ERROR_BAD_ANSWER, false},
        {"second acknowledgement", sim::ChipFault::SecondAckInsteadOfAnswer, std::nullopt, STATUS_DATA_ERROR,
         STATUS_SUCCESS, RW_ERROR_BAD_ANSWER, false},
        {"error frame", sim::ChipFault::ErrorFrame, std::nullopt, STATUS_DATA_ERROR, STATUS_SUCCESS,
         RW_ERROR_CHIP_ERROR, false},
        {"checksum error", sim::ChipFault::CorruptAnswerChecksum, std::nullopt, STATUS_DATA_ERROR, STATUS_SUCCESS,
         RW_ERROR_CHECKSUM, false},
        {"silent chip", sim::ChipFault::Silent, std::nullopt, STATUS_IO_TIMEOUT, STATUS_SUCCESS, RW_ERROR_TIMEOUT,
         false},
        {"read times out below", std::nullopt,
         std::make_pair(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_IO_TIMEOUT)), STATUS_IO_TIMEOUT,
         STATUS_SUCCESS, RW_ERROR_TIMEOUT, false},
        {"link time-out below", std::nullopt,
         std::make_pair(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_LINK_TIMEOUT)), STATUS_LINK_TIMEOUT,
         STATUS_SUCCESS, RW_ERROR_TIMEOUT, false},
        {"read data error", std::nullopt, std::make_pair(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_DATA_ERROR)),
         STATUS_DATA_ERROR, STATUS_SUCCESS, RW_ERROR_BAD_ANSWER, false},
        {"read protocol error", std::nullopt,
         std::make_pair(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_DEVICE_PROTOCOL_ERROR)),
         STATUS_DEVICE_PROTOCOL_ERROR, STATUS_SUCCESS, RW_ERROR_CHIP_ERROR, false},
        {"write in an invalid state", std::nullopt,
         std::make_pair(sim::UsbCall::Write(), sim::UsbFault::Fail(STATUS_INVALID_DEVICE_STATE)),
         STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE, 0, false},
        {"read in an invalid state", std::nullopt,
         std::make_pair(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_INVALID_DEVICE_STATE)),
         STATUS_INVALID_DEVICE_STATE, STATUS_IO_DEVICE_ERROR, 0, false},
        {"other read failure", std::nullopt,
         std::make_pair(sim::UsbCall::Read(), sim::UsbFault::Fail(STATUS_UNSUCCESSFUL)), STATUS_UNSUCCESSFUL,
         STATUS_IO_DEVICE_ERROR, 0, false},
        {"device not connected", std::nullopt,
         std::make_pair(sim::UsbCall::Write(), sim::UsbFault::Fail(STATUS_DEVICE_NOT_CONNECTED)),
         STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED, 0, false},
        {"time-out refused below", std::nullopt,
         std::make_pair(sim::UsbCall::Control(LOWER_IOCTL_SET_TIMEOUT), sim::UsbFault::Fail(STATUS_UNSUCCESSFUL)),
         STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0, false},
    };
    for (const Case& c : cases)
    {
        for (bool withErrorNumber : {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.name << (withErrorNumber ? ", pass-through" : ", internal"));
            if (c.chipFault)
                reader_->Chip().InjectFault(*c.chipFault);
            if (c.usbFault)
                reader_->InjectFault(c.usbFault->first, c.usbFault->second);
            const Result result = GetStatus(withErrorNumber);
            EXPECT_EQ(result.status, withErrorNumber ? c.passThrough : c.internal);
            if (withErrorNumber)
            {
                EXPECT_EQ(result.errorNumber, c.errorNumber);
            }
            EXPECT_EQ(result.answer, c.answered ? kStatusAnswer : Bytes{});
            reader_->Chip().ClearFaults();
            reader_->ClearFaults();
            // Let a chip answer that was left unread go before the next case.
            UCHAR ack[sizeof CHIP_ACK_FRAME];
            std::memcpy(ack, CHIP_ACK_FRAME, sizeof ack);
            ULONG ignored = 0;
            CHIP_ExchangeCommand(context_, ack, sizeof ack, nullptr, 0, &ignored, 1000, nullptr, nullptr);
        }
    }
}

TEST_F(ChipTransactionTest, TimeoutReachesTheLowerDriverBeforeEveryFrame)
{
    GetStatus(false, 64, 1234);
    GetStatus(false, 64, CHIP_INFINITE_TIMEOUT);
    std::vector<sim::UsbRequestRecord> requests = reader_->Requests();
    std::vector<std::pair<sim::UsbRequestKind, uint32_t>> seen;
    for (const sim::UsbRequestRecord& r : requests)
    {
        uint32_t value = 0;
        if (r.kind == sim::UsbRequestKind::Control && r.input.size() == 4)
            std::memcpy(&value, r.input.data(), 4);
        seen.emplace_back(r.kind, value);
    }
    using K = sim::UsbRequestKind;
    const std::vector<std::pair<K, uint32_t>> expected = {
        {K::Control, 1234},       {K::Write, 0}, {K::Read, 0}, {K::Read, 0},
        {K::Control, 0xFFFFFFFF}, {K::Write, 0}, {K::Read, 0}, {K::Read, 0}};
    EXPECT_EQ(seen, expected);
}

TEST_F(ChipTransactionTest, AnswerBufferOfSizeZeroOnlyWrites)
{
    const Result result = GetStatus(false, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_TRUE(reader_->Requests(sim::UsbRequestKind::Read).empty());
    ASSERT_EQ(reader_->Requests(sim::UsbRequestKind::Write).size(), 1u);
}

TEST_F(ChipTransactionTest, PoweredDownTransactionStartsASecondLateUnlessWakePollingIsArmed)
{
    context_->power.poweredDown = 1;
    int64_t start = machine::Now();
    EXPECT_EQ(GetStatus(false).status, STATUS_SUCCESS);
    std::vector<sim::UsbRequestRecord> writes = reader_->Requests(sim::UsbRequestKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_GE(writes[0].arrived - start, Ms(1000));
    EXPECT_LT(writes[0].arrived - start, Ms(1100));

    reader_->ClearRequests();
    context_->power.wakePollingArmed = 1;
    KeSetEvent(&context_->power.resumeEvent, IO_NO_INCREMENT, FALSE);
    start = machine::Now();
    EXPECT_EQ(GetStatus(false).status, STATUS_SUCCESS);
    writes = reader_->Requests(sim::UsbRequestKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_LT(writes[0].arrived - start, Ms(100)) << "the resumed reader is used at once";
    context_->power.poweredDown = 0;
}

TEST_F(ChipTransactionTest, NotReadyBelowRaisesTheErrorLevel)
{
    reader_->InjectFault(sim::UsbCall::Write(), sim::UsbFault::Fail(STATUS_DEVICE_NOT_READY));
    EXPECT_EQ(GetStatus(false).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(context_->power.errorLevel, WRK_ERROR_NOT_READY);
    EXPECT_EQ(WRK_GetErrorStatus(context_), STATUS_DEVICE_NOT_READY);
}

TEST_F(ChipTransactionTest, RemovedDeviceRefusesBeforeAnyIo)
{
    context_->gone = 1;
    EXPECT_EQ(GetStatus(true).status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(reader_->Requests().empty());
    context_->gone = 0;
}

TEST_F(ChipTransactionTest, TwoThreadsNeverInterleaveTheirFrames)
{
    std::atomic<int> failures{0};
    auto sender = [&] {
        for (int i = 0; i < 10; ++i)
            if (!NT_SUCCESS(GetStatus(false).status))
                failures++;
    };
    machine::ThreadObject* a = machine::StartThread(machine::SystemProcess(), "sender a", sender);
    machine::ThreadObject* b = machine::StartThread(machine::SystemProcess(), "sender b", sender);
    machine::JoinThread(a);
    machine::JoinThread(b);
    machine::ReleaseThread(a);
    machine::ReleaseThread(b);
    EXPECT_EQ(failures.load(), 0);

    // Every transaction is time-out, write, acknowledgement, answer, on one thread, before the next begins.
    std::vector<sim::UsbRequestRecord> requests = reader_->Requests();
    ASSERT_EQ(requests.size(), 80u);
    for (size_t i = 0; i < requests.size(); i += 4)
    {
        EXPECT_EQ(requests[i].kind, sim::UsbRequestKind::Control);
        EXPECT_EQ(requests[i + 1].kind, sim::UsbRequestKind::Write);
        EXPECT_EQ(requests[i + 2].kind, sim::UsbRequestKind::Read);
        EXPECT_EQ(requests[i + 3].kind, sim::UsbRequestKind::Read);
        EXPECT_LE(requests[i + 3].completed, i + 4 < requests.size() ? requests[i + 4].arrived : INT64_MAX);
    }
}

// ---- Queries of the lower driver ----

using LowerQueryTest = ChipTransactionTest;

TEST_F(LowerQueryTest, SenseConfigurationNeedsItsExactLength)
{
    reader_->UpdateConfig([](sim::UsbReaderConfig& config) {
        config.senseSupported = 1;
        config.senseIdleMs = 30000;
        config.senseSleepState = 2;
    });
    UCHAR supported = 9;
    ULONG idle = 9, sleep = 9;
    EXPECT_EQ(CHIP_QuerySenseConfig(context_, &supported, &idle, &sleep), STATUS_SUCCESS);
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(idle, 30000u);
    EXPECT_EQ(sleep, 2u);

    reader_->InjectFault(sim::UsbCall::Control(LOWER_IOCTL_GET_SENSE_CONFIG), sim::UsbFault::Short(8));
    EXPECT_EQ(CHIP_QuerySenseConfig(context_, &supported, &idle, &sleep), STATUS_SUCCESS);
    EXPECT_EQ(supported, 0) << "8 bytes instead of 9 keep the defaults";
    EXPECT_EQ(idle, LOWER_SENSE_IDLE_MS_DEFAULT);
    EXPECT_EQ(sleep, LOWER_SENSE_POWER_STATE_DEFAULT);
}

TEST_F(LowerQueryTest, SenseStatusOfTheWrongLengthReadsAsZeros)
{
    UCHAR s0 = 7, s1 = 7, s2 = 7, s3 = 7;
    ULONG period = 7;
    reader_->InjectFault(sim::UsbCall::Control(LOWER_IOCTL_GET_SENSE_STATUS), sim::UsbFault::Short(7));
    EXPECT_EQ(CHIP_QuerySenseStatus(context_, &s0, &s1, &s2, &s3, &period), STATUS_SUCCESS);
    EXPECT_EQ(s0 | s1 | s2 | s3, 0);
    EXPECT_EQ(period, 0u);

    context_->power.senseRefresh = 0;
    EXPECT_EQ(CHIP_SetSensePeriod(context_, TRUE, 50), STATUS_SUCCESS);
    EXPECT_EQ(context_->power.senseRefresh, 1) << "a new period asks for a fresh status";
    EXPECT_TRUE(reader_->State().senseEnabled);
    EXPECT_EQ(reader_->State().sensePeriod, 50u);
    EXPECT_EQ(CHIP_RefreshSenseStatus(context_, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(context_->power.senseRefresh, 0);
}

TEST_F(LowerQueryTest, IdentityQueriesFillTheContext)
{
    reader_->UpdateConfig([](sim::UsbReaderConfig& config) {
        config.deviceFlags = 0xC000;
        config.readerCode = 0x12345678;
        config.serialNumber = u"AB12CD34";
    });
    EXPECT_EQ(CHIP_QueryReaderType(context_), STATUS_SUCCESS);
    EXPECT_EQ(context_->identity.deviceFlags, 0xC000u);
    EXPECT_EQ(CHIP_QueryReaderCode(context_), STATUS_SUCCESS);
    EXPECT_EQ(context_->identity.readerCode, 0x5678);

    UCHAR descriptor[DRV_READER_DESCRIPTOR_SIZE];
    ULONG returned = 0;
    EXPECT_EQ(CHIP_QueryReaderDescriptor(context_, 0, descriptor, sizeof descriptor, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof descriptor);
    EXPECT_EQ(Bytes(descriptor, descriptor + returned), sim::DefaultReaderDeviceDescriptor());

    UCHAR name[DRV_PRODUCT_NAME_SIZE];
    EXPECT_EQ(CHIP_GetProductName(context_, name, sizeof name, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof name);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "Simulated USB NFC Reader");

    CHAR serial[6];
    ULONG length = 0;
    EXPECT_EQ(CHIP_GetSerialNumber(context_, serial, sizeof serial, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, sizeof serial) << "cut to the caller's size";
    EXPECT_EQ(std::string(serial, length), "AB12CD");
}

TEST_F(LowerQueryTest, SessionNotificationsAndTheLowPowerSync)
{
    EXPECT_EQ(CHIP_NotifyLowerSessionStart(context_), STATUS_SUCCESS);
    EXPECT_EQ(CHIP_NotifyLowerSessionEnd(context_), STATUS_SUCCESS);
    EXPECT_EQ(reader_->State().sessionStarts, 1u);
    EXPECT_EQ(reader_->State().sessionEnds, 1u);

    EXPECT_EQ(CHIP_SyncLowerStatus(context_, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(reader_->Requests(sim::UsbRequestKind::Control).size() == 2) << "nothing to sync while powered";
}

} // namespace

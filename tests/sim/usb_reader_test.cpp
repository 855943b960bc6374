// The simulated reader's lower driver, driven the way the filter above drives it: time-out, command frame,
// acknowledgement and answer; every control code with exact and wrong sizes; opens that leave the opener in
// FsContext; injected faults, unplug and removal; and the USB timing, in exact virtual time.
#include "sim/usb/usb_reader.h"

#include "host_test.h"
#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/pnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using sim::UsbCall;
using sim::UsbFault;
using sim::UsbRequestKind;

const Bytes kAck = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
// Firmware version query and the chip's answer for firmware 0x0812.
const Bytes kGetFirmwareVersion = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0xFE, 0xD6, 0x20, 0x0A, 0x00};
const Bytes kFirmwareVersionAnswer = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x04, 0x00,
                                      0xFC, 0xD7, 0x21, 0x12, 0x08, 0xEE, 0x00};
constexpr uint8_t kFirmwareVersionCode = 0x20;

// Full-speed bus: 125 us per transfer plus 8 bits a byte at 12 Mbit/s, in 100 ns units.
constexpr int64_t kWriteCommandTime = 1250 + 80; // 12 bytes
constexpr int64_t kReadAckTime = 1250 + 40;      // 6 bytes
constexpr int64_t kReadAnswerTime = 1250 + 94;   // 14 bytes, 93.3 rounded up

constexpr uint32_t kFrameBufferSize = 800;

const char16_t kInstancePath[] = u"USB\\VID_1209&PID_7E57\\SIM0001";

sim::ChipIdentity TestIdentity()
{
    sim::ChipIdentity identity;
    identity.firmwareVersion = 0x0812;
    return identity;
}

sim::UsbReaderConfig TestConfig()
{
    sim::UsbReaderConfig config;
    config.timing.ackDelay = 500;
    config.lowerVersion = 0x00020001;
    config.unitNumber = 3;
    config.deviceFlags = sim::kLowerDeviceFlagKindHigh | sim::kLowerDeviceFlagKindLow | 0x40;
    config.statusWord = 0x1234;
    config.deviceStatus = 0x89ABCDEF;
    config.readerCode = 0x00005A17;
    config.serialNumber = u"SN12345678";
    config.productName = "Test Reader";
    config.senseSupported = 1;
    config.senseIdleMs = 45000;
    config.senseSleepState = 2;
    return config;
}

struct Reply
{
    NTSTATUS status;
    Bytes data;
    int64_t elapsed;
};

NTSTATUS OnIrpDone(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class UsbReaderTest : public HostTest
{
  protected:
    void SetUp() override
    {
        machine::pnp::DeviceConfig config;
        config.instancePath = kInstancePath;
        config.hardwareIds = {u"USB\\VID_1209&PID_7E57"};
        machine::pnp::Report report;
        device_ = reader_.Plug(config, &report);
        ASSERT_NE(device_, nullptr) << report.Describe();
        report = machine::pnp::StartDevice(device_);
        ASSERT_TRUE(report.ok()) << report.Describe();
        for (const auto& info : machine::io::Interfaces(&sim::kUsbReaderInterfaceGuid, true))
            if (info.instancePath == kInstancePath)
                path_ = info.devicePath;
        ASSERT_FALSE(path_.empty());
        file_ = Open(u"\\+filter");
        ASSERT_NE(file_, nullptr);
        reader_.ClearRequests();
    }

    void TearDown() override
    {
        for (void* file : files_)
            machine::io::ReleaseFile(file);
        files_.clear();
        if (device_ != nullptr)
        {
            const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
            EXPECT_TRUE(report.ok()) << report.Describe();
        }
        EXPECT_EQ(reader_.FunctionDevice(), nullptr);
        if (machine::pnp::Driver* driver = machine::pnp::FindDriver(sim::kUsbReaderServiceName))
        {
            EXPECT_TRUE(machine::pnp::UnloadDriver(driver).ok());
        }
    }

    // Opens the reader's stack with a file name, in the calling thread's process; null on failure.
    void* Open(std::u16string_view name, NTSTATUS* status = nullptr)
    {
        void* file = nullptr;
        const NTSTATUS result = machine::io::OpenFile(path_ + std::u16string(name), GENERIC_READ | GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, kOpenExisting, false, &file);
        if (status != nullptr)
            *status = result;
        if (!NT_SUCCESS(result))
            return nullptr;
        files_.push_back(file);
        return file;
    }

    static Reply Call(void* file, machine::io::Request request, Bytes output)
    {
        const int64_t start = machine::Now();
        request.outputBuffer = output.empty() ? nullptr : output.data();
        request.outputLength = static_cast<uint32_t>(output.size());
        const machine::io::Result result = machine::io::Call(file, request);
        output.resize(NT_SUCCESS(result.status) || result.status == STATUS_BUFFER_OVERFLOW ? result.information : 0);
        return {result.status, output, machine::Now() - start};
    }

    static Reply Write(void* file, Bytes bytes)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_WRITE;
        request.inputBuffer = bytes.data();
        request.inputLength = static_cast<uint32_t>(bytes.size());
        Reply reply = Call(file, request, {});
        return reply;
    }

    static Reply Read(void* file, uint32_t size = kFrameBufferSize)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_READ;
        return Call(file, request, Bytes(size));
    }

    static Reply Control(void* file, uint32_t code, Bytes input = {}, uint32_t outputLength = 0)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_DEVICE_CONTROL;
        request.ioControlCode = code;
        request.inputBuffer = input.empty() ? nullptr : input.data();
        request.inputLength = static_cast<uint32_t>(input.size());
        return Call(file, request, Bytes(outputLength));
    }

    static NTSTATUS SetTimeout(void* file, uint32_t ms)
    {
        return Control(file, sim::kLowerSetTimeout,
                       {uint8_t(ms), uint8_t(ms >> 8), uint8_t(ms >> 16), uint8_t(ms >> 24)})
            .status;
    }

    // A read or write as a driver above builds it: its own IRP, the data in a system buffer.
    Reply SendBuffered(UCHAR major, Bytes buffer, std::atomic<PIRP>* sent = nullptr)
    {
        const int64_t start = machine::Now();
        PDEVICE_OBJECT target = reader_.FunctionDevice();
        PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
        irp->AssociatedIrp.SystemBuffer = buffer.data();
        PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
        location->MajorFunction = major;
        location->FileObject = static_cast<PFILE_OBJECT>(file_);
        if (major == IRP_MJ_READ)
            location->Parameters.Read.Length = static_cast<ULONG>(buffer.size());
        else
            location->Parameters.Write.Length = static_cast<ULONG>(buffer.size());
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, &OnIrpDone, &done, TRUE, TRUE, TRUE);
        if (sent != nullptr)
            sent->store(irp);
        if (IoCallDriver(target, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        if (sent != nullptr)
            sent->store(nullptr);
        const NTSTATUS status = irp->IoStatus.Status;
        buffer.resize(major == IRP_MJ_READ ? irp->IoStatus.Information : 0);
        IoFreeIrp(irp);
        return {status, buffer, machine::Now() - start};
    }

    // Runs `body` on a host thread of `process` and waits for it to end.
    static void RunIn(machine::Process* process, const std::function<void()>& body)
    {
        machine::ThreadObject* thread = machine::StartThread(process, "test worker", body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

    // Starts `body` on a host thread of the test's process; the caller joins it.
    static machine::ThreadObject* Start(const std::function<void()>& body)
    {
        return machine::StartThread(machine::CurrentProcess(), "pending request", body);
    }

    static void Join(machine::ThreadObject* thread)
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

    static constexpr uint32_t kOpenExisting = 3;

    sim::UsbReader reader_{TestConfig(), TestIdentity()};
    machine::pnp::Device* device_ = nullptr;
    std::u16string path_;
    void* file_ = nullptr;
    std::vector<void*> files_;
};

// ---- Frames ----

TEST_F(UsbReaderTest, CommandExchangeDeliversAckThenAnswerAtBusAndChipTimes)
{
    ASSERT_EQ(SetTimeout(file_, 1000), STATUS_SUCCESS);
    const int64_t start = machine::Now();

    const Reply write = Write(file_, kGetFirmwareVersion);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(machine::Now() - start, kWriteCommandTime);

    // The acknowledgement follows the write by the chip's ack delay; then its own transfer.
    const Reply ack = Read(file_);
    EXPECT_EQ(ack.status, STATUS_SUCCESS);
    EXPECT_EQ(ack.data, kAck);
    EXPECT_EQ(machine::Now() - start, kWriteCommandTime + 500 + kReadAckTime);

    // The answer is readable one processing time (1 ms) after the write.
    const Reply answer = Read(file_);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.data, kFirmwareVersionAnswer);
    EXPECT_EQ(machine::Now() - start, kWriteCommandTime + Ms(1) + kReadAnswerTime);

    const auto writes = reader_.Requests(UsbRequestKind::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].input, kGetFirmwareVersion);
    EXPECT_EQ(writes[0].process, IoGetCurrentProcess());
    const auto reads = reader_.Requests(UsbRequestKind::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].output, kFirmwareVersionAnswer);
    EXPECT_EQ(reads[1].arrived, start + kWriteCommandTime + 500 + kReadAckTime);
    EXPECT_EQ(reads[1].completed, machine::Now());
}

TEST_F(UsbReaderTest, SystemBufferRequestsCarryTheSameFrames)
{
    const Reply write = SendBuffered(IRP_MJ_WRITE, kGetFirmwareVersion);
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(SendBuffered(IRP_MJ_READ, Bytes(kFrameBufferSize)).data, kAck);
    EXPECT_EQ(SendBuffered(IRP_MJ_READ, Bytes(kFrameBufferSize)).data, kFirmwareVersionAnswer);
    EXPECT_EQ(reader_.Chip().HostWrites().at(0).bytes, kGetFirmwareVersion);
}

TEST_F(UsbReaderTest, ReadWithNothingToReadTimesOutExactlyAtTheTimeout)
{
    for (const uint32_t timeoutMs : {0u, 1u, 250u, 5000u})
    {
        SCOPED_TRACE(timeoutMs);
        ASSERT_EQ(SetTimeout(file_, timeoutMs), STATUS_SUCCESS);
        const Reply read = Read(file_);
        EXPECT_EQ(read.status, STATUS_IO_TIMEOUT);
        EXPECT_TRUE(read.data.empty());
        EXPECT_EQ(read.elapsed, Ms(timeoutMs));
    }
}

TEST_F(UsbReaderTest, AnswerSlowerThanTheTimeoutTimesOutAndStaysForTheNextRead)
{
    reader_.UpdateConfig(
        [](sim::UsbReaderConfig& config) { config.timing.commandProcessingTime[kFirmwareVersionCode] = Ms(50); });
    ASSERT_EQ(SetTimeout(file_, 20), STATUS_SUCCESS);
    const int64_t start = machine::Now();
    ASSERT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_SUCCESS);
    ASSERT_EQ(Read(file_).data, kAck);

    const Reply early = Read(file_);
    EXPECT_EQ(early.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(early.elapsed, Ms(20));

    ASSERT_EQ(SetTimeout(file_, 100), STATUS_SUCCESS);
    const Reply answer = Read(file_);
    EXPECT_EQ(answer.data, kFirmwareVersionAnswer);
    EXPECT_EQ(machine::Now() - start, kWriteCommandTime + Ms(50) + kReadAnswerTime);
}

TEST_F(UsbReaderTest, BusTimeFollowsTheFrameLengthAndTheConfiguredRate)
{
    struct TimingCase
    {
        const char* name;
        // Full speed unless a row says otherwise.
        int64_t latency = 1250;
        uint64_t bitsPerSecond = 12'000'000;
        size_t bytes;
        int64_t expected;
    };
    const TimingCase cases[] = {
        {.name = "one byte, full speed", .bytes = 1, .expected = 1250 + 7},
        {.name = "command frame, full speed", .bytes = 12, .expected = 1250 + 80},
        {.name = "long frame, full speed", .bytes = 300, .expected = 1250 + 2000},
        {.name = "command frame, 1 ms frames at 1 Mbit/s",
         .latency = Ms(1),
         .bitsPerSecond = 1'000'000,
         .bytes = 12,
         .expected = Ms(1) + 960},
    };
    for (const TimingCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        reader_.UpdateConfig([&](sim::UsbReaderConfig& config) {
            config.timing.transferLatency = c.latency;
            config.timing.bitsPerSecond = c.bitsPerSecond;
        });
        const Reply write = Write(file_, Bytes(c.bytes, 0x55));
        EXPECT_EQ(write.status, STATUS_SUCCESS);
        EXPECT_EQ(write.elapsed, c.expected);
    }
}

TEST_F(UsbReaderTest, ReadBufferSmallerThanTheFrameGetsWhatFitsAndOverflow)
{
    ASSERT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_SUCCESS);
    const Reply part = Read(file_, 4);
    EXPECT_EQ(part.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(part.data, Bytes(kAck.begin(), kAck.begin() + 4));
    // The rest of the acknowledgement is gone with its transfer.
    EXPECT_EQ(Read(file_).data, kFirmwareVersionAnswer);
}

TEST_F(UsbReaderTest, TransfersWithoutBufferAreRefused)
{
    EXPECT_EQ(Write(file_, {}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(file_, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader_.Chip().HostWrites().empty());
}

TEST_F(UsbReaderTest, InfiniteTimeoutWaitsUntilCancelled)
{
    ASSERT_EQ(SetTimeout(file_, sim::kLowerInfiniteTimeout), STATUS_SUCCESS);
    std::atomic<PIRP> pending{nullptr};
    Reply read{};
    machine::ThreadObject* thread = Start([&] { read = SendBuffered(IRP_MJ_READ, Bytes(kFrameBufferSize), &pending); });
    machine::Sleep100ns(Ms(5000));
    ASSERT_NE(pending.load(), nullptr);
    EXPECT_TRUE(IoCancelIrp(pending.load()));
    Join(thread);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(read.elapsed, Ms(5000));
}

TEST_F(UsbReaderTest, CleanupEndsTheWaitingReadsOfItsFileOnly)
{
    ASSERT_EQ(SetTimeout(file_, 20), STATUS_SUCCESS);
    void* file = Open(u"\\0");
    ASSERT_NE(file, nullptr);
    std::erase(files_, file);
    void* handle = machine::io::InsertFileHandle(machine::CurrentProcess(), file, GENERIC_READ | GENERIC_WRITE);
    Reply closing{};
    Reply other{};
    machine::ThreadObject* closingThread = Start([&] { closing = Read(file); });
    machine::ThreadObject* otherThread = Start([&] { other = Read(file_); });
    machine::Sleep100ns(Ms(5));
    EXPECT_TRUE(machine::CloseHandleValue(machine::CurrentProcess(), handle));
    Join(closingThread);
    Join(otherThread);
    machine::io::ReleaseFile(file);
    EXPECT_EQ(closing.status, STATUS_CANCELLED);
    EXPECT_EQ(closing.elapsed, Ms(5));
    EXPECT_EQ(other.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(other.elapsed, Ms(20));
}

// ---- Control codes ----

struct ControlCase
{
    const char* name;
    uint32_t code;
    Bytes input = {};
    uint32_t outputLength = 0;
    Bytes expected = {};
    bool callerSized = false;
};

TEST_F(UsbReaderTest, EveryControlCodeAnswersExactSizesAndRefusesWrongOnes)
{
    const Bytes descriptor = {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0x09,
                              0x12, 0x57, 0x7E, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    Bytes productName(64, 0);
    const std::string name = "Test Reader";
    std::copy(name.begin(), name.end(), productName.begin());
    const Bytes serial = {'S', 0, 'N', 0, '1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0};

    const ControlCase cases[] = {
        {.name = "set time-out", .code = sim::kLowerSetTimeout, .input = {0xE8, 0x03, 0x00, 0x00}},
        {.name = "version", .code = sim::kLowerGetVersion, .outputLength = 4, .expected = {0x01, 0x00, 0x02, 0x00}},
        {.name = "reset", .code = sim::kLowerReset},
        {.name = "unit number",
         .code = sim::kLowerGetUnitNumber,
         .outputLength = 4,
         .expected = {0x03, 0x00, 0x00, 0x00}},
        {.name = "device flags",
         .code = sim::kLowerGetDeviceFlags,
         .outputLength = 4,
         .expected = {0x40, 0xC0, 0x00, 0x00}},
        {.name = "session start", .code = sim::kLowerSessionStart},
        {.name = "session end", .code = sim::kLowerSessionEnd},
        {.name = "owner", .code = sim::kLowerSetOwner, .input = {1, 2, 3, 4, 5, 6, 7, 8}},
        {.name = "session owner", .code = sim::kLowerSetSessionOwner, .input = {8, 7, 6, 5, 4, 3, 2, 1}},
        {.name = "status word", .code = sim::kLowerGetStatusWord, .outputLength = 2, .expected = {0x34, 0x12}},
        {.name = "device status",
         .code = sim::kLowerGetDeviceStatus,
         .outputLength = 4,
         .expected = {0xEF, 0xCD, 0xAB, 0x89}},
        {.name = "flags: ready", .code = sim::kLowerGetFlags, .outputLength = 4, .expected = {0x00, 0x00, 0x01, 0x00}},
        {.name = "restart interfaces", .code = sim::kLowerRestartInterfaces},
        {.name = "reader code",
         .code = sim::kLowerGetReaderCode,
         .outputLength = 4,
         .expected = {0x17, 0x5A, 0x00, 0x00}},
        {.name = "descriptor 0",
         .code = sim::kLowerGetDescriptor,
         .input = {0x00},
         .outputLength = 18,
         .expected = descriptor,
         .callerSized = true},
        {.name = "sense status before any setting",
         .code = sim::kLowerGetSenseStatus,
         .outputLength = 8,
         .expected = {1, 0, 0, 0, 0, 0, 0, 0}},
        {.name = "sense period", .code = sim::kLowerSetSensePeriod, .input = {0x01, 0x32, 0x00, 0x00, 0x00}},
        {.name = "sense mode", .code = sim::kLowerSetSenseMode, .input = {0x01, 0x00}},
        {.name = "serial number, cut to 8 characters",
         .code = sim::kLowerGetSerialNumber,
         .outputLength = 16,
         .expected = serial},
        {.name = "sense configuration",
         .code = sim::kLowerGetSenseConfig,
         .outputLength = 9,
         .expected = {0x01, 0xC8, 0xAF, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {.name = "set value", .code = sim::kLowerSetValue, .input = {0x78, 0x56, 0x34, 0x12}},
        {.name = "product name",
         .code = sim::kLowerGetProductName,
         .input = {0, 0, 0, 0},
         .outputLength = 64,
         .expected = productName,
         .callerSized = true},
    };
    for (const ControlCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes longer = c.input;
        longer.push_back(0);
        EXPECT_EQ(Control(file_, c.code, longer, c.outputLength).status, STATUS_INVALID_PARAMETER);
        if (!c.input.empty())
        {
            const Bytes shorter(c.input.begin(), c.input.end() - 1);
            EXPECT_EQ(Control(file_, c.code, shorter, c.outputLength).status, STATUS_INVALID_PARAMETER);
        }
        if (c.outputLength != 0)
        {
            const uint32_t tooSmall = c.callerSized ? 0 : c.outputLength - 1;
            EXPECT_EQ(Control(file_, c.code, c.input, tooSmall).status, STATUS_BUFFER_TOO_SMALL);
        }
        if (c.callerSized)
        {
            const Reply part = Control(file_, c.code, c.input, 10);
            EXPECT_EQ(part.status, STATUS_SUCCESS);
            EXPECT_EQ(part.data, Bytes(c.expected.begin(), c.expected.begin() + 10));
        }

        const Reply exact = Control(file_, c.code, c.input, c.outputLength);
        EXPECT_EQ(exact.status, STATUS_SUCCESS);
        EXPECT_EQ(exact.data, c.expected);
        // A larger buffer than the code needs still gets exactly its answer.
        const Reply larger = Control(file_, c.code, c.input, c.outputLength + 4);
        EXPECT_EQ(larger.status, STATUS_SUCCESS);
        EXPECT_EQ(larger.data, c.expected);

        const auto controls = reader_.Requests(UsbRequestKind::Control);
        ASSERT_FALSE(controls.empty());
        EXPECT_EQ(controls.back().code, c.code);
        EXPECT_EQ(controls.back().input, c.input);
        EXPECT_EQ(controls.back().output, c.expected);
    }
}

TEST_F(UsbReaderTest, ControlValuesOutOfRangeAndUnknownCodesAreRefused)
{
    const ControlCase cases[] = {
        {.name = "sense period flag 2", .code = sim::kLowerSetSensePeriod, .input = {0x02, 0, 0, 0, 0}},
        {.name = "sense mode flag 2", .code = sim::kLowerSetSenseMode, .input = {0x00, 0x02}},
        {.name = "descriptor selector 7", .code = sim::kLowerGetDescriptor, .input = {0x07}, .outputLength = 18},
        {.name = "product name with a non-zero selector",
         .code = sim::kLowerGetProductName,
         .input = {1, 0, 0, 0},
         .outputLength = 64},
    };
    for (const ControlCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Control(file_, c.code, c.input, c.outputLength).status, STATUS_INVALID_PARAMETER);
    }
    const sim::UsbReaderState state = reader_.State();
    EXPECT_FALSE(state.senseEnabled);
    EXPECT_EQ(state.senseModeSecond, 0);

    for (const uint32_t code : {0x2220C4u, 0x2220C1u, 0x222140u, 0x220000u, 0x2227FCu, 0x222C00u})
    {
        SCOPED_TRACE(code);
        EXPECT_EQ(Control(file_, code, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    }
}

TEST_F(UsbReaderTest, SettingsAndNotificationsAreKeptAndSenseStatusFollowsThem)
{
    ASSERT_EQ(SetTimeout(file_, 1234), STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSetOwner, {1, 2, 3, 4, 5, 6, 7, 8}).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSetSessionOwner, {0x10, 0, 0, 0, 0, 0, 0, 0x80}).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSetValue, {0x78, 0x56, 0x34, 0x12}).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSessionStart).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSessionEnd).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSessionEnd).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerRestartInterfaces).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSetSensePeriod, {0x01, 0xFF, 0xFF, 0xFF, 0xFF}).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerSetSenseMode, {0x00, 0x01}).status, STATUS_SUCCESS);

    const sim::UsbReaderState state = reader_.State();
    EXPECT_EQ(state.timeoutMs, 1234u);
    EXPECT_EQ(state.owner, 0x0807060504030201u);
    EXPECT_EQ(state.sessionOwner, 0x8000000000000010u);
    EXPECT_EQ(state.lastValue, 0x12345678u);
    EXPECT_EQ(state.sessionStarts, 1u);
    EXPECT_EQ(state.sessionEnds, 2u);
    EXPECT_EQ(state.interfaceRestarts, 1u);
    EXPECT_EQ(Control(file_, sim::kLowerGetSenseStatus, {}, 8).data, (Bytes{1, 0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(UsbReaderTest, ResetDropsWhatTheChipHadForTheHost)
{
    ASSERT_EQ(SetTimeout(file_, 10), STATUS_SUCCESS);
    ASSERT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file_, sim::kLowerReset).status, STATUS_SUCCESS);
    EXPECT_EQ(Read(file_).status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(reader_.State().resets, 1u);
}

TEST_F(UsbReaderTest, FlagsReportReadyAfterTheConfiguredDelayAndFailureWhenSet)
{
    auto flags = [&] {
        const Bytes word = Control(file_, sim::kLowerGetFlags, {}, 4).data;
        return uint32_t{word.at(0)} | uint32_t{word.at(1)} << 8 | uint32_t{word.at(2)} << 16 |
               uint32_t{word.at(3)} << 24;
    };
    reader_.UpdateConfig([](sim::UsbReaderConfig& config) {
        config.readyDelay = Ms(300);
        config.extraFlags = 0x1;
    });
    EXPECT_EQ(flags(), 0x1u);
    machine::Sleep100ns(Ms(300));
    EXPECT_EQ(flags(), 0x1u | sim::kLowerFlagReaderReady);
    reader_.UpdateConfig([](sim::UsbReaderConfig& config) { config.readerFailed = true; });
    EXPECT_EQ(flags(), 0x1u | sim::kLowerFlagReaderFailed);
}

TEST_F(UsbReaderTest, VendorCodesAreRecordedAndAnsweredAsConfigured)
{
    constexpr uint32_t kVendorBuffered = 0x222808;
    constexpr uint32_t kVendorOutDirect = 0x222BFE; // function 0xAFF, METHOD_OUT_DIRECT
    Reply reply = Control(file_, kVendorBuffered, {1, 2, 3}, 16);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_TRUE(reply.data.empty());

    reader_.UpdateConfig([](sim::UsbReaderConfig& config) { config.vendorStatus = STATUS_NOT_SUPPORTED; });
    EXPECT_EQ(Control(file_, kVendorBuffered, {}, 0).status, STATUS_NOT_SUPPORTED);

    reader_.SetVendorHandler([](uint32_t code, std::span<const uint8_t> input, uint32_t outputLength) {
        sim::VendorReply answer;
        answer.output = {uint8_t(code), uint8_t(input.size()), uint8_t(outputLength), 0xAA, 0xBB};
        return answer;
    });
    reply = Control(file_, kVendorOutDirect, {9, 9}, 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.data, (Bytes{0xFE, 2, 4, 0xAA}));

    const auto controls = reader_.Requests(UsbRequestKind::Control);
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].code, kVendorBuffered);
    EXPECT_EQ(controls[0].input, (Bytes{1, 2, 3}));
    EXPECT_EQ(controls[0].length, 16u);
    EXPECT_EQ(controls[2].code, kVendorOutDirect);
}

// ---- Opens ----

TEST_F(UsbReaderTest, CreatesLeaveTheOpeningProcessInFsContext)
{
    machine::Process* app = machine::CreateProcess("app");
    void* appFile = nullptr;
    RunIn(app, [&] { appFile = Open(u"\\3"); });
    ASSERT_NE(appFile, nullptr);
    void* systemFile = nullptr;
    RunIn(machine::SystemProcess(), [&] { systemFile = Open(sim::kLowerPrivateOpenName); });
    ASSERT_NE(systemFile, nullptr);

    EXPECT_EQ(static_cast<PFILE_OBJECT>(appFile)->FsContext, reinterpret_cast<PEPROCESS>(app));
    EXPECT_EQ(static_cast<PFILE_OBJECT>(systemFile)->FsContext, reinterpret_cast<PEPROCESS>(machine::SystemProcess()));
    EXPECT_EQ(static_cast<PFILE_OBJECT>(file_)->FsContext, IoGetCurrentProcess());

    const auto creates = reader_.Requests(UsbRequestKind::Create);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].fileName, u"\\3");
    EXPECT_FALSE(creates[0].privateOpen);
    EXPECT_EQ(creates[0].process, reinterpret_cast<PEPROCESS>(app));
    EXPECT_EQ(creates[1].fileName, sim::kLowerPrivateOpenName);
    EXPECT_TRUE(creates[1].privateOpen);
    sim::UsbReaderState state = reader_.State();
    EXPECT_EQ(state.openFiles, 3u);
    EXPECT_EQ(state.privateOpens, 2u);

    // The application's handle goes: cleanup when it closes, close with the last reference.
    void* handle = machine::io::InsertFileHandle(app, appFile, GENERIC_READ | GENERIC_WRITE);
    std::erase(files_, appFile);
    machine::io::ReleaseFile(appFile);
    EXPECT_TRUE(machine::CloseHandleValue(app, handle));
    const auto requests = reader_.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].kind, UsbRequestKind::Cleanup);
    EXPECT_EQ(requests.back().kind, UsbRequestKind::Close);
    EXPECT_EQ(requests.back().fileObject, static_cast<PFILE_OBJECT>(appFile));
    EXPECT_EQ(reader_.State().openFiles, 2u);
    machine::TerminateProcess(app);
}

// ---- Faults ----

TEST_F(UsbReaderTest, InjectedWriteFaults)
{
    struct Case
    {
        const char* name;
        UsbFault fault;
        NTSTATUS status = STATUS_SUCCESS;
        size_t written = 0;
        int64_t elapsed = 0;
    };
    const Case cases[] = {
        {.name = "failure",
         .fault = UsbFault::Fail(STATUS_DEVICE_PROTOCOL_ERROR),
         .status = STATUS_DEVICE_PROTOCOL_ERROR},
        {.name = "short", .fault = UsbFault::Short(5), .written = 5, .elapsed = 1250 + 34},
        {.name = "silence", .fault = UsbFault::Silence(), .status = STATUS_IO_TIMEOUT, .elapsed = Ms(40)},
    };
    ASSERT_EQ(SetTimeout(file_, 40), STATUS_SUCCESS);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        reader_.Chip().ClearRecord();
        reader_.ClearRequests();
        reader_.InjectFault(UsbCall::Write(), c.fault);
        const Reply write = Write(file_, kGetFirmwareVersion);
        EXPECT_EQ(write.status, c.status);
        EXPECT_EQ(write.elapsed, c.elapsed);
        EXPECT_EQ(reader_.Requests(UsbRequestKind::Write).at(0).information, c.written);
        const auto chipWrites = reader_.Chip().HostWrites();
        if (c.written == 0)
        {
            EXPECT_TRUE(chipWrites.empty());
        }
        else
        {
            EXPECT_EQ(chipWrites.at(0).bytes, Bytes(kGetFirmwareVersion.begin(), kGetFirmwareVersion.begin() + 5));
        }

        // Spent: the next command goes through.
        ASSERT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_SUCCESS);
        EXPECT_EQ(Read(file_).data, kAck);
        EXPECT_EQ(Read(file_).data, kFirmwareVersionAnswer);
    }
}

TEST_F(UsbReaderTest, InjectedReadFaults)
{
    struct Case
    {
        const char* name;
        UsbFault fault;
        NTSTATUS status = STATUS_SUCCESS;
        Bytes data = {};
        int64_t elapsed = 0;
        Bytes next; // what the following read gets
    };
    const Case cases[] = {
        {.name = "failure keeps the frame",
         .fault = UsbFault::Fail(STATUS_DATA_ERROR),
         .status = STATUS_DATA_ERROR,
         .next = kAck},
        {.name = "short answer loses the rest",
         .fault = UsbFault::Short(3),
         .data = {0x00, 0x00, 0xFF},
         .elapsed = 1250 + 500 + 20,
         .next = kFirmwareVersionAnswer},
        {.name = "silence until the time-out keeps the frame",
         .fault = UsbFault::Silence(),
         .status = STATUS_IO_TIMEOUT,
         .elapsed = Ms(40),
         .next = kAck},
    };
    ASSERT_EQ(SetTimeout(file_, 40), STATUS_SUCCESS);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_SUCCESS);
        reader_.InjectFault(UsbCall::Read(), c.fault);
        const Reply read = Read(file_);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.data, c.data);
        EXPECT_EQ(read.elapsed, c.elapsed);
        EXPECT_EQ(Read(file_).data, c.next);
    }
}

TEST_F(UsbReaderTest, InjectedControlFaultsHitOnlyTheirCode)
{
    ASSERT_EQ(SetTimeout(file_, 30), STATUS_SUCCESS);
    reader_.InjectFault(UsbCall::Control(sim::kLowerGetUnitNumber), UsbFault::Fail(STATUS_DEVICE_NOT_READY));
    reader_.InjectFault(UsbCall::Control(sim::kLowerGetSenseConfig), UsbFault::Short(8));
    reader_.InjectFault(UsbCall::Control(sim::kLowerGetFlags), UsbFault::Silence());

    EXPECT_EQ(Control(file_, sim::kLowerGetVersion, {}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(file_, sim::kLowerGetUnitNumber, {}, 4).status, STATUS_DEVICE_NOT_READY);
    const Reply sense = Control(file_, sim::kLowerGetSenseConfig, {}, 9);
    EXPECT_EQ(sense.status, STATUS_SUCCESS);
    EXPECT_EQ(sense.data.size(), 8u);
    const Reply flags = Control(file_, sim::kLowerGetFlags, {}, 4);
    EXPECT_EQ(flags.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(flags.elapsed, Ms(30));

    EXPECT_EQ(Control(file_, sim::kLowerGetUnitNumber, {}, 4).data, (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(Control(file_, sim::kLowerGetSenseConfig, {}, 9).data.size(), 9u);
    EXPECT_EQ(Control(file_, sim::kLowerGetFlags, {}, 4).status, STATUS_SUCCESS);
}

TEST_F(UsbReaderTest, FaultsForSeveralCallsQueueInOrder)
{
    reader_.InjectFault(UsbCall::Read(), UsbFault::Fail(STATUS_IO_DEVICE_ERROR), 2);
    reader_.InjectFault(UsbCall::Read(), UsbFault::Short(2));
    ASSERT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_SUCCESS);
    EXPECT_EQ(Read(file_).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Read(file_).status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Read(file_).data, (Bytes{0x00, 0x00}));
    EXPECT_EQ(Read(file_).data, kFirmwareVersionAnswer);

    reader_.InjectFault(UsbCall::Read(), UsbFault::Fail(STATUS_IO_DEVICE_ERROR), 5);
    reader_.ClearFaults();
    ASSERT_EQ(SetTimeout(file_, 0), STATUS_SUCCESS);
    EXPECT_EQ(Read(file_).status, STATUS_IO_TIMEOUT);
}

TEST_F(UsbReaderTest, InjectedCreateFailure)
{
    reader_.InjectFault(UsbCall::Create(), UsbFault::Fail(STATUS_DEVICE_NOT_READY));
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Open(u"\\0", &status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);
    EXPECT_NE(Open(u"\\0"), nullptr);
    EXPECT_EQ(reader_.State().openFiles, 2u);
}

// ---- Unplug and removal ----

TEST_F(UsbReaderTest, UnpluggedReaderFailsEveryCallAndEndsWaitingReadsAtOnce)
{
    for (const NTSTATUS gone : {STATUS_DEVICE_NOT_CONNECTED, STATUS_DELETE_PENDING})
    {
        SCOPED_TRACE(gone);
        ASSERT_EQ(SetTimeout(file_, sim::kLowerInfiniteTimeout), STATUS_SUCCESS);
        Reply read{};
        machine::ThreadObject* thread = Start([&] { read = Read(file_); });
        machine::Sleep100ns(Ms(7));
        reader_.SetUnplugged(true, gone);
        Join(thread);
        EXPECT_EQ(read.status, gone);
        EXPECT_EQ(read.elapsed, Ms(7));

        EXPECT_EQ(Write(file_, kGetFirmwareVersion).status, gone);
        EXPECT_EQ(Control(file_, sim::kLowerGetVersion, {}, 4).status, gone);
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(Open(u"\\0", &status), nullptr);
        EXPECT_EQ(status, gone);

        reader_.SetUnplugged(false);
        EXPECT_EQ(Control(file_, sim::kLowerGetVersion, {}, 4).status, STATUS_SUCCESS);
    }
    EXPECT_TRUE(reader_.Chip().HostWrites().empty());
}

TEST_F(UsbReaderTest, SurpriseRemovalEndsWaitingReadsWithDeletePending)
{
    ASSERT_EQ(SetTimeout(file_, sim::kLowerInfiniteTimeout), STATUS_SUCCESS);
    Reply read{};
    machine::ThreadObject* thread = Start([&] { read = Read(file_); });
    machine::Sleep100ns(Ms(3));
    const machine::pnp::Report report = machine::pnp::SurpriseRemove(device_);
    EXPECT_TRUE(report.ok()) << report.Describe();
    Join(thread);
    EXPECT_EQ(read.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(read.elapsed, Ms(3));
    EXPECT_EQ(Write(file_, kGetFirmwareVersion).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Control(file_, sim::kLowerGetVersion, {}, 4).status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(reader_.State().surpriseRemoved);

    const auto pnp = reader_.Requests(UsbRequestKind::Pnp);
    ASSERT_FALSE(pnp.empty());
    EXPECT_EQ(pnp.back().code, IRP_MN_SURPRISE_REMOVAL);
}

// ---- Power ----

TEST_F(UsbReaderTest, PowerAndWmiRequestsAreRecordedAndPassedDown)
{
    machine::pnp::Report report =
        machine::pnp::SetPower(device_, machine::pnp::SystemPower::Sleeping3, machine::pnp::PowerAction::Sleep);
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(reader_.State().devicePower, PowerDeviceD3);
    EXPECT_EQ(reader_.State().systemPower, PowerSystemSleeping3);
    report = machine::pnp::ResumePower(device_);
    ASSERT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(reader_.State().devicePower, PowerDeviceD0);

    const auto power = reader_.Requests(UsbRequestKind::Power);
    ASSERT_EQ(power.size(), 4u);
    EXPECT_EQ(power[0].code, IRP_MN_SET_POWER);
    EXPECT_EQ(power[0].powerType, SystemPowerState);
    EXPECT_EQ(power[0].powerState, uint32_t(PowerSystemSleeping3));
    EXPECT_EQ(power[0].powerAction, PowerActionSleep);
    EXPECT_EQ(power[1].powerType, DevicePowerState);
    EXPECT_EQ(power[1].powerState, uint32_t(PowerDeviceD3));
    EXPECT_EQ(power[1].powerAction, PowerActionSleep);
    EXPECT_EQ(power[3].powerState, uint32_t(PowerDeviceD0));

    machine::pnp::WmiRequest wmi;
    wmi.minorFunction = IRP_MN_QUERY_ALL_DATA;
    machine::pnp::SystemControl(device_, wmi);
    const auto system = reader_.Requests(UsbRequestKind::SystemControl);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].code, IRP_MN_QUERY_ALL_DATA);
}

} // namespace

// The chip's own time for a command as the host sees it through the simulated USB reader: an answer the chip has to
// wait for (a silent card, a silent peer) becomes readable only after that wait, on top of the link's own times.
#include "sim/usb/usb_reader.h"

#include "common/chip_command_set.h"
#include "host_frames.h"
#include "host_test.h"
#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/pnp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using simtest::Extended;

const char16_t kInstancePath[] = u"USB\\VID_1209&PID_7E57\\SIMCHIPTIME";

class ReaderChipTimingTest : public HostTest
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
        std::u16string path;
        for (const auto& info : machine::io::Interfaces(&sim::kUsbReaderInterfaceGuid, true))
            if (info.instancePath == kInstancePath)
                path = info.devicePath;
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(machine::io::OpenFile(path + u"\\+filter", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, 3, false, &file_),
                  STATUS_SUCCESS);
        Bytes timeout = {0xE8, 0x03, 0x00, 0x00}; // 1 s
        machine::io::Request request;
        request.majorFunction = IRP_MJ_DEVICE_CONTROL;
        request.ioControlCode = sim::kLowerSetTimeout;
        request.inputBuffer = timeout.data();
        request.inputLength = static_cast<uint32_t>(timeout.size());
        ASSERT_EQ(machine::io::Call(file_, request).status, STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (file_ != nullptr)
            machine::io::ReleaseFile(file_);
        if (device_ != nullptr)
        {
            EXPECT_TRUE(machine::pnp::RemoveDevice(device_).ok());
        }
        if (machine::pnp::Driver* driver = machine::pnp::FindDriver(sim::kUsbReaderServiceName))
        {
            EXPECT_TRUE(machine::pnp::UnloadDriver(driver).ok());
        }
    }

    void Write(Bytes bytes)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_WRITE;
        request.inputBuffer = bytes.data();
        request.inputLength = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(machine::io::Call(file_, request).status, STATUS_SUCCESS);
    }

    Bytes Read()
    {
        Bytes buffer(800);
        machine::io::Request request;
        request.majorFunction = IRP_MJ_READ;
        request.outputBuffer = buffer.data();
        request.outputLength = static_cast<uint32_t>(buffer.size());
        const machine::io::Result result = machine::io::Call(file_, request);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        buffer.resize(NT_SUCCESS(result.status) ? result.information : 0);
        return buffer;
    }

    // Sends a command and reads acknowledgement and answer; returns the answer and when it arrived after the write.
    std::pair<Bytes, int64_t> Exchange(const Bytes& frame)
    {
        Write(frame);
        const int64_t written = machine::Now();
        EXPECT_EQ(Read(), (Bytes{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
        Bytes answer = Read();
        return {answer, machine::Now() - written};
    }

    sim::UsbReader reader_;
    machine::pnp::Device* device_ = nullptr;
    void* file_ = nullptr;
};

TEST_F(ReaderChipTimingTest, SilentCardAnswerWaitsOutTheCardTimeOut)
{
    const sim::UsbTiming timing = reader_.Config().timing;
    const Bytes silent = Extended({0xD7, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00});

    // 10 ms of listening, after the chip's 1 ms of processing and before the answer's own transfer.
    const auto [answer, elapsed] = Exchange(Extended({0xD6, CHIPCMD_RF_COMMUNICATE, 0x64, 0x00, 0x26}));
    EXPECT_EQ(answer, silent);
    EXPECT_EQ(elapsed, timing.processingTime + Ms(10) + timing.TransferTime(silent.size()));

    // A command the chip answers from its state costs the processing time alone.
    const Bytes fieldOn = Extended({0xD7, 0x07, 0x00});
    const auto [switched, switchTime] = Exchange(Extended({0xD6, CHIPCMD_SWITCH_RF, 0x01}));
    EXPECT_EQ(switched, fieldOn);
    EXPECT_EQ(switchTime, timing.processingTime + timing.TransferTime(fieldOn.size()));
}

TEST_F(ReaderChipTimingTest, TargetResumeAnswerComesAloneAfterTheReceiveTimeOut)
{
    const sim::UsbTiming timing = reader_.Config().timing;
    Exchange(Extended({0xD6, CHIPCMD_TARGET_SET_RF, 0x09, 0x0B}));

    Bytes exchange = {0xD6, CHIPCMD_TARGET_COMMUNICATE, 0x00, 0x00, 0x00, 0x00};
    exchange.resize(exchange.size() + 27, 0x00);
    exchange.insert(exchange.end(), {0x32, 0x00}); // 5 ms
    const Bytes silentPeer = Extended({0xD7, 0x49, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00});
    const auto [answer, elapsed] = Exchange(Extended(exchange));
    EXPECT_EQ(answer, silentPeer);
    EXPECT_EQ(elapsed, timing.processingTime + Ms(5) + timing.TransferTime(silentPeer.size()));

    Write({0xFF});
    const int64_t written = machine::Now();
    EXPECT_EQ(Read(), silentPeer) << "no acknowledgement ahead of a resumed answer";
    EXPECT_EQ(machine::Now() - written, timing.processingTime + Ms(5) + timing.TransferTime(silentPeer.size()));
}

} // namespace

// The polling thread on a simulated reader: it polls at the configured interval once somebody watches for cards,
// hands the reader to waiting clients in turn, keeps the owner's hold, and refuses work while the device fails.
#include "usb_stack_fixture.h"

#include "core/admission.h"
#include "core/client_records.h"
#include "core/device_mutex.h"
#include "core/worker_power.h"

#include "common/ioctl_codes.h"
#include "machine/machine.h"
#include "sim/app/reader_app.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t kOk = 0;
constexpr uint32_t kAccessDenied = 5; // STATUS_DELETE_PENDING
constexpr uint32_t kNotReady = 21;    // STATUS_DEVICE_NOT_READY
constexpr uint32_t kBusy = 170; // STATUS_DEVICE_BUSY
constexpr uint32_t kSmartcardGetState = 0x310038;

class PollingThreadTest : public UsbStackTest
{
  protected:
    void SetUp() override
    {
        sim::UsbReaderConfig config;
        config.unitNumber = 3;
        reader_ = std::make_unique<sim::UsbReader>(config);
        context_ = PlugAndStart();
        ASSERT_NE(context_, nullptr) << report_.Describe();
        path_ = InterfacePath();
        ASSERT_FALSE(path_.empty());
    }

    void* OpenHostClient()
    {
        void* handle = app::Open(path_ + u"\\3").handle;
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(app::Control(handle, IOCTL_RW_RESET_CLIENT, {}, 0).error, kOk);
        return handle;
    }

    PDEVICE_CONTEXT context_ = nullptr;
    std::u16string path_;
};

TEST_F(PollingThreadTest, PollsAtTheConfiguredIntervalOnceTheSmartcardSideWatches)
{
    DRV_AcquireDeviceMutex(context_);
    const ULONG64 quiet = context_->worker.cardActivityTime;
    DRV_ReleaseDeviceMutex(context_);
    machine::Sleep100ns(Ms(3000));
    DRV_AcquireDeviceMutex(context_);
    EXPECT_EQ(context_->worker.cardActivityTime, quiet) << "nobody watches for cards: no poll";
    DRV_ReleaseDeviceMutex(context_);

    // The smart-card service's handle: the first smart-card request makes it the smart-card client.
    void* service = app::Open(path_).handle;
    ASSERT_NE(service, nullptr);
    app::Control(service, kSmartcardGetState, {}, 4);
    ASSERT_NE(context_->clientTable.clients[DRV_SMARTCARD_SLOT], nullptr);

    std::vector<ULONG64> stamps{quiet};
    for (int i = 0; i < 100; ++i)
    {
        machine::Sleep100ns(Ms(100));
        DRV_AcquireDeviceMutex(context_);
        const ULONG64 stamp = context_->worker.cardActivityTime;
        DRV_ReleaseDeviceMutex(context_);
        if (stamps.back() != stamp)
            stamps.push_back(stamp);
    }
    std::string gaps;
    for (size_t i = 1; i < stamps.size(); ++i)
        gaps += std::to_string((stamps[i] - stamps[i - 1]) / 10000) + " ";
    ASSERT_GE(stamps.size(), 6u) << gaps;
    // The interval runs from the end of one poll step to the start of the next; the step itself asks for every
    // technology in turn on the empty field, each request with the field switched on and off around it.
    constexpr ULONG kPollStepMs = 100;
    for (size_t i = 2; i < stamps.size(); ++i) // from the first poll of the new watcher on
    {
        const int64_t gap = static_cast<int64_t>(stamps[i] - stamps[i - 1]);
        const ULONG interval = ReadULongNoFence(&context_->worker.pollIntervalMs);
        EXPECT_GE(gap, Ms(interval));
        EXPECT_LE(gap, Ms(interval + kPollStepMs));
    }
    app::Close(service);
}

TEST_F(PollingThreadTest, OwnerShutsOutOtherClientsExclusiveRequestsButNotItsOwn)
{
    void* owner = OpenHostClient();
    ASSERT_EQ(app::Control(owner, IOCTL_RW_LOCK_READER, {}, 0).error, kOk);
    EXPECT_EQ(app::Control(owner, IOCTL_RW_RESET_READER, {}, 0).error, kOk) << "the owner's own exclusive work runs";

    machine::Process* process = machine::CreateProcess("other");
    uint32_t busy = ~0u;
    uint32_t writeError = ~0u;
    int64_t writeDone = 0;
    machine::ThreadObject* other = machine::StartThread(process, "other", [&] {
        void* handle = OpenHostClient();
        busy = app::Control(handle, IOCTL_RW_RESET_READER, {}, 0).error;
        writeError = app::Control(handle, IOCTL_RW_SET_RF_FIELD, {0}, 0).error;
        writeDone = machine::Now();
        app::Close(handle);
    });
    machine::Sleep100ns(Ms(1000));
    EXPECT_EQ(busy, kBusy) << "a reset of a client that does not own the reader is refused at once";
    EXPECT_EQ(writeDone, 0) << "the other client's field switch waits while the reader is owned";

    const int64_t unlocked = machine::Now();
    ASSERT_EQ(app::Control(owner, IOCTL_RW_UNLOCK_READER, {}, 0).error, kOk);
    machine::JoinThread(other);
    machine::ReleaseThread(other);
    EXPECT_GE(writeDone, unlocked);
    EXPECT_EQ(writeError, kOk) << "the field switch got its turn";
    app::Close(owner);
    machine::TerminateProcess(process);
}

TEST_F(PollingThreadTest, EachErrorLevelRefusesReaderWork)
{
    struct Case
    {
        ULONG level;
        uint32_t expected;
    };
    const Case cases[] = {{WRK_ERROR_HEALTHY, kOk},
                          {WRK_ERROR_POLL_STATE, kNotReady},
                          {WRK_ERROR_NOT_READY, kNotReady},
                          {WRK_ERROR_REMOVED, kAccessDenied}};
    void* owner = OpenHostClient();
    ASSERT_EQ(app::Control(owner, IOCTL_RW_LOCK_READER, {}, 0).error, kOk);
    for (const Case& c : cases)
    {
        WriteULongNoFence(&context_->power.errorLevel, c.level);
        EXPECT_EQ(app::Control(owner, IOCTL_RW_RESET_READER, {}, 0).error, c.expected) << "level " << c.level;
        EXPECT_EQ(app::Control(owner, IOCTL_RW_GET_CLIENT_STATE, {}, 4).error, kOk)
            << "reading the driver's own state needs no reader, level " << c.level;
    }
    WriteULongNoFence(&context_->power.errorLevel, WRK_ERROR_HEALTHY);
    app::Close(owner);
}

} // namespace

// The device's life on a simulated reader: what prepare hardware learns of the reader, how it fails, a restart
// after release of the hardware, and removal with and without warning.
#include "usb_stack_fixture.h"

#include "core/device_pnp.h"
#include "core/worker_power.h"

#include "machine/pool.h"

#include <algorithm>
#include <vector>

namespace
{

// Adds questions about the simulated reader's request log. The tests use them to tell what the
// driver sent down, apart from what its context claims.
class DeviceLifeTest : public UsbStackTest
{
  protected:
    // Counts the control requests with this code that are in the log now. A new reader or
    // ClearRequests starts the count afresh. The list is held in a local because both iterators
    // must come from the same container.
    size_t Controls(uint32_t code) const
    {
        const auto controls = reader_->Requests(sim::UsbRequestKind::Control);
        return std::count_if(controls.begin(), controls.end(),
                             [code](const sim::UsbRequestRecord& r) { return r.code == code; });
    }

    // The file object of the polling thread's private open, and whether the lower driver saw it closed.
    PFILE_OBJECT PrivateFile() const
    {
        for (const sim::UsbRequestRecord& r : reader_->Requests(sim::UsbRequestKind::Create))
            if (r.privateOpen && NT_SUCCESS(r.status))
                return r.fileObject;
        // Null means that no private open has succeeded, so callers assert on the result before
        // they look for its close.
        return nullptr;
    }

    // The pointer is only compared with the logged ones and never followed, so the question can
    // still be asked after the file object itself is gone.
    bool ClosedBelow(PFILE_OBJECT file) const
    {
        const auto closes = reader_->Requests(sim::UsbRequestKind::Close);
        return std::any_of(closes.begin(), closes.end(),
                           [file](const sim::UsbRequestRecord& r) { return r.fileObject == file; });
    }
};

TEST_F(DeviceLifeTest, SenseConfigurationComesFromTheLowerDriverOrDefaults)
{
    struct Case
    {
        const char* what;
        bool answers;
        UCHAR supported;
        ULONG idleMs, powerState;
    };
    // The reader is configured with 1, 5000 and 2 in both cases. The second row's 0, 60000 and 3
    // therefore cannot come from the reader and must be the driver's defaults.
    const Case cases[] = {
        {"answered", true, 1, 5000, 2},
        {"not answered", false, 0, 60000, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim::UsbReaderConfig config;
        config.senseSupported = 1;
        config.senseIdleMs = 5000;
        config.senseSleepState = 2;
        reader_ = std::make_unique<sim::UsbReader>(config);
        // The fault has to be set before PlugAndStart, since the sense configuration is asked for
        // during the start.
        if (!c.answers)
            reader_->InjectFault(sim::UsbCall::Control(sim::kLowerGetSenseConfig),
                                 sim::UsbFault::Fail(STATUS_INVALID_DEVICE_REQUEST));
        PDEVICE_CONTEXT context = PlugAndStart();
        ASSERT_NE(context, nullptr) << report_.Describe();
        EXPECT_EQ(context->power.senseSupported, c.supported);
        EXPECT_EQ(context->power.senseIdleMs, c.idleMs);
        EXPECT_EQ(context->power.sensePowerState, c.powerState);
        TearDown();
    }
}

TEST_F(DeviceLifeTest, FirmwareVersionIsPutOnOneScale)
{
    struct Case
    {
        USHORT chipId, version;
        LONG normalized;
    };
    // Raised versions move up by one hex digit, so 0x0150 becomes 0x1500. The rows for chip 5 show
    // the edges: 0x0199 is raised, while 0x0100 and 0x019A stay as they are. The chip matters too,
    // as 0x0210 becomes 0x2100 on chip 6 but stays 0x0210 on chip 3.
    const Case cases[] = {
        {3, 0x0150, 0x1500}, {3, 0x0210, 0x0210}, {6, 0x0210, 0x2100}, {6, 0x0150, 0x1500}, {9, 0x0800, 0x8000},
        {0, 0x0101, 0x1010}, {5, 0x0199, 0x1990}, {5, 0x0100, 0x0100}, {5, 0x019A, 0x019A}, {0, 0x0000, 0x0000},
    };
    // The function needs no device, so the whole table runs on it directly. Only three rows are
    // then repeated through a real start.
    for (const Case& c : cases)
        EXPECT_EQ(DRV_NormalizeFirmwareVersion(c.chipId, c.version), c.normalized)
            << "chip " << c.chipId << " version " << std::hex << c.version;

    // Prepare hardware reads the identity once and keeps the value.
    for (const Case& c : {cases[0], cases[1], cases[2]})
    {
        SCOPED_TRACE(testing::Message() << "chip " << c.chipId << " version " << std::hex << c.version);
        sim::ChipIdentity identity;
        identity.chipId = c.chipId;
        identity.firmwareVersion = c.version;
        // The identity belongs to the reader and is read during the start, so each case needs a
        // new reader that carries it from the beginning.
        reader_ = std::make_unique<sim::UsbReader>(sim::UsbReaderConfig{}, identity);
        PDEVICE_CONTEXT context = PlugAndStart();
        ASSERT_NE(context, nullptr) << report_.Describe();
        EXPECT_EQ(context->firmware.chipId, c.chipId);
        EXPECT_EQ(context->firmware.firmwareVersion, c.version);
        EXPECT_EQ(context->firmware.normalizedFirmware, c.normalized);
        EXPECT_EQ(context->firmware.commandTypeAnswer, 2);
        TearDown();
    }
}

// Device add succeeds in each case and the injected fault strikes only at the start. The start
// must hand on the lower driver's status unchanged, and the half-prepared device must still be
// removable without a wait or a leak.
TEST_F(DeviceLifeTest, PrepareHardwareThatFailsLeavesADeviceThatCanBeRemoved)
{
    struct Case
    {
        uint32_t code;
        NTSTATUS status;
    };
    const Case cases[] = {
        {sim::kLowerGetUnitNumber, STATUS_IO_DEVICE_ERROR},
        {sim::kLowerGetDeviceFlags, STATUS_UNSUCCESSFUL},
        {sim::kLowerGetDeviceFlags, STATUS_DEVICE_NOT_READY},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << "code " << c.code << " status " << c.status);
        reader_ = std::make_unique<sim::UsbReader>();
        reader_->InjectFault(sim::UsbCall::Control(c.code), sim::UsbFault::Fail(c.status));
        InstallParameters();
        PDEVICE_CONTEXT context = Plug();
        ASSERT_NE(context, nullptr) << report_.Describe();
        const machine::pnp::Report start = machine::pnp::StartDevice(device_);
        EXPECT_EQ(start.status, c.status) << start.Describe();
        EXPECT_EQ(context->worker.pollingThread, nullptr) << "no thread before the identity is known";
        EXPECT_EQ(reader_->State().privateOpens, 0u);
        EXPECT_EQ(context->inFlightCount, 1) << "only the device's own reference is left";

        // No polling thread was started, so removal has nothing to wait for. A wait for a thread
        // that never existed would show up as time passed on the machine's clock.
        const int64_t before = machine::Now();
        const machine::pnp::Report removal = machine::pnp::RemoveDevice(device_);
        // The device no longer exists after the removal, so the member is cleared before other
        // code can use it.
        device_ = nullptr;
        EXPECT_TRUE(removal.ok()) << removal.Describe();
        EXPECT_LT(machine::Now() - before, Ms(1000));
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), 0u) << machine::pool::Describe();
    }
}

// Stops the device, checks that the private handle is closed and the context marked gone, then
// starts the same device again. The context pointer stays valid throughout, because a stop does
// not delete the device object.
TEST_F(DeviceLifeTest, ReleaseClosesThePrivateHandleAndASecondStartBringsItAllBack)
{
    PDEVICE_CONTEXT context = PlugAndStart();
    ASSERT_NE(context, nullptr) << report_.Describe();
    // Taken before the stop, so that the close seen later can be matched to this very open and not
    // just to some close.
    PFILE_OBJECT first = PrivateFile();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Controls(sim::kLowerGetUnitNumber), 1u);

    const machine::pnp::Report stop = machine::pnp::SendPnp(device_, IRP_MN_STOP_DEVICE);
    ASSERT_TRUE(stop.ok()) << stop.Describe();
    EXPECT_EQ(context->gone, 1);
    EXPECT_EQ(WRK_GetErrorStatus(context), STATUS_DELETE_PENDING);
    EXPECT_NE(KeReadStateEvent(&context->removalEvent), 0);
    EXPECT_EQ(context->worker.lowerHandleOpen, 0);
    EXPECT_TRUE(ClosedBelow(first)) << "the private handle is closed while the lower driver is still there";
    EXPECT_EQ(reader_->State().privateOpens, 0u);

    // Empties the log so that the counts below belong to the second start alone. Without this the
    // unit number request would be counted twice, once for each start.
    reader_->ClearRequests();
    const machine::pnp::Report restart = machine::pnp::StartDevice(device_);
    ASSERT_TRUE(restart.ok()) << restart.Describe();
    EXPECT_EQ(context->gone, 0);
    EXPECT_EQ(Controls(sim::kLowerGetUnitNumber), 1u) << "the identity is read again";
    EXPECT_NE(context->worker.pollingThread, nullptr);
    EXPECT_EQ(context->worker.lowerHandleOpen, 1);
    EXPECT_EQ(reader_->State().privateOpens, 1u);
    // The identity is already read when StartDevice returns, but the start-up requests and the
    // error status are judged only after Settle.
    Settle(context);
    EXPECT_NE(Controls(sim::kLowerGetFlags), 0u) << "start-up runs again";
    EXPECT_EQ(WRK_GetErrorStatus(context), STATUS_SUCCESS) << "the restarted device serves requests again";
}

TEST_F(DeviceLifeTest, RemovalMarksTheDeviceGoneAndFreesEverything)
{
    // Both ways end in RemoveDevice, because a surprise removal is followed by a remove request
    // once the device can go.
    for (bool surprise : {false, true})
    {
        SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
        reader_ = std::make_unique<sim::UsbReader>();
        PDEVICE_CONTEXT context = PlugAndStart();
        ASSERT_NE(context, nullptr) << report_.Describe();
        PFILE_OBJECT privateFile = PrivateFile();
        ASSERT_NE(privateFile, nullptr);

        // The context can be examined only in this branch. After a surprise removal the device
        // object still exists, whereas RemoveDevice below deletes it together with its context.
        if (surprise)
        {
            const machine::pnp::Report report = machine::pnp::SurpriseRemove(device_);
            ASSERT_TRUE(report.ok()) << report.Describe();
            EXPECT_EQ(context->gone, 1);
            EXPECT_EQ(context->power.errorLevel, WRK_ERROR_REMOVED);
            EXPECT_NE(KeReadStateEvent(&context->removalEvent), 0);
            EXPECT_TRUE(ClosedBelow(privateFile));
        }
        const machine::pnp::Report removal = machine::pnp::RemoveDevice(device_);
        device_ = nullptr;
        EXPECT_TRUE(removal.ok()) << removal.Describe();
        EXPECT_TRUE(ClosedBelow(privateFile));
        // Counts all files open on the reader, not just the private one, so a handle of either
        // sort left behind would show.
        EXPECT_EQ(reader_->State().openFiles, 0u);
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), 0u) << machine::pool::Describe();
    }
}

} // namespace

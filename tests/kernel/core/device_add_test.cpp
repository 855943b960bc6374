// Device add, the device context and WMI preprocessing of the USB reader driver on a simulated reader.
#include "usb_stack_fixture.h"

#include "core/util.h"

namespace
{

using DeviceAddTest = UsbStackTest;

// Each case sets the Windows version, plugs in a fresh reader and compares what device add put
// into the context. On 10.0 the proximity mode is on next to the smart-card mode, on 6.1 only the
// smart-card mode is, and on 4.0 the add itself fails.
TEST_F(DeviceAddTest, PersonalitiesFollowTheWindowsRelease)
{
    struct Case
    {
        uint32_t major, minor;
        bool created;
        LONG osCode;
        UCHAR proximity;
    };
    const Case cases[] = {
        {10, 0, true, UTIL_OS_WIN8_OR_LATER, 1},
        {6, 1, true, UTIL_OS_WIN7, 0},
        {4, 0, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "Windows " << c.major << "." << c.minor);
        // The version has to be in place before Plug, because the release is judged while the
        // device is being added.
        machine::SetWindowsVersion(c.major, c.minor, 1000, 0);
        InstallParameters();
        reader_ = std::make_unique<sim::UsbReader>();
        PDEVICE_CONTEXT context = Plug();
        // A refused add leaves neither a context nor a device, so this case looks only at the
        // report and skips the TearDown below.
        if (!c.created)
        {
            EXPECT_EQ(context, nullptr);
            EXPECT_EQ(device_, nullptr);
            EXPECT_EQ(report_.status, STATUS_NOT_SUPPORTED) << report_.Describe();
            continue;
        }
        ASSERT_NE(context, nullptr) << report_.Describe();
        EXPECT_EQ(context->osVersionCode, c.osCode);
        EXPECT_EQ(ReadUCharNoFence(&context->proximity.proximityMode), c.proximity);
        EXPECT_EQ(ReadUCharNoFence(&context->pcsc.smartcardMode), 1);
        // Takes the device down so that the next case plugs into an empty machine. GoogleTest
        // calls TearDown again after the test body, so it has to cope with being called twice.
        TearDown();
    }
}

TEST_F(DeviceAddTest, ContextIsSetUpAndTheStackOneDeeper)
{
    InstallParameters();
    PDEVICE_CONTEXT context = Plug();
    ASSERT_NE(context, nullptr) << report_.Describe();

    EXPECT_EQ(context->unitNumber, DRV_UNIT_NUMBER_UNKNOWN) << "no unit number before prepare hardware";
    EXPECT_EQ(context->deviceObject, machine::pnp::TopOfStack(device_));
    EXPECT_EQ(context->attachedDevice, reader_->FunctionDevice());
    EXPECT_EQ(context->physicalDevice, machine::pnp::PhysicalDeviceObject(device_));
    EXPECT_NE(context->defaultQueue, nullptr);
    EXPECT_NE(context->commandWaitLock, nullptr);
    EXPECT_EQ(context->deviceObject->DeviceType, static_cast<ULONG>(FILE_DEVICE_SMARTCARD));
    EXPECT_TRUE(context->deviceObject->Flags & DO_DIRECT_IO);
    // For example, a lower stack size of 1 must give 3 here.
    EXPECT_EQ(context->deviceObject->StackSize, context->attachedDevice->StackSize + 2)
        << "one location for the filter and one more for the smart-card library";
    EXPECT_EQ(context->inFlightCount, 1) << "the device's own in-flight reference";
    EXPECT_EQ(context->stopping, 0);
    EXPECT_EQ(context->gone, 0);
    // Both events must start unsignalled, or a wait on them would return at once.
    EXPECT_EQ(KeReadStateEvent(&context->drainEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&context->removalEvent), 0);
    EXPECT_EQ(context->config.Timeout001, 1000u);
    EXPECT_EQ(context->config.Timeout005, 20000u);

    ASSERT_TRUE(machine::pnp::StartDevice(device_).ok());
    EXPECT_NE(context->unitNumber, DRV_UNIT_NUMBER_UNKNOWN);
}

// InstallParameters is left out on purpose. Add and start must both still succeed, and only the
// smart-card mode stays 0, where the installed settings give 1.
TEST_F(DeviceAddTest, UnreadableSettingsLeaveTheDeviceUpWithoutThePcscPersonality)
{
    // No Parameters key under the service key.
    PDEVICE_CONTEXT context = Plug();
    ASSERT_NE(context, nullptr) << report_.Describe();
    EXPECT_EQ(ReadUCharNoFence(&context->pcsc.smartcardMode), 0);
    EXPECT_TRUE(machine::pnp::StartDevice(device_).ok());
}

TEST_F(DeviceAddTest, WmiRequestRestartsAStoppedQueueAndAChangeMarksTheSenseStatus)
{
    struct Case
    {
        uint8_t minor;
        UCHAR senseRefresh;
    };
    const Case cases[] = {
        {IRP_MN_QUERY_ALL_DATA, 0},
        {IRP_MN_CHANGE_SINGLE_INSTANCE, 1},
        {IRP_MN_CHANGE_SINGLE_ITEM, 1},
    };
    PDEVICE_CONTEXT context = PlugAndStart();
    ASSERT_NE(context, nullptr) << report_.Describe();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "minor " << int(c.minor));
        // The device is shared by all cases, so the mark is cleared each time. Otherwise the
        // second change request would pass on the 1 left by the first.
        context->power.senseRefresh = 0;
        WdfIoQueueStopSynchronously(context->defaultQueue);
        // Proves that the queue really stopped. Without this, the ready check after the request
        // could pass although the request had restarted nothing.
        ASSERT_TRUE(WDF_IO_QUEUE_STOPPED(WdfIoQueueGetState(context->defaultQueue, nullptr, nullptr)));
        machine::pnp::WmiRequest request;
        request.minorFunction = c.minor;
        machine::pnp::SystemControl(device_, request);
        EXPECT_TRUE(WDF_IO_QUEUE_READY(WdfIoQueueGetState(context->defaultQueue, nullptr, nullptr)));
        EXPECT_EQ(context->power.senseRefresh, c.senseRefresh);
    }
}

} // namespace

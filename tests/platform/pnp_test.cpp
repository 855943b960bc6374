// The PnP manager driving the test drivers' stack through a device's life, a filter loaded as a module, WMI, and
// what it reports when a driver leaves something behind.
#include "support/device_stack.h"

#include "wdm.h"

#include "machine/pnp.h"
#include "machine/registry.h"

#include <string>
#include <vector>

namespace
{

using PnpTest = DeviceStackTest;

std::vector<std::string> Expect(std::initializer_list<const char*> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

TEST_F(PnpTest, DeviceLifeReachesEachDriverInStackOrder)
{
    const std::u16string hardwareKey = machine::pnp::HardwareKeyPath(kInstancePath);
    machine::TheRegistry().CreateKey(hardwareKey);
    machine::TheRegistry().SetDword(hardwareKey, u"TestValue", 42);

    Create();
    EXPECT_EQ(testdrv::TakeLog(),
              Expect({"tlower DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\tlower",
                      "tfilter DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\tfilter",
                      "tlower AddDevice", "tfilter AddDevice"}));
    EXPECT_EQ(machine::TheRegistry().GetString(u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
                                                   std::u16string(kInstancePath),
                                               u"Service"),
              u"tlower");

    struct Step
    {
        const char* name;
        machine::pnp::Report (*run)(machine::pnp::Device*);
        std::vector<std::string> log;
    };
    const Step steps[] = {
        {"start", machine::pnp::StartDevice,
         Expect({"tfilter PNP START_DEVICE", "tlower PNP START_DEVICE", "tfilter registry TestValue=42"})},
        {"hibernate",
         [](machine::pnp::Device* device) {
             return machine::pnp::SetPower(device, machine::pnp::SystemPower::Hibernate,
                                           machine::pnp::PowerAction::Hibernate);
         },
         Expect({"tfilter POWER SET_POWER S4 action=3", "tlower POWER SET_POWER S4 action=3",
                 "tfilter POWER SET_POWER D3 action=3", "tlower POWER SET_POWER D3 action=3"})},
        {"resume", machine::pnp::ResumePower,
         Expect({"tfilter POWER SET_POWER S0 action=0", "tlower POWER SET_POWER S0 action=0",
                 "tfilter POWER SET_POWER D0 action=0", "tlower POWER SET_POWER D0 action=0"})},
        {"surprise removal", machine::pnp::SurpriseRemove,
         Expect({"tfilter PNP SURPRISE_REMOVAL", "tlower PNP SURPRISE_REMOVAL"})},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        const machine::pnp::Report report = step.run(device_);
        EXPECT_TRUE(report.ok()) << report.Describe();
        EXPECT_EQ(testdrv::TakeLog(), step.log);
    }
    Remove();
    EXPECT_EQ(testdrv::TakeLog(), Expect({"tfilter PNP REMOVE_DEVICE", "tlower PNP REMOVE_DEVICE"}));
    for (const char16_t* name : {u"tfilter", u"tlower"})
    {
        const machine::pnp::Report report = machine::pnp::UnloadDriver(machine::pnp::FindDriver(name));
        EXPECT_TRUE(report.ok()) << report.Describe();
    }
    EXPECT_EQ(testdrv::TakeLog(), Expect({"tfilter Unload", "tlower Unload"}));
}

TEST_F(PnpTest, RemovalReportsPoolTheDriverLeftBehind)
{
    CreateAndStart();
    testdrv::TheKnobs().leakAtRemove = true;
    const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
    device_ = nullptr;
    EXPECT_FALSE(report.ok());
    ASSERT_EQ(report.leaks.size(), 1u) << report.Describe();
    EXPECT_EQ(report.leaks[0].tag, testdrv::kLowerTag);
    EXPECT_EQ(report.leaks[0].blocks, 1u);
    EXPECT_NE(report.Describe().find("pool leak: tag 'TLow'"), std::string::npos);
    ExFreePoolWithTag(testdrv::TakeLeakedBlock(), testdrv::kLowerTag);
}

TEST_F(PnpTest, UnloadRefusesADriverWithDevicesAndReportsItsPool)
{
    CreateAndStart();
    machine::pnp::Driver* lower = machine::pnp::FindDriver(u"tlower");
    machine::pnp::Report refused = machine::pnp::UnloadDriver(lower);
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.Describe().find("still has devices"), std::string::npos);
    Remove();
    void* kept = ExAllocatePoolWithTag(NonPagedPoolNx, 8, testdrv::kLowerTag); // as if the driver kept it
    const machine::pnp::Report report = machine::pnp::UnloadDriver(lower);
    ASSERT_EQ(report.leaks.size(), 1u) << report.Describe();
    EXPECT_EQ(report.leaks[0].blocks, 1u);
    ExFreePoolWithTag(kept, testdrv::kLowerTag);
}

TEST_F(PnpTest, FilterLoadedAsAModuleSitsInTheStack)
{
    machine::pnp::DeviceConfig config = testdrv::DeviceConfigFor(kInstancePath);
    config.upperFilters = {machine::pnp::DriverImage{u"tmodule", nullptr, TEST_MODULE_FILTER_PATH, {}}};
    Create(config);
    ASSERT_TRUE(machine::pnp::StartDevice(device_).ok());
    EXPECT_EQ(testdrv::TakeLog(),
              Expect({"tlower DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\tlower",
                      "tmodule DriverEntry", "tlower AddDevice", "tmodule AddDevice", "tlower PNP START_DEVICE"}));

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(machine::pnp::PhysicalDeviceObject(device_));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    UCHAR in[1] = {41};
    UCHAR out[1] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(testdrv::kIoctlEcho, top, in, 1, out, 1, FALSE, &event, &status);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(out[0], 42);
    ObDereferenceObject(top);
    const std::string fromHere =
        "tlower IOCTL echo 1 from process " + std::to_string(machine::ProcessId(machine::CurrentProcess()));
    EXPECT_EQ(testdrv::TakeLog(), (std::vector<std::string>{"tmodule IOCTL", fromHere}));

    Remove();
    const machine::pnp::Report unloaded = machine::pnp::UnloadDriver(machine::pnp::FindDriver(u"tmodule"));
    EXPECT_TRUE(unloaded.ok()) << unloaded.Describe();
    EXPECT_EQ(testdrv::TakeLog(), Expect({"tmodule PNP REMOVE_DEVICE", "tlower PNP REMOVE_DEVICE", "tmodule Unload"}));
}

TEST_F(PnpTest, ModuleThatCannotBeLoadedIsReported)
{
    machine::pnp::Report report;
    EXPECT_EQ(machine::pnp::LoadDriver({u"tmissing", nullptr, "/nonexistent/tmissing.so", {}}, &report), nullptr);
    EXPECT_FALSE(report.ok());
    EXPECT_NE(report.Describe().find("cannot load /nonexistent/tmissing.so"), std::string::npos);
}

TEST_F(PnpTest, WmiRequestReachesTheRegisteredProvider)
{
    CreateAndStart();
    testdrv::TakeLog();
    PDEVICE_OBJECT lower = machine::pnp::PhysicalDeviceObject(device_)->AttachedDevice;
    EXPECT_TRUE(machine::pnp::IsWmiRegistered(lower));
    ULONG answer = 0;
    machine::pnp::WmiRequest request;
    request.minorFunction = IRP_MN_QUERY_SINGLE_INSTANCE;
    request.bufferSize = sizeof answer;
    request.buffer = &answer;
    const machine::pnp::Report report = machine::pnp::SystemControl(device_, request);
    EXPECT_TRUE(report.ok()) << report.Describe();
    EXPECT_EQ(report.information, sizeof answer);
    EXPECT_EQ(answer, 0x5157u);
    EXPECT_EQ(testdrv::TakeLog(), Expect({"tfilter WMI minor 1", "tlower WMI minor 1"}));
}

} // namespace

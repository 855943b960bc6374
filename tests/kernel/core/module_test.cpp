// The driver as it ships: a module loaded by the PnP manager through its DriverEntry, above the simulated reader,
// reached by an application through the reader's device interface.
#include "usb_stack_fixture.h"

#include "chip/chip_lower.h"
#include "core/io_routing.h"
#include "sim/app/reader_app.h"

#include <cstring>

namespace
{

class DriverModuleTest : public UsbStackTest
{
  protected:
    static machine::pnp::DeviceConfig ModuleConfig()
    {
        machine::pnp::DeviceConfig config = StackConfig();
        config.upperFilters[0].entry = nullptr;
        config.upperFilters[0].modulePath = MARLOKUSB_MODULE_PATH;
        return config;
    }

    static app::InterfaceId ReaderInterface()
    {
        app::InterfaceId id{};
        id.data1 = sim::kUsbReaderInterfaceGuid.Data1;
        id.data2 = sim::kUsbReaderInterfaceGuid.Data2;
        id.data3 = sim::kUsbReaderInterfaceGuid.Data3;
        std::memcpy(id.data4, sim::kUsbReaderInterfaceGuid.Data4, sizeof id.data4);
        return id;
    }
};

TEST_F(DriverModuleTest, LoadsAsAFilterAndPassesVendorCodesDown)
{
    InstallParameters();
    device_ = reader_->Plug(ModuleConfig(), &report_);
    ASSERT_NE(device_, nullptr) << report_.Describe();
    EXPECT_NE(machine::pnp::TopOfStack(device_), reader_->FunctionDevice()) << "the filter sits above the reader";
    report_ = machine::pnp::StartDevice(device_);
    ASSERT_TRUE(report_.ok()) << report_.Describe();

    const std::vector<std::u16string> paths = app::FindInterfaces(ReaderInterface());
    ASSERT_EQ(paths.size(), 1u);

    // A control handle: the filter keeps it, and the vendor code goes to the reader unchanged.
    const app::IoctlResult name =
        app::OpenAndControl(paths[0] + u"\\+ioctl", LOWER_IOCTL_GET_PRODUCT_NAME, {0, 0, 0, 0}, 64);
    ASSERT_TRUE(name.ok) << "error " << name.error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.output.data())), "Simulated USB NFC Reader");
    EXPECT_TRUE(DRV_IsVendorCode(LOWER_IOCTL_GET_PRODUCT_NAME));

    std::vector<sim::UsbRequestRecord> creates = reader_->Requests(sim::UsbRequestKind::Create);
    for (const sim::UsbRequestRecord& create : creates)
        EXPECT_NE(create.fileName, u"\\+ioctl") << "a control handle's create never reaches the reader";
}

TEST_F(DriverModuleTest, RemovalLeavesNoPoolOfTheDriver)
{
    InstallParameters();
    device_ = reader_->Plug(ModuleConfig(), &report_);
    ASSERT_NE(device_, nullptr) << report_.Describe();
    ASSERT_TRUE(machine::pnp::StartDevice(device_).ok());
    ASSERT_TRUE(machine::pnp::SurpriseRemove(device_).ok());
    report_ = machine::pnp::RemoveDevice(device_);
    device_ = nullptr;
    EXPECT_TRUE(report_.ok()) << report_.Describe();
}

} // namespace

// The kernel-mode side of the fixture: the simulated USB reader and the package's driver module above it.
#include "reader_machine.h"

#include "sim/usb/usb_reader.h"

ReaderMachineTest::ReaderMachineTest() = default;
ReaderMachineTest::~ReaderMachineTest() = default;

size_t ReaderMachineTest::PlugUsbReader(const UsbReaderSetup& setup)
{
    sim::UsbReaderConfig config;
    config.unitNumber = setup.unitNumber;
    config.deviceFlags = setup.deviceFlags;
    config.statusWord = setup.statusWord;
    config.productName = setup.productName;
    usbReaders_.push_back(std::make_unique<sim::UsbReader>(config));
    sim::InstallUsbDriverParameters(u"marlokusb");
    machine::pnp::DriverImage filter;
    filter.serviceName = u"marlokusb";
    filter.modulePath = MARLOKUSB_MODULE_PATH;
    filter.poolTags = {machine::pool::TagFromString("JrWW"), machine::pool::TagFromString("Smcl")};
    machine::pnp::DeviceConfig device = sim::UsbReaderDeviceConfig(filter);
    device.instancePath = NextInstance(u"USB\\VID_0A5C&PID_5800\\");
    device.driverVersion = setup.driverVersion;
    machine::pnp::Report report;
    machine::pnp::Device* node = usbReaders_.back()->Plug(device, &report);
    EXPECT_NE(node, nullptr) << report.Describe();
    return Start(node);
}

// A machine with the maker's readers plugged in as setup would find them: USB readers with the package's USB
// reader driver (the module as it ships) above the simulated reader, and readers of the maker's other drivers,
// each device node with the driver version setup recorded for it. Virtual time.
//
// Mode-neutral: the simulated USB reader is kernel-mode code, so its side lives in reader_machine.cpp.
#pragma once

#include "host_test.h"

#include "machine/pnp.h"
#include "machine/pool.h"
#include "machine/registry.h"
#include "sim/drivers/driver_image.h"
#include "sim/drivers/other_reader.h"

#include <memory>
#include <string>
#include <vector>

namespace sim
{
class UsbReader;
}

class ReaderMachineTest : public HostTest
{
  protected:
    ReaderMachineTest();
    ~ReaderMachineTest() override;

    void TearDown() override
    {
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
            if (*it != nullptr)
            {
                const machine::pnp::Report report = machine::pnp::RemoveDevice(*it);
                EXPECT_TRUE(report.ok()) << report.Describe();
            }
        devices_.clear();
    }

    struct UsbReaderSetup
    {
        uint32_t unitNumber = 0;
        uint32_t deviceFlags = 0xC010;
        uint16_t statusWord = 0x9000;
        std::string productName = "Dorvik USB Reader";
        std::u16string driverVersion = u"1.0.5.0";
    };

    // A USB reader with the package's driver above it, started. Returns its index in devices_.
    size_t PlugUsbReader(const UsbReaderSetup& setup);

    size_t PlugOtherReader(const sim::OtherReaderRecord& record, std::u16string driverVersion = u"2.3.0.1")
    {
        otherReaders_.push_back(std::make_unique<sim::OtherReader>(record));
        const std::u16string base = record.kind == sim::OtherReaderKind::PcCard ? u"PCMCIA\\NARV-PCCARD\\"
                                                                                 : u"USB\\VID_0A5C&PID_5700\\";
        machine::pnp::Report report;
        machine::pnp::Device* node = otherReaders_.back()->Plug(NextInstance(base), driverVersion, &report);
        EXPECT_NE(node, nullptr) << report.Describe();
        return Start(node);
    }

    // The reader unplugged: its device node removed.
    void Unplug(size_t index)
    {
        const machine::pnp::Report report = machine::pnp::RemoveDevice(devices_[index]);
        EXPECT_TRUE(report.ok()) << report.Describe();
        devices_[index] = nullptr;
    }

    std::u16string InstancePath(size_t index) const { return instances_[index]; }

    // The key of the device's software, where setup keeps its DriverVersion.
    static std::u16string SoftwareKeyOf(const std::u16string& instance)
    {
        const std::u16string enumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance;
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" +
               machine::TheRegistry().GetString(enumKey, u"Driver").value_or(u"");
    }

    std::vector<std::unique_ptr<sim::UsbReader>> usbReaders_;
    std::vector<std::unique_ptr<sim::OtherReader>> otherReaders_;
    std::vector<machine::pnp::Device*> devices_;
    std::vector<std::u16string> instances_;

  protected:
    std::u16string NextInstance(const std::u16string& base)
    {
        const std::u16string number = u"000" + std::u16string(1, char16_t(u'1' + instances_.size()));
        instances_.push_back(base + number);
        return instances_.back();
    }

    size_t Start(machine::pnp::Device* node)
    {
        devices_.push_back(node);
        if (node != nullptr)
        {
            const machine::pnp::Report report = machine::pnp::StartDevice(node);
            EXPECT_TRUE(report.ok()) << report.Describe();
            machine::Sleep100ns(Ms(200)); // the driver brings its reader up
        }
        return devices_.size() - 1;
    }
};

#include "demo.h"

#include "trace.h"

#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/pool.h"
#include "machine/registry.h"
#include "sim/app/reader_app.h"
#include "sim/usb/usb_reader.h"

#include <cstring>
#include <string>

namespace marlok
{
namespace
{

constexpr char16_t kDriverService[] = u"marlokusb";
constexpr uint32_t kDriverPoolTag = 'WWrJ';
constexpr uint32_t kProductNameCode = 0x222804; // a vendor code of the reader, passed down by the driver

std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

bool Step(bool ok, const std::string& what, const std::string& detail = {})
{
    Say((ok ? "" : "FAILED: ") + what + (detail.empty() ? "" : ": " + detail));
    return ok;
}

} // namespace

int RunDemo(bool trace)
{
    machine::MachineOptions options;
    options.mainProcessName = "marlok";
    machine::Machine host(options);
    Say("host machine booted in virtual time");

    machine::TheRegistry().CreateKey(machine::pnp::ServiceKeyPath(kDriverService) + u"\\Parameters");
    sim::UsbReader reader;
    if (trace)
        reader.Chip().SetFrameObserver(HostFrameTracer());
    machine::pnp::DeviceConfig config;
    config.instancePath = u"USB\\VID_0A5C&PID_5800\\0001";
    config.hardwareIds = {u"USB\\VID_0A5C&PID_5800"};
    machine::pnp::DriverImage driver;
    driver.serviceName = kDriverService;
    driver.modulePath = MARLOKUSB_MODULE_PATH;
    driver.poolTags = {kDriverPoolTag};
    config.upperFilters.push_back(driver);

    machine::pnp::Report report;
    machine::pnp::Device* device = reader.Plug(config, &report);
    if (!Step(device != nullptr, "simulated USB reader plugged in, driver loaded as its upper filter",
              device != nullptr ? "" : report.Describe()))
        return 1;
    report = machine::pnp::StartDevice(device);
    if (!Step(report.ok(), "device started", report.ok() ? "" : report.Describe()))
        return 1;

    const std::vector<std::u16string> readers = app::FindInterfaces(sim::UsbReaderInterfaceId());
    bool ok = Step(readers.size() == 1, "application found the reader",
                   readers.empty() ? "no interface" : Narrow(readers[0]));
    if (ok)
    {
        const app::IoctlResult name = app::OpenAndControl(readers[0] + u"\\+ioctl", kProductNameCode, {0, 0, 0, 0}, 64);
        ok = Step(name.ok, "application asked the reader for its product name through the driver",
                  name.ok ? "\"" + std::string(reinterpret_cast<const char*>(name.output.data())) + "\""
                          : "error " + std::to_string(name.error));
    }

    report = machine::pnp::RemoveDevice(device);
    ok = Step(report.ok(), "reader removed", report.ok() ? "" : report.Describe()) && ok;
    ok = Step(machine::pool::OutstandingCount(kDriverPoolTag) == 0, "pool of the driver", machine::pool::Describe()) &&
         ok;
    return ok ? 0 : 1;
}

} // namespace marlok

// The Bluetooth LE reader driver as applications meet it: the driver host loads marlokble (linked in, or the
// module itself) for the readers' device, and applications in processes of their own open the device interface's
// path with a reader index, write host frames, read answers, send I/O controls and register for the device's
// events.
#pragma once

#include "ble_fixture.h"
#include "fake_raw_device.h"

#include "ble/umdf_contexts.h"
#include "ble/umdf_driver.h"
#include "sim/app/ble_app.h"
#include "sim/app/reader_app.h"

#include "common/chip_frame.h"
#include "common/rw_command_set.h"
#include "machine/registry.h"
#include "um/umdf_host.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr char16_t kBleParameters[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\marlokble\\Parameters";
inline constexpr char16_t kBleInstance[] = u"BTHENUM\\MARLOK_BLE_READERS\\0001";
inline const Bytes kHostValue = {0x10, 0x20, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};

// A process of its own whose threads run one body at a time; its handles stay open between bodies.
class AppProcess
{
  public:
    explicit AppProcess(const std::string& name) : process_(machine::CreateProcess(name)) {}
    ~AppProcess() { machine::TerminateProcess(process_); }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    void Run(const std::function<void()>& body)
    {
        machine::ThreadObject* thread = machine::StartThread(process_, "app", body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    machine::Process* Process() const { return process_; }

  private:
    machine::Process* process_;
};

using app::ble::DeviceEvents;
using app::ble::HostFrame;
using app::ble::ReaderFile;

class BleDriverTest : public BleTest
{
  protected:
    void SetUp() override { machine::TheRegistry().CreateKey(kBleParameters); }
    void TearDown() override
    {
        if (device_ != nullptr)
            Unplug();
    }

    // The driver's device with the readers paired now; the module itself when a path is given.
    void Plug(const std::string& modulePath = {})
    {
        umdf::DeviceConfig config;
        config.serviceName = u"marlokble";
        config.instancePath = kBleInstance;
        config.modulePath = modulePath;
        config.getClassObject = modulePath.empty() ? BleDriverGetClassObject : nullptr;
        config.driverClass = CLSID_BleReaderDriver;
        machine::pnp::Report report;
        device_ = umdf::AddDevice(config, &report);
        ASSERT_NE(device_, nullptr) << report.Describe();
        const std::vector<std::u16string> paths = app::FindInterfaces(app::ble::ReaderInterface());
        ASSERT_EQ(paths.size(), 1u);
        path_ = paths[0];
    }
    machine::pnp::Report Unplug()
    {
        umdf::SurpriseRemoveDevice(device_);
        machine::pnp::Report report = umdf::RemoveDevice(device_);
        device_ = nullptr;
        return report;
    }
    app::OpenResult Open(const std::u16string& name, uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE)
    {
        return app::Open(path_ + name, share);
    }

    umdf::Device* device_ = nullptr;
    std::u16string path_;
};

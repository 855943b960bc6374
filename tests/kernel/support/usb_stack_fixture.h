// The USB reader driver as an upper filter on a simulated USB reader, loaded through its entry point by the PnP
// manager, in virtual time.
#pragma once

#include "host_test.h"

#include "core/device_context.h"
#include "core/driver.h"
#include "core/worker.h"

#include "machine/os_config.h"
#include "machine/pnp.h"
#include "machine/registry.h"
#include "sim/app/reader_app.h"
#include "sim/usb/usb_reader.h"

#include <cstring>

#include <memory>

inline constexpr char16_t kFilterService[] = u"marlokusb";
inline constexpr const char16_t* kReaderInstance = sim::kUsbReaderInstancePath;
inline constexpr ULONG kSmartcardLibraryPoolTag = 'lcmS'; // "Smcl"

class UsbStackTest : public HostTest
{
  protected:
    void TearDown() override
    {
        if (device_ != nullptr)
        {
            const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
            EXPECT_TRUE(report.ok()) << report.Describe();
            device_ = nullptr;
        }
    }

    // Creates the service's Parameters key with the provisioned register keys, as installation does; without it
    // the driver runs without its PC/SC personality and without the chip's access values.
    static void InstallParameters() { sim::InstallUsbDriverParameters(kFilterService); }

    static machine::pnp::DeviceConfig StackConfig()
    {
        machine::pnp::DriverImage filter;
        filter.serviceName = kFilterService;
        filter.entry = reinterpret_cast<machine::pnp::DriverEntryRoutine>(&DriverEntry);
        // The smart-card library's blocks belong to the driver that binds it.
        filter.poolTags = {DRV_POOL_TAG, kSmartcardLibraryPoolTag};
        return sim::UsbReaderDeviceConfig(filter);
    }

    // Plugs the reader in with the filter above it; returns the filter's device context (null when device add
    // failed, with the report in report_).
    PDEVICE_CONTEXT Plug()
    {
        device_ = reader_->Plug(StackConfig(), &report_);
        if (device_ == nullptr)
            return nullptr;
        return Context();
    }

    PDEVICE_CONTEXT PlugAndStart()
    {
        InstallParameters();
        return PlugAndStartAsInstalled();
    }

    // As PlugAndStart, with the service's Parameters key as the test left it.
    PDEVICE_CONTEXT PlugAndStartAsInstalled()
    {
        PDEVICE_CONTEXT context = Plug();
        if (context == nullptr)
            return nullptr;
        report_ = machine::pnp::StartDevice(device_);
        if (!report_.ok())
            return nullptr;
        Settle(context);
        return context;
    }

    // Plugs the reader under another instance path (a long one gives a long interface link name) and starts it.
    PDEVICE_CONTEXT PlugAndStartAt(const std::u16string& instancePath)
    {
        InstallParameters();
        machine::pnp::DeviceConfig config = StackConfig();
        config.instancePath = instancePath;
        device_ = reader_->Plug(config, &report_);
        if (device_ == nullptr)
            return nullptr;
        report_ = machine::pnp::StartDevice(device_);
        if (!report_.ok())
            return nullptr;
        PDEVICE_CONTEXT context = Context();
        Settle(context);
        return context;
    }

    // Lets the polling thread bring the reader up and go to sleep, so that what a test sends next is all the
    // reader sees.
    static void Settle(PDEVICE_CONTEXT context)
    {
        // The polling thread writes these as it goes: read them whole.
        const auto starting = [context] {
            return ReadUCharNoFence(&context->worker.startupRequested) ||
                   (!ReadUCharNoFence(&context->power.startupDone) &&
                    ReadULongNoFence(&context->power.errorLevel) == 0);
        };
        for (int i = 0; i < 1000 && starting(); ++i)
            machine::Sleep100ns(Ms(10));
        machine::Sleep100ns(Ms(10));
    }

    // Tests that drive the chip layer themselves are the reader's only user: the polling thread would otherwise
    // take the reader between their commands.
    PDEVICE_CONTEXT PlugAndStartAlone() { return Alone(PlugAndStart()); }

    static PDEVICE_CONTEXT Alone(PDEVICE_CONTEXT context)
    {
        if (context != nullptr)
            WRK_StopThreads(context);
        return context;
    }

    // The device interface path applications open the reader by (empty, with a failure, when there is not one).
    static std::u16string InterfacePath()
    {
        const std::vector<std::u16string> paths = app::FindInterfaces(sim::UsbReaderInterfaceId());
        EXPECT_EQ(paths.size(), 1u);
        return paths.empty() ? std::u16string() : paths[0];
    }

    PDEVICE_CONTEXT Context() const
    {
        WDFDEVICE device = WdfWdmDeviceGetWdfDeviceHandle(machine::pnp::TopOfStack(device_));
        return device != nullptr ? DRV_GetDeviceContext(device) : nullptr;
    }

    std::unique_ptr<sim::UsbReader> reader_ = std::make_unique<sim::UsbReader>();
    machine::pnp::Device* device_ = nullptr;
    machine::pnp::Report report_;
};

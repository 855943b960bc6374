// A booted machine with the test drivers' device stack (PDO, tlower, tfilter) at an instance path; the tests
// start and remove it themselves or leave the removal to the fixture, which also unloads the drivers and fails the
// test on anything the PnP manager reports.
#pragma once

#include "host_test.h"
#include "test_drivers.h"

#include "machine/io_manager.h"
#include "machine/pnp.h"
#include "machine/registry.h"

class DeviceStackTest : public HostTest
{
  protected:
    static constexpr const char16_t* kInstancePath = u"USB\\VID_0B0B&PID_2020\\5&1A2B3C&0&2";

    void SetUp() override { testdrv::ResetKnobs(); }

    void TearDown() override
    {
        if (device_ != nullptr)
            Remove();
        for (const char16_t* name : {u"tfilter", u"tlower"})
            if (machine::pnp::Driver* driver = machine::pnp::FindDriver(name))
            {
                const machine::pnp::Report report = machine::pnp::UnloadDriver(driver);
                EXPECT_TRUE(report.ok()) << report.Describe();
            }
        machine::io::WaitForDeferredCloses();
    }

    void Create(machine::pnp::DeviceConfig config = testdrv::DeviceConfigFor(kInstancePath))
    {
        machine::pnp::Report report;
        device_ = machine::pnp::CreateDevice(config, &report);
        ASSERT_NE(device_, nullptr) << report.Describe();
        ASSERT_TRUE(report.ok()) << report.Describe();
    }

    void CreateAndStart()
    {
        Create();
        const machine::pnp::Report report = machine::pnp::StartDevice(device_);
        ASSERT_TRUE(report.ok()) << report.Describe();
    }

    machine::pnp::Report Remove()
    {
        machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
        device_ = nullptr;
        EXPECT_TRUE(report.ok()) << report.Describe();
        return report;
    }

    machine::pnp::Device* device_ = nullptr;
};

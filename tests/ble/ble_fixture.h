// A booted machine with simulated Bluetooth LE readers paired, and the driver's process-wide reader directory
// fresh, for the tests of the Bluetooth LE reader stack.
#pragma once

#include "host_test.h"

#include "ble/discovery.h"
#include "ble/time_guard.h"
#include "sim/ble/ble_reader.h"

#include <memory>
#include <vector>

class BleTest : public HostTest
{
  protected:
    BleTest() { InitializeReaderDirectory(); }

    sim::BleReader& AddReader(uint64_t address, bool connected = true)
    {
        sim::BleReaderConfig config;
        config.address = address;
        config.containerId.Data1 = uint32_t(address);
        config.connected = connected;
        readers_.push_back(std::make_unique<sim::BleReader>(config));
        return *readers_.back();
    }

    std::vector<std::unique_ptr<sim::BleReader>> readers_;
};

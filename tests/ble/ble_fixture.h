// A booted machine with simulated Bluetooth LE readers paired, and the driver's process-wide reader directory
// fresh, for the tests of the Bluetooth LE reader stack.
#pragma once

#include "host_test.h"

#include "ble/chip_channel.h"
#include "ble/discovery.h"
#include "ble/raw_device.h"
#include "ble/time_guard.h"
#include "sim/ble/ble_reader.h"

#include <algorithm>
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

// The driver's key table once the installation's provisioning is in its settings.
inline ChipAccessKeyTable ProvisionedAccessKeys()
{
    ChipAccessKeyTable keys = ChipAccessKeyRows();
    for (size_t row = 0; row < keys.size(); ++row)
    {
        std::copy_n(sim::kBleProvisionedAccessKeys.begin() + 16 * row, 16, keys[row].key.begin());
        keys[row].provisioned = true;
    }
    return keys;
}

// The chip channel over the first simulated reader's real link, held for the test.
class LinkedChipTest : public BleTest
{
  protected:
    void SetUp() override
    {
        reader_ = &AddReader(0x0A1B2C3D4E5F);
        RwErrorNumber error = 0;
        const Time deadline(1000);
        ASSERT_TRUE(device_.Open({0, &deadline}, error));
        ASSERT_TRUE(device_.Lock(deadline, error));
        channel_.SetUp(&device_);
    }
    void TearDown() override
    {
        RwErrorNumber error = 0;
        device_.Unlock(error);
        device_.Close(error);
    }
    sim::BleReader* reader_ = nullptr;
    Tolvar device_;
    ChipChannel channel_;
};

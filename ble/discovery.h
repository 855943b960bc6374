// Finding the paired Bluetooth LE readers (SetupDi), binding the reader indexes of file names to readers, telling a
// reader's BTState from its address, and watching the readers of the open files.
//
// Nothing here is told of changes by Windows: states are read again when RescanReaders runs (the driver calls it
// when its device enters the working state and when a Bluetooth radio interface reports an event).
//
// The reader-index map and the watcher registry live as long as the driver's host process
// (InitializeReaderDirectory, at load).
#pragma once

#include "ble/interfaces.h"

#include "windows.h"

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint16_t kUnboundReaderIndex = 0xFFFF;

struct ReaderEntry
{
    std::string path; // device-interface path of the reader's GATT service
    uint64_t address = 0;
    uint16_t index = kUnboundReaderIndex;
};

// Forgets every binding and watcher; the driver calls it when it is loaded.
void InitializeReaderDirectory();

// The reader bound to the index, binding the first present reader that no index holds yet when needed: 102 for
// index 0xFFFF, 118 when no unbound reader is left; the errors of enumeration (170, 171, 103).
bool FindGattServicePath(const GUID& service, uint16_t index, ReaderEntry& entry, RwErrorNumber& error);
// The reader's state 0, 1 or 2: 170 or 171 when a device query fails, 103 when memory runs out.
bool QueryBTState(const GUID& service, uint64_t address, BTState& state, RwErrorNumber& error);
// Polls every acquired watcher.
void RescanReaders();
// Parses "xx:xx:xx:xx:xx:xx" (the first number the most significant byte); false for anything else.
bool ParseBluetoothAddress(const std::u16string& text, uint64_t& address);

template <typename OpenArg> class IDeviceWatcher : public IClosable
{
  public:
    virtual bool Open(OpenArg arg, RwErrorNumber& error) = 0;
    virtual bool Acquire(RwErrorNumber& error) = 0;
    virtual bool Release(RwErrorNumber& error) = 0;
};
using DeviceWatcherOpenArg = uint64_t;

template <typename OpenArg, typename Event, typename State> class IDeviceStateManager;
enum BTManagerState : uint32_t;
struct DeviceStateManagerOpenArg;
using IBTStateManager = IDeviceStateManager<DeviceStateManagerOpenArg, BTState, BTManagerState>;

// Reports the watched reader's state to a state manager: once when acquired, then at every poll that finds it
// changed. A reader seen absent (2) and then present again, connected or not, is reported as 3.
class BTDeviceWatcher : public IDeviceWatcher<DeviceWatcherOpenArg>
{
  public:
    BTDeviceWatcher(IBTStateManager* manager, const GUID& service);
    ~BTDeviceWatcher() override;
    BTDeviceWatcher(const BTDeviceWatcher&) = delete;
    BTDeviceWatcher& operator=(const BTDeviceWatcher&) = delete;

    // Registers the watcher for the address: 101 when registered already.
    bool Open(DeviceWatcherOpenArg address, RwErrorNumber& error) override;
    // Posts the reader's state now: 101 when not registered or already acquired; a failed query or post fails it.
    bool Acquire(RwErrorNumber& error) override;
    bool Release(RwErrorNumber& error) override;
    // Unregisters; always succeeds.
    bool Close(RwErrorNumber& error) override;
    void Poll();

  private:
    IBTStateManager* manager_;
    GUID service_;
    bool acquired_ = false;
    SRWLOCK lock_ = SRWLOCK_INIT;
    uint64_t address_ = 0;
    BTState lastReported_ = BTStateAbsent;
};

// An application's view of a Bluetooth LE reader driver: the readers' device found by its interface class, a file
// of one reader opened by its index ("\" and the index), host frames written and their acknowledgement and answer
// read, the driver's I/O controls, the host session the reader asks for, and the device's custom events received
// through a registration on the file's handle. Written from the driver's documented interface, not its code.
#pragma once

#include "sim/app/reader_app.h"

#include "machine/scheduler.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HCMNOTIFICATION__;

namespace app::ble
{

using Bytes = std::vector<uint8_t>;

// The device interface of the Bluetooth LE readers' driver.
InterfaceId ReaderInterface();
// The custom event of a reader's availability: {127F6E24-8487-4854-BDC9-86310C5F249B}, 3 bytes (index, kind).
inline constexpr InterfaceId kReaderEvent = {0x127F6E24, 0x8487, 0x4854, {0xBD, 0xC9, 0x86, 0x31, 0x0C, 0x5F, 0x24, 0x9B}};

// A host frame around the command data.
Bytes HostFrame(const Bytes& data);

// The device's custom reader events that reach one registration on a handle.
class DeviceEvents
{
  public:
    DeviceEvents() = default;
    ~DeviceEvents();
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    // Starts a new registration: the events of an earlier one are forgotten.
    bool Register(void* handle);
    // Waits until no callback runs any more; what was still queued is dropped.
    void Unregister();
    std::vector<Bytes> Taken();
    // Waits (the host's clock) until `count` events came or the time is up.
    bool WaitFor(size_t count, uint32_t timeoutMs = 20000);

  private:
    static unsigned long Callback(HCMNOTIFICATION__* notification, void* context, int action, void* data,
                                  unsigned long size);

    HCMNOTIFICATION__* registration_ = nullptr;
    machine::HostMutex lock_;
    std::vector<Bytes> events_;
};

// An open file of one reader.
class ReaderFile
{
  public:
    explicit ReaderFile(void* handle) : handle_(handle) {}
    void* Handle() const { return handle_; }

    IoctlResult Control(uint32_t code, const Bytes& input = {}, uint32_t outputSize = 0);
    // The reader error number of the file's last failure (IOCTL_RW_GET_LAST_ERROR); ~0 when it cannot be read.
    uint32_t LastError();
    // One host command: its frame written, the acknowledgement and then the answer read; the answer's data, or
    // nothing with `error` set to the failing call's error.
    std::optional<Bytes> Command(const Bytes& data);
    // Identify, challenge and authenticate with the host value: the reader's identity from its own answer.
    bool Authenticate(const Bytes& hostValue);
    // A session command's data: the code, the next transaction value, the rest.
    Bytes WithTv(uint8_t code, const Bytes& rest = {});

    uint32_t error = 0;

  private:
    Bytes Session(uint8_t code, const Bytes& value) const;

    void* handle_;
    Bytes identity_;
    Bytes hostValue_;
    uint16_t counter_ = 0;
};

} // namespace app::ble

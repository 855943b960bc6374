// A hostile Bluetooth LE reader: whatever it indicates on the data characteristic and notifies on the event one, of
// any length and at any moment, goes through the value-change callbacks into the GATT link's filtered receive
// queue, which the raw device reads beside writes, clears and the answer filter. No value may crash, hang or
// overrun anything, a read may never give more than its buffer or than one frame's maximum, and a closed device
// leaves no lock and no handle behind.
//
// Input layout (missing bytes read as zero):
//   byte 0   bit 0: through the raw device (Tolvar), else the bare GATT link; bit 1: the raw device monitors the
//            connection (a state manager and its watcher, which reconnect a dropped link)
//   then     operations, each an op byte and its arguments:
//            op & 7 = 0  an indication: a length byte (op bit 3 adds 256), that many bytes
//                     1  the bare acknowledgement as an indication (it opens the filter for what follows)
//                     2  an event notification: a length byte, that many bytes
//                     3  a write: a length byte (at most 63), that many bytes, in pieces of 20
//                     4  a read: a buffer size byte (0 stands for 1,100), a deadline byte in ms
//                     5  the answer filter on (op bit 3) or off
//                     6  the receive queue cleared
//                     7  time passes (a byte of ms); with op bit 3 the link drops first and comes back after it
#include "ble_stack.h"

#include "ble/gatt_link.h"
#include "ble/raw_device.h"
#include "ble/time_guard.h"

#include "windows.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using blestack::Fail;

constexpr size_t kMostOperations = 48;
constexpr uint32_t kWriteDeadlineMs = 500;
constexpr uint32_t kOpenDeadlineMs = 2000;
constexpr uint32_t kLargeRead = 1100;
constexpr uint8_t kAck[] = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};

class Delegate : public IPnpDeviceDelegate
{
  public:
    bool OnPnpEvent(bool) override { return true; }
};

// The link or the raw device behind one set of calls.
class Receiver
{
  public:
    virtual ~Receiver() = default;
    virtual bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) = 0;
    virtual void Clear() = 0;
    virtual void SetPending(bool pending) = 0;
};

class LinkReceiver : public Receiver
{
  public:
    bool Open()
    {
        RwErrorNumber error = 0;
        return link_.Open(0, error) && link_.EnableNotifications(error) && link_.RegisterEvents(error);
    }
    ~LinkReceiver() override
    {
        RwErrorNumber error = 0;
        link_.Close(error);
    }
    bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) override
    {
        return link_.Write(bytes, length, deadline, error);
    }
    bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) override
    {
        return link_.Read(buffer, length, deadline, error);
    }
    void Clear() override
    {
        RwErrorNumber error = 0;
        link_.ClearReceived(error);
    }
    void SetPending(bool pending) override { link_.SetPending(pending); }

  private:
    BTDeviceWin8_1 link_;
};

class DeviceReceiver : public Receiver
{
  public:
    bool Open(bool monitored)
    {
        RwErrorNumber error = 0;
        const Time deadline(kOpenDeadlineMs);
        if (!device_.Open({0, &deadline}, error))
            return false;
        opened_ = true;
        if (monitored && device_.SetPnpDelegate(&delegate_, error) && device_.StartPnpNotify(error))
            monitored_ = true;
        locked_ = device_.Lock(deadline, error);
        return true;
    }
    ~DeviceReceiver() override
    {
        RwErrorNumber error = 0;
        if (locked_)
            device_.Unlock(error);
        if (monitored_)
            device_.StopPnpNotify(error);
        if (opened_)
            device_.Close(error);
    }
    bool Write(const uint8_t* bytes, uint32_t length, const ITime& deadline, RwErrorNumber& error) override
    {
        return device_.Write(bytes, length, deadline, error);
    }
    bool Read(uint8_t* buffer, uint32_t& length, const ITime& deadline, RwErrorNumber& error) override
    {
        return device_.Read(buffer, length, deadline, error);
    }
    void Clear() override
    {
        RwErrorNumber error = 0;
        device_.ClearReceived(error);
    }
    void SetPending(bool pending) override { device_.SetPending(pending); }
    bool Monitored() const { return monitored_; }

  private:
    Tolvar device_;
    Delegate delegate_;
    bool opened_ = false;
    bool monitored_ = false;
    bool locked_ = false;
};

void Run(Receiver& receiver, sim::BleReader& reader, const fuzzstack::Input& input, bool monitored)
{
    size_t at = 1;
    for (size_t done = 0; done < kMostOperations && at < input.Size(); ++done)
    {
        const uint8_t op = input.Byte(at++);
        const bool flag = (op & 0x08) != 0;
        switch (op & 7)
        {
            case 0: {
                const size_t length = input.Byte(at++) + (flag ? 256u : 0u);
                reader.InjectIndication(input.Bytes(at, length));
                at += length;
                break;
            }
            case 1: reader.InjectIndication(std::vector<uint8_t>(kAck, kAck + sizeof(kAck))); break;
            case 2: {
                const size_t length = input.Byte(at++);
                const std::vector<uint8_t> value = input.Bytes(at, length);
                at += length;
                reader.SendEvent(value);
                break;
            }
            case 3: {
                const size_t length = input.Byte(at++) % 64;
                const std::vector<uint8_t> bytes = input.Bytes(at, length);
                at += length;
                const Time deadline(kWriteDeadlineMs);
                for (size_t piece = 0; piece < length; piece += sim::kBleMaxValue)
                {
                    RwErrorNumber error = 0;
                    const uint32_t count = uint32_t(std::min(sim::kBleMaxValue, length - piece));
                    if (!receiver.Write(bytes.data() + piece, count, deadline, error))
                        break;
                }
                break;
            }
            case 4: {
                const uint32_t capacity = input.Byte(at) == 0 ? kLargeRead : input.Byte(at);
                const Time deadline(input.Byte(at + 1));
                at += 2;
                // Guard bytes behind the buffer: a read that writes past its length overwrites them.
                std::vector<uint8_t> buffer(capacity + 16, 0xA5);
                uint32_t length = capacity;
                RwErrorNumber error = 0;
                const bool ok = receiver.Read(buffer.data(), length, deadline, error);
                if (ok && (length == 0 || length > capacity || length > BTDeviceWin8_1::kMaxReceived))
                    Fail("a read of " + std::to_string(capacity) + " bytes gave " + std::to_string(length));
                if (!ok && length != 0)
                    Fail("a failed read reports " + std::to_string(length) + " bytes");
                if (std::any_of(buffer.begin() + capacity, buffer.end(), [](uint8_t b) { return b != 0xA5; }))
                    Fail("a read wrote past its buffer");
                break;
            }
            case 5: receiver.SetPending(flag); break;
            case 6: receiver.Clear(); break;
            default: {
                const DWORD ms = input.Byte(at++);
                if (flag)
                    reader.DropLink();
                Sleep(ms);
                if (flag)
                {
                    reader.RestoreLink();
                    if (monitored)
                        RescanReaders();
                }
                break;
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    blestack::Stack& stack = blestack::TheStack();
    const fuzzstack::Input input(data, size);
    const uint8_t mode = input.Byte(0);
    const size_t handlesBefore = blestack::HandleCount();
    if ((mode & 1) != 0)
    {
        DeviceReceiver device;
        if (device.Open((mode & 2) != 0))
            Run(device, *stack.reader, input, device.Monitored());
    }
    else
    {
        LinkReceiver link;
        if (link.Open())
            Run(link, *stack.reader, input, false);
    }
    blestack::CheckReaderUnlocked();
    if (blestack::HandleCount() != handlesBefore)
        Fail("handles of the process: " + std::to_string(handlesBefore) + " before the input, " +
             std::to_string(blestack::HandleCount()) + " after");
    return 0;
}

// What hangs off the framework's objects: the device's registry of open files (one per process) with a busy mark
// per reader index, and each open file's context, through which the emulator reports the reader's connection
// events (posted to applications as the custom device event GUID_BLE_READER_EVENT), a lost reader and the scale
// of its time-outs.
#pragma once

#include "ble/reader_api.h"

#include "windows.h"
#include "wudfddi.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

// {127F6E24-8487-4854-BDC9-86310C5F249B}: 3 bytes, the reader index (little-endian) and the kind.
inline constexpr GUID GUID_BLE_READER_EVENT = {
    0x127F6E24, 0x8487, 0x4854, {0xBD, 0xC9, 0x86, 0x31, 0x0C, 0x5F, 0x24, 0x9B}};
inline constexpr uint8_t kReaderEventUnavailable = 0;
inline constexpr uint8_t kReaderEventAvailable = 1;
inline constexpr uint8_t kReaderEventDeviceGone = 2;
inline constexpr uint16_t kReaderEventWholeDevice = 0xFFFF;
inline constexpr uint32_t kReaderEventSize = 3;

// Reader indexes 0 to kReaderIndexCount - 1 have a busy mark; no other index can be opened.
inline constexpr uint16_t kReaderIndexCount = 6;

// The event's 3 bytes.
std::array<uint8_t, kReaderEventSize> ReaderEventData(uint16_t index, uint8_t kind);

class UmdfDeviceContext
{
  public:
    bool HasProcess(uint32_t processId);
    // False, and the entry left as it is, when the process has one already.
    bool AddProcess(uint32_t processId, uint16_t index);
    // The busy mark of the entry's index is cleared once no other entry has that index.
    void RemoveProcess(uint32_t processId);
    bool IsIndexBusy(uint16_t index);
    bool SetIndexBusy(uint16_t index);
    // The number of processes with a file of the driver open.
    uint32_t OpenFileCount() const { return openFiles_; }

  private:
    std::map<uint32_t, uint16_t> registry_;
    SRWLOCK registryLock_ = SRWLOCK_INIT;
    std::array<uint8_t, kReaderIndexCount> busy_{};
    SRWLOCK busyLock_ = SRWLOCK_INIT;
    std::atomic<uint32_t> openFiles_{0};
};

// A file's last reader error. Requests on one file run at once: each call reports into a number of its own, taken
// from the slot, and what the call changed goes back whole, so two failing requests never race on the slot.
class LastErrorSlot
{
  public:
    RwErrorNumber Load() const { return value_.load(std::memory_order_acquire); }
    // Runs call(RwErrorNumber*) and keeps the error number it set; gives back what call returns.
    template <typename Call> auto Report(Call call)
    {
        const RwErrorNumber before = Load();
        RwErrorNumber error = before;
        auto result = call(&error);
        if (error != before)
            value_.store(error, std::memory_order_release);
        return result;
    }

  private:
    std::atomic<RwErrorNumber> value_{0};
};

// The device context of a framework device, or null.
UmdfDeviceContext* DeviceContextOf(IWDFDevice* device);

class UmdfFileContext : public IPnpDeviceDelegate, public IDeviceDelegate
{
  public:
    // Takes its own reference on the framework device.
    UmdfFileContext(uint32_t processId, uint16_t index, IWDFDevice* device);
    ~UmdfFileContext() override;
    UmdfFileContext(const UmdfFileContext&) = delete;
    UmdfFileContext& operator=(const UmdfFileContext&) = delete;

    // Posts the reader's availability to the applications.
    bool OnPnpEvent(bool available) override;
    // The reader's link is lost: its index is marked busy.
    void OnDeviceError() override;
    uint32_t GetTimeoutScale() override;

    // Posts GUID_BLE_READER_EVENT with this file's index and the kind (0 to 2); false for any other kind.
    bool PostReaderEvent(uint32_t kind);

    uint32_t ProcessId() const { return processId_; }
    uint16_t Index() const { return index_; }
    IWDFDevice* Device() const { return device_; }
    UmdfDeviceContext* DeviceContext() const { return DeviceContextOf(device_); }
    ReaderApi* Api() const { return api_.get(); }
    void SetApi(std::unique_ptr<ReaderApi> api) { api_ = std::move(api); }
    // The ReaderApi goes first: its close still reports through this context.
    void DestroyApi() { api_.reset(); }
    LastErrorSlot& LastError() { return lastError_; }

  private:
    const uint32_t processId_;
    const uint16_t index_;
    std::unique_ptr<ReaderApi> api_;
    LastErrorSlot lastError_;
    IWDFDevice* device_;
};

// The file context of a framework file, or null.
UmdfFileContext* FileContextOf(IWDFFile* file);

// The object behind one open file of the driver: the file's raw reader device and its reader/writer emulator, the
// file's three time-outs, and one emulator call per request with the time-outs that call needs. It is the driver's
// exception boundary: a standard exception below it becomes reader error 103 and a false result.
//
// Every operation but the constructor, SetTimeouts and RescanReaders takes the open file's last-error slot last and
// writes it only when it fails. The framework calls one file's operations from several request threads at once;
// the emulator serialises the work on the reader, and the time-outs are atomics (one request writes them, others
// read them).
#pragma once

#include "ble/raw_device.h"
#include "ble/rw_emulator.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ReaderApi
{
  public:
    static constexpr uint32_t kDefaultExchangeTimeoutMs = 2500;
    static constexpr uint32_t kDefaultRfTimeoutMs = 800;
    static constexpr uint32_t kDefaultReadTimeoutMs = 4000;

    // Link-parameter entry results.
    static constexpr uint8_t kEntryApplied = 0;
    static constexpr uint8_t kEntryNotApplied = 1;
    // The parameters SetLinkParameters takes by id (ids 0 to 3, the emulator's order), and those
    // GetLinkParameters reads (the emulator's three values go to ids 4, 2 and 5).
    static constexpr uint16_t kSettableIds = 4;
    static constexpr uint16_t kReadableIds[3] = {4, 2, 5};
    static constexpr uint8_t kLinkValueSize = 2;

    // An object whose construction failed is empty (Empty()): the creator only destroys it.
    explicit ReaderApi(RwErrorNumber* error);
    ~ReaderApi();
    ReaderApi(const ReaderApi&) = delete;
    ReaderApi& operator=(const ReaderApi&) = delete;
    bool Empty() const { return emulator_ == nullptr; }

    bool Open(uint16_t index, bool exclusive, RwErrorNumber* error, IDeviceDelegate* delegate);
    bool Close(RwErrorNumber* error);
    bool Resynchronize(RwErrorNumber* error);
    bool SendFrame(const uint8_t* frame, uint32_t length, RwErrorNumber* error);
    // length: in, the buffer's size; out, the frame's length.
    bool ReceiveFrame(uint8_t* buffer, uint32_t* length, RwErrorNumber* error);
    bool LockReader(RwErrorNumber* error);
    bool UnlockReader(RwErrorNumber* error);
    bool QueryReaderInfo(uint16_t offset, uint8_t length, uint8_t* buffer, RwErrorNumber* error);
    bool ResetReader(RwErrorNumber* error);
    bool SetPnpDelegate(IPnpDeviceDelegate* delegate, RwErrorNumber* error);
    bool StartPnpNotify(RwErrorNumber* error);
    bool StopPnpNotify(RwErrorNumber* error);
    // info: null, or 4 bytes for what the re-initialisation returns.
    bool InitializeReader(uint8_t* info, RwErrorNumber* error);
    bool RunMaintenanceCommand(uint16_t first, uint16_t second, const uint8_t* block128, RwErrorNumber* error);

    // Each non-null pointer's value replaces that time-out. Always true.
    bool SetTimeouts(const uint32_t* exchange, const uint32_t* rf, const uint32_t* read);

    // Parallel lists of count entries: id, value size, value pointer, and the result byte the operation writes.
    bool SetLinkParameters(uint8_t count, const uint16_t* ids, const uint8_t* sizes, uint8_t* const* values,
                           uint8_t* results, RwErrorNumber* error);
    bool GetLinkParameters(uint8_t count, const uint16_t* ids, const uint8_t* sizes, uint8_t* const* values,
                           uint8_t* results, RwErrorNumber* error);

    // Every reader watcher polls its reader's connection state again.
    static void RescanReaders();

  private:
    template <typename Call> bool Guarded(RwErrorNumber* error, Call call);

    std::unique_ptr<Tolvar> reader_;
    std::unique_ptr<TolvarRwEmulator> emulator_;
    IRwEmulatorTolvarExt* extension_ = nullptr;
    IPnpEmulator<PnpEmuSetArg>* eventSource_ = nullptr;
    std::atomic<uint32_t> exchangeTimeout_{kDefaultExchangeTimeoutMs};
    std::atomic<uint32_t> rfTimeout_{kDefaultRfTimeoutMs};
    std::atomic<uint32_t> readTimeout_{kDefaultReadTimeoutMs};
};

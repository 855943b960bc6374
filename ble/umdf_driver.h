// The shell by which the user-mode driver framework drives the Bluetooth LE reader driver: the driver object of
// the class CLSID_BleReaderDriver, one device object with the default queue, the device interface and the
// Bluetooth radio's notifications, and the queue object that turns each create, read, write and device control
// of an application into work on the file's ReaderApi. One framework device serves every paired reader; an
// application picks one by the reader index in the file name ("\" and the index).
#pragma once

#include "ble/com_object.h"
#include "ble/umdf_contexts.h"

#include "windows.h"
#include "wudfddi.h"

#include <atomic>
#include <cstdint>

// {A12C8A65-2433-4AA5-92AF-132EED22313F}
inline constexpr CLSID CLSID_BleReaderDriver = {
    0xA12C8A65, 0x2433, 0x4AA5, {0x92, 0xAF, 0x13, 0x2E, 0xED, 0x22, 0x31, 0x3F}};
// {69360801-7450-496B-98BD-3780C20F2870}
inline constexpr GUID GUID_DEVINTERFACE_BLE_READER = {
    0x69360801, 0x7450, 0x496B, {0x98, 0xBD, 0x37, 0x80, 0xC2, 0x0F, 0x28, 0x70}};

// A file name is at most this long with its terminator, and a good one 3 to 5 characters with it.
inline constexpr DWORD kFileNameBufferChars = 64;
inline constexpr DWORD kFileNameMinChars = 3;
inline constexpr DWORD kFileNameMaxChars = 5;

// The reader index of a file name: its decimal value after the first character as the C runtime's wide-string
// conversion reads it (white space and a sign allowed, up to the first non-digit, 0 without digits), all 16 bits.
uint16_t ReaderIndexOfName(const char16_t* name);

class UmdfDriver final : public IDriverEntry, public ComObject
{
  public:
    COM_OBJECT_COUNTING()
    HRESULT OnInitialize(IWDFDriver* driver) override;
    HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override;
    void OnDeinitialize(IWDFDriver* driver) override;

  private:
    static const ComInterfaceEntry kInterfaces[];
};

class UmdfDevice final : public IFileCallbackCleanup,
                         public IFileCallbackClose,
                         public IObjectCleanup,
                         public IPnpCallbackRemoteInterfaceNotification,
                         public IRemoteInterfaceCallbackEvent,
                         public IPnpCallback,
                         public ComObject
{
  public:
    COM_OBJECT_COUNTING()

    HRESULT Initialize(IWDFDriver* driver, IWDFDeviceInitialize* init);
    HRESULT Configure();
    IWDFDevice2* FrameworkDevice() const { return device_.Get(); }

    void OnCleanupFile(IWDFFile* file) override;
    void OnCloseFile(IWDFFile* file) override;
    void OnCleanup(IWDFObject* object) override;
    void OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init) override;
    void OnRemoteInterfaceEvent(IWDFRemoteInterface* remote, REFGUID eventGuid, BYTE* data, DWORD size) override;
    HRESULT OnD0Entry(IWDFDevice* device, WDF_POWER_DEVICE_STATE previousState) override;
    HRESULT OnD0Exit(IWDFDevice* device, WDF_POWER_DEVICE_STATE newState) override;
    void OnSurpriseRemoval(IWDFDevice* device) override;
    HRESULT OnQueryRemove(IWDFDevice* device) override;
    HRESULT OnQueryStop(IWDFDevice* device) override;

  private:
    static const ComInterfaceEntry kInterfaces[];
    ComRef<IWDFDevice2> device_;
    // Read by the radio's events on another thread than the power callbacks that write it.
    std::atomic<uint32_t> powerState_{0};
};

class UmdfQueue final : public IQueueCallbackCreate,
                        public IQueueCallbackRead,
                        public IQueueCallbackWrite,
                        public IQueueCallbackDeviceIoControl,
                        public IObjectCleanup,
                        public ComObject
{
  public:
    COM_OBJECT_COUNTING()

    HRESULT Initialize(UmdfDevice* owner);

    void OnCreateFile(IWDFIoQueue* queue, IWDFIoRequest* request, IWDFFile* file) override;
    void OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T bytesToRead) override;
    void OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T bytesToWrite) override;
    void OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode, SIZE_T inputSize,
                           SIZE_T outputSize) override;
    void OnCleanup(IWDFObject* object) override;

  private:
    static const ComInterfaceEntry kInterfaces[];
    HRESULT Open(IWDFIoRequest* request, IWDFFile* file);
    HRESULT Control(IWDFIoRequest* request, ULONG controlCode, SIZE_T inputSize, SIZE_T outputSize,
                    size_t* outputCount);
    ComRef<IWDFIoQueue> queue_;
    UmdfDevice* owner_ = nullptr;
};

// The driver module's class object.
HRESULT BleDriverGetClassObject(REFCLSID clsid, REFIID riid, void** object);

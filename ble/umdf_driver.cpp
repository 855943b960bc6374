#include "ble/umdf_driver.h"

#include "ble/driver_trace.h"
#include "ble/umdf_ioctls.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace
{

// Frees an object's context when the framework deletes the object: a file's after its close (or when the open fails
// after the assignment), so that nothing of an open outlives its file; the device's when the framework device goes.
template <typename Context> class ContextCleanup final : public IObjectCleanup, public ComObject
{
  public:
    COM_OBJECT_METHODS()
    void OnCleanup(IWDFObject* object) override
    {
        void* context = nullptr;
        if (object != nullptr && SUCCEEDED(object->RetrieveContext(&context)))
            delete static_cast<Context*>(context);
    }

  private:
    static constexpr ComInterfaceEntry kInterfaces[] = {
        {&IID_IObjectCleanup, ComCast<ContextCleanup, IObjectCleanup>},
    };
};

class ClassFactory final : public IClassFactory, public ComObject
{
  public:
    COM_OBJECT_METHODS()
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* driver = new (std::nothrow) UmdfDriver;
        if (driver == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT result = driver->QueryInterface(riid, object);
        driver->Release();
        return result;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

  private:
    static constexpr ComInterfaceEntry kInterfaces[] = {
        {&IID_IClassFactory, ComCast<ClassFactory, IClassFactory>},
    };
};

// The request's process, as the framework gives it.
uint32_t RequestorProcess(IWDFIoRequest* request)
{
    ComRef<IWDFIoRequest2> request2;
    if (FAILED(request->QueryInterface(IID_IWDFIoRequest2, request2.OutVoid())))
        return 0;
    return request2->GetRequestorProcessId();
}

// The file's context and its device's, for a read, write or device control: E_POINTER when one is missing,
// kHrBusy when the file's reader index is marked busy.
HRESULT FileOfRequest(IWDFIoRequest* request, UmdfFileContext** fileContext)
{
    ComRef<IWDFFile> file;
    request->GetFileObject(file.Out());
    UmdfFileContext* context = FileContextOf(file.Get());
    if (context == nullptr)
        return E_POINTER;
    UmdfDeviceContext* device = context->DeviceContext();
    if (device == nullptr)
        return E_POINTER;
    if (device->IsIndexBusy(context->Index()))
        return kHrBusy;
    *fileContext = context;
    return S_OK;
}

void Finish(IWDFIoRequest* request, HRESULT result, size_t information)
{
    if (FAILED(result))
        request->Complete(result);
    else
        request->CompleteWithInformation(result, information);
}

} // namespace

uint16_t ReaderIndexOfName(const char16_t* name)
{
    const char16_t* at = name + 1;
    while (*at == u' ' || (*at >= u'\t' && *at <= u'\r'))
        ++at;
    bool negative = false;
    if (*at == u'+' || *at == u'-')
        negative = *at++ == u'-';
    uint64_t value = 0;
    for (; *at >= u'0' && *at <= u'9'; ++at)
        value = value * 10 + uint64_t(*at - u'0');
    return uint16_t(negative ? 0 - value : value);
}

// ---- UmdfDriver ----

const ComInterfaceEntry UmdfDriver::kInterfaces[] = {
    {&IID_IDriverEntry, ComCast<UmdfDriver, IDriverEntry>},
};

COM_OBJECT_QUERY(UmdfDriver)

HRESULT UmdfDriver::OnInitialize(IWDFDriver*)
{
    BLE_TRACE("driver initialised");
    return S_OK;
}

HRESULT UmdfDriver::OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init)
{
    BLE_TRACE("device add");
    auto* device = new (std::nothrow) UmdfDevice;
    if (device == nullptr)
        return E_OUTOFMEMORY;
    HRESULT result = device->Initialize(driver, init);
    if (SUCCEEDED(result))
        result = device->Configure();
    if (FAILED(result))
        BLE_TRACE("device add failed: %08X", unsigned(result));
    device->Release();
    return result;
}

void UmdfDriver::OnDeinitialize(IWDFDriver*)
{
    BLE_TRACE("driver deinitialised");
}

// ---- UmdfDevice ----

const ComInterfaceEntry UmdfDevice::kInterfaces[] = {
    {&IID_IFileCallbackCleanup, ComCast<UmdfDevice, IFileCallbackCleanup>},
    {&IID_IFileCallbackClose, ComCast<UmdfDevice, IFileCallbackClose>},
    {&IID_IObjectCleanup, ComCast<UmdfDevice, IObjectCleanup>},
    {&IID_IPnpCallbackRemoteInterfaceNotification, ComCast<UmdfDevice, IPnpCallbackRemoteInterfaceNotification>},
    {&IID_IRemoteInterfaceCallbackEvent, ComCast<UmdfDevice, IRemoteInterfaceCallbackEvent>},
    {&IID_IPnpCallback, ComCast<UmdfDevice, IPnpCallback>},
};

COM_OBJECT_QUERY(UmdfDevice)

HRESULT UmdfDevice::Initialize(IWDFDriver* driver, IWDFDeviceInitialize* init)
{
    powerState_ = 0;
    init->SetPowerPolicyOwnership(FALSE);
    init->AutoForwardCreateCleanupClose(WdfTrue);
    ComRef<IWDFDevice> device;
    HRESULT result = driver->CreateDevice(init, static_cast<IFileCallbackCleanup*>(this), device.Out());
    if (FAILED(result))
        return result;
    ComRef<IWDFDevice2> device2;
    result = device->QueryInterface(IID_IWDFDevice2, device2.OutVoid());
    if (FAILED(result))
        return result;
    auto* context = new (std::nothrow) UmdfDeviceContext;
    if (context == nullptr)
        return kHrNoMemory;
    auto* cleanup = new (std::nothrow) ContextCleanup<UmdfDeviceContext>;
    if (cleanup == nullptr)
    {
        delete context;
        return kHrNoMemory;
    }
    result = device2->AssignContext(cleanup, context);
    cleanup->Release();
    if (FAILED(result))
    {
        delete context;
        return result;
    }
    device_ = std::move(device2);
    return S_OK;
}

HRESULT UmdfDevice::Configure()
{
    auto* queue = new (std::nothrow) UmdfQueue;
    if (queue == nullptr)
        return E_OUTOFMEMORY;
    HRESULT result = queue->Initialize(this);
    queue->Release();
    if (FAILED(result))
        return result;
    result = device_->CreateDeviceInterface(&GUID_DEVINTERFACE_BLE_READER, nullptr);
    if (FAILED(result))
        return result;
    result = device_->AssignDeviceInterfaceState(&GUID_DEVINTERFACE_BLE_READER, nullptr, TRUE);
    if (FAILED(result))
        return result;
    return device_->RegisterRemoteInterfaceNotification(&GUID_BTHPORT_DEVICE_INTERFACE, TRUE);
}

void UmdfDevice::OnCleanupFile(IWDFFile*)
{
}

void UmdfDevice::OnCloseFile(IWDFFile* file)
{
    UmdfFileContext* context = FileContextOf(file);
    if (context == nullptr)
    {
        BLE_TRACE("file close without a file context");
        return;
    }
    if (UmdfDeviceContext* device = context->DeviceContext())
        device->RemoveProcess(context->ProcessId());
    else
        BLE_TRACE("file close without a device context");
    if (ReaderApi* api = context->Api())
    {
        RwErrorNumber scratch = 0;
        api->StopPnpNotify(&scratch);
        api->Close(&scratch);
    }
    // The context itself goes with the file (its clean-up callback).
    context->DestroyApi();
}

void UmdfDevice::OnCleanup(IWDFObject*)
{
    if (!device_)
        return;
    std::array<uint8_t, kReaderEventSize> data = ReaderEventData(kReaderEventWholeDevice, kReaderEventDeviceGone);
    const HRESULT result = device_->PostEvent(GUID_BLE_READER_EVENT, WdfEventBroadcast, data.data(), kReaderEventSize);
    if (FAILED(result))
        BLE_TRACE("device-gone event not posted: %08X", unsigned(result));
    device_.Reset();
}

void UmdfDevice::OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init)
{
    if (!device_)
        return;
    ComRef<IWDFRemoteInterface> remote;
    if (FAILED(device_->CreateRemoteInterface(init, static_cast<IFileCallbackCleanup*>(this), remote.Out())))
        return;
    ComRef<IWDFRemoteTarget> target;
    if (FAILED(device_->CreateRemoteTarget(static_cast<IFileCallbackCleanup*>(this), remote.Get(), target.Out())))
        return;
    target->OpenRemoteInterface(remote.Get(), nullptr, GENERIC_READ | GENERIC_WRITE, nullptr);
}

void UmdfDevice::OnRemoteInterfaceEvent(IWDFRemoteInterface*, REFGUID, BYTE*, DWORD)
{
    if (powerState_ == WdfPowerDeviceD0)
        ReaderApi::RescanReaders();
}

HRESULT UmdfDevice::OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE)
{
    powerState_ = WdfPowerDeviceD0;
    ReaderApi::RescanReaders();
    return S_OK;
}

HRESULT UmdfDevice::OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE newState)
{
    powerState_ = uint32_t(newState);
    return S_OK;
}

void UmdfDevice::OnSurpriseRemoval(IWDFDevice*)
{
    BLE_TRACE("surprise removal");
}

HRESULT UmdfDevice::OnQueryRemove(IWDFDevice*)
{
    BLE_TRACE("query remove");
    return S_OK;
}

HRESULT UmdfDevice::OnQueryStop(IWDFDevice*)
{
    BLE_TRACE("query stop");
    return S_OK;
}

// ---- UmdfQueue ----

const ComInterfaceEntry UmdfQueue::kInterfaces[] = {
    {&IID_IQueueCallbackCreate, ComCast<UmdfQueue, IQueueCallbackCreate>},
    {&IID_IQueueCallbackRead, ComCast<UmdfQueue, IQueueCallbackRead>},
    {&IID_IQueueCallbackWrite, ComCast<UmdfQueue, IQueueCallbackWrite>},
    {&IID_IQueueCallbackDeviceIoControl, ComCast<UmdfQueue, IQueueCallbackDeviceIoControl>},
    {&IID_IObjectCleanup, ComCast<UmdfQueue, IObjectCleanup>},
};

COM_OBJECT_QUERY(UmdfQueue)

HRESULT UmdfQueue::Initialize(UmdfDevice* owner)
{
    owner_ = owner;
    return owner->FrameworkDevice()->CreateIoQueue(static_cast<IQueueCallbackCreate*>(this), TRUE,
                                                   WdfIoQueueDispatchParallel, TRUE, FALSE, queue_.Out());
}

void UmdfQueue::OnCleanup(IWDFObject*)
{
    queue_.Reset();
}

void UmdfQueue::OnCreateFile(IWDFIoQueue*, IWDFIoRequest* request, IWDFFile* file)
{
    const HRESULT result = Open(request, file);
    if (FAILED(result))
        BLE_TRACE("open refused: %08X", unsigned(result));
    request->Complete(result);
}

namespace
{

// A read hands the reader's answer to the output buffer, a write the input buffer's host frame to the reader.
void TransferFrame(IWDFIoRequest* request, SIZE_T bytes, bool read)
{
    if (bytes > std::numeric_limits<uint32_t>::max())
        return request->Complete(kHrBadLength);
    UmdfFileContext* file = nullptr;
    HRESULT result = FileOfRequest(request, &file);
    if (FAILED(result))
        return request->Complete(result);
    ComRef<IWDFMemory> memory;
    uint8_t* buffer = nullptr;
    size_t size = 0;
    result = read ? RequestOutput(request, memory.Out(), &buffer, &size)
                  : RequestInput(request, memory.Out(), &buffer, &size);
    if (FAILED(result))
        return request->Complete(result);
    uint32_t length = uint32_t(bytes);
    const bool done = file->LastError().Report([&](RwErrorNumber* error) {
        return read ? file->Api()->ReceiveFrame(buffer, &length, error) : file->Api()->SendFrame(buffer, length, error);
    });
    if (!done)
        return request->Complete(kHrReaderFailed);
    // A write reports no byte count.
    request->CompleteWithInformation(S_OK, read ? length : 0);
}

// The reader behind a new file, opened with the file's share mode and kept in its context, and the context given
// to the file.
HRESULT AttachReader(IWDFIoRequest* request, IWDFFile* file, uint16_t index, UmdfFileContext* context)
{
    RwErrorNumber scratch = 0;
    std::unique_ptr<ReaderApi> api(new (std::nothrow) ReaderApi(&scratch));
    if (!api || api->Empty())
        return kHrNoMemory;
    USHORT share = 0;
    request->GetCreateParameters(nullptr, nullptr, &share);
    const bool exclusive = (share & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0;
    if (!api->Open(index, exclusive, &scratch, context))
    {
        BLE_TRACE("reader %u not opened: reader error %u", index, scratch);
        return kHrOpenFailed;
    }
    context->SetApi(std::move(api));
    auto* cleanup = new (std::nothrow) ContextCleanup<UmdfFileContext>;
    if (cleanup == nullptr)
        return kHrNoMemory;
    const HRESULT assigned = file->AssignContext(cleanup, context);
    cleanup->Release();
    return assigned;
}

} // namespace

HRESULT UmdfQueue::Open(IWDFIoRequest* request, IWDFFile* file)
{
    char16_t name[kFileNameBufferChars] = {};
    DWORD chars = kFileNameBufferChars;
    if (file == nullptr || FAILED(file->RetrieveFileName(name, &chars)) || chars < kFileNameMinChars ||
        chars > kFileNameMaxChars)
        return kHrPathNotFound;
    const uint16_t index = ReaderIndexOfName(name);
    // Only the indexes with a busy mark name a reader: 256 is not reader 0.
    if (index >= kReaderIndexCount)
        return kHrPathNotFound;
    ComRef<IWDFDevice> device;
    file->GetDevice(device.Out());
    if (!device)
        return E_POINTER;
    const uint32_t process = RequestorProcess(request);
    std::unique_ptr<UmdfFileContext> context(new (std::nothrow) UmdfFileContext(process, index, device.Get()));
    if (!context)
        return kHrNoMemory;
    UmdfDeviceContext* registry = DeviceContextOf(device.Get());
    if (registry == nullptr)
        return E_POINTER;
    if (registry->HasProcess(process))
        return kHrTooManyOpenFiles;
    if (registry->IsIndexBusy(index))
        return kHrBusy;
    if (!registry->AddProcess(process, index))
        return kHrOpenFailed;
    const HRESULT attached = AttachReader(request, file, index, context.get());
    if (FAILED(attached))
    {
        registry->RemoveProcess(process);
        return attached;
    }
    context.release(); // the file's clean-up frees it
    return S_OK;
}

void UmdfQueue::OnRead(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T bytesToRead)
{
    TransferFrame(request, bytesToRead, true);
}

void UmdfQueue::OnWrite(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T bytesToWrite)
{
    TransferFrame(request, bytesToWrite, false);
}

void UmdfQueue::OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG controlCode, SIZE_T inputSize,
                                  SIZE_T outputSize)
{
    size_t count = 0;
    const HRESULT result = Control(request, controlCode, inputSize, outputSize, &count);
    if (FAILED(result))
        BLE_TRACE("I/O control %08X: %08X", unsigned(controlCode), unsigned(result));
    Finish(request, result, count);
}

HRESULT UmdfQueue::Control(IWDFIoRequest* request, ULONG controlCode, SIZE_T inputSize, SIZE_T outputSize,
                           size_t* outputCount)
{
    if (owner_ == nullptr)
        return E_POINTER;
    UmdfFileContext* file = nullptr;
    const HRESULT result = FileOfRequest(request, &file);
    if (FAILED(result))
        return result;
    return DispatchIoControl(request, *file, controlCode, inputSize, outputSize, outputCount);
}

// ---- the class object ----

HRESULT BleDriverGetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_BleReaderDriver))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) ClassFactory;
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT result = factory->QueryInterface(riid, object);
    factory->Release();
    return result;
}

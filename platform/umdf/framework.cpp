// The user-mode driver framework's objects and the driver host process: the driver loaded by its exports, its
// device, default queue, files, requests and memory, remote interfaces on the Bluetooth radio, and the device's
// custom events to the applications that registered for them (cfgmgr32.h).
#include "internal.h"

#include "cfgmgr32.h"
#include "um/umdf_host.h"
#include "wudfddi.h"

#include "machine/bluetooth.h"
#include "machine/bugcheck.h"
#include "machine/dispatcher.h"
#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/scheduler.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace umdf
{

namespace
{

// The custom event the radio posts to its remote interfaces when what the stack knows changes.
constexpr GUID kRadioChangeEvent = {0xFC240062, 0x1541, 0x49BE, {0xB4, 0x63, 0x84, 0xC4, 0xDC, 0xD7, 0xBF, 0x7F}};
// The machine's one radio adapter, as its interface of GUID_BTHPORT_DEVICE_INTERFACE is named.
constexpr char16_t kRadioInterfaceLink[] = u"\\??\\USB#VID_0A12&PID_0001#RADIO0#{0850302a-b344-4fda-9be9-90576b8d46f0}";
// What the framework version export must say: major 1.
constexpr uint32_t kFrameworkMajorVersion = 1;
constexpr char16_t kReflectorService[] = u"WUDFRd";

std::atomic<size_t> g_liveObjects{0};

[[noreturn]] void Stop(const std::string& message)
{
    machine::BugCheck("HOST_UMDF", message);
}

// Every framework object: COM reference counting, one context with its clean-up callback, and deletion that runs
// the clean-up callbacks once.
template <typename Interface> class FxObject : public Interface
{
  public:
    FxObject() { ++g_liveObjects; }
    FxObject(const FxObject&) = delete;
    FxObject& operator=(const FxObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (void* found = Offer(riid))
        {
            AddRef();
            *object = found;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT DeleteWdfObject() override
    {
        Dispose();
        return S_OK;
    }
    HRESULT AssignContext(IObjectCleanup* cleanup, void* context) override
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        if (hasContext_)
            return HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);
        hasContext_ = true;
        context_ = context;
        contextCleanup_ = cleanup;
        if (cleanup != nullptr)
            cleanup->AddRef();
        return S_OK;
    }
    HRESULT RetrieveContext(void** context) override
    {
        if (context == nullptr)
            return E_POINTER;
        std::lock_guard<machine::HostMutex> guard(lock_);
        *context = hasContext_ ? context_ : nullptr;
        return hasContext_ ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }

    // The object's own clean-up, then its context's; once.
    void Dispose()
    {
        IObjectCleanup* cleanup = nullptr;
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            if (disposed_)
                return;
            disposed_ = true;
            cleanup = contextCleanup_;
            contextCleanup_ = nullptr;
        }
        OnDispose();
        if (cleanup != nullptr)
        {
            cleanup->OnCleanup(this);
            cleanup->Release();
        }
    }

  protected:
    virtual ~FxObject()
    {
        if (contextCleanup_ != nullptr)
            contextCleanup_->Release();
        --g_liveObjects;
    }
    virtual void* Offer(REFIID riid)
    {
        if (riid == IID_IUnknown || riid == IID_IWDFObject)
            return static_cast<Interface*>(this);
        return nullptr;
    }
    virtual void OnDispose() {}

    machine::HostMutex lock_;

  private:
    std::atomic<ULONG> references_{1};
    bool hasContext_ = false;
    void* context_ = nullptr;
    IObjectCleanup* contextCleanup_ = nullptr;
    bool disposed_ = false;
};

// A callback interface of a driver's callback object, referenced while the framework holds it.
template <typename Interface> Interface* Ask(IUnknown* callback, REFIID riid)
{
    void* found = nullptr;
    if (callback == nullptr || FAILED(callback->QueryInterface(riid, &found)))
        return nullptr;
    return static_cast<Interface*>(found);
}

template <typename Interface> void Drop(Interface*& held)
{
    if (held != nullptr)
        held->Release();
    held = nullptr;
}

class FxDevice;
class FxFile;

} // namespace

} // namespace umdf

namespace umdf::detail
{

// One device's driver host: its process, the loaded driver and the framework's objects.
struct HostDevice
{
    DeviceConfig config;
    machine::Process* process = nullptr;
    void* module = nullptr;
    IDriverEntry* entry = nullptr;
    IWDFDriver* driver = nullptr;
    FxDevice* device = nullptr;
    void* reflector = nullptr;
    void* pdo = nullptr;
    machine::pnp::Device* pnpDevice = nullptr;

    machine::HostMutex lock;
    std::map<void*, FxFile*> files;             // by FILE_OBJECT, from a successful create to the close
    std::vector<machine::ThreadObject*> threads; // request threads, joined once ended
    size_t inFlight = 0;
    bool d0 = false;
    std::deque<IoCall> held; // requests of a power-managed queue that came while out of D0
};

} // namespace umdf::detail

namespace umdf
{

using detail::HostDevice;
using detail::IoCall;

namespace
{

HostDevice* g_adding = nullptr;

// The body on a new thread of the driver host process, waited for.
void RunInHost(HostDevice* host, const std::function<void()>& body)
{
    machine::ThreadObject* thread = machine::StartThread(host->process, "WUDFHost", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

// The body on a new thread of the driver host process, not waited for: the queue's parallel dispatch.
void StartInHost(HostDevice* host, std::function<void()> body)
{
    std::vector<machine::ThreadObject*> ended;
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        auto done = std::stable_partition(host->threads.begin(), host->threads.end(),
                                          [](machine::ThreadObject* t) { return !machine::ThreadHasEnded(t); });
        ended.assign(done, host->threads.end());
        host->threads.erase(done, host->threads.end());
    }
    for (machine::ThreadObject* thread : ended)
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }
    machine::ThreadObject* thread = machine::StartThread(host->process, "WUDFHost request", std::move(body));
    std::lock_guard<machine::HostMutex> guard(host->lock);
    host->threads.push_back(thread);
}

void JoinRequestThreads(HostDevice* host)
{
    for (;;)
    {
        std::vector<machine::ThreadObject*> threads;
        {
            std::lock_guard<machine::HostMutex> guard(host->lock);
            threads.swap(host->threads);
        }
        if (threads.empty())
            return;
        for (machine::ThreadObject* thread : threads)
        {
            machine::JoinThread(thread);
            machine::ReleaseThread(thread);
        }
    }
}

HRESULT FromStatus(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        return S_OK;
    if ((ULONG(status) & 0xFFFF0000u) == 0xC0070000u)
        return HRESULT_FROM_WIN32(ULONG(status) & 0xFFFFu);
    return E_FAIL;
}

// An interface object that lives on the stack of the framework's call that hands it out (the device add, an
// arrival): the driver does not keep it.
template <typename Interface, const IID& Iid> class FxStackObject : public Interface
{
  public:
    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = riid == IID_IUnknown || riid == Iid ? static_cast<Interface*>(this) : nullptr;
        return *object != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

class FxDeviceInit final : public FxStackObject<IWDFDeviceInitialize, IID_IWDFDeviceInitialize>
{
  public:
    void SetLockingConstraint(WDF_CALLBACK_CONSTRAINT constraint) override { lockingConstraint = constraint; }
    void SetPowerPolicyOwnership(BOOL owner) override { powerPolicyOwner = owner != FALSE; }
    void AutoForwardCreateCleanupClose(WDF_TRI_STATE state) override { autoForward = state; }

    WDF_CALLBACK_CONSTRAINT lockingConstraint = WdfDeviceLevel;
    bool powerPolicyOwner = true;
    WDF_TRI_STATE autoForward = WdfUseDefault;
    bool used = false;
};

class FxMemory final : public FxObject<IWDFMemory>
{
  public:
    FxMemory(IUnknown* owner, uint8_t* data, size_t size) : owner_(owner), data_(data), size_(size)
    {
        owner_->AddRef();
    }
    void* GetDataBuffer(SIZE_T* bufferSize) override
    {
        if (bufferSize != nullptr)
            *bufferSize = size_;
        return data_;
    }
    SIZE_T GetSize() override { return size_; }

  protected:
    ~FxMemory() override { owner_->Release(); }
    void* Offer(REFIID riid) override
    {
        return riid == IID_IWDFMemory ? static_cast<IWDFMemory*>(this) : FxObject::Offer(riid);
    }

  private:
    IUnknown* owner_; // keeps the buffer's request alive
    uint8_t* data_;
    size_t size_;
};

class FxRemoteInit final : public FxStackObject<IWDFRemoteInterfaceInitialize, IID_IWDFRemoteInterfaceInitialize>
{
  public:
    void GetInterfaceGuid(GUID* interfaceGuid) override
    {
        if (interfaceGuid != nullptr)
            *interfaceGuid = GUID_BTHPORT_DEVICE_INTERFACE;
    }
    HRESULT RetrieveSymbolicLink(PWSTR name, DWORD* chars) override
    {
        if (chars == nullptr)
            return E_POINTER;
        const std::u16string link = kRadioInterfaceLink;
        const DWORD needed = DWORD(link.size() + 1);
        const DWORD given = *chars;
        *chars = needed;
        if (name == nullptr || given < needed)
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(name, link.c_str(), needed * sizeof(WCHAR));
        return S_OK;
    }
};

class FxRemoteInterface final : public FxObject<IWDFRemoteInterface>
{
  public:
    explicit FxRemoteInterface(IRemoteInterfaceCallbackEvent* events) : events_(events) {}
    IRemoteInterfaceCallbackEvent* Events() const { return events_; }
    bool opened = false;

  protected:
    ~FxRemoteInterface() override { Drop(events_); }
    void* Offer(REFIID riid) override
    {
        return riid == IID_IWDFRemoteInterface ? static_cast<IWDFRemoteInterface*>(this) : FxObject::Offer(riid);
    }

  private:
    IRemoteInterfaceCallbackEvent* events_;
};

class FxRemoteTarget;

class FxQueue final : public FxObject<IWDFIoQueue>
{
  public:
    FxQueue(FxDevice* device, IUnknown* callback, bool powerManaged, bool allowZeroLength);
    void GetDevice(IWDFDevice** device) override;
    bool PowerManaged() const { return powerManaged_; }
    // On the request's own thread of the driver host process.
    void Dispatch(class FxRequest* request);

  protected:
    ~FxQueue() override;
    void* Offer(REFIID riid) override
    {
        return riid == IID_IWDFIoQueue ? static_cast<IWDFIoQueue*>(this) : FxObject::Offer(riid);
    }
    void OnDispose() override
    {
        if (cleanup_ != nullptr)
            cleanup_->OnCleanup(this);
    }

  private:
    FxDevice* device_; // not counted: the device holds the queue
    IUnknown* callback_;
    IQueueCallbackCreate* create_;
    IQueueCallbackRead* read_;
    IQueueCallbackWrite* write_;
    IQueueCallbackDeviceIoControl* control_;
    IObjectCleanup* cleanup_;
    bool powerManaged_;
    bool allowZeroLength_;
};

class FxDevice final : public FxObject<IWDFDevice2>
{
  public:
    FxDevice(HostDevice* host, IUnknown* callback) : host_(host), callback_(callback)
    {
        callback_->AddRef();
        pnp_ = Ask<IPnpCallback>(callback, IID_IPnpCallback);
        fileCleanup_ = Ask<IFileCallbackCleanup>(callback, IID_IFileCallbackCleanup);
        fileClose_ = Ask<IFileCallbackClose>(callback, IID_IFileCallbackClose);
        cleanup_ = Ask<IObjectCleanup>(callback, IID_IObjectCleanup);
        arrival_ = Ask<IPnpCallbackRemoteInterfaceNotification>(callback,
                                                                IID_IPnpCallbackRemoteInterfaceNotification);
        machine::InitEvent(&radioChanged_, false, false);
        machine::InitEvent(&radioStop_, true, false);
    }

    HRESULT CreateIoQueue(IUnknown* callback, BOOL defaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType,
                          BOOL powerManaged, BOOL allowZeroLength, IWDFIoQueue** queue) override
    {
        if (queue == nullptr || callback == nullptr)
            return E_POINTER;
        *queue = nullptr;
        // The host's framework has the default queue with parallel dispatch only: nothing else would be presented.
        if (defaultQueue == FALSE || dispatchType != WdfIoQueueDispatchParallel)
            return E_NOTIMPL;
        std::lock_guard<machine::HostMutex> guard(lock_);
        if (queue_ != nullptr)
            return HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);
        queue_ = new FxQueue(this, callback, powerManaged != FALSE, allowZeroLength != FALSE);
        queue_->AddRef();
        *queue = queue_;
        return S_OK;
    }
    HRESULT CreateDeviceInterface(LPCGUID interfaceGuid, PCWSTR referenceString) override
    {
        if (interfaceGuid == nullptr)
            return E_POINTER;
        if (referenceString != nullptr)
            return E_NOTIMPL; // the host's interfaces have no reference strings
        std::u16string link;
        const NTSTATUS status = detail::RegisterInterface(host_->reflector, *interfaceGuid, &link);
        if (!NT_SUCCESS(status))
            return FromStatus(status);
        std::lock_guard<machine::HostMutex> guard(lock_);
        interfaces_.emplace_back(*interfaceGuid, link);
        return S_OK;
    }
    HRESULT AssignDeviceInterfaceState(LPCGUID interfaceGuid, PCWSTR referenceString, BOOL enable) override
    {
        if (interfaceGuid == nullptr)
            return E_POINTER;
        if (referenceString != nullptr)
            return E_NOTIMPL;
        std::u16string link;
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            for (const auto& [guid, name] : interfaces_)
                if (guid == *interfaceGuid)
                    link = name;
        }
        if (link.empty())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        const NTSTATUS status = detail::SetInterfaceState(link, enable != FALSE);
        return NT_SUCCESS(status) ? S_OK : FromStatus(status);
    }
    HRESULT PostEvent(REFGUID eventGuid, WDF_EVENT_TYPE eventType, BYTE* data, DWORD dataSize) override
    {
        if (eventType != WdfEventBroadcast)
            return E_INVALIDARG;
        if (data == nullptr && dataSize != 0)
            return E_POINTER;
        detail::PostDeviceEvent(host_->pdo, eventGuid, data, dataSize);
        return S_OK;
    }
    void GetDriver(IWDFDriver** driver) override
    {
        if (driver == nullptr)
            return;
        *driver = host_->driver;
        if (*driver != nullptr)
            (*driver)->AddRef();
    }
    HRESULT RegisterRemoteInterfaceNotification(LPCGUID interfaceGuid, BOOL includeExisting) override
    {
        if (interfaceGuid == nullptr)
            return E_POINTER;
        if (arrival_ == nullptr)
            return E_INVALIDARG; // the callback object cannot be told of arrivals
        if (*interfaceGuid == GUID_BTHPORT_DEVICE_INTERFACE && includeExisting != FALSE)
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            ++radioArrivals_;
        }
        return S_OK;
    }
    HRESULT CreateRemoteInterface(IWDFRemoteInterfaceInitialize* init, IUnknown* callback,
                                  IWDFRemoteInterface** remote) override
    {
        if (init == nullptr || remote == nullptr)
            return E_POINTER;
        auto* created = new FxRemoteInterface(
            Ask<IRemoteInterfaceCallbackEvent>(callback, IID_IRemoteInterfaceCallbackEvent));
        created->AddRef();
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            remotes_.push_back(created);
        }
        *remote = created;
        return S_OK;
    }
    HRESULT CreateRemoteTarget(IUnknown* callback, IWDFRemoteInterface* remote, IWDFRemoteTarget** target) override;

    HostDevice* Host() const { return host_; }
    FxQueue* Queue()
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        return queue_;
    }
    IPnpCallback* Pnp() const { return pnp_; }
    IFileCallbackCleanup* FileCleanup() const { return fileCleanup_; }
    IFileCallbackClose* FileClose() const { return fileClose_; }

    // After the device add: the radio that is there already arrives for each registration that asked for it.
    void DeliverArrivals()
    {
        int arrivals = 0;
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            std::swap(arrivals, radioArrivals_);
        }
        for (int i = 0; i < arrivals; ++i)
        {
            FxRemoteInit init;
            arrival_->OnRemoteInterfaceArrival(&init);
        }
    }
    // A remote interface opened on the radio: its custom events start.
    void OpenRadio(FxRemoteInterface* remote)
    {
        bool start = false;
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            remote->opened = true;
            start = radioThread_ == nullptr && !radioStopping_;
            if (start)
                radioThread_ = machine::StartThread(host_->process, "WUDFHost radio events", [this] { RadioEvents(); });
        }
        if (start)
            machine::bluetooth::WatchStack(&radioChanged_);
    }
    void CloseRadio(FxRemoteInterface* remote)
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        remote->opened = false;
    }

  protected:
    ~FxDevice() override
    {
        Drop(pnp_);
        Drop(fileCleanup_);
        Drop(fileClose_);
        Drop(cleanup_);
        Drop(arrival_);
        Drop(callback_);
    }
    void* Offer(REFIID riid) override
    {
        if (riid == IID_IWDFDevice || riid == IID_IWDFDevice2)
            return static_cast<IWDFDevice2*>(this);
        return FxObject::Offer(riid);
    }
    // The device goes: its radio events end, the driver's clean-up runs, and the framework lets go of its queue,
    // remote objects and interfaces.
    void OnDispose() override;

  private:
    void RadioEvents()
    {
        for (;;)
        {
            machine::WaitObject* objects[2] = {&radioStop_, &radioChanged_};
            const machine::WaitResult result =
                machine::WaitForObjects(objects, 2, false, machine::kInfinite, "WUDFHost radio events");
            if (result.index == 0)
                return;
            std::vector<FxRemoteInterface*> opened;
            {
                std::lock_guard<machine::HostMutex> guard(lock_);
                for (FxRemoteInterface* remote : remotes_)
                    if (remote->opened && remote->Events() != nullptr)
                    {
                        remote->AddRef();
                        opened.push_back(remote);
                    }
            }
            for (FxRemoteInterface* remote : opened)
            {
                remote->Events()->OnRemoteInterfaceEvent(remote, kRadioChangeEvent, nullptr, 0);
                remote->Release();
            }
        }
    }

    HostDevice* host_;
    IUnknown* callback_;
    IPnpCallback* pnp_;
    IFileCallbackCleanup* fileCleanup_;
    IFileCallbackClose* fileClose_;
    IObjectCleanup* cleanup_;
    IPnpCallbackRemoteInterfaceNotification* arrival_;
    FxQueue* queue_ = nullptr;
    std::vector<std::pair<GUID, std::u16string>> interfaces_;
    int radioArrivals_ = 0;
    std::vector<FxRemoteInterface*> remotes_;
    std::vector<FxRemoteTarget*> targets_;
    machine::WaitObject radioChanged_{};
    machine::WaitObject radioStop_{};
    machine::ThreadObject* radioThread_ = nullptr;
    bool radioStopping_ = false;
};

class FxRemoteTarget final : public FxObject<IWDFRemoteTarget>
{
  public:
    explicit FxRemoteTarget(FxDevice* device) : device_(device) {}
    HRESULT OpenRemoteInterface(IWDFRemoteInterface* remote, PCWSTR subPath, ACCESS_MASK desiredAccess,
                                void* openParams) override
    {
        if (remote == nullptr)
            return E_POINTER;
        if (subPath != nullptr || desiredAccess == 0)
            return E_INVALIDARG;
        std::lock_guard<machine::HostMutex> guard(lock_);
        if (opened_ != nullptr)
            return HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);
        opened_ = static_cast<FxRemoteInterface*>(remote);
        opened_->AddRef();
        device_->OpenRadio(opened_);
        return S_OK;
    }
    void Close() override
    {
        FxRemoteInterface* opened = nullptr;
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            std::swap(opened, opened_);
        }
        if (opened == nullptr)
            return;
        device_->CloseRadio(opened);
        opened->Release();
    }

  protected:
    ~FxRemoteTarget() override { Close(); }
    void* Offer(REFIID riid) override
    {
        return riid == IID_IWDFRemoteTarget ? static_cast<IWDFRemoteTarget*>(this) : FxObject::Offer(riid);
    }
    void OnDispose() override { Close(); }

  private:
    FxDevice* device_;
    FxRemoteInterface* opened_ = nullptr;
};

HRESULT FxDevice::CreateRemoteTarget(IUnknown* callback, IWDFRemoteInterface* remote, IWDFRemoteTarget** target)
{
    if (remote == nullptr || target == nullptr)
        return E_POINTER;
    auto* created = new FxRemoteTarget(this);
    created->AddRef();
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        targets_.push_back(created);
    }
    *target = created;
    return S_OK;
}

void FxDevice::OnDispose()
{
    machine::ThreadObject* radioThread = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        radioStopping_ = true;
        std::swap(radioThread, radioThread_);
    }
    if (radioThread != nullptr)
    {
        machine::bluetooth::UnwatchStack(&radioChanged_);
        machine::SetEvent(&radioStop_);
        machine::JoinThread(radioThread);
        machine::ReleaseThread(radioThread);
    }
    if (cleanup_ != nullptr)
        cleanup_->OnCleanup(this);
    std::vector<FxRemoteTarget*> targets;
    std::vector<FxRemoteInterface*> remotes;
    FxQueue* queue = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(lock_);
        targets.swap(targets_);
        remotes.swap(remotes_);
        std::swap(queue, queue_);
    }
    for (FxRemoteTarget* target : targets)
    {
        target->Dispose();
        target->Release();
    }
    for (FxRemoteInterface* remote : remotes)
    {
        remote->Dispose();
        remote->Release();
    }
    if (queue != nullptr)
    {
        queue->Dispose();
        queue->Release();
    }
}

class FxFile final : public FxObject<IWDFFile>
{
  public:
    FxFile(FxDevice* device, std::u16string name) : device_(device), name_(std::move(name))
    {
        device_->AddRef();
    }
    HRESULT RetrieveFileName(PWSTR name, DWORD* chars) override
    {
        if (chars == nullptr)
            return E_POINTER;
        const DWORD needed = DWORD(name_.size() + 1);
        const DWORD given = *chars;
        *chars = needed;
        if (name == nullptr || given < needed)
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(name, name_.c_str(), needed * sizeof(WCHAR));
        return S_OK;
    }
    void GetDevice(IWDFDevice** device) override
    {
        if (device == nullptr)
            return;
        device_->AddRef();
        *device = device_;
    }
    FxDevice* Device() const { return device_; }

  protected:
    ~FxFile() override { device_->Release(); }
    void* Offer(REFIID riid) override
    {
        return riid == IID_IWDFFile ? static_cast<IWDFFile*>(this) : FxObject::Offer(riid);
    }

  private:
    FxDevice* device_;
    std::u16string name_;
};

void FinishCreate(HostDevice* host, void* file, FxFile* fxFile, HRESULT result);

class FxRequest final : public FxObject<IWDFIoRequest2>
{
  public:
    FxRequest(HostDevice* host, const IoCall& call, FxFile* file)
        : host_(host), call_(call), file_(file),
          input_(static_cast<const uint8_t*>(call.input), static_cast<const uint8_t*>(call.input) + call.inputLength),
          output_(call.outputLength, 0)
    {
        call_.input = nullptr;
        file_->AddRef();
    }
    void Complete(HRESULT result) override { CompleteWithInformation(result, 0); }
    void CompleteWithInformation(HRESULT result, SIZE_T information) override
    {
        if (completed_.exchange(true))
            Stop("a request was completed twice");
        const size_t limit = call_.kind == detail::CallKind::Write ? input_.size() : output_.size();
        if (SUCCEEDED(result) && information > limit)
            Stop("a request was completed with more bytes than its buffer holds");
        if (call_.kind == detail::CallKind::Create)
            FinishCreate(host_, call_.file, file_, result);
        const bool returnsOutput = call_.kind == detail::CallKind::Read || call_.kind == detail::CallKind::DeviceControl;
        detail::CompleteIrp(call_.irp, result, SUCCEEDED(result) ? information : 0,
                            returnsOutput ? output_.data() : nullptr);
        std::lock_guard<machine::HostMutex> guard(host_->lock);
        --host_->inFlight;
    }
    WDF_REQUEST_TYPE GetType() override
    {
        switch (call_.kind)
        {
            case detail::CallKind::Create: return WdfRequestCreate;
            case detail::CallKind::Read: return WdfRequestRead;
            case detail::CallKind::Write: return WdfRequestWrite;
            case detail::CallKind::DeviceControl: return WdfRequestDeviceIoControl;
        }
        return WdfRequestCreate;
    }
    void GetFileObject(IWDFFile** file) override
    {
        if (file == nullptr)
            return;
        file_->AddRef();
        *file = file_;
    }
    void GetInputMemory(IWDFMemory** memory) override
    {
        if (memory == nullptr)
            return;
        const bool carries = (call_.kind == detail::CallKind::Write || call_.kind == detail::CallKind::DeviceControl) &&
                             !input_.empty();
        *memory = carries ? new FxMemory(this, input_.data(), input_.size()) : nullptr;
    }
    void GetOutputMemory(IWDFMemory** memory) override
    {
        if (memory == nullptr)
            return;
        const bool carries = (call_.kind == detail::CallKind::Read || call_.kind == detail::CallKind::DeviceControl) &&
                             !output_.empty();
        *memory = carries ? new FxMemory(this, output_.data(), output_.size()) : nullptr;
    }
    void GetCreateParameters(ULONG* options, USHORT* fileAttributes, USHORT* shareAccess) override
    {
        if (options != nullptr)
            *options = 0;
        if (fileAttributes != nullptr)
            *fileAttributes = 0;
        if (shareAccess != nullptr)
            *shareAccess = call_.shareAccess;
    }
    DWORD GetRequestorProcessId() override { return call_.processId; }

    const IoCall& Call() const { return call_; }
    FxFile* File() const { return file_; }
    size_t Length() const { return call_.kind == detail::CallKind::Write ? input_.size() : output_.size(); }

  protected:
    ~FxRequest() override
    {
        if (!completed_)
            Stop("a request was released without being completed");
        file_->Release();
    }
    void* Offer(REFIID riid) override
    {
        if (riid == IID_IWDFIoRequest || riid == IID_IWDFIoRequest2)
            return static_cast<IWDFIoRequest2*>(this);
        return FxObject::Offer(riid);
    }

  private:
    HostDevice* host_;
    IoCall call_;
    FxFile* file_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    std::atomic<bool> completed_{false};
};

FxQueue::FxQueue(FxDevice* device, IUnknown* callback, bool powerManaged, bool allowZeroLength)
    : device_(device), callback_(callback), powerManaged_(powerManaged), allowZeroLength_(allowZeroLength)
{
    callback_->AddRef();
    create_ = Ask<IQueueCallbackCreate>(callback, IID_IQueueCallbackCreate);
    read_ = Ask<IQueueCallbackRead>(callback, IID_IQueueCallbackRead);
    write_ = Ask<IQueueCallbackWrite>(callback, IID_IQueueCallbackWrite);
    control_ = Ask<IQueueCallbackDeviceIoControl>(callback, IID_IQueueCallbackDeviceIoControl);
    cleanup_ = Ask<IObjectCleanup>(callback, IID_IObjectCleanup);
}

FxQueue::~FxQueue()
{
    Drop(create_);
    Drop(read_);
    Drop(write_);
    Drop(control_);
    Drop(cleanup_);
    Drop(callback_);
}

void FxQueue::GetDevice(IWDFDevice** device)
{
    if (device == nullptr)
        return;
    device_->AddRef();
    *device = device_;
}

void FxQueue::Dispatch(FxRequest* request)
{
    const IoCall& call = request->Call();
    const HRESULT notHandled = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
    switch (call.kind)
    {
        case detail::CallKind::Create:
            // Without a create callback the open goes on as the framework forwards it: nothing below refuses.
            if (create_ == nullptr)
                return request->Complete(S_OK);
            return create_->OnCreateFile(this, request, request->File());
        case detail::CallKind::Read:
        case detail::CallKind::Write: {
            const bool read = call.kind == detail::CallKind::Read;
            if (request->Length() == 0 && !allowZeroLength_)
                return request->Complete(S_OK);
            if (read ? read_ == nullptr : write_ == nullptr)
                return request->Complete(notHandled);
            if (read)
                return read_->OnRead(this, request, request->Length());
            return write_->OnWrite(this, request, request->Length());
        }
        case detail::CallKind::DeviceControl:
            if (control_ == nullptr)
                return request->Complete(notHandled);
            return control_->OnDeviceIoControl(this, request, call.code, call.inputLength, call.outputLength);
    }
}

class FxDriver final : public FxObject<IWDFDriver>
{
  public:
    explicit FxDriver(HostDevice* host) : host_(host) {}
    HRESULT CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback, IWDFDevice** device) override
    {
        if (init == nullptr || callback == nullptr || device == nullptr)
            return E_POINTER;
        *device = nullptr;
        auto* fxInit = static_cast<FxDeviceInit*>(init);
        if (fxInit->used || host_->device != nullptr)
            return HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS);
        fxInit->used = true;
        host_->device = new FxDevice(host_, callback);
        host_->device->AddRef();
        *device = host_->device;
        return S_OK;
    }

  protected:
    void* Offer(REFIID riid) override
    {
        return riid == IID_IWDFDriver ? static_cast<IWDFDriver*>(this) : FxObject::Offer(riid);
    }

  private:
    HostDevice* host_;
};

void FinishCreate(HostDevice* host, void* file, FxFile* fxFile, HRESULT result)
{
    if (SUCCEEDED(result))
    {
        fxFile->AddRef();
        std::lock_guard<machine::HostMutex> guard(host->lock);
        host->files[file] = fxFile;
        return;
    }
    // A refused open is no file: nothing of it stays, and no cleanup or close follows.
    fxFile->Dispose();
}

FxFile* FindFile(HostDevice* host, void* file)
{
    std::lock_guard<machine::HostMutex> guard(host->lock);
    const auto found = host->files.find(file);
    if (found == host->files.end())
        return nullptr;
    found->second->AddRef();
    return found->second;
}

void RunRequest(HostDevice* host, const IoCall& call)
{
    FxDevice* device = host->device;
    FxQueue* queue = device != nullptr ? device->Queue() : nullptr;
    FxFile* file = call.kind == detail::CallKind::Create
                       ? (device != nullptr ? new FxFile(device, call.fileName) : nullptr)
                       : FindFile(host, call.file);
    if (queue == nullptr || file == nullptr)
    {
        if (file != nullptr)
            file->Release();
        detail::CompleteIrp(call.irp, HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION), 0, nullptr);
        std::lock_guard<machine::HostMutex> guard(host->lock);
        --host->inFlight;
        return;
    }
    auto* request = new FxRequest(host, call, file);
    file->Release();
    queue->Dispatch(request);
    request->Release();
}

void Dispatch(HostDevice* host, const IoCall& call)
{
    StartInHost(host, [host, call] { RunRequest(host, call); });
}

std::string LoadDriver(HostDevice* host)
{
    DllGetClassObjectRoutine getClassObject = host->config.getClassObject;
    if (getClassObject == nullptr)
    {
        host->module = dlopen(host->config.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (host->module == nullptr)
            return std::string("the driver module does not load: ") + dlerror();
        getClassObject = reinterpret_cast<DllGetClassObjectRoutine>(dlsym(host->module, "DllGetClassObject"));
        const auto* version = static_cast<const uint32_t*>(dlsym(host->module, "Microsoft_WDF_UMDF_Version"));
        if (getClassObject == nullptr || version == nullptr)
            return "the driver module does not export DllGetClassObject and Microsoft_WDF_UMDF_Version";
        if (version[0] != kFrameworkMajorVersion)
            return "the driver module asks for framework version " + std::to_string(version[0]) + "." +
                   std::to_string(version[1]);
    }
    IClassFactory* factory = nullptr;
    HRESULT result = getClassObject(host->config.driverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result) || factory == nullptr)
        return "the driver has no class factory of its class";
    result = factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&host->entry));
    factory->Release();
    if (FAILED(result) || host->entry == nullptr)
        return "the driver's class factory gives no IDriverEntry";
    host->driver = new FxDriver(host);
    if (FAILED(host->entry->OnInitialize(host->driver)))
        return "the driver's OnInitialize fails";
    return {};
}

void UnloadDriver(HostDevice* host)
{
    if (host->entry != nullptr)
    {
        if (host->driver != nullptr)
            host->entry->OnDeinitialize(host->driver);
        host->entry->Release();
        host->entry = nullptr;
    }
    if (host->driver != nullptr)
    {
        static_cast<FxDriver*>(host->driver)->Dispose();
        host->driver->Release();
        host->driver = nullptr;
    }
    if (host->module != nullptr)
        dlclose(host->module);
    host->module = nullptr;
}

void EndHost(HostDevice* host)
{
    JoinRequestThreads(host);
    RunInHost(host, [host] { UnloadDriver(host); });
    machine::TerminateProcess(host->process);
    delete host;
}

} // namespace

namespace detail
{

HostDevice* AddingDevice()
{
    return g_adding;
}

int32_t AttachReflector(HostDevice* host, void* reflectorDevice, void* pdo)
{
    host->reflector = reflectorDevice;
    host->pdo = pdo;
    HRESULT result = S_OK;
    RunInHost(host, [host, &result] {
        FxDeviceInit init;
        result = host->entry->OnDeviceAdd(host->driver, &init);
        if (SUCCEEDED(result) && host->device == nullptr)
            result = E_FAIL;
        if (SUCCEEDED(result))
            host->device->DeliverArrivals();
    });
    if (FAILED(result) && host->device != nullptr)
    {
        RunInHost(host, [host] {
            host->device->Dispose();
            host->device->Release();
            host->device = nullptr;
        });
    }
    return result;
}

void Present(HostDevice* host, const IoCall& call)
{
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        ++host->inFlight;
        FxQueue* queue = host->device != nullptr ? host->device->Queue() : nullptr;
        if (!host->d0 && queue != nullptr && queue->PowerManaged())
        {
            host->held.push_back(call);
            return;
        }
    }
    Dispatch(host, call);
}

void CleanupFile(HostDevice* host, void* file)
{
    FxFile* fxFile = FindFile(host, file);
    if (fxFile == nullptr)
        return;
    RunInHost(host, [fxFile] {
        if (IFileCallbackCleanup* callback = fxFile->Device()->FileCleanup())
            callback->OnCleanupFile(fxFile);
    });
    fxFile->Release();
}

void CloseFile(HostDevice* host, void* file)
{
    FxFile* fxFile = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        const auto found = host->files.find(file);
        if (found == host->files.end())
            return;
        fxFile = found->second;
        host->files.erase(found);
    }
    RunInHost(host, [fxFile] {
        if (IFileCallbackClose* callback = fxFile->Device()->FileClose())
            callback->OnCloseFile(fxFile);
        fxFile->Dispose();
        fxFile->Release();
    });
}

int32_t D0Entry(HostDevice* host)
{
    HRESULT result = S_OK;
    RunInHost(host, [host, &result] {
        if (IPnpCallback* pnp = host->device->Pnp())
            result = pnp->OnD0Entry(host->device, WdfPowerDeviceD3Final);
    });
    std::deque<IoCall> held;
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        host->d0 = SUCCEEDED(result);
        if (host->d0)
            held.swap(host->held);
    }
    for (const IoCall& call : held)
        Dispatch(host, call);
    return result;
}

int32_t D0Exit(HostDevice* host, int32_t targetState)
{
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        if (!host->d0)
            return S_OK;
        host->d0 = false;
    }
    HRESULT result = S_OK;
    RunInHost(host, [host, targetState, &result] {
        if (IPnpCallback* pnp = host->device->Pnp())
            result = pnp->OnD0Exit(host->device, WDF_POWER_DEVICE_STATE(targetState));
    });
    return result;
}

void SurpriseRemoval(HostDevice* host)
{
    RunInHost(host, [host] {
        if (IPnpCallback* pnp = host->device->Pnp())
            pnp->OnSurpriseRemoval(host->device);
    });
}

int32_t QueryRemove(HostDevice* host)
{
    HRESULT result = S_OK;
    RunInHost(host, [host, &result] {
        if (IPnpCallback* pnp = host->device->Pnp())
            result = pnp->OnQueryRemove(host->device);
    });
    return result;
}

void RemoveDevice(HostDevice* host)
{
    D0Exit(host, WdfPowerDeviceD3Final);
    // What was held for D0 never reaches the driver now.
    std::deque<IoCall> held;
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        held.swap(host->held);
        host->inFlight -= held.size();
    }
    for (const IoCall& call : held)
        CompleteIrp(call.irp, HRESULT_FROM_WIN32(ERROR_DEVICE_REMOVED), 0, nullptr);
    JoinRequestThreads(host);
    RunInHost(host, [host] {
        host->device->Dispose();
        host->device->Release();
        host->device = nullptr;
    });
}

} // namespace detail

// ---- the host API ----

struct Device
{
    HostDevice* host;
};

Device* AddDevice(const DeviceConfig& config, machine::pnp::Report* report)
{
    machine::pnp::Report local;
    machine::pnp::Report& out = report != nullptr ? *report : local;
    auto* host = new HostDevice;
    host->config = config;
    host->process = machine::CreateProcess("WUDFHost");
    std::string problem;
    RunInHost(host, [host, &problem] { problem = LoadDriver(host); });
    if (!problem.empty())
    {
        out.status = STATUS_UNSUCCESSFUL;
        out.problems.push_back(problem);
        EndHost(host);
        return nullptr;
    }
    machine::pnp::DeviceConfig pnp;
    pnp.instancePath = config.instancePath;
    pnp.hardwareIds = {config.instancePath};
    pnp.classGuid = config.classGuid;
    pnp.function.serviceName = kReflectorService;
    pnp.function.entry = detail::ReflectorEntry;
    g_adding = host;
    host->pnpDevice = machine::pnp::CreateDevice(pnp, &out);
    g_adding = nullptr;
    if (host->pnpDevice == nullptr)
    {
        EndHost(host);
        return nullptr;
    }
    out = machine::pnp::StartDevice(host->pnpDevice);
    if (!out.ok())
    {
        machine::pnp::RemoveDevice(host->pnpDevice);
        EndHost(host);
        return nullptr;
    }
    return new Device{host};
}

machine::pnp::Device* PnpDevice(Device* device)
{
    return device->host->pnpDevice;
}

machine::pnp::Report SurpriseRemoveDevice(Device* device)
{
    return machine::pnp::SurpriseRemove(device->host->pnpDevice);
}

machine::pnp::Report RemoveDevice(Device* device)
{
    machine::pnp::Report report = machine::pnp::RemoveDevice(device->host->pnpDevice);
    HostDevice* host = device->host;
    delete device;
    {
        std::lock_guard<machine::HostMutex> guard(host->lock);
        if (!host->files.empty())
            report.problems.push_back(std::to_string(host->files.size()) + " file(s) of the driver never closed");
    }
    EndHost(host);
    return report;
}

machine::pnp::Report SetDevicePower(Device* device, WDF_POWER_DEVICE_STATE state)
{
    if (state == WdfPowerDeviceD0)
        return machine::pnp::ResumePower(device->host->pnpDevice);
    return machine::pnp::SetPower(device->host->pnpDevice, machine::pnp::SystemPower::Sleeping3,
                                  machine::pnp::PowerAction::Sleep, machine::pnp::DevicePower(int32_t(state)));
}

machine::Process* HostProcess(Device* device)
{
    return device->host->process;
}

size_t RequestsInFlight(Device* device)
{
    std::lock_guard<machine::HostMutex> guard(device->host->lock);
    return device->host->inFlight;
}

void WaitUntilIdle(Device* device)
{
    JoinRequestThreads(device->host);
}

size_t LiveObjectCount()
{
    return g_liveObjects;
}

} // namespace umdf

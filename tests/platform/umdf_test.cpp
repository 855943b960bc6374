// The host's user-mode driver framework with a small driver of its own: where and how requests run, the rules the
// framework holds a driver to, power and the queue, file clean-up and close, and custom device events.
#include "host_test.h"

#include "cfgmgr32.h"
#include "machine/dispatcher.h"
#include "machine/io_manager.h"
#include "um/umdf_host.h"
#include "wudfddi.h"

#include "sim/app/reader_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

constexpr GUID kInterface = {0x5D1C0A77, 0x1E2F, 0x4A3B, {0x8C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA3}};
constexpr CLSID kClass = {0x5D1C0A77, 0x1E2F, 0x4A3B, {0x8C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA4}};
constexpr GUID kEvent = {0x5D1C0A77, 0x1E2F, 0x4A3B, {0x8C, 0x4D, 0x5E, 0x6F, 0x70, 0x81, 0x92, 0xA5}};
constexpr uint32_t kWho = 0x220004;      // output: the requestor's process id, then the running thread's
constexpr uint32_t kTwice = 0x220008;    // completes its request twice
constexpr uint32_t kPost = 0x22000C;     // posts its input as the device's custom event
constexpr uint32_t kWaitWrite = 0x220010; // waits until a write came, then completes

// What the driver saw, in order.
struct Log
{
    machine::HostMutex lock;
    std::vector<std::string> lines;
    machine::WaitObject written{};
    void Add(const std::string& line)
    {
        std::lock_guard<machine::HostMutex> guard(lock);
        lines.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<machine::HostMutex> guard(lock);
        return lines;
    }
};
Log* g_log = nullptr;

template <typename Interface> const IID& IidOf();
template <> const IID& IidOf<IDriverEntry>() { return IID_IDriverEntry; }
template <> const IID& IidOf<IPnpCallback>() { return IID_IPnpCallback; }
template <> const IID& IidOf<IFileCallbackCleanup>() { return IID_IFileCallbackCleanup; }
template <> const IID& IidOf<IFileCallbackClose>() { return IID_IFileCallbackClose; }
template <> const IID& IidOf<IObjectCleanup>() { return IID_IObjectCleanup; }
template <> const IID& IidOf<IQueueCallbackCreate>() { return IID_IQueueCallbackCreate; }
template <> const IID& IidOf<IQueueCallbackWrite>() { return IID_IQueueCallbackWrite; }
template <> const IID& IidOf<IQueueCallbackDeviceIoControl>() { return IID_IQueueCallbackDeviceIoControl; }
template <> const IID& IidOf<IClassFactory>() { return IID_IClassFactory; }

// COM counting for the test driver's objects; IUnknown is the first interface's.
template <typename First, typename... Others> class Object : public First, public Others...
{
  public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override
    {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT QueryInterface(REFIID riid, void** object) override
    {
        void* found = riid == IID_IUnknown || riid == IidOf<First>() ? static_cast<First*>(this) : nullptr;
        ((found = found == nullptr && riid == IidOf<Others>() ? static_cast<Others*>(this) : found), ...);
        *object = found;
        if (found == nullptr)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

  protected:
    virtual ~Object() = default;

  private:
    std::atomic<ULONG> references_{1};
};

class ContextCleanup : public Object<IObjectCleanup>
{
  public:
    void OnCleanup(IWDFObject*) override { g_log->Add("context clean-up"); }
};

class Queue : public Object<IQueueCallbackCreate, IQueueCallbackWrite, IQueueCallbackDeviceIoControl>
{
  public:
    explicit Queue(IWDFDevice* device) : device_(device) {}
    void OnCreateFile(IWDFIoQueue*, IWDFIoRequest* request, IWDFFile* file) override
    {
        auto* cleanup = new ContextCleanup;
        file->AssignContext(cleanup, this);
        cleanup->Release();
        request->Complete(S_OK);
    }
    void OnWrite(IWDFIoQueue*, IWDFIoRequest* request, SIZE_T) override
    {
        g_log->Add("write");
        machine::SetEvent(&g_log->written);
        request->Complete(S_OK);
    }
    void OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code, SIZE_T, SIZE_T outputSize) override
    {
        IWDFMemory* input = nullptr;
        IWDFMemory* output = nullptr;
        request->GetInputMemory(&input);
        request->GetOutputMemory(&output);
        if (code == kWho && output != nullptr)
        {
            IWDFIoRequest2* request2 = nullptr;
            request->QueryInterface(IID_IWDFIoRequest2, reinterpret_cast<void**>(&request2));
            const uint32_t ids[2] = {request2->GetRequestorProcessId(),
                                     machine::ProcessId(machine::CurrentProcess())};
            request2->Release();
            std::memcpy(output->GetDataBuffer(nullptr), ids, sizeof ids);
            request->CompleteWithInformation(S_OK, sizeof ids);
        }
        else if (code == kTwice)
        {
            request->Complete(S_OK);
            request->Complete(S_OK);
        }
        else if (code == kPost && input != nullptr)
        {
            SIZE_T size = 0;
            auto* data = static_cast<BYTE*>(input->GetDataBuffer(&size));
            request->Complete(device_->PostEvent(kEvent, WdfEventBroadcast, data, DWORD(size)));
        }
        else if (code == kWaitWrite)
        {
            machine::WaitObject* objects[1] = {&g_log->written};
            machine::WaitForObjects(objects, 1, false, machine::kInfinite, "test driver");
            g_log->Add("waited for the write");
            request->Complete(S_OK);
        }
        else
            request->Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
        if (input != nullptr)
            input->Release();
        if (output != nullptr)
            output->Release();
    }

  private:
    IWDFDevice* device_; // not counted: the device holds the queue
};

class Device : public Object<IPnpCallback, IFileCallbackCleanup, IFileCallbackClose>
{
  public:
    HRESULT OnD0Entry(IWDFDevice*, WDF_POWER_DEVICE_STATE) override
    {
        g_log->Add("D0 entry");
        return S_OK;
    }
    HRESULT OnD0Exit(IWDFDevice*, WDF_POWER_DEVICE_STATE state) override
    {
        g_log->Add("D0 exit to " + std::to_string(int(state)));
        return S_OK;
    }
    void OnSurpriseRemoval(IWDFDevice*) override { g_log->Add("surprise removal"); }
    HRESULT OnQueryRemove(IWDFDevice*) override { return S_OK; }
    HRESULT OnQueryStop(IWDFDevice*) override { return S_OK; }
    void OnCleanupFile(IWDFFile*) override { g_log->Add("file clean-up"); }
    void OnCloseFile(IWDFFile*) override { g_log->Add("file close"); }
};

class Driver : public Object<IDriverEntry>
{
  public:
    HRESULT OnInitialize(IWDFDriver*) override { return S_OK; }
    HRESULT OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override
    {
        auto* callback = new Device;
        IWDFDevice* device = nullptr;
        HRESULT result = driver->CreateDevice(init, static_cast<IPnpCallback*>(callback), &device);
        callback->Release();
        if (FAILED(result))
            return result;
        auto* queue = new Queue(device);
        IWDFIoQueue* created = nullptr;
        result = device->CreateIoQueue(static_cast<IQueueCallbackCreate*>(queue), TRUE, WdfIoQueueDispatchParallel,
                                       TRUE, FALSE, &created);
        queue->Release();
        if (created != nullptr)
            created->Release();
        if (SUCCEEDED(result))
            result = device->CreateDeviceInterface(&kInterface, nullptr);
        if (SUCCEEDED(result))
            result = device->AssignDeviceInterfaceState(&kInterface, nullptr, TRUE);
        device->Release();
        return result;
    }
    void OnDeinitialize(IWDFDriver*) override {}
};

class Factory : public Object<IClassFactory>
{
  public:
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** object) override
    {
        auto* driver = new Driver;
        const HRESULT result = driver->QueryInterface(riid, object);
        driver->Release();
        return result;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object)
{
    if (!(clsid == kClass))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory;
    const HRESULT result = factory->QueryInterface(riid, object);
    factory->Release();
    return result;
}

class UmdfTest : public HostTest
{
  protected:
    void SetUp() override
    {
        g_log = &log_;
        machine::InitEvent(&log_.written, false, false);
        umdf::DeviceConfig config;
        config.serviceName = u"umdftest";
        config.instancePath = u"ROOT\\UMDFTEST\\0000";
        config.getClassObject = GetClassObject;
        config.driverClass = kClass;
        machine::pnp::Report report;
        device_ = umdf::AddDevice(config, &report);
        ASSERT_NE(device_, nullptr) << report.Describe();
        app::InterfaceId id{kInterface.Data1, kInterface.Data2, kInterface.Data3, {}};
        std::memcpy(id.data4, kInterface.Data4, sizeof id.data4);
        const std::vector<std::u16string> paths = app::FindInterfaces(id);
        ASSERT_EQ(paths.size(), 1u);
        path_ = paths[0];
    }
    void TearDown() override
    {
        if (device_ != nullptr)
        {
            umdf::SurpriseRemoveDevice(device_);
            const machine::pnp::Report report = umdf::RemoveDevice(device_);
            EXPECT_TRUE(report.ok()) << report.Describe();
        }
        EXPECT_EQ(umdf::LiveObjectCount(), 0u);
        g_log = nullptr;
    }

    Log log_;
    umdf::Device* device_ = nullptr;
    std::u16string path_;
};

TEST_F(UmdfTest, RequestsRunInTheDriverHostInParallelAndNameTheirRequestor)
{
    const app::OpenResult opened = app::Open(path_);
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    const app::IoctlResult who = app::Control(opened.handle, kWho, {}, 8);
    ASSERT_TRUE(who.ok) << who.error;
    uint32_t ids[2];
    std::memcpy(ids, who.output.data(), sizeof ids);
    EXPECT_EQ(ids[0], machine::ProcessId(machine::CurrentProcess()));
    EXPECT_EQ(ids[1], machine::ProcessId(umdf::HostProcess(device_)));

    // A request that waits for a write does not keep the write from the driver: the queue dispatches in parallel.
    machine::ThreadObject* waiter = machine::StartThread(machine::CurrentProcess(), "waiter", [&] {
        EXPECT_TRUE(app::Control(opened.handle, kWaitWrite, {}, 0).ok);
    });
    Sleep(10);
    EXPECT_TRUE(app::Write(opened.handle, {1, 2, 3}).ok);
    machine::JoinThread(waiter);
    machine::ReleaseThread(waiter);
    EXPECT_TRUE(app::Close(opened.handle));
    const std::vector<std::string> lines = log_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{"write", "waited for the write", "file clean-up", "file close",
                                        "context clean-up"}));
}

TEST_F(UmdfTest, ARequestCompletedTwiceStopsTheHost)
{
    EXPECT_DEATH(
        {
            const app::OpenResult opened = app::Open(path_);
            app::Control(opened.handle, kTwice, {}, 0);
            // The first completion already let the caller go on: the stop comes on the request's own thread.
            umdf::WaitUntilIdle(device_);
        },
        "completed twice");
}

TEST_F(UmdfTest, APowerManagedQueueHoldsRequestsOutOfD0)
{
    const app::OpenResult opened = app::Open(path_);
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    ASSERT_TRUE(umdf::SetDevicePower(device_, WdfPowerDeviceD3).ok());
    std::atomic<bool> done{false};
    machine::ThreadObject* writer = machine::StartThread(machine::CurrentProcess(), "writer", [&] {
        EXPECT_TRUE(app::Write(opened.handle, {7}).ok);
        done = true;
    });
    Sleep(1000);
    EXPECT_FALSE(done) << "the write reached the driver out of D0";
    ASSERT_TRUE(umdf::SetDevicePower(device_, WdfPowerDeviceD0).ok());
    machine::JoinThread(writer);
    machine::ReleaseThread(writer);
    EXPECT_TRUE(done);
    app::Close(opened.handle);
    const std::vector<std::string> lines = log_.Lines();
    const auto exit = std::find(lines.begin(), lines.end(), "D0 exit to 4");
    ASSERT_NE(exit, lines.end());
    EXPECT_EQ(std::vector<std::string>(exit + 1, exit + 3), (std::vector<std::string>{"D0 entry", "write"}));
}

TEST_F(UmdfTest, CustomEventsReachTheRegistrationsOnHandlesOfTheDevice)
{
    const app::OpenResult opened = app::Open(path_);
    ASSERT_NE(opened.handle, nullptr) << opened.error;
    struct Heard
    {
        machine::HostMutex lock;
        std::vector<std::vector<uint8_t>> events;
    } heard;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = opened.handle;
    const PCM_NOTIFY_CALLBACK callback = [](HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                            PCM_NOTIFY_EVENT_DATA data, DWORD) -> DWORD {
        auto* into = static_cast<Heard*>(context);
        if (action == CM_NOTIFY_ACTION_DEVICECUSTOMEVENT && data->u.DeviceHandle.EventGuid == kEvent)
        {
            std::lock_guard<machine::HostMutex> guard(into->lock);
            into->events.emplace_back(data->u.DeviceHandle.Data,
                                      data->u.DeviceHandle.Data + data->u.DeviceHandle.DataSize);
        }
        return ERROR_SUCCESS;
    };
    HCMNOTIFICATION registration = nullptr;
    ASSERT_EQ(CM_Register_Notification(&filter, &heard, callback, &registration), CR_SUCCESS);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    HCMNOTIFICATION refused = nullptr;
    EXPECT_EQ(CM_Register_Notification(&filter, &heard, callback, &refused), CR_INVALID_DATA);

    EXPECT_TRUE(app::Control(opened.handle, kPost, {1, 2, 3}, 0).ok);
    EXPECT_TRUE(app::Control(opened.handle, kPost, {4}, 0).ok);
    const auto count = [&] {
        std::lock_guard<machine::HostMutex> guard(heard.lock);
        return heard.events.size();
    };
    for (int waited = 0; waited < 100 && count() < 2; ++waited)
        Sleep(1);
    {
        std::lock_guard<machine::HostMutex> guard(heard.lock);
        EXPECT_EQ(heard.events, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}));
    }
    EXPECT_EQ(CM_Unregister_Notification(registration), CR_SUCCESS);
    EXPECT_EQ(CM_Unregister_Notification(registration), CR_INVALID_DATA);
    app::Close(opened.handle);
}

} // namespace

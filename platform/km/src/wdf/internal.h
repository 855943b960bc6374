// The framework's own records behind the handles, shared by the sources of this folder and by nothing else.
//
// Locking: each device has one mutex (FxDevice::lock) that guards the state of its queues, requests, file objects,
// I/O target and interfaces. It is held only for bookkeeping, never across a driver callback, IoCallDriver,
// IoCompleteRequest or a host wait. The object tree (parents, children, contexts) has one global lock of its own.
// Lock order: a device lock, then the tree lock or the IRP table lock; never the reverse.
#pragma once

#include "wdf.h"

#include "machine/bugcheck.h"
#include "machine/scheduler.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Minor function and result bits of the PnP device-state query the framework answers for its devices.
#ifndef IRP_MN_QUERY_PNP_DEVICE_STATE
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#endif
#ifndef PNP_DEVICE_DISABLED
#define PNP_DEVICE_DISABLED                      0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI            0x00000002
#define PNP_DEVICE_FAILED                        0x00000004
#define PNP_DEVICE_REMOVED                       0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE               0x00000020
#endif

namespace wdf_host
{

// Stops the host as the framework's verifier stops Windows (WDF_VIOLATION).
[[noreturn]] void Violation(const std::string& message);
// Stops the host for a framework feature this host does not offer.
[[noreturn]] void Unsupported(const std::string& message);

enum class FxType : uint8_t
{
    Driver,
    Device,
    Queue,
    Request,
    FileObject,
    IoTarget,
    WaitLock,
    SpinLock,
    ResourceList,
    RegistryKey,
};

const char* TypeName(FxType type);

struct FxContextHeader;

struct FxObject
{
    explicit FxObject(FxType objectType) : type(objectType) {}
    virtual ~FxObject() = default;
    FxObject(const FxObject&) = delete;
    FxObject& operator=(const FxObject&) = delete;

    // Framework work of the cleanup phase, before the driver's EvtCleanupCallback of the object.
    virtual void OnCleanup() {}
    // Framework work when the last reference goes, after the driver's EvtDestroyCallback.
    virtual void OnDestroy() {}

    uint32_t magic = 0;
    const FxType type;
    FxObject* parent = nullptr;
    std::vector<FxObject*> children;        // tree lock
    std::vector<FxContextHeader*> contexts; // tree lock
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    std::atomic<int32_t> references{1};
    bool deleting = false; // tree lock
};

template <typename H> H HandleOf(FxObject* object)
{
    return reinterpret_cast<H>(static_cast<void*>(object));
}

// Handle checks: a null handle, a handle of a deleted object, a pointer that is no framework object and a handle
// of the wrong type all stop the host, naming the call.
FxObject* Resolve(const void* handle, const char* api);
template <typename T> T* As(const void* handle, const char* api);
bool IsDeletedHandle(const void* handle);
bool IsLiveHandle(const void* handle);

// Sets up a new object: live, its callbacks and context from the attributes, its parent (which it keeps
// referenced until it is destroyed). STATUS_INSUFFICIENT_RESOURCES when the context cannot be allocated.
NTSTATUS InitObject(FxObject* object, const WDF_OBJECT_ATTRIBUTES* attributes, FxObject* parent);
NTSTATUS AddContext(FxObject* object, const WDF_OBJECT_ATTRIBUTES* attributes, PVOID* context);
void Reference(FxObject* object);
void Release(FxObject* object);
// The two phases of a deletion: cleanup of the whole tree (children before parents) returns the objects it
// cleaned up; releasing them destroys each one whose last reference went. DeleteTree does both.
std::vector<FxObject*> CleanupTree(FxObject* root);
void ReleaseTree(const std::vector<FxObject*>& objects);
void DeleteTree(FxObject* root);

struct FxDevice;
struct FxQueue;
struct FxRequest;
struct FxFileObject;
struct FxIoTarget;

struct FxDriver : FxObject
{
    static constexpr FxType kType = FxType::Driver;
    FxDriver() : FxObject(kType) {}
    void OnDestroy() override;

    PDRIVER_OBJECT wdm = nullptr;
    WDF_DRIVER_CONFIG config{};
    std::u16string registryPath; // NUL-terminated
    ULONG poolTag = 0;
};

FxDriver* DriverFromWdm(PDRIVER_OBJECT driverObject);
NTSTATUS DispatchIrp(FxDevice* device, PIRP irp);

struct Preprocess
{
    PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback = nullptr;
    std::vector<UCHAR> minors; // empty: every minor function
};

struct FxInterface
{
    GUID guid;
    std::u16string reference;
    bool hasReference;
    UNICODE_STRING symbolicLink;
    bool enabled;
    bool autoEnable; // created before the start completed and not turned off since
};

struct FxDevice : FxObject
{
    static constexpr FxType kType = FxType::Device;
    FxDevice() : FxObject(kType) {}
    void OnDestroy() override;

    FxDriver* driver = nullptr;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT attached = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool filter = false;

    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool fileConfigSet = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    bool fileAttributesSet = false;
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool requestAttributesSet = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    Preprocess preprocess[IRP_MJ_MAXIMUM_FUNCTION + 1];

    FxIoTarget* target = nullptr;
    FxQueue* defaultQueue = nullptr;
    FxQueue* routed[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    FxObject* rawResources = nullptr;
    FxObject* translatedResources = nullptr;

    machine::HostMutex lock;
    std::vector<FxQueue*> queues;                          // lock
    std::unordered_map<PFILE_OBJECT, FxFileObject*> files; // lock; used when FsContexts belong to the stack
    std::vector<FxInterface> interfaces;                   // lock

    // PnP and power, changed by the PnP and power IRPs (one at a time, as the PnP manager sends them).
    bool started = false;  // the last start completed
    bool prepared = false; // EvtDevicePrepareHardware succeeded and EvtDeviceReleaseHardware has not run
    bool inD0 = false;
    bool tornDown = false; // the removal's power-down and hardware release are done
    bool selfManagedIoStarted = false;
    WDF_POWER_DEVICE_STATE powerState = WdfPowerDeviceD3Final;
    std::atomic<int> systemAction{PowerActionNone};
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    WDF_TRI_STATE pnpState[6] = {WdfFalse, WdfFalse, WdfFalse, WdfFalse, WdfFalse, WdfFalse};

    WDF_FILEOBJECT_CLASS FileClass() const;
    bool FileObjectOptional() const;
    bool AutoForwardCleanupClose() const;
};

// The framework device of a WDM device object the framework created, or null.
FxDevice* DeviceFromWdm(PDEVICE_OBJECT deviceObject);
// The WDM device object no longer leads to its framework device (just before it is deleted).
void UnlinkDeviceExtension(PDEVICE_OBJECT deviceObject);
// Enables the interfaces waiting for the start to complete, or disables every enabled interface.
void SetInterfaces(FxDevice* device, bool enable);

// Shared IRP helpers.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
NTSTATUS ForwardSkip(FxDevice* device, PIRP irp);
// Sends the IRP down with a completion routine that gives it back, waits, and returns its status; the caller
// completes it.
NTSTATUS ForwardAndWait(FxDevice* device, PIRP irp);
NTSTATUS DispatchCore(FxDevice* device, PIRP irp);

// PnP and power (pnp.cpp).
NTSTATUS PnpDispatch(FxDevice* device, PIRP irp);
NTSTATUS PowerDispatch(FxDevice* device, PIRP irp);
// Undoes a device whose EvtDriverDeviceAdd failed after WdfDeviceCreate.
void DestroyDevice(FxDevice* device);

// File objects (fileobject.cpp).
struct FxFileObject : FxObject
{
    static constexpr FxType kType = FxType::FileObject;
    FxFileObject() : FxObject(kType) {}
    void OnCleanup() override;

    FxDevice* device = nullptr;
    PFILE_OBJECT wdm = nullptr;
    bool attached = false; // device lock
};

NTSTATUS FileDispatch(FxDevice* device, PIRP irp);
FxFileObject* FileLookup(FxDevice* device, PFILE_OBJECT fileObject);
// A create request completed: a failed create takes its framework file object with it.
void FileCreateCompleted(FxRequest* request, NTSTATUS status);

// Queues (queue.cpp).
struct FxQueue : FxObject
{
    static constexpr FxType kType = FxType::Queue;
    FxQueue() : FxObject(kType) {}
    void OnCleanup() override;

    FxDevice* device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    bool powerManaged = false;
    // device lock:
    bool accepting = true;
    bool dispatching = true;
    bool pnpHeld = false;
    std::deque<FxRequest*> waiting;
    std::list<FxRequest*> owned;
    int stopPending = 0;
    KEVENT stopDone; // notification: no request waits for the driver's answer to EvtIoStop
    KEVENT idle;     // notification: the driver owns no request
    PFN_WDF_IO_QUEUE_STATE stopComplete = nullptr;
    WDFCONTEXT stopContext = nullptr;

    bool Ready() const { return accepting && dispatching && !pnpHeld; }
    bool Handles(UCHAR majorFunction) const;
};

// Takes a read, write or device control into its queue. False when no queue has a callback for it.
bool QueueDispatch(FxDevice* device, PIRP irp, NTSTATUS* result);
// Power-down (suspend) or removal (purge) of a queue: EvtIoStop for each request the driver owns, then the wait
// until the driver has completed or acknowledged every one of them.
void QueueStopForPower(FxQueue* queue, bool purge);
void QueueResumeForPower(FxQueue* queue);
// A request left the driver (completed or sent and forgotten): the queue's counts and waiters. Device lock held;
// returns the stop-complete callback to run after it is released, if any.
PFN_WDF_IO_QUEUE_STATE QueueDetachOwnedLocked(FxQueue* queue, FxRequest* request);

// Requests (request.cpp).
enum class RequestState : uint8_t
{
    Waiting,   // in its queue, not presented
    Owned,     // presented to (or created by) the driver
    Completed, // completed, or sent and forgotten
};

// An IRP the framework has sent: canceller and sender meet here so that a cancel never touches an IRP that has
// been freed. cancelRefs counts cancels in progress (device lock).
struct SendTrack
{
    PIRP irp = nullptr;
    int cancelRefs = 0;
};

struct FxRequest : FxObject
{
    static constexpr FxType kType = FxType::Request;
    FxRequest() : FxObject(kType) {}
    void OnDestroy() override;

    FxDevice* device = nullptr;
    FxQueue* queue = nullptr; // null for create requests and the driver's own
    PIRP irp = nullptr;
    bool created = false; // made by WdfRequestCreate: the framework owns the IRP
    FxIoTarget* createdFor = nullptr;
    WDF_REQUEST_TYPE type = WdfRequestTypeOther;
    FxFileObject* file = nullptr;
    bool isCreate = false;

    // device lock:
    RequestState state = RequestState::Owned;
    NTSTATUS status = STATUS_SUCCESS;
    bool formatted = false;
    PFN_WDF_REQUEST_CANCEL cancelRoutine = nullptr;
    bool cancelable = false;
    bool cancelClaimed = false; // the cancel routine took the request from the driver
    bool stopPending = false;   // EvtIoStop given, no answer yet
    bool acknowledged = false;  // stopped with WdfRequestStopAcknowledge (not requeued)
    bool sent = false;
    FxIoTarget* sentTo = nullptr;
    SendTrack* track = nullptr;

    PFN_WDF_REQUEST_COMPLETION_ROUTINE completion = nullptr;
    WDFCONTEXT completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams{};
    SendTrack asyncTrack;
};

FxRequest* NewReceivedRequest(FxDevice* device, FxQueue* queue, PIRP irp);
// Completes a request the driver never saw (refused or cancelled in its queue).
void FinishUnpresented(FxRequest* request, NTSTATUS status);
void RegisterIrp(PIRP irp, FxRequest* request);
void UnregisterIrp(PIRP irp);
// The framework's cancel routine for waiting requests and the driver's cancelable ones.
VOID CancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp);
// IoCancelIrp on the request's IRP (or on the IRP it is sent with), safe against that IRP's completion.
BOOLEAN CancelRequestIrp(FxRequest* request);

// I/O targets (iotarget.cpp).
struct FxIoTarget : FxObject
{
    static constexpr FxType kType = FxType::IoTarget;
    FxIoTarget() : FxObject(kType) {}

    FxDevice* device = nullptr;
    PDEVICE_OBJECT targetDevice = nullptr;
    // device lock:
    bool removed = false;
    std::vector<SendTrack*> inFlight;
    KEVENT drained; // notification: nothing in flight
};

FxIoTarget* CreateDefaultTarget(FxDevice* device);
// The target's device goes away: new sends fail, sends in flight are cancelled and waited for.
void TargetRemove(FxIoTarget* target);
bool TargetRemoved(FxIoTarget* target);
// Tracking of sends in flight: Begin refuses (false) once the target is removed, unless told to ignore its state;
// End waits until no cancel is using the IRP any more.
bool TrackBegin(FxIoTarget* target, SendTrack* track, bool ignoreState);
void TrackEnd(FxIoTarget* target, SendTrack* track);
// Host wait for a send, with the options' time-out: on expiry the IRP is cancelled and waited for, and the
// result says so.
bool WaitForSend(PKEVENT done, PIRP irp, const WDF_REQUEST_SEND_OPTIONS* options);
ULONG DriverPoolTag(FxDevice* device);

template <typename T> T* As(const void* handle, const char* api)
{
    FxObject* object = Resolve(handle, api);
    if (object->type != T::kType)
        Violation(std::string(api) + " given a " + TypeName(object->type) + " handle where a " + TypeName(T::kType) +
                  " handle belongs");
    return static_cast<T*>(object);
}

} // namespace wdf_host

// The device initialisation EvtDriverDeviceAdd fills in (the framework's PWDFDEVICE_INIT).
struct WDFDEVICE_INIT
{
    wdf_host::FxDriver* driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool filter = false;
    ULONG deviceType = FILE_DEVICE_UNKNOWN;
    ULONG characteristics = 0;
    BOOLEAN exclusive = FALSE;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool fileConfigSet = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    bool fileAttributesSet = false;
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool requestAttributesSet = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    wdf_host::Preprocess preprocess[IRP_MJ_MAXIMUM_FUNCTION + 1];
    wdf_host::FxDevice* created = nullptr;
};

// Framework I/O queues with parallel dispatch: a request is presented on the thread that sent it when its queue is
// ready, and otherwise waits in the queue (cancelable by its issuer) until the queue is started or resumed.
#include "internal.h"

#include <algorithm>

namespace wdf_host
{

namespace
{

// Must be called without the device lock and with the request already in the owned list. The
// callback may complete the request before it returns, so nothing here touches the request
// afterwards.
void Present(FxQueue* queue, FxRequest* request)
{
    // Between the queue and the driver's callback other threads may run.
    machine::SchedulingPoint();
    const WDFQUEUE queueHandle = HandleOf<WDFQUEUE>(queue);
    const WDFREQUEST requestHandle = HandleOf<WDFREQUEST>(request);
    const WDF_IO_QUEUE_CONFIG& config = queue->config;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->irp);
    switch (stack->MajorFunction)
    {
        case IRP_MJ_READ:
            if (config.EvtIoRead != nullptr)
                return config.EvtIoRead(queueHandle, requestHandle, stack->Parameters.Read.Length);
            break;
        case IRP_MJ_WRITE:
            if (config.EvtIoWrite != nullptr)
                return config.EvtIoWrite(queueHandle, requestHandle, stack->Parameters.Write.Length);
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (config.EvtIoDeviceControl != nullptr)
                return config.EvtIoDeviceControl(queueHandle, requestHandle,
                                                 stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                 stack->Parameters.DeviceIoControl.InputBufferLength,
                                                 stack->Parameters.DeviceIoControl.IoControlCode);
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (config.EvtIoInternalDeviceControl != nullptr)
                return config.EvtIoInternalDeviceControl(queueHandle, requestHandle,
                                                         stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                         stack->Parameters.DeviceIoControl.InputBufferLength,
                                                         stack->Parameters.DeviceIoControl.IoControlCode);
            break;
        default: break;
    }
    // Reached when the queue has no specific callback for the major function. QueueDispatch has
    // checked Handles, so EvtIoDefault is set in that case: a write to a queue with only EvtIoRead
    // and EvtIoDefault ends up here.
    config.EvtIoDefault(queueHandle, requestHandle);
}

// Puts a request into the queue with the framework's cancel routine. True when its issuer has already cancelled
// it: the caller then completes it, outside the lock.
bool EnqueueLocked(FxQueue* queue, FxRequest* request, bool front)
{
    request->state = RequestState::Waiting;
    if (front)
        queue->waiting.push_front(request);
    else
        queue->waiting.push_back(request);
    // The routine is set before Cancel is tested. An issuer that cancelled earlier found no
    // routine to run, so this test has to catch it; one that cancels later finds the routine.
    IoSetCancelRoutine(request->irp, CancelRoutine);
    // Getting a non-null routine back means that this thread took it and must finish the request.
    // Null means the cancel has already claimed it, so the entry is left for CancelRoutine.
    if (request->irp->Cancel && IoSetCancelRoutine(request->irp, nullptr) != nullptr)
    {
        queue->waiting.erase(std::find(queue->waiting.begin(), queue->waiting.end(), request));
        return true;
    }
    return false;
}

// Needs the device lock. The idle event is signalled exactly while owned is empty: it is cleared
// here and set again by QueueDetachOwnedLocked.
void OwnLocked(FxQueue* queue, FxRequest* request)
{
    request->state = RequestState::Owned;
    queue->owned.push_back(request);
    KeClearEvent(&queue->idle);
}

// Presents waiting requests while the queue is ready, on the calling thread.
void DispatchWaiting(FxQueue* queue)
{
    FxDevice* device = queue->device;
    // The queue is checked afresh under the lock on each round, because the callback run by
    // Present, or another thread, may have stopped, held or purged it meanwhile.
    for (;;)
    {
        FxRequest* request = nullptr;
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            if (!queue->Ready() || queue->waiting.empty())
                return;
            request = queue->waiting.front();
            queue->waiting.pop_front();
            // A request whose cancel routine already runs is left to it.
            if (IoSetCancelRoutine(request->irp, nullptr) == nullptr)
                continue;
            OwnLocked(queue, request);
        }
        Present(queue, request);
    }
}

} // namespace

// EvtIoDefault takes any major function; without it, only those with a callback of their own are
// handled. For the rest QueueDispatch returns false and the IRP stays with its caller.
bool FxQueue::Handles(UCHAR majorFunction) const
{
    if (config.EvtIoDefault != nullptr)
        return true;
    switch (majorFunction)
    {
        case IRP_MJ_READ: return config.EvtIoRead != nullptr;
        case IRP_MJ_WRITE: return config.EvtIoWrite != nullptr;
        case IRP_MJ_DEVICE_CONTROL: return config.EvtIoDeviceControl != nullptr;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return config.EvtIoInternalDeviceControl != nullptr;
        default: return false;
    }
}

// Drops each pointer the device holds to this queue: the list, the routes and the default slot.
// One left behind would let QueueDispatch use a deleted queue.
void FxQueue::OnCleanup()
{
    std::lock_guard<machine::HostMutex> guard(device->lock);
    auto& queues = device->queues;
    queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
    for (FxQueue*& routedQueue : device->routed)
        if (routedQueue == this)
            routedQueue = nullptr;
    if (device->defaultQueue == this)
        device->defaultQueue = nullptr;
}

// False means that the IRP was not touched and the caller must still deal with it. True means that
// it was taken over and result holds the status to return from the dispatch routine.
bool QueueDispatch(FxDevice* device, PIRP irp, NTSTATUS* result)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = stack->MajorFunction;
    FxQueue* queue = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        // A route set for the major function wins over the default queue.
        queue = device->routed[major] != nullptr ? device->routed[major] : device->defaultQueue;
    }
    if (queue == nullptr || !queue->Handles(major))
        return false;
    const bool zeroLength = (major == IRP_MJ_READ && stack->Parameters.Read.Length == 0) ||
                            (major == IRP_MJ_WRITE && stack->Parameters.Write.Length == 0);
    // Completed at once with zero bytes, before a request object exists, so the driver never sees
    // it unless the queue's configuration asks for such requests.
    if (zeroLength && !queue->config.AllowZeroLengthRequests)
    {
        *result = CompleteIrp(irp, STATUS_SUCCESS, 0);
        return true;
    }

    FxRequest* request = NewReceivedRequest(device, queue, irp);
    // Marked pending before the request becomes visible to other threads, since one of them may
    // complete the IRP as soon as the lock is released. From here the dispatch routine must return
    // STATUS_PENDING, even when the request is refused or cancelled below.
    IoMarkIrpPending(irp);
    *result = STATUS_PENDING;
    bool present = false;
    bool cancelled = false;
    bool refused = false;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        // Tested under the same lock that a purge takes. A request therefore either gets in early
        // enough for the purge to find it, or is refused here.
        if (!queue->accepting)
            refused = true;
        else
        {
            RegisterIrp(irp, request);
            // Even a ready queue takes the request in at the back while others wait, which keeps
            // arrival order: if A is still waiting when B arrives, B goes behind A and
            // DispatchWaiting presents A first.
            if (queue->Ready() && queue->waiting.empty())
            {
                OwnLocked(queue, request);
                present = true;
            }
            else
                cancelled = EnqueueLocked(queue, request, false);
        }
    }
    // The outcome was only noted under the lock. Completion and the driver's callback run after it
    // is released, because both can lead back into code that takes it.
    if (refused)
        FinishUnpresented(request, STATUS_INVALID_DEVICE_STATE);
    else if (cancelled)
        FinishUnpresented(request, STATUS_CANCELLED);
    else if (present)
        Present(queue, request);
    return true;
}

// Called with the device lock held when a request leaves the driver's ownership. Returns the
// callback of a pending WdfIoQueueStop once the last owned request is gone, and null otherwise. It
// is handed back, not called, because the lock is still held, and it is cleared so that it fires
// once.
PFN_WDF_IO_QUEUE_STATE QueueDetachOwnedLocked(FxQueue* queue, FxRequest* request)
{
    queue->owned.remove(request);
    // Leaving the queue also answers an outstanding power stop. With two requests pending, the
    // first departure lowers the count to 1 and the second to 0, which releases the thread waiting
    // in QueueStopForPower.
    if (request->stopPending)
    {
        request->stopPending = false;
        if (--queue->stopPending == 0)
            KeSetEvent(&queue->stopDone, IO_NO_INCREMENT, FALSE);
    }
    request->acknowledged = false;
    if (!queue->owned.empty())
        return nullptr;
    KeSetEvent(&queue->idle, IO_NO_INCREMENT, FALSE);
    PFN_WDF_IO_QUEUE_STATE callback = queue->stopComplete;
    queue->stopComplete = nullptr;
    return callback;
}

// Works in stages: marks the requests under the lock, finishes the waiting ones, calls the driver
// for the owned ones without the lock, then blocks until each marked request is accounted for. The
// caller must not hold the device lock, which QueueDetachOwnedLocked needs in order to lower the
// count.
void QueueStopForPower(FxQueue* queue, bool purge)
{
    FxDevice* device = queue->device;
    std::vector<FxRequest*> cancelNow;
    std::vector<FxRequest*> toStop;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        if (purge)
        {
            queue->accepting = false;
            // If the cancel routine was already taken, CancelRoutine finishes that request, so it
            // is dropped from the list but not completed here.
            for (FxRequest* request : queue->waiting)
                if (IoSetCancelRoutine(request->irp, nullptr) != nullptr)
                    cancelNow.push_back(request);
            queue->waiting.clear();
        }
        else
            queue->pnpHeld = true;
        for (FxRequest* request : queue->owned)
        {
            // A request acknowledged in an earlier suspend can stay with the driver through
            // another suspend, but a purge must ask for it again. One whose stop is still pending
            // is already counted in stopPending.
            if (request->stopPending || (!purge && request->acknowledged))
                continue;
            request->stopPending = true;
            request->acknowledged = false;
            ++queue->stopPending;
            // Keeps the request object alive until its turn in the loop below, since another
            // thread may complete it once the lock is released.
            Reference(request);
            toStop.push_back(request);
        }
        // With nothing to stop, the event keeps its signalled state and the wait at the end
        // returns at once.
        if (queue->stopPending != 0)
            KeClearEvent(&queue->stopDone);
    }
    for (FxRequest* request : cancelNow)
        FinishUnpresented(request, STATUS_CANCELLED);

    const ULONG action = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
    for (FxRequest* request : toStop)
    {
        bool stillOwned;
        bool cancelable;
        bool sent;
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            // The request may have been completed since it was marked. EvtIoStop must then not be
            // called for it; QueueDetachOwnedLocked has already lowered the count.
            stillOwned = request->state == RequestState::Owned && request->stopPending;
            cancelable = request->cancelable;
            sent = request->sent;
        }
        if (stillOwned)
        {
            if (queue->config.EvtIoStop != nullptr)
                queue->config.EvtIoStop(HandleOf<WDFQUEUE>(queue), HandleOf<WDFREQUEST>(request),
                                        action | (cancelable ? ULONG(WdfRequestStopRequestCancelable) : 0));
            else if (purge && (cancelable || sent))
                CancelRequestIrp(request);
        }
        Release(request);
    }
    KeWaitForSingleObject(&queue->stopDone, Executive, KernelMode, FALSE, nullptr);
}

// Requests acknowledged during the suspend are offered back through EvtIoResume before any waiting
// ones are presented. The flag is cleared under the lock so that each is resumed once per suspend,
// and the reference covers the time outside the lock.
void QueueResumeForPower(FxQueue* queue)
{
    FxDevice* device = queue->device;
    std::vector<FxRequest*> resumed;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        queue->pnpHeld = false;
        for (FxRequest* request : queue->owned)
            if (request->acknowledged)
            {
                request->acknowledged = false;
                Reference(request);
                resumed.push_back(request);
            }
    }
    for (FxRequest* request : resumed)
    {
        if (queue->config.EvtIoResume != nullptr && request->state == RequestState::Owned)
            queue->config.EvtIoResume(HandleOf<WDFQUEUE>(queue), HandleOf<WDFREQUEST>(request));
        Release(request);
    }
    DispatchWaiting(queue);
}

} // namespace wdf_host

using namespace wdf_host;

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue)
{
    FxDevice* device = As<FxDevice>(Device, "WdfIoQueueCreate");
    if (Config == nullptr || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG))
        Violation("WdfIoQueueCreate with a WDF_IO_QUEUE_CONFIG that was not initialised");
    if (Config->DispatchType != WdfIoQueueDispatchParallel)
        Unsupported("WdfIoQueueCreate: only parallel dispatch is part of this host");
    // A default queue without callbacks could not present anything, so it is rejected before
    // anything is allocated.
    if (Config->DefaultQueue && Config->EvtIoDefault == nullptr && Config->EvtIoRead == nullptr &&
        Config->EvtIoWrite == nullptr && Config->EvtIoDeviceControl == nullptr &&
        Config->EvtIoInternalDeviceControl == nullptr)
        return STATUS_INVALID_PARAMETER;

    auto* queue = new FxQueue();
    queue->device = device;
    queue->config = *Config;
    // WdfUseDefault means power-managed for a function device and not power-managed for a filter.
    queue->powerManaged = Config->PowerManaged == WdfTrue || (Config->PowerManaged == WdfUseDefault && !device->filter);
    // A power-managed queue created before the device reaches D0 starts held, and EnterD0 releases
    // it through QueueResumeForPower.
    queue->pnpHeld = queue->powerManaged && !device->inD0;
    // Both events start signalled because nothing is owned or being stopped yet. As notification
    // events they stay signalled until cleared, so they release any number of waiters.
    KeInitializeEvent(&queue->stopDone, NotificationEvent, TRUE);
    KeInitializeEvent(&queue->idle, NotificationEvent, TRUE);
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        if (Config->DefaultQueue && device->defaultQueue != nullptr)
        {
            // A plain delete is enough here, as InitObject has not run yet. Once it has been
            // called, a failure goes through DeleteTree instead.
            delete queue;
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // A queue always belongs to its device, whatever parent the attributes name.
    WDF_OBJECT_ATTRIBUTES attributes;
    // The attributes are copied so that clearing the parent does not alter the caller's structure.
    if (QueueAttributes != nullptr)
    {
        attributes = *QueueAttributes;
        attributes.ParentObject = nullptr;
    }
    const NTSTATUS status = InitObject(queue, QueueAttributes != nullptr ? &attributes : nullptr, device);
    if (!NT_SUCCESS(status))
    {
        DeleteTree(queue);
        return status;
    }
    {
        // The queue is published last, so QueueDispatch cannot find it before it is fully set up.
        std::lock_guard<machine::HostMutex> guard(device->lock);
        device->queues.push_back(queue);
        if (Config->DefaultQueue)
            device->defaultQueue = queue;
    }
    if (Queue != nullptr)
        *Queue = HandleOf<WDFQUEUE>(queue);
    return STATUS_SUCCESS;
}

// The first route for a type stays: a second call for it fails with STATUS_INVALID_DEVICE_STATE,
// until the routed queue is cleaned up.
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceConfigureRequestDispatching");
    FxQueue* queue = As<FxQueue>(Queue, "WdfDeviceConfigureRequestDispatching");
    switch (RequestType)
    {
        case WdfRequestTypeRead:
        case WdfRequestTypeWrite:
        case WdfRequestTypeDeviceControl:
        case WdfRequestTypeDeviceControlInternal: break;
        default: return STATUS_INVALID_PARAMETER;
    }
    if (queue->device != device)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<machine::HostMutex> guard(device->lock);
    if (device->routed[RequestType] != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    // The WDF_REQUEST_TYPE values accepted above equal the IRP major codes (WdfRequestTypeRead and
    // IRP_MJ_READ are both 3), which is why QueueDispatch can index the same array by major
    // function.
    device->routed[RequestType] = queue;
    return STATUS_SUCCESS;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceGetDefaultQueue");
    std::lock_guard<machine::HostMutex> guard(device->lock);
    return HandleOf<WDFQUEUE>(device->defaultQueue);
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    return HandleOf<WDFDEVICE>(As<FxQueue>(Queue, "WdfIoQueueGetDevice")->device);
}

// Undoes a stop as well as a purge, then presents what has gathered on the calling thread. A
// completion callback still pending from WdfIoQueueStop is dropped without being called. The power
// hold is left alone.
VOID WdfIoQueueStart(WDFQUEUE Queue)
{
    FxQueue* queue = As<FxQueue>(Queue, "WdfIoQueueStart");
    {
        std::lock_guard<machine::HostMutex> guard(queue->device->lock);
        queue->accepting = true;
        queue->dispatching = true;
        queue->stopComplete = nullptr;
    }
    DispatchWaiting(queue);
}

// Only presentation stops; accepting is unchanged, so new requests gather in the queue.
// StopComplete runs at once if the driver owns nothing, and otherwise is stored for
// QueueDetachOwnedLocked to return when the last owned request leaves.
VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context)
{
    FxQueue* queue = As<FxQueue>(Queue, "WdfIoQueueStop");
    bool now = false;
    {
        std::lock_guard<machine::HostMutex> guard(queue->device->lock);
        queue->dispatching = false;
        if (queue->owned.empty())
            now = true;
        else
        {
            queue->stopComplete = StopComplete;
            queue->stopContext = Context;
        }
    }
    if (now && StopComplete != nullptr)
        StopComplete(Queue, Context);
}

// Blocks until the driver has given up each owned request, so it must not be called from a thread
// that still has to complete one of them.
VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue)
{
    FxQueue* queue = As<FxQueue>(Queue, "WdfIoQueueStopSynchronously");
    {
        std::lock_guard<machine::HostMutex> guard(queue->device->lock);
        queue->dispatching = false;
    }
    KeWaitForSingleObject(&queue->idle, Executive, KernelMode, FALSE, nullptr);
}

// Refuses new requests, cancels the waiting ones and those the driver made cancelable, then waits
// for the rest to be finished by the driver. The queue keeps refusing requests until
// WdfIoQueueStart.
VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue)
{
    FxQueue* queue = As<FxQueue>(Queue, "WdfIoQueuePurgeSynchronously");
    FxDevice* device = queue->device;
    std::vector<FxRequest*> cancelNow;
    std::vector<FxRequest*> cancelable;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        queue->accepting = false;
        for (FxRequest* request : queue->waiting)
            if (IoSetCancelRoutine(request->irp, nullptr) != nullptr)
                cancelNow.push_back(request);
        queue->waiting.clear();
        for (FxRequest* request : queue->owned)
            if (request->cancelable)
            {
                // The reference keeps the request valid for CancelRequestIrp even if the driver
                // completes it between the unlock and the loop below.
                Reference(request);
                cancelable.push_back(request);
            }
    }
    for (FxRequest* request : cancelNow)
        FinishUnpresented(request, STATUS_CANCELLED);
    for (FxRequest* request : cancelable)
    {
        CancelRequestIrp(request);
        Release(request);
    }
    KeWaitForSingleObject(&queue->idle, Executive, KernelMode, FALSE, nullptr);
}

// The flags and counts are read under one lock, so they describe the same moment. A held,
// accepting queue with two waiting and none owned gives AcceptRequests, DriverNoRequests and
// PnpHeld, with counts of 2 and 0. Either count pointer may be null.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests)
{
    FxQueue* queue = As<FxQueue>(Queue, "WdfIoQueueGetState");
    std::lock_guard<machine::HostMutex> guard(queue->device->lock);
    ULONG state = 0;
    if (queue->accepting)
        state |= WdfIoQueueAcceptRequests;
    if (queue->dispatching && !queue->pnpHeld)
        state |= WdfIoQueueDispatchRequests;
    if (queue->waiting.empty())
        state |= WdfIoQueueNoRequests;
    if (queue->owned.empty())
        state |= WdfIoQueueDriverNoRequests;
    if (queue->pnpHeld)
        state |= WdfIoQueuePnpHeld;
    if (QueueRequests != nullptr)
        *QueueRequests = ULONG(queue->waiting.size());
    if (DriverRequests != nullptr)
        *DriverRequests = ULONG(queue->owned.size());
    return static_cast<WDF_IO_QUEUE_STATE>(state);
}

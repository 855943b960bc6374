// Framework requests: what the framework presents and what drivers create, their buffers and parameters,
// completion (once only), cancellation, stop acknowledgement and WdfRequestSend.
#include "internal.h"

#include <algorithm>

namespace wdf_host
{

namespace
{

// IRPs the framework holds for a request (waiting in a queue, owned by the driver), for the cancel routine.
machine::HostMutex& IrpLock()
{
    // Lock order: the device's lock comes first and this one inside it, as when CompleteRequest
    // unregisters an IRP. No code here takes a device lock while holding this one.
    static machine::HostMutex lock;
    return lock;
}

// The device is kept beside the request: a cancel routine that finds the IRP here may see the request completed
// and freed before it takes the device's lock, and the device outlives its requests.
struct HeldIrp
{
    FxRequest* request;
    FxDevice* device;
};

// Touched only under IrpLock(), by LookupIrp, RegisterIrp and UnregisterIrp.
std::unordered_map<PIRP, HeldIrp>& Irps()
{
    static std::unordered_map<PIRP, HeldIrp> irps;
    return irps;
}

// Returns a copy of the entry, or two null pointers for an unknown IRP. The lock is gone on
// return, so the request pointer may already be stale; CancelRoutine looks the IRP up again under
// the device's lock before it uses it.
HeldIrp LookupIrp(PIRP irp)
{
    std::lock_guard<machine::HostMutex> guard(IrpLock());
    auto it = Irps().find(irp);
    return it == Irps().end() ? HeldIrp{nullptr, nullptr} : it->second;
}

// The request a completion call names; a completed or forgotten request gets a precise report.
FxRequest* RequestForCompletion(WDFREQUEST handle, const char* api)
{
    // Checked before As so that a second completion gets its own message. The type is read out of
    // the deleted object, so its memory must still be readable at this point.
    if (IsDeletedHandle(handle))
    {
        const auto* request = reinterpret_cast<const FxObject*>(handle);
        if (request->type == FxType::Request)
            Violation(std::string(api) + " on a request that was already completed (or sent and forgotten)");
    }
    return As<FxRequest>(handle, api);
}

// The common end of a request the driver owns, reached from the three public completion calls and
// from AsyncSendDone. The checks and the state change happen under the device's lock; the IRP
// completion, the queue's callback and the deletion follow after it is released, because each can
// run other code that needs that lock.
void CompleteRequest(FxRequest* request, NTSTATUS status, ULONG_PTR information, CCHAR boost, const char* api)
{
    if (request->created)
        Violation(std::string(api) + " on a request made with WdfRequestCreate: delete it with WdfObjectDelete");
    FxDevice* device = request->device;
    FxQueue* queue = request->queue;
    PFN_WDF_IO_QUEUE_STATE stopComplete = nullptr;
    WDFCONTEXT stopContext = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        // Test and change of state share one hold of the lock, so of two racing completions the
        // later one finds Completed.
        if (request->state == RequestState::Completed)
            Violation(std::string(api) + " on a request that was already completed");
        if (request->state == RequestState::Waiting)
            Violation(std::string(api) + " on a request the driver does not own (it waits in its queue)");
        if (request->sent)
            Violation(std::string(api) + " on a request that is still sent to an I/O target");
        // Outside EvtRequestCancel a cancelable request is unmarked first; and one whose unmark answered
        // STATUS_CANCELLED is EvtRequestCancel's until the framework has called it, which it then would with a
        // request that is gone.
        if (request->cancelable)
            Violation(std::string(api) + " on a request still marked cancelable: WdfRequestUnmarkCancelable first, "
                                         "and after STATUS_CANCELLED leave it to EvtRequestCancel");
        request->state = RequestState::Completed;
        request->status = status;
        // Must precede IoCompleteRequest: after it the IRP may be freed and its address used for
        // another one, and a lookup must not lead from there to this request.
        UnregisterIrp(request->irp);
        if (queue != nullptr)
        {
            // Detaching may hand back a stop callback that has now fallen due. It is kept in
            // locals with its context and called once the lock is released.
            stopComplete = QueueDetachOwnedLocked(queue, request);
            stopContext = queue->stopContext;
        }
    }
    PIRP irp = request->irp;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // Has to run before the IRP is completed, while the IRP and its stack location can still be
    // read.
    if (request->isCreate)
        FileCreateCompleted(request, status);
    // The IRP is no longer ours after this call; nothing below may touch it.
    IoCompleteRequest(irp, boost);
    // Called without the device's lock, so the driver can call back into the framework from it,
    // and only after the IRP is complete.
    if (stopComplete != nullptr)
        stopComplete(HandleOf<WDFQUEUE>(queue), stopContext);
    DeleteTree(request);
}

// The gate for calls that need the driver to own the request. Requests from WdfRequestCreate pass
// too, since they start out Owned.
FxRequest* OwnedRequest(WDFREQUEST handle, const char* api)
{
    FxRequest* request = As<FxRequest>(handle, api);
    if (request->state != RequestState::Owned)
        Violation(std::string(api) + " on a request the driver does not own");
    return request;
}

// Stack locations are used from the highest number down, and a new IRP starts one above its count.
// With StackCount 2 and CurrentLocation 3 there is no current location to read, so the parameters
// come from the next one, number 2.
PIO_STACK_LOCATION ParametersStack(FxRequest* request)
{
    PIRP irp = request->irp;
    // The driver's own requests have no stack location of their own: their parameters are what they were
    // formatted with.
    if (request->created || irp->CurrentLocation > irp->StackCount)
        return IoGetNextIrpStackLocation(irp);
    return IoGetCurrentIrpStackLocation(irp);
}

// Where a request's data lies: in the IRP's AssociatedIrp.SystemBuffer, or in the pages described
// by its MdlAddress.
enum class BufferKind
{
    System,
    Mdl,
};

// Works out from the current stack location which buffer serves as input or output and how long it
// is. It does not look at the buffer pointers, so callers check those for null themselves. kind
// and length are set only on success.
NTSTATUS FindBuffer(FxRequest* request, bool input, BufferKind* kind, size_t* length)
{
    // Such an IRP has no current stack location to read, as ParametersStack also allows for.
    if (request->created)
        return STATUS_INVALID_DEVICE_REQUEST;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->irp);
    switch (stack->MajorFunction)
    {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: {
            const bool read = stack->MajorFunction == IRP_MJ_READ;
            // A read has only an output buffer and a write only an input buffer. Asking for input
            // on a read compares true with true, and output on a write false with false; both are
            // refused.
            if (input == read)
                return STATUS_INVALID_DEVICE_REQUEST;
            // The device's flags choose the transfer method for reads and writes. Direct I/O is
            // tested first and so wins if both flags are set; with neither there is no buffer the
            // framework could hand out.
            const ULONG flags = request->device->self->Flags;
            if (flags & DO_DIRECT_IO)
                *kind = BufferKind::Mdl;
            else if (flags & DO_BUFFERED_IO)
                *kind = BufferKind::System;
            else
                return STATUS_INVALID_DEVICE_REQUEST;
            *length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
            return STATUS_SUCCESS;
        }
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            // For control codes the method is part of the code itself. Input comes from the system
            // buffer for both direct methods as well as for METHOD_BUFFERED; output does so only
            // for METHOD_BUFFERED. So METHOD_OUT_DIRECT gives System for input and Mdl for output.
            // METHOD_NEITHER carries only the caller's raw pointers and is refused.
            const ULONG method = METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode);
            if (method == METHOD_NEITHER)
                return STATUS_INVALID_DEVICE_REQUEST;
            *kind = input || method == METHOD_BUFFERED ? BufferKind::System : BufferKind::Mdl;
            *length = input ? stack->Parameters.DeviceIoControl.InputBufferLength
                            : stack->Parameters.DeviceIoControl.OutputBufferLength;
            return STATUS_SUCCESS;
        }
        default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Turns FindBuffer's answer into an address. Once buffer is known to be non-null, both results are
// cleared, so a later failure leaves the caller a null pointer and a length of 0.
NTSTATUS RetrieveBuffer(WDFREQUEST handle, bool input, size_t minimum, PVOID* buffer, size_t* length, const char* api)
{
    FxRequest* request = OwnedRequest(handle, api);
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    *buffer = nullptr;
    if (length != nullptr)
        *length = 0;
    BufferKind kind;
    size_t size = 0;
    NTSTATUS status = FindBuffer(request, input, &kind, &size);
    if (!NT_SUCCESS(status))
        return status;
    // An empty buffer fails even when the caller asks for a minimum of 0. A size of 16 passes a
    // minimum of 16 and fails one of 17.
    if (size == 0 || size < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    PIRP irp = request->irp;
    PVOID address = nullptr;
    if (kind == BufferKind::Mdl)
    {
        if (irp->MdlAddress == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        // Maps the pages into system space if they are not mapped yet; null means that no mapping
        // could be made.
        address = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        if (address == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    else
    {
        // With METHOD_BUFFERED, input and output both resolve to this one address, so a driver
        // must read its input before it writes output over it.
        address = irp->AssociatedIrp.SystemBuffer;
        if (address == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    *buffer = address;
    // Reports the whole size, not the minimum asked for: a minimum of 4 on a 64-byte buffer gives
    // 64.
    if (length != nullptr)
        *length = size;
    return STATUS_SUCCESS;
}

// Hands out the IRP's own MDL and builds none, so a request whose data lies in the system buffer
// gets STATUS_INVALID_DEVICE_REQUEST. The MDL stays the IRP's; the driver must not free it.
NTSTATUS RetrieveMdl(WDFREQUEST handle, bool input, PMDL* mdl, const char* api)
{
    FxRequest* request = OwnedRequest(handle, api);
    if (mdl == nullptr)
        return STATUS_INVALID_PARAMETER;
    *mdl = nullptr;
    BufferKind kind;
    size_t size = 0;
    NTSTATUS status = FindBuffer(request, input, &kind, &size);
    if (!NT_SUCCESS(status))
        return status;
    if (kind != BufferKind::Mdl || request->irp->MdlAddress == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Reached only when an MDL exists; a zero-length transfer without one was already refused
    // above with the other status.
    if (size == 0)
        return STATUS_BUFFER_TOO_SMALL;
    *mdl = request->irp->MdlAddress;
    return STATUS_SUCCESS;
}

// Completion routine for synchronous sends. The event lies on the stack of WdfRequestSend, so it
// is not touched once it is set. The return value stops the I/O manager from completing the IRP
// any further, which leaves it with the sender to read the status.
NTSTATUS SyncSendDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Completion routine for asynchronous sends; it can run inside the sender's IoCallDriver or later
// on another thread. It withdraws the track, marks the request as back, and then either calls the
// driver's routine or completes a received request itself.
NTSTATUS AsyncSendDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    auto* request = static_cast<FxRequest*>(context);
    // Kept in a local because sentTo is cleared below, while the driver's routine still gets the
    // target.
    FxIoTarget* target = request->sentTo;
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        // Withdrawn before TrackEnd, so that CancelRequestIrp can no longer find the track and add
        // to its cancelRefs.
        request->track = nullptr;
    }
    // Called without the device's lock, which CancelRequestIrp needs to drop its count on the
    // track.
    TrackEnd(target, &request->asyncTrack);
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completion;
    WDFCONTEXT completionContext;
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        // Cleared before the driver's routine runs: it may complete the request or send it again,
        // and both are violations while sent is set.
        request->sent = false;
        request->sentTo = nullptr;
        request->formatted = false;
        request->status = irp->IoStatus.Status;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&request->completionParams);
        request->completionParams.Type = request->type;
        request->completionParams.IoStatus = irp->IoStatus;
        completion = request->completion;
        completionContext = request->completionContext;
    }
    // Without a routine a received request is completed with the target's result, so its
    // originator still gets an answer. A created request just stays with the driver.
    if (completion != nullptr)
        completion(HandleOf<WDFREQUEST>(request), HandleOf<WDFIOTARGET>(target), &request->completionParams,
                   completionContext);
    else if (!request->created)
        CompleteRequest(request, irp->IoStatus.Status, irp->IoStatus.Information, IO_NO_INCREMENT, "WdfRequestSend");
    // By now the request and its IRP may have been completed or deleted, so neither is touched.
    // This status ends the I/O manager's own work on the IRP.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Checks shared by every kind of send; false (with the request's status set) when it cannot go.
bool ReadyToSend(FxRequest* request, FxIoTarget* target, ULONG flags)
{
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    if (request->state != RequestState::Owned)
        Violation("WdfRequestSend on a request the driver does not own");
    if (request->sent)
        Violation("WdfRequestSend on a request that is already sent");
    if (request->cancelable)
        Violation("WdfRequestSend on a request still marked cancelable: unmark it first");
    // Misuse of ownership is reported as a violation above. What follows is refused softly: the
    // caller gets false and finds the reason with WdfRequestGetStatus.
    NTSTATUS refusal = STATUS_SUCCESS;
    // Forgetting rules out waiting or timing, and a created request cannot be forgotten because
    // OnDestroy must free its IRP. A created request must also be formatted, having no current
    // location to copy, and needs enough stack locations: one allocated for a stack of 1 cannot go
    // to a target whose StackSize is 3.
    if ((flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) &&
        ((flags & (WDF_REQUEST_SEND_OPTION_SYNCHRONOUS | WDF_REQUEST_SEND_OPTION_TIMEOUT)) || request->created))
        refusal = STATUS_INVALID_PARAMETER;
    else if (request->created && !request->formatted)
        refusal = STATUS_INVALID_DEVICE_REQUEST;
    else if (request->created && request->irp->StackCount < target->targetDevice->StackSize)
        refusal = STATUS_INVALID_DEVICE_REQUEST;
    if (refusal != STATUS_SUCCESS)
    {
        request->status = refusal;
        return false;
    }
    return true;
}

} // namespace

// Only an IRP allocated by WdfRequestCreate is freed here. The IRP of a received request belongs
// to whoever sent it.
void FxRequest::OnDestroy()
{
    if (created && irp != nullptr)
        IoFreeIrp(irp);
    irp = nullptr;
}

// The request's device must be set before this call, since it is copied into the entry.
// Registering an IRP again replaces its entry, which MarkCancelable relies on.
void RegisterIrp(PIRP irp, FxRequest* request)
{
    std::lock_guard<machine::HostMutex> guard(IrpLock());
    Irps()[irp] = HeldIrp{request, request->device};
}

// Does nothing for an IRP without an entry. Callers here hold the device's lock, so
// CancelRoutine's second lookup sees the removal.
void UnregisterIrp(PIRP irp)
{
    std::lock_guard<machine::HostMutex> guard(IrpLock());
    Irps().erase(irp);
}

// Wraps an IRP that arrived at the device. It neither registers the IRP nor puts the request into
// a queue; both are left to the caller.
FxRequest* NewReceivedRequest(FxDevice* device, FxQueue* queue, PIRP irp)
{
    auto* request = new FxRequest();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    request->device = device;
    request->queue = queue;
    request->irp = irp;
    // The cast works because the WDF request types for IRPs use the values of the IRP major
    // function codes.
    request->type = static_cast<WDF_REQUEST_TYPE>(stack->MajorFunction);
    request->status = irp->IoStatus.Status;
    // A create is what opens the file, so no lookup is made for it.
    if (stack->MajorFunction != IRP_MJ_CREATE)
        request->file = FileLookup(device, stack->FileObject);
    // A copy, so that clearing the parent does not change the attributes stored for the device's
    // other requests. It is filled, and passed on, only if the driver set any.
    WDF_OBJECT_ATTRIBUTES attributes;
    if (device->requestAttributesSet)
    {
        attributes = device->requestAttributes;
        attributes.ParentObject = nullptr;
    }
    // A context that cannot be allocated leaves the request without one, as a driver that asked for none.
    (void)InitObject(request, device->requestAttributesSet ? &attributes : nullptr, nullptr);
    return request;
}

// Ends a request the driver does not hold, without the checks or the driver callbacks of
// CompleteRequest. The caller must have taken it out of the waiting list already and must not hold
// the device's lock, which is taken here.
void FinishUnpresented(FxRequest* request, NTSTATUS status)
{
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        request->state = RequestState::Completed;
        request->status = status;
        UnregisterIrp(request->irp);
    }
    CompleteIrp(request->irp, status, 0);
    DeleteTree(request);
}

// The one cancel routine for both kinds of held IRP. A request still waiting is taken from its
// queue and completed with STATUS_CANCELLED; one the driver owns and marked cancelable goes to the
// driver's callback. In any other state nothing is done.
VOID CancelRoutine(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    // The I/O manager calls with the cancel spin lock held. It is released first, since the work
    // below takes other locks and may call the driver.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    const HeldIrp held = LookupIrp(irp);
    if (held.request == nullptr)
        return;
    FxRequest* request = held.request;
    PFN_WDF_REQUEST_CANCEL callback = nullptr;
    bool finish = false;
    {
        std::lock_guard<machine::HostMutex> guard(held.device->lock);
        // The request may have left the framework (and been freed) between the lookup and the lock.
        if (LookupIrp(irp).request != request)
            return;
        if (request->state == RequestState::Waiting)
        {
            if (request->queue != nullptr)
            {
                auto& waiting = request->queue->waiting;
                auto it = std::find(waiting.begin(), waiting.end(), request);
                if (it != waiting.end())
                    waiting.erase(it);
            }
            finish = true;
        }
        else if (request->state == RequestState::Owned && request->cancelable)
        {
            // Clearing cancelable lets the callback complete the request, which CompleteRequest
            // would otherwise refuse. cancelClaimed makes a late WdfRequestUnmarkCancelable answer
            // STATUS_CANCELLED.
            request->cancelable = false;
            request->cancelClaimed = true;
            callback = request->cancelRoutine;
        }
    }
    // Both run after the lock is released: FinishUnpresented takes it itself, and so does a
    // completion made from the callback.
    if (finish)
        FinishUnpresented(request, STATUS_CANCELLED);
    else if (callback != nullptr)
        callback(HandleOf<WDFREQUEST>(request));
}

// Cancels the IRP, through the track of a send in progress if there is one. The lock is not held
// across IoCancelIrp, because that call can run CancelRoutine or AsyncSendDone on this thread, and
// both take the same lock.
BOOLEAN CancelRequestIrp(FxRequest* request)
{
    SendTrack* track = nullptr;
    PIRP irp = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        track = request->track;
        if (track != nullptr)
        {
            // Counts this cancel as a user of the track, which for a synchronous send lies on the
            // sender's stack.
            ++track->cancelRefs;
            irp = track->irp;
        }
        else
            irp = request->irp;
    }
    const BOOLEAN cancelled = IoCancelIrp(irp);
    // Without a track the request is not touched again, since the cancel may already have
    // completed and freed it.
    if (track != nullptr)
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        --track->cancelRefs;
    }
    return cancelled;
}

} // namespace wdf_host

using namespace wdf_host;

// ---- Creation ----

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request)
{
    if (Request == nullptr || IoTarget == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Request = nullptr;
    FxIoTarget* target = As<FxIoTarget>(IoTarget, "WdfRequestCreate");
    // One stack location for each driver below. None is reserved for the sender, which is why
    // ParametersStack reads the next location for these requests.
    PIRP irp = IoAllocateIrp(target->targetDevice->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;

    auto* request = new FxRequest();
    // created and irp are set before InitObject can fail, so that OnDestroy has what it needs to
    // free the IRP on the failure path.
    request->device = target->device;
    request->irp = irp;
    request->created = true;
    request->createdFor = target;
    request->type = WdfRequestTypeNoFormat;
    request->state = RequestState::Owned;
    request->status = STATUS_SUCCESS;
    // The target is the parent unless the attributes name another object.
    FxObject* parent = RequestAttributes != nullptr && RequestAttributes->ParentObject != nullptr
                           ? Resolve(RequestAttributes->ParentObject, "WdfRequestCreate")
                           : static_cast<FxObject*>(target);
    const NTSTATUS status = InitObject(request, RequestAttributes, parent);
    if (!NT_SUCCESS(status))
    {
        DeleteTree(request);
        return status;
    }
    *Request = HandleOf<WDFREQUEST>(request);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestReuse");
    if (ReuseParams == nullptr || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        Violation("WdfRequestReuse with parameters that were not initialised");
    // A received request carries someone else's IRP, which must be completed, not reset.
    if (!request->created)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (ReuseParams->Flags & WDF_REQUEST_REUSE_SET_NEW_IRP)
        Unsupported("WdfRequestReuse with a new IRP");
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    if (request->sent)
        Violation("WdfRequestReuse on a request that is still sent to an I/O target");
    // Resets the IRP to its newly allocated state, so the requestor mode and thread have to be set
    // again after it.
    IoReuseIrp(request->irp, ReuseParams->Status);
    request->irp->RequestorMode = KernelMode;
    request->irp->Tail.Overlay.Thread = PsGetCurrentThread();
    request->status = ReuseParams->Status;
    // The old stack location is gone, so ReadyToSend refuses the request until it is formatted
    // anew.
    request->formatted = false;
    request->type = WdfRequestTypeNoFormat;
    return STATUS_SUCCESS;
}

// ---- Completion and status ----

VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    FxRequest* request = RequestForCompletion(Request, "WdfRequestComplete");
    // Keeps the information already in the IRP, for instance a byte count from
    // WdfRequestSetInformation or one left by a target the request was sent to.
    CompleteRequest(request, Status, request->irp->IoStatus.Information, IO_NO_INCREMENT, "WdfRequestComplete");
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    FxRequest* request = RequestForCompletion(Request, "WdfRequestCompleteWithInformation");
    CompleteRequest(request, Status, Information, IO_NO_INCREMENT, "WdfRequestCompleteWithInformation");
}

VOID WdfRequestCompleteWithPriorityBoost(WDFREQUEST Request, NTSTATUS Status, CCHAR PriorityBoost)
{
    FxRequest* request = RequestForCompletion(Request, "WdfRequestCompleteWithPriorityBoost");
    CompleteRequest(request, Status, request->irp->IoStatus.Information, PriorityBoost,
                    "WdfRequestCompleteWithPriorityBoost");
}

// Writes straight into the IRP, where WdfRequestComplete picks it up. A later send can overwrite
// it with the target's own result.
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    As<FxRequest>(Request, "WdfRequestSetInformation")->irp->IoStatus.Information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request)
{
    return As<FxRequest>(Request, "WdfRequestGetInformation")->irp->IoStatus.Information;
}

// Returns the framework's record rather than the IRP's status. It also holds refusals from
// WdfRequestSend, which leave the IRP's status alone, and STATUS_IO_TIMEOUT, which the IRP itself
// does not carry.
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestGetStatus");
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    return request->status;
}

// ---- Buffers and parameters ----

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length)
{
    return RetrieveBuffer(Request, true, MinimumRequiredLength, Buffer, Length, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer, size_t* Length)
{
    return RetrieveBuffer(Request, false, MinimumRequiredLength, Buffer, Length, "WdfRequestRetrieveOutputBuffer");
}

NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL* Mdl)
{
    return RetrieveMdl(Request, true, Mdl, "WdfRequestRetrieveInputWdmMdl");
}

NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl)
{
    return RetrieveMdl(Request, false, Mdl, "WdfRequestRetrieveOutputWdmMdl");
}

// Copies the parameters out of the stack location chosen by ParametersStack. The driver need not
// own the request, so this also works for a created one after formatting.
VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestGetParameters");
    if (Parameters == nullptr || Parameters->Size != sizeof(WDF_REQUEST_PARAMETERS))
        Violation("WdfRequestGetParameters with parameters that were not initialised");
    PIO_STACK_LOCATION stack = ParametersStack(request);
    // Clears the structure and sets its size again, so the size check has to come first.
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    Parameters->Type = static_cast<WDF_REQUEST_TYPE>(stack->MajorFunction);
    Parameters->MinorFunction = stack->MinorFunction;
    switch (stack->MajorFunction)
    {
        case IRP_MJ_CREATE:
            Parameters->Parameters.Create.SecurityContext = stack->Parameters.Create.SecurityContext;
            Parameters->Parameters.Create.Options = stack->Parameters.Create.Options;
            Parameters->Parameters.Create.FileAttributes = stack->Parameters.Create.FileAttributes;
            Parameters->Parameters.Create.ShareAccess = stack->Parameters.Create.ShareAccess;
            Parameters->Parameters.Create.EaLength = stack->Parameters.Create.EaLength;
            break;
        case IRP_MJ_READ:
            Parameters->Parameters.Read.Length = stack->Parameters.Read.Length;
            Parameters->Parameters.Read.Key = stack->Parameters.Read.Key;
            Parameters->Parameters.Read.DeviceOffset = stack->Parameters.Read.ByteOffset.QuadPart;
            break;
        case IRP_MJ_WRITE:
            Parameters->Parameters.Write.Length = stack->Parameters.Write.Length;
            Parameters->Parameters.Write.Key = stack->Parameters.Write.Key;
            Parameters->Parameters.Write.DeviceOffset = stack->Parameters.Write.ByteOffset.QuadPart;
            break;
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            Parameters->Parameters.DeviceIoControl.OutputBufferLength =
                stack->Parameters.DeviceIoControl.OutputBufferLength;
            Parameters->Parameters.DeviceIoControl.InputBufferLength =
                stack->Parameters.DeviceIoControl.InputBufferLength;
            Parameters->Parameters.DeviceIoControl.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
            // Meaningful for METHOD_NEITHER, where it is the caller's raw, unchecked address.
            // FindBuffer refuses such requests, so the driver must validate the pointer itself.
            Parameters->Parameters.DeviceIoControl.Type3InputBuffer =
                stack->Parameters.DeviceIoControl.Type3InputBuffer;
            break;
        default:
            Parameters->Parameters.Others.Arg1 = stack->Parameters.Others.Argument1;
            Parameters->Parameters.Others.Arg2 = stack->Parameters.Others.Argument2;
            // A pointer-sized argument cut to 32 bits: 0x100000005 would become 5.
            Parameters->Parameters.Others.IoControlCode =
                ULONG(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument3));
            Parameters->Parameters.Others.Arg4 = stack->Parameters.Others.Argument4;
            break;
    }
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    return HandleOf<WDFFILEOBJECT>(As<FxRequest>(Request, "WdfRequestGetFileObject")->file);
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request)
{
    // The IRP remains the request's; the pointer must not be used once the request is completed or
    // deleted.
    return As<FxRequest>(Request, "WdfRequestWdmGetIrp")->irp;
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request)
{
    return As<FxRequest>(Request, "WdfRequestGetRequestorMode")->irp->RequestorMode;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    return HandleOf<WDFQUEUE>(As<FxRequest>(Request, "WdfRequestGetIoQueue")->queue);
}

// ---- Formatting and sending ----

VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request)
{
    // Copies the driver's own stack location to the one the target will read. The formatted flag
    // then keeps WdfRequestSend from doing it again, and tells a send-and-forget not to skip the
    // current location.
    FxRequest* request = OwnedRequest(Request, "WdfRequestFormatRequestUsingCurrentType");
    if (request->created)
        Violation("WdfRequestFormatRequestUsingCurrentType on a request without a current type (WdfRequestCreate)");
    IoCopyCurrentIrpStackLocationToNext(request->irp);
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    request->formatted = true;
}

VOID WdfRequestWdmFormatUsingStackLocation(WDFREQUEST Request, PIO_STACK_LOCATION Stack)
{
    FxRequest* request = OwnedRequest(Request, "WdfRequestWdmFormatUsingStackLocation");
    if (Stack == nullptr)
        Violation("WdfRequestWdmFormatUsingStackLocation without a stack location");
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp);
    *next = *Stack;
    // The copy brought along the caller's completion routine and control flags. They are cleared
    // so that the target's completion cannot run a routine meant for another location;
    // WdfRequestSend installs its own where it needs one.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    request->formatted = true;
    // A created request takes its type from what it was last formatted as, and AsyncSendDone
    // reports it. A received request keeps the type it arrived with.
    if (request->created)
        request->type = static_cast<WDF_REQUEST_TYPE>(Stack->MajorFunction);
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestSetCompletionRoutine");
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    // Read only by AsyncSendDone. A synchronous send and a send-and-forget do not call it.
    request->completion = CompletionRoutine;
    request->completionContext = CompletionContext;
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestGetCompletionParams");
    if (Params == nullptr)
        Violation("WdfRequestGetCompletionParams without parameters");
    // The fields are filled by AsyncSendDone under this lock, so the copy does not mix two
    // results. A synchronous send leaves them as they were.
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    *Params = request->completionParams;
}

// TRUE means that the request was passed to the target, not that it succeeded; the outcome is in
// WdfRequestGetStatus or in the completion routine. There are three ways through: forget the
// request, wait for it here, or return while it is under way. On FALSE the driver still owns it.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestSend");
    FxIoTarget* target = As<FxIoTarget>(Target, "WdfRequestSend");
    if (Options != nullptr && Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS))
        Violation("WdfRequestSend with options that were not initialised");
    const ULONG flags = Options != nullptr ? Options->Flags : 0;
    if (!ReadyToSend(request, target, flags))
        return FALSE;
    FxDevice* device = request->device;
    PIRP irp = request->irp;

    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)
    {
        FxQueue* queue = request->queue;
        PFN_WDF_IO_QUEUE_STATE stopComplete = nullptr;
        WDFCONTEXT stopContext = nullptr;
        bool formatted;
        // Tested before anything is given up, so that a refusal leaves the request owned and in
        // its queue.
        if (TargetRemoved(target) && !(flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE))
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            request->status = STATUS_INVALID_DEVICE_STATE;
            return FALSE;
        }
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            // From here the request is the target's: the framework forgets it.
            request->state = RequestState::Completed;
            formatted = request->formatted;
            UnregisterIrp(irp);
            if (queue != nullptr)
            {
                stopComplete = QueueDetachOwnedLocked(queue, request);
                stopContext = queue->stopContext;
            }
        }
        // An unformatted request reuses the driver's own stack location: with CurrentLocation 2,
        // the skip makes it 3 and IoCallDriver brings it back to 2. A formatted one goes on to the
        // next location, which already holds its parameters.
        if (!formatted)
            IoSkipCurrentIrpStackLocation(irp);
        // The target may complete and free the IRP inside this call. Below, only the framework's
        // own request and queue are used.
        IoCallDriver(target->targetDevice, irp);
        if (stopComplete != nullptr)
            stopComplete(HandleOf<WDFQUEUE>(queue), stopContext);
        DeleteTree(request);
        return TRUE;
    }

    // Only received requests get here unformatted, since ReadyToSend turns away a created one.
    if (!request->formatted)
        WdfRequestFormatRequestUsingCurrentType(Request);
    if (request->created)
    {
        // Each send starts from a neutral result, so that one left by an earlier send is not taken
        // for the new one.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
    }
    const bool ignoreState = (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;

    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)
    {
        // The event and the track live on this stack, so the function must not return while the
        // target or a cancel can still reach them.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        SendTrack track;
        track.irp = irp;
        IoSetCompletionRoutine(irp, SyncSendDone, &done, TRUE, TRUE, TRUE);
        // On refusal formatted stays set, so the request can be sent again without another format;
        // the next send sets its own completion routine. The same holds for the asynchronous path.
        if (!TrackBegin(target, &track, ignoreState))
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            request->status = STATUS_INVALID_DEVICE_STATE;
            return FALSE;
        }
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            // Published before IoCallDriver, so that WdfRequestCancelSentRequest finds the track
            // while this thread waits.
            request->sent = true;
            request->sentTo = target;
            request->track = &track;
            request->formatted = false;
        }
        IoCallDriver(target->targetDevice, irp);
        const bool timedOut = WaitForSend(&done, irp, Options);
        {
            std::lock_guard<machine::HostMutex> guard(device->lock);
            // Same order as in AsyncSendDone: first withdraw the track, then end it.
            request->track = nullptr;
        }
        TrackEnd(target, &track);
        // Only a cancellation caused by the time-out is renamed. If the target finishes with
        // success just as the time runs out, success stands, and a cancel without a time-out stays
        // STATUS_CANCELLED.
        NTSTATUS status = irp->IoStatus.Status;
        if (timedOut && status == STATUS_CANCELLED)
            status = STATUS_IO_TIMEOUT;
        std::lock_guard<machine::HostMutex> guard(device->lock);
        request->sent = false;
        request->sentTo = nullptr;
        request->status = status;
        return TRUE;
    }

    if (flags & WDF_REQUEST_SEND_OPTION_TIMEOUT)
        Unsupported("WdfRequestSend: a time-out on an asynchronous send");
    // This track lies in the request because it must outlive the call. It is reset here, since an
    // earlier send may have used it.
    request->asyncTrack = SendTrack{};
    request->asyncTrack.irp = irp;
    IoSetCompletionRoutine(irp, AsyncSendDone, request, TRUE, TRUE, TRUE);
    if (!TrackBegin(target, &request->asyncTrack, ignoreState))
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        request->status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        // Set before IoCallDriver, which may run AsyncSendDone before it returns; that routine
        // reads sentTo and clears these fields.
        request->sent = true;
        request->sentTo = target;
        request->track = &request->asyncTrack;
        request->formatted = false;
    }
    // The request may be completed and freed by the time this returns, so nothing after it touches
    // the request.
    IoCallDriver(target->targetDevice, irp);
    return TRUE;
}

// The result is IoCancelIrp's: TRUE means that a cancel routine was found and called, not that the
// request has finished. An asynchronous send still ends in AsyncSendDone.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request)
{
    FxRequest* request = As<FxRequest>(Request, "WdfRequestCancelSentRequest");
    return CancelRequestIrp(request);
}

// ---- Cancellation and stop ----

namespace
{

// Marks the request cancelable; true when it was cancelled already and the caller takes it back.
bool MarkCancelable(FxRequest* request, PFN_WDF_REQUEST_CANCEL callback, const char* api)
{
    if (callback == nullptr)
        Violation(std::string(api) + " without a cancel callback");
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    if (request->created || request->sent)
        Violation(std::string(api) + " on a request that is the driver's own or sent to a target");
    if (request->cancelable)
        Violation(std::string(api) + " on a request already marked cancelable");
    request->cancelRoutine = callback;
    request->cancelable = true;
    request->cancelClaimed = false;
    // The entry must exist before the cancel routine is set. CancelRoutine can run at once on
    // another thread, and if it found no entry it would return and the cancellation would be lost.
    RegisterIrp(request->irp, request);
    IoSetCancelRoutine(request->irp, CancelRoutine);
    // The IRP may have been cancelled before the routine was in place. Getting the routine back
    // means that CancelRoutine will not run, so the caller takes over. Getting null means that it
    // is already running and waits for the device's lock; cancelable stays set so that it will
    // call the driver.
    if (request->irp->Cancel && IoSetCancelRoutine(request->irp, nullptr) != nullptr)
    {
        request->cancelable = false;
        return true;
    }
    return false;
}

} // namespace

VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    FxRequest* request = OwnedRequest(Request, "WdfRequestMarkCancelable");
    // Runs on the calling thread, with the lock released, before this function returns. The
    // callback may complete the request, so the driver must not use it afterwards without knowing
    // that.
    if (MarkCancelable(request, EvtRequestCancel, "WdfRequestMarkCancelable"))
        EvtRequestCancel(Request);
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    FxRequest* request = OwnedRequest(Request, "WdfRequestMarkCancelableEx");
    // Does not call the callback on STATUS_CANCELLED; the driver still owns the request and
    // completes it itself.
    return MarkCancelable(request, EvtRequestCancel, "WdfRequestMarkCancelableEx") ? STATUS_CANCELLED : STATUS_SUCCESS;
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    FxRequest* request = OwnedRequest(Request, "WdfRequestUnmarkCancelable");
    std::lock_guard<machine::HostMutex> guard(request->device->lock);
    // Either CancelRoutine has already claimed the request for the callback, or it is simply not
    // marked. Only after STATUS_SUCCESS may the driver complete it outside the callback.
    if (!request->cancelable)
        return request->cancelClaimed ? STATUS_CANCELLED : STATUS_INVALID_PARAMETER;
    // Null: the cancel routine runs and will hand the request to EvtRequestCancel.
    if (IoSetCancelRoutine(request->irp, nullptr) == nullptr)
        return STATUS_CANCELLED;
    // The entry in Irps() stays until the request is completed; with no cancel routine set it has
    // no effect.
    request->cancelable = false;
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request)
{
    // Only reads the IRP's flag, so a driver can poll a request it has not marked cancelable. It
    // does not claim or complete anything.
    return As<FxRequest>(Request, "WdfRequestIsCanceled")->irp->Cancel;
}

// The driver's answer to a queue being stopped: it either keeps the request or gives it back to
// the queue. Each request can be acknowledged once per stop, since stopPending is cleared here.
VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue)
{
    FxRequest* request = OwnedRequest(Request, "WdfRequestStopAcknowledge");
    FxQueue* queue = request->queue;
    bool cancelNow = false;
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        if (!request->stopPending || queue == nullptr)
            Violation("WdfRequestStopAcknowledge outside EvtIoStop for the request");
        request->stopPending = false;
        // The queue counts unanswered requests, and the last answer wakes the waiter. With two
        // pending, the first call leaves 1 and the second reaches 0 and sets the event.
        if (--queue->stopPending == 0)
            KeSetEvent(&queue->stopDone, IO_NO_INCREMENT, FALSE);
        if (!Requeue)
            request->acknowledged = true;
        else
        {
            if (request->cancelable)
                Violation("WdfRequestStopAcknowledge requeueing a request still marked cancelable");
            if (request->sent)
                Violation("WdfRequestStopAcknowledge requeueing a request that is sent to a target");
            // Giving the request back ends the driver's ownership, so an owned list that becomes
            // empty also signals idle.
            queue->owned.remove(request);
            if (queue->owned.empty())
                KeSetEvent(&queue->idle, IO_NO_INCREMENT, FALSE);
            // Back at the head of its queue, with the queue's cancel routine.
            request->state = RequestState::Waiting;
            // At the front because it was presented before those still waiting, so it keeps its
            // turn.
            queue->waiting.push_front(request);
            IoSetCancelRoutine(request->irp, CancelRoutine);
            // The same race as in MarkCancelable. If the routine comes back, the request is still
            // at the front, as the lock has been held since the push, and is finished below. If
            // null comes back, CancelRoutine finds it Waiting and finishes it.
            if (request->irp->Cancel && IoSetCancelRoutine(request->irp, nullptr) != nullptr)
            {
                queue->waiting.pop_front();
                cancelNow = true;
            }
        }
    }
    // Deferred until the lock is released, because FinishUnpresented takes it and then deletes the
    // request.
    if (cancelNow)
        FinishUnpresented(request, STATUS_CANCELLED);
}

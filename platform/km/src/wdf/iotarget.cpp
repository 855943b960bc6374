// I/O targets: the device's default target and the synchronous reads, writes and device controls drivers send to
// it, each on an IRP of the framework's own with buffers laid out as the target expects them.
#include "internal.h"

#include <algorithm>

namespace wdf_host
{

namespace
{

// Turns a driver's synchronous send into a private IRP, passes it to the device below and blocks
// until it completes. The exported calls differ only in the arguments they give SendSynchronously,
// which reduces the memory descriptors to spans, lets PrivateIrp build and own the buffers, and
// waits in WaitForSend. Between TrackBegin and TrackEnd the send is listed in the target's
// inFlight, guarded by the device lock, so that TargetRemove can cancel it and wait for the
// drained event. The completion routine only signals the sender and keeps the IRP from the I/O
// manager, since the sender still reads and frees it.
NTSTATUS SignalDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One shape for the descriptor types Describe accepts, so the send code need not know which the
// driver used. A zero length means no data, and no system buffer or MDL is made for it.
struct Span
{
    PVOID address = nullptr;
    ULONG length = 0;
    PMDL mdl = nullptr; // the caller's, for a descriptor of MDL type
};

Span Describe(const WDF_MEMORY_DESCRIPTOR* descriptor, const char* api)
{
    Span span;
    // A missing descriptor is legal and gives an empty span. Reads have no input and writes no
    // output, and a device control may lack either.
    if (descriptor == nullptr)
        return span;
    switch (descriptor->Type)
    {
        case WdfMemoryDescriptorTypeBuffer:
            span.address = descriptor->u.BufferType.Buffer;
            // A null buffer counts as empty whatever length came with it, so the copies further on
            // are not asked to read from a null address.
            span.length = descriptor->u.BufferType.Buffer != nullptr ? descriptor->u.BufferType.Length : 0;
            break;
        case WdfMemoryDescriptorTypeMdl:
            span.mdl = descriptor->u.MdlType.Mdl;
            span.length = descriptor->u.MdlType.BufferLength;
            // Both the mapping and the MDL are kept: buffered transfers copy through the address,
            // while direct ones hand the MDL itself to the target.
            if (span.mdl != nullptr)
                span.address = MmGetSystemAddressForMdlSafe(span.mdl, NormalPagePriority);
            break;
        case WdfMemoryDescriptorTypeHandle:
            // There is no break: the case counts on Unsupported not returning, as control would
            // otherwise run on into the default case.
            Unsupported(std::string(api) + ": memory objects (WDFMEMORY) are not part of this host");
        default: Violation(std::string(api) + " with a memory descriptor of no known type");
    }
    return span;
}

// The IRP of one synchronous send and the buffers the framework made for it.
class PrivateIrp
{
  public:
    PrivateIrp(FxIoTarget* target) : target_(target), tag_(DriverPoolTag(target->device)) {}
    // Runs on each way out of SendSynchronously once the object exists. The other resources are
    // made only after the IRP, so without an IRP there is nothing to free.
    ~PrivateIrp()
    {
        if (irp_ == nullptr)
            return;
        if (ownMdl_ != nullptr)
            IoFreeMdl(ownMdl_);
        // The IRP may be carrying the caller's MDL, which is only borrowed: it is detached here,
        // and just ownMdl_ is freed.
        irp_->MdlAddress = nullptr;
        if (systemBuffer_ != nullptr)
            ExFreePoolWithTag(systemBuffer_, tag_);
        IoFreeIrp(irp_);
    }
    PrivateIrp(const PrivateIrp&) = delete;
    PrivateIrp& operator=(const PrivateIrp&) = delete;

    // Must succeed before any other method is used, because SystemBuffer and Mdl write into the
    // IRP without checking it.
    bool Allocate()
    {
        // The target's StackSize covers the target and the drivers beneath it. The sender takes no
        // location for itself, so its completion routine sits in the target's own location.
        irp_ = IoAllocateIrp(target_->targetDevice->StackSize, FALSE);
        if (irp_ == nullptr)
            return false;
        irp_->RequestorMode = KernelMode;
        irp_->Tail.Overlay.Thread = PsGetCurrentThread();
        // The status a sender sees if a driver completes the IRP without setting one.
        irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp_->IoStatus.Information = 0;
        return true;
    }

    // A system buffer of `length` bytes holding a copy of `source` (when given).
    bool SystemBuffer(ULONG length, const Span* source)
    {
        if (length == 0)
            return true;
        // The copy below fills only the source's length, so `length` must be at least that. For
        // METHOD_BUFFERED the caller passes the larger of the two lengths.
        systemBuffer_ = ExAllocatePoolWithTag(NonPagedPoolNx, length, tag_);
        if (systemBuffer_ == nullptr)
            return false;
        if (source != nullptr && source->length != 0)
            RtlCopyMemory(systemBuffer_, source->address, source->length);
        irp_->AssociatedIrp.SystemBuffer = systemBuffer_;
        return true;
    }

    // Attaches the caller's own MDL when the descriptor had one, otherwise describes the span's
    // address with a new MDL that the destructor frees. Returns false only if that allocation
    // fails.
    bool Mdl(const Span& span)
    {
        if (span.length == 0)
            return true;
        if (span.mdl != nullptr)
        {
            irp_->MdlAddress = span.mdl;
            return true;
        }
        ownMdl_ = IoAllocateMdl(span.address, span.length, FALSE, FALSE, nullptr);
        if (ownMdl_ == nullptr)
            return false;
        irp_->MdlAddress = ownMdl_;
        return true;
    }

    // Copies no more than the destination holds: with a 32-byte output, Information of 20 copies
    // 20 bytes and Information of 64 copies 32. Does nothing when the transfer had no system
    // buffer.
    void CopyOut(const Span& destination, ULONG_PTR information)
    {
        if (systemBuffer_ == nullptr || destination.address == nullptr)
            return;
        RtlCopyMemory(destination.address, systemBuffer_, std::min<ULONG_PTR>(information, destination.length));
    }

    PIRP irp() const { return irp_; }

  private:
    FxIoTarget* target_;
    // Read once, so that the system buffer is freed under the same tag it was allocated with.
    ULONG tag_;
    PIRP irp_ = nullptr;
    PVOID systemBuffer_ = nullptr;
    PMDL ownMdl_ = nullptr;
};

// Blocks until the IRP has completed, which lets the event, the track and the IRP's owner live on
// this stack. They must not be left behind while a driver or a canceller can still reach them, so
// the code has no return between IoCallDriver and TrackEnd.
NTSTATUS SendSynchronously(FxIoTarget* target, WDFREQUEST requestHandle, UCHAR major, ULONG ioctlCode,
                           const WDF_MEMORY_DESCRIPTOR* inputDescriptor, const WDF_MEMORY_DESCRIPTOR* outputDescriptor,
                           const LONGLONG* deviceOffset, const WDF_REQUEST_SEND_OPTIONS* options, PULONG_PTR bytes,
                           const char* api)
{
    // Cleared first, so a send that fails before reaching the target reports zero bytes.
    if (bytes != nullptr)
        *bytes = 0;
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS))
        Violation(std::string(api) + " with send options that were not initialised");
    // The request is optional and lends only its bookkeeping: its sent state, track and status.
    // The IRP that goes down is the private one.
    FxRequest* request = requestHandle != nullptr ? As<FxRequest>(requestHandle, api) : nullptr;
    if (request != nullptr)
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        if (request->state != RequestState::Owned || request->sent)
            Violation(std::string(api) + " with a request the driver does not own or has sent already");
    }
    const Span input = Describe(inputDescriptor, api);
    const Span output = Describe(outputDescriptor, api);
    PDEVICE_OBJECT device = target->targetDevice;

    PrivateIrp send(target);
    if (!send.Allocate())
        return STATUS_INSUFFICIENT_RESOURCES;
    PIRP irp = send.irp();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = 0;
    next->FileObject = nullptr;
    bool copyOut = false;
    bool ready = true;
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE)
    {
        const bool read = major == IRP_MJ_READ;
        const Span& data = read ? output : input;
        // The Read and Write parameters share one layout in the stack location, so filling Read
        // serves both major functions.
        next->Parameters.Read.Length = data.length;
        next->Parameters.Read.Key = 0;
        next->Parameters.Read.ByteOffset.QuadPart = deviceOffset != nullptr ? *deviceOffset : 0;
        if (device->Flags & DO_BUFFERED_IO)
        {
            // A read gets an empty system buffer that is copied out after completion. A write has
            // its data copied in beforehand and needs nothing back.
            ready = send.SystemBuffer(data.length, read ? nullptr : &data);
            copyOut = read;
        }
        else if (device->Flags & DO_DIRECT_IO)
            ready = send.Mdl(data);
        else
            irp->UserBuffer = data.address;
    }
    else
    {
        next->Parameters.DeviceIoControl.IoControlCode = ioctlCode;
        next->Parameters.DeviceIoControl.InputBufferLength = input.length;
        next->Parameters.DeviceIoControl.OutputBufferLength = output.length;
        next->Parameters.DeviceIoControl.Type3InputBuffer = nullptr;
        // The low two bits of the control code choose the transfer method, and that decides where
        // the target looks for its buffers.
        switch (METHOD_FROM_CTL_CODE(ioctlCode))
        {
            case METHOD_BUFFERED:
                // Input and output share one buffer, so it takes the larger length. With 8 bytes
                // in and 32 out, 32 are allocated, the first 8 filled from the input, and the
                // reply overwrites them.
                ready = send.SystemBuffer(std::max(input.length, output.length), &input);
                copyOut = true;
                break;
            case METHOD_IN_DIRECT:
            // In both direct methods the input is copied to a system buffer and the output is
            // described by an MDL. If the MDL fails, the destructor still frees the system buffer.
            case METHOD_OUT_DIRECT: ready = send.SystemBuffer(input.length, &input) && send.Mdl(output); break;
            default:
                // What remains is METHOD_NEITHER, where the target receives the two addresses as
                // they are, with no copy and no MDL.
                next->Parameters.DeviceIoControl.Type3InputBuffer = input.address;
                irp->UserBuffer = output.address;
                break;
        }
    }
    if (!ready)
        return STATUS_INSUFFICIENT_RESOURCES;

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Asks to be called on success, error and cancellation alike. Leaving one out would let such
    // an IRP complete without waking the sender.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    SendTrack track;
    track.irp = irp;
    const bool ignoreState = options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    // The track has to be listed before the IRP goes down, or a removal starting in between would
    // neither cancel this send nor wait for it. On refusal nothing was listed, so TrackEnd must
    // not run.
    if (!TrackBegin(target, &track, ignoreState))
    {
        if (request != nullptr)
        {
            std::lock_guard<machine::HostMutex> guard(request->device->lock);
            request->status = STATUS_INVALID_DEVICE_STATE;
        }
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (request != nullptr)
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        request->sent = true;
        request->sentTo = target;
        // The track is on this stack, so the pointer holds only while this call is waiting.
        request->track = &track;
    }
    // The returned status is not needed: whether the IRP completes at once or later, SignalDone
    // sets the event and the result is read from IoStatus.
    IoCallDriver(device, irp);
    const bool timedOut = WaitForSend(&done, irp, options);
    if (request != nullptr)
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        // Cleared before TrackEnd, so that code looking at the request under the lock can no
        // longer pick up a track about to go away.
        request->track = nullptr;
    }
    // Must come before the IRP is freed, as a removal may still be inside IoCancelIrp with it.
    TrackEnd(target, &track);

    NTSTATUS status = irp->IoStatus.Status;
    // Only a cancelled IRP turns into a timeout. If the target finished with success just as the
    // time ran out, that success stands.
    if (timedOut && status == STATUS_CANCELLED)
        status = STATUS_IO_TIMEOUT;
    const ULONG_PTR information = irp->IoStatus.Information;
    // The I/O manager's rule for buffered transfers: data comes back unless the request failed.
    if (copyOut && !NT_ERROR(status))
        send.CopyOut(output, information);
    if (request != nullptr)
    {
        std::lock_guard<machine::HostMutex> guard(request->device->lock);
        request->sent = false;
        request->sentTo = nullptr;
        request->status = status;
    }
    if (bytes != nullptr)
        *bytes = information;
    return status;
}

} // namespace

// The device's `attached` must be set already, as it is copied here. Without attributes InitObject
// has no context to allocate, so its result needs no check.
FxIoTarget* CreateDefaultTarget(FxDevice* device)
{
    auto* target = new FxIoTarget();
    target->device = device;
    target->targetDevice = device->attached;
    // Starts signalled because nothing is in flight, so removing a target that was never used does
    // not block.
    KeInitializeEvent(&target->drained, NotificationEvent, TRUE);
    InitObject(target, nullptr, device);
    return target;
}

// The answer can be out of date as soon as the lock is released. A send must rely on TrackBegin,
// which tests the flag and joins the list in one step.
bool TargetRemoved(FxIoTarget* target)
{
    std::lock_guard<machine::HostMutex> guard(target->device->lock);
    return target->removed;
}

// Testing `removed` and joining the list under one hold of the lock leaves two outcomes: the send
// is refused, or TargetRemove finds it in the list. With ignoreState a send may join even after
// removal.
bool TrackBegin(FxIoTarget* target, SendTrack* track, bool ignoreState)
{
    std::lock_guard<machine::HostMutex> guard(target->device->lock);
    if (target->removed && !ignoreState)
        return false;
    target->inFlight.push_back(track);
    KeClearEvent(&target->drained);
    return true;
}

// Call it only once the IRP has completed. When it returns, no canceller holds the track, and both
// track and IRP may be destroyed.
void TrackEnd(FxIoTarget* target, SendTrack* track)
{
    for (;;)
    {
        {
            std::lock_guard<machine::HostMutex> guard(target->device->lock);
            if (track->cancelRefs == 0)
            {
                auto& inFlight = target->inFlight;
                inFlight.erase(std::remove(inFlight.begin(), inFlight.end(), track), inFlight.end());
                // Only the last send to leave signals the event. With two in flight, the first one
                // out leaves TargetRemove waiting.
                if (inFlight.empty())
                    KeSetEvent(&target->drained, IO_NO_INCREMENT, FALSE);
                return;
            }
        }
        // A cancel is inside IoCancelIrp with this IRP: it returns without waiting.
        machine::YieldThread();
    }
}

// Refuses new ordinary sends, cancels those in flight and returns once the target is idle. The
// caller must not hold the device lock, because the senders need it in TrackEnd before the wait
// can end.
void TargetRemove(FxIoTarget* target)
{
    std::vector<SendTrack*> inFlight;
    {
        std::lock_guard<machine::HostMutex> guard(target->device->lock);
        target->removed = true;
        // Works on a copy, since senders take themselves off the real list while the cancels run
        // without the lock.
        inFlight = target->inFlight;
        for (SendTrack* track : inFlight)
            ++track->cancelRefs;
    }
    for (SendTrack* track : inFlight)
    {
        // Called without the device lock, because a cancel routine may complete the IRP on the
        // spot and run other code from here.
        IoCancelIrp(track->irp);
        std::lock_guard<machine::HostMutex> guard(target->device->lock);
        // From here the sender may return and its track vanish, so nothing below may touch it.
        --track->cancelRefs;
    }
    KeWaitForSingleObject(&target->drained, Executive, KernelMode, FALSE, nullptr);
}

// Returns true only if the time ran out and a cancel was issued, not as proof that the IRP was
// cancelled. A Timeout of zero means waiting without limit, even with the flag set.
bool WaitForSend(PKEVENT done, PIRP irp, const WDF_REQUEST_SEND_OPTIONS* options)
{
    if (options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0)
    {
        LARGE_INTEGER timeout;
        // In the kernel's 100-nanosecond units, where a negative value is relative: -10000000
        // waits one second.
        timeout.QuadPart = options->Timeout;
        if (KeWaitForSingleObject(done, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT)
            return false;
        IoCancelIrp(irp);
        // A cancel is only a request, and the driver may still be using the IRP and its buffers.
        // This second wait has no limit because the sender may free them as soon as it returns.
        KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
        return true;
    }
    KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    return false;
}

} // namespace wdf_host

using namespace wdf_host;

// A read has only an output descriptor. A null DeviceOffset reads from offset 0.
NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                          PLONGLONG DeviceOffset, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                          PULONG_PTR BytesRead)
{
    FxIoTarget* target = As<FxIoTarget>(IoTarget, "WdfIoTargetSendReadSynchronously");
    return SendSynchronously(target, Request, IRP_MJ_READ, 0, nullptr, OutputBuffer, DeviceOffset, RequestOptions,
                             BytesRead, "WdfIoTargetSendReadSynchronously");
}

// The mirror of the read: the descriptor goes in as input, and nothing is copied back.
NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PLONGLONG DeviceOffset, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesWritten)
{
    FxIoTarget* target = As<FxIoTarget>(IoTarget, "WdfIoTargetSendWriteSynchronously");
    return SendSynchronously(target, Request, IRP_MJ_WRITE, 0, InputBuffer, nullptr, DeviceOffset, RequestOptions,
                             BytesWritten, "WdfIoTargetSendWriteSynchronously");
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned)
{
    FxIoTarget* target = As<FxIoTarget>(IoTarget, "WdfIoTargetSendIoctlSynchronously");
    return SendSynchronously(target, Request, IRP_MJ_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer, nullptr,
                             RequestOptions, BytesReturned, "WdfIoTargetSendIoctlSynchronously");
}

// Differs from the ordinary device control only in the major function, so buffers still follow the
// method bits of the code.
NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned)
{
    FxIoTarget* target = As<FxIoTarget>(IoTarget, "WdfIoTargetSendInternalIoctlSynchronously");
    return SendSynchronously(target, Request, IRP_MJ_INTERNAL_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer,
                             nullptr, RequestOptions, BytesReturned, "WdfIoTargetSendInternalIoctlSynchronously");
}

// Hands out the stored pointer without taking a reference on the device object.
PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget)
{
    return As<FxIoTarget>(IoTarget, "WdfIoTargetWdmGetTargetDeviceObject")->targetDevice;
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    return HandleOf<WDFDEVICE>(As<FxIoTarget>(IoTarget, "WdfIoTargetGetDevice")->device);
}

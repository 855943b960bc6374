// Requests the I/O manager issues and completes: how buffers travel with each transfer method, how completion
// reaches the issuer (copy-out, status block, events), and the requests drivers have the I/O manager build for them
// (IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest).
//
// A request is shared by the thread that issued it and by completion: whichever finishes last releases the IRP,
// the buffers and the references. The top driver's answer and the pending mark are checked against each other once
// both are known, as the verifier does: STATUS_PENDING returned without IoMarkIrpPending (or the other way round)
// is the classic hang of a lost completion.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"
#include "machine/machine.h"
#include "machine/pool.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace iohost
{

namespace
{

// The same value must reach both the aligned operator new and the aligned operator delete below;
// freeing with a different alignment than the one allocated with is undefined behaviour.
constexpr size_t kSystemBufferAlignment = 16;

// Returns null instead of throwing, so the caller decides how to fail. The whole block is filled
// with a pattern, so bytes that neither the caller nor the driver wrote show up as that pattern
// and not as stale heap contents.
void* NewSystemBuffer(size_t length)
{
    void* buffer = ::operator new(length, std::align_val_t(kSystemBufferAlignment), std::nothrow);
    if (buffer != nullptr)
        std::memset(buffer, machine::pool::kFreshFill, length);
    return buffer;
}

void FreeSystemBuffer(void* buffer)
{
    ::operator delete(buffer, std::align_val_t(kSystemBufferAlignment));
}

// Returns string literals, so the result outlives the IRP and the request and can serve as a wait
// reason. Codes without a case, such as IRP_MJ_FLUSH_BUFFERS and IRP_MJ_SHUTDOWN, come out as
// plain "IRP".
const char* MajorName(UCHAR major)
{
    switch (major)
    {
        case IRP_MJ_CREATE: return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE: return "IRP_MJ_CLOSE";
        case IRP_MJ_READ: return "IRP_MJ_READ";
        case IRP_MJ_WRITE: return "IRP_MJ_WRITE";
        case IRP_MJ_DEVICE_CONTROL: return "IRP_MJ_DEVICE_CONTROL";
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
        case IRP_MJ_CLEANUP: return "IRP_MJ_CLEANUP";
        case IRP_MJ_POWER: return "IRP_MJ_POWER";
        case IRP_MJ_SYSTEM_CONTROL: return "IRP_MJ_SYSTEM_CONTROL";
        case IRP_MJ_PNP: return "IRP_MJ_PNP";
        default: return "IRP";
    }
}

// Called with IoLock held once both sides are known.
void CheckAgreement(const IoRequest* request)
{
    // BuildKernelRequest hands its IRP back to the caller without going through SendRequest, so
    // there is no recorded dispatch status or driver name to compare.
    if (request->kind == IoRequest::Kind::Kernel)
        return;
    const struct
    {
        UCHAR major;
        const std::string& driver;
    } what{request->majorFunction, request->topDriver};
    const bool returnedPending = request->dispatchStatus == STATUS_PENDING;
    if (returnedPending && !request->pendingReturned)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(MajorName(what.major)) + " to " + what.driver +
                              ": STATUS_PENDING was returned but the top stack location was never marked pending "
                              "(IoMarkIrpPending; a completion routine must pass Irp->PendingReturned on)");
    if (!returnedPending && request->pendingReturned)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(MajorName(what.major)) + " to " + what.driver +
                              ": the IRP was marked pending but the dispatch routine returned " +
                              (HostNtStatusName(request->dispatchStatus) ? HostNtStatusName(request->dispatchStatus)
                                                                         : std::to_string(request->dispatchStatus)) +
                              " instead of STATUS_PENDING");
}

// Passing the IRP with SecondaryBuffer FALSE makes IoAllocateMdl store the MDL in irp->MdlAddress,
// which is where FreeTransfer later looks for it. No pages are probed or locked here; the flag
// alone marks the MDL as locked.
PMDL ManagerMdl(IoRequest* request, PVOID buffer, ULONG length)
{
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, request->irp);
    if (mdl != nullptr)
    {
        mdl->MdlFlags |= MDL_PAGES_LOCKED;
        request->ownsMdls = true;
    }
    return mdl;
}

// Requires copyLength <= length. A buffered control request with 8 input and 32 output bytes gets
// a 32-byte buffer: the first 8 hold the input, the other 24 the fill pattern. Reads pass a null
// copyFrom with copyLength 0, which skips the memcpy.
void UseSystemBuffer(IoRequest* request, size_t length, PVOID copyFrom, size_t copyLength)
{
    PIRP irp = request->irp;
    request->systemBuffer = NewSystemBuffer(length);
    if (request->systemBuffer == nullptr)
        machine::BugCheck("HOST_OUT_OF_MEMORY", "no memory for a system buffer");
    if (copyLength != 0)
        std::memcpy(request->systemBuffer, copyFrom, copyLength);
    irp->AssociatedIrp.SystemBuffer = request->systemBuffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    request->transfer = IoRequest::Transfer::Buffered;
}

// May run twice for one request, at completion and again at the last release, which also covers a
// request that was never completed. Clearing the pointers and ownsMdls makes the second run do
// nothing.
void FreeTransfer(IoRequest* request)
{
    PIRP irp = request->irp;
    if (request->systemBuffer != nullptr)
    {
        FreeSystemBuffer(request->systemBuffer);
        request->systemBuffer = nullptr;
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (request->ownsMdls)
    {
        PMDL mdl = irp->MdlAddress;
        irp->MdlAddress = nullptr;
        // The whole chain is freed, not just the first MDL. Next has to be read before IoFreeMdl,
        // since the MDL is gone afterwards.
        while (mdl != nullptr)
        {
            PMDL next = mdl->Next;
            IoFreeMdl(mdl);
            mdl = next;
        }
        request->ownsMdls = false;
    }
}

} // namespace

// The request starts without an IRP. Callers pass it to AllocateManagerIrp next, and
// ReleaseRequest must not be used before that succeeds because it reads request->irp.
IoRequest* NewRequest(IoRequest::Kind kind)
{
    auto* request = new IoRequest();
    request->kind = kind;
    machine::InitEvent(&request->done, true, false);
    return request;
}

// Fills the next stack location, the one the first driver called will see, and picks how data
// travels. For control codes the code's own method bits decide; for reads and writes the target's
// flags do. It allocates buffers and sets copyOut but sends nothing, so it has to run before the
// IRP is passed to IoCallDriver.
void PrepareTransfer(IoRequest* request, PDEVICE_OBJECT target, UCHAR majorFunction, ULONG ioControlCode,
                     PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength, LONGLONG byteOffset)
{
    PIRP irp = request->irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    request->outputBuffer = outputBuffer;
    request->outputLength = outputLength;
    switch (majorFunction)
    {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
            next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
            irp->UserBuffer = outputBuffer;
            // The method is the low two bits of the control code: a code ending in binary 00 is
            // buffered, 01 and 10 are direct, and 11 reaches the default branch as METHOD_NEITHER.
            switch (METHOD_FROM_CTL_CODE(ioControlCode))
            {
                case METHOD_BUFFERED: {
                    // Input and output share one buffer, so it must hold the larger of the two.
                    // The driver's output overwrites the input in place.
                    const ULONG length = std::max(inputLength, outputLength);
                    if (length != 0)
                    {
                        UseSystemBuffer(request, length, inputBuffer, inputLength);
                        if (outputLength != 0)
                        {
                            irp->Flags |= IRP_INPUT_OPERATION;
                            request->copyOut = true;
                        }
                    }
                    break;
                }
                case METHOD_IN_DIRECT:
                case METHOD_OUT_DIRECT:
                    // Direct methods still carry the input in a system buffer; only the output
                    // buffer is described by an MDL. copyOut stays unset, because the driver
                    // writes to the caller's memory through that MDL.
                    if (inputLength != 0)
                        UseSystemBuffer(request, inputLength, inputBuffer, inputLength);
                    // Has to follow UseSystemBuffer, which sets the transfer to Buffered.
                    request->transfer = IoRequest::Transfer::Direct;
                    if (outputLength != 0)
                        ManagerMdl(request, outputBuffer, outputLength);
                    break;
                default:
                    request->transfer = IoRequest::Transfer::Neither;
                    next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;
                    break;
            }
            break;
        }
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: {
            const bool read = majorFunction == IRP_MJ_READ;
            PVOID buffer = read ? outputBuffer : inputBuffer;
            const ULONG length = read ? outputLength : inputLength;
            next->Parameters.Read.Length = length; // Read and Write share their layout
            next->Parameters.Read.ByteOffset.QuadPart = byteOffset;
            irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
            // DO_BUFFERED_IO is tested first and wins if a device sets both flags. With neither
            // flag the driver gets the caller's raw pointer in UserBuffer.
            if ((target->Flags & DO_BUFFERED_IO) != 0)
            {
                if (length != 0)
                {
                    // A 512-byte write copies 512 bytes in now and nothing back. A 512-byte read
                    // copies nothing in; if it completes with Information 100, CompleteToIssuer
                    // copies 100 bytes out.
                    UseSystemBuffer(request, length, read ? nullptr : buffer, read ? 0 : length);
                    if (read)
                    {
                        irp->Flags |= IRP_INPUT_OPERATION;
                        request->copyOut = true;
                    }
                }
            }
            else if ((target->Flags & DO_DIRECT_IO) != 0)
            {
                request->transfer = IoRequest::Transfer::Direct;
                if (length != 0)
                    ManagerMdl(request, buffer, length);
            }
            else
            {
                request->transfer = IoRequest::Transfer::Neither;
                irp->UserBuffer = buffer;
            }
            break;
        }
        default: break;
    }
}

// The returned value is the top driver's dispatch status, which stays STATUS_PENDING even after a
// synchronous wait. The final result is in request->status and request->information, valid once
// the request has completed.
NTSTATUS SendRequest(IoRequest* request, PDEVICE_OBJECT device)
{
    PIRP irp = request->irp;
    // Major function and driver name are saved in the request before the call, since the IRP may
    // be gone by the time a message needs them.
    request->majorFunction = IoGetNextIrpStackLocation(irp)->MajorFunction;
    request->topDriver = Narrow(FromCounted(&device->DriverObject->DriverName));
    const struct
    {
        UCHAR major;
        const std::string& driver;
    } what{request->majorFunction, request->topDriver};
    if (request->file != nullptr && request->holdsFile)
    {
        // The lock covers only the list update. Holding it across IoCallDriver would deadlock when
        // the driver completes the IRP inside the call, because CompleteToIssuer takes the same
        // lock.
        std::lock_guard<machine::HostMutex> guard(IoLock());
        request->file->pending.push_back(HostOfIrp(irp, "IoCallDriver"));
    }
    // One share is for the issuer and one for completion. It must be set before IoCallDriver, as a
    // driver that completes at once drops its share (2 to 1) before the call returns; the issuer's
    // own ReleaseRequest then takes it to 0.
    request->owners.store(2);
    const NTSTATUS status = IoCallDriver(device, irp);
    // From here on the IRP may be completed and the completion's share released: only the request is ours.
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        request->dispatchKnown = true;
        request->dispatchStatus = status;
        if (request->completionKnown)
            CheckAgreement(request);
    }
    if (status != STATUS_PENDING && !request->completed.load())
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(MajorName(what.major)) + " to " + what.driver +
                              ": the dispatch routine returned " +
                              (HostNtStatusName(status) ? HostNtStatusName(status) : std::to_string(status)) +
                              " without completing the IRP (return STATUS_PENDING for a request completed later)");
    if (request->synchronous && !request->completed.load())
    {
        // Without a current machine thread there is nothing to block, so a request still pending
        // here ends in a bug check instead of a wait.
        if (machine::CurrentThread() == nullptr)
            machine::BugCheck("HOST_THREADS_LEFT", std::string(MajorName(what.major)) + " to " + what.driver +
                                                       " is still pending while the machine shuts down");
        machine::WaitObject* done[1] = {&request->done};
        machine::WaitForObjects(done, 1, false, machine::kInfinite, MajorName(what.major));
    }
    return status;
}

// Order matters throughout: copy out, free the transfer buffers, record the result, write the
// issuer's status memory, signal the events, and only then drop completion's share. After
// ReleaseRequest the request may already be deleted.
void CompleteToIssuer(PIRP irp)
{
    IrpHost* host = static_cast<IrpHost*>(irp->HostState);
    IoRequest* request = host->request;
    const NTSTATUS status = irp->IoStatus.Status;
    const ULONG_PTR information = irp->IoStatus.Information;
    // NT_ERROR covers only error severity, so a warning such as STATUS_BUFFER_OVERFLOW
    // (0x80000005) still delivers its partial data, while 0xC0000005 copies nothing.
    if (request->copyOut && !NT_ERROR(status))
    {
        // Information is the driver's number and becomes the memcpy length. With a 16-byte output
        // buffer, 16 passes and 17 stops here before the caller's memory is overrun.
        if (information > request->outputLength)
            machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                              "a buffered request completed with Information " + std::to_string(information) +
                                  ", more than the caller's output buffer of " + std::to_string(request->outputLength) +
                                  " bytes");
        if (information != 0)
            std::memcpy(request->outputBuffer, request->systemBuffer, information);
    }
    FreeTransfer(request);
    request->status = status;
    request->information = information;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        request->completionKnown = true;
        request->pendingReturned = irp->PendingReturned != FALSE;
        if (request->dispatchKnown)
            CheckAgreement(request);
    }
    // The issuer's memory is written before anything is signalled: a woken waiter may free it at once.
    if (request->informationOut != nullptr)
        __atomic_store_n(request->informationOut, uintptr_t(information), __ATOMIC_SEQ_CST);
    // Going through uint32_t prevents sign extension: 0xC0000005 is stored with a zero upper half
    // on 64-bit. Status is written after Information, so a poller that sees the new status finds
    // Information in place.
    if (request->statusOut != nullptr)
        __atomic_store_n(request->statusOut, uintptr_t(uint32_t(status)), __ATOMIC_SEQ_CST);
    if (request->kernelStatusBlock != nullptr)
    {
        request->kernelStatusBlock->Status = status;
        request->kernelStatusBlock->Information = information;
    }
    if (request->file != nullptr && request->holdsFile)
        machine::SetEvent(&request->file->event);
    if (request->eventBody != nullptr)
        machine::SetEvent(static_cast<machine::WaitObject*>(request->eventBody));
    if (request->kernelEvent != nullptr)
        KeSetEvent(request->kernelEvent, IO_NO_INCREMENT, FALSE);
    // Set before done is signalled; SendRequest reads this flag to decide whether it needs to wait
    // at all.
    request->completed.store(true);
    machine::SetEvent(&request->done);
    ReleaseRequest(request);
}

// fetch_sub returns the count before the subtraction, so 1 means this caller held the last share
// and does the teardown. Any other caller must not touch the request again.
void ReleaseRequest(IoRequest* request)
{
    if (request->owners.fetch_sub(1) != 1)
        return;
    IrpHost* host = static_cast<IrpHost*>(request->irp->HostState);
    if (request->file != nullptr && request->holdsFile)
    {
        // The host leaves the file's pending list before ReleaseIrp, so the list never points at a
        // released IRP. The file's reference is dropped last, after its list has been edited.
        std::lock_guard<machine::HostMutex> guard(IoLock());
        std::vector<IrpHost*>& pending = request->file->pending;
        pending.erase(std::remove(pending.begin(), pending.end(), host), pending.end());
    }
    FreeTransfer(request);
    ReleaseIrp(host);
    if (request->eventBody != nullptr)
        machine::DereferenceObject(request->eventBody);
    if (request->file != nullptr && request->holdsFile)
        machine::DereferenceObject(request->file);
    delete request;
}

// Sends to the top of the device stack, whose reference is held until the request is released. A
// driver that leaves IoStatus.Status alone yields initialStatus as the result. fill runs after the
// major and minor codes are set and before sending.
HostResult SendHostIrp(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction, NTSTATUS initialStatus,
                       void (*fill)(PIO_STACK_LOCATION, const void*), const void* context)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    IoRequest* request = NewRequest(IoRequest::Kind::Host);
    PIRP irp = AllocateManagerIrp(top->StackSize, request);
    if (irp == nullptr)
        machine::BugCheck("HOST_OUT_OF_MEMORY", "no memory for an IRP");
    irp->IoStatus.Status = initialStatus;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    next->MinorFunction = minorFunction;
    if (fill != nullptr)
        fill(next, context);
    SendRequest(request, top);
    // Copied out first because ReleaseRequest may delete the request.
    const HostResult result{request->status, request->information};
    ReleaseRequest(request);
    ObDereferenceObject(top);
    return result;
}

} // namespace iohost

using namespace iohost;

namespace
{

// Builds an unsent request that stores the caller's event and status block as bare pointers.
// CompleteToIssuer writes through them, so both must stay valid until completion. The IRP gets
// device->StackSize locations, sized for this device and not for one attached above it.
PIRP BuildKernelRequest(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK statusBlock, const char* call)
{
    DeviceOf(device, call);
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", std::string(call) + " above PASSIVE_LEVEL");
    IoRequest* request = NewRequest(IoRequest::Kind::Kernel);
    request->synchronous = false;
    request->kernelEvent = event;
    request->kernelStatusBlock = statusBlock;
    PIRP irp = AllocateManagerIrp(device->StackSize, request);
    if (irp == nullptr)
    {
        // Deleted directly, since ReleaseRequest would go through an IRP that does not exist.
        delete request;
        return nullptr;
    }
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = BuildKernelRequest(DeviceObject, Event, IoStatusBlock, "IoBuildDeviceIoControlRequest");
    if (irp == nullptr)
        return nullptr;
    IoRequest* request = static_cast<IrpHost*>(irp->HostState)->request;
    PrepareTransfer(request, DeviceObject,
                    InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL, IoControlCode,
                    InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength, 0);
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    // Limiting the values here also makes the later narrowing to UCHAR lossless.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE && MajorFunction != IRP_MJ_FLUSH_BUFFERS &&
        MajorFunction != IRP_MJ_SHUTDOWN)
        machine::BugCheck("HOST_INVALID_ARGUMENT",
                          "IoBuildSynchronousFsdRequest for major function " + std::to_string(MajorFunction));
    PIRP irp = BuildKernelRequest(DeviceObject, Event, IoStatusBlock, "IoBuildSynchronousFsdRequest");
    if (irp == nullptr)
        return nullptr;
    IoRequest* request = static_cast<IrpHost*>(irp->HostState)->request;
    const bool read = MajorFunction == IRP_MJ_READ;
    const bool write = MajorFunction == IRP_MJ_WRITE;
    // A write passes Buffer as input and a read passes it as output, matching what PrepareTransfer
    // picks for each. Flush and shutdown pass neither and only get their major function set. A
    // null StartingOffset means offset 0.
    PrepareTransfer(request, DeviceObject, UCHAR(MajorFunction), 0, write ? Buffer : nullptr, write ? Length : 0,
                    read ? Buffer : nullptr, read ? Length : 0,
                    StartingOffset != nullptr ? StartingOffset->QuadPart : 0);
    return irp;
}

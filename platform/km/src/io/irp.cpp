// IRPs: allocation, stack locations, IoCallDriver, IoCompleteRequest with its completion routines, and cancel.
//
// An IRP lives in one block behind its host record: [IrpHost][IRP][IO_STACK_LOCATION x StackCount]. Location i
// (1-based) is the i-th stack entry; a request starts at StackCount + 1 and IoCallDriver moves it down, as on
// Windows, so the top driver works in location StackCount. A freed IRP stays in a quarantine of recent IRPs for a
// while with its record marked, so that a late use (a second completion, a second free) is named instead of
// corrupting whatever reused the memory.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"
#include "machine/machine.h"

#include <cstring>
#include <deque>
#include <new>

namespace iohost
{

namespace
{

constexpr uint32_t kIrpMagic = 0x50524948; // "HIRP"
// Rounded up to a multiple of 16, so that the IRP behind the record stays 16-byte aligned in a
// block that is aligned so itself. A record of 40 bytes, for example, would take 48.
constexpr size_t kHostSize = (sizeof(IrpHost) + 15) & ~size_t(15);
// The 257th release pushes the oldest entry out, and at that point its memory is given back.
constexpr size_t kQuarantineLength = 256;
constexpr uint8_t kFreedIrpFill = 0xDF;

// Goes down when an IRP enters the quarantine, not when its memory is freed, so quarantined IRPs
// do not count as live.
std::atomic<size_t> g_liveIrps{0};
KSPIN_LOCK g_cancelSpinLock = 0;

// Oldest entry at the front. ReleaseIrp pushes and pops under IoLock().
std::deque<IrpHost*>& Quarantine()
{
    // Never destroyed, so that the IRPs it keeps are still reachable when leak checkers look at exit.
    static auto* quarantine = new std::deque<IrpHost*>();
    return *quarantine;
}

IO_STACK_LOCATION* Stack(PIRP irp)
{
    return reinterpret_cast<IO_STACK_LOCATION*>(irp + 1);
}

// Puts an IRP in its unsent position. With a stack size of 2, CurrentLocation becomes 3 and the
// pointer stands at Stack(irp) + 2, one past the last entry, so no location is current until
// IoCallDriver or IoSetNextIrpStackLocation moves down.
void InitializeIrp(PIRP irp, CCHAR stackSize)
{
    // HostState lies inside the memory cleared next, so it is carried across the memset. Without
    // it HostOfIrp would no longer recognise the IRP.
    PVOID hostState = irp->HostState;
    std::memset(static_cast<void*>(irp), 0, IoSizeOfIrp(stackSize));
    irp->Type = 6; // IO_TYPE_IRP
    irp->Size = IoSizeOfIrp(stackSize);
    irp->StackCount = stackSize;
    irp->CurrentLocation = CHAR(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = Stack(irp) + stackSize;
    irp->HostState = hostState;
}

// Builds the whole block for both kinds of IRP. Returns null when memory runs out, while a stack
// size below 1 is a bug check. The call argument names the caller in that message.
PIRP NewIrp(CCHAR stackSize, bool driverAllocated, IoRequest* request, const char* call)
{
    if (stackSize < 1)
        machine::BugCheck("HOST_INVALID_ARGUMENT", std::string(call) + " with a stack size below 1");
    const size_t size = kHostSize + IoSizeOfIrp(stackSize);
    void* block = ::operator new(size, std::align_val_t(16), std::nothrow);
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, size);
    auto* host = new (block) IrpHost();
    host->magic = kIrpMagic;
    host->state.store(int(IrpState::Idle));
    host->driverAllocated = driverAllocated;
    host->request = request;
    auto* irp = reinterpret_cast<PIRP>(static_cast<char*>(block) + kHostSize);
    // Must come before InitializeIrp, which saves and restores this pointer.
    irp->HostState = host;
    InitializeIrp(irp, stackSize);
    host->irp = irp;
    g_liveIrps.fetch_add(1);
    return irp;
}

// The record was built by placement new in aligned storage, so its destructor is run by hand and
// the aligned form of delete matches the allocation in NewIrp.
void FreeBlock(IrpHost* host)
{
    host->~IrpHost();
    ::operator delete(static_cast<void*>(host), std::align_val_t(16));
}

IrpState StateOf(IrpHost* host)
{
    return IrpState(host->state.load());
}

// Shared by IoFreeIrp and IoReuseIrp. An Owned IRP passes if it is back above its top location,
// which is where the issuer's completion routine sees it. With StackCount 2, an IRP at location 2
// is still with a driver and is refused, and at location 3 it is accepted.
void CheckFreeable(IrpHost* host, const char* call)
{
    PIRP irp = host->irp;
    if (!host->driverAllocated)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(call) + " of an IRP the I/O manager issued: only IRPs from IoAllocateIrp are "
                                              "freed by drivers");
    const IrpState state = StateOf(host);
    const bool atTop = irp->CurrentLocation == irp->StackCount + 1;
    if (state == IrpState::Completing || (state == IrpState::Owned && !atTop))
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string("caller of ") + call + " is freeing an IRP that is still in use (location " +
                              std::to_string(int(irp->CurrentLocation)) + " of " +
                              std::to_string(int(irp->StackCount)) + ")");
}

// Location 1 is the lowest, so a next one exists from 2 upwards. A fresh IRP with StackCount 1
// stands at 2 and may fill location 1, but the driver working in location 1 gets the bug check.
PIO_STACK_LOCATION NextLocation(PIRP irp, const char* call)
{
    HostOfIrp(irp, call);
    if (irp->CurrentLocation <= 1)
        machine::BugCheck("NO_MORE_IRP_STACK_LOCATIONS",
                          std::string(call) + ": the IRP has no stack location below the current one (stack size " +
                              std::to_string(int(irp->StackCount)) + ")");
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}

// A guard object, so that the depth also drops on the early return out of the completion loop.
struct DepthGuard
{
    DepthGuard() { ++CompletionDepth(); }
    ~DepthGuard() { --CompletionDepth(); }
};

} // namespace

// Counts the IoCompleteRequest calls now walking a stack on this thread, nested ones included.
int& CompletionDepth()
{
    thread_local int depth = 0;
    return depth;
}

// The gate most calls here pass first. A freed IRP still passes the magic and back pointer test,
// because ReleaseIrp restores HostState after the fill, and so it is told apart from a pointer
// that never was an IRP.
IrpHost* HostOfIrp(PIRP irp, const char* call)
{
    if (irp == nullptr)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", std::string(call) + " with a null IRP");
    auto* host = static_cast<IrpHost*>(irp->HostState);
    if (host == nullptr || host->magic != kIrpMagic || host->irp != irp)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(call) + " with something that is not an IRP");
    if (StateOf(host) == IrpState::Freed)
        machine::BugCheck(std::string(call) == "IoCompleteRequest" ? "MULTIPLE_IRP_COMPLETE_REQUESTS"
                                                                   : "DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(call) + " of an IRP that has been completed and freed already");
    return host;
}

// The IRP is marked as not driver allocated, so IoFreeIrp refuses it. On failure request->irp is
// left as it was.
PIRP AllocateManagerIrp(CCHAR stackSize, IoRequest* request)
{
    PIRP irp = NewIrp(stackSize, false, request, "the I/O manager");
    if (irp != nullptr)
        request->irp = irp;
    return irp;
}

void ReleaseIrp(IrpHost* host)
{
    IrpHost* evicted = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        // While the hold count is above zero the IRP stays intact and the wish to release it is
        // just noted. The live count is not lowered on this path either.
        if (host->cancelHolds > 0)
        {
            host->releaseWhenUnheld = true;
            return;
        }
        PIRP irp = host->irp;
        // The size is worked out from StackCount before the fill overwrites that field. HostState
        // is put back right after, since HostOfIrp needs it to reach the Freed mark.
        std::memset(static_cast<void*>(irp), kFreedIrpFill, IoSizeOfIrp(irp->StackCount));
        irp->HostState = host;
        host->state.store(int(IrpState::Freed));
        std::deque<IrpHost*>& quarantine = Quarantine();
        quarantine.push_back(host);
        if (quarantine.size() > kQuarantineLength)
        {
            evicted = quarantine.front();
            quarantine.pop_front();
        }
    }
    // From here the lock is no longer held. The evicted record has already left the queue, so no
    // other release can pick it and it can be freed without the lock.
    g_liveIrps.fetch_sub(1);
    if (evicted != nullptr)
        FreeBlock(evicted);
}

} // namespace iohost

namespace machine::io
{

size_t LiveIrpCount()
{
    return iohost::g_liveIrps.load();
}

} // namespace machine::io

using namespace iohost;

// A negative count is taken as 0, which gives the size of the bare IRP.
USHORT IoSizeOfIrp(CCHAR StackSize)
{
    return USHORT(sizeof(IRP) + size_t(StackSize < 0 ? 0 : StackSize) * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    if (machine::CurrentIrql() > DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoAllocateIrp above DISPATCH_LEVEL");
    return NewIrp(StackSize, true, nullptr, "IoAllocateIrp");
}

VOID IoFreeIrp(PIRP Irp)
{
    IrpHost* host = HostOfIrp(Irp, "IoFreeIrp");
    CheckFreeable(host, "IoFreeIrp");
    ReleaseIrp(host);
}

// Passes the same tests as a free, then returns the IRP to its unsent position with the same stack
// size. The status is written after the clear, which would wipe it, and the Idle state makes a
// completion before the next send a bug check.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IrpHost* host = HostOfIrp(Irp, "IoReuseIrp");
    CheckFreeable(host, "IoReuseIrp");
    // Read whole: a canceller on another thread may be exchanging it right now.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoReuseIrp of an IRP with a cancel routine set");
    InitializeIrp(Irp, Irp->StackCount);
    Irp->IoStatus.Status = Iostatus;
    host->state.store(int(IrpState::Idle));
}

// Checks nothing. For an IRP that has not been sent yet the result is the address just past the
// last location.
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    return Irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp)
{
    return NextLocation(Irp, "IoGetNextIrpStackLocation");
}

// Moves up one, so that the next IoCallDriver comes back down to the same location and the lower
// driver works with the parameters already in it. At location 2 of 3, the skip gives 3 and the
// call gives 2 again.
VOID IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    HostOfIrp(Irp, "IoSkipCurrentIrpStackLocation");
    if (Irp->CurrentLocation > Irp->StackCount)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          "IoSkipCurrentIrpStackLocation on an IRP that has no current stack location");
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION next = NextLocation(Irp, "IoCopyCurrentIrpStackLocationToNext");
    PIO_STACK_LOCATION current = Irp->Tail.Overlay.CurrentStackLocation;
    // The copy stops before the completion routine and its context, which belong to the driver
    // above. Control lies in the copied part and is cleared afterwards, or the next location would
    // inherit the pending mark and the invoke flags.
    std::memcpy(static_cast<void*>(next), current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

// Makes the next location current without calling a driver, so one location fewer is left for the
// drivers below.
VOID IoSetNextIrpStackLocation(PIRP Irp)
{
    NextLocation(Irp, "IoSetNextIrpStackLocation");
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

VOID IoMarkIrpPending(PIRP Irp)
{
    HostOfIrp(Irp, "IoMarkIrpPending");
    // The mark is written into the current location, and an IRP standing above its top location
    // has none to write to.
    if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          "IoMarkIrpPending on an IRP with no current stack location");
    Irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
}

// The routine goes into the location of the driver below, not the caller's own, and runs when
// completion leaves that location. Set it after IoCopyCurrentIrpStackLocationToNext, which clears
// Control and with it the invoke flags.
VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context, BOOLEAN InvokeOnSuccess,
                            BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = NextLocation(Irp, "IoSetCompletionRoutine");
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

// Returns what the dispatch routine returns, unchanged. That routine may have completed the IRP by
// then, so nothing here reads the IRP after the call.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceOf(DeviceObject, "IoCallDriver");
    IrpHost* host = HostOfIrp(Irp, "IoCallDriver");
    if (machine::CurrentIrql() > DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL",
                          "IoCallDriver at IRQL " + std::to_string(machine::CurrentIrql()) + " (above DISPATCH_LEVEL)");
    const IrpState state = StateOf(host);
    if (state == IrpState::Done || state == IrpState::Completing)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCallDriver of an IRP that has been completed");
    // Read whole: a canceller on another thread may be exchanging it right now.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          "IoCallDriver of an IRP whose cancel routine is still set (IoSetCancelRoutine(Irp, NULL) "
                          "before passing it on)");
    if (Irp->CurrentLocation <= 1)
        machine::BugCheck("NO_MORE_IRP_STACK_LOCATIONS",
                          "IoCallDriver of an IRP with no stack location left (stack size " +
                              std::to_string(int(Irp->StackCount)) + ") to " +
                              Narrow(FromCounted(&DeviceObject->DriverObject->DriverName)));
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    // The value indexes the driver's dispatch table below, so it is checked before use.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          "IoCallDriver with major function " + std::to_string(stack->MajorFunction));
    // Must be set before the dispatch routine runs, as that routine may complete the IRP inside
    // the call and completion accepts no other state.
    host->state.store(int(IrpState::Owned));
    return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IrpHost* host = HostOfIrp(Irp, "IoCompleteRequest");
    if (machine::CurrentIrql() > DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoCompleteRequest above DISPATCH_LEVEL");
    // Past the last location no driver holds the IRP: its issuer got it back from a completion routine.
    if (Irp->CurrentLocation > Irp->StackCount)
        machine::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest of an IRP completed already");
    // The exchange lets one completer through. If two threads both find the IRP Owned, one turns
    // it to Completing, and the other fails and finds the actual state in expected, which then
    // picks the message.
    int expected = int(IrpState::Owned);
    if (!host->state.compare_exchange_strong(expected, int(IrpState::Completing)))
    {
        if (expected == int(IrpState::Idle))
            machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCompleteRequest of an IRP that was never sent");
        machine::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", "IoCompleteRequest of an IRP completed already");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", "IoCompleteRequest with status STATUS_PENDING");
    // Read whole: a canceller on another thread may be exchanging it right now.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
        machine::BugCheck(
            "DRIVER_VERIFIER_IOMANAGER_VIOLATION",
            "IoCompleteRequest of an IRP whose cancel routine is still set (IoSetCancelRoutine(Irp, NULL) "
            "before completing it)");

    DepthGuard depth;
    // With StackCount 2 and the lower driver completing at location 1, the first pass leaves
    // location 1 and considers the routine the upper driver set there. The second leaves location
    // 2 and considers the issuer's, and the loop ends at 3.
    while (Irp->CurrentLocation <= Irp->StackCount)
    {
        PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        // Taken as copies because the location is cleared before the routine runs.
        const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID const context = location->Context;
        const UCHAR control = location->Control;
        location->MinorFunction = 0;
        location->Flags = 0;
        location->Control = 0;
        location->CompletionRoutine = nullptr;
        location->Context = nullptr;
        // Moved up before the call, so that the routine finds its own driver's location current,
        // as it was when it set the routine.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;

        // Read again at each level, because a routine further down may have changed it.
        const NTSTATUS status = Irp->IoStatus.Status;
        // Each flag is enough by itself. A cancelled IRP that still ended with success runs a
        // routine registered for cancel alone.
        const bool invoke = routine != nullptr &&
                            ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                             (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (!invoke)
        {
            // Without a routine to do it, the pending mark travels up by itself.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
                Irp->Tail.Overlay.CurrentStackLocation->Control |= SL_PENDING_RETURNED;
            continue;
        }
        // A routine set by the issuer has no location of its own at the top, so it gets a null
        // device.
        PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                    ? nullptr
                                    : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
        // Owned while the routine runs, so that it may send, free or keep the IRP, or have it
        // completed again later.
        host->state.store(int(IrpState::Owned));
        if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
            return; // the routine's driver owns the IRP again
        // A routine that freed the IRP leaves Freed behind and one that completed it again can
        // leave Done, so the exchange fails and the misuse is named.
        expected = int(IrpState::Owned);
        if (!host->state.compare_exchange_strong(expected, int(IrpState::Completing)))
            machine::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS",
                              "a completion routine completed, sent or freed the IRP and did not return "
                              "STATUS_MORE_PROCESSING_REQUIRED");
    }
    host->state.store(int(IrpState::Done));
    if (host->driverAllocated)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          "an IRP from IoAllocateIrp completed all the way up: the completion routine of the driver "
                          "that allocated it must return STATUS_MORE_PROCESSING_REQUIRED and free it");
    CompleteToIssuer(Irp);
    // The issuer, woken or not, may go on before the completing thread does.
    machine::SchedulingPoint();
}

// ---- Cancel ----

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    // The exchange decides who handles a cancel, since just one side gets the old pointer. A
    // driver that clears its routine and gets null back knows that IoCancelIrp has taken it.
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&g_cancelSpinLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&g_cancelSpinLock, Irql);
}

// Returns TRUE if a cancel routine was found and called. Otherwise the Cancel flag stays set for
// the driver to notice.
BOOLEAN IoCancelIrp(PIRP Irp)
{
    HostOfIrp(Irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken. A driver that sets its routine first and then looks at
    // Cancel thus either sees the flag or has its routine called.
    __atomic_store_n(&Irp->Cancel, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr)
    {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        machine::BugCheck("CANCEL_STATE_IN_COMPLETED_IRP", "IoCancelIrp found a cancel routine on a completed IRP");
    // The routine releases the spin lock with this value, so it must be stored before the call.
    Irp->CancelIrql = irql;
    routine(Irp->Tail.Overlay.CurrentStackLocation->DeviceObject, Irp);
    // Compared with the local copy, because the cancel routine may have completed the IRP.
    if (machine::CurrentIrql() != irql)
        machine::BugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION",
                          "a cancel routine returned without releasing the cancel spin lock "
                          "(IoReleaseCancelSpinLock(Irp->CancelIrql))");
    return TRUE;
}

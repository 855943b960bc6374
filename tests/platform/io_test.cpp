// IRPs through a stack of three devices of a small driver defined here: which completion routines run and what they
// see, pending requests completed later, cancellation, requests drivers build for the I/O manager, and the faults
// that stop the machine as the verifier would.
#include "support/device_stack.h"

#include "wdm.h"

#include "machine/io_manager.h"
#include "machine/pnp.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// What each upper level of the stack does with a request on its way down.
struct Level
{
    bool routine; // sets a completion routine (else skips its location)
    // The three flags go unchanged to IoSetCompletionRoutine and count only when routine is true.
    bool onSuccess;
    bool onError;
    bool onCancel;
};

// How the bottom level ends a request.
struct Bottom
{
    // Used for both the IRP's status block and the dispatch return value. A pended request gets it
    // from FinishQueued, while BottomCancel sets STATUS_CANCELLED itself.
    NTSTATUS status = STATUS_SUCCESS;
    bool pend = false;               // queue it for Finish() from another thread
    // Enough on its own to make the bottom level pend the request; pend need not be set too.
    bool cancellable = false;        // with a cancel routine
    bool completeTwice = false;      // the fault
    bool leaveCancelRoutine = false; // the fault
};

// Read by StackDispatch while a request travels down and by FinishQueued at its end, so a test
// must fill it before sending and leave it alone until the request is done.
struct StackScript
{
    Level levels[2]{}; // levels 1 and 2 above the bottom (level 0)
    Bottom bottom;
};

StackScript g_script;
// Completion routines may run on the finisher thread while the test thread uses the record, so
// both See and TakeSeen hold this lock.
machine::HostMutex g_seenLock;
std::vector<std::string> g_seen;
// A single slot: only one request can be pending at a time.
PIRP g_queued;
// Indexed by level, with 0 at the bottom and 2 at the top.
PDEVICE_OBJECT g_devices[3];

void See(const std::string& what)
{
    std::lock_guard<machine::HostMutex> guard(g_seenLock);
    g_seen.push_back(what);
}

// Swapping under the lock returns the record and empties it in one step, so each case starts with
// nothing seen.
std::vector<std::string> TakeSeen()
{
    std::lock_guard<machine::HostMutex> guard(g_seenLock);
    std::vector<std::string> seen;
    seen.swap(g_seen);
    return seen;
}

int LevelOf(PDEVICE_OBJECT device)
{
    return *static_cast<int*>(device->DeviceExtension);
}

IO_COMPLETION_ROUTINE LevelDone;
// The context carries the level number itself, not an address, which lets the routine check that
// it was handed its own level's device. As it lets completion continue, it must repeat the pending
// mark in its own stack location; otherwise the level above would see pending=0.
NTSTATUS LevelDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    const int level = int(reinterpret_cast<intptr_t>(Context));
    See("L" + std::to_string(level) + " pending=" + std::to_string(Irp->PendingReturned ? 1 : 0) +
        (DeviceObject == g_devices[level] ? "" : " on the wrong device"));
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    return STATUS_CONTINUE_COMPLETION;
}

DRIVER_CANCEL BottomCancel;
// The I/O manager calls this with the cancel spin lock held, which is why the IRQL noted is 2,
// DISPATCH_LEVEL. The lock must be released with the IRQL saved in the IRP, and before the IRP is
// completed, because completion runs the routines of the levels above.
VOID BottomCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    See("cancel routine at IRQL " + std::to_string(KeGetCurrentIrql()));
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    g_queued = nullptr;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Levels 2 and 1 pass the request down and return the lower driver's status unchanged, so
// STATUS_PENDING from the bottom reaches the issuer. Level 0 ends the request or queues it as the
// script says.
NTSTATUS StackDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const int level = LevelOf(DeviceObject);
    if (level > 0)
    {
        const Level& step = g_script.levels[level - 1];
        // Skipping hands this level's own location to the driver below, so no routine can be set
        // here. Copying instead uses up one more location, in which the routine is stored.
        if (!step.routine)
            IoSkipCurrentIrpStackLocation(Irp);
        else
        {
            IoCopyCurrentIrpStackLocationToNext(Irp);
            IoSetCompletionRoutine(Irp, LevelDone, reinterpret_cast<PVOID>(intptr_t(level)), step.onSuccess,
                                   step.onError, step.onCancel);
        }
        return IoCallDriver(g_devices[level - 1], Irp);
    }
    const Bottom& bottom = g_script.bottom;
    if (bottom.pend || bottom.cancellable)
    {
        // The mark must be set before the IRP is put where others can find it, since from then on
        // it may be completed and gone. A dispatch routine that marks an IRP pending must return
        // STATUS_PENDING.
        IoMarkIrpPending(Irp);
        g_queued = Irp;
        if (bottom.cancellable)
            IoSetCancelRoutine(Irp, BottomCancel);
        return STATUS_PENDING;
    }
    if (bottom.leaveCancelRoutine)
        IoSetCancelRoutine(Irp, BottomCancel);
    Irp->IoStatus.Status = bottom.status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    if (bottom.completeTwice)
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Taken from the script and not from the IRP, which no longer belongs to this driver once
    // completed.
    return bottom.status;
}

// Needs a filled slot, and a request queued without a cancel routine: completing one with the
// routine still set stops the machine, as the death test shows.
void FinishQueued()
{
    PIRP irp = g_queued;
    g_queued = nullptr;
    irp->IoStatus.Status = g_script.bottom.status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

DRIVER_INITIALIZE StackEntry;
NTSTATUS StackEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = StackDispatch;
    // Empty because the fixture deletes the devices itself, but it has to be there: a driver
    // without an unload routine cannot be unloaded.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// Lives on the stack of Send, which does not return before done is set, so the pointer given to
// the completion routine stays valid.
struct IssuerState
{
    KEVENT done;
    std::string seen;
};

IO_COMPLETION_ROUTINE IssuerDone;
// The issuer has no device or stack location of its own, so the device is expected to be null and
// the pending mark is not repeated here. Returning STATUS_MORE_PROCESSING_REQUIRED ends the I/O
// manager's work on the IRP and leaves it to Send, which frees it after the event.
NTSTATUS IssuerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* issuer = static_cast<IssuerState*>(Context);
    See(std::string("issuer pending=") + (Irp->PendingReturned ? "1" : "0") + (DeviceObject ? " with a device" : ""));
    KeSetEvent(&issuer->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpStackTest : public HostTest
{
  protected:
    void SetUp() override
    {
        g_script = StackScript{};
        TakeSeen();
        machine::pnp::Report report;
        driver_ = machine::pnp::LoadDriver({u"tstack", StackEntry, {}, {}}, &report);
        ASSERT_NE(driver_, nullptr) << report.Describe();
        PDRIVER_OBJECT object = machine::pnp::DriverObjectOf(driver_);
        for (int level = 0; level < 3; ++level)
        {
            ASSERT_EQ(IoCreateDevice(object, sizeof(int), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_devices[level]),
                      STATUS_SUCCESS);
            *static_cast<int*>(g_devices[level]->DeviceExtension) = level;
            // The I/O manager clears this flag only for devices created in DriverEntry. Left set,
            // it would make attaching the next level on top of this one fail.
            g_devices[level]->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
            if (level > 0)
            {
                // Attaching always aims at the bottom device but lands on the current top, which
                // is returned. For level 2 that is g_devices[1].
                ASSERT_EQ(IoAttachDeviceToDeviceStack(g_devices[level], g_devices[0]), g_devices[level - 1]);
            }
        }
    }

    void TearDown() override
    {
        // Works from the top down, since a device must be detached from the one beneath it before
        // it may be deleted. The driver is unloaded only when its devices are gone.
        for (int level = 2; level >= 0; --level)
        {
            if (level > 0)
                IoDetachDevice(g_devices[level - 1]);
            IoDeleteDevice(g_devices[level]);
        }
        const machine::pnp::Report report = machine::pnp::UnloadDriver(driver_);
        EXPECT_TRUE(report.ok()) << report.Describe();
        EXPECT_EQ(machine::io::LiveIrpCount(), 0u);
    }

  public:
    // Sends a request of the driver's own making to the top and returns what IoCallDriver returned; the IRP comes
    // back to the issuer's completion routine, which keeps it, and is freed here.
    NTSTATUS Send(std::function<void()> whilePending = nullptr)
    {
        PDEVICE_OBJECT top = IoGetAttachedDevice(g_devices[0]);
        // The stack size of the top device covers all three levels. The issuer's routine sits in
        // the top level's location, so no extra one is needed.
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        // A new IRP is zeroed, and zero is STATUS_SUCCESS. Starting from another status keeps the
        // check below from passing on an IRP nobody completed.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IssuerState issuer;
        KeInitializeEvent(&issuer.done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(irp, IssuerDone, &issuer, TRUE, TRUE, TRUE);
        const NTSTATUS status = IoCallDriver(top, irp);
        // Runs only if the request is pending, and must lead to its completion, or the wait below
        // never ends.
        if (status == STATUS_PENDING && whilePending)
            whilePending();
        KeWaitForSingleObject(&issuer.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irp->IoStatus.Status, g_script.bottom.status);
        IoFreeIrp(irp);
        return status;
    }

  protected:
    machine::pnp::Driver* driver_ = nullptr;
};

// The values are routine, onSuccess, onError and onCancel, in that order.
constexpr Level kNone{false, false, false, false};
constexpr Level kOnSuccess{true, true, false, false};
constexpr Level kOnError{true, false, true, false};
constexpr Level kOnCancel{true, false, false, true};
constexpr Level kAlways{true, true, true, true};

TEST_F(IrpStackTest, CompletionRoutinesRunUpwardsAsTheirInvokeFlagsSay)
{
    struct Case
    {
        const char* name;
        Level level1;
        Level level2;
        NTSTATUS status = STATUS_SUCCESS;
        bool pend = false;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {.name = "success runs on-success routines",
         .level1 = kOnSuccess,
         .level2 = kAlways,
         .seen = {"L1 pending=0", "L2 pending=0", "issuer pending=0"}},
        {.name = "an error skips on-success routines",
         .level1 = kOnSuccess,
         .level2 = kOnError,
         .status = STATUS_IO_DEVICE_ERROR,
         .seen = {"L2 pending=0", "issuer pending=0"}},
        {.name = "a warning is not success",
         .level1 = kOnSuccess,
         .level2 = kOnError,
         .status = STATUS_BUFFER_OVERFLOW,
         .seen = {"L2 pending=0", "issuer pending=0"}},
        {.name = "a level without a routine is passed over",
         .level1 = kNone,
         .level2 = kOnSuccess,
         .seen = {"L2 pending=0", "issuer pending=0"}},
        {.name = "a pending request shows PendingReturned all the way up",
         .level1 = kOnSuccess,
         .level2 = kAlways,
         .pend = true,
         .seen = {"L1 pending=1", "L2 pending=1", "issuer pending=1"}},
        {.name = "the pending mark crosses a level without a routine",
         .level1 = kNone,
         .level2 = kOnError,
         .status = STATUS_UNSUCCESSFUL,
         .pend = true,
         .seen = {"L2 pending=1", "issuer pending=1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The status decides which routines run. STATUS_BUFFER_OVERFLOW, for example, is a warning
        // and fails NT_SUCCESS, so level 1 with kOnSuccess is passed over and level 2 with
        // kOnError runs.
        g_script = StackScript{{c.level1, c.level2}, Bottom{c.status, c.pend}};
        // The issuer may run on as soon as the finisher has completed the request: it joins the finisher before
        // the next case (and the machine's end) so that no thread is left behind.
        machine::ThreadObject* finisher = nullptr;
        const NTSTATUS returned = Send([&finisher] {
            finisher = machine::StartThread(machine::SystemProcess(), "finisher", [] {
                LARGE_INTEGER delay;
                // A negative value is a delay from now, in units of 100 ns; a positive one would
                // be an absolute time.
                delay.QuadPart = -Ms(5);
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
                FinishQueued();
            });
        });
        if (finisher != nullptr)
        {
            machine::JoinThread(finisher);
            machine::ReleaseThread(finisher);
        }
        EXPECT_EQ(returned, c.pend ? STATUS_PENDING : c.status);
        EXPECT_EQ(TakeSeen(), c.seen);
    }
}

TEST_F(IrpStackTest, CancelRunsTheRoutineUnderTheCancelLockAndReachesOnCancelRoutines)
{
    // Level 1 runs because the IRP was cancelled. Level 2 asks only for success, which
    // STATUS_CANCELLED is not, so it is absent from the expected record.
    g_script = StackScript{{kOnCancel, kOnSuccess}, Bottom{STATUS_CANCELLED, false, true}};
    const NTSTATUS returned = Send([] {
        PIRP irp = g_queued;
        // IoCancelIrp returns TRUE when it found a cancel routine and called it, so the request is
        // already complete when this returns.
        EXPECT_TRUE(IoCancelIrp(irp));
    });
    EXPECT_EQ(returned, STATUS_PENDING);
    const std::vector<std::string> seen = {"cancel routine at IRQL 2", "L1 pending=1", "issuer pending=1"};
    EXPECT_EQ(TakeSeen(), seen);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrpStackTest, CancelWithoutARoutineOnlyMarksTheIrp)
{
    g_script = StackScript{{kNone, kNone}, Bottom{STATUS_SUCCESS, true}};
    Send([] {
        // With no cancel routine set, the call returns FALSE and only raises the Cancel flag. The
        // request stays queued and still has to be finished, here with success.
        EXPECT_FALSE(IoCancelIrp(g_queued));
        EXPECT_TRUE(g_queued->Cancel);
        FinishQueued();
    });
}

using IrpStackDeathTest = IrpStackTest;

TEST_F(IrpStackDeathTest, FaultsStopTheMachine)
{
    struct Fault
    {
        const char* name;
        // Takes the fixture as a parameter, and Send is public, because a test body cannot reach
        // protected members through a reference to the base class.
        std::function<void(IrpStackTest&)> fault;
        const char* stop;
    };
    const Fault faults[] = {
        {"completing an IRP twice",
         [](IrpStackTest& test) {
             g_script.bottom.completeTwice = true;
             test.Send();
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS"},
        {"sending an IRP with no stack location left",
         [](IrpStackTest&) {
             g_script.levels[0] = g_script.levels[1] = kAlways; // each level needs a location of its own
             // Level 2 receives the only location, and with kAlways it needs a further one for
             // level 1.
             PIRP irp = IoAllocateIrp(1, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
             IoCallDriver(IoGetAttachedDevice(g_devices[0]), irp);
         },
         "NO_MORE_IRP_STACK_LOCATIONS"},
        {"freeing an IRP a driver still holds",
         [](IrpStackTest&) {
             // The bottom level keeps the IRP queued, so it is still in use when IoFreeIrp is
             // called.
             g_script.bottom.pend = true;
             PDEVICE_OBJECT top = IoGetAttachedDevice(g_devices[0]);
             PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
             IoCallDriver(top, irp);
             IoFreeIrp(irp);
         },
         "freeing an IRP that is still in use"},
        {"calling a driver above DISPATCH_LEVEL",
         [](IrpStackTest&) {
             PDEVICE_OBJECT top = IoGetAttachedDevice(g_devices[0]);
             PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
             IoCallDriver(top, irp);
         },
         "IRQL_NOT_LESS_OR_EQUAL.*IoCallDriver"},
        {"completing with a cancel routine still set",
         [](IrpStackTest& test) {
             g_script.bottom.leaveCancelRoutine = true;
             test.Send();
         },
         "cancel routine is still set"},
        {"deleting a device still attached to the one below", [](IrpStackTest&) { IoDeleteDevice(g_devices[1]); },
         "another device beneath it"},
    };
    for (const Fault& f : faults)
    {
        SCOPED_TRACE(f.name);
        // EXPECT_DEATH runs the fault in a child process, so changes to g_script or the IRQL do
        // not reach the next case. The stop text is part of a regular expression, which allows the
        // .* in one of the entries.
        EXPECT_DEATH(f.fault(*this), std::string("HOST STOP: .*") + f.stop);
    }
}

// Requests a driver builds with IoBuildDeviceIoControlRequest, on the test drivers' PnP stack.
using BuiltRequestTest = DeviceStackTest;

TEST_F(BuiltRequestTest, BufferedOutputAndStatusBlockReachTheBuilderAfterAPendingCompletion)
{
    CreateAndStart();
    // This call takes a reference on the top device, given back by ObDereferenceObject at the end.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(machine::pnp::PhysicalDeviceObject(device_));
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    UCHAR out[6] = {};
    // The I/O manager owns an IRP built this way: on completion it copies the output, fills the
    // status block, sets the event and frees the IRP. The test therefore never calls IoFreeIrp and
    // must not touch the IRP after sending it.
    PIRP irp =
        IoBuildDeviceIoControlRequest(testdrv::kIoctlPend, top, nullptr, 0, out, sizeof out, FALSE, &event, &status);
    ASSERT_NE(irp, nullptr);
    ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    ASSERT_TRUE(testdrv::CompletePending(STATUS_SUCCESS, 3, 0x42));
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 3u);
    // Only the 3 bytes reported in Information are copied back; the rest of the buffer keeps its
    // zeros.
    const UCHAR expected[6] = {0x42, 0x42, 0x42, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);

    UCHAR in[2] = {7, 8};
    // A notification event stays signalled until it is cleared, so it has to be reset before it
    // serves a second request.
    KeClearEvent(&event);
    irp =
        IoBuildDeviceIoControlRequest(testdrv::kIoctlEcho, top, in, sizeof in, out, sizeof out, FALSE, &event, &status);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 2u);
    // The echo returns each byte plus one, so 7 and 8 come back as 8 and 9.
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[1], 9);
    ObDereferenceObject(top);
    EXPECT_EQ(machine::io::LiveIrpCount(), 0u);
}

} // namespace

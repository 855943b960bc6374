// The framework's PnP and power handling for a function or filter device: start, power transitions, surprise
// removal, removal and the device's deletion, calling the driver's callbacks in the framework's order.
//
// Start: the IRP goes down first; then EvtDevicePrepareHardware, EvtDeviceD0Entry(D3Final),
// EvtDeviceD0EntryPostInterruptsEnabled, power-managed queues start, EvtDeviceSelfManagedIoInit, interfaces on.
// Power down: power-managed queues stop (EvtIoStop with Suspend), EvtDeviceSelfManagedIoSuspend,
// EvtDeviceD0ExitPreInterruptsDisabled, EvtDeviceD0Exit(target); then the IRP goes down.
// Power up: the IRP goes down first; then EvtDeviceD0Entry(previous), EvtDeviceD0EntryPostInterruptsEnabled,
// queues resume, EvtDeviceSelfManagedIoRestart.
// Surprise removal: EvtDeviceSurpriseRemoval first, then the removal's power-down (every queue purged with
// EvtIoStop and Purge; the D0 exit callbacks with D3Final when the device is in D0) and EvtDeviceReleaseHardware.
// Removal: what surprise removal did not already do, EvtDeviceSelfManagedIoFlush and Cleanup, the default I/O
// target closed, the IRP down, detach, the device's framework objects deleted, the WDM device deleted.
#include "internal.h"

namespace wdf_host
{

namespace
{

// Maps the D-state carried by a power IRP. Anything outside D0 to D3 becomes
// WdfPowerDeviceInvalid, which OnSetDevicePower takes as a reason to skip the power-down
// callbacks. D3Final never comes from here; only TearDown supplies it.
WDF_POWER_DEVICE_STATE WdfStateOf(DEVICE_POWER_STATE state)
{
    switch (state)
    {
        case PowerDeviceD0: return WdfPowerDeviceD0;
        case PowerDeviceD1: return WdfPowerDeviceD1;
        case PowerDeviceD2: return WdfPowerDeviceD2;
        case PowerDeviceD3: return WdfPowerDeviceD3;
        default: return WdfPowerDeviceInvalid;
    }
}

WDFCMRESLIST ResourcesOf(FxObject* list)
{
    return HandleOf<WDFCMRESLIST>(list);
}

// Copies the list under the lock so that callers can walk it with the lock released. They call
// into the driver and block on events, and FxQueue::OnCleanup takes the same lock and erases from
// the original vector.
std::vector<FxQueue*> QueuesOf(FxDevice* device)
{
    std::lock_guard<machine::HostMutex> guard(device->lock);
    return device->queues;
}

// Clears prepared so that a later TearDown does not release the same hardware a second time.
void ReleaseHardware(FxDevice* device)
{
    if (device->pnp.EvtDeviceReleaseHardware != nullptr)
        device->pnp.EvtDeviceReleaseHardware(HandleOf<WDFDEVICE>(device), ResourcesOf(device->translatedResources));
    device->prepared = false;
}

// Reports its result through status. On failure it returns before inD0 or powerState change, so
// the device still counts as powered down, its queues are not resumed and self-managed I/O is not
// touched. The post-interrupts callback runs only if EvtDeviceD0Entry succeeded or is absent.
void EnterD0(FxDevice* device, WDF_POWER_DEVICE_STATE previous, NTSTATUS* status)
{
    const WDFDEVICE handle = HandleOf<WDFDEVICE>(device);
    *status = STATUS_SUCCESS;
    if (device->pnp.EvtDeviceD0Entry != nullptr)
        *status = device->pnp.EvtDeviceD0Entry(handle, previous);
    if (NT_SUCCESS(*status) && device->pnp.EvtDeviceD0EntryPostInterruptsEnabled != nullptr)
        *status = device->pnp.EvtDeviceD0EntryPostInterruptsEnabled(handle, previous);
    if (!NT_SUCCESS(*status))
        return;
    // Set before the queues resume: resuming can present requests on this very thread, and
    // WdfIoQueueCreate reads inD0 to decide whether a new power-managed queue starts out held.
    device->inD0 = true;
    device->powerState = WdfPowerDeviceD0;
    for (FxQueue* queue : QueuesOf(device))
        if (queue->powerManaged)
            QueueResumeForPower(queue);
    // Init runs once in the device's life and Restart on each later entry. The flag outlives
    // LeaveD0 and TearDown, so a device stopped for rebalancing and started again gets Restart;
    // only OnRemove clears it.
    if (!device->selfManagedIoStarted)
    {
        if (device->pnp.EvtDeviceSelfManagedIoInit != nullptr)
            device->pnp.EvtDeviceSelfManagedIoInit(handle);
        device->selfManagedIoStarted = true;
    }
    else if (device->pnp.EvtDeviceSelfManagedIoRestart != nullptr)
        device->pnp.EvtDeviceSelfManagedIoRestart(handle);
}

// Expects the caller to have stopped the queues already, as both TearDown and OnSetDevicePower do,
// so that no power-managed queue presents requests while the driver powers the hardware down. The
// exit callbacks' results are ignored: the device leaves D0 regardless.
void LeaveD0(FxDevice* device, WDF_POWER_DEVICE_STATE target)
{
    const WDFDEVICE handle = HandleOf<WDFDEVICE>(device);
    if (device->selfManagedIoStarted && device->pnp.EvtDeviceSelfManagedIoSuspend != nullptr)
        device->pnp.EvtDeviceSelfManagedIoSuspend(handle);
    if (device->pnp.EvtDeviceD0ExitPreInterruptsDisabled != nullptr)
        device->pnp.EvtDeviceD0ExitPreInterruptsDisabled(handle, target);
    if (device->pnp.EvtDeviceD0Exit != nullptr)
        device->pnp.EvtDeviceD0Exit(handle, target);
    device->inD0 = false;
    device->powerState = target;
}

// The power-down and hardware release of a removal (purge) or a stop for resource rebalancing.
void TearDown(FxDevice* device, bool purge)
{
    // Makes the work happen once per start. After a surprise removal the later remove IRP gets
    // here again and returns at once; StartDevice clears the flag.
    if (device->tornDown)
        return;
    device->tornDown = true;
    // A purge covers all queues, while a rebalance stop only suspends the power-managed ones,
    // which EnterD0 resumes on the next start.
    for (FxQueue* queue : QueuesOf(device))
        if (purge || queue->powerManaged)
            QueueStopForPower(queue, purge);
    // A device already in a low-power state had its exit callbacks when it went there, so they are
    // not repeated with D3Final.
    if (device->inD0)
        LeaveD0(device, WdfPowerDeviceD3Final);
    // Also set when LeaveD0 was skipped, so that the next start passes D3Final as the previous
    // state.
    device->powerState = WdfPowerDeviceD3Final;
    if (device->prepared)
        ReleaseHardware(device);
    device->started = false;
}

NTSTATUS StartDevice(FxDevice* device)
{
    const WDFDEVICE handle = HandleOf<WDFDEVICE>(device);
    device->tornDown = false;
    NTSTATUS status = STATUS_SUCCESS;
    if (device->pnp.EvtDevicePrepareHardware != nullptr)
        status = device->pnp.EvtDevicePrepareHardware(handle, ResourcesOf(device->rawResources),
                                                      ResourcesOf(device->translatedResources));
    // Set even when EvtDevicePrepareHardware failed, because the failure path below still calls
    // the release callback.
    device->prepared = true;
    // powerState is read before the call, so EnterD0 hands the driver the state being left,
    // although it then overwrites the field with D0.
    if (NT_SUCCESS(status))
        EnterD0(device, device->powerState, &status);
    if (!NT_SUCCESS(status))
    {
        // A start that fails gives the driver its release callback for whatever preparation it did.
        ReleaseHardware(device);
        // Keeps the TearDown of a following remove IRP from repeating the release done just above.
        device->tornDown = true;
        return status;
    }
    device->started = true;
    SetInterfaces(device, true);
    return STATUS_SUCCESS;
}

NTSTATUS OnStart(FxDevice* device, PIRP irp)
{
    // The lower drivers must have started the device before this one touches its hardware, so the
    // IRP is waited for and then completed here with the combined status. If they fail, no driver
    // callback runs.
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status))
        status = StartDevice(device);
    return CompleteIrp(irp, status, irp->IoStatus.Information);
}

NTSTATUS OnStop(FxDevice* device, PIRP irp)
{
    TearDown(device, false);
    // A PnP IRP that was handled must carry success before it is passed down. After ForwardSkip
    // the IRP belongs to the lower driver and is not touched again.
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardSkip(device, irp);
}

NTSTATUS OnSurpriseRemoval(FxDevice* device, PIRP irp)
{
    if (device->pnp.EvtDeviceSurpriseRemoval != nullptr)
        device->pnp.EvtDeviceSurpriseRemoval(HandleOf<WDFDEVICE>(device));
    TearDown(device, true);
    SetInterfaces(device, false);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardSkip(device, irp);
}

NTSTATUS OnRemove(FxDevice* device, PIRP irp)
{
    const WDFDEVICE handle = HandleOf<WDFDEVICE>(device);
    TearDown(device, true);
    // Skipped when the device never got as far as D0, since Flush and Cleanup pair with an Init
    // that did not happen.
    if (device->selfManagedIoStarted)
    {
        if (device->pnp.EvtDeviceSelfManagedIoFlush != nullptr)
            device->pnp.EvtDeviceSelfManagedIoFlush(handle);
        if (device->pnp.EvtDeviceSelfManagedIoCleanup != nullptr)
            device->pnp.EvtDeviceSelfManagedIoCleanup(handle);
        device->selfManagedIoStarted = false;
    }
    SetInterfaces(device, false);
    TargetRemove(device->target);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The status is saved because the device is gone by the time it is returned. Forwarding comes
    // before the detach, since the IRP needs the lower device, and DestroyDevice comes last
    // because the steps before it read fields of the device.
    const NTSTATUS status = ForwardSkip(device, irp);
    IoDetachDevice(device->attached);
    DestroyDevice(device);
    return status;
}

// A veto from the driver completes the IRP here with the driver's status, and the lower drivers
// never see it. Without a callback the query is agreed to and passed down.
NTSTATUS OnQuery(FxDevice* device, PIRP irp, PFN_WDF_DEVICE_QUERY_REMOVE query)
{
    if (query != nullptr)
    {
        const NTSTATUS status = query(HandleOf<WDFDEVICE>(device));
        if (!NT_SUCCESS(status))
            return CompleteIrp(irp, status, 0);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardSkip(device, irp);
}

NTSTATUS OnQueryDeviceState(FxDevice* device, PIRP irp)
{
    NTSTATUS status = ForwardAndWait(device, irp);
    // The order must match the indexes of device->pnpState. OnSetDevicePower, for one, writes
    // index 2, which is PNP_DEVICE_FAILED here.
    static const ULONG kBits[6] = {PNP_DEVICE_DISABLED, PNP_DEVICE_DONT_DISPLAY_IN_UI,
                                   PNP_DEVICE_FAILED,   PNP_DEVICE_NOT_DISABLEABLE,
                                   PNP_DEVICE_REMOVED,  PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED};
    // Starts from what the lower drivers reported. WdfTrue sets a bit, WdfFalse clears it, and any
    // other value leaves the lower drivers' answer alone.
    ULONG_PTR bits = NT_SUCCESS(status) ? irp->IoStatus.Information : 0;
    bool reported = false;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        for (int i = 0; i < 6; ++i)
        {
            if (device->pnpState[i] == WdfTrue)
            {
                bits |= kBits[i];
                reported = true;
            }
            else if (device->pnpState[i] == WdfFalse)
                bits &= ~ULONG_PTR(kBits[i]);
        }
    }
    // STATUS_NOT_SUPPORTED means that no lower driver answered. If this device set a bit, the IRP
    // must succeed for it to count: with only pnpState[2] true, the result is success with
    // PNP_DEVICE_FAILED. With nothing set, the status stays as it was.
    if (status == STATUS_NOT_SUPPORTED && reported)
        status = STATUS_SUCCESS;
    return CompleteIrp(irp, status, NT_SUCCESS(status) ? bits : irp->IoStatus.Information);
}

NTSTATUS OnSetSystemPower(FxDevice* device, PIRP irp, PIO_STACK_LOCATION stack)
{
    device->systemState = stack->Parameters.Power.State.SystemState;
    // A device already back in D0 when the system reports working is done with the transition.
    const bool over = device->systemState == PowerSystemWorking && device->inD0;
    device->systemAction = over ? PowerActionNone : stack->Parameters.Power.ShutdownType;
    return ForwardSkip(device, irp);
}

NTSTATUS OnSetDevicePower(FxDevice* device, PIRP irp, PIO_STACK_LOCATION stack)
{
    const DEVICE_POWER_STATE target = stack->Parameters.Power.State.DeviceState;
    if (target == PowerDeviceD0)
    {
        // A repeated D0 request, or one for a device that is not started, must not run the entry
        // callbacks, so it is only passed down.
        if (device->inD0 || !device->started)
            return ForwardSkip(device, irp);
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status))
        {
            EnterD0(device, device->powerState, &status);
            if (!NT_SUCCESS(status))
            {
                // The failure is kept in pnpState, from which OnQueryDeviceState reports it when
                // that query arrives.
                std::lock_guard<machine::HostMutex> guard(device->lock);
                device->pnpState[2] = WdfTrue; // a device that cannot power up has failed
            }
        }
        // The system transition ends with the device back in D0 only if the system is working too;
        // otherwise the action stays in place for the rest of the transition. OnSetSystemPower
        // covers the opposite order, where D0 comes first.
        if (device->systemState == PowerSystemWorking || device->systemState == PowerSystemUnspecified)
            device->systemAction = PowerActionNone;
        return CompleteIrp(irp, status, irp->IoStatus.Information);
    }
    const WDF_POWER_DEVICE_STATE wdfTarget = WdfStateOf(target);
    // Blocks until the driver has dealt with the requests it owns, and only then lets the IRP go
    // down, because the lower drivers may remove power once they have it.
    if (device->inD0 && device->started && wdfTarget != WdfPowerDeviceInvalid)
    {
        for (FxQueue* queue : QueuesOf(device))
            if (queue->powerManaged)
                QueueStopForPower(queue, false);
        LeaveD0(device, wdfTarget);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return ForwardSkip(device, irp);
}

} // namespace

NTSTATUS PnpDispatch(FxDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction)
    {
        case IRP_MN_START_DEVICE: return OnStart(device, irp);
        case IRP_MN_STOP_DEVICE: return OnStop(device, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE: return OnQuery(device, irp, device->pnp.EvtDeviceQueryRemove);
        case IRP_MN_QUERY_STOP_DEVICE: return OnQuery(device, irp, device->pnp.EvtDeviceQueryStop);
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; return ForwardSkip(device, irp);
        case IRP_MN_SURPRISE_REMOVAL: return OnSurpriseRemoval(device, irp);
        case IRP_MN_REMOVE_DEVICE: return OnRemove(device, irp);
        case IRP_MN_QUERY_PNP_DEVICE_STATE: return OnQueryDeviceState(device, irp);
        // Passed down with its status untouched, so that an IRP not handled here keeps the status
        // it arrived with.
        default: return ForwardSkip(device, irp);
    }
}

NTSTATUS PowerDispatch(FxDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Other power IRPs, such as IRP_MN_QUERY_POWER, go down without asking the driver.
    if (stack->MinorFunction != IRP_MN_SET_POWER)
        return ForwardSkip(device, irp);
    if (stack->Parameters.Power.Type == SystemPowerState)
        return OnSetSystemPower(device, irp, stack);
    return OnSetDevicePower(device, irp, stack);
}

// Nothing may use the device after this call. The device object pointer is copied out first, the
// extension is unlinked while the device object still exists, and the framework objects are
// released only after it has been deleted.
void DestroyDevice(FxDevice* device)
{
    const std::vector<FxObject*> objects = CleanupTree(device);
    PDEVICE_OBJECT self = device->self;
    UnlinkDeviceExtension(self);
    IoDeleteDevice(self);
    ReleaseTree(objects);
}

} // namespace wdf_host

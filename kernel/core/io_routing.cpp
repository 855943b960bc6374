/*
 * Routes each device control, read and write of the driver's queue by the kind of control code and
 * by the process that owns the handle, then either completes the request or passes it to a
 * handler, the smart-card library or the lower driver. A device control pins the client record, is
 * sorted in DispatchOfOwner and, for client work, waits for admission to the reader before its
 * handler runs. Reads and writes share TransferClient and are completed by its callers. All paths
 * share the device's in-flight count: removal raises the stopping flag and waits until the last
 * reference is dropped.
 */
#include "core/io_routing.h"

#include "chip/chip_lower.h"
#include "core/admission.h"
#include "core/client_records.h"
#include "core/device_mutex.h"
#include "core/private_ioctls.h"
#include "core/trace.h"
#include "core/worker.h"
#include "core/worker_power.h"
#include "pcsc/pcsc.h"
#include "proximity/proximity.h"

#include "common/ioctl_codes.h"

// The reference is taken even when the result is STATUS_DELETE_PENDING, so a caller must release
// it on the failure path too.
NTSTATUS DRV_AcquireIoReference(PDEVICE_CONTEXT device)
{
    // Counting comes before the look at the flag. A request that sees the flag clear is then
    // already in the count, and a drain starting at that moment waits for it; in the other order
    // it could slip past the drain.
    InterlockedIncrement(&device->inFlightCount);
    return ReadUCharNoFence(&device->stopping) ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
}

VOID DRV_ReleaseIoReference(PDEVICE_CONTEXT device)
{
    // A release at zero leaves the count alone and sets no event, so the count does not go
    // negative here.
    if (ReadNoFence(&device->inFlightCount) == 0)
        return;
    if (InterlockedDecrement(&device->inFlightCount) == 0)
        KeSetEvent(&device->drainEvent, IO_NO_INCREMENT, FALSE);
}

// Call this once, when the device goes away. The release inside gives up a reference that belongs
// to no request, so the count must be at least one on entry. With three single-reference requests
// running it falls from 4 to 3, and the release that takes it from 1 to 0 sets the event that ends
// the wait.
NTSTATUS DRV_WaitForIoDrain(PDEVICE_CONTEXT device)
{
    // The flag must be up before the reference is dropped, or new requests could still be accepted
    // after the count had reached zero.
    WriteUCharNoFence(&device->stopping, 1);
    DRV_ReleaseIoReference(device);
    return KeWaitForSingleObject(&device->drainEvent, Executive, KernelMode, FALSE, nullptr);
}

// Who completes the request depends on the mode. After a synchronous send the caller still owns
// it, whether the send worked or not. After send-and-forget the caller must not touch it again:
// the lower driver completes it, or this method does when the send fails.
NTSTATUS DRV_ForwardRequest(PDEVICE_CONTEXT device, WDFREQUEST request, BOOLEAN synchronous)
{
    // Copies the request's current stack location into the next one, so that the lower driver sees
    // the same parameters.
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, synchronous ? WDF_REQUEST_SEND_OPTION_SYNCHRONOUS
                                                        : WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (WdfRequestSend(request, device->lowerTarget, &options))
        return synchronous ? WdfRequestGetStatus(request) : STATUS_SUCCESS;
    // The send failed, so nobody below will complete the request. The status is read before
    // completion because the handle may not be used afterwards.
    const NTSTATUS status = WdfRequestGetStatus(request);
    if (!synchronous)
        WdfRequestComplete(request, status);
    return status;
}

NTSTATUS DRV_ForwardSendAndForget(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    return DRV_ForwardRequest(device, request, FALSE);
}

NTSTATUS DRV_ForwardSynchronous(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    return DRV_ForwardRequest(device, request, TRUE);
}

NTSTATUS DRV_CompleteRequestWithInfo(WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    WdfRequestCompleteWithInformation(request, status, information);
    return status;
}

// Returns the status it was given and does not read it back from the IRP, which may already be
// freed once it is completed.
NTSTATUS DRV_CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

PFILE_OBJECT DRV_GetRequestFileObject(WDFREQUEST request)
{
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    return file != nullptr ? WdfFileObjectWdmGetFileObject(file) : nullptr;
}

PVOID DRV_GetRequestFsContext(WDFREQUEST request)
{
    return DRV_GetFileFsContext(DRV_GetRequestFileObject(request));
}

PVOID DRV_GetFileFsContext(PFILE_OBJECT fileObject)
{
    return fileObject != nullptr ? fileObject->FsContext : nullptr;
}

NTSTATUS DRV_SmartcardIrpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    // The library is done with the IRP: it goes back up as the framework request it came as.
    WdfRequestComplete(static_cast<WDFREQUEST>(context), irp->IoStatus.Status);
    // Stops the I/O manager from carrying on with this IRP. The framework completes it through the
    // call above, and any other return value would let completion run on an IRP that is already
    // finished.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Hands the IRP itself to the library, beneath the framework. DRV_SmartcardIrpCompletion later
// completes the framework request, so a caller must not complete it, whatever status comes back.
NTSTATUS DRV_ForwardToSmartcardLibrary(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    PIRP irp = WdfRequestWdmGetIrp(request);
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    irp->Tail.Overlay.DriverContext[DRV_IRP_FILE_CONTEXT_SLOT] =
        file != nullptr ? DRV_GetFileObjectContext(file) : nullptr;
    irp->Tail.Overlay.DriverContext[DRV_IRP_REQUEST_SLOT] = request;
    // The order of these three calls matters. The copy clears the next location's control flags,
    // so the completion routine has to be set after it. Both calls work on the next location, so
    // the step that makes that location current comes last.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, DRV_SmartcardIrpCompletion, request, TRUE, TRUE, TRUE);
    // The device has one stack location more than the stack below needs: the library works in it.
    IoSetNextIrpStackLocation(irp);
    return SmartcardDeviceControl(PCSC_GetSmartcardExtension(device), irp);
}

namespace
{

// Device types as they stand in the upper 16 bits of a control code: 0x00310004 >> 16 gives 0x31,
// a smart-card code.
constexpr ULONG kSmartcardDeviceType = 0x31;
constexpr ULONG kProximityDeviceType = 0x51;
constexpr LONG kWindows8Code = 4;

// A request the router answers itself, with the in-flight reference it took.
VOID CompleteAndRelease(PDEVICE_CONTEXT device, WDFREQUEST request, NTSTATUS status)
{
    // Completion comes before the release, so the drain cannot end on this reference while the
    // request is still open.
    WdfRequestComplete(request, status);
    DRV_ReleaseIoReference(device);
}

// A handler that keeps the request (STATUS_PENDING) keeps its reference too; it completes and releases later.
VOID FinishHandled(PDEVICE_CONTEXT device, WDFREQUEST request, NTSTATUS status)
{
    // A kept request may already have been completed on another thread by now, so neither it nor
    // its reference may be touched here.
    if (status == STATUS_PENDING)
        return;
    CompleteAndRelease(device, request, status);
}

NTSTATUS CallProximityHandler(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    switch (code)
    {
        case IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE: return NFP_IoctlGetNextSubscribedMessage(device, request, client);
        case IOCTL_NFP_SET_PAYLOAD: return NFP_IoctlSetPayload(device, request, client);
        case IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE: return NFP_IoctlGetNextTransmittedMessage(device, request, client);
        case IOCTL_NFP_DISABLE: return NFP_IoctlDisable(device, request, client);
        case IOCTL_NFP_ENABLE: return NFP_IoctlEnable(device, request, client);
        case IOCTL_NFP_GET_MAX_MESSAGE_BYTES: return NFP_IoctlGetMaxMessageBytes(device, request, client);
        case IOCTL_NFP_GET_KILO_BYTES_PER_SECOND: return NFP_IoctlGetKilobytesPerSecond(device, request, client);
        // The caller completes the request with this error, just as it does with a handler's own
        // failure.
        default: return STATUS_INVALID_DEVICE_STATE;
    }
}

// The proximity path: proximity codes take their turn at the reader like every other client request.
VOID DispatchProximity(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    if (!NT_SUCCESS(CHIP_CheckDeviceAlive(device)))
    {
        DRV_TRACE(device, "request %08lX refused: the device is gone", code);
        CompleteAndRelease(device, request, STATUS_DELETE_PENDING);
        return;
    }
    if (!NFP_IsProximityCode(code))
    {
        DRV_TRACE(device, "request %08lX refused: a proximity handle takes only proximity codes", code);
        CompleteAndRelease(device, request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    BOOLEAN queued = FALSE;
    NTSTATUS status = WRK_AdmitRequest(device, client, code, request, FALSE, &queued);
    if (!NT_SUCCESS(status))
        DRV_TRACE(device, "request %08lX refused by admission: %08lX", code, status);
    if (NT_SUCCESS(status))
    {
        status = CallProximityHandler(device, request, client, code);
        // Signalled only after a successful admission, with the queued flag that admission filled
        // in. It uses the client and not the request, which the handler may have finished by now.
        WRK_SignalClient(device, client, queued, FALSE);
    }
    FinishHandled(device, request, status);
}

// An escape command that waits for the peer, not for the reader.
bool RunsWithoutTurn(WDFREQUEST request, ULONG code)
{
    PVOID data = nullptr;
    size_t length = 0;
    // The code is compared first, so the input buffer is fetched only for an escape command. At
    // least one byte is required, so an empty escape command gives false and takes the ordinary
    // way through admission.
    return code == IOCTL_RW_ESCAPE && NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &data, &length)) &&
           ESC_RunsWithoutTurn(static_cast<const UCHAR*>(data), static_cast<ULONG>(length));
}

// A target command while a session holds the reader. The polling thread hands out no turn then (the reader is the
// session's: its card side, or its listen phase), so a queued command would wait until its time-out while the
// initiator waits for the answer; the session's owner lock keeps the command apart from the target worker.
bool IsTargetSessionCommand(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code)
{
    PVOID data = nullptr;
    size_t length = 0;
    // Reading the first byte is in bounds because the retrieval above fails for an input shorter
    // than one byte.
    return code == IOCTL_RW_ESCAPE && NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &data, &length)) &&
           static_cast<const UCHAR*>(data)[0] == ESC_CLASS_TARGET_MODE &&
           TGT_HasSession(&device->worker.targetMode);
}

// Chooses between three ways to the same handlers: at once with no turn, beside the queue during a
// target session, or through admission. The order of the tests counts, since a command that needs
// no turn must not take one even while a session is running.
VOID DispatchClient(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code)
{
    if (RunsWithoutTurn(request, code))
    {
        FinishHandled(device, request, DRV_DispatchClientIoctl(device, request, client, code));
        return;
    }
    if (IsTargetSessionCommand(device, request, code))
    {
        WRK_TakeTurnBesideQueue(device, client);
        const NTSTATUS status = DRV_DispatchClientIoctl(device, request, client, code);
        // The command never entered the queue, so the queued argument is FALSE. The signal still
        // has to follow the turn taken above.
        WRK_SignalClient(device, client, FALSE, FALSE);
        FinishHandled(device, request, status);
        return;
    }
    BOOLEAN queued = FALSE;
    NTSTATUS status = WRK_AdmitRequest(device, client, code, request, FALSE, &queued);
    // Any result other than STATUS_SUCCESS ends the request here, including codes that NT_SUCCESS
    // would accept, such as STATUS_TIMEOUT (0x102).
    if (status != STATUS_SUCCESS)
    {
        DRV_TRACE(device, "request %08lX refused by admission: %08lX", code, status);
        CompleteAndRelease(device, request, status);
        return;
    }
    const bool clientReset = code == IOCTL_RW_RESET_CLIENT;
    // A reset is prepared after the client has its turn and before the handler runs; the worker
    // thread is woken only once the handler is through.
    if (clientReset)
        DRV_PrepareClientReset(device, client);
    // For a code without a handler the status stays at admission's STATUS_SUCCESS, and the request
    // is completed with that.
    if (DRV_HasClientHandler(code))
        status = DRV_DispatchClientIoctl(device, request, client, code);
    if (clientReset)
        WRK_WakeThread(device);
    WRK_SignalClient(device, client, queued, FALSE);
    FinishHandled(device, request, status);
}

// The request's owner is known and its record (if any) pinned for it.
NTSTATUS DispatchOfOwner(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code, PVOID owner, PCLIENT_RECORD client)
{
    const ULONG deviceType = code >> 16;
    const bool smartcardCode = deviceType == kSmartcardDeviceType;
    const bool proximityCode = deviceType == kProximityDeviceType;
    // Smart-card requests wait for the library: until it is bound there is nothing to hand them to.
    if (client != nullptr && (smartcardCode || ReadUCharNoFence(&client->smartcardClient)) &&
        !ReadUCharNoFence(&device->pcsc.libraryInitialised))
    {
        DRV_TRACE(device, "request %08lX refused: the smart-card library is not bound yet", code);
        CompleteAndRelease(device, request, STATUS_DEVICE_NOT_READY);
        return STATUS_DEVICE_NOT_READY;
    }
    // A no-name handle is claimed by the first smart-card or proximity code sent on it; other
    // codes leave it unclaimed. The claim must come before the routing below, which goes by the
    // client record.
    if (client != nullptr && ReadUCharNoFence(&client->unclaimedNoName) && (smartcardCode || proximityCode))
    {
        NTSTATUS claim;
        if (smartcardCode)
            claim = PCSC_ClaimSmartcardClient(device, client);
        else
        {
            DRV_AcquireDeviceMutex(device);
            claim = NFP_CountClientOpen(device, client);
            DRV_ReleaseDeviceMutex(device);
        }
        if (!NT_SUCCESS(claim))
        {
            DRV_TRACE(device, "request %08lX refused: the no-name handle could not be claimed: %08lX", code, claim);
            CompleteAndRelease(device, request, claim);
            return claim;
        }
    }

    // Tested before the owner, so that control handles and processes without a record can send
    // these codes as well. The forwarding has already sent or completed the request, which leaves
    // only the reference to give back.
    if (DRV_IsVendorCode(code))
    {
        const NTSTATUS status = DRV_ForwardSendAndForget(device, request);
        DRV_ReleaseIoReference(device);
        return status;
    }
    if (owner == nullptr)
    {
        // The result is completed at once, even if it were STATUS_PENDING, so a control handler
        // must be done with the request when it returns.
        const NTSTATUS status = DRV_DispatchControlIoctl(device, request, code);
        CompleteAndRelease(device, request, status);
        return status;
    }
    if (client == nullptr)
    {
        DRV_TRACE(device, "request %08lX refused: the handle's process has no client record", code);
        CompleteAndRelease(device, request, STATUS_INVALID_HANDLE);
        return STATUS_INVALID_HANDLE;
    }
    if (ReadUCharNoFence(&client->smartcardClient))
    {
        if (!NT_SUCCESS(CHIP_CheckDeviceAlive(device)))
        {
            DRV_TRACE(device, "request %08lX refused: the device is gone", code);
            CompleteAndRelease(device, request, STATUS_INVALID_DEVICE_STATE);
            return STATUS_INVALID_DEVICE_STATE;
        }
        const NTSTATUS status = DRV_ForwardToSmartcardLibrary(device, request);
        // The library's completion routine finishes the request, so only the reference is released
        // here.
        DRV_ReleaseIoReference(device);
        return status;
    }
    // Either condition is enough: a proximity code from an ordinary client goes this way, and so
    // does any code from a proximity client, where DispatchProximity turns down the foreign ones.
    if (proximityCode || client->proximityClient)
    {
        DispatchProximity(device, request, client, code);
        // Means only that the request was routed. Its real outcome is in the status it is
        // completed with.
        return STATUS_SUCCESS;
    }
    DispatchClient(device, request, client, code);
    return STATUS_SUCCESS;
}

} // namespace

// Each request that gets past the checks holds two references for a while: an idle count of 1 goes
// to 3, falls to 2 when the request is completed and to 1 after the unpin. If a handler keeps the
// request, its own reference stays but the pin on the client record does not, so the handler
// cannot lean on that pin later.
NTSTATUS DRV_DispatchDeviceControl(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code)
{
    // Starts the byte count at zero, so a refused request reports no data.
    WdfRequestSetInformation(request, 0);
    PVOID owner = DRV_GetRequestFsContext(request);
    if ((code >> 16) == kProximityDeviceType && device->osVersionCode != kWindows8Code)
    {
        DRV_TRACE(device, "request %08lX refused: proximity codes need Windows 8", code);
        // No reference has been taken yet, so the request is completed without a release.
        WdfRequestComplete(request, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(DRV_AcquireIoReference(device)))
    {
        DRV_TRACE(device, "request %08lX refused: the device is being removed", code);
        // The failed acquire still counted, hence the release together with the completion.
        CompleteAndRelease(device, request, STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    // The dispatch gives the request's own reference back when it completes; this one keeps the device until the
    // record is unpinned.
    DRV_AcquireIoReference(device);
    PCLIENT_RECORD client = DRV_FindClientByProcess(device, owner);
    const NTSTATUS status = DispatchOfOwner(device, request, code, owner, client);
    DRV_UnpinClient(device, client);
    DRV_ReleaseIoReference(device);
    return status;
}

namespace
{

// Reads and writes are the data channel of an ordinary client, and only of the process that opened the handle.
NTSTATUS TransferClient(PDEVICE_CONTEXT device, WDFREQUEST request, bool write)
{
    const char* kind = write ? "write" : "read";
    PVOID owner = DRV_GetRequestFsContext(request);
    if (owner == nullptr)
    {
        DRV_TRACE(device, "%s refused: a control handle has no data channel", kind);
        return STATUS_INVALID_PARAMETER;
    }
    // A handle that was inherited or duplicated into another process still carries its opener as
    // owner and is refused here. The comparison depends on running in the context of the calling
    // thread.
    if (owner != IoGetCurrentProcess())
    {
        DRV_TRACE(device, "%s refused: the handle belongs to another process", kind);
        return STATUS_INVALID_HANDLE;
    }
    if (!NT_SUCCESS(DRV_AcquireIoReference(device)))
    {
        DRV_TRACE(device, "%s refused: the device is being removed", kind);
        DRV_ReleaseIoReference(device);
        return STATUS_DELETE_PENDING;
    }
    NTSTATUS status;
    PCLIENT_RECORD client = DRV_FindClientByProcess(device, owner);
    if (client == nullptr)
    {
        DRV_TRACE(device, "%s refused: the handle's process has no client record", kind);
        status = STATUS_INVALID_HANDLE;
    }
    else if (ReadUCharNoFence(&client->smartcardClient) || client->proximityClient ||
             ReadUCharNoFence(&client->unclaimedNoName))
    {
        DRV_TRACE(device, "%s refused: only an ordinary client has a data channel", kind);
        status = STATUS_NOT_SUPPORTED;
    }
    else
    {
        WdfRequestSetInformation(request, 0);
        BOOLEAN queued = FALSE;
        // Only writes wait for a turn at the reader. A read goes straight on, so it is not held up
        // behind queued commands.
        status = write ? WRK_AdmitRequest(device, client, WRK_CODE_WRITE, request, FALSE, &queued) : STATUS_SUCCESS;
        if (NT_SUCCESS(status))
        {
            // Checked after admission, so that an error raised while a write waited for its turn
            // still stops the transfer.
            status = WRK_GetErrorStatus(device);
            if (NT_SUCCESS(status))
                status = write ? DRV_WriteClient(device, request, client) : DRV_ReadClient(device, request, client);
            // Also reached when the error check or the write failed, because the turn was granted
            // all the same.
            if (write)
                WRK_SignalClient(device, client, queued, FALSE);
        }
    }
    DRV_UnpinClient(device, client);
    DRV_ReleaseIoReference(device);
    return status;
}

} // namespace

NTSTATUS DRV_DispatchRead(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    const NTSTATUS status = TransferClient(device, request, false);
    WdfRequestComplete(request, status);
    return status;
}

NTSTATUS DRV_DispatchWrite(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    const NTSTATUS status = TransferClient(device, request, true);
    WdfRequestComplete(request, status);
    return status;
}

// The returned status is dropped here and in the two callbacks below, because the dispatchers have
// already put it into the request.
VOID DRV_EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code)
{
    DRV_DispatchDeviceControl(DRV_GetDeviceContext(WdfIoQueueGetDevice(queue)), request, code);
}

VOID DRV_EvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    DRV_DispatchRead(DRV_GetDeviceContext(WdfIoQueueGetDevice(queue)), request);
}

VOID DRV_EvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    DRV_DispatchWrite(DRV_GetDeviceContext(WdfIoQueueGetDevice(queue)), request);
}

// Runs for requests the driver still holds when the queue stops. The flags are tested bit by bit,
// since the framework can add a cancelable bit to the action.
VOID DRV_EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags)
{
    if (actionFlags & WdfRequestStopActionSuspend)
        WdfRequestStopAcknowledge(request, FALSE);
    else if (actionFlags & WdfRequestStopActionPurge)
        WdfRequestCancelSentRequest(request);
}

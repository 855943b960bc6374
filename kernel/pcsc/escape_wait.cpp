// Escape commands that wait for the peer, made to end with their request: the request that carries one is cancelable
// while it runs, and its file's cleanup reaches it through the device's list of waiting commands.
//
// The cancel callback does not complete the request: it sets the record's mark, and the door's thread, whose command
// sees the mark at its next look, completes it. The callback touches the record only under the list's spin lock, and
// the door takes the record out of the list only once the callback can no longer come (the unmark succeeded) or has
// been called (the unmark answered STATUS_CANCELLED: until the framework has called it, the request is the callback's).
#include "pcsc/pcsc.h"

#include "core/io_routing.h"
#include "core/trace.h"

namespace
{

class WaitListLock
{
  public:
    explicit WaitListLock(PDEVICE_CONTEXT device) : lock_(&device->llcp.escapeWaitLock)
    {
        KeAcquireSpinLock(lock_, &irql_);
    }
    ~WaitListLock() { KeReleaseSpinLock(lock_, irql_); }
    WaitListLock(const WaitListLock&) = delete;
    WaitListLock& operator=(const WaitListLock&) = delete;

  private:
    PKSPIN_LOCK lock_;
    KIRQL irql_;
};

// Under the list's lock.
VOID MarkCancelled(PESC_WAIT wait)
{
    InterlockedExchange(&wait->cancelled, 1);
    KeSetEvent(&wait->cancelEvent, IO_NO_INCREMENT, FALSE);
}

bool FileCleanedUp(WDFREQUEST request)
{
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    return file != nullptr && ReadNoFence(&DRV_GetFileObjectContext(file)->cleanedUp) != 0;
}

VOID EvtWaitingRequestCancel(WDFREQUEST request)
{
    PDEVICE_CONTEXT device = DRV_GetDeviceContext(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
    WaitListLock lock(device);
    PLIST_ENTRY links = &device->llcp.escapeWaits;
    for (PLIST_ENTRY entry = links->Flink; entry != links; entry = entry->Flink)
    {
        PESC_WAIT wait = CONTAINING_RECORD(entry, ESC_WAIT, link);
        if (wait->request != request)
            continue;
        MarkCancelled(wait);
        KeSetEvent(&wait->callbackCalled, IO_NO_INCREMENT, FALSE);
        return;
    }
}

// Enters the record and marks the request cancelable; STATUS_CANCELLED (nothing entered) when the request was
// cancelled or its file cleaned up already. A cleanup sets its file's mark before it sweeps the list under the lock:
// a record entered after the sweep sees the mark.
NTSTATUS BeginWait(PDEVICE_CONTEXT device, PESC_WAIT wait, WDFREQUEST request)
{
    RtlZeroMemory(wait, sizeof *wait);
    wait->request = request;
    wait->file = DRV_GetRequestFileObject(request);
    KeInitializeEvent(&wait->cancelEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&wait->callbackCalled, NotificationEvent, FALSE);
    {
        WaitListLock lock(device);
        if (FileCleanedUp(request))
            return STATUS_CANCELLED;
        InsertTailList(&device->llcp.escapeWaits, &wait->link);
    }
    const NTSTATUS status = WdfRequestMarkCancelableEx(request, EvtWaitingRequestCancel);
    if (NT_SUCCESS(status))
        return STATUS_SUCCESS;
    WaitListLock lock(device);
    RemoveEntryList(&wait->link);
    return status;
}

// Takes the request back; once it returns no cancel reaches the record any more.
VOID EndWait(PDEVICE_CONTEXT device, PESC_WAIT wait)
{
    if (WdfRequestUnmarkCancelable(wait->request) == STATUS_CANCELLED)
        KeWaitForSingleObject(&wait->callbackCalled, Executive, KernelMode, FALSE, nullptr);
    WaitListLock lock(device);
    RemoveEntryList(&wait->link);
}

} // namespace

VOID ESC_InitWaits(PDEVICE_CONTEXT device)
{
    KeInitializeSpinLock(&device->llcp.escapeWaitLock);
    InitializeListHead(&device->llcp.escapeWaits);
}

NTSTATUS ESC_DispatchRequest(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                             WDFREQUEST carrier)
{
    const bool waits = request != nullptr && ESC_RunsWithoutTurn(request->input, request->inputLength);
    if (!waits || carrier == nullptr)
        return ESC_Dispatch(device, card, request, client);
    ESC_WAIT wait;
    NTSTATUS status = BeginWait(device, &wait, carrier);
    if (!NT_SUCCESS(status))
    {
        if (request->bytesReturned != nullptr)
            *request->bytesReturned = 0;
        return status;
    }
    status = ESC_Dispatch(device, card, request, client, &wait);
    EndWait(device, &wait);
    if (status == STATUS_CANCELLED)
        DRV_TRACE(device, "escape %02X %02X ended by its request's cancel", request->input[0],
                  request->inputLength > 1 ? request->input[1] : 0);
    return status;
}

VOID ESC_CancelFileWaits(PDEVICE_CONTEXT device, PFILE_OBJECT file)
{
    if (file == nullptr)
        return;
    WaitListLock lock(device);
    PLIST_ENTRY links = &device->llcp.escapeWaits;
    for (PLIST_ENTRY entry = links->Flink; entry != links; entry = entry->Flink)
    {
        PESC_WAIT wait = CONTAINING_RECORD(entry, ESC_WAIT, link);
        if (wait->file == file)
            MarkCancelled(wait);
    }
}

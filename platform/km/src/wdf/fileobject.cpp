// Framework file objects: creates, cleanups and closes of the device's handles, and where the framework keeps its
// record of each WDM file object (in FsContext, in FsContext2, or in a table of its own when both belong to the
// device stack).
#include "internal.h"

namespace wdf_host
{

namespace
{

// Keeps one framework record per open WDM file object and runs the driver's file callbacks.
// FileDispatch splits the IRPs: a create builds a record, attaches it and then hands the IRP to
// the driver, sends it down or completes it; cleanup and close find the record again through
// FileLookup, and close deletes it. Deletion leads to FxFileObject::OnCleanup, which undoes what
// Attach did. The device lock guards the place where the record is stored and is released before
// callbacks and IRP calls.
void Attach(FxDevice* device, FxFileObject* file)
{
    std::lock_guard<machine::HostMutex> guard(device->lock);
    switch (device->FileClass())
    {
        case WdfFileObjectWdfCanUseFsContext: file->wdm->FsContext = file; break;
        case WdfFileObjectWdfCanUseFsContext2: file->wdm->FsContext2 = file; break;
        default: device->files[file->wdm] = file; break;
    }
    file->attached = true;
}

// Takes the framework's record away from a failed create (its completion routine for forwarded creates).
NTSTATUS ForwardedCreateDone(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    // A routine that lets completion go on must pass a lower driver's pending mark up to its own
    // stack location, or the I/O manager would not learn that the IRP was pended.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    if (!NT_SUCCESS(irp->IoStatus.Status))
        DeleteTree(static_cast<FxFileObject*>(context));
    // Any status but STATUS_MORE_PROCESSING_REQUIRED lets the completion carry on upwards.
    return STATUS_SUCCESS;
}

NTSTATUS OnCreate(FxDevice* device, PIRP irp, PIO_STACK_LOCATION stack)
{
    PFILE_OBJECT wdmFile = stack->FileObject;
    const WDF_FILEOBJECT_CLASS fileClass = device->FileClass();
    if (wdmFile == nullptr && !device->FileObjectOptional())
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);

    FxFileObject* file = nullptr;
    if (wdmFile != nullptr && fileClass != WdfFileObjectNotRequired)
    {
        file = new FxFileObject();
        file->device = device;
        file->wdm = wdmFile;
        const NTSTATUS status = InitObject(file, device->fileAttributesSet ? &device->fileAttributes : nullptr, device);
        if (!NT_SUCCESS(status))
        {
            // The record is not attached yet, so its cleanup leaves the file object's fields
            // alone.
            DeleteTree(file);
            return CompleteIrp(irp, status, 0);
        }
        // Attached before the driver sees the create, so that a lookup by the WDM file object
        // already works inside the callback.
        Attach(device, file);
    }

    if (device->fileConfigSet && device->fileConfig.EvtDeviceFileCreate != nullptr)
    {
        // The null queue marks a request that came through no queue, as creates do here.
        FxRequest* request = NewReceivedRequest(device, nullptr, irp);
        request->isCreate = true;
        request->file = file;
        RegisterIrp(irp, request);
        // Must precede the callback: the driver may complete the request inside it, after which
        // the IRP may be gone. For the same reason the IRP is not touched afterwards and the
        // result is STATUS_PENDING whatever the driver did.
        IoMarkIrpPending(irp);
        device->fileConfig.EvtDeviceFileCreate(HandleOf<WDFDEVICE>(device), HandleOf<WDFREQUEST>(request),
                                               HandleOf<WDFFILEOBJECT>(file));
        return STATUS_PENDING;
    }
    if (device->AutoForwardCleanupClose())
    {
        // Without a record there is nothing to take back on failure, so no completion routine is
        // needed.
        if (file == nullptr)
            return ForwardSkip(device, irp);
        // Copied, not skipped, because the completion routine is stored in the next stack location
        // and needs one of its own.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, ForwardedCreateDone, file, TRUE, TRUE, TRUE);
        return IoCallDriver(device->attached, irp);
    }
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

// Runs the driver's callback but keeps the record, which the later close still has to find. With
// no record the callback is left out and the IRP goes on as usual.
NTSTATUS OnCleanup(FxDevice* device, PIRP irp, PIO_STACK_LOCATION stack)
{
    FxFileObject* file = FileLookup(device, stack->FileObject);
    if (file != nullptr && device->fileConfig.EvtFileCleanup != nullptr)
        device->fileConfig.EvtFileCleanup(HandleOf<WDFFILEOBJECT>(file));
    if (device->AutoForwardCleanupClose())
        return ForwardSkip(device, irp);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS OnClose(FxDevice* device, PIRP irp, PIO_STACK_LOCATION stack)
{
    FxFileObject* file = FileLookup(device, stack->FileObject);
    if (file != nullptr)
    {
        if (device->fileConfig.EvtFileClose != nullptr)
            device->fileConfig.EvtFileClose(HandleOf<WDFFILEOBJECT>(file));
        // The WDM file object is freed once the close completes: the framework's record goes first.
        DeleteTree(file);
    }
    if (device->AutoForwardCleanupClose())
        return ForwardSkip(device, irp);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

} // namespace

void FxFileObject::OnCleanup()
{
    std::lock_guard<machine::HostMutex> guard(device->lock);
    // Covers a record deleted before Attach ran, and makes a second pass do nothing.
    if (!attached)
        return;
    attached = false;
    switch (device->FileClass())
    {
        case WdfFileObjectWdfCanUseFsContext:
            // The field is cleared only while it still points to this record; a value someone else
            // stored there since is left in place.
            if (wdm->FsContext == this)
                wdm->FsContext = nullptr;
            break;
        case WdfFileObjectWdfCanUseFsContext2:
            if (wdm->FsContext2 == this)
                wdm->FsContext2 = nullptr;
            break;
        default: device->files.erase(wdm); break;
    }
}

// Returns null for no file object, for a class that keeps no records and for a file object without
// one. A pointer taken from a context field is tested for being a live handle before its members
// are read, as it may point to something else entirely.
FxFileObject* FileLookup(FxDevice* device, PFILE_OBJECT fileObject)
{
    if (fileObject == nullptr)
        return nullptr;
    std::lock_guard<machine::HostMutex> guard(device->lock);
    FxFileObject* candidate = nullptr;
    switch (device->FileClass())
    {
        case WdfFileObjectNotRequired: return nullptr;
        case WdfFileObjectWdfCanUseFsContext: candidate = static_cast<FxFileObject*>(fileObject->FsContext); break;
        case WdfFileObjectWdfCanUseFsContext2: candidate = static_cast<FxFileObject*>(fileObject->FsContext2); break;
        default: {
            auto it = device->files.find(fileObject);
            // The table is the framework's own, so its entries skip the checks made on the context
            // fields.
            return it == device->files.end() ? nullptr : it->second;
        }
    }
    // The field may hold what a lower driver put there: only the framework's own live record counts.
    if (candidate == nullptr || !IsLiveHandle(candidate) || candidate->type != FxType::FileObject ||
        candidate->device != device || candidate->wdm != fileObject)
        return nullptr;
    return candidate;
}

// Counterpart of ForwardedCreateDone for creates the driver completes itself. A successful create
// keeps its record until the close.
void FileCreateCompleted(FxRequest* request, NTSTATUS status)
{
    if (NT_SUCCESS(status) || request->file == nullptr)
        return;
    FxFileObject* file = request->file;
    // Cleared first so that the request does not go on pointing to a deleted record.
    request->file = nullptr;
    DeleteTree(file);
}

NTSTATUS FileDispatch(FxDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
        case IRP_MJ_CREATE: return OnCreate(device, irp, stack);
        case IRP_MJ_CLEANUP: return OnCleanup(device, irp, stack);
        // Whatever is neither create nor cleanup is treated as a close, so callers must pass only
        // these three major functions.
        default: return OnClose(device, irp, stack);
    }
}

} // namespace wdf_host

using namespace wdf_host;

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject)
{
    return As<FxFileObject>(FileObject, "WdfFileObjectWdmGetFileObject")->wdm;
}

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject)
{
    // Points into the WDM file object, not to a copy, so it is valid only as long as that object.
    return &As<FxFileObject>(FileObject, "WdfFileObjectGetFileName")->wdm->FileName;
}

ULONG WdfFileObjectGetFlags(WDFFILEOBJECT FileObject)
{
    return As<FxFileObject>(FileObject, "WdfFileObjectGetFlags")->wdm->Flags;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    return HandleOf<WDFDEVICE>(As<FxFileObject>(FileObject, "WdfFileObjectGetDevice")->device);
}

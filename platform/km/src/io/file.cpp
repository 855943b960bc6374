// File objects and the handles to them: opening a device by its interface or link, IRP_MJ_CREATE, requests from
// user mode, IRP_MJ_CLEANUP when the last handle closes and IRP_MJ_CLOSE when the last reference goes, and
// cancellation of a handle's requests.
//
// IRP_MJ_CLOSE must reach the driver at PASSIVE_LEVEL and outside whatever the driver that dropped the last
// reference was doing: when that reference goes inside a completion (a pending request finishing after the handle
// closed) or at raised IRQL, the close runs on a System thread of its own, much as Windows defers it.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/io_manager.h"
#include "machine/irql.h"
#include "machine/machine.h"

#include <algorithm>
#include <cstring>

namespace iohost
{

namespace
{

constexpr uint32_t kFileMagic = 0x4C494648; // "HFIL"

std::atomic<size_t> g_liveFiles{0};

struct FileHandleBody
{
    FileHost* file;
};

struct Deferred
{
    std::vector<machine::ThreadObject*> threads; // under IoLock
};

Deferred& TheDeferred()
{
    static Deferred* deferred = new Deferred();
    return *deferred;
}

// CreateFileW dispositions as the FILE_* dispositions IRP_MJ_CREATE carries.
ULONG NtDisposition(uint32_t disposition)
{
    switch (disposition)
    {
        case 1: return 2; // CREATE_NEW -> FILE_CREATE
        case 2: return 5; // CREATE_ALWAYS -> FILE_OVERWRITE_IF
        case 3: return 1; // OPEN_EXISTING -> FILE_OPEN
        case 4: return 3; // OPEN_ALWAYS -> FILE_OPEN_IF
        case 5: return 4; // TRUNCATE_EXISTING -> FILE_OVERWRITE
        default: return 1;
    }
}

// Sends one of the file's own requests (create, cleanup, close) to the top of its stack and waits for it.
NTSTATUS SendFileIrp(FileHost* file, UCHAR major, bool holdsFile, KPROCESSOR_MODE mode,
                     void (*fill)(PIO_STACK_LOCATION, const void*), const void* context)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->object.DeviceObject);
    IoRequest* request = NewRequest(IoRequest::Kind::Host);
    PIRP irp = AllocateManagerIrp(top->StackSize, request);
    if (irp == nullptr)
        machine::BugCheck("HOST_OUT_OF_MEMORY", "no memory for an IRP");
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = &file->object;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &file->object;
    if (fill != nullptr)
        fill(next, context);
    if (holdsFile)
    {
        machine::ReferenceObject(file);
        request->file = file;
        request->holdsFile = true;
    }
    SendRequest(request, top);
    const NTSTATUS status = request->status;
    ReleaseRequest(request);
    ObDereferenceObject(top);
    return status;
}

// The end of a file object: the device's open count, the device reference, the storage.
void FinishFile(FileHost* file)
{
    PDEVICE_OBJECT device = file->object.DeviceObject;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        device->ReferenceCount--;
        if (file->pdo != nullptr && --file->pdo->openFiles == 0)
            machine::SetEvent(&file->pdo->noOpenFiles);
    }
    ObDereferenceObject(device);
    machine::ObjectHeader* header = machine::HeaderOfBody(file);
    header->type->destroy(file);
    machine::FreeObjectStorage(header);
    g_liveFiles.fetch_sub(1);
}

void CloseAndFinish(FileHost* file)
{
    SendFileIrp(
        file, IRP_MJ_CLOSE, false, KernelMode, [](PIO_STACK_LOCATION, const void*) {}, nullptr);
    FinishFile(file);
}

void DestroyFile(void* body)
{
    static_cast<FileHost*>(body)->~FileHost();
}

void FileLastReference(void* body)
{
    auto* file = static_cast<FileHost*>(body);
    if (!file->opened)
    {
        FinishFile(file); // a failed create gets neither cleanup nor close
        return;
    }
    const bool inline_ =
        machine::CurrentThread() == nullptr || (machine::CurrentIrql() == PASSIVE_LEVEL && CompletionDepth() == 0);
    if (inline_)
    {
        CloseAndFinish(file);
        return;
    }
    std::lock_guard<machine::HostMutex> guard(IoLock());
    TheDeferred().threads.push_back(
        machine::StartThread(machine::SystemProcess(), "I/O close", [file] { CloseAndFinish(file); }));
}

void DestroyFileHandle(void* body)
{
    FileHost* file = static_cast<FileHandleBody*>(body)->file;
    static_cast<FileHandleBody*>(body)->~FileHandleBody();
    if (file->handles.fetch_sub(1) == 1)
    {
        SendFileIrp(file, IRP_MJ_CLEANUP, true, UserMode, nullptr, nullptr);
        file->object.Flags |= FO_CLEANUP_COMPLETE;
        file->cleanedUp.store(true);
    }
    machine::DereferenceObject(file);
}

// The device a path names, referenced, and where the file name starts in it.
NTSTATUS Resolve(std::u16string_view path, PDEVICE_OBJECT* device, size_t* nameStart)
{
    std::u16string full(path);
    if (full.rfind(u"\\\\?\\", 0) == 0 || full.rfind(u"\\\\.\\", 0) == 0)
        full.replace(0, 4, u"\\?\?\\"); // same length: positions in full are positions in path
    const bool link = full.rfind(u"\\?\?\\", 0) == 0;
    if (!link && !EqualFold(full.substr(0, 8), u"\\Device\\"))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if (link)
    {
        size_t base = 0;
        if (PDEVICE_OBJECT pdo = LookupInterface(full, &base))
        {
            *device = pdo;
            *nameStart = base;
            return STATUS_SUCCESS;
        }
    }
    // Named devices and links: the longest prefix ending at a '\' or the end.
    size_t end = full.size();
    while (end > 4)
    {
        const std::u16string_view candidate = std::u16string_view(full).substr(0, end);
        if (PDEVICE_OBJECT found = link ? LookupSymbolicLink(candidate) : LookupDeviceByName(candidate))
        {
            *device = found;
            *nameStart = end;
            return STATUS_SUCCESS;
        }
        const size_t slash = full.rfind(u'\\', end - 1);
        if (slash == std::u16string::npos || slash < 4)
            break;
        end = slash;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

struct CreateParameters
{
    IO_SECURITY_CONTEXT* security;
    ULONG options;
    USHORT share;
};

} // namespace

FileHost* FileOf(PFILE_OBJECT file, const char* call)
{
    if (file == nullptr)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", std::string(call) + " with a null file object");
    auto* host = static_cast<FileHost*>(file->HostState);
    if (host == nullptr || host->magic != kFileMagic || &host->object != file)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(call) + " with something that is not a file object");
    return host;
}

} // namespace iohost

using namespace iohost;

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    FileOf(FileObject, "IoGetRelatedDeviceObject");
    return TopOf(FileObject->DeviceObject);
}

namespace machine::io
{

const ObjectType kFileObjectType{"File", DestroyFile, FileLastReference};
const ObjectType kFileHandleType{"File", DestroyFileHandle};

int32_t OpenFile(std::u16string_view path, uint32_t desiredAccess, uint32_t shareAccess, uint32_t disposition,
                 bool overlapped, void** file)
{
    *file = nullptr;
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a file opened above PASSIVE_LEVEL");
    PDEVICE_OBJECT device = nullptr;
    size_t nameStart = 0;
    NTSTATUS status = Resolve(path, &device, &nameStart);
    if (!NT_SUCCESS(status))
        return status;

    DeviceHost* target = DeviceOf(device, "CreateFile");
    PDEVICE_OBJECT top = TopOf(device);
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        if (target->pdo != nullptr && target->pdo->removed)
            status = STATUS_DELETE_PENDING;
        else if (target->deleted || DeviceOf(top, "CreateFile")->deleted)
            status = STATUS_DELETE_PENDING;
        else if ((target->pdo != nullptr && !target->pdo->started) || (top->Flags & DO_DEVICE_INITIALIZING) != 0)
            status = STATUS_NO_SUCH_DEVICE;
        else if ((device->Flags & DO_EXCLUSIVE) != 0 && device->ReferenceCount > 0)
            status = STATUS_ACCESS_DENIED;
        if (NT_SUCCESS(status))
        {
            device->ReferenceCount++;
            if (target->pdo != nullptr && target->pdo->openFiles++ == 0)
                machine::ResetEvent(&target->pdo->noOpenFiles);
        }
    }
    if (!NT_SUCCESS(status))
    {
        ObDereferenceObject(device);
        return status;
    }

    auto* host = NewObject<FileHost>(&kFileObjectType);
    if (static_cast<void*>(&host->object) != static_cast<void*>(host))
        machine::BugCheck("HOST_INTERNAL_ERROR", "file object is not at the start of its record");
    g_liveFiles.fetch_add(1);
    host->magic = kFileMagic;
    host->fileName = std::u16string(path.substr(nameStart));
    host->overlapped = overlapped;
    host->access = desiredAccess;
    host->pdo = target->pdo;
    machine::InitEvent(&host->event, true, false);
    FILE_OBJECT& object = host->object;
    object = FILE_OBJECT{};
    object.Type = 5; // IO_TYPE_FILE
    object.Size = CSHORT(sizeof(FILE_OBJECT));
    object.DeviceObject = device; // the lookup's reference now belongs to the file object
    object.FileName.Buffer = host->fileName.data();
    object.FileName.Length = USHORT(host->fileName.size() * sizeof(WCHAR));
    object.FileName.MaximumLength = object.FileName.Length;
    object.Flags = overlapped ? 0 : FO_SYNCHRONOUS_IO;
    object.HostState = host;

    IO_SECURITY_CONTEXT security{nullptr, nullptr, desiredAccess, 0};
    const CreateParameters parameters{&security, NtDisposition(disposition) << 24, USHORT(shareAccess)};
    status = SendFileIrp(
        host, IRP_MJ_CREATE, true, UserMode,
        [](PIO_STACK_LOCATION next, const void* context) {
            auto* p = static_cast<const CreateParameters*>(context);
            next->Parameters.Create.SecurityContext = p->security;
            next->Parameters.Create.Options = p->options;
            next->Parameters.Create.ShareAccess = p->share;
        },
        &parameters);
    if (!NT_SUCCESS(status))
    {
        DereferenceObject(host);
        return status;
    }
    host->opened = true;
    *file = host;
    return status;
}

void* InsertFileHandle(Process* process, void* file, uint32_t access)
{
    auto* host = static_cast<FileHost*>(file);
    auto* handleObject = NewObject<FileHandleBody>(&kFileHandleType);
    handleObject->file = host;
    ReferenceObject(host);
    host->handles.fetch_add(1);
    host->object.Flags |= FO_HANDLE_CREATED;
    void* handle = InsertHandle(process, handleObject, access, false);
    DereferenceObject(handleObject);
    return handle;
}

void* FileOfHandleObject(void* handleObject)
{
    return static_cast<FileHandleBody*>(handleObject)->file;
}

void* ReferenceFileByHandle(Process* process, void* handle, uint32_t* access)
{
    const ObjectType* type = nullptr;
    void* body = ReferenceHandle(process, handle, access, &type);
    if (body == nullptr)
        return nullptr;
    if (type != &kFileHandleType)
    {
        DereferenceObject(body);
        return nullptr;
    }
    FileHost* file = static_cast<FileHandleBody*>(body)->file;
    ReferenceObject(file);
    DereferenceObject(body);
    return file;
}

void ReferenceFile(void* file)
{
    ReferenceObject(file);
}

void ReleaseFile(void* file)
{
    DereferenceObject(file);
}

bool IsOverlappedFile(const void* file)
{
    return static_cast<const FileHost*>(file)->overlapped;
}

WaitObject* FileEvent(void* file)
{
    return &static_cast<FileHost*>(file)->event;
}

int32_t FileHandleCount(const void* file)
{
    return static_cast<const FileHost*>(file)->handles.load();
}

Result Call(void* file, const Request& call)
{
    auto* host = static_cast<FileHost*>(file);
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "a user request issued above PASSIVE_LEVEL");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(host->object.DeviceObject);
    IoRequest* request = NewRequest(IoRequest::Kind::User);
    request->synchronous = !(call.asynchronous && host->overlapped);
    PIRP irp = AllocateManagerIrp(top->StackSize, request);
    if (irp == nullptr)
    {
        delete request;
        ObDereferenceObject(top);
        if (call.event != nullptr)
            DereferenceObject(call.event);
        return Result{STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = &host->object;
    if (request->synchronous)
        irp->Flags |= IRP_SYNCHRONOUS_API;
    PrepareTransfer(request, top, call.majorFunction, call.ioControlCode, call.inputBuffer, call.inputLength,
                    call.outputBuffer, call.outputLength, call.byteOffset);
    IoGetNextIrpStackLocation(irp)->FileObject = &host->object;
    ReferenceObject(host);
    request->file = host;
    request->holdsFile = true;
    request->process = CurrentProcess();
    request->thread = CurrentThread();
    request->key = call.key;
    request->eventBody = call.event;
    if (!request->synchronous)
    {
        request->statusOut = call.statusOut;
        request->informationOut = call.informationOut;
        if (call.statusOut != nullptr)
            __atomic_store_n(call.statusOut, uintptr_t(uint32_t(STATUS_PENDING)), __ATOMIC_SEQ_CST);
    }
    machine::ResetEvent(&host->event);
    if (call.event != nullptr)
        machine::ResetEvent(static_cast<WaitObject*>(call.event));

    const NTSTATUS dispatched = SendRequest(request, top);
    ObDereferenceObject(top);
    Result result{dispatched, 0};
    if (request->synchronous || dispatched != STATUS_PENDING)
        result = Result{request->status, request->information};
    ReleaseRequest(request);
    return result;
}

int CancelFileIo(void* file, Process* process, ThreadObject* thread, const void* key)
{
    auto* host = static_cast<FileHost*>(file);
    std::vector<IrpHost*> targets;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        for (IrpHost* irp : host->pending)
        {
            const IoRequest* request = irp->request;
            if (request->process != process || (thread != nullptr && request->thread != thread) ||
                (key != nullptr && request->key != key))
                continue;
            irp->cancelHolds++;
            targets.push_back(irp);
        }
    }
    for (IrpHost* irp : targets)
        IoCancelIrp(irp->irp);
    std::vector<IrpHost*> released;
    {
        std::lock_guard<machine::HostMutex> guard(IoLock());
        for (IrpHost* irp : targets)
            if (--irp->cancelHolds == 0 && irp->releaseWhenUnheld)
                released.push_back(irp);
    }
    for (IrpHost* irp : released)
        ReleaseIrp(irp);
    return int(targets.size());
}

void WaitForDeferredCloses()
{
    for (;;)
    {
        std::vector<ThreadObject*> threads;
        {
            std::lock_guard<machine::HostMutex> guard(IoLock());
            threads.swap(TheDeferred().threads);
        }
        if (threads.empty())
            return;
        for (ThreadObject* thread : threads)
        {
            JoinThread(thread);
            ReleaseThread(thread);
        }
    }
}

size_t LiveFileObjectCount()
{
    return g_liveFiles.load();
}

} // namespace machine::io

// Handles: closing, duplicating (within and across processes), and process handles.
#include "um_disk.h"
#include "um_internal.h"

#include "machine/io_manager.h"

namespace um
{

// Resolves Win32 handles to referenced machine objects, and closes, duplicates and opens handles
// on top of that. The two pseudo-handles are fixed values that never enter a handle table, so each
// lookup tests for them before asking the machine. A successful lookup gives its caller one
// reference, which must be dropped with DereferenceObject on every path once the object has been
// used or a new handle to it inserted. Failures set the thread's last error and return FALSE, null
// or 0.
machine::Process* ReferenceProcess(HANDLE process)
{
    if (process == UM_CURRENT_PROCESS)
    {
        machine::Process* current = machine::CurrentProcess();
        // The pseudo-handle path takes a reference too, so callers can release the result without
        // knowing which kind of handle they passed.
        machine::ReferenceObject(current);
        return current;
    }
    const machine::ObjectType* type = nullptr;
    void* body = machine::ReferenceHandle(machine::CurrentProcess(), process, nullptr, &type);
    if (body == nullptr)
        return nullptr;
    if (type != &machine::kProcessType)
    {
        // The handle is open but names something other than a process, so the reference just taken
        // has to be given back before failing.
        machine::DereferenceObject(body);
        return nullptr;
    }
    return static_cast<machine::Process*>(body);
}

// Callers may pass null for access. For a real handle the type and the granted access come from
// the handle table, while a pseudo-handle reports full access because no table entry limits it.
void* ReferenceObjectByHandle(HANDLE handle, const machine::ObjectType** type, uint32_t* access)
{
    if (handle == UM_CURRENT_PROCESS)
    {
        machine::Process* current = machine::CurrentProcess();
        machine::ReferenceObject(current);
        *type = &machine::kProcessType;
        if (access != nullptr)
            *access = PROCESS_ALL_ACCESS;
        return current;
    }
    if (handle == UM_CURRENT_THREAD)
    {
        machine::ThreadObject* current = machine::CurrentThread();
        machine::ReferenceObject(current);
        *type = &machine::kThreadType;
        if (access != nullptr)
            *access = (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF);
        return current;
    }
    return machine::ReferenceHandle(machine::CurrentProcess(), handle, access, type);
}

} // namespace um

BOOL CloseHandle(HANDLE hObject)
{
    // Pseudo-handles have no table entry to remove, so closing one succeeds and changes nothing.
    if (hObject == UM_CURRENT_PROCESS || hObject == UM_CURRENT_THREAD)
        return TRUE;
    DWORD injected = 0;
    if (um::TakeDiskCloseFailure(hObject, &injected))
    {
        // An injected failure still closes the handle: the caller sees the error, but the entry
        // does not stay behind in the table.
        machine::CloseHandleValue(machine::CurrentProcess(), hObject);
        return um::Fail(injected);
    }
    if (!machine::CloseHandleValue(machine::CurrentProcess(), hObject))
        return um::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// Both process handles are resolved first, then the source object, and only then is anything
// inserted or closed. A lookup that fails therefore leaves both handle tables as they were.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    machine::Process* source = um::ReferenceProcess(hSourceProcessHandle);
    machine::Process* target = um::ReferenceProcess(hTargetProcessHandle);
    BOOL result = FALSE;
    if (source == nullptr || target == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    else
    {
        const machine::ObjectType* type = nullptr;
        uint32_t granted = 0;
        void* body = nullptr;
        // Pseudo-handles mean the caller's own process and thread, so they are resolved only when
        // the source is the calling process. Duplicating GetCurrentThread() this way yields a real
        // handle. For another process the value is looked up in that process's table.
        if (source == machine::CurrentProcess())
            body = um::ReferenceObjectByHandle(hSourceHandle, &type, &granted);
        else
            body = machine::ReferenceHandle(source, hSourceHandle, &granted, &type);
        if (body == nullptr)
            SetLastError(ERROR_INVALID_HANDLE);
        else
        {
            const uint32_t access = (dwOptions & DUPLICATE_SAME_ACCESS) != 0 ? granted : dwDesiredAccess;
            HANDLE duplicate = nullptr;
            // The body behind a file handle is a handle object and not the file itself, so the
            // duplicate is built from the file it refers to.
            if (type == &machine::io::kFileHandleType)
                duplicate = machine::io::InsertFileHandle(target, machine::io::FileOfHandleObject(body), access);
            else
                duplicate = machine::InsertHandle(target, body, access, false);
            // The new handle keeps the object alive from here on, so the lookup's reference can
            // go.
            machine::DereferenceObject(body);
            if (lpTargetHandle != nullptr)
                *lpTargetHandle = duplicate;
            else
                machine::CloseHandleValue(target, duplicate);
            // The source is closed last, after the duplicate exists, so the object is never
            // without a handle in between.
            if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0)
                machine::CloseHandleValue(source, hSourceHandle);
            result = TRUE;
        }
    }
    // Either lookup may have failed alone, so each reference is released on its own test.
    if (source != nullptr)
        machine::DereferenceObject(source);
    if (target != nullptr)
        machine::DereferenceObject(target);
    return result;
}

HANDLE GetCurrentProcess()
{
    return UM_CURRENT_PROCESS;
}

HANDLE GetCurrentThread()
{
    return UM_CURRENT_THREAD;
}

DWORD GetCurrentProcessId()
{
    return machine::ProcessId(machine::CurrentProcess());
}

DWORD GetCurrentThreadId()
{
    machine::ThreadObject* thread = machine::CurrentThread();
    return thread != nullptr ? machine::ThreadId(thread) : 0;
}

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    machine::Process* process = machine::ReferenceProcessById(dwProcessId);
    if (process == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), process, dwDesiredAccess, false);
    // The handle holds the process now; the reference from the lookup by id would otherwise leak.
    machine::DereferenceObject(process);
    return handle;
}

DWORD GetProcessId(HANDLE Process)
{
    machine::Process* process = um::ReferenceProcess(Process);
    if (process == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const DWORD id = machine::ProcessId(process);
    machine::DereferenceObject(process);
    return id;
}

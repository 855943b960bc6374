// System threads, processes, object references by handle, and ZwClose.
#include "wdm.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"
#include "machine/machine.h"
#include "machine/objects.h"

#include <string>

namespace machine
{
// Registry key handles live in the registry's own table.
bool CloseRegistryHandle(HANDLE handle);
} // namespace machine

namespace
{

POBJECT_TYPE TypeOf(const machine::ObjectType* type)
{
    return reinterpret_cast<POBJECT_TYPE>(const_cast<machine::ObjectType*>(type));
}

POBJECT_TYPE g_threadType = TypeOf(&machine::kThreadType);
POBJECT_TYPE g_processType = TypeOf(&machine::kProcessType);
POBJECT_TYPE g_eventType = TypeOf(&machine::kEventType);
POBJECT_TYPE g_semaphoreType = TypeOf(&machine::kSemaphoreType);

} // namespace

POBJECT_TYPE* PsThreadType = &g_threadType;
POBJECT_TYPE* PsProcessType = &g_processType;
POBJECT_TYPE* ExEventObjectType = &g_eventType;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreType;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "PsCreateSystemThread above PASSIVE_LEVEL");
    if (ProcessHandle != nullptr)
        machine::BugCheck("HOST_UNSUPPORTED", "PsCreateSystemThread in a process other than System");
    const bool kernelHandle = ObjectAttributes != nullptr && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    machine::Process* system = machine::SystemProcess();
    machine::ThreadObject* thread = machine::StartThread(system, "system thread", [StartRoutine, StartContext]() {
        StartRoutine(StartContext);
        if (machine::CurrentIrql() != PASSIVE_LEVEL)
            machine::BugCheck("IRQL_GT_ZERO_AT_SYSTEM_SERVICE", "system thread ended above PASSIVE_LEVEL");
    });
    // Without OBJ_KERNEL_HANDLE the handle lands in the caller's process, as it does on Windows.
    *ThreadHandle = machine::InsertHandle(machine::CurrentProcess(), thread, DesiredAccess, kernelHandle);
    if (ClientId != nullptr)
    {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t(machine::ProcessId(system)));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(uintptr_t(machine::ThreadId(thread)));
    }
    machine::ReleaseThread(thread);
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    if (machine::CurrentProcess() != machine::SystemProcess())
        machine::BugCheck("HOST_INVALID_ARGUMENT", "PsTerminateSystemThread outside a system thread");
    if (machine::CurrentIrql() != PASSIVE_LEVEL)
        machine::BugCheck("IRQL_GT_ZERO_AT_SYSTEM_SERVICE", "PsTerminateSystemThread above PASSIVE_LEVEL");
    machine::ExitCurrentThread();
}

PETHREAD PsGetCurrentThread()
{
    return reinterpret_cast<PETHREAD>(machine::CurrentThread());
}

HANDLE PsGetCurrentThreadId()
{
    machine::ThreadObject* thread = machine::CurrentThread();
    return reinterpret_cast<HANDLE>(uintptr_t(thread ? machine::ThreadId(thread) : 0));
}

PEPROCESS PsGetCurrentProcess()
{
    return reinterpret_cast<PEPROCESS>(machine::CurrentProcess());
}

PEPROCESS IoGetCurrentProcess()
{
    return PsGetCurrentProcess();
}

HANDLE PsGetCurrentProcessId()
{
    return PsGetProcessId(PsGetCurrentProcess());
}

HANDLE PsGetProcessId(PEPROCESS Process)
{
    return reinterpret_cast<HANDLE>(uintptr_t(machine::ProcessId(reinterpret_cast<machine::Process*>(Process))));
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    uint32_t granted = 0;
    const machine::ObjectType* type = nullptr;
    void* body = machine::ReferenceHandle(machine::CurrentProcess(), Handle, &granted, &type);
    if (body == nullptr)
        return STATUS_INVALID_HANDLE;
    if (ObjectType != nullptr && reinterpret_cast<const machine::ObjectType*>(ObjectType) != type)
    {
        machine::DereferenceObject(body);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Kernel-mode callers are trusted with any access; user-mode requests are held to what the handle grants.
    if (AccessMode == UserMode && (DesiredAccess & ~granted) != 0)
    {
        machine::DereferenceObject(body);
        return STATUS_ACCESS_DENIED;
    }
    if (HandleInformation != nullptr)
    {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    *Object = body;
    return STATUS_SUCCESS;
}

VOID ObReferenceObject(PVOID Object)
{
    machine::ReferenceObject(Object);
}

VOID ObDereferenceObject(PVOID Object)
{
    machine::DereferenceObject(Object);
}

NTSTATUS ZwClose(HANDLE Handle)
{
    if (machine::CloseRegistryHandle(Handle))
        return STATUS_SUCCESS;
    if (machine::CloseHandleValue(machine::CurrentProcess(), Handle))
        return STATUS_SUCCESS;
    if (machine::IsKernelHandle(Handle))
        machine::BugCheck("INVALID_KERNEL_HANDLE", "ZwClose of a kernel handle that is not open");
    return STATUS_INVALID_HANDLE;
}

// Win32 threads and the C runtime's thread creation, as host threads of the calling process.
#include "um_internal.h"

#include "process.h"

#include <cerrno>
#include <functional>

namespace
{

// The thread object behind a thread handle (or the current-thread pseudo-handle), referenced; null otherwise.
machine::ThreadObject* ReferenceThread(HANDLE thread)
{
    // The handle is resolved first and its type compared afterwards, so the reference already
    // taken on an object of another kind has to be dropped. A non-null result obliges the caller
    // to call DereferenceObject.
    const machine::ObjectType* type = nullptr;
    void* body = um::ReferenceObjectByHandle(thread, &type, nullptr);
    if (body != nullptr && type != &machine::kThreadType)
    {
        machine::DereferenceObject(body);
        body = nullptr;
    }
    return static_cast<machine::ThreadObject*>(body);
}

// The start routine runs on a new host thread; its result is recorded as the exit code before the thread ends.
HANDLE StartHostThread(DWORD flags, LPDWORD threadId, std::function<DWORD()> routine)
{
    // Suspended creation is refused before any thread exists, so the routine never runs and
    // nothing needs undoing.
    if ((flags & CREATE_SUSPENDED) != 0)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    machine::Process* process = machine::CurrentProcess();
    // The closure owns the routine, since this function may return before the new thread runs it.
    // It asks for CurrentThread() from inside the new thread because the local pointer is only
    // assigned once StartThread returns.
    machine::ThreadObject* thread = machine::StartThread(process, "user thread", [routine = std::move(routine)] {
        const DWORD result = routine();
        machine::SetThreadExitCode(machine::CurrentThread(), result);
    });
    HANDLE handle = machine::InsertHandle(process, thread, THREAD_ALL_ACCESS, false);
    // The id is read while this function still holds the thread, before ReleaseThread gives that
    // hold up.
    if (threadId != nullptr)
        *threadId = machine::ThreadId(thread);
    machine::ReleaseThread(thread);
    return handle;
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Both values are captured by copy, as the parameters are gone once CreateThread returns. The
    // security attributes and stack size take no part.
    return StartHostThread(dwCreationFlags, lpThreadId, [lpStartAddress, lpParameter] {
        return lpStartAddress(lpParameter);
    });
}

VOID ExitThread(DWORD dwExitCode)
{
    // The code is recorded first because the next call ends the thread that would have to record
    // it.
    machine::SetThreadExitCode(machine::CurrentThread(), dwExitCode);
    machine::ExitCurrentThread();
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    machine::ThreadObject* thread = ReferenceThread(hThread);
    if (thread == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    // STILL_ACTIVE is reported until the thread has ended. A thread that itself exits with that
    // value looks the same to the caller.
    if (lpExitCode != nullptr)
        *lpExitCode = machine::ThreadHasEnded(thread) ? machine::ThreadExitCode(thread) : STILL_ACTIVE;
    // The reference is dropped on both outcomes. A null lpExitCode is therefore reported only
    // after this, and a bad handle takes precedence over it.
    machine::DereferenceObject(thread);
    return lpExitCode != nullptr ? TRUE : um::Fail(ERROR_INVALID_PARAMETER);
}

DWORD GetThreadId(HANDLE Thread)
{
    machine::ThreadObject* thread = ReferenceThread(Thread);
    if (thread == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The id is copied out before the reference goes, since the object may not outlive it.
    const DWORD id = machine::ThreadId(thread);
    machine::DereferenceObject(thread);
    return id;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type startAddress, void* argument,
                         unsigned initFlag, unsigned* threadId)
{
    if (startAddress == nullptr)
    {
        errno = EINVAL;
        return 0;
    }
    // A local DWORD receives the id, as the caller's pointer is to unsigned, a different type.
    DWORD id = 0;
    HANDLE handle = StartHostThread(initFlag, &id, [startAddress, argument] { return DWORD(startAddress(argument)); });
    // Failure is 0 with errno set, as the C runtime reports it. Passing CREATE_SUSPENDED as
    // initFlag ends here, and *threadId stays untouched.
    if (handle == nullptr)
    {
        errno = EINVAL;
        return 0;
    }
    if (threadId != nullptr)
        *threadId = id;
    return reinterpret_cast<uintptr_t>(handle);
}

void _endthreadex(unsigned exitCode)
{
    ExitThread(exitCode);
}

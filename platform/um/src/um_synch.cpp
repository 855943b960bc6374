// Events, waits and sleeps over the machine's dispatcher and namespace.
#include "um_internal.h"

#include "machine/dispatcher.h"
#include "machine/io_manager.h"
#include "machine/security.h"

#include <string>

namespace
{

bool IsWaitable(const machine::ObjectType* type)
{
    return type == &machine::kEventType || type == &machine::kSemaphoreType || type == &machine::kMutantType ||
           type == &machine::kTimerType || type == &machine::kProcessType || type == &machine::kThreadType;
}

const machine::security::GenericMapping kEventMapping{
    STANDARD_RIGHTS_READ | EVENT_QUERY_STATE,
    STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
    EVENT_ALL_ACCESS,
};

// An event a driver made with an access list is opened by name only with the rights the list grants.
bool MayOpen(void* body, DWORD access)
{
    auto descriptor = machine::security::ObjectSecurity(body);
    if (descriptor == nullptr)
        return true;
    return machine::security::AccessCheck(machine::security::ProcessToken(machine::CurrentProcess()), *descriptor,
                                          access, kEventMapping);
}

// The event behind a handle, referenced, or null (last error set): a handle without the right asked for is
// refused as Windows refuses it.
machine::WaitableObjectBody* ReferenceEvent(HANDLE handle, DWORD right = EVENT_MODIFY_STATE)
{
    const machine::ObjectType* type = nullptr;
    uint32_t access = 0;
    void* body = um::ReferenceObjectByHandle(handle, &type, &access);
    if (body == nullptr || type != &machine::kEventType)
    {
        if (body != nullptr)
            machine::DereferenceObject(body);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((access & right) != right)
    {
        machine::DereferenceObject(body);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return static_cast<machine::WaitableObjectBody*>(body);
}

int64_t DeadlineOf(DWORD milliseconds)
{
    if (milliseconds == INFINITE)
        return machine::kInfinite;
    return machine::Now() + int64_t(milliseconds) * 10000;
}

} // namespace

namespace um
{

std::u16string NamespaceName(LPCWSTR name, bool* global)
{
    std::u16string text(name);
    if (global != nullptr)
        *global = false;
    for (std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")})
        if (StartsWithNoCase(text, prefix))
        {
            if (global != nullptr)
                *global = prefix[0] == u'G';
            text.erase(0, prefix.size());
            break;
        }
    return u"\\BaseNamedObjects\\" + text;
}

std::u16string Widen(LPCSTR text)
{
    std::u16string wide;
    for (; *text != 0; ++text)
        wide.push_back(char16_t(static_cast<unsigned char>(*text)));
    return wide;
}

} // namespace um

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    auto* event = machine::NewObject<machine::WaitableObjectBody>(&machine::kEventType);
    machine::InitEvent(&event->wait, bManualReset != FALSE, bInitialState != FALSE);
    event->wait.header = machine::HeaderOfBody(event);
    if (lpName != nullptr && lpName[0] != 0)
    {
        if (void* existing = machine::InsertNamedObject(event, um::NamespaceName(lpName)))
        {
            machine::DereferenceObject(event);
            if (machine::HeaderOfBody(existing)->type != &machine::kEventType)
            {
                machine::DereferenceObject(existing);
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), existing, EVENT_ALL_ACCESS, false);
            machine::DereferenceObject(existing);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), event, EVENT_ALL_ACCESS, false);
    machine::DereferenceObject(event);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    if (lpName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* existing = machine::LookupNamedObject(um::NamespaceName(lpName));
    if (existing == nullptr)
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (machine::HeaderOfBody(existing)->type != &machine::kEventType)
    {
        machine::DereferenceObject(existing);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!MayOpen(existing, dwDesiredAccess))
    {
        machine::DereferenceObject(existing);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), existing,
                                          machine::security::MapGeneric(dwDesiredAccess, kEventMapping), false);
    machine::DereferenceObject(existing);
    return handle;
}

BOOL SetEvent(HANDLE hEvent)
{
    machine::WaitableObjectBody* event = ReferenceEvent(hEvent);
    if (event == nullptr)
        return FALSE;
    machine::SetEvent(&event->wait);
    machine::DereferenceObject(event);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    machine::WaitableObjectBody* event = ReferenceEvent(hEvent);
    if (event == nullptr)
        return FALSE;
    machine::ResetEvent(&event->wait);
    machine::DereferenceObject(event);
    return TRUE;
}

namespace um
{

DWORD WaitForHandlesOr(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                       machine::WaitObject* extra, const char* what)
{
    const DWORD total = nCount + (extra != nullptr ? 1 : 0);
    if (total == 0 || total > MAXIMUM_WAIT_OBJECTS || (nCount > 0 && lpHandles == nullptr))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    void* bodies[MAXIMUM_WAIT_OBJECTS] = {};
    machine::WaitObject* objects[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD referenced = 0;
    bool valid = true;
    for (; referenced < nCount; ++referenced)
    {
        const machine::ObjectType* type = nullptr;
        void* body = um::ReferenceObjectByHandle(lpHandles[referenced], &type, nullptr);
        if (body == nullptr)
        {
            valid = false;
            break;
        }
        bodies[referenced] = body;
        if (type == &machine::io::kFileHandleType)
            objects[referenced] = machine::io::FileEvent(machine::io::FileOfHandleObject(body));
        else if (IsWaitable(type))
            objects[referenced] = static_cast<machine::WaitObject*>(body);
        else
        {
            valid = false;
            ++referenced;
            break;
        }
    }
    if (extra != nullptr)
        objects[nCount] = extra;
    DWORD result = WAIT_FAILED;
    if (valid)
    {
        const machine::WaitResult wait =
            machine::WaitForObjects(objects, int(total), bWaitAll != FALSE, DeadlineOf(dwMilliseconds), what);
        result =
            wait.kind == machine::WaitResultKind::Timeout ? DWORD(WAIT_TIMEOUT) : WAIT_OBJECT_0 + DWORD(wait.index);
    }
    else
        SetLastError(ERROR_INVALID_HANDLE);
    for (DWORD i = 0; i < referenced; ++i)
        machine::DereferenceObject(bodies[i]);
    return result;
}

} // namespace um

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return um::WaitForHandlesOr(nCount, lpHandles, bWaitAll, dwMilliseconds, nullptr, "WaitForMultipleObjects");
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

VOID Sleep(DWORD dwMilliseconds)
{
    machine::Sleep100ns(dwMilliseconds == INFINITE ? machine::kInfinite : int64_t(dwMilliseconds) * 10000);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName)
{
    std::u16string name;
    if (lpName != nullptr && lpName[0] != 0)
    {
        const std::u16string wide = um::AnsiToWide(lpName);
        // Beyond the namespace prefix a name holds no backslash.
        const std::u16string full = um::NamespaceName(reinterpret_cast<LPCWSTR>(wide.c_str()));
        if (full.find(u'\\', std::u16string_view(u"\\BaseNamedObjects\\").size()) != std::u16string::npos)
        {
            SetLastError(ERROR_BAD_PATHNAME);
            return nullptr;
        }
        name = full;
        if (void* existing = machine::LookupNamedObject(name))
        {
            if (machine::HeaderOfBody(existing)->type != &machine::kMutantType)
            {
                machine::DereferenceObject(existing);
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), existing, MUTEX_ALL_ACCESS, false);
            machine::DereferenceObject(existing);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    auto* mutex = machine::NewObject<machine::WaitableObjectBody>(&machine::kMutantType);
    machine::InitMutant(&mutex->wait);
    mutex->wait.header = machine::HeaderOfBody(mutex);
    if (!name.empty())
        if (void* existing = machine::InsertNamedObject(mutex, name))
        {
            // Made by another thread meanwhile: open that one.
            machine::DereferenceObject(mutex);
            HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), existing, MUTEX_ALL_ACCESS, false);
            machine::DereferenceObject(existing);
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    if (bInitialOwner)
    {
        machine::WaitObject* object = &mutex->wait;
        machine::WaitForObjects(&object, 1, false, machine::kInfinite, "CreateMutex");
    }
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), mutex, MUTEX_ALL_ACCESS, false);
    machine::DereferenceObject(mutex);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ReleaseMutex(HANDLE hMutex)
{
    const machine::ObjectType* type = nullptr;
    void* body = um::ReferenceObjectByHandle(hMutex, &type, nullptr);
    if (body == nullptr || type != &machine::kMutantType)
    {
        if (body != nullptr)
            machine::DereferenceObject(body);
        return um::Fail(ERROR_INVALID_HANDLE);
    }
    int32_t previous = 0;
    const bool released = machine::ReleaseMutant(&static_cast<machine::WaitableObjectBody*>(body)->wait, &previous);
    machine::DereferenceObject(body);
    return released ? TRUE : um::Fail(ERROR_NOT_OWNER);
}

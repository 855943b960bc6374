// Semaphores, named ones in the machine's namespace with their security checked on every open by name.
#include "um_internal.h"

#include "machine/dispatcher.h"
#include "machine/security.h"

namespace
{

constexpr DWORD kSemaphoreQueryState = 0x0001;

// Turns generic rights into semaphore rights, in the order read, write, execute, all.
// GENERIC_WRITE, for example, brings SEMAPHORE_MODIFY_STATE, the bit ReleaseSemaphore looks for.
const machine::security::GenericMapping kSemaphoreMapping{
    STANDARD_RIGHTS_READ | kSemaphoreQueryState,
    STANDARD_RIGHTS_WRITE | SEMAPHORE_MODIFY_STATE,
    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE,
    SEMAPHORE_ALL_ACCESS,
};

// An object without a descriptor is open to everyone; otherwise the current process's token is
// checked against it.
bool MayOpen(void* body, DWORD access)
{
    auto descriptor = machine::security::ObjectSecurity(body);
    if (descriptor == nullptr)
        return true;
    return machine::security::AccessCheck(machine::security::ProcessToken(machine::CurrentProcess()), *descriptor,
                                          access, kSemaphoreMapping);
}

// A handle to a named object that exists, or null with the error set: another kind of object, or no access.
HANDLE OpenExisting(void* existing, DWORD access)
{
    // This function consumes the caller's reference on existing on every path, so callers must not
    // release it again. The type is tested first because all kinds of named objects share one
    // namespace.
    if (machine::HeaderOfBody(existing)->type != &machine::kSemaphoreType)
    {
        machine::DereferenceObject(existing);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!MayOpen(existing, access))
    {
        machine::DereferenceObject(existing);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The handle stores the mapped rights, not the generic ones, since later calls test specific
    // bits. Our own reference can go once the handle has been inserted.
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), existing,
                                          machine::security::MapGeneric(access, kSemaphoreMapping), false);
    machine::DereferenceObject(existing);
    return handle;
}

} // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName)
{
    // A maximum of at least 1 and an initial count from 0 up to that maximum are required: (0, 1)
    // passes, (2, 1) does not.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const machine::security::SecurityDescriptor* given = nullptr;
    if (lpSemaphoreAttributes != nullptr && lpSemaphoreAttributes->lpSecurityDescriptor != nullptr)
    {
        // Only descriptors made by the SDDL conversion are known here; any other pointer is
        // refused before an object exists that would need releasing.
        given = um::DescriptorOf(lpSemaphoreAttributes->lpSecurityDescriptor);
        if (given == nullptr)
        {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return nullptr;
        }
    }
    const machine::security::Token token = machine::security::ProcessToken(machine::CurrentProcess());
    // The object is fully set up before its name is published, because another thread can open it
    // as soon as InsertNamedObject succeeds.
    auto* semaphore = machine::NewObject<machine::WaitableObjectBody>(&machine::kSemaphoreType);
    machine::InitSemaphore(&semaphore->wait, lInitialCount, lMaximumCount);
    semaphore->wait.header = machine::HeaderOfBody(semaphore);
    machine::security::SetObjectSecurity(semaphore,
                                         given != nullptr ? *given : machine::security::DefaultDescriptor(token));
    // An empty name counts as no name, so the semaphore is reachable only through its handle.
    if (lpName != nullptr && lpName[0] != 0)
    {
        bool global = false;
        const std::u16string name = um::NamespaceName(lpName, &global);
        if (void* existing = machine::LookupNamedObject(name))
        {
            machine::DereferenceObject(semaphore);
            // Opening through a create call asks for full access. A caller whom the descriptor
            // grants less is denied here, even if OpenSemaphoreW with fewer rights would succeed.
            HANDLE handle = OpenExisting(existing, SEMAPHORE_ALL_ACCESS);
            // The error is set only on success, so a null handle keeps the reason that
            // OpenExisting recorded.
            if (handle != nullptr)
                SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
        // Tested after the lookup, so the privilege is needed to create a global name but not to
        // open one that exists.
        if (global && !token.createGlobal)
        {
            machine::DereferenceObject(semaphore);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        // Another thread may have made the name in between: then it is an open after all.
        if (void* existing = machine::InsertNamedObject(semaphore, name))
        {
            machine::DereferenceObject(semaphore);
            HANDLE handle = OpenExisting(existing, SEMAPHORE_ALL_ACCESS);
            if (handle != nullptr)
                SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    HANDLE handle = machine::InsertHandle(machine::CurrentProcess(), semaphore, SEMAPHORE_ALL_ACCESS, false);
    // Drops the creation reference; from here on the handle keeps the semaphore alive.
    machine::DereferenceObject(semaphore);
    // Callers tell a new semaphore from an opened one by the last error, so a stale
    // ERROR_ALREADY_EXISTS must not survive.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCSTR lpName)
{
    // Null is passed on as null, since it means an unnamed semaphore and there is no text to
    // widen.
    if (lpName == nullptr)
        return CreateSemaphoreW(lpSemaphoreAttributes, lInitialCount, lMaximumCount, nullptr);
    const std::u16string name = um::Widen(lpName);
    return CreateSemaphoreW(lpSemaphoreAttributes, lInitialCount, lMaximumCount, name.c_str());
}

HANDLE OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    if (lpName == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The lookup returns a referenced object, and OpenExisting below gives that reference back
    // whether or not it succeeds.
    void* existing = machine::LookupNamedObject(um::NamespaceName(lpName));
    if (existing == nullptr)
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return OpenExisting(existing, dwDesiredAccess);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount)
{
    const machine::ObjectType* type = nullptr;
    uint32_t access = 0;
    void* body = um::ReferenceObjectByHandle(hSemaphore, &type, &access);
    // A valid handle to another kind of object still brought a reference, which has to be released
    // before failing.
    if (body == nullptr || type != &machine::kSemaphoreType)
    {
        if (body != nullptr)
            machine::DereferenceObject(body);
        return um::Fail(ERROR_INVALID_HANDLE);
    }
    BOOL result = TRUE;
    int32_t previous = 0;
    // The checks run in order and the first failure decides the error. All branches meet at the
    // release of the reference below, so none may return early.
    if ((access & SEMAPHORE_MODIFY_STATE) == 0)
        result = um::Fail(ERROR_ACCESS_DENIED);
    else if (lReleaseCount <= 0)
        result = um::Fail(ERROR_INVALID_PARAMETER);
    else if (!machine::ReleaseSemaphore(&static_cast<machine::WaitableObjectBody*>(body)->wait, lReleaseCount,
                                        &previous))
        result = um::Fail(ERROR_TOO_MANY_POSTS);
    else if (lpPreviousCount != nullptr)
        *lpPreviousCount = previous;
    machine::DereferenceObject(body);
    return result;
}

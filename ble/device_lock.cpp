// Named semaphores as the cross-process reader lock.
#include "ble/device_lock.h"

#include "ble/time_guard.h"

#include "sddl.h"

#include <cstdio>

namespace
{

constexpr const char* kLockPrefix = "Global\\marlokbtle_lock_";
constexpr size_t kNameSize = 64;
constexpr int kExclusiveSlot = -1;
// The driver host runs as Local Service; administrators keep the right to look.
constexpr const WCHAR* kLockSecurity = u"D:P(A;;GA;;;LS)(A;;GA;;;BA)";

} // namespace

DeviceLock::~DeviceLock()
{
    RwErrorNumber scratch = 0;
    Close(scratch);
}

HANDLE DeviceLock::CreateLockSemaphore(uint32_t index, int slot, LONG initial, RwErrorNumber& error)
{
    char name[kNameSize];
    const int written = slot == kExclusiveSlot
                            ? std::snprintf(name, sizeof(name), "%s%d", kLockPrefix, int(index))
                            : std::snprintf(name, sizeof(name), "%s%d_%d", kLockPrefix, int(index), slot);
    if (written < 0 || size_t(written) >= sizeof(name))
    {
        error = RwErrUnspecified;
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockSecurity, SDDL_REVISION_1, &descriptor, nullptr))
    {
        error = RwErrUnspecified;
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    SetLastError(ERROR_SUCCESS);
    HANDLE handle = CreateSemaphoreA(&attributes, initial, 1, name);
    const DWORD created = GetLastError();
    LocalFree(descriptor);
    SetLastError(created);
    return handle;
}

bool DeviceLock::AcquireShared(uint32_t index, RwErrorNumber& error)
{
    if (shared_ != nullptr)
    {
        error = RwErrAlreadyHeld;
        return false;
    }
    for (int slot = 0; slot < int(kSlots); ++slot)
    {
        RwErrorNumber nameError = 0;
        HANDLE handle = CreateLockSemaphore(index, slot, 1, nameError);
        if (handle == nullptr)
        {
            if (nameError != 0)
            {
                error = nameError;
                return false;
            }
            continue; // refused (another process's slot it may not open): taken
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS)
        {
            CloseHandle(handle);
            continue;
        }
        shared_ = handle;
        index_ = index;
        return true;
    }
    error = RwErrNoFreeSlot;
    return false;
}

bool DeviceLock::CountHolders(uint32_t& count, RwErrorNumber& error)
{
    count = 0;
    for (int slot = 0; slot < int(kSlots); ++slot)
    {
        RwErrorNumber nameError = 0;
        HANDLE handle = CreateLockSemaphore(index_, slot, 1, nameError);
        if (handle == nullptr && nameError != 0)
        {
            error = nameError;
            return false;
        }
        const DWORD lastError = GetLastError();
        if (handle != nullptr)
        {
            if (lastError == ERROR_ALREADY_EXISTS)
                ++count;
            CloseHandle(handle);
        }
        else if (lastError == ERROR_ACCESS_DENIED)
        {
            ++count;
        }
    }
    return true;
}

bool DeviceLock::Lock(const ITime& deadline, RwErrorNumber& error)
{
    if (shared_ == nullptr)
    {
        error = RwErrNotOpened;
        return false;
    }
    if (exclusive_ != nullptr)
    {
        error = RwErrAlreadyHeld;
        return false;
    }
    for (;;)
    {
        RwErrorNumber nameError = 0;
        HANDLE handle = CreateLockSemaphore(index_, kExclusiveSlot, 0, nameError);
        const DWORD lastError = GetLastError();
        if (handle == nullptr && nameError != 0)
        {
            error = nameError;
            return false;
        }
        if (handle != nullptr && lastError == ERROR_SUCCESS)
        {
            exclusive_ = handle;
            return true;
        }
        if (handle != nullptr)
            CloseHandle(handle); // another holder has the reader
        else if (lastError != ERROR_ACCESS_DENIED)
        {
            error = RwErrLockCreate;
            return false;
        }
        if (deadline.Remaining() == 0)
        {
            error = RwErrDeadline;
            return false;
        }
        Sleep(1);
    }
}

bool DeviceLock::Unlock(RwErrorNumber& error)
{
    if (shared_ == nullptr)
    {
        error = RwErrNotOpened;
        return false;
    }
    if (exclusive_ == nullptr)
    {
        error = RwErrUnspecified;
        return false;
    }
    HANDLE handle = exclusive_;
    exclusive_ = nullptr;
    if (!CloseHandle(handle))
    {
        error = RwErrUnspecified;
        return false;
    }
    return true;
}

bool DeviceLock::Close(RwErrorNumber& error)
{
    if (exclusive_ != nullptr)
        CloseHandle(exclusive_);
    if (shared_ != nullptr)
        CloseHandle(shared_);
    exclusive_ = nullptr;
    shared_ = nullptr;
    return true;
}

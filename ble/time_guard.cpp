// Deadlines on the multimedia timer, and the release guards.
#include "ble/time_guard.h"

#include "mmsystem.h"

Time::Time(uint32_t milliseconds) : start_(timeGetTime()), duration_(milliseconds)
{
}

uint32_t Time::Remaining() const
{
    if (duration_ == kUnlimited)
        return kUnlimited;
    const uint32_t elapsed = timeGetTime() - start_; // unsigned: right across the clock's wrap
    return elapsed < duration_ ? duration_ - elapsed : 0;
}

AutoRelSRW::~AutoRelSRW()
{
    if (held_ == nullptr)
        return;
    if (shared_ != 0)
        ReleaseSRWLockShared(held_);
    else
        ReleaseSRWLockExclusive(held_);
}

AutoRelHDevInfo::~AutoRelHDevInfo()
{
    if (held_ != nullptr && *held_ != nullptr && *held_ != INVALID_HANDLE_VALUE &&
        SetupDiDestroyDeviceInfoList(*held_))
        *held_ = nullptr;
}

AutoRelPtr::~AutoRelPtr()
{
    if (held_ == nullptr || *held_ == nullptr)
        return;
    HeapFree(GetProcessHeap(), 0, *held_);
    *held_ = nullptr;
}

AutoRelHandle::~AutoRelHandle()
{
    if (held_ != nullptr && *held_ != INVALID_HANDLE_VALUE && *held_ != nullptr && CloseHandle(*held_))
        *held_ = INVALID_HANDLE_VALUE;
}

AutoRelLockable::~AutoRelLockable()
{
    RwErrorNumber scratch = 0;
    if (held_ != nullptr)
        held_->Unlock(scratch);
}

AutoRelClosable::~AutoRelClosable()
{
    RwErrorNumber scratch = 0;
    if (held_ != nullptr)
        held_->Close(scratch);
}

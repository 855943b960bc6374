// Deadlines and release guards, used by every layer of the Bluetooth LE driver.
//
// A Time is started when it is constructed and counts down on the multimedia timer's millisecond clock; elapsed
// time is taken in unsigned 32-bit arithmetic, so a deadline that runs across the clock's wrap (every 49.7 days)
// still ends on time. kUnlimited never ends.
//
// A guard is built on a resource just taken and releases it when it goes out of scope, unless the owner dismissed
// it: multi-step operations build one after each step that a later failure must undo, and dismiss them all once the
// whole operation has succeeded. What a release by a guard returns is discarded. A wipe guard is never dismissed.
#pragma once

#include "ble/interfaces.h"

#include "windows.h"

#include "setupapi.h"

#include <cstdint>
#include <iterator>

class ITime
{
  public:
    virtual ~ITime() = default;
    // Milliseconds left; 0 once the deadline has passed.
    virtual uint32_t Remaining() const = 0;
};

class Time : public ITime
{
  public:
    static constexpr uint32_t kUnlimited = 0xFFFFFFFF;

    explicit Time(uint32_t milliseconds);
    uint32_t Remaining() const override;

  private:
    uint32_t start_;
    uint32_t duration_;
};

template <typename Resource> class AutoRel
{
  public:
    virtual ~AutoRel() = default;
};

class AutoRelSRW : public AutoRel<_RTL_SRWLOCK>
{
  public:
    AutoRelSRW(PSRWLOCK lock, uint32_t shared) : held_(lock), shared_(shared) {}
    ~AutoRelSRW() override;
    void Dismiss() { held_ = nullptr; }

  private:
    PSRWLOCK held_;
    uint32_t shared_;
};

class AutoRelHDevInfo : public AutoRel<void*>
{
  public:
    explicit AutoRelHDevInfo(HDEVINFO* set) : held_(set) {}
    ~AutoRelHDevInfo() override;
    void Dismiss() { held_ = nullptr; }

  private:
    HDEVINFO* held_;
};

// A block of the process heap (HeapAlloc).
class AutoRelPtr : public AutoRel<void*>
{
  public:
    explicit AutoRelPtr(void** block) : held_(block) {}
    ~AutoRelPtr() override;
    void Dismiss() { held_ = nullptr; }

  private:
    void** held_;
};

class AutoRelHandle : public AutoRel<void*>
{
  public:
    explicit AutoRelHandle(HANDLE* handle) : held_(handle) {}
    ~AutoRelHandle() override;
    void Dismiss() { held_ = nullptr; }

  private:
    HANDLE* held_;
};

class AutoRelLockable : public AutoRel<ILockable>
{
  public:
    explicit AutoRelLockable(ILockable* lockable) : held_(lockable) {}
    ~AutoRelLockable() override;
    void Dismiss() { held_ = nullptr; }

  private:
    ILockable* held_;
};

class AutoRelClosable : public AutoRel<IClosable>
{
  public:
    explicit AutoRelClosable(IClosable* closable) : held_(closable) {}
    ~AutoRelClosable() override;
    void Dismiss() { held_ = nullptr; }

  private:
    IClosable* held_;
};

// Wipes a buffer that held a key when it goes out of scope, on every path out of the function that made it.
class AutoWipe
{
  public:
    AutoWipe(void* bytes, size_t length) : bytes_(bytes), length_(length) {}
    template <typename Buffer> explicit AutoWipe(Buffer& buffer) : AutoWipe(std::data(buffer), sizeof(buffer)) {}
    ~AutoWipe() { SecureZeroMemory(bytes_, length_); }
    AutoWipe(const AutoWipe&) = delete;
    AutoWipe& operator=(const AutoWipe&) = delete;

  private:
    void* bytes_;
    size_t length_;
};

template <typename Mode> class AutoRelLockableWithMode : public AutoRel<ILockableWithMode<Mode>>
{
  public:
    AutoRelLockableWithMode(ILockableWithMode<Mode>* lockable, Mode mode) : held_(lockable), mode_(mode) {}
    ~AutoRelLockableWithMode() override
    {
        RwErrorNumber scratch = 0;
        if (held_ != nullptr)
            held_->UnlockWithMode(mode_, scratch);
    }
    void Dismiss() { held_ = nullptr; }

  private:
    ILockableWithMode<Mode>* held_;
    Mode mode_;
};

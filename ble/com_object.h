// The COM plumbing of the driver's framework objects: reference counting, QueryInterface over a table of the
// interfaces an object offers, and a reference released when it leaves its scope.
#pragma once

#include "wudfddi.h"

#include <atomic>
#include <utility>

class ComObject;

// One row of an object's interface table: the identifier and the object seen through that interface.
struct ComInterfaceEntry
{
    const IID* iid;
    IUnknown* (*cast)(ComObject* self);
};

template <typename Self, typename Interface> IUnknown* ComCast(ComObject* self)
{
    return static_cast<Interface*>(static_cast<Self*>(self));
}

// The counting half of a COM object; the object's class gives its table (IUnknown is answered by the first row).
class ComObject
{
  public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

  protected:
    virtual ~ComObject() = default;
    ULONG AddReference() { return ++references_; }
    ULONG ReleaseReference()
    {
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT Find(const ComInterfaceEntry* table, size_t rows, REFIID riid, void** object)
    {
        if (object == nullptr)
            return E_POINTER;
        for (size_t i = 0; i < rows; ++i)
            if (*table[i].iid == riid || (i == 0 && riid == IID_IUnknown))
            {
                IUnknown* found = table[i].cast(this);
                found->AddRef();
                *object = found;
                return S_OK;
            }
        *object = nullptr;
        return E_NOINTERFACE;
    }

  private:
    std::atomic<ULONG> references_{1};
};

// AddRef, Release and QueryInterface of a class derived from ComObject with a static kInterfaces table; a class
// whose table is defined outside its body declares QueryInterface with COM_OBJECT_COUNTING() and defines it with
// COM_OBJECT_QUERY(Class) after the table.
#define COM_OBJECT_COUNTING()                                                                                          \
    HRESULT QueryInterface(REFIID riid, void** object) override;                                                      \
    ULONG AddRef() override { return AddReference(); }                                                                 \
    ULONG Release() override { return ReleaseReference(); }

#define COM_OBJECT_QUERY(Class)                                                                                        \
    HRESULT Class::QueryInterface(REFIID riid, void** object)                                                         \
    {                                                                                                                  \
        return Find(kInterfaces, sizeof kInterfaces / sizeof kInterfaces[0], riid, object);                           \
    }

#define COM_OBJECT_METHODS()                                                                                           \
    HRESULT QueryInterface(REFIID riid, void** object) override                                                       \
    {                                                                                                                  \
        return Find(kInterfaces, sizeof kInterfaces / sizeof kInterfaces[0], riid, object);                           \
    }                                                                                                                  \
    ULONG AddRef() override { return AddReference(); }                                                                 \
    ULONG Release() override { return ReleaseReference(); }

// A counted reference, released when it goes.
template <typename Interface> class ComRef
{
  public:
    ComRef() = default;
    explicit ComRef(Interface* adopted) : held_(adopted) {}
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ComRef(ComRef&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            held_ = std::exchange(other.held_, nullptr);
        }
        return *this;
    }

    Interface* Get() const { return held_; }
    Interface* operator->() const { return held_; }
    explicit operator bool() const { return held_ != nullptr; }
    // For calls that return a referenced pointer through an out-parameter.
    Interface** Out()
    {
        Reset();
        return &held_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    void Reset()
    {
        if (held_ != nullptr)
            held_->Release();
        held_ = nullptr;
    }

  private:
    Interface* held_ = nullptr;
};

// Host objects: reference-counted bodies with a hidden header in front (type, references, optional name), handle
// tables per process, and the one object namespace. Kernel-mode pointers to objects (PETHREAD, PEPROCESS, PKEVENT
// of a named event) are pointers to bodies; every waitable body starts with its WaitObject, as Windows dispatcher
// objects start with their header.
#pragma once

#include "machine/dispatcher.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace machine
{

namespace security
{
struct SecurityDescriptor;
}

struct ObjectType
{
    const char* name;
    void (*destroy)(void* body);
    // When set, called instead of destroy and free once the last reference has gone (the name is already removed):
    // the type finishes the object itself, possibly later or on another thread, and must end with destroy and
    // FreeObjectStorage. The I/O manager uses it to send IRP_MJ_CLOSE before a file object goes.
    void (*lastReference)(void* body) = nullptr;
};

struct ObjectHeader
{
    uint32_t magic;
    std::atomic<int32_t> references;
    const ObjectType* type;
    std::u16string name; // empty: unnamed
    // Open handles: the last one to close takes the name away, whatever pointer references remain.
    std::atomic<int32_t> handles;
    bool permanent;
    // Who may open the object by name; null: anyone (objects nobody gave security to).
    std::shared_ptr<const security::SecurityDescriptor> security;
};

constexpr uint32_t kObjectMagic = 0x4A424F48; // "HOBJ"

ObjectHeader* HeaderOfBody(const void* body); // host stop when body is not an object body
void* BodyOfHeader(ObjectHeader* header);

template <typename T> void DestroyBody(void* body)
{
    static_cast<T*>(body)->~T();
}

// Allocates header and body together; the object starts with one reference, held by the caller.
void* AllocateObjectStorage(const ObjectType* type, size_t bodySize);
void FreeObjectStorage(ObjectHeader* header);

template <typename T, typename... Args> T* NewObject(const ObjectType* type, Args&&... args)
{
    void* storage = AllocateObjectStorage(type, sizeof(T));
    return new (storage) T(std::forward<Args>(args)...);
}

void ReferenceObject(void* body);
// Drops a reference; the last one removes the name (of an object that never had a handle) and destroys the object.
void DereferenceObject(void* body);
int32_t ObjectReferenceCount(const void* body);

// The object namespace (names compared case-insensitively, as \BaseNamedObjects names are).
// Insert fails (returns the existing body, referenced) when the name is taken.
void* InsertNamedObject(void* body, const std::u16string& name);
// Looks a name up and references the body; null when absent. A temporary object's name lasts while a handle to it
// is open (or, for an object that never had one, while it lives).
void* LookupNamedObject(const std::u16string& name);
size_t NamedObjectCount();

// Handle tables. Handles are multiples of 4; kernel handles (System process, OBJ_KERNEL_HANDLE) have the top bit
// set so that they resolve in any process context.
struct Process;
struct HandleEntry
{
    void* body;
    uint32_t access;
};

void* InsertHandle(Process* process, void* body, uint32_t access, bool kernelHandle);
// References the object behind a handle; null when the handle is not open. Kernel handles are looked up in the
// System process whatever the process given.
void* ReferenceHandle(Process* process, void* handle, uint32_t* access, const ObjectType** type);
bool CloseHandleValue(Process* process, void* handle);
size_t HandleCount(const Process* process);
bool IsKernelHandle(const void* handle);

// Standard types.
extern const ObjectType kProcessType;
extern const ObjectType kThreadType;
extern const ObjectType kEventType;
extern const ObjectType kSemaphoreType;
extern const ObjectType kMutantType;
extern const ObjectType kTimerType;

// A waitable host object with a handle (named events, semaphores, mutexes and waitable timers of both modes).
struct WaitableObjectBody
{
    WaitObject wait;
};

} // namespace machine

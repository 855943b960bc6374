// Object headers, reference counts, the namespace and per-process handle tables.
#include "internal.h"

#include "machine/bugcheck.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace machine
{

namespace
{

// Header and body share one allocation; the body starts at a 16-byte aligned offset behind the header.
constexpr size_t kBodyOffset = (sizeof(ObjectHeader) + 15) & ~size_t(15);
constexpr uintptr_t kKernelHandleBit = uintptr_t(1) << 63;

std::u16string Fold(const std::u16string& name)
{
    std::u16string folded = name;
    for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 0x20);
    return folded;
}

void DestroyWaitable(void* body)
{
    static_cast<WaitableObjectBody*>(body)->~WaitableObjectBody();
}

} // namespace

const ObjectType kEventType{"Event", DestroyWaitable};
const ObjectType kSemaphoreType{"Semaphore", DestroyWaitable};
const ObjectType kMutantType{"Mutant", DestroyWaitable};
const ObjectType kTimerType{"Timer", DestroyWaitable};

void* AllocateObjectStorage(const ObjectType* type, size_t bodySize)
{
    void* block = std::aligned_alloc(16, (kBodyOffset + bodySize + 15) & ~size_t(15));
    if (block == nullptr)
        BugCheck("HOST_OUT_OF_MEMORY", "object allocation failed");
    auto* header = new (block) ObjectHeader();
    header->magic = kObjectMagic;
    header->references.store(1);
    header->handles.store(0);
    header->type = type;
    header->permanent = false;
    return static_cast<char*>(block) + kBodyOffset;
}

void FreeObjectStorage(ObjectHeader* header)
{
    header->magic = 0;
    header->~ObjectHeader();
    std::free(header);
}

ObjectHeader* HeaderOfBody(const void* body)
{
    if (body == nullptr)
        BugCheck("INVALID_OBJECT", "null object pointer");
    auto* header = reinterpret_cast<ObjectHeader*>(const_cast<char*>(static_cast<const char*>(body)) - kBodyOffset);
    if (header->magic != kObjectMagic)
        BugCheck("INVALID_OBJECT", "pointer is not a live host object");
    return header;
}

void* BodyOfHeader(ObjectHeader* header)
{
    return reinterpret_cast<char*>(header) + kBodyOffset;
}

void ReferenceObject(void* body)
{
    ObjectHeader* header = HeaderOfBody(body);
    if (header->references.fetch_add(1) <= 0)
        BugCheck("REFERENCE_BY_POINTER", "reference taken on an object that is being deleted");
}

namespace
{

// A name still listed can belong to an object whose last reference is already gone (its release has yet to take
// the namespace lock to erase the name): such an object must not come back to life, or it is freed under its new
// holder.
bool ReferenceIfAlive(ObjectHeader* header)
{
    int32_t count = header->references.load();
    while (count > 0)
        if (header->references.compare_exchange_weak(count, count + 1))
            return true;
    return false;
}

// Takes the object's own name out of the namespace (another object may hold that name by now).
void RemoveNameLocked(ObjectHeader* header, void* body)
{
    if (header->name.empty())
        return;
    auto it = State().names.find(Fold(header->name));
    if (it != State().names.end() && it->second == body)
        State().names.erase(it);
}

} // namespace

void HandleClosedLocked(void* body)
{
    ObjectHeader* header = HeaderOfBody(body);
    if (header->handles.fetch_sub(1) == 1 && !header->permanent)
        RemoveNameLocked(header, body);
}

void DereferenceObject(void* body)
{
    ObjectHeader* header = HeaderOfBody(body);
    const int32_t left = header->references.fetch_sub(1) - 1;
    if (left < 0)
        BugCheck("REFERENCE_BY_POINTER", std::string("object of type ") + header->type->name + " released too often");
    if (left > 0)
        return;
    {
        std::unique_lock<std::mutex> lock(State().lock);
        RemoveNameLocked(header, body);
    }
    if (header->type->lastReference != nullptr)
    {
        header->type->lastReference(body);
        return;
    }
    header->type->destroy(body);
    FreeObjectStorage(header);
}

int32_t ObjectReferenceCount(const void* body)
{
    return HeaderOfBody(body)->references.load();
}

void* InsertNamedObject(void* body, const std::u16string& name)
{
    ObjectHeader* header = HeaderOfBody(body);
    std::unique_lock<std::mutex> lock(State().lock);
    const std::u16string key = Fold(name);
    auto it = State().names.find(key);
    if (it != State().names.end())
    {
        if (ReferenceIfAlive(HeaderOfBody(it->second)))
            return it->second;
        // The holder of the name is on its way out: the name is free, and its last release will not take it back
        // from this object (it erases only its own entry).
        State().names.erase(it);
    }
    header->name = name;
    State().names.emplace(key, body);
    return nullptr;
}

void* LookupNamedObject(const std::u16string& name)
{
    std::unique_lock<std::mutex> lock(State().lock);
    auto it = State().names.find(Fold(name));
    if (it == State().names.end() || !ReferenceIfAlive(HeaderOfBody(it->second)))
        return nullptr;
    return it->second;
}

size_t NamedObjectCount()
{
    std::unique_lock<std::mutex> lock(State().lock);
    return State().names.size();
}

bool IsKernelHandle(const void* handle)
{
    return (reinterpret_cast<uintptr_t>(handle) & kKernelHandleBit) != 0;
}

void* InsertHandle(Process* process, void* body, uint32_t access, bool kernelHandle)
{
    ReferenceObject(body);
    std::unique_lock<std::mutex> lock(State().lock);
    Process* table = kernelHandle ? State().system : process;
    const uintptr_t value = table->nextHandle;
    table->nextHandle += 4;
    table->handles[value] = HandleEntry{body, access};
    HeaderOfBody(body)->handles.fetch_add(1);
    return reinterpret_cast<void*>(kernelHandle ? (value | kKernelHandleBit) : value);
}

void* ReferenceHandle(Process* process, void* handle, uint32_t* access, const ObjectType** type)
{
    std::unique_lock<std::mutex> lock(State().lock);
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    Process* table = process;
    if (value & kKernelHandleBit)
    {
        table = State().system;
        value &= ~kKernelHandleBit;
    }
    if (table == nullptr)
        return nullptr;
    auto it = table->handles.find(value);
    if (it == table->handles.end())
        return nullptr;
    ObjectHeader* header = HeaderOfBody(it->second.body);
    header->references.fetch_add(1);
    if (access != nullptr)
        *access = it->second.access;
    if (type != nullptr)
        *type = header->type;
    return it->second.body;
}

bool CloseHandleValue(Process* process, void* handle)
{
    void* body = nullptr;
    {
        std::unique_lock<std::mutex> lock(State().lock);
        uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        Process* table = process;
        if (value & kKernelHandleBit)
        {
            table = State().system;
            value &= ~kKernelHandleBit;
        }
        if (table == nullptr)
            return false;
        auto it = table->handles.find(value);
        if (it == table->handles.end())
            return false;
        body = it->second.body;
        table->handles.erase(it);
        HandleClosedLocked(body);
    }
    DereferenceObject(body);
    return true;
}

size_t HandleCount(const Process* process)
{
    std::unique_lock<std::mutex> lock(State().lock);
    return process->handles.size();
}

} // namespace machine

// Framework objects: handle checks, typed contexts, references and the two-phase deletion of object trees.
#include "internal.h"

#include <cstring>
#include <new>

namespace wdf_host
{

namespace
{

// Keeps framework objects in a tree of parents and children, each with a reference count and a
// list of typed contexts. InitObject marks an object live and links it to its parent, and Resolve
// checks that mark when a driver passes a handle in. Deletion first collects the tree and runs the
// cleanup callbacks, then drops one reference per object. An object is torn down in Release when
// its count reaches zero, which may be later if a driver or a child still holds it. Its memory
// then passes through a bounded quarantine before it is freed.
constexpr uint32_t kLiveMagic = 0x4F584657; // "WFXO"
constexpr uint32_t kDeadMagic = 0x44584657; // "WFXD"
constexpr size_t kContextAlignment = 16;
// Deleted objects stay readable for a while, so that a stale handle (a request completed twice, a lock used after
// its deletion) is recognised and reported instead of reading reused memory.
constexpr size_t kQuarantineLength = 4096;

// One lock for all trees, taken around changes to parent links, child lists, context lists and the
// deleting flag. Callbacks are called without it, since they may come back into functions that
// take it.
machine::HostMutex& TreeLock()
{
    static machine::HostMutex lock;
    return lock;
}

machine::HostMutex& QuarantineLock()
{
    static machine::HostMutex lock;
    return lock;
}

// Owns what it holds, so that the objects still in quarantine when the process ends are freed with it.
struct QuarantineStore
{
    ~QuarantineStore()
    {
        for (FxObject* object : objects)
            delete object;
    }
    std::deque<FxObject*> objects;
};

std::deque<FxObject*>& Quarantine()
{
    static QuarantineStore store;
    return store.objects;
}

// The caller must not use the object afterwards. Once 4096 objects are held, each further one
// pushes out the oldest, which is deleted after the lock is released.
void Retire(FxObject* object)
{
    object->magic = kDeadMagic;
    FxObject* evicted = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(QuarantineLock());
        Quarantine().push_back(object);
        if (Quarantine().size() > kQuarantineLength)
        {
            evicted = Quarantine().front();
            Quarantine().pop_front();
        }
    }
    delete evicted;
}

} // namespace

// Sits directly before the driver's context in the same allocation, so a bare context pointer
// leads back to its object through `owner`.
struct FxContextHeader
{
    FxObject* owner;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    size_t size;
};

namespace
{

// Rounds the header up so the data behind it keeps the 16-byte alignment. With 8-byte pointers the
// header is 24 bytes, and (24 + 15) / 16 * 16 gives 32.
constexpr size_t kHeaderSpace =
    (sizeof(FxContextHeader) + kContextAlignment - 1) / kContextAlignment * kContextAlignment;

void* ContextData(FxContextHeader* header)
{
    return reinterpret_cast<char*>(header) + kHeaderSpace;
}

// Equal pointers match at once, even two nulls, but AddContext refuses a null type, so a null
// lookup finds no stored context.
bool SameType(PCWDF_OBJECT_CONTEXT_TYPE_INFO a, PCWDF_OBJECT_CONTEXT_TYPE_INFO b)
{
    if (a == b)
        return true;
    // Two records of one type (a declaration compiled into separate modules) still name one type.
    return a != nullptr && b != nullptr && a->ContextName != nullptr && b->ContextName != nullptr &&
           a->ContextSize == b->ContextSize && std::strcmp(a->ContextName, b->ContextName) == 0;
}

// Follows a record to the one it names as its unique type, so stored types and looked-up types are
// compared in the same form.
PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueOf(PCWDF_OBJECT_CONTEXT_TYPE_INFO type)
{
    return type != nullptr && type->UniqueType != nullptr ? type->UniqueType : type;
}

} // namespace

// For misuse by the driver, while Unsupported is for features the host lacks. Callers count on
// neither returning: Resolve, for one, reads through the handle right after its null check.
void Violation(const std::string& message)
{
    machine::BugCheck("WDF_VIOLATION", message);
}

void Unsupported(const std::string& message)
{
    machine::BugCheck("HOST_UNSUPPORTED", message);
}

const char* TypeName(FxType type)
{
    switch (type)
    {
        case FxType::Driver: return "WDFDRIVER";
        case FxType::Device: return "WDFDEVICE";
        case FxType::Queue: return "WDFQUEUE";
        case FxType::Request: return "WDFREQUEST";
        case FxType::FileObject: return "WDFFILEOBJECT";
        case FxType::IoTarget: return "WDFIOTARGET";
        case FxType::WaitLock: return "WDFWAITLOCK";
        case FxType::SpinLock: return "WDFSPINLOCK";
        case FxType::ResourceList: return "WDFCMRESLIST";
        case FxType::RegistryKey: return "WDFKEY";
    }
    return "framework object";
}

// A handle is the address of the FxObject itself, so checking it means reading its magic. The dead
// mark is tested first, because such an object still has a readable type to name in the report.
FxObject* Resolve(const void* handle, const char* api)
{
    if (handle == nullptr)
        Violation(std::string(api) + " with a null handle");
    auto* object = static_cast<FxObject*>(const_cast<void*>(handle));
    if (object->magic == kDeadMagic)
        Violation(std::string(api) + " on a " + TypeName(object->type) + " that has been deleted");
    if (object->magic != kLiveMagic)
        Violation(std::string(api) + " with a handle that is not a framework object");
    return object;
}

// Unlike Resolve, this and IsLiveHandle only answer and do not report. A null handle is neither
// deleted nor live.
bool IsDeletedHandle(const void* handle)
{
    return handle != nullptr && static_cast<const FxObject*>(handle)->magic == kDeadMagic;
}

bool IsLiveHandle(const void* handle)
{
    return handle != nullptr && static_cast<const FxObject*>(handle)->magic == kLiveMagic;
}

// `attributes` must not be null, but `context` may be. If the object already has a context of this
// type, the caller gets that one and STATUS_OBJECT_NAME_EXISTS, and nothing is allocated.
NTSTATUS AddContext(FxObject* object, const WDF_OBJECT_ATTRIBUTES* attributes, PVOID* context)
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = UniqueOf(attributes->ContextTypeInfo);
    if (type == nullptr)
        return STATUS_INVALID_PARAMETER;
    size_t size = type->ContextSize;
    // The override can only enlarge: for a 64-byte type, 100 gives 100 bytes and 32 still gives
    // 64.
    if (attributes->ContextSizeOverride > size)
        size = attributes->ContextSizeOverride;
    {
        std::lock_guard<machine::HostMutex> guard(TreeLock());
        for (FxContextHeader* existing : object->contexts)
            if (SameType(existing->type, type))
            {
                if (context != nullptr)
                    *context = ContextData(existing);
                // An informational status, which NT_SUCCESS accepts, so callers that care whether
                // the context is new must test for it by name.
                return STATUS_OBJECT_NAME_EXISTS;
            }
    }
    void* storage = ::operator new(kHeaderSpace + size, std::align_val_t(kContextAlignment), std::nothrow);
    if (storage == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* header = static_cast<FxContextHeader*>(storage);
    header->owner = object;
    header->type = type;
    header->size = size;
    // Drivers get their context zeroed, including any extra bytes from the override.
    std::memset(ContextData(header), 0, size);
    {
        std::lock_guard<machine::HostMutex> guard(TreeLock());
        object->contexts.push_back(header);
    }
    if (context != nullptr)
        *context = ContextData(header);
    return STATUS_SUCCESS;
}

// Links the object before adding its context, so if AddContext fails the object is already live
// and in its parent's list, and the caller has to delete it.
NTSTATUS InitObject(FxObject* object, const WDF_OBJECT_ATTRIBUTES* attributes, FxObject* parent)
{
    object->magic = kLiveMagic;
    if (attributes != nullptr)
    {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
            Violation("WDF_OBJECT_ATTRIBUTES not initialised (Size " + std::to_string(attributes->Size) + ")");
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
    }
    if (parent != nullptr)
    {
        // Each child holds a reference on its parent, given back at the end of the child's
        // Release. A parent therefore outlives its children even when its own deletion came first.
        Reference(parent);
        std::lock_guard<machine::HostMutex> guard(TreeLock());
        object->parent = parent;
        parent->children.push_back(object);
    }
    if (attributes != nullptr && attributes->ContextTypeInfo != nullptr)
        return AddContext(object, attributes, nullptr);
    return STATUS_SUCCESS;
}

void Reference(FxObject* object)
{
    object->references.fetch_add(1);
}

void Release(FxObject* object)
{
    // fetch_sub returns the old count, so of several threads releasing at once exactly one sees
    // zero and does the teardown.
    const int32_t left = object->references.fetch_sub(1) - 1;
    if (left < 0)
        Violation(std::string("a ") + TypeName(object->type) + " dereferenced more often than referenced");
    if (left > 0)
        return;
    if (object->destroy != nullptr)
        object->destroy(HandleOf<WDFOBJECT>(object));
    object->OnDestroy();
    FxObject* parent = nullptr;
    std::vector<FxContextHeader*> contexts;
    {
        std::lock_guard<machine::HostMutex> guard(TreeLock());
        // Kept in a local because the object must not be read after Retire.
        parent = object->parent;
        if (parent != nullptr)
        {
            auto& siblings = parent->children;
            for (auto it = siblings.begin(); it != siblings.end(); ++it)
                if (*it == object)
                {
                    siblings.erase(it);
                    break;
                }
        }
        // Taken out under the lock and freed outside it, so a lookup cannot find a header that is
        // being deleted.
        contexts.swap(object->contexts);
    }
    for (FxContextHeader* header : contexts)
        ::operator delete(header, std::align_val_t(kContextAlignment));
    Retire(object);
    // Comes last because it may be the parent's final reference, in which case the teardown
    // continues up the tree.
    if (parent != nullptr)
        Release(parent);
}

namespace
{

// Lists children before their parent and the newest child first. A root with children A and B,
// where A has a child A1, gives B, A1, A, root.
void Collect(FxObject* object, std::vector<FxObject*>& order)
{
    std::vector<FxObject*> children;
    {
        std::lock_guard<machine::HostMutex> guard(TreeLock());
        // The flag is tested and set under one lock, so an object goes into one deletion only. A
        // second attempt on the same root collects nothing.
        if (object->deleting)
            return;
        object->deleting = true;
        children = object->children;
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        Collect(*it, order);
    order.push_back(object);
}

} // namespace

// Runs every cleanup before any reference is dropped, so a callback can still reach its parent.
// The returned list must go to ReleaseTree, or the references stay.
std::vector<FxObject*> CleanupTree(FxObject* root)
{
    std::vector<FxObject*> order;
    Collect(root, order);
    for (FxObject* object : order)
    {
        // The framework's own cleanup comes before the driver's callback.
        object->OnCleanup();
        if (object->cleanup != nullptr)
            object->cleanup(HandleOf<WDFOBJECT>(object));
    }
    return order;
}

// Drops one reference per object, which destroys only those nobody else holds. The others remain
// until their last Release.
void ReleaseTree(const std::vector<FxObject*>& objects)
{
    for (FxObject* object : objects)
        Release(object);
}

void DeleteTree(FxObject* root)
{
    ReleaseTree(CleanupTree(root));
}

} // namespace wdf_host

using namespace wdf_host;

// Returns null when the object has no context of that type. The pointer stays good until the
// object is destroyed.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    FxObject* object = Resolve(Handle, "WdfObjectGetTypedContextWorker");
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = UniqueOf(TypeInfo);
    std::lock_guard<machine::HostMutex> guard(TreeLock());
    for (FxContextHeader* header : object->contexts)
        if (SameType(header->type, type))
            return ContextData(header);
    return nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context)
{
    FxObject* object = Resolve(Handle, "WdfObjectAllocateContext");
    if (ContextAttributes == nullptr || ContextAttributes->ContextTypeInfo == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (object->deleting)
        return STATUS_DELETE_PENDING;
    const NTSTATUS status = AddContext(object, ContextAttributes, Context);
    // Callbacks given with a later context join the object's own only where it has none.
    if (NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_EXISTS)
    {
        // An object has one slot for each callback, so the first one given stays.
        if (object->cleanup == nullptr)
            object->cleanup = ContextAttributes->EvtCleanupCallback;
        if (object->destroy == nullptr)
            object->destroy = ContextAttributes->EvtDestroyCallback;
    }
    return status;
}

WDFOBJECT WdfObjectContextGetObject(PVOID ContextPointer)
{
    if (ContextPointer == nullptr)
        Violation("WdfObjectContextGetObject with a null context");
    // Undoes ContextData. The pointer must be the exact start of a context, as one into its middle
    // would find no header.
    auto* header = reinterpret_cast<FxContextHeader*>(static_cast<char*>(ContextPointer) - kHeaderSpace);
    return HandleOf<WDFOBJECT>(Resolve(header->owner, "WdfObjectContextGetObject"));
}

// Accepts only what a driver may delete itself: locks, registry keys, queues other than the
// default one, and requests it created. What the framework owns is reported as a violation.
VOID WdfObjectDelete(WDFOBJECT Object)
{
    FxObject* object = Resolve(Object, "WdfObjectDelete");
    switch (object->type)
    {
        case FxType::Driver:
        case FxType::Device:
        case FxType::FileObject:
        case FxType::IoTarget:
        case FxType::ResourceList:
            Violation(std::string("WdfObjectDelete on a ") + TypeName(object->type) +
                      ": the framework deletes it with its device or driver");
        case FxType::Request: {
            auto* request = static_cast<FxRequest*>(object);
            if (!request->created)
                Violation("WdfObjectDelete on a request the framework presented: complete it instead");
            {
                // The device lock also guards `sent` in the synchronous sends. It is released
                // again before DeleteTree runs the callbacks.
                std::lock_guard<machine::HostMutex> guard(request->device->lock);
                if (request->sent)
                    Violation("WdfObjectDelete on a request that is still sent to an I/O target");
            }
            break;
        }
        case FxType::Queue:
            if (static_cast<FxQueue*>(object)->config.DefaultQueue)
                Violation("WdfObjectDelete on a default queue: the framework deletes it with its device");
            break;
        default: break;
    }
    DeleteTree(object);
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File)
{
    Reference(Resolve(Handle, "WdfObjectReference"));
}

// If this drops the last reference, the destroy callback and the whole teardown run inside this
// call, and the handle is dead on return.
VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File)
{
    Release(Resolve(Handle, "WdfObjectDereference"));
}

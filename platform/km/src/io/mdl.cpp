// Memory descriptor lists. The host has one address space and no paging, so an MDL only describes a range: its
// system address is the range itself. What the host keeps is the table of live MDLs, so that a second free or the
// free of something that is not an MDL is named.
#include "internal.h"

#include "machine/bugcheck.h"
#include "machine/irql.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

namespace
{

constexpr uintptr_t kPageMask = PAGE_SIZE - 1;
constexpr uint8_t kFreedMdlFill = 0xDF;

machine::HostMutex g_mdlLock;

// Guarded by g_mdlLock. Like the IRP quarantine it is never destroyed.
std::unordered_set<PMDL>& LiveMdls()
{
    static auto* live = new std::unordered_set<PMDL>();
    return *live;
}

// A marker only MDLs of this host carry.
char g_mdlMarker;

void CheckMdl(PMDL mdl, const char* call)
{
    if (mdl == nullptr)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION", std::string(call) + " with a null MDL");
    std::lock_guard<machine::HostMutex> guard(g_mdlLock);
    // The table is asked first, so the marker is not read through a pointer that is not in it.
    if (LiveMdls().count(mdl) == 0 || mdl->HostState != &g_mdlMarker)
        machine::BugCheck("DRIVER_VERIFIER_IOMANAGER_VIOLATION",
                          std::string(call) + " with something that is not a live MDL (freed already?)");
}

} // namespace

// Returns null when memory runs out. A given IRP must be a valid one, and the MDL is then also
// linked to it.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    if (machine::CurrentIrql() > DISPATCH_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "IoAllocateMdl above DISPATCH_LEVEL");
    auto* mdl = new (std::nothrow) MDL{};
    if (mdl == nullptr)
        return nullptr;
    const uintptr_t address = reinterpret_cast<uintptr_t>(VirtualAddress);
    mdl->Size = CSHORT(sizeof(MDL));
    // Splits the address into page start and offset. With 4096-byte pages, 0x12345 gives a StartVa
    // of 0x12000 and a ByteOffset of 0x345, and adding them restores the address.
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~kPageMask);
    mdl->ByteOffset = ULONG(address & kPageMask);
    mdl->ByteCount = Length;
    mdl->MappedSystemVa = VirtualAddress;
    mdl->HostState = &g_mdlMarker;
    {
        std::lock_guard<machine::HostMutex> guard(g_mdlLock);
        LiveMdls().insert(mdl);
    }
    if (Irp != nullptr)
    {
        iohost::HostOfIrp(Irp, "IoAllocateMdl");
        // A primary MDL becomes the head of the IRP's list. A secondary one is hung behind the
        // last entry, or becomes the head if the list is empty.
        if (!SecondaryBuffer)
            Irp->MdlAddress = mdl;
        else
        {
            PMDL* tail = &Irp->MdlAddress;
            while (*tail != nullptr)
                tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    CheckMdl(Mdl, "IoFreeMdl");
    {
        // Taken out of the table before the memory is freed. In the other order, a new MDL at the
        // same address could be registered and then erased here.
        std::lock_guard<machine::HostMutex> guard(g_mdlLock);
        LiveMdls().erase(Mdl);
    }
    std::memset(static_cast<void*>(Mdl), kFreedMdlFill, sizeof(MDL));
    delete Mdl;
}

// Marks the MDL as mapped and returns the address it was built from. Priority plays no part.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    CheckMdl(Mdl, "MmGetSystemAddressForMdlSafe");
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
}

PVOID MmGetMdlVirtualAddress(PMDL Mdl)
{
    // Unlike the mapping call above, this and the next two getters do not check that the MDL is
    // live.
    return static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset;
}

ULONG MmGetMdlByteCount(PMDL Mdl)
{
    return Mdl->ByteCount;
}

ULONG MmGetMdlByteOffset(PMDL Mdl)
{
    return Mdl->ByteOffset;
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    CheckMdl(MemoryDescriptorList, "MmBuildMdlForNonPagedPool");
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

// Sets the flag that MmUnlockPages asks for. The memory itself is neither probed nor touched, and
// AccessMode and Operation have no effect.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    CheckMdl(MemoryDescriptorList, "MmProbeAndLockPages");
    if (machine::CurrentIrql() > APC_LEVEL)
        machine::BugCheck("IRQL_NOT_LESS_OR_EQUAL", "MmProbeAndLockPages above APC_LEVEL");
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    CheckMdl(MemoryDescriptorList, "MmUnlockPages");
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) == 0)
        machine::BugCheck("PFN_LIST_CORRUPT", "MmUnlockPages of an MDL whose pages are not locked");
    // Clears this one flag, so a second unlock without a new lock ends in the bug check above.
    MemoryDescriptorList->MdlFlags &= ~MDL_PAGES_LOCKED;
}

// The I/O manager's records behind driver, device and file objects and IRPs, shared by its sources and the PnP
// manager. Every record starts with the Windows structure it stands behind, so the structure's address is the host
// object body (ObReferenceObject works on device and file objects) and HostState leads back to the record.
#pragma once

#include "wdm.h"

#include "machine/dispatcher.h"
#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/objects.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace iohost
{

// Guards the device tree (attach, detach, deletion), names, symbolic links, interfaces, the requests pending on
// each file object and the IRP quarantine. Never held while a driver runs or a host object is dereferenced.
machine::HostMutex& IoLock();

// A new boot started since the caller last looked: state left from the previous machine is dropped.
bool NewBoot(uint64_t& seenBoot);

std::string Narrow(std::u16string_view text);
std::u16string Fold(std::u16string_view text); // upper-cased ASCII, for case-insensitive names
bool EqualFold(std::u16string_view a, std::u16string_view b);
std::u16string FromCounted(PCUNICODE_STRING text);
std::u16string GuidText(const GUID& guid); // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, lower case

// ---- Drivers ----

struct DriverHost
{
    DRIVER_OBJECT object; // first: the host object body
    uint32_t magic;
    DRIVER_EXTENSION extension;
    std::u16string driverName;   // \Driver\<service>
    std::u16string serviceName;  // <service>
    std::u16string registryPath; // \Registry\Machine\System\CurrentControlSet\Services\<service>
};

extern const machine::ObjectType kDriverType;

// A driver object with every major function set to the invalid-request routine; referenced once for the caller.
DriverHost* CreateDriverObject(std::u16string_view serviceName);
DriverHost* DriverOf(PDRIVER_OBJECT driver, const char* call);

// ---- Devices ----

// What the PnP manager tells the I/O manager about a PDO it made.
struct PdoInfo
{
    std::u16string instancePath;
    GUID classGuid{};
    uint32_t softwareIndex = 0;
    bool started = false;
    bool removed = false;            // surprise-removed or being removed: no new opens
    int openFiles = 0;               // file objects opened through the PDO's interfaces, under IoLock
    machine::WaitObject noOpenFiles; // notification event, signalled while openFiles == 0
};

struct DeviceHost
{
    DEVICE_OBJECT object; // first: the host object body
    uint32_t magic;
    PDEVICE_OBJECT attachedTo = nullptr; // the device below, while attached
    bool deleted = false;
    std::u16string name; // \Device\..., or empty
    void* extension = nullptr;
    PdoInfo* pdo = nullptr; // set for PDOs of the PnP manager
    POWER_STATE systemPower{};
    POWER_STATE devicePower{};
    bool wmiRegistered = false;
};

extern const machine::ObjectType kDeviceType;

DeviceHost* DeviceOf(PDEVICE_OBJECT device, const char* call);
// The top of the stack the device belongs to (not referenced); IoLock must not be held.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device);
PDEVICE_OBJECT LookupDeviceByName(std::u16string_view name); // referenced, or null
// The device a symbolic link (\??\Name) resolves to, referenced, or null.
PDEVICE_OBJECT LookupSymbolicLink(std::u16string_view link);
// Forgets the interfaces of a PDO that goes away (they stay registered, disabled, as on Windows).
void UnbindInterfaces(PDEVICE_OBJECT pdo);
// Disables every enabled interface of a PDO; returns how many were enabled.
int DisableInterfaces(PDEVICE_OBJECT pdo);
// Tell the interface watchers that interfaces changed, or that an orderly removal of the device begins
// (machine::io::WatchInterfaces).
void NotifyInterfacesChanged();
void NotifyRemovingInterfaces(PDEVICE_OBJECT pdo);
// The PDO of the enabled interface whose link is the longest prefix of path (up to a '\' or the end), referenced,
// and the length of its link without its reference string; null when none matches.
PDEVICE_OBJECT LookupInterface(std::u16string_view path, size_t* baseLength);

// ---- IRPs ----

enum class IrpState : int
{
    Idle,       // allocated or reused, not sent
    Owned,      // a driver has it: in a dispatch routine, a queue, or a completion routine
    Completing, // IoCompleteRequest is walking it
    Done,       // completed to its issuer
    Freed,      // in quarantine: any use is a fault
};

struct IoRequest;

struct IrpHost
{
    uint32_t magic;
    std::atomic<int> state;
    bool driverAllocated; // IoAllocateIrp: its driver frees it
    PIRP irp;
    IoRequest* request = nullptr; // the I/O manager's requests: what completion does for the issuer
    int cancelHolds = 0;          // CancelFileIo is using the IRP (under IoLock)
    bool releaseWhenUnheld = false;
};

IrpHost* HostOfIrp(PIRP irp, const char* call);
// An IRP for the I/O manager's own requests (created, freed and completed to the issuer by the I/O manager).
PIRP AllocateManagerIrp(CCHAR stackSize, IoRequest* request);
// Releases an IRP to the quarantine (or after the last CancelFileIo hold).
void ReleaseIrp(IrpHost* host);

// Completion reached the top of an I/O-manager IRP (defined with the requests).
void CompleteToIssuer(PIRP irp);

// Depth of IoCompleteRequest calls on this thread: the last reference to a file object dropped inside one (or at
// raised IRQL) closes it on a thread of its own.
int& CompletionDepth();

// ---- Requests ----

// A request the I/O manager issues and completes: user requests, CREATE, CLEANUP and CLOSE, IoBuild* requests and
// the PnP manager's. Shared by the issuing thread and completion until both are done with it.
struct IoRequest
{
    enum class Kind
    {
        User,   // from user mode through machine::io::Call
        Kernel, // IoBuildDeviceIoControlRequest / IoBuildSynchronousFsdRequest
        Host,   // the I/O and PnP managers' own (create, cleanup, close, PnP, power, WMI)
    };

    Kind kind = Kind::Host;
    bool synchronous = true;
    PIRP irp = nullptr;
    struct FileHost* file = nullptr; // referenced, unless this is the close
    bool holdsFile = false;

    // Buffers as the caller gave them, and how they travel.
    enum class Transfer
    {
        None,
        Buffered,
        Direct,
        Neither,
    };
    Transfer transfer = Transfer::None;
    bool copyOut = false; // buffered output back to outputBuffer
    void* outputBuffer = nullptr;
    ULONG outputLength = 0;
    void* systemBuffer = nullptr; // the I/O manager's, freed at completion
    bool ownsMdls = false;        // MDLs at Irp->MdlAddress are freed at completion

    // Results.
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    machine::WaitObject done; // notification event for synchronous issuers
    std::atomic<bool> completed{false};

    // Asynchronous user requests.
    uintptr_t* statusOut = nullptr;
    uintptr_t* informationOut = nullptr;
    void* eventBody = nullptr; // referenced waitable host object
    const void* key = nullptr;
    machine::Process* process = nullptr;
    machine::ThreadObject* thread = nullptr;

    // Kernel requests.
    PKEVENT kernelEvent = nullptr;
    PIO_STATUS_BLOCK kernelStatusBlock = nullptr;

    // Dispatch/completion agreement (under IoLock): what the top driver returned and whether the top location was
    // marked pending, checked once both are known.
    UCHAR majorFunction = 0;
    std::string topDriver;
    bool dispatchKnown = false;
    NTSTATUS dispatchStatus = 0;
    bool completionKnown = false;
    bool pendingReturned = false;
    std::atomic<int> owners{1};
};

IoRequest* NewRequest(IoRequest::Kind kind);
// Sends the request's IRP to a device; for synchronous requests waits for completion. The caller holds one owner
// share, which it gives back with ReleaseRequest.
NTSTATUS SendRequest(IoRequest* request, PDEVICE_OBJECT device);
void ReleaseRequest(IoRequest* request);
// Fills the next stack location and buffers of a read, write or device control, as the target device asks.
void PrepareTransfer(IoRequest* request, PDEVICE_OBJECT target, UCHAR majorFunction, ULONG ioControlCode,
                     PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength, LONGLONG byteOffset);

// Sends a request the host makes (PnP, power, WMI) to the top of a device's stack on the calling thread, waits, and
// returns status and information.
struct HostResult
{
    NTSTATUS status;
    ULONG_PTR information;
};
HostResult SendHostIrp(PDEVICE_OBJECT device, UCHAR majorFunction, UCHAR minorFunction, NTSTATUS initialStatus,
                       void (*fill)(PIO_STACK_LOCATION, const void*), const void* context);

// ---- File objects ----

struct FileHost
{
    FILE_OBJECT object; // first: the host object body
    uint32_t magic;
    std::u16string fileName;
    bool opened = false;
    bool overlapped = false;
    uint32_t access = 0;
    std::atomic<int32_t> handles{0};
    std::atomic<bool> cleanedUp{false};
    machine::WaitObject event;     // notification: signalled at completion, reset at issue
    std::vector<IrpHost*> pending; // under IoLock
    PdoInfo* pdo = nullptr;        // the PDO's record when opened through an interface
};

FileHost* FileOf(PFILE_OBJECT file, const char* call);

} // namespace iohost

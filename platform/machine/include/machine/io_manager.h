// The I/O manager's host-internal side (defined in marlok_km): what the user-mode surface (CreateFileW,
// DeviceIoControl, ReadFile, WriteFile, CancelIoEx, SetupDi*) calls to reach kernel-mode drivers, and what tests
// look at. It uses no kernel-mode or user-mode header types, so translation units of either mode can include it.
//
// File objects are host objects (type kFileObjectType). A user-mode handle to one is a handle object of its own
// (kFileHandleType) that references the file object: the file object counts its handles, IRP_MJ_CLEANUP goes when
// the last handle closes and IRP_MJ_CLOSE when the last reference goes; requests in flight hold references, as
// they do on Windows.
#pragma once

#include "ntdef.h"

#include "machine/dispatcher.h"
#include "machine/objects.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace machine
{

struct Process;
struct ThreadObject;

namespace io
{

extern const ObjectType kFileObjectType;
extern const ObjectType kFileHandleType;

// Opens a path: "\\?\<interface>", "\\.\<link>" or "\??\<link>", each followed by an optional file name
// ("\+ioctl", "\03"). The longest enabled device interface or symbolic link that matches the start of the path up
// to a '\' (case-insensitively) names the device; the rest becomes FILE_OBJECT.FileName. IRP_MJ_CREATE goes to the
// top of the device's stack on the calling thread and is waited for. On success *file is the file object,
// referenced for the caller. Returns an NTSTATUS.
//   desiredAccess: GENERIC_* or FILE_* rights, kept as the handle's access
//   shareAccess:   FILE_SHARE_* as given to CreateFileW
//   disposition:   CREATE_NEW .. TRUNCATE_EXISTING as given to CreateFileW (sent as FILE_* dispositions)
//   overlapped:    FILE_FLAG_OVERLAPPED: requests do not wait (otherwise FO_SYNCHRONOUS_IO)
int32_t OpenFile(std::u16string_view path, uint32_t desiredAccess, uint32_t shareAccess, uint32_t disposition,
                 bool overlapped, void** file);

// A handle object for the file object, inserted into the process's table; the handle object takes its own
// reference on the file object. Returns the handle value.
void* InsertFileHandle(Process* process, void* file, uint32_t access);
// The file object behind a handle object (not referenced: the caller holds the handle object).
void* FileOfHandleObject(void* handleObject);
// The file object behind a handle of the process, referenced for the caller; null when the handle is not a file
// handle. *access receives the handle's access.
void* ReferenceFileByHandle(Process* process, void* handle, uint32_t* access);
void ReferenceFile(void* file);
void ReleaseFile(void* file);
bool IsOverlappedFile(const void* file);
// Signalled when a request on the file completes, reset when one starts (what waits on a file handle see).
WaitObject* FileEvent(void* file);
// How many handles the file object has, and whether IRP_MJ_CLEANUP has been sent (for tests).
int32_t FileHandleCount(const void* file);

// One request on a file object: IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL or IRP_MJ_INTERNAL_DEVICE_CONTROL.
struct Request
{
    uint8_t majorFunction = 0;
    uint32_t ioControlCode = 0;
    void* inputBuffer = nullptr; // writes: the data
    uint32_t inputLength = 0;
    void* outputBuffer = nullptr; // reads: the buffer
    uint32_t outputLength = 0;
    int64_t byteOffset = 0;
    // Asynchronous requests (overlapped file and an OVERLAPPED given): the caller gets control back as soon as the
    // driver returns STATUS_PENDING; at completion the I/O manager stores the status and information (before it
    // signals anything), then signals `event` (a waitable host object body the request takes a reference to;
    // null for none) and the file's event. `key` identifies the request for CancelFileIo (the OVERLAPPED).
    bool asynchronous = false;
    uintptr_t* statusOut = nullptr;
    uintptr_t* informationOut = nullptr;
    void* event = nullptr;
    const void* key = nullptr;
};

struct Result
{
    int32_t status;        // the final status, or STATUS_PENDING for an asynchronous request still in progress
    uintptr_t information; // valid when not pending
};

// Sends the request on the calling thread. A synchronous request is waited for (a host wait) however the driver
// completes it; output is copied to the caller's buffer per the transfer method before this returns.
Result Call(void* file, const Request& request);

// Cancels requests on the file issued by threads of `process` (and, when given, by `thread` only), or only the one
// with `key`. Returns how many requests it asked to cancel.
int CancelFileIo(void* file, Process* process, ThreadObject* thread, const void* key);

// Device interfaces as user mode enumerates them.
struct InterfaceInfo
{
    GUID classGuid;
    std::u16string symbolicLink; // kernel form: \??\...
    std::u16string devicePath;   // user form: \\?\... (what SetupDiGetDeviceInterfaceDetailW returns)
    std::u16string instancePath;
    bool enabled;
};
// Interfaces of a class (null: every class), in registration order; enabledOnly leaves disabled ones out.
std::vector<InterfaceInfo> Interfaces(const GUID* classGuid, bool enabledOnly);

// What a service hears of device interfaces, as Windows's services register for device-interface notifications:
// `changed` after interfaces were enabled or disabled; `removing` when an orderly removal of a device begins, with
// the device paths (user form) of its interfaces, before the removal waits for the files open on the device (the
// watcher closes its handles on them before it returns). Both run on the thread that changes the device, with no
// host lock held.
struct InterfaceWatcher
{
    std::function<void()> changed;
    std::function<void(const std::vector<std::u16string>& devicePaths)> removing;
};
int WatchInterfaces(InterfaceWatcher watcher);
void UnwatchInterfaces(int watch);

// Closes that had to wait for a thread of their own (the last reference went at raised IRQL or inside a
// completion) run on a System thread "I/O close". Waits (a host wait) until none is in flight.
void WaitForDeferredCloses();

// IRPs and file objects alive now (for leak checks in tests).
size_t LiveIrpCount();
size_t LiveFileObjectCount();

} // namespace io
} // namespace machine

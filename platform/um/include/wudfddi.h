// The user-mode driver framework (version 1.11), COM-based: the interfaces the framework offers a driver and the
// callback interfaces a driver's objects implement, with their interface identifiers. A driver module exports
// DllGetClassObject and the data Microsoft_WDF_UMDF_Version; the driver host asks the class factory of the
// driver's class for IDriverEntry and calls it once per device (platform/um/include/um/umdf_host.h).
//
// Reference counting is the COM one: every interface pointer a call returns through an out-parameter is
// referenced for the caller. The framework holds a device's callback object from CreateDevice on, a queue's from
// CreateIoQueue on, and the cleanup callback of an assigned context until the object is deleted.
#pragma once

#include "windows.h"

typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const GUID* LPCGUID;

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT

#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define CLASS_E_NOAGGREGATION     ((HRESULT)0x80040110L)
#define E_NOINTERFACE             ((HRESULT)0x80004002L)

// ---- COM ----

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

  protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

typedef HRESULT (*DllGetClassObjectRoutine)(REFCLSID clsid, REFIID riid, void** object);

// ---- framework types ----

enum WDF_TRI_STATE
{
    WdfFalse = 0,
    WdfTrue = 1,
    WdfUseDefault = 2,
};

enum WDF_IO_QUEUE_DISPATCH_TYPE
{
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
};

enum WDF_CALLBACK_CONSTRAINT
{
    WdfDeviceLevel = 1,
    None = 2,
};

enum WDF_POWER_DEVICE_STATE
{
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    WdfPowerDeviceD3Final = 5,
};

enum WDF_EVENT_TYPE
{
    WdfEventBroadcast = 1,
};

enum WDF_REQUEST_TYPE
{
    WdfRequestCreate = 0,
    WdfRequestRead = 3,
    WdfRequestWrite = 4,
    WdfRequestDeviceIoControl = 14,
};

struct IWDFObject;
struct IWDFDriver;
struct IWDFDevice;
struct IWDFIoQueue;
struct IWDFIoRequest;
struct IWDFFile;
struct IWDFMemory;
struct IWDFRemoteInterface;
struct IWDFRemoteInterfaceInitialize;
struct IWDFRemoteTarget;

// ---- callback interfaces a driver implements ----

inline constexpr IID IID_IDriverEntry = {0x1BEC7499, 0x8881, 0x4F2B, {0xB0, 0x1C, 0xA1, 0xA9, 0x07, 0x30, 0x4A, 0xFC}};
inline constexpr IID IID_IFileCallbackCleanup = {
    0x35C5F79C, 0x6D81, 0x4819, {0xAA, 0x64, 0xD6, 0xA8, 0x93, 0x9D, 0x94, 0xD6}};
inline constexpr IID IID_IFileCallbackClose = {
    0xC28FD731, 0xF3F1, 0x4573, {0x97, 0xDC, 0x62, 0x0F, 0x72, 0xD0, 0x13, 0xA6}};
inline constexpr IID IID_IObjectCleanup = {0x244ABE3A, 0xABBC, 0x43B1, {0xA8, 0x77, 0xF0, 0x00, 0x77, 0x55, 0x0E, 0x6A}};
inline constexpr IID IID_IPnpCallbackRemoteInterfaceNotification = {
    0xF9D48F27, 0xBDBE, 0x4A96, {0xAF, 0x96, 0x0E, 0x53, 0xE2, 0xA4, 0x36, 0xEC}};
inline constexpr IID IID_IRemoteInterfaceCallbackEvent = {
    0xC50A4804, 0x7A31, 0x4C81, {0x9A, 0xB7, 0xE6, 0x60, 0x82, 0xF7, 0x99, 0x56}};
inline constexpr IID IID_IPnpCallback = {0x27C32374, 0xCC45, 0x4840, {0x85, 0x7E, 0x8E, 0x5E, 0xF7, 0xC0, 0xEB, 0xFF}};
inline constexpr IID IID_IQueueCallbackCreate = {
    0x7D8899F0, 0x8DA9, 0x435F, {0x98, 0x3C, 0x7E, 0x17, 0xD4, 0x35, 0x69, 0x97}};
inline constexpr IID IID_IQueueCallbackRead = {
    0xC3072620, 0x1DA6, 0x48FB, {0xB4, 0xFE, 0xED, 0x65, 0x2B, 0x16, 0xAE, 0xB2}};
inline constexpr IID IID_IQueueCallbackWrite = {
    0x4888CBC5, 0x3FA2, 0x4EA3, {0x89, 0xA3, 0xC2, 0x0E, 0xD6, 0xE0, 0x47, 0x78}};
inline constexpr IID IID_IQueueCallbackDeviceIoControl = {
    0xC5411408, 0x0F1E, 0x4ED6, {0xA4, 0x12, 0x36, 0xDD, 0x15, 0xEE, 0xE7, 0x07}};

struct IDriverEntry : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE OnInitialize(IWDFDriver* driver) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdd(IWDFDriver* driver, struct IWDFDeviceInitialize* init) = 0;
    virtual void STDMETHODCALLTYPE OnDeinitialize(IWDFDriver* driver) = 0;
};

struct IObjectCleanup : IUnknown
{
    virtual void STDMETHODCALLTYPE OnCleanup(IWDFObject* object) = 0;
};

struct IPnpCallback : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE OnD0Entry(IWDFDevice* device, WDF_POWER_DEVICE_STATE previousState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnD0Exit(IWDFDevice* device, WDF_POWER_DEVICE_STATE newState) = 0;
    virtual void STDMETHODCALLTYPE OnSurpriseRemoval(IWDFDevice* device) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnQueryRemove(IWDFDevice* device) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnQueryStop(IWDFDevice* device) = 0;
};

struct IFileCallbackCleanup : IUnknown
{
    virtual void STDMETHODCALLTYPE OnCleanupFile(IWDFFile* file) = 0;
};

struct IFileCallbackClose : IUnknown
{
    virtual void STDMETHODCALLTYPE OnCloseFile(IWDFFile* file) = 0;
};

struct IPnpCallbackRemoteInterfaceNotification : IUnknown
{
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize* init) = 0;
};

struct IRemoteInterfaceCallbackEvent : IUnknown
{
    virtual void STDMETHODCALLTYPE OnRemoteInterfaceEvent(IWDFRemoteInterface* remote, REFGUID eventGuid,
                                                          BYTE* data, DWORD dataSize) = 0;
};

struct IQueueCallbackCreate : IUnknown
{
    virtual void STDMETHODCALLTYPE OnCreateFile(IWDFIoQueue* queue, IWDFIoRequest* request, IWDFFile* file) = 0;
};

struct IQueueCallbackRead : IUnknown
{
    virtual void STDMETHODCALLTYPE OnRead(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T bytesToRead) = 0;
};

struct IQueueCallbackWrite : IUnknown
{
    virtual void STDMETHODCALLTYPE OnWrite(IWDFIoQueue* queue, IWDFIoRequest* request, SIZE_T bytesToWrite) = 0;
};

struct IQueueCallbackDeviceIoControl : IUnknown
{
    virtual void STDMETHODCALLTYPE OnDeviceIoControl(IWDFIoQueue* queue, IWDFIoRequest* request, ULONG controlCode,
                                                     SIZE_T inputBufferSize, SIZE_T outputBufferSize) = 0;
};

// ---- the framework's objects ----

inline constexpr IID IID_IWDFObject = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x11}};
inline constexpr IID IID_IWDFDriver = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x12}};
inline constexpr IID IID_IWDFDeviceInitialize = {
    0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x13}};
inline constexpr IID IID_IWDFDevice = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x14}};
inline constexpr IID IID_IWDFDevice2 = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x15}};
inline constexpr IID IID_IWDFIoQueue = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x16}};
inline constexpr IID IID_IWDFIoRequest = {
    0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x17}};
inline constexpr IID IID_IWDFIoRequest2 = {
    0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x18}};
inline constexpr IID IID_IWDFFile = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x19}};
inline constexpr IID IID_IWDFMemory = {0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x1A}};
inline constexpr IID IID_IWDFRemoteInterfaceInitialize = {
    0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x1B}};
inline constexpr IID IID_IWDFRemoteInterface = {
    0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x1C}};
inline constexpr IID IID_IWDFRemoteTarget = {
    0x4A8A2F3C, 0x5B41, 0x4E0B, {0x9C, 0x31, 0x71, 0x0D, 0x2A, 0x6E, 0x01, 0x1D}};

struct IWDFObject : IUnknown
{
    // Deletes the object: its cleanup callbacks run, and it goes once the last reference is released.
    virtual HRESULT STDMETHODCALLTYPE DeleteWdfObject() = 0;
    // One context per object. The cleanup callback (may be null) is called when the object is deleted, with the
    // object; HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS) when a context is assigned already.
    virtual HRESULT STDMETHODCALLTYPE AssignContext(IObjectCleanup* cleanupCallback, void* context) = 0;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) and *context null when none is assigned.
    virtual HRESULT STDMETHODCALLTYPE RetrieveContext(void** context) = 0;
};

struct IWDFDeviceInitialize : IUnknown
{
    virtual void STDMETHODCALLTYPE SetLockingConstraint(WDF_CALLBACK_CONSTRAINT constraint) = 0;
    virtual void STDMETHODCALLTYPE SetPowerPolicyOwnership(BOOL owner) = 0;
    virtual void STDMETHODCALLTYPE AutoForwardCreateCleanupClose(WDF_TRI_STATE state) = 0;
};

struct IWDFDriver : IWDFObject
{
    // The callback object is asked for the device callback interfaces it implements (IPnpCallback,
    // IFileCallbackCleanup, IFileCallbackClose, IObjectCleanup, IPnpCallbackRemoteInterfaceNotification,
    // IRemoteInterfaceCallbackEvent). Once per device initialisation.
    virtual HRESULT STDMETHODCALLTYPE CreateDevice(IWDFDeviceInitialize* init, IUnknown* callback,
                                                   IWDFDevice** device) = 0;
};

struct IWDFDevice : IWDFObject
{
    // The callback object is asked for the queue callback interfaces it implements. One default queue per device.
    virtual HRESULT STDMETHODCALLTYPE CreateIoQueue(IUnknown* callback, BOOL defaultQueue,
                                                    WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, BOOL powerManaged,
                                                    BOOL allowZeroLengthRequests, IWDFIoQueue** queue) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateDeviceInterface(LPCGUID interfaceGuid, PCWSTR referenceString) = 0;
    virtual HRESULT STDMETHODCALLTYPE AssignDeviceInterfaceState(LPCGUID interfaceGuid, PCWSTR referenceString,
                                                                 BOOL enable) = 0;
    // A custom device event to the applications that registered for notifications on a handle of the device.
    virtual HRESULT STDMETHODCALLTYPE PostEvent(REFGUID eventGuid, WDF_EVENT_TYPE eventType, BYTE* data,
                                                DWORD dataSize) = 0;
    virtual void STDMETHODCALLTYPE GetDriver(IWDFDriver** driver) = 0;
};

struct IWDFDevice2 : IWDFDevice
{
    // Arrivals of interfaces of the class reach the device callback's IPnpCallbackRemoteInterfaceNotification,
    // those present now too when includeExisting.
    virtual HRESULT STDMETHODCALLTYPE RegisterRemoteInterfaceNotification(LPCGUID interfaceGuid,
                                                                          BOOL includeExisting) = 0;
    // The callback object is asked for IRemoteInterfaceCallbackEvent.
    virtual HRESULT STDMETHODCALLTYPE CreateRemoteInterface(IWDFRemoteInterfaceInitialize* init, IUnknown* callback,
                                                            IWDFRemoteInterface** remote) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateRemoteTarget(IUnknown* callback, IWDFRemoteInterface* remote,
                                                         IWDFRemoteTarget** target) = 0;
};

struct IWDFRemoteInterfaceInitialize : IUnknown
{
    virtual void STDMETHODCALLTYPE GetInterfaceGuid(GUID* interfaceGuid) = 0;
    // The interface's symbolic link: chars in, the buffer's size in characters; out, what the name needs with its
    // terminator. HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit.
    virtual HRESULT STDMETHODCALLTYPE RetrieveSymbolicLink(PWSTR name, DWORD* chars) = 0;
};

struct IWDFRemoteInterface : IWDFObject
{
};

struct IWDFRemoteTarget : IWDFObject
{
    virtual HRESULT STDMETHODCALLTYPE OpenRemoteInterface(IWDFRemoteInterface* remote, PCWSTR subPath,
                                                          ACCESS_MASK desiredAccess, void* openParams) = 0;
    virtual void STDMETHODCALLTYPE Close() = 0;
};

struct IWDFIoQueue : IWDFObject
{
    virtual void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) = 0;
};

struct IWDFMemory : IWDFObject
{
    virtual void* STDMETHODCALLTYPE GetDataBuffer(SIZE_T* bufferSize) = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetSize() = 0;
};

struct IWDFFile : IWDFObject
{
    // The file name: chars in, the buffer's size in characters; out, the name's length with its terminator.
    // HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit.
    virtual HRESULT STDMETHODCALLTYPE RetrieveFileName(PWSTR name, DWORD* chars) = 0;
    virtual void STDMETHODCALLTYPE GetDevice(IWDFDevice** device) = 0;
};

struct IWDFIoRequest : IWDFObject
{
    // Exactly once per request; a second completion stops the host.
    virtual void STDMETHODCALLTYPE Complete(HRESULT result) = 0;
    virtual void STDMETHODCALLTYPE CompleteWithInformation(HRESULT result, SIZE_T information) = 0;
    virtual WDF_REQUEST_TYPE STDMETHODCALLTYPE GetType() = 0;
    virtual void STDMETHODCALLTYPE GetFileObject(IWDFFile** file) = 0;
    // Null when the request carries no such buffer (a read has no input memory, a write no output memory).
    virtual void STDMETHODCALLTYPE GetInputMemory(IWDFMemory** memory) = 0;
    virtual void STDMETHODCALLTYPE GetOutputMemory(IWDFMemory** memory) = 0;
    // A create's options, file attributes and share access (FILE_SHARE_*).
    virtual void STDMETHODCALLTYPE GetCreateParameters(ULONG* options, USHORT* fileAttributes,
                                                       USHORT* shareAccess) = 0;
};

struct IWDFIoRequest2 : IWDFIoRequest
{
    virtual DWORD STDMETHODCALLTYPE GetRequestorProcessId() = 0;
};

// The interface class of Bluetooth radios, whose arrivals and custom events a driver may follow.
inline constexpr GUID GUID_BTHPORT_DEVICE_INTERFACE = {
    0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};

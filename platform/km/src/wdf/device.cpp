// Framework devices: device initialisation, creation and attachment, the framework's IRP dispatcher, device
// interfaces, the PnP device state and the device's registry key.
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace wdf_host
{

namespace
{

// WdfDeviceCreate writes this tag and UnlinkDeviceExtension clears it, so DeviceFromWdm can tell
// whether the device pointer beside it may be used.
constexpr uint32_t kExtensionMagic = 0x58444657; // "WFDX"

// What the framework keeps in the device extension of the WDM device objects it creates.
struct DeviceExtension
{
    uint32_t magic;
    FxDevice* device;
};

// Holds no descriptors: it exists so that a device's raw and translated resource lists have
// objects behind their handles.
struct FxResourceList : FxObject
{
    static constexpr FxType kType = FxType::ResourceList;
    FxResourceList() : FxObject(kType) {}
};

// Owns the registry handle stored in it and closes it on destruction, so a handle passed out by
// WdfRegistryWdmGetHandle must not be closed by its receiver.
struct FxRegistryKey : FxObject
{
    static constexpr FxType kType = FxType::RegistryKey;
    FxRegistryKey() : FxObject(kType) {}
    void OnDestroy() override
    {
        if (handle != nullptr)
            ZwClose(handle);
    }
    HANDLE handle = nullptr;
};

// Completion routine for ForwardAndWait; context is the event on the waiter's stack. Returning
// STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP still exists when the waiter
// reads its status.
NTSTATUS SignalCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An empty minor list means every minor function of that major function, not none.
bool PreprocessWants(const Preprocess& preprocess, UCHAR minorFunction)
{
    if (preprocess.callback == nullptr)
        return false;
    return preprocess.minors.empty() ||
           std::find(preprocess.minors.begin(), preprocess.minors.end(), minorFunction) != preprocess.minors.end();
}

// Common entry check for the calls that take a PWDFDEVICE_INIT. WdfDeviceCreate nulls the driver's
// pointer on success, so a setter called too late arrives here with null.
WDFDEVICE_INIT* Init(PWDFDEVICE_INIT deviceInit, const char* api)
{
    if (deviceInit == nullptr)
        Violation(std::string(api) + " with a null PWDFDEVICE_INIT (already used by WdfDeviceCreate?)");
    return deviceInit;
}

// A null reference and a zero-length one both mean "no reference" and match each other. Length
// counts bytes, so it is divided by the character size, and the text needs no terminator. The
// comparison is case-sensitive.
bool SameReference(const FxInterface& entry, PCUNICODE_STRING reference)
{
    if (reference == nullptr || reference->Length == 0)
        return !entry.hasReference || entry.reference.empty();
    return entry.hasReference &&
           entry.reference == std::u16string(reference->Buffer, reference->Length / sizeof(WCHAR));
}

} // namespace

// Returns null for a null object, one without an extension, or one whose tag does not match, which
// includes a device that has been unlinked.
FxDevice* DeviceFromWdm(PDEVICE_OBJECT deviceObject)
{
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr)
        return nullptr;
    auto* extension = static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
    return extension->magic == kExtensionMagic ? extension->device : nullptr;
}

// Afterwards DeviceFromWdm returns null for this object, even if the WDM object outlives the
// framework device. The extension must be present, as it is not checked here.
void UnlinkDeviceExtension(PDEVICE_OBJECT deviceObject)
{
    auto* extension = static_cast<DeviceExtension*>(deviceObject->DeviceExtension);
    extension->magic = 0;
    extension->device = nullptr;
}

// The interface list owns the symbolic link buffers that IoRegisterDeviceInterface allocated.
// Copies of these strings made elsewhere only borrow the buffer.
void FxDevice::OnDestroy()
{
    for (FxInterface& entry : interfaces)
        if (entry.symbolicLink.Buffer != nullptr)
            RtlFreeUnicodeString(&entry.symbolicLink);
    interfaces.clear();
}

// Strips the "optional" bit before looking at the class, so 0x80000002 gives
// WdfFileObjectWdfCanUseFsContext. A class left at WdfFileObjectInvalid gets that same value,
// while a driver that never set a file configuration gets WdfFileObjectNotRequired.
WDF_FILEOBJECT_CLASS FxDevice::FileClass() const
{
    if (!fileConfigSet)
        return WdfFileObjectNotRequired;
    const auto base =
        static_cast<WDF_FILEOBJECT_CLASS>(fileConfig.FileObjectClass & ~ULONG(WdfFileObjectCanBeOptional));
    return base == WdfFileObjectInvalid ? WdfFileObjectWdfCanUseFsContext : base;
}

// Tests the bit that FileClass strips off. Without a file configuration, file objects count as
// optional.
bool FxDevice::FileObjectOptional() const
{
    return !fileConfigSet || (fileConfig.FileObjectClass & WdfFileObjectCanBeOptional) != 0;
}

// By default a filter forwards cleanup and close and other drivers do not; an explicit WdfTrue or
// WdfFalse overrides that.
bool FxDevice::AutoForwardCleanupClose() const
{
    const WDF_TRI_STATE setting = fileConfigSet ? fileConfig.AutoForwardCleanupClose : WdfUseDefault;
    return setting == WdfTrue || (setting == WdfUseDefault && filter);
}

// Returns the status from the parameter, because the IRP may already be freed once
// IoCompleteRequest has run.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands the current stack location itself to the driver below, so no completion routine can be set
// and the IRP must not be touched after the call.
NTSTATUS ForwardSkip(FxDevice* device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->attached, irp);
}

// Sends the IRP down and blocks until the lower drivers are done with it. The caller gets the IRP
// back uncompleted and must still complete it. The wait has no timeout, so this must run at an
// IRQL that allows blocking.
NTSTATUS ForwardAndWait(FxDevice* device, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A copy is needed instead of a skip: the completion routine is stored in the next stack
    // location, which must be separate from this driver's own.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // All three flags are TRUE so that success, error and cancellation each set the event; leaving
    // one out could make the wait below endless.
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    IoCallDriver(device->attached, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read from the IRP and not from IoCallDriver, whose result may be just STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Gives the driver's preprocess callback the first chance. Once it is called, the IRP is its
// responsibility and its result is final here; it can return the IRP to the framework through
// WdfDeviceWdmDispatchPreprocessedIrp.
NTSTATUS DispatchIrp(FxDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Keeps the major function within the preprocess table, which has entries up to
    // IRP_MJ_MAXIMUM_FUNCTION.
    if (stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION)
    {
        const Preprocess& preprocess = device->preprocess[stack->MajorFunction];
        if (PreprocessWants(preprocess, stack->MinorFunction))
            return preprocess.callback(HandleOf<WDFDEVICE>(device), irp);
    }
    return DispatchCore(device, irp);
}

// Routes an IRP by major function, without looking at preprocess callbacks. An IRP that no handler
// takes reaches the common ending, where a filter passes it down and other devices fail it.
NTSTATUS DispatchCore(FxDevice* device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
        case IRP_MJ_PNP: return PnpDispatch(device, irp);
        case IRP_MJ_POWER: return PowerDispatch(device, irp);
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE: return FileDispatch(device, irp);
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
            NTSTATUS result;
            // result is used only when QueueDispatch returns true; on false the IRP is still
            // unhandled and goes on to the common ending.
            if (QueueDispatch(device, irp, &result))
                return result;
            break;
        }
        case IRP_MJ_SYSTEM_CONTROL:
            // No WMI provider of the framework's own: WMI belongs to the drivers below.
            return ForwardSkip(device, irp);
        default: break;
    }
    if (device->filter)
        return ForwardSkip(device, irp);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Called by the PnP code when a start completes (enable) and at removal (disable).
void SetInterfaces(FxDevice* device, bool enable)
{
    // Links are gathered under the lock and acted on after it is released, so whatever an
    // interface change sets off can take device->lock itself.
    std::vector<UNICODE_STRING> links;
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        for (FxInterface& entry : device->interfaces)
        {
            // Enabling picks entries that are off and still waiting for automatic enabling;
            // disabling picks those that are on.
            if (enable ? (entry.enabled || !entry.autoEnable) : !entry.enabled)
                continue;
            entry.enabled = enable;
            // Automatic enabling works once per interface: an entry switched off later is not
            // picked up by another enable pass.
            if (enable)
                entry.autoEnable = false;
            links.push_back(entry.symbolicLink);
        }
    }
    for (UNICODE_STRING& link : links)
        IoSetDeviceInterfaceState(&link, enable ? TRUE : FALSE);
}

} // namespace wdf_host

using namespace wdf_host;

// ---- Device initialisation ----

VOID WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit)
{
    // The flag has three effects later: the device copies its transfer flags from the driver
    // below, passes unhandled IRPs down, and forwards cleanup and close by default.
    Init(DeviceInit, "WdfFdoInitSetFilter")->filter = true;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType)
{
    Init(DeviceInit, "WdfDeviceInitSetDeviceType")->deviceType = DeviceType;
}

// With 0x1 already set, passing 0x100 gives 0x101 if OrInValues is TRUE and 0x100 if it is FALSE.
VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics, BOOLEAN OrInValues)
{
    WDFDEVICE_INIT* init = Init(DeviceInit, "WdfDeviceInitSetCharacteristics");
    init->characteristics = OrInValues ? (init->characteristics | DeviceCharacteristics) : DeviceCharacteristics;
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    Init(DeviceInit, "WdfDeviceInitSetExclusive")->exclusive = IsExclusive;
}

// The I/O type matters only for devices that are not filters; WdfDeviceCreate turns it into the
// buffered or direct flag.
VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType)
{
    if (IoType <= WdfDeviceIoUndefined || IoType >= WdfDeviceIoMaximum)
        Violation("WdfDeviceInitSetIoType with an I/O type out of range");
    Init(DeviceInit, "WdfDeviceInitSetIoType")->ioType = IoType;
}

VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner)
{
    // The host's power manager drives every device directly: ownership changes nothing here.
    Init(DeviceInit, "WdfDeviceInitSetPowerPolicyOwnership");
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    WDFDEVICE_INIT* init = Init(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks");
    // A Size that differs from the structure's own shows that it was not set up by its init
    // routine. The structure is copied, so the caller's may be a local variable.
    if (PnpPowerEventCallbacks == nullptr || PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS))
        Violation("WdfDeviceInitSetPnpPowerEventCallbacks with callbacks that were not initialised");
    init->pnp = *PnpPowerEventCallbacks;
}

// A later call replaces the whole earlier configuration. Passing no attributes clears
// fileAttributesSet, and that flag, not the contents of fileAttributes, tells whether attributes
// apply.
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    WDFDEVICE_INIT* init = Init(DeviceInit, "WdfDeviceInitSetFileObjectConfig");
    if (FileObjectConfig == nullptr || FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG))
        Violation("WdfDeviceInitSetFileObjectConfig with a configuration that was not initialised");
    init->fileConfigSet = true;
    init->fileConfig = *FileObjectConfig;
    init->fileAttributesSet = FileObjectAttributes != nullptr;
    if (FileObjectAttributes != nullptr)
        init->fileAttributes = *FileObjectAttributes;
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    WDFDEVICE_INIT* init = Init(DeviceInit, "WdfDeviceInitSetRequestAttributes");
    init->requestAttributesSet = RequestAttributes != nullptr;
    if (RequestAttributes != nullptr)
        init->requestAttributes = *RequestAttributes;
}

// Registers one callback per major function; a second call for the same one replaces both the
// callback and its minor list. The minor codes are copied, and a count of zero leaves the list
// empty, which selects all minors.
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, PUCHAR MinorFunctions,
                                                     ULONG NumMinorFunctions)
{
    WDFDEVICE_INIT* init = Init(DeviceInit, "WdfDeviceInitAssignWdmIrpPreprocessCallback");
    if (EvtDeviceWdmIrpPreprocess == nullptr || MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        return STATUS_INVALID_PARAMETER;
    if (NumMinorFunctions != 0 && MinorFunctions == nullptr)
        return STATUS_INVALID_PARAMETER;
    Preprocess& preprocess = init->preprocess[MajorFunction];
    preprocess.callback = EvtDeviceWdmIrpPreprocess;
    preprocess.minors.assign(MinorFunctions, MinorFunctions + NumMinorFunctions);
    return STATUS_SUCCESS;
}

// ---- Device creation ----

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device)
{
    if (DeviceInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    WDFDEVICE_INIT* init = Init(*DeviceInit, "WdfDeviceCreate");
    // Reached when the driver kept another copy of the pointer and tries to create a second device
    // from the same init.
    if (init->created != nullptr)
        return STATUS_INVALID_DEVICE_STATE;

    PDEVICE_OBJECT self = nullptr;
    NTSTATUS status = IoCreateDevice(init->driver->wdm, sizeof(DeviceExtension), nullptr, init->deviceType,
                                     init->characteristics, init->exclusive, &self);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT attached = IoAttachDeviceToDeviceStack(self, init->pdo);
    // Nothing but the WDM device exists yet, so deleting it undoes everything.
    if (attached == nullptr)
    {
        IoDeleteDevice(self);
        return STATUS_NO_SUCH_DEVICE;
    }

    // The settings are copied into the device, so later dispatching reads them from there and not
    // from the init structure.
    auto* device = new FxDevice();
    device->driver = init->driver;
    device->self = self;
    device->attached = attached;
    device->pdo = init->pdo;
    device->filter = init->filter;
    device->pnp = init->pnp;
    device->fileConfigSet = init->fileConfigSet;
    device->fileConfig = init->fileConfig;
    device->fileAttributesSet = init->fileAttributesSet;
    device->fileAttributes = init->fileAttributes;
    device->requestAttributesSet = init->requestAttributesSet;
    device->requestAttributes = init->requestAttributes;
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        device->preprocess[major] = init->preprocess[major];

    // From here on DeviceFromWdm can map the WDM object to the framework device.
    auto* extension = static_cast<DeviceExtension*>(self->DeviceExtension);
    extension->magic = kExtensionMagic;
    extension->device = device;

    const ULONG transferFlags = DO_BUFFERED_IO | DO_DIRECT_IO;
    if (device->filter)
    {
        // A filter moves data the way the driver below it does.
        self->Flags |= attached->Flags & (transferFlags | DO_POWER_PAGABLE);
    }
    else
    {
        // WdfDeviceIoBufferedOrDirect is treated as buffered. Other types set neither flag.
        if (init->ioType == WdfDeviceIoDirect)
            self->Flags |= DO_DIRECT_IO;
        else if (init->ioType == WdfDeviceIoBuffered || init->ioType == WdfDeviceIoBufferedOrDirect)
            self->Flags |= DO_BUFFERED_IO;
        self->Flags |= DO_POWER_PAGABLE;
    }

    status = InitObject(device, DeviceAttributes, init->driver);
    if (NT_SUCCESS(status))
    {
        // The default I/O target and the two resource lists are made only after the device has
        // been initialised, since they refer to it as their device or parent.
        device->target = CreateDefaultTarget(device);
        auto* raw = new FxResourceList();
        auto* translated = new FxResourceList();
        InitObject(raw, nullptr, device);
        InitObject(translated, nullptr, device);
        device->rawResources = raw;
        device->translatedResources = translated;
    }
    if (!NT_SUCCESS(status))
    {
        // Detaches from the stack before the device is destroyed. Neither init->created nor the
        // driver's pointer has been changed, so the driver still holds its init structure.
        IoDetachDevice(attached);
        DestroyDevice(device);
        return status;
    }

    // Recording the device makes a repeated create fail, and clearing the driver's pointer turns
    // later setter calls into reported violations.
    init->created = device;
    *DeviceInit = nullptr;
    if (Device != nullptr)
        *Device = HandleOf<WDFDEVICE>(device);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceWdmDispatchPreprocessedIrp");
    // The preprocess callback skipped its stack location: take it back before the framework looks at the IRP.
    IoSetNextIrpStackLocation(Irp);
    // Enters DispatchCore and not DispatchIrp, which would select the same preprocess callback
    // again and loop.
    return DispatchCore(device, Irp);
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    return As<FxDevice>(Device, "WdfDeviceWdmGetDeviceObject")->self;
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device)
{
    return As<FxDevice>(Device, "WdfDeviceWdmGetAttachedDevice")->attached;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device)
{
    return As<FxDevice>(Device, "WdfDeviceWdmGetPhysicalDevice")->pdo;
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject)
{
    return HandleOf<WDFDEVICE>(DeviceFromWdm(DeviceObject));
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    return HandleOf<WDFDRIVER>(As<FxDevice>(Device, "WdfDeviceGetDriver")->driver);
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    return HandleOf<WDFIOTARGET>(As<FxDevice>(Device, "WdfDeviceGetIoTarget")->target);
}

// ---- Device interfaces ----

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceCreateDeviceInterface");
    if (InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Path separators are refused because the reference string becomes the last component of the
    // interface's symbolic link path.
    if (ReferenceString != nullptr)
        for (USHORT i = 0; i < ReferenceString->Length / sizeof(WCHAR); ++i)
            if (ReferenceString->Buffer[i] == u'\\' || ReferenceString->Buffer[i] == u'/')
                return STATUS_INVALID_PARAMETER;
    {
        // Asking again for the same class and reference succeeds without a second registration.
        // The braces release the lock before IoRegisterDeviceInterface is called.
        std::lock_guard<machine::HostMutex> guard(device->lock);
        for (const FxInterface& entry : device->interfaces)
            if (entry.guid == *InterfaceClassGUID && SameReference(entry, ReferenceString))
                return STATUS_SUCCESS;
    }
    FxInterface entry{};
    entry.guid = *InterfaceClassGUID;
    entry.hasReference = ReferenceString != nullptr && ReferenceString->Length != 0;
    if (entry.hasReference)
        entry.reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    UNICODE_STRING reference{};
    if (entry.hasReference)
    {
        // Borrows the characters held by entry.reference for the registration call. Lengths are in
        // bytes without a terminator, so a three-character reference has Length 6.
        reference.Buffer = entry.reference.data();
        reference.Length = USHORT(entry.reference.size() * sizeof(WCHAR));
        reference.MaximumLength = reference.Length;
    }
    const NTSTATUS status = IoRegisterDeviceInterface(device->pdo, InterfaceClassGUID,
                                                      entry.hasReference ? &reference : nullptr, &entry.symbolicLink);
    if (!NT_SUCCESS(status))
        return status;
    entry.enabled = false;
    // An interface created before the device starts is enabled by SetInterfaces on start; one
    // created later stays off until WdfDeviceSetDeviceInterfaceState turns it on.
    entry.autoEnable = !device->started;
    std::lock_guard<machine::HostMutex> guard(device->lock);
    // The list entry takes over the symbolic link buffer, which FxDevice::OnDestroy frees.
    device->interfaces.push_back(entry);
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                      PCUNICODE_STRING ReferenceString, BOOLEAN IsInterfaceEnabled)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceSetDeviceInterfaceState");
    UNICODE_STRING link{};
    {
        std::lock_guard<machine::HostMutex> guard(device->lock);
        for (FxInterface& entry : device->interfaces)
        {
            if (!(entry.guid == *InterfaceClassGUID) || !SameReference(entry, ReferenceString))
                continue;
            // An explicit request ends automatic enabling, even when the state does not change: an
            // interface disabled before start stays disabled.
            entry.autoEnable = false;
            // Both sides are reduced to bool because a BOOLEAN may hold any non-zero value for
            // true.
            if (bool(entry.enabled) == bool(IsInterfaceEnabled))
                return;
            entry.enabled = IsInterfaceEnabled != FALSE;
            link = entry.symbolicLink;
            break;
        }
    }
    // Buffer is still null if no interface matched, and the request is then ignored. The call is
    // made outside the lock, as in SetInterfaces.
    if (link.Buffer != nullptr)
        IoSetDeviceInterfaceState(&link, IsInterfaceEnabled);
}

// ---- Power and PnP state ----

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    return static_cast<POWER_ACTION>(As<FxDevice>(Device, "WdfDeviceGetSystemPowerAction")->systemAction.load());
}

VOID WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceSetDeviceState");
    if (DeviceState == nullptr || DeviceState->Size != sizeof(WDF_DEVICE_STATE))
        Violation("WdfDeviceSetDeviceState with a WDF_DEVICE_STATE that was not initialised");
    // The order of this array fixes the meaning of the pnpState indexes, and
    // WdfDeviceGetDeviceState reads them back in the same order; change both together.
    const WDF_TRI_STATE values[6] = {DeviceState->Disabled, DeviceState->DontDisplayInUI,
                                     DeviceState->Failed,   DeviceState->NotDisableable,
                                     DeviceState->Removed,  DeviceState->ResourcesChanged};
    std::lock_guard<machine::HostMutex> guard(device->lock);
    // WdfUseDefault means "leave as it is": setting only Failed changes pnpState[2] and keeps the
    // other five.
    for (int i = 0; i < 6; ++i)
        if (values[i] != WdfUseDefault)
            device->pnpState[i] = values[i];
}

VOID WdfDeviceGetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceGetDeviceState");
    if (DeviceState == nullptr || DeviceState->Size != sizeof(WDF_DEVICE_STATE))
        Violation("WdfDeviceGetDeviceState with a WDF_DEVICE_STATE that was not initialised");
    // Held across all six reads so that a concurrent update cannot leave a mix of old and new
    // values.
    std::lock_guard<machine::HostMutex> guard(device->lock);
    DeviceState->Disabled = device->pnpState[0];
    DeviceState->DontDisplayInUI = device->pnpState[1];
    DeviceState->Failed = device->pnpState[2];
    DeviceState->NotDisableable = device->pnpState[3];
    DeviceState->Removed = device->pnpState[4];
    DeviceState->ResourcesChanged = device->pnpState[5];
}

// ---- Registry and resources ----

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key)
{
    FxDevice* device = As<FxDevice>(Device, "WdfDeviceOpenRegistryKey");
    if (Key == nullptr)
        return STATUS_INVALID_PARAMETER;
    *Key = nullptr;
    HANDLE handle = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(device->pdo, DeviceInstanceKeyType, DesiredAccess, &handle);
    if (!NT_SUCCESS(status))
        return status;
    auto* key = new FxRegistryKey();
    key->handle = handle;
    // The key hangs below the parent named in the attributes, or below the device if there is
    // none.
    FxObject* parent = KeyAttributes != nullptr && KeyAttributes->ParentObject != nullptr
                           ? Resolve(KeyAttributes->ParentObject, "WdfDeviceOpenRegistryKey")
                           : static_cast<FxObject*>(device);
    status = InitObject(key, KeyAttributes, parent);
    if (!NT_SUCCESS(status))
    {
        // The key object already holds the handle and closes it in OnDestroy, so there is no
        // separate ZwClose here.
        DeleteTree(key);
        return status;
    }
    *Key = HandleOf<WDFKEY>(key);
    return STATUS_SUCCESS;
}

HANDLE WdfRegistryWdmGetHandle(WDFKEY Key)
{
    return As<FxRegistryKey>(Key, "WdfRegistryWdmGetHandle")->handle;
}

VOID WdfRegistryClose(WDFKEY Key)
{
    DeleteTree(As<FxRegistryKey>(Key, "WdfRegistryClose"));
}

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List)
{
    // Called for its handle check alone; the count is zero because these lists hold no
    // descriptors.
    As<FxResourceList>(List, "WdfCmResourceListGetCount");
    return 0;
}

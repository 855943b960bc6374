// Driver entry and device add: the framework driver, one framework device per reader, and the device context that
// holds every subsystem's per-device state.
#include "core/driver.h"

#include "chip/chip_settings.h"
#include "core/config.h"
#include "core/device_pnp.h"
#include "core/file_objects.h"
#include "core/host_commands.h"
#include "core/io_routing.h"
#include "core/util.h"
#include "pcsc/pcsc.h"

namespace
{

// Windows 8 and later serve no-execute non-paged pool to drivers that ask for it.
bool SupportsNoExecutePool()
{
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!NT_SUCCESS(RtlGetVersion(&version)))
    {
        version.dwMajorVersion = 5;
        version.dwMinorVersion = 0;
    }
    return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    if (SupportsNoExecutePool())
        ExInitializeDriverRuntime(DrvRtPoolNxOptIn);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DRV_EvtDeviceAdd);
    config.EvtDriverUnload = DRV_EvtDriverUnload;
    config.DriverPoolTag = DRV_DRIVER_POOL_TAG;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = DRV_EvtDriverCleanup;

    WDFDRIVER driver = nullptr;
    const NTSTATUS status = WdfDriverCreate(driverObject, registryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status))
        return status;

    UNICODE_STRING path;
    RtlInitUnicodeString(&path, WdfDriverGetRegistryPath(driver));
    DRV_SetServiceRegistryPath(&path);
    return STATUS_SUCCESS;
}

VOID DRV_EvtDriverUnload(WDFDRIVER driver) {}

VOID DRV_EvtDriverCleanup(WDFOBJECT driver) {}

VOID DRV_InitIoTracking(PDEVICE_CONTEXT device)
{
    device->inFlightCount = 0;
    WriteUCharNoFence(&device->stopping, 0);
    KeInitializeEvent(&device->drainEvent, NotificationEvent, FALSE);
}

NTSTATUS DRV_EvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit)
{
    PDRIVER_OBJECT driverObject = WdfDriverWdmGetDriverObject(driver);

    const LONG osVersionCode = UTIL_GetOsVersionCode();
    if (osVersionCode == UTIL_OS_OLDER)
        return STATUS_NOT_SUPPORTED;

    WdfFdoInitSetFilter(deviceInit);
    WdfDeviceInitSetDeviceType(deviceInit, FILE_DEVICE_SMARTCARD);
    WdfDeviceInitSetIoType(deviceInit, WdfDeviceIoDirect);

    NTSTATUS status = WdfDeviceInitAssignWdmIrpPreprocessCallback(deviceInit, DRV_EvtDeviceWdmIrpPreprocess,
                                                                  IRP_MJ_SYSTEM_CONTROL, nullptr, 0);
    if (!NT_SUCCESS(status))
        return status;

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = DRV_EvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = DRV_EvtDeviceD0Exit;
    pnpPower.EvtDeviceD0ExitPreInterruptsDisabled = DRV_EvtDeviceD0ExitPreInterruptsDisabled;
    pnpPower.EvtDevicePrepareHardware = DRV_EvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = DRV_EvtDeviceReleaseHardware;
    pnpPower.EvtDeviceSurpriseRemoval = DRV_EvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnpPower);

    // The stack below owns FsContext (the lower driver stores the opening process there), so the framework must
    // keep its own file-object records; control handles may come without one.
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, DRV_EvtDeviceFileCreate, DRV_EvtFileClose, DRV_EvtFileCleanup);
    fileConfig.AutoForwardCleanupClose = WdfFalse;
    fileConfig.FileObjectClass =
        static_cast<WDF_FILEOBJECT_CLASS>(WdfFileObjectWdfCannotUseFsContexts | WdfFileObjectCanBeOptional);
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_OBJECT_CONTEXT);
    WdfDeviceInitSetFileObjectConfig(deviceInit, &fileConfig, &fileAttributes);

    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DEVICE_CONTEXT);
    deviceAttributes.EvtCleanupCallback = DRV_EvtDeviceCleanup;
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&deviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status))
        return status;

    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    RtlZeroMemory(context, sizeof *context);
    context->device = device;
    context->lowerTarget = WdfDeviceGetIoTarget(device);
    context->deviceObject = WdfDeviceWdmGetDeviceObject(device);
    context->physicalDevice = WdfDeviceWdmGetPhysicalDevice(device);
    context->attachedDevice = WdfDeviceWdmGetAttachedDevice(device);
    context->driverObject = driverObject;

    // The smart-card library completes its IRPs through a stack location of its own below ours.
    context->deviceObject->StackSize++;

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = DRV_EvtIoDeviceControl;
    queueConfig.EvtIoWrite = DRV_EvtIoWrite;
    queueConfig.EvtIoRead = DRV_EvtIoRead;
    queueConfig.EvtIoStop = DRV_EvtIoStop;
    WDFQUEUE queue = nullptr;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status))
        return status;
    context->defaultQueue = queue;

    context->unitNumber = DRV_UNIT_NUMBER_UNKNOWN;
    context->osVersionCode = osVersionCode;
    WriteUCharNoFence(&context->pcsc.smartcardMode, 1);
    WriteUCharNoFence(&context->proximity.proximityMode, osVersionCode == UTIL_OS_WIN8_OR_LATER ? 1 : 0);

    DRV_InitIoTracking(context);
    DRV_AcquireIoReference(context); // the device's own reference, dropped only by the drain at cleanup

    KeInitializeEvent(&context->power.workerWakeEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&context->removalEvent, NotificationEvent, FALSE);
    ESC_InitWaits(context);
    KeInitializeEvent(&context->power.senseEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&context->power.resumeEvent, SynchronizationEvent, FALSE);
    ExInitializeFastMutex(&context->deviceMutex);
    ExInitializeFastMutex(&context->vosk.voskLogMutex);
    KeInitializeTimer(&context->vosk.voskTimer);

    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = device;
    status = WdfWaitLockCreate(&lockAttributes, &context->commandWaitLock);
    if (!NT_SUCCESS(status))
        return status;
    status = WdfWaitLockCreate(&lockAttributes, &context->cycleWaitLock);
    if (!NT_SUCCESS(status))
        return status;

    // Without its tuning values or card options the device still runs, only without the PC/SC personality.
    CFG_ReadTimeouts(context);
    if (ReadUCharNoFence(&context->pcsc.smartcardMode) && !NT_SUCCESS(CFG_ReadTuningValues(context)))
        WriteUCharNoFence(&context->pcsc.smartcardMode, 0);
    if (ReadUCharNoFence(&context->pcsc.smartcardMode) && !NT_SUCCESS(CFG_ReadCardOptions(context)))
        WriteUCharNoFence(&context->pcsc.smartcardMode, 0);
    CHIP_InitSettings(context);
    PASS_MakeDeviceId(context);
    DRV_ResetReaderState(context);
    return STATUS_SUCCESS;
}

VOID DRV_RestartQueueIfStopped(WDFQUEUE queue)
{
    if (queue == nullptr)
        return;
    const WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(queue, nullptr, nullptr);
    if (WDF_IO_QUEUE_STOPPED(state))
        WdfIoQueueStart(queue);
}

NTSTATUS DRV_EvtDeviceWdmIrpPreprocess(WDFDEVICE device, PIRP irp)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    const bool change = minor == IRP_MN_CHANGE_SINGLE_INSTANCE || minor == IRP_MN_CHANGE_SINGLE_ITEM;
    DRV_RestartQueueIfStopped(context->defaultQueue);
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
    if (change)
        context->power.senseRefresh = 1; // the next sense refresh reads the lower driver's status again
    return status;
}

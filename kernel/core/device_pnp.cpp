// The device's life with the lower driver: prepare hardware brings the reader and every subsystem up, the power
// callbacks take the reader into and out of low power (keeping the sense state apart from the others), and
// release, surprise removal and cleanup take the device down.
#include "core/device_pnp.h"

#include "chip/chip_commands.h"
#include "chip/chip_lower.h"
#include "chip/chip_settings.h"
#include "core/client_records.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/io_routing.h"
#include "core/worker.h"
#include "core/worker_power.h"
#include "pcsc/pcsc.h"
#include "pcsc/pcsc_session.h"
#include "proximity/proximity.h"
#include "vosk/vosk.h"

namespace
{

constexpr ULONG PROXIMITY_SETTINGS_UNREAD = 0xFFFFFFFFu;
constexpr ULONG PROXIMITY_SWITCHED_OFF = 0x20u;
constexpr UCHAR COMMAND_TYPE_AT_START = 2;
constexpr UCHAR DESCRIPTOR_DEVICE = 0;
constexpr USHORT CHIP_ID_ALWAYS_SCALED = 6;
constexpr USHORT SHORT_VERSION_FIRST = 0x101;
constexpr USHORT SHORT_VERSION_LAST = 0x199;

BOOLEAN ProximityActive(const DEVICE_CONTEXT* device)
{
    return ReadUCharNoFence(&device->proximity.proximityMode) && !ReadUCharNoFence(&device->proximity.proximityOff);
}

BOOLEAN IsSenseState(const DEVICE_CONTEXT* device, WDF_POWER_DEVICE_STATE state)
{
    return static_cast<ULONG>(state) == device->power.sensePowerState;
}

NTSTATUS GiveUp(PDEVICE_CONTEXT device, NTSTATUS status)
{
    DRV_ReleaseIoReference(device);
    return status;
}

VOID ReadFirmwareIdentity(PDEVICE_CONTEXT device)
{
    UCHAR chosen = 0;
    if (NT_SUCCESS(CHIP_SelectCommandType(device, COMMAND_TYPE_AT_START, &chosen)))
        device->firmware.commandTypeAnswer = chosen;
    CHIP_GetFirmwareVersion(device, CHIP_VERSION_SELECTOR_CHIP_ID, &device->firmware.chipId);
    CHIP_GetFirmwareVersionPlain(device, &device->firmware.firmwareVersion);
    device->firmware.normalizedFirmware =
        DRV_NormalizeFirmwareVersion(device->firmware.chipId, device->firmware.firmwareVersion);
}

// The framework closes the default I/O target before the device's cleanup stops the polling thread, so the
// thread's private handle is closed while the lower driver can still be reached.
VOID ClosePrivateLowerHandle(PDEVICE_CONTEXT device)
{
    PWORKER_STATE worker = &device->worker;
    if (!worker->lowerHandleOpen)
        return;
    if (NT_SUCCESS(CHIP_SendLowerCreateClose(device, &worker->lowerHandle.fileObject, FALSE)))
        worker->lowerHandleOpen = 0;
}

// What release of the hardware and surprise removal share: the device is gone for every later request.
VOID MarkGone(PDEVICE_CONTEXT device, BOOLEAN completeTracking, NTSTATUS proximityStatus)
{
    WriteUCharNoFence(&device->gone, 1);
    WRK_RaiseErrorLevel(device, WRK_ERROR_REMOVED, TRUE);
    KeSetEvent(&device->removalEvent, IO_NO_INCREMENT, FALSE);
    if (ReadUCharNoFence(&device->pcsc.smartcardMode))
    {
        if (completeTracking)
            PCSC_ResetTrackingState(device);
        PCSC_DisableReaderInterface(device);
    }
    NFP_DisableInterface(device);
    NFP_CancelPending(device, proximityStatus);
}

} // namespace

LONG DRV_NormalizeFirmwareVersion(USHORT chipId, USHORT firmwareVersion)
{
    // Older chips report their version in a short form, one hexadecimal digit less.
    const bool shortForm = chipId >= CHIP_ID_ALWAYS_SCALED ||
                           (firmwareVersion >= SHORT_VERSION_FIRST && firmwareVersion <= SHORT_VERSION_LAST);
    return shortForm ? static_cast<LONG>(firmwareVersion) * 16 : static_cast<LONG>(firmwareVersion);
}

NTSTATUS DRV_EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated)
{
    return DRV_PrepareHardware(DRV_GetDeviceContext(device));
}

NTSTATUS DRV_PrepareHardware(PDEVICE_CONTEXT context)
{
    NTSTATUS status = DRV_AcquireIoReference(context);
    if (!NT_SUCCESS(status))
        return GiveUp(context, status);
    // The threads of an earlier start outlive its release of the hardware: they end before anything of this start
    // is set up, so none of them reads the LLCP stack or the worker's state while they are made anew.
    if (context->worker.pollingThread != nullptr)
        WRK_StopThreads(context);
    WriteUCharNoFence(&context->gone, 0);
    // Release of the hardware also comes before a restart of the device (a rebalance), not only before its
    // removal: the removed level belongs to that earlier start, or the device would refuse every request for good.
    DRV_AcquireDeviceMutex(context);
    WriteULongNoFence(&context->power.errorLevel, WRK_ERROR_HEALTHY);
    DRV_ReleaseDeviceMutex(context);

    ULONG unit = 0;
    status = CHIP_SendLowerIoctl(context, LOWER_IOCTL_GET_UNIT_NUMBER, nullptr, 0, &unit, sizeof unit, nullptr);
    if (!NT_SUCCESS(status))
        return GiveUp(context, status);
    context->unitNumber = unit;
    status = CHIP_QueryReaderType(context);
    if (!NT_SUCCESS(status))
        return GiveUp(context, status);
    CHIP_QueryReaderCode(context);
    CHIP_GetProductName(context, context->identity.productName, sizeof context->identity.productName,
                        &context->identity.productNameLength);
    CHIP_QueryReaderDescriptor(context, DESCRIPTOR_DEVICE, context->identity.readerDescriptor,
                               sizeof context->identity.readerDescriptor, nullptr);

    if (ReadUCharNoFence(&context->pcsc.smartcardMode) && CFG_ReadSmartcardDisable(context))
        WriteUCharNoFence(&context->pcsc.smartcardMode, 0);
    NFP_ReadDisableSetting(context);
    P2P_ReadModeSetting(context);
    P2P_ReadLinkSettings(context);
    context->proximity.proximitySettings = PROXIMITY_SETTINGS_UNREAD;
    NFP_ReadSettings(context, TRUE);
    if (context->proximity.proximitySettings & PROXIMITY_SWITCHED_OFF)
        WriteUCharNoFence(&context->proximity.proximityOff, 1);
    context->proximity.peerArrivalCount = 0;
    VOSK_ReadOptionFlag(context);
    NFP_ReadFeatureFlags(context);

    if (ReadUCharNoFence(&context->pcsc.smartcardMode))
        PCSC_EnableReaderInterface(context);
    else
        PCSC_DisableReaderInterface(context);
    if (ProximityActive(context))
    {
        NFP_RegisterInterface(context);
        NFP_Start(context);
    }

    status = ESC_CreateLlcpStack(context);
    if (!NT_SUCCESS(status))
    {
        ESC_FreeLlcpStack(context);
        return GiveUp(context, status);
    }
    status = WRK_StartThreads(context);
    if (!NT_SUCCESS(status))
        return GiveUp(context, status);

    if (context->firmware.firmwareVersion == 0)
        ReadFirmwareIdentity(context);
    CHIP_QuerySenseConfig(context, &context->power.senseSupported, &context->power.senseIdleMs,
                          &context->power.sensePowerState);
    if (ReadUCharNoFence(&context->pcsc.smartcardMode) || ProximityActive(context))
    {
        CHIP_SetSenseMode(context, TRUE, FALSE);
        if (!context->power.senseSupported)
            CHIP_SetSensePeriod(context, FALSE, 0);
    }
    CHIP_RefreshSenseStatus(context, TRUE);
    if (ReadUCharNoFence(&context->pcsc.smartcardMode))
    {
        CFG_ReadPollingIntervals(context);
        PCSC_InitSmartcard(context);
        PCSC_SetInitialCardState(context);
    }

    WriteUCharNoFence(&context->worker.startupRequested, 1);
    WRK_WakeThread(context);
    DRV_ReleaseIoReference(context);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    DRV_AcquireIoReference(context);
    WriteUCharNoFence(&context->power.poweredDown, 0);
    if (IsSenseState(context, previousState))
        WRK_ResumeFromPowerDown(context);
    else
    {
        WriteUCharNoFence(&context->power.powered, 1);
        // The polling thread may be resetting the same state for a rising error level.
        DRV_AcquireDeviceMutex(context);
        DRV_ResetReaderState(context);
        DRV_ReleaseDeviceMutex(context);
        if (!ReadUCharNoFence(&context->power.startupDone))
        {
            WriteUCharNoFence(&context->worker.startupRequested, 1);
            WRK_WakeThread(context);
        }
        WRK_StampActivity(context);
    }
    DRV_ReleaseIoReference(context);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    DRV_AcquireIoReference(context);
    const BOOLEAN sensing = IsSenseState(context, targetState);
    PCSC_SetClientsCardLost(context, 0);

    WdfWaitLockAcquire(context->cycleWaitLock, nullptr);
    DRV_AcquireDeviceMutex(context);
    // After the sense state every setting is sent again in case the chip lost it; after any other state the reader
    // starts from the defaults.
    if (sensing)
        CHIP_ForgetAppliedSettings(context);
    else
        CHIP_InitSettings(context);
    VOSK_CancelAll(context, FALSE);
    PCSC_ResetCardState(context);
    PCSC_EndReaderHolds(context);
    DRV_ReleaseDeviceMutex(context);
    WdfWaitLockRelease(context->cycleWaitLock);

    if (sensing)
        WRK_PreparePowerDown(context);
    WriteUCharNoFence(&context->power.poweredDown, 1);
    DRV_ReleaseIoReference(context);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    DRV_AcquireIoReference(context);
    // A reader that leaves the sense state behind comes back as new and runs its start-up sequence again.
    if (!IsSenseState(context, targetState))
        WriteUCharNoFence(&context->power.startupDone, 0);
    DRV_ReleaseIoReference(context);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    DRV_AcquireIoReference(context);
    MarkGone(context, TRUE, STATUS_DELETE_PENDING);
    ClosePrivateLowerHandle(context);
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.Removed = WdfTrue;
    WdfDeviceSetDeviceState(device, &state);
    DRV_ReleaseIoReference(context);
    return STATUS_SUCCESS;
}

VOID DRV_EvtDeviceSurpriseRemoval(WDFDEVICE device)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    DRV_AcquireIoReference(context);
    // A pending card-tracking request is left to the release of the hardware that follows.
    MarkGone(context, FALSE, STATUS_CANCELLED);
    DRV_ReleaseIoReference(context);
}

VOID DRV_EvtDeviceCleanup(WDFOBJECT device)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(static_cast<WDFDEVICE>(device));
    WRK_StopThreads(context);
    DRV_WaitForIoDrain(context);
    // Not only while the smart-card mode is on: a later start may have switched it off with the library still
    // bound from an earlier one.
    PCSC_ExitSmartcard(context);
    DRV_FreeAllClients(context);
}

VOID DRV_ResetReaderState(PDEVICE_CONTEXT device)
{
    // Whatever the reader was reset from, its field is off afterwards.
    device->chip.rfOn = 0;
    CHIP_ForgetAppliedSettings(device);
    RtlZeroMemory(device->power.lastPollingParameters, sizeof device->power.lastPollingParameters);
    device->power.lastPollingFlags = 0;
}

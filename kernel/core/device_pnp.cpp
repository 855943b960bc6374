// The device's life with the lower driver. Start reads the unit number; power transitions keep the powered-down
// mark that the chip transaction synchronises on; removal marks the device gone so the chip layer refuses work.
#include "core/device_pnp.h"

#include "core/chip_lower.h"
#include "core/client_records.h"
#include "core/io_routing.h"
#include "core/worker_power.h"

NTSTATUS DRV_EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    DRV_AcquireIoReference(context);
    context->gone = 0;
    ULONG unit = DRV_UNIT_NUMBER_UNKNOWN;
    if (NT_SUCCESS(CHIP_SendLowerIoctl(context, LOWER_IOCTL_GET_UNIT_NUMBER, nullptr, 0, &unit, sizeof unit, nullptr)))
        context->unitNumber = unit;
    DRV_ReleaseIoReference(context);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    context->gone = 1;
    WRK_RaiseErrorLevel(context, WRK_ERROR_REMOVED, TRUE);
    KeSetEvent(&context->removalEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    context->poweredDown = 0;
    context->powered = 1;
    DRV_ResetReaderState(context);
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    context->powered = 0;
    context->poweredDown = 1;
    return STATUS_SUCCESS;
}

NTSTATUS DRV_EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState)
{
    return STATUS_SUCCESS;
}

VOID DRV_EvtDeviceSurpriseRemoval(WDFDEVICE device)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    context->gone = 1;
    WRK_RaiseErrorLevel(context, WRK_ERROR_REMOVED, TRUE);
    KeSetEvent(&context->removalEvent, IO_NO_INCREMENT, FALSE);
}

VOID DRV_EvtDeviceCleanup(WDFOBJECT device)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(static_cast<WDFDEVICE>(device));
    DRV_WaitForIoDrain(context);
    DRV_FreeAllClients(context);
}

VOID DRV_ResetReaderState(PDEVICE_CONTEXT device)
{
    device->rfOn = 0;
    device->rfOnRefused = 0;
}

#include "core/worker_power.h"

#include "core/device_mutex.h"
#include "core/device_pnp.h"

NTSTATUS WRK_RaiseErrorLevel(PDEVICE_CONTEXT device, ULONG level, BOOLEAN takeMutex)
{
    if (level == WRK_ERROR_HEALTHY)
        return STATUS_SUCCESS;
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    const ULONG old = device->errorLevel;
    if (level > old)
        device->errorLevel = level;
    const ULONG now = device->errorLevel;
    // A reader that is not ready has lost whatever state the driver had set up in it.
    if (now == WRK_ERROR_POLL_STATE || now == WRK_ERROR_NOT_READY)
        DRV_ResetReaderState(device);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    if (now != old)
        KeSetEvent(&device->workerWakeEvent, IO_NO_INCREMENT, FALSE);
    return now == WRK_ERROR_REMOVED ? STATUS_DELETE_PENDING : STATUS_DEVICE_NOT_READY;
}

NTSTATUS WRK_GetErrorStatus(PDEVICE_CONTEXT device)
{
    switch (device->errorLevel)
    {
        case WRK_ERROR_HEALTHY: return STATUS_SUCCESS;
        case WRK_ERROR_REMOVED: return STATUS_DELETE_PENDING;
        default: return STATUS_DEVICE_NOT_READY;
    }
}

NTSTATUS WRK_BuildPollingParameters(PDEVICE_CONTEXT device, PUCHAR block, BOOLEAN wake)
{
    return STATUS_INVALID_PARAMETER;
}

BOOLEAN WRK_PollingParametersChanged(PDEVICE_CONTEXT device)
{
    return FALSE;
}

NTSTATUS WRK_PreparePowerDown(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

NTSTATUS WRK_ResumeFromPowerDown(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

POWER_ACTION WRK_GetPowerAction(PDEVICE_CONTEXT device)
{
    return WdfDeviceGetSystemPowerAction(device->device);
}

BOOLEAN WRK_WaitForLowerSense(PDEVICE_CONTEXT device, BOOLEAN listen)
{
    return FALSE;
}

NTSTATUS WRK_RunStartupSequence(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

#include "core/device_mutex.h"

VOID DRV_AcquireDeviceMutex(PDEVICE_CONTEXT device)
{
    ExAcquireFastMutex(&device->deviceMutex);
}

VOID DRV_ReleaseDeviceMutex(PDEVICE_CONTEXT device)
{
    ExReleaseFastMutex(&device->deviceMutex);
}

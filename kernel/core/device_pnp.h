// Device start, power and removal.
#pragma once

#include "core/device_context.h"

NTSTATUS DRV_EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST resourcesRaw, WDFCMRESLIST resourcesTranslated);
NTSTATUS DRV_EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
NTSTATUS DRV_EvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
NTSTATUS DRV_EvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
NTSTATUS DRV_EvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
VOID DRV_EvtDeviceSurpriseRemoval(WDFDEVICE device);
VOID DRV_EvtDeviceCleanup(WDFOBJECT device);

// Forgets what the driver knows of the reader's state, so that the next use sets it up again.
VOID DRV_ResetReaderState(PDEVICE_CONTEXT device);

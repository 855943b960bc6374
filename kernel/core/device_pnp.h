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

// Brings the reader up: identity from the lower driver, settings of every subsystem, interfaces, threads, chip
// set-up, the smart-card library. Fails only when the unit number, the device flags, the LLCP stack or the threads
// cannot be had.
NTSTATUS DRV_PrepareHardware(PDEVICE_CONTEXT device);

// Forgets what the driver knows of the reader's state, so that the next use sets it up again.
VOID DRV_ResetReaderState(PDEVICE_CONTEXT device);

// The firmware version on one scale for every chip: chips from identifier 6 on, and older ones that report a
// version from 0x101 to 0x199, count it sixteen times.
LONG DRV_NormalizeFirmwareVersion(USHORT chipId, USHORT firmwareVersion);

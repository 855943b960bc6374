// Driver entry, device add and the framework callbacks registered there.
#pragma once

#include "core/device_context.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

VOID DRV_EvtDriverUnload(WDFDRIVER driver);
VOID DRV_EvtDriverCleanup(WDFOBJECT driver);
NTSTATUS DRV_EvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
NTSTATUS DRV_EvtDeviceWdmIrpPreprocess(WDFDEVICE device, PIRP irp);
VOID DRV_RestartQueueIfStopped(WDFQUEUE queue);
VOID DRV_InitIoTracking(PDEVICE_CONTEXT device);

// File objects of the device: control handles ("\+ioctl") and client handles.
#pragma once

#include "core/device_context.h"

VOID DRV_EvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
VOID DRV_EvtFileClose(WDFFILEOBJECT fileObject);

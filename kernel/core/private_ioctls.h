// The private I/O-control set of the reader's handles: client codes, served after admission on a handle with a
// client record, and control codes, served on a control handle.
#pragma once

#include "core/device_context.h"

// What IOCTL_RW_GET_VERSION answers for selector 0.
#define DRV_DRIVER_VERSION 0x01010D01u

// TRUE when the client code has a handler (codes that admission carries out itself have none).
BOOLEAN DRV_HasClientHandler(ULONG code);
NTSTATUS DRV_DispatchClientIoctl(PDEVICE_CONTEXT device, WDFREQUEST request, PCLIENT_RECORD client, ULONG code);
// The client reset's own work before its handler runs: the client becomes a host client.
VOID DRV_PrepareClientReset(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// A code of a control handle; STATUS_INVALID_PARAMETER for a code outside the control set.
NTSTATUS DRV_DispatchControlIoctl(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code);

// Request routing, the in-flight count and forwarding to the lower driver.
#pragma once

#include "core/device_context.h"

// In-flight references: every request path and callback takes one on entry and drops it on every exit.
NTSTATUS DRV_AcquireIoReference(PDEVICE_CONTEXT device);
VOID DRV_ReleaseIoReference(PDEVICE_CONTEXT device);
NTSTATUS DRV_WaitForIoDrain(PDEVICE_CONTEXT device);

// Forwarding of a framework request to the lower driver, unchanged. Synchronous forwarding waits and returns the
// lower driver's status; send-and-forget leaves completion to the lower driver.
NTSTATUS DRV_ForwardRequest(PDEVICE_CONTEXT device, WDFREQUEST request, BOOLEAN synchronous);
NTSTATUS DRV_ForwardSendAndForget(PDEVICE_CONTEXT device, WDFREQUEST request);
NTSTATUS DRV_ForwardSynchronous(PDEVICE_CONTEXT device, WDFREQUEST request);

// The router: device controls by code family and kind of handle; reads and writes to an ordinary client's data
// channel. Every request is completed here or handed to a handler that keeps it.
NTSTATUS DRV_DispatchDeviceControl(PDEVICE_CONTEXT device, WDFREQUEST request, ULONG code);
NTSTATUS DRV_DispatchRead(PDEVICE_CONTEXT device, WDFREQUEST request);
NTSTATUS DRV_DispatchWrite(PDEVICE_CONTEXT device, WDFREQUEST request);

// The smart-card client's requests go to the smart-card library in the device's extra stack location.
NTSTATUS DRV_ForwardToSmartcardLibrary(PDEVICE_CONTEXT device, WDFREQUEST request);
NTSTATUS DRV_SmartcardIrpCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);

// Completion helpers. DRV_CompleteRequestWithInfo refuses a missing request with STATUS_INVALID_PARAMETER.
NTSTATUS DRV_CompleteRequestWithInfo(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
NTSTATUS DRV_CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);

// The owner of a request's handle: the process that opened it, or null for a control handle.
PFILE_OBJECT DRV_GetRequestFileObject(WDFREQUEST request);
PVOID DRV_GetRequestFsContext(WDFREQUEST request);
PVOID DRV_GetFileFsContext(PFILE_OBJECT fileObject);

// Queue callbacks of the default queue.
VOID DRV_EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code);
VOID DRV_EvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length);
VOID DRV_EvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length);
VOID DRV_EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags);

// Vendor control codes of the lower driver, passed down unchanged whatever the handle.
constexpr bool DRV_IsVendorCode(ULONG code)
{
    const ULONG deviceType = code >> 16;
    const ULONG function = (code >> 2) & 0xFFF;
    return deviceType == FILE_DEVICE_UNKNOWN && function >= 0xA00 && function <= 0xAFF;
}

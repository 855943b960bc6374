#include "core/io_routing.h"

NTSTATUS DRV_AcquireIoReference(PDEVICE_CONTEXT device)
{
    InterlockedIncrement(&device->inFlightCount);
    return device->stopping ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
}

VOID DRV_ReleaseIoReference(PDEVICE_CONTEXT device)
{
    if (device->inFlightCount == 0)
        return;
    if (InterlockedDecrement(&device->inFlightCount) == 0)
        KeSetEvent(&device->drainEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS DRV_WaitForIoDrain(PDEVICE_CONTEXT device)
{
    device->stopping = 1;
    DRV_ReleaseIoReference(device);
    return KeWaitForSingleObject(&device->drainEvent, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS DRV_SendLowerRequest(PDEVICE_CONTEXT device, PIO_STACK_LOCATION location, BOOLEAN synchronous)
{
    // Every caller waits for the lower driver's answer; a request made here has nobody to complete it later, so
    // it is always sent synchronously.
    UNREFERENCED_PARAMETER(synchronous);
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, device->lowerTarget, &request);
    if (!NT_SUCCESS(status))
        return status;
    WdfRequestWdmFormatUsingStackLocation(request, location);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // TRUE only says the request was sent: the lower driver's verdict is its status.
    WdfRequestSend(request, device->lowerTarget, &options);
    status = WdfRequestGetStatus(request);
    WdfObjectDelete(request);
    return status;
}

NTSTATUS DRV_ForwardRequest(PDEVICE_CONTEXT device, WDFREQUEST request, BOOLEAN synchronous)
{
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, synchronous ? WDF_REQUEST_SEND_OPTION_SYNCHRONOUS
                                                        : WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (WdfRequestSend(request, device->lowerTarget, &options))
        return synchronous ? WdfRequestGetStatus(request) : STATUS_SUCCESS;
    const NTSTATUS status = WdfRequestGetStatus(request);
    if (!synchronous)
        WdfRequestComplete(request, status);
    return status;
}

NTSTATUS DRV_ForwardSendAndForget(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    return DRV_ForwardRequest(device, request, FALSE);
}

NTSTATUS DRV_ForwardSynchronous(PDEVICE_CONTEXT device, WDFREQUEST request)
{
    return DRV_ForwardRequest(device, request, TRUE);
}

VOID DRV_EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code)
{
    PDEVICE_CONTEXT device = DRV_GetDeviceContext(WdfIoQueueGetDevice(queue));
    if (DRV_IsVendorCode(code))
    {
        DRV_ForwardSendAndForget(device, request);
        return;
    }
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

VOID DRV_EvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

VOID DRV_EvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

VOID DRV_EvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags)
{
    if (actionFlags & WdfRequestStopActionSuspend)
        WdfRequestStopAcknowledge(request, FALSE);
    else if (actionFlags & WdfRequestStopActionPurge)
        WdfRequestCancelSentRequest(request);
}

// Creates and closes. A control handle stays in this driver; every other create and close reaches the lower
// driver, whose create leaves the opening process in the file object's FsContext.
#include "core/file_objects.h"

#include "core/io_routing.h"

namespace
{

bool IsControlHandleName(PCUNICODE_STRING name)
{
    static const WCHAR controlName[] = u"\\+ioctl";
    constexpr USHORT controlLength = sizeof controlName - sizeof(WCHAR);
    if (name == nullptr || name->Buffer == nullptr || name->Length == 0)
        return false;
    USHORT length = 0;
    while (length < name->MaximumLength / sizeof(WCHAR) && length * sizeof(WCHAR) < name->Length &&
           name->Buffer[length] != 0)
        ++length;
    return length * sizeof(WCHAR) == controlLength && RtlEqualMemory(name->Buffer, controlName, controlLength);
}

} // namespace

VOID DRV_EvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject)
{
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(device);
    PFILE_OBJECT wdmFile = WdfFileObjectWdmGetFileObject(fileObject);
    if (wdmFile != nullptr && IsControlHandleName(&wdmFile->FileName))
    {
        wdmFile->FsContext = nullptr;
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    }
    WdfRequestComplete(request, DRV_ForwardSynchronous(context, request));
}

VOID DRV_EvtFileClose(WDFFILEOBJECT fileObject)
{
    PFILE_OBJECT wdmFile = WdfFileObjectWdmGetFileObject(fileObject);
    if (wdmFile == nullptr || wdmFile->FsContext == nullptr)
        return; // a control handle: its create never went down
    PDEVICE_CONTEXT context = DRV_GetDeviceContext(WdfFileObjectGetDevice(fileObject));
    IO_STACK_LOCATION location;
    RtlZeroMemory(&location, sizeof location);
    location.MajorFunction = IRP_MJ_CLOSE;
    location.FileObject = wdmFile;
    DRV_SendLowerRequest(context, &location, TRUE);
}

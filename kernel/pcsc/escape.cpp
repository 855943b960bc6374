// The escape command set: the reader's vendor command channel.
#include "pcsc/pcsc.h"

#include "proximity/llcp.h"

NTSTATUS ESC_Dispatch(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client)
{
    // The escape command set is not served yet.
    if (request != nullptr && request->bytesReturned != nullptr)
        *request->bytesReturned = 0;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ESC_HandleVendorIoctl(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG code, PESCAPE_REQUEST request,
                               PCLIENT_RECORD client)
{
    // The vendor I/O controls come with the escape command set.
    if (request != nullptr && request->bytesReturned != nullptr)
        *request->bytesReturned = 0;
    return STATUS_NOT_SUPPORTED;
}

ULONG64 ESC_ClassifyIoctl(PDEVICE_CONTEXT device, PTARGET_INFO card, ULONG code, PESCAPE_REQUEST request)
{
    // The requests that may run while proximity entries are enabled: the driver identifier and reader
    // information escapes.
    constexpr ULONG kDriverIdentifierCode = 0x312004;
    constexpr UCHAR kReaderInfoClass = 0xC0;
    if (code == kDriverIdentifierCode)
        return (code & ~0xFFull) | 1;
    if (code == IOCTL_CCID_ESCAPE)
        return request != nullptr && request->inputLength != 0 && request->input != nullptr &&
                       request->input[0] == kReaderInfoClass
                   ? 1
                   : 0;
    return code & ~0xFFull;
}

namespace
{

template <typename T> T* AllocateZeroed()
{
    T* object = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), DRV_POOL_TAG));
    if (object != nullptr)
        RtlZeroMemory(object, sizeof(T));
    return object;
}

template <typename T> VOID FreeObject(T*& object)
{
    if (object != nullptr)
        ExFreePoolWithTag(object, DRV_POOL_TAG);
    object = nullptr;
}

} // namespace

NTSTATUS ESC_CreateLlcpStack(PDEVICE_CONTEXT device)
{
    LLCP_STATE& llcp = device->llcp;
    if (llcp.llcpBinding != nullptr && llcp.llcpLink != nullptr && llcp.llcpLlc != nullptr)
        return STATUS_SUCCESS;
    if (llcp.stackLock == nullptr)
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = device->device;
        const NTSTATUS status = WdfWaitLockCreate(&attributes, &llcp.stackLock);
        if (!NT_SUCCESS(status))
            return status;
    }
    llcp.llcpBinding = AllocateZeroed<LLCP_DEP_BINDING>();
    llcp.llcpLink = AllocateZeroed<LLCP_LINK>();
    llcp.llcpLlc = AllocateZeroed<LLCP_LLC>();
    if (llcp.llcpBinding == nullptr || llcp.llcpLink == nullptr || llcp.llcpLlc == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (LLCP_InitDepBinding(llcp.llcpBinding, device) != LLCP_OK ||
        LLCP_InitMac(llcp.llcpLink, llcp.llcpBinding, &llcp.llcpLlc->incoming, &llcp.llcpLlc->outgoing) != LLCP_OK ||
        LLCP_InitLlc(llcp.llcpLlc, llcp.llcpLink) != LLCP_OK ||
        LLCP_SetStackLock(llcp.llcpLink, llcp.stackLock) != LLCP_OK)
        return STATUS_UNSUCCESSFUL;
    llcp.llcpLinkWanted = 0;
    return STATUS_SUCCESS;
}

VOID ESC_FreeLlcpStack(PDEVICE_CONTEXT device)
{
    LLCP_STATE& llcp = device->llcp;
    if (llcp.llcpLlc != nullptr)
        LLCP_TermLlc(llcp.llcpLlc);
    if (llcp.llcpLink != nullptr)
        LLCP_TermMac(llcp.llcpLink);
    if (llcp.llcpBinding != nullptr)
        LLCP_TermDepBinding(llcp.llcpBinding);
    FreeObject(llcp.llcpLlc);
    FreeObject(llcp.llcpLink);
    FreeObject(llcp.llcpBinding);
}

// The escape command set: the reader's vendor command channel.
#include "pcsc/pcsc.h"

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

NTSTATUS ESC_CreateLlcpStack(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

VOID ESC_FreeLlcpStack(PDEVICE_CONTEXT device) {}

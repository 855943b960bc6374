#include "card/sam_relay.h"

BOOLEAN SAM_IsUsable(PDEVICE_CONTEXT device)
{
    return FALSE;
}

ULONG SAM_GetCapabilities(PDEVICE_CONTEXT device)
{
    return 0;
}

NTSTATUS SAM_ReportCard(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return STATUS_INVALID_CONNECTION;
}

NTSTATUS SAM_CheckCardPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return STATUS_INVALID_CONNECTION;
}

NTSTATUS SAM_TransmitApdu(PDEVICE_CONTEXT device, const UCHAR* apdu, ULONG length, PUCHAR answer, ULONG capacity,
                          PULONG answerLength)
{
    return STATUS_NOT_SUPPORTED;
}

#include "card/card_picopass.h"

NTSTATUS CARD_ActivatePicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

NTSTATUS CARD_PicopassRead(PDEVICE_CONTEXT device, UCHAR block, PUCHAR output)
{
    if (output == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

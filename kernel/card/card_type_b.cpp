#include "card/card_type_b.h"

NTSTATUS CARD_ActivateTypeB(PDEVICE_CONTEXT device, const UCHAR* request, const UCHAR* attribParameters,
                            PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

NTSTATUS CARD_TypeBReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

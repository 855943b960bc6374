#include "card/card_type1.h"

NTSTATUS CARD_ActivateType1(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode)
{
    return CARD_ActivateType1Core(device, record, client, mode, FALSE);
}

NTSTATUS CARD_ActivateType1Core(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode,
                                BOOLEAN viaTypeA)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

NTSTATUS CARD_Type1ReadByte(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, PUCHAR value)
{
    if (device == nullptr || record == nullptr || value == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

#include "card/card_tag_probe.h"

NTSTATUS CARD_ProbeTagType(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, BOOLEAN force)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

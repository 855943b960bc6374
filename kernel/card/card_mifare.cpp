#include "card/card_mifare.h"

NTSTATUS CARD_MifareCheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_SUPPORTED;
}

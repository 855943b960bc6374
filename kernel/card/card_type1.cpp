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

namespace
{
NTSTATUS NoType1Commands(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_SUPPORTED;
}
} // namespace

NTSTATUS CARD_Type1Read(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, PUCHAR value)
{
    return NoType1Commands(device, record);
}

NTSTATUS CARD_Type1WriteErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer)
{
    return NoType1Commands(device, record);
}

NTSTATUS CARD_Type1WriteNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR address, UCHAR value, PUCHAR answer)
{
    return NoType1Commands(device, record);
}

NTSTATUS CARD_Type1Read8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data)
{
    if (data == nullptr)
        return STATUS_INVALID_PARAMETER;
    return NoType1Commands(device, record);
}

NTSTATUS CARD_Type1WriteErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                               PUCHAR answer)
{
    if (data == nullptr)
        return STATUS_INVALID_PARAMETER;
    return NoType1Commands(device, record);
}

NTSTATUS CARD_Type1WriteNoErase8(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                 PUCHAR answer)
{
    if (data == nullptr)
        return STATUS_INVALID_PARAMETER;
    return NoType1Commands(device, record);
}

NTSTATUS CARD_Type1Command(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                           PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    if (command == nullptr || length == 0 || answer == nullptr || capacity == 0)
        return STATUS_INVALID_PARAMETER;
    return NoType1Commands(device, record);
}

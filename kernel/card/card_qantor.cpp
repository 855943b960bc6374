#include "card/card_qantor.h"

NTSTATUS CARD_ActivateQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client,
                             POLL_MODE mode)
{
    return CARD_ActivateQantorAtRate(device, 0, request, record, client, mode);
}

NTSTATUS CARD_ActivateQantorAtRate(PDEVICE_CONTEXT device, LONG rate, const UCHAR* request, PTARGET_INFO record,
                                   PCLIENT_RECORD client, POLL_MODE mode)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

NTSTATUS CARD_QantorEndAuthentication(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}

namespace
{
NTSTATUS NoQantorCard(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NO_MEDIA;
}
} // namespace

NTSTATUS CARD_QantorPresenceRead(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return NoQantorCard(device, record);
}

NTSTATUS CARD_QantorPresencePollAny(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return NoQantorCard(device, record);
}

NTSTATUS CARD_QantorPresencePoll(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return NoQantorCard(device, record);
}

NTSTATUS CARD_QantorRequestResponse(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs,
                                    PCLIENT_RECORD client)
{
    return NoQantorCard(device, record);
}

NTSTATUS CARD_QantorRequestResponseStored(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR mode, ULONG timeoutMs,
                                          PCLIENT_RECORD client)
{
    return NoQantorCard(device, record);
}

NTSTATUS CARD_QantorTransparentCommand(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* command, ULONG length,
                                       PUCHAR answer, ULONG capacity, PULONG answerLength, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_SUPPORTED;
}

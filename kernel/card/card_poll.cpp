#include "card/card.h"

#include "core/device_mutex.h"
#include "core/util.h"

NTSTATUS CARD_PollStep(PDEVICE_CONTEXT device)
{
    // An empty poll is activity too: the next one waits a whole interval.
    CARD_StampActivityTime(device);
    return STATUS_SUCCESS;
}

namespace
{
NTSTATUS NoCard(PTARGET_INFO record)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(record, sizeof *record);
    return STATUS_NO_MEDIA;
}
} // namespace

NTSTATUS CARD_PollTypeA(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return NoCard(record);
}

NTSTATUS CARD_PollTypeB(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return NoCard(record);
}

NTSTATUS CARD_PollPicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return NoCard(record);
}

NTSTATUS CARD_PollQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return NoCard(record);
}

VOID CARD_StampActivityTime(PDEVICE_CONTEXT device)
{
    ULONGLONG now = 0;
    UTIL_GetTick100ns(&now);
    DRV_AcquireDeviceMutex(device);
    device->worker.cardActivityTime = now;
    DRV_ReleaseDeviceMutex(device);
}

VOID CARD_ClearActivityTime(PDEVICE_CONTEXT device)
{
    DRV_AcquireDeviceMutex(device);
    device->worker.cardActivityTime = 0;
    DRV_ReleaseDeviceMutex(device);
}

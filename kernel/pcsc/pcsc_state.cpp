// The smart-card side's card state, as far as the driver core needs it while the smart-card side has no card of
// its own: the smart-card client's claim and the removal entry keep the client records and the proximity side
// right.
#include "pcsc/pcsc.h"

#include "card/card.h"
#include "core/admission.h"
#include "core/client_records.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/worker.h"
#include "proximity/proximity.h"

BOOLEAN PCSC_IsReaderSideActive(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->smartcardMode) && ReadUCharNoFence(&device->smartcardClientPresent) &&
           ReadULongNoFence(&device->readerAccess) != 2;
}

BOOLEAN PCSC_IsCardActivated(PDEVICE_CONTEXT device)
{
    return ReadNoFence(&device->worker.cardReported) != 0;
}

BOOLEAN PCSC_IsQantorCard(PDEVICE_CONTEXT device)
{
    return device->worker.currentCard.technology == CARD_TECH_QANTOR;
}

BOOLEAN PCSC_IsCardReady(PDEVICE_CONTEXT device)
{
    if (!ReadUCharNoFence(&device->smartcardMode) || ReadNoFence(&device->worker.cardReported) == 0 ||
        !ReadUCharNoFence(&device->smartcardClientPresent))
        return FALSE;
    // A Qantor card is ready once it has been through its own activation steps.
    return !PCSC_IsQantorCard(device) || ReadNoFence(&device->worker.cardReported) >= 3;
}

BOOLEAN PCSC_IsTargetSessionActive(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->smartcardMode) && TGT_IsSessionActive(&device->worker.targetMode);
}

BOOLEAN PCSC_IsCardAvailable(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->smartcardMode) && (PCSC_IsCardReady(device) || PCSC_IsTargetSessionActive(device));
}

BOOLEAN PCSC_IsCardInUse(PDEVICE_CONTEXT device)
{
    return FALSE;
}

namespace
{
VOID ForgetCard(PDEVICE_CONTEXT device)
{
    PCLIENT_RECORD smartcard = device->clients[DRV_SMARTCARD_SLOT];
    if (smartcard != nullptr)
        WRK_SetClientState(smartcard, CLIENT_STATE_NO_CARD);
    if (ReadNoFence(&device->worker.cardReported) != 0)
    {
        WriteNoFence(&device->worker.cardReported, 0);
        WRK_StampActivity(device);
    }
    NFP_OnDeparture(device, FALSE);
    PCSC_SetCardAbsent(device);
}
} // namespace

// No transparent session, pseudo-APDU hold or SAM session exists yet.
BOOLEAN PCSC_IsCardSessionOpen(PDEVICE_CONTEXT device)
{
    return FALSE;
}

// The library hears of the card once its binding is built; the client state and the report mark are the poll
// step's.
NTSTATUS PCSC_SetCardPresent(PDEVICE_CONTEXT device)
{
    return STATUS_SUCCESS;
}

NTSTATUS PCSC_SetCardAbsent(PDEVICE_CONTEXT device)
{
    if (PCSC_IsReaderSideActive(device))
        RtlZeroMemory(&device->worker.currentCard, sizeof device->worker.currentCard);
    return STATUS_SUCCESS;
}

BOOLEAN PCSC_CardRemoved(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    ForgetCard(device);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    return TRUE;
}

VOID PCSC_ResetCardState(PDEVICE_CONTEXT device)
{
    ForgetCard(device);
}

VOID PCSC_ResetOnClientClose(PDEVICE_CONTEXT device)
{
    if (ReadNoFence(&device->worker.cardReported) != 0)
    {
        WriteNoFence(&device->worker.cardReported, 0);
        WRK_StampActivity(device);
        NFP_OnDeparture(device, FALSE);
    }
}

VOID PCSC_CheckIdmChange(PDEVICE_CONTEXT device, const UCHAR* answer, ULONG length)
{
    // No card is ever reported to the smart-card side yet, so no answer can show it a change.
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(answer);
    UNREFERENCED_PARAMETER(length);
}

VOID PCSC_SetClientsCardLost(PDEVICE_CONTEXT device, UCHAR value)
{
    DRV_AcquireDeviceMutex(device);
    for (ULONG slot = 0; slot < DRV_SMARTCARD_SLOT; ++slot)
    {
        if (device->clients[slot] != nullptr)
            device->clients[slot]->cardLostMark = value;
    }
    DRV_ReleaseDeviceMutex(device);
}

NTSTATUS PCSC_ClaimSmartcardClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    if (!ReadUCharNoFence(&device->smartcardMode) || ReadUCharNoFence(&device->smartcardClientPresent) ||
        device->clients[DRV_SMARTCARD_SLOT] != nullptr)
        return STATUS_INVALID_PARAMETER;
    DRV_AcquireDeviceMutex(device);
    bool found = false;
    for (ULONG slot = DRV_SHARED_FIRST_SLOT; slot < DRV_SHARED_FIRST_SLOT + DRV_SHARED_SLOTS && !found; ++slot)
    {
        if (device->clients[slot] != client)
            continue;
        found = true;
        device->clients[slot] = nullptr;
        device->clients[DRV_SMARTCARD_SLOT] = client;
        client->unclaimedNoName = 0;
        client->smartcardClient = 1;
        client->state = CLIENT_STATE_NO_CARD;
        client->optionFlag = 1;
    }
    DRV_ReleaseDeviceMutex(device);
    if (!found)
        return STATUS_INVALID_PARAMETER;
    // A card already on the field is reported anew by the next poll step.
    WriteNoFence(&device->worker.cardReported, 0);
    WRK_StampActivity(device);
    NFP_OnDeparture(device, TRUE);
    WriteUCharNoFence(&device->smartcardClientPresent, 1);
    return STATUS_SUCCESS;
}

NTSTATUS PCSC_PollCardPresence(PDEVICE_CONTEXT device)
{
    if (PCSC_IsCardSessionOpen(device))
    {
        CARD_StampActivityTime(device);
        return STATUS_SUCCESS;
    }
    CFG_ReadPollingIntervals(device);

    NTSTATUS status = STATUS_SUCCESS;
    if (WRK_GetLlcpLinkState(device))
    {
        if (LLCP_Poll(device->llcpLlc, 0, 0) != LLCP_OK)
            status = STATUS_NOT_SUPPORTED;
        CARD_StampActivityTime(device);
    }
    else
    {
        if (ReadNoFence(&device->worker.cardReported) == 0 && !ReadUCharNoFence(&device->tagPresent))
            return STATUS_SUCCESS;
        status = CARD_CheckPresence(device, &device->worker.currentCard, &device->worker.deviceClient);
        CARD_StampActivityTime(device);
    }
    if (!NT_SUCCESS(status))
        PCSC_CardRemoved(device, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS PCSC_ExchangeQantorCommand(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                    ULONG capacity, PULONG answerLength, PCLIENT_RECORD client)
{
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_SUPPORTED;
}

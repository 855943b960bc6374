#include "card/card_activation.h"

#include "chip/chip_settings.h"

BOOLEAN CARD_IsNoCard(NTSTATUS status)
{
    return status == STATUS_IO_TIMEOUT || status == STATUS_SMARTCARD_IO_ERROR || status == STATUS_DATA_ERROR;
}

NTSTATUS CARD_NoCardAsNoMedia(NTSTATUS status)
{
    return CARD_IsNoCard(status) ? STATUS_NO_MEDIA : status;
}

ULONG CARD_WaitTimeMs(ULONG baseUs, ULONG exponent)
{
    const ULONGLONG us = static_cast<ULONGLONG>(baseUs) << exponent;
    return static_cast<ULONG>((us + 999) / 1000);
}

BOOLEAN CARD_IsModeStage(CARD_STAGE stage)
{
    return stage >= CARD_STAGE_MODE_FIRST && stage <= CARD_STAGE_MODE_LAST;
}

CARD_SESSION_CHOICE CARD_GetSessionChoice(PDEVICE_CONTEXT device)
{
    // No transparent-session settings reach the card layer yet, so neither choice is ever made.
    static_cast<void>(device);
    return {FALSE, 0, FALSE};
}

UCHAR CARD_ChooseCid(PDEVICE_CONTEXT device, BOOLEAN thirdSet, UCHAR thirdChoice)
{
    const ULONG a = device->config.cardOptionsA;
    if ((a & CARD_A_NO_CID) != 0)
        return 0;
    if (CARD_A_CID(a) != 0)
        return static_cast<UCHAR>(CARD_A_CID(a));
    if (thirdSet)
        return thirdChoice;
    return CARD_DEFAULT_CID;
}

ULONG CARD_NextDetectSerial(PDEVICE_CONTEXT device)
{
    return static_cast<ULONG>(InterlockedIncrement(&device->worker.detectSerial));
}

VOID CARD_ReadChipRates(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    record->lTxBitRate = CHIP_GetSetting(device, CHIP_ITEM_TX_RATE);
    record->lRxBitRate = CHIP_GetSetting(device, CHIP_ITEM_RX_RATE);
}

BOOLEAN CARD_FieldReleaseActive(PDEVICE_CONTEXT device)
{
    return ReadNoFence(&device->worker.fieldReleaseState) != 0;
}

BOOLEAN CARD_FullActivationFor(const CLIENT_RECORD* client)
{
    return client == nullptr || client->state != 0;
}

BOOLEAN CARD_ActivatesPeerForLink(PDEVICE_CONTEXT device, const CLIENT_RECORD* client)
{
    return client == &device->worker.deviceClient && ReadUCharNoFence(&device->llcp.llcpLinkWanted);
}

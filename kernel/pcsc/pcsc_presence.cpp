// The smart-card side's own view of the card: present, absent or not yet known, how far the smart-card client has
// used it, and which handle is the smart-card client. Every part of the driver that finds the card gone comes
// through PCSC_CardRemoved, so the client records, the proximity side and the library hear of it in one place.
#include "pcsc/pcsc.h"
#include "pcsc/pcsc_session.h"

#include "card/card.h"
#include "card/card_qantor_commands.h"
#include "card/sam_relay.h"
#include "core/admission.h"
#include "core/client_records.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/worker.h"
#include "proximity/proximity.h"

#include <winsmcrd.h>

namespace
{

ULONG CardState(PDEVICE_CONTEXT device)
{
    return ReadULongNoFence(&device->pcsc.cardState);
}

// Request threads read the stored IDm while the polling thread or another request changes it: byte by byte, each
// byte whole. idm null: no Qantor card.
VOID StoreIdm(PDEVICE_CONTEXT device, const UCHAR* idm)
{
    for (ULONG i = 0; i < sizeof device->pcsc.storedIdm; ++i)
        WriteUCharNoFence(&device->pcsc.storedIdm[i], idm != nullptr ? idm[i] : 0);
}

// The library reads and writes its state under its own spin lock, so the client changes take it too.
VOID SetLibraryStateUnknown(PDEVICE_CONTEXT device)
{
    PSMARTCARD_EXTENSION extension = &device->pcsc.smartcardExtension;
    PSMARTCARD_OS_DATA os = extension->OsData;
    if (os == nullptr)
    {
        extension->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    extension->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
    KeReleaseSpinLock(&os->SpinLock, irql);
}

// Steps of a removal that need the device mutex held by the caller.
VOID ForgetCard(PDEVICE_CONTEXT device)
{
    PCLIENT_RECORD smartcard = device->clientTable.clients[DRV_SMARTCARD_SLOT];
    if (smartcard != nullptr)
        WRK_SetClientState(smartcard, CLIENT_STATE_NO_CARD);
    if (ReadNoFence(&device->worker.cardReported) != WRK_CARD_NOT_REPORTED)
    {
        WriteNoFence(&device->worker.cardReported, WRK_CARD_NOT_REPORTED);
        WRK_StampActivity(device);
    }
    NFP_OnDeparture(device, FALSE);
    PCSC_SetCardAbsent(device);
}

} // namespace

// ---- Predicates ----

BOOLEAN PCSC_IsReaderSideActive(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->pcsc.smartcardMode) && ReadUCharNoFence(&device->pcsc.smartcardClientPresent) &&
           ReadULongNoFence(&device->pcsc.readerAccess) != PCSC_READER_ACCESS_SHUT;
}

BOOLEAN PCSC_IsCardActivated(PDEVICE_CONTEXT device)
{
    return ReadNoFence(&device->worker.cardReported) != WRK_CARD_NOT_REPORTED;
}

BOOLEAN PCSC_IsQantorCard(PDEVICE_CONTEXT device)
{
    return device->worker.currentCard.technology == CARD_TECH_QANTOR;
}

BOOLEAN PCSC_IsQantorTarnCard(PDEVICE_CONTEXT device)
{
    return device->worker.currentCard.identity.ucSubtype == CARD_SUBTYPE_QANTOR_TARN;
}

BOOLEAN PCSC_IsCardReady(PDEVICE_CONTEXT device)
{
    const LONG reported = ReadNoFence(&device->worker.cardReported);
    if (!ReadUCharNoFence(&device->pcsc.smartcardMode) || reported == WRK_CARD_NOT_REPORTED ||
        !ReadUCharNoFence(&device->pcsc.smartcardClientPresent))
        return FALSE;
    // A Qantor card is the smart-card client's only once the client has sent it an APDU, a Tarn card once a
    // reader command has acted on it.
    if (PCSC_IsQantorTarnCard(device))
        return reported >= WRK_CARD_READER_COMMAND;
    if (PCSC_IsQantorCard(device))
        return reported >= WRK_CARD_APDU_SENT;
    return TRUE;
}

BOOLEAN PCSC_IsTargetSessionActive(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->pcsc.smartcardMode) && TGT_IsSessionActive(&device->worker.targetMode);
}

BOOLEAN PCSC_IsCardAvailable(PDEVICE_CONTEXT device)
{
    return ReadUCharNoFence(&device->pcsc.smartcardMode) &&
           (PCSC_IsCardReady(device) || PCSC_IsTargetSessionActive(device));
}

BOOLEAN PCSC_IsCardInUse(PDEVICE_CONTEXT device)
{
    return ReadNoFence(&device->worker.cardReported) >= WRK_CARD_POWERED ||
           PCSC_GetSmartcardState(device) > SCARD_PRESENT;
}

BOOLEAN PCSC_IsCardSessionOpen(PDEVICE_CONTEXT device)
{
    const PCSC_SESSION_STATE& session = device->pcsc.session;
    return ReadUCharNoFence(&session.bSessionOpen) || ReadUCharNoFence(&session.bPollingSuspended) ||
           SAM_IsSessionHeld(device);
}

// ---- State changes ----

NTSTATUS PCSC_SetCardPresent(PDEVICE_CONTEXT device)
{
    if (!PCSC_IsReaderSideActive(device))
        return STATUS_SUCCESS;
    const ULONG before = CardState(device);
    WriteULongNoFence(&device->pcsc.cardState, PCSC_CARD_PRESENT);
    if (PCSC_IsQantorCard(device))
        StoreIdm(device, device->worker.currentCard.identity.qantor.Idm);
    if (before != PCSC_CARD_PRESENT)
        PCSC_ReportCardState(device);
    return STATUS_SUCCESS;
}

NTSTATUS PCSC_SetCardAbsent(PDEVICE_CONTEXT device)
{
    if (!PCSC_IsReaderSideActive(device) || CardState(device) == PCSC_CARD_ABSENT)
        return STATUS_SUCCESS;
    WriteULongNoFence(&device->pcsc.cardState, PCSC_CARD_ABSENT);
    RtlZeroMemory(&device->worker.currentCard, sizeof device->worker.currentCard);
    StoreIdm(device, nullptr);
    PCSC_ReportCardState(device);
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
    PCSC_EndReaderHolds(device);
    SetLibraryStateUnknown(device);
    if (ReadNoFence(&device->worker.cardReported) != WRK_CARD_NOT_REPORTED)
    {
        WriteNoFence(&device->worker.cardReported, WRK_CARD_NOT_REPORTED);
        WRK_StampActivity(device);
        NFP_OnDeparture(device, FALSE);
    }
}

VOID PCSC_ClearCardState(PDEVICE_CONTEXT device)
{
    WriteULongNoFence(&device->pcsc.cardState, PCSC_CARD_UNKNOWN);
    SetLibraryStateUnknown(device);
}

BOOLEAN PCSC_SetReaderAccess(PDEVICE_CONTEXT device, BOOLEAN shutOut)
{
    const BOOLEAN wasShutOut = ReadULongNoFence(&device->pcsc.readerAccess) == PCSC_READER_ACCESS_SHUT;
    if (!shutOut)
        WriteULongNoFence(&device->pcsc.readerAccess, PCSC_READER_ACCESS_OPEN);
    else if (!wasShutOut)
    {
        WriteULongNoFence(&device->pcsc.readerAccess, PCSC_READER_ACCESS_SHUT);
        PCSC_CardRemoved(device, TRUE);
    }
    return wasShutOut;
}

NTSTATUS PCSC_SetActivationState(PDEVICE_CONTEXT device, PTARGET_INFO card, BOOLEAN apduFlag)
{
    const LONG reported = ReadNoFence(&device->worker.cardReported);
    if (reported == WRK_CARD_NOT_REPORTED)
        return STATUS_INVALID_DEVICE_STATE;
    if (reported == WRK_CARD_REPORTED || reported == WRK_CARD_POWERED)
        WriteNoFence(&device->worker.cardReported, apduFlag ? WRK_CARD_APDU_SENT : WRK_CARD_READER_COMMAND);
    else if (reported == WRK_CARD_APDU_SENT && !apduFlag)
        WriteNoFence(&device->worker.cardReported, WRK_CARD_READER_COMMAND);
    return STATUS_SUCCESS;
}

VOID PCSC_SetClientsCardLost(PDEVICE_CONTEXT device, UCHAR value)
{
    DRV_AcquireDeviceMutex(device);
    for (ULONG slot = 0; slot < DRV_SMARTCARD_SLOT; ++slot)
    {
        if (device->clientTable.clients[slot] != nullptr)
            device->clientTable.clients[slot]->cardLostMark = value;
    }
    DRV_ReleaseDeviceMutex(device);
}

NTSTATUS PCSC_ClaimSmartcardClient(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    if (!ReadUCharNoFence(&device->pcsc.smartcardMode))
        return STATUS_INVALID_PARAMETER;
    // The checks and the move are one step under the mutex: two first requests at once must not both claim.
    DRV_AcquireDeviceMutex(device);
    if (device->clientTable.clients[DRV_SMARTCARD_SLOT] == client && client->smartcardClient)
    {
        // A second first request of the same handle that lost the race to its sibling: it is claimed already.
        DRV_ReleaseDeviceMutex(device);
        return STATUS_SUCCESS;
    }
    bool found = false;
    if (!ReadUCharNoFence(&device->pcsc.smartcardClientPresent) &&
        device->clientTable.clients[DRV_SMARTCARD_SLOT] == nullptr)
    {
        for (ULONG slot = DRV_SHARED_FIRST_SLOT; slot < DRV_SHARED_FIRST_SLOT + DRV_SHARED_SLOTS && !found; ++slot)
        {
            if (device->clientTable.clients[slot] != client)
                continue;
            found = true;
            device->clientTable.clients[slot] = nullptr;
            device->clientTable.clients[DRV_SMARTCARD_SLOT] = client;
            WriteUCharNoFence(&client->unclaimedNoName, 0);
            WriteUCharNoFence(&client->smartcardClient, 1);
            client->state = CLIENT_STATE_NO_CARD;
            client->optionFlag = 1;
        }
    }
    DRV_ReleaseDeviceMutex(device);
    if (!found)
        return STATUS_INVALID_PARAMETER;

    // The service first hears that there is no card; a card already on the field is reported anew by the next
    // poll step, so that the service sees it arrive.
    StoreIdm(device, nullptr);
    PCSC_ClearCardState(device);
    WriteULongNoFence(&device->pcsc.cardState, PCSC_CARD_ABSENT);
    PCSC_ReportCardState(device);
    WriteNoFence(&device->worker.cardReported, WRK_CARD_NOT_REPORTED);
    WRK_StampActivity(device);
    NFP_OnDeparture(device, TRUE);
    WriteUCharNoFence(&device->pcsc.smartcardClientPresent, 1);
    // While nobody watched the field the polling thread slept its longest wait: from now on it checks every interval.
    WRK_WakeThread(device);
    return STATUS_SUCCESS;
}

// ---- Presence ----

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
        if (LLCP_Poll(device->llcp.llcpLlc, 0, 0) != LLCP_OK)
            status = STATUS_NOT_SUPPORTED;
        CARD_StampActivityTime(device);
    }
    else
    {
        if (CardState(device) != PCSC_CARD_PRESENT &&
            ReadNoFence(&device->worker.cardReported) == WRK_CARD_NOT_REPORTED &&
            !ReadUCharNoFence(&device->proximity.tagPresent))
            return STATUS_SUCCESS;
        status = CARD_CheckPresence(device, &device->worker.currentCard, &device->worker.deviceClient);
        CARD_StampActivityTime(device);
    }
    if (!NT_SUCCESS(status))
        PCSC_CardRemoved(device, TRUE);
    return STATUS_SUCCESS;
}

// ---- The stored IDm ----

VOID PCSC_ReadStoredIdm(PDEVICE_CONTEXT device, PUCHAR idm)
{
    for (ULONG i = 0; i < CARD_QANTOR_ID_LENGTH; ++i)
        idm[i] = ReadUCharNoFence(&device->pcsc.storedIdm[i]);
}

VOID PCSC_CheckIdmChange(PDEVICE_CONTEXT device, const UCHAR* answer, ULONG length)
{
    if (!PCSC_IsReaderSideActive(device))
    {
        StoreIdm(device, nullptr);
        return;
    }
    // A polling answer as the pass-through channel returns it: its response code, then the card's IDm.
    constexpr ULONG kShortest = 16;
    constexpr ULONG kLengthOffset = 6;
    constexpr UCHAR kLastPollingCode = 0x11;
    if (answer == nullptr || length < kShortest || answer[0] != 0x05 || answer[1] != 0 || answer[2] != 0 ||
        answer[3] != 0 || answer[4] != 0 || answer[kLengthOffset] != length - kLengthOffset ||
        answer[7] > kLastPollingCode)
        return;
    PCSC_UpdateStoredIdm(device, answer + 8);
}

VOID PCSC_UpdateStoredIdm(PDEVICE_CONTEXT device, const UCHAR* idm)
{
    if (!PCSC_IsReaderSideActive(device))
    {
        StoreIdm(device, nullptr);
        return;
    }
    if (idm == nullptr || CardState(device) == PCSC_CARD_ABSENT || !PCSC_IsQantorCard(device))
        return;
    CARD_StampActivityTime(device);
    UCHAR old[CARD_QANTOR_ID_LENGTH];
    PCSC_ReadStoredIdm(device, old);
    StoreIdm(device, idm);
    // A card that answers for another of its systems changes only the high nibble of byte 0: still the same card.
    BOOLEAN otherSystem = FALSE;
    if (!CARD_QantorCompareIdm(old, idm, &otherSystem))
        PCSC_CardRemoved(device, TRUE);
}

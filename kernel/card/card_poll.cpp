// The poll step of the polling thread and the technology walk under it: which technologies are asked in which
// order and mode, which card wins when several answer, and to whom the winner is handed.
#include "card/card.h"

#include "card/card_picopass.h"
#include "card/card_qantor.h"
#include "card/card_tag_probe.h"
#include "card/card_type1.h"
#include "card/card_type_a.h"
#include "card/card_type_b.h"
#include "card/isodep.h"
#include "card/nfcdep.h"
#include "card/sam_relay.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/admission.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/util.h"
#include "core/worker.h"
#include "pcsc/pcsc_services.h"
#include "proximity/proximity.h"

namespace
{

constexpr ULONG kNoWinner = CARD_POLL_ORDER_MAX;

// Built-in orders when no list is given; the fifth entry is used only when Type 1 is polled in a step of its own.
constexpr UCHAR kDefaultOrder[CARD_POLL_ORDER_MAX] = {TECHNOLOGY_QANTOR, TECHNOLOGY_PICOPASS, TECHNOLOGY_TYPE_B,
                                                      TECHNOLOGY_TYPE_A, TECHNOLOGY_TYPE1};
constexpr UCHAR kAlternativeOrder[CARD_POLL_ORDER_MAX] = {TECHNOLOGY_PICOPASS, TECHNOLOGY_QANTOR, TECHNOLOGY_TYPE_B,
                                                          TECHNOLOGY_TYPE_A, TECHNOLOGY_TYPE1};
constexpr UCHAR kAlternativeForwardOrder[CARD_POLL_ORDER_MAX] = {
    TECHNOLOGY_TYPE_A, TECHNOLOGY_TYPE_B, TECHNOLOGY_QANTOR, TECHNOLOGY_PICOPASS, TECHNOLOGY_TYPE1};

bool IsValidCode(UCHAR code)
{
    return code >= TECHNOLOGY_TYPE_A && code <= TECHNOLOGY_TYPE1;
}

NTSTATUS SwitchFieldOff(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    return CHIP_SetRfField(device, FALSE, CARD_RF_OFF_SETTLE_MS, client);
}

bool IsIsoDepTypeA(const TARGET_INFO& card)
{
    return card.technology == TECHNOLOGY_TYPE_A && card.bIsoDepCapable && !card.bMifareEmulation;
}

bool IsIsoDepTypeB(const TARGET_INFO& card)
{
    return card.technology == TECHNOLOGY_TYPE_B && card.bIsoDepCapable;
}

} // namespace

ULONG CARD_BuildStepOrder(PDEVICE_CONTEXT device, PUCHAR order)
{
    DRV_AcquireDeviceMutex(device);
    const POLLING_ORDER configured = device->config.pollingOrder;
    const bool qantorFirst = device->worker.fieldReleaseState != 0;
    DRV_ReleaseDeviceMutex(device);

    const ULONG configuredCount = configured.count < CARD_POLL_ORDER_MAX ? configured.count : CARD_POLL_ORDER_MAX;
    ULONG count = 0;
    if (qantorFirst)
        order[count++] = TECHNOLOGY_QANTOR;
    bool qantorSkipped = false;
    for (ULONG i = 0; i < configuredCount && count < CARD_POLL_ORDER_MAX; ++i)
    {
        const UCHAR code = configured.technologies[i];
        if (qantorFirst && code == TECHNOLOGY_QANTOR && !qantorSkipped)
        {
            qantorSkipped = true;
            continue;
        }
        order[count++] = code;
    }
    return count;
}

namespace
{

// The walk's bookkeeping across its passes.
struct Walk
{
    PDEVICE_CONTEXT device;
    PTARGET_INFO record;
    PCLIENT_RECORD client;
    const UCHAR* order;
    ULONG count;
    bool forwards;
    bool detectScan;
    bool activateEvery;
    ULONG firstValid;      // position of the highest-priority valid code
    bool polled = false;   // a poll ran, so the field is switched off before the next
    ULONG polledValid = 0; // valid codes polled in the first pass
    NTSTATUS lastStatus = STATUS_NO_MEDIA;
    ULONG winner = kNoWinner; // position of the winning code
    LONG winnerRate = 0;
    TARGET_INFO saved{}; // the last card the detect-only scan found
};

// One pass over order[0..end). Success, or the error that ends the walk.
NTSTATUS WalkPass(Walk& walk, ULONG end, bool firstPass)
{
    for (ULONG step = 0; step < end; ++step)
    {
        const ULONG position = walk.forwards ? step : end - 1 - step;
        const UCHAR code = walk.order[position];
        if (!IsValidCode(code))
            continue;

        POLL_MODE mode = POLL_MODE_DETECT;
        if (!walk.detectScan)
        {
            if (walk.polled)
            {
                const NTSTATUS status = SwitchFieldOff(walk.device, walk.client);
                if (!NT_SUCCESS(status))
                    return status;
            }
            if (!walk.forwards && (position == walk.firstValid || walk.activateEvery))
                mode = POLL_MODE_ACTIVATE;
        }

        const NTSTATUS status = CARD_PollTechnology(walk.device, code, 0, walk.record, walk.client, mode);
        walk.polled = true;
        walk.lastStatus = status;
        if (firstPass)
            ++walk.polledValid;
        if (ReadUCharNoFence(&walk.device->chip.rfOnRefused))
        {
            // Whatever answered, a field the chip will not switch on holds no card to work with.
            walk.winner = kNoWinner;
            walk.lastStatus = STATUS_NO_MEDIA;
            return STATUS_NO_MEDIA;
        }
        if (status == STATUS_NO_MEDIA)
            continue;
        if (!NT_SUCCESS(status))
            return status;

        walk.winner = position;
        walk.winnerRate = walk.record->lTxBitRate;
        if (walk.detectScan)
            walk.saved = *walk.record;
        if (walk.forwards)
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CompleteWinner(Walk& walk)
{
    PDEVICE_CONTEXT device = walk.device;
    const UCHAR code = walk.order[walk.winner];
    if (walk.detectScan || walk.forwards)
    {
        if (!NT_SUCCESS(walk.lastStatus))
            *walk.record = walk.saved;
        return CARD_PollTechnology(device, code, walk.winnerRate, walk.record, walk.client, POLL_MODE_COMPLETE);
    }
    // Walking backwards the highest-priority code came last, fully activated; when it found nothing, the
    // highest-priority code that answered its detection is activated after all.
    if (walk.lastStatus != STATUS_NO_MEDIA)
        return walk.lastStatus;
    const NTSTATUS status = SwitchFieldOff(device, walk.client);
    if (!NT_SUCCESS(status))
        return status;
    return CARD_PollTechnology(device, code, walk.winnerRate, walk.record, walk.client, POLL_MODE_ACTIVATE);
}

NTSTATUS RunWalk(Walk& walk)
{
    NTSTATUS status = WalkPass(walk, walk.count, true);
    if (!NT_SUCCESS(status))
        return status;
    // A forward walk gives the codes ahead of its winner a second chance, and polls the winner again last.
    if (walk.forwards && !CFG_GetAlternativeOrder() && walk.winner != kNoWinner && walk.polledValid > 1)
    {
        const ULONG end = walk.winner + 1;
        walk.winner = kNoWinner;
        status = WalkPass(walk, end, false);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (walk.winner == kNoWinner)
        return STATUS_NO_MEDIA;
    status = CompleteWinner(walk);
    if (ReadUCharNoFence(&walk.device->chip.rfOnRefused))
        return STATUS_NO_MEDIA;
    return status;
}

// Under the device mutex: the winner becomes the current card, with the block-protocol context it needs.
VOID MakeCurrentCard(PDEVICE_CONTEXT device, const TARGET_INFO& card)
{
    PWORKER_STATE worker = &device->worker;
    worker->currentCard = card;
    worker->currentCard.pIsoDepContext = nullptr;
    worker->currentCard.pNfcDepContext = nullptr;
    if (IsIsoDepTypeA(card) || IsIsoDepTypeB(card))
    {
        if (NT_SUCCESS(ISODEP_InitContext(&worker->isoDepInitiator, &worker->currentCard, device->device,
                                          &worker->deviceClient)))
            worker->currentCard.pIsoDepContext = &worker->isoDepInitiator;
    }
    else if (card.bNfcDepActive)
    {
        if (NT_SUCCESS(NFCDEP_InitInitiatorContext(&worker->nfcDepInitiator, &worker->currentCard, device->device,
                                                   &worker->deviceClient)))
            worker->currentCard.pNfcDepContext = &worker->nfcDepInitiator;
    }
}

VOID ResetTimingItemsFor(PDEVICE_CONTEXT device, const TARGET_INFO& card)
{
    const ULONG b = device->config.cardOptionsB;
    if ((b & CARD_B_KEEP_TIMING_ITEMS) != 0)
        return;
    if ((b & CARD_B_TIMING_ITEMS_BY_TECHNOLOGY) != 0)
    {
        if (IsIsoDepTypeB(card))
            CHIP_ResetTimingItems(device, TRUE);
    }
    else if (!IsIsoDepTypeA(card) && !IsIsoDepTypeB(card))
        CHIP_ResetTimingItems(device, FALSE);
}

// Under the device mutex: the RF owner may work with the card from now on.
VOID ReportCardLocked(PDEVICE_CONTEXT device, const TARGET_INFO& card)
{
    WRK_SetClientState(NFP_GetRfOwner(device, FALSE),
                       card.technology == TECHNOLOGY_QANTOR ? CLIENT_STATE_QANTOR : CLIENT_STATE_CARD);
    WriteNoFence(&device->worker.cardReported, WRK_CARD_REPORTED);
}

VOID HandOverCard(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    const TARGET_INFO& card = device->worker.currentCard;
    if (NFP_AnyEntryEnabled(device, TRUE))
    {
        const bool peer = ReadUCharNoFence(&device->llcp.llcpLinkWanted) && WRK_GetLlcpLinkState(device);
        const bool tag = card.tagType >= NFC_TAG_TYPE_1 && card.tagType <= NFC_TAG_TYPE_4B;
        if (NFP_HasApduEntry(device, TRUE) || tag || peer)
        {
            DRV_AcquireDeviceMutex(device);
            ReportCardLocked(device, card);
            DRV_ReleaseDeviceMutex(device);
            NFP_ReadTagMessage(device, client, peer ? TRUE : FALSE);
            return;
        }
        if (ReadUCharNoFence(&device->proximity.proximityBusy))
            return;
    }
    DRV_AcquireDeviceMutex(device);
    ReportCardLocked(device, card);
    PCSC_SetCardPresent(device);
    DRV_ReleaseDeviceMutex(device);
}

NTSTATUS PollOnce(PDEVICE_CONTEXT device, ULONG technology, const UCHAR* request, PTARGET_INFO record,
                  PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    switch (technology)
    {
        case TECHNOLOGY_TYPE_A: status = CARD_ActivateTypeA(device, TRUE, record, client, POLL_MODE_ACTIVATE); break;
        case TECHNOLOGY_TYPE_B:
            status = CARD_ActivateTypeB(device, request, nullptr, record, client, POLL_MODE_ACTIVATE);
            break;
        case TECHNOLOGY_PICOPASS: status = CARD_ActivatePicopass(device, record, client, POLL_MODE_ACTIVATE); break;
        case TECHNOLOGY_QANTOR:
            status = CARD_ActivateQantor(device, request, record, client, POLL_MODE_ACTIVATE);
            break;
    }
    if (!NT_SUCCESS(status))
        record->technology = TECHNOLOGY_NONE;
    return status;
}

} // namespace

NTSTATUS CARD_PollStep(PDEVICE_CONTEXT device)
{
    PCLIENT_RECORD client = NFP_GetRfOwner(device, TRUE);
    if (PCSC_IsCardSessionOpen(device))
    {
        CARD_StampActivityTime(device);
        return STATUS_SUCCESS;
    }

    CFG_ReadPollingIntervals(device);
    CFG_ReadCardOptions(device);

    NTSTATUS status = STATUS_SUCCESS;
    if (ReadUCharNoFence(&device->chip.rfOn))
    {
        status = SwitchFieldOff(device, client);
        if (!NT_SUCCESS(status))
            return status;
    }

    PWORKER_STATE worker = &device->worker;
    DRV_AcquireDeviceMutex(device);
    RtlZeroMemory(&worker->currentCard, sizeof worker->currentCard);
    DRV_ReleaseDeviceMutex(device);

    if ((ReadULongNoFence(&device->proximity.p2pSettings) & CARD_P2P_NO_POLLING) != 0)
    {
        // Not polling is a poll all the same: the thread comes back one interval later, not at once.
        CARD_StampActivityTime(device);
        return STATUS_SUCCESS;
    }

    UCHAR order[CARD_POLL_ORDER_MAX] = {};
    const ULONG count = CARD_BuildStepOrder(device, order);
    TARGET_INFO pollRecord;
    if (NT_SUCCESS(CARD_PollTechnologies(device, count, order, &pollRecord, client)))
    {
        DRV_AcquireDeviceMutex(device);
        MakeCurrentCard(device, pollRecord);
        DRV_ReleaseDeviceMutex(device);

        ResetTimingItemsFor(device, worker->currentCard);
        if (SAM_IsUsable(device))
            SAM_ReportCard(device, &worker->currentCard, client);
        const UCHAR subtype = worker->currentCard.identity.ucSubtype;
        if (NFP_AnyEntryEnabled(device, TRUE) && subtype != CARD_SUBTYPE_TYPE_A_NFC_DEP &&
            subtype != CARD_SUBTYPE_QANTOR_NFC_DEP)
            CARD_ProbeTagType(device, &worker->currentCard, client, TRUE);
        HandOverCard(device, client);
    }

    CARD_StampActivityTime(device);
    if (worker->currentCard.technology == TECHNOLOGY_NONE && ReadUCharNoFence(&device->chip.rfOn))
    {
        status = SwitchFieldOff(device, client);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CARD_PollTechnologies(PDEVICE_CONTEXT device, ULONG count, const UCHAR* order, PTARGET_INFO record,
                               PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(record, sizeof *record);

    const ULONG a = device->config.cardOptionsA;
    Walk walk{device, record, client, order, count};
    walk.forwards = (a & CARD_A_WALK_FORWARDS) != 0;
    walk.detectScan = CFG_GetAlternativeOrder() && (a & CARD_A_NO_DETECT_SCAN) == 0;
    walk.activateEvery = (a & CARD_A_ACTIVATE_EVERY) != 0;
    if (order == nullptr || count == 0)
    {
        walk.order = !CFG_GetAlternativeOrder() ? kDefaultOrder
                     : walk.forwards            ? kAlternativeForwardOrder
                                                : kAlternativeOrder;
        walk.count = CFG_GetTypeOneOwnStep() ? CARD_POLL_ORDER_MAX : CARD_POLL_ORDER_MAX - 1;
    }
    if (walk.count > CARD_POLL_ORDER_MAX)
        walk.count = CARD_POLL_ORDER_MAX;

    walk.firstValid = kNoWinner;
    for (ULONG i = 0; i < walk.count && walk.firstValid == kNoWinner; ++i)
    {
        if (IsValidCode(walk.order[i]))
            walk.firstValid = i;
    }

    const NTSTATUS status = walk.firstValid == kNoWinner ? STATUS_NO_MEDIA : RunWalk(walk);
    if (!NT_SUCCESS(status))
        record->technology = TECHNOLOGY_NONE;
    return status;
}

NTSTATUS CARD_PollTechnology(PDEVICE_CONTEXT device, ULONG technology, LONG rate, PTARGET_INFO record,
                             PCLIENT_RECORD client, POLL_MODE mode)
{
    switch (technology)
    {
        case TECHNOLOGY_TYPE_A: return CARD_ActivateTypeA(device, mode != POLL_MODE_DETECT, record, client, mode);
        case TECHNOLOGY_TYPE_B: return CARD_ActivateTypeB(device, nullptr, nullptr, record, client, mode);
        case TECHNOLOGY_PICOPASS: return CARD_ActivatePicopass(device, record, client, mode);
        case TECHNOLOGY_QANTOR:
            return rate != 0 ? CARD_ActivateQantorAtRate(device, rate, nullptr, record, client, mode)
                             : CARD_ActivateQantor(device, nullptr, record, client, mode);
        case TECHNOLOGY_TYPE1: return CARD_ActivateType1(device, record, client, mode);
        default: return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CARD_PollTypeA(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return PollOnce(device, TECHNOLOGY_TYPE_A, nullptr, record, client);
}

NTSTATUS CARD_PollTypeB(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return PollOnce(device, TECHNOLOGY_TYPE_B, request, record, client);
}

NTSTATUS CARD_PollPicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return PollOnce(device, TECHNOLOGY_PICOPASS, nullptr, record, client);
}

NTSTATUS CARD_PollQantor(PDEVICE_CONTEXT device, const UCHAR* request, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return PollOnce(device, TECHNOLOGY_QANTOR, request, record, client);
}

VOID CARD_StampActivityTime(PDEVICE_CONTEXT device)
{
    ULONGLONG now = 0;
    UTIL_GetTick100ns(&now);
    DRV_AcquireDeviceMutex(device);
    // 0 means "no activity yet": a stamp in the machine's first tick must not read as one.
    device->worker.cardActivityTime = now != 0 ? now : 1;
    DRV_ReleaseDeviceMutex(device);
}

VOID CARD_ClearActivityTime(PDEVICE_CONTEXT device)
{
    DRV_AcquireDeviceMutex(device);
    device->worker.cardActivityTime = 0;
    DRV_ReleaseDeviceMutex(device);
}

// Whether the current card is still there, by the cheapest check its kind allows, with re-activation as the last
// word for Type A and Type B cards; the warm reset the smart-card library asks for, and the release of the card.
#include "card/card.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_mifare.h"
#include "card/card_picopass.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
#include "card/card_type1.h"
#include "card/card_type_a.h"
#include "card/card_type_b.h"
#include "card/isodep_context.h"
#include "card/nfcdep_presence.h"
#include "card/sam_relay.h"
#include "chip/chip_commands.h"
#include "core/admission.h"

namespace
{

constexpr ULONG kIsoDepNakTries = 5;
constexpr ULONG kQantorFullCheck = 3;

bool IsIsoDepTypeA(const TARGET_INFO* record)
{
    return record->technology == TECHNOLOGY_TYPE_A && record->bIsoDepCapable && !record->bMifareEmulation;
}

bool IsIsoDepTypeB(const TARGET_INFO* record)
{
    return record->technology == TECHNOLOGY_TYPE_B && record->bIsoDepCapable;
}

// The SAM capability bit of the card's kind; 0 for kinds the SAM never checks.
ULONG SamCapabilityOf(CARD_SUBTYPE subtype)
{
    if (CARD_IsPicopassSubtype(subtype))
        return SAM_CAP_PICOPASS;
    if ((subtype >= CARD_SUBTYPE_MIFARE_1K && subtype <= CARD_SUBTYPE_MIFARE_MINI) ||
        (subtype >= CARD_SUBTYPE_MIFARE_PLUS_2K_SL1 && subtype <= CARD_SUBTYPE_MIFARE_PLUS_4K_SL2))
        return SAM_CAP_MIFARE;
    if (CARD_IsTypeAIsoDepSubtype(subtype))
        return SAM_CAP_TYPE_A_ISO_DEP;
    if (CARD_IsTypeBIsoDepSubtype(subtype))
        return SAM_CAP_TYPE_B_ISO_DEP;
    return 0;
}

// The Type A card's own check; STATUS_UNSUCCESSFUL when its kind has none.
NTSTATUS TypeAOwnCheck(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (CARD_IsMifareSubtype(subtype))
    {
        // An unauthenticated Classic or Plus card has no block it may read.
        if (CARD_IsModeStage(record->lStage) || subtype == CARD_SUBTYPE_ULTRALIGHT ||
            subtype == CARD_SUBTYPE_ULTRALIGHT_C)
            return CARD_MifareCheckPresence(device, record);
        return STATUS_UNSUCCESSFUL;
    }
    if (CARD_IsTypeAIsoDepSubtype(subtype))
        return CARD_IsoDepPresenceNak(device, record, client);
    if (subtype == CARD_SUBTYPE_TYPE_A_NFC_DEP && record->bNfcDepActive)
        return NFCDEP_CheckPresence(device, record);
    return STATUS_UNSUCCESSFUL;
}

// How much of a Qantor card is checked: 0 nothing, 3 everything.
ULONG QantorCheckLevel(PDEVICE_CONTEXT device)
{
    if (!WRK_IsReaderOwned(device))
        return kQantorFullCheck;
    return CARD_B_QANTOR_CHECK_LEVEL(device->config.cardOptionsB);
}

NTSTATUS QantorRequestResponse(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG level)
{
    UCHAR mode = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!WRK_IsReaderOwned(device))
        status = CARD_QantorRequestResponse(device, record, &mode, 0);
    else if (level == 1 && record->identity.ucSubtype != CARD_SUBTYPE_QANTOR_TARN)
        return STATUS_SUCCESS;
    else
        status = CARD_QantorRequestResponseStored(device, record, &mode, 0);
    // Request Response takes only a mode the stage can hold: above 63 it would read as an activation stage.
    if (NT_SUCCESS(status) && mode != record->identity.qantor.ucCardMode)
    {
        record->identity.qantor.ucCardMode = mode;
        record->lStage = mode;
    }
    return status;
}

VOID ReportToSam(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (SAM_IsUsable(device))
        SAM_ReportCard(device, record, client);
}

// The Picopass card is polled anew; another card in its place leaves the record empty.
VOID RepollPicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    UCHAR csn[CARD_PICOPASS_CSN_LENGTH];
    RtlCopyMemory(csn, record->identity.picopass.CsnSelect, sizeof csn);
    CHIP_SetRfField(device, FALSE, 0, client);
    CARD_PollPicopass(device, record, client);
    if (RtlCompareMemory(csn, record->identity.picopass.CsnSelect, sizeof csn) != sizeof csn)
        RtlZeroMemory(record, sizeof *record);
}

} // namespace

NTSTATUS CARD_CheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (record->lStage == CARD_STAGE_DEACTIVATED || record->lStage == CARD_STAGE_RELEASED)
        return STATUS_NO_MEDIA;
    if (SAM_IsUsable(device))
    {
        const ULONG capabilities = SAM_GetCapabilities(device);
        const ULONG kind = SamCapabilityOf(record->identity.ucSubtype);
        if ((capabilities & SAM_CAP_PRESENCE) != 0 && kind != 0 && (capabilities & kind) != 0)
            return SAM_CheckCardPresence(device, record, client);
    }
    return CARD_CheckPresenceByTechnology(device, record, client);
}

NTSTATUS CARD_CheckPresenceByTechnology(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    NTSTATUS status = STATUS_NO_MEDIA;
    if (CARD_IsTypeASubtype(subtype))
        status = CARD_CheckTypeAPresence(device, record, client);
    else if (CARD_IsTypeBSubtype(subtype))
        status = CARD_CheckTypeBPresence(device, record, client);
    else if (CARD_IsPicopassSubtype(subtype))
        status = CARD_CheckPicopassPresence(device, record, client);
    else if (CARD_IsQantorSubtype(subtype))
        status = CARD_CheckQantorPresence(device, record, client);
    return status == STATUS_DATA_ERROR ? STATUS_NO_MEDIA : status;
}

NTSTATUS CARD_CheckTypeAPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (CARD_IsType1Subtype(record->identity.ucSubtype))
    {
        const NTSTATUS status = CARD_CheckType1Presence(device, record, client);
        return NT_SUCCESS(status) ? status : STATUS_NO_MEDIA;
    }
    if (NT_SUCCESS(TypeAOwnCheck(device, record, client)))
        return STATUS_SUCCESS;
    // A card that changed its rates answers the wake-up at the base rate only.
    if (record->bRatesChanged)
    {
        record->lTxBitRate = CARD_RATE_106;
        record->lRxBitRate = CARD_RATE_106;
    }
    return CARD_NoCardAsNoMedia(CARD_TypeAReactivate(device, record, CARD_REACTIVATE_IN_PLACE, client));
}

NTSTATUS CARD_CheckTypeBPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (CARD_IsTypeBIsoDepSubtype(record->identity.ucSubtype) &&
        NT_SUCCESS(CARD_IsoDepPresenceNak(device, record, client)))
        return STATUS_SUCCESS;
    return CARD_NoCardAsNoMedia(CARD_TypeBReactivate(device, record, CARD_TYPE_B_REACTIVATE_SAME_PUPI, client));
}

NTSTATUS CARD_CheckPicopassPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR block[CARD_PICOPASS_BLOCK_SIZE] = {};
    if (!NT_SUCCESS(CARD_PicopassRead(device, 0, block)) ||
        RtlCompareMemory(block, record->identity.picopass.CsnSelect, sizeof block) != sizeof block)
        return STATUS_NO_MEDIA;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_CheckQantorPresence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const ULONG level = QantorCheckLevel(device);
    if (level == 0)
        return STATUS_SUCCESS;

    NTSTATUS status = STATUS_SUCCESS;
    switch (record->identity.ucSubtype)
    {
        case CARD_SUBTYPE_QANTOR_SENN:
            if (level == kQantorFullCheck)
                status = CARD_QantorPresenceRead(device, record);
            break;
        case CARD_SUBTYPE_QANTOR_BEXA:
            if (level == kQantorFullCheck)
                status = CARD_QantorPresencePollAny(device, record);
            break;
        case CARD_SUBTYPE_QANTOR_NFC_DEP:
            if (level != kQantorFullCheck)
                break;
            if (!record->bNfcDepActive)
            {
                status = CARD_QantorPresencePoll(device, record);
                break;
            }
            status = NFCDEP_CheckPresence(device, record);
            if (!NT_SUCCESS(status) && record->bRatesChanged)
            {
                record->lTxBitRate = CARD_RATE_106;
                record->lRxBitRate = CARD_RATE_106;
            }
            break;
        default: status = QantorRequestResponse(device, record, level); break;
    }
    return CARD_NoCardAsNoMedia(status);
}

NTSTATUS CARD_CheckType1Presence(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR value = 0;
    return CARD_Type1Read(device, record, 0, &value);
}

NTSTATUS CARD_IsoDepPresenceNak(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The record keeps the number that worked last; after a silence the block protocol's own number is the one the
    // card expects (without a context the other one), and every further silence toggles it again.
    UCHAR block = record->ucBlockNumber & 1;
    NTSTATUS status = CARD_IsoDepSendNak(device, record, block, 0);
    for (ULONG tries = 1; tries < kIsoDepNakTries && CARD_IsNoCard(status); ++tries)
    {
        if (tries == 1 && record->pIsoDepContext != nullptr)
            block = static_cast<UCHAR>(record->pIsoDepContext->blockNumber & 1);
        else
            block ^= 1;
        status = CARD_IsoDepSendNak(device, record, block, 0);
    }
    if (NT_SUCCESS(status))
        record->ucBlockNumber = block;
    return status;
}

NTSTATUS CARD_IsoDepDeselect(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CARD_IsoDepSendDeselect(device, record, 0);
    if (CARD_IsNoCard(status))
        status = CARD_IsoDepSendDeselect(device, record, 0);
    if (NT_SUCCESS(status))
        CARD_ResetIsoDepBlockNumbers(record);
    return status;
}

VOID CARD_ResetIsoDepBlockNumbers(PTARGET_INFO record)
{
    record->ucBlockNumber = 0;
    if (record->pIsoDepContext != nullptr)
        record->pIsoDepContext->blockNumber = 0;
}

NTSTATUS CARD_ResetTarget(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const ULONG kind = CARD_B_RESET_KIND(device->config.cardOptionsB);
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;

    if (IsIsoDepTypeA(record))
    {
        if (kind == 3)
            return STATUS_SUCCESS;
        CARD_TypeAReactivate(device, record, kind == 1 ? CARD_REACTIVATE_FIELD_OFF : CARD_REACTIVATE_IN_PLACE, client);
    }
    else if (IsIsoDepTypeB(record))
    {
        if (kind == 3)
            return STATUS_SUCCESS;
        CARD_TypeBReactivate(device, record,
                             kind == 2 ? CARD_TYPE_B_REACTIVATE_IN_PLACE : CARD_TYPE_B_REACTIVATE_AFTER_RF, client);
    }
    else if (record->technology == TECHNOLOGY_TYPE_A)
    {
        // An Ultralight, a Type 1 tag and an NFC-DEP peer are left as they are.
        if (subtype == CARD_SUBTYPE_TYPE_A_NFC_DEP || subtype == CARD_SUBTYPE_ULTRALIGHT ||
            CARD_IsType1Subtype(subtype))
            return STATUS_SUCCESS;
        CARD_TypeAReactivate(device, record, CARD_REACTIVATE_IN_PLACE, client);
    }
    else if (record->technology == TECHNOLOGY_TYPE_B)
        CARD_TypeBReactivate(device, record, CARD_TYPE_B_REACTIVATE_IN_PLACE, client);
    else if (CARD_IsPicopassSubtype(subtype) && CARD_IsModeStage(record->lStage))
        RepollPicopass(device, record, client);
    else
    {
        if (CARD_IsQantorSubtype(subtype) && subtype != CARD_SUBTYPE_QANTOR_NFC_DEP)
        {
            record->identity.qantor.ucAuthNodeCount = 0;
            record->identity.qantor.ucServiceNodeCount = 0;
            if (record->identity.qantor.ucCardMode != 0)
                CARD_QantorEndAuthentication(device, record);
        }
        return STATUS_SUCCESS;
    }
    ReportToSam(device, record, client);
    return STATUS_SUCCESS;
}

NTSTATUS CARD_Release(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client)
{
    return CARD_DeactivateTarget(device, record, TRUE);
}

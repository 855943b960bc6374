#include "card/card_picopass.h"

#include "card/card_activation.h"
#include "card/card_frames.h"
#include "card/card_tag_probe.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"
#include "core/config.h"

namespace
{

constexpr UCHAR kActivateAll = 0x0A;
constexpr UCHAR kIdentify = 0x0C;
constexpr UCHAR kRead = 0x0C;
constexpr UCHAR kRead4 = 0x06;
constexpr UCHAR kSelect = 0x81;
constexpr UCHAR kPageSelect = 0x84;
constexpr UCHAR kUpdate = 0x87;

constexpr ULONG kActivateAllCapacity = 16;
constexpr ULONG kIdentifyTimeoutMs = 2;
constexpr ULONG kCommandTimeoutMs = 1000;
constexpr ULONG kSelectActivationTimeoutMs = 50;
constexpr UCHAR kBook0 = 0;
constexpr UCHAR kBook1 = 1;
constexpr UCHAR kFirstPage = 0;

CARD_IDENTITY_PICOPASS& Picopass(PTARGET_INFO record)
{
    return record->identity.picopass;
}

// One command and an answer of exactly `expected` bytes into output (optional).
NTSTATUS Exchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG length, PUCHAR output, ULONG expected,
                  BOOLEAN noTxCrc, ULONG timeoutMs)
{
    UCHAR answer[CARD_PICOPASS_READ4_SIZE + 1];
    ULONG received = 0;
    const NTSTATUS status =
        noTxCrc ? CARD_ExchangeNoTxCrc(device, frame, length, answer, sizeof answer, &received, nullptr, timeoutMs)
                : CARD_CommandExchange(device, nullptr, frame, length, answer, sizeof answer, &received, nullptr,
                                       timeoutMs);
    if (!NT_SUCCESS(status))
        return status;
    if (received != expected)
        return STATUS_DATA_ERROR;
    if (output != nullptr)
        RtlCopyMemory(output, answer, expected);
    return status;
}

// The configuration of book 0 and, when it says a second book follows, of book 1 (book 0 selected again after it).
NTSTATUS ReadConfiguration(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    CARD_IDENTITY_PICOPASS& identity = Picopass(record);
    NTSTATUS status = CARD_PicopassRead(device, CARD_PICOPASS_CONFIGURATION_BLOCK, identity.ConfigBlock0);
    if (!NT_SUCCESS(status))
        return status;
    identity.ucConfigurationState = CARD_PICOPASS_CONFIG_BOOK0;
    if ((identity.ConfigBlock0[CARD_PICOPASS_CONFIG_MEMORY] & CARD_PICOPASS_MEMORY_BOOK_1) == 0)
        return status;
    status = CARD_PicopassPageSelect(device, kBook1, kFirstPage, identity.ConfigBlock1);
    if (!NT_SUCCESS(status))
        return status;
    identity.ucConfigurationState = CARD_PICOPASS_CONFIG_BOTH;
    return CARD_PicopassPageSelect(device, kBook0, kFirstPage, identity.ConfigBlock0);
}

} // namespace

NTSTATUS CARD_ActivatePicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_PICOPASS);
    CARD_IDENTITY_PICOPASS& identity = Picopass(record);
    if (mode != POLL_MODE_COMPLETE)
    {
        RtlZeroMemory(record, sizeof *record);
        record->lStage = CARD_STAGE_STARTED;
        NTSTATUS status = CARD_PicopassActivateAll(device);
        if (NT_SUCCESS(status))
            status = CARD_PicopassIdentify(device, identity.CsnIdentify, kIdentifyTimeoutMs);
        if (!NT_SUCCESS(status))
            return CARD_NoCardAsNoMedia(status);
        record->lStage = CARD_STAGE_REQUESTED;
    }
    record->technology = TECHNOLOGY_PICOPASS;
    CARD_ReadChipRates(device, record);
    if (mode == POLL_MODE_DETECT)
    {
        record->identity.ucSubtype = CARD_DETECTED_PICOPASS;
        return STATUS_SUCCESS;
    }

    record->lStage = CARD_STAGE_ANTICOLLISION;
    NTSTATUS status = CARD_PicopassSelect(device, identity.CsnIdentify, identity.CsnSelect, kSelectActivationTimeoutMs);
    if (!NT_SUCCESS(status))
        return CARD_NoCardAsNoMedia(status);
    record->lStage = CARD_STAGE_SELECTED;

    if (CARD_FullActivationFor(client) && !CFG_GetSkipProbes())
    {
        record->lStage = CARD_STAGE_PROTOCOL;
        status = ReadConfiguration(device, record);
        if (!NT_SUCCESS(status))
            return status;
        record->lStage = CARD_STAGE_PROTOCOL_ACTIVE;
    }

    record->ulDetectSerial = CARD_NextDetectSerial(device);
    CARD_ReadChipRates(device, record);
    record->identity.ucSubtype = CARD_IdentifyPicopass(record);
    CARD_ProbeTagTypeAtActivation(device, record, client);
    record->lStage = CARD_STAGE_READY;
    return STATUS_SUCCESS;
}

UCHAR CARD_IdentifyPicopass(const TARGET_INFO* record)
{
    if (record == nullptr)
        return CARD_SUBTYPE_UNKNOWN;
    const CARD_IDENTITY_PICOPASS& identity = record->identity.picopass;
    const UCHAR* c0 = identity.ConfigBlock0;
    const UCHAR* c1 = identity.ConfigBlock1;
    // Every model comes as a plain card and as the secure one right after it in the subtype table.
    const UCHAR secure =
        (c0[CARD_PICOPASS_CONFIG_FUSES] & CARD_PICOPASS_FUSES_MODE) == CARD_PICOPASS_FUSES_PLAIN ? 0 : 1;
    const bool c0Large = (c0[CARD_PICOPASS_CONFIG_MEMORY] & CARD_PICOPASS_MEMORY_16K) != 0;
    switch (identity.ucConfigurationState)
    {
        case CARD_PICOPASS_CONFIG_BOOK0:
            if (c0Large)
                return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_16K + secure);
            if ((c0[CARD_PICOPASS_CONFIG_CHIP] & CARD_PICOPASS_CHIP_2K) != 0)
                return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_2K + secure);
            return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_16K_8X2 + secure);
        case CARD_PICOPASS_CONFIG_BOTH:
            if (c0Large && (c1[CARD_PICOPASS_CONFIG_MEMORY] & CARD_PICOPASS_MEMORY_16K) != 0)
                return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_32K_16_16 + secure);
            if (c0Large)
                return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_32K_16_8X2 + secure);
            if ((c0[CARD_PICOPASS_CONFIG_MEMORY] & CARD_PICOPASS_MEMORY_PAGES) != 0)
                return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_32K_8X2_16 + secure);
            return static_cast<UCHAR>(CARD_SUBTYPE_PICOPASS_32K_8X2_8X2 + secure);
        default: return CARD_SUBTYPE_PICOPASS;
    }
}

NTSTATUS CARD_PicopassActivateAll(PDEVICE_CONTEXT device)
{
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kActivateAll};
    UCHAR answer[kActivateAllCapacity];
    ULONG received = 0;
    ULONG rfStatus = 0;
    UCHAR validBits = 0;
    const NTSTATUS status = CHIP_ExchangeWithCardRaw(device, frame, sizeof frame, answer, sizeof answer, &received,
                                                     &rfStatus, &validBits, 0);
    if (status == STATUS_IO_TIMEOUT)
        return STATUS_SUCCESS;
    if (NT_SUCCESS(status) && rfStatus != 0)
        return STATUS_SMARTCARD_IO_ERROR;
    return status;
}

NTSTATUS CARD_PicopassIdentify(PDEVICE_CONTEXT device, PUCHAR serial, ULONG timeoutMs)
{
    if (device == nullptr || serial == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kIdentify};
    return Exchange(device, frame, sizeof frame, serial, CARD_PICOPASS_CSN_LENGTH, TRUE,
                    timeoutMs != 0 ? timeoutMs : kIdentifyTimeoutMs);
}

NTSTATUS CARD_PicopassSelect(PDEVICE_CONTEXT device, const UCHAR* serial, PUCHAR csn, ULONG timeoutMs)
{
    if (device == nullptr || serial == nullptr || csn == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[1 + CARD_PICOPASS_CSN_LENGTH] = {kSelect};
    RtlCopyMemory(frame + 1, serial, CARD_PICOPASS_CSN_LENGTH);
    return Exchange(device, frame, sizeof frame, csn, CARD_PICOPASS_CSN_LENGTH, TRUE,
                    timeoutMs != 0 ? timeoutMs : kCommandTimeoutMs);
}

NTSTATUS CARD_PicopassPageSelect(PDEVICE_CONTEXT device, ULONG book, ULONG page, PUCHAR configuration)
{
    if (device == nullptr || book > CARD_PICOPASS_MAX_BOOK || page > CARD_PICOPASS_MAX_PAGE)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kPageSelect, static_cast<UCHAR>(book * 16 + page)};
    return Exchange(device, frame, sizeof frame, configuration, CARD_PICOPASS_BLOCK_SIZE, FALSE, kCommandTimeoutMs);
}

NTSTATUS CARD_PicopassRead(PDEVICE_CONTEXT device, UCHAR block, PUCHAR output)
{
    if (device == nullptr || output == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kRead, block};
    return Exchange(device, frame, sizeof frame, output, CARD_PICOPASS_BLOCK_SIZE, FALSE, kCommandTimeoutMs);
}

NTSTATUS CARD_PicopassRead4(PDEVICE_CONTEXT device, UCHAR block, PUCHAR output)
{
    if (device == nullptr || output == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {kRead4, block};
    return Exchange(device, frame, sizeof frame, output, CARD_PICOPASS_READ4_SIZE, FALSE, kCommandTimeoutMs);
}

NTSTATUS CARD_PicopassUpdate(PDEVICE_CONTEXT device, UCHAR block, const UCHAR* data, PUCHAR answer)
{
    if (device == nullptr || data == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[2 + CARD_PICOPASS_BLOCK_SIZE] = {kUpdate, block};
    RtlCopyMemory(frame + 2, data, CARD_PICOPASS_BLOCK_SIZE);
    return Exchange(device, frame, sizeof frame, answer, CARD_PICOPASS_BLOCK_SIZE, FALSE, kCommandTimeoutMs);
}

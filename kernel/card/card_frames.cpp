// Card frames over the reader chip's card exchange, and the deactivation of a card.
#include "card/card_frames.h"

#include "card/card.h"
#include "card/card_exchange.h"
#include "card/card_qantor.h"
#include "card/card_records.h"
#include "card/card_type_a.h"
#include "card/card_type_b.h"
#include "card/nfcdep_frames.h"
#include "chip/chip_commands.h"
#include "chip/chip_settings.h"

namespace
{

constexpr UCHAR FULL_BYTE = 8;
constexpr UCHAR SHORT_FRAME_BITS = 7;

// "107F" bit 0: cards that answer requests late get longer request time-outs.
constexpr ULONG OPTION_A_SLOW_REQUEST = 0x1;
constexpr ULONG SLOW_REQUEST_EXTRA_MS = 20;

constexpr ULONG REQA_TIMEOUT_MS = 3;
constexpr ULONG ANTICOLLISION_TIMEOUT_MS = 50;
constexpr ULONG SELECT_TIMEOUT_MS = 50;
constexpr ULONG HLTA_TIMEOUT_MS = 1;
constexpr ULONG RATS_TIMEOUT_MS = 1000;
constexpr ULONG PPS_TIMEOUT_MS = 1000;
constexpr ULONG SUPERVISORY_TIMEOUT_MS = 50;
constexpr ULONG SLOT_MARKER_TIMEOUT_MS = 50;
constexpr ULONG ATTRIB_TIMEOUT_MS = 1000;
constexpr ULONG HLTB_TIMEOUT_MS = 50;

constexpr ULONG ANTICOLLISION_CAPACITY = 16;
constexpr ULONG HLTA_CAPACITY = 16;
constexpr ULONG SUPERVISORY_CAPACITY = 256;
constexpr ULONG MAX_CASCADE_LEVELS = 3;
constexpr ULONG UID_BYTES_PER_LEVEL = 3; // behind the cascade tag

constexpr UCHAR SEL_LEVEL_1 = 0x93;
constexpr UCHAR NVB_NO_BITS = 0x20;
constexpr UCHAR NVB_SELECT = 0x70;
constexpr UCHAR HLTA_FIRST = 0x50;
constexpr UCHAR RATS_START = 0xE0;
constexpr UCHAR PPS_START = 0xD0;
constexpr UCHAR PPS_PPS0_WITH_PPS1 = 0x11;
constexpr UCHAR MAX_CID = 14;
constexpr UCHAR MAX_FSDI = 15;

constexpr UCHAR PCB_R_NAK = 0xB2;
constexpr UCHAR PCB_S_DESELECT = 0xC2;
constexpr UCHAR PCB_CID_FOLLOWS = 0x08;

constexpr UCHAR REQB_APF = 0x05;
constexpr UCHAR REQB_PARAM_WAKE_UP = 0x08;
constexpr UCHAR REQB_PARAM_EXTENDED = 0x10;
constexpr UCHAR REQB_PARAM_HIGH_BITS = 0xF0;
constexpr UCHAR REQB_MAX_SLOT_CODE = 7;
constexpr ULONG MIN_SLOT = 2;
constexpr ULONG MAX_SLOT = 16;
constexpr UCHAR ATTRIB_START = 0x1D;
constexpr ULONG ATTRIB_PARAM_COUNT = 4;
constexpr UCHAR HLTB_START = 0x50;
constexpr UCHAR HLTB_ANSWER = 0x00;

ULONG OrDefault(ULONG timeoutMs, ULONG defaultMs)
{
    return timeoutMs != 0 ? timeoutMs : defaultMs;
}

BOOLEAN ValidRate(LONG rate)
{
    return rate >= CARD_RATE_106 && rate <= CARD_RATE_848;
}

ULONG RequestExtraMs(const DEVICE_CONTEXT* device)
{
    return (device->config.cardOptionsA & OPTION_A_SLOW_REQUEST) != 0 ? SLOW_REQUEST_EXTRA_MS : 0;
}

// Chip settings switched for one exchange and put back afterwards.
constexpr ULONG MAX_SWITCHED_SETTINGS = 8;

struct SettingValue
{
    LONG id;
    LONG value;
};

struct SavedSettings
{
    SettingValue previous[MAX_SWITCHED_SETTINGS];
    ULONG count;
};

template <ULONG Count>
VOID SwitchSettings(PDEVICE_CONTEXT device, const SettingValue (&wanted)[Count], SavedSettings* saved)
{
    static_assert(Count <= MAX_SWITCHED_SETTINGS);
    saved->count = Count;
    for (ULONG i = 0; i < Count; ++i)
        saved->previous[i] = {wanted[i].id, CHIP_SwapSetting(device, wanted[i].id, wanted[i].value)};
}

VOID RestoreSettings(PDEVICE_CONTEXT device, const SavedSettings& saved)
{
    for (ULONG i = saved.count; i-- > 0;)
        CHIP_SetSetting(device, saved.previous[i].id, saved.previous[i].value);
}

UCHAR SelectCode(ULONG level)
{
    return static_cast<UCHAR>(SEL_LEVEL_1 + 2 * (level - 1));
}

// Bits of a cascade level known so far: whole bytes, the last one with `bits` valid bits.
ULONG KnownBits(ULONG knownBytes, UCHAR bits)
{
    return bits == FULL_BYTE ? knownBytes * 8 : (knownBytes - 1) * 8 + bits;
}

// ceil((2^N x 23 + 4) / 10) ms: the answers of every one of the request's 2^N slots (N its slot-count code) fit in.
ULONG TypeBRequestTimeoutMs(const DEVICE_CONTEXT* device, UCHAR slotCode)
{
    const ULONG slots = 1u << slotCode;
    return (slots * 23 + 4 + 9) / 10 + RequestExtraMs(device);
}

// The length check of an ATQB applies only when the card's answer came through cleanly.
NTSTATUS JudgeAtqb(NTSTATUS status, const PULONG rfStatus, ULONG length, PULONG atqbLength, PBOOLEAN extended)
{
    if (atqbLength != nullptr)
        *atqbLength = length;
    if (!NT_SUCCESS(status) || (rfStatus != nullptr && *rfStatus != 0))
        return status;
    if (length != CARD_ATQB_LENGTH && length != CARD_ATQB_EXTENDED_LENGTH)
        return STATUS_DATA_ERROR;
    if (extended != nullptr)
        *extended = length == CARD_ATQB_EXTENDED_LENGTH ? TRUE : FALSE;
    return status;
}

NTSTATUS SendTypeBRequest(PDEVICE_CONTEXT device, UCHAR afi, UCHAR param, PUCHAR atqb, PULONG atqbLength,
                          PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs)
{
    const UCHAR frame[] = {REQB_APF, afi, param};
    const ULONG capacity = (param & REQB_PARAM_EXTENDED) != 0 ? CARD_ATQB_EXTENDED_LENGTH : CARD_ATQB_LENGTH;
    ULONG length = 0;
    const ULONG timeout =
        OrDefault(timeoutMs, TypeBRequestTimeoutMs(device, static_cast<UCHAR>(param & REQB_MAX_SLOT_CODE)));
    const NTSTATUS status = CARD_TypeBExchange(device, frame, sizeof frame, atqb, capacity, &length, rfStatus, timeout);
    return JudgeAtqb(status, rfStatus, length, atqbLength, extended);
}

NTSTATUS CheckTypeBRequestArguments(PDEVICE_CONTEXT device, PUCHAR atqb, PULONG atqbLength, PBOOLEAN extended)
{
    if (atqbLength != nullptr)
        *atqbLength = 0;
    if (extended != nullptr)
        *extended = FALSE;
    return device == nullptr || atqb == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// REQB and WUPB differ only in the wake-up bit of their parameter byte.
NTSTATUS SendSlottedTypeBRequest(PDEVICE_CONTEXT device, UCHAR afi, UCHAR paramBits, UCHAR wakeUp, UCHAR slotCode,
                                 PUCHAR atqb, PULONG atqbLength, PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs)
{
    const NTSTATUS status = CheckTypeBRequestArguments(device, atqb, atqbLength, extended);
    if (!NT_SUCCESS(status))
        return status;
    if (slotCode > REQB_MAX_SLOT_CODE)
        return STATUS_INVALID_PARAMETER;
    const UCHAR param = static_cast<UCHAR>((paramBits & REQB_PARAM_HIGH_BITS) | wakeUp | slotCode);
    return SendTypeBRequest(device, afi, param, atqb, atqbLength, extended, rfStatus, timeoutMs);
}

// ---- The card's way out of its active state ----

BOOLEAN IsIsoDepCard(const TARGET_INFO* record)
{
    if (!record->bIsoDepCapable)
        return FALSE;
    return (record->technology == TECHNOLOGY_TYPE_A && !record->bMifareEmulation) ||
           record->technology == TECHNOLOGY_TYPE_B;
}

NTSTATUS LeaveActiveState(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN release)
{
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (IsIsoDepCard(record))
        return CARD_IsoDepDeselect(device, record, nullptr);
    if (record->bNfcDepActive)
        return release ? NFCDEP_ReleaseTarget(device, record) : NFCDEP_DeselectTarget(device, record);
    if (CARD_IsTypeASubtype(subtype) && !CARD_IsType1Subtype(subtype))
        return CARD_TypeAHaltCurrent(device, record, nullptr);
    if (CARD_IsTypeBSubtype(subtype))
        return CARD_TypeBHaltCurrent(device, record, nullptr);
    if (CARD_IsQantorSubtype(subtype))
    {
        record->identity.qantor.ucAuthNodeCount = 0;
        record->identity.qantor.ucServiceNodeCount = 0;
        if (!release && record->identity.qantor.ucCardMode != 0)
            return CARD_QantorEndAuthentication(device, record);
        return STATUS_SUCCESS;
    }
    // Type 1 tags, Picopass cards and unknown cards have no halt of their own.
    return STATUS_SUCCESS;
}

} // namespace

// ---- Exchange primitives ----

NTSTATUS CARD_Exchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer, ULONG capacity,
                       PULONG answerLength, PULONG rfStatus, ULONG timeoutMs)
{
    UCHAR validBits = 0;
    return CARD_ExchangeWithBits(device, frame, frameLength, answer, capacity, answerLength, rfStatus, &validBits,
                                 timeoutMs);
}

NTSTATUS CARD_ExchangeWithBits(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                               ULONG capacity, PULONG answerLength, PULONG rfStatus, PUCHAR validBits, ULONG timeoutMs)
{
    if (device == nullptr || validBits == nullptr)
        return STATUS_INVALID_PARAMETER;
    *validBits = 0;
    return CHIP_ExchangeWithCard(device, frame, frameLength, answer, capacity, answerLength, rfStatus, validBits,
                                 CHIP_MsToChipUnits(OrDefault(timeoutMs, CARD_EXCHANGE_DEFAULT_TIMEOUT_MS)));
}

NTSTATUS CARD_CommandExchange(PDEVICE_CONTEXT device, const TARGET_INFO* record, const UCHAR* frame, ULONG frameLength,
                              PUCHAR answer, ULONG capacity, PULONG answerLength, PULONG rfStatus, ULONG timeoutMs)
{
    static_cast<void>(record);
    return CARD_Exchange(device, frame, frameLength, answer, capacity, answerLength, rfStatus, timeoutMs);
}

NTSTATUS CARD_ExchangeNoTxCrc(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                              ULONG capacity, PULONG answerLength, PULONG rfStatus, ULONG timeoutMs)
{
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    const LONG previous = CHIP_SwapSetting(device, CARD_SETTING_TX_CRC, 0);
    UCHAR validBits = 0;
    const NTSTATUS status = CARD_ExchangeWithBits(device, frame, frameLength, answer, capacity, answerLength, rfStatus,
                                                  &validBits, timeoutMs);
    CHIP_SetSetting(device, CARD_SETTING_TX_CRC, previous);
    return status;
}

NTSTATUS CARD_ExchangeCheckCrc(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                               ULONG capacity, PULONG answerLength, PULONG rfStatus, PUCHAR validBits, PLONG crcResult,
                               ULONG timeoutMs)
{
    if (crcResult != nullptr)
        *crcResult = CARD_CRC_NOT_CHECKED;
    if (validBits != nullptr)
        *validBits = 0;
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR bits = 0;
    const NTSTATUS status =
        CHIP_ExchangeWithCardNoRxCheck(device, frame, frameLength, answer, capacity, answerLength, rfStatus, &bits,
                                       CHIP_MsToChipUnits(OrDefault(timeoutMs, CARD_EXCHANGE_DEFAULT_TIMEOUT_MS)));
    if (validBits != nullptr)
        *validBits = bits;
    // Short answers and a partial last byte (a Mifare 4-bit ACK or NAK) carry no CRC.
    if (!NT_SUCCESS(status) || answer == nullptr || *answerLength <= 2 || bits != FULL_BYTE)
        return status;
    const ULONG covered = *answerLength - 2;
    if (CARD_CheckCrcAPreset(answer, covered, answer + covered))
    {
        if (crcResult != nullptr)
            *crcResult = CARD_CRC_GOOD;
        return status;
    }
    if (crcResult == nullptr)
        return STATUS_DATA_ERROR;
    *crcResult = CARD_CRC_BAD;
    return status;
}

// ---- Type A ----

NTSTATUS CARD_TypeAShortFrame(PDEVICE_CONTEXT device, UCHAR command, PUCHAR atqa, ULONG timeoutMs)
{
    if (device == nullptr || atqa == nullptr)
        return STATUS_INVALID_PARAMETER;
    static constexpr SettingValue SHORT_FRAME[] = {
        {CARD_SETTING_TX_CRC, 0},
        {CARD_SETTING_RX_CRC, 0},
        {CARD_SETTING_4, 0},
        {CARD_SETTING_5, 1},
        {CARD_SETTING_TX_LAST_BITS, SHORT_FRAME_BITS},
        {CARD_SETTING_17, 0},
    };
    SavedSettings saved;
    SwitchSettings(device, SHORT_FRAME, &saved);
    const UCHAR frame[] = {command};
    UCHAR answer[CARD_TYPE_A_ATQA_SIZE];
    ULONG length = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, sizeof frame, answer, sizeof answer, &length, nullptr,
                                          OrDefault(timeoutMs, REQA_TIMEOUT_MS + RequestExtraMs(device)));
    RestoreSettings(device, saved);
    if (!NT_SUCCESS(status))
        return status;
    if (length != CARD_TYPE_A_ATQA_SIZE)
        return STATUS_DATA_ERROR;
    RtlCopyMemory(atqa, answer, CARD_TYPE_A_ATQA_SIZE);
    return status;
}

NTSTATUS CARD_TypeARequest(PDEVICE_CONTEXT device, PUCHAR atqa, ULONG timeoutMs)
{
    return CARD_TypeAShortFrame(device, CARD_TYPE_A_REQA, atqa, timeoutMs);
}

NTSTATUS CARD_TypeAWakeUp(PDEVICE_CONTEXT device, PUCHAR atqa, ULONG timeoutMs)
{
    return CARD_TypeAShortFrame(device, CARD_TYPE_A_WUPA, atqa, timeoutMs);
}

// Cards that differ in a bit answer it both ways at once; the chip reports the bits up to and including the first
// such bit, which this side resolves towards 1 and sends back, until one card alone answers the rest. Every step
// must add known bits, so the loop ends within the level's 40 bits.
NTSTATUS CARD_TypeAAnticollision(PDEVICE_CONTEXT device, ULONG level, PUCHAR uidBytes, ULONG timeoutMs)
{
    if (device == nullptr || uidBytes == nullptr || level < 1 || level > MAX_CASCADE_LEVELS)
        return STATUS_INVALID_PARAMETER;
    const ULONG timeout = OrDefault(timeoutMs, ANTICOLLISION_TIMEOUT_MS);
    static constexpr SettingValue ANTICOLLISION[] = {
        {CARD_SETTING_RX_CRC, 0},
        {CARD_SETTING_TX_CRC, 0},
        {CARD_SETTING_TX_LAST_BITS, FULL_BYTE},
        {CARD_SETTING_6, 1},
    };
    SavedSettings saved;
    SwitchSettings(device, ANTICOLLISION, &saved);

    UCHAR frame[2 + CARD_TYPE_A_SEL_SIZE] = {SelectCode(level), NVB_NO_BITS};
    UCHAR answer[ANTICOLLISION_CAPACITY];
    ULONG length = 0;
    ULONG rfStatus = 0;
    UCHAR bits = 0;
    NTSTATUS status =
        CARD_ExchangeWithBits(device, frame, 2, answer, sizeof answer, &length, &rfStatus, &bits, timeout);
    if (NT_SUCCESS(status) && rfStatus != CARD_RF_STATUS_COLLISION)
    {
        if (length < CARD_TYPE_A_SEL_SIZE)
            status = STATUS_DATA_ERROR;
        else
            RtlCopyMemory(uidBytes, answer, CARD_TYPE_A_SEL_SIZE);
    }
    else if (NT_SUCCESS(status))
    {
        ULONG known = length;
        if (known < 1 || known > CARD_TYPE_A_SEL_SIZE || bits < 1 || bits > FULL_BYTE)
            status = STATUS_DATA_ERROR;
        else
            RtlCopyMemory(uidBytes, answer, known);
        while (NT_SUCCESS(status) && rfStatus == CARD_RF_STATUS_COLLISION)
        {
            const UCHAR lastBits = bits; // valid bits of the last known byte, the colliding one included
            const ULONG bitsBefore = KnownBits(known, lastBits);
            const UCHAR collisionBit = static_cast<UCHAR>(1u << (lastBits - 1));
            const UCHAR keptBits = static_cast<UCHAR>((1u << lastBits) - 1);
            uidBytes[known - 1] = static_cast<UCHAR>((uidBytes[known - 1] & keptBits) | collisionBit);
            frame[1] =
                static_cast<UCHAR>(NVB_NO_BITS + (lastBits == FULL_BYTE ? known * 16 : (known - 1) * 16 + lastBits));
            RtlCopyMemory(frame + 2, uidBytes, known);
            CHIP_SetSetting(device, CARD_SETTING_TX_LAST_BITS, lastBits);
            status = CARD_ExchangeWithBits(device, frame, known + 2, answer, sizeof answer, &length, &rfStatus, &bits,
                                           timeout);
            if (!NT_SUCCESS(status))
                break;
            const ULONG partial = lastBits != FULL_BYTE ? 1 : 0;
            if (length == 0 || known - partial + length > CARD_TYPE_A_SEL_SIZE)
            {
                status = STATUS_DATA_ERROR;
                break;
            }
            if (partial == 0)
            {
                RtlCopyMemory(uidBytes + known, answer, length);
                known += length;
            }
            else
            {
                // The card sends the rest of the partial byte from the bit after the resolved one.
                uidBytes[known - 1] = static_cast<UCHAR>((uidBytes[known - 1] & keptBits) | (answer[0] & ~keptBits));
                RtlCopyMemory(uidBytes + known, answer + 1, length - 1);
                known += length - 1;
            }
            if (bits < 1 || bits > FULL_BYTE ||
                (rfStatus == CARD_RF_STATUS_COLLISION && KnownBits(known, bits) <= bitsBefore))
                status = STATUS_DATA_ERROR;
        }
    }
    RestoreSettings(device, saved);
    return status;
}

NTSTATUS CARD_TypeASelect(PDEVICE_CONTEXT device, ULONG level, const UCHAR* uidBytes, PUCHAR sak, ULONG timeoutMs)
{
    if (device == nullptr || uidBytes == nullptr || sak == nullptr || level < 1 || level > MAX_CASCADE_LEVELS)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[2 + CARD_TYPE_A_SEL_SIZE] = {SelectCode(level), NVB_SELECT};
    RtlCopyMemory(frame + 2, uidBytes, CARD_TYPE_A_SEL_SIZE);
    UCHAR answer[1];
    ULONG length = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, sizeof frame, answer, sizeof answer, &length, nullptr,
                                          OrDefault(timeoutMs, SELECT_TIMEOUT_MS));
    if (!NT_SUCCESS(status))
        return status;
    if (length != 1)
        return STATUS_DATA_ERROR;
    *sak = answer[0];
    return status;
}

NTSTATUS CARD_TypeASelectUid(PDEVICE_CONTEXT device, ULONG uidLength, const UCHAR* uid, PUCHAR sak, ULONG timeoutMs)
{
    if (device == nullptr || uid == nullptr || sak == nullptr ||
        (uidLength != 4 && uidLength != 7 && uidLength != CARD_MAX_UID_LENGTH))
        return STATUS_INVALID_PARAMETER;
    const ULONG levels = (uidLength - 1) / UID_BYTES_PER_LEVEL;
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR lastSak = 0;
    for (ULONG level = 1; level <= levels; ++level)
    {
        const UCHAR* part = uid + UID_BYTES_PER_LEVEL * (level - 1);
        UCHAR levelBytes[CARD_TYPE_A_SEL_SIZE];
        if (level < levels)
        {
            levelBytes[0] = CARD_TYPE_A_CASCADE_TAG;
            RtlCopyMemory(levelBytes + 1, part, 3);
        }
        else
            RtlCopyMemory(levelBytes, part, 4);
        levelBytes[4] = static_cast<UCHAR>(levelBytes[0] ^ levelBytes[1] ^ levelBytes[2] ^ levelBytes[3]);
        UCHAR levelSak = 0;
        status = CARD_TypeASelect(device, level, levelBytes, &levelSak, timeoutMs);
        if (!NT_SUCCESS(status))
            break;
        lastSak = levelSak;
        if (level == levels && (levelSak & CARD_TYPE_A_SAK_CASCADE) != 0)
            status = STATUS_DATA_ERROR;
    }
    *sak = lastSak;
    return status;
}

// A halted card stays silent: silence is the only good answer.
NTSTATUS CARD_TypeAHalt(PDEVICE_CONTEXT device, ULONG timeoutMs)
{
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {HLTA_FIRST, 0x00};
    UCHAR answer[HLTA_CAPACITY];
    ULONG length = 0;
    ULONG rfStatus = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, sizeof frame, answer, sizeof answer, &length, &rfStatus,
                                          OrDefault(timeoutMs, HLTA_TIMEOUT_MS));
    if (rfStatus == CARD_RF_STATUS_NO_ANSWER)
    {
        CHIP_SetSetting(device, CARD_SETTING_MIFARE_CRYPTO, 0);
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        return status;
    return length != 0 ? STATUS_DATA_ERROR : STATUS_SMARTCARD_IO_ERROR;
}

NTSTATUS CARD_TypeARats(PDEVICE_CONTEXT device, UCHAR cid, UCHAR fsdi, PUCHAR ats, PULONG atsLength, ULONG timeoutMs)
{
    if (atsLength != nullptr)
        *atsLength = 0;
    if (device == nullptr || ats == nullptr || atsLength == nullptr || cid > MAX_CID || fsdi > MAX_FSDI)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {RATS_START, static_cast<UCHAR>(fsdi << 4 | cid)};
    ULONG length = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, sizeof frame, ats, CARD_MAX_ATS_LENGTH, &length, nullptr,
                                          OrDefault(timeoutMs, RATS_TIMEOUT_MS));
    if (!NT_SUCCESS(status))
        return status;
    if (length == 0)
        return STATUS_DATA_ERROR;
    *atsLength = length;
    return status;
}

NTSTATUS CARD_TypeAPps(PDEVICE_CONTEXT device, UCHAR cid, LONG sendRate, LONG receiveRate, PUCHAR ppss, ULONG timeoutMs)
{
    if (device == nullptr || cid > MAX_CID || !ValidRate(sendRate) || !ValidRate(receiveRate))
        return STATUS_INVALID_PARAMETER;
    // PPS1: DRI (reader to card) in bits 0-1, DSI (card to reader) in bits 2-3.
    const UCHAR frame[] = {static_cast<UCHAR>(PPS_START | cid), PPS_PPS0_WITH_PPS1,
                           static_cast<UCHAR>((sendRate - 1) | (receiveRate - 1) << 2)};
    UCHAR answer[1];
    ULONG length = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, sizeof frame, answer, sizeof answer, &length, nullptr,
                                          OrDefault(timeoutMs, PPS_TIMEOUT_MS));
    if (!NT_SUCCESS(status))
        return status;
    if (length != 1)
        return STATUS_DATA_ERROR;
    if (ppss != nullptr)
        *ppss = answer[0];
    CHIP_SetRfTechnology(device, sendRate, receiveRate);
    return status;
}

// ---- ISO-DEP supervisory frames ----

namespace
{

ULONG BuildSupervisory(const TARGET_INFO* record, UCHAR pcb, UCHAR* frame)
{
    if (record->ucCid == 0)
    {
        frame[0] = pcb;
        return 1;
    }
    frame[0] = static_cast<UCHAR>(pcb | PCB_CID_FOLLOWS);
    frame[1] = record->ucCid;
    return 2;
}

} // namespace

NTSTATUS CARD_IsoDepSendNak(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR blockNumber, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr || blockNumber > 1)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[2];
    const ULONG frameLength = BuildSupervisory(record, static_cast<UCHAR>(PCB_R_NAK | blockNumber), frame);
    UCHAR answer[SUPERVISORY_CAPACITY];
    ULONG length = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, frameLength, answer, sizeof answer, &length, nullptr,
                                          OrDefault(timeoutMs, SUPERVISORY_TIMEOUT_MS));
    if (!NT_SUCCESS(status))
        return status;
    return length != 0 ? status : STATUS_DATA_ERROR;
}

NTSTATUS CARD_IsoDepSendDeselect(PDEVICE_CONTEXT device, const TARGET_INFO* record, ULONG timeoutMs)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[2];
    const ULONG frameLength = BuildSupervisory(record, PCB_S_DESELECT, frame);
    UCHAR answer[SUPERVISORY_CAPACITY];
    ULONG length = 0;
    const NTSTATUS status = CARD_Exchange(device, frame, frameLength, answer, sizeof answer, &length, nullptr,
                                          OrDefault(timeoutMs, SUPERVISORY_TIMEOUT_MS));
    if (!NT_SUCCESS(status))
        return status;
    if (length != frameLength || RtlCompareMemory(answer, frame, frameLength) != frameLength)
        return STATUS_DATA_ERROR;
    return status;
}

// ---- Type B ----

NTSTATUS CARD_TypeBExchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                            ULONG capacity, PULONG answerLength, PULONG rfStatus, ULONG timeoutMs)
{
    return CARD_Exchange(device, frame, frameLength, answer, capacity, answerLength, rfStatus, timeoutMs);
}

NTSTATUS CARD_TypeBRequestFrame(PDEVICE_CONTEXT device, UCHAR afi, UCHAR param, PUCHAR atqb, PULONG atqbLength,
                                PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs)
{
    const NTSTATUS status = CheckTypeBRequestArguments(device, atqb, atqbLength, extended);
    if (!NT_SUCCESS(status))
        return status;
    return SendTypeBRequest(device, afi, param, atqb, atqbLength, extended, rfStatus, timeoutMs);
}

NTSTATUS CARD_TypeBRequest(PDEVICE_CONTEXT device, UCHAR afi, UCHAR paramBits, UCHAR slotCode, PUCHAR atqb,
                           PULONG atqbLength, PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs)
{
    return SendSlottedTypeBRequest(device, afi, paramBits, 0, slotCode, atqb, atqbLength, extended, rfStatus,
                                   timeoutMs);
}

NTSTATUS CARD_TypeBWakeUp(PDEVICE_CONTEXT device, UCHAR afi, UCHAR paramBits, UCHAR slotCode, PUCHAR atqb,
                          PULONG atqbLength, PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs)
{
    return SendSlottedTypeBRequest(device, afi, paramBits, REQB_PARAM_WAKE_UP, slotCode, atqb, atqbLength, extended,
                                   rfStatus, timeoutMs);
}

NTSTATUS CARD_TypeBSlotMarker(PDEVICE_CONTEXT device, ULONG slot, PUCHAR atqb, PULONG atqbLength, PBOOLEAN extended,
                              PULONG rfStatus, ULONG timeoutMs)
{
    NTSTATUS status = CheckTypeBRequestArguments(device, atqb, atqbLength, extended);
    if (!NT_SUCCESS(status))
        return status;
    if (slot < MIN_SLOT || slot > MAX_SLOT)
        return STATUS_INVALID_PARAMETER;
    const UCHAR frame[] = {static_cast<UCHAR>((slot - 1) * 16 + REQB_APF)};
    ULONG length = 0;
    status = CARD_TypeBExchange(device, frame, sizeof frame, atqb, CARD_ATQB_EXTENDED_LENGTH, &length, rfStatus,
                                OrDefault(timeoutMs, SLOT_MARKER_TIMEOUT_MS));
    return JudgeAtqb(status, rfStatus, length, atqbLength, extended);
}

NTSTATUS CARD_TypeBSendAttrib(PDEVICE_CONTEXT device, const UCHAR* pupi, const UCHAR* params, ULONG infLength,
                              const UCHAR* inf, PUCHAR answer, PULONG answerLength, PBOOLEAN answerCut, ULONG timeoutMs)
{
    if (answerLength != nullptr)
        *answerLength = 0;
    if (answerCut != nullptr)
        *answerCut = FALSE;
    if (device == nullptr || pupi == nullptr || params == nullptr || answer == nullptr || answerLength == nullptr ||
        infLength > CARD_MAX_ATTRIB_INF || (inf == nullptr && infLength != 0))
        return STATUS_INVALID_PARAMETER;
    // A higher-layer INF set up for the site goes with every ATTRIB that has none of its own.
    if (infLength == 0 && device->config.typeBAttribInfLength != 0)
    {
        inf = device->config.typeBAttribInf;
        infLength = device->config.typeBAttribInfLength < sizeof device->config.typeBAttribInf
                        ? device->config.typeBAttribInfLength
                        : static_cast<ULONG>(sizeof device->config.typeBAttribInf);
    }
    UCHAR frame[1 + CARD_PUPI_LENGTH + ATTRIB_PARAM_COUNT + CARD_MAX_ATTRIB_INF];
    frame[0] = ATTRIB_START;
    RtlCopyMemory(frame + 1, pupi, CARD_PUPI_LENGTH);
    RtlCopyMemory(frame + 1 + CARD_PUPI_LENGTH, params, ATTRIB_PARAM_COUNT);
    if (infLength != 0)
        RtlCopyMemory(frame + 1 + CARD_PUPI_LENGTH + ATTRIB_PARAM_COUNT, inf, infLength);
    // Received beyond the caller's buffer, so that an answer too long for it shows.
    UCHAR received[CARD_MAX_ATTRIB_ANSWER + 1];
    ULONG length = 0;
    const NTSTATUS status =
        CARD_TypeBExchange(device, frame, 1 + CARD_PUPI_LENGTH + ATTRIB_PARAM_COUNT + infLength, received,
                           sizeof received, &length, nullptr, OrDefault(timeoutMs, ATTRIB_TIMEOUT_MS));
    if (length > CARD_MAX_ATTRIB_ANSWER)
    {
        length = CARD_MAX_ATTRIB_ANSWER;
        if (answerCut != nullptr)
            *answerCut = TRUE;
    }
    RtlCopyMemory(answer, received, length);
    *answerLength = length;
    return status;
}

NTSTATUS CARD_TypeBSendAttribRates(PDEVICE_CONTEXT device, const UCHAR* pupi, UCHAR cid, UCHAR fsdi, UCHAR param3,
                                   LONG sendRate, LONG receiveRate, PUCHAR answer, PULONG answerLength,
                                   PBOOLEAN answerCut, ULONG timeoutMs)
{
    if (cid > MAX_CID || fsdi > MAX_FSDI || !ValidRate(sendRate) || !ValidRate(receiveRate))
        return STATUS_INVALID_PARAMETER;
    const UCHAR params[ATTRIB_PARAM_COUNT] = {
        0x00, static_cast<UCHAR>(fsdi | (sendRate - 1) << 4 | (receiveRate - 1) << 6), param3, cid};
    const NTSTATUS status =
        CARD_TypeBSendAttrib(device, pupi, params, 0, nullptr, answer, answerLength, answerCut, timeoutMs);
    if (NT_SUCCESS(status))
        CHIP_SetRfTechnology(device, sendRate, receiveRate);
    return status;
}

NTSTATUS CARD_TypeBHalt(PDEVICE_CONTEXT device, const UCHAR* pupi, ULONG timeoutMs)
{
    if (device == nullptr || pupi == nullptr)
        return STATUS_INVALID_PARAMETER;
    UCHAR frame[1 + CARD_PUPI_LENGTH] = {HLTB_START};
    RtlCopyMemory(frame + 1, pupi, CARD_PUPI_LENGTH);
    UCHAR answer[1];
    ULONG length = 0;
    const NTSTATUS status = CARD_TypeBExchange(device, frame, sizeof frame, answer, sizeof answer, &length, nullptr,
                                               OrDefault(timeoutMs, HLTB_TIMEOUT_MS));
    if (!NT_SUCCESS(status))
        return status;
    return length == 1 && answer[0] == HLTB_ANSWER ? status : STATUS_DATA_ERROR;
}

// ---- Deactivation ----

NTSTATUS CARD_Deactivate(PDEVICE_CONTEXT device, PTARGET_INFO record)
{
    return CARD_DeactivateTarget(device, record, FALSE);
}

NTSTATUS CARD_DeactivateTarget(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN release)
{
    if (device == nullptr || record == nullptr)
        return STATUS_INVALID_PARAMETER;
    const CARD_STAGE target = release ? CARD_STAGE_RELEASED : CARD_STAGE_DEACTIVATED;
    if (record->lStage >= target)
        return STATUS_SUCCESS;
    NTSTATUS status = LeaveActiveState(device, record, release);
    if (!release && !NT_SUCCESS(status))
        return status;
    // A card that would not leave its state quietly leaves it with the field.
    if (release)
        status = CHIP_SetRfField(device, FALSE, 0, nullptr);
    record->lStage = target;
    return status;
}

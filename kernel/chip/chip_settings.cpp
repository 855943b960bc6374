// Reader-chip settings caches: default tables, the technology and bit-rate conversions, and the two apply routines
// that turn the caches into the chip's RF and protocol commands.
#include "chip/chip_settings.h"

#include "chip/chip_commands_internal.h"

namespace
{

// Keeps the wanted and the last sent value of each initiator and target setting and sends the chip
// the differences. Setters change lValue and raise a change counter; an apply compares lValue with
// lApplied, sends the RF first, then the stored register record, then the switch items, and on
// success copies lValue to lApplied. targetRfSet tells which side's RF the chip was given last, so
// changing sides sends the RF again. Loading defaults fills a whole side from a table and then
// derives its protocol codes or communication type. CHIP_InitSettings must run before the setters,
// which find their slots by the ids it stores.
constexpr ULONG TECHNOLOGIES = CHIP_RF_TECHNOLOGY_COUNT;

constexpr ULONG FIRST_RF_SLOT = CHIP_PROTOCOL_SWITCHES;      // slots 20 to 25: items 257 to 262
constexpr ULONG FIRST_TARGET_RF_SLOT = CHIP_TARGET_SWITCHES; // slots 4 to 6: items 513 to 515
// Only compared with zero in CHIP_ApplyTargetSettings, where it forces the target RF out.
constexpr ULONG TARGET_RF_ITEMS_TO_SEND = 4;

constexpr LONG ITEM_FAST_START = 0;
constexpr LONG ITEM_TIMING_FIRST = 14;
constexpr LONG ITEM_TIMING_LAST = 16;
constexpr LONG ITEM_NOT_SENT_WITHOUT_FEATURE_3 = 13;
constexpr LONG ITEM_LISTEN_START = 18;
constexpr LONG ITEM_NOT_SENT_WITH_FEATURE_5 = 19;
constexpr LONG TARGET_ITEM_NEW_COMMAND_TYPES = 3; // only sent from command type 2 on
// Protocol codes of SET_RF by technology and rate, and the communication types of TARGET_SET_RF.
constexpr LONG PROTOCOL_TYPE_A_106 = 2;
constexpr LONG PROTOCOL_TYPE_A_212 = 4;
constexpr LONG PROTOCOL_TYPE_A_424 = 5;
constexpr LONG PROTOCOL_TYPE_A_848 = 6;
constexpr LONG PROTOCOL_TYPE_B = 3;
constexpr LONG PROTOCOL_PICOPASS = 7;
constexpr LONG PROTOCOL_PICOPASS_CODE_3 = 3; // firmware with CHIP_FEATURE_PICOPASS_CODE_3
constexpr LONG PROTOCOL_QANTOR = 1;
constexpr LONG PROTOCOL_TYPE1 = 2;
constexpr LONG COMM_TYPE_TYPE_A = 9;
constexpr LONG COMM_TYPE_QANTOR = 10;
constexpr LONG COMM_TYPE_TYPE1 = 8;

// One setting with its default for each technology. Column 0 also serves technologies outside the
// table and supplies the neutral values of the timing items.
struct DefaultRow
{
    LONG id;
    LONG values[TECHNOLOGIES];
};

// In slot order: items 0 to 19, then 257 to 262.
constexpr DefaultRow PROTOCOL_DEFAULTS[CHIP_PROTOCOL_ITEM_COUNT] = {
    {0, {24, 6, 20, 6, 24, 6}}, {1, {1, 1, 1, 4, 1, 2}},   {2, {1, 1, 1, 3, 1, 2}},   {3, {0, 0, 0, 0, 0, 0}},
    {4, {0, 1, 0, 0, 0, 0}},    {5, {0, 1, 0, 0, 0, 1}},   {6, {0, 0, 0, 0, 0, 0}},   {7, {8, 8, 8, 8, 8, 8}},
    {8, {0, 0, 0, 0, 0, 0}},    {9, {0, 0, 1, 1, 0, 0}},   {10, {0, 0, 1, 1, 0, 0}},  {11, {0, 0, 1, 1, 0, 0}},
    {12, {0, 0, 1, 1, 0, 0}},   {13, {0, 0, 0, 0, 0, 0}},  {14, {4, 8, 8, 0, 0, 0}},  {15, {0, 9, 3, 0, 5, 0}},
    {16, {0, 3, 3, 0, 255, 0}}, {17, {0, 0, 0, 0, 0, 1}},  {18, {0, 0, 0, 0, 0, 0}},  {19, {6, 6, 6, 6, 6, 6}},
    {257, {0, 1, 2, 3, 4, 1}},  {258, {0, 1, 2, 3, 4, 1}}, {259, {0, 1, 1, 1, 2, 1}}, {260, {0, 1, 1, 1, 2, 1}},
    {261, {0, 2, 3, 7, 1, 2}},  {262, {0, 2, 3, 7, 1, 2}},
};

// In slot order: items 0 to 3, then 513 to 515.
constexpr DefaultRow TARGET_DEFAULTS[CHIP_TARGET_ITEM_COUNT] = {
    {0, {1, 100, 100, 100, 100, 100}}, {1, {1, 1, 1, 1, 1, 1}},   {2, {7, 7, 7, 7, 7, 7}},    {3, {0, 0, 0, 0, 0, 0}},
    {513, {0, 1, 2, 3, 4, 5}},         {514, {0, 1, 1, 1, 2, 1}}, {515, {0, 9, 9, 9, 10, 8}},
};

// Bit-rate codes of SET_RF for technologies 1 to 5 and rates 1 to 4: current firmware, and firmware without
// 848 kbit/s.
constexpr UCHAR RF_RATE_CODES[5][4] = {{3, 4, 5, 6}, {7, 8, 9, 10}, {7, 8, 9, 10}, {3, 1, 2, 2}, {3, 4, 5, 6}};
// Rate 4 repeats the code of rate 3, so a request for the highest rate falls back to the next
// lower one: technology 1 at rate 4 gives 5 here and 6 in the table above.
constexpr UCHAR RF_RATE_CODES_NO_848[5][4] = {{3, 4, 5, 5}, {6, 7, 8, 8}, {6, 7, 8, 8}, {3, 1, 2, 2}, {3, 4, 5, 5}};
// Bit-rate codes of TARGET_SET_RF; the chip reports target activations with the same codes.
constexpr UCHAR TARGET_RATE_CODES[5][4] = {
    {11, 14, 15, 16}, {11, 14, 15, 16}, {11, 14, 15, 16}, {11, 12, 13, 16}, {11, 12, 13, 16}};

// The chips whose register list gets the Qantor entry, by information word 14 and second version, in the order
// of the access values kept in the device context.
struct QantorPatchKey
{
    USHORT infoWord14;
    USHORT secondVersion;
};
// The row index found here also picks the access value, so adding, removing or moving a row
// requires the same change in the registry value that holds them.
constexpr QantorPatchKey QANTOR_PATCH_KEYS[CHIP_QANTOR_PATCH_ROWS] = {
    {0x0000, 0x0101}, {0x0001, 0x0100}, {0x0006, 0x0100}, {0x0008, 0x0100}, {0x0009, 0x0100}, {0x0003, 0x0100},
    {0x0011, 0x0100}, {0x0004, 0x0100}, {0x0012, 0x0100}, {0x0002, 0x0100}, {0x0010, 0x0100},
};
constexpr UCHAR QANTOR_REGISTER_ENTRY[CHIP_REGISTER_ENTRY_SIZE] = {0x1A, 0xC0, 0x40};

BOOLEAN IsTimingItem(LONG id)
{
    return id >= ITEM_TIMING_FIRST && id <= ITEM_TIMING_LAST;
}

// Item 16 for technology 2 gives 3, and for a technology of 6 or more it gives column 0, which is
// 0. An id without a row gives CHIP_NO_SETTING.
LONG ProtocolDefault(LONG id, ULONG technology)
{
    for (const DefaultRow& row : PROTOCOL_DEFAULTS)
    {
        if (row.id == id)
            return row.values[technology < TECHNOLOGIES ? technology : 0];
    }
    return CHIP_NO_SETTING;
}

// Ids are searched rather than used as an index because they are not contiguous: item 257 sits in
// slot 20. CHIP_NO_SETTING is turned away first, so that it never matches a slot marked with it.
PCHIP_SETTING_ITEM FindItem(CHIP_SETTING_ITEM* items, ULONG count, LONG id)
{
    if (id == CHIP_NO_SETTING)
        return nullptr;
    for (ULONG i = 0; i < count; ++i)
    {
        if (items[i].lId == id)
            return &items[i];
    }
    return nullptr;
}

// The cast only serves to share the search, which writes nothing; the result is const again.
const CHIP_SETTING_ITEM* FindItem(const CHIP_SETTING_ITEM* items, ULONG count, LONG id)
{
    return FindItem(const_cast<CHIP_SETTING_ITEM*>(items), count, id);
}

// The counter counts changes, not differing items: setting a value and then setting it back raises
// it by two, and the next apply may then find nothing to send. CHIP_NO_SETTING comes back both for
// an unknown id and for an item that had no value yet.
LONG SwapItem(CHIP_SETTING_ITEM* items, ULONG count, PLONG changed, LONG id, LONG value)
{
    PCHIP_SETTING_ITEM item = FindItem(items, count, id);
    if (item == nullptr)
        return CHIP_NO_SETTING;
    const LONG previous = item->lValue;
    if (value != previous)
    {
        item->lValue = value;
        ++*changed;
    }
    return previous;
}

// Items that the send routines left out for this firmware are marked as well, so they do not keep
// showing up as differences.
VOID MarkApplied(CHIP_SETTING_ITEM* items, ULONG count, PLONG changed)
{
    for (ULONG i = 0; i < count; ++i)
    {
        if (items[i].lId != CHIP_NO_SETTING)
            items[i].lApplied = items[i].lValue;
    }
    *changed = 0;
}

// A failure after the RF command went out leaves the chip's RF rewritten while the rest of that side did not
// follow: every item of the side counts as unsent, and the side as changed, so that the next apply redoes all of
// it instead of finding nothing to do.
VOID ForgetSide(CHIP_SETTING_ITEM* items, ULONG count, PLONG changed)
{
    for (ULONG i = 0; i < count; ++i)
        items[i].lApplied = CHIP_NO_SETTING;
    // The apply routines test this counter before they compare any item, so zero would hide the
    // forgotten values; beyond that its exact value does not matter.
    if (*changed == 0)
        *changed = 1;
}

// Technology and rate both start at 1 and are shifted to the table's zero-based indexes. Anything
// out of range gives 0 instead of reading outside the table.
LONG RateCode(const UCHAR (*table)[4], LONG technology, LONG rate)
{
    if (technology < TECHNOLOGY_TYPE_A || technology > TECHNOLOGY_TYPE1 || rate < CARD_RATE_106 || rate > CARD_RATE_848)
        return 0;
    return table[technology - 1][rate - 1];
}

// Sends protocol and rate code for both directions in one command, all taken from the cache. A
// caller must have brought the protocol items in line with technology and rate before, since they
// are not derived again here.
NTSTATUS SendInitiatorRf(PDEVICE_CONTEXT device)
{
    const LONG transmitTechnology = CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY);
    const LONG transmitRate = CHIP_GetSetting(device, CHIP_ITEM_TX_RATE);
    const LONG receiveRate = CHIP_GetSetting(device, CHIP_ITEM_RX_RATE);
    LONG transmitProtocol = CHIP_GetSetting(device, CHIP_ITEM_TX_PROTOCOL);
    LONG receiveProtocol = CHIP_GetSetting(device, CHIP_ITEM_RX_PROTOCOL);
    // This firmware knows only the 106 kbit/s Type A protocol code; the items keep what the card layer asked for.
    if (CHIP_DeviceHasFeature(device, CHIP_FEATURE_TYPE_A_PROTOCOL_2) && transmitTechnology == TECHNOLOGY_TYPE_A)
    {
        // Only the local copy is replaced. At 424 kbit/s the item holds 5 while the chip gets 2,
        // and the speed is still conveyed by the separate rate code.
        if (transmitProtocol != PROTOCOL_TYPE_A_106 && transmitRate != CARD_RATE_106)
            transmitProtocol = PROTOCOL_TYPE_A_106;
        if (receiveProtocol != PROTOCOL_TYPE_A_106 && receiveRate != CARD_RATE_106)
            receiveProtocol = PROTOCOL_TYPE_A_106;
    }
    const LONG transmitCode = CHIP_LookupRfRateCode(device, transmitTechnology, transmitRate);
    // Each direction is looked up with its own technology and rate, as the two may differ.
    const LONG receiveCode =
        CHIP_LookupRfRateCode(device, CHIP_GetSetting(device, CHIP_ITEM_RX_TECHNOLOGY), receiveRate);
    UCHAR status = 0;
    const NTSTATUS result =
        CHIP_CmdSetRf(device, static_cast<UCHAR>(transmitProtocol), static_cast<UCHAR>(transmitCode),
                      static_cast<UCHAR>(receiveProtocol), static_cast<UCHAR>(receiveCode), &status);
    return CHIP_WithChipStatus(result, &status);
}

// Having no record for the technology counts as success, so the apply carries on with the switch
// items.
NTSTATUS WriteStoredRecord(PDEVICE_CONTEXT device, LONG technology)
{
    if (technology < 0 || technology >= static_cast<LONG>(TECHNOLOGIES) ||
        !device->chip.registerRecordStored[technology])
        return STATUS_SUCCESS;
    UCHAR status = 0;
    const NTSTATUS result = CHIP_CmdWriteRegisters(device, device->chip.registerAccessValue,
                                                   &device->chip.registerRecords[technology], &status);
    return CHIP_WithChipStatus(result, &status);
}

NTSTATUS WriteStoredTargetRecord(PDEVICE_CONTEXT device, LONG technology)
{
    if (technology < 0 || technology >= static_cast<LONG>(TECHNOLOGIES) ||
        !device->chip.targetRegisterRecordStored[technology])
        return STATUS_SUCCESS;
    UCHAR status = 0;
    const NTSTATUS result = CHIP_CmdTargetWriteRegisters(device, device->chip.registerAccessValue,
                                                         &device->chip.targetRegisterRecords[technology], &status);
    return CHIP_WithChipStatus(result, &status);
}

NTSTATUS SendProtocolItems(PDEVICE_CONTEXT device, BOOLEAN rfSent)
{
    // Exactly one of items 13 and 18 is held back, depending on the firmware: with
    // CHIP_FEATURE_NO_ITEM_18 it is 18 and item 13 may go out, without it the other way round.
    const LONG neverSent =
        CHIP_DeviceHasFeature(device, CHIP_FEATURE_NO_ITEM_18) ? ITEM_LISTEN_START : ITEM_NOT_SENT_WITHOUT_FEATURE_3;
    const BOOLEAN noItem19 = CHIP_DeviceHasFeature(device, CHIP_FEATURE_SHORT_TARGET);
    const BOOLEAN timingDefaults = CHIP_DeviceHasFeature(device, CHIP_FEATURE_TIMING_DEFAULTS);
    UCHAR pairs[2 * CHIP_PROTOCOL_SWITCHES];
    ULONG count = 0;
    for (ULONG slot = 0; slot < CHIP_PROTOCOL_SWITCHES; ++slot)
    {
        CHIP_SETTING_ITEM& item = device->chip.protocolItems[slot];
        if (item.lId == CHIP_NO_SETTING || item.lId == neverSent ||
            (noItem19 && item.lId == ITEM_NOT_SENT_WITH_FEATURE_5))
            continue;
        // Overwrites the cached value, not just the one sent, so items 14 to 16 become 4, 0 and 0
        // whatever technology is loaded. The change counter is bypassed, which is harmless because
        // an apply is already under way.
        if (timingDefaults && IsTimingItem(item.lId))
            item.lValue = ProtocolDefault(item.lId, 0);
        if (rfSent)
            item.lApplied = CHIP_NO_SETTING; // the chip forgets its protocol items with its RF
        // An item that was never given a value has CHIP_NO_SETTING in both fields and is not sent,
        // even after an RF command.
        if (item.lValue != item.lApplied)
        {
            pairs[2 * count] = static_cast<UCHAR>(item.lId);
            pairs[2 * count + 1] = static_cast<UCHAR>(item.lValue);
            ++count;
        }
    }
    // With nothing to send, no command goes out and the step succeeds.
    if (count == 0)
        return STATUS_SUCCESS;
    UCHAR status = 0;
    return CHIP_WithChipStatus(CHIP_CmdSetProtocol(device, pairs, count, &status), &status);
}

// Follows SendProtocolItems for the target switches, without the timing and feature cases. After
// an RF command each item that has a value is sent again; otherwise only those that differ from
// what was last sent.
NTSTATUS SendTargetItems(PDEVICE_CONTEXT device, BOOLEAN rfSent)
{
    constexpr UCHAR FIRST_TYPE_WITH_ITEM_3 = 2;
    UCHAR pairs[2 * CHIP_TARGET_SWITCHES];
    ULONG count = 0;
    for (ULONG slot = 0; slot < CHIP_TARGET_SWITCHES; ++slot)
    {
        CHIP_SETTING_ITEM& item = device->chip.targetItems[slot];
        // Item 3 is left out below command type 2, whatever value it holds.
        if (item.lId == CHIP_NO_SETTING ||
            (device->firmware.commandType < FIRST_TYPE_WITH_ITEM_3 && item.lId == TARGET_ITEM_NEW_COMMAND_TYPES))
            continue;
        if (rfSent)
            item.lApplied = CHIP_NO_SETTING;
        if (item.lValue != item.lApplied)
        {
            pairs[2 * count] = static_cast<UCHAR>(item.lId);
            pairs[2 * count + 1] = static_cast<UCHAR>(item.lValue);
            ++count;
        }
    }
    if (count == 0)
        return STATUS_SUCCESS;
    UCHAR status = 0;
    return CHIP_WithChipStatus(CHIP_CmdTargetSetProtocol(device, pairs, count, &status), &status);
}

} // namespace

// ---- The caches ----

VOID CHIP_InitSettings(PDEVICE_CONTEXT device)
{
    // Starting with the flag clear makes the first CHIP_ApplyTargetSettings send the target RF
    // regardless of the change counter.
    device->chip.targetRfSet = 0;
    for (ULONG slot = 0; slot < CHIP_PROTOCOL_ITEM_COUNT; ++slot)
    {
        const BOOLEAN rf = slot >= FIRST_RF_SLOT;
        // Switch items start with value and applied value equal, so they are not sent until one is
        // set. RF items start as applied with 0, so setting one of them to 0 does not count as a
        // difference.
        device->chip.protocolItems[slot] = {PROTOCOL_DEFAULTS[slot].id, CHIP_NO_SETTING, rf ? 0 : CHIP_NO_SETTING};
    }
    device->chip.changedProtocolItems = 0;
    for (ULONG slot = 0; slot < CHIP_TARGET_ITEM_COUNT; ++slot)
    {
        const BOOLEAN rf = slot >= FIRST_TARGET_RF_SLOT;
        device->chip.targetItems[slot] = {TARGET_DEFAULTS[slot].id, CHIP_NO_SETTING, rf ? 0 : CHIP_NO_SETTING};
    }
    device->chip.changedTargetItems = 0;
}

// Keeps the wanted values and drops only the knowledge of what the chip has, so that the next
// apply of either side sends its settings again.
VOID CHIP_ForgetAppliedSettings(PDEVICE_CONTEXT device)
{
    device->chip.targetRfSet = 0;
    for (CHIP_SETTING_ITEM& item : device->chip.protocolItems)
        item.lApplied = CHIP_NO_SETTING;
    // Without a non-zero counter CHIP_ApplySettings would return before comparing anything.
    device->chip.changedProtocolItems = CHIP_PROTOCOL_ITEM_COUNT;
    for (CHIP_SETTING_ITEM& item : device->chip.targetItems)
        item.lApplied = CHIP_NO_SETTING;
    device->chip.changedTargetItems = CHIP_TARGET_ITEM_COUNT;
}

// An unknown id and an item without a value both give CHIP_NO_SETTING.
LONG CHIP_GetSetting(const DEVICE_CONTEXT* device, LONG id)
{
    const CHIP_SETTING_ITEM* item = FindItem(device->chip.protocolItems, CHIP_PROTOCOL_ITEM_COUNT, id);
    return item != nullptr ? item->lValue : CHIP_NO_SETTING;
}

BOOLEAN CHIP_SetSetting(PDEVICE_CONTEXT device, LONG id, LONG value)
{
    // Looked up separately because the return value of SwapItem cannot tell an unknown id from an
    // item without a value.
    if (FindItem(device->chip.protocolItems, CHIP_PROTOCOL_ITEM_COUNT, id) == nullptr)
        return FALSE;
    SwapItem(device->chip.protocolItems, CHIP_PROTOCOL_ITEM_COUNT, &device->chip.changedProtocolItems, id, value);
    return TRUE;
}

// Returns the previous value, so a caller can change a setting for a while and put it back with
// the same function.
LONG CHIP_SwapSetting(PDEVICE_CONTEXT device, LONG id, LONG value)
{
    return SwapItem(device->chip.protocolItems, CHIP_PROTOCOL_ITEM_COUNT, &device->chip.changedProtocolItems, id,
                    value);
}

// The target cache has its own ids and its own change counter; an id of the initiator side is
// searched only among the target items here.
LONG CHIP_GetTargetSetting(const DEVICE_CONTEXT* device, LONG id)
{
    const CHIP_SETTING_ITEM* item = FindItem(device->chip.targetItems, CHIP_TARGET_ITEM_COUNT, id);
    return item != nullptr ? item->lValue : CHIP_NO_SETTING;
}

BOOLEAN CHIP_SetTargetSetting(PDEVICE_CONTEXT device, LONG id, LONG value)
{
    if (FindItem(device->chip.targetItems, CHIP_TARGET_ITEM_COUNT, id) == nullptr)
        return FALSE;
    SwapItem(device->chip.targetItems, CHIP_TARGET_ITEM_COUNT, &device->chip.changedTargetItems, id, value);
    return TRUE;
}

LONG CHIP_SwapTargetSetting(PDEVICE_CONTEXT device, LONG id, LONG value)
{
    return SwapItem(device->chip.targetItems, CHIP_TARGET_ITEM_COUNT, &device->chip.changedTargetItems, id, value);
}

// ---- Defaults ----

BOOLEAN CHIP_LoadProtocolDefaults(PDEVICE_CONTEXT device, ULONG technology)
{
    constexpr LONG FAST_START_SHORT = 21; // Type A and Type 1
    constexpr LONG FAST_START_LONG = 50;  // Type B and Picopass
    const LONG t = technology < TECHNOLOGIES ? static_cast<LONG>(technology) : 0;
    const ULONG optionsB = device->config.cardOptionsB;
    // For Qantor the timing option alone is not enough: the second option bit must be set too.
    const BOOLEAN timingAtDefaults = (optionsB & CHIP_CARD_B_TIMING_ITEMS) != 0 &&
                                     (t != TECHNOLOGY_QANTOR || (optionsB & CHIP_CARD_B_QANTOR_TOO) != 0);
    for (const DefaultRow& row : PROTOCOL_DEFAULTS)
    {
        LONG value = row.values[t];
        // With this option item 0 goes from 6 to 21 for Type A and Type 1, from 20 to 50 for Type
        // B and from 6 to 50 for Picopass. Qantor keeps its table value of 24.
        if ((device->config.cardOptionsA & CHIP_CARD_A_FAST_ITEM0) != 0 && row.id == ITEM_FAST_START)
        {
            if (t == TECHNOLOGY_TYPE_A || t == TECHNOLOGY_TYPE1)
                value = FAST_START_SHORT;
            else if (t == TECHNOLOGY_TYPE_B || t == TECHNOLOGY_PICOPASS)
                value = FAST_START_LONG;
        }
        if (CHIP_TargetStartPending(&device->chip) && row.id == ITEM_LISTEN_START)
            value = 1;
        // Takes column 0 instead of the technology's own: for Type B items 14 to 16 become 4, 0
        // and 0 rather than 8, 3 and 3.
        if (timingAtDefaults && IsTimingItem(row.id))
            value = row.values[0];
        // Giving up here leaves the rows before this one already changed in the cache.
        if (!CHIP_SetSetting(device, row.id, value))
            return FALSE;
    }
    // Must come after the loop, because it reads the technologies and rates just loaded. It
    // replaces the table's protocol codes with ones that take the firmware's features into
    // account.
    CHIP_UpdateRfProtocolCodes(device, CHIP_GetSetting(device, CHIP_ITEM_TX_RATE),
                               CHIP_GetSetting(device, CHIP_ITEM_RX_RATE));
    return TRUE;
}

// Puts items 14 to 16 back to their table values, either those of the transmit technology now in
// the cache or the neutral ones of column 0. The card options that CHIP_LoadProtocolDefaults
// honours are not consulted.
VOID CHIP_ResetTimingItems(PDEVICE_CONTEXT device, BOOLEAN byTechnology)
{
    const LONG technology = byTechnology ? CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY) : 0;
    // The cached technology may be unset, so it is checked before it serves as a column.
    const ULONG column = technology >= 0 && technology < static_cast<LONG>(TECHNOLOGIES) ? technology : 0;
    for (LONG id = ITEM_TIMING_FIRST; id <= ITEM_TIMING_LAST; ++id)
        CHIP_SetSetting(device, id, ProtocolDefault(id, column));
}

// The rate matters for Type A alone, where 212, 424 and 848 have codes of their own and any other
// rate gets the 106 code. An unknown technology gives 0.
LONG CHIP_MapRfProtocol(const DEVICE_CONTEXT* device, LONG technology, LONG rate)
{
    switch (technology)
    {
        case TECHNOLOGY_TYPE_A:
            switch (rate)
            {
                case CARD_RATE_212: return PROTOCOL_TYPE_A_212;
                case CARD_RATE_424: return PROTOCOL_TYPE_A_424;
                case CARD_RATE_848: return PROTOCOL_TYPE_A_848;
                default: return PROTOCOL_TYPE_A_106;
            }
        case TECHNOLOGY_TYPE_B: return PROTOCOL_TYPE_B;
        case TECHNOLOGY_PICOPASS:
            return CHIP_DeviceHasFeature(device, CHIP_FEATURE_PICOPASS_CODE_3) ? PROTOCOL_PICOPASS_CODE_3
                                                                               : PROTOCOL_PICOPASS;
        case TECHNOLOGY_QANTOR: return PROTOCOL_QANTOR;
        case TECHNOLOGY_TYPE1: return PROTOCOL_TYPE1;
        default: return 0;
    }
}

// Works on the technologies in the cache and the rates passed in; the rate items themselves are
// not changed.
VOID CHIP_UpdateRfProtocolCodes(PDEVICE_CONTEXT device, LONG transmitRate, LONG receiveRate)
{
    const LONG transmitCode =
        CHIP_MapRfProtocol(device, CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY), transmitRate);
    CHIP_SetSetting(device, CHIP_ITEM_TX_PROTOCOL, transmitCode);
    LONG receiveCode = CHIP_MapRfProtocol(device, CHIP_GetSetting(device, CHIP_ITEM_RX_TECHNOLOGY), receiveRate);
    // An equal receive code is stored as CHIP_RX_PROTOCOL_SAME. Type A at 212 both ways gives 4
    // and 4, so the marker is stored; sending at 424 and receiving at 106 gives 5 and 2, so the
    // receive item holds 2.
    if (receiveCode == transmitCode)
        receiveCode = CHIP_RX_PROTOCOL_SAME;
    CHIP_SetSetting(device, CHIP_ITEM_RX_PROTOCOL, receiveCode);
}

// The technologies are read from the cache and not set here, so they must be stored before this
// call or the protocol codes will belong to the previous ones.
VOID CHIP_SetRfTechnology(PDEVICE_CONTEXT device, LONG transmitRate, LONG receiveRate)
{
    CHIP_UpdateRfProtocolCodes(device, transmitRate, receiveRate);
    CHIP_SetSetting(device, CHIP_ITEM_TX_RATE, transmitRate);
    CHIP_SetSetting(device, CHIP_ITEM_RX_RATE, receiveRate);
}

// Technology 2 at rate 3 gives 9, or 8 on firmware without 848 kbit/s, where the codes of
// technologies 2 and 3 start one lower.
LONG CHIP_LookupRfRateCode(const DEVICE_CONTEXT* device, LONG technology, LONG rate)
{
    return RateCode(CHIP_DeviceHasFeature(device, CHIP_FEATURE_NO_848) ? RF_RATE_CODES_NO_848 : RF_RATE_CODES,
                    technology, rate);
}

LONG CHIP_LookupBitRateCode(const DEVICE_CONTEXT* device, LONG technology, LONG rate)
{
    return RateCode(TARGET_RATE_CODES, technology, rate);
}

// Type B and Picopass have no communication type of their own here and give 0, like any unknown
// value.
LONG CHIP_MapTargetCommType(LONG technology)
{
    switch (technology)
    {
        case TECHNOLOGY_TYPE_A: return COMM_TYPE_TYPE_A;
        case TECHNOLOGY_QANTOR: return COMM_TYPE_QANTOR;
        case TECHNOLOGY_TYPE1: return COMM_TYPE_TYPE1;
        default: return 0;
    }
}

BOOLEAN CHIP_LoadTargetDefaults(PDEVICE_CONTEXT device, ULONG mode)
{
    const ULONG column = mode < TECHNOLOGIES ? mode : 0;
    for (const DefaultRow& row : TARGET_DEFAULTS)
    {
        if (!CHIP_SetTargetSetting(device, row.id, row.values[column]))
            return FALSE;
    }
    // Runs after the rows are stored, so the communication type follows from the loaded technology
    // and not from the table.
    CHIP_UpdateTargetCommType(device, CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_RATE));
    return TRUE;
}

VOID CHIP_UpdateTargetCommType(PDEVICE_CONTEXT device, LONG rate)
{
    CHIP_SetTargetSetting(device, CHIP_ITEM_TARGET_COMM_TYPE,
                          CHIP_MapTargetCommType(CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_TECHNOLOGY)));
}

// Also refreshes the communication type from the cached technology. CHIP_SetTargetTechnology does
// not do so, so when both change the technology has to be set first and the rate after it.
VOID CHIP_SetTargetBitRate(PDEVICE_CONTEXT device, LONG rate)
{
    CHIP_UpdateTargetCommType(device, rate);
    CHIP_SetTargetSetting(device, CHIP_ITEM_TARGET_RATE, rate);
}

VOID CHIP_SetTargetTechnology(PDEVICE_CONTEXT device, LONG technology)
{
    CHIP_SetTargetSetting(device, CHIP_ITEM_TARGET_TECHNOLOGY, technology);
}

// Turns the code reported by the chip back into a technology, with the rate through the pointer:
// 13 gives Qantor at 424. In TARGET_RATE_CODES several technologies share 11 and 16; here both are
// read as Type A. An unknown code gives 0 for technology and rate.
LONG CHIP_DecodeTargetActivation(LONG activationType, PLONG rate)
{
    struct Activation
    {
        LONG type;
        LONG technology;
        LONG rate;
    };
    static constexpr Activation ACTIVATIONS[] = {
        {11, TECHNOLOGY_TYPE_A, CARD_RATE_106}, {12, TECHNOLOGY_QANTOR, CARD_RATE_212},
        {13, TECHNOLOGY_QANTOR, CARD_RATE_424}, {14, TECHNOLOGY_TYPE_A, CARD_RATE_212},
        {15, TECHNOLOGY_TYPE_A, CARD_RATE_424}, {16, TECHNOLOGY_TYPE_A, CARD_RATE_848}};
    LONG technology = 0;
    LONG found = 0;
    for (const Activation& a : ACTIVATIONS)
    {
        if (a.type == activationType)
        {
            technology = a.technology;
            found = a.rate;
        }
    }
    if (rate != nullptr)
        *rate = found;
    return technology;
}

// ---- Apply ----

NTSTATUS CHIP_ApplySettings(PDEVICE_CONTEXT device, PCLIENT_RECORD client)
{
    // Both conditions are needed: after target mode the initiator settings must go out even if
    // none has changed since they were last applied.
    if (!device->chip.targetRfSet && device->chip.changedProtocolItems == 0)
        return STATUS_SUCCESS;

    // Coming back from target mode the chip needs its initiator RF again, changed or not.
    ULONG rfItems = 0;
    for (ULONG slot = FIRST_RF_SLOT; slot < CHIP_PROTOCOL_ITEM_COUNT; ++slot)
    {
        const CHIP_SETTING_ITEM& item = device->chip.protocolItems[slot];
        if (device->chip.targetRfSet || item.lValue != item.lApplied)
            ++rfItems;
    }

    BOOLEAN rfSent = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (rfItems != 0)
    {
        // On failure the cache, the counter and targetRfSet are left as they were, so the next
        // apply tries the same again.
        status = SendInitiatorRf(device);
        if (!NT_SUCCESS(status))
            return status;
        rfSent = TRUE;
        // Cleared as soon as the RF command succeeds, since the chip has left its target RF even
        // if a later step fails. This also makes the next target apply send its own RF.
        device->chip.targetRfSet = 0;
        const LONG technology = CHIP_GetSetting(device, CHIP_ITEM_TX_TECHNOLOGY);
        // The record goes out after the RF command and before the Qantor patch, which reads the
        // register lists back from the chip and so builds on what was just written.
        status = WriteStoredRecord(device, technology);
        if (NT_SUCCESS(status) && technology == TECHNOLOGY_QANTOR)
            CHIP_PatchQantorRegisters(device); // chips outside the patch table simply go without
    }
    if (NT_SUCCESS(status))
        status = SendProtocolItems(device, rfSent);
    if (!NT_SUCCESS(status))
    {
        // Without an RF command nothing needs forgetting: the differing items still differ and the
        // counter is still set, so they are sent again next time.
        if (rfSent)
            ForgetSide(device->chip.protocolItems, CHIP_PROTOCOL_ITEM_COUNT, &device->chip.changedProtocolItems);
        return status;
    }
    MarkApplied(device->chip.protocolItems, CHIP_PROTOCOL_ITEM_COUNT, &device->chip.changedProtocolItems);
    return STATUS_SUCCESS;
}

NTSTATUS CHIP_ApplyTargetSettings(PDEVICE_CONTEXT device)
{
    // The mirror image of the test in CHIP_ApplySettings: the target side may be skipped only
    // while the chip still has the target RF.
    if (device->chip.targetRfSet && device->chip.changedTargetItems == 0)
        return STATUS_SUCCESS;

    // Coming from initiator mode the chip needs its target RF again, changed or not.
    ULONG rfItems = TARGET_RF_ITEMS_TO_SEND;
    if (device->chip.targetRfSet)
    {
        rfItems = 0;
        for (ULONG slot = FIRST_TARGET_RF_SLOT; slot < CHIP_TARGET_ITEM_COUNT; ++slot)
        {
            if (device->chip.targetItems[slot].lValue != device->chip.targetItems[slot].lApplied)
                ++rfItems;
        }
    }

    BOOLEAN rfSent = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    if (rfItems != 0)
    {
        const LONG technology = CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_TECHNOLOGY);
        const LONG code =
            CHIP_LookupBitRateCode(device, technology, CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_RATE));
        const LONG communicationType = CHIP_GetTargetSetting(device, CHIP_ITEM_TARGET_COMM_TYPE);
        UCHAR chipStatus = 0;
        status = CHIP_WithChipStatus(
            CHIP_CmdTargetSetRf(device, static_cast<UCHAR>(communicationType), static_cast<UCHAR>(code), &chipStatus),
            &chipStatus);
        // No state has been touched yet, so the next apply starts over with the RF command.
        if (!NT_SUCCESS(status))
            return status;
        rfSent = TRUE;
        // Set before the remaining steps, so that a failure in them still makes the next
        // CHIP_ApplySettings restore the initiator RF.
        device->chip.targetRfSet = 1;
        status = WriteStoredTargetRecord(device, technology);
    }
    if (NT_SUCCESS(status))
        status = SendTargetItems(device, rfSent);
    if (!NT_SUCCESS(status))
    {
        if (rfSent)
            ForgetSide(device->chip.targetItems, CHIP_TARGET_ITEM_COUNT, &device->chip.changedTargetItems);
        return status;
    }
    MarkApplied(device->chip.targetItems, CHIP_TARGET_ITEM_COUNT, &device->chip.changedTargetItems);
    return STATUS_SUCCESS;
}

// ---- Qantor register patch ----

NTSTATUS CHIP_PatchQantorRegisters(PDEVICE_CONTEXT device)
{
    // Both the information word and the second version must match: 0x0001 with 0x0100 is row 1,
    // while 0x0001 with 0x0101 is not in the table.
    ULONG row = 0;
    while (row < CHIP_QANTOR_PATCH_ROWS && (QANTOR_PATCH_KEYS[row].infoWord14 != device->firmware.infoWord14 ||
                                            QANTOR_PATCH_KEYS[row].secondVersion != device->firmware.secondVersion))
        ++row;
    if (row == CHIP_QANTOR_PATCH_ROWS)
        return STATUS_NOT_SUPPORTED;
    if (!device->chip.registerKeysLoaded)
        CHIP_LoadRegisterKeys(device);
    if (!device->chip.qantorPatchAccessValuesPresent)
        return STATUS_INVALID_PARAMETER; // the commands cannot be built without it
    // Each chip in the table has its own access value, picked by the row that matched.
    const UCHAR* accessValue = device->chip.qantorPatchAccessValues[row];

    CHIP_REGISTER_RECORD record;
    UCHAR status = 0;
    // The lists are read first because the write command carries both of them whole; the entry is
    // added to what the chip already has.
    NTSTATUS result = CHIP_WithChipStatus(CHIP_CmdReadRegisters(device, accessValue, &record, &status), &status);
    if (!NT_SUCCESS(result))
        return result;
    // The patch runs at every Qantor RF change: once the chip holds the entry, adding it again would only fill the
    // list until it overflows.
    for (ULONG i = 0; i < record.n; ++i)
    {
        // RtlCompareMemory returns the number of leading bytes that match, so only a result equal
        // to the full entry size means the same entry.
        if (RtlCompareMemory(record.first[i], QANTOR_REGISTER_ENTRY, CHIP_REGISTER_ENTRY_SIZE) ==
            CHIP_REGISTER_ENTRY_SIZE)
            return STATUS_SUCCESS;
    }
    // Checked before the append, since record.n is the index of the next free entry and would lie
    // outside the array when the list is full.
    if (record.n >= CHIP_REGISTER_ENTRIES)
        return STATUS_TOO_MANY_ADDRESSES;
    RtlCopyMemory(record.first[record.n], QANTOR_REGISTER_ENTRY, CHIP_REGISTER_ENTRY_SIZE);
    ++record.n;
    // Sends the second list back unchanged. If the read produced no lists, m is still zero and the
    // write is refused with STATUS_INVALID_PARAMETER, so the chip's registers are not replaced by
    // the patch entry alone.
    return CHIP_WithChipStatus(CHIP_CmdWriteRegisters(device, accessValue, &record, &status), &status);
}

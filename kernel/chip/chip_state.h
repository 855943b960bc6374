// The reader-chip layer's regions of the device context: the settings caches and register records it keeps for the
// chip, and what it learnt of the chip's firmware. Records only: the device context embeds them.
#pragma once

#include <ntddk.h>

#define CHIP_ACCESS_VALUE_SIZE   16
#define CHIP_REGISTER_ENTRIES    16
#define CHIP_REGISTER_ENTRY_SIZE 3
#define CHIP_RF_TECHNOLOGY_COUNT 6 // 0 none, 1 Type A, 2 Type B, 3 Picopass, 4 Qantor, 5 Type 1
#define CHIP_PROTOCOL_ITEM_COUNT 26
#define CHIP_TARGET_ITEM_COUNT   7
#define CHIP_QANTOR_PATCH_ROWS   11
#define CHIP_INFO_BLOCK_SIZE     32

// One numbered setting of the reader chip: the value wanted and the value last sent (-1: send it next time).
typedef struct _CHIP_SETTING_ITEM
{
    LONG lId; // -1: empty slot
    LONG lApplied;
    LONG lValue;
} CHIP_SETTING_ITEM, *PCHIP_SETTING_ITEM;

// Register lists of the chip's initiator side: n entries, then m entries, of three bytes each. Only the first n and
// m entries go to the chip, packed.
typedef struct _CHIP_REGISTER_RECORD
{
    UCHAR n;
    UCHAR first[CHIP_REGISTER_ENTRIES][CHIP_REGISTER_ENTRY_SIZE];
    UCHAR m;
    UCHAR second[CHIP_REGISTER_ENTRIES][CHIP_REGISTER_ENTRY_SIZE];
} CHIP_REGISTER_RECORD, *PCHIP_REGISTER_RECORD;

// The target side's single list.
typedef struct _CHIP_TARGET_REGISTER_RECORD
{
    UCHAR n;
    UCHAR entries[CHIP_REGISTER_ENTRIES][CHIP_REGISTER_ENTRY_SIZE];
} CHIP_TARGET_REGISTER_RECORD, *PCHIP_TARGET_REGISTER_RECORD;

// What the driver last set in the chip: the field, the protocol and target settings, the register records.
typedef struct _CHIP_CACHE
{
    UCHAR rfOn;
    UCHAR rfOnRefused;
    UCHAR chipUsed;
    UCHAR targetRfSet;             // the chip's RF is set for target mode
    UCHAR targetStartPending;      // set by the target-mode layer while a listen start is pending
    UCHAR targetListenWithPolling; // the listen start also polls for cards
    LONG changedProtocolItems;
    CHIP_SETTING_ITEM protocolItems[CHIP_PROTOCOL_ITEM_COUNT];
    LONG changedTargetItems;
    CHIP_SETTING_ITEM targetItems[CHIP_TARGET_ITEM_COUNT];
    // Register records stored by clients, per RF technology, with the access value given last.
    UCHAR registerAccessValue[CHIP_ACCESS_VALUE_SIZE];
    UCHAR registerRecordStored[CHIP_RF_TECHNOLOGY_COUNT];
    CHIP_REGISTER_RECORD registerRecords[CHIP_RF_TECHNOLOGY_COUNT];
    UCHAR targetRegisterRecordStored[CHIP_RF_TECHNOLOGY_COUNT];
    CHIP_TARGET_REGISTER_RECORD targetRegisterRecords[CHIP_RF_TECHNOLOGY_COUNT];
    // The chip's own register access values, from the installation's settings only, loaded on first use. A value
    // the settings do not hold is not present, and what needs it fails without a command going to the chip.
    UCHAR registerKeysLoaded;
    UCHAR rfStateAccessValuePresent;
    UCHAR qantorPatchAccessValuesPresent;
    UCHAR rfStateAccessValue[CHIP_ACCESS_VALUE_SIZE];
    UCHAR qantorPatchAccessValues[CHIP_QANTOR_PATCH_ROWS][CHIP_ACCESS_VALUE_SIZE];
} CHIP_CACHE, *PCHIP_CACHE;

// The two listen marks are written by target mode and read by the polling thread and the chip layer in theirs.
inline BOOLEAN CHIP_TargetStartPending(const CHIP_CACHE* chip)
{
    return ReadUCharNoFence(&chip->targetStartPending) != 0 ? TRUE : FALSE;
}

// A pending listen start that waits for the external field while polling goes on.
inline BOOLEAN CHIP_TargetListensWithPolling(const CHIP_CACHE* chip)
{
    return CHIP_TargetStartPending(chip) && ReadUCharNoFence(&chip->targetListenWithPolling) != 0 ? TRUE : FALSE;
}

// The chip's identity and firmware, read when the reader starts.
typedef struct _CHIP_FIRMWARE
{
    USHORT chipId;
    USHORT commandTypeAnswer; // what selecting command type 2 answered at start
    LONG normalizedFirmware;
    USHORT firmwareVersion; // 0: not read yet
    USHORT secondVersion;
    UCHAR infoBlock[CHIP_INFO_BLOCK_SIZE];
    USHORT infoWord14; // infoBlock bytes 14-15, high byte first
    UCHAR commandType;
    UCHAR chipStatus; // the last status query's answer
} CHIP_FIRMWARE, *PCHIP_FIRMWARE;

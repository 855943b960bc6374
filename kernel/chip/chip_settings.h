// Reader-chip settings caches: the chip's numbered protocol and target settings, kept with the value wanted and the
// value last sent, and pushed to the chip only when they change, in one command per group, just before the next
// card or target exchange.
//
// The caches have no lock of their own: they belong to whichever thread holds the reader.
#pragma once

#include "core/device_context.h"

// Protocol items with a fixed role (items 0 to 19 are the chip's protocol switches, sent as they are).
#define CHIP_ITEM_TX_TECHNOLOGY 257
#define CHIP_ITEM_RX_TECHNOLOGY 258
#define CHIP_ITEM_TX_RATE       259 // bit-rate index 1 = 106 to 4 = 848 kbit/s
#define CHIP_ITEM_RX_RATE       260
#define CHIP_ITEM_TX_PROTOCOL   261 // derived from technology and rate
#define CHIP_ITEM_RX_PROTOCOL   262
#define CHIP_PROTOCOL_SWITCHES  20 // slots 0 to 19 hold items 0 to 19

// Target items with a fixed role (items 0 to 3 are the chip's target switches).
#define CHIP_ITEM_TARGET_TECHNOLOGY 513
#define CHIP_ITEM_TARGET_RATE       514
#define CHIP_ITEM_TARGET_COMM_TYPE  515 // derived from the technology
#define CHIP_TARGET_SWITCHES        4

#define CHIP_NO_SETTING (-1)

// The receive protocol code sent when it equals the transmit code.
#define CHIP_RX_PROTOCOL_SAME 15

VOID CHIP_InitSettings(PDEVICE_CONTEXT device);
// Every item counts as unsent, so the next apply sends all of them.
VOID CHIP_ForgetAppliedSettings(PDEVICE_CONTEXT device);

// Protocol items: the wanted value, or CHIP_NO_SETTING for an unknown id.
LONG CHIP_GetSetting(const DEVICE_CONTEXT* device, LONG id);
// FALSE for an unknown id (nothing changes).
BOOLEAN CHIP_SetSetting(PDEVICE_CONTEXT device, LONG id, LONG value);
// Sets the item and returns its previous wanted value; CHIP_NO_SETTING for an unknown id (nothing changes).
LONG CHIP_SwapSetting(PDEVICE_CONTEXT device, LONG id, LONG value);
LONG CHIP_GetTargetSetting(const DEVICE_CONTEXT* device, LONG id);
BOOLEAN CHIP_SetTargetSetting(PDEVICE_CONTEXT device, LONG id, LONG value);
LONG CHIP_SwapTargetSetting(PDEVICE_CONTEXT device, LONG id, LONG value);

// Every protocol item from the default table of a technology (above 5: technology 0), adjusted by the card
// options; TRUE when all were set.
BOOLEAN CHIP_LoadProtocolDefaults(PDEVICE_CONTEXT device, ULONG technology);
// Items 14 to 16 back to their defaults: of the transmit technology when byTechnology is set, else of technology 0.
VOID CHIP_ResetTimingItems(PDEVICE_CONTEXT device, BOOLEAN byTechnology);
// Bit-rate indexes of both directions, with the derived protocol codes.
VOID CHIP_SetRfTechnology(PDEVICE_CONTEXT device, LONG transmitRate, LONG receiveRate);
VOID CHIP_UpdateRfProtocolCodes(PDEVICE_CONTEXT device, LONG transmitRate, LONG receiveRate);

// Target items of a mode (above 5: mode 0); TRUE when all were set.
BOOLEAN CHIP_LoadTargetDefaults(PDEVICE_CONTEXT device, ULONG mode);
VOID CHIP_SetTargetTechnology(PDEVICE_CONTEXT device, LONG technology);
VOID CHIP_SetTargetBitRate(PDEVICE_CONTEXT device, LONG rate);
// The communication type follows the target technology; the rate takes no part in it.
VOID CHIP_UpdateTargetCommType(PDEVICE_CONTEXT device, LONG rate);
// A target activation type reported by the chip: its technology, and its bit-rate index (0 for an unknown type).
LONG CHIP_DecodeTargetActivation(LONG activationType, PLONG rate);

// Codes sent to the chip for a technology and a bit-rate index (0 where there is none).
LONG CHIP_LookupRfRateCode(const DEVICE_CONTEXT* device, LONG technology, LONG rate);
LONG CHIP_LookupBitRateCode(const DEVICE_CONTEXT* device, LONG technology, LONG rate);
LONG CHIP_MapRfProtocol(const DEVICE_CONTEXT* device, LONG technology, LONG rate);
LONG CHIP_MapTargetCommType(LONG technology);

// Send what changed: initiator RF (with a stored register record and the Qantor patch) and protocol items, or
// target RF (with a stored target register record) and target items. A chip status other than 0 is
// STATUS_INVALID_PARAMETER; a failed apply marks nothing as sent.
NTSTATUS CHIP_ApplySettings(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS CHIP_ApplyTargetSettings(PDEVICE_CONTEXT device);

// Adds the Qantor entry to the chip's register list, for the chips listed by information word and second version.
// STATUS_NOT_SUPPORTED for any other chip, STATUS_TOO_MANY_ADDRESSES when the list is full.
NTSTATUS CHIP_PatchQantorRegisters(PDEVICE_CONTEXT device);

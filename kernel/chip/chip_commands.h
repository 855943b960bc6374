// The reader chip's command set as the USB reader driver speaks it: one builder per chip command, and the wrappers
// through which the rest of the driver uses them (the card exchange over the RF field and its status mapping, field
// switching, target mode, the SAM, the self-test, identity queries, register records, the firmware feature table).
//
// Every builder assembles its command in one stack buffer, wraps it in an extended frame, sends it with
// CHIP_SendCommand and reads the answer back into the same buffer. A missing required buffer or an oversized
// argument is STATUS_INVALID_PARAMETER before anything is sent; an answer with the wrong answer code or too short
// for its layout is STATUS_DATA_ERROR; a failed transaction is returned unchanged. Builders hand the chip's status
// byte back through an optional output; what a non-zero status means is the wrapper's business.
#pragma once

#include "core/device_context.h"

#ifndef STATUS_TOO_MANY_ADDRESSES
#define STATUS_TOO_MANY_ADDRESSES ((NTSTATUS)0xC0000209L)
#endif

// Chip time-outs are 16-bit values in 0.1 ms.
#define CHIP_UNITS_INFINITE 0xFFFFu
#define CHIP_UNITS_LONGEST  0xFFFEu

// Argument limits of the builders.
#define CHIP_MAX_CARD_DATA           290
#define CHIP_MAX_SETTING_PAIRS       128
#define CHIP_MAX_REGISTER_NUMBERS    64
#define CHIP_MAX_SAM_DATA            787
#define CHIP_MAX_SAM_OPERATION_DATA  254
#define CHIP_MAX_DIAGNOSE_DATA       758
#define CHIP_MAX_COMMAND_TYPE        63
#define CHIP_DATA_AREA_SIZE          2048
#define CHIP_MAX_DATA_AREA_READ      756
#define CHIP_DATA_AREA_PIECE         512
#define CHIP_COMMAND_TYPE_MAP_SIZE   8
#define CHIP_MAINTENANCE_DATA_SIZE   128
#define CHIP_POLLING_PARAMETERS_SIZE 39
#define CHIP_TARGET_BLOCK_SIZE       29
#define CHIP_MAX_LISTEN_RECORDS      128
#define CHIP_LISTEN_HEAD_SIZE        36 // its last two bytes are the lengths of the two parts
#define CHIP_LISTEN_PART_SIZE        255
#define CHIP_LISTEN_RECORD_SIZE      (CHIP_LISTEN_HEAD_SIZE + 2 * CHIP_LISTEN_PART_SIZE)
#define CHIP_LISTEN_PART_LIMIT_OLD   48 // part lengths below command type 1

#define CHIP_VERSION_SELECTOR_CHIP_ID 0x60
#define CHIP_NO_SELECTOR              (-1)
#define CHIP_REGISTER_FIELD_STATE     0x14 // register read by CHIP_ReadRfState
#define CHIP_FIELD_STATE_ON           0x83
#define CHIP_FIELD_STATE_OFF          0x80

// Status bytes of a field switch.
#define CHIP_SWITCH_STATUS_DONE      0
#define CHIP_SWITCH_STATUS_REFUSED   3
#define CHIP_SWITCH_STATUS_NOT_READY 4

// "043" (timeoutOptions): verify field switches by reading the field state back, with bits 9-11 + 1 attempts.
#define CHIP_OPTION_VERIFY_RF         0x100u
#define CHIP_OPTION_RF_ATTEMPTS(opts) ((((opts) >> 9) & 0x7u) + 1)

// "107F" (cardOptionsA) bits read by the command set and the settings caches.
#define CHIP_CARD_A_FAST_ITEM0 0x01u // item 0 gets the short values of Type A/Type 1 and Type B/Picopass
#define CHIP_CARD_A_NO_848     0x08u
#define CHIP_CARD_A_QANTOR_424 0x10u
// "107E" (cardOptionsB) bits read by the settings caches.
#define CHIP_CARD_B_TIMING_ITEMS 0x01u      // items 14 to 16 keep their technology-0 defaults
#define CHIP_CARD_B_QANTOR_TOO   0x8000000u // ... also for Qantor

// Firmware limitations (CHIP_HasFirmwareFeature).
#define CHIP_FEATURE_TYPE_A_PROTOCOL_2   0 // non-106 Type A protocol codes are sent as 2
#define CHIP_FEATURE_NO_848              1 // no 848 kbit/s, old rate codes, 16-bit data-area offsets
#define CHIP_FEATURE_PICOPASS_CODE_3     2
#define CHIP_FEATURE_NO_ITEM_18          3 // protocol item 18 is never sent (item 13 is never sent otherwise)
#define CHIP_FEATURE_TIMING_DEFAULTS     4 // items 14 to 16 are sent with their technology-0 defaults
#define CHIP_FEATURE_SHORT_TARGET        5 // no item 19; target answers lack their third byte
#define CHIP_FEATURE_CLEAR_18_BEFORE_OFF 6
#define CHIP_FEATURE_COUNT               7

// Client requests that store or fetch a register record: the access value, the RF technology, a spare byte and
// the record (ignored by the getters).
typedef struct _CHIP_REGISTER_REQUEST
{
    UCHAR accessValue[CHIP_ACCESS_VALUE_SIZE];
    UCHAR technology;
    UCHAR reserved;
    CHIP_REGISTER_RECORD record;
} CHIP_REGISTER_REQUEST, *PCHIP_REGISTER_REQUEST;

typedef struct _CHIP_TARGET_REGISTER_REQUEST
{
    UCHAR accessValue[CHIP_ACCESS_VALUE_SIZE];
    UCHAR technology;
    UCHAR reserved;
    CHIP_TARGET_REGISTER_RECORD record;
} CHIP_TARGET_REGISTER_REQUEST, *PCHIP_TARGET_REGISTER_REQUEST;

// A fetch request is the head of a store request: access value and technology.
#define CHIP_REGISTER_QUERY_SIZE       20
#define CHIP_REGISTER_QUERY_TECHNOLOGY 16

static_assert(sizeof(CHIP_REGISTER_RECORD) == 98);
static_assert(sizeof(CHIP_TARGET_REGISTER_RECORD) == 49);
static_assert(sizeof(CHIP_REGISTER_REQUEST) == 116);
static_assert(sizeof(CHIP_TARGET_REGISTER_REQUEST) == 67);

// ---- Time units ----

// ms to chip units: -1 infinite (0xFFFF), ms x 10 below 6,553 ms, the longest finite value (0xFFFE) from there on.
USHORT CHIP_MsToChipUnits(ULONG ms);
// A value already in chip units: -1 infinite, itself below 0x10000, the longest finite value above.
USHORT CHIP_ClampChipUnits(ULONG value);

// ---- Firmware features ----

// True when the chip has the limitation of the feature.
BOOLEAN CHIP_HasFirmwareFeature(ULONG feature, USHORT chipId, USHORT firmwareVersion);
// The same for the device's chip.
BOOLEAN CHIP_DeviceHasFeature(const DEVICE_CONTEXT* device, ULONG feature);
BOOLEAN CHIP_Supports848Kbps(const DEVICE_CONTEXT* device);
// Highest bit-rate code (1 = 106 to 4 = 848 kbit/s) of a technology.
ULONG CHIP_GetMaxBitRate(const DEVICE_CONTEXT* device, ULONG technology);

// ---- Builders ----

NTSTATUS CHIP_CmdSetRf(PDEVICE_CONTEXT device, UCHAR transmitProtocol, UCHAR transmitRate, UCHAR receiveProtocol,
                       UCHAR receiveRate, PUCHAR status);
// pairs: count {item id, value} byte pairs.
NTSTATUS CHIP_CmdSetProtocol(PDEVICE_CONTEXT device, const UCHAR* pairs, ULONG count, PUCHAR status);
// The card data that fits into received; validBits is 0 when no card data came.
NTSTATUS CHIP_CmdRfCommunicate(PDEVICE_CONTEXT device, USHORT timeoutUnits, const UCHAR* data, ULONG length,
                               PUCHAR received, ULONG receivedSize, PULONG receivedLength, PULONG rfStatus,
                               PUCHAR validBits);
NTSTATUS CHIP_CmdSwitchRf(PDEVICE_CONTEXT device, BOOLEAN on, PUCHAR status);
NTSTATUS CHIP_CmdMaintenance(PDEVICE_CONTEXT device, USHORT parameter1, USHORT parameter2, const UCHAR* data,
                             PUSHORT echo, PUCHAR status);
// Then writes the acknowledgement with a 1,000 ms time-out; that write's failure does not count.
NTSTATUS CHIP_CmdReset(PDEVICE_CONTEXT device, USHORT parameter);
// selector: 0 to 255, or CHIP_NO_SELECTOR.
NTSTATUS CHIP_CmdGetFirmwareVersion(PDEVICE_CONTEXT device, LONG selector, PUSHORT value);
NTSTATUS CHIP_CmdGetSecondVersion(PDEVICE_CONTEXT device, PUSHORT value);
NTSTATUS CHIP_CmdReadInfoBlock(PDEVICE_CONTEXT device, PUCHAR block);
NTSTATUS CHIP_CmdGetCommandTypes(PDEVICE_CONTEXT device, PUCHAR bitMap);
// Without a status output a non-zero status is STATUS_NOT_SUPPORTED.
NTSTATUS CHIP_CmdSetCommandType(PDEVICE_CONTEXT device, UCHAR type, PUCHAR status);
NTSTATUS CHIP_GetChipStatus(PDEVICE_CONTEXT device, PUCHAR value);
// n and m must each be 1 to 16.
NTSTATUS CHIP_CmdWriteRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue, const CHIP_REGISTER_RECORD* record,
                                PUCHAR status);
// The record stays zero-filled unless the answer is consistent.
NTSTATUS CHIP_CmdReadRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue, PCHIP_REGISTER_RECORD record,
                               PUCHAR status);
// output (length bytes) is written only when the status is 0.
NTSTATUS CHIP_CmdReadDataArea(PDEVICE_CONTEXT device, const UCHAR* accessValue, ULONG offset, ULONG length,
                              PUCHAR output, PUCHAR status);
// values (count bytes) are written only when the status is 0.
NTSTATUS CHIP_CmdReadRegisterValues(PDEVICE_CONTEXT device, const UCHAR* accessValue, const UCHAR* registers,
                                    ULONG count, PUCHAR values, PUCHAR status);
// Without a status output 1 is STATUS_INVALID_PARAMETER and any other non-zero status STATUS_NOT_SUPPORTED.
NTSTATUS CHIP_CmdSetPollingParameters(PDEVICE_CONTEXT device, const UCHAR* block, PUCHAR status);
NTSTATUS CHIP_CmdTargetSetRf(PDEVICE_CONTEXT device, UCHAR communicationType, UCHAR rateCode, PUCHAR status);
NTSTATUS CHIP_CmdTargetSetProtocol(PDEVICE_CONTEXT device, const UCHAR* pairs, ULONG count, PUCHAR status);
// records: count records of CHIP_LISTEN_RECORD_SIZE bytes.
NTSTATUS CHIP_CmdTargetSetListen(PDEVICE_CONTEXT device, ULONG count, const UCHAR* records, PUCHAR status);
// block: CHIP_TARGET_BLOCK_SIZE bytes, or none (zeros, and only with the flag clear).
NTSTATUS CHIP_CmdTargetSettings(PDEVICE_CONTEXT device, BOOLEAN flag, const UCHAR* block, PUCHAR status);
// firstValue, secondValue and receiveTimeout are in chip units; byte1 to byte3 are optional.
NTSTATUS CHIP_CmdTargetCommunicate(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR received,
                                   ULONG receivedSize, PULONG receivedLength, PULONG rfStatus, PUCHAR byte1,
                                   PUCHAR byte2, PUCHAR byte3, ULONG firstValue, ULONG secondValue,
                                   ULONG receiveTimeout, const UCHAR* block);
// Collects the chip's next target-mode answer (the single byte 0xFF, without a frame).
NTSTATUS CHIP_CmdTargetResume(PDEVICE_CONTEXT device, PUCHAR received, ULONG receivedSize, PULONG receivedLength,
                              PULONG rfStatus, PUCHAR byte1, PUCHAR byte2, PUCHAR byte3, ULONG timeout);
// n must be 1 to 16.
NTSTATUS CHIP_CmdTargetWriteRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue,
                                      const CHIP_TARGET_REGISTER_RECORD* record, PUCHAR status);
NTSTATUS CHIP_CmdTargetReadRegisters(PDEVICE_CONTEXT device, const UCHAR* accessValue,
                                     PCHIP_TARGET_REGISTER_RECORD record, PUCHAR status);
NTSTATUS CHIP_CmdSamExchange(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG size,
                             PULONG answerLength, PUCHAR status);
NTSTATUS CHIP_CmdSamOperation(PDEVICE_CONTEXT device, UCHAR operation, const UCHAR* data, ULONG length, PUCHAR answer,
                              ULONG size, PULONG answerLength, PUCHAR status);
// Sub-test 3 needs its four parameter bytes (its host time-out is computed from them).
NTSTATUS CHIP_CmdDiagnose(PDEVICE_CONTEXT device, UCHAR subTest, const UCHAR* data, ULONG length, PUCHAR answer,
                          ULONG size, PULONG answerLength);

// ---- Card exchange and the RF field ----

// Time-out in chip units. With an RF status output the caller takes the status word: 0x08 and unknown values are
// then success; without one they are STATUS_MORE_ENTRIES and STATUS_SMARTCARD_IO_ERROR.
NTSTATUS CHIP_ExchangeWithCard(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG answerSize,
                               PULONG answerLength, PULONG rfStatus, PUCHAR validBits, ULONG timeout);
// With protocol items 1 and 2 off for this one exchange.
NTSTATUS CHIP_ExchangeWithCardRaw(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                  ULONG answerSize, PULONG answerLength, PULONG rfStatus, PUCHAR validBits,
                                  ULONG timeout);
// With protocol item 2 off for this one exchange.
NTSTATUS CHIP_ExchangeWithCardNoRxCheck(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer,
                                        ULONG answerSize, PULONG answerLength, PULONG rfStatus, PUCHAR validBits,
                                        ULONG timeout);
// Into the client's pass-through answer buffer; the caller takes the status word, which is not returned.
NTSTATUS CHIP_ExchangeForClient(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, ULONG timeoutMs,
                                PCLIENT_RECORD client);
NTSTATUS CHIP_SwitchRf(PDEVICE_CONTEXT device, BOOLEAN on);
NTSTATUS CHIP_SwitchRfVerified(PDEVICE_CONTEXT device, BOOLEAN on);
// offDelayMs: wait after a switch-off; CHIP_RF_USUAL_OFF_DELAY the usual 6 ms.
#define CHIP_RF_USUAL_OFF_DELAY 0xFFFFFFFFu
NTSTATUS CHIP_SetRfField(PDEVICE_CONTEXT device, BOOLEAN on, ULONG offDelayMs, PCLIENT_RECORD client);
// The field state register: 0x83 on, 0x80 off.
NTSTATUS CHIP_ReadRfState(PDEVICE_CONTEXT device, PUCHAR state);
// A 4-byte little-endian RF status as the pass-through channel reports it.
NTSTATUS CHIP_MapRfStatusToError(PDEVICE_CONTEXT device, const UCHAR* status, PULONG errorNumber);

// ---- Target mode ----

NTSTATUS CHIP_TargetExchange(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR received,
                             ULONG receivedSize, PULONG receivedLength, PULONG rfStatus, PUCHAR byte1, PUCHAR byte2,
                             PUCHAR byte3, ULONG firstValue, ULONG secondValue, ULONG receiveTimeout,
                             const UCHAR* block);
NTSTATUS CHIP_TargetReceive(PDEVICE_CONTEXT device, PUCHAR received, ULONG receivedSize, PULONG receivedLength,
                            PULONG rfStatus, PUCHAR byte1, PUCHAR byte2, PUCHAR byte3, ULONG timeout);
// Without a status output a non-zero status is STATUS_INVALID_PARAMETER.
NTSTATUS CHIP_SetListenParameters(PDEVICE_CONTEXT device, ULONG count, const UCHAR* records, PUCHAR status);
NTSTATUS CHIP_SetListenSettings(PDEVICE_CONTEXT device, BOOLEAN flag, const UCHAR* block, PUCHAR status);

// ---- SAM, self-test, maintenance ----

// Without a status output a non-zero status is STATUS_INVALID_SERVER_STATE.
NTSTATUS CHIP_ExchangeWithSam(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR answer, ULONG size,
                              PULONG answerLength, PUCHAR status);
NTSTATUS CHIP_SamOperation(PDEVICE_CONTEXT device, UCHAR operation, const UCHAR* data, ULONG length, PUCHAR answer,
                           ULONG size, PULONG answerLength, PUCHAR status);
NTSTATUS CHIP_Diagnose(PDEVICE_CONTEXT device, UCHAR subTest, const UCHAR* data, ULONG length, PUCHAR answer,
                       ULONG size, PULONG answerLength);
// Sub-test 6 with two bytes; exactly one answer byte.
NTSTATUS CHIP_SendTwoByteCommand(PDEVICE_CONTEXT device, const UCHAR* bytes, PUCHAR answer);
NTSTATUS CHIP_Maintenance(PDEVICE_CONTEXT device, USHORT parameter1, USHORT parameter2, const UCHAR* data, PUSHORT echo,
                          PUCHAR status);
NTSTATUS CHIP_ResetReader(PDEVICE_CONTEXT device, USHORT parameter, PCLIENT_RECORD client);

// ---- Identity ----

NTSTATUS CHIP_GetFirmwareVersion(PDEVICE_CONTEXT device, UCHAR selector, PUSHORT value);
NTSTATUS CHIP_GetFirmwareVersionPlain(PDEVICE_CONTEXT device, PUSHORT value);
NTSTATUS CHIP_GetSecondVersion(PDEVICE_CONTEXT device, PUSHORT value);
NTSTATUS CHIP_ReadInfoBlock(PDEVICE_CONTEXT device, PUCHAR block);
// pairs: count {0x00, index} pairs; output receives one block byte per pair.
NTSTATUS CHIP_ReadInfoBytes(PDEVICE_CONTEXT device, const UCHAR* pairs, ULONG count, PUCHAR output, ULONG outputSize,
                            PULONG outputLength);
// wanted: below 64, or 255 (the highest supported type).
NTSTATUS CHIP_SelectCommandType(PDEVICE_CONTEXT device, UCHAR wanted, PUCHAR chosen);
// offset + length may not pass the end of the 2,048-byte area; read in pieces of 512 bytes.
NTSTATUS CHIP_ReadDataArea(PDEVICE_CONTEXT device, const UCHAR* accessValue, ULONG offset, ULONG length, PUCHAR output);

// ---- Register records ----

// Checked when stored: technology up to 5, both counts 1 to 16. Technology 0 is written to the chip at once;
// the others when the RF settings of that technology are applied.
NTSTATUS CHIP_SetRegisterRecord(PDEVICE_CONTEXT device, const CHIP_REGISTER_REQUEST* request, PCLIENT_RECORD client);
// query: at least CHIP_REGISTER_QUERY_SIZE bytes, the technology at CHIP_REGISTER_QUERY_TECHNOLOGY. Only stored
// records are answered: technology 0 is read back from the chip with the stored access value, the others are the
// stored copies.
NTSTATUS CHIP_GetRegisterRecord(PDEVICE_CONTEXT device, const UCHAR* query, PCHIP_REGISTER_RECORD record,
                                PCLIENT_RECORD client);
NTSTATUS CHIP_SetTargetRegisterRecord(PDEVICE_CONTEXT device, const CHIP_TARGET_REGISTER_REQUEST* request,
                                      PCLIENT_RECORD client);
NTSTATUS CHIP_GetTargetRegisterRecord(PDEVICE_CONTEXT device, const UCHAR* query, PCHIP_TARGET_REGISTER_RECORD record,
                                      PCLIENT_RECORD client);

// The chip's own register access values: the field-state value and the Qantor patch values, provisioned by the
// installation (REG_BINARY under Parameters: "RegisterAccessKey", 16 bytes; "QantorRegisterKeys", 11 x 16 bytes in
// patch-table order). The driver carries none of its own: a value that is absent or of another length leaves its
// access value not present. Runs once on first use.
VOID CHIP_LoadRegisterKeys(PDEVICE_CONTEXT device);

// Card frames over the reader chip's card exchange: the three exchange primitives every command set is built on,
// the ISO/IEC 14443-3 and -4 frames of Type A and Type B, the ISO-DEP supervisory frames, and the deactivation and
// release of a card.
//
// Every frame is built in a local buffer; a chip setting a frame needs is switched for its one exchange and put back
// afterwards, on success and failure alike. Time-outs are in milliseconds, 0 meaning the frame's default. Only the
// thread that holds the reader by admission (or the polling thread) may call these: the setting switches and the
// exchange between them are not atomic against other users of the reader.
//
// Results: STATUS_IO_TIMEOUT (no answer in time), STATUS_SMARTCARD_IO_ERROR (a reception error the caller did not
// take as a status word) and STATUS_DATA_ERROR (an answer of the wrong length or content) are the ways in which no
// proper card answered; a missing argument or one out of range is STATUS_INVALID_PARAMETER before anything is sent.
#pragma once

#include "core/device_context.h"

// Chip protocol settings the frames switch.
#define CARD_SETTING_TX_CRC        1 // CRC appended on transmit
#define CARD_SETTING_RX_CRC        2 // CRC checked on receive
#define CARD_SETTING_3             3
#define CARD_SETTING_4             4
#define CARD_SETTING_5             5
#define CARD_SETTING_6             6
#define CARD_SETTING_TX_LAST_BITS  7 // bits sent in the last byte
#define CARD_SETTING_MIFARE_CRYPTO 8
#define CARD_SETTING_17            17

// RF status word values the card layer looks at itself.
#define CARD_RF_STATUS_COLLISION 0x08
#define CARD_RF_STATUS_NOT_READY 0x40
#define CARD_RF_STATUS_NO_ANSWER 0x80

// CRC results of CARD_ExchangeCheckCrc.
#define CARD_CRC_NOT_CHECKED 0
#define CARD_CRC_GOOD        1
#define CARD_CRC_BAD         2

#define CARD_EXCHANGE_DEFAULT_TIMEOUT_MS 1000

// Type A commands.
#define CARD_TYPE_A_REQA        0x26
#define CARD_TYPE_A_WUPA        0x52
#define CARD_TYPE_A_ATQA_SIZE   2
#define CARD_TYPE_A_SEL_SIZE    5 // four UID bytes of a cascade level and their BCC
#define CARD_TYPE_A_CASCADE_TAG 0x88
#define CARD_TYPE_A_SAK_CASCADE 0x04

#define CARD_PUPI_LENGTH    4
#define CARD_MAX_ATTRIB_INF 256

// ---- Exchange primitives ----

// rfStatus: optional; a caller that takes the status word gets success unless the chip was not ready or the card did
// not answer in time. The valid-bit count of the last answer byte is discarded.
NTSTATUS CARD_Exchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer, ULONG capacity,
                       PULONG answerLength, PULONG rfStatus, ULONG timeoutMs);
// validBits: the valid bits of the last answer byte, 8 for a whole byte.
NTSTATUS CARD_ExchangeWithBits(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                               ULONG capacity, PULONG answerLength, PULONG rfStatus, PUCHAR validBits, ULONG timeoutMs);
// The chip's receive CRC check off; the driver checks CRC-A of answers of more than 2 whole bytes and leaves the two
// CRC bytes in the answer. crcResult: CARD_CRC_*; without it a bad CRC is STATUS_DATA_ERROR.
NTSTATUS CARD_ExchangeCheckCrc(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                               ULONG capacity, PULONG answerLength, PULONG rfStatus, PUCHAR validBits, PLONG crcResult,
                               ULONG timeoutMs);

// The exchange of the record-based command sets (Picopass, Type 1): CARD_Exchange; record may be null.
NTSTATUS CARD_CommandExchange(PDEVICE_CONTEXT device, const TARGET_INFO* record, const UCHAR* frame, ULONG frameLength,
                              PUCHAR answer, ULONG capacity, PULONG answerLength, PULONG rfStatus, ULONG timeoutMs);
// CARD_ExchangeWithBits with the chip's transmit CRC off for this one exchange.
NTSTATUS CARD_ExchangeNoTxCrc(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                              ULONG capacity, PULONG answerLength, PULONG rfStatus, ULONG timeoutMs);

// ---- Type A ----

// REQA or WUPA as a 7-bit short frame; exactly 2 ATQA bytes.
NTSTATUS CARD_TypeAShortFrame(PDEVICE_CONTEXT device, UCHAR command, PUCHAR atqa, ULONG timeoutMs);
NTSTATUS CARD_TypeARequest(PDEVICE_CONTEXT device, PUCHAR atqa, ULONG timeoutMs);
NTSTATUS CARD_TypeAWakeUp(PDEVICE_CONTEXT device, PUCHAR atqa, ULONG timeoutMs);
// One cascade level (1 to 3) of bit-oriented anticollision; uidBytes gets the level's 4 UID bytes and BCC.
NTSTATUS CARD_TypeAAnticollision(PDEVICE_CONTEXT device, ULONG level, PUCHAR uidBytes, ULONG timeoutMs);
// SELECT of one cascade level with its 4 UID bytes and BCC; exactly 1 SAK byte.
NTSTATUS CARD_TypeASelect(PDEVICE_CONTEXT device, ULONG level, const UCHAR* uidBytes, PUCHAR sak, ULONG timeoutMs);
// SELECT of a known UID of 4, 7 or 10 bytes over its cascade levels; sak gets the last SAK answered.
NTSTATUS CARD_TypeASelectUid(PDEVICE_CONTEXT device, ULONG uidLength, const UCHAR* uid, PUCHAR sak, ULONG timeoutMs);
// HLTA: no answer is success, and leaves the Mifare crypto unit off.
NTSTATUS CARD_TypeAHalt(PDEVICE_CONTEXT device, ULONG timeoutMs);
// ats: CARD_MAX_ATS_LENGTH bytes; 1 to 254 bytes accepted. cid 0 to 14, fsdi 0 to 15.
NTSTATUS CARD_TypeARats(PDEVICE_CONTEXT device, UCHAR cid, UCHAR fsdi, PUCHAR ats, PULONG atsLength, ULONG timeoutMs);
// Rates are codes 1 to 4; on success the chip's bit rates become (sendRate, receiveRate).
NTSTATUS CARD_TypeAPps(PDEVICE_CONTEXT device, UCHAR cid, LONG sendRate, LONG receiveRate, PUCHAR ppss,
                       ULONG timeoutMs);

// ---- ISO-DEP supervisory frames of a card ----

// R(NAK) with block number 0 or 1; any answer of at least one byte.
NTSTATUS CARD_IsoDepSendNak(PDEVICE_CONTEXT device, const TARGET_INFO* record, UCHAR blockNumber, ULONG timeoutMs);
// S(DESELECT); the card must echo it.
NTSTATUS CARD_IsoDepSendDeselect(PDEVICE_CONTEXT device, const TARGET_INFO* record, ULONG timeoutMs);

// ---- Type B ----

// Every Type B frame goes through this.
NTSTATUS CARD_TypeBExchange(PDEVICE_CONTEXT device, const UCHAR* frame, ULONG frameLength, PUCHAR answer,
                            ULONG capacity, PULONG answerLength, PULONG rfStatus, ULONG timeoutMs);
// 05 AFI PARAM; atqb: CARD_ATQB_EXTENDED_LENGTH bytes. A 12- or 13-byte ATQB is judged only when the exchange
// succeeded and a status word taken is 0; atqbLength (optional) gets the bytes that came in any case (cut at the
// buffer), extended (optional) tells a 13-byte one.
NTSTATUS CARD_TypeBRequestFrame(PDEVICE_CONTEXT device, UCHAR afi, UCHAR param, PUCHAR atqb, PULONG atqbLength,
                                PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs);
// REQB and WUPB: paramBits are PARAM bits 4 to 7, slotCode N (0 to 7) the number of slots 2^N.
NTSTATUS CARD_TypeBRequest(PDEVICE_CONTEXT device, UCHAR afi, UCHAR paramBits, UCHAR slotCode, PUCHAR atqb,
                           PULONG atqbLength, PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs);
NTSTATUS CARD_TypeBWakeUp(PDEVICE_CONTEXT device, UCHAR afi, UCHAR paramBits, UCHAR slotCode, PUCHAR atqb,
                          PULONG atqbLength, PBOOLEAN extended, PULONG rfStatus, ULONG timeoutMs);
// Slot 2 to 16.
NTSTATUS CARD_TypeBSlotMarker(PDEVICE_CONTEXT device, ULONG slot, PUCHAR atqb, PULONG atqbLength, PBOOLEAN extended,
                              PULONG rfStatus, ULONG timeoutMs);
// pupi: 4 bytes; params: Param 1 to 4; inf up to 256 bytes (without one, the configured higher-layer INF is sent);
// answer: CARD_MAX_ATTRIB_ANSWER bytes, the answer as it came up to there. A longer answer is cut at that size and
// answerCut (optional) says so.
NTSTATUS CARD_TypeBSendAttrib(PDEVICE_CONTEXT device, const UCHAR* pupi, const UCHAR* params, ULONG infLength,
                              const UCHAR* inf, PUCHAR answer, PULONG answerLength, PBOOLEAN answerCut,
                              ULONG timeoutMs);
// ATTRIB with the reader's frame size and both bit rates (codes 1 to 4) in Param 2 and the CID in Param 4; on
// success the chip's bit rates become (sendRate, receiveRate).
NTSTATUS CARD_TypeBSendAttribRates(PDEVICE_CONTEXT device, const UCHAR* pupi, UCHAR cid, UCHAR fsdi, UCHAR param3,
                                   LONG sendRate, LONG receiveRate, PUCHAR answer, PULONG answerLength,
                                   PBOOLEAN answerCut, ULONG timeoutMs);
// HLTB; exactly the answer 00.
NTSTATUS CARD_TypeBHalt(PDEVICE_CONTEXT device, const UCHAR* pupi, ULONG timeoutMs);

// ---- Deactivation ----

// Takes the card out of its active state, field kept: stage CARD_STAGE_DEACTIVATED.
NTSTATUS CARD_Deactivate(PDEVICE_CONTEXT device, PTARGET_INFO record);
// With release the field goes off afterwards and the field switch's result is the call's: stage
// CARD_STAGE_RELEASED. A record already at or past the stage is left alone.
NTSTATUS CARD_DeactivateTarget(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN release);

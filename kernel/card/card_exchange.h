// Data to the current card by its kind: APDUs over the block protocols (or the SAM, or a Qantor Tarn card's own
// wrapper), commands for the command sets of storage cards and tags, plain frames with the Type A CRC handled here,
// byte and block access to Type 1 tags, and the ISO/IEC 14443 CRC every Type A frame check uses.
//
// The exchanges take the device and the current card's record and return NTSTATUS: STATUS_INVALID_PARAMETER without
// either, STATUS_NOT_SUPPORTED for a card that has no transport for the request. They do not stamp the card-activity
// time; their callers do after their work.
#pragma once

#include "core/device_context.h"

// Option word B ("107E"): APDUs may go to an NFC-DEP target.
#define CARD_B_APDU_TO_NFC_DEP 0x00000008u

// Subtypes of the Type 1 tags with 96 memory bytes, reached byte by byte; the others are read in 8-byte blocks.
#define CARD_TYPE1_BYTE_MEMORY_END 120u

// An APDU's answer the caller had no room for is taken in from the card in pieces of this many bytes and dropped,
// up to the longest answer an APDU can have (an extended response with its status word).
#define CARD_DRAIN_CHUNK          256u
#define CARD_MAX_DRAINED_ANSWER   65538u

// ---- Exchange by card kind ----

// An APDU and its answer: Qantor Tarn cards through the smart-card side's wrapper, ISO-DEP cards (a Mifare
// emulation excepted) through the block protocol, NFC-DEP targets only when option word B allows APDUs to them.
// An answer larger than the reply is STATUS_BUFFER_TOO_SMALL with what fitted, once the card has finished it.
NTSTATUS CARD_TransmitApdu(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* apdu, ULONG apduLength,
                           PUCHAR reply, ULONG replySize, PULONG replyLength, PCLIENT_RECORD client);
// TRUE for exactly the cards CARD_TransmitApdu serves.
BOOLEAN CARD_IsApduCapable(PDEVICE_CONTEXT device, const TARGET_INFO* record);

// One block-protocol exchange in the shared calling form (options: bit 0 keep state, bit 1 more data follows;
// optionOut: bit 0 continued a pending answer, bit 1 more answer pending). ISO-DEP cards and NFC-DEP targets only.
NTSTATUS CARD_ExchangeBlockProtocol(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                    PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG options, PULONG optionOut,
                                    PCLIENT_RECORD client);

// An application's command for whatever card is present: the block protocols, the raw Type 1 command, the Qantor
// transparent command, or a plain frame for every other card. timeoutMs 0: the transport's default.
NTSTATUS CARD_ExchangeByCardType(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                 PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG timeoutMs,
                                 PCLIENT_RECORD client);

// A plain frame with the chip's CRC settings as they are.
NTSTATUS CARD_ExchangeRaw(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length, PUCHAR reply,
                          ULONG replySize, PULONG replyLength, ULONG timeoutMs);

// A frame whose last byte carries validBits bits (0 or 8: whole). raw: no CRC either way. Otherwise a Type A card
// (Type 1 tags and unknown cards excepted) has its answer's CRC-A checked and removed here: a bad CRC is
// STATUS_DATA_ERROR with reply length 0. validBitsOut (optional): the valid bits of the answer's last byte.
NTSTATUS CARD_ExchangeFrame(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length, PUCHAR reply,
                            ULONG replySize, PULONG replyLength, BOOLEAN raw, UCHAR validBits, PUCHAR validBitsOut,
                            ULONG timeoutMs);

// ISO-DEP exchange with the current card, through the SAM when the SAM handles this kind of card (options are
// refused there: STATUS_INVALID_PARAMETER, optionOut 0).
NTSTATUS CARD_IsoDepExchangeCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                    PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG options, PULONG optionOut,
                                    PCLIENT_RECORD client);
// NFC-DEP exchange with the current target.
NTSTATUS CARD_NfcDepExchangeCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* data, ULONG length,
                                    PUCHAR reply, ULONG replySize, PULONG replyLength, ULONG options, PULONG optionOut,
                                    PCLIENT_RECORD client);

// ---- Type 1 memory ----
// Addresses are byte addresses of the tag's memory (below 2048); blocks are 8 bytes. Answer outputs are optional.

NTSTATUS CARD_Type1ReadByte(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT address, PUCHAR value);
// data: 8 bytes.
NTSTATUS CARD_Type1ReadBlock(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data);
NTSTATUS CARD_Type1WriteByteErase(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT address, UCHAR value,
                                  PUCHAR answer);
// The other bytes of the block are written as zeros, which leaves them as they are without erase.
NTSTATUS CARD_Type1WriteByteNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT address, UCHAR value,
                                    PUCHAR answer);
// data and answer: 8 bytes.
NTSTATUS CARD_Type1WriteBlock(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                              PUCHAR answer, BOOLEAN noErase);
NTSTATUS CARD_Type1WriteBlockErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                   PUCHAR answer);
NTSTATUS CARD_Type1WriteBlockNoErase(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data,
                                     PUCHAR answer);

// ---- ISO/IEC 14443 CRC ----
// The reflected CRC-16/CCITT (polynomial 0x8408), sent low byte first.

#define CARD_CRC_A_PRESET 0x6363u
#define CARD_CRC_B_PRESET 0xFFFFu

USHORT CARD_CrcUpdate(USHORT crc, UCHAR value);
// Writes the CRC (inverted when asked) low byte first into out (2 bytes, optional) and returns it.
USHORT CARD_ComputeCrc16(const UCHAR* data, ULONG length, USHORT preset, BOOLEAN invert, PUCHAR out);
// TRUE when both expected bytes (low byte first) match.
BOOLEAN CARD_CheckCrcA(const UCHAR* data, ULONG length, USHORT preset, BOOLEAN invert, const UCHAR* expected);
BOOLEAN CARD_CheckCrcAPreset(const UCHAR* data, ULONG length, const UCHAR* expected);

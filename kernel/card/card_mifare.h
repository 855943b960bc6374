// Mifare Classic, Mifare Plus (levels 1 and 2), Ultralight and Ultralight C commands, which are also the commands of
// NFC Forum Type 2 tags: reads, writes, value operations with TRANSFER, SECTOR SELECT, the authentications (Classic
// with the key handed to the reader chip's crypto unit, or step by step for a host that runs the cipher itself,
// Ultralight C and Mifare Plus steps), the Ultralight C probe and the Mifare presence read.
//
// A Mifare card answers either with 4 bits (ACK 0x0A, any other value a NAK) or with data and its CRC-A, which the
// driver checks itself. Every command has an optional ACK output: CARD_MIFARE_NO_ANSWER on entry, the NAK when the
// card sent one, CARD_MIFARE_ACK when the command succeeded. A NAK to any step is a failure (STATUS_DATA_ERROR, or
// STATUS_UNSUCCESSFUL for the first step of a value operation or SECTOR SELECT), never success.
//
// The reader's owner calls these (the polling thread, or a client admitted to the reader): the crypto setting they
// switch belongs to that thread. Keys pass through to the chip and are never kept or traced.
#pragma once

#include "core/device_context.h"

#define CARD_MIFARE_ACK       0x0Au
#define CARD_MIFARE_NO_ANSWER 0xFFu
// The first step of a write that Ultralight cards may answer instead of the ACK.
#define CARD_MIFARE_ULTRALIGHT_WRITE_ANSWER 0x05u

#define CARD_MIFARE_BLOCK_SIZE      16u
#define CARD_MIFARE_PAGE_SIZE       4u
#define CARD_MIFARE_READ_BYTES_MAX  48u // the 48-byte read, and the longest compatibility write
#define CARD_MIFARE_VALUE_SIZE      4u
#define CARD_MIFARE_KEY_SIZE        6u
#define CARD_MIFARE_NONCE_SIZE      4u
#define CARD_MIFARE_READER_TOKEN    8u // the host's answer to the Classic nonce
#define CARD_ULTRALIGHT_C_CHALLENGE 8u
#define CARD_ULTRALIGHT_C_RESPONSE  16u
#define CARD_MIFARE_PLUS_ANSWER     16u
#define CARD_MIFARE_PLUS_RESPONSE   32u
#define CARD_MIFARE_SECTOR_SELECT   4u

#define CARD_MIFARE_KEY_A 0x60u
#define CARD_MIFARE_KEY_B 0x61u

// The block number of a write that has no first step: only the data is sent.
#define CARD_MIFARE_NO_FIRST_STEP 0xFFu

#define CARD_MIFARE_DECREMENT 0xC0u
#define CARD_MIFARE_INCREMENT 0xC1u
#define CARD_MIFARE_RESTORE   0xC2u

// Authentication state in the record's stage.
#define CARD_MIFARE_STAGE_FIRST_STEP    1
#define CARD_MIFARE_STAGE_AUTHENTICATED 2
#define CARD_MIFARE_STAGE_PLUS_FIRST    16
#define CARD_MIFARE_STAGE_PLUS_SECOND   32

// The Ultralight C's last page; a plain Ultralight refuses to read it.
#define CARD_ULTRALIGHT_C_LAST_PAGE 0x27u

// The exchange every command but the Mifare Plus steps uses: the chip's receive CRC check is off and the CRC-A of a
// data answer is checked here (a bad one is STATUS_DATA_ERROR unless crcResult is given). The RF status word is
// taken and left to the caller. rfStatus, validBits and crcResult are optional.
NTSTATUS CARD_MifareExchange(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* frame, ULONG length,
                             PUCHAR answer, ULONG capacity, PULONG answerLength, PULONG rfStatus, PUCHAR validBits,
                             PLONG crcResult, ULONG timeoutMs);

// ---- Data ----

// data: CARD_MIFARE_BLOCK_SIZE bytes.
NTSTATUS CARD_MifareRead(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR data, PUCHAR ack);
// The first count (at most CARD_MIFARE_READ_BYTES_MAX) of the 48 bytes from block on.
NTSTATUS CARD_MifareReadBytes(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, ULONG count, PUCHAR data,
                              PUCHAR ack);
// Two steps: the command, then the data. block CARD_MIFARE_NO_FIRST_STEP sends only the data (which is then
// required); without data only the command is sent. data: CARD_MIFARE_BLOCK_SIZE bytes.
NTSTATUS CARD_MifareWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data, PUCHAR ack);
// As CARD_MifareWrite, with count (1 to CARD_MIFARE_READ_BYTES_MAX) data bytes announced in the command.
NTSTATUS CARD_MifareCompatibilityWrite(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, ULONG count,
                                       const UCHAR* data, PUCHAR ack);
// One page of CARD_MIFARE_PAGE_SIZE bytes.
NTSTATUS CARD_MifareWrite4(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* data, PUCHAR ack);

// ---- Values ----
// value: CARD_MIFARE_VALUE_SIZE bytes, least significant first. The card takes a value step in silence.

NTSTATUS CARD_MifareTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, PUCHAR ack);
NTSTATUS CARD_MifareValueOperation(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR operation, UCHAR block,
                                   const UCHAR* value, PUCHAR ack);
NTSTATUS CARD_MifareDecrement(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                              PUCHAR ack);
NTSTATUS CARD_MifareIncrement(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                              PUCHAR ack);
NTSTATUS CARD_MifareRestore(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value, PUCHAR ack);
// The operation and, when it succeeded, TRANSFER: the pair's result and ACK are the TRANSFER's.
NTSTATUS CARD_MifareDecrementTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                                      PUCHAR ack);
NTSTATUS CARD_MifareIncrementTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, const UCHAR* value,
                                      PUCHAR ack);
NTSTATUS CARD_MifareRestoreTransfer(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR source, UCHAR target,
                                    const UCHAR* value, PUCHAR ack);
// sector: CARD_MIFARE_SECTOR_SELECT bytes.
NTSTATUS CARD_MifareSectorSelect(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* sector, PUCHAR ack);

// ---- Authentication ----

// keyType CARD_MIFARE_KEY_A or CARD_MIFARE_KEY_B, key CARD_MIFARE_KEY_SIZE bytes. The chip's crypto unit stays on
// after success (the commands that follow are enciphered) and is put back as it was on failure; a wrong key is
// STATUS_WRONG_PASSWORD.
NTSTATUS CARD_MifareChipAuthenticate(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR keyType, UCHAR block,
                                     const UCHAR* key, PUCHAR ack);
// The chip-side authentication, after re-activating a card an earlier authentication holds, and once more after
// re-activation when it fails; keyNumber is the number of the loaded key the record keeps.
NTSTATUS CARD_MifareClassicAuthenticateKey(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR block, UCHAR keyType,
                                           LONG keyNumber, const UCHAR* key);
// The frames of a Classic authentication whose cipher the host runs: the card's nonce, then its answer to the host's
// token (CARD_MIFARE_NONCE_SIZE bytes each).
NTSTATUS CARD_MifareClassicAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR keyType, UCHAR block,
                                         PUCHAR nonce, PUCHAR ack);
NTSTATUS CARD_MifareClassicAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* token,
                                         PUCHAR answer, PUCHAR ack);
// Ultralight C: the card's enciphered challenge (CARD_ULTRALIGHT_C_CHALLENGE bytes), then the host's response
// (CARD_ULTRALIGHT_C_RESPONSE bytes) and the card's enciphered answer.
NTSTATUS CARD_UltralightCAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, UCHAR keyNumber,
                                       PUCHAR challenge, PUCHAR ack);
NTSTATUS CARD_UltralightCAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* response,
                                       PUCHAR answer, PUCHAR ack);
// Mifare Plus level 2: 17-byte answers, the first byte (the card's status) into the ACK output whenever one came,
// the other 16 into answer.
NTSTATUS CARD_MifarePlusAuthenticate1(PDEVICE_CONTEXT device, PTARGET_INFO record, USHORT keyNumber, PUCHAR answer,
                                      PUCHAR ack);
NTSTATUS CARD_MifarePlusAuthenticate2(PDEVICE_CONTEXT device, PTARGET_INFO record, const UCHAR* response,
                                      PUCHAR answer, PUCHAR ack);

// ---- Probes ----

// READ of the authenticated block, else block 0; a NAK counts as a card that is there.
NTSTATUS CARD_MifareCheckPresence(PDEVICE_CONTEXT device, PTARGET_INFO record);
// An Ultralight that reads its page CARD_ULTRALIGHT_C_LAST_PAGE is an Ultralight C; one that refuses is woken
// again. Other subtypes are not asked.
BOOLEAN CARD_IsUltralightC(PDEVICE_CONTEXT device, PTARGET_INFO record);

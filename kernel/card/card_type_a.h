// Type A cards: request, anticollision and select over the cascade levels, identification of the card's subtype
// from SAK and ATS, the Mifare emulation rules and the protocol activation (ISO-DEP with RATS and PPS, or NFC-DEP
// with ATR_REQ and PSL); the re-activation of a card that was already activated, and the bit-rate choice from a
// card's capability byte that Type B shares.
//
// Every call runs in the thread that owns the reader (the polling thread, or a client admitted to the reader).
#pragma once

#include "card/card.h"
#include "card/card_activation.h"
#include "core/device_context.h"

// Option word A ("107F") bits read here, beside those of card_activation.h.
#define CARD_A_QANTOR_DEP_TO424 0x0010u
#define CARD_A_NFCDEP_LR(a)     (((a) >> 22) & 0x3u)
// Option word B ("107E") bits read here.
#define CARD_B_DUAL_CHOICE(b) (((b) >> 13) & 0x3u)
#define CARD_B_PSL_RATE(b)    (((b) >> 23) & 0x3u)

// EnableMifareEmulation.
#define CARD_EMULATION_PROBE 0xFFu // low byte: emulating cards get a RATS attempt
#define CARD_EMULATION_TAKE  0x80u // ISO-DEP cards are taken as the Mifare card of the low 7 bits

// Re-activation kinds.
#define CARD_REACTIVATE_IN_PLACE  1u
#define CARD_REACTIVATE_FIELD_OFF 2u

// SAK bits beside the cascade bit (CARD_TYPE_A_SAK_CASCADE).
#define CARD_SAK_ISO_DEP 0x20u
#define CARD_SAK_NFC_DEP 0x40u

// UID byte 0 of a random (per-activation) UID.
#define CARD_RANDOM_UID_TAG 0x08u

// mode: POLL_MODE; STATUS_NO_MEDIA when no card answers. activateProtocol: RATS/PPS or ATR_REQ/PSL may follow.
NTSTATUS CARD_ActivateTypeA(PDEVICE_CONTEXT device, BOOLEAN activateProtocol, PTARGET_INFO record,
                            PCLIENT_RECORD client, POLL_MODE mode);

// uid: CARD_MAX_UID_LENGTH bytes; out: its length (4, 7 or 10) and the SAK of the last cascade level.
NTSTATUS CARD_TypeAAnticollisionSelect(PDEVICE_CONTEXT device, PUCHAR uid, PULONG uidLength, PUCHAR sak,
                                       ULONG timeoutMs);

// The subtype by the record's flags, SAK and ATS.
UCHAR CARD_IdentifyTypeA(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

// RATS, the ATS's parameters into the record and, when the card offers higher rates, PPS. probe: an emulating
// card without the ISO-DEP flag gets its RATS attempt.
NTSTATUS CARD_TypeARatsPps(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, BOOLEAN probe);

// PPS with the record's CID; on success the record keeps both rate codes.
NTSTATUS CARD_TypeASetBitRate(PDEVICE_CONTEXT device, PTARGET_INFO record, LONG sendRate, LONG receiveRate);

// ATR_REQ and, unless PPS is off, PSL; then the LLCP check of both sides' general bytes.
NTSTATUS CARD_NfcDepActivate(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

// Indexes 0..3 (106 to 848 kbit/s) from a capability byte, capped by the reader's maximum for the technology;
// returns (receive << 2) | send.
ULONG CARD_PickBitRates(PDEVICE_CONTEXT device, ULONG technology, UCHAR capability, PULONG sendIndex,
                        PULONG receiveIndex);
// The same choice as rate codes (index + 1).
ULONG CARD_PickBitRateCodes(PDEVICE_CONTEXT device, ULONG technology, UCHAR capability, PLONG sendCode,
                            PLONG receiveCode);

// kind: CARD_REACTIVATE_IN_PLACE or CARD_REACTIVATE_FIELD_OFF. STATUS_DATA_ERROR when another card answers.
NTSTATUS CARD_TypeAReactivate(PDEVICE_CONTEXT device, PTARGET_INFO record, ULONG kind, PCLIENT_RECORD client);

// WUPA and SELECT of a known UID (4, 7 or 10 bytes); HLTA first with haltFirst. isType1: an ATQA of 00 0C ends
// there. atqa: 2 bytes; either output may be null.
NTSTATUS CARD_TypeAWakeSelect(PDEVICE_CONTEXT device, ULONG uidLength, const UCHAR* uid, BOOLEAN haltFirst,
                              BOOLEAN isType1, PUCHAR atqa, PUCHAR sak, ULONG timeoutMs);

// HLTA, and once more without the chip's receive CRC check when the first one came back garbled.
NTSTATUS CARD_TypeAHaltRetry(PDEVICE_CONTEXT device, ULONG timeoutMs);
NTSTATUS CARD_TypeAHaltCurrent(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

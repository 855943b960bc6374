// Picopass cards: activation (ACTALL, IDENTIFY, SELECT, the configuration of one or both books) and identification
// of the card's model by its configuration, and the card's command set.
//
// Every call runs in the thread that owns the reader (the polling thread, or a client admitted to the reader). The
// commands send their fixed frame once and accept only an answer of the stated length (else STATUS_DATA_ERROR); a
// failed exchange is returned as it came.
#pragma once

#include "card/card.h"

// The configuration block of a page, and what its bytes say of the card.
#define CARD_PICOPASS_CONFIGURATION_BLOCK 1u
#define CARD_PICOPASS_CONFIG_CHIP         4u // byte 4: chip configuration
#define CARD_PICOPASS_CONFIG_MEMORY       5u // byte 5: memory configuration
#define CARD_PICOPASS_CONFIG_FUSES        7u
#define CARD_PICOPASS_MEMORY_BOOK_1       0x20u // byte 5: a second book follows
#define CARD_PICOPASS_MEMORY_16K          0x80u
#define CARD_PICOPASS_MEMORY_PAGES        0x10u
#define CARD_PICOPASS_CHIP_2K             0x10u
#define CARD_PICOPASS_FUSES_MODE          0x18u
#define CARD_PICOPASS_FUSES_PLAIN         0x08u

// Configuration states of the identity area.
#define CARD_PICOPASS_CONFIG_NONE  0u
#define CARD_PICOPASS_CONFIG_BOOK0 1u
#define CARD_PICOPASS_CONFIG_BOTH  2u

#define CARD_PICOPASS_MAX_BOOK   15u
#define CARD_PICOPASS_MAX_PAGE   15u
#define CARD_PICOPASS_READ4_SIZE 32u

// mode: POLL_MODE. STATUS_NO_MEDIA when no card answers.
NTSTATUS CARD_ActivatePicopass(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, POLL_MODE mode);
// The subtype by the configuration state and blocks kept in the record.
UCHAR CARD_IdentifyPicopass(const TARGET_INFO* record);

// ACTALL, sent without listening for an answer: success when the card keeps quiet.
NTSTATUS CARD_PicopassActivateAll(PDEVICE_CONTEXT device);
// IDENTIFY: the 8-byte anticollision serial. timeoutMs 0: 2 ms.
NTSTATUS CARD_PicopassIdentify(PDEVICE_CONTEXT device, PUCHAR serial, ULONG timeoutMs);
// SELECT by the anticollision serial: the card's 8-byte CSN. timeoutMs 0: 1000 ms.
NTSTATUS CARD_PicopassSelect(PDEVICE_CONTEXT device, const UCHAR* serial, PUCHAR csn, ULONG timeoutMs);
// Page select of book 0..15, page 0..15: the page's configuration block (output optional).
NTSTATUS CARD_PicopassPageSelect(PDEVICE_CONTEXT device, ULONG book, ULONG page, PUCHAR configuration);
// READ of one 8-byte block.
NTSTATUS CARD_PicopassRead(PDEVICE_CONTEXT device, UCHAR block, PUCHAR output);
// READ4: four blocks from block on, CARD_PICOPASS_READ4_SIZE bytes.
NTSTATUS CARD_PicopassRead4(PDEVICE_CONTEXT device, UCHAR block, PUCHAR output);
// UPDATE of one block with 8 bytes; answer (optional): the block as the card now holds it.
NTSTATUS CARD_PicopassUpdate(PDEVICE_CONTEXT device, UCHAR block, const UCHAR* data, PUCHAR answer);

// The NFC Forum tag-type probe of a card: whether it carries a Type 1, 2, 3 or 4 tag, with the tag data the NDEF
// layer needs left in its record (tag type, Type 1 memory image, lock bytes, capability container, data-area size,
// largest NDEF message, write protection).
//
// Sizes the card announces (a Type 2 CC's size byte, a Type 4 CC's largest NDEF file, a Type 3 attribute block's
// block count) are kept as the card says: they never size a copy, and every probe reads only what fits its buffers.
#pragma once

#include "core/device_context.h"

// Type 2 capability container, page 3.
#define CARD_T2_CC_SIZE    4u
#define CARD_T2_CC_PAGE    3u
#define CARD_T2_LOCK_PAGE  2u // the read of page 2 covers pages 2 to 5: lock bytes at 2 and 3, the CC at 4
#define CARD_NDEF_MAGIC    0xE1u
#define CARD_NDEF_NO_WRITE 0x0Fu // the low nibble of an access byte that refuses writes

// Type 1: memory byte n is image byte n + CARD_T1_IMAGE_HEAD, behind HR0 and HR1.
#define CARD_T1_IMAGE_HEAD 2u

// Type 4 capability container file.
#define CARD_T4_CC_FILE_SIZE 15u

// STATUS_INVALID_PARAMETER without device or record, else success with the record's tag type set. A record that
// has a tag type already is probed again only with force.
NTSTATUS CARD_ProbeTagType(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client, BOOLEAN force);

// The end of every activation: the record's tag type is unprobed, then probed when option A asks for it.
VOID CARD_ProbeTagTypeAtActivation(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

// The probes, each giving the tag type found, or NFC_TAG_NONE for a card that is no NFC Forum tag or failed a
// command or a check. client: whose exchange an ISO-DEP card's commands are (none: the driver's own).
NFC_TAG_TYPE CARD_ProbeType1Tag(PDEVICE_CONTEXT device, PTARGET_INFO record);
NFC_TAG_TYPE CARD_ProbeType2Tag(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NFC_TAG_TYPE CARD_ProbeTypeBTag(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);
NFC_TAG_TYPE CARD_ProbePicopassTag(PDEVICE_CONTEXT device, PTARGET_INFO record);
NFC_TAG_TYPE CARD_ProbeQantorTag(PDEVICE_CONTEXT device, PTARGET_INFO record);
NFC_TAG_TYPE CARD_ProbeType4Tag(PDEVICE_CONTEXT device, PTARGET_INFO record, PCLIENT_RECORD client);

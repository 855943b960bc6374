// NDEF on the present tag, one reader and one writer per NFC Forum tag type. They run in the polling thread on the
// device's current card, without the device mutex, and rely on what the tag-type probe left in its record.
//
// The readers put the tag's message into the received store (length 0 when there is none) and leave in the record
// where the NDEF TLV lies, how large a message fits and whether the tag must be treated as read-only. The writers
// put the outgoing message onto the tag, clearing its NDEF length (or magic number, or write flag) first and setting
// it last, so that a tag that leaves half way holds no message rather than a wrong one.
//
// Everything the tag says about lengths and places is checked against the data area and the message field before
// anything is copied or written: a TLV that runs past either is malformed, and a message that does not fit the area
// is refused before the first command.
#pragma once

#include "proximity/ndef.h"

// TLV blocks of Type 1 and Type 2 tags.
#define NDEF_TLV_NULL           0x00u
#define NDEF_TLV_LOCK_CONTROL   0x01u
#define NDEF_TLV_MEMORY_CONTROL 0x02u
#define NDEF_TLV_MESSAGE        0x03u
#define NDEF_TLV_TERMINATOR     0xFEu
#define NDEF_TLV_LONG_LENGTH    0xFFu // a two-byte big-endian length follows
#define NDEF_TLV_SHORT_MAX      254u  // the longest value of the one-byte length form
#define NDEF_TLV_SHORT_HEADER   2u
#define NDEF_TLV_LONG_HEADER    4u
#define NDEF_TLV_CONTROL_VALUE  3u // the position, size and page-control bytes of a control TLV

// Type 1: the data area begins at memory byte 12; a dynamic tag's lock and memory control TLVs come first.
#define NDEF_T1_DATA_START        12u
#define NDEF_T1_MIN_PLACE_DYNAMIC 22u
#define NDEF_T1_MAGIC_AT          8u  // CC0, the NDEF magic number
#define NDEF_T1_SIZE_AT           10u // CC2, the highest block number
#define NDEF_T1_RESERVED_FROM     104u
#define NDEF_T1_STATIC_AREAS_END  120u // control areas of a static tag lie in bytes 104 to 119
#define NDEF_T1_DYNAMIC_AREAS_END 128u // of a dynamic tag in bytes 104 to 127, the blocks its image leaves out
#define NDEF_T1_LOCK_PAGE_CONTROL 0x33u
#define NDEF_T1_MEMORY_PAGE_SIZE  3u // the low nibble of a memory control TLV's third byte
#define NDEF_T1_MAX_IMAGE         512u

// Type 2: the data area begins at page 4; control areas must lie behind it.
#define NDEF_T2_DATA_PAGE  4u
#define NDEF_T2_DATA_BYTE  16u
#define NDEF_T2_LAST_PAGE  0xFFu // a READ or WRITE addresses one byte of page number
#define NDEF_T2_MAX_LENGTH 254u  // only the one-byte TLV length is written

// Type 3 attribute information block.
#define NDEF_T3_NBR         1u
#define NDEF_T3_NBW         2u
#define NDEF_T3_NMAXB       3u // two bytes, big-endian
#define NDEF_T3_WRITE_FLAG  9u
#define NDEF_T3_LN          11u // three bytes, big-endian
#define NDEF_T3_CHECKSUM    14u // two bytes, big-endian: the sum of bytes 0 to 13
#define NDEF_T3_WRITING     0x0Fu
#define NDEF_T3_MAX_BLOCKS  640u
#define NDEF_T3_ELEMENT     3u // 00, block number low, block number high
// What one frame carries: a read answer of 13 + 16n bytes, a write request of 14 + 19n bytes, within 255.
#define NDEF_T3_READ_RUN    15u
#define NDEF_T3_WRITE_RUN   12u

// Type 4 capability container file (as kept behind the Type 2 CC in the record's TagCc).
#define NDEF_T4_CC_VERSION   2u
#define NDEF_T4_CC_MLE       3u
#define NDEF_T4_CC_MLC       5u
#define NDEF_T4_CC_FILE_ID   9u
#define NDEF_T4_CC_MAX_FILE  11u
#define NDEF_T4_MAPPING_V2   0x20u
#define NDEF_T4_NLEN_SIZE    2u
#define NDEF_T4_MAX_LE       256u // Le 00 of a short APDU
#define NDEF_T4_MAX_LC       255u
#define NDEF_T4_ANSWER_SIZE  260u
#define NDEF_T4_STATUS_WORD  2u

// The largest message a tag is read into or written from.
#define NDEF_TAG_MESSAGE_MAX NFP_MAX_MESSAGE_BYTES

// The readers. STATUS_NOT_SUPPORTED: the tag holds no usable NDEF structure.
NTSTATUS NDEF_ReadType1(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_ReadType2(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_ReadType3(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_ReadType4(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// The reader of the current card's tag type; STATUS_NOT_SUPPORTED for a card that is no NDEF tag.
NTSTATUS NDEF_ReadTag(PDEVICE_CONTEXT device, PCLIENT_RECORD client);

// The writers of the outgoing message. Before anything is sent: STATUS_MEDIA_WRITE_PROTECTED for a read-only tag,
// STATUS_BUFFER_OVERFLOW for a message that does not fit.
NTSTATUS NDEF_WriteType1(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_WriteType2(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_WriteType3(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_WriteType4(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS NDEF_WriteTag(PDEVICE_CONTEXT device, PCLIENT_RECORD client);

// The current card is an NFC Forum tag of type 1 to 4.
BOOLEAN NDEF_IsNdefTag(const TARGET_INFO* card);

// The room a TLV walk found for a message at `place` in an area ending at `end`: the bytes behind the TLV header,
// the long-form header when that leaves more than NDEF_TLV_SHORT_MAX and longForm asks for it.
LONG NDEF_CapacityAt(ULONG place, ULONG end, BOOLEAN longForm);

// ---- Shared by the readers and the writers ----

// The end of the data area a TLV walk covers: within the bytes the record's Type 1 image holds, and within the pages
// a Type 2 READ or WRITE can address.
ULONG NDEF_Type1AreaEnd(const TARGET_INFO* record);
ULONG NDEF_Type2AreaEnd(const TARGET_INFO* record);
// `reads` 16-byte reads of a Type 2 tag from page 4 on into area.
NTSTATUS NDEF_ReadType2Area(PDEVICE_CONTEXT device, PTARGET_INFO record, PUCHAR area, ULONG reads);
// Blocks firstBlock.. of the NDEF read or write service (at most NDEF_T3_READ_RUN), 3-byte block-list elements. A
// read that the card answered with its status flags clear must bring every block asked (else STATUS_DATA_ERROR).
NTSTATUS NDEF_QantorBlocks(PDEVICE_CONTEXT device, PTARGET_INFO record, BOOLEAN write, ULONG firstBlock, ULONG count,
                           PUCHAR data, PUCHAR flags);
// One APDU to the current ISO-DEP card, answer of up to NDEF_T4_ANSWER_SIZE bytes.
NTSTATUS NDEF_Type4Exchange(PDEVICE_CONTEXT device, PCLIENT_RECORD client, const UCHAR* apdu, ULONG length,
                            PUCHAR answer, PULONG received);
// The answer is exactly dataLength bytes and 90 00.
BOOLEAN NDEF_IsStatusOk(const UCHAR* answer, ULONG received, ULONG dataLength);
// SELECT of the NDEF file the capability container names; STATUS_NOT_SUPPORTED when the answer is not 90 00.
NTSTATUS NDEF_SelectNdefFile(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
// MLe or MLc (by its CC offset), capped at what one short APDU carries.
ULONG NDEF_Type4Limit(const TARGET_INFO* record, ULONG field, ULONG cap);

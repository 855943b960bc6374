// The NDEF message layer: publications built into NDEF messages, and received messages decoded, reassembled,
// classified and delivered to the subscriptions that match.
//
// Every length and offset of a record that comes from outside is computed in 64 bits and checked against the bytes
// that hold it before anything is read: a record that runs past its bound is malformed, never a wrapped length.
#pragma once

#include "proximity/nfp.h"

// Record header flags.
#define NDEF_FLAG_MB       0x80u
#define NDEF_FLAG_ME       0x40u
#define NDEF_FLAG_CF       0x20u // a chunk
#define NDEF_FLAG_SR       0x10u // short record: a one-byte payload length
#define NDEF_FLAG_IL       0x08u // an ID length byte follows
#define NDEF_TNF_MASK      0x07u
#define NDEF_SHORT_PAYLOAD 256u // payloads below this take the short form

// Type name formats.
#define NDEF_TNF_EMPTY      0
#define NDEF_TNF_WELL_KNOWN 1
#define NDEF_TNF_MEDIA      2
#define NDEF_TNF_ABSOLUTE   3
#define NDEF_TNF_EXTERNAL   4
#define NDEF_TNF_UNKNOWN    5
#define NDEF_TNF_UNCHANGED  6 // a chunk after the first
#define NDEF_TNF_RESERVED   7

#define NDEF_MIN_RECORD  3u // flags, type length and a short payload length
#define NDEF_MAX_TYPE    255u
#define NDEF_TEXT_RFU    0x40u // the reserved bit of a Text record's status byte
#define NDEF_URI_CODES   36u   // identifier codes 0x00 to 0x23
#define NDEF_MIME_FIELD  256u  // the zero-padded MIME type ahead of a "WindowsMime" subscription's payload

// The launch-application text: up to these many bytes of UTF-16, or of 8-bit characters.
#define NDEF_LAUNCH_TEXT_WIDE_MAX 6000u
#define NDEF_LAUNCH_TEXT_MAX      3000u

// One record header as read. The pointers are set only when the whole record lies within its bound.
typedef struct _NDEF_RECORD
{
    UCHAR flags;
    UCHAR tnf;
    BOOLEAN chunk;
    ULONG headerLength; // flags up to the type
    ULONG typeLength;
    const UCHAR* type;
    ULONG idLength;
    const UCHAR* id;
    ULONG payloadLength;
    const UCHAR* payload;
    ULONG64 length; // header, type, ID and payload
} NDEF_RECORD, *PNDEF_RECORD;

// Reads the record at `record`, of which `bound` bytes may be read. STATUS_DATA_ERROR when the bound is below 3,
// when a header byte lies past it, or when the record is longer than it; the fields read so far are still set.
NTSTATUS NDEF_ParseRecord(const UCHAR* record, SIZE_T bound, PNDEF_RECORD parsed);
// The record's type is exactly this text.
BOOLEAN NDEF_IsRecordType(const NDEF_RECORD& record, const char* type);
// Whether an application's NDEF message is acceptable: STATUS_DATA_ERROR for a malformed one, STATUS_NOT_SUPPORTED
// for record kinds this device does not carry.
NTSTATUS NDEF_ParseMessage(PDEVICE_CONTEXT device, const UCHAR* message, ULONG length);
// The URI of a URI record's payload (identifier code, then the rest) as UTF-16 text with its terminator, or as 8-bit
// text with bit NFP_FEATURE_TEXT_8BIT of "991". *textBytes: the bytes written, terminator included. The prefix of
// the code as 8-bit text when asked (prefix may be null). STATUS_NOT_SUPPORTED for an empty payload or a text that
// does not fit.
NTSTATUS NDEF_DecodeUri(PDEVICE_CONTEXT device, const UCHAR* payload, ULONG length, PWCHAR output, ULONG outputBytes,
                        PULONG textBytes, const CHAR** prefix, PULONG prefixLength);
// The prefix of a URI identifier code as 8-bit text, empty for code 0 and above 35, and its length.
const CHAR* NDEF_UriPrefix(ULONG code);
ULONG NDEF_UriPrefixLength(ULONG code);

// The publication's NDEF message by its message type; the entry is not changed.
NTSTATUS NDEF_BuildPublication(PDEVICE_CONTEXT device, const NFP_ENTRY* entry, PUCHAR output, ULONG size,
                               PULONG outputLength);
NTSTATUS NDEF_BuildUriRecord(PDEVICE_CONTEXT device, const NFP_ENTRY* entry, PUCHAR output, ULONG size,
                             PULONG outputLength);
NTSTATUS NDEF_BuildMimeRecord(const NFP_ENTRY* entry, PUCHAR output, ULONG size, PULONG outputLength);
// type null: the entry's sub-name.
NTSTATUS NDEF_BuildAbsoluteUriRecord(const NFP_ENTRY* entry, PUCHAR output, ULONG size, PULONG outputLength,
                                     const UCHAR* type, ULONG typeLength, const UCHAR* payload, ULONG payloadLength);
// The launch-application record's payload from the application's text: arguments, then platform and application
// id pairs, separated by TAB or NUL.
NTSTATUS NDEF_BuildLaunchAppPayload(const UCHAR* text, ULONG length, PUCHAR output, ULONG size, PULONG outputLength);

// Decodes the message in the received store and delivers it to the subscriptions that match. With newMessage
// FALSE it returns at once. Runs where the store's owner runs (the polling thread).
NTSTATUS NFP_DispatchReceived(PDEVICE_CONTEXT device, BOOLEAN newMessage);
// Stores a message a peer sent and dispatches it. STATUS_INVALID_PARAMETER for one above NFP_BUFFER_SIZE bytes;
// nothing on a system without the proximity device.
NTSTATUS NFP_DeliverPeerMessage(PDEVICE_CONTEXT device, const UCHAR* message, ULONG length);

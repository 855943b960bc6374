// The data objects of the transparent session: BER-TLV objects read from an application's command and written into
// its reply, and the three-byte result each object ends with. Nothing here touches the device: the parser and the
// writers work on buffers with their lengths, and never read or write past what they are given.
#pragma once

#include <ntddk.h>

// The outcome of one data object: an error byte and a status word.
typedef struct _PCSC_TS_RESULT
{
    UCHAR error;
    UCHAR sw1;
    UCHAR sw2;
} PCSC_TS_RESULT;

inline constexpr PCSC_TS_RESULT PCSC_TS_OK = {0x00, 0x90, 0x00};
inline constexpr PCSC_TS_RESULT PCSC_TS_FAILED = {0x00, 0x63, 0x00};       // the operation failed, or no data
inline constexpr PCSC_TS_RESULT PCSC_TS_NO_CARD = {0x00, 0x64, 0x01};      // no card answered
inline constexpr PCSC_TS_RESULT PCSC_TS_WRONG_LENGTH = {0x00, 0x67, 0x00}; // the value has a wrong length
inline constexpr PCSC_TS_RESULT PCSC_TS_WRONG_DATA = {0x00, 0x6A, 0x80};   // malformed object or unusable value
inline constexpr PCSC_TS_RESULT PCSC_TS_NOT_ALLOWED = {0x00, 0x6A, 0x81};  // not supported, not here, no session
inline constexpr PCSC_TS_RESULT PCSC_TS_NO_ROOM = {0xFF, 0xFF, 0xFF};      // the reply is too small: the command fails

BOOLEAN PCSC_TsIsSuccess(PCSC_TS_RESULT result);
BOOLEAN PCSC_TsIsSame(PCSC_TS_RESULT a, PCSC_TS_RESULT b);

// Tags of 1 to 3 bytes, lengths of 1 to 5.
#define PCSC_TS_MAX_TAG_SIZE    3
#define PCSC_TS_MAX_LENGTH_SIZE 5

// One object as read: pointers into the command's data.
typedef struct _PCSC_TS_OBJECT
{
    const UCHAR* tag;
    const UCHAR* lengthField;
    const UCHAR* value;
} PCSC_TS_OBJECT;

// Bytes of the tag at `tag` (at most `available` are looked at); 0 when it runs past them or has more than 3.
ULONG PCSC_TsTagSize(const UCHAR* tag, ULONG available);
// The tag's bytes as a big-endian number (5F46, FF6D).
ULONG PCSC_TsGetTag(const UCHAR* tag, ULONG tagSize);
// Bytes of the length field from its first byte; 0 for 80 and 85 to FF.
ULONG PCSC_TsLengthFieldSize(UCHAR first);
// The length a length field gives; 0 for an invalid field.
ULONG PCSC_TsGetLength(const UCHAR* lengthField);
// The tag's own rules: a 2-byte tag's second byte 1F to 7F, a 3-byte tag's second above 80 and third below 80.
BOOLEAN PCSC_TsIsValidObject(const PCSC_TS_OBJECT* object);
// The value's length of an object read by PCSC_TsParseObject.
ULONG PCSC_TsValueLength(const PCSC_TS_OBJECT* object);
ULONG PCSC_TsTagOf(const PCSC_TS_OBJECT* object);

// Reads the object at *cursor (remaining bytes left) and moves the cursor behind it: 63 00 without cursor or
// data, 6A 80 when tag, length or value runs past the data or the tag is not valid.
PCSC_TS_RESULT PCSC_TsParseObject(const UCHAR** cursor, PCSC_TS_OBJECT* object, PULONG remaining);

// Bytes the writers take for a tag value and a length, in their shortest forms.
ULONG PCSC_TsPutTagSize(ULONG tag);
ULONG PCSC_TsPutLengthSize(ULONG length);
// Writers: each writes at output and returns the bytes written; the caller has checked the room.
ULONG PCSC_TsPutTag(PUCHAR output, ULONG tag);
ULONG PCSC_TsPutLength(PUCHAR output, ULONG length);
ULONG PCSC_TsPutValue(PUCHAR output, const UCHAR* value, ULONG length);
// A whole object at output when it fits the room (else PCSC_TS_NO_ROOM, nothing written); 6A 80 when what was
// written is not a valid object. written: the object's bytes.
PCSC_TS_RESULT PCSC_TsPutObject(PUCHAR output, ULONG room, ULONG tag, const UCHAR* value, ULONG length, PULONG written);

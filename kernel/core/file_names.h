// Classification of the file name of a create: control handle, ordinary handle of a unit number, no-name handle
// or proximity publication/subscription. Pure functions of the name and a few device facts, so that any bytes an
// application sends can be checked in isolation.
#pragma once

#include <ntddk.h>

// Message types of proximity entries.
typedef enum _NFP_MESSAGE_TYPE
{
    NFP_TYPE_NONE = 0,
    NFP_TYPE_WINDOWS = 1,
    NFP_TYPE_WINDOWS_WRITE_TAG = 2,
    NFP_TYPE_WINDOWS_URI = 3,
    NFP_TYPE_WINDOWS_URI_WRITE_TAG = 4,
    NFP_TYPE_WINDOWS_MIME = 5,
    NFP_TYPE_WINDOWS_MIME_WRITE_TAG = 6,
    NFP_TYPE_PAIRING_BLUETOOTH = 7,
    NFP_TYPE_LAUNCH_APP_WRITE_TAG = 9,
    NFP_TYPE_WRITEABLE_TAG = 10,
    NFP_TYPE_NDEF = 11,
    NFP_TYPE_NDEF_WRITE_TAG = 12,
    NFP_TYPE_APDU = 13,
    NFP_TYPE_DEVICE_ARRIVED = 14,
    NFP_TYPE_DEVICE_DEPARTED = 15,
} NFP_MESSAGE_TYPE;

#define NFP_NAME_MAX_CHARS    506
#define NFP_SUBTYPE_MAX_CHARS 250

typedef enum _DRV_FILE_KIND
{
    DRV_FILE_CONTROL = 0,
    DRV_FILE_ORDINARY,
    DRV_FILE_NO_NAME,
    DRV_FILE_PROXIMITY,
} DRV_FILE_KIND;

// What the classification needs to know of the device.
typedef struct _DRV_FILE_RULES
{
    LONG osVersionCode;
    ULONG unitNumber;
    BOOLEAN proximityActive; // proximity mode on and not switched off
    BOOLEAN smartcardMode;
    BOOLEAN smartcardClientPresent;
    PCUNICODE_STRING apduType; // the configured APDU message type; null or empty: none
} DRV_FILE_RULES;

// A parsed proximity name. Offsets and lengths in characters, within `name`.
typedef struct _NFP_NAME_INFO
{
    const WCHAR* name; // the file name after its leading backslash
    ULONG nameLength;
    ULONG typeOffset;
    ULONG typeLength;
    ULONG subtypeOffset;
    ULONG subtypeLength;
    LONG messageType;
    LONG ndefKind;
    UCHAR isPublication;
    UCHAR writeTag;
    UCHAR toPeer;
    UCHAR readsTag;
} NFP_NAME_INFO;

typedef struct _DRV_FILE_NAME_CLASS
{
    DRV_FILE_KIND kind;
    ULONG number;            // ordinary handles
    NFP_NAME_INFO proximity; // proximity handles; points into the classified name
    WCHAR shortName[4];      // room for a name rebuilt from a "\KQ" form
} DRV_FILE_NAME_CLASS;

// Exactly "\+ioctl" up to the first NUL (case-sensitive).
BOOLEAN DRV_IsControlHandleName(PCUNICODE_STRING name);
// "\" and up to three digits: the number read from the right. 1 to 9 bytes, an even count, within the buffer.
NTSTATUS DRV_ParseFileNameNumber(PCUNICODE_STRING name, PULONG number);
NTSTATUS DRV_ParseProximityName(PCUNICODE_STRING name, PCUNICODE_STRING apduType, NFP_NAME_INFO* info);
// The whole decision of a create's name, up to the state of the client table.
NTSTATUS DRV_ClassifyFileName(PCUNICODE_STRING name, const DRV_FILE_RULES* rules, DRV_FILE_NAME_CLASS* result);

// The smart-card driver library: a reader driver keeps one SMARTCARD_EXTENSION per reader, fills in its
// attributes, capabilities and callbacks, and hands every IOCTL_SMARTCARD_* request to SmartcardDeviceControl.
// The library checks the request, keeps the card-tracking request and calls the reader's callbacks with the
// request described in IoRequest.
#pragma once

#include <winsmcrd.h>

#include "wdm.h"

#define SMCLIB_VERSION 0x150

#define MAXIMUM_ATR_LENGTH        33
#define MAXIMUM_ATR_BUFFER_LENGTH 64 // room of CardCapabilities.ATR.Buffer
#define MAXIMUM_HISTORICAL_BYTES  15

// Indices into ReaderFunction.
#define RDF_CARD_POWER      0
#define RDF_TRANSMIT        1
#define RDF_CARD_EJECT      2
#define RDF_READER_SWALLOW  3
#define RDF_CARD_TRACKING   4
#define RDF_SET_PROTOCOL    5
#define RDF_DEBUG_LEVEL     6
#define RDF_CARD_CONFISCATE 7
#define RDF_IOCTL_VENDOR    8
#define RDF_ATR_PARSE       9
#define RDF_FUNCTION_COUNT  16

typedef struct _SMARTCARD_EXTENSION SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;
typedef NTSTATUS (*PRDF_FUNCTION)(PSMARTCARD_EXTENSION SmartcardExtension);

// A counted 8-bit string of an attribute.
typedef struct _SCARD_ATTR_STRING
{
    USHORT Length;
    UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
} SCARD_ATTR_STRING;

typedef struct _VENDOR_ATTR
{
    SCARD_ATTR_STRING VendorName;
    SCARD_ATTR_STRING IfdType;
    ULONG UnitNo;
    struct
    {
        USHORT BuildNumber;
        UCHAR VersionMinor;
        UCHAR VersionMajor;
    } IfdVersion;
    SCARD_ATTR_STRING IfdSerialNo;
    ULONG Reserved[25];
} VENDOR_ATTR, *PVENDOR_ATTR;

typedef struct _SCARD_READER_CAPABILITIES
{
    ULONG SupportedProtocols;
    ULONG Reserved;
    ULONG ReaderType;
    ULONG MechProperties;
    ULONG CurrentState; // SCARD_UNKNOWN .. SCARD_SPECIFIC; guarded by OsData->SpinLock
    ULONG Channel;
    struct
    {
        ULONG Default;
        ULONG Max;
    } CLKFrequency; // kHz
    struct
    {
        ULONG Default;
        ULONG Max;
    } DataRate; // bit/s
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
} SCARD_READER_CAPABILITIES, *PSCARD_READER_CAPABILITIES;

// What SmartcardUpdateCardCapabilities learns from the ATR.
typedef struct _SCARD_CARD_CAPABILITIES
{
    BOOLEAN InversConvention; // TS 3F
    ULONG etu;
    struct
    {
        UCHAR Buffer[MAXIMUM_ATR_BUFFER_LENGTH];
        UCHAR Length;
    } ATR;
    struct
    {
        UCHAR Buffer[MAXIMUM_HISTORICAL_BYTES];
        UCHAR Length;
    } HistoricalChars;
    // A reserved index in TA1 refuses the ATR in the specific mode; a negotiable card gets 1 for it.
    UCHAR Fl; // clock-rate conversion index (TA1 high nibble); 1 without TA1
    UCHAR Dl; // bit-rate adjustment index (TA1 low nibble); 1 without TA1
    UCHAR II;
    UCHAR P;
    UCHAR N; // extra guard time (TC1)
    ULONG GT; // (12 + N) etu; for N = 255 12 etu under T=0 and 11 under T=1 (the selected protocol, else the ATR's)
    struct
    {
        ULONG Supported; // SCARD_PROTOCOL_* the ATR offers
        ULONG Selected;  // the protocol in use, SCARD_PROTOCOL_UNDEFINED before a SET_PROTOCOL
    } Protocol;
    struct
    {
        UCHAR WI; // T=0 work-waiting integer (TC2), 10 by default
        ULONG WT;
    } T0;
    struct
    {
        // Each from the first TA, TB or TC for T=1, in whichever T=1 group it stands.
        UCHAR IFSC; // the first TA for T=1, 32 by default
        UCHAR CWI;  // the first TB for T=1, low nibble; 13 by default
        UCHAR BWI;  // its high nibble; 4 by default
        UCHAR EDC;  // the first TC for T=1, bit 0: CRC instead of LRC
        ULONG CWT;
        ULONG BWT;
        ULONG BGT;
    } T1;
    BOOLEAN SpecificMode;   // TA2 present: the card runs in a specific mode
    ULONG SpecificProtocol; // the protocol of that mode
    ULONG Reserved[10];
} SCARD_CARD_CAPABILITIES, *PSCARD_CARD_CAPABILITIES;

// The library's operating-system data of one reader, made by SmartcardInitialize.
typedef struct _SMARTCARD_OS_DATA
{
    PDEVICE_OBJECT DeviceObject;
    PIRP CurrentIrp;      // the request whose callback runs, for the reader's use
    PIRP NotificationIrp; // the pending IS_PRESENT / IS_ABSENT request; guarded by SpinLock
    KSPIN_LOCK SpinLock;
} SMARTCARD_OS_DATA, *PSMARTCARD_OS_DATA;

typedef struct _SMARTCARD_BUFFER
{
    PUCHAR Buffer;
    ULONG BufferLength; // bytes in use
    ULONG BufferSize;   // room, set by the driver before SmartcardInitialize
} SMARTCARD_REQUEST, *PSMARTCARD_REQUEST, SMARTCARD_REPLY, *PSMARTCARD_REPLY;

struct _SMARTCARD_EXTENSION
{
    ULONG Version; // SMCLIB_VERSION or older the driver was written for
    VENDOR_ATTR VendorAttr;
    PRDF_FUNCTION ReaderFunction[RDF_FUNCTION_COUNT];
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError; // status of the last request that failed, for IOCTL_SMARTCARD_GET_LAST_ERROR
    // The request of the running callback. Information points into the IRP's IoStatus.Information.
    struct
    {
        PULONG Information;
        PUCHAR RequestBuffer;
        ULONG RequestBufferLength;
        PUCHAR ReplyBuffer;
        ULONG ReplyBufferLength;
    } IoRequest;
    ULONG MajorIoControlCode; // the request's control code
    ULONG MinorIoControlCode; // its first input word, where the code has one
    PSMARTCARD_OS_DATA OsData;
    SCARD_READER_CAPABILITIES ReaderCapabilities;
    PVOID ReaderExtension; // the driver's own
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
    ULONG Reserved[25];
};

// Makes OsData (with its spin lock) and the request and reply buffers of the sizes set in SmartcardRequest and
// SmartcardReply. STATUS_UNSUCCESSFUL for a Version the library does not know or a buffer size of 0,
// STATUS_INSUFFICIENT_RESOURCES when memory runs out; a failed call leaves nothing behind.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension);
// Frees what SmartcardInitialize made; OsData and the buffers are null afterwards.
VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension);
// Serves one IOCTL_SMARTCARD_* request: completes the IRP, or leaves it pending (card tracking) and returns
// STATUS_PENDING.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp);
// Parses CardCapabilities.ATR into the card capabilities. STATUS_UNRECOGNIZED_MEDIA for an ATR that is not well
// formed (its interface bytes run past its end, a check byte that does not match, more than 15 historical bytes) or
// that asks for a reserved Fi or Di in the specific mode.
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension);

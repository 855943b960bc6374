// The proximity side's regions of the device context: the proximity state and the LLCP objects. Records only: the
// device context embeds them.
#pragma once

#include <ntddk.h>

#define NFP_RADIO_OFF       0x20u // radioOffSetting while the reader's radio is switched off
#define NFP_APDU_TYPE_CHARS 507   // room for the APDU message type of registry value "1144", in characters

typedef struct _NFP_STATE
{
    UCHAR proximityMode;
    UCHAR proximityOff;
    ULONG proximitySettings;                // bit 0x20: proximity switched off
    WCHAR nfpApduType[NFP_APDU_TYPE_CHARS]; // file-name type of the APDU exchange entries
    ULONG nfpApduTypeBytes;                 // with its terminator
    ULONG p2pSettings;                      // "990"
    ULONG p2pSettingsB;                     // "991"
    ULONG p2pMode;                          // where a peer's messages go
    ULONG snepMiu;
    ULONG snepReceiveWindow;
    UCHAR anyEntryEnabled;
    UCHAR subscriptionEnabled;
    UCHAR tagWritePending;
    UCHAR voskOff;         // bit 0x20 of "1180"/"1181": the VOSK I/O controls are refused
    ULONG radioOffSetting; // NFP_RADIO_OFF, or 0
    UCHAR tagPresent;
    UCHAR proximityBusy;      // a tag operation runs
    UCHAR privateReaderTaken; // a private card request has the reader
    ULONG proximityExtraValue;
    UNICODE_STRING nfpInterfaceName;
    UCHAR nfpInterfaceEnabled;
    LONG proximityClientCount;
    volatile LONG nfpEntryCounter; // ids of proximity entries
} NFP_STATE, *PNFP_STATE;

// The LLCP engine's objects, made at start by the escape LLCP commands and freed at cleanup.
typedef struct _LLCP_STATE
{
    struct _LLCP_DEP_BINDING* llcpBinding;
    struct _LLCP_LINK* llcpLink;
    struct _LLCP_LLC* llcpLlc;
    UCHAR llcpLinkWanted;
} LLCP_STATE, *PLLCP_STATE;

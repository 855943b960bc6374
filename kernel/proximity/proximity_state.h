// The proximity side's regions of the device context: the proximity state with its publications and subscriptions,
// the received-message store of the NDEF layer, and the LLCP objects. Records only: the device context embeds
// them.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#define NFP_RADIO_OFF       0x20u // radioOffSetting while the reader's radio is switched off
#define NFP_APDU_TYPE_CHARS 507   // room for the APDU message type of registry value "1144", in characters

// Every message buffer of the proximity side: payloads, queued messages, the received and outgoing messages.
#define NFP_BUFFER_SIZE 0x2C00u // 11,264 bytes
// The largest publication payload and subscription message an application sees (IOCTL_NFP_GET_MAX_MESSAGE_BYTES).
#define NFP_MAX_MESSAGE_BYTES 10240u
// Messages a subscription keeps for its next requests.
#define NFP_QUEUE_LIMIT 50u

#define NFP_ENTRY_NAME_CHARS 506 // the file name without its leading backslash

// Request states of an entry.
#define NFP_REQUEST_IDLE          0 // a subscription queues what arrives
#define NFP_REQUEST_HELD          1 // a subscription holds a GET_NEXT_SUBSCRIBED_MESSAGE request
#define NFP_REQUEST_PAYLOAD_READY 2 // a publication has its payload and waits for transmission

struct _CLIENT_RECORD;

// One publication or subscription of a proximity handle, in its client's entry list. The fields up to
// `messageType` are set at open (the sub-name and type text point into `name`); the rest are the proximity side's.
// A copy of an entry is made with NFP_CopyEntry, which points them into the copy's own name.
typedef struct _NFP_ENTRY
{
    LIST_ENTRY links;
    PFILE_OBJECT fileObject;
    struct _CLIENT_RECORD* client;
    PVOID owner; // the opening process
    UCHAR enabled;
    WDFREQUEST pendingRequest;        // the one held IOCTL_NFP_GET_NEXT_* request, or null
    WCHAR name[NFP_ENTRY_NAME_CHARS]; // the file name without its leading backslash
    ULONG64 nameLength;               // characters
    const WCHAR* typeText;            // after "Pubs\" or "Subs\"
    ULONG64 typeLength;
    const WCHAR* subtype; // after the matched type prefix; null for none
    ULONG64 subtypeLength;
    UCHAR isPublication;
    UCHAR writeTag;    // the publication can be written to a tag
    UCHAR toPeer;      // a publication of the type can be pushed to a peer
    UCHAR readsTag;    // a subscription of the type can receive from a peer
    UCHAR transmitted; // written or pushed, or its one-shot message delivered, in the current presence
    UCHAR writeFailureReported; // a failed tag write was reported to the publisher in the current presence
    UCHAR apduAcquire; // an APDU control publication that takes the reader (payload 10 00 xx xx)
    UCHAR apduRelease; // and one that gives it back (10 01 xx xx)
    LONG messageType;  // NFP_MESSAGE_TYPE
    LONG ndefKind;
    LONG state;         // NFP_REQUEST_*
    ULONG64 timeStamp;  // up-time in 100 ns: payload set or request state last changed
    UCHAR payload[NFP_BUFFER_SIZE]; // a publication's payload; a subscription's last message
    ULONG payloadLength;
    ULONG unreportedTransmissions; // not yet taken by a GET_NEXT_TRANSMITTED_MESSAGE request
    LONG id;                       // unique per device
    LIST_ENTRY messages;           // NFP_MESSAGE, oldest first
} NFP_ENTRY, *PNFP_ENTRY;

// One queued message of a subscription.
typedef struct _NFP_MESSAGE
{
    LIST_ENTRY links;
    UCHAR data[NFP_BUFFER_SIZE];
    ULONG length;      // 1..NFP_MAX_MESSAGE_BYTES
    ULONG64 timeStamp; // up-time in 100 ns when it arrived
} NFP_MESSAGE, *PNFP_MESSAGE;

#define NDEF_TYPE_CHARS       256   // a kept record type, 1..255 characters and its terminator
#define NDEF_RECEIVED_PAYLOAD 30720 // the kept payload or decoded URI text

// NDEF kinds: of a received message by its first record, and of an "NDEF" subscription.
#define NDEF_KIND_ANY        0
#define NDEF_KIND_EMPTY      1
#define NDEF_KIND_EXTERNAL   2
#define NDEF_KIND_MIME       3
#define NDEF_KIND_URI        4
#define NDEF_KIND_WELL_KNOWN 5
#define NDEF_KIND_UNKNOWN    6

// The last NDEF message read from a tag or received from a peer, and what decoding it kept. The polling thread
// owns it: a tag reader or the peer-to-peer binding stores a message, and the dispatch decodes and delivers it.
typedef struct _NDEF_RECEIVED_STORE
{
    UCHAR messageValid; // set while a decoded message is being delivered
    WCHAR typeWide[NDEF_TYPE_CHARS];
    UCHAR type[NDEF_TYPE_CHARS]; // terminated
    ULONG64 typeLength;          // characters
    ULONG kind;                  // NDEF_KIND_*
    UCHAR message[NFP_BUFFER_SIZE];
    ULONG messageLength; // after chunk reassembly, the reassembled message
    UCHAR workCopy[NFP_BUFFER_SIZE];
    ULONG workCopyLength; // the message exactly as received
    UCHAR payload[NDEF_RECEIVED_PAYLOAD];
    ULONG payloadLength; // bytes
} NDEF_RECEIVED_STORE, *PNDEF_RECEIVED_STORE;

#define NFP_LINK_NAME_CHARS 256 // the proximity interface's symbolic link name, terminator included

// The proximity state. The device mutex guards the entries, their queues and everything here but the received
// store, the outgoing message and the APDU reply, which belong to the polling thread.
typedef struct _NFP_STATE
{
    UCHAR proximityMode;     // proximity on: set at device add on a system with the proximity device
    UCHAR proximityOff;      // suspended by bit 0x20 of "1150"/"1151": no interface, every lookup finds nothing
    ULONG proximitySettings; // the kept "1150"/"1151" value (0 or 0x20)
    WCHAR nfpApduType[NFP_APDU_TYPE_CHARS]; // file-name type of the APDU exchange entries, terminated
    ULONG nfpApduTypeBytes;                 // with its terminator
    ULONG p2pSettings;                      // "990", the first feature word
    ULONG proximityFeatures;                // "991", the second feature word: NFP_FEATURE_*
    ULONG p2pMode;                          // where a peer's messages go
    ULONG snepMiu;
    ULONG snepReceiveWindow;
    UCHAR anyEntryEnabled;
    UCHAR peerEntryEnabled; // an enabled entry is peer-publishable or peer-receivable
    UCHAR tagWritePending;
    UCHAR voskOff;         // bit 0x20 of "1180"/"1181": the VOSK I/O controls are refused
    ULONG radioOffSetting; // NFP_RADIO_OFF or 0 ("1134"): the radio off, and with it tag and peer matching
    UCHAR tagPresent;
    UCHAR peerPresent;
    UCHAR tagInUse;           // the proximity side holds the present tag: the smart-card side keeps off it
    UCHAR tagYielded;         // the proximity side left the present tag to the smart-card side
    UCHAR proximityBusy;      // a tag operation runs
    UCHAR privateReaderTaken; // matching paused: a client's own poll or exchange has the reader
    ULONG peerArrivalCount;   // since prepare hardware
    WCHAR linkName[NFP_LINK_NAME_CHARS]; // the proximity interface's symbolic link, terminated
    UCHAR interfaceRegistered;
    LONG proximityClientCount;     // processes holding proximity handles, at most 7
    volatile LONG nfpEntryCounter; // ids of proximity entries
    UCHAR apduMode;                // at the arrival, some APDU-type entry existed
    UCHAR dispatchWanted;          // set by every state update and at arrival
    PVOID writtenPublicationProcess;
    PVOID apduOwnerProcess; // owner of the first APDU-type entry (publication first), or null
    UCHAR apduReaderHeld;
    UCHAR acquirePending;
    UCHAR releasePending;
    NFP_ENTRY acquireSnapshot; // the APDU control publications as they were when their pending flag rose
    NFP_ENTRY releaseSnapshot;
    NFP_ENTRY chosenPublication;    // the publication being written or pushed
    NFP_ENTRY apduSubscriptionCopy; // the APDU subscription during an exchange
    NDEF_RECEIVED_STORE received;
    UCHAR outgoing[NFP_BUFFER_SIZE]; // the NDEF message built from the chosen publication
    ULONG outgoingLength;
    UCHAR apduReply[NFP_BUFFER_SIZE];
    ULONG apduReplyLength;
    ULONG apduHeader;
} NFP_STATE, *PNFP_STATE;

// What the reader announces in ATR_REQ and ATR_RES while the LLCP link is wanted: DID, the PP byte and the general
// bytes; all zero while it is not.
#define LLCP_GENERAL_BYTES_SIZE 48
typedef struct _LLCP_GENERAL_BYTES_BLOCK
{
    UCHAR did;
    UCHAR pp;
    UCHAR bytes[LLCP_GENERAL_BYTES_SIZE];
    UCHAR length;
} LLCP_GENERAL_BYTES_BLOCK, *PLLCP_GENERAL_BYTES_BLOCK;

#define LLCP_ESC_SAP_COUNT 64
#define LLCP_ESC_TIMEOUT_COUNT 6

// A request that runs an escape command which waits for the peer (the LLCP socket commands, peer-to-peer's), for as
// long as the command runs. Its caller's cancel (CancelIoEx, the end of its thread) reaches it through the request's
// cancel callback, the cleanup of its file (the last handle closed, the process's end) through the device's list;
// either sets the mark, which the engine's waits look at each cycle, and the event, for waits on events. The record
// lives on the stack of the door that runs the command (kernel/pcsc/escape_wait.cpp).
typedef struct _ESC_WAIT
{
    LIST_ENTRY link; // in escapeWaits, under escapeWaitLock
    WDFREQUEST request;
    PFILE_OBJECT file;
    volatile LONG cancelled;
    KEVENT cancelEvent;
    KEVENT callbackCalled; // the framework has called the request's cancel callback: the request is the door's again
} ESC_WAIT, *PESC_WAIT;

// The LLCP engine's objects, made at start by the escape LLCP commands and freed at cleanup, with the lock that
// keeps two operations off the stack at once; and what the escape LLCP commands keep: a socket record per local SAP
// (kernel/pcsc/escape_llcp.h), the packet size and window of sockets opened next and the operations' time-outs. The
// socket slots and settings are read and written under the stack lock.
typedef struct _LLCP_STATE
{
    struct _LLCP_DEP_BINDING* llcpBinding;
    struct _LLCP_LINK* llcpLink;
    struct _LLCP_LLC* llcpLlc;
    WDFWAITLOCK stackLock;
    UCHAR llcpLinkWanted;
    LLCP_GENERAL_BYTES_BLOCK generalBytes;
    struct _ESC_LLCP_SOCKET* llcpSockets[LLCP_ESC_SAP_COUNT];
    USHORT llcpPacketSize;
    UCHAR llcpWindow;
    ULONG llcpTimeouts[LLCP_ESC_TIMEOUT_COUNT]; // ms: connect, disconnect, wait, send, receive, lookup
    // The escape requests that wait for the peer now, for the cleanup of their file; made at device add.
    KSPIN_LOCK escapeWaitLock;
    LIST_ENTRY escapeWaits;
} LLCP_STATE, *PLLCP_STATE;

// The client record: one per process and kind of handle. Its type stands apart from the operations on it because
// the device context embeds one for the device's own commands.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "vosk/vosk_ring.h"

#define CLIENT_FRAME_SIZE          832
#define CLIENT_TIMEOUT_DEFAULT_MS  5000u
#define CLIENT_QANTOR_RATE_DEFAULT 2u
#define DRV_ORDINARY_FIRST_SLOT    0u
#define DRV_ORDINARY_SLOTS         8u
#define DRV_SHARED_FIRST_SLOT      8u
#define DRV_SHARED_SLOTS           8u
#define DRV_SMARTCARD_SLOT         16u

// Client states (CLIENT_RECORD state).
#define CLIENT_STATE_OPENED     0u
#define CLIENT_STATE_HOST       1u // a host client of the pass-through channel
#define CLIENT_STATE_VOSK_LINK  2u // its VOSK link runs
#define CLIENT_STATE_VOSK_ENDED 3u
#define CLIENT_STATE_NO_CARD    4u // card-watching clients, without a card,
#define CLIENT_STATE_CARD       5u // with a card,
#define CLIENT_STATE_QANTOR     6u // with a Qantor card

// The pass-through channel's state of a client (frames, time-outs, error number, host session).
typedef struct _PASS_CLIENT_BLOCK
{
    UCHAR hostCode;
    ULONG exchangeTimeout;
    ULONG rfTimeout;
    LONG lastError;
    UCHAR chipCommand;
    UCHAR cardCommand;
    ULONG requestLength;
    UCHAR request[CLIENT_FRAME_SIZE];
    ULONG answerLength;
    UCHAR answer[CLIENT_FRAME_SIZE];
    ULONG cmdFlags;
    UCHAR output[CLIENT_FRAME_SIZE];
    ULONG outputLength;
    UCHAR transactionValue[8];
    UCHAR hostValue[8];
    UCHAR challenge[8];
    UCHAR sessionState;
    UCHAR systemCode[2];
    UCHAR timeSlots;
    UCHAR requestCode;
    UCHAR cardIdm[8];
    ULONG repeatInterval;
    ULONG repeatCount;
    ULONG specialTimeout;
    ULONG64 startTime;
} PASS_CLIENT_BLOCK, *PPASS_CLIENT_BLOCK;

// A client's place in the turn-taking at the reader.
typedef struct _CLIENT_ADMISSION
{
    ULONG64 queuedTime;
    ULONG queuedCode;
    ULONG queuedTimeoutMs;
    UCHAR queuedExclusive;
    KEVENT turnEvent;
    KEVENT doneEvent;
    UCHAR listenRequest;
    WDFREQUEST queuedRequest;
    NTSTATUS turnStatus;
    UCHAR turnWithoutGrant; // a write let through without its turn holds the running turn until it is signalled
} CLIENT_ADMISSION, *PCLIENT_ADMISSION;

struct _VOSK_SESSION;

typedef struct _CLIENT_RECORD
{
    VOSK_RING_BUFFER log; // the VOSK session log; no storage while none is set up
    PVOID owner; // the opening process: the lookup key
    WDFDEVICE device;
    LONG openCount;
    LONG pinCount;  // requests that looked the record up and still use it
    UCHAR released; // out of the table since its last close: the last unpin frees it
    ULONG clientTimeout;
    ULONG state; // CLIENT_STATE_*
    PASS_CLIENT_BLOCK pass;
    struct _VOSK_SESSION* voskSession;
    LONG voskError;
    ULONG voskCommandTimeout; // ms, from the session's open
    ULONG voskLogMask; // the session log's categories
    CLIENT_ADMISSION admission;
    UCHAR passMark;
    ULONG qantorRate;
    UCHAR optionFlag;
    ULONG counter;
    ULONG voskStateWord;
    UCHAR voskLogMark;
    UCHAR smartcardClient;
    UCHAR proximityClient;
    UCHAR unclaimedNoName;
    UCHAR cardLostMark;
    UCHAR targetModeMark;
    UCHAR fieldReleaseMark;
    LIST_ENTRY entries; // NFP_ENTRY links
} CLIENT_RECORD, *PCLIENT_RECORD;

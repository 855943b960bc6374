// The target-mode record of a device: the reader as the passive side of a contactless link. One record inside the
// device context, in four regions: the header kept across sessions, the configuration the target commands set, the
// standing listen configuration the chip holds, and the activation and link region zeroed at every start. Nothing
// in it is allocated; the connect event is the only kernel object it owns.
#pragma once

#include <ntddk.h>

// Target-mode worker jobs.
#define TGT_JOB_ACTIVATE       0u
#define TGT_JOB_CLEAR_POWER_UP 1u // the idle job
#define TGT_JOB_DEACTIVATE     2u

// States of a session. 2 and 6 are never set but belong to the active range the commands test.
#define TGT_STATE_IDLE         0
#define TGT_STATE_LISTENING    1
#define TGT_STATE_RF_ACTIVATED 3
#define TGT_STATE_ACTIVATING   4
#define TGT_STATE_ACTIVE       5
#define TGT_STATE_DESELECTED   7
#define TGT_STATE_RELEASED     8
#define TGT_STATE_ENDED        9
#define TGT_STATE_ACTIVE_FIRST 2
#define TGT_STATE_ACTIVE_LAST  6

// Owner keys of the owner lock.
#define TGT_OWNER_FREE        0
#define TGT_OWNER_WORKER      1
#define TGT_OWNER_INTERPRETER 2

// Technologies of the link (the card layer's numbering) and bit-rate indexes.
#define TGT_TECH_NFC_A   1
#define TGT_TECH_NFC_F   4
#define TGT_TECH_UNKNOWN 5
#define TGT_RATE_106     1
#define TGT_RATE_848     4

// Disabled-technologies mask (command 0).
#define TGT_MASK_NO_NFC_A   0x01u
#define TGT_MASK_NO_NFC_F   0x02u
#define TGT_MASK_NO_NFC_DEP 0x10u
#define TGT_MASK_NO_ISO_DEP 0x20u

#define TGT_START_BLOCK_SIZE   9 // wait flag, time-out (u32 LE), session key
#define TGT_SESSION_KEY_SIZE   4
#define TGT_NO_TIMEOUT         0xFFFFFFFFu
#define TGT_NFC_A_ID_SIZE      6  // SENS_RES, NFCID1 (3 bytes), SEL_RES
#define TGT_NFC_F_ID_SIZE      18 // NFCID2, PAD, system code
#define TGT_NFCID3_SIZE        10
#define TGT_MAX_GENERAL_BYTES  47
#define TGT_MAX_GI             48
#define TGT_MAX_LISTEN_RECORDS 16
#define TGT_MAX_RATS_PARAMS    15
#define TGT_RECORD_PART_SIZE   255
#define TGT_MAX_ATS            254
#define TGT_FRAME_SIZE         290
#define TGT_BLOCK_SIZE         29
#define TGT_BLOCK_WAIT         27 // the command's wait, 16-bit little-endian in the chip's 0.1 ms units
#define TGT_LISTEN_HEAD_SIZE   36
#define TGT_SHORT_FRAME_SIZE   5

// Kinds of the chip's listen records in the built record map.
#define TGT_SOURCE_APPLICATION 0
#define TGT_SOURCE_RATS        1
#define TGT_SOURCE_DESELECT    2
#define TGT_SOURCE_DSL         3
#define TGT_SOURCE_RLS         4

// Kinds of the frame kept after activation.
#define TGT_FIRST_FRAME_NONE    0
#define TGT_FIRST_FRAME_PLAIN   1
#define TGT_FIRST_FRAME_NFC_DEP 4

// One request/response pair of the application (command 10).
typedef struct _TGT_APP_RECORD
{
    LONG kind;
    LONG phases; // bit 0: offered while the session runs, bit 1: while listening
    UCHAR requestLength;
    UCHAR responseLength;
    UCHAR request[TGT_RECORD_PART_SIZE];
    UCHAR response[TGT_RECORD_PART_SIZE];
} TGT_APP_RECORD, *PTGT_APP_RECORD;

typedef struct _TGT_RECORD_SOURCE
{
    LONG kind; // TGT_SOURCE_*
    LONG index;
} TGT_RECORD_SOURCE;

// The configuration: cleared and re-defaulted by command 254.
typedef struct _TGT_CONFIG
{
    ULONG disabledMask;
    UCHAR nfcASet;
    UCHAR nfcA[TGT_NFC_A_ID_SIZE];
    UCHAR nfcFSet;
    UCHAR nfcF[TGT_NFC_F_ID_SIZE];
    UCHAR nfcid3Set;
    UCHAR nfcid3[TGT_NFCID3_SIZE];
    ULONG generalLength;
    UCHAR general[TGT_MAX_GENERAL_BYTES];
    ULONG recordCount;
    TGT_APP_RECORD records[TGT_MAX_LISTEN_RECORDS];
    ULONG ratsCount;
    UCHAR ratsParams[TGT_MAX_RATS_PARAMS];
    UCHAR recordsChanged;
    ULONG builtCount;
    TGT_RECORD_SOURCE builtMap[TGT_MAX_LISTEN_RECORDS];
    UCHAR waitForField;
    UCHAR keepSetting1;
    UCHAR noRelisten;
    ULONG listenMode;
    ULONG nfcDepAcceptance;
    UCHAR answerAtrReq;
    UCHAR answerPslReq;
    UCHAR answerRats;
    UCHAR answerPps;
    UCHAR to; // 255: 14
    UCHAR pp; // 255: LR 3
    UCHAR ats[TGT_MAX_ATS];
    UCHAR ppsResponse;
    ULONG atsLength;
    ULONG ppsResponseGiven;
    ULONG timeValueB;
    ULONG timeValueA;
    ULONG responseWaitMs;
    ULONG listenSliceMs;
    ULONG receiveWaitMs;
} TGT_CONFIG, *PTGT_CONFIG;

// What the chip holds across sessions.
typedef struct _TGT_STANDING
{
    UCHAR applied;
    UCHAR block[TGT_BLOCK_SIZE];
    ULONG recordsLastSent;
} TGT_STANDING;

// One listen record as the chip takes it.
typedef struct _TGT_CHIP_RECORD
{
    UCHAR head[TGT_LISTEN_HEAD_SIZE];
    UCHAR request[TGT_RECORD_PART_SIZE];
    UCHAR response[TGT_RECORD_PART_SIZE];
} TGT_CHIP_RECORD;

typedef struct _TGT_SHORT_FRAME
{
    UCHAR bytes[TGT_SHORT_FRAME_SIZE];
    UCHAR length;
} TGT_SHORT_FRAME;

// The activation and the link: zeroed at every start.
typedef struct _TGT_LINK
{
    UCHAR block[TGT_BLOCK_SIZE];
    ULONG receivedLength;
    UCHAR received[TGT_FRAME_SIZE];
    ULONG exchangeStatus;
    UCHAR recordAnswer;
    UCHAR receiveTimeValid;
    ULONGLONG receiveTick; // 100 ns of the high-resolution clock: a keep-alive may be due within one system tick
    ULONG firstKind;
    ULONG firstLength;
    UCHAR first[TGT_FRAME_SIZE];
    UCHAR requestPending;
    UCHAR responseTimerRunning;
    ULONGLONG keptTick; // as receiveTick
    ULONG keptLength;
    UCHAR kept[TGT_FRAME_SIZE];
    ULONG lastSentLength;
    UCHAR lastSent[TGT_FRAME_SIZE];
    TGT_CHIP_RECORD chipRecords[TGT_MAX_LISTEN_RECORDS];
    const UCHAR* ats;
    ULONG atsLength;
    UCHAR ratsRequest[2];
    TGT_SHORT_FRAME deselect;
    TGT_SHORT_FRAME dslReq;
    TGT_SHORT_FRAME dslRes;
    TGT_SHORT_FRAME rlsReq;
    TGT_SHORT_FRAME rlsRes;
    UCHAR hostDepMode;
    UCHAR nfcDepCapable;
    UCHAR isoDepCapable;
    UCHAR nfcDepSession;
    UCHAR isoDepSession;
    UCHAR requestReceived;
    UCHAR requestAnswered;
    UCHAR parametersReceived; // PPS or PSL_REQ seen; the NFC-DEP target reads it as "PSL_REQ received"
    UCHAR did;                // DID of NFC-DEP, or CID of ISO-DEP
    UCHAR to;                 // announced in the ATR_RES
    ULONG rwtMs;
    ULONGLONG keepAliveAfter; // 100 ns from a request's arrival to its RTOX request: 3/4 of the initiator's RWT
    UCHAR lri;
    UCHAR lrt;
    UCHAR fsl;
    UCHAR atrReq[TGT_NFCID3_SIZE + 4 + TGT_MAX_GI]; // NFCID3i, DIDi, BSi, BRi, PPi, Gi
    ULONG giLength;
    UCHAR atrRes[TGT_NFCID3_SIZE + 5 + TGT_MAX_GENERAL_BYTES]; // NFCID3t, DIDt, BSt, BRt, TO, PPt, Gt
    ULONG gtLength;
    UCHAR psl[2]; // BRS, FSL
    UCHAR pps[3];
} TGT_LINK, *PTGT_LINK;

typedef struct _TARGET_MODE_STATE
{
    ULONG initialised;
    ULONG activationSerial; // the session serial: a new value at every fresh start
    LONG state;             // TGT_STATE_*; the core reads 1 and 4 as an activated target
    UCHAR resumedAfterDeselect;
    UCHAR setupSkipped;
    UCHAR firstReceiveOnly;
    UCHAR abort;
    UCHAR smartcardSuspended;
    LONG technology;
    LONG rate;
    struct _ISODEP_CONTEXT* isoDepTarget;
    struct _NFCDEP_CONTEXT* nfcDepTarget;
    FAST_MUTEX ownerLock;
    LONG ownerKey;
    LONG ownerDepth; // re-entries by the holder's key
    KEVENT ownerFree;
    PVOID ownerThread; // the thread that holds key 2, so that a second caller with that key waits
    UCHAR start[TGT_START_BLOCK_SIZE];
    HANDLE connectEvent;
    PKEVENT connectEventObject;
    UCHAR eventReferenced;
    ULONG eventGeneration; // counts the connect events made, so that an ended job sets only its own
    UCHAR activating;
    PVOID sessionOwner; // the client that started the running session (its CLIENT_RECORD)
    TGT_CONFIG config;
    TGT_STANDING standing;
    TGT_LINK link;
} TARGET_MODE_STATE, *PTARGET_MODE_STATE;

// The target-mode command worker's block.
typedef struct _TARGET_WORKER
{
    PVOID thread;
    KEVENT wakeEvent;
    KEVENT jobDoneEvent;
    KEVENT fieldEvent; // an external field was seen during a listen with wait for field
    KEVENT keepAliveEvent; // a command left a request waiting for its answer: the keep-alive's time is reckoned anew
    NTSTATUS jobResult;
    UCHAR stopping;
    ULONG jobTimeoutMs;
    ULONG nextJob;
    LONG jobPending; // a job was handed over and has not ended
} TARGET_WORKER, *PTARGET_WORKER;

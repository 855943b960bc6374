// The per-device state of the USB reader driver: one record, zero-filled at device add, made of one region per
// subsystem in a fixed order. Regions whose code comes later hold the fields that exist so far.
//
// A region is a record of the subsystem that owns it, named for what it holds (CHIP_CACHE, WORKER_STATE,
// PCSC_STATE). The core's own regions are defined here; every other subsystem defines its regions in a header of
// its own (chip/chip_state.h, pcsc/pcsc_state.h, proximity/proximity_state.h, ...) that holds records only and
// includes nothing of the driver but other such headers, so that every layer can see the whole record. To add a
// region: define its record in that header, include the header here and add one member in the region's place.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "card/isodep_context.h"
#include "card/nfcdep_context.h"
#include "card/sam_state.h"
#include "card/target_info.h"
#include "chip/chip_state.h"
#include "core/client_record.h"
#include "pcsc/pcsc_state.h"
#include "proximity/p2p_state.h"
#include "proximity/proximity_state.h"
#include "proximity/target_mode_state.h"
#include "vosk/vosk_state.h"

#define DRV_POOL_TAG        'WWrJ' // "JrWW" in memory
#define DRV_DRIVER_POOL_TAG 'qbrJ' // "Jrbq": the framework driver object's tag

#define DRV_CLIENT_SLOTS            17
#define DRV_UNIT_NUMBER_UNKNOWN     0xFFFFFFFFu
#define DRV_PRODUCT_NAME_SIZE       64
#define DRV_READER_DESCRIPTOR_SIZE  18
#define DRV_DEVICE_ID_SIZE          8
#define WRK_POLLING_PARAMETERS_SIZE 39

// Poll states of the polling thread.
#define WRK_POLL_PHASE   1u // the reader belongs to the polling thread and the clients
#define WRK_LISTEN_PHASE 2u // the field is left to target mode

// What identifies the reader: read from the lower driver at prepare hardware, and the identifier made at device add.
typedef struct _DEVICE_IDENTITY
{
    ULONG deviceFlags;
    USHORT readerCode;
    UCHAR productName[DRV_PRODUCT_NAME_SIZE];
    ULONG productNameLength;
    UCHAR readerDescriptor[DRV_READER_DESCRIPTOR_SIZE];
    UCHAR deviceId[DRV_DEVICE_ID_SIZE];
} DEVICE_IDENTITY, *PDEVICE_IDENTITY;

// Technology codes of a polling order: up to five, with a count.
typedef struct _POLLING_ORDER
{
    UCHAR technologies[5];
    ULONG count;
} POLLING_ORDER;

// Registry values, read at device add and (the card options and the intervals) at each poll step.
typedef struct _DEVICE_CONFIG
{
    ULONG readerOptions;
    ULONG Timeout001;
    ULONG Timeout002;
    ULONG Timeout003;
    ULONG Timeout004;
    ULONG Timeout005;
    ULONG Timeout006;
    ULONG samTimeoutMs;
    ULONG Timeout007;
    ULONG Timeout010;
    ULONG Timeout008;
    ULONG Timeout009;
    ULONG value041;
    POLLING_ORDER pollingOrder;
    ULONG cardOptionsA;
    ULONG cardOptionsB;
    ULONG mifareEmulation;
    ULONG pollIntervalOverride;
    ULONG presenceIntervalOverride;
    ULONG typeBReqAfi;
    UCHAR typeBAttribInf[256];
    ULONG typeBAttribInfLength;
    UCHAR nfcDepAtrReqGb[48];
    ULONG nfcDepAtrReqGbLength;
    UCHAR nfcDepGbOverride;
    // Proximity and peer-to-peer settings (come with the proximity side).
    ULONG timeoutOptions;
} DEVICE_CONFIG, *PDEVICE_CONFIG;

// The client records of the open handles: slots 0-7 unit-number handles, 8-15 no-name and proximity handles, 16 the
// smart-card client, with their counts.
typedef struct _CLIENT_TABLE
{
    ULONG clientCount;
    ULONG ordinaryClientCount;
    ULONG ordinaryOpensPending; // ordinary opens past the share rule whose lower create has not finished
    UCHAR ordinarySharedOpen;
    PCLIENT_RECORD clients[DRV_CLIENT_SLOTS];
} CLIENT_TABLE, *PCLIENT_TABLE;

// The private handle of the lower driver that the polling thread keeps open.
typedef struct _LOWER_HANDLE
{
    FILE_OBJECT fileObject;
    IO_STACK_LOCATION location;
} LOWER_HANDLE, *PLOWER_HANDLE;

// How far the current card has been reported and used (cardReported).
#define WRK_CARD_NOT_REPORTED   0
#define WRK_CARD_REPORTED       1 // to the smart-card or proximity side
#define WRK_CARD_POWERED        2 // reset done: APDUs may go
#define WRK_CARD_APDU_SENT      3 // the smart-card client has sent the card an APDU
#define WRK_CARD_READER_COMMAND 4 // a reader command has acted on the card

// Whether a VOSK link set up by a client runs (voskConnectState).
#define WRK_VOSK_LINK_IDLE    0u
#define WRK_VOSK_LINK_RUNNING 1u

// The polling thread's block. Zero-filled whenever the threads start.
typedef struct _WORKER_STATE
{
    PETHREAD pollingThread;
    UCHAR stopThread;
    PCLIENT_RECORD queuedClients[DRV_CLIENT_SLOTS];
    ULONG queuedCount;
    PCLIENT_RECORD ownerClient; // the client holding the reader exclusively, or null
    ULONG pollState;
    ULONG64 pollStateTime;
    UCHAR lowerHandleOpen;
    LOWER_HANDLE lowerHandle;
    CLIENT_RECORD deviceClient; // the client of the device's own RF commands
    UCHAR startupRequested;
    ULONG64 cardActivityTime; // 0: none, the next cycle treats the interval as elapsed
    // The poll step writes the two intervals whenever it takes up the settings; they are read and written whole.
    ULONG pollIntervalMs;     // without an activated card
    ULONG presenceIntervalMs; // between presence checks of an activated card
    LONG cardReported;        // WRK_CARD_*
    ULONG64 readerActivityTime;
    ULONG64 listenActivityTime;
    TARGET_INFO currentCard;
    volatile LONG detectSerial; // activations finished since the threads started
    UCHAR voskLinkHold;
    UCHAR voskReleasePending;
    ULONG voskConnectState;         // WRK_VOSK_LINK_*
    PVOID voskConnectKey;           // owner key of the client whose link runs
    ISODEP_CONTEXT isoDepInitiator; // the current card's block protocol
    UCHAR nfcDepInitiatorActive;    // the NFC-DEP initiator context is in use
    NFCDEP_CONTEXT nfcDepInitiator; // the current NFC-DEP peer's block protocol
    ULONG holdTimeMs;               // longest poll phase while clients wait
    TARGET_MODE_STATE targetMode;
    LONG fieldReleaseState; // 0 normal, 1 release asked, 2 released
    UCHAR turnRunning;      // the reader's turn runs: a client's, a write let through without one, or a poll or check
    PCLIENT_RECORD requestClient; // the client whose request runs in the turn (granted or let through), or null
} WORKER_STATE, *PWORKER_STATE;

// The worker events, the power bookkeeping and the error level.
typedef struct _WORKER_POWER_STATE
{
    KEVENT workerWakeEvent;
    // Set while no client has the reader's turn: a write let through without a turn waits on it. Admission sets it
    // up on the first turn (turnIdleEventReady), so device add need not.
    KEVENT turnIdleEvent;
    UCHAR turnIdleEventReady;
    TARGET_WORKER targetWorker;
    ULONG errorLevel;
    UCHAR lastPollingParameters[WRK_POLLING_PARAMETERS_SIZE];
    ULONG lastPollingFlags; // bit 0: the last block had L on, bit 1: it had poll entries
    UCHAR powered;
    UCHAR startupDone;
    UCHAR poweredDown;
    UCHAR wakePollingArmed;
    UCHAR senseSupported;
    ULONG senseIdleMs;
    ULONG sensePowerState; // the device power state in which the reader keeps sensing
    UCHAR senseStatus0;
    UCHAR senseStatus1;
    UCHAR senseStatus2;
    UCHAR senseStatus3;
    ULONG sensePeriod;
    UCHAR senseRefresh;
    KEVENT senseEvent;
    KEVENT resumeEvent;
} WORKER_POWER_STATE, *PWORKER_POWER_STATE;

typedef struct _DEVICE_CONTEXT
{
    // The framework's objects and the device's life.
    WDFDEVICE device;
    WDFIOTARGET lowerTarget;
    WDFQUEUE defaultQueue;
    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT attachedDevice;
    PDRIVER_OBJECT driverObject;
    LONG osVersionCode;
    volatile LONG inFlightCount;
    KEVENT drainEvent;
    UCHAR stopping;
    UCHAR gone;
    KEVENT removalEvent;
    ULONG unitNumber;

    DEVICE_IDENTITY identity;
    CHIP_CACHE chip; // what the driver last set in the reader chip
    DEVICE_CONFIG config;
    CLIENT_TABLE clientTable;
    FAST_MUTEX deviceMutex;      // guards the client table and the shared device state
    WDFWAITLOCK commandWaitLock; // held for exactly one reader-chip transaction
    // Held while the polling thread's cycle drives the chip with the settings caches, and while a power-down resets
    // those caches: the polling thread still runs while the device leaves D0.
    WDFWAITLOCK cycleWaitLock;
    WORKER_STATE worker;
    WORKER_POWER_STATE power;
    CHIP_FIRMWARE firmware;
    SAM_STATE sam; // the SAM beside the reader chip
    VOSK_STATE vosk;
    PCSC_STATE pcsc;
    NFP_STATE proximity;
    LLCP_STATE llcp;
    SNEP_CONTEXT snep;
    P2P_STATE p2p;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DRV_GetDeviceContext)

// Per-handle state lives in the client record. The file object remembers which record its open took, so that its
// close releases that record even when the process holds records of two kinds (the owner alone cannot tell them
// apart).
//
// A request can reach the driver after its file's last handle was cleaned up (its thread was on the way in when
// another thread closed the handle): cleanedUp lets such a request end at once instead of being held for a close
// that its own reference keeps from coming.
typedef struct _FILE_OBJECT_CONTEXT
{
    PCLIENT_RECORD client;
    volatile LONG cleanedUp;
} FILE_OBJECT_CONTEXT, *PFILE_OBJECT_CONTEXT;

// While the smart-card library holds a request, the first driver-context slot of its IRP holds its file's
// FILE_OBJECT_CONTEXT (or null), and the second the framework request the IRP belongs to.
#define DRV_IRP_FILE_CONTEXT_SLOT 0
#define DRV_IRP_REQUEST_SLOT      1

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_OBJECT_CONTEXT, DRV_GetFileObjectContext)

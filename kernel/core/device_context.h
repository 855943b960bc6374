// The per-device state of the USB reader driver: one flat record, zero-filled at device add, with one region per
// subsystem in a fixed order. Regions whose code comes later hold the fields that exist so far.
#pragma once

#include <ntddk.h>
#include <smclib.h>
#include <wdf.h>

#include "card/isodep.h"
#include "card/target_info.h"
#include "core/client_record.h"
#include "proximity/target_mode_state.h"

#define DRV_POOL_TAG        'WWrJ' // "JrWW" in memory
#define DRV_DRIVER_POOL_TAG 'qbrJ' // "Jrbq": the framework driver object's tag

#define DRV_CLIENT_SLOTS            17
#define DRV_UNIT_NUMBER_UNKNOWN     0xFFFFFFFFu
#define DRV_PRODUCT_NAME_SIZE       64
#define DRV_READER_DESCRIPTOR_SIZE  18
#define WRK_POLLING_PARAMETERS_SIZE 39
#define PCSC_LINK_NAME_CHARS        256 // the smart-card reader interface's link name, terminator included
#define PCSC_CARD_UNKNOWN           0u
#define PCSC_CARD_PRESENT           1u
#define PCSC_CARD_ABSENT            2u

// Poll states of the polling thread.
#define WRK_POLL_PHASE   1u // the reader belongs to the polling thread and the clients
#define WRK_LISTEN_PHASE 2u // the field is left to target mode

// The private handle of the lower driver that the polling thread keeps open.
typedef struct _LOWER_HANDLE
{
    FILE_OBJECT fileObject;
    IO_STACK_LOCATION location;
} LOWER_HANDLE, *PLOWER_HANDLE;

// Region 10: the polling thread's block. Zero-filled whenever the threads start.
typedef struct _WORKER_STATE
{
    PETHREAD pollingThread;
    UCHAR stopThread;
    PCLIENT_RECORD queuedClients[17];
    ULONG queuedCount;
    PCLIENT_RECORD ownerClient; // the client holding the reader exclusively, or null
    ULONG pollState;
    ULONG64 pollStateTime;
    UCHAR lowerHandleOpen;
    LOWER_HANDLE lowerHandle;
    CLIENT_RECORD deviceClient; // the client of the device's own RF commands
    UCHAR startupRequested;
    ULONG64 cardActivityTime; // 0: none, the next cycle treats the interval as elapsed
    ULONG pollIntervalMs;     // without an activated card
    ULONG presenceIntervalMs; // between presence checks of an activated card
    LONG cardReported;        // a card has been reported to the smart-card or proximity side
    ULONG64 readerActivityTime;
    ULONG64 listenActivityTime;
    TARGET_INFO currentCard;
    volatile LONG detectSerial; // activations finished since the threads started
    UCHAR voskLinkHold;
    UCHAR voskReleasePending;
    ULONG voskConnectState;      // 1 while a link set up by a client runs
    PVOID voskConnectKey;        // owner key of the client whose link runs
    ISODEP_CONTEXT isoDepInitiator; // the current card's block protocol
    UCHAR nfcDepInitiatorActive; // the NFC-DEP initiator context is in use
    ULONG holdTimeMs;            // longest poll phase while clients wait
    TARGET_MODE_STATE targetMode;
    LONG fieldReleaseState; // 0 normal, 1 release asked, 2 released
    UCHAR turnRunning;      // a client has the reader's turn and the polling thread waits for its end
} WORKER_STATE, *PWORKER_STATE;

// Technology codes of a polling order: up to five, with a count.
typedef struct _POLLING_ORDER
{
    UCHAR technologies[5];
    ULONG count;
} POLLING_ORDER;

// Reader-chip records of region 5.
#define CHIP_ACCESS_VALUE_SIZE   16
#define CHIP_REGISTER_ENTRIES    16
#define CHIP_REGISTER_ENTRY_SIZE 3
#define CHIP_RF_TECHNOLOGY_COUNT 6 // 0 none, 1 Type A, 2 Type B, 3 Picopass, 4 Qantor, 5 Type 1
#define CHIP_PROTOCOL_ITEM_COUNT 26
#define CHIP_TARGET_ITEM_COUNT   7
#define CHIP_QANTOR_PATCH_ROWS   11

// One numbered setting of the reader chip: the value wanted and the value last sent (-1: send it next time).
typedef struct _CHIP_SETTING_ITEM
{
    LONG lId; // -1: empty slot
    LONG lApplied;
    LONG lValue;
} CHIP_SETTING_ITEM, *PCHIP_SETTING_ITEM;

// Register lists of the chip's initiator side: n entries, then m entries, of three bytes each. Only the first n and
// m entries go to the chip, packed.
typedef struct _CHIP_REGISTER_RECORD
{
    UCHAR n;
    UCHAR first[CHIP_REGISTER_ENTRIES][CHIP_REGISTER_ENTRY_SIZE];
    UCHAR m;
    UCHAR second[CHIP_REGISTER_ENTRIES][CHIP_REGISTER_ENTRY_SIZE];
} CHIP_REGISTER_RECORD, *PCHIP_REGISTER_RECORD;

// The target side's single list.
typedef struct _CHIP_TARGET_REGISTER_RECORD
{
    UCHAR n;
    UCHAR entries[CHIP_REGISTER_ENTRIES][CHIP_REGISTER_ENTRY_SIZE];
} CHIP_TARGET_REGISTER_RECORD, *PCHIP_TARGET_REGISTER_RECORD;

typedef struct _DEVICE_CONTEXT
{
    // 1. Core.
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

    // 2. Identity, from the lower driver.
    ULONG deviceFlags;
    USHORT readerCode;
    UCHAR productName[DRV_PRODUCT_NAME_SIZE];
    ULONG productNameLength;
    UCHAR readerDescriptor[DRV_READER_DESCRIPTOR_SIZE];

    // 3. Client counters.
    ULONG clientCount;
    ULONG ordinaryClientCount;
    UCHAR ordinarySharedOpen;

    // 4. Device identifier.
    UCHAR deviceId[8];

    // 5. Reader-chip caches.
    UCHAR rfOn;
    UCHAR rfOnRefused;
    UCHAR chipUsed;
    UCHAR targetRfSet;             // the chip's RF is set for target mode
    UCHAR targetStartPending;      // set by the target-mode layer while a listen start is pending
    UCHAR targetListenWithPolling; // the listen start also polls for cards
    LONG changedProtocolItems;
    CHIP_SETTING_ITEM protocolItems[CHIP_PROTOCOL_ITEM_COUNT];
    LONG changedTargetItems;
    CHIP_SETTING_ITEM targetItems[CHIP_TARGET_ITEM_COUNT];
    // Register records stored by clients, per RF technology, with the access value given last.
    UCHAR registerAccessValue[CHIP_ACCESS_VALUE_SIZE];
    UCHAR registerRecordStored[CHIP_RF_TECHNOLOGY_COUNT];
    CHIP_REGISTER_RECORD registerRecords[CHIP_RF_TECHNOLOGY_COUNT];
    UCHAR targetRegisterRecordStored[CHIP_RF_TECHNOLOGY_COUNT];
    CHIP_TARGET_REGISTER_RECORD targetRegisterRecords[CHIP_RF_TECHNOLOGY_COUNT];
    // The chip's own register access values (registry, or built-in placeholders), loaded on first use.
    UCHAR registerKeysLoaded;
    UCHAR rfStateAccessValue[CHIP_ACCESS_VALUE_SIZE];
    UCHAR qantorPatchAccessValues[CHIP_QANTOR_PATCH_ROWS][CHIP_ACCESS_VALUE_SIZE];

    // 6. Configuration.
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

    // 7. Client table: slots 0-7 unit-number handles, 8-15 no-name and proximity handles, 16 the smart-card client.
    PCLIENT_RECORD clients[DRV_CLIENT_SLOTS];

    // 8. Device mutex.
    FAST_MUTEX deviceMutex;

    // 9. Command wait lock: held for exactly one reader-chip transaction.
    WDFWAITLOCK commandWaitLock;

    // 10. Polling thread.
    WORKER_STATE worker;

    // 11. Worker events, power bookkeeping and the error level.
    KEVENT workerWakeEvent;
    // Set while no client has the reader's turn: a write let through without a turn waits on it. Admission sets it
    // up on the first turn (turnIdleEventReady), so device add need not.
    KEVENT turnIdleEvent;
    UCHAR turnIdleEventReady;
    TARGET_WORKER targetWorker;
    ULONG errorLevel;
    UCHAR lastPollingParameters[WRK_POLLING_PARAMETERS_SIZE];
    ULONG lastPollingFlags; // bit 0: the last block had L on, bit 1: it had poll entries
    UCHAR voskDefaultsSet;
    ULONG voskDefaultValue;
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

    // 12. Firmware and SAM.
    USHORT chipId;
    USHORT commandTypeAnswer; // what selecting command type 2 answered at start
    LONG normalizedFirmware;
    USHORT firmwareVersion; // 0: not read yet
    USHORT secondVersion;
    UCHAR infoBlock[32];
    USHORT infoWord14; // infoBlock bytes 14-15, high byte first
    UCHAR commandType;
    UCHAR chipStatus; // the last status query's answer

    // 13. VOSK log lock and timer.
    FAST_MUTEX voskLogMutex;
    KTIMER voskTimer;

    // 14. Smart-card mode flag: the PC/SC personality is on.
    UCHAR smartcardMode;

    // 15. Smart-card library extension.
    SMARTCARD_EXTENSION smartcardExtension;

    // 16. PC/SC state.
    UCHAR libraryInitialised;     // SmartcardInitialize succeeded and SmartcardExit is still due
    UCHAR smartcardClientPresent; // slot 16 holds the smart-card client
    ULONG readerAccess;           // 1 the smart-card side may use the card, 2 it is shut out
    WCHAR interfaceLinkName[PCSC_LINK_NAME_CHARS]; // the smart-card reader interface, terminated
    UCHAR interfaceEnabled;
    ULONG cardState; // PCSC_CARD_UNKNOWN, PCSC_CARD_PRESENT, PCSC_CARD_ABSENT
    UCHAR atr[64];   // the current card's ATR, built at each reset
    ULONG atrLength;
    UCHAR storedIdm[8]; // the present Qantor card's IDm as the smart-card side knows it
    ULONG qantorCheckTimeoutMs;
    ULONG qantorApduTimeoutMs;
    ULONG qantorRetryCount;
    ULONG qantorCheckCount;
    ULONG qantorRetryDelayMs;
    ULONG qantorCheckDelayMs;
    UCHAR tarnAtr[64];
    ULONG tarnAtrLength; // 0: the built-in ATR
    UCHAR qantorIcCodes[256];
    ULONG qantorIcCodeCount; // 0: the built-in list

    // 17. Proximity state.
    UCHAR proximityMode;
    UCHAR proximityOff;
    ULONG proximitySettings; // bit 0x20: proximity switched off
    WCHAR nfpApduType[507];  // file-name type of the APDU exchange entries
    ULONG nfpApduTypeBytes;  // with its terminator
    ULONG p2pSettings;       // "990"
    ULONG p2pSettingsB;      // "991"
    ULONG p2pMode;           // where a peer's messages go
    ULONG snepMiu;
    ULONG snepReceiveWindow;
    UCHAR anyEntryEnabled;
    UCHAR subscriptionEnabled;
    UCHAR tagWritePending;
    UCHAR voskOff;         // bit 0x20 of "1180"/"1181": the VOSK I/O controls are refused
    ULONG radioOffSetting; // 32: the radio is switched off
    UCHAR tagPresent;
    UCHAR proximityBusy;      // a tag operation runs
    UCHAR privateReaderTaken; // a private card request has the reader
    ULONG proximityExtraValue;
    UNICODE_STRING nfpInterfaceName;
    UCHAR nfpInterfaceEnabled;
    LONG proximityClientCount;
    volatile LONG nfpEntryCounter; // ids of proximity entries

    // 18. LLCP objects.
    struct _LLCP_DEP_BINDING* llcpBinding;
    struct _LLCP_LINK* llcpLink;
    struct _LLCP_LLC* llcpLlc;
    UCHAR llcpLinkWanted;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DRV_GetDeviceContext)

// Per-handle state lives in the client record. The file object remembers which record its open took, so that its
// close releases that record even when the process holds records of two kinds (the owner alone cannot tell them
// apart).
typedef struct _FILE_OBJECT_CONTEXT
{
    PCLIENT_RECORD client;
} FILE_OBJECT_CONTEXT, *PFILE_OBJECT_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_OBJECT_CONTEXT, DRV_GetFileObjectContext)

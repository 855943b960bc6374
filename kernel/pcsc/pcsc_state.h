// The smart-card side's region of the device context: the PC/SC personality, the smart-card library's reader
// extension and what the smart-card side knows of the card. A record only: the device context embeds it.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#define PCSC_LINK_NAME_CHARS 256 // the smart-card reader interface's link name, terminator included
// The longest APDU the reader takes: an extended command with 65,535 data bytes and an extended Le.
#define PCSC_MAX_APDU_LENGTH 65544u
#define PCSC_CARD_UNKNOWN    0u
#define PCSC_CARD_PRESENT    1u
#define PCSC_CARD_ABSENT     2u

// readerAccess: whether the smart-card side may use the card.
#define PCSC_READER_ACCESS_OPEN 1u
#define PCSC_READER_ACCESS_SHUT 2u

// ulSessionFlags of the transparent session: which parameters the application set.
#define PCSC_TS_FLAG_PCB    0x40u
#define PCSC_TS_FLAG_CID    0x80u
#define PCSC_TS_FLAG_ATTRIB 0x200u
#define PCSC_TS_ATTRIB_PARAMS 4

// LOAD KEYS' key store: 256 slots of 16 bytes, numbered by the key number.
#define PCSC_KEY_SLOTS 256
#define PCSC_KEY_SIZE  16

// The transparent session and the polling hold. While either is on, the polling thread neither polls nor checks
// the card; both end when the smart-card side powers the card down or resets it, when the smart-card client's
// handle closes and when the device stops, so that no application can leave polling held after it has gone.
typedef struct _PCSC_SESSION_STATE
{
    UCHAR bSessionOpen;
    UCHAR bPollingSuspended;
    UCHAR bProtocolHandling; // the transceive object runs the ISO-DEP block protocol
    ULONG ulSessionFlags;    // PCSC_TS_FLAG_*
    UCHAR ucSavedFsdi;       // the card's, when the session started
    LONG lSavedTxBitRate;    // the chip's bit-rate codes when the session started
    LONG lSavedRxBitRate;
    UCHAR ucPcb;
    UCHAR ucSessionCid;
    UCHAR AttribParams[PCSC_TS_ATTRIB_PARAMS];
    UCHAR bTimerPending;
    ULONG ulTimerMs;
} PCSC_SESSION_STATE, *PPCSC_SESSION_STATE;

typedef struct _PCSC_STATE
{
    UCHAR smartcardMode; // the PC/SC personality is on
    SMARTCARD_EXTENSION smartcardExtension;
    UCHAR libraryInitialised;                      // SmartcardInitialize succeeded and SmartcardExit is still due
    UCHAR smartcardClientPresent;                  // slot 16 holds the smart-card client
    ULONG readerAccess;                            // PCSC_READER_ACCESS_*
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
    PCSC_SESSION_STATE session;
    UCHAR apduEscapeDepth; // an escape carried in an APDU is running: no second one inside it
    // The APDU of the transmit the library's callback runs (one at a time), read from here: the request and its
    // reply share one buffer, and the answer starts where the APDU does.
    UCHAR transmitApdu[PCSC_MAX_APDU_LENGTH];
    // Reader-wide, as a reader's key slots are: a key loaded on one connection serves another. Only the
    // authentication that names a slot reads it; the store is wiped when the device goes.
    UCHAR keyStore[PCSC_KEY_SLOTS][PCSC_KEY_SIZE];
} PCSC_STATE, *PPCSC_STATE;

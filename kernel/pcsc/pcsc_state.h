// The smart-card side's region of the device context: the PC/SC personality, the smart-card library's reader
// extension and what the smart-card side knows of the card. A record only: the device context embeds it.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#define PCSC_LINK_NAME_CHARS 256 // the smart-card reader interface's link name, terminator included
#define PCSC_CARD_UNKNOWN    0u
#define PCSC_CARD_PRESENT    1u
#define PCSC_CARD_ABSENT     2u

// readerAccess: whether the smart-card side may use the card.
#define PCSC_READER_ACCESS_OPEN 1u
#define PCSC_READER_ACCESS_SHUT 2u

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
} PCSC_STATE, *PPCSC_STATE;

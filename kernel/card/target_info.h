// The record of the card or peer on the field. The card layer fills it as it activates a card; the driver core
// keeps the current one and reads what it needs to decide who may use the field.
#pragma once

#include <ntddk.h>

// Technology codes of a card record; 0 means no card.
#define CARD_TECH_NONE     0u
#define CARD_TECH_TYPE_A   1u
#define CARD_TECH_TYPE_B   2u
#define CARD_TECH_PICOPASS 3u
#define CARD_TECH_QANTOR   4u
#define CARD_TECH_TYPE_1   5u

typedef struct _TARGET_INFO
{
    ULONG technology;
    ULONG tagType;       // NFC Forum tag type, 0 when not probed
    UCHAR bNfcDepActive; // a Type A peer reached over NFC-DEP
    UCHAR bNfcDepByIdm;  // a Qantor peer reached over NFC-DEP
} TARGET_INFO, *PTARGET_INFO;

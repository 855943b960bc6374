// The record of one card or peer on the field. Every technology's activation fills one; the poll step keeps the
// winner as the device's current card, and the command sets, the block protocols and the smart-card and proximity
// sides read and update it.
//
// The identity area inside it is handed byte for byte to applications by the private poll I/O controls, so its
// layout is fixed; the rest of the record is the driver's own.
#pragma once

#include <ntddk.h>

#include <stddef.h>

// Card technologies (CARD_TECHNOLOGY). A Type 1 tag found through the Type A request keeps Type A.
typedef LONG CARD_TECHNOLOGY;
#define TECHNOLOGY_NONE     0
#define TECHNOLOGY_TYPE_A   1
#define TECHNOLOGY_TYPE_B   2
#define TECHNOLOGY_PICOPASS 3
#define TECHNOLOGY_QANTOR   4
#define TECHNOLOGY_TYPE1    5

// The driver core's names of the same codes.
#define CARD_TECH_NONE     TECHNOLOGY_NONE
#define CARD_TECH_TYPE_A   TECHNOLOGY_TYPE_A
#define CARD_TECH_TYPE_B   TECHNOLOGY_TYPE_B
#define CARD_TECH_PICOPASS TECHNOLOGY_PICOPASS
#define CARD_TECH_QANTOR   TECHNOLOGY_QANTOR
#define CARD_TECH_TYPE_1   TECHNOLOGY_TYPE1

// Bit-rate codes, alike in the record and in the chip settings; the index used while choosing rates is the code
// minus one.
#define CARD_RATE_106 1
#define CARD_RATE_212 2
#define CARD_RATE_424 3
#define CARD_RATE_848 4

// Stage of a record (CARD_STAGE). Values 1 to 63 are mode values: a Qantor card's mode byte, or the authentication
// state the Mifare and Ultralight command sets keep.
typedef LONG CARD_STAGE;
#define CARD_STAGE_READY           0
#define CARD_STAGE_MODE_FIRST      1
#define CARD_STAGE_MODE_LAST       63
#define CARD_STAGE_STARTED         247 // record cleared, detection started
#define CARD_STAGE_REQUESTED       248 // the card answered the request; a detect-only poll ends here
#define CARD_STAGE_ANTICOLLISION   249 // anticollision, select or identification under way
#define CARD_STAGE_SELECTED        250 // selected, protocol not yet activated
#define CARD_STAGE_PROTOCOL        251 // RATS/PPS, ATTRIB, ATR_REQ/PSL or configuration read under way
#define CARD_STAGE_PROTOCOL_ACTIVE 252 // protocol active, identification and probes under way
#define CARD_STAGE_DEACTIVATED     253 // out of its active state, RF field kept
#define CARD_STAGE_RELEASED        254 // RF field off

// NFC Forum tag type (NFC_TAG_TYPE).
typedef LONG NFC_TAG_TYPE;
#define NFC_TAG_NOT_PROBED 0
#define NFC_TAG_TYPE_1     1
#define NFC_TAG_TYPE_2     2
#define NFC_TAG_TYPE_3     3 // Qantor
#define NFC_TAG_TYPE_4A    4
#define NFC_TAG_TYPE_4B    5
#define NFC_TAG_NONE       255 // probed, no NFC Forum tag

// Card categories (CARD_CATEGORY), as the smart-card and proximity sides name them.
typedef LONG CARD_CATEGORY;
#define CARD_CATEGORY_UNKNOWN          0
#define CARD_CATEGORY_TYPE_A           1
#define CARD_CATEGORY_TYPE_B           2
#define CARD_CATEGORY_PICOPASS         3
#define CARD_CATEGORY_QANTOR           4
#define CARD_CATEGORY_TYPE1_TAG        5
#define CARD_CATEGORY_MIFARE_EMULATION 6
#define CARD_CATEGORY_TYPE_A_ISO_DEP   7
#define CARD_CATEGORY_TYPE_B_ISO_DEP   8
#define CARD_CATEGORY_TYPE_A_NFC_DEP   9
#define CARD_CATEGORY_QANTOR_NFC_DEP   10
#define CARD_CATEGORY_COUNT            11

// Card subtypes (CARD_SUBTYPE), one per row of the subtype table.
typedef UCHAR CARD_SUBTYPE;
#define CARD_SUBTYPE_UNKNOWN               0x00
#define CARD_SUBTYPE_MIFARE_1K             0x01
#define CARD_SUBTYPE_MIFARE_4K             0x02
#define CARD_SUBTYPE_MIFARE_MINI           0x03
#define CARD_SUBTYPE_ULTRALIGHT            0x04
#define CARD_SUBTYPE_ULTRALIGHT_C          0x05
#define CARD_SUBTYPE_MIFARE_PLUS_2K_SL1    0x06
#define CARD_SUBTYPE_MIFARE_PLUS_4K_SL1    0x07
#define CARD_SUBTYPE_MIFARE_PLUS_2K_SL2    0x08
#define CARD_SUBTYPE_MIFARE_PLUS_4K_SL2    0x09
#define CARD_SUBTYPE_TYPE1_TAG             0x40
#define CARD_SUBTYPE_JEWEL_96              0x41
#define CARD_SUBTYPE_TOPAZ_96              0x42
#define CARD_SUBTYPE_JEWEL_512             0x43
#define CARD_SUBTYPE_TOPAZ_512             0x44
#define CARD_SUBTYPE_TYPE_A_NFC_DEP        0x50
#define CARD_SUBTYPE_TYPE_A_UNKNOWN        0x5F
#define CARD_SUBTYPE_TYPE_A_ISO_DEP        0xA0
#define CARD_SUBTYPE_DESFIRE               0xA1
#define CARD_SUBTYPE_MIFARE_PLUS           0xA2
#define CARD_SUBTYPE_TYPE_B                0xB0
#define CARD_SUBTYPE_TYPE_B_ISO_DEP        0xB4
#define CARD_SUBTYPE_PICOPASS              0xC0
#define CARD_SUBTYPE_PICOPASS_2K           0xC1
#define CARD_SUBTYPE_PICOPASS_2KS          0xC2
#define CARD_SUBTYPE_PICOPASS_16K          0xC3
#define CARD_SUBTYPE_PICOPASS_16KS         0xC4
#define CARD_SUBTYPE_PICOPASS_16K_8X2      0xC5
#define CARD_SUBTYPE_PICOPASS_16KS_8X2     0xC6
#define CARD_SUBTYPE_PICOPASS_32K_16_16    0xC7
#define CARD_SUBTYPE_PICOPASS_32KS_16_16   0xC8
#define CARD_SUBTYPE_PICOPASS_32K_16_8X2   0xC9
#define CARD_SUBTYPE_PICOPASS_32KS_16_8X2  0xCA
#define CARD_SUBTYPE_PICOPASS_32K_8X2_16   0xCB
#define CARD_SUBTYPE_PICOPASS_32KS_8X2_16  0xCC
#define CARD_SUBTYPE_PICOPASS_32K_8X2_8X2  0xCD
#define CARD_SUBTYPE_PICOPASS_32KS_8X2_8X2 0xCE
#define CARD_SUBTYPE_QANTOR                0xF0
#define CARD_SUBTYPE_QANTOR_TARN           0xF1
#define CARD_SUBTYPE_QANTOR_SENN           0xF2
#define CARD_SUBTYPE_QANTOR_BEXA           0xF3
#define CARD_SUBTYPE_QANTOR_NFC_DEP        0xF4

// Sizes of the identity data.
#define CARD_IDENTITY_AREA_SIZE   272
#define CARD_MAX_UID_LENGTH       10
#define CARD_MAX_ATS_LENGTH       254
#define CARD_MAX_ATTRIB_ANSWER    254
#define CARD_ATQB_LENGTH          12
#define CARD_ATQB_EXTENDED_LENGTH 13
#define CARD_QANTOR_ID_LENGTH     8
#define CARD_QANTOR_SYSTEM_CODES  16
#define CARD_QANTOR_NODE_LIST_MAX  16 // codes in each of SELECT FILE's node lists
#define CARD_QANTOR_NODE_LIST_SIZE 64 // room for them at the longest node code (4 bytes)
#define CARD_PICOPASS_CSN_LENGTH  8
#define CARD_PICOPASS_BLOCK_SIZE  8

// How much of the identity area the private polls return per technology.
#define CARD_IDENTITY_SIZE_TYPE_A          272
#define CARD_IDENTITY_SIZE_TYPE_B_EXTENDED 270
#define CARD_IDENTITY_SIZE_TYPE_B_PLAIN    268
#define CARD_IDENTITY_SIZE_PICOPASS        36
#define CARD_IDENTITY_SIZE_QANTOR          20

#define CARD_TAG_IMAGE_SIZE  514 // HR0, HR1 and up to 512 memory bytes
#define CARD_TAG_CC_SIZE     19  // Type 2 capability container (4), then the Type 4 CC file (15)
#define CARD_ATR_REQ_GI_SIZE 48
#define CARD_ATR_RES_GT_SIZE 47
#define CARD_NFCID3_LENGTH   10

#pragma pack(push, 1)

// Identity layouts behind the subtype byte (offsets counted from it, asserted below).

// Type A cards, and Type 1 tags (whose RID answer HR0 HR1 UID0..UID3 sits where the ATS would).
typedef struct _CARD_IDENTITY_TYPE_A
{
    UCHAR ucUidLength;              // 4, 7 or 10 (a Type 1 tag 7)
    UCHAR Uid[CARD_MAX_UID_LENGTH]; // without cascade tags
    UCHAR Atqa[2];                  // first received byte first
    UCHAR ucSak;                    // of the last cascade level
    UCHAR ucAtsLength;              // 0 when no RATS was sent
    UCHAR Ats[CARD_MAX_ATS_LENGTH]; // TL first
    UCHAR ucPpsAnswer;
    UCHAR ucReserved;
} CARD_IDENTITY_TYPE_A;

typedef struct _CARD_IDENTITY_TYPE_B
{
    UCHAR Atqb[CARD_ATQB_EXTENDED_LENGTH]; // 50, PUPI (4), application data (4), protocol info (3 or 4)
    UCHAR bExtendedAtqb;                   // the ATQB had 13 bytes
    UCHAR ucAttribAnswerLength;
    UCHAR AttribAnswer[CARD_MAX_ATTRIB_ANSWER];
    UCHAR ucAfi; // of the request that found the card
    UCHAR ucParam;
} CARD_IDENTITY_TYPE_B;

// Multi-byte values are in the machine's byte order.
typedef struct _CARD_IDENTITY_QANTOR
{
    UCHAR Idm[CARD_QANTOR_ID_LENGTH];
    UCHAR Pmm[CARD_QANTOR_ID_LENGTH];
    UCHAR ucRequestDataLength; // 0 or 2
    UCHAR RequestData[2];
    UCHAR ucRequestCode;
    UCHAR ucTimeSlot;
    UCHAR ucSystemCodeState;      // 0 not asked, 1 known, 2 the request gave no data
    UCHAR ucCommPerformanceState; // likewise
    USHORT usSystemCode;
    USHORT usCommPerformance;
    UCHAR ucCardMode; // from Request Response
    UCHAR ucSystemCodeCount;
    UCHAR ucSystemCodeListState; // 0 not read, 1 read, 2 failed
    ULONG ulNodeCodeSizeLearnt;  // 1 when learnt
    UCHAR ucNodeCodeSize;        // 2 or 4
    // SELECT FILE's node lists for the storage-card pseudo-APDUs: codes of the node-code size, counted.
    UCHAR ucAuthNodeCount;    // the authentication list
    UCHAR ucServiceNodeCount; // the service list
    UCHAR AuthNodes[CARD_QANTOR_NODE_LIST_SIZE];
    UCHAR ServiceNodes[CARD_QANTOR_NODE_LIST_SIZE];
    USHORT SystemCodes[CARD_QANTOR_SYSTEM_CODES];
    UCHAR AttributeInfo[16]; // the Type 3 attribute information block
    UCHAR Reserved2[58];
} CARD_IDENTITY_QANTOR;

typedef struct _CARD_IDENTITY_PICOPASS
{
    UCHAR CsnSelect[CARD_PICOPASS_CSN_LENGTH];
    UCHAR CsnIdentify[CARD_PICOPASS_CSN_LENGTH];
    UCHAR Reserved1[2];
    UCHAR ucConfigurationState;                   // 0 none, 1 book 0 read, 2 both books read
    UCHAR ConfigBlock0[CARD_PICOPASS_BLOCK_SIZE]; // block 1 of book 0
    UCHAR ConfigBlock1[CARD_PICOPASS_BLOCK_SIZE]; // block 1 of book 1
    UCHAR Reserved2[236];
} CARD_IDENTITY_PICOPASS;

typedef struct _CARD_IDENTITY_AREA
{
    CARD_SUBTYPE ucSubtype; // 0
    union {
        CARD_IDENTITY_TYPE_A typeA;
        CARD_IDENTITY_TYPE_B typeB;
        CARD_IDENTITY_QANTOR qantor;
        CARD_IDENTITY_PICOPASS picopass;
        UCHAR bytes[CARD_IDENTITY_AREA_SIZE - 1];
    };
} CARD_IDENTITY_AREA, *PCARD_IDENTITY_AREA;

#pragma pack(pop)

static_assert(sizeof(CARD_IDENTITY_AREA) == CARD_IDENTITY_AREA_SIZE);
static_assert(sizeof(CARD_IDENTITY_TYPE_A) == CARD_IDENTITY_AREA_SIZE - 1);
static_assert(sizeof(CARD_IDENTITY_TYPE_B) == CARD_IDENTITY_AREA_SIZE - 1);
static_assert(sizeof(CARD_IDENTITY_QANTOR) == CARD_IDENTITY_AREA_SIZE - 1);
static_assert(sizeof(CARD_IDENTITY_PICOPASS) == CARD_IDENTITY_AREA_SIZE - 1);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.ucUidLength) == 1);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.Uid) == 2);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.Atqa) == 12);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.ucSak) == 14);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.ucAtsLength) == 15);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.Ats) == 16);
static_assert(offsetof(CARD_IDENTITY_AREA, typeA.ucPpsAnswer) == 270);
static_assert(offsetof(CARD_IDENTITY_AREA, typeB.Atqb) == 1);
static_assert(offsetof(CARD_IDENTITY_AREA, typeB.bExtendedAtqb) == 14);
static_assert(offsetof(CARD_IDENTITY_AREA, typeB.ucAttribAnswerLength) == 15);
static_assert(offsetof(CARD_IDENTITY_AREA, typeB.AttribAnswer) == 16);
static_assert(offsetof(CARD_IDENTITY_AREA, typeB.ucAfi) == 270);
static_assert(offsetof(CARD_IDENTITY_AREA, typeB.ucParam) == 271);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.Idm) == 1);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.Pmm) == 9);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucRequestDataLength) == 17);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.RequestData) == 18);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucRequestCode) == 20);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucTimeSlot) == 21);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucSystemCodeState) == 22);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucCommPerformanceState) == 23);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.usSystemCode) == 24);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.usCommPerformance) == 26);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucCardMode) == 28);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucSystemCodeCount) == 29);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucSystemCodeListState) == 30);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ulNodeCodeSizeLearnt) == 31);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucNodeCodeSize) == 35);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucAuthNodeCount) == 36);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ucServiceNodeCount) == 37);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.AuthNodes) == 38);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.ServiceNodes) == 102);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.SystemCodes) == 166);
static_assert(offsetof(CARD_IDENTITY_AREA, qantor.AttributeInfo) == 198);
static_assert(offsetof(CARD_IDENTITY_AREA, picopass.CsnSelect) == 1);
static_assert(offsetof(CARD_IDENTITY_AREA, picopass.CsnIdentify) == 9);
static_assert(offsetof(CARD_IDENTITY_AREA, picopass.ucConfigurationState) == 19);
static_assert(offsetof(CARD_IDENTITY_AREA, picopass.ConfigBlock0) == 20);
static_assert(offsetof(CARD_IDENTITY_AREA, picopass.ConfigBlock1) == 28);

// The ATR_REQ fields the NFC-DEP initiator sends.
typedef struct _NFCDEP_ATR_REQ_PARAMS
{
    UCHAR Nfcid3i[CARD_NFCID3_LENGTH];
    UCHAR ucDidi;
    UCHAR ucBsi;
    UCHAR ucBri;
    UCHAR ucPpi;
    UCHAR Gi[CARD_ATR_REQ_GI_SIZE];
    ULONG ulGiLength;
} NFCDEP_ATR_REQ_PARAMS;

// ATR_RES as received.
typedef struct _NFCDEP_ATR_RES
{
    UCHAR Nfcid3t[CARD_NFCID3_LENGTH];
    UCHAR ucDidt;
    UCHAR ucBst;
    UCHAR ucBrt;
    UCHAR ucTo;
    UCHAR ucPpt;
    UCHAR Gt[CARD_ATR_RES_GT_SIZE];
    ULONG ulGtLength;
} NFCDEP_ATR_RES;

struct _ISODEP_CONTEXT;
struct _NFCDEP_CONTEXT;

// All zero means no card.
typedef struct _TARGET_INFO
{
    ULONG ulDetectSerial; // the detection serial when activation finished; 0 for a detect-only result
    CARD_TECHNOLOGY technology;
    LONG lTxBitRate; // bit-rate code reader to card
    LONG lRxBitRate; // card to reader
    NFC_TAG_TYPE tagType;
    UCHAR bTagTypeFound;       // kept by the tag-type pseudo-APDUs
    UCHAR bNfcDepByIdm;        // Qantor: the IDm marks an NFC-DEP target
    UCHAR bNfcDepCapable;      // Type A: SAK bit 0x40; Qantor: set before ATR_REQ for subtype 0xF4
    UCHAR bNfcDepActive;       // ATR_REQ succeeded: the NFC-DEP initiator drives the card
    UCHAR bIsoDepCapable;      // Type A: SAK bit 0x20 or RATS answered; Type B: ATQB protocol byte 2 bit 0
    UCHAR bCidSupported;       // ATS TC bit 1, ATQB protocol byte 3 bit 0
    UCHAR bMifareEmulation;    // the ISO-DEP card is handled as the Mifare card it emulates
    UCHAR bRatesChanged;       // PPS or PSL changed the bit rates
    UCHAR bTechnologySwitched; // PSL moved an NFC-DEP target between Type A and Qantor framing
    UCHAR bAttribAnswerCut;    // Type B: the ATTRIB answer was longer than the identity area holds, and was cut
    UCHAR ucCascadeLevel;      // of the last anticollision step the pseudo-APDU layer ran
    UCHAR ucCid;               // CID (ISO-DEP) or DID (NFC-DEP) in use; 0 none
    UCHAR ucBlockNumber;       // ISO-DEP block number for R(NAK) presence checks
    UCHAR ucFsci;
    UCHAR ucFwi;   // for NFC-DEP the TO value
    ULONG ulFwtMs; // 330 us x 2^FWI, rounded up
    UCHAR ucFsdi;  // sent in RATS and ATTRIB; for NFC-DEP the LR sent in ATR_REQ
    // ISO-DEP: 302 us x 2^SFGI, rounded up. An NFC-DEP target keeps its LR in the first byte and the LR agreed by
    // PSL (ucLrInUse) in the second.
    ULONG ulSfgtMs;
    struct _ISODEP_CONTEXT* pIsoDepContext;
    struct _NFCDEP_CONTEXT* pNfcDepContext;
    NFCDEP_ATR_REQ_PARAMS AtrReqParams;
    NFCDEP_ATR_RES AtrRes;
    UCHAR ucPslBrs;
    UCHAR ucPslFsl;
    CARD_STAGE lStage;
    LONG lAuthKeyType; // of the last successful Mifare authentication
    LONG lAuthKeyNumber;
    LONG lAuthBlock;
    CARD_IDENTITY_AREA identity;
    // NFC Forum tag data shared by the tag-type probe and the NDEF layer.
    UCHAR TagImage[CARD_TAG_IMAGE_SIZE]; // Type 1, compacted for 512-byte tags
    UCHAR TagImageAsRead[CARD_TAG_IMAGE_SIZE];
    UCHAR ucLock0; // Type 1 memory bytes 0x70 and 0x71
    UCHAR ucLock1;
    LONG lTagDataSize;
    UCHAR ucT2Lock0; // Type 2 page 2, bytes 2 and 3
    UCHAR ucT2Lock1;
    UCHAR TagCc[CARD_TAG_CC_SIZE];
    LONG lNdefCapacity;
    LONG lNdefPlace; // offset of the NDEF TLV in the data area (Type 1: in the working image)
    UCHAR bReadOnly;
} TARGET_INFO, *PTARGET_INFO;

// Byte 0 of the NFC-DEP target's ulSfgtMs is its LR; byte 1 the LR agreed by PSL.
inline UCHAR* CARD_NfcDepLrBytes(PTARGET_INFO record)
{
    return reinterpret_cast<UCHAR*>(&record->ulSfgtMs);
}

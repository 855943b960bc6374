// Card records and the constant card-type tables: the subtype table with its PC/SC card-name codes and display
// names, the category names, the PC/SC standard byte, and the small lookups on them.
#pragma once

#include "card/target_info.h"

typedef struct _CARD_SUBTYPE_ROW
{
    CARD_SUBTYPE subtype;
    USHORT pcscNameCode;
    PCSTR name;
} CARD_SUBTYPE_ROW;

#define CARD_SUBTYPE_ROWS 42

// Searched from the first row on; the first match wins.
extern const CARD_SUBTYPE_ROW CARD_SUBTYPE_TABLE[CARD_SUBTYPE_ROWS];

// Subtype ranges the driver tests instead of single values.
inline BOOLEAN CARD_IsMifareSubtype(CARD_SUBTYPE s)
{
    return s >= 0x01 && s <= 0x09;
}
inline BOOLEAN CARD_IsType1Subtype(CARD_SUBTYPE s)
{
    return s >= 0x40 && s <= 0x4F;
}
inline BOOLEAN CARD_IsTypeASubtype(CARD_SUBTYPE s) // Type 1 tags included
{
    return s >= 0x01 && s <= 0xAF;
}
inline BOOLEAN CARD_IsTypeAIsoDepSubtype(CARD_SUBTYPE s)
{
    return s >= 0xA0 && s <= 0xAF;
}
inline BOOLEAN CARD_IsTypeBSubtype(CARD_SUBTYPE s)
{
    return s >= 0xB0 && s <= 0xBF;
}
inline BOOLEAN CARD_IsTypeBIsoDepSubtype(CARD_SUBTYPE s)
{
    return s >= 0xB4 && s <= 0xBF;
}
inline BOOLEAN CARD_IsPicopassSubtype(CARD_SUBTYPE s)
{
    return s >= 0xC0 && s <= 0xDF;
}
inline BOOLEAN CARD_IsQantorSubtype(CARD_SUBTYPE s)
{
    return s >= 0xF0;
}

// The name of the subtype's row; "" for a subtype without one.
PCSTR CARD_GetSubtypeName(CARD_SUBTYPE subtype);
// The row's PC/SC card-name code; 0 without a row.
USHORT CARD_GetPcscNameCode(CARD_SUBTYPE subtype);
// The SS byte of the storage-card ATR.
UCHAR CARD_GetPcscStandard(CARD_SUBTYPE subtype);
// The technology family of the subtype (categories 0 to 4).
CARD_CATEGORY CARD_GetBaseCategory(CARD_SUBTYPE subtype);
// The subtype's own category: Type 1 tags, ISO-DEP and NFC-DEP cards apart from their families.
CARD_CATEGORY CARD_GetSubtypeCategory(CARD_SUBTYPE subtype);
// As CARD_GetSubtypeCategory, with a Mifare card that an ISO-DEP card emulates apart; 0 without a record.
CARD_CATEGORY CARD_GetCategory(const TARGET_INFO* record);
// "" above the last category.
PCSTR CARD_GetCategoryName(CARD_CATEGORY category);

// STATUS_INVALID_PARAMETER without a record.
NTSTATUS CARD_SetStage(PTARGET_INFO record, CARD_STAGE stage);
// The ISO-DEP and NFC-DEP engines give up on the card.
NTSTATUS CARD_MarkDeactivated(PTARGET_INFO record);

// The IDm of a Qantor peer that speaks NFC-DEP: low nibble of byte 0 is 1, byte 1 is 0xFE.
BOOLEAN CARD_IsQantorNfcDepIdm(const UCHAR* idm);

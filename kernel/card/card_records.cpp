// The card-type tables and their lookups.
#include "card/card_records.h"

const CARD_SUBTYPE_ROW CARD_SUBTYPE_TABLE[CARD_SUBTYPE_ROWS] = {
    {CARD_SUBTYPE_MIFARE_1K, 0x0001, "Mifare 1K"},
    {CARD_SUBTYPE_MIFARE_4K, 0x0002, "Mifare 4K"},
    {CARD_SUBTYPE_MIFARE_MINI, 0x0026, "Mifare Mini"},
    {CARD_SUBTYPE_ULTRALIGHT, 0x0003, "Mifare Ultralight"},
    {CARD_SUBTYPE_ULTRALIGHT_C, 0x003A, "Mifare Ultralight C"},
    {CARD_SUBTYPE_MIFARE_PLUS_2K_SL1, 0x0036, "Mifare Plus 2K SL1"},
    {CARD_SUBTYPE_MIFARE_PLUS_4K_SL1, 0x0037, "Mifare Plus 4K SL1"},
    {CARD_SUBTYPE_MIFARE_PLUS_2K_SL2, 0x0038, "Mifare Plus 2K SL2"},
    {CARD_SUBTYPE_MIFARE_PLUS_4K_SL2, 0x0039, "Mifare Plus 4K SL2"},
    {CARD_SUBTYPE_TYPE1_TAG, 0x0030, "NFC Type 1 Tag"},
    {CARD_SUBTYPE_JEWEL_96, 0x002F, "Jewel Tag(96bytes)"},
    {CARD_SUBTYPE_TOPAZ_96, 0x0030, "Topaz Tag(96bytes)"},
    {CARD_SUBTYPE_JEWEL_512, 0x002F, "Jewel Tag(512bytes)"},
    {CARD_SUBTYPE_TOPAZ_512, 0x0030, "Topaz Tag(512bytes)"},
    {CARD_SUBTYPE_TYPE_A_NFC_DEP, 0xFFDE, "Type A NFC-DEP Target"},
    {CARD_SUBTYPE_TYPE_A_UNKNOWN, 0x0000, "Type A(Unknown)"},
    {CARD_SUBTYPE_TYPE_A_ISO_DEP, 0x0000, "Type A(T=CL)"},
    {CARD_SUBTYPE_DESFIRE, 0x0000, "Mifare DESFire"},
    {CARD_SUBTYPE_MIFARE_PLUS, 0x0000, "Mifare Plus"},
    {CARD_SUBTYPE_TYPE_B, 0x0000, "Type B"},
    {CARD_SUBTYPE_TYPE_B_ISO_DEP, 0x0000, "Type B(T=CL)"},
    {CARD_SUBTYPE_PICOPASS, 0x0017, "Picopass"},
    {CARD_SUBTYPE_PICOPASS_2K, 0x0017, "Picopass 2K"},
    {CARD_SUBTYPE_PICOPASS_2KS, 0x0018, "Picopass 2KS"},
    {CARD_SUBTYPE_PICOPASS_16K, 0x0019, "Picopass 16K"},
    {CARD_SUBTYPE_PICOPASS_16KS, 0x001A, "Picopass 16KS"},
    {CARD_SUBTYPE_PICOPASS_16K_8X2, 0x001B, "Picopass 16K(8x2)"},
    {CARD_SUBTYPE_PICOPASS_16KS_8X2, 0x001C, "Picopass 16KS(8x2)"},
    {CARD_SUBTYPE_PICOPASS_32K_16_16, 0x001D, "Picopass 32K(16+16)"},
    {CARD_SUBTYPE_PICOPASS_32KS_16_16, 0x001D, "Picopass 32KS(16+16)"},
    {CARD_SUBTYPE_PICOPASS_32K_16_8X2, 0x001E, "Picopass 32K(16+8x2)"},
    {CARD_SUBTYPE_PICOPASS_32KS_16_8X2, 0x001E, "Picopass 32KS(16+8x2)"},
    {CARD_SUBTYPE_PICOPASS_32K_8X2_16, 0x001F, "Picopass 32K(8x2+16)"},
    {CARD_SUBTYPE_PICOPASS_32KS_8X2_16, 0x001F, "Picopass 32KS(8x2+16)"},
    {CARD_SUBTYPE_PICOPASS_32K_8X2_8X2, 0x0020, "Picopass 32K(8x2+8x2)"},
    {CARD_SUBTYPE_PICOPASS_32KS_8X2_8X2, 0x0020, "Picopass 32KS(8x2+8x2)"},
    {CARD_SUBTYPE_QANTOR, 0x003B, "Qantor"},
    {CARD_SUBTYPE_QANTOR_TARN, 0x003B, "Qantor Tarn"},
    {CARD_SUBTYPE_QANTOR_SENN, 0x003B, "Qantor Senn"},
    {CARD_SUBTYPE_QANTOR_BEXA, 0x003B, "Qantor Bexa"},
    {CARD_SUBTYPE_QANTOR_NFC_DEP, 0xFFDF, "Qantor NFC-DEP Target"},
    {CARD_SUBTYPE_UNKNOWN, 0x0000, "Unknown Card"},
};

namespace
{

constexpr PCSTR CATEGORY_NAMES[CARD_CATEGORY_COUNT] = {
    "Unknown",
    "Type A",
    "Type B",
    "Picopass(iCLASS)",
    "Qantor",
    "Type A(NFC Type 1 Tag)",
    "Type A(Mifare Emulation)",
    "Type A(T=CL)",
    "Type B(T=CL)",
    "Type A(NFC-DEP Target)",
    "Qantor(NFC-DEP Target)",
};

// PC/SC standard bytes of the storage-card ATR.
constexpr UCHAR STANDARD_NONE = 0x00;
constexpr UCHAR STANDARD_TYPE1_TAG = 0x02;
constexpr UCHAR STANDARD_TYPE_A = 0x03;
constexpr UCHAR STANDARD_PICOPASS = 0x06;
constexpr UCHAR STANDARD_TYPE_B = 0x07;
constexpr UCHAR STANDARD_QANTOR = 0x11;

constexpr UCHAR QANTOR_NFC_DEP_IDM_NIBBLE = 0x01;
constexpr UCHAR QANTOR_NFC_DEP_IDM_BYTE1 = 0xFE;

const CARD_SUBTYPE_ROW* FindRow(CARD_SUBTYPE subtype)
{
    for (const CARD_SUBTYPE_ROW& row : CARD_SUBTYPE_TABLE)
    {
        if (row.subtype == subtype)
            return &row;
    }
    return nullptr;
}

} // namespace

PCSTR CARD_GetSubtypeName(CARD_SUBTYPE subtype)
{
    const CARD_SUBTYPE_ROW* row = FindRow(subtype);
    return row != nullptr ? row->name : "";
}

USHORT CARD_GetPcscNameCode(CARD_SUBTYPE subtype)
{
    const CARD_SUBTYPE_ROW* row = FindRow(subtype);
    return row != nullptr ? row->pcscNameCode : 0;
}

UCHAR CARD_GetPcscStandard(CARD_SUBTYPE subtype)
{
    if (CARD_IsType1Subtype(subtype))
        return STANDARD_TYPE1_TAG;
    if (CARD_IsTypeASubtype(subtype))
        return STANDARD_TYPE_A;
    if (CARD_IsTypeBSubtype(subtype))
        return STANDARD_TYPE_B;
    if (CARD_IsPicopassSubtype(subtype))
        return STANDARD_PICOPASS;
    if (CARD_IsQantorSubtype(subtype))
        return STANDARD_QANTOR;
    return STANDARD_NONE;
}

CARD_CATEGORY CARD_GetBaseCategory(CARD_SUBTYPE subtype)
{
    if (CARD_IsTypeASubtype(subtype))
        return CARD_CATEGORY_TYPE_A;
    if (CARD_IsTypeBSubtype(subtype))
        return CARD_CATEGORY_TYPE_B;
    if (CARD_IsPicopassSubtype(subtype))
        return CARD_CATEGORY_PICOPASS;
    if (CARD_IsQantorSubtype(subtype))
        return CARD_CATEGORY_QANTOR;
    return CARD_CATEGORY_UNKNOWN;
}

CARD_CATEGORY CARD_GetSubtypeCategory(CARD_SUBTYPE subtype)
{
    if (CARD_IsType1Subtype(subtype))
        return CARD_CATEGORY_TYPE1_TAG;
    if (CARD_IsTypeAIsoDepSubtype(subtype))
        return CARD_CATEGORY_TYPE_A_ISO_DEP;
    if (CARD_IsTypeBIsoDepSubtype(subtype))
        return CARD_CATEGORY_TYPE_B_ISO_DEP;
    if (subtype == CARD_SUBTYPE_TYPE_A_NFC_DEP)
        return CARD_CATEGORY_TYPE_A_NFC_DEP;
    if (subtype == CARD_SUBTYPE_QANTOR_NFC_DEP)
        return CARD_CATEGORY_QANTOR_NFC_DEP;
    return CARD_GetBaseCategory(subtype);
}

CARD_CATEGORY CARD_GetCategory(const TARGET_INFO* record)
{
    if (record == nullptr)
        return CARD_CATEGORY_UNKNOWN;
    const CARD_SUBTYPE subtype = record->identity.ucSubtype;
    if (CARD_IsMifareSubtype(subtype) && record->bMifareEmulation)
        return CARD_CATEGORY_MIFARE_EMULATION;
    return CARD_GetSubtypeCategory(subtype);
}

PCSTR CARD_GetCategoryName(CARD_CATEGORY category)
{
    if (category < 0 || category >= CARD_CATEGORY_COUNT)
        return "";
    return CATEGORY_NAMES[category];
}

NTSTATUS CARD_SetStage(PTARGET_INFO record, CARD_STAGE stage)
{
    if (record == nullptr)
        return STATUS_INVALID_PARAMETER;
    record->lStage = stage;
    return STATUS_SUCCESS;
}

NTSTATUS CARD_MarkDeactivated(PTARGET_INFO record)
{
    return CARD_SetStage(record, CARD_STAGE_DEACTIVATED);
}

BOOLEAN CARD_IsQantorNfcDepIdm(const UCHAR* idm)
{
    return idm != nullptr && (idm[0] & 0x0F) == QANTOR_NFC_DEP_IDM_NIBBLE && idm[1] == QANTOR_NFC_DEP_IDM_BYTE1;
}

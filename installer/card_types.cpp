#include "installer/card_types.h"

#include <iterator>

namespace marlokinst
{

namespace
{

constexpr uint8_t kIso14443_3A = 1;
constexpr uint8_t kIso14443_4A = 2;
constexpr uint8_t kIso14443_3B = 3;
constexpr uint8_t kIso14443_4B = 4;
constexpr uint8_t kPicoPass = 5;
constexpr uint8_t kIso18092 = 6;

} // namespace

// 0xCB stands twice; a lookup finds the first row.
const CardTypeRow kCardTypes[] = {
    {0x01, kIso14443_3A, "Mifare 1K"},
    {0x02, kIso14443_3A, "Mifare 4K"},
    {0x03, kIso14443_3A, "Mifare Mini"},
    {0x04, kIso14443_3A, "Mifare Ultra Light(C)"},
    {0x05, kIso14443_3A, "Mifare Plus 2K SL2"},
    {0x06, kIso14443_3A, "Mifare Plus 4K SL2"},
    {0x40, kIso14443_3A, "NFC Type 1 Tag"},
    {0x41, kIso14443_3A, "Jewel(96bytes)"},
    {0x42, kIso14443_3A, "Topaz(96bytes)"},
    {0x43, kIso14443_3A, "Jewel(512bytes)"},
    {0x44, kIso14443_3A, "Topaz(512bytes)"},
    {0xA0, kIso14443_4A, "Mifare Plus SL 0/3"},
    {0xA1, kIso14443_4A, "Mifare DesFire"},
    {0xB0, kIso14443_3B, "14443-3B Card"},
    {0xB4, kIso14443_4B, "14443-4B Card"},
    {0xC0, kPicoPass, "PicoPass"},
    {0xC1, kPicoPass, "PicoPass 2K"},
    {0xC2, kPicoPass, "PicoPass 2KS"},
    {0xC3, kPicoPass, "PicoPass 16K"},
    {0xC4, kPicoPass, "PicoPass 16Ks"},
    {0xC5, kPicoPass, "PicoPass 16K(8x2)"},
    {0xC6, kPicoPass, "PicoPass 16KS(8x2)"},
    {0xC7, kPicoPass, "PicoPass 32K (16+16)"},
    {0xC8, kPicoPass, "PicoPass 32KS (16+16)"},
    {0xC9, kPicoPass, "PicoPass 32K(16+8x2)"},
    {0xCA, kPicoPass, "PicoPass 32KS(16+8x2)"},
    {0xCB, kPicoPass, "PicoPass 32KS(8x2+16)"},
    {0xCB, kPicoPass, "PicoPass 32K(8x2+16)"},
    {0xCC, kPicoPass, "PicoPass 32KS(8x2+16)"},
    {0xCD, kPicoPass, "PicoPass 32K (8x2+8x2)"},
    {0xCE, kPicoPass, "PicoPass 32KS(8x2+8x2) "},
    {0xF0, kIso18092, "Qantor"},
    {0xF1, kIso18092, "Qantor Tarn Card"},
    {CARD_TABLE_END, CARD_TABLE_END, ""},
};
const size_t kCardTypeCount = std::size(kCardTypes);

const CardCategoryRow kCardCategories[] = {
    {kIso14443_3A, "ISO/IEC 14443-3A"},
    {kIso14443_4A, "ISO/IEC 14443-4A"},
    {kIso14443_3B, "ISO/IEC 14443-3B"},
    {kIso14443_4B, "ISO/IEC 14443-4B"},
    {kPicoPass, "PicoPass"},
    {kIso18092, "ISO/IEC 18092"},
    {CARD_TABLE_END, ""},
};
const size_t kCardCategoryCount = std::size(kCardCategories);

bool GetCardTypeName(uint32_t code, CardTypeRow* type, CardCategoryRow* category)
{
    if (category == nullptr)
        return false;
    const uint8_t wanted = uint8_t(code);
    const CardTypeRow* row = kCardTypes;
    while (row->code != wanted && row->code != CARD_TABLE_END)
        ++row;
    if (type != nullptr)
        *type = *row;
    const CardCategoryRow* group = kCardCategories;
    while (group->code != row->category && group->code != CARD_TABLE_END)
        ++group;
    *category = *group;
    return true;
}

} // namespace marlokinst

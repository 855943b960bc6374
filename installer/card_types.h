// The card types a USB reader can report and their categories, as fixed-width rows: 66 bytes for a card type
// (code, category, a zero-padded name of 64 bytes), 65 for a category (code, name). Each table ends with a row of
// code 0xFF and an empty name, which also answers a code that no row holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marlokinst
{

constexpr uint8_t CARD_TABLE_END = 0xFF;
constexpr uint32_t CARD_TYPE_NONE = 0xFF;
constexpr size_t CARD_NAME_BYTES = 64;

#pragma pack(push, 1)
struct CardTypeRow
{
    uint8_t code;
    uint8_t category;
    char name[CARD_NAME_BYTES];
};

struct CardCategoryRow
{
    uint8_t code;
    char name[CARD_NAME_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(CardTypeRow) == 66 && sizeof(CardCategoryRow) == 65);

// The rows as the tables hold them, the end rows included.
extern const CardTypeRow kCardTypes[];
extern const size_t kCardTypeCount;
extern const CardCategoryRow kCardCategories[];
extern const size_t kCardCategoryCount;

// The first card-type row of the code's low byte and the category row of its category, copied out. False (and
// nothing copied) when `category` is missing; `type` may be missing.
bool GetCardTypeName(uint32_t code, CardTypeRow* type, CardCategoryRow* category);

} // namespace marlokinst

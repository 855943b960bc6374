// The tick count on the machine's clock, and the little locale data the host keeps of the system language.
#include "um_internal.h"

#include "machine/os_config.h"

#include <cstring>

namespace
{

// Answers language queries from a small fixed table and derives the tick counts from the machine's
// clock. A locale is first turned into a table row by FindLanguage, with the default locales
// replaced by the configured system language, and GetLocaleInfoA then copies one string of that
// row.
struct LanguageInfo
{
    LANGID language;
    const char* iso639;
    const char* iso3166;
    const char* englishName;
};

// The languages the host knows, by primary and sublanguage.
constexpr LanguageInfo kLanguages[] = {
    {0x0409, "en", "US", "English"},  {0x0809, "en", "GB", "English"}, {0x0411, "ja", "JP", "Japanese"},
    {0x0407, "de", "DE", "German"},   {0x040C, "fr", "FR", "French"},  {0x0410, "it", "IT", "Italian"},
    {0x0C0A, "es", "ES", "Spanish"},  {0x0804, "zh", "CN", "Chinese"}, {0x0412, "ko", "KR", "Korean"},
    {0x0413, "nl", "NL", "Dutch"},    {0x0416, "pt", "BR", "Portuguese"},
};

const LanguageInfo* FindLanguage(LCID locale)
{
    if (locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT)
        locale = MAKELCID(machine::GetSystemDefaultLanguage(), SORT_DEFAULT);
    // The upper 16 bits hold the sort order, and only the default one is known: 0x00010407 is
    // refused although 0x0407 is in the table.
    if ((locale >> 16) != SORT_DEFAULT)
        return nullptr;
    for (const LanguageInfo& info : kLanguages)
        if (info.language == LANGIDFROMLCID(locale))
            return &info;
    return nullptr;
}

} // namespace

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; compare ticks by
    // unsigned subtraction.
    return DWORD(GetTickCount64());
}

ULONGLONG GetTickCount64()
{
    // The clock counts units of 100 nanoseconds, 10000 to the millisecond: 25000000 units give
    // 2500.
    return ULONGLONG(machine::Now() / 10000);
}

LANGID GetUserDefaultLangID()
{
    return machine::GetSystemDefaultLanguage();
}

LCID GetSystemDefaultLCID()
{
    return MAKELCID(machine::GetSystemDefaultLanguage(), SORT_DEFAULT);
}

int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData)
{
    const LanguageInfo* info = FindLanguage(Locale);
    if (info == nullptr || cchData < 0 || (cchData > 0 && lpLCData == nullptr))
        return int(um::Fail(ERROR_INVALID_PARAMETER));
    const char* text = nullptr;
    switch (LCType)
    {
        case LOCALE_SISO639LANGNAME: text = info->iso639; break;
        case LOCALE_SISO3166CTRYNAME: text = info->iso3166; break;
        case LOCALE_SENGLANGUAGE: text = info->englishName; break;
        default: return int(um::Fail(ERROR_INVALID_FLAGS));
    }
    // The size includes the terminating zero, so "US" needs 3. A cchData of 0 returns that 3
    // without touching the buffer, and a cchData of 2 fails with nothing written.
    const int needed = int(std::strlen(text)) + 1;
    if (cchData == 0)
        return needed;
    if (cchData < needed)
        return int(um::Fail(ERROR_INSUFFICIENT_BUFFER));
    std::memcpy(lpLCData, text, size_t(needed));
    return needed;
}

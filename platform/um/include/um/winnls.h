// Languages and locales. The machine has one system default language (a setting of the host, English (United
// States) unless a test or host program sets another); the locale data the host knows is a small table.
#pragma once

#include "um/windef.h"

EXTERN_C_START

typedef WORD LANGID;
typedef DWORD LCID;
typedef DWORD LCTYPE;

#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))
#define PRIMARYLANGID(langid)    ((WORD)(langid)&0x3ff)
#define SUBLANGID(langid)        ((WORD)(langid) >> 10)
#define SORT_DEFAULT             0x0
#define MAKELCID(langid, sortid) ((DWORD)((((DWORD)((WORD)(sortid))) << 16) | ((DWORD)((WORD)(langid)))))
#define LANGIDFROMLCID(lcid)     ((WORD)(lcid))

#define LANG_NEUTRAL        0x00
#define SUBLANG_DEFAULT     0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)
#define LANG_USER_DEFAULT   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
#define LOCALE_SYSTEM_DEFAULT MAKELCID(LANG_SYSTEM_DEFAULT, SORT_DEFAULT)
#define LOCALE_USER_DEFAULT   MAKELCID(LANG_USER_DEFAULT, SORT_DEFAULT)

#define LOCALE_SENGLANGUAGE     0x00001001
#define LOCALE_SISO639LANGNAME  0x00000059
#define LOCALE_SISO3166CTRYNAME 0x0000005A

LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();
LCID GetSystemDefaultLCID();
// The text of one item of a locale, with its terminating zero, in a buffer of cchData characters; cchData 0 asks
// for the size. 0 on failure: ERROR_INSUFFICIENT_BUFFER when it does not fit, ERROR_INVALID_PARAMETER for a locale
// the host does not know, ERROR_INVALID_FLAGS for an item it does not know.
int GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData);

// The language of the user interface, which the resource loader follows (a setting of the host like the system
// default language; boot default 0x0409).
LANGID GetUserDefaultUILanguage();
// The ANSI code page of the system: 932 when the system default language is Japanese, else 1252 (the host keeps
// 1252 as Latin-1). Every A function converts its 8-bit text through it.
UINT GetACP();

EXTERN_C_END

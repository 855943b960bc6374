// Languages. The machine has one system default language (machine/os_config.h, English (United States) unless a
// test or host program sets another).
#pragma once

#include "um/windef.h"

typedef WORD LANGID;

#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))
#define PRIMARYLANGID(langid)    ((WORD)(langid)&0x3ff)
#define SUBLANGID(langid)        ((WORD)(langid) >> 10)

LANGID GetSystemDefaultLangID();

// The generic verification action of the software publisher's trust provider: Authenticode.
#pragma once

#include "wintrust.h"

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
#define WINTRUST_ACTION_GENERIC_VERIFY_V2                                                                         \
    {                                                                                                              \
        0xaac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x0, 0xc0, 0x4f, 0xc2, 0x95, 0xee }                               \
    }

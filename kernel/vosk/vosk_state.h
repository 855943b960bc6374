// The VOSK peer link's region of the device context: the session log's lock, the link's timer and the defaults
// set before the first connect after each start-up. A record only: the device context embeds it.
#pragma once

#include <ntddk.h>

typedef struct _VOSK_STATE
{
    FAST_MUTEX voskLogMutex;
    KTIMER voskTimer;
    UCHAR voskDefaultsSet;
    ULONG voskDefaultValue;
} VOSK_STATE, *PVOSK_STATE;

#include "vosk/vosk_log.h"

VOID VOSK_LogFrame(PCLIENT_RECORD owner, ULONG category, const UCHAR* bytes, ULONG length)
{
    static_cast<void>(owner);
    static_cast<void>(category);
    static_cast<void>(bytes);
    static_cast<void>(length);
}

VOID VOSK_LogDiscardedFrame(PCLIENT_RECORD owner)
{
    static_cast<void>(owner);
}

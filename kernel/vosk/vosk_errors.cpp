#include "vosk/vosk_codes.h"

INT VOSK_SetError(PCLIENT_RECORD owner, INT code)
{
    if (code == VOSK_OK || owner == nullptr || owner->voskLogMark != 0)
        return code;
    if (InterlockedCompareExchange(&owner->voskError, 0, 0) == VOSK_ERR_RF)
        return code;
    InterlockedExchange(&owner->voskError, code);
    return code;
}

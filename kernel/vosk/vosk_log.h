// What the link's lower layers write into the session log of a link's owner: every chip frame written (FCMD) and
// read (FRES), and frames the transporter discards (WARNING). The log itself (its ring, categories, time prefix
// and text forms) comes with the session layer; until then these lines go nowhere.
#pragma once

#include "core/client_record.h"

#define VOSK_LOG_FCMD    0x0200u
#define VOSK_LOG_FRES    0x0400u
#define VOSK_LOG_ERROR   0x0800u
#define VOSK_LOG_WARNING 0x1000u

VOID VOSK_LogFrame(PCLIENT_RECORD owner, ULONG category, const UCHAR* bytes, ULONG length);
VOID VOSK_LogDiscardedFrame(PCLIENT_RECORD owner);

// The VOSK session log: each client can keep an in-memory text log of its VOSK activity, a ring of
// VOSK_LOG_SIZE bytes that the application sets up with a category mask, reads and frees through the driver's
// private I/O controls. Every layer of the library writes lines into the log of a session's owner: API calls and
// returns, state changes, messages sent and received, waits, chip frames and failures.
//
// A line is the time prefix, the text and "\n"; each piece is written only when its category is in the owner's
// mask, and a piece is cut at VOSK_LOG_PIECE_SIZE - 1 bytes before it reaches the ring. Texts are bytes in code
// page 932. A full log keeps its oldest text until it is read. The device's own client never logs.
//
// Writers of any thread hold the device's log mutex for a whole line, so lines of different sessions never
// interleave. Setting up and freeing a log take the device mutex and hold the log mutex while the storage is
// replaced; the reader takes the log mutex as well, so no reader or writer ever touches freed storage.
#pragma once

#include "core/client_record.h"
#include "core/device_context.h"

#define VOSK_LOG_SIZE       102400u
#define VOSK_LOG_PIECE_SIZE 512u

// Categories.
#define VOSK_LOG_CALL      0x0001u
#define VOSK_LOG_RETURN    0x0002u
#define VOSK_LOG_SEND      0x0004u
#define VOSK_LOG_RECV      0x0008u
#define VOSK_LOG_SWAIT_IVA 0x0010u
#define VOSK_LOG_SWAIT_IVB 0x0020u
#define VOSK_LOG_RWAIT_TOB 0x0040u
#define VOSK_LOG_RWAIT     0x0080u
#define VOSK_LOG_STATE     0x0100u
#define VOSK_LOG_FCMD      0x0200u
#define VOSK_LOG_FRES      0x0400u
#define VOSK_LOG_ERROR     0x0800u
#define VOSK_LOG_WARNING   0x1000u

VOID VOSK_SetupLog(PCLIENT_RECORD client, ULONG mask);
VOID VOSK_FreeLog(PCLIENT_RECORD client);
// Up to n bytes of text; count 0 when there is no log. Always 0.
INT VOSK_ReadLog(PCLIENT_RECORD client, PUCHAR buffer, ULONG n, PULONG count);

VOID VOSK_LogLock(PCLIENT_RECORD owner);
VOID VOSK_LogUnlock(PCLIENT_RECORD owner);
VOID VOSK_LogTimePrefix(PCLIENT_RECORD owner, ULONG category);
// One piece of a line, formatted as RtlStringCbPrintfA does.
VOID VOSK_LogPrint(PCLIENT_RECORD owner, ULONG category, const char* format, ...);
// A whole line: the prefix, the text and "\n", under the log mutex.
VOID VOSK_LogLine(PCLIENT_RECORD owner, ULONG category, const char* format, ...);

// Lines of the library's layers.
VOID VOSK_LogState(PCLIENT_RECORD owner, LONG state);
// A SEND or RECV line of a link message.
VOID VOSK_LogMessage(PCLIENT_RECORD owner, BOOLEAN sent, const UCHAR* message, ULONG length);
// The ERROR line of a code; waitMs is the wait that ran out, for a time-out.
VOID VOSK_LogError(PCLIENT_RECORD owner, INT code, ULONG waitMs);
VOID VOSK_LogSendInterval(PCLIENT_RECORD owner, ULONG ms);
VOID VOSK_LogTurnWait(PCLIENT_RECORD owner, BOOLEAN withTdi, ULONG ms);
VOID VOSK_LogReceiveTimeout(PCLIENT_RECORD owner, BOOLEAN withTdi, ULONG fixedMs, ULONG randomMs);
VOID VOSK_LogFixedWait(PCLIENT_RECORD owner, ULONG ms);
VOID VOSK_LogFrame(PCLIENT_RECORD owner, ULONG category, const UCHAR* bytes, ULONG length);
VOID VOSK_LogDiscardedFrame(PCLIENT_RECORD owner);

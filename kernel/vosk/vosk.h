// The VOSK peer link library as the driver core calls it: session life, the driver-side wrappers of the link's
// I/O controls and the link's registry settings.
//
// The wrappers never return a library code: a code latched in the client record makes the request fail with
// STATUS_PIPE_DISCONNECTED, and the application reads the code with the get-last-error I/O control. A request
// that uses the client's session holds it by reference while it is inside; closing the session (a reset of the
// client, a later connect, the handle's release) ends those requests and waits for them to leave.
#pragma once

#include "core/device_context.h"
#include "vosk/vosk_codes.h"

struct _VOSK_SESSION;
typedef struct _VOSK_SESSION VOSK_SESSION, *PVOSK_SESSION;

#define VOSK_CONNECT_BLOCK_SIZE 49u
#define VOSK_EVENT_BLOCK_SIZE   10u

#define VOSK_SPEED_DEFAULT 1u
#define VOSK_SPEED_MAX     2u

// "1180"/"1181" bit that switches the link off.
#define VOSK_OPTION_OFF 0x20u

INT VOSK_Close(PVOSK_SESSION session);
INT VOSK_Cancel(PVOSK_SESSION session);
VOID VOSK_CancelAll(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
BOOLEAN VOSK_IsThreadRunning(PVOSK_SESSION session);

// "VoskSpeed0"/"VoskSpeed1" by reader kind: 1 or 2; missing or above 2 gives 1.
ULONG VOSK_ReadSpeedSetting(PDEVICE_CONTEXT device);
// "1180"/"1181" by reader kind into voskOff. Always succeeds.
NTSTATUS VOSK_ReadOptionFlag(PDEVICE_CONTEXT device);

NTSTATUS VOSK_DrvOpen(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG speed);
NTSTATUS VOSK_DrvConnect(PDEVICE_CONTEXT device, PUCHAR connectBlock, PCLIENT_RECORD client);
// The peer polling of the connect; it also chooses the client's transmission type.
NTSTATUS VOSK_DrvSetChipParameters(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS VOSK_DrvRecv(PDEVICE_CONTEXT device, PUCHAR buffer, ULONG length, PULONG bytes, PCLIENT_RECORD client);
NTSTATUS VOSK_DrvSend(PDEVICE_CONTEXT device, const UCHAR* buffer, ULONG length, PULONG bytes, PCLIENT_RECORD client);
NTSTATUS VOSK_DrvShutdown(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG flag);
NTSTATUS VOSK_DrvWaitEvent(PDEVICE_CONTEXT device, PUCHAR eventBlock, PCLIENT_RECORD client);
NTSTATUS VOSK_DrvSetupLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client, ULONG categoryMask);
NTSTATUS VOSK_DrvFreeLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client);
NTSTATUS VOSK_DrvReadLog(PDEVICE_CONTEXT device, PCLIENT_RECORD client, PUCHAR buffer, ULONG length, PULONG bytes);

// The link state of the running VOSK client's session; 0 when none runs.
ULONG VOSK_GetActiveState(PDEVICE_CONTEXT device);
// Low byte non-zero: the client's session reports a connection.
ULONG VOSK_GetClientState(PCLIENT_RECORD client);
// Releases the storage of a client's log ring buffer (the record at the start of its client record).
VOID VOSK_FreeRingBuffer(PVOID ring);

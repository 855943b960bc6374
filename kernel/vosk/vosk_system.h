// The VOSK library's porting layer: the byte ring that carries a session's send and receive data and a client's
// session log, the system services the library uses (threads, the link timer, pool, ticks, a pseudo-random value)
// and the few calls a link makes into the driver core.
//
// Everything runs at passive level except the ring's locked sections, which run at dispatch level under the
// ring's spin lock and neither wait nor allocate; the ring's storage is therefore non-paged.
#pragma once

#include "core/client_record.h"
#include "vosk/vosk_ring.h"

#define VOSK_LINK_KEY_SIZE 8u
// OS_WaitTimer never waits longer than this for the link timer.
#define VOSK_TIMER_WAIT_LIMIT_MS 3000u


// Frees earlier storage and sets the ring up with room for capacity bytes; -102 when that cannot be allocated.
// The earlier storage is taken away under the ring's lock, so a reader or writer on another thread sees either
// the old ring or the new one. The lock itself is not initialised again: a thread may be spinning on it.
INT RING_Init(PCLIENT_RECORD owner, PVOSK_RING_BUFFER ring, ULONG capacity);
// Replaces the storage with capacity + 1 fresh bytes and empties the ring; -102 when the allocation fails or
// capacity + 1 would wrap. The ring is unchanged on failure.
INT RING_Allocate(PVOSK_RING_BUFFER ring, ULONG capacity);
// Frees the storage under the ring's lock; the ring is then empty and without storage.
VOID RING_Free(PVOSK_RING_BUFFER ring);
// 0 without storage. takeLock: under the ring's lock (a caller already inside a locked section passes FALSE).
ULONG RING_FreeSpace(PVOSK_RING_BUFFER ring, BOOLEAN takeLock);
ULONG RING_UsedSpace(PVOSK_RING_BUFFER ring, BOOLEAN takeLock);
// Copies up to n bytes out (as many as are held) and reports the number; always 0.
INT RING_Read(PVOSK_RING_BUFFER ring, PUCHAR buffer, ULONG n, PULONG count);
// Takes up to n bytes (as many as fit; the rest is dropped) and reports the number taken; always 0.
INT RING_Write(PVOSK_RING_BUFFER ring, const UCHAR* data, ULONG n, PULONG count);

// A system thread with all access whose thread object is referenced; null when it could not be started.
PVOID VOSK_StartThread(PKSTART_ROUTINE routine, PVOID context);
// Waits without a time-out for the thread to end and drops the reference.
VOID VOSK_WaitThread(PVOID thread);
[[noreturn]] VOID OS_ExitThread();

// The device's link timer (one per device: the connect I/O control admits one VOSK link at a time). A
// notification timer: once expired it stays signalled until it is set again. Nothing happens without an owner.
VOID OS_SetTimer(PCLIENT_RECORD owner, ULONG ms);
// Waits for the link timer for at most VOSK_TIMER_WAIT_LIMIT_MS and cancels it when that wait runs out.
VOID OS_WaitTimer(PCLIENT_RECORD owner);

// Zero-filled non-paged pool with the driver's tag.
PVOID OS_AllocPool(SIZE_T n);
VOID OS_FreePool(PVOID block);
// Milliseconds since system start, truncated to 32 bits. Elapsed-time tests of the library take a tick lower
// than their start tick as a wrap and end their wait.
ULONG OS_GetTickMs();
// A running 32-bit sum of tick counts: it only needs to vary.
ULONG OS_Random();
BOOLEAN OS_MemDiffers(const VOID* a, const VOID* b, SIZE_T n);

// Calls into the driver core, made with a session's owner.
// Copies the owner's client key into key and tells the lower driver that a link of that client starts.
VOID VOSK_NotifyLinkStart(PCLIENT_RECORD owner, UCHAR key[VOSK_LINK_KEY_SIZE]);
// Tells the lower driver that the link of the key's client ended.
VOID VOSK_NotifyLinkEnd(PCLIENT_RECORD owner, const UCHAR key[VOSK_LINK_KEY_SIZE]);
// Wakes the polling thread: the reader is free again.
VOID VOSK_SignalLinkEnd(PCLIENT_RECORD owner);
// The device's per-read time-out (ms): the transporter's wait for the chip's acknowledgement.
ULONG VOSK_GetReadTimeout(PCLIENT_RECORD owner);
// The device's link delay addition (µs), added to _ulTDb at open.
ULONG VOSK_GetDelayAddition(PCLIENT_RECORD owner);

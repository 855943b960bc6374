// The byte ring of the VOSK library, which carries a session's send and receive data and a client's session log.
// A record only, so that the client record can embed a log ring; its operations stand in vosk/vosk_system.h.
#pragma once

#include <ntddk.h>

struct _CLIENT_RECORD;

// A ring of bytes with one byte of its storage always unused, so that equal indexes mean empty. A zero-filled
// record is a valid empty ring without storage (its lock is a free one).
typedef struct _VOSK_RING_BUFFER
{
    struct _CLIENT_RECORD* owner; // not used by the ring itself
    KSPIN_LOCK lock;      // guards the indexes and the storage
    ULONG writeIndex;
    ULONG readIndex;
    PUCHAR storage; // capacity + 1 bytes; null while not set up
    ULONG size;     // capacity + 1
} VOSK_RING_BUFFER, *PVOSK_RING_BUFFER;

// The packet lists of a VOSK session: the sent list holds the batch being sent, so that any of its messages can be
// sent again; the received list collects the peer's batch in sequence order until it is complete.
//
// A list covers `window` sequence numbers from its base. Sequence numbers are 16-bit and wrap; every comparison is
// made relative to the base, so with base 0xFFF0 the sequence 0x0005 sorts after 0xFFFF. A message's sequence is
// the big-endian value at bytes [1..2] of its content. The nodes come from one pool allocated when the window is
// set: adding, replacing and clearing never allocate. A list is used by its session's link thread only.
#pragma once

#include "core/client_record.h"

#define PKTLIST_CONTENT_SIZE  300u
#define PKTLIST_SEQUENCE_SPAN 0x10000u

typedef struct _VOSK_LIST_NODE
{
    struct _VOSK_LIST_NODE* next;
    USHORT length;
    UCHAR content[PKTLIST_CONTENT_SIZE];
} VOSK_LIST_NODE, *PVOSK_LIST_NODE;

typedef struct _VOSK_NODE_POOL
{
    PVOSK_LIST_NODE nodes; // capacity nodes in one allocation; null for capacity 0
    PVOSK_LIST_NODE freeChain;
    PVOSK_LIST_NODE usedChain; // the list's messages in order
    PVOSK_LIST_NODE* tailLink; // where the next appended node is linked
    ULONG count;
    ULONG capacity;
} VOSK_NODE_POOL, *PVOSK_NODE_POOL;

typedef struct _VOSK_PACKET_LIST
{
    PCLIENT_RECORD owner; // for VOSK_SetError
    VOSK_NODE_POOL pool;
    USHORT window;
    USHORT base;
} VOSK_PACKET_LIST, *PVOSK_PACKET_LIST;

// The list operations, the only ones session code uses.
INT PKTLIST_Init(PCLIENT_RECORD owner, PVOSK_PACKET_LIST list, USHORT window);
// A pool of window nodes in place of the old one; -102 when it cannot be allocated. The base is kept.
INT PKTLIST_SetWindow(PVOSK_PACKET_LIST list, USHORT window);
VOID PKTLIST_Free(PVOSK_PACKET_LIST list);
BOOLEAN PKTLIST_InWindow(const VOSK_PACKET_LIST* list, USHORT sequence);
// Holds a copy of the message in sequence order; a message whose sequence is held already replaces it. -103
// (latched) outside the window, -101 for more than PKTLIST_CONTENT_SIZE bytes, -104 for a full pool.
INT PKTLIST_InsertOrdered(PVOSK_PACKET_LIST list, const UCHAR* message, USHORT length);
// Moves the base on by count (wrapping) and empties the list.
VOID PKTLIST_Advance(PVOSK_PACKET_LIST list, USHORT count);
// held: messages held; missing: sequences from the base to the last held one that are not held. -104 (latched)
// for an empty list.
INT PKTLIST_CountMissing(PVOSK_PACKET_LIST list, PUSHORT held, PUSHORT missing);
// The first sequence from the base that is not held (found 1), or found 0 and sequence 0 when every sequence up to
// the last held one is held. -104 (latched) for an empty list.
INT PKTLIST_FindFirstMissing(PVOSK_PACKET_LIST list, PUSHORT sequence, PUCHAR found);
// The held message of that sequence: its content stays in the list until the list changes.
VOID PKTLIST_FindBySequence(const VOSK_PACKET_LIST* list, USHORT sequence, const UCHAR** content, PUSHORT length,
                            PUCHAR found);
BOOLEAN PKTLIST_Contains(const VOSK_PACKET_LIST* list, USHORT sequence);
// -103 for a position at or beyond the count.
INT PKTLIST_GetAt(const VOSK_PACKET_LIST* list, ULONG position, const UCHAR** content, PUSHORT length);
ULONG PKTLIST_Count(const VOSK_PACKET_LIST* list);
const VOSK_LIST_NODE* PKTLIST_First(const VOSK_PACKET_LIST* list);
const VOSK_LIST_NODE* PKTLIST_Next(const VOSK_LIST_NODE* node);
USHORT PKTLIST_Base(const VOSK_PACKET_LIST* list);
USHORT PKTLIST_SequenceOf(const UCHAR* content);

// The node pool.
// Frees an earlier array and sets up n free nodes, node 0 first; -102 when they cannot be allocated.
INT NODEPOOL_Init(PVOSK_NODE_POOL pool, ULONG n);
// Every used node zero-filled and free again.
VOID NODEPOOL_Clear(PVOSK_NODE_POOL pool);
// -101 for more than PKTLIST_CONTENT_SIZE bytes, -104 when no node is free.
INT NODEPOOL_Append(PVOSK_NODE_POOL pool, const UCHAR* content, USHORT length);
// Linked in before the node at position; a position beyond the count appends. Failures as NODEPOOL_Append.
INT NODEPOOL_InsertAt(PVOSK_NODE_POOL pool, ULONG position, const UCHAR* content, USHORT length);
// -101 for more than PKTLIST_CONTENT_SIZE bytes, -103 for a position at or beyond the count.
INT NODEPOOL_ReplaceAt(PVOSK_NODE_POOL pool, ULONG position, const UCHAR* content, USHORT length);
// -103 for a position at or beyond the count.
INT NODEPOOL_GetAt(const VOSK_NODE_POOL* pool, ULONG position, PVOSK_LIST_NODE* node);
VOID NODEPOOL_Free(PVOSK_NODE_POOL pool);

/*
 * Keeps messages in a chain ordered by their distance from a moving base, on nodes drawn from one
 * fixed array. The pool functions move nodes between a free chain and a used chain and know
 * nothing of sequences; the list functions turn a sequence into an offset, decide where the
 * message belongs and call the pool by position. Gaps show where a message's offset differs from
 * its position. The list must be initialised before other calls, and setting the window or
 * advancing the base drops what is held.
 */
#include "vosk/vosk_packet_list.h"

#include "vosk/vosk_codes.h"
#include "vosk/vosk_system.h"

#include <string.h>

namespace
{

// A sequence taken relative to the base: its distance from the base, modulo the sequence span.
USHORT Offset(const VOSK_PACKET_LIST* list, USHORT sequence)
{
    // The cast brings the promoted difference back to 16 bits, which is what makes the wrap work:
    // base 0xFFF0 and sequence 0x0005 give 21, while a sequence one behind the base gives 0xFFFF.
    return static_cast<USHORT>(sequence - list->base);
}

USHORT NodeOffset(const VOSK_PACKET_LIST* list, const VOSK_LIST_NODE* node)
{
    return Offset(list, PKTLIST_SequenceOf(node->content));
}

// Tests neither the free chain nor the length, so CheckRoom must have passed first. The node comes
// back counted but not yet linked; the caller has to link it at once to keep count equal to the
// chain's length.
PVOSK_LIST_NODE TakeFreeNode(PVOSK_NODE_POOL pool, const UCHAR* content, USHORT length)
{
    PVOSK_LIST_NODE node = pool->freeChain;
    pool->freeChain = node->next;
    node->next = nullptr;
    node->length = length;
    memcpy(node->content, content, length);
    ++pool->count;
    return node;
}

INT CheckRoom(const VOSK_NODE_POOL* pool, USHORT length)
{
    if (length > PKTLIST_CONTENT_SIZE)
        return VOSK_ERR_ARGUMENT;
    return pool->freeChain == nullptr ? VOSK_ERR_STATE : VOSK_OK;
}

// Walks from the head, because tailLink addresses a link field and not the node around it. Null
// for an empty chain.
PVOSK_LIST_NODE LastNode(const VOSK_NODE_POOL* pool)
{
    PVOSK_LIST_NODE node = pool->usedChain;
    while (node != nullptr && node->next != nullptr)
        node = node->next;
    return node;
}

} // namespace

INT NODEPOOL_Init(PVOSK_NODE_POOL pool, ULONG n)
{
    OS_FreePool(pool->nodes);
    memset(pool, 0, sizeof(*pool));
    // In an empty pool the tail link is the head pointer itself, so the first append needs no
    // special case. It also means the pool structure must not be moved or copied once set up.
    pool->tailLink = &pool->usedChain;
    if (n == 0)
        return VOSK_OK;
    pool->nodes = static_cast<PVOSK_LIST_NODE>(OS_AllocPool(SIZE_T{n} * sizeof(VOSK_LIST_NODE)));
    // After a failed allocation the free chain is null and capacity 0, so later appends return
    // VOSK_ERR_STATE.
    if (pool->nodes == nullptr)
        return VOSK_ERR_NO_MEMORY;
    pool->capacity = n;
    for (ULONG i = 0; i + 1 < n; ++i)
        pool->nodes[i].next = &pool->nodes[i + 1];
    pool->freeChain = &pool->nodes[0];
    return VOSK_OK;
}

VOID NODEPOOL_Clear(PVOSK_NODE_POOL pool)
{
    while (pool->usedChain != nullptr)
    {
        PVOSK_LIST_NODE node = pool->usedChain;
        pool->usedChain = node->next;
        // The zero-fill wipes the node's link as well, so the head has to be moved on before it.
        memset(node, 0, sizeof(*node));
        node->next = pool->freeChain;
        pool->freeChain = node;
    }
    pool->count = 0;
    pool->tailLink = &pool->usedChain;
}

INT NODEPOOL_Append(PVOSK_NODE_POOL pool, const UCHAR* content, USHORT length)
{
    const INT room = CheckRoom(pool, length);
    if (room != VOSK_OK)
        return room;
    PVOSK_LIST_NODE node = TakeFreeNode(pool, content, length);
    *pool->tailLink = node;
    pool->tailLink = &node->next;
    return VOSK_OK;
}

INT NODEPOOL_InsertAt(PVOSK_NODE_POOL pool, ULONG position, const UCHAR* content, USHORT length)
{
    if (position >= pool->count)
        return NODEPOOL_Append(pool, content, length);
    const INT room = CheckRoom(pool, length);
    if (room != VOSK_OK)
        return room;
    // Walks links instead of nodes, so inserting before the first message works like any other
    // position.
    PVOSK_LIST_NODE* link = &pool->usedChain;
    for (ULONG i = 0; i < position; ++i)
        link = &(*link)->next;
    PVOSK_LIST_NODE node = TakeFreeNode(pool, content, length);
    // The new node goes before an existing one and never becomes the last, so tailLink stays
    // valid.
    node->next = *link;
    *link = node;
    return VOSK_OK;
}

INT NODEPOOL_GetAt(const VOSK_NODE_POOL* pool, ULONG position, PVOSK_LIST_NODE* node)
{
    if (position >= pool->count)
        return VOSK_ERR_DOES_NOT_FIT;
    PVOSK_LIST_NODE at = pool->usedChain;
    for (ULONG i = 0; i < position; ++i)
        at = at->next;
    *node = at;
    return VOSK_OK;
}

INT NODEPOOL_ReplaceAt(PVOSK_NODE_POOL pool, ULONG position, const UCHAR* content, USHORT length)
{
    if (length > PKTLIST_CONTENT_SIZE)
        return VOSK_ERR_ARGUMENT;
    PVOSK_LIST_NODE node = nullptr;
    const INT found = NODEPOOL_GetAt(pool, position, &node);
    if (found != VOSK_OK)
        return found;
    // Overwrites in place: links, count and position stay. After a shorter message the old bytes
    // remain beyond the new length.
    memcpy(node->content, content, length);
    node->length = length;
    return VOSK_OK;
}

VOID NODEPOOL_Free(PVOSK_NODE_POOL pool)
{
    OS_FreePool(pool->nodes);
    memset(pool, 0, sizeof(*pool));
}

USHORT PKTLIST_SequenceOf(const UCHAR* content)
{
    return static_cast<USHORT>(content[1] << 8 | content[2]);
}

INT PKTLIST_Init(PCLIENT_RECORD owner, PVOSK_PACKET_LIST list, USHORT window)
{
    // Cleared first, so that NODEPOOL_Init is not handed an uninitialised array pointer to free.
    memset(list, 0, sizeof(*list));
    list->owner = owner;
    return PKTLIST_SetWindow(list, window);
}

INT PKTLIST_SetWindow(PVOSK_PACKET_LIST list, USHORT window)
{
    // The pool gets as many nodes as the window has sequences. As a held sequence is replaced and
    // not added again, each sequence in the window can find a node.
    list->window = window;
    return NODEPOOL_Init(&list->pool, window);
}

VOID PKTLIST_Free(PVOSK_PACKET_LIST list)
{
    NODEPOOL_Free(&list->pool);
}

BOOLEAN PKTLIST_InWindow(const VOSK_PACKET_LIST* list, USHORT sequence)
{
    return Offset(list, sequence) < list->window;
}

INT PKTLIST_InsertOrdered(PVOSK_PACKET_LIST list, const UCHAR* message, USHORT length)
{
    // A message too short to carry its sequence is not one the link layer hands on.
    if (length < 3)
        return VOSK_ERR_ARGUMENT;
    const USHORT sequence = PKTLIST_SequenceOf(message);
    if (!PKTLIST_InWindow(list, sequence))
        return VOSK_SetError(list->owner, VOSK_ERR_DOES_NOT_FIT);
    const USHORT at = Offset(list, sequence);
    // Messages arriving in order are settled by this comparison with the last one; the walk below
    // serves late and repeated messages.
    const PVOSK_LIST_NODE last = LastNode(&list->pool);
    if (last == nullptr || at > NodeOffset(list, last))
        return NODEPOOL_Append(&list->pool, message, length);
    ULONG position = 0;
    for (const VOSK_LIST_NODE* node = list->pool.usedChain; node != nullptr; node = node->next, ++position)
    {
        const USHORT held = NodeOffset(list, node);
        if (held == at)
            return NODEPOOL_ReplaceAt(&list->pool, position, message, length);
        // The first held message with a larger offset marks the place. With base 100 and 100 and
        // 102 held, 101 has offset 1, passes offset 0 and goes in at position 1, before offset 2.
        if (held > at)
            return NODEPOOL_InsertAt(&list->pool, position, message, length);
    }
    return NODEPOOL_Append(&list->pool, message, length);
}

VOID PKTLIST_Advance(PVOSK_PACKET_LIST list, USHORT count)
{
    list->base = static_cast<USHORT>(list->base + count);
    // Everything held goes, even a message whose sequence would still lie in the window after the
    // move.
    NODEPOOL_Clear(&list->pool);
}

INT PKTLIST_CountMissing(PVOSK_PACKET_LIST list, PUSHORT held, PUSHORT missing)
{
    const PVOSK_LIST_NODE last = LastNode(&list->pool);
    if (last == nullptr)
        return VOSK_SetError(list->owner, VOSK_ERR_STATE);
    // With base 10 and 10, 12 and 13 held, the last offset is 3 and the span 4, so 3 are held and
    // 1 is missing. Sequences after the last held one are not counted.
    const ULONG span = ULONG{NodeOffset(list, last)} + 1;
    *held = static_cast<USHORT>(list->pool.count);
    *missing = static_cast<USHORT>(span - list->pool.count);
    return VOSK_OK;
}

// Offsets rise without duplicates, so the first node whose offset differs from its position marks
// the gap. With base 10 and 10 and 12 held, the second node has offset 2 where 1 is expected,
// giving 11. Because of the wrap 0 can be a missing sequence too, so callers must go by found.
INT PKTLIST_FindFirstMissing(PVOSK_PACKET_LIST list, PUSHORT sequence, PUCHAR found)
{
    if (list->pool.usedChain == nullptr)
        return VOSK_SetError(list->owner, VOSK_ERR_STATE);
    USHORT expected = 0;
    for (const VOSK_LIST_NODE* node = list->pool.usedChain; node != nullptr; node = node->next, ++expected)
    {
        if (NodeOffset(list, node) != expected)
        {
            *sequence = static_cast<USHORT>(list->base + expected);
            *found = 1;
            return VOSK_OK;
        }
    }
    *sequence = 0;
    *found = 0;
    return VOSK_OK;
}

VOID PKTLIST_FindBySequence(const VOSK_PACKET_LIST* list, USHORT sequence, const UCHAR** content, PUSHORT length,
                            PUCHAR found)
{
    *found = 0;
    if (!PKTLIST_InWindow(list, sequence) || list->pool.usedChain == nullptr)
        return;
    PVOSK_LIST_NODE node = nullptr;
    // In a batch without gaps the message sits at its offset from the base.
    if (NODEPOOL_GetAt(&list->pool, Offset(list, sequence), &node) != VOSK_OK ||
        PKTLIST_SequenceOf(node->content) != sequence)
    {
        // A gap before the message puts it at a lower position than its offset, so the whole chain
        // is searched.
        node = list->pool.usedChain;
        while (node != nullptr && PKTLIST_SequenceOf(node->content) != sequence)
            node = node->next;
    }
    if (node == nullptr)
        return;
    *content = node->content;
    *length = node->length;
    *found = 1;
}

BOOLEAN PKTLIST_Contains(const VOSK_PACKET_LIST* list, USHORT sequence)
{
    for (const VOSK_LIST_NODE* node = list->pool.usedChain; node != nullptr; node = node->next)
    {
        if (PKTLIST_SequenceOf(node->content) == sequence)
            return TRUE;
    }
    return FALSE;
}

INT PKTLIST_GetAt(const VOSK_PACKET_LIST* list, ULONG position, const UCHAR** content, PUSHORT length)
{
    PVOSK_LIST_NODE node = nullptr;
    // The content handed out points into the node, so it must not be used after the list is
    // cleared, freed or given another window.
    const INT found = NODEPOOL_GetAt(&list->pool, position, &node);
    if (found != VOSK_OK)
        return found;
    *content = node->content;
    *length = node->length;
    return VOSK_OK;
}

ULONG PKTLIST_Count(const VOSK_PACKET_LIST* list)
{
    return list->pool.count;
}

const VOSK_LIST_NODE* PKTLIST_First(const VOSK_PACKET_LIST* list)
{
    return list->pool.usedChain;
}

const VOSK_LIST_NODE* PKTLIST_Next(const VOSK_LIST_NODE* node)
{
    return node->next;
}

USHORT PKTLIST_Base(const VOSK_PACKET_LIST* list)
{
    return list->base;
}

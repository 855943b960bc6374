// What the storage-card and card-command pseudo-APDUs share: the kinds of card they tell apart, the SAM's routes by
// its capability bits, the Qantor node lists of SELECT FILE and the card-activity stamp after a card command.
#pragma once

#include "pcsc/pcsc_apdu.h"

#include "card/card_qantor_commands.h"

// The kinds of card the storage-card instructions tell apart, by the current card's subtype.
typedef enum _PCSC_CARD_KIND
{
    PCSC_KIND_OTHER = 0,
    PCSC_KIND_MIFARE_CLASSIC, // 01 to 03
    PCSC_KIND_ULTRALIGHT,     // 04, 05
    PCSC_KIND_MIFARE_PLUS,    // 06 to 09, security levels 1 and 2
    PCSC_KIND_TYPE1,          // 40 to 4F
    PCSC_KIND_TYPE_B,         // B0 to BF
    PCSC_KIND_PICOPASS,       // C0 to DF
    PCSC_KIND_QANTOR,         // F0 to FF
} PCSC_CARD_KIND;

PCSC_CARD_KIND PCSC_GetCardKind(const TARGET_INFO* card);
// Mifare Classic and Mifare Plus: the cards that authenticate sectors with a key.
BOOLEAN PCSC_IsMifareAuthenticatedKind(const TARGET_INFO* card);

// The SAM is ready and its capability word gives it this card's storage commands (Picopass by bit 4, the Mifare
// authenticated kinds by bit 5).
BOOLEAN PCSC_SamTakesCard(PDEVICE_CONTEXT device, const TARGET_INFO* card);
// The command to the SAM: its answer becomes the reply as it came, and the dispatcher passes it on without a
// status word of its own. The activity stamp is renewed when the exchange succeeded.
PCSC_RESULT PCSC_SendToSam(PDEVICE_CONTEXT device, const UCHAR* command, ULONG length, PUCHAR reply, ULONG replySize,
                           PULONG replyLength);

inline ULONG PCSC_MinLength(ULONG a, ULONG b)
{
    return a < b ? a : b;
}

// A card command's NTSTATUS as a handler's result: 90 00 for success, else the failure for the dispatcher to map.
inline PCSC_RESULT PCSC_ResultOf(NTSTATUS status)
{
    return NT_SUCCESS(status) ? PCSC_OK : PCSC_RESULT(status);
}

// A card command succeeded: renews the card-activity stamp and gives result.
PCSC_RESULT PCSC_CardDone(PDEVICE_CONTEXT device, PCSC_RESULT result);
// A Mifare command failed: its 4-bit answer as a status word (never success for a failed command).
PCSC_RESULT PCSC_MifareFailure(UCHAR acknowledgement);

// ---- Qantor node lists ----

// The node-code size of the card: 2 or 4 bytes.
ULONG PCSC_QantorNodeSize(const TARGET_INFO* card);
// Lc for count codes: while the size is not fixed, 2 or 4 bytes per code, which sets the size; while it is fixed,
// exactly that size per code. FALSE for any other length (the size is then left as it was).
BOOLEAN PCSC_QantorTakeNodeLength(PTARGET_INFO card, ULONG count, ULONG length);
// Empties both node lists.
VOID PCSC_QantorClearNodeLists(PTARGET_INFO card);

// The service list a read (or a write) uses: SELECT FILE's, or without one the card's default service for a Type 3
// tag and the Qantor Senn and Bexa cards (000B to read, 0009 to write); count 0 when there is neither.
typedef struct _PCSC_QANTOR_SERVICES
{
    ULONG count;
    const UCHAR* codes;
    UCHAR defaultCode[2]; // as the card takes it, least significant byte first
} PCSC_QANTOR_SERVICES;
VOID PCSC_QantorServicesFor(const TARGET_INFO* card, BOOLEAN write, PCSC_QANTOR_SERVICES* services);

// The blocks of a Qantor read or write: the application's list (P1 bit 7) or consecutive blocks from P2 with the
// service index and access mode of P1.
typedef struct _PCSC_QANTOR_BLOCKS
{
    ULONG count;
    const UCHAR* list;
    ULONG listLength;
    UCHAR built[3 * QANTOR_BLOCK_LIST_MAX];
} PCSC_QANTOR_BLOCKS;
// FALSE when more blocks are asked for than one command carries.
BOOLEAN PCSC_QantorBuildBlocks(UCHAR p1, UCHAR firstBlock, ULONG count, PCSC_QANTOR_BLOCKS* blocks);

// The proximity device's operations inside the proximity side: entry lookups, the message queues, the reports of
// transmissions and the completion of held requests. The NDEF layer, the tag and peer events and the peer-to-peer
// binding call them; the driver core's part is in proximity.h.
//
// As there: a lock argument TRUE takes the device mutex inside, FALSE means that the caller holds it.
#pragma once

#include "proximity/proximity.h"

// Queued messages older than this are dropped when a request looks at the queue.
#define NFP_MESSAGE_LIFETIME_100NS 200000000ull // 20 s
#define NFP_TRANSFER_KILOBYTES     50u          // IOCTL_NFP_GET_KILO_BYTES_PER_SECOND
// The first word of every completed subscription request.
#define NFP_SUBSCRIBED_PREFIX      255u
#define NFP_SUBSCRIBED_PREFIX_SIZE 4u

// "991", the proximity feature word.
#define NFP_FEATURE_TEXT_8BIT       0x80000000u // text payloads and decoded URIs in 8-bit characters
#define NFP_FEATURE_CHUNKED_RECORDS 0x40000000u // chunked records accepted and reassembled
#define NFP_FEATURE_SECOND_PEER_OFF 0x20000000u // nothing goes out while exactly two peers have arrived

// The entries of client slots 0 to 15 in order, each client's in list order: the first one for which the test
// is true, or null. No gates, no lock: the caller holds the device mutex.
typedef BOOLEAN (*NFP_ENTRY_TEST)(PDEVICE_CONTEXT device, PNFP_ENTRY entry, const VOID* context);
PNFP_ENTRY NFP_FirstEntry(PDEVICE_CONTEXT device, NFP_ENTRY_TEST test, const VOID* context);
// Proximity on, not suspended and not paused: lookups may find something.
BOOLEAN NFP_LookupsOpen(PDEVICE_CONTEXT device);

// A whole copy of an entry whose name pointers lead into the copy and whose lists are empty: a copy outlives the
// handle it was taken from.
VOID NFP_CopyEntry(PNFP_ENTRY copy, const NFP_ENTRY* entry);

BOOLEAN NFP_AnyPeerEntryEnabled(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
// The live entry with that id, or null. No lock taken, no gates.
PNFP_ENTRY NFP_FindEntryById(PDEVICE_CONTEXT device, LONG id);
// The first enabled, untransmitted APDU-type publication with its acquire flag (acquire TRUE) or release flag set.
PNFP_ENTRY NFP_FindApduControlPublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex, BOOLEAN acquire);
// The publication to write to a tag (forPeer FALSE) or push to a peer: enabled, payload set, untransmitted, no
// APDU control publication, of the process when one is given, tag-writable or peer-publishable; of those the one
// whose payload was set longest ago, the first found on equal time stamps.
PNFP_ENTRY NFP_ChoosePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex, BOOLEAN forPeer, PVOID process);

// Queues a copy of the message at the tail (append) or the head. At NFP_QUEUE_LIMIT messages one goes first: the
// oldest when appending, the newest when putting back. STATUS_INVALID_PARAMETER without entry, data or length,
// STATUS_BUFFER_OVERFLOW above NFP_MAX_MESSAGE_BYTES, STATUS_INSUFFICIENT_RESOURCES with the queue unchanged.
NTSTATUS NFP_QueueMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex, BOOLEAN append,
                          const UCHAR* data, ULONG length, ULONG64 timeStamp);
// Removes and returns the oldest queued message (the caller frees it with NFP_FreeMessage), or null.
PNFP_MESSAGE NFP_PopEntryMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, BOOLEAN takeMutex);
VOID NFP_FreeMessage(PNFP_MESSAGE message);
// Puts a popped message back at the front of the queue, time stamp unchanged (a full queue drops its newest).
VOID NFP_PutBackMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, PNFP_MESSAGE message);

// Marks the live entry with the publication's id transmitted and reports the transmission: to its held
// GET_NEXT_TRANSMITTED_MESSAGE request, or to the next one.
NTSTATUS NFP_CompleteTransmitted(PDEVICE_CONTEXT device, const NFP_ENTRY* publication, BOOLEAN takeMutex);

// Frames a message as a completed subscription request returns it: 255 and the message, or, for a buffer shorter
// than the message and its word, the size needed alone with STATUS_BUFFER_OVERFLOW. The bytes to return go to
// *information.
NTSTATUS NFP_FrameSubscribedMessage(PUCHAR output, SIZE_T outputLength, const UCHAR* message, ULONG length,
                                    PULONG_PTR information);
// Frames the message into the request's output; a message that does not fit goes back to the front of the
// entry's queue, else it is freed. The bytes to return go to *information.
NTSTATUS NFP_AnswerWithMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry, WDFREQUEST request, PNFP_MESSAGE message,
                               PULONG_PTR information);
// A held GET_NEXT_SUBSCRIBED_MESSAGE request completed with the oldest queued message; a message that does not fit
// goes back to the front of the queue. Nothing when the entry holds no request or its queue is empty.
VOID NFP_CompleteWithQueuedMessage(PDEVICE_CONTEXT device, PNFP_ENTRY entry);

// The cancel routine of every held proximity request.
EVT_WDF_REQUEST_CANCEL NFP_EvtRequestCancel;

// ---- Tag and peer events ----

// Runs the APDU exchange publication on the present card, answers the APDU subscription with the header word and
// the reply (or a status word for a failure) and reports the publication transmitted. Both entries are copies.
NTSTATUS NFP_RunApduPublication(PDEVICE_CONTEXT device, const NFP_ENTRY* publication, const NFP_ENTRY* subscription,
                                PCLIENT_RECORD client);
// The status word an APDU subscription gets for a failed exchange.
USHORT NFP_ApduFailureWord(NTSTATUS status);

// ---- Peer-to-peer binding, as the tag events use it ----

// Drops the escape message held for the next peer.
VOID P2P_DropHeldEscapeMessage(PDEVICE_CONTEXT device);
// The outgoing message and the chosen-publication copy go to the peer's outgoing slot; the binding reports the
// transmission when the peer has taken it.
NTSTATUS P2P_QueuePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex);
NTSTATUS P2P_WithdrawPublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex);

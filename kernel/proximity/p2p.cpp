// The peer-to-peer binding: when the LLCP link is wanted, one step in each polling pass (PUT the outgoing message to
// the peer's SNEP server, otherwise serve the peer's PUTs), the messages from the peer handed to the proximity
// subscriptions and the escape receiver, the publications reported transmitted, the peer's arrival and departure,
// and the escape commands start, stop, send, receive and time-outs.
#include "proximity/p2p.h"

#include "card/card.h"
#include "core/config.h"
#include "core/device_mutex.h"
#include "core/trace.h"
#include "core/util.h"
#include "core/worker.h"
#include "pcsc/escape.h"
#include "pcsc/pcsc_services.h"
#include "proximity/ndef.h"
#include "proximity/nfp.h"

namespace
{

// Bits of an NDEF record's first byte: with the short-record bit the payload length takes one byte
// instead of four, and with the ID-length bit one more length byte follows it. The low three bits
// are the type name format.
constexpr UCHAR kNdefShortRecord = 0x10;
constexpr UCHAR kNdefIdLength = 0x08;
constexpr UCHAR kNdefTnfMask = 0x07;
// The least a record can have: the flags byte, the type length and a one-byte payload length.
// P2P_ParseNdefRecord relies on it to read the first three bytes without another check.
constexpr ULONG kNdefMinHeader = 3;
constexpr ULONG kTimeoutValueSize = sizeof(ULONG);
constexpr ULONG kNeededSizeBytes = sizeof(ULONG);

PP2P_STATE P2p(PDEVICE_CONTEXT device)
{
    return &device->p2p;
}

PSNEP_CONTEXT Snep(PDEVICE_CONTEXT device)
{
    return &device->snep;
}

// ---- The worker step ----

bool LinkWanted(PDEVICE_CONTEXT device)
{
    // Radio off overrides both wishes, the proximity side's and the escape side's. The mutex makes
    // the flags read here one consistent picture.
    DRV_AcquireDeviceMutex(device);
    const bool someone = device->proximity.peerEntryEnabled || ReadUCharNoFence(&P2p(device)->escapeMode);
    const bool wanted = someone && ReadULongNoFence(&device->proximity.radioOffSetting) != NFP_RADIO_OFF;
    DRV_ReleaseDeviceMutex(device);
    return wanted;
}

// The proximity block keeps a peerPresent of its own, apart from the one in P2P_STATE. It is
// tested here so that a peer the proximity side does not hold as present causes no departure.
VOID TellDeparture(PDEVICE_CONTEXT device)
{
    if (ReadUCharNoFence(&device->proximity.peerPresent))
        NFP_OnDeparture(device, TRUE);
}

VOID TurnLinkOff(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    // SNEP is reset before the link beneath it is stopped. The flags cleared afterwards make the
    // next link start with a new arrival and a new client connection.
    SNEP_Reset(Snep(device));
    ESC_LlcpLinkStop(device, nullptr, 0, nullptr);
    p2p->peerPresent = 0;
    p2p->clientConnected = 0;
    TellDeparture(device);
}

// A peer already activated without the LLCP general bytes (it came in the same pass as the wish for a link) would
// never link while it stays: it is let go, and the next poll step activates it again with them.
VOID TurnLinkOn(PDEVICE_CONTEXT device)
{
    ESC_LlcpLinkStart(device, nullptr, 0, nullptr);
    if (WRK_GetPeerKind(device) == WRK_PEER_INITIATOR && !WRK_GetLlcpLinkState(device))
        PCSC_CardRemoved(device, TRUE);
}

// Unlike TurnLinkOff this leaves the link on, ready for another peer. FollowLink calls it in each
// pass that finds no connection, so the early return keeps SNEP from being reset and the departure
// from being told again and again.
VOID EndPeerPresence(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    if (!p2p->peerPresent)
        return;
    p2p->peerPresent = 0;
    SNEP_Reset(Snep(device));
    p2p->clientConnected = 0;
    TellDeparture(device);
}

// The link as SNEP sees it: the peer's arrival once the sockets are open, its departure when the link has gone.
// FALSE: nothing more in this step.
bool FollowLink(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    const LONG result = SNEP_CheckLink(Snep(device));
    if (result == LLCP_OK)
    {
        // The arrival is handled once per presence: the flag is set here and falls in
        // EndPeerPresence or TurnLinkOff, so later passes with the same peer go straight on to
        // sending or listening.
        if (!p2p->peerPresent)
        {
            p2p->peerPresent = 1;
            NFP_ReadTagMessage(device, &device->worker.deviceClient, TRUE);
        }
        return true;
    }
    if (result == LLCP_ERR_NOT_CONNECTED)
        EndPeerPresence(device);
    // A result that is neither OK nor "not connected" ends the step but leaves the peer's presence
    // as it is, and the next pass checks again.
    return false;
}

// Serves the peer's SNEP client for at most the time-out and delivers what came.
LONG ServePeer(PDEVICE_CONTEXT device, ULONG timeoutMs)
{
    PP2P_STATE p2p = P2p(device);
    ULONG length = 0;
    const LONG result = SNEP_ServerReceive(Snep(device), NFP_BUFFER_SIZE, p2p->received, &length, timeoutMs);
    p2p->receivedLength = length;
    // A SNEP error is delivered as well, as it has to end a waiting escape receive. A time-out is
    // not: the receiver goes on waiting over as many passes as its own time-out allows.
    if (result == LLCP_OK || result == LLCP_ERR_SNEP)
        P2P_DeliverMessage(device, p2p->received, length, result);
    return result;
}

// A random 100 to 999 ms, so that two sides that both failed to PUT do not try again in step.
ULONG BackOffMs()
{
    // The spread comes from the tick count, not from a random generator. With the range above, a
    // remainder of 345 is used as it is, while 42 is raised to 100, so the minimum comes up more
    // often than any other value.
    const ULONG backOff = ULONG(UTIL_GetTickMs() % P2P_BACKOFF_SPAN_MS);
    return backOff < P2P_BACKOFF_MIN_MS ? P2P_BACKOFF_MIN_MS : backOff;
}

// The outgoing slot to the peer; the caller has marked the PUT in progress, which keeps the slot as it is.
LONG PutSlot(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    // Read without the mutex: while putInProgress is set, P2P_QueuePublication and
    // P2P_WithdrawPublication answer busy and an escape send that gives up leaves the slot alone.
    const ULONG length = p2p->outgoingLength;
    LONG result = LLCP_OK;
    // The client connection outlives a successful PUT, so a message sent in the next pass needs no
    // new connect.
    if (!p2p->clientConnected)
    {
        result = SNEP_Connect(Snep(device), P2P_STEP_TIMEOUT_MS);
        if (result == LLCP_OK)
            p2p->clientConnected = 1;
    }
    // Completion runs only when a PUT was really tried. If the connect failed, the slot keeps its
    // message and a later pass can try it again.
    if (result == LLCP_OK)
    {
        UCHAR response = 0;
        result = SNEP_Put(Snep(device), p2p->outgoing, length, &response, P2P_STEP_TIMEOUT_MS);
        P2P_CompletePublication(device, TRUE, result, response);
    }
    // Cleared after P2P_CompletePublication, not before: until the slot has been emptied or
    // refilled there, a new publication must still be turned away. The mutex is taken afresh
    // because the completion takes and releases it itself.
    DRV_AcquireDeviceMutex(device);
    p2p->putInProgress = 0;
    DRV_ReleaseDeviceMutex(device);
    if (result == LLCP_OK)
        return result;
    DRV_TRACE(device, "SNEP PUT of %lu bytes failed: %ld", length, result);
    // After a failure the connection is dropped and the back-off is spent serving the peer, which
    // may be trying to PUT to this side. The caller therefore gets the result of that listening,
    // not of the failed PUT.
    SNEP_Disconnect(Snep(device), P2P_STEP_TIMEOUT_MS);
    p2p->clientConnected = 0;
    return ServePeer(device, BackOffMs());
}

LONG ListenToPeer(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    // SNEP_Disconnect marks the client unconnected whatever came of it: the next connect finds the stack's
    // connection if the DISC went unanswered.
    if (p2p->clientConnected)
        SNEP_Disconnect(Snep(device), P2P_STEP_TIMEOUT_MS);
    p2p->clientConnected = 0;
    return ServePeer(device, P2P_LISTEN_MS);
}

// Under the device mutex: the slot holds something to send, which is now marked in progress.
bool TakeSlotForPut(PP2P_STATE p2p)
{
    // A length alone is not enough. An escape send that times out while its PUT is being tried
    // clears sendPending but leaves the slot filled, and this test keeps such a slot from being
    // sent for nobody.
    if (p2p->outgoingLength == 0 || !(p2p->publicationInSlot || p2p->sendPending))
        return false;
    // Whoever gets TRUE must clear this mark again, as PutSlot does; until then the slot cannot be
    // changed by the publication functions.
    p2p->putInProgress = 1;
    return true;
}

// ---- Hand-over between the polling thread and the escape commands (under the device mutex) ----

VOID MoveEscapeSendToSlot(PP2P_STATE p2p)
{
    // Does nothing while the slot is occupied, so a publication or an unfinished send is never
    // overwritten from here.
    if (p2p->outgoingLength != 0 || !p2p->sendPending || p2p->escapeSendLength == 0)
        return;
    // A copy, not a move: escapeSend keeps its bytes until the send is answered or given up, so a
    // publication may take the slot in between. The serial records which send the slot's bytes
    // belong to.
    RtlCopyMemory(p2p->outgoing, p2p->escapeSend, p2p->escapeSendLength);
    p2p->outgoingLength = p2p->escapeSendLength;
    p2p->publicationInSlot = 0;
    p2p->slotSendSerial = p2p->sendSerial;
}

// The serial tells this send's bytes from those of an earlier one, which matters when a caller
// that ran out of time wants to empty the slot.
bool SlotHoldsSend(const P2P_STATE* p2p, ULONG serial)
{
    return !p2p->publicationInSlot && p2p->outgoingLength != 0 && p2p->slotSendSerial == serial;
}

// ---- Escape answers ----

NTSTATUS Answer(UCHAR status, PUCHAR output, ULONG room, PULONG answerLength)
{
    // Fails only when there is nowhere to write. A refusal or a failed transfer travels in the
    // status byte while the NTSTATUS stays success. The length is added to, so the caller must
    // have set it beforehand.
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    output[0] = status;
    *answerLength += 1;
    return STATUS_SUCCESS;
}

// The status byte and the message behind it. A message that does not fit stays where it was for the next
// receive, and the caller learns the room it needs (status byte included) in the output's first four bytes.
NTSTATUS AnswerMessage(const UCHAR* message, ULONG length, PUCHAR output, ULONG room, PULONG answerLength)
{
    // A 20-byte message needs 21 bytes. With room for 10, the number 21 goes into the first four
    // bytes and the call fails with an answer length grown by 4; with room for 3, nothing is
    // written.
    const ULONG needed = 1 + length;
    if (room < needed)
    {
        if (room >= kNeededSizeBytes)
        {
            RtlCopyMemory(output, &needed, kNeededSizeBytes);
            *answerLength += kNeededSizeBytes;
        }
        return STATUS_INVALID_PARAMETER;
    }
    output[0] = P2P_ESC_OK;
    RtlCopyMemory(output + 1, message, length);
    *answerLength += needed;
    return STATUS_SUCCESS;
}

UCHAR SendStatus(UCHAR result)
{
    // Works on the byte kept in sendResult. Results without a case of their own are reported as a
    // general failure.
    switch (result)
    {
        case LLCP_OK: return P2P_ESC_OK;
        case LLCP_ERR_ARGUMENT: return P2P_ESC_BAD_ARGUMENT;
        case LLCP_ERR_TIMEOUT: return P2P_ESC_TIMED_OUT;
        case LLCP_ERR_SNEP: return P2P_ESC_SNEP_ERROR;
        default: return P2P_ESC_FAILED;
    }
}

bool EscapeUsable(PDEVICE_CONTEXT device)
{
    // A check at the door, made without the mutex. A device that goes away after it is noticed
    // through the removal event in WaitForEscape.
    return ReadUCharNoFence(&P2p(device)->escapeMode) && !ReadUCharNoFence(&device->gone) &&
           !ReadUCharNoFence(&device->stopping);
}

// Waits for the escape event, the device's removal or the cancel of the caller's request, at most the time-out. TRUE
// when the device went.
bool WaitForEscape(PDEVICE_CONTEXT device, PKEVENT event, ULONG timeoutMs, const ESC_WAIT* wait)
{
    // The order counts: when several objects are signalled, the wait reports the lowest index, so
    // a finished transfer wins over a removal. Three objects are also the most that can be waited
    // for without passing wait blocks of one's own.
    PVOID objects[] = {event, &device->removalEvent,
                       wait != nullptr ? const_cast<PKEVENT>(&wait->cancelEvent) : nullptr};
    LARGE_INTEGER timeout;
    // A negative value is a relative time in units of 100 ns: 3000 ms becomes -30000000. The
    // multiplication is done in 64 bits, as in 32 it would overflow from 429497 ms on.
    timeout.QuadPart = -LONGLONG(timeoutMs) * 10000;
    const NTSTATUS status = KeWaitForMultipleObjects(wait != nullptr ? 3 : 2, objects, WaitAny, Executive, KernelMode,
                                                     FALSE, &timeout, nullptr);
    // Completion, cancel and time-out all give FALSE. The callers tell them apart afterwards, from
    // the event's state under the mutex and from the wait's cancel state.
    return status == STATUS_WAIT_1;
}

// A send or receive that ended without the peer's answer: the device went, the caller's request was cancelled (no
// answer then), or the time ran out.
NTSTATUS AnswerUnanswered(bool removed, const ESC_WAIT* wait, PUCHAR output, ULONG room, PULONG answerLength)
{
    // Removal comes before cancel: when the device went, the caller gets a failed status even if
    // its request was cancelled too.
    if (!removed && ESC_WaitCancelled(wait))
    {
        *answerLength = 0;
        return STATUS_CANCELLED;
    }
    return Answer(removed ? P2P_ESC_FAILED : P2P_ESC_TIMED_OUT, output, room, answerLength);
}

// ---- Records ----

ULONG ReadBigEndian32(const UCHAR* bytes)
{
    // The most significant byte comes first: 00 00 01 2C gives 300.
    return (ULONG(bytes[0]) << 24) | (ULONG(bytes[1]) << 16) | (ULONG(bytes[2]) << 8) | bytes[3];
}

bool TypesEqual(UCHAR tnf, const UCHAR* a, const UCHAR* b, ULONG length)
{
    // External type names are compared without regard to case, types of the other formats byte for
    // byte.
    if (tnf == P2P_TNF_EXTERNAL)
        return UTIL_CompareNoCaseA(reinterpret_cast<const CHAR*>(a), reinterpret_cast<const CHAR*>(b), length) != 0;
    return RtlCompareMemory(a, b, length) == length;
}

} // namespace

// ---- Set-up and settings ----

VOID P2P_InitSnep(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    // The settings are read once, at set-up. The MIU and window come from the fields
    // P2P_ReadLinkSettings fills, and a later change there does not reach SNEP through this
    // function, as it is not run again once initialised is set.
    const BOOLEAN autoAccept = (device->proximity.p2pSettings & P2P_MANUAL_ACCEPT) == 0;
    SNEP_Init(Snep(device), device->llcp.llcpLlc, USHORT(device->proximity.snepMiu),
              UCHAR(device->proximity.snepReceiveWindow), autoAccept);
    // The block is zero since device add; it is not zeroed here, as the polling thread may already drop the held
    // message (a whole write of its length) while an escape command sets the block up.
    p2p->sendTimeoutMs = P2P_ESC_TIMEOUT_DEFAULT_MS;
    p2p->receiveTimeoutMs = P2P_ESC_TIMEOUT_DEFAULT_MS;
    // Notification events stay signalled until cleared. The senders and receivers depend on this:
    // they read the state again after the wait, which an event that resets itself would already
    // have lost.
    KeInitializeEvent(&p2p->sendDone, NotificationEvent, FALSE);
    KeInitializeEvent(&p2p->receiveDone, NotificationEvent, FALSE);
    // Set last, and under the device mutex, which the callers hold. Others that take the mutex
    // thus see either no set-up or a finished one.
    p2p->initialised = 1;
}

VOID P2P_EnsureInitialised(PDEVICE_CONTEXT device)
{
    // The test and the set-up happen under one hold of the mutex, so two threads arriving together
    // set the block up once.
    DRV_AcquireDeviceMutex(device);
    if (!P2p(device)->initialised)
        P2P_InitSnep(device);
    DRV_ReleaseDeviceMutex(device);
}

VOID P2P_ReadModeSetting(PDEVICE_CONTEXT device)
{
    // Without the proximity interface, messages of a peer can only go to the escape receiver.
    if (device->osVersionCode != NFP_WINDOWS8_CODE)
    {
        WriteULongNoFence(&device->proximity.p2pMode, P2P_MODE_ESCAPE_ONLY);
        return;
    }
    ULONG mode = P2P_MODE_BOTH;
    // A value that is missing, unreadable or too high means both receivers. P2P_DeliverMessage
    // calls this for each message, so a changed setting takes effect with the next one.
    if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"1170", &mode)) || mode > P2P_MODE_ESCAPE_ONLY)
        mode = P2P_MODE_BOTH;
    WriteULongNoFence(&device->proximity.p2pMode, mode);
}

VOID P2P_ReadLinkSettings(PDEVICE_CONTEXT device)
{
    ULONG miu = P2P_SNEP_MIU_DEFAULT;
    // A value outside the range is replaced by the default, not moved to the nearest limit. The
    // same goes for the window below.
    if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"1175", &miu)) || miu < P2P_SNEP_MIU_MIN ||
        miu > P2P_SNEP_MIU_MAX)
        miu = P2P_SNEP_MIU_DEFAULT;
    device->proximity.snepMiu = miu;
    ULONG window = P2P_SNEP_WINDOW_DEFAULT;
    if (!NT_SUCCESS(CFG_ReadDwordValue(DRV_GetServiceRegistryPath(), u"1176", &window)) || window < 1 ||
        window > P2P_SNEP_WINDOW_MAX)
        window = P2P_SNEP_WINDOW_DEFAULT;
    device->proximity.snepReceiveWindow = window;
}

// ---- The polling thread's step ----

NTSTATUS P2P_WorkerStep(PDEVICE_CONTEXT device)
{
    P2P_EnsureInitialised(device);
    PP2P_STATE p2p = P2p(device);
    const bool wanted = LinkWanted(device);
    // linkOn remembers what the last pass did, so the link is switched only when the wish changes
    // and not in each pass.
    if (wanted != (p2p->linkOn != 0))
    {
        p2p->linkOn = wanted ? 1 : 0;
        if (wanted)
            TurnLinkOn(device);
        else
            TurnLinkOff(device);
    }
    if (!p2p->linkOn || !FollowLink(device) || !p2p->peerPresent)
        return STATUS_SUCCESS;

    // The mutex covers just the choice. The PUT or the listening that follows can block for its
    // whole time-out, and the escape commands need the mutex meanwhile.
    DRV_AcquireDeviceMutex(device);
    const bool put = TakeSlotForPut(p2p);
    DRV_ReleaseDeviceMutex(device);
    const LONG result = put ? PutSlot(device) : ListenToPeer(device);

    // A time-out counts as activity too: the peer is still there and merely had nothing to send.
    // After other errors the presence ends only if the link has really gone; otherwise the next
    // pass tries again.
    if (result == LLCP_OK || result == LLCP_ERR_TIMEOUT)
        CARD_StampActivityTime(device);
    else if (SNEP_CheckLink(Snep(device)) == LLCP_ERR_NOT_CONNECTED)
        EndPeerPresence(device);
    return STATUS_SUCCESS;
}

VOID P2P_StopSession(PDEVICE_CONTEXT device)
{
    PP2P_STATE p2p = P2p(device);
    if (!p2p->linkOn)
        return;
    // With linkOn cleared, the next P2P_WorkerStep sees a change if a link is still wanted and
    // turns it on again. The wishes themselves, such as escapeMode, are left alone.
    p2p->linkOn = 0;
    TurnLinkOff(device);
}

// ---- Messages from the peer ----

VOID P2P_DeliverMessage(PDEVICE_CONTEXT device, const UCHAR* message, ULONG length, LONG result)
{
    PP2P_STATE p2p = P2p(device);
    P2P_ReadModeSetting(device);
    const ULONG mode = ReadULongNoFence(&device->proximity.p2pMode);
    if (result == LLCP_OK)
    {
        UCHAR tnf = 0;
        ULONG typeLength = 0, payloadLength = 0, recordSize = 0;
        const UCHAR *type = nullptr, *payload = nullptr;
        // Only the first record is checked. A message that fails here is treated as a SNEP error
        // from now on: the proximity side does not see it, and a waiting escape receiver is told
        // of the error.
        if (!NT_SUCCESS(P2P_ParseNdefRecord(message, &tnf, &typeLength, &type, &payloadLength, &payload,
                                            &recordSize, length)))
            result = LLCP_ERR_SNEP;
    }
    if (result == LLCP_OK && mode != P2P_MODE_ESCAPE_ONLY)
        NFP_DeliverPeerMessage(device, message, length);
    if (mode == P2P_MODE_PROXIMITY_ONLY)
        return;

    DRV_AcquireDeviceMutex(device);
    if (result == LLCP_OK)
    {
        // One message is held, and a newer one replaces it. It is stored even when nobody waits,
        // so that a later escape receive can still fetch it.
        RtlCopyMemory(p2p->lastMessage, message, length);
        WriteULongNoFence(&p2p->lastMessageLength, length);
    }
    // An error ends the wait whatever the filter says. A message the filter rejects leaves the
    // receiver waiting and stays held for a receive with another filter.
    if (p2p->receiverWaiting && (result != LLCP_OK || P2P_FilterMatches(p2p, message, length)))
    {
        p2p->receiveResult = UCHAR(result);
        if (result == LLCP_OK)
        {
            RtlCopyMemory(p2p->escapeReceive, message, length);
            p2p->escapeReceiveLength = length;
            // The receiver now has the message, so the held copy is dropped; otherwise the next
            // receive would get it a second time.
            WriteULongNoFence(&p2p->lastMessageLength, 0);
        }
        // Cleared along with the event, so that a message arriving before the receiver wakes does
        // not overwrite escapeReceive.
        p2p->receiverWaiting = 0;
        KeSetEvent(&p2p->receiveDone, IO_NO_INCREMENT, FALSE);
    }
    DRV_ReleaseDeviceMutex(device);
}

VOID P2P_DropHeldEscapeMessage(PDEVICE_CONTEXT device)
{
    // A length of zero is what marks nothing as held; the bytes may stay. This runs without the
    // mutex, as a single write of the length.
    WriteULongNoFence(&P2p(device)->lastMessageLength, 0);
}

// ---- The outgoing slot ----

VOID P2P_CompletePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex, LONG result, UCHAR responseCode)
{
    PP2P_STATE p2p = P2p(device);
    // Pass FALSE when the device mutex is already held.
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    if (!p2p->publicationInSlot)
    {
        // The serials guard against a late answer. If send 7 times out during its PUT and send 8
        // is queued meanwhile, slotSendSerial is 7 and sendSerial 8: the result of 7 is dropped,
        // and 8 stays pending for its own PUT.
        if (p2p->sendPending && p2p->slotSendSerial == p2p->sendSerial)
        {
            p2p->sendPending = 0;
            p2p->sendResponse = responseCode;
            p2p->sendResult = UCHAR(result);
            p2p->escapeSendLength = 0;
            KeSetEvent(&p2p->sendDone, IO_NO_INCREMENT, FALSE);
        }
    }
    else if (result == LLCP_OK)
    {
        NFP_CompleteTransmitted(device, &p2p->publication, FALSE);
        p2p->publicationInSlot = 0;
    }
    // The slot is emptied whatever the result was, and an escape send still waiting takes its
    // place at once. One that was just answered has no pending mark and is not copied again.
    p2p->outgoingLength = 0;
    MoveEscapeSendToSlot(p2p);
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
}

NTSTATUS P2P_QueuePublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    PP2P_STATE p2p = P2p(device);
    const ULONG length = device->proximity.outgoingLength;
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    // P2P_InitSnep is called directly, since P2P_EnsureInitialised would take the mutex that is
    // already held here.
    if (!p2p->initialised)
        P2P_InitSnep(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (p2p->putInProgress)
        status = STATUS_DEVICE_BUSY;
    else if (length == 0)
        status = STATUS_INVALID_PARAMETER;
    else if (length > NFP_MAX_MESSAGE_BYTES)
        status = STATUS_BUFFER_OVERFLOW;
    else
    {
        // An escape send the publication displaces stays in its own buffer and comes back after the PUT.
        RtlCopyMemory(p2p->outgoing, device->proximity.outgoing, length);
        // Takes the slot whether it was empty, held an older publication or held an escape send.
        // The entry is copied along, so that completion can report the publication that was really
        // sent, even if another has been chosen since.
        p2p->outgoingLength = length;
        NFP_CopyEntry(&p2p->publication, &device->proximity.chosenPublication);
        p2p->publicationInSlot = 1;
    }
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    return status;
}

NTSTATUS P2P_WithdrawPublication(PDEVICE_CONTEXT device, BOOLEAN takeMutex)
{
    PP2P_STATE p2p = P2p(device);
    if (takeMutex)
        DRV_AcquireDeviceMutex(device);
    NTSTATUS status = STATUS_SUCCESS;
    // Once a PUT is running the message can no longer be called back, and the caller learns this
    // from the busy status. Before the set-up there is nothing to withdraw, which counts as
    // success.
    if (p2p->putInProgress)
        status = STATUS_DEVICE_BUSY;
    else if (p2p->initialised)
    {
        if (p2p->publicationInSlot)
        {
            p2p->outgoingLength = 0;
            p2p->publicationInSlot = 0;
        }
        // An escape send the publication had displaced now gets the slot. If the slot already held
        // an escape send, it is untouched.
        MoveEscapeSendToSlot(p2p);
    }
    if (takeMutex)
        DRV_ReleaseDeviceMutex(device);
    return status;
}

// ---- Records and the filter ----

NTSTATUS P2P_ParseNdefRecord(const UCHAR* message, PUCHAR tnf, PULONG typeLength, const UCHAR** type,
                             PULONG payloadLength, const UCHAR** payload, PULONG recordSize, ULONG size)
{
    // The outputs are written only on success, and the pointers handed out lead into the caller's
    // message, so they last no longer than it does.
    if (message == nullptr || size < kNdefMinHeader)
        return STATUS_DATA_ERROR;
    const UCHAR flags = message[0];
    ULONG at = 2;
    // Kept in 64 bits because the length is the peer's to choose: FFFFFFFF plus a 6-byte header
    // would wrap round to 5 in 32 bits and pass the size check below.
    ULONG64 length = 0;
    if (flags & kNdefShortRecord)
        length = message[at++];
    else
    {
        if (size < at + sizeof(ULONG))
            return STATUS_DATA_ERROR;
        length = ReadBigEndian32(message + at);
        at += sizeof(ULONG);
    }
    ULONG idLength = 0;
    if (flags & kNdefIdLength)
    {
        if (size < at + 1)
            return STATUS_DATA_ERROR;
        // Just the length of the ID stands here; the ID itself lies between the type and the
        // payload and is skipped when the payload pointer is formed.
        idLength = message[at++];
    }
    const ULONG typeBytes = message[1];
    // For D1 01 04 54 02 65 6E 41 the header ends at 3, the type has 1 byte and the payload 4, so
    // the total is 8: the type is at offset 3 and the payload at 4. Bytes after the record are
    // allowed, and recordSize tells where they start.
    const ULONG64 total = ULONG64(at) + typeBytes + idLength + length;
    if (total > size)
        return STATUS_DATA_ERROR;
    *tnf = flags & kNdefTnfMask;
    *typeLength = typeBytes;
    *type = message + at;
    *payloadLength = ULONG(length);
    *payload = message + at + typeBytes + idLength;
    *recordSize = ULONG(total);
    return STATUS_SUCCESS;
}

BOOLEAN P2P_FilterMatches(const P2P_STATE* p2p, const UCHAR* message, ULONG length)
{
    UCHAR tnf = 0;
    ULONG typeLength = 0, payloadLength = 0, recordSize = 0;
    const UCHAR *type = nullptr, *payload = nullptr;
    if (!NT_SUCCESS(P2P_ParseNdefRecord(message, &tnf, &typeLength, &type, &payloadLength, &payload, &recordSize,
                                        length)))
        return FALSE;
    // The filter sees the message's first record alone. P2P_TNF_ANY admits all formats and an
    // empty type admits all types; a type given together with P2P_TNF_ANY is compared by the rule
    // for the message's own format.
    if (p2p->filterTnf != P2P_TNF_ANY && p2p->filterTnf != tnf)
        return FALSE;
    if (p2p->filterTypeLength == 0)
        return TRUE;
    return p2p->filterTypeLength == typeLength && TypesEqual(tnf, p2p->filterType, type, typeLength);
}

// ---- Escape sub-commands ----

NTSTATUS P2P_EscStart(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                      PULONG answerLength)
{
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (length != 0)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    P2P_EnsureInitialised(device);
    ESC_LlcpLinkStart(device, nullptr, 0, nullptr);
    // Set before the thread is woken, so that the step it then makes already finds the link
    // wanted. Without this flag LinkWanted could say no and the step might turn the link off
    // again.
    WriteUCharNoFence(&P2p(device)->escapeMode, 1);
    WRK_WakeThread(device);
    return Answer(P2P_ESC_OK, output, room, answerLength);
}

NTSTATUS P2P_EscStop(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                     PULONG answerLength)
{
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (length != 0)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    P2P_EnsureInitialised(device);
    // While proximity is on, the worker step decides whether the link stays.
    if (!ReadUCharNoFence(&device->proximity.proximityMode))
        ESC_LlcpLinkStop(device, nullptr, 0, nullptr);
    // From here on new sends and receives are refused. One that is already waiting is not woken
    // and ends by its own event, cancel or time-out.
    WriteUCharNoFence(&P2p(device)->escapeMode, 0);
    WRK_WakeThread(device);
    return Answer(P2P_ESC_OK, output, room, answerLength);
}

NTSTATUS P2P_EscSend(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                     PULONG answerLength)
{
    return P2P_EscSendFor(device, data, length, output, room, answerLength, nullptr);
}

NTSTATUS P2P_EscSendFor(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                        PULONG answerLength, const ESC_WAIT* wait)
{
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Two bytes of room are required up front because a SNEP error is answered with the status and
    // the peer's response code.
    if (data == nullptr || length == 0 || room < 2)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    P2P_EnsureInitialised(device);
    if (!EscapeUsable(device))
        return Answer(P2P_ESC_FAILED, output, room, answerLength);
    if (length > NFP_MAX_MESSAGE_BYTES)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);

    PP2P_STATE p2p = P2p(device);
    DRV_AcquireDeviceMutex(device);
    // One escape send at a time: a second would take the first one's buffer and its answer.
    if (p2p->sendPending)
    {
        DRV_ReleaseDeviceMutex(device);
        return Answer(P2P_ESC_FAILED, output, room, answerLength);
    }
    // Cleared under the same hold that sets sendPending. A signal left over from the previous send
    // would otherwise end this wait at once with the old result.
    KeClearEvent(&p2p->sendDone);
    RtlCopyMemory(p2p->escapeSend, data, length);
    p2p->escapeSendLength = length;
    p2p->sendPending = 1;
    const ULONG serial = ++p2p->sendSerial;
    // During a PUT the slot belongs to the polling thread; P2P_CompletePublication then brings
    // this send in when that PUT is done.
    if (!p2p->putInProgress)
        MoveEscapeSendToSlot(p2p);
    const ULONG timeoutMs = ReadULongNoFence(&p2p->sendTimeoutMs);
    DRV_ReleaseDeviceMutex(device);
    WRK_WakeThread(device);

    const bool removed = WaitForEscape(device, &p2p->sendDone, timeoutMs, wait);
    DRV_AcquireDeviceMutex(device);
    // The event decides, not the result of the wait: the answer may have come between the end of
    // the wait and the taking of the mutex, and then it still counts.
    const bool answered = KeReadStateEvent(&p2p->sendDone) != 0;
    if (!answered)
    {
        p2p->sendPending = 0;
        p2p->escapeSendLength = 0;
        // A send nobody waits for must not go out later, so its bytes leave the slot. If the slot
        // holds a publication or a PUT is running, it is left alone.
        if (!p2p->putInProgress && SlotHoldsSend(p2p, serial))
            p2p->outgoingLength = 0;
    }
    const UCHAR result = p2p->sendResult;
    const UCHAR response = p2p->sendResponse;
    DRV_ReleaseDeviceMutex(device);

    if (!answered)
        return AnswerUnanswered(removed, wait, output, room, answerLength);
    const UCHAR status = SendStatus(result);
    const NTSTATUS answer = Answer(status, output, room, answerLength);
    if (status == P2P_ESC_SNEP_ERROR)
    {
        output[1] = response;
        *answerLength += 1;
    }
    return answer;
}

NTSTATUS P2P_EscReceive(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                        PULONG answerLength)
{
    return P2P_EscReceiveFor(device, data, length, output, room, answerLength, nullptr);
}

NTSTATUS P2P_EscReceiveFor(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                           PULONG answerLength, const ESC_WAIT* wait)
{
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The first byte is the wanted type name format and the rest the wanted type: 01 54 asks for
    // format 1 with the one-byte type 54, a lone 01 for format 1 with any type. Room for a single
    // byte could never take a message.
    if (data == nullptr || length == 0 || room == 1)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    const UCHAR tnf = data[0];
    const ULONG typeLength = length - 1;
    if ((tnf > P2P_TNF_LAST && tnf != P2P_TNF_ANY) || typeLength > P2P_FILTER_TYPE_SIZE)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    P2P_EnsureInitialised(device);
    if (!EscapeUsable(device))
        return Answer(P2P_ESC_FAILED, output, room, answerLength);

    PP2P_STATE p2p = P2p(device);
    DRV_AcquireDeviceMutex(device);
    // One escape receive at a time: a second would change the first one's filter.
    if (p2p->receiverWaiting)
    {
        DRV_ReleaseDeviceMutex(device);
        return Answer(P2P_ESC_FAILED, output, room, answerLength);
    }
    KeClearEvent(&p2p->receiveDone);
    p2p->escapeReceiveLength = 0;
    // The filter has to be in place before the held message is tested and before receiverWaiting
    // is set, since both tests read it from the shared block.
    p2p->filterTnf = tnf;
    p2p->filterTypeLength = typeLength;
    if (typeLength != 0)
        RtlCopyMemory(p2p->filterType, data + 1, typeLength);
    const ULONG held = ReadULongNoFence(&p2p->lastMessageLength);
    if (held != 0 && P2P_FilterMatches(p2p, p2p->lastMessage, held))
    {
        const NTSTATUS status = AnswerMessage(p2p->lastMessage, held, output, room, answerLength);
        if (NT_SUCCESS(status))
            WriteULongNoFence(&p2p->lastMessageLength, 0);
        DRV_ReleaseDeviceMutex(device);
        return status;
    }
    // Set under the same hold that looked at the held message, so no message can arrive unnoticed
    // between the look and the wait.
    p2p->receiverWaiting = 1;
    const ULONG timeoutMs = ReadULongNoFence(&p2p->receiveTimeoutMs);
    DRV_ReleaseDeviceMutex(device);

    const bool removed = WaitForEscape(device, &p2p->receiveDone, timeoutMs, wait);
    DRV_AcquireDeviceMutex(device);
    // After a time-out or cancel this stops P2P_DeliverMessage from handing a message to a receive
    // that has ended. It would go into escapeReceive and be lost for the next one.
    p2p->receiverWaiting = 0;
    const bool answered = KeReadStateEvent(&p2p->receiveDone) != 0;
    NTSTATUS status;
    if (!answered)
        status = AnswerUnanswered(removed, wait, output, room, answerLength);
    else if (p2p->receiveResult != LLCP_OK)
        status = Answer(P2P_ESC_SNEP_ERROR, output, room, answerLength);
    else
    {
        status = AnswerMessage(p2p->escapeReceive, p2p->escapeReceiveLength, output, room, answerLength);
        // Kept for the next receive, which the caller makes with the room it now knows.
        if (!NT_SUCCESS(status))
        {
            RtlCopyMemory(p2p->lastMessage, p2p->escapeReceive, p2p->escapeReceiveLength);
            WriteULongNoFence(&p2p->lastMessageLength, p2p->escapeReceiveLength);
        }
        p2p->escapeReceiveLength = 0;
    }
    DRV_ReleaseDeviceMutex(device);
    return status;
}

NTSTATUS P2P_EscTimeouts(PDEVICE_CONTEXT device, const UCHAR* data, ULONG length, PUCHAR output, ULONG room,
                         PULONG answerLength)
{
    if (output == nullptr || room == 0 || answerLength == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (data == nullptr || length < 2)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    P2P_EnsureInitialised(device);
    PP2P_STATE p2p = P2p(device);
    const UCHAR operation = data[0];
    const UCHAR selector = data[1];
    // Asking for both selects no single value: a get is then refused, while a set is handled
    // separately below.
    PULONG timeout = selector == P2P_TIMEOUTS_SEND      ? &p2p->sendTimeoutMs
                     : selector == P2P_TIMEOUTS_RECEIVE ? &p2p->receiveTimeoutMs
                                                        : nullptr;
    if (operation == P2P_TIMEOUTS_GET)
    {
        if (timeout == nullptr || room < 1 + kTimeoutValueSize)
            return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
        // Read once into a local, then written behind the status byte: five bytes in all, the
        // value in the machine's own byte order.
        const ULONG value = ReadULongNoFence(timeout);
        Answer(P2P_ESC_OK, output, room, answerLength);
        RtlCopyMemory(output + 1, &value, kTimeoutValueSize);
        *answerLength += kTimeoutValueSize;
        return STATUS_SUCCESS;
    }
    if (operation != P2P_TIMEOUTS_SET)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    if (selector == P2P_TIMEOUTS_BOTH)
    {
        // Setting both takes no value from the caller; it restores the defaults.
        WriteULongNoFence(&p2p->sendTimeoutMs, P2P_ESC_TIMEOUT_DEFAULT_MS);
        WriteULongNoFence(&p2p->receiveTimeoutMs, P2P_ESC_TIMEOUT_DEFAULT_MS);
        return Answer(P2P_ESC_OK, output, room, answerLength);
    }
    // Zero stands for all refusals: an unknown selector, a length other than 6 and a time-out of
    // zero. Passing the test therefore also proves that the pointer is not null. A new value
    // applies to later sends or receives, as a running one has already read its own.
    ULONG value = 0;
    if (timeout != nullptr && length == 2 + kTimeoutValueSize)
        RtlCopyMemory(&value, data + 2, kTimeoutValueSize);
    if (value == 0)
        return Answer(P2P_ESC_BAD_ARGUMENT, output, room, answerLength);
    WriteULongNoFence(timeout, value);
    return Answer(P2P_ESC_OK, output, room, answerLength);
}

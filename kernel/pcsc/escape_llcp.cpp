// The LLCP socket commands of the escape set (class C5): the LLCP objects of the device with the settings of the
// sockets opened next, the socket records the commands keep per local SAP, the fourteen sub-commands and the mapping
// of the engine's result codes to the status byte that starts each answer.
#include "pcsc/escape_llcp.h"

#include "core/trace.h"
#include "pcsc/pcsc_services.h"

ESC_PIN_HOOK* ESC_AfterPinHook = nullptr;

namespace
{

// ---- The status byte ----

#define CODE(code) (1ull << (code))

struct CodeStatus
{
    LONG code;
    UCHAR status;
};

const CodeStatus kStatusOfCode[] = {
    {LLCP_OK, ESC_LLCP_OK},
    {LLCP_ERR_ARGUMENT, ESC_LLCP_BAD_ARGUMENT},
    {LLCP_ERR_LINK_DOWN, ESC_LLCP_LINK_DOWN},
    {LLCP_ERR_NAME_REGISTERED, ESC_LLCP_NAME_IN_USE},
    {LLCP_ERR_NO_FREE_SAP, ESC_LLCP_NO_FREE_SAP},
    {LLCP_ERR_NO_SOCKET, ESC_LLCP_NO_SOCKET},
    {LLCP_ERR_WRONG_STATE, ESC_LLCP_WRONG_STATE},
    {LLCP_ERR_ALREADY_CONNECTED, ESC_LLCP_ALREADY_CONNECTED},
    {LLCP_ERR_REFUSED, ESC_LLCP_REFUSED},
    {LLCP_ERR_NOT_CONNECTED, ESC_LLCP_NOT_CONNECTED},
    {LLCP_ERR_WINDOW_FULL, ESC_LLCP_WINDOW_FULL},
    {LLCP_ERR_TIMEOUT, ESC_LLCP_TIMEOUT},
};

// The engine's code as a sub-command answers it: success, a code its row names (mapped, a mask of CODE()s), or 255.
UCHAR StatusOf(LONG code, ULONG64 mapped)
{
    if (code == LLCP_OK)
        return ESC_LLCP_OK;
    if (code < 0 || code >= 64 || (mapped & CODE(code)) == 0)
        return ESC_LLCP_FAILED;
    for (const CodeStatus& row : kStatusOfCode)
        if (row.code == code)
            return row.status;
    return ESC_LLCP_FAILED;
}

// ---- Answers ----

// Where a sub-command writes its answer; without an output (peer-to-peer's start and stop) it only acts.
struct Answer
{
    PUCHAR output;
    ULONG room;
    PULONG length;

    NTSTATUS TooSmall() const
    {
        *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // A status byte and the bytes behind it; the room was checked before.
    NTSTATUS Put(UCHAR status, const UCHAR* bytes = nullptr, ULONG count = 0) const
    {
        if (output == nullptr)
            return STATUS_SUCCESS;
        output[0] = status;
        if (count != 0)
            RtlCopyMemory(output + 1, bytes, count);
        *length = 1 + count;
        return STATUS_SUCCESS;
    }
    NTSTATUS PutCode(LONG code, ULONG64 mapped) const { return Put(StatusOf(code, mapped)); }
    // The request was cancelled while the command waited: no answer.
    NTSTATUS Cancelled() const
    {
        *length = 0;
        return STATUS_CANCELLED;
    }
};

VOID PutU16(PUCHAR at, USHORT value)
{
    at[0] = UCHAR(value);
    at[1] = UCHAR(value >> 8);
}

VOID PutU32(PUCHAR at, ULONG value)
{
    for (ULONG i = 0; i < sizeof value; ++i)
        at[i] = UCHAR(value >> (8 * i));
}

USHORT ReadU16(const UCHAR* at)
{
    return USHORT(at[0] | (at[1] << 8));
}

ULONG ReadU32(const UCHAR* at)
{
    return ULONG(at[0]) | (ULONG(at[1]) << 8) | (ULONG(at[2]) << 16) | (ULONG(at[3]) << 24);
}

bool LocalSap(UCHAR sap)
{
    return sap >= ESC_LLCP_LOCAL_SAP_FIRST && sap <= ESC_LLCP_SAP_LAST;
}

bool RemoteSap(UCHAR sap)
{
    return sap >= ESC_LLCP_REMOTE_SAP_FIRST && sap <= ESC_LLCP_SAP_LAST;
}

// A service name of 1 (or, when allowed, 0) to 254 bytes.
bool MakeName(const UCHAR* bytes, ULONG length, bool emptyAllowed, LLCP_NAME_RECORD* name)
{
    if (length > LLCP_NAME_SIZE || (length == 0 && !emptyAllowed))
        return false;
    RtlZeroMemory(name, sizeof *name);
    if (length != 0)
        RtlCopyMemory(name->name, bytes, length);
    name->length = UCHAR(length);
    return true;
}

// ---- The stack lock and the socket records ----

class StackLock
{
  public:
    explicit StackLock(PDEVICE_CONTEXT device) : lock_(device->llcp.stackLock) { WdfWaitLockAcquire(lock_, nullptr); }
    ~StackLock() { WdfWaitLockRelease(lock_); }
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;

  private:
    WDFWAITLOCK lock_;
};

bool LinkUp(PDEVICE_CONTEXT device)
{
    UCHAR up = 0;
    return LLCP_GetLinkState(device->llcp.llcpLlc, &up) == LLCP_OK && up != 0;
}

// Under the stack lock: the engine has this record at its SAP (the link's end frees every SAP; the record then
// stays in its slot until it is closed or its SAP opened again).
bool Registered(PDEVICE_CONTEXT device, const ESC_LLCP_SOCKET* record)
{
    PLLCP_SOCKET socket = nullptr;
    return LLCP_GetSocket(device->llcp.llcpLlc, record->sap, &socket) == LLCP_OK && socket == &record->socket;
}

VOID FreeRecord(PESC_LLCP_SOCKET record)
{
    if (record->socket.buffer != nullptr)
        ExFreePoolWithTag(record->socket.buffer, DRV_POOL_TAG);
    ExFreePoolWithTag(record, DRV_POOL_TAG);
}

// Under the stack lock, for a record just taken out of its slot: returns whether requests still hold it.
bool Retire(PESC_LLCP_SOCKET record)
{
    record->retired = 1;
    return record->users != 0;
}

// After the stack lock is let go: waits until the last request lets go of the retired record, then frees it.
VOID FreeWhenUnused(PESC_LLCP_SOCKET record, bool used)
{
    if (used)
        KeWaitForSingleObject(&record->unused, Executive, KernelMode, FALSE, nullptr);
    FreeRecord(record);
}

// The socket record at a local SAP, held for one request: a close or re-open of the SAP meanwhile takes it out of
// its slot but frees it only after the request lets go. Code is 0 when the engine has this record at the SAP, else
// what the engine would answer (24 with the link down, 26). The engine is called with caller: between the look here
// and the engine's own under its lock, the link may end and come back and another owner open the SAP, and the engine
// then refuses (26) rather than act on that owner's socket; and the request's cancel mark ends the engine's wait.
class PinnedSocket
{
  public:
    PinnedSocket(PDEVICE_CONTEXT device, UCHAR sap, const ESC_WAIT* wait) : device_(device)
    {
        caller.cancelled = wait != nullptr ? &wait->cancelled : nullptr;
        {
            StackLock lock(device);
            PESC_LLCP_SOCKET record = device->llcp.llcpSockets[sap];
            if (!LinkUp(device))
                code = LLCP_ERR_LINK_DOWN;
            else if (record == nullptr || record->retired || !Registered(device, record))
                code = LLCP_ERR_NO_SOCKET;
            else
            {
                record_ = record;
                ++record_->users;
                caller.socket = &record->socket;
                code = LLCP_OK;
            }
        }
        if (record_ != nullptr && ESC_AfterPinHook != nullptr)
            ESC_AfterPinHook(device, sap);
    }
    ~PinnedSocket()
    {
        if (record_ == nullptr)
            return;
        StackLock lock(device_);
        if (--record_->users == 0 && record_->retired)
            KeSetEvent(&record_->unused, IO_NO_INCREMENT, FALSE);
    }
    PinnedSocket(const PinnedSocket&) = delete;
    PinnedSocket& operator=(const PinnedSocket&) = delete;

    LONG code;
    LLCP_CALLER caller = {};

  private:
    PDEVICE_CONTEXT device_;
    PESC_LLCP_SOCKET record_ = nullptr;
};

ULONG Timeout(PDEVICE_CONTEXT device, ULONG index)
{
    StackLock lock(device);
    return device->llcp.llcpTimeouts[index];
}

PESC_LLCP_SOCKET NewRecord(PDEVICE_CONTEXT device)
{
    USHORT packetSize = 0;
    UCHAR window = 0;
    {
        StackLock lock(device);
        packetSize = device->llcp.llcpPacketSize;
        window = device->llcp.llcpWindow;
    }
    auto* record = static_cast<PESC_LLCP_SOCKET>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ESC_LLCP_SOCKET),
                                                                       DRV_POOL_TAG));
    if (record == nullptr)
        return nullptr;
    RtlZeroMemory(record, sizeof *record);
    const ULONG size = ULONG(packetSize) * window;
    // A window of 0 takes no data in, but the record still has a buffer for the engine to refer to.
    record->socket.buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size != 0 ? size : 1, DRV_POOL_TAG));
    if (record->socket.buffer == nullptr)
    {
        FreeRecord(record);
        return nullptr;
    }
    record->socket.bufferCapacity = USHORT(size);
    record->socket.bufferedLength = 0;
    record->socket.localMiu = packetSize;
    record->socket.localRw = window;
    KeInitializeEvent(&record->unused, NotificationEvent, FALSE);
    return record;
}

// ---- Sub-commands ----

struct Command
{
    PDEVICE_CONTEXT device;
    const UCHAR* data;
    ULONG length;
    Answer answer;
    const ESC_WAIT* wait;

    PLLCP_LLC Llc() const { return device->llcp.llcpLlc; }
    NTSTATUS Bad() const { return answer.Put(ESC_LLCP_BAD_ARGUMENT); }
    // The engine ends a cancelled wait as a timed-out one: the mark tells them apart. A wait that had its event
    // first answers with it.
    bool CancelledWait(LONG result) const { return result == LLCP_ERR_TIMEOUT && ESC_WaitCancelled(wait); }
};

NTSTATUS LinkState(const Command& c)
{
    UCHAR up = 0;
    if (LLCP_GetLinkState(c.Llc(), &up) != LLCP_OK)
        return c.answer.Put(ESC_LLCP_FAILED);
    const UCHAR state = up ? ESC_LLCP_STATE_UP : ESC_LLCP_STATE_DOWN;
    return c.answer.Put(ESC_LLCP_OK, &state, 1);
}

NTSTATUS Open(const Command& c)
{
    if (c.length < 2 || c.data[0] > ESC_LLCP_MODE_PLAIN || c.data[1] > ESC_LLCP_KIND_OUTGOING_ONLY)
        return c.Bad();
    const UCHAR mode = c.data[0];
    const UCHAR kind = c.data[1];
    LLCP_NAME_RECORD name;
    if (!MakeName(c.data + 2, c.length - 2, mode == ESC_LLCP_MODE_PLAIN, &name))
        return c.Bad();
    PESC_LLCP_SOCKET record = NewRecord(c.device);
    if (record == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR sap = 0;
    const LONG result = LLCP_OpenSocket(
        c.Llc(), mode == ESC_LLCP_MODE_NAMED ? LLCP_SOCKET_NAMED : LLCP_SOCKET_PLAIN,
        kind == ESC_LLCP_KIND_CONNECTIONLESS ? LLCP_KIND_CONNECTIONLESS : LLCP_KIND_CONNECTION_ORIENTED,
        name.length != 0 ? &name : nullptr, kind == ESC_LLCP_KIND_OUTGOING_ONLY, record->socket.localMiu,
        record->socket.localRw, &record->socket, &sap);
    if (result != LLCP_OK)
    {
        FreeRecord(record);
        return c.answer.PutCode(result, CODE(LLCP_ERR_LINK_DOWN) | CODE(LLCP_ERR_NAME_REGISTERED) |
                                            CODE(LLCP_ERR_NO_FREE_SAP));
    }
    record->sap = sap;
    PESC_LLCP_SOCKET earlier = nullptr;
    bool earlierUsed = false;
    {
        StackLock lock(c.device);
        earlier = c.device->llcp.llcpSockets[sap];
        c.device->llcp.llcpSockets[sap] = record;
        if (earlier != nullptr)
            earlierUsed = Retire(earlier);
    }
    if (earlier != nullptr)
        FreeWhenUnused(earlier, earlierUsed);
    return c.answer.Put(ESC_LLCP_OK, &sap, 1);
}

NTSTATUS Close(const Command& c)
{
    if (c.length < 1 || !LocalSap(c.data[0]))
        return c.Bad();
    const UCHAR sap = c.data[0];
    PESC_LLCP_SOCKET record = nullptr;
    bool used = false;
    {
        // The SAP is freed and the record leaves its slot in one hold of the lock, so that nothing registered at
        // the SAP after the link's end (by another owner) is closed for it.
        StackLock lock(c.device);
        if (!LinkUp(c.device))
            return c.answer.Put(ESC_LLCP_LINK_DOWN);
        record = c.device->llcp.llcpSockets[sap];
        if (record == nullptr)
            return c.answer.Put(ESC_LLCP_OK);
        if (Registered(c.device, record))
            LLCP_FreeSap(c.Llc(), sap);
        c.device->llcp.llcpSockets[sap] = nullptr;
        used = Retire(record);
    }
    // A request that waits on the socket sees its SAP closed at its next look, ends, and lets go.
    FreeWhenUnused(record, used);
    return c.answer.Put(ESC_LLCP_OK);
}

NTSTATUS Connect(const Command& c)
{
    // By SAP: 00, remote, local. By name: 01, the name, local.
    const bool bySap = c.length >= 3 && c.data[0] == ESC_LLCP_CONNECT_BY_SAP;
    const bool byName = c.length >= 3 && c.data[0] == ESC_LLCP_CONNECT_BY_NAME;
    const UCHAR local = bySap ? c.data[2] : byName ? c.data[c.length - 1] : 0;
    LLCP_NAME_RECORD name;
    if ((!bySap && !byName) || (bySap && !RemoteSap(c.data[1])) || !LocalSap(local) ||
        (byName && !MakeName(c.data + 1, c.length - 2, false, &name)))
        return c.Bad();
    const ULONG timeout = Timeout(c.device, ESC_LLCP_TIMEOUT_CONNECT);
    USHORT miu = 0;
    UCHAR rw = 0, reason = LLCP_DM_NONE;
    PinnedSocket pinned(c.device, local, c.wait);
    LONG result = pinned.code;
    if (result == LLCP_OK)
        result = bySap ? LLCP_ConnectBySap(c.Llc(), c.data[1], local, timeout, &miu, &rw, &reason, &pinned.caller)
                       : LLCP_ConnectByName(c.Llc(), local, &name, timeout, &miu, &rw, &reason, &pinned.caller);
    if (c.CancelledWait(result))
        return c.answer.Cancelled();
    if (result == LLCP_ERR_REFUSED)
        return c.answer.Put(ESC_LLCP_REFUSED, &reason, 1);
    if (result != LLCP_OK)
        return c.answer.PutCode(result, CODE(LLCP_ERR_LINK_DOWN) | CODE(LLCP_ERR_NO_SOCKET) |
                                            CODE(LLCP_ERR_WRONG_STATE) | CODE(LLCP_ERR_ALREADY_CONNECTED) |
                                            CODE(LLCP_ERR_TIMEOUT));
    UCHAR answer[3];
    PutU16(answer, miu);
    answer[2] = rw;
    return c.answer.Put(ESC_LLCP_OK, answer, sizeof answer);
}

NTSTATUS Disconnect(const Command& c)
{
    if (c.length < 1 || !LocalSap(c.data[0]))
        return c.Bad();
    const ULONG timeout = Timeout(c.device, ESC_LLCP_TIMEOUT_DISCONNECT);
    UCHAR reason = LLCP_DM_NONE;
    PinnedSocket pinned(c.device, c.data[0], c.wait);
    LONG result = pinned.code;
    if (result == LLCP_OK)
        result = LLCP_Disconnect(c.Llc(), c.data[0], timeout, &reason, &pinned.caller);
    if (c.CancelledWait(result))
        return c.answer.Cancelled();
    if (result != LLCP_OK)
        return c.answer.PutCode(result, CODE(LLCP_ERR_TIMEOUT) | CODE(LLCP_ERR_WRONG_STATE) |
                                            CODE(LLCP_ERR_LINK_DOWN) | CODE(LLCP_ERR_NO_SOCKET));
    return c.answer.Put(ESC_LLCP_OK, &reason, 1);
}

NTSTATUS WaitConnect(const Command& c)
{
    if (c.length < 1 || !LocalSap(c.data[0]))
        return c.Bad();
    const ULONG timeout = Timeout(c.device, ESC_LLCP_TIMEOUT_WAIT);
    UCHAR remote = 0, rw = 0;
    USHORT miu = 0;
    PinnedSocket pinned(c.device, c.data[0], c.wait);
    LONG result = pinned.code;
    if (result == LLCP_OK)
        result = LLCP_WaitConnect(c.Llc(), c.data[0], timeout, &remote, &miu, &rw, &pinned.caller);
    if (c.CancelledWait(result))
        return c.answer.Cancelled();
    if (result != LLCP_OK)
        return c.answer.PutCode(result, CODE(LLCP_ERR_ALREADY_CONNECTED) | CODE(LLCP_ERR_TIMEOUT) |
                                            CODE(LLCP_ERR_WRONG_STATE) | CODE(LLCP_ERR_LINK_DOWN) |
                                            CODE(LLCP_ERR_NO_SOCKET));
    UCHAR answer[4] = {remote};
    PutU16(answer + 1, miu);
    answer[3] = rw;
    return c.answer.Put(ESC_LLCP_OK, answer, sizeof answer);
}

NTSTATUS Accept(const Command& c)
{
    if (c.length < 2 || !LocalSap(c.data[0]) || c.data[1] > ESC_LLCP_ACCEPT_NO)
        return c.Bad();
    const bool accept = c.data[1] == ESC_LLCP_ACCEPT_YES;
    const UCHAR reason = !accept && c.length >= 3 ? c.data[2] : ESC_LLCP_DEFAULT_REFUSAL;
    PinnedSocket pinned(c.device, c.data[0], c.wait);
    LONG result = pinned.code;
    if (result == LLCP_OK)
        result = LLCP_Accept(c.Llc(), c.data[0], accept ? TRUE : FALSE, reason, &pinned.caller);
    return c.answer.PutCode(result, CODE(LLCP_ERR_WRONG_STATE) | CODE(LLCP_ERR_LINK_DOWN) | CODE(LLCP_ERR_NO_SOCKET));
}

NTSTATUS Send(const Command& c)
{
    if (c.length < 2 || !RemoteSap(c.data[0]) || !LocalSap(c.data[1]))
        return c.Bad();
    const ULONG timeout = Timeout(c.device, ESC_LLCP_TIMEOUT_SEND);
    // The engine wants data even for an empty payload.
    static const UCHAR kNothing = 0;
    const UCHAR* payload = c.length > 2 ? c.data + 2 : &kNothing;
    PinnedSocket pinned(c.device, c.data[1], c.wait);
    LONG result = pinned.code;
    if (result == LLCP_OK)
        result = LLCP_Send(c.Llc(), c.data[0], c.data[1], payload, c.length - 2, timeout, &pinned.caller);
    if (c.CancelledWait(result))
        return c.answer.Cancelled();
    return c.answer.PutCode(result, CODE(LLCP_ERR_ARGUMENT) | CODE(LLCP_ERR_LINK_DOWN) | CODE(LLCP_ERR_NO_SOCKET) |
                                        CODE(LLCP_ERR_NOT_CONNECTED) | CODE(LLCP_ERR_WINDOW_FULL) |
                                        CODE(LLCP_ERR_TIMEOUT));
}

NTSTATUS Receive(const Command& c)
{
    if (c.length < 1 || !LocalSap(c.data[0]))
        return c.Bad();
    const ULONG timeout = Timeout(c.device, ESC_LLCP_TIMEOUT_RECEIVE);
    auto* buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, ESC_LLCP_RECEIVE_BUFFER_SIZE, DRV_POOL_TAG));
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG length = 0;
    LONG result = LLCP_OK;
    {
        PinnedSocket pinned(c.device, c.data[0], c.wait);
        result = pinned.code;
        // What does not fit behind the status byte stays in the socket for a call with more room.
        if (result == LLCP_OK)
            result = LLCP_ReceiveWhole(c.Llc(), c.data[0], ESC_LLCP_RECEIVE_BUFFER_SIZE, c.answer.room - 1, timeout,
                                       buffer, &length, &pinned.caller);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (c.CancelledWait(result))
        status = c.answer.Cancelled();
    else if (result == LLCP_OK)
        status = c.answer.Put(ESC_LLCP_OK, buffer, length);
    else if (result == LLCP_ERR_NO_ROOM)
    {
        DRV_TRACE(c.device, "LLCP receive: %lu bytes wait on SAP %u, the output holds %lu", length, c.data[0],
                  c.answer.room);
        status = c.answer.TooSmall();
        if (c.answer.room >= sizeof(ULONG))
        {
            PutU32(c.answer.output, length + 1);
            *c.answer.length = sizeof(ULONG);
        }
    }
    else
        status = c.answer.PutCode(result, CODE(LLCP_ERR_TIMEOUT) | CODE(LLCP_ERR_LINK_DOWN) |
                                              CODE(LLCP_ERR_NO_SOCKET) | CODE(LLCP_ERR_NOT_CONNECTED));
    ExFreePoolWithTag(buffer, DRV_POOL_TAG);
    return status;
}

NTSTATUS Lookup(const Command& c)
{
    LLCP_NAME_RECORD name;
    if (c.length < 2 || !MakeName(c.data + 1, c.length - 1, false, &name))
        return c.Bad();
    const ULONG timeout = Timeout(c.device, ESC_LLCP_TIMEOUT_LOOKUP);
    UCHAR sap = 0;
    const LLCP_CALLER caller{nullptr, c.wait != nullptr ? &c.wait->cancelled : nullptr};
    const LONG result = LLCP_LookupService(c.Llc(), c.data[0], &name, timeout, &sap, &caller);
    if (c.CancelledWait(result))
        return c.answer.Cancelled();
    if (result != LLCP_OK)
        return c.answer.PutCode(result, CODE(LLCP_ERR_LINK_DOWN) | CODE(LLCP_ERR_TIMEOUT));
    return c.answer.Put(ESC_LLCP_OK, &sap, 1);
}

// Set or get (the first data byte) and what (the second, up to last): true when the command is answered already
// (status 1 for an unknown pair, STATUS_INVALID_PARAMETER for a get's room, getRooms by what), with *answer.
bool SettingAnswered(const Command& c, ULONG last, const ULONG* getRooms, NTSTATUS* answer)
{
    if (c.length < 2 || c.data[0] > ESC_LLCP_SETTING_GET || c.data[1] > last)
        *answer = c.Bad();
    else if (c.data[0] == ESC_LLCP_SETTING_GET && c.answer.room < getRooms[c.data[1]])
        *answer = c.answer.TooSmall();
    else
        return false;
    return true;
}

NTSTATUS PacketSize(const Command& c)
{
    static const ULONG kGetRooms[] = {1, 1 + sizeof(USHORT), 1 + sizeof(UCHAR)};
    NTSTATUS answered = STATUS_SUCCESS;
    if (SettingAnswered(c, ESC_LLCP_SELECT_WINDOW, kGetRooms, &answered))
        return answered;
    LLCP_STATE& llcp = c.device->llcp;
    const UCHAR selector = c.data[1];
    StackLock lock(c.device);
    if (c.data[0] == ESC_LLCP_SETTING_GET)
    {
        UCHAR value[sizeof(USHORT)];
        if (selector == ESC_LLCP_SELECT_PACKET_SIZE)
            PutU16(value, llcp.llcpPacketSize);
        else if (selector == ESC_LLCP_SELECT_WINDOW)
            value[0] = llcp.llcpWindow;
        else
            return c.Bad();
        return c.answer.Put(ESC_LLCP_OK, value, kGetRooms[selector] - 1);
    }
    if (selector == ESC_LLCP_SELECT_BOTH)
    {
        llcp.llcpPacketSize = ESC_LLCP_PACKET_SIZE_DEFAULT;
        llcp.llcpWindow = ESC_LLCP_WINDOW_DEFAULT;
    }
    else if (selector == ESC_LLCP_SELECT_PACKET_SIZE)
    {
        const USHORT size = c.length >= 4 ? ReadU16(c.data + 2) : 0;
        if (size < ESC_LLCP_PACKET_SIZE_MIN || size > ESC_LLCP_PACKET_SIZE_MAX)
            return c.Bad();
        llcp.llcpPacketSize = size;
    }
    else
    {
        if (c.length < 3 || c.data[2] > ESC_LLCP_WINDOW_MAX)
            return c.Bad();
        llcp.llcpWindow = c.data[2];
    }
    return c.answer.Put(ESC_LLCP_OK);
}

NTSTATUS Timeouts(const Command& c)
{
    constexpr ULONG kValueRoom = 1 + sizeof(ULONG);
    static const ULONG kGetRooms[] = {1, kValueRoom, kValueRoom, kValueRoom, kValueRoom, kValueRoom, kValueRoom};
    NTSTATUS answered = STATUS_SUCCESS;
    if (SettingAnswered(c, LLCP_ESC_TIMEOUT_COUNT, kGetRooms, &answered))
        return answered;
    LLCP_STATE& llcp = c.device->llcp;
    const UCHAR index = c.data[1];
    StackLock lock(c.device);
    if (index == ESC_LLCP_TIMEOUT_ALL)
    {
        if (c.data[0] == ESC_LLCP_SETTING_GET)
            return c.Bad();
        for (ULONG& timeout : llcp.llcpTimeouts)
            timeout = ESC_LLCP_TIMEOUT_DEFAULT_MS;
        return c.answer.Put(ESC_LLCP_OK);
    }
    ULONG& timeout = llcp.llcpTimeouts[index - 1];
    if (c.data[0] == ESC_LLCP_SETTING_GET)
    {
        UCHAR value[sizeof(ULONG)];
        PutU32(value, timeout);
        return c.answer.Put(ESC_LLCP_OK, value, sizeof value);
    }
    if (c.length < 2 + sizeof(ULONG))
        return c.Bad();
    timeout = ReadU32(c.data + 2);
    return c.answer.Put(ESC_LLCP_OK);
}

typedef NTSTATUS (*SUBCOMMAND_HANDLER)(const Command& c);

struct Subcommand
{
    UCHAR number;
    ULONG room; // the least output room; the settings check a get's larger room themselves
    SUBCOMMAND_HANDLER handler;
};

NTSTATUS LinkStartCommand(const Command& c)
{
    return ESC_LlcpLinkStart(c.device, c.answer.output, c.answer.room, c.answer.length);
}

NTSTATUS LinkStopCommand(const Command& c)
{
    return ESC_LlcpLinkStop(c.device, c.answer.output, c.answer.room, c.answer.length);
}

const Subcommand kSubcommands[] = {
    {ESC_LLCP_LINK_START, 0, LinkStartCommand},
    {ESC_LLCP_LINK_STOP, 0, LinkStopCommand},
    {ESC_LLCP_LINK_STATE, 2, LinkState},
    {ESC_LLCP_OPEN, 2, Open},
    {ESC_LLCP_CLOSE, 1, Close},
    {ESC_LLCP_CONNECT, 4, Connect},
    {ESC_LLCP_DISCONNECT, 2, Disconnect},
    {ESC_LLCP_WAIT_CONNECT, 5, WaitConnect},
    {ESC_LLCP_ACCEPT, 1, Accept},
    {ESC_LLCP_SEND, 1, Send},
    {ESC_LLCP_RECEIVE, 1, Receive},
    {ESC_LLCP_LOOKUP, 2, Lookup},
    {ESC_LLCP_PACKET_SIZE, 1, PacketSize},
    {ESC_LLCP_TIMEOUTS, 1, Timeouts},
};

const Subcommand* FindSubcommand(UCHAR number)
{
    for (const Subcommand& entry : kSubcommands)
        if (entry.number == number)
            return &entry;
    return nullptr;
}

// ---- The LLCP objects ----

template <typename T> NTSTATUS AllocateOnce(T*& object)
{
    if (object == nullptr)
        object = static_cast<T*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), DRV_POOL_TAG));
    if (object == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(object, sizeof(T));
    return STATUS_SUCCESS;
}

template <typename T> VOID FreeObject(T*& object)
{
    if (object != nullptr)
        ExFreePoolWithTag(object, DRV_POOL_TAG);
    object = nullptr;
}

// Answers one status byte when there is an output; STATUS_INVALID_PARAMETER for an output without room.
bool LinkAnswerRoom(PUCHAR output, ULONG room, PULONG answerLength)
{
    if (answerLength != nullptr)
        *answerLength = 0;
    return output == nullptr || room >= 1;
}

VOID LinkAnswer(PUCHAR output, PULONG answerLength)
{
    if (output == nullptr)
        return;
    output[0] = ESC_LLCP_OK;
    if (answerLength != nullptr)
        *answerLength = 1;
}

} // namespace

NTSTATUS ESC_CreateLlcpStack(PDEVICE_CONTEXT device)
{
    LLCP_STATE& llcp = device->llcp;
    if (llcp.stackLock == nullptr)
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = device->device;
        const NTSTATUS status = WdfWaitLockCreate(&attributes, &llcp.stackLock);
        if (!NT_SUCCESS(status))
            return status;
    }
    NTSTATUS status = AllocateOnce(llcp.llcpBinding);
    if (NT_SUCCESS(status))
        status = AllocateOnce(llcp.llcpLink);
    if (NT_SUCCESS(status))
        status = AllocateOnce(llcp.llcpLlc);
    if (!NT_SUCCESS(status))
        return status;
    if (LLCP_InitDepBinding(llcp.llcpBinding, device) != LLCP_OK ||
        LLCP_InitMac(llcp.llcpLink, llcp.llcpBinding, &llcp.llcpLlc->incoming, &llcp.llcpLlc->outgoing) != LLCP_OK ||
        LLCP_InitLlc(llcp.llcpLlc, llcp.llcpLink) != LLCP_OK ||
        LLCP_SetStackLock(llcp.llcpLink, llcp.stackLock) != LLCP_OK)
        return STATUS_UNSUCCESSFUL;
    llcp.llcpLinkWanted = 0;
    llcp.llcpPacketSize = ESC_LLCP_PACKET_SIZE_DEFAULT;
    llcp.llcpWindow = ESC_LLCP_WINDOW_DEFAULT;
    for (ULONG& timeout : llcp.llcpTimeouts)
        timeout = ESC_LLCP_TIMEOUT_DEFAULT_MS;
    return STATUS_SUCCESS;
}

VOID ESC_FreeLlcpStack(PDEVICE_CONTEXT device)
{
    LLCP_STATE& llcp = device->llcp;
    if (llcp.llcpLlc != nullptr)
        LLCP_TermLlc(llcp.llcpLlc);
    if (llcp.llcpLink != nullptr)
        LLCP_TermMac(llcp.llcpLink);
    if (llcp.llcpBinding != nullptr)
        LLCP_TermDepBinding(llcp.llcpBinding);
    FreeObject(llcp.llcpLlc);
    FreeObject(llcp.llcpLink);
    FreeObject(llcp.llcpBinding);
    // No request runs any more: nobody holds a record.
    for (PESC_LLCP_SOCKET& record : llcp.llcpSockets)
    {
        if (record != nullptr)
            FreeRecord(record);
        record = nullptr;
    }
}

NTSTATUS ESC_LlcpLinkStart(PDEVICE_CONTEXT device, PUCHAR output, ULONG room, PULONG answerLength)
{
    if (!LinkAnswerRoom(output, room, answerLength))
        return STATUS_INVALID_PARAMETER;
    LLCP_DepSetGeneralBytes(device->llcp.llcpBinding, TRUE);
    WriteUCharNoFence(&device->llcp.llcpLinkWanted, 1);
    LinkAnswer(output, answerLength);
    return STATUS_SUCCESS;
}

NTSTATUS ESC_LlcpLinkStop(PDEVICE_CONTEXT device, PUCHAR output, ULONG room, PULONG answerLength)
{
    if (!LinkAnswerRoom(output, room, answerLength))
        return STATUS_INVALID_PARAMETER;
    WriteUCharNoFence(&device->llcp.llcpLinkWanted, 0);
    LLCP_DepSetGeneralBytes(device->llcp.llcpBinding, FALSE);
    // As initiator the peer is a card that polling found: it is reported gone, and the link's next cycle finds it
    // released. As target, target mode stops listening for it.
    ULONG role = LLCP_ROLE_NONE;
    LLCP_GetLinkRole(device->llcp.llcpLink, &role);
    if (role == LLCP_ROLE_INITIATOR)
        PCSC_CardRemoved(device, TRUE);
    else if (role == LLCP_ROLE_TARGET)
        LLCP_DepStopTarget(device->llcp.llcpBinding);
    LinkAnswer(output, answerLength);
    return STATUS_SUCCESS;
}

NTSTATUS ESC_LlcpSocket(PDEVICE_CONTEXT device, PTARGET_INFO card, PESCAPE_REQUEST request, PCLIENT_RECORD client,
                        PESC_WAIT wait)
{
    *request->bytesReturned = 0;
    if (request->inputLength == 0)
        return STATUS_INVALID_PARAMETER;
    const Subcommand* subcommand = FindSubcommand(request->input[0]);
    if (subcommand == nullptr)
    {
        DRV_TRACE(device, "LLCP escape refused: unknown sub-command %u", request->input[0]);
        return STATUS_INVALID_PARAMETER;
    }
    if (device->llcp.llcpLlc == nullptr || device->llcp.stackLock == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    ULONG answerLength = 0;
    const Command command{device, ESC_SubcommandData(request), ESC_SubcommandDataLength(request),
                          {request->output, request->output != nullptr ? request->outputLength : 0, &answerLength},
                          wait};
    const NTSTATUS status =
        command.answer.room < subcommand->room ? command.answer.TooSmall() : subcommand->handler(command);
    *request->bytesReturned = answerLength < request->outputLength ? answerLength : request->outputLength;
    return status;
}

BOOLEAN ESC_RunsWithoutTurn(const UCHAR* input, ULONG length)
{
    return input != nullptr && length != 0 &&
           (input[0] == ESC_CLASS_LLCP_SOCKETS || input[0] == ESC_CLASS_PEER_TO_PEER);
}

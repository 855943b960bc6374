// A hostile LLCP peer on a running link: every exchange of the link is answered with the next PDU of the input,
// plain or aggregated, of any PTYPE, SAPs, sequence numbers, parameters and length, while application sockets of
// every kind (connectionless, connection-oriented connected, listening, accepting automatically) receive, send,
// connect, disconnect and look names up between the link's polls. Nothing may crash, read or write outside a
// buffer, leave a socket's counts or sequence variables out of range, or keep the link exchanging once the input
// is spent (the peer then falls silent and the link must end).
//
// Input layout (missing bytes read as zero):
//   byte 0     which operations run after each poll: bit 0 receive (connection), 1 receive (datagrams), 2 send
//              (connection), 3 send (datagram), 4 lookup, 5 connect by SAP, 6 disconnect, 7 wait for a connection
//   byte 1     bit 0: agreed version 1.0 (else 1.1); bits 1-2: the connection sockets' receive window - 1
//   then       peer PDUs, each a 2-byte big-endian length (modulo 2,200) and that many bytes
#include "driver_stack.h"

#include "proximity/llcp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr ULONG kWaitMs = 20;
constexpr size_t kMostPolls = 64;
constexpr ULONG kLongestPdu = 2200; // a little past the largest, to reach the length checks
constexpr UCHAR kPeerSap = 40;

struct Peer
{
    const Input* input = nullptr;
    size_t at = 2;
    size_t exchanges = 0;
};
Peer gPeer;

LONG HostileExchange(PLLCP_DEP_BINDING, const UCHAR* pdu, ULONG length, ULONG capacity, PUCHAR receive,
                     PULONG received, ULONG, ULONG)
{
    Peer& peer = gPeer;
    *received = 0;
    ++peer.exchanges;
    if (peer.at + 2 > peer.input->Size())
        return LLCP_ERR_TIMEOUT; // the peer has said all it will: it falls silent
    const ULONG size = ((ULONG(peer.input->Byte(peer.at)) << 8) | peer.input->Byte(peer.at + 1)) % kLongestPdu;
    peer.at += 2;
    const std::vector<uint8_t> bytes = peer.input->Bytes(peer.at, size);
    peer.at += size;
    if (size > capacity)
        return LLCP_ERR_LINK_DOWN;
    std::copy(bytes.begin(), bytes.end(), receive);
    *received = size;
    return LLCP_OK;
}

struct Socket
{
    LLCP_SOCKET record;
    std::vector<UCHAR> buffer;
    UCHAR sap;
};

void Check(const Socket& s)
{
    const LLCP_SOCKET& r = s.record;
    if (r.bufferedLength != LLCP_BUFFER_EMPTY && r.bufferedLength > r.bufferCapacity)
        Fail("a socket holds more than its buffer");
    if (r.unreadCount > LLCP_UNREAD_MAX || r.state > LLCP_STATE_LAST)
        Fail("a socket's count or state out of range");
    if (r.vs > 15 || r.vsa > 15 || r.vr > 15 || r.vra > 15 || r.lastNsSent > 15 || r.lastNrSent > 15)
        Fail("a sequence variable past 15");
    if (r.remoteSap != LLCP_SAP_NONE && r.remoteSap >= LLCP_SAP_COUNT)
        Fail("a connection to a SAP outside the table");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    gPeer = Peer{&input};
    const uint8_t operations = input.Byte(0);
    const uint8_t setup = input.Byte(1);
    const UCHAR rw = UCHAR(((setup >> 1) & 3) + 1);

    fuzzstack::LlcpLink started = fuzzstack::StartLlcpLink(device, &HostileExchange, (setup & 1) != 0 ? 0x10 : 0x11);
    PLLCP_LINK link = started.link;
    PLLCP_LLC llc = started.llc;

    std::array<Socket, 4> sockets = {};
    const LLCP_NAME_RECORD named = [] {
        LLCP_NAME_RECORD n = {};
        const char text[] = "urn:nfc:xsn:fuzz";
        for (; text[n.length] != 0; ++n.length)
            n.name[n.length] = UCHAR(text[n.length]);
        return n;
    }();
    struct Opening
    {
        ULONG type;
        ULONG kind;
        bool named;
        BOOLEAN autoAccept;
    };
    const Opening openings[] = {
        {LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTIONLESS, false, FALSE},
        {LLCP_SOCKET_NAMED, LLCP_KIND_CONNECTION_ORIENTED, true, TRUE},
        {LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, false, FALSE},
        {LLCP_SOCKET_PLAIN, LLCP_KIND_CONNECTION_ORIENTED, false, FALSE},
    };
    for (size_t i = 0; i < sockets.size(); ++i)
    {
        Socket& s = sockets[i];
        s.buffer.assign(size_t(248) * rw, 0);
        s.record.buffer = s.buffer.data();
        s.record.bufferCapacity = USHORT(s.buffer.size());
        if (LLCP_OpenSocket(llc, openings[i].type, openings[i].kind, openings[i].named ? &named : nullptr,
                            openings[i].autoAccept, 248, rw, &s.record, &s.sap) != LLCP_OK)
            Fail("a socket did not open on a running link");
    }
    Socket& datagrams = sockets[0];
    Socket& server = sockets[1];
    Socket& client = sockets[2];
    Socket& listener = sockets[3];

    std::vector<UCHAR> out(size_t(248) * 4);
    const UCHAR payload[248] = {0x5A};
    UCHAR up = 1;
    for (size_t poll = 0; poll < kMostPolls && LLCP_GetLinkState(llc, &up) == LLCP_OK && up; ++poll)
    {
        LLCP_Poll(llc, LLCP_POLL_NO_WAIT, 0);
        ULONG length = 0;
        USHORT miu = 0;
        UCHAR peerRw = 0, reason = 0, sap = 0;
        if ((operations & 0x01) != 0)
            LLCP_Receive(llc, server.sap, ULONG(out.size()), kWaitMs, out.data(), &length);
        if ((operations & 0x02) != 0)
            LLCP_Receive(llc, datagrams.sap, ULONG(out.size()), kWaitMs, out.data(), &length);
        if (length > out.size())
            Fail("more bytes received than the buffer holds");
        if ((operations & 0x04) != 0)
            LLCP_Send(llc, 0, (poll & 1) != 0 ? server.sap : client.sap, payload, 1 + ULONG(poll % 200), kWaitMs);
        if ((operations & 0x08) != 0)
            LLCP_Send(llc, kPeerSap, datagrams.sap, payload, 1 + ULONG(poll % 200), kWaitMs);
        if ((operations & 0x10) != 0)
            LLCP_LookupService(llc, UCHAR(poll), &named, kWaitMs, &sap);
        if ((operations & 0x20) != 0)
            LLCP_ConnectBySap(llc, kPeerSap, client.sap, kWaitMs, &miu, &peerRw, &reason);
        if ((operations & 0x40) != 0)
            LLCP_Disconnect(llc, (poll & 1) != 0 ? server.sap : client.sap, kWaitMs, &reason);
        if ((operations & 0x80) != 0 &&
            LLCP_WaitConnect(llc, listener.sap, kWaitMs, &sap, &miu, &peerRw) == LLCP_OK)
            LLCP_Accept(llc, listener.sap, (poll & 1) != 0, 0x20);
        for (const Socket& s : sockets)
            Check(s);
        UCHAR queued = 0;
        LLCP_GetQueueCount(link, &queued);
        if (queued > LLCP_AGGREGATION_SLOTS)
            Fail("the aggregation queue past its ten slots");
    }
    // The input is spent: the link must end at the next exchange that finds nothing more.
    for (int i = 0; i < 4 && LLCP_GetLinkState(llc, &up) == LLCP_OK && up; ++i)
        LLCP_Poll(llc, LLCP_POLL_NO_WAIT, 0);
    if (LLCP_GetLinkState(llc, &up) != LLCP_OK || up)
    {
        if (gPeer.at + 2 > input.Size())
            Fail("the link outlived a silent peer");
        LLCP_SetLinkRole(link, LLCP_ROLE_NONE);
    }
    for (const Socket& s : sockets)
        LLCP_FreeSap(llc, s.sap);
    started.Restore(device);
    return 0;
}

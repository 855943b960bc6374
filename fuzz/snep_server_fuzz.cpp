// The SNEP server fed with hostile fragments: a peer that keeps to LLCP (it connects to SAP 4, numbers its I PDUs
// and acknowledges the reader's) carries any bytes as SNEP fragments, of any length, while the server receives
// message after message. Nothing may crash, read or write outside a buffer, hand out more than the caller's buffer
// or an assembly past its announced length, or answer with a result SNEP does not give.
//
// Input layout (missing bytes read as zero):
//   byte 0     bit 0: the server accepts each connection itself; bits 1-2: its receive window - 1
//   byte 1     the server's MIU: 128 + 8 x the byte
//   then       fragments, each a 2-byte big-endian length (modulo 2,200) and that many bytes; a length with the
//              top bit set makes the peer disconnect before it sends the fragment
#include "driver_stack.h"

#include "proximity/llcp.h"
#include "proximity/snep.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::Input;

constexpr ULONG kWaitMs = 30;
constexpr size_t kMostReceives = 48;
constexpr ULONG kLongestFragment = 2200;
constexpr UCHAR kPeerSap = 32;
constexpr USHORT kDisconnectFlag = 0x8000;
// A peer left waiting for an answer that never comes falls silent after this many exchanges.
constexpr size_t kMostExchanges = 4000;

// A peer that speaks LLCP well and SNEP as the input says.
struct Peer
{
    const Input* input = nullptr;
    size_t at = 2;
    bool connected = false;
    bool connectSent = false;
    bool ackDue = false;
    bool discDue = false;
    UCHAR vs = 0;
    UCHAR vr = 0;
    size_t exchanges = 0;
};
Peer gPeer;

void Put(PUCHAR out, PULONG length, UCHAR dsap, UCHAR ptype, UCHAR ssap)
{
    out[0] = UCHAR((dsap << 2) | (ptype >> 2));
    out[1] = UCHAR(((ptype & 3) << 6) | ssap);
    *length = 2;
}

VOID Hear(Peer& peer, const UCHAR* pdu, ULONG length)
{
    if (length < 2)
        return;
    const UCHAR ptype = UCHAR(((pdu[0] & 3) << 2) | (pdu[1] >> 6));
    if (ptype == LLCP_PTYPE_CC)
        peer.connected = true;
    else if (ptype == LLCP_PTYPE_DM || ptype == LLCP_PTYPE_FRMR)
        peer.connected = peer.connectSent = false;
    else if (ptype == LLCP_PTYPE_DISC)
    {
        peer.connected = peer.connectSent = false;
        peer.discDue = true;
    }
    else if (ptype == LLCP_PTYPE_I && length >= 3)
    {
        peer.vr = UCHAR(((pdu[2] >> 4) + 1) % LLCP_SEQUENCE_MODULUS);
        peer.ackDue = true;
    }
}

// The peer's next PDU; false when the input is spent and the peer falls silent.
bool Speak(Peer& peer, PUCHAR out, PULONG length, ULONG capacity)
{
    if (peer.discDue)
    {
        peer.discDue = false;
        Put(out, length, LLCP_SAP_SNEP, LLCP_PTYPE_DM, kPeerSap);
        out[2] = LLCP_DM_DISCONNECTED;
        *length = 3;
        return true;
    }
    if (peer.at + 2 > peer.input->Size() || ++peer.exchanges > kMostExchanges)
        return false;
    if (!peer.connected)
    {
        if (peer.connectSent)
        {
            Put(out, length, 0, LLCP_PTYPE_SYMM, 0);
            return true;
        }
        peer.connectSent = true;
        peer.vs = peer.vr = 0;
        Put(out, length, LLCP_SAP_SNEP, LLCP_PTYPE_CONNECT, kPeerSap);
        return true;
    }
    const USHORT word = USHORT((peer.input->Byte(peer.at) << 8) | peer.input->Byte(peer.at + 1));
    if ((word & kDisconnectFlag) != 0)
    {
        peer.at += 2;
        peer.connected = peer.connectSent = false;
        Put(out, length, LLCP_SAP_SNEP, LLCP_PTYPE_DISC, kPeerSap);
        return true;
    }
    const ULONG size = std::min<ULONG>(word % kLongestFragment, capacity - 3);
    peer.at += 2;
    const std::vector<uint8_t> bytes = peer.input->Bytes(peer.at, size);
    peer.at += size;
    Put(out, length, LLCP_SAP_SNEP, LLCP_PTYPE_I, kPeerSap);
    out[2] = UCHAR((peer.vs << 4) | peer.vr);
    peer.vs = UCHAR((peer.vs + 1) % LLCP_SEQUENCE_MODULUS);
    peer.ackDue = false;
    std::copy(bytes.begin(), bytes.end(), out + 3);
    *length = 3 + size;
    return true;
}

LONG PeerExchange(PLLCP_DEP_BINDING, const UCHAR* pdu, ULONG length, ULONG capacity, PUCHAR receive,
                  PULONG received, ULONG, ULONG)
{
    Peer& peer = gPeer;
    *received = 0;
    Hear(peer, pdu, length);
    if (!Speak(peer, receive, received, capacity))
        return LLCP_ERR_TIMEOUT; // the peer has said all it will
    if (*received == 2 && peer.ackDue && receive[1] == 0 && receive[0] == 0)
    {
        // Nothing else to say: acknowledge what the reader sent.
        Put(receive, received, LLCP_SAP_SNEP, LLCP_PTYPE_RR, kPeerSap);
        receive[2] = peer.vr;
        *received = 3;
        peer.ackDue = false;
    }
    return LLCP_OK;
}

bool Allowed(LONG result)
{
    switch (result)
    {
        case LLCP_OK:
        case LLCP_ERR_ARGUMENT:
        case LLCP_ERR_TIMEOUT:
        case LLCP_ERR_SNEP:
        case LLCP_ERR_NO_ROOM:
        case LLCP_ERR_NOT_CONNECTED: return true;
        default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    gPeer = Peer{&input};
    const uint8_t setup = input.Byte(0);
    const UCHAR rw = UCHAR(((setup >> 1) & 3) + 1);
    const USHORT miu = USHORT(std::min<ULONG>(128 + 8u * input.Byte(1), SNEP_SERVER_BUFFER / rw));

    fuzzstack::LlcpLink up = fuzzstack::StartLlcpLink(device, &PeerExchange, LLCP_DEFAULT_VERSION);
    PLLCP_LINK link = up.link;
    PLLCP_LLC llc = up.llc;

    static auto context = std::make_unique<SNEP_CONTEXT>();
    SNEP_Init(context.get(), llc, miu, rw, (setup & 1) == 0);
    if (SNEP_CheckLink(context.get()) != LLCP_OK)
        Fail("the SNEP sockets did not open on a running link");

    static std::vector<UCHAR> message(SNEP_MAX_MESSAGE);
    UCHAR linkUp = 1;
    for (size_t i = 0; i < kMostReceives && LLCP_GetLinkState(llc, &linkUp) == LLCP_OK && linkUp; ++i)
    {
        LLCP_Poll(llc, LLCP_POLL_NO_WAIT, 0);
        ULONG length = 0xFFFFFFFF;
        const LONG result = SNEP_ServerReceive(context.get(), ULONG(message.size()), message.data(), &length,
                                               kWaitMs);
        if (!Allowed(result))
            Fail("a result SNEP does not give");
        if (length > message.size() || (result != LLCP_OK && length != 0) || (result == LLCP_OK && length == 0))
            Fail("a message length that does not fit the result");
        if (context->assemblyLength > SNEP_MAX_MESSAGE || context->assemblyLength > context->announcedLength)
            Fail("an assembly past what its header announced");
    }
    SNEP_Reset(context.get());
    // The input is spent: the link must end.
    for (int i = 0; i < 4 && LLCP_GetLinkState(llc, &linkUp) == LLCP_OK && linkUp; ++i)
        LLCP_Poll(llc, LLCP_POLL_NO_WAIT, 0);
    if (LLCP_GetLinkState(llc, &linkUp) == LLCP_OK && linkUp)
        LLCP_SetLinkRole(link, LLCP_ROLE_NONE);
    up.Restore(device);
    return 0;
}

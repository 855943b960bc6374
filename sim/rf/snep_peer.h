// A peer device's own SNEP client and server, on its LLCP stack (sim/rf/llcp_peer.h).
//
// The server sits at SAP 4 ("urn:nfc:sn:snep") with its own MIU and receive window, which the reader's client must
// cut its PUTs to. It answers as SNEP says (Continue after a first fragment, Success when the message is whole, Bad
// Request, Unsupported Version, Excess Data above its limit, Not Implemented for anything but PUT, Reject for a first
// fragment longer than announced), unless a test scripts its next answers: any code, or nothing at all.
//
// The client pushes a message to the reader's server: it connects to SAP 4 (by number or by name), sends the first
// fragment of what its connection's MIU allows, the rest after Continue, and disconnects once it has an answer. A
// raw request (any header, any length) goes out the same way, for the reader's error answers.
//
// Usage:
//   auto llcp = std::make_shared<LlcpPeer>();
//   auto snep = std::make_shared<SnepPeer>(llcp, SnepPeerConfig{.serverMiu = 128});
//   ...
//   snep->Push(ndef);                 // later: snep->Responses(), snep->ClientDone()
//   snep->Messages();                 // what the reader PUT
#pragma once

#include "sim/rf/llcp_peer.h"

#include <deque>

namespace sim::rf
{

struct SnepPeerConfig
{
    uint16_t serverMiu = 128;
    uint8_t serverRw = 1;
    uint16_t clientMiu = 128;
    uint8_t clientRw = 1;
    uint8_t clientSap = 33; // the peer's own SAP of its client
    size_t maxMessage = 10240;
    bool connectByName = false;
};

namespace snep
{
constexpr uint8_t kVersion = 0x10;
constexpr uint8_t kGet = 0x01;
constexpr uint8_t kPut = 0x02;
constexpr uint8_t kContinue = 0x80;
constexpr uint8_t kSuccess = 0x81;
constexpr uint8_t kExcessData = 0xC1;
constexpr uint8_t kBadRequest = 0xC2;
constexpr uint8_t kNotImplemented = 0xE0;
constexpr uint8_t kUnsupportedVersion = 0xE1;
constexpr uint8_t kReject = 0xFF;
constexpr uint8_t kServerSap = 4;
constexpr size_t kHeaderSize = 6;

// A request or response: version, code, the 32-bit length of the information and the information.
Bytes Message(uint8_t code, const Bytes& information, uint8_t version = kVersion);
Bytes Message(uint8_t code, uint32_t announcedLength, const Bytes& information, uint8_t version = kVersion);
} // namespace snep

class SnepPeer : public std::enable_shared_from_this<SnepPeer>
{
  public:
    SnepPeer(std::shared_ptr<LlcpPeer> llcp, SnepPeerConfig config = {});

    // ---- Server ----
    // The server's next answers in order, in place of what SNEP would answer; nullopt: no answer at all.
    void ScriptAnswers(std::vector<std::optional<uint8_t>> answers);
    // Whole messages the server took (answered Success).
    std::vector<Bytes> Messages() const;
    // Every answer the server sent, and the fragments it received, in order.
    std::vector<uint8_t> ServerAnswers() const;
    std::vector<size_t> FragmentSizes() const;

    // ---- Client ----
    // A PUT of the NDEF message.
    void Push(const Bytes& ndef);
    // Any request bytes, as they stand: the first fragment now, the rest after Continue.
    void PushRaw(const Bytes& request);
    std::vector<uint8_t> Responses() const;
    // The client has its final answer (or its connection ended) and has let the connection go.
    bool ClientDone() const;

  private:
    std::shared_ptr<LlcpConnectionHandler> ServerHandler();
    std::shared_ptr<LlcpConnectionHandler> ClientHandler();
    void OnServerData(LlcpStream& stream, const Bytes& data);
    // What was sent: the code, or the scripted answer in its place.
    std::optional<uint8_t> ServerAnswer(LlcpStream& stream, uint8_t code);
    void TakeMessage(LlcpStream& stream);
    void OnClientConnected(LlcpStream& stream);
    void OnClientData(LlcpStream& stream, const Bytes& data);

    std::shared_ptr<LlcpPeer> llcp_;
    SnepPeerConfig config_;
    mutable machine::HostMutex mutex_;
    // Server.
    std::deque<std::optional<uint8_t>> script_;
    Bytes assembly_;
    size_t announced_ = 0;
    bool assembling_ = false;
    std::vector<Bytes> messages_;
    std::vector<uint8_t> serverAnswers_;
    std::vector<size_t> fragments_;
    // Client.
    Bytes request_;
    bool restSent_ = false;
    bool clientDone_ = true;
    std::vector<uint8_t> responses_;
};

} // namespace sim::rf

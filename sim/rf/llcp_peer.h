// A peer device's own LLCP stack, above its NFC-DEP block protocol (sim/rf/nfc_dep_peer.h): the link parameters it
// announces in its ATR general bytes and reads from the initiator's, the symmetric exchange with its own SYMM timing
// and its check of the initiator's link time-out, aggregation (AGF) both ways, service discovery (SDREQ/SDRES),
// connectionless UI, connections by SAP and by name (CONNECT, CC, DM, DISC), I PDUs with N(S)/N(R) and windows, RR,
// RNR and FRMR, and faults injected into what it sends.
//
// Services answer connections and datagrams: an echo service (what it receives goes back), a busy one (each I PDU
// it takes is answered RNR, and RR follows after `busyExchanges` exchanges), a sink (keeps what it receives), and a
// refusing one (DM with its reason). The peer can also act as a client: connect to the reader's sockets, send and
// disconnect, send datagrams, look a name up.
//
// The engine is symmetric: Answer takes the other side's PDU and gives this side's next one. As NFC-DEP target it is
// the block protocol's reply handler (Attach); as initiator (the phone of sim/rf/phone.h, or a test) Start gives the
// link's first PDU and Answer each next one for the reader's answer.
//
// Usage:
//   using namespace sim::rf;
//   auto dep = std::make_shared<NfcDepPeer>();
//   auto llcp = std::make_shared<LlcpPeer>();
//   llcp->AddService({.sap = 16, .name = "urn:nfc:sn:echo", .kind = LlcpService::Kind::Echo});
//   llcp->Attach(dep);
//   NfcDepConfig config;
//   config.peer = dep;
//   config.generalBytes = llcp->GeneralBytes();
//   field->Place(std::make_shared<NfcDepTarget>(uid, config));
#pragma once

#include "sim/rf/card_field.h"
#include "sim/rf/nfc_dep_peer.h"

#include "machine/scheduler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::rf
{

struct LlcpPeerConfig
{
    uint8_t version = 0x11;
    uint16_t miu = 2175;   // the link MIU it announces (MIUX)
    uint16_t wks = 0x0013;
    uint8_t lto = 50;      // in 10 ms: 500 ms
    uint8_t opt = 0x03;
    // Sent in place of the parameters built from the fields above (magic included), for broken parameter lists.
    std::optional<Bytes> rawGeneralBytes;
    // How long it holds its answer when it has nothing but SYMM to send, in 100 ns; it never holds past its LTO.
    int64_t symmDelay = 0;
    // Packs what it has to send into AGF PDUs.
    bool aggregate = false;
};

// What an application protocol above one connection may do from its handler. Handlers run inside the peer's
// exchange with its lock held, so they reach the connection only through this, never through LlcpPeer's calls.
class LlcpStream
{
  public:
    virtual ~LlcpStream() = default;
    // Queued; cut into I PDUs of the other side's MIU as they go.
    virtual void Send(const Bytes& data) = 0;
    virtual void Disconnect() = 0;
    virtual uint16_t RemoteMiu() const = 0;
};

// An application protocol's side of a connection: the connection made (a client's, at CC), data that came, the end.
struct LlcpConnectionHandler
{
    std::function<void(LlcpStream&)> connected;
    std::function<void(LlcpStream&, const Bytes&)> data;
    std::function<void()> closed;
};

struct LlcpService
{
    enum class Kind
    {
        Echo,   // connections and datagrams come back
        Busy,   // each I PDU taken is answered RNR; RR follows after busyExchanges exchanges
        Sink,   // keeps what it receives
        Refuse, // CONNECT answered DM with dmReason
    };
    uint8_t sap = 16;
    std::string name;
    Kind kind = Kind::Echo;
    bool connectionless = false;
    uint16_t miu = 128;
    uint8_t rw = 1;
    uint8_t dmReason = 0x20;
    size_t busyExchanges = 5;
    // Serves the service's connections in place of its kind.
    std::shared_ptr<LlcpConnectionHandler> handler;
};

struct LlcpPeerFault
{
    enum class Kind
    {
        WrongNs,       // its next I PDU carries an N(S) one ahead
        OversizedI,    // its next I PDU carries one byte more than the reader's MIU
        OversizedUi,   // a UI with 2,176 bytes of information: more than any slot holds
        BadPtype,      // a PDU of PTYPE 10, 11 and 15, one each exchange
        ShortConnect,  // a CONNECT whose parameter list is cut short
        Silent,        // it stops answering: the reader's exchange times out
        LeaveAfter,    // it leaves after `after` more exchanges
    };
    Kind kind = Kind::WrongNs;
    size_t after = 0;
};

class LlcpPeer : public std::enable_shared_from_this<LlcpPeer>
{
  public:
    explicit LlcpPeer(LlcpPeerConfig config = {});

    // Magic and parameters for its ATR_RES (or ATR_REQ as initiator).
    Bytes GeneralBytes() const;
    // Becomes the block protocol's reply handler and reads the initiator's general bytes at every activation.
    void Attach(const std::shared_ptr<NfcDepPeer>& dep);
    // The other side's general bytes (magic first): its link parameters.
    void SetRemoteGeneralBytes(const Bytes& generalBytes);

    // One PDU of the other side in, this side's next PDU out, with how long the answer is held.
    NfcDepPeer::Reply Answer(const Bytes& pdu);
    // As initiator, once the link is active: the first PDU of the symmetry (SYMM when it has nothing to send).
    NfcDepPeer::Reply Start();

    void AddService(LlcpService service);
    void InjectFault(LlcpPeerFault fault);

    // As a client. Local SAPs are the peer's own (32 and up is safe).
    void Connect(uint8_t localSap, uint8_t remoteSap, uint16_t miu = 128, uint8_t rw = 1,
                 std::shared_ptr<LlcpConnectionHandler> handler = nullptr);
    void ConnectByName(uint8_t localSap, const std::string& name, uint16_t miu = 128, uint8_t rw = 1,
                       std::shared_ptr<LlcpConnectionHandler> handler = nullptr);
    void Send(uint8_t localSap, const Bytes& data);
    void Disconnect(uint8_t localSap);
    void SendUi(uint8_t localSap, uint8_t remoteSap, const Bytes& data);
    void Lookup(uint8_t transactionId, const std::string& name);

    // What it saw.
    struct Datagram
    {
        uint8_t dsap;
        uint8_t ssap;
        Bytes data;
    };
    bool LinkActive() const;
    bool Connected(uint8_t localSap) const;
    std::optional<uint8_t> DmReason(uint8_t localSap) const;
    // The reader's SAP of the peer's connection at localSap (0xFF when none).
    uint8_t RemoteSapOf(uint8_t localSap) const;
    Bytes Received(uint8_t localSap) const;
    // Bytes of the peer's outbox at localSap not yet acknowledged by the reader.
    size_t Unacknowledged(uint8_t localSap) const;
    std::vector<Datagram> Datagrams() const;
    std::optional<uint8_t> LookupResult(uint8_t transactionId) const;
    size_t PdusOfType(uint8_t ptype) const;
    std::vector<Bytes> Frmrs() const;
    // The longest the reader took, in ms, between the peer's answer and its next PDU.
    int64_t LongestGapMs() const;
    // The reader let more than its own LTO pass: the peer took the link for lost and stopped answering.
    bool LinkTimedOut() const;
    std::vector<uint8_t> RemoteParameters() const; // version, LTO byte, MIU high, MIU low

  private:
    struct Connection
    {
        uint8_t localSap = 0;
        uint8_t remoteSap = 0xFF;
        bool connected = false;
        bool connecting = false;
        bool disconnecting = false;
        bool client = false;
        std::optional<uint8_t> dmReason;
        uint16_t remoteMiu = 128;
        uint8_t remoteRw = 1;
        uint16_t localMiu = 128;
        uint8_t localRw = 1;
        uint8_t vs = 0, vsa = 0, vr = 0;
        bool remoteBusy = false;
        bool ackPending = false;
        bool busy = false;           // it answered RNR
        size_t busyLeft = 0;         // exchanges until it is ready again
        Bytes outbox;                // data not yet sent
        std::vector<size_t> inFlight; // lengths of the I PDUs sent and not acknowledged
        Bytes received;
        const LlcpService* service = nullptr;
        std::shared_ptr<LlcpConnectionHandler> handler;
    };
    class Stream;
    struct Pdu
    {
        uint8_t dsap;
        uint8_t ptype;
        uint8_t ssap;
        uint8_t sequence = 0;
        Bytes information;
    };

    void StartConnection(uint8_t localSap, uint8_t dsap, uint16_t miu, uint8_t rw, Bytes parameters,
                         std::shared_ptr<LlcpConnectionHandler> handler);
    void Closed(Connection& connection);
    void Process(const Bytes& pdu);
    void ProcessOne(const Pdu& pdu);
    void OnConnect(const Pdu& pdu);
    void OnI(const Pdu& pdu);
    void OnSnl(const Pdu& pdu);
    void Acknowledge(Connection& connection, uint8_t nr);
    std::optional<Pdu> NextPdu();
    Bytes Encode(const Pdu& pdu) const;
    Bytes NextOut();
    const LlcpService* ServiceAt(uint8_t sap) const;
    const LlcpService* ServiceNamed(const std::string& name) const;
    Connection* Find(uint8_t localSap, uint8_t remoteSap);
    void Control(Pdu pdu);

    LlcpPeerConfig config_;
    mutable machine::HostMutex mutex_;
    std::vector<LlcpService> services_;
    std::map<uint8_t, Connection> connections_;
    std::vector<Pdu> control_;
    std::vector<LlcpPeerFault> faults_;
    std::vector<Datagram> datagrams_;
    std::map<uint8_t, uint8_t> lookups_;
    std::map<uint8_t, size_t> counts_;
    std::vector<Bytes> frmrs_;
    uint8_t remoteVersion_ = 0;
    uint16_t remoteMiu_ = 128;
    uint16_t remoteLtoMs_ = 100;
    uint8_t remoteLtoByte_ = 0;
    bool active_ = false;
    bool timedOut_ = false;
    size_t badPtypesLeft_ = 0;
    std::optional<size_t> leaveAfter_;
    bool silent_ = false;
    int64_t lastAnswerAt_ = 0;
    int64_t longestGap_ = 0;
};

} // namespace sim::rf

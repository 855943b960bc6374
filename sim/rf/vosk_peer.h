// A VOSK peer device: the answering side of the maker's peer link, on the Qantor technology. By its polling answer
// it is a Qantor card (system code FFFF, the peer polling's request code 2 answered with its communication
// performance); after that it speaks the link in the Qantor framing (LEN, then the packet) with the initiator:
//
// - a Propose (AA) is answered with the Propose response (AB: the identifier echoed, the result, its detail, the
//   link value), in the Propose's own exchange or at the initiator's next listen;
// - the handshake (a link packet BC carrying message kind 0) is answered with the handshake response (kind 1, the
//   peer's parameter record), in the handshake's exchange or at the next listen;
// - in the data phase the turns alternate: the peer collects the initiator's batch up to its switch, asks for
//   what it missed with resend requests (kind 5), delivers the whole batch and then sends its own batch (data,
//   kind 2, the last a switch A, kind 3; a bare switch when it has nothing to send or the initiator's switch was a
//   switch B), one packet for each time the initiator listens; it answers resend requests with resent data (kind
//   6); a final packet (AE) with a farewell (kind 7) ends the link;
// - packets the peer sends carry the link value; it ignores link packets with another value. With
//   askAcknowledgement its link packets ask for an acknowledgement (BD), which it counts.
//
// The peer hears a listen of the chip (an RF command without a frame) as an empty frame and answers it with its
// next pending packet. It loses the link when it loses its power.
//
// Faults (beside those of every card: CardFault::Silent for a silent peer, InjectFault on the card):
// VoskPeerFault below. Usage:
//   using namespace sim::rf;
//   VoskPeerConfig config;
//   config.parameters.packetNum = 32768;                 // extreme values for the handshake response
//   auto peer = std::make_shared<VoskPeer>(config);
//   field->Place(peer);
//   peer->QueueData(Bytes(1000, 0x42));                   // sent in its turns
//   peer->InjectVoskFault(VoskPeerFault::LoseNext, 2);    // does not hear the initiator's next two packets
#pragma once

#include "sim/rf/qantor_card.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

// Packet kinds.
inline constexpr uint8_t kVoskPropose = 0xAA;
inline constexpr uint8_t kVoskProposeResponse = 0xAB;
inline constexpr uint8_t kVoskLinkPacket = 0xBC;
inline constexpr uint8_t kVoskAck = 0xBD;
inline constexpr uint8_t kVoskFinalPacket = 0xAE;

// Message kinds.
inline constexpr uint8_t kVoskHandshake = 0;
inline constexpr uint8_t kVoskHandshakeResponse = 1;
inline constexpr uint8_t kVoskData = 2;
inline constexpr uint8_t kVoskSwitchA = 3;
inline constexpr uint8_t kVoskSwitchB = 4;
inline constexpr uint8_t kVoskResendRequest = 5;
inline constexpr uint8_t kVoskResentData = 6;
inline constexpr uint8_t kVoskFarewell = 7;

// The initiator's handshake record and the peer's response record.
inline constexpr size_t kVoskHandshakeRecordSize = 39;
inline constexpr size_t kVoskResponseRecordSize = 34;

// What the peer announces in its handshake response (big-endian on the wire).
struct VoskPeerParameters
{
    uint16_t packetNum = 256;
    uint16_t packetSize = 249;
    uint32_t tdb = 5000;
    uint8_t tddc = 14;
    uint8_t tddb = 8;
    uint32_t ws = 5000000;
    uint32_t tde = 20000;
    uint32_t tdf = 100000;
    uint32_t tdg = 20000;
    uint32_t tdh = 100000;
    uint32_t tdi = 200000;
};

// The initiator's record as the peer read it.
struct VoskInitiatorParameters
{
    uint16_t packetNum = 0;
    uint16_t packetSize = 0;
    uint32_t tdb = 0;
    uint8_t tdcc = 0;
    uint32_t rs = 0;
    uint8_t tddc = 0;
    uint8_t tddb = 0;
    uint32_t ws = 0;
    uint32_t tde = 0, tdf = 0, tdg = 0, tdh = 0, tdi = 0;
    bool operator==(const VoskInitiatorParameters&) const = default;
};

struct VoskPeerConfig
{
    Idm idm = {0x03, 0xFE, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56};
    uint8_t rate = 2;
    bool offers424 = true;
    uint16_t linkValue = 0x5A3C;
    // A result other than 0 refuses the Propose with that detail.
    uint8_t proposeResult = 0;
    uint8_t proposeDetail = 0;
    // Answer in the exchange that carried the packet; otherwise at the initiator's next listen.
    bool answerProposeAtOnce = true;
    bool answerHandshakeAtOnce = true;
    // The peer's own receive space is short: its switches are switch B.
    bool shortOfSpace = false;
    bool askAcknowledgement = false;
    VoskPeerParameters parameters;
};

enum class VoskPeerFault
{
    // The initiator's next packet does not reach the peer (lost on the air).
    LoseNext,
    // The peer's next packet goes out twice.
    DuplicateNext,
    // The peer's next two packets go out in reverse order.
    SwapNext,
    // The peer's next packet carries another link value.
    WrongLinkValue,
    // The peer's next packet's length byte claims ten bytes more than the packet holds.
    LongLengthByte,
    // The peer leaves in the middle of its next batch: after half of it, it answers nothing any more.
    LeaveMidBatch,
    // The peer's next packet does not reach the initiator (lost on the air); the peer goes on with the next one.
    DropNext,
};

enum class VoskPeerPhase
{
    Idle,
    Proposed,
    Linked,
    Ended,
};

// What the peer saw of the link.
struct VoskPeerRecord
{
    unsigned proposes = 0;
    std::array<uint8_t, 8> identifier{};
    uint16_t random = 0;
    uint16_t proposeTimeout = 0;
    Bytes extra;
    Bytes handshakeData;
    std::optional<VoskInitiatorParameters> initiator;
    // Link messages heard from the initiator, in order (kind, sequence, length).
    struct Message
    {
        uint8_t kind;
        uint16_t sequence;
        size_t length;
        bool operator==(const Message&) const = default;
    };
    std::vector<Message> messages;
    unsigned acknowledgements = 0;
    unsigned listens = 0;
    unsigned strayPackets = 0;
    std::vector<uint16_t> resendRequestsHeard;
    std::optional<uint16_t> farewellCode;
    // Packets of the peer's that were lost on the way (DropNext).
    unsigned dropped = 0;
    // Batches the peer delivered whole.
    unsigned batchesDelivered = 0;
};

class VoskPeer : public QantorCard
{
  public:
    explicit VoskPeer(VoskPeerConfig config = {});

    // `count` 0: for ever, until ClearVoskFaults.
    void InjectVoskFault(VoskPeerFault fault, unsigned count = 1);
    // The initiator's n-th packet from now (1: the next) does not reach the peer.
    void LoseInitiatorPacket(unsigned n);
    // The peer's n-th packet from now, answered to a listen, does not reach the initiator.
    void DropPeerPacket(unsigned n);
    void ClearVoskFaults();
    // Data the peer sends in its turns.
    void QueueData(std::span<const uint8_t> data);
    // Ends the link from the peer's side: at the initiator's next listen, ahead of anything pending, a final
    // packet with a farewell of this code.
    void SayFarewell(uint16_t code);
    // Data delivered to the peer from complete batches of the initiator.
    Bytes ReceivedData() const;
    VoskPeerRecord Record() const;
    VoskPeerPhase Phase() const;
    // Packets waiting for the initiator's listens.
    size_t PendingPackets() const;

  protected:
    std::optional<CardAnswer> Receive(const AirFrame& frame) override;
    void Reset() override;

  private:
    std::optional<CardAnswer> Packet(std::span<const uint8_t> packet);
    std::optional<CardAnswer> Listen();
    std::optional<CardAnswer> Propose(std::span<const uint8_t> packet);
    std::optional<CardAnswer> LinkMessage(std::span<const uint8_t> message);
    std::optional<CardAnswer> Handshake(std::span<const uint8_t> message);
    void Collect(std::span<const uint8_t> message);
    void EndOfBatch();
    void SendBatch();
    void Resend(uint16_t sequence);
    void QueueMessage(Bytes message);
    Bytes LinkPacket(const Bytes& message) const;
    std::optional<CardAnswer> AnswerWith(Bytes packet);
    bool TakeFault(VoskPeerFault fault);

    VoskPeerConfig config_;
    VoskPeerPhase phase_ = VoskPeerPhase::Idle;
    VoskPeerRecord record_;
    std::vector<std::pair<VoskPeerFault, unsigned>> faults_;
    std::deque<Bytes> pending_;
    Bytes outgoing_;
    Bytes delivered_;
    // The initiator's batch being collected, by offset from the receive base.
    std::map<uint16_t, Bytes> batch_;
    std::optional<uint16_t> switchOffset_;
    uint16_t receiveBase_ = 0;
    uint16_t lastBatchCount_ = 0; // the initiator's last complete batch
    // The peer's last batch, kept for resend requests until the initiator's next batch starts.
    std::map<uint16_t, Bytes> sent_;
    uint16_t sendBase_ = 0;
    bool initiatorSwitchB_ = false;
    size_t batchLeft_ = 0;
    bool leaveAfterHalf_ = false;
    unsigned loseCountdown_ = 0;
    unsigned dropCountdown_ = 0;
    bool left_ = false;
};

} // namespace sim::rf

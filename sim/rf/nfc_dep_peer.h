// A peer device's own NFC-DEP block protocol (information PDUs with chaining both ways, ACK, NACK, attention,
// timeout extension), in both roles:
// - as target, behind a Type A (sim/rf/nfc_dep_target.h, sim/rf/iso_dep_card.h) or Qantor
//   (sim/rf/qantor_nfc_dep_target.h) front: the front answers ATR_REQ, PSL_REQ, DSL_REQ and RLS_REQ and hands every
//   DEP_REQ's PDU to NfcDepPeer::Receive;
// - as initiator, towards a reader acting as target: NfcDepInitiator builds the DEP_REQ PDUs of a request and reads
//   the target's answers, one PDU at a time.
// The payload side is a handler of the complete information units received (an echo without one).
//
// Usage:
//   using namespace sim::rf;
//   auto peer = std::make_shared<NfcDepPeer>();
//   peer->SetHandler([](const Bytes& request) { return request; });
//   NfcDepConfig dep;
//   dep.peer = peer;
//   field->Place(std::make_shared<NfcDepTarget>(RandomUid(4, 7), dep));
//   peer->InjectFault({NfcDepFault::Kind::Drop, 2}); // the third PDU's answer is lost
#pragma once

#include "sim/rf/card_field.h"

#include "machine/scheduler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

// Frame sizes by LR: the largest PDU with its DEP_REQ/DEP_RES command bytes.
inline constexpr size_t kNfcDepFrameSizes[4] = {64, 128, 192, 254};

// A fault of the peer as target, on the answer to the PDU `after` PDUs from now (0: the next one).
struct NfcDepFault
{
    enum class Kind
    {
        Drop,      // the PDU is taken, its answer lost
        WrongPni,  // the answer carries the next PNI
        BadLength, // the answer's frame says one byte more than it carries
        Late,      // the answer comes `delay` (100 ns) late
        Leave,     // the peer leaves the field: nothing from now on is answered
    };
    Kind kind = Kind::Drop;
    size_t after = 0;
    int64_t delay = 0;
};

// The target side.
class NfcDepPeer
{
  public:
    using Handler = std::function<Bytes(const Bytes& request)>;

    struct Answer
    {
        Bytes pdu;
        int64_t delay = 0;
        bool badLength = false;
    };

    void SetHandler(Handler handler);
    // A handler that also says how long its answer takes (100 ns, beyond the answer delay) or that the peer leaves
    // the field instead of answering; it replaces the plain handler.
    struct Reply
    {
        Bytes data;
        int64_t delay = 0;
        bool leave = false;
    };
    using ReplyHandler = std::function<Reply(const Bytes& request)>;
    void SetReplyHandler(ReplyHandler handler);
    // Told the general bytes of every ATR_REQ that activates the peer (sim/rf/llcp_peer.h reads the initiator's
    // link parameters from them). Runs under the peer's lock: it must not call back into the peer.
    using ActivationHandler = std::function<void(const Bytes& generalBytes)>;
    void SetActivationHandler(ActivationHandler handler);
    // Asks for a timeout extension with this value before it answers each request; with `forever` it asks again
    // after every RTOX response and never answers.
    void SetRtox(std::optional<uint8_t> value, bool forever = false);
    void InjectFault(NfcDepFault fault);
    // Time it takes to answer any PDU, in 100 ns.
    void SetAnswerDelay(int64_t delay);

    // ATR_REQ answered: the DID, the initiator's LR (PPi bits 5-4) and its general bytes; the packet numbering
    // starts at 0.
    void Activate(uint8_t did, uint8_t lri, std::span<const uint8_t> generalBytes = {});
    // DSL_REQ or RLS_REQ answered.
    void Deactivate();
    // PSL_REQ: the frame size agreed.
    void SetLengthReduction(uint8_t lr);
    bool Gone() const;

    // The PDU of a DEP_REQ (the bytes after D4 06); the PDU of the DEP_RES, or nothing.
    std::optional<Answer> Receive(std::span<const uint8_t> pdu);

    // What it saw: the complete requests, in order, and counts of the PDUs by kind.
    std::vector<Bytes> Requests() const;
    size_t InformationPdus() const;
    size_t Attentions() const;
    size_t Nacks() const;
    size_t RtoxResponses() const;

  private:
    Bytes Header(uint8_t pfb) const;
    Bytes NextAnswerPdu(uint8_t pni);
    std::optional<Answer> Deliver(Answer answer);

    mutable machine::HostMutex mutex_;
    Handler handler_;
    ReplyHandler replyHandler_;
    ActivationHandler activationHandler_;
    std::optional<uint8_t> rtox_;
    bool rtoxForever_ = false;
    std::vector<NfcDepFault> faults_;
    int64_t delay_ = 0;
    bool active_ = false;
    bool gone_ = false;
    uint8_t did_ = 0;
    size_t frameSize_ = kNfcDepFrameSizes[3];
    uint8_t pni_ = 0; // the PNI the next request carries
    Bytes request_;
    Bytes answerData_;
    size_t answerOffset_ = 0;
    Bytes lastAnswer_;
    bool rtoxPending_ = false; // the RTOX request went out; the answer waits for its response
    std::vector<Bytes> requests_;
    size_t information_ = 0;
    size_t attentions_ = 0;
    size_t nacks_ = 0;
    size_t rtoxResponses_ = 0;
};

// The initiator side: one request at a time, the target's answer reassembled.
class NfcDepInitiator
{
  public:
    // did 0: no DID byte; lr: the target's LR, which sizes the PDUs sent.
    explicit NfcDepInitiator(uint8_t did = 0, uint8_t lr = 3);

    // The next request: its first DEP_REQ PDU.
    Bytes Start(const Bytes& request);
    // The target's DEP_RES PDU, or nothing when it stayed silent: the next DEP_REQ PDU, or nothing once the answer is
    // complete (Answer()) or the initiator gave up (Failed()).
    std::optional<Bytes> Next(std::optional<Bytes> response);
    // Pretends that the target's next answer was lost: the initiator sends ATN and then repeats its request.
    void LoseNextAnswer();
    // NACKs the target's next answer once, as if it came damaged.
    void NackNextAnswer();
    // Numbers its PDUs on from this PNI, as after an earlier exchange.
    void SetPni(uint8_t pni) { pni_ = pni & 0x03; }
    // An ATN and nothing else, as a presence check does.
    Bytes Attention() const;

    Bytes Answer() const { return answer_; }
    bool Failed() const { return failed_; }

  private:
    Bytes Header(uint8_t pfb) const;
    Bytes NextRequestPdu();

    uint8_t did_;
    size_t frameSize_;
    uint8_t pni_ = 0;
    Bytes request_;
    size_t offset_ = 0;
    Bytes answer_;
    Bytes lastPdu_;
    bool loseNext_ = false;
    bool nackNext_ = false;
    bool attentionSent_ = false;
    size_t retries_ = 0;
    bool failed_ = false;
};

} // namespace sim::rf

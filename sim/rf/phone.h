// A phone on the field that reads the reader while the reader's chip listens as a target: an initiator of NFC-A or
// NFC-F that polls, activates the reader over ISO-DEP (RATS, PPS) or NFC-DEP (ATR_REQ, PSL_REQ) and then works
// through a script of steps, sending APDUs or DEP information units and keeping every answer.
//
// Usage:
//   using namespace sim::rf;
//   auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::IsoDep});
//   phone->Send({0x00, 0xA4, 0x04, 0x00, 0x02, 0xF0, 0x01});   // an APDU, once the reader is activated
//   phone->Deselect();                                        // S(DESELECT)
//   phone->Leave();                                           // its field goes away
//   field->PlaceInitiator(phone);                             // on the field from now on
//   ... phone->Record().answers ...
//
//   auto llcp = std::make_shared<LlcpPeer>();                 // or carrying an LLCP link over NFC-DEP:
//   auto snep = std::make_shared<SnepPeer>(llcp);             // services on it, here SNEP's client and server
//   auto phone = std::make_shared<Phone>(PhoneConfig{.protocol = PhoneProtocol::NfcDep, .llcp = llcp});
//   snep->Push(ndef);                                         // goes once the link is up
//
// How it speaks (the reader's chip answers the polling; everything else is the reader's):
// - NFC-A: REQA (WUPA when it polls again after a deselection), SDD_REQ and SEL_REQ of cascade level 1; RATS (FSDI,
//   CID) when SEL_RES offers ISO-DEP, or ATR_REQ behind F0 and LEN when it offers NFC-DEP; NFC-F: SENSF_REQ asking
//   for the system code, then ATR_REQ behind LEN with NFCID3i taken from the NFCID2.
// - ISO-DEP: PPS when a rate is configured; I-blocks with chaining both ways (R(ACK) for each chained block of the
//   reader's answer), S(WTX) answered with its multiplier, S(DESELECT); R(NAK) for an answer NackNextAnswer spoils.
// - NFC-DEP: PSL_REQ when a rate is configured; DEP_REQ information PDUs with chaining and ACK, ATN (Attention()),
//   NACK for an answer NackNextAnswer spoils, RTOX answered with the value asked for, DSL_REQ and RLS_REQ.
// - LLCP: with an LLCP stack its ATR_REQ carries the stack's magic and parameters as general bytes (unless they are
//   configured), the ATR_RES's general bytes tell the stack the reader's; from the activation on the phone runs the
//   link's symmetry as initiator: the stack's PDU goes out as one DEP information unit, the reader's answer goes to
//   the stack, whose next PDU follows. Steps still run between two PDUs (a pause, a deselection, leaving).
// - Timing: each frame takes its time on the air; the phone sends its next frame thinkTime after it heard an
//   answer. It never gives up on a slow reader: an answer later than the frame or response waiting time (FWT x WTXM,
//   RWT x RTOX, from the end of its frame to the start of the answer) is taken and counted late, and the longest
//   wait of all is kept. A poll that goes unanswered is repeated every pollInterval.
// - A frame the phone sends while the chip does not listen is heard when the chip listens next.
#pragma once

#include "sim/rf/card_field.h"
#include "sim/rf/llcp_peer.h"
#include "sim/rf/nfc_dep_peer.h"

#include "machine/scheduler.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

enum class PhoneProtocol
{
    IsoDep,
    NfcDep,
};

struct PhoneConfig
{
    // Technology::TypeA for NFC-A, Technology::Qantor for NFC-F.
    Technology technology = Technology::TypeA;
    // The rate it polls at: 1 for NFC-A, 2 or 3 for NFC-F.
    uint8_t rate = 1;
    PhoneProtocol protocol = PhoneProtocol::IsoDep;
    // ISO-DEP: the RATS parameter, and the rate (2 to 4) a PPS asks for after the ATS.
    uint8_t fsdi = 8;
    uint8_t cid = 0;
    std::optional<uint8_t> ppsRate;
    // NFC-DEP: NFCID3i (its first 8 bytes become the NFCID2 on NFC-F), DIDi, LRi, Gi, the rate a PSL_REQ asks for.
    Bytes nfcid3 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    uint8_t did = 0;
    uint8_t lri = 3;
    Bytes generalBytes;
    std::optional<uint8_t> pslRate;
    // NFC-F: the system code SENSF_REQ asks for (FF is a wildcard byte).
    uint16_t systemCode = 0xFFFF;
    int64_t thinkTime = 10'000;
    int64_t pollInterval = 500'000;
    // NFC-DEP: the LLCP stack the link carries (none: the steps' information units).
    std::shared_ptr<LlcpPeer> llcp;
};

struct PhoneRecord
{
    // Polling: SENS_RES, NFCID1 and SEL_RES (NFC-A) or SENSF_RES (NFC-F).
    Bytes sensRes;
    Bytes nfcid1;
    std::optional<uint8_t> selRes;
    Bytes sensfRes;
    // Activation: the ATS or ATR_RES (without framing), the answers to PPS or PSL_REQ.
    unsigned activations = 0;
    Bytes ats;
    Bytes atrRes;
    Bytes parameterAnswer;
    // The complete answers to Send(), in order.
    std::vector<Bytes> answers;
    unsigned wtxAnswered = 0;
    unsigned rtoxAnswered = 0;
    unsigned attentionsAnswered = 0;
    unsigned nacksSent = 0;
    unsigned lateAnswers = 0;
    // The longest of those waits as a share of what it allowed (1.0: the whole of it).
    double longestWaitShare = 0;
    unsigned deselections = 0;
    unsigned releases = 0;
    // LLCP PDUs exchanged (each one information unit each way).
    unsigned llcpExchanges = 0;
    // The reader broke the protocol, or an answer made no sense: the phone stopped.
    bool failed = false;
    // Every frame it sent and heard, framing included.
    std::vector<Bytes> sent;
    std::vector<Bytes> heard;
};

class Phone : public Initiator
{
  public:
    explicit Phone(PhoneConfig config = {});

    // Steps, run in order once the reader is activated (and again after a deselection, which the phone follows by
    // polling anew when steps remain).
    void Send(Bytes data);
    void Attention();
    void Pause(int64_t time);
    void Deselect();
    void Release();
    void Leave();
    void NackNextAnswer();

    PhoneRecord Record() const;
    // Every step done (and its answer heard), or the phone stopped or left.
    bool Done() const;

    void Hear(std::span<const uint8_t> frame, int64_t at) override;
    std::optional<InitiatorHeard> Next(int64_t from, std::optional<int64_t> until) override;
    void Left() override;

  private:
    enum class Stage
    {
        Poll,
        Anticollision,
        Select,
        Activate,
        Parameters,
        Ready,
        Exchange,
        Attention,
        Ending,
        Stopped,
    };
    struct Step
    {
        enum class Kind
        {
            Send,
            Attention,
            Pause,
            Deselect,
            Release,
            Leave,
        } kind;
        Bytes data;
        int64_t time = 0;
    };

    // The ISO-DEP reader side of the block protocol: one APDU at a time.
    class IsoDepPcd
    {
      public:
        void Configure(size_t fsc, uint8_t cid);
        Bytes Start(const Bytes& apdu);
        // The card's block: the next block to send, or nothing once the answer is complete or the card broke
        // the protocol (Failed()).
        std::optional<Bytes> Next(std::span<const uint8_t> block);
        void NackNextAnswer() { nackNext_ = true; }
        Bytes Deselect() const;
        const Bytes& Answer() const { return answer_; }
        bool Failed() const { return failed_; }
        // The multiplier of the last S(WTX) answered for this block, else 1.
        uint8_t Wtxm() const { return wtxm_; }

      private:
        Bytes Header(uint8_t pcb) const;
        Bytes NextInformationBlock();

        size_t fsc_ = 32;
        uint8_t cid_ = 0;
        uint8_t blockNumber_ = 0;
        Bytes apdu_;
        size_t offset_ = 0;
        Bytes answer_;
        Bytes last_;
        bool nackNext_ = false;
        bool failed_ = false;
        uint8_t wtxm_ = 1;
    };

    void TakeStepLocked();
    // The LLCP stack's next PDU as the next information unit; the phone leaves when the stack gives the link up.
    void NextLlcpPduLocked();
    void StartPollingLocked(bool wake);
    void HearPollingLocked(std::span<const uint8_t> frame);
    void HearActivationLocked(std::span<const uint8_t> frame);
    void HearParametersLocked(std::span<const uint8_t> frame);
    void HearExchangeLocked(std::span<const uint8_t> frame);
    void HearEndingLocked(std::span<const uint8_t> frame);
    void FailLocked();
    Bytes AtrRequest() const;
    // NFC-DEP frames as they go on the air: F0 (NFC-A at 106 kbit/s) and LEN before the command bytes; and back.
    Bytes Framed(const Bytes& command) const;
    std::optional<Bytes> Unframed(std::span<const uint8_t> frame) const;
    Bytes DepRequest(const Bytes& pdu) const;
    bool NfcA() const { return technology_ == Technology::TypeA; }
    int64_t AirTime(size_t bytes) const;
    // The longest the reader may take for the answer to the block in flight (FWT x WTXM, RWT x RTOX).
    int64_t AllowedWaitLocked() const;

    mutable machine::HostMutex mutex_;
    PhoneConfig config_;
    Technology technology_;
    uint8_t rate_;
    Stage stage_ = Stage::Poll;
    std::deque<Step> steps_;
    std::optional<Bytes> outgoing_;
    bool leaving_ = false;
    bool gone_ = false;
    bool awaiting_ = false;
    int64_t readyAt_ = 0;
    int64_t sentAt_ = 0;
    int64_t sentEnd_ = 0;
    IsoDepPcd pcd_;
    NfcDepInitiator dep_;
    int64_t fwt_ = 0;
    int64_t rwt_ = 0;
    uint8_t rtox_ = 1;
    bool llcpUnit_ = false; // the unit in flight is the LLCP stack's
    std::optional<Bytes> readerPdu_;
    PhoneRecord record_;
};

} // namespace sim::rf

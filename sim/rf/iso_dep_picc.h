// The card side of the ISO/IEC 14443-4 block protocol: I-blocks with chaining both ways, R(ACK) and R(NAK),
// S(WTX), CID and NAD as the card's ATS allows them, FSD and FSC; complete commands go to a CardApplication.
//
// Usage (a card on the field that answers APDUs):
//   using namespace sim::rf;
//   auto app = std::make_shared<CardApplication>();
//   app->AddDirectory({0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0x1000);
//   app->AddFile(0x1001, Bytes(1024, 0x5A), 0x1000);
//   PiccConfig protocol;                   // optional: protocol.wtxRequests = 1; protocol.wtxMultiplier = 4;
//   auto card = MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, app, protocol);   // iso_dep_card.h
//   field->Place(card);
//   card->Picc()->InjectFault(PiccFault::LoseAnswer);          // its next answer never reaches the reader
//   card->Picc()->InjectFault(PiccFault::LeaveMidChain);       // gone halfway through its next chained block
//   card->Picc()->Record();                                     // blocks heard and sent, APDUs, WTX requests
// Or by hand: IsoDepConfig iso; iso.picc = std::make_shared<IsoDepPicc>(app); IsoDepCard card(uid, iso);
// A block handler set on the IsoDepConfig takes precedence over the engine.
//
// The card's rules: its block number starts at 1 and toggles on every I-block it receives and on an R(ACK) that
// carries the other number while it chains; an R-block carrying its own number repeats its last block; an R(NAK)
// carrying the other number gets an R(ACK). Blocks it cannot take (a CID or NAD its ATS does not allow, longer than
// its FSC, an I-block while it chains, an S(WTX) response it did not ask for, a malformed PCB) are ignored: no
// answer. Its own I-blocks fit the reader's FSD (from RATS); answers carry a CID when the reader's block did, and
// the reader's NAD swapped on the first block of an answer.
#pragma once

#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "machine/scheduler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sim::rf
{

// Faults for the card's next answers, queued in order. `blocks` counts the answers a fault spoils (KeepWaiting: the
// S(WTX) requests it sends); 0: for ever, until ClearFaults.
enum class PiccFault
{
    // The card does not hear the reader's block: no answer, no change of state.
    LoseBlock,
    // The card takes the block and moves on, but its answer never reaches the reader.
    LoseAnswer,
    // The answer's CRC is spoiled.
    CorruptAnswer,
    // The answer carries a CID that is not the reader's (CID 1 when the reader sent none).
    WrongCid,
    // The answer's I- or R-block carries the block number the card should not use (its own state keeps the right
    // one, so the reader's R(NAK) brings the right block).
    BlockNumberOutOfTurn,
    // An R(NAK) with the card's block number in place of its answer (the answer stays the card's last block).
    SendNak,
    // The answer's first I-block carries a NAD (01), asked for or not.
    SendNad,
    // S(WTX) requests in place of the answer, one for every S(WTX) response, `blocks` of them.
    KeepWaiting,
    // At its next chained block (an I-block with the chaining bit, or an R(ACK) of the reader's chain) the card
    // leaves: half the block is on the air, and then it answers nothing more, field resets included, until Return().
    LeaveMidChain,
};

struct PiccConfig
{
    // S(WTX) requests the card sends before the answer to every command, with this multiplier (1 to 59; others
    // are sent as they are, for tests of a reader's checks).
    unsigned wtxRequests = 0;
    uint8_t wtxMultiplier = 1;
    // Time the card takes for the answer after an S(WTX) response, in 100 ns; below 0: three quarters of the
    // extended waiting time (FWT from the ATS times the multiplier), so the answer is late for the plain FWT.
    int64_t wtxAnswerTime = -1;
    // Time the application takes for a complete command, in 100 ns: the first block of the answer (or the S(WTX)
    // request before it) comes this much later, while the activation and the protocol's own blocks (R-blocks,
    // the rest of a chain) come at the card's usual pace. A slow application on a card that activates normally.
    int64_t applicationTime = 0;
    // The INF bytes the card puts in one I-block at most, below what the FSD allows (0: only the FSD limits).
    size_t chainAt = 0;
    // Blocks longer than the FSC are ignored; false takes them.
    bool enforceFsc = true;
};

// What the card sends for a block, before its CRC goes on.
struct PiccAnswer
{
    Bytes block;
    // Beyond the frame delay, in 100 ns.
    int64_t processingTime = 0;
    bool brokenCrc = false;
    // Only the first half of the block and its CRC goes out, and the card is gone after it.
    bool leaves = false;
};

struct PiccRecord
{
    // Every block the card heard (after RATS, without CRC; DESELECT is not seen) and every block it sent.
    std::vector<Bytes> heard;
    std::vector<Bytes> sent;
    // Complete commands as the application got them.
    std::vector<Bytes> apdus;
    unsigned wtxRequests = 0;
    // Activations by RATS and deactivations (DESELECT, power-off).
    unsigned activations = 0;
    unsigned deactivations = 0;
};

// ISO/IEC 14443-4 FSD/FSC in bytes for FSDI/FSCI 0 to 15 (values above C count as 256).
size_t FrameSizeOf(uint8_t index);
// Whether a card whose bit-rate byte (an ATS's TA(1), an ATQB's first protocol byte) is `capability` takes the
// rates (1 = 106 to 4 = 848 kbit/s) reader to card `listen` and card to reader `answer`.
bool BitRatesOffered(uint8_t capability, uint8_t listen, uint8_t answer);

// The block protocol's parameters of one activation: from RATS and the ATS (Type A), or ATTRIB and the ATQB (Type B).
struct PiccParameters
{
    size_t fsd = 256;
    size_t fsc = 32;
    uint8_t fwi = 4;
    uint8_t cid = 0;
    bool cidAllowed = false;
    bool nadAllowed = false;
};
// The parameters of a Type A activation by RATS, answered with `ats`. A card whose ATS offers no CID keeps none,
// whatever CID the RATS gave: it answers blocks without a CID and ignores those with one.
PiccParameters PiccParametersOfRats(std::span<const uint8_t> rats, std::span<const uint8_t> ats);
// The frame waiting time of an FWI in 100 ns (FWI above 14 counts as 4).
int64_t FrameWaitingTime(uint8_t fwi);

// A block as it goes on the air with the card's CRC (`crc`, the kind of its technology): spoiled or cut with its CRC
// when the answer says so.
CardAnswer PiccAnswerOnAir(const PiccAnswer& answer, Crc crc);

class IsoDepPicc
{
  public:
    explicit IsoDepPicc(std::shared_ptr<CardApplication> application = std::make_shared<CardApplication>(),
                        PiccConfig config = {});

    std::shared_ptr<CardApplication> Application() const { return application_; }
    void SetConfig(PiccConfig config);

    void InjectFault(PiccFault fault, unsigned blocks = 1);
    void ClearFaults();
    // The card that left (LeaveMidChain) is back; it answers again from its next power-up (field reset, or taken
    // off and placed again), as a fresh card.
    void Return();
    bool Departed() const;
    PiccRecord Record() const;

    // For the card model. RATS (E0 param, no CRC) answered with `ats`: the protocol starts.
    void Activate(std::span<const uint8_t> rats, std::span<const uint8_t> ats);
    // The protocol starts with these parameters (ATTRIB of a Type B card).
    void Activate(const PiccParameters& parameters);
    // DESELECT, power-off, leaving the selected state.
    void Deactivate();
    // One block from the reader (no CRC); nullopt: the card keeps quiet.
    std::optional<PiccAnswer> Receive(std::span<const uint8_t> block);

  private:
    std::optional<PiccAnswer> ReceiveLocked(std::span<const uint8_t> block);
    std::optional<PiccAnswer> NextChainBlock(int64_t processingTime = 0);
    // A block, or an S(WTX) request in its place while the card wants more time.
    std::optional<PiccAnswer> Deliver(Bytes block, bool chained, int64_t processingTime);
    // The block goes out as the card's last block, with the fault of this answer applied.
    std::optional<PiccAnswer> Send(Bytes block, bool chained, int64_t processingTime = 0);
    Bytes Header(uint8_t pcb, bool withNad) const;
    size_t InfLimit(bool withNad) const;
    // The fault at the front of the queue when it spoils an answer of this kind.
    std::optional<PiccFault> TakeFault(bool chained);
    bool TakeQueued(PiccFault fault);

    std::shared_ptr<CardApplication> application_;
    mutable machine::HostMutex mutex_;
    PiccConfig config_;
    std::vector<std::pair<PiccFault, unsigned>> faults_;
    PiccRecord record_;
    bool departed_ = false;

    // Protocol state from the ATS and RATS.
    bool active_ = false;
    size_t fsd_ = 256;
    size_t fsc_ = 32;
    int64_t fwt_ = 0;
    bool cidAllowed_ = false;
    bool nadAllowed_ = false;
    uint8_t cid_ = 0;
    // The block state.
    uint8_t blockNumber_ = 1;
    bool readerUsesCid_ = false;
    std::optional<uint8_t> readerNad_;
    Bytes command_;
    bool commandChained_ = false;
    Bytes response_;
    size_t responseSent_ = 0;
    bool chaining_ = false;
    unsigned wtxLeft_ = 0;
    bool wtxPending_ = false;
    // The block an S(WTX) request stands in for.
    std::optional<std::pair<Bytes, bool>> deferred_;
    std::optional<Bytes> lastBlock_;
};

} // namespace sim::rf

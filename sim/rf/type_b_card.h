// ISO/IEC 14443 Type B cards for the simulated field (sim/rf/card_field.h): the part 3 state machine (IDLE,
// READY-REQUESTED, READY-DECLARED, ACTIVE, HALT) with REQB/WUPB, AFI matching, time slots and Slot-MARKER, ATTRIB
// with the higher-layer data answered, HLTB; and, for a card of the ISO-DEP protocol type, the part 4 block protocol
// after ATTRIB through the same IsoDepPicc and card application the Type A ISO-DEP card uses (sim/rf/iso_dep_picc.h).
//
// Usage:
//   using namespace sim::rf;
//   TypeBConfig config;                          // PUPI 5A 11 22 33, ISO-DEP, FSCI 8, FWI 7
//   config.picc = std::make_shared<IsoDepPicc>(app);
//   auto card = std::make_shared<TypeBCard>(config);
//   field->Place(card);
//   card->SetSlot(3);                            // answers a request of 4 or more slots in slot 3 only
//
// The card's rules, from the standard:
// - REQB (05 AFI PARAM) in IDLE, READY-REQUESTED and READY-DECLARED, WUPB (PARAM bit 0x08) in HALT too, when the AFI
//   matches (00 every card; X0 the family X; 0Y the sub-family Y; XY exactly): the card takes a slot R of the 2^N the
//   request opens (N the PARAM's low three bits, at most 4); R = 1 answers at once (READY-DECLARED), any other waits
//   for the Slot-MARKER of slot R (READY-REQUESTED). A request that does not match sends the card back to IDLE (or
//   leaves it in HALT).
// - The ATQB is 50, PUPI, application data and three protocol bytes (bit rates; FSCI and protocol type; FWI, ADC
//   and FO with the NAD and CID bits); a card with an SFGI sends the 13-byte ATQB (fourth byte SFGI) to a request
//   whose PARAM has bit 0x10.
// - ATTRIB (1D PUPI Param1..4 INF) for its PUPI in READY-DECLARED: bit rates from Param 2 (bits 5-4 reader to card,
//   bits 7-6 card to reader, only those its first protocol byte offers), FSDI from Param 2's low nibble, CID from
//   Param 4 (0 when the card takes none); the answer is MBLI and CID in one byte, then the higher layer's answer to
//   the INF. The card is ACTIVE at the new rates from then on.
// - HLTB (50 PUPI) for its PUPI in READY-*, ACTIVE: answer 00, HALT. S(DESELECT) in ACTIVE: echoed, HALT.
// - Frames without a good CRC-B are not heard.
#pragma once

#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_picc.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace sim::rf
{

using Pupi = std::array<uint8_t, 4>;

struct TypeBConfig
{
    Pupi pupi = {0x5A, 0x11, 0x22, 0x33};
    std::array<uint8_t, 4> applicationData = {0x00, 0x00, 0x00, 0x00};
    // The ATQB's application family (high nibble) and sub-family (low nibble).
    uint8_t afi = 0x00;
    // First protocol byte: the bit rates offered, coded as an ATS's TA(1).
    uint8_t bitRates = 0x00;
    uint8_t fsci = 8;
    // 1: ISO/IEC 14443-4; 0: a card of its own protocol.
    uint8_t protocolType = 0x01;
    // 7, as the Type A ISO-DEP card's ATS: time for a full 256-byte frame on the air at 106 kbit/s.
    uint8_t fwi = 7;
    uint8_t adc = 0;
    bool cid = false;
    bool nad = false;
    // With one, the card sends the extended ATQB when the request allows it.
    std::optional<uint8_t> sfgi;
    // MBLI of the ATTRIB answer (0: no limit told).
    uint8_t mbli = 0;
    // The higher layer's answer to an ATTRIB's INF (the INF, possibly empty, as it came).
    std::function<Bytes(std::span<const uint8_t> inf)> higherLayer;
    // The card draws a new PUPI at every WUPB, as cards with a random identifier do.
    bool newPupiOnWakeUp = false;
    // Seeds (with the PUPI) the slot the card takes in a request of several slots, and new PUPIs.
    uint32_t seed = 1;
    // Blocks of an ISO-DEP card after ATTRIB.
    std::shared_ptr<IsoDepPicc> picc;
};

enum class TypeBState
{
    Idle,
    ReadyRequested,
    ReadyDeclared,
    Active,
    Halt,
};

// What the card saw of its activation, for tests.
struct TypeBRecord
{
    unsigned requests = 0; // REQB and WUPB heard, matching or not
    unsigned slotMarkers = 0;
    Bytes attrib;       // the last ATTRIB taken, without its CRC
    unsigned halts = 0; // HLTB and S(DESELECT)
};

class TypeBCard : public Card
{
  public:
    explicit TypeBCard(TypeBConfig config = {});

    Technology CardTechnology() const override { return Technology::TypeB; }

    // The slot the card takes in requests of several slots (1 to 16; a request with fewer slots gets slot 1); unset:
    // drawn anew at every request.
    void SetSlot(std::optional<unsigned> slot);

    TypeBState State() const;
    Pupi CurrentPupi() const;
    TypeBRecord Record() const;
    std::shared_ptr<IsoDepPicc> Picc() const;
    // The ATQB the card sends now (12 bytes, or 13 when extended).
    Bytes Atqb(bool extended) const;

  protected:
    std::optional<CardAnswer> Receive(const AirFrame& frame) override;
    void Reset() override;

  private:
    std::optional<CardAnswer> Request(std::span<const uint8_t> frame);
    std::optional<CardAnswer> SlotMarker(uint8_t slot);
    std::optional<CardAnswer> Attrib(std::span<const uint8_t> frame);
    std::optional<CardAnswer> Halt(std::span<const uint8_t> frame);
    std::optional<CardAnswer> Block(std::span<const uint8_t> block);
    bool AfiMatches(uint8_t afi) const;
    uint32_t NextRandom();
    Bytes AtqbLocked(bool extended) const;

    TypeBConfig config_;
    std::optional<unsigned> fixedSlot_;
    TypeBState state_ = TypeBState::Idle;
    Pupi pupi_;
    unsigned slot_ = 1;
    bool extendedAsked_ = false;
    uint8_t cid_ = 0;
    uint32_t random_ = 0;
    TypeBRecord record_;
};

} // namespace sim::rf

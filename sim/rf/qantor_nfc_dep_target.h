// An NFC-DEP target at 212 or 424 kbit/s: a Qantor card by its polling answer, whose IDm (01 FE ...) marks a peer,
// and an NFC-DEP target after it (ATR_REQ, PSL_REQ, DEP_REQ, DSL_REQ and RLS_REQ in the Qantor framing: LEN, then
// the payload D4 ...; the answer LEN, D5 ...). DEP_REQ goes to the hook; without one an attention is echoed and
// anything else is not answered.
//
// Usage:
//   using namespace sim::rf;
//   NfcDepConfig dep;
//   dep.generalBytes = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11};
//   auto peer = std::make_shared<QantorNfcDepTarget>(Idm{0x01, 0xFE, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}, dep);
//   field->Place(peer);
#pragma once

#include "sim/rf/qantor_card.h"
#include "sim/rf/type_a_protocols.h"

#include <optional>
#include <span>

namespace sim::rf
{

class QantorNfcDepTarget : public QantorCard
{
  public:
    // std::invalid_argument for an IDm that does not mark a peer (low nibble of byte 0 not 1, or byte 1 not FE).
    explicit QantorNfcDepTarget(Idm idm, NfcDepConfig dep = {}, uint8_t rate = 2);

    // What the target saw of its activation.
    ProtocolRecord Protocol() const;
    bool Activated() const;
    std::optional<CardAnswer> Receive(const AirFrame& frame) override;

  protected:
    std::optional<QantorReply> Other(std::span<const uint8_t> frame) override;
    void Reset() override;

  private:
    std::optional<QantorReply> Payload(std::span<const uint8_t> payload);

    NfcDepConfig dep_;
    ProtocolRecord protocol_;
    bool activated_ = false;
    bool badLength_ = false;
};

} // namespace sim::rf

// NFC-DEP targets at 106 kbit/s (a Type A model, sim/rf/type_a_card.h).
//
// Usage:
//   using namespace sim::rf;
//   NfcDepConfig dep;
//   dep.generalBytes = {0x46, 0x66, 0x6D, 0x01, 0x01, 0x11};
//   auto peer = std::make_shared<NfcDepTarget>(RandomUid(4, 7), dep);
//   field->Place(peer);
#pragma once

#include "sim/rf/type_a_card.h"
#include "sim/rf/type_a_protocols.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace sim::rf
{

// An NFC-DEP target at 106 kbit/s (SAK 40).
class NfcDepTarget : public TypeACard
{
  public:
    NfcDepTarget(Bytes uid, NfcDepConfig config = {});

    void SetDepHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> payload)> handler);
    ProtocolRecord Protocol() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    bool Departed() const override { return NfcDepGone(config_); }

  private:
    NfcDepConfig config_;
    ProtocolRecord protocol_;
};

} // namespace sim::rf

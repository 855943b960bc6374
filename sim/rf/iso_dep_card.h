// ISO-DEP cards, with an NFC-DEP side or without (a Type A model, sim/rf/type_a_card.h).
//
// Usage:
//   using namespace sim::rf;
//   IsoDepConfig iso;                        // default ATS 05 78 80 70 02
//   iso.blockHandler = [](std::span<const uint8_t> block) -> std::optional<Bytes> { ... };
//   auto t4 = std::make_shared<IsoDepCard>(Bytes{0x08, 0x11, 0x22, 0x33}, iso);
//   auto apdus = MakeIsoDepCard(RandomUid(7, 5), app);   // the block protocol and an application (iso_dep_picc.h)
#pragma once

#include "sim/rf/iso_dep_picc.h"
#include "sim/rf/type_a_card.h"
#include "sim/rf/type_a_protocols.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace sim::rf
{

// An ISO-DEP card (SAK 20), or with an NFC-DEP side too (SAK 60).
class IsoDepCard : public TypeACard
{
  public:
    IsoDepCard(Bytes uid, IsoDepConfig config = {}, std::optional<NfcDepConfig> nfcDep = std::nullopt);

    void SetBlockHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> block)> handler);
    ProtocolRecord Protocol() const;
    // The block protocol engine, if the card has one.
    std::shared_ptr<IsoDepPicc> Picc() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    void Deselected() override;
    bool Departed() const override
    {
        return (config_.picc && config_.picc->Departed()) || (nfcDep_ && NfcDepGone(*nfcDep_));
    }

  private:
    // A frame in ISO-DEP mode when the engine answers the blocks.
    std::optional<CardAnswer> EngineFrame(const AirFrame& frame, bool inProtocol);

    IsoDepConfig config_;
    std::optional<NfcDepConfig> nfcDep_;
    ProtocolRecord protocol_;
    // The protocol activated by RATS or ATR_REQ.
    enum class Mode
    {
        None,
        IsoDep,
        NfcDep,
    } mode_ = Mode::None;
    bool ppsAllowed_ = false;
};

// An ISO-DEP card (SAK 20) whose blocks go to an IsoDepPicc over `application`.
std::shared_ptr<IsoDepCard> MakeIsoDepCard(Bytes uid, std::shared_ptr<CardApplication> application,
                                           PiccConfig protocol = {}, Bytes ats = {0x05, 0x78, 0x80, 0x70, 0x02});

} // namespace sim::rf

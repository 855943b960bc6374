// Ultralight and Ultralight C cards (a Type A model, sim/rf/type_a_card.h).
//
// Usage:
//   using namespace sim::rf;
//   auto ul = std::make_shared<UltralightCard>(UltralightKind::UltralightC, RandomUid(7, 42));
//   field->Place(ul);
#pragma once

#include "sim/rf/type_a_card.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim::rf
{

enum class UltralightKind
{
    Ultralight,
    UltralightC,
};

// Ultralight (16 pages) and Ultralight C (48 pages): READ of four pages (wrapping at the end), WRITE, COMPATIBILITY
// WRITE; pages 0 to 2 hold the 7-byte UID with both check bytes. Ultralight C answers both steps of its
// authentication (1A 00, AF + 16 bytes) without a cipher.
class UltralightCard : public TypeACard
{
  public:
    // `uid` of 7 bytes.
    UltralightCard(UltralightKind kind, Bytes uid);

    size_t PageCount() const;
    std::array<uint8_t, 4> Page(size_t page) const;
    void SetPage(size_t page, const std::array<uint8_t, 4>& data);
    bool Authenticated() const;

  protected:
    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    void Deselected() override;

  private:
    UltralightKind kind_;
    std::vector<std::array<uint8_t, 4>> pages_;
    bool compatibilityWrite_ = false;
    uint8_t pendingPage_ = 0;
    int authStep_ = 0;
};

} // namespace sim::rf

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
#include <span>
#include <vector>

namespace sim::rf
{

enum class UltralightKind
{
    Ultralight,
    UltralightC,
};

using UltralightCKey = std::array<uint8_t, 16>;
// The key an Ultralight C leaves the factory with (two-key triple DES, key 1 then key 2).
inline constexpr UltralightCKey kUltralightCFactoryKey = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                                          0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

// Two-key triple DES in CBC mode without padding (data a multiple of 8 bytes), as the Ultralight C and a host that
// authenticates with it compute.
Bytes UltralightCCipher(bool encrypt, const UltralightCKey& key, std::span<const uint8_t> iv,
                        std::span<const uint8_t> data);

// Ultralight (16 pages) and Ultralight C (48 pages): READ of four pages (wrapping at the end; a page beyond the card
// is NAK 00, so a plain Ultralight refuses page 27), WRITE, COMPATIBILITY WRITE; pages 0 to 2 hold the 7-byte UID
// with both check bytes, and lock bits and the one-time page (pages 2 and 3) can only be set.
//
// Ultralight C authentication: 1A 00 is answered AF + ek(RndB); the reader's AF + ek(RndA + RndB rotated left by a
// byte), chained on the card's block, is answered 00 + ek(RndA rotated left), chained on the reader's last block;
// any other answer is NAK 00 and the authentication starts over.
class UltralightCard : public TypeACard
{
  public:
    // `uid` of 7 bytes.
    UltralightCard(UltralightKind kind, Bytes uid);

    size_t PageCount() const;
    std::array<uint8_t, 4> Page(size_t page) const;
    void SetPage(size_t page, const std::array<uint8_t, 4>& data);
    // The pages written since the card was made (or the log cleared), in order.
    std::vector<size_t> WrittenPages() const;
    void ClearWrittenPages();
    bool Authenticated() const;
    void SetKey(const UltralightCKey& key);

  protected:
    // A Type 2 tag of pageCount pages (at least 16) on the Ultralight commands.
    UltralightCard(UltralightKind kind, Bytes uid, size_t pageCount);

    std::optional<CardAnswer> Selected(const AirFrame& frame) override;
    void Deselected() override;

  private:
    std::optional<CardAnswer> AuthenticationStep(std::span<const uint8_t> payload);

    UltralightKind kind_;
    std::vector<std::array<uint8_t, 4>> pages_;
    std::vector<size_t> writtenPages_;
    bool compatibilityWrite_ = false;
    uint8_t pendingPage_ = 0;
    int authStep_ = 0;
    UltralightCKey key_ = kUltralightCFactoryKey;
    std::array<uint8_t, 8> rndB_{};
    std::array<uint8_t, 8> lastBlock_{};
    uint32_t draws_ = 0;
};

} // namespace sim::rf

// NFC Forum Type 2 tags: an Ultralight or Ultralight C (or a larger tag on the same commands) formatted with a
// capability container, lock bytes and an NDEF message in TLVs (a Type A model, sim/rf/type_a_card.h).
//
// Usage:
//   using namespace sim::rf;
//   auto tag = std::make_shared<Type2Tag>(RandomUid(7, 3), Type2TagConfig{.kind = UltralightKind::UltralightC});
//   tag->SetNdef({0xD1, 0x01, 0x04, 0x54, 0x02, 0x65, 0x6E, 0x68});   // a Text record "h"
//   field->Place(tag);
//   Bytes message = tag->Ndef();                                       // what a writer left there
#pragma once

#include "sim/rf/ultralight_card.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sim::rf
{

struct Type2TagConfig
{
    UltralightKind kind = UltralightKind::Ultralight;
    // 0: the kind's own (16 or 48 pages).
    size_t pages = 0;
    // Lock bytes set and CC3 0F.
    bool readOnly = false;
    // CC2, the data-area size in 8-byte units the tag announces; absent: the size of its data area.
    std::optional<uint8_t> announcedSize;
    uint8_t version = 0x10;
    // CC0 other than the NDEF magic number E1.
    bool malformedCc = false;
};

// The data area runs from page 4 to the last page (an Ultralight C's from page 4 to 27, before its configuration).
class Type2Tag : public UltralightCard
{
  public:
    Type2Tag(Bytes uid, Type2TagConfig config = {});

    size_t DataAreaSize() const;
    std::array<uint8_t, 4> CapabilityContainer() const;
    // The NDEF message TLV (and the terminator TLV) from page 4 on; std::length_error when it does not fit.
    void SetNdef(const Bytes& message);
    // The value of the first NDEF message TLV, NULL and control TLVs skipped; empty when there is none.
    Bytes Ndef() const;

  private:
    size_t dataPages_;
};

} // namespace sim::rf

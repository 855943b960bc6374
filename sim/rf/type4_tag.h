// NFC Forum Type 4 tags: an ISO-DEP card (sim/rf/iso_dep_card.h) whose application is the NDEF Tag Application of
// mapping version 1 or 2, with its capability container file E103 and an NDEF file.
//
// Usage:
//   using namespace sim::rf;
//   Type4Tag tag(RandomUid(7, 9), Type4TagConfig{.version = 1, .maxNdefSize = 0x0100});
//   tag.SetNdef({0xD1, 0x01, 0x04, 0x54, 0x02, 0x65, 0x6E, 0x68});
//   field->Place(tag.Card());
//   Bytes message = tag.Ndef();
//
// Commands (answers without FCI, any other APDU 6D00 or 6A82):
// - SELECT by name (00 A4 04 00): the application's name (D2 76 00 00 85 01 01 for version 2, D2 76 00 00 85 01 00
//   for version 1), exactly, with Le or without; another name 6A82 and the application left.
// - SELECT by identifier (00 A4 00 P2 02 fid), P2 0C (version 2) or 00 (version 1), within the application: the CC
//   file or the NDEF file; 6A82 otherwise, 6986 outside the application.
// - READ BINARY (00 B0 offset Le) and UPDATE BINARY (00 D6 offset data) of the selected file; past its end 6B00 (read)
//   or 6A84 (update); the CC file cannot be updated (6982), nor the NDEF file of a read-only tag.
#pragma once

#include "sim/rf/card_application.h"
#include "sim/rf/iso_dep_card.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sim::rf
{

struct Type4TagConfig
{
    // Mapping version 1 or 2 (of the application's name, the CC's version byte and the form of the file SELECT).
    int version = 2;
    uint16_t ndefFile = 0xE104;
    // The NDEF file's size, NLEN included, as the CC announces it.
    uint16_t maxNdefSize = 0x0400;
    uint16_t mle = 0x00FF;
    uint16_t mlc = 0x00FF;
    uint8_t readAccess = 0x00;
    // Write access FF in the CC, and updates of the NDEF file refused.
    bool readOnly = false;
    // A CC file of the caller's own in place of the one built from the fields above (a malformed CC).
    std::optional<Bytes> cc;
    // The tag is taken away while it answers its n-th UPDATE BINARY (counted from 1), which it has carried out.
    std::optional<size_t> leaveAtUpdate;
};

// One UPDATE BINARY of the NDEF file as the tag carried it out.
struct Type4Update
{
    size_t offset = 0;
    Bytes data;
    bool operator==(const Type4Update&) const = default;
};

class Type4Tag
{
  public:
    explicit Type4Tag(Bytes uid, Type4TagConfig config = {});

    // The Type A ISO-DEP card that carries the application.
    std::shared_ptr<IsoDepCard> Card() const { return card_; }
    // The application, for an ISO-DEP card of another technology to carry.
    std::shared_ptr<CardApplication> Application() const { return application_; }
    // The CC file as built (15 bytes) or as given.
    Bytes CcFile() const;
    // NLEN and the message into the NDEF file; std::length_error when it does not fit.
    void SetNdef(const Bytes& message);
    // The message NLEN says the NDEF file holds (cut at the file's end).
    Bytes Ndef() const;
    // NLEN as the NDEF file holds it.
    uint16_t Nlen() const;
    // Every UPDATE BINARY of the NDEF file carried out, in order.
    std::vector<Type4Update> Updates() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<CardApplication> application_;
    std::shared_ptr<IsoDepCard> card_;
};

} // namespace sim::rf

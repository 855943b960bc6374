// ISO/IEC 14443 Type A cards for the simulated field (sim/rf/card_field.h): the part 3 state machine with
// anticollision over one to three cascade levels, on which each card model of the family builds. One model to a
// file: mifare_classic_card.h, ultralight_card.h, iso_dep_card.h, nfc_dep_target.h; the ISO-DEP and NFC-DEP
// activation more than one of them answers is in type_a_protocols.h.
//
// Identities (ATQA as on the air, byte 0 first; bits 7-6 of byte 0 give the UID size):
// | model                              | SAK  | ATQA byte 0 (4 / 7 / 10-byte UID) |
// |------------------------------------|------|-----------------------------------|
// | Mifare Mini                        | 09   | 04 / 44 / 84                      |
// | Mifare Classic 1K, Plus 2K level 1 | 08   | 04 / 44 / 84                      |
// | Mifare Classic 4K, Plus 4K level 1 | 18   | 02 / 42 / 82                      |
// | Mifare Plus 2K / 4K level 2        | 10/11| 04 / 44 / 84                      |
// | emulated Mifare 1K / 4K + ISO-DEP  | 28/38| 04 / 44 / 84                      |
// | Ultralight, Ultralight C           | 00   | 44 (7-byte UID)                   |
// | ISO-DEP card                       | 20   | 04 / 44 / 84                      |
// | NFC-DEP target                     | 40   | 04 / 44 / 84                      |
// | ISO-DEP and NFC-DEP                | 60   | 04 / 44 / 84                      |
// Byte 1 of the ATQA is 00. Incomplete cascade levels answer SAK 04.
// Several Type A cards on one field collide until anticollision separates them.
#pragma once

#include "sim/rf/card_field.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim::rf
{

enum class TypeAState
{
    Idle,
    Ready,
    Active,
    Halt,
    // After RATS (ISO-DEP) or ATR_REQ (NFC-DEP): only the protocol's blocks are understood.
    Protocol,
};

// A UID of `length` (4, 7 or 10) bytes drawn from `seed`. A 4-byte one is a random ID (first byte 08); longer ones
// start with a manufacturer byte that is neither 08 nor the cascade tag 88.
Bytes RandomUid(size_t length, uint32_t seed);

// Stands before the UID bytes of a cascade level when more levels follow; a UID never starts with it.
inline constexpr uint8_t kCascadeTag = 0x88;

using Atqa = std::array<uint8_t, 2>;
// What one ISO-DEP or NFC-DEP frame did to a card (sim/rf/type_a_protocols.h).
struct ProtocolStep;
// The ATQA of a UID length, with the family's anticollision bit (01, 02, 04, 08 or 10) in byte 0.
Atqa AtqaFor(size_t uidLength, uint8_t anticollisionBit = 0x04);

class TypeACard : public Card
{
  public:
    // `uid` of 4, 7 or 10 bytes (std::invalid_argument otherwise).
    TypeACard(Bytes uid, Atqa atqa, uint8_t sak);

    Technology CardTechnology() const override { return Technology::TypeA; }

    // From the next power-up on, the card draws a new random 4-byte UID at every power-up (seeded, so runs repeat).
    void SetRandomUid(uint32_t seed);
    // Replaces the answers of REQA/WUPA and the final SELECT.
    void SetIdentity(Atqa atqa, uint8_t sak);

    TypeAState State() const;
    Bytes Uid() const;
    Atqa AtqaValue() const;
    uint8_t Sak() const;

  protected:
    // A frame for the selected card (state Active or Protocol) that is not an ISO/IEC 14443-3 command. Call
    // NotUnderstood() for a frame the card rejects: it falls back to IDLE (HALT when it was woken from HALT).
    virtual std::optional<CardAnswer> Selected(const AirFrame& frame) = 0;
    // The card's own state beyond part 3, dropped at power-off, HLTA and leaving the selected state.
    virtual void Deselected() {}
    // The card has left the reader's reach on its own: it hears nothing at all.
    virtual bool Departed() const { return false; }
    // The card is in a session whose traffic the chip's crypto unit enciphers: frames come through the unit, and
    // plain frames are noise to it (as enciphered ones are to a card outside such a session).
    virtual bool InCipherSession() const { return false; }
    void NotUnderstood();
    void EnterProtocol();
    // Back to HALT (ISO-DEP DESELECT, NFC-DEP DSL_REQ) or IDLE (NFC-DEP RLS_REQ), at the base bit rate.
    void LeaveProtocol(bool halt);
    // Carries out a protocol step: state and rates, and NotUnderstood() for a frame a selected card rejects.
    std::optional<CardAnswer> Apply(ProtocolStep& step);
    TypeAState StateLocked() const { return state_; }
    const Bytes& UidLocked() const { return uid_; }

  private:
    std::optional<CardAnswer> Receive(const AirFrame& frame) final;
    void Reset() final;
    std::optional<CardAnswer> Anticollision(std::span<const uint8_t> bytes, uint8_t lastBits);
    // The 5 bytes (UID part and BCC) of cascade level `level` (0-based).
    std::array<uint8_t, 5> LevelBytes(unsigned level) const;
    unsigned Levels() const;

    Bytes uid_;
    Atqa atqa_;
    uint8_t sak_;
    std::optional<uint32_t> randomSeed_;
    TypeAState state_ = TypeAState::Idle;
    bool fromHalt_ = false;
    unsigned level_ = 0;
};

} // namespace sim::rf

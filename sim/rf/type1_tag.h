// NFC Forum Type 1 tags for the simulated field (sim/rf/card_field.h): Topaz 96 (HR0 11, 120 bytes of static
// memory), Topaz 512 (HR0 12, the static memory and 384 bytes of dynamic memory) and a tag with HR0 02 and the
// 512-byte map, on Type A modulation with CRC-B.
//
// Usage:
//   using namespace sim::rf;
//   auto tag = std::make_shared<Type1Tag>(Type1Kind::Topaz512, Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
//   tag->SetMemory(0x08, {0xE1, 0x10, 0x3F, 0x00});        // bytes from address 8 on
//   field->Place(tag);
//
// The tag's rules, from the standard:
// - REQA and WUPA (7-bit short frames) are answered with ATQA 00 0C in any state; the tag takes no anticollision or
//   SELECT, and no HLTA.
// - Commands carry the tag's first four UID bytes at their end and are not heard without them (RID carries zeros):
//   RID (78) HR0 HR1 UID0..UID3; RALL (00) HR0 HR1 and memory bytes 00 to 77; READ (01 ADD), WRITE-E (53 ADD DATA)
//   and WRITE-NE (1A ADD DATA) of one static byte (ADD below 80), answered with ADD and the byte as it stands; on a
//   512-byte tag also RSEG (10 ADDS) of a 128-byte segment, READ8 (02 ADD8), WRITE-E8 (54 ADD8 8 bytes) and
//   WRITE-NE8 (1B ADD8 8 bytes) of an 8-byte block, answered with the address and the data as it stands.
// - Memory: block 0 the UID (bytes 0 to 6) and a reserved byte, blocks 1 to C data, block D reserved, block E the
//   lock bytes LOCK-0 and LOCK-1 (70, 71) and the OTP bytes (72 to 77), block F reserved. A set bit of LOCK-0 or
//   LOCK-1 locks block 0 + bit or 8 + bit; block 0 and the reserved blocks are always read-only. A write to a locked
//   or read-only byte changes nothing and is answered with the byte as it stands. The lock and OTP bytes are one-time
//   programmable: a write only sets bits, whether it erases or not. Without erase a write only sets bits anywhere.
//   (The dynamic lock bytes a 512-byte tag may announce in its data are the reader's business: this tag does not lock
//   its dynamic memory.)
#pragma once

#include "sim/rf/card_field.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::rf
{

enum class Type1Kind
{
    Topaz96,  // HR0 11, HR1 48
    Topaz512, // HR0 12, HR1 4C
    Hr0x02,   // HR0 02, HR1 00, the 512-byte map
};

enum class Type1State
{
    Idle,
    Ready,
};

class Type1Tag : public Card
{
  public:
    // `uid`: 7 bytes (std::invalid_argument otherwise).
    Type1Tag(Type1Kind kind, Bytes uid);

    Technology CardTechnology() const override { return Technology::Type1; }

    Type1State State() const;
    uint8_t Hr0() const;
    uint8_t Hr1() const;
    // The static memory (bytes 00 to 7F) of a 96-byte tag, all 512 bytes of the others.
    size_t MemorySize() const;
    Bytes Memory() const;
    // Sets bytes from `address` on as they are, locks and OTP aside.
    void SetMemory(size_t address, std::span<const uint8_t> bytes);
    // The NDEF message of the data area (bytes 12 on, a 512-byte tag's reserved bytes 104 to 127 left out); empty
    // when there is none.
    Bytes Ndef() const;
    // The address of every write command since the tag was made, in order (a block write's first byte).
    std::vector<size_t> Writes() const;

  protected:
    std::optional<CardAnswer> Receive(const AirFrame& frame) override;
    void Reset() override;

  private:
    std::optional<CardAnswer> Command(std::span<const uint8_t> command);
    // One byte written as the tag allows; returns the byte as it stands.
    uint8_t Write(size_t address, uint8_t value, bool erase);
    bool ReadOnly(size_t address) const;
    bool Segmented() const { return kind_ != Type1Kind::Topaz96; }

    Type1Kind kind_;
    Bytes memory_;
    std::vector<size_t> writes_;
    Type1State state_ = Type1State::Idle;
};

} // namespace sim::rf

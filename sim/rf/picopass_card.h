// Picopass cards for the simulated field (sim/rf/card_field.h): ACTALL, IDENTIFY, SELECT by the anticollision serial,
// page select, READ, READ4 and UPDATE over one or two books of 8-byte blocks, each book with its configuration
// block.
//
// Usage:
//   using namespace sim::rf;
//   PicopassConfig config;                                   // CSN 10 20 30 40 50 60 70 80, one 2K book
//   config.books = {PicopassBook::WithBlocks(256, 0x80), PicopassBook::WithBlocks(256, 0x80)};
//   auto card = std::make_shared<PicopassCard>(config);
//   field->Place(card);
//
// The card's rules:
// - ACTALL (0A) brings the card from IDLE or HALT to ACTIVE; it sends no answer the reader waits for.
// - IDENTIFY (0C, no CRC) in ACTIVE or SELECTED: the anticollision serial (the CSN, bytes in reverse order and each
//   byte's nibbles swapped), with CRC. Several cards answer at once and collide on the field.
// - SELECT (81 and 8 bytes, no CRC): the card whose anticollision serial it names is SELECTED and answers its CSN
//   (with CRC); every other card in ACTIVE or SELECTED goes to HALT.
// - In SELECTED, with CRC: READ (0C B) a block, READ4 (06 B) four blocks from B, UPDATE (87 B and 8 bytes) writes a
//   block and answers it as it now stands, page select (84 and book x 16 + page) makes that page of that book the
//   current one and answers its configuration block. Block 0 is the CSN, block 1 the page's configuration block,
//   blocks 3 and 4 (the keys) read as FF; blocks 0 to 2 and the keys take no UPDATE, and neither does any block of
//   a page whose configuration block's byte 3 (write lock) is 00. Blocks past the page's end, and books or pages
//   that do not exist, are not answered.
// - Frames that need a CRC and lack a good one are not heard.
#pragma once

#include "sim/rf/card_field.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::rf
{

using PicopassBlock = std::array<uint8_t, 8>;
using Csn = std::array<uint8_t, 8>;

// One page of blocks; block 1 is the page's configuration block.
struct PicopassPage
{
    std::vector<PicopassBlock> blocks;
};

// A book of pages (page 0 always there).
struct PicopassBook
{
    std::vector<PicopassPage> pages;

    // `pages` pages of `count` blocks each (8 to 256) whose configuration blocks have the chip byte `chip` (byte 4),
    // the memory byte `memory` (byte 5) and the fuses `fuses` (byte 7; 0x08 the plain card, 0x18 the secure one); the
    // application limit (byte 0) is the last block, the write lock (byte 3) FF, the other blocks zero.
    static PicopassBook WithBlocks(size_t count, uint8_t memory, uint8_t chip = 0x00, uint8_t fuses = 0x08,
                                   size_t pages = 1);
};

struct PicopassConfig
{
    Csn csn = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    // Book 0, and book 1 when there are two (set byte 5 bit 0x20 of book 0's configuration to say so).
    std::vector<PicopassBook> books = {PicopassBook::WithBlocks(32, 0x00)};
};

enum class PicopassState
{
    Idle,
    Active,
    Selected,
    Halt,
};

class PicopassCard : public Card
{
  public:
    explicit PicopassCard(PicopassConfig config = {});

    Technology CardTechnology() const override { return Technology::Picopass; }

    PicopassState State() const;
    // The serial IDENTIFY answers.
    Csn AnticollisionSerial() const;
    Csn CardSerial() const;
    PicopassBlock Block(size_t book, size_t page, size_t block) const;
    void SetBlock(size_t book, size_t page, size_t block, const PicopassBlock& data);
    // The current book and page.
    std::pair<size_t, size_t> CurrentPage() const;

  protected:
    std::optional<CardAnswer> Receive(const AirFrame& frame) override;
    void Reset() override;

  private:
    std::optional<CardAnswer> SelectedCommand(std::span<const uint8_t> command);
    const PicopassPage& Page() const;
    std::optional<PicopassBlock> ReadBlock(size_t block) const;
    bool Writable(size_t block) const;

    PicopassConfig config_;
    PicopassState state_ = PicopassState::Idle;
    size_t book_ = 0;
    size_t page_ = 0;
};

} // namespace sim::rf

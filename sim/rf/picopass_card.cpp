/*
 * Emulates a Picopass card as a state machine over in-memory books of pages of 8-byte blocks.
 * Frames enter through Receive, which handles wake-up, anticollision and selection itself and
 * hands a frame to SelectedCommand only once the card is selected and the frame's CRC holds.
 * Reads, updates and page selects then work on the page that book_ and page_ point to. Whatever
 * the card does not accept gets silence, an empty optional, rather than an error answer.
 */
#include "sim/rf/picopass_card.h"

#include <algorithm>
#include <stdexcept>

namespace sim::rf
{
namespace
{

constexpr uint8_t kActivateAll = 0x0A;
constexpr uint8_t kIdentifyOrRead = 0x0C;
constexpr uint8_t kSelect = 0x81;
constexpr uint8_t kRead4 = 0x06;
constexpr uint8_t kUpdate = 0x87;
constexpr uint8_t kPageSelect = 0x84;
constexpr size_t kSelectSize = 9;
constexpr size_t kConfigurationBlock = 1;
constexpr size_t kFirstKeyBlock = 3;
constexpr size_t kLastKeyBlock = 4;
constexpr size_t kFirstApplicationBlock = 5;
constexpr size_t kWriteLockByte = 3;
constexpr size_t kMinimumBlocks = 8;
constexpr size_t kMaximumBlocks = 256;
constexpr size_t kRead4Blocks = 4;

} // namespace

PicopassBook PicopassBook::WithBlocks(size_t count, uint8_t memory, uint8_t chip, uint8_t fuses, size_t pages)
{
    if (count < kMinimumBlocks || count > kMaximumBlocks || pages == 0)
        throw std::invalid_argument("a Picopass page has 8 to 256 blocks");
    PicopassPage page;
    page.blocks.assign(count, PicopassBlock{});
    // Byte 0 holds the number of the last block, so 32 blocks give 0x1F and the maximum of 256
    // still fits as 0xFF. Byte 3 is the write lock byte, and 0xFF there leaves the application
    // blocks writable.
    page.blocks[kConfigurationBlock] = {static_cast<uint8_t>(count - 1), 0xFF, 0xFF, 0xFF, chip, memory, 0xFF, fuses};
    for (size_t key = kFirstKeyBlock; key <= kLastKeyBlock; ++key)
        page.blocks[key].fill(0xFF);
    return PicopassBook{std::vector<PicopassPage>(pages, page)};
}

PicopassCard::PicopassCard(PicopassConfig config) : config_(std::move(config))
{
    if (config_.books.empty() || config_.books.size() > 2 || config_.books[0].pages.empty())
        throw std::invalid_argument("a Picopass card has one or two books");
    for (PicopassBook& book : config_.books)
    {
        for (PicopassPage& page : book.pages)
        {
            if (page.blocks.size() < kMinimumBlocks)
                throw std::invalid_argument("a Picopass page has 8 to 256 blocks");
            // Block 0 of every page carries the serial, overwriting what the configuration had
            // there, so a read of block 0 agrees with the answer to a select on any page.
            std::copy(config_.csn.begin(), config_.csn.end(), page.blocks[0].begin());
        }
    }
}

PicopassState PicopassCard::State() const
{
    auto lock = Lock();
    return state_;
}

// Derives the serial used during anticollision from the CSN: byte order reversed and the nibbles
// of each byte swapped. A CSN ending in 0x12 gives a serial starting with 0x21; the cast drops the
// bits shifted above the byte.
Csn PicopassCard::AnticollisionSerial() const
{
    Csn serial{};
    for (size_t i = 0; i < serial.size(); ++i)
    {
        const uint8_t byte = config_.csn[serial.size() - 1 - i];
        serial[i] = static_cast<uint8_t>(byte << 4 | byte >> 4);
    }
    return serial;
}

Csn PicopassCard::CardSerial() const
{
    return config_.csn;
}

PicopassBlock PicopassCard::Block(size_t book, size_t page, size_t block) const
{
    auto lock = Lock();
    return config_.books.at(book).pages.at(page).blocks.at(block);
}

// Writes past the rules an update over the air obeys: key blocks, block 0 and locked pages can all
// be set. Indexes out of range throw. Changing block 0 leaves config_.csn, and with it selection,
// as it was.
void PicopassCard::SetBlock(size_t book, size_t page, size_t block, const PicopassBlock& data)
{
    auto lock = Lock();
    config_.books.at(book).pages.at(page).blocks.at(block) = data;
}

std::pair<size_t, size_t> PicopassCard::CurrentPage() const
{
    auto lock = Lock();
    return {book_, page_};
}

// Returns to the first page of the first book, unselected; block contents survive.
void PicopassCard::Reset()
{
    state_ = PicopassState::Idle;
    book_ = 0;
    page_ = 0;
}

const PicopassPage& PicopassCard::Page() const
{
    return config_.books[book_].pages[page_];
}

std::optional<PicopassBlock> PicopassCard::ReadBlock(size_t block) const
{
    if (block >= Page().blocks.size())
        return std::nullopt;
    // Key blocks read as all FF whatever they store; Block() returns the stored bytes.
    if (block >= kFirstKeyBlock && block <= kLastKeyBlock)
    {
        PicopassBlock key;
        key.fill(0xFF);
        return key;
    }
    return Page().blocks[block];
}

bool PicopassCard::Writable(size_t block) const
{
    return block >= kFirstApplicationBlock && block < Page().blocks.size() &&
           Page().blocks[kConfigurationBlock][kWriteLockByte] != 0x00;
}

std::optional<CardAnswer> PicopassCard::Receive(const AirFrame& frame)
{
    const std::span<const uint8_t> bytes = frame.bytes;
    if (bytes.size() == 1 && bytes[0] == kActivateAll)
    {
        // A card already selected stays selected; a halted one takes part in anticollision again.
        if (state_ == PicopassState::Idle || state_ == PicopassState::Halt)
            state_ = PicopassState::Active;
        return std::nullopt;
    }
    const bool awake = state_ == PicopassState::Active || state_ == PicopassState::Selected;
    // The same code means identify when it is alone in the frame, and read when a block number
    // follows it.
    if (bytes.size() == 1 && bytes[0] == kIdentifyOrRead)
    {
        if (!awake)
            return std::nullopt;
        const Csn serial = AnticollisionSerial();
        return MakeAnswer(Bytes(serial.begin(), serial.end()));
    }
    if (bytes.size() == kSelectSize && bytes[0] == kSelect)
    {
        if (!awake)
            return std::nullopt;
        const Csn serial = AnticollisionSerial();
        if (!std::equal(serial.begin(), serial.end(), bytes.begin() + 1))
        {
            // A select for another serial silences this card, even if it was selected, until the
            // next activate-all.
            state_ = PicopassState::Halt;
            return std::nullopt;
        }
        state_ = PicopassState::Selected;
        return MakeAnswer(Bytes(config_.csn.begin(), config_.csn.end()));
    }
    if (state_ != PicopassState::Selected || !frame.CrcOk())
        return std::nullopt;
    return SelectedCommand(frame.Payload());
}

std::optional<CardAnswer> PicopassCard::SelectedCommand(std::span<const uint8_t> command)
{
    if (command.size() == 2 && command[0] == kIdentifyOrRead)
    {
        const std::optional<PicopassBlock> block = ReadBlock(command[1]);
        return block ? std::optional(MakeAnswer(Bytes(block->begin(), block->end()))) : std::nullopt;
    }
    if (command.size() == 2 && command[0] == kRead4)
    {
        Bytes blocks;
        for (size_t i = 0; i < kRead4Blocks; ++i)
        {
            // The sum is wider than a byte, so a start at 254 runs on to 256 and fails instead of
            // wrapping to block 0. One block beyond the page drops the whole answer.
            const std::optional<PicopassBlock> block = ReadBlock(command[1] + i);
            if (!block)
                return std::nullopt;
            blocks.insert(blocks.end(), block->begin(), block->end());
        }
        return MakeAnswer(std::move(blocks));
    }
    if (command.size() == 2 + sizeof(PicopassBlock) && command[0] == kUpdate)
    {
        const size_t block = command[1];
        if (!Writable(block))
            return std::nullopt;
        PicopassBlock& stored = config_.books[book_].pages[page_].blocks[block];
        std::copy(command.begin() + 2, command.end(), stored.begin());
        return MakeAnswer(Bytes(stored.begin(), stored.end()));
    }
    if (command.size() == 2 && command[0] == kPageSelect)
    {
        // High nibble is the book, low nibble the page: 0x10 selects page 0 of book 1. A pair that
        // does not exist leaves the current page in place.
        const size_t book = command[1] >> 4;
        const size_t page = command[1] & 0x0F;
        if (book >= config_.books.size() || page >= config_.books[book].pages.size())
            return std::nullopt;
        book_ = book;
        page_ = page;
        const PicopassBlock& configuration = Page().blocks[kConfigurationBlock];
        return MakeAnswer(Bytes(configuration.begin(), configuration.end()));
    }
    return std::nullopt;
}

} // namespace sim::rf

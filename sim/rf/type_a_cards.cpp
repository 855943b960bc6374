/*
 * Models Type A cards as a state machine fed one frame at a time. Receive() handles wake-up,
 * anticollision, SELECT and HLTA for all card families and hands frames of a selected card to the
 * family's Selected(). Memory cards answer there from their blocks or pages; protocol cards pass
 * the frame on and let Apply() turn the resulting step into a state change. Each way out of the
 * selected state runs Deselected(), which drops sessions and half-finished commands but not
 * memory. Public accessors take the lock, while code on the frame path reads the members directly
 * and must not call those accessors.
 */
#include "sim/rf/type_a_cards.h"

#include "sim/rf/type_a_protocols.h"

#include <algorithm>
#include <stdexcept>

namespace sim::rf
{
namespace
{

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
constexpr uint8_t kHlta = 0x50;
constexpr uint8_t kSelectLevel1 = 0x93;
constexpr uint8_t kNvbSelect = 0x70;
constexpr uint8_t kCascadeTag = 0x88;
constexpr uint8_t kSakCascade = 0x04;
// Four UID or cascade bytes plus the check byte: 5 * 8 bits.
constexpr size_t kLevelBits = 40;

// A short xorshift, so that seeded UIDs repeat from run to run.
uint32_t NextRandom(uint32_t& state)
{
    // Zero maps to zero here, and no other state ever reaches it, so the caller has to start from
    // a nonzero state to get a varying sequence.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

Bytes RandomUid(size_t length, uint32_t seed)
{
    if (length != 4 && length != 7 && length != 10)
    {
        throw std::invalid_argument("a Type A UID has 4, 7 or 10 bytes");
    }
    // Multiplying by an odd number and adding a constant is one-to-one modulo 2^32, so different
    // seeds start from different states. Seed 0 starts from 0x9E3779B9 instead of from zero, where
    // the xorshift would stay.
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    Bytes uid(length);
    for (uint8_t& byte : uid)
    {
        byte = static_cast<uint8_t>(NextRandom(state) >> 11);
    }
    if (length == 4)
    {
        uid[0] = 0x08;
    }
    else if (uid[0] == 0x08 || uid[0] == kCascadeTag)
    {
        uid[0] = 0x04;
    }
    // A UID part equal to the cascade tag where a level starts would read as another level.
    for (size_t at = 3; at < length; at += 3)
    {
        // Levels after the first start at offset 3 and, with 10 bytes, at 6. The loop also reaches
        // the last byte of each length (3, 6 or 9), where no level starts; replacing the tag there
        // does no harm.
        if (uid[at] == kCascadeTag)
        {
            uid[at] = 0x89;
        }
    }
    return uid;
}

Atqa AtqaFor(size_t uidLength, uint8_t anticollisionBit)
{
    // A 7-byte UID with bit 0x04 gives 0x44, a 10-byte one 0x84. Other lengths count as 4 bytes
    // and are not rejected here; the TypeACard constructor does that.
    const uint8_t size = uidLength == 10 ? 0x80 : uidLength == 7 ? 0x40 : 0x00;
    return {static_cast<uint8_t>(size | anticollisionBit), 0x00};
}

TypeACard::TypeACard(Bytes uid, Atqa atqa, uint8_t sak) : uid_(std::move(uid)), atqa_(atqa), sak_(sak)
{
    // The check reads uid_, because the parameter has already been moved from.
    if (uid_.size() != 4 && uid_.size() != 7 && uid_.size() != 10)
    {
        throw std::invalid_argument("a Type A UID has 4, 7 or 10 bytes");
    }
}

void TypeACard::SetRandomUid(uint32_t seed)
{
    auto lock = Lock();
    randomSeed_ = seed;
}

void TypeACard::SetIdentity(Atqa atqa, uint8_t sak)
{
    auto lock = Lock();
    atqa_ = atqa;
    sak_ = sak;
}

TypeAState TypeACard::State() const
{
    auto lock = Lock();
    return state_;
}

Bytes TypeACard::Uid() const
{
    auto lock = Lock();
    return uid_;
}

Atqa TypeACard::AtqaValue() const
{
    auto lock = Lock();
    return atqa_;
}

uint8_t TypeACard::Sak() const
{
    auto lock = Lock();
    return sak_;
}

unsigned TypeACard::Levels() const
{
    return uid_.size() == 4 ? 1 : uid_.size() == 7 ? 2 : 3;
}

// Gives what the card sends at one cascade level. Each level but the last carries the tag and
// three UID bytes, hence the offset level * 3. UID 04 11 22 33 44 55 66 gives 88 04 11 22 with
// check byte BF at level 0, and 33 44 55 66 with 44 at level 1. `level` must be below Levels(), or
// the copy runs past the end of uid_.
std::array<uint8_t, 5> TypeACard::LevelBytes(unsigned level) const
{
    std::array<uint8_t, 5> bytes{};
    const bool last = level + 1 == Levels();
    size_t at = level * 3;
    size_t out = 0;
    if (!last)
    {
        bytes[out++] = kCascadeTag;
    }
    while (out < 4)
    {
        bytes[out++] = uid_[at++];
    }
    bytes[4] = static_cast<uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]);
    return bytes;
}

// Drops the card back to where the last wake-up found it. The next REQA therefore reaches a card
// that came from IDLE, but one that came from HALT needs another WUPA. The virtual Deselected()
// also ends the family's session, so a single rejected frame costs an authentication.
void TypeACard::NotUnderstood()
{
    state_ = fromHalt_ ? TypeAState::Halt : TypeAState::Idle;
    level_ = 0;
    Deselected();
}

void TypeACard::EnterProtocol()
{
    state_ = TypeAState::Protocol;
}

// Unlike NotUnderstood(), the target state comes from the caller and not from fromHalt_. The rates
// go back to 1 because the next wake-up and anticollision run at the base rate.
void TypeACard::LeaveProtocol(bool halt)
{
    state_ = halt ? TypeAState::Halt : TypeAState::Idle;
    level_ = 0;
    listenRate_ = 1;
    answerRate_ = 1;
    Deselected();
}

void TypeACard::Reset()
{
    if (randomSeed_)
    {
        // The first draw makes the UID and the advanced state is stored back, so each power-up
        // takes the next UID of the series and the same seed repeats the whole series.
        uint32_t state = *randomSeed_;
        uid_ = RandomUid(4, NextRandom(state));
        randomSeed_ = state;
    }
    state_ = TypeAState::Idle;
    fromHalt_ = false;
    level_ = 0;
    Deselected();
}

// Answers an anticollision frame with the rest of this level's bits if the bits sent so far match.
// The high half of the NVB byte counts whole bytes, including the two of the header, and the low
// half counts extra bits. NVB 0x34 means 12 known bits: the answer starts at level byte 1 with its
// low four bits cleared and firstBit 4. Every silent return leaves state and level as they are.
// The caller guarantees at least two bytes.
std::optional<CardAnswer> TypeACard::Anticollision(std::span<const uint8_t> bytes, uint8_t lastBits)
{
    const uint8_t nvb = bytes[1];
    const unsigned wholeBytes = nvb >> 4;
    const unsigned extraBits = nvb & 0x0F;
    if (wholeBytes < 2 || extraBits > 7 || bytes.size() != wholeBytes + (extraBits != 0 ? 1u : 0u) ||
        (extraBits != 0 ? lastBits != extraBits : lastBits != 8))
    {
        return std::nullopt;
    }
    const size_t known = (wholeBytes - 2) * 8 + extraBits;
    // Keeps the comparison inside the five level bytes: NVB 0x71 would give 41 bits, and bit 40
    // would index level[5].
    if (known > kLevelBits)
    {
        return std::nullopt;
    }
    const std::array<uint8_t, 5> level = LevelBytes(level_);
    for (size_t bit = 0; bit < known; ++bit)
    {
        // Bits count from the least significant one, in the order they go over the air. The shift
        // binds tighter than the mask, so one bit is left of each byte.
        const unsigned sent = bytes[2 + bit / 8] >> (bit % 8) & 1;
        const unsigned own = level[bit / 8] >> (bit % 8) & 1;
        // The fault is asked for only when a bit differs. While it holds, the card passes over the
        // mismatch and still answers with its own remaining bits, so the reader goes on seeing a
        // collision.
        if (sent != own && !NextAnswerFault(CardFault::KeepColliding))
        {
            // Another card's UID: this one keeps quiet and waits for its turn.
            return std::nullopt;
        }
    }
    // With all bits known nothing is left to send; the vector below would be empty and its element
    // 0 must not be touched.
    if (known == kLevelBits)
    {
        return std::nullopt;
    }
    CardAnswer answer;
    answer.crc = false;
    answer.firstBit = static_cast<uint8_t>(known % 8);
    answer.bytes.assign(level.begin() + static_cast<std::ptrdiff_t>(known / 8), level.end());
    answer.bytes[0] = static_cast<uint8_t>(answer.bytes[0] & (0xFF << answer.firstBit));
    return answer;
}

// Routes a frame by state. Wake-up commands come first, since they count in several states; READY
// accepts only the select command of the current level; ACTIVE and PROTOCOL pass on what is not
// HLTA or a cipher mismatch. No answer means silence on the air, which may or may not go with a
// state change.
std::optional<CardAnswer> TypeACard::Receive(const AirFrame& frame)
{
    const std::span<const uint8_t> bytes = frame.bytes;
    if (bytes.empty() || Departed())
    {
        return std::nullopt;
    }
    const bool shortFrame = bytes.size() == 1 && frame.lastByteBits == 7;
    if (shortFrame && (bytes[0] == kReqa || bytes[0] == kWupa))
    {
        const bool wake = bytes[0] == kWupa;
        // REQA wakes only an idle card, WUPA a halted one too. In READY or ACTIVE either command
        // throws the card back without an answer, and in PROTOCOL both are ignored.
        if (state_ == TypeAState::Idle || (wake && state_ == TypeAState::Halt))
        {
            // Has to be read before the next line overwrites state_, as NotUnderstood() later
            // relies on it.
            fromHalt_ = state_ == TypeAState::Halt;
            state_ = TypeAState::Ready;
            level_ = 0;
            CardAnswer answer;
            answer.bytes.assign(atqa_.begin(), atqa_.end());
            answer.crc = false;
            return answer;
        }
        if (state_ == TypeAState::Ready || state_ == TypeAState::Active)
        {
            NotUnderstood();
        }
        return std::nullopt;
    }

    switch (state_)
    {
        case TypeAState::Idle:
        case TypeAState::Halt: return std::nullopt;
        case TypeAState::Ready: {
            // The select codes step by two: 0x93, 0x95 and 0x97 for levels 0, 1 and 2.
            const uint8_t select = static_cast<uint8_t>(kSelectLevel1 + 2 * level_);
            if (bytes.size() < 2 || bytes[0] != select || frame.settings.crypto)
            {
                NotUnderstood();
                return std::nullopt;
            }
            if (bytes[1] != kNvbSelect)
            {
                return Anticollision(bytes, frame.lastByteBits);
            }
            const std::array<uint8_t, 5> level = LevelBytes(level_);
            // A full SELECT has 9 bytes: code, NVB, the five level bytes and a two-byte CRC. On a
            // mismatch the card stays silent in READY at the same level.
            if (bytes.size() != 9 || !frame.CrcOk() || !std::equal(level.begin(), level.end(), bytes.begin() + 2))
            {
                return std::nullopt;
            }
            CardAnswer answer;
            // Moving on only while a further level exists keeps level_ valid for LevelBytes(). A
            // 7-byte UID answers its first SELECT with 04 and its second with the real SAK, which
            // also makes the card ACTIVE.
            if (level_ + 1 < Levels())
            {
                ++level_;
                answer.bytes = {kSakCascade};
                return answer;
            }
            state_ = TypeAState::Active;
            answer.bytes = {sak_};
            return answer;
        }
        case TypeAState::Active:
            // Works both ways: a plain frame inside a cipher session and an enciphered one outside
            // it both end the selection.
            if (frame.settings.crypto != InCipherSession())
            {
                NotUnderstood();
                return std::nullopt;
            }
            // Sets HALT directly, because NotUnderstood() would send a card that was woken from
            // IDLE back to IDLE. A correct HLTA gets no answer.
            if (bytes.size() == 4 && bytes[0] == kHlta && bytes[1] == 0x00 && frame.CrcOk())
            {
                state_ = TypeAState::Halt;
                level_ = 0;
                Deselected();
                return std::nullopt;
            }
            return Selected(frame);
        case TypeAState::Protocol:
            if (frame.settings.crypto)
            {
                return std::nullopt;
            }
            return Selected(frame);
    }
    return std::nullopt;
}

// Mifare Classic

namespace
{

constexpr uint8_t kAck = 0x0A;
constexpr uint8_t kNakNotAllowed = 0x04;
constexpr uint8_t kNakTransfer = 0x05;
constexpr uint8_t kRead = 0x30;
constexpr uint8_t kWrite = 0xA0;
constexpr uint8_t kDecrement = 0xC0;
constexpr uint8_t kIncrement = 0xC1;
constexpr uint8_t kRestore = 0xC2;
constexpr uint8_t kTransfer = 0xB0;
constexpr uint8_t kAuthKeyA = 0x60;
constexpr uint8_t kAuthKeyB = 0x61;
constexpr uint8_t kPlusFirstAuth = 0x76;
constexpr uint8_t kPlusAuthContinue = 0x72;
constexpr uint8_t kPlusStatusOk = 0x90;
constexpr uint8_t kRats = 0xE0;
// Time a card takes to program its memory.
constexpr int64_t kWriteTime = 25'000;

// ACK and NAK go out as four bits without a CRC.
CardAnswer Nibble(uint8_t value)
{
    CardAnswer answer;
    answer.bytes = {value};
    answer.lastByteBits = 4;
    answer.crc = false;
    return answer;
}

CardAnswer Data(Bytes bytes)
{
    CardAnswer answer;
    answer.bytes = std::move(bytes);
    return answer;
}

struct ClassicLayout
{
    uint8_t sak;
    uint8_t anticollisionBit;
    size_t sectors;
};

ClassicLayout LayoutOf(ClassicKind kind)
{
    switch (kind)
    {
        case ClassicKind::Mini: return {0x09, 0x04, 5};
        case ClassicKind::Classic1K: return {0x08, 0x04, 16};
        case ClassicKind::Classic4K: return {0x18, 0x02, 40};
        case ClassicKind::Plus2KLevel1: return {0x08, 0x04, 32};
        case ClassicKind::Plus4KLevel1: return {0x18, 0x02, 40};
        case ClassicKind::Plus2KLevel2: return {0x10, 0x04, 32};
        case ClassicKind::Plus4KLevel2: return {0x11, 0x04, 40};
        case ClassicKind::Emulated1K: return {0x28, 0x04, 16};
        case ClassicKind::Emulated4K: return {0x38, 0x04, 40};
    }
    // Reached only by a value outside the enumerators, which is treated like a 1K card.
    return {0x08, 0x04, 16};
}

// The first 32 sectors have 4 blocks and later ones 16, so 16 sectors give 64 blocks and 40 give
// 128 + 8 * 16 = 256. Block numbers therefore fit in one byte.
size_t BlocksOf(size_t sectors)
{
    return sectors <= 32 ? sectors * 4 : 128 + (sectors - 32) * 16;
}

// Accepts a block only if all its copies agree. Value 100 at address 4 is stored as 64 00 00 00,
// 9B FF FF FF, 64 00 00 00, 04 FB 04 FB. A zeroed block fails, since the complement of 00 is FF.
bool IsValueBlock(const std::array<uint8_t, 16>& block)
{
    for (size_t i = 0; i < 4; ++i)
    {
        // The cast is needed because ~ works on int: without it the complement would be negative
        // and never equal a byte.
        if (block[i] != block[8 + i] || block[i] != static_cast<uint8_t>(~block[4 + i]))
        {
            return false;
        }
    }
    return block[12] == block[14] && block[13] == block[15] && block[12] == static_cast<uint8_t>(~block[13]);
}

// Reads the first copy only, low byte first, and checks nothing; IsValueBlock() has to be asked
// beforehand.
int32_t ValueOf(const std::array<uint8_t, 16>& block)
{
    return static_cast<int32_t>(uint32_t{block[0]} | uint32_t{block[1]} << 8 | uint32_t{block[2]} << 16 |
                                uint32_t{block[3]} << 24);
}

std::array<uint8_t, 16> ValueBlock(int32_t value, uint8_t address)
{
    std::array<uint8_t, 16> block{};
    const auto raw = static_cast<uint32_t>(value);
    for (size_t i = 0; i < 4; ++i)
    {
        block[i] = static_cast<uint8_t>(raw >> (8 * i));
        block[4 + i] = static_cast<uint8_t>(~block[i]);
        block[8 + i] = block[i];
    }
    block[12] = address;
    block[13] = static_cast<uint8_t>(~address);
    block[14] = address;
    block[15] = static_cast<uint8_t>(~address);
    return block;
}

} // namespace

// The base class gets a copy of `uid`, so the parameter is still intact for filling block 0 below.
MifareClassicCard::MifareClassicCard(ClassicKind kind, Bytes uid)
    : TypeACard(uid, AtqaFor(uid.size(), LayoutOf(kind).anticollisionBit), LayoutOf(kind).sak), kind_(kind)
{
    blocks_.assign(BlocksOf(LayoutOf(kind).sectors), {});
    for (size_t sector = 0; sector < LayoutOf(kind).sectors; ++sector)
    {
        auto& trailer = blocks_[TrailerOf(sector)];
        std::ranges::copy(kTransportKey, trailer.begin());
        trailer[6] = 0xFF;
        trailer[7] = 0x07;
        trailer[8] = 0x80;
        trailer[9] = 0x69;
        std::ranges::copy(kTransportKey, trailer.begin() + 10);
    }
    auto& manufacturer = blocks_[0];
    std::ranges::copy(uid, manufacturer.begin());
    // The manufacturer data follows the UID without a gap. UID 01 02 03 04 gets check byte 04 at
    // offset 4, the SAK at 5 and the ATQA at 6 and 7; a 7-byte UID has no check byte here and its
    // SAK lies at 7.
    size_t at = uid.size();
    if (uid.size() == 4)
    {
        manufacturer[at++] = static_cast<uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
    }
    const Atqa atqa = AtqaFor(uid.size(), LayoutOf(kind).anticollisionBit);
    manufacturer[at++] = LayoutOf(kind).sak;
    manufacturer[at++] = atqa[0];
    manufacturer[at] = atqa[1];
    // The presence of isoDep_ is what lets Selected() accept RATS, so it stays empty for the other
    // kinds.
    if (kind == ClassicKind::Emulated1K || kind == ClassicKind::Emulated4K)
    {
        isoDep_ = IsoDepConfig{};
    }
}

size_t MifareClassicCard::SectorCount() const
{
    return LayoutOf(kind_).sectors;
}

size_t MifareClassicCard::BlockCount() const
{
    return blocks_.size();
}

// Block 127 is the last of sector 31, block 128 opens sector 32 and block 144 sector 33.
size_t MifareClassicCard::SectorOf(size_t block) const
{
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

// The trailer is the last block of its sector: 7 for sector 1, 143 for sector 32.
size_t MifareClassicCard::TrailerOf(size_t sector) const
{
    return sector < 32 ? sector * 4 + 3 : 128 + (sector - 32) * 16 + 15;
}

std::array<uint8_t, 16> MifareClassicCard::Block(size_t block) const
{
    auto lock = Lock();
    return blocks_.at(block);
}

// Goes around the rules of the air interface: block 0 and trailers can be written and no
// authentication is needed. A block past the end throws std::out_of_range, as in the other
// accessors using at().
void MifareClassicCard::SetBlock(size_t block, const std::array<uint8_t, 16>& data)
{
    auto lock = Lock();
    blocks_.at(block) = data;
}

void MifareClassicCard::SetKeys(size_t sector, const MifareKey& keyA, const MifareKey& keyB)
{
    auto lock = Lock();
    // Only bytes 0 to 5 and 10 to 15 change; the access bits between the keys stay.
    auto& trailer = blocks_.at(TrailerOf(sector));
    std::ranges::copy(keyA, trailer.begin());
    std::ranges::copy(keyB, trailer.begin() + 10);
}

void MifareClassicCard::SetValueBlock(size_t block, int32_t value, uint8_t address)
{
    auto lock = Lock();
    blocks_.at(block) = ValueBlock(value, address);
}

std::optional<int32_t> MifareClassicCard::Value(size_t block) const
{
    auto lock = Lock();
    const auto& data = blocks_.at(block);
    return IsValueBlock(data) ? std::optional(ValueOf(data)) : std::nullopt;
}

std::optional<size_t> MifareClassicCard::AuthenticatedSector() const
{
    auto lock = Lock();
    return authSector_;
}

void MifareClassicCard::SetIsoDep(IsoDepConfig config)
{
    auto lock = Lock();
    if (kind_ != ClassicKind::Emulated1K && kind_ != ClassicKind::Emulated4K)
    {
        throw std::logic_error("only an emulating card has an ISO-DEP side");
    }
    isoDep_ = std::move(config);
}

ProtocolRecord MifareClassicCard::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

void MifareClassicCard::Deselected()
{
    authSector_.reset();
    chipSession_ = false;
    pending_ = Pending::None;
    valueRegister_.reset();
    ppsAllowed_ = false;
}

// Checks the key and UID the crypto unit worked with against the trailer and the card's own UID.
// An empty result means the request does not apply and changes nothing, while a wrong key or UID
// also drops the card out of ACTIVE. Success opens a session, after which Receive() accepts only
// enciphered frames.
std::optional<Card::AuthResult> MifareClassicCard::ChipAuthenticate(uint8_t keyType, uint8_t block,
                                                                    std::span<const uint8_t> key,
                                                                    std::span<const uint8_t> uid, bool cryptoOn)
{
    // A nested authentication comes enciphered in the session in force; a first one in the clear.
    if (StateLocked() != TypeAState::Active || !cryptoOn || block >= blocks_.size())
    {
        return std::nullopt;
    }
    const Bytes& ownUid = UidLocked();
    const auto& trailer = blocks_[TrailerOf(SectorOf(block))];
    const auto keyAt = trailer.begin() + (keyType == kAuthKeyA ? 0 : 10);
    const bool keyRight = std::equal(key.begin(), key.end(), keyAt);
    // The cipher uses four UID bytes, and the last four are those of the final cascade level:
    // bytes 3 to 6 of a 7-byte UID.
    const bool uidRight = std::equal(uid.begin(), uid.end(), ownUid.end() - 4);
    if (!keyRight || !uidRight)
    {
        NotUnderstood();
        return AuthResult::WrongKey;
    }
    authSector_ = SectorOf(block);
    chipSession_ = true;
    pending_ = Pending::None;
    return AuthResult::Accepted;
}

std::optional<CardAnswer> MifareClassicCard::Selected(const AirFrame& frame)
{
    // RATS is accepted only before a chip session has begun. Once the card is in PROTOCOL every
    // frame goes to ISO-DEP, and Mifare commands are out of reach until it is left.
    if (isoDep_ && (StateLocked() == TypeAState::Protocol ||
                    (!chipSession_ && frame.CrcOk() && frame.bytes.size() == 4 && frame.bytes[0] == kRats)))
    {
        ProtocolStep step = IsoDepFrame(*isoDep_, ppsAllowed_, protocol_, frame, StateLocked() == TypeAState::Protocol);
        return Apply(step);
    }
    return MifareCommand(frame);
}

std::optional<CardAnswer> MifareClassicCard::MifareCommand(const AirFrame& frame)
{
    const std::span<const uint8_t> bytes = frame.bytes;
    // Taking and clearing the pending step at once makes it valid for the very next frame only. If
    // that frame has another shape, it is read as a new command.
    const Pending pending = std::exchange(pending_, Pending::None);
    // Has to stand before the CRC check, because the reader's answer is taken without one.
    if (pending == Pending::HostAuth && bytes.size() >= 8)
    {
        // The reader's answer to the nonce; without a cipher there is nothing to check it against.
        authSector_ = SectorOf(pendingBlock_);
        chipSession_ = false;
        return Data({0x5B, 0x1C, 0x7E, 0x03});
    }
    if (!frame.CrcOk())
    {
        NotUnderstood();
        return std::nullopt;
    }
    const std::span<const uint8_t> payload = frame.Payload();
    const bool levelTwo = kind_ == ClassicKind::Plus2KLevel2 || kind_ == ClassicKind::Plus4KLevel2;
    if (pending == Pending::Write && payload.size() == 16)
    {
        // The block number needs no check here: it was tested for range, block 0 and the
        // authenticated sector when WRITE was acknowledged.
        std::ranges::copy(payload, blocks_[pendingBlock_].begin());
        CardAnswer ack = Nibble(kAck);
        ack.processingTime = kWriteTime;
        return ack;
    }
    // The second half of a value command only fills valueRegister_; the block keeps its content
    // until TRANSFER. RESTORE needs the four operand bytes too but ignores them.
    if (pending == Pending::Value && payload.size() == 4)
    {
        const int32_t operand = static_cast<int32_t>(uint32_t{payload[0]} | uint32_t{payload[1]} << 8 |
                                                     uint32_t{payload[2]} << 16 | uint32_t{payload[3]} << 24);
        const int32_t current = ValueOf(blocks_[pendingBlock_]);
        // The sum is formed in 64 bits, as signed 32-bit overflow is undefined, and then cut
        // modulo 2^32: 2147483647 plus 1 becomes -2147483648.
        const auto wrap = [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); };
        valueRegister_ = pendingOp_ == kDecrement   ? wrap(int64_t{current} - operand)
                         : pendingOp_ == kIncrement ? wrap(int64_t{current} + operand)
                                                    : current;
        // Accepted in silence: the reader's time-out is the answer.
        return std::nullopt;
    }
    // The 32 bytes after the command code are not looked at, and no sector becomes authenticated.
    if (pending == Pending::PlusAuth && payload.size() == 33 && payload[0] == kPlusAuthContinue)
    {
        Bytes answer = {kPlusStatusOk};
        answer.resize(17, 0x3C);
        return Data(answer);
    }
    if (payload.empty())
    {
        NotUnderstood();
        return std::nullopt;
    }
    const uint8_t command = payload[0];
    if (levelTwo && command == kPlusFirstAuth && payload.size() == 3)
    {
        pending_ = Pending::PlusAuth;
        Bytes answer = {kPlusStatusOk};
        answer.resize(17, 0xC3);
        return Data(answer);
    }
    if (payload.size() != 2)
    {
        NotUnderstood();
        return std::nullopt;
    }
    const uint8_t block = payload[1];
    // Comes before any indexing by `block`. A number past the end gets a NAK, which keeps the card
    // selected and its session alive, unlike NotUnderstood().
    if (block >= blocks_.size())
    {
        return Nibble(kNakNotAllowed);
    }
    // An empty authSector_ equals no sector, so nothing is allowed before an authentication.
    const bool allowed = authSector_ == SectorOf(block);
    switch (command)
    {
        case kAuthKeyA:
        case kAuthKeyB: {
            // Host-run authentication: the card's nonce, then the reader's answer as the next frame.
            pending_ = Pending::HostAuth;
            pendingBlock_ = block;
            CardAnswer nonce = Data({0x01, 0x23, 0x45, 0x67});
            nonce.crc = false;
            return nonce;
        }
        case kRead: {
            if (!allowed)
            {
                return Nibble(kNakNotAllowed);
            }
            // Works on a copy, so blanking key A below leaves the stored trailer alone.
            Bytes data(blocks_[block].begin(), blocks_[block].end());
            if (block == TrailerOf(SectorOf(block)))
            {
                // Key A never reads back.
                std::fill_n(data.begin(), 6, 0x00);
            }
            return Data(data);
        }
        case kWrite:
            if (!allowed || block == 0)
            {
                return Nibble(kNakNotAllowed);
            }
            pending_ = Pending::Write;
            pendingBlock_ = block;
            return Nibble(kAck);
        case kDecrement:
        case kIncrement:
        case kRestore:
            if (!allowed || !IsValueBlock(blocks_[block]))
            {
                return Nibble(kNakNotAllowed);
            }
            pending_ = Pending::Value;
            pendingBlock_ = block;
            pendingOp_ = command;
            return Nibble(kAck);
        // Stores the register in any block of the authenticated sector except block 0, so RESTORE
        // on block 4 and TRANSFER to 5 copies a value. The target need not be a value block yet;
        // its byte 12 is kept as the address. The register is used up, and a second TRANSFER gets
        // a NAK.
        case kTransfer: {
            if (!allowed || !valueRegister_ || block == 0)
            {
                return Nibble(kNakTransfer);
            }
            blocks_[block] = ValueBlock(*valueRegister_, blocks_[block][12]);
            valueRegister_.reset();
            CardAnswer ack = Nibble(kAck);
            ack.processingTime = kWriteTime;
            return ack;
        }
        default: NotUnderstood(); return std::nullopt;
    }
}

// Ultralight

namespace
{

constexpr uint8_t kWrite4 = 0xA2;
constexpr uint8_t kCompatibilityWrite = 0xA0;
constexpr uint8_t kUlcAuthenticate = 0x1A;
constexpr uint8_t kUlcMore = 0xAF;
constexpr uint8_t kUltralightNak = 0x00;

} // namespace

UltralightCard::UltralightCard(UltralightKind kind, Bytes uid) : TypeACard(uid, AtqaFor(7), 0x00), kind_(kind)
{
    // The base class also takes 4 or 10 bytes, but the page layout below needs exactly uid[0] to
    // uid[6].
    if (uid.size() != 7)
    {
        throw std::invalid_argument("an Ultralight has a 7-byte UID");
    }
    pages_.assign(kind == UltralightKind::UltralightC ? 48 : 16, {});
    // The check bytes are those of the two cascade levels. UID 04 11 22 33 44 55 66 gives page 0
    // as 04 11 22 BF, with the cascade tag counted in, and 44 at the start of page 2.
    pages_[0] = {uid[0], uid[1], uid[2], static_cast<uint8_t>(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2])};
    pages_[1] = {uid[3], uid[4], uid[5], uid[6]};
    pages_[2] = {static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]), 0x48, 0x00, 0x00};
    if (kind == UltralightKind::UltralightC)
    {
        // No page is protected by the authentication.
        pages_[0x2A] = {0x30, 0x00, 0x00, 0x00};
    }
}

size_t UltralightCard::PageCount() const
{
    return pages_.size();
}

std::array<uint8_t, 4> UltralightCard::Page(size_t page) const
{
    auto lock = Lock();
    return pages_.at(page);
}

void UltralightCard::SetPage(size_t page, const std::array<uint8_t, 4>& data)
{
    auto lock = Lock();
    pages_.at(page) = data;
}

bool UltralightCard::Authenticated() const
{
    auto lock = Lock();
    return authStep_ == 2;
}

void UltralightCard::Deselected()
{
    compatibilityWrite_ = false;
    authStep_ = 0;
}

std::optional<CardAnswer> UltralightCard::Selected(const AirFrame& frame)
{
    if (!frame.CrcOk())
    {
        NotUnderstood();
        return std::nullopt;
    }
    const std::span<const uint8_t> payload = frame.Payload();
    // Shared by both write commands. Pages 0 and 1 are refused; pages 2 and 3 are ORed, so 06
    // written over 01 leaves 07. Only the first four bytes of `data` count, which is why the 16
    // bytes of a COMPATIBILITY WRITE can be passed whole.
    const auto writePage = [this](uint8_t page, std::span<const uint8_t> data) {
        if (page < 2 || page >= pages_.size())
        {
            return Nibble(kUltralightNak);
        }
        auto& target = pages_[page];
        for (size_t i = 0; i < 4; ++i)
        {
            // Lock bits and the one-time page can only be set.
            target[i] = page <= 3 ? static_cast<uint8_t>(target[i] | data[i]) : data[i];
        }
        CardAnswer ack = Nibble(kAck);
        ack.processingTime = kWriteTime * 2;
        return ack;
    };
    // After an acknowledged COMPATIBILITY WRITE the next frame must be its 16 data bytes. Anything
    // else drops the card; it is not tried as a new command.
    if (std::exchange(compatibilityWrite_, false))
    {
        if (payload.size() == 16)
        {
            return writePage(pendingPage_, payload);
        }
        NotUnderstood();
        return std::nullopt;
    }
    const bool ultralightC = kind_ == UltralightKind::UltralightC;
    // The second step counts only after the first and with 16 bytes behind the code; their content
    // is not compared with anything.
    if (ultralightC && authStep_ == 1 && payload.size() == 17 && payload[0] == kUlcMore)
    {
        authStep_ = 2;
        Bytes answer(9, 0x6E);
        answer[0] = 0x00;
        return Data(answer);
    }
    if (payload.empty())
    {
        NotUnderstood();
        return std::nullopt;
    }
    switch (payload[0])
    {
        case kRead: {
            if (payload.size() != 2 || payload[1] >= pages_.size())
            {
                return Nibble(kUltralightNak);
            }
            Bytes data;
            for (size_t i = 0; i < 4; ++i)
            {
                // The modulo makes a READ near the end wrap: with 16 pages, page 14 returns 14,
                // 15, 0 and 1.
                const auto& page = pages_[(payload[1] + i) % pages_.size()];
                data.insert(data.end(), page.begin(), page.end());
            }
            return Data(data);
        }
        case kWrite4:
            if (payload.size() != 6)
            {
                return Nibble(kUltralightNak);
            }
            return writePage(payload[1], payload.subspan(2));
        case kCompatibilityWrite:
            // The page is tested before the ACK, so the reader learns of a bad address without
            // sending the data.
            if (payload.size() != 2 || payload[1] < 2 || payload[1] >= pages_.size())
            {
                return Nibble(kUltralightNak);
            }
            compatibilityWrite_ = true;
            pendingPage_ = payload[1];
            return Nibble(kAck);
        case kUlcAuthenticate:
            if (!ultralightC || payload.size() != 2)
            {
                break;
            }
            authStep_ = 1;
            {
                Bytes answer(9, 0xA7);
                answer[0] = kUlcMore;
                return Data(answer);
            }
        default: break;
    }
    NotUnderstood();
    return std::nullopt;
}

// ISO-DEP and NFC-DEP cards

IsoDepCard::IsoDepCard(Bytes uid, IsoDepConfig config, std::optional<NfcDepConfig> nfcDep)
    : TypeACard(uid, AtqaFor(uid.size()), nfcDep ? 0x60 : 0x20), config_(std::move(config)), nfcDep_(std::move(nfcDep))
{
}

// A handler takes precedence over the engine in config_.picc; setting an empty one hands the
// blocks back to the engine.
void IsoDepCard::SetBlockHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> block)> handler)
{
    auto lock = Lock();
    config_.blockHandler = std::move(handler);
}

ProtocolRecord IsoDepCard::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

std::shared_ptr<IsoDepPicc> IsoDepCard::Picc() const
{
    auto lock = Lock();
    return config_.picc;
}

void IsoDepCard::Deselected()
{
    // mode_ has to be read before it is cleared, so that the engine is told only when ISO-DEP was
    // the protocol in use.
    if (config_.picc && mode_ == Mode::IsoDep)
    {
        config_.picc->Deactivate();
    }
    mode_ = Mode::None;
    ppsAllowed_ = false;
}

// The first frame after selection chooses the protocol: a four-byte RATS or, if the card has that
// side, an ATR_REQ. The choice holds until Deselected(), and any other first frame is rejected.
std::optional<CardAnswer> IsoDepCard::Selected(const AirFrame& frame)
{
    if (mode_ == Mode::None)
    {
        if (frame.CrcOk() && frame.bytes.size() == 4 && frame.bytes[0] == kRats)
        {
            mode_ = Mode::IsoDep;
        }
        else if (nfcDep_ && IsAtrRequest(frame))
        {
            mode_ = Mode::NfcDep;
        }
        else
        {
            NotUnderstood();
            return std::nullopt;
        }
    }
    const bool inProtocol = StateLocked() == TypeAState::Protocol;
    if (mode_ == Mode::IsoDep && config_.picc && !config_.blockHandler)
    {
        return EngineFrame(frame, inProtocol);
    }
    // Dereferencing nfcDep_ is valid because Mode::NfcDep is entered only when it holds a value.
    ProtocolStep step = mode_ == Mode::IsoDep ? IsoDepFrame(config_, ppsAllowed_, protocol_, frame, inProtocol)
                                              : NfcDepFrame(*nfcDep_, UidLocked(), protocol_, frame, inProtocol);
    return Apply(step);
}

std::optional<CardAnswer> IsoDepCard::EngineFrame(const AirFrame& frame, bool inProtocol)
{
    IsoDepPicc& picc = *config_.picc;
    std::optional<PiccAnswer> answer;
    // The handler captures locals by reference, so it goes into a copy that ends with this call.
    // Putting it into config_ would leave dangling references and make Selected() bypass the
    // engine from then on.
    IsoDepConfig routed = config_;
    routed.blockHandler = [&](std::span<const uint8_t> block) -> std::optional<Bytes> {
        answer = picc.Receive(block);
        return answer ? std::optional(answer->block) : std::nullopt;
    };
    ProtocolStep step = IsoDepFrame(routed, ppsAllowed_, protocol_, frame, inProtocol);
    // Activate() takes the RATS from protocol_, so it has to follow the IsoDepFrame() call that
    // was given that record.
    if (step.entered)
    {
        picc.Activate(protocol_.rats, config_.ats);
    }
    // `answer` stays empty for frames that never reached the block handler, and those go out
    // unchanged.
    if (step.answer && answer)
    {
        step.answer->processingTime += answer->processingTime;
        if (answer->brokenCrc || answer->leaves)
        {
            // The CRC goes on here, so that it can be spoiled or cut with the rest.
            Bytes air = WithCrcA(step.answer->bytes);
            if (answer->brokenCrc)
            {
                // XOR with a nonzero value always changes the last CRC byte, so the check is sure
                // to fail.
                air.back() ^= 0x5A;
            }
            if (answer->leaves)
            {
                // A card leaving mid-answer sends only the first half: 5 bytes plus CRC make 7, of
                // which 3 go out. At least one byte is kept.
                air.resize(std::max<size_t>(1, air.size() / 2));
            }
            step.answer->bytes = std::move(air);
            step.answer->crc = false;
        }
    }
    return Apply(step);
}

// The order matters: rates are set before leaving is handled, because LeaveProtocol() puts them
// back to 1. The answer is moved out of `step`, which the caller should not use afterwards.
std::optional<CardAnswer> TypeACard::Apply(ProtocolStep& step)
{
    if (step.entered)
    {
        EnterProtocol();
    }
    if (step.rates)
    {
        listenRate_ = step.rates->first;
        answerRate_ = step.rates->second;
    }
    if (step.left)
    {
        // A frame that neither enters, leaves nor gets an answer counts as rejected only while the
        // card is merely selected. In PROTOCOL silence is allowed and the card stays there.
        LeaveProtocol(*step.left == ProtocolStep::Leave::Halt);
    }
    else if (!step.entered && StateLocked() != TypeAState::Protocol && !step.answer)
    {
        NotUnderstood();
    }
    return std::move(step.answer);
}

NfcDepTarget::NfcDepTarget(Bytes uid, NfcDepConfig config)
    : TypeACard(uid, AtqaFor(uid.size()), 0x40), config_(std::move(config))
{
}

void NfcDepTarget::SetDepHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> payload)> handler)
{
    auto lock = Lock();
    config_.depHandler = std::move(handler);
}

ProtocolRecord NfcDepTarget::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

std::optional<CardAnswer> NfcDepTarget::Selected(const AirFrame& frame)
{
    // Only ATR_REQ can start the protocol. Later frames arrive in PROTOCOL, where NfcDepFrame()
    // judges them, and the UID goes along because it stands in for an unset NFCID3t.
    if (StateLocked() == TypeAState::Active && !IsAtrRequest(frame))
    {
        NotUnderstood();
        return std::nullopt;
    }
    ProtocolStep step = NfcDepFrame(config_, UidLocked(), protocol_, frame, StateLocked() == TypeAState::Protocol);
    return Apply(step);
}

} // namespace sim::rf

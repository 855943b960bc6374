#include "sim/rf/mifare_classic_card.h"

#include "sim/rf/mifare_frames.h"

#include <stdexcept>

namespace sim::rf
{

namespace
{

using namespace mifare;

constexpr uint8_t kNakInvalid = 0x00;
constexpr uint8_t kNakNotAllowed = 0x04;
constexpr uint8_t kNakTransfer = 0x05;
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
// Mifare Plus in levels 1 and 2: READ of three blocks at once (38 B n), answered with all 48 bytes.
constexpr uint8_t kPlusReadThree = 0x38;
constexpr size_t kPlusReadBlocks = 3;
// Mifare Plus in levels 1 and 2: the compatibility write of one to three blocks (A8 B n, then the n bytes).
constexpr uint8_t kPlusCompatibilityWrite = 0xA8;
constexpr size_t kBlockSize = 16;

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
    return {0x08, 0x04, 16};
}

size_t BlocksOf(size_t sectors)
{
    return sectors <= 32 ? sectors * 4 : 128 + (sectors - 32) * 16;
}

bool IsValueBlock(const std::array<uint8_t, 16>& block)
{
    for (size_t i = 0; i < 4; ++i)
        if (block[i] != block[8 + i] || block[i] != static_cast<uint8_t>(~block[4 + i]))
            return false;
    return block[12] == block[14] && block[13] == block[15] && block[12] == static_cast<uint8_t>(~block[13]);
}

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

// Access conditions: C1 C2 C3 of a block group (0 to 2, 3 the trailer) as the index 4*C1 + 2*C2 + C3.
uint8_t AccessIndex(const std::array<uint8_t, 16>& trailer, unsigned group)
{
    const unsigned c1 = (trailer[7] >> (4 + group)) & 1;
    const unsigned c2 = (trailer[8] >> group) & 1;
    const unsigned c3 = (trailer[8] >> (4 + group)) & 1;
    return static_cast<uint8_t>(c1 << 2 | c2 << 1 | c3);
}

// Which keys (bit 0 key A, bit 1 key B) may do what, by access index.
constexpr uint8_t kKeyA = 1;
constexpr uint8_t kKeyB = 2;
constexpr uint8_t kKeys = kKeyA | kKeyB;
constexpr std::array<uint8_t, 8> kDataRead = {kKeys, kKeys, kKeys, kKeyB, kKeys, kKeyB, kKeys, 0};
constexpr std::array<uint8_t, 8> kDataWrite = {kKeys, 0, 0, kKeyB, kKeyB, 0, kKeyB, 0};
constexpr std::array<uint8_t, 8> kDataIncrement = {kKeys, 0, 0, 0, 0, 0, kKeyB, 0};
constexpr std::array<uint8_t, 8> kDataDecrement = {kKeys, kKeys, 0, 0, 0, 0, kKeys, 0};
constexpr std::array<uint8_t, 8> kTrailerKeyAWrite = {kKeyA, kKeyA, 0, kKeyB, kKeyB, 0, 0, 0};
constexpr std::array<uint8_t, 8> kTrailerAccessRead = {kKeyA, kKeyA, kKeyA, kKeys, kKeys, kKeys, kKeys, kKeys};
constexpr std::array<uint8_t, 8> kTrailerAccessWrite = {0, kKeyA, 0, kKeyB, 0, kKeyB, 0, 0};
constexpr std::array<uint8_t, 8> kTrailerKeyBRead = {kKeyA, kKeyA, kKeyA, 0, 0, 0, 0, 0};
// Key B that can be read is data, not a key: nothing is allowed with it.
bool KeyBReadable(uint8_t trailerIndex)
{
    return kTrailerKeyBRead[trailerIndex] != 0;
}

} // namespace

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
    size_t at = uid.size();
    if (uid.size() == 4)
        manufacturer[at++] = static_cast<uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
    const Atqa atqa = AtqaFor(uid.size(), LayoutOf(kind).anticollisionBit);
    manufacturer[at++] = LayoutOf(kind).sak;
    manufacturer[at++] = atqa[0];
    manufacturer[at] = atqa[1];
    if (kind == ClassicKind::Emulated1K || kind == ClassicKind::Emulated4K)
        isoDep_ = IsoDepConfig{};
}

size_t MifareClassicCard::SectorCount() const
{
    return LayoutOf(kind_).sectors;
}

size_t MifareClassicCard::BlockCount() const
{
    return blocks_.size();
}

size_t MifareClassicCard::SectorOf(size_t block) const
{
    return block < 128 ? block / 4 : 32 + (block - 128) / 16;
}

size_t MifareClassicCard::TrailerOf(size_t sector) const
{
    return sector < 32 ? sector * 4 + 3 : 128 + (sector - 32) * 16 + 15;
}

std::array<uint8_t, 16> MifareClassicCard::Block(size_t block) const
{
    auto lock = Lock();
    return blocks_.at(block);
}

void MifareClassicCard::SetBlock(size_t block, const std::array<uint8_t, 16>& data)
{
    auto lock = Lock();
    blocks_.at(block) = data;
}

void MifareClassicCard::SetKeys(size_t sector, const MifareKey& keyA, const MifareKey& keyB)
{
    auto lock = Lock();
    auto& trailer = blocks_.at(TrailerOf(sector));
    std::ranges::copy(keyA, trailer.begin());
    std::ranges::copy(keyB, trailer.begin() + 10);
}

void MifareClassicCard::SetAccess(size_t sector, std::array<uint8_t, 4> groups)
{
    uint8_t c1 = 0, c2 = 0, c3 = 0;
    for (unsigned group = 0; group < 4; ++group)
    {
        c1 |= static_cast<uint8_t>(((groups[group] >> 2) & 1) << group);
        c2 |= static_cast<uint8_t>(((groups[group] >> 1) & 1) << group);
        c3 |= static_cast<uint8_t>((groups[group] & 1) << group);
    }
    auto lock = Lock();
    auto& trailer = blocks_.at(TrailerOf(sector));
    trailer[6] = static_cast<uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F));
    trailer[7] = static_cast<uint8_t>(c1 << 4 | (~c3 & 0x0F));
    trailer[8] = static_cast<uint8_t>(c3 << 4 | c2);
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
        throw std::logic_error("only an emulating card has an ISO-DEP side");
    isoDep_ = std::move(config);
}

ProtocolRecord MifareClassicCard::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

size_t MifareClassicCard::GroupOf(size_t block) const
{
    if (block < 128)
        return block % 4;
    const size_t inSector = (block - 128) % 16;
    return inSector == 15 ? 3 : inSector / 5;
}

bool MifareClassicCard::Allowed(size_t block, const std::array<uint8_t, 8>& rule) const
{
    if (authSector_ != SectorOf(block))
        return false;
    const auto& trailer = blocks_[TrailerOf(SectorOf(block))];
    if (authKeyB_ && KeyBReadable(AccessIndex(trailer, 3)))
        return false;
    const unsigned group = static_cast<unsigned>(GroupOf(block));
    return (rule[AccessIndex(trailer, group)] & (authKeyB_ ? kKeyB : kKeyA)) != 0;
}

bool MifareClassicCard::TrailerWritable(size_t block) const
{
    return Allowed(block, kTrailerKeyAWrite) || Allowed(block, kTrailerAccessWrite);
}

Bytes MifareClassicCard::TrailerAsRead(size_t block) const
{
    Bytes data(blocks_[block].begin(), blocks_[block].end());
    // Key A never reads back; the access bits and key B only where the conditions say.
    std::fill_n(data.begin(), 6, 0x00);
    if (!Allowed(block, kTrailerAccessRead))
        std::fill_n(data.begin() + 6, 4, 0x00);
    if (!Allowed(block, kTrailerKeyBRead))
        std::fill_n(data.begin() + 10, 6, 0x00);
    return data;
}

bool MifareClassicCard::IsPlus() const
{
    return kind_ == ClassicKind::Plus2KLevel1 || kind_ == ClassicKind::Plus4KLevel1 ||
           kind_ == ClassicKind::Plus2KLevel2 || kind_ == ClassicKind::Plus4KLevel2;
}

std::optional<CardAnswer> MifareClassicCard::ReadThree(size_t block)
{
    if (block + kPlusReadBlocks > blocks_.size())
        return Nibble(kNakInvalid);
    Bytes answer;
    for (size_t i = block; i < block + kPlusReadBlocks; ++i)
    {
        const bool trailer = i == TrailerOf(SectorOf(i));
        if (trailer ? authSector_ != SectorOf(i) : !Allowed(i, kDataRead))
            return Nibble(kNakNotAllowed);
        const Bytes data = trailer ? TrailerAsRead(i) : Bytes(blocks_[i].begin(), blocks_[i].end());
        answer.insert(answer.end(), data.begin(), data.end());
    }
    return Data(answer);
}

bool MifareClassicCard::Writable(size_t block) const
{
    const bool trailer = block == TrailerOf(SectorOf(block));
    return block != 0 && (trailer ? TrailerWritable(block) : Allowed(block, kDataWrite));
}

std::optional<CardAnswer> MifareClassicCard::StartCompatibilityWrite(size_t block, size_t length)
{
    if (length == 0 || length % kBlockSize != 0 || length / kBlockSize > kPlusReadBlocks)
        return Nibble(kNakInvalid);
    const size_t blocks = length / kBlockSize;
    if (block + blocks > blocks_.size())
        return Nibble(kNakInvalid);
    for (size_t i = block; i < block + blocks; ++i)
        if (!Writable(i))
            return Nibble(kNakNotAllowed);
    pending_ = Pending::CompatibilityWrite;
    pendingBlock_ = static_cast<uint8_t>(block);
    pendingLength_ = length;
    return Nibble(kAck);
}

void MifareClassicCard::WriteBlock(size_t block, std::span<const uint8_t> data)
{
    if (block != TrailerOf(SectorOf(block)))
    {
        std::ranges::copy(data, blocks_[block].begin());
        return;
    }
    // A trailer takes only the parts the conditions in force let this key write; key B goes with key A's rule.
    const bool keys = Allowed(block, kTrailerKeyAWrite);
    const bool access = Allowed(block, kTrailerAccessWrite);
    auto& trailer = blocks_[block];
    if (keys)
    {
        std::copy_n(data.begin(), 6, trailer.begin());
        std::copy_n(data.begin() + 10, 6, trailer.begin() + 10);
    }
    if (access)
        std::copy_n(data.begin() + 6, 4, trailer.begin() + 6);
}

void MifareClassicCard::Deselected()
{
    authSector_.reset();
    chipSession_ = false;
    pending_ = Pending::None;
    valueRegister_.reset();
    ppsAllowed_ = false;
}

std::optional<Card::AuthResult> MifareClassicCard::ChipAuthenticate(uint8_t keyType, uint8_t block,
                                                                    std::span<const uint8_t> key,
                                                                    std::span<const uint8_t> uid, bool cryptoOn)
{
    // A nested authentication comes enciphered in the session in force; a first one in the clear.
    if (StateLocked() != TypeAState::Active || !cryptoOn || block >= blocks_.size())
        return std::nullopt;
    const Bytes& ownUid = UidLocked();
    const auto& trailer = blocks_[TrailerOf(SectorOf(block))];
    const auto keyAt = trailer.begin() + (keyType == kAuthKeyA ? 0 : 10);
    const bool keyRight = std::equal(key.begin(), key.end(), keyAt);
    const bool uidRight = std::equal(uid.begin(), uid.end(), ownUid.end() - 4);
    if (!keyRight || !uidRight)
    {
        NotUnderstood();
        return AuthResult::WrongKey;
    }
    authSector_ = SectorOf(block);
    authKeyB_ = keyType == kAuthKeyB;
    chipSession_ = true;
    pending_ = Pending::None;
    return AuthResult::Accepted;
}

std::optional<CardAnswer> MifareClassicCard::Selected(const AirFrame& frame)
{
    if (isoDep_ && (StateLocked() == TypeAState::Protocol || (!chipSession_ && IsRats(frame))))
    {
        ProtocolStep step = IsoDepFrame(*isoDep_, ppsAllowed_, protocol_, frame, StateLocked() == TypeAState::Protocol);
        return Apply(step);
    }
    return MifareCommand(frame);
}

std::optional<CardAnswer> MifareClassicCard::MifareCommand(const AirFrame& frame)
{
    const std::span<const uint8_t> bytes = frame.bytes;
    const Pending pending = std::exchange(pending_, Pending::None);
    if (pending == Pending::HostAuth && bytes.size() >= 8)
    {
        // The reader's answer to the nonce; without a cipher there is nothing to check it against.
        authSector_ = SectorOf(pendingBlock_);
        authKeyB_ = pendingOp_ == kAuthKeyB;
        chipSession_ = false;
        // The card's token is enciphered with its parity; it carries no CRC of its own.
        CardAnswer token = Data({0x5B, 0x1C, 0x7E, 0x03});
        token.crc = false;
        return token;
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
        WriteBlock(pendingBlock_, payload);
        CardAnswer ack = Nibble(kAck);
        ack.processingTime = kWriteTime;
        return ack;
    }
    if (pending == Pending::CompatibilityWrite)
    {
        if (payload.size() != pendingLength_)
            return Nibble(kNakInvalid);
        for (size_t i = 0; i < pendingLength_ / kBlockSize; ++i)
            WriteBlock(pendingBlock_ + i, payload.subspan(i * kBlockSize, kBlockSize));
        CardAnswer ack = Nibble(kAck);
        ack.processingTime = kWriteTime * static_cast<int64_t>(pendingLength_ / kBlockSize);
        return ack;
    }
    if (pending == Pending::Value && payload.size() == 4)
    {
        const int32_t operand = static_cast<int32_t>(uint32_t{payload[0]} | uint32_t{payload[1]} << 8 |
                                                     uint32_t{payload[2]} << 16 | uint32_t{payload[3]} << 24);
        const int32_t current = ValueOf(blocks_[pendingBlock_]);
        const auto wrap = [](int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); };
        valueRegister_ = pendingOp_ == kDecrement   ? wrap(int64_t{current} - operand)
                         : pendingOp_ == kIncrement ? wrap(int64_t{current} + operand)
                                                    : current;
        // Accepted in silence: the reader's time-out is the answer.
        return std::nullopt;
    }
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
    if (IsPlus() && command == kPlusReadThree && payload.size() == 3)
        return ReadThree(payload[1]);
    if (IsPlus() && command == kPlusCompatibilityWrite && payload.size() == 3)
        return StartCompatibilityWrite(payload[1], payload[2]);
    if (payload.size() != 2)
    {
        NotUnderstood();
        return std::nullopt;
    }
    const uint8_t block = payload[1];
    if (block >= blocks_.size())
        return Nibble(kNakInvalid);
    const bool trailer = block == TrailerOf(SectorOf(block));
    switch (command)
    {
        case kAuthKeyA:
        case kAuthKeyB: {
            // Host-run authentication: the card's nonce, then the reader's answer as the next frame.
            pending_ = Pending::HostAuth;
            pendingBlock_ = block;
            pendingOp_ = command;
            CardAnswer nonce = Data({0x01, 0x23, 0x45, 0x67});
            nonce.crc = false;
            return nonce;
        }
        case kRead:
            if (trailer ? authSector_ != SectorOf(block) : !Allowed(block, kDataRead))
                return Nibble(kNakNotAllowed);
            return Data(trailer ? TrailerAsRead(block) : Bytes(blocks_[block].begin(), blocks_[block].end()));
        case kWrite:
            if (!Writable(block))
                return Nibble(kNakNotAllowed);
            pending_ = Pending::Write;
            pendingBlock_ = block;
            return Nibble(kAck);
        case kDecrement:
        case kIncrement:
        case kRestore:
            if (trailer || !Allowed(block, command == kIncrement ? kDataIncrement : kDataDecrement) ||
                !IsValueBlock(blocks_[block]))
                return Nibble(kNakNotAllowed);
            pending_ = Pending::Value;
            pendingBlock_ = block;
            pendingOp_ = command;
            return Nibble(kAck);
        case kTransfer: {
            if (!valueRegister_ || block == 0 || trailer)
                return Nibble(kNakTransfer);
            if (!Allowed(block, kDataDecrement))
                return Nibble(kNakNotAllowed);
            blocks_[block] = ValueBlock(*valueRegister_, blocks_[block][12]);
            valueRegister_.reset();
            CardAnswer ack = Nibble(kAck);
            ack.processingTime = kWriteTime;
            return ack;
        }
        default: NotUnderstood(); return std::nullopt;
    }
}

} // namespace sim::rf

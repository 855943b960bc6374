#include "sim/rf/type_a_card.h"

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
constexpr uint8_t kSakCascade = 0x04;
constexpr size_t kLevelBits = 40;

// A short xorshift, so that seeded UIDs repeat from run to run.
uint32_t NextRandom(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

Bytes RandomUid(size_t length, uint32_t seed)
{
    if (length != 4 && length != 7 && length != 10)
        throw std::invalid_argument("a Type A UID has 4, 7 or 10 bytes");
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    Bytes uid(length);
    for (uint8_t& byte : uid)
        byte = static_cast<uint8_t>(NextRandom(state) >> 11);
    if (length == 4)
        uid[0] = 0x08;
    else if (uid[0] == 0x08 || uid[0] == kCascadeTag)
        uid[0] = 0x04;
    // A UID part equal to the cascade tag where a level starts would read as another level.
    for (size_t at = 3; at < length; at += 3)
        if (uid[at] == kCascadeTag)
            uid[at] = 0x89;
    return uid;
}

Atqa AtqaFor(size_t uidLength, uint8_t anticollisionBit)
{
    const uint8_t size = uidLength == 10 ? 0x80 : uidLength == 7 ? 0x40 : 0x00;
    return {static_cast<uint8_t>(size | anticollisionBit), 0x00};
}

TypeACard::TypeACard(Bytes uid, Atqa atqa, uint8_t sak) : uid_(std::move(uid)), atqa_(atqa), sak_(sak)
{
    if (uid_.size() != 4 && uid_.size() != 7 && uid_.size() != 10)
        throw std::invalid_argument("a Type A UID has 4, 7 or 10 bytes");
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

std::array<uint8_t, 5> TypeACard::LevelBytes(unsigned level) const
{
    std::array<uint8_t, 5> bytes{};
    const bool last = level + 1 == Levels();
    size_t at = level * 3;
    size_t out = 0;
    if (!last)
        bytes[out++] = kCascadeTag;
    while (out < 4)
        bytes[out++] = uid_[at++];
    bytes[4] = static_cast<uint8_t>(bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]);
    return bytes;
}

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
        uint32_t state = *randomSeed_;
        uid_ = RandomUid(4, NextRandom(state));
        randomSeed_ = state;
    }
    state_ = TypeAState::Idle;
    fromHalt_ = false;
    level_ = 0;
    Deselected();
}

std::optional<CardAnswer> TypeACard::Anticollision(std::span<const uint8_t> bytes, uint8_t lastBits)
{
    const uint8_t nvb = bytes[1];
    const unsigned wholeBytes = nvb >> 4;
    const unsigned extraBits = nvb & 0x0F;
    if (wholeBytes < 2 || extraBits > 7 || bytes.size() != wholeBytes + (extraBits != 0 ? 1u : 0u) ||
        (extraBits != 0 ? lastBits != extraBits : lastBits != 8))
        return std::nullopt;
    const size_t known = (wholeBytes - 2) * 8 + extraBits;
    if (known > kLevelBits)
        return std::nullopt;
    const std::array<uint8_t, 5> level = LevelBytes(level_);
    for (size_t bit = 0; bit < known; ++bit)
    {
        const unsigned sent = bytes[2 + bit / 8] >> (bit % 8) & 1;
        const unsigned own = level[bit / 8] >> (bit % 8) & 1;
        if (sent != own && !NextAnswerFault(CardFault::KeepColliding))
        {
            // Another card's UID: this one keeps quiet and waits for its turn.
            return std::nullopt;
        }
    }
    if (known == kLevelBits)
        return std::nullopt;
    CardAnswer answer;
    answer.crc = false;
    answer.firstBit = static_cast<uint8_t>(known % 8);
    answer.bytes.assign(level.begin() + static_cast<std::ptrdiff_t>(known / 8), level.end());
    answer.bytes[0] = static_cast<uint8_t>(answer.bytes[0] & (0xFF << answer.firstBit));
    return answer;
}

std::optional<CardAnswer> TypeACard::Receive(const AirFrame& frame)
{
    const std::span<const uint8_t> bytes = frame.bytes;
    if (bytes.empty() || Departed())
        return std::nullopt;
    const bool shortFrame = bytes.size() == 1 && frame.lastByteBits == 7;
    if (shortFrame && (bytes[0] == kReqa || bytes[0] == kWupa))
    {
        const bool wake = bytes[0] == kWupa;
        if (state_ == TypeAState::Idle || (wake && state_ == TypeAState::Halt))
        {
            fromHalt_ = state_ == TypeAState::Halt;
            state_ = TypeAState::Ready;
            level_ = 0;
            CardAnswer answer;
            answer.bytes.assign(atqa_.begin(), atqa_.end());
            answer.crc = false;
            return answer;
        }
        if (state_ == TypeAState::Ready || state_ == TypeAState::Active)
            NotUnderstood();
        return std::nullopt;
    }

    switch (state_)
    {
        case TypeAState::Idle:
        case TypeAState::Halt: return std::nullopt;
        case TypeAState::Ready: {
            const uint8_t select = static_cast<uint8_t>(kSelectLevel1 + 2 * level_);
            if (bytes.size() < 2 || bytes[0] != select || frame.settings.crypto)
            {
                NotUnderstood();
                return std::nullopt;
            }
            if (bytes[1] != kNvbSelect)
                return Anticollision(bytes, frame.lastByteBits);
            const std::array<uint8_t, 5> level = LevelBytes(level_);
            if (bytes.size() != 9 || !frame.CrcOk() || !std::equal(level.begin(), level.end(), bytes.begin() + 2))
                return std::nullopt;
            CardAnswer answer;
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
            if (frame.settings.crypto != InCipherSession())
            {
                NotUnderstood();
                return std::nullopt;
            }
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
                return std::nullopt;
            return Selected(frame);
    }
    return std::nullopt;
}

std::optional<CardAnswer> TypeACard::Apply(ProtocolStep& step)
{
    if (step.entered)
        EnterProtocol();
    if (step.rates)
    {
        listenRate_ = step.rates->first;
        answerRate_ = step.rates->second;
    }
    if (step.left)
        LeaveProtocol(*step.left == ProtocolStep::Leave::Halt);
    else if (!step.entered && StateLocked() != TypeAState::Protocol && !step.answer)
        NotUnderstood();
    return std::move(step.answer);
}

} // namespace sim::rf

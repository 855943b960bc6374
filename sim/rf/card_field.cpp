#include "sim/rf/card_field.h"

#include "machine/machine.h"

#include <algorithm>
#include <utility>

namespace sim::rf
{
namespace
{

// Protocol codes of the chip's RF setting.
constexpr uint8_t kProtocolQantor = 1;
constexpr uint8_t kProtocolTypeA106 = 2;
constexpr uint8_t kProtocolTypeB = 3;
constexpr uint8_t kProtocolTypeA212 = 4;
constexpr uint8_t kProtocolTypeA424 = 5;
constexpr uint8_t kProtocolTypeA848 = 6;
constexpr uint8_t kProtocolPicopass = 7;
constexpr uint8_t kProtocolSameAsTransmit = 15;

// Frame delay of a card answer: from the end of the reader's frame to the start of the answer.
constexpr int64_t kFrameDelay = 864;
// Start and end of a frame, in bits.
constexpr int64_t kFrameOverheadBits = 2;
constexpr uint8_t kBitUndecided = 2;

Technology TechnologyOf(uint8_t protocol)
{
    switch (protocol)
    {
        case 0:
        case kProtocolTypeA106:
        case kProtocolTypeA212:
        case kProtocolTypeA424:
        case kProtocolTypeA848: return Technology::TypeA;
        case kProtocolTypeB: return Technology::TypeB;
        case kProtocolPicopass: return Technology::Picopass;
        case kProtocolQantor: return Technology::Qantor;
        default: return Technology::None;
    }
}

// The bit-rate codes of the RF setting, per technology; 0 (never set) is the technology's base rate.
uint8_t RateOf(Technology technology, uint8_t code)
{
    switch (technology)
    {
        case Technology::TypeA:
        case Technology::Type1: return code >= 3 && code <= 6 ? static_cast<uint8_t>(code - 2) : 1;
        case Technology::TypeB:
        case Technology::Picopass: return code >= 7 && code <= 10 ? static_cast<uint8_t>(code - 6) : 1;
        case Technology::Qantor: return code == 1 ? 2 : code == 2 ? 3 : code == 3 ? 1 : 2;
        default: return 1;
    }
}

bool Item(const ChipSettingItems& items, uint8_t id, bool fallback)
{
    const auto found = items.find(id);
    return found == items.end() ? fallback : found->second != 0;
}

// CRC item value of the Type 1 framing, which carries CRC-B on Type A modulation.
constexpr uint8_t kCrcItemTypeB = 2;

Crc CrcKindOf(Technology technology, const ChipSettingItems& items, uint8_t id)
{
    const auto found = items.find(id);
    if (technology == Technology::TypeB || technology == Technology::Picopass ||
        (found != items.end() && found->second == kCrcItemTypeB))
        return Crc::B;
    return Crc::A;
}

uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t preset, bool invert)
{
    uint16_t crc = preset;
    for (uint8_t byte : bytes)
    {
        auto value = static_cast<uint8_t>(byte ^ (crc & 0xFF));
        value = static_cast<uint8_t>(value ^ (value << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (value << 8) ^ (value << 3) ^ (value >> 4));
    }
    return invert ? static_cast<uint16_t>(~crc) : crc;
}

// Bits of a frame on the air, parity included.
int64_t AirBits(size_t bytes, uint8_t lastByteBits)
{
    if (bytes == 0)
        return kFrameOverheadBits;
    return static_cast<int64_t>(bytes - 1) * 9 + (lastByteBits == 8 ? 9 : lastByteBits) + kFrameOverheadBits;
}

Bytes BitsToBytes(const std::vector<uint8_t>& bits, uint8_t firstBit, uint8_t& lastByteBits)
{
    Bytes bytes;
    const size_t end = firstBit + bits.size();
    bytes.assign((end + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
    {
        if (bits[i] != 0)
        {
            const size_t at = firstBit + i;
            bytes[at / 8] = static_cast<uint8_t>(bytes[at / 8] | 1u << (at % 8));
        }
    }
    lastByteBits = static_cast<uint8_t>(end % 8 == 0 ? 8 : end % 8);
    return bytes;
}

// An answer as the field puts it on the air: bit values from its first bit on (kBitUndecided for a jamming card).
struct OnAir
{
    std::vector<uint8_t> bits;
    uint8_t firstBit = 0;
    int64_t start = 0;
    int64_t bitTime = 0;
    int64_t End() const { return start + bitTime * static_cast<int64_t>(bits.size() + bits.size() / 8); }
};

// An answer that stops after `bits`: the chip keeps the whole bytes of a byte-oriented answer and drops the rest.
void CutOff(OnAir& air, size_t bits)
{
    if (bits >= air.bits.size())
        return;
    if (air.firstBit == 0 && air.bits.size() % 8 == 0)
        bits -= bits % 8;
    air.bits.resize(bits);
}

OnAir PutOnAir(CardAnswer answer, std::optional<CardFault> fault, uint8_t rate, Crc crc, int64_t start)
{
    if (fault == CardFault::WrongAnswer)
        for (uint8_t& byte : answer.bytes)
            byte ^= 0xA5;
    Bytes bytes = answer.bytes;
    uint8_t lastBits = answer.lastByteBits;
    if (answer.crc && !bytes.empty())
    {
        bytes = WithCrc(answer.bytes, crc);
        if (fault == CardFault::BrokenCrc)
            bytes.back() ^= 0x5A;
        lastBits = 8;
    }
    OnAir air;
    air.firstBit = answer.firstBit;
    air.start = start;
    air.bitTime = BitTime(rate);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const unsigned from = i == 0 ? answer.firstBit : 0;
        const unsigned to = i + 1 == bytes.size() ? lastBits : 8;
        for (unsigned bit = from; bit < to; ++bit)
            air.bits.push_back(static_cast<uint8_t>(bytes[i] >> bit & 1));
    }
    if (fault == CardFault::KeepColliding)
        std::ranges::fill(air.bits, kBitUndecided);
    if (fault == CardFault::LeaveMidExchange)
        CutOff(air, std::max<size_t>(1, air.bits.size() / 2));
    return air;
}

// The chip's crypto unit runs a Mifare authentication itself: key type (60 or 61), block, 6-byte key, 4 UID bytes.
bool IsChipAuthentication(const AirSettings& settings, std::span<const uint8_t> frame)
{
    return settings.crypto && frame.size() == 12 && (frame[0] == 0x60 || frame[0] == 0x61);
}

// The reader's frame as it goes on the air: with the chip's CRC (of the kind the settings say) when it adds one to
// a frame of whole bytes.
Bytes FrameOnAir(std::span<const uint8_t> frame, const AirSettings& settings, uint8_t& lastBits)
{
    Bytes air(frame.begin(), frame.end());
    lastBits = settings.lastByteBits;
    if (settings.transmitCrc && settings.lastByteBits == 8 && !air.empty())
        air = WithCrc(air, settings.transmitCrcKind);
    if (air.empty())
        lastBits = 8;
    return air;
}

// A card's answer on the air, after the reader's frame, the frame delay and the card's own time; nullopt when
// nothing of it goes out. A card that leaves while it answers (at `departure`) is cut off where it left.
std::optional<OnAir> AnswerOnAir(Card::Heard heard, Crc crc, int64_t sendTime, int64_t now,
                                 std::optional<int64_t>& departure)
{
    if (!heard.answer)
        return std::nullopt;
    const int64_t start = sendTime + kFrameDelay + heard.answer->processingTime;
    OnAir onAir = PutOnAir(std::move(*heard.answer), heard.fault, heard.rate, crc, start);
    if (onAir.bits.empty())
        return std::nullopt;
    if (heard.fault == CardFault::LeaveMidExchange)
        departure = now + onAir.End();
    if (departure && *departure < now + onAir.End())
    {
        // Gone while it answers: what it sent before it left is all there is.
        const int64_t sent = *departure - now - onAir.start;
        if (sent <= 0)
            return std::nullopt;
        CutOff(onAir, static_cast<size_t>(sent * 8 / (onAir.bitTime * 9)));
        if (onAir.bits.empty())
            return std::nullopt;
    }
    return onAir;
}

// Item 3: the chip goes on listening after an answer and returns every answer that arrived whole, one behind the
// other in the order they came. Answers that overlap on the air are lost, and only when nothing arrived whole does
// the chip report the collision.
RfReply EveryAnswer(std::vector<OnAir> answers, const AirSettings& settings)
{
    std::ranges::stable_sort(answers, {}, &OnAir::start);
    RfReply reply;
    bool collided = false;
    for (size_t first = 0; first < answers.size();)
    {
        size_t last = first;
        int64_t end = answers[first].End();
        while (last + 1 < answers.size() && answers[last + 1].start < end)
            end = std::max(end, answers[++last].End());
        reply.duration = std::max(reply.duration, end);
        if (last != first)
        {
            collided = true;
            first = last + 1;
            continue;
        }
        uint8_t validBits = 8;
        Bytes bytes = BitsToBytes(answers[first].bits, answers[first].firstBit, validBits);
        first = last + 1;
        if (settings.receiveCrc)
        {
            if (validBits != 8 || !HasValidCrc(bytes, settings.receiveCrcKind))
            {
                collided = true;
                continue;
            }
            bytes.resize(bytes.size() - 2);
        }
        reply.data.insert(reply.data.end(), bytes.begin(), bytes.end());
    }
    if (reply.data.empty() && collided)
        reply.rfStatus = kRfStatusCollision;
    return reply;
}

// The chip receives one frame: the answer that starts first, and whatever overlaps it on the air.
std::vector<OnAir> HeardTogether(std::vector<OnAir> answers)
{
    std::ranges::stable_sort(answers, {}, &OnAir::start);
    const int64_t firstEnd = answers.front().End();
    std::erase_if(answers, [firstEnd](const OnAir& answer) { return answer.start >= firstEnd; });
    return answers;
}

// Answers heard together, bit by bit: every bit they agree on, and a 1 where they collide (they differ, one has
// stopped, or one jams); `collision` is the first colliding bit.
std::vector<uint8_t> Superpose(const std::vector<OnAir>& answers, std::optional<size_t>& collision)
{
    size_t longest = 0;
    for (const OnAir& answer : answers)
        longest = std::max(longest, answer.bits.size());
    std::vector<uint8_t> bits(longest, 0);
    for (size_t i = 0; i < longest; ++i)
    {
        bool one = false;
        bool zero = false;
        bool undecided = false;
        for (const OnAir& answer : answers)
        {
            if (i >= answer.bits.size())
            {
                undecided = true;
                continue;
            }
            one = one || answer.bits[i] == 1;
            zero = zero || answer.bits[i] == 0;
            undecided = undecided || answer.bits[i] == kBitUndecided;
        }
        const bool collided = undecided || (one && zero);
        bits[i] = one || collided ? 1 : 0;
        if (collided && !collision)
            collision = i;
    }
    return bits;
}

// What the chip makes of the answers it heard together: a collision (cut after its first colliding bit under
// bit-oriented anticollision), or the frame, its CRC checked and stripped when the chip checks it.
RfReply Receive(const std::vector<OnAir>& answers, const AirSettings& settings)
{
    RfReply reply;
    for (const OnAir& answer : answers)
        reply.duration = std::max(reply.duration, answer.End());
    std::optional<size_t> collision;
    std::vector<uint8_t> bits = Superpose(answers, collision);
    const uint8_t firstBit = answers.front().firstBit;
    if (collision)
    {
        reply.rfStatus = kRfStatusCollision;
        if (settings.anticollision)
            bits.resize(*collision + 1);
        reply.data = BitsToBytes(bits, firstBit, reply.validBits);
        return reply;
    }
    reply.data = BitsToBytes(bits, firstBit, reply.validBits);
    if (settings.receiveCrc && reply.validBits == 8 && firstBit == 0)
    {
        if (HasValidCrc(reply.data, settings.receiveCrcKind))
            reply.data.resize(reply.data.size() - 2);
        else
            reply.rfStatus = kRfStatusCrcError;
    }
    return reply;
}

} // namespace

AirSettings DecodeAirSettings(const ChipRfSettings& rf, const ChipSettingItems& items)
{
    AirSettings air;
    air.transmitTechnology = TechnologyOf(rf.transmitProtocol);
    air.receiveTechnology =
        rf.receiveProtocol == kProtocolSameAsTransmit ? air.transmitTechnology : TechnologyOf(rf.receiveProtocol);
    air.transmitRate = RateOf(air.transmitTechnology, rf.transmitBitRate);
    air.receiveRate = RateOf(air.receiveTechnology, rf.receiveBitRate);
    // Items never sent keep the chip's power-on values, those of Type A.
    air.transmitCrc = Item(items, kItemTransmitCrc, true);
    air.receiveCrc = Item(items, kItemReceiveCrc, true);
    air.transmitCrcKind = CrcKindOf(air.transmitTechnology, items, kItemTransmitCrc);
    air.receiveCrcKind = CrcKindOf(air.receiveTechnology, items, kItemReceiveCrc);
    air.transmitParity = Item(items, kItemTransmitParity, true);
    air.receiveParity = Item(items, kItemReceiveParity, true);
    air.anticollision = Item(items, kItemAnticollision, false);
    air.crypto = Item(items, kItemCrypto, false);
    air.everyAnswer = Item(items, kItemEveryAnswer, false);
    const auto bits = items.find(kItemLastByteBits);
    const uint8_t lastBits = bits == items.end() ? 8 : static_cast<uint8_t>(bits->second % 8);
    air.lastByteBits = lastBits == 0 ? 8 : lastBits;
    return air;
}

uint16_t CrcA(std::span<const uint8_t> bytes)
{
    return Crc16(bytes, 0x6363, false);
}

uint16_t CrcB(std::span<const uint8_t> bytes)
{
    return Crc16(bytes, 0xFFFF, true);
}

Bytes WithCrc(std::span<const uint8_t> bytes, Crc kind)
{
    Bytes out(bytes.begin(), bytes.end());
    const uint16_t crc = kind == Crc::A ? CrcA(bytes) : CrcB(bytes);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
    return out;
}

Bytes WithCrcA(std::span<const uint8_t> bytes)
{
    return WithCrc(bytes, Crc::A);
}

bool HasValidCrc(std::span<const uint8_t> bytes, Crc kind)
{
    if (bytes.size() < 3)
        return false;
    const std::span<const uint8_t> data = bytes.first(bytes.size() - 2);
    const uint16_t crc = kind == Crc::A ? CrcA(data) : CrcB(data);
    return bytes[bytes.size() - 2] == static_cast<uint8_t>(crc) && bytes.back() == static_cast<uint8_t>(crc >> 8);
}

bool HasValidCrcA(std::span<const uint8_t> bytes)
{
    return HasValidCrc(bytes, Crc::A);
}

CardAnswer MakeAnswer(Bytes bytes, bool crc)
{
    CardAnswer answer;
    answer.bytes = std::move(bytes);
    answer.crc = crc;
    return answer;
}

int64_t BitTime(uint8_t rate)
{
    // 128 carrier periods of 13.56 MHz at 106 kbit/s, halved with every step up.
    const int64_t carrierPeriods = 128 >> (std::clamp<uint8_t>(rate, 1, 4) - 1);
    return carrierPeriods * 10'000'000 / 13'560'000;
}

// Card

void Card::InjectFault(CardFault fault, unsigned frames)
{
    auto lock = Lock();
    faults_.emplace_back(fault, frames);
}

void Card::ClearFaults()
{
    auto lock = Lock();
    faults_.clear();
}

void Card::SetAnswerDelay(int64_t delay)
{
    auto lock = Lock();
    answerDelay_ = delay;
}

bool Card::Hears(const AirSettings& settings) const
{
    const Technology own = CardTechnology() == Technology::Type1 ? Technology::TypeA : CardTechnology();
    return settings.transmitTechnology == own && ListensAt(settings.transmitRate);
}

bool Card::ListensAt(uint8_t rate) const
{
    return rate == listenRate_;
}

uint8_t Card::AnswersAt(uint8_t heardRate) const
{
    static_cast<void>(heardRate);
    return answerRate_;
}

Card::Heard Card::Hear(const AirFrame& frame)
{
    auto lock = Lock();
    Heard heard;
    if (!Hears(frame.settings))
        return heard;
    if (!faults_.empty() && faults_.front().first == CardFault::Silent)
    {
        if (faults_.front().second != 0 && --faults_.front().second == 0)
            faults_.erase(faults_.begin());
        return heard;
    }
    heard.rate = AnswersAt(frame.settings.transmitRate);
    heard.answer = Receive(frame);
    if (!heard.answer)
        return heard;
    if (std::exchange(leaveWithAnswer_, false))
    {
        heard.fault = CardFault::LeaveMidExchange;
        heard.answer->processingTime += answerDelay_;
        return heard;
    }
    heard.answer->processingTime += answerDelay_;
    const Technology own = CardTechnology() == Technology::Type1 ? Technology::TypeA : CardTechnology();
    if (frame.settings.receiveTechnology != own || frame.settings.receiveRate != heard.rate)
    {
        // The chip listens for another modulation or rate: what the card says is noise to it.
        heard.answer.reset();
        return heard;
    }
    if (!faults_.empty())
    {
        heard.fault = faults_.front().first;
        if (faults_.front().second != 0 && --faults_.front().second == 0)
            faults_.erase(faults_.begin());
    }
    return heard;
}

void Card::PowerOff()
{
    auto lock = Lock();
    listenRate_ = 1;
    answerRate_ = 1;
    Reset();
}

std::optional<Card::AuthResult> Card::Authenticate(uint8_t keyType, uint8_t block, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> uid, const AirSettings& settings)
{
    auto lock = Lock();
    if (!Hears(settings))
        return std::nullopt;
    if (!faults_.empty() && faults_.front().first == CardFault::Silent)
    {
        if (faults_.front().second != 0 && --faults_.front().second == 0)
            faults_.erase(faults_.begin());
        return std::nullopt;
    }
    return ChipAuthenticate(keyType, block, key, uid, settings.crypto);
}

uint8_t Card::ListenRate() const
{
    auto lock = Lock();
    return listenRate_;
}

uint8_t Card::AnswerRate() const
{
    auto lock = Lock();
    return answerRate_;
}

std::optional<Card::AuthResult> Card::ChipAuthenticate(uint8_t, uint8_t, std::span<const uint8_t>,
                                                       std::span<const uint8_t>, bool)
{
    return std::nullopt;
}

// The field

struct CardField::Placement
{
    std::shared_ptr<Card> card;
    int64_t arrival = 0;
    std::optional<int64_t> departure;
    bool powered = false;
};

CardField::CardField(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return machine::Now(); })) {}

CardField::~CardField() = default;

void CardField::Place(std::shared_ptr<Card> card, std::optional<int64_t> at)
{
    const int64_t when = at.value_or(clock_());
    std::lock_guard lock(mutex_);
    for (auto& placement : placements_)
    {
        if (placement->card == card)
        {
            placement->arrival = when;
            placement->departure.reset();
            return;
        }
    }
    auto placement = std::make_unique<Placement>();
    placement->card = std::move(card);
    placement->arrival = when;
    placements_.push_back(std::move(placement));
}

void CardField::Remove(const std::shared_ptr<Card>& card, std::optional<int64_t> at)
{
    const int64_t when = at.value_or(clock_());
    std::lock_guard lock(mutex_);
    for (auto& placement : placements_)
        if (placement->card == card)
            placement->departure = when;
    PresentLocked(clock_());
}

void CardField::RemoveAll()
{
    std::lock_guard lock(mutex_);
    for (auto& placement : placements_)
        if (placement->powered)
            placement->card->PowerOff();
    placements_.clear();
}

std::vector<CardField::Placement*> CardField::PresentLocked(int64_t now)
{
    std::vector<Placement*> present;
    for (auto& placement : placements_)
    {
        const bool here = placement->arrival <= now && (!placement->departure || now < *placement->departure);
        if (!here)
        {
            if (placement->powered)
            {
                placement->card->PowerOff();
                placement->powered = false;
            }
            continue;
        }
        present.push_back(placement.get());
    }
    return present;
}

std::vector<std::shared_ptr<Card>> CardField::Present() const
{
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Card>> cards;
    for (const auto& placement : placements_)
        if (placement->arrival <= now && (!placement->departure || now < *placement->departure))
            cards.push_back(placement->card);
    return cards;
}

bool CardField::FieldOn() const
{
    std::lock_guard lock(mutex_);
    return fieldOn_;
}

uint64_t CardField::ExchangeCount() const
{
    std::lock_guard lock(mutex_);
    return exchanges_;
}

Bytes CardField::LastFrame() const
{
    std::lock_guard lock(mutex_);
    return lastFrame_;
}

void CardField::FieldSwitched(bool on)
{
    std::lock_guard lock(mutex_);
    fieldOn_ = on;
    if (!on)
    {
        for (auto& placement : placements_)
        {
            placement->card->PowerOff();
            placement->powered = false;
        }
    }
}

std::vector<CardField::Placement*> CardField::PowerUpLocked(int64_t now)
{
    std::vector<Placement*> present = PresentLocked(now);
    for (Placement* placement : present)
        if (!placement->powered)
        {
            // Power-up of a card that just came into the field (or found it on).
            placement->card->PowerOff();
            placement->powered = true;
        }
    return present;
}

std::optional<RfReply> CardField::AuthenticateLocked(const std::vector<Placement*>& present,
                                                     std::span<const uint8_t> frame, const AirSettings& settings)
{
    lastFrame_.assign(frame.begin(), frame.end());
    const int64_t bit = BitTime(settings.transmitRate);
    // Request, nonce, reader answer, card answer.
    const int64_t duration = (AirBits(4, 8) + AirBits(6, 8) + AirBits(10, 8) + AirBits(6, 8)) * bit + 4 * kFrameDelay;
    bool anyone = false;
    bool accepted = false;
    for (Placement* placement : present)
    {
        const auto result =
            placement->card->Authenticate(frame[0], frame[1], frame.subspan(2, 6), frame.subspan(8, 4), settings);
        anyone = anyone || result.has_value();
        accepted = accepted || result == Card::AuthResult::Accepted;
    }
    if (!anyone)
        return std::nullopt;
    RfReply reply;
    reply.rfStatus = accepted ? kRfStatusOk : kRfStatusAuthError;
    reply.duration = duration;
    return reply;
}

// The frame goes out, every card present hears it, and the chip receives what they answer.
std::optional<RfReply> CardField::Exchange(const RfRequest& request)
{
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    ++exchanges_;
    fieldOn_ = true;
    const AirSettings settings = DecodeAirSettings(request.rf, request.protocolItems);
    const std::vector<Placement*> present = PowerUpLocked(now);
    if (IsChipAuthentication(settings, request.frame))
        return AuthenticateLocked(present, request.frame, settings);

    uint8_t lastBits = 8;
    const Bytes air = FrameOnAir(request.frame, settings, lastBits);
    lastFrame_ = air;
    const AirFrame frame{air, lastBits, settings};
    const int64_t sendTime = AirBits(air.size(), lastBits) * BitTime(settings.transmitRate);
    std::vector<OnAir> answers;
    for (Placement* placement : present)
        if (std::optional<OnAir> answer =
                AnswerOnAir(placement->card->Hear(frame), settings.receiveCrcKind, sendTime, now, placement->departure))
            answers.push_back(std::move(*answer));
    if (answers.empty())
        return std::nullopt;
    RfReply reply = settings.everyAnswer ? EveryAnswer(std::move(answers), settings)
                                         : Receive(HeardTogether(std::move(answers)), settings);
    reply.sendTime = sendTime;
    return reply;
}

// Initiators

void CardField::PlaceInitiator(std::shared_ptr<Initiator> initiator, std::optional<int64_t> at)
{
    const int64_t when = at.value_or(clock_());
    std::lock_guard lock(mutex_);
    for (InitiatorPlacement& placement : initiators_)
    {
        if (placement.initiator == initiator && !placement.left)
        {
            placement.arrival = when;
            placement.departure.reset();
            return;
        }
    }
    // One that comes back is a new placement: its earlier field still kept others waiting while it was on.
    initiators_.push_back({.initiator = std::move(initiator), .arrival = when});
}

void CardField::RemoveInitiator(const std::shared_ptr<Initiator>& initiator, std::optional<int64_t> at)
{
    const int64_t when = at.value_or(clock_());
    std::lock_guard lock(mutex_);
    for (InitiatorPlacement& placement : initiators_)
        if (placement.initiator == initiator && !placement.left)
            placement.departure = when;
}

void CardField::ResolveFieldsLocked() const
{
    // In time order: each initiator senses when it comes; a field on since before keeps it waiting until that
    // field has gone and the idle delay has passed, when it senses again. Those that sense at the same instant all
    // find the air free.
    const size_t count = initiators_.size();
    std::vector<std::optional<int64_t>> sense(count);
    for (size_t i = 0; i < count; ++i)
    {
        initiators_[i].fieldOn.reset();
        sense[i] = initiators_[i].arrival;
    }
    for (;;)
    {
        std::optional<int64_t> now;
        for (const std::optional<int64_t>& at : sense)
            if (at && (!now || *at < *now))
                now = at;
        if (!now)
            return;
        for (size_t i = 0; i < count; ++i)
        {
            if (sense[i] != now)
                continue;
            sense[i].reset();
            const InitiatorPlacement& placement = initiators_[i];
            if (placement.departure && *placement.departure <= *now)
                continue;
            std::optional<int64_t> clear = *now;
            for (const InitiatorPlacement& other : initiators_)
            {
                if (&other == &placement || !other.fieldOn || *other.fieldOn >= *now ||
                    (other.departure && *other.departure <= *now))
                    continue;
                // A field that has not gone yet keeps it waiting for as long as it is known.
                clear = other.departure && clear
                            ? std::optional(std::max(*clear, *other.departure + kInitiatorIdleDelay))
                            : std::nullopt;
            }
            if (clear == now)
                placement.fieldOn = now;
            else
                sense[i] = clear;
        }
    }
}

bool CardField::FieldOnAtLocked(const InitiatorPlacement& placement, int64_t at) const
{
    return placement.fieldOn && *placement.fieldOn <= at && (!placement.departure || at < *placement.departure);
}

std::optional<size_t> CardField::FirstInitiatorLocked() const
{
    std::optional<size_t> first;
    for (size_t i = 0; i < initiators_.size(); ++i)
    {
        const InitiatorPlacement& placement = initiators_[i];
        if (!placement.left && placement.fieldOn && (!first || *placement.fieldOn < *initiators_[*first].fieldOn))
            first = i;
    }
    return first;
}

std::optional<size_t> CardField::GarblerLocked(size_t index) const
{
    for (size_t i = 0; i < initiators_.size(); ++i)
        if (i != index && !initiators_[i].left && initiators_[i].fieldOn == initiators_[index].fieldOn)
            return i;
    return std::nullopt;
}

bool CardField::ExternalFieldOn() const
{
    const int64_t now = clock_();
    std::lock_guard lock(mutex_);
    ResolveFieldsLocked();
    return std::ranges::any_of(
        initiators_, [this, now](const InitiatorPlacement& placement) { return FieldOnAtLocked(placement, now); });
}

void CardField::AnswerInitiator(std::span<const uint8_t> frame, int64_t at)
{
    const int64_t when = clock_() + at;
    std::lock_guard lock(mutex_);
    ResolveFieldsLocked();
    Initiator* hearer = nullptr;
    for (const InitiatorPlacement& placement : initiators_)
    {
        if (placement.left || !FieldOnAtLocked(placement, when))
            continue;
        // Two fields at once: what the chip sends is lost in them.
        if (hearer != nullptr)
            return;
        hearer = placement.initiator.get();
    }
    if (hearer != nullptr)
        hearer->Hear(frame, when);
}

std::optional<InitiatorHeard> CardField::InitiatorGoneLocked(size_t index, int64_t at, int64_t now)
{
    InitiatorPlacement& placement = initiators_[index];
    placement.left = true;
    if (!placement.departure || at < *placement.departure)
        placement.departure = at;
    placement.initiator->Left();
    return InitiatorHeard{at - now, std::nullopt};
}

std::optional<InitiatorHeard> CardField::ListenForInitiator(int64_t from, std::optional<int64_t> until)
{
    const int64_t now = clock_();
    const std::optional<int64_t> end = until ? std::optional(now + *until) : std::nullopt;
    std::lock_guard lock(mutex_);
    ResolveFieldsLocked();
    const std::optional<size_t> first = FirstInitiatorLocked();
    if (!first)
        return std::nullopt;
    const size_t i = *first;
    const InitiatorPlacement& placement = initiators_[i];
    const int64_t start = std::max(now + from, *placement.fieldOn);
    // Gone before the chip listened: the chip learns it at once.
    if (placement.departure && *placement.departure <= start)
        return InitiatorGoneLocked(i, start, now);
    if (end && start > *end)
        return std::nullopt;
    if (const std::optional<size_t> garbler = GarblerLocked(i))
    {
        // Nothing is heard while both fields are on; the chip learns of the first to go.
        size_t goes = i;
        std::optional<int64_t> off = placement.departure;
        if (const std::optional<int64_t>& other = initiators_[*garbler].departure; other && (!off || *other < *off))
        {
            goes = *garbler;
            off = other;
        }
        if (!off || (end && *off > *end))
            return std::nullopt;
        return InitiatorGoneLocked(goes, std::max(*off, start), now);
    }
    std::optional<int64_t> last = end;
    if (placement.departure)
        last = last ? std::min(*last, *placement.departure) : *placement.departure;
    if (std::optional<InitiatorHeard> heard = placement.initiator->Next(start, last))
    {
        if (!heard->frame)
            return InitiatorGoneLocked(i, heard->at, now);
        heard->at -= now;
        return heard;
    }
    if (placement.departure && (!end || *placement.departure <= *end))
        return InitiatorGoneLocked(i, *placement.departure, now);
    return std::nullopt;
}

} // namespace sim::rf

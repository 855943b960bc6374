#include "sim/rf/type_b_card.h"

#include <algorithm>

namespace sim::rf
{
namespace
{

constexpr uint8_t kApf = 0x05;
constexpr uint8_t kParamWakeUp = 0x08;
constexpr uint8_t kParamExtended = 0x10;
constexpr uint8_t kParamSlotCode = 0x07;
constexpr uint8_t kMaxSlotCode = 4; // 16 slots; the codes above are reserved
constexpr uint8_t kAttrib = 0x1D;
constexpr uint8_t kHltb = 0x50;
constexpr uint8_t kHltbAnswer = 0x00;
constexpr uint8_t kAtqbStart = 0x50;
constexpr uint8_t kDeselect = 0xC2;
constexpr uint8_t kPcbCid = 0x08;
constexpr size_t kRequestSize = 3;
constexpr size_t kHltbSize = 5;
constexpr size_t kAttribHead = 9; // 1D, PUPI, Param 1 to 4
constexpr uint8_t kProtocolIsoDep = 0x01;

bool IsSlotMarker(std::span<const uint8_t> frame)
{
    return frame.size() == 1 && (frame[0] & 0x0F) == kApf && (frame[0] >> 4) != 0;
}

} // namespace

TypeBCard::TypeBCard(TypeBConfig config) : config_(std::move(config)), pupi_(config_.pupi)
{
    // Cards of one seed but other PUPIs draw other slots, as cards on one field do.
    random_ = config_.seed;
    for (uint8_t byte : pupi_)
        random_ = random_ * 31u + byte;
}

void TypeBCard::SetSlot(std::optional<unsigned> slot)
{
    auto lock = Lock();
    fixedSlot_ = slot;
}

TypeBState TypeBCard::State() const
{
    auto lock = Lock();
    return state_;
}

Pupi TypeBCard::CurrentPupi() const
{
    auto lock = Lock();
    return pupi_;
}

TypeBRecord TypeBCard::Record() const
{
    auto lock = Lock();
    return record_;
}

std::shared_ptr<IsoDepPicc> TypeBCard::Picc() const
{
    auto lock = Lock();
    return config_.picc;
}

Bytes TypeBCard::Atqb(bool extended) const
{
    auto lock = Lock();
    return AtqbLocked(extended);
}

Bytes TypeBCard::AtqbLocked(bool extended) const
{
    Bytes atqb = {kAtqbStart};
    atqb.insert(atqb.end(), pupi_.begin(), pupi_.end());
    atqb.insert(atqb.end(), config_.applicationData.begin(), config_.applicationData.end());
    atqb.push_back(config_.bitRates);
    atqb.push_back(static_cast<uint8_t>((config_.fsci & 0x0F) << 4 | (config_.protocolType & 0x0F)));
    atqb.push_back(static_cast<uint8_t>((config_.fwi & 0x0F) << 4 | (config_.adc & 0x03) << 2 |
                                        (config_.nad ? 0x02 : 0x00) | (config_.cid ? 0x01 : 0x00)));
    if (extended && config_.sfgi)
        atqb.push_back(static_cast<uint8_t>((*config_.sfgi & 0x0F) << 4));
    return atqb;
}

uint32_t TypeBCard::NextRandom()
{
    // A counter through a mixing function: the same seed gives the same slots and PUPIs in every run, and states that
    // differ in any bit give unrelated draws.
    random_ += 0x9E3779B9u;
    uint32_t z = random_;
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    return z ^ (z >> 16);
}

bool TypeBCard::AfiMatches(uint8_t afi) const
{
    const uint8_t family = afi >> 4;
    const uint8_t subFamily = afi & 0x0F;
    return afi == 0x00 || afi == config_.afi || (subFamily == 0 && family == config_.afi >> 4) ||
           (family == 0 && subFamily == (config_.afi & 0x0F));
}

void TypeBCard::Reset()
{
    state_ = TypeBState::Idle;
    if (config_.picc)
        config_.picc->Deactivate();
}

std::optional<CardAnswer> TypeBCard::Receive(const AirFrame& frame)
{
    if ((config_.picc && config_.picc->Departed()) || !frame.CrcOk())
        return std::nullopt;
    const std::span<const uint8_t> bytes = frame.Payload();
    if (bytes.empty())
        return std::nullopt;
    if (state_ == TypeBState::Active)
    {
        if (bytes[0] == kHltb && bytes.size() == kHltbSize)
            return Halt(bytes);
        return Block(bytes);
    }
    if (bytes[0] == kApf && bytes.size() == kRequestSize)
        return Request(bytes);
    if (IsSlotMarker(bytes))
        return SlotMarker(static_cast<uint8_t>((bytes[0] >> 4) + 1));
    if (bytes[0] == kAttrib && bytes.size() >= kAttribHead)
        return Attrib(bytes);
    if (bytes[0] == kHltb && bytes.size() == kHltbSize)
        return Halt(bytes);
    return std::nullopt;
}

std::optional<CardAnswer> TypeBCard::Request(std::span<const uint8_t> frame)
{
    ++record_.requests;
    const uint8_t param = frame[2];
    const bool wakeUp = (param & kParamWakeUp) != 0;
    if (state_ == TypeBState::Halt && !wakeUp)
        return std::nullopt;
    if (!AfiMatches(frame[1]))
    {
        // A request for another application family: the card keeps out of this round.
        if (state_ != TypeBState::Halt)
            state_ = TypeBState::Idle;
        return std::nullopt;
    }
    if (wakeUp && config_.newPupiOnWakeUp)
    {
        const uint32_t drawn = NextRandom();
        pupi_ = {static_cast<uint8_t>(drawn >> 16), static_cast<uint8_t>(drawn >> 8), static_cast<uint8_t>(drawn),
                 static_cast<uint8_t>(drawn >> 4 ^ 0xA5)};
    }
    const unsigned slots = 1u << std::min<uint8_t>(param & kParamSlotCode, kMaxSlotCode);
    slot_ = fixedSlot_ ? std::clamp<unsigned>(*fixedSlot_, 1, 16) : NextRandom() % slots + 1;
    if (slot_ > slots)
        slot_ = 1;
    extendedAsked_ = (param & kParamExtended) != 0;
    if (slot_ != 1)
    {
        state_ = TypeBState::ReadyRequested;
        return std::nullopt;
    }
    state_ = TypeBState::ReadyDeclared;
    return MakeAnswer(AtqbLocked(extendedAsked_));
}

std::optional<CardAnswer> TypeBCard::SlotMarker(uint8_t slot)
{
    ++record_.slotMarkers;
    if (state_ != TypeBState::ReadyRequested || slot != slot_)
        return std::nullopt;
    state_ = TypeBState::ReadyDeclared;
    return MakeAnswer(AtqbLocked(extendedAsked_));
}

std::optional<CardAnswer> TypeBCard::Attrib(std::span<const uint8_t> frame)
{
    if (state_ != TypeBState::ReadyDeclared || !std::equal(pupi_.begin(), pupi_.end(), frame.begin() + 1))
        return std::nullopt;
    const uint8_t param2 = frame[6];
    const uint8_t param3 = frame[7];
    const uint8_t param4 = frame[8];
    const auto listen = static_cast<uint8_t>((param2 >> 4 & 0x03) + 1);
    const auto answer = static_cast<uint8_t>((param2 >> 6 & 0x03) + 1);
    // A protocol type the card does not follow, or rates it does not offer: the card keeps quiet.
    if ((param3 & 0x0F) != (config_.protocolType & (param3 & 0x0F)) ||
        !BitRatesOffered(config_.bitRates, listen, answer))
        return std::nullopt;
    record_.attrib.assign(frame.begin(), frame.end());
    cid_ = config_.cid ? static_cast<uint8_t>(param4 & 0x0F) : 0;
    const std::span<const uint8_t> inf = frame.subspan(kAttribHead);
    Bytes reply = {static_cast<uint8_t>((config_.mbli & 0x0F) << 4 | cid_)};
    if (config_.higherLayer)
    {
        const Bytes higher = config_.higherLayer(inf);
        reply.insert(reply.end(), higher.begin(), higher.end());
    }
    state_ = TypeBState::Active;
    if (config_.picc && (config_.protocolType & kProtocolIsoDep) != 0)
    {
        PiccParameters parameters;
        parameters.fsd = FrameSizeOf(param2 & 0x0F);
        parameters.fsc = FrameSizeOf(config_.fsci);
        parameters.fwi = config_.fwi;
        parameters.cid = cid_;
        parameters.cidAllowed = config_.cid;
        parameters.nadAllowed = config_.nad;
        config_.picc->Activate(parameters);
    }
    // The answer still goes at the old rates; the card listens and answers at the new ones after it.
    listenRate_ = listen;
    answerRate_ = answer;
    return MakeAnswer(std::move(reply));
}

std::optional<CardAnswer> TypeBCard::Halt(std::span<const uint8_t> frame)
{
    if (state_ == TypeBState::Idle || state_ == TypeBState::Halt ||
        !std::equal(pupi_.begin(), pupi_.end(), frame.begin() + 1))
        return std::nullopt;
    ++record_.halts;
    state_ = TypeBState::Halt;
    if (config_.picc)
        config_.picc->Deactivate();
    // Woken again, the card starts at the base rate.
    listenRate_ = 1;
    answerRate_ = 1;
    return MakeAnswer({kHltbAnswer});
}

std::optional<CardAnswer> TypeBCard::Block(std::span<const uint8_t> block)
{
    if (!config_.picc || (config_.protocolType & kProtocolIsoDep) == 0)
        return std::nullopt;
    const uint8_t pcb = block[0];
    if ((pcb & ~kPcbCid) == kDeselect)
    {
        const bool withCid = (pcb & kPcbCid) != 0;
        if (withCid != (cid_ != 0) || (withCid && (block.size() < 2 || (block[1] & 0x0F) != cid_)))
            return std::nullopt;
        ++record_.halts;
        state_ = TypeBState::Halt;
        config_.picc->Deactivate();
        listenRate_ = 1;
        answerRate_ = 1;
        return MakeAnswer(Bytes(block.begin(), block.end()));
    }
    const std::optional<PiccAnswer> answer = config_.picc->Receive(block);
    if (!answer)
        return std::nullopt;
    return PiccAnswerOnAir(*answer, Crc::B);
}

} // namespace sim::rf

#include "sim/rf/iso_dep_picc.h"

#include <algorithm>
#include <array>

namespace sim::rf
{
namespace
{

constexpr uint8_t kPcbChaining = 0x10;
constexpr uint8_t kPcbCid = 0x08;
constexpr uint8_t kPcbNad = 0x04;
constexpr uint8_t kPcbNumber = 0x01;
constexpr uint8_t kPcbNak = 0x10;
constexpr uint8_t kIBlock = 0x02;
constexpr uint8_t kRAck = 0xA2;
constexpr uint8_t kRNak = 0xB2;
constexpr uint8_t kSWtx = 0xF2;
constexpr uint8_t kSTypeMask = 0x30;
constexpr uint8_t kSTypeWtx = 0x30;
constexpr uint8_t kTcNad = 0x01;
constexpr uint8_t kTcCid = 0x02;
// The NAD a card puts in when it should not.
constexpr uint8_t kStrayNad = 0x01;
constexpr size_t kCrcSize = 2;

bool IsIBlock(uint8_t pcb)
{
    return (pcb & 0xE2) == kIBlock;
}

bool IsRBlock(uint8_t pcb)
{
    return (pcb & 0xE6) == kRAck;
}

bool IsSBlock(uint8_t pcb)
{
    return (pcb & 0xC7) == 0xC2;
}

// Source and destination swapped, for the answer.
uint8_t SwappedNad(uint8_t nad)
{
    return static_cast<uint8_t>((nad & 0x07) << 4 | (nad >> 4 & 0x07));
}

} // namespace

size_t FrameSizeOf(uint8_t index)
{
    static constexpr std::array<size_t, 16> kSizes = {16,  24,  32,   40,   48,   64,  96,  128,
                                                      256, 512, 1024, 2048, 4096, 256, 256, 256};
    return kSizes[index & 0x0F];
}

bool BitRatesOffered(uint8_t capability, uint8_t listen, uint8_t answer)
{
    if (listen == 1 && answer == 1)
        return true;
    // Bit 0x80: the same rate both ways only.
    if ((capability & 0x80) != 0 && listen != answer)
        return false;
    const bool listenOk = listen == 1 || (capability & 1u << (listen - 2)) != 0;
    const bool answerOk = answer == 1 || (capability & 0x10u << (answer - 2)) != 0;
    return listenOk && answerOk;
}

CardAnswer PiccAnswerOnAir(const PiccAnswer& answer, Crc crc)
{
    CardAnswer onAir;
    onAir.bytes = answer.block;
    onAir.processingTime = answer.processingTime;
    if (answer.brokenCrc || answer.leaves)
    {
        // The CRC goes on here, so that it can be spoiled or cut with the rest.
        Bytes air = WithCrc(answer.block, crc);
        if (answer.brokenCrc)
            air.back() ^= 0x5A;
        if (answer.leaves)
            air.resize(std::max<size_t>(1, air.size() / 2));
        onAir.bytes = std::move(air);
        onAir.crc = false;
    }
    return onAir;
}

int64_t FrameWaitingTime(uint8_t fwi)
{
    if (fwi > 14)
        fwi = 4;
    // 256 x 16 carrier cycles of 13.56 MHz, times 2^FWI.
    return (int64_t{4096} << fwi) * 1000 / 1356;
}

IsoDepPicc::IsoDepPicc(std::shared_ptr<CardApplication> application, PiccConfig config)
    : application_(std::move(application)), config_(config)
{
}

void IsoDepPicc::SetConfig(PiccConfig config)
{
    std::lock_guard lock(mutex_);
    config_ = config;
}

void IsoDepPicc::InjectFault(PiccFault fault, unsigned blocks)
{
    std::lock_guard lock(mutex_);
    faults_.emplace_back(fault, blocks);
}

void IsoDepPicc::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void IsoDepPicc::Return()
{
    std::lock_guard lock(mutex_);
    departed_ = false;
}

bool IsoDepPicc::Departed() const
{
    std::lock_guard lock(mutex_);
    return departed_;
}

PiccRecord IsoDepPicc::Record() const
{
    std::lock_guard lock(mutex_);
    return record_;
}

PiccParameters PiccParametersOfRats(std::span<const uint8_t> rats, std::span<const uint8_t> ats)
{
    const uint8_t param = rats.size() >= 2 ? rats[1] : 0x00;
    PiccParameters parameters;
    parameters.fsd = FrameSizeOf(static_cast<uint8_t>(param >> 4));
    // Interface bytes only as far as the ATS really goes.
    const size_t length = std::min<size_t>(ats.empty() ? 0 : ats[0], ats.size());
    const uint8_t t0 = length > 1 ? ats[1] : 0x02;
    size_t at = 2;
    auto next = [&](uint8_t presence) -> std::optional<uint8_t> {
        if ((t0 & presence) == 0 || at >= length)
            return std::nullopt;
        return ats[at++];
    };
    next(0x10);
    const uint8_t tb = next(0x20).value_or(0x40);
    const uint8_t tc = next(0x40).value_or(kTcCid);
    parameters.fsc = FrameSizeOf(t0 & 0x0F);
    parameters.fwi = static_cast<uint8_t>(tb >> 4);
    parameters.cidAllowed = (tc & kTcCid) != 0;
    parameters.cid = parameters.cidAllowed ? param & 0x0F : 0;
    parameters.nadAllowed = (tc & kTcNad) != 0;
    return parameters;
}

void IsoDepPicc::Activate(std::span<const uint8_t> rats, std::span<const uint8_t> ats)
{
    Activate(PiccParametersOfRats(rats, ats));
}

void IsoDepPicc::Activate(const PiccParameters& parameters)
{
    std::lock_guard lock(mutex_);
    fsd_ = parameters.fsd;
    cid_ = parameters.cid;
    fsc_ = parameters.fsc;
    fwt_ = FrameWaitingTime(parameters.fwi);
    cidAllowed_ = parameters.cidAllowed;
    nadAllowed_ = parameters.nadAllowed;
    active_ = true;
    blockNumber_ = 1;
    readerUsesCid_ = false;
    readerNad_.reset();
    command_.clear();
    commandChained_ = false;
    response_.clear();
    responseSent_ = 0;
    chaining_ = false;
    wtxLeft_ = 0;
    wtxPending_ = false;
    deferred_.reset();
    lastBlock_.reset();
    ++record_.activations;
}

void IsoDepPicc::Deactivate()
{
    std::lock_guard lock(mutex_);
    if (!active_)
        return;
    active_ = false;
    ++record_.deactivations;
    application_->Reset();
}

std::optional<PiccFault> IsoDepPicc::TakeFault(bool chained)
{
    if (faults_.empty())
        return std::nullopt;
    const PiccFault fault = faults_.front().first;
    if (fault == PiccFault::LoseBlock || fault == PiccFault::KeepWaiting ||
        (fault == PiccFault::LeaveMidChain && !chained))
        return std::nullopt;
    if (faults_.front().second != 0 && --faults_.front().second == 0)
        faults_.erase(faults_.begin());
    return fault;
}

bool IsoDepPicc::TakeQueued(PiccFault fault)
{
    if (faults_.empty() || faults_.front().first != fault)
        return false;
    if (faults_.front().second != 0 && --faults_.front().second == 0)
        faults_.erase(faults_.begin());
    return true;
}

Bytes IsoDepPicc::Header(uint8_t pcb, bool withNad) const
{
    Bytes block = {static_cast<uint8_t>(pcb | (readerUsesCid_ ? kPcbCid : 0) | (withNad ? kPcbNad : 0))};
    if (readerUsesCid_)
        block.push_back(cid_);
    if (withNad)
        block.push_back(SwappedNad(*readerNad_));
    return block;
}

size_t IsoDepPicc::InfLimit(bool withNad) const
{
    const size_t header = 1 + (readerUsesCid_ ? 1 : 0) + (withNad ? 1 : 0);
    size_t limit = fsd_ > header + kCrcSize ? fsd_ - header - kCrcSize : 1;
    if (config_.chainAt != 0)
        limit = std::min(limit, config_.chainAt);
    return limit;
}

std::optional<PiccAnswer> IsoDepPicc::Receive(std::span<const uint8_t> block)
{
    std::lock_guard lock(mutex_);
    if (!active_ || departed_ || block.empty() || TakeQueued(PiccFault::LoseBlock))
        return std::nullopt;
    record_.heard.emplace_back(block.begin(), block.end());
    return ReceiveLocked(block);
}

std::optional<PiccAnswer> IsoDepPicc::ReceiveLocked(std::span<const uint8_t> block)
{
    const uint8_t pcb = block[0];
    if (!IsIBlock(pcb) && !IsRBlock(pcb) && !IsSBlock(pcb))
        return std::nullopt;
    size_t at = 1;
    const bool withCid = (pcb & kPcbCid) != 0;
    if (withCid)
    {
        if (!cidAllowed_ || block.size() < 2 || (block[1] & 0x0F) != cid_)
            return std::nullopt;
        ++at;
    }
    else if (cid_ != 0)
        return std::nullopt;
    const bool withNad = IsIBlock(pcb) && (pcb & kPcbNad) != 0;
    if (withNad)
    {
        if (!nadAllowed_ || block.size() <= at)
            return std::nullopt;
        ++at;
    }
    if (config_.enforceFsc && block.size() + kCrcSize > fsc_)
        return std::nullopt;
    const std::span<const uint8_t> inf = block.subspan(at);
    const uint8_t number = pcb & kPcbNumber;

    if (IsSBlock(pcb))
    {
        // DESELECT never gets here; S(WTX) is the reader's answer to the card's request.
        if ((pcb & kSTypeMask) != kSTypeWtx || !wtxPending_ || inf.size() != 1)
            return std::nullopt;
        readerUsesCid_ = withCid;
        wtxPending_ = false;
        const uint8_t multiplier = std::clamp<uint8_t>(static_cast<uint8_t>(inf[0] & 0x3F), 1, 59);
        const int64_t time = config_.wtxAnswerTime >= 0 ? config_.wtxAnswerTime : fwt_ * multiplier * 3 / 4;
        auto [deferred, chained] = *std::exchange(deferred_, std::nullopt);
        return Deliver(std::move(deferred), chained, time);
    }
    if (wtxPending_)
    {
        // Only the S(WTX) response or a request to repeat the S(WTX) request can come now.
        if (!IsRBlock(pcb) || number != blockNumber_)
            return std::nullopt;
        return Send(*lastBlock_, false);
    }
    readerUsesCid_ = withCid;

    if (IsRBlock(pcb))
    {
        const bool nak = (pcb & kPcbNak) != 0;
        if (number == blockNumber_)
            return Send(lastBlock_.value_or(Header(kRAck | blockNumber_, false)), chaining_);
        if (nak)
            return Send(Header(kRAck | blockNumber_, false), false);
        if (!chaining_)
            return std::nullopt;
        blockNumber_ ^= kPcbNumber;
        return NextChainBlock();
    }

    // An I-block.
    if (chaining_)
        return std::nullopt;
    blockNumber_ ^= kPcbNumber;
    if (command_.empty() && !commandChained_)
        readerNad_ = withNad ? std::optional(block[at - 1]) : std::nullopt;
    command_.insert(command_.end(), inf.begin(), inf.end());
    if ((pcb & kPcbChaining) != 0)
    {
        commandChained_ = true;
        return Send(Header(kRAck | blockNumber_, false), true);
    }
    commandChained_ = false;
    record_.apdus.push_back(command_);
    response_ = application_->Process(command_);
    command_.clear();
    responseSent_ = 0;
    wtxLeft_ = config_.wtxRequests;
    return NextChainBlock(config_.applicationTime);
}

std::optional<PiccAnswer> IsoDepPicc::NextChainBlock(int64_t processingTime)
{
    const bool withNad = responseSent_ == 0 && readerNad_.has_value();
    const size_t piece = std::min(InfLimit(withNad), response_.size() - responseSent_);
    const bool chained = responseSent_ + piece < response_.size();
    Bytes block = Header(static_cast<uint8_t>(kIBlock | blockNumber_ | (chained ? kPcbChaining : 0)), withNad);
    const auto from = response_.begin() + static_cast<std::ptrdiff_t>(responseSent_);
    block.insert(block.end(), from, from + static_cast<std::ptrdiff_t>(piece));
    responseSent_ += piece;
    chaining_ = chained;
    return Deliver(std::move(block), chained, processingTime);
}

std::optional<PiccAnswer> IsoDepPicc::Deliver(Bytes block, bool chained, int64_t processingTime)
{
    const bool configured = wtxLeft_ > 0;
    if (configured || TakeQueued(PiccFault::KeepWaiting))
    {
        if (configured)
            --wtxLeft_;
        deferred_ = std::pair(std::move(block), chained);
        wtxPending_ = true;
        ++record_.wtxRequests;
        Bytes request = Header(kSWtx, false);
        request.push_back(config_.wtxMultiplier);
        return Send(std::move(request), false, processingTime);
    }
    return Send(std::move(block), chained, processingTime);
}

std::optional<PiccAnswer> IsoDepPicc::Send(Bytes block, bool chained, int64_t processingTime)
{
    lastBlock_ = block;
    PiccAnswer answer;
    answer.processingTime = processingTime;
    const std::optional<PiccFault> fault = TakeFault(chained);
    const uint8_t pcb = block[0];
    const size_t afterCid = (pcb & kPcbCid) != 0 ? 2 : 1;
    switch (fault.value_or(PiccFault::LoseBlock))
    {
        case PiccFault::LoseAnswer: return std::nullopt;
        case PiccFault::CorruptAnswer: answer.brokenCrc = true; break;
        case PiccFault::WrongCid:
            if ((pcb & kPcbCid) != 0)
                block[1] = static_cast<uint8_t>((cid_ + 1) & 0x0F);
            else
            {
                block[0] |= kPcbCid;
                block.insert(block.begin() + 1, 0x01);
            }
            break;
        case PiccFault::BlockNumberOutOfTurn:
            if (!IsSBlock(pcb))
                block[0] ^= kPcbNumber;
            break;
        case PiccFault::SendNak: block = Header(kRNak | blockNumber_, false); break;
        case PiccFault::SendNad:
            if (IsIBlock(pcb) && (pcb & kPcbNad) == 0)
            {
                block[0] |= kPcbNad;
                block.insert(block.begin() + static_cast<std::ptrdiff_t>(afterCid), kStrayNad);
            }
            break;
        case PiccFault::LeaveMidChain:
            answer.leaves = true;
            departed_ = true;
            active_ = false;
            ++record_.deactivations;
            application_->Reset();
            break;
        case PiccFault::LoseBlock:
        case PiccFault::KeepWaiting: break;
    }
    record_.sent.push_back(block);
    answer.block = std::move(block);
    return answer;
}

} // namespace sim::rf

#include "sim/rf/qantor_card.h"

#include <algorithm>
#include <stdexcept>

namespace sim::rf
{
namespace
{

constexpr size_t kIdmOffset = 2;
constexpr size_t kHeadSize = 10;
constexpr size_t kPollingSize = 6;
constexpr size_t kSetOptionSize = 18;
constexpr size_t kMaxFrame = 255;
constexpr size_t kMaxSystems = 16;

// Response-time kinds of the PMm (bytes 2..7).
constexpr unsigned kKindService = 0;
constexpr unsigned kKindSimple = 1;
constexpr unsigned kKindAuthenticate = 2;
constexpr unsigned kKindRead = 3;
constexpr unsigned kKindWrite = 4;
// One unit of the PMm's response times, in 100 ns.
constexpr int64_t kResponseUnit = 3'020;

constexpr uint8_t kRequestSystemCode = 1;
constexpr uint8_t kRequestPerformance = 2;
constexpr uint8_t kPerformance212 = 0x01;
constexpr uint8_t kPerformance424 = 0x02;
constexpr uint8_t kPerformanceAutomatic = 0x80;

constexpr uint32_t kRootArea = 0;
constexpr size_t kAuthenticateValue = 8;
// A late answer misses what the PMm announces by this much besides twice the time.
constexpr int64_t kLateMargin = 100'000;

uint32_t NodeCode(std::span<const uint8_t> bytes, size_t size)
{
    uint32_t code = 0;
    for (size_t i = size; i-- > 0;)
        code = code << 8 | bytes[i];
    return code;
}

void PutNodeCode(Bytes& out, uint32_t code, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        out.push_back(static_cast<uint8_t>(code >> (8 * i)));
}

bool Matches(uint16_t asked, uint16_t own)
{
    const bool high = (asked >> 8) == 0xFF || (asked >> 8) == (own >> 8);
    const bool low = (asked & 0xFF) == 0xFF || (asked & 0xFF) == (own & 0xFF);
    return high && low;
}

} // namespace

// One element of a block list, as it stands in a read or write command.
struct QantorCard::Parsed
{
    uint8_t serviceIndex = 0;
    uint8_t accessMode = 0;
    uint16_t block = 0;
};

QantorCard::QantorCard(QantorConfig config) : config_(std::move(config))
{
    if (config_.rate != 2 && config_.rate != 3)
        throw std::invalid_argument("a Qantor card answers at 212 or 424 kbit/s");
    if (config_.systems.empty() || config_.systems.size() > kMaxSystems)
        throw std::invalid_argument("a Qantor card has 1 to 16 systems");
    for (const QantorSystem& system : config_.systems)
    {
        auto& memories = memory_.emplace_back();
        for (const QantorService& service : system.services)
            memories.push_back({service, std::vector<QantorBlock>(service.blocks, QantorBlock{})});
    }
    for (uint8_t byte : config_.idm)
        slotState_ = slotState_ * 31 + byte;
    slotState_ |= 1;
    listenRate_ = config_.rate;
    answerRate_ = config_.rate;
}

std::optional<QantorReply> QantorCard::Respond(std::span<const uint8_t> frame)
{
    auto lock = Lock();
    return RespondLocked(frame);
}

void QantorCard::InjectQantorFault(QantorFault fault, unsigned frames)
{
    auto lock = Lock();
    faults_.emplace_back(fault, frames);
}

void QantorCard::ClearQantorFaults()
{
    auto lock = Lock();
    faults_.clear();
}

void QantorCard::SetPollSlot(std::optional<uint8_t> slot)
{
    auto lock = Lock();
    fixedSlot_ = slot;
}

Idm QantorCard::SystemIdm(size_t system) const
{
    Idm idm = config_.idm;
    idm[0] = static_cast<uint8_t>((system & 0x0F) << 4 | (idm[0] & 0x0F));
    return idm;
}

uint8_t QantorCard::Mode() const
{
    auto lock = Lock();
    return mode_;
}

void QantorCard::SetMode(uint8_t mode)
{
    auto lock = Lock();
    mode_ = mode;
}

uint8_t QantorCard::NodeCodeSize() const
{
    auto lock = Lock();
    return nodeCodeSize_;
}

std::optional<uint8_t> QantorCard::LastPollSlot() const
{
    auto lock = Lock();
    return lastSlot_;
}

std::optional<uint8_t> QantorCard::LastOptionExtra() const
{
    auto lock = Lock();
    return lastExtra_;
}

QantorBlock& QantorCard::BlockAt(uint32_t serviceCode, uint16_t block, size_t system)
{
    for (Memory& memory : memory_.at(system))
        if (memory.service.code == serviceCode)
            return memory.blocks.at(block);
    throw std::out_of_range("no such service");
}

QantorBlock QantorCard::Block(uint32_t serviceCode, uint16_t block, size_t system) const
{
    auto lock = Lock();
    // The lookup does not change the card; only SetBlock writes through the reference.
    return const_cast<QantorCard*>(this)->BlockAt(serviceCode, block, system);
}

std::vector<std::vector<uint16_t>> QantorCard::Writes() const
{
    auto lock = Lock();
    return writes_;
}

void QantorCard::SetBlock(uint32_t serviceCode, uint16_t block, const QantorBlock& data, size_t system)
{
    auto lock = Lock();
    BlockAt(serviceCode, block, system) = data;
}

bool QantorCard::ListensAt(uint8_t rate) const
{
    return rate == config_.rate || (config_.offers424 && rate == 3);
}

uint8_t QantorCard::AnswersAt(uint8_t heardRate) const
{
    // The card answers at the rate it was spoken to.
    return heardRate;
}

std::optional<CardAnswer> QantorCard::Receive(const AirFrame& frame)
{
    if (!frame.CrcOk())
        return std::nullopt;
    std::optional<QantorReply> reply = RespondLocked(frame.Payload());
    if (!reply)
        return std::nullopt;
    CardAnswer answer;
    answer.bytes = std::move(reply->frame);
    answer.processingTime = reply->delay;
    return answer;
}

void QantorCard::Reset()
{
    // Power-up: the base class put the rates back to 106 kbit/s, where this technology does not exist.
    listenRate_ = config_.rate;
    answerRate_ = config_.rate;
    mode_ = 0;
    nodeCodeSize_ = 2;
}

std::optional<QantorReply> QantorCard::RespondLocked(std::span<const uint8_t> frame)
{
    if (frame.size() < 2 || frame[0] != frame.size())
        return std::nullopt;
    std::optional<QantorReply> reply = Answer(frame);
    if (reply)
        ApplyFault(*reply, frame[1]);
    return reply;
}

std::optional<QantorReply> QantorCard::Answer(std::span<const uint8_t> frame)
{
    if (frame[1] == kQantorPolling)
        return Polling(frame);
    if (frame[1] == kQantorApdu)
        return Apdu(frame);
    const std::optional<size_t> system = Addressed(frame);
    if (!system)
        return Other(frame);
    // The card leaves an authentication when it is addressed in another of its systems.
    if (*system != authenticatedSystem_)
        mode_ = kQantorModeIdle;
    switch (frame[1])
    {
        case kQantorRequestResponse: {
            if (frame.size() != kHeadSize)
                return std::nullopt;
            Bytes out = Head(frame[1], *system);
            out.push_back(mode_);
            return Finish(std::move(out), ResponseTime(kKindSimple, 0));
        }
        case kQantorRequestSystemCode: {
            if (frame.size() != kHeadSize)
                return std::nullopt;
            Bytes out = Head(frame[1], *system);
            out.push_back(static_cast<uint8_t>(config_.systems.size()));
            for (const QantorSystem& each : config_.systems)
            {
                out.push_back(static_cast<uint8_t>(each.code >> 8));
                out.push_back(static_cast<uint8_t>(each.code));
            }
            return Finish(std::move(out), ResponseTime(kKindSimple, 0));
        }
        case kQantorRequestService: return RequestService(*system, frame);
        case kQantorRead: return ReadOrWrite(*system, frame, false);
        case kQantorWrite: return ReadOrWrite(*system, frame, true);
        case kQantorSearchServiceCode: return SearchServiceCode(*system, frame);
        case kQantorSetOption: return SetOption(*system, frame);
        case kQantorAuthenticate1: return Authenticate1(*system, frame);
        case kQantorAuthenticate2: return Authenticate2(*system, frame);
        default: return Other(frame);
    }
}

std::optional<QantorReply> QantorCard::Polling(std::span<const uint8_t> frame)
{
    if (frame.size() != kPollingSize)
        return std::nullopt;
    const auto asked = static_cast<uint16_t>(frame[2] << 8 | frame[3]);
    const uint8_t requestCode = frame[4];
    const uint8_t lastSlot = frame[5];
    const auto found =
        std::ranges::find_if(config_.systems, [asked](const QantorSystem& each) { return Matches(asked, each.code); });
    if (found == config_.systems.end())
        return std::nullopt;
    const auto system = static_cast<size_t>(found - config_.systems.begin());
    uint8_t slot = 0;
    if (fixedSlot_)
        slot = std::min(*fixedSlot_, lastSlot);
    else
    {
        slotState_ ^= slotState_ << 13;
        slotState_ ^= slotState_ >> 17;
        slotState_ ^= slotState_ << 5;
        slot = static_cast<uint8_t>(slotState_ % (static_cast<unsigned>(lastSlot) + 1));
    }
    // Polling ends any authentication.
    mode_ = 0;
    lastSlot_ = slot;

    Bytes out = Head(kQantorPolling, system);
    out.insert(out.end(), config_.pmm.begin(), config_.pmm.end());
    if (requestCode == kRequestSystemCode)
    {
        out.push_back(static_cast<uint8_t>(found->code >> 8));
        out.push_back(static_cast<uint8_t>(found->code));
    }
    else if (requestCode == kRequestPerformance)
    {
        out.push_back(0x00);
        out.push_back(config_.offers424 ? kPerformanceAutomatic | kPerformance212 | kPerformance424 : kPerformance212);
    }
    // Request code 0, and codes the card does not know, bring no request data.
    QantorReply reply = Finish(std::move(out), kQantorFirstSlot + slot * kQantorSlotTime);
    reply.slot = slot;
    return reply;
}

std::optional<QantorReply> QantorCard::RequestService(size_t system, std::span<const uint8_t> frame)
{
    if (frame.size() <= kHeadSize)
        return std::nullopt;
    const size_t count = frame[kHeadSize];
    const size_t size = nodeCodeSize_;
    if (count == 0 || count > kQantorMaxRequestNodes || frame.size() != kHeadSize + 1 + count * size)
        return std::nullopt;
    Bytes out = Head(frame[1], system);
    out.push_back(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t code = NodeCode(frame.subspan(kHeadSize + 1 + i * size), size);
        uint16_t version = 0xFFFF;
        if (code == kRootArea)
            version = 0;
        else if (const Memory* memory = FindService(system, code))
            version = memory->service.keyVersion;
        out.push_back(static_cast<uint8_t>(version));
        out.push_back(static_cast<uint8_t>(version >> 8));
    }
    return Finish(std::move(out), ResponseTime(kKindService, static_cast<unsigned>(count)));
}

std::optional<QantorReply> QantorCard::ReadOrWrite(size_t system, std::span<const uint8_t> frame, bool write)
{
    if (frame.size() <= kHeadSize)
        return std::nullopt;
    const unsigned kind = write ? kKindWrite : kKindRead;
    auto refuse = [&](uint8_t flag1, uint8_t flag2, unsigned n) {
        Bytes out = Head(frame[1], system);
        out.push_back(flag1);
        out.push_back(flag2);
        return Finish(std::move(out), ResponseTime(kind, n));
    };

    size_t at = kHeadSize;
    const size_t services = frame[at++];
    if (services == 0 || services > kQantorMaxServices)
        return refuse(kQantorWholeFrame, kQantorServiceCount, 1);
    const size_t size = nodeCodeSize_;
    if (frame.size() < at + services * size + 1)
        return std::nullopt;
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < services; ++i, at += size)
        codes.push_back(NodeCode(frame.subspan(at), size));
    const size_t blocks = frame[at++];
    if (blocks == 0 || blocks > (write ? kQantorMaxWriteBlocks : kQantorMaxReadBlocks))
        return refuse(kQantorWholeFrame, kQantorBlockCount, 1);
    std::vector<Parsed> elements;
    for (size_t i = 0; i < blocks; ++i)
    {
        if (at >= frame.size())
            return std::nullopt;
        const uint8_t first = frame[at];
        const size_t length = (first & 0x80) != 0 ? 2 : 3;
        if (at + length > frame.size())
            return std::nullopt;
        Parsed element;
        element.serviceIndex = first & 0x0F;
        element.accessMode = (first >> 4) & 0x07;
        element.block = length == 2 ? frame[at + 1] : static_cast<uint16_t>(frame[at + 1] | frame[at + 2] << 8);
        elements.push_back(element);
        at += length;
    }
    if (frame.size() - at != (write ? blocks * sizeof(QantorBlock) : 0))
        return std::nullopt;
    const auto n = static_cast<unsigned>(blocks);

    std::vector<Memory*> targets;
    for (size_t i = 0; i < elements.size(); ++i)
    {
        const Parsed& element = elements[i];
        const auto number = static_cast<uint8_t>(i + 1);
        if (element.serviceIndex >= services)
            return refuse(number, kQantorServiceIndex, n);
        if (element.accessMode != 0)
            return refuse(number, kQantorAccessMode, n);
        Memory* memory = FindService(system, codes[element.serviceIndex]);
        if (memory == nullptr)
            return refuse(number, kQantorUnknownService, n);
        if (memory->service.access == QantorAccess::KeyRequired)
            return refuse(number, kQantorNeedsKey, n);
        if (write && memory->service.access == QantorAccess::ReadOnly &&
            codes[element.serviceIndex] != memory->service.writeCode)
            return refuse(number, kQantorReadOnly, n);
        if (element.block >= memory->blocks.size())
            return refuse(number, kQantorBlockNumber, n);
        targets.push_back(memory);
    }

    Bytes out = Head(frame[1], system);
    out.push_back(0x00);
    out.push_back(0x00);
    if (write)
    {
        // Checked in full before the first block changes: a refused write leaves the memory as it was.
        writes_.emplace_back();
        for (size_t i = 0; i < elements.size(); ++i)
        {
            writes_.back().push_back(static_cast<uint16_t>(elements[i].block));
            const auto data = frame.subspan(at + i * sizeof(QantorBlock), sizeof(QantorBlock));
            std::ranges::copy(data, targets[i]->blocks[elements[i].block].begin());
        }
    }
    else
    {
        out.push_back(static_cast<uint8_t>(blocks));
        for (size_t i = 0; i < elements.size(); ++i)
        {
            const QantorBlock& data = targets[i]->blocks[elements[i].block];
            out.insert(out.end(), data.begin(), data.end());
        }
    }
    return Finish(std::move(out), ResponseTime(kind, n));
}

std::optional<QantorReply> QantorCard::SearchServiceCode(size_t system, std::span<const uint8_t> frame)
{
    if (frame.size() != kHeadSize + 2)
        return std::nullopt;
    const auto index = static_cast<size_t>(frame[kHeadSize] | frame[kHeadSize + 1] << 8);
    const size_t size = nodeCodeSize_;
    Bytes out = Head(frame[1], system);
    const auto& memories = memory_[system];
    if (index == 0)
    {
        // The root area: its code and its end code.
        PutNodeCode(out, kRootArea, size);
        PutNodeCode(out, size == 2 ? 0xFFFEu : 0xFFFFFFFEu, size);
    }
    else if (index <= memories.size())
        PutNodeCode(out, memories[index - 1].service.code, size);
    else
    {
        out.push_back(0xFF);
        out.push_back(0xFF);
    }
    return Finish(std::move(out), ResponseTime(kKindService, 1));
}

std::optional<QantorReply> QantorCard::SetOption(size_t system, std::span<const uint8_t> frame)
{
    if (frame.size() != kSetOptionSize)
        return std::nullopt;
    const std::span<const uint8_t> parameters = frame.subspan(kHeadSize);
    Bytes out = Head(frame[1], system);
    const bool reservedClear = parameters[0] == 0 && parameters[1] == 0 && parameters[2] == 0 && parameters[3] == 0 &&
                               parameters[6] == 0 && parameters[7] == 0;
    const uint8_t sizeChoice = parameters[5];
    if (!reservedClear || sizeChoice > 1)
    {
        out.push_back(kQantorWholeFrame);
        out.push_back(kQantorBadParameter);
    }
    else
    {
        lastExtra_ = parameters[4];
        nodeCodeSize_ = sizeChoice == 1 ? 4 : 2;
        out.push_back(0x00);
        out.push_back(0x00);
    }
    return Finish(std::move(out), ResponseTime(kKindSimple, 0));
}

std::optional<QantorReply> QantorCard::Authenticate1(size_t system, std::span<const uint8_t> frame)
{
    // Area count and codes, service count and codes, the reader's 8-byte challenge.
    const size_t size = nodeCodeSize_;
    size_t at = kHeadSize;
    for (int list = 0; list < 2; ++list)
    {
        if (at >= frame.size() || frame[at] == 0)
            return std::nullopt;
        at += 1 + frame[at] * size;
    }
    if (frame.size() != at + kAuthenticateValue)
        return std::nullopt;
    mode_ = kQantorModeAuthenticated1;
    authenticatedSystem_ = system;
    // The card's answer to the challenge and its own challenge; without a cipher any values do.
    Bytes out = Head(frame[1], system);
    for (size_t i = 0; i < kAuthenticateValue; ++i)
        out.push_back(static_cast<uint8_t>(frame[at + i] ^ 0xFF));
    for (size_t i = 0; i < kAuthenticateValue; ++i)
        out.push_back(static_cast<uint8_t>(0xA0 + i));
    return Finish(std::move(out), ResponseTime(kKindAuthenticate, 0));
}

std::optional<QantorReply> QantorCard::Authenticate2(size_t system, std::span<const uint8_t> frame)
{
    if (frame.size() != kHeadSize + kAuthenticateValue || mode_ != kQantorModeAuthenticated1)
        return std::nullopt;
    mode_ = kQantorModeAuthenticated2;
    // 24 bytes behind the answer code: the IDm and the transaction values of the session.
    Bytes out = Head(frame[1], system);
    for (size_t i = 0; i < 2 * kAuthenticateValue; ++i)
        out.push_back(static_cast<uint8_t>(frame[kHeadSize + i % kAuthenticateValue] + i));
    return Finish(std::move(out), ResponseTime(kKindAuthenticate, 0));
}

std::optional<QantorReply> QantorCard::Apdu(std::span<const uint8_t> frame)
{
    // LEN, C2, a reserved byte, the IDm, the APDU.
    constexpr size_t kApduHead = 3 + 8;
    if (!config_.application || frame.size() < kApduHead)
        return std::nullopt;
    Bytes addressed(frame.begin(), frame.end());
    addressed.erase(addressed.begin() + 2);
    const std::optional<size_t> system = Addressed(addressed);
    if (!system)
        return std::nullopt;
    Bytes out = {0, static_cast<uint8_t>(kQantorApdu + 1), 0x00};
    const Idm idm = SystemIdm(*system);
    out.insert(out.end(), idm.begin(), idm.end());
    if (frame.size() > kApduHead)
    {
        const Bytes answer = config_.application->Process(frame.subspan(kApduHead));
        if (answer.size() > kMaxFrame - kApduHead)
            return std::nullopt;
        out.insert(out.end(), answer.begin(), answer.end());
    }
    return Finish(std::move(out), ResponseTime(kKindRead, 1));
}

std::optional<QantorReply> QantorCard::Other(std::span<const uint8_t> frame)
{
    static_cast<void>(frame);
    return std::nullopt;
}

std::optional<size_t> QantorCard::Addressed(std::span<const uint8_t> frame) const
{
    if (frame.size() < kHeadSize)
        return std::nullopt;
    const std::span<const uint8_t> idm = frame.subspan(kIdmOffset, config_.idm.size());
    if ((idm[0] & 0x0F) != (config_.idm[0] & 0x0F) || !std::equal(idm.begin() + 1, idm.end(), config_.idm.begin() + 1))
        return std::nullopt;
    const size_t system = idm[0] >> 4;
    if (system >= config_.systems.size())
        return std::nullopt;
    return system;
}

QantorCard::Memory* QantorCard::FindService(size_t system, uint32_t code)
{
    for (Memory& memory : memory_[system])
        if (memory.service.code == code || (memory.service.writeCode != 0 && memory.service.writeCode == code))
            return &memory;
    return nullptr;
}

Bytes QantorCard::Head(uint8_t command, size_t system) const
{
    Bytes out = {0, static_cast<uint8_t>(command + 1)};
    const Idm idm = SystemIdm(system);
    out.insert(out.end(), idm.begin(), idm.end());
    return out;
}

int64_t QantorCard::AnnouncedTime(unsigned kind, unsigned n) const
{
    const uint8_t parameter = config_.pmm[kind + 2] == 0 ? 0xFF : config_.pmm[kind + 2];
    const unsigned a = parameter & 0x07;
    const unsigned b = (parameter >> 3) & 0x07;
    const unsigned e = parameter >> 6;
    const int64_t units = static_cast<int64_t>(((b + 1) * n + a + 1) << (2 * e));
    return units * kResponseUnit;
}

int64_t QantorCard::ResponseTime(unsigned kind, unsigned n) const
{
    // The card keeps well inside what it announces: half the time, unless it is to be late.
    if (!faults_.empty() && faults_.front().first == QantorFault::Late)
        return 2 * AnnouncedTime(kind, n) + kLateMargin;
    return AnnouncedTime(kind, n) / 2;
}

QantorReply QantorCard::Finish(Bytes frame, int64_t delay) const
{
    frame[0] = static_cast<uint8_t>(std::min(frame.size(), kMaxFrame));
    return {std::move(frame), delay, 0};
}

void QantorCard::ApplyFault(QantorReply& reply, uint8_t command)
{
    if (faults_.empty())
        return;
    // A late answer has its time already; an extra block needs a read that brought blocks.
    constexpr size_t kReadData = kHeadSize + 3;
    if (faults_.front().first == QantorFault::ExtraBlock &&
        (command != kQantorRead || reply.frame.size() < kReadData + sizeof(QantorBlock) ||
         reply.frame.size() + sizeof(QantorBlock) > kMaxFrame))
        return;
    const QantorFault fault = faults_.front().first;
    if (faults_.front().second != 0 && --faults_.front().second == 0)
        faults_.erase(faults_.begin());
    Bytes& frame = reply.frame;
    switch (fault)
    {
        case QantorFault::WrongIdm: frame[kIdmOffset + 7] ^= 0xFF; break;
        case QantorFault::WrongCode: frame[1] = static_cast<uint8_t>(frame[1] + 2); break;
        case QantorFault::WrongLength:
            if (frame.size() == kMaxFrame)
                frame.pop_back();
            else
                frame.push_back(0x00);
            frame[0] = static_cast<uint8_t>(frame.size());
            break;
        case QantorFault::LenMismatch: frame[0] = static_cast<uint8_t>(frame.size() + 1); break;
        case QantorFault::ExtraBlock: {
            const Bytes last(frame.end() - sizeof(QantorBlock), frame.end());
            frame.insert(frame.end(), last.begin(), last.end());
            ++frame[kHeadSize + 2];
            frame[0] = static_cast<uint8_t>(frame.size());
            break;
        }
        case QantorFault::Late: break;
    }
}

} // namespace sim::rf

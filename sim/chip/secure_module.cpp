#include "sim/chip/secure_module.h"

#include <algorithm>
#include <mutex>

namespace sim
{
namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTransportHead[] = {0xA0, 0xDA, 0x02, 0x63, 0x00};
constexpr size_t kTransportOverhead = 15; // head, length, relay header, closing 00 00
constexpr size_t kRelayHeaderSize = 6;
constexpr uint8_t kKindCommand = 0x01;
constexpr uint8_t kKindCard = 0x14;

// Operations of the slot.
constexpr uint8_t kOpPowerOn = 0;
constexpr uint8_t kOpParameter = 1;
constexpr uint8_t kOpAnswerToReset = 2;
constexpr uint8_t kOpPps = 3;
constexpr uint8_t kOpIfsd = 4;

// ISO-DEP frames: flags of a card-frame request (CRC both ways, parity both ways on Type A).
constexpr uint16_t kFlagsTypeA = 0x06C0;
constexpr uint16_t kFlagsTypeB = 0x0600;
constexpr uint8_t kKindTypeA = 2;
constexpr uint8_t kKindTypeB = 3;
constexpr uint32_t kFrameMarginUs = 5000;
constexpr int kRetries = 2;
constexpr size_t kMaxInformation = 250; // what the chip carries in one card frame, with room to spare

struct Item
{
    uint8_t tag = 0;
    std::span<const uint8_t> value;
    size_t total = 0;
};

// BER length: one byte below 0x80, else 81 to 84 and the value.
std::optional<Item> ReadItem(std::span<const uint8_t> data)
{
    if (data.size() < 2)
        return std::nullopt;
    size_t length = data[1];
    size_t head = 2;
    if (length > 0x80)
    {
        const size_t bytes = length - 0x80;
        if (bytes > 4 || data.size() < 2 + bytes)
            return std::nullopt;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = length << 8 | data[2 + i];
        head += bytes;
    }
    else if (length == 0x80)
        return std::nullopt;
    if (data.size() - head < length)
        return std::nullopt;
    return Item{data[0], data.subspan(head, length), head + length};
}

void PutLength(Bytes& out, size_t length)
{
    if (length < 0x80)
        out.push_back(uint8_t(length));
    else if (length < 0x100)
        out.insert(out.end(), {0x81, uint8_t(length)});
    else
        out.insert(out.end(), {0x82, uint8_t(length >> 8), uint8_t(length)});
}

Bytes Tlv(uint8_t tag, std::span<const uint8_t> value)
{
    Bytes out{tag};
    PutLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Reply(uint8_t kind, bool pending, const Bytes& payload, uint16_t statusWord = 0x9000)
{
    Bytes out{0x00, kind, uint8_t(pending ? 1 : 0), 0x00, 0x00, 0x00};
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), {uint8_t(statusWord >> 8), uint8_t(statusWord)});
    return out;
}

Bytes Final(const Bytes& answer)
{
    return Reply(kKindCommand, false, Tlv(0xBD, answer));
}

Bytes ErrorAnswer(uint8_t code)
{
    return Reply(kKindCommand, false, Bytes{0xBE, 0x03, 0x80, 0x01, code});
}

Bytes Answer(const Bytes& value)
{
    return Final(Tlv(0x8A, value));
}

size_t FscOf(uint8_t fsci)
{
    static constexpr size_t kFsc[] = {16, 24, 32, 40, 48, 64, 96, 128, 256};
    return kFsc[std::min<size_t>(fsci, 8)];
}

} // namespace

std::vector<uint8_t> DefaultSamAnswerToReset()
{
    return {0x3B, 0xDF, 0x96, 0x00, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x83, 0x00,
            0x31, 0xC0, 0x64, 0x1A, 0x18, 0x01, 0x00, 0x0F, 0x90, 0x00, 0xE7};
}

std::vector<uint8_t> BlankSamAnswerToReset()
{
    return {0x3B, 0x9F, 0x11, 0x80, 0x31, 0xFE, 0x45, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD1};
}

SamRequest SamRequest::FieldOff()
{
    return {kKindCard, {0xA1, 0x02, 0x82, 0x00}};
}

SamRequest SamRequest::Control(uint8_t tag)
{
    return {kKindCommand, {0xA5, 0x02, tag, 0x00}};
}

SamRequest SamRequest::CardFrame(std::span<const uint8_t> frame, std::span<const uint8_t> items)
{
    Bytes inner = Tlv(0x80, frame);
    inner.insert(inner.end(), items.begin(), items.end());
    return {kKindCard, Tlv(0xA1, Tlv(0xA1, inner))};
}

SecureModule::SecureModule(SamConfig config) : config_(std::move(config)) {}

void SecureModule::SetFault(SamFault fault, uint8_t code)
{
    std::lock_guard lock(mutex_);
    fault_ = fault;
    faultCode_ = code;
}

void SecureModule::Ask(SamRequest request)
{
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(request));
}

SamReply SecureModule::Operation(uint8_t operation, std::span<const uint8_t> data)
{
    std::lock_guard lock(mutex_);
    Bytes seen{operation};
    seen.insert(seen.end(), data.begin(), data.end());
    operations_.push_back(seen);
    switch (operation)
    {
        case kOpPowerOn:
            powered_ = true;
            // The reset it asked for itself: it goes on with the command that asked, and waits for the answer.
            if (restartAsked_)
            {
                restartAsked_ = false;
                return {};
            }
            // Any other reset forgets every session it had, the card it was told of included.
            awaiting_ = 0;
            inPrelude_ = false;
            job_.reset();
            apdu_.clear();
            pendingAnswer_.clear();
            card_.reset();
            return {};
        case kOpParameter: return {};
        case kOpAnswerToReset:
            if (!powered_)
                return {kSamStatusNoAnswerToReset, {}};
            return {0, config_.answerToReset};
        case kOpPps: return {0, Bytes(data.begin(), data.end())};
        case kOpIfsd: return {0, Bytes(data.begin(), data.begin() + std::min<size_t>(data.size(), 1))};
        default: return {kSamStatusRefused, {}};
    }
}

SamReply SecureModule::Exchange(std::span<const uint8_t> data)
{
    std::lock_guard lock(mutex_);
    transports_.emplace_back(data.begin(), data.end());
    if (!powered_)
        return {kSamStatusRefused, {}};
    switch (fault_)
    {
        case SamFault::Silent: return {kSamStatusSilent, {}};
        case SamFault::ShortReply: return {0, {0x00, 0x01, 0x00, 0x90, 0x00}};
        case SamFault::TransportOnce: fault_ = SamFault::None; return {kSamStatusRefused, {}};
        default: break;
    }
    return {0, Serve(data)};
}

std::optional<SecureModule::CardRecord> SecureModule::Card() const
{
    std::lock_guard lock(mutex_);
    return card_;
}

std::vector<std::vector<uint8_t>> SecureModule::Operations() const
{
    std::lock_guard lock(mutex_);
    return operations_;
}

std::vector<std::vector<uint8_t>> SecureModule::Commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::vector<uint8_t>> SecureModule::Answers() const
{
    std::lock_guard lock(mutex_);
    return answers_;
}

std::vector<std::vector<uint8_t>> SecureModule::Transports() const
{
    std::lock_guard lock(mutex_);
    return transports_;
}

std::vector<size_t> SecureModule::ApduChunks() const
{
    std::lock_guard lock(mutex_);
    return chunks_;
}

size_t SecureModule::PresenceQueries() const
{
    std::lock_guard lock(mutex_);
    return presenceQueries_;
}

std::vector<uint8_t> SecureModule::Serve(std::span<const uint8_t> transport)
{
    const Bytes refused = Reply(0, false, {}, 0x6A86);
    if (transport.size() < kTransportOverhead ||
        !std::equal(std::begin(kTransportHead), std::end(kTransportHead), transport.begin()))
        return refused;
    const size_t length = size_t(transport[5]) << 8 | transport[6];
    if (length < kRelayHeaderSize || transport.size() != length + 9)
        return refused;
    const uint8_t kind = transport[7];
    const std::span<const uint8_t> payload = transport.subspan(13, length - kRelayHeaderSize);
    const std::optional<Item> item = ReadItem(payload);
    if (!item)
        return refused;
    if (kind == kKindCommand && item->tag == 0xA0)
    {
        // A new command ends whatever the reader gave up on.
        awaiting_ = 0;
        job_.reset();
        return StartCommand(item->value);
    }
    if (awaiting_ == 0 || kind != awaiting_ || item->tag != 0xBD)
        return refused;
    answers_.emplace_back(item->value.begin(), item->value.end());
    awaiting_ = 0;
    return Continue(item->value);
}

std::vector<uint8_t> SecureModule::Request(uint8_t kind, Bytes payload)
{
    awaiting_ = kind;
    restartAsked_ = kind == kKindCommand && payload.size() == 4 && (payload[2] == 0x82 || payload[2] == 0x85);
    return Reply(kind, true, payload);
}

std::vector<uint8_t> SecureModule::StartCommand(std::span<const uint8_t> command)
{
    commands_.emplace_back(command.begin(), command.end());
    command_.assign(command.begin(), command.end());
    if (fault_ == SamFault::ErrorAnswer)
        return ErrorAnswer(faultCode_);
    if (asked_.empty())
        return RunCommand();
    inPrelude_ = true;
    SamRequest next = std::move(asked_.front());
    asked_.pop_front();
    return Request(next.kind, std::move(next.payload));
}

std::vector<uint8_t> SecureModule::Continue(std::span<const uint8_t> answer)
{
    if (inPrelude_)
    {
        if (!asked_.empty())
        {
            SamRequest next = std::move(asked_.front());
            asked_.pop_front();
            return Request(next.kind, std::move(next.payload));
        }
        inPrelude_ = false;
        return RunCommand();
    }
    if (!job_)
        return ErrorAnswer(0);
    // A0 L A0 L, then the card's answer (80), its status (81) and the valid bits of its last byte (82).
    std::optional<Bytes> cardAnswer;
    const std::optional<Item> outer = ReadItem(answer);
    const std::optional<Item> inner = outer && outer->tag == 0xA0 ? ReadItem(outer->value) : std::nullopt;
    if (inner && inner->tag == 0xA0)
    {
        std::optional<Bytes> data;
        uint16_t status = 0xFFFF;
        for (std::span<const uint8_t> rest = inner->value; !rest.empty();)
        {
            const std::optional<Item> field = ReadItem(rest);
            if (!field)
                break;
            if (field->tag == 0x80)
                data = Bytes(field->value.begin(), field->value.end());
            if (field->tag == 0x81 && field->value.size() == 2)
                status = uint16_t(field->value[0] << 8 | field->value[1]);
            rest = rest.subspan(field->total);
        }
        if (status == 0 && data && !data->empty())
            cardAnswer = data;
    }
    return StepIsoDep(cardAnswer);
}

std::vector<uint8_t> SecureModule::RunCommand()
{
    const std::optional<Item> command = ReadItem(command_);
    if (!command)
        return ErrorAnswer(0);
    switch (command->tag)
    {
        case 0x82: {
            const Bytes version = {uint8_t(config_.version >> 8), uint8_t(config_.version)};
            if (config_.versionOnly)
                return Answer(version);
            return Answer(Cat({Tlv(0x80, version), Tlv(0x81, config_.identifier)}));
        }
        case 0x92: ++presenceQueries_; return CheckPresence();
        case 0xAD: LearnCard(command->value, command->total); return Answer({});
        case 0xA5: {
            const std::optional<Item> inner = ReadItem(command->value);
            if (inner && inner->tag == 0x83)
            {
                const Bytes data(inner->value.begin(), inner->value.end());
                return Answer(config_.dataAnswer ? config_.dataAnswer(data) : Bytes{0x90, 0x00});
            }
            if (inner && inner->tag == 0xA4)
                return CardApdu(inner->value);
            return ErrorAnswer(kSamErrorNotSupported);
        }
        default: return ErrorAnswer(kSamErrorNotSupported);
    }
}

void SecureModule::LearnCard(std::span<const uint8_t> record, size_t length)
{
    CardRecord card;
    card.recordLength = length;
    const std::optional<Item> items = ReadItem(record);
    for (std::span<const uint8_t> rest = items ? items->value : std::span<const uint8_t>{}; !rest.empty();)
    {
        const std::optional<Item> field = ReadItem(rest);
        if (!field)
            break;
        const std::span<const uint8_t> v = field->value;
        switch (field->tag)
        {
            case 0x80: card.kind = v.size() == 2 ? v[1] : 0; break;
            case 0x81: card.identifier.assign(v.begin(), v.end()); break;
            case 0x82: card.protocol.assign(v.begin(), v.end()); break;
            case 0x83: card.sak = v.empty() ? 0 : v[0]; break;
            case 0x84: card.cid = v.empty() ? 0 : v[0]; break;
            case 0x85: card.fwi = v.empty() ? 0 : v[0]; break;
            case 0x88: card.fsd = v.size() == 2 ? uint16_t(v[0] << 8 | v[1]) : 0; break;
            default: break;
        }
        rest = rest.subspan(field->total);
    }
    card_ = card;
    blockNumber_ = 0;
}

std::vector<uint8_t> SecureModule::CheckPresence()
{
    const bool isoDep = card_ && (card_->kind == kKindTypeB || (card_->kind == kKindTypeA && !card_->protocol.empty()));
    if (!isoDep)
        return Answer({config_.presenceOfOtherCards});
    job_ = Job{.presence = true};
    return StepIsoDep(std::nullopt);
}

std::vector<uint8_t> SecureModule::CardApdu(std::span<const uint8_t> value)
{
    std::span<const uint8_t> chunk;
    uint8_t more = 0;
    for (std::span<const uint8_t> rest = value; !rest.empty();)
    {
        const std::optional<Item> field = ReadItem(rest);
        if (!field)
            return ErrorAnswer(0);
        if (field->tag == 0x80)
            chunk = field->value;
        if (field->tag == 0x81 && field->value.size() == 1)
            more = field->value[0];
        rest = rest.subspan(field->total);
    }
    chunks_.push_back(chunk.size());
    if (chunk.empty() && more != 0)
        return NextAnswerPiece();
    apdu_.insert(apdu_.end(), chunk.begin(), chunk.end());
    if (more != 0)
        return Answer({0x82, 0x00});
    const bool isoDep = card_ && (card_->kind == kKindTypeB || (card_->kind == kKindTypeA && !card_->protocol.empty()));
    if (!isoDep)
    {
        apdu_.clear();
        return FinishCardApdu(true);
    }
    job_ = Job{.toSend = std::move(apdu_)};
    apdu_.clear();
    return StepIsoDep(std::nullopt);
}

std::vector<uint8_t> SecureModule::FinishCardApdu(bool failed)
{
    job_.reset();
    if (failed)
        return Answer({0xA1, 0x02, 0x00, kSamErrorCardFailed});
    return NextAnswerPiece();
}

std::vector<uint8_t> SecureModule::NextAnswerPiece()
{
    const size_t piece = std::min(pendingAnswer_.size(), config_.answerPiece);
    const bool more = piece < pendingAnswer_.size();
    const Bytes data(pendingAnswer_.begin(), pendingAnswer_.begin() + piece);
    pendingAnswer_.erase(pendingAnswer_.begin(), pendingAnswer_.begin() + piece);
    return Answer(Tlv(0xA0, Cat({Tlv(0x80, data), Bytes{0x81, 0x01, uint8_t(more ? 1 : 0)}})));
}

// One frame to the card, with the card's CID when it has one, CRC and the frame waiting time.
std::vector<uint8_t> SecureModule::SendBlock(Bytes block)
{
    const bool typeA = card_->kind == kKindTypeA;
    const uint8_t cid = card_->cid.value_or(0);
    if ((cid & 0x80) != 0)
    {
        block[0] |= 0x08;
        block.insert(block.begin() + 1, uint8_t(cid & 0x0F));
    }
    const uint32_t timeoutUs = (302u << std::min<uint8_t>(card_->fwi.value_or(4), 14)) + kFrameMarginUs;
    const uint16_t flags = typeA ? kFlagsTypeA : kFlagsTypeB;
    const Bytes items = {0x81,
                         0x02,
                         0x00,
                         0x01,
                         0x82,
                         0x04,
                         uint8_t(timeoutUs >> 24),
                         uint8_t(timeoutUs >> 16),
                         uint8_t(timeoutUs >> 8),
                         uint8_t(timeoutUs),
                         0x85,
                         0x03,
                         uint8_t(flags >> 8),
                         uint8_t(flags),
                         0x08};
    SamRequest request = SamRequest::CardFrame(block, items);
    return Request(request.kind, std::move(request.payload));
}

std::vector<uint8_t> SecureModule::StepIsoDep(const std::optional<Bytes>& cardAnswer)
{
    Job& job = *job_;
    if (job.presence)
    {
        if (job.sent == 0)
        {
            job.sent = 1;
            return SendBlock({uint8_t(0xB2 | blockNumber_)});
        }
        job_.reset();
        const bool acknowledged = cardAnswer && ((*cardAnswer)[0] & 0xF6) == 0xA2;
        return Answer({uint8_t(acknowledged ? 2 : 1)});
    }
    const size_t fsc = card_->kind == kKindTypeA
                           ? (card_->protocol.size() >= 2 ? FscOf(card_->protocol[1] & 0x0F) : 32)
                           : (card_->protocol.size() >= 11 ? FscOf(card_->protocol[10] >> 4) : 32);
    const size_t maxInformation = std::min(fsc - 3 - ((card_->cid.value_or(0) & 0x80) ? 1 : 0), kMaxInformation);
    const auto nextIBlock = [&] {
        job.lastPiece = std::min(maxInformation, job.toSend.size() - job.sent);
        const bool chaining = job.sent + job.lastPiece < job.toSend.size();
        Bytes block{uint8_t(0x02 | blockNumber_ | (chaining ? 0x10 : 0))};
        block.insert(block.end(), job.toSend.begin() + job.sent, job.toSend.begin() + job.sent + job.lastPiece);
        return SendBlock(block);
    };
    if (job.sent == 0 && job.lastPiece == 0 && !cardAnswer)
        return nextIBlock();
    if (!cardAnswer)
    {
        if (++job.retries > kRetries)
            return FinishCardApdu(true);
        return SendBlock({uint8_t(0xB2 | blockNumber_)});
    }
    job.retries = 0;
    Bytes answer = *cardAnswer;
    const uint8_t pcb = answer[0];
    size_t informationAt = 1 + ((pcb & 0x08) ? 1 : 0);
    if ((pcb & 0xF7) == 0xF2 && answer.size() > informationAt)
        return SendBlock({0xF2, answer[informationAt]});
    if ((pcb & 0xE2) == 0x02)
    {
        // The card's I-block: all of our command went through.
        job.sent = job.toSend.size();
        if (answer.size() > informationAt)
            job.received.insert(job.received.end(), answer.begin() + long(informationAt), answer.end());
        blockNumber_ ^= 1;
        if (pcb & 0x10)
            return SendBlock({uint8_t(0xA2 | blockNumber_)});
        pendingAnswer_ = std::move(job.received);
        return FinishCardApdu(false);
    }
    if ((pcb & 0xF6) == 0xA2 && job.sent < job.toSend.size())
    {
        blockNumber_ ^= 1;
        job.sent += job.lastPiece;
        return nextIBlock();
    }
    return FinishCardApdu(true);
}

} // namespace sim

#include "sim/rf/vosk_peer.h"

#include <algorithm>

namespace sim::rf
{
namespace
{

constexpr size_t kMessageHead = 3;
constexpr size_t kLinkHead = 5;
constexpr size_t kProposeHead = 15;
constexpr size_t kProposeResponseSize = 14;
constexpr size_t kFarewellSize = 5;
constexpr size_t kPadding = 5;
constexpr uint8_t kNoAck = 1;
constexpr uint8_t kLengthByteExcess = 10;
// The peer answers a little after the frame it heard.
constexpr int64_t kPeerDelay = 10'000;

uint16_t Be16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

uint32_t Be32(std::span<const uint8_t> bytes, size_t at)
{
    return uint32_t{Be16(bytes, at)} << 16 | Be16(bytes, at + 2);
}

void PutBe16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void PutBe32(Bytes& out, uint32_t value)
{
    PutBe16(out, static_cast<uint16_t>(value >> 16));
    PutBe16(out, static_cast<uint16_t>(value));
}

uint16_t Le16(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

Bytes MessageHead(uint8_t kind, uint16_t sequence)
{
    Bytes message{kind};
    PutBe16(message, sequence);
    return message;
}

QantorConfig PeerCard(const VoskPeerConfig& config)
{
    QantorConfig card;
    card.idm = config.idm;
    card.pmm = {0x00, 0x00, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};
    card.systems = {{0xFFFF, {}}};
    card.rate = config.rate;
    card.offers424 = config.offers424;
    return card;
}

VoskInitiatorParameters ReadInitiatorRecord(std::span<const uint8_t> r)
{
    VoskInitiatorParameters p;
    p.packetNum = Be16(r, 0);
    p.packetSize = Be16(r, 2);
    p.tdb = Be32(r, 4);
    p.tdcc = r[8];
    p.rs = Be32(r, 9);
    p.tddc = r[13];
    p.tddb = r[14];
    p.ws = Be32(r, 15);
    p.tde = Be32(r, 19);
    p.tdf = Be32(r, 23);
    p.tdg = Be32(r, 27);
    p.tdh = Be32(r, 31);
    p.tdi = Be32(r, 35);
    return p;
}

Bytes ResponseRecord(const VoskPeerParameters& p)
{
    Bytes record;
    PutBe16(record, p.packetNum);
    PutBe16(record, p.packetSize);
    PutBe32(record, p.tdb);
    record.push_back(p.tddc);
    record.push_back(p.tddb);
    for (uint32_t value : {p.ws, p.tde, p.tdf, p.tdg, p.tdh, p.tdi})
        PutBe32(record, value);
    return record;
}

} // namespace

VoskPeer::VoskPeer(VoskPeerConfig config) : QantorCard(PeerCard(config)), config_(std::move(config)) {}

void VoskPeer::InjectVoskFault(VoskPeerFault fault, unsigned count)
{
    auto lock = Lock();
    faults_.emplace_back(fault, count);
}

void VoskPeer::LoseInitiatorPacket(unsigned n)
{
    auto lock = Lock();
    loseCountdown_ = n;
}

void VoskPeer::DropPeerPacket(unsigned n)
{
    auto lock = Lock();
    dropCountdown_ = n;
}

void VoskPeer::ClearVoskFaults()
{
    auto lock = Lock();
    faults_.clear();
}

void VoskPeer::QueueData(std::span<const uint8_t> data)
{
    auto lock = Lock();
    outgoing_.insert(outgoing_.end(), data.begin(), data.end());
}

void VoskPeer::SayFarewell(uint16_t code)
{
    auto lock = Lock();
    Bytes message = MessageHead(kVoskFarewell, 0);
    PutBe16(message, code);
    Bytes packet = LinkPacket(message);
    packet[0] = kVoskFinalPacket;
    pending_.clear();
    pending_.push_back(std::move(packet));
    phase_ = VoskPeerPhase::Ended;
}

Bytes VoskPeer::ReceivedData() const
{
    auto lock = Lock();
    return delivered_;
}

VoskPeerRecord VoskPeer::Record() const
{
    auto lock = Lock();
    return record_;
}

VoskPeerPhase VoskPeer::Phase() const
{
    auto lock = Lock();
    return phase_;
}

size_t VoskPeer::PendingPackets() const
{
    auto lock = Lock();
    return pending_.size();
}

void VoskPeer::Reset()
{
    QantorCard::Reset();
    phase_ = VoskPeerPhase::Idle;
    pending_.clear();
    batch_.clear();
    sent_.clear();
    switchOffset_.reset();
    receiveBase_ = 0;
    sendBase_ = 0;
    lastBatchCount_ = 0;
    initiatorSwitchB_ = false;
    batchLeft_ = 0;
    leaveAfterHalf_ = false;
}

bool VoskPeer::TakeFault(VoskPeerFault fault)
{
    if (faults_.empty() || faults_.front().first != fault)
        return false;
    if (faults_.front().second != 0 && --faults_.front().second == 0)
        faults_.erase(faults_.begin());
    return true;
}

std::optional<CardAnswer> VoskPeer::Receive(const AirFrame& frame)
{
    if (left_)
        return std::nullopt;
    // The chip listening sends no bytes of its own (at most the CRC of nothing).
    if (frame.bytes.empty() || (frame.CrcOk() && frame.Payload().empty()))
        return Listen();
    if (!frame.CrcOk())
        return std::nullopt;
    const std::span<const uint8_t> payload = frame.Payload();
    if (payload.size() >= 2 && payload[0] == payload.size())
    {
        const uint8_t kind = payload[1];
        if (kind == kVoskPropose || kind == kVoskLinkPacket || kind == kVoskAck || kind == kVoskFinalPacket)
        {
            if (TakeFault(VoskPeerFault::LoseNext) || (loseCountdown_ != 0 && --loseCountdown_ == 0))
                return std::nullopt;
            return Packet(payload.subspan(1));
        }
    }
    return QantorCard::Receive(frame);
}

std::optional<CardAnswer> VoskPeer::Packet(std::span<const uint8_t> packet)
{
    switch (packet[0])
    {
        case kVoskPropose:
            return Propose(packet);
        case kVoskAck:
            ++record_.acknowledgements;
            return std::nullopt;
        case kVoskLinkPacket:
        case kVoskFinalPacket: {
            if (phase_ == VoskPeerPhase::Idle || phase_ == VoskPeerPhase::Ended || packet.size() < kLinkHead ||
                Le16(packet, 1) != config_.linkValue || kLinkHead + packet[4] > packet.size())
            {
                ++record_.strayPackets;
                return std::nullopt;
            }
            const std::span<const uint8_t> message = packet.subspan(kLinkHead, packet[4]);
            if (message.size() < kMessageHead)
                return std::nullopt;
            record_.messages.push_back({message[0], Be16(message, 1), message.size()});
            if (packet[0] == kVoskFinalPacket)
            {
                if (message[0] == kVoskFarewell && message.size() >= kFarewellSize)
                    record_.farewellCode = Be16(message, 3);
                phase_ = VoskPeerPhase::Ended;
                return std::nullopt;
            }
            return LinkMessage(message);
        }
        default:
            return std::nullopt;
    }
}

std::optional<CardAnswer> VoskPeer::Propose(std::span<const uint8_t> packet)
{
    if (packet.size() < kProposeHead || packet.size() != kProposeHead + packet[14])
        return std::nullopt;
    ++record_.proposes;
    std::copy_n(packet.begin() + 1, 8, record_.identifier.begin());
    record_.random = Le16(packet, 9);
    record_.proposeTimeout = Le16(packet, 11);
    record_.extra.assign(packet.begin() + kProposeHead, packet.end());
    Bytes response(kProposeResponseSize, 0);
    response[0] = kVoskProposeResponse;
    std::copy_n(packet.begin() + 1, 8, response.begin() + 1);
    response[9] = config_.proposeResult;
    response[10] = config_.proposeDetail;
    response[12] = static_cast<uint8_t>(config_.linkValue);
    response[13] = static_cast<uint8_t>(config_.linkValue >> 8);
    // A new Propose starts the link again.
    pending_.clear();
    batch_.clear();
    sent_.clear();
    receiveBase_ = sendBase_ = 0;
    phase_ = config_.proposeResult == 0 ? VoskPeerPhase::Proposed : VoskPeerPhase::Idle;
    if (config_.answerProposeAtOnce)
        return AnswerWith(std::move(response));
    pending_.push_back(std::move(response));
    return std::nullopt;
}

std::optional<CardAnswer> VoskPeer::LinkMessage(std::span<const uint8_t> message)
{
    const uint8_t kind = message[0];
    if (kind == kVoskHandshake)
        return Handshake(message);
    if (phase_ != VoskPeerPhase::Linked)
        return std::nullopt;
    switch (kind)
    {
        case kVoskData:
        case kVoskResentData:
        case kVoskSwitchA:
        case kVoskSwitchB:
            Collect(message);
            break;
        case kVoskResendRequest:
            record_.resendRequestsHeard.push_back(Be16(message, 1));
            Resend(Be16(message, 1));
            break;
        default:
            break;
    }
    return std::nullopt;
}

std::optional<CardAnswer> VoskPeer::Handshake(std::span<const uint8_t> message)
{
    if (message.size() < kMessageHead + 1)
        return std::nullopt;
    const size_t dataLength = message[3];
    if (message.size() < kMessageHead + 1 + dataLength + kVoskHandshakeRecordSize)
        return std::nullopt;
    record_.handshakeData.assign(message.begin() + 4, message.begin() + 4 + static_cast<std::ptrdiff_t>(dataLength));
    record_.initiator = ReadInitiatorRecord(message.subspan(4 + dataLength, kVoskHandshakeRecordSize));
    phase_ = VoskPeerPhase::Linked;
    Bytes response = MessageHead(kVoskHandshakeResponse, 0);
    const Bytes parameters = ResponseRecord(config_.parameters);
    response.insert(response.end(), parameters.begin(), parameters.end());
    response.insert(response.end(), kPadding, 0);
    if (config_.answerHandshakeAtOnce)
        return AnswerWith(LinkPacket(response));
    QueueMessage(std::move(response));
    return std::nullopt;
}

void VoskPeer::Collect(std::span<const uint8_t> message)
{
    const uint16_t offset = static_cast<uint16_t>(Be16(message, 1) - receiveBase_);
    const uint16_t window = config_.parameters.packetNum;
    if (offset >= window)
    {
        // The initiator sends a message of its last batch again: it missed the peer's answer, which goes again.
        const uint16_t back = static_cast<uint16_t>(receiveBase_ - Be16(message, 1));
        if (back != 0 && back <= lastBatchCount_ && !sent_.empty())
        {
            pending_.clear();
            for (const auto& [at, sent] : sent_)
                QueueMessage(sent);
        }
        return;
    }
    // The initiator's new batch shows that it took the peer's last one whole.
    if (!sent_.empty() && message[0] != kVoskResentData)
    {
        sendBase_ = static_cast<uint16_t>(sendBase_ + sent_.size());
        sent_.clear();
    }
    batch_[offset] = Bytes(message.begin(), message.end());
    if (message[0] == kVoskSwitchA || message[0] == kVoskSwitchB)
    {
        switchOffset_ = offset;
        initiatorSwitchB_ = message[0] == kVoskSwitchB;
    }
    if (switchOffset_)
        EndOfBatch();
}

void VoskPeer::EndOfBatch()
{
    for (uint16_t i = 0; i <= *switchOffset_; ++i)
    {
        if (!batch_.contains(i))
        {
            pending_.clear();
            QueueMessage(MessageHead(kVoskResendRequest, static_cast<uint16_t>(receiveBase_ + i)));
            return;
        }
    }
    for (const auto& [offset, message] : batch_)
        delivered_.insert(delivered_.end(), message.begin() + kMessageHead, message.end());
    ++record_.batchesDelivered;
    receiveBase_ = static_cast<uint16_t>(receiveBase_ + batch_.size());
    lastBatchCount_ = static_cast<uint16_t>(batch_.size());
    batch_.clear();
    switchOffset_.reset();
    SendBatch();
}

void VoskPeer::SendBatch()
{
    const size_t room = std::max<size_t>(1, record_.initiator ? record_.initiator->packetSize : 249) - kMessageHead;
    const size_t window = std::max<size_t>(1, record_.initiator ? record_.initiator->packetNum : 1);
    const uint8_t lastKind = config_.shortOfSpace ? kVoskSwitchB : kVoskSwitchA;
    pending_.clear();
    sent_.clear();
    size_t count = outgoing_.empty() || initiatorSwitchB_ ? 1 : std::min(window, (outgoing_.size() + room - 1) / room);
    for (size_t i = 0; i < count; ++i)
    {
        const uint16_t sequence = static_cast<uint16_t>(sendBase_ + i);
        Bytes message = MessageHead(i + 1 == count ? lastKind : kVoskData, sequence);
        if (!initiatorSwitchB_)
        {
            const size_t take = std::min(room, outgoing_.size());
            message.insert(message.end(), outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(take));
            outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(take));
        }
        sent_[static_cast<uint16_t>(i)] = message;
        QueueMessage(std::move(message));
    }
    batchLeft_ = count;
    if (TakeFault(VoskPeerFault::LeaveMidBatch))
        leaveAfterHalf_ = true;
}

void VoskPeer::Resend(uint16_t sequence)
{
    const auto held = sent_.find(static_cast<uint16_t>(sequence - sendBase_));
    if (held == sent_.end())
        return;
    Bytes copy = held->second;
    copy[0] = kVoskResentData;
    pending_.push_front(LinkPacket(copy));
}

void VoskPeer::QueueMessage(Bytes message)
{
    pending_.push_back(LinkPacket(message));
}

Bytes VoskPeer::LinkPacket(const Bytes& message) const
{
    Bytes packet{kVoskLinkPacket, static_cast<uint8_t>(config_.linkValue), static_cast<uint8_t>(config_.linkValue >> 8),
                 config_.askAcknowledgement ? uint8_t{0} : kNoAck, static_cast<uint8_t>(message.size())};
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

std::optional<CardAnswer> VoskPeer::Listen()
{
    ++record_.listens;
    if (pending_.empty())
        return std::nullopt;
    if (leaveAfterHalf_ && batchLeft_ <= (sent_.size() + 1) / 2)
    {
        left_ = true;
        return std::nullopt;
    }
    if (pending_.size() >= 2 && TakeFault(VoskPeerFault::SwapNext))
        std::swap(pending_[0], pending_[1]);
    Bytes packet = pending_.front();
    if (!TakeFault(VoskPeerFault::DuplicateNext))
        pending_.pop_front();
    if (batchLeft_ > 0)
        --batchLeft_;
    if (TakeFault(VoskPeerFault::DropNext) || (dropCountdown_ != 0 && --dropCountdown_ == 0))
    {
        // Lost on the air: the packet the peer sends after it is what the initiator hears, a packet later.
        ++record_.dropped;
        if (pending_.empty())
            return std::nullopt;
        packet = pending_.front();
        pending_.pop_front();
        if (batchLeft_ > 0)
            --batchLeft_;
        std::optional<CardAnswer> answer = AnswerWith(std::move(packet));
        answer->processingTime += kPeerDelay;
        return answer;
    }
    return AnswerWith(std::move(packet));
}

std::optional<CardAnswer> VoskPeer::AnswerWith(Bytes packet)
{
    if (TakeFault(VoskPeerFault::WrongLinkValue) && packet.size() >= 3)
        packet[1] = static_cast<uint8_t>(packet[1] ^ 0xFF);
    if (TakeFault(VoskPeerFault::LongLengthByte) && packet.size() >= kLinkHead)
        packet[4] = static_cast<uint8_t>(packet[4] + kLengthByteExcess);
    CardAnswer answer;
    answer.bytes.push_back(static_cast<uint8_t>(packet.size() + 1));
    answer.bytes.insert(answer.bytes.end(), packet.begin(), packet.end());
    answer.processingTime = kPeerDelay;
    return answer;
}

} // namespace sim::rf

#include "sim/rf/nfc_dep_peer.h"

#include <algorithm>
#include <mutex>

namespace sim::rf
{
namespace
{

constexpr uint8_t kKind = 0xE0;
constexpr uint8_t kInformation = 0x00;
constexpr uint8_t kAckNack = 0x40;
constexpr uint8_t kSupervisory = 0x80;
constexpr uint8_t kMore = 0x10; // MI; NACK among ACK/NACK; RTOX among supervisory PDUs
constexpr uint8_t kDid = 0x04;
constexpr uint8_t kNad = 0x08;
constexpr uint8_t kPni = 0x03;
constexpr size_t kCommandBytes = 2;
// An initiator gives up after this many recoveries in a row.
constexpr size_t kInitiatorRetries = 3;

size_t HeaderOf(uint8_t pfb)
{
    return 1 + ((pfb & kDid) != 0 ? 1 : 0) + ((pfb & kNad) != 0 ? 1 : 0);
}

Bytes MakeHeader(uint8_t pfb, uint8_t did)
{
    if (did == 0)
        return {pfb};
    return {static_cast<uint8_t>(pfb | kDid), did};
}

// The next information PDU of `data` from `offset` on, as much as the frame size leaves room for, with MI while
// more follows.
Bytes InformationPdu(uint8_t pni, uint8_t did, size_t frameSize, const Bytes& data, size_t& offset)
{
    const size_t header = did != 0 ? 2 : 1;
    const size_t count = std::min(frameSize - kCommandBytes - header, data.size() - offset);
    const bool more = offset + count < data.size();
    Bytes pdu = MakeHeader(static_cast<uint8_t>(kInformation | pni | (more ? kMore : 0)), did);
    pdu.insert(pdu.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + count));
    offset += count;
    return pdu;
}

} // namespace

void NfcDepPeer::SetHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void NfcDepPeer::SetReplyHandler(ReplyHandler handler)
{
    std::lock_guard lock(mutex_);
    replyHandler_ = std::move(handler);
}

void NfcDepPeer::SetActivationHandler(ActivationHandler handler)
{
    std::lock_guard lock(mutex_);
    activationHandler_ = std::move(handler);
}

void NfcDepPeer::SetRtox(std::optional<uint8_t> value, bool forever)
{
    std::lock_guard lock(mutex_);
    rtox_ = value;
    rtoxForever_ = forever;
}

void NfcDepPeer::InjectFault(NfcDepFault fault)
{
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void NfcDepPeer::SetAnswerDelay(int64_t delay)
{
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void NfcDepPeer::Activate(uint8_t did, uint8_t lri, std::span<const uint8_t> generalBytes)
{
    std::lock_guard lock(mutex_);
    if (activationHandler_)
        activationHandler_(Bytes(generalBytes.begin(), generalBytes.end()));
    active_ = true;
    did_ = did;
    frameSize_ = kNfcDepFrameSizes[lri & 0x03];
    pni_ = 0;
    request_.clear();
    answerData_.clear();
    answerOffset_ = 0;
    lastAnswer_.clear();
    rtoxPending_ = false;
}

void NfcDepPeer::Deactivate()
{
    std::lock_guard lock(mutex_);
    active_ = false;
    pni_ = 0;
}

void NfcDepPeer::SetLengthReduction(uint8_t lr)
{
    std::lock_guard lock(mutex_);
    frameSize_ = std::min(frameSize_, kNfcDepFrameSizes[lr & 0x03]);
}

bool NfcDepPeer::Gone() const
{
    std::lock_guard lock(mutex_);
    return gone_;
}

Bytes NfcDepPeer::Header(uint8_t pfb) const
{
    return MakeHeader(pfb, did_);
}

Bytes NfcDepPeer::NextAnswerPdu(uint8_t pni)
{
    return InformationPdu(pni, did_, frameSize_, answerData_, answerOffset_);
}

// The answer as the faults due now leave it; the last answer is kept for a NACK or a repeated request.
std::optional<NfcDepPeer::Answer> NfcDepPeer::Deliver(Answer answer)
{
    if ((answer.pdu[0] & kKind) != kSupervisory)
        lastAnswer_ = answer.pdu;
    answer.delay += delay_;
    std::optional<NfcDepFault> due;
    for (auto it = faults_.begin(); it != faults_.end();)
    {
        if (it->after == 0 && !due)
        {
            due = *it;
            it = faults_.erase(it);
            continue;
        }
        if (it->after != 0)
            --it->after;
        ++it;
    }
    if (!due)
        return answer;
    switch (due->kind)
    {
        case NfcDepFault::Kind::Drop: return std::nullopt;
        case NfcDepFault::Kind::WrongPni:
            answer.pdu[0] = static_cast<uint8_t>((answer.pdu[0] & ~kPni) | ((answer.pdu[0] + 1) & kPni));
            return answer;
        case NfcDepFault::Kind::BadLength: answer.badLength = true; return answer;
        case NfcDepFault::Kind::Late: answer.delay += due->delay; return answer;
        case NfcDepFault::Kind::Leave: gone_ = true; return std::nullopt;
    }
    return answer;
}

std::optional<NfcDepPeer::Answer> NfcDepPeer::Receive(std::span<const uint8_t> pdu)
{
    std::lock_guard lock(mutex_);
    if (gone_ || !active_ || pdu.empty())
        return std::nullopt;
    const uint8_t pfb = pdu[0];
    const size_t header = HeaderOf(pfb);
    if (pdu.size() < header || ((pfb & kDid) != 0) != (did_ != 0) || (did_ != 0 && pdu[1] != did_))
        return std::nullopt;
    const uint8_t pni = pfb & kPni;
    const uint8_t previous = static_cast<uint8_t>((pni_ + 3) & kPni);

    switch (pfb & kKind)
    {
        case kInformation: {
            ++information_;
            if (pni == previous && !lastAnswer_.empty())
                return Deliver({lastAnswer_});
            if (pni != pni_)
                return std::nullopt;
            pni_ = static_cast<uint8_t>((pni_ + 1) & kPni);
            request_.insert(request_.end(), pdu.begin() + static_cast<std::ptrdiff_t>(header), pdu.end());
            if ((pfb & kMore) != 0)
                return Deliver({Header(static_cast<uint8_t>(kAckNack | pni))});
            requests_.push_back(request_);
            int64_t replyDelay = 0;
            if (replyHandler_)
            {
                Reply reply = replyHandler_(request_);
                if (reply.leave)
                {
                    gone_ = true;
                    return std::nullopt;
                }
                answerData_ = std::move(reply.data);
                replyDelay = reply.delay;
            }
            else
                answerData_ = handler_ ? handler_(request_) : request_;
            answerOffset_ = 0;
            request_.clear();
            if (rtox_)
            {
                rtoxPending_ = true;
                Bytes request = Header(static_cast<uint8_t>(kSupervisory | kMore));
                request.push_back(*rtox_);
                return Deliver({request});
            }
            return Deliver({NextAnswerPdu(pni), replyDelay});
        }
        case kAckNack: {
            if ((pfb & kMore) != 0)
            {
                ++nacks_;
                return lastAnswer_.empty() ? std::nullopt : Deliver({lastAnswer_});
            }
            if (pni == previous && !lastAnswer_.empty())
                return Deliver({lastAnswer_});
            if (pni != pni_ || answerOffset_ >= answerData_.size())
                return std::nullopt;
            pni_ = static_cast<uint8_t>((pni_ + 1) & kPni);
            return Deliver({NextAnswerPdu(pni)});
        }
        case kSupervisory: {
            if ((pfb & kMore) == 0)
            {
                ++attentions_;
                return Deliver({Header(kSupervisory)});
            }
            ++rtoxResponses_;
            if (!rtoxPending_ || pdu.size() != header + 1)
                return std::nullopt;
            if (rtoxForever_)
                return Deliver({Bytes(pdu.begin(), pdu.end())});
            rtoxPending_ = false;
            // The extension asked for is spent before the answer.
            const uint8_t previousPni = static_cast<uint8_t>((pni_ + 3) & kPni);
            return Deliver({NextAnswerPdu(previousPni)});
        }
        default: return std::nullopt;
    }
}

std::vector<Bytes> NfcDepPeer::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t NfcDepPeer::InformationPdus() const
{
    std::lock_guard lock(mutex_);
    return information_;
}

size_t NfcDepPeer::Attentions() const
{
    std::lock_guard lock(mutex_);
    return attentions_;
}

size_t NfcDepPeer::Nacks() const
{
    std::lock_guard lock(mutex_);
    return nacks_;
}

size_t NfcDepPeer::RtoxResponses() const
{
    std::lock_guard lock(mutex_);
    return rtoxResponses_;
}

// ---- Initiator ----

NfcDepInitiator::NfcDepInitiator(uint8_t did, uint8_t lr) : did_(did), frameSize_(kNfcDepFrameSizes[lr & 0x03]) {}

Bytes NfcDepInitiator::Header(uint8_t pfb) const
{
    return MakeHeader(pfb, did_);
}

Bytes NfcDepInitiator::NextRequestPdu()
{
    lastPdu_ = InformationPdu(pni_, did_, frameSize_, request_, offset_);
    return lastPdu_;
}

Bytes NfcDepInitiator::Start(const Bytes& request)
{
    request_ = request;
    offset_ = 0;
    answer_.clear();
    failed_ = false;
    retries_ = 0;
    attentionSent_ = false;
    return NextRequestPdu();
}

Bytes NfcDepInitiator::Attention() const
{
    return Header(kSupervisory);
}

void NfcDepInitiator::LoseNextAnswer()
{
    loseNext_ = true;
}

void NfcDepInitiator::NackNextAnswer()
{
    nackNext_ = true;
}

std::optional<Bytes> NfcDepInitiator::Next(std::optional<Bytes> response)
{
    if (failed_)
        return std::nullopt;
    const bool informationOrAck = response && !response->empty() &&
                                  ((response->front() & kKind) == kInformation ||
                                   ((response->front() & kKind) == kAckNack && (response->front() & kMore) == 0));
    if (informationOrAck && std::exchange(loseNext_, false))
        response.reset();
    if (!response || response->empty())
    {
        // Lost: ATN, and once the target answers it, the last PDU again.
        if (++retries_ > kInitiatorRetries)
        {
            failed_ = true;
            return std::nullopt;
        }
        attentionSent_ = true;
        return Attention();
    }
    const uint8_t pfb = response->front();
    const size_t header = HeaderOf(pfb);
    if ((pfb & kKind) == kSupervisory && (pfb & kMore) == 0 && attentionSent_)
    {
        attentionSent_ = false;
        return lastPdu_;
    }
    if ((pfb & kKind) == kSupervisory && (pfb & kMore) != 0)
        return *response; // the RTOX response carries the value back
    if (informationOrAck && std::exchange(nackNext_, false))
    {
        if (++retries_ > kInitiatorRetries)
        {
            failed_ = true;
            return std::nullopt;
        }
        return Header(static_cast<uint8_t>(kAckNack | kMore | pni_));
    }
    if (!informationOrAck || (pfb & kPni) != pni_ || response->size() < header)
    {
        failed_ = true;
        return std::nullopt;
    }
    retries_ = 0;
    pni_ = static_cast<uint8_t>((pni_ + 1) & kPni);
    if ((pfb & kKind) == kAckNack)
        return offset_ < request_.size() ? std::optional(NextRequestPdu()) : std::nullopt;
    answer_.insert(answer_.end(), response->begin() + static_cast<std::ptrdiff_t>(header), response->end());
    if ((pfb & kMore) != 0)
    {
        lastPdu_ = Header(static_cast<uint8_t>(kAckNack | pni_));
        return lastPdu_;
    }
    return std::nullopt;
}

} // namespace sim::rf

#include "sim/rf/phone.h"

#include "sim/rf/iso_dep_picc.h"

#include <algorithm>
#include <utility>

namespace sim::rf
{
namespace
{

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
constexpr uint8_t kSelectCascade1 = 0x93;
constexpr uint8_t kSddWholeUid = 0x20;
constexpr uint8_t kSelWholeUid = 0x70;
constexpr uint8_t kSelResIsoDep = 0x20;
constexpr uint8_t kSelResNfcDep = 0x40;
constexpr size_t kUidWithBcc = 5;
constexpr uint8_t kSensfReqCode = 0x00;
constexpr uint8_t kSensfResCode = 0x01;
constexpr uint8_t kRequestSystemCode = 0x01;
constexpr size_t kSensfResMinimum = 18;
constexpr size_t kNfcid2Size = 8;

// ISO-DEP.
constexpr uint8_t kRats = 0xE0;
constexpr uint8_t kPpss = 0xD0;
constexpr uint8_t kPps0WithPps1 = 0x11;
constexpr uint8_t kT0HasTa = 0x10;
constexpr uint8_t kT0HasTb = 0x20;
constexpr uint8_t kT0HasTc = 0x40;
constexpr uint8_t kTcCid = 0x02;
constexpr uint8_t kBlockKind = 0xC0;
constexpr uint8_t kSBlock = 0xC0;
constexpr uint8_t kRBlock = 0x80;
constexpr uint8_t kIBlockMask = 0xE2;
constexpr uint8_t kIBlock = 0x02;
constexpr uint8_t kChaining = 0x10; // I-block chaining; R(NAK) among R-blocks
constexpr uint8_t kHasCid = 0x08;
constexpr uint8_t kBlockNumber = 0x01;
constexpr uint8_t kRAck = 0xA2;
constexpr uint8_t kRNak = 0xB2;
constexpr uint8_t kSDeselect = 0xC2;
constexpr uint8_t kSWtx = 0xF2;
constexpr uint8_t kSWtxBits = 0x30;
constexpr uint8_t kWtxmMask = 0x3F;
constexpr size_t kCrcSize = 2;

// NFC-DEP.
constexpr uint8_t kNfcDepStart = 0xF0;
constexpr uint8_t kRequest = 0xD4;
constexpr uint8_t kResponse = 0xD5;
constexpr uint8_t kAtrReq = 0x00;
constexpr uint8_t kAtrRes = 0x01;
constexpr uint8_t kPslReq = 0x04;
constexpr uint8_t kPslRes = 0x05;
constexpr uint8_t kDepReq = 0x06;
constexpr uint8_t kDepRes = 0x07;
constexpr uint8_t kDslReq = 0x08;
constexpr uint8_t kDslRes = 0x09;
constexpr uint8_t kRlsReq = 0x0A;
constexpr uint8_t kRlsRes = 0x0B;
constexpr uint8_t kPpiGeneralBytes = 0x02;
constexpr size_t kAtrResMinimum = 17;
constexpr size_t kAtrResTo = 15;
constexpr size_t kAtrResPpt = 16;
constexpr uint8_t kPfbKind = 0xF0;
constexpr uint8_t kPfbAttention = 0x80;
constexpr uint8_t kPfbRtox = 0x90;
constexpr uint8_t kPfbNack = 0x50;
constexpr uint8_t kRtoxMask = 0x3F;

constexpr unsigned kBitsPerByte = 9;

// RWT = 256 x 16 / fc x 2^TO, in 100 ns.
int64_t ResponseWaitingTime(uint8_t to)
{
    return (int64_t{4096} << std::min<uint8_t>(to, 14)) * 10'000'000 / 13'560'000;
}

uint8_t Bcc(std::span<const uint8_t> bytes)
{
    uint8_t bcc = 0;
    for (uint8_t byte : bytes)
        bcc ^= byte;
    return bcc;
}

bool Starts(std::span<const uint8_t> bytes, uint8_t first, uint8_t second)
{
    return bytes.size() >= 2 && bytes[0] == first && bytes[1] == second;
}

} // namespace

// ---- ISO-DEP reader side ----

void Phone::IsoDepPcd::Configure(size_t fsc, uint8_t cid)
{
    fsc_ = fsc;
    cid_ = cid;
    blockNumber_ = 0;
}

Bytes Phone::IsoDepPcd::Header(uint8_t pcb) const
{
    Bytes header = {static_cast<uint8_t>(pcb | (cid_ != 0 ? kHasCid : 0))};
    if (cid_ != 0)
        header.push_back(cid_);
    return header;
}

Bytes Phone::IsoDepPcd::NextInformationBlock()
{
    Bytes block = Header(static_cast<uint8_t>(kIBlock | blockNumber_));
    const size_t room = fsc_ - kCrcSize - block.size();
    const size_t take = std::min(room, apdu_.size() - offset_);
    if (offset_ + take < apdu_.size())
        block[0] |= kChaining;
    block.insert(block.end(), apdu_.begin() + static_cast<std::ptrdiff_t>(offset_),
                 apdu_.begin() + static_cast<std::ptrdiff_t>(offset_ + take));
    offset_ += take;
    last_ = block;
    return block;
}

Bytes Phone::IsoDepPcd::Start(const Bytes& apdu)
{
    apdu_ = apdu;
    offset_ = 0;
    answer_.clear();
    failed_ = false;
    wtxm_ = 1;
    return NextInformationBlock();
}

Bytes Phone::IsoDepPcd::Deselect() const
{
    return Header(kSDeselect);
}

std::optional<Bytes> Phone::IsoDepPcd::Next(std::span<const uint8_t> block)
{
    const size_t header = !block.empty() && (block[0] & kHasCid) != 0 ? 2 : 1;
    if (block.size() < header)
    {
        failed_ = true;
        return std::nullopt;
    }
    const uint8_t pcb = block[0];
    if ((pcb & kBlockKind) == kSBlock)
    {
        if ((pcb & kSWtxBits) != kSWtxBits || block.size() <= header)
        {
            failed_ = true;
            return std::nullopt;
        }
        wtxm_ = block[header] & kWtxmMask;
        Bytes response = Header(kSWtx);
        response.push_back(wtxm_);
        return response;
    }
    wtxm_ = 1;
    if ((pcb & kBlockKind) == kRBlock)
    {
        if ((pcb & kChaining) != 0 || offset_ >= apdu_.size())
        {
            failed_ = true;
            return std::nullopt;
        }
        // The card did not get the block: it goes again.
        if ((pcb & kBlockNumber) != blockNumber_)
            return last_;
        blockNumber_ ^= kBlockNumber;
        return NextInformationBlock();
    }
    if ((pcb & kIBlockMask) != kIBlock || (pcb & kBlockNumber) != blockNumber_)
    {
        failed_ = true;
        return std::nullopt;
    }
    if (std::exchange(nackNext_, false))
        return Header(static_cast<uint8_t>(kRNak | blockNumber_));
    blockNumber_ ^= kBlockNumber;
    answer_.insert(answer_.end(), block.begin() + static_cast<std::ptrdiff_t>(header), block.end());
    if ((pcb & kChaining) == 0)
        return std::nullopt;
    last_ = Header(static_cast<uint8_t>(kRAck | blockNumber_));
    return last_;
}

// ---- The phone ----

Phone::Phone(PhoneConfig config) : config_(std::move(config)), technology_(config_.technology), rate_(config_.rate)
{
    if (config_.llcp && config_.generalBytes.empty())
        config_.generalBytes = config_.llcp->GeneralBytes();
    StartPollingLocked(false);
}

void Phone::Send(Bytes data)
{
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::Send, std::move(data)});
}

void Phone::Attention()
{
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::Attention});
}

void Phone::Pause(int64_t time)
{
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::Pause, {}, time});
}

void Phone::Deselect()
{
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::Deselect});
}

void Phone::Release()
{
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::Release});
}

void Phone::Leave()
{
    std::lock_guard lock(mutex_);
    steps_.push_back({Step::Kind::Leave});
}

void Phone::NackNextAnswer()
{
    std::lock_guard lock(mutex_);
    if (config_.protocol == PhoneProtocol::IsoDep)
        pcd_.NackNextAnswer();
    else
        dep_.NackNextAnswer();
}

PhoneRecord Phone::Record() const
{
    std::lock_guard lock(mutex_);
    return record_;
}

bool Phone::Done() const
{
    std::lock_guard lock(mutex_);
    return gone_ || stage_ == Stage::Stopped ||
           (stage_ == Stage::Ready && !awaiting_ && !outgoing_ && steps_.empty() && !config_.llcp);
}

void Phone::Left()
{
    std::lock_guard lock(mutex_);
    gone_ = true;
    outgoing_.reset();
    awaiting_ = false;
}

int64_t Phone::AirTime(size_t bytes) const
{
    return static_cast<int64_t>((bytes + kCrcSize) * kBitsPerByte) * BitTime(rate_);
}

int64_t Phone::AllowedWaitLocked() const
{
    if (config_.protocol == PhoneProtocol::IsoDep)
        return fwt_ * std::max<uint8_t>(pcd_.Wtxm(), 1);
    return rwt_ * std::max<uint8_t>(rtox_, 1);
}

Bytes Phone::Framed(const Bytes& command) const
{
    Bytes frame;
    if (NfcA())
        frame.push_back(kNfcDepStart);
    frame.push_back(static_cast<uint8_t>(command.size() + 1));
    frame.insert(frame.end(), command.begin(), command.end());
    return frame;
}

std::optional<Bytes> Phone::Unframed(std::span<const uint8_t> frame) const
{
    if (NfcA())
    {
        if (frame.empty() || frame[0] != kNfcDepStart)
            return std::nullopt;
        frame = frame.subspan(1);
    }
    if (frame.empty() || frame[0] == 0 || frame[0] - 1u != frame.size() - 1)
        return std::nullopt;
    return Bytes(frame.begin() + 1, frame.end());
}

Bytes Phone::DepRequest(const Bytes& pdu) const
{
    Bytes command = {kRequest, kDepReq};
    command.insert(command.end(), pdu.begin(), pdu.end());
    return Framed(command);
}

Bytes Phone::AtrRequest() const
{
    Bytes nfcid3 = config_.nfcid3;
    nfcid3.resize(10);
    if (!NfcA() && record_.sensfRes.size() >= 2 + kNfcid2Size)
        std::copy_n(record_.sensfRes.begin() + 2, kNfcid2Size, nfcid3.begin());
    Bytes atr = {kRequest, kAtrReq};
    atr.insert(atr.end(), nfcid3.begin(), nfcid3.end());
    const uint8_t ppi =
        static_cast<uint8_t>((config_.lri & 0x03) << 4 | (config_.generalBytes.empty() ? 0 : kPpiGeneralBytes));
    atr.insert(atr.end(), {config_.did, 0x00, 0x00, ppi});
    atr.insert(atr.end(), config_.generalBytes.begin(), config_.generalBytes.end());
    return atr;
}

void Phone::StartPollingLocked(bool wake)
{
    stage_ = Stage::Poll;
    technology_ = config_.technology;
    rate_ = config_.rate;
    if (NfcA())
        outgoing_ = Bytes{wake ? kWupa : kReqa};
    else
        outgoing_ = Bytes{6,
                          kSensfReqCode,
                          static_cast<uint8_t>(config_.systemCode >> 8),
                          static_cast<uint8_t>(config_.systemCode),
                          kRequestSystemCode,
                          0x00};
}

void Phone::FailLocked()
{
    record_.failed = true;
    stage_ = Stage::Stopped;
    outgoing_.reset();
}

void Phone::TakeStepLocked()
{
    while (!steps_.empty())
    {
        const Step step = steps_.front();
        const bool linkUp = record_.activations > record_.deselections + record_.releases;
        if (!linkUp && step.kind != Step::Kind::Pause && step.kind != Step::Kind::Leave)
        {
            // Deselected earlier: the next step needs the link again.
            StartPollingLocked(true);
            return;
        }
        steps_.pop_front();
        const bool isoDep = config_.protocol == PhoneProtocol::IsoDep;
        const Bytes did = config_.did != 0 ? Bytes{config_.did} : Bytes{};
        switch (step.kind)
        {
            case Step::Kind::Pause:
                readyAt_ += step.time;
                continue;
            case Step::Kind::Leave:
                leaving_ = true;
                return;
            case Step::Kind::Send:
                outgoing_ = isoDep ? pcd_.Start(step.data) : DepRequest(dep_.Start(step.data));
                stage_ = Stage::Exchange;
                return;
            case Step::Kind::Attention:
                if (isoDep)
                    continue;
                outgoing_ = DepRequest(dep_.Attention());
                stage_ = Stage::Attention;
                return;
            case Step::Kind::Deselect:
            case Step::Kind::Release: {
                Bytes command = {kRequest, step.kind == Step::Kind::Deselect ? kDslReq : kRlsReq};
                command.insert(command.end(), did.begin(), did.end());
                outgoing_ = isoDep ? pcd_.Deselect() : Framed(command);
                stage_ = Stage::Ending;
                return;
            }
        }
    }
}

void Phone::NextLlcpPduLocked()
{
    if (record_.activations <= record_.deselections + record_.releases)
        return;
    const NfcDepPeer::Reply reply = readerPdu_ ? config_.llcp->Answer(*readerPdu_) : config_.llcp->Start();
    readerPdu_.reset();
    if (reply.leave)
    {
        leaving_ = true;
        return;
    }
    readyAt_ += reply.delay;
    outgoing_ = DepRequest(dep_.Start(reply.data));
    llcpUnit_ = true;
    stage_ = Stage::Exchange;
}

std::optional<InitiatorHeard> Phone::Next(int64_t from, std::optional<int64_t> until)
{
    std::lock_guard lock(mutex_);
    if (gone_ || stage_ == Stage::Stopped)
        return std::nullopt;
    if (!outgoing_ && !awaiting_ && !leaving_ && stage_ == Stage::Ready)
    {
        TakeStepLocked();
        if (!outgoing_ && !leaving_ && stage_ == Stage::Ready && config_.llcp)
            NextLlcpPduLocked();
    }
    if (leaving_)
    {
        const int64_t at = std::max(from, readyAt_);
        if (until && at > *until)
            return std::nullopt;
        gone_ = true;
        return InitiatorHeard{at, std::nullopt};
    }
    const bool polling = stage_ == Stage::Poll || stage_ == Stage::Anticollision || stage_ == Stage::Select;
    if (!outgoing_ && awaiting_ && polling)
    {
        // Nobody answered the poll: again a while later.
        awaiting_ = false;
        readyAt_ = sentAt_ + config_.pollInterval;
        StartPollingLocked(record_.activations > 0);
    }
    if (!outgoing_)
        return std::nullopt;
    const int64_t sendAt = std::max(from, readyAt_);
    const int64_t end = sendAt + AirTime(outgoing_->size());
    if (until && end > *until)
        return std::nullopt;
    sentAt_ = sendAt;
    sentEnd_ = end;
    awaiting_ = true;
    record_.sent.push_back(*outgoing_);
    InitiatorFrame frame{std::move(*outgoing_), static_cast<uint8_t>(technology_), rate_};
    outgoing_.reset();
    return InitiatorHeard{end, std::move(frame)};
}

void Phone::Hear(std::span<const uint8_t> frame, int64_t at)
{
    std::lock_guard lock(mutex_);
    if (gone_)
        return;
    record_.heard.emplace_back(frame.begin(), frame.end());
    if (!awaiting_)
        return; // nothing asked for it
    awaiting_ = false;
    readyAt_ = at + AirTime(frame.size()) + config_.thinkTime;
    // The waiting time runs from the end of the phone's frame to the start of the answer.
    if (stage_ == Stage::Exchange || stage_ == Stage::Attention)
    {
        const int64_t allowed = AllowedWaitLocked();
        if (at - sentEnd_ > allowed)
            record_.lateAnswers++;
        if (allowed > 0)
            record_.longestWaitShare =
                std::max(record_.longestWaitShare, static_cast<double>(at - sentEnd_) / static_cast<double>(allowed));
    }
    switch (stage_)
    {
        case Stage::Poll:
        case Stage::Anticollision:
        case Stage::Select:
            HearPollingLocked(frame);
            break;
        case Stage::Activate:
            HearActivationLocked(frame);
            break;
        case Stage::Parameters:
            HearParametersLocked(frame);
            break;
        case Stage::Exchange:
        case Stage::Attention:
            HearExchangeLocked(frame);
            break;
        case Stage::Ending:
            HearEndingLocked(frame);
            break;
        case Stage::Ready:
        case Stage::Stopped:
            break;
    }
}

void Phone::HearPollingLocked(std::span<const uint8_t> frame)
{
    const bool isoDep = config_.protocol == PhoneProtocol::IsoDep;
    if (!NfcA())
    {
        if (frame.size() < kSensfResMinimum || frame[0] != frame.size() || frame[1] != kSensfResCode || isoDep)
            return FailLocked();
        record_.sensfRes.assign(frame.begin(), frame.end());
        outgoing_ = Framed(AtrRequest());
        stage_ = Stage::Activate;
        return;
    }
    if (stage_ == Stage::Poll && frame.size() == 2)
    {
        record_.sensRes.assign(frame.begin(), frame.end());
        outgoing_ = Bytes{kSelectCascade1, kSddWholeUid};
        stage_ = Stage::Anticollision;
    }
    else if (stage_ == Stage::Anticollision && frame.size() == kUidWithBcc && Bcc(frame) == 0)
    {
        record_.nfcid1.assign(frame.begin(), frame.end() - 1);
        outgoing_ = Bytes{kSelectCascade1, kSelWholeUid};
        outgoing_->insert(outgoing_->end(), frame.begin(), frame.end());
        stage_ = Stage::Select;
    }
    else if (stage_ == Stage::Select && frame.size() == 1)
    {
        record_.selRes = frame[0];
        if (isoDep && (frame[0] & kSelResIsoDep) != 0)
            outgoing_ = Bytes{kRats, static_cast<uint8_t>(config_.fsdi << 4 | (config_.cid & 0x0F))};
        else if (!isoDep && (frame[0] & kSelResNfcDep) != 0)
            outgoing_ = Framed(AtrRequest());
        else
            return FailLocked();
        stage_ = Stage::Activate;
    }
    else
        StartPollingLocked(true);
}

void Phone::HearActivationLocked(std::span<const uint8_t> frame)
{
    if (config_.protocol == PhoneProtocol::IsoDep)
    {
        if (frame.empty() || frame[0] != frame.size())
            return FailLocked();
        record_.ats.assign(frame.begin(), frame.end());
        const uint8_t t0 = frame.size() > 1 ? frame[1] : 0x02;
        size_t at = 2;
        const size_t ta = (t0 & kT0HasTa) != 0 ? at++ : 0;
        const size_t tb = (t0 & kT0HasTb) != 0 ? at++ : 0;
        const size_t tc = (t0 & kT0HasTc) != 0 ? at++ : 0;
        static_cast<void>(ta);
        if (at > frame.size())
            return FailLocked();
        const uint8_t fwi = tb != 0 ? static_cast<uint8_t>(frame[tb] >> 4) : 4;
        const bool cidTaken = tc != 0 && (frame[tc] & kTcCid) != 0;
        pcd_.Configure(FrameSizeOf(t0 & 0x0F), cidTaken ? config_.cid : 0);
        fwt_ = FrameWaitingTime(fwi);
        record_.activations++;
        if (config_.ppsRate && *config_.ppsRate != rate_)
        {
            const uint8_t code = static_cast<uint8_t>((*config_.ppsRate - 1) & 0x03);
            outgoing_ = Bytes{static_cast<uint8_t>(kPpss | (cidTaken ? config_.cid : 0)), kPps0WithPps1,
                              static_cast<uint8_t>(code << 2 | code)};
            stage_ = Stage::Parameters;
        }
        else
            stage_ = Stage::Ready;
        return;
    }
    const std::optional<Bytes> body = Unframed(frame);
    if (!body || body->size() < kAtrResMinimum || !Starts(*body, kResponse, kAtrRes))
        return FailLocked();
    record_.atrRes = *body;
    if (config_.llcp)
    {
        config_.llcp->SetRemoteGeneralBytes(Bytes(body->begin() + kAtrResMinimum, body->end()));
        readerPdu_.reset();
    }
    rwt_ = ResponseWaitingTime((*body)[kAtrResTo] & 0x0F);
    dep_ = NfcDepInitiator(config_.did, static_cast<uint8_t>((*body)[kAtrResPpt] >> 4 & 0x03));
    record_.activations++;
    if (config_.pslRate)
    {
        const uint8_t code = static_cast<uint8_t>((*config_.pslRate - 1) & 0x07);
        outgoing_ = Framed({kRequest, kPslReq, config_.did, static_cast<uint8_t>(code << 3 | code),
                            static_cast<uint8_t>(config_.lri & 0x03)});
        stage_ = Stage::Parameters;
    }
    else
        stage_ = Stage::Ready;
}

void Phone::HearParametersLocked(std::span<const uint8_t> frame)
{
    record_.parameterAnswer.assign(frame.begin(), frame.end());
    if (config_.protocol == PhoneProtocol::IsoDep)
    {
        if (frame.size() != 1 || (frame[0] & 0xF0) != kPpss)
            return FailLocked();
        rate_ = *config_.ppsRate;
        stage_ = Stage::Ready;
        return;
    }
    const std::optional<Bytes> body = Unframed(frame);
    if (!body || body->size() != 3 || !Starts(*body, kResponse, kPslRes) || (*body)[2] != config_.did)
        return FailLocked();
    rate_ = *config_.pslRate;
    // Above 106 kbit/s a passive NFC-DEP link speaks NFC-F framing.
    if (rate_ > 1)
        technology_ = Technology::Qantor;
    stage_ = Stage::Ready;
}

void Phone::HearExchangeLocked(std::span<const uint8_t> frame)
{
    if (config_.protocol == PhoneProtocol::IsoDep)
    {
        if (!frame.empty() && (frame[0] & kSWtx) == kSWtx)
            record_.wtxAnswered++;
        if (std::optional<Bytes> next = pcd_.Next(frame))
        {
            if (((*next)[0] & ~(kHasCid | kBlockNumber)) == kRNak)
                record_.nacksSent++;
            outgoing_ = std::move(next);
        }
        else if (pcd_.Failed())
            FailLocked();
        else
        {
            record_.answers.push_back(pcd_.Answer());
            stage_ = Stage::Ready;
        }
        return;
    }
    const std::optional<Bytes> body = Unframed(frame);
    if (!body || body->size() < 3 || !Starts(*body, kResponse, kDepRes))
        return FailLocked();
    const Bytes pdu(body->begin() + 2, body->end());
    if (stage_ == Stage::Attention)
    {
        if ((pdu[0] & kPfbKind) != kPfbAttention)
            return FailLocked();
        record_.attentionsAnswered++;
        stage_ = Stage::Ready;
        return;
    }
    if (std::optional<Bytes> next = dep_.Next(pdu))
    {
        const uint8_t pfb = (*next)[0] & kPfbKind;
        rtox_ = 1;
        if (pfb == kPfbRtox)
        {
            record_.rtoxAnswered++;
            rtox_ = static_cast<uint8_t>(next->back() & kRtoxMask);
        }
        if (pfb == kPfbNack)
            record_.nacksSent++;
        outgoing_ = DepRequest(*next);
    }
    else if (dep_.Failed())
        FailLocked();
    else
    {
        if (std::exchange(llcpUnit_, false))
        {
            record_.llcpExchanges++;
            readerPdu_ = dep_.Answer();
        }
        else
            record_.answers.push_back(dep_.Answer());
        stage_ = Stage::Ready;
    }
}

void Phone::HearEndingLocked(std::span<const uint8_t> frame)
{
    bool released = false;
    if (config_.protocol == PhoneProtocol::IsoDep)
    {
        if (frame.empty() || (frame[0] & ~kHasCid) != kSDeselect)
            return FailLocked();
    }
    else
    {
        const std::optional<Bytes> body = Unframed(frame);
        if (!body || body->size() < 2 || (*body)[0] != kResponse || ((*body)[1] != kDslRes && (*body)[1] != kRlsRes))
            return FailLocked();
        released = (*body)[1] == kRlsRes;
    }
    if (released)
        record_.releases++;
    else
        record_.deselections++;
    stage_ = Stage::Ready;
}

} // namespace sim::rf

#include "sim/rf/qantor_nfc_dep_target.h"

#include <stdexcept>
#include <utility>

namespace sim::rf
{
namespace
{

constexpr uint8_t kRequest = 0xD4;
constexpr uint8_t kResponse = 0xD5;
constexpr uint8_t kAtrReq = 0x00;
constexpr uint8_t kPslReq = 0x04;
constexpr uint8_t kDepReq = 0x06;
constexpr uint8_t kDslReq = 0x08;
constexpr uint8_t kRlsReq = 0x0A;
// D4 00, NFCID3i, DIDi, BSi, BRi, PPi.
constexpr size_t kAtrReqFixed = 2 + 10 + 4;
constexpr uint8_t kPfbKind = 0xE0;
constexpr uint8_t kPfbAttention = 0x80;
constexpr uint8_t kPpGeneralBytes = 0x02;
// The target answers every NFC-DEP request at once, a little after the frame.
constexpr int64_t kTargetDelay = 5'000;

QantorConfig PeerConfig(const Idm& idm, uint8_t rate)
{
    if ((idm[0] & 0x0F) != 0x01 || idm[1] != 0xFE)
        throw std::invalid_argument("a Qantor NFC-DEP target's IDm starts x1 FE");
    QantorConfig config;
    config.idm = idm;
    config.pmm = {0x00, 0x00, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};
    config.systems = {{0xFFFF, {}}};
    config.rate = rate;
    return config;
}

} // namespace

QantorNfcDepTarget::QantorNfcDepTarget(Idm idm, NfcDepConfig dep, uint8_t rate)
    : QantorCard(PeerConfig(idm, rate)), dep_(std::move(dep))
{
}

ProtocolRecord QantorNfcDepTarget::Protocol() const
{
    auto lock = Lock();
    return protocol_;
}

bool QantorNfcDepTarget::Activated() const
{
    auto lock = Lock();
    return activated_;
}

void QantorNfcDepTarget::Reset()
{
    QantorCard::Reset();
    activated_ = false;
}

std::optional<CardAnswer> QantorNfcDepTarget::Receive(const AirFrame& frame)
{
    if (NfcDepGone(dep_))
        return std::nullopt;
    return QantorCard::Receive(frame);
}

std::optional<QantorReply> QantorNfcDepTarget::Other(std::span<const uint8_t> frame)
{
    if (frame.size() < 3 || frame[1] != kRequest)
        return std::nullopt;
    std::optional<QantorReply> reply = Payload(frame.subspan(1));
    if (reply)
    {
        const int64_t delay = reply->delay;
        reply->frame.insert(reply->frame.begin(), 0);
        reply = Finish(std::move(reply->frame), kTargetDelay + delay);
        if (std::exchange(badLength_, false))
            reply->frame[0]++; // LEN says one byte more than the frame carries
    }
    return reply;
}

std::optional<QantorReply> QantorNfcDepTarget::Payload(std::span<const uint8_t> payload)
{
    const uint8_t command = payload[1];
    if (command == kAtrReq)
    {
        if (payload.size() < kAtrReqFixed)
            return std::nullopt;
        protocol_.atrRequest.assign(payload.begin(), payload.end());
        activated_ = true;
        if (dep_.peer)
            dep_.peer->Activate(payload[12], NfcDepLengthReduction(payload[15]), payload.subspan(kAtrReqFixed));
        const Idm idm = SystemIdm();
        Bytes out = {kResponse, static_cast<uint8_t>(kAtrReq + 1)};
        if (dep_.nfcid3)
            out.insert(out.end(), dep_.nfcid3->begin(), dep_.nfcid3->end());
        else
        {
            out.insert(out.end(), idm.begin(), idm.end());
            out.push_back(0x00);
            out.push_back(0x00);
        }
        out.push_back(dep_.did.value_or(payload[12]));
        out.push_back(dep_.bs);
        out.push_back(dep_.br);
        out.push_back(dep_.to);
        out.push_back(static_cast<uint8_t>(dep_.lr << 4 | (dep_.generalBytes.empty() ? 0 : kPpGeneralBytes)));
        out.insert(out.end(), dep_.generalBytes.begin(), dep_.generalBytes.end());
        return QantorReply{std::move(out), 0, 0};
    }
    if (!activated_)
        return std::nullopt;
    switch (command)
    {
        case kPslReq:
            protocol_.pslRequest.assign(payload.begin(), payload.end());
            if (dep_.peer && payload.size() == 5)
                dep_.peer->SetLengthReduction(payload[4]);
            return payload.size() == 5 ? std::optional<QantorReply>({{kResponse, kPslReq + 1, payload[2]}, 0, 0})
                                       : std::nullopt;
        case kDslReq:
        case kRlsReq: {
            Bytes out = {kResponse, static_cast<uint8_t>(command + 1)};
            out.insert(out.end(), payload.begin() + 2, payload.end());
            activated_ = command == kDslReq ? activated_ : false;
            if (dep_.peer)
                dep_.peer->Deactivate();
            return QantorReply{std::move(out), 0, 0};
        }
        case kDepReq: {
            if (dep_.depHandler || dep_.peer)
            {
                std::optional<NfcDepPeer::Answer> answer = NfcDepExchange(dep_, payload);
                if (!answer)
                    return std::nullopt;
                badLength_ = answer->badLength;
                return QantorReply{std::move(answer->pdu), answer->delay, 0};
            }
            if (payload.size() >= 3 && (payload[2] & kPfbKind) == kPfbAttention)
            {
                Bytes out(payload.begin(), payload.end());
                out[0] = kResponse;
                out[1] = kDepReq + 1;
                return QantorReply{std::move(out), 0, 0};
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

} // namespace sim::rf

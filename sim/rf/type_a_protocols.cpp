#include "sim/rf/type_a_protocols.h"

namespace sim::rf
{
namespace
{

constexpr uint8_t kRats = 0xE0;
constexpr uint8_t kCidRfu = 0x0F;
constexpr uint8_t kPpsStart = 0xD0;
constexpr uint8_t kPps1Present = 0x11;
constexpr uint8_t kPps1Absent = 0x01;
constexpr uint8_t kPcbCid = 0x08;
constexpr uint8_t kDeselect = 0xC2;

constexpr uint8_t kStartByte = 0xF0;
constexpr uint8_t kRequest = 0xD4;
constexpr uint8_t kResponse = 0xD5;
constexpr uint8_t kAtrReq = 0x00;
constexpr uint8_t kPslReq = 0x04;
constexpr uint8_t kDepReq = 0x06;
constexpr uint8_t kDslReq = 0x08;
constexpr uint8_t kRlsReq = 0x0A;
// D4 00, NFCID3i, DIDi, BSi, BRi, PPi.
constexpr size_t kAtrReqMinimum = 16;
constexpr size_t kNfcid3Size = 10;
constexpr uint8_t kPpGeneralBytes = 0x02;
// An NFC-DEP target at 106 kbit/s goes no faster than 424 kbit/s.
constexpr uint8_t kNfcDepMaxRate = 3;

// Bit rates the ATS offers in its TA(1); missing TA: 106 kbit/s only.
bool RatesOffered(const Bytes& ats, uint8_t listen, uint8_t answer)
{
    const uint8_t t0 = ats.size() > 1 && ats[0] > 1 ? ats[1] : 0x00;
    const bool hasTa = (t0 & 0x10) != 0 && ats.size() >= 3 && ats[0] >= 3;
    return BitRatesOffered(hasTa ? ats[2] : 0x00, listen, answer);
}

// The NFC-DEP frame of a payload at 106 kbit/s; a bad length says one byte more than the frame carries.
CardAnswer DepFrame(const Bytes& payload, bool badLength = false)
{
    Bytes frame = {kStartByte, static_cast<uint8_t>(payload.size() + 1 + (badLength ? 1 : 0))};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return MakeAnswer(std::move(frame));
}

// The payload of an NFC-DEP frame (D4 ...), or empty when the frame is not one.
std::span<const uint8_t> DepPayload(const AirFrame& frame)
{
    if (!frame.CrcOk())
        return {};
    const std::span<const uint8_t> bytes = frame.Payload();
    if (bytes.size() < 4 || bytes[0] != kStartByte || bytes[1] != bytes.size() - 1 || bytes[2] != kRequest)
        return {};
    return bytes.subspan(2);
}

} // namespace

ProtocolStep IsoDepFrame(const IsoDepConfig& config, bool& ppsAllowed, ProtocolRecord& record, const AirFrame& frame,
                         bool inProtocol)
{
    ProtocolStep step;
    if (!frame.CrcOk())
        return step;
    const std::span<const uint8_t> block = frame.Payload();
    if (!inProtocol)
    {
        if (block.size() == 2 && block[0] == kRats && (block[1] & 0x0F) != kCidRfu)
        {
            record.rats.assign(block.begin(), block.end());
            record.cid = PiccParametersOfRats(block, config.ats).cid;
            ppsAllowed = true;
            step.entered = true;
            step.answer = MakeAnswer(config.ats);
        }
        return step;
    }
    if (std::exchange(ppsAllowed, false) && block.size() >= 2 && (block[0] & 0xF0) == kPpsStart)
    {
        if ((block[0] & 0x0F) != record.cid)
            return step;
        record.pps.assign(block.begin(), block.end());
        uint8_t listen = 1;
        uint8_t answer = 1;
        if (block[1] == kPps1Present && block.size() == 3)
        {
            listen = static_cast<uint8_t>((block[2] & 0x03) + 1);
            answer = static_cast<uint8_t>((block[2] >> 2 & 0x03) + 1);
        }
        else if (block[1] != kPps1Absent || block.size() != 2)
            return step;
        if (!config.answerPps || !RatesOffered(config.ats, listen, answer))
            return step;
        step.answer = MakeAnswer({block[0]});
        step.rates = std::pair(listen, answer);
        return step;
    }
    if (block.empty())
        return step;
    const uint8_t pcb = block[0];
    const bool iBlock = (pcb & 0xE2) == 0x02;
    const bool rBlock = (pcb & 0xE6) == 0xA2;
    const bool sBlock = (pcb & 0xC7) == 0xC2;
    if (!iBlock && !rBlock && !sBlock)
        return step;
    if ((pcb & kPcbCid) != 0)
    {
        if (block.size() < 2 || (block[1] & 0x0F) != record.cid)
            return step;
    }
    else if (record.cid != 0)
    {
        // A card given a CID only answers blocks that carry it.
        return step;
    }
    if ((pcb & ~kPcbCid) == kDeselect)
    {
        step.answer = MakeAnswer(Bytes(block.begin(), block.end()));
        step.left = ProtocolStep::Leave::Halt;
        return step;
    }
    if (config.blockHandler)
    {
        if (auto answer = config.blockHandler(block))
        {
            step.answer = MakeAnswer(std::move(*answer));
            step.answer->processingTime = config.blockProcessingTime;
        }
    }
    return step;
}

bool IsRats(const AirFrame& frame)
{
    return frame.CrcOk() && frame.bytes.size() == 4 && frame.bytes[0] == kRats;
}

bool IsAtrRequest(const AirFrame& frame)
{
    const std::span<const uint8_t> payload = DepPayload(frame);
    return payload.size() >= kAtrReqMinimum && payload[1] == kAtrReq;
}

bool NfcDepGone(const NfcDepConfig& config)
{
    return config.peer && config.peer->Gone();
}

uint8_t NfcDepLengthReduction(uint8_t pp)
{
    return static_cast<uint8_t>(pp >> 4 & 0x03);
}

std::optional<NfcDepPeer::Answer> NfcDepExchange(const NfcDepConfig& config, std::span<const uint8_t> payload)
{
    if (config.depHandler)
    {
        std::optional<Bytes> answer = config.depHandler(payload);
        return answer ? std::optional(NfcDepPeer::Answer{std::move(*answer)}) : std::nullopt;
    }
    if (!config.peer || payload.size() < 3)
        return std::nullopt;
    std::optional<NfcDepPeer::Answer> answer = config.peer->Receive(payload.subspan(2));
    if (answer)
        answer->pdu.insert(answer->pdu.begin(), {kResponse, static_cast<uint8_t>(kDepReq + 1)});
    return answer;
}

ProtocolStep NfcDepFrame(const NfcDepConfig& config, const Bytes& uid, ProtocolRecord& record, const AirFrame& frame,
                         bool inProtocol)
{
    ProtocolStep step;
    const std::span<const uint8_t> payload = DepPayload(frame);
    if (payload.size() < 2)
        return step;
    const uint8_t command = payload[1];
    if (!inProtocol)
    {
        if (command != kAtrReq || payload.size() < kAtrReqMinimum)
            return step;
        record.atrRequest.assign(payload.begin(), payload.end());
        record.cid = payload[12];
        if (config.peer)
            config.peer->Activate(record.cid, NfcDepLengthReduction(payload[15]), payload.subspan(kAtrReqMinimum));
        Bytes answer = {kResponse, static_cast<uint8_t>(kAtrReq + 1)};
        if (config.nfcid3)
            answer.insert(answer.end(), config.nfcid3->begin(), config.nfcid3->end());
        else
            for (size_t i = 0; i < kNfcid3Size; ++i)
                answer.push_back(i < uid.size() ? uid[i] : static_cast<uint8_t>(uid[i % uid.size()] ^ (0x5A + i)));
        answer.push_back(config.did.value_or(record.cid));
        answer.push_back(config.bs);
        answer.push_back(config.br);
        answer.push_back(config.to);
        answer.push_back(
            static_cast<uint8_t>((config.lr & 0x03) << 4 | (config.generalBytes.empty() ? 0 : kPpGeneralBytes)));
        answer.insert(answer.end(), config.generalBytes.begin(), config.generalBytes.end());
        step.entered = true;
        step.answer = DepFrame(answer);
        return step;
    }
    const uint8_t response = static_cast<uint8_t>(command + 1);
    switch (command)
    {
        case kPslReq: {
            if (payload.size() != 5 || payload[2] != record.cid)
                return step;
            record.pslRequest.assign(payload.begin(), payload.end());
            const uint8_t toTarget = static_cast<uint8_t>((payload[3] >> 3 & 0x07) + 1);
            const uint8_t toInitiator = static_cast<uint8_t>((payload[3] & 0x07) + 1);
            if (toTarget > kNfcDepMaxRate || toInitiator > kNfcDepMaxRate)
                return step;
            step.answer = DepFrame({kResponse, response, record.cid});
            step.rates = std::pair(toTarget, toInitiator);
            if (config.peer)
                config.peer->SetLengthReduction(payload[4]);
            return step;
        }
        case kDepReq:
            if (auto answer = NfcDepExchange(config, payload))
            {
                step.answer = DepFrame(answer->pdu, answer->badLength);
                step.answer->processingTime = answer->delay;
            }
            return step;
        case kDslReq:
        case kRlsReq: {
            Bytes answer = {kResponse, response};
            if (payload.size() > 2)
                answer.push_back(payload[2]);
            step.answer = DepFrame(answer);
            step.left = command == kDslReq ? ProtocolStep::Leave::Halt : ProtocolStep::Leave::Idle;
            if (config.peer)
                config.peer->Deactivate();
            return step;
        }
        default: return step;
    }
}

} // namespace sim::rf

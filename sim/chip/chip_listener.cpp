#include "sim/chip/chip_listener.h"

#include "sim/chip/reader_chip.h"

#include <algorithm>

namespace sim
{
namespace
{

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTechnologyNfcA = 1;
constexpr uint8_t kTechnologyNfcF = 4;

constexpr uint8_t kReqa = 0x26;
constexpr uint8_t kWupa = 0x52;
constexpr uint8_t kSelectCascade1 = 0x93;
constexpr uint8_t kSddWholeUid = 0x20;
constexpr uint8_t kSelWholeUid = 0x70;
constexpr uint8_t kHltaCommand = 0x50;
// A target presents a 4-byte NFCID1 whose first byte says it is random.
constexpr uint8_t kRandomUidTag = 0x08;
constexpr size_t kNfcid1Size = 3;
constexpr size_t kSensResSize = 2;

constexpr uint8_t kSensfReqLength = 6;
constexpr uint8_t kSensfReqCode = 0x00;
constexpr uint8_t kSensfResCode = 0x01;
constexpr uint8_t kRequestSystemCode = 0x01;
constexpr uint8_t kWildcard = 0xFF;
constexpr size_t kNfcid2PadSize = 16;

// ISO-DEP S(DESELECT), with or without a CID.
constexpr uint8_t kDeselect = 0xC2;
constexpr uint8_t kDeselectWithCid = 0xCA;
// NFC-DEP framing and the commands that end a link.
constexpr uint8_t kNfcDepStart = 0xF0;
constexpr uint8_t kNfcDepRequest = 0xD4;
constexpr uint8_t kDslReq = 0x08;
constexpr uint8_t kRlsReq = 0x0A;

// Listen record head: the record class, and the block copy's listen phase and deselect flag.
constexpr size_t kRecordClass = 2;
constexpr size_t kRecordBlock = 5;
constexpr size_t kRecordPhaseAfter = kRecordBlock + target_block::kListenPhase;
constexpr size_t kRecordDeselects = kRecordBlock + 25;

Bytes Nfcid1(std::span<const uint8_t> block)
{
    Bytes uid = {kRandomUidTag};
    uid.insert(uid.end(), block.begin() + target_block::kNfcid1, block.begin() + target_block::kNfcid1 + kNfcid1Size);
    return uid;
}

uint8_t Bcc(std::span<const uint8_t> uid)
{
    uint8_t bcc = 0;
    for (uint8_t byte : uid)
        bcc ^= byte;
    return bcc;
}

// The command bytes of an NFC-DEP frame after its start byte (NFC-A) and LEN, or an empty span.
std::span<const uint8_t> DepCommand(const InitiatorFrame& frame)
{
    std::span<const uint8_t> bytes = frame.bytes;
    if (frame.technology == kTechnologyNfcA)
    {
        if (bytes.empty() || bytes[0] != kNfcDepStart)
            return {};
        bytes = bytes.subspan(1);
    }
    if (bytes.empty() || bytes[0] == 0 || bytes[0] - 1u > bytes.size() - 1)
        return {};
    return bytes.subspan(1, bytes[0] - 1u);
}

bool SystemCodeMatches(std::span<const uint8_t> asked, std::span<const uint8_t> own)
{
    for (size_t i = 0; i < 2; ++i)
        if (asked[i] != kWildcard && asked[i] != own[i])
            return false;
    return true;
}

std::optional<size_t> MatchingRecord(const std::vector<ChipListenRecord>& records, std::span<const uint8_t> frame)
{
    for (size_t i = 0; i < records.size(); ++i)
        if (std::ranges::equal(records[i].part1, frame))
            return i;
    return std::nullopt;
}

} // namespace

uint8_t TargetActivationType(uint8_t technology, uint8_t rate)
{
    static constexpr uint8_t kNfcATypes[] = {11, 14, 15, 16};
    if (technology == kTechnologyNfcA && rate >= 1 && rate <= 4)
        return kNfcATypes[rate - 1];
    if (technology == kTechnologyNfcF && (rate == 2 || rate == 3))
        return static_cast<uint8_t>(rate == 2 ? 12 : 13);
    return 0;
}

std::optional<TargetReply> ChipListener::Exchange(RfField& field, std::span<const uint8_t> block,
                                                  const std::vector<ChipListenRecord>& records,
                                                  std::span<const uint8_t> frame, uint16_t timeout)
{
    // A host that listens again has given the link up.
    if (block.size() == kChipTargetBlockSize && block[target_block::kListenPhase] == 1 && link_.activated)
        link_.activated = false;
    if (!frame.empty())
        field.AnswerInitiator(frame, 0);
    if (timeout == 0 || block.size() != kChipTargetBlockSize)
        return std::nullopt;
    // A listen without end still ends for the simulation: what has not reached the host by the horizon never does.
    const int64_t until = timeout == kChipWaitForever ? kChipListenHorizon : int64_t{timeout} * kChipUnit;
    int64_t now = 0;
    for (;;)
    {
        const std::optional<InitiatorHeard> heard = field.ListenForInitiator(now, until);
        if (!heard)
            return std::nullopt;
        now = heard->at;
        if (!heard->frame)
        {
            const bool wasUp = link_.activated;
            link_ = {};
            if (!wasUp)
                continue;
            TargetReply ended;
            ended.rfStatus = kTargetLinkEnded;
            ended.duration = now;
            return ended;
        }
        const InitiatorFrame& in = *heard->frame;
        Bytes answer;
        if (const Handled handled = AnswerPolling(in, block, answer); handled != Handled::No)
        {
            if (handled == Handled::Answered)
                field.AnswerInitiator(answer, now + kChipListenAnswerDelay);
            continue;
        }
        if (!Addressed(in))
            continue;
        if (!link_.activated)
        {
            link_.activated = true;
            const bool polled = in.technology == kTechnologyNfcA || link_.nfcFPolled;
            link_.detail = static_cast<uint8_t>(kTargetDetailProtocolFrame | (polled ? kTargetDetailPolled : 0));
        }
        link_.technology = in.technology;
        link_.rate = in.rate;
        TargetReply reply;
        reply.head = {TargetActivationType(link_.technology, link_.rate), 0, link_.detail};
        reply.duration = now;
        if (const std::optional<size_t> index = MatchingRecord(records, in.bytes))
        {
            const ChipListenRecord& record = records[*index];
            field.AnswerInitiator(record.part2, now + kChipListenAnswerDelay);
            reply.head[1] = record.head[kRecordClass];
            reply.data = {static_cast<uint8_t>(*index)};
            if (record.head[kRecordPhaseAfter] == 1)
                EndLink(record.head[kRecordDeselects] == 1 ? CardState::Halted : CardState::Idle);
            return reply;
        }
        reply.data = in.bytes;
        const std::span<const uint8_t> dep = DepCommand(in);
        const bool deselect = in.technology == kTechnologyNfcA && !in.bytes.empty() && in.bytes.size() <= 2 &&
                              (in.bytes[0] == kDeselect || in.bytes[0] == kDeselectWithCid);
        const bool halt = in.technology == kTechnologyNfcA && in.bytes == Bytes{kHltaCommand, 0x00};
        const bool depEnd = dep.size() >= 2 && dep.size() <= 3 && dep[0] == kNfcDepRequest &&
                            (dep[1] == kDslReq || dep[1] == kRlsReq);
        if (deselect || halt || (depEnd && dep[1] == kDslReq))
            EndLink(CardState::Halted);
        else if (depEnd)
            EndLink(CardState::Idle);
        return reply;
    }
}

ChipListener::Handled ChipListener::AnswerPolling(const InitiatorFrame& frame, std::span<const uint8_t> block,
                                                  Bytes& answer)
{
    if (frame.technology == kTechnologyNfcA)
        return AnswerNfcA(frame.bytes, block, answer);
    if (frame.technology == kTechnologyNfcF)
        return AnswerNfcF(frame.bytes, block, answer);
    return Handled::No;
}

ChipListener::Handled ChipListener::AnswerNfcA(std::span<const uint8_t> frame, std::span<const uint8_t> block,
                                               Bytes& answer)
{
    if (link_.activated)
        return Handled::No;
    const Bytes uid = Nfcid1(block);
    const bool wakes = frame.size() == 1 && (frame[0] == kWupa || (frame[0] == kReqa && link_.nfcA != CardState::Halted));
    if (wakes)
    {
        link_.nfcA = CardState::Ready;
        answer.assign(block.begin() + target_block::kSensRes, block.begin() + target_block::kSensRes + kSensResSize);
        return Handled::Answered;
    }
    if (link_.nfcA == CardState::Ready && frame.size() == 2 && frame[0] == kSelectCascade1 && frame[1] == kSddWholeUid)
    {
        answer = uid;
        answer.push_back(Bcc(uid));
        return Handled::Answered;
    }
    if (link_.nfcA == CardState::Ready && frame.size() == 7 && frame[0] == kSelectCascade1 &&
        frame[1] == kSelWholeUid)
    {
        if (!std::ranges::equal(frame.subspan(2, 4), uid) || frame[6] != Bcc(uid))
            return Handled::Silently; // another card's UID
        link_.nfcA = CardState::Active;
        answer = {block[target_block::kSelRes]};
        return Handled::Answered;
    }
    if (link_.nfcA == CardState::Active && frame.size() == 2 && frame[0] == kHltaCommand && frame[1] == 0x00)
    {
        link_.nfcA = CardState::Halted;
        return Handled::Silently;
    }
    // Polling frames the card is not in the state for go unanswered; anything else is for the link.
    const bool polling = (frame.size() == 1 && (frame[0] == kReqa || frame[0] == kWupa)) ||
                         (!frame.empty() && frame[0] == kSelectCascade1);
    return polling || link_.nfcA != CardState::Active ? Handled::Silently : Handled::No;
}

ChipListener::Handled ChipListener::AnswerNfcF(std::span<const uint8_t> frame, std::span<const uint8_t> block,
                                               Bytes& answer)
{
    if (frame.size() != kSensfReqLength || frame[0] != kSensfReqLength || frame[1] != kSensfReqCode)
        return Handled::No;
    const std::span<const uint8_t> systemCode = block.subspan(target_block::kSystemCode, 2);
    if (!SystemCodeMatches(frame.subspan(2, 2), systemCode))
        return Handled::Silently;
    answer = {0, kSensfResCode};
    answer.insert(answer.end(), block.begin() + target_block::kNfcid2,
                  block.begin() + target_block::kNfcid2 + kNfcid2PadSize);
    if (frame[4] == kRequestSystemCode)
        answer.insert(answer.end(), systemCode.begin(), systemCode.end());
    answer[0] = static_cast<uint8_t>(answer.size());
    link_.nfcFPolled = true;
    return Handled::Answered;
}

bool ChipListener::Addressed(const InitiatorFrame& frame) const
{
    // A link moves between NFC-A and NFC-F framing with its bit rate (PSL_REQ).
    if (link_.activated)
        return true;
    return frame.technology == kTechnologyNfcF || link_.nfcA == CardState::Active;
}

void ChipListener::EndLink(CardState state)
{
    link_.activated = false;
    link_.nfcFPolled = false;
    link_.nfcA = state;
}

} // namespace sim

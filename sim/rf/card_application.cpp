#include "sim/rf/card_application.h"

#include <algorithm>
#include <stdexcept>

namespace sim::rf
{
namespace
{

constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kSelectByFid = 0x00;
constexpr uint8_t kSelectChildDf = 0x01;
constexpr uint8_t kSelectChildEf = 0x02;
constexpr uint8_t kSelectParent = 0x03;
constexpr uint8_t kSelectByName = 0x04;
constexpr uint8_t kNoResponseData = 0x0C;
constexpr uint8_t kSfiFlag = 0x80;

Bytes Status(uint16_t sw)
{
    return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)};
}

Bytes WithStatus(Bytes data, uint16_t sw)
{
    data.push_back(static_cast<uint8_t>(sw >> 8));
    data.push_back(static_cast<uint8_t>(sw));
    return data;
}

void Tlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value)
{
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The body of a command APDU: data and Le (0 when none is expected, 256 or 65536 for a zero Le).
struct Body
{
    std::span<const uint8_t> data;
    size_t le = 0;
};

std::optional<Body> ParseBody(std::span<const uint8_t> apdu)
{
    const std::span<const uint8_t> rest = apdu.subspan(4);
    Body body;
    if (rest.empty())
        return body;
    if (rest.size() == 1)
    {
        body.le = rest[0] == 0 ? 256 : rest[0];
        return body;
    }
    if (rest[0] != 0)
    {
        const size_t lc = rest[0];
        if (rest.size() != 1 + lc && rest.size() != 2 + lc)
            return std::nullopt;
        body.data = rest.subspan(1, lc);
        if (rest.size() == 2 + lc)
            body.le = rest.back() == 0 ? 256 : rest.back();
        return body;
    }
    // Extended lengths: a zero byte, then two-byte Lc and/or Le.
    if (rest.size() < 3)
        return std::nullopt;
    const size_t first = size_t{rest[1]} << 8 | rest[2];
    if (rest.size() == 3)
    {
        body.le = first == 0 ? 65536 : first;
        return body;
    }
    if (first == 0 || (rest.size() != 3 + first && rest.size() != 5 + first))
        return std::nullopt;
    body.data = rest.subspan(3, first);
    if (rest.size() == 5 + first)
    {
        const size_t le = size_t{rest[3 + first]} << 8 | rest[4 + first];
        body.le = le == 0 ? 65536 : le;
    }
    return body;
}

} // namespace

Bytes Pattern(size_t length)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
    {
        // Not periodic in 256, so a block delivered twice or out of order shows.
        bytes[i] = static_cast<uint8_t>(i ^ (i >> 8) * 0x3B);
    }
    return bytes;
}

Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, size_t le)
{
    Bytes apdu = {cla, ins, p1, p2};
    const bool extended = data.size() > 255 || le > 256;
    if (!extended)
    {
        if (!data.empty())
        {
            apdu.push_back(static_cast<uint8_t>(data.size()));
            apdu.insert(apdu.end(), data.begin(), data.end());
        }
        if (le != 0)
            apdu.push_back(static_cast<uint8_t>(le == 256 ? 0 : le));
        return apdu;
    }
    apdu.push_back(0x00);
    if (!data.empty())
    {
        apdu.push_back(static_cast<uint8_t>(data.size() >> 8));
        apdu.push_back(static_cast<uint8_t>(data.size()));
        apdu.insert(apdu.end(), data.begin(), data.end());
    }
    if (le != 0)
    {
        const size_t coded = le >= 65536 ? 0 : le;
        apdu.push_back(static_cast<uint8_t>(coded >> 8));
        apdu.push_back(static_cast<uint8_t>(coded));
    }
    return apdu;
}

uint16_t StatusWord(std::span<const uint8_t> answer)
{
    if (answer.size() < 2)
        return 0;
    return static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

CardApplication::CardApplication()
{
    Node mf;
    mf.fid = kMasterFile;
    mf.parent = kMasterFile;
    mf.directory = true;
    nodes_[{kMasterFile, kMasterFile}] = mf;
}

void CardApplication::AddDirectory(Bytes name, uint16_t fid, uint16_t parent)
{
    std::lock_guard lock(mutex_);
    Node node;
    node.fid = fid;
    node.parent = parent;
    node.directory = true;
    node.name = std::move(name);
    nodes_[{parent, fid}] = std::move(node);
}

void CardApplication::AddFile(uint16_t fid, Bytes data, uint16_t parent, uint8_t sfi)
{
    std::lock_guard lock(mutex_);
    Node node;
    node.fid = fid;
    node.parent = parent;
    node.data = std::move(data);
    node.sfi = sfi;
    nodes_[{parent, fid}] = std::move(node);
}

Bytes CardApplication::File(uint16_t fid, uint16_t parent) const
{
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find({parent, fid});
    if (found == nodes_.end() || found->second.directory)
        throw std::out_of_range("no such EF");
    return found->second.data;
}

void CardApplication::SetHandler(std::function<std::optional<Bytes>(std::span<const uint8_t> apdu)> handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void CardApplication::Reset()
{
    std::lock_guard lock(mutex_);
    currentDf_ = {kMasterFile, kMasterFile};
    currentEf_.reset();
}

std::vector<Bytes> CardApplication::Commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

const CardApplication::Node* CardApplication::FindDirectory(uint16_t fid) const
{
    const auto found = std::ranges::find_if(
        nodes_, [&](const auto& entry) { return entry.second.directory && entry.second.fid == fid; });
    return found == nodes_.end() ? nullptr : &found->second;
}

const CardApplication::Node* CardApplication::Find(uint16_t parent, uint16_t fid) const
{
    const auto found = nodes_.find({parent, fid});
    return found == nodes_.end() ? nullptr : &found->second;
}

Bytes CardApplication::Process(std::span<const uint8_t> apdu)
{
    std::lock_guard lock(mutex_);
    commands_.emplace_back(apdu.begin(), apdu.end());
    if (handler_)
        if (auto answer = handler_(apdu))
            return std::move(*answer);
    if (apdu.size() < 4)
        return Status(kSwWrongLength);
    const auto body = ParseBody(apdu);
    if (!body)
        return Status(kSwWrongLength);
    const uint8_t cla = apdu[0];
    const uint8_t ins = apdu[1];
    const uint8_t p1 = apdu[2];
    const uint8_t p2 = apdu[3];
    if (cla == kClaProprietary)
    {
        switch (ins)
        {
            case kInsAnswerOfLength: return WithStatus(Pattern(size_t{p1} << 8 | p2), kSwOk);
            case kInsEcho: return WithStatus(Bytes(body->data.begin(), body->data.end()), kSwOk);
            default: return Status(kSwUnknownIns);
        }
    }
    // Interindustry classes without secure messaging, any logical channel.
    if ((cla & 0xF0) != 0x00)
        return Status(kSwUnknownCla);
    switch (ins)
    {
        case kInsSelect: return Select(p1, p2, body->data);
        case kInsReadBinary:
            if (!body->data.empty() || body->le == 0)
                return Status(kSwWrongLength);
            return Binary(false, p1, p2, {}, body->le);
        case kInsUpdateBinary:
            if (body->data.empty() || body->le != 0)
                return Status(kSwWrongLength);
            return Binary(true, p1, p2, body->data, 0);
        default: return Status(kSwUnknownIns);
    }
}

Bytes CardApplication::Select(uint8_t p1, uint8_t p2, std::span<const uint8_t> data)
{
    if ((p2 & ~kNoResponseData) != 0)
        return Status(kSwWrongP1P2);
    const Node* node = nullptr;
    if (p1 == kSelectByFid)
    {
        if (data.empty())
            node = Find(kMasterFile, kMasterFile);
        else if (data.size() != 2)
            return Status(kSwWrongLength);
        else
        {
            const auto fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
            const Node& current = nodes_.at(currentDf_);
            const Node* sibling = Find(current.parent, fid);
            // The MF, the current DF's children, the current DF itself, its parent and the parent's other DFs.
            node = Find(fid == kMasterFile ? kMasterFile : current.fid, fid);
            if (node == nullptr && fid == current.fid)
                node = &current;
            if (node == nullptr && fid == current.parent)
                node = FindDirectory(fid);
            if (node == nullptr && sibling != nullptr && sibling->directory)
                node = sibling;
        }
    }
    else if (p1 == kSelectChildDf || p1 == kSelectChildEf)
    {
        if (data.size() != 2)
            return Status(kSwWrongLength);
        node = Find(currentDf_.second, static_cast<uint16_t>(data[0] << 8 | data[1]));
        if (node != nullptr && node->directory != (p1 == kSelectChildDf))
            node = nullptr;
    }
    else if (p1 == kSelectParent)
    {
        if (!data.empty())
            return Status(kSwWrongLength);
        node = currentDf_.second == kMasterFile ? nullptr : FindDirectory(currentDf_.first);
    }
    else if (p1 == kSelectByName)
    {
        if (data.empty() || data.size() > 16)
            return Status(kSwWrongLength);
        // A whole name first, then the first name that starts with the bytes given.
        for (const bool whole : {true, false})
        {
            for (const auto& [key, candidate] : nodes_)
            {
                if (!candidate.directory || candidate.name.size() < data.size() ||
                    (whole && candidate.name.size() != data.size()))
                    continue;
                if (std::equal(data.begin(), data.end(), candidate.name.begin()))
                {
                    node = &candidate;
                    break;
                }
            }
            if (node != nullptr)
                break;
        }
    }
    else
        return Status(kSwWrongP1P2);
    if (node == nullptr)
        return Status(kSwNotFound);

    Bytes fci;
    Bytes inner;
    const uint8_t id[] = {static_cast<uint8_t>(node->fid >> 8), static_cast<uint8_t>(node->fid)};
    if (node->directory)
    {
        currentDf_ = Key{node->parent, node->fid};
        currentEf_.reset();
        if (!node->name.empty())
            Tlv(inner, 0x84, node->name);
        Tlv(inner, 0x83, id);
        Tlv(fci, 0x6F, inner);
    }
    else
    {
        currentEf_ = Key{node->parent, node->fid};
        const uint8_t size[] = {static_cast<uint8_t>(node->data.size() >> 8), static_cast<uint8_t>(node->data.size())};
        const uint8_t descriptor[] = {0x01};
        Tlv(inner, 0x80, size);
        Tlv(inner, 0x82, descriptor);
        Tlv(inner, 0x83, id);
        Tlv(fci, 0x62, inner);
    }
    if ((p2 & kNoResponseData) == kNoResponseData)
        fci.clear();
    return WithStatus(std::move(fci), kSwOk);
}

Bytes CardApplication::Binary(bool update, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, size_t le)
{
    size_t offset = 0;
    if ((p1 & kSfiFlag) != 0)
    {
        const uint8_t sfi = p1 & 0x1F;
        if ((p1 & 0x60) != 0 || sfi == 0 || sfi == 0x1F)
            return Status(kSwWrongP1P2);
        const auto found = std::ranges::find_if(nodes_, [&](const auto& entry) {
            return entry.first.first == currentDf_.second && !entry.second.directory && entry.second.sfi == sfi;
        });
        if (found == nodes_.end())
            return Status(kSwNotFound);
        currentEf_ = found->first;
        offset = p2;
    }
    else
    {
        if (!currentEf_)
            return Status(kSwNoCurrentEf);
        offset = size_t{p1} << 8 | p2;
    }
    Bytes& file = nodes_.at(*currentEf_).data;
    if (update)
    {
        if (offset + data.size() > file.size())
            return Status(kSwNoSpace);
        std::ranges::copy(data, file.begin() + static_cast<std::ptrdiff_t>(offset));
        return Status(kSwOk);
    }
    if (offset > file.size() || (offset == file.size() && !file.empty()))
        return Status(kSwWrongOffset);
    const size_t count = std::min(le, file.size() - offset);
    Bytes answer(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + count));
    return WithStatus(std::move(answer), count < le ? kSwEndOfFile : kSwOk);
}

} // namespace sim::rf

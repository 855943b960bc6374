#include "sim/chip/host_frame.h"

#include <algorithm>
#include <stdexcept>

namespace sim
{
namespace
{

constexpr size_t kNormalHeaderSize = 5;   // start code, LEN, LCS
constexpr size_t kExtendedHeaderSize = 8; // start code, FF FF, LEN low, LEN high, LCS
constexpr size_t kTrailerSize = 2;        // DCS, postamble

uint8_t Negated(unsigned sum)
{
    return static_cast<uint8_t>(0u - sum);
}

unsigned Sum(std::span<const uint8_t> bytes)
{
    unsigned sum = 0;
    for (uint8_t byte : bytes)
        sum += byte;
    return sum;
}

std::vector<uint8_t> Finish(std::vector<uint8_t> frame, std::span<const uint8_t> data)
{
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(Negated(Sum(data)));
    frame.push_back(0x00);
    return frame;
}

bool StartsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool Equals(std::span<const uint8_t> bytes, std::span<const uint8_t> fixed)
{
    return std::ranges::equal(bytes, fixed);
}

// The checks run in the order the chip meets the bytes on the wire: it needs a trustworthy LEN before it can know
// where the frame should end, so a length checksum fault is reported even when the size is wrong as well.
HostFrame DecodeBody(std::span<const uint8_t> bytes, size_t headerSize, size_t length, unsigned lengthSum,
                     size_t maxLength)
{
    if ((lengthSum & 0xFF) != 0)
        return {HostFrameKind::ChecksumFault, {}};
    if (length > maxLength || bytes.size() != headerSize + length + kTrailerSize || bytes.back() != 0x00)
        return {HostFrameKind::NotAFrame, {}};
    const std::span<const uint8_t> data = bytes.subspan(headerSize, length);
    if (((Sum(data) + bytes[headerSize + length]) & 0xFF) != 0)
        return {HostFrameKind::ChecksumFault, {}};
    return {HostFrameKind::Data, std::vector<uint8_t>(data.begin(), data.end())};
}

} // namespace

std::vector<uint8_t> EncodeNormalFrame(std::span<const uint8_t> data)
{
    if (data.size() > kNormalFrameMaxData)
        throw std::length_error("normal frame data longer than 255 bytes");
    const auto length = static_cast<uint8_t>(data.size());
    return Finish({0x00, 0x00, 0xFF, length, Negated(length)}, data);
}

std::vector<uint8_t> EncodeExtendedFrame(std::span<const uint8_t> data)
{
    if (data.size() > kExtendedFrameMaxData)
        throw std::length_error("extended frame data longer than 790 bytes");
    const auto low = static_cast<uint8_t>(data.size() & 0xFF);
    const auto high = static_cast<uint8_t>(data.size() >> 8);
    return Finish({0x00, 0x00, 0xFF, 0xFF, 0xFF, low, high, Negated(low + high)}, data);
}

HostFrame DecodeHostFrame(std::span<const uint8_t> bytes)
{
    // The acknowledgements are told apart from data frames only by their fixed bytes: as normal frames their
    // length checksums would not add up.
    if (Equals(bytes, kChipAckFrame))
        return {HostFrameKind::Ack, {}};
    if (Equals(bytes, kChipNackFrame))
        return {HostFrameKind::Nack, {}};
    if (StartsWith(bytes, {0x00, 0x00, 0xFF, 0xFF, 0xFF}))
    {
        if (bytes.size() < kExtendedHeaderSize + kTrailerSize)
            return {HostFrameKind::NotAFrame, {}};
        const size_t length = bytes[5] | static_cast<size_t>(bytes[6]) << 8;
        return DecodeBody(bytes, kExtendedHeaderSize, length, bytes[5] + bytes[6] + bytes[7], kExtendedFrameMaxData);
    }
    if (StartsWith(bytes, {0x00, 0x00, 0xFF}) && bytes.size() >= kNormalHeaderSize + kTrailerSize)
        return DecodeBody(bytes, kNormalHeaderSize, bytes[3], bytes[3] + bytes[4], kNormalFrameMaxData);
    return {HostFrameKind::NotAFrame, {}};
}

} // namespace sim

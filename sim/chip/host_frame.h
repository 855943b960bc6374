// The simulated reader chip's own reading and writing of host frames. Deliberately separate from the product's frame
// builders and parsers: the chip is the peer that checks them, so it must not share their mistakes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim
{

inline constexpr std::array<uint8_t, 6> kChipAckFrame = {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};
inline constexpr std::array<uint8_t, 6> kChipNackFrame = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
// A normal frame whose only data byte is 0x7F: the chip's way of saying it cannot carry out a command.
inline constexpr std::array<uint8_t, 8> kChipErrorFrame = {0x00, 0x00, 0xFF, 0x01, 0xFF, 0x7F, 0x81, 0x00};

inline constexpr size_t kNormalFrameMaxData = 255;
// The chip's receive and transmit buffers hold no more than this; longer extended frames are line noise to it.
inline constexpr size_t kExtendedFrameMaxData = 790;

// Both encoders throw std::length_error for data longer than the frame can carry: only a chip model bug gets there.
std::vector<uint8_t> EncodeNormalFrame(std::span<const uint8_t> data);
std::vector<uint8_t> EncodeExtendedFrame(std::span<const uint8_t> data);

enum class HostFrameKind
{
    Ack,
    Nack,
    // A well-formed normal or extended frame; its data is not interpreted here.
    Data,
    // The frame starts and is sized like a frame, but a length or data checksum does not add up.
    ChecksumFault,
    // Anything the chip cannot even recognise as a frame: no start code, wrong total length, LEN over the limit,
    // missing postamble, too short.
    NotAFrame,
};

struct HostFrame
{
    HostFrameKind kind = HostFrameKind::NotAFrame;
    std::vector<uint8_t> data; // only for HostFrameKind::Data
};

// Reads exactly one frame: a write that carries anything before or after the frame is not a frame.
HostFrame DecodeHostFrame(std::span<const uint8_t> bytes);

} // namespace sim

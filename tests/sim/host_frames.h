// The simulator tests' own host frames, written apart from the chip's encoder so that the encoder is not checked
// against itself.
#pragma once

#include <cstdint>
#include <vector>

namespace simtest
{

// An extended frame around `data`: 00 00 FF FF FF, the length (low byte first) and its checksum, the data, the data's
// checksum, 00.
inline std::vector<uint8_t> Extended(const std::vector<uint8_t>& data)
{
    const auto low = static_cast<uint8_t>(data.size() & 0xFF);
    const auto high = static_cast<uint8_t>(data.size() >> 8);
    // Pushed byte by byte: g++ 12 at -O2 misreads an insert behind an initialiser list as out of bounds.
    std::vector<uint8_t> frame;
    frame.reserve(data.size() + 10);
    for (uint8_t byte : {uint8_t{0x00}, uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xFF}, uint8_t{0xFF}, low, high,
                         static_cast<uint8_t>(0u - low - high)})
        frame.push_back(byte);
    uint8_t sum = 0;
    for (uint8_t byte : data)
    {
        sum = static_cast<uint8_t>(sum + byte);
        frame.push_back(byte);
    }
    frame.push_back(static_cast<uint8_t>(0u - sum));
    frame.push_back(0x00);
    return frame;
}

} // namespace simtest

// Where the simulated reader's time goes, in host-clock units (100 ns). Every delay the lower driver adds to a frame
// is computed here and nowhere else, so tests can predict exact virtual times.
//
// Bus: each bulk transfer costs a fixed latency (the host controller scheduling it and the handshake) plus its bytes
// at the bus bit rate, rounded up to whole 100 ns units. Full speed by default: 125 us + n * 8 / 12 Mbit/s, about
// 0.67 us a byte, so a 12-byte frame takes 125 us + 8 us.
//
// Chip: the acknowledgement of a frame is readable `ackDelay` after the write has completed on the bus; the answer
// (and anything else the chip queues for that frame) `processingTime` after it, or the time configured for the
// command code, plus the time the chip itself says the command takes (a card exchange waits out its card time-out).
// A read issued earlier waits for that moment; the read's own transfer then follows.
//
// Control codes cost no time: the lower driver answers them from its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim
{

struct UsbTiming
{
    int64_t transferLatency = 1250; // 125 us
    uint64_t bitsPerSecond = 12'000'000;

    int64_t ackDelay = 0;
    int64_t processingTime = 10'000; // 1 ms
    // Command code (the byte behind the command identifier) -> processing time, for commands that take longer.
    std::map<uint8_t, int64_t> commandProcessingTime;

    int64_t TransferTime(size_t bytes) const;
    int64_t ProcessingTime(uint8_t commandCode) const;
};

} // namespace sim

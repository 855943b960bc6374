#include "sim/usb/usb_timing.h"

namespace sim
{

int64_t UsbTiming::TransferTime(size_t bytes) const
{
    constexpr uint64_t unitsPerSecond = 10'000'000;
    const uint64_t bits = uint64_t{bytes} * 8;
    const uint64_t wire = bitsPerSecond == 0 ? 0 : (bits * unitsPerSecond + bitsPerSecond - 1) / bitsPerSecond;
    return transferLatency + static_cast<int64_t>(wire);
}

int64_t UsbTiming::ProcessingTime(uint8_t commandCode) const
{
    const auto it = commandProcessingTime.find(commandCode);
    return it == commandProcessingTime.end() ? processingTime : it->second;
}

} // namespace sim

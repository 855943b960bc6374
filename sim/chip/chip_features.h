// The chip's firmware generations, as far as they change what the chip accepts and sends: a feature is a limitation
// of older firmware, true for chip ids 0 to 5 with a firmware version up to the feature's last version.
//
// | feature | last firmware version with the limitation | what the chip model does differently         |
// |---------|-------------------------------------------|-----------------------------------------------|
// | 1       | 0x0299                                    | data-area offset and length are 16-bit        |
// | 5       | 0x0619                                    | target answers carry two head bytes, not three |
// The other features (0, 2, 3, 4, 6) change only what the host chooses to send.
#pragma once

#include "sim/chip/reader_chip.h"

#include <cstdint>

namespace sim
{

inline constexpr unsigned kChipFirmwareFeatureCount = 7;

// Written apart from the product's own table, which it is there to check. Versions 0x0101 to 0x0199 of chips 0 to 5
// are an older numbering and compare multiplied by 16, which puts them past every limitation.
bool ChipHasFirmwareFeature(unsigned feature, uint16_t chipId, uint16_t firmwareVersion);

// `base` with chip id 0 and the firmware version at the edge of the feature's range: the last version that has the
// limitation (on) or the first one past it (off). Features with a later last version stay true, earlier ones false,
// so a test of one feature sees its neighbours at their boundary too. Throws std::out_of_range for a feature past 6.
ChipIdentity IdentityWithFeature(unsigned feature, bool on, ChipIdentity base = {});

} // namespace sim

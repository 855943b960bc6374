#include "sim/chip/chip_features.h"

#include <array>
#include <stdexcept>

namespace sim
{
namespace
{

constexpr uint16_t kLastLimitedChipId = 5;
constexpr uint16_t kFirstVersion = 0x0001;
constexpr std::array<uint16_t, kChipFirmwareFeatureCount> kLastVersion = {0x0199, 0x0299, 0x0519, 0x0599,
                                                                          0x0609, 0x0619, 0x0711};

uint32_t NormalisedVersion(uint16_t chipId, uint16_t version)
{
    if (chipId <= kLastLimitedChipId && version >= 0x0101 && version <= 0x0199)
        return uint32_t{version} * 16;
    return version;
}

} // namespace

bool ChipHasFirmwareFeature(unsigned feature, uint16_t chipId, uint16_t firmwareVersion)
{
    if (feature >= kChipFirmwareFeatureCount || chipId > kLastLimitedChipId)
        return false;
    const uint32_t version = NormalisedVersion(chipId, firmwareVersion);
    return version >= kFirstVersion && version <= kLastVersion[feature];
}

ChipIdentity IdentityWithFeature(unsigned feature, bool on, ChipIdentity base)
{
    if (feature >= kChipFirmwareFeatureCount)
        throw std::out_of_range("no such firmware feature");
    // Feature 0 ends inside the older numbering, whose versions all compare past every range: its edges are the
    // version below that numbering and the first one above it.
    const bool olderNumbering = feature == 0;
    base.chipId = 0;
    if (on)
        base.firmwareVersion = olderNumbering ? uint16_t{0x0100} : kLastVersion[feature];
    else
        base.firmwareVersion = olderNumbering ? uint16_t{0x0200} : static_cast<uint16_t>(kLastVersion[feature] + 1);
    return base;
}

} // namespace sim

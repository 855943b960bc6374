// The one place the tool looks inside the driver, as a test fixture would: the driver's current card, read under
// the device's own mutex. Everything else the tool learns through the doors applications use.
#pragma once

#include "machine/pnp.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace marlok
{

struct CurrentCard
{
    // 0 none, 1 Type A, 2 Type B, 3 Picopass, 4 Qantor, 5 Type 1 (the driver's numbering).
    int technology = 0;
    // UID of a Type A card or Type 1 tag, IDm of a Qantor card, PUPI of a Type B card, CSN of a Picopass card.
    std::vector<uint8_t> identity;
};

// nullopt when the device has no driver context (not added, or already gone).
std::optional<CurrentCard> ReadCurrentCard(machine::pnp::Device* device);

} // namespace marlok

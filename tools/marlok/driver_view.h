// The one place the tool looks inside the driver, as a test fixture would: the driver's current card, read under
// the device's own mutex, and the hand-over of peers' messages. Everything else the tool learns through the doors
// applications use.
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

// A peer's message handed to the driver on a System thread, as the polling thread will once peers are read; the
// status of NFP_DeliverPeerMessage, or nullopt without a driver context. Until then this is the tool's one way in
// for received messages: it runs the driver's own delivery, linked into the tool, on the loaded driver's context.
std::optional<long> DeliverPeerMessage(machine::pnp::Device* device, const std::vector<uint8_t>& message);

} // namespace marlok

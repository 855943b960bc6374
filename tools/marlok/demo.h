// `marlok demo`: the main road, an application's APDUs to a contactless card through the smart-card service, told
// step by step in virtual time.
#pragma once

#include <cstdint>
#include <optional>

namespace marlok
{

// 0 when every step did what it should; a failure is reported with the schedule that replays it. No seed: the
// machine's default (MARLOK_SEED, else 0).
int RunDemo(bool trace, std::optional<uint64_t> seed);

} // namespace marlok

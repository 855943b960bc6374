// `marlok demo`: the main road, an application's APDUs to a contactless card through the smart-card service, told
// step by step in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace marlok
{

// 0 when every step did what it should; a failure is reported with the schedule that replays it. No seed: the
// machine's default (MARLOK_SEED, else 0).
int RunDemo(bool trace, std::optional<uint64_t> seed);
// A road on a machine booted for it with the seed; a failure (not 0) is reported with the schedule that replays it.
int RunOnMachine(const std::string& name, std::optional<uint64_t> seed, const std::function<int()>& road);
// `marlok demo --ble`: the Bluetooth LE reader's main road, host frames to a Qantor card through the user-mode driver
// in its driver host, a lost link and its recovery, and the device unplugged.
int RunBleDemo(bool trace, std::optional<uint64_t> seed);

} // namespace marlok

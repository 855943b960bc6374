// Interrupt request level of the calling host thread. Kernel-mode entry points raise and lower it; the host checks
// it where Windows does (waits, paged pool, page faults are not modelled).
#pragma once

#include <cstdint>

namespace machine
{

constexpr uint8_t kPassiveLevel = 0;
constexpr uint8_t kApcLevel = 1;
constexpr uint8_t kDispatchLevel = 2;

uint8_t CurrentIrql();
void SetCurrentIrql(uint8_t irql);

} // namespace machine

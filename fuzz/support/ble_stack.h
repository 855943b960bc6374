// The Bluetooth LE reader stack's world for fuzzers: a machine booted once for every input, with one simulated
// Bluetooth LE reader paired and connected, and the driver's process-wide reader directory set up as at its load.
// What an input must leave behind: the reader's lock names gone, no handle more than before it ran.
#pragma once

#include "fuzz_input.h"

#include "sim/ble/ble_reader.h"

#include <cstddef>

namespace blestack
{

using fuzzstack::Check;
using fuzzstack::Fail;
using fuzzstack::Input;

inline constexpr uint64_t kReaderAddress = 0x0A1B2C3D4E5Full;

struct Stack
{
    sim::BleReader* reader;
};

// Boots the machine and pairs the reader on the first call; the same stack afterwards, with the reader's link up
// and its record of writes and indications empty. Shut down when the process exits.
Stack& TheStack();

// Handles of the calling process, to compare before and after an input.
size_t HandleCount();
// Fails when a shared slot or the exclusive lock of reader index 0 still exists.
void CheckReaderUnlocked();

} // namespace blestack

// Where a driver's debug output (DbgPrintEx) goes: nowhere, unless the program sets an output. Host internals:
// product code never includes this.
#pragma once

#include <functional>
#include <string_view>

namespace machine
{

// One line as the driver formatted it, without its line break; called on the driver's thread.
using DebugOutput = std::function<void(std::string_view line)>;

// Sets the output; an empty function sets none. Safe from any thread.
void SetDebugOutput(DebugOutput output);
// Whether an output is set, and one line to it (the user-mode OutputDebugStringA's way in).
bool DebugOutputSet();
void WriteDebugLine(std::string_view line);

} // namespace machine

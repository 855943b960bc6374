// Registry key handles, as the kernel-mode Zw registry calls hand them out (defined in marlok_km). Their values
// start at 0x40000000 and step by 4, so they never collide with object handles of a process table.
#pragma once

#include <cstddef>

namespace machine
{

// Closes a registry key handle; false when the value is not an open registry handle (ZwClose then tries the
// object handle tables).
bool CloseRegistryHandle(void* handle);

// Open registry key handles, for leak checks at the end of a test or a driver's unload.
size_t OpenRegistryHandleCount();

} // namespace machine

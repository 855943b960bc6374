// Host-side control of the random source, for tests; programs never call it.
#pragma once

#include "ntdef.h"

// The next `calls` draws fail with `status` (0 calls: none).
void BCryptHostInjectFailure(NTSTATUS status, unsigned calls);

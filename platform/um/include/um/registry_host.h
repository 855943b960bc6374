// Host-side view of the user-mode registry, for tests and the command-line host; applications never call it.
#pragma once

#include <cstddef>

// User-mode registry key handles open now, for leak checks.
size_t RegHostOpenKeyCount();

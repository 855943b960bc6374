// Host-side view of the user-mode registry, for tests and the command-line host; applications never call it.
#pragma once

#include <cstddef>
#include <string_view>

// Where HKEY_CURRENT_USER lies in the machine's registry.
constexpr std::u16string_view kCurrentUserHivePath = u"\\Registry\\User\\S-1-5-21-1000-1000-1000-1001";

// User-mode registry key handles open now, for leak checks.
size_t RegHostOpenKeyCount();

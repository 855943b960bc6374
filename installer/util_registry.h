// Registry reads of the co-installer.
#pragma once

#include <string>

namespace Util
{

// The text of a value under HKEY_LOCAL_MACHINE in the co-installer's own (64-bit) view, up to its first zero byte
// and at most 1,024 bytes; empty when the key or value is missing or cannot be read. The value's type plays no part.
std::string ReadRegString(const std::string& keyPath, const std::string& valueName);

} // namespace Util

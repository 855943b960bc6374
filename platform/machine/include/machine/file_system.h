// The machine's files: an in-memory store of the files the user-mode surface reads by path (driver images in the
// system folder and the like), keyed by their full Windows path ("C:\Windows\System32\drivers\x.sys"), compared
// case-insensitively (ASCII folding) with '/' taken as '\'. Emptied at every boot: tests and hosts put what the
// machine should hold before the code under test looks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace machine::files
{

// The Windows folder and the two system folders under it. A 32-bit program on a 64-bit system (WOW64) that opens a
// path under System32 is redirected to SysWOW64 unless it switched redirection off (see os_config.h).
inline constexpr char16_t kWindowsFolder[] = u"C:\\Windows";
inline constexpr char16_t kSystemFolder[] = u"C:\\Windows\\System32";
inline constexpr char16_t kWow64SystemFolder[] = u"C:\\Windows\\SysWOW64";

// Creates or replaces a file. A path that is not absolute ("X:\...") is refused with false.
bool Put(std::u16string_view path, std::vector<uint8_t> bytes);
bool Remove(std::u16string_view path);
std::optional<std::vector<uint8_t>> Read(std::u16string_view path);

} // namespace machine::files

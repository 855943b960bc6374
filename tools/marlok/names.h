// Names a scenario uses for numbers: the private I/O-control codes, Win32 errors and NTSTATUS values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlok
{

// IOCTL_RW_* (and a few IOCTL_SMARTCARD_*) name -> code.
std::optional<uint32_t> IoctlCodeByName(std::string_view name);
// The name of a code, or its number in hex.
std::string IoctlName(uint32_t code);
std::vector<std::string> IoctlNames();

// ERROR_* names, SCARD_* results of the smart-card service, and STATUS_* names as the Win32 error an application
// sees for that status.
std::optional<uint32_t> Win32ErrorByName(std::string_view name);
// "ERROR_NOT_READY (21)", or the number alone when the host has no name for it.
std::string DescribeWin32Error(uint32_t error);

// STATUS_* name -> value, for the names the host knows.
std::optional<uint32_t> NtStatusByName(std::string_view name);
std::string DescribeNtStatus(uint32_t status);

} // namespace marlok

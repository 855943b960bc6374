// The private interface of the simulated reader's USB function driver: its control codes (device type 0x22,
// METHOD_BUFFERED, any access) with their buffer sizes, and the bits of its answers. The simulator keeps its own
// copy of these numbers rather than sharing the product's: it is the other side that checks them.
#pragma once

#include <cstdint>

namespace sim
{

inline constexpr uint32_t kLowerSetTimeout = 0x2220C0;
inline constexpr uint32_t kLowerGetVersion = 0x2220C8;
inline constexpr uint32_t kLowerReset = 0x2220CC;
inline constexpr uint32_t kLowerGetUnitNumber = 0x2220D0;
inline constexpr uint32_t kLowerGetDeviceFlags = 0x2220D4;
inline constexpr uint32_t kLowerSessionStart = 0x2220D8;
inline constexpr uint32_t kLowerSessionEnd = 0x2220DC;
inline constexpr uint32_t kLowerSetOwner = 0x2220E4;
inline constexpr uint32_t kLowerSetSessionOwner = 0x2220E8;
inline constexpr uint32_t kLowerGetStatusWord = 0x2220EC;
inline constexpr uint32_t kLowerGetDeviceStatus = 0x2220F0;
inline constexpr uint32_t kLowerGetFlags = 0x2220F4;
inline constexpr uint32_t kLowerRestartInterfaces = 0x22210C;
inline constexpr uint32_t kLowerGetReaderCode = 0x222120;
inline constexpr uint32_t kLowerGetDescriptor = 0x222124;
inline constexpr uint32_t kLowerSetSensePeriod = 0x222128;
inline constexpr uint32_t kLowerSetSenseMode = 0x22212C;
inline constexpr uint32_t kLowerGetSerialNumber = 0x222130;
inline constexpr uint32_t kLowerGetSenseConfig = 0x222134;
inline constexpr uint32_t kLowerGetSenseStatus = 0x222138;
inline constexpr uint32_t kLowerSetValue = 0x22213C;
inline constexpr uint32_t kLowerGetProductName = 0x222804;

// Vendor codes: device type 0x22, function codes 0xA00 to 0xAFF, any method and access.
inline constexpr bool IsLowerVendorCode(uint32_t code)
{
    const uint32_t function = (code >> 2) & 0xFFF;
    return (code >> 16) == 0x22 && function >= 0xA00 && function <= 0xAFF;
}

// Buffer sizes. A "caller-sized" output takes what fits of the value, up to its full size.
inline constexpr uint32_t kLowerDescriptorBytes = 18;
inline constexpr uint32_t kLowerProductNameBytes = 64;
inline constexpr uint32_t kLowerSerialNumberBytes = 16;
inline constexpr uint32_t kLowerSerialNumberChars = kLowerSerialNumberBytes / 2;
inline constexpr uint32_t kLowerSenseConfigBytes = 9;
inline constexpr uint32_t kLowerSenseStatusBytes = 8;

inline constexpr uint32_t kLowerInfiniteTimeout = 0xFFFFFFFF;

// The flags word of kLowerGetFlags.
inline constexpr uint32_t kLowerFlagReaderReady = 0x10000;
inline constexpr uint32_t kLowerFlagReaderFailed = 0x40000;

// The reader-kind bits of the device flags (kLowerGetDeviceFlags): both set for the first kind of reader.
inline constexpr uint32_t kLowerDeviceFlagKindHigh = 0x8000;
inline constexpr uint32_t kLowerDeviceFlagKindLow = 0x4000;

// The file name of the private open the filter above makes for its polling thread.
inline constexpr char16_t kLowerPrivateOpenName[] = u"\\+filter";

} // namespace sim

// The records of the reader-detection library: result codes, the four driver kinds, a driver record per driver
// file found and a 151-byte reader record per attached reader, and the device types and option bits that classify
// a reader.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace marlokinst
{

// Result codes of the library. A failure of the system underneath gives QANTORDRVLIB_ERR_SYSTEM (-1).
constexpr uint32_t QANTORDRVLIB_ERR_SUCCESS = 0;
constexpr uint32_t QANTORDRVLIB_ERR_INVALID_ARGUMENT = 0x80000003;
constexpr uint32_t QANTORDRVLIB_ERR_NO_MEMORY = 0xE0020000;
constexpr uint32_t QANTORDRVLIB_ERR_SYSTEM = 0xFFFFFFFF;

// Driver kinds: two older USB reader drivers, the PC-card reader driver, and the package's USB reader driver.
constexpr uint32_t DRIVER_KIND_BRELVEX = 0;
constexpr uint32_t DRIVER_KIND_BRELHON = 1;
constexpr uint32_t DRIVER_KIND_BRELWIX = 2;
constexpr uint32_t DRIVER_KIND_MARLOKUSB = 3;
constexpr uint32_t DRIVER_KIND_COUNT = 4;

// Flags of a driver record.
constexpr uint32_t DRIVER_FLAG_FOUND = 0x10000000;
constexpr uint32_t DRIVER_FLAG_USB = 0x80000000;           // kinds 0, 1 and 3
constexpr uint32_t DRIVER_FLAG_PORT_SOFTWARE = 0x20000000; // and the port software's kind asks for it

struct DriverRecord
{
    uint32_t kind;
    uint32_t flags;
    uint32_t version; // the file's ProductVersion, packed (PackVersion)
};
static_assert(sizeof(DriverRecord) == 12);

// Device types: the top four bits of a reader's device type word.
constexpr uint32_t DEVICE_TYPE_EXTERNAL = 0x10000000;
constexpr uint32_t DEVICE_TYPE_INTERNAL = 0x20000000;
constexpr uint32_t DEVICE_TYPE_PC_CARD = 0x40000000;
constexpr uint32_t DEVICE_TYPE_PERIPHERAL = 0x80000000;
constexpr uint32_t DEVICE_TYPE_MASK = 0xF0000000;

// Option bits of a reader record.
constexpr uint32_t READER_OPTION_CURRENT_CODES = 1; // a brelhon reader
constexpr uint32_t READER_OPTION_SETTING = 2;       // the driver's own setting (bit 0x20 of its value), or marlokusb

// Answers of the readers.
constexpr uint32_t READER_FLAGS_NONE = 0xFFFFFFFF; // device flags of a reader that reports none
constexpr uint32_t READER_UNIT_NUMBER_MAX = 63;    // the last unit number with a handle of its own
constexpr uint16_t READER_IDENTIFIER_NONE = 0xFFFF;
constexpr size_t READER_PRODUCT_NAME_BYTES = 128;

#pragma pack(push, 1)
struct ReaderRecord
{
    uint32_t kind;
    uint8_t unitNumber;  // the low byte of the driver's answer
    uint32_t deviceType; // a device type in the top four bits, the low 28 bits of the device flags below it
    uint32_t options;
    uint16_t statusWord;
    uint32_t driverVersion; // of the interface's driver, from the registry, packed; 0 for kind 2
    char productName[READER_PRODUCT_NAME_BYTES]; // zero-terminated; empty for kind 2
    uint16_t firstIdentifier;  // kind 3 only, else 0
    uint16_t secondIdentifier; // kind 3 only, else 0
};
#pragma pack(pop)

constexpr size_t READER_RECORD_BYTES = 151;
static_assert(sizeof(ReaderRecord) == READER_RECORD_BYTES);
static_assert(offsetof(ReaderRecord, deviceType) == 5 && offsetof(ReaderRecord, statusWord) == 13 &&
              offsetof(ReaderRecord, productName) == 19 && offsetof(ReaderRecord, firstIdentifier) == 147);

} // namespace marlokinst

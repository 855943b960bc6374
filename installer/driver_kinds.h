// What the library knows of each driver kind: its file, the interface class its readers register, the file name
// that opens a reader's control channel, and the codes it answers. Inside the library only.
#pragma once

#include "installer/reader_records.h"

#include "common/ioctl_codes.h"

namespace marlokinst
{

// {0c729742-85a4-4105-8fcd-579e5f2d821e}: registered by the USB readers' own stack, below whichever of the maker's
// USB drivers is installed on it; the file name decides which driver answers.
constexpr GUID GUID_DEVINTERFACE_USB_READER = {
    0x0c729742, 0x85a4, 0x4105, {0x8f, 0xcd, 0x57, 0x9e, 0x5f, 0x2d, 0x82, 0x1e}};
// {0770faa2-7892-4947-a1c5-4d8054b22297}
constexpr GUID GUID_DEVINTERFACE_PC_CARD_READER = {
    0x0770faa2, 0x7892, 0x4947, {0xa1, 0xc5, 0x4d, 0x80, 0x54, 0xb2, 0x22, 0x97}};

// The older drivers' codes of the three queries.
constexpr uint32_t IOCTL_OLDER_GET_UNIT_NUMBER = 0x22244C;
constexpr uint32_t IOCTL_OLDER_GET_STATUS_WORD = 0x222450;
constexpr uint32_t IOCTL_OLDER_GET_DEVICE_FLAGS = 0x222444;
// A vendor code that the USB reader driver passes down to the reader's own driver.
constexpr uint32_t IOCTL_READER_GET_PRODUCT_NAME = 0x222804;

struct QueryCodes
{
    uint32_t unitNumber;
    uint32_t statusWord;
    uint32_t deviceFlags;
};

constexpr QueryCodes kOlderCodes = {IOCTL_OLDER_GET_UNIT_NUMBER, IOCTL_OLDER_GET_STATUS_WORD,
                                    IOCTL_OLDER_GET_DEVICE_FLAGS};
constexpr QueryCodes kCurrentCodes = {IOCTL_RW_GET_UNIT_NUMBER, IOCTL_RW_GET_STATUS_WORD, IOCTL_RW_GET_DEVICE_FLAGS};

struct DriverKind
{
    uint32_t kind;
    const char* fileName;
    const GUID* interfaceClass;
    const char* controlSuffix;
    QueryCodes codes;
    bool flagsRequired;   // the device-flags query must answer, or the reader is left out
    bool asksProductName;
    // The USB reader driver's key under Services whose Parameters hold the option value, and the value's name;
    // null for none.
    const char* parametersService;
    const char* optionValue;
};

constexpr DriverKind kDriverKinds[DRIVER_KIND_COUNT] = {
    {DRIVER_KIND_BRELVEX, "brelvex.sys", &GUID_DEVINTERFACE_USB_READER, "\\KZ\\+ioctl", kOlderCodes, false, true,
     "Brelvex", "101"},
    {DRIVER_KIND_BRELHON, "brelhon.sys", &GUID_DEVINTERFACE_USB_READER, "\\KW\\+ioctl", kCurrentCodes, true, true,
     "brelhon", "101c"},
    {DRIVER_KIND_BRELWIX, "brelwix.sys", &GUID_DEVINTERFACE_PC_CARD_READER, "\\+ioctl", kOlderCodes, false, false,
     "brelwix", "101"},
    {DRIVER_KIND_MARLOKUSB, "marlokusb.sys", &GUID_DEVINTERFACE_USB_READER, "\\KQ\\+ioctl", kCurrentCodes, true, true,
     nullptr, nullptr},
};

} // namespace marlokinst

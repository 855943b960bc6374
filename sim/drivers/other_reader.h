// Readers of the maker's other reader drivers, as setup's co-installer meets them: small WDM function drivers on
// the host's PnP manager that register their device interface, accept a create only with their own file name, and
// answer only the queries the co-installer sends, from a record the test sets up.
//
// The kinds, by what the driver answers:
// - OlderUsb: the USB reader class, the name "\KZ\+ioctl", the older codes (0x22244C unit number, 0x222450 status
//   word, 0x222444 device flags) and the product name 0x222804.
// - CurrentUsb: the USB reader class, "\KW\+ioctl", the current codes (0x2221FC, 0x22226C, 0x2221E4) and 0x222804.
// - PcCard: the PC-card reader class, "\+ioctl", the older codes; no product name.
// - EscapeAnswering: answers as the package's USB reader driver does once its escape command set stands: the USB
//   reader class, "\KQ\+ioctl" with the current codes and 0x222804, and "\KQ" with the unit number in two digits,
//   on which 0x222358 answers C0 02 60 and C0 02 FE with the two identifiers (high byte first).
//
// Sizes: the unit number and the flags take 4 bytes of output, the status word 2, an identifier 2; the product name
// gives what fits of its bytes. Less room: STATUS_BUFFER_TOO_SMALL. A code the kind does not answer, or a failing
// one: STATUS_INVALID_DEVICE_REQUEST. A create with another name: STATUS_OBJECT_NAME_NOT_FOUND.
#pragma once

#include "machine/pnp.h"
#include "machine/scheduler.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;

namespace sim
{

// The interface classes, as the simulator keeps them (the same values as the package's).
inline constexpr GUID kPcCardReaderInterfaceGuid = {
    0x0770faa2, 0x7892, 0x4947, {0xa1, 0xc5, 0x4d, 0x80, 0x54, 0xb2, 0x22, 0x97}};

enum class OtherReaderKind
{
    OlderUsb,
    CurrentUsb,
    PcCard,
    EscapeAnswering,
};

struct OtherReaderRecord
{
    OtherReaderKind kind = OtherReaderKind::CurrentUsb;
    uint32_t unitNumber = 0;
    uint16_t statusWord = 0;
    // nullopt: the device-flags code fails.
    std::optional<uint32_t> deviceFlags = 0;
    // The product name's bytes as the driver answers them (no terminator is added).
    std::vector<uint8_t> productName;
    uint16_t firstIdentifier = 0xFFFF;
    uint16_t secondIdentifier = 0xFFFF;
    // Codes that fail (STATUS_INVALID_DEVICE_REQUEST) although the kind answers them.
    std::set<uint32_t> failingCodes;
};

// The product name's bytes for a text, with its zero.
std::vector<uint8_t> ProductNameBytes(const std::string& text);

class OtherReader
{
  public:
    explicit OtherReader(OtherReaderRecord record);
    // Must outlive its device: destroy it after the device was removed.
    ~OtherReader();
    OtherReader(const OtherReader&) = delete;
    OtherReader& operator=(const OtherReader&) = delete;

    // The device node at `instancePath` with this reader's driver as its function driver, created (not started).
    machine::pnp::Device* Plug(std::u16string instancePath, std::u16string driverVersion = u"1.0.0.0",
                               machine::pnp::Report* report = nullptr);

    // The file names of the creates it received, accepted or not, in order.
    std::vector<std::u16string> Creates() const;
    // The control codes it received, in order.
    std::vector<uint32_t> Controls() const;

  private:
    friend struct OtherReaderDriver;

    static OtherReader* FindById(uint64_t id);
    bool AcceptsName(std::u16string_view name) const;
    int32_t Answer(uint32_t code, const std::vector<uint8_t>& input, uint8_t* output, uint32_t outputLength,
                   uint32_t* returned);

    const uint64_t id_;
    const OtherReaderRecord record_;
    mutable machine::HostMutex mutex_;
    std::vector<std::u16string> creates_;
    std::vector<uint32_t> controls_;
};

} // namespace sim

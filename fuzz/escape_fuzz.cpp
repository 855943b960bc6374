// Any escape command on each of its doors, against a hostile card: the smart-card library's vendor I/O controls (the
// request and its answer in one buffer, as the library hands them over), IOCTL_RW_ESCAPE's buffered request (one
// buffer too) and the escape APDU inside the pseudo-APDU dispatcher (an answer buffer of its own). No command may
// crash the driver, write past its answer's room or report more than it holds; a setting answers 00 exactly when it
// succeeds, and one that fails leaves the registry as it was.
//
// Input layout (missing bytes read as zero):
//   byte 0     door (modulo 3: vendor I/O control, IOCTL_RW_ESCAPE, escape APDU)
//   byte 1     bits 0-2: the current card's subtype choice; bit 3: ISO-DEP capable; bit 4: Type B
//   bytes 2-3  the answer's room, little-endian, modulo 1024
//   bytes 4-5  the vendor door's code: below 0xC000 IOCTL_CCID_ESCAPE, below 0xE000 the driver identifier, else the
//              smart-card code of that function (modulo 4096)
//   bytes 6-7  the escape command's length, little-endian, modulo 1024 (at most to the end of the input)
//   then       the escape command, then the card's answers (as fuzzstack::ReadAnswers reads them)
#include "driver_stack.h"

#include "card/target_info.h"
#include "core/config.h"
#include "pcsc/escape.h"
#include "pcsc/pcsc_apdu.h"

#include "machine/pnp.h"
#include "machine/registry.h"

#include <km/interlocked.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace
{

using fuzzstack::Fail;
using fuzzstack::GuardedBuffer;
using fuzzstack::Input;

constexpr size_t kMostExchanges = 1024;
constexpr size_t kHeader = 8;
constexpr uint32_t kEscapeCodes = 0xC000;
constexpr uint32_t kIdentifierCodes = 0xE000;

constexpr UCHAR kSubtypes[] = {CARD_SUBTYPE_MIFARE_1K,      CARD_SUBTYPE_ULTRALIGHT, CARD_SUBTYPE_TYPE_A_ISO_DEP,
                               CARD_SUBTYPE_TYPE_B_ISO_DEP, CARD_SUBTYPE_UNKNOWN,    0};

enum Door
{
    kVendor,
    kPrivate,
    kApdu,
    kDoors
};

std::u16string Parameters()
{
    return machine::pnp::ServiceKeyPath(u"marlokusb") + u"\\Parameters";
}

// What a setting may write to the registry.
struct WrittenSettings
{
    std::optional<machine::RegistryValue> emulation;
    std::optional<machine::RegistryValue> order;
    bool operator==(const WrittenSettings&) const = default;
};

WrittenSettings ReadWritten(PDEVICE_CONTEXT device)
{
    machine::Registry& registry = machine::TheRegistry();
    return {registry.QueryValue(Parameters(), u"EnableMifareEmulation"),
            registry.QueryValue(Parameters(), CFG_ReaderKindValueName(device, CfgGroupPollingOrder))};
}

ULONG VendorCode(const Input& input)
{
    const uint32_t word = input.Word16(4);
    if (word < kEscapeCodes)
        return IOCTL_CCID_ESCAPE;
    if (word < kIdentifierCodes)
        return ESC_IOCTL_DRIVER_IDENTIFIER;
    return SCARD_CTL_CODE(word % 4096);
}

// The room and the answer share one buffer: the command first, then whatever room lies past it.
NTSTATUS ThroughSharedBuffer(PDEVICE_CONTEXT device, Door door, ULONG code, const std::vector<uint8_t>& command,
                             GuardedBuffer& buffer, ULONG room, PULONG returned)
{
    std::copy_n(command.begin(), std::min<size_t>(command.size(), room), buffer.Data());
    PTARGET_INFO card = &device->worker.currentCard;
    // A command longer than the room keeps its tail past the room, where the guard bytes would be: it gets a
    // buffer of its own then.
    std::vector<UCHAR> longer;
    PUCHAR input = buffer.Data();
    if (command.size() > room)
    {
        longer = command;
        input = longer.data();
    }
    ESCAPE_REQUEST request{returned, command.empty() ? nullptr : input, ULONG(command.size()),
                           room != 0 ? buffer.Data() : nullptr, room};
    if (door == kVendor)
        return ESC_HandleVendorIoctl(device, card, code, &request, &device->worker.deviceClient);
    return ESC_Dispatch(device, card, &request, &device->worker.deviceClient);
}

NTSTATUS ThroughApdu(PDEVICE_CONTEXT device, const std::vector<uint8_t>& command, GuardedBuffer& buffer, ULONG room,
                     PULONG returned)
{
    const std::vector<uint8_t> apdu =
        fuzzstack::ApduWithData({0xFF, 0x70, PCSC_ESCAPE_GUARD >> 8, PCSC_ESCAPE_GUARD & 0xFF}, command);
    return PCSC_DispatchApdu(device, &device->worker.currentCard, apdu.data(), ULONG(apdu.size()),
                             room != 0 ? buffer.Data() : nullptr, room, returned, &device->worker.deviceClient);
}

void CheckSetting(Door door, ULONG code, const std::vector<uint8_t>& command, NTSTATUS status, GuardedBuffer& buffer,
                  ULONG returned, const WrittenSettings& before, const WrittenSettings& after)
{
    const bool escape = door == kPrivate || (door == kVendor && code == IOCTL_CCID_ESCAPE);
    if (!escape || command.empty() || command[0] != ESC_CLASS_SETTINGS || returned == 0)
        return;
    if (returned != 1 || buffer.Data()[0] != (NT_SUCCESS(status) ? ESC_SETTING_DONE : ESC_SETTING_FAILED))
        Fail("a setting's answer byte that does not say how it went");
    if (!NT_SUCCESS(status) && after != before)
        Fail("a refused setting changed the registry");
}

// The next input starts from the settings of an empty Parameters key.
void RestoreSettings(PDEVICE_CONTEXT device, ULONG readerAccess)
{
    machine::Registry& registry = machine::TheRegistry();
    registry.DeleteValue(Parameters(), u"EnableMifareEmulation");
    registry.DeleteValue(Parameters(), CFG_ReaderKindValueName(device, CfgGroupPollingOrder));
    device->config.pollIntervalOverride = 0;
    device->config.presenceIntervalOverride = 0;
    device->config.nfcDepGbOverride = 0;
    device->config.nfcDepAtrReqGbLength = 0;
    CFG_ReadCardOptions(device);
    CFG_ReadPollingIntervals(device);
    WriteULongNoFence(&device->pcsc.readerAccess, readerAccess);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzzstack::AloneInput alone(data, size);
    PDEVICE_CONTEXT device = alone.device;
    const Input& input = alone.input;
    const Door door = Door(input.Byte(0) % kDoors);
    const uint8_t flags = input.Byte(1);
    const ULONG room = input.Word16(2) % 1024;
    const size_t commandLength = std::min<size_t>(input.Word16(6) % 1024, size > kHeader ? size - kHeader : 0);
    const std::vector<uint8_t> command = input.Bytes(kHeader, commandLength);

    fuzzstack::PlaceHostileCard(alone.stack, fuzzstack::ReadAnswers(input, kHeader + commandLength), kMostExchanges,
                                0x01);
    const fuzzstack::ReportedCard card(device, (flags & 0x10) != 0 ? TECHNOLOGY_TYPE_B : TECHNOLOGY_TYPE_A,
                                       kSubtypes[(flags & 0x07) % std::size(kSubtypes)], (flags >> 3) & 0x01);
    const ULONG readerAccess = ReadULongNoFence(&device->pcsc.readerAccess);
    const WrittenSettings written = ReadWritten(device);

    GuardedBuffer buffer(room);
    ULONG returned = 0xFFFFFFFF;
    const ULONG code = VendorCode(input);
    const NTSTATUS status = door == kApdu ? ThroughApdu(device, command, buffer, room, &returned)
                                          : ThroughSharedBuffer(device, door, code, command, buffer, room, &returned);
    buffer.Check(returned);
    if (door == kApdu && room >= 2 && NT_SUCCESS(status) && returned < 2)
        Fail("an escape APDU answered without a status word");
    CheckSetting(door, code, command, status, buffer, returned, written, ReadWritten(device));

    RestoreSettings(device, readerAccess);
    return 0;
}

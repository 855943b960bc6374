/*
 * Runs a scripted end-to-end check of a reader driver on a simulated host machine and turns the
 * outcome into an exit code. RunDemo hands DemoOnMachine to RunOnMachine, which builds the machine
 * first, because everything below it needs one to be running. DemoOnMachine plugs in and starts a
 * simulated USB reader, lets SmartcardRoad act as an application using it, then removes the device
 * and looks for leftover pool blocks. The card field is the shared link: the reader's chip is
 * attached to it, and SmartcardRoad places and removes the card there. Checks go through Step,
 * which prints the outcome and passes it back to be folded into the result.
 */
#include "demo.h"

#include "trace.h"

#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/pool.h"
#include "machine/registry.h"
#include "sim/app/reader_app.h"
#include "sim/app/smartcard_app.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/usb/usb_reader.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace marlok
{
namespace
{

constexpr char16_t kDriverService[] = u"marlokusb";
constexpr uint32_t kDriverPoolTag = 'WWrJ';
constexpr uint32_t kLibraryPoolTag = 'lcmS'; // the smart-card library's blocks, which the driver binds
using sim::rf::Bytes;
// A mask of two protocol bits, 1 for T=0 and 2 for T=1. Connect gives back the single bit chosen,
// so subtracting 1 yields the protocol number: 1 becomes T=0 and 2 becomes T=1.
constexpr uint32_t kProtocolT0OrT1 = 3;
constexpr uint16_t kFile = 0x1001;
constexpr size_t kFileSize = 1024;
// Must stay within kFileSize for the read to return in full. 512 is also more than the 256 bytes a
// short APDU can ask for.
constexpr size_t kReadLength = 512;
const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};

namespace scard = app::scard;

// Replaces each UTF-16 unit outside ASCII with one question mark, so a surrogate pair becomes two.
std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Returns `ok` unchanged. Callers write `Step(...) && ok` in that order so that a step still runs
// and prints after an earlier failure; the reverse order would skip it.
bool Step(bool ok, const std::string& what, const std::string& detail = {})
{
    Say((ok ? "" : "FAILED: ") + what + (detail.empty() ? "" : ": " + detail));
    return ok;
}

std::string Result(int32_t result)
{
    char text[16];
    // The cast makes a negative result print as its eight-digit bit pattern, for example -1 as
    // FFFFFFFF.
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(result));
    return text;
}

// Waits until the reader's state differs from `current`; the new state without the change bit, 0 on failure.
uint32_t WaitForChange(scard::Context context, const std::u16string& reader, uint32_t current, uint32_t timeoutMs,
                       Bytes* atr = nullptr)
{
    std::vector<scard::ReaderState> states(1);
    states[0].reader = reader;
    states[0].currentState = current;
    if (scard::GetStatusChange(context, timeoutMs, states) != scard::kSuccess)
        return 0;
    // Written only on success; after a failed or timed-out wait the caller's ATR keeps its old
    // content.
    if (atr != nullptr)
        *atr = states[0].atr;
    // The change bit is stripped so the value can be passed straight back as `current` in the next
    // wait.
    return states[0].eventState & ~scard::kStateChanged;
}

// An application's road through the smart-card service: the reader, an ISO-DEP card arriving, connect, SELECT and
// a READ BINARY longer than one frame, the card leaving.
bool SmartcardRoad(sim::rf::CardField& field)
{
    scard::Context context = 0;
    if (!Step(scard::EstablishContext(&context) == scard::kSuccess, "application connected to the smart-card service"))
        return false;
    int32_t listed = 0;
    const std::vector<std::u16string> readers = scard::ListReaders(context, &listed);
    bool ok = Step(readers.size() == 1, "smart-card service lists the reader",
                   readers.empty() ? "none (" + Result(listed) + ")" : "\"" + Narrow(readers[0]) + "\"");
    if (!ok)
    {
        scard::ReleaseContext(context);
        return false;
    }
    const std::u16string& readerName = readers[0];
    // An unaware state with a zero timeout asks for the present state without waiting for an
    // event.
    uint32_t state = WaitForChange(context, readerName, scard::kStateUnaware, 0);
    // Only the low 16 bits hold state flags; the upper half can carry the service's event count,
    // which would spoil an exact comparison.
    ok = Step((state & 0xFFFF) == scard::kStateEmpty, "reader is empty") && ok;

    auto application = std::make_shared<sim::rf::CardApplication>();
    application->AddDirectory(kAid, 0x1000);
    application->AddFile(kFile, sim::rf::Pattern(kFileSize), 0x1000);
    auto card = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application);
    field.Place(card);
    Say("ISO-DEP card placed on the field (UID 08 11 22 33, DF F0 01 02 03 04 05 holding EF 1001 of " +
        std::to_string(kFileSize) + " bytes)");
    Bytes atr;
    state = WaitForChange(context, readerName, state, 5000, &atr);
    ok = Step((state & scard::kStatePresent) != 0, "smart-card service sees the card arrive") && ok;

    scard::Card handle = 0;
    uint32_t protocol = 0;
    const int32_t connected =
        scard::Connect(context, readerName, scard::kShareShared, kProtocolT0OrT1, &handle, &protocol);
    const scard::StatusResult status = connected == scard::kSuccess ? scard::Status(handle) : scard::StatusResult{};
    ok = Step(connected == scard::kSuccess && !status.atr.empty(), "connected, T=" + std::to_string(protocol - 1),
              connected == scard::kSuccess ? "ATR " + HexText(status.atr) : Result(connected)) &&
         ok;
    if (connected == scard::kSuccess)
    {
        // An exchange passes only with exactly `dataLength` bytes plus the two-byte status word,
        // and that word must be kSwOk. The 512-byte read therefore needs an answer of 514 bytes.
        const auto exchange = [&](const std::string& what, const Bytes& apdu, size_t room, size_t dataLength) {
            const scard::TransmitResult answer = scard::Transmit(handle, protocol, apdu, static_cast<uint32_t>(room));
            const bool good = answer.result == scard::kSuccess && answer.answer.size() == dataLength + 2 &&
                              sim::rf::StatusWord(answer.answer) == sim::rf::kSwOk;
            // An answer above 8 bytes is shortened to its data length and status word: 514 bytes
            // print as "512 bytes, then" and the last two.
            std::string detail = answer.result != scard::kSuccess ? Result(answer.result)
                                 : answer.answer.size() > 8
                                     ? std::to_string(answer.answer.size() - 2) + " bytes, then " +
                                           HexText(std::span(answer.answer).last(2))
                                     : HexText(answer.answer);
            return Step(good, what + ": " + HexText(apdu) + " -> " + detail);
        };
        // P2 of 0C asks for no file data, so two bytes of room suffice. The directory is selected
        // first because the EF is then looked up inside it.
        ok = exchange("SELECT by name", sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid), 2, 0) && ok;
        ok = exchange("SELECT EF 1001", sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01}), 2, 0) && ok;
        ok = exchange("READ BINARY of " + std::to_string(kReadLength) + " bytes (the card answers in a chain)",
                      sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, kReadLength), kReadLength + 2, kReadLength) &&
             ok;
    }

    field.Remove(card);
    Say("card taken off the field");
    // The connection was opened after `state` was read, so the in-use bit is added here. Without
    // it the wait could end at once on that difference instead of on the card leaving.
    state = WaitForChange(context, readerName, state | scard::kStateInUse, 5000);
    ok = Step((state & 0xFFFF) == scard::kStateEmpty, "smart-card service sees the card leave") && ok;
    if (connected == scard::kSuccess)
    {
        // The handle is deliberately still open here: this step passes only if the transmit fails
        // with kRemovedCard.
        const int32_t after = scard::Transmit(handle, protocol, sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid)).result;
        ok = Step(after == scard::kRemovedCard, "transmit on the old connection reports the removed card",
                  Result(after)) &&
             ok;
        scard::Disconnect(handle, scard::kLeaveCard);
    }
    scard::ReleaseContext(context);
    // The service lets go of the reader, as it does when a reader is unplugged.
    scard::StopService();
    return ok;
}

// The demo on the booted machine: 0 when every step did what it should.
int DemoOnMachine(bool trace)
{
    Say("host machine booted in virtual time");

    // Done before Plug, which loads the driver, and under the same service name the driver image
    // gets below.
    sim::InstallUsbDriverParameters(kDriverService);
    auto field = std::make_shared<sim::rf::CardField>();
    const sim::UsbReaderConfig readerConfig;
    sim::UsbReader reader(readerConfig);
    AttachField(reader.Chip(), field, trace);
    machine::pnp::DriverImage driver;
    driver.serviceName = kDriverService;
    driver.modulePath = MARLOKUSB_MODULE_PATH;
    driver.poolTags = {kDriverPoolTag, kLibraryPoolTag};

    machine::pnp::Report report;
    machine::pnp::Device* device = reader.Plug(sim::UsbReaderDeviceConfig(driver), &report);
    if (!Step(device != nullptr, "simulated USB reader plugged in, driver loaded as its upper filter",
              device != nullptr ? "" : report.Describe()))
        return 1;
    report = machine::pnp::StartDevice(device);
    if (!Step(report.ok(), "device started", report.ok() ? "" : report.Describe()))
        return 1;

    const bool ok = SmartcardRoad(*field);

    report = machine::pnp::RemoveDevice(device);
    bool removed = Step(report.ok(), "reader removed", report.ok() ? "" : report.Describe());
    // Counted only after the device is removed, since a running driver may rightly hold blocks.
    // Both tags must be at zero.
    removed = Step(machine::pool::OutstandingCount(kDriverPoolTag) == 0 &&
                       machine::pool::OutstandingCount(kLibraryPoolTag) == 0,
                   "nothing of the driver left in the pool", machine::pool::Describe()) &&
              removed;
    return ok && removed ? 0 : 1;
}

} // namespace

int RunOnMachine(const std::string& name, std::optional<uint64_t> seed, const std::function<int()>& road)
{
    machine::MachineOptions options;
    options.mainProcessName = "marlok";
    if (seed)
        options.seed = *seed;
    // The machine lives until this function returns, so the schedule in the failure message is
    // described while it still exists.
    machine::Machine host(options);
    const int result = road();
    if (result != 0)
        Complain(name + " FAILED (" + machine::DescribeSchedule() + ")");
    return result;
}

int RunDemo(bool trace, std::optional<uint64_t> seed)
{
    return RunOnMachine("demo", seed, [trace] { return DemoOnMachine(trace); });
}

} // namespace marlok

/*
 * Carries out the actions of a scenario against a simulated machine: Start builds the machine and
 * the card field, Execute hands an action to the method for its verb, and Finish, which the
 * destructor also calls, takes everything down. The names a scenario uses live in maps of handles,
 * cards, tasks, phones, connections and processes that the methods share. The outcome of an
 * application's call is kept in last_, and later expect lines compare with it. A call that fails
 * is therefore a result and not a failed line; a method returns false when the line cannot be
 * carried out or an expectation is not met. Work for a handle or connection made with `in=` runs
 * on a thread of that process.
 */
#include "actions.h"

#include "driver_view.h"
#include "names.h"
#include "trace.h"

#include "common/chip_frame.h"
#include "common/ioctl_codes.h"
#include "common/rw_command_set.h"
#include "machine/bluetooth.h"
#include "machine/dispatcher.h"
#include "machine/pool.h"
#include "machine/registry.h"
#include "sim/app/proximity_app.h"
#include "sim/app/reader_app.h"
#include "sim/app/smartcard_app.h"
#include "sim/rf/snep_peer.h"

#include <nfpdev.h>
#include <winsmcrd.h>

#include <cstring>

namespace marlok
{
namespace
{

constexpr char16_t kDriverService[] = u"marlokusb";
// PlugUsb gives both tags to the driver image, and `expect pool` adds up what is outstanding under
// the two.
constexpr uint32_t kDriverPoolTag = 'WWrJ';
constexpr uint32_t kLibraryPoolTag = 'lcmS'; // the smart-card library's blocks, which the driver binds
// Time the driver is given after start to bring the reader up before the next line runs.
constexpr int64_t kSettleTime = 100 * 10'000;
// 10 ms in units of 100 ns: the pause between two looks of an expect line that has a deadline.
// With it a change can be noticed up to 10 ms late.
constexpr int64_t kPollStep = 10 * 10'000;
constexpr uint32_t kDefaultReadSize = 512;
constexpr uint32_t kDefaultMessageSize = 512;
constexpr uint32_t kErrorSemTimeout = 121; // nothing came in time
constexpr uint32_t kErrorInvalidHandle = 6;

std::u16string Widen(std::string_view text)
{
    return std::u16string(text.begin(), text.end());
}

// A character outside ASCII becomes `?`, so the result is for messages and must not be used as a
// name to open something.
std::string Narrow(std::u16string_view text)
{
    std::string out;
    for (const char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Joins the words from index `from` on and reads them as hex, so `01 0203` and `01 02 03` give the
// same bytes. With `prefix` given, a last word `..` is taken off and reported there: `01 02 ..`
// gives 01 02 and true. `from` must not be larger than the number of words.
Bytes HexWords(const Action& action, size_t from, bool* prefix)
{
    std::vector<std::string> words(action.words.begin() + static_cast<long>(from), action.words.end());
    if (prefix != nullptr)
        *prefix = !words.empty() && words.back() == "..";
    if (prefix != nullptr && *prefix)
        words.pop_back();
    std::string text;
    for (const std::string& word : words)
        text += word + " ";
    // Text that is not hex ends as no bytes, just like no words at all. Callers cannot tell the
    // two apart here; the parser is the place that refuses bad hex with a reason.
    return ParseHex(text).value_or(Bytes{});
}

// Wraps data in one frame. The buffer starts at the data's size plus the largest overhead and is
// cut to the length really built; if the frame cannot be built, the result is empty.
Bytes NormalFrame(const Bytes& data)
{
    Bytes frame(data.size() + CHIP_FRAME_OVERHEAD);
    uint32_t length = 0;
    if (!CHIP_BuildFrame(data.data(), static_cast<uint32_t>(data.size()), frame.data(),
                         static_cast<uint32_t>(frame.size()), &length))
        return {};
    frame.resize(length);
    return frame;
}

// One wording for both uses of a result: the `->` line after a call and the `came` part of a
// mismatch. A success with no data is plain `ok`; a single byte reads `ok, 1 byte: ` and then its
// hex.
std::string Describe(const CallResult& result)
{
    if (!result.ok)
        return "error " + DescribeWin32Error(result.error);
    if (result.data.empty())
        return "ok";
    return "ok, " + std::to_string(result.data.size()) + " byte" + (result.data.size() == 1 ? "" : "s") + ": " +
           HexText(result.data);
}

// The share= and protocol= of a connect or reconnect as the service's values.
struct ShareAndProtocols
{
    uint32_t shareMode;
    uint32_t protocols;
};
// Without options the connection is shared and both protocols are offered, which leaves the choice
// to the service. Words not named here would fall to the same defaults, so a new one needs its own
// branch as well as the parser's consent.
ShareAndProtocols ShareAndProtocolsOf(const Action& action)
{
    const std::string share = action.Option("share").value_or("shared");
    const std::string protocol = action.Option("protocol").value_or("any");
    return {share == "exclusive" ? app::scard::kShareExclusive
            : share == "direct"  ? app::scard::kShareDirect
                                 : app::scard::kShareShared,
            protocol == "t0"   ? uint32_t(SCARD_PROTOCOL_T0)
            : protocol == "t1" ? uint32_t(SCARD_PROTOCOL_T1)
                               : uint32_t(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)};
}

// The last return also takes any name not tested above it. A new fault name needs a test of its
// own here, or it would quietly act as KeepColliding.
sim::rf::CardFault CardFaultByName(std::string_view name)
{
    if (name == "silent")
        return sim::rf::CardFault::Silent;
    if (name == "wrong-answer")
        return sim::rf::CardFault::WrongAnswer;
    if (name == "broken-crc")
        return sim::rf::CardFault::BrokenCrc;
    if (name == "leave-mid-exchange")
        return sim::rf::CardFault::LeaveMidExchange;
    return sim::rf::CardFault::KeepColliding;
}

} // namespace

Runner::Runner(const RunOptions& options) : options_(options) {}

// The result of Finish is dropped here. A caller that wants to know whether the last removal went
// well has to call Finish itself; the destructor then finds no machine and does nothing.
Runner::~Runner()
{
    if (machine_)
        Finish();
}

// False means the registry file was refused, with the reason in `error`, which must not be null.
// The machine exists by then, so the destructor still takes it down.
bool Runner::Start(std::string* error)
{
    machine::MachineOptions options;
    options.mainProcessName = "marlok";
    options.clock = options_.realTime ? machine::ClockMode::Real : machine::ClockMode::Virtual;
    // A scenario may speak to the reader as its smart-card client itself: the smart-card service starts with the
    // scenario's first smart-card call rather than with the machine.
    options.startServices = false;
    if (options_.seed)
        options.seed = *options_.seed;
    machine_.emplace(options);
    if (!options_.registryFile.empty())
    {
        // The file adds to what the machine booted with: loading it alone checks it (and says where it is wrong),
        // loading it behind the boot content keeps both.
        machine::Registry& registry = machine::TheRegistry();
        // The boot content has to be saved before the file is loaded on its own, because
        // afterwards the registry's text is taken as what the file added. The two texts are then
        // joined, boot content first.
        const std::string booted = registry.SaveToString();
        std::string why;
        if (!registry.Load(options_.registryFile, &why))
        {
            *error = "--registry " + options_.registryFile + ": " + why;
            return false;
        }
        const std::string added = registry.SaveToString();
        if (!registry.LoadFromString(booted + "\n" + added, &why))
        {
            *error = "--registry " + options_.registryFile + ": " + why;
            return false;
        }
    }
    // One field serves the whole run and is handed to each reader plugged later. A card can
    // therefore be placed before there is a reader to find it.
    field_ = std::make_shared<sim::rf::CardField>();
    return true;
}

bool Runner::Refuse(const Action& action, const std::string& reason)
{
    Complain("line " + std::to_string(action.line) + ": " + action.text + ": " + reason);
    return false;
}

// Reports a line that was carried out but did not find what it expected. It returns false like
// Refuse, so both end a line the same way.
bool Runner::Mismatch(const Action& action, const std::string& expected, const std::string& came)
{
    Complain("line " + std::to_string(action.line) + ": " + action.text + "\n  expected: " + expected +
             "\n  came:     " + came);
    return false;
}

// device_ is set by a USB plug alone. A Bluetooth LE reader does not satisfy this test, so the
// actions that use it need a USB reader.
bool Runner::NeedDevice(const Action& action)
{
    if (device_ == nullptr)
        return Refuse(action, "no reader is plugged in (a `plug` line comes first)");
    return true;
}

// Null means that the refusal has already been reported; callers return false without a second
// message. FindCard and FindBleReader follow the same rule.
void* Runner::FindHandle(const Action& action, const std::string& name)
{
    const auto found = handles_.find(name);
    if (found == handles_.end())
    {
        Refuse(action, "no open handle " + name);
        return nullptr;
    }
    return found->second;
}

std::shared_ptr<sim::rf::Card> Runner::FindCard(const Action& action, const std::string& name)
{
    const auto found = cards_.find(name);
    if (found == cards_.end())
    {
        Refuse(action, "no card " + name + " was placed");
        return nullptr;
    }
    return found->second;
}

// Turns an identity read from the driver back into a scenario's name, for messages. If two cards
// share an identity, the first one met is named.
std::string Runner::NameOfIdentity(const Bytes& identity) const
{
    for (const auto& [name, card] : cards_)
        if (CardIdentity(*card) == identity)
            return name;
    return "a card not placed by name";
}

// The line is printed before it runs, so what a call prints stands below its own line. The switch
// has no default, which lets a compiler point out a verb that was added without a case.
bool Runner::Execute(const Action& action)
{
    Say(std::to_string(action.line) + ": " + LineWithoutKeys(action.text));
    switch (action.verb)
    {
        case Verb::Plug: return Plug(action);
        case Verb::Remove: return Remove(action);
        case Verb::SurpriseRemove: {
            if (!NeedDevice(action))
                return false;
            if (surpriseRemoved_)
                return Refuse(action, "the reader was already pulled out");
            const machine::pnp::Report report = machine::pnp::SurpriseRemove(device_);
            // Set before the report is looked at, so a pull that went badly still counts as one.
            // device_ stays set: a `remove` line or Finish completes the removal, and
            // ExpectCurrent stops reading the driver's context meanwhile.
            surpriseRemoved_ = true;
            if (!report.ok())
                return Refuse(action, "surprise removal: " + report.Describe());
            return true;
        }
        case Verb::Power: return Power(action);
        case Verb::Place: return Place(action);
        case Verb::Take: return Take(action);
        case Verb::Fault: return CardFault(action);
        case Verb::UsbFault: return UsbFault(action);
        // The sleep follows the machine's clock, which is virtual unless real time was asked for.
        // The duration can be dereferenced because the parser has already refused a bad one.
        case Verb::Wait: machine::Sleep100ns(*ParseDuration(action.words[0])); return true;
        case Verb::Open: return Open(action);
        case Verb::Close: return Close(action);
        case Verb::Control:
        case Verb::Write:
        case Verb::Send:
        case Verb::Read: return Call(action);
        case Verb::Async: return Async(action);
        case Verb::Await: return Await(action);
        case Verb::Expect: return Expect(action);
        case Verb::Say: return true;
        case Verb::Publish:
        case Verb::Subscribe: return OpenProximity(action);
        case Verb::Payload:
        case Verb::Enable:
        case Verb::Disable:
        case Verb::Next:
        case Verb::Transmitted: return Proximity(action);
        case Verb::Deliver: return Deliver(action);
        case Verb::Push: return Push(action);
        case Verb::Connect: return Connect(action);
        case Verb::Transmit: return Transmit(action);
        case Verb::Status: return Status(action);
        case Verb::Reconnect: return Reconnect(action);
        case Verb::Disconnect: return Disconnect(action);
        case Verb::DropLink:
        case Verb::RestoreLink:
        case Verb::Disappear:
        case Verb::Reappear: return BleLink(action);
        case Verb::Radio: return Radio(action);
        case Verb::End: return End(action);
        case Verb::Vosk: return Vosk(action);
        case Verb::Llcp: return Llcp(action);
        case Verb::Phone: return Phone(action);
    }
    return Refuse(action, "is not understood");
}

bool Runner::Plug(const Action& action)
{
    const PlugTarget target = PlugTargetOf(action);
    std::string error;
    const std::optional<ReaderConfig> config = MakeReaderConfig(target.kind, action.options, &error);
    if (!config)
        return Refuse(action, error);
    // The variant's type, not the word in the line, decides the way from here. Whatever is not a
    // USB configuration must be a Bluetooth LE one, or the std::get below throws.
    if (const auto* usb = std::get_if<sim::UsbReaderConfig>(&*config))
        return PlugUsb(action, *usb);
    return PlugBle(action, target.name, std::get<sim::BleReaderConfig>(*config));
}

// When tracing, the chip gets a wrapper around the same shared field, so cards are still seen by
// all readers, and an observer for its host frames. Both plug methods call this before their
// reader is put to use.
std::shared_ptr<sim::RfField> Runner::FieldForChip(sim::ReaderChip& chip)
{
    if (!options_.trace)
        return field_;
    chip.SetFrameObserver(HostFrameTracer());
    TraceDriverLines();
    return std::make_shared<TracingField>(field_);
}

// One USB reader can be plugged at a time, unlike Bluetooth LE readers, which go by name. The
// chip's field and the driver's parameters are set up before Plug, so they are there when the
// driver starts.
bool Runner::PlugUsb(const Action& action, const sim::UsbReaderConfig& config)
{
    if (device_ != nullptr)
        return Refuse(action, "a reader is plugged in already");
    // Kept for Open, which builds the path of a `client` handle from it.
    unit_ = config.unitNumber;
    // Readers of earlier plugs stay owned by this list until Finish. reader_ is a plain pointer to
    // the newest one and does not own it.
    readers_.push_back(std::make_unique<sim::UsbReader>(config));
    reader_ = readers_.back().get();
    reader_->Chip().SetRfField(FieldForChip(reader_->Chip()));

    sim::InstallUsbDriverParameters(kDriverService);
    machine::pnp::DriverImage driver;
    driver.serviceName = kDriverService;
    driver.modulePath = MARLOKUSB_MODULE_PATH;
    driver.poolTags = {kDriverPoolTag, kLibraryPoolTag};
    machine::pnp::Report report;
    // A null device leaves device_ empty, so a later `plug` line may try again. The report tells
    // why the driver refused.
    device_ = reader_->Plug(sim::UsbReaderDeviceConfig(driver), &report);
    if (device_ == nullptr)
        return Refuse(action, "the driver did not take the reader: " + report.Describe());
    surpriseRemoved_ = false;
    // If the start fails, device_ stays set: the device is there, and `remove` or Finish still has
    // to take it away.
    report = machine::pnp::StartDevice(device_);
    if (!report.ok())
        return Refuse(action, "the device did not start: " + report.Describe());
    machine::Sleep100ns(kSettleTime);
    return true;
}

bool Runner::PlugBle(const Action& action, const std::string& name, const sim::BleReaderConfig& config)
{
    if (bleReaders_.contains(name))
        return Refuse(action, "there is a reader " + name + " already");
    // ExpectBle finds a reader in the Bluetooth stack's list by its address, so two readers with
    // one address could not be told apart.
    for (const auto& [other, reader] : bleReaders_)
        if (reader->Config().address == config.address)
            return Refuse(action, "reader " + other + " has that address already (address=)");
    auto reader = std::make_unique<sim::BleReader>(config);
    reader->Chip().SetRfField(FieldForChip(reader->Chip()));
    bleReaders_[name] = std::move(reader);
    return true;
}

sim::BleReader* Runner::FindBleReader(const Action& action, const std::string& name)
{
    const auto found = bleReaders_.find(name);
    if (found == bleReaders_.end())
    {
        Refuse(action, "no Bluetooth LE reader " + name + " was plugged (`plug ble " + name + "` comes first)");
        return nullptr;
    }
    return found->second.get();
}

// The four link verbs differ in one call on the reader. The default branch is `reappear`, and its
// optional second word `connected` is recognised by the number of words: `reappear R1 connected`
// has two.
bool Runner::BleLink(const Action& action)
{
    sim::BleReader* reader = FindBleReader(action, action.words[0]);
    if (reader == nullptr)
        return false;
    switch (action.verb)
    {
        case Verb::DropLink: reader->DropLink(); break;
        case Verb::RestoreLink: reader->RestoreLink(); break;
        case Verb::Disappear: reader->Disappear(); break;
        default: reader->Reappear(action.words.size() == 2); break;
    }
    return true;
}

bool Runner::Radio(const Action& action)
{
    machine::bluetooth::SetRadio(action.words[0] == "on");
    return true;
}

// Refuses while handles are open or tasks run instead of cleaning up by itself, since those would
// still use the device. Finish is the one that closes what a scenario left open.
bool Runner::Remove(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    if (!handles_.empty())
        return Refuse(action, "handles are still open (" + handles_.begin()->first +
                                  (handles_.size() > 1 ? " and others" : "") + "): close them first");
    // A task counts until it is awaited, even if its call has long returned: Await is what clears
    // the thread pointer. Awaited tasks stay in the map with a null thread and do no harm.
    for (auto& [name, task] : tasks_)
        if (task.thread != nullptr)
            return Refuse(action, "task " + name + " still runs: await it first");
    // The smart-card service goes before the device, so that no connection or context of this
    // runner is left when the reader is removed.
    StopService();
    const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
    // Cleared even when the report is bad, so that Finish does not try to remove the same device a
    // second time.
    device_ = nullptr;
    if (!report.ok())
        return Refuse(action, "removal: " + report.Describe());
    return true;
}

// Any word other than `resume` and `sleep` ends in hibernation, so a new power state needs its own
// branch here.
bool Runner::Power(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const std::string& what = action.words[0];
    machine::pnp::Report report;
    if (what == "resume")
        report = machine::pnp::ResumePower(device_);
    else if (what == "sleep")
        report =
            machine::pnp::SetPower(device_, machine::pnp::SystemPower::Sleeping3, machine::pnp::PowerAction::Sleep);
    else
        report =
            machine::pnp::SetPower(device_, machine::pnp::SystemPower::Hibernate, machine::pnp::PowerAction::Hibernate);
    if (!report.ok())
        return Refuse(action, "power " + what + ": " + report.Describe());
    return true;
}

// Has two forms. With a name alone it puts a known card back on the field, the same object with
// whatever state it has; with a kind it builds a new card, whose name must be free.
bool Runner::Place(const Action& action)
{
    const std::string& name = action.words[0];
    std::optional<int64_t> at;
    // A delay becomes a point in time on the machine's clock: at=2s when Now() is 5'000'000 gives
    // 25'000'000. Without it `at` stays empty and the card is placed at once.
    if (const auto delay = action.Option("at"))
        at = machine::Now() + *ParseDuration(*delay);
    if (action.words.size() == 1)
    {
        std::shared_ptr<sim::rf::Card> again = FindCard(action, name);
        if (!again)
            return false;
        field_->Place(again, at);
        return true;
    }
    if (cards_.contains(name))
        return Refuse(action, "there is a card " + name + " already");
    // `at` is meant for the field and not for the card, and MakeCard refuses options that the kind
    // does not know. So it is taken out first.
    Options cardOptions;
    for (const auto& option : action.options)
        if (option.first != "at")
            cardOptions.push_back(option);
    std::string error;
    std::shared_ptr<sim::rf::Card> card = MakeCard(action.words[1], cardOptions, &error);
    if (!card)
        return Refuse(action, error);
    field_->Place(card, at);
    // Entered after the card was built, so a refused line leaves the name free. A card with a
    // delay is known from now on, and lines before its arrival can already name it.
    cards_[name] = card;
    return true;
}

// The card leaves the field but stays in cards_, so `place` with its name alone brings it back.
// The delay works as in Place.
bool Runner::Take(const Action& action)
{
    std::shared_ptr<sim::rf::Card> card = FindCard(action, action.words[0]);
    if (!card)
        return false;
    std::optional<int64_t> at;
    if (const auto delay = action.Option("at"))
        at = machine::Now() + *ParseDuration(*delay);
    field_->Remove(card, at);
    return true;
}

bool Runner::CardFault(const Action& action)
{
    std::shared_ptr<sim::rf::Card> card = FindCard(action, action.words[0]);
    if (!card)
        return false;
    const auto frames = action.Option("frames");
    // The fault lasts for one frame unless `frames=` gives another count.
    card->InjectFault(CardFaultByName(action.words[1]), frames ? static_cast<unsigned>(*ParseNumber(*frames)) : 1);
    return true;
}

// Sets a fault for one kind of USB call. The starting values are also the last choices: a call
// name that matches none of the tests means write, and a fault that is neither `fail` nor `short`
// means silence.
bool Runner::UsbFault(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const std::string& callName = action.words[0];
    sim::UsbCall call = sim::UsbCall::Write();
    if (callName == "create")
        call = sim::UsbCall::Create();
    else if (callName == "read")
        call = sim::UsbCall::Read();
    else if (callName.starts_with("control:"))
        call = sim::UsbCall::Control(*ParseIoctl(callName.substr(8)));
    sim::UsbFault fault = sim::UsbFault::Silence();
    if (action.words[1] == "fail")
    {
        // The status is tried as a name and then as a number. The number can be dereferenced
        // because the parser refuses a word that is neither.
        const std::optional<uint32_t> status = NtStatusByName(action.words[2]);
        fault = sim::UsbFault::Fail(static_cast<NTSTATUS>(status ? *status : *ParseNumber(action.words[2])));
    }
    else if (action.words[1] == "short")
        fault = sim::UsbFault::Short(static_cast<uint32_t>(*ParseNumber(action.words[2])));
    const auto calls = action.Option("calls");
    reader_->InjectFault(call, fault, calls ? static_cast<unsigned>(*ParseNumber(*calls)) : 1);
    return true;
}

// Opens the reader's interface as an application would. A failed open returns true and leaves its
// error in last_ for an `expect error` line; only a missing reader or a name in use is refused.
bool Runner::Open(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const std::string& name = action.words[0];
    if (handles_.contains(name))
        return Refuse(action, "handle " + name + " is open already");
    const std::vector<std::u16string> paths = app::FindInterfaces(sim::UsbReaderInterfaceId());
    CallResult result;
    result.what = "open";
    if (paths.empty())
    {
        // As an application finds it: no interface, nothing to open.
        result.error = 2; // ERROR_FILE_NOT_FOUND
        last_ = result;
        Report(result);
        return true;
    }
    const std::string& kind = action.words[1];
    // The kind decides what is put behind the interface path. With unit=5 a `client` gets `\5`; a
    // `proximity` name `Pub.Foo` becomes `\Pub.Foo`, and a name that already starts with a
    // backslash gets no second one. Other kinds open the bare interface.
    std::u16string path = paths[0];
    if (kind == "control")
        path += u"\\+ioctl";
    else if (kind == "client")
        path += u"\\" + Widen(std::to_string(unit_));
    else if (kind == "proximity" || kind == "suffix")
    {
        const std::string& suffix = action.words[2];
        path += (suffix.starts_with("\\") ? u"" : u"\\") + Widen(suffix);
    }
    const auto share = action.Option("share");
    OpenIn(action, name, &result,
           [&] { return app::Open(path, share ? static_cast<uint32_t>(*ParseNumber(*share)) : 3); });
    last_ = result;
    SayMore("-> " + Narrow(path) + ": " + Describe(result));
    return true;
}

bool Runner::Close(const Action& action)
{
    void* handle = FindHandle(action, action.words[0]);
    if (handle == nullptr)
        return false;
    // Closing under a running call would take the handle away from the task's thread, so the task
    // must be awaited first. Awaited tasks have a null thread and are passed over.
    for (const auto& [name, task] : tasks_)
        if (task.thread != nullptr && task.handle == action.words[0])
            return Refuse(action, "task " + name + " still uses " + action.words[0] + ": await it first");
    CallResult result;
    result.what = "close";
    // Runs in the process that opened the handle. RunFor finds it through handleProcess_, so the
    // entry may be erased only after this.
    RunFor(action.words[0], [&] { result.ok = app::Close(handle); });
    // app::Close tells success or failure and no more, so a failure is reported as an invalid
    // handle.
    result.error = result.ok ? 0 : kErrorInvalidHandle;
    // The name is given up whatever the result was. A second `close` of it is refused as unknown,
    // and a new `open` may use it again.
    handles_.erase(action.words[0]);
    handleProcess_.erase(action.words[0]);
    last_ = result;
    Report(result);
    return true;
}

// Sends the request and returns it still pending; AwaitProximityWait collects the answer. The two
// are apart so that Async can tell the moment between them. A `transmitted` wait asks for no
// output and so gives no room.
app::nfp::PendingCall Runner::SendProximityWait(const Action& action, void* handle)
{
    if (action.verb == Verb::Transmitted)
        return app::nfp::PendingCall(handle, IOCTL_NFP_GET_NEXT_TRANSMITTED_MESSAGE, 0);
    const auto size = action.Option("size");
    return app::nfp::PendingCall(handle, IOCTL_NFP_GET_NEXT_SUBSCRIBED_MESSAGE,
                                 size ? static_cast<uint32_t>(*ParseNumber(*size)) : kDefaultMessageSize);
}

CallResult Runner::AwaitProximityWait(const Action& action, app::nfp::PendingCall& call)
{
    const auto within = action.Option("within");
    // Turns units of 100 ns into milliseconds: 2s is 20'000'000 / 10'000 = 2000. Without `within=`
    // the wait is 0 ms, and so is anything shorter than a millisecond.
    const uint32_t waitMs = within ? static_cast<uint32_t>(*ParseDuration(*within) / 10'000) : 0;
    CallResult result;
    if (action.verb == Verb::Transmitted)
    {
        result.what = "transmitted";
        bool timedOut = false;
        const app::IoctlResult io = app::nfp::AwaitTransmission(call, waitMs, &timedOut);
        result.ok = io.ok;
        // A timeout is given the Win32 code 121, so a scenario can expect it by name like any
        // other error.
        result.error = timedOut ? kErrorSemTimeout : io.error;
        result.data = io.output;
        return result;
    }
    result.what = "next";
    const app::nfp::Message message = app::nfp::AwaitMessage(call, waitMs);
    result.ok = message.ok;
    result.error = message.timedOut ? kErrorSemTimeout : message.error;
    result.data = message.message;
    if (message.returned >= 4)
        result.detail = "word " + std::to_string(message.word) + ", " + std::to_string(message.returned) +
                        " bytes returned";
    return result;
}

// Does one blocking call and puts its outcome in a common form. It works from its arguments alone
// and touches no state of the runner, because Async also runs it on a task's thread.
CallResult Runner::RunCall(const Action& action, void* handle)
{
    CallResult result;
    switch (action.verb)
    {
        case Verb::Control: {
            result.what = "control";
            const auto out = action.Option("out");
            const app::IoctlResult io = app::Control(handle, *ParseIoctl(action.words[1]),
                                                     action.words.size() > 2 ? HexWords(action, 2, nullptr) : Bytes{},
                                                     out ? static_cast<uint32_t>(*ParseNumber(*out)) : 0);
            result.ok = io.ok;
            result.error = io.error;
            result.data = io.output;
            break;
        }
        case Verb::Write:
        case Verb::Send: {
            result.what = "write";
            const Bytes data = HexWords(action, 1, nullptr);
            // `send` takes the command and gets a frame put around it. `write` passes the bytes as
            // they are, so a scenario can also write a damaged frame.
            const app::TransferResult io = app::Write(handle, action.verb == Verb::Send ? NormalFrame(data) : data);
            result.ok = io.ok;
            result.error = io.error;
            break;
        }
        // Reads with the size given in the line or the default one. Any verb not named above ends
        // here, so callers must not pass others.
        default: {
            result.what = "read";
            const uint32_t size =
                action.words.size() > 1 ? static_cast<uint32_t>(*ParseNumber(action.words[1])) : kDefaultReadSize;
            const app::TransferResult io = app::Read(handle, size);
            result.ok = io.ok;
            result.error = io.error;
            result.data = io.data;
            break;
        }
    }
    return result;
}

void Runner::Report(const CallResult& result) const
{
    if (!result.detail.empty())
        SayMore(result.detail);
    SayMore("-> " + Describe(result));
}

// The call is over when this returns, since RunFor joins the thread it may have started. That is
// why the lambda can fill a local result by reference.
bool Runner::Call(const Action& action)
{
    void* handle = FindHandle(action, action.words[0]);
    if (handle == nullptr)
        return false;
    CallResult result;
    RunFor(action.words[0], [&] { result = RunCall(action, handle); });
    last_ = result;
    Report(*last_);
    return true;
}

bool Runner::Async(const Action& action)
{
    const std::string& name = action.words[0];
    // A name can be used again once its task was awaited: the entry is still there, but its thread
    // is null.
    if (tasks_.contains(name) && tasks_[name].thread != nullptr)
        return Refuse(action, "task " + name + " runs already");
    void* handle = FindHandle(action, action.inner->words[0]);
    if (handle == nullptr)
        return false;
    Task task;
    task.handle = action.inner->words[0];
    // The slot and the inner action are held by shared pointers that the thread copies, so they
    // live as long as the thread needs them, whatever happens to the map's entry.
    task.result = std::make_shared<CallResult>();
    std::shared_ptr<const Action> inner = action.inner;
    std::shared_ptr<CallResult> slot = task.result;
    if (inner->verb != Verb::Next && inner->verb != Verb::Transmitted)
    {
        // An I/O call may not have reached the driver when the next line runs. The proximity waits
        // below give that promise; this branch does not.
        task.thread = machine::StartThread(ProcessOf(task.handle), "task " + name,
                                           [inner, slot, handle] { *slot = RunCall(*inner, handle); });
        tasks_[name] = task;
        return true;
    }
    // A proximity wait is in the driver's hands before the next line runs: whatever that line makes happen
    // reaches the held request, and `await` gets this request's own answer, whichever the driver completes first.
    auto sent = std::make_shared<machine::WaitObject>();
    machine::InitEvent(sent.get(), true, false);
    // The event is captured as a shared pointer, because the thread may still be inside SetEvent
    // when the waiting side returns and drops its own reference.
    task.thread = machine::StartThread(ProcessOf(task.handle), "task " + name, [inner, slot, handle, sent] {
        app::nfp::PendingCall call = SendProximityWait(*inner, handle);
        // The order matters: the request has been sent, its answer is not yet awaited. Set
        // earlier, the event would let the next line overtake the request; set later, the scenario
        // would stand still until the answer came.
        machine::SetEvent(sent.get());
        *slot = AwaitProximityWait(*inner, call);
    });
    machine::WaitObject* const objects[] = {sent.get()};
    // Waits for the sending alone. The answer is collected later by `await`.
    machine::WaitForObjects(objects, 1, false, machine::kInfinite, "async proximity wait");
    tasks_[name] = task;
    return true;
}

bool Runner::Await(const Action& action)
{
    const auto found = tasks_.find(action.words[0]);
    if (found == tasks_.end() || found->second.thread == nullptr)
        return Refuse(action, "no task " + action.words[0] + " runs");
    // The join comes before the result is read, so the thread has finished writing the slot by
    // then.
    machine::JoinThread(found->second.thread);
    machine::ReleaseThread(found->second.thread);
    // Null marks the task as done. A second `await` is refused, the name is free again, and
    // `remove` and `close` no longer count the task.
    found->second.thread = nullptr;
    // The background call becomes the last call at this point and not when it finished, so expect
    // lines after `await` look at this result.
    last_ = *found->second.result;
    Report(*last_);
    return true;
}

// Compares the whole message held by a phone or a tag. A phone is looked for first, so it hides a
// card of the same name; with neither, FindCard has already reported the refusal.
bool Runner::ExpectNdef(const Action& action)
{
    std::optional<Bytes> held;
    if (const auto phone = phoneSnep_.find(action.words[1]); phone != phoneSnep_.end())
    {
        const std::vector<Bytes> messages = phone->second->Messages();
        // The latest message counts. A phone that has received none is taken to hold an empty one,
        // which gives a mismatch against real content instead of a refusal.
        held = messages.empty() ? Bytes{} : messages.back();
    }
    else if (std::shared_ptr<sim::rf::Card> card = FindCard(action, action.words[1]))
        held = TagNdefMessage(card);
    else
        return false;
    if (!held)
        return Refuse(action, action.words[1] + " is no NFC Forum tag");
    const Bytes wanted = *ContentOf(action, 2);
    if (*held != wanted)
        return Mismatch(action, "the message " + HexText(wanted), "the message " + HexText(*held));
    return true;
}

// The order of the tests sets what each needs. The first ones, up to `pool`, need no check of
// last_ here; `ok`, `nothing` and `error` need some last call; everything below them needs one
// that succeeded. A new expectation has to be put into the right group.
bool Runner::Expect(const Action& action)
{
    const std::string& what = action.words[0];
    if (what == "log")
        return ExpectLog(action);
    if (what == "current")
        return ExpectCurrent(action);
    if (what == "field")
        return ExpectField(action);
    if (what == "reader")
        return ExpectReader(action);
    if (what == "ble")
        return ExpectBle(action);
    if (what == "ndef")
        return ExpectNdef(action);
    if (what == "phone")
        return ExpectPhone(action);
    if (what == "present" || what == "absent")
    {
        std::shared_ptr<sim::rf::Card> card = FindCard(action, action.words[1]);
        if (!card)
            return false;
        bool present = false;
        // Cards are compared as objects and not by identity, so two cards with the same UID are
        // still two cards here.
        for (const auto& on : field_->Present())
            present = present || on == card;
        if (present != (what == "present"))
            return Mismatch(action, action.words[1] + " " + (what == "present" ? "on" : "off") + " the field",
                            action.words[1] + " " + (present ? "on" : "off") + " the field");
        return true;
    }
    if (what == "pool")
    {
        // Blocks of the driver and of the smart-card library count together, and a single one left
        // is enough to fail the line.
        const size_t outstanding =
            machine::pool::OutstandingCount(kDriverPoolTag) + machine::pool::OutstandingCount(kLibraryPoolTag);
        if (outstanding != 0)
            return Mismatch(action, "no pool memory of the driver",
                            std::to_string(outstanding) + " allocations: " + machine::pool::Describe());
        return true;
    }

    if (!last_)
        return Refuse(action, "nothing has been called yet to compare with");
    const CallResult& last = *last_;
    if (what == "ok")
        return last.ok ? true : Mismatch(action, "success", Describe(last));
    // Stricter than `ok`: a success that brought bytes fails here.
    if (what == "nothing")
        return last.ok && last.data.empty() ? true : Mismatch(action, "success with no bytes", Describe(last));
    if (what == "error")
    {
        // Both kinds of names end as a Win32 code, so STATUS_DEVICE_NOT_READY matches a call that
        // failed with error 21 just as ERROR_NOT_READY does.
        const uint32_t expected = *ParseWin32Error(action.words[1]);
        if (last.ok || last.error != expected)
            return Mismatch(action, "error " + DescribeWin32Error(expected) + " (" + action.words[1] + ")",
                            Describe(last));
        return true;
    }
    // From here on the bytes are compared. Without this test a failed call with no data could pass
    // as an empty answer.
    if (!last.ok)
        return Mismatch(action, "data from a successful " + last.what, Describe(last));
    if (what == "u32")
    {
        const auto expected = static_cast<uint32_t>(*ParseNumber(action.words[1]));
        // The size must be exactly 4, which also makes the copy below stay inside the data. On a
        // little-endian machine 08 22 22 00 compares as 0x222208.
        if (last.data.size() != 4)
            return Mismatch(action, "4 bytes holding " + std::to_string(expected), Describe(last));
        uint32_t value = 0;
        std::memcpy(&value, last.data.data(), 4);
        if (value != expected)
            return Mismatch(action, std::to_string(expected), std::to_string(value) + " (" + HexText(last.data) + ")");
        return true;
    }
    if (what == "sw")
    {
        const Bytes expected = HexWords(action, 1, nullptr);
        // Compares the last two bytes: an answer 01 02 90 00 satisfies `expect sw 90 00`. The size
        // is tested first because `end() - 2` needs two bytes to step back over.
        if (last.data.size() < 2 || !std::equal(expected.begin(), expected.end(), last.data.end() - 2))
            return Mismatch(action, "status word " + HexText(expected),
                            last.data.size() < 2 ? "an answer of " + std::to_string(last.data.size()) + " bytes"
                                                 : "status word " + HexText(std::span(last.data).last(2)));
        return true;
    }
    bool prefix = false;
    if (what == "bytes" || what == "atr")
    {
        const Bytes expected = HexWords(action, 1, &prefix);
        // With `..` the answer may be longer than the expected bytes but not shorter. The size
        // test has to come first, as std::equal does not watch the end of the second range.
        const bool match = prefix ? last.data.size() >= expected.size() &&
                                        std::equal(expected.begin(), expected.end(), last.data.begin())
                                  : last.data == expected;
        if (!match)
            return Mismatch(action, HexText(expected) + (prefix ? " .." : ""), HexText(last.data));
        return true;
    }
    // An answer: the acknowledgement (when it comes with the answer), then one frame.
    std::span<const uint8_t> rest(last.data);
    // The acknowledgement is dropped only if more follows it. An answer that is nothing but an
    // acknowledgement stays whole, and the tests below then judge it as it is.
    if (rest.size() > CHIP_ACK_FRAME_SIZE && CHIP_IsAckFrame(rest.data(), CHIP_ACK_FRAME_SIZE))
        rest = rest.subspan(CHIP_ACK_FRAME_SIZE);
    // Has to be tested before the words are read as hex, since `error-frame` is no hex and would
    // turn into an empty expectation.
    if (action.words[1] == "error-frame")
    {
        if (!CHIP_IsErrorFrame(rest.data(), static_cast<uint32_t>(rest.size())))
            return Mismatch(action, "the error frame", HexText(last.data));
        return true;
    }
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    const CHIP_PARSE_RESULT parsed =
        CHIP_ParseWrittenFrame(rest.data(), static_cast<uint32_t>(rest.size()), &data, &length, nullptr, true);
    const Bytes expected = HexWords(action, 1, &prefix);
    if (parsed != CHIP_PARSE_FRAME)
        return Mismatch(action, "a frame carrying " + HexText(expected), "no frame: " + HexText(last.data));
    const Bytes got(data, data + length);
    const bool match = prefix
                           ? got.size() >= expected.size() && std::equal(expected.begin(), expected.end(), got.begin())
                           : got == expected;
    if (!match)
        return Mismatch(action, "a frame carrying " + HexText(expected) + (prefix ? " .." : ""),
                        "a frame carrying " + HexText(got));
    return true;
}

// Asks which card the driver itself holds as the current one. It looks again and again until the
// card fits or the deadline passes; `none` expects that there is none.
bool Runner::ExpectCurrent(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const std::string& name = action.words[1];
    std::shared_ptr<sim::rf::Card> card;
    if (name != "none")
    {
        card = FindCard(action, name);
        if (!card)
            return false;
    }
    const auto within = action.Option("within");
    // Without `within=` the deadline is now, and the loop below still looks once.
    const int64_t deadline = machine::Now() + (within ? *ParseDuration(*within) : 0);
    const Bytes wanted = card ? CardIdentity(*card) : Bytes{};
    std::optional<CurrentCard> current;
    for (;;)
    {
        // After the reader was pulled out the context is not read at all. The empty result matches
        // nothing, not even `none`, so such a line fails with `no driver context`.
        current = surpriseRemoved_ ? std::nullopt : ReadCurrentCard(device_);
        // A technology of 0 stands for no current card. For a named card both are needed, a
        // technology and the identity, so bytes left from an earlier card do not count.
        const bool match =
            current && (card ? current->technology != 0 && current->identity == wanted : current->technology == 0);
        if (match)
            return true;
        // Tested after the match, so there is a look at or after the deadline too. With
        // within=25ms and a clock that moves only in the sleeps, the looks come at 0, 10, 20 and
        // 30 ms.
        if (machine::Now() >= deadline)
            break;
        machine::Sleep100ns(kPollStep);
    }
    const std::string expected = card ? name + " (" + HexText(wanted) + ") as the current card" : "no current card";
    std::string came = "no driver context";
    if (current)
        came = current->technology == 0
                   ? "no current card"
                   : NameOfIdentity(current->identity) + " (" + HexText(current->identity) + ") as the current card";
    return Mismatch(action, expected + (within ? " within " + *within : ""), came);
}

// Asks the simulated chip whether its field is on, not the driver. The polling works as in
// ExpectCurrent, and on failure the state is simply the opposite of the one wanted.
bool Runner::ExpectField(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const bool wanted = action.words[1] == "on";
    const auto within = action.Option("within");
    const int64_t deadline = machine::Now() + (within ? *ParseDuration(*within) : 0);
    for (;;)
    {
        if (reader_->Chip().FieldOn() == wanted)
            return true;
        if (machine::Now() >= deadline)
            break;
        machine::Sleep100ns(kPollStep);
    }
    return Mismatch(action, std::string("the field ") + (wanted ? "on" : "off") + (within ? " within " + *within : ""),
                    std::string("the field ") + (wanted ? "off" : "on"));
}

namespace
{

enum class Listed
{
    Absent,
    Present,
    Connected,
};

// These are the words of an `expect ble` line. ExpectBle compares them directly with the word in
// the action, so they must match what the parser accepts.
const char* ListedName(Listed listed)
{
    return listed == Listed::Connected ? "connected" : listed == Listed::Present ? "present" : "absent";
}

// The address property as the stack writes it: six hex numbers with colons, the most significant first.
std::optional<uint64_t> AddressOfProperty(const machine::bluetooth::PropertyValue& value)
{
    uint64_t address = 0;
    int digits = 0;
    // Walks over two-byte characters and uses the low byte of each; an odd byte at the end is
    // ignored.
    for (size_t at = 0; at + 1 < value.bytes.size(); at += 2)
    {
        const char c = static_cast<char>(value.bytes[at]);
        if (c == 0 || c == ':')
            continue;
        // ParseHex wants two digits, so a 0 is put in front: `A` becomes `0A` and gives the value
        // 10. A character that is no hex digit makes the whole address unreadable.
        const std::optional<Bytes> nibble = ParseHex(std::string("0") + c);
        if (!nibble)
            return std::nullopt;
        address = address << 4 | (*nibble)[0];
        ++digits;
    }
    // Exactly six bytes, that is twelve digits, make an address. For `0A:1B:2C:3D:4E:60` the
    // digits are shifted in from the left and give 0x0A1B2C3D4E60.
    return digits == 12 ? std::optional<uint64_t>(address) : std::nullopt;
}

// What the machine's Bluetooth stack lists of the device with this address, as an application's Setup API
// queries find it: its device node (with the Bluetooth LE device interface) and the node's connected property.
Listed ListedState(uint64_t address)
{
    namespace bt = machine::bluetooth;
    for (const bt::InterfaceNode& node : bt::Interfaces(&bt::kBluetoothLeDeviceInterface))
    {
        bt::PropertyValue value;
        // A node is passed over if its address is missing, unreadable or different: an empty
        // optional is never equal to a number.
        if (!bt::NodeProperty(node.instancePath, bt::kAddressPropertySet, bt::kAddressPropertyId, &value) ||
            AddressOfProperty(value) != address)
            continue;
        // A node without a readable connected property counts as present but not connected.
        // `value` is reused here, as the address is no longer needed.
        const bool connected =
            bt::NodeProperty(node.instancePath, bt::kConnectedPropertySet, bt::kConnectedPropertyId, &value) &&
            !value.bytes.empty() && value.bytes[0] != 0;
        return connected ? Listed::Connected : Listed::Present;
    }
    return Listed::Absent;
}

} // namespace

// The reader object has to exist, but the state comes from the stack's list. A reader that was
// made to disappear can thus be named and found absent.
bool Runner::ExpectBle(const Action& action)
{
    sim::BleReader* reader = FindBleReader(action, action.words[1]);
    if (reader == nullptr)
        return false;
    const std::string& wanted = action.words[2];
    const auto within = action.Option("within");
    const int64_t deadline = machine::Now() + (within ? *ParseDuration(*within) : 0);
    Listed listed = Listed::Absent;
    for (;;)
    {
        listed = ListedState(reader->Config().address);
        if (wanted == ListedName(listed))
            return true;
        if (machine::Now() >= deadline)
            break;
        machine::Sleep100ns(kPollStep);
    }
    return Mismatch(action, action.words[1] + " " + wanted + (within ? " within " + *within : ""),
                    action.words[1] + " " + ListedName(listed));
}

// ---- Proximity applications ----

machine::Process* Runner::ProcessOf(const std::string& handle)
{
    const auto found = handleProcess_.find(handle);
    // A handle opened without `in=` has no entry and belongs to the runner's own process. An entry
    // must name a process that still exists, or `at` throws; End keeps the two maps in step.
    return found == handleProcess_.end() ? machine::CurrentProcess() : processes_.at(found->second);
}

// Makes the process when its name is first used, so an `in=` option needs no line before it. The
// empty name means the runner's own process.
machine::Process* Runner::NamedProcess(const std::string& process)
{
    if (process.empty())
        return machine::CurrentProcess();
    if (!processes_.contains(process))
        processes_[process] = machine::CreateProcess(process);
    return processes_.at(process);
}

// Runs the body in a process given by name; RunFor does the same for a handle. In the current
// process it is a plain call, otherwise a thread of the target runs it. The thread is joined
// before the return, so bodies may capture locals by reference.
void Runner::RunIn(const std::string& process, const std::function<void()>& body)
{
    machine::Process* target = NamedProcess(process);
    if (target == machine::CurrentProcess())
    {
        body();
        return;
    }
    machine::ThreadObject* thread = machine::StartThread(target, "app", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

// Ends a process without closing what it opened, then drops the names that pointed into it.
// Without that, later lines and Finish would use handles and connections of a process that is
// gone.
bool Runner::End(const Action& action)
{
    const std::string& name = action.words[0];
    const auto found = processes_.find(name);
    if (found == processes_.end())
        return Refuse(action, "no process " + name + " (an `in=` option makes one)");
    machine::TerminateProcess(found->second);
    processes_.erase(found);
    processContexts_.erase(name);
    // The connections are forgotten, not disconnected: there is no process left to do that in.
    std::erase_if(connections_, [&](const auto& entry) { return entry.second.process == name; });
    for (auto handle = handleProcess_.begin(); handle != handleProcess_.end();)
    {
        // The entry in handles_ goes first because its key is read through the iterator. Erasing
        // then returns the next entry, so the loop moves on by itself in the other branch only.
        if (handle->second == name)
        {
            handles_.erase(handle->first);
            handle = handleProcess_.erase(handle);
        }
        else
            ++handle;
    }
    return true;
}

// Opens something under a name, in the process of the `in=` option if there is one. The handle is
// stored only on success, and the outcome is written to `result` either way.
void Runner::OpenIn(const Action& action, const std::string& name, CallResult* result,
                    const std::function<app::OpenResult()>& open)
{
    if (const auto process = action.Option("in"))
    {
        // Called to make sure the process exists. The owner is noted before the open, because
        // RunFor looks it up by the handle's name to choose the process.
        NamedProcess(*process);
        handleProcess_[name] = *process;
    }
    RunFor(name, [&] {
        const app::OpenResult opened = open();
        result->ok = opened.handle != nullptr;
        result->error = opened.error;
        if (result->ok)
            handles_[name] = opened.handle;
    });
    // Takes back the note made before the open. Otherwise the name would stay tied to the process
    // without a handle behind it.
    if (!result->ok)
        handleProcess_.erase(name);
}

void Runner::RunFor(const std::string& handle, const std::function<void()>& body)
{
    // Calls for a handle have to run in the process that owns it, so the owner is looked up first.
    // Names without an owner run in the current process.
    machine::Process* process = ProcessOf(handle);
    if (process == machine::CurrentProcess())
    {
        body();
        return;
    }
    machine::ThreadObject* thread = machine::StartThread(process, "app", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

bool Runner::OpenProximity(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const std::string& name = action.words[0];
    if (handles_.contains(name))
        return Refuse(action, "handle " + name + " is open already");
    CallResult result;
    result.what = action.verb == Verb::Publish ? "publish" : "subscribe";
    const std::u16string type = Widen(action.words[1]);
    OpenIn(action, name, &result, [&] {
        // The search for devices runs inside the opening process, as in an application. The first
        // device found is used, and none at all becomes an error result instead of a refusal.
        const std::vector<std::u16string> devices = app::nfp::FindDevices();
        if (devices.empty())
            return app::OpenResult{nullptr, 2}; // ERROR_FILE_NOT_FOUND: no proximity device to open
        return action.verb == Verb::Publish ? app::nfp::OpenPublication(devices[0], type)
                                            : app::nfp::OpenSubscription(devices[0], type);
    });
    last_ = result;
    Report(result);
    return true;
}

// Handles the calls on a publication or subscription. Payload, enable and disable return at once
// with an ordinary I/O result, which is copied at the end of the lambda.
bool Runner::Proximity(const Action& action)
{
    void* handle = FindHandle(action, action.words[0]);
    if (handle == nullptr)
        return false;
    CallResult result;
    RunFor(action.words[0], [&] {
        app::IoctlResult io;
        switch (action.verb)
        {
            case Verb::Payload:
                result.what = "payload";
                io = app::nfp::SetPayload(handle, *ContentOf(action, 1));
                break;
            case Verb::Enable:
                result.what = "enable";
                io = app::nfp::Enable(handle);
                break;
            case Verb::Disable:
                result.what = "disable";
                io = app::nfp::Disable(handle);
                break;
            default: {
                app::nfp::PendingCall call = SendProximityWait(action, handle);
                result = AwaitProximityWait(action, call);
                // The two waits fill the whole result themselves, timeout included. Leaving the
                // lambda here keeps the copy below from overwriting it with the empty `io`.
                return;
            }
        }
        result.ok = io.ok;
        result.error = io.error;
        result.data = io.output;
    });
    last_ = result;
    Report(result);
    return true;
}

// Hands a message straight to the driver's device, past the cards and the field. It is not a call
// of an application: last_ stays as it was, and a refusal by the driver fails the line.
bool Runner::Deliver(const Action& action)
{
    if (!NeedDevice(action))
        return false;
    const Bytes message = *ContentOf(action, 0);
    SayMore("-> " + std::to_string(message.size()) + " bytes: " + HexText(message));
    const std::optional<long> status = DeliverPeerMessage(device_, message);
    if (!status)
        return Refuse(action, "the driver has no device context");
    if (*status != 0)
        return Refuse(action, "the driver refused the message: " + DescribeWin32Error(static_cast<uint32_t>(*status)));
    return true;
}

// Finds the SNEP side of a name, phones before cards. Null means the reason was already reported,
// either as an unknown card or as one that is no SNEP peer.
std::shared_ptr<sim::rf::SnepPeer> Runner::SnepSideOf(const Action& action, const std::string& name)
{
    if (const auto phone = phoneSnep_.find(name); phone != phoneSnep_.end())
        return phone->second;
    std::shared_ptr<sim::rf::Card> card = FindCard(action, name);
    if (!card)
        return nullptr;
    std::shared_ptr<sim::rf::SnepPeer> peer = SnepPeerOf(card);
    if (!peer)
        Refuse(action, name + " is no SNEP peer");
    return peer;
}

// The message is given to the peer and not to a handle, so last_ does not change. What the driver
// makes of it shows in later lines, such as a `next`.
bool Runner::Push(const Action& action)
{
    const std::shared_ptr<sim::rf::SnepPeer> peer = SnepSideOf(action, action.words[0]);
    if (!peer)
        return false;
    const Bytes message = *ContentOf(action, 1);
    SayMore("-> " + std::to_string(message.size()) + " bytes: " + HexText(message));
    peer->Push(message);
    return true;
}

// ---- The smart-card service ----

bool Runner::ServiceReader(const Action& action)
{
    // The context is made at the first need and kept for later lines. A failure sets it back to 0,
    // so that the next smart-card line tries again.
    if (scardContext_ == 0 && app::scard::EstablishContext(&scardContext_) != app::scard::kSuccess)
    {
        scardContext_ = 0;
        return Refuse(action, "the smart-card service did not answer");
    }
    int32_t result = 0;
    const std::vector<std::u16string> readers = app::scard::ListReaders(scardContext_, &result);
    if (readers.empty())
        return Refuse(action, "the smart-card service lists no reader (" +
                                  DescribeWin32Error(static_cast<uint32_t>(result)) + ")");
    // A different name means another reader, and the state remembered for the old one says nothing
    // about it. Starting from unaware makes the service report the new reader's real state.
    if (readers[0] != readerName_)
    {
        readerName_ = readers[0];
        readerState_ = app::scard::kStateUnaware;
    }
    return true;
}

// Does not use ServiceReader, because that refuses an empty list and here the empty list is the
// aim. It shares just the context with it.
bool Runner::ExpectReaderGone(const Action& action, int64_t deadline)
{
    if (scardContext_ == 0 && app::scard::EstablishContext(&scardContext_) != app::scard::kSuccess)
    {
        scardContext_ = 0;
        return Refuse(action, "the smart-card service did not answer");
    }
    for (;;)
    {
        const std::vector<std::u16string> readers = app::scard::ListReaders(scardContext_);
        if (readers.empty())
        {
            // A reader that comes back is a new one to the service: its state starts unknown.
            readerName_.clear();
            readerState_ = app::scard::kStateUnaware;
            return true;
        }
        if (machine::Now() >= deadline)
        {
            const auto within = action.Option("within");
            return Mismatch(action,
                            std::string("no reader in the service's list") + (within ? " within " + *within : ""),
                            "the service lists " + Narrow(readers[0]));
        }
        // Sleeps no longer than the time left: with 4 ms to go it is 4 ms and not the full step.
        machine::Sleep100ns(std::min(kPollStep, deadline - machine::Now()));
    }
}

// Waits in the service rather than polling. GetStatusChange compares with the state in
// readerState_, which is kept between lines, and returns when the state differs or the time is up.
bool Runner::ExpectReader(const Action& action)
{
    const auto within = action.Option("within");
    const int64_t deadline = machine::Now() + (within ? *ParseDuration(*within) : 0);
    if (action.words[1] == "gone")
        return ExpectReaderGone(action, deadline);
    if (!ServiceReader(action))
        return false;
    const bool wantPresent = action.words[1] == "present";
    for (;;)
    {
        std::vector<app::scard::ReaderState> states(1);
        states[0].reader = readerName_;
        states[0].currentState = readerState_;
        // Never below 0, since a negative time would turn into a very long wait once it is cast to
        // an unsigned number. Dividing by 10'000 gives milliseconds.
        const int64_t left = std::max<int64_t>(0, deadline - machine::Now());
        const int32_t result = app::scard::GetStatusChange(scardContext_, static_cast<uint32_t>(left / 10'000), states);
        // The changed flag is taken off so that the value can be handed back as the known state in
        // the next call. After a timeout the old state is kept.
        if (result == app::scard::kSuccess)
            readerState_ = states[0].eventState & ~app::scard::kStateChanged;
        const bool present = (readerState_ & app::scard::kStatePresent) != 0;
        const bool empty = (readerState_ & app::scard::kStateEmpty) != 0;
        // Looked at before the call's result: after a timeout nothing has changed, and the state
        // known from an earlier line may be just the one wanted. If a change brought another
        // state, the loop waits again with the time that is left.
        if (wantPresent ? present : empty)
            return true;
        if (result != app::scard::kSuccess || machine::Now() >= deadline)
            break;
    }
    const std::string came = (readerState_ & app::scard::kStatePresent) != 0 ? "a card in the reader"
                             : (readerState_ & app::scard::kStateEmpty) != 0 ? "the reader empty"
                                                                             : "the reader's state unknown";
    return Mismatch(action,
                    std::string(wantPresent ? "a card in the reader" : "the reader empty") +
                        (within ? " within " + *within : ""),
                    came);
}

// Connects to the first reader the service lists. A failed connect is a result for `expect error`,
// and its name stays free.
bool Runner::Connect(const Action& action)
{
    const std::string& name = action.words[0];
    if (connections_.contains(name))
        return Refuse(action, name + " is connected already");
    if (!ServiceReader(action))
        return false;
    const ShareAndProtocols asked = ShareAndProtocolsOf(action);
    Connection connection;
    connection.process = action.Option("in").value_or("");
    int32_t result = app::scard::kSuccess;
    RunIn(connection.process, [&] {
        uint64_t context = scardContext_;
        if (!connection.process.empty())
        {
            // A named process gets a context of its own at its first connect and uses it for the
            // later ones. If that fails the entry goes back to 0, and the result already set skips
            // the connect below.
            uint64_t& own = processContexts_[connection.process];
            if (own == 0 && (result = app::scard::EstablishContext(&own)) != app::scard::kSuccess)
                own = 0;
            context = own;
        }
        if (result == app::scard::kSuccess)
            result = app::scard::Connect(context, readerName_, asked.shareMode, asked.protocols, &connection.card,
                                         &connection.protocol);
    });
    CallResult call;
    call.what = "connect";
    call.ok = result == app::scard::kSuccess;
    call.error = static_cast<uint32_t>(result);
    if (call.ok)
    {
        connections_[name] = connection;
        // The answer data of a connect is the card's ATR, fetched with a second call in the same
        // process. That is what an `expect atr` line after it compares.
        RunIn(connection.process, [&] { call.data = app::scard::Status(connection.card).atr; });
        SayMore("protocol T=" + std::to_string(connection.protocol == SCARD_PROTOCOL_T1 ? 1 : 0));
    }
    last_ = call;
    Report(call);
    return true;
}

// Sends one command over the connection with the protocol that connect or the last good reconnect
// agreed. The card's whole answer becomes the data, so `expect sw` finds the status word in its
// last two bytes.
bool Runner::Transmit(const Action& action)
{
    const auto found = connections_.find(action.words[0]);
    if (found == connections_.end())
        return Refuse(action, "no connection " + action.words[0] + " (connect it first)");
    // `empty` sends a command of no bytes. It is tested here because the word is not hex.
    const bool empty = action.words.size() == 2 && action.words[1] == "empty";
    app::scard::TransmitResult answer;
    RunIn(found->second.process, [&] {
        answer = app::scard::Transmit(found->second.card, found->second.protocol,
                                      empty ? Bytes{} : HexWords(action, 1, nullptr), 65538);
    });
    CallResult call;
    call.what = "transmit";
    call.ok = answer.result == app::scard::kSuccess;
    call.error = static_cast<uint32_t>(answer.result);
    call.data = answer.answer;
    last_ = call;
    Report(call);
    return true;
}

// Renews a connection that stays under its name. The word says what happens to the card first, and
// without one the card is left as it is. If the call fails, the entry keeps its old protocol.
bool Runner::Reconnect(const Action& action)
{
    const auto found = connections_.find(action.words[0]);
    if (found == connections_.end())
        return Refuse(action, "no connection " + action.words[0] + " (connect it first)");
    const std::string how = action.words.size() > 1 ? action.words[1] : "leave";
    const uint32_t initialization = how == "reset"     ? app::scard::kResetCardDisposition
                                    : how == "unpower" ? app::scard::kUnpowerCard
                                                       : app::scard::kLeaveCard;
    const ShareAndProtocols asked = ShareAndProtocolsOf(action);
    uint32_t protocol = 0;
    int32_t result = 0;
    RunIn(found->second.process, [&] {
        result = app::scard::Reconnect(found->second.card, asked.shareMode, asked.protocols, initialization, &protocol);
    });
    CallResult call;
    call.what = "reconnect";
    call.ok = result == app::scard::kSuccess;
    call.error = static_cast<uint32_t>(result);
    if (call.ok)
    {
        // The agreed protocol may differ from the one before, and Transmit takes it from this
        // entry. The ATR is fetched anew as the data, as after a connect.
        found->second.protocol = protocol;
        RunIn(found->second.process, [&] { call.data = app::scard::Status(found->second.card).atr; });
        SayMore("protocol T=" + std::to_string(protocol == SCARD_PROTOCOL_T1 ? 1 : 0));
    }
    last_ = call;
    Report(call);
    return true;
}

// Puts the ATR into the data, so a `status` line can be followed by `expect atr` or `expect
// bytes`.
bool Runner::Status(const Action& action)
{
    const auto found = connections_.find(action.words[0]);
    if (found == connections_.end())
        return Refuse(action, "no connection " + action.words[0] + " (connect it first)");
    app::scard::StatusResult status;
    RunIn(found->second.process, [&] { status = app::scard::Status(found->second.card); });
    CallResult call;
    call.what = "status";
    call.ok = status.result == app::scard::kSuccess;
    call.error = static_cast<uint32_t>(status.result);
    call.data = status.atr;
    last_ = call;
    Report(call);
    return true;
}

// The default is to leave the card alone; `eject` is offered here but not in Reconnect.
bool Runner::Disconnect(const Action& action)
{
    const auto found = connections_.find(action.words[0]);
    if (found == connections_.end())
        return Refuse(action, "no connection " + action.words[0]);
    const std::string how = action.words.size() > 1 ? action.words[1] : "leave";
    const uint32_t disposition = how == "reset"     ? app::scard::kResetCardDisposition
                                 : how == "unpower" ? app::scard::kUnpowerCard
                                 : how == "eject"   ? app::scard::kEjectCard
                                                    : app::scard::kLeaveCard;
    CallResult call;
    call.what = "disconnect";
    int32_t result = 0;
    RunIn(found->second.process, [&] { result = app::scard::Disconnect(found->second.card, disposition); });
    // The name is given up whether or not the call succeeded. The entry must last until here,
    // because the lambda above reads the card handle and the process from it.
    connections_.erase(found);
    call.ok = result == app::scard::kSuccess;
    call.error = static_cast<uint32_t>(result);
    last_ = call;
    Report(call);
    return true;
}

// Takes the smart-card side down from the inside out: connections, the contexts of named
// processes, the runner's own context, then the service. The remembered reader is cleared too, so
// a reader plugged later starts with an unknown state.
void Runner::StopService()
{
    for (const auto& entry : connections_)
    {
        const uint64_t card = entry.second.card;
        RunIn(entry.second.process, [card] { app::scard::Disconnect(card, app::scard::kLeaveCard); });
    }
    connections_.clear();
    for (const auto& entry : processContexts_)
    {
        const uint64_t context = entry.second;
        RunIn(entry.first, [context] { app::scard::ReleaseContext(context); });
    }
    processContexts_.clear();
    if (scardContext_ != 0)
        app::scard::ReleaseContext(scardContext_);
    scardContext_ = 0;
    readerName_.clear();
    readerState_ = 0;
    app::scard::StopService();
}

// Takes down whatever the scenario left, where `remove` would refuse. A second call finds no
// machine and returns true. The result is false only if removing the device failed, and the rest
// is still taken down then.
bool Runner::Finish()
{
    if (!machine_)
        return true;
    bool ok = true;
    // Tasks first: a handle must not be closed under a call that has yet to use it.
    for (auto& [name, task] : tasks_)
        if (task.thread != nullptr)
        {
            machine::JoinThread(task.thread);
            machine::ReleaseThread(task.thread);
            task.thread = nullptr;
        }
    // Each handle is closed in the process that owns it, so the maps of owners and processes are
    // needed until this loop is over and are cleared after it.
    for (const auto& open : handles_)
    {
        void* handle = open.second;
        RunFor(open.first, [handle] { app::Close(handle); });
    }
    handles_.clear();
    handleProcess_.clear();
    for (const auto& [name, process] : processes_)
        machine::TerminateProcess(process);
    processes_.clear();
    StopService();
    if (device_ != nullptr)
    {
        const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
        device_ = nullptr;
        // The failure is reported and remembered, but the steps below must run all the same.
        if (!report.ok())
        {
            Complain("removing the reader at the end: " + report.Describe());
            ok = false;
        }
    }
    // Unpaired before the machine goes, with their firmware threads.
    bleReaders_.clear();
    // Cards, field and readers are let go while the machine still exists.
    cards_.clear();
    field_.reset();
    reader_ = nullptr;
    readers_.clear();
    // The machine goes last, because the steps above call into it. An empty machine_ is also the
    // sign that Finish has been done.
    machine_.reset();
    return ok;
}

} // namespace marlok

// ---- The VOSK link ----

namespace marlok
{
namespace
{

// The fixed part of the connect block: 2 + 2 bytes of timeouts, 32 of application data, 1 for
// their length, 8 of identifier and 4 for the length of the initial data make 49.
constexpr uint32_t kVoskBlockSize = 49;
// The event block: 2 bytes of timeout and two words of 4 bytes make 10.
constexpr uint32_t kVoskEventBlockSize = 10;
constexpr uint32_t kVoskLogEverything = 0x1FFF;
constexpr uint32_t kVoskLogReadSize = 8192;
constexpr uint32_t kHostAnswerSize = 1024;
constexpr uint16_t kDefaultProposeTimeout = 3000;
constexpr uint16_t kDefaultHandshakeTimeout = 3000;
const Bytes kHostValue = {0x00, 0x00, 0x4D, 0x41, 0x52, 0x4C, 0x4F, 0x4B};
const Bytes kVoskIdentifier = {0x4D, 0x41, 0x52, 0x4C, 0x4F, 0x4B, 0x00, 0x01};
const Bytes kDefaultApplicationData = {'m', 'a', 'r', 'l', 'o', 'k'};

// Appends the lowest `bytes` bytes of a value, low byte first: 3000 is 0x0BB8 and gives B8 0B for
// two bytes. Higher bytes are dropped without notice, and `bytes` must not exceed 4.
void PutLe(Bytes& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A host command written as a normal frame and its answer's data read back (none for the error answer).
std::optional<Bytes> HostCommand(void* handle, const Bytes& command)
{
    if (!app::Write(handle, NormalFrame(command)).ok)
        return std::nullopt;
    // One read may bring the acknowledgement and the answer together, so the acknowledgement is
    // cut off before the frame is parsed.
    const app::TransferResult read = app::Read(handle, kHostAnswerSize);
    std::span<const uint8_t> rest(read.data);
    if (rest.size() > CHIP_ACK_FRAME_SIZE && CHIP_IsAckFrame(rest.data(), CHIP_ACK_FRAME_SIZE))
        rest = rest.subspan(CHIP_ACK_FRAME_SIZE);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!read.ok || CHIP_ParseWrittenFrame(rest.data(), static_cast<uint32_t>(rest.size()), &data, &length, nullptr,
                                           true) != CHIP_PARSE_FRAME)
        return std::nullopt;
    return Bytes(data, data + length);
}

// What an application does before its link: the handle reset into a host client (unless it is one), the host session opened with
// the reader's identity, the reader locked.
std::optional<std::string> PrepareHostClient(void* handle)
{
    // A handle that is a host client already refuses the reset; the host commands below tell whether it is one.
    app::Control(handle, IOCTL_RW_RESET_CLIENT, {}, 0);
    // The steps depend on each other: the identity goes into the challenge, and the challenge's
    // answer into the authentication. A failure at any step ends the preparation with its reason.
    const std::optional<Bytes> identity = HostCommand(handle, {RWCMD_IDENTIFY, 0, 0});
    // The size is tested before the bytes are cut out. The answer starts with one byte that is
    // skipped, and the value follows it.
    if (!identity || identity->size() < 1 + RW_VALUE_SIZE)
        return "the reader did not identify itself";
    const Bytes id(identity->begin() + 1, identity->begin() + 1 + RW_VALUE_SIZE);
    Bytes challenge = {RWCMD_CHALLENGE, 0, 0};
    challenge.insert(challenge.end(), id.begin(), id.end());
    challenge.insert(challenge.end(), kHostValue.begin(), kHostValue.end());
    const std::optional<Bytes> challenged = HostCommand(handle, challenge);
    // The answer must hold the first byte and two values. The second value, which starts at 1 +
    // RW_VALUE_SIZE, is the one sent back below.
    if (!challenged || challenged->size() < 1 + 2 * RW_VALUE_SIZE)
        return "the reader refused the challenge";
    Bytes authenticate = {RWCMD_AUTHENTICATE, 0, 0};
    authenticate.insert(authenticate.end(), id.begin(), id.end());
    authenticate.insert(authenticate.end(), challenged->begin() + 1 + RW_VALUE_SIZE,
                        challenged->begin() + 1 + 2 * RW_VALUE_SIZE);
    if (!HostCommand(handle, authenticate))
        return "the reader refused the authentication";
    // The lock comes last, after the session is open. An empty return means that all steps went
    // through.
    if (!app::Control(handle, IOCTL_RW_LOCK_READER, {}, 0).ok)
        return "the reader could not be locked";
    return std::nullopt;
}

CallResult FromIoctl(const std::string& what, const app::IoctlResult& io)
{
    CallResult result;
    result.what = what;
    result.ok = io.ok;
    result.error = io.error;
    result.data = io.output;
    return result;
}

// Prepares the handle, then builds the connect block and sends it. If the preparation fails the
// connect is never tried, and the reason is kept as text in the result's data.
CallResult VoskConnect(const Action& action, void* handle)
{
    CallResult result;
    result.what = "vosk connect";
    if (const std::optional<std::string> failed = PrepareHostClient(handle))
    {
        result.error = 1; // ERROR_INVALID_FUNCTION: the link never got as far as its connect
        result.data.assign(failed->begin(), failed->end());
        return result;
    }
    const auto pto = action.Option("pto");
    const auto hst = action.Option("hst");
    const Bytes application = action.Option("app") ? ParseHex(*action.Option("app")).value_or(Bytes{})
                                                     : kDefaultApplicationData;
    const Bytes initial = action.Option("data") ? ParseHex(*action.Option("data")).value_or(Bytes{}) : Bytes{};
    Bytes block;
    // Fields are appended in the fixed order of the block, so their order here is the layout. Up
    // to the length of the initial data this gives 49 bytes, or kVoskBlockSize, and the initial
    // data follows.
    PutLe(block, pto ? static_cast<uint32_t>(*ParseNumber(*pto)) : kDefaultProposeTimeout, 2);
    PutLe(block, hst ? static_cast<uint32_t>(*ParseNumber(*hst)) : kDefaultHandshakeTimeout, 2);
    // The application data fills a field of 32 bytes that starts as zeros. The default of 6 bytes
    // is followed by 26 zeros, and the length byte after the field says 6.
    Bytes data(32, 0);
    std::copy_n(application.begin(), std::min<size_t>(application.size(), 32), data.begin());
    block.insert(block.end(), data.begin(), data.end());
    block.push_back(static_cast<uint8_t>(application.size()));
    block.insert(block.end(), kVoskIdentifier.begin(), kVoskIdentifier.end());
    PutLe(block, static_cast<uint32_t>(initial.size()), 4);
    block.insert(block.end(), initial.begin(), initial.end());
    return FromIoctl("vosk connect", app::Control(handle, IOCTL_RW_VOSK_CONNECT, block, kVoskBlockSize));
}

// The log comes in pieces of up to 8192 bytes that are joined here. If a read fails, the result
// carries its error, and the pieces read before stay in the data.
CallResult VoskLogRead(void* handle)
{
    CallResult result;
    result.what = "vosk log-read";
    result.ok = true;
    for (;;)
    {
        const app::IoctlResult io = app::Control(handle, IOCTL_RW_VOSK_READ_LOG, {}, kVoskLogReadSize);
        if (!io.ok)
        {
            result.ok = false;
            result.error = io.error;
            return result;
        }
        // An empty piece marks the end of the log and is the one way out with success.
        if (io.output.empty())
            return result;
        result.data.insert(result.data.end(), io.output.begin(), io.output.end());
    }
}

// Any word but the first two gives 3, which has the bits of both 1 and 2 set.
uint32_t ShutdownFlag(const std::string& word)
{
    return word == "all-sent" ? 1u : word == "peer-done" ? 2u : 3u;
}

} // namespace

// Builds a phone from the line's options and puts it on the field as an initiator, so it is kept
// in phones_ and not among the cards. Options that are absent leave the configuration's own
// defaults alone.
bool Runner::PlacePhone(const Action& action)
{
    const std::string& name = action.words[0];
    if (phones_.contains(name))
        return Refuse(action, "there is a phone " + name + " already");
    sim::rf::PhoneConfig config;
    // An `llcp` phone is an NFC-DEP phone as well, with a link on top that the next block adds.
    config.protocol = action.words[2] == "iso-dep" ? sim::rf::PhoneProtocol::IsoDep : sim::rf::PhoneProtocol::NfcDep;
    if (action.words[2] == "llcp")
    {
        // Its link holds SYMM a while, as phones do, so that the symmetry does not fill the air.
        config.llcp = std::make_shared<sim::rf::LlcpPeer>(sim::rf::LlcpPeerConfig{.symmDelay = 200'000});
        // Gives an option as a number or the default passed in. The casts below lose nothing,
        // since the parser keeps the MIU within 128 to 2175 and the window within 1 to 15.
        const auto option = [&](const char* key, uint64_t otherwise) {
            const auto value = action.Option(key);
            return value ? *ParseNumber(*value) : otherwise;
        };
        const auto answers = action.Option("answers");
        phoneSnep_[name] = MakeSnepPeer(config.llcp, static_cast<uint16_t>(option("miu", 128)),
                                        static_cast<uint8_t>(option("rw", 1)), answers ? *ParseHex(*answers) : Bytes{});
    }
    if (action.Option("tech") == "nfc-f")
    {
        config.technology = sim::rf::Technology::Qantor;
        config.rate = 2;
    }
    // Reads the option without a test, so it may be called only where the option is known to be
    // there, as in the lines below.
    const auto number = [&](const char* key) { return static_cast<uint8_t>(*ParseNumber(*action.Option(key))); };
    if (action.Option("pps"))
        config.ppsRate = number("pps");
    if (action.Option("psl"))
        config.pslRate = number("psl");
    if (action.Option("fsdi"))
        config.fsdi = number("fsdi");
    if (action.Option("cid"))
        config.cid = number("cid");
    if (action.Option("did"))
        config.did = number("did");
    if (const auto gi = action.Option("gi"))
        config.generalBytes = *ParseHex(*gi);
    auto phone = std::make_shared<sim::rf::Phone>(config);
    std::optional<int64_t> at;
    if (const auto delay = action.Option("at"))
        at = machine::Now() + *ParseDuration(*delay);
    field_->PlaceInitiator(phone, at);
    // The phone stays known under its name even after it has left the field, so its record can
    // still be checked. It also means that the name cannot be placed a second time.
    phones_[name] = phone;
    return true;
}

// `place` makes the phone, and the other calls need one already made. The last branch takes any
// word not tested above it, so a new call needs its own test.
bool Runner::Phone(const Action& action)
{
    const std::string& call = action.words[1];
    if (call == "place")
        return PlacePhone(action);
    const auto found = phones_.find(action.words[0]);
    if (found == phones_.end())
        return Refuse(action, "no phone " + action.words[0]);
    sim::rf::Phone& phone = *found->second;
    if (call == "send")
        phone.Send(HexWords(action, 2, nullptr));
    else if (call == "attention")
        phone.Attention();
    else if (call == "pause")
        phone.Pause(*ParseDuration(action.words[2]));
    else if (call == "deselect")
        phone.Deselect();
    else if (call == "release")
        phone.Release();
    else if (call == "leave")
    {
        std::optional<int64_t> at;
        if (const auto delay = action.Option("at"))
            at = machine::Now() + *ParseDuration(*delay);
        // Removes the phone from the field at once or at the given time, but not from phones_.
        field_->RemoveInitiator(found->second, at);
    }
    else
        phone.NackNextAnswer();
    return true;
}

bool Runner::ExpectPhone(const Action& action)
{
    const auto found = phones_.find(action.words[1]);
    if (found == phones_.end())
        return Refuse(action, "no phone " + action.words[1]);
    // One record is taken and used for both the test and the message, so the two cannot disagree.
    const sim::rf::PhoneRecord record = found->second->Record();
    const std::string& what = action.words[2];
    if (what == "answer")
    {
        const Bytes wanted = HexWords(action, 3, nullptr);
        // The latest answer is compared, in full. No answer at all is a mismatch even if the
        // expected bytes are empty.
        if (record.answers.empty() || record.answers.back() != wanted)
            return Mismatch(action, "the answer " + HexText(wanted),
                            record.answers.empty() ? std::string("no answer") : "the answer " + HexText(record.answers.back()));
        return true;
    }
    if (what == "rtox")
    {
        const uint64_t wanted = ParseNumber(action.words[3]).value_or(0);
        // A lower bound: more requests than asked for are fine.
        if (record.rtoxAnswered < wanted)
            return Mismatch(action, std::to_string(wanted) + " RTOX requests or more",
                            std::to_string(record.rtoxAnswered));
        return true;
    }
    if (what == "ok")
    {
        if (record.failed || record.lateAnswers != 0)
            return Mismatch(action, "a phone that never failed nor waited too long",
                            record.failed ? std::string("it failed") : std::to_string(record.lateAnswers) + " late answers");
        return true;
    }
    // For the two words that are left, `deselected` and the release, a single occurrence is
    // enough.
    const unsigned count = what == "deselected" ? record.deselections : record.releases;
    if (count == 0)
        return Mismatch(action, "the phone " + what, std::string("not ") + what);
    return true;
}

// Handles the calls of the VOSK link on one handle. All run in the handle's process and end in the
// same form of result, which becomes the last call.
bool Runner::Vosk(const Action& action)
{
    void* handle = FindHandle(action, action.words[0]);
    if (handle == nullptr)
        return false;
    const std::string& what = action.words[1];
    CallResult result;
    RunFor(action.words[0], [&] {
        if (what == "connect")
            result = VoskConnect(action, handle);
        else if (what == "shutdown")
        {
            Bytes flag;
            PutLe(flag, ShutdownFlag(action.words[2]), 4);
            result = FromIoctl("vosk shutdown", app::Control(handle, IOCTL_RW_VOSK_SHUTDOWN, flag, 0));
        }
        else if (what == "wait")
        {
            const auto timeout = action.Option("timeout");
            Bytes block;
            // Fills the 10 bytes of the event block: the timeout, a word of zeros at offset 2 and
            // the mask from the line. The answer has the same size, and its bytes 2 to 5 are kept
            // as the event word.
            PutLe(block, timeout ? static_cast<uint32_t>(*ParseNumber(*timeout)) : 0xFFFF, 2);
            PutLe(block, 0, 4);
            PutLe(block, static_cast<uint32_t>(*ParseNumber(action.words[2])), 4);
            result = FromIoctl("vosk wait", app::Control(handle, IOCTL_RW_VOSK_WAIT_EVENT, block, kVoskEventBlockSize));
            // The event word, for `expect u32`.
            if (result.ok && result.data.size() == kVoskEventBlockSize)
                result.data = Bytes(result.data.begin() + 2, result.data.begin() + 6);
        }
        else if (what == "log-start")
        {
            Bytes mask;
            PutLe(mask, action.words.size() > 2 ? static_cast<uint32_t>(*ParseNumber(action.words[2])) : kVoskLogEverything,
                  4);
            result = FromIoctl("vosk log-start", app::Control(handle, IOCTL_RW_VOSK_START_LOG, mask, 0));
        }
        else if (what == "log-stop")
            result = FromIoctl("vosk log-stop", app::Control(handle, IOCTL_RW_VOSK_STOP_LOG, {}, 0));
        else if (what == "log-read")
            result = VoskLogRead(handle);
        else
            result = FromIoctl("vosk error", app::Control(handle, IOCTL_RW_VOSK_GET_LAST_ERROR, {}, 4));
    });
    last_ = result;
    // A log can be long, so only its size is printed. The text itself stays in last_ for `expect
    // log`.
    if (what == "log-read" && result.ok)
        SayMore("-> " + std::to_string(result.data.size()) + " bytes of log");
    else
        Report(result);
    return true;
}

// Sends one LLCP command as an escape call and keeps the answer as the last call. The bytes come
// from LlcpCommandOf; the parser has refused lines for which it would have none.
bool Runner::Llcp(const Action& action)
{
    constexpr uint32_t kDefaultRoom = 2200; // an answer byte and the largest packet
    void* handle = FindHandle(action, action.words[0]);
    if (handle == nullptr)
        return false;
    const Bytes command = *LlcpCommandOf(action);
    const auto out = action.Option("out");
    // `out=` sets the room for the answer and so lets a scenario try a buffer that is too small.
    const uint32_t room = out ? static_cast<uint32_t>(*ParseNumber(*out)) : kDefaultRoom;
    CallResult result;
    RunFor(action.words[0], [&] {
        result = FromIoctl("llcp " + action.words[1], app::Control(handle, IOCTL_RW_ESCAPE, command, room));
    });
    last_ = result;
    Report(result);
    return true;
}

bool Runner::ExpectLog(const Action& action)
{
    // The name of the last call is tested because the log is kept nowhere else. Any call in
    // between replaces it, so the read has to come directly before the log expectations that use
    // it.
    if (!last_ || last_->what != "vosk log-read")
        return Refuse(action, "expects a `vosk HANDLE log-read` before it");
    std::string text;
    // Starts at 1 because word 0 is `log` itself. The words are joined with single spaces, so a
    // wider gap in the line is looked for as one space.
    for (size_t i = 1; i < action.words.size(); ++i)
        text += (i > 1 ? " " : "") + action.words[i];
    const std::string log(last_->data.begin(), last_->data.end());
    // The text may stand anywhere in the log and must match exactly, upper and lower case
    // included.
    if (log.find(text) == std::string::npos)
        return Mismatch(action, "a log holding \"" + text + "\"", std::to_string(log.size()) + " bytes without it");
    return true;
}

} // namespace marlok

// Carries out scenario actions on one host machine: the simulated reader with the driver above it, the field in
// front of its chip, and application handles through the same doors applications use.
#pragma once

#include "scenario_parser.h"

#include "machine/machine.h"
#include "machine/pnp.h"
#include "sim/app/proximity_app.h"
#include "sim/app/reader_app.h"
#include "sim/ble/ble_reader.h"
#include "sim/rf/card_field.h"
#include "sim/rf/phone.h"
#include "sim/rf/snep_peer.h"
#include "sim/usb/usb_reader.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marlok
{

struct RunOptions
{
    bool trace = false;
    bool realTime = false;
    // The registry's text form, loaded before the reader is plugged in.
    std::string registryFile;
    // The serialised schedule's seed (0: the fixed order); MARLOK_SEED when not given.
    std::optional<uint64_t> seed;
};

// What the last application call gave, for the `expect` lines behind it.
struct CallResult
{
    std::string what; // "control", "read", ...
    bool ok = false;
    uint32_t error = 0; // Win32, when !ok
    Bytes data;         // control output, bytes read
    std::string detail; // said before the result, when there is more to say
};

class Runner
{
  public:
    explicit Runner(const RunOptions& options);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Boots the machine and loads the registry; false with *error when the registry file cannot be used.
    bool Start(std::string* error);
    // Carries out one action; false when it could not be done or an expectation failed (already reported).
    bool Execute(const Action& action);
    // Ends what the scenario left: background tasks, handles, the device. False when the removal reported
    // problems (devices or pool left behind).
    bool Finish();

  private:
    struct Task
    {
        machine::ThreadObject* thread = nullptr;
        std::string handle;
        std::shared_ptr<CallResult> result;
    };

    bool Refuse(const Action& action, const std::string& reason);
    bool Mismatch(const Action& action, const std::string& expected, const std::string& came);
    bool NeedDevice(const Action& action);
    void* FindHandle(const Action& action, const std::string& name);
    std::shared_ptr<sim::rf::Card> FindCard(const Action& action, const std::string& name);
    std::string NameOfIdentity(const Bytes& identity) const;

    bool Plug(const Action& action);
    bool PlugUsb(const Action& action, const sim::UsbReaderConfig& config);
    bool PlugBle(const Action& action, const std::string& name, const sim::BleReaderConfig& config);
    sim::BleReader* FindBleReader(const Action& action, const std::string& name);
    // Drop or restore a link, disappear or reappear.
    bool BleLink(const Action& action);
    bool Radio(const Action& action);
    bool ExpectBle(const Action& action);
    // The chip's field, traced when the run traces.
    std::shared_ptr<sim::RfField> FieldForChip(sim::ReaderChip& chip);
    bool Remove(const Action& action);
    bool Power(const Action& action);
    bool Place(const Action& action);
    bool Take(const Action& action);
    bool CardFault(const Action& action);
    bool UsbFault(const Action& action);
    bool Open(const Action& action);
    bool Close(const Action& action);
    bool Call(const Action& action);
    bool Async(const Action& action);
    bool Await(const Action& action);
    bool Expect(const Action& action);
    bool ExpectCurrent(const Action& action);
    bool ExpectField(const Action& action);
    bool ExpectNdef(const Action& action);
    bool ExpectReader(const Action& action);
    // Whether the smart-card service lists the reader no more by the deadline.
    bool ExpectReaderGone(const Action& action, int64_t deadline);
    // Proximity applications.
    bool OpenProximity(const Action& action);
    bool Proximity(const Action& action);
    bool Deliver(const Action& action);
    bool Push(const Action& action);
    // The VOSK link of a client handle, and its session log.
    bool Vosk(const Action& action);
    bool ExpectLog(const Action& action);
    // A reader tool's escape LLCP command.
    bool Llcp(const Action& action);
    // A phone that reads the reader in target mode.
    bool Phone(const Action& action);
    bool PlacePhone(const Action& action);
    // The SNEP side of the peer device or phone NAME; null (refused) when it has none.
    std::shared_ptr<sim::rf::SnepPeer> SnepSideOf(const Action& action, const std::string& name);
    bool ExpectPhone(const Action& action);
    // Runs body on a thread of the handle's process (the scenario's own runs it here).
    void RunFor(const std::string& handle, const std::function<void()>& body);
    machine::Process* ProcessOf(const std::string& handle);
    // The same for a process named by `in=` (empty: the scenario's own), made at its first use.
    void RunIn(const std::string& process, const std::function<void()>& body);
    machine::Process* NamedProcess(const std::string& process);
    // `end PROCESS`: the process ends as a crashed application does, with whatever it had open.
    bool End(const Action& action);
    // Opens handle `name` with `open`, in the process of the action's `in=` (made at its first use) when it names
    // one: every later call on the handle runs there.
    void OpenIn(const Action& action, const std::string& name, CallResult* result,
                const std::function<app::OpenResult()>& open);
    // The smart-card service, as an application in the scenario's process uses it.
    bool ServiceReader(const Action& action);
    bool Connect(const Action& action);
    bool Transmit(const Action& action);
    bool Status(const Action& action);
    bool Reconnect(const Action& action);
    bool Disconnect(const Action& action);
    // Ends the scenario's connections and context and stops the service, which holds the reader open.
    void StopService();
    // Runs an application call on the calling thread.
    static CallResult RunCall(const Action& action, void* handle);
    // A `next` or `transmitted` line's request, sent; and the wait for its answer that the line's within= allows.
    static app::nfp::PendingCall SendProximityWait(const Action& action, void* handle);
    static CallResult AwaitProximityWait(const Action& action, app::nfp::PendingCall& call);
    void Report(const CallResult& result) const;

    RunOptions options_;
    std::optional<machine::Machine> machine_;
    std::shared_ptr<sim::rf::CardField> field_;
    // Readers outlive their devices: a removed one stays here until the end.
    std::vector<std::unique_ptr<sim::UsbReader>> readers_;
    sim::UsbReader* reader_ = nullptr;
    machine::pnp::Device* device_ = nullptr;
    bool surpriseRemoved_ = false;
    unsigned unit_ = 0;
    // Bluetooth LE readers by name; paired until the end of the run.
    std::map<std::string, std::unique_ptr<sim::BleReader>> bleReaders_;
    std::map<std::string, std::shared_ptr<sim::rf::Card>> cards_;
    std::map<std::string, std::shared_ptr<sim::rf::Phone>> phones_;
    // The SNEP client and server of each phone placed with an LLCP link.
    std::map<std::string, std::shared_ptr<sim::rf::SnepPeer>> phoneSnep_;
    std::map<std::string, void*> handles_;
    // Processes of `in=`, and the process each handle was opened in (absent: the scenario's own).
    std::map<std::string, machine::Process*> processes_;
    std::map<std::string, std::string> handleProcess_;
    std::map<std::string, Task> tasks_;
    std::optional<CallResult> last_;
    struct Connection
    {
        uint64_t card = 0;
        uint32_t protocol = 0;
        std::string process; // of `in=`; empty: the scenario's own
    };
    // The smart-card contexts of the `in=` processes that connected.
    std::map<std::string, uint64_t> processContexts_;
    uint64_t scardContext_ = 0;
    std::u16string readerName_;
    uint32_t readerState_ = 0; // what the service said last, the change bit cleared
    std::map<std::string, Connection> connections_;
};

} // namespace marlok

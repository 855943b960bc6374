// `marlok demo --ble`: the Bluetooth LE reader's main road, an application's host frames to a Qantor card through
// the user-mode driver loaded in its driver host.
#include "demo.h"

#include "trace.h"

#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/registry.h"
#include "sim/app/ble_app.h"
#include "sim/ble/ble_reader.h"
#include "sim/rf/card_field.h"
#include "sim/rf/qantor_card.h"
#include "um/umdf_host.h"

#include "common/chip_frame.h"
#include "common/ioctl_codes.h"
#include "common/rw_command_set.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace marlok
{
namespace
{

using app::ble::Bytes;
using app::ble::DeviceEvents;
using app::ble::ReaderFile;

constexpr char16_t kParameters[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\marlokble\\Parameters";
// The driver's class, as its installation names it.
constexpr CLSID kDriverClass = {0xA12C8A65, 0x2433, 0x4AA5, {0x92, 0xAF, 0x13, 0x2E, 0xED, 0x22, 0x31, 0x3F}};
constexpr uint32_t kShareNone = 0;
constexpr uint32_t kShareBoth = 3;
const Bytes kHostValue = {0x10, 0x20, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36};
const sim::rf::Idm kIdm = {0x01, 0x2E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Service 1009, blocks 0 and 2.
const Bytes kServices = {0x01, 0x09, 0x10, 0x02, 0x80, 0x00, 0x00, 0x02, 0x00};

bool Step(bool ok, const std::string& what, const std::string& detail = {})
{
    Say((ok ? "" : "FAILED: ") + what + (detail.empty() ? "" : ": " + detail));
    return ok;
}

std::string Error(uint32_t error)
{
    return "error " + std::to_string(error);
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

std::string EventText(const Bytes& event)
{
    if (event.size() != 3)
        return "an event of " + std::to_string(event.size()) + " bytes";
    const unsigned index = event[0] | event[1] << 8;
    const char* kinds[] = {"not available", "available again", "goes away"};
    const std::string who = index == 0xFFFF ? "the driver's device" : "reader " + std::to_string(index);
    return who + " " + (event[2] < 3 ? kinds[event[2]] : "kind " + std::to_string(event[2])) + " (" + HexText(event) +
           ")";
}

// A process of its own whose threads run one body at a time.
class Application
{
  public:
    explicit Application(const std::string& name) : process_(machine::CreateProcess(name)) {}
    ~Application() { machine::TerminateProcess(process_); }
    void Run(const std::function<void()>& body)
    {
        machine::ThreadObject* thread = machine::StartThread(process_, "application", body);
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

  private:
    machine::Process* process_;
};

struct Road
{
    std::u16string path;
    sim::BleReader* reader;
    std::shared_ptr<sim::rf::QantorCard> card;
    Application application{"application"};
    Application other{"other application"};
    DeviceEvents events;
    std::unique_ptr<ReaderFile> file;
    bool ok = true;

    void Check(bool good, const std::string& what, const std::string& detail = {}) { ok = Step(good, what, detail) && ok; }
    // The application's events, once `count` have come.
    void Heard(size_t count)
    {
        const bool came = events.WaitFor(count);
        const std::vector<Bytes> taken = events.Taken();
        Check(came, "the application hears of it", taken.empty() ? "" : EventText(taken.back()));
    }
    Bytes Idm() const { return Bytes(kIdm.begin(), kIdm.end()); }

    bool OpenReader(uint32_t share, const std::string& how)
    {
        const app::OpenResult opened = app::Open(path + u"\\0", share);
        Check(opened.handle != nullptr, "reader 0 opened " + how, opened.handle != nullptr ? "" : Error(opened.error));
        if (opened.handle == nullptr)
            return false;
        file = std::make_unique<ReaderFile>(opened.handle);
        return true;
    }
    void CloseReader(const std::string& what)
    {
        app::Close(file->Handle());
        file.reset();
        Say(what);
    }
    bool StartSession()
    {
        const app::IoctlResult initialised = file->Control(IOCTL_RW_RESET_CLIENT, {}, 4);
        Check(initialised.ok, "reader initialised (IOCTL_RW_RESET_CLIENT)",
              initialised.ok ? "information bytes " + HexText(initialised.output) : Error(initialised.error));
        const bool authenticated = file->Authenticate(kHostValue);
        Check(authenticated, "host session: identify, challenge, authenticate",
              authenticated ? "" : Error(file->error) + ", reader error " + std::to_string(file->LastError()));
        return initialised.ok && authenticated;
    }

    void Session()
    {
        if (!OpenReader(kShareNone, "exclusively (no sharing)"))
            return;
        Check(events.Register(file->Handle()), "registered for the device's events on the file's handle");
        Check(file->Control(IOCTL_RW_START_PNP_NOTIFY).ok, "connection events on (IOCTL_RW_START_PNP_NOTIFY)");
        if (!StartSession())
            return;
        const std::optional<Bytes> polled = file->Command(file->WithTv(RWCMD_POLLING, {0xFF, 0xFF, 0x00}));
        Check(polled && polled->size() >= 26, "Qantor polling, system FFFF",
              polled && polled->size() >= 26 ? "IDm " + HexText(std::span(*polled).subspan(10, 8)) + ", PMm " +
                                                   HexText(std::span(*polled).subspan(18, 8))
                                             : Error(file->error));
        Bytes blocks(32);
        for (size_t i = 0; i < blocks.size(); ++i)
            blocks[i] = uint8_t(0xA0 + i);
        const std::optional<Bytes> written =
            file->Command(file->WithTv(RWCMD_WRITE_WITHOUT_ENCRYPTION, Join({Idm(), kServices, blocks})));
        Check(written && written->size() >= 11, "write without encryption, blocks 0 and 2 of service 1009",
              written ? "status " + HexText(std::span(*written).subspan(9)) : Error(file->error));
        const std::optional<Bytes> read =
            file->Command(file->WithTv(RWCMD_READ_WITHOUT_ENCRYPTION, Join({Idm(), kServices})));
        Check(read && Bytes(read->begin() + std::min<size_t>(read->size(), 12), read->end()) == blocks,
              "read without encryption, the same blocks",
              read ? std::to_string(read->size() > 12 ? read->size() - 12 : 0) + " bytes, status " +
                         HexText(std::span(*read).subspan(9, std::min<size_t>(read->size() - 9, 2)))
                   : Error(file->error));
        const app::IoctlResult set = file->Control(IOCTL_RW_SET_LINK_PARAMETERS, {1, 1, 0, 2, 24, 0}, 1);
        Check(set.ok && set.output == Bytes{0}, "link parameters: interval max 24 (IOCTL_RW_SET_LINK_PARAMETERS)",
              set.ok ? "result " + HexText(set.output) : Error(set.error));
        const app::IoctlResult got = file->Control(IOCTL_RW_GET_LINK_PARAMETERS, {1, 4, 0, 2}, 3);
        Check(got.ok && got.output == Bytes{0, 24, 0}, "link parameters read back (IOCTL_RW_GET_LINK_PARAMETERS)",
              got.ok ? HexText(got.output) : Error(got.error));
    }

    void LinkDrop()
    {
        card->SetAnswerDelay(400 * 10000);
        application.Run([&] {
            app::Write(file->Handle(), app::ble::HostFrame(file->WithTv(RWCMD_REQUEST_RESPONSE, Idm())));
            app::Read(file->Handle(), CHIP_ACK_FRAME_SIZE);
            Sleep(50);
            reader->DropLink();
            Say("the reader's link drops while the card is answering Request Response");
            const app::TransferResult lost = app::Read(file->Handle(), CHIP_FRAME_DATA_OFFSET);
            Check(!lost.ok, "the answer's read fails", Error(lost.error));
        });
        Heard(1);
        reader->RestoreLink();
        card->SetAnswerDelay(0);
        Say("the link comes back");
        Heard(2);
        application.Run([&] {
            const app::IoctlResult busy = file->Control(IOCTL_RW_GET_LAST_ERROR, {}, 4);
            Check(!busy.ok, "the lost reader's index is busy while its file stays open", Error(busy.error));
        });
        events.Unregister();
        application.Run([&] { CloseReader("the application closes its file"); });
        application.Run([&] {
            if (!OpenReader(kShareBoth, "again, shared") || !StartSession())
                return;
            const std::optional<Bytes> answer = file->Command(file->WithTv(RWCMD_REQUEST_RESPONSE, Idm()));
            Check(answer.has_value(), "Request Response", answer ? "mode " + HexText(std::span(*answer).last(1)) : Error(file->error));
            Check(events.Register(file->Handle()), "registered for the device's events again");
        });
    }
};

// The demo on the booted machine: 0 when every step did what it should.
int BleDemoOnMachine(bool trace)
{
    Say("host machine booted in virtual time");
    machine::TheRegistry().CreateKey(kParameters);
    // The installation's provisioning data, as setup writes it beside the driver.
    machine::TheRegistry().SetBinary(kParameters, u"ConfigAccessKeys", sim::kBleProvisionedAccessKeys);
    sim::BleReaderConfig readerConfig;
    sim::BleReader reader(readerConfig);
    auto field = std::make_shared<sim::rf::CardField>();
    AttachField(reader.Chip(), field, trace);
    sim::rf::QantorConfig cardConfig;
    cardConfig.idm = kIdm;
    auto card = std::make_shared<sim::rf::QantorCard>(cardConfig);
    card->SetPollSlot(0);
    field->Place(card);
    Say("simulated Bluetooth LE reader paired and connected, a Qantor card on its field (IDm " + HexText(kIdm) + ")");

    umdf::DeviceConfig config;
    config.serviceName = u"marlokble";
    config.instancePath = u"BTHENUM\\MARLOK_BLE_READERS\\0001";
    config.modulePath = MARLOKBLE_MODULE_PATH;
    config.driverClass = kDriverClass;
    machine::pnp::Report report;
    umdf::Device* device = umdf::AddDevice(config, &report);
    if (!Step(device != nullptr, "driver host started, marlokble loaded by its exports, the readers' device added",
              device != nullptr ? "" : report.Describe()))
        return 1;
    const std::vector<std::u16string> paths = app::FindInterfaces(app::ble::ReaderInterface());
    if (!Step(paths.size() == 1, "the application finds the readers' device by its interface"))
        return 1;

    auto road = std::make_unique<Road>();
    road->path = paths[0];
    road->reader = &reader;
    road->card = card;
    road->application.Run([&] { road->Session(); });
    road->other.Run([&] {
        const app::OpenResult refused = app::Open(road->path + u"\\0", kShareBoth);
        road->Check(refused.handle == nullptr, "another application's open of reader 0 is refused meanwhile",
                    Error(refused.error));
        if (refused.handle != nullptr)
            app::Close(refused.handle);
    });
    if (road->file)
        road->LinkDrop();

    umdf::SurpriseRemoveDevice(device);
    Say("the readers' device is unplugged with the file open");
    if (road->file)
        road->application.Run([&] { road->CloseReader("the application closes its file"); });
    report = umdf::RemoveDevice(device);
    road->Check(report.ok(), "device removed, the driver unloaded", report.ok() ? "" : report.Describe());
    road->Heard(1);
    road->Check(!road->events.Taken().empty() && road->events.Taken().back() == Bytes{0xFF, 0xFF, 0x02},
                "its last event is the device's");
    road->events.Unregister();
    road->Check(umdf::LiveObjectCount() == 0 && machine::io::LiveFileObjectCount() == 0 &&
                    machine::io::LiveIrpCount() == 0,
                "nothing of the driver left: no framework object, file object or request");
    const bool ok = road->ok;
    road.reset();
    return ok ? 0 : 1;
}

} // namespace

int RunBleDemo(bool trace, std::optional<uint64_t> seed)
{
    return RunOnMachine("demo --ble", seed, [trace] { return BleDemoOnMachine(trace); });
}

} // namespace marlok

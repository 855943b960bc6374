// The main road's cost: an application's APDU through the smart-card service, the driver, the simulated USB bus
// and reader chip to an ISO-DEP card on the field, and back.
//
// Host CPU per exchange is what Google Benchmark measures (the machine runs in virtual time, so waiting costs no
// wall time). Beside it, per exchange, in microseconds of virtual time:
//   virtual_us  the round trip the application sees;
//   air_us      the RF frames on the air, from the chip taking each command to the end of the card's answer;
//   bus_us      the USB transfers of the host frames, both ways (not the chip's acknowledgements, which are read
//               while the chip works);
//   chip_us     the chip's processing time of the commands it was sent;
//   added_us    what is left: time the driver and the service spend waiting beyond the wire and the chip.
// And the driver's own share of the host CPU:
//   driver_cpu_us  host CPU in the driver's code alone (kernel/ and what is compiled into its module), not the host
//                  calls it makes nor the service or the simulator, sampled (driver_samples of samples_total);
//   driver_allocs  pool blocks the driver allocated with its own tag per exchange; library_allocs those the
//                  smart-card library (the host's, bound by the driver) allocated for it.
#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/pool.h"
#include "machine/registry.h"
#include "sim/app/smartcard_app.h"
#include "sim/chip/host_frame.h"
#include "sim/rf/card_application.h"
#include "sim/rf/card_field.h"
#include "sim/rf/iso_dep_card.h"
#include "sim/rf/iso_dep_picc.h"
#include "sim/usb/usb_reader.h"

#include "code_sampler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

namespace scard = app::scard;
using sim::rf::Bytes;

constexpr char16_t kDriverService[] = u"marlokusb";
// The sampling interval asked for; the process CPU clock's timer fires at the kernel's tick at the most (4 ms here),
// so ten seconds of each exchange give a few thousand samples, the driver's share within a tenth of itself.
constexpr int64_t kSampleIntervalNs = 100000;
constexpr double kMinSeconds = 10.0;
constexpr uint32_t kDriverPoolTag = 'WWrJ';
constexpr uint32_t kLibraryPoolTag = 'lcmS'; // the smart-card library's blocks, which the driver binds
constexpr uint32_t kProtocolT1 = 2;
constexpr uint16_t kFile = 0x1001;
constexpr size_t kFileSize = 2048;
const Bytes kAid = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};

// Adds up the air time of every RF exchange the chip makes.
class TimedField : public sim::RfField
{
  public:
    explicit TimedField(std::shared_ptr<sim::rf::CardField> field) : field_(std::move(field)) {}

    std::optional<sim::RfReply> Exchange(const sim::RfRequest& request) override
    {
        std::optional<sim::RfReply> reply = field_->Exchange(request);
        if (reply)
            air_ += reply->duration;
        return reply;
    }
    void FieldSwitched(bool on) override { field_->FieldSwitched(on); }

    int64_t Air() const { return air_; }

  private:
    std::shared_ptr<sim::rf::CardField> field_;
    std::atomic<int64_t> air_{0};
};

// One machine with the reader plugged in, an ISO-DEP card with a file on its field, and a connection to the card
// through the smart-card service.
class MainRoad
{
  public:
    MainRoad()
    {
        const sim::UsbReaderConfig readerConfig;
        reader_ = std::make_unique<sim::UsbReader>(readerConfig);
        application_->AddDirectory(kAid, 0x1000);
        application_->AddFile(kFile, sim::rf::Pattern(kFileSize), 0x1000);
        field_ = std::make_shared<sim::rf::CardField>();
        timedField_ = std::make_shared<TimedField>(field_);
        reader_->Chip().SetRfField(timedField_);
        timing_ = reader_->Config().timing;
        reader_->Chip().SetFrameObserver([this](bool toChip, std::span<const uint8_t> frame) {
            const sim::HostFrame decoded = sim::DecodeHostFrame(frame);
            // The chip's acknowledgement is read while it works on the command: off the critical path.
            if (!toChip && decoded.kind == sim::HostFrameKind::Ack)
                return;
            bus_ += timing_.TransferTime(frame.size());
            if (toChip && decoded.kind == sim::HostFrameKind::Data && decoded.data.size() >= 2)
                chip_ += timing_.ProcessingTime(decoded.data[1]);
        });

        machine::TheRegistry().CreateKey(machine::pnp::ServiceKeyPath(kDriverService) + u"\\Parameters");
        machine::pnp::DriverImage driver;
        driver.serviceName = kDriverService;
        driver.modulePath = MARLOKUSB_MODULE_PATH;
        driver.poolTags = {kDriverPoolTag, kLibraryPoolTag};
        machine::pnp::Report report;
        device_ = reader_->Plug(sim::UsbReaderDeviceConfig(driver), &report);
        if (device_ == nullptr || !machine::pnp::StartDevice(device_).ok())
            throw std::runtime_error("the reader did not start: " + report.Describe());

        Check(scard::EstablishContext(&context_), "establish a context");
        int32_t listed = 0;
        const std::vector<std::u16string> readers = scard::ListReaders(context_, &listed);
        Check(listed, "list the readers");
        if (readers.size() != 1)
            throw std::runtime_error("expected one reader");
        field_->Place(card_);
        std::vector<scard::ReaderState> states(1);
        states[0].reader = readers[0];
        states[0].currentState = scard::kStateEmpty;
        for (int tries = 0; tries < 10 && (states[0].eventState & scard::kStatePresent) == 0; ++tries)
        {
            scard::GetStatusChange(context_, 1000, states);
            states[0].currentState = states[0].eventState & ~scard::kStateChanged;
        }
        uint32_t protocol = 0;
        Check(scard::Connect(context_, readers[0], scard::kShareShared, kProtocolT1, &card_handle_, &protocol),
              "connect");
        Check(Exchange(sim::rf::Apdu(0x00, 0xA4, 0x04, 0x0C, kAid), 2).result, "select the directory");
        Check(Exchange(sim::rf::Apdu(0x00, 0xA4, 0x00, 0x0C, Bytes{0x10, 0x01}), 2).result, "select the file");
    }

    ~MainRoad()
    {
        scard::Disconnect(card_handle_, scard::kLeaveCard);
        scard::ReleaseContext(context_);
        scard::StopService();
        machine::pnp::RemoveDevice(device_);
    }

    scard::TransmitResult Exchange(const Bytes& apdu, size_t answerRoom)
    {
        return scard::Transmit(card_handle_, kProtocolT1, apdu, static_cast<uint32_t>(answerRoom));
    }

    int64_t Air() const { return timedField_->Air(); }
    int64_t Bus() const { return bus_; }
    int64_t Chip() const { return chip_; }

  private:
    static void Check(int32_t result, const char* what)
    {
        if (result != scard::kSuccess)
        {
            char text[96];
            std::snprintf(text, sizeof text, "%s: %08X", what, static_cast<unsigned>(result));
            throw std::runtime_error(text);
        }
    }

    std::unique_ptr<sim::UsbReader> reader_;
    std::shared_ptr<sim::rf::CardApplication> application_ = std::make_shared<sim::rf::CardApplication>();
    std::shared_ptr<sim::rf::IsoDepCard> card_ = sim::rf::MakeIsoDepCard(Bytes{0x08, 0x11, 0x22, 0x33}, application_);
    std::shared_ptr<sim::rf::CardField> field_;
    std::shared_ptr<TimedField> timedField_;
    sim::UsbTiming timing_;
    std::atomic<int64_t> bus_{0};
    std::atomic<int64_t> chip_{0};
    machine::pnp::Device* device_ = nullptr;
    scard::Context context_ = 0;
    scard::Card card_handle_ = 0;
};

void RunExchanges(benchmark::State& state, const Bytes& apdu, size_t answerLength)
{
    machine::MachineOptions options;
    options.mainProcessName = "bench";
    machine::Machine host(options);
    {
        MainRoad road;
        const int64_t air0 = road.Air(), bus0 = road.Bus(), chip0 = road.Chip();
        const uint64_t driverAllocs0 = machine::pool::AllocationsMade(kDriverPoolTag);
        const uint64_t libraryAllocs0 = machine::pool::AllocationsMade(kLibraryPoolTag);
        const int64_t start = machine::Now();
        const int64_t cpu0 = bench::ProcessCpuNs();
        uint64_t samples = 0, inDriver = 0;
        {
            bench::CodeSampler sampler(MARLOKUSB_MODULE_PATH, kSampleIntervalNs);
            if (!sampler.Running())
                state.SkipWithError("the driver's module was not found to sample");
            for (auto _ : state)
            {
                const scard::TransmitResult answer = road.Exchange(apdu, answerLength + 2);
                if (answer.result != scard::kSuccess || answer.answer.size() != answerLength + 2)
                {
                    state.SkipWithError("the exchange failed");
                    break;
                }
            }
            samples = sampler.Samples();
            inDriver = sampler.InModule();
        }
        const double cpuUs = static_cast<double>(bench::ProcessCpuNs() - cpu0) / 1000.0;
        const double n = static_cast<double>(state.iterations());
        const auto perExchangeUs = [n](int64_t units) { return n > 0 ? static_cast<double>(units) / 10.0 / n : 0.0; };
        const double total = perExchangeUs(machine::Now() - start);
        const double air = perExchangeUs(road.Air() - air0);
        const double bus = perExchangeUs(road.Bus() - bus0);
        const double chip = perExchangeUs(road.Chip() - chip0);
        state.counters["virtual_us"] = total;
        state.counters["air_us"] = air;
        state.counters["bus_us"] = bus;
        state.counters["chip_us"] = chip;
        state.counters["added_us"] = total - air - bus - chip;
        const double driverShare = samples > 0 ? static_cast<double>(inDriver) / static_cast<double>(samples) : 0.0;
        state.counters["driver_cpu_us"] = n > 0 ? cpuUs * driverShare / n : 0.0;
        state.counters["driver_samples"] = static_cast<double>(inDriver);
        state.counters["samples_total"] = static_cast<double>(samples);
        const auto perExchange = [n](uint64_t count) { return n > 0 ? static_cast<double>(count) / n : 0.0; };
        state.counters["driver_allocs"] = perExchange(machine::pool::AllocationsMade(kDriverPoolTag) - driverAllocs0);
        state.counters["library_allocs"] =
            perExchange(machine::pool::AllocationsMade(kLibraryPoolTag) - libraryAllocs0);
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(apdu.size() + answerLength + 2));
    }
}

// READ BINARY of 16 bytes: one I-block each way.
void BM_ShortApdu(benchmark::State& state)
{
    RunExchanges(state, sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, 16), 16);
}

// READ BINARY of 1 KB with an extended Le: the card's answer comes in a chain of I-blocks.
void BM_ChainedApdu1K(benchmark::State& state)
{
    RunExchanges(state, sim::rf::Apdu(0x00, 0xB0, 0x00, 0x00, {}, 1024), 1024);
}

BENCHMARK(BM_ShortApdu)->MeasureProcessCPUTime()->MinTime(kMinSeconds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainedApdu1K)->MeasureProcessCPUTime()->MinTime(kMinSeconds)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

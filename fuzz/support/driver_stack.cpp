#include "driver_stack.h"

#include "chip/chip_settings.h"
#include "core/driver.h"
#include "core/worker.h"
#include "pcsc/pcsc_apdu.h"

#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/pnp.h"
#include "machine/registry.h"

#include <km/interlocked.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzzstack
{

namespace
{

constexpr char16_t kFilterService[] = u"marlokusb";
constexpr char16_t kReaderInstance[] = u"USB\\VID_0A5C&PID_5800\\0001";
constexpr char16_t kSecondReaderInstance[] = u"USB\\VID_0A5C&PID_5800\\0002";
constexpr uint32_t kOpenExisting = 3; // CreateFileW's OPEN_EXISTING
constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;

// How long a cancelled request may take to end, in virtual time. Cancellation is answered at once by any driver
// that honours it; the bound only turns a request that ignores it into a report instead of an endless run.
constexpr int64_t kCancelBound = 60LL * 10000000;

constexpr int64_t kRunInTime = 10000000;       // 1 s
constexpr int64_t kSecondReaderRunIn = 100000; // 10 ms

// Steps of virtual time in which the machine is given to come to rest before anything is counted.
constexpr int64_t kSettleStep = 10000; // 1 ms
constexpr int kSettleSteps = 10000;

constexpr uintptr_t kPending = uintptr_t(uint32_t(STATUS_PENDING));

// The machine comes first so that it boots before the reader exists and shuts down after it is gone.
struct Host
{
    machine::Machine machine{fuzzstack::FuzzerMachineOptions()};
    std::unique_ptr<sim::UsbReader> reader;
    machine::pnp::Device* device = nullptr;
    Stack stack{};
};

Host* g_host = nullptr;

void ShutDown()
{
    Host* host = g_host;
    g_host = nullptr;
    machine::io::WaitForDeferredCloses();
    const machine::pnp::Report report = machine::pnp::RemoveDevice(host->device);
    if (!report.ok())
        Fail("removing the reader at exit: " + report.Describe());
    host->reader.reset();
    delete host;
}

// The reader's device node with the driver above the simulated lower driver.
machine::pnp::DeviceConfig ReaderStackConfig(std::u16string_view instancePath)
{
    machine::pnp::DeviceConfig stackConfig;
    stackConfig.instancePath = std::u16string(instancePath);
    stackConfig.hardwareIds = {u"USB\\VID_0A5C&PID_5800"};
    machine::pnp::DriverImage filter;
    filter.serviceName = kFilterService;
    filter.entry = reinterpret_cast<machine::pnp::DriverEntryRoutine>(&DriverEntry);
    filter.poolTags = {DRV_POOL_TAG};
    stackConfig.upperFilters.push_back(filter);
    return stackConfig;
}

Host* Boot()
{
    auto* host = new Host();
    sim::InstallUsbDriverParameters(kFilterService);
    sim::UsbReaderConfig config;
    config.unitNumber = kUnitNumber;
    host->reader = std::make_unique<sim::UsbReader>(config);

    machine::pnp::Report report;
    host->device = host->reader->Plug(ReaderStackConfig(kReaderInstance), &report);
    if (host->device == nullptr)
        Fail("plugging the reader: " + report.Describe());
    report = machine::pnp::StartDevice(host->device);
    if (!report.ok())
        Fail("starting the reader: " + report.Describe());
    // Inputs meet a reader that has run a while, as every reader an application finds has: within the first
    // system tick the tick count still reads 0, which the driver's activity stamps take for "never".
    machine::Sleep100ns(kRunInTime);

    WDFDEVICE device = WdfWdmDeviceGetWdfDeviceHandle(machine::pnp::TopOfStack(host->device));
    Check(device != nullptr, "the driver is at the top of the stack");
    host->stack.context = DRV_GetDeviceContext(device);
    host->stack.reader = host->reader.get();
    Check(host->stack.context->unitNumber == kUnitNumber, "the driver read the reader's unit number at start");

    const std::vector<machine::io::InterfaceInfo> interfaces =
        machine::io::Interfaces(&sim::kUsbReaderInterfaceGuid, true);
    Check(interfaces.size() == 1, "the reader has one enabled interface");
    host->stack.interfacePath = interfaces[0].devicePath;
    host->stack.hardwareKeyPath = machine::pnp::HardwareKeyPath(kReaderInstance);
    return host;
}

// The polling thread between two cycles: blocked on its wake event, with nothing of a cycle in flight.
bool PollingThreadAtRest(PDEVICE_CONTEXT context)
{
    if (context->worker.pollingThread == nullptr)
        return true;
    auto* wake = reinterpret_cast<machine::WaitObject*>(&context->power.workerWakeEvent);
    return __atomic_load_n(&wake->waiters, __ATOMIC_SEQ_CST) != nullptr;
}

// Lets the machine come to rest, so that what is counted is what the input left and not what a cycle of the
// polling thread (or a close finishing on a thread of its own) holds for a moment. Virtual time moves only once
// every other thread waits, so each step returns with every other thread blocked somewhere.
void Settle()
{
    machine::io::WaitForDeferredCloses();
    for (int step = 0; step < kSettleSteps; ++step)
    {
        machine::Sleep100ns(kSettleStep);
        if (PollingThreadAtRest(g_host->stack.context))
            return;
    }
    Fail("the polling thread did not rest between cycles for " + std::to_string(kSettleSteps) + " ms");
}

} // namespace

std::u16string ParametersKeyPath()
{
    return machine::pnp::ServiceKeyPath(kFilterService) + u"\\Parameters";
}

SecondReader::SecondReader(ULONG unitNumber)
{
    TheStack();
    sim::UsbReaderConfig config;
    config.unitNumber = unitNumber;
    reader_ = std::make_unique<sim::UsbReader>(config);
    machine::pnp::Report report;
    device_ = reader_->Plug(ReaderStackConfig(kSecondReaderInstance), &report);
    if (device_ == nullptr)
        Fail("plugging the second reader: " + report.Describe());
}

SecondReader::~SecondReader()
{
    machine::io::WaitForDeferredCloses();
    const machine::pnp::Report report = machine::pnp::RemoveDevice(device_);
    if (!report.ok())
        Fail("removing the second reader: " + report.Describe());
}

std::u16string SecondReader::HardwareKeyPath() const
{
    return machine::pnp::HardwareKeyPath(kSecondReaderInstance);
}

machine::pnp::Report SecondReader::Start()
{
    machine::pnp::Report report = machine::pnp::StartDevice(device_);
    if (report.ok())
    {
        // Its polling thread runs its first cycles, which take up the settings again.
        machine::Sleep100ns(kSecondReaderRunIn);
    }
    return report;
}

PDEVICE_CONTEXT SecondReader::Context() const
{
    WDFDEVICE device = WdfWdmDeviceGetWdfDeviceHandle(machine::pnp::TopOfStack(device_));
    return device == nullptr ? nullptr : DRV_GetDeviceContext(device);
}

Stack& TheStack()
{
    if (g_host == nullptr)
    {
        g_host = Boot();
        std::atexit(ShutDown);
    }
    return g_host->stack;
}

Stack& TheStackAlone()
{
    Stack& stack = TheStack();
    static bool alone = false;
    if (!alone)
    {
        WRK_StopThreads(stack.context);
        alone = true;
    }
    return stack;
}

Balance TakeBalance()
{
    Settle();
    return Balance{machine::pool::Outstanding(), machine::io::LiveFileObjectCount(), machine::io::LiveIrpCount(),
                   machine::HandleCount(machine::CurrentProcess())};
}

void CheckBalance(const Balance& before)
{
    const Balance after = TakeBalance();
    const auto same = [](size_t was, size_t is, const char* what) {
        if (was != is)
            Fail(std::string(what) + ": " + std::to_string(was) + " before the input, " + std::to_string(is) +
                 " after");
    };
    same(before.handles, after.handles, "handles of the process");
    same(before.files, after.files, "file objects");
    same(before.irps, after.irps, "IRPs");
    bool samePool = after.pool.size() == before.pool.size();
    for (size_t i = 0; samePool && i < after.pool.size(); ++i)
    {
        samePool = after.pool[i].tag == before.pool[i].tag && after.pool[i].count == before.pool[i].count &&
                   after.pool[i].bytes == before.pool[i].bytes;
    }
    if (!samePool)
    {
        std::string was;
        for (const machine::pool::TagUsage& usage : before.pool)
        {
            was += "  " + machine::pool::TagToString(usage.tag) + " " + std::to_string(usage.count) + " blocks " +
                   std::to_string(usage.bytes) + " bytes\n";
        }
        Fail("pool per tag differs from before the input, which had\n" + was + "and now has\n" +
             machine::pool::Describe());
    }
}

void CheckNoClients(PDEVICE_CONTEXT context)
{
    Locked locked(context);
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
    {
        if (context->clientTable.clients[slot] != nullptr)
            Fail("a client record is left in slot " + std::to_string(slot) + " with every handle closed");
    }
    Check(context->clientTable.clientCount == 0, "no records counted once every handle is closed");
    Check(context->clientTable.ordinaryClientCount == 0, "no ordinary records counted once every handle is closed");
    Check(context->proximity.proximityClientCount == 0, "no proximity clients counted once every handle is closed");
    Check(context->worker.ownerClient == nullptr, "no client owns the reader once every handle is closed");
    Check(context->worker.queuedCount == 0, "no client waits for its turn once every handle is closed");
}

void CheckClientTable(PDEVICE_CONTEXT context)
{
    Locked locked(context);
    ULONG records = 0;
    ULONG ordinary = 0;
    for (ULONG slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
    {
        PCLIENT_RECORD record = context->clientTable.clients[slot];
        if (record == nullptr)
            continue;
        ++records;
        if (slot < DRV_ORDINARY_FIRST_SLOT + DRV_ORDINARY_SLOTS)
            ++ordinary;
        Check(record->openCount > 0, "a record in the table is held by an open");
        Check(record->owner != nullptr, "a record in the table has its process");
    }
    Check(context->clientTable.clientCount == records, "the record count is the number of records in the table");
    Check(context->clientTable.ordinaryClientCount == ordinary,
          "the ordinary count is the number of records in slots 0 to 7");
}

InputScope::InputScope(Stack& stack) : stack_(stack), before_(TakeBalance()) {}

InputScope::~InputScope()
{
    stack_.reader->Chip().SetRfField(nullptr);
    CheckBalance(before_);
    stack_.reader->ClearRequests();
    stack_.reader->Chip().ClearRecord();
}

Opened Open(std::u16string_view suffix, bool overlapped, uint32_t shareAccess)
{
    std::u16string path = TheStack().interfacePath;
    path.append(suffix);
    void* file = nullptr;
    const NTSTATUS status = machine::io::OpenFile(path, kReadWrite, shareAccess, kOpenExisting, overlapped, &file);
    if (!NT_SUCCESS(status))
    {
        Check(file == nullptr, "a failed open gives no file object");
        return Opened{status, nullptr, nullptr};
    }
    void* handle = machine::io::InsertFileHandle(machine::CurrentProcess(), file, kReadWrite);
    machine::io::ReleaseFile(file);
    return Opened{status, handle, file};
}

void Close(const Opened& opened)
{
    Check(machine::CloseHandleValue(machine::CurrentProcess(), opened.handle), "the input's handle closes");
}

Outcome Send(void* file, uint8_t majorFunction, uint32_t code, std::vector<uint8_t>* input,
             std::vector<uint8_t>* output, int64_t patience)
{
    uintptr_t status = 0;
    uintptr_t information = 0;
    machine::io::Request request;
    request.majorFunction = majorFunction;
    request.ioControlCode = code;
    if (input != nullptr)
    {
        request.inputBuffer = input->empty() ? nullptr : input->data();
        request.inputLength = static_cast<uint32_t>(input->size());
    }
    if (output != nullptr)
    {
        request.outputBuffer = output->empty() ? nullptr : output->data();
        request.outputLength = static_cast<uint32_t>(output->size());
    }
    request.asynchronous = true;
    request.statusOut = &status;
    request.informationOut = &information;
    request.key = &status;
    const machine::io::Result result = machine::io::Call(file, request);
    if (result.status != STATUS_PENDING)
        return Outcome{result.status, result.information};

    machine::WaitObject* done = machine::io::FileEvent(file);
    int64_t deadline = machine::Now() + patience;
    bool cancelled = false;
    while (__atomic_load_n(&status, __ATOMIC_SEQ_CST) == kPending)
    {
        const machine::WaitResult waited = machine::WaitForObjects(&done, 1, false, deadline, "fuzzed request");
        if (waited.kind != machine::WaitResultKind::Timeout)
            continue;
        if (cancelled)
            Fail("a cancelled request was still pending a minute later");
        machine::io::CancelFileIo(file, machine::CurrentProcess(), nullptr, &status);
        cancelled = true;
        deadline = machine::Now() + kCancelBound;
    }
    return Outcome{static_cast<NTSTATUS>(static_cast<uint32_t>(__atomic_load_n(&status, __ATOMIC_SEQ_CST))),
                   __atomic_load_n(&information, __ATOMIC_SEQ_CST)};
}

std::vector<HostileCard::Answer> ReadAnswers(const Input& input, size_t at)
{
    constexpr size_t kMostAnswers = 64;
    std::vector<HostileCard::Answer> answers;
    while (at < input.Size() && answers.size() < kMostAnswers)
    {
        const uint8_t control = input.Byte(at);
        const size_t length = input.Byte(at + 1) % 65;
        const uint8_t bits = control & 0x07;
        answers.push_back({input.Bytes(at + 2, length), uint8_t(control & 0xC0), uint8_t(bits == 0 ? 8 : bits)});
        at += 2 + length;
    }
    return answers;
}

std::shared_ptr<HostileCard> PlaceHostileCard(Stack& stack, std::vector<HostileCard::Answer> answers, size_t most,
                                              uint32_t receiveError)
{
    auto card = std::make_shared<HostileCard>(std::move(answers), most, receiveError);
    stack.reader->Chip().SetRfField(card);
    return card;
}

ReportedCard::ReportedCard(PDEVICE_CONTEXT device, CARD_TECHNOLOGY technology, CARD_SUBTYPE subtype, BOOLEAN isoDep)
    : device(device), record(&device->worker.currentCard)
{
    constexpr UCHAR kSmallFrames = 8;
    constexpr ULONG kShortWaitMs = 5;
    *record = TARGET_INFO{};
    record->ulDetectSerial = 1;
    record->technology = technology;
    record->identity.ucSubtype = subtype;
    record->bIsoDepCapable = isoDep;
    record->ucFsdi = kSmallFrames;
    record->ulFwtMs = kShortWaitMs;
    WriteNoFence(&device->worker.cardReported, 1);
}

ReportedCard::~ReportedCard()
{
    WriteNoFence(&device->worker.cardReported, 0);
    device->pcsc.session = PCSC_SESSION_STATE{};
    // Whatever framing and rates the input left.
    CHIP_LoadProtocolDefaults(device, TECHNOLOGY_TYPE_A);
    CHIP_SetRfTechnology(device, CARD_RATE_106, CARD_RATE_106);
    *record = TARGET_INFO{};
}

std::vector<uint8_t> ApduWithData(std::vector<uint8_t> header, const std::vector<uint8_t>& data)
{
    constexpr size_t kShortMost = 255;
    if (data.empty())
        return header;
    if (data.size() <= kShortMost)
        header.push_back(uint8_t(data.size()));
    else
        header.insert(header.end(), {0x00, uint8_t(data.size() >> 8), uint8_t(data.size())});
    header.insert(header.end(), data.begin(), data.end());
    return header;
}

DispatchedApdu DispatchGuarded(PDEVICE_CONTEXT device, PTARGET_INFO record, const std::vector<uint8_t>& apdu,
                               size_t replySize)
{
    GuardedBuffer reply(replySize);
    ULONG length = 0xFFFFFFFF;
    const NTSTATUS status = PCSC_DispatchApdu(device, record, apdu.empty() ? nullptr : apdu.data(), ULONG(apdu.size()),
                                              replySize != 0 ? reply.Data() : nullptr, ULONG(replySize), &length,
                                              &device->worker.deviceClient);
    reply.Check(length);
    return {status, length, std::vector<uint8_t>(reply.Data(), reply.Data() + replySize)};
}

std::vector<HostileCard::Answer> ReadHostileAnswers(const Input& input, size_t from)
{
    constexpr size_t kMostAnswers = 64;
    constexpr size_t kLengthModulus = 300;
    std::vector<HostileCard::Answer> answers;
    for (size_t at = from; at < input.Size() && answers.size() < kMostAnswers;)
    {
        HostileCard::Answer answer;
        answer.timing = input.Byte(at);
        const size_t length = input.Word16(at + 1) % kLengthModulus;
        answer.data = input.Bytes(at + 3, length);
        at += 3 + length;
        answers.push_back(std::move(answer));
    }
    return answers;
}

std::optional<sim::RfReply> HostileCard::Exchange(const sim::RfRequest& request)
{
    static_cast<void>(request);
    if (++exchanges_ > most_)
        Fail("the card layer keeps exchanging frames");
    if (answers_.empty() || exchanges_ > patience_)
        return std::nullopt;
    const Answer answer = answers_[next_++ % answers_.size()];
    if ((answer.timing & 0x40) != 0)
        return std::nullopt;
    sim::RfReply reply;
    reply.data = answer.data;
    reply.validBits = answer.validBits;
    reply.rfStatus = (answer.timing & 0x80) != 0 ? receiveError_ : answer.rfStatus;
    reply.duration = int64_t(answer.timing & 0x3F) * 10000;
    return reply;
}

LlcpLink StartLlcpLink(PDEVICE_CONTEXT device, LLCP_EXCHANGE_ROUTINE exchange, UCHAR peerVersion)
{
    LlcpLink up{device->llcp.llcpLink, device->llcp.llcpLlc, device->llcp.llcpBinding, nullptr};
    LLCP_TermMac(up.link);
    RtlZeroMemory(up.link, sizeof *up.link);
    RtlZeroMemory(up.llc, sizeof *up.llc);
    LLCP_InitMac(up.link, up.binding, &up.llc->incoming, &up.llc->outgoing);
    LLCP_InitLlc(up.llc, up.link);
    LLCP_SetStackLock(up.link, device->llcp.stackLock);
    up.kept = up.binding->exchange;
    up.binding->exchange = exchange;
    LLCP_SetLinkParameters(up.link, LLCP_DEFAULT_VERSION, 250, LLCP_DEFAULT_WKS, 1000, LLCP_DEFAULT_OPT,
                           LLCP_SIDE_LOCAL);
    LLCP_SetLinkParameters(up.link, peerVersion, LLCP_INFORMATION_MAX, LLCP_DEFAULT_WKS, 500, LLCP_DEFAULT_OPT,
                           LLCP_SIDE_REMOTE);
    LLCP_NegotiateVersion(up.link, LLCP_DEFAULT_VERSION, peerVersion);
    LLCP_SetLinkRole(up.link, LLCP_ROLE_INITIATOR);
    return up;
}

void LlcpLink::Restore(PDEVICE_CONTEXT device)
{
    binding->exchange = kept;
    device->worker.currentCard = {};
}

} // namespace fuzzstack

// The smart-card service: its process, the readers it opens and follows, and the requests it sends them.
#include "um_winscard_service.h"

#include <setupapi.h>

#include "um/winscard_host.h"

#include "machine/io_manager.h"
#include "machine/machine.h"

#include <algorithm>

namespace um::scard
{

machine::HostMutex g_lock;

namespace
{

// How long the tracking thread waits before it asks again after a tracking request came back unanswered.
constexpr int64_t kTrackingRetryDelay = 10 * 10000;
// What OVERLAPPED.Internal holds until the I/O manager has taken the request.
constexpr ULONG_PTR kNotSent = ~ULONG_PTR(0);
constexpr DWORD kAtrCapacity = 64;
constexpr DWORD kAttributeCapacity = 264;

Service g_service;

void FollowInterfaces();
void LetGoOfReaders(const std::vector<std::u16string>& paths);

// The mapping of the reader driver's results, in one place. Unlisted statuses reach the caller as the Win32 error
// they stand for, as the Windows service passes them on.
struct StatusMapping
{
    NTSTATUS status;
    LONG result;          // with no card connected (connect, reader requests)
    LONG connectedResult; // on a connected card's handle
};

constexpr StatusMapping kStatusMap[] = {
    {STATUS_SUCCESS, SCARD_S_SUCCESS, SCARD_S_SUCCESS},
    {STATUS_NO_MEDIA, SCARD_E_NO_SMARTCARD, SCARD_W_REMOVED_CARD},
    // The card did not answer within the reader's time: a failure of the link, not the caller's time-out.
    {STATUS_IO_TIMEOUT, SCARD_F_COMM_ERROR, SCARD_F_COMM_ERROR},
    // Another client of the reader holds it.
    {STATUS_DEVICE_BUSY, SCARD_E_SHARING_VIOLATION, SCARD_E_SHARING_VIOLATION},
    {STATUS_BUFFER_TOO_SMALL, SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_INSUFFICIENT_BUFFER},
    {STATUS_CANCELLED, SCARD_E_SYSTEM_CANCELLED, SCARD_E_SYSTEM_CANCELLED},
    {STATUS_UNRECOGNIZED_MEDIA, SCARD_W_UNSUPPORTED_CARD, SCARD_W_UNSUPPORTED_CARD},
    {STATUS_INVALID_DEVICE_STATE, SCARD_E_NOT_READY, SCARD_E_NOT_READY},
    {STATUS_DELETE_PENDING, SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE},
    {STATUS_NO_SUCH_DEVICE, SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE},
    {STATUS_DEVICE_REMOVED, SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE},
    {STATUS_INVALID_HANDLE, SCARD_E_READER_UNAVAILABLE, SCARD_E_READER_UNAVAILABLE},
    {STATUS_INSUFFICIENT_RESOURCES, SCARD_E_NO_MEMORY, SCARD_E_NO_MEMORY},
};

constexpr const char16_t* kStartedEventName = u"Global\\Microsoft Smart Card Resource Manager Started";

// More workers than this would only mean calls that all wait on the same readers.
constexpr size_t kMaxWorkers = 16;

// A worker of the service: runs the queued calls one after another until the service stops.
void ServeCalls()
{
    machine::WaitObject* wake[2] = {nullptr, nullptr};
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        wake[0] = &State().work;
        wake[1] = &State().workStop;
    }
    for (;;)
    {
        if (machine::WaitForObjects(wake, 2, false, machine::kInfinite, "SCardSvr worker").index != 0)
            return;
        Job* job = nullptr;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            Service& service = State();
            --service.idleWorkers;
            job = service.jobs.front();
            service.jobs.pop_front();
        }
        (*job->body)();
        std::lock_guard<machine::HostMutex> guard(g_lock);
        ++State().idleWorkers;
        machine::SetEvent(&job->done);
    }
}

// Runs body on a worker of the service's process and waits for it; false when the service does not run.
bool RunInService(const std::function<void()>& body)
{
    Job job;
    job.body = &body;
    machine::InitEvent(&job.done, true, false);
    machine::Process* process = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        if (!service.running)
            return false;
        ++service.calls;
        service.jobs.push_back(&job);
        // A call that finds every worker busy gets one more, so that no call waits behind another's reader.
        if (service.idleWorkers == 0 && service.workers.size() < kMaxWorkers)
        {
            process = service.process;
            ++service.idleWorkers;
        }
        machine::ReleaseSemaphore(&service.work, 1, nullptr);
    }
    if (process != nullptr)
    {
        machine::ThreadObject* worker = machine::StartThread(process, "SCardSvr worker", ServeCalls);
        std::lock_guard<machine::HostMutex> guard(g_lock);
        State().workers.push_back(worker);
    }
    machine::WaitObject* done[1] = {&job.done};
    machine::WaitForObjects(done, 1, false, machine::kInfinite, "SCardSvr call");
    std::lock_guard<machine::HostMutex> guard(g_lock);
    --State().calls;
    return true;
}

void Acquire(machine::WaitObject* mutant, const char* what)
{
    machine::WaitObject* objects[1] = {mutant};
    machine::WaitForObjects(objects, 1, false, machine::kInfinite, what);
}

std::u16string Widen(const std::vector<uint8_t>& text)
{
    std::u16string wide;
    for (uint8_t c : text)
    {
        if (c == 0)
            break;
        wide += char16_t(c);
    }
    return wide;
}

bool ReadTextAttribute(HANDLE handle, ULONG tag, std::u16string* text)
{
    std::vector<uint8_t> value(kAttributeCapacity);
    DWORD length = 0;
    if (!NT_SUCCESS(
            Ioctl(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag, sizeof tag, value.data(), DWORD(value.size()), &length)))
        return false;
    value.resize(length);
    *text = Widen(value);
    return true;
}

// A card is powered as it arrives, as the system's service does, so that its ATR is known before anyone connects;
// a card that does not answer is mute.
void PowerArrivedCard(const std::shared_ptr<Reader>& reader, HANDLE handle)
{
    Acquire(&reader->serial, "SCardSvr reader");
    const NTSTATUS status = ResetCard(reader, handle, SCARD_COLD_RESET);
    machine::ReleaseMutant(&reader->serial, nullptr);
    if (!NT_SUCCESS(status) && status != STATUS_NO_MEDIA)
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        reader->mute = true;
    }
}

// The tracking thread of a reader: one tracking request pending at a time, each completion a card event. It ends
// when told to stop or when a tracking request fails (the reader is gone), and then closes the reader handle.
void TrackCards(const std::shared_ptr<Reader>& reader)
{
    machine::WaitObject* go[1] = {&reader->go};
    machine::WaitForObjects(go, 1, false, machine::kInfinite, "SCardSvr reader start");
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        handle = reader->handle;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const machine::ObjectType* type = nullptr;
    auto* body = static_cast<machine::WaitableObjectBody*>(um::ReferenceObjectByHandle(event, &type, nullptr));
    ULONG state = SCARD_UNKNOWN;
    Acquire(&reader->serial, "SCardSvr reader");
    NTSTATUS status = body == nullptr
                          ? STATUS_INSUFFICIENT_RESOURCES
                          : Ioctl(handle, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &state, sizeof state, nullptr);
    machine::ReleaseMutant(&reader->serial, nullptr);
    bool present = NT_SUCCESS(status) && state > SCARD_ABSENT;
    if (present)
        PowerArrivedCard(reader, handle);
    if (NT_SUCCESS(status))
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        reader->present = present;
        NotifyLocked(State());
    }
    machine::SetEvent(&reader->known);
    while (NT_SUCCESS(status) && machine::ReadState(&reader->stop) == 0)
    {
        // Only the card's state says whether it came or went: the driver also ends a tracking request when it resets
        // its own tracking, with no card event at all.
        OVERLAPPED overlapped{};
        overlapped.Internal = kNotSent;
        overlapped.hEvent = event;
        ResetEvent(event);
        DeviceIoControl(handle, present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, nullptr, 0, nullptr,
                        0, nullptr, &overlapped);
        if (__atomic_load_n(&overlapped.Internal, __ATOMIC_SEQ_CST) == kNotSent)
            break;
        machine::WaitObject* objects[2] = {&body->wait, &reader->stop};
        const machine::WaitResult wait =
            machine::WaitForObjects(objects, 2, false, machine::kInfinite, "SCardSvr card tracking");
        DWORD transferred = 0;
        if (wait.index == 1)
        {
            CancelIoEx(handle, &overlapped);
            GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
            break;
        }
        GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
        status = NTSTATUS(ULONG(overlapped.Internal));
        const auto pauseBeforeAskingAgain = [&] {
            machine::WaitObject* stop[1] = {&reader->stop};
            machine::WaitForObjects(stop, 1, false, machine::Now() + kTrackingRetryDelay, "SCardSvr tracking retry");
        };
        if (status == STATUS_DEVICE_BUSY || status == STATUS_CANCELLED)
        {
            // Another tracking request held the slot, or the driver called ours back: the reader is still there.
            status = STATUS_SUCCESS;
            pauseBeforeAskingAgain();
            continue;
        }
        if (!NT_SUCCESS(status))
            break;
        Acquire(&reader->serial, "SCardSvr reader");
        status = Ioctl(handle, IOCTL_SMARTCARD_GET_STATE, nullptr, 0, &state, sizeof state, nullptr);
        machine::ReleaseMutant(&reader->serial, nullptr);
        if (!NT_SUCCESS(status))
            break;
        const bool now = state > SCARD_ABSENT;
        if (now == present)
        {
            pauseBeforeAskingAgain();
            continue;
        }
        present = now;
        if (present)
            PowerArrivedCard(reader, handle);
        std::lock_guard<machine::HostMutex> guard(g_lock);
        reader->present = present;
        ++reader->events;
        if (!present)
        {
            reader->atr.clear();
            reader->powered = false;
            reader->mute = false;
            reader->protocol = SCARD_PROTOCOL_UNDEFINED;
        }
        NotifyLocked(State());
    }
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        reader->available = false;
        EndTransactionLocked(*reader);
        auto found = std::find(service.readers.begin(), service.readers.end(), reader);
        if (found != service.readers.end())
        {
            service.readers.erase(found);
            service.dropped.push_back(reader);
        }
        NotifyLocked(service);
    }
    Acquire(&reader->serial, "SCardSvr reader");
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        reader->handle = INVALID_HANDLE_VALUE;
    }
    CloseHandle(handle);
    machine::ReleaseMutant(&reader->serial, nullptr);
    if (body != nullptr)
        machine::DereferenceObject(body);
    CloseHandle(event);
}

std::vector<std::u16string> ReaderInterfaces()
{
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SMARTCARD_READER, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_SMARTCARD_READER, index, &data);
         ++index)
    {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Waits for a reader's tracking thread to end, unless another thread already took it to do so.
void JoinTracker(Reader& reader)
{
    machine::ThreadObject* tracker = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        std::swap(tracker, reader.tracker);
    }
    if (tracker == nullptr)
        return;
    machine::JoinThread(tracker);
    machine::ReleaseThread(tracker);
}

// Joins the tracking threads of readers that were dropped; never called by a tracking thread.
void JoinDropped()
{
    std::vector<std::shared_ptr<Reader>> dropped;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        dropped.swap(State().dropped);
    }
    for (const std::shared_ptr<Reader>& reader : dropped)
        JoinTracker(*reader);
}

// Opens a reader that has appeared and starts following its card; in the service's process.
void AddReader(const std::u16string& path)
{
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return; // not startable yet, or gone again: the next scan tries again
    std::u16string vendor;
    std::u16string type;
    if (!ReadTextAttribute(handle, SCARD_ATTR_VENDOR_NAME, &vendor) ||
        !ReadTextAttribute(handle, SCARD_ATTR_VENDOR_IFD_TYPE, &type))
    {
        CloseHandle(handle);
        std::lock_guard<machine::HostMutex> guard(g_lock);
        State().refused.push_back(path);
        return;
    }
    auto reader = std::make_shared<Reader>();
    reader->path = path;
    reader->baseName = vendor + u" " + type;
    reader->handle = handle;
    machine::InitMutant(&reader->serial);
    machine::InitEvent(&reader->stop, true, false);
    machine::InitEvent(&reader->go, true, false);
    machine::InitEvent(&reader->transactionFree, true, true);
    machine::InitEvent(&reader->known, true, false);
    machine::ThreadObject* tracker =
        machine::StartThread(machine::CurrentProcess(), "SCardSvr tracking", [reader] { TrackCards(reader); });
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        // The lowest number no present reader of the same name holds.
        for (unsigned number = 0;; ++number)
        {
            bool taken = false;
            for (const std::shared_ptr<Reader>& other : service.readers)
                taken = taken || (other->baseName == reader->baseName && other->number == number);
            if (!taken)
            {
                reader->number = number;
                break;
            }
        }
        std::string digits = std::to_string(reader->number);
        reader->name = reader->baseName + u" " + std::u16string(digits.begin(), digits.end());
        reader->tracker = tracker;
        service.readers.push_back(reader);
        NotifyLocked(service);
    }
    machine::SetEvent(&reader->go);
    // A call that found the reader sees the card that was on it: the scan ends once the tracking thread knows.
    machine::WaitObject* known[1] = {&reader->known};
    machine::WaitForObjects(known, 1, false, machine::kInfinite, "SCardSvr reader state");
}

// The service starts with every machine, as the system's smart-card service does.
const bool g_startsAtBoot = machine::RegisterBootService([] {
    std::lock_guard<machine::HostMutex> guard(g_lock);
    StartLocked(State());
});

} // namespace

namespace
{

// The event of SCardAccessStartedEvent, referenced: the one that exists already, else a new one (not set). Anyone
// may wait on it, as on the system's.
machine::WaitableObjectBody* StartedEvent()
{
    const std::u16string name = um::NamespaceName(kStartedEventName);
    if (void* existing = machine::LookupNamedObject(name))
        return static_cast<machine::WaitableObjectBody*>(existing);
    auto* event = machine::NewObject<machine::WaitableObjectBody>(&machine::kEventType);
    machine::InitEvent(&event->wait, true, false);
    event->wait.header = machine::HeaderOfBody(event);
    if (void* existing = machine::InsertNamedObject(event, name))
    {
        machine::DereferenceObject(event);
        return static_cast<machine::WaitableObjectBody*>(existing);
    }
    return event;
}

} // namespace

Service& State()
{
    if (g_service.boot != machine::BootSerial())
    {
        g_service = Service{};
        g_service.boot = machine::BootSerial();
    }
    return g_service;
}

uint32_t CallerProcess()
{
    return machine::ProcessId(machine::CurrentProcess());
}

void NotifyLocked(Service& service)
{
    for (Waiter* waiter : service.waiters)
        machine::SetEvent(&waiter->wake);
}

// The service holds the started event by a handle of its own, as a name lasts only while a handle to it is open,
// and sets it from now on; event is the caller's reference, which the service keeps.
void HoldStartedEventLocked(Service& service, machine::WaitableObjectBody* event)
{
    service.started = event;
    machine::InsertHandle(service.process, event, SYNCHRONIZE, false);
    machine::SetEvent(&event->wait);
}

void StartLocked(Service& service)
{
    if (service.running)
        return;
    service.process = machine::CreateProcess("SCardSvr");
    // The started event exists once a program asked for it; it is set from now on.
    if (void* started = machine::LookupNamedObject(um::NamespaceName(kStartedEventName)))
        HoldStartedEventLocked(service, static_cast<machine::WaitableObjectBody*>(started));
    machine::InitMutant(&service.rescan);
    machine::InitEvent(&service.pnpWake, false, true); // the first scan finds what arrived before the service
    machine::InitEvent(&service.pnpStop, true, false);
    machine::InitEvent(&service.watchersStop, true, false);
    machine::InitSemaphore(&service.work, 0, INT32_MAX);
    machine::InitEvent(&service.workStop, true, false);
    service.running = true;
    if (!service.shutdownHooked)
    {
        service.shutdownHooked = true;
        machine::AtShutdown([] { SCardHostStopService(); });
    }
    service.watch = machine::io::WatchInterfaces(machine::io::InterfaceWatcher{
        [] {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            machine::SetEvent(&State().pnpWake);
        },
        [](const std::vector<std::u16string>& paths) { LetGoOfReaders(paths); }});
    service.pnp = machine::StartThread(service.process, "SCardSvr PnP", FollowInterfaces);
}

LONG MapStatus(NTSTATUS status, bool connected)
{
    for (const StatusMapping& mapping : kStatusMap)
        if (mapping.status == status)
            return connected ? mapping.connectedResult : mapping.result;
    return LONG(RtlNtStatusToDosError(status));
}

NTSTATUS Ioctl(HANDLE handle, DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
               DWORD* information)
{
    if (information != nullptr)
        *information = 0;
    OVERLAPPED overlapped{};
    overlapped.Internal = kNotSent;
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DeviceIoControl(handle, code, const_cast<void*>(input), inputLength, output, outputLength, nullptr, &overlapped);
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (__atomic_load_n(&overlapped.Internal, __ATOMIC_SEQ_CST) != kNotSent)
    {
        DWORD transferred = 0;
        GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
        status = NTSTATUS(ULONG(overlapped.Internal));
        if (information != nullptr && !NT_ERROR(status))
            *information = DWORD(overlapped.InternalHigh);
    }
    CloseHandle(overlapped.hEvent);
    return status;
}

LONG OnReader(const std::shared_ptr<Reader>& reader, const std::function<LONG(HANDLE)>& body)
{
    LONG result = SCARD_E_SERVICE_STOPPED;
    RunInService([&] {
        Acquire(&reader->serial, "SCardSvr reader");
        HANDLE handle = INVALID_HANDLE_VALUE;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            if (reader->available)
                handle = reader->handle;
        }
        result = handle == INVALID_HANDLE_VALUE ? SCARD_E_READER_UNAVAILABLE : body(handle);
        machine::ReleaseMutant(&reader->serial, nullptr);
    });
    return result;
}

NTSTATUS ResetCard(const std::shared_ptr<Reader>& reader, HANDLE handle, ULONG how)
{
    std::vector<uint8_t> atr(kAtrCapacity);
    DWORD length = 0;
    const NTSTATUS status =
        Ioctl(handle, IOCTL_SMARTCARD_POWER, &how, sizeof how, atr.data(), DWORD(atr.size()), &length);
    std::lock_guard<machine::HostMutex> guard(g_lock);
    ++reader->resets;
    reader->protocol = SCARD_PROTOCOL_UNDEFINED;
    reader->powered = NT_SUCCESS(status);
    reader->mute = false;
    if (NT_SUCCESS(status))
        reader->atr.assign(atr.begin(), atr.begin() + std::min<DWORD>(length, kAtrCapacity));
    NotifyLocked(State());
    return status;
}

LONG SelectProtocol(const std::shared_ptr<Reader>& reader, HANDLE handle, DWORD protocols)
{
    ULONG mask = protocols;
    ULONG selected = 0;
    DWORD length = 0;
    const NTSTATUS status =
        Ioctl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, &mask, sizeof mask, &selected, sizeof selected, &length);
    if (!NT_SUCCESS(status))
        // A protocol the card does not take is a mismatch; no card is no card.
        return status == STATUS_NO_MEDIA ? SCARD_E_NO_SMARTCARD : SCARD_E_PROTO_MISMATCH;
    std::lock_guard<machine::HostMutex> guard(g_lock);
    reader->protocol = selected;
    return SCARD_S_SUCCESS;
}

LONG PowerUp(const std::shared_ptr<Reader>& reader, HANDLE handle, ULONG how, DWORD protocols)
{
    const NTSTATUS status = ResetCard(reader, handle, how);
    if (!NT_SUCCESS(status))
        return MapStatus(status, false);
    return SelectProtocol(reader, handle, protocols);
}

LONG PowerDown(const std::shared_ptr<Reader>& reader, HANDLE handle)
{
    ULONG how = SCARD_POWER_DOWN;
    const NTSTATUS status = Ioctl(handle, IOCTL_SMARTCARD_POWER, &how, sizeof how, nullptr, 0, nullptr);
    std::lock_guard<machine::HostMutex> guard(g_lock);
    reader->powered = false;
    reader->protocol = SCARD_PROTOCOL_UNDEFINED;
    // The other connections find the card reset, as after any power cycle.
    ++reader->resets;
    return MapStatus(status, true);
}

namespace
{

// Opens readers that arrived and stops those whose interface went away; in the service's process.
void ScanReaders()
{
    {
        machine::WaitObject* rescan = nullptr;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            rescan = &State().rescan;
        }
        Acquire(rescan, "SCardSvr reader scan");
        const std::vector<std::u16string> paths = ReaderInterfaces();
        std::vector<std::u16string> added;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            Service& service = State();
            for (const std::shared_ptr<Reader>& reader : service.readers)
                if (std::find(paths.begin(), paths.end(), reader->path) == paths.end())
                    machine::SetEvent(&reader->stop);
            for (const std::u16string& path : paths)
            {
                bool known = std::find(service.refused.begin(), service.refused.end(), path) != service.refused.end();
                for (const std::shared_ptr<Reader>& reader : service.readers)
                    known = known || reader->path == path;
                if (!known)
                    added.push_back(path);
            }
            std::erase_if(service.refused, [&](const std::u16string& path) {
                return std::find(paths.begin(), paths.end(), path) == paths.end();
            });
        }
        for (const std::u16string& path : added)
            AddReader(path);
        machine::ReleaseMutant(rescan, nullptr);
    }
}

// The service's PnP thread: a scan whenever interfaces change, until the service stops.
void FollowInterfaces()
{
    machine::WaitObject* wake[2] = {nullptr, nullptr};
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        wake[0] = &State().pnpWake;
        wake[1] = &State().pnpStop;
    }
    while (machine::WaitForObjects(wake, 2, false, machine::kInfinite, "SCardSvr PnP").index == 0)
    {
        ScanReaders();
        JoinDropped();
    }
}

// An orderly removal of the readers' devices: their tracking ends and their handles close before it goes on.
void LetGoOfReaders(const std::vector<std::u16string>& paths)
{
    std::vector<std::shared_ptr<Reader>> leaving;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        for (const std::shared_ptr<Reader>& reader : State().readers)
            if (std::find(paths.begin(), paths.end(), reader->path) != paths.end())
            {
                machine::SetEvent(&reader->stop);
                leaving.push_back(reader);
            }
    }
    for (const std::shared_ptr<Reader>& reader : leaving)
        JoinTracker(*reader);
}

} // namespace

void Rescan()
{
    RunInService(ScanReaders);
    // Readers told to stop end on their own; wait for them so that their handles are closed when this returns.
    for (;;)
    {
        bool stopping = false;
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            for (const std::shared_ptr<Reader>& reader : State().readers)
                stopping = stopping || machine::ReadState(&reader->stop) != 0;
        }
        JoinDropped();
        if (!stopping)
            break;
        machine::Sleep100ns(10000);
    }
}

void LeaveReaderLocked(SCARDHANDLE handle, const Card& card)
{
    Reader& reader = *card.reader;
    --reader.connections;
    if (card.share != SCARD_SHARE_SHARED)
        reader.exclusive = false;
    if (reader.transaction == handle)
        EndTransactionLocked(reader);
}

void EndTransactionLocked(Reader& reader)
{
    reader.transaction = 0;
    machine::SetEvent(&reader.transactionFree);
}

bool HoldsSameCardLocked(const Reader& reader, const Card& card)
{
    return card.events == reader.events && reader.present && card.share != SCARD_SHARE_DIRECT;
}

LONG Dispose(const std::shared_ptr<Reader>& reader, HANDLE handle, DWORD disposition)
{
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        protocol = reader->protocol;
    }
    switch (disposition)
    {
        case SCARD_LEAVE_CARD: return SCARD_S_SUCCESS;
        case SCARD_RESET_CARD:
            return PowerUp(reader, handle, SCARD_WARM_RESET,
                           protocol != SCARD_PROTOCOL_UNDEFINED ? protocol : SCARD_PROTOCOL_Tx);
        case SCARD_UNPOWER_CARD: return PowerDown(reader, handle);
        default: return MapStatus(Ioctl(handle, IOCTL_SMARTCARD_EJECT, nullptr, 0, nullptr, 0, nullptr), true);
    }
}

namespace
{

// The readers whose card a connection of the process holds: a disposition applies to them.
std::vector<std::shared_ptr<Reader>> HeldCardsLocked(const Service& service, uint32_t process)
{
    std::vector<std::shared_ptr<Reader>> readers;
    for (const auto& [handle, card] : service.cards)
    {
        if (card.process == process && HoldsSameCardLocked(*card.reader, card) &&
            std::find(readers.begin(), readers.end(), card.reader) == readers.end())
            readers.push_back(card.reader);
    }
    return readers;
}

// The contexts and connections of an ended process go, and the transactions they held end.
bool ProcessRuns(uint32_t id)
{
    machine::Process* process = machine::ReferenceProcessById(id);
    if (process != nullptr)
        machine::DereferenceObject(process);
    return process != nullptr;
}

void ForgetProcessLocked(Service& service, uint32_t process)
{
    std::erase_if(service.contexts, [&](const auto& entry) { return entry.second.process == process; });
    for (auto card = service.cards.begin(); card != service.cards.end();)
    {
        if (card->second.process != process)
        {
            ++card;
            continue;
        }
        LeaveReaderLocked(card->first, card->second);
        card = service.cards.erase(card);
    }
}

} // namespace

void DropEndedProcessesLocked(Service& service)
{
    // What a process held without a context goes with it.
    const auto ended_ = [](const auto& entry) { return !ProcessRuns(entry.first); };
    std::erase_if(service.processAllocations, ended_);
    std::erase_if(service.startedHandles, ended_);
    std::vector<uint32_t> ended;
    for (const auto& [handle, context] : service.contexts)
    {
        if (std::find(ended.begin(), ended.end(), context.process) != ended.end())
            continue;
        if (!ProcessRuns(context.process))
            ended.push_back(context.process);
    }
    if (ended.empty())
        return;
    // A process with a watcher is the watcher's: it resets the cards before the connections and their transactions
    // go, so that nobody reaches the card in between.
    for (uint32_t process : ended)
    {
        if (!service.watchers.contains(process))
            ForgetProcessLocked(service, process);
    }
    NotifyLocked(service);
}

namespace
{

// The process ended: its contexts and connections go, and the cards they held are reset.
void EndProcessConnections(uint32_t process)
{
    std::vector<std::shared_ptr<Reader>> held;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        held = HeldCardsLocked(State(), process);
    }
    for (const std::shared_ptr<Reader>& reader : held)
        OnReader(reader, [&](HANDLE handle) { return Dispose(reader, handle, SCARD_RESET_CARD); });
    std::lock_guard<machine::HostMutex> guard(g_lock);
    ForgetProcessLocked(State(), process);
    NotifyLocked(State());
}

void WatchProcess(uint32_t id, machine::WaitObject* stop)
{
    machine::Process* process = machine::ReferenceProcessById(id);
    bool ended = process == nullptr;
    if (process != nullptr)
    {
        // A process is a waitable object, signalled when it has been terminated.
        machine::WaitObject* objects[2] = {&reinterpret_cast<machine::WaitableObjectBody*>(process)->wait, stop};
        ended = machine::WaitForObjects(objects, 2, false, machine::kInfinite, "SCardSvr rundown").index == 0;
        machine::DereferenceObject(process);
    }
    if (ended)
        EndProcessConnections(id);
}

} // namespace

void WatchCallerProcess()
{
    const uint32_t id = CallerProcess();
    machine::Process* service = nullptr;
    machine::WaitObject* stop = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& state = State();
        if (!state.running || state.watchers.contains(id))
            return;
        state.watchers[id] = nullptr; // taken: a second context of the process starts no second watcher
        service = state.process;
        stop = &state.watchersStop;
    }
    machine::ThreadObject* thread =
        machine::StartThread(service, "SCardSvr rundown", [id, stop] { WatchProcess(id, stop); });
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& state = State();
        // A service that stopped meanwhile has let its watchers go: this one sees the stop and is joined here.
        if (state.running && state.process == service)
        {
            state.watchers[id] = thread;
            return;
        }
    }
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

} // namespace um::scard

using namespace um::scard;

void SCardHostStopService()
{
    std::vector<std::shared_ptr<Reader>> readers;
    machine::Process* process = nullptr;
    int watch = 0;
    machine::WaitObject* pnpStop = nullptr;
    machine::ThreadObject* pnp = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        if (!service.running)
            return;
        service.running = false;
        if (service.started != nullptr)
        {
            machine::ResetEvent(&service.started->wait);
            machine::DereferenceObject(service.started);
            service.started = nullptr;
        }
        process = service.process;
        service.process = nullptr;
        watch = service.watch;
        pnpStop = &service.pnpStop;
        std::swap(pnp, service.pnp);
        service.contexts.clear();
        service.cards.clear();
        for (const std::shared_ptr<Reader>& reader : service.readers)
            EndTransactionLocked(*reader);
        NotifyLocked(service);
    }
    // The PnP thread and the calls still on their way through the service end first (a scan may still add a
    // reader).
    machine::io::UnwatchInterfaces(watch);
    machine::SetEvent(pnpStop);
    machine::JoinThread(pnp);
    machine::ReleaseThread(pnp);
    for (;;)
    {
        {
            std::lock_guard<machine::HostMutex> guard(g_lock);
            if (State().calls == 0)
            {
                readers = State().readers;
                break;
            }
        }
        machine::Sleep100ns(10000);
    }
    std::vector<machine::ThreadObject*> workers;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        Service& service = State();
        machine::SetEvent(&service.workStop);
        workers.swap(service.workers);
        service.idleWorkers = 0;
    }
    for (machine::ThreadObject* worker : workers)
    {
        machine::JoinThread(worker);
        machine::ReleaseThread(worker);
    }
    for (const std::shared_ptr<Reader>& reader : readers)
        machine::SetEvent(&reader->stop);
    for (const std::shared_ptr<Reader>& reader : readers)
        JoinTracker(*reader);
    std::map<uint32_t, machine::ThreadObject*> watchers;
    {
        std::lock_guard<machine::HostMutex> guard(g_lock);
        watchers.swap(State().watchers);
        machine::SetEvent(&State().watchersStop);
    }
    for (const auto& [id, watcher] : watchers)
    {
        if (watcher == nullptr)
            continue; // still being started: its starter joins it
        machine::JoinThread(watcher);
        machine::ReleaseThread(watcher);
    }
    JoinDropped();
    machine::TerminateProcess(process);
    std::lock_guard<machine::HostMutex> guard(g_lock);
    State().refused.clear();
}

HANDLE SCardAccessStartedEvent()
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    StartedEventHandle& held = service.startedHandles[CallerProcess()];
    if (held.holders == 0)
    {
        machine::WaitableObjectBody* event = StartedEvent();
        if (service.running && service.started == nullptr)
        {
            machine::ReferenceObject(event);
            HoldStartedEventLocked(service, event);
        }
        held.handle = machine::InsertHandle(machine::CurrentProcess(), event, SYNCHRONIZE, false);
        machine::DereferenceObject(event);
    }
    ++held.holders;
    return held.handle;
}

void SCardReleaseStartedEvent()
{
    std::lock_guard<machine::HostMutex> guard(g_lock);
    Service& service = State();
    auto held = service.startedHandles.find(CallerProcess());
    if (held == service.startedHandles.end())
        return;
    if (--held->second.holders == 0)
    {
        machine::CloseHandleValue(machine::CurrentProcess(), held->second.handle);
        service.startedHandles.erase(held);
    }
}

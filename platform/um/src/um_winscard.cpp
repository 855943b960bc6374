// The smart-card service and its application calls.
//
// The service lives in its own process ("SCardSvr"): the reader handles are in that process's handle table and
// the reader driver identifies its smart-card client by the process that sends a request, so every request to a
// reader is sent from a thread of the service's process. An application's call runs the reader part of its work
// on such a thread and waits for it. One request at a time goes to a reader (its serial mutant); a tracking thread
// per reader keeps one IS_PRESENT or IS_ABSENT request pending and turns each completion into a card event.
//
// Readers are found by polling the interface list: when a context is made, when readers are listed, and while a
// status-change wait runs. A reader whose interface went away, or whose tracking request fails, is dropped.
#include "um_internal.h"

#include <setupapi.h>
#include <winscard.h>

#include "um/winscard_host.h"

#include "machine/dispatcher.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace
{

// How often a status-change wait looks for readers arriving or leaving.
constexpr int64_t kReaderPollInterval = 100 * 10000;
// How long the tracking thread waits before it asks again after a tracking request came back unanswered.
constexpr int64_t kTrackingRetryDelay = 10 * 10000;
// What OVERLAPPED.Internal holds until the I/O manager has taken the request.
constexpr ULONG_PTR kNotSent = ~ULONG_PTR(0);
constexpr DWORD kHeaderLength = sizeof(SCARD_IO_REQUEST);
constexpr DWORD kAtrCapacity = 64;
constexpr DWORD kAttributeCapacity = 264;
// The most any attribute can be; the driver is always asked with this much room so that a short buffer learns the
// length it needs.
constexpr DWORD kAttributeMaximum = 64 * 1024;
// An extended APDU with its Lc and Le fields.
constexpr DWORD kMaxSendLength = 65544;
// The longest extended response with its status word.
constexpr DWORD kMaxAnswerLength = 65538;
constexpr const char16_t* kPnpNotification = u"\\\\?PnP?\\Notification";
constexpr DWORD kStateMask = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_EMPTY | SCARD_STATE_PRESENT |
                             SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE | SCARD_STATE_MUTE;

struct Reader
{
    std::u16string path;
    std::u16string baseName; // "<vendor name> <IFD type>"
    std::u16string name;     // baseName and its number
    unsigned number = 0;
    machine::WaitObject serial{}; // mutant: one request on the reader at a time
    machine::WaitObject stop{};   // notification event: ends the tracking thread
    machine::WaitObject go{};     // notification event: the reader is published, the tracking thread may run

    // Under g_lock.
    machine::ThreadObject* tracker = nullptr; // whoever takes it joins it
    HANDLE handle = INVALID_HANDLE_VALUE;     // in the service's process
    bool available = true;
    bool present = false;
    uint32_t events = 0; // card arrivals and removals
    uint32_t resets = 0; // power-ups and resets of the card in the reader
    bool powered = false;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    std::vector<uint8_t> atr; // known once a connection has powered the card
    int connections = 0;
    bool exclusive = false; // an exclusive or direct connection holds the reader
};

struct Context
{
    uint32_t process = 0;
    uint32_t cancels = 0;
};

struct Card
{
    SCARDCONTEXT context = 0;
    uint32_t process = 0;
    std::shared_ptr<Reader> reader;
    DWORD share = 0;
    uint32_t events = 0; // the reader's card events when the card was connected
    uint32_t resets = 0;
};

struct Waiter
{
    machine::WaitObject wake{};
    SCARDCONTEXT context = 0;
};

struct Service
{
    uint64_t boot = 0;
    bool running = false;
    bool shutdownHooked = false;
    machine::Process* process = nullptr;
    int calls = 0;                // service threads running for callers
    machine::WaitObject rescan{}; // mutant: one scan of the interface list at a time
    std::vector<std::shared_ptr<Reader>> readers;
    std::vector<std::shared_ptr<Reader>> dropped; // their tracking threads still to be joined
    std::vector<std::u16string> refused;          // interfaces that did not answer as readers
    std::map<SCARDCONTEXT, Context> contexts;
    std::map<SCARDHANDLE, Card> cards;
    std::vector<Waiter*> waiters;
    ULONG_PTR nextHandle = 0x5C00;
};

std::mutex g_lock;
Service g_service;

// The service's state for the machine now running; g_lock held.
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

// Wakes every status-change wait to look again; g_lock held.
void NotifyLocked(Service& service)
{
    for (Waiter* waiter : service.waiters)
        machine::SetEvent(&waiter->wake);
}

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

LONG MapStatus(NTSTATUS status, bool connected)
{
    for (const StatusMapping& mapping : kStatusMap)
        if (mapping.status == status)
            return connected ? mapping.connectedResult : mapping.result;
    return LONG(RtlNtStatusToDosError(status));
}

// One request on a reader handle, from a thread of the service's process; the driver's status comes back as it
// is, not folded into a Win32 error.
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

// Runs body on a new thread of the service's process and waits for it; false when the service does not run.
bool RunInService(const std::function<void()>& body)
{
    machine::Process* process = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (service.running)
        {
            process = service.process;
            ++service.calls;
        }
    }
    if (process == nullptr)
        return false;
    machine::ThreadObject* thread = machine::StartThread(process, "SCardSvr", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    std::lock_guard<std::mutex> guard(g_lock);
    --State().calls;
    return true;
}

void Acquire(machine::WaitObject* mutant, const char* what)
{
    machine::WaitObject* objects[1] = {mutant};
    machine::WaitForObjects(objects, 1, false, machine::kInfinite, what);
}

// Carries body out on the reader, one request at a time, in the service's process.
LONG OnReader(const std::shared_ptr<Reader>& reader, const std::function<LONG(HANDLE)>& body)
{
    LONG result = SCARD_E_SERVICE_STOPPED;
    RunInService([&] {
        Acquire(&reader->serial, "SCardSvr reader");
        HANDLE handle = INVALID_HANDLE_VALUE;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (reader->available)
                handle = reader->handle;
        }
        result = handle == INVALID_HANDLE_VALUE ? SCARD_E_READER_UNAVAILABLE : body(handle);
        machine::ReleaseMutant(&reader->serial, nullptr);
    });
    return result;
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

// The reader's state as SCardGetStatusChangeW reports it, events in the high word; g_lock held.
DWORD KnownStateLocked(const Reader& reader)
{
    DWORD state = 0;
    if (!reader.available)
        state = SCARD_STATE_UNAVAILABLE;
    else if (!reader.present)
        state = SCARD_STATE_EMPTY;
    else
    {
        state = SCARD_STATE_PRESENT;
        if (reader.exclusive && reader.connections > 0)
            state |= SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE;
        else if (reader.connections > 0)
            state |= SCARD_STATE_INUSE;
    }
    return state | DWORD(reader.events & 0xFFFF) << 16;
}

// The tracking thread of a reader: one tracking request pending at a time, each completion a card event. It ends
// when told to stop or when a tracking request fails (the reader is gone), and then closes the reader handle.
void TrackCards(const std::shared_ptr<Reader>& reader)
{
    machine::WaitObject* go[1] = {&reader->go};
    machine::WaitForObjects(go, 1, false, machine::kInfinite, "SCardSvr reader start");
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> guard(g_lock);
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
    if (NT_SUCCESS(status))
    {
        std::lock_guard<std::mutex> guard(g_lock);
        reader->present = present;
        NotifyLocked(State());
    }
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
        std::lock_guard<std::mutex> guard(g_lock);
        reader->present = present;
        ++reader->events;
        if (!present)
        {
            reader->atr.clear();
            reader->powered = false;
            reader->protocol = SCARD_PROTOCOL_UNDEFINED;
        }
        NotifyLocked(State());
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        reader->available = false;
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
        std::lock_guard<std::mutex> guard(g_lock);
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
        std::lock_guard<std::mutex> guard(g_lock);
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
        std::lock_guard<std::mutex> guard(g_lock);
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
        std::lock_guard<std::mutex> guard(g_lock);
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
    machine::ThreadObject* tracker =
        machine::StartThread(machine::CurrentProcess(), "SCardSvr tracking", [reader] { TrackCards(reader); });
    {
        std::lock_guard<std::mutex> guard(g_lock);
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
}

// Follows the interface list: opens readers that arrived, stops those whose interface went away.
void Rescan()
{
    RunInService([] {
        machine::WaitObject* rescan = nullptr;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            rescan = &State().rescan;
        }
        Acquire(rescan, "SCardSvr reader scan");
        const std::vector<std::u16string> paths = ReaderInterfaces();
        std::vector<std::u16string> added;
        {
            std::lock_guard<std::mutex> guard(g_lock);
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
    });
    // Readers told to stop end on their own; wait for them so that their handles are closed when this returns.
    for (;;)
    {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            for (const std::shared_ptr<Reader>& reader : State().readers)
                stopping = stopping || machine::ReadState(&reader->stop) != 0;
        }
        JoinDropped();
        if (!stopping)
            break;
        machine::Sleep100ns(10000);
    }
}

// Takes a connection's place on the reader away; g_lock held.
void LeaveReaderLocked(Reader& reader, const Card& card)
{
    --reader.connections;
    if (card.share != SCARD_SHARE_SHARED)
        reader.exclusive = false;
}

// Contexts of processes that have ended go, and their connections with them as SCARD_LEAVE_CARD would have them
// go; g_lock held.
void DropEndedProcessesLocked(Service& service)
{
    std::vector<uint32_t> ended;
    for (const auto& [handle, context] : service.contexts)
    {
        if (std::find(ended.begin(), ended.end(), context.process) != ended.end())
            continue;
        machine::Process* process = machine::ReferenceProcessById(context.process);
        if (process == nullptr)
            ended.push_back(context.process);
        else
            machine::DereferenceObject(process);
    }
    if (ended.empty())
        return;
    const auto isEnded = [&](uint32_t process) {
        return std::find(ended.begin(), ended.end(), process) != ended.end();
    };
    std::erase_if(service.contexts, [&](const auto& entry) { return isEnded(entry.second.process); });
    for (auto card = service.cards.begin(); card != service.cards.end();)
    {
        if (isEnded(card->second.process))
        {
            LeaveReaderLocked(*card->second.reader, card->second);
            card = service.cards.erase(card);
        }
        else
            ++card;
    }
    NotifyLocked(service);
}

// Whether the context exists and is the given process's, without dropping anything; g_lock held.
bool ContextOfLocked(const Service& service, SCARDCONTEXT context, uint32_t process)
{
    auto found = service.contexts.find(context);
    return found != service.contexts.end() && found->second.process == process;
}

bool ValidContextLocked(Service& service, SCARDCONTEXT context)
{
    DropEndedProcessesLocked(service);
    auto found = service.contexts.find(context);
    return found != service.contexts.end() && found->second.process == CallerProcess();
}

// The caller's card, copied; false when the handle is not one of the calling process.
bool FindCard(SCARDHANDLE handle, Card* card)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Service& service = State();
    DropEndedProcessesLocked(service);
    auto found = service.cards.find(handle);
    if (found == service.cards.end() || found->second.process != CallerProcess())
        return false;
    *card = found->second;
    return true;
}

// Whether a connected card is still the one the handle was connected to; g_lock held.
LONG CheckCardLocked(Service& service, SCARDHANDLE handle)
{
    auto found = service.cards.find(handle);
    if (found == service.cards.end())
        return SCARD_E_INVALID_HANDLE;
    const Card& card = found->second;
    const Reader& reader = *card.reader;
    if (!reader.available)
        return SCARD_E_READER_UNAVAILABLE;
    if (card.share == SCARD_SHARE_DIRECT)
        return SCARD_S_SUCCESS;
    if (card.events != reader.events || !reader.present)
        return SCARD_W_REMOVED_CARD;
    if (card.resets != reader.resets)
        return SCARD_W_RESET_CARD;
    return SCARD_S_SUCCESS;
}

LONG CheckCard(SCARDHANDLE handle)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return CheckCardLocked(State(), handle);
}

// Powers the card (cold or warm reset) and selects a protocol from the mask; on the reader's thread.
LONG PowerUp(const std::shared_ptr<Reader>& reader, HANDLE handle, ULONG how, DWORD protocols)
{
    std::vector<uint8_t> atr(kAtrCapacity);
    DWORD length = 0;
    NTSTATUS status = Ioctl(handle, IOCTL_SMARTCARD_POWER, &how, sizeof how, atr.data(), DWORD(atr.size()), &length);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++reader->resets;
        reader->protocol = SCARD_PROTOCOL_UNDEFINED;
        reader->powered = NT_SUCCESS(status);
        if (NT_SUCCESS(status))
            reader->atr.assign(atr.begin(), atr.begin() + std::min<DWORD>(length, kAtrCapacity));
        NotifyLocked(State());
    }
    if (!NT_SUCCESS(status))
        return MapStatus(status, false);
    ULONG mask = protocols;
    ULONG selected = 0;
    status = Ioctl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, &mask, sizeof mask, &selected, sizeof selected, &length);
    if (!NT_SUCCESS(status))
        // A protocol the card does not take is a mismatch; no card is no card.
        return status == STATUS_NO_MEDIA ? SCARD_E_NO_SMARTCARD : SCARD_E_PROTO_MISMATCH;
    std::lock_guard<std::mutex> guard(g_lock);
    reader->protocol = selected;
    return SCARD_S_SUCCESS;
}

LONG PowerDown(const std::shared_ptr<Reader>& reader, HANDLE handle)
{
    ULONG how = SCARD_POWER_DOWN;
    const NTSTATUS status = Ioctl(handle, IOCTL_SMARTCARD_POWER, &how, sizeof how, nullptr, 0, nullptr);
    std::lock_guard<std::mutex> guard(g_lock);
    reader->powered = false;
    reader->protocol = SCARD_PROTOCOL_UNDEFINED;
    return MapStatus(status, true);
}

// Copies out a length-counted value the way the calls do: no buffer asks for the length.
template <typename T> LONG CopyOut(const T* value, DWORD count, T* buffer, LPDWORD capacity)
{
    if (buffer == nullptr)
    {
        *capacity = count;
        return SCARD_S_SUCCESS;
    }
    if (*capacity < count)
    {
        *capacity = count;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (count != 0)
        std::memcpy(buffer, value, count * sizeof(T));
    *capacity = count;
    return SCARD_S_SUCCESS;
}

} // namespace

void SCardHostStopService()
{
    std::vector<std::shared_ptr<Reader>> readers;
    machine::Process* process = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (!service.running)
            return;
        service.running = false;
        process = service.process;
        service.process = nullptr;
        service.contexts.clear();
        service.cards.clear();
        NotifyLocked(service);
    }
    // Calls still on their way through the service end first (a scan among them may still add a reader).
    for (;;)
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (State().calls == 0)
            {
                readers = State().readers;
                break;
            }
        }
        machine::Sleep100ns(10000);
    }
    for (const std::shared_ptr<Reader>& reader : readers)
        machine::SetEvent(&reader->stop);
    for (const std::shared_ptr<Reader>& reader : readers)
        JoinTracker(*reader);
    JoinDropped();
    machine::TerminateProcess(process);
    std::lock_guard<std::mutex> guard(g_lock);
    State().refused.clear();
}

LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext)
{
    if (phContext == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *phContext = 0;
    if (dwScope > SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (!service.running)
        {
            service.process = machine::CreateProcess("SCardSvr");
            machine::InitMutant(&service.rescan);
            service.running = true;
            if (!service.shutdownHooked)
            {
                service.shutdownHooked = true;
                machine::AtShutdown([] { SCardHostStopService(); });
            }
        }
        DropEndedProcessesLocked(service);
        const SCARDCONTEXT context = service.nextHandle++;
        service.contexts[context] = Context{CallerProcess(), 0};
        *phContext = context;
    }
    Rescan();
    return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Service& service = State();
    if (!ValidContextLocked(service, hContext))
        return SCARD_E_INVALID_HANDLE;
    service.contexts.erase(hContext);
    // Its connections go as SCARD_LEAVE_CARD would have them go.
    for (auto card = service.cards.begin(); card != service.cards.end();)
    {
        if (card->second.context == hContext)
        {
            LeaveReaderLocked(*card->second.reader, card->second);
            card = service.cards.erase(card);
        }
        else
            ++card;
    }
    NotifyLocked(service);
    return SCARD_S_SUCCESS;
}

LONG SCardIsValidContext(SCARDCONTEXT hContext)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return ValidContextLocked(State(), hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!ValidContextLocked(State(), hContext))
            return SCARD_E_INVALID_HANDLE;
    }
    if (pcchReaders == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (*pcchReaders == SCARD_AUTOALLOCATE)
        return SCARD_E_UNSUPPORTED_FEATURE;
    Rescan();
    std::u16string list;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const std::shared_ptr<Reader>& reader : State().readers)
            if (reader->available)
            {
                list += reader->name;
                list += u'\0';
            }
    }
    if (list.empty())
        return SCARD_E_NO_READERS_AVAILABLE;
    list += u'\0';
    return CopyOut(list.data(), DWORD(list.size()), mszReaders, pcchReaders);
}

LONG SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates, DWORD cReaders)
{
    Waiter waiter;
    machine::InitEvent(&waiter.wake, false, false);
    waiter.context = hContext;
    uint32_t cancels = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (!ValidContextLocked(service, hContext))
            return SCARD_E_INVALID_HANDLE;
        if (rgReaderStates == nullptr && cReaders != 0)
            return SCARD_E_INVALID_PARAMETER;
        cancels = service.contexts[hContext].cancels;
        service.waiters.push_back(&waiter);
    }
    Rescan();
    const int64_t deadline = dwTimeout == INFINITE ? machine::kInfinite : machine::Now() + int64_t(dwTimeout) * 10000;
    LONG result = SCARD_E_TIMEOUT;
    for (;;)
    {
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            Service& service = State();
            auto context = service.contexts.find(hContext);
            if (!service.running)
            {
                result = SCARD_E_SERVICE_STOPPED;
                done = true;
            }
            else if (context == service.contexts.end() || context->second.cancels != cancels)
            {
                result = SCARD_E_CANCELLED;
                done = true;
            }
            else
            {
                bool changed = false;
                for (DWORD i = 0; i < cReaders; ++i)
                {
                    SCARD_READERSTATEW& entry = rgReaderStates[i];
                    const DWORD current = entry.dwCurrentState;
                    if ((current & SCARD_STATE_IGNORE) != 0)
                        continue;
                    const std::u16string name = entry.szReader != nullptr ? entry.szReader : u"";
                    if (name == kPnpNotification)
                    {
                        DWORD count = 0;
                        for (const std::shared_ptr<Reader>& reader : service.readers)
                            count += reader->available ? 1 : 0;
                        const bool differs = (current >> 16) != count;
                        entry.dwEventState = count << 16 | (differs ? SCARD_STATE_CHANGED : 0);
                        changed = changed || differs;
                        continue;
                    }
                    std::shared_ptr<Reader> reader;
                    for (const std::shared_ptr<Reader>& candidate : service.readers)
                        if (candidate->name == name)
                            reader = candidate;
                    if (reader == nullptr)
                    {
                        const bool differs = (current & SCARD_STATE_UNKNOWN) == 0;
                        entry.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED;
                        entry.cbAtr = 0;
                        changed = changed || differs;
                        continue;
                    }
                    const DWORD known = KnownStateLocked(*reader);
                    const bool differs = (current & kStateMask) != (known & kStateMask) ||
                                         ((current >> 16) != 0 && (current >> 16) != (known >> 16));
                    entry.dwEventState = known | (differs ? SCARD_STATE_CHANGED : 0);
                    entry.cbAtr = 0;
                    if (reader->present && !reader->atr.empty())
                    {
                        entry.cbAtr = DWORD(std::min<size_t>(reader->atr.size(), sizeof entry.rgbAtr));
                        std::memcpy(entry.rgbAtr, reader->atr.data(), entry.cbAtr);
                    }
                    changed = changed || differs;
                }
                if (changed)
                {
                    result = SCARD_S_SUCCESS;
                    done = true;
                }
            }
        }
        if (done || machine::Now() >= deadline)
            break;
        const int64_t next = std::min(deadline, machine::Now() + kReaderPollInterval);
        machine::WaitObject* objects[1] = {&waiter.wake};
        if (machine::WaitForObjects(objects, 1, false, next, "SCardGetStatusChangeW").kind ==
            machine::WaitResultKind::Timeout)
            Rescan();
    }
    std::lock_guard<std::mutex> guard(g_lock);
    std::erase(State().waiters, &waiter);
    return result;
}

LONG SCardCancel(SCARDCONTEXT hContext)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Service& service = State();
    if (!ValidContextLocked(service, hContext))
        return SCARD_E_INVALID_HANDLE;
    ++service.contexts[hContext].cancels;
    for (Waiter* waiter : service.waiters)
        if (waiter->context == hContext)
            machine::SetEvent(&waiter->wake);
    return SCARD_S_SUCCESS;
}

LONG SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                   LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (phCard == nullptr || pdwActiveProtocol == nullptr || szReader == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *phCard = 0;
    *pdwActiveProtocol = SCARD_PROTOCOL_UNDEFINED;
    if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT)
        return SCARD_E_INVALID_VALUE;
    const DWORD protocols = dwPreferredProtocols & (SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW);
    if (dwShareMode != SCARD_SHARE_DIRECT && protocols == 0)
        return SCARD_E_INVALID_VALUE;
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (!ValidContextLocked(service, hContext))
            return SCARD_E_INVALID_HANDLE;
        for (const std::shared_ptr<Reader>& candidate : service.readers)
            if (candidate->name == szReader)
                reader = candidate;
    }
    if (reader == nullptr)
        return SCARD_E_UNKNOWN_READER;
    SCARDHANDLE card = 0;
    DWORD active = SCARD_PROTOCOL_UNDEFINED;
    const uint32_t caller = CallerProcess(); // the body runs in the service's process
    const LONG result = OnReader(reader, [&](HANDLE handle) -> LONG {
        bool powered = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!ContextOfLocked(State(), hContext, caller))
                return SCARD_E_INVALID_HANDLE;
            if (reader->exclusive || (dwShareMode != SCARD_SHARE_SHARED && reader->connections > 0))
                return SCARD_E_SHARING_VIOLATION;
            if (dwShareMode != SCARD_SHARE_DIRECT && !reader->present)
                return SCARD_E_NO_SMARTCARD;
            powered = reader->powered;
            active = reader->protocol;
        }
        if (dwShareMode != SCARD_SHARE_DIRECT)
        {
            if (!powered || active == SCARD_PROTOCOL_UNDEFINED)
            {
                const LONG powerResult = PowerUp(reader, handle, SCARD_COLD_RESET, protocols);
                if (powerResult != SCARD_S_SUCCESS)
                    return powerResult;
            }
            else if ((active & protocols) == 0)
                return SCARD_E_PROTO_MISMATCH;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (!service.running)
            return SCARD_E_SERVICE_STOPPED;
        // The context may have been released while the card was powered: nothing may be added under it.
        if (!ContextOfLocked(service, hContext, caller))
            return SCARD_E_INVALID_HANDLE;
        if (dwShareMode != SCARD_SHARE_DIRECT && !reader->present)
            return SCARD_E_NO_SMARTCARD;
        active = dwShareMode == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : reader->protocol;
        ++reader->connections;
        reader->exclusive = dwShareMode != SCARD_SHARE_SHARED;
        card = service.nextHandle++;
        service.cards[card] = Card{hContext, caller, reader, dwShareMode, reader->events, reader->resets};
        NotifyLocked(service);
        return SCARD_S_SUCCESS;
    });
    if (result == SCARD_S_SUCCESS)
    {
        *phCard = card;
        *pdwActiveProtocol = active;
    }
    return result;
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (dwShareMode < SCARD_SHARE_EXCLUSIVE || dwShareMode > SCARD_SHARE_DIRECT ||
        dwInitialization > SCARD_UNPOWER_CARD)
        return SCARD_E_INVALID_VALUE;
    const DWORD protocols = dwPreferredProtocols & (SCARD_PROTOCOL_Tx | SCARD_PROTOCOL_RAW);
    if (dwShareMode != SCARD_SHARE_DIRECT && protocols == 0)
        return SCARD_E_INVALID_VALUE;
    const std::shared_ptr<Reader>& reader = card.reader;
    DWORD active = SCARD_PROTOCOL_UNDEFINED;
    const LONG result = OnReader(reader, [&](HANDLE handle) -> LONG {
        bool removed = false;
        bool powered = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (State().cards.count(hCard) == 0)
                return SCARD_E_INVALID_HANDLE;
            if (dwShareMode != SCARD_SHARE_SHARED && reader->connections > 1)
                return SCARD_E_SHARING_VIOLATION;
            if (dwShareMode != SCARD_SHARE_DIRECT && !reader->present)
                return SCARD_E_NO_SMARTCARD;
            removed = card.events != reader->events;
            powered = reader->powered && reader->protocol != SCARD_PROTOCOL_UNDEFINED;
        }
        if (dwShareMode != SCARD_SHARE_DIRECT)
        {
            LONG powerResult = SCARD_S_SUCCESS;
            if (removed || !powered || dwInitialization == SCARD_UNPOWER_CARD)
                powerResult = PowerUp(reader, handle, SCARD_COLD_RESET, protocols);
            else if (dwInitialization == SCARD_RESET_CARD)
                powerResult = PowerUp(reader, handle, SCARD_WARM_RESET, protocols);
            if (powerResult != SCARD_S_SUCCESS)
                return powerResult;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        auto found = service.cards.find(hCard);
        if (found == service.cards.end())
            return SCARD_E_INVALID_HANDLE;
        if (dwShareMode != SCARD_SHARE_DIRECT && (reader->protocol & protocols) == 0)
            return SCARD_E_PROTO_MISMATCH;
        found->second.share = dwShareMode;
        found->second.events = reader->events;
        found->second.resets = reader->resets;
        reader->exclusive = dwShareMode != SCARD_SHARE_SHARED;
        active = dwShareMode == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : reader->protocol;
        NotifyLocked(service);
        return SCARD_S_SUCCESS;
    });
    if (pdwActiveProtocol != nullptr)
        *pdwActiveProtocol = result == SCARD_S_SUCCESS ? active : SCARD_PROTOCOL_UNDEFINED;
    return result;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (dwDisposition > SCARD_EJECT_CARD)
        return SCARD_E_INVALID_VALUE;
    const std::shared_ptr<Reader>& reader = card.reader;
    // The connection leaves, whether it was the last one is decided and the disposition is carried out in one turn
    // on the reader, so that no other connection can arrive in between and find the card reset or gone.
    bool erased = false;
    const auto leave = [&]() -> bool {
        std::lock_guard<std::mutex> guard(g_lock);
        Service& service = State();
        if (service.cards.erase(hCard) == 0)
            return false;
        erased = true;
        LeaveReaderLocked(*reader, card);
        const bool last = reader->connections == 0;
        const bool sameCard = card.events == reader->events && reader->present && card.share != SCARD_SHARE_DIRECT;
        NotifyLocked(service);
        return sameCard && dwDisposition != SCARD_LEAVE_CARD && (dwDisposition != SCARD_UNPOWER_CARD || last);
    };
    bool ran = false;
    OnReader(reader, [&](HANDLE handle) -> LONG {
        ran = true;
        if (!leave())
            return SCARD_S_SUCCESS;
        DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            protocol = reader->protocol;
        }
        switch (dwDisposition)
        {
            case SCARD_RESET_CARD:
                return PowerUp(reader, handle, SCARD_WARM_RESET,
                               protocol != SCARD_PROTOCOL_UNDEFINED ? protocol : SCARD_PROTOCOL_Tx);
            case SCARD_UNPOWER_CARD: return PowerDown(reader, handle);
            default: return MapStatus(Ioctl(handle, IOCTL_SMARTCARD_EJECT, nullptr, 0, nullptr, 0, nullptr), true);
        }
    });
    // A reader that has gone (or a service that stopped) takes no disposition; the connection leaves all the same.
    if (!ran)
        leave();
    // The connection is gone whatever the card made of its disposition.
    return erased ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                  LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if ((pcchReaderLen != nullptr && *pcchReaderLen == SCARD_AUTOALLOCATE) ||
        (pcbAtrLen != nullptr && *pcbAtrLen == SCARD_AUTOALLOCATE))
        return SCARD_E_UNSUPPORTED_FEATURE;
    std::u16string names;
    std::vector<uint8_t> atr;
    DWORD state = SCARD_UNKNOWN;
    DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const LONG check = CheckCardLocked(State(), hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        const Reader& reader = *card.reader;
        names = reader.name;
        names += u'\0';
        names += u'\0';
        if (!reader.present)
            state = SCARD_ABSENT;
        else if (!reader.powered)
            state = SCARD_SWALLOWED;
        else
            state = reader.protocol != SCARD_PROTOCOL_UNDEFINED ? SCARD_SPECIFIC : SCARD_NEGOTIABLE;
        protocol = card.share == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : reader.protocol;
        atr = reader.atr;
    }
    if (pcchReaderLen != nullptr)
    {
        const LONG copied = CopyOut(names.data(), DWORD(names.size()), mszReaderNames, pcchReaderLen);
        if (copied != SCARD_S_SUCCESS)
            return copied;
    }
    if (pdwState != nullptr)
        *pdwState = state;
    if (pdwProtocol != nullptr)
        *pdwProtocol = protocol;
    if (pcbAtrLen != nullptr)
        return CopyOut(atr.data(), DWORD(atr.size()), pbAtr, pcbAtrLen);
    return SCARD_S_SUCCESS;
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (pcbAttrLen == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (*pcbAttrLen == SCARD_AUTOALLOCATE)
        return SCARD_E_UNSUPPORTED_FEATURE;
    if (dwAttrId == SCARD_ATTR_ATR_STRING)
    {
        std::vector<uint8_t> atr;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            const LONG check = CheckCardLocked(State(), hCard);
            if (check != SCARD_S_SUCCESS)
                return check;
            atr = card.reader->atr;
        }
        if (!atr.empty())
            return CopyOut(atr.data(), DWORD(atr.size()), pbAttr, pcbAttrLen);
    }
    return OnReader(card.reader, [&](HANDLE handle) -> LONG {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        // Room for any attribute, whatever the caller's buffer: a short one is then told the length it needs.
        std::vector<uint8_t> value(kAttributeMaximum);
        ULONG tag = dwAttrId;
        DWORD length = 0;
        const NTSTATUS status =
            Ioctl(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, &tag, sizeof tag, value.data(), DWORD(value.size()), &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, card.share != SCARD_SHARE_DIRECT);
        return CopyOut(value.data(), length, pbAttr, pcbAttrLen);
    });
}

LONG SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   LPSCARD_IO_REQUEST pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (pioSendPci == nullptr || pbSendBuffer == nullptr || pbRecvBuffer == nullptr || pcbRecvLength == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    if (pioSendPci->cbPciLength < kHeaderLength)
        return SCARD_E_PCI_TOO_SMALL;
    // Sizes in size_t: the header and a length near the top of a DWORD must not wrap to a small buffer.
    const size_t inputSize = size_t(kHeaderLength) + cbSendLength;
    const size_t outputSize = size_t(kHeaderLength) + *pcbRecvLength;
    if (cbSendLength > kMaxSendLength || outputSize > size_t(0xFFFFFFFFu))
        return SCARD_E_INVALID_PARAMETER;
    // No answer needs more room than that, whatever the caller's buffer.
    const size_t outputRoom = std::min(outputSize, size_t(kHeaderLength) + kMaxAnswerLength);
    return OnReader(card.reader, [&](HANDLE handle) -> LONG {
        DWORD protocol = SCARD_PROTOCOL_UNDEFINED;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            const LONG check = CheckCardLocked(State(), hCard);
            if (check != SCARD_S_SUCCESS)
                return check;
            protocol = card.reader->protocol;
        }
        if (protocol == SCARD_PROTOCOL_UNDEFINED || (pioSendPci->dwProtocol & protocol) == 0)
            return SCARD_E_PROTO_MISMATCH;
        const SCARD_IO_REQUEST header = {protocol, kHeaderLength};
        std::vector<uint8_t> input(inputSize);
        std::memcpy(input.data(), &header, kHeaderLength);
        if (cbSendLength != 0)
            std::memcpy(input.data() + kHeaderLength, pbSendBuffer, cbSendLength);
        std::vector<uint8_t> output(outputRoom);
        DWORD length = 0;
        const NTSTATUS status = Ioctl(handle, IOCTL_SMARTCARD_TRANSMIT, input.data(), DWORD(input.size()),
                                      output.data(), DWORD(output.size()), &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, true);
        if (length < kHeaderLength)
            return SCARD_F_COMM_ERROR;
        const DWORD answer = length - kHeaderLength;
        if (answer > *pcbRecvLength || size_t(length) > output.size())
            return SCARD_F_COMM_ERROR;
        if (answer != 0)
            std::memcpy(pbRecvBuffer, output.data() + kHeaderLength, answer);
        *pcbRecvLength = answer;
        if (pioRecvPci != nullptr)
            std::memcpy(pioRecvPci, output.data(), kHeaderLength);
        return SCARD_S_SUCCESS;
    });
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize, LPVOID lpOutBuffer,
                  DWORD cbOutBufferSize, LPDWORD lpBytesReturned)
{
    Card card;
    if (!FindCard(hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    if (lpBytesReturned == nullptr)
        return SCARD_E_INVALID_PARAMETER;
    *lpBytesReturned = 0;
    // The service's own card tracking holds the reader's one tracking slot: an application's request would take it.
    if (dwControlCode == IOCTL_SMARTCARD_IS_PRESENT || dwControlCode == IOCTL_SMARTCARD_IS_ABSENT)
        return SCARD_E_INVALID_PARAMETER;
    return OnReader(card.reader, [&](HANDLE handle) -> LONG {
        const LONG check = CheckCard(hCard);
        if (check != SCARD_S_SUCCESS)
            return check;
        DWORD length = 0;
        const NTSTATUS status = Ioctl(handle, dwControlCode, lpInBuffer, lpInBuffer != nullptr ? cbInBufferSize : 0,
                                      lpOutBuffer, lpOutBuffer != nullptr ? cbOutBufferSize : 0, &length);
        if (!NT_SUCCESS(status))
            return MapStatus(status, card.share != SCARD_SHARE_DIRECT);
        *lpBytesReturned = length;
        return SCARD_S_SUCCESS;
    });
}

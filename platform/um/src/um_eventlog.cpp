// The event log: sources opened by name, events kept by the machine in the order they were reported.
#include "um_internal.h"

#include "um/eventlog_host.h"

#include "machine/registry.h"

#include <map>
#include <mutex>

namespace
{

// Values of their own: an event-source handle is no object handle (CloseHandle refuses it, as on Windows).
constexpr uintptr_t kFirstSourceHandle = 0x60000000;
constexpr DWORD kRpcServerUnavailable = 1722;
constexpr std::u16string_view kEventLogKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\EventLog";

struct EventLogState
{
    machine::HostMutex lock;
    uint64_t bootSerial = 0;
    std::map<uintptr_t, std::string> sources;
    uintptr_t next = kFirstSourceHandle;
    std::vector<HostEvent> events;
};

EventLogState& State()
{
    static EventLogState state;
    return state;
}

// Called with the lock held: a new machine starts with an empty log and no open source.
EventLogState& Current()
{
    EventLogState& state = State();
    if (state.bootSerial != machine::BootSerial())
    {
        state.sources.clear();
        state.events.clear();
        state.bootSerial = machine::BootSerial();
    }
    return state;
}

// The log a source is registered under; unregistered sources write to the Application log.
std::string LogOfSource(const std::string& source)
{
    machine::Registry& registry = machine::TheRegistry();
    for (const std::u16string& log : registry.SubkeyNames(kEventLogKey))
        if (registry.KeyExists(std::u16string(kEventLogKey) + u'\\' + log + u'\\' + um::AnsiToWide(source)))
            return um::WideToAnsi(log);
    return "Application";
}

bool IsKnownType(WORD type)
{
    switch (type)
    {
        case EVENTLOG_SUCCESS:
        case EVENTLOG_ERROR_TYPE:
        case EVENTLOG_WARNING_TYPE:
        case EVENTLOG_INFORMATION_TYPE:
        case EVENTLOG_AUDIT_SUCCESS:
        case EVENTLOG_AUDIT_FAILURE: return true;
        default: return false;
    }
}

} // namespace

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    if (lpUNCServerName != nullptr && lpUNCServerName[0] != 0)
    {
        SetLastError(kRpcServerUnavailable);
        return nullptr;
    }
    if (lpSourceName == nullptr || lpSourceName[0] == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    EventLogState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Current();
    const uintptr_t handle = state.next;
    state.next += 4;
    state.sources[handle] = lpSourceName;
    return reinterpret_cast<HANDLE>(handle);
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData)
{
    if (!IsKnownType(wType) || (wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr))
        return um::Fail(ERROR_INVALID_PARAMETER);
    for (WORD i = 0; i < wNumStrings; ++i)
        if (lpStrings[i] == nullptr)
            return um::Fail(ERROR_INVALID_PARAMETER);
    std::string source;
    {
        EventLogState& state = State();
        std::lock_guard<machine::HostMutex> guard(state.lock);
        auto it = Current().sources.find(reinterpret_cast<uintptr_t>(hEventLog));
        if (it == state.sources.end())
            return um::Fail(ERROR_INVALID_HANDLE);
        source = it->second;
    }
    HostEvent event;
    event.log = LogOfSource(source);
    event.source = source;
    event.type = wType;
    event.category = wCategory;
    event.eventId = dwEventID;
    for (WORD i = 0; i < wNumStrings; ++i)
        event.strings.emplace_back(lpStrings[i]);
    const auto* raw = static_cast<const uint8_t*>(lpRawData);
    event.data.assign(raw, raw + dwDataSize);
    event.systemTime = machine::SystemTime();
    event.processId = machine::ProcessId(machine::CurrentProcess());
    EventLogState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Current().events.push_back(std::move(event));
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE hEventLog)
{
    EventLogState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    if (Current().sources.erase(reinterpret_cast<uintptr_t>(hEventLog)) != 1)
        return um::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

std::vector<HostEvent> EventLogHostEvents()
{
    EventLogState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return Current().events;
}

void EventLogHostClear()
{
    EventLogState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    Current().events.clear();
}

size_t EventLogHostOpenSourceCount()
{
    EventLogState& state = State();
    std::lock_guard<machine::HostMutex> guard(state.lock);
    return Current().sources.size();
}

/*
 * Writes trace events to the Application log through one path: the Log functions build the
 * insertion strings and hand them to Report, which opens and closes the event source around a
 * single event. Report first asks IsEventSourceRegistered, whose answer is kept in an atomic for
 * the process, so without a registered source nothing is opened or written.
 */
#include "installer/event_log.h"

#include "installer/installer_settings.h"
#include "installer/util_registry.h"

#include "windows.h"

#include <atomic>

namespace Util
{

namespace
{

constexpr const char* kEventSourceKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr const char* kMessageFileValue = "EventMessageFile";

enum Registration : int
{
    kNotTested = 0,
    kRegistered = 1,
    kNotRegistered = 2,
};

// Written once per process; two first callers at the same moment both read the registry and find the same answer.
std::atomic<int> g_registration{kNotTested};

int Report(DWORD eventId, WORD count, const char* const* strings)
{
    // RegisterEventSource also accepts a name that is not registered and would log events without
    // a message text, so the check comes first.
    if (!IsEventSourceRegistered())
        return 0;
    HANDLE source = RegisterEventSourceA(nullptr, kEventSourceName);
    if (source == nullptr)
        return 0;
    // The call reads `count` pointers, so `count` must match the caller's array: 1 for a step, 2
    // for a name and its value.
    const BOOL written = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, count, 0,
                                      const_cast<LPCSTR*>(strings), nullptr);
    DeregisterEventSource(source);
    return written ? 1 : 0;
}

} // namespace

bool IsEventSourceRegistered()
{
    int state = g_registration.load();
    if (state == kNotTested)
    {
        const bool registered =
            !ReadRegString(std::string(kEventSourceKeyPrefix) + kEventSourceName, kMessageFileValue).empty();
        state = registered ? kRegistered : kNotRegistered;
        g_registration.store(state);
    }
    return state == kRegistered;
}

int Log(const std::string& text)
{
    const char* strings[] = {text.c_str()};
    return Report(kStepEventId, 1, strings);
}

int LogValue(const std::string& name, const std::string& value)
{
    const char* strings[] = {name.c_str(), value.c_str()};
    return Report(kValueEventId, 2, strings);
}

int LogBool(const std::string& name, int32_t value)
{
    return LogValue(name, value == 1 ? "TRUE" : "FALSE");
}

int LogInt(const std::string& name, int32_t value)
{
    return LogValue(name, std::to_string(value));
}

int LogList(const std::string& name, const std::vector<std::string>& values)
{
    int result = 1;
    for (const std::string& value : values)
        result = LogValue(name, value);
    return result;
}

void ForgetEventSourceRegistration()
{
    // The next call of IsEventSourceRegistered reads the registry again.
    g_registration.store(kNotTested);
}

} // namespace Util

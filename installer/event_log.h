// Tracing of the co-installer's steps as informational events of the Application log, under the co-installer's
// own event source, and only when that source is registered on the machine: otherwise tracing costs one registry
// read per process and nothing else. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Util
{

// The events' identifiers in the source's message file.
constexpr uint32_t kStepEventId = 0x4F010001;  // one insertion string: the step
constexpr uint32_t kValueEventId = 0x4F010002; // two insertion strings: name, value

// Whether the source is registered (its "EventMessageFile" value is not empty). The registry is read on the first
// call only; every later call in the process gives the same answer.
bool IsEventSourceRegistered();

// Each writes one event and returns nonzero when it was written, 0 otherwise (source not registered, or the event
// log refused it). No handle stays open between events.
int Log(const std::string& text);
int LogValue(const std::string& name, const std::string& value);
// "TRUE" for 1, "FALSE" for any other value.
int LogBool(const std::string& name, int32_t value);
int LogInt(const std::string& name, int32_t value);
// One value event per element, in order, all under the same name; the result of the last one, 1 for an empty list.
int LogList(const std::string& name, const std::vector<std::string>& values);

// Forgets the registration answer, as a fresh load of the co-installer would (for tests that start a new machine).
void ForgetEventSourceRegistration();

} // namespace Util

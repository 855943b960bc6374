// Host-side view of the event log, for tests and the command-line host; applications never call it. The machine
// keeps every event reported since it booted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HostEvent
{
    std::string log; // "Application", or the log the source is registered under
    std::string source;
    uint16_t type;
    uint16_t category;
    uint32_t eventId;
    std::vector<std::string> strings;
    std::vector<uint8_t> data;
    int64_t systemTime; // 100 ns units since 1601
    uint32_t processId;
};

std::vector<HostEvent> EventLogHostEvents();
void EventLogHostClear();
// Event sources open now, for leak checks.
size_t EventLogHostOpenSourceCount();

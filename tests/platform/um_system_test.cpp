// The tick count, the system language and its locale data, and the event log as applications write to it.
#include "host_test.h"

#include "windows.h"

#include "um/eventlog_host.h"

#include "machine/os_config.h"

#include <string>

namespace
{

using SystemInfoTest = HostTest;

TEST_F(SystemInfoTest, TheTickCountFollowsTheVirtualClock)
{
    const ULONGLONG before = GetTickCount64();
    Sleep(30000);
    EXPECT_EQ(GetTickCount64() - before, 30000u);
    EXPECT_EQ(GetTickCount(), DWORD(GetTickCount64()));
}

TEST_F(SystemInfoTest, TheSystemLanguageNamesItsIsoCodeInAFourByteBuffer)
{
    char name[4] = {};
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
    EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, name, 4), 3);
    EXPECT_STREQ(name, "en");
    machine::SetSystemDefaultLanguage(0x0411);
    EXPECT_EQ(GetLocaleInfoA(MAKELCID(GetSystemDefaultLangID(), SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 4), 3);
    EXPECT_STREQ(name, "ja");
    EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, nullptr, 0), 3);
    EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, name, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, 0x7777, name, 4), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FLAGS));
    machine::SetSystemDefaultLanguage(0x0477); // a language the host has no data for
    EXPECT_EQ(GetLocaleInfoA(MAKELCID(GetSystemDefaultLangID(), SORT_DEFAULT), LOCALE_SISO639LANGNAME, name, 4), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

using EventLogTest = HostTest;

TEST_F(EventLogTest, EventsAreKeptWithTheirSourceStringsAndLog)
{
    HANDLE source = RegisterEventSourceA(nullptr, "Example Source");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {"name", "value"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 3, 0x4F010002, nullptr, 2, 0, strings, nullptr));
    EXPECT_FALSE(ReportEventA(source, 0x40, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_FALSE(CloseHandle(source)); // an event-source handle is no object handle
    EXPECT_EQ(EventLogHostOpenSourceCount(), 1u);
    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_EQ(RegisterEventSourceA("\\\\elsewhere", "Example Source"), nullptr);
    EXPECT_EQ(EventLogHostOpenSourceCount(), 0u);

    const std::vector<HostEvent> events = EventLogHostEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].log, "Application");
    EXPECT_EQ(events[0].source, "Example Source");
    EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(events[0].category, 3);
    EXPECT_EQ(events[0].eventId, 0x4F010002u);
    EXPECT_EQ(events[0].strings, (std::vector<std::string>{"name", "value"}));
    EXPECT_EQ(events[0].processId, GetCurrentProcessId());
    EventLogHostClear();
    EXPECT_TRUE(EventLogHostEvents().empty());
}

} // namespace

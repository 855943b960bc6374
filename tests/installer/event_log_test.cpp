// The co-installer's tracing: one event per call when its source is registered, none otherwise, and the registry
// read once per process.
#include "installer/event_log.h"

#include "host_test.h"
#include "installer/installer_settings.h"

#include "um/eventlog_host.h"

#include "machine/registry.h"

#include <string>
#include <vector>

namespace
{

// The EventMessageFile value under this key decides whether the source counts as registered.
const std::u16string kSourceKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\EventLog\\Application\\Qantor Co-Installer";

class EventLogTracingTest : public HostTest
{
  protected:
    // The answer is kept for the whole process, so without this a test would inherit what an
    // earlier one had found in the registry.
    EventLogTracingTest() { Util::ForgetEventSourceRegistration(); }

    // Has to run before the first question about the registration in a test, since that question
    // fixes the answer.
    static void RegisterSource(const std::u16string& messageFile = u"C:\\Windows\\System32\\marlokinst.dll")
    {
        machine::Registry& registry = machine::TheRegistry();
        ASSERT_TRUE(registry.CreateKey(kSourceKey));
        registry.SetString(kSourceKey, u"EventMessageFile", messageFile, machine::kRegExpandSz);
    }

    // The parts of an event that differ between calls. The defaulted comparison allows whole lists
    // to be compared at once.
    struct Line
    {
        uint32_t id;
        std::vector<std::string> strings;
        bool operator==(const Line&) const = default;
    };

    // Collects the events in the order they were written and, on the way, checks the fields that
    // are the same for all of them.
    static std::vector<Line> Lines()
    {
        std::vector<Line> lines;
        for (const HostEvent& event : EventLogHostEvents())
        {
            EXPECT_EQ(event.log, "Application");
            EXPECT_EQ(event.source, Util::kEventSourceName);
            EXPECT_EQ(event.type, 4); // EVENTLOG_INFORMATION_TYPE
            EXPECT_EQ(event.category, 0);
            EXPECT_TRUE(event.data.empty());
            lines.push_back({event.eventId, event.strings});
        }
        return lines;
    }
};

TEST_F(EventLogTracingTest, EachCallWritesItsEventWhenTheSourceIsRegistered)
{
    RegisterSource();
    EXPECT_TRUE(Util::IsEventSourceRegistered());
    EXPECT_NE(Util::Log("Call download.init() at Util::Download()."), 0);
    EXPECT_NE(Util::LogValue("pUrl", "http://server/url_list.txt"), 0);
    // Just the value 1 is traced as TRUE; the 2 in the next call gives FALSE, unlike the usual
    // rule that any nonzero value is true.
    EXPECT_NE(Util::LogBool("bIsURL", 1), 0);
    EXPECT_NE(Util::LogBool("bIsURL", 2), 0);
    EXPECT_NE(Util::LogBool("bIsURL", 0), 0);
    EXPECT_NE(Util::LogInt("e", -1), 0);
    EXPECT_NE(Util::LogInt("iIntDev", 2147483647), 0);
    EXPECT_NE(Util::LogList("InsApps", {"driver", "tool"}), 0);
    // An empty list has nothing to write and still returns 1, so a zero result keeps its meaning
    // of not traced.
    EXPECT_EQ(Util::LogList("InsApps", {}), 1);
    const std::vector<Line> expected = {
        {Util::kStepEventId, {"Call download.init() at Util::Download()."}},
        {Util::kValueEventId, {"pUrl", "http://server/url_list.txt"}},
        {Util::kValueEventId, {"bIsURL", "TRUE"}},
        {Util::kValueEventId, {"bIsURL", "FALSE"}},
        {Util::kValueEventId, {"bIsURL", "FALSE"}},
        {Util::kValueEventId, {"e", "-1"}},
        {Util::kValueEventId, {"iIntDev", "2147483647"}},
        {Util::kValueEventId, {"InsApps", "driver"}},
        {Util::kValueEventId, {"InsApps", "tool"}},
    };
    // Comparing the complete list also catches surplus events: the two-item list gives two lines
    // and the empty one none.
    EXPECT_EQ(Lines(), expected);
    // Every event source handle opened for a call has been closed again.
    EXPECT_EQ(EventLogHostOpenSourceCount(), 0u);
}

TEST_F(EventLogTracingTest, AnUnregisteredSourceWritesNothingAndIsReadOncePerProcess)
{
    // This first question stores the answer "no" for the rest of the test.
    EXPECT_FALSE(Util::IsEventSourceRegistered());
    EXPECT_EQ(Util::Log("step"), 0);
    EXPECT_EQ(Util::LogValue("name", "value"), 0);
    EXPECT_EQ(Util::LogList("list", {"a"}), 0);
    // Registered later in the same process: the first answer stands, so the registry was not read again.
    RegisterSource();
    EXPECT_FALSE(Util::IsEventSourceRegistered());
    EXPECT_EQ(Util::Log("step"), 0);
    EXPECT_TRUE(EventLogHostEvents().empty());
}

TEST_F(EventLogTracingTest, AnEmptyMessageFileIsNoRegistration)
{
    // The key and the value both exist here, so the refusal comes from the empty text.
    RegisterSource(u"");
    EXPECT_FALSE(Util::IsEventSourceRegistered());
    EXPECT_EQ(Util::Log("step"), 0);
    EXPECT_TRUE(EventLogHostEvents().empty());
}

TEST_F(EventLogTracingTest, TheRegistrationIsReadOnceWhenItSaysYesToo)
{
    RegisterSource();
    EXPECT_TRUE(Util::IsEventSourceRegistered());
    // With the key gone, a fresh look at the registry would answer no. The event written below
    // shows that the stored yes is used.
    ASSERT_TRUE(machine::TheRegistry().DeleteKeyTree(kSourceKey));
    EXPECT_NE(Util::Log("still traced"), 0);
    EXPECT_EQ(Lines(), (std::vector<Line>{{Util::kStepEventId, {"still traced"}}}));
}

} // namespace

// Run-time library: lists, interlocked operations, counted strings, bounded formatting, version checks and time
// conversion, each against the results Windows code relies on.
#include "km/interlocked.h"
#include "km/list.h"
#include "km/ntstrsafe.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/time.h"
#include "km/version.h"

#include "machine/os_config.h"
#include "machine/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// ---------------------------------------------------------------------------------------------------------------
// Lists

struct Record
{
    // link sits behind id, so a LIST_ENTRY pointer is not a Record pointer. CONTAINING_RECORD
    // subtracts the offset of link to get back to the record.
    int id;
    LIST_ENTRY link;
};

// The ids along Flink, after checking that every Blink mirrors the Flink before it.
std::vector<int> Ids(PLIST_ENTRY head)
{
    // The walk stops when it meets head again, so it needs a closed ring. A broken Blink is
    // reported with EXPECT, which lets the remaining ids still be collected for the caller's
    // comparison.
    std::vector<int> ids;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
    {
        EXPECT_EQ(e->Flink->Blink, e);
        ids.push_back(CONTAINING_RECORD(e, Record, link)->id);
    }
    // The loop checks the Blink of each entry's successor, which leaves out the first entry. This
    // line covers that link, and on an empty list it checks that head points back to itself.
    EXPECT_EQ(head->Flink->Blink, head);
    return ids;
}

TEST(ListTest, InsertsAndRemovesAtBothEnds)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));

    Record r[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    // Starting in the middle makes both insert directions matter: 2 and 3 go to the tail, 1 to the
    // head, 4 to the tail, giving 1, 2, 3, 4.
    InsertTailList(&head, &r[1].link);
    InsertTailList(&head, &r[2].link);
    InsertHeadList(&head, &r[0].link);
    InsertTailList(&head, &r[3].link);
    EXPECT_EQ(Ids(&head), (std::vector<int>{1, 2, 3, 4}));

    EXPECT_EQ(RemoveHeadList(&head), &r[0].link);
    EXPECT_EQ(RemoveTailList(&head), &r[3].link);
    EXPECT_EQ(Ids(&head), (std::vector<int>{2, 3}));

    // The return value tells whether the list is empty afterwards. Taking out 2 still leaves 3, so
    // it is false here and true for the next removal.
    EXPECT_FALSE(RemoveEntryList(&r[1].link));
    EXPECT_TRUE(RemoveEntryList(&r[2].link)) << "removing the last entry reports the list empty";
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(RemoveHeadList(&head), &head) << "an empty list yields its head";
}

TEST(ListTest, AppendTailListSplicesAHeadlessRing)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    Record r[5] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
    InsertTailList(&head, &r[0].link);
    InsertTailList(&head, &r[1].link);

    // A ring of three entries with no head: 3 -> 4 -> 5 -> 3.
    InitializeListHead(&r[2].link);
    // The third record plays the head while the ring is built: a tail insert places the new entry
    // just before it, so 4 and then 5 end up between it and the wrap-around.
    InsertTailList(&r[2].link, &r[3].link);
    InsertTailList(&r[2].link, &r[4].link);

    // AppendTailList takes an entry that is itself part of the data. Passing a real list head here
    // would splice that head in as if it were a record.
    AppendTailList(&head, &r[2].link);
    EXPECT_EQ(Ids(&head), (std::vector<int>{1, 2, 3, 4, 5}));
    // The new tail is the entry that was behind the ring's first one, so head.Blink must name
    // record 5 and not record 3, which was passed in.
    EXPECT_EQ(head.Blink, &r[4].link);
}

TEST(ListTest, SingleListIsLastInFirstOut)
{
    SINGLE_LIST_ENTRY head{nullptr};
    SINGLE_LIST_ENTRY a, b;
    EXPECT_EQ(PopEntryList(&head), nullptr);
    PushEntryList(&head, &a);
    PushEntryList(&head, &b);
    EXPECT_EQ(PopEntryList(&head), &b);
    EXPECT_EQ(PopEntryList(&head), &a);
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

struct ListCorruption
{
    // Also used as the test name suffix by the generator at the end of the instantiation, so it
    // must be unique and made of characters GoogleTest accepts in a name.
    const char* name;
    // Builds a list of three records, damages it the way a driver bug would, and performs the operation that must
    // stop the machine.
    std::function<void(LIST_ENTRY& head, Record (&r)[3])> damage;
};

class ListCorruptionTest : public testing::TestWithParam<ListCorruption>
{
};

TEST_P(ListCorruptionTest, StopsTheMachine)
{
    // The threadsafe style starts the test binary afresh for the death check instead of carrying
    // on from a plain fork, which matters in a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Building the list in a lambda keeps the commas of the brace initializers out of the
    // EXPECT_DEATH macro, where the preprocessor would take them for argument separators. It also
    // gives each damage function an intact list of 1, 2, 3.
    auto damageList = [] {
        LIST_ENTRY head;
        InitializeListHead(&head);
        Record r[3] = {{1, {}}, {2, {}}, {3, {}}};
        for (Record& record : r)
            InsertTailList(&head, &record.link);
        GetParam().damage(head, r);
    };
    // Passes when the child process dies and its error output matches the stop code's name. A
    // damage function that returns normally fails the test.
    EXPECT_DEATH(damageList(), "KERNEL_SECURITY_CHECK_FAILURE");
}

INSTANTIATE_TEST_SUITE_P(
    Rtl, ListCorruptionTest,
    testing::Values(ListCorruption{"EntryRemovedTwice",
                                   [](LIST_ENTRY&, Record (&r)[3]) {
                                       // The first removal is legal and joins r[0] to r[2]. After
                                       // that neither neighbour points to r[1], which is the
                                       // mismatch the second removal has to notice.
                                       RemoveEntryList(&r[1].link);
                                       RemoveEntryList(&r[1].link);
                                   }},
                    ListCorruption{"NeighbourOverwritten",
                                   [](LIST_ENTRY&, Record (&r)[3]) {
                                       // Just one side is damaged: r[0].Flink still names r[1],
                                       // but r[2].Blink does not. Checking a single neighbour, the
                                       // wrong one, would miss this.
                                       r[2].link.Blink = &r[0].link; // r[1] unlinked behind the list's back
                                       RemoveEntryList(&r[1].link);
                                   }},
                    ListCorruption{"HeadEntryStale",
                                   [](LIST_ENTRY& head, Record (&r)[3]) {
                                       // The first entry's Blink should be the head.
                                       // RemoveHeadList has to compare it before unlinking, since
                                       // r[0] is still correctly linked to r[1].
                                       r[0].link.Blink = &r[2].link;
                                       RemoveHeadList(&head);
                                   }},
                    ListCorruption{"TailEntryStale",
                                   [](LIST_ENTRY& head, Record (&r)[3]) {
                                       // Mirror image of the previous case: the last entry's Flink
                                       // should be the head but names r[0].
                                       r[2].link.Flink = &r[0].link;
                                       RemoveTailList(&head);
                                   }},
                    ListCorruption{"InsertAfterDamagedTail",
                                   [](LIST_ENTRY& head, Record (&r)[3]) {
                                       static Record extra{4, {}}; // outlives the list it is inserted into
                                       // head.Blink still leads to r[2], whose Flink no longer
                                       // returns to the head. The insert must check the old tail
                                       // before it links the new entry behind it.
                                       r[2].link.Flink = &r[1].link;
                                       InsertTailList(&head, &extra.link);
                                   }}),
    [](const testing::TestParamInfo<ListCorruption>& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Interlocked

TEST(InterlockedTest, ReturnValuesFollowWindows)
{
    // One variable runs through the whole sequence, so each expectation also proves what the call
    // before it stored. Increment, decrement and add return the new value; the exchange family, or
    // and and return the old one.
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6) << "new value";
    EXPECT_EQ(InterlockedDecrement(&v), 5) << "new value";
    // Returns 5 but leaves 15, which is why adding 1 on the next line gives 16.
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 5) << "old value";
    EXPECT_EQ(InterlockedAdd(&v, 1), 16) << "new value";
    EXPECT_EQ(InterlockedExchange(&v, 0x0F), 16) << "old value";
    // 0x0F | 0x30 stores 0x3F, which the next call returns as its old value before masking: 0x3F &
    // 0x3C is 0x3C.
    EXPECT_EQ(InterlockedOr(&v, 0x30), 0x0F) << "old value";
    EXPECT_EQ(InterlockedAnd(&v, 0x3C), 0x3F) << "old value";
    EXPECT_EQ(v, 0x3C);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 0x3C), 0x3C) << "matched: old value, exchanged";
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedCompareExchange(&v, 2, 7), 1) << "no match: current value, unchanged";
    EXPECT_EQ(v, 1);

    // MAXLONG is 0x7FFFFFFF, so one more gives 0x80000000, the most negative LONG. An ordinary
    // signed addition would be undefined behaviour in C++.
    LONG volatile wrap = MAXLONG;
    EXPECT_EQ(InterlockedIncrement(&wrap), LONG(0x80000000u)) << "wraps like the processor";

    // The low 32 bits start full, so the increment has to carry into the upper half and the
    // decrement has to borrow back. A 32-bit operation would yield 0 instead of 0x100000000.
    LONG64 volatile w = 0xFFFFFFFFll;
    EXPECT_EQ(InterlockedIncrement64(&w), 0x100000000ll);
    EXPECT_EQ(InterlockedDecrement64(&w), 0xFFFFFFFFll);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 1), 0xFFFFFFFFll);
    EXPECT_EQ(InterlockedExchange64(&w, 0x123456789ll), 0x100000000ll);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 7, 0x123456789ll), 0x123456789ll);
    // The comparand is the value before the last exchange, so nothing matches and the stored 7 is
    // returned and kept. The or then makes it 0x100000007, and the mask leaves 0x100000001.
    EXPECT_EQ(InterlockedCompareExchange64(&w, 8, 0x123456789ll), 7);
    EXPECT_EQ(InterlockedOr64(&w, 0x100000000ll), 7);
    EXPECT_EQ(InterlockedAnd64(&w, 0x100000001ll), 0x100000007ll);
    EXPECT_EQ(w, 0x100000001ll);

    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    // p already holds &b, so comparing with &a must leave it alone. The next call uses the right
    // comparand and stores null.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &a), &b) << "no match";
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, nullptr, &b), &b);
    EXPECT_EQ(p, nullptr);
}

TEST(InterlockedTest, ConcurrentUpdatesAreNotLost)
{
    // 8 threads of 20000 rounds must end at exactly 160000 increments and a sum of 480000. A
    // single lost update makes the total fall short.
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    LONG volatile count = 0;
    LONG64 volatile sum = 0;
    LONG volatile claims = 0;
    PVOID volatile owner = nullptr;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i)
            {
                InterlockedIncrement(&count);
                InterlockedExchangeAdd64(&sum, 3);
                // Claim and release a slot; only the thread that saw it empty may count the claim.
                PVOID self = reinterpret_cast<PVOID>(uintptr_t(t + 1));
                // Ids start at 1, so self is never null and cannot be mistaken for the empty slot.
                // A thread that finds the slot taken simply moves on to its next round.
                if (InterlockedCompareExchangePointer(&owner, self, nullptr) == nullptr)
                {
                    InterlockedIncrement(&claims);
                    // While the slot is held, the other threads' compare with null fails, so the
                    // value swapped out must still be this thread's own id.
                    EXPECT_EQ(InterlockedExchangePointer(&owner, nullptr), self);
                }
            }
        });
    // The totals may be read only after all threads are joined. The lambdas also hold references
    // to these locals, so the threads must not outlive the function.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(count, kThreads * kRounds);
    EXPECT_EQ(sum, 3ll * kThreads * kRounds);
    // How many claims succeed depends on scheduling, so no exact number can be expected. At least
    // one is certain, because owner starts out null.
    EXPECT_GT(claims, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Memory

TEST(RtlMemoryTest, CompareCountsEqualLeadingBytes)
{
    // The arrays differ at index 3 and agree again at index 4. The result is 3, since counting
    // stops at the first difference and the later match adds nothing.
    const UCHAR a[] = {1, 2, 3, 4, 5};
    const UCHAR b[] = {1, 2, 3, 9, 5};
    EXPECT_EQ(RtlCompareMemory(a, b, sizeof(a)), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, sizeof(a)), sizeof(a));
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
    EXPECT_FALSE(RtlEqualMemory(a, b, sizeof(a)));
    EXPECT_TRUE(RtlEqualMemory(a, b, 3));
}

TEST(RtlMemoryTest, MoveHandlesOverlap)
{
    UCHAR buffer[] = {1, 2, 3, 4, 5, 6};
    // Source and destination share bytes 2 and 3. A naive forward copy would read bytes it had
    // already overwritten and give 1, 2, 1, 2, 1, 2.
    RtlMoveMemory(buffer + 2, buffer, 4);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 6), (std::vector<UCHAR>{1, 2, 1, 2, 3, 4}));
    // The length comes before the fill value, the reverse of memset. Bytes 0 to 2 become 0xEE, 3
    // and 4 become zero, and the 4 at the end shows that neither call went too far.
    RtlFillMemory(buffer, 3, 0xEE);
    RtlZeroMemory(buffer + 3, 2);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 6), (std::vector<UCHAR>{0xEE, 0xEE, 0xEE, 0, 0, 4}));
}

// ---------------------------------------------------------------------------------------------------------------
// Counted strings

constexpr UNICODE_STRING kConstantName = RTL_CONSTANT_STRING(u"Reader");
// Lengths are in bytes: six characters make 12, and MaximumLength adds two for the NUL. Being a
// static_assert, this also proves that the macro works in a constant expression.
static_assert(kConstantName.Length == 12 && kConstantName.MaximumLength == 14);
constexpr ANSI_STRING kConstantAnsi = RTL_CONSTANT_STRING("Reader");
static_assert(kConstantAnsi.Length == 6 && kConstantAnsi.MaximumLength == 7);

std::u16string Text(const UNICODE_STRING& s)
{
    // Uses Length, not a NUL, because several tests fill a buffer to its last character. Length is
    // in bytes, hence the division.
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

TEST(RtlStringTest, InitCountsBytesWithoutTheNul)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"abc");
    EXPECT_EQ(s.Length, 6);
    EXPECT_EQ(s.MaximumLength, 8);
    // A null source is valid and must clear all three fields, not just the lengths left over from
    // "abc".
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);

    // 40000 characters take 80000 bytes, more than a 16-bit length can hold. Plain truncation
    // would give 14464. The expected 0xFFFC is 32766 whole characters, with room for a NUL within
    // 0xFFFE.
    std::u16string huge(40000, u'x');
    RtlInitUnicodeString(&s, huge.c_str());
    EXPECT_EQ(s.Length, 0xFFFC) << "cut to what a UNICODE_STRING can describe";
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
}

TEST(RtlStringTest, CopyAndAppendRespectMaximumLength)
{
    WCHAR buffer[6];
    // The marker makes each write visible, including the NUL that appears only when there is room.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UNICODE_STRING dest{0, sizeof(buffer), buffer};

    UNICODE_STRING source = RTL_CONSTANT_STRING(u"abcdefgh");
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(Text(dest), u"abcdef") << "cut at MaximumLength, no room for a NUL";

    UNICODE_STRING shortSource = RTL_CONSTANT_STRING(u"ab");
    RtlCopyUnicodeString(&dest, &shortSource);
    EXPECT_EQ(Text(dest), u"ab");
    EXPECT_EQ(buffer[2], 0) << "NUL-terminated when it fits";

    // Marks the slot just behind the coming "abcd" again, so the NUL found there must have been
    // written by this append.
    buffer[4] = u'#';
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(buffer[4], 0) << "appends terminate too when there is room";
    // Four characters plus two fill the 12 bytes exactly. The missing room for a NUL is not an
    // error.
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &shortSource), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), u"abcdab");
    // Unlike the copy above, which cuts its source to fit, an append that does not fit is refused
    // as a whole.
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"x"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &shortSource), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(dest), u"abcdab") << "unchanged after a failed append";

    // A null source is accepted and empties the destination.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
}

struct CompareCase
{
    const char16_t* a;
    const char16_t* b;
    // Passed to all three calls, so one row checks compare, equality and prefix under the same
    // case rule.
    BOOLEAN caseInSensitive = FALSE;
    int sign = 0;        // of RtlCompareUnicodeString(a, b)
    bool prefix = false; // RtlPrefixUnicodeString(a, b)
};

TEST(RtlStringTest, CompareEqualAndPrefix)
{
    // Without folding, character codes decide: 'r' is 0x72 and 'R' is 0x52, so "reader" sorts
    // after "READER". When one string is the start of the other, the shorter sorts first. The two
    // signs in the last row are 0x20 apart, just like a letter pair, so folding by arithmetic
    // alone would wrongly make them equal.
    const CompareCase cases[] = {
        {.a = u"Reader", .b = u"Reader", .prefix = true},
        {.a = u"reader", .b = u"READER", .sign = 1},
        {.a = u"reader", .b = u"READER", .caseInSensitive = TRUE, .prefix = true},
        {.a = u"Read", .b = u"Reader", .sign = -1, .prefix = true},
        {.a = u"Reader", .b = u"Read", .caseInSensitive = TRUE, .sign = 1},
        {.a = u"", .b = u"x", .sign = -1, .prefix = true},
        {.a = u"abc", .b = u"abd", .caseInSensitive = TRUE, .sign = -1},
        // Latin-1 folds
        {.a = u"\u00e9t\u00e9", .b = u"\u00c9T\u00c9", .caseInSensitive = TRUE, .prefix = true},
        // y-diaeresis upcases outside Latin-1
        {.a = u"\u00ff", .b = u"\u0178", .caseInSensitive = TRUE, .prefix = true},
        // division and multiplication signs are not letters
        {.a = u"\u00f7", .b = u"\u00d7", .caseInSensitive = TRUE, .sign = 1},
    };
    for (const CompareCase& c : cases)
    {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.a);
        RtlInitUnicodeString(&b, c.b);
        SCOPED_TRACE(testing::Message() << "case-insensitive " << int(c.caseInSensitive) << " case " << (&c - cases));
        LONG result = RtlCompareUnicodeString(&a, &b, c.caseInSensitive);
        // Reduces the result to -1, 0 or 1, because the sign is what callers may rely on, not the
        // size of the difference.
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInSensitive), c.sign == 0);
        // The first argument is the prefix and the second the string searched. An empty a is
        // therefore a prefix of "x", while "Reader" is not a prefix of "Read".
        EXPECT_EQ(RtlPrefixUnicodeString(&a, &b, c.caseInSensitive), c.prefix);
    }
}

TEST(RtlStringTest, IntegerToStringAndBack)
{
    struct Case
    {
        ULONG value;
        ULONG base;
        const char16_t* text;
    };
    // Base 0 means decimal when formatting and, for text without a prefix, when parsing too. That
    // lets the same base be used in both directions.
    const Case cases[] = {
        {0, 10, u"0"}, {4294967295u, 0, u"4294967295"}, {0xBEEF, 16, u"BEEF"}, {8, 8, u"10"}, {5, 2, u"101"},
    };
    for (const Case& c : cases)
    {
        WCHAR buffer[16];
        UNICODE_STRING s{0, sizeof(buffer), buffer};
        ASSERT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
        EXPECT_EQ(Text(s), c.text);
        ULONG back = 0;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &back), STATUS_SUCCESS);
        EXPECT_EQ(back, c.value) << "base " << c.base;
    }

    WCHAR small[2];
    // Two characters cannot hold "123", which gives the overflow status. "1" would fit, so the
    // next call can fail only because of base 7.
    UNICODE_STRING tooSmall{0, sizeof(small), small};
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &tooSmall), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(RtlIntegerToUnicodeString(1, 7, &tooSmall), STATUS_INVALID_PARAMETER);
}

TEST(RtlStringTest, StringToIntegerParsesLikeWindows)
{
    struct Case
    {
        const char16_t* text;
        ULONG base;
        ULONG value;
    };
    // Base 0 takes the base from a 0x, 0o or 0b prefix. With an explicit base 10, "0x1F" stops at
    // the x and gives 0. Parsing ends at the first character that is not a digit, and text with no
    // digits still succeeds with 0.
    const Case cases[] = {
        {u"  42", 0, 42}, {u"+17", 10, 17}, {u"-1", 10, 0xFFFFFFFFu}, {u"0x1F", 0, 31},
        {u"0o17", 0, 15}, {u"0b101", 0, 5}, {u"ff", 16, 255},         {u"12abc", 10, 12},
        {u"0x1F", 10, 0}, {u"", 0, 0},      {u"xyz", 0, 0},
    };
    for (const Case& c : cases)
    {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, c.text);
        // No row expects 99, so the empty and non-numeric texts prove that a zero is really
        // written.
        ULONG value = 99;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value) << "base " << c.base << " text length " << s.Length;
    }
    // Only the counted characters are read, not up to a NUL.
    UNICODE_STRING counted{2 * sizeof(WCHAR), 8, const_cast<PWSTR>(u"1234")};
    ULONG value = 0;
    // Length covers two of the four characters, so the result is 12 although more digits follow in
    // memory.
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 3, &value), STATUS_INVALID_PARAMETER);
}

class RtlConversionTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        // Injected failures belong to the whole process, so leftovers are dropped before the next
        // test. The count after it covers all tags, so a test in this fixture must free whatever
        // it converts with allocation.
        machine::pool::ClearInjectedFailures();
        EXPECT_EQ(machine::pool::OutstandingCount(), 0u) << machine::pool::Describe();
    }
};

TEST_F(RtlConversionTest, AllocatedConversionsRoundTripThroughPool)
{
    // Allocations made by the conversions are counted under this tag, which lets the test follow
    // its own strings.
    constexpr ULONG kStringTag = machine::pool::TagFromString("Strg");
    ANSI_STRING ansi = RTL_CONSTANT_STRING("Caf\xe9 1");
    UNICODE_STRING wide{};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(wide), u"Caf\u00e9 1");
    // Length is in bytes and leaves out the NUL, so half of it is the index just behind the last
    // character.
    EXPECT_EQ(wide.Buffer[wide.Length / 2], 0) << "allocated strings are NUL-terminated";
    EXPECT_EQ(machine::pool::OutstandingCount(kStringTag), 1u);

    ANSI_STRING back{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "Caf\xe9 1");
    EXPECT_EQ(back.Buffer[back.Length], 0);

    // Freeing also resets the Buffer pointer, so the descriptor can be used again, as the last
    // conversion does with wide.
    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(machine::pool::OutstandingCount(kStringTag), 0u);

    // The failing call must report the shortage and leave nothing allocated, which TearDown
    // confirms.
    machine::pool::FailNextAllocations(1);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_NO_MEMORY);
}

TEST_F(RtlConversionTest, CallerBuffersAreNeverOverrun)
{
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"Ab\u20ac\u00ffz"); // the euro sign has no Latin-1 byte
    CHAR narrow[8];
    ANSI_STRING fits{0, sizeof(narrow), narrow};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fits, &source, FALSE), STATUS_SUCCESS);
    // U+00FF still fits in one byte and becomes 0xFF. The euro sign is replaced by '?', and the
    // call succeeds all the same.
    EXPECT_EQ(std::string(fits.Buffer, fits.Length), "Ab?\xffz");

    // Five characters and a NUL need six bytes. With three, the result is cut to two characters so
    // that the NUL still fits, and the status reports the loss.
    CHAR tiny[3];
    ANSI_STRING cut{0, sizeof(tiny), tiny};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&cut, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(cut.Buffer, cut.Length), "Ab");
    EXPECT_EQ(tiny[2], 0);

    ANSI_STRING ansi = RTL_CONSTANT_STRING("abcd");
    WCHAR wideBuffer[3];
    UNICODE_STRING small{0, sizeof(wideBuffer), wideBuffer};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    // Eight bytes hold the four characters without a NUL, and that counts as success. The
    // three-character buffer above is too small for the text itself.
    WCHAR exact[4];
    UNICODE_STRING exactly{0, sizeof(exact), exact};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&exactly, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(exactly), u"abcd");
}

// ---------------------------------------------------------------------------------------------------------------
// Bounded formatting and lengths

struct PrintfCase
{
    const char* expected;
    NTSTATUS status;
    // Given to print as the destination size and also used as the index of the first byte that
    // must stay untouched.
    size_t size;
    // Each row needs its own argument types for a variadic call, so the call is wrapped in a
    // function instead of being described by data.
    std::function<NTSTATUS(char*, size_t)> print;
};

TEST(RtlStrSafeTest, PrintfUsesWindowsConversions)
{
    UNICODE_STRING unicode = RTL_CONSTANT_STRING(u"Reader 1");
    ANSI_STRING ansi = RTL_CONSTANT_STRING("ansi!");
    const PrintfCase cases[] = {
        {"ULONG 4294967295 LONG -2", STATUS_SUCCESS, 64,
         [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "ULONG %lu LONG %ld", MAXULONG, LONG(-2)); }},
        {"0x00001234 1234567890123 -5", STATUS_SUCCESS, 64,
         [](char* d, size_t n) {
             // The l modifier means 32 bits on Windows, even where the host's long has 64. The
             // zero padding widens 1234 to eight digits.
             return RtlStringCbPrintfA(d, n, "0x%08lX %I64u %lld", ULONG(0x1234), 1234567890123ull, -5ll);
         }},
        {"size 42 ptr 00000000DEADBEEF", STATUS_SUCCESS, 64,
         [](char* d, size_t n) {
             // %Iu takes a pointer-sized value. %p prints 16 upper-case digits with no 0x in
             // front.
             return RtlStringCbPrintfA(d, n, "size %Iu ptr %p", SIZE_T(42), reinterpret_cast<void*>(0xDEADBEEF));
         }},
        {"[Reader 1] [wide] [ansi!] [Re]", STATUS_SUCCESS, 64,
         [&](char* d, size_t n) {
             // %wZ and %Z take pointers to counted strings, and the precision in %.2wZ cuts
             // "Reader 1" to "Re". The strings are captured by reference and must outlive the
             // table.
             return RtlStringCbPrintfA(d, n, "[%wZ] [%ws] [%Z] [%.2wZ]", &unicode, u"wide", &ansi, &unicode);
         }},
        {"[  ab] [x   ] [07] [W] [?]", STATUS_SUCCESS, 64,
         [](char* d, size_t n) {
             // The star takes its width, 4, from the arguments. In a narrow format %C means a wide
             // character, and 0x20AC has no narrow form here, so '?' is printed.
             return RtlStringCbPrintfA(d, n, "[%4s] [%-*c] [%02hu] [%wc] [%C]", "ab", 4, 'x', USHORT(7), u'W',
                                       WCHAR(0x20AC));
         }},
        {"(null) (null) 100%", STATUS_SUCCESS, 64,
         [](char* d, size_t n) {
             return RtlStringCbPrintfA(d, n, "%s %wZ 100%%", (const char*)nullptr, (PCUNICODE_STRING) nullptr);
         }},
        {"-1 255", STATUS_SUCCESS, 64,
         [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "%hd %hhu", 0xFFFF, 0x1FF); }},
        {"1.50", STATUS_SUCCESS, 64, [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "%.2f", 1.5); }},
        {"abcdefg", STATUS_BUFFER_OVERFLOW, 8,
         [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "abcdefghij"); }},
        {"    ", STATUS_BUFFER_OVERFLOW, 5, [](char* d, size_t n) { return RtlStringCchPrintfA(d, n, "%100000d", 1); }},
        {"12345", STATUS_BUFFER_OVERFLOW, 6,
         [](char* d, size_t n) { return RtlStringCchPrintfA(d, n, "%lu", ULONG(1234567)); }},
        {"", STATUS_INVALID_PARAMETER, 16,
         [](char* d, size_t n) {
             int count = 0;
             // %n would store through the pointer, so it is refused outright. The "ab" before it
             // must not remain either: the buffer ends up empty.
             return RtlStringCbPrintfA(d, n, "ab%n", &count);
         }},
    };
    for (const PrintfCase& c : cases)
    {
        char buffer[80];
        // The buffer is larger than the largest size in the table, 64, so the marker at index
        // c.size exists for each row.
        std::fill(std::begin(buffer), std::end(buffer), '#');
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.print(buffer, c.size), c.status);
        // Reading up to the NUL means that failed and truncated calls must terminate their output
        // as well.
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the destination size";
    }
}

TEST(RtlStrSafeTest, ZeroSizeIsRejectedWithoutWriting)
{
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(RtlStringCbPrintfA(buffer, 0, "x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], '#');
    WCHAR wide[2] = {u'#', u'#'};
    EXPECT_EQ(RtlStringCbCopyW(wide, 1, u"x"), STATUS_INVALID_PARAMETER) << "one byte holds no character";
    EXPECT_EQ(wide[0], u'#');
}

TEST(RtlStrSafeTest, CopyAndLengthW)
{
    WCHAR buffer[4];
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    // Four characters leave no room for the NUL, so the copy keeps three, terminates them and
    // reports the overflow.
    EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof(buffer), u"abcd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer), u"abc");

    size_t length = 99;
    // The limit counts the NUL, 8 bytes for "abc", but the returned length does not, hence 6.
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &length), STATUS_INVALID_PARAMETER) << "no NUL within the limit";
    // On failure the length is set to zero, not left at the 3 from the call before.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 7, nullptr), STATUS_INVALID_PARAMETER) << "7 bytes hold 3 characters";
}

// ---------------------------------------------------------------------------------------------------------------
// Version

// Tests that reconfigure the machine's Windows release or time zone put the defaults back.
class MachineConfigTest : public testing::Test
{
  protected:
    void TearDown() override { machine::ResetOsConfig(); }
};
using RtlVersionTest = MachineConfigTest;
using RtlTimeZoneTest = MachineConfigTest;

TEST_F(RtlVersionTest, NtDdiAvailabilityAtReleaseBoundaries)
{
    struct Machine
    {
        const char* name;
        machine::WindowsVersion version;
        ULONG newestAvailable;
        // Together with newestAvailable this pins the boundary from both sides, so an answer that
        // is too generous or too strict fails.
        ULONG oldestUnavailable;
    };
    // The two Windows 7 rows swap their limits: 0x06010100 is available with service pack 1 and
    // unavailable without it, so the service pack has to take part in the comparison.
    const Machine machines[] = {
        {"Windows 7 SP1", {6, 1, 7601, 1}, 0x06010100, NTDDI_WIN8},
        {"Windows 7", {6, 1, 7600, 0}, NTDDI_WIN7, 0x06010100},
        {"Windows 8", {6, 2, 9200, 0}, NTDDI_WIN8, NTDDI_WINBLUE},
        {"Windows 8.1", {6, 3, 9600, 0}, NTDDI_WINBLUE, NTDDI_WIN10},
        {"Windows 10 1507", {10, 0, 10240, 0}, NTDDI_WIN10, NTDDI_WIN10_TH2},
        {"Windows 10 22H2", {10, 0, 19045, 0}, NTDDI_WIN10_VB, NTDDI_WIN10_VB + 1},
    };
    const ULONG older[] = {NTDDI_WIN2K, NTDDI_WINXP, NTDDI_WS03, NTDDI_VISTA, NTDDI_WS08};
    for (const Machine& m : machines)
    {
        SCOPED_TRACE(m.name);
        machine::SetWindowsVersion(m.version.major, m.version.minor, m.version.build, m.version.servicePackMajor);
        EXPECT_TRUE(RtlIsNtDdiVersionAvailable(m.newestAvailable));
        EXPECT_FALSE(RtlIsNtDdiVersionAvailable(m.oldestUnavailable));
        for (ULONG ddi : older)
            EXPECT_TRUE(RtlIsNtDdiVersionAvailable(ddi)) << std::hex << ddi;
    }
    // The loop ends on Windows 10. Going back to Windows 7 shows that the answer follows the
    // current setting and is not remembered from an earlier call.
    machine::SetWindowsVersion(6, 1, 7601, 1);
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10));
}

TEST_F(RtlVersionTest, GetVersionFillsWhatTheSizeAsksFor)
{
    // Must come before the version is changed. It also depends on earlier tests having restored
    // the defaults in TearDown.
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10)) << "boots as Windows 10";
    machine::SetWindowsVersion(6, 1, 7601, 1);

    RTL_OSVERSIONINFOEXW ex{};
    // The caller sets the size first, and it decides which structure gets filled. The extended one
    // starts with the fields of the basic one, which is why the cast below works.
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 7601u);
    EXPECT_EQ(ex.dwPlatformId, ULONG(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(ex.wServicePackMajor, 1);
    EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 1");

    RTL_OSVERSIONINFOW basic{};
    basic.dwOSVersionInfoSize = sizeof(basic);
    EXPECT_EQ(RtlGetVersion(&basic), STATUS_SUCCESS);
    EXPECT_EQ(basic.dwBuildNumber, 7601u);

    // One byte less than the basic structure matches neither layout and must be refused.
    basic.dwOSVersionInfoSize = sizeof(basic) - 1;
    EXPECT_EQ(RtlGetVersion(&basic), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------------------------
// Time

struct KnownTime
{
    // Counts 100-nanosecond units from the start of 1601, so one second is 10000000 and one
    // millisecond 10000.
    LONGLONG time;
    TIME_FIELDS fields; // Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday
};

// Weekdays run from 0 for Sunday. The rows cover the starting point, the day after February in the
// century years 1900 and 2100, which have no leap day, a real leap day, the last day of a leap
// year and the end of year 9999.
const KnownTime kKnownTimes[] = {
    {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
    {116444736000000000, {1970, 1, 1, 0, 0, 0, 0, 4}},
    {94406687999990000, {1900, 3, 1, 23, 59, 59, 999, 4}},
    {126226944010000000, {2000, 12, 31, 0, 0, 1, 0, 0}},
    {133338748280090000, {2023, 7, 15, 6, 7, 8, 9, 6}},
    {133536836967890000, {2024, 2, 29, 12, 34, 56, 789, 4}},
    {157520160000000000, {2100, 3, 1, 0, 0, 0, 0, 1}},
    {2650467743999990000, {9999, 12, 31, 23, 59, 59, 999, 5}},
};

bool SameFields(const TIME_FIELDS& a, const TIME_FIELDS& b)
{
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute &&
           a.Second == b.Second && a.Milliseconds == b.Milliseconds && a.Weekday == b.Weekday;
}

TEST(RtlTimeTest, KnownDatesConvertBothWays)
{
    for (const KnownTime& known : kKnownTimes)
    {
        SCOPED_TRACE(known.fields.Year);
        LARGE_INTEGER time;
        time.QuadPart = known.time;
        TIME_FIELDS fields;
        RtlTimeToTimeFields(&time, &fields);
        EXPECT_TRUE(SameFields(fields, known.fields))
            << fields.Year << "-" << fields.Month << "-" << fields.Day << " " << fields.Hour << ":" << fields.Minute
            << ":" << fields.Second << "." << fields.Milliseconds << " weekday " << fields.Weekday;

        TIME_FIELDS input = known.fields;
        // No row in the table falls on weekday 3, so this value is wrong for each of them and
        // would show if the conversion used it.
        input.Weekday = 3; // ignored
        LARGE_INTEGER back{};
        ASSERT_TRUE(RtlTimeFieldsToTime(&input, &back));
        EXPECT_EQ(back.QuadPart, known.time);
    }
}

TEST(RtlTimeTest, RoundTripsAcrossCenturies)
{
    // An odd step visits every month, weekday and time of day over the range.
    constexpr LONGLONG kStep = 86400LL * 10000000 * 37 + 36610009LL * 10000;
    // Each step is 37 days plus 10:10:10.009, so date, weekday and time of day shift together.
    // That makes roughly 82000 round trips up to the end of year 9999.
    for (LONGLONG t = 0; t < 2650467743999990000; t += kStep)
    {
        LARGE_INTEGER time;
        time.QuadPart = t;
        TIME_FIELDS fields;
        RtlTimeToTimeFields(&time, &fields);
        LARGE_INTEGER back{};
        ASSERT_TRUE(RtlTimeFieldsToTime(&fields, &back)) << t;
        // TIME_FIELDS holds nothing finer than a millisecond. The step is a whole number of
        // milliseconds, so the remainder is zero here and would matter only with a finer step.
        ASSERT_EQ(back.QuadPart, t - t % 10000) << "exact to the millisecond";
    }
}

TEST(RtlTimeTest, RejectsDaysThatDoNotExist)
{
    // Each row breaks one rule and is otherwise valid. 1900 has no 29 February because it is not
    // divisible by 400, and the last row lies one day before the earliest time that can be
    // expressed.
    const TIME_FIELDS invalid[] = {
        {2023, 2, 29, 0, 0, 0, 0, 0},   {1900, 2, 29, 0, 0, 0, 0, 0},  {2024, 4, 31, 0, 0, 0, 0, 0},
        {2024, 13, 1, 0, 0, 0, 0, 0},   {2024, 0, 1, 0, 0, 0, 0, 0},   {2024, 1, 0, 0, 0, 0, 0, 0},
        {2024, 1, 1, 24, 0, 0, 0, 0},   {2024, 1, 1, 0, 60, 0, 0, 0},  {2024, 1, 1, 0, 0, 60, 0, 0},
        {2024, 1, 1, 0, 0, 0, 1000, 0}, {1600, 12, 31, 0, 0, 0, 0, 0},
    };
    for (TIME_FIELDS fields : invalid)
    {
        LARGE_INTEGER time;
        // The marker shows that a rejected date leaves the caller's output as it was.
        time.QuadPart = 12345;
        EXPECT_FALSE(RtlTimeFieldsToTime(&fields, &time)) << fields.Year << "-" << fields.Month << "-" << fields.Day;
        EXPECT_EQ(time.QuadPart, 12345);
    }
    TIME_FIELDS leap{2000, 2, 29, 0, 0, 0, 0, 0};
    LARGE_INTEGER time;
    EXPECT_TRUE(RtlTimeFieldsToTime(&leap, &time)) << "2000 is a leap year";
}

TEST_F(RtlTimeZoneTest, LocalTimeFollowsTheTimeZoneBias)
{
    // 3600 seconds of 10000000 units each.
    constexpr LONGLONG kHour = 36000000000LL;
    LARGE_INTEGER utc;
    utc.QuadPart = 133536836967890000; // 2024-02-29 12:34:56.789 UTC
    struct Zone
    {
        // In minutes, and added to local time to reach UTC, so zones east of Greenwich are
        // negative: -330 puts local time 5.5 hours ahead, which is 11 * kHour / 2.
        int32_t bias;
        LONGLONG localMinusUtc;
    };
    for (Zone zone : {Zone{0, 0}, Zone{-60, kHour}, Zone{300, -5 * kHour}, Zone{-330, 11 * kHour / 2}})
    {
        machine::SetTimeZoneBias(zone.bias);
        LARGE_INTEGER local, back;
        ExSystemTimeToLocalTime(&utc, &local);
        EXPECT_EQ(local.QuadPart - utc.QuadPart, zone.localMinusUtc) << "bias " << zone.bias;
        // The way back has to cancel the bias exactly, whatever its sign.
        ExLocalTimeToSystemTime(&local, &back);
        EXPECT_EQ(back.QuadPart, utc.QuadPart);
    }
}

} // namespace

// Driver utilities on the host clock.
#include "host_test.h"

#include "core/util.h"

#include "machine/os_config.h"

#include <array>
#include <cstring>

namespace
{

using UtilTest = HostTest;

TEST(UtilCopy, CopyWithLimitTruncatesReportsAndRefusesNulls)
{
    struct Case
    {
        SIZE_T destinationSize;
        SIZE_T length;
        bool nullSource;
        NTSTATUS status;
        SIZE_T copied;
    };
    const Case cases[] = {
        {4, 6, false, STATUS_BUFFER_TOO_SMALL, 4}, {8, 6, false, STATUS_SUCCESS, 6},
        {6, 6, false, STATUS_SUCCESS, 6},          {4, 0, true, STATUS_SUCCESS, 0},
        {0, 3, false, STATUS_BUFFER_TOO_SMALL, 0}, {4, 2, true, STATUS_INVALID_PARAMETER, 99},
    };
    const UCHAR source[6] = {1, 2, 3, 4, 5, 6};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "size " << c.destinationSize << " length " << c.length);
        UCHAR destination[8];
        std::memset(destination, 0xEE, sizeof destination);
        SIZE_T copied = 99;
        EXPECT_EQ(
            UTIL_CopyWithLimit(destination, c.destinationSize, c.nullSource ? nullptr : source, c.length, &copied),
            c.status);
        EXPECT_EQ(copied, c.copied);
        const SIZE_T written = c.status == STATUS_INVALID_PARAMETER ? 0 : c.copied;
        for (SIZE_T i = 0; i < sizeof destination; ++i)
            EXPECT_EQ(destination[i], i < written ? source[i] : 0xEE) << "byte " << i;
    }
    EXPECT_EQ(UTIL_CopyWithLimit(nullptr, 4, source, 2, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(UtilCopy, OverlappingRangesCopyAsMemmove)
{
    UCHAR buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SIZE_T copied = 0;
    EXPECT_EQ(UTIL_CopyWithLimit(buffer + 2, 6, buffer, 6, &copied), STATUS_SUCCESS);
    const UCHAR forward[8] = {1, 2, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(buffer, forward, 8), 0);

    UCHAR other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UTIL_CopyBounded(other, 6, other + 2, 6);
    const UCHAR backward[8] = {3, 4, 5, 6, 7, 8, 7, 8};
    EXPECT_EQ(std::memcmp(other, backward, 8), 0);

    EXPECT_EQ(UTIL_CopyWithLimit(other, 8, other, 8, &copied), STATUS_SUCCESS) << "same address copies nothing";
    EXPECT_EQ(copied, 8u);
}

TEST(UtilCopy, CopyBoundedNeverWritesPastTheDestination)
{
    std::array<UCHAR, 6> destination{};
    const UCHAR source[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(UTIL_CopyBounded(destination.data(), 4, source, sizeof source), destination.data());
    EXPECT_EQ(destination, (std::array<UCHAR, 6>{9, 9, 9, 9, 0, 0}));
}

TEST_F(UtilTest, TicksFollowTheSystemTickAndDelaysTheVirtualClock)
{
    UTIL_DelayMs(1000);
    ULONGLONG tick = 0;
    UTIL_GetTick100ns(&tick);
    EXPECT_EQ(tick, 10000000u);
    EXPECT_EQ(UTIL_GetTickMs(), 1000u);

    UTIL_Delay100ns(1000); // less than a tick: the tick count does not move yet
    UTIL_GetTick100ns(&tick);
    EXPECT_EQ(tick, 10000000u);
    EXPECT_EQ(machine::Now(), Ms(1000) + 1000);
}

TEST_F(UtilTest, RemainingTimeoutRoundsUpAndEndsAtZero)
{
    UTIL_DelayMs(5000);
    ULONGLONG now = 0;
    UTIL_GetTick100ns(&now);
    struct Case
    {
        ULONG timeout;
        LONGLONG elapsed; // 100 ns units before now
        ULONG remaining;
    };
    const Case cases[] = {
        {1000, 9995000, 1},  // 999.5 ms gone: rounds up to 1
        {1000, 10000000, 0}, // exactly gone
        {1000, 20000000, 0}, // long gone
        {1000, 0, 1000},     // just started
        {1000, 1, 1000},     // 100 ns gone still leaves 1000 rounded up
        {0xFFFFFFFF, 20000000, 0xFFFFFFFF},
        {0xFFFFFFFE, 0, 0xFFFFFFFE}, // T x 10,000 needs 64 bits
        {500, -10000, 500},          // a start in the future has used nothing
    };
    for (const Case& c : cases)
    {
        const ULONGLONG start = now - c.elapsed;
        EXPECT_EQ(UTIL_GetRemainingTimeout(c.timeout, &start), c.remaining)
            << "timeout " << c.timeout << " elapsed " << c.elapsed;
    }
    EXPECT_EQ(UTIL_GetRemainingTimeout(1234, nullptr), 1234u);

    UTIL_GetTick100ns(&now);
    UTIL_DelayMs(500);
    EXPECT_EQ(UTIL_GetRemainingTimeout(1000, &now), 500u);
    UTIL_DelayMs(500);
    EXPECT_EQ(UTIL_GetRemainingTimeout(1000, &now), 0u);
}

TEST_F(UtilTest, OsVersionCodeByWindowsVersion)
{
    struct Case
    {
        ULONG major, minor, servicePack;
        LONG code;
    };
    const Case cases[] = {
        {10, 0, 0, UTIL_OS_WIN8_OR_LATER},
        {6, 3, 0, UTIL_OS_WIN8_OR_LATER},
        {6, 2, 0, UTIL_OS_WIN8_OR_LATER},
        {6, 1, 1, UTIL_OS_WIN7},
        {6, 0, 1, UTIL_OS_VISTA},
        {6, 0, 0, UTIL_OS_VISTA},
        {5, 2, 0, UTIL_OS_XP},
        {5, 1, 3, UTIL_OS_XP},
        {5, 0, 4, UTIL_OS_WIN2K},
        {4, 0, 6, UTIL_OS_OLDER},
    };
    for (const Case& c : cases)
    {
        machine::SetWindowsVersion(c.major, c.minor, 1000, c.servicePack);
        EXPECT_EQ(UTIL_GetOsVersionCode(), c.code) << c.major << "." << c.minor << " SP" << c.servicePack;
    }
    machine::SetWindowsVersion(10, 0, 19045, 0);
}

TEST(UtilCompare, NoCaseComparisonFoldsOnlyAsciiLetters)
{
    struct Case
    {
        const char* a;
        const char* b;
        SIZE_T n;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "ABC", 3, true},       {"abc", "abcd", 8, false}, {"abc", "abcd", 3, true},   {"", "", 5, true},
        {"a", "", 5, false},           {"a{", "A[", 2, false},    {"\xe4", "\xc4", 1, false}, {"x1z", "X1Z", 0, true},
        {"AbC\0x", "aBc\0y", 6, true}, {"ab", "ac", 2, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(UTIL_CompareNoCaseA(c.a, c.b, c.n) != FALSE, c.equal) << c.a << " / " << c.b << " n=" << c.n;
        std::u16string a(c.a, c.a + std::strlen(c.a)), b(c.b, c.b + std::strlen(c.b));
        for (auto& ch : a)
            ch = static_cast<unsigned char>(ch);
        for (auto& ch : b)
            ch = static_cast<unsigned char>(ch);
        EXPECT_EQ(UTIL_CompareNoCaseW(a.c_str(), b.c_str(), c.n) != FALSE, c.equal) << "wide form";
    }
    const WCHAR upper[] = {0x00C4, 0};
    const WCHAR lower[] = {0x00E4, 0};
    EXPECT_FALSE(UTIL_CompareNoCaseW(upper, lower, 1)) << "only a-z are folded";
}

} // namespace

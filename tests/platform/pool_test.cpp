// Executive pool: what a block looks like when it arrives, per-tag accounting, injected failures, the no-execute
// opt-in, and the machine stops for the faults Windows stops on.
#include "km/pool.h"

#include "machine/irql.h"
#include "machine/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr ULONG kTagA = machine::pool::TagFromString("JrWW");
constexpr ULONG kTagB = machine::pool::TagFromString("Qbuf");

class PoolTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        machine::pool::ClearInjectedFailures();
        machine::pool::SetNonPagedPoolNxOptIn(false);
        EXPECT_EQ(machine::pool::OutstandingCount(), 0u) << machine::pool::Describe();
    }
};

TEST_F(PoolTest, TagsReadInMemoryOrder)
{
    // Drivers write the tag reversed so that it reads forwards in a memory dump.
    EXPECT_EQ(ULONG('WWrJ'), kTagA);
    EXPECT_EQ(machine::pool::TagToString('WWrJ'), "JrWW");
    EXPECT_EQ(machine::pool::TagToString(0x00415A01), ".ZA.");
}

TEST_F(PoolTest, BlocksArriveAlignedAndNotZeroed)
{
    struct Case
    {
        POOL_TYPE type;
        uintptr_t alignment;
    };
    for (Case c : {Case{NonPagedPool, 16}, Case{PagedPool, 16}, Case{NonPagedPoolNx, 16},
                   Case{NonPagedPoolCacheAligned, 64}, Case{NonPagedPoolNxCacheAligned, 64}})
    {
        for (SIZE_T size : {SIZE_T(1), SIZE_T(24), SIZE_T(4096)})
        {
            auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(c.type, size, kTagA));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u) << "type " << c.type;
            for (SIZE_T i = 0; i < size; ++i)
                ASSERT_EQ(block[i], machine::pool::kFreshFill) << "byte " << i << " of a fresh block";
            ExFreePoolWithTag(block, kTagA);
        }
    }
    // A zero-byte request still yields a distinct block that must be freed.
    PVOID empty = ExAllocatePoolWithTag(PagedPool, 0, kTagA);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(machine::pool::OutstandingCount(kTagA), 1u);
    ExFreePool(empty);
}

TEST_F(PoolTest, OutstandingBlocksAreCountedPerTag)
{
    PVOID a1 = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA);
    PVOID a2 = ExAllocatePoolWithTag(PagedPool, 28, kTagA);
    PVOID b = ExAllocatePoolWithTag(NonPagedPoolNx, 7, kTagB);

    EXPECT_EQ(machine::pool::OutstandingCount(kTagA), 2u);
    EXPECT_EQ(machine::pool::OutstandingCount(kTagB), 1u);
    std::vector<machine::pool::TagUsage> usage = machine::pool::Outstanding();
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].tag, kTagA);
    EXPECT_EQ(usage[0].count, 2u);
    EXPECT_EQ(usage[0].bytes, 128u);
    EXPECT_EQ(usage[1].tag, kTagB);
    EXPECT_EQ(usage[1].bytes, 7u);
    std::string description = machine::pool::Describe();
    EXPECT_NE(description.find("JrWW  2 blocks  128 bytes"), std::string::npos) << description;
    EXPECT_NE(description.find("Qbuf  1 block  7 bytes"), std::string::npos) << description;

    ExFreePoolWithTag(a1, kTagA);
    ExFreePool(a2);
    EXPECT_EQ(machine::pool::OutstandingCount(kTagA), 0u);
    ExFreePoolWithTag(b, kTagB);
    EXPECT_TRUE(machine::pool::Outstanding().empty());
    EXPECT_EQ(machine::pool::Describe(), "no pool outstanding");
}

TEST_F(PoolTest, InjectedFailuresReturnNull)
{
    machine::pool::FailNextAllocations(2);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kTagB), nullptr);
    PVOID third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    EXPECT_NE(third, nullptr) << "only the next two fail";
    ExFreePoolWithTag(third, kTagA);

    machine::pool::FailNextAllocations(kTagB, 1);
    PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    EXPECT_NE(other, nullptr) << "a failure by tag leaves other tags alone";
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB), nullptr);
    PVOID again = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagB);
    EXPECT_NE(again, nullptr);
    ExFreePoolWithTag(other, kTagA);
    ExFreePoolWithTag(again, kTagB);
    EXPECT_EQ(machine::pool::OutstandingCount(), 0u) << "failed requests are not counted";
}

TEST_F(PoolTest, NxOptInServesExecutableRequestsFromNoExecutePool)
{
    struct Case
    {
        POOL_TYPE requested;
        ULONG before;
        ULONG after;
    };
    const Case cases[] = {
        {NonPagedPool, NonPagedPool, NonPagedPoolNx},
        {NonPagedPoolCacheAligned, NonPagedPoolCacheAligned, NonPagedPoolNxCacheAligned},
        {PagedPool, PagedPool, PagedPool},
        {NonPagedPoolNx, NonPagedPoolNx, NonPagedPoolNx},
    };
    for (bool optedIn : {false, true})
    {
        if (optedIn)
            ExInitializeDriverRuntime(DrvRtPoolNxOptIn);
        for (const Case& c : cases)
        {
            PVOID block = ExAllocatePoolWithTag(c.requested, 16, kTagA);
            ASSERT_NE(block, nullptr);
            std::optional<machine::pool::BlockInfo> info = machine::pool::Lookup(block);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->poolType, optedIn ? c.after : c.before) << "requested " << c.requested;
            EXPECT_EQ(info->size, 16u);
            ExFreePoolWithTag(block, kTagA);
        }
    }
}

TEST_F(PoolTest, ConcurrentAllocationsKeepTheTableConsistent)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            std::vector<PVOID> held;
            for (int i = 0; i < kRounds; ++i)
            {
                held.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(8 + (i + t) % 64), kTagB));
                if (held.size() > 16)
                {
                    ExFreePoolWithTag(held.front(), kTagB);
                    held.erase(held.begin());
                }
            }
            for (PVOID p : held)
                ExFreePoolWithTag(p, kTagB);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(machine::pool::OutstandingCount(kTagB), 0u);
}

struct PoolFault
{
    const char* name;
    std::function<void()> fault;
    const char* stop;
};

class PoolFaultTest : public testing::TestWithParam<PoolFault>
{
};

TEST_P(PoolFaultTest, StopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().fault(), GetParam().stop);
}

INSTANTIATE_TEST_SUITE_P(
    Pool, PoolFaultTest,
    testing::Values(
        PoolFault{"FreeWithWrongTag", [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA), kTagB); },
                  "BAD_POOL_CALLER.*tag 'Qbuf'.*allocated with tag 'JrWW'"},
        PoolFault{"DoubleFree",
                  [] {
                      PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
                      ExFreePoolWithTag(block, kTagA);
                      ExFreePoolWithTag(block, kTagA);
                  },
                  "BAD_POOL_CALLER.*not an allocated pool block"},
        PoolFault{"FreeOfStackMemory",
                  [] {
                      UCHAR local[16];
                      ExFreePool(local);
                  },
                  "BAD_POOL_CALLER.*not an allocated pool block"},
        PoolFault{"FreeOfInteriorPointer",
                  [] { ExFreePool(static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, 32, kTagA)) + 16); },
                  "BAD_POOL_CALLER"},
        PoolFault{"FreeOfNull", [] { ExFreePoolWithTag(nullptr, kTagA); }, "BAD_POOL_CALLER.*null"},
        PoolFault{"ZeroTag", [] { ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0); }, "BAD_POOL_CALLER.*zero pool tag"},
        PoolFault{"PagedAllocationAtDispatch",
                  [] {
                      machine::SetCurrentIrql(machine::kDispatchLevel);
                      ExAllocatePoolWithTag(PagedPool, 8, kTagA);
                  },
                  "IRQL_NOT_LESS_OR_EQUAL.*paged pool at IRQL 2"},
        PoolFault{"PagedFreeAtDispatch",
                  [] {
                      PVOID block = ExAllocatePoolWithTag(PagedPool, 8, kTagA);
                      machine::SetCurrentIrql(machine::kDispatchLevel);
                      ExFreePoolWithTag(block, kTagA);
                  },
                  "IRQL_NOT_LESS_OR_EQUAL"}),
    [](const testing::TestParamInfo<PoolFault>& test) { return std::string(test.param.name); });

TEST_F(PoolTest, NonPagedPoolIsUsableAtDispatch)
{
    machine::SetCurrentIrql(machine::kDispatchLevel);
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, kTagA);
    machine::SetCurrentIrql(machine::kPassiveLevel);
}

} // namespace

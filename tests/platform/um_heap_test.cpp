// The process heap: a freed block is shown to the host's observer as it was left, and a free the heap cannot take
// stops the machine as heap corruption ends a process.
#include "host_test.h"

#include "windows.h"

#include "um/heap_host.h"

#include <algorithm>
#include <vector>

namespace
{

using HeapTest = HostTest;
using HeapDeathTest = HostTest;

TEST_F(HeapTest, AFreedBlockIsSeenAsItWasLeftAndGoesBack)
{
    const size_t before = HeapHostOutstandingCount();
    auto* zeroed = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 24));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(std::all_of(zeroed, zeroed + 24, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(HeapHostOutstandingCount(), before + 1);

    std::vector<std::vector<uint8_t>> freed;
    HeapHostSetFreeObserver(
        [&](std::span<const uint8_t> contents) { freed.emplace_back(contents.begin(), contents.end()); });
    zeroed[3] = 0x5A;
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, zeroed));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
    HeapHostSetFreeObserver(nullptr);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].size(), 24u);
    EXPECT_EQ(freed[0][3], 0x5A);
    EXPECT_EQ(HeapHostOutstandingCount(), before);
}

TEST_F(HeapDeathTest, AFreeTheHeapCannotTakeStopsTheMachine)
{
    const struct
    {
        const char* name;
        void (*fault)();
    } cases[] = {
        {"freed twice",
         [] {
             void* block = HeapAlloc(GetProcessHeap(), 0, 8);
             HeapFree(GetProcessHeap(), 0, block);
             HeapFree(GetProcessHeap(), 0, block);
         }},
        {"never allocated",
         [] {
             static uint8_t notABlock[8];
             HeapFree(GetProcessHeap(), 0, notABlock);
         }},
        {"not a heap", [] { HeapAlloc(reinterpret_cast<HANDLE>(uintptr_t(0x1234)), 0, 8); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.fault(), "HOST STOP: HEAP_CORRUPTION");
    }
}

} // namespace

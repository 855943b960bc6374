// The packet lists of a link session: messages held in sequence order relative to a 16-bit base, duplicates
// replaced, the window, the missing count, and a pool that never allocates once the window is set.
#include "host_test.h"

#include "core/device_context.h"
#include "machine/pool.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_packet_list.h"

#include <cstdint>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
// The tests count outstanding blocks and inject allocation failures by this tag, so it has to be
// the one the list's pool allocates with. With another tag the leak check in TearDown would see 0
// and prove nothing.
constexpr uint32_t kTag = machine::pool::TagFromString("JrWW");

// The sequence number goes big-endian into bytes 1 and 2, so 0x0102 gives 2, 0x01, 0x02, and the
// fill starts at byte 3. The length must be at least 3, because the header bytes are written
// without a check.
Bytes Message(uint16_t sequence, size_t length = 8, uint8_t fill = 0)
{
    Bytes message(length, fill);
    message[0] = 2;
    message[1] = uint8_t(sequence >> 8);
    message[2] = uint8_t(sequence);
    return message;
}

// Each test gets a zeroed list and owner, sets the list up through Init, and is checked for leaked
// pool blocks at the end.
class PacketListTest : public HostTest
{
  protected:
    void TearDown() override
    {
        // Some tests have already freed the list by now, so freeing twice has to be harmless. The
        // free comes before the count, which would otherwise include the live pool.
        PKTLIST_Free(&list_);
        EXPECT_EQ(machine::pool::OutstandingCount(kTag), 0u) << machine::pool::Describe();
    }

    // The base is written straight into the list after the setup and has to be in place before the
    // first insert, since order and window are both measured from it. A failed assertion here
    // leaves only this helper, not the calling test.
    void Init(USHORT window, USHORT base = 0)
    {
        ASSERT_EQ(PKTLIST_Init(&owner_, &list_, window), VOSK_OK);
        list_.base = base;
    }

    // The message buffer is gone when this returns, so tests that read content afterwards depend
    // on the list holding its own copy.
    INT Insert(uint16_t sequence, size_t length = 8, uint8_t fill = 0)
    {
        const Bytes message = Message(sequence, length, fill);
        return PKTLIST_InsertOrdered(&list_, message.data(), USHORT(message.size()));
    }

    // Reads the sequence numbers back out of the stored messages, following the node links, so it
    // checks the links and the content together.
    std::vector<uint16_t> Order() const
    {
        std::vector<uint16_t> order;
        for (const VOSK_LIST_NODE* node = PKTLIST_First(&list_); node != nullptr; node = PKTLIST_Next(node))
            order.push_back(PKTLIST_SequenceOf(node->content));
        return order;
    }

    CLIENT_RECORD owner_{};
    VOSK_PACKET_LIST list_{};
};

TEST_F(PacketListTest, HoldsMessagesInOrderRelativeToTheBase)
{
    struct Case
    {
        const char* name;
        USHORT base;
        std::vector<uint16_t> inserted;
        std::vector<uint16_t> order;
    };
    // Order follows the 16-bit distance from the base, not the plain value. From base 0xFFF0,
    // 0xFFFF is at 15, 0x0005 at 21 and 0x000F at 31, the last place in the window of 32.
    const Case cases[] = {
        {.name = "out of order", .base = 1, .inserted = {3, 1, 2}, .order = {1, 2, 3}},
        {.name = "across the wrap", .base = 0xFFF0, .inserted = {0x0005, 0xFFFF, 0xFFF0, 0x000F},
         .order = {0xFFF0, 0xFFFF, 0x0005, 0x000F}},
        {.name = "reversed", .base = 10, .inserted = {14, 13, 12, 11, 10}, .order = {10, 11, 12, 13, 14}},
        {.name = "duplicates replace", .base = 1, .inserted = {2, 1, 2, 2, 3, 1}, .order = {1, 2, 3}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Init(32, c.base);
        for (uint16_t sequence : c.inserted)
            ASSERT_EQ(Insert(sequence), VOSK_OK) << sequence;
        EXPECT_EQ(Order(), c.order);
        // The next round sets up the same list again, so this round's pool is released first.
        PKTLIST_Free(&list_);
    }
}

TEST_F(PacketListTest, ADuplicateReplacesTheHeldCopy)
{
    Init(8, 1);
    ASSERT_EQ(Insert(2, 8, 0xAA), VOSK_OK);
    ASSERT_EQ(Insert(1), VOSK_OK);
    // The second copy is longer than the first, so the stored length has to change along with the
    // bytes, while the count stays at 2.
    ASSERT_EQ(Insert(2, 20, 0xBB), VOSK_OK);
    const UCHAR* content = nullptr;
    USHORT length = 0;
    UCHAR found = 0;
    PKTLIST_FindBySequence(&list_, 2, &content, &length, &found);
    ASSERT_EQ(found, 1);
    EXPECT_EQ(length, 20);
    // Byte 5 lies behind the three header bytes and therefore shows which copy is held.
    EXPECT_EQ(content[5], 0xBB);
    EXPECT_EQ(PKTLIST_Count(&list_), 2u);
}

TEST_F(PacketListTest, TheWindowAcrossTheWrap)
{
    // A window of 32 from 0xFFF0 ends at 0x000F, offset 31. 0x0010 is at offset 32, and 0xFFEF,
    // one before the base, wraps to offset 65535, so one unsigned comparison can refuse both.
    Init(32, 0xFFF0);
    EXPECT_TRUE(PKTLIST_InWindow(&list_, 0xFFF0));
    EXPECT_TRUE(PKTLIST_InWindow(&list_, 0xFFFF));
    EXPECT_TRUE(PKTLIST_InWindow(&list_, 0x000F));
    EXPECT_FALSE(PKTLIST_InWindow(&list_, 0x0010));
    EXPECT_FALSE(PKTLIST_InWindow(&list_, 0xFFEF));
    EXPECT_EQ(Insert(0x0010), VOSK_ERR_DOES_NOT_FIT);
    // A refusal is both returned and recorded in the owner given to PKTLIST_Init.
    EXPECT_EQ(owner_.voskError, VOSK_ERR_DOES_NOT_FIT);
    // A window of 0 accepts nothing, not even the base itself.
    ASSERT_EQ(PKTLIST_SetWindow(&list_, 0), VOSK_OK);
    EXPECT_FALSE(PKTLIST_InWindow(&list_, 0xFFF0));
}

TEST_F(PacketListTest, RefusalsOfThePool)
{
    Init(2, 0);
    // The content size is an inclusive limit: one byte more is refused as a bad argument, and the
    // exact size is stored.
    EXPECT_EQ(Insert(0, PKTLIST_CONTENT_SIZE + 1), VOSK_ERR_ARGUMENT);
    EXPECT_EQ(Insert(0, PKTLIST_CONTENT_SIZE), VOSK_OK);
    EXPECT_EQ(Insert(1), VOSK_OK);
    // A full pool: a window of 2 with a third message in it is impossible through the list, so reach the pool.
    const Bytes extra = Message(1);
    EXPECT_EQ(NODEPOOL_Append(&list_.pool, extra.data(), USHORT(extra.size())), VOSK_ERR_STATE);
    // Positions count from 0, so with two messages held position 2 is the first invalid one for
    // replacing as well as reading.
    EXPECT_EQ(NODEPOOL_ReplaceAt(&list_.pool, 2, extra.data(), 8), VOSK_ERR_DOES_NOT_FIT);
    PVOSK_LIST_NODE node = nullptr;
    EXPECT_EQ(NODEPOOL_GetAt(&list_.pool, 2, &node), VOSK_ERR_DOES_NOT_FIT);
    const UCHAR* content = nullptr;
    USHORT length = 0;
    EXPECT_EQ(PKTLIST_GetAt(&list_, 2, &content, &length), VOSK_ERR_DOES_NOT_FIT);
    EXPECT_EQ(PKTLIST_GetAt(&list_, 1, &content, &length), VOSK_OK);
    EXPECT_EQ(PKTLIST_SequenceOf(content), 1);
}

TEST_F(PacketListTest, MissingCountsAndTheFirstMissing)
{
    struct Case
    {
        const char* name;
        USHORT base;
        std::vector<uint16_t> held;
        USHORT heldCount, missing;
        UCHAR found;
        USHORT firstMissing;
    };
    // Missing numbers are counted from the base up to the furthest one held. From 0xFFFE to 0x0003
    // there are 6 numbers and 3 are held, which leaves 0xFFFF, 0x0000 and 0x0002 missing.
    const Case cases[] = {
        {.name = "a gap", .base = 1, .held = {1, 2, 4, 5}, .heldCount = 4, .missing = 1, .found = 1,
         .firstMissing = 3},
        {.name = "only the base", .base = 7, .held = {7}, .heldCount = 1, .missing = 0, .found = 0,
         .firstMissing = 0},
        {.name = "the base missing", .base = 7, .held = {9}, .heldCount = 1, .missing = 2, .found = 1,
         .firstMissing = 7},
        {.name = "gaps across the wrap", .base = 0xFFFE, .held = {0xFFFE, 0x0001, 0x0003}, .heldCount = 3,
         .missing = 3, .found = 1, .firstMissing = 0xFFFF},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Init(16, c.base);
        for (uint16_t sequence : c.held)
            ASSERT_EQ(Insert(sequence), VOSK_OK);
        // These starting values match no expected result, so the calls must write both outputs
        // even when nothing is missing. The 0 then returned is also a valid sequence number, so
        // only the found flag tells the cases apart.
        USHORT held = 0, missing = 0, first = 0xAAAA;
        UCHAR found = 9;
        ASSERT_EQ(PKTLIST_CountMissing(&list_, &held, &missing), VOSK_OK);
        EXPECT_EQ(held, c.heldCount);
        EXPECT_EQ(missing, c.missing);
        ASSERT_EQ(PKTLIST_FindFirstMissing(&list_, &first, &found), VOSK_OK);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(first, c.firstMissing);
        PKTLIST_Free(&list_);
    }
    Init(16, 0);
    USHORT held = 0, missing = 0;
    UCHAR found = 0;
    // An empty list has no furthest message to count up to, so both calls report a state error
    // instead of zero missing.
    EXPECT_EQ(PKTLIST_CountMissing(&list_, &held, &missing), VOSK_ERR_STATE);
    EXPECT_EQ(PKTLIST_FindFirstMissing(&list_, &held, &found), VOSK_ERR_STATE);
    EXPECT_EQ(owner_.voskError, VOSK_ERR_STATE);
}

TEST_F(PacketListTest, FindsBySequenceAtItsPlaceOrByWalking)
{
    Init(16, 0xFFFE);
    for (uint16_t sequence : {0xFFFE, 0x0000, 0x0001})
        ASSERT_EQ(Insert(sequence, 8, uint8_t(sequence)), VOSK_OK);
    const UCHAR* content = nullptr;
    USHORT length = 0;
    UCHAR found = 0;
    // 0x0001 sits at position 2, not at its offset 3: found by the walk.
    PKTLIST_FindBySequence(&list_, 0x0001, &content, &length, &found);
    ASSERT_EQ(found, 1);
    EXPECT_EQ(content[5], 0x01);
    // 0xFFFF is inside the window at offset 1 but was not inserted, while 0x0100 is at offset 258,
    // outside the window of 16. Both simply come back as not found.
    PKTLIST_FindBySequence(&list_, 0xFFFF, &content, &length, &found);
    EXPECT_EQ(found, 0);
    PKTLIST_FindBySequence(&list_, 0x0100, &content, &length, &found);
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(PKTLIST_Contains(&list_, 0x0000));
    EXPECT_FALSE(PKTLIST_Contains(&list_, 0xFFFF));
}

TEST_F(PacketListTest, AdvancingAcrossTheWrapEmptiesTheList)
{
    Init(8, 0xFFFE);
    for (uint16_t sequence : {0xFFFE, 0xFFFF, 0x0000, 0x0001})
        ASSERT_EQ(Insert(sequence), VOSK_OK);
    // Advancing by the full count moves the base by 4, from 0xFFFE past the wrap to 0x0002.
    PKTLIST_Advance(&list_, USHORT(PKTLIST_Count(&list_)));
    EXPECT_EQ(PKTLIST_Base(&list_), 0x0002);
    EXPECT_EQ(PKTLIST_Count(&list_), 0u);
    EXPECT_EQ(PKTLIST_First(&list_), nullptr);
    // The freed nodes serve the next batch.
    for (uint16_t sequence = 2; sequence < 10; ++sequence)
        ASSERT_EQ(Insert(sequence), VOSK_OK);
    // Numbers 2 to 9 fill the window of 8 completely, which works only if all four nodes used
    // earlier were given back.
    EXPECT_EQ(PKTLIST_Count(&list_), 8u);
}

TEST_F(PacketListTest, ThePoolIsAllocatedOnceWhenTheWindowIsSet)
{
    Init(64, 0);
    EXPECT_EQ(machine::pool::OutstandingCount(kTag), 1u);
    const auto block = machine::pool::Lookup(list_.pool.nodes);
    ASSERT_TRUE(block.has_value());
    // One block holds all the nodes, 64 of 312 bytes each. A change to the node layout shows up
    // here and in the size check below.
    EXPECT_EQ(block->size, 64u * 312u);
    EXPECT_EQ(sizeof(VOSK_LIST_NODE), 312u);
    // Every later step fails if it tries to allocate.
    machine::pool::FailNextAllocations(kTag, 1000);
    for (int round = 0; round < 3; ++round)
    {
        // Inserting from the far end backwards puts every new message in front of those already
        // held. The base moves by 64 per round, so the loop adds to it instead of using fixed
        // numbers.
        for (uint16_t i = 0; i < 64; ++i)
            ASSERT_EQ(Insert(uint16_t(list_.base + 63 - i)), VOSK_OK);
        // With the list full, a duplicate of the base must still be accepted, since it replaces a
        // message and needs no free node.
        ASSERT_EQ(Insert(list_.base, 100), VOSK_OK);
        PKTLIST_Advance(&list_, 64);
    }
    // Setting a window may allocate again, so the injected failures have to be cleared before the
    // next call.
    machine::pool::ClearInjectedFailures();
    EXPECT_EQ(machine::pool::OutstandingCount(kTag), 1u);
    EXPECT_EQ(PKTLIST_SetWindow(&list_, 16), VOSK_OK);
    EXPECT_EQ(machine::pool::OutstandingCount(kTag), 1u);
    machine::pool::FailNextAllocations(kTag, 1);
    // Growing the window needs a new block, and its failure is returned to the caller. TearDown
    // then checks that nothing stays allocated after this path either.
    EXPECT_EQ(PKTLIST_SetWindow(&list_, 32), VOSK_ERR_NO_MEMORY);
}

} // namespace

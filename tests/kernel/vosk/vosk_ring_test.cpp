// The byte ring of the link's porting layer: its one spare byte, the wrap, a full ring, a ring without storage, a
// second set-up, and a reader and a writer on two threads.
#include "host_test.h"

#include "core/device_context.h"
#include "core/util.h"
#include "machine/pool.h"
#include "vosk/vosk_codes.h"
#include "vosk/vosk_system.h"

#include <cstdint>
#include <thread>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kTag = machine::pool::TagFromString("JrWW");

class RingTest : public HostTest
{
  protected:
    void TearDown() override
    {
        RING_Free(&ring_);
        EXPECT_EQ(machine::pool::OutstandingCount(kTag), 0u) << machine::pool::Describe();
    }

    ULONG Write(const Bytes& bytes)
    {
        ULONG count = 0;
        EXPECT_EQ(RING_Write(&ring_, bytes.data(), ULONG(bytes.size()), &count), VOSK_OK);
        return count;
    }

    Bytes Read(ULONG n)
    {
        Bytes bytes(n);
        ULONG count = 0;
        EXPECT_EQ(RING_Read(&ring_, bytes.data(), n, &count), VOSK_OK);
        bytes.resize(count);
        return bytes;
    }

    CLIENT_RECORD owner_{};
    VOSK_RING_BUFFER ring_{};
};

TEST_F(RingTest, FullRingAndTheWrap)
{
    ASSERT_EQ(RING_Init(&owner_, &ring_, 4), VOSK_OK);
    EXPECT_EQ(ring_.size, 5u);
    EXPECT_EQ(RING_FreeSpace(&ring_, TRUE), 4u);
    EXPECT_EQ(Write({1, 2, 3, 4}), 4u);
    EXPECT_EQ(RING_FreeSpace(&ring_, TRUE), 0u);
    EXPECT_EQ(RING_UsedSpace(&ring_, FALSE), 4u);
    EXPECT_EQ(Write({5}), 0u);
    EXPECT_EQ(Read(3), (Bytes{1, 2, 3}));
    EXPECT_EQ(Write({5, 6, 7, 8}), 3u); // the write index wraps; the fourth byte is dropped
    EXPECT_LT(ring_.writeIndex, ring_.readIndex);
    EXPECT_EQ(RING_UsedSpace(&ring_, TRUE), 4u);
    EXPECT_EQ(Read(9), (Bytes{4, 5, 6, 7}));
    EXPECT_EQ(RING_UsedSpace(&ring_, TRUE), 0u);
    EXPECT_EQ(Read(1), Bytes{});
}

TEST_F(RingTest, WithoutStorage)
{
    EXPECT_EQ(Read(4), Bytes{});
    EXPECT_EQ(Write({1, 2}), 0u);
    EXPECT_EQ(RING_FreeSpace(&ring_, TRUE), 0u);
    EXPECT_EQ(RING_UsedSpace(&ring_, TRUE), 0u);
    RING_Free(&ring_);
    EXPECT_EQ(ring_.storage, nullptr);
}

TEST_F(RingTest, SetUpAgainFreesTheEarlierStorageAndRefusesWhatCannotBeHad)
{
    ASSERT_EQ(RING_Init(&owner_, &ring_, 16), VOSK_OK);
    Write({1, 2, 3});
    ASSERT_EQ(RING_Init(&owner_, &ring_, 100), VOSK_OK);
    EXPECT_EQ(machine::pool::OutstandingCount(kTag), 1u);
    EXPECT_EQ(RING_UsedSpace(&ring_, TRUE), 0u);
    EXPECT_EQ(RING_FreeSpace(&ring_, TRUE), 100u);

    // A capacity whose + 1 wraps would make a ring of 0 bytes that believes it holds 4 GiB.
    EXPECT_EQ(RING_Allocate(&ring_, 0xFFFFFFFFu), VOSK_ERR_NO_MEMORY);
    EXPECT_EQ(RING_FreeSpace(&ring_, TRUE), 100u);
    machine::pool::FailNextAllocations(kTag, 1);
    EXPECT_EQ(RING_Init(&owner_, &ring_, 8), VOSK_ERR_NO_MEMORY);
    EXPECT_EQ(ring_.storage, nullptr);
    EXPECT_EQ(machine::pool::OutstandingCount(kTag), 0u);
}

TEST_F(RingTest, AReaderAndAWriterOnTwoThreads)
{
    ASSERT_EQ(RING_Init(&owner_, &ring_, 97), VOSK_OK);
    constexpr size_t kTotal = 20000;
    Bytes received;
    std::thread reader([&] {
        while (received.size() < kTotal)
        {
            UCHAR chunk[61];
            ULONG count = 0;
            RING_Read(&ring_, chunk, sizeof(chunk), &count);
            received.insert(received.end(), chunk, chunk + count);
            if (count == 0)
                UTIL_DelayMs(1);
        }
    });
    std::thread watcher([&] {
        for (int i = 0; i < 200; ++i)
        {
            // Inside the ring's own lock both measures see one state.
            KIRQL irql;
            KeAcquireSpinLock(&ring_.lock, &irql);
            const ULONG total = RING_UsedSpace(&ring_, FALSE) + RING_FreeSpace(&ring_, FALSE);
            KeReleaseSpinLock(&ring_.lock, irql);
            EXPECT_EQ(total, 97u);
            UTIL_DelayMs(1);
        }
    });
    size_t sent = 0;
    while (sent < kTotal)
    {
        UCHAR chunk[37];
        const size_t n = std::min(sizeof(chunk), kTotal - sent);
        for (size_t i = 0; i < n; ++i)
            chunk[i] = uint8_t((sent + i) * 7);
        ULONG count = 0;
        RING_Write(&ring_, chunk, ULONG(n), &count);
        sent += count;
        if (count < n)
            UTIL_DelayMs(1);
    }
    reader.join();
    watcher.join();
    ASSERT_EQ(received.size(), kTotal);
    for (size_t i = 0; i < kTotal; ++i)
        ASSERT_EQ(received[i], uint8_t(i * 7)) << i;
}

TEST_F(RingTest, FreeingWhileAnotherThreadReads)
{
    ASSERT_EQ(RING_Init(&owner_, &ring_, 64), VOSK_OK);
    Write(Bytes(64, 0x5A));
    std::thread reader([&] {
        for (int i = 0; i < 100; ++i)
        {
            UCHAR byte = 0;
            ULONG count = 0;
            RING_Read(&ring_, &byte, 1, &count);
            if (count == 1)
            {
                EXPECT_EQ(byte, 0x5A);
            }
            UTIL_DelayMs(1);
        }
    });
    UTIL_DelayMs(20);
    RING_Free(&ring_);
    UTIL_DelayMs(20);
    ASSERT_EQ(RING_Init(&owner_, &ring_, 64), VOSK_OK);
    Write(Bytes(64, 0x5A));
    reader.join();
}

} // namespace

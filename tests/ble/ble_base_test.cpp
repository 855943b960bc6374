// Deadlines across the millisecond clock's wrap, release guards on every path, and the cross-process reader lock.
#include "ble_fixture.h"

#include "ble/device_lock.h"
#include "ble/gatt_link.h"

#include "machine/machine.h"
#include "machine/security.h"
#include "um/heap_host.h"

#include "mmsystem.h"

#include <thread>

namespace
{

using BleBaseTest = BleTest;

void RunIn(machine::Process* process, const std::function<void()>& body)
{
    machine::ThreadObject* thread = machine::StartThread(process, "app", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

TEST_F(BleBaseTest, DeadlinesCountDownAcrossTheClockWrapAndUnlimitedNeverEnds)
{
    EXPECT_EQ(Time(0).Remaining(), 0u);
    const Time hundred(100);
    EXPECT_EQ(hundred.Remaining(), 100u);
    Sleep(100);
    EXPECT_EQ(hundred.Remaining(), 0u);
    Sleep(0xFFFFFFFFu - timeGetTime() - 20); // 20 ms before the wrap
    const Time acrossWrap(50);
    Sleep(30);
    EXPECT_LT(timeGetTime(), 20u); // wrapped
    EXPECT_EQ(acrossWrap.Remaining(), 20u);
    Sleep(20);
    EXPECT_EQ(acrossWrap.Remaining(), 0u);
    const Time unlimited(Time::kUnlimited);
    Sleep(0xFFFFFFF0u);
    EXPECT_EQ(unlimited.Remaining(), Time::kUnlimited);
}

class CountingLock : public ILockable, public IClosable, public ILockableWithMode<uint32_t>
{
  public:
    bool Lock(const ITime&, RwErrorNumber&) override { return true; }
    bool Unlock(RwErrorNumber&) override { return ++unlocks, true; }
    bool Close(RwErrorNumber&) override { return ++closes, true; }
    bool LockWithMode(uint32_t, const ITime&, RwErrorNumber&) override { return true; }
    bool UnlockWithMode(uint32_t mode, RwErrorNumber&) override { return lastMode = mode, ++unlocks, true; }
    int unlocks = 0;
    int closes = 0;
    uint32_t lastMode = 0;
};

TEST_F(BleBaseTest, GuardsReleaseOnEveryPathUnlessDismissed)
{
    CountingLock counted;
    {
        AutoRelLockable unlock(&counted);
        AutoRelClosable close(&counted);
        AutoRelLockableWithMode<uint32_t> mode(&counted, 4);
    }
    EXPECT_EQ(counted.unlocks, 2);
    EXPECT_EQ(counted.closes, 1);
    EXPECT_EQ(counted.lastMode, 4u);
    {
        AutoRelLockable unlock(&counted);
        unlock.Dismiss();
    }
    EXPECT_EQ(counted.unlocks, 2);

    HANDLE none = INVALID_HANDLE_VALUE;
    { AutoRelHandle guard(&none); }
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    HANDLE copy = semaphore;
    { AutoRelHandle guard(&semaphore); }
    EXPECT_EQ(semaphore, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(copy)); // it really was closed

    const size_t heapBlocks = HeapHostOutstandingCount();
    void* block = HeapAlloc(GetProcessHeap(), 0, 16);
    { AutoRelPtr guard(&block); }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(HeapHostOutstandingCount(), heapBlocks); // it really went back to the heap

    HDEVINFO set = SetupDiGetClassDevsW(&kReaderServiceUuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    HDEVINFO setCopy = set;
    { AutoRelHDevInfo guard(&set); }
    EXPECT_EQ(set, nullptr);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(setCopy));

    // Released shared when taken shared: an exclusive taker gets in afterwards.
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    { AutoRelSRW guard(&lock, 1); }
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    { AutoRelSRW guard(&lock, 0); }
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    ReleaseSRWLockShared(&lock);
}

TEST_F(BleBaseTest, ThirtyTwoHoldersShareAReaderAndTheNextOneIsRefused)
{
    std::vector<std::unique_ptr<DeviceLock>> holders;
    RwErrorNumber error = 0;
    for (int i = 0; i < 32; ++i)
    {
        holders.push_back(std::make_unique<DeviceLock>());
        ASSERT_TRUE(holders.back()->AcquireShared(0, error)) << i;
    }
    DeviceLock extra;
    EXPECT_FALSE(extra.AcquireShared(0, error));
    EXPECT_EQ(error, RwErrNoFreeSlot);
    uint32_t count = 0;
    ASSERT_TRUE(holders[0]->CountHolders(count, error));
    EXPECT_EQ(count, 32u);
    holders[5]->Close(error);
    ASSERT_TRUE(extra.AcquireShared(0, error));
    HANDLE slot = OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_0_5");
    EXPECT_NE(slot, nullptr); // the freed slot number was taken again
    CloseHandle(slot);
    EXPECT_FALSE(extra.AcquireShared(1, error));
    EXPECT_EQ(error, RwErrAlreadyHeld);
    // Another reader index is another lock.
    DeviceLock other;
    EXPECT_TRUE(other.AcquireShared(1, error));
    EXPECT_TRUE(other.Lock(Time(0), error));
}

TEST_F(BleBaseTest, CountingHoldersAloneLeavesNoOtherSlotBehind)
{
    DeviceLock lock;
    RwErrorNumber error = 0;
    ASSERT_TRUE(lock.AcquireShared(2, error));
    uint32_t count = 0;
    ASSERT_TRUE(lock.CountHolders(count, error));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\marlokbtle_lock_2_1"), nullptr);
}

TEST_F(BleBaseTest, ExclusiveHoldWaitsForAnotherProcessAndEndsAtTheDeadline)
{
    machine::Process* other = machine::CreateProcess("other host");
    DeviceLock mine;
    RwErrorNumber error = 0;
    EXPECT_FALSE(mine.Lock(Time(10), error));
    EXPECT_EQ(error, RwErrNotOpened);
    ASSERT_TRUE(mine.AcquireShared(0, error));
    EXPECT_FALSE(mine.Unlock(error));
    EXPECT_EQ(error, RwErrUnspecified);

    DeviceLock theirs;
    RunIn(other, [&] {
        ASSERT_TRUE(theirs.AcquireShared(0, error));
        ASSERT_TRUE(theirs.Lock(Time(0), error));
    });
    EXPECT_FALSE(mine.Lock(Time(50), error));
    EXPECT_EQ(error, RwErrDeadline);
    EXPECT_EQ(machine::Now(), Ms(50));
    machine::ThreadObject* releaser = machine::StartThread(other, "releaser", [&] {
        Sleep(30);
        RwErrorNumber e = 0;
        theirs.Unlock(e);
    });
    ASSERT_TRUE(mine.Lock(Time(1000), error));
    EXPECT_LE(machine::Now(), Ms(50 + 30 + 2));
    EXPECT_FALSE(mine.Lock(Time(0), error));
    EXPECT_EQ(error, RwErrAlreadyHeld);
    machine::JoinThread(releaser);
    machine::ReleaseThread(releaser);
    RunIn(other, [&] { theirs.Close(error); });
}

TEST_F(BleBaseTest, AnOrdinaryProcessCanNeitherTakeASlotNorTheReader)
{
    machine::Process* host = machine::CreateProcess("driver host");
    machine::security::SetProcessToken(host, machine::security::ServiceToken(machine::security::kSidLocalService));
    machine::Process* user = machine::CreateProcess("user app");
    machine::security::SetProcessToken(user, machine::security::InteractiveUserToken(false));
    DeviceLock driver;
    RwErrorNumber error = 0;
    RunIn(host, [&] {
        ASSERT_TRUE(driver.AcquireShared(0, error));
        ASSERT_TRUE(driver.Lock(Time(0), error));
    });
    RunIn(user, [&] {
        DeviceLock squatter;
        EXPECT_FALSE(squatter.AcquireShared(0, error));
        EXPECT_EQ(error, RwErrNoFreeSlot);
    });
    // The driver's slot is refused to the administrator's process as well as counted for it.
    RunIn(host, [&] {
        RwErrorNumber e = 0;
        driver.Unlock(e);
    });
    DeviceLock admin;
    ASSERT_TRUE(admin.AcquireShared(0, error));
    uint32_t count = 0;
    ASSERT_TRUE(admin.CountHolders(count, error));
    EXPECT_EQ(count, 2u);
    RunIn(host, [&] { driver.Close(error); });
}

} // namespace

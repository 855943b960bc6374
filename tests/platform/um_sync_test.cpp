// The user-mode locks, condition variables, semaphores and multimedia timer over the machine: waits are host
// waits in virtual time, every waiter is woken where Windows wakes it, named semaphores keep their security, and
// the millisecond clock wraps as a 32-bit count.
#include "host_test.h"

#include "windows.h"

#include "mmsystem.h"
#include "sddl.h"

#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/security.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{

using UserSyncTest = HostTest;

void RunIn(machine::Process* process, const std::function<void()>& body)
{
    machine::ThreadObject* thread = machine::StartThread(process, "app", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

TEST_F(UserSyncTest, SharedHoldersRunTogetherAndAnExclusiveOneWaitsForThemAll)
{
    SRWLOCK lock = SRWLOCK_INIT;
    int64_t exclusiveAt = -1;
    AcquireSRWLockShared(&lock);
    std::thread reader([&] {
        AcquireSRWLockShared(&lock); // a second shared holder gets in at once
        Sleep(30);
        ReleaseSRWLockShared(&lock);
    });
    std::thread writer([&] {
        Sleep(5);
        AcquireSRWLockExclusive(&lock);
        exclusiveAt = machine::Now();
        ReleaseSRWLockExclusive(&lock);
    });
    Sleep(10);
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockShared(&lock);
    reader.join();
    writer.join();
    EXPECT_EQ(exclusiveAt, Ms(30));
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);
}

TEST_F(UserSyncTest, WakeAllWakesEveryWaiterAndWakeOneWakesOne)
{
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    int generation = 0;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            AcquireSRWLockShared(&lock);
            while (generation == 0)
                EXPECT_TRUE(SleepConditionVariableSRW(&changed, &lock, INFINITE, CONDITION_VARIABLE_LOCKMODE_SHARED));
            ReleaseSRWLockShared(&lock);
            woke++;
        });
    Sleep(10);
    AcquireSRWLockExclusive(&lock);
    generation = 1;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&changed);
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woke.load(), 3);

    // One wake, two waiters: the second one times out.
    std::atomic<int> timedOut{0};
    waiters.clear();
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            AcquireSRWLockExclusive(&lock);
            if (!SleepConditionVariableSRW(&changed, &lock, 100, 0))
            {
                EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
                timedOut++;
            }
            ReleaseSRWLockExclusive(&lock);
        });
    Sleep(10);
    WakeConditionVariable(&changed);
    for (std::thread& waiter : waiters)
        waiter.join();
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_EQ(machine::Now(), Ms(110));
}

TEST_F(UserSyncTest, CriticalSectionIsReentrantAndAConditionWaitReleasesItWhole)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;
    bool flag = false;
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    std::thread probe([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); });
    probe.join();
    std::thread other([&] {
        Sleep(10);
        EnterCriticalSection(&section);
        flag = true;
        LeaveCriticalSection(&section);
        WakeConditionVariable(&ready);
    });
    while (!flag)
        EXPECT_TRUE(SleepConditionVariableCS(&ready, &section, 1000));
    LeaveCriticalSection(&section);
    // Still entered once: the other thread cannot get in until the last leave.
    std::thread second([&] { EXPECT_FALSE(TryEnterCriticalSection(&section)); });
    second.join();
    LeaveCriticalSection(&section);
    other.join();
    DeleteCriticalSection(&section);
}

TEST_F(UserSyncTest, ReleasingALockNotHeldStopsTheMachine)
{
    EXPECT_DEATH(
        {
            SRWLOCK lock = SRWLOCK_INIT;
            ReleaseSRWLockExclusive(&lock);
        },
        "HOST_LOCK_NOT_OWNED");
    EXPECT_DEATH(
        {
            SRWLOCK lock = SRWLOCK_INIT;
            AcquireSRWLockExclusive(&lock);
            ReleaseSRWLockShared(&lock);
        },
        "HOST_LOCK_NOT_OWNED");
    EXPECT_DEATH(
        {
            SRWLOCK lock = SRWLOCK_INIT;
            AcquireSRWLockExclusive(&lock);
            AcquireSRWLockExclusive(&lock);
        },
        "HOST_SRWLOCK_RECURSION");
}

TEST_F(UserSyncTest, NamedSemaphoreOpensAsItExistsAndCountsToItsMaximum)
{
    HANDLE first = CreateSemaphoreA(nullptr, 1, 1, "Global\\slot_0_0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE second = CreateSemaphoreW(nullptr, 1, 1, u"Global\\SLOT_0_0");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(ReleaseSemaphore(first, 1, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(WaitForSingleObject(second, 0), DWORD(WAIT_OBJECT_0));
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(first, 1, &previous));
    EXPECT_EQ(previous, 0);
    CloseHandle(first);
    CloseHandle(second);
    // The name goes with the last handle.
    EXPECT_EQ(OpenSemaphoreW(SYNCHRONIZE, FALSE, u"Global\\slot_0_0"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateSemaphoreW(nullptr, 2, 1, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(UserSyncTest, SemaphoreSecurityDecidesWhoOpensAndWhoCreatesGlobalNames)
{
    machine::Process* service = machine::CreateProcess("service");
    machine::security::SetProcessToken(service, machine::security::ServiceToken(machine::security::kSidLocalService));
    machine::Process* user = machine::CreateProcess("user");
    machine::security::SetProcessToken(user, machine::security::InteractiveUserToken(false));
    machine::Process* admin = machine::CreateProcess("admin");

    HANDLE byDefault = nullptr;
    HANDLE secured = nullptr;
    RunIn(service, [&] {
        byDefault = CreateSemaphoreW(nullptr, 0, 1, u"Global\\default");
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;GA;;;LS)(A;;GA;;;BA)",
                                                                         SDDL_REVISION_1, &descriptor, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
        secured = CreateSemaphoreW(&attributes, 0, 1, u"Global\\secured");
        LocalFree(descriptor);
    });
    ASSERT_NE(byDefault, nullptr);
    ASSERT_NE(secured, nullptr);
    RunIn(user, [&] {
        EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"Global\\default"), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"Global\\secured"), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // A standard user may not make a global name at all.
        EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"Global\\squatted"), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    });
    RunIn(admin, [&] {
        EXPECT_EQ(CreateSemaphoreW(nullptr, 0, 1, u"Global\\default"), nullptr); // the default lets in SYSTEM only
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        HANDLE opened = CreateSemaphoreW(nullptr, 0, 1, u"Global\\secured");
        EXPECT_NE(opened, nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        CloseHandle(opened);
    });
    RunIn(service, [&] {
        CloseHandle(byDefault);
        CloseHandle(secured);
    });
    PSECURITY_DESCRIPTOR bad = nullptr;
    EXPECT_FALSE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(X;;GA;;;LS)", SDDL_REVISION_1, &bad, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// An event a driver made with an access list, as the connect event of target mode: everybody may wait on it, only
// the system may set it.
TEST_F(UserSyncTest, EventAccessListDecidesWhoOpensAndWhoSets)
{
    HANDLE owner = CreateEventW(nullptr, TRUE, FALSE, u"Global\\guarded");
    void* body = machine::LookupNamedObject(u"\\BaseNamedObjects\\guarded");
    ASSERT_NE(body, nullptr);
    machine::security::SecurityDescriptor descriptor;
    descriptor.owner = machine::security::kSidSystem;
    descriptor.daclPresent = true;
    descriptor.dacl = {{true, machine::security::kSidEveryone, SYNCHRONIZE},
                       {true, machine::security::kSidSystem, EVENT_ALL_ACCESS}};
    machine::security::SetObjectSecurity(body, descriptor);
    machine::DereferenceObject(body);

    machine::Process* user = machine::CreateProcess("user");
    machine::security::SetProcessToken(user, machine::security::InteractiveUserToken(false));
    RunIn(user, [&] {
        EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Global\\guarded"), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        HANDLE waiter = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\guarded");
        ASSERT_NE(waiter, nullptr);
        EXPECT_FALSE(SetEvent(waiter)) << "a handle that may only wait sets nothing";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_EQ(WaitForSingleObject(waiter, 0), DWORD(WAIT_TIMEOUT));
        CloseHandle(waiter);
    });
    CloseHandle(owner);
}

TEST_F(UserSyncTest, MillisecondClockWrapsAndPeriodsMustBeMatched)
{
    EXPECT_EQ(timeGetTime(), DWORD(0));
    Sleep(0xFFFFFFF0); // 49.7 days of virtual time
    EXPECT_EQ(timeGetTime(), DWORD(0xFFFFFFF0));
    Sleep(0x20);
    EXPECT_EQ(timeGetTime(), DWORD(0x10));
    EXPECT_EQ(timeBeginPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), MMRESULT(TIMERR_NOCANDO));
    EXPECT_EQ(timeBeginPeriod(0), MMRESULT(TIMERR_NOCANDO));
}

} // namespace

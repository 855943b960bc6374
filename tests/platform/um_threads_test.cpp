// Win32 threads and the C runtime's thread creation as host threads.
#include "host_test.h"

#include "process.h"
#include "windows.h"

#include <atomic>

namespace
{

using UserThreadTest = HostTest;

TEST_F(UserThreadTest, ThreadsRunOnTheHostAndEndWithTheirResultAsExitCode)
{
    static std::atomic<int> ran{0};
    ran = 0;
    static int two = 2;
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID argument) -> DWORD {
            Sleep(500); // a host wait: the virtual clock jumps
            ran += *static_cast<int*>(argument);
            return 313000;
        },
        &two, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 100), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 313000u);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(CloseHandle(thread));

    unsigned crtId = 0;
    const uintptr_t crt = _beginthreadex(
        nullptr, 0, [](void*) -> unsigned { _endthreadex(7); }, nullptr, 0, &crtId);
    ASSERT_NE(crt, 0u);
    HANDLE crtThread = reinterpret_cast<HANDLE>(crt);
    EXPECT_EQ(WaitForSingleObject(crtThread, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeThread(crtThread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(GetThreadId(crtThread), crtId);
    EXPECT_TRUE(CloseHandle(crtThread));
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

} // namespace

// Applications' requests through the I/O manager to the test drivers' stack: opening by device interface, buffered
// and direct transfers, pending and overlapped requests, cancellation, cleanup and close, handles shared between
// processes, device interface enumeration, and the Win32 errors callers see.
#include "support/device_stack.h"

#include "windows.h"

#include "setupapi.h"

#include "machine/objects.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using UserIoTest = DeviceStackTest;

class Handle
{
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator HANDLE() const { return handle_; }
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void Close()
    {
        if (Valid())
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE handle_;
};

// Runs body on a new host thread of the process and waits for it.
void RunIn(machine::Process* process, const std::function<void()>& body)
{
    machine::ThreadObject* thread = machine::StartThread(process, "app", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

struct Enumerated
{
    std::u16string path;
    DWORD flags;
};

// What an application finds with SetupDi, the way applications look for it.
std::vector<Enumerated> EnumerateInterfaces(DWORD flags)
{
    std::vector<Enumerated> found;
    HDEVINFO set = SetupDiGetClassDevsW(&testdrv::kInterfaceGuid, nullptr, nullptr, flags | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVICE_INTERFACE_DATA data{sizeof(SP_DEVICE_INTERFACE_DATA)};
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &testdrv::kInterfaceGuid, index, &data); ++index)
    {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        std::vector<uint8_t> buffer(size);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr))
            found.push_back(Enumerated{detail->DevicePath, data.Flags});
    }
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

std::u16string InterfacePath()
{
    std::vector<Enumerated> found = EnumerateInterfaces(DIGCF_PRESENT);
    return found.size() == 1 ? found[0].path : std::u16string();
}

HANDLE Open(const std::u16string& path, DWORD flags = 0)
{
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Starts a request the lower driver queues, on an overlapped handle.
void StartPending(HANDLE file, OVERLAPPED& overlapped, uint8_t* out, DWORD outSize)
{
    EXPECT_FALSE(DeviceIoControl(file, testdrv::kIoctlPend, nullptr, 0, out, outSize, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
}

bool Contains(const std::vector<std::string>& log, const std::string& entry)
{
    for (const std::string& line : log)
        if (line == entry)
            return true;
    return false;
}

TEST_F(UserIoTest, BufferedIoctlFromAProcessReachesTheLowerDriverAndReturnsThroughTheFilter)
{
    CreateAndStart();
    const std::u16string path = InterfacePath();
    ASSERT_FALSE(path.empty());
    testdrv::TakeLog();
    machine::Process* app = machine::CreateProcess("reader-app");
    uint8_t out[8] = {};
    DWORD returned = 0;
    BOOL ok = FALSE;
    RunIn(app, [&] {
        Handle file(Open(path + u"\\+ioctl"));
        ASSERT_TRUE(file.Valid()) << GetLastError();
        const uint8_t in[5] = {1, 2, 3, 4, 5};
        ok = DeviceIoControl(file, testdrv::kIoctlEcho, const_cast<uint8_t*>(in), sizeof in, out, sizeof out, &returned,
                             nullptr);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(returned, 5u);
    const uint8_t expected[8] = {2, 3, 4, 5, 6, 0, 0, 0}; // only Information bytes come back
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
    const std::vector<std::string> log = {
        "tfilter CREATE",
        "tlower CREATE \"\\+ioctl\"",
        "tfilter IOCTL",
        "tlower IOCTL echo 5 from process " + std::to_string(machine::ProcessId(app)),
        "tfilter IOCTL completion STATUS_SUCCESS pending=0",
        "tfilter CLEANUP",
        "tlower CLEANUP",
        "tfilter CLOSE",
        "tlower CLOSE",
    };
    EXPECT_EQ(testdrv::TakeLog(), log);
}

TEST_F(UserIoTest, DirectTransfersHandTheDriverAnMdlOverTheCallersBuffer)
{
    CreateAndStart();
    Handle file(Open(InterfacePath()));
    ASSERT_TRUE(file.Valid());

    uint8_t data[100];
    std::memset(data, 0, sizeof data);
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, data, sizeof data, &read, nullptr));
    EXPECT_EQ(read, DWORD(sizeof data));
    for (DWORD i = 0; i < read; ++i)
        ASSERT_EQ(data[i], uint8_t(i ^ 0x5A)) << "byte " << i;
    EXPECT_TRUE(Contains(testdrv::TakeLog(), "tlower READ 100 via MDL"));

    uint8_t filled[33] = {};
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(file, testdrv::kIoctlFillDirect, nullptr, 0, filled, sizeof filled, &returned, nullptr));
    EXPECT_EQ(returned, DWORD(sizeof filled));
    for (uint8_t byte : filled)
        ASSERT_EQ(byte, 0xC3);
}

TEST_F(UserIoTest, RequestCompletedLaterOnAnotherThreadWakesTheOverlappedWaiter)
{
    CreateAndStart();
    Handle file(Open(InterfacePath(), FILE_FLAG_OVERLAPPED));
    ASSERT_TRUE(file.Valid());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    uint8_t out[16] = {};
    testdrv::TakeLog();
    StartPending(file, overlapped, out, sizeof out);
    EXPECT_EQ(NTSTATUS(overlapped.Internal), STATUS_PENDING);
    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

    const int64_t issuedAt = machine::Now();
    machine::ThreadObject* completer = machine::StartThread(machine::SystemProcess(), "completer", [] {
        Sleep(250);
        EXPECT_TRUE(testdrv::CompletePending(STATUS_SUCCESS, 10, 0xAB));
    });
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &transferred, TRUE));
    EXPECT_EQ(machine::Now() - issuedAt, Ms(250));
    machine::JoinThread(completer);
    machine::ReleaseThread(completer);
    EXPECT_EQ(transferred, 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], 0xAB);
    EXPECT_EQ(out[10], 0);
    EXPECT_TRUE(Contains(testdrv::TakeLog(), "tfilter IOCTL completion STATUS_SUCCESS pending=1"));
}

TEST_F(UserIoTest, CancelIoExRunsTheDriversCancelRoutine)
{
    CreateAndStart();
    Handle file(Open(InterfacePath(), FILE_FLAG_OVERLAPPED));
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    uint8_t out[4];
    testdrv::TakeLog();
    StartPending(file, overlapped, out, sizeof out);
    EXPECT_EQ(testdrv::PendingCount(), 1u);

    EXPECT_TRUE(CancelIoEx(file, &overlapped));
    DWORD transferred = 99;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(testdrv::PendingCount(), 0u);
    const std::vector<std::string> log = testdrv::TakeLog();
    EXPECT_TRUE(Contains(log, "tlower CANCEL"));
    EXPECT_TRUE(Contains(log, "tfilter IOCTL completion STATUS_CANCELLED pending=1"));

    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
}

TEST_F(UserIoTest, CleanupComesWithTheLastHandleAndCloseOnlyAfterThePendingRequest)
{
    CreateAndStart();
    Handle first(Open(InterfacePath(), FILE_FLAG_OVERLAPPED));
    HANDLE second = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &second, 0, FALSE, DUPLICATE_SAME_ACCESS));
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    uint8_t out[4];
    StartPending(second, overlapped, out, sizeof out);
    testdrv::TakeLog();

    first.Close();
    EXPECT_EQ(testdrv::TakeLog(), std::vector<std::string>{});
    ASSERT_TRUE(CloseHandle(second));
    EXPECT_EQ(testdrv::TakeLog(), (std::vector<std::string>{"tfilter CLEANUP", "tlower CLEANUP"}));

    ASSERT_TRUE(testdrv::CompletePending(STATUS_SUCCESS, 2, 0x11));
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(NTSTATUS(overlapped.Internal), STATUS_SUCCESS);
    machine::io::WaitForDeferredCloses();
    const std::vector<std::string> log = {
        "tfilter IOCTL completion STATUS_SUCCESS pending=1",
        "tfilter CLOSE",
        "tlower CLOSE",
    };
    EXPECT_EQ(testdrv::TakeLog(), log);
}

TEST_F(UserIoTest, HandleDuplicatedIntoAnotherProcessKeepsTheFileObject)
{
    CreateAndStart();
    const std::u16string path = InterfacePath();
    machine::Process* opener = machine::CreateProcess("opener");
    machine::Process* user = machine::CreateProcess("user");
    uint8_t seenByOpener[12] = {};
    uint8_t seenByUser[12] = {};
    HANDLE inUser = nullptr;
    HANDLE inOpener = nullptr;
    RunIn(opener, [&] {
        inOpener = Open(path);
        ASSERT_NE(inOpener, INVALID_HANDLE_VALUE);
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(inOpener, testdrv::kIoctlFileContext, nullptr, 0, seenByOpener, sizeof seenByOpener,
                                    &returned, nullptr));
        Handle target(OpenProcess(PROCESS_DUP_HANDLE, FALSE, machine::ProcessId(user)));
        ASSERT_TRUE(target.Valid());
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), inOpener, target, &inUser, 0, FALSE, DUPLICATE_SAME_ACCESS));
    });
    testdrv::TakeLog();
    RunIn(user, [&] {
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(inUser, testdrv::kIoctlFileContext, nullptr, 0, seenByUser, sizeof seenByUser,
                                    &returned, nullptr));
    });
    // Same FsContext, and the opener the driver recorded at create is still the first process.
    EXPECT_EQ(std::memcmp(seenByOpener, seenByUser, sizeof seenByUser), 0);
    ULONG recordedOpener = 0;
    std::memcpy(&recordedOpener, seenByUser + sizeof(PVOID), sizeof recordedOpener);
    EXPECT_EQ(recordedOpener, machine::ProcessId(opener));

    RunIn(opener, [&] { EXPECT_TRUE(CloseHandle(inOpener)); });
    EXPECT_EQ(testdrv::TakeLog(),
              (std::vector<std::string>{"tfilter IOCTL", "tfilter IOCTL completion STATUS_SUCCESS pending=0"}));
    RunIn(user, [&] { EXPECT_TRUE(CloseHandle(inUser)); });
    const std::vector<std::string> log = {"tfilter CLEANUP", "tlower CLEANUP", "tfilter CLOSE", "tlower CLOSE"};
    EXPECT_EQ(testdrv::TakeLog(), log);
}

TEST_F(UserIoTest, DeviceInterfacesAreSeenAndOpenedOnlyWhileEnabled)
{
    Create();
    EXPECT_TRUE(EnumerateInterfaces(DIGCF_PRESENT).empty());
    std::vector<Enumerated> registered = EnumerateInterfaces(0);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].flags, 0u);

    ASSERT_TRUE(machine::pnp::StartDevice(device_).ok());
    std::vector<Enumerated> present = EnumerateInterfaces(DIGCF_PRESENT);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].flags, DWORD(SPINT_ACTIVE));
    EXPECT_EQ(present[0].path, u"\\\\?\\usb#vid_0b0b&pid_2020#5&1a2b3c&0&2#{6a1c3f52-0d4e-4b7a-9e21-5f33c8107d44}");
    Handle opened(Open(present[0].path));
    EXPECT_TRUE(opened.Valid());
    opened.Close();

    ASSERT_TRUE(machine::pnp::SurpriseRemove(device_).ok());
    EXPECT_TRUE(EnumerateInterfaces(DIGCF_PRESENT).empty());
    Handle gone(Open(present[0].path));
    EXPECT_FALSE(gone.Valid());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(UserIoTest, InterfaceDetailFollowsTheSizeProtocol)
{
    CreateAndStart();
    HDEVINFO set =
        SetupDiGetClassDevsW(&testdrv::kInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{sizeof(SP_DEVICE_INTERFACE_DATA)};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &testdrv::kInterfaceGuid, 0, &data));
    const std::u16string expected = InterfacePath();
    const DWORD needed =
        DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (expected.size() + 1) * sizeof(WCHAR));

    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, needed);

    std::vector<uint8_t> buffer(size);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = size; // the buffer's size is not what cbSize wants
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr));
    EXPECT_EQ(std::u16string(detail->DevicePath), expected);

    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &testdrv::kInterfaceGuid, 1, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(UserIoTest, DriverStatusesReachTheCallerAsWin32Errors)
{
    CreateAndStart();
    Handle file(Open(InterfacePath()));
    ASSERT_TRUE(file.Valid());
    struct Case
    {
        NTSTATUS status;
        BOOL result = FALSE;
        DWORD error = 0;
        DWORD returned = 0;
    };
    const Case cases[] = {
        {.status = STATUS_SUCCESS, .result = TRUE, .returned = 4},
        {.status = STATUS_BUFFER_OVERFLOW, .error = ERROR_MORE_DATA, .returned = 4}, // a warning still transfers
        {.status = STATUS_BUFFER_TOO_SMALL, .error = ERROR_INSUFFICIENT_BUFFER},
        {.status = STATUS_INVALID_DEVICE_STATE, .error = ERROR_BAD_COMMAND},
        {.status = STATUS_IO_TIMEOUT, .error = ERROR_SEM_TIMEOUT},
        {.status = STATUS_DELETE_PENDING, .error = ERROR_ACCESS_DENIED},
        {.status = STATUS_CANCELLED, .error = ERROR_OPERATION_ABORTED},
        {.status = STATUS_NO_SUCH_DEVICE, .error = ERROR_FILE_NOT_FOUND},
        // a warning too, though it reads like an error
        {.status = STATUS_DEVICE_BUSY, .error = ERROR_BUSY, .returned = 4},
        {.status = STATUS_NO_MEDIA, .error = ERROR_NO_MEDIA_IN_DRIVE},
        {.status = NTSTATUS(0xC0070057L), .error = ERROR_INVALID_PARAMETER}, // a Win32 error carried in a status
        {.status = NTSTATUS(0xC0ABCDEFL), .error = ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(HostNtStatusName(c.status) ? HostNtStatusName(c.status) : std::to_string(c.status));
        uint8_t request[8];
        const ULONG fill = 4;
        std::memcpy(request, &c.status, 4);
        std::memcpy(request + 4, &fill, 4);
        uint8_t out[8] = {};
        DWORD returned = 77;
        SetLastError(12345);
        EXPECT_EQ(DeviceIoControl(file, testdrv::kIoctlFailWith, request, sizeof request, out, sizeof out, &returned,
                                  nullptr),
                  c.result);
        if (!c.result)
        {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(returned, c.returned);
    }
}

TEST_F(UserIoTest, NamedEventsAreOneObjectAcrossProcessesAndModes)
{
    Handle mine(CreateEventW(nullptr, TRUE, FALSE, u"Global\\ReaderArrived"));
    ASSERT_TRUE(mine.Valid());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    void* kernelView = machine::LookupNamedObject(u"\\BaseNamedObjects\\ReaderArrived");
    EXPECT_NE(kernelView, nullptr);
    if (kernelView != nullptr)
        machine::DereferenceObject(kernelView);

    machine::Process* other = machine::CreateProcess("other");
    RunIn(other, [] {
        Handle theirs(CreateEventW(nullptr, TRUE, FALSE, u"ReaderArrived"));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        EXPECT_TRUE(SetEvent(theirs));
    });
    EXPECT_EQ(WaitForSingleObject(mine, 0), DWORD(WAIT_OBJECT_0));

    Handle never(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    const int64_t before = machine::Now();
    const HANDLE both[2] = {never, never};
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 1500), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(machine::Now() - before, Ms(1500));

    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Global\\NoSuchEvent"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(uintptr_t(0x7ff0)), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

using UserIoDeathTest = DeviceStackTest;

void ForgetThePendingMark(const std::u16string& path)
{
    testdrv::TheKnobs().filterSkipsPendingMark = true;
    Handle file(Open(path));
    machine::ThreadObject* completer = machine::StartThread(machine::SystemProcess(), "completer", [] {
        Sleep(10);
        testdrv::CompletePending(STATUS_SUCCESS, 0, 0);
    });
    uint8_t out[4];
    DWORD returned = 0;
    DeviceIoControl(file, testdrv::kIoctlPend, nullptr, 0, out, sizeof out, &returned, nullptr);
    machine::JoinThread(completer);
}

TEST_F(UserIoDeathTest, PendingReturnedWithoutTheMarkStopsTheMachine)
{
    CreateAndStart();
    const std::u16string path = InterfacePath();
    EXPECT_DEATH(ForgetThePendingMark(path), "HOST STOP: DRIVER_VERIFIER_IOMANAGER_VIOLATION.*never marked pending");
}

} // namespace

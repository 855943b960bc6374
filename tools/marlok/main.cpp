// marlok: the command-line host. It boots the host machine and runs the package on it.
#include "core/util.h"

#include "machine/machine.h"
#include "machine/pool.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

void Say(const char* text)
{
    const int64_t now = machine::Now();
    std::printf("[%4lld.%06lld] %s\n", static_cast<long long>(now / 10000000),
                static_cast<long long>((now % 10000000) / 10), text);
    std::fflush(stdout);
}

struct DemoThread
{
    KEVENT done;
    ULONG wakes = 0;
};

// The polling thread's rhythm without a driver: wake once every polling interval, stamp the tick, and stop.
VOID DemoThreadBody(PVOID context)
{
    auto* demo = static_cast<DemoThread*>(context);
    for (int i = 0; i < 3; ++i)
    {
        UTIL_DelayMs(1000);
        demo->wakes++;
        char line[96];
        std::snprintf(line, sizeof line, "system thread: polling interval passed, tick %llu ms",
                      static_cast<unsigned long long>(UTIL_GetTickMs()));
        Say(line);
    }
    KeSetEvent(&demo->done, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

int Demo()
{
    machine::MachineOptions options;
    options.mainProcessName = "marlok";
    machine::Machine host(options);
    Say("host machine booted in virtual time");

    auto* demo = static_cast<DemoThread*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DemoThread), 'WWrJ'));
    if (demo == nullptr)
        return 1;
    RtlZeroMemory(demo, sizeof *demo);
    KeInitializeEvent(&demo->done, NotificationEvent, FALSE);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, DemoThreadBody, demo)))
        return 1;
    Say("system thread started");
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    const bool ok = demo->wakes == 3 && machine::Now() == 3 * 10000000LL;
    Say(ok ? "system thread ended after three polling intervals" : "system thread did not keep its rhythm");

    ExFreePoolWithTag(demo, 'WWrJ');
    const std::string pool = machine::pool::Describe();
    Say(("pool: " + pool).c_str());
    return ok && machine::pool::OutstandingCount() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "demo") == 0)
        return Demo();
    std::fprintf(stderr, "usage: marlok demo\n");
    return 2;
}

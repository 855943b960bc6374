#include "km/debug.h"

#include "km/ntstrsafe.h"
#include "machine/debug_output.h"
#include "machine/scheduler.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace
{

constexpr size_t kLineBytes = 512;

std::atomic<bool> g_outputSet{false};

machine::HostMutex& OutputLock()
{
    static machine::HostMutex lock;
    return lock;
}

machine::DebugOutput& Output()
{
    static machine::DebugOutput output;
    return output;
}

} // namespace

namespace machine
{

void SetDebugOutput(DebugOutput output)
{
    std::lock_guard lock(OutputLock());
    g_outputSet.store(static_cast<bool>(output));
    Output() = std::move(output);
}

bool DebugOutputSet()
{
    return g_outputSet.load(std::memory_order_relaxed);
}

void WriteDebugLine(std::string_view line)
{
    std::lock_guard lock(OutputLock());
    if (Output())
        Output()(line);
}

} // namespace machine

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    if (!g_outputSet.load(std::memory_order_relaxed))
        return STATUS_SUCCESS;
    char line[kLineBytes];
    va_list args;
    va_start(args, Format);
    RtlStringCbVPrintfA(line, sizeof line, Format, args); // a cut line is still a line
    va_end(args);
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    std::lock_guard lock(OutputLock());
    if (Output())
        Output()(text);
    return STATUS_SUCCESS;
}

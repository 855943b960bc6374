#include "code_sampler.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <link.h>
#include <signal.h>
#include <ucontext.h>

namespace bench
{
namespace
{

// The module's executable address ranges, set before the timer starts and read by the handler.
constexpr int kMaxRanges = 8;
struct Range
{
    uintptr_t begin;
    uintptr_t end;
};
Range g_ranges[kMaxRanges];
int g_rangeCount = 0;
std::atomic<uint64_t> g_samples{0};
std::atomic<uint64_t> g_inModule{0};

struct Search
{
    const char* path;
};

int CollectRanges(dl_phdr_info* info, size_t, void* data)
{
    const auto* search = static_cast<const Search*>(data);
    if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, search->path) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && g_rangeCount < kMaxRanges; ++i)
    {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0)
            g_ranges[g_rangeCount++] = {info->dlpi_addr + header.p_vaddr,
                                        info->dlpi_addr + header.p_vaddr + header.p_memsz};
    }
    return 1;
}

void OnSample(int, siginfo_t*, void* context)
{
    const auto* user = static_cast<const ucontext_t*>(context);
    const auto pc = uintptr_t(user->uc_mcontext.gregs[REG_RIP]);
    g_samples.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < g_rangeCount; ++i)
        if (pc >= g_ranges[i].begin && pc < g_ranges[i].end)
        {
            g_inModule.fetch_add(1, std::memory_order_relaxed);
            return;
        }
}

} // namespace

CodeSampler::CodeSampler(const std::string& modulePath, int64_t intervalNs)
{
    g_rangeCount = 0;
    Search search{modulePath.c_str()};
    dl_iterate_phdr(CollectRanges, &search);
    if (g_rangeCount == 0)
        return;
    struct sigaction action = {};
    action.sa_sigaction = OnSample;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPROF, &action, nullptr);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGPROF;
    auto* timer = new timer_t;
    if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, timer) != 0)
    {
        delete timer;
        return;
    }
    itimerspec every = {};
    every.it_interval.tv_sec = intervalNs / 1000000000;
    every.it_interval.tv_nsec = intervalNs % 1000000000;
    every.it_value = every.it_interval;
    timer_settime(*timer, 0, &every, nullptr);
    timer_ = timer;
    running_ = true;
    g_samples = 0;
    g_inModule = 0;
}

CodeSampler::~CodeSampler()
{
    if (timer_ == nullptr)
        return;
    auto* timer = static_cast<timer_t*>(timer_);
    timer_delete(*timer);
    delete timer;
    signal(SIGPROF, SIG_IGN);
}

uint64_t CodeSampler::Samples() const
{
    return g_samples.load();
}

uint64_t CodeSampler::InModule() const
{
    return g_inModule.load();
}

int64_t ProcessCpuNs()
{
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace bench

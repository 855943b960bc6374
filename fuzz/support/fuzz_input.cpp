#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzstack
{

namespace
{
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;
} // namespace

GuardedBuffer::GuardedBuffer(size_t capacity) : bytes_(capacity + kGuard, kGuardByte), capacity_(capacity) {}

void GuardedBuffer::Check(size_t reported) const
{
    if (reported > capacity_)
        Fail("more bytes reported than the buffer holds");
    for (size_t i = capacity_; i < bytes_.size(); ++i)
    {
        if (bytes_[i] != kGuardByte)
            Fail("a write past the caller's buffer");
    }
}

machine::MachineOptions FuzzerMachineOptions()
{
    machine::MachineOptions options;
    options.mainProcessName = "fuzzer";
    return options;
}

void Fail(const std::string& what)
{
    std::fprintf(stderr, "*** fuzzer: %s\n", what.c_str());
    std::abort();
}

void Check(bool condition, const char* what)
{
    if (!condition)
        Fail(std::string("expected: ") + what);
}

} // namespace fuzzstack

namespace
{

constexpr char kNoLeakSearch[] = "-detect_leaks=0";

} // namespace

// libFuzzer searches the whole heap for a leak after every input whose allocations and frees differ in number. The
// host machine's threads, caches and records make them differ on nearly every input, so the search would cost far
// more than the input itself. A stack target checks its own balance after each input instead (the pool by tag, IRPs,
// file objects, handles); a -detect_leaks given on the command line comes later and still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> arguments;
    arguments.assign(*argv, *argv + *argc);
    arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), const_cast<char*>(kNoLeakSearch));
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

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

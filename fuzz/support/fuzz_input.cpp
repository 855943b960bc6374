#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzstack
{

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

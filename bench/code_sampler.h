// Where the process's CPU goes, by sampling: a timer on the process's CPU clock interrupts whichever thread is
// running every interval, and the sample counts as inside a module when the interrupted instruction is in the
// module's executable segments. What a module's code calls elsewhere (the host, the C++ library) counts elsewhere,
// so the share is the module's own code alone.
#pragma once

#include <cstdint>
#include <string>

namespace bench
{

class CodeSampler
{
  public:
    // Samples the module loaded from the path (as the loader names it) every interval of process CPU time.
    CodeSampler(const std::string& modulePath, int64_t intervalNs);
    ~CodeSampler();
    CodeSampler(const CodeSampler&) = delete;
    CodeSampler& operator=(const CodeSampler&) = delete;

    // Whether the module was found and the timer runs.
    bool Running() const { return running_; }
    uint64_t Samples() const;
    uint64_t InModule() const;

  private:
    bool running_ = false;
    void* timer_ = nullptr;
};

// The process's CPU time, all threads, in nanoseconds.
int64_t ProcessCpuNs();

} // namespace bench

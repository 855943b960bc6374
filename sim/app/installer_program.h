// The maker's installers as programs of the simulated machine: an installer started from its image records its
// command line, and, when it "installs", writes the uninstall entry a real installer writes (DisplayVersion under
// its product's GUID in the 32-bit registry view), after running for a while of virtual time. Registered with the
// host under the InternalName its image carries, so that a signed image downloaded and started runs it.
#pragma once

#include "machine/scheduler.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim
{

struct InstallerBehaviour
{
    std::string productGuid;      // without braces; empty: writes nothing
    std::string displayVersion = "1.0.0";
    uint32_t runMilliseconds = 2000; // virtual time the installation takes
    uint32_t exitCode = 0;
};

struct InstallerRun
{
    std::string program;     // its InternalName
    std::string imagePath;
    std::string commandLine;
    std::string responseFile; // the path after -f1, as given
    bool responseFileFound = false;
};

class InstallerPrograms
{
  public:
    // Registers the program with the machine (for the machine's life).
    void Register(const std::string& internalName, const InstallerBehaviour& behaviour);
    std::vector<InstallerRun> Runs() const;
    // How many of the runs have ended (their process too).
    size_t Ended() const;

  private:
    mutable machine::HostMutex lock_;
    std::vector<InstallerRun> runs_;
    size_t ended_ = 0;
};

// The response file of a command line: the quoted (or bare) item that directly follows "-f1"; empty when none.
std::string ResponseFileOf(const std::string& commandLine);

} // namespace sim

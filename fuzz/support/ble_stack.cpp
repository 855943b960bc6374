#include "ble_stack.h"

#include "ble/discovery.h"

#include "machine/machine.h"
#include "machine/objects.h"

#include "windows.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace blestack
{
namespace
{

struct Host
{
    machine::Machine machine{fuzzstack::FuzzerMachineOptions()};
    std::unique_ptr<sim::BleReader> reader;
    Stack stack{};
};

Host* g_host = nullptr;

void ShutDown()
{
    Host* host = g_host;
    g_host = nullptr;
    host->reader.reset();
    delete host;
}

} // namespace

Stack& TheStack()
{
    if (g_host == nullptr)
    {
        g_host = new Host();
        sim::BleReaderConfig config;
        config.address = kReaderAddress;
        g_host->reader = std::make_unique<sim::BleReader>(config);
        g_host->stack.reader = g_host->reader.get();
        InitializeReaderDirectory();
        std::atexit(ShutDown);
    }
    sim::BleReader& reader = *g_host->stack.reader;
    if (!reader.Connected())
        reader.RestoreLink();
    reader.ClearRecord();
    reader.Chip().ClearRecord();
    return g_host->stack;
}

size_t HandleCount()
{
    return machine::HandleCount(machine::CurrentProcess());
}

void CheckReaderUnlocked()
{
    for (int slot = -1; slot < 32; ++slot)
    {
        const std::string text = "Global\\marlokbtle_lock_0" + (slot < 0 ? std::string() : "_" + std::to_string(slot));
        const std::u16string name(text.begin(), text.end());
        HANDLE left = OpenSemaphoreW(SYNCHRONIZE, FALSE, name.c_str());
        if (left != nullptr)
        {
            CloseHandle(left);
            Fail("a lock of reader 0 is left behind: " + text);
        }
    }
}

} // namespace blestack

#include "installer/module_text.h"

#include "winuser.h"

#include <array>
#include <atomic>

namespace marlokinst
{

namespace
{

// Written at load and unload, read by every thread of the module.
std::atomic<HINSTANCE> g_instance{nullptr};

} // namespace

void SetModuleInstance(HINSTANCE instance)
{
    g_instance.store(instance);
}

HINSTANCE ModuleInstance()
{
    return g_instance.load();
}

std::string LoadModuleText(UINT id)
{
    std::array<char, kModuleTextMaxBytes + 1> buffer{};
    const int length = LoadStringA(ModuleInstance(), id, buffer.data(), int(buffer.size()));
    return length > 0 ? std::string(buffer.data(), size_t(length)) : std::string();
}

} // namespace marlokinst

// The system modules a program can look up by name, and the exports it finds in them. Exports carry the release
// that first had them, so that a program written for older systems sees what it would see there.
#include "um_internal.h"

#include "machine/os_config.h"

#include <cstring>

namespace
{

struct Export
{
    const char* name;
    FARPROC address;
    uint32_t sinceMajor; // first Windows release with the export
    uint32_t sinceMinor;
};

template <typename Function> FARPROC Address(Function* function)
{
    // Through void (*)(), which every function pointer converts to and from without a word.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

const Export kKernel32Exports[] = {
    {"GetSystemWow64DirectoryA", Address(&GetSystemWow64DirectoryA), 5, 1},
    {"Wow64DisableWow64FsRedirection", Address(&Wow64DisableWow64FsRedirection), 5, 1},
    {"Wow64RevertWow64FsRedirection", Address(&Wow64RevertWow64FsRedirection), 5, 1},
    {"GetVersionExA", Address(&GetVersionExA), 5, 0},
    {"GetSystemDirectoryA", Address(&GetSystemDirectoryA), 5, 0},
    {"GetSystemDefaultLangID", Address(&GetSystemDefaultLangID), 5, 0},
};

const Export kAdvapi32Exports[] = {
    {"RegOpenKeyExA", Address(&RegOpenKeyExA), 5, 0},
    {"RegQueryValueExA", Address(&RegQueryValueExA), 5, 0},
    {"RegCloseKey", Address(&RegCloseKey), 5, 0},
};

struct Module
{
    const char* name; // without ".dll"
    const Export* exports;
    size_t exportCount;
};

const Module kModules[] = {
    {"kernel32", kKernel32Exports, std::size(kKernel32Exports)},
    {"advapi32", kAdvapi32Exports, std::size(kAdvapi32Exports)},
};

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 0x20) : c;
}

bool NamesModule(std::string_view asked, const char* name)
{
    std::string folded;
    for (char c : asked)
        folded += Lower(c);
    return folded == name || folded == std::string(name) + ".dll";
}

const Module* FindModule(LPCSTR name)
{
    if (name == nullptr)
        return nullptr;
    for (const Module& module : kModules)
        if (NamesModule(name, module.name))
            return &module;
    return nullptr;
}

HMODULE HandleOf(const Module* module)
{
    return reinterpret_cast<HMODULE>(const_cast<Module*>(module));
}

const Module* ModuleOf(HMODULE handle)
{
    for (const Module& module : kModules)
        if (HandleOf(&module) == handle)
            return &module;
    return nullptr;
}

bool Exists(const Export& entry)
{
    const machine::WindowsVersion version = machine::GetWindowsVersion();
    return version.major > entry.sinceMajor || (version.major == entry.sinceMajor && version.minor >= entry.sinceMinor);
}

} // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    const Module* module = FindModule(lpLibFileName);
    if (module == nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return HandleOf(module);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    return LoadLibraryA(lpModuleName);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    bool programModule = false;
    if (FARPROC exported = um::ProgramModuleExport(hModule, lpProcName, &programModule); programModule)
    {
        if (exported == nullptr)
            SetLastError(ERROR_PROC_NOT_FOUND);
        return exported;
    }
    const Module* module = ModuleOf(hModule);
    if (module == nullptr)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A value below 0x10000 is an ordinal: the host's modules export by name only.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) >= 0x10000)
        for (size_t i = 0; i < module->exportCount; ++i)
            if (std::strcmp(module->exports[i].name, lpProcName) == 0 && Exists(module->exports[i]))
                return module->exports[i].address;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    if (ModuleOf(hLibModule) == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// Processes started from program images on drive C:. The image names the simulated program it stands for through
// the InternalName of its version resource (program_host.h); the program runs on a host thread of a new process of
// the machine, and its result becomes the process's exit code when the process ends.
#include "um_internal.h"

#include "um/program_host.h"

#include "machine/machine.h"
#include "machine/scheduler.h"

#include "winver.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace
{

constexpr DWORD kStillActive = 259;

struct Programs
{
    machine::HostMutex lock;
    uint64_t bootSerial = 0;
    std::map<std::string, ProgramMain> byName;
    std::map<uint32_t, uint32_t> exitCodes; // by process id, once ended
};

Programs& ThePrograms()
{
    static Programs programs;
    return programs;
}

// Under the lock: the registrations of this boot.
Programs& CurrentLocked(Programs& programs)
{
    if (programs.bootSerial != machine::BootSerial())
    {
        programs.bootSerial = machine::BootSerial();
        programs.byName.clear();
        programs.exitCodes.clear();
    }
    return programs;
}

// The executable of a command line: its first item, in double quotes when it holds blanks.
std::string ExecutableOf(const char* applicationName, const std::string& commandLine)
{
    if (applicationName != nullptr)
        return applicationName;
    if (!commandLine.empty() && commandLine[0] == '"')
    {
        const size_t end = commandLine.find('"', 1);
        return commandLine.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find_first_of(" \t"));
}

// The InternalName of the image's version resource, in its first translation; empty when it has none.
std::string InternalNameOf(const std::string& image, DWORD* error)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(image.c_str(), &ignored);
    if (size == 0)
    {
        *error = GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
        return {};
    }
    std::vector<uint8_t> block(size);
    void* translation = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoA(image.c_str(), 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) || length < 4)
    {
        *error = ERROR_BAD_EXE_FORMAT;
        return {};
    }
    const auto* words = static_cast<const uint16_t*>(translation);
    char query[64] = {};
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\InternalName", words[0], words[1]);
    void* name = nullptr;
    if (!VerQueryValueA(block.data(), query, &name, &length) || length == 0)
    {
        *error = ERROR_BAD_EXE_FORMAT;
        return {};
    }
    return std::string(static_cast<const char*>(name));
}

} // namespace

void ProgramHostRegister(const std::string& internalName, ProgramMain main)
{
    Programs& programs = ThePrograms();
    std::lock_guard<machine::HostMutex> guard(programs.lock);
    CurrentLocked(programs).byName[internalName] = std::move(main);
}

BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation)
{
    if (lpStartupInfo == nullptr || lpStartupInfo->cb != sizeof(STARTUPINFOA) || lpProcessInformation == nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr))
        return um::Fail(ERROR_INVALID_PARAMETER);
    // What the host does not carry: the new process always gets the caller's environment and folder, nothing
    // inherited.
    if (bInheritHandles || dwCreationFlags != 0 || lpEnvironment != nullptr || lpCurrentDirectory != nullptr)
        return um::Fail(ERROR_NOT_SUPPORTED);
    const std::string commandLine = lpCommandLine != nullptr ? lpCommandLine : lpApplicationName;
    const std::string image = ExecutableOf(lpApplicationName, commandLine);
    DWORD error = ERROR_SUCCESS;
    const std::string internalName = InternalNameOf(image, &error);
    if (internalName.empty())
        return um::Fail(error);
    ProgramMain main;
    {
        Programs& programs = ThePrograms();
        std::lock_guard<machine::HostMutex> guard(programs.lock);
        auto found = CurrentLocked(programs).byName.find(internalName);
        if (found == programs.byName.end())
            return um::Fail(ERROR_BAD_EXE_FORMAT);
        main = found->second;
    }
    machine::Process* process = machine::CreateProcess(internalName);
    const uint32_t processId = machine::ProcessId(process);
    const ProgramStart start{image, commandLine};
    machine::ThreadObject* thread = machine::StartThread(process, internalName, [process, processId, main, start] {
        const uint32_t exitCode = main(start);
        {
            Programs& programs = ThePrograms();
            std::lock_guard<machine::HostMutex> guard(programs.lock);
            CurrentLocked(programs).exitCodes[processId] = exitCode;
        }
        machine::SetThreadExitCode(machine::CurrentThread(), exitCode);
        // The machine keeps the process record; the handles given out hold their own references.
        machine::TerminateProcess(process);
    });
    machine::Process* caller = machine::CurrentProcess();
    lpProcessInformation->hProcess = machine::InsertHandle(caller, process, PROCESS_ALL_ACCESS, false);
    lpProcessInformation->hThread = machine::InsertHandle(caller, thread, THREAD_ALL_ACCESS, false);
    lpProcessInformation->dwProcessId = processId;
    lpProcessInformation->dwThreadId = machine::ThreadId(thread);
    machine::ReleaseThread(thread);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    machine::Process* process = um::ReferenceProcess(hProcess);
    if (process == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    const uint32_t id = machine::ProcessId(process);
    machine::DereferenceObject(process);
    Programs& programs = ThePrograms();
    std::lock_guard<machine::HostMutex> guard(programs.lock);
    auto found = CurrentLocked(programs).exitCodes.find(id);
    *lpExitCode = found != programs.exitCodes.end() ? found->second : kStillActive;
    return TRUE;
}

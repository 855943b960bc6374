#include "sim/app/installer_program.h"

#include "um/program_host.h"
#include "windows.h"

namespace sim
{

namespace
{

constexpr const char* kUninstallPrefix = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{";

void WriteUninstallEntry(const InstallerBehaviour& behaviour)
{
    HKEY key = nullptr;
    const std::string path = kUninstallPrefix + behaviour.productGuid + "}";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, "DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(behaviour.displayVersion.c_str()),
                   DWORD(behaviour.displayVersion.size() + 1));
    RegCloseKey(key);
}

bool FileExists(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace

std::string ResponseFileOf(const std::string& commandLine)
{
    const size_t switchAt = commandLine.find("-f1");
    if (switchAt == std::string::npos)
        return {};
    const size_t start = switchAt + 3;
    if (start < commandLine.size() && commandLine[start] == '"')
    {
        const size_t end = commandLine.find('"', start + 1);
        return commandLine.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    }
    return commandLine.substr(start, commandLine.find(' ', start) - start);
}

void InstallerPrograms::Register(const std::string& internalName, const InstallerBehaviour& behaviour)
{
    ProgramHostRegister(internalName, [this, internalName, behaviour](const ProgramStart& start) {
        InstallerRun run{internalName, start.imagePath, start.commandLine, ResponseFileOf(start.commandLine), false};
        run.responseFileFound = !run.responseFile.empty() && FileExists(run.responseFile);
        {
            std::lock_guard<machine::HostMutex> guard(lock_);
            runs_.push_back(run);
        }
        Sleep(behaviour.runMilliseconds);
        if (!behaviour.productGuid.empty())
            WriteUninstallEntry(behaviour);
        std::lock_guard<machine::HostMutex> guard(lock_);
        ++ended_;
        return behaviour.exitCode;
    });
}

size_t InstallerPrograms::Ended() const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    return ended_;
}

std::vector<InstallerRun> InstallerPrograms::Runs() const
{
    std::lock_guard<machine::HostMutex> guard(lock_);
    return runs_;
}

} // namespace sim

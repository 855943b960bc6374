// Release-on-scope wrappers for what the reader-detection library opens: file handles, registry keys, device
// information lists, a system module, and the thread's WOW64 file-system redirection switched off.
#pragma once

#include <setupapi.h>
#include <windows.h>

#include <optional>
#include <string>

namespace marlokinst
{

// A handle closed by `Close` when the object goes; null and INVALID_HANDLE_VALUE hold nothing.
template <typename Handle, BOOL (*Close)(Handle)> class ScopedResource
{
  public:
    explicit ScopedResource(Handle handle) : handle_(handle) {}
    ~ScopedResource()
    {
        if (IsValid())
            Close(handle_);
    }
    ScopedResource(const ScopedResource&) = delete;
    ScopedResource& operator=(const ScopedResource&) = delete;

    bool IsValid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    Handle Get() const { return handle_; }

  private:
    Handle handle_;
};

using ScopedHandle = ScopedResource<HANDLE, CloseHandle>;
using DeviceInfoList = ScopedResource<HDEVINFO, SetupDiDestroyDeviceInfoList>;

// A key under HKEY_LOCAL_MACHINE, opened for reading.
class RegistryKey
{
  public:
    static std::optional<RegistryKey> OpenMachine(const std::string& path);
    ~RegistryKey();
    RegistryKey(RegistryKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    RegistryKey& operator=(RegistryKey&&) = delete;

    // A value of exactly 4 bytes, whatever its type.
    std::optional<uint32_t> ReadFourBytes(const std::string& name) const;
    // A REG_SZ of at most maxBytes bytes (its zero included), up to its first zero.
    std::optional<std::string> ReadString(const std::string& name, size_t maxBytes) const;

  private:
    explicit RegistryKey(HKEY key) : key_(key) {}
    HKEY key_;
};

// A four-byte value of a key under HKEY_LOCAL_MACHINE; nullopt when the key or a 4-byte value is missing.
std::optional<uint32_t> ReadMachineFourBytes(const std::string& keyPath, const std::string& name);

// File-system redirection switched off for the calling thread while the object lives, where the system has it (a
// 64-bit system, seen through GetSystemWow64DirectoryA); the calls are looked up by name, so that a system
// without them (Windows 2000) is left alone.
class RedirectionOff
{
  public:
    RedirectionOff();
    ~RedirectionOff();
    RedirectionOff(const RedirectionOff&) = delete;
    RedirectionOff& operator=(const RedirectionOff&) = delete;

  private:
    using RevertCall = BOOL (*)(PVOID);
    HMODULE kernel32_ = nullptr;
    RevertCall revert_ = nullptr;
    PVOID oldValue_ = nullptr;
};

} // namespace marlokinst

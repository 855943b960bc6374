// An application's view of a reader: finds a device interface with the Setup API and talks to the device through
// file handles, as a Windows program does. Kept free of kernel-mode types so that kernel-mode tests can call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app
{

struct InterfaceId
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Paths of the present interfaces of the class, as SetupDiGetDeviceInterfaceDetailW gives them.
std::vector<std::u16string> FindInterfaces(const InterfaceId& id);

struct IoctlResult
{
    bool ok = false;
    uint32_t error = 0; // GetLastError when !ok
    std::vector<uint8_t> output;
};

// Opens path + suffix, sends one device I/O control and closes the handle again. error is set when the open fails.
IoctlResult OpenAndControl(const std::u16string& path, uint32_t code, const std::vector<uint8_t>& input,
                           uint32_t outputSize);

struct OpenResult
{
    void* handle = nullptr; // opaque; null when the open failed
    uint32_t error = 0;     // GetLastError when the open failed
};

// Opens path (with its suffix) for reading and writing with the given share mode (FILE_SHARE_* bits).
OpenResult Open(const std::u16string& path, uint32_t shareMode = 3);
// Closes a handle from Open; false when CloseHandle fails.
bool Close(void* handle);
// CancelIoEx without an OVERLAPPED: every request of the calling process on the handle, from whichever thread; false
// when none was in flight.
bool CancelAll(void* handle);

// One device I/O control on an open handle, on the calling thread.
IoctlResult Control(void* handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize);

struct TransferResult
{
    bool ok = false;
    uint32_t error = 0;
    std::vector<uint8_t> data; // what ReadFile delivered
    uint32_t transferred = 0;
};

TransferResult Read(void* handle, uint32_t size);
TransferResult Write(void* handle, const std::vector<uint8_t>& data);

} // namespace app

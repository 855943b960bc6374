#include "sim/app/reader_app.h"

#include <setupapi.h>
#include <windows.h>

#include <cstring>

namespace app
{

std::vector<std::u16string> FindInterfaces(const InterfaceId& id)
{
    GUID guid;
    guid.Data1 = id.data1;
    guid.Data2 = id.data2;
    guid.Data3 = id.data3;
    std::memcpy(guid.Data4, id.data4, sizeof guid.Data4);
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data); ++index)
    {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
            paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

IoctlResult OpenAndControl(const std::u16string& path, uint32_t code, const std::vector<uint8_t>& input,
                           uint32_t outputSize)
{
    IoctlResult result;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        result.error = GetLastError();
        return result;
    }
    std::vector<uint8_t> in = input;
    result.output.resize(outputSize);
    DWORD returned = 0;
    result.ok = DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                result.output.empty() ? nullptr : result.output.data(), outputSize, &returned,
                                nullptr) != FALSE;
    if (!result.ok)
        result.error = GetLastError();
    result.output.resize(result.ok ? returned : 0);
    CloseHandle(handle);
    return result;
}

OpenResult Open(const std::u16string& path, uint32_t shareMode)
{
    OpenResult result;
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        result.error = GetLastError();
    else
        result.handle = handle;
    return result;
}

bool Close(void* handle)
{
    return CloseHandle(static_cast<HANDLE>(handle)) != FALSE;
}

bool CancelAll(void* handle)
{
    return CancelIoEx(static_cast<HANDLE>(handle), nullptr) != FALSE;
}

IoctlResult Control(void* handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize)
{
    IoctlResult result;
    std::vector<uint8_t> in = input;
    result.output.resize(outputSize);
    DWORD returned = 0;
    result.ok = DeviceIoControl(static_cast<HANDLE>(handle), code, in.empty() ? nullptr : in.data(),
                                static_cast<DWORD>(in.size()), result.output.empty() ? nullptr : result.output.data(),
                                outputSize, &returned, nullptr) != FALSE;
    if (!result.ok)
        result.error = GetLastError();
    result.output.resize(result.ok ? returned : 0);
    return result;
}

TransferResult Read(void* handle, uint32_t size)
{
    TransferResult result;
    result.data.resize(size);
    DWORD done = 0;
    result.ok = ReadFile(static_cast<HANDLE>(handle), result.data.empty() ? nullptr : result.data.data(), size, &done,
                         nullptr) != FALSE;
    if (!result.ok)
        result.error = GetLastError();
    result.transferred = done;
    result.data.resize(result.ok ? done : 0);
    return result;
}

TransferResult Write(void* handle, const std::vector<uint8_t>& data)
{
    TransferResult result;
    DWORD done = 0;
    result.ok = WriteFile(static_cast<HANDLE>(handle), data.empty() ? nullptr : data.data(),
                          static_cast<DWORD>(data.size()), &done, nullptr) != FALSE;
    if (!result.ok)
        result.error = GetLastError();
    result.transferred = done;
    return result;
}

} // namespace app

// SetupDi enumeration of device interfaces: a snapshot taken at SetupDiGetClassDevsW.
#include "setupapi.h"

#include "um_internal.h"

#include "machine/io_manager.h"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace
{

struct InfoSet
{
    std::vector<machine::io::InterfaceInfo> interfaces;
};

// Sets handed out and not destroyed; anything else is not a device information set.
std::mutex g_setsLock;
std::set<InfoSet*> g_sets;

InfoSet* SetOf(HDEVINFO handle)
{
    std::lock_guard<std::mutex> guard(g_setsLock);
    auto* set = static_cast<InfoSet*>(handle);
    return g_sets.count(set) != 0 ? set : nullptr;
}

bool StartsWithFold(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
    {
        char16_t a = text[i], b = prefix[i];
        if (a >= u'a' && a <= u'z')
            a = char16_t(a - 0x20);
        if (b >= u'a' && b <= u'z')
            b = char16_t(b - 0x20);
        if (a != b)
            return false;
    }
    return true;
}

// The interface an SP_DEVICE_INTERFACE_DATA from this set stands for, or null.
const machine::io::InterfaceInfo* InterfaceOf(InfoSet* set, const SP_DEVICE_INTERFACE_DATA* data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->interfaces.size())
        return nullptr;
    return &set->interfaces[data->Reserved - 1];
}

} // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (ClassGuid == nullptr && !allClasses)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new InfoSet();
    if ((Flags & DIGCF_DEVICEINTERFACE) != 0)
    {
        for (machine::io::InterfaceInfo& info :
             machine::io::Interfaces(allClasses ? nullptr : ClassGuid, (Flags & DIGCF_PRESENT) != 0))
        {
            if (Enumerator != nullptr && Enumerator[0] != 0 && !StartsWithFold(info.instancePath, Enumerator))
                continue;
            set->interfaces.push_back(std::move(info));
        }
    }
    std::lock_guard<std::mutex> guard(g_setsLock);
    g_sets.insert(set);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i)
    {
        const machine::io::InterfaceInfo& info = set->interfaces[i];
        if (!(info.classGuid == *InterfaceClassGuid))
            continue;
        if (DeviceInfoData != nullptr && DeviceInfoData->DevInst != 0 && DeviceInfoData->DevInst != i + 1)
            continue;
        if (seen++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = info.classGuid;
        DeviceInterfaceData->Flags = info.enabled ? SPINT_ACTIVE : 0;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return um::Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    const machine::io::InterfaceInfo* info = InterfaceOf(set, DeviceInterfaceData);
    if (info == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    const DWORD needed =
        DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (info->devicePath.size() + 1) * sizeof(WCHAR));
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    if (DeviceInterfaceDetailData == nullptr)
        return um::Fail(DeviceInterfaceDetailDataSize != 0 ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < needed)
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    if (DeviceInfoData != nullptr)
    {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
            return um::Fail(ERROR_INVALID_USER_BUFFER);
        DeviceInfoData->ClassGuid = GUID{};
        DeviceInfoData->DevInst = DWORD(DeviceInterfaceData->Reserved);
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, info->devicePath.c_str(),
                (info->devicePath.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    InfoSet* set = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_setsLock);
        set = static_cast<InfoSet*>(DeviceInfoSet);
        if (g_sets.erase(set) == 0)
            return um::Fail(ERROR_INVALID_HANDLE);
    }
    delete set;
    return TRUE;
}

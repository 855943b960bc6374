// SetupDi enumeration of device interfaces (a snapshot taken at SetupDiGetClassDevsW), the parameters setup keeps
// for a device of a set while it calls class installers, and the host's setup that calls them.
#include "setupapi.h"

#include "um_windows.h"

#include "um/setup_host.h"

#include "machine/bluetooth.h"
#include "machine/io_manager.h"
#include "machine/scheduler.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace
{

// A set's interfaces and devices are filled before its handle is returned and do not change
// afterwards, so positions in them serve as lasting identifiers. Only the two parameter maps are
// written later, under g_setsLock.
struct InfoSet
{
    // Runs in parallel with deviceOf: entry i of one belongs to entry i of the other, so both must
    // grow together, as Add does.
    std::vector<machine::io::InterfaceInfo> interfaces;
    // Device node of each interface, as an index into devices.
    std::vector<size_t> deviceOf;
    // Instance paths, each listed once. DevInst is the position here plus one, which leaves 0 free
    // to mean no device.
    std::vector<std::u16string> devices;
    // What setup keeps per device (DevInst; 0 for the set itself): the class-install parameters last written and
    // the device-install parameters.
    std::map<DWORD, std::vector<uint8_t>> classInstallParams;
    // A device has an entry only after its parameters were written; until then readers get
    // DefaultInstallParams.
    std::map<DWORD, SP_DEVINSTALL_PARAMS_A> deviceInstallParams;

    // Interfaces with the same instance path share one device. Adding paths X, Y, X gives devices
    // X, Y and deviceOf 0, 1, 0.
    void Add(machine::io::InterfaceInfo info)
    {
        size_t device = 0;
        while (device < devices.size() && devices[device] != info.instancePath)
            ++device;
        if (device == devices.size())
            devices.push_back(info.instancePath);
        deviceOf.push_back(device);
        // Must come last: the move empties info, whose instance path is still needed above.
        interfaces.push_back(std::move(info));
    }
};

// Sets handed out and not destroyed; anything else is not a device information set.
machine::HostMutex g_setsLock;
// Guarded by g_setsLock, which also guards the parameter maps inside the sets.
std::set<InfoSet*> g_sets;

// The handle is only compared as a pointer value and not dereferenced, so stale or invented
// handles give null. The lock is released on return, so the caller must see to it that the set is
// not destroyed while in use.
InfoSet* SetOf(HDEVINFO handle)
{
    std::lock_guard<machine::HostMutex> guard(g_setsLock);
    auto* set = static_cast<InfoSet*>(handle);
    return g_sets.count(set) != 0 ? set : nullptr;
}

// The interface an SP_DEVICE_INTERFACE_DATA from this set stands for, or null.
const machine::io::InterfaceInfo* InterfaceOf(InfoSet* set, const SP_DEVICE_INTERFACE_DATA* data)
{
    // Reserved holds the interface's position plus one, written by SetupDiEnumDeviceInterfaces. A
    // zeroed structure therefore stands for no interface, and the valid range is 1 to the number
    // of interfaces.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->interfaces.size())
        return nullptr;
    return &set->interfaces[data->Reserved - 1];
}

} // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    // With DIGCF_ALLCLASSES the class is ignored, even if one is given; without it a class is
    // required.
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (ClassGuid == nullptr && !allClasses)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new InfoSet();
    // Without DIGCF_DEVICEINTERFACE the call still succeeds, but the set is empty and enumeration
    // ends at once.
    if ((Flags & DIGCF_DEVICEINTERFACE) != 0)
    {
        for (machine::io::InterfaceInfo& info :
             machine::io::Interfaces(allClasses ? nullptr : ClassGuid, (Flags & DIGCF_PRESENT) != 0))
        {
            // The enumerator is a prefix of the instance path, compared without regard to case.
            // Null or empty text filters nothing.
            if (Enumerator != nullptr && Enumerator[0] != 0 && !um::StartsWithNoCase(info.instancePath, Enumerator))
                continue;
            set->Add(std::move(info));
        }
        // The Bluetooth LE stack's device nodes are present ones by nature.
        for (machine::bluetooth::InterfaceNode& node :
             machine::bluetooth::Interfaces(allClasses ? nullptr : ClassGuid))
        {
            if (Enumerator != nullptr && Enumerator[0] != 0 && !um::StartsWithNoCase(node.instancePath, Enumerator))
                continue;
            // Nodes take the same form as other interfaces and are marked enabled, so enumeration
            // reports them as SPINT_ACTIVE. They follow the I/O manager's interfaces in the set.
            set->Add(machine::io::InterfaceInfo{node.classGuid, u"", node.devicePath, node.instancePath, true});
        }
    }
    // The set is registered only once it is complete, so no other thread can look it up half
    // filled.
    std::lock_guard<machine::HostMutex> guard(g_setsLock);
    g_sets.insert(set);
    return set;
}

HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    // The widened text must outlive the call below, which receives a pointer into it. Null stays
    // null instead of becoming an empty string.
    const std::u16string enumerator = Enumerator != nullptr ? um::AnsiToWide(Enumerator) : std::u16string();
    return SetupDiGetClassDevsW(ClassGuid, Enumerator != nullptr ? enumerator.c_str() : nullptr, hwndParent, Flags);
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
    // The caller must fill in cbSize beforehand; a mismatch means a structure of another layout or
    // an uninitialized one.
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i)
    {
        const machine::io::InterfaceInfo& info = set->interfaces[i];
        if (!(info.classGuid == *InterfaceClassGuid))
            continue;
        // DevInst is compared with the device index plus one. A DevInst of 0 does not restrict the
        // search, just like a null DeviceInfoData.
        if (DeviceInfoData != nullptr && DeviceInfoData->DevInst != 0 && DeviceInfoData->DevInst != set->deviceOf[i] + 1)
            continue;
        // MemberIndex counts only interfaces that passed the filters. With classes A, B, A, index
        // 1 of class A skips position 0, ignores position 1 and finds position 2.
        if (seen++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = info.classGuid;
        DeviceInterfaceData->Flags = info.enabled ? SPINT_ACTIVE : 0;
        // The position plus one is how later calls find this interface again, so position 2 is
        // stored as 3. It means something only together with this set.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return um::Fail(ERROR_NO_MORE_ITEMS);
}

namespace
{

// The detail in either form: Detail is the W or A structure, whose DevicePath is in Char.
template <typename Detail, typename Char>
BOOL InterfaceDetail(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData, Detail* detail,
                     DWORD size, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData,
                     std::basic_string<Char> (*pathOf)(const machine::io::InterfaceInfo&))
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    const machine::io::InterfaceInfo* info = InterfaceOf(set, DeviceInterfaceData);
    if (info == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    // The path is converted before measuring, because the narrow form may differ in length from
    // the wide one.
    const std::basic_string<Char> path = pathOf(*info);
    // Counts the fixed part, the path and its terminator. With DevicePath at offset 4, a path of
    // 10 characters needs 4 + 22 = 26 bytes in the wide form and 4 + 11 = 15 in the narrow one.
    const DWORD needed = DWORD(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Char));
    // Written before the buffer is judged, so the usual first call with no buffer and size 0
    // learns the size although it fails with ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize != nullptr)
        *RequiredSize = needed;
    if (detail == nullptr)
        return um::Fail(size != 0 ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    // cbSize is the size of the declared structure, not of the whole buffer; the buffer's length
    // comes in size.
    if (detail->cbSize != sizeof(Detail))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    if (size < needed)
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    if (DeviceInfoData != nullptr)
    {
        // Checked before anything is written, so a bad device structure leaves the detail
        // untouched.
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
            return um::Fail(ERROR_INVALID_USER_BUFFER);
        DeviceInfoData->ClassGuid = GUID{};
        // Reserved was validated by InterfaceOf above, so subtracting one stays in range. The
        // result is the same DevInst that SetupDiEnumDeviceInfo reports for this device.
        DeviceInfoData->DevInst = DWORD(set->deviceOf[DeviceInterfaceData->Reserved - 1] + 1);
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Char));
    return TRUE;
}

std::u16string WidePath(const machine::io::InterfaceInfo& info)
{
    return info.devicePath;
}

std::string AnsiPath(const machine::io::InterfaceInfo& info)
{
    return um::WideToAnsi(info.devicePath);
}

} // namespace

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    // The function pointer settles the character type of the template as well as the conversion of
    // the path.
    return InterfaceDetail(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
                           RequiredSize, DeviceInfoData, &WidePath);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    return InterfaceDetail(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData, DeviceInterfaceDetailDataSize,
                           RequiredSize, DeviceInfoData, &AnsiPath);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    InfoSet* set = nullptr;
    {
        std::lock_guard<machine::HostMutex> guard(g_setsLock);
        set = static_cast<InfoSet*>(DeviceInfoSet);
        // Looking up and erasing happen under one lock, so if two threads destroy the same set,
        // only one reaches the delete and the other gets ERROR_INVALID_HANDLE.
        if (g_sets.erase(set) == 0)
            return um::Fail(ERROR_INVALID_HANDLE);
    }
    delete set;
    return TRUE;
}

namespace
{

// Shared tail of both property calls. The lookup has already run and its outcome arrives as found,
// so that bad flags and buffers are reported ahead of a missing property.
BOOL CopyProperty(bool found, const machine::bluetooth::PropertyValue& value, DEVPROPTYPE* PropertyType,
                  PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize, DWORD Flags)
{
    if (Flags != 0)
        return um::Fail(ERROR_INVALID_FLAGS);
    if (PropertyType == nullptr || (PropertyBuffer == nullptr && PropertyBufferSize != 0))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    if (!found)
        return um::Fail(ERROR_NOT_FOUND);
    *PropertyType = value.type;
    // Type and size are reported even if the buffer turns out too small, so a caller can ask with
    // a null buffer of size 0 and then allocate. For a value of 8 bytes that first call yields 8
    // and ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize != nullptr)
        *RequiredSize = DWORD(value.bytes.size());
    if (PropertyBufferSize < value.bytes.size())
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, value.bytes.data(), value.bytes.size());
    return TRUE;
}

} // namespace

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    // Indexes the distinct devices, not the interfaces: two interfaces on one device count once
    // here.
    if (MemberIndex >= set->devices.size())
        return um::Fail(ERROR_NO_MORE_ITEMS);
    DeviceInfoData->ClassGuid = GUID{};
    // MemberIndex 0 becomes DevInst 1, which the property and parameter calls turn back into a
    // position.
    DeviceInfoData->DevInst = MemberIndex + 1;
    DeviceInfoData->Reserved = 0;
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const DEVPROPKEY* PropertyKey,
                               DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                               PDWORD RequiredSize, DWORD Flags)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    // The range check protects the indexing below: DevInst 1 is the first device and the number of
    // devices is the last valid value.
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ||
        DeviceInfoData->DevInst == 0 || DeviceInfoData->DevInst > set->devices.size())
        return um::Fail(ERROR_INVALID_PARAMETER);
    if (PropertyKey == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    machine::bluetooth::PropertyValue value{};
    // Properties are keyed by the device's instance path, whereas the interface version below uses
    // the device path.
    const bool found = machine::bluetooth::NodeProperty(set->devices[DeviceInfoData->DevInst - 1], PropertyKey->fmtid,
                                                        PropertyKey->pid, &value);
    return CopyProperty(found, value, PropertyType, PropertyBuffer, PropertyBufferSize, RequiredSize, Flags);
}

BOOL SetupDiGetDeviceInterfacePropertyW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                        const DEVPROPKEY* PropertyKey, DEVPROPTYPE* PropertyType,
                                        PBYTE PropertyBuffer, DWORD PropertyBufferSize, PDWORD RequiredSize,
                                        DWORD Flags)
{
    auto* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    const machine::io::InterfaceInfo* info = InterfaceOf(set, DeviceInterfaceData);
    if (info == nullptr || PropertyKey == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    machine::bluetooth::PropertyValue value{};
    // A property that is not found is no early exit; CopyProperty turns it into ERROR_NOT_FOUND
    // after its argument checks.
    const bool found =
        machine::bluetooth::InterfaceProperty(info->devicePath, PropertyKey->fmtid, PropertyKey->pid, &value);
    return CopyProperty(found, value, PropertyType, PropertyBuffer, PropertyBufferSize, RequiredSize, Flags);
}

namespace
{

// The key of a set's element: its DevInst, 0 for the set; false when the element is none of the set's.
bool ElementKey(InfoSet* set, PSP_DEVINFO_DATA element, DWORD* key)
{
    if (element == nullptr)
    {
        *key = 0;
        return true;
    }
    // Devices start at 1, so 0 is refused here and stays reserved for the set's own parameters. A
    // caller addresses those by passing no element.
    if (element->cbSize != sizeof(SP_DEVINFO_DATA) || element->DevInst == 0 || element->DevInst > set->devices.size())
        return false;
    *key = element->DevInst;
    return true;
}

// The set and the key of its element for a parameter call; null with the error set when either is none.
InfoSet* ParameterTarget(HDEVINFO handle, PSP_DEVINFO_DATA element, DWORD* key)
{
    // SetOf takes and releases g_setsLock itself, which is why the callers below lock only after
    // this function has returned.
    InfoSet* set = SetOf(handle);
    if (set == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ElementKey(set, element, key))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return set;
}

// The size must be filled in because SetupDiGetDeviceInstallParamsA refuses a structure without
// it. All other members are zero, so no flag is set.
SP_DEVINSTALL_PARAMS_A DefaultInstallParams()
{
    SP_DEVINSTALL_PARAMS_A parameters{};
    parameters.cbSize = sizeof(parameters);
    return parameters;
}

} // namespace

BOOL SetupDiGetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize,
                                   PDWORD RequiredSize)
{
    DWORD key = 0;
    InfoSet* set = ParameterTarget(DeviceInfoSet, DeviceInfoData, &key);
    if (set == nullptr)
        return FALSE;
    // Only the header's size is checked, since what follows it depends on the install function. A
    // null pointer is allowed and asks for the size.
    if (ClassInstallParams != nullptr && ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<machine::HostMutex> guard(g_setsLock);
    auto found = set->classInstallParams.find(key);
    if (found == set->classInstallParams.end())
        return um::Fail(ERROR_NO_CLASSINSTALL_PARAMS);
    if (RequiredSize != nullptr)
        *RequiredSize = DWORD(found->second.size());
    // With a null pointer the call ends here even when parameters exist, having reported their
    // size. Nothing is ever copied in part.
    if (ClassInstallParams == nullptr || ClassInstallParamsSize < found->second.size())
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    // Returns the block exactly as it was written, header included.
    std::memcpy(ClassInstallParams, found->second.data(), found->second.size());
    return TRUE;
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
    DWORD key = 0;
    InfoSet* set = ParameterTarget(DeviceInfoSet, DeviceInfoData, &key);
    if (set == nullptr)
        return FALSE;
    std::lock_guard<machine::HostMutex> guard(g_setsLock);
    // No parameters clears them.
    if (ClassInstallParams == nullptr)
    {
        if (ClassInstallParamsSize != 0)
            return um::Fail(ERROR_INVALID_PARAMETER);
        set->classInstallParams.erase(key);
        return TRUE;
    }
    // The stored block must at least hold a header. The test for null above has to come first, as
    // this one reads the structure.
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
        ClassInstallParamsSize < sizeof(SP_CLASSINSTALL_HEADER))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    const auto* bytes = reinterpret_cast<const uint8_t*>(ClassInstallParams);
    // Copies the bytes, so the caller's structure may go away afterwards. Earlier parameters of
    // the same element are replaced entirely, even by a shorter block.
    set->classInstallParams[key].assign(bytes, bytes + ClassInstallParamsSize);
    return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
    DWORD key = 0;
    InfoSet* set = ParameterTarget(DeviceInfoSet, DeviceInfoData, &key);
    if (set == nullptr)
        return FALSE;
    if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<machine::HostMutex> guard(g_setsLock);
    // Parameters never written are not an error: the caller gets the defaults, and no entry is
    // created by reading.
    auto found = set->deviceInstallParams.find(key);
    *DeviceInstallParams = found != set->deviceInstallParams.end() ? found->second : DefaultInstallParams();
    return TRUE;
}

BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
    DWORD key = 0;
    InfoSet* set = ParameterTarget(DeviceInfoSet, DeviceInfoData, &key);
    if (set == nullptr)
        return FALSE;
    if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return um::Fail(ERROR_INVALID_USER_BUFFER);
    std::lock_guard<machine::HostMutex> guard(g_setsLock);
    // The structure is stored whole, so a caller wanting to change one flag should read the
    // current parameters first, alter them and write them back.
    set->deviceInstallParams[key] = *DeviceInstallParams;
    return TRUE;
}

INT SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly)
{
    // Without a queue there is nothing to scan, so a scan-only request has no answer.
    if (FileQueue == nullptr && ScanOnly)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The recommendation is part of the result whatever the answer; the in-progress bit joins it
    // only if AskForRestart returns true.
    return SPFILEQ_REBOOT_RECOMMENDED | (um::AskForRestart() ? SPFILEQ_REBOOT_IN_PROGRESS : 0);
}

// ---- the host's setup ----

SetupHostDevice::SetupHostDevice(ClassInstallerEntry installer, const std::u16string& instancePath)
    : installer_(installer)
{
    // Builds a set with a single device and no interfaces, without going through
    // SetupDiGetClassDevsW.
    auto* set = new InfoSet();
    set->devices.push_back(instancePath);
    {
        std::lock_guard<machine::HostMutex> guard(g_setsLock);
        // Registered like any other set, because the installer passes this handle back into the
        // SetupDi functions, which would refuse an unknown one.
        g_sets.insert(set);
    }
    set_ = set;
    element_.cbSize = sizeof(element_);
    // The only device sits at position 0, so its DevInst is 1.
    element_.DevInst = 1;
}

SetupHostDevice::~SetupHostDevice()
{
    // Takes the set out of g_sets and deletes it with all parameters, so the installer must not
    // use the handle after this object is gone.
    SetupDiDestroyDeviceInfoList(set_);
}

DWORD SetupHostDevice::Call(DI_FUNCTION function)
{
    // No lock is held during the call, since the installer is expected to read and write
    // parameters through functions that take g_setsLock themselves.
    return installer_(function, set_, &element_);
}

// Pages travel through the class-install parameters: the request is stored on the device, the
// installer appends its pages and stores the block again, and the result is read back from there.
std::vector<HPROPSHEETPAGE> SetupHostDevice::CallForPages(DI_FUNCTION function, DWORD pagesPresent)
{
    SP_NEWDEVICEWIZARD_DATA data{};
    data.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    data.ClassInstallHeader.InstallFunction = function;
    // Tells the installer how many slots are taken, so that it adds its pages behind them.
    data.NumDynamicPages = pagesPresent;
    SetupDiSetClassInstallParamsA(set_, &element_, &data.ClassInstallHeader, sizeof(data));
    Call(function);
    SP_NEWDEVICEWIZARD_DATA result{};
    // Needed even though the structure is about to be overwritten, because the read refuses a
    // header without the right size.
    result.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    std::vector<HPROPSHEETPAGE> pages;
    // Fails if the installer cleared the parameters or stored a block larger than this structure;
    // the caller then gets no pages.
    if (!SetupDiGetClassInstallParamsA(set_, &element_, &result.ClassInstallHeader, sizeof(result), nullptr))
        return pages;
    // Skips the slots that were taken before. With pagesPresent 2 and a count of 5 afterwards,
    // slots 2, 3 and 4 are returned. The second bound keeps an excessive count inside the array.
    for (DWORD i = pagesPresent; i < result.NumDynamicPages && i < MAX_INSTALLWIZARD_DYNAPAGES; ++i)
        pages.push_back(result.DynamicPages[i]);
    // Clears the parameters so that a later call to the installer does not find this finished
    // request.
    SetupDiSetClassInstallParamsA(set_, &element_, nullptr, 0);
    return pages;
}

std::vector<HPROPSHEETPAGE> SetupHostDevice::FinishInstallPages(DWORD pagesPresent)
{
    return CallForPages(DIF_NEWDEVICEWIZARD_FINISHINSTALL, pagesPresent);
}

std::vector<HPROPSHEETPAGE> SetupHostDevice::AdvancedPropertyPages()
{
    // Starts at 0, so every page the installer reports is returned.
    return CallForPages(DIF_ADDPROPERTYPAGE_ADVANCED, 0);
}

bool SetupHostDevice::FinishInstallAction()
{
    // The default parameters have no flags, so the bit is present only if the installer wrote it
    // during an earlier call. Ask for the finish-install pages before this if the installer sets
    // it there.
    if ((InstallParams().FlagsEx & DI_FLAGSEX_FINISHINSTALL_ACTION) == 0)
        return false;
    Call(DIF_FINISHINSTALL_ACTION);
    // True means that the action was requested and called, not that it succeeded; the installer's
    // result is dropped.
    return true;
}

SP_DEVINSTALL_PARAMS_A SetupHostDevice::InstallParams() const
{
    SP_DEVINSTALL_PARAMS_A parameters = DefaultInstallParams();
    // The cast is needed because the function takes a non-const element, though it only reads it.
    // If the call fails, the defaults filled in above are returned.
    SetupDiGetDeviceInstallParamsA(set_, const_cast<SP_DEVINFO_DATA*>(&element_), &parameters);
    return parameters;
}

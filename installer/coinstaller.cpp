#include "installer/coinstaller.h"

#include "installer/device_prop_page.h"
#include "installer/event_log.h"
#include "installer/module_text.h"
#include "installer/progress_prop_page.h"
#include "installer/util_resolve.h"

namespace marlokinst
{

namespace
{

constexpr DWORD kFinishInstallActionMajor = 6; // Windows Vista, which calls the finish-install action
constexpr DWORD kFinishInstallActionMinor = 0;

// The pages live from module load to unload and are reused on every call.
ProgressPropPage g_progressPage;
EulaPropPage g_eulaPage(g_progressPage);
DevicePropPage g_devicePage;

// The set and element of the call being handled.
HDEVINFO g_deviceInfoSet = nullptr;
PSP_DEVINFO_DATA g_deviceInfoData = nullptr;

bool SystemHasFinishInstallAction()
{
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version))
        return false;
    return version.dwMajorVersion > kFinishInstallActionMajor ||
           (version.dwMajorVersion == kFinishInstallActionMajor && version.dwMinorVersion >= kFinishInstallActionMinor);
}

void InitCommonControls()
{
    ActivationScope scope;
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES | ICC_LINK_CLASS;
    InitCommonControlsEx(&controls);
}

void OnFinishInstall()
{
    // Each installation decides afresh: a second reader installed in this process is not the first one's work.
    Util::BeginInstallation();
    const std::vector<std::string> apps = Util::ResolveInsApps();
    if (apps.empty())
        return;
    AddPropertyPage(g_eulaPage);
    AddPropertyPage(g_progressPage);
    if (SystemHasFinishInstallAction())
        SetDeviceInstallFlags(g_deviceInfoSet, g_deviceInfoData, false, DI_FLAGSEX_FINISHINSTALL_ACTION);
}

void Dispatch(DI_FUNCTION installFunction)
{
    switch (installFunction)
    {
        case DIF_NEWDEVICEWIZARD_FINISHINSTALL: OnFinishInstall(); break;
        case DIF_ADDPROPERTYPAGE_ADVANCED: AddPropertyPage(g_devicePage); break;
        case DIF_FINISHINSTALL_ACTION:
            SetDeviceInstallFlags(g_deviceInfoSet, g_deviceInfoData, Util::RebootNeeded(), 0);
            break;
        default: break;
    }
}

} // namespace

void AddPropertyPage(PropPageBase& page)
{
    SP_NEWDEVICEWIZARD_DATA data{};
    data.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    if (!SetupDiGetClassInstallParamsA(g_deviceInfoSet, g_deviceInfoData, &data.ClassInstallHeader, sizeof(data),
                                       nullptr))
        return;
    if (data.NumDynamicPages >= MAX_INSTALLWIZARD_DYNAPAGES)
        return;
    page.Init();
    if (!page.Create())
        return;
    data.DynamicPages[data.NumDynamicPages++] = page.Handle();
    SetupDiSetClassInstallParamsA(g_deviceInfoSet, g_deviceInfoData, &data.ClassInstallHeader, sizeof(data));
}

void SetDeviceInstallFlags(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData, bool needReboot, DWORD flagsEx)
{
    SP_DEVINSTALL_PARAMS_A parameters{};
    parameters.cbSize = sizeof(parameters);
    if (!SetupDiGetDeviceInstallParamsA(deviceInfoSet, deviceInfoData, &parameters))
        return;
    parameters.FlagsEx |= flagsEx;
    if (needReboot)
        parameters.Flags |= DI_NEEDREBOOT;
    SetupDiSetDeviceInstallParamsA(deviceInfoSet, deviceInfoData, &parameters);
}

} // namespace marlokinst

extern "C" DWORD ClassInstaller(DI_FUNCTION installFunction, HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData)
{
    try
    {
        marlokinst::InitCommonControls();
        marlokinst::g_deviceInfoSet = deviceInfoSet;
        marlokinst::g_deviceInfoData = deviceInfoData;
        marlokinst::Dispatch(installFunction);
    }
    catch (...)
    {
        Util::Log("Exception at ClassInstaller()");
    }
    return NO_ERROR;
}

// The same entry under the name the setup information has always used for it.
extern "C" DWORD ClassInsatller(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA) __attribute__((alias("ClassInstaller")));

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        marlokinst::SetModuleInstance(instance);
        DisableThreadLibraryCalls(instance);
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        marlokinst::ReleaseModuleActivationContext();
        marlokinst::SetModuleInstance(nullptr);
    }
    return TRUE;
}

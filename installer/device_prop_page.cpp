#include "installer/device_prop_page.h"

#include "installer/download_run.h"
#include "installer/installer_settings.h"
#include "installer/module_text.h"
#include "installer/resource_ids.h"
#include "installer/signature_check.h"
#include "installer/util_registry.h"

#include <array>
#include <vector>

namespace marlokinst
{

namespace
{

constexpr DWORD kDisplayVersionBytes = 32;
constexpr const char* kNoLink = " ";

} // namespace

bool ReaderSoftwareInstalled()
{
    const std::string path = std::string(Util::kUninstallKeyPrefix) + "{" + Util::kReaderSoftwareGuid + "}";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    std::array<char, kDisplayVersionBytes> buffer{};
    DWORD type = 0;
    DWORD size = DWORD(buffer.size());
    const LSTATUS status = RegQueryValueExA(key, Util::kDisplayVersionValue, nullptr, &type,
                                            reinterpret_cast<LPBYTE>(buffer.data()), &size);
    RegCloseKey(key);
    return (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type == REG_SZ && size > 0;
}

std::string NetInstallerUrl()
{
    const std::string configured = Util::ReadRegString(Util::kNetInstallerKey, Util::kNetInstallerValue);
    if (!configured.empty())
        return configured;
    return std::string("http://") + Util::kDownloadServerHost + Util::kNetInstallerPath;
}

void DevicePropPage::Init()
{
    InitDescription(IDD_DEVICE_PAGE, 0, 0);
}

UINT DevicePropPage::OnPageCallback(HWND, UINT, LPPROPSHEETPAGEA)
{
    return 1;
}

void DevicePropPage::OnInitDialog(HWND window)
{
    window_ = window;
    if (ReaderSoftwareInstalled())
    {
        SetDlgItemTextA(window, IDC_DEVICE_STATUS, LoadModuleText(IDS_SOFTWARE_INSTALLED).c_str());
        SetDlgItemTextA(window, IDC_NET_INSTALLER_LINK, kNoLink);
    }
    else
    {
        SetDlgItemTextA(window, IDC_DEVICE_STATUS, LoadModuleText(IDS_SOFTWARE_NOT_INSTALLED).c_str());
        SetDlgItemTextA(window, IDC_NET_INSTALLER_LINK, LoadModuleText(IDS_NET_INSTALLER_LINK).c_str());
    }
}

void DevicePropPage::OnLinkClick(const NMHDR& notification)
{
    if (notification.code != NM_CLICK && notification.code != NM_RETURN)
        return;
    DownloadAndRunNetInstaller(NetInstallerUrl());
}

void DevicePropPage::DownloadAndRunNetInstaller(const std::string& url)
{
    const std::string folder = Util::MakeRunFolder();
    if (folder.empty())
    {
        ShowMessage(window_, IDS_DOWNLOAD_FAILED, MB_OK, false);
        return;
    }
    const std::string destination = folder + Util::kNetInstallerFileName;
    if (!Util::RunDownload(url, destination, nullptr).finished)
    {
        ShowMessage(window_, IDS_DOWNLOAD_FAILED, MB_OK, false);
        return;
    }
    if (!Util::IsSignedByMaker(destination))
    {
        DeleteFileA(destination.c_str());
        ShowMessage(window_, IDS_DOWNLOAD_FAILED, MB_OK, false);
        return;
    }
    const std::string quoted = "\"" + destination + "\"";
    std::vector<char> commandLine(quoted.begin(), quoted.end());
    commandLine.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    {
        ShowMessage(window_, IDS_DOWNLOAD_FAILED, MB_OK, false);
        return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

INT_PTR DevicePropPage::DlgProc(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    switch (message)
    {
        case WM_INITDIALOG: OnInitDialog(window); return TRUE;
        case WM_NOTIFY: OnLinkClick(*reinterpret_cast<const NMHDR*>(lParam)); return TRUE;
        case WM_COMMAND:
        case WM_CONTEXTMENU: return TRUE;
        default: return FALSE;
    }
}

} // namespace marlokinst

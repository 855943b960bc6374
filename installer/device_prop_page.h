// The page of the reader's property sheet: whether the maker's reader software is installed and, when it is not,
// a link that downloads the maker's net installer into a folder of its own, checks that the maker signed it, and
// starts it. The page waits for the download on the sheet's thread.
#pragma once

#include "installer/prop_pages.h"

#include <string>

namespace marlokinst
{

class DevicePropPage : public PropPageBase
{
  public:
    void Init() override;
    INT_PTR DlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    UINT OnPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page) override;
    void OnInitDialog(HWND window);
    void OnLinkClick(const NMHDR& notification);
    void DownloadAndRunNetInstaller(const std::string& url);
};

// Whether the reader software's uninstall entry has a DisplayVersion string (any length, even empty).
bool ReaderSoftwareInstalled();
// The configured net-installer address, else the built-in one.
std::string NetInstallerUrl();

} // namespace marlokinst

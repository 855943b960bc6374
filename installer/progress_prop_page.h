// The progress page of the new-device wizard: when shown it starts its worker, which downloads the installer and
// response file of every application to install into the installation's own folder, checks each installer's
// signature, runs the installers one after the other (each checked again just before it starts), deletes the
// files, offers a restart when an installer was started, and moves the wizard on. Cancel stops the download phase
// and is refused once installers run.
//
// The dialog procedure runs on the wizard's thread, the worker on a C runtime thread of its own; the worker only
// sends to the page's windows, and the wizard's thread keeps carrying out sent messages whenever it waits for the
// worker.
#pragma once

#include "installer/prop_pages.h"

#include <atomic>
#include <istream>
#include <string>
#include <vector>

namespace marlokinst
{

// How long an installer may run before its installation counts as failed.
constexpr DWORD kInstallerWaitMs = 60 * 60 * 1000;

class ProgressPropPage : public PropPageBase
{
  public:
    ~ProgressPropPage() override;
    void Init() override;
    INT_PTR DlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    UINT OnPageCallback(HWND window, UINT message, LPPROPSHEETPAGEA page) override;

    void StartThread();
    static unsigned WINAPI ThreadEntry(void* page);
    // False when the worker must end (Cancel, a failed download).
    bool DownloadFile(const std::string& url, const std::string& fileName);
    bool RunInstaller(const std::string& installerName, const std::string& responseName);
    void SetStatus(int index, int count);

    // The command line of an installer: its path and the response file's, in the installation's folder.
    static std::string InstallerCommandLine(const std::string& folder, const std::string& installerName,
                                            const std::string& responseName);

  private:
    void Work();
    bool BasicSoftwareGuard();
    bool DownloadPhase(const std::vector<std::string>& keys);
    void InstallPhase(const std::vector<std::string>& keys);
    void Finish();
    void OnQueryCancel(HWND window);
    void WaitForWorker();
    // The end of a failed worker: the failure string, and the wizard moved on.
    void FailAndMoveOn();
    void MoveOn(bool sent);
    void ShowStatus(UINT textId, int index, int count);

    std::atomic<bool> running_{false};
    std::atomic<bool> installing_{false};
    HANDLE worker_ = nullptr;
};

// The files of one application in the installation's folder, named for the application so that two applications'
// files of the same name cannot overwrite each other; empty names where the list gives no address (or a name that
// could leave the folder).
struct AppFiles
{
    std::string installerUrl;
    std::string installerName;
    std::string responseUrl;
    std::string responseName;
};
AppFiles LookUpAppFiles(std::istream& urlList, const std::string& key);

} // namespace marlokinst

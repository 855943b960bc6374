/*
 * Runs a wizard page that downloads the chosen applications' installers and then runs them
 * silently, one after another. The dialog's thread starts a worker when the page appears; the
 * worker downloads everything first, then installs, then presses Next on the wizard. Two flags
 * link the threads: clearing running_ makes the worker stop downloading, while installing_ makes a
 * cancel be refused. The worker uses window_ and sends messages to the page, so the dialog's
 * thread must keep handling sent messages while it waits for the worker, and window_ must stay set
 * until the worker has ended.
 */
#include "installer/progress_prop_page.h"

#include "installer/download_run.h"
#include "installer/event_log.h"
#include "installer/installer_settings.h"
#include "installer/module_text.h"
#include "installer/resource_ids.h"
#include "installer/signature_check.h"
#include "installer/util_lists.h"
#include "installer/util_registry.h"
#include "installer/util_resolve.h"

#include "process.h"
#include "setupapi.h"

#include <cstdio>
#include <vector>

namespace marlokinst
{

namespace
{

constexpr const char* kAt = "at ProgressPropPage::ThreadEntry()";
// Ends in -f1 without a space because the quoted path of the response file must follow it
// directly.
constexpr const char* kInstallerSwitches = " /nodialog /noreboot /noqps -s -f1";
constexpr int kMarqueeIntervalMs = 50;
constexpr int kFullProgress = 100;

// A list address's file, named for its application: "<key>-<name>"; empty when the value is no address or the
// name could leave the folder.
std::string AppFileName(const std::string& key, const std::string& url)
{
    if (!Util::IsURL(url))
        return {};
    const std::string name = Util::GetFileNameOfUrl(url);
    if (name.empty())
        return {};
    // With key "APP" and file name "setup.exe" this gives "APP-setup.exe". The key comes from
    // outside too, so the whole name goes through GetFileNameOfUrl once more behind a slash; if
    // anything but the same text comes back, the name is refused.
    const std::string composed = key + "-" + name;
    return Util::GetFileNameOfUrl("/" + composed) == composed ? composed : std::string();
}

} // namespace

// Both phases call this, so the install phase finds the downloaded files again by deriving the
// same names from url_list.txt; no name is carried over. An empty name means that the file is to
// be skipped.
AppFiles LookUpAppFiles(std::istream& urlList, const std::string& key)
{
    AppFiles files;
    files.installerUrl = Util::GetKeyValue(urlList, key + "_EXE");
    files.responseUrl = Util::GetKeyValue(urlList, key + "_ISS");
    files.installerName = AppFileName(key, files.installerUrl);
    files.responseName = AppFileName(key, files.responseUrl);
    return files;
}

// Closes the handle without waiting. The wait belongs to WM_DESTROY, which leaves worker_ null.
ProgressPropPage::~ProgressPropPage()
{
    if (worker_ != nullptr)
        CloseHandle(worker_);
}

void ProgressPropPage::Init()
{
    InitDescription(IDD_PROGRESS_PAGE, IDS_INSTALL_TITLE, IDS_INSTALL_SUBTITLE);
}

UINT ProgressPropPage::OnPageCallback(HWND, UINT, LPPROPSHEETPAGEA)
{
    // A non-zero answer to the creation notice lets the sheet create the page.
    return 1;
}

// The folder must end in a separator. "C:\T\", "A-s.exe" and "A-s.iss" give "C:\T\A-s.exe"
// /nodialog /noreboot /noqps -s -f1"C:\T\A-s.iss". The quotes keep a folder with spaces in one
// piece.
std::string ProgressPropPage::InstallerCommandLine(const std::string& folder, const std::string& installerName,
                                                   const std::string& responseName)
{
    return "\"" + folder + installerName + "\"" + kInstallerSwitches + "\"" + folder + responseName + "\"";
}

INT_PTR ProgressPropPage::DlgProc(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    switch (message)
    {
        case WM_INITDIALOG:
            // Set before the thread starts, because the worker reaches its controls and the sheet
            // through window_. The flags below are also reset first, so that a page shown again
            // does not start out cancelled or installing.
            window_ = window;
            // Sent, not posted: a posted disable could come after the worker's own enabling Next (a guard that
            // stops at once) and leave the wizard with no way on.
            SendMessageA(GetParent(window), PSM_SETWIZBUTTONS, 0, 0);
            running_.store(true);
            installing_.store(false);
            StartThread();
            return TRUE;
        case WM_NOTIFY:
            // Every notice gets its answer: the -1 of a refused cancel left in place would refuse the Next that
            // moves the wizard on.
            SetWindowLongPtrA(window, DWLP_MSGRESULT, 0);
            if (reinterpret_cast<const NMHDR*>(lParam)->code == PSN_QUERYCANCEL)
                OnQueryCancel(window);
            return TRUE;
        case WM_DESTROY:
            // The sheet closes only past this page, after the worker's last message; it still has to return.
            WaitForWorker();
            window_ = nullptr;
            return FALSE;
        case WM_COMMAND:
        case WM_CONTEXTMENU: return TRUE;
        default: return FALSE;
    }
}

// A cancel never closes the wizard from this page. During the downloads it stops the worker and
// moves on to the next page; during the installation it only shows a message. The -1 refuses the
// sheet's own cancel in both cases.
void ProgressPropPage::OnQueryCancel(HWND window)
{
    if (installing_.load())
        ShowMessage(window, IDS_WAIT_FOR_INSTALL, MB_OK | MB_ICONWARNING);
    else
    {
        running_.store(false);
        // The worker sees the cleared flag at its next progress report or before its next file.
        // Waiting here ensures that it has stopped using the page before the wizard moves on.
        WaitForWorker();
        MoveOn(false);
    }
    SetWindowLongPtrA(window, DWLP_MSGRESULT, -1);
}

void ProgressPropPage::WaitForWorker()
{
    if (worker_ == nullptr)
        return;
    // The worker may be sending to the page meanwhile: carry its messages out while waiting.
    while (MsgWaitForMultipleObjects(1, &worker_, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1)
    {
        MSG message;
        // Peeking is what delivers the waiting sent messages. PM_NOREMOVE leaves posted ones in
        // the queue for the normal message loop. Without this call a worker inside SendMessageA or
        // SetDlgItemTextA would wait for this thread while this thread waits for it.
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    }
    CloseHandle(worker_);
    worker_ = nullptr;
}

void ProgressPropPage::StartThread()
{
    if (worker_ != nullptr)
        WaitForWorker();
    // The thread gets a bare pointer to the page, so the page object must outlive it.
    // _beginthreadex returns 0 on failure, which the null test below catches.
    worker_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ProgressPropPage::ThreadEntry, this, 0, nullptr));
    if (worker_ == nullptr)
        FailAndMoveOn();
}

unsigned WINAPI ProgressPropPage::ThreadEntry(void* page)
{
    // An exception that left the thread function would end the whole process.
    try
    {
        static_cast<ProgressPropPage*>(page)->Work();
    }
    catch (...)
    {
        Util::Log(std::string("Exception ") + kAt);
    }
    return 0;
}

// Next is enabled before it is pressed. Sent messages suit the worker, which returns only after
// the sheet has handled them. Posted ones suit the dialog's thread, where the current notice or
// WM_INITDIALOG must finish before the page changes.
void ProgressPropPage::MoveOn(bool sent)
{
    HWND sheet = GetParent(window_);
    if (sent)
    {
        SendMessageA(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
        SendMessageA(sheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0);
    }
    else
    {
        PostMessageA(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
        PostMessageA(sheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0);
    }
}

// Called from the worker and, when no thread could be created, from the dialog's thread; posting
// is right for both. The message box holds the wizard on this page until the user has answered.
void ProgressPropPage::FailAndMoveOn()
{
    running_.store(false);
    ShowMessage(window_, IDS_INSTALL_FAILED, MB_OK | MB_ICONWARNING);
    MoveOn(false);
}

void ProgressPropPage::ShowStatus(UINT textId, int index, int count)
{
    // Two ints of up to 11 characters, four other characters and the zero need 27 bytes at most.
    // Index 2 of 5 gives " (2/5)".
    char counter[32] = {};
    std::snprintf(counter, sizeof counter, " (%d/%d)", index, count);
    SetDlgItemTextA(window_, IDC_PROGRESS_STATUS, (LoadModuleText(textId) + counter).c_str());
}

void ProgressPropPage::SetStatus(int index, int count)
{
    ShowStatus(IDS_INSTALLING, index, count);
}

bool ProgressPropPage::BasicSoftwareGuard()
{
    const std::string version = Util::ReadRegString(Util::kBasicSoftwareKey, Util::kBasicSoftwareValue);
    // Only the first character counts: "1.05" stops the run, while "2.0" or a missing value lets
    // it go on.
    if (version.empty() || version[0] != '1')
        return true;
    ShowMessage(window_, IDS_BASIC_SOFTWARE_PRESENT, MB_OK | MB_ICONWARNING);
    MoveOn(true);
    return false;
}

void ProgressPropPage::Work()
{
    if (!BasicSoftwareGuard())
        return;
    Util::Log("Call ProgressPropPage::ThreadEntry()");
    const std::vector<std::string> keys = Util::ResolveInsApps();
    const std::string downloading = LoadModuleText(IDS_DOWNLOADING);
    Util::Log(std::string("Call LoadString() ") + kAt);
    // LoadModuleText returns an empty text on failure, so a logged 0 shows that the string could
    // not be loaded.
    Util::LogInt("iRet", int32_t(downloading.size()));
    if (!DownloadPhase(keys))
        return;
    InstallPhase(keys);
    Finish();
}

// Gets every file before anything is installed, so a failure or a cancel at the third application
// leaves the first two uninstalled as well. An application without a usable address is passed
// over, not treated as a failure. On false the wizard has already been moved on, or the cancelling
// thread does it, so the caller simply returns.
bool ProgressPropPage::DownloadPhase(const std::vector<std::string>& keys)
{
    std::istringstream urlList = Util::OpenTextFile(Util::RunFolder() + "url_list.txt");
    Util::Log(std::string("Download Installers ") + kAt);
    const int count = int(keys.size());
    for (int i = 1; i <= count; ++i)
    {
        const std::string& key = keys[size_t(i - 1)];
        const AppFiles files = LookUpAppFiles(urlList, key);
        ShowStatus(IDS_DOWNLOADING, i, count);
        Util::LogBool("bIsURL", Util::IsURL(files.installerUrl) ? 1 : 0);
        Util::LogValue("exeKey", key + "_EXE");
        Util::LogValue("exeURL", files.installerUrl);
        if (!files.installerName.empty())
        {
            if (!DownloadFile(files.installerUrl, files.installerName))
                return false;
            const std::string path = Util::RunFolder() + files.installerName;
            // Checked before the response file is fetched. A file that fails is deleted at once
            // and ends the whole run, not just this application.
            if (!Util::IsSignedByMaker(path))
            {
                DeleteFileA(path.c_str());
                FailAndMoveOn();
                return false;
            }
        }
        Util::LogBool("bIsURL", Util::IsURL(files.responseUrl) ? 1 : 0);
        Util::LogValue("issKey", key + "_ISS");
        Util::LogValue("issURL", files.responseUrl);
        if (!files.responseName.empty() && !DownloadFile(files.responseUrl, files.responseName))
            return false;
    }
    return true;
}

void ProgressPropPage::InstallPhase(const std::vector<std::string>& keys)
{
    // From here to the end of the page a cancel is refused, since an installer may be halfway
    // through its changes.
    installing_.store(true);
    HWND bar = GetDlgItem(window_, IDC_PROGRESS_BAR);
    // The bar must have the marquee style before PBM_SETMARQUEE can start the animation. It is
    // used because an installer reports no percentage.
    SetWindowLongPtrA(bar, GWL_STYLE, GetWindowLongPtrA(bar, GWL_STYLE) | PBS_MARQUEE);
    SendMessageA(bar, PBM_SETMARQUEE, TRUE, kMarqueeIntervalMs);
    Util::Log(std::string("Exec Installer ") + kAt);
    std::istringstream urlList = Util::OpenTextFile(Util::RunFolder() + "url_list.txt");
    const int count = int(keys.size());
    for (int i = 1; i <= count; ++i)
    {
        const AppFiles files = LookUpAppFiles(urlList, keys[size_t(i - 1)]);
        SetStatus(i, count);
        if (!files.installerName.empty())
        {
            // A silent installer needs its response file, so without one it is deleted below but
            // not run. A failed installer does not end the loop; the next application still gets
            // its turn.
            if (!files.responseName.empty())
            {
                Util::Log("Install " + files.installerName + " " + files.responseName);
                // True means that the process ended in time; its exit code is not read. Since
                // /noreboot holds back the installer's own restart, the need is noted here and the
                // user is asked once, in Finish.
                if (RunInstaller(files.installerName, files.responseName))
                    Util::SetRebootNeeded();
            }
            Util::Log("Delete " + files.installerName);
            DeleteFileA((Util::RunFolder() + files.installerName).c_str());
        }
        if (!files.responseName.empty())
        {
            Util::Log("Delete " + files.responseName);
            DeleteFileA((Util::RunFolder() + files.responseName).c_str());
        }
    }
}

void ProgressPropPage::Finish()
{
    SetDlgItemTextA(window_, IDC_PROGRESS_STATUS, LoadModuleText(IDS_INSTALL_FINISHING).c_str());
    SetDlgItemTextA(window_, IDC_PROGRESS_STATUS, LoadModuleText(IDS_INSTALL_COMPLETED).c_str());
    if (Util::RebootNeeded())
        SetupPromptReboot(nullptr, window_, FALSE);
    HWND bar = GetDlgItem(window_, IDC_PROGRESS_BAR);
    // The animation is stopped while the bar still has the marquee style; only then can it show a
    // fixed position again.
    SendMessageA(bar, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrA(bar, GWL_STYLE, GetWindowLongPtrA(bar, GWL_STYLE) & ~LONG_PTR(PBS_MARQUEE));
    SendMessageA(bar, PBM_SETPOS, kFullProgress, 0);
    // Comes last because pressing Next may destroy the page.
    MoveOn(true);
}

bool ProgressPropPage::DownloadFile(const std::string& url, const std::string& fileName)
{
    // Catches a cancel that falls between two files, so that no further download begins.
    if (!running_.load())
        return false;
    HWND bar = GetDlgItem(window_, IDC_PROGRESS_BAR);
    PostMessageA(bar, PBM_SETPOS, 0, 0);
    const Util::DownloadOutcome outcome =
        Util::RunDownload(url, Util::RunFolder() + fileName, [&](int32_t percent, int32_t) {
            // Posted, so the download does not wait for the page to redraw. The value returned
            // below tells RunDownload whether to go on.
            PostMessageA(bar, PBM_SETPOS, WPARAM(percent), 0);
            return running_.load();
        });
    Util::LogInt("errCode", outcome.errorCode);
    if (outcome.finished)
        return true;
    // A stopped download shows no message, because whoever cleared running_ moves the wizard on.
    // Any other unfinished one is reported here.
    if (!outcome.stopped)
        FailAndMoveOn();
    return false;
}

bool ProgressPropPage::RunInstaller(const std::string& installerName, const std::string& responseName)
{
    const std::string folder = Util::RunFolder();
    // Checked again from the folder it runs from: nothing may have replaced it since its download.
    if (!Util::IsSignedByMaker(folder + installerName))
    {
        ShowMessage(window_, IDS_INSTALL_FAILED, MB_OK | MB_ICONWARNING);
        return false;
    }
    std::string commandLine = InstallerCommandLine(folder, installerName, responseName);
    // CreateProcessA takes a non-const, zero-terminated command line, hence the copy. With no
    // application name given, the program is taken from the first quoted part.
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    {
        ShowMessage(window_, IDS_INSTALL_FAILED, MB_OK | MB_ICONWARNING);
        return false;
    }
    // The result is kept because both handles are closed before it is judged. Closing them does
    // not end the process.
    const DWORD waited = WaitForSingleObject(process.hProcess, kInstallerWaitMs);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (waited != WAIT_OBJECT_0)
    {
        Util::Log("Installer " + installerName + " did not end in time");
        ShowMessage(window_, IDS_INSTALL_FAILED, MB_OK | MB_ICONWARNING);
        return false;
    }
    return true;
}

} // namespace marlokinst

/*
 * Runs one download from start to end on the calling thread, polling an HttpDownloader until its
 * state has ended, and makes the folder that such downloads go into. RunDownload owns the
 * downloader for the length of one call and turns its state and code into a DownloadOutcome.
 * MakeRunFolder builds on TempFolder, and both return an empty string on failure.
 */
#include "installer/download_run.h"

#include "windows.h"

#include <array>
#include <atomic>
#include <cstdio>

namespace Util
{

namespace
{

constexpr int kRunFolderAttempts = 100;
std::atomic<uint32_t> g_runSerial{0};

} // namespace

DownloadOutcome RunDownload(const std::string& url, const std::string& localPath, const DownloadPoll& poll,
                            const std::function<void(const char*)>& onStep)
{
    auto step = [&](const char* text) {
        if (onStep)
            onStep(text);
    };
    HttpDownloader download;
    download.init();
    step("Call download.init()");
    const bool started = download.start(url.c_str(), localPath.c_str()) && download.getMode() == QPS_DL_STARTED;
    step("Call download.start()");
    DownloadOutcome outcome;
    bool failed = false;
    // A worker thread that could not be created does not count as a failed start: StartWorker
    // leaves its own code and the finished state, so the loop below is skipped and getErrCode
    // supplies the code.
    if (!started || !download.StartWorker())
        failed = !started;
    int32_t mode = download.getMode();
    while (!failed && mode != QPS_DL_FINISH && mode != QPS_DL_ERROR)
    {
        Sleep(kDownloadPollMs);
        mode = download.getMode();
        if (poll && !poll(download.GetProgress(), mode))
        {
            outcome.stopped = true;
            download.Abort();
            break;
        }
    }
    // The code is read before Close, which deletes the lock that getErrCode takes.
    outcome.errorCode = failed ? DownloadError::kOwnerStartFailed : download.getErrCode();
    // A download counts only when it ended in its finished state with no error code: the state alone says nothing
    // of a worker that finished by failing.
    outcome.finished = !failed && !outcome.stopped && mode == QPS_DL_FINISH && outcome.errorCode == 0;
    download.Close();
    return outcome;
}

std::string TempFolder()
{
    std::array<char, MAX_PATH + 1> buffer{};
    const DWORD length = GetTempPathA(DWORD(buffer.size()), buffer.data());
    // A buffer that is too small is reported by a length beyond it, not by 0.
    if (length == 0 || length >= buffer.size())
        return {};
    return std::string(buffer.data(), length);
}

std::string MakeRunFolder()
{
    const std::string temp = TempFolder();
    if (temp.empty())
        return {};
    for (int attempt = 0; attempt < kRunFolderAttempts; ++attempt)
    {
        std::array<char, 64> name{};
        std::snprintf(name.data(), name.size(), "QantorSetup-%lu-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(GetTickCount()), g_runSerial.fetch_add(1) + 1);
        const std::string folder = temp + name.data();
        if (CreateDirectoryA(folder.c_str(), nullptr))
            return folder + "\\";
        // Only a name already taken is worth a try with the next serial; an existing folder is
        // never adopted.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
    return {};
}

} // namespace Util

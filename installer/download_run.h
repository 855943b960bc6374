// One file fetched with the download engine as every owner of it fetches one: init and start, the worker when the
// start succeeded (else the owner's code 200000), then the state asked every 100 ms until it has ended, and the
// download object closed. The folder a run of the co-installer downloads into, made new for the run.
#pragma once

#include "installer/http_downloader.h"

#include <functional>
#include <string>

namespace Util
{

constexpr DWORD kDownloadPollMs = 100;

// Each poll: the percentage so far and the state; false stops the download (HttpDownloader::Abort).
using DownloadPoll = std::function<bool(int32_t percent, int32_t mode)>;

struct DownloadOutcome
{
    bool finished = false; // QPS_DL_FINISH without an error code: the file is whole
    bool stopped = false;  // the poll asked to stop
    int32_t errorCode = 0;
};

// Logs, as Util::Download logs them, go through `onStep` (null: none).
DownloadOutcome RunDownload(const std::string& url, const std::string& localPath, const DownloadPoll& poll,
                            const std::function<void(const char*)>& onStep = nullptr);

// The temporary folder (GetTempPath, with its backslash).
std::string TempFolder();

// A folder of this run's own below the temporary folder (which is the user's), made anew: its path with a
// backslash at the end, or empty when none could be made.
std::string MakeRunFolder();

} // namespace Util

// One HTTP or HTTPS download into a local file, on a worker thread of its own, while its owner polls the state and
// the percentage received. Failures are not thrown: each step records a numbered code, and the owner reads one
// number (getErrCode) that names both the failing operation (thousands) and the failing step in it (below 1000).
//
// An owner calls init, start, then StartWorker when the state is QPS_DL_STARTED, then getMode (and GetProgress)
// every 100 ms until QPS_DL_FINISH or QPS_DL_ERROR, then getErrCode, then Close. An owner that gives up early calls
// Abort before Close. Every owner uses a fresh object per file. getMode, GetProgress and getErrCode may be called
// from any thread while the worker runs; the other operations belong to the owner's thread.
#pragma once

#include "windows.h"
#include "wininet.h"

#include <atomic>
#include <cstdint>

// States.
constexpr int32_t QPS_DL_IDLE = 0;
constexpr int32_t QPS_DL_STARTED = 1;
constexpr int32_t QPS_DL_RUNNING = 2;
constexpr int32_t QPS_DL_FINISH = 3;
constexpr int32_t QPS_DL_ERROR = 4;

// Error codes (multiples of 1000: the failing operation).
namespace DownloadError
{
constexpr int32_t kStartState = 100000;       // start: the state is QPS_DL_RUNNING or QPS_DL_ERROR
constexpr int32_t kStartNoUrl = 101000;
constexpr int32_t kStartUrlTooLong = 102000;  // 512 bytes or more
constexpr int32_t kStartNoPath = 103000;
constexpr int32_t kStartPathTooLong = 104000; // 260 bytes or more
constexpr int32_t kStartReset = 105000;       // resetting the object (Stop) failed
constexpr int32_t kStartCreateFile = 106000;
constexpr int32_t kStartCopyUrl = 107000;
constexpr int32_t kStartCopyPath = 108000;
constexpr int32_t kStartCrackUrl = 109000;
constexpr int32_t kStartScheme = 110000;      // neither HTTP nor HTTPS
constexpr int32_t kStartOpenRequest = 111000;
constexpr int32_t kStartException = 112000;
constexpr int32_t kOwnerStartFailed = 200000; // recorded by owners: start failed, no worker was started
constexpr int32_t kWorkerThread = 201000;     // StartWorker: the thread could not be created
constexpr int32_t kWorkerNoObject = 300000;
constexpr int32_t kWorkerNotReady = 301000;   // no request handle or no open file
constexpr int32_t kWorkerSend = 302000;
constexpr int32_t kWorkerStatus = 303000;     // reading the status code failed
constexpr int32_t kWorkerHttpError = 304000;  // HTTP status 400 or higher
constexpr int32_t kWorkerLength = 305000;     // reading the Content-Length failed (none sent)
constexpr int32_t kWorkerStopped = 307000;    // the stop flag
constexpr int32_t kWorkerRead = 308000;
constexpr int32_t kWorkerNoData = 309000;     // no more data before the announced size
constexpr int32_t kWorkerWrite = 310000;
constexpr int32_t kWorkerCloseFile = 311000;
constexpr int32_t kWorkerException = 312000;
constexpr int32_t kWorkerTerminated = 313000; // the worker's exit code when Stop ended it
constexpr int32_t kProgressOverrun = 500000;  // more bytes received than announced
constexpr int32_t kAbortException = 600000;
constexpr int32_t kException = 999000;        // init, Close, getErrCode; the worker's failing close of the file
} // namespace DownloadError

// Sub-codes (the failing step inside an operation).
namespace DownloadStep
{
constexpr int32_t kStopWait = 100;          // the worker did not end in time (or the wait failed)
constexpr int32_t kStopCloseThread = 101;
constexpr int32_t kStopTerminate = 102;     // terminating: the worker did not end once its handles were closed
constexpr int32_t kStopTerminateClose = 103;
constexpr int32_t kStopCloseRequest = 104;
constexpr int32_t kStopCloseConnection = 105;
constexpr int32_t kStopCloseInternet = 106;
constexpr int32_t kStopCloseFile = 107;
constexpr int32_t kStopException = 108;
constexpr int32_t kTimeoutsNoHandle = 200;
constexpr int32_t kTimeoutsConnect = 201;
constexpr int32_t kTimeoutsSend = 202;
constexpr int32_t kTimeoutsReceive = 203;
constexpr int32_t kTimeoutsException = 204;
constexpr int32_t kOpenState = 300;         // handles already open, or no URL stored
constexpr int32_t kOpenNoHost = 301;
constexpr int32_t kOpenNoPath = 302;
constexpr int32_t kOpenInternet = 303;
constexpr int32_t kOpenInternetTimeouts = 304;
constexpr int32_t kOpenConnect = 305;
constexpr int32_t kOpenConnectTimeouts = 306;
constexpr int32_t kOpenRequest = 307;
constexpr int32_t kOpenRequestTimeouts = 308;
constexpr int32_t kOpenException = 309;
constexpr int32_t kCrackArgument = 400;
constexpr int32_t kCrackSplit = 401;
constexpr int32_t kCrackCopyHost = 402;
constexpr int32_t kCrackCopyPath = 403;
constexpr int32_t kCrackException = 404;
constexpr int32_t kCreateFile = 500;
constexpr int32_t kCreateFileException = 501;
} // namespace DownloadStep

// The time-outs of one download. The defaults are the engine's; tests shorten them.
struct HttpDownloaderTimeouts
{
    DWORD connectMs = 30000; // each handle's WinINet time-outs
    DWORD sendMs = 30000;
    DWORD receiveMs = 30000; // so every read ends, and the worker with it
    DWORD noDataMs = 30000;  // zero-byte reads for this long after the last write end the download
    DWORD stopWaitMs = 40000; // how long Stop waits for the worker to end
};

class HttpDownloader
{
  public:
    static constexpr const char* kUserAgent = "Qantor Co-Installer";
    static constexpr size_t kUrlSize = 512;  // a URL is shorter
    static constexpr size_t kPathSize = 260; // a local path is shorter (MAX_PATH)
    static constexpr DWORD kReadSize = 10239; // into a buffer of 10,240 bytes, cleared before each read

    explicit HttpDownloader(const HttpDownloaderTimeouts& timeouts = {});
    // Closes the object if its owner did not.
    ~HttpDownloader();
    HttpDownloader(const HttpDownloader&) = delete;
    HttpDownloader& operator=(const HttpDownloader&) = delete;

    void init();
    // QPS_DL_STARTED on success (the local file created anew, the request opened); QPS_DL_ERROR with an error code
    // otherwise. Allowed in QPS_DL_IDLE, QPS_DL_STARTED and QPS_DL_FINISH.
    bool start(const char* url, const char* localPath);
    // Only in QPS_DL_STARTED: QPS_DL_RUNNING with the worker running, or QPS_DL_FINISH with 201000.
    bool StartWorker();
    // The state; a failed worker's result becomes the error code.
    int32_t getMode();
    // 0 to 100. Leaves the error code as it is (except for recording an overrun).
    int32_t GetProgress();
    // Error code plus sub-code; 0 means success. The code stays until the next start.
    int32_t getErrCode();
    // In QPS_DL_RUNNING: asks the worker to stop and waits until it has ended (every read ends within the receive
    // time-out).
    void Abort();
    // Back to QPS_DL_IDLE: ends the worker (asking it, or with `terminate` closing its handles so that its read
    // returns), closes every handle and the file. 0, or the sub-code of the failing step.
    int32_t Stop(bool terminate);
    // Ends the object.
    void Close();

  private:
    static unsigned WINAPI WorkerEntry(void* self);
    int32_t Worker();
    int32_t ReceiveBody(HINTERNET request, HANDLE file);
    int32_t FinishWorker(int32_t result, DWORD systemError);
    void Record(int32_t code, int32_t subCode, DWORD systemError);
    void RecordStep(int32_t subCode, DWORD systemError);
    void Fail(int32_t code);
    int32_t StopSteps(bool terminate);
    int32_t EndWorker(bool terminate);
    int32_t CloseInternetHandles();
    bool SetTimeouts(HINTERNET handle);
    bool CreateLocalFile();
    bool CrackUrl(char* host, char* path, INTERNET_PORT* port, INTERNET_SCHEME* scheme);
    bool OpenRequest(const char* host, const char* path, INTERNET_PORT port, bool secure);
    void ResetFields();

    HttpDownloaderTimeouts timeouts_;
    CRITICAL_SECTION lock_{};
    bool lockReady_ = false;
    // Written by one thread and polled by others without the lock.
    std::atomic<int32_t> state_{QPS_DL_IDLE};
    std::atomic<uint32_t> total_{0};
    std::atomic<uint32_t> received_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> terminating_{false};
    // Guarded by the lock.
    int32_t workerResult_ = 0;
    DWORD systemError_ = 0;
    int32_t errorCode_ = 0;
    int32_t subCode_ = 0;
    // The owner's (the worker takes its own copies of the request and the file when it starts).
    char url_[kUrlSize] = {};
    char localPath_[kPathSize] = {};
    HINTERNET request_ = nullptr;
    HINTERNET connection_ = nullptr;
    HINTERNET internet_ = nullptr;
    HINTERNET workerRequest_ = nullptr; // the request as the worker was started on it; not written while it runs
    std::atomic<HANDLE> file_{INVALID_HANDLE_VALUE};
    HANDLE worker_ = nullptr;
};

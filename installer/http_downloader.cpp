/*
 * Downloads one file over HTTP or HTTPS with WinINet, on a worker thread that its owner polls. The
 * owner calls init, then start, which creates the local file and prepares the request, then
 * StartWorker, then getMode and GetProgress until the state has ended, and at last Close. State,
 * byte counts and stop flags are atomic fields, while the codes are guarded by a critical section
 * that exists from init to Close. The worker leaves its result in a field of its own, which
 * getMode carries into the code that getErrCode returns.
 */
#include "installer/http_downloader.h"

#include "process.h"

#include <array>
#include <cstring>
#include <exception>

namespace
{

// The GET request's flags: no cache, no user interface, a hyperlink, resynchronised.
constexpr DWORD kRequestFlags =
    INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_UI | INTERNET_FLAG_HYPERLINK | INTERNET_FLAG_RESYNCHRONIZE;
// InternetCrackUrl's buffer for each component.
constexpr DWORD kComponentSize = 512;
// A zero-byte read comes back at once when the server has closed the connection early: pause between them rather
// than spin until the no-data time-out.
constexpr DWORD kZeroReadPauseMs = 100;
// An HTTP status from which the download fails.
constexpr DWORD kFirstErrorStatus = 400;

// A bounded copy of a C string into a field; false when it does not fit.
template <size_t N> bool CopyInto(char (&field)[N], const char* text)
{
    const size_t length = strnlen(text, N);
    // A length of N means that no terminator was found within the field's size, so the longest
    // text that fits has N - 1 characters. A text that is too long leaves the field as it was.
    if (length >= N)
        return false;
    std::memcpy(field, text, length + 1);
    return true;
}

} // namespace

HttpDownloader::HttpDownloader(const HttpDownloaderTimeouts& timeouts) : timeouts_(timeouts)
{
}

HttpDownloader::~HttpDownloader()
{
    // Without the lock there is nothing to release: either init never ran or Close completed.
    if (!lockReady_)
        return;
    Close();
    // Close gives up the lock except when the worker outlasted both of its stops, so only in that
    // case is the lock deleted here, after the thread has ended.
    if (worker_ != nullptr)
    {
        // The worker uses this object until it ends, and it always ends: each of its reads has a time-out.
        WaitForSingleObject(worker_, INFINITE);
        CloseHandle(worker_);
        DeleteCriticalSection(&lock_);
    }
}

// ---- Codes ----

void HttpDownloader::Record(int32_t code, int32_t subCode, DWORD systemError)
{
    // Replaces all three codes together, unlike RecordStep, which leaves the error code alone.
    EnterCriticalSection(&lock_);
    errorCode_ = code;
    subCode_ = subCode;
    systemError_ = systemError;
    LeaveCriticalSection(&lock_);
}

// A step's sub-code (0 when it succeeded), with the system error of its failing call.
void HttpDownloader::RecordStep(int32_t subCode, DWORD systemError)
{
    EnterCriticalSection(&lock_);
    subCode_ = subCode;
    // A step that succeeded clears the sub-code but keeps the system error of an earlier failure.
    if (subCode != 0)
        systemError_ = systemError;
    LeaveCriticalSection(&lock_);
}

void HttpDownloader::Fail(int32_t code)
{
    // The sub-code stays, so getErrCode can still add the step that failed to the code given here.
    EnterCriticalSection(&lock_);
    errorCode_ = code;
    LeaveCriticalSection(&lock_);
    state_.store(QPS_DL_ERROR);
}

void HttpDownloader::ResetFields()
{
    // Codes and handles are left alone: a failing start calls Stop, and with it this reset, before
    // it reports, and the sub-code has to survive that.
    url_[0] = 0;
    localPath_[0] = 0;
    total_.store(0);
    received_.store(0);
    stop_.store(false);
    terminating_.store(false);
}

// ---- The owner's calls ----

void HttpDownloader::init()
{
    try
    {
        // A lock that is still in use must not be initialised again, hence the flag.
        if (!lockReady_)
            InitializeCriticalSection(&lock_);
        lockReady_ = true;
        ResetFields();
        workerResult_ = 0;
        systemError_ = 0;
        errorCode_ = 0;
        subCode_ = 0;
        // The handles are overwritten without being closed, so init belongs on a new object or
        // after Close.
        request_ = connection_ = internet_ = nullptr;
        file_.store(INVALID_HANDLE_VALUE);
        worker_ = nullptr;
        state_.store(QPS_DL_IDLE);
    }
    catch (...)
    {
        errorCode_ = DownloadError::kException;
        state_.store(QPS_DL_ERROR);
    }
}

bool HttpDownloader::start(const char* url, const char* localPath)
{
    // This takes the lock, so init must have run before start.
    Record(0, 0, 0);
    const int32_t state = state_.load();
    // A running or failed download is not restarted from here; after a failure, Close and init
    // bring the state back to idle.
    if (state != QPS_DL_IDLE && state != QPS_DL_STARTED && state != QPS_DL_FINISH)
    {
        Fail(DownloadError::kStartState);
        return false;
    }
    // The first check that fails decides the code. Both length checks keep one character free for
    // the terminator.
    int32_t failure = 0;
    if (url == nullptr || url[0] == 0)
        failure = DownloadError::kStartNoUrl;
    else if (strnlen(url, kUrlSize) >= kUrlSize)
        failure = DownloadError::kStartUrlTooLong;
    else if (localPath == nullptr || localPath[0] == 0)
        failure = DownloadError::kStartNoPath;
    else if (strnlen(localPath, kPathSize) >= kPathSize)
        failure = DownloadError::kStartPathTooLong;
    if (failure != 0)
    {
        // Stop ends in the idle state, so Fail has to come after it for the error state to last.
        Stop(false);
        Fail(failure);
        return false;
    }
    // Gives back what an earlier start left open and clears the fields that are filled below.
    if (Stop(false) != 0)
    {
        Fail(DownloadError::kStartReset);
        return false;
    }
    try
    {
        std::array<char, kComponentSize> host{}, path{};
        INTERNET_PORT port = 0;
        INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
        // The order matters, since the steps work on the fields: CreateLocalFile opens the path
        // just copied, and CrackUrl and OpenRequest need the copied address. The first failure
        // ends the chain, so one code names it and the step's sub-code gives the detail.
        if (!CopyInto(localPath_, localPath))
            failure = DownloadError::kStartCopyPath;
        else if (!CreateLocalFile())
            failure = DownloadError::kStartCreateFile;
        else if (!CopyInto(url_, url))
            failure = DownloadError::kStartCopyUrl;
        else if (!CrackUrl(host.data(), path.data(), &port, &scheme))
            failure = DownloadError::kStartCrackUrl;
        // Plain HTTP and HTTPS; the latter with the certificate checks of the system.
        else if (scheme != INTERNET_SCHEME_HTTP && scheme != INTERNET_SCHEME_HTTPS)
            failure = DownloadError::kStartScheme;
        else if (!OpenRequest(host.data(), path.data(), port, scheme == INTERNET_SCHEME_HTTPS))
            failure = DownloadError::kStartOpenRequest;
    }
    catch (...)
    {
        failure = DownloadError::kStartException;
    }
    if (failure != 0)
    {
        // The reset closes the file; the empty file stays on disk.
        Stop(false);
        Fail(failure);
        return false;
    }
    state_.store(QPS_DL_STARTED);
    return true;
}

bool HttpDownloader::StartWorker()
{
    if (state_.load() != QPS_DL_STARTED || worker_ != nullptr)
        return false; // a second worker on the same handles would interleave their reads
    // Set before the thread exists: a worker that ends quickly stores its final state, which a
    // later store here would overwrite with the running one.
    state_.store(QPS_DL_RUNNING);
    workerRequest_ = request_;
    const uintptr_t thread = _beginthreadex(nullptr, 0, WorkerEntry, this, 0, nullptr);
    if (thread == 0)
    {
        Record(DownloadError::kWorkerThread, 0, GetLastError());
        // The finished state ends the owner's polling although nothing was received; the code
        // recorded above is what tells this apart from a complete file.
        state_.store(QPS_DL_FINISH);
        return false;
    }
    worker_ = reinterpret_cast<HANDLE>(thread);
    EnterCriticalSection(&lock_);
    // A worker that has already failed loses nothing by this, because its result lies in
    // `workerResult_` until getMode fetches it.
    errorCode_ = 0;
    LeaveCriticalSection(&lock_);
    return true;
}

int32_t HttpDownloader::getMode()
{
    // Besides returning the state, this carries a worker's failure into `errorCode_`. getErrCode
    // does not look at `workerResult_`, so an owner calls getMode first.
    EnterCriticalSection(&lock_);
    if (workerResult_ != 0)
        errorCode_ = workerResult_;
    LeaveCriticalSection(&lock_);
    return state_.load();
}

int32_t HttpDownloader::GetProgress()
{
    const int32_t state = state_.load();
    if (state == QPS_DL_ERROR)
        return 0;
    const uint32_t total = total_.load();
    const uint32_t received = received_.load();
    // The total is 0 until the worker has read the response's length, which also keeps the
    // division below from dividing by zero.
    if ((state != QPS_DL_RUNNING && state != QPS_DL_FINISH) || total == 0)
        return 0;
    if (received == total)
        return 100;
    // The fraction is cut off, so 100 is kept for a complete file: 500 of 2000 bytes give 25, and
    // 1999 of 2000 give 99. The product is formed in double because it could exceed 32 bits.
    if (received < total)
        return int32_t(double(received) * 100.0 / double(total));
    // More bytes than announced still show as 100, but leave an error code behind while the state
    // stays as it is.
    EnterCriticalSection(&lock_);
    errorCode_ = DownloadError::kProgressOverrun;
    LeaveCriticalSection(&lock_);
    return 100;
}

int32_t HttpDownloader::getErrCode()
{
    try
    {
        EnterCriticalSection(&lock_);
        // One number carries both: the sub-code is 0 after a successful start, so from then on the
        // sum is the error code alone.
        const int32_t code = subCode_ + errorCode_;
        LeaveCriticalSection(&lock_);
        return code;
    }
    catch (...)
    {
        state_.store(QPS_DL_ERROR);
        return DownloadError::kException;
    }
}

void HttpDownloader::Abort()
{
    // Only a running worker can be aborted. The request, the connection and the thread's handle
    // stay open until Close.
    if (state_.load() != QPS_DL_RUNNING)
        return;
    try
    {
        stop_.store(true);
        // The lock is released before the wait below, because the worker takes it in FinishWorker
        // and could not end otherwise. The worker's own stop result replaces the 0 set here at the
        // next getMode.
        EnterCriticalSection(&lock_);
        errorCode_ = 0;
        LeaveCriticalSection(&lock_);
        // Without a limit: the worker looks at the flag after every read, and every read ends within the receive
        // time-out.
        if (worker_ != nullptr)
            WaitForSingleObject(worker_, INFINITE);
    }
    catch (...)
    {
        Fail(DownloadError::kAbortException);
    }
}

int32_t HttpDownloader::Stop(bool terminate)
{
    try
    {
        // An exception becomes a step code like any other failure, so callers only have to test
        // for nonzero.
        return StopSteps(terminate);
    }
    catch (...)
    {
        RecordStep(DownloadStep::kStopException, 0);
        return DownloadStep::kStopException;
    }
}

int32_t HttpDownloader::StopSteps(bool terminate)
{
    // The worker goes first because it uses the request and the file that are closed after it.
    // When it does not end in time, the rest stays open and a second call can try again with
    // `terminate`.
    if (worker_ != nullptr)
    {
        if (const int32_t failed = EndWorker(terminate))
            return failed;
    }
    if (const int32_t failed = CloseInternetHandles())
        return failed;
    const HANDLE file = file_.load();
    // The worker closes the file itself when it finishes or fails, and the field then no longer
    // holds a handle.
    if (file != INVALID_HANDLE_VALUE)
    {
        // The field is cleared before the close, so a close that fails is not tried again on the
        // same handle.
        file_.store(INVALID_HANDLE_VALUE);
        if (!CloseHandle(file))
        {
            RecordStep(DownloadStep::kStopCloseFile, GetLastError());
            return DownloadStep::kStopCloseFile;
        }
    }
    ResetFields();
    EnterCriticalSection(&lock_);
    // Otherwise getMode would report the old worker's failure for the next download.
    workerResult_ = 0;
    LeaveCriticalSection(&lock_);
    state_.store(QPS_DL_IDLE);
    return 0;
}

// The host has no safe way to kill a thread: termination closes the request's handles, so that the worker's
// blocking call returns at once and the worker ends with the termination's exit code.
int32_t HttpDownloader::EndWorker(bool terminate)
{
    if (terminate)
    {
        // Set before the handles are closed: the worker wakes up with a failed call and must
        // already find the flag, which turns its result into the termination's code.
        terminating_.store(true);
        stop_.store(true);
        if (const int32_t failed = CloseInternetHandles())
            return failed;
    }
    else
        stop_.store(true);
    // On a time-out `worker_` keeps its handle, so that Close can try again with termination and
    // the destructor can still wait for the thread.
    if (WaitForSingleObject(worker_, timeouts_.stopWaitMs) != WAIT_OBJECT_0)
    {
        const int32_t step = terminate ? DownloadStep::kStopTerminate : DownloadStep::kStopWait;
        RecordStep(step, GetLastError());
        return step;
    }
    if (!CloseHandle(worker_))
    {
        const int32_t step = terminate ? DownloadStep::kStopTerminateClose : DownloadStep::kStopCloseThread;
        RecordStep(step, GetLastError());
        return step;
    }
    worker_ = nullptr;
    return 0;
}

int32_t HttpDownloader::CloseInternetHandles()
{
    struct Handle
    {
        HINTERNET* handle;
        int32_t step;
    };
    // The handles are closed from the innermost outwards: request, connection, internet. Each
    // field is cleared as soon as its handle is gone, so a call repeated after a failure goes on
    // with the one that failed.
    const Handle handles[] = {{&request_, DownloadStep::kStopCloseRequest},
                              {&connection_, DownloadStep::kStopCloseConnection},
                              {&internet_, DownloadStep::kStopCloseInternet}};
    for (const Handle& h : handles)
    {
        if (*h.handle == nullptr)
            continue;
        const BOOL closed = InternetCloseHandle(*h.handle);
        // Closing the internet handle closes those below it: a later close of one of them finds it gone.
        if (!closed && GetLastError() != ERROR_INVALID_HANDLE)
        {
            RecordStep(h.step, GetLastError());
            return h.step;
        }
        *h.handle = nullptr;
    }
    return 0;
}

void HttpDownloader::Close()
{
    if (!lockReady_)
        return;
    try
    {
        // The worker is first asked to end by itself; only when that fails are the handles closed
        // under it. The state becomes an error when both attempts fail.
        if (Stop(false) != 0 && Stop(true) != 0)
            state_.store(QPS_DL_ERROR);
    }
    catch (...)
    {
        state_.store(QPS_DL_ERROR);
        errorCode_ = DownloadError::kException;
    }
    if (worker_ != nullptr)
        return; // a worker that did not end still uses the lock: it stays
    // From here on the methods that take the lock need a new init. The cleared flag makes a second
    // Close and the destructor return at once.
    DeleteCriticalSection(&lock_);
    lockReady_ = false;
}

// ---- The steps of start ----

bool HttpDownloader::CreateLocalFile()
{
    try
    {
        // CREATE_ALWAYS empties a file that already exists, and the share mode of 0 keeps others
        // from opening it until it is closed.
        const HANDLE file =
            CreateFileA(localPath_, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
        {
            RecordStep(DownloadStep::kCreateFile, GetLastError());
            return false;
        }
        file_.store(file);
        RecordStep(0, 0);
        return true;
    }
    catch (...)
    {
        RecordStep(DownloadStep::kCreateFileException, 0);
        return false;
    }
}

bool HttpDownloader::CrackUrl(char* host, char* path, INTERNET_PORT* port, INTERNET_SCHEME* scheme)
{
    try
    {
        if (host == nullptr || path == nullptr || port == nullptr || scheme == nullptr || url_[0] == 0)
        {
            RecordStep(DownloadStep::kCrackArgument, 0);
            return false;
        }
        // InternetCrackUrl copies the parts into buffers only when it is given them, and
        // ICU_ESCAPE works only with such buffers. The user name, the password and the extra
        // information are split off and not passed on.
        std::array<char, kComponentSize> schemeText{}, hostText{}, user{}, password{}, pathText{}, extra{};
        URL_COMPONENTSA parts{};
        parts.dwStructSize = sizeof parts;
        parts.lpszScheme = schemeText.data();
        parts.dwSchemeLength = kComponentSize;
        parts.lpszHostName = hostText.data();
        parts.dwHostNameLength = kComponentSize;
        parts.lpszUserName = user.data();
        parts.dwUserNameLength = kComponentSize;
        parts.lpszPassword = password.data();
        parts.dwPasswordLength = kComponentSize;
        parts.lpszUrlPath = pathText.data();
        parts.dwUrlPathLength = kComponentSize;
        parts.lpszExtraInfo = extra.data();
        parts.dwExtraInfoLength = kComponentSize;
        if (!InternetCrackUrlA(url_, 0, ICU_ESCAPE, &parts))
        {
            RecordStep(DownloadStep::kCrackSplit, GetLastError());
            return false;
        }
        // The whole component size is copied, so `host` and `path` must each have room for
        // kComponentSize characters.
        std::memcpy(host, hostText.data(), kComponentSize);
        std::memcpy(path, pathText.data(), kComponentSize);
        // The buffers start out as zeros, so a last character that is not 0 means that the text
        // filled the buffer and has no terminator.
        if (host[kComponentSize - 1] != 0)
        {
            RecordStep(DownloadStep::kCrackCopyHost, 0);
            return false;
        }
        if (path[kComponentSize - 1] != 0)
        {
            RecordStep(DownloadStep::kCrackCopyPath, 0);
            return false;
        }
        *port = parts.nPort;
        *scheme = parts.nScheme;
        RecordStep(0, 0);
        return true;
    }
    catch (...)
    {
        RecordStep(DownloadStep::kCrackException, 0);
        return false;
    }
}

bool HttpDownloader::SetTimeouts(HINTERNET handle)
{
    try
    {
        if (handle == nullptr)
        {
            RecordStep(DownloadStep::kTimeoutsNoHandle, 0);
            return false;
        }
        struct Option
        {
            DWORD option;
            DWORD value;
            int32_t step;
        };
        // The receive time-out also bounds the waits without a limit in Abort and the destructor,
        // which rely on each read of the worker coming to an end.
        const Option options[] = {
            {INTERNET_OPTION_CONNECT_TIMEOUT, timeouts_.connectMs, DownloadStep::kTimeoutsConnect},
            {INTERNET_OPTION_SEND_TIMEOUT, timeouts_.sendMs, DownloadStep::kTimeoutsSend},
            {INTERNET_OPTION_RECEIVE_TIMEOUT, timeouts_.receiveMs, DownloadStep::kTimeoutsReceive},
        };
        for (const Option& o : options)
        {
            // InternetSetOption takes a pointer that is not const, hence a copy of the table's
            // value.
            DWORD value = o.value;
            if (!InternetSetOptionA(handle, o.option, &value, sizeof value))
            {
                RecordStep(o.step, GetLastError());
                return false;
            }
        }
        RecordStep(0, 0);
        return true;
    }
    catch (...)
    {
        RecordStep(DownloadStep::kTimeoutsException, 0);
        return false;
    }
}

bool HttpDownloader::OpenRequest(const char* host, const char* path, INTERNET_PORT port, bool secure)
{
    // The handles opened so far are closed; the sub-code names the step.
    auto fail = [this](int32_t step, DWORD error) {
        // Closing comes first because a failing close records a step of its own, which would
        // replace the one given here. The caller has already fetched the system error, so the
        // closing cannot change it.
        CloseInternetHandles();
        RecordStep(step, error);
        return false;
    };
    try
    {
        // Handles of an earlier request must be closed before: the fields would be overwritten and
        // the old handles lost.
        if (internet_ != nullptr || connection_ != nullptr || request_ != nullptr || url_[0] == 0)
        {
            RecordStep(DownloadStep::kOpenState, 0);
            return false;
        }
        if (host == nullptr || host[0] == 0)
        {
            RecordStep(DownloadStep::kOpenNoHost, 0);
            return false;
        }
        if (path == nullptr || path[0] == 0)
        {
            RecordStep(DownloadStep::kOpenNoPath, 0);
            return false;
        }
        internet_ = InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        if (internet_ == nullptr)
            return fail(DownloadStep::kOpenInternet, GetLastError());
        if (!SetTimeouts(internet_))
            return fail(DownloadStep::kOpenInternetTimeouts, GetLastError());
        // For HTTP this contacts no server yet; that happens when the worker sends the request, so
        // an unreachable host shows up there and not in start.
        connection_ = InternetConnectA(internet_, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        if (connection_ == nullptr)
            return fail(DownloadStep::kOpenConnect, GetLastError());
        if (!SetTimeouts(connection_))
            return fail(DownloadStep::kOpenConnectTimeouts, GetLastError());
        const DWORD flags = kRequestFlags | (secure ? INTERNET_FLAG_SECURE : 0);
        request_ = HttpOpenRequestA(connection_, "GET", path, nullptr, nullptr, nullptr, flags, 0);
        if (request_ == nullptr)
            return fail(DownloadStep::kOpenRequest, GetLastError());
        if (!SetTimeouts(request_))
            return fail(DownloadStep::kOpenRequestTimeouts, GetLastError());
        RecordStep(0, 0);
        return true;
    }
    catch (...)
    {
        return fail(DownloadStep::kOpenException, 0);
    }
}

// ---- The worker ----

unsigned WINAPI HttpDownloader::WorkerEntry(void* self)
{
    if (self == nullptr)
        return unsigned(DownloadError::kWorkerNoObject);
    // The result becomes the thread's exit code, which is unsigned.
    return unsigned(static_cast<HttpDownloader*>(self)->Worker());
}

int32_t HttpDownloader::Worker()
{
    // A terminating Stop clears the owner's handle fields while the worker runs: it works on its own copies.
    const HINTERNET request = workerRequest_;
    const HANDLE file = file_.load();
    // A worker without a request or a file still has to go through FinishWorker, or the state
    // would stay at running and the owner would poll on.
    if (request == nullptr || file == INVALID_HANDLE_VALUE)
        return FinishWorker(DownloadError::kWorkerNotReady, 0);
    try
    {
        if (!HttpSendRequestA(request, nullptr, 0, nullptr, 0))
            return FinishWorker(DownloadError::kWorkerSend, GetLastError());
        DWORD status = 0, size = sizeof status;
        // The number flag delivers a DWORD instead of text. `size` is both input and output, so it
        // is set again before the next query.
        if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
            return FinishWorker(DownloadError::kWorkerStatus, GetLastError());
        if (status >= kFirstErrorStatus)
            return FinishWorker(DownloadError::kWorkerHttpError, 0);
        DWORD total = 0;
        size = sizeof total;
        // The length is required: ReceiveBody knows the end of the file only by counting up to it,
        // so a response without one fails here.
        if (!HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &total, &size, nullptr))
            return FinishWorker(DownloadError::kWorkerLength, GetLastError());
        total_.store(total);
        return ReceiveBody(request, file);
    }
    catch (...)
    {
        return FinishWorker(DownloadError::kWorkerException, 0);
    }
}

int32_t HttpDownloader::ReceiveBody(HINTERNET request, HANDLE file)
{
    std::array<char, kReadSize + 1> buffer;
    bool written = false;
    ULONGLONG lastWrite = 0;
    for (;;)
    {
        // Looked at before each read, so a stop takes effect after one read at the latest, or
        // after the pause that follows a read of zero bytes.
        if (stop_.load())
            return FinishWorker(DownloadError::kWorkerStopped, 0);
        buffer.fill(0);
        DWORD read = 0;
        if (!InternetReadFile(request, buffer.data(), kReadSize, &read))
            return FinishWorker(DownloadError::kWorkerRead, GetLastError());
        if (read == 0)
        {
            // Nothing written yet: an empty body fails at once. Otherwise the data may still come, for a while.
            if (!written || GetTickCount64() - lastWrite > timeouts_.noDataMs)
                return FinishWorker(DownloadError::kWorkerNoData, 0);
            Sleep(kZeroReadPauseMs);
            continue;
        }
        DWORD count = 0;
        // A short write counts as a failure even when WriteFile reports success, as on a full
        // disk.
        if (!WriteFile(file, buffer.data(), read, &count, nullptr) || count != read)
            return FinishWorker(DownloadError::kWorkerWrite, GetLastError());
        written = true;
        // Each write starts the no-data time-out anew, so it limits the gap between two pieces of
        // data and not the whole download.
        lastWrite = GetTickCount64();
        received_.fetch_add(read);
        // The count decides the end, without waiting for a read of zero bytes: with a length of
        // 250000, the read that brings `received_` to 250000 is the last.
        if (received_.load() >= total_.load())
        {
            // The field is cleared before the close, so that neither FinishWorker nor Stop closes
            // the same handle again. The file is closed before the state becomes finished, so the
            // owner can open it as soon as it sees that state.
            file_.store(INVALID_HANDLE_VALUE);
            if (!CloseHandle(file))
                return FinishWorker(DownloadError::kWorkerCloseFile, GetLastError());
            return FinishWorker(0, 0);
        }
    }
}

// Records the worker's result and its state; on failure the file is closed first. The result is the thread's
// exit code, the termination's when Stop ended the worker.
int32_t HttpDownloader::FinishWorker(int32_t result, DWORD systemError)
{
    if (result != 0)
    {
        // The exchange takes the handle out of the field in one step, so it is closed once even if
        // a failure comes after the field was already cleared.
        const HANDLE file = file_.exchange(INVALID_HANDLE_VALUE);
        if (file != INVALID_HANDLE_VALUE && !CloseHandle(file))
        {
            result = DownloadError::kException;
            systemError = GetLastError();
        }
        // A terminated worker usually arrives here with the error of the call that was cut off;
        // the flag replaces that by the real reason.
        if (terminating_.load())
            result = DownloadError::kWorkerTerminated;
    }
    // The result is stored before the state changes, so a getMode call made after the change finds
    // it.
    EnterCriticalSection(&lock_);
    workerResult_ = result;
    if (result != 0)
        systemError_ = systemError;
    LeaveCriticalSection(&lock_);
    state_.store(result == 0 ? QPS_DL_FINISH : QPS_DL_ERROR);
    return result;
}

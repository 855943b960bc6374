// The download engine against the simulated download server on the loopback address, in real time but bounded by
// short time-outs: a file downloaded whole, each fault with the state and number it ends in, the checks of start,
// stop and abort in the middle of a transfer, and the progress and error code after each end.
#include "installer/http_downloader.h"

#include "download_server_fixture.h"

#include "um/disk_host.h"
#include "um/wininet_host.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// A time-out the tests wait out on purpose, and one that must never pass (generous, so that a loaded machine or a
// sanitizer build does not turn a slow transfer into a failure).
constexpr DWORD kShortMs = 500;
constexpr DWORD kNeverMs = 20000;
// The path holds two backslashes before the file name. Windows treats them as one separator, so
// the file opens as usual.
constexpr const char* kDestination = "C:\\Users\\user\\AppData\\Local\\Temp\\\\download.bin";

// Only the wait for further data is short, so a body that ends early is noticed after half a
// second, while the limits for connecting, sending and receiving stay out of the way.
HttpDownloaderTimeouts TestTimeouts()
{
    return {.connectMs = kNeverMs, .sendMs = kNeverMs, .receiveMs = kNeverMs, .noDataMs = kShortMs,
            .stopWaitMs = kNeverMs};
}

// For the cases where the server stalls and the receive time-out itself has to end the wait.
HttpDownloaderTimeouts ShortReceive()
{
    HttpDownloaderTimeouts timeouts = TestTimeouts();
    timeouts.receiveMs = kShortMs;
    return timeouts;
}

// What an owner sees of one download, polling every 100 ms as the owners do.
struct Outcome
{
    int32_t mode = QPS_DL_IDLE;
    // Replaced after the polling; -1 keeps an outcome that was never filled in apart from the 0 of
    // a success.
    int32_t errorCode = -1;
    std::vector<int32_t> progress;
};

class DownloadTest : public DownloadServerTest
{
  protected:
    // Runs after the test body, when its local downloaders are gone, so a connection or request
    // handle left open on any path fails the test that leaked it.
    ~DownloadTest() override { EXPECT_EQ(InternetHostOpenHandleCount(), 0u); }

    // Takes one download through the full order of calls: init, start, StartWorker, polling,
    // Close. When start fails there is no worker, and the first poll already sees the error state.
    Outcome Run(const std::string& url, const HttpDownloaderTimeouts& timeouts = TestTimeouts())
    {
        HttpDownloader download(timeouts);
        download.init();
        Outcome outcome;
        if (download.start(url.c_str(), kDestination))
            download.StartWorker();
        // 600 polls of 100 ms limit the wait to about a minute, so a worker that hangs gives a
        // failed check instead of a test that never ends.
        for (int polls = 0; polls < 600; ++polls)
        {
            // The progress is read before the mode, so in the last round it may still be from
            // before the end.
            outcome.progress.push_back(download.GetProgress());
            outcome.mode = download.getMode();
            if (outcome.mode == QPS_DL_FINISH || outcome.mode == QPS_DL_ERROR)
                break;
            Sleep(100);
        }
        // One more reading once the end state has been seen, so that the last entry is the final
        // progress.
        outcome.progress.push_back(download.GetProgress());
        // Read after the last GetProgress, because that call can itself set an error code, as it
        // does for an overrun.
        outcome.errorCode = download.getErrCode();
        download.Close();
        return outcome;
    }

    // Reads the host file behind the simulated path. A file that does not exist also gives an
    // empty text, so tests that care about the difference ask DestinationExists as well.
    static std::string Downloaded()
    {
        std::ifstream in(DiskHostPath(kDestination), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static bool DestinationExists() { return std::filesystem::exists(DiskHostPath(kDestination)); }
};

TEST_F(DownloadTest, AFileArrivesWholeAndTheProgressEndsAtAHundred)
{
    const std::string body = PatternBody(150000);
    Serve("/setup/reader.exe", body);
    const Outcome outcome = Run(Server().Url("/setup/reader.exe"));
    EXPECT_EQ(outcome.mode, QPS_DL_FINISH);
    EXPECT_EQ(outcome.errorCode, 0);
    EXPECT_EQ(outcome.progress.back(), 100);
    EXPECT_EQ(Downloaded(), body);
    const std::vector<sim::DownloadRequest> requests = Server().Requests();
    // The size and the body come from a single request; there is no separate one to ask for the
    // length.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Qantor Co-Installer");
}

struct FaultCase
{
    const char* name;
    sim::DownloadFault fault;
    int32_t mode = QPS_DL_ERROR;
    int32_t errorCode;
    // The file has to hold exactly this many bytes from the start of the body; the default 0
    // stands for a file that was created but stayed empty.
    size_t fileBytes = 0; // what the file holds at the end
    // Chooses ShortReceive, so the stall in that row runs into the receive time-out. The other
    // rows keep the long one.
    bool shortReceive = false;
};

// The body is 5000 bytes. Cut after 3000, or announced as 9000, it leaves the worker short of the
// promised size, and the wait for more data ends in kWorkerNoData with the bytes received so far
// kept. The long stall is 1500 ms against a limit of 500 ms, the short one 150 ms. A server that
// is silent for 3000 ms before answering fails the send, not the read.
const FaultCase kFaultCases[] = {
    {.name = "404", .fault = {.status = 404}, .errorCode = DownloadError::kWorkerHttpError},
    {.name = "500", .fault = {.status = 500}, .errorCode = DownloadError::kWorkerHttpError},
    {.name = "no Content-Length", .fault = {.noContentLength = true}, .errorCode = DownloadError::kWorkerLength},
    {.name = "body cut short", .fault = {.cutAfter = 3000}, .errorCode = DownloadError::kWorkerNoData,
     .fileBytes = 3000},
    {.name = "Content-Length past the body", .fault = {.announcedLength = 9000},
     .errorCode = DownloadError::kWorkerNoData, .fileBytes = 5000},
    // The worker stops after the read that passes the announced size: the file holds all that read returned, and
    // the progress reports the overrun.
    {.name = "Content-Length short of the body", .fault = {.announcedLength = 1000}, .mode = QPS_DL_FINISH,
     .errorCode = DownloadError::kProgressOverrun, .fileBytes = 5000},
    {.name = "stall longer than the receive time-out", .fault = {.stallAfter = 2000, .stall = 3 * 500ms},
     .errorCode = DownloadError::kWorkerRead, .fileBytes = 2000, .shortReceive = true},
    {.name = "stall shorter than the receive time-out", .fault = {.stallAfter = 2000, .stall = 150ms},
     .mode = QPS_DL_FINISH, .errorCode = 0, .fileBytes = 5000},
    {.name = "no answer within the time-out", .fault = {.stallBeforeAnswer = 6 * 500ms},
     .errorCode = DownloadError::kWorkerSend, .shortReceive = true},
    {.name = "redirect", .fault = {.redirectTo = "/files/moved.bin"}, .mode = QPS_DL_FINISH, .errorCode = 0,
     .fileBytes = 5000},
};

TEST_F(DownloadTest, EachFaultEndsInItsStateAndNumber)
{
    const std::string body = PatternBody(5000);
    Serve("/files/data.bin", body);
    // The redirect target has the same body, so the redirect row can use the common comparison.
    Serve("/files/moved.bin", body);
    for (const FaultCase& c : kFaultCases)
    {
        // Faults stay set until they are cleared, so each row starts from a server without any.
        Server().ClearFaults();
        Server().SetFault("/files/data.bin", c.fault);
        const Outcome outcome = Run(Server().Url("/files/data.bin"), c.shortReceive ? ShortReceive() : TestTimeouts());
        EXPECT_EQ(outcome.mode, c.mode) << c.name;
        EXPECT_EQ(outcome.errorCode, c.errorCode) << c.name;
        // A failed download leaves its file behind, empty or partly filled. Removing it is up to
        // the owner.
        EXPECT_TRUE(DestinationExists()) << c.name;
        EXPECT_EQ(Downloaded(), body.substr(0, c.fileBytes)) << c.name;
    }
}

// 40000 bytes in pieces of 2000 make 20 pieces 30 ms apart, about 600 ms in all, which gives the
// 100 ms polling several chances to see a value between 0 and 100.
TEST_F(DownloadTest, ASlowBodyIsReportedAsItArrives)
{
    Serve("/slow.bin", PatternBody(40000));
    Server().SetFault("/slow.bin", {.pieceSize = 2000, .pieceInterval = 30ms});
    const Outcome outcome = Run(Server().Url("/slow.bin"));
    EXPECT_EQ(outcome.mode, QPS_DL_FINISH);
    EXPECT_EQ(outcome.errorCode, 0);
    // Percentages between the ends were seen, never going back.
    EXPECT_TRUE(std::any_of(outcome.progress.begin(), outcome.progress.end(), [](int32_t p) { return p > 0 && p < 100; }));
    // Equal neighbours pass, since two polls may fall between the same two pieces.
    EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
    EXPECT_EQ(outcome.progress.back(), 100);
}

TEST_F(DownloadTest, NobodyListeningFailsTheWorkersSend)
{
    uint16_t port = 0;
    {
        // The server is started just to get a free port number and is destroyed at the end of the
        // block, so nothing listens on that port when the download tries it.
        sim::DownloadServer closed(Folder());
        port = closed.Port();
    }
    const Outcome outcome = Run("http://127.0.0.1:" + std::to_string(port) + "/a.txt");
    EXPECT_EQ(outcome.mode, QPS_DL_ERROR);
    // The error is the worker's and not one of start's: start prepares the request without
    // connecting, so an unreachable server shows up later.
    EXPECT_EQ(outcome.errorCode, DownloadError::kWorkerSend);
}

TEST_F(DownloadTest, TheLocalFileFailingEndsTheDownload)
{
    Serve("/a.bin", PatternBody(3000));
    // A full disk at the first write, then a file that cannot be closed after its last byte.
    DiskHostInjectFailure(DiskOp::Write, ERROR_DISK_FULL);
    Outcome outcome = Run(Server().Url("/a.bin"));
    EXPECT_EQ(outcome.mode, QPS_DL_ERROR);
    EXPECT_EQ(outcome.errorCode, DownloadError::kWorkerWrite);
    // All bytes have been written in this run, yet a failing close makes the download an error,
    // because data may still be lost when a file is closed.
    DiskHostInjectFailure(DiskOp::Close, ERROR_IO_DEVICE);
    outcome = Run(Server().Url("/a.bin"));
    EXPECT_EQ(outcome.mode, QPS_DL_ERROR);
    EXPECT_EQ(outcome.errorCode, DownloadError::kWorkerCloseFile);
}

// Zero bytes do not count as a finished download; the worker ends with the same number as for a
// body that was cut short.
TEST_F(DownloadTest, AnEmptyBodyFails)
{
    Serve("/empty.txt", "");
    const Outcome outcome = Run(Server().Url("/empty.txt"));
    EXPECT_EQ(outcome.mode, QPS_DL_ERROR);
    EXPECT_EQ(outcome.errorCode, DownloadError::kWorkerNoData);
}

struct StartCase
{
    const char* name;
    std::string url;
    std::string path = kDestination;
    int32_t errorCode;
    // Whether start had already created the destination when it failed, which shows how far it got
    // through its checks.
    bool fileCreated = false;
};

// The checks run in the order of the rows: URL, path, creating the file, then splitting the
// address, its scheme and its host. The file is created before the address is looked at, so a bad
// address leaves an empty file behind.
TEST_F(DownloadTest, StartChecksItsArgumentsInOrder)
{
    const std::string base = Server().Url("/");
    const std::string folder = "C:\\Users\\user\\AppData\\Local\\Temp\\";
    // The lengths are the first ones refused: 512 bytes of URL and 260 of path. Where a check has
    // several steps, the code is the sum of the check's base number and the number of the step
    // that failed, so both can be read from it.
    const StartCase cases[] = {
        {.name = "no URL", .url = "", .errorCode = DownloadError::kStartNoUrl},
        {.name = "URL of 512 bytes", .url = base + std::string(512 - base.size(), 'u'),
         .errorCode = DownloadError::kStartUrlTooLong},
        {.name = "no path", .url = base + "a", .path = "", .errorCode = DownloadError::kStartNoPath},
        {.name = "path of 260 bytes", .url = base + "a", .path = folder + std::string(260 - folder.size(), 'p'),
         .errorCode = DownloadError::kStartPathTooLong},
        {.name = "folder missing", .url = base + "a", .path = "C:\\No\\Such\\a.bin",
         .errorCode = DownloadError::kStartCreateFile + DownloadStep::kCreateFile},
        {.name = "not an address", .url = "no address", .errorCode = DownloadError::kStartCrackUrl +
                                                                      DownloadStep::kCrackSplit, .fileCreated = true},
        {.name = "ftp", .url = "ftp://127.0.0.1/a", .errorCode = DownloadError::kStartScheme, .fileCreated = true},
        {.name = "no host", .url = "http:///a", .errorCode = DownloadError::kStartOpenRequest + DownloadStep::kOpenNoHost,
         .fileCreated = true},
    };
    for (const StartCase& c : cases)
    {
        // Removes the file of the previous row, so that the existence check at the end speaks for
        // this row alone.
        std::filesystem::remove(DiskHostPath(kDestination));
        HttpDownloader download(TestTimeouts());
        download.init();
        EXPECT_FALSE(download.start(c.url.c_str(), c.path.c_str())) << c.name;
        EXPECT_EQ(download.getMode(), QPS_DL_ERROR) << c.name;
        EXPECT_EQ(download.getErrCode(), c.errorCode) << c.name;
        // Asking for the progress of a failed download gives 0 and must not replace the code,
        // which the next line reads again.
        EXPECT_EQ(download.GetProgress(), 0) << c.name;
        EXPECT_EQ(download.getErrCode(), c.errorCode) << c.name << ": the progress keeps the code";
        // An object in QPS_DL_ERROR cannot be started again.
        EXPECT_FALSE(download.start((base + "a").c_str(), kDestination)) << c.name;
        EXPECT_EQ(download.getErrCode(), DownloadError::kStartState) << c.name;
        // Checked after the second start, so it also shows that a start refused because of the
        // state creates no file.
        EXPECT_EQ(DestinationExists(), c.fileCreated) << c.name;
        download.Close();
    }
}

// 511 bytes of URL and 259 of path are one below the refused lengths. With the terminating null
// they come to 512 and 260.
TEST_F(DownloadTest, TheLongestUrlAndPathAreAccepted)
{
    const std::string base = Server().Url("/");
    const std::string folder = "C:\\Users\\user\\AppData\\Local\\Temp\\";
    HttpDownloader download(TestTimeouts());
    download.init();
    EXPECT_TRUE(download.start((base + std::string(511 - base.size(), 'u')).c_str(),
                               (folder + std::string(259 - folder.size(), 'p')).c_str()));
    EXPECT_EQ(download.getMode(), QPS_DL_STARTED);
    EXPECT_EQ(download.getErrCode(), 0);
    // No worker was started, so Close has to release what start opened; the fixture's destructor
    // checks that no internet handle is left.
    download.Close();
}

TEST_F(DownloadTest, AFinishedDownloadStartsAgainAndAFailureStaysUntilThen)
{
    Serve("/one.txt", "first file");
    Serve("/two.txt", "second file");
    Server().SetFault("/missing.txt", {.status = 404});
    HttpDownloader download(TestTimeouts());
    download.init();
    // Both end states stop the wait, so a failed download reaches the checks below instead of
    // looping on.
    auto wait = [&] {
        while (download.getMode() != QPS_DL_FINISH && download.getMode() != QPS_DL_ERROR)
            Sleep(100);
    };
    ASSERT_TRUE(download.start(Server().Url("/one.txt").c_str(), kDestination));
    ASSERT_TRUE(download.StartWorker());
    wait();
    EXPECT_EQ(download.getErrCode(), 0);
    EXPECT_EQ(download.GetProgress(), 100);
    // The same object is used without Close or a new init: a finished download may be started
    // again, whereas one in the error state may not.
    ASSERT_TRUE(download.start(Server().Url("/two.txt").c_str(), kDestination));
    // start resets the progress, so the 100 of the first download is not taken for the second
    // one's.
    EXPECT_EQ(download.GetProgress(), 0);
    ASSERT_TRUE(download.StartWorker());
    EXPECT_FALSE(download.StartWorker()) << "one worker at a time";
    wait();
    EXPECT_EQ(download.getErrCode(), 0);
    EXPECT_EQ(Downloaded(), "second file");
    download.Close();

    HttpDownloader failing(TestTimeouts());
    failing.init();
    ASSERT_TRUE(failing.start(Server().Url("/missing.txt").c_str(), kDestination));
    ASSERT_TRUE(failing.StartWorker());
    while (failing.getMode() != QPS_DL_ERROR)
        Sleep(100);
    // Reading the progress, code and mode repeatedly changes none of them: the failure stays
    // readable for an owner that keeps polling.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(failing.GetProgress(), 0);
        EXPECT_EQ(failing.getErrCode(), DownloadError::kWorkerHttpError);
        EXPECT_EQ(failing.getMode(), QPS_DL_ERROR);
    }
    failing.Close();
}

// A download in the middle of a body that stalls longer than anything the test waits for.
class StalledDownloadTest : public DownloadTest
{
  protected:
    // Returns once the worker has stored some bytes and is blocked in the next read, which is the
    // state the stop and abort tests need.
    void StartStalled(HttpDownloader& download)
    {
        Serve("/stalled.bin", PatternBody(30000));
        // 12000 of the 30000 bytes are sent, then nothing for 20 seconds, which is longer than the
        // time limits checked in the tests below.
        Server().SetFault("/stalled.bin", {.stallAfter = 12000, .stall = 20s});
        download.init();
        ASSERT_TRUE(download.start(Server().Url("/stalled.bin").c_str(), kDestination));
        ASSERT_TRUE(download.StartWorker());
        // Waits up to 400 x 50 ms, or 20 seconds, for the first progress. The percentage expected
        // below is cut to a whole number: 10,239 x 100 / 30,000 is 34.1 and gives 34.
        for (int i = 0; i < 400 && download.GetProgress() == 0; ++i)
            Sleep(50);
        // 10,239 of 30,000 bytes, the next read blocked in the stall.
        ASSERT_EQ(download.GetProgress(), 34);
        ASSERT_EQ(download.getMode(), QPS_DL_RUNNING);
    }

};

TEST_F(StalledDownloadTest, TerminatingStopClosesTheHandlesSoThatTheBlockedReadReturns)
{
    HttpDownloader download(TestTimeouts());
    StartStalled(download);
    const auto start = std::chrono::steady_clock::now();
    // The terminating stop returns 0 and puts the object back to idle with its progress cleared,
    // unlike Abort, which ends in the error state.
    EXPECT_EQ(download.Stop(true), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s); // well before the stall or the read's time-out
    EXPECT_EQ(download.getMode(), QPS_DL_IDLE);
    EXPECT_EQ(download.GetProgress(), 0);
    // The file is closed: it opens without sharing.
    HANDLE file = CreateFileA(kDestination, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    download.Close();
}

TEST_F(StalledDownloadTest, AGracefulStopThatCannotWaitLongEnoughFailsAndCloseThenTerminates)
{
    HttpDownloaderTimeouts timeouts = TestTimeouts();
    // 2000 ms, well below both the 20 second stall and the receive time-out, so the wait for the
    // worker has to run out first.
    timeouts.stopWaitMs = 4 * kShortMs;
    HttpDownloader download(timeouts);
    StartStalled(download);
    // The worker is in a read that lasts longer than the stop waits for.
    EXPECT_EQ(download.Stop(false), DownloadStep::kStopWait);
    EXPECT_EQ(download.getErrCode(), DownloadStep::kStopWait);
    const auto start = std::chrono::steady_clock::now();
    // The worker is still running at this point, so Close has to end it by force. The limit below
    // shows that it does not sit out the stall.
    download.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(StalledDownloadTest, AbortWaitsForTheCurrentReadToEndAndTheWorkerStops)
{
    HttpDownloaderTimeouts timeouts = TestTimeouts();
    // Abort does not interrupt a read, so the receive time-out sets how long it takes. With one
    // second instead of twenty, the blocked read ends long before the stall does.
    timeouts.receiveMs = 1000;
    HttpDownloader download(timeouts);
    StartStalled(download);
    const auto start = std::chrono::steady_clock::now();
    download.Abort();
    // The blocked read ends with its time-out, giving the bytes it had; the worker then sees the stop flag.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s); // well before the stall's end
    EXPECT_EQ(download.getMode(), QPS_DL_ERROR);
    // The stop flag has its own number, so an owner can tell an aborted download from one that
    // failed by itself.
    EXPECT_EQ(download.getErrCode(), DownloadError::kWorkerStopped);
    download.Close();
}

TEST_F(DownloadTest, AbortOfASlowBodyEndsWithTheStopFlag)
{
    Serve("/slow.bin", PatternBody(400000));
    // 20 pieces 20 ms apart take about 400 ms. No read blocks for long here, so the worker meets
    // the stop flag between two reads.
    Server().SetFault("/slow.bin", {.pieceSize = 20000, .pieceInterval = 20ms});
    HttpDownloader download(TestTimeouts());
    download.init();
    ASSERT_TRUE(download.start(Server().Url("/slow.bin").c_str(), kDestination));
    ASSERT_TRUE(download.StartWorker());
    // Aborting after the first visible progress makes sure that the transfer is under way and not
    // still connecting.
    while (download.GetProgress() == 0)
        Sleep(20);
    download.Abort();
    EXPECT_EQ(download.getMode(), QPS_DL_ERROR);
    EXPECT_EQ(download.getErrCode(), DownloadError::kWorkerStopped);
    // A file shorter than the body shows that the worker stopped in the middle instead of
    // finishing first.
    EXPECT_LT(std::filesystem::file_size(DiskHostPath(kDestination)), 400000u);
    download.Close();
}

TEST_F(DownloadTest, HttpsIsFetchedWithItsCertificateChecked)
{
    Serve("/secure/list.txt", "secure list");
    const sim::TlsIdentity identity = sim::MakeTlsIdentity({"127.0.0.1"});
    // A second server on the same folder, so the file served above is available over HTTPS as
    // well.
    sim::DownloadServer secure(Folder(), identity);
    Outcome outcome = Run(secure.Url("/secure/list.txt"));
    EXPECT_EQ(outcome.mode, QPS_DL_ERROR);
    EXPECT_EQ(outcome.errorCode, DownloadError::kWorkerSend) << "an unknown authority";
    // The same server and file are tried again after trusting the authority, so the trust is the
    // one difference between the failure and the success. Added earlier, it would hide whether the
    // certificate is checked at all.
    InternetHostTrustRootCertificate(identity.authorityPem);
    outcome = Run(secure.Url("/secure/list.txt"));
    EXPECT_EQ(outcome.mode, QPS_DL_FINISH);
    EXPECT_EQ(outcome.errorCode, 0);
    EXPECT_EQ(Downloaded(), "secure list");
}

} // namespace

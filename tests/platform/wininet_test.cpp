// The internet functions against the simulated download server over the real network stack: addresses cracked,
// requests sent and answered, faults as WinINet reports them, time-outs, a close from another thread, HTTPS with
// its certificate checks, redirects and the configured proxy.
#include "download_server_fixture.h"

#include "windows.h"
#include "wininet.h"

#include "um/registry_host.h"
#include "um/wininet_host.h"

#include "machine/machine.h"
#include "machine/registry.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{

// Time-outs that the tests wait out on purpose, and time-outs that must never pass (generous, so that a loaded
// machine or a sanitizer build does not turn a slow TLS handshake into a failure).
constexpr DWORD kTestTimeoutMs = 600;
constexpr DWORD kNeverMs = 20000;

// ---- Addresses ----

struct CrackCase
{
    // Streamed into each check of the loop, so a failure names its row instead of only the line
    // that all rows share.
    const char* name;
    const char* url;
    // The defaults describe a plain http address that cracks successfully, so a row states only
    // where it differs. Any other error value makes the test expect failure, and the component
    // fields of that row are then not compared.
    DWORD error = ERROR_SUCCESS;
    INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
    const char* host = "";
    INTERNET_PORT port = 80;
    const char* path = "";
    const char* extra = "";
};

// Some rows sit on a boundary: 65536 is one more than a 16-bit port can hold, "http:server" has a
// known scheme but lacks the slashes, and "server/path" has no scheme at all. The IPv6 host keeps
// its brackets, and a missing path or query is expected as an empty string, not as a failure.
const CrackCase kCrackCases[] = {
    {.name = "http with path", .url = "http://server/lists/url_list.txt", .host = "server",
     .path = "/lists/url_list.txt"},
    {.name = "https and its port", .url = "https://server/a", .scheme = INTERNET_SCHEME_HTTPS, .host = "server",
     .port = 443, .path = "/a"},
    {.name = "port given", .url = "http://127.0.0.1:8080/x", .host = "127.0.0.1", .port = 8080, .path = "/x"},
    {.name = "query and fragment apart", .url = "http://s/a.exe?v=1#top", .host = "s", .path = "/a.exe",
     .extra = "?v=1#top"},
    {.name = "escapes decoded", .url = "http://s/a%20b%2Fc.txt", .host = "s", .path = "/a b/c.txt"},
    {.name = "no path", .url = "http://s", .host = "s"},
    {.name = "user and password", .url = "http://me:pw@s:81/p", .host = "s", .port = 81, .path = "/p"},
    {.name = "IPv6 literal", .url = "http://[::1]:81/p", .host = "[::1]", .port = 81, .path = "/p"},
    {.name = "ftp has its scheme", .url = "ftp://s/f", .scheme = INTERNET_SCHEME_FTP, .host = "s", .port = 21,
     .path = "/f"},
    {.name = "unknown scheme", .url = "gopherx://s/", .error = ERROR_INTERNET_UNRECOGNIZED_SCHEME},
    {.name = "no scheme", .url = "server/path", .error = ERROR_INTERNET_UNRECOGNIZED_SCHEME},
    {.name = "no slashes", .url = "http:server", .error = ERROR_INTERNET_INVALID_URL},
    {.name = "port not a number", .url = "http://s:8x/", .error = ERROR_INTERNET_INVALID_URL},
    {.name = "port too large", .url = "http://s:65536/", .error = ERROR_INTERNET_INVALID_URL},
};

// Runs every row through one call that copies each component into a caller's buffer. A failing row
// checks only the error code, a succeeding one the components as well.
TEST(InternetCrackUrl, SplitsAddressesIntoTheirComponents)
{
    for (const CrackCase& c : kCrackCases)
    {
        // Left uninitialised, so they may be compared only after a successful call. Declared
        // inside the loop, they give each row its own set.
        char scheme[512], host[512], path[512], extra[512], user[512], password[512];
        URL_COMPONENTSA parts{};
        parts.dwStructSize = sizeof parts;
        parts.lpszScheme = scheme;
        // The length fields work both ways: capacity of the buffer going in, length of the
        // component coming out. They must therefore be set anew for each call.
        parts.dwSchemeLength = sizeof scheme;
        parts.lpszHostName = host;
        parts.dwHostNameLength = sizeof host;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = sizeof path;
        parts.lpszExtraInfo = extra;
        parts.dwExtraInfoLength = sizeof extra;
        parts.lpszUserName = user;
        parts.dwUserNameLength = sizeof user;
        parts.lpszPassword = password;
        parts.dwPasswordLength = sizeof password;
        // ICU_ESCAPE turns "/a%20b%2Fc.txt" into "/a b/c.txt". Decoded text differs from the
        // address, so it needs buffers to be written to and cannot be a pointer into the input.
        const BOOL ok = InternetCrackUrlA(c.url, 0, ICU_ESCAPE, &parts);
        if (c.error != ERROR_SUCCESS)
        {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(GetLastError(), c.error) << c.name;
            // The remaining checks would read buffers that a failed call need not have filled.
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(parts.nScheme, c.scheme) << c.name;
        EXPECT_STREQ(host, c.host) << c.name;
        // The length on return leaves out the terminator: "server" gives 6.
        EXPECT_EQ(parts.dwHostNameLength, strlen(c.host)) << c.name;
        EXPECT_EQ(parts.nPort, c.port) << c.name;
        EXPECT_STREQ(path, c.path) << c.name;
        EXPECT_STREQ(extra, c.extra) << c.name;
    }
}

// Covers the two other ways to ask for a component: a null pointer with a non-zero length, which
// yields a pointer into the address, and a buffer that proves too small.
TEST(InternetCrackUrl, PointsIntoTheAddressOrAsksForALargerBuffer)
{
    const char* url = "http://server/path/file.txt";
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = 1; // no buffer: a pointer into the address
    char path[8];
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path;
    EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &parts));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // The required size counts the terminator: "/path/file.txt" has 14 characters, so 15 is
    // reported against the 8 offered.
    EXPECT_EQ(parts.dwUrlPathLength, 15u);
    // The host is filled in although the call as a whole failed over the path. The length must be
    // used to build the string, because the pointer leads into the address, where "/path" follows
    // without a terminator.
    EXPECT_EQ(std::string(parts.lpszHostName, parts.dwHostNameLength), "server");
    // A structure size that does not match is refused as a bad parameter, before the other fields
    // matter.
    parts.dwStructSize = 4;
    EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &parts));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// ---- Requests against the server ----

class InternetTest : public DownloadServerTest
{
  protected:
    // Runs after every test of the fixture and fails it if a handle is still open. A test that
    // closes a handle itself must set the member to null, or it would be closed a second time
    // here.
    ~InternetTest() override
    {
        // Children before parents: closing the session first would already invalidate the
        // connection and the request.
        for (HINTERNET handle : {request_, connection_, session_})
            if (handle != nullptr)
                InternetCloseHandle(handle);
        EXPECT_EQ(InternetHostOpenHandleCount(), 0u);
    }

    // Session, connection and GET request for a path of the server (or another host and port), with short
    // time-outs on every handle.
    void Open(const std::string& path, DWORD flags = 0, const std::string& host = "127.0.0.1", INTERNET_PORT port = 0,
              DWORD timeoutMs = kNeverMs)
    {
        // PRECONFIG takes the proxy from the registry settings, so a test that wants a proxy has
        // to write them before it calls Open. The ASSERT macros need a void function, which is why
        // the handles are left in the members instead of being returned.
        session_ = InternetOpenA("Qantor Co-Installer", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session_, nullptr);
        // Set on the session only, before the connection and the request are created from it; the
        // time-out tests rely on the request following this value.
        SetTimeouts(session_, timeoutMs);
        // Port 0 stands for the fixture's own server; the tests for other servers and for the
        // proxy pass an explicit port.
        connection_ = InternetConnectA(session_, host.c_str(), port != 0 ? port : Server().Port(), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
        ASSERT_NE(connection_, nullptr);
        // The null accept types are what leaves the Accept header out of the request. Callers add
        // INTERNET_FLAG_SECURE through flags to get HTTPS.
        request_ = HttpOpenRequestA(connection_, "GET", path.c_str(), nullptr, nullptr, nullptr, flags | 0xF00, 0);
        ASSERT_NE(request_, nullptr);
    }

    // Gives connecting, sending and receiving the same limit. The option value must be passed as a
    // whole DWORD, as a shorter length is refused.
    static void SetTimeouts(HINTERNET handle, DWORD timeoutMs)
    {
        DWORD timeout = timeoutMs;
        for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                             INTERNET_OPTION_RECEIVE_TIMEOUT})
            ASSERT_TRUE(InternetSetOptionA(handle, option, &timeout, sizeof timeout));
    }

    // Returns all bits set when the query fails and leaves the reason in GetLastError. The fault
    // table uses the same value as its expectation for a missing Content-Length.
    DWORD Number(DWORD level)
    {
        DWORD value = 0, size = sizeof value;
        if (!HttpQueryInfoA(request_, level | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr))
            return ~DWORD(0);
        return value;
    }

    // Reads until a zero-byte read or a failure; the failure's error, or 0.
    DWORD ReadAll(std::string* body, DWORD chunk = 10239)
    {
        // One buffer serves all reads. With the default chunk, a body of 100000 bytes needs at
        // least ten reads, since nine bring no more than 92151.
        std::string buffer(chunk, '\0');
        for (;;)
        {
            DWORD read = 0;
            // What arrived before the failure stays in body, so a test can check both the error
            // and the part delivered.
            if (!InternetReadFile(request_, buffer.data(), chunk, &read))
                return GetLastError();
            if (read == 0)
                return 0;
            // Appends only the bytes reported, as a read may fill less than the chunk. Earlier
            // content of body is kept, so callers pass an empty string.
            body->append(buffer.data(), read);
        }
    }

    // Owned by the fixture: filled by Open, closed by the destructor. Calling Open again without
    // closing them first would lose the earlier handles.
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    HINTERNET request_ = nullptr;
};

TEST_F(InternetTest, AFileArrivesWholeWithItsStatusAndLength)
{
    // Larger than one read chunk, so the comparison also covers joining the pieces in order.
    const std::string body = PatternBody(100000);
    Serve("/setup/tool.exe", body);
    Open("/setup/tool.exe");
    ASSERT_TRUE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(Number(HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(Number(HTTP_QUERY_CONTENT_LENGTH), 100000u);
    std::string received;
    EXPECT_EQ(ReadAll(&received), 0u);
    EXPECT_EQ(received, body);
    // The request as it went: the agent, no cache, no accept types, the path only.
    const std::vector<sim::DownloadRequest> requests = Server().Requests();
    // Must stop the test when it fails, because the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/setup/tool.exe");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Qantor Co-Installer");
    EXPECT_EQ(requests[0].headers.at("pragma"), "no-cache");
    EXPECT_EQ(requests[0].headers.count("accept"), 0u);
    // Sent once only; the status as text.
    EXPECT_FALSE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    // Exactly room for "200" and its terminator.
    char text[4];
    DWORD size = sizeof text;
    EXPECT_TRUE(HttpQueryInfoA(request_, HTTP_QUERY_STATUS_CODE, text, &size, nullptr));
    EXPECT_STREQ(text, "200");
}

// One fault of the server and what the client should see of it. The defaults are those of an
// undisturbed download of the 5000-byte file.
struct FaultCase
{
    const char* name;
    sim::DownloadFault fault;
    DWORD status = 200;
    DWORD contentLength = 5000;          // ~0: the header is missing
    size_t bodyBytes = 5000;             // what the reads deliver
    DWORD readError = 0;                 // how the reads end
    DWORD timeoutMs = kNeverMs;
};

// The announced length and the delivered bytes are separate expectations. Announcing 8000 or 1000
// changes only the header value, and all 5000 bytes still arrive; a body cut after 3000 still
// announces 5000 and ends without an error. The stalls last 200 ms and 1800 ms, and only the
// second exceeds its row's limit of 600 ms.
const FaultCase kFaultCases[] = {
    {.name = "404", .fault = {.status = 404}, .status = 404, .contentLength = 36, .bodyBytes = 36},
    {.name = "500", .fault = {.status = 500}, .status = 500, .contentLength = 36, .bodyBytes = 36},
    {.name = "no Content-Length", .fault = {.noContentLength = true}, .contentLength = ~DWORD(0)},
    {.name = "Content-Length past the body", .fault = {.announcedLength = 8000}, .contentLength = 8000},
    {.name = "Content-Length short of the body", .fault = {.announcedLength = 1000}, .contentLength = 1000},
    {.name = "body cut short: the end as WinINet reports it", .fault = {.cutAfter = 3000}, .bodyBytes = 3000},
    {.name = "slow body", .fault = {.pieceSize = 1000, .pieceInterval = std::chrono::milliseconds(40)}},
    {.name = "stall shorter than the time-out",
     .fault = {.stallAfter = 2000, .stall = std::chrono::milliseconds(kTestTimeoutMs / 3)}},
    {.name = "stall longer than the time-out",
     .fault = {.stallAfter = 2000, .stall = std::chrono::milliseconds(kTestTimeoutMs * 3)}, .bodyBytes = 2000,
     .readError = ERROR_INTERNET_TIMEOUT, .timeoutMs = kTestTimeoutMs},
    {.name = "redirect followed", .fault = {.redirectTo = "/files/moved.bin"}},
};

// Downloads the same file once per row with fresh handles. The second file has the same content,
// so the redirect row passes the same body check as the others.
TEST_F(InternetTest, FaultsOfTheServerAsWinInetReportsThem)
{
    const std::string body = PatternBody(5000);
    Serve("/files/data.bin", body);
    Serve("/files/moved.bin", body);
    for (const FaultCase& c : kFaultCases)
    {
        // Removes the fault of the row before, so that each row is tested alone.
        Server().ClearFaults();
        Server().SetFault("/files/data.bin", c.fault);
        Open("/files/data.bin", 0, "127.0.0.1", 0, c.timeoutMs);
        ASSERT_TRUE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0)) << c.name << ": " << GetLastError();
        EXPECT_EQ(Number(HTTP_QUERY_STATUS_CODE), c.status) << c.name;
        EXPECT_EQ(Number(HTTP_QUERY_CONTENT_LENGTH), c.contentLength) << c.name;
        if (c.contentLength == ~DWORD(0))
        {
            // Reads the error left by the query in Number just above, so no other internet call
            // may come between them.
            EXPECT_EQ(GetLastError(), DWORD(ERROR_HTTP_HEADER_NOT_FOUND)) << c.name;
        }
        std::string received;
        EXPECT_EQ(ReadAll(&received), c.readError) << c.name;
        EXPECT_EQ(received.size(), c.bodyBytes) << c.name;
        // Error answers carry a 36-byte body of the server's own, so only a 200 is compared with
        // the file.
        if (c.status == 200)
        {
            EXPECT_EQ(received, body.substr(0, c.bodyBytes)) << c.name;
        }
        // Goes through pointers so that the members themselves become null. The next Open starts
        // clean, and the destructor closes nothing twice.
        for (HINTERNET* handle : {&request_, &connection_, &session_})
        {
            EXPECT_TRUE(InternetCloseHandle(*handle));
            *handle = nullptr;
        }
    }
}

TEST_F(InternetTest, NoAnswerWithinTheTimeOutFailsTheSend)
{
    Serve("/a.txt", "a");
    // The server stays silent for 2400 ms against a limit of 600 ms. The send itself waits for the
    // answer, so it fails there, before any read.
    Server().SetFault("/a.txt", {.stallBeforeAnswer = std::chrono::milliseconds(kTestTimeoutMs * 4)});
    Open("/a.txt", 0, "127.0.0.1", 0, kTestTimeoutMs);
    // Connected, then nothing for the receive time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_TIMEOUT));
    // Shows that the limit ended the wait and not the server's late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTestTimeoutMs * 4));
}

TEST_F(InternetTest, NobodyListeningFailsTheConnection)
{
    uint16_t port = 0;
    {
        // Lives only for this block: it obtains a free port, and its destruction leaves that port
        // with no listener.
        sim::DownloadServer closed(Folder());
        port = closed.Port();
    }
    Open("/a.txt", 0, "127.0.0.1", port);
    EXPECT_FALSE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_CANNOT_CONNECT));
}

TEST_F(InternetTest, ClosingTheRequestFromAnotherThreadEndsABlockedRead)
{
    Serve("/big.bin", PatternBody(20000));
    // The stall outlasts the test's own waiting: polling takes about 10 s at its longest and the
    // close is allowed 2 s, so the stall cannot end first and hide a close that had no effect.
    Server().SetFault("/big.bin", {.stallAfter = 1000, .stall = std::chrono::seconds(20)});
    Open("/big.bin"); // time-outs longer than the test: only the close can end the read
    ASSERT_TRUE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    // The lambda captures nothing, so it converts to a thread function; the handle travels as the
    // argument. The thread's exit code carries the error out, because GetLastError is kept per
    // thread.
    HANDLE reader = CreateThread(
        nullptr, 0,
        [](LPVOID request) -> DWORD {
            char buffer[10239];
            DWORD read = 0;
            return InternetReadFile(request, buffer, sizeof buffer, &read) ? 0 : GetLastError();
        },
        request_, 0, nullptr);
    // Until the read waits on the network in the stall.
    for (int i = 0; i < 1000 && machine::DescribeThreads().find("WinINet transfer outside the host") == std::string::npos;
         ++i)
        Sleep(10);
    // Started only after the polling, so the limit below measures the close alone.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(InternetCloseHandle(request_));
    // Already closed, so the destructor must skip it.
    request_ = nullptr;
    EXPECT_EQ(WaitForSingleObject(reader, INFINITE), DWORD(WAIT_OBJECT_0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    DWORD code = 0;
    GetExitCodeThread(reader, &code);
    CloseHandle(reader);
    // The reader asked for 10239 bytes and only 1000 came before the stall. The close has to turn
    // that pending read into a cancellation, not into a short success.
    EXPECT_EQ(code, DWORD(ERROR_INTERNET_OPERATION_CANCELLED));
}

TEST_F(InternetTest, ASecondCallOnARequestWaitsInTheHostWhileTheFirstIsOnTheNetwork)
{
    Serve("/a.txt", "a");
    Server().SetFault("/a.txt", {.stallBeforeAnswer = std::chrono::milliseconds(300)});
    Open("/a.txt");
    // The send runs on a second thread and stays on the network for about 300 ms, which leaves
    // time for the main thread to query the same request.
    HANDLE sender = CreateThread(
        nullptr, 0,
        [](LPVOID request) -> DWORD { return HttpSendRequestA(request, nullptr, 0, nullptr, 0) ? 0 : GetLastError(); },
        request_, 0, nullptr);
    for (int i = 0; i < 1000 && machine::DescribeThreads().find("WinINet transfer outside the host") == std::string::npos;
         ++i)
        Sleep(1);
    // Waits for the send to end (the serialised run goes on with the sender when it comes back), then answers.
    EXPECT_EQ(Number(HTTP_QUERY_STATUS_CODE), 200u);
    EXPECT_EQ(WaitForSingleObject(sender, INFINITE), DWORD(WAIT_OBJECT_0));
    // Starts as a value that cannot pass, so the check holds only if the sender's exit code was
    // really fetched.
    DWORD code = ~DWORD(0);
    GetExitCodeThread(sender, &code);
    CloseHandle(sender);
    EXPECT_EQ(code, 0u);
}

// Only the session is closed, and both handles below it must then count as invalid. No file is
// served, since no request gets out.
TEST_F(InternetTest, ClosingASessionClosesEverythingBelowIt)
{
    Open("/x");
    EXPECT_TRUE(InternetCloseHandle(session_));
    EXPECT_FALSE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(InternetCloseHandle(connection_));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // All three are gone after the single close; null keeps the destructor from closing them
    // again.
    session_ = connection_ = request_ = nullptr;
    EXPECT_EQ(InternetHostOpenHandleCount(), 0u);
}

// Nothing is sent here: each call is refused because of its handle, its state or its arguments.
TEST_F(InternetTest, HandlesOfTheWrongKindAndBadOptionsAreRefused)
{
    Open("/x");
    DWORD timeout = 5;
    EXPECT_FALSE(InternetSetOptionA(request_, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, 2));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_BAD_OPTION_LENGTH));
    EXPECT_FALSE(InternetSetOptionA(request_, 999, &timeout, sizeof timeout));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_INVALID_OPTION));
    EXPECT_FALSE(InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
    char buffer[4];
    DWORD read = 0;
    // The kind of handle is told apart from its state: a connection can never be read, while the
    // request below is the right kind but has not been sent.
    EXPECT_FALSE(InternetReadFile(connection_, buffer, sizeof buffer, &read));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    EXPECT_FALSE(InternetReadFile(request_, buffer, sizeof buffer, &read));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    DWORD value = 0, size = sizeof value;
    EXPECT_FALSE(HttpQueryInfoA(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
    EXPECT_EQ(InternetConnectA(request_, "s", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    // Asynchronous sessions are refused at opening, so no handle comes back.
    EXPECT_EQ(InternetOpenA("a", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, INTERNET_FLAG_ASYNC), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(InternetTest, ThePreconfiguredProxyCarriesRequestsForOtherHosts)
{
    // The server stands in for the proxy: the request for the maker's host reaches it in the absolute form.
    Serve("/Products/list.txt", "through the proxy");
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string key =
        std::u16string(kCurrentUserHivePath) + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // The settings have to be in place before Open creates the session.
    ASSERT_TRUE(registry.CreateKey(key));
    registry.SetDword(key, u"ProxyEnable", 1);
    const std::string proxy = "127.0.0.1:" + std::to_string(Server().Port());
    // Widening character by character is enough, as an address and port are plain ASCII.
    registry.SetString(key, u"ProxyServer", std::u16string(proxy.begin(), proxy.end()));
    // The requested host matches neither entry: it lies outside intranet.example, and its dots
    // keep it from counting as local. The request therefore still goes to the proxy.
    registry.SetString(key, u"ProxyOverride", u"*.intranet.example;<local>");
    Open("/Products/list.txt", 0, "download.narv.example", 80);
    ASSERT_TRUE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0)) << GetLastError();
    std::string received;
    EXPECT_EQ(ReadAll(&received), 0u);
    EXPECT_EQ(received, "through the proxy");
    ASSERT_EQ(Server().Requests().size(), 1u);
    // A proxy needs the whole address to know where to forward. Port 80 is the default for http
    // and is left out.
    EXPECT_EQ(Server().Requests()[0].target, "http://download.narv.example/Products/list.txt");
}

// No override list is set, so the bypass has to come from the loopback address itself. Going
// through the proxy would fail to connect.
TEST_F(InternetTest, LoopbackNeverGoesThroughTheProxy)
{
    Serve("/a.txt", "direct");
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string key =
        std::u16string(kCurrentUserHivePath) + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    ASSERT_TRUE(registry.CreateKey(key));
    registry.SetDword(key, u"ProxyEnable", 1);
    registry.SetString(key, u"ProxyServer", u"127.0.0.1:1"); // nobody listens there
    Open("/a.txt");
    ASSERT_TRUE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0)) << GetLastError();
    // The path alone shows a direct request; through a proxy it would be the full address.
    EXPECT_EQ(Server().Requests().at(0).target, "/a.txt");
}

// ---- HTTPS ----

class SecureInternetTest : public InternetTest
{
  protected:
    // An HTTPS server beside the plain one, with a certificate for `names`.
    void StartSecure(const std::vector<std::string>& names, bool trusted, int validDays = 1)
    {
        // Kept in a member because the authority's certificate and the server both come from it. A
        // negative validDays gives a certificate that has already expired.
        identity_ = sim::MakeTlsIdentity(names, validDays);
        if (trusted)
            InternetHostTrustRootCertificate(identity_.authorityPem);
        // Uses the same folder as the plain server, so a file from Serve is available over HTTPS
        // too.
        secure_ = std::make_unique<sim::DownloadServer>(Folder(), identity_);
    }

    sim::TlsIdentity identity_;
    // Destroyed before the base destructor closes the handles, unless the test resets it earlier
    // as the certificate loop does.
    std::unique_ptr<sim::DownloadServer> secure_;
};

// The defaults form a certificate that passes every check, with names for the loopback address
// used by the test.
struct SecureCase
{
    const char* name;
    std::vector<std::string> names = {"localhost", "127.0.0.1"};
    bool trusted = true;
    int validDays = 1;
    DWORD error = ERROR_SUCCESS;
};

// Each failing row spoils one property and keeps the others good, so the error can come from that
// check only. The second row also needs an authority different from the one the first row has
// trusted.
const SecureCase kSecureCases[] = {
    {.name = "trusted authority"},
    {.name = "unknown authority", .trusted = false, .error = ERROR_INTERNET_INVALID_CA},
    {.name = "another host's name", .names = {"other.example"}, .error = ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {.name = "expired", .validDays = -2, .error = ERROR_INTERNET_SEC_CERT_DATE_INVALID},
};

TEST_F(SecureInternetTest, CertificatesAreChecked)
{
    Serve("/secure.txt", "over TLS");
    for (const SecureCase& c : kSecureCases)
    {
        // Comes before Open, which needs the port of the new server.
        StartSecure(c.names, c.trusted, c.validDays);
        Open("/secure.txt", INTERNET_FLAG_SECURE, "127.0.0.1", secure_->Port());
        const BOOL sent = HttpSendRequestA(request_, nullptr, 0, nullptr, 0);
        // Certificate errors come out of the send, as the TLS handshake takes place there.
        EXPECT_EQ(sent ? DWORD(ERROR_SUCCESS) : GetLastError(), c.error) << c.name;
        if (sent)
        {
            std::string received;
            EXPECT_EQ(ReadAll(&received), 0u);
            EXPECT_EQ(received, "over TLS");
        }
        for (HINTERNET* handle : {&request_, &connection_, &session_})
        {
            InternetCloseHandle(*handle);
            *handle = nullptr;
        }
        // Dropped after the handles are closed, so the next row starts its own server with its own
        // certificate.
        secure_.reset();
    }
}

TEST_F(SecureInternetTest, ARedirectFromHttpsDownToHttpIsRefused)
{
    Serve("/plain.txt", "plain");
    // Trusted and valid for the host, so the handshake succeeds and the redirect is what fails.
    StartSecure({"127.0.0.1"}, true);
    secure_->SetFault("/secure.txt", {.redirectTo = Server().Url("/plain.txt")});
    Open("/secure.txt", INTERNET_FLAG_SECURE, "127.0.0.1", secure_->Port());
    EXPECT_FALSE(HttpSendRequestA(request_, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR));
    // The refusal comes before anything is sent in the clear: the plain server has seen no
    // request.
    EXPECT_TRUE(Server().Requests().empty());
}

} // namespace

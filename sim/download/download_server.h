// The maker's download server, as tests and the command-line host stand it up: a real HTTP (or HTTPS) server on the
// loopback address, on a free port, serving the files of a folder, with faults on demand. It runs from its
// construction to its destruction, on threads of its own (not host threads: it never touches the host machine), and
// it also answers requests sent to it as a proxy (an absolute address as the request target).
#pragma once

#include "sim/download/tls_identity.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace sim
{

// What the server does instead of answering plainly; a default fault is no fault.
struct DownloadFault
{
    int status = 0;                    // answer with this status and a short page instead of the file (404, 500)
    std::string redirectTo;            // answer 302 with this Location
    bool noContentLength = false;      // send the body without a Content-Length, ended by closing the connection
    std::optional<uint64_t> announcedLength; // a Content-Length other than the body's: longer, the connection
                                             // closes after the body; shorter, the body goes in chunks beside it
    std::optional<size_t> cutAfter;    // close the connection after this many body bytes
    std::chrono::milliseconds stallBeforeAnswer{0}; // say nothing this long before the status line
    std::optional<size_t> stallAfter;  // after this many body bytes, say nothing for `stall`
    std::chrono::milliseconds stall{0};
    size_t pieceSize = 0;              // a slow body: pieces of this size...
    std::chrono::milliseconds pieceInterval{0}; // ...with this pause between them
};

// One request as it arrived.
struct DownloadRequest
{
    std::string method;
    std::string target; // as on the request line ("/a/b.txt", or "http://host/a/b.txt" through a proxy)
    std::string path;   // the file path it named
    std::map<std::string, std::string> headers; // names in lower case
};

class DownloadServer
{
  public:
    // Plain HTTP.
    explicit DownloadServer(std::string folder);
    // HTTPS with the given identity.
    DownloadServer(std::string folder, const TlsIdentity& identity);
    ~DownloadServer();
    DownloadServer(const DownloadServer&) = delete;
    DownloadServer& operator=(const DownloadServer&) = delete;

    uint16_t Port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by the path (which starts with '/').
    std::string Url(const std::string& path) const;
    const std::string& Folder() const { return folder_; }

    // For requests of this path ("*": every path without a fault of its own).
    void SetFault(const std::string& path, DownloadFault fault);
    void ClearFaults();
    std::vector<DownloadRequest> Requests() const;

  private:
    void Start();
    void Answer(const httplib::Request& request, httplib::Response& response);
    // Sleeps up to `duration`; false when the server is stopping.
    bool Pause(std::chrono::milliseconds duration);

    std::string folder_;
    bool secure_ = false;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::map<std::string, DownloadFault> faults_;
    std::vector<DownloadRequest> requests_;
};

} // namespace sim

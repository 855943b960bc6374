/*
 * Serves the files of one folder over HTTP or HTTPS on a free loopback port, with faults set per
 * path. Both constructors build a server object and pass it to Start, which binds the port and
 * then runs the listener thread. Pool threads call Answer, which records the request, copies the
 * matching fault and picks an error, a redirect or the file; file bytes go out through callbacks
 * after Answer returns. One lock guards requests, faults and the stop flag, and the destructor
 * raises that flag to wake paused threads before it joins.
 */
#include "sim/download/download_server.h"

#include "machine/machine.h"

#include <httplib.h>

#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim
{

namespace
{

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kStartWait = std::chrono::seconds(10);

// The file path a request target names: the path of an absolute target (a proxy request), without its query.
std::string PathOfTarget(const std::string& target)
{
    std::string path = target;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos && scheme < path.find('/'))
    {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path.substr(0, path.find_first_of("?#"));
}

// The file under the folder, or empty when the path would leave it.
std::string FileOf(const std::string& folder, const std::string& path)
{
    std::stringstream parts(path);
    std::string part, file = folder;
    while (std::getline(parts, part, '/'))
    {
        // Doubled or trailing slashes give empty parts, so "//a/" names the same file as "/a".
        if (part.empty())
            continue;
        if (part == "." || part == "..")
            return {};
        file += "/" + part;
    }
    return file;
}

// Gives null when the text holds no readable certificate; otherwise the caller owns the result and
// must free it.
X509* ReadCertificate(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

EVP_PKEY* ReadKey(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

} // namespace

DownloadServer::DownloadServer(std::string folder) : folder_(std::move(folder)), server_(new httplib::Server)
{
    Start();
}

DownloadServer::DownloadServer(std::string folder, const TlsIdentity& identity) : folder_(std::move(folder))
{
    X509* certificate = ReadCertificate(identity.certificatePem);
    EVP_PKEY* key = ReadKey(identity.keyPem);
    if (certificate == nullptr || key == nullptr)
        throw std::runtime_error("download server: the TLS identity does not parse");
    server_.reset(new httplib::SSLServer(certificate, key));
    // The TLS context holds its own references to both, so these can be released here.
    X509_free(certificate);
    EVP_PKEY_free(key);
    secure_ = true;
    Start();
}

void DownloadServer::Start()
{
    // One request per connection: no connection waits for a next request when the server stops.
    server_->set_keep_alive_max_count(1);
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        Answer(request, response);
    });
    // Binding comes before the listener thread starts, so the port is known, and Url is usable,
    // once the constructor returns.
    const int port = server_->bind_to_any_port(kLoopback);
    if (port <= 0)
        throw std::runtime_error("download server: no free port on the loopback address");
    port_ = uint16_t(port);
    // The server is the world outside the machine: its threads (the listener and the pool it starts) are no host
    // threads, even when a host thread starts it.
    machine::NativeThreadScope outside;
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits for the listener to run, for at most kStartWait, so that the constructor does not
    // normally return ahead of it.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DownloadServer::~DownloadServer()
{
    {
        // The flag changes under the lock so that a Pause between its check and its sleep cannot
        // miss the wake-up. Without the wake-up, the join below would last as long as the longest
        // stall.
        std::lock_guard<std::mutex> guard(lock_);
        stopped_ = true;
    }
    stopping_.notify_all();
    server_->stop();
    if (listener_.joinable())
        listener_.join();
}

std::string DownloadServer::Url(const std::string& path) const
{
    return std::string(secure_ ? "https://" : "http://") + kLoopback + ":" + std::to_string(port_) + path;
}

// The key is matched against the path without its query; "*" applies to paths with no fault of
// their own. A request already being answered keeps the copy it took.
void DownloadServer::SetFault(const std::string& path, DownloadFault fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_[path] = std::move(fault);
}

void DownloadServer::ClearFaults()
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

std::vector<DownloadRequest> DownloadServer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

// True when the whole duration passed, false as soon as the server is stopping. The wait releases
// the lock, so other requests go on meanwhile.
bool DownloadServer::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> guard(lock_);
    return !stopping_.wait_for(guard, duration, [this] { return stopped_; });
}

void DownloadServer::Answer(const httplib::Request& request, httplib::Response& response)
{
    DownloadRequest record{request.method, request.target, PathOfTarget(request.target), {}};
    for (const auto& [name, value] : request.headers)
    {
        // Names are stored in lower case so that lookups need not care how the client wrote them;
        // for a repeated header the last value stays.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        record.headers[lower] = value;
    }
    DownloadFault fault;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Recorded ahead of any stall, so a request still being held already shows in Requests().
        requests_.push_back(record);
        auto it = faults_.find(record.path);
        if (it == faults_.end())
            it = faults_.find("*");
        if (it != faults_.end())
            fault = it->second;
    }
    if (fault.stallBeforeAnswer.count() > 0 && !Pause(fault.stallBeforeAnswer))
        return;
    // A status fault wins over a redirect, and both are answered without looking at the folder.
    if (fault.status != 0)
    {
        response.status = fault.status;
        response.set_content("<html><body>status " + std::to_string(fault.status) + "</body></html>", "text/html");
        return;
    }
    if (!fault.redirectTo.empty())
    {
        response.set_redirect(fault.redirectTo, 302);
        return;
    }
    const std::string file = FileOf(folder_, record.path);
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in)
    {
        response.status = 404;
        response.set_content("<html><body>no such file</body></html>", "text/html");
        return;
    }
    // Shared ownership, because the callbacks below read the body after this method has returned.
    auto body = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Sends the body from `offset` on, a piece at a time, with the fault's pauses and cut; false ends the
    // connection.
    auto send = [this, body, fault](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size())
            return false; // announced more than there is: the connection closes
        if (fault.cutAfter && offset >= *fault.cutAfter)
            return false;
        if (fault.stallAfter && offset >= *fault.stallAfter && fault.stall.count() > 0)
        {
            // Only the exact offset pauses, so the stall happens once and later pieces pass; the
            // cap on count below makes a piece end exactly there.
            const bool pausedHere = offset == *fault.stallAfter;
            if (pausedHere && !Pause(fault.stall))
                return false;
        }
        // With 1000 bytes, pieces of 300, a stall at 500 and a cut at 800, the writes are 300, 200
        // and 300 bytes: the stall comes before the third, and the next call ends the connection.
        size_t count = body->size() - offset;
        if (fault.pieceSize > 0)
            count = std::min(count, fault.pieceSize);
        if (fault.cutAfter)
            count = std::min(count, *fault.cutAfter - offset);
        if (fault.stallAfter && offset < *fault.stallAfter)
            count = std::min(count, *fault.stallAfter - offset);
        if (!sink.write(body->data() + offset, count))
            return false;
        // No pause follows the last piece; a stop during the pause gives false and ends the
        // transfer.
        if (fault.pieceSize > 0 && fault.pieceInterval.count() > 0 && offset + count < body->size())
            return Pause(fault.pieceInterval);
        return true;
    };
    const char* type = "application/octet-stream";
    // An empty body is answered directly, since send would return false at offset 0 and break the
    // connection.
    if (body->empty() && !fault.noContentLength && !fault.announcedLength)
    {
        response.set_content("", type); // Content-Length: 0
        return;
    }
    // Tested first, so a missing length overrides an announced one.
    if (fault.noContentLength)
    {
        response.set_content_provider(type, [send, body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size())
            {
                sink.done(); // the connection's end ends the body
                return true;
            }
            return send(offset, sink);
        });
        return;
    }
    if (fault.announcedLength && *fault.announcedLength < body->size())
    {
        // More body than announced: chunked framing carries it, with the shorter Content-Length beside it.
        response.set_header("Content-Length", std::to_string(*fault.announcedLength));
        response.set_chunked_content_provider(type, [send, body](size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size())
            {
                sink.done();
                return true;
            }
            return send(offset, sink);
        });
        return;
    }
    // Announcing 1500 for a 1000-byte body sends all 1000, then send returns false and the client
    // is left 500 short.
    const size_t length = fault.announcedLength ? size_t(*fault.announcedLength) : body->size();
    response.set_content_provider(length, type, [send](size_t offset, size_t, httplib::DataSink& sink) {
        return send(offset, sink);
    });
}

} // namespace sim

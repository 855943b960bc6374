// The internet functions over libcurl: sessions, connections and requests as handles of a table of their own, one
// curl transfer per request driven by a multi handle of its own, so that a close from another thread can wake a
// call blocked in it.
#include "um_internal.h"

#include "wininet.h"

#include "um/registry_host.h"
#include "um/wininet_host.h"

#include "machine/dispatcher.h"
#include "machine/registry.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// The three levels of handle: a connection is opened on a session and a request on a connection.
// FindOfKind compares this tag, so a call given a handle of the wrong level is refused before it
// reads fields that mean nothing for that kind.
enum class Kind
{
    Session,
    Connection,
    Request,
};

// WinINet's defaults.
struct Timeouts
{
    // In milliseconds. The values are copied down when a handle is created, from session to
    // connection to request, so changing them on a session later leaves its existing connections
    // and requests as they were.
    DWORD connect = 60000;
    DWORD send = 30000;
    DWORD receive = 30000;
};

// Bytes the library holds for a request beyond what the caller has read; past this the transfer pauses.
constexpr size_t kMaxBufferedBody = 256 * 1024;
// Typed long because curl_easy_setopt is variadic and reads a long for this option; an int would
// not be converted.
constexpr long kMaxRedirects = 10;
// The longest single wait outside the host, so that the loop looks at the close flag and its deadline often.
constexpr long kPollSliceMs = 200;
constexpr uintptr_t kFirstHandle = 0x70000000;
// Starts with a backslash because it is appended directly to the path of the current user's hive.
constexpr std::u16string_view kInternetSettingsKey = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One caller at a time on a request. Its holder waits outside the host while the transfer runs, so a second caller
// waits for it in a host wait (on a mutex of the machine), never in the operating system with the run of the
// serialised schedule in its hands.
class RequestLock
{
  public:
    RequestLock() { machine::InitMutant(&mutant_); }
    // Named lock and unlock so that std::lock_guard can hold it. The wait has no time limit of its
    // own: it ends when the holder's Pump returns, which its time-out or a close of the handle
    // brings about.
    void lock()
    {
        machine::WaitObject* objects[1] = {&mutant_};
        machine::WaitForObjects(objects, 1, false, machine::kInfinite, "WinINet request");
    }
    void unlock() { machine::ReleaseMutant(&mutant_, nullptr); }

  private:
    machine::WaitObject mutant_{};
};

// The curl side of one request. The handles stay null until HttpSendRequestA calls Prepare, and
// `this` is given to libcurl as callback context and error buffer, so the object must stay at one
// address while the easy handle lives. Except for `multi`, its fields belong to whoever holds
// `lock`.
struct Transfer
{
    CURL* easy = nullptr;
    // Atomic because Wake reads it without taking `lock`: the lock is held by the very call that
    // has to be woken.
    std::atomic<CURLM*> multi{nullptr}; // read by a closing thread to wake a wait in it
    curl_slist* headers = nullptr;
    RequestLock lock;
    // Set by the first send and not reset, so a request handle carries one transfer in its life.
    bool sent = false;
    // Set when libcurl reports the transfer done; `result` has a meaning from then on. Bytes may
    // still be waiting in `body`.
    bool finished = false;
    CURLcode result = CURLE_OK;
    DWORD failure = 0; // a failure the library decided on (a time-out): every later read gives it too
    bool secure = false;
    // The response being received; only the final one's headers are kept.
    long status = 0;
    std::string statusText;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::string rawHeaders;
    // The gate for HttpQueryInfoA and InternetReadFile: both refuse the handle until this is set,
    // which also keeps them away from curl handles that do not exist yet.
    bool headersDone = false;
    bool followRedirects = true;
    std::string body;
    // Where the unread part of `body` starts. The unread count is body.size() - bodyOffset, and
    // both go back to zero once the caller has taken everything.
    size_t bodyOffset = 0;
    // Set by OnBody when it refuses bytes and cleared by Pump when it resumes the transfer.
    bool paused = false;
    Clock::time_point lastActivity;
    bool connected = false; // until then libcurl's connect time-out bounds the wait
    Clock::time_point connectedAt;
    char errorText[CURL_ERROR_SIZE] = {};

    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the header list is freed last because libcurl keeps using the list it was given rather than
    // a copy. A request that was not sent has null handles, which the checks and
    // curl_slist_free_all accept.
    ~Transfer()
    {
        if (multi != nullptr && easy != nullptr)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

// One type for the three kinds of handle; a field group stays at its defaults for the other kinds.
// Shared pointers run upwards, from request to connection to session, while the way down is by
// handle number, so there is no ownership cycle.
struct InternetObject
{
    Kind kind;
    uintptr_t handle = 0;
    uintptr_t parent = 0;
    // Handle numbers rather than pointers. A child closed on its own stays listed here, so a
    // reader must expect numbers that are no longer in the table.
    std::vector<uintptr_t> children;
    // Set once by Wake, without the request's lock, and checked by Pump at the top of each step.
    std::atomic<bool> closed{false};
    Timeouts timeouts;
    // Session.
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxy;
    std::string proxyBypass;
    // Connection.
    std::string server;
    INTERNET_PORT port = 0;
    std::string user;
    std::string password;
    // Keeps the session's agent and proxy settings alive for Prepare even after the session's
    // handle has been closed.
    std::shared_ptr<InternetObject> session;
    // Request.
    std::shared_ptr<InternetObject> connection;
    std::string verb;
    std::string object;
    std::string version;
    DWORD flags = 0;
    std::vector<std::string> acceptTypes;
    Transfer transfer;
};

// The state shared by all the calls, guarded by `lock`. Objects are handed out as shared pointers,
// so an entry can be erased while a call is still working on its object.
struct HandleTable
{
    machine::HostMutex lock;
    uint64_t bootSerial = 0;
    std::map<uintptr_t, std::shared_ptr<InternetObject>> objects;
    // Not reset on a new boot, so a handle left over from an earlier machine does not come to name
    // a new object.
    uintptr_t next = kFirstHandle;
    // PEM texts added by the host; Prepare copies them for each request it sets up.
    std::vector<std::string> extraRoots;
};

HandleTable& Table()
{
    static HandleTable table;
    return table;
}

// Called with the lock held: handles and trusted roots do not outlive their machine.
HandleTable& Current()
{
    HandleTable& table = Table();
    if (table.bootSerial != machine::BootSerial())
    {
        table.objects.clear();
        table.extraRoots.clear();
        table.bootSerial = machine::BootSerial();
    }
    return table;
}

// Once per process, not per machine, and before the first curl handle: InternetOpenA calls it, and
// a request can be reached only through a session.
void InitialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives the object its number, links it to its parent and publishes it, all under one hold of the
// lock, so no other thread sees an object without its handle. The numbers go up by 4: the first is
// 0x70000000, the next 0x70000004. A parent of 0 marks a session.
HINTERNET Insert(std::shared_ptr<InternetObject> object, uintptr_t parent)
{
    HandleTable& table = Table();
    std::lock_guard<machine::HostMutex> guard(table.lock);
    // Called for its effect: objects of an earlier boot must be gone before the parent is looked
    // up and the new object is added.
    Current();
    object->handle = table.next;
    object->parent = parent;
    table.next += 4;
    if (parent != 0)
    {
        auto it = table.objects.find(parent);
        if (it != table.objects.end())
            it->second->children.push_back(object->handle);
    }
    table.objects[object->handle] = object;
    return reinterpret_cast<HINTERNET>(object->handle);
}

// Returns a counted reference, so the object outlives a close from another thread for as long as
// the caller keeps it. Null or an unknown number gives null, and the last error is left to the
// caller.
std::shared_ptr<InternetObject> Find(HINTERNET handle)
{
    HandleTable& table = Table();
    std::lock_guard<machine::HostMutex> guard(table.lock);
    auto it = Current().objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

// The object of a handle of the kind wanted, or null with the last error set.
std::shared_ptr<InternetObject> FindOfKind(HINTERNET handle, Kind kind)
{
    std::shared_ptr<InternetObject> object = Find(handle);
    if (object == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    else if (object->kind != kind)
    {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        object.reset();
    }
    return object;
}

// ---- Addresses ----

struct SchemeName
{
    const char* name;
    INTERNET_SCHEME scheme;
};

constexpr SchemeName kSchemes[] = {
    {"http", INTERNET_SCHEME_HTTP}, {"https", INTERNET_SCHEME_HTTPS},   {"ftp", INTERNET_SCHEME_FTP},
    {"gopher", INTERNET_SCHEME_GOPHER}, {"file", INTERNET_SCHEME_FILE}, {"news", INTERNET_SCHEME_NEWS},
    {"mailto", INTERNET_SCHEME_MAILTO},
};

// Compares the lengths first, since the name is a view without a terminator and a bare prefix
// comparison would take "http" for the start of "https". Case does not matter: "HTTPS" is found.
INTERNET_SCHEME SchemeOf(std::string_view name)
{
    for (const SchemeName& known : kSchemes)
        if (name.size() == std::strlen(known.name) && strncasecmp(name.data(), known.name, name.size()) == 0)
            return known.scheme;
    return INTERNET_SCHEME_UNKNOWN;
}

// The port for an address that names none. Schemes without a usual port here, such as file and
// mailto, give 0.
INTERNET_PORT DefaultPort(INTERNET_SCHEME scheme)
{
    switch (scheme)
    {
        case INTERNET_SCHEME_HTTP: return INTERNET_DEFAULT_HTTP_PORT;
        case INTERNET_SCHEME_HTTPS: return INTERNET_DEFAULT_HTTPS_PORT;
        case INTERNET_SCHEME_FTP: return 21;
        case INTERNET_SCHEME_GOPHER: return 70;
        default: return 0;
    }
}

// The value of a hexadecimal digit in either case, or -1, by which Unescape tells a real escape
// from a stray percent sign.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Turns %XX into the byte it stands for: "a%20b" becomes "a b". A percent sign without two
// hexadecimal digits after it is copied as it is, so "100%" and "%zz" come back unchanged. The
// result may hold a zero byte, from "%00".
std::string Unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        }
        else
            out += text[i];
    }
    return out;
}

// The pieces are views into the address given to Crack, not copies, so they are valid only as long
// as that text. A part the address lacks is empty.
struct CrackedUrl
{
    std::string_view scheme, user, password, host, path, extra;
    INTERNET_SCHEME schemeCode = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT port = 0;
};

DWORD Crack(std::string_view url, CrackedUrl* parts)
{
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    parts->scheme = url.substr(0, colon);
    parts->schemeCode = SchemeOf(parts->scheme);
    if (parts->schemeCode == INTERNET_SCHEME_UNKNOWN)
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    std::string_view rest = url.substr(colon + 1);
    // A known scheme without an authority, such as "mailto:someone", is recognised above and
    // refused here as an invalid address.
    if (!rest.starts_with("//"))
        return ERROR_INTERNET_INVALID_URL;
    rest.remove_prefix(2);
    // find_first_of gives npos when nothing follows the authority; min turns that into the length,
    // so that remove_prefix stays in range.
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
    // The last '@' separates the user information, so in "joe:p@ss@host" the password is "p@ss"
    // and the host is "host".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
    {
        const std::string_view userInfo = authority.substr(0, at);
        const size_t split = userInfo.find(':');
        // With no colon, split is npos and substr takes the whole of it as the user name.
        parts->user = userInfo.substr(0, split);
        if (split != std::string_view::npos)
            parts->password = userInfo.substr(split + 1);
        authority.remove_prefix(at + 1);
    }
    size_t portStart = std::string_view::npos;
    // An IPv6 address contains colons itself, so the port is looked for after the closing bracket.
    // The brackets stay part of the host: "[::1]:81" gives "[::1]" and 81.
    if (authority.starts_with('['))
    {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return ERROR_INTERNET_INVALID_URL;
        parts->host = authority.substr(0, close + 1);
        if (close + 1 < authority.size())
        {
            if (authority[close + 1] != ':')
                return ERROR_INTERNET_INVALID_URL;
            portStart = close + 2;
        }
    }
    else
    {
        const size_t split = authority.find(':');
        parts->host = authority.substr(0, split);
        if (split != std::string_view::npos)
            portStart = split + 1;
    }
    parts->port = DefaultPort(parts->schemeCode);
    if (portStart != std::string_view::npos)
    {
        const std::string_view digits = authority.substr(portStart);
        // A colon must be followed by one to five digits. Limiting the length before stoul keeps
        // the conversion from overflowing; the range check then removes values such as 0 and
        // 70000.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return ERROR_INTERNET_INVALID_URL;
        const unsigned long port = std::stoul(std::string(digits));
        if (port == 0 || port > 65535)
            return ERROR_INTERNET_INVALID_URL;
        parts->port = INTERNET_PORT(port);
    }
    // The path ends at the first '?' or '#', and the extra part keeps that character. Both are
    // empty when the address stops after the host.
    const size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    parts->path = rest.substr(0, pathEnd);
    parts->extra = rest.substr(pathEnd);
    return ERROR_SUCCESS;
}

// One component into the caller's structure: copied into its buffer, pointed at, or left out.
DWORD PutComponent(std::string_view value, bool decode, LPSTR* pointer, DWORD* length)
{
    if (*pointer == nullptr)
    {
        if (*length != 0)
        {
            *pointer = const_cast<LPSTR>(value.data());
            *length = DWORD(value.size());
        }
        return ERROR_SUCCESS;
    }
    const std::string text = decode ? Unescape(value) : std::string(value);
    // The length counts the terminator when more room is needed but not after a copy: "host" in a
    // buffer of 4 fails and asks for 5, and in a buffer of 5 succeeds and reports 4.
    if (*length <= text.size())
    {
        *length = DWORD(text.size() + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(*pointer, text.c_str(), text.size() + 1);
    *length = DWORD(text.size());
    return ERROR_SUCCESS;
}

// A request target as it goes on the wire: characters it cannot carry are escaped.
std::string EscapeTarget(std::string_view object)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    if (!object.starts_with('/'))
        out += '/';
    // Unsigned, so that bytes from 0x80 up compare as large values and the shift below gives an
    // index from 0 to 15.
    for (unsigned char c : object)
    {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
        {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        else
            out += char(c);
    }
    return out;
}

// ---- Proxies ----

bool MatchesPattern(std::string_view host, std::string_view pattern)
{
    // '*' stands for any run of characters; the rest compares without regard to case.
    if (pattern.empty())
        return host.empty();
    if (pattern[0] == '*')
        return MatchesPattern(host, pattern.substr(1)) || (!host.empty() && MatchesPattern(host.substr(1), pattern));
    return !host.empty() && std::tolower(static_cast<unsigned char>(host[0])) ==
                                std::tolower(static_cast<unsigned char>(pattern[0])) &&
           MatchesPattern(host.substr(1), pattern.substr(1));
}

bool IsLoopback(std::string_view host)
{
    return MatchesPattern(host, "localhost") || MatchesPattern(host, "127.*") || host == "[::1]" || host == "::1";
}

// Whether a host is to be reached without the proxy. Loopback hosts go direct whatever the list
// says; otherwise the first matching entry of the semicolon-separated list decides.
bool Bypassed(std::string_view host, std::string_view bypass)
{
    if (IsLoopback(host))
        return true;
    std::string entry;
    std::istringstream list{std::string(bypass)};
    while (std::getline(list, entry, ';'))
    {
        // For an entry of blanks alone, the first erase gets npos as its count and empties it, and
        // the second gets npos + 1, which is 0. The empty pattern left over matches only an empty
        // host.
        entry.erase(0, entry.find_first_not_of(' '));
        entry.erase(entry.find_last_not_of(' ') + 1);
        if (entry == "<local>" ? host.find('.') == std::string_view::npos : MatchesPattern(host, entry))
            return true;
    }
    return false;
}

// "host:port" for every scheme, or "http=host:port;https=host:port".
std::string ProxyForScheme(const std::string& servers, bool secure)
{
    if (servers.find('=') == std::string::npos)
        return servers;
    std::string entry;
    std::istringstream list(servers);
    while (std::getline(list, entry, ';'))
    {
        const size_t equals = entry.find('=');
        if (equals != std::string::npos && entry.substr(0, equals) == (secure ? "https" : "http"))
            return entry.substr(equals + 1);
    }
    return {};
}

// Leaves the proxy empty when ProxyEnable is absent or zero, so such a session connects directly
// even if a server is stored. The settings are read once, at open; later changes in the registry
// do not reach the session.
void ReadPreconfiguredProxy(InternetObject* session)
{
    machine::Registry& registry = machine::TheRegistry();
    const std::u16string key = std::u16string(kCurrentUserHivePath) + std::u16string(kInternetSettingsKey);
    if (registry.GetDword(key, u"ProxyEnable").value_or(0) == 0)
        return;
    session->proxy = um::WideToAnsi(registry.GetString(key, u"ProxyServer").value_or(u""));
    session->proxyBypass = um::WideToAnsi(registry.GetString(key, u"ProxyOverride").value_or(u""));
}

// ---- Transfers ----

std::string Trim(std::string_view text)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return {};
    const size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

bool IsRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this from within curl_multi_perform, one header line at a time. It must return the
// full size of the line: any other count makes libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    const std::string_view line(data, size * count);
    transfer->lastActivity = Clock::now();
    // A status line starts a new response, so the headers of a redirect or an interim answer
    // before it are thrown away. "HTTP/1.1 404 Not Found" gives status 404 and the text "Not
    // Found"; a line without a reason phrase gives an empty text.
    if (line.starts_with("HTTP/"))
    {
        transfer->responseHeaders.clear();
        transfer->rawHeaders = Trim(line) + "\r\n";
        const size_t space = line.find(' ');
        transfer->status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
        const size_t text = space == std::string_view::npos ? std::string_view::npos : line.find(' ', space + 1);
        transfer->statusText = text == std::string_view::npos ? std::string() : Trim(line.substr(text + 1));
        return line.size();
    }
    // The blank line ends one block of headers. After an interim answer or a redirect that libcurl
    // is going to follow, another status line is expected, so HttpSendRequestA must go on waiting.
    if (line == "\r\n" || line == "\n")
    {
        bool hasLocation = false;
        for (const auto& [name, value] : transfer->responseHeaders)
            hasLocation |= strcasecmp(name.c_str(), "Location") == 0;
        const bool interim = transfer->status >= 100 && transfer->status < 200;
        // A redirect status without a Location header cannot be followed, so that response is
        // given to the caller as the final one. The same goes for a redirect when the request was
        // opened with automatic redirection off.
        const bool followed = transfer->followRedirects && IsRedirect(transfer->status) && hasLocation;
        if (!interim && !followed)
            transfer->headersDone = true;
        transfer->rawHeaders += "\r\n";
        return line.size();
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer->responseHeaders.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    transfer->rawHeaders += Trim(line) + "\r\n";
    return line.size();
}

// Takes a block whole or not at all, since libcurl delivers the whole block again after a pause.
// The limit is tested before appending, so the buffer can pass it by one block: with 262143 unread
// bytes, a block of 16384 is still accepted.
size_t OnBody(char* data, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->body.size() - transfer->bodyOffset >= kMaxBufferedBody)
    {
        transfer->paused = true;
        return CURL_WRITEFUNC_PAUSE; // delivered again once the caller has read
    }
    transfer->body.append(data, size * count);
    transfer->lastActivity = Clock::now();
    return size * count;
}

// Turns a failed verification into the error that names its cause. The message is examined before
// the verify code because after a failed name check that code can still say that the chain was
// good.
DWORD CertificateError(Transfer* transfer)
{
    long verify = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    // libcurl checks the name itself once the chain is good, and says so only in its message.
    const std::string_view message(transfer->errorText);
    if (message.find("subject name") != std::string_view::npos || message.find("does not match") != std::string_view::npos)
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    switch (verify)
    {
        case 62:                                           // host name mismatch
        case 64: return ERROR_INTERNET_SEC_CERT_CN_INVALID; // IP address mismatch
        case 9:                                            // not yet valid
        case 10: return ERROR_INTERNET_SEC_CERT_DATE_INVALID; // expired
        case 18:                                           // self-signed
        case 19:                                           // self-signed in the chain
        case 20:                                           // issuer unknown
        case 21: return ERROR_INTERNET_INVALID_CA;         // cannot verify the first certificate
        default: return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

// Meaningful once `finished` is set, because `result` starts as CURLE_OK. A body shorter than
// announced counts as success: the caller gets the bytes that came and then an ordinary end.
DWORD ErrorOfResult(Transfer* transfer)
{
    switch (transfer->result)
    {
        case CURLE_OK:
        case CURLE_PARTIAL_FILE: return ERROR_SUCCESS;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION: return CertificateError(transfer);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first address is http or https by construction, so this result comes from a
            // redirect to a scheme that is not allowed. A secure request may go on to https alone,
            // hence its separate error.
            return transfer->secure ? ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR : ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_SEND_ERROR: return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
        default: return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// What a waiting call ends with.
enum class Pumped
{
    Ready,     // the condition holds
    Finished,  // the transfer ended (successfully or not) before it held
    Cancelled, // the handle was closed
    TimedOut,  // nothing arrived for the time-out
};

// Drives the transfer until `ready` holds, waiting outside the host between steps. Once connected, the time-out
// counts from the latest of the call's start, the connection and the last bytes received; before, the connect
// time-out given to libcurl bounds the wait.
template <typename Ready>
Pumped Pump(InternetObject* request, Clock::duration idleLimit, Ready ready)
{
    Transfer& t = request->transfer;
    const Clock::time_point start = Clock::now();
    // libcurl's own threads (its name resolver) belong to the host's WinINet, not to the program.
    machine::NativeThreadScope library;
    for (;;)
    {
        if (request->closed.load())
            return Pumped::Cancelled;
        if (t.paused && t.body.size() - t.bodyOffset < kMaxBufferedBody)
        {
            // Cleared before the call, since curl_easy_pause may deliver the held block at once,
            // and OnBody may then set the flag again. Clearing it afterwards would lose that.
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        int running = 0;
        curl_multi_perform(t.multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(t.multi, &queued))
            if (message->msg == CURLMSG_DONE)
            {
                t.finished = true;
                t.result = message->data.result;
            }
        // Tested before `finished`: a small response can arrive and end in a single step, and the
        // caller must then learn that its condition holds and not merely that the transfer is
        // over.
        if (ready())
            return Pumped::Ready;
        if (t.finished)
            return Pumped::Finished;
        // While paused no more body is delivered, so waiting on would run into the time-out. A
        // caller that sees Ready must therefore not take it as proof that its own condition holds.
        if (t.paused)
            return Pumped::Ready; // the buffer is full: the caller reads first
        const Clock::time_point now = Clock::now();
        if (!t.connected)
        {
            curl_off_t connectTime = 0;
            curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectTime);
            t.connected = connectTime > 0;
            // Moves along with each pass until the connection is seen, and so ends up as the time
            // of the pass that first saw it.
            t.connectedAt = now;
        }
        // Before the connection the deadline is set afresh from the current time on each pass.
        // Afterwards the idle limit runs from the latest event: with a limit of 30 s, bytes
        // arriving at second 20 move the deadline to second 50.
        const Clock::time_point deadline =
            t.connected ? std::max({start, t.connectedAt, t.lastActivity}) + idleLimit : now + idleLimit;
        if (now >= deadline)
            return Pumped::TimedOut;
        // The added millisecond rounds up: with 0.4 ms left the cast gives 0, and polling with 0
        // would spin. With 30000 ms left the slice is 200, with 50.7 ms left it is 51.
        const long slice = long(std::min<int64_t>(
            kPollSliceMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        // Covers the poll alone and ends with the loop body, so libcurl's work and the callbacks
        // run back inside the host.
        machine::ExternalWait away("WinINet transfer");
        curl_multi_poll(t.multi, nullptr, 0, int(slice), nullptr);
    }
}

// Setting a bundle on a handle replaces libcurl's default roots, so the default file is read and
// the host's roots are added to it. Without a default path the bundle holds the added roots alone.
// The line breaks keep the end of one certificate apart from the start of the next.
std::string RootBundle(const std::vector<std::string>& extraRoots)
{
    std::string bundle;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->cainfo != nullptr)
    {
        std::ifstream file(info->cainfo, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        bundle = text.str();
    }
    for (const std::string& root : extraRoots)
        bundle += "\n" + root + "\n";
    return bundle;
}

// The append returns the head of the list, which has to be stored since the first call creates it.
// libcurl copies the string, so a temporary may be passed.
void AddHeader(Transfer& t, const std::string& header)
{
    t.headers = curl_slist_append(t.headers, header.c_str());
}

// Sets up the request's curl transfer; false with the last error set.
bool Prepare(InternetObject* request, const std::string& extraHeaders)
{
    Transfer& t = request->transfer;
    const InternetObject& connection = *request->connection;
    const InternetObject& session = *connection.session;
    t.secure = (request->flags & INTERNET_FLAG_SECURE) != 0;
    t.followRedirects = (request->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
    // The secure flag alone chooses the scheme; the port does not. Port 0 on the connection means
    // the scheme's default, 443 with the flag and 80 without.
    const INTERNET_PORT port =
        connection.port != 0 ? connection.port : (t.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    const std::string host = connection.server.find(':') != std::string::npos && !connection.server.starts_with('[')
                                 ? "[" + connection.server + "]"
                                 : connection.server;
    const std::string url = (t.secure ? "https://" : "http://") + host + ":" + std::to_string(port) +
                            EscapeTarget(request->object);
    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    if (t.easy == nullptr || t.multi == nullptr)
        return um::Fail(ERROR_NOT_ENOUGH_MEMORY);
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which a process with several threads
    // cannot share between transfers.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Never from HTTPS down to HTTP.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t.secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(request->timeouts.connect));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (!session.agent.empty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, session.agent.c_str());
    if (!connection.user.empty())
    {
        curl_easy_setopt(e, CURLOPT_USERNAME, connection.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, connection.password.c_str());
    }
    if (request->version == "HTTP/1.0")
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    else
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // HEAD needs the no-body option: sent as a mere custom verb, libcurl would wait for the body
    // that Content-Length announces. GET is libcurl's default and needs nothing.
    if (request->verb == "HEAD")
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (request->verb != "GET")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request->verb.c_str());

    // The environment's proxy variables play no part: only the session's settings do.
    std::string proxy;
    if (session.accessType != INTERNET_OPEN_TYPE_DIRECT && !Bypassed(connection.server, session.proxyBypass))
        proxy = ProxyForScheme(session.proxy, t.secure);
    // An empty string is different from leaving the option unset: it switches proxies off, and
    // with them the environment variables libcurl would otherwise consult.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.empty() ? "" : ("http://" + proxy).c_str());

    std::vector<std::string> roots;
    {
        // The roots are copied out so that the table's lock is not held while RootBundle reads a
        // file. A root added later does not affect this request.
        HandleTable& table = Table();
        std::lock_guard<machine::HostMutex> guard(table.lock);
        roots = Current().extraRoots;
    }
    if (!roots.empty())
    {
        const std::string bundle = RootBundle(roots);
        // The blob must be copied because the bundle is gone at the end of this block, long before
        // the TLS handshake.
        curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add by itself.
    if (request->acceptTypes.empty())
        AddHeader(t, "Accept:");
    else
    {
        std::string accept = "Accept: ";
        for (size_t i = 0; i < request->acceptTypes.size(); ++i)
            accept += (i ? ", " : "") + request->acceptTypes[i];
        AddHeader(t, accept);
    }
    if ((request->flags & (INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_RELOAD)) != 0)
    {
        AddHeader(t, "Pragma: no-cache");
        AddHeader(t, "Cache-Control: no-cache");
    }
    // Splits the caller's text at line feeds; Trim removes the carriage returns. From "X-A:
    // 1\r\n\r\n" one header results, since an empty line would otherwise end up in the list.
    std::istringstream lines(extraHeaders);
    std::string line;
    while (std::getline(lines, line))
    {
        line = Trim(line);
        if (!line.empty())
            AddHeader(t, line);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_multi_add_handle(t.multi, e);
    t.lastActivity = Clock::now();
    return true;
}

// The flag is stored before `multi` is read, while a sending thread stores `multi` before Pump
// reads the flag. Whichever comes first, the closer finds a handle to wake or the sender sees the
// flag. curl_multi_wakeup is the multi function that may be called from another thread.
void Wake(InternetObject* object)
{
    object->closed.store(true);
    if (object->kind == Kind::Request && object->transfer.multi != nullptr)
        curl_multi_wakeup(object->transfer.multi);
}

// The first header of that name, without regard to case. The pointer leads into the list that
// OnHeader clears and extends, so it must be used while the request's lock is held.
const std::string* FindHeader(const Transfer& t, const char* name)
{
    for (const auto& [key, value] : t.responseHeaders)
        if (strcasecmp(key.c_str(), name) == 0)
            return &value;
    return nullptr;
}

// The length must not be null. It comes back with the terminator counted on failure and without it
// on success: "text/html" asks for 10 and then reports 9. A null buffer is a way to ask for the
// size.
BOOL PutText(const std::string& text, LPVOID buffer, LPDWORD length)
{
    if (buffer == nullptr || *length <= text.size())
    {
        *length = DWORD(text.size() + 1);
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *length = DWORD(text.size());
    return TRUE;
}

// Takes plain decimal digits, so a sign, a blank or a text such as "text/html" is an invalid
// header. Ten digits are enough for 4294967295, but 4294967296 has ten too, hence the second check
// on the value.
BOOL PutNumber(const std::string& text, LPVOID buffer, LPDWORD length)
{
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return um::Fail(ERROR_HTTP_INVALID_HEADER);
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFFull)
        return um::Fail(ERROR_HTTP_INVALID_HEADER);
    if (buffer == nullptr || *length < sizeof(DWORD))
    {
        *length = sizeof(DWORD);
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const DWORD number = DWORD(value);
    std::memcpy(buffer, &number, sizeof number);
    *length = sizeof(DWORD);
    return TRUE;
}

// Points into the object, so InternetSetOptionA and InternetQueryOptionA share one list of
// options. Null means the option is not supported.
DWORD* TimeoutOf(InternetObject* object, DWORD option)
{
    switch (option)
    {
        case INTERNET_OPTION_CONNECT_TIMEOUT: return &object->timeouts.connect;
        case INTERNET_OPTION_SEND_TIMEOUT: return &object->timeouts.send;
        case INTERNET_OPTION_RECEIVE_TIMEOUT: return &object->timeouts.receive;
        default: return nullptr;
    }
}

} // namespace

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags)
{
    // Calls here block until they have a result, so an asynchronous session is refused. A named
    // proxy needs a non-empty name; for the other access types the proxy arguments are not looked
    // at.
    if ((dwFlags & INTERNET_FLAG_ASYNC) != 0 ||
        (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
         dwAccessType != INTERNET_OPEN_TYPE_PROXY) ||
        (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (lpszProxy == nullptr || lpszProxy[0] == 0)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    InitialiseCurl();
    auto session = std::make_shared<InternetObject>();
    session->kind = Kind::Session;
    session->agent = lpszAgent != nullptr ? lpszAgent : "";
    session->accessType = dwAccessType;
    if (dwAccessType == INTERNET_OPEN_TYPE_PROXY)
    {
        session->proxy = lpszProxy;
        session->proxyBypass = lpszProxyBypass != nullptr ? lpszProxyBypass : "";
    }
    else if (dwAccessType == INTERNET_OPEN_TYPE_PRECONFIG)
        ReadPreconfiguredProxy(session.get());
    HINTERNET handle = Insert(session, 0);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTSA lpUrlComponents)
{
    if (lpszUrl == nullptr || lpUrlComponents == nullptr || lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTSA))
        return um::Fail(ERROR_INVALID_PARAMETER);
    // A length of 0 means that the address ends at its terminator; otherwise the text need not be
    // terminated.
    const std::string_view url(lpszUrl, dwUrlLength != 0 ? dwUrlLength : std::strlen(lpszUrl));
    CrackedUrl parts;
    if (const DWORD error = Crack(url, &parts))
        return um::Fail(error);
    const bool decode = (dwFlags & (ICU_ESCAPE | ICU_DECODE)) != 0;
    URL_COMPONENTSA& c = *lpUrlComponents;
    c.nScheme = parts.schemeCode;
    c.nPort = parts.port;
    DWORD error = ERROR_SUCCESS;
    // Keeps the first error but goes on with the other components, so after one call with buffers
    // that are too small the caller has the needed length of each and can repeat the call once.
    const auto put = [&](std::string_view value, bool decodeThis, LPSTR* pointer, DWORD* length) {
        const DWORD result = PutComponent(value, decodeThis, pointer, length);
        if (error == ERROR_SUCCESS)
            error = result;
    };
    put(parts.scheme, false, &c.lpszScheme, &c.dwSchemeLength);
    put(parts.host, false, &c.lpszHostName, &c.dwHostNameLength);
    put(parts.user, decode, &c.lpszUserName, &c.dwUserNameLength);
    put(parts.password, decode, &c.lpszPassword, &c.dwPasswordLength);
    put(parts.path, decode, &c.lpszUrlPath, &c.dwUrlPathLength);
    put(parts.extra, decode, &c.lpszExtraInfo, &c.dwExtraInfoLength);
    if (error != ERROR_SUCCESS)
        return um::Fail(error);
    return TRUE;
}

HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort, LPCSTR lpszUserName,
                           LPCSTR lpszPassword, DWORD dwService, DWORD dwFlags, DWORD_PTR dwContext)
{
    // No network traffic happens here: a wrong server name shows up when the request is sent.
    std::shared_ptr<InternetObject> session = FindOfKind(hInternet, Kind::Session);
    if (session == nullptr)
        return nullptr;
    if (dwService != INTERNET_SERVICE_HTTP || lpszServerName == nullptr || lpszServerName[0] == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<InternetObject>();
    connection->kind = Kind::Connection;
    connection->timeouts = session->timeouts;
    connection->session = session;
    connection->server = lpszServerName;
    // Zero is kept as it is, because the default depends on the secure flag that comes later with
    // the request.
    connection->port = nServerPort;
    connection->user = lpszUserName != nullptr ? lpszUserName : "";
    connection->password = lpszPassword != nullptr ? lpszPassword : "";
    HINTERNET handle = Insert(connection, reinterpret_cast<uintptr_t>(hInternet));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR lpszVersion,
                           LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext)
{
    // Like InternetConnectA this only records what was asked. A missing or empty verb becomes GET,
    // an empty object "/", and the accept types end at the first null pointer of the array.
    std::shared_ptr<InternetObject> connection = FindOfKind(hConnect, Kind::Connection);
    if (connection == nullptr)
        return nullptr;
    auto request = std::make_shared<InternetObject>();
    request->kind = Kind::Request;
    request->timeouts = connection->timeouts;
    request->connection = connection;
    request->verb = lpszVerb != nullptr && lpszVerb[0] != 0 ? lpszVerb : "GET";
    request->object = lpszObjectName != nullptr && lpszObjectName[0] != 0 ? lpszObjectName : "/";
    request->version = lpszVersion != nullptr ? lpszVersion : "HTTP/1.1";
    request->flags = dwFlags;
    for (LPCSTR* type = lplpszAcceptTypes; type != nullptr && *type != nullptr; ++type)
        request->acceptTypes.emplace_back(*type);
    HINTERNET handle = Insert(request, reinterpret_cast<uintptr_t>(hConnect));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength)
{
    std::shared_ptr<InternetObject> request = FindOfKind(hRequest, Kind::Request);
    if (request == nullptr)
        return FALSE;
    // The reference taken above keeps the transfer alive to the end of the call, even if the
    // handle is closed meanwhile. It is declared before the guard, so the lock is released before
    // the object can be destroyed.
    Transfer& t = request->transfer;
    std::lock_guard<RequestLock> guard(t.lock);
    if (t.sent)
        return um::Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // Set before Prepare, so a set-up that fails uses the handle up as well; a second Prepare
    // would overwrite the curl handles of the first.
    t.sent = true;
    std::string headers;
    // Both -1 and 0 mean that the header text runs to its terminator.
    if (lpszHeaders != nullptr)
        headers = dwHeadersLength == DWORD(-1) || dwHeadersLength == 0 ? std::string(lpszHeaders)
                                                                         : std::string(lpszHeaders, dwHeadersLength);
    if (!Prepare(request.get(), headers))
        return FALSE;
    if (lpOptional != nullptr && dwOptionalLength > 0)
    {
        // The size has to come before the data: with COPYPOSTFIELDS libcurl copies as many bytes
        // as it has been told, and without a size it would stop at the first zero byte. The copy
        // lets the caller reuse its buffer.
        curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE, long(dwOptionalLength));
        curl_easy_setopt(t.easy, CURLOPT_COPYPOSTFIELDS, lpOptional);
    }
    // Returns as soon as the headers are complete. Body bytes that came with them are already in
    // the buffer, and InternetReadFile drives the rest.
    switch (Pump(request.get(), std::chrono::milliseconds(request->timeouts.receive), [&t] { return t.headersDone; }))
    {
        case Pumped::Ready: return TRUE;
        case Pumped::Cancelled: return um::Fail(ERROR_INTERNET_OPERATION_CANCELLED);
        case Pumped::TimedOut: t.failure = ERROR_INTERNET_TIMEOUT; return um::Fail(ERROR_INTERNET_TIMEOUT);
        // The transfer ended without complete headers. libcurl's result supplies the error, and an
        // end it calls successful is reported as an invalid response.
        case Pumped::Finished: break;
    }
    const DWORD error = ErrorOfResult(&t);
    if (error != ERROR_SUCCESS)
        return um::Fail(error);
    return t.headersDone ? TRUE : um::Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                    LPDWORD lpdwIndex)
{
    std::shared_ptr<InternetObject> request = FindOfKind(hRequest, Kind::Request);
    if (request == nullptr)
        return FALSE;
    if (lpdwBufferLength == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    Transfer& t = request->transfer;
    std::lock_guard<RequestLock> guard(t.lock);
    // Needs a send that got its headers; a request that was not sent or that failed before then is
    // in the wrong state.
    if (!t.headersDone)
        return um::Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (lpdwIndex != nullptr && *lpdwIndex > 0)
        return um::Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    const bool number = (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    std::string text;
    switch (dwInfoLevel & HTTP_QUERY_HEADER_MASK)
    {
        case HTTP_QUERY_STATUS_CODE: text = std::to_string(t.status); break;
        case HTTP_QUERY_STATUS_TEXT: text = t.statusText; break;
        case HTTP_QUERY_RAW_HEADERS_CRLF: text = t.rawHeaders; break;
        case HTTP_QUERY_CONTENT_LENGTH:
        case HTTP_QUERY_CONTENT_TYPE:
        case HTTP_QUERY_LOCATION: {
            const DWORD level = dwInfoLevel & HTTP_QUERY_HEADER_MASK;
            const char* name = level == HTTP_QUERY_CONTENT_LENGTH ? "Content-Length"
                               : level == HTTP_QUERY_CONTENT_TYPE ? "Content-Type"
                                                                  : "Location";
            const std::string* value = FindHeader(t, name);
            if (value == nullptr)
                return um::Fail(ERROR_HTTP_HEADER_NOT_FOUND);
            text = *value;
            break;
        }
        default: return um::Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    if (lpdwIndex != nullptr)
        *lpdwIndex = 1;
    // The number flag applies to whichever item was chosen: status 200 becomes a DWORD of 200,
    // while a content type fails as an invalid header.
    return number ? PutNumber(text, lpBuffer, lpdwBufferLength) : PutText(text, lpBuffer, lpdwBufferLength);
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead)
{
    if (lpdwNumberOfBytesRead == nullptr || (lpBuffer == nullptr && dwNumberOfBytesToRead > 0))
        return um::Fail(ERROR_INVALID_PARAMETER);
    *lpdwNumberOfBytesRead = 0;
    std::shared_ptr<InternetObject> request = FindOfKind(hFile, Kind::Request);
    if (request == nullptr)
        return FALSE;
    Transfer& t = request->transfer;
    std::lock_guard<RequestLock> guard(t.lock);
    if (!t.headersDone)
        return um::Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    auto* out = static_cast<char*>(lpBuffer);
    DWORD copied = 0;
    // Moves as much as both sides allow. With 1000 bytes wanted, 300 already copied and 500
    // buffered, it takes 500 and leaves 200 to wait for.
    const auto take = [&] {
        const size_t count = std::min<size_t>(dwNumberOfBytesToRead - copied, t.body.size() - t.bodyOffset);
        std::memcpy(out + copied, t.body.data() + t.bodyOffset, count);
        copied += DWORD(count);
        t.bodyOffset += count;
        if (t.bodyOffset == t.body.size())
        {
            t.body.clear();
            t.bodyOffset = 0;
        }
    };
    Pumped outcome = Pumped::Ready;
    // Tries to fill the whole buffer, so a read returns short only at the end of the body or after
    // a failure. Taking first also makes room, which lets Pump resume a paused transfer.
    for (;;)
    {
        take();
        if (copied == dwNumberOfBytesToRead || t.finished || t.failure != 0)
            break;
        outcome = Pump(request.get(), std::chrono::milliseconds(request->timeouts.receive),
                       [&t] { return t.body.size() > t.bodyOffset; });
        if (outcome == Pumped::Cancelled || outcome == Pumped::TimedOut)
            break;
    }
    take();
    *lpdwNumberOfBytesRead = copied;
    // A closed handle fails the read even when some bytes were copied, unlike a time-out.
    if (outcome == Pumped::Cancelled)
        return um::Fail(ERROR_INTERNET_OPERATION_CANCELLED);
    // Remembered because libcurl knows nothing of this time-out. A read that got 300 bytes before
    // it returns them with TRUE; the next one stops at the stored failure and, with nothing
    // copied, reports it.
    if (outcome == Pumped::TimedOut)
        t.failure = ERROR_INTERNET_TIMEOUT;
    if (copied > 0)
        return TRUE; // a failure after these bytes is reported by the next read
    if (t.failure != 0)
        return um::Fail(t.failure);
    // TRUE with zero bytes tells the caller that the body has ended. A transfer that broke off
    // gives its error here, again on each later read, since the result stays.
    const DWORD error = t.finished ? ErrorOfResult(&t) : ERROR_SUCCESS;
    return error == ERROR_SUCCESS ? TRUE : um::Fail(error);
}

BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength)
{
    // Null would stand for process-wide options, which are not kept here; it gets another error
    // than an unknown handle.
    if (hInternet == nullptr)
        return um::Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    std::shared_ptr<InternetObject> object = Find(hInternet);
    if (object == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    // Works on a handle of whichever kind. On a session or connection the value serves as the
    // default for handles opened on it afterwards.
    DWORD* timeout = TimeoutOf(object.get(), dwOption);
    if (timeout == nullptr)
        return um::Fail(ERROR_INTERNET_INVALID_OPTION);
    if (lpBuffer == nullptr || dwBufferLength != sizeof(DWORD))
        return um::Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    std::memcpy(timeout, lpBuffer, sizeof(DWORD));
    return TRUE;
}

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength)
{
    std::shared_ptr<InternetObject> object = Find(hInternet);
    if (object == nullptr)
        return um::Fail(ERROR_INVALID_HANDLE);
    DWORD* timeout = TimeoutOf(object.get(), dwOption);
    if (timeout == nullptr)
        return um::Fail(ERROR_INTERNET_INVALID_OPTION);
    if (lpdwBufferLength == nullptr)
        return um::Fail(ERROR_INVALID_PARAMETER);
    if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD))
    {
        *lpdwBufferLength = sizeof(DWORD);
        return um::Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, timeout, sizeof(DWORD));
    *lpdwBufferLength = sizeof(DWORD);
    return TRUE;
}

// Takes the handle and everything opened below it out of the table in one hold of the lock, so no
// call can find a child of a closed parent in between. Closing a session thus closes its
// connections and their requests.
BOOL InternetCloseHandle(HINTERNET hInternet)
{
    std::vector<std::shared_ptr<InternetObject>> closing;
    {
        HandleTable& table = Table();
        std::lock_guard<machine::HostMutex> guard(table.lock);
        std::vector<uintptr_t> pending{reinterpret_cast<uintptr_t>(hInternet)};
        while (!pending.empty())
        {
            auto it = Current().objects.find(pending.back());
            pending.pop_back();
            // Expected for children that were closed earlier. Since numbers are not given out
            // twice, a stale one cannot hit a newer object. If the handle passed in is itself
            // unknown, nothing is collected and the call fails below.
            if (it == table.objects.end())
                continue;
            pending.insert(pending.end(), it->second->children.begin(), it->second->children.end());
            closing.push_back(it->second);
            table.objects.erase(it);
        }
        if (closing.empty())
            return um::Fail(ERROR_INVALID_HANDLE);
    }
    // A call blocked on one of them sees the flag and returns; the last reference frees the transfer.
    for (const std::shared_ptr<InternetObject>& object : closing)
        Wake(object.get());
    return TRUE;
}

// Affects requests sent from now on during this boot; those already prepared keep the roots they
// were given.
void InternetHostTrustRootCertificate(const std::string& pem)
{
    HandleTable& table = Table();
    std::lock_guard<machine::HostMutex> guard(table.lock);
    Current().extraRoots.push_back(pem);
}

// Counts sessions, connections and requests alike. A closed handle is out at once, even if a
// blocked call still holds its object.
size_t InternetHostOpenHandleCount()
{
    HandleTable& table = Table();
    std::lock_guard<machine::HostMutex> guard(table.lock);
    return Current().objects.size();
}

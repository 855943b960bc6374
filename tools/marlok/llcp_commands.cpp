// The escape LLCP commands a scenario's reader tool sends (`llcp H CALL ...`), built from the line's words: the
// parser checks a line with the same builder the runner sends it with.
#include "scenario_parser.h"

#include <cstdint>
#include <string>

namespace marlok
{
namespace
{

constexpr uint8_t kLlcpClass = 0xC5;

struct Call
{
    const char* name;
    uint8_t subcommand;
};

const Call kCalls[] = {
    {"start", 1},   {"stop", 2},     {"state", 3},    {"open", 4},     {"close", 5},   {"connect", 6},
    {"disconnect", 7}, {"wait", 8},  {"accept", 9},   {"send", 10},    {"receive", 11}, {"lookup", 12},
    {"packet-size", 13}, {"window", 13}, {"timeout", 14},
};

const char* const kKinds[] = {"cl", "co", "out"};
const char* const kTimeouts[] = {"connect", "disconnect", "wait", "send", "receive", "lookup"};

template <size_t N> int IndexOf(const std::string& word, const char* const (&choices)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (word == choices[i])
            return static_cast<int>(i);
    return -1;
}

std::optional<uint8_t> Byte(const std::string& word)
{
    const std::optional<uint64_t> value = ParseNumber(word);
    if (!value || *value > 0xFF)
        return std::nullopt;
    return static_cast<uint8_t>(*value);
}

void Append(Bytes& bytes, const std::string& text)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void PutLe(Bytes& bytes, uint32_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<Bytes> Fail(std::string* error, const std::string& why)
{
    if (error != nullptr)
        *error = why;
    return std::nullopt;
}

// The bytes behind SAP and REMOTE of a send: hex words, or pattern=N.
std::optional<Bytes> Payload(const Action& action, std::string* error)
{
    Bytes payload;
    std::string hex;
    for (size_t i = 4; i < action.words.size(); ++i)
        hex += action.words[i];
    if (const std::optional<Bytes> bytes = ParseHex(hex))
        payload = *bytes;
    else
        return Fail(error, "the payload is hex bytes");
    if (const auto pattern = action.Option("pattern"))
    {
        const std::optional<uint64_t> count = ParseNumber(*pattern);
        if (!count || *count > 0xFFFF)
            return Fail(error, "pattern=" + *pattern + ": a count of bytes");
        for (uint64_t i = 0; i < *count; ++i)
            payload.push_back(static_cast<uint8_t>(i % 251));
    }
    return payload;
}

} // namespace

std::optional<Bytes> LlcpCommandOf(const Action& action, std::string* error)
{
    const std::vector<std::string>& w = action.words;
    if (w.size() < 2)
        return Fail(error, "takes the form `llcp HANDLE CALL ...`");
    const Call* call = nullptr;
    for (const Call& c : kCalls)
        if (w[1] == c.name)
            call = &c;
    if (call == nullptr)
        return Fail(error, "the LLCP calls are start, stop, state, open, close, connect, disconnect, wait, accept, "
                           "send, receive, lookup, packet-size, window and timeout");
    Bytes bytes = {kLlcpClass, call->subcommand};
    const std::string name = call->name;
    const size_t n = w.size();
    const std::optional<uint8_t> sap = n > 2 ? Byte(w[2]) : std::nullopt;
    if (name == "start" || name == "stop" || name == "state")
        return n == 2 ? std::optional<Bytes>(bytes) : Fail(error, "takes no arguments");
    if (name == "open")
    {
        // open named NAME co|cl|out, or open plain co|cl|out [NAME]
        const bool named = n == 5 && w[2] == "named";
        const bool plain = (n == 4 || n == 5) && w[2] == "plain";
        const int kind = named ? IndexOf(w[4], kKinds) : plain ? IndexOf(w[3], kKinds) : -1;
        if (kind < 0)
            return Fail(error, "takes the form `llcp HANDLE open named NAME co|cl|out` or `open plain co|cl|out [NAME]`");
        bytes.push_back(named ? 0 : 1);
        bytes.push_back(static_cast<uint8_t>(kind));
        if (named || n == 5)
            Append(bytes, named ? w[3] : w[4]);
        return bytes;
    }
    if (name == "close" || name == "disconnect" || name == "wait" || name == "receive")
    {
        if (n != 3 || !sap)
            return Fail(error, "takes the form `llcp HANDLE " + name + " SAP`");
        bytes.push_back(*sap);
        return bytes;
    }
    if (name == "connect")
    {
        // connect SAP REMOTE-SAP, or connect SAP NAME
        if (n != 4 || !sap)
            return Fail(error, "takes the form `llcp HANDLE connect SAP REMOTE-SAP|NAME`");
        if (const std::optional<uint8_t> remote = Byte(w[3]))
            bytes.insert(bytes.end(), {0, *remote});
        else
        {
            bytes.push_back(1);
            Append(bytes, w[3]);
        }
        bytes.push_back(*sap);
        return bytes;
    }
    if (name == "accept")
    {
        const auto refuse = action.Option("refuse");
        const std::optional<uint8_t> reason = refuse ? Byte(*refuse) : std::optional<uint8_t>(0);
        if (n != 3 || !sap || !reason)
            return Fail(error, "takes the form `llcp HANDLE accept SAP [refuse=REASON]`");
        bytes.push_back(*sap);
        bytes.push_back(refuse ? 1 : 0);
        if (refuse)
            bytes.push_back(*reason);
        return bytes;
    }
    if (name == "send")
    {
        const std::optional<uint8_t> remote = n > 3 ? Byte(w[3]) : std::nullopt;
        if (!sap || !remote)
            return Fail(error, "takes the form `llcp HANDLE send SAP REMOTE-SAP [HEX ...] [pattern=N]`");
        const std::optional<Bytes> payload = Payload(action, error);
        if (!payload)
            return std::nullopt;
        bytes.insert(bytes.end(), {*remote, *sap});
        bytes.insert(bytes.end(), payload->begin(), payload->end());
        return bytes;
    }
    if (name == "lookup")
    {
        const auto id = action.Option("id");
        const std::optional<uint8_t> transaction = id ? Byte(*id) : std::optional<uint8_t>(1);
        if (n != 3 || !transaction)
            return Fail(error, "takes the form `llcp HANDLE lookup NAME [id=N]`");
        bytes.push_back(*transaction);
        Append(bytes, w[2]);
        return bytes;
    }
    if (name == "packet-size" || name == "window")
    {
        const std::optional<uint64_t> value = n == 3 ? ParseNumber(w[2]) : std::nullopt;
        if (!value || *value > (name == "window" ? 0xFFu : 0xFFFFu))
            return Fail(error, "takes the form `llcp HANDLE " + name + " N`");
        bytes.insert(bytes.end(), {0, static_cast<uint8_t>(name == "window" ? 2 : 1)});
        PutLe(bytes, static_cast<uint32_t>(*value), name == "window" ? 1 : 2);
        return bytes;
    }
    // timeout WHICH MS
    const int which = n == 4 ? IndexOf(w[2], kTimeouts) : -1;
    const std::optional<uint64_t> ms = n == 4 ? ParseNumber(w[3]) : std::nullopt;
    if (which < 0 || !ms || *ms > 0xFFFFFFFFu)
        return Fail(error, "takes the form `llcp HANDLE timeout connect|disconnect|wait|send|receive|lookup MS`");
    bytes.insert(bytes.end(), {0, static_cast<uint8_t>(which + 1)});
    PutLe(bytes, static_cast<uint32_t>(*ms), 4);
    return bytes;
}

} // namespace marlok
